/*
 * These tests pin down the resampler's rate ratio, buffer size estimates, converted length,
 * silence handling, gain, and copy and move behaviour. One helper makes a sine that can continue
 * from block to block, the other pushes a block through a resampler and returns just the samples
 * written. A resampler carries filter state from one call to the next, so the order of blocks
 * within a test matters.
 */
#include "helpers/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

std::vector<float> tone(size_t n, double hz, double rate = 48000, size_t start = 0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * double(start + i) / rate));
    return v;
}

// The resampler advances both spans: the input must end up empty, and what is left of the output
// span is unused room. The buffer size minus that remainder is therefore the number of samples
// produced.
std::vector<float> run(audio_resampler& r, const std::vector<float>& input) {
    std::vector<float> out(r.output_samples(static_cast<uint32_t>(input.size())));
    std::span<const float> in(input);
    std::span<float> o(out);
    r.process(in, o);
    EXPECT_TRUE(in.empty());
    out.resize(out.size() - o.size());
    return out;
}

TEST(AudioResampler, RatesRoundAndOnlyRealChangesCount) {
    audio_resampler r;
    uint32_t num = 0, den = 0;
    r.ratio(num, den);
    EXPECT_EQ(num, den);
    EXPECT_TRUE(r.set_rates(48000.4f, 48000.0f));
    r.ratio(num, den);
    EXPECT_EQ(num, den);
    // Rates round to whole numbers before the ratio is formed: 48000.4 became 48000 above, while
    // 48000.5 becomes 48001.
    EXPECT_TRUE(r.set_rates(48000.5f, 48000.0f));
    r.ratio(num, den);
    EXPECT_EQ(num, 48001u);
    EXPECT_EQ(den, 48000u);
    // 0.2 rounds to zero, so it is refused like NAN, and the earlier 48001 to 48000 ratio must
    // survive both refusals.
    EXPECT_FALSE(r.set_rates(0.2f, 48000.0f));
    EXPECT_FALSE(r.set_rates(NAN, 48000.0f));
    r.ratio(num, den);
    EXPECT_EQ(num, 48001u);
}

TEST(AudioResampler, SameRatioInOtherNumbersKeepsTheFilter) {
    audio_resampler a(48480, 48000), b(48480, 48000);
    const auto first = tone(1000, 997);
    run(a, first);
    run(b, first);
    // Both pairs reduce to 101/100, so this call must not disturb the filter state left by the
    // first block.
    b.set_rates(96960, 96000);
    const auto second = tone(1000, 997, 48000, 1000);
    EXPECT_EQ(run(a, second), run(b, second));
}

TEST(AudioResampler, OutputAndInputSizes) {
    audio_resampler one;
    EXPECT_EQ(one.output_samples(1600), 1602u);
    EXPECT_EQ(one.input_samples(1600), 1602u);
    audio_resampler faster(48480, 48000);
    // The rounded count plus a margin of two: (1600 x 100 + 50) / 101 gives 1584, hence 1586.
    EXPECT_EQ(faster.output_samples(1600), 1586u);
    // n x den overflows 32 bits here; the count must not wrap.
    audio_resampler odd(48001, 48000);
    EXPECT_EQ(odd.output_samples(100000), (100000ull * 48000 + 24000) / 48001 + 2);
    EXPECT_EQ(odd.output_samples(UINT32_MAX), (uint64_t(UINT32_MAX) * 48000 + 24000) / 48001 + 2);
    // The exact answer exceeds 32 bits, so the count saturates.
    EXPECT_EQ(odd.input_samples(UINT32_MAX), UINT32_MAX);
}

TEST(AudioResampler, ConvertsTheRate) {
    audio_resampler r(44100, 48000);
    size_t produced = 0;
    // The start offset keeps the sine's phase continuous across blocks.
    for (int block = 0; block < 100; ++block) produced += run(r, tone(441, 1000, 44100, 441 * block)).size();
    // One second in, one second out, less the filter's delay.
    EXPECT_NEAR(static_cast<double>(produced), 48000.0, 100.0);
}

TEST(AudioResampler, SilenceIsExactAndCutsTheTail) {
    audio_resampler r;
    run(r, tone(480, 997));
    const auto out = run(r, std::vector<float>(480, 0.0f));
    ASSERT_GT(out.size(), 400u);
    for (float v : out) ASSERT_EQ(v, 0.0f);

    // Zero at the first, middle and last sample but sound between them is not silence.
    std::vector<float> probe(480, 0.0f);
    // Index 100 avoids the samples at 0, 240 and 479.
    probe[100] = 0.8f;
    const auto heard = run(r, probe);
    bool any = false;
    for (float v : heard) any = any || v != 0.0f;
    EXPECT_TRUE(any);
}

TEST(AudioResampler, GainScalesTheOutput) {
    audio_resampler unity(48000, 44100), half(48000, 44100);
    half.set_gain(0.5f);
    const auto in = tone(960, 997);
    const auto a = run(unity, in), b = run(half, in);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(b[i], a[i] * 0.5f) << i;
    // Strided output gets the gain too.
    audio_resampler strided(48000, 44100);
    strided.set_gain(0.5f);
    std::vector<float> out(2 * a.size() + 8, 9.0f);
    std::span<const float> s(in);
    std::span<float> o(out);
    // An output stride of 2 fills the even slots and leaves the odd ones at 9.
    strided.process(s, o, 1, 2);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(out[2 * i], b[i]) << i;
    EXPECT_EQ(out[1], 9.0f);
}

TEST(AudioResampler, CopiesAndMovesKeepRatioAndGain) {
    audio_resampler a(48480, 48000);
    a.set_gain(2.0f);
    audio_resampler b(a);
    uint32_t num = 0, den = 0;
    b.ratio(num, den);
    EXPECT_EQ(num, 101u);
    EXPECT_EQ(den, 100u);
    EXPECT_EQ(b.gain(), 2.0f);
    audio_resampler c;
    c = a;
    c.ratio(num, den);
    EXPECT_EQ(num, 101u);
    audio_resampler d(std::move(c));
    EXPECT_FALSE(c.valid());
    // A moved-from resampler still answers, with just the margin of two.
    EXPECT_EQ(c.output_samples(10), 2u);
    std::vector<float> buf(4);
    std::span<const float> in(buf);
    std::span<float> out(buf);
    EXPECT_FALSE(c.process(in, out));
    c = std::move(d);
    EXPECT_TRUE(c.valid());
    audio_resampler e(c);  // from a moved-into object
    e.ratio(num, den);
    EXPECT_EQ(num, 101u);
}

}  // namespace
