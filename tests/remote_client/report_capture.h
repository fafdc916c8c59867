// Captures what the Remote queue client prints and turns its report blocks into one short
// line each, after checking every block's location and date fields against their exact form.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace rvtest {

/// Starts capturing standard output.
inline void BeginCapture() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
}

/// Ends the capture and returns the printed text unchanged.
inline std::string EndCapture() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

/// One line per printed block: "E file function: text (system)" for an error block and
/// "C file function" for a caller block, the file without its GWXSTUB\ prefix. Every block
/// must have the exact form, line ends "\r\n", the version tag after the file and both dates
/// in their fixed form; anything else becomes "? <rest>" so that the comparison fails.
inline std::string Summarise(const std::string &printed) {
    static const std::string location = R"( on line [1-9][0-9]* of file GWXSTUB\\([A-Za-z\\]+)\(V1\.0 \(Build 22\)\)\.\r\n)"
                                        R"(Source date [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4} )"
                                        R"(Compiled on [A-Z][a-z]{2} [ 1-3][0-9] \d{4} \d\d:\d\d:\d\d\r\n)";
    static const std::regex errorBlock("^Gwxstub Error: (.*) \\(([^()]*)\\)\r\nIn function: (\\w+)" + location);
    static const std::regex callerBlock("^Called from function: (\\w+)" + location);
    std::string summary, rest = printed;
    std::smatch m;
    while (!rest.empty()) {
        if (std::regex_search(rest, m, errorBlock)) {
            summary += "E " + m[4].str() + " " + m[3].str() + ": " + m[1].str() + " (" + m[2].str() + ")\n";
        } else if (std::regex_search(rest, m, callerBlock)) {
            summary += "C " + m[2].str() + " " + m[1].str() + "\n";
        } else {
            summary += "? " + rest;
            break;
        }
        rest = m.suffix();
    }
    return summary;
}

/// Runs `action` with standard output captured and returns the summary of what it printed.
template <typename Action>
std::string Reports(Action action) {
    BeginCapture();
    action();
    return Summarise(EndCapture());
}

}  // namespace rvtest
