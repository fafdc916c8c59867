// The accounts file and the password check, with real crypt hashes.
#include <gtest/gtest.h>

#include <fstream>

#include "gateway/accounts.h"
#include "tests/support/process.h"

namespace {

using gateway::AccountTable;
using gateway::HashPassword;

// Each call in a test replaces the same file. The temporary stream closes at the end of its
// statement, so the text is on disk before Load gets the path.
std::string Write(const testsupport::TempDir &dir, const std::string &text) {
    std::string path = dir.path() + "/accounts";
    std::ofstream(path) << text;
    return path;
}

TEST(Accounts, ChecksNamesWithoutCaseAndPasswordsExactly) {
    testsupport::TempDir dir;
    // The comment, the blank line and the CRLF ending must not disturb parsing; the four remaining
    // lines are the accounts counted below.
    std::string text = "# gateway accounts\n\nORBE\\CMQ_OPER:" + HashPassword("") + "\r\nLAB\\alice:" +
                       HashPassword("pa:ss\\word") + "\n\\nodomain:" + HashPassword("n") + "\nLAB\\locked:*\n";
    AccountTable accounts;
    std::string error;
    ASSERT_TRUE(accounts.Load(Write(dir, text), error)) << error;
    EXPECT_EQ(accounts.size(), 4u);
    struct Case {
        const char *domain, *user;
        // A std::string rather than a pointer, so a password can hold a zero byte: the 12-byte
        // case is the ten correct characters, a zero and an x, and a comparison that stopped at
        // the zero would accept it.
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"ORBE", "CMQ_OPER", "", true},
        {"orbe", "cmq_oper", "", true},
        {"ORBE", "CMQ_OPER", " ", false},
        {"LAB", "alice", "pa:ss\\word", true},
        {"LAB", "alice", "pa:ss\\wor", false},
        {"LAB", "alice", "PA:SS\\WORD", false},
        {"", "alice", "pa:ss\\word", false},
        {"LAB", "alice", std::string("pa:ss\\word\0x", 12), false},
        {"", "nodomain", "n", true},
        {"LAB", "locked", "", false},
        {"LAB", "locked", "*", false},
        {"LAB", "nobody", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.domain) + "\\" + c.user + ":" + c.password);
        EXPECT_EQ(accounts.Check(c.domain, c.user, c.password), c.accepted);
    }
}

TEST(Accounts, MalformedFilesAreRefusedWithTheirLine) {
    testsupport::TempDir dir;
    // In order: no separator, no colon, empty user, empty hash, and a backslash found only after
    // the colon.
    const char *bad[] = {"no separators\n", "ORBE\\CMQ_OPER\n", "ORBE\\:hash\n", "ORBE\\user:\n", "ORBE:user\\x\n"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        AccountTable accounts;
        std::string error;
        EXPECT_FALSE(accounts.Load(Write(dir, std::string("# first\n") + text), error));
        EXPECT_NE(error.find("accounts:2: expected DOMAIN\\USER:HASH"), std::string::npos) << error;
        EXPECT_EQ(accounts.size(), 0u);
    }
    AccountTable accounts;
    std::string error;
    EXPECT_FALSE(accounts.Load(dir.path() + "/missing", error));
    EXPECT_NE(error.find("cannot read accounts file"), std::string::npos);
}

}  // namespace
