// The explain table against the names and values our platform headers declare, and the forms
// in which a status is read (as the programs print it, as a user types it).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "drivers/native/extension_buffer/extension_buffer.h"
#include "explain/status_explain.h"
#include "platform/mqi/mqi.h"
#include "platform/msmq/msmq.h"
#include "platform/win/win.h"
#include "platform/win/winsock.h"

namespace {

using explain::FindStatus;
using explain::StatusExplanation;
using explain::StatusLookup;

// Values from signed and unsigned headers are all held as 32-bit patterns, so an HRESULT, an MQI
// reason and a Winsock code compare in the same way.
struct Declared {
    uint32_t value;
    const char *name;
};
// The # operator takes the name as spelled, even where the constant is itself a macro, while the
// cast uses its value. Name and value thus cannot drift apart in the list below.
#define DECLARED(name) {static_cast<uint32_t>(name), #name}

// Every status constant of the headers that the programs can print: a value typed wrongly
// into the table, or a status added to a header without an explanation, fails below.
const Declared kDeclared[] = {
    DECLARED(MQ_OK), DECLARED(MQ_INFORMATION_PROPERTY), DECLARED(MQ_INFORMATION_ILLEGAL_PROPERTY),
    DECLARED(MQ_INFORMATION_PROPERTY_IGNORED), DECLARED(MQ_INFORMATION_UNSUPPORTED_PROPERTY),
    DECLARED(MQ_INFORMATION_DUPLICATE_PROPERTY), DECLARED(MQ_INFORMATION_FORMATNAME_BUFFER_TOO_SMALL),
    DECLARED(MQ_ERROR), DECLARED(MQ_ERROR_PROPERTY), DECLARED(MQ_ERROR_QUEUE_NOT_FOUND),
    DECLARED(MQ_ERROR_QUEUE_EXISTS), DECLARED(MQ_ERROR_INVALID_PARAMETER), DECLARED(MQ_ERROR_INVALID_HANDLE),
    DECLARED(MQ_ERROR_OPERATION_CANCELLED), DECLARED(MQ_ERROR_SHARING_VIOLATION),
    DECLARED(MQ_ERROR_SERVICE_NOT_AVAILABLE), DECLARED(MQ_ERROR_MACHINE_NOT_FOUND),
    DECLARED(MQ_ERROR_ILLEGAL_QUEUE_PATHNAME), DECLARED(MQ_ERROR_ILLEGAL_PROPERTY_VALUE),
    DECLARED(MQ_ERROR_ILLEGAL_PROPERTY_VT), DECLARED(MQ_ERROR_BUFFER_OVERFLOW), DECLARED(MQ_ERROR_IO_TIMEOUT),
    DECLARED(MQ_ERROR_ILLEGAL_CURSOR_ACTION), DECLARED(MQ_ERROR_ILLEGAL_FORMATNAME),
    DECLARED(MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL), DECLARED(MQ_ERROR_ACCESS_DENIED),
    DECLARED(MQ_ERROR_INSUFFICIENT_RESOURCES), DECLARED(MQ_ERROR_USER_BUFFER_TOO_SMALL),
    DECLARED(MQ_ERROR_MESSAGE_STORAGE_FAILED), DECLARED(MQ_ERROR_ILLEGAL_PROPID),
    DECLARED(MQ_ERROR_ILLEGAL_PROPERTY_SIZE), DECLARED(MQ_ERROR_INSUFFICIENT_PROPERTIES),
    DECLARED(MQ_ERROR_UNSUPPORTED_ACCESS_MODE), DECLARED(MQ_ERROR_TRANSACTION_USAGE),
    DECLARED(MQ_ERROR_TRANSACTION_ENLIST), DECLARED(MQ_ERROR_QUEUE_DELETED), DECLARED(MQ_ERROR_LABEL_TOO_LONG),
    DECLARED(MQ_ERROR_UNSUPPORTED_OPERATION),
    // The Extension property buffer.
    DECLARED(EP_ERROR_BAD_BUFFER), DECLARED(EP_ERROR_NO_RECORD), DECLARED(EP_ERROR_NO_MEMORY),
    // The coordinator and COM.
    DECLARED(E_NOTIMPL), DECLARED(E_NOINTERFACE), DECLARED(E_POINTER), DECLARED(E_FAIL), DECLARED(E_OUTOFMEMORY),
    DECLARED(E_INVALIDARG), DECLARED(CLASS_E_NOAGGREGATION), DECLARED(XACT_E_CANTRETAIN),
    DECLARED(XACT_E_COMMITFAILED), DECLARED(XACT_E_NOTRANSACTION), DECLARED(XACT_E_TMNOTAVAILABLE),
    // MQI reasons.
    DECLARED(MQRC_NONE), DECLARED(MQRC_ALREADY_CONNECTED), DECLARED(MQRC_BACKED_OUT), DECLARED(MQRC_BUFFER_ERROR),
    DECLARED(MQRC_BUFFER_LENGTH_ERROR), DECLARED(MQRC_CONNECTION_BROKEN), DECLARED(MQRC_DATA_LENGTH_ERROR),
    DECLARED(MQRC_EXPIRY_ERROR), DECLARED(MQRC_HANDLE_NOT_AVAILABLE), DECLARED(MQRC_HCONN_ERROR),
    DECLARED(MQRC_HOBJ_ERROR), DECLARED(MQRC_SYNCPOINT_LIMIT_REACHED), DECLARED(MQRC_MD_ERROR),
    DECLARED(MQRC_MSG_TOO_BIG_FOR_Q), DECLARED(MQRC_NO_MSG_AVAILABLE), DECLARED(MQRC_NOT_OPEN_FOR_INPUT),
    DECLARED(MQRC_NOT_OPEN_FOR_OUTPUT), DECLARED(MQRC_OBJECT_TYPE_ERROR), DECLARED(MQRC_OD_ERROR),
    DECLARED(MQRC_OPTIONS_ERROR), DECLARED(MQRC_PERSISTENCE_ERROR), DECLARED(MQRC_PRIORITY_ERROR),
    DECLARED(MQRC_OBJECT_NAME_ERROR), DECLARED(MQRC_Q_DELETED), DECLARED(MQRC_Q_SPACE_NOT_AVAILABLE), DECLARED(MQRC_Q_MGR_NAME_ERROR), DECLARED(MQRC_Q_MGR_NOT_AVAILABLE),
    DECLARED(MQRC_STORAGE_NOT_AVAILABLE), DECLARED(MQRC_TRUNCATED_MSG_ACCEPTED),
    DECLARED(MQRC_TRUNCATED_MSG_FAILED), DECLARED(MQRC_UNKNOWN_OBJECT_NAME), DECLARED(MQRC_WAIT_INTERVAL_ERROR),
    DECLARED(MQRC_UNKNOWN_OBJECT_Q_MGR), DECLARED(MQRC_RESOURCE_PROBLEM), DECLARED(MQRC_PMO_ERROR),
    DECLARED(MQRC_GMO_ERROR),
    // Windows (GetLastError) and Winsock.
    DECLARED(ERROR_INVALID_HANDLE), DECLARED(ERROR_NOT_ENOUGH_MEMORY), DECLARED(ERROR_INVALID_PARAMETER),
    DECLARED(ERROR_INSUFFICIENT_BUFFER), DECLARED(ERROR_ENVVAR_NOT_FOUND), DECLARED(WSAEINTR), DECLARED(WSAEACCES),
    DECLARED(WSAEINVAL), DECLARED(WSAEMFILE), DECLARED(WSAEWOULDBLOCK), DECLARED(WSAENOTSOCK),
    DECLARED(WSAEADDRNOTAVAIL), DECLARED(WSAENETDOWN), DECLARED(WSAENETUNREACH), DECLARED(WSAENETRESET),
    DECLARED(WSAECONNABORTED), DECLARED(WSAECONNRESET), DECLARED(WSAENOBUFS), DECLARED(WSAENOTCONN),
    DECLARED(WSAESHUTDOWN), DECLARED(WSAETIMEDOUT), DECLARED(WSAECONNREFUSED), DECLARED(WSAEHOSTDOWN),
    DECLARED(WSAEHOSTUNREACH), DECLARED(WSANOTINITIALISED), DECLARED(WSAEDISCON), DECLARED(WSAHOST_NOT_FOUND),
    DECLARED(WSATRY_AGAIN), DECLARED(WSANO_RECOVERY), DECLARED(WSANO_DATA),
};

// Checks both directions: each table entry must be a declared name with the declared value, and
// each declared name must have an entry. A new status therefore needs a line in kDeclared as well
// as in the table.
TEST(ExplainTable, HoldsEachDeclaredStatusOnceUnderItsHeadersValue) {
    std::map<std::string, uint32_t> declared;
    // A name listed twice above simply overwrites itself here, so a repeat in kDeclared does no
    // harm.
    for (const Declared &d : kDeclared) declared[d.name] = d.value;
    std::set<std::string> seen;
    for (const StatusExplanation &entry : explain::StatusTable()) {
        SCOPED_TRACE(entry.name);
        // The insertion reports false when the name is already in the set, which is how a repeated
        // table entry shows up.
        EXPECT_TRUE(seen.insert(entry.name).second) << "named twice";
        auto it = declared.find(entry.name);
        // Has to be an ASSERT: the next check reads through the iterator, which must not be the
        // end.
        ASSERT_NE(it, declared.end()) << "not a name our headers declare";
        EXPECT_EQ(entry.value, it->second);
        // Low bounds that only catch an empty or stub text: at least 11 characters of meaning and
        // 4 of action.
        EXPECT_GT(std::string(entry.meaning).size(), 10u);
        EXPECT_GT(std::string(entry.action).size(), 3u);
    }
    // The set holds table names only, so a count of 0 means the table lacks this status.
    for (const auto &d : declared) EXPECT_EQ(seen.count(d.first), 1u) << d.first << " has no explanation";
}

// The name a text is read as, "" when it finds nothing, several names joined by '+'.
std::string NamesFound(const std::string &text, StatusLookup expected) {
    std::vector<const StatusExplanation *> found;
    std::string problem;
    // The lookup result is checked here, so callers compare names alone. The problem text is used
    // just for the failure message.
    StatusLookup lookup = FindStatus(text, found, problem);
    EXPECT_EQ(lookup, expected) << "'" << text << "' " << problem;
    std::string names;
    // Names keep the order in which FindStatus returns them. Two entries give MQ_OK+MQRC_NONE, so
    // a change of that order fails the test too.
    for (const StatusExplanation *entry : found) names += (names.empty() ? "" : "+") + std::string(entry->name);
    return names;
}

TEST(ExplainTable, ReadsAStatusInEveryFormItIsPrinted) {
    // An empty name marks a text that is well formed but matches no entry. The signed form works
    // because -1072824317 + 4294967296 = 3222142979, which is 0xc00e0003. Without a 0x prefix, a
    // letter among the digits makes the text hexadecimal, as in c00e0003 and 400e0004, while
    // digits alone are read as decimal. That is why 0x825 finds reason 2085 and 825 finds nothing.
    // Whole printed lines are accepted as well, with the status picked out of them.
    const struct {
        const char *text, *name;
    } cases[] = {
        {"3222142979l", "MQ_ERROR_QUEUE_NOT_FOUND"},
        {"3222142979", "MQ_ERROR_QUEUE_NOT_FOUND"},
        {"-1072824317", "MQ_ERROR_QUEUE_NOT_FOUND"},  // the same HRESULT, signed
        {"0xc00e0003", "MQ_ERROR_QUEUE_NOT_FOUND"},
        {"0XC00E0003", "MQ_ERROR_QUEUE_NOT_FOUND"},
        {"c00e0003", "MQ_ERROR_QUEUE_NOT_FOUND"},
        {"3222142979l(0xc00e0003)", "MQ_ERROR_QUEUE_NOT_FOUND"},
        {"MQPathNameToFormatName failed, 3222142979l(0xc00e0003)\n", "MQ_ERROR_QUEUE_NOT_FOUND"},
        {"mq_error_queue_not_found", "MQ_ERROR_QUEUE_NOT_FOUND"},
        {"2085", "MQRC_UNKNOWN_OBJECT_NAME"},
        {"MQOPEN failed, 2085l(0x825)", "MQRC_UNKNOWN_OBJECT_NAME"},
        {"0x825", "MQRC_UNKNOWN_OBJECT_NAME"},
        {"825", ""},  // digits alone are decimal: 825 is no status
        {"(WSAECONNREFUSED)", "WSAECONNREFUSED"},
        {"Gwxstub Error: Could not establish connection to CorvaneMQ Server (WSAECONNREFUSED)", "WSAECONNREFUSED"},
        {"10061", "WSAECONNREFUSED"},
        {"return code 0xc00e0025", "MQ_ERROR_ACCESS_DENIED"},
        {"400e0004", "MQ_INFORMATION_UNSUPPORTED_PROPERTY"},
        {"Message body allocation failed, 8l(0x8)", "ERROR_NOT_ENOUGH_MEMORY"},
        {"Commit failed, 2147799054l(0x8004d00e)", "XACT_E_NOTRANSACTION"},
        {"0", "MQ_OK+MQRC_NONE"},  // one value, two families
    };
    // Derives the expected lookup from the name, so a row needs no third column: empty means
    // UNKNOWN, anything else FOUND.
    for (const auto &c : cases)
        EXPECT_EQ(NamesFound(c.text, c.name[0] == '\0' ? StatusLookup::UNKNOWN : StatusLookup::FOUND), c.name)
            << c.text;
}

TEST(ExplainTable, TellsAnUnknownStatusFromTextThatIsNone) {
    // These can all be read as a number or a name but have no entry. 0xffffffff and 4294967295 are
    // the same value, the largest that fits 32 bits, so they must be unknown and not malformed.
    for (const char *unknown : {"0xc00e7777", "NO_SUCH_STATUS", "12345", "0xffffffff", "4294967295"})
        EXPECT_EQ(NamesFound(unknown, StatusLookup::UNKNOWN), "") << unknown;
    // These must be refused as text, not looked up. 4294967296 and -2147483649 lie just outside
    // the unsigned and signed 32-bit ranges, and 0xc00e00031 has nine digits. In the pair
    // 3222142979l(0xc00e0004) the decimal half is 0xc00e0003, so the two halves contradict each
    // other.
    for (const char *malformed : {"", "   ", "0x", "0xc00e00031", "4294967296", "-2147483649", "12z", "0x-1",
                                  "3222142979l(0xc00e0004)", "3222142979l(", "()"})
        EXPECT_EQ(NamesFound(malformed, StatusLookup::MALFORMED), "") << malformed;
}

}  // namespace
