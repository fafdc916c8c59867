// The figures' settings as the environment gives them, refused values included, and the
// end-to-end stamp read back from a body.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/run_figures.h"

namespace {

// Checks how environment variables become a FiguresSettings, and that a stamp written into a body
// reads back unchanged. ReadWith clears these names before and after each reading, so neither the
// caller's shell nor an earlier case can colour a result. A new variable belongs in this list too,
// or its value would leak between cases.
const char *const kNames[] = {"WENDMARK_RESULTS", "WENDMARK_LATENCY", "WENDMARK_RATE", "WENDMARK_PROGRESS",
                              "WENDMARK_NOTES"};

// Holds bare pointers, so the strings must live until ReadWith returns; the tests pass literals.
struct Setting {
    const char *name;
    const char *value;
};

// The environment belongs to the whole process, so calls must not overlap. If a name is given
// twice, the later value wins.
FiguresSettings ReadWith(const std::vector<Setting> &settings, bool terminal) {
    for (const char *name : kNames) unsetenv(name);
    for (const Setting &s : settings) setenv(s.name, s.value, 1);
    FiguresSettings read = ReadFiguresSettings(terminal);
    for (const char *name : kNames) unsetenv(name);
    return read;
}

TEST(FiguresSettings, ReadFromTheEnvironment) {
    FiguresSettings none = ReadWith({}, false);
    EXPECT_TRUE(none.resultsPath.empty());
    EXPECT_EQ(none.latency, LatencyMode::OFF);
    EXPECT_EQ(none.rate, 0);
    EXPECT_FALSE(none.progress);
    EXPECT_TRUE(none.notes);
    EXPECT_TRUE(none.refused.empty());

    // When unset, progress follows the terminal flag; 0 and 1 override it in either direction.
    EXPECT_TRUE(ReadWith({}, true).progress);
    EXPECT_FALSE(ReadWith({{"WENDMARK_PROGRESS", "0"}}, true).progress);
    EXPECT_TRUE(ReadWith({{"WENDMARK_PROGRESS", "1"}}, false).progress);
    EXPECT_FALSE(ReadWith({{"WENDMARK_NOTES", "0"}}, false).notes);
    EXPECT_EQ(ReadWith({{"WENDMARK_LATENCY", "1"}}, false).latency, LatencyMode::CALL);
    EXPECT_EQ(ReadWith({{"WENDMARK_LATENCY", "e2e"}}, false).latency, LatencyMode::END_TO_END);
    EXPECT_EQ(ReadWith({{"WENDMARK_LATENCY", "0"}}, false).latency, LatencyMode::OFF);
    // 2500.5 has an exact binary form, so plain equality holds.
    EXPECT_EQ(ReadWith({{"WENDMARK_RATE", "2500.5"}}, false).rate, 2500.5);
    EXPECT_EQ(ReadWith({{"WENDMARK_RESULTS", "/tmp/x.jsonl"}}, false).resultsPath, "/tmp/x.jsonl");
}

TEST(FiguresSettings, ValuesThatCannotBeUsedAreRefusedAndLeaveTheDefault) {
    // 1e999 is well-formed but beyond the range of a double, so it tests overflow rather than
    // syntax.
    const Setting bad[] = {{"WENDMARK_RATE", "fast"}, {"WENDMARK_RATE", "-5"},      {"WENDMARK_RATE", "0"},
                           {"WENDMARK_RATE", "1e999"}, {"WENDMARK_LATENCY", "yes"}, {"WENDMARK_PROGRESS", "on"},
                           {"WENDMARK_NOTES", "off"}};
    for (const Setting &s : bad) {
        FiguresSettings read = ReadWith({s}, false);
        ASSERT_EQ(read.refused.size(), 1u) << s.name << "=" << s.value;
        // Searching backwards from position 0 can match only at the start, so the entry must begin
        // with, say, "WENDMARK_RATE=fast ".
        EXPECT_EQ(read.refused[0].rfind(std::string(s.name) + "=" + s.value + " ", 0), 0u) << read.refused[0];
        EXPECT_EQ(read.rate, 0) << s.value;
        EXPECT_EQ(read.latency, LatencyMode::OFF) << s.value;
        EXPECT_TRUE(read.notes) << s.value;
        EXPECT_FALSE(read.progress) << s.value;
    }
}

TEST(EndToEndStamp, ReadBackOnlyFromAStampedBody) {
    unsigned char body[32];
    std::fill(body, body + sizeof body, 0x61);
    int64_t read = 0;
    EXPECT_FALSE(ReadStamp(body, &read));  // a sender's plain body of 'a' bytes
    const int64_t when = 1767225600123456789;  // 2026-01-01, to the nanosecond
    WriteStamp(body, when);
    ASSERT_TRUE(ReadStamp(body, &read));
    // Near this value doubles lie 256 apart, so a detour through floating point would show here.
    EXPECT_EQ(read, when);
    EXPECT_EQ(body[kStampSize], 0x61);  // the rest of the body is left as it was
}

}  // namespace
