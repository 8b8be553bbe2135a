/*
 * Fills the lookup tables that turn a DC difference or an AC run and level into a ready-to-write
 * bit field, along with the scan and mask tables. The builder gives every AC pair the 24-bit
 * escape first, then overwrites the pairs that have a short code, so those two loops can't be
 * swapped. zephrin_init_tables_once has to return before a table is read: an atomic flag and a
 * spin lock let one thread build while others wait.
 */
#include "codecs/zephrin/encoder_tables.h"

#include <sched.h>

#include <atomic>
#include <bit>
#include <cstdlib>

#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/tables.h"

namespace Processing::QEL::Codecs {

uint32_t zephrin_dc_luma_codes[4096];
uint32_t zephrin_dc_chroma_codes[4096];
uint32_t zephrin_ac_codes[4098][64];
uint8_t zephrin_scan_after_dc[65];
uint64_t zephrin_zigzag_mask_parts[8][256];

namespace {

std::atomic<uint8_t> tables_lock{0};
std::atomic<uint8_t> tables_done{0};

// A negative d is stored as d + 2^size - 1, which leaves its top bit 0 where a positive one has 1:
// at size 2, -3 and -2 give 0 and 1, while 2 and 3 stay as they are. Zero has size 0 and adds
// nothing after the codeword.
uint32_t dc_entry(const zephrin_codeword* sizes, int d) {
    const unsigned magnitude = static_cast<unsigned>(std::abs(d));
    const unsigned size = static_cast<unsigned>(std::bit_width(magnitude));
    const uint32_t value = d >= 0 ? static_cast<uint32_t>(d) : static_cast<uint32_t>(d + (1 << size) - 1);
    const zephrin_codeword& c = sizes[size];
    const uint32_t field = zephrin_reverse_bits(c.code, c.length) | (value << c.length);
    return (field << 8) | (c.length + size);
}

}  // namespace

void zephrin_build_vlc_tables() {
    for (int d = -2047; d <= 2047; ++d) {
        zephrin_dc_luma_codes[d + 2048] = dc_entry(zephrin_dc_size_luma, d);
        zephrin_dc_chroma_codes[d + 2048] = dc_entry(zephrin_dc_size_chroma, d);
    }
    // A difference of -2048 has no size-11 code; it goes out as -2047.
    zephrin_dc_luma_codes[0] = zephrin_dc_luma_codes[1];
    zephrin_dc_chroma_codes[0] = zephrin_dc_chroma_codes[1];

    for (int run = 0; run < 64; ++run)
        for (int level = -2048; level <= 2047; ++level)
            zephrin_ac_codes[level + 2048][run] =
                ((static_cast<uint32_t>(level + 2048) << 12 | static_cast<uint32_t>(run) << 6 | 0x20) << 8) | 24;
    for (const auto& e : zephrin_run_level_codes) {
        // The extra bit is the sign, appended below the code before the reversal so that it goes
        // out last.
        const unsigned length = e.length + 1u;
        for (int sign = 0; sign < 2; ++sign) {
            const int level = sign ? -int{e.level} : int{e.level};
            const uint32_t field = zephrin_reverse_bits((uint32_t{e.code} << 1) | static_cast<uint32_t>(sign), length);
            zephrin_ac_codes[level + 2048][e.run] = (field << 8) | length;
        }
    }

    for (int run = 0; run < 64; ++run) {
        zephrin_ac_codes[zephrin_ac_end_of_block_row][run] =
            zephrin_reverse_bits(zephrin_end_of_block.code, zephrin_end_of_block.length) << 8 |
            zephrin_end_of_block.length;
        zephrin_ac_codes[zephrin_ac_end_of_block_row + 1][run] = 0;
    }
    for (int b = 0; b < 65; ++b) zephrin_scan_after_dc[b] = b < 63 ? zephrin_zigzag_scan[b + 1] : 0;

    for (int b = 0; b < 8; ++b) {
        for (int x = 0; x < 256; ++x) {
            uint64_t m = 0;
            for (int j = 0; j < 8; ++j)
                if (x & (1 << j)) m |= uint64_t{1} << zephrin_zigzag_position[8 * b + j];
            zephrin_zigzag_mask_parts[b][x] = m;
        }
    }
}

void zephrin_init_tables_once() {
    // Acquire pairs with the release store of the flag: a thread that sees it set also sees the
    // finished tables.
    if (tables_done.load(std::memory_order_acquire)) return;
    while (tables_lock.exchange(1, std::memory_order_acquire) != 0) sched_yield();
    // Another thread may have finished the build during the wait. Relaxed is enough here, since
    // taking the lock already orders this load after that thread's writes.
    if (!tables_done.load(std::memory_order_relaxed)) {
        zephrin_build_vlc_tables();
        tables_done.store(1, std::memory_order_release);
    }
    tables_lock.store(0, std::memory_order_release);
}

}  // namespace Processing::QEL::Codecs
