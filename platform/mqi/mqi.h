// The MQI: connection, queue, put, get and syncpoint calls of the message queue interface. On
// Windows they are the MQ library's own (mqic.dll, the client, unless the build names mqm.dll;
// loaded at the first call); elsewhere our library over the local store, as described below.
//
// Names, structure layouts (version 1) and values are the published ones, so that callers
// written here build unchanged against another MQI library; the sizes are checked at compile
// time on both sides.
//
// Every call reports through its last two arguments: *compCode is MQCC_OK, MQCC_WARNING or
// MQCC_FAILED, and *reason one of the MQRC_ values below (MQRC_NONE with MQCC_OK).
//
// Our library: queues are the queues of the local store (see qmgr/qmgr.h; directory
// WENDMARK_QM_DIR, or ${XDG_STATE_HOME:-$HOME/.local/state}/wendmark). An object opened as
// ObjectQMgrName M and ObjectName Q is the store queue "M\Q" (names compare without case); a
// blank ObjectQMgrName means the queue manager named at MQCONN.
//
// Messages written through the MSMQ-style API (platform/msmq/msmq.h) read as follows: the
// descriptor is the first MQMD_EXTENSION_TAG record of the message's extension, else
// MQMD_DEFAULT; MsgId is that record's unless it is none or all blanks, else "ZK7B" and the
// 20-byte MSMQ id; CorrelId is the record's, else the 20-byte correlation id and four blanks,
// or none when the message has no correlation id. Every message put here carries its
// descriptor as that one record, so MSMQ readers see it in PROPID_M_EXTENSION, with the first
// 20 bytes of MsgId and CorrelId as PROPID_M_MSGID and PROPID_M_CORRELATIONID. Persistent
// is recoverable, not persistent is express, and expiry carries over, both ways.
//
// Threads: a connection and its object handles are used by one thread at a time; different
// connections are independent and do not serialise on each other. Each connection has at
// most one unit of work: its syncpoint puts and gets, ended by MQCMIT or MQBACK (MQDISC
// commits it). A process that dies with a unit open has the unit's gets returned.
#pragma once

#include <cstdint>

#include "platform/mqmd/mqmd.h"

typedef uint32_t MQULONG;
typedef void MQVOID;
typedef MQLONG MQHCONN;
typedef MQLONG MQHOBJ;

typedef MQCHAR *PMQCHAR;
typedef MQLONG *PMQLONG;
typedef MQHCONN *PMQHCONN;
typedef MQHOBJ *PMQHOBJ;
typedef MQVOID *PMQVOID;

/// Object descriptor, version 1.
struct MQOD {
    MQCHAR4 StrucId;            // "OD  "
    MQLONG Version;             // MQOD_VERSION_1
    MQLONG ObjectType;          // MQOT_Q
    MQCHAR48 ObjectName;        // queue name
    MQCHAR48 ObjectQMgrName;    // owning queue manager; blank or empty: the connected one
    MQCHAR48 DynamicQName;      // model name of a dynamic queue (not used)
    MQCHAR12 AlternateUserId;   // not used
};
static_assert(sizeof(MQOD) == 168, "MQOD version 1 is 168 bytes");

/// Put-message options, version 1.
struct MQPMO {
    MQCHAR4 StrucId;            // "PMO "
    MQLONG Version;             // MQPMO_VERSION_1
    MQLONG Options;             // MQPMO_*
    MQLONG Timeout;             // reserved
    MQHOBJ Context;             // object handle of the input queue for context (not used)
    MQLONG KnownDestCount;      // out: 1 after a put to a local queue
    MQLONG UnknownDestCount;    // out
    MQLONG InvalidDestCount;    // out
    MQCHAR48 ResolvedQName;     // out: the queue put to
    MQCHAR48 ResolvedQMgrName;  // out: its queue manager
};
static_assert(sizeof(MQPMO) == 128, "MQPMO version 1 is 128 bytes");

/// Get-message options, version 1.
struct MQGMO {
    MQCHAR4 StrucId;            // "GMO "
    MQLONG Version;             // MQGMO_VERSION_1
    MQLONG Options;             // MQGMO_*
    MQLONG WaitInterval;        // milliseconds with MQGMO_WAIT, or MQWI_UNLIMITED
    MQLONG Signal1;             // not used
    MQLONG Signal2;             // not used
    MQCHAR48 ResolvedQName;     // out: the queue got from
};
// Version 1 ends at ResolvedQName (MQGMO_LENGTH_1); 100 bytes is version 3 (MQGMO_LENGTH_3), with
// the match options, group and segment fields, message token and returned length after it.
static_assert(sizeof(MQGMO) == 72, "MQGMO version 1 is 72 bytes");

// Completion codes.
constexpr MQLONG MQCC_OK = 0;
constexpr MQLONG MQCC_WARNING = 1;
constexpr MQLONG MQCC_FAILED = 2;
constexpr MQLONG MQCC_UNKNOWN = -1;

// Reason codes.
constexpr MQLONG MQRC_NONE = 0;
constexpr MQLONG MQRC_ALREADY_CONNECTED = 2002;
constexpr MQLONG MQRC_BACKED_OUT = 2003;
constexpr MQLONG MQRC_BUFFER_ERROR = 2004;
constexpr MQLONG MQRC_BUFFER_LENGTH_ERROR = 2005;
constexpr MQLONG MQRC_CONNECTION_BROKEN = 2009;
constexpr MQLONG MQRC_DATA_LENGTH_ERROR = 2010;
constexpr MQLONG MQRC_EXPIRY_ERROR = 2013;
constexpr MQLONG MQRC_HANDLE_NOT_AVAILABLE = 2017;
constexpr MQLONG MQRC_HCONN_ERROR = 2018;
constexpr MQLONG MQRC_HOBJ_ERROR = 2019;
constexpr MQLONG MQRC_SYNCPOINT_LIMIT_REACHED = 2024;
constexpr MQLONG MQRC_MD_ERROR = 2026;
constexpr MQLONG MQRC_MSG_TOO_BIG_FOR_Q = 2030;
constexpr MQLONG MQRC_NO_MSG_AVAILABLE = 2033;
constexpr MQLONG MQRC_NOT_OPEN_FOR_INPUT = 2037;
constexpr MQLONG MQRC_NOT_OPEN_FOR_OUTPUT = 2039;
constexpr MQLONG MQRC_OBJECT_TYPE_ERROR = 2043;
constexpr MQLONG MQRC_OD_ERROR = 2044;
constexpr MQLONG MQRC_OPTIONS_ERROR = 2046;
constexpr MQLONG MQRC_PERSISTENCE_ERROR = 2047;
constexpr MQLONG MQRC_PRIORITY_ERROR = 2050;
constexpr MQLONG MQRC_Q_DELETED = 2052;
constexpr MQLONG MQRC_OBJECT_NAME_ERROR = 2152;
constexpr MQLONG MQRC_Q_SPACE_NOT_AVAILABLE = 2056;
constexpr MQLONG MQRC_Q_MGR_NAME_ERROR = 2058;
constexpr MQLONG MQRC_Q_MGR_NOT_AVAILABLE = 2059;
constexpr MQLONG MQRC_STORAGE_NOT_AVAILABLE = 2071;
constexpr MQLONG MQRC_TRUNCATED_MSG_ACCEPTED = 2079;
constexpr MQLONG MQRC_TRUNCATED_MSG_FAILED = 2080;
constexpr MQLONG MQRC_UNKNOWN_OBJECT_NAME = 2085;
constexpr MQLONG MQRC_WAIT_INTERVAL_ERROR = 2090;
constexpr MQLONG MQRC_UNKNOWN_OBJECT_Q_MGR = 2086;
constexpr MQLONG MQRC_RESOURCE_PROBLEM = 2102;
constexpr MQLONG MQRC_PMO_ERROR = 2173;
constexpr MQLONG MQRC_GMO_ERROR = 2186;

// Handles.
constexpr MQHCONN MQHC_DEF_HCONN = 0;
constexpr MQHCONN MQHC_UNUSABLE_HCONN = -1;
constexpr MQHOBJ MQHO_UNUSABLE_HOBJ = -1;
constexpr MQHOBJ MQHO_NONE = 0;

// Open and close options.
constexpr MQLONG MQOO_INPUT_AS_Q_DEF = 0x00000001;
constexpr MQLONG MQOO_INPUT_SHARED = 0x00000002;
constexpr MQLONG MQOO_INPUT_EXCLUSIVE = 0x00000004;
constexpr MQLONG MQOO_BROWSE = 0x00000008;
constexpr MQLONG MQOO_OUTPUT = 0x00000010;
constexpr MQLONG MQOO_INQUIRE = 0x00000020;
constexpr MQLONG MQOO_SET = 0x00000040;
constexpr MQLONG MQOO_FAIL_IF_QUIESCING = 0x00002000;
constexpr MQLONG MQCO_NONE = 0x00000000;

// Put-message options.
constexpr MQLONG MQPMO_NONE = 0x00000000;
constexpr MQLONG MQPMO_SYNCPOINT = 0x00000002;
constexpr MQLONG MQPMO_NO_SYNCPOINT = 0x00000004;
constexpr MQLONG MQPMO_NEW_MSG_ID = 0x00000040;
constexpr MQLONG MQPMO_NEW_CORREL_ID = 0x00000080;
constexpr MQLONG MQPMO_NO_CONTEXT = 0x00004000;
constexpr MQLONG MQPMO_FAIL_IF_QUIESCING = 0x00002000;

// Get-message options.
constexpr MQLONG MQGMO_NONE = 0x00000000;
constexpr MQLONG MQGMO_NO_WAIT = 0x00000000;
constexpr MQLONG MQGMO_WAIT = 0x00000001;
constexpr MQLONG MQGMO_SYNCPOINT = 0x00000002;
constexpr MQLONG MQGMO_NO_SYNCPOINT = 0x00000004;
constexpr MQLONG MQGMO_BROWSE_FIRST = 0x00000010;
constexpr MQLONG MQGMO_BROWSE_NEXT = 0x00000020;
constexpr MQLONG MQGMO_ACCEPT_TRUNCATED_MSG = 0x00000040;
constexpr MQLONG MQGMO_FAIL_IF_QUIESCING = 0x00002000;

// Descriptor values (the message descriptor's are in platform/mqmd/mqmd.h).
constexpr MQLONG MQOD_VERSION_1 = 1;
constexpr MQLONG MQPMO_VERSION_1 = 1;
constexpr MQLONG MQGMO_VERSION_1 = 1;
constexpr MQLONG MQOT_Q = 1;
constexpr MQLONG MQWI_UNLIMITED = -1;

/// Default values (MQMD_DEFAULT is with the message descriptor).
inline constexpr MQOD MQOD_DEFAULT = {
    {'O', 'D', ' ', ' '}, MQOD_VERSION_1, MQOT_Q, {0}, {0}, "AMQ.*", {0}};
inline constexpr MQPMO MQPMO_DEFAULT = {
    {'P', 'M', 'O', ' '}, MQPMO_VERSION_1, MQPMO_NONE, -1, 0, 0, 0, 0, {0}, {0}};
inline constexpr MQGMO MQGMO_DEFAULT = {
    {'G', 'M', 'O', ' '}, MQGMO_VERSION_1, MQGMO_NO_WAIT, 0, 0, 0, {0}};

extern "C" {

/// Connects to a queue manager. Any non-empty name (up to 48 characters; blanks after the
/// name are ignored) connects to the local store under that name.
/// Out: *hConn, a new connection handle (never 0 or -1).
/// MQCC_FAILED with MQRC_Q_MGR_NAME_ERROR for a null or empty name,
/// MQRC_Q_MGR_NOT_AVAILABLE when the store cannot be opened, MQRC_STORAGE_NOT_AVAILABLE when
/// no connection can be made, MQRC_HCONN_ERROR for a null hConn place.
void MQCONN(PMQCHAR qMgrName, PMQHCONN hConn, PMQLONG compCode, PMQLONG reason);

/// Disconnects: commits the connection's open unit of work, closes its objects and sets
/// *hConn to MQHC_UNUSABLE_HCONN. MQCC_WARNING with MQRC_BACKED_OUT when the commit failed
/// (the unit was backed out); MQCC_FAILED with MQRC_HCONN_ERROR for a handle that is not
/// connected.
void MQDISC(PMQHCONN hConn, PMQLONG compCode, PMQLONG reason);

/// Opens a queue (objDesc: an MQOD with ObjectType MQOT_Q). options: MQOO_INPUT_AS_Q_DEF,
/// MQOO_INPUT_SHARED or MQOO_INPUT_EXCLUSIVE to get, MQOO_OUTPUT to put (either or both),
/// MQOO_BROWSE, MQOO_INQUIRE, MQOO_FAIL_IF_QUIESCING accepted. Out: *hObj (never 0 or -1).
/// MQCC_FAILED with MQRC_HCONN_ERROR, MQRC_OD_ERROR for a null or bad descriptor,
/// MQRC_OBJECT_TYPE_ERROR for a type other than a queue, MQRC_OPTIONS_ERROR for more than one
/// input option or none of input, output, browse, inquire and set, MQRC_UNKNOWN_OBJECT_NAME
/// when the store holds no such queue, MQRC_STORAGE_NOT_AVAILABLE, MQRC_HANDLE_NOT_AVAILABLE.
void MQOPEN(MQHCONN hConn, PMQVOID objDesc, MQLONG options, PMQHOBJ hObj, PMQLONG compCode,
            PMQLONG reason);

/// Closes an object handle (options MQCO_NONE) and sets *hObj to MQHO_UNUSABLE_HOBJ.
/// MQCC_FAILED with MQRC_HCONN_ERROR, or MQRC_HOBJ_ERROR for a handle not open on hConn.
void MQCLOSE(MQHCONN hConn, PMQHOBJ hObj, MQLONG options, PMQLONG compCode, PMQLONG reason);

/// Puts one message of bufferLength bytes. msgDesc in: Persistence (MQPER_PERSISTENT,
/// MQPER_NOT_PERSISTENT; MQPER_PERSISTENCE_AS_Q_DEF is not persistent), Expiry, CorrelId,
/// MsgId (MQMI_NONE or MQPMO_NEW_MSG_ID: a new id is assigned, 20 unique bytes and four
/// blanks), and the rest of the descriptor, which travels with the message. Out: MsgId.
/// putMsgOpts: MQPMO_SYNCPOINT puts in the connection's unit of work (visible at MQCMIT);
/// MQPMO_NO_SYNCPOINT or neither puts at once; out: ResolvedQName, ResolvedQMgrName.
/// MQCC_FAILED with MQRC_HCONN_ERROR, MQRC_HOBJ_ERROR, MQRC_NOT_OPEN_FOR_OUTPUT,
/// MQRC_MD_ERROR, MQRC_PMO_ERROR, MQRC_OPTIONS_ERROR (both syncpoint options),
/// MQRC_PERSISTENCE_ERROR, MQRC_EXPIRY_ERROR (zero or below -1), MQRC_PRIORITY_ERROR,
/// MQRC_BUFFER_LENGTH_ERROR, MQRC_BUFFER_ERROR (null buffer with a length),
/// MQRC_MSG_TOO_BIG_FOR_Q, MQRC_Q_DELETED (the queue was deleted since it was opened),
/// MQRC_STORAGE_NOT_AVAILABLE (no memory),
/// MQRC_Q_SPACE_NOT_AVAILABLE (the store is full: its disk, or the queue's map limit),
/// MQRC_RESOURCE_PROBLEM (the store could not write it).
void MQPUT(MQHCONN hConn, MQHOBJ hObj, PMQVOID msgDesc, PMQVOID putMsgOpts, MQLONG bufferLength,
           PMQVOID buffer, PMQLONG compCode, PMQLONG reason);

/// Gets (removes) the message at the head of the queue. msgDesc in: MsgId and CorrelId must be
/// none (MQMI_NONE, MQCI_NONE): selection by identifier is not provided, and a descriptor that
/// asks for it fails with MQRC_MD_ERROR rather than take another message. Out: the message's
/// descriptor (Expiry: the time left, or MQEI_UNLIMITED). getMsgOpts: MQGMO_WAIT waits up to
/// WaitInterval milliseconds (MQWI_UNLIMITED: without limit); MQGMO_SYNCPOINT gets in the
/// connection's unit of work (hidden from others, returned at MQBACK); MQGMO_ACCEPT_TRUNCATED_MSG
/// takes a message longer than the buffer; MQGMO_BROWSE_FIRST and MQGMO_BROWSE_NEXT are not
/// provided (MQRC_OPTIONS_ERROR); other options are ignored. Out: up to bufferLength bytes of
/// the body, *dataLength the body's full length.
/// MQCC_OK; MQCC_WARNING with MQRC_TRUNCATED_MSG_ACCEPTED (the first bufferLength bytes, the
/// message removed) or MQRC_TRUNCATED_MSG_FAILED (the first bufferLength bytes and the
/// descriptor, the message kept); MQCC_FAILED with MQRC_NO_MSG_AVAILABLE (nothing in time),
/// MQRC_HCONN_ERROR, MQRC_HOBJ_ERROR, MQRC_NOT_OPEN_FOR_INPUT, MQRC_MD_ERROR, MQRC_GMO_ERROR,
/// MQRC_OPTIONS_ERROR, MQRC_WAIT_INTERVAL_ERROR, MQRC_BUFFER_LENGTH_ERROR, MQRC_BUFFER_ERROR,
/// MQRC_DATA_LENGTH_ERROR (null dataLength), MQRC_Q_DELETED (the queue was deleted, before or
/// during the wait), MQRC_STORAGE_NOT_AVAILABLE, MQRC_RESOURCE_PROBLEM.
void MQGET(MQHCONN hConn, MQHOBJ hObj, PMQVOID msgDesc, PMQVOID getMsgOpts, MQLONG bufferLength,
           PMQVOID buffer, PMQLONG dataLength, PMQLONG compCode, PMQLONG reason);

/// Commits the connection's unit of work: its puts become visible, its gets final. With no
/// unit open it succeeds and does nothing. MQCC_FAILED with MQRC_HCONN_ERROR, or
/// MQRC_BACKED_OUT when the store could not write it (the unit is then backed out).
void MQCMIT(MQHCONN hConn, PMQLONG compCode, PMQLONG reason);

/// Backs out the connection's unit of work: its puts are discarded and its gets return to the
/// head of their queues (the store keeps no backout count). With no unit open it succeeds.
/// MQCC_FAILED with MQRC_HCONN_ERROR.
void MQBACK(MQHCONN hConn, PMQLONG compCode, PMQLONG reason);

}  // extern "C"
