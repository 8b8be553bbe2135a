/*
 * Drives the FFmpeg AAC decoder wrapper directly with packets from the test encoder. Each test
 * sends a unit and then receives until no frame is left, and the samples of a received frame are
 * fetched with write_planar_float. The tests measure how close the decoded sound is to its source,
 * how frames get the times of their units through the decode time, how long the queue of pending
 * units may grow, and how bad parameters or damaged data are handled.
 */
#include "codecs/ffmpeg/aac_decoder.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/ffmpeg_test_audio.h"

namespace {

using Processing::QEL::Codecs::details::ffmpeg_aac_decoder;

using qel::test::channels;
using qel::test::encode_tones;
using qel::test::encoded_stream;
using qel::test::encoded_unit;
using qel::test::frame_samples;
using qel::test::sample_rate;
using qel::test::unit_of;

TEST(FfmpegAacDecoder, RoundTripKeepsTheSoundAndEachUnitsTimes) {
    const encoded_stream s = encode_tones(40);
    ASSERT_FALSE(s.units.empty()) << "FFmpeg's aac encoder is missing";
    ASSERT_FALSE(s.extradata.empty());
    ffmpeg_aac_decoder decoder(sample_rate, channels, s.extradata.data(), s.extradata.size());
    ASSERT_FALSE(decoder.failed());

    std::vector<std::vector<float>> decoded(channels);
    // One plane per channel, each with room for exactly frame_samples floats.
    std::vector<float> planes(static_cast<size_t>(channels) * frame_samples);
    int matched = 0;
    for (const encoded_unit& e : s.units) {
        const int64_t timecode = 1'000'000 + e.dts * 10;
        ASSERT_TRUE(decoder.send(unit_of(e, timecode)));
        ffmpeg_aac_decoder::frame_info info;
        // The -1 values are the times a frame gets when no unit matches it, so they can't be
        // mistaken for the real timecodes, which start at 1'000'000.
        while (decoder.receive(info, -1, -1) == ffmpeg_aac_decoder::receive_result::frame) {
            ASSERT_EQ(info.channel_count, channels);
            if (info.matched) {
                ++matched;
                // Under low delay each unit gives its own frame straight away.
                EXPECT_EQ(info.timecode, timecode);
                // unit_of sets the timestamp 7 above the timecode it is given, which is also why
                // 55 goes with 62 in the next test.
                EXPECT_EQ(info.timestamp, timecode + 7);
            }
            // A request one sample short must fail and still leave the frame in place, because the
            // full request below has to get it.
            EXPECT_FALSE(decoder.write_planar_float(info.sample_count - 1, channels,
                                                    reinterpret_cast<uint8_t*>(planes.data()),
                                                    frame_samples * sizeof(float)));
            ASSERT_LE(info.sample_count, frame_samples);
            ASSERT_TRUE(decoder.write_planar_float(
                info.sample_count, channels, reinterpret_cast<uint8_t*>(planes.data()), frame_samples * sizeof(float)));
            // Planes lie frame_samples apart even when a frame is shorter, so only the first
            // sample_count floats of each are appended.
            for (int c = 0; c < channels; ++c)
                decoded[c].insert(decoded[c].end(), planes.begin() + c * frame_samples,
                                  planes.begin() + c * frame_samples + info.sample_count);
        }
    }
    EXPECT_GE(matched, static_cast<int>(s.units.size()) - 2);
    EXPECT_LE(decoder.pending_units(), ffmpeg_aac_decoder::max_pending_units);

    // The codec delays the sound: take the delay that fits channel 0 best, then measure both.
    const int window = 8192, start = 4096;
    // The highest index read below is 4095 + 4096 + 8191 = 16382, and this check guarantees more
    // than 16384 samples. Channel 1 has the same length, as both grow together.
    ASSERT_GT(decoded[0].size(), static_cast<size_t>(start + window + 4096));
    int best_delay = 0;
    double least = 1e300;
    for (int d = 0; d < 4096; ++d) {
        double error = 0;
        // The error can only grow, so a delay is dropped as soon as it is no better than the best
        // so far. The first delay runs to the end because least starts at 1e300.
        for (int i = 0; i < window && error < least; ++i) {
            const double e = decoded[0][d + start + i] - s.source[0][start + i];
            error += e * e;
        }
        // The strict comparison keeps the smaller delay on a tie.
        if (error < least) least = error, best_delay = d;
    }
    // Both channels are measured at the delay found for channel 0, so a shift between them would
    // count as noise.
    for (int c = 0; c < channels; ++c) {
        double signal = 0, noise = 0;
        for (int i = 0; i < window; ++i) {
            const double ref = s.source[c][start + i];
            const double err = decoded[c][best_delay + start + i] - ref;
            signal += ref * ref;
            noise += err * err;
        }
        // About 30 dB at this rate; a misread layout or channel order gives less than 0.
        EXPECT_GT(10 * std::log10(signal / noise), 24.0) << "channel " << c << " delay " << best_delay;
    }
}

TEST(FfmpegAacDecoder, FramesTakeTheTimesOfTheirUnitByDecodeTime) {
    const encoded_stream s = encode_tones(8);
    ASSERT_GE(s.units.size(), 6u);
    ffmpeg_aac_decoder decoder(sample_rate, channels, s.extradata.data(), s.extradata.size());
    ASSERT_FALSE(decoder.failed());
    // A frame carries the decode time of its unit and takes that unit's times.
    ffmpeg_aac_decoder::unit u = unit_of(s.units[0], 55);
    // The dts is set by hand so that the order of decode times in this test doesn't depend on the
    // encoder.
    u.dts = 1'000'000;
    ASSERT_TRUE(decoder.send(u));
    ffmpeg_aac_decoder::frame_info info;
    // The reference times 77 and 78 differ from the unit's 55 and 62, so the result tells which
    // pair was taken.
    ASSERT_EQ(decoder.receive(info, 77, 78), ffmpeg_aac_decoder::receive_result::frame);
    EXPECT_TRUE(info.matched);
    EXPECT_EQ(info.timecode, 55);
    EXPECT_EQ(info.timestamp, 62);

    // A frame whose decode time lies below every pending unit's matches none: it keeps the
    // reference's times, and the later unit stays pending.
    u = unit_of(s.units[1], 66);
    u.dts = 5;
    ASSERT_TRUE(decoder.send(u));
    ASSERT_EQ(decoder.receive(info, 77, 78), ffmpeg_aac_decoder::receive_result::frame);
    EXPECT_FALSE(info.matched);
    EXPECT_EQ(info.timecode, 77);
    EXPECT_EQ(info.timestamp, 78);
    // A match doesn't remove its unit: the one at 1'000'000 is still held from the first frame,
    // beside the one at 5.
    EXPECT_EQ(decoder.pending_units(), 2u);

    // A frame past both removes them before it finds its own unit.
    u = unit_of(s.units[2], 88);
    u.dts = 2'000'000;
    ASSERT_TRUE(decoder.send(u));
    ASSERT_EQ(decoder.receive(info, 77, 78), ffmpeg_aac_decoder::receive_result::frame);
    EXPECT_TRUE(info.matched);
    EXPECT_EQ(info.timecode, 88);
    // Both older units are gone, and the unit at 2'000'000 stays after its own match.
    EXPECT_EQ(decoder.pending_units(), 1u);
}

TEST(FfmpegAacDecoder, ThePendingQueueIsCapped) {
    const encoded_stream s = encode_tones(4);
    ASSERT_FALSE(s.units.empty());
    ffmpeg_aac_decoder decoder(sample_rate, channels, s.extradata.data(), s.extradata.size());
    ASSERT_FALSE(decoder.failed());
    // Every unit with the same decode time and never received: the queue would grow without end.
    for (int i = 0; i < 200; ++i) {
        ffmpeg_aac_decoder::unit u = unit_of(s.units[i % s.units.size()], i);
        // With equal decode times no frame is ever past a pending unit, so nothing leaves the
        // queue for being old and only the cap limits it.
        u.dts = 0;
        decoder.send(u);
        ffmpeg_aac_decoder::frame_info info;
        // Frames are drained each round because FFmpeg may refuse new packets while its output is
        // unread.
        while (decoder.receive(info, 0, 0) == ffmpeg_aac_decoder::receive_result::frame) {}
    }
    EXPECT_EQ(decoder.pending_units(), ffmpeg_aac_decoder::max_pending_units);
}

TEST(FfmpegAacDecoder, BadSetUpIsRefused) {
    // Each pair has one value out of range: no rate, no channels, or too many channels.
    for (const auto& [rate, count] : {std::pair{0, 2}, std::pair{48000, 0}, std::pair{48000, 65}}) {
        ffmpeg_aac_decoder decoder(rate, count, nullptr, 0);
        EXPECT_TRUE(decoder.failed()) << rate << " " << count;
        // A decoder that failed to set up must turn input away instead of using a codec context it
        // doesn't have.
        EXPECT_FALSE(decoder.send({}));
    }
}

TEST(FfmpegAacDecoder, DamagedUnitsNeverCrash) {
    const encoded_stream s = encode_tones(12);
    ASSERT_FALSE(s.units.empty());
    // The fixed seed gives the same damage in every run, so a failing round can be repeated.
    std::mt19937 random(2024);
    ffmpeg_aac_decoder decoder(sample_rate, channels, s.extradata.data(), s.extradata.size());
    ASSERT_FALSE(decoder.failed());
    std::vector<float> planes(static_cast<size_t>(channels) * 8192);
    for (int round = 0; round < 300; ++round) {
        // This is a copy, so damage doesn't pile up in the source units from round to round.
        std::vector<uint8_t> data = s.units[round % s.units.size()].data;
        switch (round % 3) {
            case 0:
                // The + 1 lets the new size run from 0 to the full size, so empty and uncut units
                // can both occur.
                data.resize(random() % (data.size() + 1));
                break;
            case 1:
                // The empty check also prevents a remainder by zero in the index.
                for (int flips = 0; flips < 4 && !data.empty(); ++flips)
                    data[random() % data.size()] ^= 1u << (random() % 8);
                break;
            default:
                for (uint8_t& b : data) b = static_cast<uint8_t>(random());
                break;
        }
        encoded_unit e{round * 1024, round * 1024, true, data};
        // The result is ignored, since damaged data may be refused or accepted; the round is about
        // surviving either.
        decoder.send(unit_of(e, round));
        ffmpeg_aac_decoder::frame_info info;
        while (decoder.receive(info, 0, 0) == ffmpeg_aac_decoder::receive_result::frame) {
            // Damaged data can change the reported layout, so a frame is only written if it fits
            // planes, which holds 8192 samples per channel.
            if (info.sample_count > 0 && info.sample_count <= 8192 && info.channel_count == channels)
                decoder.write_planar_float(info.sample_count, info.channel_count,
                                           reinterpret_cast<uint8_t*>(planes.data()), 8192 * sizeof(float));
        }
    }
}

}  // namespace
