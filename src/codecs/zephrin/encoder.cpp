#include "codecs/zephrin/encoder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "codecs/zephrin/bit_io.h"
#include "codecs/zephrin/encoder_tables.h"
#include "codecs/zephrin/job_worker.h"
#include "codecs/zephrin/macroblock_loader.h"
#include "codecs/zephrin/tables.h"

namespace Processing::QEL::Codecs {

namespace {

// Largest slice (and field-1 offset) the 24-bit length fields can carry.
constexpr size_t max_slice_bytes = (size_t{1} << 24) - 1;
// A block at its longest: a 21-bit DC code, 63 escapes of 24 bits and the end-of-block code.
constexpr size_t worst_block_bits = 21 + 63 * 24 + 4;

int blocks_per_macroblock(int chroma_mode) {
    static constexpr int counts[6] = {6, 10, 8, 12, 12, 16};
    return counts[chroma_mode];
}

bool has_alpha(int chroma_mode) { return chroma_mode == 1 || chroma_mode == 3 || chroma_mode == 5; }

// Macroblock layout of one field (W = width, D = coded height).
struct field_geometry {
    int columns;        // full macroblock columns
    int edge_width;     // right-edge column width in pixels (even), 0 = none
    int rows;           // full macroblock rows
    int partial_lines;  // lines of the partial bottom row, 0 = none
    int coded_height;
};

field_geometry geometry_of(int width, int coded_height) {
    field_geometry g{};
    g.columns = width / 16;
    g.edge_width = width & 14;
    g.rows = coded_height / 32;
    g.partial_lines = (coded_height - 32 * g.rows) / 2;
    g.coded_height = coded_height;
    return g;
}

// Lines of right-edge entry r (0 = the entry is not coded, or past the end).
int edge_entry_lines(const field_geometry& g, int r) {
    if (32 * r >= g.coded_height) return 0;
    return g.coded_height > 32 * r + 31 ? 16 : (g.coded_height - 32 * r) / 2;
}

size_t macroblocks_in_slice(const field_geometry& g, int s) {
    size_t rows = 0;
    for (int r = s; r < g.rows; r += 4) ++rows;
    if (g.partial_lines > 0 && g.rows % 4 == s) ++rows;
    size_t n = rows * static_cast<size_t>(g.columns);
    if (s == 3 && g.edge_width > 0)
        for (int r = 0; edge_entry_lines(g, r) > 0; ++r) ++n;
    return n;
}

// Buffer block numbers in coded order, per chroma mode.
struct coded_order {
    int count;
    int blocks[16];
};
constexpr coded_order coded_orders[6] = {
    {6, {0, 2, 1, 3, 4, 6}},
    {10, {0, 2, 1, 3, 4, 6, 12, 14, 13, 15}},
    {8, {0, 2, 1, 3, 4, 6, 5, 7}},
    {12, {0, 2, 1, 3, 4, 6, 5, 7, 12, 14, 13, 15}},
    {12, {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11}},
    {16, {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15}},
};
// DC predictor of each buffer block: 0 luma, 1 Cb, 2 Cr, 3 alpha.
constexpr int predictor_of[16] = {0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 3, 3};

struct macroblock_buffer {
    alignas(32) int16_t blocks[16][64];
    int16_t predictors[4];
};

void fill_rows(int16_t* block, int first_row, int16_t value) {
    for (int i = first_row * 8; i < 64; ++i) block[i] = value;
}

}  // namespace

namespace {

// Row i (0..15) of a macroblock from 32 UYVY bytes.
inline void load_row(int chroma_mode, int16_t (*blocks)[64], const uint8_t* p, int i) {
    {
        const int half = i >> 3, r = (i & 7) * 8;
        int16_t* yl = blocks[half] + r;      // block 0 (top) or 1 (bottom)
        int16_t* yr = blocks[2 + half] + r;  // block 2 or 3
        for (int c = 0; c < 8; ++c) {
            yl[c] = static_cast<int16_t>(p[2 * c + 1] * 8);
            yr[c] = static_cast<int16_t>(p[16 + 2 * c + 1] * 8);
        }
        switch (chroma_mode) {
            case 0:
            case 1: {
                // 4:2:0: the exact mean of two field lines.
                int16_t* cb = blocks[4] + (i >> 1) * 8;
                int16_t* cr = blocks[6] + (i >> 1) * 8;
                if ((i & 1) == 0) {
                    for (int c = 0; c < 8; ++c) {
                        cb[c] = static_cast<int16_t>(p[4 * c] * 8);
                        cr[c] = static_cast<int16_t>(p[4 * c + 2] * 8);
                    }
                } else {
                    for (int c = 0; c < 8; ++c) {
                        cb[c] = static_cast<int16_t>((cb[c] + p[4 * c] * 8) >> 1);
                        cr[c] = static_cast<int16_t>((cr[c] + p[4 * c + 2] * 8) >> 1);
                    }
                }
                break;
            }
            case 2:
            case 3: {
                int16_t* cb = blocks[4 + half] + r;
                int16_t* cr = blocks[6 + half] + r;
                for (int c = 0; c < 8; ++c) {
                    cb[c] = static_cast<int16_t>(p[4 * c] * 8);
                    cr[c] = static_cast<int16_t>(p[4 * c + 2] * 8);
                }
                break;
            }
            default: {  // 4:4:4 from 4:2:2 input: each chroma sample twice
                int16_t* cbl = blocks[4 + half] + r;
                int16_t* crl = blocks[6 + half] + r;
                int16_t* cbr = blocks[8 + half] + r;
                int16_t* crr = blocks[10 + half] + r;
                for (int c = 0; c < 4; ++c) {
                    cbl[2 * c] = cbl[2 * c + 1] = static_cast<int16_t>(p[4 * c] * 8);
                    crl[2 * c] = crl[2 * c + 1] = static_cast<int16_t>(p[4 * c + 2] * 8);
                    cbr[2 * c] = cbr[2 * c + 1] = static_cast<int16_t>(p[16 + 4 * c] * 8);
                    crr[2 * c] = crr[2 * c + 1] = static_cast<int16_t>(p[16 + 4 * c + 2] * 8);
                }
                break;
            }
        }
    }
}

}  // namespace

void zephrin_load_macroblock_rows_scalar(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride,
                                         int lines) {
    for (int i = 0; i < lines; ++i) load_row(chroma_mode, blocks, uyvy + i * stride, i);
}

void zephrin_load_macroblock(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride, int width,
                             int rows, bool partial) {
    const int lines = partial ? rows : 16;
    if (width >= 16) {
        zephrin_load_rows_select()(chroma_mode, blocks, uyvy, stride, lines);
    } else {
        // Columns right of the picture are mid-grey: reads stop at the picture's edge.
        uint8_t padded[32];
        for (int i = 0; i < lines; ++i) {
            std::memcpy(padded, uyvy + i * stride, static_cast<size_t>(2 * width));
            std::memset(padded + 2 * width, 128, static_cast<size_t>(32 - 2 * width));
            load_row(chroma_mode, blocks, padded, i);
        }
    }
    if (lines >= 16) return;
    // Rows below the picture.
    for (int b = 0; b < 4; ++b) fill_rows(blocks[b], std::max(0, lines - (b & 1) * 8), 1024);
    switch (chroma_mode) {
        case 0:
        case 1:
            fill_rows(blocks[4], (lines + 1) / 2, 1024);
            fill_rows(blocks[6], (lines + 1) / 2, 1024);
            break;
        default:
            for (int b = 4; b < 12; ++b) fill_rows(blocks[b], std::max(0, lines - (b & 1) * 8), 1024);
            break;
    }
}

void zephrin_load_alpha_block_rows_scalar(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride) {
    for (int i = 0; i < 16; ++i) {
        const int half = i >> 3, r = (i & 7) * 8;
        const uint8_t* p = alpha + i * alpha_stride;
        for (int c = 0; c < 8; ++c) {
            blocks[12 + half][r + c] = static_cast<int16_t>(p[c] * 8);
            blocks[14 + half][r + c] = static_cast<int16_t>(p[8 + c] * 8);
        }
    }
}

void zephrin_load_alpha_rows(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride, int width, int rows) {
    if (width >= 16 && rows >= 16) {
        zephrin_load_alpha_select()(blocks, alpha, alpha_stride);
        return;
    }
    // Columns right of the picture and rows below it are filled, not read.
    for (int i = 0; i < 16; ++i) {
        const int half = i >> 3, r = (i & 7) * 8;
        int16_t* left = blocks[12 + half] + r;
        int16_t* right = blocks[14 + half] + r;
        const uint8_t* p = alpha + i * alpha_stride;
        for (int c = 0; c < 8; ++c) {
            left[c] = (i < rows && c < width) ? static_cast<int16_t>(p[c] * 8) : int16_t{1023};
            right[c] = (i < rows && c + 8 < width) ? static_cast<int16_t>(p[8 + c] * 8) : int16_t{1023};
        }
    }
}

namespace {

// The slice coder's hot path: the transform hands back the raster mask of nonzero levels,
// the lookup turns it into zig-zag order, and each nonzero level costs one table entry. A
// block's fields (DC, the levels, end of block) go out two to a store, and its loop has no
// tail: the end of block is one more bit of the mask, above the levels, and once it is taken
// the empty mask hands out an empty field. The coder runs on the instruction count, so each
// level costs as few as it can: the transform's levels lie within -2048..2047 (a 16-bit value
// shifted down by 4, then scaled by at most 1), and the table index only wraps, it is not
// clamped.
struct level_cursor {
    uint64_t mask;  // bit b: zig-zag position b + 1 still to code; bit 63: the end of block
    int last;       // bit of the field coded last, -1 before the first
};

// zigzag: the block holds its levels in zig-zag order already (the four-block transform).
template <bool zigzag>
[[gnu::always_inline]] inline uint32_t next_field(level_cursor& c, const int16_t* block) {
    const int b = std::countr_zero(c.mask);  // 63: the end of block; 64: nothing left
    c.mask &= c.mask - 1;
    const int level = zigzag ? block[(b + 1) & 63] : block[zephrin_scan_after_dc[b]];
    // Past the levels the row is the table's end of block (b = 63), then its empty field
    // (b = 64): chosen by arithmetic, which the compiler leaves alone, where a condition would
    // become a branch whose outcome follows the picture.
    const unsigned level_row = static_cast<unsigned>(level + 2048) & 4095;
    const unsigned past = 0u - (static_cast<unsigned>(b + 1) >> 6);
    const unsigned row =
        level_row + ((static_cast<unsigned>(zephrin_ac_end_of_block_row + b - 63) - level_row) & past);
    const uint32_t entry = zephrin_ac_codes[row][static_cast<unsigned>(b - c.last - 1) & 63];
    c.last = b;
    return entry;
}

[[gnu::always_inline]] inline void add_entry(zephrin_block_writer* bw, uint32_t entry) {
    zephrin_block_writer_add(bw, entry >> 8, entry & 0xFF);
}

// mask: the transform's, in raster order, or in zig-zag order with the levels.
template <bool zigzag>
[[gnu::always_inline]] inline void code_block(zephrin_block_writer* bw, const uint32_t* dc_codes, const int16_t* block,
                                              int16_t& predictor, uint64_t mask) {
    const int16_t dc = static_cast<int16_t>(block[0] - 1024);
    const int diff = std::clamp(predictor - dc, -2048, 2047);
    predictor = dc;
    // Zig-zag position 0 is the DC, never in the mask.
    level_cursor c{(zigzag ? mask : zephrin_zigzag_mask(mask)) >> 1 | uint64_t{1} << 63, -1};
    // A flush leaves at most 7 bits; DC (at most 21) and one level field (at most 24) fit, as do
    // two level fields.
    add_entry(bw, dc_codes[diff + 2048]);
    add_entry(bw, next_field<zigzag>(c, block));
    zephrin_block_writer_flush(bw);
    while (c.mask != 0) {
        const uint32_t first = next_field<zigzag>(c, block);
        const uint32_t second = next_field<zigzag>(c, block);
        add_entry(bw, first);
        add_entry(bw, second);
        zephrin_block_writer_flush(bw);
    }
}

}  // namespace

void zephrin_write_block(zephrin_block_writer* bw, bool luma, const int16_t* block, uint64_t mask) {
    const uint32_t* dc_codes = luma ? zephrin_dc_luma_codes : zephrin_dc_chroma_codes;
    const uint32_t dc_entry = dc_codes[std::clamp(int{block[0]}, -2048, 2047) + 2048];
    zephrin_block_writer_put(bw, dc_entry >> 8, dc_entry & 0xFF);
    mask <<= 1;  // zig-zag position k now sits at bit 64 - k
    int position = 1;
    while (mask != 0) {
        const int run = std::countl_zero(mask);
        position += run;
        const int level = std::clamp(int{block[position]}, -2048, 2047);
        const uint32_t entry = zephrin_ac_codes[level + 2048][run];
        zephrin_block_writer_put(bw, entry >> 8, entry & 0xFF);
        mask <<= run + 1;
        ++position;
    }
    zephrin_block_writer_put(bw, zephrin_end_of_block.code, zephrin_end_of_block.length);
}

void zephrin_encode_macroblock(const zephrin_encoder* encoder, zephrin_block_writer* bw, int16_t (*blocks)[64],
                               int16_t* predictors) {
    const coded_order& order = coded_orders[encoder->chroma_mode];
    // Every coded block count is even: the transform runs on fours where it can, then pairs.
    uint64_t masks[16];
    int done = 0;
    if (encoder->fdct_quad != nullptr) {
        for (; done + 4 <= order.count; done += 4) {
            const int* b = order.blocks + done;
            int16_t* const four[4] = {blocks[b[0]], blocks[b[1]], blocks[b[2]], blocks[b[3]]};
            encoder->fdct_quad(four, encoder->q15_factors, masks + done);
        }
    }
    // The four-block transform leaves its blocks in zig-zag order.
    const int quads = done;
    for (; done < order.count; done += 2)
        encoder->fdct_pair(blocks[order.blocks[done]], blocks[order.blocks[done + 1]], encoder->q15_factors,
                           masks + done);
    // A local copy stays in registers: stores through the byte pointer could alias the caller's.
    zephrin_block_writer w = *bw;
    const auto code = [&](int i, auto zigzag) {
        const int b = order.blocks[i];
        const int p = predictor_of[b];
        code_block<decltype(zigzag)::value>(&w, (p == 1 || p == 2) ? zephrin_dc_chroma_codes : zephrin_dc_luma_codes, blocks[b],
                             predictors[p], masks[i]);
    };
    for (int i = 0; i < quads; ++i) code(i, std::true_type{});
    for (int i = quads; i < order.count; ++i) code(i, std::false_type{});
    *bw = w;
}

namespace {

void load_alpha_or_opaque(const zephrin_encoder* e, macroblock_buffer& mb, const uint8_t* alpha, ptrdiff_t alpha_stride,
                          int width, int rows) {
    if (!has_alpha(e->chroma_mode)) return;
    if (alpha != nullptr) {
        zephrin_load_alpha_rows(mb.blocks + 0, alpha, alpha_stride, width, rows);
        return;
    }
    // No alpha plane: opaque, every macroblock (the transform works in place).
    for (int b = 12; b < 16; ++b) std::fill(mb.blocks[b], mb.blocks[b] + 64, int16_t{2040});
}

}  // namespace

// Macroblocks between the one coded and the one whose lines are asked for.
constexpr int prefetch_distance = 4;

void zephrin_encode_slice(const zephrin_encoder* e, zephrin_bit_writer* writer, const uint8_t* uyvy,
                          const uint8_t* alpha, ptrdiff_t stride, int s, const zephrin_lines_coded* coded) {
    const field_geometry g = geometry_of(e->width, e->coded_height);
    const ptrdiff_t alpha_stride = stride / 2;
    const uint32_t slice_start = zephrin_bit_writer_byte_count(writer);
    zephrin_bit_writer_put(writer, 0, 24);
    zephrin_block_writer bw;
    zephrin_block_writer_open(&bw, writer);
    macroblock_buffer mb{};

    auto code_row = [&](const uint8_t* row, const uint8_t* alpha_row, int lines, bool partial) {
        std::fill(std::begin(mb.predictors), std::end(mb.predictors), int16_t{0});
        for (int c = 0; c < g.columns; ++c) {
            // A picture fresh from capture is in memory, not cache: ask for the lines of the
            // macroblocks ahead while this one is coded, one cache line per row every other one.
            if ((c & 1) == 0 && c + prefetch_distance < g.columns) {
                const uint8_t* ahead = row + 32 * (c + prefetch_distance);
                for (int i = 0; i < lines; ++i) __builtin_prefetch(ahead + i * stride);
            }
            zephrin_load_macroblock(e->chroma_mode, mb.blocks, row + 32 * c, stride, 16, lines, partial);
            load_alpha_or_opaque(e, mb, alpha_row ? alpha_row + 16 * c : nullptr, alpha_stride, 16, lines);
            zephrin_encode_macroblock(e, &bw, mb.blocks, mb.predictors);
        }
    };

    const auto tell = [coded](int first_line, int lines) {
        if (coded != nullptr) coded->call(coded->context, first_line, lines);
    };
    for (int r = s; r < g.rows; r += 4) {
        const ptrdiff_t line = 16 * static_cast<ptrdiff_t>(r);
        code_row(uyvy + line * stride, alpha ? alpha + line * alpha_stride : nullptr, 16, false);
        tell(16 * r, 16);
    }
    if (g.partial_lines > 0 && g.rows % 4 == s) {
        const ptrdiff_t line = 16 * static_cast<ptrdiff_t>(g.rows);
        code_row(uyvy + line * stride, alpha ? alpha + line * alpha_stride : nullptr, g.partial_lines, true);
        tell(16 * g.rows, g.partial_lines);
    }
    if (s == 3 && g.edge_width > 0) {
        const int x = e->width - e->width % 16;
        for (int r = 0;; ++r) {
            const int lines = edge_entry_lines(g, r);
            if (lines <= 0) break;
            const ptrdiff_t line = 16 * static_cast<ptrdiff_t>(r);
            std::fill(std::begin(mb.predictors), std::end(mb.predictors), int16_t{0});
            zephrin_load_macroblock(e->chroma_mode, mb.blocks, uyvy + line * stride + 2 * x, stride, g.edge_width,
                                    lines, true);
            // UYVY codes whole pixel pairs, so an odd width leaves its last pixel out of the
            // edge; the alpha plane has no pairs and is read up to the picture's width.
            load_alpha_or_opaque(e, mb, alpha ? alpha + line * alpha_stride + x : nullptr, alpha_stride, e->width - x,
                                 lines);
            zephrin_encode_macroblock(e, &bw, mb.blocks, mb.predictors);
        }
    }
    zephrin_bit_writer_seek(writer, zephrin_block_writer_position(&bw));
    zephrin_bit_writer_align(writer);
    const uint32_t n = zephrin_bit_writer_byte_count(writer) - slice_start;
    // The length field is 24 bits; a longer slice is caught by the caller and coded again lower.
    uint8_t* length = writer->data + slice_start;
    length[0] = static_cast<uint8_t>(n);
    length[1] = static_cast<uint8_t>(n >> 8);
    length[2] = static_cast<uint8_t>(n >> 16);
}

namespace {

struct slice_job {
    zephrin_bit_writer writer;
    const uint8_t* uyvy;
    const uint8_t* alpha;
    ptrdiff_t stride;
    int slice;
    int16_t* reference;
    const zephrin_lines_coded* coded;
    int* in_flight;  // counted down when the slice is coded; null for one coded inline
};

}  // namespace

void zephrin_encode_slice_job(job_worker*, void* encoder, void* job) {
    const auto* e = static_cast<const zephrin_encoder*>(encoder);
    auto* j = static_cast<slice_job*>(job);
    const job_count_down done(j->in_flight);
    if (e->slices_disabled) return;
    zephrin_encode_slice(e, &j->writer, j->uyvy, j->alpha, j->stride, j->slice, j->coded);
}

// Codes the four slices and, when the joined picture fits within `limit` bytes of the picture
// writer's buffer and every slice fits its length field, appends them. Returns the byte count
// the picture writer has (or would have had) after them.
size_t zephrin_encode_slices(zephrin_encoder* e, zephrin_bit_writer* writer, const uint8_t* uyvy, const uint8_t* alpha,
                             ptrdiff_t stride, int field, size_t limit, const zephrin_lines_coded* coded) {
    if (!e->delta_mode)
        e->quantiser = zephrin_quantise_intra;
    else if (!e->reference_valid)
        e->quantiser = zephrin_quantise_keep_reference;
    else
        e->quantiser = zephrin_quantise_delta;

    slice_job jobs[4];
    bool posted[4] = {};
    for (int i = 0; i < 4; ++i) {
        zephrin_bit_writer_init(&jobs[i].writer, e->slice_buffers[i]);
        jobs[i].uyvy = uyvy;
        jobs[i].alpha = alpha;
        jobs[i].stride = stride;
        jobs[i].slice = i;
        jobs[i].reference = e->reference_buffers[field & 1][i];
        jobs[i].coded = coded;
        jobs[i].in_flight = nullptr;
    }
    // Slices 0..2 go to their workers while this thread codes slice 3 itself rather than
    // sleeping through it: one hand-over less per picture. A slice whose worker cannot take it
    // runs here too, with the same bytes.
    // Slices handed to the workers and not yet coded (this call's own count, see job_count_down).
    alignas(job_count_alignment) int slices_in_flight = 0;
    const std::atomic_ref<int> in_flight(slices_in_flight);
    for (int i = 0; i < zephrin_slice_workers; ++i) {
        if (e->worker_slots[i] == nullptr) continue;
        jobs[i].in_flight = &slices_in_flight;
        in_flight.fetch_add(1, std::memory_order_relaxed);
        posted[i] = job_worker_post(e->worker_slots[i], zephrin_encode_slice_job, e, &jobs[i]);
        if (posted[i]) continue;
        in_flight.fetch_sub(1, std::memory_order_relaxed);
        jobs[i].in_flight = nullptr;
    }
    for (int i = 0; i < 4; ++i)
        if (!posted[i]) zephrin_encode_slice_job(nullptr, e, &jobs[i]);
    job_count_wait(&slices_in_flight);
    for (int i = 0; i < zephrin_slice_workers; ++i)
        if (posted[i]) job_worker_wait(e->worker_slots[i]);

    size_t total = zephrin_bit_writer_byte_count(writer);
    bool lengths_fit = true;
    for (int i = 0; i < 4; ++i) {
        const size_t n = zephrin_bit_writer_byte_count(&jobs[i].writer);
        lengths_fit = lengths_fit && n <= max_slice_bytes;
        total += n;
    }
    if (!lengths_fit) return std::max(total, limit + 1);
    if (total > limit) return total;
    for (int i = 0; i < 4; ++i) {
        const uint32_t n = zephrin_bit_writer_byte_count(&jobs[i].writer);
        std::memcpy(writer->data + zephrin_bit_writer_byte_count(writer), e->slice_buffers[i], n);
        zephrin_bit_writer_seek(writer, zephrin_bit_writer_position(writer) + n * 8);
    }
    return zephrin_bit_writer_byte_count(writer);
}

size_t zephrin_macroblock_worst_case(int chroma_mode) {
    return (static_cast<size_t>(blocks_per_macroblock(chroma_mode)) * worst_block_bits + 7) / 8;
}

int zephrin_snap_quality(int q) {
    if (q < 53) return 52;
    if (q >= 100) return 99;
    if (q % 2 == 0 || q == 99 || q == 93 || q == 95 || q == 97) return q;
    return q - 1;
}

void zephrin_encoder_set_quality(zephrin_encoder* e, int q) {
    if (q >= 51 && q <= 99) {
        const int s = zephrin_snap_quality(q);
        if (s != e->quality) {
            const int scale = 100 - s;
            e->factors[0] = 1.0f;
            e->q16_factors[0] = 65536;
            e->q15_factors[0] = 32767;
            for (int i = 1; i < 64; ++i) {
                const float f = static_cast<float>(32.0 / (2.0 * scale * zephrin_default_intra_matrix[i]));
                e->factors[i] = f;
                e->q16_factors[i] = static_cast<int32_t>(static_cast<double>(f) * 65536.0 + 0.5);
                e->q15_factors[i] =
                    static_cast<int16_t>(std::min(static_cast<int32_t>(static_cast<double>(f) * 32768.0 + 0.5), 32767));
            }
            e->quality = static_cast<uint8_t>(s);
        }
    }
    if (e->short_dc_auto) {
        if (q > 91)
            e->short_dc = false;
        else if (q <= 88)
            e->short_dc = true;
    }
}

int zephrin_encoder_get_quality(const zephrin_encoder* e) { return e->quality; }

namespace {

void* aligned_alloc16(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 32, bytes) != 0) return nullptr;
    return p;
}

bool allocate_reference_buffers(zephrin_encoder* e) {
    const int m = (e->width + 15) / 16;
    const int h = e->progressive ? (e->coded_height + 15) / 16 : ((e->coded_height / 2) + 15) / 16;
    const int o = (h + 3) / 4;
    const int n = m * o;
    int chroma = n;
    if (e->chroma_mode <= 1) chroma = m * ((h + 3) / 8);
    if (e->chroma_mode >= 4) chroma = 2 * n;
    const int alpha = has_alpha(e->chroma_mode) ? n : 0;
    const int fields = e->progressive ? 1 : 2;
    for (int f = 0; f < fields; ++f) {
        for (int j = 0; j < 4; ++j) {
            int64_t bytes = int64_t{n + chroma + alpha} * 512;
            if (j == 3 && e->width % 16 != 0) bytes += int64_t{h} * 2048;
            if (bytes > INT32_MAX) return false;
            e->reference_buffers[f][j] = static_cast<int16_t*>(aligned_alloc16(static_cast<size_t>(bytes)));
            if (e->reference_buffers[f][j] == nullptr) return false;
            e->reference_buffer_sizes[f][j] = static_cast<int32_t>(bytes);
        }
    }
    return true;
}

}  // namespace

bool zephrin_encoder_init(zephrin_encoder* e, int type_digit, int width, int height, int quality, bool delta_mode,
                          bool progressive, bool create_workers) {
    e->initialised = false;
    for (auto& field : e->reference_buffers)
        for (auto& p : field) p = nullptr;
    e->worker_slots_used = true;
    e->delta_mode = delta_mode;
    e->reference_valid = false;
    e->fields_coded = 0;
    e->size_limit = 0;
    std::fill(std::begin(e->up_thresholds), std::end(e->up_thresholds), 0);
    std::fill(std::begin(e->down_thresholds), std::end(e->down_thresholds), 0);
    e->largest_size = 0;
    e->pending_quality = 0;
    e->forced_intra_countdown = -1;
    e->type_digit = type_digit;
    e->width = width;
    e->progressive = progressive;
    e->coded_height = progressive ? 2 * height : height;
    switch (type_digit) {
        case 2:
            e->chroma_mode = 2;
            break;
        case 4:
            e->chroma_mode = 4;
            break;
        case 7:
            e->chroma_mode = 3;
            break;
        case 9:
            e->chroma_mode = 5;
            break;
        default:
            e->chroma_mode = 0;
            break;
    }
    // The width and height fields of the format are 16 bits wide.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) return false;
    // A quality outside the range the setter takes would leave the factor tables empty.
    zephrin_encoder_set_quality(e, std::clamp(quality, 52, 99));
    e->fdct_pair = zephrin_fdct_pair_select();
    e->fdct_quad = zephrin_fdct_quad_select();
    if (delta_mode && !allocate_reference_buffers(e)) return false;

    const field_geometry g = geometry_of(width, e->coded_height);
    const size_t worst = zephrin_macroblock_worst_case(e->chroma_mode);
    for (int i = 0; i < 4; ++i) {
        // Length field, macroblocks, alignment, and the 7 bytes the block writer's 64-bit store
        // reaches past.
        e->slice_buffer_sizes[i] = 3 + macroblocks_in_slice(g, i) * worst + 1 + 8;
        e->slice_buffers[i] = static_cast<uint8_t*>(aligned_alloc16(e->slice_buffer_sizes[i]));
        if (e->slice_buffers[i] == nullptr) return false;
    }
    if (create_workers)
        for (auto& slot : e->worker_slots) slot = job_worker_create(false, "zpnc");
    e->initialised = true;
    return true;
}

void zephrin_encoder_free_buffers(zephrin_encoder* e) {
    for (auto& field : e->reference_buffers) {
        for (auto& p : field) {
            std::free(p);
            p = nullptr;
        }
    }
}

void zephrin_encoder_destroy(zephrin_encoder* e) {
    for (auto& p : e->slice_buffers) {
        std::free(p);
        p = nullptr;
    }
    for (auto& w : e->worker_slots) {
        job_worker_destroy(w);
        w = nullptr;
    }
    zephrin_encoder_free_buffers(e);
    e->initialised = false;
}

namespace {

void write_field_header(zephrin_bit_writer* w, uint32_t quality_byte, uint32_t offset) {
    zephrin_bit_writer_put(w, quality_byte, 8);
    zephrin_bit_writer_put(w, offset, 24);
}

void store_offset(uint8_t* output, size_t offset) {
    output[1] = static_cast<uint8_t>(offset);
    output[2] = static_cast<uint8_t>(offset >> 8);
    output[3] = static_cast<uint8_t>(offset >> 16);
}

// Smallest output that can hold a field header, four empty slices and the trailing bytes,
// plus the slack of the header's 32-bit stores.
constexpr size_t min_capacity = 4 + 4 * 3 + 4 + 1;

}  // namespace

size_t zephrin_encode_field(zephrin_encoder* e, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                            const uint8_t* alpha, ptrdiff_t stride, int field, bool single_field,
                            const zephrin_lines_coded* coded) {
    if (!e->initialised || output == nullptr || uyvy == nullptr || capacity < min_capacity) return 0;
    e->delta_overflow = 0;
    e->slices_disabled = false;
    e->reference_valid = e->delta_mode && e->fields_coded == 3;
    // The picture's bytes before the 4 trailing zeros.
    const size_t limit = capacity - 4;
    zephrin_bit_writer w;
    zephrin_bit_writer_init(&w, output);
    size_t n = 0;
    // Only the first pass tells: a pass that codes the field again lower reads the same lines.
    const auto first_pass = [&coded] { return std::exchange(coded, nullptr); };

    if (field == 1) {
        for (;;) {
            if (single_field) {
                zephrin_bit_writer_reset(&w);
                write_field_header(&w, e->reference_valid ? e->quality - 50u : e->quality, 4);
            }
            const size_t offset = size_t{output[1]} | size_t{output[2]} << 8 | size_t{output[3]} << 16;
            if (offset > limit) return 0;
            zephrin_bit_writer_seek(&w, static_cast<uint32_t>(offset * 8));
            n = zephrin_encode_slices(e, &w, uyvy, alpha, stride, 1, limit, first_pass());
            if (n <= limit) break;
            // Field 1 shares field 0's quality byte: only a field of its own may be re-coded here.
            if (!single_field ||
                !zephrin_encoder_lower_quality_for_limit(e, static_cast<int64_t>(n), static_cast<int64_t>(limit)))
                return 0;
        }
    } else {
        if (e->pending_quality != 0) {
            zephrin_encoder_set_quality(e, e->pending_quality);
            e->pending_quality = 0;
        }
        uint32_t quality_byte = e->quality;
        if (e->delta_mode && e->reference_valid) {
            if (e->forced_intra_countdown == -1) {
                quality_byte = e->quality - 50u;
            } else {
                --e->forced_intra_countdown;
                e->reference_valid = false;
            }
        }
        // Field 1 starts at field 0's end, which the 24-bit offset field has to carry.
        const size_t field_limit = e->progressive ? limit : std::min(limit, max_slice_bytes);
        bool size_checked = false;
        for (;;) {
            zephrin_bit_writer_reset(&w);
            write_field_header(&w, quality_byte, 0);
            n = zephrin_encode_slices(e, &w, uyvy, alpha, stride, 0, field_limit, first_pass());
            if (n > field_limit) {
                if (!zephrin_encoder_lower_quality_for_limit(e, static_cast<int64_t>(n),
                                                             static_cast<int64_t>(field_limit)))
                    return 0;
                quality_byte = e->quality;
                continue;
            }
            store_offset(output, n);
            if (!size_checked) {
                size_checked = true;
                if (zephrin_encoder_lower_quality_for_size(e, static_cast<int32_t>(n))) {
                    quality_byte = e->quality;
                    continue;
                }
            }
            break;
        }
        if (!e->reference_valid) zephrin_encoder_update_rate(e, static_cast<int32_t>(n));
    }
    e->fields_coded |= 1u << (field & 1);
    std::memset(output + n, 0, 4);
    return n + 4;
}

size_t zephrin_encode_progressive(zephrin_encoder* e, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                                  const uint8_t* alpha, ptrdiff_t stride, const zephrin_lines_coded* coded) {
    if (!e->initialised) return 0;
    e->fields_coded |= 3;
    const size_t n = zephrin_encode_field(e, output, capacity, uyvy, alpha, stride, 0, false, coded);
    if (n != 0) store_offset(output, 4);
    return n;
}

namespace {

// A row of the second woven field, told as the frame lines of both fields' row.
void tell_woven_rows(void* context, int first_line, int lines) {
    const auto* frame = static_cast<const zephrin_lines_coded*>(context);
    frame->call(frame->context, 2 * first_line, 2 * lines);
}

}  // namespace

size_t zephrin_encode_interlaced(zephrin_encoder* e, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                                 const uint8_t* alpha, ptrdiff_t stride, const zephrin_lines_coded* coded) {
    if (!e->initialised) return 0;
    // Field 0 is coded whole before field 1: a frame band has been read once field 1's row is.
    zephrin_lines_coded frame = coded != nullptr ? *coded : zephrin_lines_coded{};
    const zephrin_lines_coded woven{tell_woven_rows, &frame};
    const zephrin_lines_coded* tell = coded != nullptr ? &woven : nullptr;
    for (;;) {
        if (zephrin_encode_field(e, output, capacity, uyvy, alpha, 2 * stride, 0, false) == 0) return 0;
        const size_t n = zephrin_encode_field(e, output, capacity, uyvy + stride, alpha ? alpha + stride / 2 : nullptr,
                                              2 * stride, 1, false, std::exchange(tell, nullptr));
        if (n != 0) return n;
        // Field 1 did not fit behind field 0: both go again at a lower quality.
        if (!zephrin_encoder_lower_quality_for_limit(e, static_cast<int64_t>(capacity) + 1,
                                                     static_cast<int64_t>(capacity)))
            return 0;
    }
}

size_t zephrin_encode_field_at(zephrin_encoder* e, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                               const uint8_t* alpha, ptrdiff_t stride, int field, const zephrin_lines_coded* coded) {
    return zephrin_encode_field(e, output, capacity, uyvy, alpha, stride, field, true, coded);
}

size_t zephrin_encode_extended_header(zephrin_encoder*, uint8_t*, size_t, const uint8_t*, const uint8_t*, ptrdiff_t) {
    return 0;
}

}  // namespace Processing::QEL::Codecs
