// Winsock 1.1 calls over BSD sockets, poll(2) and getaddrinfo(3).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/win/winsock.h"

namespace winsock {
namespace {

// Carries Winsock-style socket calls onto Linux descriptors, translating arguments on the way in
// and errors on the way out. The calls that touch a socket or resolve a name first pass Started(),
// so WSAStartup must have succeeded once in the process; they then turn the SOCKET into a
// descriptor where they take one. A failure goes through Fail or FailFromErrno, which leave a code
// in the calling thread's lastSocketError for WSAGetLastError, and success leaves the earlier code
// untouched. Host lookups return pointers into per-thread storage, so threads share nothing but
// the started flag.
thread_local int lastSocketError = 0;
std::atomic<bool> started{false};

// Returning SOCKET_ERROR lets an int call record its code and leave in one statement. Calls that
// return a SOCKET or a pointer ignore this result and return their own failure value.
int Fail(int code) {
    lastSocketError = code;
    return SOCKET_ERROR;
}

// Call this directly after the failing system call: another library call in between could
// overwrite errno.
int FailFromErrno() { return Fail(WSAErrorFromErrno(errno)); }

// The acquire load pairs with the release store in WSAStartup. On false the thread's error is
// already set, so the caller only has to return its failure value.
bool Started() {
    if (started.load(std::memory_order_acquire)) return true;
    lastSocketError = WSANOTINITIALISED;
    return false;
}

// A SOCKET carries the descriptor; values outside int range cannot name one.
int Descriptor(SOCKET s) {
    // INVALID_SOCKET has all bits set, so it ends here too, and callers turn the -1 into
    // WSAENOTSOCK without a system call.
    if (s > static_cast<SOCKET>(INT_MAX)) return -1;
    return static_cast<int>(s);
}

// The thread's last resolved host: gethostbyname hands out pointers into it.
struct HostStorage {
    hostent entry{};
    std::vector<char> name;
    std::vector<uint32_t> addresses;
    // Points into the elements of addresses and ends with a null. It has to be rebuilt whenever
    // that vector changes, since growth can move the elements.
    std::vector<char *> addressPointers;
    // An alias list that holds only its terminator: a caller can walk h_aliases without testing it
    // for null.
    char *noAliases[1] = {nullptr};
};
thread_local HostStorage hostStorage;

// Takes getaddrinfo's own result codes, which are not errno values. EAI_SYSTEM means that the
// cause is in errno, so this must run before anything else can change it.
int ResolverError(int code) {
    switch (code) {
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_SYSTEM: return WSAErrorFromErrno(errno);
    default: return WSANO_RECOVERY;
    }
}

}  // namespace

// Also used for the SO_ERROR value in connect, which is an errno that never passes through errno
// itself. On Linux EWOULDBLOCK equals EAGAIN, so one case serves both.
int WSAErrorFromErrno(int e) {
    switch (e) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // A send to a peer that has gone: Winsock reports the reset connection.
    case EPIPE:
    case ECONNRESET: return WSAECONNRESET;
    case ENOMEM:
    case ENOBUFS: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    // Linux errno values lie far below 10000, so one passed through cannot be mistaken for a
    // Winsock code.
    default: return e;
    }
}

int WSAStartup(WORD versionRequested, WSADATA *data) {
    // The major version is the low byte and the minor the high byte: 0x0101 is 1.1, and 0x0202 is
    // 2.2.
    const int major = versionRequested & 0xFF, minor = versionRequested >> 8;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (data == nullptr) return WSAEFAULT;
    std::memset(data, 0, sizeof(*data));
    const WORD highest = MAKEWORD(2, 2);
    // A request up to 2.2 is echoed and a higher one is lowered to 2.2. Asking for 1.1 gives
    // wVersion 0x0101 with wHighVersion 0x0202; asking for 3.0 gives 0x0202 in both.
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? highest : versionRequested;
    data->wHighVersion = highest;
    std::strcpy(data->szDescription, "Wendmark sockets over POSIX");
    std::strcpy(data->szSystemStatus, "Running");
    data->iMaxSockets = 0xFFFF;
    started.store(true, std::memory_order_release);
    return 0;
}

// Leaves started set, so sockets in use elsewhere in the process keep working after one user has
// cleaned up.
int WSACleanup() { return 0; }

int WSAGetLastError() { return lastSocketError; }
void WSASetLastError(int code) { lastSocketError = code; }

SOCKET socket(int af, int type, int protocol) {
    if (!Started()) return INVALID_SOCKET;
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started with exec.
    const int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailFromErrno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    // On Linux the descriptor is gone even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return FailFromErrno();
    return 0;
}

int connect(SOCKET s, const sockaddr *name, int nameLength) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (name == nullptr || nameLength < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
    // Same layout on both sides apart from the family field's width.
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(name);
    ::sockaddr_in address{};
    address.sin_family = static_cast<sa_family_t>(in->sin_family);
    address.sin_port = in->sin_port;
    address.sin_addr.s_addr = in->sin_addr.s_addr;
    if (::connect(fd, reinterpret_cast<const ::sockaddr *>(&address), sizeof(address)) == 0) return 0;
    if (errno != EINTR) return FailFromErrno();
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd wait{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&wait, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return FailFromErrno();
    // Poll reports the socket writable whether the connect succeeded or failed; SO_ERROR tells
    // which, with 0 for success.
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return FailFromErrno();
    if (error != 0) return Fail(WSAErrorFromErrno(error));
    return 0;
}

// May send fewer bytes than asked, so a caller with a whole message to deliver must loop on the
// count returned.
int send(SOCKET s, const char *buffer, int length, int flags) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (length < 0) return Fail(WSAEINVAL);
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a vanished peer yields EPIPE instead of a signal. EINTR means that no
        // byte was taken, so repeating the call cannot send data twice.
        n = ::send(fd, static_cast<const void *>(buffer), static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailFromErrno();
    return static_cast<int>(n);
}

int recv(SOCKET s, char *buffer, int length, int flags) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (length < 0) return Fail(WSAEINVAL);
    // Our flag is a private bit that must not reach the kernel; it is removed and replaced by the
    // system's MSG_DONTWAIT.
    int systemFlags = flags & ~WSA_MSG_DONTWAIT;
    if (flags & WSA_MSG_DONTWAIT) systemFlags |= MSG_DONTWAIT;
    ssize_t n;
    do {
        n = ::recv(fd, static_cast<void *>(buffer), static_cast<size_t>(length), systemFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailFromErrno();
    return static_cast<int>(n);
}

int ioctlsocket(SOCKET s, long command, unsigned long *argument) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (command != WSA_FIONBIO && command != static_cast<long>(FIONBIO)) return Fail(WSAEINVAL);
    if (argument == nullptr) return Fail(WSAEFAULT);
    // O_NONBLOCK is changed within the flags read back, so the descriptor's other status flags
    // survive. The second fcntl is skipped when the mode is already the one wanted.
    const int current = ::fcntl(fd, F_GETFL);
    if (current < 0) return FailFromErrno();
    const int wanted = *argument != 0 ? (current | O_NONBLOCK) : (current & ~O_NONBLOCK);
    if (wanted != current && ::fcntl(fd, F_SETFL, wanted) != 0) return FailFromErrno();
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const char *value, int length) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    const bool socketLevel = level == WSA_SOL_SOCKET || level == SOL_SOCKET;
    if (!socketLevel || (name != WSA_SO_RCVTIMEO && name != SO_RCVTIMEO)) return Fail(WSAENOPROTOOPT);
    DWORD milliseconds = 0;
    if (value == nullptr || length < static_cast<int>(sizeof(milliseconds))) return Fail(WSAEFAULT);
    // Copied bytewise because value is a char pointer with no promise of DWORD alignment.
    std::memcpy(&milliseconds, value, sizeof(milliseconds));
    timeval limit{};
    // 2500 ms becomes 2 s and 500000 us, keeping tv_usec below one million. 0 ms becomes a zero
    // timeval, which the system takes as no limit.
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) return FailFromErrno();
    return 0;
}

int WSAPoll(WSAPOLLFD *fds, unsigned long count, int timeout) {
    if (!Started()) return SOCKET_ERROR;
    if (fds == nullptr && count > 0) return Fail(WSAEFAULT);
    // The request is rebuilt in the system's own pollfd with its own event bits. The caller's
    // revents are written only after poll succeeds, so a failed call leaves them as they were.
    std::vector<pollfd> waits(count);
    for (unsigned long i = 0; i < count; ++i) {
        const int fd = Descriptor(fds[i].fd);
        // One value that cannot be a descriptor fails the whole call, whereas a closed descriptor
        // is reported on its own entry as WSA_POLLNVAL.
        if (fd < 0) return Fail(WSAENOTSOCK);
        waits[i].fd = fd;
        waits[i].events = 0;
        if (fds[i].events & WSA_POLLIN) waits[i].events |= POLLIN;
        if (fds[i].events & WSA_POLLWRNORM) waits[i].events |= POLLOUT;
    }
    int rc;
    do {
        rc = ::poll(waits.data(), count, timeout < 0 ? -1 : timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return FailFromErrno();
    for (unsigned long i = 0; i < count; ++i) {
        short r = 0;
        if (waits[i].revents & POLLIN) r |= WSA_POLLRDNORM;
        if (waits[i].revents & POLLOUT) r |= WSA_POLLWRNORM;
        // Poll reports errors, hang-ups and invalid descriptors even when they were not asked for,
        // so these can appear for an entry with no requested events.
        if (waits[i].revents & POLLERR) r |= WSA_POLLERR;
        if (waits[i].revents & POLLHUP) r |= WSA_POLLHUP;
        if (waits[i].revents & POLLNVAL) r |= WSA_POLLNVAL;
        fds[i].revents = r;
    }
    return rc;
}

uint32_t inet_addr(const char *text) {
    if (text == nullptr) return INADDR_NONE;
    ::in_addr address{};
    // inet_aton also takes short forms, such as 127.1 for 127.0.0.1. Failure shows only in the
    // return value; the thread's last error is not set.
    if (::inet_aton(text, &address) == 0) return INADDR_NONE;
    return address.s_addr;
}

hostent *gethostbyname(const char *name) {
    if (!Started()) return nullptr;
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        Fail(ResolverError(rc));
        return nullptr;
    }
    HostStorage &h = hostStorage;
    // From here on, the hostent this thread got earlier is no longer valid, even if this call goes
    // on to fail.
    h.addresses.clear();
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
        const uint32_t address = reinterpret_cast<const ::sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t known : h.addresses) seen = seen || known == address;
        if (!seen) h.addresses.push_back(address);
    }
    // AI_CANONNAME fills the name in the first entry only. It belongs to the list, so it is
    // copied, with its terminator, before the list is freed.
    const char *canonical = found->ai_canonname != nullptr ? found->ai_canonname : name;
    h.name.assign(canonical, canonical + std::strlen(canonical) + 1);
    ::freeaddrinfo(found);
    if (h.addresses.empty()) {
        Fail(WSANO_DATA);
        return nullptr;
    }
    h.addressPointers.clear();
    // Taken only now that addresses has its final size. The loop variable must be a reference, or
    // the pointers would name a temporary copy.
    for (uint32_t &address : h.addresses) h.addressPointers.push_back(reinterpret_cast<char *>(&address));
    h.addressPointers.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.noAliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.addressPointers.data();
    return &h.entry;
}

}  // namespace winsock
