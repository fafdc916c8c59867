// The property checks of a request: value types, the memory of values and arrays, and the
// per-call rules for required and refused properties.
#include "remote_client/msgcheck.h"

#include "remote_client/probes.h"
#include "remote_client/proptab.h"

using rvprobe::IsBadReadPtr;
using rvprobe::IsBadReadWritePtr;
using rvprobe::IsBadStringPtrA;

namespace {

// These object properties get rules of their own below; other object properties are judged by
// their type and memory alone.
constexpr uint32_t PROPID_Q_INSTANCE = 101;
constexpr uint32_t PROPID_Q_TYPE = 102;
constexpr uint32_t PROPID_Q_PATHNAME = 103;
constexpr uint32_t PROPID_QM_CONNECTION = 204;

constexpr VARTYPE kVectorOfBytes = VT_VECTOR | VT_UI1;
constexpr VARTYPE kVectorOfLongs = VT_VECTOR | VT_UI4;

// The ids, values and statuses of one array; ids are skipped only for a locate-next.
bool ArrayMemoryUsable(const PropArray &array, bool withIds) {
    // The count is widened before the multiplications so that a huge count gives its real size in
    // bytes instead of wrapping to a small one that the probes would pass. A count of 0 asks for 0
    // bytes, so an absent array with null pointers passes.
    const uint64_t count = array.count;
    if (withIds && IsBadReadPtr(array.ids, count * sizeof(PROPID))) return false;
    if (IsBadReadWritePtr(array.values, count * sizeof(MQPROPVARIANT))) return false;
    if (array.statuses != nullptr && IsBadReadWritePtr(array.statuses, count * sizeof(MqStatus))) return false;
    return true;
}

// An output block has to be readable as well as writable, because an output property is also
// packed into the request with its buffer.
bool BlockUsable(const void *address, uint64_t size, bool output) {
    return output ? !IsBadReadWritePtr(address, size) : !IsBadReadPtr(address, size);
}

// The address a value refers to, by its type; null for the types that hold their value.
const void *ValuePointer(const MQPROPVARIANT &value) {
    switch (value.vt) {
    case VT_LPSTR:
    case VT_LPWSTR: return value.pszVal;
    case VT_CLSID: return value.puuid;
    case kVectorOfBytes: return value.caub.pElems;
    case kVectorOfLongs: return value.caul.pElems;
    default: return nullptr;
    }
}

void SetEntryStatus(PropArray &array, uint32_t i, MqStatus status) {
    if (array.statuses != nullptr) array.statuses[i] = status;
}

// Keeps the earliest problem as the result of the call; later ones show only in the status
// entries. This relies on record.status being 0 when the check starts.
void SetFirstProblem(MsgRecord &record, MqStatus status) {
    if (record.status == 0) record.status = status;
}

// An unsupported type does not end the checks of its entry, but MSGCheckPropBuffer passes such
// types, so the status set here is not overwritten by a memory status.
void CheckType(MsgRecord &record, PropArray &array, uint32_t i) {
    if (MSGCheckVarType(array.values[i])) return;
    SetEntryStatus(array, i, MQ_ERROR_ILLEGAL_PROPERTY_VT);
    SetFirstProblem(record, MQ_ERROR_ILLEGAL_PROPERTY_VT);
}

// Marks the entry first and then chooses the status of the call by property id, but only while no
// earlier problem has set one.
void CheckObjectProperty(MsgRecord &record, uint32_t i) {
    PropArray &array = record.objectProps;
    const uint32_t id = array.ids[i];
    const MQPROPVARIANT &value = array.values[i];
    CheckType(record, array, i);
    if (MSGCheckPropBuffer(GetPropertyDirection(record.opcode, id), value, -1)) return;
    SetEntryStatus(array, i, MQ_ERROR_ILLEGAL_PROPERTY_VALUE);
    if (record.status != 0) return;
    if (id == PROPID_Q_INSTANCE || id == PROPID_Q_TYPE) {
        record.status = MQ_ERROR_INVALID_PARAMETER;
    } else if (id == PROPID_Q_PATHNAME) {
        // Only a null text counts as missing. A pointer that is set but fails its probe is a bad
        // argument.
        if (ValuePointer(value) != nullptr) {
            record.status = MQ_ERROR_INVALID_PARAMETER;
        } else {
            // A path name without its text counts as a missing path name.
            record.status = MQ_ERROR_INSUFFICIENT_PROPERTIES;
            // The problem is now told by the status of the call alone, so the entry's mark is
            // taken back. After an earlier problem this point is not reached and the mark stays.
            SetEntryStatus(array, i, 0);
        }
    } else {
        record.status = MQ_ERROR_PROPERTY;
    }
}

void CheckMessageProperty(MsgRecord &record, uint32_t j) {
    PropArray &array = record.msgProps;
    const uint32_t id = array.ids[j];
    CheckType(record, array, j);
    // For an output string MSGGetPropLength gives the room announced by its companion length
    // property, so a label buffer of 250 is probed for 250 bytes. An input gets -1 and is probed
    // up to its terminator.
    if (MSGCheckPropBuffer(GetPropertyDirection(record.opcode, id), array.values[j], MSGGetPropLength(record, id))) {
        return;
    }
    SetEntryStatus(array, j, MQ_ERROR_ILLEGAL_PROPERTY_VALUE);
    if (record.status != 0) return;
    if (id == PROPID_M_BODY) {
        // An unusable body buffer is a bad argument of the call, not a bad property.
        record.status = MQ_ERROR_INVALID_PARAMETER;
        SetEntryStatus(array, j, 0);
    } else {
        record.status = MQ_ERROR_PROPERTY;
    }
}

bool HasObjectProperty(const MsgRecord &record, uint32_t id, uint32_t *position) {
    for (uint32_t i = 0; i < record.objectProps.count; ++i) {
        if (record.objectProps.ids[i] == id) {
            if (position != nullptr) *position = i;
            return true;
        }
    }
    return false;
}

}  // namespace

bool MSGCheckVarType(const MQPROPVARIANT &value) {
    switch (value.vt) {
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_CLSID:
    case kVectorOfBytes:
    case kVectorOfLongs: return true;
    default: return false;
    }
}

bool MSGCheckPropBuffer(uint32_t direction, const MQPROPVARIANT &value, int32_t length) {
    const bool output = IsOutputDirection(direction);
    switch (value.vt) {
    case VT_LPSTR:
    case VT_LPWSTR:
        // Length -1 means that the text itself sets the size, so it is read to its end and
        // writability is not asked for, whatever the direction.
        if (length == -1) return !IsBadStringPtrA(value.pszVal);
        return BlockUsable(value.pszVal, static_cast<uint32_t>(length), output);
    case VT_CLSID: return BlockUsable(value.puuid, sizeof(GUID), output);
    case kVectorOfBytes: return BlockUsable(value.caub.pElems, value.caub.cElems, output);
    // The product is taken in 64 bits: 0x40000000 elements ask for 4 GiB, where 32-bit arithmetic
    // would give 0 and let even a null address pass.
    case kVectorOfLongs: return BlockUsable(value.caul.pElems, uint64_t{value.caul.cElems} * 4, output);
    default: return true;
    }
}

// Runs from the general to the particular: the arrays' memory, then the rules of single calls,
// then each entry. The memory comes first because the later steps read ids and values and write
// statuses through these pointers.
bool MSGCheckProps(MsgRecord &record) {
    const bool locateNext = record.opcode == OP_LOCATE_NEXT;
    if (!ArrayMemoryUsable(record.objectProps, !locateNext) || !ArrayMemoryUsable(record.msgProps, true)) {
        record.status = MQ_ERROR_INVALID_PARAMETER;
        return false;
    }
    // A locate-next has to leave here, since its ids were not probed and the steps below read
    // them.
    if (locateNext) return true;

    uint32_t position = 0;
    // The entry and the call get different statuses here, and the check ends without looking at
    // the other entries.
    if (record.opcode == OP_GET_MACHINE_PROPERTIES && HasObjectProperty(record, PROPID_QM_CONNECTION, &position)) {
        SetEntryStatus(record.objectProps, position, MQ_ERROR_PROPERTY);
        record.status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
        return false;
    }
    // Covers a path name that is absent from the array. One that is present with a null text gets
    // the same status from CheckObjectProperty.
    if (record.opcode == OP_CREATE_QUEUE && !HasObjectProperty(record, PROPID_Q_PATHNAME, nullptr)) {
        record.status = MQ_ERROR_INSUFFICIENT_PROPERTIES;
        return false;
    }
    for (uint32_t i = 0; i < record.objectProps.count; ++i) CheckObjectProperty(record, i);
    for (uint32_t j = 0; j < record.msgProps.count; ++j) CheckMessageProperty(record, j);
    return record.status == 0;
}
