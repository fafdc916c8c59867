// The scripted stand-in for the Remote queue client (see fake_client.h).
#include "tests/drivers/remote/fake_client.h"

#include <cstring>

#include "platform/win/win.h"

namespace fakeclient {

Script &script() {
    static Script s;
    return s;
}

void Reset() {
    Script &s = script();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connectFails = false;
    s.connects = 0;
    s.connectThreads.clear();
    s.sendStatuses.clear();
    s.sendPropStatuses.clear();
    s.receives.clear();
    s.calls.clear();
    s.sendStatusArrays.clear();
    s.nextHandle = 40;
}

namespace {
void Note(const std::string &call) { script().calls.push_back(call); }

void Put(MQMSGPROPS *props, PROPID id, const std::string &bytes) {
    for (DWORD i = 0; props != nullptr && i < props->cProp; ++i)
        if (props->aPropID[i] == id && props->aPropVar[i].caub.pElems != nullptr)
            std::memcpy(props->aPropVar[i].caub.pElems, bytes.data(),
                        std::min<size_t>(bytes.size(), props->aPropVar[i].caub.cElems));
}
}  // namespace

}  // namespace fakeclient

using fakeclient::script;

ClientCtx *CMQConnect(const char *, int32_t, const char *domain, const char *user, const char *password, void *) {
    std::lock_guard<std::mutex> lock(script().mutex);
    ++script().connects;
    script().connectThreads.push_back(GetCurrentThreadId());
    fakeclient::Note(std::string("connect ") + domain + "\\" + user + ":" + password);
    static ClientCtx context;
    return script().connectFails ? nullptr : &context;
}

MqStatus MQPathNameToFormatName(const char *pathName, char *formatName, DWORD *length) {
    std::lock_guard<std::mutex> lock(script().mutex);
    fakeclient::Note(std::string("path ") + pathName + " " + std::to_string(*length));
    std::snprintf(formatName, *length, "DIRECT=OS:%s", pathName);
    return MQ_OK;
}

MqStatus MQOpenQueue(const char *formatName, DWORD access, DWORD, QUEUEHANDLE *queue) {
    std::lock_guard<std::mutex> lock(script().mutex);
    *queue = script().nextHandle++;
    fakeclient::Note(std::string("open ") + formatName + " " + std::to_string(access) + " -> " + std::to_string(*queue));
    return MQ_OK;
}

MqStatus MQSendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, DWORD transaction) {
    std::lock_guard<std::mutex> lock(script().mutex);
    fakeclient::Script &s = script();
    fakeclient::Note("send " + std::to_string(queue) + " " + std::to_string(transaction) + " " +
                     std::to_string(props->cProp));
    s.sendStatusArrays.push_back(props->aStatus);
    for (size_t i = 0; i < s.sendPropStatuses.size() && i < props->cProp && props->aStatus; ++i)
        props->aStatus[i] = s.sendPropStatuses[i];
    fakeclient::Put(props, PROPID_M_MSGID, std::string(20, 'M'));
    if (s.sendStatuses.empty()) return MQ_OK;
    MqStatus status = s.sendStatuses.front();
    s.sendStatuses.pop_front();
    return status;
}

MqStatus MQReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD, MQMSGPROPS *props, void *, void *, DWORD,
                          DWORD transaction) {
    std::lock_guard<std::mutex> lock(script().mutex);
    fakeclient::Script &s = script();
    fakeclient::Note("receive " + std::to_string(queue) + " " + std::to_string(timeout) + " " +
                     std::to_string(transaction) + (props ? " props" : " null"));
    if (s.receives.empty()) return MQ_ERROR_IO_TIMEOUT;
    fakeclient::Received r = s.receives.front();
    s.receives.pop_front();
    fakeclient::Put(props, PROPID_M_BODY, r.body);
    fakeclient::Put(props, PROPID_M_MSGID, r.messageId);
    fakeclient::Put(props, PROPID_M_CORRELATIONID, r.correlation);
    return r.status;
}

MqStatus MQCloseQueue(QUEUEHANDLE queue) {
    std::lock_guard<std::mutex> lock(script().mutex);
    fakeclient::Note("close " + std::to_string(queue));
    return MQ_OK;
}

MqStatus MQBeginTransaction(DWORD *transaction) {
    std::lock_guard<std::mutex> lock(script().mutex);
    *transaction = 700;
    fakeclient::Note("begin");
    return MQ_OK;
}

MqStatus CommitRemoteTransaction(DWORD *transaction, DWORD retaining, DWORD commitFlags, DWORD rmFlags) {
    std::lock_guard<std::mutex> lock(script().mutex);
    fakeclient::Note("commit " + std::to_string(*transaction) + " " + std::to_string(retaining) +
                     std::to_string(commitFlags) + std::to_string(rmFlags));
    return MQ_OK;
}
