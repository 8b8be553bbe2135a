#include "lib/natural_compare.h"

#include <random>
#include <string>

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
        {"a12", "a1b", -1},  // equal leading digits are passed one by one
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
