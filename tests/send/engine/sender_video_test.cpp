// Uncompressed pictures through the sender: every accepted layout, converted,
// compressed, and read back with our own decoder against the conversion
// kernels applied directly; the proxy geometry and its scaler; the split of an
// interleaved frame.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/zephrin/decoder.h"
#include "convert/rgb_to_yuv.h"
#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"
#include "network/info_header.h"
#include "send/engine/sender.h"
#include "send/engine/zpn_settings.h"
#include "send/sender_fixture.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::send {
namespace {

namespace zc = Processing::QEL::Codecs;

struct picture {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> uyvy;   // 2 x width bytes per row
    std::vector<std::uint8_t> alpha;  // width bytes per row, or empty
};

video_info info_of(const buffer_item& m) {
    video_info v;
    EXPECT_TRUE(read_video_info(m.info_data(), m.info_size(), 5, 0, v));
    return v;
}

// The message's picture through our decoder (a single field decodes as one field of its frame).
picture decode(const buffer_item& m) {
    const video_info v = info_of(m);
    picture out;
    out.width = v.width;
    out.height = v.height;
    out.uyvy.assign(static_cast<std::size_t>(2 * v.width) * v.height, 0);
    out.alpha.assign(static_cast<std::size_t>(v.width) * v.height, 0);
    const bool single_field = is_single_field(v.field_mode);
    zc::zephrin_decoder d{};
    EXPECT_TRUE(zc::zephrin_decoder_init_default(&d, zpn_type_digit(v.fourcc), v.width,
                                                 single_field ? 2 * v.height : v.height, false, !single_field));
    if (single_field) {
        zc::zephrin_decode_field(&d, m.payload_data(0), m.payload_size(0), out.uyvy.data(), out.alpha.data(),
                                 2 * v.width, v.field_mode == video_field_mode::field_0 ? 0 : 1);
    } else {
        zc::zephrin_decode_frame(&d, m.payload_data(0), m.payload_size(0), out.uyvy.data(), out.alpha.data(),
                                 2 * v.width);
    }
    EXPECT_FALSE(d.damaged);
    zc::zephrin_decoder_destroy(&d);
    if (v.fourcc != fourcc_zpn7) out.alpha.clear();
    return out;
}

// PSNR over every `step`-th byte from `first`.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t first,
            std::size_t step) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = first; i < a.size(); i += step, ++n) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Luma values that ramp and wrap, chroma in bands 8 lines high and 16 pixels
// wide: a chroma plane read from the wrong line shows at once.
std::uint8_t luma_at(int x, int y) { return static_cast<std::uint8_t>(16 + (x + 2 * y) % 220); }
std::uint8_t cb_at(int, int y) { return (y / 8) % 2 ? 70 : 190; }
std::uint8_t cr_at(int x, int) { return (x / 16) % 2 ? 168 : 88; }
std::uint8_t alpha_at(int x, int y) {
    return static_cast<std::uint8_t>(((x / 64) + (y / 64)) % 2 ? 255 : (x + y) % 200);
}

// One input layout: the planes the application hands over, and what the
// conversion kernels make of them at the evened size.
struct input {
    std::vector<std::uint8_t> bytes;
    frame_type frame;
    picture expected;
};

using input_maker = std::function<input(int width, int height)>;

input with_expected(input in, int width, int height) {
    in.expected.width = width & ~1;
    in.expected.height = height & ~1;
    in.expected.uyvy.assign(static_cast<std::size_t>(2 * in.expected.width) * in.expected.height, 0);
    return in;
}

input make_rgb(int width, int height, bool red_first, bool with_alpha, bool opaque) {
    input in;
    const int s = 4 * width;
    in.bytes.resize(static_cast<std::size_t>(s) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &in.bytes[static_cast<std::size_t>(y) * s + 4 * x];
            const std::uint8_t r = static_cast<std::uint8_t>(40 + (x + y) % 180);
            const std::uint8_t g = static_cast<std::uint8_t>((y / 8) % 2 ? 60 : 200);
            const std::uint8_t b = static_cast<std::uint8_t>(30 + (x / 16) % 2 * 150);
            p[0] = red_first ? r : b;
            p[1] = g;
            p[2] = red_first ? b : r;
            p[3] = with_alpha && !opaque ? alpha_at(x, y) : 255;
        }
    }
    in.frame.data = in.bytes.data();
    in.frame.stride = s;
    in = with_expected(std::move(in), width, height);
    auto& e = in.expected;
    if (with_alpha) {
        e.alpha.assign(static_cast<std::size_t>(e.width) * e.height, 0);
        bool all_opaque = false;
        (red_first ? convert_rgba_to_uyva : convert_bgra_to_uyva)(
            in.bytes.data(), s, e.uyvy.data(), 2 * e.width, e.alpha.data(), e.width, e.width, e.height, &all_opaque);
        if (all_opaque) e.alpha.clear();
    } else {
        (red_first ? convert_rgbx_to_uyvy : convert_bgrx_to_uyvy)(in.bytes.data(), s, e.uyvy.data(), 2 * e.width,
                                                                  e.width, e.height);
    }
    return in;
}

input make_uyvy(int width, int height, bool with_alpha, int stride, int alpha_stride) {
    input in;
    const std::size_t picture_bytes = static_cast<std::size_t>(stride) * height;
    in.bytes.assign(picture_bytes + static_cast<std::size_t>(alpha_stride) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &in.bytes[static_cast<std::size_t>(y) * stride + 2 * x];
            p[0] = x % 2 ? cr_at(x, y) : cb_at(x, y);
            p[1] = luma_at(x, y);
            if (with_alpha) in.bytes[picture_bytes + static_cast<std::size_t>(y) * alpha_stride + x] = alpha_at(x, y);
        }
    }
    in.frame.data = in.bytes.data();
    in.frame.stride = stride;
    if (with_alpha) {
        in.frame.alpha_data = in.bytes.data() + picture_bytes;
        in.frame.alpha_stride = alpha_stride;
    }
    in = with_expected(std::move(in), width, height);
    auto& e = in.expected;
    for (int y = 0; y < e.height; ++y)
        std::memcpy(&e.uyvy[static_cast<std::size_t>(y) * 2 * e.width], &in.bytes[static_cast<std::size_t>(y) * stride],
                    2 * e.width);
    if (with_alpha) {
        e.alpha.resize(static_cast<std::size_t>(e.width) * e.height);
        for (int y = 0; y < e.height; ++y)
            std::memcpy(&e.alpha[static_cast<std::size_t>(y) * e.width],
                        &in.bytes[picture_bytes + static_cast<std::size_t>(y) * alpha_stride], e.width);
    }
    return in;
}

// I420 (U after Y), YV12 (V after Y) and NV12, chroma of ceil(height / 2) lines.
input make_420(int width, int height, colorspace_type code) {
    input in;
    const int s = (width + 1) & ~1;
    const int chroma_lines = (height + 1) / 2;
    const std::size_t luma_bytes = static_cast<std::size_t>(s) * height;
    in.bytes.assign(luma_bytes + static_cast<std::size_t>(s) * chroma_lines, 0);
    std::uint8_t* first = in.bytes.data() + luma_bytes;
    std::uint8_t* second = first + static_cast<std::size_t>(chroma_lines) * (s / 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) in.bytes[static_cast<std::size_t>(y) * s + x] = luma_at(x, y);
    for (int cy = 0; cy < chroma_lines; ++cy) {
        for (int cx = 0; cx < s / 2; ++cx) {
            const std::uint8_t cb = cb_at(2 * cx, 2 * cy), cr = cr_at(2 * cx, 2 * cy);
            if (code == colorspace_type::nv12) {
                first[static_cast<std::size_t>(cy) * s + 2 * cx] = cb;
                first[static_cast<std::size_t>(cy) * s + 2 * cx + 1] = cr;
            } else {
                const bool u_first = code == colorspace_type::i420;
                (u_first ? first : second)[static_cast<std::size_t>(cy) * (s / 2) + cx] = cb;
                (u_first ? second : first)[static_cast<std::size_t>(cy) * (s / 2) + cx] = cr;
            }
        }
    }
    in.frame.data = in.bytes.data();
    in.frame.stride = s;
    in = with_expected(std::move(in), width, height);
    auto& e = in.expected;
    first = in.bytes.data() + luma_bytes;
    second = first + static_cast<std::size_t>(chroma_lines) * (s / 2);
    if (code == colorspace_type::nv12) {
        convert_nv12_to_uyvy(in.bytes.data(), s, first, s, e.uyvy.data(), 2 * e.width, e.width, e.height);
    } else {
        const bool u_first = code == colorspace_type::i420;
        convert_i420_to_uyvy(in.bytes.data(), s, u_first ? first : second, s / 2, u_first ? second : first, s / 2,
                             e.uyvy.data(), 2 * e.width, e.width, e.height);
    }
    return in;
}

// P216, and PA16 with its 16-bit alpha plane after the chroma.
input make_p216(int width, int height, bool with_alpha) {
    input in;
    const int s = 2 * ((width + 1) & ~1);
    const std::size_t plane = static_cast<std::size_t>(s) * height;
    in.bytes.assign(plane * (with_alpha ? 3 : 2), 0);
    auto put = [&](std::size_t at, std::uint8_t v) {
        const std::uint16_t wide = static_cast<std::uint16_t>(v << 8 | 0x5A);
        std::memcpy(&in.bytes[at], &wide, 2);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            put(static_cast<std::size_t>(y) * s + 2 * x, luma_at(x, y));
            put(plane + static_cast<std::size_t>(y) * s + 2 * x, x % 2 ? cr_at(x, y) : cb_at(x, y));
            if (with_alpha) put(2 * plane + static_cast<std::size_t>(y) * s + 2 * x, alpha_at(x, y));
        }
    }
    in.frame.data = in.bytes.data();
    in.frame.stride = s;
    if (with_alpha) in.frame.alpha_data = in.bytes.data() + 2 * plane;  // only a sign: the plane follows the chroma
    in = with_expected(std::move(in), width, height);
    auto& e = in.expected;
    const auto* words = reinterpret_cast<const std::uint16_t*>(in.bytes.data());
    convert_p216_to_uyvy(words, s, reinterpret_cast<const std::uint16_t*>(in.bytes.data() + plane), s, e.uyvy.data(),
                         2 * e.width, e.width, e.height);
    if (with_alpha) {
        e.alpha.assign(static_cast<std::size_t>(e.width) * e.height, 0);
        convert_alpha16_to_alpha8(reinterpret_cast<const std::uint16_t*>(in.bytes.data() + 2 * plane), s,
                                  e.alpha.data(), e.width, e.width, e.height);
    }
    return in;
}

// The field mode by its number, so that tables can also give numbers no mode has.
frame_type timed(frame_type f, std::int32_t field_mode = 0) {
    f.frame_rate_num = 30000;
    f.frame_rate_den = 1001;
    f.aspect_ratio = 16.0f / 9.0f;
    f.field_mode = static_cast<video_field_mode>(field_mode);
    f.timecode = 1234;
    f.timestamp = 5678;
    return f;
}

TEST(SenderVideo, EveryLayoutAtAnOddSizeMatchesTheConversionAfterDecoding) {
    constexpr int w = 1921, h = 1081;
    const struct {
        const char* name;
        colorspace_type code;
        input_maker make;
        std::uint32_t fourcc;
    } rows[] = {
        {"UYVY", colorspace_type::uyvy, [](int x, int y) { return make_uyvy(x, y, false, 2 * x, 0); }, fourcc_zpn2},
        {"UYVA", colorspace_type::uyvy, [](int x, int y) { return make_uyvy(x, y, true, 2 * x, x); }, fourcc_zpn7},
        // Alpha rows not half the picture stride apart are re-laid for the encoder.
        {"UYVA padded", colorspace_type::uyvy, [](int x, int y) { return make_uyvy(x, y, true, 2 * x + 64, x + 3); },
         fourcc_zpn7},
        {"BGRA", colorspace_type::bgra, [](int x, int y) { return make_rgb(x, y, false, true, false); }, fourcc_zpn7},
        {"BGRX", colorspace_type::bgrx, [](int x, int y) { return make_rgb(x, y, false, false, false); }, fourcc_zpn2},
        {"RGBA", colorspace_type::rgba, [](int x, int y) { return make_rgb(x, y, true, true, false); }, fourcc_zpn7},
        {"RGBX", colorspace_type::rgbx, [](int x, int y) { return make_rgb(x, y, true, false, false); }, fourcc_zpn2},
        {"I420", colorspace_type::i420, [](int x, int y) { return make_420(x, y, colorspace_type::i420); },
         fourcc_zpn2},
        {"YV12", colorspace_type::yv12, [](int x, int y) { return make_420(x, y, colorspace_type::yv12); },
         fourcc_zpn2},
        {"NV12", colorspace_type::nv12, [](int x, int y) { return make_420(x, y, colorspace_type::nv12); },
         fourcc_zpn2},
        {"P216", colorspace_type::p216, [](int x, int y) { return make_p216(x, y, false); }, fourcc_zpn2},
        {"PA16", colorspace_type::p216, [](int x, int y) { return make_p216(x, y, true); }, fourcc_zpn7},
        // Opaque pictures lose their alpha plane.
        {"BGRA opaque", colorspace_type::bgra, [](int x, int y) { return make_rgb(x, y, false, true, true); },
         fourcc_zpn2},
    };
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        input in = row.make(w, h);
        in.frame.width = w;
        in.frame.height = h;
        t.engine->send_video(timed(in.frame), row.code, "<frame n=\"1\"/>");
        auto packs = recorder.take();
        ASSERT_EQ(packs.size(), 1u);
        const buffer_item& high = *packs[0]->items[0];
        const video_info v = info_of(high);
        EXPECT_EQ(v.fourcc, row.fourcc);
        EXPECT_EQ(v.width, 1920);
        EXPECT_EQ(v.height, 1080);
        EXPECT_EQ(v.quality, 1);
        EXPECT_EQ(v.metadata, "<frame n=\"1\"/>");
        EXPECT_EQ(v.timecode, 1234);
        EXPECT_EQ(high.transport_hint().numerator, 1001);
        EXPECT_EQ(high.transport_hint().denominator, 30000);
        EXPECT_TRUE(high.flag0() && !high.flag1() && high.flag2());
        const picture got = decode(high);
        EXPECT_GT(psnr(got.uyvy, in.expected.uyvy, 1, 2), 38.0) << "luma";
        EXPECT_GT(psnr(got.uyvy, in.expected.uyvy, 0, 2), 38.0) << "chroma";
        EXPECT_EQ(got.alpha.empty(), in.expected.alpha.empty());
        if (!got.alpha.empty()) {
            EXPECT_GT(psnr(got.alpha, in.expected.alpha, 0, 1), 38.0) << "alpha";
        }

        ASSERT_TRUE(packs[0]->items[2]);
        const buffer_item& low = *packs[0]->items[2];
        const video_info lv = info_of(low);
        EXPECT_EQ(lv.width, 640);
        EXPECT_EQ(lv.height, 360);
        EXPECT_EQ(lv.quality, 0);
        EXPECT_EQ(lv.fourcc, row.fourcc);
        EXPECT_EQ(packs[0]->items[1].get(), nullptr);
        EXPECT_EQ(packs[0]->items[3].get(), nullptr);
    }
}

// Caller input no picture can have is refused without undefined behaviour: a P216 frame whose
// rows or planes do not start on whole words, a stride that does not double for the fields, a
// field rate past 32 bits. Next to them the frames that are fine still go out.
TEST(SenderVideo, OddWordsAndThirtyTwoBitExtremesAreRefusedOrSent) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);

    input p216 = make_p216(64, 16, true);
    p216.frame.width = 64;
    p216.frame.height = 16;
    std::vector<std::uint8_t> shifted(p216.bytes.size() + 1);
    std::memcpy(shifted.data() + 1, p216.bytes.data(), p216.bytes.size());
    frame_type odd_stride = timed(p216.frame);
    odd_stride.stride -= 1;
    frame_type odd_address = timed(p216.frame);
    odd_address.data = shifted.data() + 1;
    odd_address.alpha_data = shifted.data() + 1 + 2 * 128 * 16;
    for (const frame_type& f : {odd_stride, odd_address}) {
        t.engine->send_video(f, colorspace_type::p216, nullptr);
        EXPECT_TRUE(recorder.take().empty()) << "P216 at stride " << f.stride;
    }
    t.engine->send_video(timed(p216.frame), colorspace_type::p216, nullptr);
    EXPECT_EQ(recorder.take().size(), 1u) << "P216 from whole words";

    // Refused before a line is read: the buffer need not hold what the strides claim.
    const std::vector<std::uint8_t> small(1280 * 2 * 360, 128);
    const struct {
        const char* name;
        std::int32_t width, height, stride, field_mode, rate;
        std::size_t packs;
    } rows[] = {
        {"stride that does not double", 64, 16, INT32_MAX, 3, 30000, 0},
        {"negative stride that does not double", 64, 16, INT32_MIN, 3, 30000, 0},
        {"stride just past doubling", 64, 16, INT32_MAX / 2 + 1, 3, 30000, 0},
        {"field rate past 32 bits", 64, 16, 128, 1, INT32_MAX, 0},
        {"negative field rate past 32 bits", 64, 16, 128, 2, INT32_MIN, 0},
        {"field rate past 32 bits with a proxy", 1280, 360, 2560, 1, INT32_MAX / 2 + 1, 0},
        {"largest field rate", 1280, 360, 2560, 1, INT32_MAX / 2, 1},
        {"largest frame rate", 64, 16, 128, 0, INT32_MAX, 1},
        {"smallest frame rate", 64, 16, 128, 0, INT32_MIN, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        frame_type f;
        f.data = small.data();
        f.stride = row.stride;
        f.width = row.width;
        f.height = row.height;
        f = timed(f, row.field_mode);
        f.frame_rate_num = row.rate;
        t.engine->send_video(f, colorspace_type::uyvy, nullptr);
        const auto packs = recorder.take();
        ASSERT_EQ(packs.size(), row.packs);
        if (row.packs == 0) continue;
        const video_info v = info_of(*packs[0]->items[0]);
        EXPECT_EQ(v.frame_rate_n, row.rate);
        EXPECT_EQ(packs[0]->items[0]->transport_hint().denominator,
                  static_cast<std::int64_t>(row.rate) * (row.field_mode == 0 ? 1 : 2));
    }
}

// A stride below the bytes of a line, or below zero, is refused as an odd P216 stride is: the
// buffer holds exactly what the stride claims, so reading it as a line of the width would run
// past the caller's last row (or before its first).
TEST(SenderVideo, StridesBelowALineAreRefusedBeforeARowIsRead) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    constexpr std::int32_t width = 64, height = 16;
    const struct {
        const char* name;
        colorspace_type code;
        std::int32_t line;   // bytes of a line of the first plane
        double planes;       // the whole picture, in first planes
    } layouts[] = {
        {"UYVY", colorspace_type::uyvy, 2 * width, 1.0}, {"BGRA", colorspace_type::bgra, 4 * width, 1.0},
        {"RGBX", colorspace_type::rgbx, 4 * width, 1.0}, {"I420", colorspace_type::i420, width, 1.5},
        {"NV12", colorspace_type::nv12, width, 1.5},     {"P216", colorspace_type::p216, 2 * width, 2.0},
    };
    for (const auto& layout : layouts) {
        for (const std::int32_t stride : {layout.line - 2, -layout.line, layout.line}) {
            SCOPED_TRACE(std::string(layout.name) + " at stride " + std::to_string(stride));
            const auto claimed = static_cast<std::size_t>(layout.planes * std::abs(stride) * height);
            const std::vector<std::uint8_t> bytes(claimed, 128);
            frame_type f;
            f.data = bytes.data();
            f.stride = stride;
            f.width = width;
            f.height = height;
            t.engine->send_video(timed(f), layout.code, nullptr);
            EXPECT_EQ(recorder.take().size(), stride == layout.line ? 1u : 0u);
        }
    }
}

// The 1080p test card as a UYVY frame.
frame_type card_frame() {
    const test::test_card& card = test::hd_test_card();
    frame_type f;
    f.data = card.uyvy.data();
    f.stride = 2 * card.width;
    f.width = card.width;
    f.height = card.height;
    return timed(f);
}

TEST(SenderVideo, ProxyIsTheScaledPicture) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    const test::test_card& card = test::hd_test_card();
    t.engine->send_video(card_frame(), colorspace_type::uyvy, nullptr);
    auto packs = recorder.take();
    ASSERT_EQ(packs.size(), 1u);
    picture scaled;
    scaled.uyvy.assign(640 * 2 * 360, 0);
    scale_uyvy_bilinear(card.uyvy.data(), 2 * card.width, card.width, card.height, scaled.uyvy.data(), 1280, 640, 360);
    const picture got = decode(*packs[0]->items[2]);
    EXPECT_GT(psnr(got.uyvy, scaled.uyvy, 1, 2), 36.0);
    EXPECT_GT(psnr(got.uyvy, scaled.uyvy, 0, 2), 36.0);
    EXPECT_EQ(info_of(*packs[0]->items[2]).metadata, "");
}

// The proxy is made only while some receiver takes low-quality video: until then, and once the
// last such receiver went back to high quality or left, the low slot stays empty (the
// high-quality message is full-size: it never stands in). A receiver asking for low quality gets
// the proxy from the next picture on.
TEST(SenderVideo, TheProxyIsMadeOnlyWhileAReceiverTakesLowQuality) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder, {}, false);
    ASSERT_TRUE(t.engine);
    // The proxy's own picture, "none" for an empty low slot, "high" for the full-size message.
    const auto send_one = [&] {
        t.engine->send_video(card_frame(), colorspace_type::uyvy, nullptr);
        auto packs = recorder.take();
        EXPECT_EQ(packs.size(), 1u);
        if (packs.size() != 1u || !packs[0]->items[0]) return std::string("no picture");
        if (!packs[0]->items[2]) return std::string("none");
        if (packs[0]->items[0].get() == packs[0]->items[2].get()) return std::string("high");
        const video_info low = info_of(*packs[0]->items[2]);
        return std::to_string(low.width) + "x" + std::to_string(low.height) + " q" + std::to_string(low.quality);
    };
    // Counts come on the server's threads: waited for, with a bound nothing healthy comes near.
    const auto low_receivers_become = [&](std::int32_t n) {
        for (int i = 0; i < 2000 && t.owner.low_video != n; ++i) ::usleep(5000);
        return t.owner.low_video == n;
    };
    EXPECT_EQ(send_one(), "none") << "nobody connected";

    auto high_receiver = test::connect_to(t.engine->port());
    ASSERT_TRUE(high_receiver);
    ASSERT_TRUE(high_receiver->send_text("<qel_enabled_streams video=\"true\"/>"));
    auto low_receiver = test::connect_to(t.engine->port());
    ASSERT_TRUE(low_receiver);
    ASSERT_TRUE(low_receiver->send_text("<qel_video quality=\"low\"/>"));
    ASSERT_TRUE(low_receiver->send_text("<qel_enabled_streams video=\"true\"/>"));
    ASSERT_TRUE(low_receivers_become(1));
    EXPECT_EQ(send_one(), "640x360 q0");
    EXPECT_EQ(send_one(), "640x360 q0");

    ASSERT_TRUE(low_receiver->send_text("<qel_video quality=\"high\"/>"));
    ASSERT_TRUE(low_receivers_become(0));
    EXPECT_EQ(send_one(), "none") << "back to high quality";

    ASSERT_TRUE(low_receiver->send_text("<qel_video quality=\"low\"/>"));
    ASSERT_TRUE(low_receivers_become(1));
    EXPECT_EQ(send_one(), "640x360 q0");
    low_receiver->close();
    ASSERT_TRUE(low_receivers_become(0));
    EXPECT_EQ(send_one(), "none") << "the low-quality receiver left";
}

// The pictures a receiver is sent, as "WxH@timecode", until the one of timecode `last` (included);
// texts are skipped. Ends early when the connection goes quiet for the read's bound.
std::vector<std::string> pictures_until(test::raw_receiver& r, std::int64_t last) {
    std::vector<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto m = r.read_message();
        if (!m) break;
        if (m->header.type != message_video) continue;
        video_info v;
        if (!read_video_info(m->message->info_data(), m->message->info_size(), 5, 0, v)) {
            seen.emplace_back("unreadable");
            break;
        }
        seen.push_back(std::to_string(v.width) + "x" + std::to_string(v.height) + "@" + std::to_string(v.timecode));
        if (v.timecode == last) break;
    }
    return seen;
}

// A receiver that asks for low quality while another takes full quality is never sent a
// full-size picture: neither the picture being coded as its request arrives (planned without a
// proxy, handed to the fan-out after the receiver counts), nor the stored picture the resend
// thread gives a receiver that starts video. It takes the next proxy; a low-quality receiver
// that joins once a proxy is stored is given that proxy.
TEST(SenderVideo, ALowQualityReceiverIsSentNoFullSizePicture) {
    const struct {
        const char* name;
        bool during_coding;
    } cases[] = {{"joins between pictures", false}, {"joins while a picture is coded", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::pack_recorder recorder;
        test::sender_under_test t("", "Cam", nullptr, false, &recorder, {}, false);
        ASSERT_TRUE(t.engine);
        std::int64_t picture = 0;
        const auto send_picture = [&] {
            frame_type f = card_frame();
            f.timecode = ++picture;
            t.engine->send_video(f, colorspace_type::uyvy, nullptr);
        };
        const auto video_receiver = [&](const char* quality) {
            auto r = test::connect_to(t.engine->port());
            if (!r) return r;
            r->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>");
            r->send_text(std::string("<qel_video quality=\"") + quality + "\"/>");
            r->send_text("<qel_enabled_streams video=\"true\"/>");
            return r;
        };
        // Counts come on the server's threads: waited for, with a bound nothing healthy comes near.
        const auto low_receivers_become = [&](std::int32_t n) {
            for (int i = 0; i < 2000 && t.owner.low_video != n; ++i) ::usleep(5000);
            return t.owner.low_video == n;
        };

        auto high = video_receiver("high");
        ASSERT_TRUE(high);
        send_picture();
        EXPECT_EQ(pictures_until(*high, 1), std::vector<std::string>{"1920x1080@1"});

        std::unique_ptr<test::raw_receiver> low;
        if (c.during_coding) {
            // Joins after picture 2 was planned without a proxy, before its fan-out.
            recorder.before_fan_out = [&] {
                recorder.before_fan_out = nullptr;
                low = video_receiver("low");
                EXPECT_TRUE(low_receivers_become(1));
            };
            send_picture();
            ASSERT_TRUE(low);
        } else {
            low = video_receiver("low");
            ASSERT_TRUE(low);
            ASSERT_TRUE(low_receivers_become(1));
            // A receiver that starts video after it is served by the same pass of the resend
            // thread or a later one: once it has picture 1, the low one was offered it too.
            auto witness = video_receiver("high");
            ASSERT_TRUE(witness);
            EXPECT_EQ(pictures_until(*witness, 1), std::vector<std::string>{"1920x1080@1"});
        }
        send_picture();
        const std::string proxy = "640x360@" + std::to_string(picture);
        EXPECT_EQ(pictures_until(*low, picture), std::vector<std::string>{proxy});

        // Now a proxy is stored, and a receiver that starts low-quality video is given it.
        auto late = video_receiver("low");
        ASSERT_TRUE(late);
        EXPECT_EQ(pictures_until(*late, picture), std::vector<std::string>{proxy});
        recorder.take();  // the messages go back to the sender's pools before it ends
    }
}

// The proxy is scaled in bands by the slice workers as the high-quality coder leaves them: its
// message must be the one the whole picture scaled at once gives, in every shape the bands can
// take (a partial last band, a right edge, an alpha plane, two fields of one frame).
TEST(SenderVideo, ProxyScaledInBandsIsTheWholePictureScaledByteForByte) {
    const struct {
        int width, height, field_mode;
        bool alpha;
    } cases[] = {{1920, 1080, 0, false}, {1000, 566, 0, true}, {1920, 1080, 3, false}, {722, 487, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " mode " << c.field_mode
                                        << (c.alpha ? " with alpha" : ""));
        test::pack_recorder recorder;
        test::sender_under_test t("", "Cam", nullptr, false, &recorder);
        ASSERT_TRUE(t.engine);
        const int stride = 2 * c.width;
        input in = make_uyvy(c.width, c.height, c.alpha, stride, c.alpha ? stride / 2 : 0);
        in.frame.width = c.width;
        in.frame.height = c.height;
        const frame_type sent = timed(in.frame, c.field_mode);
        t.engine->send_video(sent, colorspace_type::uyvy, nullptr);
        const auto packs = recorder.take();
        const int pictures = c.field_mode == 3 ? 2 : 1;
        ASSERT_EQ(packs.size(), static_cast<std::size_t>(pictures));

        // The same pictures through a low-quality encoder of their own, scaled whole.
        zpn_encoder_slot reference;
        const zpn_codec_settings settings;
        for (int i = 0; i < pictures; ++i) {
            frame_type source = sent;
            if (c.field_mode == 3) {
                source.field_mode = i == 0 ? video_field_mode::field_0 : video_field_mode::field_1;
                source.data += i * stride;
                source.stride *= 2;
                source.height /= 2;
                if (source.alpha_data != nullptr) {
                    source.alpha_data += i * source.alpha_stride;
                    source.alpha_stride *= 2;
                }
            }
            const proxy_size size = low_quality_size(source.width, source.height, source.field_mode);
            ASSERT_GT(size.width, 0);
            std::vector<std::uint8_t> scaled(static_cast<std::size_t>(2 * size.width) * size.height);
            std::vector<std::uint8_t> scaled_alpha(static_cast<std::size_t>(size.width) * size.height);
            scale_uyvy_bilinear(source.data, source.stride, source.width, source.height, scaled.data(),
                                2 * size.width, size.width, size.height);
            if (c.alpha)
                scale_plane_bilinear(source.alpha_data, source.alpha_stride, source.width, source.height,
                                     scaled_alpha.data(), size.width, size.width, size.height);
            const std::int32_t rate = source.frame_rate_num * (is_single_field(source.field_mode) ? 2 : 1);
            const std::uint32_t fourcc = apply_zpn_mode(
                settings, choose_zpn_fourcc(size.width, size.height, video_field_mode::progressive, c.alpha));
            std::lock_guard lock(reference.lock);
            ASSERT_TRUE(reference.configure(size.width, size.height, rate, source.frame_rate_den,
                                            video_field_mode::progressive, fourcc, &settings));
            std::vector<std::uint8_t> coded(zpn_max_frame_size(size.width, size.height, c.alpha));
            const std::size_t n =
                reference.encode(scaled.data(), 2 * size.width, c.alpha ? scaled_alpha.data() : nullptr,
                                 video_field_mode::progressive, coded.data(), coded.size());
            ASSERT_GT(n, 0u);
            coded.resize(n);
            const buffer_item& low = *packs[static_cast<std::size_t>(i)]->items[2];
            EXPECT_EQ(info_of(low).fourcc, fourcc);
            const std::vector<std::uint8_t> got(low.payload_data(0), low.payload_data(0) + low.payload_size(0));
            EXPECT_TRUE(got == coded) << "picture " << i;
        }
    }
}

// A sender codes its pictures on the calling thread and three slice workers, and their proxies
// on "qels:lowQ" and three of its own: no coding thread is started that codes nothing.
TEST(SenderVideo, ThreeSliceWorkersCodeEachOfASendersPictures) {
    const auto slice_workers = [] {
        const std::vector<std::string> names = test::thread_names();
        return std::count(names.begin(), names.end(), "zpnc");
    };
    const auto before = slice_workers();
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    input in = make_uyvy(1920, 1080, false, 3840, 0);
    in.frame.width = 1920;
    in.frame.height = 1080;
    t.engine->send_video(timed(in.frame), colorspace_type::uyvy, nullptr);
    t.engine->send_video(timed(in.frame, 3), colorspace_type::uyvy, nullptr);
    EXPECT_EQ(recorder.take().size(), 3u);
    EXPECT_EQ(slice_workers(), before + 6);
}

TEST(SenderVideo, InterleavedFrameGoesAsTwoFields) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    input in = make_uyvy(1920, 1080, false, 3840, 0);
    in.frame.width = 1920;
    in.frame.height = 1080;
    t.engine->send_video(timed(in.frame, 3), colorspace_type::uyvy, "<m/>");
    auto packs = recorder.take();
    ASSERT_EQ(packs.size(), 2u);
    for (int field = 0; field < 2; ++field) {
        SCOPED_TRACE(field);
        const buffer_item& high = *packs[field]->items[0];
        const video_info v = info_of(high);
        EXPECT_EQ(v.field_mode, field == 0 ? video_field_mode::field_0 : video_field_mode::field_1);
        EXPECT_EQ(v.width, 1920);
        EXPECT_EQ(v.height, 540);
        EXPECT_EQ(v.frame_rate_n, 30000);
        EXPECT_EQ(v.metadata, field == 0 ? "<m/>" : "");
        EXPECT_EQ(v.timecode, 1234);
        EXPECT_EQ(high.transport_hint().denominator, 60000);
        std::vector<std::uint8_t> lines(static_cast<std::size_t>(3840) * 540);
        for (int y = 0; y < 540; ++y)
            std::memcpy(&lines[static_cast<std::size_t>(y) * 3840],
                        &in.bytes[static_cast<std::size_t>(2 * y + field) * 3840], 3840);
        const picture got = decode(high);
        EXPECT_GT(psnr(got.uyvy, lines, 1, 2), 38.0);
        EXPECT_GT(psnr(got.uyvy, lines, 0, 2), 38.0);

        const video_info lv = info_of(*packs[field]->items[2]);
        EXPECT_EQ(lv.field_mode, video_field_mode::progressive);
        EXPECT_EQ(lv.width, 640);
        EXPECT_EQ(lv.height, 360);
        EXPECT_EQ(lv.frame_rate_n, 60000);
        EXPECT_EQ(lv.metadata, field == 0 ? "<m/>" : "");
    }
}

TEST(SenderVideo, SmallThinAndRefusedPictures) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    const std::vector<std::uint8_t> bytes(640 * 2 * 700 + 64, 128);
    auto frame = [&](int w, int h, int field_mode = 0) {
        frame_type f;
        f.data = bytes.data();
        f.stride = 2 * w;
        f.width = w;
        f.height = h;
        return timed(f, field_mode);
    };
    // A picture that fits needs no proxy: one message serves both qualities.
    t.engine->send_video(frame(640, 640), colorspace_type::uyvy, nullptr);
    auto packs = recorder.take();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->items[0].get(), packs[0]->items[2].get());
    EXPECT_EQ(info_of(*packs[0]->items[0]).quality, 1);

    // Too thin to scale: no proxy either, and no division by a zero size.
    for (auto [w, h] : {std::pair{1920, 2}, std::pair{2, 700}}) {
        const std::vector<std::uint8_t> thin(static_cast<std::size_t>(2 * w) * h, 100);
        frame_type f = frame(w, h);
        f.data = thin.data();
        t.engine->send_video(f, colorspace_type::uyvy, nullptr);
        packs = recorder.take();
        ASSERT_EQ(packs.size(), 1u) << w << "x" << h;
        EXPECT_EQ(packs[0]->items[0].get(), packs[0]->items[2].get());
    }

    // Dropped: too small, an unknown layout, a compressed code, an unknown field mode, no data,
    // a size whose compressed bound passes 32 bits.
    t.engine->send_video(frame(2, 1), colorspace_type::uyvy, nullptr);
    t.engine->send_video(frame(64, 64), colorspace_type::zpn0, nullptr);
    t.engine->send_video(frame(64, 64), static_cast<colorspace_type>(16), nullptr);
    t.engine->send_video(frame(64, 64, 4), colorspace_type::uyvy, nullptr);
    t.engine->send_video(frame(64, 64, -1), colorspace_type::uyvy, nullptr);
    frame_type none = frame(64, 64);
    none.data = nullptr;
    t.engine->send_video(none, colorspace_type::uyvy, nullptr);
    t.engine->send_video(frame(40000, 40000), colorspace_type::uyvy, nullptr);
    EXPECT_TRUE(recorder.take().empty());

    // A single field keeps an odd height; an ill-formed text becomes the empty one.
    t.engine->send_video(frame(64, 7, 1), colorspace_type::uyvy, "<open>");
    packs = recorder.take();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(info_of(*packs[0]->items[0]).height, 7);
    EXPECT_EQ(info_of(*packs[0]->items[0]).metadata, "");
}

TEST(SenderProxy, GeometryTable) {
    const struct {
        int w, h, field_mode, tw, th;
    } rows[] = {
        {1920, 1080, 0, 640, 360}, {1920, 540, 1, 640, 360}, {720, 1280, 0, 360, 640}, {640, 480, 0, 0, 0},
        {640, 640, 0, 0, 0},       {640, 240, 2, 640, 240},  {720, 243, 1, 640, 243},  {3840, 2160, 0, 640, 360},
        {1080, 1920, 0, 360, 640}, {1920, 2, 0, 0, 0},       {2, 700, 0, 0, 0},        {700, 4, 0, 640, 2},
    };
    for (const auto& r : rows) {
        const proxy_size s = low_quality_size(r.w, r.h, static_cast<video_field_mode>(r.field_mode));
        EXPECT_EQ(s.width, r.tw) << r.w << "x" << r.h << " mode " << r.field_mode;
        EXPECT_EQ(s.height, r.th) << r.w << "x" << r.h << " mode " << r.field_mode;
    }
}

// The scalers' formula written out one sample at a time.
std::uint8_t reference_sample(const std::vector<std::uint8_t>& src, int stride, int sh, int bytes_per_pixel, int offset,
                              std::int64_t p, std::int64_t y) {
    const std::int64_t line = y >> 16;
    const std::int64_t next = sh == 1 ? line : line + 1;
    const std::int64_t fy = sh == 1 ? 0 : (y >> 8) & 255;
    const std::int64_t k = p >> 16, fx = (p >> 8) & 255;
    auto at = [&](std::int64_t row, std::int64_t pixel) {
        return std::int64_t{src[static_cast<std::size_t>(row * stride + pixel * bytes_per_pixel + offset)]};
    };
    const std::int64_t top = at(line, k + 1) * fx + at(line, k) * (256 - fx);
    const std::int64_t bottom = at(next, k + 1) * fx + at(next, k) * (256 - fx);
    return static_cast<std::uint8_t>((bottom * fy + top * (256 - fy)) >> 16);
}

TEST(SenderProxy, ScalersAreBitExactWithTheirFormula) {
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        const int sw = 2 + 2 * static_cast<int>(random() % 200), sh = 1 + static_cast<int>(random() % 150);
        const int dw = 2 + 2 * static_cast<int>(random() % (sw / 2)), dh = 1 + static_cast<int>(random() % sh);
        SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) + "x" +
                     std::to_string(dh));
        const int stride = 2 * sw + 6, plane_stride = sw + 3;
        std::vector<std::uint8_t> uyvy(static_cast<std::size_t>(stride) * sh),
            plane(static_cast<std::size_t>(plane_stride) * sh);
        for (auto& b : uyvy) b = static_cast<std::uint8_t>(random());
        for (auto& b : plane) b = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> out(static_cast<std::size_t>(2 * dw) * dh),
            out_plane(static_cast<std::size_t>(dw) * dh);
        scale_uyvy_bilinear(uyvy.data(), stride, sw, sh, out.data(), 2 * dw, dw, dh);
        scale_plane_bilinear(plane.data(), plane_stride, sw, sh, out_plane.data(), dw, dw, dh);
        const std::int64_t sx = ((std::int64_t{sw} << 16) - 1) / dw, sy = ((std::int64_t{sh} << 16) - 1) / dh;
        int wrong = 0;
        for (int i = 0; i < dh; ++i) {
            const std::int64_t y = i * sy;
            for (int j = 0; j < dw; ++j) {
                // Luma at 2j + 1; the pair's chroma unfiltered from the top line.
                const std::int64_t x = (j / 2) * 2 * sx + (j % 2) * sx;
                wrong += out[static_cast<std::size_t>(i) * 2 * dw + 2 * j + 1] !=
                         reference_sample(uyvy, stride, sh, 2, 1, x, y);
                const std::int64_t pair_x = (j / 2) * 2 * sx;
                const std::int64_t even_pixel = (pair_x >> 16) & ~1;
                wrong += out[static_cast<std::size_t>(i) * 2 * dw + 2 * j] !=
                         uyvy[static_cast<std::size_t>((y >> 16) * stride + 2 * even_pixel + 2 * (j % 2))];
                wrong += out_plane[static_cast<std::size_t>(i) * dw + j] !=
                         reference_sample(plane, plane_stride, sh, 1, 0, j * sx, y);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The bands the slice coder reports cover each proxy row once, and rows scaled band by band are
// the rows scaled at once: every geometry, every way of cutting it into bands.
TEST(SenderProxy, RowsScaledInBandsAreThePictureScaledWhole) {
    std::mt19937 random(11);
    for (int round = 0; round < 80; ++round) {
        const int sw = 2 + 2 * static_cast<int>(random() % 300), sh = 1 + static_cast<int>(random() % 400);
        const int dw = 2 + 2 * static_cast<int>(random() % (sw / 2)), dh = 1 + static_cast<int>(random() % sh);
        const int band = round % 3 == 0 ? 16 : 1 + static_cast<int>(random() % 40);
        SCOPED_TRACE(testing::Message() << sw << "x" << sh << " -> " << dw << "x" << dh << " in bands of " << band);
        const int stride = 2 * sw + 4, plane_stride = sw + 1;
        std::vector<std::uint8_t> uyvy(static_cast<std::size_t>(stride) * sh + 8),
            plane(static_cast<std::size_t>(plane_stride) * sh + 8);
        for (auto& b : uyvy) b = static_cast<std::uint8_t>(random());
        for (auto& b : plane) b = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> whole(static_cast<std::size_t>(2 * dw) * dh), whole_plane(std::size_t(dw) * dh);
        scale_uyvy_bilinear(uyvy.data(), stride, sw, sh, whole.data(), 2 * dw, dw, dh);
        scale_plane_bilinear(plane.data(), plane_stride, sw, sh, whole_plane.data(), dw, dw, dh);

        std::vector<std::uint8_t> pieces(whole.size(), 0), pieces_plane(whole_plane.size(), 0);
        std::vector<int> told(static_cast<std::size_t>(dh), 0);
        // Bands in a scrambled order, as four slices finish them.
        std::vector<int> starts;
        for (int line = 0; line < sh; line += band) starts.push_back(line);
        std::shuffle(starts.begin(), starts.end(), random);
        for (const int line : starts) {
            const int lines = std::min(band, sh - line);
            const int first = first_scaled_row_reaching(sh, dh, line);
            const int end = first_scaled_row_reaching(sh, dh, line + lines);
            for (int i = first; i < end; ++i) ++told[static_cast<std::size_t>(i)];
            scale_uyvy_bilinear_rows(uyvy.data(), stride, sw, sh, pieces.data(), 2 * dw, dw, dh, first, end);
            scale_plane_bilinear_rows(plane.data(), plane_stride, sw, sh, pieces_plane.data(), dw, dw, dh, first,
                                      end);
        }
        EXPECT_EQ(std::count(told.begin(), told.end(), 1), dh);
        EXPECT_TRUE(pieces == whole);
        EXPECT_TRUE(pieces_plane == whole_plane);
    }
}

}  // namespace
}  // namespace qel::reference::send
