#include "lib/natural_compare.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(NaturalCompare, Table) {
    struct row {
        const char* a;
        const char* b;
        int expected;
    };
    const row rows[] = {
        {"cam 2", "cam 10", -1},
        {"cam 10", "cam 2", 1},
        {"Cam", "cam", 0},
        {"Abc", "abd", -1},
        {"a12", "a1b", 1},  // a run of digits is one number, however its first digits agree
        {"a 9", "a 10", -1},
        {"a 10", "a 1A", 1},
        {"a 1A", "a 9", -1},
        {"a 01x", "a 1y", -1},  // numbers equal by value: what follows decides
        {"a1", "a01", 0},
        {"a1", "a!", 1},  // a number sorts among the other bytes as a digit does
        {"a99", "a/", 1},
        {"a99", "a:", -1},
        {"a 1", "a 1.", -1},
        {"a05", "a5", 0},
        {"a10", "a9", 1},
        {"a007b", "a7c", -1},
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"a0", "a", 1},
        {"x 100", "x 0100", 0},
        {"CAMERA [1]", "camera [1]", 0},
        {nullptr, "", 0},
        {"\xc3\xa9", "\xc3\xa9", 0},
        {"\xc3\xa9", "e", 1},  // bytes compare unsigned
        {"_", "a", -1},        // after lower-casing, '_' (0x5f) is below 'a'
    };
    for (const auto& r : rows)
        EXPECT_EQ(natural_compare_nocase(r.a, r.b), r.expected) << (r.a ? r.a : "(null)") << " vs " << r.b;
}

TEST(NaturalCompare, Antisymmetric) {
    std::mt19937 rng(3);
    const std::string chars = "aAbB0019 .";
    auto random_name = [&] {
        std::string s(rng() % 8, ' ');
        for (auto& c : s) c = chars[rng() % chars.size()];
        return s;
    };
    for (int i = 0; i < 5000; ++i) {
        const std::string a = random_name();
        const std::string b = random_name();
        ASSERT_EQ(natural_compare_nocase(a.c_str(), b.c_str()), -natural_compare_nocase(b.c_str(), a.c_str()))
            << "'" << a << "' vs '" << b << "'";
        ASSERT_EQ(natural_compare_nocase(a.c_str(), a.c_str()), 0);
    }
}

// Sorting needs a strict weak order: never a < a, never both a < b and b < a, and both
// "less" and "equal" transitive. Names are made of the bytes that decide between a
// number and the bytes beside it (a digit, letters in both cases, blanks, '0' for
// leading zeros, bytes just below and above the digits).
TEST(NaturalCompare, StrictWeakOrderOnRandomNames) {
    std::mt19937 rng(7);
    const std::string chars = "aAbB 0019/:";
    std::vector<std::string> names = {"a 9", "a 10", "a 1A"};
    while (names.size() < 240) {
        std::string s(1 + rng() % 6, ' ');
        for (auto& c : s) c = chars[rng() % chars.size()];
        names.push_back(s);
    }
    const std::size_t n = names.size();
    std::vector<int> order(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            order[i * n + j] = natural_compare_nocase(names[i].c_str(), names[j].c_str());
    const auto cmp = [&](std::size_t i, std::size_t j) { return order[i * n + j]; };
    const auto show = [&](std::size_t i) { return "'" + names[i] + "'"; };
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(cmp(i, i), 0) << show(i);
        for (std::size_t j = 0; j < n; ++j) {
            ASSERT_EQ(cmp(i, j), -cmp(j, i)) << show(i) << " vs " << show(j);
            for (std::size_t k = 0; k < n; ++k) {
                if (cmp(i, j) < 0 && cmp(j, k) < 0) {
                    ASSERT_LT(cmp(i, k), 0) << show(i) << " < " << show(j) << " < " << show(k);
                }
                if (cmp(i, j) == 0 && cmp(j, k) == 0) {
                    ASSERT_EQ(cmp(i, k), 0) << show(i) << " = " << show(j) << " = " << show(k);
                }
            }
        }
    }
}
