// The one rule of queue names: what it carries comes back the same, what it cannot carry is
// refused, and the format name's prefix.
#include "platform/msmq/queue_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that names convert between wide text and UTF-8 without loss, that lone surrogates, values
// beyond Unicode and overlong names are refused, and that format names gain and lose their prefix
// correctly. The length limit applies to encoded bytes: half of QM_MAX_NAME plus one two-byte
// characters is already too long.
TEST(QueueNames, EveryCharacterSurvivesTheTripAndWhatCannotGoIsRefused) {
    struct Case {
        std::wstring wide;
        bool carried;
        std::string narrow;
    } cases[] = {
        {L".\\plain", true, ".\\plain"},
        {L".\\caf\u00e9", true, ".\\caf\xc3\xa9"},
        {L".\\\u65e5\u672c", true, ".\\\xe6\x97\xa5\xe6\x9c\xac"},
        {std::wstring(L".\\") + wchar_t(0x1F600), true, ".\\\xf0\x9f\x98\x80"},
        {std::wstring(L".\\a") + wchar_t(0xD800), false, ""},  // a surrogate on its own
        {std::wstring(L".\\a") + wchar_t(0x110000), false, ""},
        {std::wstring(QM_MAX_NAME, L'q'), true, std::string(QM_MAX_NAME, 'q')},
        {std::wstring(QM_MAX_NAME + 1, L'q'), false, ""},
        {std::wstring(QM_MAX_NAME / 2 + 1, L'\u00e9'), false, ""},  // too long once encoded
    };
    for (const Case &c : cases) {
        char narrow[QM_MAX_NAME + 1];
        bool carried = msmq_names::NarrowName(c.wide.c_str(), narrow);
        ASSERT_EQ(carried, c.carried) << c.narrow;
        if (!carried) continue;
        EXPECT_EQ(std::string(narrow), c.narrow);
        WCHAR back[QM_MAX_NAME + 1];
        // With a null target WidenName just counts; the second call writes the characters and its
        // result places the terminator.
        ASSERT_EQ(msmq_names::WidenName(narrow, nullptr), c.wide.size());
        back[msmq_names::WidenName(narrow, back)] = 0;
        EXPECT_EQ(std::wstring(back), c.wide);
    }
}

TEST(QueueNames, FormatNamesCarryTheirPrefixInAnyCase) {
    EXPECT_STREQ(msmq_names::PathOfFormatName(L"DIRECT=OS:host\\q"), L"host\\q");
    EXPECT_STREQ(msmq_names::PathOfFormatName(L"direct=os:host\\q"), L"host\\q");
    EXPECT_EQ(msmq_names::PathOfFormatName(L"DIRECT=TCP:1.2.3.4\\q"), nullptr);
    EXPECT_EQ(msmq_names::PathOfFormatName(L"DIRECT"), nullptr);

    WCHAR small[12];
    DWORD count = 12;
    EXPECT_EQ(msmq_names::WriteFormatName("host\\caf\xc3\xa9", small, &count), MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL);
    // Counts characters, not bytes: 10 for the prefix, 9 for the path, whose last letter takes two
    // bytes in UTF-8, and 1 for the terminator.
    EXPECT_EQ(count, 10u + 9u + 1u);
    WCHAR room[32];
    // count still holds the 20 reported by the failed call, which is exactly enough.
    EXPECT_EQ(msmq_names::WriteFormatName("host\\caf\xc3\xa9", room, &count), MQ_OK);
    EXPECT_STREQ(room, L"DIRECT=OS:host\\caf\u00e9");
}

}  // namespace
