// Gateway settings, connect, frame send and frame receive.
#include "remote_client/rvtcp.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "remote_client/WINVER/winspsfc.h"
#include "remote_client/frame_layout.h"
#include "remote_client/rverrors.h"

namespace {

// The standard text-to-integer rule (leading blanks, sign, digits), kept within 32 bits.
int32_t ParseSetting(const char *text) {
    if (text == nullptr) return 0;
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A fresh socket has no receive time-out and nothing received yet.
void ForgetReceiveState(GatewayConnection &connection) {
    connection.receiveTimeout = 0;
    connection.pendingStart = 0;
    connection.pendingEnd = 0;
}

// receiveTimeout's value once the socket has refused the option: the reads of this socket
// then wait with recvTimed, as a stack without receive time-outs needs.
constexpr int32_t kReceiveTimeoutRefused = -1;

// True when the socket's own receive time-out is `seconds`; it is set again only when the
// caller's time-out changes.
bool SocketTimesReceives(GatewayConnection &connection, int32_t seconds) {
    if (connection.receiveTimeout == seconds) return true;
    if (connection.receiveTimeout == kReceiveTimeoutRefused) return false;
    const bool taken = setReceiveTimeout(connection.socket, seconds);
    connection.receiveTimeout = taken ? seconds : kReceiveTimeoutRefused;
    return taken;
}

// One receive of up to `room` bytes, waiting at most `seconds`. With a positive time-out set on
// the socket, the wait and the receive are one blocking call. A time-out of 0 or less waits for
// nothing, as recvTimed.
int32_t ReceiveSome(GatewayConnection &connection, char *into, int32_t room, int32_t seconds) {
    if (seconds <= 0 || !SocketTimesReceives(connection, seconds))
        return recvTimed(connection.socket, into, room, seconds);
    return recvLookingFirst(connection.socket, into, room);
}

uint32_t PendingBytes(const GatewayConnection &connection) {
    return connection.pendingEnd - connection.pendingStart;
}

// Receives into the reply buffer until `need` bytes (at most its room) are pending; each
// receive takes as much as has arrived, so a whole small reply comes in with its length word.
bool FillPending(GatewayConnection &connection, uint32_t need, int32_t seconds) {
    while (PendingBytes(connection) < need) {
        if (RV_REPLY_BUFFER_SIZE - connection.pendingStart < need) {
            std::memmove(connection.replyBuffer, connection.replyBuffer + connection.pendingStart,
                         PendingBytes(connection));
            connection.pendingEnd -= connection.pendingStart;
            connection.pendingStart = 0;
        }
        char *end = connection.replyBuffer + connection.pendingEnd;
        const int32_t room = static_cast<int32_t>(RV_REPLY_BUFFER_SIZE - connection.pendingEnd);
        const int32_t count = ReceiveSome(connection, end, room, seconds);
        if (count == 0) return false;
        connection.pendingEnd += static_cast<uint32_t>(count);
    }
    return true;
}

// Moves up to `length` pending bytes out of the reply buffer; returns how many.
int32_t TakePending(GatewayConnection &connection, char *into, int32_t length) {
    const uint32_t count = std::min(PendingBytes(connection), static_cast<uint32_t>(length));
    std::memcpy(into, connection.replyBuffer + connection.pendingStart, count);
    connection.pendingStart += count;
    if (connection.pendingStart == connection.pendingEnd) connection.pendingStart = connection.pendingEnd = 0;
    return static_cast<int32_t>(count);
}

// The next length word of 1 or more, from the reply buffer; words of 0 or less are skipped.
bool ReadLengthWord(GatewayConnection &connection, uint32_t *word, int32_t *length, int32_t seconds) {
    do {
        if (!FillPending(connection, MSG_LENGTH_SIZE, seconds)) return false;
        TakePending(connection, reinterpret_cast<char *>(word), MSG_LENGTH_SIZE);
        *length = static_cast<int32_t>(ntohl(*word));
    } while (*length <= 0);
    return true;
}

// The rest of a frame that did not come with its length word goes straight into the array.
bool ReceiveExactly(GatewayConnection &connection, char *into, int32_t length, int32_t seconds) {
    int32_t got = 0;
    while (got < length) {
        const int32_t count = ReceiveSome(connection, into + got, length - got, seconds);
        if (count == 0) return false;
        got += count;
    }
    return true;
}

}  // namespace

bool GetGatewaySettings(char *buffer, uint32_t *length, int32_t *port, int32_t *timeout) {
    if (port != nullptr) *port = ParseSetting(std::getenv("RV_DEFAULT_PORT"));
    if (timeout != nullptr) *timeout = ParseSetting(std::getenv("RV_TIMEOUT"));
    const char *server = std::getenv("RV_DEFAULT_GW");
    if (buffer != nullptr && server != nullptr) {
        if (length == nullptr) return false;
        const size_t n = std::strlen(server);
        if (n >= *length) return false;
        std::memcpy(buffer, server, n + 1);
        *length = static_cast<uint32_t>(n);
        return true;
    }
    if (length == nullptr) return false;
    *length = server != nullptr ? static_cast<uint32_t>(std::strlen(server)) : 0;
    return true;
}

// Winsock itself knows whether it is started; the client keeps no flag of its own. The
// one start is a function-local static, so a thread that arrives while another is starting
// waits for the start to finish instead of going on to a socket that Winsock refuses.
void StartWinsock() {
    static const int startResult = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(1, 1), &data);
    }();
    (void)startResult;  // a failed start shows up at the next socket call
}

void InitConnection(GatewayConnection &connection) {
    connection.bytesSent = 0;
    connection.bytesReceived = 0;
    connection.serverName[0] = '\0';
    connection.port = 0;
    connection.socket = INVALID_SOCKET;
    ForgetReceiveState(connection);
}

bool EstablishConnection(GatewayConnection &connection, const char *name, int32_t port) {
    StartWinsock();
    if (name == nullptr || name[0] == '\0') {
        RV_REPORT_ERROR(GetErrorText(15), "");
        return false;
    }
    connection.socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ForgetReceiveState(connection);
    if (connection.socket == INVALID_SOCKET) {
        RV_REPORT_ERROR(GetErrorText(17), GetSocketErrorName());
        return false;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    if (name[0] >= '0' && name[0] <= '9') {
        // A malformed dotted address becomes INADDR_NONE and the connect below fails.
        address.sin_addr.s_addr = inet_addr(name);
    } else {
        const hostent *host = gethostbyname(name);
        if (host == nullptr) {
            const char *systemName = GetSocketErrorName();
            CloseConnection(connection);
            RV_REPORT_MESSAGE(18, systemName, name);
            return false;
        }
        std::memcpy(&address.sin_addr.s_addr, host->h_addr_list[0], 4);
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (connect(connection.socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        const char *systemName = GetSocketErrorName();
        CloseConnection(connection);
        RV_REPORT_ERROR(GetErrorText(19), systemName);
        return false;
    }
    std::strncpy(connection.serverName, name, sizeof(connection.serverName) - 1);
    connection.serverName[sizeof(connection.serverName) - 1] = '\0';
    connection.port = port;
    return true;
}

bool sendMsg(GatewayConnection &connection, const ByteArray &array) {
    const int32_t sent = sendIt(connection.socket, reinterpret_cast<const char *>(BAGetBuffer(array)),
                                static_cast<int32_t>(BAGetSize(array)));
    if (sent < 0) return false;
    connection.bytesSent += sent;
    return true;
}

bool readMsg(GatewayConnection &connection, ByteArray &array, int32_t seconds) {
    uint32_t word = 0;
    int32_t length = 0;
    if (!ReadLengthWord(connection, &word, &length, seconds)) {
        CloseConnection(connection);
        return false;
    }
    if (!BASetSizeToFill(array, static_cast<uint32_t>(length)) || !BAReset(array) || !BAAddDWord(array, word)) {
        RV_REPORT_CALLER();
        return false;
    }
    // A length word of 1 to 3 is a frame of the word alone.
    const int32_t pos = MSG_LENGTH_SIZE;
    if (pos < length) {
        char *rest = reinterpret_cast<char *>(BAGetBuffer(array)) + pos;
        const int32_t taken = TakePending(connection, rest, length - pos);
        if (!ReceiveExactly(connection, rest + taken, length - pos - taken, seconds)) {
            CloseConnection(connection);
            return false;
        }
    }
    connection.bytesReceived += std::max(pos, length);
    return true;
}

void CloseConnection(GatewayConnection &connection) {
    if (connection.socket != INVALID_SOCKET && connection.socket != 0) closesocket(connection.socket);
    connection.socket = INVALID_SOCKET;
    ForgetReceiveState(connection);
}
