// The split send and the timed receive over the Winsock calls.
#include "remote_client/WINVER/winspsfc.h"

#include <climits>

#include "remote_client/rverrors.h"

namespace {
// Wraps send in a function of the default calling convention, which SocketSendFunction needs: on
// 32-bit Windows send itself has another one.
int SystemSend(SOCKET socket, const char *buffer, int length, int flags) {
    return send(socket, buffer, length, flags);
}

// A wait in milliseconds for one of seconds, kept within int (about 24 days).
int MillisecondsOf(int32_t seconds) { return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000; }

// A yield that came back later than this (100-nanosecond units) ran another thread in between.
constexpr int64_t kYieldGaveWay100ns = 30;

// Ask this right after recv, before another Winsock call can replace the thread's last error.
bool NothingYet(int count) { return count == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK; }
}  // namespace

SocketSendFunction socketSend = SystemSend;

int32_t sendIt(SOCKET socket, const char *data, int32_t length) {
    if (length <= 0) return 0;
    int32_t chunk = length;
    int32_t sent = 0;
    while (sent < length) {
        const int count = socketSend(socket, data + sent, chunk, 0);
        if (count == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAENOBUFS) {
                if (chunk == 1) {
                    RV_REPORT_MESSAGE(21, "");
                    return -1;
                }
                // Rounding up keeps the chunk at 1 or more: 3 becomes 2, then 1, and a failure at
                // 1 has returned above.
                chunk = (chunk + 1) / 2;
                continue;
            }
            RV_REPORT_MESSAGE(22, GetSocketErrorNameOf(error));
            return -1;
        }
        if (count != chunk) {
            RV_REPORT_MESSAGE(20, "", chunk, count);
            return -1;
        }
        sent += count;
        const int32_t remaining = length - sent;
        // Testing against half of what remains keeps the doubling within the rest. With length
        // 1000 and two shortages the chunk goes 500, 250; after 250 sent it is 500, after 750 sent
        // it is the last 250.
        chunk = chunk > remaining / 2 ? remaining : chunk * 2;
    }
    return sent;
}

int32_t recvTimed(SOCKET socket, char *buffer, int32_t length, int32_t seconds) {
    int count = recv(socket, buffer, length, WSA_MSG_DONTWAIT);
    if (count == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        // Bytes already there were returned by the first try even so. WSAPoll would take a
        // negative time-out as a wait without end.
        if (seconds < 0) return 0;
        WSAPOLLFD wait{socket, WSA_POLLIN, 0};
        const int milliseconds = MillisecondsOf(seconds);
        if (WSAPoll(&wait, 1, milliseconds) != 1) return 0;
        count = recv(socket, buffer, length, WSA_MSG_DONTWAIT);
    }
    return count > 0 ? count : 0;
}

bool setReceiveTimeout(SOCKET socket, int32_t seconds) {
    // SO_RCVTIMEO of 0 means no time-out at all, hence the minimum of one second.
    const DWORD milliseconds = static_cast<DWORD>(MillisecondsOf(seconds));
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&milliseconds),
                      sizeof(milliseconds)) == 0;
}

int32_t recvLookingFirst(SOCKET socket, char *buffer, int32_t length) {
    int count = recv(socket, buffer, length, WSA_MSG_DONTWAIT);
    const int64_t start = NothingYet(count) ? GetSystemTime100ns() : 0;
    for (int64_t before = start; NothingYet(count);) {
        SwitchToThread();
        const int64_t after = GetSystemTime100ns();
        // Receiving before the break takes bytes that came during a long yield. A yield of 40
        // units (4 microseconds) ends the looking, as does a total above 500.
        count = recv(socket, buffer, length, WSA_MSG_DONTWAIT);
        if (after - before > kYieldGaveWay100ns || after - start > RV_LOOK_BEFORE_SLEEP_100NS) break;
        before = after;
    }
    if (NothingYet(count)) return recvWaiting(socket, buffer, length);
    return count > 0 ? count : 0;
}

int32_t recvWaiting(SOCKET socket, char *buffer, int32_t length) {
    const int count = recv(socket, buffer, length, 0);
    return count > 0 ? count : 0;
}
