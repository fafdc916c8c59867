// A scripted stand-in for the Remote queue client's calls, for the driver's rules that a real
// gateway cannot show: statuses of any bit pattern, a refused connect, chosen sync messages.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "remote_client/rvclntcx.h"

namespace fakeclient {

/// One scripted receive: its status and what it writes into the properties it is given.
struct Received {
    MqStatus status = MQ_OK;
    std::string body;                     // into PROPID_M_BODY
    std::string messageId, correlation;   // 20 bytes each, into MSGID and CORRELATIONID
};

struct Script {
    std::mutex mutex;
    bool connectFails = false;
    int connects = 0;
    std::vector<uint32_t> connectThreads;
    std::deque<MqStatus> sendStatuses;          // empty: MQ_OK
    std::vector<MqStatus> sendPropStatuses;     // written into a send's status array
    std::deque<Received> receives;              // empty: MQ_ERROR_IO_TIMEOUT
    std::vector<std::string> calls;             // "open NAME ACCESS", "send H TX", "receive H TIMEOUT TX", ...
    std::vector<const MqStatus *> sendStatusArrays;
    DWORD nextHandle = 40;
};

Script &script();
void Reset();

}  // namespace fakeclient
