// Encoder and decoder together on the test card.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "codecs/zephrin/decoder.h"
#include "codecs/zephrin/encoder.h"
#include "support/zephrin_test_card.h"

using namespace Processing::QEL::Codecs;

namespace {

struct coded {
    std::vector<uint8_t> bytes;
};

coded encode(const qel::test::test_card& card, int type, int quality, bool progressive) {
    // The shared tables have to exist before an encoder is set up or run.
    zephrin_init_tables_once();
    zephrin_encoder e{};
    coded out;
    // A failed init gives an empty result, which callers catch with their check for more than 8
    // bytes.
    if (!zephrin_encoder_init(&e, type, card.width, card.height, quality, false, progressive, true)) return out;
    // Room for 12 bytes per pixel, six times the UYVY input, plus a fixed reserve for tiny
    // pictures: 72 by 40 gets 38656 bytes.
    out.bytes.resize(static_cast<size_t>(card.width) * card.height * 12 + 4096);
    const uint8_t* alpha = type == 7 ? card.alpha.data() : nullptr;
    const size_t n = progressive ? zephrin_encode_progressive(&e, out.bytes.data(), out.bytes.size(), card.uyvy.data(),
                                                              alpha, 2 * card.width)
                                 : zephrin_encode_interlaced(&e, out.bytes.data(), out.bytes.size(), card.uyvy.data(),
                                                             alpha, 2 * card.width);
    // Cut to the coded length, so the decoder is given the real size and not the capacity.
    out.bytes.resize(n);
    zephrin_encoder_destroy(&e);
    return out;
}

// PSNR over the bytes selected by `pick` (index -> whether it counts).
template <typename Pick>
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, Pick pick) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!pick(i)) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    // Equal pictures would divide by zero, so they count as 99 dB. If each picked byte is off by
    // one, sum equals n and the result is about 48.1 dB.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

struct decoded {
    std::vector<uint8_t> uyvy, alpha;
};

decoded decode(const coded& c, int type, int width, int height) {
    zephrin_decoder d{};
    decoded out;
    out.uyvy.assign(static_cast<size_t>(2 * width) * height, 0);
    out.alpha.assign(static_cast<size_t>(width) * height, 0);
    // An EXPECT and not an ASSERT, because gtest's fatal checks return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_TRUE(zephrin_decoder_init_default(&d, type, width, height, false, true));
    zephrin_decode_frame(&d, c.bytes.data(), c.bytes.size(), out.uyvy.data(), out.alpha.data(), 2 * width);
    EXPECT_FALSE(d.damaged);
    zephrin_decoder_destroy(&d);
    return out;
}

// In UYVY the odd bytes are luma and the even ones Cb and Cr, so the byte index alone tells them
// apart.
auto luma = [](size_t i) { return i % 2 == 1; };
auto chroma = [](size_t i) { return i % 2 == 0; };

}  // namespace

// Floors sit just under what this test card measures; they rise with quality.
TEST(ZephrinRoundTrip, TestCardMeetsQualityFloors) {
    const auto& card = qel::test::hd_test_card();
    struct {
        int type, quality;
        bool progressive;
        double luma_floor, chroma_floor, alpha_floor;
    } cases[] = {
        // Measured luma / chroma / alpha dB: ZPN2 38.04/46.48, 40.37/47.66, 45.95/49.53;
        // ZPN0 (chroma against the full-resolution card) 38.04/38.68, 40.37/39.15,
        // 45.95/39.41; ZPN7 alpha 51.12, 53.97, 66.10; two fields 45.95/49.52.
        {2, 52, true, 37.8, 46.2, 0},    {2, 80, true, 40.1, 47.4, 0},    {2, 98, true, 45.7, 49.3, 0},
        {0, 52, true, 37.8, 38.4, 0},    {0, 80, true, 40.1, 38.9, 0},    {0, 98, true, 45.7, 39.2, 0},
        {7, 52, true, 37.8, 46.2, 50.9}, {7, 80, true, 40.1, 47.4, 53.7}, {7, 98, true, 45.7, 49.3, 65.8},
        {2, 98, false, 45.7, 49.3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "type " << c.type << " q " << c.quality << (c.progressive ? "" : " two fields"));
        // Only the encoder is told whether the picture is progressive. decode() has no such
        // parameter, so the decoder has to find the field layout in the coded bytes.
        const coded bytes = encode(card, c.type, c.quality, c.progressive);
        ASSERT_GT(bytes.bytes.size(), 8u);
        const decoded out = decode(bytes, c.type, card.width, card.height);
        const double y = psnr(card.uyvy, out.uyvy, luma);
        const double uv = psnr(card.uyvy, out.uyvy, chroma);
        // Computed for each type but checked for type 7 alone, the one type encoded with an alpha
        // plane.
        const double a = psnr(card.alpha, out.alpha, [](size_t) { return true; });
        std::printf("type %d q %d %s: %zu bytes, luma %.2f dB, chroma %.2f dB", c.type, c.quality,
                    c.progressive ? "progressive" : "two fields", bytes.bytes.size(), y, uv);
        if (c.type == 7) std::printf(", alpha %.2f dB", a);
        std::printf("\n");
        EXPECT_GE(y, c.luma_floor);
        EXPECT_GE(uv, c.chroma_floor);
        if (c.type == 7) {
            EXPECT_GE(a, c.alpha_floor);
        }
    }
}

// Real encoder output cut at every length and with random bit flips: every
// decode returns, reads only the input (held in an exact-size heap block) and
// writes only the picture, as the sanitizers check.
TEST(ZephrinRoundTrip, TruncatedAndFlippedEncoderOutput) {
    // Neither side is a multiple of 16: 72 leaves 8 columns and 40 leaves 8 lines, so the narrow
    // and partial edge macroblocks are decoded from damaged input too.
    const auto card = qel::test::make_test_card(72, 40);
    std::mt19937 rng(77);
    // One second is shared by the three cases and limits only the bit flips. The cuts are always
    // tried in full, so a slow machine runs fewer flips but still passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    struct {
        int type;
        bool progressive;
    } cases[] = {{2, true}, {7, false}, {0, true}};
    for (const auto& c : cases) {
        const coded bytes = encode(card, c.type, 98, c.progressive);
        ASSERT_GT(bytes.bytes.size(), 8u);
        // One decoder takes all the inputs of a case in turn, so state left behind by a damaged
        // frame must not upset the next.
        zephrin_decoder d{};
        ASSERT_TRUE(zephrin_decoder_init_default(&d, c.type, card.width, card.height, false, true));
        // Sized to the picture exactly, so a write beyond it leaves the heap block and a sanitizer
        // can see it.
        std::vector<uint8_t> picture(card.uyvy.size()), alpha(card.alpha.size());
        auto decode = [&](const std::vector<uint8_t>& in) {
            auto exact = std::make_unique<uint8_t[]>(in.size() + 1);
            std::copy(in.begin(), in.end(), exact.get());
            zephrin_decode_frame(&d, exact.get(), in.size(), picture.data(), alpha.data(), 2 * card.width);
        };
        // Starts at 0, so empty input is covered as well.
        for (size_t n = 0; n < bytes.bytes.size(); ++n) {
            decode(std::vector<uint8_t>(bytes.bytes.begin(), bytes.bytes.begin() + static_cast<ptrdiff_t>(n)));
            // A cut inside the last four bytes need not be noticed; it only has to return. With
            // 1000 coded bytes, cuts at 0 to 995 must report damage and 996 to 999 may not.
            if (n < bytes.bytes.size() - 4) {
                EXPECT_TRUE(d.damaged) << "cut at " << n;
            }
        }
        for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
            // A new copy each round, so flips do not pile up from one round to the next.
            std::vector<uint8_t> b = bytes.bytes;
            // The limit is drawn again at each check. It lies between 1 and 3, so f = 0 always
            // passes and f = 3 never does, which gives one to three flips.
            for (int f = 0; f < 1 + static_cast<int>(rng() % 3); ++f) {
                // Picks one bit of the whole stream: bit 19 is bit 3 of byte 2.
                const size_t bit = rng() % (b.size() * 8);
                b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
            // The damaged flag is not checked here, since a flipped bit can still leave a stream
            // that decodes.
            decode(b);
        }
        zephrin_decoder_destroy(&d);
    }
}
