// --version of wendmark-gateway and wendmark-queues: the project's version from CMake and,
// built from git, a commit that the repository holds.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/process.h"

namespace {

// The commit part of `git describe --always --dirty`: "df4263b", "df4263b-dirty" or
// "v1.0-3-gdf4263b" all name the commit df4263b.
std::string CommitOf(std::string described) {
    // The suffix goes first because the pattern below is anchored at the end:
    // "v1.0-3-gdf4263b-dirty" becomes "v1.0-3-gdf4263b", then "df4263b". The size test keeps the
    // subtraction from wrapping on a shorter string.
    const std::string dirty = "-dirty";
    if (described.size() > dirty.size() && described.compare(described.size() - dirty.size(), dirty.size(), dirty) == 0)
        described.erase(described.size() - dirty.size());
    std::smatch m;
    if (std::regex_search(described, m, std::regex("-g([0-9a-f]+)$"))) return m[1].str();
    // A bare hash has no "-g" part and is returned as it is; so is a plain tag name, which git
    // resolves as well.
    return described;
}

bool SourceIsAGitCheckout() {
    // An empty WENDMARK_GIT means there is no git to run, so this answers before trying.
    if (std::string(WENDMARK_GIT).empty()) return false;
    return testsupport::Run({WENDMARK_GIT, "-C", WENDMARK_SOURCE_DIR, "rev-parse", "--git-dir"}, {}, 30).exitCode == 0;
}

TEST(Version, GatewayAndQueueToolPrintTheProjectVersionAndTheirCommit) {
    const bool fromGit = SourceIsAGitCheckout();
    for (const char *program : {"wendmark-gateway", "wendmark-queues"}) {
        SCOPED_TRACE(program);
        testsupport::ProcessResult r = testsupport::Run({testsupport::BinPath(program), "--version"}, {}, 30);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::smatch m;
        // Group 1 is the version, group 2 the commit, unmatched when the optional part is absent.
        // regex_match must cover the whole output, so an extra line fails too.
        const std::string line = std::string(program) + R"( \(Wendmark\) ([0-9.]+)(?: commit (\S+))?\n)";
        ASSERT_TRUE(std::regex_match(r.out, m, std::regex(line))) << r.out;
        EXPECT_EQ(m[1].str(), WENDMARK_EXPECTED_VERSION);
        if (!fromGit) {
            EXPECT_FALSE(m[2].matched) << "a commit outside git: " << r.out;
            continue;
        }
        ASSERT_TRUE(m[2].matched) << r.out;
        std::string commit = CommitOf(m[2].str());
        // The "^{commit}" suffix makes git follow a tag to its commit and fail for an object of
        // another kind; cat-file -e reports through its exit code.
        testsupport::ProcessResult known =
            testsupport::Run({WENDMARK_GIT, "-C", WENDMARK_SOURCE_DIR, "cat-file", "-e", commit + "^{commit}"}, {}, 30);
        EXPECT_EQ(known.exitCode, 0) << commit << " is no commit of the repository";
    }
}

TEST(Version, TheGatewayTellsItInItsHelp) {
    testsupport::ProcessResult r = testsupport::Run({testsupport::BinPath("wendmark-gateway"), "--help"}, {}, 30);
    // The spaces around the option match its own entry in the option list rather than a mention
    // within a sentence.
    EXPECT_NE(r.out.find("  --version "), std::string::npos) << r.out;
    r = testsupport::Run({testsupport::BinPath("wendmark-queues"), "--help"}, {}, 30);
    EXPECT_NE(r.out.find("  --version "), std::string::npos) << r.out;
}

}  // namespace
