// The send handle's exports: null handles, the video checks and sequence
// numbers, key-frame timing, timecodes and the encoder queries.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "send/engine/zpn_settings.h"
#include "send/send_video_support.h"

namespace {

using qel::reference::send::keyframe_streams;
using qel::test::coded_video;
using qel::test::frame_of;
using qel::test::manual_clock;
using qel::test::only_video_info;
using qel::test::tapped_handle;

// Everything written to standard error while `body` runs.
template <class Body>
std::string standard_error_of(Body body) {
    std::fflush(stderr);
    char path[] = "/tmp/qel_stderr_XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) return "mkstemp failed";
    ::unlink(path);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    char buffer[256];
    ::lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(file);
    return text;
}

// A null handle is refused by every export: nothing happens, the failure
// value comes back and every out record is zeroed.
TEST(SendExports, NullHandleTable) {
    QELlib_video_frame_v2_t frame = frame_of("UYVY");
    video_frame v1{};
    const frame_scatter scatter{};
    const tally on{true, true};

    tally t{true, true};
    EXPECT_FALSE(QELlib_send_get_tally(nullptr, &t, 0));
    EXPECT_FALSE(t.on_program || t.on_preview);
    bool flags[3] = {true, true, true};
    EXPECT_EQ(QELlib_send_get_no_connections_v2(nullptr, &flags[0], &flags[1], &flags[2], 0), 0);
    EXPECT_FALSE(flags[0] || flags[1] || flags[2]);
    send_connection_info info;
    std::memset(&info, 0x7F, sizeof info);
    EXPECT_FALSE(QELlib_send_get_connection_info(nullptr, &info, 0));
    const send_connection_info zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    metadata_frame m{5, 6, reinterpret_cast<char*>(&frame)};
    EXPECT_EQ(QELlib_send_capture(nullptr, &m, 0), recv_frame_type_none);
    EXPECT_TRUE(m.length == 0 && m.timecode == 0 && m.data == nullptr);

    EXPECT_EQ(QELlib_send_get_source_name(nullptr), nullptr);
    EXPECT_FALSE(QELlib_send_set_tally(nullptr, &on));
    EXPECT_EQ(QELlib_send_get_no_connections(nullptr, 0), 0);
    EXPECT_FALSE(QELlib_send_is_keyframe_required(nullptr, nullptr));
    EXPECT_FALSE(QELlib_send_wait_for_keyframe_request(nullptr, 0, nullptr));
    EXPECT_EQ(QELlib_send_get_q_factor(nullptr, &frame), -1);
    EXPECT_FALSE(QELlib_send_get_connection_info(nullptr, nullptr, 0));

    // Nothing to observe but that they return.
    const metadata_frame text{0, 0, const_cast<char*>("<a/>")};
    QELlib_send_destroy(nullptr);
    QELlib_send_free_metadata(nullptr, &text);
    QELlib_send_clear_connection_metadata(nullptr);
    QELlib_send_add_connection_metadata(nullptr, &text);
    QELlib_send_set_failover(nullptr, nullptr);
    QELlib_send_send_video(nullptr, &v1);
    QELlib_send_send_video_v2(nullptr, &frame);
    QELlib_send_send_video_scatter(nullptr, &frame, &scatter);
    QELlib_send_send_video_async(nullptr, &v1);
    QELlib_send_send_video_async_v2(nullptr, &frame);
    QELlib_send_send_video_scatter_async(nullptr, &frame, &scatter);
    QELlib_send_set_video_async_completion(nullptr, nullptr, [](void*, const QELlib_video_frame_v2_t*) {});
}

// The encoder queries: quality only for caller-compressed Zephrin, the target
// model with and without a handle, and the rate rounded to whole frames.
TEST(SendExports, QueryTables) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    EXPECT_EQ(QELlib_send_get_q_factor(h.get(), nullptr), -1);
    const struct {
        const char* fourcc;
        int quality;
    } factors[] = {{"ZPN0", 98}, {"ZPN2", 98}, {"zpn7", 98}, {"H264", -1}, {"hevc", -1}, {"UYVY", -1}, {"ZPN1", -1}};
    for (const auto& r : factors) {
        const QELlib_video_frame_v2_t f = frame_of(r.fourcc);
        EXPECT_EQ(QELlib_send_get_q_factor(h.get(), &f), r.quality) << r.fourcc;
    }

    const struct {
        const char* fourcc;
        int width, height, num, den, format;
        int fps;    // the rate the model is asked at
        int lines;  // the height it is asked at
    } targets[] = {
        {"ZPN2", 1920, 1080, 60000, 1001, 1, 60, 1080},
        {"ZPN2", 1920, 1080, 30000, 1001, 0, 30, 1080},
        {"ZPN2", 1920, 540, 30000, 1001, 2, 30, 1080},  // a field counts twice
        {"H264", 1280, 720, 50, 1, 3, 50, 1440},
        {"ZPN0", 3840, 2160, 1, 0, 1, 0, 2160},  // no rate: the size is the bit rate
    };
    for (const auto& r : targets) {
        SCOPED_TRACE(std::string(r.fourcc) + " " + std::to_string(r.height) + "@" + std::to_string(r.num));
        QELlib_video_frame_v2_t f = frame_of(r.fourcc);
        f.width = r.width;
        f.height = r.height;
        f.frame_rate_num = r.num;
        f.frame_rate_den = r.den;
        f.frame_format = r.format;
        const std::int32_t bits = qel::reference::send::target_bit_rate(r.width, r.lines, r.fps, f.fourcc);
        EXPECT_EQ(QELlib_send_get_target_bit_rate(nullptr, &f), bits);
        EXPECT_EQ(QELlib_send_get_target_bit_rate(h.get(), &f),
                  qel::reference::send::scale_target_by_quality(h.t.handle->codec_settings, f.fourcc, bits));
        EXPECT_EQ(QELlib_send_get_target_frame_size(nullptr, &f), r.fps > 0 ? bits / (8 * r.fps) : bits);
    }
    EXPECT_EQ(QELlib_send_get_target_bit_rate(nullptr, nullptr), 0);
    EXPECT_EQ(QELlib_send_get_target_frame_size(h.get(), nullptr), 0);
}

// The quality query follows the quality a passed-through Zephrin picture was coded at, read
// from its first byte as the decoder reads it: once the query stands at 76 (a picture of
// quality 75 that came in just under the target size), 30 more such pictures leave it there,
// whether they start as a picture, a delta picture or an extended header of that quality.
TEST(SendExports, QualityQueryReadsThePictureHeaderAsTheDecoderDoes) {
    const struct {
        const char* name;
        std::uint8_t first_byte;
    } rows[] = {{"picture", 75}, {"delta picture", 25}, {"extended header", 175}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tapped_handle h;
        ASSERT_TRUE(h.get());
        QELlib_video_frame_v2_t f = frame_of("ZPN2");
        f.width = 1920;
        f.height = 1080;
        f.frame_rate_num = 60000;
        f.frame_rate_den = 1001;
        f.frame_format = QELlib_frame_format_progressive;
        f.timecode = QELlib_send_timecode_synthesize;
        const std::int32_t target = QELlib_send_get_target_frame_size(h.get(), &f);
        ASSERT_GT(target, 1000);
        // Under the target, inside the band where the ladder takes one step up.
        std::vector<std::uint8_t> picture(static_cast<std::size_t>(target) * 95 / 100, 0x10);
        f.data = picture.data();
        f.stride_or_size = static_cast<std::int32_t>(picture.size());
        picture[0] = 75;
        QELlib_send_send_video_v2(h.get(), &f);
        ASSERT_EQ(QELlib_send_get_q_factor(h.get(), &f), 76);
        picture[0] = r.first_byte;
        for (int i = 0; i < 30; ++i) {
            QELlib_send_send_video_v2(h.get(), &f);
            h.recorder.take();
        }
        EXPECT_EQ(QELlib_send_get_q_factor(h.get(), &f), 76);
    }
}

// Which caller-compressed frames reach the engine. Every one of them, sent or
// not, takes a sequence number of its family.
TEST(SendExports, CompressedFramesSentOrDropped) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    const struct {
        const char* name;
        const char* fourcc;
        int width, height;
        std::size_t size;
        const char* coded;
        int frame_format;
        bool sent;
    } rows[] = {
        {"proxy H.264 above 640 wide", "h264", 1280, 720, 1000, "H264", 1, false},
        {"full H.264 of that size", "H264", 1280, 720, 1000, "H264", 1, true},
        {"proxy H.264 at 640x360", "h264", 640, 360, 1000, "H264", 1, true},
        {"proxy HEVC above 640 high", "hevc", 360, 720, 1000, "HEVC", 1, false},
        {"HEVC of 43 bytes", "HEVC", 1920, 1080, 43, "HEVC", 1, false},
        {"HEVC of 44 bytes", "HEVC", 1920, 1080, 44, "HEVC", 1, true},
        {"H.264 with alpha in an H.264 header", "A264", 1920, 1080, 500, "H264", 1, true},
        {"a header of another codec", "H264", 1920, 1080, 500, "VP80", 1, false},
        {"Zephrin needs no header", "ZPN2", 1920, 1080, 10, "", 0, true},
        {"no data", "ZPN2", 1920, 1080, 0, "", 1, false},
        {"frame format 4", "H264", 1920, 1080, 500, "H264", 4, false},
        {"frame format -1", "H264", 1920, 1080, 500, "H264", -1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        coded_video v(r.fourcc, r.size, true, r.coded);
        v.frame.width = r.width;
        v.frame.height = r.height;
        v.frame.frame_format = r.frame_format;
        if (r.size == 0) v.frame.data = nullptr;
        qellib_send_context::async_data_compressed& slot =
            (r.fourcc[0] >= 'a') ? h.t.handle->async_low : h.t.handle->async_high;
        const std::uint16_t before = slot.sequence;
        QELlib_send_send_video_v2(h.get(), &v.frame);
        EXPECT_EQ(slot.sequence, static_cast<std::uint16_t>(before + 1));
        const auto packs = h.recorder.take();
        ASSERT_EQ(packs.size(), r.sent ? 1u : 0u);
        if (r.size >= 44 && std::string(r.coded) != "") {
            EXPECT_EQ(v.sequence(), r.sent ? before : 0xEEEEEEEEEEEEEEEEu) << "only a sent frame is numbered";
        }
    }

    // An unknown FourCC is no compressed frame: it takes no number and sends nothing.
    coded_video unknown("XVID", 500);
    const std::uint16_t high = h.t.handle->async_high.sequence;
    QELlib_send_send_video_v2(h.get(), &unknown.frame);
    EXPECT_EQ(h.t.handle->async_high.sequence, high);
    EXPECT_TRUE(h.recorder.take().empty());
}

// Consecutive numbers per family in the caller's header, wrapping after
// 65535.
TEST(SendExports, SequenceNumbersPerFamilyAndTheirWrap) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    h.t.handle->async_high.sequence = 65534;
    std::vector<std::uint64_t> high;
    for (int i = 0; i < 3; ++i) {
        coded_video v("H264", 300);
        QELlib_send_send_video_v2(h.get(), &v.frame);
        high.push_back(v.sequence());
    }
    EXPECT_EQ(high, (std::vector<std::uint64_t>{65534, 65535, 0}));

    coded_video low("h264", 300);
    low.frame.width = 640;
    low.frame.height = 360;
    QELlib_send_send_video_v2(h.get(), &low.frame);
    EXPECT_EQ(low.sequence(), 0u) << "the proxy family counts on its own";

    const auto packs = h.recorder.take();
    ASSERT_EQ(packs.size(), 4u);
}

// Scattered blocks are the caller's read-only memory: the number is sent in a copy of the
// header, the blocks stay as they were (here on a page that cannot be written), and the message
// carries every byte in order, whether copied or referenced until the completion.
TEST(SendExports, ScatteredBlocksAreNumberedInTheMessageNotInPlace) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    const long page_size = ::sysconf(_SC_PAGESIZE);
    ASSERT_GE(page_size, 4096);
    void* page = ::mmap(nullptr, static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    coded_video scattered("HEVC", 300, true, "HEVC");
    for (std::size_t i = 44; i < scattered.bytes.size(); ++i) scattered.bytes[i] = static_cast<std::uint8_t>(i);
    auto* const bytes = static_cast<std::uint8_t*>(page);
    std::memcpy(bytes, scattered.bytes.data(), scattered.bytes.size());
    ASSERT_EQ(::mprotect(page, static_cast<std::size_t>(page_size), PROT_READ), 0);

    struct done_flag {
        std::mutex mutex;
        std::condition_variable signal;
        int calls = 0;
    } done;
    QELlib_send_set_video_async_completion(h.get(), &done, [](void* opaque, const QELlib_video_frame_v2_t*) {
        auto* d = static_cast<done_flag*>(opaque);
        std::lock_guard lock(d->mutex);
        ++d->calls;
        d->signal.notify_all();
    });
    // One block holding the header and more, one holding the header alone, and a list of three.
    const struct {
        std::vector<std::int32_t> sizes;
        bool async;
    } rows[] = {{{300}, false}, {{44, 256}, false}, {{100, 150, 50}, false}, {{100, 150, 50}, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.sizes.size()) + (row.async ? " blocks, referenced" : " blocks"));
        std::vector<const std::uint8_t*> blocks;
        std::size_t at = 0;
        for (const std::int32_t size : row.sizes) {
            blocks.push_back(bytes + at);
            at += static_cast<std::size_t>(size);
        }
        blocks.push_back(nullptr);
        std::vector<std::int32_t> sizes = row.sizes;
        sizes.push_back(0);
        const frame_scatter list{blocks.data(), sizes.data()};
        const std::uint16_t number = h.t.handle->async_high.sequence;
        if (row.async) {
            QELlib_send_send_video_scatter_async(h.get(), &scattered.frame, &list);
            QELlib_send_send_video_scatter_async(h.get(), nullptr, nullptr);  // waits for the job
        } else {
            QELlib_send_send_video_scatter(h.get(), &scattered.frame, &list);
        }
        const auto packs = h.recorder.take();
        ASSERT_EQ(packs.size(), 1u);
        const qel::reference::buffer_item* message = packs[0]->items[0].get();
        ASSERT_NE(message, nullptr);
        std::vector<std::uint8_t> sent;
        for (std::uint32_t i = 0; i < message->payload_part_count(); ++i)
            sent.insert(sent.end(), message->payload_data(i), message->payload_data(i) + message->payload_size(i));
        std::vector<std::uint8_t> expected(bytes, bytes + 300);
        std::uint64_t numbered = number;
        std::memcpy(expected.data() + 24, &numbered, 8);
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(std::memcmp(bytes, scattered.bytes.data(), scattered.bytes.size()), 0);
    }
    QELlib_send_set_video_async_completion(h.get(), nullptr, nullptr);
    {
        std::unique_lock lock(done.mutex);
        EXPECT_TRUE(done.signal.wait_for(lock, std::chrono::seconds(30), [&] { return done.calls >= 1; }));
    }
    h.t.handle->flush();
    ::munmap(page, static_cast<std::size_t>(page_size));
}

// A key frame owed for more than 100 ms (full stream) or 150 ms (proxy)
// warns once and announces slow key frames; a prompt one withdraws that.
// Zephrin frames settle a request without raising the change counter.
TEST(SendExports, KeyFrameTimingOnTheInjectedClock) {
    manual_clock clock;
    tapped_handle h(&clock);
    ASSERT_TRUE(h.get());
    qellib_send_context& c = *h.t.handle;
    const auto send = [&](const char* fourcc, bool key) {
        coded_video v(fourcc, 200, key);
        v.frame.width = 640;
        v.frame.height = 360;
        QELlib_send_send_video_v2(h.get(), &v.frame);
    };
    const auto capabilities = [&] {
        auto r = qel::test::connect_to(c.sender->port());
        return r ? qel::test::texts_until(*r, "<qel_capabilities").back() : std::string();
    };

    // The first key frame of all is never late: there was none before to go by.
    c.on_keyframe_request(keyframe_streams::high);
    clock.advance(5'000'000);
    EXPECT_EQ(standard_error_of([&] { send("H264", true); }), "");
    EXPECT_FALSE(c.is_keyframe_required(nullptr));

    // 120 ms on the full stream: one warning however many late frames go,
    // and receivers learn that key frames come slowly.
    c.on_keyframe_request(keyframe_streams::high);
    clock.advance(1'200'000);
    const std::string warned = standard_error_of([&] {
        send("H264", false);
        send("H264", false);
        send("H264", true);
    });
    EXPECT_EQ(warned, "I-Frame insertion must occur in less than 100 ms to be QEL|JW compliant\n");
    EXPECT_EQ(warned.size(), 72u);
    EXPECT_NE(capabilities().find("q_change_slow=\"true\""), std::string::npos);
    EXPECT_FALSE(c.is_keyframe_required(nullptr));

    // A key frame within 100 ms of the next request withdraws it.
    c.on_keyframe_request(keyframe_streams::high);
    clock.advance(500'000);
    EXPECT_EQ(standard_error_of([&] { send("H264", true); }), "");
    EXPECT_FALSE(c.keyframe_warned);
    EXPECT_NE(capabilities().find("q_change_slow=\"false\""), std::string::npos);

    // The proxy stream has 150 ms, and the same words when it is late.
    c.on_keyframe_request(keyframe_streams::low);
    clock.advance(1'200'000);
    EXPECT_EQ(standard_error_of([&] { send("h264", true); }), "");
    c.on_keyframe_request(keyframe_streams::low);
    clock.advance(1'600'000);
    EXPECT_EQ(standard_error_of([&] { send("h264", true); }), warned);

    // Zephrin: every frame is a key frame, and nobody waits for that news. The
    // capability readers above leave on the sender's own threads: once it has seen
    // them go, only the send could move the counter.
    send_connection_info info{};
    for (int i = 0; i < 100; ++i) {
        c.get_connection_info(&info, 100);
        if (info.connection_count == 0) break;
    }
    c.on_keyframe_request(keyframe_streams::high);
    c.get_connection_info(&info, 0);
    send("ZPN2", false);
    EXPECT_FALSE(c.is_keyframe_required(nullptr));
    EXPECT_FALSE(c.get_connection_info(&info, 0)) << "the counter did not move";
    h.recorder.take();
}

// Timecodes: synthesized on the family's own grid (a single field at half a
// frame), an application's timecode kept and re-anchoring that grid, and
// values at the ends of the 64-bit range carried through without overflow.
TEST(SendExports, TimecodesOnTheFamilyClocks) {
    manual_clock clock;
    tapped_handle h(&clock);
    ASSERT_TRUE(h.get());
    const auto timecode_of = [&](QELlib_video_frame_v2_t f) {
        QELlib_send_send_video_v2(h.get(), &f);
        const auto packs = h.recorder.take();
        qel::reference::video_info info;
        return packs.size() == 1 && only_video_info(*packs[0], info) ? info.timecode : -1;
    };
    coded_video v("ZPN2", 64);
    const std::int64_t first = timecode_of(v.frame);
    EXPECT_EQ(first % 166833, 0) << "the grid is whole frames since 1970";
    clock.advance(166833);
    EXPECT_EQ(timecode_of(v.frame) - first, 166833);
    v.frame.frame_format = QELlib_frame_format_field_0;
    clock.advance(83416);
    EXPECT_EQ(timecode_of(v.frame) - first, 166833 + 83416);
    const std::int64_t ahead = timecode_of(v.frame);
    EXPECT_EQ(timecode_of(v.frame) - ahead, (15 * 83416) / 16) << "ahead of the clock";

    coded_video low("zpn2", 64);
    low.frame.width = 640;
    low.frame.height = 360;
    low.frame.timecode = 1234;
    EXPECT_EQ(timecode_of(low.frame), 1234);
    for (const std::int64_t edge : {INT64_MAX - 1, INT64_MIN}) {
        low.frame.timecode = edge;
        EXPECT_EQ(timecode_of(low.frame), edge);
        low.frame.timecode = QELlib_send_timecode_synthesize;
        clock.advance(166833);
        EXPECT_NE(timecode_of(low.frame), -1) << "a synthesized timecode after " << edge;
    }
}

// A synchronous uncompressed frame of a format the exports refuse waits for
// the asynchronous frame before it, then sends nothing.
TEST(SendExports, RefusedUncompressedFrameWaitsLikeAFlush) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    std::vector<std::uint8_t> picture(64 * 36 * 2, 0x80);
    QELlib_video_frame_v2_t f = frame_of("UYVY");
    f.width = 64;
    f.height = 36;
    f.frame_format = QELlib_frame_format_progressive;
    f.timecode = QELlib_send_timecode_synthesize;
    f.data = picture.data();
    QELlib_send_send_video_async_v2(h.get(), &f);
    QELlib_video_frame_v2_t refused = f;
    refused.frame_format = 4;
    QELlib_send_send_video_v2(h.get(), &refused);
    const auto packs = h.recorder.take();
    EXPECT_FALSE(packs.empty()) << "the asynchronous frame went out before the refused one returned";
    for (const auto& p : packs) {
        qel::reference::video_info info;
        for (const auto& item : p->items)
            if (item && qel::reference::read_video_info(item->info_data(), item->info_size(), 5, 0, info)) {
                EXPECT_EQ(info.width, 64);
            }
    }
}

}  // namespace
