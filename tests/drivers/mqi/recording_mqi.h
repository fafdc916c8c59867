// A recording stand-in for the MQI calls, for the cases the real library cannot produce on
// demand: it logs every call with the descriptor and options the driver passed, scribbles
// over the output fields as a real MQI does, and fails a chosen call with a chosen reason.
#pragma once

#include <string>
#include <vector>

#include "platform/mqi/mqi.h"

namespace recording_mqi {

struct Call {
    std::string name;     // "MQCONN", "MQPUT", ...
    MQHCONN hConn = 0;
    MQHOBJ hObj = 0;
    MQLONG options = 0;   // open options, or the put/get options' Options
    MQMD md{};            // the descriptor as passed in (puts and gets)
    MQPMO pmo{};          // the put options as passed in
    MQGMO gmo{};          // the get options as passed in
    MQLONG bufferLength = 0;
    std::string body;     // the bytes put
};

/// Every call since the last Reset, in order.
extern std::vector<Call> calls;

/// Clears the log and the failure.
void Reset();

/// The next call of this name completes with MQCC_FAILED and this reason.
void FailNext(const std::string &name, MQLONG reason);

/// The body every MQGET returns (cut to the buffer, with the truncation warning when longer).
extern std::string getBody;

/// When set, every call also prints its name on standard output (for tests whose process
/// ends inside the driver).
extern bool echo;

}  // namespace recording_mqi
