// The MQI calls over the process's store: connections, queue objects, put, get and the
// connection's unit of work.
#include "platform/mqi/mqi.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/mqi/bridge.h"
#include "platform/mqmd/mqmd.h"
#include "platform/store/handle_table.h"
#include "platform/store/process_store.h"

namespace {

using platform::HandleTable;

constexpr size_t kNameLength = 48;
// Handles are positive 32-bit values: an 18-bit slot number and a 13-bit generation, so that
// neither 0 nor -1 (the unusable handles) can be issued.
constexpr uint32_t kSlotBits = 18;
// 13 generation bits above 18 slot bits make 31, which leaves the sign bit of an MQLONG clear.
constexpr uint32_t kGenerationMask = 0x1FFF;
// The comparison is strict because handles carry index + 1: the highest index, kCapacity - 1, is
// encoded as kCapacity itself, which must still fit in 18 bits.
static_assert(HandleTable<int>::kCapacity < (1u << kSlotBits), "slot numbers fit their bits");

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

// Index 4 with generation 3 becomes (3 << 18) | 5 = 786437; DecodeHandle masks out slot 5, giving
// index 4, and shifts down to generation 3. Adding 1 to the index keeps the handle from being 0
// when index and generation both are.
MQLONG EncodeHandle(uint32_t index, uint32_t generation) {
    return static_cast<MQLONG>((generation << kSlotBits) | (index + 1));
}

bool DecodeHandle(MQLONG handle, uint32_t *index, uint32_t *generation) {
    if (handle <= 0) return false;
    uint32_t value = static_cast<uint32_t>(handle);
    uint32_t slot = value & ((1u << kSlotBits) - 1);
    // Slot 0 is never issued, and subtracting 1 from it would wrap to a huge index. On failure the
    // outputs are left unset, so callers must test the result first.
    if (slot == 0) return false;
    *index = slot - 1;
    *generation = value >> kSlotBits;
    return true;
}

Connection *FindConnection(MQHCONN hConn) {
    uint32_t index, generation;
    if (!DecodeHandle(hConn, &index, &generation)) return nullptr;
    return connections.Find(index, generation);
}

Object *FindObject(const Connection *connection, MQHOBJ hObj) {
    uint32_t index, generation;
    if (!DecodeHandle(hObj, &index, &generation)) return nullptr;
    Object *object = objects.Find(index, generation);
    // The table spans all connections, so a live handle opened on another connection has to be
    // turned away here.
    return object != nullptr && object->owner == connection ? object : nullptr;
}

// Either place may be null; the call then still runs, and that part of its outcome is simply not
// reported.
void Complete(PMQLONG compCode, PMQLONG reason, MQLONG cc, MQLONG rc) {
    if (compCode != nullptr) *compCode = cc;
    if (reason != nullptr) *reason = rc;
}

bool Fail(PMQLONG compCode, PMQLONG reason, MQLONG rc) {
    Complete(compCode, reason, MQCC_FAILED, rc);
    return false;
}

/// The object of a put or a get, open on this connection for that direction; null after
/// failing the call with the reason a bad connection, object or direction gives.
Object *FindTransferObject(MQHCONN hConn, MQHOBJ hObj, bool forOutput, PMQLONG compCode, PMQLONG reason) {
    Connection *connection = FindConnection(hConn);
    if (connection == nullptr) {
        Fail(compCode, reason, MQRC_HCONN_ERROR);
        return nullptr;
    }
    Object *object = FindObject(connection, hObj);
    if (object == nullptr) {
        Fail(compCode, reason, MQRC_HOBJ_ERROR);
        return nullptr;
    }
    // Reached only once connection and object are known to be good, so a wrong direction is
    // reported last of the three.
    if (forOutput ? !object->output : !object->input) {
        Fail(compCode, reason, forOutput ? MQRC_NOT_OPEN_FOR_OUTPUT : MQRC_NOT_OPEN_FOR_INPUT);
        return nullptr;
    }
    return object;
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

}  // namespace

extern "C" {

void MQCONN(PMQCHAR qMgrName, PMQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    // Tested before anything else because the next step stores the unusable handle there, which is
    // what the caller is left with on every later failure.
    if (hConn == nullptr) {
        Fail(compCode, reason, MQRC_HCONN_ERROR);
        return;
    }
    *hConn = MQHC_UNUSABLE_HCONN;
    char name[kNameLength + 1] = {};
    if (qMgrName != nullptr) TrimmedName(qMgrName, name);
    if (name[0] == 0) {
        Fail(compCode, reason, MQRC_Q_MGR_NAME_ERROR);
        return;
    }
    qm_store *store = platform::ProcessStore();
    if (store == nullptr) {
        Fail(compCode, reason, MQRC_Q_MGR_NOT_AVAILABLE);
        return;
    }
    // The non-throwing form turns lack of memory into a reason code; an exception must not escape
    // into callers of this C interface.
    Connection *connection = new (std::nothrow) Connection;
    if (connection == nullptr) {
        Fail(compCode, reason, MQRC_STORAGE_NOT_AVAILABLE);
        return;
    }
    connection->store = store;
    memcpy(connection->qmgrName, name, sizeof name);
    FillIdPrefix(connection->idPrefix);
    uint32_t index, generation;
    // Inserted only once it is filled in, because from here on a handle can find it. Until then a
    // plain delete undoes everything.
    if (!connections.Insert(connection, kGenerationMask, &index, &generation)) {
        delete connection;
        Fail(compCode, reason, MQRC_STORAGE_NOT_AVAILABLE);
        return;
    }
    *hConn = EncodeHandle(index, generation);
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQDISC(PMQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    uint32_t index, generation;
    if (hConn == nullptr || !DecodeHandle(*hConn, &index, &generation)) {
        Fail(compCode, reason, MQRC_HCONN_ERROR);
        return;
    }
    // Taking it out of the table first ends the handle's life: a second MQDISC with the same value
    // finds nothing and fails instead of freeing twice.
    Connection *connection = connections.Remove(index, generation);
    if (connection == nullptr) {
        Fail(compCode, reason, MQRC_HCONN_ERROR);
        return;
    }
    // An orderly disconnect keeps the work done so far, as the MQI's does.
    MQLONG cc = MQCC_OK, rc = MQRC_NONE;
    // A failed commit only lowers the result to a warning; the objects and the connection are
    // released all the same.
    if (connection->unit != nullptr && qm_unit_commit(connection->unit) != QM_OK) {
        cc = MQCC_WARNING;
        rc = MQRC_BACKED_OUT;
    }
    // Pops the head until the list is empty. The prev links are not kept up, since no object
    // outlives the loop.
    while (Object *object = connection->objects) {
        connection->objects = object->next;
        objects.Remove(object->slot, object->generation);
        qm_close(object->queue);
        delete object;
    }
    delete connection;
    *hConn = MQHC_UNUSABLE_HCONN;
    Complete(compCode, reason, cc, rc);
}

void MQOPEN(MQHCONN hConn, PMQVOID objDesc, MQLONG options, PMQHOBJ hObj, PMQLONG compCode,
            PMQLONG reason) {
    Connection *connection = FindConnection(hConn);
    if (connection == nullptr) {
        Fail(compCode, reason, MQRC_HCONN_ERROR);
        return;
    }
    if (hObj == nullptr) {
        Fail(compCode, reason, MQRC_HOBJ_ERROR);
        return;
    }
    *hObj = MQHO_UNUSABLE_HOBJ;
    auto *od = static_cast<MQOD *>(objDesc);
    if (!IsStructure(od, "OD  ", MQOD_VERSION_1)) {
        Fail(compCode, reason, MQRC_OD_ERROR);
        return;
    }
    if (od->ObjectType != MQOT_Q) {
        Fail(compCode, reason, MQRC_OBJECT_TYPE_ERROR);
        return;
    }
    MQLONG inputs = options & (MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE);
    // Clearing the lowest set bit leaves 0 when at most one was set: 2 & 1 = 0, but for shared
    // plus exclusive 6 & 5 = 4. No input option at all also passes, as 0.
    bool oneInputAtMost = (inputs & (inputs - 1)) == 0;
    // At least one kind of access is required, so MQOO_FAIL_IF_QUIESCING alone is refused.
    if (!oneInputAtMost || (options & (inputs | MQOO_OUTPUT | MQOO_BROWSE | MQOO_INQUIRE | MQOO_SET)) == 0) {
        Fail(compCode, reason, MQRC_OPTIONS_ERROR);
        return;
    }

    char queueName[kNameLength + 1], qmgrName[kNameLength + 1];
    TrimmedName(od->ObjectName, queueName);
    TrimmedName(od->ObjectQMgrName, qmgrName);
    if (qmgrName[0] == 0) memcpy(qmgrName, connection->qmgrName, sizeof qmgrName);
    if (queueName[0] == 0) {
        Fail(compCode, reason, MQRC_UNKNOWN_OBJECT_NAME);
        return;
    }
    // Room for two names of 48, the backslash and the terminator: 98 characters.
    char storeName[2 * kNameLength + 2];
    size_t qmgrLength = strlen(qmgrName);
    memcpy(storeName, qmgrName, qmgrLength);
    storeName[qmgrLength] = '\\';
    // The extra 1 brings the terminator along.
    memcpy(storeName + qmgrLength + 1, queueName, strlen(queueName) + 1);

    Object *object = new (std::nothrow) Object;
    if (object == nullptr) {
        Fail(compCode, reason, MQRC_STORAGE_NOT_AVAILABLE);
        return;
    }
    // The object is allocated before the queue is opened, so running out of memory leaves no queue
    // to close.
    qm_status opened = qm_open(connection->store, storeName, &object->queue);
    if (opened != QM_OK) {
        delete object;
        Fail(compCode, reason, StoreReason(opened));
        return;
    }
    object->owner = connection;
    object->input = inputs != 0;
    object->output = (options & MQOO_OUTPUT) != 0;
    BlankPadded(queueName, object->resolvedQName);
    BlankPadded(qmgrName, object->resolvedQMgrName);
    // Insert also records the slot and generation in the object, which MQCLOSE and MQDISC need to
    // withdraw the handle. If the table has no room, the queue just opened must be closed again.
    if (!objects.Insert(object, kGenerationMask, &object->slot, &object->generation)) {
        qm_close(object->queue);
        delete object;
        Fail(compCode, reason, MQRC_HANDLE_NOT_AVAILABLE);
        return;
    }
    // Pushed at the front; prev keeps its initial null, which Unlink reads as "head of the list".
    object->next = connection->objects;
    if (object->next != nullptr) object->next->prev = object;
    connection->objects = object;
    *hObj = EncodeHandle(object->slot, object->generation);
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQCLOSE(MQHCONN hConn, PMQHOBJ hObj, MQLONG options, PMQLONG compCode, PMQLONG reason) {
    Connection *connection = FindConnection(hConn);
    if (connection == nullptr) {
        Fail(compCode, reason, MQRC_HCONN_ERROR);
        return;
    }
    Object *object = hObj != nullptr ? FindObject(connection, *hObj) : nullptr;
    if (object == nullptr) {
        Fail(compCode, reason, MQRC_HOBJ_ERROR);
        return;
    }
    // Refused before anything is undone, so the object stays open and the caller can close it
    // again with MQCO_NONE.
    if (options != MQCO_NONE) {
        Fail(compCode, reason, MQRC_OPTIONS_ERROR);
        return;
    }
    // Handle and list entry go before the memory, so neither can lead to a freed object.
    objects.Remove(object->slot, object->generation);
    Unlink(connection, object);
    qm_close(object->queue);
    delete object;
    *hObj = MQHO_UNUSABLE_HOBJ;
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQPUT(MQHCONN hConn, MQHOBJ hObj, PMQVOID msgDesc, PMQVOID putMsgOpts, MQLONG bufferLength,
           PMQVOID buffer, PMQLONG compCode, PMQLONG reason) {
    Object *object = FindTransferObject(hConn, hObj, true, compCode, reason);
    if (object == nullptr) return;
    Connection *connection = object->owner;
    auto *md = static_cast<MQMD *>(msgDesc);
    if (!IsStructure(md, "MD  ", MQMD_VERSION_1)) {
        Fail(compCode, reason, MQRC_MD_ERROR);
        return;
    }
    auto *pmo = static_cast<MQPMO *>(putMsgOpts);
    if (!IsStructure(pmo, "PMO ", MQPMO_VERSION_1)) {
        Fail(compCode, reason, MQRC_PMO_ERROR);
        return;
    }
    // With neither option set, the put is made outside any unit.
    bool syncpoint = (pmo->Options & MQPMO_SYNCPOINT) != 0;
    if (syncpoint && (pmo->Options & MQPMO_NO_SYNCPOINT) != 0) {
        Fail(compCode, reason, MQRC_OPTIONS_ERROR);
        return;
    }
    if (bufferLength < 0) {
        Fail(compCode, reason, MQRC_BUFFER_LENGTH_ERROR);
        return;
    }
    if (buffer == nullptr && bufferLength > 0) {
        Fail(compCode, reason, MQRC_BUFFER_ERROR);
        return;
    }
    if (md->Persistence < MQPER_NOT_PERSISTENT || md->Persistence > MQPER_PERSISTENCE_AS_Q_DEF) {
        Fail(compCode, reason, MQRC_PERSISTENCE_ERROR);
        return;
    }
    // MQEI_UNLIMITED is -1, so the accepted values are -1 and anything from 1 up, in tenths of a
    // second.
    if (md->Expiry == 0 || md->Expiry < MQEI_UNLIMITED) {
        Fail(compCode, reason, MQRC_EXPIRY_ERROR);
        return;
    }
    if (md->Priority < MQPRI_PRIORITY_AS_Q_DEF || md->Priority > 9) {
        Fail(compCode, reason, MQRC_PRIORITY_ERROR);
        return;
    }

    // The stored descriptor is the caller's with the ids it is given here; it travels in the
    // message's extension, where readers of either API find it.
    MQMD stored = *md;
    // All the caller's arguments have been checked by now, and only the copy is changed. A blank
    // MsgId is kept as given. When both ids are new they differ, because the counter moves on for
    // each.
    if ((pmo->Options & MQPMO_NEW_MSG_ID) != 0 || IsNone(stored.MsgId)) NewMessageId(connection, stored.MsgId);
    if ((pmo->Options & MQPMO_NEW_CORREL_ID) != 0) NewMessageId(connection, stored.CorrelId);
    // The queue-default setting is resolved here, so the record states what was actually done.
    bool persistent = stored.Persistence == MQPER_PERSISTENT;
    stored.Persistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    uint8_t record[platform::kMqmdRecordSize];
    platform::WriteMqmdRecord(stored, record);

    qm_message message;
    // The message only points at the caller's buffer and at the local record, so both must stay in
    // place until qm_put returns.
    message.body = buffer;
    message.bodyLength = static_cast<uint32_t>(bufferLength);
    message.extension = record;
    message.extensionLength = sizeof record;
    memcpy(message.mqiMsgId, stored.MsgId, sizeof stored.MsgId);
    memcpy(message.mqiCorrelId, stored.CorrelId, sizeof stored.CorrelId);
    memcpy(message.correlationId, stored.CorrelId, sizeof message.correlationId);
    // An all-blank CorrelId still counts as a correlation id; only zeros mean none.
    message.hasCorrelation = IsNone(stored.CorrelId) ? 0 : 1;
    message.recoverable = persistent ? 1 : 0;
    message.writer = QM_WRITER_MQI;
    // Turned into an absolute time: 600 tenths become now + 60000 ms. The value is widened before
    // multiplying, as large intervals times 100 would not fit in 32 bits.
    if (stored.Expiry != MQEI_UNLIMITED)
        message.expiresAtMs = qm_wall_clock_ms() + static_cast<uint64_t>(stored.Expiry) * 100u;

    qm_unit *unit = nullptr;
    // Joined only after the checks, so a rejected call never begins a unit. Should qm_put fail
    // afterwards, the unit stays with the connection until MQCMIT, MQBACK or MQDISC.
    if (syncpoint) {
        qm_status joined = JoinUnit(connection, &unit);
        if (joined != QM_OK) {
            Fail(compCode, reason, StoreReason(joined));
            return;
        }
    }
    qm_status put = qm_put(object->queue, unit, &message);
    if (put != QM_OK) {
        Fail(compCode, reason, StoreReason(put));
        return;
    }
    // The caller's descriptor is touched only after success, and only in its two ids; Persistence
    // keeps the value the caller gave, even where the stored one was resolved.
    memcpy(md->MsgId, stored.MsgId, sizeof md->MsgId);
    memcpy(md->CorrelId, stored.CorrelId, sizeof md->CorrelId);
    pmo->KnownDestCount = 1;
    pmo->UnknownDestCount = 0;
    pmo->InvalidDestCount = 0;
    memcpy(pmo->ResolvedQName, object->resolvedQName, kNameLength);
    memcpy(pmo->ResolvedQMgrName, object->resolvedQMgrName, kNameLength);
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQGET(MQHCONN hConn, MQHOBJ hObj, PMQVOID msgDesc, PMQVOID getMsgOpts, MQLONG bufferLength,
           PMQVOID buffer, PMQLONG dataLength, PMQLONG compCode, PMQLONG reason) {
    Object *object = FindTransferObject(hConn, hObj, false, compCode, reason);
    if (object == nullptr) return;
    Connection *connection = object->owner;
    auto *md = static_cast<MQMD *>(msgDesc);
    // A successful get, or one that kept a truncated message, fills both ids in this same
    // descriptor, so a caller that loops must reset them to none before each call.
    if (!IsStructure(md, "MD  ", MQMD_VERSION_1) ||
        !IsNone(md->MsgId) || !IsNone(md->CorrelId)) {
        Fail(compCode, reason, MQRC_MD_ERROR);
        return;
    }
    auto *gmo = static_cast<MQGMO *>(getMsgOpts);
    if (!IsStructure(gmo, "GMO ", MQGMO_VERSION_1)) {
        Fail(compCode, reason, MQRC_GMO_ERROR);
        return;
    }
    MQLONG options = gmo->Options;
    bool syncpoint = (options & MQGMO_SYNCPOINT) != 0;
    if ((syncpoint && (options & MQGMO_NO_SYNCPOINT) != 0) ||
        (options & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT)) != 0) {
        Fail(compCode, reason, MQRC_OPTIONS_ERROR);
        return;
    }
    // Without MQGMO_WAIT the timeout stays 0 and WaitInterval is not even checked.
    uint32_t timeoutMs = 0;
    if ((options & MQGMO_WAIT) != 0) {
        if (gmo->WaitInterval < MQWI_UNLIMITED) {
            Fail(compCode, reason, MQRC_WAIT_INTERVAL_ERROR);
            return;
        }
        timeoutMs = gmo->WaitInterval == MQWI_UNLIMITED ? QM_INFINITE : static_cast<uint32_t>(gmo->WaitInterval);
    }
    if (bufferLength < 0) {
        Fail(compCode, reason, MQRC_BUFFER_LENGTH_ERROR);
        return;
    }
    if (buffer == nullptr && bufferLength > 0) {
        Fail(compCode, reason, MQRC_BUFFER_ERROR);
        return;
    }
    if (dataLength == nullptr) {
        Fail(compCode, reason, MQRC_DATA_LENGTH_ERROR);
        return;
    }

    qm_unit *unit = nullptr;
    // The unit is joined before the wait, so it stays open even when no message arrives.
    if (syncpoint) {
        qm_status joined = JoinUnit(connection, &unit);
        if (joined != QM_OK) {
            Fail(compCode, reason, StoreReason(joined));
            return;
        }
    }
    // The descriptor is left unset until AcceptForGet fills it, so it may be read only for QM_OK
    // and QM_KEPT.
    GetContext get;
    get.bufferLength = bufferLength;
    get.buffer = buffer;
    get.dataLength = 0;
    get.acceptTruncated = (options & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
    get.truncated = false;
    qm_status got = qm_get(object->queue, unit, timeoutMs, AcceptForGet, &get);
    // QM_KEPT is no failure: the callback declined the message but has already copied its data. On
    // real failures the caller's descriptor and dataLength remain as they were.
    if (got != QM_OK && got != QM_KEPT) {
        Fail(compCode, reason, StoreReason(got));
        return;
    }
    *md = get.descriptor;
    *dataLength = get.dataLength;
    memcpy(gmo->ResolvedQName, object->resolvedQName, kNameLength);
    // Tested first because get.truncated is set in this case too and would otherwise be reported
    // as accepted, though the message is still on the queue.
    if (got == QM_KEPT) Complete(compCode, reason, MQCC_WARNING, MQRC_TRUNCATED_MSG_FAILED);
    else if (get.truncated) Complete(compCode, reason, MQCC_WARNING, MQRC_TRUNCATED_MSG_ACCEPTED);
    else Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQCMIT(MQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    Connection *connection = FindConnection(hConn);
    if (connection == nullptr) {
        Fail(compCode, reason, MQRC_HCONN_ERROR);
        return;
    }
    qm_unit *unit = connection->unit;
    // Cleared before the commit and whatever its result, so the next syncpoint call begins a fresh
    // unit instead of joining one that has ended.
    connection->unit = nullptr;
    if (unit != nullptr && qm_unit_commit(unit) != QM_OK) {
        Fail(compCode, reason, MQRC_BACKED_OUT);
        return;
    }
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

void MQBACK(MQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    Connection *connection = FindConnection(hConn);
    if (connection == nullptr) {
        Fail(compCode, reason, MQRC_HCONN_ERROR);
        return;
    }
    qm_unit *unit = connection->unit;
    connection->unit = nullptr;
    // No status is taken from the abort, so MQBACK succeeds for any valid connection.
    if (unit != nullptr) qm_unit_abort(unit);
    Complete(compCode, reason, MQCC_OK, MQRC_NONE);
}

}  // extern "C"
