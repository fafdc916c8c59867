// The two character tables against the system's own CP437 and IBM037 conversions, with the
// protocol's exceptions applied, so that no single wrong byte can hide in the data.
#include <gtest/gtest.h>
#include <iconv.h>

#include <map>

#include "remote_client/msg.h"

namespace {

// Converts one byte; false when the target code page lacks the character.
bool ConvertByte(const char *to, const char *from, uint8_t in, uint8_t *out) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
    char inBuf[1] = {static_cast<char>(in)};
    char outBuf[8];
    char *inPtr = inBuf, *outPtr = outBuf;
    size_t inLeft = 1, outLeft = sizeof(outBuf);
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || outLeft != sizeof(outBuf) - 1) return false;
    *out = static_cast<uint8_t>(outBuf[0]);
    return true;
}

TEST(CodeTables, OutboundIsCodePage437ToEbcdic037) {
    for (int b = 0; b < 256; ++b) {
        uint8_t expected;
        if (b == 0x00) expected = 0x00;
        else if (b == 0x14) expected = 0xB6;  // pilcrow picture
        else if (b == 0x15) expected = 0xB5;  // section-sign picture
        else if (b < 0x20 || b == 0x7F) expected = 0x40;
        else if (b == 0x7C) expected = 0x6A;
        else if (!ConvertByte("IBM037", "CP437", static_cast<uint8_t>(b), &expected)) expected = 0x40;
        EXPECT_EQ(outboundCodeTable[b], expected) << "byte 0x" << std::hex << b;
    }
}

TEST(CodeTables, InboundIsEbcdic037ToCodePage437) {
    const std::map<int, uint8_t> exceptions = {
        {0x46, 0x61}, {0x51, 0x8A}, {0x55, 0x8D}, {0x62, 0x41}, {0x64, 0x41}, {0x65, 0x41}, {0x66, 0x41},
        {0x6A, 0x7C}, {0x70, 0x20}, {0x72, 0x45}, {0x73, 0x45}, {0x74, 0x90}, {0x75, 0x49}, {0x76, 0x49},
        {0x77, 0x49}, {0x78, 0x49}, {0x80, 0x20}, {0x8C, 0x20}, {0x8D, 0x79}, {0x8E, 0x20}, {0x9D, 0x2C},
        {0x9F, 0x20}, {0xAC, 0x20}, {0xAD, 0x59}, {0xAE, 0x20}, {0xAF, 0x20}, {0xB4, 0x20}, {0xB5, 0x15},
        {0xB6, 0x14}, {0xB9, 0x20}, {0xBC, 0x20}, {0xBD, 0x20}, {0xBE, 0x27}, {0xBF, 0x20}, {0xCA, 0x20},
        {0xCF, 0x6F}, {0xDA, 0x20}, {0xEB, 0x4F}, {0xED, 0x4F}, {0xEE, 0x4F}, {0xEF, 0x4F}, {0xFA, 0x20},
        {0xFB, 0x55}, {0xFD, 0x55}, {0xFE, 0x55}, {0xFF, 0x20}};
    for (int b = 0; b < 256; ++b) {
        uint8_t expected = 0;
        const auto exception = exceptions.find(b);
        if (b == 0x00) expected = 0x00;
        else if (b < 0x40) expected = 0x20;
        else if (exception != exceptions.end()) expected = exception->second;
        else ASSERT_TRUE(ConvertByte("CP437", "IBM037", static_cast<uint8_t>(b), &expected))
                 << "code page 437 lacks EBCDIC 0x" << std::hex << b << " and no exception covers it";
        EXPECT_EQ(inboundCodeTable[b], expected) << "byte 0x" << std::hex << b;
    }
}

TEST(CodeTables, ConvertCharsWorksInPlaceBothWays) {
    char text[] = "ABC";
    MSGConvertChars(text, text, 3, 1);
    EXPECT_EQ(std::string(text, 3), "\xC1\xC2\xC3");
    const uint8_t wire[] = {0xE3, 0xC5, 0xE2, 0xE3};
    char back[5] = {};
    MSGConvertChars(wire, back, 4, 0);
    EXPECT_STREQ(back, "TEST");
    EXPECT_EQ(outboundCodeTable['|'], 0x6A);
    EXPECT_EQ(inboundCodeTable[0x6A], '|');
}

}  // namespace
