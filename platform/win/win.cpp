// Windows services over POSIX threads, clocks and system calls.
#include "platform/win/win.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Implements a small set of Win32 calls on Linux. Events, mutexes and threads are heap objects
// whose address is the handle; each begins with a kind tag that the wait and close calls read to
// pick the right code, and CloseHandle frees them. Timed waits turn milliseconds into one absolute
// deadline on the monotonic clock. The remaining calls map clocks, names, paths, environment
// variables and standard streams to system calls. Failure details go into a per-thread code, so
// one thread's error does not overwrite another's.
thread_local DWORD lastError = 0;

enum class Kind { Event, Mutex, Thread };

// Every handle starts with its kind, so WaitForSingleObject and CloseHandle can dispatch.
struct Object {
    Kind kind;
    explicit Object(Kind k) : kind(k) {}
};

// An event is a flag guarded by a mutex, with a condition variable to wake waiters. The flag
// remembers a set that comes before anyone waits, which a condition variable alone would lose.
struct Event : Object {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    bool manualReset;
    bool signalled;
    Event(bool manual, bool initial) : Object(Kind::Event), manualReset(manual), signalled(initial) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // The condition variable must use the same clock as DeadlineAfter. By default it would
        // read the deadline as wall-clock time, and timed waits would end at the wrong moment.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&changed, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Event() {
        pthread_cond_destroy(&changed);
        pthread_mutex_destroy(&lock);
    }
};

struct Mutex : Object {
    pthread_mutex_t lock;
    Mutex() : Object(Kind::Mutex) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // A Win32 mutex may be taken again by the thread that owns it, and needs one release for
        // each take. A recursive lock gives the same count, and also refuses an unlock from a
        // thread that is not the owner.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&lock, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~Mutex() { pthread_mutex_destroy(&lock); }
};

// A thread handle only names the thread; the thread itself runs detached.
struct Thread : Object {
    Thread() : Object(Kind::Thread) {}
};

// Carries the routine and its argument through pthread_create, which passes a single pointer. Once
// the thread is created, the new thread owns this block.
struct ThreadStart {
    LPTHREAD_START_ROUTINE start;
    LPVOID arg;
};

void *RunThread(void *p) {
    // Copied to the stack and freed before the routine runs, so the block does not leak even if
    // the routine ends the thread without returning.
    ThreadStart s = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    s.start(s.arg);
    return nullptr;
}

timespec DeadlineAfter(DWORD milliseconds) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += milliseconds / 1000;
    // The remainder is below 1000 ms, so at most one second has to be carried. For 2700 ms
    // starting at 10.5 s: 12 s and 1,200,000,000 ns, which becomes 13 s and 200,000,000 ns.
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

DWORD WaitEvent(Event *e, DWORD milliseconds) {
    timespec deadline = DeadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);
    pthread_mutex_lock(&e->lock);
    // The loop rechecks the flag because a wait can wake spuriously, or another waiter may have
    // consumed an auto-reset event first. The deadline is absolute, so repeated wakeups do not
    // lengthen the total wait.
    while (!e->signalled) {
        if (milliseconds == INFINITE) {
            pthread_cond_wait(&e->changed, &e->lock);
        } else if (pthread_cond_timedwait(&e->changed, &e->lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    // Reading the flag again after a timeout lets a set that arrived just at the deadline still
    // count as success.
    bool got = e->signalled;
    // An auto-reset event is consumed under the lock, so one set releases a single waiter. A
    // manual-reset event stays set until ResetEvent.
    if (got && !e->manualReset) e->signalled = false;
    pthread_mutex_unlock(&e->lock);
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD WaitMutex(Mutex *m, DWORD milliseconds) {
    if (milliseconds == INFINITE) return pthread_mutex_lock(&m->lock) == 0 ? WAIT_OBJECT_0 : WAIT_FAILED;
    timespec deadline = DeadlineAfter(milliseconds);
    int rc = pthread_mutex_clocklock(&m->lock, CLOCK_MONOTONIC, &deadline);
    if (rc == 0) return WAIT_OBJECT_0;
    return rc == ETIMEDOUT ? WAIT_TIMEOUT : WAIT_FAILED;
}

DWORD CopyOut(const char *text, char *buffer, DWORD size) {
    size_t length = std::strlen(text);
    // Equality also fails, because the terminator needs a byte: a 5-character text needs size 6.
    // The caller then gets 6 back, while success returns 5, so a result not below size means
    // nothing was copied.
    if (length >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return static_cast<DWORD>(length + 1);
    }
    std::memcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
}

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }

HANDLE CreateEventA(void *, BOOL manualReset, BOOL initialState, const char *) {
    Event *e = new (std::nothrow) Event(manualReset != FALSE, initialState != FALSE);
    if (e == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return e;
}

BOOL SetEvent(HANDLE event) {
    Event *e = static_cast<Event *>(event);
    if (e == nullptr || e->kind != Kind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&e->lock);
    e->signalled = true;
    // A manual-reset event wakes all its waiters; an auto-reset event wakes one, since a single
    // waiter can consume the flag. Setting an event that is already set adds nothing: two sets
    // before a wait release one waiter.
    if (e->manualReset) {
        pthread_cond_broadcast(&e->changed);
    } else {
        pthread_cond_signal(&e->changed);
    }
    pthread_mutex_unlock(&e->lock);
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    Event *e = static_cast<Event *>(event);
    if (e == nullptr || e->kind != Kind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&e->lock);
    e->signalled = false;
    pthread_mutex_unlock(&e->lock);
    return TRUE;
}

HANDLE CreateMutexA(void *, BOOL initialOwner, const char *) {
    Mutex *m = new (std::nothrow) Mutex();
    if (m == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (initialOwner) pthread_mutex_lock(&m->lock);
    return m;
}

BOOL ReleaseMutex(HANDLE mutex) {
    Mutex *m = static_cast<Mutex *>(mutex);
    // Unlocking fails when the calling thread does not own the mutex, and that is reported with
    // the same code as a bad handle.
    if (m == nullptr || m->kind != Kind::Mutex || pthread_mutex_unlock(&m->lock) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    Object *o = static_cast<Object *>(object);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    switch (o->kind) {
        case Kind::Event: return WaitEvent(static_cast<Event *>(o), milliseconds);
        case Kind::Mutex: return WaitMutex(static_cast<Mutex *>(o), milliseconds);
        case Kind::Thread: break;
    }
    SetLastError(ERROR_INVALID_HANDLE);  // detached threads cannot be joined
    return WAIT_FAILED;
}

HANDLE CreateThread(void *, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD,
                    DWORD *threadId) {
    Thread *handle = new (std::nothrow) Thread();
    ThreadStart *s = new (std::nothrow) ThreadStart{start, arg};
    // Either allocation may have failed alone; deleting a null pointer does nothing, so both can
    // be deleted here.
    if (handle == nullptr || s == nullptr) {
        delete handle;
        delete s;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // pthread_attr_setstacksize rejects sizes below the minimum, so smaller requests are raised to
    // it. Zero keeps the system's default size.
    const size_t minimumStack = static_cast<size_t>(PTHREAD_STACK_MIN);
    if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize < minimumStack ? minimumStack : stackSize);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, RunThread, s);
    pthread_attr_destroy(&attr);
    // No thread started, so the start block still belongs to this call and must be freed here.
    // After success, touching it would race with RunThread.
    if (rc != 0) {
        delete handle;
        delete s;
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    if (threadId != nullptr) *threadId = 0;  // the kernel id is known only inside the thread
    return handle;
}

BOOL CloseHandle(HANDLE object) {
    Object *o = static_cast<Object *>(object);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Object has no virtual destructor, so each handle must be deleted as its real type. No thread
    // may still be waiting on an event or holding a mutex when it is closed. Closing a thread
    // handle leaves the thread running.
    switch (o->kind) {
        case Kind::Event: delete static_cast<Event *>(o); break;
        case Kind::Mutex: delete static_cast<Mutex *>(o); break;
        case Kind::Thread: delete static_cast<Thread *>(o); break;
    }
    return TRUE;
}

LONG InterlockedDecrement(volatile LONG *target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedIncrement(volatile LONG *target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG *target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG *target, LONG exchange, LONG comparand) {
    // On failure the builtin writes the current value into comparand; on success comparand already
    // equals the old value. Returning it therefore gives the previous value in both cases.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

int64_t GetSystemTime100ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

void GetSystemTimeAsFileTime(FILETIME *time) {
    uint64_t now = static_cast<uint64_t>(GetSystemTime100ns());
    time->dwLowDateTime = static_cast<DWORD>(now);
    time->dwHighDateTime = static_cast<DWORD>(now >> 32);
}

void Sleep(DWORD milliseconds) {
    timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the time left in t, so the next round
    // sleeps just the remainder.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

BOOL SwitchToThread() { return sched_yield() == 0 ? TRUE : FALSE; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetModuleFileNameA(HANDLE, char *buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char path[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return 0;
    }
    path[n] = '\0';
    // A path that does not fit is cut to size - 1 characters and terminated, and the return value
    // equals size. A full-length result is always smaller than size.
    if (static_cast<DWORD>(n) >= size) {
        std::memcpy(buffer, path, size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path, static_cast<size_t>(n) + 1);
    return static_cast<DWORD>(n);
}

namespace {

// The name calls' buffer rule: a buffer too small gets ERROR_INSUFFICIENT_BUFFER and the
// size needed with the terminator; on success *size is the length, plus `countedTerminator`
// (GetUserNameA counts it, GetComputerNameA does not).
BOOL CopyName(const char *name, char *buffer, DWORD *size, DWORD countedTerminator) {
    size_t length = std::strlen(name);
    // *size is read as the capacity only when there is a buffer. For a 4-character name both
    // callers need 5 bytes; on success GetUserNameA reports 5 and GetComputerNameA 4.
    if (buffer == nullptr || length + 1 > *size) {
        *size = static_cast<DWORD>(length + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name, length + 1);
    *size = static_cast<DWORD>(length) + countedTerminator;
    return TRUE;
}

}  // namespace

BOOL GetUserNameA(char *buffer, DWORD *size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    passwd entry;
    passwd *found = nullptr;
    char scratch[4096];
    const char *name = nullptr;
    // getpwuid_r can return 0 and still find no entry, so found is checked too. The name it yields
    // points into scratch, which must live until CopyName has run.
    if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
        name = found->pw_name;
    } else {
        name = std::getenv("USER");  // a uid without a passwd entry, as in some containers
    }
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CopyName(name, buffer, size, 1);
}

BOOL GetComputerNameA(char *buffer, DWORD *size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char name[HOST_NAME_MAX + 1] = {};
    // The array starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if gethostname cuts it.
    if (gethostname(name, sizeof name - 1) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CopyName(name, buffer, size, 0);
}

// A standard handle carries its descriptor: STD_INPUT_HANDLE is descriptor 0, and so on.
HANDLE GetStdHandle(DWORD which) {
    if (which != STD_INPUT_HANDLE && which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
    }
    // This value is a number, not the address of an Object. It suits GetFileType, but must not go
    // to WaitForSingleObject or CloseHandle, which would read a kind through it.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(which));
}

DWORD GetFileType(HANDLE file) {
    int descriptor = -1;
    const auto which = static_cast<DWORD>(reinterpret_cast<uintptr_t>(file));
    if (which == STD_INPUT_HANDLE) descriptor = 0;
    if (which == STD_OUTPUT_HANDLE) descriptor = 1;
    if (which == STD_ERROR_HANDLE) descriptor = 2;
    struct stat facts;
    if (descriptor < 0 || fstat(descriptor, &facts) != 0) return FILE_TYPE_UNKNOWN;
    // Terminals are settled first; other character devices, such as /dev/null, reach the last line
    // and also count as FILE_TYPE_CHAR.
    if (isatty(descriptor)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode)) return FILE_TYPE_PIPE;
    if (S_ISREG(facts.st_mode) || S_ISBLK(facts.st_mode)) return FILE_TYPE_DISK;
    return S_ISCHR(facts.st_mode) ? FILE_TYPE_CHAR : FILE_TYPE_UNKNOWN;
}

DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
    const char *value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // A null buffer asks for the size: the result includes the terminator, and no error code is
    // set.
    if (buffer == nullptr) return static_cast<DWORD>(std::strlen(value) + 1);
    return CopyOut(value, buffer, size);
}

void ExitProcess(unsigned int code) {
    // _Exit skips atexit handlers and static destructors, which other threads might still depend
    // on, and need not flush stdio, so buffered output is written out first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(static_cast<int>(code));
}
