// WendmarkNative's queue-name class: wide names from bytes, their cut, roles and printing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "drivers/native/names/native_names.h"
#include "tests/support/stdout_capture.h"

namespace {

// Gives back exactly what PrintQueueName writes to standard output for the role, so an empty
// string means that nothing was printed.
std::string Printed(const NativeNames &names, int role) {
    return CaptureStdout([&] { names.PrintQueueName(role); });
}

TEST(NativeNames, EveryByteBecomesTheWideCharacterOfItsCode) {
    NativeNames names;
    names.StoreQueueName("m\\q\xe9\x7f", 0);
    // 0xe9 must widen to 0xe9; sign extension of a negative char would give another value.
    const wchar_t expected[] = {L'm', L'\\', L'q', 0xe9, 0x7f, 0};
    EXPECT_EQ(std::wcscmp(names.wideName(0), expected), 0);
    // The wide 0xe9 must come out again as the single byte 0xe9, not as a multibyte sequence.
    EXPECT_EQ(Printed(names, 0), "Queue Name:             m\\q\xe9\x7f\n");
}

TEST(NativeNames, LongTextIsCutToKeepTheTerminator) {
    NativeNames names;
    std::string text(400, 'n');
    names.StoreQueueName(text.c_str(), 1);
    EXPECT_EQ(std::wcslen(names.wideName(1)), NativeNames::kNameCapacity - 1);
    // 400 characters go in and 259 stay, so the capacity is 260 with the terminator.
    EXPECT_EQ(Printed(names, 1), "Send Sync Queue Name:   " + std::string(259, 'n') + "\n");
}

TEST(NativeNames, RolesReplaceAndOnlyTheBenchmarkNameCounts) {
    NativeNames names;
    names.StoreQueueName("S", 1);
    names.StoreQueueName("R", 2);
    // 3 and -1 lie outside the roles 0 to 2: storing there must change nothing, and printing them
    // gives no output.
    names.StoreQueueName("X", 3);
    names.StoreQueueName("X", -1);
    EXPECT_FALSE(names.HasQueueName());
    names.StoreQueueName("first", 0);
    // The shorter name must bring its own terminator, or the tail of "first" would show after the
    // B.
    names.StoreQueueName("B", 0);
    EXPECT_TRUE(names.HasQueueName());
    EXPECT_EQ(Printed(names, 0), "Queue Name:             B\n");
    EXPECT_EQ(Printed(names, 2), "Recv Sync Queue Name:   R\n");
    EXPECT_EQ(Printed(names, 3), "");
    EXPECT_EQ(Printed(names, -1), "");
    EXPECT_EQ(names.wideName(3)[0], 0);
}

// A stream that turned wide-oriented would drop every later narrow line of the program.
TEST(NativeNames, PrintingKeepsStandardOutputNarrow) {
    NativeNames names;
    names.StoreQueueName("Q", 0);
    StdoutCapture capture;
    names.PrintQueueName(0);
    std::printf("after\n");
    // Mode 0 only queries the orientation: a positive result means wide, negative means narrow,
    // and zero means not yet set.
    int orientation = std::fwide(stdout, 0);
    EXPECT_EQ(capture.Finish(), "Queue Name:             Q\nafter\n");
    EXPECT_LE(orientation, 0);
}

}  // namespace
