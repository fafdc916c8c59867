// WendmarkRemote's queue-name class: what it keeps of a name and what it prints.
#include <gtest/gtest.h>

#include <string>

#include "drivers/remote/names/remote_names.h"
#include "tests/support/stdout_capture.h"

namespace {

std::string Printed(const RemoteNames &names, int role) {
    return CaptureStdout([&] { names.PrintQueueName(role); });
}

TEST(RemoteNames, KeepsAtMost255CharactersAndPrintsThem) {
    RemoteNames names;
    EXPECT_FALSE(names.HasQueueName());
    names.StoreQueueName(std::string(300, 'r').c_str(), 0);
    EXPECT_EQ(std::string(names.name(0)), std::string(255, 'r'));
    names.StoreQueueName("gw\\sync", 2);
    names.StoreQueueName("x", 7);
    EXPECT_TRUE(names.HasQueueName());
    EXPECT_EQ(Printed(names, 2), "Recv Sync Queue Name:   gw\\sync\n");
    EXPECT_EQ(Printed(names, 7), "");
    EXPECT_STREQ(names.name(7), "");
}

}  // namespace
