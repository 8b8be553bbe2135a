// The frame synchroniser's drift control, simulated without threads or clocks: a sender whose
// clock runs 1 + e times the application's delivers 1600-sample blocks of a 997 Hz tone with up to
// half a block of arrival jitter, and the application takes 1600 samples 30 times a second, for
// ten minutes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "helpers/fake_receiver.h"
#include "helpers/frame_sync.h"

namespace {

constexpr int block = 1600;
constexpr int request = 1600;
constexpr double target = request * 2.1;
constexpr double tone_hz = 997.0;

// From an empty FIFO a sender that runs fast has to fill the FIFO through the flat middle of the
// cubic law (around the target the correction is almost nil) at the pace of the drift itself:
// 300 ppm gains 14 samples a second, so the level needs about four minutes to reach its
// equilibrium. Everything is measured after that.
constexpr double settle_seconds = 240;
constexpr double run_seconds = 600;

// SINAD is taken over short stretches spread evenly over the measured span: the arrival jitter
// disturbs the control most while arrivals and requests fall close together, a phase that drifts
// through its cycle every 1 / (30 e) seconds, so one stretch alone would say little.
constexpr size_t sinad_stretch = 1 << 15;
constexpr int sinad_stretches = 48;

struct drift_result {
    uint64_t underruns = 0, overflow_drops = 0;  // after settling
    double mean_depth = 0, depth_sd = 0;         // depth seen by each arriving block, after settling
    double mean_ratio_ppm = 0;                   // applied input : output ratio, block mean after settling
    // The FIFO's net change over the measured span, free of the arrival jitter and of the request
    // sawtooth: what the blocks produced less what a steady 48 kHz takes in the same time. A
    // finite span's mean ratio differs from 1 + e by exactly this much (over what was produced).
    double level_change = 0;
    double level_change_ppm = 0;
    double sinad_db = 0;  // power mean of the stretches
};

// Residual (noise and distortion) over everything in one stretch, with a +-20 Hz band around the
// tone counted as the tone and DC left out, through a Blackman-Harris window: the share an
// analyser's notch leaves.
double residual_share(const std::vector<float>& x, double tone) {
    const size_t n = x.size();
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = 2 * std::numbers::pi * double(i) / double(n);
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        a[i] = x[i] * w;
    }
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const auto w = std::polar(1.0, -2 * std::numbers::pi / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                const auto u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
    const double bin_hz = 48000.0 / double(n);
    double signal = 0, rest = 0;
    for (size_t k = 5; k < n / 2; ++k) {
        const double p = std::norm(a[k]);
        (std::abs(double(k) * bin_hz - tone) <= 20.0 ? signal : rest) += p;
    }
    return rest / (signal + rest);
}

drift_result simulate(double e, double jitter_blocks) {
    fake_receiver recv;
    frame_sync_impl sync(recv.handle(), fake_receiver::calls(), false);
    audio_frame_v2 out;
    sync.capture_audio(out, 48000, 1, request);
    sync.free_audio(out);

    // 997 and 48000 have no common factor: the tone repeats exactly every 48000 samples.
    std::vector<float> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(0.5 * std::sin(2 * std::numbers::pi * tone_hz * double(i) / 48000.0));

    const double block_period = block / (48000.0 * (1 + e));
    const double request_period = 1.0 / 30;
    uint32_t lcg = 12345;
    auto jitter = [&] {
        lcg = lcg * 1664525u + 1013904223u;
        return (double(lcg >> 8) / double(1u << 24) - 0.5) * jitter_blocks;
    };
    std::vector<float> samples(block);
    size_t tone_position = 0;
    int64_t k = 0, n = 0;
    double next_arrival = (0.5 + jitter()) * block_period;

    drift_result r;
    double depth_sum = 0, depth_sq = 0, ratio_sum = 0;
    int64_t depth_count = 0;
    int64_t produced = 0, produced_measured = 0;
    bool settled = false;
    double first_level = 0, last_level = 0;
    std::vector<float> stretch;
    double next_stretch = settle_seconds, residual_sum = 0;
    int stretches = 0;

    while (double(n) * request_period < run_seconds) {
        const double next_request = double(n + 1) * request_period;
        if (next_arrival <= next_request) {
            for (auto& s : samples) {
                s = tone[tone_position];
                if (++tone_position == tone.size()) tone_position = 0;
            }
            audio_frame_v2 f{48000, 1, block, 0, samples.data(), block * 4, nullptr, 0};
            const int depth = sync.audio_queue_depth();
            sync.on_audio(f);
            const int made = sync.audio_queue_depth() - depth;  // nothing overflows once settled
            produced += made;
            // Measured against the block's undisturbed arrival time, so the jitter does not show.
            const double level = double(produced) - 48000.0 * (double(k) + 0.5) * block_period;
            if (next_arrival >= settle_seconds) {
                const auto c = sync.counters();
                if (!settled) {
                    settled = true;
                    first_level = level;
                    r.underruns = 0 - c.underruns;
                    r.overflow_drops = 0 - c.overflow_drops;
                } else {
                    produced_measured += made;
                }
                last_level = level;
                depth_sum += depth;
                depth_sq += double(depth) * depth;
                ++depth_count;
                ratio_sum += double(c.ratio_num) / double(c.ratio_den);
            }
            ++k;
            next_arrival = (double(k) + 0.5 + jitter()) * block_period;
        } else {
            sync.capture_audio(out, 48000, 1, request);
            if (next_request >= next_stretch) {
                stretch.insert(stretch.end(), out.data,
                               out.data + std::min(sinad_stretch - stretch.size(), size_t(request)));
                if (stretch.size() == sinad_stretch) {
                    residual_sum += residual_share(stretch, tone_hz * (1 + e));
                    ++stretches;
                    stretch.clear();
                    next_stretch += (run_seconds - settle_seconds) / sinad_stretches;
                }
            }
            sync.free_audio(out);
            ++n;
        }
    }
    const auto c = sync.counters();
    r.underruns += c.underruns;
    r.overflow_drops += c.overflow_drops;
    r.mean_depth = depth_sum / double(depth_count);
    r.depth_sd = std::sqrt(std::max(0.0, depth_sq / double(depth_count) - r.mean_depth * r.mean_depth));
    r.mean_ratio_ppm = (ratio_sum / double(depth_count) - 1) * 1e6;
    r.level_change = last_level - first_level;
    r.level_change_ppm = 1e6 * std::abs(r.level_change) / double(produced_measured);
    r.sinad_db = stretches ? -10 * std::log10(residual_sum / stretches) : 0.0;
    return r;
}

double equilibrium_depth(double e) { return target * (1 + std::copysign(std::cbrt(std::abs(e) / 0.008), e)); }

void print(const char* what, double e, const drift_result& r) {
    std::printf(
        "%s e=%+.0f ppm: underruns %llu, overflow drops %llu, mean depth %.0f (equilibrium %.0f), sd %.0f, "
        "mean ratio 1%+.2f ppm, level change %+.1f samples (%.2f ppm), SINAD %.1f dB\n",
        what, e * 1e6, (unsigned long long)r.underruns, (unsigned long long)r.overflow_drops, r.mean_depth,
        equilibrium_depth(e), r.depth_sd, r.mean_ratio_ppm, r.level_change, r.level_change_ppm, r.sinad_db);
}

std::string ppm_name(const testing::TestParamInfo<double>& info) {
    const long ppm = std::lround(info.param * 1e6);
    return (ppm < 0 ? "minus" : "plus") + std::to_string(std::abs(ppm)) + "ppm";
}

// Within 300 ppm the FIFO neither runs dry nor overflows once settled, its mean depth sits where
// the cubic law balances the drift (u = e), its level holds (no more than a millisecond of slow
// wander over six minutes), and the ratio follows the sender's clock: within 1 ppm beyond what
// that wander accounts for. The counts at 1000 ppm are printed for the record.
//
// The tone loses SINAD to the control itself: the depth each arriving block sees carries the
// jitter, and the ratio follows it, which spreads the tone 20 to 50 Hz to either side. Under this
// jitter the control law holds about 67 dB; the floor below guards that figure.
class FrameSyncDrift : public testing::TestWithParam<double> {};

TEST_P(FrameSyncDrift, HoldsWithJitteredArrivals) {
    const double e = GetParam();
    const auto r = simulate(e, 1.0);
    print("jitter +-0.5 block", e, r);
    if (std::abs(e) > 300e-6) return;
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_EQ(r.overflow_drops, 0u);
    EXPECT_NEAR(r.mean_depth, equilibrium_depth(e), 0.05 * equilibrium_depth(e));
    EXPECT_LE(std::abs(r.level_change), 48.0);
    EXPECT_NEAR(r.mean_ratio_ppm, e * 1e6, 1.0 + r.level_change_ppm);
    EXPECT_GE(r.sinad_db, 65.0);
}

INSTANTIATE_TEST_SUITE_P(Drift, FrameSyncDrift, testing::Values(300e-6, -300e-6, 1000e-6, -1000e-6), ppm_name);

// With arrivals on time the resampled tone keeps its quality while the ratio steers the drift.
class FrameSyncDriftTone : public testing::TestWithParam<double> {};

TEST_P(FrameSyncDriftTone, KeepsItsQualityWithArrivalsOnTime) {
    const auto r = simulate(GetParam(), 0.0);
    print("no jitter", GetParam(), r);
    EXPECT_GE(r.sinad_db, 70.0);
}

INSTANTIATE_TEST_SUITE_P(Drift, FrameSyncDriftTone, testing::Values(300e-6, -300e-6), ppm_name);

}  // namespace
