/*
 * Checks which video frames and audio samples the frame synchroniser hands out, and that the
 * frames it takes go back to the receiver. Most tests run without a capture thread: they push
 * frames in with on_video and on_audio, pull with capture_video and capture_audio, then compare
 * the result with the fake receiver's records. Video frames are recognised by their data address,
 * audio by constant sample values. The last test lets the synchroniser's own thread do the
 * pulling.
 */
#include "helpers/frame_sync.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "helpers/fake_receiver.h"

namespace {

struct FrameSyncFixture : ::testing::Test {
    fake_receiver recv;
    // Declared after recv, so it is destroyed first and can still give frames back through the
    // receiver. The false keeps the capture thread from starting, which leaves the order of calls
    // to the test.
    frame_sync_impl sync{recv.handle(), fake_receiver::calls(), false};
    std::vector<std::array<uint8_t, 4>> pictures = std::vector<std::array<uint8_t, 4>>(64);

    // Each i, from 0 to 63, has its own buffer, so the data address identifies the picture even
    // when the synchroniser changes other fields such as the format.
    QELlib_video_frame_v2_t picture(int i, int format = 1) {
        QELlib_video_frame_v2_t f{};
        f.width = 2;
        f.height = 1;
        f.frame_format = format;
        f.data = pictures[static_cast<size_t>(i)].data();
        f.timestamp = i;
        return f;
    }
    int index_of(const QELlib_video_frame_v2_t& f) {
        for (size_t i = 0; i < pictures.size(); ++i)
            if (f.data == pictures[i].data()) return static_cast<int>(i);
        // Also the answer for a null data pointer, that is, when no frame was handed out.
        return -1;
    }
};

using FrameSyncVideo = FrameSyncFixture;

TEST_F(FrameSyncVideo, NothingBeforeTheFirstFrame) {
    QELlib_video_frame_v2_t out;
    // Filled with junk so that the zeros checked below can only have been written by
    // capture_video.
    std::memset(&out, 0x55, sizeof out);
    sync.capture_video(out, 1);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.width, 0);
    EXPECT_EQ(out.timestamp, 0);
    // Giving back an empty frame must not reach the receiver.
    sync.free_video(out);
    EXPECT_TRUE(recv.freed_video.empty());
}

TEST_F(FrameSyncVideo, FieldCadence) {
    struct {
        std::vector<int> queued_formats;  // frames that arrive before the call
        int wanted;
        int expect_index;  // -1: the previous frame again
        int expect_format;
    } steps[] = {
        {{2, 3, 2, 3}, 0, 0, 2},
        {{}, 0, 1, 3},
        {{}, 0, 2, 2},
        {{}, 0, 3, 3},
        // A lone field 1 queued when field 0 is due: the previous frame, relabelled as field 0.
        {{3}, 0, 3, 2},
        // Now field 1 is due and the queued field 1 is handed out.
        {{}, 0, 4, 3},
    };
    // Runs on across the steps, so a picture's index is its place in the order of arrival: the
    // lone field queued in the fifth step is 4. The steps share one synchroniser and depend on
    // their order.
    int next = 0;
    for (const auto& s : steps) {
        for (int f : s.queued_formats) sync.on_video(picture(next++, f));
        QELlib_video_frame_v2_t out{};
        sync.capture_video(out, s.wanted);
        EXPECT_EQ(index_of(out), s.expect_index);
        EXPECT_EQ(out.frame_format, s.expect_format);
    }
}

TEST_F(FrameSyncVideo, QueueLimitsBeforeSelection) {
    struct {
        int wanted;
        int expect_index;
    } rows[] = {{1, 8}, {0, 6}, {2, 6}, {3, 6}, {7, 6}};
    // Ten frames are queued for each row. Wanting format 1 keeps the newest two, so 8 comes out;
    // the other values keep four, so 6 comes out.
    for (const auto& r : rows) {
        fake_receiver local;
        frame_sync_impl s(local.handle(), fake_receiver::calls(), false);
        for (int i = 0; i < 10; ++i) s.on_video(picture(i));
        QELlib_video_frame_v2_t out{};
        s.capture_video(out, r.wanted);
        EXPECT_EQ(index_of(out), r.expect_index) << "wanted " << r.wanted;
        // Everything older than the chosen frame has gone back, so the count equals its index: for
        // index 6, frames 0 to 5.
        EXPECT_EQ(local.freed_video.size(), static_cast<size_t>(r.expect_index)) << "wanted " << r.wanted;
        s.free_video(out);
    }
}

TEST_F(FrameSyncVideo, BacklogIsCutWithoutCaptures) {
    for (int i = 0; i < 40; ++i) {
        sync.on_video(picture(i));
        ASSERT_LE(sync.queued_video_frames(), 33u);
    }
    // 33 queued when the 34th arrived: cut to 16, then 7 more.
    EXPECT_EQ(sync.queued_video_frames(), 23u);
    // 33 less the 16 kept; with the 23 still queued that accounts for all 40. The oldest go first.
    EXPECT_EQ(recv.freed_video.size(), 17u);
    EXPECT_EQ(recv.freed_video.front(), pictures[0].data());
}

TEST_F(FrameSyncVideo, RepeatedFrameNeedsOneFreePerCapture) {
    sync.on_video(picture(0));
    QELlib_video_frame_v2_t a{}, b{};
    // Both captures return frame 0, and each counts as a separate hold on it.
    sync.capture_video(a, 1);
    sync.capture_video(b, 1);
    EXPECT_EQ(a.data, b.data);
    sync.on_video(picture(1));
    QELlib_video_frame_v2_t c{};
    sync.capture_video(c, 1);  // frame 1 becomes current: frame 0 is only held
    sync.free_video(a);
    EXPECT_EQ(recv.freed_count(a.data), 0u);
    // Stands for giving back b: it carries the same data address, so a serves for both holds.
    sync.free_video(a);
    EXPECT_EQ(recv.freed_count(a.data), 1u);
    sync.free_video(a);  // matches nothing any more
    EXPECT_EQ(recv.freed_count(a.data), 1u);
    sync.free_video(c);
    // The application's hold is gone, but the synchroniser keeps the current frame because a later
    // capture may have to repeat it.
    EXPECT_EQ(recv.freed_count(c.data), 0u) << "still the current frame";
}

TEST_F(FrameSyncVideo, SynchronizeKeepsOneFrame) {
    for (int i = 0; i < 5; ++i) sync.on_video(picture(i));
    QELlib_video_frame_v2_t out{};
    sync.capture_video(out, 1);  // frame 3 (limit 2), frame 4 stays queued
    sync.free_video(out);
    // Frame 3 is no longer held but is still current, so this call is what sends it back. Frame 4
    // survives for the next capture.
    sync.synchronize();
    EXPECT_EQ(sync.queued_video_frames(), 1u);
    EXPECT_EQ(recv.freed_count(pictures[3].data()), 1u) << "current frame released";
    sync.capture_video(out, 1);
    EXPECT_EQ(index_of(out), 4);
    sync.free_video(out);
}

TEST_F(FrameSyncVideo, DestructionGivesEveryFrameBack) {
    {
        fake_receiver local;
        {
            frame_sync_impl s(local.handle(), fake_receiver::calls(), false);
            for (int i = 0; i < 6; ++i) s.on_video(picture(i));
            QELlib_video_frame_v2_t out{};
            // With four kept, frames 0 and 1 go back here, 2 is handed out and 3 to 5 stay queued.
            // The destructor must return those last four, including the one still held.
            s.capture_video(out, 0);  // held, never given back
        }
        EXPECT_EQ(local.freed_video.size(), 6u);
    }
}

// Planar audio frames made by the test, kept alive until the synchroniser gives them back.
struct audio_source {
    // Adding a buffer leaves the data addresses of earlier frames valid, so several frames can be
    // alive at once.
    std::deque<std::vector<float>> buffers;
    audio_frame_v2 frame(int rate, int channels, int samples, float value, int64_t timestamp = 0,
                         const char* metadata = nullptr) {
        buffers.emplace_back(static_cast<size_t>(channels) * static_cast<size_t>(samples));
        // Channel c is filled with value * (c + 1), so channels can be told apart: 0.1 over three
        // channels gives 0.1, 0.2 and 0.3. The planes lie one after another, and the stride is in
        // bytes, 4 per sample.
        auto& b = buffers.back();
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i) b[static_cast<size_t>(c * samples + i)] = value * float(c + 1);
        return audio_frame_v2{rate, channels, samples, timestamp, b.data(), samples * 4, metadata, timestamp};
    }
};

struct FrameSyncAudio : FrameSyncFixture {
    audio_source source;
    // Puts the FIFO into the caller's format first (the initial one is 48 kHz, 4 channels).
    void use_format(int rate, int channels, int request) {
        audio_frame_v2 out;
        sync.capture_audio(out, rate, channels, request);
        sync.free_audio(out);
    }
    void feed(int rate, int channels, int samples, float value, int64_t ts = 0, const char* meta = nullptr) {
        audio_frame_v2 f = source.frame(rate, channels, samples, value, ts, meta);
        sync.on_audio(f);
    }
};

TEST_F(FrameSyncAudio, NothingBeforeAudio) {
    audio_frame_v2 out;
    // Zero rate and channels ask for the source's own format. No source has been seen, so the
    // result is empty even though 1600 samples are requested.
    sync.capture_audio(out, 0, 0, 1600);
    EXPECT_EQ(out.sample_rate, 0);
    EXPECT_EQ(out.channel_count, 0);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.sample_count, 0);
}

TEST_F(FrameSyncAudio, FormatChangeFlushesAndUnderrunKeeps) {
    feed(48000, 2, 1600, 0.25f);
    EXPECT_EQ(recv.freed_audio, 1);
    EXPECT_GT(sync.audio_queue_depth(), 0);
    audio_frame_v2 out;
    sync.capture_audio(out, 0, 0, 800);  // 48000 / 2 differs from the FIFO's 48000 / 4
    EXPECT_EQ(out.sample_rate, 48000);
    EXPECT_EQ(out.channel_count, 2);
    ASSERT_NE(out.data, nullptr);
    // 800 samples in each of two channels, all silent, because the change of format threw the
    // queued audio away.
    for (int i = 0; i < 1600; ++i) ASSERT_EQ(out.data[i], 0.0f);
    sync.free_audio(out);
    EXPECT_EQ(sync.audio_queue_depth(), 0);

    // The FIFO now has the source's format, so this block stays queued and the next capture tests
    // the underrun alone.
    feed(48000, 2, 1600, 0.25f);
    const int depth = sync.audio_queue_depth();
    sync.capture_audio(out, 0, 0, depth + 1);
    EXPECT_EQ(out.data[0], 0.0f);
    EXPECT_EQ(sync.audio_queue_depth(), depth) << "an underrun leaves the FIFO alone";
    // Just one: the silent capture after the format change does not count as an underrun.
    EXPECT_EQ(sync.counters().underruns, 1u);
    sync.free_audio(out);
}

// Channel mapping: what each output channel holds for a source of a given channel count.
TEST_F(FrameSyncAudio, ChannelMappingTable) {
    struct {
        int source_channels, wanted_channels;
        std::vector<float> expect;  // per output channel; the source's channel c holds 0.1 (c + 1)
    } rows[] = {
        {2, 1, {0.707f * (0.1f + 0.2f)}},
        {1, 2, {0.1f, 0.1f}},
        {2, 4, {0.1f, 0.2f, 0.0f, 0.0f}},
        {3, 2, {0.1f, 0.2f}},
    };
    for (const auto& r : rows) {
        fake_receiver local;
        frame_sync_impl s(local.handle(), fake_receiver::calls(), false);
        audio_frame_v2 out;
        // Sets the FIFO's format before any audio arrives; otherwise the first real capture would
        // flush it.
        s.capture_audio(out, 48000, r.wanted_channels, 480);
        s.free_audio(out);
        // Steady input, so the filter settles on the constant.
        for (int k = 0; k < 6; ++k) {
            audio_frame_v2 f = source.frame(48000, r.source_channels, 480, 0.1f);
            s.on_audio(f);
        }
        // This block is discarded because it holds the filter's start, where the output has not
        // yet reached the constant.
        s.capture_audio(out, 48000, r.wanted_channels, 480);
        s.free_audio(out);
        s.capture_audio(out, 48000, r.wanted_channels, 480);
        ASSERT_NE(out.data, nullptr);
        // Reads the middle sample of each 480-sample plane, away from the block's edges. For two
        // channels into one the expected value is 0.707 * 0.3, about 0.212.
        for (int c = 0; c < r.wanted_channels; ++c)
            EXPECT_NEAR(out.data[c * 480 + 240], r.expect[static_cast<size_t>(c)], 2e-3)
                << r.source_channels << " -> " << r.wanted_channels << " channel " << c;
        s.free_audio(out);
    }
}

TEST_F(FrameSyncAudio, MoreThanASecondIsCutBelowHalf) {
    use_format(48000, 2, 1600);
    // Stops as soon as the depth passes one second at 48 kHz. The limit of 40 blocks, 64000
    // samples, only guards against an endless loop.
    for (int i = 0; i < 40 && sync.audio_queue_depth() <= 48000; ++i) feed(48000, 2, 1600, 0.1f);
    ASSERT_GT(sync.audio_queue_depth(), 48000);
    EXPECT_EQ(sync.counters().overflow_drops, 0u);
    // The cut happens when a block arrives at a FIFO already over the limit, so it takes one more.
    // What remains is under half a second plus this block, with 100 samples of slack for
    // resampling.
    feed(48000, 2, 1600, 0.1f);
    EXPECT_LT(sync.audio_queue_depth(), 24000 + 1700);
    EXPECT_GT(sync.counters().overflow_drops, 0u);
}

TEST_F(FrameSyncAudio, PartialReadsAdvanceTheTimes) {
    use_format(48000, 2, 480);
    // Ten reads long, so the second capture still draws on this frame and its times must be
    // computed from the samples already taken.
    feed(48000, 2, 4800, 0.1f, 1000000000, "<a/>");
    audio_frame_v2 out;
    sync.capture_audio(out, 48000, 2, 480);
    EXPECT_EQ(out.timestamp, 1000000000);
    EXPECT_STREQ(out.metadata, "<a/>");
    sync.free_audio(out);
    sync.capture_audio(out, 48000, 2, 480);
    EXPECT_EQ(out.timestamp, 1000000000 + 100000);  // 480 samples = 10 ms
    EXPECT_EQ(out.timecode, 1000000000 + 100000);
    EXPECT_EQ(out.metadata, nullptr) << "a text is handed out once";
    sync.free_audio(out);
}

TEST_F(FrameSyncAudio, SynchronizeLeavesTwoPointOneRequests) {
    use_format(48000, 2, 1000);
    for (int i = 0; i < 10; ++i) feed(48000, 2, 1600, 0.1f);
    // Cuts about 16000 queued samples to 2.1 times the last request: 2.1 * 1000 = 2100.
    sync.synchronize();
    EXPECT_EQ(sync.audio_queue_depth(), 2100);
    EXPECT_EQ(sync.counters().drift_error, 0.0);
}

TEST_F(FrameSyncAudio, UnusableFramesAreSkippedAndGivenBack) {
    use_format(48000, 2, 480);
    audio_source s;
    std::vector<audio_frame_v2> bad = {s.frame(48000, 0, 480, 0.1f), s.frame(0, 2, 480, 0.1f),
                                       s.frame(48000, 2, 0, 0.1f), s.frame(-48000, 2, 480, 0.1f),
                                       s.frame(48000, 2, 480, 0.1f)};
    // The stride is in bytes, and 480 float samples need 1920.
    bad.back().channel_stride = 4;  // planes overlapping: not what a receiver delivers
    audio_frame_v2 no_data = s.frame(48000, 2, 480, 0.1f);
    no_data.data = nullptr;
    bad.push_back(no_data);
    for (auto& f : bad) sync.on_audio(f);
    // A skipped frame still belongs to the receiver, so each one must be given back as well as
    // counted.
    EXPECT_EQ(recv.freed_audio, static_cast<int>(bad.size()));
    EXPECT_EQ(sync.audio_queue_depth(), 0);
    EXPECT_EQ(sync.counters().skipped_frames, bad.size());
}

}  // namespace

namespace {

// The "fsync" thread pulls what the receiver delivers, and destruction gives everything back.
TEST(FrameSyncConcurrency, TheThreadPullsEveryFrame) {
    fake_receiver recv;
    uint8_t pictures[3][4] = {};
    std::vector<float> samples(2 * 480, 0.1f);
    {
        // Without the third argument the synchroniser starts its capture thread. The inner scope
        // ends its life before the final counts are read.
        frame_sync_impl sync(recv.handle(), fake_receiver::calls());
        {
            std::lock_guard l(recv.lock);
            for (auto& p : pictures) {
                QELlib_video_frame_v2_t v{};
                v.data = p;
                v.frame_format = 1;
                recv.video_to_capture.push_back(v);
            }
            for (int i = 0; i < 4; ++i)
                recv.audio_to_capture.push_back(audio_frame_v3{48000, 2, 480, 0, QELlib_FourCC_FLTp,
                                                               reinterpret_cast<uint8_t*>(samples.data()), 480 * 4,
                                                               nullptr, 0});
            // The capture thread may be asleep inside capture_v3; without this it would notice the
            // frames only at its timeout.
            recv.changed.notify_all();
        }
        // Polls for at least two seconds at most tries, so a thread that pulls nothing ends in a
        // failed check instead of a hang.
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard l(recv.lock);
                if (recv.video_to_capture.empty() && recv.audio_to_capture.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        QELlib_video_frame_v2_t out{};
        // An empty queue only shows that the fake has handed the frames over; the thread may not
        // have passed them on yet, hence the retries.
        for (int i = 0; i < 1000 && !out.data; ++i) {
            sync.capture_video(out, 1);
            if (!out.data) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_NE(out.data, nullptr);
        sync.free_video(out);
        audio_frame_v2 a;
        sync.capture_audio(a, 48000, 2, 480);
        sync.free_audio(a);
    }
    // Read without the lock, since the synchroniser is gone. The count includes the picture that
    // was still current.
    EXPECT_EQ(recv.freed_video.size(), 3u);
    EXPECT_EQ(recv.freed_audio, 4);
}

}  // namespace
