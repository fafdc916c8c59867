// WendmarkMqi's queue-name class: names split into their fields, refused parts, printing.
#include <gtest/gtest.h>

#include <string>

#include "drivers/mqi/names/mqi_names.h"
#include "tests/support/stdout_capture.h"

namespace {

std::string Printed(const MqiNames &names, int role) {
    return CaptureStdout([&] { names.PrintQueueName(role); });
}

struct MqiStoreCase {
    const char *text;
    int role;
    const char *first, *second, *third;  // the role's fields afterwards
};

TEST(MqiNames, SplitsAtBackslashes) {
    const MqiStoreCase cases[] = {
        {"QM1\\QM2\\Q1", 0, "QM1", "QM2", "Q1"},
        {"QM1\\\\Q1\\Q2", 0, "QM1", "Q1", "Q2"},
        {"\\\\QM1\\Q1\\\\Q2\\", 0, "QM1", "Q1", "Q2"},
        {"A\\B\\C\\D", 0, "A", "B", "C"},
        {"QM2\\S", 1, "QM2", "S", nullptr},
        {"QM2\\R\\extra", 2, "QM2", "R", nullptr},
    };
    for (const MqiStoreCase &c : cases) {
        SCOPED_TRACE(c.text);
        MqiNames names;
        EXPECT_TRUE(names.StoreQueueName(c.text, c.role));
        if (c.role == 0) {
            EXPECT_STREQ(names.qmgr(), c.first);
            EXPECT_STREQ(names.destQMgr(), c.second);
            EXPECT_STREQ(names.qName(), c.third);
        } else if (c.role == 1) {
            EXPECT_STREQ(names.sendSyncDestQMgr(), c.first);
            EXPECT_STREQ(names.sendSyncQName(), c.second);
        } else {
            EXPECT_STREQ(names.receiveSyncDestQMgr(), c.first);
            EXPECT_STREQ(names.receiveSyncQName(), c.second);
        }
    }
}

TEST(MqiNames, NameWithoutAllItsPartsKeepsTheEarlierOne) {
    MqiNames names;
    EXPECT_TRUE(names.StoreQueueName("QM1\\Q1", 0));
    EXPECT_FALSE(names.HasQueueName(0));
    EXPECT_TRUE(names.StoreQueueName("A\\B\\C", 0));
    EXPECT_TRUE(names.StoreQueueName("X\\\\Y\\", 0));
    EXPECT_TRUE(names.StoreQueueName("QM2", 1));
    EXPECT_STREQ(names.qmgr(), "A");
    EXPECT_STREQ(names.qName(), "C");
    EXPECT_STREQ(names.sendSyncDestQMgr(), "");
}

TEST(MqiNames, SyncModeAsksForTheFourSyncFields) {
    MqiNames names;
    names.StoreQueueName("A\\B\\C", 0);
    EXPECT_TRUE(names.HasQueueName(0));
    EXPECT_FALSE(names.HasQueueName(1));
    names.StoreQueueName("D\\S", 1);
    EXPECT_FALSE(names.HasQueueName(2));
    names.StoreQueueName("D\\R", 2);
    EXPECT_TRUE(names.HasQueueName(1));
    EXPECT_TRUE(names.HasQueueName(2));
}

TEST(MqiNames, PartOf48FillsItsFieldAndLongerIsRefused) {
    const std::string fits(48, 'f'), tooLong(49, 'l');
    MqiNames names;
    EXPECT_TRUE(names.StoreQueueName((fits + "\\" + fits + "\\" + fits).c_str(), 0));
    EXPECT_EQ(std::string(names.qName()), fits);
    EXPECT_FALSE(names.StoreQueueName(("A\\B\\" + tooLong).c_str(), 0));
    EXPECT_EQ(std::string(names.refusal()), "Queue name part longer than 48 characters: " + tooLong + "\n");
    EXPECT_EQ(std::string(names.qmgr()), fits);  // nothing of the refused name was stored
    EXPECT_FALSE(names.StoreQueueName((tooLong + "\\S").c_str(), 1));
    EXPECT_STREQ(names.sendSyncDestQMgr(), "");
    // Parts past those the role needs are ignored, however long.
    EXPECT_TRUE(names.StoreQueueName(("D\\R\\" + tooLong).c_str(), 2));
}

TEST(MqiNames, PrintsDestinationAndQueueConnectedToTheQueueManager) {
    MqiNames names;
    names.StoreQueueName("QM1\\QM2\\Q1", 0);
    names.StoreQueueName("QM3\\S", 1);
    names.StoreQueueName("QM4\\R", 2);
    EXPECT_EQ(Printed(names, 0), "Queue Name:             QM2\\Q1 connected to QM1\n");
    EXPECT_EQ(Printed(names, 1), "Send Sync Queue Name:   QM3\\S connected to QM1\n");
    EXPECT_EQ(Printed(names, 2), "Recv Sync Queue Name:   QM4\\R connected to QM1\n");
    EXPECT_EQ(Printed(names, 3), "");
}

}  // namespace
