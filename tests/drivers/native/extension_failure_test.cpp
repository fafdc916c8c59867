// The native driver's sync messages when an Extension property buffer call fails, over the
// recording runtime and the scripted extension buffer: the fatal line with the call's status,
// and what is closed before the end (the extension handle, then both sync queues, then the
// benchmark queue), as the runtime and the buffer logged it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "drivers/native/extension_buffer/extension_buffer.h"
#include "drivers/native/native_driver.h"
#include "tests/drivers/native/child_run.h"
#include "tests/drivers/native/fake_runtime.h"
#include "tests/drivers/native/scripted_extension_buffer.h"

namespace {

TEST(NativeSyncExtension, FailedCallsEndTheRunAfterClosingWhatIsOpen) {
    struct Case {
        const char *name;
        int32_t operation;  // a receiver sends BEGINSYNC, a sender receives it
        std::function<void(scriptedep::Script &)> script;
        std::string out;
        std::string callsBeforeEnd;  // extension closes, sends and queue closes
    } cases[] = {
        {"EPOpen of a send", RECEIVE, [](scriptedep::Script &s) { s.open = EP_ERROR_NO_MEMORY; },
         "EPOpen failed, 3222143235l(0xc00e0103)\n", "close h2\nclose h3\nclose h1\n"},
        {"EPAdd", RECEIVE, [](scriptedep::Script &s) { s.add = EP_ERROR_NO_MEMORY; },
         "EPAdd failed, 3222143235l(0xc00e0103)\n", "ep close\nclose h2\nclose h3\nclose h1\n"},
        // The handle is closed whatever EPGetBuffer gave, and only once.
        {"EPGetBuffer", RECEIVE, [](scriptedep::Script &s) { s.getBuffer = MQ_ERROR_USER_BUFFER_TOO_SMALL; },
         "EPGetBuffer failed, 3222143016l(0xc00e0028)\n", "ep close\nclose h2\nclose h3\nclose h1\n"},
        {"EPGet of the record found", SEND, [](scriptedep::Script &s) { s.getCurrent = MQ_ERROR_INVALID_HANDLE; },
         "EPGet failed, 3222142983l(0xc00e0007)\n", "ep close\nclose h2\nclose h3\nclose h1\n"},
    };
    for (const Case &c : cases) {
        fake::Reset();
        scriptedep::Reset();
        BenchConfig config;
        config.operation = c.operation;
        config.messageCount = 1;
        NativeDriver driver(config);
        driver.StoreQueueName("M\\bench", BENCH_QUEUE);
        driver.StoreQueueName("M\\ssync", SEND_SYNC_QUEUE);
        driver.StoreQueueName("M\\rsync", RECEIVE_SYNC_QUEUE);
        driver.DriverInit();
        QueueRef bench = driver.OpenBenchQueue();  // h1
        SyncQueuePair pair;
        driver.OpenSyncQueues(bench, pair);  // h2 send-sync, h3 receive-sync
        c.script(scriptedep::script());
        childrun::ChildResult r = childrun::RunInChild([&] {
            if (c.operation == RECEIVE)
                driver.SendSyncMessage(bench, pair, pair.beginId, nullptr, BEGINSYNC);
            else
                driver.ReceiveSyncMessage(bench, pair, pair.beginId, nullptr, BEGINSYNC);
        });
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.exitCode, 255) << c.name;
        EXPECT_EQ(childrun::LinesStartingWith(r.err, {"ep close", "send", "close"}), c.callsBeforeEnd) << c.name;
        driver.CloseSyncQueues(bench, pair);
        driver.CloseQueue(&bench);
        driver.DriverRelease();
    }
}

}  // namespace
