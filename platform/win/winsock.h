// Winsock 1.1: start-up, TCP stream sockets, name resolution, send and receive, readiness
// waits, byte order and the per-thread last error with Winsock's codes. On Windows these are
// the system's own (windows/winsock.h); elsewhere this file declares them over BSD sockets.
//
// The calls keep their Winsock names and signatures; they live in namespace winsock and are
// made visible by a using-directive, so a file that includes only this header writes
// socket(), send(), WSAGetLastError() as on Windows. A file that also includes the POSIX
// socket headers must include those first and then names these calls winsock::send(),
// since the global names there are the system's own.
//
// Differences from the Windows originals, all deliberate:
//  - send() never raises SIGPIPE: a send to a peer that has gone fails with WSAECONNRESET.
//  - WSAPoll() waits with poll(2), not select(2), so sockets above 1024 work.
//  - recv() also takes WSA_MSG_DONTWAIT (ours): one receive that does not block, without
//    switching the socket's mode back and forth.
//  - setsockopt() knows one option, SO_RCVTIMEO, the receive time-out; a blocking recv()
//    that runs out of it fails with WSAEWOULDBLOCK (Windows says WSAETIMEDOUT).
//  - gethostbyname() is thread-safe: its result lives in the calling thread's own storage
//    until that thread's next call.
//  - Every failing call stores the Winsock code of its errno as the thread's last error:
//    EBADF (a closed socket) is WSAENOTSOCK, ECONNREFUSED WSAECONNREFUSED, ENOBUFS and
//    ENOMEM WSAENOBUFS, EAGAIN WSAEWOULDBLOCK, and so on; an errno without a Winsock
//    counterpart is stored as it is.
#pragma once

#ifdef _WIN32
#include "platform/win/windows/winsock.h"
#else

#include <cstdint>

#include "platform/win/win.h"

// Protocol families and socket types have the same numbers in Winsock and on Linux; these
// are skipped when the system headers came first.
#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef SOCK_STREAM
#define SOCK_STREAM 1
#endif
#ifndef IPPROTO_TCP
#define IPPROTO_TCP 6
#endif
#ifndef INADDR_NONE
#define INADDR_NONE 0xFFFFFFFFu
#endif

namespace winsock {

typedef uintptr_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

// Winsock's published error codes.
enum : int {
    WSABASEERR = 10000,
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETOOMANYREFS = 10059,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAENOTEMPTY = 10066,
    WSAEPROCLIM = 10067,
    WSAEUSERS = 10068,
    WSAEDQUOT = 10069,
    WSAESTALE = 10070,
    WSAEREMOTE = 10071,
    WSASYSNOTREADY = 10091,
    WSAVERNOTSUPPORTED = 10092,
    WSANOTINITIALISED = 10093,
    WSAEDISCON = 10101,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

/// Winsock's value of the non-blocking switch of ioctlsocket(). The Linux value of FIONBIO
/// is accepted as well, for files that took FIONBIO from the system headers.
constexpr long WSA_FIONBIO = static_cast<long>(0x8004667Eu);
/// recv() flag of ours: receive what is there now; fail with WSAEWOULDBLOCK if nothing is.
constexpr int WSA_MSG_DONTWAIT = 0x40000000;

/// Winsock's socket-level option values of setsockopt(). The Linux values are accepted as
/// well, for files that took SOL_SOCKET and SO_RCVTIMEO from the system headers.
constexpr int WSA_SOL_SOCKET = 0xFFFF;
constexpr int WSA_SO_RCVTIMEO = 0x1006;


struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
};

struct in_addr {
    uint32_t s_addr;  // network byte order
};

struct sockaddr {
    uint16_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    int16_t sin_family;
    uint16_t sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};

struct hostent {
    char *h_name;
    char **h_aliases;
    short h_addrtype;
    short h_length;
    char **h_addr_list;  // IPv4 addresses, 4 bytes each in network order, null-terminated
};

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

/// Starts Winsock for the process; versions 1.1 to 2.2 are accepted (WSAVERNOTSUPPORTED
/// below 1.1). Returns 0 or the error code. Calls may be repeated; there is no shutdown.
int WSAStartup(WORD versionRequested, WSADATA *data);
int WSACleanup();

/// The calling thread's last Winsock error, and its setter.
int WSAGetLastError();
void WSASetLastError(int code);
/// The Winsock code for an errno value (the table above); unknown values come back as is.
int WSAErrorFromErrno(int errnoValue);

/// A socket, or INVALID_SOCKET (WSANOTINITIALISED before WSAStartup).
SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int connect(SOCKET s, const sockaddr *name, int nameLength);
/// Returns the bytes sent or SOCKET_ERROR. Never raises SIGPIPE.
int send(SOCKET s, const char *buffer, int length, int flags);
/// Returns the bytes received, 0 when the peer has closed, or SOCKET_ERROR.
int recv(SOCKET s, char *buffer, int length, int flags);
/// FIONBIO (WSA_FIONBIO): *argument nonzero makes the socket non-blocking.
int ioctlsocket(SOCKET s, long command, unsigned long *argument);
/// SOL_SOCKET, SO_RCVTIMEO: value is a DWORD of milliseconds (0: no limit) that bounds every
/// blocking receive from then on. Any other option fails with WSAENOPROTOOPT, a value
/// shorter than a DWORD with WSAEFAULT.
int setsockopt(SOCKET s, int level, int name, const char *value, int length);

/// Dotted IPv4 text to an address in network order; INADDR_NONE when malformed.
uint32_t inet_addr(const char *text);
/// IPv4 resolution of a host name; null with WSAHOST_NOT_FOUND, WSATRY_AGAIN, ...
hostent *gethostbyname(const char *name);

// Byte order. The system headers may have made these macros; then theirs serve.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define WINSOCK_SWAP32(v) __builtin_bswap32(v)
#define WINSOCK_SWAP16(v) __builtin_bswap16(v)
#else
#define WINSOCK_SWAP32(v) (v)
#define WINSOCK_SWAP16(v) (v)
#endif
#ifndef htonl
inline uint32_t htonl(uint32_t v) { return WINSOCK_SWAP32(v); }
#endif
#ifndef ntohl
inline uint32_t ntohl(uint32_t v) { return WINSOCK_SWAP32(v); }
#endif
#ifndef htons
inline uint16_t htons(uint16_t v) { return WINSOCK_SWAP16(v); }
#endif
#ifndef ntohs
inline uint16_t ntohs(uint16_t v) { return WINSOCK_SWAP16(v); }
#endif

}  // namespace winsock

#include "platform/win/wsapoll.h"

using namespace winsock;  // NOLINT: the calls go by their Winsock names

#ifndef FIONBIO
#define FIONBIO (winsock::WSA_FIONBIO)
#endif
#ifndef SOL_SOCKET
#define SOL_SOCKET (winsock::WSA_SOL_SOCKET)
#endif
#ifndef SO_RCVTIMEO
#define SO_RCVTIMEO (winsock::WSA_SO_RCVTIMEO)
#endif

#endif  // _WIN32
