// The MQI calls over the process's store: connections, queue objects, put, get and the
// connection's unit of work.
#include "platform/mqi/mqi.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/mqi/bridge.h"
#include "platform/mqmd/mqmd.h"
#include "platform/process/handle_codec.h"
#include "platform/process/handle_table.h"
#include "platform/process/process_store.h"

namespace {

using platform::HandleTable;

constexpr size_t kNameLength = 48;
// Handles are positive 32-bit values: an 18-bit slot number and a 13-bit generation, so that
// neither 0 nor -1 (the unusable handles) can be issued.
using Handles = platform::HandleCodec<MQLONG, 18, 13>;

struct Object;

struct Connection {
    qm_store *store = nullptr;
    // Null whenever no unit is open; MQCMIT and MQBACK clear it, and JoinUnit relies on that to
    // know when to begin one.
    qm_unit *unit = nullptr;  // the open unit of work, begun by the first syncpoint call
    char qmgrName[kNameLength + 1] = {};
    uint8_t idPrefix[12] = {};  // process id and random bytes: ids unique across processes
    uint64_t idCounter = 0;
    Object *objects = nullptr;  // the connection's open objects, closed by MQDISC
};

// One open queue. MQOPEN creates it and links it into its owner's list; MQCLOSE or MQDISC
// withdraws the handle, closes the queue and frees it. With both input and output false (opened
// just to browse or inquire, say) neither MQPUT nor MQGET accepts it.
struct Object {
    Connection *owner = nullptr;
    qm_queue *queue = nullptr;
    bool input = false;
    bool output = false;
    // Blank-padded to 48 characters with no terminator, ready to be copied into the callers'
    // option structures; not usable as C strings.
    MQCHAR48 resolvedQName = {};
    MQCHAR48 resolvedQMgrName = {};
    Object *next = nullptr;
    Object *prev = nullptr;
    uint32_t slot = 0;  // its handle, withdrawn when MQDISC closes it
    uint32_t generation = 0;
};

// Shared by all connections of the process. An object is reachable both from here and from its
// owner's list, so both links must go before it is freed.
HandleTable<Connection> connections;
HandleTable<Object> objects;

// The checks of a call return the reason that fails it, or MQRC_NONE (0) to go on; a call
// reads as its checks, each passed to Failed, and then its work.

void Complete(PMQLONG compCode, PMQLONG reason, MQLONG cc, MQLONG rc) {
    if (compCode != nullptr) *compCode = cc;
    if (reason != nullptr) *reason = rc;
}

/// Fails the call with rc, unless it is MQRC_NONE; true when it did.
bool Failed(PMQLONG compCode, PMQLONG reason, MQLONG rc) {
    if (rc == MQRC_NONE) return false;
    Complete(compCode, reason, MQCC_FAILED, rc);
    return true;
}

/// rc when the condition holds that it stands for, else MQRC_NONE.
MQLONG FailsWith(bool condition, MQLONG rc) { return condition ? rc : MQRC_NONE; }

Connection *FindConnection(MQHCONN hConn) {
    uint32_t index, generation;
    if (!Handles::Decode(hConn, &index, &generation)) return nullptr;
    return connections.Find(index, generation);
}

Object *FindObject(const Connection *connection, MQHOBJ hObj) {
    uint32_t index, generation;
    if (!Handles::Decode(hObj, &index, &generation)) return nullptr;
    Object *object = objects.Find(index, generation);
    return object != nullptr && object->owner == connection ? object : nullptr;
}

MQLONG LookUpConnection(MQHCONN hConn, Connection **connection) {
    *connection = FindConnection(hConn);
    return FailsWith(*connection == nullptr, MQRC_HCONN_ERROR);
}

MQLONG LookUpObject(const Connection *connection, const MQHOBJ *hObj, Object **object) {
    *object = hObj != nullptr ? FindObject(connection, *hObj) : nullptr;
    return FailsWith(*object == nullptr, MQRC_HOBJ_ERROR);
}

/// The object of a put or a get, open on this connection for that direction.
MQLONG LookUpTransferObject(MQHCONN hConn, MQHOBJ hObj, bool forOutput, Object **object) {
    Connection *connection = nullptr;
    if (MQLONG rc = LookUpConnection(hConn, &connection)) return rc;
    if (MQLONG rc = LookUpObject(connection, &hObj, object)) return rc;
    if (forOutput) return FailsWith(!(*object)->output, MQRC_NOT_OPEN_FOR_OUTPUT);
    return FailsWith(!(*object)->input, MQRC_NOT_OPEN_FOR_INPUT);
}

/// Copies a fixed name field (up to 48 characters, ended by a zero or by its length) without
/// its trailing blanks.
void TrimmedName(const MQCHAR *field, char (&out)[kNameLength + 1]) {
    // The bound is tested before the character, so a full 48-character field is never read past
    // its end. Blanks inside a name stay, and an all-blank field gives an empty string, which
    // callers treat as no name.
    size_t n = 0;
    while (n < kNameLength && field[n] != 0) ++n;
    while (n > 0 && field[n - 1] == ' ') --n;
    memcpy(out, field, n);
    out[n] = 0;
}

// The inverse of TrimmedName: a 48-character name fills the field completely, leaving no blank and
// no terminator.
void BlankPadded(const char *name, MQCHAR48 &field) {
    size_t n = strlen(name);
    if (n > kNameLength) n = kNameLength;
    memcpy(field, name, n);
    memset(field + n, ' ', kNameLength - n);
}

// The array has 5 characters because of the literal's terminator; only the first 4 are compared.
bool HasStrucId(const void *structure, const char (&id)[5]) {
    return memcmp(structure, id, 4) == 0;
}

/// A caller's structure that is there, carries its eye-catcher and is at least the version.
template <class Structure>
bool IsStructure(const Structure *structure, const char (&id)[5], MQLONG minimumVersion) {
    // The null test must come first, as the other two read the structure. Higher versions pass
    // too, but only the fields declared in the version 1 layout are used.
    return structure != nullptr && HasStrucId(structure->StrucId, id) && structure->Version >= minimumVersion;
}

// Only binary zeros count as none. An id of blanks is a real id here, unlike in
// mqi_bridge::DescriptorOf, which replaces a blank MsgId of a message from the other API.
bool IsNone(const MQBYTE24 &id) {
    for (MQBYTE b : id)
        if (b != 0) return false;
    return true;
}

void FillIdPrefix(uint8_t (&prefix)[12]) {
    uint32_t pid = static_cast<uint32_t>(getpid());
    memcpy(prefix, &pid, 4);
    // Bytes 0 to 3 hold the process id and bytes 4 to 11 the random part. An error and a short
    // read both lead to the fallback.
    if (getrandom(prefix + 4, 8, 0) != 8) {
        // Without the kernel's random bytes the handle's address and the clock still keep
        // two connections of this process apart; the counter keeps the ids of one apart.
        uint64_t mix = qm_wall_clock_ms() ^ reinterpret_cast<uintptr_t>(&prefix);
        memcpy(prefix + 4, &mix, 8);
    }
}

/// A new MsgId: 20 bytes unique to this connection and message, then four blanks.
void NewMessageId(Connection *connection, MQBYTE24 &id) {
    memcpy(id, connection->idPrefix, sizeof connection->idPrefix);
    // Incremented before use, so the first id of a connection carries 1. The layout is 12 prefix
    // bytes, 8 counter bytes in the machine's own byte order and 4 blanks, 24 in all; the unique
    // part lies wholly in the first 20, which is what MQPUT copies to the message's correlationId.
    uint64_t count = ++connection->idCounter;
    memcpy(id + 12, &count, 8);
    memset(id + 20, ' ', 4);
}

// Meant for failures only: QM_OK and QM_KEPT have no case and would come out as
// MQRC_RESOURCE_PROBLEM, so callers sort those out first.
MQLONG StoreReason(qm_status status) {
    switch (status) {
    case QM_NOT_FOUND:
    case QM_BAD_NAME: return MQRC_UNKNOWN_OBJECT_NAME;
    case QM_TOO_BIG: return MQRC_MSG_TOO_BIG_FOR_Q;
    case QM_TIMEOUT: return MQRC_NO_MSG_AVAILABLE;
    case QM_NO_MEMORY: return MQRC_STORAGE_NOT_AVAILABLE;
    case QM_DELETED: return MQRC_Q_DELETED;
    case QM_FULL: return MQRC_Q_SPACE_NOT_AVAILABLE;
    default: return MQRC_RESOURCE_PROBLEM;
    }
}

/// The reason a store call fails with; MQRC_NONE for QM_OK.
MQLONG StoreCheck(qm_status status) { return status == QM_OK ? MQRC_NONE : StoreReason(status); }

/// The unit of work that a syncpoint call joins, begun when the connection has none.
qm_status JoinUnit(Connection *connection, qm_unit **unit) {
    if (connection->unit == nullptr) {
        qm_status status = qm_unit_begin(connection->store, &connection->unit);
        if (status != QM_OK) {
            // Keeps the "null means no unit" rule whatever the failed call left there, so that the
            // next syncpoint call tries to begin again.
            connection->unit = nullptr;
            return status;
        }
    }
    *unit = connection->unit;
    return QM_OK;
}

/// The unit a put or a get works in: the connection's for a syncpoint call, else none.
MQLONG UnitOfCall(Connection *connection, bool syncpoint, qm_unit **unit) {
    *unit = nullptr;
    return syncpoint ? StoreCheck(JoinUnit(connection, unit)) : MQRC_NONE;
}

bool HasBoth(MQLONG options, MQLONG one, MQLONG other) { return (options & one) != 0 && (options & other) != 0; }

MQLONG CheckBuffer(MQLONG bufferLength, const void *buffer) {
    if (bufferLength < 0) return MQRC_BUFFER_LENGTH_ERROR;
    return FailsWith(buffer == nullptr && bufferLength > 0, MQRC_BUFFER_ERROR);
}

// A null prev marks the head of the list. The object's own links are left as they were, so it must
// be freed or relinked afterwards.
void Unlink(Connection *connection, Object *object) {
    if (object->prev != nullptr) object->prev->next = object->next;
    else connection->objects = object->next;
    if (object->next != nullptr) object->next->prev = object->prev;
}

// Carries the caller's buffer into AcceptForGet and the results back out to MQGET. bufferLength
// must already be known not to be negative, since the callback casts it to unsigned.
struct GetContext {
    MQMD descriptor;
    MQLONG bufferLength;
    void *buffer;
    MQLONG dataLength;
    bool acceptTruncated;
    bool truncated;
};

// ---------------------------------------------------------------------------------------
// MQCONN and MQOPEN

/// Issues the handle of a new connection to store.
MQLONG Connect(qm_store *store, const char (&name)[kNameLength + 1], MQHCONN *hConn) {
    Connection *connection = new (std::nothrow) Connection;
    if (connection == nullptr) return MQRC_STORAGE_NOT_AVAILABLE;
    connection->store = store;
    memcpy(connection->qmgrName, name, sizeof name);
    FillIdPrefix(connection->idPrefix);
    uint32_t index, generation;
    if (!connections.Insert(connection, Handles::kGenerationMask, &index, &generation)) {
        delete connection;
        return MQRC_STORAGE_NOT_AVAILABLE;
    }
    *hConn = Handles::Encode(index, generation);
    return MQRC_NONE;
}

MQLONG CheckOpenArguments(const MQOD *od, MQLONG options) {
    if (!IsStructure(od, "OD  ", MQOD_VERSION_1)) return MQRC_OD_ERROR;
    if (od->ObjectType != MQOT_Q) return MQRC_OBJECT_TYPE_ERROR;
    MQLONG inputs = options & (MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE);
    bool oneInputAtMost = (inputs & (inputs - 1)) == 0;
    bool someUse = (options & (inputs | MQOO_OUTPUT | MQOO_BROWSE | MQOO_INQUIRE | MQOO_SET)) != 0;
    return FailsWith(!oneInputAtMost || !someUse, MQRC_OPTIONS_ERROR);
}

/// The queue and queue manager an MQOD names, the connection's queue manager for none.
struct ObjectNames {
    char queue[kNameLength + 1];
    char qmgr[kNameLength + 1];
};

void NamesOf(const MQOD &od, const Connection &connection, ObjectNames *names) {
    TrimmedName(od.ObjectName, names->queue);
    TrimmedName(od.ObjectQMgrName, names->qmgr);
    if (names->qmgr[0] == 0) memcpy(names->qmgr, connection.qmgrName, sizeof names->qmgr);
}

/// The store's name of a queue: QMGR\QUEUE.
void StoreNameOf(const ObjectNames &names, char (&storeName)[2 * kNameLength + 2]) {
    size_t qmgrLength = strlen(names.qmgr);
    memcpy(storeName, names.qmgr, qmgrLength);
    storeName[qmgrLength] = '\\';
    memcpy(storeName + qmgrLength + 1, names.queue, strlen(names.queue) + 1);
}

/// Opens the named queue for connection and issues the object's handle.
MQLONG OpenObject(Connection *connection, const ObjectNames &names, MQLONG options, Object **opened) {
    char storeName[2 * kNameLength + 2];
    StoreNameOf(names, storeName);
    Object *object = new (std::nothrow) Object;
    if (object == nullptr) return MQRC_STORAGE_NOT_AVAILABLE;
    qm_status status = qm_open(connection->store, storeName, &object->queue);
    if (status != QM_OK) {
        delete object;
        return StoreReason(status);
    }
    object->owner = connection;
    object->input = (options & (MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE)) != 0;
    object->output = (options & MQOO_OUTPUT) != 0;
    BlankPadded(names.queue, object->resolvedQName);
    BlankPadded(names.qmgr, object->resolvedQMgrName);
    if (!objects.Insert(object, Handles::kGenerationMask, &object->slot, &object->generation)) {
        qm_close(object->queue);
        delete object;
        return MQRC_HANDLE_NOT_AVAILABLE;
    }
    object->next = connection->objects;
    if (object->next != nullptr) object->next->prev = object;
    connection->objects = object;
    *opened = object;
    return MQRC_NONE;
}

/// Withdraws the object's handle, takes it off owner's list (null: already off) and closes it.
void CloseObject(Object *object, Connection *owner) {
    objects.Remove(object->slot, object->generation);
    if (owner != nullptr) Unlink(owner, object);
    qm_close(object->queue);
    delete object;
}

// ---------------------------------------------------------------------------------------
// MQPUT

MQLONG CheckPutDescriptor(const MQMD &md) {
    if (md.Persistence < MQPER_NOT_PERSISTENT || md.Persistence > MQPER_PERSISTENCE_AS_Q_DEF)
        return MQRC_PERSISTENCE_ERROR;
    if (md.Expiry == 0 || md.Expiry < MQEI_UNLIMITED) return MQRC_EXPIRY_ERROR;
    return FailsWith(md.Priority < MQPRI_PRIORITY_AS_Q_DEF || md.Priority > 9, MQRC_PRIORITY_ERROR);
}

MQLONG CheckPutArguments(const MQMD *md, const MQPMO *pmo, MQLONG bufferLength, const void *buffer) {
    if (!IsStructure(md, "MD  ", MQMD_VERSION_1)) return MQRC_MD_ERROR;
    if (!IsStructure(pmo, "PMO ", MQPMO_VERSION_1)) return MQRC_PMO_ERROR;
    if (HasBoth(pmo->Options, MQPMO_SYNCPOINT, MQPMO_NO_SYNCPOINT)) return MQRC_OPTIONS_ERROR;
    if (MQLONG rc = CheckBuffer(bufferLength, buffer)) return rc;
    return CheckPutDescriptor(*md);
}

/// The stored descriptor: the caller's with the ids it is given here and its persistence
/// settled. It travels in the message's extension, where readers of either API find it.
void StoredDescriptor(Connection *connection, const MQMD &md, MQLONG options, MQMD *stored) {
    *stored = md;
    if ((options & MQPMO_NEW_MSG_ID) != 0 || IsNone(stored->MsgId)) NewMessageId(connection, stored->MsgId);
    if ((options & MQPMO_NEW_CORREL_ID) != 0) NewMessageId(connection, stored->CorrelId);
    stored->Persistence = stored->Persistence == MQPER_PERSISTENT ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
}

/// The store's message of a put; record is the stored descriptor's, which must outlive it.
void PutMessageOf(const MQMD &stored, const uint8_t (&record)[platform::kMqmdRecordSize], const void *buffer,
                  MQLONG bufferLength, qm_message *message) {
    message->body = buffer;
    message->bodyLength = static_cast<uint32_t>(bufferLength);
    message->extension = record;
    message->extensionLength = sizeof record;
    memcpy(message->mqiMsgId, stored.MsgId, sizeof stored.MsgId);
    memcpy(message->mqiCorrelId, stored.CorrelId, sizeof stored.CorrelId);
    memcpy(message->correlationId, stored.CorrelId, sizeof message->correlationId);
    message->hasCorrelation = IsNone(stored.CorrelId) ? 0 : 1;
    message->recoverable = stored.Persistence == MQPER_PERSISTENT ? 1 : 0;
    message->writer = QM_WRITER_MQI;
    if (stored.Expiry != MQEI_UNLIMITED)
        message->expiresAtMs = qm_wall_clock_ms() + static_cast<uint64_t>(stored.Expiry) * 100u;
}

/// What a put tells its caller: the ids it was given and where it went.
void ReportPut(const MQMD &stored, const Object &object, MQMD *md, MQPMO *pmo) {
    memcpy(md->MsgId, stored.MsgId, sizeof md->MsgId);
    memcpy(md->CorrelId, stored.CorrelId, sizeof md->CorrelId);
    pmo->KnownDestCount = 1;
    pmo->UnknownDestCount = 0;
    pmo->InvalidDestCount = 0;
    memcpy(pmo->ResolvedQName, object.resolvedQName, kNameLength);
    memcpy(pmo->ResolvedQMgrName, object.resolvedQMgrName, kNameLength);
}

// ---------------------------------------------------------------------------------------
// MQGET

MQLONG CheckGetOptions(const MQGMO &gmo) {
    if (HasBoth(gmo.Options, MQGMO_SYNCPOINT, MQGMO_NO_SYNCPOINT) ||
        (gmo.Options & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT)) != 0)
        return MQRC_OPTIONS_ERROR;
    return FailsWith((gmo.Options & MQGMO_WAIT) != 0 && gmo.WaitInterval < MQWI_UNLIMITED, MQRC_WAIT_INTERVAL_ERROR);
}

MQLONG CheckGetArguments(const MQMD *md, const MQGMO *gmo, MQLONG bufferLength, const void *buffer,
                         const MQLONG *dataLength) {
    if (!IsStructure(md, "MD  ", MQMD_VERSION_1) || !IsNone(md->MsgId) || !IsNone(md->CorrelId))
        return MQRC_MD_ERROR;
    if (!IsStructure(gmo, "GMO ", MQGMO_VERSION_1)) return MQRC_GMO_ERROR;
    if (MQLONG rc = CheckGetOptions(*gmo)) return rc;
    if (MQLONG rc = CheckBuffer(bufferLength, buffer)) return rc;
    return FailsWith(dataLength == nullptr, MQRC_DATA_LENGTH_ERROR);
}

uint32_t WaitMs(const MQGMO &gmo) {
    if ((gmo.Options & MQGMO_WAIT) == 0) return 0;
    return gmo.WaitInterval == MQWI_UNLIMITED ? QM_INFINITE : static_cast<uint32_t>(gmo.WaitInterval);
}

// Handed to qm_get to judge a message: 1 takes it, 0 leaves it on the queue. A 10-byte body and a
// 4-byte buffer give 4 bytes copied, dataLength 10 and truncated set; the result is then 0 unless
// the caller accepts truncation. The copy happens either way, which is how a kept message still
// delivers its first bytes.
int AcceptForGet(void *context, const qm_message *message) {
    auto *get = static_cast<GetContext *>(context);
    // The clock is read here and not at the start of MQGET, so time spent waiting does not inflate
    // the Expiry that is reported.
    mqi_bridge::DescriptorOf(*message, qm_wall_clock_ms(), &get->descriptor);
    get->truncated = message->bodyLength > static_cast<uint32_t>(get->bufferLength);
    uint32_t n = get->truncated ? static_cast<uint32_t>(get->bufferLength) : message->bodyLength;
    // A null buffer is allowed with length 0, and memcpy must not be given a null pointer even for
    // no bytes.
    if (n > 0) memcpy(get->buffer, message->body, n);
    get->dataLength = static_cast<MQLONG>(message->bodyLength);
    return get->truncated && !get->acceptTruncated ? 0 : 1;
}

/// A get's completion: a warning for a message cut to the buffer, kept or taken.
void CompleteGet(PMQLONG compCode, PMQLONG reason, bool kept, bool truncated) {
    if (kept) Complete(compCode, reason, MQCC_WARNING, MQRC_TRUNCATED_MSG_FAILED);
    else if (truncated) Complete(compCode, reason, MQCC_WARNING, MQRC_TRUNCATED_MSG_ACCEPTED);
    else Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

}  // namespace

extern "C" {

void MQCONN(PMQCHAR qMgrName, PMQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    if (Failed(compCode, reason, FailsWith(hConn == nullptr, MQRC_HCONN_ERROR))) return;
    *hConn = MQHC_UNUSABLE_HCONN;
    char name[kNameLength + 1] = {};
    if (qMgrName != nullptr) TrimmedName(qMgrName, name);
    if (Failed(compCode, reason, FailsWith(name[0] == 0, MQRC_Q_MGR_NAME_ERROR))) return;
    qm_store *store = platform::ProcessStore();
    if (Failed(compCode, reason, FailsWith(store == nullptr, MQRC_Q_MGR_NOT_AVAILABLE))) return;
    if (Failed(compCode, reason, Connect(store, name, hConn))) return;
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQDISC(PMQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    uint32_t index, generation;
    bool decoded = hConn != nullptr && Handles::Decode(*hConn, &index, &generation);
    if (Failed(compCode, reason, FailsWith(!decoded, MQRC_HCONN_ERROR))) return;
    Connection *connection = connections.Remove(index, generation);
    if (Failed(compCode, reason, FailsWith(connection == nullptr, MQRC_HCONN_ERROR))) return;
    // An orderly disconnect keeps the work done so far, as the MQI's does.
    bool backedOut = connection->unit != nullptr && qm_unit_commit(connection->unit) != QM_OK;
    while (Object *object = connection->objects) {
        connection->objects = object->next;
        CloseObject(object, nullptr);
    }
    delete connection;
    *hConn = MQHC_UNUSABLE_HCONN;
    if (backedOut) Complete(compCode, reason, MQCC_WARNING, MQRC_BACKED_OUT);
    else Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQOPEN(MQHCONN hConn, PMQVOID objDesc, MQLONG options, PMQHOBJ hObj, PMQLONG compCode,
            PMQLONG reason) {
    Connection *connection = nullptr;
    if (Failed(compCode, reason, LookUpConnection(hConn, &connection))) return;
    if (Failed(compCode, reason, FailsWith(hObj == nullptr, MQRC_HOBJ_ERROR))) return;
    *hObj = MQHO_UNUSABLE_HOBJ;
    auto *od = static_cast<MQOD *>(objDesc);
    if (Failed(compCode, reason, CheckOpenArguments(od, options))) return;
    ObjectNames names;
    NamesOf(*od, *connection, &names);
    if (Failed(compCode, reason, FailsWith(names.queue[0] == 0, MQRC_UNKNOWN_OBJECT_NAME))) return;
    Object *object = nullptr;
    if (Failed(compCode, reason, OpenObject(connection, names, options, &object))) return;
    *hObj = Handles::Encode(object->slot, object->generation);
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQCLOSE(MQHCONN hConn, PMQHOBJ hObj, MQLONG options, PMQLONG compCode, PMQLONG reason) {
    Connection *connection = nullptr;
    Object *object = nullptr;
    if (Failed(compCode, reason, LookUpConnection(hConn, &connection))) return;
    if (Failed(compCode, reason, LookUpObject(connection, hObj, &object))) return;
    if (Failed(compCode, reason, FailsWith(options != MQCO_NONE, MQRC_OPTIONS_ERROR))) return;
    CloseObject(object, connection);
    *hObj = MQHO_UNUSABLE_HOBJ;
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQPUT(MQHCONN hConn, MQHOBJ hObj, PMQVOID msgDesc, PMQVOID putMsgOpts, MQLONG bufferLength,
           PMQVOID buffer, PMQLONG compCode, PMQLONG reason) {
    auto *md = static_cast<MQMD *>(msgDesc);
    auto *pmo = static_cast<MQPMO *>(putMsgOpts);
    Object *object = nullptr;
    if (Failed(compCode, reason, LookUpTransferObject(hConn, hObj, true, &object))) return;
    if (Failed(compCode, reason, CheckPutArguments(md, pmo, bufferLength, buffer))) return;

    Connection *connection = object->owner;
    MQMD stored;
    StoredDescriptor(connection, *md, pmo->Options, &stored);
    uint8_t record[platform::kMqmdRecordSize];
    platform::WriteMqmdRecord(stored, record);
    qm_message message;
    PutMessageOf(stored, record, buffer, bufferLength, &message);
    qm_unit *unit = nullptr;
    if (Failed(compCode, reason, UnitOfCall(connection, (pmo->Options & MQPMO_SYNCPOINT) != 0, &unit))) return;
    if (Failed(compCode, reason, StoreCheck(qm_put(object->queue, unit, &message)))) return;
    ReportPut(stored, *object, md, pmo);
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQGET(MQHCONN hConn, MQHOBJ hObj, PMQVOID msgDesc, PMQVOID getMsgOpts, MQLONG bufferLength,
           PMQVOID buffer, PMQLONG dataLength, PMQLONG compCode, PMQLONG reason) {
    auto *md = static_cast<MQMD *>(msgDesc);
    auto *gmo = static_cast<MQGMO *>(getMsgOpts);
    Object *object = nullptr;
    if (Failed(compCode, reason, LookUpTransferObject(hConn, hObj, false, &object))) return;
    if (Failed(compCode, reason, CheckGetArguments(md, gmo, bufferLength, buffer, dataLength))) return;

    qm_unit *unit = nullptr;
    if (Failed(compCode, reason, UnitOfCall(object->owner, (gmo->Options & MQGMO_SYNCPOINT) != 0, &unit))) return;
    GetContext get;
    get.bufferLength = bufferLength;
    get.buffer = buffer;
    get.dataLength = 0;
    get.acceptTruncated = (gmo->Options & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
    get.truncated = false;
    qm_status got = qm_get(object->queue, unit, WaitMs(*gmo), AcceptForGet, &get);
    if (Failed(compCode, reason, got == QM_KEPT ? MQRC_NONE : StoreCheck(got))) return;
    *md = get.descriptor;
    *dataLength = get.dataLength;
    memcpy(gmo->ResolvedQName, object->resolvedQName, kNameLength);
    CompleteGet(compCode, reason, got == QM_KEPT, get.truncated);
}

void MQCMIT(MQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    Connection *connection = nullptr;
    if (Failed(compCode, reason, LookUpConnection(hConn, &connection))) return;
    qm_unit *unit = connection->unit;
    connection->unit = nullptr;
    if (Failed(compCode, reason, FailsWith(unit != nullptr && qm_unit_commit(unit) != QM_OK, MQRC_BACKED_OUT))) return;
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQBACK(MQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    Connection *connection = nullptr;
    if (Failed(compCode, reason, LookUpConnection(hConn, &connection))) return;
    qm_unit *unit = connection->unit;
    connection->unit = nullptr;
    if (unit != nullptr) qm_unit_abort(unit);
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

}  // extern "C"
