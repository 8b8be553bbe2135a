#include "send/engine/proxy_scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace qel::reference::send;

namespace {

std::vector<proxy_scale_variant> variants() {
    proxy_scale_variant v[4];
    const int n = proxy_scale_variants(v, 4);
    EXPECT_EQ(proxy_scale_row_select(), v[n - 1].row) << "the scaler runs the last kernel listed";
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.emplace_back(v[i].name);
#if defined(__x86_64__) || defined(__i386__)
    std::vector<std::string> want = {"plain"};
    if (__builtin_cpu_supports("avx2")) want.emplace_back("avx2");
    EXPECT_EQ(names, want) << "every kernel the processor runs is listed";
#endif
    return {v, v + n};
}

}  // namespace

// Each source line is a heap block of exactly its bytes, so that a kernel reading one byte the
// plain kernel does not read is caught (under AddressSanitizer), besides any byte it writes
// differently.
TEST(ProxyScaleKernels, EveryKernelMatchesThePlainOneOnRandomRows) {
    const std::vector<proxy_scale_variant> all = variants();
    std::mt19937 random(11);
    struct geometry {
        int source, destination;
    };
    // The proxy's own (1080p, 720p, NTSC to 640), an odd count of pairs, a block and a bit, and
    // scales close to one. Widths are even, as every proxy's is.
    std::vector<geometry> cases = {{1920, 640}, {1280, 640}, {720, 640}, {1920, 18}, {34, 34}, {36, 18}, {2, 2}};
    for (int i = 0; i < 40; ++i) {
        const int source = 2 + 2 * static_cast<int>(random() % 600);
        cases.push_back({source, 2 + 2 * static_cast<int>(random() % (source / 2))});
    }
    for (const geometry& g : cases) {
        SCOPED_TRACE(std::to_string(g.source) + " -> " + std::to_string(g.destination));
        const std::int64_t sx = ((std::int64_t{g.source} << 16) - 1) / g.destination;
        const std::int32_t pairs = (g.destination + 1) / 2;
        std::vector<std::uint8_t> top(2 * static_cast<std::size_t>(g.source)), bottom(top.size());
        for (auto& b : top) b = static_cast<std::uint8_t>(random());
        for (auto& b : bottom) b = static_cast<std::uint8_t>(random());
        for (const std::int32_t fy : {0, 1, 128, 255}) {
            for (const std::int32_t first : {0, pairs / 3}) {
                std::vector<std::uint8_t> expected(4 * static_cast<std::size_t>(pairs), 0x5A);
                proxy_scale_row_plain(top.data(), bottom.data(), fy, sx, first, pairs, expected.data());
                for (const auto& v : all) {
                    std::vector<std::uint8_t> got(expected.size(), 0x5A);
                    v.row(top.data(), bottom.data(), fy, sx, first, pairs, got.data());
                    ASSERT_EQ(got, expected) << v.name << " fy " << fy << " from pair " << first;
                }
            }
        }
    }
}
