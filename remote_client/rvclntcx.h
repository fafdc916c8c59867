// The Remote queue client's calls: connect and log on (CMQConnect) and the MSMQ-style queue
// calls, each carried as one request to the gateway server on the calling thread's own
// connection.
//
// What goes in: narrow, zero-terminated strings; queue handles, transactions and cursors are
// plain 32-bit values that only the gateway interprets. The caller owns every argument,
// property array and buffer; a value of type VT_NULL in a property array comes back as a
// block that the client allocated and that then belongs to the caller (release it with
// free()).
//
// What comes out: an MqStatus. 0 is success; a status with all the bits of 0xC00E0000 set
// is a failure (test `(status & 0xC00E0000) == 0xC00E0000`). Every call may return:
//   - the gateway's status from the reply, unchanged (nothing is printed about it);
//   - MQ_ERROR (0xC00E0001) when the thread has no context and none can be made, or when
//     the exchange failed (packing, sending, receiving, unpacking); the reports of the
//     failure have been printed, except for a reply that did not arrive in time or a
//     connection the gateway closed, which fail silently;
//   - MQ_ERROR_INVALID_PARAMETER (0xC00E0006) for arguments that fail the call's checks,
//     and the statuses of the property check (MQ_ERROR_PROPERTY, MQ_ERROR_ILLEGAL_PROPERTY_VT,
//     MQ_ERROR_ILLEGAL_PROPERTY_VALUE, MQ_ERROR_INSUFFICIENT_PROPERTIES): nothing is sent and
//     nothing printed.
//
// Threads: each thread has its own client context (its own TCP connection, logged on once),
// found by its thread id; calls of different threads run in parallel without a lock, calls
// of one thread strictly one after the other. The first call of a thread without a context
// makes one from RV_DEFAULT_GW, RV_DEFAULT_PORT and RV_TIMEOUT and logs on as the current
// user. Contexts live until the process ends. After a reply has failed to arrive within the
// context's receive time-out (30 seconds unless RV_TIMEOUT gives another nonzero value) the
// thread's connection is closed for good: every later call of that thread returns MQ_ERROR
// and no new logon takes place.
//
// Fork: a child inherits the parent's contexts and sockets under the parent's thread ids;
// a child that calls the library must not share a connection with its parent.
#pragma once

#include <cstdint>

#include "platform/msmq/mqtypes.h"
#include "remote_client/rvtcp.h"

/// A queue handle of the gateway: 32 bits on the wire and in memory.
typedef DWORD QUEUEHANDLE;

/// Transaction arguments of MQSendMessage and MQReceiveMessage besides a handle that
/// MQBeginTransaction gave.
constexpr DWORD MQ_NO_TRANSACTION = 0;
constexpr DWORD MQ_SINGLE_MESSAGE = 3;
/// The cursor argument of MQReceiveMessage for a receive without a cursor.
constexpr DWORD MQ_NO_CURSOR = 0;

/// One thread's connection to the gateway. Owned by the context list; a thread only ever
/// uses its own.
struct ClientCtx {
    uint32_t ownerThread;           // GetCurrentThreadId of the owner: the key of the list
    GatewayConnection connection;   // connected and logged on
    int32_t timeout;                // receive time-out in seconds for every reply
    ClientCtx *next;                // next context of the list, null for the last
    ByteArray callBody;             // frame storage lent to each call's record, so that a
                                    // call allocates nothing once the largest frame was seen
};

/// Makes the calling thread's context: reads the gateway settings (server and port
/// replace RV_DEFAULT_GW and RV_DEFAULT_PORT when given: non-null, nonzero), connects and
/// logs on with domain, user and password. The three strings are all given or all null;
/// all null logs on as the current user with an empty domain and an empty password.
/// `reserved` is passed along and never looked at (pass null).
/// Returns the new context, or null: silently when the thread has a context already (the
/// first stays in use), after the reports when making it failed (message 15 or 16: no
/// server or port; 33: a partial domain/user/password, before any connect; 30 with MQ_ERROR
/// and a line on standard error: WENDMARK_SCRAMBLE_KEY is set but not 16 hex digits, before
/// any connect; the connect reports; 30: the gateway refused the logon, with its status).
/// A failed attempt leaves no context and no socket behind, so the next call tries again.
ClientCtx *CMQConnect(const char *server, int32_t port, const char *domain, const char *user,
                      const char *password, void *reserved);

/// Opcode 16. In: the path name; the buffer for the format name and *formatNameLength, its
/// room in characters. Out: the format name in the buffer and its length in
/// *formatNameLength, both as the gateway's reply gives them.
/// Checks: MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL when *formatNameLength is 0 (checked first,
/// whatever the other arguments); MQ_ERROR_INVALID_PARAMETER for a null path name, a null
/// buffer or a null length pointer.
MqStatus MQPathNameToFormatName(const char *pathName, char *formatName, DWORD *formatNameLength);

/// Opcode 6. Out: *queue, the gateway's queue handle; unchanged when the reply carries none.
/// Checks: MQ_ERROR_INVALID_PARAMETER for a null format name or handle pointer.
MqStatus MQOpenQueue(const char *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue);

/// Opcode 7. Sends the message properties; PROPID_M_MSGID and PROPID_M_VERSION come back.
/// The status array, when given, receives each property's status from the reply (or from
/// the property check when that refuses the request).
/// Checks: MQ_ERROR_INVALID_PARAMETER for null props; then the property check.
MqStatus MQSendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, DWORD transaction);

/// Opcode 8. `timeout` (milliseconds, INFINITE allowed) travels to the gateway as given; the
/// client's own wait for the reply is bounded by the context's receive time-out, so a
/// receive that the gateway holds longer fails with MQ_ERROR and closes the connection.
/// Every requested property is an output; PROPID_M_BODY travels as its buffer size only.
/// props may be null (a request without message properties). `callback` is not used.
/// Checks: MQ_ERROR_INVALID_PARAMETER when `overlapped` is not null (no asynchronous
/// receive); then the property check.
MqStatus MQReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props, void *overlapped,
                          void *callback, DWORD cursor, DWORD transaction);

/// Opcode 11. No checks; the status only.
MqStatus MQCloseQueue(QUEUEHANDLE queue);

/// Opcode 22. In: *transaction (sent as it is). Out: *transaction, the gateway's handle.
/// Checks: MQ_ERROR_INVALID_PARAMETER for a null pointer.
MqStatus MQBeginTransaction(DWORD *transaction);

/// Opcode 23. Commits the transaction in *transaction; the handle in the reply is written
/// back. Checks: MQ_ERROR_INVALID_PARAMETER for a null pointer.
MqStatus CommitRemoteTransaction(DWORD *transaction, DWORD retaining, DWORD commitFlags, DWORD rmFlags);

// ---------------------------------------------------------------------------------------
// Inside the library: the context list, the logon and the exchange. Exposed for the
// library's tests; callers outside the library use the calls above.

struct MsgRecord;

/// The calling thread's context: found, or made as CMQConnect(null, 0, null, null, null).
/// Null when making it failed (after the reports).
ClientCtx *getClientCtx();
/// The first context whose ownerThread is `thread`, or null. Under the list lock.
ClientCtx *findClientCtx(uint32_t thread);
/// Makes, links and logs on a context for `thread` (see CMQConnect). Null after reports.
ClientCtx *addClientCtx(uint32_t thread, const char *server, int32_t port, const char *domain,
                        const char *user, const char *password, void *reserved);
/// Unlinks, closes and frees every context of `thread`; returns how many. Under the lock.
uint32_t freeClientCtx(uint32_t thread);
/// No socket, totals 0, ownerThread 0, timeout 30, next null, no frame storage.
void initClientCtx(ClientCtx &context);
/// Closes the context's connection (the frame storage goes with freeClientCtx).
void closeClientCtx(ClientCtx &context);
/// Connects the context and logs on. False after the reports (33, 30 for a refused key
/// setting, the connect's, 30).
bool RVLogon(ClientCtx &context, const char *server, int32_t port, const char *domain, const char *user,
             const char *password, void *reserved);
/// One logon exchange (opcode 257). Returns the reply's status; MQ_ERROR when the exchange
/// failed; MQ_ERROR_INVALID_PARAMETER for a null context or string.
MqStatus logonRequest(ClientCtx *context, const char *identification, const char *domain, const char *user,
                      const char *password);
/// Checks the record's property arrays, packs, sends, receives the reply into the same
/// record and unpacks it. True when the exchange took place or the check refused the
/// request (record.status tells the result); false when packing, sending, receiving or
/// unpacking failed (reported there, a late or missing reply silently).
bool CallGateway(GatewayConnection &connection, int32_t timeout, MsgRecord &record);

/// The receive time-out of a context when RV_TIMEOUT gives none.
constexpr int32_t RV_DEFAULT_TIMEOUT_SECONDS = 30;
