// The explanations: published names and values, written from the names our platform headers
// declare, and what each status means on this system (the local store, the gateway, the
// Remote queue client).
#include "explain/status_explain.h"

namespace explain {

namespace {

// These short names keep the family column of the table narrow. They do not clash with the
// enumerators they stand for, because StatusFamily is a scoped enum and its members need the
// StatusFamily:: prefix. Rows of this family are 0 and values that start with 0x400E, which report
// information on a call that succeeded, or 0xC00E, which report a failure.
constexpr StatusFamily MSMQ = StatusFamily::MSMQ;
// Also carries the general COM results, such as E_POINTER and E_OUTOFMEMORY, as the coordinator's
// calls return them. Their meanings are therefore worded for those calls alone, and their numbers
// are shown in hex first, like the MSMQ-style ones.
constexpr StatusFamily DTC = StatusFamily::COORDINATOR;
// Reason codes are written in decimal in the table, as they are usually quoted. Apart from 0 they
// lie between 2002 and 2186, clear of the values of the other families, so such a number finds a
// single entry.
constexpr StatusFamily MQI = StatusFamily::MQI;
// The rows of this family are small decimal numbers, from 6 to 203. A typed "87" is looked up as
// decimal 87; to reach the same row in hex it has to be "0x57".
constexpr StatusFamily WIN = StatusFamily::WINDOWS;
// These are the Winsock numbers, from 10004 to 11004, not the errno values of the platform. A
// plain errno such as 111 for a refused connection therefore does not lead to WSAECONNREFUSED,
// which is 10061.
constexpr StatusFamily WSA = StatusFamily::WINSOCK;

// Advice that several statuses share.
#define CHECK_STORE                                                                              \
    "check the store directory (WENDMARK_QM_DIR; for WendmarkRemote the gateway's): it must be " \
    "writable by the program's user and its file system not full; `wendmark-queues list` on it "  \
    "names the cause when the store cannot be opened"
// The shared texts are macros and not constants because the language joins only neighbouring
// string literals; a const char * could not be put together with other text inside a row. This one
// is used as a whole action, for statuses where a request or property does not have the form the
// other side accepts.
#define SAME_BUILD                                                                             \
    "use a WendmarkRemote and a wendmark-gateway of the same build (compare their --version) " \
    "and look at the gateway's log for the connection"
// This text is also used inside longer ones: MQ_ERROR puts words before and after it, and
// WSAECONNABORTED puts "run again; " before it. It must therefore read on in the middle of a
// sentence, starting in lower case and ending without a period. The escaped quotes belong to the
// printed text, and each fragment but the last ends in a blank, as nothing is inserted where
// literals join.
#define GATEWAY_REACH                                                                             \
    "check that wendmark-gateway runs and listens where RV_DEFAULT_GW and RV_DEFAULT_PORT point " \
    "(its log's \"listening on\" line; as a service: systemctl status wendmark-gateway)"
// Serves both MQ_ERROR_BUFFER_OVERFLOW and MQRC_TRUNCATED_MSG_FAILED, the same event seen through
// two interfaces. In both, the message stays on the queue, so repeating the run with the same size
// meets it again; that is why the advice is to enlarge the receive or empty the queue, and not
// simply to retry.
#define SIZE_AT_LEAST_SENDERS                                                                   \
    "receive with a size at least the sender's (-r COUNT SIZE), or empty the queue first with " \
    "`wendmark-queues purge NAME` (or the receiver's -c)"
// Shared by MQ_ERROR_IO_TIMEOUT and MQRC_NO_MSG_AVAILABLE. The 60 seconds also stand in the
// meaning text of both rows, so a change to the wait for sync messages has to be made in all three
// places.
#define PARTNER_IN_TIME                                                                          \
    "start the partner run (the other side of -z, with the same two sync queue names swapped " \
    "into place) within 60 seconds of this one, and check that it did not fail"

const std::vector<StatusExplanation> kTable = {
    // MSMQ-style runtime, the gateway and the Remote queue client ---------------------------
    {0x00000000, "MQ_OK", MSMQ, "the call succeeded; in a \"Results = \" line, the property was taken as given",
     "nothing"},
    {0x400E0001, "MQ_INFORMATION_PROPERTY", MSMQ,
     "the call succeeded, and one or more properties carry an information status of their own",
     "nothing is wrong; the per-property statuses tell which properties were ignored"},
    {0x400E0002, "MQ_INFORMATION_ILLEGAL_PROPERTY", MSMQ, "a property id is not valid and was ignored",
     "check the property ids the call passes"},
    {0x400E0003, "MQ_INFORMATION_PROPERTY_IGNORED", MSMQ, "a property means nothing to this call and was ignored",
     "nothing"},
    {0x400E0004, "MQ_INFORMATION_UNSUPPORTED_PROPERTY", MSMQ,
     "a property that this call does not use was ignored: a send ignores PROPID_M_BODY_SIZE, which "
     "only a receive fills in, so a failed send's \"Results = \" line shows 400e0004 for it",
     "nothing: it does not cause the failure; look at the other statuses of the line"},
    {0x400E0005, "MQ_INFORMATION_DUPLICATE_PROPERTY", MSMQ,
     "the same property id appears twice; the later one was ignored", "pass each property once"},
    {0x400E0009, "MQ_INFORMATION_FORMATNAME_BUFFER_TOO_SMALL", MSMQ,
     "the format name did not fit its buffer; the length word holds the size it needs",
     "call again with a buffer of that size"},
    {0xC00E0001, "MQ_ERROR", MSMQ,
     "a failure without a more precise status. From WendmarkRemote: the exchange with the gateway "
     "failed (the connection broke, no reply came within RV_TIMEOUT seconds, 30 by default, or "
     "the thread could not log on); the Gwxstub Error blocks printed before it say where. From "
     "WendmarkNative: the store failed in a way that has no MSMQ name",
     "for WendmarkRemote: " GATEWAY_REACH ", read its log, and raise RV_TIMEOUT for waits longer "
     "than 30 seconds; for WendmarkNative: " CHECK_STORE},
    {0xC00E0002, "MQ_ERROR_PROPERTY", MSMQ,
     "one or more message properties were refused; each property's own status tells which and why "
     "(WendmarkRemote prints them in its \"Results = \" line)",
     "explain the statuses of that line: `wendmark-queues explain c00e0018`"},
    {0xC00E0003, "MQ_ERROR_QUEUE_NOT_FOUND", MSMQ,
     "the queue does not exist in the store: queues are not made on first use",
     "create it: `wendmark-queues create NAME`, on the store the program uses (WENDMARK_QM_DIR; for "
     "WendmarkRemote the gateway's store); `wendmark-queues list` shows the queues there are"},
    {0xC00E0005, "MQ_ERROR_QUEUE_EXISTS", MSMQ, "a queue of that name is already there",
     "use it, or delete it first: `wendmark-queues delete NAME`"},
    {0xC00E0006, "MQ_ERROR_INVALID_PARAMETER", MSMQ,
     "an argument was refused: a null pointer or a value out of range, or, from the gateway, a "
     "request that breaks the protocol's format",
     SAME_BUILD},
    {0xC00E0007, "MQ_ERROR_INVALID_HANDLE", MSMQ,
     "the queue handle is not open: never opened, closed already, or, at the gateway, a handle "
     "of another connection",
     "open the queue on the same connection before using it"},
    {0xC00E0008, "MQ_ERROR_OPERATION_CANCELLED", MSMQ,
     "a wait ended before a message came: the gateway was stopped during the receive, or the "
     "queue was closed while a receive waited on it",
     "run again once the gateway is back (as a service: systemctl start wendmark-gateway)"},
    {0xC00E0009, "MQ_ERROR_SHARING_VIOLATION", MSMQ,
     "the queue is open for exclusive receiving elsewhere; the benchmark programs always open with "
     "MQ_DENY_NONE, so another program holds it",
     "stop the program that holds the queue, or use another queue"},
    {0xC00E000B, "MQ_ERROR_SERVICE_NOT_AVAILABLE", MSMQ,
     "the local queue manager's store cannot be opened by this process", CHECK_STORE},
    {0xC00E000D, "MQ_ERROR_MACHINE_NOT_FOUND", MSMQ,
     "the path name's machine is not known; here every machine name is part of a queue's name in "
     "the one local store, so this comes only from a real MSMQ",
     "check the machine part of the path name; '.' is this host"},
    {0xC00E0014, "MQ_ERROR_ILLEGAL_QUEUE_PATHNAME", MSMQ,
     "the path name is not MACHINE\\QUEUE or MACHINE\\private$\\QUEUE: a part is empty, it holds "
     "'/' or a control character, or it is longer than 255 bytes",
     "name the queue as MACHINE\\QUEUE (-q .\\bench: '.' is this host), quoted for the shell"},
    {0xC00E0018, "MQ_ERROR_ILLEGAL_PROPERTY_VALUE", MSMQ,
     "a property's value was refused (a null buffer, a delivery mode above 1, an id buffer of the "
     "wrong size); in a \"Results = \" line it marks the refused property",
     SAME_BUILD},
    {0xC00E0019, "MQ_ERROR_ILLEGAL_PROPERTY_VT", MSMQ, "a property has the wrong variant type for its id",
     SAME_BUILD},
    {0xC00E001A, "MQ_ERROR_BUFFER_OVERFLOW", MSMQ,
     "the message body is larger than the receive buffer; the message stays on the queue",
     SIZE_AT_LEAST_SENDERS},
    {0xC00E001B, "MQ_ERROR_IO_TIMEOUT", MSMQ,
     "no message came within the receive's time-out: with -z, the partner's sync message did not "
     "come within 60 seconds",
     PARTNER_IN_TIME},
    {0xC00E001C, "MQ_ERROR_ILLEGAL_CURSOR_ACTION", MSMQ,
     "the receive asked for an action other than receiving or peeking at the first message",
     "receive with MQ_ACTION_RECEIVE or MQ_ACTION_PEEK_CURRENT and no cursor"},
    {0xC00E001E, "MQ_ERROR_ILLEGAL_FORMATNAME", MSMQ,
     "the format name is not a DIRECT=OS: name of a queue, as MQPathNameToFormatName makes them",
     "open the format name that MQPathNameToFormatName returned"},
    {0xC00E001F, "MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL", MSMQ,
     "the format name does not fit the buffer given; the length word holds the size it needs",
     "call again with a buffer of that size"},
    {0xC00E0025, "MQ_ERROR_ACCESS_DENIED", MSMQ,
     "the gateway refused the logon (the domain, user or password is not in its accounts file), "
     "or a request came before a logon; on a queue: a receive on a handle opened for sending",
     "check WENDMARK_LOGON_DOMAIN, WENDMARK_LOGON_USER and WENDMARK_LOGON_PASSWORD against the "
     "gateway's --accounts file; add an account with a hash from `wendmark-gateway --hash-password`, "
     "then have the gateway read the file again (kill -HUP PID, or systemctl reload "
     "wendmark-gateway); the gateway's log says which account was refused"},
    {0xC00E0027, "MQ_ERROR_INSUFFICIENT_RESOURCES", MSMQ,
     "out of memory, or a limit was reached: on a send or a commit with sends, the store is full "
     "(its file system, or a queue's file reached WENDMARK_QM_MAP_BYTES); a request larger than "
     "the gateway's --max-frame, or more than 1024 queues or transactions open on one connection",
     "for a full store: receive or purge what the queues hold (`wendmark-queues list` shows depth "
     "and bytes, `wendmark-queues purge NAME` empties one, `wendmark-queues compact NAME` gives a "
     "drained queue's room back) or free space in its file system; otherwise send smaller messages "
     "or raise the gateway's --max-frame, and close queues and end transactions that are no "
     "longer used"},
    {0xC00E0028, "MQ_ERROR_USER_BUFFER_TOO_SMALL", MSMQ, "a buffer for a returned property is too small",
     "give the property a larger buffer"},
    {0xC00E002A, "MQ_ERROR_MESSAGE_STORAGE_FAILED", MSMQ,
     "the store could not write the message or the commit: it is not writable, its files are "
     "damaged, or its file system is full beyond its reserve even for receives (a send to a full "
     "store gives MQ_ERROR_INSUFFICIENT_RESOURCES); or a send found the queue locked for "
     "WENDMARK_QM_LOCK_WAIT_MS (10 seconds unless set) by a process stopped inside it (Ctrl-Z)",
     "free space in the store's file system and empty queues that fill up (`wendmark-queues list` "
     "shows depth and bytes, `wendmark-queues purge NAME` empties one); " CHECK_STORE
     "; `wendmark-queues show NAME` names a process stopped with the queue's lock: continue it "
     "(fg, kill -CONT) or end it"},
    {0xC00E0039, "MQ_ERROR_ILLEGAL_PROPID", MSMQ, "a property id is not known", SAME_BUILD},
    {0xC00E003B, "MQ_ERROR_ILLEGAL_PROPERTY_SIZE", MSMQ,
     "a property buffer has the wrong size (a correlation id not of 20 bytes, a message id buffer "
     "under 20 bytes), or the body is larger than the store takes (64 MiB)",
     "send bodies of at most 64 MiB (the size argument of -s)"},
    {0xC00E003F, "MQ_ERROR_INSUFFICIENT_PROPERTIES", MSMQ, "a property that the call needs is missing", SAME_BUILD},
    {0xC00E0045, "MQ_ERROR_UNSUPPORTED_ACCESS_MODE", MSMQ,
     "the access mode is not sending, receiving or peeking", "open with MQ_SEND_ACCESS, MQ_RECEIVE_ACCESS or MQ_PEEK_ACCESS"},
    {0xC00E0050, "MQ_ERROR_TRANSACTION_USAGE", MSMQ,
     "the transaction cannot be used here: it has ended already, or, at the gateway, it belongs to "
     "another connection",
     "begin a new transaction on the same connection for each unit of work"},
    {0xC00E0058, "MQ_ERROR_TRANSACTION_ENLIST", MSMQ,
     "the transaction argument is not a transaction of this runtime or of its coordinator",
     "pass null, MQ_SINGLE_MESSAGE, or a transaction from MQBeginTransaction or the coordinator"},
    {0xC00E005A, "MQ_ERROR_QUEUE_DELETED", MSMQ,
     "the queue was deleted (`wendmark-queues delete`) while the program had it open: a waiting "
     "receive ends with this, and every later call on the handle fails with it, also when a queue "
     "of the same name was created again",
     "run again once the queue exists; a queue created again under the name starts empty"},
    {0xC00E005D, "MQ_ERROR_LABEL_TOO_LONG", MSMQ, "the label has more than 250 characters",
     "send a label of at most 250 characters"},
    {0xC00E006A, "MQ_ERROR_UNSUPPORTED_OPERATION", MSMQ,
     "the gateway does not serve this request: the client sent an operation it does not know",
     SAME_BUILD},

    // The Extension property buffer of WendmarkNative's sync messages.
    {0xC00E0101, "EP_ERROR_BAD_BUFFER", MSMQ,
     "a sync message's extension is not a sequence of records: the message on the sync queue was "
     "not written by a partner run of this benchmark",
     "keep the sync queues for the benchmark's runs alone, and empty them (`wendmark-queues purge "
     "NAME`) before a new pair"},
    {0xC00E0102, "EP_ERROR_NO_RECORD", MSMQ, "the extension holds no (further) record of the tag asked for",
     "nothing, when it ends a search; else the partner did not write the record"},
    {0xC00E0103, "EP_ERROR_NO_MEMORY", MSMQ, "an allocation of the extension buffer failed",
     "free memory, or run fewer threads (-t)"},

    // Transaction coordinator and COM -------------------------------------------------------
    {0x80004001, "E_NOTIMPL", DTC, "the local coordinator does not offer this call (GetTransactionInfo)",
     "do without the call"},
    {0x80004002, "E_NOINTERFACE", DTC, "an interface was asked for that the coordinator does not give",
     "ask for IID_ITransactionDispenser"},
    {0x80004003, "E_POINTER", DTC, "a null pointer was passed where the call writes its result",
     "pass a place for the result"},
    {0x80004005, "E_FAIL", DTC,
     "a transaction could not be begun: the store was not available or refused a new unit of work",
     CHECK_STORE},
    {0x8007000E, "E_OUTOFMEMORY", DTC, "out of memory while beginning a transaction",
     "run fewer threads (-t) or free memory on the machine"},
    {0x80070057, "E_INVALIDARG", DTC, "an argument was refused: a null place for the result",
     "pass a place for the result"},
    {0x80040110, "CLASS_E_NOAGGREGATION", DTC, "BeginTransaction was given an outer object; aggregation is not offered",
     "pass null as the outer object"},
    {0x8004D001, "XACT_E_CANTRETAIN", DTC, "a commit or abort asked to keep the transaction open, which is not offered",
     "commit with fRetaining FALSE and begin a new transaction"},
    {0x8004D002, "XACT_E_COMMITFAILED", DTC,
     "the commit could not be written to the store; the transaction's work is undone", CHECK_STORE},
    {0x8004D00E, "XACT_E_NOTRANSACTION", DTC,
     "the transaction was committed or aborted already: a unit of work ended twice",
     "begin a new transaction for each unit of work"},
    {0x8004D01B, "XACT_E_TMNOTAVAILABLE", DTC,
     "the transaction manager cannot be reached: only the local one (no host name, no manager name) "
     "is served",
     "call DtcGetTransactionManager with a null host and a null manager name"},

    // MQI reason codes -------------------------------------------------------------------------
    {0, "MQRC_NONE", MQI, "no reason: the MQI call completed (MQCC_OK)", "nothing"},
    {2002, "MQRC_ALREADY_CONNECTED", MQI, "the thread is connected to the queue manager already",
     "use the connection handle it has"},
    {2003, "MQRC_BACKED_OUT", MQI,
     "the unit of work could not be committed and was backed out: its puts are gone, its gets "
     "are back on their queues",
     CHECK_STORE},
    {2004, "MQRC_BUFFER_ERROR", MQI, "the buffer pointer is null while its length is not 0", "pass a buffer"},
    {2005, "MQRC_BUFFER_LENGTH_ERROR", MQI,
     "the buffer length is negative or too large: WendmarkMqi's message size is above the MQI's "
     "limit of 2147483647 bytes",
     "give a message size below 2 GiB, and at most 64 MiB for the local store"},
    {2009, "MQRC_CONNECTION_BROKEN", MQI, "the connection to the queue manager is gone", "connect again"},
    {2010, "MQRC_DATA_LENGTH_ERROR", MQI, "MQGET was given no place for the message's length",
     "pass a place for the data length"},
    {2013, "MQRC_EXPIRY_ERROR", MQI, "the descriptor's Expiry is 0 or below -1",
     "give Expiry as tenths of a second, or MQEI_UNLIMITED (-1)"},
    {2017, "MQRC_HANDLE_NOT_AVAILABLE", MQI, "no more queues can be opened by this process",
     "close queues that are no longer used"},
    {2018, "MQRC_HCONN_ERROR", MQI, "the connection handle is not valid: never connected, or disconnected",
     "connect (MQCONN) first and use the handle it gave"},
    {2019, "MQRC_HOBJ_ERROR", MQI, "the object handle is not valid: never opened, or closed",
     "open the queue (MQOPEN) first and use the handle it gave"},
    {2024, "MQRC_SYNCPOINT_LIMIT_REACHED", MQI, "the unit of work holds as many messages as it may",
     "commit more often (a smaller -x count)"},
    {2026, "MQRC_MD_ERROR", MQI, "the message descriptor is not valid (its StrucId or Version)",
     "pass a version-1 MQMD from MQMD_DEFAULT"},
    {2030, "MQRC_MSG_TOO_BIG_FOR_Q", MQI, "the message is larger than the store takes (64 MiB)",
     "send messages of at most 64 MiB"},
    {2033, "MQRC_NO_MSG_AVAILABLE", MQI,
     "no message came within the wait: with -z, the partner's sync message did not come within 60 "
     "seconds",
     PARTNER_IN_TIME},
    {2037, "MQRC_NOT_OPEN_FOR_INPUT", MQI, "a get on a queue opened for output only",
     "open the queue with MQOO_INPUT_SHARED to get from it"},
    {2039, "MQRC_NOT_OPEN_FOR_OUTPUT", MQI, "a put on a queue opened for input only",
     "open the queue with MQOO_OUTPUT to put to it"},
    {2043, "MQRC_OBJECT_TYPE_ERROR", MQI, "the object descriptor names an object that is not a queue",
     "open queues only (ObjectType MQOT_Q)"},
    {2044, "MQRC_OD_ERROR", MQI, "the object descriptor is not valid (its StrucId or Version)",
     "pass an MQOD from MQOD_DEFAULT"},
    {2046, "MQRC_OPTIONS_ERROR", MQI,
     "the options are not known or cannot go together (syncpoint with no syncpoint, two input modes)",
     "pass one of each kind of option"},
    {2047, "MQRC_PERSISTENCE_ERROR", MQI, "the descriptor's Persistence is not 0, 1 or 2",
     "give MQPER_PERSISTENT or MQPER_NOT_PERSISTENT"},
    {2050, "MQRC_PRIORITY_ERROR", MQI, "the descriptor's Priority is below -1 or above 9",
     "give a priority from 0 to 9, or MQPRI_PRIORITY_AS_Q_DEF (-1)"},
    {2052, "MQRC_Q_DELETED", MQI,
     "the queue was deleted (`wendmark-queues delete`) while the program had it open: a waiting "
     "get ends with this, and every later call on the handle fails with it",
     "run again once the queue exists; a queue created again under the name starts empty"},
    {2056, "MQRC_Q_SPACE_NOT_AVAILABLE", MQI,
     "a put, or a commit with puts, found the store full: its file system, or a queue's file "
     "reached WENDMARK_QM_MAP_BYTES; gets, backouts, purges and deletes still work",
     "receive or purge what the queues hold (`wendmark-queues list` shows depth and bytes, "
     "`wendmark-queues purge NAME` empties one, `wendmark-queues compact NAME` gives a drained "
     "queue's room back), or free space in the store's file system"},
    {2058, "MQRC_Q_MGR_NAME_ERROR", MQI, "the queue manager name is empty",
     "give the queue as QMGR\\DEST-QMGR\\QNAME (-q); QMGR may be any name"},
    {2059, "MQRC_Q_MGR_NOT_AVAILABLE", MQI, "the queue manager, the local store, cannot be opened by this process",
     CHECK_STORE},
    {2071, "MQRC_STORAGE_NOT_AVAILABLE", MQI, "out of memory", "give a smaller message size or run fewer threads (-t)"},
    {2079, "MQRC_TRUNCATED_MSG_ACCEPTED", MQI,
     "the message was longer than the buffer and was taken cut to the buffer's length (a warning)",
     "nothing when clearing a queue; otherwise receive with a buffer as large as the messages"},
    {2080, "MQRC_TRUNCATED_MSG_FAILED", MQI,
     "the message is longer than the receive buffer and stays on the queue: the receiver's size is "
     "smaller than the sender's",
     SIZE_AT_LEAST_SENDERS},
    {2085, "MQRC_UNKNOWN_OBJECT_NAME", MQI,
     "the queue does not exist in the store: WendmarkMqi's -q QMGR\\DEST-QMGR\\QNAME opens the "
     "store queue DEST-QMGR\\QNAME",
     "create it: `wendmark-queues create DEST-QMGR\\QNAME` (the same queue as the MSMQ path "
     "DEST-QMGR\\QNAME); `wendmark-queues list` shows the queues there are"},
    {2086, "MQRC_UNKNOWN_OBJECT_Q_MGR", MQI, "the destination queue manager name is not known",
     "give DEST-QMGR as the machine part of the store queue's name"},
    {2090, "MQRC_WAIT_INTERVAL_ERROR", MQI, "the get's WaitInterval is below -1",
     "give milliseconds, or MQWI_UNLIMITED (-1)"},
    {2102, "MQRC_RESOURCE_PROBLEM", MQI,
     "the store failed: it is not writable, its files are damaged, or its file system is full "
     "beyond its reserve even for gets (a put to a full store gives MQRC_Q_SPACE_NOT_AVAILABLE); "
     "or a put found the queue locked for WENDMARK_QM_LOCK_WAIT_MS (10 seconds unless set) by a "
     "process stopped inside it (Ctrl-Z)",
     CHECK_STORE "; `wendmark-queues show NAME` names a process stopped with the queue's lock: "
     "continue it (fg, kill -CONT) or end it"},
    {2152, "MQRC_OBJECT_NAME_ERROR", MQI, "the queue name is empty or not a valid store name",
     "give the queue as QMGR\\DEST-QMGR\\QNAME (-q)"},
    {2173, "MQRC_PMO_ERROR", MQI, "the put options are not valid (their StrucId or Version)",
     "pass an MQPMO from MQPMO_DEFAULT"},
    {2186, "MQRC_GMO_ERROR", MQI, "the get options are not valid (their StrucId or Version)",
     "pass an MQGMO from MQGMO_DEFAULT"},

    // Windows error codes (GetLastError) -----------------------------------------------------------
    {6, "ERROR_INVALID_HANDLE", WIN, "a handle of the program's own services is not valid", "report it as a fault"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", WIN,
     "memory ran out: the message body, a receive buffer, an event or a thread could not be made",
     "give a smaller message size or fewer threads (-t)"},
    {87, "ERROR_INVALID_PARAMETER", WIN, "an argument of a system call was refused", "report it as a fault"},
    {122, "ERROR_INSUFFICIENT_BUFFER", WIN, "a buffer was too small for the text asked for",
     "call again with the size returned"},
    {203, "ERROR_ENVVAR_NOT_FOUND", WIN, "an environment variable is not set", "set it, or rely on its default"},

    // Winsock errors of the Remote queue client ------------------------------------------------------
    {10004, "WSAEINTR", WSA, "a socket call was interrupted by a signal", "run again"},
    {10013, "WSAEACCES", WSA, "the socket call was not permitted", "check firewall rules for the gateway's port"},
    {10022, "WSAEINVAL", WSA, "a socket call got an argument it refuses", "report it as a fault"},
    {10024, "WSAEMFILE", WSA, "the process has no file descriptors left",
     "raise the limit (ulimit -n) or run fewer threads (-t)"},
    {10035, "WSAEWOULDBLOCK", WSA, "nothing could be read or written without waiting", "nothing: the client waits"},
    {10038, "WSAENOTSOCK", WSA,
     "the socket is not open: the connection to the gateway was closed already (after an earlier "
     "failure or a time-out), so the next send found no socket",
     "look at the first error block of the run: it names the failure that closed the connection"},
    {10049, "WSAEADDRNOTAVAIL", WSA, "the address to connect to is not usable from this machine",
     "check RV_DEFAULT_GW"},
    {10050, "WSAENETDOWN", WSA, "the network is down", "check the network between client and gateway"},
    {10051, "WSAENETUNREACH", WSA, "the gateway's network cannot be reached from this machine",
     "check RV_DEFAULT_GW and the routes to it"},
    {10052, "WSAENETRESET", WSA, "the connection was dropped by the network", "run again"},
    {10053, "WSAECONNABORTED", WSA, "the connection was aborted on this machine", "run again; " GATEWAY_REACH},
    {10054, "WSAECONNRESET", WSA,
     "the gateway closed the connection: it was stopped, it refused the logon, or the request broke "
     "its rules",
     "read the gateway's log for this connection; " GATEWAY_REACH},
    {10055, "WSAENOBUFS", WSA, "no buffer space for the socket: memory ran out", "free memory, or run fewer threads (-t)"},
    {10057, "WSAENOTCONN", WSA, "the socket is not connected", "look at the first error block of the run"},
    {10058, "WSAESHUTDOWN", WSA, "the socket was shut down already", "look at the first error block of the run"},
    {10060, "WSAETIMEDOUT", WSA, "the connection to the gateway timed out", GATEWAY_REACH},
    {10061, "WSAECONNREFUSED", WSA, "nothing listens at the gateway's address and port", GATEWAY_REACH},
    {10064, "WSAEHOSTDOWN", WSA, "the gateway's host is down", "start it, or check RV_DEFAULT_GW"},
    {10065, "WSAEHOSTUNREACH", WSA, "the gateway's host cannot be reached", "check RV_DEFAULT_GW and the network"},
    {10093, "WSANOTINITIALISED", WSA, "a socket call came before WSAStartup", "report it as a fault"},
    {10101, "WSAEDISCON", WSA, "the gateway ended the connection", "read the gateway's log for this connection"},
    {11001, "WSAHOST_NOT_FOUND", WSA, "the gateway's host name is not known", "check the name in RV_DEFAULT_GW"},
    {11002, "WSATRY_AGAIN", WSA, "the name server did not answer in time", "run again"},
    {11003, "WSANO_RECOVERY", WSA, "the name lookup failed for good", "check RV_DEFAULT_GW and the resolver's settings"},
    {11004, "WSANO_DATA", WSA, "the gateway's host name has no address", "check the name in RV_DEFAULT_GW"},
};

#undef CHECK_STORE
#undef SAME_BUILD
#undef GATEWAY_REACH
#undef SIZE_AT_LEAST_SENDERS
#undef PARTNER_IN_TIME

}  // namespace

// Returns a reference and not a copy because FindStatus hands out pointers to the elements, which
// its callers use after the lookup is over. For the same reason the vector is const: adding a row
// at run time could move the elements and leave those pointers dangling. The vector is filled
// during static initialization, so this must not be called from the initializer of a static object
// in another source file, which might run before the table is built.
const std::vector<StatusExplanation> &StatusTable() { return kTable; }

}  // namespace explain
