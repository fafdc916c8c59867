// TCP transport of the Remote queue client: gateway settings from the environment, one
// connection per client context, sending a request frame and receiving a reply frame.
//
// A frame is a big-endian 32-bit length (the whole frame, this word included) and the
// message. The transport adds no framing of its own: the message layer writes the length
// word, sendMsg sends the array's content, readMsg puts the whole received frame, length
// word included, into the array. Connections are not shared between threads.
#pragma once

#include <cstdint>

#include "platform/win/winsock.h"
#include "remote_client/bytear.h"

/// Room of a connection's reply buffer: a small reply (a send's 40 bytes, a receive's header,
/// properties and body of about a kilobyte) arrives, length word and all, in one receive.
constexpr uint32_t RV_REPLY_BUFFER_SIZE = 4096;

struct GatewayConnection {
    int32_t bytesSent;       // statistics only
    int32_t bytesReceived;   // statistics only
    char serverName[128];    // name of the last successful connect, at most 127 characters
    int32_t port;            // port of the last successful connect, host order
    SOCKET socket;           // INVALID_SOCKET when there is none
    // The reply reader's own state, reset whenever the socket changes. A receive takes as
    // much as has arrived into replyBuffer; what lies beyond the frame handed out waits
    // there, at [pendingStart, pendingEnd), for the next readMsg.
    int32_t receiveTimeout;  // seconds the socket's receive time-out was set to, 0 while unset,
                             // -1 when the socket refused it (reads then poll)
    uint32_t pendingStart;
    uint32_t pendingEnd;
    char replyBuffer[RV_REPLY_BUFFER_SIZE];
};

/// Reads RV_DEFAULT_PORT into *port and RV_TIMEOUT into *timeout (decimal, as atoi reads
/// them; 0 when absent), for the places given, always. Then with a buffer: RV_DEFAULT_GW
/// with its terminator goes into it and its length into *length, unless the value needs
/// *length characters or more (fails, buffer untouched); without a buffer (or without the
/// variable) only the length goes into *length (0 when absent). Fails without a length place.
bool GetGatewaySettings(char *buffer, uint32_t *length, int32_t *port, int32_t *timeout);

/// Starts Winsock 1.1 on the first call; the result is ignored (a failed start shows up as
/// WSANOTINITIALISED at the next socket call).
void StartWinsock();

/// Totals 0, no socket.
void InitConnection(GatewayConnection &connection);

/// Connects to name:port (only the low 16 bits of port count). A name beginning with a
/// digit is taken as a dotted address without lookup, any other is resolved. Reports 15
/// (no name), 17 (no socket), 18 (name not resolved), 19 (connect failed, with the Winsock
/// name such as WSAECONNREFUSED); the socket is closed again after 18 and 19.
bool EstablishConnection(GatewayConnection &connection, const char *name, int32_t port);

/// Sends the array's content (sendIt); adds the bytes to bytesSent. False after a report.
bool sendMsg(GatewayConnection &connection, const ByteArray &array);

/// Receives one reply frame into the array (size = frame length, cursor 4), skipping length
/// words of 0 or less. Every receive waits at most `seconds`. A time-out, a closed peer or a
/// receive error closes the socket and fails silently; an array that cannot take the frame
/// fails with its report and a caller block, the socket left open.
/// A reply that has arrived whole takes one system call; one still on its way is looked for
/// a moment first (recvLookingFirst), then a blocking receive under the socket's receive
/// time-out (set once per connection and time-out) brings the length word and the rest
/// together into the connection's buffer. Frames beyond the buffer get the rest
/// straight into the array. A time-out of 0 or less only takes what is there already; a
/// socket that refuses the receive time-out is read as recvTimed reads.
bool readMsg(GatewayConnection &connection, ByteArray &array, int32_t seconds);

/// Closes the socket if there is one; socket becomes INVALID_SOCKET.
void CloseConnection(GatewayConnection &connection);
