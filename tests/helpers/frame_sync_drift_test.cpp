// The frame synchroniser's drift control, simulated without threads or clocks: a sender whose
// clock runs 1 + e times the application's delivers 1600-sample blocks with up to half a block of
// arrival jitter, and the application takes 1600 samples 30 times a second, for ten minutes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

#include "helpers/fake_receiver.h"
#include "helpers/frame_sync.h"

namespace {

constexpr int block = 1600;
constexpr int request = 1600;
constexpr double target = request * 2.1;

struct drift_result {
    uint64_t underruns = 0, overflow_drops = 0;  // after settling
    double mean_depth = 0, depth_sd = 0;         // depth seen by each arriving block, after settling
    double mean_ratio = 0;                       // applied input : output ratio, mean over blocks after settling
    double ratio_bound_ppm = 0;                  // how far the mean may sit from 1 + e given the end points
    double sinad_db = 0;
};

// Power in a +-20 Hz band around the tone over the rest (DC excluded), through a
// Blackman-Harris window; the signal-to-noise-and-distortion ratio an analyser's notch gives.
double sinad(const std::vector<float>& x, double tone_hz) {
    size_t n = 1;
    while (n * 2 <= x.size()) n *= 2;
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
        (std::abs(double(k) * bin_hz - tone_hz) <= 20.0 ? signal : rest) += p;
    }
    return 10 * std::log10((signal + rest) / rest);
}

// From an empty FIFO the cubic law needs about a minute to bring the depth near its equilibrium,
// and without jitter the arrival and request phases beat with a period of 1 / (30 e) seconds:
// everything is measured after two minutes.
drift_result simulate(double e, double jitter_blocks, double seconds = 600, double settle = 120) {
    fake_receiver recv;
    frame_sync_impl sync(recv.handle(), fake_receiver::calls(), false);
    audio_frame_v2 out;
    sync.capture_audio(out, 48000, 1, request);
    sync.free_audio(out);

    const double block_period = block / (48000.0 * (1 + e));
    const double request_period = 1.0 / 30;
    uint32_t lcg = 12345;
    auto jitter = [&] {
        lcg = lcg * 1664525u + 1013904223u;
        return (double(lcg >> 8) / double(1u << 24) - 0.5) * jitter_blocks;
    };
    std::vector<float> samples(block);
    int64_t sender_position = 0;
    int64_t k = 0, n = 0;
    double next_arrival = (0.5 + jitter()) * block_period;

    drift_result r;
    double depth_sum = 0, depth_sq = 0, ratio_sum = 0;
    int64_t depth_count = 0;
    int first_depth = -1, last_depth = 0;
    std::vector<float> heard;
    const double sinad_from = seconds - 2;
    const size_t sinad_samples = 1 << 16;

    while (n * request_period < seconds) {
        const double next_request = double(n + 1) * request_period;
        if (next_arrival <= next_request) {
            for (int i = 0; i < block; ++i)
                samples[size_t(i)] =
                    float(0.5 * std::sin(2 * std::numbers::pi * 997.0 * double(sender_position + i) / 48000.0));
            sender_position += block;
            audio_frame_v2 f{48000, 1, block, 0, samples.data(), block * 4, nullptr, 0};
            const int depth = sync.audio_queue_depth();
            sync.on_audio(f);
            if (next_arrival >= settle) {
                if (first_depth < 0) {
                    first_depth = depth;
                    const auto c = sync.counters();
                    r.underruns = 0 - c.underruns;
                    r.overflow_drops = 0 - c.overflow_drops;
                }
                last_depth = depth;
                depth_sum += depth;
                depth_sq += double(depth) * depth;
                ++depth_count;
                const auto c = sync.counters();
                ratio_sum += double(c.ratio_num) / double(c.ratio_den);
            }
            ++k;
            next_arrival = (double(k) + 0.5 + jitter()) * block_period;
        } else {
            sync.capture_audio(out, 48000, 1, request);
            if (next_request >= sinad_from && heard.size() < sinad_samples)
                heard.insert(heard.end(), out.data, out.data + request);
            sync.free_audio(out);
            ++n;
        }
    }
    const auto c = sync.counters();
    r.underruns += c.underruns;
    r.overflow_drops += c.overflow_drops;
    r.mean_depth = depth_sum / double(depth_count);
    r.depth_sd = std::sqrt(std::max(0.0, depth_sq / double(depth_count) - r.mean_depth * r.mean_depth));
    r.mean_ratio = ratio_sum / double(depth_count);
    // Conservation: over the window the blocks' output equals what was taken plus the change in
    // depth, and the window's two ends may sit up to a block of jitter apart in time.
    r.ratio_bound_ppm =
        1.0 + 1e6 * (std::abs(last_depth - first_depth) + jitter_blocks * block) / (double(depth_count) * block);
    r.sinad_db = sinad(heard, 997.0 * (1 + e));
    return r;
}

double equilibrium_depth(double e) { return target * (1 + std::copysign(std::cbrt(std::abs(e) / 0.008), e)); }

void print(const char* what, double e, const drift_result& r) {
    std::printf(
        "%s e=%+.0f ppm: underruns %llu, overflow drops %llu, mean depth %.0f (equilibrium %.0f), sd %.0f, "
        "mean ratio 1%+.2f ppm, SINAD %.1f dB\n",
        what, e * 1e6, (unsigned long long)r.underruns, (unsigned long long)r.overflow_drops, r.mean_depth,
        equilibrium_depth(e), r.depth_sd, (r.mean_ratio - 1) * 1e6, r.sinad_db);
}

// Within 300 ppm the FIFO neither runs dry nor overflows once settled, its mean depth sits where
// the cubic law balances the drift (u = e), and the ratio follows the sender's clock; the spread
// and the counts at 1000 ppm are printed for the record.
TEST(FrameSyncDrift, HoldsWithinThreeHundredPpm) {
    for (double e : {300e-6, -300e-6, 1000e-6, -1000e-6}) {
        const auto r = simulate(e, 1.0);
        print("jitter +-0.5 block", e, r);
        if (std::abs(e) > 300e-6) continue;
        EXPECT_EQ(r.underruns, 0u) << e;
        EXPECT_EQ(r.overflow_drops, 0u) << e;
        EXPECT_NEAR(r.mean_depth, equilibrium_depth(e), 0.05 * equilibrium_depth(e)) << e;
        EXPECT_NEAR((r.mean_ratio - 1 - e) * 1e6, 0.0, r.ratio_bound_ppm) << e;
    }
}

TEST(FrameSyncDrift, ToneThroughTheSynchroniser) {
    for (double e : {300e-6, -300e-6}) {
        const auto steady = simulate(e, 0.0, 180);
        print("no jitter", e, steady);
        EXPECT_GE(steady.sinad_db, 70.0) << e;
    }
}

}  // namespace
