// wendmark-queues run as a program on a fresh store directory: create, list, purge, show,
// delete and its errors, checked against what the queue manager itself holds.
#include <gtest/gtest.h>

#include <fstream>

#include "qmgr/qmgr.h"
#include "tests/support/process.h"

namespace {

using testsupport::BinPath;


// Starts wendmark-queues as a process of its own for each command and compares its exit status and
// output with expected text, and in one test with what the qm_ calls report here. The fixture puts
// the program and one store directory in front of a command's words, so successive commands in a
// test work on the same queues. Command lines that test option reading or the choice of store
// start the program directly. The statuses expected are 0 for success, 1 for a command that failed
// on a queue, 2 for a wrong command line and 3 for a store that did not open.
class QueuesTool : public ::testing::Test {
protected:
    testsupport::ProcessResult Tool(std::vector<std::string> args) {
        args.insert(args.begin(), {BinPath("wendmark-queues"), "--dir", dir.path() + "/store"});
        return testsupport::Run(args, {}, 30);
    }
    // GoogleTest builds a new fixture for each test, so no test sees the queues of another.
    testsupport::TempDir dir;
};

TEST_F(QueuesTool, CreateListPurgeDeleteOnAFreshStore) {
    auto r = Tool({"create", "host\\Bench", "host\\other"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "created host\\Bench\ncreated host\\other\n");

    qm_store *store = nullptr;
    ASSERT_EQ(qm_store_open((dir.path() + "/store").c_str(), &store), QM_OK);
    qm_queue *q = nullptr;
    // Opened in another case than it was created in: names match without regard to case, while
    // list below still prints the spelling given to create.
    ASSERT_EQ(qm_open(store, "HOST\\bench", &q), QM_OK);
    for (int i = 0; i < 3; ++i) {
        qm_message m;
        m.body = "12345";
        // Five bytes, without the literal's terminating zero; three such messages make the 15
        // bytes that list must show.
        m.bodyLength = 5;
        ASSERT_EQ(qm_put(q, nullptr, &m), QM_OK);
    }
    qm_close(q);

    r = Tool({"list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("DEPTH"), std::string::npos);
    EXPECT_NE(r.out.find("host\\Bench                                          3               15\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("host\\other                                          0                0\n"), std::string::npos);

    r = Tool({"show", "host\\bench"});
    ASSERT_EQ(r.exitCode, 0);
    // The newline belongs to the match: without it a depth of 30 would pass too.
    EXPECT_NE(r.out.find("depth:     3\n"), std::string::npos) << r.out;

    r = Tool({"purge", "host\\BENCH"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "purged host\\BENCH: 3 messages\n");
    qm_queue_info info{};
    // Asked through the store handle opened before the purge, so this also checks that another
    // process's change shows here.
    ASSERT_EQ(qm_info(store, "host\\bench", &info), QM_OK);
    EXPECT_EQ(info.depth, 0u);

    r = Tool({"delete", "host\\other"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(qm_info(store, "host\\other", &info), QM_NOT_FOUND);
    qm_store_close(store);
}

TEST_F(QueuesTool, ErrorsNameTheQueueAndTheCause) {
    ASSERT_EQ(Tool({"create", "m\\q"}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    // The order matters: the first case needs m\q to exist, and the last removes it. That last
    // delete fails on m\none, yet must go on to m\q and still exit with 1.
    const Case cases[] = {
        {{"create", "M\\Q"}, 1, "wendmark-queues: create M\\Q: queue already exists\n"},
        {{"show", "m\\none"}, 1, "wendmark-queues: show m\\none: queue not found\n"},
        {{"purge", "noslash"}, 1, "wendmark-queues: purge noslash: bad queue name (expected MACHINE\\QUEUE)\n"},
        {{"delete", "m\\none", "m\\q"}, 1, "wendmark-queues: delete m\\none: queue not found\n"},
    };
    for (const Case &c : cases) {
        auto r = Tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(Tool({"show", "m\\q"}).exitCode, 1);  // deleted by the last case, after the error

    // The first element spells out its type because the list's element type is deduced from it;
    // the bare braces that follow give none.
    for (std::vector<std::string> bad : {std::vector<std::string>{}, {"frob"}, {"create"}, {"--bogus"}}) {
        auto r = Tool(bad);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("Usage: wendmark-queues"), std::string::npos);
    }
    auto help = testsupport::Run({BinPath("wendmark-queues"), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("purge NAME..."), std::string::npos);

    auto r = testsupport::Run({BinPath("wendmark-queues"), "--dir", "/proc/no-store-here", "list"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("open store /proc/no-store-here: store I/O error"), std::string::npos) << r.err;

    // Without --dir the message names the directory the setting chose, and why it failed.
    const std::string file = dir.path() + "/plain-file";
    // The temporary stream creates the file and closes it at once. A path below a regular file
    // fails with "Not a directory", even for root.
    ASSERT_TRUE(std::ofstream(file).good());
    r = testsupport::Run({BinPath("wendmark-queues"), "list"}, {{"WENDMARK_QM_DIR", file + "/store"}});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "wendmark-queues: open store " + file + "/store: store I/O error: Not a directory\n");
}

// Both stores read their command lines by one rule, with the differences each has: the local
// store takes --version and names that start with '-' after the command (explain's negative
// statuses), the broker neither; the first option that settles the outcome wins.
TEST_F(QueuesTool, CommandLinesOfBothStoresReadByTheirOwnOptions) {
    const std::string other = "--dir=" + dir.path() + "/other";
    // Names under .invalid are reserved and never resolve, so these cases must be settled by the
    // command line alone.
    const std::string broker = "--store=amqp://broker.invalid/";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstLine;  // of standard error, else of standard output
    };
    const Case cases[] = {
        {{"--version"}, 0, "wendmark-queues "},
        {{"--help", "--bogus"}, 0, "Usage: wendmark-queues [--dir DIR]"},
        {{"--bogus", "--help"}, 2, "wendmark-queues: unknown option --bogus"},
        {{"--ring-bytes"}, 2, "wendmark-queues: --ring-bytes needs a size"},
        {{"list", "--dir"}, 2, "wendmark-queues: --dir needs a directory"},
        {{"--ring-bytes=16K", "create", "m\\q"}, 2, "wendmark-queues: unknown option --ring-bytes=16K"},
        {{"create", "-x", other}, 1, "wendmark-queues: create -x: bad queue name (expected MACHINE\\QUEUE)"},
        {{"list", other}, 0, "QUEUE"},
        {{broker, "--version"}, 2, "wendmark-queues: unknown option --version"},
        {{"--store"}, 2, "wendmark-queues: --store needs a value"},
        {{broker}, 2, "wendmark-queues: no command given"},
        {{broker, "create", "-x"}, 2, "wendmark-queues: unknown option -x"},
        {{broker, "create", "--queue-type"}, 2, "wendmark-queues: --queue-type needs a value"},
        {{broker, "--queue-type=flat", "create", "m\\q"}, 2, "wendmark-queues: --queue-type wants quorum or classic"},
        {{"--store", "amqp://broker.invalid/", "frob"}, 2, "wendmark-queues: unknown command frob for a broker"},
        {{broker, "--help"}, 0, "Usage: wendmark-queues --store URL"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        // Tool is not used here, as its --dir would come before the options under test.
        args.insert(args.begin(), BinPath("wendmark-queues"));
        auto r = testsupport::Run(args, {}, 30);
        const std::string &text = r.err.empty() ? r.out : r.err;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << ": " << text;
        // Compares only a prefix of the first line: "QUEUE" matches the whole list header, and
        // "wendmark-queues " leaves the version open.
        EXPECT_EQ(text.substr(0, text.find('\n')).substr(0, c.firstLine.size()), c.firstLine) << text;
    }
}

}  // namespace
