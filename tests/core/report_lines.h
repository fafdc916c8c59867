// Checks the shape of the report's three last lines, whose figures depend on the clock.
#pragma once

#include <regex.h>

#include <string>

/// True when text is exactly: "Test time:\t<d>.<ddd> seconds\n", a "Benchmark:\t" line and a
/// "Throughput:\t" line, each with a whole number and its unit, or "not measurable".
inline bool IsTimedReportTail(const std::string &text) {
    static const char pattern[] =
        "^Test time:\t[0-9]+\\.[0-9]{3} seconds\n"
        "Benchmark:\t([0-9]+ messages per second|not measurable, the test time was zero)\n"
        "Throughput:\t([0-9]+ bytes per second|not measurable, the test time was zero)\n$";
    regex_t compiled;
    if (regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool matches = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matches;
}
