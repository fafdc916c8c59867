// A second process for the platform tests: reaches the same store through either API and
// reports what it saw on standard output, one line per step.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mqi/mqi.h"
#include "platform/msmq/msmq.h"
#include "tests/support/hex_digits.h"

namespace {

// Runs one scenario picked by the first argument: a waiting MQI get, an MSMQ-style receive whose
// process ends inside its transaction, or two sends followed by a long sleep. The parent follows
// progress through the printed lines, so their text and order matter to it. Setup failures print a
// line and exit with 2, while the get and the receive exit with 0 whatever they return, leaving
// the printed line to tell the result. Text is widened byte by byte, which suits ASCII paths.
std::wstring Wide(const char *text) {
    std::string narrow(text);
    return std::wstring(narrow.begin(), narrow.end());
}

using testsupport::Hex;

void Say(const std::string &line) {
    printf("%s\n", line.c_str());
    // Output to a pipe is buffered, and a process that ends by _exit or a kill does not flush it,
    // so without this the parent could miss the line.
    fflush(stdout);
}

// Ends the process if either step fails, so callers get an open handle and need no check of their
// own.
QUEUEHANDLE OpenPath(const char *path, DWORD access) {
    WCHAR format[260];
    DWORD count = 260;
    std::wstring wide = Wide(path);
    HRESULT status = MQPathNameToFormatName(wide.c_str(), format, &count);
    QUEUEHANDLE queue = nullptr;
    if (status == MQ_OK) status = MQOpenQueue(format, access, MQ_DENY_NONE, &queue);
    if (status != MQ_OK) {
        Say("open failed " + std::to_string(static_cast<uint32_t>(status)));
        _exit(2);
    }
    return queue;
}

// mqi-get QMGR QUEUE WAITMS: one get that waits; prints cc, reason, body and both ids.
int MqiGet(char **argv) {
    MQHCONN hConn;
    MQHOBJ hObj;
    MQLONG cc, rc;
    MQCONN(argv[2], &hConn, &cc, &rc);
    // The comma expression prints the line and then yields 2 as the exit code.
    if (cc != MQCC_OK) return Say("connect failed " + std::to_string(rc)), 2;
    MQOD od = MQOD_DEFAULT;
    // strnlen stops at 48, the size of the field, so a longer argument is cut and does not overrun
    // it.
    memcpy(od.ObjectQMgrName, argv[2], strnlen(argv[2], 48));
    memcpy(od.ObjectName, argv[3], strnlen(argv[3], 48));
    MQOPEN(hConn, &od, MQOO_INPUT_SHARED, &hObj, &cc, &rc);
    if (cc != MQCC_OK) return Say("open failed " + std::to_string(rc)), 2;
    // Printed before MQGET is entered, so it proves that the queue is open but not that the get is
    // already waiting.
    Say("ready");
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
    gmo.WaitInterval = atoi(argv[4]);
    char body[64];
    MQLONG length = 0;
    MQGET(hConn, hObj, &md, &gmo, sizeof body, body, &length, &cc, &rc);
    Say("got " + std::to_string(cc) + " " + std::to_string(rc) + " " +
        std::string(body, cc == MQCC_OK ? length : 0) + " " + Hex(md.MsgId, 24) + " " + Hex(md.CorrelId, 24));
    MQDISC(&hConn, &cc, &rc);
    return 0;
}

// msmq-take-and-die PATH: receives one message inside a transaction, then ends the process
// without committing.
int TakeAndDie(char **argv) {
    QUEUEHANDLE queue = OpenPath(argv[2], MQ_RECEIVE_ACCESS);
    ITransaction *unit = nullptr;
    if (MQBeginTransaction(&unit) != MQ_OK) return Say("begin failed"), 2;
    char body[64];
    MQPROPVARIANT var[2] = {};
    // ids[i] names the property held in var[i], so the two arrays must keep the same order.
    PROPID ids[2] = {PROPID_M_BODY, PROPID_M_BODY_SIZE};
    var[0].vt = VT_VECTOR | VT_UI1;
    var[0].caub.cElems = sizeof body;
    var[0].caub.pElems = reinterpret_cast<uint8_t *>(body);
    var[1].vt = VT_UI4;
    MQMSGPROPS props{2, ids, var, nullptr};
    HRESULT status = MQReceiveMessage(queue, 5000, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr, unit);
    // The body arrives without a terminator, so its length comes from the body size property in
    // var[1].
    Say(status == MQ_OK ? "taken " + std::string(body, var[1].ulVal) : "receive failed");
    // Skips exit handlers and static destructors, so no orderly shutdown can settle the open
    // transaction.
    _exit(0);
}

// msmq-send-and-hang PATH: sends an express and a recoverable message, then waits to be killed.
int SendAndHang(char **argv) {
    QUEUEHANDLE queue = OpenPath(argv[2], MQ_SEND_ACCESS);
    for (uint8_t delivery : {MQMSG_DELIVERY_EXPRESS, MQMSG_DELIVERY_RECOVERABLE}) {
        char body[] = "express";
        // Both words have 7 characters, so the copy fits the 8-byte array and the fixed size of 7
        // below holds for either.
        if (delivery == MQMSG_DELIVERY_RECOVERABLE) strcpy(body, "durable");
        MQPROPVARIANT var[2] = {};
        PROPID ids[2] = {PROPID_M_BODY, PROPID_M_DELIVERY};
        var[0].vt = VT_VECTOR | VT_UI1;
        var[0].caub.cElems = 7;
        var[0].caub.pElems = reinterpret_cast<uint8_t *>(body);
        var[1].vt = VT_UI1;
        var[1].bVal = delivery;
        MQMSGPROPS props{2, ids, var, nullptr};
        if (MQSendMessage(queue, &props, MQ_NO_TRANSACTION) != MQ_OK) return Say("send failed"), 2;
    }
    Say("sent");
    // Bounds the life of the process if the parent never kills it.
    sleep(30);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "mqi-get") == 0) return MqiGet(argv);
    if (argc >= 3 && strcmp(argv[1], "msmq-take-and-die") == 0) return TakeAndDie(argv);
    if (argc >= 3 && strcmp(argv[1], "msmq-send-and-hang") == 0) return SendAndHang(argv);
    fprintf(stderr, "usage: platform_peer mqi-get QMGR QUEUE WAITMS | msmq-take-and-die PATH | "
                    "msmq-send-and-hang PATH\n");
    return 1;
}
