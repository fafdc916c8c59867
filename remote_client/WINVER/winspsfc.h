// Socket send and receive helpers of the TCP transport: the adaptive split send and the
// receive with a bounded wait.
#pragma once

#include <cstdint>

#include "platform/win/winsock.h"

/// Sends length bytes in chunks: the whole frame first; on WSAENOBUFS the chunk is halved
/// (rounded up) and retried at once, after each sent chunk it doubles again (never beyond
/// what remains). Returns length, 0 for a length of 0 or less, or -1 after a report:
/// message 21 when a one-byte chunk meets WSAENOBUFS, 22 with the Winsock name for any
/// other send error, 20 when a send reports another byte count than its chunk.
int32_t sendIt(SOCKET socket, const char *data, int32_t length);

/// Receives up to length bytes. Tries at once without blocking; only when nothing is there
/// it waits up to `seconds` for the socket to become readable and receives once more.
/// Returns the byte count (at least 1), or 0 for a time-out, a closed peer or any error
/// (nothing is reported). A negative time-out fails at once.
int32_t recvTimed(SOCKET socket, char *buffer, int32_t length, int32_t seconds);

/// Gives the socket a receive time-out of `seconds` (at least 1; bounded at about 24 days),
/// so that every recvWaiting on it waits at most that long. False when the socket refuses.
bool setReceiveTimeout(SOCKET socket, int32_t seconds);

/// Receives up to length bytes, blocking until some arrive or the socket's receive time-out
/// has passed: one system call where recvTimed needs a try, a wait and a second receive.
/// Returns the byte count (at least 1), or 0 for a time-out, a closed peer or any error
/// (nothing is reported).
int32_t recvWaiting(SOCKET socket, char *buffer, int32_t length);

/// As recvWaiting, which it ends with; before that it looks for bytes between yields of the
/// processor for a short while (RV_LOOK_BEFORE_SLEEP_100NS), and stops looking as soon as a
/// yield gave the processor to another thread. A reply that comes from another processor
/// within microseconds then does not wait for this thread's idle processor to wake; where
/// others want the processor, the thread sleeps as before.
int32_t recvLookingFirst(SOCKET socket, char *buffer, int32_t length);

/// How long recvLookingFirst looks, in the clock's 100-nanosecond units: a reply comes after
/// the gateway's work on the request (some microseconds), an idle processor of a virtual
/// machine takes tens of them to wake.
constexpr int64_t RV_LOOK_BEFORE_SLEEP_100NS = 500;

/// The send call under sendIt. It is the system's send(); tests put a seam here to make
/// the buffer shortage and short sends that a loopback peer cannot produce.
typedef int (*SocketSendFunction)(SOCKET socket, const char *buffer, int length, int flags);
extern SocketSendFunction socketSend;
