// Bit writer and bit reader of the Zephrin picture format.
//
// Bits are numbered from the least significant bit of each byte upwards; a fixed-width field
// goes least significant bit first. Every put of the bit writer stores a whole 32-bit word and
// every read loads one, so that writer needs 3 bytes of slack past its last data byte and a
// reader may look 3 bytes past the byte that holds its current bit; the block writer stores
// 64-bit words and needs 7 bytes of slack. None checks bounds: callers size the buffers
// (writers) or bound their reads by the lengths carried in the stream (reader).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace Processing::QEL::Codecs {

namespace zephrin_detail {
inline void store_le32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }
}
inline void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline uint32_t load_le32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
}
}  // namespace zephrin_detail

struct zephrin_bit_writer {
    uint8_t* data;
    uint32_t cache;         // bits already in the byte that holds bit_position
    uint32_t bit_position;  // bits written from data
};

inline void zephrin_bit_writer_init(zephrin_bit_writer* w, uint8_t* buffer) {
    w->data = buffer;
    w->cache = 0;
    w->bit_position = 0;
}

// Appends the n-bit field v (n = 1..24, v < 2^n).
inline void zephrin_bit_writer_put(zephrin_bit_writer* w, uint32_t v, unsigned n) {
    const uint32_t r = w->bit_position & 7;
    const uint32_t word = (v << r) | w->cache;
    zephrin_detail::store_le32(w->data + (w->bit_position >> 3), word);
    w->cache = word >> ((r + n) & ~7u);
    w->bit_position += n;
}

// Fill bits are the zeros the last put stored, so aligning only moves the position.
inline void zephrin_bit_writer_align(zephrin_bit_writer* w) {
    w->bit_position = (w->bit_position + 7) & ~7u;
    w->cache = 0;
}

inline void zephrin_bit_writer_reset(zephrin_bit_writer* w) {
    w->bit_position = 0;
    w->cache = 0;
}

inline uint32_t zephrin_bit_writer_position(const zephrin_bit_writer* w) { return w->bit_position; }

// Exact at a byte boundary; inside a byte the next put would clear the bits already there.
inline void zephrin_bit_writer_seek(zephrin_bit_writer* w, uint32_t bit_position) {
    w->bit_position = bit_position;
    w->cache = 0;
}

inline uint32_t zephrin_bit_writer_byte_count(const zephrin_bit_writer* w) { return (w->bit_position + 7) >> 3; }

inline uint8_t* zephrin_bit_writer_data(const zephrin_bit_writer* w) { return w->data; }

// The slice coder's inline writer: starts at a byte boundary of a bit writer and hands its
// position back when the slice is done. Fields gather in a 64-bit word that one store writes
// out whole: `add` only appends, and `flush` stores the word and moves past its whole bytes,
// leaving at most 7 bits. Between two flushes at most 57 bits may be added (two fields of up
// to 24 bits, or a DC field and one such field, always fit); bytes before the position are
// complete in memory only after a flush.
struct zephrin_block_writer {
    uint8_t* start;
    uint8_t* ptr;    // byte that holds the next bit not yet final
    uint64_t cache;  // bits from ptr on, first bit lowest
    uint32_t bits;   // number of those bits: 0..7 after a flush
};

inline void zephrin_block_writer_open(zephrin_block_writer* b, const zephrin_bit_writer* w) {
    b->start = w->data;
    b->ptr = w->data + (w->bit_position >> 3);
    b->cache = 0;
    b->bits = 0;
}

// Appends a ready-made field of len bits (code < 2^len) without storing it.
inline void zephrin_block_writer_add(zephrin_block_writer* b, uint32_t code, unsigned len) {
    b->cache |= uint64_t{code} << b->bits;
    b->bits += len;
}

inline void zephrin_block_writer_flush(zephrin_block_writer* b) {
    zephrin_detail::store_le64(b->ptr, b->cache);
    const uint32_t bytes = b->bits >> 3;
    b->ptr += bytes;
    b->cache >>= 8 * bytes;
    b->bits &= 7;
}

// Appends a field of len bits (len = 1..24, code < 2^len) and stores it.
inline void zephrin_block_writer_put(zephrin_block_writer* b, uint32_t code, unsigned len) {
    zephrin_block_writer_add(b, code, len);
    zephrin_block_writer_flush(b);
}

inline uint32_t zephrin_block_writer_position(const zephrin_block_writer* b) {
    return static_cast<uint32_t>(b->ptr - b->start) * 8 + b->bits;
}

struct zephrin_bit_reader {
    uint64_t bit_position;  // bits consumed from data
    const uint8_t* data;
};

inline void zephrin_bit_reader_init(zephrin_bit_reader* r, const uint8_t* input) {
    r->bit_position = 0;
    r->data = input;
}

inline void zephrin_bit_reader_copy(zephrin_bit_reader* r, const zephrin_bit_reader* source) { *r = *source; }

// The next n bits (n = 1..25) as a fixed-width field, without moving.
inline uint32_t zephrin_bit_reader_peek(const zephrin_bit_reader* r, unsigned n) {
    const uint32_t word = zephrin_detail::load_le32(r->data + (r->bit_position >> 3));
    return (word >> (r->bit_position & 7)) & ((1u << n) - 1u);
}

inline uint32_t zephrin_bit_reader_read(zephrin_bit_reader* r, unsigned n) {
    const uint32_t v = zephrin_bit_reader_peek(r, n);
    r->bit_position += n;
    return v;
}

inline void zephrin_bit_reader_skip(zephrin_bit_reader* r, uint64_t n) { r->bit_position += n; }

inline uint64_t zephrin_bit_reader_byte_count(const zephrin_bit_reader* r) { return (r->bit_position + 7) >> 3; }

inline void zephrin_bit_reader_reset(zephrin_bit_reader* r) { r->bit_position = 0; }

inline const uint8_t* zephrin_bit_reader_data(const zephrin_bit_reader* r) { return r->data; }

inline void zephrin_bit_reader_set_data(zephrin_bit_reader* r, const uint8_t* input) { r->data = input; }

inline uint64_t zephrin_bit_reader_position(const zephrin_bit_reader* r) { return r->bit_position; }

inline void zephrin_bit_reader_seek(zephrin_bit_reader* r, uint64_t bit_position) { r->bit_position = bit_position; }

inline void zephrin_bit_reader_align(zephrin_bit_reader* r) { r->bit_position = (r->bit_position + 7) & ~uint64_t{7}; }

}  // namespace Processing::QEL::Codecs
