/*
 * Checks the case-blind comparison of two group lists and the splitting of comma-separated text
 * into group names.
 */
#include "lib/groups.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using groups = std::vector<std::string>;

TEST(Groups, Intersect) {
    struct row {
        groups a;
        groups b;
        bool expected;
    };
    // An empty list shares nothing, not even with another empty list. In the last row a comparison
    // that stopped at the NUL would see "ab" twice and report a match.
    const std::vector<row> rows = {
        {{"Public"}, {"public"}, true},
        {{"public"}, {"public2"}, false},
        {{}, {"public"}, false},
        {{"public"}, {}, false},
        {{}, {}, false},
        {{"studio", "News"}, {"sport", "NEWS"}, true},
        {{"a b"}, {"A B"}, true},
        {{""}, {""}, true},
        {{"\xc3\x84"}, {"\xc3\xa4"}, false},  // only ASCII letters fold
        {{std::string("ab\0c", 4)}, {std::string("ab\0d", 4)}, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(groups_intersect(r.a, r.b), r.expected);
        EXPECT_EQ(groups_intersect(r.b, r.a), r.expected);
    }
}

TEST(Groups, Split) {
    struct row {
        std::string text;
        std::string default_name;
        groups expected;
    };
    // The default name stands in only when no name is left. In the row with "b,c" the quotes
    // protect the comma, blanks before a name are skipped and the empty piece is dropped, which
    // leaves three names; blanks after an unquoted name stay.
    const std::vector<row> rows = {
        {"", "public", {"public"}},
        {"", "", {}},
        {" , ,", "public", {"public"}},
        {"\"\"", "public", {"public"}},
        {"news", "public", {"news"}},
        {"news,sport", "public", {"news", "sport"}},
        {" a, \"b,c\" ,,d e", "public", {"a", "b,c", "d e"}},
        {"a b ,c", "", {"a b ", "c"}},
        {"a\"b", "", {"a\"b"}},
        {"\"open quote", "", {"open quote"}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(split_groups(r.text, r.default_name), r.expected) << r.text;
        EXPECT_EQ(split_groups_range(r.text.data(), r.text.size(), r.default_name), r.expected) << r.text;
    }
    // Only the given length is read.
    EXPECT_EQ(split_groups_range("news,sport", 4, "public"), groups{"news"});
    EXPECT_EQ(split_groups_range(nullptr, 3, "public"), groups{"public"});
}
