// The MSMQ-style message queuing runtime and its transaction coordinator. On Windows these are
// the system's (windows/msmq.h: mq.h, transact.h, xolehlp.h); elsewhere this file declares our
// runtime over the local store.
//
// The six queue calls, the transaction coordinator's dispenser and the transaction interface,
// under their published names, signatures and status values, so that callers written here
// build unchanged against the Windows runtime. Data types, property ids and status codes are
// in platform/msmq/mqtypes.h.
//
// Queues are the queues of the local store (see qmgr/qmgr.h): the store directory is
// WENDMARK_QM_DIR, or ${XDG_STATE_HOME:-$HOME/.local/state}/wendmark. It is opened once per
// process, on the first call that needs it; that first call returns the store's failure
// (MQ_ERROR_SERVICE_NOT_AVAILABLE) when it cannot be opened, and later calls try again.
//
// Threads: every call may be made from any thread. A queue handle or a transaction may be used
// by one thread at a time; different handles and transactions are independent, and many
// threads sending and receiving on their own handles do not serialise on each other.
//
// Processes: handles and transactions belong to the process that made them. Queues are shared
// by every process that opens the same store; a process that dies with a transaction open
// has that transaction's receives returned to their queues.
#pragma once

#ifdef _WIN32
#include "platform/msmq/windows/msmq.h"
#else

#include "platform/msmq/mqtypes.h"

typedef HANDLE QUEUEHANDLE;

/// Interface identity and the root of the coordinator's interfaces, in COM's layout.
struct IUnknown {
    virtual HRESULT QueryInterface(const IID &riid, void **object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

/// A unit of work: the sends and receives made with it take effect together at Commit, or
/// not at all at Abort (received messages go back to the head of their queues).
///
/// Commit(retaining, commitFlags, rmFlags): retaining must be FALSE (a retaining commit
///   gives XACT_E_CANTRETAIN); the flags are ignored. Returns S_OK, XACT_E_NOTRANSACTION
///   when the unit was already committed or aborted, or XACT_E_COMMITFAILED when the store
///   could not write it (the unit is then aborted).
/// Abort(reason, retaining, async): arguments other than the transaction ignored; S_OK, or
///   XACT_E_NOTRANSACTION when already ended.
/// GetTransactionInfo(info): E_NOTIMPL.
/// Release: when the last reference goes, a unit that is still open is aborted and freed.
///   Returns the references left.
struct ITransaction : IUnknown {
    virtual HRESULT Commit(BOOL retaining, DWORD commitFlags, DWORD rmFlags) = 0;
    virtual HRESULT Abort(void *reason, BOOL retaining, BOOL async) = 0;
    virtual HRESULT GetTransactionInfo(void *info) = 0;

protected:
    ~ITransaction() = default;
};

/// The coordinator's source of transactions.
///
/// BeginTransaction(outer, isoLevel, isoFlags, options, out): outer must be null
///   (CLASS_E_NOAGGREGATION); any isolation level and flags are taken as ISOLATED; options is
///   ignored. Writes a new ITransaction with one reference to *out and returns S_OK;
///   E_INVALIDARG for a null out, E_OUTOFMEMORY, or E_FAIL when the store cannot begin a
///   unit. Safe from many threads at once.
/// GetOptionsObject(out): E_NOTIMPL.
struct ITransactionDispenser : IUnknown {
    virtual HRESULT GetOptionsObject(void **options) = 0;
    virtual HRESULT BeginTransaction(void *outer, LONG isoLevel, ULONG isoFlags, void *options,
                                     ITransaction **transaction) = 0;

protected:
    ~ITransactionDispenser() = default;
};

/// Transaction arguments of MQSendMessage and MQReceiveMessage besides a real ITransaction.
#define MQ_NO_TRANSACTION (static_cast<ITransaction *>(nullptr))
#define MQ_SINGLE_MESSAGE (reinterpret_cast<ITransaction *>(MQ_SINGLE_MESSAGE_VALUE))
/// The ambient transactions of other transaction managers; none exists here, so these give
/// MQ_ERROR_TRANSACTION_USAGE.
#define MQ_MTS_TRANSACTION (reinterpret_cast<ITransaction *>(uintptr_t{1}))
#define MQ_XA_TRANSACTION (reinterpret_cast<ITransaction *>(uintptr_t{2}))

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ITransaction = {
    0x0FB15084, 0xAF41, 0x11CE, {0xBD, 0x2B, 0x20, 0x4C, 0x4F, 0x4F, 0x50, 0x20}};
inline constexpr IID IID_ITransactionDispenser = {
    0x3A6AD9E1, 0x23B9, 0x11CF, {0xAD, 0x60, 0x00, 0xAA, 0x00, 0xA7, 0x4C, 0xCD}};

constexpr LONG ISOLATIONLEVEL_ISOLATED = 0x100000;
constexpr LONG ISOLATIONLEVEL_SERIALIZABLE = 0x100000;
constexpr ULONG ISOFLAG_RETAIN_DONTCARE = 5;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT XACT_E_CANTRETAIN = static_cast<HRESULT>(0x8004D001);
constexpr HRESULT XACT_E_COMMITFAILED = static_cast<HRESULT>(0x8004D002);
constexpr HRESULT XACT_E_NOTRANSACTION = static_cast<HRESULT>(0x8004D00E);
constexpr HRESULT XACT_E_TMNOTAVAILABLE = static_cast<HRESULT>(0x8004D01B);

/// Resolves a path name "MACHINE\QUEUE" (or "MACHINE\private$\QUEUE") to its format name
/// "DIRECT=OS:MACHINE\QUEUE". The machine "." is this machine and is replaced by the host
/// name. The queue must exist in the store.
/// In: path, the zero-terminated path name; formatName, a buffer of *count wide characters;
///   *count, its size. Out: the format name with its terminator; *count, the characters
///   written with the terminator (or needed, when the buffer is too small).
/// Returns MQ_OK; MQ_ERROR_ILLEGAL_QUEUE_PATHNAME for a path without a machine and a queue
///   part; MQ_ERROR_QUEUE_NOT_FOUND for a queue that the store does not hold;
///   MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL (nothing written) when *count is too small;
///   MQ_ERROR_INVALID_PARAMETER for a null argument; MQ_ERROR_SERVICE_NOT_AVAILABLE when the
///   store cannot be opened.
HRESULT MQPathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count);

/// Opens a queue by format name ("DIRECT=OS:MACHINE\QUEUE"; names compare without case).
/// In: access, MQ_SEND_ACCESS, MQ_RECEIVE_ACCESS or MQ_PEEK_ACCESS; shareMode, MQ_DENY_NONE
///   (MQ_DENY_RECEIVE_SHARE is accepted and not enforced). Out: *queue, the new handle
///   (never null); left as it was on failure.
/// Returns MQ_OK; MQ_ERROR_ILLEGAL_FORMATNAME for a name of another form;
///   MQ_ERROR_QUEUE_NOT_FOUND; MQ_ERROR_UNSUPPORTED_ACCESS_MODE for another access value;
///   MQ_ERROR_INVALID_PARAMETER for a null argument or another share mode;
///   MQ_ERROR_INSUFFICIENT_RESOURCES; MQ_ERROR_SERVICE_NOT_AVAILABLE.
HRESULT MQOpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue);

/// Sends one message. Properties read: BODY (VT_UI1|VT_VECTOR), LABEL (VT_LPWSTR, at most
/// MQ_MAX_MSG_LABEL_LEN characters), DELIVERY (VT_UI1: express or recoverable), JOURNAL
/// (VT_UI1), TIME_TO_BE_RECEIVED (VT_UI4, seconds; INFINITE or absent: no expiry),
/// CORRELATIONID (VT_UI1|VT_VECTOR, 20 bytes), EXTENSION (VT_UI1|VT_VECTOR); PRIORITY (VT_UI1,
/// 0 to 7), ACKNOWLEDGE (VT_UI1), APPSPECIFIC and TIME_TO_REACH_QUEUE (VT_UI4) are checked and
/// not kept, and BODY_SIZE, EXTENSION_LEN and LABEL_LEN are ignored. Property written: MSGID
/// (VT_UI1|VT_VECTOR with room for 20 bytes: the message's id, 16 bytes of the store's GUID
/// and a 32-bit sequence number). Other property ids are ignored with
/// MQ_INFORMATION_UNSUPPORTED_PROPERTY in their status. props may be null (an empty
/// message). When props->aStatus is set, every property's status is written there.
/// transaction: MQ_NO_TRANSACTION, MQ_SINGLE_MESSAGE, or an open ITransaction from
///   MQBeginTransaction or the coordinator: the message becomes visible at its Commit.
/// Returns MQ_OK (a recoverable message is on disk, unless it waits for its transaction's
///   commit); MQ_INFORMATION_PROPERTY when some property was ignored; MQ_ERROR_INVALID_HANDLE;
///   MQ_ERROR_ACCESS_DENIED for a handle not opened for sending; MQ_ERROR_PROPERTY (with the
///   bad property's status MQ_ERROR_ILLEGAL_PROPERTY_VT, _VALUE or _SIZE) when a property has
///   a wrong type, value or size; MQ_ERROR_LABEL_TOO_LONG; MQ_ERROR_ILLEGAL_PROPERTY_SIZE for
///   a body larger than the store takes (QM_MAX_MESSAGE); MQ_ERROR_TRANSACTION_USAGE for a
///   transaction already ended (or MQ_MTS_TRANSACTION, MQ_XA_TRANSACTION);
///   MQ_ERROR_TRANSACTION_ENLIST for an ITransaction of another implementation;
///   MQ_ERROR_INVALID_PARAMETER for a property count without arrays;
///   MQ_ERROR_QUEUE_DELETED when the queue was deleted since the handle was opened;
///   MQ_ERROR_INSUFFICIENT_RESOURCES (no memory, or the store is full: its disk, or the
///   queue's map limit); MQ_ERROR_MESSAGE_STORAGE_FAILED (the store could not write it).
HRESULT MQSendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction);

/// Receives (removes) the message at the head of the queue, waiting up to timeout
/// milliseconds (INFINITE: without limit; 0: no wait). action: MQ_ACTION_RECEIVE, or
/// MQ_ACTION_PEEK_CURRENT to read the head without removing it. overlapped, callback and
/// cursor must be null (asynchronous receives and cursors are not provided).
/// Properties written: BODY (up to its cElems bytes; a longer body fails, below), BODY_SIZE
/// (VT_UI4, the body's full length), LABEL (VT_LPWSTR, up to LABEL_LEN characters with the
/// terminator; cut when longer) and LABEL_LEN (in: the room, out: the full length with the
/// terminator), EXTENSION (cut at its cElems) and EXTENSION_LEN (full length), MSGID and
/// CORRELATIONID (20 bytes each; zeros when the sender gave none), DELIVERY,
/// TIME_TO_BE_RECEIVED (seconds left, or INFINITE), and JOURNAL, PRIORITY, ACKNOWLEDGE,
/// APPSPECIFIC, CLASS, which the store does not keep: they read as MQMSG_JOURNAL_NONE,
/// MQ_DEFAULT_PRIORITY, 0, 0 and MQMSG_CLASS_NORMAL. Without LABEL_LEN no label is written. A number property may have vt VT_NULL and is given
/// its type; vectors and strings need the caller's buffer (the runtime allocates nothing).
/// props may be null: the message is removed and nothing read.
/// transaction: as for MQSendMessage; a message received in an open transaction is hidden
///   from others until Commit and returns to the head of its queue at Abort.
/// Returns MQ_OK; MQ_ERROR_IO_TIMEOUT when no message came in time;
///   MQ_ERROR_BUFFER_OVERFLOW when the body is longer than the BODY buffer (BODY_SIZE and
///   the other properties are written, the first cElems body bytes copied, and the message
///   stays on the queue); MQ_ERROR_OPERATION_CANCELLED when MQCloseQueue closed the handle
///   during the wait; MQ_ERROR_QUEUE_DELETED when the queue was deleted, before or during the
///   wait (the handle must still be closed); MQ_ERROR_INVALID_HANDLE; MQ_ERROR_ACCESS_DENIED
///   for a handle not opened for receiving (or for peeking, with a peek action);
///   MQ_ERROR_ILLEGAL_CURSOR_ACTION for another action; MQ_ERROR_INVALID_PARAMETER for a
///   cursor, overlapped or callback;
///   MQ_ERROR_PROPERTY as for MQSendMessage, before any message is taken;
///   MQ_ERROR_TRANSACTION_USAGE, MQ_ERROR_TRANSACTION_ENLIST as for MQSendMessage; MQ_ERROR
///   when the store fails. A peek takes no part in a transaction.
HRESULT MQReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                         void *overlapped, void *callback, HANDLE cursor,
                         ITransaction *transaction);

/// Starts an internal transaction. Out: *transaction, with one reference (Release it after
/// Commit or Abort). Returns MQ_OK; MQ_ERROR_INVALID_PARAMETER for a null argument;
/// MQ_ERROR_INSUFFICIENT_RESOURCES; MQ_ERROR_SERVICE_NOT_AVAILABLE.
HRESULT MQBeginTransaction(ITransaction **transaction);

/// Not calls of the published runtime but this one's own, for a server that runs one short
/// unit after another on a connection (the gateway's unit per receive).
/// LocalBeginRenewableTransaction: as MQBeginTransaction. The transaction's Commit and Abort
///   end it as for any transaction (a second Commit gives XACT_E_NOTRANSACTION), but keep its
///   memory for LocalRenewTransaction; Release frees it as ever.
/// LocalRenewTransaction: begins the next unit in such a transaction once it has ended, without
///   an allocation or a store-wide lock. MQ_OK; MQ_ERROR_TRANSACTION_USAGE for a transaction
///   still open or not made by LocalBeginRenewableTransaction (or null).
HRESULT LocalBeginRenewableTransaction(ITransaction **transaction);
HRESULT LocalRenewTransaction(ITransaction *transaction);
/// Also this runtime's own: ends the MQReceiveMessage that waits on the handle in another
/// thread, or else the next one made with it, with MQ_ERROR_OPERATION_CANCELLED (nothing is
/// taken); unlike MQCloseQueue it leaves the handle open. For a server whose client went away.
/// Safe from any thread. MQ_OK, or MQ_ERROR_INVALID_HANDLE for a handle that is not open.
HRESULT LocalCancelReceive(QUEUEHANDLE queue);

/// Closes a queue handle. A receive waiting on it in another thread ends with
/// MQ_ERROR_OPERATION_CANCELLED (without taking a message), and a send or receive under way
/// finishes first; calls made with the handle afterwards give MQ_ERROR_INVALID_HANDLE.
/// Returns MQ_OK, or MQ_ERROR_INVALID_HANDLE for a handle that is not open.
HRESULT MQCloseQueue(QUEUEHANDLE queue);

/// The transaction coordinator's interface of the local transaction manager. host and tmName
/// must be null or empty (only the local manager exists); riid must be IID_ITransactionDispenser
/// (or IID_IUnknown). The reserved arguments are ignored. Out: *object, the process's one
/// dispenser with a new reference (Release it when done). Returns S_OK; E_INVALIDARG for a null
/// out; E_NOINTERFACE for another riid; XACT_E_TMNOTAVAILABLE for another host or manager;
/// MQ_ERROR_SERVICE_NOT_AVAILABLE when the store cannot be opened.
HRESULT DtcGetTransactionManager(char *host, char *tmName, const IID &riid, DWORD reserved1,
                                 WORD reservedSize, void *reserved2, void **object);

#endif  // _WIN32
