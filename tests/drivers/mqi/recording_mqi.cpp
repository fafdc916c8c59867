// The recording stand-in for the MQI calls (see recording_mqi.h).
#include "tests/drivers/mqi/recording_mqi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace recording_mqi {

std::vector<Call> calls;
std::string getBody;
bool echo = false;

namespace {
std::string failName;
MQLONG failReason = 0;
MQLONG nextHandle = 100;

// Logs the call and decides its outcome; the handle it names goes into the echo.
Call &Record(const char *name, PMQLONG compCode, PMQLONG reason, MQLONG handle = 0) {
    calls.push_back(Call{});
    calls.back().name = name;
    if (echo) {
        if (handle != 0) std::printf("%s %d\n", name, static_cast<int>(handle));
        else std::printf("%s\n", name);
        std::fflush(stdout);
    }
    if (failName == name) {
        failName.clear();
        *compCode = MQCC_FAILED;
        *reason = failReason;
    } else {
        *compCode = MQCC_OK;
        *reason = MQRC_NONE;
    }
    return calls.back();
}
}  // namespace

void Reset() {
    calls.clear();
    failName.clear();
    failReason = 0;
    nextHandle = 100;
    getBody.clear();
    echo = false;
}

void FailNext(const std::string &name, MQLONG reason) {
    failName = name;
    failReason = reason;
}

}  // namespace recording_mqi

using recording_mqi::Record;

extern "C" {

void MQCONN(PMQCHAR, PMQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    Record("MQCONN", compCode, reason);
    *hConn = recording_mqi::nextHandle++;
    recording_mqi::calls.back().hConn = *hConn;
}

void MQDISC(PMQHCONN hConn, PMQLONG compCode, PMQLONG reason) {
    Record("MQDISC", compCode, reason, *hConn).hConn = *hConn;
    *hConn = MQHC_UNUSABLE_HCONN;
}

void MQOPEN(MQHCONN hConn, PMQVOID, MQLONG options, PMQHOBJ hObj, PMQLONG compCode, PMQLONG reason) {
    auto &call = Record("MQOPEN", compCode, reason);
    call.hConn = hConn;
    call.options = options;
    *hObj = recording_mqi::nextHandle++;
    call.hObj = *hObj;
}

void MQCLOSE(MQHCONN hConn, PMQHOBJ hObj, MQLONG options, PMQLONG compCode, PMQLONG reason) {
    auto &call = Record("MQCLOSE", compCode, reason, *hObj);
    call.hConn = hConn;
    call.hObj = *hObj;
    call.options = options;
    *hObj = MQHO_UNUSABLE_HOBJ;
}

void MQPUT(MQHCONN hConn, MQHOBJ hObj, PMQVOID msgDesc, PMQVOID putMsgOpts, MQLONG bufferLength,
           PMQVOID buffer, PMQLONG compCode, PMQLONG reason) {
    auto &call = Record("MQPUT", compCode, reason);
    auto *md = static_cast<MQMD *>(msgDesc);
    auto *pmo = static_cast<MQPMO *>(putMsgOpts);
    call.hConn = hConn;
    call.hObj = hObj;
    call.md = *md;
    call.pmo = *pmo;
    call.options = pmo->Options;
    call.bufferLength = bufferLength;
    call.body.assign(static_cast<const char *>(buffer), static_cast<size_t>(bufferLength));
    // A real MQI writes the new identifier and the resolved names back.
    std::memset(md->MsgId, 0x5A, sizeof md->MsgId);
    pmo->KnownDestCount = 1;
    std::memset(pmo->ResolvedQName, 'R', sizeof pmo->ResolvedQName);
}

void MQGET(MQHCONN hConn, MQHOBJ hObj, PMQVOID msgDesc, PMQVOID getMsgOpts, MQLONG bufferLength,
           PMQVOID buffer, PMQLONG dataLength, PMQLONG compCode, PMQLONG reason) {
    auto &call = Record("MQGET", compCode, reason);
    auto *md = static_cast<MQMD *>(msgDesc);
    auto *gmo = static_cast<MQGMO *>(getMsgOpts);
    call.hConn = hConn;
    call.hObj = hObj;
    call.md = *md;
    call.gmo = *gmo;
    call.options = gmo->Options;
    call.bufferLength = bufferLength;
    // The descriptor of the message taken comes back, ids included.
    std::memset(md->MsgId, 0x5A, sizeof md->MsgId);
    std::memset(md->CorrelId, 0x5B, sizeof md->CorrelId);
    md->Persistence = MQPER_PERSISTENT;
    std::memset(gmo->ResolvedQName, 'R', sizeof gmo->ResolvedQName);
    const auto length = static_cast<MQLONG>(recording_mqi::getBody.size());
    std::memcpy(buffer, recording_mqi::getBody.data(), static_cast<size_t>(std::min(length, bufferLength)));
    *dataLength = length;
    if (length > bufferLength && *compCode == MQCC_OK) {
        *compCode = MQCC_WARNING;
        *reason = MQRC_TRUNCATED_MSG_FAILED;
    }
}

void MQCMIT(MQHCONN hConn, PMQLONG compCode, PMQLONG reason) { Record("MQCMIT", compCode, reason).hConn = hConn; }

void MQBACK(MQHCONN hConn, PMQLONG compCode, PMQLONG reason) { Record("MQBACK", compCode, reason).hConn = hConn; }

}  // extern "C"
