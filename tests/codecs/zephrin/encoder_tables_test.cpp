#include "codecs/zephrin/encoder_tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/tables.h"
#include "support/fork_child.h"

using namespace Processing::QEL::Codecs;

TEST(ZephrinTablesConcurrency, ManyThreadsBuildTheTablesOnce) {
    EXPECT_TRUE(qel::test::run_in_child([]() -> std::string {
        // When the whole program runs in one process an earlier test may have built
        // the tables already; every caller must still return to complete tables.
        std::atomic<int> ready{0};
        std::atomic<int> incomplete{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                ++ready;
                while (ready.load() < 8) std::this_thread::yield();
                zephrin_init_tables_once();
                // Complete on return: the last entries the builder writes are in place.
                if (zephrin_zigzag_mask_parts[7][128] != uint64_t{1} << 63) ++incomplete;
                if (zephrin_ac_codes[2049][0] != ((0x1u << 8) | 3)) ++incomplete;  // "10" + sign 0
            });
        for (auto& t : threads) t.join();
        return incomplete.load() == 0 ? "" : "a caller returned before the tables were complete";
    }));
}

TEST(ZephrinTables, DcEntriesCarryTheDifferentialAboveTheSizeCode) {
    zephrin_init_tables_once();
    // diff 0: "100" alone (luma), "00" (chroma).
    EXPECT_EQ(zephrin_dc_luma_codes[2048], (0x1u << 8) | 3);
    EXPECT_EQ(zephrin_dc_chroma_codes[2048], (0x0u << 8) | 2);
    // diff -1: size 1 ("00" luma), value -1 + 2 - 1 = 0.
    EXPECT_EQ(zephrin_dc_luma_codes[2047], (0x0u << 8) | 3);
    // diff 5: size 3 ("101" luma, reversed 101), value 5 above it.
    EXPECT_EQ(zephrin_dc_luma_codes[2053], ((0x5u | 5u << 3) << 8) | 6);
}
