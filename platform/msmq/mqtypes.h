// Data types and published values of the MSMQ-style queue API: message property sets,
// typed property values, property ids, access and action codes, and status codes.
// The implementations of the calls (platform/msmq over the local store or, on Windows, the
// MSMQ runtime; and the Remote queue client) and their callers share these declarations; the
// calls themselves are declared by each implementation.
//
// Two forms: the runtime's own mq.h, for code built with WENDMARK_MSMQ_RUNTIME on Windows
// (the native driver, which calls the runtime), and the declarations below everywhere else.
// The Remote queue client needs the second on Windows too: it defines the MSMQ call names
// itself, over its own 32-bit gateway handles, and must not meet the runtime's declarations.
#pragma once

#include <cstdint>

#include "platform/win/win.h"

#if defined(_WIN32) && defined(WENDMARK_MSMQ_RUNTIME)
#include "platform/msmq/windows/mq_runtime.h"
#else

typedef uint32_t PROPID;
typedef uint16_t VARTYPE;
typedef HRESULT MqStatus;  // 0 success; 0xC00E.... failures; 0x400E.... information

// Counts and 32-bit values are ULONG in the published declarations: 32 bits on every
// platform, but an unsigned long on Windows. These name the width, so that the code that
// fills them from 32-bit wire fields is the same on both sides.
struct CAUB {  // counted vector of bytes
    uint32_t cElems;
    uint8_t *pElems;
};
struct CAUL {  // counted vector of 32-bit values
    uint32_t cElems;
    uint32_t *pElems;
};

/// Typed value: vt, three reserved words, then eight bytes of value.
struct MQPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        int16_t boolVal;
        int32_t lVal;
        uint32_t ulVal;
        char *pszVal;
        WCHAR *pwszVal;
        CLSID *puuid;
        CAUB caub;
        CAUL caul;
        uint64_t raw;
    };
};

/// A message property set: count ids, values and (optionally) statuses.
struct MQMSGPROPS {
    DWORD cProp;
    PROPID *aPropID;
    MQPROPVARIANT *aPropVar;
    HRESULT *aStatus;
};

// Value types.
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_CLSID = 72,
    VT_VECTOR = 0x1000,
};

// Message property ids.
enum : PROPID {
    PROPID_M_CLASS = 1,
    PROPID_M_MSGID = 2,
    PROPID_M_CORRELATIONID = 3,
    PROPID_M_PRIORITY = 4,
    PROPID_M_DELIVERY = 5,
    PROPID_M_ACKNOWLEDGE = 6,
    PROPID_M_JOURNAL = 7,
    PROPID_M_APPSPECIFIC = 8,
    PROPID_M_BODY = 9,
    PROPID_M_BODY_SIZE = 10,
    PROPID_M_LABEL = 11,
    PROPID_M_LABEL_LEN = 12,
    PROPID_M_TIME_TO_REACH_QUEUE = 13,
    PROPID_M_TIME_TO_BE_RECEIVED = 14,
    PROPID_M_RESP_QUEUE = 15,
    PROPID_M_RESP_QUEUE_LEN = 16,
    PROPID_M_ADMIN_QUEUE = 17,
    PROPID_M_ADMIN_QUEUE_LEN = 18,
    PROPID_M_VERSION = 19,
    PROPID_M_SENDERID = 20,
    PROPID_M_SENDERID_LEN = 21,
    PROPID_M_SENDERID_TYPE = 22,
    PROPID_M_PRIV_LEVEL = 23,
    PROPID_M_AUTH_LEVEL = 24,
    PROPID_M_AUTHENTICATED = 25,
    PROPID_M_HASH_ALG = 26,
    PROPID_M_ENCRYPTION_ALG = 27,
    PROPID_M_SENDER_CERT = 28,
    PROPID_M_SENDER_CERT_LEN = 29,
    PROPID_M_SRC_MACHINE_ID = 30,
    PROPID_M_SENTTIME = 31,
    PROPID_M_ARRIVEDTIME = 32,
    PROPID_M_DEST_QUEUE = 33,
    PROPID_M_DEST_QUEUE_LEN = 34,
    PROPID_M_EXTENSION = 35,
    PROPID_M_EXTENSION_LEN = 36,
    PROPID_M_SECURITY_CONTEXT = 37,
    PROPID_M_CONNECTOR_TYPE = 38,
    PROPID_M_XACT_STATUS_QUEUE = 39,
    PROPID_M_XACT_STATUS_QUEUE_LEN = 40,
    PROPID_M_TRACE = 41,
    PROPID_M_BODY_TYPE = 42,
    PROPID_M_DEST_SYMM_KEY = 43,
    PROPID_M_DEST_SYMM_KEY_LEN = 44,
    PROPID_M_SIGNATURE = 45,
    PROPID_M_SIGNATURE_LEN = 46,
    PROPID_M_PROV_TYPE = 47,
    PROPID_M_PROV_NAME = 48,
    PROPID_M_PROV_NAME_LEN = 49,
};
constexpr uint32_t PROPID_M_MSGID_SIZE = 20;
constexpr uint32_t PROPID_M_CORRELATIONID_SIZE = 20;

// Access, share and action codes; delivery and journal values.
constexpr DWORD MQ_RECEIVE_ACCESS = 0x00000001;
constexpr DWORD MQ_SEND_ACCESS = 0x00000002;
constexpr DWORD MQ_PEEK_ACCESS = 0x00000020;
constexpr DWORD MQ_DENY_NONE = 0x00000000;
constexpr DWORD MQ_DENY_RECEIVE_SHARE = 0x00000001;
constexpr DWORD MQ_ACTION_RECEIVE = 0x00000000;
constexpr DWORD MQ_ACTION_PEEK_CURRENT = 0x80000000;
constexpr DWORD MQ_ACTION_PEEK_NEXT = 0x80000001;
constexpr uint8_t MQMSG_DELIVERY_EXPRESS = 0;
constexpr uint8_t MQMSG_DELIVERY_RECOVERABLE = 1;
constexpr uint8_t MQMSG_JOURNAL_NONE = 0;
constexpr uint8_t MQMSG_DEADLETTER = 1;
constexpr uint8_t MQMSG_JOURNAL = 2;
/// The transaction argument value that makes one message its own transaction.
constexpr uintptr_t MQ_SINGLE_MESSAGE_VALUE = 3;

// Status codes.
constexpr HRESULT MQ_OK = 0;
constexpr HRESULT MQ_INFORMATION_PROPERTY = static_cast<HRESULT>(0x400E0001);
constexpr HRESULT MQ_INFORMATION_ILLEGAL_PROPERTY = static_cast<HRESULT>(0x400E0002);
constexpr HRESULT MQ_INFORMATION_PROPERTY_IGNORED = static_cast<HRESULT>(0x400E0003);
constexpr HRESULT MQ_INFORMATION_UNSUPPORTED_PROPERTY = static_cast<HRESULT>(0x400E0004);
constexpr HRESULT MQ_INFORMATION_DUPLICATE_PROPERTY = static_cast<HRESULT>(0x400E0005);
constexpr HRESULT MQ_INFORMATION_FORMATNAME_BUFFER_TOO_SMALL = static_cast<HRESULT>(0x400E0009);
constexpr HRESULT MQ_ERROR = static_cast<HRESULT>(0xC00E0001);
constexpr HRESULT MQ_ERROR_PROPERTY = static_cast<HRESULT>(0xC00E0002);
constexpr HRESULT MQ_ERROR_QUEUE_NOT_FOUND = static_cast<HRESULT>(0xC00E0003);
constexpr HRESULT MQ_ERROR_QUEUE_EXISTS = static_cast<HRESULT>(0xC00E0005);
constexpr HRESULT MQ_ERROR_INVALID_PARAMETER = static_cast<HRESULT>(0xC00E0006);
constexpr HRESULT MQ_ERROR_INVALID_HANDLE = static_cast<HRESULT>(0xC00E0007);
constexpr HRESULT MQ_ERROR_OPERATION_CANCELLED = static_cast<HRESULT>(0xC00E0008);
constexpr HRESULT MQ_ERROR_SHARING_VIOLATION = static_cast<HRESULT>(0xC00E0009);
constexpr HRESULT MQ_ERROR_SERVICE_NOT_AVAILABLE = static_cast<HRESULT>(0xC00E000B);
constexpr HRESULT MQ_ERROR_MACHINE_NOT_FOUND = static_cast<HRESULT>(0xC00E000D);
constexpr HRESULT MQ_ERROR_ILLEGAL_QUEUE_PATHNAME = static_cast<HRESULT>(0xC00E0014);
constexpr HRESULT MQ_ERROR_ILLEGAL_PROPERTY_VALUE = static_cast<HRESULT>(0xC00E0018);
constexpr HRESULT MQ_ERROR_ILLEGAL_PROPERTY_VT = static_cast<HRESULT>(0xC00E0019);
constexpr HRESULT MQ_ERROR_BUFFER_OVERFLOW = static_cast<HRESULT>(0xC00E001A);
constexpr HRESULT MQ_ERROR_IO_TIMEOUT = static_cast<HRESULT>(0xC00E001B);
constexpr HRESULT MQ_ERROR_ILLEGAL_CURSOR_ACTION = static_cast<HRESULT>(0xC00E001C);
constexpr HRESULT MQ_ERROR_ILLEGAL_FORMATNAME = static_cast<HRESULT>(0xC00E001E);
constexpr HRESULT MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL = static_cast<HRESULT>(0xC00E001F);
constexpr HRESULT MQ_ERROR_ACCESS_DENIED = static_cast<HRESULT>(0xC00E0025);
constexpr HRESULT MQ_ERROR_INSUFFICIENT_RESOURCES = static_cast<HRESULT>(0xC00E0027);
constexpr HRESULT MQ_ERROR_USER_BUFFER_TOO_SMALL = static_cast<HRESULT>(0xC00E0028);
constexpr HRESULT MQ_ERROR_MESSAGE_STORAGE_FAILED = static_cast<HRESULT>(0xC00E002A);
constexpr HRESULT MQ_ERROR_ILLEGAL_PROPID = static_cast<HRESULT>(0xC00E0039);
constexpr HRESULT MQ_ERROR_ILLEGAL_PROPERTY_SIZE = static_cast<HRESULT>(0xC00E003B);
constexpr HRESULT MQ_ERROR_TRANSACTION_USAGE = static_cast<HRESULT>(0xC00E0050);

// Further published values used by the local runtime (platform/msmq) and the gateway.
constexpr ULONG MQ_MAX_MSG_LABEL_LEN = 250;  // label characters, without the terminator
constexpr uint8_t MQ_DEFAULT_PRIORITY = 3;
constexpr uint16_t MQMSG_CLASS_NORMAL = 0;
constexpr HRESULT MQ_ERROR_LABEL_TOO_LONG = static_cast<HRESULT>(0xC00E005D);
constexpr HRESULT MQ_ERROR_UNSUPPORTED_OPERATION = static_cast<HRESULT>(0xC00E006A);
constexpr HRESULT MQ_ERROR_UNSUPPORTED_ACCESS_MODE = static_cast<HRESULT>(0xC00E0045);
constexpr HRESULT MQ_ERROR_TRANSACTION_ENLIST = static_cast<HRESULT>(0xC00E0058);
constexpr HRESULT MQ_ERROR_QUEUE_DELETED = static_cast<HRESULT>(0xC00E005A);
constexpr HRESULT MQ_ERROR_INSUFFICIENT_PROPERTIES = static_cast<HRESULT>(0xC00E003F);

#endif  // WENDMARK_MSMQ_RUNTIME
