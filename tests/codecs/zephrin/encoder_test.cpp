#include "codecs/zephrin/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "codecs/zephrin/bit_io.h"
#include "codecs/zephrin/camera_card.h"
#include "codecs/zephrin/encoder_tables.h"
#include "codecs/zephrin/job_worker.h"
#include "codecs/zephrin/tables.h"

using namespace Processing::QEL::Codecs;
using zephrin_test::camera_card;
using zephrin_test::fnv1a;

namespace {

// The output buffer the send engine and the compress port give the encoder.
size_t caller_capacity(int width, int height, bool alpha) {
    return ((size_t(width) + 16) * (size_t(height) + 16) * (alpha ? 6 : 4) + 15) & ~size_t{15};
}

struct encoder_holder {
    zephrin_encoder e{};
    encoder_holder(int type, int width, int height, int quality, bool progressive, bool workers = true) {
        zephrin_init_tables_once();
        EXPECT_TRUE(zephrin_encoder_init(&e, type, width, height, quality, false, progressive, workers));
    }
    ~encoder_holder() { zephrin_encoder_destroy(&e); }
};

std::vector<uint8_t> encode(zephrin_encoder* e, const std::vector<uint8_t>& uyvy, const std::vector<uint8_t>* alpha,
                            int width, bool progressive, size_t capacity) {
    std::vector<uint8_t> out(capacity);
    const uint8_t* a = alpha ? alpha->data() : nullptr;
    const size_t n = progressive ? zephrin_encode_progressive(e, out.data(), out.size(), uyvy.data(), a, 2 * width)
                                 : zephrin_encode_interlaced(e, out.data(), out.size(), uyvy.data(), a, 2 * width);
    out.resize(n);
    return out;
}

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> v;
    for (int x : values) v.push_back(static_cast<uint8_t>(x));
    return v;
}

uint32_t le24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }

// Slice lengths of the field starting at `offset`; the end of its last slice goes to `end`.
std::vector<uint32_t> slice_lengths(const std::vector<uint8_t>& pic, size_t offset, size_t* end) {
    std::vector<uint32_t> lengths;
    for (int s = 0; s < 4; ++s) {
        EXPECT_LE(offset + 3, pic.size());
        if (offset + 3 > pic.size()) break;
        lengths.push_back(le24(&pic[offset]));
        offset += lengths.back();
    }
    *end = offset;
    return lengths;
}

// A test card: gradients, hard edges and some noise; alpha a ramp with a hole.
void test_card(int width, int height, std::vector<uint8_t>& uyvy, std::vector<uint8_t>& alpha, uint32_t seed) {
    std::mt19937 rng(seed);
    uyvy.resize(size_t(2) * width * height);
    alpha.resize(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int edge = ((x / 37 + y / 23) & 1) ? 60 : 0;
            const int luma = std::clamp(16 + (x * 200) / std::max(1, width) + edge + int(rng() % 7) - 3, 0, 255);
            uint8_t* p = &uyvy[size_t(2) * (size_t(y) * width + x)];
            p[1] = static_cast<uint8_t>(luma);
            p[0] = static_cast<uint8_t>((x & 1) ? 128 + (y * 100) / std::max(1, height) - 50 : 90 + (x % 64));
            alpha[size_t(y) * width + x] =
                static_cast<uint8_t>((x - width / 2) * (x - width / 2) + (y - height / 2) * (y - height / 2) < 400
                                         ? 0
                                         : (x * 255) / std::max(1, width - 1));
        }
}

}  // namespace

TEST(ZephrinEncoder, GreyProgressive422IsTheKnownPicture) {
    encoder_holder h(2, 16, 16, 98, true);
    std::vector<uint8_t> grey(16 * 16 * 2, 128);
    const auto pic = encode(&h.e, grey, nullptr, 16, true, caller_capacity(16, 16, false));
    EXPECT_EQ(pic, bytes({0x62, 0x04, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xB1, 0x58, 0x2C, 0x86, 0x61, 0x18, 0x06,
                          0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ZephrinEncoder, GreyTwoField420IsTheKnownPicture) {
    encoder_holder h(0, 16, 32, 98, false);
    std::vector<uint8_t> grey(16 * 32 * 2, 128);
    const auto pic = encode(&h.e, grey, nullptr, 16, false, caller_capacity(16, 32, false));
    const auto field =
        bytes({0x08, 0x00, 0x00, 0xB1, 0x58, 0x2C, 0x86, 0x61, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00});
    std::vector<uint8_t> expected = bytes({0x62, 0x15, 0x00, 0x00});
    expected.insert(expected.end(), field.begin(), field.end());
    expected.insert(expected.end(), field.begin(), field.end());
    expected.insert(expected.end(), 4, 0);
    EXPECT_EQ(pic, expected);
}

TEST(ZephrinEncoder, GeometryPutsMacroblocksInTheRightSlices) {
    // Grey pictures: every macroblock is the same 40 bits (4:2:0) or 52 bits (4:2:2), so each
    // slice length tells how many macroblocks it holds.
    struct geometry_case {
        int type, width, height;
        bool progressive;
        int macroblocks[4];  // per slice, per field
    };
    const geometry_case cases[] = {
        {2, 16, 16, true, {1, 0, 0, 0}},
        {2, 40, 24, true, {2, 2, 0, 2}},      // 8-line bottom row in slice 1, two right-edge entries
        {2, 8, 8, true, {0, 0, 0, 1}},        // only a right-edge entry
        {0, 16, 50, false, {1, 1, 0, 0}},     // fields of 25 lines: a 9-line partial row
        {0, 16, 33, false, {1, 0, 0, 0}},     // half a line left over: no partial row
        {2, 1927, 16, true, {120, 0, 0, 1}},  // odd width: a 6-pixel right edge
        {2, 64, 144, true, {3 * 4, 2 * 4, 2 * 4, 2 * 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.progressive ? "p" : "i"));
        encoder_holder h(c.type, c.width, c.height, 98, c.progressive);
        std::vector<uint8_t> grey(size_t(2) * c.width * c.height, 128);
        const auto pic = encode(&h.e, grey, nullptr, c.width, c.progressive, caller_capacity(c.width, c.height, false));
        ASSERT_GT(pic.size(), 8u);
        const int bits = c.type == 0 ? 40 : 52;
        size_t end = 0;
        size_t offset = 4;
        for (int field = 0; field < (c.progressive ? 1 : 2); ++field) {
            const auto lengths = slice_lengths(pic, offset, &end);
            for (int s = 0; s < 4; ++s)
                EXPECT_EQ(lengths[s], 3u + (c.macroblocks[s] * bits + 7) / 8) << "field " << field << " slice " << s;
            if (field == 0) {
                EXPECT_EQ(le24(&pic[1]), c.progressive ? 4u : end);
            }
            offset = end;
        }
        EXPECT_EQ(end + 4, pic.size());
        EXPECT_EQ(std::vector<uint8_t>(pic.end() - 4, pic.end()), std::vector<uint8_t>(4, 0));
    }
}

TEST(ZephrinEncoderConcurrency, WorkersAndInlineGiveTheSameBytes) {
    struct format_case {
        int type, width, height;
        bool progressive, with_alpha;
    };
    const format_case cases[] = {
        {2, 256, 144, true, false}, {0, 250, 142, false, false}, {7, 250, 100, true, true},
        {7, 96, 64, true, false},   {2, 200, 90, false, false},  {7, 122, 70, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.width << "x" << c.height);
        std::vector<uint8_t> uyvy, alpha;
        test_card(c.width, c.height, uyvy, alpha, 5);
        encoder_holder threaded(c.type, c.width, c.height, 96, c.progressive, true);
        encoder_holder inline_(c.type, c.width, c.height, 96, c.progressive, false);
        const size_t cap = caller_capacity(c.width, c.height, c.with_alpha);
        const auto a = encode(&threaded.e, uyvy, c.with_alpha ? &alpha : nullptr, c.width, c.progressive, cap);
        const auto b = encode(&inline_.e, uyvy, c.with_alpha ? &alpha : nullptr, c.width, c.progressive, cap);
        ASSERT_GT(a.size(), 0u);
        EXPECT_EQ(a, b);
        // Same encoder, same picture again: the same bytes (no state leaks between pictures).
        const auto again = encode(&threaded.e, uyvy, c.with_alpha ? &alpha : nullptr, c.width, c.progressive, cap);
        EXPECT_EQ(a, again);
    }
}

// What the slice coder tells of the lines it has read.
struct band_log {
    std::mutex lock;
    std::vector<std::pair<int, int>> bands;
    static void heard(void* self, int first_line, int lines) {
        auto* log = static_cast<band_log*>(self);
        std::lock_guard hold(log->lock);
        log->bands.emplace_back(first_line, lines);
    }
    zephrin_lines_coded hook() { return {heard, this}; }
};

enum class scan { progressive, field, woven };

// Every line of the call's picture is told once, in bands of a macroblock row (for two woven
// fields, the frame lines of both fields' row) and a partial last one, and the coded bytes are
// the same as without the hook. A picture coded again lower (noise at 99 in the caller's
// buffer) does not tell its lines a second time, and the next call tells nothing without a
// hook of its own.
TEST(ZephrinEncoderConcurrency, TheLinesReadAreToldOnceAndChangeNoByte) {
    const struct {
        int type, width, height;
        bool alpha, noise;
        scan kind;
    } cases[] = {{2, 1920, 1080, false, false, scan::progressive}, {7, 250, 100, true, false, scan::progressive},
                 {0, 722, 487, false, false, scan::field},         {2, 1920, 1080, false, true, scan::progressive},
                 {2, 1920, 1080, false, false, scan::woven},       {7, 250, 100, true, false, scan::woven},
                 {2, 720, 486, false, true, scan::woven}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.width << "x" << c.height
                                        << (c.noise ? " noise" : "")
                                        << (c.kind == scan::field   ? " one field"
                                            : c.kind == scan::woven ? " two woven fields"
                                                                    : ""));
        std::vector<uint8_t> uyvy, alpha;
        test_card(c.width, c.height, uyvy, alpha, 9);
        if (c.noise) {
            std::mt19937 rng(1);
            for (auto& b : uyvy) b = (rng() & 1) ? 255 : 0;
        }
        const uint8_t* a = c.alpha ? alpha.data() : nullptr;
        // A single field is coded in a frame twice its height.
        const int coded = c.kind == scan::field ? 2 * c.height : c.height;
        const bool progressive = c.kind == scan::progressive;
        encoder_holder told(c.type, c.width, coded, 99, progressive), plain(c.type, c.width, coded, 99, progressive);
        const size_t cap = caller_capacity(c.width, coded, c.alpha);
        std::vector<uint8_t> with(cap), without(cap);
        auto code = [&](zephrin_encoder* e, std::vector<uint8_t>& out, const zephrin_lines_coded* hook) {
            switch (c.kind) {
                case scan::field:
                    return zephrin_encode_field_at(e, out.data(), out.size(), uyvy.data(), a, 2 * c.width, 0, hook);
                case scan::woven:
                    return zephrin_encode_interlaced(e, out.data(), out.size(), uyvy.data(), a, 2 * c.width, hook);
                case scan::progressive:
                    break;
            }
            return zephrin_encode_progressive(e, out.data(), out.size(), uyvy.data(), a, 2 * c.width, hook);
        };
        band_log log;
        const zephrin_lines_coded hook = log.hook();
        const size_t n = code(&told.e, with, &hook);
        ASSERT_GT(n, 0u);
        ASSERT_EQ(code(&plain.e, without, nullptr), n);
        EXPECT_TRUE(std::equal(with.begin(), with.begin() + n, without.begin()));
        if (c.noise) {
            EXPECT_LT(told.e.quality, 99);  // the case is real: it was coded again
        }

        const int band = c.kind == scan::woven ? 32 : 16;
        std::vector<int> lines(size_t(c.height), 0);
        for (const auto& [first, count] : log.bands) {
            EXPECT_EQ(first % band, 0);
            EXPECT_TRUE(count == band || first + count == c.height) << first << " +" << count;
            for (int y = first; y < first + count && y < c.height; ++y) ++lines[size_t(y)];
        }
        EXPECT_EQ(std::count(lines.begin(), lines.end(), 1), c.height);

        log.bands.clear();
        ASSERT_GT(code(&told.e, with, nullptr), 0u);
        EXPECT_TRUE(log.bands.empty());
    }
}

// A hook belongs to the call it was given to: one refused before its first pass (no room even
// for the picture's header) tells nothing, then or during the next call.
TEST(ZephrinEncoder, AHookHearsOnlyTheCallItWasGivenTo) {
    std::vector<uint8_t> uyvy, alpha;
    test_card(64, 32, uyvy, alpha, 3);
    encoder_holder h(2, 64, 32, 98, true);
    band_log log;
    const zephrin_lines_coded hook = log.hook();
    uint8_t tiny[8];
    EXPECT_EQ(zephrin_encode_progressive(&h.e, tiny, sizeof tiny, uyvy.data(), nullptr, 128, &hook), 0u);
    std::vector<uint8_t> out(caller_capacity(64, 32, false));
    EXPECT_GT(zephrin_encode_progressive(&h.e, out.data(), out.size(), uyvy.data(), nullptr, 128), 0u);
    EXPECT_TRUE(log.bands.empty());
}

// The calling thread codes one slice itself: every worker an encoder holds codes one of the
// others, and none is made that would only be parked and handed on.
TEST(ZephrinEncoderConcurrency, EveryWorkerAnEncoderHoldsCodesASlice) {
    std::vector<uint8_t> uyvy, alpha;
    test_card(256, 144, uyvy, alpha, 4);
    encoder_holder h(2, 256, 144, 96, true);
    std::vector<uint8_t> out(caller_capacity(256, 144, false));
    ASSERT_GT(zephrin_encode_progressive(&h.e, out.data(), out.size(), uyvy.data(), nullptr, 512), 0u);
    for (job_worker* worker : h.e.worker_slots) {
        ASSERT_NE(worker, nullptr);
        std::lock_guard hold(worker->mutex);
        EXPECT_TRUE(worker->running);
    }
}

// The encoder may be destroyed as soon as an encode call returns, its workers parked and handed
// to the next one (as the send engine does): by then no worker may still be inside a job of the
// call, not even on its way out after counting the last slice. Small pictures keep the workers'
// ends close to the caller's, and four callers at once more threads than the cores, so that a
// worker is now and then held up on its way out.
TEST(ZephrinEncoderConcurrency, NoWorkerIsLeftInACallThatReturned) {
    std::vector<uint8_t> uyvy, alpha;
    test_card(64, 32, uyvy, alpha, 5);
    zephrin_init_tables_once();
    std::atomic<int> still_in_a_job{0}, failed_calls{0};
    const auto caller = [&] {
        std::vector<uint8_t> out(caller_capacity(64, 32, false));
        job_worker* parked[zephrin_slice_workers] = {};
        for (int round = 0; round < 2000; ++round) {
            auto* e = new zephrin_encoder{};
            const bool fresh = parked[0] == nullptr;
            if (!zephrin_encoder_init(e, 2, 64, 32, 90, false, true, fresh)) ++failed_calls;
            if (!fresh) std::swap(e->worker_slots, parked);
            if (zephrin_encode_progressive(e, out.data(), out.size(), uyvy.data(), nullptr, 128) == 0) ++failed_calls;
            for (job_worker* worker : e->worker_slots) {
                std::lock_guard hold(worker->mutex);
                if (!worker->idle) ++still_in_a_job;
            }
            std::swap(e->worker_slots, parked);
            zephrin_encoder_destroy(e);
            delete e;
        }
        for (job_worker* worker : parked) job_worker_destroy(worker);
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back(caller);
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(failed_calls.load(), 0);
    EXPECT_EQ(still_in_a_job.load(), 0) << "times a worker was still in a job after the call returned";
}

TEST(ZephrinEncoder, MacroblockPathMatchesTheZigzagBlockWriter) {
    // The slice coder's fused path against the plain one: transform, zig-zag, DC difference,
    // zephrin_write_block.
    zephrin_init_tables_once();
    zephrin_encoder e{};
    ASSERT_TRUE(zephrin_encoder_init(&e, 7, 16, 16, 97, false, true, false));
    std::mt19937 rng(9);
    for (int round = 0; round < 200; ++round) {
        alignas(32) int16_t blocks[16][64], copy[16][64];
        for (auto& b : blocks)
            for (auto& s : b) s = static_cast<int16_t>(8 * ((round % 3 == 0) ? rng() % 256 : 100 + rng() % 20));
        std::memcpy(copy, blocks, sizeof blocks);
        std::vector<uint8_t> a(16 * 1600, 0), b(16 * 1600, 0);
        zephrin_bit_writer wa, wb;
        zephrin_bit_writer_init(&wa, a.data());
        zephrin_bit_writer_init(&wb, b.data());
        zephrin_block_writer ba, bb;
        zephrin_block_writer_open(&ba, &wa);
        zephrin_block_writer_open(&bb, &wb);
        int16_t predictors[4] = {};
        zephrin_encode_macroblock(&e, &ba, blocks, predictors);
        int16_t plain_predictors[4] = {};
        const int order[12] = {0, 2, 1, 3, 4, 6, 5, 7, 12, 14, 13, 15};
        for (int blk : order) {
            const int p = blk < 4 ? 0 : blk < 12 ? ((blk == 4 || blk == 5) ? 1 : 2) : 3;
            zephrin_forward_dct_quantise(copy[blk], e.q15_factors);
            alignas(32) int16_t zz[64];
            const uint64_t mask = zephrin_zigzag_block(zz, copy[blk]);
            const int16_t dc = zz[0];
            zz[0] = static_cast<int16_t>(plain_predictors[p] - dc);
            plain_predictors[p] = dc;
            zephrin_write_block(&bb, p == 0 || p == 3, zz, mask);
        }
        ASSERT_EQ(zephrin_block_writer_position(&ba), zephrin_block_writer_position(&bb));
        ASSERT_EQ(a, b) << "round " << round;
    }
    zephrin_encoder_destroy(&e);
}

TEST(ZephrinEncoder, RightEdgeEntriesCodeTheAlphaUpToThePicturesWidth) {
    // An odd width codes an even number of UYVY pixels in the right-edge entries, but their
    // alpha is read up to the picture's last column; only the columns beyond it are filled.
    // Slice 3 must equal its entries built from the loaders, each with fresh predictors.
    // The pictures and alpha planes are exact-size heap blocks (under ASan a read past the
    // plane shows).
    zephrin_init_tables_once();
    struct edge_case {
        int width, height;
    } cases[] = {{7, 8}, {7, 40}, {23, 16}, {45, 21}, {30, 9}};
    std::mt19937 rng(33);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        encoder_holder h(7, c.width, c.height, 90, true, false);
        std::vector<uint8_t> uyvy(size_t(2) * c.width * c.height), alpha(size_t(c.width) * c.height);
        for (auto& b : uyvy) b = static_cast<uint8_t>(rng());
        for (auto& b : alpha) b = static_cast<uint8_t>(rng());
        const size_t cap = caller_capacity(c.width, c.height, true);
        const auto pic = encode(&h.e, uyvy, &alpha, c.width, true, cap);
        ASSERT_GT(pic.size(), 8u);
        size_t slice3 = 4;
        for (int s = 0; s < 3; ++s) slice3 += le24(&pic[slice3]);
        const uint32_t length = le24(&pic[slice3]);
        ASSERT_LE(slice3 + length, pic.size());

        const int x = c.width - c.width % 16;
        std::vector<uint8_t> expected(cap, 0);
        zephrin_bit_writer w;
        zephrin_bit_writer_init(&w, expected.data());
        zephrin_block_writer bw;
        zephrin_block_writer_open(&bw, &w);
        for (int top = 0; top < c.height; top += 16) {
            const int lines = std::min(16, c.height - top);
            alignas(32) int16_t blocks[16][64];
            int16_t predictors[4] = {};
            zephrin_load_macroblock(h.e.chroma_mode, blocks, &uyvy[size_t(2) * (size_t(top) * c.width + x)],
                                    2 * c.width, c.width & 14, lines, true);
            zephrin_load_alpha_rows(blocks, &alpha[size_t(top) * c.width + x], c.width, c.width - x, lines);
            zephrin_encode_macroblock(&h.e, &bw, blocks, predictors);
        }
        zephrin_bit_writer_seek(&w, zephrin_block_writer_position(&bw));
        zephrin_bit_writer_align(&w);
        expected.resize(zephrin_bit_writer_byte_count(&w));
        EXPECT_EQ(std::vector<uint8_t>(pic.begin() + static_cast<ptrdiff_t>(slice3 + 3),
                                       pic.begin() + static_cast<ptrdiff_t>(slice3 + length)),
                  expected);

        // The last column is in the picture, so it changes what is coded.
        for (int y = 0; y < c.height; ++y) alpha[size_t(y) * c.width + c.width - 1] ^= 0x80;
        EXPECT_NE(encode(&h.e, uyvy, &alpha, c.width, true, cap), pic);
    }
}

TEST(ZephrinEncoder, EscapesAndAddedCodesOnTheWire) {
    zephrin_init_tables_once();
    struct code_case {
        int run, level;
        const char* bits;  // wire order, first bit first
    };
    const code_case cases[] = {
        {0, 1, "100"},  // "10" then sign 0
        {0, -1, "101"},
        {2, 6, "0000000110000"},               // added pair
        {1, -20, "00000000101111"},            // added pair, negative
        {0, 40, "0000000000100000"},           // 15-bit codeword
        {0, 41, "000001000000100101000001"},   // escape: run 0, level 41 + 2048 = 2089
        {32, -1, "000001000001111111111110"},  // run 32 is always escaped
    };
    for (const auto& c : cases) {
        const uint32_t entry = zephrin_ac_codes[c.level + 2048][c.run];
        std::string wire;
        for (unsigned i = 0; i < (entry & 0xFF); ++i) wire += ((entry >> (8 + i)) & 1) ? '1' : '0';
        EXPECT_EQ(wire, c.bits) << c.run << "/" << c.level;
    }
    // DC: differences of magnitude 2047 use size 11; -2048 goes out as -2047.
    EXPECT_EQ(zephrin_dc_luma_codes[2047 + 2048] & 0xFF, 20u);
    EXPECT_EQ(zephrin_dc_chroma_codes[-2047 + 2048] & 0xFF, 21u);
    EXPECT_EQ(zephrin_dc_luma_codes[0], zephrin_dc_luma_codes[1]);
}

TEST(ZephrinEncoder, NoisyFullHdAtQuality99FitsTheCallerBuffer) {
    // Binary noise codes to more than the caller's buffer at quality 99; the encoder must code
    // it again lower instead of writing past the end.
    const int width = 1920, height = 1080;
    std::vector<uint8_t> noise(size_t(2) * width * height);
    std::mt19937 rng(1);
    for (auto& b : noise) b = (rng() & 1) ? 255 : 0;
    encoder_holder h(2, width, height, 99, true);
    const size_t capacity = caller_capacity(width, height, false);
    EXPECT_EQ(capacity, 8487424u);
    std::vector<uint8_t> big(capacity * 2);
    const size_t unbounded = zephrin_encode_progressive(&h.e, big.data(), big.size(), noise.data(), nullptr, 2 * width);
    EXPECT_GT(unbounded, capacity);  // the case is real
    zephrin_encoder_set_quality(&h.e, 99);
    std::vector<uint8_t> out(capacity);
    const size_t n = zephrin_encode_progressive(&h.e, out.data(), out.size(), noise.data(), nullptr, 2 * width);
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, capacity);
    EXPECT_LT(h.e.quality, 99);
    EXPECT_EQ(out[0], h.e.quality);
}

TEST(ZephrinEncoder, ShortAlphaPictureSliceZeroExceedsTheOldSliceBuffer) {
    // 1920x80: slice 0 holds two of the five rows, more than width x coded height bytes.
    const int width = 1920, height = 80;
    std::vector<uint8_t> noise(size_t(2) * width * height), alpha(size_t(width) * height);
    std::mt19937 rng(2);
    for (auto& b : noise) b = (rng() & 1) ? 255 : 0;
    for (auto& b : alpha) b = (rng() & 1) ? 255 : 0;
    encoder_holder h(7, width, height, 99, true);
    const size_t capacity = caller_capacity(width, height, true);
    std::vector<uint8_t> out(capacity);
    const size_t n = zephrin_encode_progressive(&h.e, out.data(), out.size(), noise.data(), alpha.data(), 2 * width);
    ASSERT_GT(n, 0u);
    EXPECT_LE(n, capacity);
    EXPECT_GT(le24(&out[4]), size_t(width) * 2 * height);
}

TEST(ZephrinEncoder, TinyOutputIsRefusedNotOverrun) {
    encoder_holder h(2, 64, 64, 98, true);
    std::vector<uint8_t> uyvy, alpha;
    test_card(64, 64, uyvy, alpha, 4);
    for (size_t cap : {size_t{0}, size_t{10}, size_t{100}}) {
        std::vector<uint8_t> out(cap);
        EXPECT_EQ(zephrin_encode_progressive(&h.e, out.data(), out.size(), uyvy.data(), nullptr, 128), 0u) << cap;
    }
    EXPECT_EQ(h.e.quality, 52);
    // The extended header alone would be a picture without rows: refused, nothing written.
    std::vector<uint8_t> untouched(4096, 0xEE);
    EXPECT_EQ(zephrin_encode_extended_header(&h.e, untouched.data(), untouched.size(), uyvy.data(), nullptr, 128), 0u);
    EXPECT_EQ(untouched, std::vector<uint8_t>(4096, 0xEE));
    // An encoder whose init failed refuses to encode.
    zephrin_encoder bad{};
    EXPECT_FALSE(zephrin_encoder_init(&bad, 2, 0, 64, 98, false, true, true));
    std::vector<uint8_t> out(100000);
    EXPECT_EQ(zephrin_encode_progressive(&bad, out.data(), out.size(), uyvy.data(), nullptr, 128), 0u);
    zephrin_encoder_destroy(&bad);
}

TEST(ZephrinEncoder, AlphaTypeWithoutPlaneIsOpaque) {
    // Every macroblock carries opaque alpha: the first alpha block's DC moves from the
    // predictor (1024) to 2040, the others repeat it, in every macroblock of a row.
    encoder_holder h(7, 32, 16, 98, true);
    std::vector<uint8_t> grey(32 * 16 * 2, 128);
    const auto pic = encode(&h.e, grey, nullptr, 32, true, caller_capacity(32, 16, true));
    ASSERT_GT(pic.size(), 8u);
    // Luma 4 x 7 bits + chroma 4 x 6 bits; then alpha: diff -1016 (size 10 "111111110" + 10
    // bits) + "0110", three blocks of "100" + "0110"; the second macroblock's alpha starts at
    // the predictor 2040, so all four alpha blocks are "100" + "0110".
    const size_t first = 28 + 24 + (9 + 10 + 4) + 3 * 7;
    const size_t second = 28 + 24 + 4 * 7;
    EXPECT_EQ(le24(&pic[4]), 3 + (first + second + 7) / 8);
}

TEST(ZephrinEncoder, DeltaModeWritesDeltaQualityBytes) {
    // Delta pictures carry quality - 50 (readers decode them as intra pictures of that quality).
    // A progressive picture marks both fields coded before it is coded, so even the first one
    // counts as having a reference.
    zephrin_init_tables_once();
    zephrin_encoder e{};
    ASSERT_TRUE(zephrin_encoder_init(&e, 2, 64, 32, 90, true, true, true));
    EXPECT_NE(e.reference_buffers[0][0], nullptr);
    EXPECT_EQ(e.reference_buffers[1][0], nullptr);  // progressive: one set
    std::vector<uint8_t> grey(64 * 32 * 2, 128);
    const size_t cap = caller_capacity(64, 32, false);
    EXPECT_EQ(encode(&e, grey, nullptr, 64, true, cap)[0], 40);
    EXPECT_EQ(encode(&e, grey, nullptr, 64, true, cap)[0], 40);
    zephrin_encoder_destroy(&e);
    EXPECT_EQ(e.reference_buffers[0][0], nullptr);
}

TEST(ZephrinEncoder, RandomGeometriesStayInsideTheirBuffers) {
    // Exact-size pictures, alpha planes and caller buffers (under ASan any stray read or write
    // shows), every layout, progressive, two-field and single-field pictures: the slices chain
    // up to the end, the second-field offset is right and the picture ends with 4 zero bytes.
    zephrin_init_tables_once();
    std::mt19937 rng(21);
    const int types[] = {0, 2, 4, 7, 9, 5};
    for (int round = 0; round < 300; ++round) {
        const int type = types[rng() % 6];
        const int width = 1 + static_cast<int>(rng() % 72), height = 1 + static_cast<int>(rng() % 72);
        const int shape = static_cast<int>(rng() % 4);  // progressive, two fields, field 0 alone, field 1 alone
        const bool with_alpha = rng() % 2 == 0;
        const int quality = 52 + static_cast<int>(rng() % 48);
        SCOPED_TRACE(testing::Message() << "type " << type << " " << width << "x" << height << " shape " << shape
                                        << " q" << quality << (with_alpha ? " alpha" : ""));
        std::vector<uint8_t> uyvy(size_t(2) * width * height), alpha(size_t(width) * height);
        for (auto& b : uyvy) b = static_cast<uint8_t>(rng());
        for (auto& b : alpha) b = static_cast<uint8_t>(rng());
        zephrin_encoder e{};
        ASSERT_TRUE(zephrin_encoder_init(&e, type, width, height, quality, false, shape == 0, rng() % 2 == 0));
        std::vector<uint8_t> out(caller_capacity(width, height, type == 7 || type == 9));
        const uint8_t* a = with_alpha ? alpha.data() : nullptr;
        size_t n = 0;
        if (shape == 0)
            n = zephrin_encode_progressive(&e, out.data(), out.size(), uyvy.data(), a, 2 * width);
        else if (shape == 1)
            n = zephrin_encode_interlaced(&e, out.data(), out.size(), uyvy.data(), a, 2 * width);
        else
            n = zephrin_encode_field_at(&e, out.data(), out.size(), uyvy.data(), a, 2 * width, shape - 2);
        zephrin_encoder_destroy(&e);
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, out.size());
        out.resize(n);
        size_t end = 0;
        slice_lengths(out, 4, &end);
        if (shape == 1) {
            EXPECT_EQ(le24(&out[1]), end);
            slice_lengths(out, end, &end);
        } else {
            EXPECT_EQ(le24(&out[1]), shape == 2 ? end : 4u);
        }
        EXPECT_EQ(end + 4, n);
        EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), std::vector<uint8_t>(4, 0));
    }
}

TEST(ZephrinEncoder, PicturesAreTheBytesTheyHaveAlwaysBeen) {
    // Pinned hashes of a few hundred pictures in all (every quality step the encoder has
    // from 52 to 99, progressive and two-field, a right edge, an alpha plane and none, one picture
    // squeezed below its quality by a small buffer, and full HD): any change to the coder that
    // moves one bit of the output moves these. A new hash is a new format: receivers in the field
    // decode the old one.
    struct geometry {
        int width, height;
        bool progressive;
    };
    const geometry geometries[] = {{176, 144, true}, {198, 76, false}, {130, 37, true}};
    const int qualities[] = {52, 54, 58, 62, 66, 70, 74, 78, 82, 86, 88, 90, 92, 93, 94, 95, 96, 97, 98, 99};
    struct layout {
        int type;
        uint64_t hash;
    };
    const layout layouts[] = {{0, 0xd21064b8875db061ull},
                              {2, 0x17e7f05a34717da1ull},
                              {4, 0xddfd9c9ad0d6e0c5ull},
                              {7, 0x08d6b56e7d63ecedull},
                              {9, 0xfacd457535d760b6ull}};
    zephrin_init_tables_once();
    std::vector<uint8_t> uyvy, alpha;
    for (const layout& l : layouts) {
        const bool has_alpha_plane = l.type == 7 || l.type == 9;
        uint64_t h = zephrin_test::fnv1a_start;
        int pictures = 0;
        const auto add = [&](const std::vector<uint8_t>& picture) {
            ASSERT_FALSE(picture.empty());
            h = fnv1a(h, picture.data(), picture.size());
            ++pictures;
        };
        for (const geometry& g : geometries) {
            for (const int q : qualities) {
                camera_card(g.width, g.height, q, uyvy, alpha);
                encoder_holder holder(l.type, g.width, g.height, q, g.progressive, q % 4 == 0);
                const size_t capacity = caller_capacity(g.width, g.height, has_alpha_plane);
                add(encode(&holder.e, uyvy, has_alpha_plane ? &alpha : nullptr, g.width, g.progressive, capacity));
                // Without a plane an alpha layout codes opaque alpha.
                if (has_alpha_plane) add(encode(&holder.e, uyvy, nullptr, g.width, g.progressive, capacity));
            }
        }
        {
            // Too small a buffer for quality 99: coded again lower, and those bytes are pinned too.
            camera_card(352, 288, 1, uyvy, alpha);
            encoder_holder holder(l.type, 352, 288, 99, true);
            add(encode(&holder.e, uyvy, has_alpha_plane ? &alpha : nullptr, 352, true, 352 * 288 / 2));
        }
        {
            camera_card(1920, 1080, 90, uyvy, alpha);
            encoder_holder holder(l.type, 1920, 1080, 90, true);
            add(encode(&holder.e, uyvy, has_alpha_plane ? &alpha : nullptr, 1920, true,
                       caller_capacity(1920, 1080, has_alpha_plane)));
        }
        EXPECT_EQ(h, l.hash) << "type " << l.type << ": 0x" << std::hex << h << " over " << std::dec << pictures
                             << " pictures";
    }
}
