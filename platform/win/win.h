// Windows services: the threads, events, mutex, interlocked operations, clock and process
// facts that the benchmark and the Remote queue client call by their Windows names. On
// Windows they are the system's own (windows/win.h); elsewhere this file declares them over
// POSIX, so the same callers build on both sides.
//
// On the POSIX side handles are process-local. Every call sets the thread's last error
// (GetLastError) on failure, as its Windows namesake does; the codes are errno values mapped
// to the Windows codes below where one exists, otherwise the errno value itself.
#pragma once

#ifdef _WIN32
#include "platform/win/windows/win.h"
#else

#include <cstddef>
#include <cstdint>

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int BOOL;
typedef int32_t HRESULT;
typedef wchar_t WCHAR;
typedef void *HANDLE;
typedef void *LPVOID;
typedef uintptr_t UINT_PTR;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_ENVVAR_NOT_FOUND 203u

/// 64-bit time in 100-nanosecond units, split as Windows keeps it.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

/// A 16-byte GUID in its in-memory layout.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID CLSID;
typedef GUID IID;

DWORD GetLastError();
void SetLastError(DWORD code);

/// Events: manual or automatic reset, unnamed. Creation fails only for lack of memory.
HANDLE CreateEventA(void *security, BOOL manualReset, BOOL initialState, const char *name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

/// Mutex: unnamed, recursive for its owning thread, as a Windows mutex is.
HANDLE CreateMutexA(void *security, BOOL initialOwner, const char *name);
BOOL ReleaseMutex(HANDLE mutex);

/// Waits on an event, a mutex or a thread. Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

/// Threads run detached with the default stack; the handle only names them and may be closed
/// at once. stackSize other than 0 is honoured.
HANDLE CreateThread(void *security, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID arg,
                    DWORD flags, DWORD *threadId);

BOOL CloseHandle(HANDLE object);

/// 32-bit interlocked operations; each is a full barrier, as on Windows.
LONG InterlockedDecrement(volatile LONG *target);
LONG InterlockedIncrement(volatile LONG *target);
LONG InterlockedExchange(volatile LONG *target, LONG value);
LONG InterlockedCompareExchange(volatile LONG *target, LONG exchange, LONG comparand);

/// The clock in 100-nanosecond units. It is monotonic (CLOCK_MONOTONIC), not the calendar:
/// a benchmark interval must not change when the wall clock is stepped.
void GetSystemTimeAsFileTime(FILETIME *time);
/// The same clock as one 64-bit count.
int64_t GetSystemTime100ns();

void Sleep(DWORD milliseconds);
/// Gives the rest of the time slice to another ready thread; FALSE when there was none.
BOOL SwitchToThread();

/// Thread and process ids. Thread ids are the kernel's (gettid), unique in the system.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

/// Full path of the running program (the module argument must be null). Returns the number
/// of characters copied without the terminator; a buffer too small is filled and terminated,
/// returns size and sets ERROR_INSUFFICIENT_BUFFER, as on Windows.
DWORD GetModuleFileNameA(HANDLE module, char *buffer, DWORD size);

/// The login name of the current user. size is in/out: on success the length with the
/// terminator; when the buffer is too small, FALSE, ERROR_INSUFFICIENT_BUFFER and the size
/// needed.
BOOL GetUserNameA(char *buffer, DWORD *size);

/// This machine's host name. size is in/out as for GetUserNameA, but on success it is the
/// length without the terminator.
BOOL GetComputerNameA(char *buffer, DWORD *size);

// Standard handles and what they are connected to. The handles are pseudo handles of the
// process: they are never closed.
#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
HANDLE GetStdHandle(DWORD which);
/// FILE_TYPE_CHAR for a terminal, FILE_TYPE_PIPE for a pipe or socket, FILE_TYPE_DISK for a
/// file, FILE_TYPE_UNKNOWN otherwise.
DWORD GetFileType(HANDLE file);

/// Environment: returns the length without the terminator, or the size needed (with the
/// terminator) when the buffer is too small, or 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size);

/// Pointer probes. Linux cannot tell safely whether arbitrary memory is mapped, so a probe is
/// a null test with the sizes' rules: a probe of 0 bytes passes, also for a null address; a
/// null address with a nonzero size fails; any other address passes. No signal tricks.
/// Each returns TRUE when the memory cannot be used, as on Windows.
inline BOOL IsBadReadPtr(const void *address, UINT_PTR size) { return size != 0 && address == nullptr; }
inline BOOL IsBadWritePtr(void *address, UINT_PTR size) { return size != 0 && address == nullptr; }
/// A string probe reads up to maxLength characters or to the terminator, whichever is first.
inline BOOL IsBadStringPtrA(const char *text, UINT_PTR maxLength) { return maxLength != 0 && text == nullptr; }

/// Ends the process from any thread while others run: flushes standard output and standard
/// error, then exits without running static destructors (another thread may still use them).
[[noreturn]] void ExitProcess(unsigned int code);

#endif  // _WIN32
