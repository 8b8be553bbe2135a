// Every instruction-set form of the fxlib kernels gives the bytes of the plain C++ form, on
// random input, for run lengths around every vector step and its tail.
#include "convert/convert_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Each byte is the low eight bits of one mt19937 draw. The standard fixes that engine's output, so
// a seed gives the same bytes on each run and a reported length can be replayed.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Asks for at most 8 sets and copies only their pointers, so the sets must outlive the vector. The
// range v to v + n holds only while the returned count is no more than 8. The test takes entry 0
// as its reference.
std::vector<const fxlib_kernel_set*> variants() {
    const fxlib_kernel_set* v[8];
    const int n = fxlib_kernel_variants(v, 8);
    return {v, v + n};
}

// 0 to 70 pairs visit the remainders of short steps, with 0 as the empty run. 961 is odd, so a
// long run also ends in a tail after any even step.
std::vector<size_t> lengths() {
    std::vector<size_t> n;
    for (size_t i = 0; i <= 70; ++i) n.push_back(i);
    n.push_back(961);
    return n;
}

// Set 0 is the reference and also goes through the loop against itself, so the body runs even when
// it is the only set. The first mismatch stops the test, and its message names the set, the run
// length and the kernel.
TEST(ConvertKernels, EveryVariantMatchesThePlainForm) {
    const auto sets = variants();
    ASSERT_GE(sets.size(), 1u);
    EXPECT_STREQ("plain", sets[0]->name);
    const fxlib_kernel_set& ref = *sets[0];
    for (const fxlib_kernel_set* set : sets) {
        const std::string name = set->name;
        for (size_t pairs : lengths()) {
            // Eight bytes per pair suit the widest reader, RGB32 with two 4-byte pixels. The 8
            // extra bytes feed the calls below that take 2 * pairs + 1 samples, which still read
            // one sample at 0 pairs.
            const auto src = random_bytes(8 * pairs + 8, uint32_t(pairs) * 3 + 1);
            // Used in turn as a Cb plane, as an interleaved CbCr row and as an alpha row, hence
            // two bytes per pair.
            const auto u = random_bytes(2 * pairs + 2, uint32_t(pairs) * 5 + 2);
            const auto v = random_bytes(pairs + 1, uint32_t(pairs) * 7 + 3);
            const std::string where = name + " pairs " + std::to_string(pairs);
            // The 16 bytes past out_bytes start as 0x5A in both buffers and are compared too, so a
            // form that stores beyond the end of the run differs from the plain form.
            auto same = [&](auto run, size_t out_bytes) {
                std::vector<uint8_t> want(out_bytes + 16, 0x5A), got(out_bytes + 16, 0x5A);
                run(ref, want.data());
                run(*set, got.data());
                return want == got;
            };
            for (const auto* m : {&rows6_bt601, &rows6_bt709})
                for (auto order : {rgb32_order::bgra, rgb32_order::rgba}) {
                    for (const uint8_t* alpha : {static_cast<const uint8_t*>(nullptr), u.data()}) {
                        ASSERT_TRUE(same([&](const fxlib_kernel_set& k,
                                             uint8_t* d) { k.uyvy_to_rgb32(src.data(), alpha, d, pairs, *m, order); },
                                         8 * pairs))
                            << where << " uyvy_to_rgb32";
                        ASSERT_TRUE(same(
                            [&](const fxlib_kernel_set& k, uint8_t* d) {
                                k.planar_to_rgb32(src.data(), u.data(), v.data(), 1, alpha, d, pairs, *m, order);
                            },
                            8 * pairs))
                            << where << " planar_to_rgb32";
                        // Step 2 with Cr one byte after Cb reads a single CbCr row: pair k takes
                        // bytes 2k and 2k + 1 of u.
                        ASSERT_TRUE(same(
                            [&](const fxlib_kernel_set& k, uint8_t* d) {
                                k.planar_to_rgb32(src.data(), u.data(), u.data() + 1, 2, alpha, d, pairs, *m, order);
                            },
                            8 * pairs))
                            << where << " nv12_to_rgb32";
                    }
                }
            for (const auto* m : {&rows_rgb_bt601, &rows_rgb_bt709})
                for (auto order : {rgb32_order::bgra, rgb32_order::rgba}) {
                    bool want_opaque = false, got_opaque = true;
                    // `same` compares only the UYVY output, so the alpha output needs its own
                    // buffers: two bytes per pair and 4 spare bytes, all preset to 1 and compared
                    // in full.
                    std::vector<uint8_t> wa(2 * pairs + 4, 1), ga(2 * pairs + 4, 1);
                    bool first = true;  // `same` runs the plain form first
                    ASSERT_TRUE(same(
                        [&](const fxlib_kernel_set& k, uint8_t* d) {
                            const bool o =
                                k.rgb32_to_uyvy(src.data(), d, first ? wa.data() : ga.data(), pairs, *m, order);
                            (first ? want_opaque : got_opaque) = o;
                            // Sends the second call's alpha and flag to ga and got_opaque. Without
                            // it both calls would write wa, and ga would keep its preset bytes.
                            first = false;
                        },
                        4 * pairs))
                        << where << " rgb32_to_uyvy";
                    ASSERT_EQ(wa, ga) << where;
                    ASSERT_EQ(want_opaque, got_opaque) << where;
                }
            for (int step : {1, 2}) {
                ASSERT_TRUE(same(
                    [&](const fxlib_kernel_set& k, uint8_t* d) {
                        k.planar_to_uyvy(src.data(), u.data(), step == 2 ? u.data() + 1 : v.data(), step, d, pairs);
                    },
                    4 * pairs))
                    << where << " planar_to_uyvy";
                // With 3 pairs, luma fills bytes 0-5. Step 1 puts Cb in 6-8 and Cr in 9-11; step 2
                // puts Cb in 6, 8, 10 and Cr in 7, 9, 11.
                ASSERT_TRUE(same(
                    [&](const fxlib_kernel_set& k, uint8_t* d) {
                        // Luma, then Cb and Cr (interleaved for step 2) behind it in the same buffer.
                        k.uyvy_to_planar(src.data(), d, d + 2 * pairs, d + 2 * pairs + (step == 2 ? 1 : pairs), step,
                                         pairs);
                    },
                    4 * pairs))
                    << where << " uyvy_to_planar";
            }
            // Null chroma pointers ask for luma alone, so the expected output shrinks to 2 * pairs
            // bytes.
            ASSERT_TRUE(same([&](const fxlib_kernel_set& k,
                                 uint8_t* d) { k.uyvy_to_planar(src.data(), d, nullptr, nullptr, 1, pairs); },
                             2 * pairs))
                << where << " uyvy_to_luma";
            const auto* words = reinterpret_cast<const uint16_t*>(src.data());
            // The odd count leaves a single sample after any even vector step.
            ASSERT_TRUE(same([&](const fxlib_kernel_set& k, uint8_t* d) { k.narrow16(words, d, 2 * pairs + 1); },
                             2 * pairs + 1))
                << where << " narrow16";
            ASSERT_TRUE(same([&](const fxlib_kernel_set& k,
                                 uint8_t* d) { k.widen8(src.data(), reinterpret_cast<uint16_t*>(d), 2 * pairs + 1); },
                             4 * pairs + 2))
                << where << " widen8";
            // Counts samples, not pairs. The chroma words start `pairs` words into the same buffer
            // and overlap the luma; the last read ends at byte 6 * pairs + 2, inside src.
            ASSERT_TRUE(same(
                [&](const fxlib_kernel_set& k, uint8_t* d) { k.p216_to_uyvy(words, words + pairs, d, 2 * pairs + 1); },
                4 * pairs + 2))
                << where << " p216_to_uyvy";
            ASSERT_TRUE(same(
                [&](const fxlib_kernel_set& k, uint8_t* d) {
                    // Luma words fill the first 4 * pairs bytes and chroma words the rest, so one
                    // buffer checks both outputs. The count here is in pairs.
                    auto* w = reinterpret_cast<uint16_t*>(d);
                    k.uyvy_to_p216(src.data(), w, w + 2 * pairs, pairs);
                },
                8 * pairs))
                << where << " uyvy_to_p216";
            ASSERT_TRUE(
                same([&](const fxlib_kernel_set& k, uint8_t* d) { k.swap_bytes16(src.data(), d, 2 * pairs + 1); },
                     4 * pairs + 2))
                << where << " swap_bytes16";
        }
    }
}

}  // namespace
