// Packing and unpacking of request and reply messages, character conversion, scrambling.
#include "remote_client/msg.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/win/winsock.h"
#include "remote_client/proptab.h"
#include "remote_client/rverrors.h"

// Code page 437 to EBCDIC 037. Controls become the EBCDIC blank, except the pictures of the
// pilcrow and section signs (0x14, 0x15); "|" travels as 0x6A; missing signs become blanks.
const uint8_t outboundCodeTable[256] = {
    0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0xB6, 0xB5, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xBA, 0xE0, 0xBB, 0xB0, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x6A, 0xD0, 0xA1, 0x40,
    0x68, 0xDC, 0x51, 0x42, 0x43, 0x44, 0x47, 0x48, 0x52, 0x53, 0x54, 0x57, 0x56, 0x58, 0x63, 0x67,
    0x71, 0x9C, 0x9E, 0xCB, 0xCC, 0xCD, 0xDB, 0xDD, 0xDF, 0xEC, 0xFC, 0x4A, 0xB1, 0xB2, 0x40, 0x40,
    0x45, 0x55, 0xCE, 0xDE, 0x49, 0x69, 0x9A, 0x9B, 0xAB, 0x40, 0x5F, 0xB8, 0xB7, 0xAA, 0x8A, 0x8B,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x59, 0x40, 0x40, 0x40, 0x40, 0xA0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x40, 0x8F, 0x40, 0x40, 0x40, 0x40, 0xE1, 0x40, 0x90, 0x40, 0xB3, 0x40, 0x40, 0xEA, 0x40, 0x41,
};

// EBCDIC 037 to code page 437. 0x01-0x3F become blanks; letters that code page 437 lacks
// lose their accent and signs it lacks become blanks.
const uint8_t inboundCodeTable[256] = {
    0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0xFF, 0x83, 0x84, 0x85, 0xA0, 0x61, 0x86, 0x87, 0xA4, 0x9B, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0x8A, 0x88, 0x89, 0x8A, 0x8D, 0x8C, 0x8B, 0x8D, 0xE1, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0xAA,
    0x2D, 0x2F, 0x41, 0x8E, 0x41, 0x41, 0x41, 0x8F, 0x80, 0xA5, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0x20, 0x90, 0x45, 0x45, 0x90, 0x49, 0x49, 0x49, 0x49, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0x20, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAE, 0xAF, 0x20, 0x79, 0x20, 0xF1,
    0xF8, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xA6, 0xA7, 0x91, 0x2C, 0x92, 0x20,
    0xE6, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xAD, 0xA8, 0x20, 0x59, 0x20, 0x20,
    0x5E, 0x9C, 0x9D, 0xFA, 0x20, 0x15, 0x14, 0xAC, 0xAB, 0x20, 0x5B, 0x5D, 0x20, 0x20, 0x27, 0x20,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x20, 0x93, 0x94, 0x95, 0xA2, 0x6F,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x20, 0x96, 0x81, 0x97, 0xA3, 0x98,
    0x5C, 0xF6, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xFD, 0x4F, 0x99, 0x4F, 0x4F, 0x4F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x20, 0x55, 0x9A, 0x55, 0x55, 0x20,
};

namespace {

// A vector type is the element type with the VT_VECTOR flag added; as constants the two
// combinations can serve as case labels.
constexpr VARTYPE VT_VECTOR_UI1 = VT_VECTOR | VT_UI1;
constexpr VARTYPE VT_VECTOR_UI4 = VT_VECTOR | VT_UI4;

bool IsString(VARTYPE vt) { return vt == VT_LPSTR || vt == VT_LPWSTR; }

// The type counts as well as the id: a logon value sent as VT_LPSTR is converted but not
// scrambled.
bool IsScrambled(VARTYPE vt, uint32_t id) {
    return vt == VT_LPWSTR && (id == LOGON_DOMAIN || id == LOGON_USER || id == LOGON_PASSWORD);
}

// The bytes left to read. A cursor beyond the size gives 0, where the plain subtraction would wrap
// and make any length from the wire look acceptable.
uint32_t Remaining(const MsgRecord &record) {
    const ByteArray &body = record.body;
    return body.cursor <= body.size ? body.size - body.cursor : 0;
}

// The caller's value must be able to take a reply value that refers to memory.
bool CallerTakes(VARTYPE callerType, VARTYPE replyType) {
    // VT_NULL means that the caller brought no memory; the readers then allocate a block and hand
    // it over.
    if (callerType == VT_NULL) return true;
    // Both string types keep single-byte characters behind pszVal here, so either may answer the
    // other.
    if (IsString(replyType)) return IsString(callerType);
    return callerType == replyType;
}

// The room counts the terminator: "ABC" has room 4. A null pointer has room 0, which is too small
// even for an empty string, as that needs 1.
int64_t StringRoomOf(const char *text) { return text != nullptr ? static_cast<int64_t>(std::strlen(text)) + 1 : 0; }

// What the request announced for the output strings of msgProps, taken before the reply
// can change the companion length properties.
struct AnnouncedLengths {
    // The same five ids for which MSGGetPropLength knows a companion length property; a new pair
    // has to be added in both places.
    static constexpr uint32_t kIds[5] = {PROPID_M_LABEL, PROPID_M_RESP_QUEUE, PROPID_M_ADMIN_QUEUE,
                                         PROPID_M_DEST_QUEUE, PROPID_M_XACT_STATUS_QUEUE};
    int32_t length[5];
    void Take(const MsgRecord &record) {
        // This stores -1 for a string that is not an output of the request's opcode, and 0 for an
        // output string whose companion property is missing.
        for (int i = 0; i < 5; ++i) length[i] = MSGGetPropLength(record, kIds[i]);
    }
    int32_t Of(uint32_t id) const {
        for (int i = 0; i < 5; ++i)
            if (kIds[i] == id) return length[i];
        return -1;
    }
};

// The room of a string value in the caller's array: what the request announced for it (only
// msgProps announce, so announced is null for the other arrays), else its own length.
int64_t StringRoom(const AnnouncedLengths *announced, uint32_t id, const MQPROPVARIANT &value) {
    if (!IsString(value.vt)) return 0;
    const int32_t length = announced != nullptr ? announced->Of(id) : -1;
    if (length >= 0) return value.pszVal != nullptr ? length : 0;
    return StringRoomOf(value.pszVal);
}

// How a value reader inside MSGUnpackVariant ended; MSGUnpackVariant makes the report.
enum class Step {
    Ok,
    CalleeFailed,  // a callee has reported: add the caller block
    TooLarge,      // the reply value does not fit the caller's memory: message 2
};

// The two numbers for message 2, carried from the value readers up to MSGUnpackVariant: what the
// caller's memory allows, then what the reply needs.
struct Misfit {
    uint32_t expected = 0, found = 0;
    // Returning TooLarge lets a reader record the numbers and leave in one statement.
    Step Set(uint32_t e, uint32_t f) {
        expected = e;
        found = f;
        return Step::TooLarge;
    }
};

// A string value whose length words have been read.
Step UnpackString(MsgRecord &record, VARTYPE callerType, MQPROPVARIANT *value, uint32_t len1, uint32_t len2,
                  int64_t room, Misfit &misfit) {
    // len1 is the number of bytes in the frame and len2 the length of the text among them. The
    // terminator is written at index len2, so len2 must stay within the len1 + 1 bytes of an
    // allocated block.
    if (len2 > len1) return misfit.Set(len1, len2);
    if (callerType != VT_NULL && static_cast<int64_t>(len2) + 1 > room)
        return misfit.Set(static_cast<uint32_t>(room < 0 ? 0 : room), len2 + 1);
    // When the frame holds fewer than len1 bytes, this branch is skipped and MSGGetObject below
    // fails and reports. The block it can return on success thus goes to callers that came with
    // VT_NULL.
    if (callerType != VT_NULL && len1 <= Remaining(record)) {
        // Straight into the caller's buffer, as a copy through a block would leave it: the
        // first len2 characters up to a zero, zeros after them, and a zero at index len2.
        const uint8_t *raw = BAGetBuffer(record.body) + BAGetCursor(record.body);
        char *into = value->pszVal;
        uint32_t i = 0;
        for (; i < len2; ++i) {
            const uint8_t c = inboundCodeTable[raw[i]];
            if (c == 0) break;
            into[i] = static_cast<char>(c);
        }
        // For len2 = 5 and a zero found at index 3, this clears 5 - 3 + 1 = 3 bytes, the indexes
        // 3, 4 and 5.
        std::memset(into + i, 0, len2 - i + 1);
        // The cursor moves by len1, not len2, so that the next item is found even when the text is
        // shorter than its bytes in the frame.
        return BASeek(record.body, BAGetCursor(record.body) + len1) ? Step::Ok : Step::CalleeFailed;
    }
    void *block = nullptr;
    // The extra byte is for the terminator, which the frame need not contain.
    if (!MSGGetObject(record, &block, len1, len1 + 1)) return Step::CalleeFailed;
    char *text = static_cast<char *>(block);
    MSGConvertChars(text, text, len1, 0);
    text[len2] = '\0';
    value->pszVal = text;  // the caller's from now on
    return Step::Ok;
}

Step UnpackGuid(MsgRecord &record, VARTYPE callerType, MQPROPVARIANT *value, Misfit &misfit) {
    GUID guid;
    uint32_t data1 = 0;
    uint16_t data2 = 0, data3 = 0;
    // The first three fields are numbers and are converted from network order; Data4 is a row of
    // bytes and is copied as it lies. Reading into a local keeps the caller's GUID unchanged when
    // the frame ends early.
    if (!MSGGetDWord(record, &data1) || !MSGGetWord(record, &data2) || !MSGGetWord(record, &data3) ||
        !MSGCopyObject(record, sizeof(guid.Data4), guid.Data4))
        return Step::CalleeFailed;
    guid.Data1 = data1;
    guid.Data2 = data2;
    guid.Data3 = data3;
    GUID *into = value->puuid;
    // The new block comes from malloc and belongs to the caller, like the string and vector blocks
    // given to a VT_NULL caller.
    if (callerType == VT_NULL) {
        into = static_cast<GUID *>(std::malloc(sizeof(GUID)));
        if (into == nullptr) return Step::CalleeFailed;
        value->puuid = into;
    } else if (into == nullptr) {
        return misfit.Set(0, static_cast<uint32_t>(sizeof(GUID)));
    }
    *into = guid;
    return Step::Ok;
}

Step UnpackByteVector(MsgRecord &record, VARTYPE callerType, MQPROPVARIANT *value, uint32_t len1, uint32_t len2,
                      Misfit &misfit) {
    if (callerType == VT_NULL) {
        void *block = nullptr;
        // The block gets the larger of len1 and len2 bytes, while cElems below counts the len1
        // bytes that really came.
        if (!MSGGetObject(record, &block, len1, len2)) return Step::CalleeFailed;
        value->caub.pElems = static_cast<uint8_t *>(block);
        value->caub.cElems = len1;
        return Step::Ok;
    }
    // The caller's cElems is the capacity here: a shorter reply is accepted and leaves cElems as
    // it was. A null pointer is fine as long as no bytes come.
    if (len1 > value->caub.cElems || (len1 > 0 && value->caub.pElems == nullptr))
        return misfit.Set(value->caub.cElems, len1);
    return MSGCopyObject(record, len1, value->caub.pElems) ? Step::Ok : Step::CalleeFailed;
}

Step UnpackNumberVector(MsgRecord &record, VARTYPE callerType, MQPROPVARIANT *value, uint32_t len1, Misfit &misfit) {
    if (callerType == VT_NULL) {
        const uint32_t count = len1 / 4;
        // count * 4 cannot exceed len1, so the product does not overflow.
        if (count * 4 > Remaining(record)) {
            // Cut off: read as far as the frame goes, for the same report, before allocating.
            uint32_t scratch;
            for (uint32_t i = 0; i < count; ++i)
                if (!MSGGetDWord(record, &scratch)) return Step::CalleeFailed;
        }
        // A size of at least 1 makes a null result mean failure, since malloc(0) may return null.
        uint32_t *elements = static_cast<uint32_t *>(std::malloc(len1 > 0 ? len1 : 1));
        if (elements == nullptr) return Step::CalleeFailed;
        value->caul.cElems = count;
        value->caul.pElems = elements;
    } else if (static_cast<uint64_t>(value->caul.cElems) * 4 != len1 || (len1 > 0 && value->caul.pElems == nullptr)) {
        // Unlike a byte vector, a number vector must match exactly: a caller with 3 elements takes
        // 12 bytes, neither 8 nor 16.
        return misfit.Set(value->caul.cElems * 4, len1);
    }
    // The elements are read singly so that each is turned into host order. For a caller's own
    // array the check above has tied cElems to len1, so the loop stays within both the array and
    // the value.
    for (uint32_t i = 0; i < value->caul.cElems; ++i)
        if (!MSGGetDWord(record, &value->caul.pElems[i])) return Step::CalleeFailed;
    return Step::Ok;
}

// A string value; failures have been reported by the callee, except a scrambled string
// without a key, which the logon has refused before packing (RVLogon says why).
bool PackString(MsgRecord &record, uint32_t id, int32_t length, const MQPROPVARIANT &value) {
    // The key is fetched before the length words are added, so a missing key stops the value
    // before any of its characters enter the frame.
    const bool scrambled = IsScrambled(value.vt, id);
    const uint8_t *key = scrambled ? MSGScrambleKey() : nullptr;
    if (scrambled && key == nullptr) return false;
    const char *text = value.pszVal;
    uint32_t n = 0;
    // -1 asks for the text to be measured. A positive length is taken as it is and not compared
    // with the text, so that many bytes must be readable behind pszVal: an announced 250 sends 250
    // bytes even for a shorter text. The value 0 sends an empty string.
    if (length == -1)
        n = text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0;
    else if (length > 0)
        n = static_cast<uint32_t>(length);
    if (n > 0 && text == nullptr) n = 0;
    // Both length words are equal, since a character travels as one byte and no terminator is
    // sent.
    if (!MSGAddDWord(record, n) || !MSGAddDWord(record, n)) return false;
    if (n == 0) return true;
    // Converted in place in the frame rather than in a separate block.
    const uint32_t at = BAGetCursor(record.body);
    if (!MSGCopyObject(record, text, n)) return false;
    uint8_t *chars = BAGetBuffer(record.body) + at;
    MSGConvertChars(chars, chars, n, 1);
    // Scrambling comes after the conversion, so the key acts on the converted bytes. The receiver
    // has to undo the two steps in the opposite order.
    if (scrambled) MSGScramble(chars, static_cast<int32_t>(n), key, MSG_SCRAMBLE_KEY_LENGTH);
    return true;
}

// Adds the API parameters of the record's opcode. The && chains fix the order of the items and
// stop at the first failure, which the packing call has reported by then. A null string adds no
// item, so the number of items can vary for one opcode.
bool PackOpcodeParameters(MsgRecord &r) {
    switch (r.opcode) {
    case OP_CREATE_QUEUE:
        return MSGPackAPIParamDWord(r, API_FORMAT_NAME_LENGTH, r.formatNameLength) &&
               MSGPackAPIParamDWord(r, API_SECURITY_DESCRIPTOR, r.securityDescriptor);
    case OP_DELETE_QUEUE:
    case OP_SET_QUEUE_PROPERTIES:
    case OP_GET_QUEUE_PROPERTIES:
    case 14:
    case 15:
        return MSGPackAPIParamWStr(r, API_FORMAT_NAME, r.formatName);
    case OP_LOCATE_BEGIN:
        return MSGPackAPIParamWStr(r, API_FORMAT_NAME, r.formatName) &&
               MSGPackAPIParamCaul(r, API_LIST1, r.list1.count, r.list1.values) &&
               MSGPackAPIParamCaul(r, API_LIST2, r.list2.count, r.list2.values);
    case OP_LOCATE_NEXT:
        // The request carries the number of properties wanted and not the properties: MSGPack
        // leaves objectProps out for this opcode, and the reply fills the array by position.
        return MSGPackAPIParamHandle(r, API_ENUM_HANDLE, r.enumHandle) &&
               MSGPackAPIParamDWord(r, API_PROP_COUNT, r.objectProps.count);
    case OP_LOCATE_END:
        return MSGPackAPIParamHandle(r, API_ENUM_HANDLE, r.enumHandle);
    case OP_OPEN_QUEUE:
        return MSGPackAPIParamWStr(r, API_FORMAT_NAME, r.formatName) &&
               MSGPackAPIParamDWord(r, API_ACCESS, r.access) && MSGPackAPIParamDWord(r, API_SHARE_MODE, r.shareMode);
    case OP_SEND_MESSAGE:
        return MSGPackAPIParamHandle(r, API_QUEUE_HANDLE, r.queueHandle) &&
               MSGPackAPIParamHandle(r, API_TRANSACTION, r.transaction);
    case OP_RECEIVE_MESSAGE:
        return MSGPackAPIParamHandle(r, API_QUEUE_HANDLE, r.queueHandle) &&
               MSGPackAPIParamDWord(r, API_TIMEOUT, r.timeout) && MSGPackAPIParamDWord(r, API_ACTION, r.action) &&
               MSGPackAPIParamHandle(r, API_CURSOR_HANDLE, r.cursorHandle) &&
               MSGPackAPIParamHandle(r, API_TRANSACTION, r.transaction);
    case OP_CREATE_CURSOR:
    case OP_CLOSE_QUEUE:
        return MSGPackAPIParamHandle(r, API_QUEUE_HANDLE, r.queueHandle);
    case OP_CLOSE_CURSOR:
        return MSGPackAPIParamHandle(r, API_CURSOR_HANDLE, r.cursorHandle);
    case OP_PATH_NAME_TO_FORMAT_NAME:
        return MSGPackAPIParamWStr(r, API_PATH_NAME, r.pathName) &&
               MSGPackAPIParamDWord(r, API_FORMAT_NAME_LENGTH, r.formatNameLength);
    case OP_HANDLE_TO_FORMAT_NAME:
        return MSGPackAPIParamHandle(r, API_QUEUE_HANDLE, r.queueHandle) &&
               MSGPackAPIParamDWord(r, API_FORMAT_NAME_LENGTH, r.formatNameLength);
    case OP_INSTANCE_TO_FORMAT_NAME:
        // A null guid still travels here, as a GUID of zeros put in by MSGPackAPIParamGuid.
        return MSGPackAPIParamGuid(r, API_GUID, r.guid) &&
               MSGPackAPIParamDWord(r, API_FORMAT_NAME_LENGTH, r.formatNameLength);
    case OP_GET_MACHINE_PROPERTIES:
        // Here a null guid means that no item is sent, unlike in the case above.
        return MSGPackAPIParamWStr(r, API_FORMAT_NAME, r.formatName) &&
               (r.guid == nullptr || MSGPackAPIParamGuid(r, API_GUID, r.guid));
    case OP_GET_SECURITY_CONTEXT:
        // A null certificate becomes a VT_NULL item, so the parameter is present in the frame
        // either way.
        return MSGPackPrivateObject(r, API_CERT, r.cert, r.certLength);
    case OP_FREE_SECURITY_CONTEXT:
        return MSGPackAPIParamHandle(r, API_SECURITY_CONTEXT, r.securityContext);
    case OP_BEGIN_TRANSACTION:
        return MSGPackAPIParamHandle(r, API_TRANSACTION, r.txHandle);
    case OP_COMMIT_TRANSACTION:
        return MSGPackAPIParamHandle(r, API_TRANSACTION, r.txHandle) &&
               MSGPackAPIParamDWord(r, API_RETAINING, r.retaining) &&
               MSGPackAPIParamDWord(r, API_COMMIT_FLAGS, r.commitFlags) &&
               MSGPackAPIParamDWord(r, API_RM_FLAGS, r.rmFlags);
    case OP_ABORT_TRANSACTION:
        return MSGPackAPIParamHandle(r, API_TRANSACTION, r.txHandle) &&
               MSGPackAPIParamDWord(r, API_ABORT_REASON, r.abortReason) &&
               MSGPackAPIParamDWord(r, API_RETAINING, r.retaining) &&
               MSGPackAPIParamDWord(r, API_ASYNC_ABORT, r.asyncAbort);
    default:
        // An opcode without parameters is not an error; its frame has the header, the flags and
        // the property arrays.
        return true;
    }
}

bool PackArray(MsgRecord &record, uint32_t kind, const PropArray &array, bool withPropLength) {
    for (uint32_t i = 0; i < array.count; ++i) {
        // With withPropLength false, -1 makes PackString measure each string. The announced
        // lengths concern the message properties, whose output buffers have companion length
        // properties.
        const int32_t length = withPropLength ? MSGGetPropLength(record, array.ids[i]) : -1;
        // The statuses array is optional; without it a status of 0 is sent.
        const MqStatus status = array.statuses != nullptr ? array.statuses[i] : 0;
        if (!MSGPackVariant(record, kind, array.ids[i], length, array.values[i], status)) return false;
    }
    return true;
}

// How the items of one property array of a reply fill the caller's array.
struct ArrayReading {
    PropArray *array;
    uint32_t next;     // the entry the next item fills
    bool listed;       // the items come in the order of the array's ids, with their statuses
    bool byOpcode;     // the direction is the opcode's for the id; else every item is DIR_OUT
    const AnnouncedLengths *announced;  // the request's string lengths (msgProps), or null
};

// Context of one unpack: what the request announced, before the reply changes it, and how
// far each property array has been filled.
struct UnpackState {
    AnnouncedLengths announced;
    uint32_t formatNameRoom;
    uint32_t objectPropsCount;
    ArrayReading objectProps, msgProps, extraProps;

    explicit UnpackState(MsgRecord &r)
        : formatNameRoom(r.formatNameLength > 0 ? r.formatNameLength
                                                : static_cast<uint32_t>(StringRoomOf(r.formatName))),
          objectPropsCount(r.objectProps.count),
          objectProps{&r.objectProps, 0, true, true, nullptr},
          msgProps{&r.msgProps, 0, true, true, &announced},
          extraProps{&r.extraProps, 0, true, false, nullptr} {
        announced.Take(r);
    }
    // A locate's object properties are the next object's, whatever the request listed.
    void TakeOpcode(uint32_t opcode) {
        if (opcode == OP_LOCATE_NEXT) objectProps.listed = objectProps.byOpcode = false;
    }
};

// How an item of the reply ended; MSGUnpack makes the report.
enum class ItemOutcome {
    Ok,
    CalleeFailed,     // a callee has reported: add the caller block
    UnknownKind,      // message 11
    UnknownApiParam,  // message 12
    OutOfBoundary,    // message 9: more entries than the caller's array holds
    WrongOrder,       // message 13
};

ItemOutcome Outcome(bool ok) { return ok ? ItemOutcome::Ok : ItemOutcome::CalleeFailed; }

ItemOutcome UnpackApiParam(MsgRecord &r, const UnpackState &state, uint32_t id) {
    switch (id) {
    case API_FORMAT_NAME_LENGTH: return Outcome(MSGGetDWordProp(r, DIR_OUT, &r.formatNameLength));
    case API_FORMAT_NAME: return Outcome(MSGGetWStrProp(r, DIR_OUT, r.formatName, state.formatNameRoom));
    case API_ENUM_HANDLE: return Outcome(MSGGetHandleProp(r, DIR_OUT, &r.enumHandle));
    case API_PROP_COUNT: {
        uint32_t count = 0;
        if (!MSGGetDWordProp(r, DIR_OUT, &count)) return ItemOutcome::CalleeFailed;
        // More entries than the caller's array holds would be written past its end.
        if (count > state.objectPropsCount) return ItemOutcome::OutOfBoundary;
        r.objectProps.count = count;
        return ItemOutcome::Ok;
    }
    case API_QUEUE_HANDLE: return Outcome(MSGGetHandleProp(r, DIR_OUT, &r.queueHandle));
    case API_CURSOR_HANDLE: return Outcome(MSGGetHandleProp(r, DIR_OUT, &r.cursorHandle));
    case API_ACCESS: return Outcome(MSGGetDWordProp(r, DIR_OUT, &r.access));
    case API_SHARE_MODE: return Outcome(MSGGetDWordProp(r, DIR_OUT, &r.shareMode));
    case API_TIMEOUT: return Outcome(MSGGetDWordProp(r, DIR_OUT, &r.timeout));
    case API_ACTION: return Outcome(MSGGetDWordProp(r, DIR_OUT, &r.action));
    case API_PATH_NAME: return Outcome(MSGGetWStrProp(r, DIR_OUT, r.pathName, StringRoomOf(r.pathName)));
    case API_GUID: return Outcome(MSGGetGuidProp(r, DIR_OUT, r.guid));
    case API_TRANSACTION: return Outcome(MSGGetHandleProp(r, DIR_OUT, &r.txHandle));
    case API_SECURITY_CONTEXT: return Outcome(MSGGetHandleProp(r, DIR_OUT, &r.securityContext));
    default:
        return ItemOutcome::UnknownApiParam;
    }
}

// One item of a property array into the caller's next entry.
ItemOutcome UnpackArrayItem(MsgRecord &r, ArrayReading &reading, uint32_t id) {
    PropArray &a = *reading.array;
    if (reading.next >= a.count) return ItemOutcome::OutOfBoundary;
    const uint32_t n = reading.next++;
    if (reading.listed && id != a.ids[n]) return ItemOutcome::WrongOrder;
    const uint32_t direction = reading.byOpcode ? GetPropertyDirection(r.opcode, id) : DIR_OUT;
    MqStatus *status = reading.listed && a.statuses != nullptr ? &a.statuses[n] : nullptr;
    const int64_t room = StringRoom(reading.announced, id, a.values[n]);
    return Outcome(MSGUnpackVariant(r, direction, &a.values[n], status, room));
}

ItemOutcome UnpackItem(MsgRecord &r, UnpackState &state, uint32_t kind, uint32_t id) {
    switch (kind) {
    case ITEM_API_PARAM: return UnpackApiParam(r, state, id);
    case ITEM_PROP:
    case ITEM_PROP_ALT: return UnpackArrayItem(r, state.objectProps, id);
    case ITEM_MSG_PROP: return UnpackArrayItem(r, state.msgProps, id);
    case ITEM_EXTRA_PROP: return UnpackArrayItem(r, state.extraProps, id);
    default: return ItemOutcome::UnknownKind;
    }
}

// The items after the header, up to the frame's length; the kind and id of the item that
// ended them otherwise.
ItemOutcome UnpackItems(MsgRecord &r, UnpackState &state, uint32_t *kind, uint32_t *id) {
    while (BAGetCursor(r.body) < r.length) {
        if (!MSGGetDWord(r, kind) || !MSGGetDWord(r, id)) return ItemOutcome::CalleeFailed;
        const ItemOutcome outcome = UnpackItem(r, state, *kind, *id);
        if (outcome != ItemOutcome::Ok) return outcome;
    }
    return ItemOutcome::Ok;
}

}  // namespace

bool MsgInit(MsgRecord &record) {
    // The body must be set up first, because MSGReset keeps the body it finds. For the same reason
    // a record that already owns storage must not come here: its block would be lost.
    BAInit(record.body);
    if (!MSGReset(record)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGReset(MsgRecord &record) {
    // The body is saved around the memset so that its storage serves the next message. The other
    // fields become zero, the pointers of the property arrays too; what they pointed to is not
    // freed and remains the caller's.
    const ByteArray body = record.body;
    std::memset(&record, 0, sizeof(record));
    record.body = body;
    record.version = MSG_VERSION;
    // The placeholder is a frame of its length word alone, the number as it lies in memory.
    if (!BAReset(record.body) || !BAAddDWord(record.body, MSG_LENGTH_SIZE)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

// Frees the frame buffer alone; property arrays and blocks handed out by unpacking belong to the
// caller. The version becomes 0, so MSGReset has to run before the record can pack again; MsgInit
// is not needed, since BAFree leaves a valid empty body.
bool MsgRelease(MsgRecord &record) {
    BAFree(record.body);
    std::memset(&record, 0, sizeof(record));
    return true;
}

// The MSGAdd functions turn a number into network order before the byte array stores it as it lies
// in memory, and the MSGGet functions turn it back. Code that packs fields goes through them and
// not through the BA functions.
bool MSGAddDWord(MsgRecord &record, uint32_t value) {
    if (!BAAddDWord(record.body, htonl(value))) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGAddWord(MsgRecord &record, uint16_t value) {
    if (!BAAddWord(record.body, htons(value))) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

// The value is read into a local first, so a failed read leaves the caller's variable as it was.
bool MSGGetDWord(MsgRecord &record, uint32_t *value) {
    uint32_t raw;
    if (!BAGetDWord(record.body, &raw)) {
        RV_REPORT_CALLER();
        return false;
    }
    *value = ntohl(raw);
    return true;
}

bool MSGGetWord(MsgRecord &record, uint16_t *value) {
    uint16_t raw;
    if (!BAGetWord(record.body, &raw)) {
        RV_REPORT_CALLER();
        return false;
    }
    *value = ntohs(raw);
    return true;
}

// Two overloads share this name and differ in direction by the order of their arguments: (source,
// n) writes into the frame, (n, destination) reads out of it. The bytes are copied without any
// conversion.
bool MSGCopyObject(MsgRecord &record, const void *source, uint32_t n) {
    if (!BAAddArray(record.body, source, n)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGCopyObject(MsgRecord &record, uint32_t n, void *destination) {
    if (!BAGetArray(record.body, destination, n)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

// Copies n bytes out of the frame into a new block of the larger of n and size bytes, zeroed
// beyond the copy. A string with n = 5 and size = 6 thus has a zero at index 5. The caller
// releases the block with free; after a failure *block is null.
bool MSGGetObject(MsgRecord &record, void **block, uint32_t n, uint32_t size) {
    *block = nullptr;
    void *fresh = nullptr;
    // A length from the wire is checked against the frame before anything is allocated.
    if (n <= Remaining(record)) {
        const size_t bytes = n > size ? n : size;
        // At least one byte is allocated, so that an empty object also gives a pointer that is not
        // null.
        fresh = std::calloc(bytes > 0 ? bytes : 1, 1);
        if (fresh == nullptr) {
            RV_REPORT_CALLER();
            return false;
        }
    }
    // With too few bytes left nothing was allocated, and the read is tried all the same for the
    // sake of its report.
    if (fresh == nullptr || !MSGCopyObject(record, n, fresh)) {
        if (fresh == nullptr) {
            // One byte is enough, because BAGetArray compares the length before it copies.
            uint8_t none;
            (void)MSGCopyObject(record, n, &none);  // fails on the short frame and reports it
        }
        std::free(fresh);
        RV_REPORT_CALLER();
        return false;
    }
    *block = fresh;
    return true;
}

bool MSGIgnorObject(MsgRecord &record, uint32_t n) {
    // The sum is formed in 64 bits and held at the 32-bit maximum. A wrapped sum could land back
    // inside the frame, and items would be read a second time.
    const uint64_t target = static_cast<uint64_t>(BAGetCursor(record.body)) + n;
    if (!BASeek(record.body, target > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(target))) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

// Adds one item: the 20-byte head, then the value in the form its type asks for. A VT_UI4 item
// takes 24 bytes, a VT_NULL item 28. A failure can leave a part of the item in the body, so the
// whole frame has to be given up then. Every form here must match what MSGUnpackVariant reads.
bool MSGPackVariant(MsgRecord &record, uint32_t kind, uint32_t id, int32_t length, const MQPROPVARIANT &value,
                    MqStatus status) {
    bool ok = MSGAddDWord(record, kind) && MSGAddDWord(record, id) && MSGAddWord(record, value.vt) &&
              MSGAddWord(record, value.wReserved1) && MSGAddWord(record, value.wReserved2) &&
              MSGAddWord(record, value.wReserved3) && MSGAddDWord(record, static_cast<uint32_t>(status));
    if (ok) {
        switch (value.vt) {
        // VT_NULL has two zero words where other types have their two lengths; the reader consumes
        // both.
        case VT_NULL: ok = MSGAddDWord(record, 0) && MSGAddDWord(record, 0); break;
        case VT_I2:
        // The signed and unsigned types share their bits, so one union member serves both. The
        // second word fills the value up to 4 bytes.
        case VT_UI2: ok = MSGAddWord(record, value.uiVal) && MSGAddWord(record, 0); break;
        case VT_I4:
        case VT_UI4: ok = MSGAddDWord(record, value.ulVal); break;
        // The boolean is widened with its sign: -1 travels as 0xFFFFFFFF and 0 as 0. The reader
        // keeps the low 16 bits.
        case VT_BOOL: ok = MSGAddDWord(record, static_cast<uint32_t>(static_cast<int32_t>(value.boolVal))); break;
        // Four bytes of the value area go out as they lie in memory, without a change of byte
        // order, and come back the same way.
        case VT_UI1: ok = MSGCopyObject(record, &value.raw, 4); break;
        case VT_LPSTR:
        case VT_LPWSTR: ok = PackString(record, id, length, value); break;
        case VT_CLSID: {
            // The pointer is used without a check, so a VT_CLSID value must have its GUID;
            // MSGPackAPIParamGuid supplies one for null.
            const GUID &g = *value.puuid;
            ok = MSGAddDWord(record, 16) && MSGAddDWord(record, 16) && MSGAddDWord(record, g.Data1) &&
                 MSGAddWord(record, g.Data2) && MSGAddWord(record, g.Data3) &&
                 MSGCopyObject(record, g.Data4, sizeof(g.Data4));
            break;
        }
        case VT_VECTOR_UI1:
            // For a 4096-byte receive buffer the two words are 0 and 4096, and the item ends after
            // 28 bytes.
            if (id == PROPID_M_BODY && record.opcode == OP_RECEIVE_MESSAGE) {
                // Only the size of the receive buffer travels.
                ok = MSGAddDWord(record, 0) && MSGAddDWord(record, value.caub.cElems);
            } else {
                // With 0 elements the pointer may be null, since BAAddArray copies nothing for a
                // length of 0.
                ok = MSGAddDWord(record, value.caub.cElems) && MSGAddDWord(record, value.caub.cElems) &&
                     MSGCopyObject(record, value.caub.pElems, value.caub.cElems);
            }
            break;
        case VT_VECTOR_UI4:
            ok = MSGAddDWord(record, value.caul.cElems) && MSGAddDWord(record, value.caul.cElems);
            for (uint32_t i = 0; ok && i < value.caul.cElems; ++i) ok = MSGAddDWord(record, value.caul.pElems[i]);
            break;
        default:
            // The item's head is already in the frame at this point, so the caller must not send
            // it.
            RV_REPORT_MESSAGE(7, "", static_cast<int>(value.vt));
            return false;
        }
    }
    if (!ok) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGPackAPIParamDWord(MsgRecord &record, uint32_t id, uint32_t value) {
    MQPROPVARIANT v;
    // Clearing the value first makes the three reserved words travel as zeros and leaves no stray
    // bytes in the union.
    std::memset(&v, 0, sizeof(v));
    v.vt = VT_UI4;
    v.ulVal = value;
    if (!MSGPackVariant(record, ITEM_API_PARAM, id, -1, v, 0)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGPackAPIParamHandle(MsgRecord &record, uint32_t id, uint32_t handle) {
    // A handle is a 32-bit number on the wire, with the same item form as any other number.
    if (!MSGPackAPIParamDWord(record, id, handle)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGPackAPIParamWStr(MsgRecord &record, uint32_t id, const char *text) {
    // Null adds no item and counts as success, while an empty string does add one, with both
    // length words 0.
    if (text == nullptr) return true;
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof(v));
    v.vt = VT_LPWSTR;
    // The cast is needed because MQPROPVARIANT serves input and output alike; packing just reads
    // through the pointer.
    v.pszVal = const_cast<char *>(text);
    if (!MSGPackVariant(record, ITEM_API_PARAM, id, -1, v, 0)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGPackAPIParamCaul(MsgRecord &record, uint32_t id, uint32_t count, const uint32_t *values) {
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof(v));
    v.vt = VT_VECTOR_UI4;
    // Null values force the count to 0, so that the packing loop never follows the null pointer.
    v.caul.cElems = values != nullptr ? count : 0;
    v.caul.pElems = const_cast<uint32_t *>(values);
    if (!MSGPackVariant(record, ITEM_API_PARAM, id, -1, v, 0)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGPackAPIParamGuid(MsgRecord &record, uint32_t id, const GUID *guid) {
    // The stand-by GUID is declared at function level because v.puuid may point to it until
    // MSGPackVariant returns.
    GUID none{};
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof(v));
    v.vt = VT_CLSID;
    v.puuid = const_cast<GUID *>(guid != nullptr ? guid : &none);
    if (!MSGPackVariant(record, ITEM_API_PARAM, id, -1, v, 0)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGPackPrivateObject(MsgRecord &record, uint32_t id, const uint8_t *block, uint32_t length) {
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof(v));
    // Null and an empty block stay distinct on the wire: the first is VT_NULL, the second a byte
    // vector of length 0.
    if (block == nullptr) {
        v.vt = VT_NULL;
    } else {
        v.vt = VT_VECTOR_UI1;
        v.caub.cElems = length;
        v.caub.pElems = const_cast<uint8_t *>(block);
    }
    if (!MSGPackVariant(record, ITEM_API_PARAM, id, -1, v, 0)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGPack(MsgRecord &r) {
    // Writes the frame from offset 0 in one && chain, whose order is the frame's layout: ten
    // header words, the flags when set, the opcode's parameters, then the three property arrays.
    // The first word is a 0 that holds the place of the length, which is known after the last
    // item.
    const bool ok = BAReset(r.body) && MSGAddDWord(r, 0) && MSGAddDWord(r, r.version) && MSGAddDWord(r, r.opcode) &&
                    MSGAddDWord(r, r.reserved1) && MSGAddDWord(r, r.reserved2) && MSGAddDWord(r, r.reserved3) &&
                    MSGAddDWord(r, r.reserved4) && MSGAddDWord(r, r.reserved5) &&
                    MSGAddDWord(r, static_cast<uint32_t>(r.status)) && MSGAddDWord(r, r.reserved6) &&
                    (r.flags == 0 || MSGPackAPIParamDWord(r, API_FLAGS, r.flags)) && PackOpcodeParameters(r) &&
                    (r.opcode == OP_LOCATE_NEXT || PackArray(r, ITEM_PROP, r.objectProps, false)) &&
                    PackArray(r, ITEM_MSG_PROP, r.msgProps, true) && PackArray(r, ITEM_EXTRA_PROP, r.extraProps, false);
    if (!ok) {
        RV_REPORT_CALLER();
        return false;
    }
    // The cursor stands behind the last item, so it is the frame length. OP_LOCATE_END without
    // flags or properties gives 40 + 24 = 64.
    const uint32_t total = BAGetCursor(r.body);
    // This overwrites the first four bytes and leaves the cursor at 4; the items behind them are
    // not touched.
    if (!BAReset(r.body) || !MSGAddDWord(r, total)) {
        RV_REPORT_CALLER();
        return false;
    }
    r.length = total;
    return true;
}

bool MSGUnpack(MsgRecord &r) {
    UnpackState state(r);
    if (!BAReset(r.body) || !MSGGetDWord(r, &r.length)) {
        RV_REPORT_CALLER();
        return false;
    }
    if (r.length > BAGetSize(r.body)) {
        RV_REPORT_MESSAGE(2, "", r.length + 1, BAGetSize(r.body));
        return false;
    }
    uint32_t version = 0;
    if (!MSGGetDWord(r, &version)) {
        RV_REPORT_CALLER();
        return false;
    }
    if (version != MSG_VERSION) {
        RV_REPORT_MESSAGE(8, "", MSG_VERSION, version);
        return false;
    }
    r.version = version;
    uint32_t status = 0;
    if (!MSGGetDWord(r, &r.opcode) || !MSGGetDWord(r, &r.reserved1) || !MSGGetDWord(r, &r.reserved2) ||
        !MSGGetDWord(r, &r.reserved3) || !MSGGetDWord(r, &r.reserved4) || !MSGGetDWord(r, &r.reserved5) ||
        !MSGGetDWord(r, &status) || !MSGGetDWord(r, &r.reserved6)) {
        RV_REPORT_CALLER();
        return false;
    }
    r.status = static_cast<MqStatus>(status);
    state.TakeOpcode(r.opcode);

    uint32_t kind = 0, id = 0;
    switch (UnpackItems(r, state, &kind, &id)) {
    case ItemOutcome::Ok: return true;
    case ItemOutcome::CalleeFailed: RV_REPORT_CALLER(); break;
    case ItemOutcome::UnknownKind: RV_REPORT_MESSAGE(11, "", kind); break;
    case ItemOutcome::UnknownApiParam: RV_REPORT_MESSAGE(12, "", id); break;
    case ItemOutcome::OutOfBoundary: RV_REPORT_ERROR(GetErrorText(9), ""); break;
    case ItemOutcome::WrongOrder: RV_REPORT_ERROR(GetErrorText(13), ""); break;
    }
    return false;
}

bool MSGUnpackVariant(MsgRecord &record, uint32_t direction, MQPROPVARIANT *value, MqStatus *status,
                      int64_t stringRoom) {
    // The caller's type must be saved before the reply's type replaces it. It alone tells whether
    // the value has memory of its own, and of what kind, or whether a block must be allocated.
    const VARTYPE callerType = value->vt;
    uint16_t vt = 0, r1 = 0, r2 = 0, r3 = 0;
    uint32_t itemStatus = 0;
    if (!MSGGetWord(record, &vt) || !MSGGetWord(record, &r1) || !MSGGetWord(record, &r2) ||
        !MSGGetWord(record, &r3) || !MSGGetDWord(record, &itemStatus)) {
        RV_REPORT_CALLER();
        return false;
    }
    // The type, the reserved words and the status are taken from the reply even when the direction
    // keeps the value itself from being stored.
    value->vt = vt;
    value->wReserved1 = r1;
    value->wReserved2 = r2;
    value->wReserved3 = r3;
    if (status != nullptr) *status = static_cast<MqStatus>(itemStatus);
    const bool store = IsOutputDirection(direction);

    bool ok = true;
    uint32_t word = 0, len1 = 0, len2 = 0;
    uint16_t half = 0;
    switch (vt) {
    case VT_NULL:
        ok = MSGGetDWord(record, &word) && MSGGetDWord(record, &word);
        // Whole value area: on this system it also covers a vector's pointer.
        if (ok) std::memset(&value->raw, 0, sizeof(*value) - offsetof(MQPROPVARIANT, raw));
        break;
    case VT_I2:
    case VT_UI2:
        // r1 has already been stored in the value and serves here to swallow the filling word.
        ok = MSGGetWord(record, &half) && MSGGetWord(record, &r1);
        if (ok && store) value->uiVal = half;
        break;
    case VT_I4:
    case VT_UI4:
        ok = MSGGetDWord(record, &word);
        if (ok && store) value->ulVal = word;
        break;
    case VT_BOOL:
        ok = MSGGetDWord(record, &word);
        // The low 16 bits restore the boolean: 0xFFFFFFFF becomes -1 again.
        if (ok && store) value->boolVal = static_cast<int16_t>(word & 0xFFFF);
        break;
    case VT_UI1: {
        uint8_t bytes[4];
        ok = MSGCopyObject(record, sizeof(bytes), bytes);
        if (ok && store) std::memcpy(&value->raw, bytes, sizeof(bytes));
        break;
    }
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_VECTOR_UI1:
    case VT_VECTOR_UI4:
    case VT_CLSID:
        // These types share two length words: len1 counts the bytes that follow in the frame, and
        // the readers use len2 as the text length or as a wish for a larger block.
        ok = MSGGetDWord(record, &len1) && MSGGetDWord(record, &len2);
        if (!ok) break;
        // A GUID is read as a fixed 16 bytes, so any other length would put the cursor in the
        // wrong place for the next item.
        if (vt == VT_CLSID && len1 != 16) {
            RV_REPORT_MESSAGE(14, "", 16, static_cast<int>(len1));
            return false;
        }
        // An input value is stepped over, and the caller's pointer is neither followed nor
        // replaced.
        if (!store) {
            ok = MSGIgnorObject(record, vt == VT_CLSID ? 16 : len1);
            break;
        }
        // The value's union members share storage. Without this check a string pointer could be
        // taken for the count and pointer of a vector.
        if (!CallerTakes(callerType, vt)) {
            value->vt = callerType;  // the caller's memory stays described as it was
            RV_REPORT_MESSAGE(7, "", static_cast<int>(vt));
            return false;
        }
        {
            Misfit misfit;
            Step step;
            if (IsString(vt))
                step = UnpackString(record, callerType, value, len1, len2, stringRoom, misfit);
            else if (vt == VT_CLSID)
                step = UnpackGuid(record, callerType, value, misfit);
            else if (vt == VT_VECTOR_UI1)
                step = UnpackByteVector(record, callerType, value, len1, len2, misfit);
            else
                step = UnpackNumberVector(record, callerType, value, len1, misfit);
            // The readers stay silent about a misfit, so message 2 is made here, once for all four
            // of them.
            if (step == Step::TooLarge) {
                RV_REPORT_MESSAGE(2, "", misfit.expected, misfit.found);
                return false;
            }
            ok = step == Step::Ok;
        }
        break;
    default:
        RV_REPORT_MESSAGE(7, "", static_cast<int>(vt));
        return false;
    }
    if (!ok) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGGetDWordProp(MsgRecord &record, uint32_t direction, uint32_t *value) {
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof(v));
    // The cleared VT_UI4 value has no memory attached, so a string, vector or GUID reply is
    // refused. A VT_NULL reply ends with *value set to 0.
    v.vt = VT_UI4;
    if (!MSGUnpackVariant(record, direction, &v, nullptr)) {
        RV_REPORT_CALLER();
        return false;
    }
    *value = v.ulVal;
    return true;
}

bool MSGGetHandleProp(MsgRecord &record, uint32_t direction, uint32_t *handle) {
    if (!MSGGetDWordProp(record, direction, handle)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGGetWStrProp(MsgRecord &record, uint32_t direction, char *buffer, int64_t room) {
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof(v));
    v.vt = VT_LPWSTR;
    // The text is written straight through this pointer, so nothing is copied back afterwards.
    // With a null buffer the type is still VT_LPWSTR and the room 0: a string reply then fails
    // with message 2 and no block is allocated.
    v.pszVal = buffer;
    if (!MSGUnpackVariant(record, direction, &v, nullptr, buffer != nullptr ? room : 0)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool MSGGetGuidProp(MsgRecord &record, uint32_t direction, GUID *guid) {
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof(v));
    v.vt = VT_CLSID;
    // The GUID is written through this pointer. When it is null, UnpackGuid answers with a misfit
    // of 0 against 16.
    v.puuid = guid;
    if (!MSGUnpackVariant(record, direction, &v, nullptr)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

// Looks an id up in the array of the given kind; another kind, or an array without ids, gives
// false. *value is set on a hit and otherwise left alone; a caller that asks for mere presence may
// pass null.
bool MSGFindProp(const MsgRecord &record, uint32_t kind, uint32_t id, MQPROPVARIANT **value) {
    const PropArray *array = kind == ITEM_PROP         ? &record.objectProps
                             : kind == ITEM_MSG_PROP   ? &record.msgProps
                             : kind == ITEM_EXTRA_PROP ? &record.extraProps
                                                       : nullptr;
    if (array == nullptr || array->ids == nullptr) return false;
    bool found = false;
    // The loop does not stop at the first hit, so for a repeated id the last entry is returned.
    for (uint32_t i = 0; i < array->count; ++i) {
        if (array->ids[i] != id) continue;
        found = true;
        if (value != nullptr) *value = &array->values[i];
    }
    return found;
}

// Gives the length for a message property string. -1 means that no length applies and the text is
// to be measured: the property is not an output of this opcode or has no companion. 0 means an
// output string whose companion is missing, so nothing is sent and no reply text fits. Otherwise
// the companion's number counts, for example 250.
int32_t MSGGetPropLength(const MsgRecord &record, uint32_t id) {
    if (!IsOutputDirection(GetPropertyDirection(record.opcode, id))) return -1;
    uint32_t companion;
    switch (id) {
    case PROPID_M_LABEL: companion = PROPID_M_LABEL_LEN; break;
    case PROPID_M_RESP_QUEUE: companion = PROPID_M_RESP_QUEUE_LEN; break;
    case PROPID_M_ADMIN_QUEUE: companion = PROPID_M_ADMIN_QUEUE_LEN; break;
    case PROPID_M_DEST_QUEUE: companion = PROPID_M_DEST_QUEUE_LEN; break;
    case PROPID_M_XACT_STATUS_QUEUE: companion = PROPID_M_XACT_STATUS_QUEUE_LEN; break;
    default: return -1;
    }
    MQPROPVARIANT *value = nullptr;
    if (!MSGFindProp(record, ITEM_MSG_PROP, companion, &value)) return 0;
    return static_cast<int32_t>(value->ulVal);
}

// Converts byte by byte through one of the two tables, outward for direction 1 and inward for any
// other value. Source and destination may be the same memory, as both the packing and the
// unpacking use it: each byte is read before its own place is written.
void MSGConvertChars(const void *source, void *destination, uint32_t n, int direction) {
    const uint8_t *table = direction == 1 ? outboundCodeTable : inboundCodeTable;
    const uint8_t *from = static_cast<const uint8_t *>(source);
    uint8_t *to = static_cast<uint8_t *>(destination);
    for (uint32_t i = 0; i < n; ++i) to[i] = table[from[i]];
}

// XORs the key over the buffer at every start position, so the passes overlap. With n = 3 and k =
// 2, byte 0 takes key[0], byte 1 takes key[1] and key[0], and byte 2 takes key[1]. Since XOR
// undoes itself in any order, a second call with the same key restores the bytes.
void MSGScramble(uint8_t *buffer, int32_t n, const uint8_t *key, int32_t k) {
    if (n <= 0 || k <= 0) return;
    // A text shorter than the key has no full window, so each byte takes the key byte at its own
    // index.
    if (n < k) {
        for (int32_t i = 0; i < n; ++i) buffer[i] ^= key[i];
        return;
    }
    // The last start is n - k, which keeps s + i below n. For n equal to k there is one pass.
    for (int32_t s = 0; s <= n - k; ++s)
        for (int32_t i = 0; i < k; ++i) buffer[s + i] ^= key[i];
}

bool MSGParseScrambleKey(const char *text, uint8_t key[MSG_SCRAMBLE_KEY_LENGTH]) {
    // The text must be exactly two hex digits per key byte, in either case; a prefix, a blank or a
    // separator makes it unusable.
    if (text == nullptr || std::strlen(text) != 2 * MSG_SCRAMBLE_KEY_LENGTH) return false;
    // The digits go into a local array first, so that a bad character halfway leaves the caller's
    // key unchanged.
    uint8_t parsed[MSG_SCRAMBLE_KEY_LENGTH];
    for (int i = 0; i < 2 * MSG_SCRAMBLE_KEY_LENGTH; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        // The first digit of a pair is the high half: "4f" gives 0x40, then 0x4F.
        if (i % 2 == 0) parsed[i / 2] = static_cast<uint8_t>(digit << 4);
        else parsed[i / 2] = static_cast<uint8_t>(parsed[i / 2] | digit);
    }
    std::memcpy(key, parsed, sizeof(parsed));
    return true;
}

bool MSGReadScrambleKeySetting(uint8_t key[MSG_SCRAMBLE_KEY_LENGTH]) {
    const char *setting = std::getenv("WENDMARK_SCRAMBLE_KEY");
    // Unset and empty are treated alike and take the built-in text. A setting that is present but
    // malformed does not fall back to it: the function returns false, and strings that need the
    // key cannot be packed.
    if (setting == nullptr || *setting == '\0') setting = MSG_DEFAULT_SCRAMBLE_KEY;
    return MSGParseScrambleKey(setting, key);
}

namespace {
// The order of the members matters: they are initialised as declared, so bytes is zeroed first and
// then filled by the call that sets usable. With usable in front, the zeroing would wipe the key
// just read.
struct ScrambleKey {
    uint8_t bytes[MSG_SCRAMBLE_KEY_LENGTH];
    bool usable;
    ScrambleKey() : bytes{}, usable(MSGReadScrambleKeySetting(bytes)) {}
};
}  // namespace

const uint8_t *MSGScrambleKey() {
    // The setting is read on the first call, once even when several threads arrive together; a
    // later change of the environment has no effect. The pointer returned stays valid until the
    // process ends.
    static const ScrambleKey key;
    return key.usable ? key.bytes : nullptr;
}
