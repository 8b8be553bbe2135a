// The playout helpers against a live sender: the send example publishes 25 frames per second
// (video and audio) inside a network namespace of the test's own, and the test takes the source by
// address through the exported interface only. The frame synchroniser hands out video and audio
// at the application's own clock; the genlock paces waits to the sender's frame clock and falls
// back to the local clock once the sender is gone.
//
// Timing is loose on purpose (a loaded two-core machine must pass): periods are compared as means
// with a wide margin, and every wait is bounded.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/config_env.h"
#include "support/netns_child.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QEL_E2E_LEAK_CHECK 1
#endif

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::unique_source_name;
using steady = std::chrono::steady_clock;

// The first source of a process listens here; the namespace is the test's own.
constexpr const char* sender_address = "127.0.0.1:5961";
constexpr const char* no_system_bus = "unix:path=/nonexistent/qel-no-bus";

// What the send example publishes.
constexpr int sender_width = 1920;
constexpr int sender_height = 1080;
constexpr int sender_fps = 25;
constexpr double sender_tone_hz = 1000.0;
constexpr float sender_tone_peak = 0.25f;

double seconds_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Leaks so far. The namespace child ends with _exit, which skips the sanitizer's own check.
bool leaks_found() {
#ifdef QEL_E2E_LEAK_CHECK
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

// Loopback up, nothing of this machine's configuration or mDNS daemon reachable, and the send
// example publishing at 25 frames per second. Empty text when the sender is up.
std::string start_sender(std::unique_ptr<example_process>& sender) {
    if (std::system("ip link set lo up") != 0) return "bringing lo up failed";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", no_system_bus, 1);
    qel::test::isolate_configuration("/nonexistent-qel-e2e");
    sender = std::make_unique<example_process>(
        QEL_SEND_EXAMPLE, std::vector<std::string>{"-r", std::to_string(sender_fps), unique_source_name()},
        std::vector<std::string>{std::string("DBUS_SYSTEM_BUS_ADDRESS=") + no_system_bus});
    if (!sender->started()) return "the sender did not start";
    if (!sender->wait_for("source\t", 30s)) return "the sender published nothing:\n" + sender->output();
    return {};
}

// The sender's mean frame period from its start to its stop, from the count it prints when it
// ends (0 when it printed none). A machine too busy for a 1080p sender at 25 fps makes the sender
// slower than its nominal rate, and what the playout objects do then follows the sender.
double sender_period(const example_process& sender, steady::time_point started, steady::time_point stopped) {
    long frames_sent = 0;
    const std::string& output = sender.output();
    const std::size_t at = output.rfind("sent\t");
    if (at != std::string::npos) std::sscanf(output.c_str() + at, "sent\t%ld", &frames_sent);
    return frames_sent > 0 ? seconds_between(started, stopped) / double(frames_sent) : 0.0;
}

// Whether the sender kept to its rate, give or take a tenth.
bool kept_up(double period) { return period > 0 && period <= 1.1 / sender_fps; }

// The receiver's video memory, counted: what the application (through the synchroniser) has not
// given back yet is what was made and not freed.
struct counted_frames {
    std::atomic<long> made{0};
    std::atomic<long> freed{0};
    std::atomic<long> refused{0};
    long outstanding() const { return made.load() - freed.load(); }

    static bool allocate(void* opaque, QELlib_video_frame_v2_t* frame) {
        auto* self = static_cast<counted_frames*>(opaque);
        // The sender's picture delivered as UYVY: two bytes per pixel.
        if (frame->fourcc != QELlib_FourCC_UYVY || frame->width <= 0 || frame->height <= 0 || frame->width > 8192 ||
            frame->height > 8192) {
            ++self->refused;
            return false;
        }
        if (frame->stride_or_size < frame->width * 2) frame->stride_or_size = frame->width * 2;
        frame->data = static_cast<uint8_t*>(std::malloc(size_t(frame->stride_or_size) * size_t(frame->height)));
        if (frame->data == nullptr) return false;
        ++self->made;
        return true;
    }
    static bool release(void* opaque, const QELlib_video_frame_v2_t* frame) {
        std::free(frame->data);
        ++static_cast<counted_frames*>(opaque)->freed;
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// Frame synchroniser

struct frame_sync_case {
    const char* name;
    int capture_hz;   // the application's clock: one video and one audio capture per tick
    int sample_rate;  // what the application asks for
    int channels;
    int samples;
    bool v3_records;  // capture through the audio_frame_v3 form
};

// The audio of the measured captures, as the checks need it.
struct audio_check {
    int silent_blocks = 0;
    int sounding_blocks = 0;
    float peak = 0.0f;          // over every block
    long crossings = 0;         // zero crossings of channel 0 across consecutive sounding blocks
    long crossing_samples = 0;  // the samples they were counted over
    float previous = 0.0f;      // last sample of the previous block, when it sounded
    bool previous_sounding = false;
    std::string failure;

    void add(const float* channel0, const float* channel1, int count) {
        float block_peak = 0.0f;
        for (int i = 0; i < count; ++i) block_peak = std::max(block_peak, std::fabs(channel0[i]));
        if (channel1 != nullptr) {
            for (int i = 0; i < count && failure.empty(); ++i)
                if (std::fabs(channel0[i] - channel1[i]) > 1e-6f)
                    failure = "the two channels of the same tone differ at sample " + std::to_string(i);
        }
        peak = std::max(peak, block_peak);
        if (block_peak == 0.0f) {
            ++silent_blocks;
            previous_sounding = false;
            return;
        }
        ++sounding_blocks;
        int i = 0;
        if (!previous_sounding) {
            previous = channel0[0];
            i = 1;
        }
        for (; i < count; ++i) {
            if ((previous < 0.0f) != (channel0[i] < 0.0f)) ++crossings;
            previous = channel0[i];
            ++crossing_samples;
        }
        previous_sounding = true;
    }
};

std::string run_frame_sync(const frame_sync_case& c) {
    std::unique_ptr<example_process> sender;
    if (std::string failure = start_sender(sender); !failure.empty()) return failure;
    const auto sender_started = steady::now();

    counted_frames frames;
    const recv_create_settings_v3 settings{{nullptr, nullptr}, 1, 100, true, nullptr};
    QELlib_recv_instance_t recv = QELlib_recv_create_v4(&settings, nullptr);
    QEL_CHILD_CHECK(recv != nullptr);
    QELlib_recv_set_video_allocator(recv, &frames, counted_frames::allocate, counted_frames::release);
    const source from{nullptr, sender_address};
    QELlib_recv_connect(recv, &from);
    QELlib_framesync_instance_t sync = QELlib_framesync_create(recv);
    QEL_CHILD_CHECK(sync != nullptr);

    // The application's loop: one video and one audio capture per tick of its own clock, until the
    // first frame has come, then a second to settle, then at least the measured seconds and until
    // the counts the checks judge have come: a second's worth of the application's ticks and of the
    // sender's frames, and a repeated frame. A crowded machine slows the sender, the receiver and
    // this loop alike and only takes longer to get there; a synchroniser that never hands out a
    // new frame, or never repeats one, never does.
    const auto tick = std::chrono::nanoseconds(1'000'000'000 / c.capture_hz);
    const double settle_seconds = 1.0;
    const double measure_seconds = 3.0;
    const double longest_measure_seconds = 120.0;
    const long least_captures = c.capture_hz;
    const long least_distinct = sender_fps;
    const auto give_up = steady::now() + 60s;
    steady::time_point first_video{};
    std::string failure;
    long captures = 0, repeats = 0, distinct = 0, peak_outstanding = 0;
    int64_t last_timestamp = -1;
    // The FIFO depth after each measured capture, less what the machine's stalls left in it:
    // every second this loop runs late, and every capture that finds the FIFO dry once the audio
    // has started (its samples arrive late, and stay), leave in it what the captures missed. The
    // synchroniser steers only by a percent, so a stall lingers; a FIFO that grows of itself
    // still shows.
    std::vector<long> depths;
    long stalled_samples = 0;
    bool audio_started = false;
    audio_check audio;
    auto next = steady::now();
    for (;;) {
        const auto now = steady::now();
        if (first_video == steady::time_point{} && now > give_up) {
            failure = "no video within 60 s";
            break;
        }
        const bool measuring =
            first_video != steady::time_point{} && seconds_between(first_video, now) >= settle_seconds;
        const double measured = measuring ? seconds_between(first_video, now) - settle_seconds : 0.0;
        if (measured >= measure_seconds && captures >= least_captures && distinct >= least_distinct && repeats > 0)
            break;
        if (measured >= longest_measure_seconds) break;

        QELlib_video_frame_v2_t video{};
        QELlib_framesync_capture_video(sync, &video, 1);
        if (video.data != nullptr) {
            if (first_video == steady::time_point{}) first_video = now;
            if (failure.empty() && (video.width != sender_width || video.height != sender_height ||
                                    video.fourcc != QELlib_FourCC_UYVY || video.frame_rate_num != sender_fps ||
                                    video.frame_rate_den != 1 || video.stride_or_size < sender_width * 2))
                failure = "video record " + std::to_string(video.width) + "x" + std::to_string(video.height) + " at " +
                          std::to_string(video.frame_rate_num) + "/" + std::to_string(video.frame_rate_den) +
                          ", stride " + std::to_string(video.stride_or_size);
            if (measuring) {
                ++captures;
                if (video.timestamp == last_timestamp) {
                    ++repeats;
                } else {
                    if (video.timestamp < last_timestamp && failure.empty())
                        failure = "a video frame older than the one before it was handed out";
                    ++distinct;
                }
            }
            last_timestamp = video.timestamp;
        }
        QELlib_framesync_free_video(sync, &video);

        const float* channel0 = nullptr;
        const float* channel1 = nullptr;
        audio_frame_v2 a2{};
        audio_frame_v3 a3{};
        int rate = 0, channels = 0, count = 0, stride = 0;
        if (c.v3_records) {
            QELlib_framesync_capture_audio_v2(sync, &a3, c.sample_rate, c.channels, c.samples);
            rate = a3.sample_rate;
            channels = a3.channel_count;
            count = a3.sample_count;
            stride = a3.channel_stride_or_size;
            if (a3.fourcc != QELlib_FourCC_FLTp && failure.empty()) failure = "audio_frame_v3 not FLTp";
            channel0 = reinterpret_cast<const float*>(a3.data);
        } else {
            QELlib_framesync_capture_audio(sync, &a2, c.sample_rate, c.channels, c.samples);
            rate = a2.sample_rate;
            channels = a2.channel_count;
            count = a2.sample_count;
            stride = a2.channel_stride;
            channel0 = a2.data;
        }
        if (rate != c.sample_rate || channels != c.channels || count != c.samples || channel0 == nullptr ||
            stride < c.samples * 4) {
            if (failure.empty())
                failure = "audio record " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels, " +
                          std::to_string(count) + " samples, stride " + std::to_string(stride);
        } else {
            const bool silent = std::all_of(channel0, channel0 + count, [](float v) { return v == 0.0f; });
            if (!silent) {
                audio_started = true;
            } else if (audio_started) {
                stalled_samples += count;
            }
            if (measuring) {
                if (channels > 1)
                    channel1 = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(channel0) + stride);
                audio.add(channel0, channel1, count);
                depths.push_back(QELlib_framesync_audio_queue_depth(sync) - stalled_samples);
            }
        }
        if (c.v3_records) {
            QELlib_framesync_free_audio_v2(sync, &a3);
        } else {
            QELlib_framesync_free_audio(sync, &a2);
        }
        peak_outstanding = std::max(peak_outstanding, frames.outstanding());

        // Paced by the application's own clock; after a stall it goes on from now, without a burst.
        next += tick;
        if (const auto late = steady::now(); next < late) {
            if (first_video != steady::time_point{})
                stalled_samples += std::lround(seconds_between(next, late) * c.sample_rate);
            next = late;
        }
        std::this_thread::sleep_until(next);
    }

    // The synchroniser goes first (the receiver must outlive it), then the receiver.
    QELlib_framesync_destroy(sync);
    QELlib_recv_destroy(recv);
    const auto sender_stopped = steady::now();
    const bool sender_ended = sender->finish(SIGTERM, 30s);
    const double period = sender_period(*sender, sender_started, sender_stopped);
    const std::string context = "\ncaptures " + std::to_string(captures) + ", distinct " + std::to_string(distinct) +
                                ", repeats " + std::to_string(repeats) + "\nsender:\n" + sender->output();
    if (!failure.empty()) return failure + context;
    QEL_CHILD_CHECK(sender_ended);

    // Video: the sender's frames, in order, each repeated as often as the faster clock needs.
    const std::string within = " in " + std::to_string(int(longest_measure_seconds)) + " s";
    if (captures < least_captures) return "too few captures" + within + context;
    if (distinct < least_distinct) return "too few distinct video frames" + within + context;
    if (repeats == 0) return "no frame repeated at a clock faster than the sender's" + within + context;
    // Every capture went back: the receiver's frames are in use only while queued or held (the
    // synchroniser keeps at most 33 queued), and all are returned once both are gone.
    if (peak_outstanding > 40) return "video frames not given back: " + std::to_string(peak_outstanding) + context;
    if (frames.refused.load() != 0) return "the receiver asked for a frame other than UYVY" + context;
    if (frames.made.load() == 0 || frames.outstanding() != 0)
        return "frames made " + std::to_string(frames.made.load()) + ", freed " + std::to_string(frames.freed.load());

    // Audio: the tone at the requested rate and layout. Mono is the down-mix of two equal channels.
    const float expected_peak = sender_tone_peak * (c.channels == 1 ? 2 * 0.707f : 1.0f);
    const std::string sound = "\nsounding " + std::to_string(audio.sounding_blocks) + ", silent " +
                              std::to_string(audio.silent_blocks) + ", peak " + std::to_string(audio.peak);
    if (!audio.failure.empty()) return audio.failure;
    // A sender slower than real time cannot keep the FIFO fed: the synchroniser then plays silence
    // where it runs dry, as it must, and only what did sound is checked.
    if (period <= 0) return "the sender did not say how many frames it sent" + context;
    const bool fed = kept_up(period);
    if (fed ? audio.sounding_blocks < audio.silent_blocks : audio.sounding_blocks == 0)
        return "mostly silence" + sound + "\nsender frame period " + std::to_string(period * 1000.0) + " ms";
    if (audio.peak < 0.8f * expected_peak || audio.peak > 1.1f * expected_peak) return "tone level wrong" + sound;
    const double tone_hz = audio.crossings / 2.0 / (double(audio.crossing_samples) / c.sample_rate);
    if (std::fabs(tone_hz - sender_tone_hz) > 0.03 * sender_tone_hz)
        return "the tone plays at " + std::to_string(tone_hz) + " Hz" + sound;

    // The FIFO stays near its target (2.1 requests, plus the block that just arrived) without
    // running away: no more than a few frames' worth, far below the one-second cut, beyond what
    // the stalls left in it.
    std::sort(depths.begin(), depths.end());
    const long median_depth = depths[depths.size() / 2];
    const long largest_depth = depths.back();
    const int frame_samples = c.sample_rate / sender_fps;
    const std::string depth = "\nFIFO depth beyond the stalls' median " + std::to_string(median_depth) + ", largest " +
                              std::to_string(largest_depth) + "; stalls " + std::to_string(stalled_samples) +
                              " samples";
    if (median_depth > int(2.1 * c.samples) + 2 * frame_samples) return "the FIFO is too deep" + depth;
    if (largest_depth > c.sample_rate / 2) return "the FIFO ran away" + depth;
    std::fprintf(stderr, "%s: captures %ld distinct %ld repeats %ld%s%s\n", c.name, captures, distinct, repeats,
                 sound.c_str(), depth.c_str());

    if (leaks_found()) return "memory leaked (see the report above)";
    return {};
}

// Test names and failure messages show the case's name.
void PrintTo(const frame_sync_case& c, std::ostream* os) { *os << c.name; }

class FrameSyncNetns : public ::testing::TestWithParam<frame_sync_case> {};

TEST_P(FrameSyncNetns, PullsAtTheApplicationsOwnClock) {
    QEL_SKIP_WITHOUT_NETNS();
    const frame_sync_case c = GetParam();
    EXPECT_TRUE(qel::test::run_in_netns([c] { return run_frame_sync(c); }));
}

INSTANTIATE_TEST_SUITE_P(Clocks, FrameSyncNetns,
                         ::testing::Values(
                             // Faster than the sender, the rate and channels it sends.
                             frame_sync_case{"Video60HzStereo800", 60, 48000, 2, 800, false},
                             // A 30 Hz playout at 44.1 kHz mono: resampled and down-mixed.
                             frame_sync_case{"Video30HzMono44100", 30, 44100, 1, 1470, true}),
                         [](const ::testing::TestParamInfo<frame_sync_case>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Genlock

// The times a series of waits returned, and how many said they followed the reference.
struct wait_series {
    std::vector<steady::time_point> returned;
    int paced_by_reference = 0;

    // The mean time between returns; the first wait may snap to the source clock, so it counts
    // only as the start.
    double mean_period() const {
        if (returned.size() < 3) return 0.0;
        return seconds_between(returned[1], returned.back()) / double(returned.size() - 2);
    }
    std::string describe(const char* what) const {
        char text[160];
        std::snprintf(text, sizeof text, "%s: %zu waits, %d paced by the reference, mean period %.2f ms", what,
                      returned.size(), paced_by_reference, mean_period() * 1000.0);
        return text;
    }
};

template <class Wait>
wait_series wait_repeatedly(int count, Wait wait) {
    wait_series series;
    for (int i = 0; i < count; ++i) {
        if (wait()) ++series.paced_by_reference;
        series.returned.push_back(steady::now());
    }
    return series;
}

// Within ±20 % of the expected period.
bool near_period(double seconds, double expected) { return std::fabs(seconds - expected) <= 0.2 * expected; }

std::string run_genlock() {
    std::unique_ptr<example_process> sender;
    if (std::string failure = start_sender(sender); !failure.empty()) return failure;
    const auto sender_started = steady::now();

    const source reference{nullptr, sender_address};
    QELlib_genlock_instance_t genlock = QELlib_genlock_create(&reference, nullptr);
    QEL_CHILD_CHECK(genlock != nullptr);
    const auto give_up = steady::now() + 30s;
    while (!QELlib_genlock_is_active(genlock) && steady::now() < give_up) std::this_thread::sleep_for(10ms);
    if (!QELlib_genlock_is_active(genlock)) {
        QELlib_genlock_destroy(genlock);
        return "the genlock never became active\nsender:\n" + sender->output();
    }

    // Video and audio wait on threads of their own, both paced by the 25 fps reference: a video
    // frame per reference frame, and 1600-sample blocks at the audio clock the reference implies.
    QELlib_video_frame_v2_t frame{};
    frame.width = sender_width;
    frame.height = sender_height;
    frame.fourcc = QELlib_FourCC_UYVY;
    frame.frame_rate_num = sender_fps;
    frame.frame_rate_den = 1;
    frame.frame_format = 1;
    audio_frame_v3 block{};
    block.sample_rate = 48000;
    block.channel_count = 2;
    block.sample_count = 1600;
    block.fourcc = QELlib_FourCC_FLTp;
    wait_series audio_waits;
    std::thread audio_thread(
        [&] { audio_waits = wait_repeatedly(90, [&] { return QELlib_genlock_wait_audio(genlock, &block); }); });
    const wait_series video_waits = wait_repeatedly(75, [&] { return QELlib_genlock_wait_video(genlock, &frame); });
    audio_thread.join();

    // Once the sender is gone the reference goes quiet: the waits pace on the local clock at the
    // frame's own rate (here 29.97 frames per second) and say so.
    const auto sender_stopped = steady::now();
    const bool sender_ended = sender->finish(SIGTERM, 30s);
    const auto quiet_by = steady::now() + 10s;
    while (QELlib_genlock_is_active(genlock) && steady::now() < quiet_by) std::this_thread::sleep_for(10ms);
    const bool went_inactive = !QELlib_genlock_is_active(genlock);
    QELlib_video_frame_v2_t local = frame;
    local.frame_rate_num = 30000;
    local.frame_rate_den = 1001;
    const wait_series local_waits = wait_repeatedly(30, [&] { return QELlib_genlock_wait_video(genlock, &local); });
    QELlib_genlock_destroy(genlock);

    // The reference's own frame period: a machine too busy for a 1080p sender at 25 fps makes the
    // reference slower, and the genlock must follow what the reference does, not what it meant to.
    const double reference_period = sender_period(*sender, sender_started, sender_stopped);
    // A reference that kept up is paced at its nominal rate; one that fell behind over the run, at
    // what it managed (its mean over the whole run, so only loosely).
    const double nominal_period = 1.0 / sender_fps;
    const bool reference_kept_up = kept_up(reference_period);
    const double video_period = video_waits.mean_period(), audio_period = audio_waits.mean_period();
    const bool video_follows = reference_kept_up
                                   ? near_period(video_period, nominal_period)
                                   : video_period >= 0.8 * nominal_period && video_period <= 1.5 * reference_period;
    // Video and audio follow one clock: 1600 samples at 48 kHz are 5/6 of a 25 fps frame.
    const bool audio_follows = std::fabs(audio_period / video_period - (1600.0 / 48000.0) / nominal_period) <=
                               0.15 * (1600.0 / 48000.0) / nominal_period;

    char reference_text[120];
    std::snprintf(reference_text, sizeof reference_text, "\nreference: mean frame period %.2f ms",
                  reference_period * 1000.0);
    const std::string context = "\n" + video_waits.describe("video") + "\n" + audio_waits.describe("audio") + "\n" +
                                local_waits.describe("after the sender stopped") + reference_text + "\nsender:\n" +
                                sender->output();
    std::fprintf(stderr, "%s\n", context.c_str());
    QEL_CHILD_CHECK(sender_ended);
    // A reference frame may be late on a loaded machine, and a wait then paces locally (at the same
    // rate); most waits follow the reference.
    if (video_waits.paced_by_reference < 60 || audio_waits.paced_by_reference < 72)
        return "the waits did not follow the reference" + context;
    if (reference_period <= 0) return "the sender did not say how many frames it sent" + context;
    if (!video_follows) return "video not paced by the reference's frames" + context;
    if (!audio_follows) return "audio not paced at 48 kHz by the reference's clock" + context;
    if (!went_inactive) return "still active 10 s after the sender stopped" + context;
    if (local_waits.paced_by_reference != 0) return "a wait followed a reference that is gone" + context;
    if (!near_period(local_waits.mean_period(), 1001.0 / 30000.0)) return "not paced at the frame's rate" + context;

    if (leaks_found()) return "memory leaked (see the report above)";
    return {};
}

TEST(PlayoutNetns, GenlockFollowsTheSenderThenTheLocalClock) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns(run_genlock));
}

}  // namespace
