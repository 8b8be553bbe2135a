/*
 * Drives the compress and decompress ports end to end: a test card goes in as raw pixels, comes
 * out as a coded unit, and is decoded into the output layouts for comparison. A port is used in
 * two steps: set_input takes a picture or unit and announces what it will give, then get_output
 * fills the caller's buffer, in another layout if the caller changed the announced FourCC. Lossy
 * round trips are held to PSNR floors, while comparisons between two decodes of the same unit are
 * byte exact. Other tests cover refused input, the factory's choice of port, the settings text and
 * the bit rate model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec_factory.h"
#include "codecs/zephrin_compress_port.h"
#include "codecs/zephrin_decompress_port.h"
#include "convert/alpha_kernels.h"
#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"
#include "support/zephrin_test_card.h"

namespace Processing::QEL::Codecs {
namespace {

using details::video_codec_impl::zephrin::compress_port;
using details::video_codec_impl::zephrin::decompress_port;
using details::video_codec_impl::zephrin::parse_compress_settings;

// The FourCC here names the family alone, so the port picks the kind itself: the matrix test
// expects ZPN7 for input with alpha and ZPN2 without.
constexpr const char* auto_settings = "<compress><FourCC>ZPN</FourCC><Q>auto</Q></compress>";

// All n bytes weigh the same, whether luma, chroma, colour or alpha. Identical buffers give 99
// instead of a division by zero. An error of one level in every byte gives 10*log10(65025), about
// 48.1 dB, which helps to judge the floors of 30 and 35 used below.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Takes the FourCC as an array of five chars, four letters and the terminator, which is why
// callers holding a plain pointer have to cast it. Raw pictures need the settings in the metadata
// to get a compress port; descriptors of coded units pass nullptr instead.
video_frame_desc picture_desc(const char (&fourcc)[5], int w, int h, const char* metadata = auto_settings) {
    video_frame_desc d;
    d.fourcc = make_fourcc(fourcc);
    d.width = w;
    d.height = h;
    d.metadata = metadata;
    return d;
}

// Rows of a layout packed, and the bytes of all its planes for a picture of that width and h lines.
int packed_stride(const std::string& layout, int w) {
    // The stride is that of the first plane, in bytes. P216 and PA16 have one 16-bit sample per
    // pixel in a plane row, hence 2 * w. Anything not named falls through to four bytes a pixel,
    // so planar or YUY2 names must not be passed.
    if (layout == "RGB ") return 3 * w;
    if (layout == "UYVY" || layout == "UYVA" || layout == "P216" || layout == "PA16") return 2 * w;
    return 4 * w;
}
size_t packed_size(const std::string& layout, int w, int h) {
    const size_t plane = size_t(packed_stride(layout, w)) * size_t(h);
    // The alpha plane has one byte per pixel, half of a UYVY row: 64x32 takes 4096 + 2048 = 6144
    // bytes. P216 has two planes of equal size, and PA16 adds a third for 16-bit alpha.
    if (layout == "UYVA") return plane + plane / 2;
    if (layout == "P216") return 2 * plane;
    if (layout == "PA16") return 3 * plane;
    return plane;
}

// Compresses one picture through the factory's port and returns the coded unit.
std::vector<uint8_t> compress(const video_frame_desc& in, const uint8_t* data, int stride, video_frame_desc* coded) {
    // The checks in this helper are EXPECT, since googletest's ASSERT macros can't be used in a
    // function that returns a value. Without a codec the result is empty and *coded stays as it
    // was, so callers assert on the unit before they use it.
    auto codec = make_video_codec(&in, data, stride, codec_flag_ffmpeg);
    EXPECT_NE(dynamic_cast<compress_port*>(codec.get()), nullptr);
    if (!codec) return {};
    video_frame_desc out;
    EXPECT_TRUE(codec->set_input(&out, &in, data, stride));
    // set_input must come first: the size it announces is what the output buffer has to hold. The
    // same descriptor later goes to the decompress port through *coded.
    std::vector<uint8_t> bytes(out.data_size);
    video_frame_desc next;
    EXPECT_TRUE(codec->get_output(&next, &out, bytes.data(), int64_t(bytes.size())));
    *coded = out;
    return bytes;
}

// The test card in every layout the compress port takes.
struct input_picture {
    // Must point at four letters and a terminator, because the matrix test reads it as an array of
    // five chars.
    const char* fourcc;
    bool alpha;
    std::vector<uint8_t> bytes;
    // Bytes per row of the first plane; for NV12 and YV12 that is the luma width, w.
    int stride;
};

// Derives each layout from the same UYVY card, so one reference serves all inputs. NV12 and YV12
// hold half the chroma lines, so width and height must be even for the sizes and plane offsets to
// be exact.
std::vector<input_picture> inputs_of(const qel::test::test_card& card) {
    const int w = card.width, h = card.height;
    std::vector<input_picture> v;
    v.push_back({"UYVY", false, card.uyvy, 2 * w});
    std::vector<uint8_t> uyva = card.uyvy;
    // UYVA is the UYVY picture followed directly by the alpha plane, whose rows are w bytes, half
    // the picture's stride.
    uyva.insert(uyva.end(), card.alpha.begin(), card.alpha.end());
    v.push_back({"UYVA", true, uyva, 2 * w});
    std::vector<uint8_t> yuy2(card.uyvy.size());
    swap_yuy2_uyvy(card.uyvy.data(), 2 * w, yuy2.data(), 2 * w, w, h);
    v.push_back({"YUY2", false, yuy2, 2 * w});
    std::vector<uint8_t> bgra(size_t(4) * w * h);
    convert_uyva_to_bgra(card.uyvy.data(), 2 * w, card.alpha.data(), w, bgra.data(), 4 * w, w, h, 709);
    v.push_back({"BGRA", true, bgra, 4 * w});
    std::vector<uint8_t> bgrx(size_t(4) * w * h);
    convert_uyvy_to_bgrx(card.uyvy.data(), 2 * w, bgrx.data(), 4 * w, w, h, 709);
    v.push_back({"BGRX", false, bgrx, 4 * w});
    v.push_back({"BGR ", false, bgrx, 4 * w});  // alpha-weighted BGRA, opaque here
    std::vector<uint8_t> ayuv(size_t(4) * w * h);
    convert_uyva_to_ayuv(card.uyvy.data(), 2 * w, card.alpha.data(), w, ayuv.data(), 4 * w, w, h);
    v.push_back({"AYUV", true, ayuv, 4 * w});
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
    convert_uyvy_to_nv12(card.uyvy.data(), 2 * w, nv12.data(), w, nv12.data() + size_t(w) * h, w, w, h);
    v.push_back({"NV12", false, nv12, w});
    std::vector<uint8_t> yv12(size_t(w) * h * 3 / 2);
    // YV12 stores Cr before Cb, whereas the I420 conversion takes the Cb pointer first, so the two
    // are passed crosswise. For 256x128, Cr starts at byte 32768 and Cb 8192 bytes later, at
    // 40960.
    uint8_t* cr = yv12.data() + size_t(w) * h;
    uint8_t* cb = cr + size_t(w / 2) * (h / 2);
    convert_uyvy_to_i420(card.uyvy.data(), 2 * w, yv12.data(), w, cb, w / 2, cr, w / 2, w, h);
    v.push_back({"YV12", false, yv12, w});
    return v;
}

// Every input layout compressed, then decompressed into every output layout, against the card
// converted straight into that layout.
TEST(ZephrinPorts, CompressDecompressMatrixMeetsPsnrFloors) {
    const int w = 256, h = 128;
    const auto card = qel::test::make_test_card(w, h);
    const char* outputs[] = {"UYVY", "UYVA", "P216", "PA16", "BGRA", "RGBA", "BGRX", "RGBX", "RGB "};
    for (const input_picture& input : inputs_of(card)) {
        video_frame_desc in = picture_desc(*reinterpret_cast<const char(*)[5]>(input.fourcc), w, h);
        in.has_alpha = input.alpha;
        video_frame_desc coded;
        auto unit = compress(in, input.bytes.data(), input.stride, &coded);
        ASSERT_FALSE(unit.empty()) << input.fourcc;
        EXPECT_EQ(coded.fourcc, make_fourcc(input.alpha ? "ZPN7" : "ZPN2"));
        for (const char* o : outputs) {
            const uint32_t out_fourcc = make_fourcc(*reinterpret_cast<const char(*)[5]>(o));
            // A new port for each output layout keeps one conversion from leaning on state left by
            // the one before.
            decompress_port port(&coded, unit.data(), int64_t(unit.size()), 0);
            ASSERT_FALSE(port.failed);
            video_frame_desc announced, next;
            ASSERT_TRUE(port.set_input(&announced, &coded, unit.data(), int64_t(unit.size())));
            // The port announces its own choice of layout. The caller asks for another by changing
            // the FourCC in a copy of that descriptor and leaving the size as announced.
            video_frame_desc wanted = announced;
            wanted.fourcc = out_fourcc;
            // Among these outputs only the RGB family starts with R or B. A trailing space marks
            // the three-byte form; the YUV layouts count two bytes per pixel in their first plane.
            const bool rgb = o[0] == 'R' || o[0] == 'B';
            const int bpp = rgb ? (o[3] == ' ' ? 3 : 4) : 2;
            const int stride = bpp * w;
            // Three planes of full stride is what PA16, the largest layout here, needs. The others
            // leave the rest of the buffer unused.
            std::vector<uint8_t> dst(size_t(stride) * h * 3, 0);
            ASSERT_TRUE(port.get_output(&next, &wanted, dst.data(), stride)) << o;
            EXPECT_EQ(next.width, 0);

            std::vector<uint8_t> expect(size_t(stride) * h), got(size_t(stride) * h);
            std::vector<uint8_t> alpha_got(size_t(w) * h);
            bool has_alpha_out = false;
            if (!rgb) {
                if (o[0] == 'P') {
                    const auto* y16 = reinterpret_cast<const uint16_t*>(dst.data());
                    // Brought back to eight bits so that one UYVY reference serves both depths.
                    // The strides are in bytes but the pointers step in 16-bit samples, so w * h
                    // samples skip the 2 * w * h bytes of the luma plane.
                    convert_p216_to_uyvy(y16, stride, y16 + size_t(w) * h, stride, got.data(), 2 * w, w, h);
                    if (o[1] == 'A')
                        convert_alpha16_to_alpha8(y16 + size_t(2) * w * h, stride, alpha_got.data(), w, w, h);
                } else {
                    // For UYVY output the second copy picks up only the zero fill, which does no
                    // harm because has_alpha_out stays false.
                    std::copy(dst.begin(), dst.begin() + ptrdiff_t(got.size()), got.begin());
                    std::copy(dst.begin() + ptrdiff_t(got.size()),
                              dst.begin() + ptrdiff_t(got.size() + alpha_got.size()), alpha_got.begin());
                }
                // UYVA has its A in the last place, PA16 in the second.
                has_alpha_out = o[3] == 'A' || o[1] == 'A';
                expect = card.uyvy;
            } else {
                got.assign(dst.begin(), dst.begin() + ptrdiff_t(got.size()));
                // Alpha is expected in the fourth byte only if the input had it and the layout
                // names it. In the other cases the reference is converted from the UYVY samples
                // alone.
                const bool straight_alpha = input.alpha && (o[3] == 'A');
                if (straight_alpha && o[0] == 'B')
                    convert_uyva_to_bgra(card.uyvy.data(), 2 * w, card.alpha.data(), w, expect.data(), stride, w, h,
                                         709);
                else if (straight_alpha)
                    convert_uyva_to_rgba(card.uyvy.data(), 2 * w, card.alpha.data(), w, expect.data(), stride, w, h,
                                         709);
                else if (std::string(o) == "BGRA" || std::string(o) == "BGRX")
                    convert_uyvy_to_bgra(card.uyvy.data(), 2 * w, expect.data(), stride, w, h, 709);
                else if (o[0] == 'R' && o[1] == 'G' && o[3] != ' ')
                    convert_uyvy_to_rgba(card.uyvy.data(), 2 * w, expect.data(), stride, w, h, 709);
                else
                    convert_uyvy_to_rgb(card.uyvy.data(), 2 * w, expect.data(), stride, w, h, 709);
            }
            const double colour = psnr(got.data(), expect.data(), expect.size());
            EXPECT_GT(colour, 30.0) << input.fourcc << " -> " << o;
            // Separate alpha planes are measured here. BGRA and RGBA carry alpha between the
            // colour bytes, so the colour figure above already includes it.
            if (has_alpha_out && input.alpha) {
                EXPECT_GT(psnr(alpha_got.data(), card.alpha.data(), card.alpha.size()), 30.0)
                    << input.fourcc << " -> " << o;
            }
        }
    }
}

TEST(ZephrinPorts, DecompressAnnouncesAndRefuses) {
    const auto card = qel::test::make_test_card(64, 32);
    video_frame_desc coded;
    auto unit = compress(picture_desc("UYVY", 64, 32), card.uyvy.data(), 128, &coded);
    decompress_port port(&coded, unit.data(), int64_t(unit.size()), 0);
    video_frame_desc out, next;
    std::vector<uint8_t> dst(64 * 32 * 4);
    // The request copies the coded picture's size and replaces only the FourCC, so the height and
    // stride can then be spoiled one at a time.
    video_frame_desc wanted = coded;
    wanted.fourcc = make_fourcc("UYVY");
    EXPECT_TRUE(port.get_output(&next, &wanted, dst.data(), 128)) << "nothing pending is not an error";

    coded.data_size = uint32_t(unit.size());
    ASSERT_TRUE(port.set_input(&out, &coded, unit.data(), int64_t(unit.size())));
    EXPECT_EQ(out.fourcc, make_fourcc("UYVY"));
    EXPECT_FALSE(out.has_alpha);
    EXPECT_EQ(out.data_size, unit.size());
    wanted.height = 16;
    EXPECT_FALSE(port.get_output(&next, &wanted, dst.data(), 128)) << "half the height";
    wanted.height = 32;
    // A UYVY line of 64 pixels takes 128 bytes, so 127 is the nearest stride that has to be
    // refused.
    EXPECT_FALSE(port.get_output(&next, &wanted, dst.data(), 127)) << "stride below a line";
    wanted.fourcc = make_fourcc("NV12");
    // The fill pattern makes a stray write visible: NV12 reports success and must still leave the
    // buffer exactly as it was.
    std::vector<uint8_t> untouched(dst.size(), 0x5a);
    dst = untouched;
    EXPECT_TRUE(port.get_output(&next, &wanted, dst.data(), 64)) << "a layout no path writes";
    EXPECT_EQ(dst, untouched);
    // Hands the unit in again, so that the next request has a picture to deliver whatever became
    // of the earlier ones.
    ASSERT_TRUE(port.set_input(&out, &coded, unit.data(), int64_t(unit.size())));
    wanted.fourcc = make_fourcc("UYVY");
    EXPECT_TRUE(port.get_output(&next, &wanted, dst.data(), 128));
    // An empty descriptor in next means that nothing more follows this picture.
    EXPECT_EQ(next.fourcc, 0u);
    EXPECT_TRUE(port.get_output(&next, &wanted, dst.data(), 128)) << "second get_output writes nothing";

    // The port compares FourCCs with regard to case, so "zpn2" is as foreign to it as "H264". The
    // settings parser is more lenient and accepts lower case.
    for (const char* code : {"zpn2", "H264"}) {
        video_frame_desc other = coded;
        other.fourcc = make_fourcc(*reinterpret_cast<const char(*)[5]>(code));
        EXPECT_FALSE(port.set_input(&out, &other, unit.data(), int64_t(unit.size())));
        // Besides returning false, a refusal is expected to leave struct_size at zero, so the
        // descriptor can't be taken for an announcement.
        EXPECT_EQ(out.struct_size, 0u);
    }
    video_frame_desc zpn3 = coded;
    zpn3.fourcc = make_fourcc("ZPN3");
    // ZPN3 is recognised and announced like a picture with alpha; the refusal comes only at
    // get_output. A caller therefore has to check both calls.
    ASSERT_TRUE(port.set_input(&out, &zpn3, unit.data(), int64_t(unit.size())));
    EXPECT_EQ(out.fourcc, make_fourcc("UYVA"));
    EXPECT_TRUE(out.has_alpha);
    wanted.fourcc = make_fourcc("UYVA");
    EXPECT_FALSE(port.get_output(&next, &wanted, dst.data(), 128)) << "ZPN3 is never decoded";
}

// Fields coded one by one decode into alternate rows of a frame (twice the stride), and a lone
// second field has its header pointed at the data that follows it.
TEST(ZephrinPorts, FieldsWeaveIntoTheFrame) {
    const int w = 128, frame_h = 64, h = frame_h / 2;
    const auto card = qel::test::make_test_card(w, frame_h);
    std::vector<uint8_t> frame(size_t(2) * w * frame_h, 0);
    for (int f = 0; f < 2; ++f) {
        video_frame_desc in = picture_desc("UYVY", w, h);
        in.format_type = f == 0 ? codec_frame_format::field_0 : codec_frame_format::field_1;
        video_frame_desc coded;
        // Field f starts on row f, and the doubled stride skips the other field's rows, so each
        // field codes 32 of the 64 lines. The decode below writes with the same start and stride.
        auto unit = compress(in, card.uyvy.data() + size_t(f) * 2 * w, 4 * w, &coded);
        ASSERT_FALSE(unit.empty());
        // Taken before decoding, because the port edits the header of a second field in the
        // caller's own buffer. The unit must be writable for that reason.
        const uint8_t quality = unit[0];
        decompress_port port(&coded, unit.data(), int64_t(unit.size()), 0);
        video_frame_desc out, next;
        ASSERT_TRUE(port.set_input(&out, &coded, unit.data(), int64_t(unit.size())));
        ASSERT_TRUE(port.get_output(&next, &out, frame.data() + size_t(f) * 2 * w, 4 * w));
        if (f == 1) {
            EXPECT_EQ(unit[0], quality);
            // The three bytes after the quality hold an offset, low byte first. Its value of 4 is
            // the length of this header, so the data begins directly behind it.
            EXPECT_EQ(unit[1], 4);
            EXPECT_EQ(unit[2], 0);
            EXPECT_EQ(unit[3], 0);
        }
    }
    // Measured over the whole frame: a field that was not written would leave its rows at zero and
    // pull the figure down.
    EXPECT_GT(psnr(frame.data(), card.uyvy.data(), frame.size()), 35.0);
}

TEST(ZephrinPorts, HostileUnitsAreRefusedWithoutCrash) {
    video_frame_desc d = picture_desc("ZPN2", 64, 32, nullptr);
    decompress_port port(&d, nullptr, 0, 0);
    ASSERT_FALSE(port.failed);
    std::vector<uint8_t> dst(size_t(256) * 32 * 3);
    video_frame_desc out, next;
    // Shorter than the header each kind starts with.
    for (std::vector<uint8_t> unit :
         {std::vector<uint8_t>{90}, std::vector<uint8_t>{90, 0, 0}, std::vector<uint8_t>{120, 0, 0, 0, 0, 0, 0}}) {
        // set_input takes these units whatever their length; the header is judged when the picture
        // is asked for. A first byte of 90 starts a four-byte field header, so one and three bytes
        // are too short. A first byte of 120 starts an extended header, for which seven bytes
        // don't suffice.
        for (codec_frame_format format : {codec_frame_format::progressive, codec_frame_format::field_1}) {
            d.format_type = format;
            ASSERT_TRUE(port.set_input(&out, &d, unit.data(), int64_t(unit.size())));
            EXPECT_FALSE(port.get_output(&next, &out, dst.data(), 128)) << unit.size();
        }
    }
    // Zero and negative sizes, a width one above 16384, and a height at which 2 * 64 * 2^30 bytes
    // no longer fit in 32 bits. Each must be turned away before a buffer is sized or a line is
    // read.
    for (auto [w, h] : {std::pair{0, 32}, {64, -1}, {16385, 32}, {64, 1 << 30}, {-64, 32}}) {
        video_frame_desc huge = picture_desc("ZPN2", w, h, nullptr);
        const uint8_t unit[8] = {90, 0, 0, 0};
        EXPECT_FALSE(port.set_input(&out, &huge, unit, 8)) << w << "x" << h;
        // The factory may refuse the size itself or return a port whose set_input does; either is
        // accepted. The second call makes a fresh codec, because the first one was a temporary.
        EXPECT_FALSE(make_video_codec(&huge, unit, 8, codec_flag_ffmpeg) &&
                     make_video_codec(&huge, unit, 8, codec_flag_ffmpeg)->set_input(&out, &huge, unit, 8));
        video_frame_desc raw = picture_desc("UYVY", w, h);
        auto encoder = make_video_codec(&raw, unit, 8, 0);
        ASSERT_TRUE(encoder);
        // The stride of 1 << 20 is wide enough for each width in the list, even 2 * 16385 bytes,
        // so the size must be what gets refused. The eight-byte buffer also means that no picture
        // data may be read first.
        EXPECT_FALSE(encoder->set_input(&out, &raw, unit, 1 << 20)) << w << "x" << h;
    }
    // Random bytes as pictures of every format type and output layout, at an even and an odd
    // height, some with first bytes either side of where a quality ends and an extended header
    // begins: whatever the port makes of a unit, it writes every line of what it delivers (two
    // decodes over different fills agree).
    std::mt19937 rng(11);
    const char* outputs[] = {"UYVY", "UYVA", "BGRA", "P216", "PA16", "RGB "};
    for (int i = 0; i < 160; ++i) {
        std::vector<uint8_t> unit(rng() % 600);
        for (auto& b : unit) b = uint8_t(rng());
        // Every fifth unit cycles through first bytes 99, 100, 101 and 102: i = 0 gives 99, i = 5
        // gives 100, i = 10 gives 101. Empty units are left alone, as they have no byte to set.
        if (!unit.empty() && i % 5 == 0) unit[0] = uint8_t(99 + i % 4);
        d.fourcc = make_fourcc(i < 80 ? "ZPN2" : "ZPN7");
        // Format types change every 20 units, so the 80 units of each FourCC go through all four.
        // One port takes the whole series, which also tests that nothing of an earlier size, kind
        // or failed unit leaks into a later one.
        d.format_type = codec_frame_format((i / 20) % 4);
        d.height = i % 2 == 0 ? 32 : 31;
        const std::string layout = outputs[rng() % 6];
        const size_t size = packed_size(layout, d.width, d.height);
        std::vector<uint8_t> results[2];
        bool delivered[2] = {};
        for (int fill = 0; fill < 2; ++fill) {
            std::vector<uint8_t> bytes = unit;  // a second field's header is rewritten in place
            ASSERT_TRUE(port.set_input(&out, &d, bytes.data(), int64_t(bytes.size())));
            video_frame_desc wanted = out;
            wanted.fourcc = make_fourcc(*reinterpret_cast<const char(*)[5]>(layout.c_str()));
            // The two fills differ in every bit, so a byte the port skipped can't agree by chance.
            results[fill].assign(size, fill == 0 ? 0x11 : 0xEE);
            delivered[fill] = port.get_output(&next, &wanted, results[fill].data(), packed_stride(layout, d.width));
        }
        // Refusing a unit is allowed, but the verdict must not depend on what the output buffer
        // held. Contents are compared only for delivered pictures, since a refused one promises
        // nothing about the buffer.
        ASSERT_EQ(delivered[0], delivered[1]) << i;
        if (delivered[0]) {
            EXPECT_TRUE(results[0] == results[1]) << "unit " << i << " -> " << layout;
        }
    }
}

TEST(ZephrinPorts, FactoryOrder) {
    const uint8_t unit[8] = {90, 0, 0, 0};
    video_frame_desc zpn2 = picture_desc("ZPN2", 64, 32, nullptr);
    // A coded ZPN2 unit gets this port whichever flags are set; asking for ffmpeg does not divert
    // it.
    for (uint64_t flags : {uint64_t(0), codec_flag_ffmpeg, codec_flag_software | codec_flag_ffmpeg})
        EXPECT_NE(dynamic_cast<decompress_port*>(make_video_codec(&zpn2, unit, 8, flags).get()), nullptr);
    EXPECT_EQ(make_video_codec(&zpn2, unit, -1, 0), nullptr) << "negative size";
    video_frame_desc raw = picture_desc("UYVY", 64, 32);
    EXPECT_NE(dynamic_cast<compress_port*>(make_video_codec(&raw, unit, 8, 0).get()), nullptr);
    // A raw picture is recognised as compress input by its settings. Without them, or with text
    // that can't be parsed, the factory returns no codec, even with the ffmpeg flag.
    raw.metadata = nullptr;
    EXPECT_EQ(make_video_codec(&raw, unit, 8, codec_flag_ffmpeg), nullptr);
    raw.metadata = "<compress><FourCC>ZPN2</FourCC>";  // not well formed
    EXPECT_EQ(make_video_codec(&raw, unit, 8, 0), nullptr);
    video_frame_desc h264 = picture_desc("H264", 64, 32, nullptr);
    EXPECT_EQ(make_video_codec(&h264, unit, 8, codec_flag_software), nullptr);
}

TEST(ZephrinPorts, CompressSettingsAreRead) {
    struct row {
        const char* text;
        // False when the text isn't well formed or has no <compress> element. The other two
        // members then keep their defaults of 0 and -1.
        bool found;
        // Zero when the element is absent or its text isn't recognised.
        uint32_t fourcc;
        // -1 when no usable quality was given.
        int32_t quality;
    };
    using details::video_codec_impl::zephrin::compress_fourcc_auto;
    // Letter case is ignored in the FourCC's value but not in element names: "zpn0" is read,
    // <fourcc> and <Compress> are not. A leading space spoils a FourCC, whereas in <Q> spaces, a
    // plus sign and trailing text are tolerated, so " +60x" gives 60. Both 49 and 100 lie outside
    // the accepted qualities and count as not given, without affecting the FourCC.
    const row rows[] = {
        {"<compress><FourCC>zpn</FourCC></compress>", true, compress_fourcc_auto, -1},
        {"<compress><FourCC>ZPN7</FourCC><Q>75</Q></compress>", true, make_fourcc("ZPN7"), 75},
        {"<compress><FourCC>zpn0</FourCC><Q> +60x</Q></compress>", true, make_fourcc("ZPN0"), 60},
        {"<compress><FourCC> ZPN2</FourCC></compress>", true, 0, -1},
        {"<compress><fourcc>ZPN2</fourcc></compress>", true, 0, -1},
        {"<compress><FourCC>ZPN2</FourCC><Q>49</Q></compress>", true, make_fourcc("ZPN2"), -1},
        {"<compress><FourCC>ZPN2</FourCC><Q>100</Q></compress>", true, make_fourcc("ZPN2"), -1},
        {"<compress><FourCC>ZPN2</FourCC><Q>abc</Q></compress>", true, make_fourcc("ZPN2"), -1},
        {"<compress><FourCC>ZPN2</FourCC><Q/></compress>", true, make_fourcc("ZPN2"), -1},
        {"<Compress><FourCC>ZPN2</FourCC></Compress>", false, 0, -1},
        {"<compress><FourCC>ZPN2</FourCC>", false, 0, -1},
    };
    for (const row& r : rows) {
        const auto s = parse_compress_settings(r.text);
        EXPECT_EQ(s.found, r.found) << r.text;
        EXPECT_EQ(s.fourcc, r.fourcc) << r.text;
        EXPECT_EQ(s.quality, r.quality) << r.text;
    }
}

TEST(ZephrinPorts, BitRateModelWorkedFigures) {
    struct row {
        int w, h, fps;
        bool alpha;
        int32_t bits;
    };
    // The comparison is exact, so it pins the model's rounding too: 1080p30 with alpha is 8 bits
    // above 1.25 times 112,500,000. Doubling the rate to 60 frames raises the figure only to about
    // 132 million. The last row takes extreme inputs and checks that the result still fits in 32
    // bits.
    const row rows[] = {{640, 360, 30, false, 18'750'000},       {720, 480, 30, false, 62'500'000},
                        {1920, 1080, 30, false, 112'500'000},    {1920, 1080, 30, true, 140'625'008},
                        {1920, 1080, 60, false, 132'142'856},    {3840, 2160, 60, false, 250'000'000},
                        {16384, 16384, 1000, false, 875'000'000}};
    // The size and rate are streamed along because the rows differ in little else when one fails.
    for (const row& r : rows) EXPECT_EQ(zephrin_target_bitrate(r.w, r.h, r.fps, r.alpha), r.bits) << r.w << "x" << r.h;
}

TEST(ZephrinPorts, CompressChoosesFourCcQualityAndTarget) {
    const auto card = qel::test::make_test_card(1920, 1080);
    video_frame_desc in = picture_desc("UYVY", 1920, 1080, "<compress><FourCC>zpn</FourCC></compress>");
    // Built without picture data: the constructor needs only the descriptor and its settings, and
    // the pixels arrive with set_input.
    compress_port port(&in, nullptr, 0, 0);
    ASSERT_FALSE(port.failed);
    video_frame_desc out, next;
    ASSERT_TRUE(port.set_input(&out, &in, card.uyvy.data(), 3840));
    EXPECT_EQ(out.fourcc, make_fourcc("ZPN2"));
    EXPECT_FALSE(out.has_alpha);
    // The settings belong to the raw picture and must not travel on with the coded one.
    EXPECT_EQ(out.metadata, nullptr);
    ASSERT_NE(port.current_encoder(), nullptr);
    // The target is the budget of one picture in bytes: 112,500,000 bits a second for 1080p30 are
    // 14,062,500 bytes, and a thirtieth of that is 468,750.
    EXPECT_EQ(port.current_encoder()->target_size, 468'750);
    std::vector<uint8_t> dst(out.data_size);
    // The buffer must hold the full announced size; one byte less is refused, and the same request
    // with the right size then succeeds.
    EXPECT_FALSE(port.get_output(&next, &out, dst.data(), int64_t(out.data_size) - 1));
    EXPECT_TRUE(port.get_output(&next, &out, dst.data(), int64_t(out.data_size)));

    // A frame without settings keeps those in force; its own element overrides them.
    in.metadata = "<compress><FourCC>ZPN2</FourCC><Q>50</Q></compress>";
    ASSERT_TRUE(port.set_input(&out, &in, card.uyvy.data(), 3840));
    EXPECT_EQ(port.current_encoder()->quality, 52) << "quality 50 has no quantiser tables";
    in.metadata = nullptr;
    in.has_alpha = true;
    // Comparing the pointer shows that a frame without settings keeps the encoder built for the
    // previous one, although has_alpha has changed in between.
    const zephrin_encoder* before = port.current_encoder();
    ASSERT_TRUE(port.set_input(&out, &in, card.uyvy.data(), 3840));
    EXPECT_EQ(port.current_encoder(), before);
    // With the family name alone, alpha would have led to ZPN7. The explicit ZPN2 of the previous
    // frame still holds, so the alpha flag no longer changes the kind.
    EXPECT_EQ(out.fourcc, make_fourcc("ZPN2")) << "the FourCC in force is no longer automatic";
}

TEST(ZephrinPorts, Yv12ChromaPlanesKeepTheirOrder) {
    const int w = 64, h = 32;
    std::vector<uint8_t> yv12(size_t(w) * h * 3 / 2, 128);
    // The planes get values near opposite ends of the range, so an exchange can't pass as coding
    // loss. For 64x32, Cr fills bytes 2048 to 2559 and Cb 2560 to 3071.
    std::fill(yv12.begin() + w * h, yv12.begin() + w * h + (w / 2) * (h / 2), 240);  // Cr
    std::fill(yv12.begin() + w * h + (w / 2) * (h / 2), yv12.end(), 16);             // Cb
    video_frame_desc coded;
    auto unit = compress(picture_desc("YV12", w, h), yv12.data(), w, &coded);
    decompress_port port(&coded, unit.data(), int64_t(unit.size()), 0);
    video_frame_desc out, next;
    ASSERT_TRUE(port.set_input(&out, &coded, unit.data(), int64_t(unit.size())));
    std::vector<uint8_t> dst(size_t(2) * w * h);
    ASSERT_TRUE(port.get_output(&next, &out, dst.data(), 2 * w));
    // Each group of four bytes is Cb, Y, Cr, Y for two pixels. Exchanged planes would give 240 at
    // offset 0, far outside the tolerance of 3 allowed for lossy coding.
    for (size_t i = 0; i < dst.size(); i += 4) {
        ASSERT_NEAR(dst[i], 16, 3) << i;
        ASSERT_NEAR(dst[i + 2], 240, 3) << i;
    }
}

}  // namespace
}  // namespace Processing::QEL::Codecs

namespace Processing::QEL::Codecs {
namespace {

// The conversion bands on the slice workers give the bytes a single pass on this thread gives.
TEST(ZephrinPorts, ConversionBandsMatchOnePass) {
    // The height of 90 is five rows of 16 lines and one of 10, so the work can't be split into
    // equal bands of whole macroblock rows.
    const int w = 96, h = 90;
    const auto card = qel::test::make_test_card(w, h);
    std::vector<uint8_t> uyva = card.uyvy;
    uyva.insert(uyva.end(), card.alpha.begin(), card.alpha.end());
    video_frame_desc in = picture_desc("UYVA", w, h);
    in.has_alpha = true;
    video_frame_desc coded;
    auto unit = compress(in, uyva.data(), 2 * w, &coded);
    for (const char* o : {"BGRA", "RGB ", "PA16"}) {
        std::vector<uint8_t> results[2];
        for (int workers = 0; workers < 2; ++workers) {
            decompress_port port(&coded, unit.data(), int64_t(unit.size()), 0);
            // Set before the unit is handed in, so that the whole decode runs in the chosen mode.
            port.set_slice_workers(workers != 0);
            video_frame_desc out, next;
            ASSERT_TRUE(port.set_input(&out, &coded, unit.data(), int64_t(unit.size())));
            out.fourcc = make_fourcc(*reinterpret_cast<const char(*)[5]>(o));
            // 386 bytes exceed the longest row here, 384 for BGRA, and stay even for the 16-bit
            // samples of PA16.
            const int stride = 4 * w + 2;  // padded rows
            results[workers].assign(size_t(stride) * h * 3, 0);
            ASSERT_TRUE(port.get_output(&next, &out, results[workers].data(), stride)) << o;
        }
        // The whole buffers are compared, padding and unused planes included, so a band that
        // writes outside its rows in one mode shows up as well.
        EXPECT_EQ(results[0], results[1]) << o;
    }
}

}  // namespace
}  // namespace Processing::QEL::Codecs

namespace Processing::QEL::Codecs {
namespace {

// `layout` made in one pass from a decoded UYVY picture and its alpha plane (255 for a picture
// without alpha; rows packed), into `bytes` bytes of `background` with rows `stride` apart.
// BGRX and RGBX say nothing of their fourth byte: it is taken from `got`. Every layout but UYVY
// and UYVA holds pixel pairs, and leaves an odd width's last pixel alone.
std::vector<uint8_t> converted_layout(const std::string& layout, const uint8_t* picture, const uint8_t* alpha, int w,
                                      int h, int stride, const std::vector<uint8_t>& got, size_t bytes,
                                      uint8_t background) {
    // Bytes that a conversion leaves alone keep the background, so row padding and the space
    // behind the last plane take part in the comparison. The caller must have filled its own
    // buffer with the same value.
    std::vector<uint8_t> expect(bytes, background);
    uint8_t* e = expect.data();
    if (layout == "UYVY" || layout == "UYVA") {
        for (int y = 0; y < h; ++y) {
            // Copied row by row because the source is packed and the destination rows may be
            // padded. The alpha plane starts after h full strides and uses half the stride for its
            // rows.
            std::copy_n(picture + size_t(2) * w * y, 2 * w, e + size_t(stride) * y);
            if (layout == "UYVA")
                std::copy_n(alpha + size_t(w) * y, w, e + size_t(stride) * h + size_t(stride / 2) * y);
        }
    } else if (layout == "BGRA" || layout == "BGRX") {
        convert_uyva_to_bgra(picture, 2 * w, alpha, w, e, stride, w, h, 709);
    } else if (layout == "RGBA" || layout == "RGBX") {
        convert_uyva_to_rgba(picture, 2 * w, alpha, w, e, stride, w, h, 709);
    } else if (layout == "RGB ") {
        convert_uyvy_to_rgb(picture, 2 * w, e, stride, w, h, 709);
    } else if (layout == "P216" || layout == "PA16") {
        // Planes follow each other at full stride, padding included: chroma begins one plane in,
        // alpha two planes in.
        const size_t plane = size_t(stride) * h;
        auto* y16 = reinterpret_cast<uint16_t*>(e);
        auto* uv16 = reinterpret_cast<uint16_t*>(e + plane);
        convert_uyvy_to_p216(picture, 2 * w, y16, stride, uv16, stride, w, h);
        if (layout == "PA16")
            convert_alpha8_to_alpha16(alpha, w, reinterpret_cast<uint16_t*>(e + 2 * plane), stride, w & ~1, h);
    }
    // Stepping through the buffer in fours finds the fourth byte of each pixel only while the
    // stride is a multiple of four; the callers pass 4 * w or 4 * w + 8. The matching padding
    // bytes are taken from `got` as well and so go unchecked.
    if (layout == "BGRX" || layout == "RGBX")
        for (size_t i = 3; i < expect.size() && i < got.size(); i += 4) expect[i] = got[i];
    return expect;
}

// Each layout is the decoded picture (and its alpha plane, opaque for a picture without alpha)
// converted in one pass, byte for byte, whether or not the port had the decoder write the plane
// and whether the rows were converted as they were decoded (a width of whole macroblocks) or
// after (a width with a right-edge column, decoded last): an opaque and an alpha picture, with a
// short last row of macroblocks, progressive and as a single field.
TEST(ZephrinPorts, EveryLayoutIsTheDecodedPictureConverted) {
    const int h = 90;
    // 96 is six whole macroblocks, while 100 leaves a column of four pixels at the right edge.
    for (const int w : {96, 100})
        for (const codec_frame_format type : {codec_frame_format::progressive, codec_frame_format::field_0}) {
            const auto card = qel::test::make_test_card(w, h);
            std::vector<uint8_t> uyva = card.uyvy;
            uyva.insert(uyva.end(), card.alpha.begin(), card.alpha.end());
            for (const bool with_alpha : {false, true}) {
                video_frame_desc in = picture_desc(with_alpha ? "UYVA" : "UYVY", w, h);
                in.has_alpha = with_alpha;
                in.format_type = type;
                video_frame_desc coded;
                // Both kinds pass the same bytes; an opaque picture is simply their first 2 * w *
                // h.
                auto unit = compress(in, uyva.data(), 2 * w, &coded);
                ASSERT_FALSE(unit.empty());
                const std::string which = std::to_string(w) + "x" + std::to_string(h) +
                                          (type == codec_frame_format::field_0 ? " field, " : ", ") +
                                          (with_alpha ? "alpha picture -> " : "opaque picture -> ");
                // A new port and buffer for each layout, so that the results can't influence each
                // other. The 0x5a fill must match the background given to converted_layout below.
                auto decode_to = [&](const char* o, int stride) {
                    decompress_port port(&coded, unit.data(), int64_t(unit.size()), 0);
                    video_frame_desc out, next;
                    EXPECT_TRUE(port.set_input(&out, &coded, unit.data(), int64_t(unit.size())));
                    out.fourcc = make_fourcc(*reinterpret_cast<const char(*)[5]>(o));
                    std::vector<uint8_t> dst(size_t(stride) * h * 3, 0x5a);
                    EXPECT_TRUE(port.get_output(&next, &out, dst.data(), stride)) << o;
                    return dst;
                };
                // The decoder's own samples: UYVY, then the alpha plane (255 without alpha).
                const std::vector<uint8_t> decoded = decode_to("UYVA", 2 * w);
                const uint8_t* picture = decoded.data();
                const uint8_t* alpha = picture + size_t(2) * w * h;
                if (!with_alpha) {
                    ASSERT_EQ(std::count(alpha, alpha + size_t(w) * h, 255), ptrdiff_t(w) * h);
                }

                for (const char* o : {"BGRA", "RGBA", "BGRX", "RGBX", "RGB ", "P216", "PA16"}) {
                    const std::string layout = o;
                    // Eight extra bytes per row reveal a conversion that runs past its line or
                    // assumes packed rows. Both strides are even, as the 16-bit layouts need.
                    const int stride = (layout == "RGB " ? 3 * w : 4 * w) + 8;  // padded rows
                    const std::vector<uint8_t> got = decode_to(o, stride);
                    const std::vector<uint8_t> expect =
                        converted_layout(layout, picture, alpha, w, h, stride, got, size_t(stride) * h * 3, 0x5a);
                    EXPECT_TRUE(got == expect) << which << o;
                }
            }
        }
}

}  // namespace
}  // namespace Processing::QEL::Codecs

namespace Processing::QEL::Codecs {
namespace {

// The picture the decoder itself makes of a unit (UYVY, then the alpha plane when asked for),
// reading its first byte by the format: up to 100 a field header (a single field, or one picture
// or two woven fields as the header says), above 100 an extended header and one progressive
// picture of the given height.
std::vector<uint8_t> decoder_reading(const std::vector<uint8_t>& unit, int type_digit, int w, int h,
                                     codec_frame_format format, bool with_alpha, uint8_t background) {
    // The field format counts only while the first byte is a quality. Above 100 the unit is read
    // as one progressive picture even if the descriptor says field. The unit must not be empty,
    // since its first byte is read here.
    const bool as_field = is_single_field(format) && unit[0] <= 100;
    zephrin_decoder d{};
    // The decoder is set up with the height of a frame, so a field of 36 lines needs 72. The
    // field's own lines are still written one after another, at a stride of 2 * w.
    EXPECT_TRUE(zephrin_decoder_init_default(&d, type_digit, w, as_field ? 2 * h : h, false, !as_field));
    std::vector<uint8_t> out(size_t(with_alpha ? 3 : 2) * w * h, background);
    uint8_t* alpha = with_alpha ? out.data() + size_t(2) * w * h : nullptr;
    if (as_field)
        zephrin_decode_field(&d, unit.data(), unit.size(), out.data(), alpha, 2 * w,
                             format == codec_frame_format::field_1 ? 1 : 0);
    else
        zephrin_decode_frame(&d, unit.data(), unit.size(), out.data(), alpha, 2 * w);
    // The decoder is released before returning; the picture lives in `out` and does not depend on
    // it.
    zephrin_decoder_destroy(&d);
    return out;
}

// The first byte says the same to the port as to the decoder on either side of where a quality
// ends and an extended header begins (100 is a quality, the highest, whose AC factors are zero),
// in every format type; and whatever the unit, every line of every plane of every layout is
// written. Each picture is decoded over two different fills: the UYVA picture must come out the
// same over both (a line the decoder left alone differs) and every other layout must be that
// picture converted (a line converted from scratch memory nothing wrote differs), with nothing
// written past the last plane. Odd heights leave a half line two woven fields do not code.
TEST(ZephrinPorts, FirstByteReadsAlikeAndEveryLineIsWritten) {
    const codec_frame_format formats[] = {codec_frame_format::progressive, codec_frame_format::interleaved,
                                          codec_frame_format::field_0, codec_frame_format::field_1};
    // Two whole macroblocks and a right-edge column; at an odd width the last pixel, which a
    // field header does not code, is left alone in every layout (not compared over the fills).
    for (const auto& [w, h] : {std::pair{40, 36}, {40, 35}, {39, 35}})
        for (const bool alpha_stream : {false, true})
            for (const codec_frame_format format : formats) {
                const auto card = qel::test::make_test_card(w, 2 * h);
                std::vector<uint8_t> uyva = card.uyvy;
                uyva.insert(uyva.end(), card.alpha.begin(), card.alpha.end());
                video_frame_desc in = picture_desc(alpha_stream ? "UYVA" : "UYVY", w, h);
                in.has_alpha = alpha_stream;
                in.format_type = format;
                video_frame_desc coded;
                const auto encoded = compress(in, uyva.data(), 2 * w, &coded);
                ASSERT_FALSE(encoded.empty());
                for (const uint8_t first : {uint8_t{99}, uint8_t{100}, uint8_t{101}}) {
                    std::vector<uint8_t> unit = encoded;
                    // Only the first byte is replaced and the coded data stays, so the three cases
                    // differ solely in how that byte is read.
                    unit[0] = first;
                    const auto decode_to = [&](const std::string& layout, uint8_t background) {
                        // Each decode has the unit afresh: a second field's header is rewritten in place.
                        std::vector<uint8_t> bytes = unit;
                        decompress_port port(&coded, bytes.data(), int64_t(bytes.size()), 0);
                        // One thread: a decoder's workers cost more to start than these pictures to decode.
                        port.set_slice_workers(false);
                        video_frame_desc out, next;
                        EXPECT_TRUE(port.set_input(&out, &coded, bytes.data(), int64_t(bytes.size())));
                        out.fourcc = make_fourcc(*reinterpret_cast<const char(*)[5]>(layout.c_str()));
                        // The 64 bytes behind the last plane keep the background unless something
                        // writes past the end; the comparisons below cover them.
                        std::vector<uint8_t> dst(packed_size(layout, w, h) + 64, background);
                        EXPECT_TRUE(port.get_output(&next, &out, dst.data(), packed_stride(layout, w))) << layout;
                        return dst;
                    };
                    SCOPED_TRACE(::testing::Message()
                                 << "first byte " << int(first) << ", " << w << "x" << h << ", format type "
                                 << int(format) << (alpha_stream ? ", ZPN7" : ", ZPN2"));
                    std::vector<uint8_t> decoded[2];
                    int i = 0;
                    for (const uint8_t background : {uint8_t{0x11}, uint8_t{0xEE}}) {
                        decoded[i] = decode_to("UYVA", background);
                        std::vector<uint8_t> reading =
                            decoder_reading(unit, alpha_stream ? 7 : 2, w, h, format, true, background);
                        // Extended by the same guard bytes, so one comparison checks both the
                        // picture and that nothing was written behind it.
                        reading.resize(decoded[i].size(), background);
                        EXPECT_TRUE(decoded[i] == reading) << "the port read the first byte otherwise than the decoder";
                        // Once it matches the decoder's own reading, the port's UYVA picture
                        // serves as the reference for the remaining layouts over the same fill.
                        const uint8_t* picture = decoded[i].data();
                        const uint8_t* alpha = picture + size_t(2) * w * h;
                        for (const char* o : {"UYVY", "BGRA", "BGRX", "RGBA", "RGBX", "RGB ", "P216", "PA16"}) {
                            const std::string layout = o;
                            const std::vector<uint8_t> got = decode_to(layout, background);
                            EXPECT_TRUE(got == converted_layout(layout, picture, alpha, w, h, packed_stride(layout, w),
                                                                got, got.size(), background))
                                << layout;
                        }
                        ++i;
                    }
                    // With the same unit behind both pictures, a byte that differs can only have
                    // come from the fill. The check covers the UYVA planes and leaves out the
                    // guard bytes, which differ by design.
                    for (size_t b = 0; b < packed_size("UYVA", w, h); ++b) {
                        const size_t picture_bytes = size_t(2) * w * h;
                        const size_t column =
                            b < picture_bytes ? b % size_t(2 * w) / 2 : (b - picture_bytes) % size_t(w);
                        // At width 39 the uncoded pixel is column 38, bytes 76 and 77 of each
                        // 78-byte picture row and byte 38 of each alpha row. It may keep the fill,
                        // so it is skipped.
                        if (w % 2 != 0 && column == size_t(w - 1)) continue;
                        if (decoded[0][b] != decoded[1][b]) {
                            ADD_FAILURE() << "UYVA byte " << b << " left unwritten";
                            // One failure for each unit is enough; a missing line would otherwise
                            // report each of its bytes.
                            break;
                        }
                    }
                }
            }
}

}  // namespace
}  // namespace Processing::QEL::Codecs
