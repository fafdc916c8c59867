// Client contexts, the logon, the request exchange and the MSMQ-style queue calls.
#include "remote_client/rvclntcx.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "remote_client/WINVER/winspsctx.h"
#include "remote_client/msg.h"
#include "remote_client/msgcheck.h"
#include "remote_client/probes.h"
#include "remote_client/proptab.h"
#include "remote_client/rverrors.h"

using rvprobe::IsBadReadPtr;
using rvprobe::IsBadReadWritePtr;
using rvprobe::IsBadStringPtrA;

namespace {

// The room includes the terminator, so a server name keeps at most 127 characters.
constexpr uint32_t kServerNameRoom = 128;
constexpr uint32_t kIdentificationRoom = 40;
constexpr DWORD kUserNameRoom = 41;
constexpr uint32_t kLogonEntries = 4;

// The context list; read and changed only under lockClientList.
ClientCtx *listHead = nullptr;
// Lets AppendContext link a new context without a walk. It has to name the last element whenever
// the list is not empty, so freeClientCtx sets it again after a removal.
ClientCtx *listTail = nullptr;

// Every call looks up its thread's context: the thread's id (a system call on Linux), the
// list's lock and its walk would cost on each message, so a thread keeps what it found. Any
// context freed, and a fork (whose child has a thread id of its own), makes every thread
// look again.
std::atomic<uint64_t> contextsFreed{0};
// The thread's cached lookup. The context may be used only while `freed` still equals
// contextsFreed; after that the pointer may name freed memory, whoever the freed context belonged
// to.
struct KnownContext {
    uint32_t thread = 0;
    ClientCtx *context = nullptr;
    uint64_t freed = 0;  // contextsFreed when it was found
};
// One per thread, so reading and changing it needs no lock.
thread_local KnownContext known;

#ifndef _WIN32
// Runs in the child after a fork, on its only thread. With the cached id gone, the child looks for
// a context under its own id, does not find the parent's, and logs on over a connection of its own
// instead of mixing its frames into the parent's stream.
void ForgetKnownContexts() {
    known = KnownContext{};
    contextsFreed.fetch_add(1, std::memory_order_relaxed);
}
#endif

uint32_t CurrentThread() {
#ifndef _WIN32
    // A static local is initialised once per process, so the handler is registered once however
    // many threads come here. It is in place before the first id is cached.
    static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, ForgetKnownContexts) == 0;
    (void)forkHandled;
#endif
    // An id of 0 stands for not yet asked, which is also the state that ForgetKnownContexts
    // restores.
    if (known.thread == 0) known.thread = GetCurrentThreadId();
    return known.thread;
}

// The caller must hold lockClientList and call initClientCtx before releasing it, since the new
// context is linked before its fields are set. Returns null, with the list unchanged, when memory
// runs out.
ClientCtx *AppendContext() {
    ClientCtx *context = new (std::nothrow) ClientCtx;
    if (context == nullptr) return nullptr;
    if (listHead == nullptr) {
        InitPropertyTable();
        listHead = context;
    } else {
        listTail->next = context;
    }
    listTail = context;
    return context;
}

// A record for one call on the context's thread. It borrows the context's frame storage
// and gives it back afterwards, so that the body of a large message is not allocated and
// freed again for every call.
class CallRecord {
public:
    // Takes over the storage in context.callBody and leaves an empty array there, so that the two
    // never both own it. Only one CallRecord may be alive for a context at a time: a second would
    // start without storage, and whichever ended last would overwrite what the other gave back.
    explicit CallRecord(ClientCtx &context) : context_(context) {
        std::memset(&record_, 0, sizeof record_);
        record_.body = context.callBody;
        BAInit(context.callBody);
        // Earlier frames leave their size behind; a request starts from the placeholder.
        ready_ = MSGReset(record_) &&
                 (BAGetSize(record_.body) <= MSG_LENGTH_SIZE || BASetSize(record_.body, MSG_LENGTH_SIZE));
    }
    // Hands back the record's current array, not the one taken at the start, because packing or
    // receiving may have moved the storage to grow it. This also runs when ready() is false.
    ~CallRecord() { context_.callBody = record_.body; }
    CallRecord(const CallRecord &) = delete;
    CallRecord &operator=(const CallRecord &) = delete;

    bool ready() const { return ready_; }
    MsgRecord &record() { return record_; }

    /// The exchange on the context's connection: the record's status, or MQ_ERROR.
    MqStatus Exchange() {
        // False from CallGateway means that the exchange itself failed, so record.status holds no
        // answer of the gateway and is not returned.
        if (!CallGateway(context_.connection, context_.timeout, record_)) return MQ_ERROR;
        return record_.status;
    }

private:
    ClientCtx &context_;
    MsgRecord record_;
    bool ready_ = false;
};

// Copies pointers, not entries: the reply's values and statuses land directly in the caller's
// arrays, which must outlive the exchange.
void SetMessageProps(MsgRecord &record, const MQMSGPROPS &props) {
    record.msgProps.count = props.cProp;
    record.msgProps.ids = props.aPropID;
    record.msgProps.values = props.aPropVar;
    record.msgProps.statuses = props.aStatus;
}

// A writable copy of a logon string: the reply to a logon may, against the server's rules,
// carry values for the logon entries, and those must not land in the caller's strings.
char *CopyLogonString(const char *text) {
    // The terminator is counted, so an empty string still gets a buffer of 1 byte.
    const size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// The logon sends domain, user and password scrambled with the key that WENDMARK_SCRAMBLE_KEY
// names. A malformed setting refuses the logon before any connect rather than fall back to
// the default key. The setting is read once, so every logon of the process is refused for
// the same cause: standard error is told once.
bool ScrambleKeyUsable() {
    static std::atomic<bool> told{false};
    if (MSGScrambleKey() != nullptr) return true;
    // The exchange sets the flag and returns its old value in one step, so of several threads
    // refused at once only one sees false and prints.
    if (!told.exchange(true)) std::fprintf(stderr, "%s; the logon is refused\n", MSG_SCRAMBLE_KEY_REFUSED);
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The exchange.

bool CallGateway(GatewayConnection &connection, int32_t timeout, MsgRecord &record) {
    // A refused request is a finished call, not a failed one: record.status already holds the
    // reason and nothing has been sent. Hence true, so that Exchange returns that status rather
    // than the general MQ_ERROR.
    if (!MSGCheckProps(record)) return true;
    if (!MSGPack(record)) return false;
    // The same body carries the request out and the reply in, so the request is gone once readMsg
    // has stored the reply. A request cannot be sent again without packing it anew.
    if (!sendMsg(connection, record.body)) return false;
    if (!readMsg(connection, record.body, timeout)) return false;
    return MSGUnpack(record);
}

// ---------------------------------------------------------------------------------------
// Contexts.

void initClientCtx(ClientCtx &context) {
    InitConnection(context.connection);
    context.ownerThread = 0;
    context.timeout = RV_DEFAULT_TIMEOUT_SECONDS;
    // This null ends every walk of the list, so the function fits only a context that is last in
    // the list or not in it. On one further up it would cut off those behind it.
    context.next = nullptr;
    BAInit(context.callBody);
}

// Closes the connection only; the context stays in the list and keeps its frame storage.
// freeClientCtx does the rest.
void closeClientCtx(ClientCtx &context) { CloseConnection(context.connection); }

// Takes the list's lock itself, so it must not be called with the lock held unless that lock is
// recursive. The returned pointer is used after the unlock and stays valid only until someone
// frees the contexts of that thread.
ClientCtx *findClientCtx(uint32_t thread) {
    lockClientList();
    ClientCtx *context = listHead;
    while (context != nullptr && context->ownerThread != thread) context = context->next;
    unlockClientList();
    return context;
}

// Removes every context of the thread and returns how many there were, 0 when it had none. The
// thread must not be in a call at that moment, since nothing here waits for one to end.
uint32_t freeClientCtx(uint32_t thread) {
    uint32_t removed = 0;
    lockClientList();
    ClientCtx *previous = nullptr;
    ClientCtx *context = listHead;
    while (context != nullptr) {
        // Read before the delete below, after which the link is gone.
        ClientCtx *next = context->next;
        if (context->ownerThread == thread) {
            if (previous == nullptr) {
                listHead = next;
            } else {
                previous->next = next;
            }
            closeClientCtx(*context);
            BAFree(context->callBody);
            delete context;
            ++removed;
        } else {
            // Moves on only past contexts that stay, so it remains the right predecessor when
            // several in a row are removed.
            previous = context;
        }
        context = next;
    }
    // The last context that stayed is the new tail, or null when the list is empty. With owners 7,
    // 7, 9 and thread 7 freed, head and tail both end at the context of 9.
    listTail = previous;
    // Makes the cached pointers of all threads stale. The release pairs with the acquire in
    // getClientCtx.
    if (removed > 0) contextsFreed.fetch_add(1, std::memory_order_release);
    unlockClientList();
    return removed;
}

// Collects server and port, links a new context for the thread and logs it on. Null means that no
// context was left behind. The arguments win over the gateway settings: a null server or a port of
// 0 takes the configured value.
ClientCtx *addClientCtx(uint32_t thread, const char *server, int32_t port, const char *domain, const char *user,
                        const char *password, void *reserved) {
    char serverName[kServerNameRoom] = {};
    uint32_t nameLength = kServerNameRoom;
    int32_t settingsPort = 0;
    int32_t settingsTimeout = 0;
    GetGatewaySettings(serverName, &nameLength, &settingsPort, &settingsTimeout);
    if (server != nullptr) {
        // strncpy writes no terminator when the name fills the room, so the last byte is set by
        // hand; a longer name is cut.
        std::strncpy(serverName, server, kServerNameRoom - 1);
        serverName[kServerNameRoom - 1] = '\0';
    }
    if (port != 0) settingsPort = port;
    if (serverName[0] == '\0') {
        RV_REPORT_MESSAGE(15, "");
        return nullptr;
    }
    if (settingsPort == 0) {
        RV_REPORT_MESSAGE(16, "");
        return nullptr;
    }

    lockClientList();
    // Appending, initialising and naming the owner happen under one lock, so that no other
    // thread's walk meets a half-set context.
    ClientCtx *context = AppendContext();
    if (context == nullptr) {
        unlockClientList();
        RV_REPORT_MESSAGE(26, "");
        return nullptr;
    }
    initClientCtx(*context);
    context->ownerThread = thread;
    // A configured timeout of 0 means not set and keeps the default from initClientCtx.
    if (settingsTimeout != 0) context->timeout = settingsTimeout;
    unlockClientList();

    // The logon runs without the lock, because it waits for the network and would otherwise hold
    // up the lookups of all other threads.
    if (RVLogon(*context, serverName, settingsPort, domain, user, password, reserved)) return context;
    freeClientCtx(thread);
    RV_REPORT_CALLER();
    return nullptr;
}

// Returns the calling thread's context, logging on with the configured settings when it has none.
// Null means that this logon failed.
ClientCtx *getClientCtx() {
    // Loaded before the lookup, not after it: a context freed in between then leaves an old count
    // in the cache, and the next call looks again.
    const uint64_t freed = contextsFreed.load(std::memory_order_acquire);
    if (known.context != nullptr && known.freed == freed) return known.context;
    const uint32_t thread = CurrentThread();
    ClientCtx *context = findClientCtx(thread);
    // With no server, port or credentials given, the settings name the gateway and RVLogon sends
    // the current user's name with an empty domain and password.
    if (context == nullptr) context = addClientCtx(thread, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    // A failed logon stores null here, which the test above does not accept, so the next queue
    // call tries to log on again.
    known.context = context;
    known.freed = freed;
    return context;
}

ClientCtx *CMQConnect(const char *server, int32_t port, const char *domain, const char *user,
                      const char *password, void *reserved) {
    const uint32_t thread = CurrentThread();
    // A thread has one context at a time. A second connect gets null without a report, and the
    // existing connection stays as it is.
    if (findClientCtx(thread) != nullptr) return nullptr;
    return addClientCtx(thread, server, port, domain, user, password, reserved);
}

// ---------------------------------------------------------------------------------------
// Logon.

bool RVLogon(ClientCtx &context, const char *server, int32_t port, const char *domain, const char *user,
             const char *password, void *reserved) {
    (void)reserved;
    // Credentials come as a complete set or not at all. A user without a password, for example, is
    // refused before any connection is made.
    const bool allGiven = domain != nullptr && user != nullptr && password != nullptr;
    const bool noneGiven = domain == nullptr && user == nullptr && password == nullptr;
    if (!allGiven && !noneGiven) {
        RV_REPORT_ERROR(GetErrorText(33), "");
        return false;
    }
    if (!ScrambleKeyUsable()) {
        RV_REPORT_MESSAGE(30, "", static_cast<unsigned>(MQ_ERROR));
        return false;
    }
    if (!EstablishConnection(context.connection, server, port)) {
        RV_REPORT_CALLER();
        return false;
    }
    // A failed identification or user name has been reported; the logon goes on with an
    // empty text and the gateway decides.
    char identification[kIdentificationRoom] = {};
    if (!GetProcessIdentification(identification, kIdentificationRoom)) identification[0] = '\0';
    char currentUser[kUserNameRoom] = {};
    if (noneGiven) {
        // GetUserName takes the room in and writes the length back, so it needs a variable of its
        // own.
        DWORD size = kUserNameRoom;
        if (!GetUserName(currentUser, &size)) currentUser[0] = '\0';
        // Points into the local buffer, which lives until logonRequest has copied the text.
        user = currentUser;
        domain = "";
        password = "";
    }
    const MqStatus status = logonRequest(&context, identification, domain, user, password);
    if (status != 0) {
        RV_REPORT_MESSAGE(30, "", static_cast<unsigned>(status));
        return false;
    }
    return true;
}

MqStatus logonRequest(ClientCtx *context, const char *identification, const char *domain, const char *user,
                      const char *password) {
    // The strings are probed here because strlen runs over them below. All four are required; an
    // absent one has to be passed as an empty string.
    if (IsBadReadWritePtr(context, sizeof(ClientCtx)) || IsBadStringPtrA(identification) || IsBadStringPtrA(domain) ||
        IsBadStringPtrA(user) || IsBadStringPtrA(password)) {
        return MQ_ERROR_INVALID_PARAMETER;
    }
    const char *texts[kLogonEntries] = {identification, domain, user, password};
    // Ids, values and statuses go together by index with the texts above, so the order must be the
    // same in all of them.
    PROPID ids[kLogonEntries] = {LOGON_PROCESS_ID, LOGON_DOMAIN, LOGON_USER, LOGON_PASSWORD};
    MQPROPVARIANT values[kLogonEntries];
    MqStatus statuses[kLogonEntries] = {0, 0, 0, 0};
    char *copies[kLogonEntries] = {};
    bool copied = true;
    for (uint32_t i = 0; i < kLogonEntries; ++i) {
        std::memset(&values[i], 0, sizeof values[i]);
        values[i].vt = VT_LPWSTR;
        copies[i] = CopyLogonString(texts[i]);
        // One failed copy blocks the request, but the loop goes on, so every slot holds either a
        // copy or null for the clean-up.
        copied = copied && copies[i] != nullptr;
        values[i].pszVal = copies[i];
    }

    MqStatus result = MQ_ERROR;
    MsgRecord record;
    // A record of its own is used instead of CallRecord, so the logon frame is released here and
    // does not stay in the context's storage for later calls.
    if (copied && MsgInit(record)) {
        record.opcode = OP_LOGON;
        record.extraProps = PropArray{kLogonEntries, ids, values, statuses};
        result = CallGateway(context->connection, context->timeout, record) ? record.status : MQ_ERROR;
        MsgRelease(record);
    }
    // Reached whatever the result. The length to wipe is taken from the original text, because a
    // reply may have shortened the string in the copy and strlen on it would then stop too early.
    for (uint32_t i = 0; i < kLogonEntries; ++i) {
        // The copies hold the password in the clear: wipe them before the memory goes back.
        if (copies[i] != nullptr) explicit_bzero(copies[i], std::strlen(texts[i]));
        std::free(copies[i]);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Queue calls. Each: the thread's context first, then the argument checks, then one
// exchange; outputs are written back whatever the result.

MqStatus MQPathNameToFormatName(const char *pathName, char *formatName, DWORD *formatNameLength) {
    ClientCtx *context = getClientCtx();
    if (context == nullptr) return MQ_ERROR;
    // A length of 0 is answered before the other arguments are looked at, so a caller may pass it
    // with a null buffer and still learn that the buffer is too small.
    if (!IsBadReadWritePtr(formatNameLength, sizeof(DWORD)) && *formatNameLength == 0) {
        return MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL;
    }
    if (IsBadStringPtrA(pathName) || IsBadStringPtrA(formatName) || IsBadReadWritePtr(formatNameLength, sizeof(DWORD))) {
        return MQ_ERROR_INVALID_PARAMETER;
    }
    CallRecord call(*context);
    if (!call.ready()) return MQ_ERROR;
    MsgRecord &record = call.record();
    record.opcode = OP_PATH_NAME_TO_FORMAT_NAME;
    record.pathName = const_cast<char *>(pathName);
    record.formatName = formatName;
    // Tells the unpacker how many characters the caller's buffer takes. As it starts from the
    // caller's value, the write-back after a failed exchange does not store an unset number.
    record.formatNameLength = *formatNameLength;
    const MqStatus status = call.Exchange();
    *formatNameLength = record.formatNameLength;
    return status;
}

MqStatus MQOpenQueue(const char *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) {
    ClientCtx *context = getClientCtx();
    if (context == nullptr) return MQ_ERROR;
    if (IsBadStringPtrA(formatName) || IsBadReadWritePtr(queue, sizeof(QUEUEHANDLE))) {
        return MQ_ERROR_INVALID_PARAMETER;
    }
    CallRecord call(*context);
    if (!call.ready()) return MQ_ERROR;
    MsgRecord &record = call.record();
    record.opcode = OP_OPEN_QUEUE;
    record.formatName = const_cast<char *>(formatName);
    record.access = access;
    record.shareMode = shareMode;
    // Starts from the caller's value, so a call that fails before its reply is unpacked writes the
    // same handle back.
    record.queueHandle = *queue;
    const MqStatus status = call.Exchange();
    *queue = record.queueHandle;
    return status;
}

MqStatus MQSendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, DWORD transaction) {
    ClientCtx *context = getClientCtx();
    if (context == nullptr) return MQ_ERROR;
    // Only the structure is probed here; its arrays are checked by MSGCheckProps during the
    // exchange.
    if (IsBadReadPtr(props, sizeof(MQMSGPROPS))) return MQ_ERROR_INVALID_PARAMETER;
    CallRecord call(*context);
    if (!call.ready()) return MQ_ERROR;
    MsgRecord &record = call.record();
    record.opcode = OP_SEND_MESSAGE;
    record.queueHandle = queue;
    record.transaction = transaction;
    SetMessageProps(record, *props);
    return call.Exchange();
}

MqStatus MQReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props, void *overlapped,
                          void *callback, DWORD cursor, DWORD transaction) {
    (void)callback;
    ClientCtx *context = getClientCtx();
    if (context == nullptr) return MQ_ERROR;
    // Null properties are allowed and leave the record with an empty property set. An overlapped
    // receive is refused, as the call waits for its reply here; the callback is ignored.
    if ((props != nullptr && IsBadReadPtr(props, sizeof(MQMSGPROPS))) || overlapped != nullptr) {
        return MQ_ERROR_INVALID_PARAMETER;
    }
    CallRecord call(*context);
    if (!call.ready()) return MQ_ERROR;
    MsgRecord &record = call.record();
    record.opcode = OP_RECEIVE_MESSAGE;
    record.queueHandle = queue;
    record.timeout = timeout;
    record.action = action;
    record.cursorHandle = cursor;
    record.transaction = transaction;
    if (props != nullptr) SetMessageProps(record, *props);
    return call.Exchange();
}

MqStatus MQCloseQueue(QUEUEHANDLE queue) {
    ClientCtx *context = getClientCtx();
    if (context == nullptr) return MQ_ERROR;
    CallRecord call(*context);
    if (!call.ready()) return MQ_ERROR;
    MsgRecord &record = call.record();
    record.opcode = OP_CLOSE_QUEUE;
    record.queueHandle = queue;
    return call.Exchange();
}

MqStatus MQBeginTransaction(DWORD *transaction) {
    ClientCtx *context = getClientCtx();
    if (context == nullptr) return MQ_ERROR;
    if (IsBadReadWritePtr(transaction, sizeof(DWORD))) return MQ_ERROR_INVALID_PARAMETER;
    CallRecord call(*context);
    if (!call.ready()) return MQ_ERROR;
    MsgRecord &record = call.record();
    record.opcode = OP_BEGIN_TRANSACTION;
    // The handle travels in and out through the same field, so a failed exchange leaves the
    // caller's value as it was.
    record.txHandle = *transaction;
    const MqStatus status = call.Exchange();
    *transaction = record.txHandle;
    return status;
}

MqStatus CommitRemoteTransaction(DWORD *transaction, DWORD retaining, DWORD commitFlags, DWORD rmFlags) {
    ClientCtx *context = getClientCtx();
    if (context == nullptr) return MQ_ERROR;
    if (IsBadReadWritePtr(transaction, sizeof(DWORD))) return MQ_ERROR_INVALID_PARAMETER;
    CallRecord call(*context);
    if (!call.ready()) return MQ_ERROR;
    MsgRecord &record = call.record();
    record.opcode = OP_COMMIT_TRANSACTION;
    // Commit uses the field of begin, not record.transaction, which belongs to sends and receives.
    record.txHandle = *transaction;
    record.retaining = retaining;
    record.commitFlags = commitFlags;
    record.rmFlags = rmFlags;
    // The status is kept aside because the handle has to be written back before returning, also
    // after a failure.
    const MqStatus status = call.Exchange();
    *transaction = record.txHandle;
    return status;
}
