#include "codecs/zephrin/decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "codecs/zephrin/ac_decoder_tables.h"
#include "codecs/zephrin/idct.h"
#include "codecs/zephrin/job_worker.h"
#include "codecs/zephrin/pixel_writers.h"
#include "codecs/zephrin/tables.h"

namespace Processing::QEL::Codecs {

namespace {

using zephrin_ac_tables::dc_entry;
using zephrin_ac_tables::dc_step;
using zephrin_ac_tables::kTables;
using dc_table = dc_entry[1024];

enum component { kLuma = 0, kCb = 1, kCr = 2, kAlpha = 3 };

inline int16_t wrap16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

inline uint32_t read_u24(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }

void build_dequant(int16_t* m, int q) {
    m[0] = 16;
    for (int k = 1; k < 64; ++k) m[k] = wrap16(zephrin_default_intra_matrix[k] * (100 - q));
}

// What the field decode hands each slice job.
struct slice_job {
    zephrin_decoder* decoder;
    zephrin_row_state* row;
    const uint8_t* data;  // slice start (standard) or the first row (extended)
    uint32_t size;        // slice length (standard) or bytes from `data` (extended)
    uint8_t* picture;
    uint8_t* alpha;
    ptrdiff_t stride;
    ptrdiff_t alpha_stride;
    int lines;  // output lines the decode call writes, fixed by the call, never by the data
    int slice;
    bool damaged;                    // in: the slice could not be located; out: it was damaged
    const zephrin_lines_done* done;  // null, or told of each full-width row once written
    int* in_flight;                  // counted down when a worker has decoded the slice
};

// ---- blocks ---------------------------------------------------------------

inline int16_t component_dc(const zephrin_slice_state* s, int comp) {
    return s->short_dc ? wrap16(s->predictors[comp] * 8) : s->predictors[comp];
}

// Uses at most 21 bits (a 10-bit code and 11 bits of size). The size-0 case
// needs no branch: a test of whether the difference is zero follows the data
// and mispredicts.
[[gnu::always_inline]] inline int16_t decode_dc(zephrin_bit_cache& c, int16_t& predictor, bool short_dc,
                                                const dc_table& t) {
    const auto e = t[c.bits & 0x3FF];
    zephrin_bit_cache_consume(c, e.len);
    // A leading 0 bit means v - (2^size - 1); size 0 reads no bits and gives 0.
    const int v = static_cast<int>(zephrin_bit_cache_peek(c, e.size));
    zephrin_bit_cache_consume(c, e.size);
    const int positive = (v << 1) >> e.size;  // 0 or 1
    const int diff = v - (((1 << e.size) - 1) & (positive - 1));
    predictor = wrap16(predictor - diff);
    return short_dc ? wrap16(predictor * 8) : predictor;
}

// A macroblock's blocks in stream order, with the block number each is kept
// under (see zephrin_slice_state) and its component: the luma square top row
// first, then Cb and Cr (the upper pair, then for 4:2:2 the lower), then alpha
// as the luma.
struct coded_block {
    uint8_t number, comp;
};
constexpr coded_block kStreamOrder[12] = {{0, kLuma},   {2, kLuma},   {1, kLuma},   {3, kLuma},
                                          {4, kCb},     {6, kCr},     {5, kCb},     {7, kCr},
                                          {12, kAlpha}, {14, kAlpha}, {13, kAlpha}, {15, kAlpha}};

// ---- macroblocks ----------------------------------------------------------

inline void advance(zephrin_row_state* rs, zephrin_slice_state* s, zephrin_writer picture_writer) {
    picture_writer(rs);
    rs->alpha_writer(rs);
    s->width_left = static_cast<uint16_t>(s->width_left - std::min<int>(s->width_left, 16));
    if (s->width_left <= 15) {
        rs->picture_writer = rs->picture_writer_narrow;
        rs->alpha_writer = rs->alpha_writer_narrow;
    }
}

// The stand-in for every macroblock of a damaged slice from the damage on.
void zephrin_grey_macroblock(zephrin_row_state* rs, zephrin_slice_state* s) {
    std::memset(s->blocks, 128, sizeof s->blocks);
    advance(rs, s, rs->picture_writer);
}

void zephrin_skip_macroblock(zephrin_row_state* rs, zephrin_slice_state* s) {
    static const int kBlocks[] = {0, 2, 1, 3};
    for (int b : kBlocks) zephrin_fill_block(s->blocks[b], component_dc(s, kLuma));
    zephrin_fill_block(s->blocks[4], component_dc(s, kCb));
    zephrin_fill_block(s->blocks[6], component_dc(s, kCr));
    if (s->type_digit != 0) {
        zephrin_fill_block(s->blocks[5], component_dc(s, kCb));
        zephrin_fill_block(s->blocks[7], component_dc(s, kCr));
    }
    if (s->type_digit == 7)
        for (int b : kBlocks) zephrin_fill_block(s->blocks[12 + b], component_dc(s, kAlpha));
    advance(rs, s, rs->picture_writer);
}

// A block with AC codes, out of line: the macroblock's flat blocks, the common
// case, keep the bit cache in registers, and this is one copy of the AC loop.
// The cache goes in and out in registers too (its address taken, it would live
// in memory for every block, and a store and load would sit on the chain from
// one code to the next): `state` is the first byte not yet in the cache (bits
// 0..39), the bits held (40..45), on the way out damage (46) and the block's
// row mask (48..63).
struct ac_block_result {
    uint64_t bits;
    uint64_t state;
};
constexpr uint64_t kNextMask = (uint64_t{1} << 40) - 1;

template <bool far>
[[gnu::noinline]] ac_block_result decode_ac_block(int16_t* blk, int16_t dc, uint64_t bits, uint64_t state,
                                                  const uint8_t* data, uint32_t limit) {
    zephrin_set_block(blk, 0);
    blk[0] = dc;
    zephrin_bit_cache c;
    c.bits = bits;
    c.next = state & kNextMask;
    c.count = static_cast<uint32_t>(state >> 40);
    c.limit = limit;
    c.data = data;
    c.damaged = false;
    const uint64_t mask = zephrin_decode_ac<far>(blk, c);
    return {c.bits, c.next | uint64_t{c.count} << 40 | uint64_t{c.damaged} << 46 | mask << 48};
}

// The bit cache's record field by field: a copy of the whole record loads it in
// wider pieces than it was stored in, which the processor cannot forward from
// its stores and waits for, once per macroblock.
inline void copy_cache(zephrin_bit_cache& to, const zephrin_bit_cache& from) {
    to.bits = from.bits;
    to.next = from.next;
    to.count = from.count;
    to.limit = from.limit;
    to.data = from.data;
    to.damaged = from.damaged;
}

// One copy per block syntax, so that the plain syntax carries no flag tests,
// and one for macroblocks far enough from the end of the data that no refill
// needs to test for it. The bit cache lives in registers from the first block
// to the last: each block refills it once before its flag and DC code.
template <bool flags, bool far>
void zephrin_decode_macroblock(zephrin_row_state* rs, zephrin_slice_state* s) {
    zephrin_bit_cache c;
    copy_cache(c, rs->cache);
    uint32_t queued = 0;
    // Flat blocks are filled once the macroblock is known whole: where every
    // colour block is flat, the picture writer takes their samples instead.
    uint32_t flat = 0;  // bit i: block i of the stream order
    int16_t flat_dc[12];
    // Inlined per block, where its number, component and table are constants.
    // `keep` is false for alpha blocks nobody will see (no alpha plane): their
    // bits are read, their transform is skipped.
    const auto block = [&](auto index, bool keep) {
        constexpr int i = decltype(index)::value;
        constexpr coded_block b = kStreamOrder[i];
        const dc_table& t = b.comp == kCb || b.comp == kCr ? kTables.dc_chroma : kTables.dc_luma;
        zephrin_bit_cache_refill<far>(c);
        if (flags) {
            const uint32_t flag = zephrin_bit_cache_peek(c, 2);
            if (flag & 1) {
                zephrin_bit_cache_consume(c, 2);
                // "11": DC code alone; "10": flat at the predictor.
                flat |= 1u << i;
                flat_dc[i] = flag & 2 ? decode_dc(c, s->predictors[b.comp], s->short_dc, t) : component_dc(s, b.comp);
                return;
            }
            // "0": a plain block, transformed even when it has no AC codes.
            zephrin_bit_cache_consume(c, 1);
        }
        if (!flags) {
            const dc_step e =
                (b.comp == kCb || b.comp == kCr ? kTables.dc_steps_chroma : kTables.dc_steps_luma)[c.bits & 0x3FF];
            if (e.flat) {
                zephrin_bit_cache_consume(c, e.len);
                int16_t& predictor = s->predictors[b.comp];
                predictor = wrap16(predictor - e.diff);
                flat |= 1u << i;
                flat_dc[i] = s->short_dc ? wrap16(predictor * 8) : predictor;
                return;
            }
        }
        const int16_t dc = decode_dc(c, s->predictors[b.comp], s->short_dc, t);
        if (!flags && zephrin_bit_cache_peek(c, 4) == 6) {  // end of block at once: a flat block
            zephrin_bit_cache_consume(c, 4);
            flat |= 1u << i;
            flat_dc[i] = dc;
            return;
        }
        const ac_block_result r =
            decode_ac_block<far>(s->blocks[b.number], dc, c.bits, c.next | uint64_t{c.count} << 40, c.data, c.limit);
        c.bits = r.bits;
        c.next = r.state & kNextMask;
        c.count = static_cast<uint32_t>(r.state >> 40) & 63;
        c.damaged |= (r.state >> 46) & 1;
        const auto mask = static_cast<uint16_t>(r.state >> 48);
        if (keep) {
            rs->queued_blocks[queued] = s->blocks[b.number];
            rs->queued_masks[queued] = mask;
            ++queued;
        }
    };
    const auto blocks = [&]<int... i>(std::integer_sequence<int, i...>, bool keep) {
        (block(std::integral_constant<int, i>{}, keep), ...);
    };
    blocks(std::integer_sequence<int, 0, 1, 2, 3, 4, 5>{}, true);
    const int colour_blocks = s->type_digit == 0 ? 6 : 8;
    if (s->type_digit != 0) blocks(std::integer_sequence<int, 6, 7>{}, true);
    if (s->type_digit == 7) {
        bool flat_alpha = false;
        if (s->extended_rows) {
            zephrin_bit_cache_refill<far>(c);
            flat_alpha = zephrin_bit_cache_peek(c, 1);
            zephrin_bit_cache_consume(c, 1);
        }
        if (flat_alpha) {
            flat |= 0xF00;
            for (int i = 8; i < 12; ++i) flat_dc[i] = component_dc(s, kAlpha);
        } else {
            blocks(std::integer_sequence<int, 8, 9, 10, 11>{}, s->alpha_out != nullptr);
        }
    }
    copy_cache(rs->cache, c);
    // Bits past the end read as zeros; having consumed any of them means the
    // data ran out inside this macroblock.
    if (c.damaged || zephrin_bit_cache_position(c) > uint64_t{c.limit} * 8) {
        s->damaged = true;
        zephrin_grey_macroblock(rs, s);
        return;
    }
    const uint32_t colour = (1u << colour_blocks) - 1;
    zephrin_writer picture_writer = rs->picture_writer;
    if ((flat & colour) == colour && picture_writer == rs->picture_writer_full) {
        for (int i = 0; i < colour_blocks; ++i)
            s->flat_samples[kStreamOrder[i].number] = zephrin_flat_sample(flat_dc[i]);
        flat &= ~colour;
        picture_writer = rs->picture_writer_flat;
    }
    for (; flat != 0; flat &= flat - 1) {
        const int i = __builtin_ctz(flat);
        zephrin_fill_block(s->blocks[kStreamOrder[i].number], flat_dc[i]);
    }
    rs->transform(static_cast<int>(queued), rs->queued_blocks, rs->queued_masks, s->dequant);
    advance(rs, s, picture_writer);
}

template <bool flags>
inline void decode_macroblock(zephrin_row_state* rs, zephrin_slice_state* s) {
    if (zephrin_far_from_the_end(rs->cache))
        zephrin_decode_macroblock<flags, true>(rs, s);
    else
        zephrin_decode_macroblock<flags, false>(rs, s);
}

// Skip run of an extended row; returns false when the row is already done.
void zephrin_read_skip_run(zephrin_row_state* rs, zephrin_slice_state* s) {
    zephrin_bit_cache& c = rs->cache;
    auto skip = [&](uint32_t n) {
        while (n-- > 0 && s->width_left > 0) zephrin_skip_macroblock(rs, s);
    };
    zephrin_bit_cache_refill(c);
    while (zephrin_bit_cache_peek(c, 5) == 0) {
        zephrin_bit_cache_consume(c, 5);
        skip(31);
        // Past the end of the data every bit is zero: stop once the row is full.
        if (s->width_left == 0) return;
        zephrin_bit_cache_refill(c);
    }
    const int t = __builtin_ctz(zephrin_bit_cache_peek(c, 5));
    const uint32_t x = (static_cast<uint32_t>(c.bits) >> (t + 1)) & ((1u << t) - 1);
    zephrin_bit_cache_consume(c, 2 * t + 1);
    skip((1u << t) - 1 + x);
}

void zephrin_decode_row(zephrin_row_state* rs, zephrin_slice_state* s) {
    zephrin_bit_cache& c = rs->cache;
    c.data = s->data;
    c.limit = s->size;
    c.damaged = false;
    zephrin_bit_cache_load_at(c, s->bit_position);
    rs->slice = s;
    if (!s->alpha_out) {
        rs->alpha_writer_full = rs->alpha_writer_narrow = zephrin_discard_writer;
    } else if (s->type_digit == 7) {
        rs->alpha_writer_full = zephrin_write_alpha;
        rs->alpha_writer_narrow = zephrin_write_alpha_narrow;
    } else {
        rs->alpha_writer_full = zephrin_write_opaque_alpha;
        rs->alpha_writer_narrow = zephrin_write_opaque_alpha_narrow;
    }
    const bool narrow = s->width_left <= 15;
    rs->picture_writer = narrow ? rs->picture_writer_narrow : rs->picture_writer_full;
    rs->alpha_writer = narrow ? rs->alpha_writer_narrow : rs->alpha_writer_full;
    const int16_t start = s->short_dc ? 128 : 1024;
    for (auto& p : s->predictors) p = start;

    while (s->width_left > 0) {
        if (s->damaged) {
            zephrin_grey_macroblock(rs, s);
            continue;
        }
        if (!s->extended_rows) {
            decode_macroblock<false>(rs, s);
            continue;
        }
        zephrin_read_skip_run(rs, s);
        if (s->width_left == 0) break;
        if (zephrin_bit_cache_position(c) > uint64_t{c.limit} * 8) {
            s->damaged = true;
            continue;
        }
        zephrin_bit_cache_refill(c);
        const bool plain = zephrin_bit_cache_peek(c, 1);
        zephrin_bit_cache_consume(c, 1);
        if (plain)
            decode_macroblock<false>(rs, s);
        else
            decode_macroblock<true>(rs, s);
    }
    if (zephrin_bit_cache_position(c) > uint64_t{c.limit} * 8) s->damaged = true;
    s->bit_position = zephrin_bit_cache_position(c);
}

// ---- slices ---------------------------------------------------------------

void start_slice(zephrin_slice_state* s, const slice_job* job) {
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    const zephrin_decoder* d = job->decoder;
    std::memcpy(s->dequant, d->dequant, sizeof s->dequant);
    s->type_digit = static_cast<uint8_t>(d->type_digit);
    s->stride = job->stride;
    s->alpha_stride = job->alpha ? job->alpha_stride : 0;
    s->data = job->data;
    s->size = job->size;
    s->damaged = job->damaged;
    zephrin_select_writers(job->row, s);
}

// The width of the right-edge column a width that is not a multiple of 16 leaves (even
// pixels only; 0 for none). That column is decoded after every row of the slice.
int right_edge_width(int width) { return (width % 16) & ~1; }

// A picture with a field header codes no last pixel of an odd width. It repeats the pixel to
// its left (that pixel's Y, and the Cb of its pair), as a frame's uncoded last line repeats the
// line above it, or is mid-grey in a picture one pixel wide, where there is none.
void write_uncoded_last_pixel(const slice_job* job, const zephrin_slice_state* s, int m, int lines) {
    const int width = job->decoder->width;
    uint8_t* p = job->picture + ptrdiff_t{m} * 16 * s->stride + 2 * ptrdiff_t{width - 1};
    uint8_t* a = job->alpha ? job->alpha + ptrdiff_t{m} * 16 * s->alpha_stride + (width - 1) : nullptr;
    const uint8_t grey_alpha = job->decoder->type_digit == 7 ? 128 : 255;
    for (int l = 0; l < lines; ++l, p += s->stride) {
        p[0] = width > 1 ? p[-4] : 128;
        p[1] = width > 1 ? p[-1] : 128;
        if (a) a[l * s->alpha_stride] = width > 1 ? a[l * s->alpha_stride - 1] : grey_alpha;
    }
}

// Decodes (or, once damaged, greys) the macroblock row whose top-left pixel is
// column x of macroblock row m: `width` pixels and `lines` lines.
void decode_row_at(const slice_job* job, zephrin_slice_state* s, int m, ptrdiff_t x, int width, int lines) {
    s->picture_out = job->picture + ptrdiff_t{m} * 16 * s->stride + 2 * x;
    s->alpha_out = job->alpha ? job->alpha + ptrdiff_t{m} * 16 * s->alpha_stride + x : nullptr;
    s->width_left = static_cast<uint16_t>(width);
    s->lines = static_cast<uint16_t>(lines);
    zephrin_decode_row(job->row, s);
    // The row ends one pixel short of the picture only for a field header's odd width (an
    // extended row covers the whole width).
    if (x + width == job->decoder->width - 1) write_uncoded_last_pixel(job, s, m, lines);
    // Set only where no right-edge column follows (decode_field_impl): the row is then final.
    if (job->done) job->done->call(job->done->context, 16 * m, lines);
}

void zephrin_decode_slice(slice_job* job) {
    zephrin_slice_state s;
    start_slice(&s, job);
    const int width = job->decoder->width, lines = job->lines;
    const int columns = width / 16;
    s.bit_position = 24;

    int m = job->slice;
    for (; 16 * (m + 1) <= lines; m += 4) decode_row_at(job, &s, m, 0, 16 * columns, 16);
    if (16 * m < lines) decode_row_at(job, &s, m, 0, 16 * columns, lines - 16 * m);

    const int edge = right_edge_width(width);
    if (job->slice == 3 && edge >= 2 && lines > 0) {
        // The right-edge column must be there: a slice with 32 bits or fewer
        // left cannot hold one, so it is damaged rather than left unwritten.
        // (A field without lines, of a frame one line high, has no entries.)
        if (int64_t{s.size} * 8 - static_cast<int64_t>(s.bit_position) <= 32) s.damaged = true;
        const ptrdiff_t x = width - width % 16;
        for (int r = 0; 16 * r < lines; ++r) decode_row_at(job, &s, r, x, edge, std::min(16, lines - 16 * r));
    }
    job->damaged = s.damaged;
}

// Rows of an extended picture are split into four bands of consecutive rows.
void band_of(int rows, int slice, int& first, int& count) {
    int n[4];
    n[0] = rows / 4;
    const int rest = rows - n[0];
    n[1] = rest / 3;
    const int rest2 = rest - n[1];
    n[2] = rest2 / 2;
    n[3] = rest2 - n[2];
    first = 0;
    for (int i = 0; i < slice; ++i) first += n[i];
    count = n[slice];
}

void zephrin_decode_slice_extended(slice_job* job) {
    zephrin_slice_state s;
    start_slice(&s, job);
    const zephrin_decoder* d = job->decoder;
    s.short_dc = d->short_dc ? 3 : 0;
    s.extended_rows = true;
    int first, count;
    band_of((job->lines + 15) / 16, job->slice, first, count);

    // Rows are located by their lengths alone; a length that does not fit what
    // was received damages this band from there on.
    const uint8_t* data = job->data;
    const uint32_t size = job->size;
    uint32_t pos = 0;
    auto row_length = [&](uint32_t& length) {
        if (s.damaged || size - pos < 3) return false;
        length = read_u24(data + pos);
        return length >= 3 && length <= size - pos;
    };
    for (int i = 0; i < first; ++i) {
        uint32_t length = 0;
        if (!row_length(length)) {
            s.damaged = true;
            break;
        }
        pos += length;
    }
    for (int m = first; m < first + count; ++m) {
        uint32_t length = 0;
        if (!row_length(length)) s.damaged = true;
        s.data = data + pos;
        s.size = s.damaged ? 0 : length;
        s.bit_position = 24;
        decode_row_at(job, &s, m, 0, d->width, std::min(16, job->lines - 16 * m));
        if (!s.damaged) pos += length;
    }
    job->damaged = s.damaged;
}

void zephrin_decode_slice_job(slice_job* job) {
    if (job->decoder->extended)
        zephrin_decode_slice_extended(job);
    else
        zephrin_decode_slice(job);
}

void slice_job_entry(job_worker*, void* job, void*) {
    auto* j = static_cast<slice_job*>(job);
    const job_count_down done(j->in_flight);
    zephrin_decode_slice_job(j);
}

// Slices 0..2 run on their workers while this thread decodes slice 3 itself
// rather than sleeping through it: one hand-over less per picture, and this
// thread sleeps at most once for the three. A slice whose worker cannot take
// it (no worker, or no thread) runs here too, which gives the same samples.
void run_jobs(zephrin_decoder* d, slice_job* jobs) {
    bool posted[4] = {};
    // This call's own count of slices on workers (see job_count_down).
    alignas(job_count_alignment) int slices_in_flight = 0;
    const std::atomic_ref<int> in_flight(slices_in_flight);
    if (d->use_workers) {
        for (int i = 0; i < 3; ++i) {
            if (d->workers[i] == nullptr) continue;
            jobs[i].in_flight = &slices_in_flight;
            in_flight.fetch_add(1, std::memory_order_relaxed);
            posted[i] = job_worker_post(d->workers[i], slice_job_entry, &jobs[i], nullptr);
            if (posted[i]) continue;
            in_flight.fetch_sub(1, std::memory_order_relaxed);
            jobs[i].in_flight = nullptr;
        }
    }
    for (int i = 0; i < 4; ++i)
        if (!posted[i]) zephrin_decode_slice_job(&jobs[i]);
    job_count_wait(&slices_in_flight);
    for (int i = 0; i < 4; ++i)
        if (posted[i]) job_worker_wait(d->workers[i]);
    for (int i = 0; i < 4; ++i) d->damaged |= jobs[i].damaged;
}

// `lines` comes from the call's output alone and bounds every row written:
// the data cannot make a field call write a frame (an extended header, which
// carries a whole picture, is read at the field's size).
// Returns whether `done` (when given) heard of every line.
bool decode_field_impl(zephrin_decoder* d, const uint8_t* data, size_t size, uint8_t* picture, ptrdiff_t stride,
                       uint8_t* alpha, ptrdiff_t alpha_stride, int field, int lines,
                       const zephrin_lines_done* done = nullptr) {
    // A right-edge column is decoded after every row: no row is final before the end.
    if (right_edge_width(d->width) >= 2) done = nullptr;
    slice_job jobs[4];
    for (int i = 0; i < 4; ++i)
        jobs[i] =
            slice_job{d, d->rows[i], data, 0, picture, alpha, stride, alpha_stride, lines, i, true, done, nullptr};

    d->delta_picture = false;
    d->extended = false;
    const bool header = data && size >= 4;
    const int b = header ? data[0] : 52;
    if (header) {
        d->delta_picture = b <= 49;
        d->extended = zephrin_starts_extended_header(static_cast<uint8_t>(b));
        const int q = zephrin_picture_quality(static_cast<uint8_t>(b));
        if (q != d->last_quality) {
            d->last_quality = static_cast<uint8_t>(q);
            build_dequant(d->dequant, q);
        }
    }

    // Offsets are 32-bit: a picture beyond 4 GiB is read as if it ended there.
    const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(header ? size : 0, 0xFFFFFFFFu));
    if (d->extended) {
        if (avail >= 8) {
            d->short_dc = ((data[6] & 3) != 0);
            for (auto& j : jobs) {
                j.data = data + 8;
                j.size = avail - 8;
                j.damaged = false;
            }
        }
    } else if (header) {
        uint32_t pos = 4;
        if (field == 1) {
            const uint32_t v = read_u24(data + 1);
            pos = (v >= 4 && v < avail) ? v : 0;
        }
        for (int s = 0; s < 4 && pos != 0; ++s) {
            if (avail - pos < 3) break;
            const uint32_t length = read_u24(data + pos);
            if (length < 3 || length > avail - pos) break;
            jobs[s].data = data + pos;
            jobs[s].size = length;
            jobs[s].damaged = false;
            pos += length;
        }
    }
    run_jobs(d, jobs);
    return done != nullptr;
}

}  // namespace

bool zephrin_decoder_available() { return true; }

bool zephrin_decoder_init(zephrin_decoder* d, int type_digit, int width, int height, bool delta_decoding,
                          bool progressive, int output_depth) {
    if (!d || output_depth != 0 || delta_decoding) return false;
    if (type_digit != 0 && type_digit != 2 && type_digit != 7) return false;
    if (width <= 0 || height <= 0 || width > zephrin_max_dimension || height > zephrin_max_dimension) return false;
    zephrin_row_state* rows[4] = {};
    for (auto& r : rows) {
        r = new (std::nothrow) zephrin_row_state{};
        if (!r) {
            for (auto* x : rows) delete x;
            return false;
        }
    }
    d->use_workers = true;
    d->delta_enabled = false;
    d->delta_picture = false;
    d->extended = false;
    d->short_dc = false;
    d->damaged = false;
    d->type_digit = type_digit;
    d->chroma_mode = type_digit == 2 ? 2 : type_digit == 7 ? 3 : 0;
    d->output_depth = output_depth;
    d->width = width;
    d->height = height;
    d->progressive = progressive;
    d->field_lines = progressive ? height : height / 2;
    build_dequant(d->dequant, 96);
    d->last_quality = 96;
    for (int i = 0; i < 4; ++i) {
        d->rows[i] = rows[i];
        d->workers[i] = job_worker_create(false, "zpnd");
    }
    return true;
}

bool zephrin_decoder_init_default(zephrin_decoder* d, int type_digit, int width, int height, bool delta_decoding,
                                  bool progressive) {
    return zephrin_decoder_init(d, type_digit, width, height, delta_decoding, progressive, 0);
}

void zephrin_decoder_destroy(zephrin_decoder* d) {
    if (!d) return;
    for (int i = 0; i < 4; ++i) {
        job_worker_destroy(d->workers[i]);
        d->workers[i] = nullptr;
        delete d->rows[i];
        d->rows[i] = nullptr;
    }
    zephrin_decoder_free_buffers(d);
}

void zephrin_decoder_free_buffers(zephrin_decoder*) {
    // Delta decoding is refused, so the decoder never holds reference pictures.
}

// Each field of a frame of odd height H codes (H - 1) / 2 lines, so the frame's last line, the
// half line of field 0, is in neither. It repeats field 0's line above it (two frame lines up, so
// a receiver that splits the fields again sees a field whose last line is doubled), and is
// mid-grey, like a damaged macroblock, in a frame of one line, where no field codes anything.
static void write_uncoded_last_line(const zephrin_decoder* d, uint8_t* picture, ptrdiff_t stride, uint8_t* alpha,
                                    ptrdiff_t alpha_stride) {
    const ptrdiff_t last = d->height - 1;
    const size_t picture_bytes = 2 * static_cast<size_t>(d->width), alpha_bytes = static_cast<size_t>(d->width);
    if (last >= 2) {
        std::memcpy(picture + last * stride, picture + (last - 2) * stride, picture_bytes);
        if (alpha) std::memcpy(alpha + last * alpha_stride, alpha + (last - 2) * alpha_stride, alpha_bytes);
        return;
    }
    std::memset(picture + last * stride, 128, picture_bytes);
    if (alpha) std::memset(alpha + last * alpha_stride, d->type_digit == 7 ? 128 : 255, alpha_bytes);
}

static bool output_fits(const zephrin_decoder* d, int stride) {
    return d && d->rows[0] && int64_t{stride} >= int64_t{d->width} * 2;
}

int zephrin_decode_frame(zephrin_decoder* d, const uint8_t* data, size_t size, uint8_t* picture, uint8_t* alpha,
                         int stride, const zephrin_lines_done* done) {
    if (!output_fits(d, stride) || !picture) return 0;
    d->damaged = false;
    const ptrdiff_t alpha_stride = stride / 2;
    const bool two_fields = data && size >= 4 && !zephrin_starts_extended_header(data[0]) && read_u24(data + 1) != 4;
    if (!two_fields) {
        d->progressive = true;
        const bool told = decode_field_impl(d, data, size, picture, stride, alpha, alpha_stride, 0, d->height, done);
        if (!data || size < 4) d->damaged = true;
        return told ? 1 : 0;
    }
    d->progressive = false;
    decode_field_impl(d, data, size, picture, 2 * ptrdiff_t{stride}, alpha, 2 * alpha_stride, 0, d->height / 2);
    decode_field_impl(d, data, size, picture + stride, 2 * ptrdiff_t{stride}, alpha ? alpha + alpha_stride : nullptr,
                      2 * alpha_stride, 1, d->height / 2);
    if (d->height % 2 != 0) write_uncoded_last_line(d, picture, stride, alpha, alpha_stride);
    return 0;
}

int zephrin_decode_field(zephrin_decoder* d, const uint8_t* data, size_t size, uint8_t* picture, uint8_t* alpha,
                         int stride, int field, const zephrin_lines_done* done) {
    if (!output_fits(d, stride) || !picture || (field != 0 && field != 1)) return 0;
    d->damaged = false;
    const bool told = decode_field_impl(d, data, size, picture, stride, alpha, stride / 2, field, d->field_lines, done);
    if (!data || size < 4) d->damaged = true;
    return told ? 1 : 0;
}

}  // namespace Processing::QEL::Codecs
