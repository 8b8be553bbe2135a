/*
 * Checks how the sender picks and sizes its zpn coding: settings read from JSON, the fourcc chosen
 * from picture size and field mode, the buffer bound, and the bit-rate target scaled by quality.
 * These are plain functions, tested mostly as tables of inputs and expected numbers. The later
 * tests drive an encoder slot, where the same pieces meet: configure() turns size, rate, fourcc
 * and settings into an encoder with a byte target, and encode() then fills the caller's buffer.
 * The slot's lock is held throughout, and its worker threads are counted from outside through
 * /proc.
 */
#include "send/engine/zpn_settings.h"

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/job_worker.h"
#include "lib/config_store.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::send {
namespace {

using Processing::QEL::Codecs::zephrin_slice_workers;

constexpr std::uint32_t h264 = make_fourcc('H', '2', '6', '4');
constexpr std::uint32_t hevc = make_fourcc('H', 'E', 'V', 'C');

TEST(ZpnSettings, ReadFromConfiguration) {
    struct row {
        const char* json;
        float quality;
        std::int32_t mode;
    };
    // Quality is a percentage turned into a factor and held to 0.1 through 5.0: 50 gives 0.5, 5 is
    // raised to 0.1 and 1000 is cut to 5.0. An absent key gives 1.0 or mode 0, and an unknown mode
    // text such as "4:2:1" also falls back to 0.
    const row rows[] = {
        {R"({"qel.codec.zpn.quality": 1000})", 5.0f, 0}, {R"({"qel.codec.zpn.quality": 5})", 0.1f, 0},
        {R"({"qel.codec.zpn.mode": "4:4:4"})", 1.0f, 2}, {R"({"qel.codec.zpn.mode": "4:2:2:4"})", 1.0f, 2},
        {R"({"qel.codec.zpn.mode": "4:2:0"})", 1.0f, 1}, {R"({"qel.codec.zpn.mode": "AUTO"})", 1.0f, 0},
        {R"({"qel.codec.zpn.mode": "4:2:1"})", 1.0f, 0}, {R"({"qel.codec.zpn.quality": 50})", 0.5f, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.json);
        auto store = config_store::from_json_text(r.json);
        const zpn_codec_settings s = read_zpn_codec_settings(store.get());
        EXPECT_FLOAT_EQ(s.quality, r.quality);
        EXPECT_EQ(s.mode, r.mode);
    }
}

TEST(ZpnSettings, FourccChoiceAndMode) {
    const zpn_codec_settings automatic{1.0f, 0}, force420{1.0f, 1}, force422{1.0f, 2};
    EXPECT_EQ(choose_zpn_fourcc(1920, 1080, video_field_mode::progressive, false), fourcc_zpn2);
    // At this width 1080 lines still get zpn2 and 1088 do not. A single field is judged by the
    // whole frame it belongs to, so 540 lines pass like 1080 while 541 count as 1082 and fail.
    EXPECT_EQ(choose_zpn_fourcc(1920, 1088, video_field_mode::progressive, false), fourcc_zpn0);
    EXPECT_EQ(choose_zpn_fourcc(1920, 540, video_field_mode::field_0, false), fourcc_zpn2);
    EXPECT_EQ(choose_zpn_fourcc(1920, 541, video_field_mode::field_1, false), fourcc_zpn0);
    EXPECT_EQ(choose_zpn_fourcc(1920, 1080, video_field_mode::interleaved, false), fourcc_zpn2);
    EXPECT_EQ(choose_zpn_fourcc(16, 16, video_field_mode::progressive, true), fourcc_zpn7);
    EXPECT_EQ(choose_zpn_fourcc(7680, 4320, video_field_mode::progressive, true), fourcc_zpn7);

    EXPECT_EQ(apply_zpn_mode(force420, choose_zpn_fourcc(640, 360, video_field_mode::progressive, false)), fourcc_zpn0);
    EXPECT_EQ(apply_zpn_mode(force422, fourcc_zpn0), fourcc_zpn2);
    EXPECT_EQ(apply_zpn_mode(force422, fourcc_zpn4), fourcc_zpn2);
    EXPECT_EQ(apply_zpn_mode(automatic, fourcc_zpn4), fourcc_zpn4);
    EXPECT_EQ(apply_zpn_mode(force420, fourcc_zpn7), fourcc_zpn7);
    // A forced mode stays within its family: zpn9 drops to zpn7, never to zpn0, and a fourcc from
    // another codec passes through untouched.
    EXPECT_EQ(apply_zpn_mode(force420, fourcc_zpn9), fourcc_zpn7);
    EXPECT_EQ(apply_zpn_mode(automatic, fourcc_zpn9), fourcc_zpn9);
    EXPECT_EQ(apply_zpn_mode(force420, h264), h264);
}

TEST(ZpnSettings, MaxFrameSize) {
    // The expected sizes fit (width + 16) * (height + 16) * 4, here 1936 * 1096 * 4 = 8487424.
    // With the last argument true the factor is 6, half as much again.
    EXPECT_EQ(zpn_max_frame_size(1920, 1080, false), 8487424u);
    EXPECT_EQ(zpn_max_frame_size(1920, 1080, true), 12731136u);
    // By that formula 17 * 17 * 4 = 1156, which is not a multiple of 16, so this case shows the
    // rounding.
    EXPECT_EQ(zpn_max_frame_size(1, 1, false) % 16, 0u);
    // The largest pictures the 32-bit size covers, and the first ones past it.
    EXPECT_GT(zpn_max_frame_size(32751, 32751, false), 0u);
    // 32768 * 32768 * 4 is exactly 2^32, one more than 32 bits hold, and 0 reports that instead of
    // a wrapped, far too small size.
    EXPECT_EQ(zpn_max_frame_size(32752, 32752, false), 0u);
    EXPECT_GT(zpn_max_frame_size(26738, 26738, true), 0u);
    EXPECT_EQ(zpn_max_frame_size(26739, 26739, true), 0u);
    EXPECT_EQ(zpn_max_frame_size(-17, 100, false), 0u);
}

TEST(ZpnSettings, TargetBitRateTable) {
    struct row {
        std::int32_t w, h, fps;
        std::uint32_t fourcc;
        std::int32_t bits;
    };
    // The table is indexed by pixels per second: 1920 * 1080 * 30 = 62208000 gives 90, and zpn2
    // multiplies that by 1.25 for 112.5 Mbit/s. Letter case in the fourcc does not matter, but a
    // different letter, or a fourcc without a table, gives 0.
    const row rows[] = {
        {1920, 1080, 30, fourcc_zpn2, 112500000},  // a table row exactly
        {640, 360, 30, fourcc_zpn0, 18750000},     // the knee
        {1280, 720, 15, h264, 6000000},            // the H.264 knee
        {3840, 2160, 60, hevc, 21000000},
        {0, 0, 0, fourcc_zpn2, 6250000},           // row 0
        {320, 180, 60, fourcc_zpn2, 12500000},     // halfway up the first segment: 10 Mbit/s
        {1920, 1080, 30, fourcc_zpn7, 140624992},  // 1.5625f * 90.0f * 1e6f in single precision
        {1920, 1080, 30, make_fourcc('z', 'p', 'n', '2'), 112500000},
        {1920, 1080, 30, make_fourcc('h', 'e', 'v', 'c'), 7400000},
        // Past the last finite row the rate stays.
        {7680, 4320, 240, fourcc_zpn0, 875000000},
        {7680, 4320, 240, h264, 100000000},
        {7680, 4320, 240, hevc, 70000000},
        {1920, 1080, 30, make_fourcc('A', '2', '6', '4'), 0},
        {1920, 1080, 30, make_fourcc('A', 'E', 'V', 'C'), 0},
        {1920, 1080, 30, fourcc_zpn4, 0},
    };
    for (const row& r : rows) {
        // std::hex comes last so that only the fourcc prints in hexadecimal.
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << "@" << r.fps << " " << std::hex << r.fourcc);
        EXPECT_EQ(target_bit_rate(r.w, r.h, r.fps, r.fourcc), r.bits);
    }
    // Between rows: 1920x1080 at 60 lies between 62208000 (90) and 497664000 (200).
    const std::int32_t between = target_bit_rate(1920, 1080, 60, fourcc_zpn2);
    // A straight line between the two rows would give about 132 million; only the bounds are
    // checked, so float rounding cannot fail the test.
    EXPECT_GT(between, 112500000);
    EXPECT_LT(between, 250000000);
}

TEST(ZpnSettings, ScaleByQuality) {
    const zpn_codec_settings half{0.5f, 0};
    EXPECT_EQ(scale_target_by_quality(half, fourcc_zpn2, 112500000), 56250000);
    // 3 * 0.5 = 1.5 comes back as 2, so the scaled target is rounded, not truncated.
    EXPECT_EQ(scale_target_by_quality(half, fourcc_zpn9, 3), 2);
    EXPECT_EQ(scale_target_by_quality(half, h264, 6000000), 6000000);
    // 59.94 rounds to 60, while a zero denominator gives 0 rather than a division by zero.
    EXPECT_EQ(whole_frames_per_second(60000, 1001), 60);
    EXPECT_EQ(whole_frames_per_second(30, 0), 0);
    EXPECT_EQ(whole_frames_per_second(1, 3), 0);
}

// Thread ids of the threads of this process named "zpnc".
std::vector<std::string> zpnc_threads() {
    std::vector<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // A thread may end between readdir and this open; the name then stays empty and the thread
        // is not counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "zpnc") ids.push_back(entry->d_name);
    }
    closedir(dir);
    return ids;
}

TEST(ZpnEncoderSlot, ReusesEncoderAndKeepsWorkersAcrossRebuilds) {
    const qel::test::test_card small = qel::test::make_test_card(320, 180);
    const qel::test::test_card large = qel::test::make_test_card(640, 360);
    std::vector<std::uint8_t> out(zpn_max_frame_size(640, 360, false));
    // Counts are taken relative to this baseline, since other zpnc threads may already be running
    // in the process.
    const std::vector<std::string> before = zpnc_threads();
    {
        zpn_encoder_slot slot;
        // Declared after the slot, so the lock is released before the slot that owns it is
        // destroyed.
        std::lock_guard hold(slot.lock);
        ASSERT_TRUE(slot.configure(320, 180, 30, 1, video_field_mode::progressive, fourcc_zpn2, nullptr));
        const auto* first = slot.encoder();
        const std::int32_t target = first->target_size;
        // Bits per second over 30 frames and 8 bits give bytes per frame: 9375000 / 240 = 39062.
        EXPECT_EQ(target, target_bit_rate(320, 180, 30, fourcc_zpn2) / (30 * 8));
        EXPECT_GT(slot.encode(small.uyvy.data(), 640, nullptr, video_field_mode::progressive, out.data(), out.size()),
                  0u);

        // Same format, other frame rate: the same encoder and the same target.
        ASSERT_TRUE(slot.configure(320, 180, 60, 1, video_field_mode::progressive, fourcc_zpn2, nullptr));
        EXPECT_EQ(slot.encoder(), first);
        // Computed afresh, 60 frames per second would give 12500000 / 480 = 26041, so an equal
        // target proves the old one was kept.
        EXPECT_EQ(slot.encoder()->target_size, target);

        std::thread::id ids[zephrin_slice_workers];
        for (int i = 0; i < zephrin_slice_workers; ++i) ids[i] = slot.encoder()->worker_slots[i]->thread.get_id();
        const std::vector<std::string> running = zpnc_threads();
        EXPECT_EQ(running.size(), before.size() + zephrin_slice_workers);

        // A new size rebuilds the encoder; the three workers move over, still the same threads.
        const zpn_codec_settings half{0.5f, 0};
        ASSERT_TRUE(slot.configure(640, 360, 30, 1, video_field_mode::progressive, fourcc_zpn2, &half));
        EXPECT_EQ(slot.encoder()->width, 640);
        // Half of 18750000 over 240 is again 39062, the same as for the small picture, so the
        // width check above is what shows the rebuild.
        EXPECT_EQ(slot.encoder()->target_size,
                  scale_target_by_quality(half, fourcc_zpn2, target_bit_rate(640, 360, 30, fourcc_zpn2)) / (30 * 8));
        EXPECT_GT(slot.encode(large.uyvy.data(), 1280, nullptr, video_field_mode::progressive, out.data(), out.size()),
                  0u);
        for (int i = 0; i < zephrin_slice_workers; ++i) {
            ASSERT_NE(slot.encoder()->worker_slots[i], nullptr);
            EXPECT_EQ(slot.encoder()->worker_slots[i]->thread.get_id(), ids[i]);
        }
        // Comparing the whole list, not just its size, shows that no worker was stopped and
        // replaced.
        EXPECT_EQ(zpnc_threads(), running);

        // A single field is coded as one field of a double-height frame, and 0 frames per second sets no target.
        ASSERT_TRUE(slot.configure(640, 180, 0, 0, video_field_mode::field_0, fourcc_zpn0, nullptr));
        EXPECT_EQ(slot.encoder()->target_size, 0);
        EXPECT_GT(slot.encode(large.uyvy.data(), 1280, nullptr, video_field_mode::field_0, out.data(), out.size()), 0u);
        EXPECT_GT(slot.encode(large.uyvy.data(), 1280, nullptr, video_field_mode::field_1, out.data(), out.size()), 0u);
        EXPECT_EQ(zpnc_threads(), running);

        slot.release_encoder();
        // Without an encoder encode() returns 0, while the workers stay parked in the slot for the
        // next configure().
        EXPECT_EQ(slot.encode(large.uyvy.data(), 1280, nullptr, video_field_mode::progressive, out.data(), out.size()),
                  0u);
        for (int i = 0; i < zephrin_slice_workers; ++i) EXPECT_NE(slot.parked_workers()[i], nullptr);
        EXPECT_EQ(zpnc_threads(), running);
    }
    // Leaving the block destroyed the slot, and its destructor must have ended the parked workers
    // by now.
    EXPECT_EQ(zpnc_threads().size(), before.size());
}

TEST(ZpnEncoderSlot, RefusesWhatItCannotBuild) {
    zpn_encoder_slot slot;
    std::lock_guard hold(slot.lock);
    EXPECT_FALSE(slot.configure(320, 180, 30, 1, video_field_mode::progressive, h264, nullptr));
    EXPECT_FALSE(slot.configure(0, 180, 30, 1, video_field_mode::progressive, fourcc_zpn2, nullptr));
    std::uint8_t out[64];
    const std::uint8_t picture[4] = {};
    // Both refusals left the slot without an encoder, so nothing is written to this small buffer;
    // the next line shows that a refusal does not spoil the slot for a valid format.
    EXPECT_EQ(slot.encode(picture, 4, nullptr, video_field_mode::progressive, out, sizeof out), 0u);
    EXPECT_TRUE(slot.configure(32, 32, 30, 1, video_field_mode::progressive, fourcc_zpn2, nullptr));
}

}  // namespace
}  // namespace qel::reference::send
