#include "lib/format.h"

#include <string>

#include <gtest/gtest.h>

TEST(FormatString, HoldsExactlyTheFormattedCharacters) {
    EXPECT_EQ(format_string("%s %d", "player", 2), "player 2");
    EXPECT_EQ(format_string("%s", ""), "");
    EXPECT_EQ(format_string("ab%c", 0), "ab");                        // trailing NULs are dropped
    EXPECT_EQ(format_string("%c%c", 0, 'x'), std::string("\0x", 2));  // inner ones stay
    const std::string big(100'000, 'q');
    EXPECT_EQ(format_string("<%s>", big.c_str()), "<" + big + ">");
}

TEST(FormatString, EncodingErrorGivesEmptyText) {
    // In the C locale a character beyond ASCII has no multibyte form.
    EXPECT_EQ(format_string("a%lsb", L"\u00e9"), "");
}

TEST(FormatWstring, HoldsExactlyTheFormattedCharacters) {
    EXPECT_EQ(format_wstring(L"%ls %d", L"player", 2), L"player 2");
    EXPECT_EQ(format_wstring(L"ab%lc", wint_t{0}), L"ab");
    const std::wstring big(50'000, L'w');
    EXPECT_EQ(format_wstring(L"%ls!", big.c_str()), big + L"!");
}
