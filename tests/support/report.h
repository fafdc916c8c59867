// Test support: what a benchmark program's run printed, as the tests read it.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

/// Standard output and standard error, for a failure message.
inline std::string Both(const ProcessResult &r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

/// The count of the report's "Total messages:\tN WORD" line, or -1.
inline long Total(const ProcessResult &r, const char *word) {
    const std::string key = "Total messages:\t";
    size_t at = r.out.find(key);
    if (at == std::string::npos) return -1;
    char *end = nullptr;
    long count = std::strtol(r.out.c_str() + at + key.size(), &end, 10);
    return std::string(end).rfind(std::string(" ") + word + "\n", 0) == 0 ? count : -1;
}

}  // namespace testsupport
