// The receiver of plug-in sources, driven through an in-process test plug-in that streams UYVY
// pictures, H.264 units, audio and metadata through the callbacks as a plug-in's threads do.
#include "recv/plugin/receiver_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_interface.h"
#include "support/plugin_source.h"

namespace qel::reference::recv {
namespace {

using Processing::QEL::Codecs::compressed_packet_header;
using Processing::QEL::Codecs::read_compressed_packet_header;
using qel::test::deliver_audio;
using qel::test::deliver_picture;
using qel::test::deliver_text;
using qel::test::deliver_unit;
using qel::test::fourcc_of;
using qel::test::plugin_audio;
using qel::test::plugin_source;
using qel::test::plugin_video;

// Each test opens a receiver, plays the plug-in's part through its callbacks, and then reads the
// outcome back through capture, the queue counts, the performance counts or the texts sent to the
// plug-in. Except in the threaded test at the end, delivery and capture run in turn on one thread,
// so the queue depths checked are exact. The allocators belong to the test and not to the
// receiver, so outstanding() can show after a close whether the frames came back. A captured frame
// must be freed by the test before that count can reach zero.
const std::string version_text = "<qel_version text=\"3\" video=\"5\" audio=\"4\"/>";
const std::string all_streams = "<qel_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>";

// What a test may vary when opening a receiver. The defaults describe a source that the test
// plug-in accepts, so a test sets just the fields it is about.
struct options {
    std::string url = "qeltest://studio";
    bool lowest_bandwidth = false;
    bool metadata_only = false;
    bool audio_only = false;
    int32_t color_no_alpha = 0;
    int32_t video_level = 0;
    int32_t audio_level = 0;
    std::function<void(bool)> parent;
};

// Adds the three depths from one get_queue call. It is a free function because the threaded test
// runs without the fixture.
bool queue_empty(receiver_plugin& r) {
    recv_queue q{};
    r.get_queue(&q);
    return q.video_frames + q.audio_frames + q.metadata_frames == 0;
}

class ReceivePlugin : public ::testing::Test {
  protected:
    // Opens a receiver and points plugin at the instance serving it. A second open moves plugin to
    // the newer receiver even while the older one is alive, so later callbacks() calls reach the
    // newer one.
    std::unique_ptr<receiver_plugin> open(const options& o = {}) {
        auto r = std::make_unique<receiver_plugin>("STUDIO (cam)", o.url, o.lowest_bandwidth, o.metadata_only,
                                                   o.audio_only, o.color_no_alpha, o.video_level, o.audio_level,
                                                   o.parent, video, audio, stream_choices{});
        // Null when no plug-in took the URL; callbacks() dereferences this pointer and must not be
        // used then.
        plugin = source->instance_for(r.get());
        return r;
    }
    QEL_recv_callbacks& callbacks() { return plugin->callbacks(); }

    recv_queue queue(receiver_plugin& r) {
        recv_queue q{};
        r.get_queue(&q);
        return q;
    }
    // get_performance fills the totals first and the losses second; just the losses are kept here.
    recv_performance dropped(receiver_plugin& r) {
        recv_performance total{}, lost{};
        r.get_performance(&total, &lost);
        return lost;
    }

    // Fixture members outlive the receivers held in a test body, so a closing receiver still finds
    // its allocators when it gives back queued frames.
    recv_video_allocator video;
    recv_audio_allocator audio;
    std::shared_ptr<plugin_source> source = plugin_source::installed();
    plugin_source::instance* plugin = nullptr;
};

TEST_F(ReceivePlugin, UncompressedPicturesQueueAtMostFive) {
    auto r = open();
    ASSERT_FALSE(r->failed());
    ASSERT_NE(plugin, nullptr);
    for (uint8_t i = 0; i < 6; ++i) {
        QEL_plugin_video_desc d = plugin_video("UYVY", 9, 2);
        d.timecode = i;
        // The sixth delivery also returns true: the plug-in got a buffer and wrote it, and the
        // drop happens afterwards inside the receiver.
        ASSERT_TRUE(deliver_picture(callbacks(), d, i));
    }
    EXPECT_EQ(queue(*r).video_frames, 5);
    recv_performance total{}, lost{};
    r->get_performance(&total, &lost);
    // The total includes what was lost: 6 delivered = 5 queued + 1 dropped.
    EXPECT_EQ(total.video_frames, 6);
    EXPECT_EQ(lost.video_frames, 1);

    for (uint8_t i = 0; i < 5; ++i) {
        QELlib_video_frame_v2_t f{};
        ASSERT_EQ(r->capture(&f, nullptr, nullptr, 0), recv_frame_type_video);
        EXPECT_EQ(f.fourcc, fourcc_of("UYVY"));
        EXPECT_EQ(f.timecode, i) << "oldest first; the sixth was the one dropped";
        // Nine UYVY pixels take 18 bytes, yet rows lie 32 bytes apart, so a reader must step by
        // the stride and not by the width.
        EXPECT_EQ(f.stride_or_size, 32);
        EXPECT_EQ(f.data[0], i);
        // Row 1 starts at byte 32 and its last pixel byte is 17 further on (9 * 2 - 1), so this
        // proves the row was filled to its end.
        EXPECT_EQ(f.data[32 + 17], i);
        r->free_video_v2(&f, false);
    }
    EXPECT_EQ(video.outstanding(), 0u);
}

TEST_F(ReceivePlugin, PictureLayoutFollowsTheHandle) {
    // Two independent mappings share each row. The color setting picks the FourCC the application
    // gets, although the description says UYVY every time; the plug-in's format numbers 0, 1, 2
    // and 3 become progressive, field 0, field 1 and interleaved.
    struct row {
        int32_t color, plugin_format;
        const char* fourcc;
        int32_t frame_format;
    } rows[] = {
        {0, 0, "UYVY", QELlib_frame_format_progressive}, {2, 1, "BGRX", QELlib_frame_format_field_0},
        {4, 2, "RGBX", QELlib_frame_format_field_1},     {8, 3, "UYVY", QELlib_frame_format_interleaved},
        {1, 0, "BGRX", QELlib_frame_format_progressive},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.color);
        options o;
        o.color_no_alpha = c.color;
        auto r = open(o);
        QEL_plugin_video_desc d = plugin_video("UYVY", 4, 2);
        d.frame_format = c.plugin_format;
        d.aspect_ratio = 1.5f;
        ASSERT_TRUE(deliver_picture(callbacks(), d, 7));
        QELlib_video_frame_v2_t f{};
        ASSERT_EQ(r->capture(&f, nullptr, nullptr, 0), recv_frame_type_video);
        EXPECT_EQ(f.fourcc, fourcc_of(c.fourcc));
        EXPECT_EQ(f.frame_format, c.frame_format);
        // 1.5 has an exact float representation, so an equality check is sound.
        EXPECT_EQ(f.aspect_ratio, 1.5f);
        EXPECT_EQ(f.frame_rate_num, 30000);
        r->free_video_v2(&f, false);
    }
}

TEST_F(ReceivePlugin, CompressedVideoPassesThroughByLevel) {
    // The level decides which codecs pass: H264 does at 3 but not at 2, HEVC does at 4 but not at
    // 3, A264 is still refused at 4, and AEVC passes at 5. A refused codec makes the receiver ask
    // for UYVY instead. For a codec that passes, quality 1 gives the upper-case FourCC, while 0
    // and 2 give the lower-case one.
    struct row {
        const char* fourcc;
        int32_t level;
        uint32_t quality;
        const char* asked;     // what the plug-in is asked to write
        const char* captured;  // the frame's FourCC
    } rows[] = {
        {"H264", 3, 1, "H264", "H264"}, {"H264", 3, 0, "H264", "h264"}, {"H264", 2, 1, "UYVY", "UYVY"},
        {"HEVC", 3, 1, "UYVY", "UYVY"}, {"HEVC", 4, 2, "HEVC", "hevc"}, {"A264", 4, 1, "UYVY", "UYVY"},
        {"AEVC", 5, 1, "AEVC", "AEVC"},
    };
    const std::vector<uint8_t> payload{0, 0, 0, 1, 0x65, 0x88};
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(c.fourcc) + " level " + std::to_string(c.level));
        options o;
        o.video_level = c.level;
        auto r = open(o);
        QEL_plugin_video_desc d = plugin_video(c.fourcc, 16, 16);
        d.quality = c.quality;
        // deliver_unit returns the FourCC the receiver asked for when it allocated the frame,
        // which is how the fallback to UYVY becomes visible.
        EXPECT_EQ(deliver_unit(callbacks(), d, true, payload), fourcc_of(c.asked));
        QELlib_video_frame_v2_t f{};
        ASSERT_EQ(r->capture(&f, nullptr, nullptr, 0), recv_frame_type_video);
        EXPECT_EQ(f.fourcc, fourcc_of(c.captured));
        r->free_video_v2(&f, false);
    }
}

TEST_F(ReceivePlugin, CompactHeaderBecomesThePacketHeader) {
    options o;
    o.video_level = 3;
    auto r = open(o);
    // A report before the first unit, so that the numbering checked below starts from a known
    // point.
    callbacks().on_connection_count(1);
    const QEL_plugin_video_desc d = plugin_video("H264", 16, 16);
    const std::vector<uint8_t> payload{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    // Units get pts 1000, 1001 and 1002, and only the first is a key frame.
    for (int i = 0; i < 3; ++i) deliver_unit(callbacks(), d, i == 0, payload, 1000 + i);
    // Every connection report starts the sequence again.
    callbacks().on_connection_count(2);
    deliver_unit(callbacks(), d, true, payload, 2000);

    // The first three units count up from 0; the fourth follows the second connection report and
    // so is 0 again, not 3.
    const uint16_t sequences[] = {0, 1, 2, 0};
    const int64_t pts[] = {1000, 1001, 1002, 2000};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        QELlib_video_frame_v2_t f{};
        ASSERT_EQ(r->capture(&f, nullptr, nullptr, 0), recv_frame_type_video);
        // The reported size covers header and payload together: 44 + 8 = 52 bytes.
        ASSERT_EQ(f.stride_or_size, int32_t(44 + payload.size()));
        compressed_packet_header h;
        ASSERT_TRUE(read_compressed_packet_header(f.data, f.stride_or_size, &h));
        EXPECT_EQ(h.header_size, 44);
        EXPECT_EQ(h.fourcc, fourcc_of("H264"));
        EXPECT_EQ(h.pts, pts[i]);
        EXPECT_EQ(h.dts, pts[i]);
        EXPECT_EQ(h.sequence, sequences[i]);
        // Bytes 26 to 31 have to be written as zero, since a frame buffer may hold anything before
        // the header goes in.
        for (int b = 26; b < 32; ++b) EXPECT_EQ(f.data[b], 0) << b;
        // Units 0 and 3 were delivered as key frames, so they alone carry flag 1.
        EXPECT_EQ(h.flags, i == 0 || i == 3 ? 1u : 0u);
        EXPECT_EQ(h.payload_size, payload.size());
        EXPECT_EQ(h.extradata_size, 0u);
        EXPECT_EQ(0, std::memcmp(f.data + 44, payload.data(), payload.size()));
        r->free_video_v2(&f, false);
    }
}

TEST_F(ReceivePlugin, CompressedVideoBacklogIsFlushedAtKeyFramesAndCapped) {
    options o;
    o.video_level = 3;
    auto r = open(o);
    const QEL_plugin_video_desc d = plugin_video("H264", 16, 16);
    // Key and non-key units carry the same bytes here, so the receiver can tell them apart only by
    // the flag passed with the unit.
    const std::vector<uint8_t> payload{1, 2, 3};

    // 60 queued: a key frame joins them; 61 queued: a key frame replaces them.
    for (int i = 0; i < 60; ++i) deliver_unit(callbacks(), d, false, payload);
    // The limit is tested before the unit is added: 60 is not more than 60, so nothing is flushed
    // and the depth becomes 61.
    deliver_unit(callbacks(), d, true, payload);
    EXPECT_EQ(queue(*r).video_frames, 61);
    EXPECT_EQ(dropped(*r).video_frames, 0);
    // Now 61 are waiting, which is over the limit. They are all dropped and the key frame starts a
    // new queue, from which decoding can begin.
    deliver_unit(callbacks(), d, true, payload);
    EXPECT_EQ(queue(*r).video_frames, 1);
    EXPECT_EQ(dropped(*r).video_frames, 61);

    // Without key frames the queue stops at 240; then everything waits for the next key frame.
    for (int i = 1; i < 240; ++i) deliver_unit(callbacks(), d, false, payload);
    // The key frame left from the flush plus the 239 units of the loop make 240.
    EXPECT_EQ(queue(*r).video_frames, 240);
    // The 241st unit empties the queue and is lost itself, hence 240 + 1 = 241 more drops. Keeping
    // later units would be useless, as they depend on the ones just discarded.
    deliver_unit(callbacks(), d, false, payload);
    EXPECT_EQ(queue(*r).video_frames, 0);
    EXPECT_EQ(dropped(*r).video_frames, 61 + 241);
    // Still waiting for a key frame: these five are counted as dropped and do not enter the queue.
    for (int i = 0; i < 5; ++i) deliver_unit(callbacks(), d, false, payload);
    EXPECT_EQ(queue(*r).video_frames, 0);
    // The key frame ends the wait, so the ordinary unit after it is accepted too. The losses stand
    // at 61 + 241 + 5 = 307.
    deliver_unit(callbacks(), d, true, payload);
    deliver_unit(callbacks(), d, false, payload);
    EXPECT_EQ(queue(*r).video_frames, 2);
    EXPECT_EQ(dropped(*r).video_frames, 61 + 241 + 5);
    // Two units are still queued at this point, so the close has something to give back.
    r.reset();
    EXPECT_EQ(video.outstanding(), 0u) << "queued frames go back when the receiver closes";
}

TEST_F(ReceivePlugin, AudioQueuesAndPassThrough) {
    options o;
    o.audio_level = 3;
    auto r = open(o);
    constexpr uint32_t aac = 255, opus = 0x7375704f;  // "Opus"

    // Planar float: at most five queued, the samples as written, the stride the allocator chose.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(deliver_audio(callbacks(), plugin_audio(fourcc_of("FLTp"), 100, 2), 0.25f), fourcc_of("FLTp"));
    EXPECT_EQ(queue(*r).audio_frames, 5);
    EXPECT_EQ(dropped(*r).audio_frames, 1);
    for (int i = 0; i < 5; ++i) {
        audio_frame_v3 a{};
        ASSERT_EQ(r->capture(nullptr, &a, nullptr, 0), recv_frame_type_audio);
        // Reads the last sample of the second channel: one channel stride in, then 99 samples of 4
        // bytes, which is 396 bytes further. Using the stride from the frame keeps the test
        // independent of the allocator's padding.
        float last;
        std::memcpy(&last, a.data + a.channel_stride_or_size + 4 * 99, 4);
        EXPECT_EQ(last, 0.25f);
        r->free_audio_v3(&a, false);
    }

    // AAC at level 3 keeps its header, with its own sequence; Opus needs level 5.
    EXPECT_EQ(deliver_audio(callbacks(), plugin_audio(aac, 1024, 2, 10)), aac);
    EXPECT_EQ(deliver_audio(callbacks(), plugin_audio(aac, 1024, 2, 10)), aac);
    // Opus is over this receiver's level, so the plug-in is asked for planar float, and that frame
    // queues behind the two AAC ones.
    EXPECT_EQ(deliver_audio(callbacks(), plugin_audio(opus, 960, 2, 40)), fourcc_of("FLTp"));
    for (uint16_t i = 0; i < 2; ++i) {
        audio_frame_v3 a{};
        ASSERT_EQ(r->capture(nullptr, &a, nullptr, 0), recv_frame_type_audio);
        EXPECT_EQ(a.fourcc, aac);
        compressed_packet_header h;
        ASSERT_TRUE(read_compressed_packet_header(a.data, a.channel_stride_or_size, &h));
        EXPECT_EQ(h.sequence, i);
        EXPECT_EQ(h.payload_size, 10u);
        // The last of the ten payload bytes, directly after the 44-byte header, at offset 53.
        EXPECT_EQ(a.data[44 + 9], 0xa5);
        r->free_audio_v3(&a, false);
    }
    // Takes the planar frame out as well, so the next part starts with an empty audio queue.
    audio_frame_v3 planar{};
    ASSERT_EQ(r->capture(nullptr, &planar, nullptr, 0), recv_frame_type_audio);
    r->free_audio_v3(&planar, false);

    // A compressed frame that finds more than 60 queued replaces them.
    for (int i = 0; i < 62; ++i) deliver_audio(callbacks(), plugin_audio(aac, 1024, 2, 4));
    EXPECT_EQ(queue(*r).audio_frames, 1);
    EXPECT_EQ(dropped(*r).audio_frames, 1 + 61);

    // The planar-float capture gives compressed audio back and moves on to the next kind.
    deliver_text(callbacks(), "<after/>");
    audio_frame_v2 v2{};
    metadata_frame m{};
    // One audio frame and one text are waiting. The v2 form cannot hand out AAC, so the audio
    // frame is released and the text is returned in the same call.
    EXPECT_EQ(r->capture_v2(nullptr, &v2, &m, 0), recv_frame_type_metadata);
    EXPECT_STREQ(m.data, "<after/>");
    r->free_metadata(&m);
    // The skipped frame has left the queue although the application never saw it, and its buffer
    // is back with the allocator.
    EXPECT_EQ(queue(*r).audio_frames, 0);
    EXPECT_EQ(audio.outstanding(), 0u);

    options five;
    five.audio_level = 5;
    // The first receiver is still open, but callbacks() now leads to this one.
    auto opus_receiver = open(five);
    EXPECT_EQ(deliver_audio(callbacks(), plugin_audio(opus, 960, 2, 40)), opus);
    audio_frame_v3 a{};
    ASSERT_EQ(opus_receiver->capture(nullptr, &a, nullptr, 0), recv_frame_type_audio);
    EXPECT_EQ(a.fourcc, opus);
    // Opus passes as bare payload: the size is the 40 bytes delivered, without the 44-byte header
    // that AAC carries.
    EXPECT_EQ(a.channel_stride_or_size, 40);
    opus_receiver->free_audio_v3(&a, false);
}

// One receiver, one script: each text as the plug-in delivers it, then what one capture returns
// and what the queries say.
TEST_F(ReceivePlugin, StatusTextsAreReadNotDelivered) {
    auto r = open();
    // The expected values are the receiver's whole state after the text, and that state carries
    // over from row to row, so the order of the rows matters. A start without a filename clears
    // both the name and the error, while a stop keeps them. A capabilities text replaces the
    // earlier set entirely: the second one names just recording, so PTZ, KVM and the web control
    // address are gone. Values must spell "true" in full but in any case, so "TRUE" counts and "t"
    // does not.
    struct step {
        const char* text;
        recv_frame_type capture;
        bool recording, ptz, record_supported, kvm;
        const char* filename;
        const char* error;
        const char* web_control;
    } steps[] = {
        {"<zub_record_started filename=\"take &amp; 1.mov\"/>", recv_frame_type_status_change, true, false, false,
         false, "take & 1.mov", "", ""},
        // Names must match in full; a text that does not parse changes nothing either.
        {"<zub_record_start/>", recv_frame_type_none, true, false, false, false, "take & 1.mov", "", ""},
        {"<zub_recordings/>", recv_frame_type_none, true, false, false, false, "take & 1.mov", "", ""},
        {"<zub_record_stopped", recv_frame_type_none, true, false, false, false, "take & 1.mov", "", ""},
        {"<zub_record_Error error=\"disk full\"/>", recv_frame_type_status_change, true, false, false, false,
         "take & 1.mov", "disk full", ""},
        {"<zub_record_stopped/>", recv_frame_type_status_change, false, false, false, false, "take & 1.mov",
         "disk full", ""},
        {"<zub_record_started/>", recv_frame_type_status_change, true, false, false, false, "", "", ""},
        {"<qel_capabilities zub_ptz=\"TRUE\" zub_record=\"t\" zub_kvm=\"true\" web_control=\"http://cam/?a=1&amp;b\"/>",
         recv_frame_type_status_change, true, true, false, true, "", "", "http://cam/?a=1&b"},
        {"<qel_capabilities_x/>", recv_frame_type_none, true, true, false, true, "", "", "http://cam/?a=1&b"},
        {"<qel_capabilities zub_record=\"true\"/>", recv_frame_type_status_change, true, false, true, false, "", "",
         ""},
        {"<zub_recording start_timecode=\"10\" last_timecode=\"20\" num_frames=\"3\"/>", recv_frame_type_status_change,
         true, false, true, false, "", "", ""},
        {"<hello/>", recv_frame_type_metadata, true, false, true, false, "", "", ""},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.text);
        deliver_text(callbacks(), s.text, 77);
        QELlib_video_frame_v2_t v{};
        audio_frame_v3 a{};
        metadata_frame m{};
        // A status text surfaces as a status change without filling a frame, so there is nothing
        // to free in that case.
        ASSERT_EQ(r->capture(&v, &a, &m, 0), s.capture);
        if (s.capture == recv_frame_type_metadata) {
            EXPECT_STREQ(m.data, s.text);
            // The length counts the terminating zero: "<hello/>" has 8 characters and reports 9.
            EXPECT_EQ(m.length, int32_t(std::strlen(s.text) + 1));
            EXPECT_EQ(m.timecode, 77);
            r->free_metadata(&m);
        }
        // A second capture finds nothing, so a status change is reported once and its text was not
        // queued as metadata as well.
        EXPECT_EQ(r->capture(&v, &a, &m, 0), recv_frame_type_none) << "nothing else came of it";
        EXPECT_EQ(r->recording_is_recording(), s.recording);
        EXPECT_EQ(r->ptz_is_supported(), s.ptz);
        EXPECT_EQ(r->recording_is_supported(), s.record_supported);
        EXPECT_EQ(r->kvm_is_supported(), s.kvm);
        EXPECT_EQ(r->recording_filename(), s.filename);
        EXPECT_EQ(r->recording_error(), s.error);
        EXPECT_EQ(r->web_control(), s.web_control);
    }
    // The times came from the zub_recording row and survive the plain text that followed it.
    const recv_recording_times times = r->recording_times();
    EXPECT_EQ(times.start_timecode, 10);
    EXPECT_EQ(times.last_timecode, 20);
    EXPECT_EQ(times.num_frames, 3);
}

TEST_F(ReceivePlugin, MetadataQueueHoldsSixtyFour) {
    auto r = open();
    // Texts 0 to 64 are sent and the 65th is the one lost: the oldest stays at the front, as the
    // check for text 0 shows.
    for (int i = 0; i < 65; ++i) deliver_text(callbacks(), "<n i=\"" + std::to_string(i) + "\"/>");
    EXPECT_EQ(queue(*r).metadata_frames, 64);
    EXPECT_EQ(dropped(*r).metadata_frames, 1);
    metadata_frame m{};
    ASSERT_EQ(r->capture(nullptr, nullptr, &m, 0), recv_frame_type_metadata);
    EXPECT_STREQ(m.data, "<n i=\"0\"/>");
    r->free_metadata(&m);
}  // the rest go with the receiver (ASan: no leak)

TEST_F(ReceivePlugin, CaptureTakesTheLongestBacklog) {
    // The kind with the most waiting wins, and a tie goes to video before audio and audio before
    // metadata: 2, 2, 2 gives video and 0, 1, 1 gives audio. Kinds the caller did not ask for are
    // left out of the comparison, so with 1, 1, 3 and no text wanted the answer is video, and
    // three unwanted pictures give none.
    struct row {
        int videos, audios, texts;
        bool want_video, want_audio, want_text;
        recv_frame_type expected;
    } rows[] = {
        {1, 2, 1, true, true, true, recv_frame_type_audio},    {2, 2, 2, true, true, true, recv_frame_type_video},
        {0, 1, 1, true, true, true, recv_frame_type_audio},    {1, 1, 3, true, true, false, recv_frame_type_video},
        {0, 0, 1, true, true, true, recv_frame_type_metadata}, {3, 0, 0, false, true, true, recv_frame_type_none},
        {0, 0, 0, true, true, true, recv_frame_type_none},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(::testing::Message() << c.videos << c.audios << c.texts);
        auto r = open();
        for (int i = 0; i < c.videos; ++i) deliver_picture(callbacks(), plugin_video("UYVY", 2, 2), 1);
        for (int i = 0; i < c.audios; ++i) deliver_audio(callbacks(), plugin_audio(fourcc_of("FLTp"), 4, 1));
        for (int i = 0; i < c.texts; ++i) deliver_text(callbacks(), "<t/>");
        QELlib_video_frame_v2_t v{};
        audio_frame_v3 a{};
        metadata_frame m{};
        // A null pointer is how a caller says it does not want that kind.
        const recv_frame_type got =
            r->capture(c.want_video ? &v : nullptr, c.want_audio ? &a : nullptr, c.want_text ? &m : nullptr, 0);
        EXPECT_EQ(got, c.expected);
        if (got == recv_frame_type_video) r->free_video_v2(&v, false);
        if (got == recv_frame_type_audio) r->free_audio_v3(&a, false);
        if (got == recv_frame_type_metadata) r->free_metadata(&m);
    }
}

TEST_F(ReceivePlugin, ConnectionReportsSendTheLibraryTexts) {
    auto r = open();
    EXPECT_FALSE(r->send_metadata("<early/>", 0, true)) << "not connected";
    r->add_connection_metadata("<hello a=\"1\"/>");
    r->add_connection_metadata("<qel_video quality=\"low\"/>");  // the library's own: ignored
    // Accepted while nothing is connected: the tally is stored and goes out with the first
    // connection report.
    EXPECT_TRUE(r->set_tally(true, false));
    EXPECT_TRUE(plugin->sent().empty());
    EXPECT_FALSE(r->get_no_connections());

    callbacks().on_connection_count(1);
    // Reads as a number of connections and not as "there are none": false before the report, true
    // after it.
    EXPECT_TRUE(r->get_no_connections());
    // The order is part of the check: version, quality, streams, tally, then the application's own
    // connection texts. The ignored qel_video text is absent.
    const std::vector<std::string> on_connect{version_text, "<qel_video quality=\"high\"/>", all_streams,
                                              "<qel_tally on_program=\"true\" on_preview=\"false\"/>",
                                              "<hello a=\"1\"/>"};
    // take_sent also empties the record, so each later comparison covers just what was sent since.
    EXPECT_EQ(plugin->take_sent(), on_connect);

    EXPECT_TRUE(r->send_metadata("<app/>", 5, true));
    EXPECT_TRUE(r->send_metadata("<qel_video quality=\"low\"/>", 0, true)) << "answered, not sent";
    EXPECT_TRUE(r->send_metadata("<qel_enabled_streams video=\"false\"/>", 0, true));
    EXPECT_FALSE(r->send_metadata("", 0, true));
    EXPECT_FALSE(r->send_metadata(nullptr, 0, true));
    // The three choices are video, audio and text. The first call changes something and returns
    // true; the same choices again return false and send nothing. An unchanged tally differs: it
    // returns true although nothing is sent.
    EXPECT_TRUE(r->set_enabled_streams({true, false, true}, true, false));
    EXPECT_FALSE(r->set_enabled_streams({true, false, true}, true, false));
    EXPECT_TRUE(r->set_tally(true, false));  // unchanged: not sent again
    EXPECT_EQ(
        plugin->take_sent(),
        (std::vector<std::string>{"<app/>", "<qel_enabled_streams video=\"true\" audio=\"false\" text=\"true\"/>"}));

    r->clear_connection_metadata();
    callbacks().on_connection_count(0);
    // A report of zero connections shuts sending off again, just as before the first one.
    EXPECT_FALSE(r->send_metadata("<gone/>", 0, true));
    callbacks().on_connection_count(3);
    EXPECT_EQ(plugin->take_sent().size(), 4u) << "version, quality, streams, tally; the list was cleared";
}

TEST_F(ReceivePlugin, ConnectionReportsWithAParentAndNarrowedStreams) {
    // Declared before the receiver so that it outlives the callback that writes to it.
    std::vector<bool> reports;
    options o;
    o.lowest_bandwidth = true;
    o.parent = [&](bool connected) { reports.push_back(connected); };
    auto r = open(o);
    r->add_connection_metadata("<kept/>");
    callbacks().on_connection_count(1);
    // The parent sends its own tally and connection texts.
    EXPECT_EQ(plugin->take_sent(),
              (std::vector<std::string>{version_text, "<qel_video quality=\"low\"/>", all_streams}));
    callbacks().on_connection_count(0);
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));

    options metadata_only;
    metadata_only.metadata_only = true;
    // The first receiver stays open; from here plugin means the metadata-only one. It sends no
    // quality text and announces video and audio as off.
    auto m = open(metadata_only);
    callbacks().on_connection_count(1);
    EXPECT_EQ(
        plugin->take_sent(),
        (std::vector<std::string>{version_text, "<qel_enabled_streams video=\"false\" audio=\"false\" text=\"true\"/>",
                                  "<qel_tally on_program=\"false\" on_preview=\"false\"/>"}));
    EXPECT_FALSE(m->set_enabled_streams({true, true, true}, true, false)) << "metadata only: nothing changes";
}

// A receiver that failed to open is still an object that can be called: sending returns false and
// capture returns none, with no plug-in instance behind it.
TEST_F(ReceivePlugin, SourceNoPluginAcceptsFails) {
    options o;
    o.url = "elsewhere://studio";
    auto r = open(o);
    EXPECT_TRUE(r->failed());
    EXPECT_EQ(plugin, nullptr);
    EXPECT_FALSE(r->send_metadata("<x/>", 0, true));
    EXPECT_EQ(r->capture(nullptr, nullptr, nullptr, 0), recv_frame_type_none);
}

// What a plug-in cannot be trusted to get right is refused before it reaches a buffer.
TEST_F(ReceivePlugin, DescriptionsOutOfRangeGiveNoBuffer) {
    options o;
    o.video_level = 3;
    auto r = open(o);
    uint32_t fourcc = 1;
    int32_t stride = 1;
    // Starts as a non-null pointer so that the checks for null prove the callback cleared it.
    uint8_t* data = reinterpret_cast<uint8_t*>(&fourcc);
    EXPECT_EQ(callbacks().alloc_video(nullptr, &fourcc, &stride, &data), nullptr);
    EXPECT_EQ(data, nullptr);
    char* text = nullptr;
    QEL_plugin_metadata_desc negative{16, -1, 0};
    EXPECT_EQ(callbacks().alloc_metadata(&negative, &text), nullptr);

    QEL_plugin_video_desc huge = plugin_video("H264", 16, 16);
    // Close to the top of 32 bits: adding the 44-byte packet header in 32-bit arithmetic would
    // wrap round to 28, a tiny buffer for a huge unit.
    huge.compressed_size = 0xfffffff0u;
    // The frame exists but has no data. It must still be handed back through on_video, or it would
    // stay outstanding.
    QELlib_video_frame_v2_t* frame = callbacks().alloc_video(&huge, &fourcc, &stride, &data);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(data, nullptr);
    callbacks().on_video(frame, false, &huge);  // handed back without a buffer: counted as lost
    QEL_plugin_video_desc wide = plugin_video("UYVY", 40000, 2);
    EXPECT_FALSE(deliver_picture(callbacks(), wide, 0));
    EXPECT_EQ(queue(*r).video_frames, 0);
    // One loss is the oversized unit and the other is the 40000-pixel-wide picture, which got no
    // buffer to write to.
    EXPECT_EQ(dropped(*r).video_frames, 2);

    // A discarded frame simply goes back.
    frame = callbacks().alloc_video(&huge, &fourcc, &stride, &data);
    callbacks().on_video(frame, true, &huge);
    EXPECT_EQ(video.outstanding(), 0u);
}

// A frame the application still holds when its receiver closes (a connect to another source)
// is freed through the handle's allocator; the plug-in's metadata text is never released by the
// library, wherever the frame is freed (ASan: no invalid free of the static text).
TEST_F(ReceivePlugin, FramesOutliveTheirReceiver) {
    // Static storage keeps the text valid after the receiver is gone, and lets the sanitizer catch
    // an attempt to free it.
    static const char plugin_text[] = "<frame_info/>";
    auto r = open();
    QEL_plugin_video_desc d = plugin_video("UYVY", 8, 2);
    d.metadata = plugin_text;
    ASSERT_TRUE(deliver_picture(callbacks(), d, 3));
    // This second picture stays queued, so the close has to return one frame while leaving the
    // held one alone.
    ASSERT_TRUE(deliver_picture(callbacks(), d, 4));
    QELlib_video_frame_v2_t held{};
    ASSERT_EQ(r->capture(&held, nullptr, nullptr, 0), recv_frame_type_video);
    // Compares addresses, not characters: the captured frame points at the plug-in's own text.
    EXPECT_EQ(held.metadata, plugin_text);
    const size_t live = source->live_count();
    r.reset();
    EXPECT_EQ(source->live_count(), live - 1) << "the plug-in instance is destroyed with the receiver";
    // Of the two pictures, just the held one is left; the queued one went back during the close.
    EXPECT_EQ(video.outstanding(), 1u);
    EXPECT_TRUE(video.free_with_metadata(held));
    EXPECT_EQ(video.outstanding(), 0u);
}

TEST(ReceivePluginConcurrency, PluginThreadStreamsWhileTheApplicationCaptures) {
    recv_video_allocator video;
    recv_audio_allocator audio;
    auto source = plugin_source::installed();
    auto r = std::make_unique<receiver_plugin>("S", "qeltest://s", false, false, false, 0, 3, 3, nullptr, video, audio,
                                               stream_choices{});
    // Looked up once, before the threads start, so that they share only the callbacks and the
    // receiver.
    QEL_recv_callbacks& c = source->instance_for(r.get())->callbacks();
    constexpr int rounds = 300;
    std::atomic<bool> done{false};
    std::thread plugin([&] {
        const std::vector<uint8_t> payload{0, 0, 0, 1, 0x65};
        for (int i = 0; i < rounds; ++i) {
            if (i % 50 == 0) c.on_connection_count(1 + i % 2);
            deliver_picture(c, plugin_video("UYVY", 16, 4), uint8_t(i));
            // Every tenth unit is a key frame, so a wait for one after a flush is short.
            deliver_unit(c, plugin_video("H264", 16, 16), i % 10 == 0, payload);
            deliver_audio(c, plugin_audio(fourcc_of("FLTp"), 32, 2));
            deliver_text(c, i % 25 == 0 ? "<zub_record_started filename=\"f\"/>" : "<t/>");
        }
        // Set after the last delivery. Once the capture loop sees it, an empty queue is final and
        // not just a pause between rounds.
        done = true;
    });
    // Calls the sending side while connection reports and deliveries run on the plug-in thread,
    // and stops early once that thread is done.
    std::thread sender([&] {
        for (int i = 0; i < rounds && !done; ++i) {
            r->send_metadata("<app/>", 0, true);
            r->set_tally(i % 2 == 0, false);
            r->set_enabled_streams({true, i % 3 != 0, true}, true, false);
        }
    });
    // Also part of the loop's exit condition: the loop does not stop on an empty queue before
    // something has been captured. Its bound is 20 * 300 = 6000 captures.
    int captured = 0;
    // Bounded in count; each wait ends at the latest after a second.
    for (int i = 0; i < 20 * rounds && !(done && captured > 0 && queue_empty(*r)); ++i) {
        QELlib_video_frame_v2_t v{};
        audio_frame_v3 a{};
        metadata_frame m{};
        switch (r->capture(&v, &a, &m, 1000)) {
            case recv_frame_type_video:
                r->free_video_v2(&v, false);
                ++captured;
                break;
            case recv_frame_type_audio:
                r->free_audio_v3(&a, false);
                ++captured;
                break;
            case recv_frame_type_metadata:
                r->free_metadata(&m);
                ++captured;
                break;
            // A status change or a timeout carries no frame, so there is nothing to free or count.
            default:
                break;
        }
    }
    // Both threads use the receiver by reference, so they must have ended before it is destroyed
    // below.
    plugin.join();
    sender.join();
    EXPECT_GT(captured, 0);
    r.reset();
    EXPECT_EQ(video.outstanding(), 0u);
    EXPECT_EQ(audio.outstanding(), 0u);
}

}  // namespace
}  // namespace qel::reference::recv
