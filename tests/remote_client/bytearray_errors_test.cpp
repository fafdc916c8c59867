// Byte array growth and failures, and the error reports with their exact printed form.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win/winsock.h"
#include "remote_client/bytear.h"
#include "remote_client/rverrors.h"
#include "tests/remote_client/report_capture.h"

using rvtest::Reports;

namespace {

// Owns one byte array for a test. The destructor frees it even when a failing ASSERT returns from
// the test body early.
struct Array {
    ByteArray a;
    Array() { BAInit(a); }
    ~Array() { BAFree(a); }
    // Copies the bytes in use, up to size and not maxSize; a released array (null buffer, size 0)
    // gives an empty vector.
    std::vector<uint8_t> Content() const { return std::vector<uint8_t>(a.buffer, a.buffer + a.size); }
};

// The known texts run from 1 to 33; 0 and whatever lies past the end fall back to the same
// default. Text 1 is a printf format, filled in when BASeek fails in FailuresReportTheirChain.
TEST(ErrorReports, MessageTableEnds) {
    EXPECT_STREQ(GetErrorText(0), "unknown error");
    EXPECT_STREQ(GetErrorText(34), "unknown error");
    EXPECT_STREQ(GetErrorText(35), "unknown error");
    EXPECT_STREQ(GetErrorText(0xFFFFFFFFu), "unknown error");
    EXPECT_STREQ(GetErrorText(1), "Cursor moved past end of byte array expected %#x found %#x");
    EXPECT_STREQ(GetErrorText(33), "DomainName/UserName/Password are invalid");
}

// The empty second argument is what leaves "()" at the end of the first line. The caller's block
// has no message line of its own and follows the error's block directly, with each line ending in
// \r\n.
TEST(ErrorReports, BlocksAreExactText) {
    rvtest::BeginCapture();
    PrintError("Socket create failed", "", "EstablishConnection", 42, "GWXSTUB\\rvtcp(V1.0 (Build 22))", "Jan  7 1998",
               "09:27:53", "Mon Dec  8 15:45:13 1997");
    PrintCaller("RVLogon", 7, "GWXSTUB\\rvclntcx(V1.0 (Build 22))", "Jan  7 1998", "09:27:53",
                "Mon Dec  8 15:45:13 1997");
    EXPECT_EQ(rvtest::EndCapture(),
              "Gwxstub Error: Socket create failed ()\r\n"
              "In function: EstablishConnection on line 42 of file GWXSTUB\\rvtcp(V1.0 (Build 22)).\r\n"
              "Source date Mon Dec  8 15:45:13 1997 Compiled on Jan  7 1998 09:27:53\r\n"
              "Called from function: RVLogon on line 7 of file GWXSTUB\\rvclntcx(V1.0 (Build 22)).\r\n"
              "Source date Mon Dec  8 15:45:13 1997 Compiled on Jan  7 1998 09:27:53\r\n");
}

TEST(ErrorReports, NullSinksDropTheBlocks) {
    // The sinks are globals shared with the other tests in this program, so both are saved here
    // and put back before the result is checked.
    ErrorSinkFunction savedError = errorSink;
    CallerSinkFunction savedCaller = callerSink;
    errorSink = nullptr;
    callerSink = nullptr;
    rvtest::BeginCapture();
    ReportError("x", "", "f", 1, "file", "d", "t", "s");
    ReportCaller("f", 1, "file", "d", "t", "s");
    const std::string printed = rvtest::EndCapture();
    errorSink = savedError;
    callerSink = savedCaller;
    EXPECT_EQ(printed, "");
}

// GetSocketErrorName takes no argument: it names the thread's last socket error, which the loop
// sets first. 10100 sits right below the known 10101 and 0 means no error, yet both must give the
// fallback name.
TEST(ErrorReports, SocketErrorNames) {
    const struct {
        int code;
        const char *name;
    } cases[] = {{10004, "WSAEINTR"},          {10038, "WSAENOTSOCK"},      {10055, "WSAENOBUFS"},
                 {10061, "WSAECONNREFUSED"},   {10093, "WSANOTINITIALISED"}, {10101, "WSAEDISCON"},
                 {11004, "WSANO_DATA"},        {10100, "SYS_ERROR_UNKNOWN"}, {0, "SYS_ERROR_UNKNOWN"},
                 {10067, "WSAEPROCLIM"},       {11001, "WSAHOST_NOT_FOUND"}};
    for (const auto &c : cases) {
        WSASetLastError(c.code);
        EXPECT_STREQ(GetSocketErrorName(), c.name) << c.code;
    }
    EXPECT_STREQ(GetSystemErrorName(5), "SYS_ERROR_UNKNOWN");
}

TEST(ByteArray, FirstAddIsExactThenGrowsBySixteen) {
    Array x;
    // Or-ing the fields checks in one go that each is zero.
    EXPECT_EQ(x.a.size | x.a.maxSize | x.a.cursor | x.a.growBy, 0u);
    EXPECT_EQ(x.a.buffer, nullptr);
    ASSERT_TRUE(BAAddDWord(x.a, 1));
    EXPECT_EQ(x.a.maxSize, 4u);
    EXPECT_EQ(x.a.size, 4u);
    EXPECT_EQ(x.a.cursor, 4u);
    // No byte-order conversion: the value's bytes as they lie in memory.
    EXPECT_EQ(x.Content(), (std::vector<uint8_t>{1, 0, 0, 0}));

    // Growth takes the larger of the capacity plus 16 and the size asked for: 21 does not fit in
    // 20, so 20 + 16 = 36; for 100, 36 + 16 = 52 is too little, so the capacity becomes exactly
    // 100.
    ASSERT_TRUE(BASetSize(x.a, 20));
    ASSERT_TRUE(BASetSize(x.a, 21));
    EXPECT_EQ(x.a.maxSize, 36u);
    ASSERT_TRUE(BASetSize(x.a, 100));
    EXPECT_EQ(x.a.maxSize, 100u);
}

TEST(ByteArray, ShrinkKeepsCapacityAndRegrownBytesAreZero) {
    Array x;
    ASSERT_TRUE(BASetSize(x.a, 100));
    std::memset(x.a.buffer, 0xAB, 100);
    ASSERT_TRUE(BASetSize(x.a, 10));
    EXPECT_EQ(x.a.maxSize, 100u);
    // This growth stays within the capacity of 100, so bytes 10 to 49 lie in memory that held 0xAB
    // and must be cleared on the way up, not just when new memory is taken.
    ASSERT_TRUE(BASetSize(x.a, 50));
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(x.a.buffer[i], i < 10 ? 0xAB : 0) << i;
    // Growing past the capacity zero-fills as well.
    ASSERT_TRUE(BASetSize(x.a, 10));
    ASSERT_TRUE(BASetSize(x.a, 300));
    for (uint32_t i = 10; i < 300; ++i) ASSERT_EQ(x.a.buffer[i], 0) << i;
}

// The receive's sizing leaves the new bytes to the receive, and follows BASetSize in
// everything else: what lies below the old size, the growth rule and the release at 0.
TEST(ByteArray, SizeToFillGrowsAndKeepsAsSetSizeDoes) {
    Array x;
    ASSERT_TRUE(BASetSizeToFill(x.a, 20));
    EXPECT_EQ(x.a.maxSize, 20u);
    std::memset(x.a.buffer, 0xAB, 20);
    ASSERT_TRUE(BASetSizeToFill(x.a, 21));
    EXPECT_EQ(x.a.maxSize, 36u);
    // Shrinking to 8 makes 8 the old size for the next growth, so only bytes 0 to 7 are sure to
    // survive it. The rest are left unchecked, since this call promises nothing about them.
    ASSERT_TRUE(BASetSizeToFill(x.a, 8));
    EXPECT_EQ(x.a.maxSize, 36u);
    ASSERT_TRUE(BASetSizeToFill(x.a, 100));
    EXPECT_EQ(x.a.size, 100u);
    EXPECT_EQ(x.a.maxSize, 100u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(x.a.buffer[i], 0xAB) << i;
    ASSERT_TRUE(BASeek(x.a, 50));
    // Size 0 releases the buffer and the capacity but leaves the cursor at 50, so after a release
    // the cursor may lie beyond the size.
    ASSERT_TRUE(BASetSizeToFill(x.a, 0));
    EXPECT_EQ(x.a.buffer, nullptr);
    EXPECT_EQ(x.a.size | x.a.maxSize, 0u);
    EXPECT_EQ(x.a.cursor, 50u);
}

TEST(ByteArray, WritesBelowSizeOverwriteInPlace) {
    Array x;
    ASSERT_TRUE(BASetSize(x.a, 100));
    ASSERT_TRUE(BASeek(x.a, 100));  // the end itself is a valid position
    // Back to position 0: the four bytes added next end at 4, below the size of 100, so the size
    // must not change.
    ASSERT_TRUE(BAReset(x.a));
    ASSERT_TRUE(BAAddDWord(x.a, 0x04030201));
    EXPECT_EQ(x.a.size, 100u);
    EXPECT_EQ(x.a.buffer[0], 1);
    EXPECT_EQ(x.a.buffer[3], 4);
}

TEST(ByteArray, AddAfterReleaseKeepsCursorAndZeroFillsTheGap) {
    Array x;
    ASSERT_TRUE(BASetSize(x.a, 16));
    std::memset(x.a.buffer, 0xFF, 16);
    ASSERT_TRUE(BASeek(x.a, 8));
    ASSERT_TRUE(BASetSize(x.a, 0));
    EXPECT_EQ(x.a.buffer, nullptr);
    EXPECT_EQ(x.a.cursor, 8u);
    // The add starts at the kept cursor, so the new size is 8 + 4 = 12. Bytes 0 to 7 must read as
    // zero, not as the 0xFF written before the release.
    ASSERT_TRUE(BAAddDWord(x.a, 0x11111111));
    EXPECT_EQ(x.a.size, 12u);
    EXPECT_EQ(x.Content(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 0x11, 0x11}));
}

TEST(ByteArray, FailuresReportTheirChain) {
    Array x;
    // The format is %#x, which prints zero as a bare "0" without the 0x prefix.
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(BASeek(x.a, 1)); }),
              "E bytear BASeek: Cursor moved past end of byte array expected 0 found 0x1 ()\n");

    // Three bytes are left after position 4, one short of a double word. In the report "expected"
    // is the array's size and "found" the length asked for; the word read below, at cursor 6 with
    // length 2, tells that length apart from the cursor.
    ASSERT_TRUE(BASetSize(x.a, 7));
    ASSERT_TRUE(BASeek(x.a, 4));
    uint32_t word = 0xDEADBEEF;
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(BAGetDWord(x.a, &word)); }),
              "E bytear BAGetArray: ByteArray too short expected 0x7 found = 0x4 ()\n"
              "C bytear BAGetDWord\n");
    // A failed read moves neither the cursor nor the caller's variable.
    EXPECT_EQ(x.a.cursor, 4u);
    EXPECT_EQ(word, 0xDEADBEEFu);
    uint16_t half = 0;
    ASSERT_TRUE(BASeek(x.a, 6));
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(BAGetWord(x.a, &half)); }),
              "E bytear BAGetArray: ByteArray too short expected 0x7 found = 0x2 ()\n"
              "C bytear BAGetWord\n");
}

TEST(ByteArray, AddBeyondThirtyTwoBitsFailsAndChangesNothing) {
    Array x;
    ASSERT_TRUE(BASetSize(x.a, 8));
    ASSERT_TRUE(BASeek(x.a, 8));
    // Copies the fields only, buffer pointer included, so the comparison at the end also shows
    // that the buffer was not moved.
    const ByteArray before = x.a;
    const uint8_t byte = 0;
    // The source is never read: the end (8 + 0xFFFFFFF9) does not fit in 32 bits.
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(BAAddArray(x.a, &byte, 0xFFFFFFF9u)); }),
              "E bytear BAAddArray: ByteArray could not allocate 0xfffffff9 bytes ()\n");
    EXPECT_EQ(std::memcmp(&before, &x.a, sizeof(before)), 0);
}

}  // namespace
