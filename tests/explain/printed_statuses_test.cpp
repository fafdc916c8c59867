// Every status that the programs print in the other tests, pasted into the real
// `wendmark-queues explain` as a user would paste it: a test that adds a status line which the
// tool cannot explain fails here.
//
// The statuses are read from the test sources, in the forms the programs print them:
// ReportFatal's "DECIMALl(0xHEX)" (also escaped for a regular expression), the Remote client's
// "return code 0xHEX" and its Winsock names in parentheses, and WendmarkRemote's
// "Results = a,b,c,d" property statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each printed status found, as the text to paste, with the file it was found in.
std::map<std::string, std::string> PrintedStatuses() {
    const std::regex fatal(R"((\d+)l\\*\(0x([0-9a-f]+)\\*\))");
    const std::regex returnCode(R"(return code (0x[0-9a-f]+))");
    const std::regex winsock(R"(\((WSA[A-Z_]+)\))");
    const std::regex results(R"(Results = ([0-9a-f]+),([0-9a-f]+),([0-9a-f]+),([0-9a-f]+))");
    std::map<std::string, std::string> found;
    for (const auto &file : fs::recursive_directory_iterator(WENDMARK_TESTS_DIR)) {
        const fs::path &path = file.path();
        // This folder's own sources hold texts made up to test the reading, not printed ones.
        if (path.parent_path().filename() == "explain") continue;
        if (path.extension() != ".cpp" && path.extension() != ".h") continue;
        const std::string text = ReadFile(path);
        auto collect = [&](const std::regex &pattern, auto paste) {
            for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m)
                for (const std::string &status : paste(*m)) found.emplace(status, path.filename().string());
        };
        collect(fatal, [](const std::smatch &m) {
            return std::vector<std::string>{m[1].str() + "l(0x" + m[2].str() + ")", m[1].str() + "l", "0x" + m[2].str()};
        });
        collect(returnCode, [](const std::smatch &m) { return std::vector<std::string>{m[1].str()}; });
        collect(winsock, [](const std::smatch &m) { return std::vector<std::string>{"(" + m[1].str() + ")"}; });
        collect(results, [](const std::smatch &m) {
            return std::vector<std::string>{m[1].str(), m[2].str(), m[3].str(), m[4].str()};
        });
    }
    return found;
}

testsupport::ProcessResult Explain(const std::string &status) {
    return testsupport::Run({testsupport::BinPath("wendmark-queues"), "explain", status}, {}, 30);
}

TEST(PrintedStatuses, EachOneIsExplainedInEachOfItsForms) {
    const std::map<std::string, std::string> printed = PrintedStatuses();
    // The scan itself works: statuses the tests are known to print are among those found.
    for (const char *known : {"3222142979l(0xc00e0003)", "2085l(0x825)", "0xc00e0025", "(WSAECONNREFUSED)", "400e0004"})
        EXPECT_EQ(printed.count(known), 1u) << known << " was not found in the tests";

    std::map<std::string, std::string> explanationOf;  // the decimal form's output, by hex form
    for (const auto &status : printed) {
        SCOPED_TRACE(status.first + " (printed in " + status.second + ")");
        testsupport::ProcessResult r = Explain(status.first);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("  What it means: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  What to do:    "), std::string::npos) << r.out;
        explanationOf[status.first] = r.out;
    }
    // "NNNl", "0xHEX" and "NNNl(0xHEX)" of one printed line explain the same status.
    const std::regex fatal(R"((\d+l)\((0x[0-9a-f]+)\))");
    std::smatch parts;
    for (const auto &status : explanationOf) {
        if (!std::regex_match(status.first, parts, fatal)) continue;
        EXPECT_EQ(explanationOf[parts[1].str()], status.second) << status.first;
        EXPECT_EQ(explanationOf[parts[2].str()], status.second) << status.first;
    }
}

TEST(PrintedStatuses, TheToolTellsUnknownAndMalformedStatusesApart) {
    testsupport::ProcessResult r = Explain("0xc00e7777");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "wendmark-queues: explain '0xc00e7777': no explanation of this status\n");
    r = Explain("3222142979l(0xc00e0004)");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("its two numbers differ"), std::string::npos) << r.err;
    r = testsupport::Run({testsupport::BinPath("wendmark-queues"), "explain"}, {}, 30);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("explain needs a status"), std::string::npos) << r.err;
    // Several at once: each explained, the worst exit status kept.
    r = testsupport::Run({testsupport::BinPath("wendmark-queues"), "explain", "2033", "nosuch", "WSAECONNRESET"}, {}, 30);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("MQRC_NO_MSG_AVAILABLE: 2033 (0x7f1), an MQI reason code\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n\nWSAECONNRESET: 10054 (0x2746), a Winsock error\n"), std::string::npos) << r.out;
}

TEST(PrintedStatuses, ExplainNeedsNoStore) {
    // A store that cannot be opened does not matter to explain: it reads no queue.
    testsupport::ProcessResult r = testsupport::Run(
        {testsupport::BinPath("wendmark-queues"), "--dir", "/proc/no-store-here", "explain", "0xc00e0003"}, {}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("MQ_ERROR_QUEUE_NOT_FOUND: 0xc00e0003 (3222142979), an MSMQ-style status\n", 0), 0u) << r.out;
}

}  // namespace
