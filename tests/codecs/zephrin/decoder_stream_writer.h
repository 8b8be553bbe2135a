// Test-only writer of Zephrin pictures, including the extended row syntax
// (skip runs, block flags, alpha bit, short DC) that the library's encoder never
// writes. While it writes, it paints the picture a correct decoder must
// produce: flat blocks as (DC >> 3) & 255, blocks with AC levels through the
// scalar reference transform, placed by the format's own geometry rules.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "codecs/zephrin/idct.h"
#include "codecs/zephrin/tables.h"

namespace zephrin_test {

using namespace Processing::QEL::Codecs;

struct bit_string {
    std::vector<uint8_t> bytes;
    uint64_t n = 0;
    void bit(unsigned b) {
        if (n / 8 >= bytes.size()) bytes.push_back(0);
        if (b) bytes[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
        ++n;
    }
    // Fixed-width field, least significant bit first.
    void put(uint32_t v, int count) {
        for (int i = 0; i < count; ++i) bit((v >> i) & 1);
    }
    // Codeword as printed, leftmost bit first.
    void code(uint32_t printed, int len) {
        for (int i = len - 1; i >= 0; --i) bit((printed >> i) & 1);
    }
    // "0"/"1" characters; anything else (spaces) is ignored.
    void text(const char* s) {
        for (; *s; ++s)
            if (*s == '0' || *s == '1') bit(*s == '1');
    }
    void align() {
        while (n % 8) bit(0);
    }
};

// One coded block: DC level and AC levels by zig-zag position.
struct block_levels {
    int dc = 1024;
    std::vector<std::pair<int, int>> ac;  // (zig-zag position 1..63, level)
};

inline void write_dc(bit_string& w, int16_t& predictor, int dc, bool chroma) {
    int diff = predictor - dc;
    if (diff == -2048) diff = -2047;
    predictor = static_cast<int16_t>(predictor - diff);
    const int size = std::bit_width(static_cast<unsigned>(diff < 0 ? -diff : diff));
    const auto& c = chroma ? zephrin_dc_size_chroma[size] : zephrin_dc_size_luma[size];
    w.code(c.code, c.length);
    if (size) w.put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
}

inline void write_ac(bit_string& w, const block_levels& b) {
    int last = 0;
    for (auto [pos, level] : b.ac) {
        const int run = pos - last - 1;
        last = pos;
        const zephrin_run_level_code* found = nullptr;
        for (const auto& rl : zephrin_run_level_codes)
            if (rl.run == run && rl.level == (level < 0 ? -level : level)) found = &rl;
        if (found) {
            w.code(found->code, found->length);
            w.bit(level < 0);
        } else {
            w.code(zephrin_escape.code, zephrin_escape.length);
            w.put(static_cast<uint32_t>(run), 6);
            w.put(static_cast<uint32_t>(level + 2048), 12);
        }
    }
    w.code(zephrin_end_of_block.code, zephrin_end_of_block.length);
}

// The samples a decoder produces for one block, row-major 8x8.
struct block_samples {
    uint8_t s[8][8];
};

inline block_samples flat_samples(int dc) {
    block_samples out;
    std::memset(out.s, dc < 0 ? 0 : (dc >> 3) & 255, sizeof out.s);
    return out;
}

inline void build_matrix(int16_t* m, int quality) {
    m[0] = 16;
    for (int k = 1; k < 64; ++k) m[k] = static_cast<int16_t>(zephrin_default_intra_matrix[k] * (100 - quality));
}

inline block_samples transformed_samples(const block_levels& b, int quality) {
    alignas(16) int16_t blk[64] = {};
    alignas(16) int16_t m[64];
    build_matrix(m, quality);
    blk[0] = static_cast<int16_t>(b.dc);
    uint16_t mask = 0;
    for (auto [pos, level] : b.ac) {
        const int r = zephrin_zigzag_scan[pos];
        blk[r] = static_cast<int16_t>(level);
        mask |= static_cast<uint16_t>(1u << (r / 8));
    }
    zephrin_idct_impl::idct8x8_scalar(blk, mask, m);
    block_samples out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(blk);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) out.s[r][c] = bytes[zephrin_sample_offset(r, c)];
    return out;
}

// What a decoder must produce, painted macroblock by macroblock.
struct expected_picture {
    int width = 0, height = 0, type = 2;
    std::vector<uint8_t> uyvy;   // 2 x width bytes per row, packed
    std::vector<uint8_t> alpha;  // width bytes per row
    static constexpr uint8_t kUntouched = 0xEE;
    void reset(int w, int h, int t) {
        width = w, height = h, type = t;
        uyvy.assign(static_cast<size_t>(2 * w) * h, kUntouched);
        alpha.assign(static_cast<size_t>(w) * h, kUntouched);
    }
    // Block numbers as the decoder keeps them: 0 Y TL, 1 Y BL, 2 Y TR, 3 Y BR,
    // 4/5 Cb upper/lower, 6/7 Cr upper/lower, 12..15 alpha like the luma.
    // Paints `cols` pixels and `lines` coded lines of the macroblock whose top
    // left is pixel x0 of coded line y0; frame line = y0 + l, or twice that
    // plus the field for a field.
    void paint(const block_samples (&b)[16], int x0, int y0, int cols, int lines, int field_count, int field,
               bool with_alpha) {
        for (int l = 0; l < lines; ++l) {
            const int y = field_count == 2 ? 2 * (y0 + l) + field : y0 + l;
            if (y >= height) continue;
            for (int x = 0; x < cols; ++x) {
                const int px = x0 + x;
                const int q = (x >= 8 ? 2 : 0) + (l >= 8);
                uint8_t* p = &uyvy[static_cast<size_t>(y) * 2 * width + 2 * px];
                const int ci = x / 2;
                const int cb = type == 0 ? b[4].s[l / 2][ci] : b[4 + (l >= 8)].s[l % 8][ci];
                const int cr = type == 0 ? b[6].s[l / 2][ci] : b[6 + (l >= 8)].s[l % 8][ci];
                p[0] = static_cast<uint8_t>(px % 2 == 0 ? cb : cr);
                p[1] = b[q].s[l % 8][x % 8];
                if (with_alpha)
                    alpha[static_cast<size_t>(y) * width + px] = type == 7 ? b[12 + q].s[l % 8][x % 8] : 255;
            }
        }
    }
    // A field header codes no last pixel of an odd width: it repeats the pixel to its left (its Y,
    // and the Cb of its pair), or is mid-grey (alpha as a grey macroblock's) one pixel wide.
    void repeat_uncoded_last_pixel() {
        if (width % 2 == 0) return;
        for (int y = 0; y < height; ++y) {
            uint8_t* p = &uyvy[static_cast<size_t>(y) * 2 * width + 2 * static_cast<size_t>(width - 1)];
            uint8_t* a = &alpha[static_cast<size_t>(y) * width + static_cast<size_t>(width - 1)];
            if (width > 1) {
                p[0] = p[-4];
                p[1] = p[-1];
                a[0] = a[-1];
            } else {
                p[0] = p[1] = 128;
                a[0] = type == 7 ? 128 : 255;
            }
        }
    }
    // Two woven fields of an odd height code one line less than the frame has: its last line
    // (field 0's) repeats field 0's line above it, or is mid-grey (alpha as a grey macroblock's)
    // when the frame has only that line.
    void repeat_uncoded_last_line() {
        const size_t last = static_cast<size_t>(height - 1), w = static_cast<size_t>(width);
        if (last >= 2) {
            std::memcpy(&uyvy[last * 2 * w], &uyvy[(last - 2) * 2 * w], 2 * w);
            std::memcpy(&alpha[last * w], &alpha[(last - 2) * w], w);
            return;
        }
        std::memset(&uyvy[last * 2 * w], 128, 2 * w);
        std::memset(&alpha[last * w], type == 7 ? 128 : 255, w);
    }
};

// ---- standard pictures ----------------------------------------------------

// Block content by component (0 Y, 1 Cb, 2 Cr, 3 alpha), field, and the
// block's top-left sample in that component's own coordinates (chroma x
// halved; 4:2:0 chroma y halved; y counted in coded lines of the field).
using block_source = std::function<block_levels(int comp, int field, int x, int y)>;

struct standard_picture {
    int type = 2;
    int width = 16, height = 16;
    bool fields = false;
    int quality = 98;
    block_source source = [](int, int, int, int) { return block_levels{}; };
    bool with_alpha_plane = false;  // how the picture will be decoded (for the oracle)
};

struct written_picture {
    std::vector<uint8_t> bytes;
    expected_picture expected;
    size_t field1_offset = 0;
};

namespace detail {
struct mb_writer {
    const standard_picture& p;
    bit_string& w;
    expected_picture& e;
    int field;
    void macroblock(int mx, int my, int cols, int lines, int16_t* pred) {
        block_samples s[16];
        auto one = [&](int number, int comp, int x, int y) {
            const block_levels b = p.source(comp, field, x, y);
            write_dc(w, pred[comp], b.dc, comp == 1 || comp == 2);
            write_ac(w, b);
            s[number] = b.ac.empty() ? flat_samples(b.dc) : transformed_samples(b, p.quality);
        };
        one(0, 0, mx, my);
        one(2, 0, mx + 8, my);
        one(1, 0, mx, my + 8);
        one(3, 0, mx + 8, my + 8);
        const int cy = p.type == 0 ? my / 2 : my;
        one(4, 1, mx / 2, cy);
        one(6, 2, mx / 2, cy);
        if (p.type != 0) {
            one(5, 1, mx / 2, my + 8);
            one(7, 2, mx / 2, my + 8);
        }
        if (p.type == 7) {
            one(12, 3, mx, my);
            one(14, 3, mx + 8, my);
            one(13, 3, mx, my + 8);
            one(15, 3, mx + 8, my + 8);
        }
        e.paint(s, mx, my, cols, lines, p.fields ? 2 : 1, field, p.with_alpha_plane);
    }
};
}  // namespace detail

inline written_picture write_standard(const standard_picture& p) {
    written_picture out;
    out.expected.reset(p.width, p.height, p.type);
    bit_string w;
    w.put(static_cast<uint32_t>(p.quality), 8);
    w.put(0, 24);                                          // second-field offset, patched below
    const int coded = p.fields ? p.height : 2 * p.height;  // twice the lines of a field
    const int rows = coded / 32, partial = (coded - 32 * rows) / 2;
    const int columns = p.width / 16, edge = p.width & 14;
    for (int field = 0; field < (p.fields ? 2 : 1); ++field) {
        if (field == 1) out.field1_offset = w.n / 8;
        detail::mb_writer mb{p, w, out.expected, field};
        for (int s = 0; s < 4; ++s) {
            const size_t start = w.n / 8;
            w.put(0, 24);
            auto row = [&](int r, int lines) {
                int16_t pred[4] = {1024, 1024, 1024, 1024};
                for (int c = 0; c < columns; ++c) mb.macroblock(16 * c, 16 * r, 16, lines, pred);
            };
            for (int r = s; r < rows; r += 4) row(r, 16);
            if (partial > 0 && rows % 4 == s) row(rows, partial);
            if (s == 3 && edge > 0)
                for (int r = 0; 32 * r < coded; ++r) {
                    const int lines = coded > 32 * r + 31 ? 16 : (coded - 32 * r) / 2;
                    if (lines == 0) continue;
                    int16_t pred[4] = {1024, 1024, 1024, 1024};
                    mb.macroblock(16 * columns, 16 * r, edge, lines, pred);
                }
            w.align();
            const size_t length = w.n / 8 - start;
            for (int i = 0; i < 3; ++i) w.bytes[start + i] = static_cast<uint8_t>(length >> (8 * i));
        }
    }
    out.expected.repeat_uncoded_last_pixel();
    if (p.fields && p.height % 2 != 0) out.expected.repeat_uncoded_last_line();
    const size_t v = p.fields ? out.field1_offset : 4;
    for (int i = 0; i < 3; ++i) w.bytes[1 + i] = static_cast<uint8_t>(v >> (8 * i));
    w.put(0, 32);
    out.bytes = std::move(w.bytes);
    return out;
}

// ---- extended pictures ----------------------------------------------------

// How a block of an extended macroblock is coded.
enum class block_kind {
    plain,       // no flags (macroblock bit 1): DC, AC, end of block
    flag_plain,  // "0": DC, AC, end of block, always transformed
    flag_flat,   // "10": flat at the predictor
    flag_dc,     // "11": DC code alone
};

struct ext_block {
    block_kind kind = block_kind::plain;
    block_levels levels;
};

struct ext_macroblock {
    int skip_before = 0;            // skip run written before the macroblock
    bool flags = false;             // macroblock bit 0: every block has a flag
    bool alpha_flat = false;        // type 7: the alpha bit
    std::vector<ext_block> blocks;  // stream order; missing ones default to plain DC 1024
};

struct ext_row {
    std::vector<ext_macroblock> macroblocks;
    int trailing_skip = -1;  // a final skip run that reaches the end of the row
};

struct extended_picture {
    int type = 2;
    int width = 16, height = 16;
    int quality = 98;
    bool short_dc = false;
    std::vector<ext_row> rows;
    bool with_alpha_plane = false;
};

inline void write_skip_run(bit_string& w, int n) {
    while (n >= 31) {
        w.put(0, 5);
        n -= 31;
    }
    const int t = std::bit_width(static_cast<unsigned>(n + 1)) - 1;
    w.put(0, t);
    w.bit(1);
    w.put(static_cast<uint32_t>(n + 1 - (1 << t)), t);
}

inline written_picture write_extended(const extended_picture& p) {
    written_picture out;
    out.expected.reset(p.width, p.height, p.type);
    bit_string w;
    w.put(static_cast<uint32_t>(p.quality + 100), 8);
    w.put(static_cast<uint32_t>(p.width), 16);
    w.put(static_cast<uint32_t>(p.height), 16);
    w.put(0, 4);
    w.put(static_cast<uint32_t>(p.type), 4);
    w.put(p.short_dc ? 3 : 0, 2);
    w.put(0, 14);
    const int per_block = p.type == 0 ? 6 : p.type == 2 ? 8 : 12;
    static const int kNumber[12] = {0, 2, 1, 3, 4, 6, 5, 7, 12, 14, 13, 15};
    static const int kComp[12] = {0, 0, 0, 0, 1, 2, 1, 2, 3, 3, 3, 3};
    for (size_t r = 0; r < p.rows.size(); ++r) {
        const size_t start = w.n / 8;
        w.put(0, 24);
        const int y0 = 16 * static_cast<int>(r);
        const int lines = std::min(16, p.height - y0);
        const int16_t reset = p.short_dc ? 128 : 1024;
        int16_t pred[4] = {reset, reset, reset, reset};
        auto value = [&](int comp) { return p.short_dc ? pred[comp] * 8 : pred[comp]; };
        int x = 0;
        auto skipped = [&](int n) {
            for (int i = 0; i < n && x < p.width; ++i, x += 16) {
                block_samples s[16];
                for (int b = 0; b < per_block; ++b) s[kNumber[b]] = flat_samples(value(kComp[b]));
                out.expected.paint(s, x, y0, std::min(16, p.width - x), lines, 1, 0, p.with_alpha_plane);
            }
        };
        for (const auto& mb : p.rows[r].macroblocks) {
            write_skip_run(w, mb.skip_before);
            skipped(mb.skip_before);
            w.bit(mb.flags ? 0 : 1);
            block_samples s[16];
            for (int b = 0; b < per_block; ++b) {
                const int comp = kComp[b];
                if (b == 8) w.bit(mb.alpha_flat);
                if (b >= 8 && mb.alpha_flat) {
                    s[kNumber[b]] = flat_samples(value(comp));
                    continue;
                }
                const ext_block blk = b < static_cast<int>(mb.blocks.size()) ? mb.blocks[b] : ext_block{};
                block_levels lv = blk.levels;
                const bool chroma = comp == 1 || comp == 2;
                auto dc_value = [&](int dc) { return p.short_dc ? dc * 8 : dc; };
                switch (blk.kind) {
                    case block_kind::plain:
                    case block_kind::flag_plain: {
                        if (blk.kind == block_kind::flag_plain) w.bit(0);
                        write_dc(w, pred[comp], lv.dc, chroma);
                        write_ac(w, lv);
                        block_levels scaled = lv;
                        scaled.dc = dc_value(lv.dc);
                        s[kNumber[b]] = (blk.kind == block_kind::plain && lv.ac.empty())
                                            ? flat_samples(scaled.dc)
                                            : transformed_samples(scaled, p.quality);
                        break;
                    }
                    case block_kind::flag_flat:
                        w.text("10");
                        s[kNumber[b]] = flat_samples(value(comp));
                        break;
                    case block_kind::flag_dc:
                        w.text("11");
                        write_dc(w, pred[comp], lv.dc, chroma);
                        s[kNumber[b]] = flat_samples(dc_value(lv.dc));
                        break;
                }
            }
            out.expected.paint(s, x, y0, std::min(16, p.width - x), lines, 1, 0, p.with_alpha_plane);
            x += 16;
        }
        if (p.rows[r].trailing_skip >= 0) {
            write_skip_run(w, p.rows[r].trailing_skip);
            skipped(p.rows[r].trailing_skip);
        }
        w.align();
        const size_t length = w.n / 8 - start;
        for (int i = 0; i < 3; ++i) w.bytes[start + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    w.put(0, 32);
    out.bytes = std::move(w.bytes);
    return out;
}

}  // namespace zephrin_test
