/*
 * Checks the library's processor feature probe against the compiler's own, and the lookup by name
 * against the probed fields.
 */
#include "lib/cpu_features.h"

#include <string_view>

#include <gtest/gtest.h>

namespace {

using qel::lib::cpu_features;
using qel::lib::cpu_has;

TEST(CpuFeatures, AgreeWithTheCompilersProbe) {
    const qel::lib::cpu_feature_set& cpu = cpu_features();
    // Equal addresses mean that both calls refer to one stored set.
    EXPECT_EQ(&cpu, &cpu_features()) << "probed once";
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    EXPECT_EQ(cpu.sse2, static_cast<bool>(__builtin_cpu_supports("sse2")));
    EXPECT_EQ(cpu.ssse3, static_cast<bool>(__builtin_cpu_supports("ssse3")));
    EXPECT_EQ(cpu.avx2, static_cast<bool>(__builtin_cpu_supports("avx2")));
#if defined(__x86_64__)
    EXPECT_TRUE(cpu.sse2) << "every x86-64 processor has SSE2";
#endif
#else
    EXPECT_FALSE(cpu.sse2 || cpu.ssse3 || cpu.avx2);
#endif
}

TEST(CpuFeatures, NamesMapToTheFields) {
    const qel::lib::cpu_feature_set& cpu = cpu_features();
    // Known names expect whatever the probe found, so the table holds on any processor. Lookup is
    // exact: "SSE2" and "sse" give false even where sse2 is true.
    const struct {
        std::string_view name;
        bool expected;
    } cases[] = {
        {"sse2", cpu.sse2}, {"ssse3", cpu.ssse3}, {"avx2", cpu.avx2},
        // Names the probe does not know never enable a kernel.
        {"", false},        {"avx512f", false},   {"SSE2", false},  {"sse", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_has(c.name), c.expected) << "'" << c.name << "'";
}

}  // namespace
