#include "helpers/av_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "helpers/fake_receiver.h"

namespace {

constexpr int64_t second = 10000000;  // 100 ns units

// Audio whose sample n of channel c holds n + c / 10, so a cut shows where it came from.
struct ramp_audio {
    std::vector<float> buffer;
    int64_t next_sample = 0;
    audio_frame_v3 block(int64_t start_time, int samples, int channels = 2, int rate = 48000,
                         const char* metadata = nullptr) {
        buffer.assign(static_cast<size_t>(samples * channels), 0.0f);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer[static_cast<size_t>(c * samples + i)] = float(next_sample + i) + float(c) / 10;
        audio_frame_v3 f{rate,        channels,           samples,
                         start_time,  QELlib_FourCC_FLTp, reinterpret_cast<uint8_t*>(buffer.data()),
                         samples * 4, metadata,           start_time};
        next_sample += samples;
        return f;
    }
};

QELlib_video_frame_v2_t video_at(int64_t timestamp, int num = 30000, int den = 1001, int format = 1) {
    QELlib_video_frame_v2_t v{};
    v.frame_rate_num = num;
    v.frame_rate_den = den;
    v.frame_format = format;
    v.timestamp = timestamp;
    return v;
}

struct AvSync : ::testing::Test {
    fake_receiver recv;
    QELlib_avsync_impl sync{recv.handle(), fake_receiver::calls(), false};
    ramp_audio audio;
    audio_frame_v3 out{};

    int cut(const QELlib_video_frame_v2_t& v, int requested = 0, int rate = 0) {
        out = audio_frame_v3{};
        out.sample_count = requested;
        out.sample_rate = rate;
        return sync.synchronize(v, out);
    }
    float first_sample() const { return reinterpret_cast<const float*>(out.data)[0]; }
    void TearDown() override { QELlib_avsync_impl::free_audio(out); }
};

TEST_F(AvSync, NoFormatBeforeAudio) {
    EXPECT_EQ(cut(video_at(second)), -1);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(QELlib_avsync_synchronize(nullptr, nullptr, &out), -4);
    audio_frame_v3 a{};
    EXPECT_EQ(sync.get_queued_audio(a), -1);
}

TEST_F(AvSync, RequestedCountAgainstTheNaturalOne) {
    struct {
        int requested;
        int result;
        int count;
    } rows[] = {{0, 1, 1602}, {1601, 1, 1601}, {1602 + 96, 1, 1698}, {1602 + 97, 2, 1602}, {1500, 2, 1602}};
    for (const auto& r : rows) {
        fake_receiver local;
        QELlib_avsync_impl s(local.handle(), fake_receiver::calls(), false);
        ramp_audio a;
        s.on_audio(a.block(second, 4800));
        audio_frame_v3 o{};
        o.sample_count = r.requested;
        EXPECT_EQ(s.synchronize(video_at(second), o), r.result) << r.requested;
        EXPECT_EQ(o.sample_count, r.count) << r.requested;
        EXPECT_EQ(o.channel_stride_or_size, r.count * 4);
        EXPECT_EQ(o.channel_count, 2);
        EXPECT_EQ(o.sample_rate, 48000);
        EXPECT_EQ(o.timestamp, second);
        ASSERT_NE(o.data, nullptr);
        const float* d = reinterpret_cast<const float*>(o.data);
        EXPECT_EQ(d[0], 0.0f);
        EXPECT_EQ(d[r.count], 0.1f) << "channel 1 follows channel 0 directly";
        QELlib_avsync_impl::free_audio(o);
    }
}

TEST_F(AvSync, OtherRateIsRefused) {
    sync.on_audio(audio.block(second, 4800));
    EXPECT_EQ(cut(video_at(second), 0, 44100), -3);
    EXPECT_EQ(out.sample_rate, 48000);
    EXPECT_EQ(cut(video_at(second + 333667), 0, 48000), 1);
}

TEST_F(AvSync, FieldsSpanHalfAFrame) {
    sync.on_audio(audio.block(second, 4800));
    EXPECT_EQ(cut(video_at(second, 25, 1, 2)), 1);
    EXPECT_EQ(out.sample_count, 960);  // 200000 x 100 ns
    QELlib_avsync_impl::free_audio(out);
    // The next field starts where this one ended, although its timestamp is 1 ms late.
    EXPECT_EQ(cut(video_at(second + 200000 + 10000, 25, 1, 3)), 1);
    EXPECT_EQ(out.sample_count, 960);
    EXPECT_EQ(first_sample(), 960.0f);
}

TEST_F(AvSync, TwoMillisecondsDecideBetweenUseSkipAndRefuse) {
    struct {
        int64_t audio_offset;  // audio start relative to the frame's timestamp
        int result;
        float first;
    } rows[] = {
        {20000, 1, 0.0f},      // 2 ms after the span start: used from its first sample
        {20001, -2, 0.0f},     // later than that: nothing matches
        {-20000, 1, 0.0f},     // 2 ms older: not skipped
        {-100000, 1, 480.0f},  // 10 ms older: the first 480 samples are skipped
    };
    for (const auto& r : rows) {
        fake_receiver local;
        QELlib_avsync_impl s(local.handle(), fake_receiver::calls(), false);
        ramp_audio a;
        s.on_audio(a.block(second + r.audio_offset, 9600));
        audio_frame_v3 o{};
        EXPECT_EQ(s.synchronize(video_at(second), o), r.result) << r.audio_offset;
        if (r.result == 1) {
            EXPECT_EQ(reinterpret_cast<const float*>(o.data)[0], r.first) << r.audio_offset;
            // The skipped audio is gone with the taken audio.
            EXPECT_EQ(s.queued_samples(), size_t(9600 - (r.first + o.sample_count))) << r.audio_offset;
        }
        QELlib_avsync_impl::free_audio(o);
    }
}

TEST_F(AvSync, LateAudioGivesUpThenTheQueueResets) {
    sync.on_audio(audio.block(second, 800));  // half of what the frame needs, and nothing more comes
    EXPECT_EQ(cut(video_at(second)), -2);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.channel_count, 2);
    sync.reset_queue();
    EXPECT_EQ(cut(video_at(second + 333667)), -1);
}

TEST_F(AvSync, QueuedAudioWithoutAVideoFrame) {
    sync.on_audio(audio.block(second, 1000, 2, 48000, "<m/>"));
    sync.on_audio(audio.block(second + 208333, 1000));
    audio_frame_v3 a{};
    a.sample_count = 300;
    EXPECT_EQ(sync.get_queued_audio(a), 1);
    EXPECT_EQ(a.sample_count, 300);
    EXPECT_EQ(a.timestamp, second);
    EXPECT_STREQ(a.metadata, "<m/>");
    QELlib_avsync_impl::free_audio(a);
    a = audio_frame_v3{};
    a.sample_count = 100000;
    EXPECT_EQ(sync.get_queued_audio(a), 1);
    EXPECT_EQ(a.sample_count, 1700);
    EXPECT_EQ(a.timestamp, second + 62500) << "the partly read block moved on by 300 samples";
    EXPECT_EQ(a.metadata, nullptr) << "each text is handed out once";
    EXPECT_EQ(reinterpret_cast<const float*>(a.data)[0], 300.0f);
    QELlib_avsync_impl::free_audio(a);
    a = audio_frame_v3{};
    EXPECT_EQ(sync.get_queued_audio(a), -2);
}

TEST_F(AvSync, QueueHoldsAtMostASecondPlusABlock) {
    for (int i = 0; i < 100; ++i) sync.on_audio(audio.block(second + i * 200000, 960));
    EXPECT_LE(sync.queued_samples(), size_t(48000 + 960));
    // A rate no sender uses and blocks without channels are not queued.
    ramp_audio b;
    auto hostile = b.block(second, 960, 2, 2000000000);
    sync.on_audio(hostile);
    auto none = b.block(second, 960, 0);
    sync.on_audio(none);
    EXPECT_EQ(cut(video_at(second + 90 * 200000)), 1);
    EXPECT_EQ(out.sample_rate, 48000);
}

// Ten thousand on-time frames at 30000/1001 (333667 x 100 ns apart, with up to 50 us of timestamp
// jitter): every span starts where the last ended, and the audio handed out stays within a sample
// of 48000 x the time the spans cover. The audio comes in 20 ms blocks, whose duration is a whole
// number of 100 ns units.
TEST_F(AvSync, TenThousandFramesStayContiguous) {
    const int64_t start = 1000 * second;
    int64_t audio_time_exact_samples = 0;
    auto feed_until = [&](int64_t until) {
        while (start + audio_time_exact_samples * second / 48000 < until) {
            sync.on_audio(audio.block(start + audio_time_exact_samples * second / 48000, 960));
            audio_time_exact_samples += 960;
        }
    };
    int64_t total = 0;
    float expect_first = 0;
    for (int i = 0; i < 10000; ++i) {
        const int64_t ts = start + int64_t(i) * 333667 + (i == 0 ? 0 : (i * 7919) % 1001 - 500);
        feed_until(ts + 2 * 333667);
        ASSERT_EQ(cut(video_at(ts)), 1) << i;
        ASSERT_TRUE(out.sample_count == 1601 || out.sample_count == 1602) << i << ": " << out.sample_count;
        ASSERT_EQ(first_sample(), expect_first) << i;
        expect_first += float(out.sample_count);
        total += out.sample_count;
        const double covered = 48000.0 * double(i + 1) * 333667 / double(second);
        ASSERT_NEAR(double(total), covered, 1.0) << i;
        QELlib_avsync_impl::free_audio(out);
        out = audio_frame_v3{};
    }
}

// The capture thread against a receiver that delivers audio after a while.
TEST(AvSyncConcurrency, WaitsForAudioFromTheCaptureThread) {
    fake_receiver recv;
    ramp_audio a;
    auto block = a.block(second, 4800);
    {
        QELlib_avsync_impl sync(recv.handle(), fake_receiver::calls());
        std::thread feeder([&] {
            std::unique_lock l(recv.lock);
            recv.changed.wait_for(l, std::chrono::seconds(5), [&] { return recv.captures > 0; });
            recv.audio_to_capture.push_back(block);
            recv.changed.notify_all();
        });
        audio_frame_v3 o{};
        int result = -1;
        // The first calls may run before the block is queued.
        for (int tries = 0; tries < 200 && result == -1; ++tries) {
            result = sync.synchronize(video_at(second), o);
            if (result == -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        feeder.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(o.sample_count, 1602);
        QELlib_avsync_impl::free_audio(o);
    }
    EXPECT_GE(recv.freed_audio, 1);
}

}  // namespace
