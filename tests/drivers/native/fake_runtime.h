// A small recording MSMQ-style runtime for the native driver's tests: it answers with the
// statuses a test scripts (those the real store never gives, such as MQ_ERROR from path-name
// resolution) and records what the driver passes, property by property.
//
// Every call is also written as one line to standard error at once ("close h2"), so a test
// that lets the driver end the process still sees the order of calls before the end.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/msmq/msmq.h"

namespace fake {

/// One property as the driver passed it.
struct Property {
    PROPID id;
    VARTYPE vt;
    ULONG number;               // VT_UI1 / VT_UI4 values
    std::vector<uint8_t> bytes;  // VT_UI1|VT_VECTOR contents
    ULONG count;                 // VT_UI1|VT_VECTOR element count
    const void *elements;        // VT_UI1|VT_VECTOR buffer address
};

/// One send or receive call.
struct Call {
    QUEUEHANDLE queue;
    ITransaction *transaction;
    DWORD timeout;
    const MQMSGPROPS *props;  // as passed (may point to the caller's stack: compare only)
    DWORD count;              // props->cProp at the call
    const HRESULT *statuses;  // props->aStatus at the call
    std::vector<Property> properties;
};

/// What a receive with properties writes into them: the body and the extension, each cut at
/// its buffer, and the extension's full length into PROPID_M_EXTENSION_LEN.
struct Delivery {
    std::vector<uint8_t> body, extension;
};

struct Runtime {
    std::deque<HRESULT> pathNameStatuses;  // one per call; MQ_OK once used up
    HRESULT openStatus = MQ_OK;
    HRESULT sendStatus = MQ_OK;
    HRESULT receiveStatus = MQ_OK;  // for receives with properties
    HRESULT beginStatus = MQ_OK;    // MQBeginTransaction and the dispenser's BeginTransaction
    HRESULT commitStatus = MQ_OK;
    HRESULT dtcStatus = MQ_OK;
    int waitingMessages = 0;  // what a receive without properties (clearing) finds
    std::deque<Delivery> deliveries;  // one per receive with properties; none: nothing written

    int pathNameCalls = 0;
    std::vector<std::wstring> openedNames;  // format names, in order
    std::vector<DWORD> openedAccess;
    std::vector<QUEUEHANDLE> closed;
    std::vector<Call> sends;
    std::vector<Call> receives;
    int transactionsBegun = 0, commits = 0, releases = 0, dispenserReleases = 0;
};

/// The runtime's state; Reset() before each test.
Runtime &runtime();
void Reset();

/// The handle the n-th MQOpenQueue gave (1, 2, ...).
QUEUEHANDLE HandleNumber(int n);
/// The message id the n-th send gave (20 bytes).
std::vector<uint8_t> MessageIdNumber(int n);

}  // namespace fake
