/*
 * Checks the 32-bit and 64-bit FNV-1a functions against known hash values, then checks that a hash
 * result can be passed back in as the start value, so a text hashed piece by piece ends at the
 * same number as the whole.
 */
#include "lib/fnv.h"

#include <cstring>

#include <gtest/gtest.h>

TEST(Fnv1a, KnownValues) {
    EXPECT_EQ(fnv1a_32("", fnv1a_32_offset_basis), 0x811c9dc5u);
    EXPECT_EQ(fnv1a_32("a", fnv1a_32_offset_basis), 0xe40c292cu);
    EXPECT_EQ(fnv1a_32("foobar", fnv1a_32_offset_basis), 0xbf9cf968u);
    EXPECT_EQ(fnv1a_64("", fnv1a_64_offset_basis), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a", fnv1a_64_offset_basis), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a_64("foobar", fnv1a_64_offset_basis), 0x85944171f73967e8ull);
    // Bytes are taken unsigned.
    EXPECT_EQ(fnv1a_32("\xff", fnv1a_32_offset_basis), fnv1a_32_buffer("\xff", 1, fnv1a_32_offset_basis));
    // These two bytes differ in the top bit alone, so a hash that masked it off would make them
    // equal.
    EXPECT_NE(fnv1a_32("\xff", fnv1a_32_offset_basis), fnv1a_32("\x7f", fnv1a_32_offset_basis));
}

TEST(Fnv1a, ContinuesOverPieces) {
    const char whole[] = "qel:source-name";
    const uint32_t h32 = fnv1a_32("source-name", fnv1a_32("qel:", fnv1a_32_offset_basis));
    EXPECT_EQ(h32, fnv1a_32(whole, fnv1a_32_offset_basis));
    EXPECT_EQ(h32, fnv1a_32_buffer(whole, std::strlen(whole), fnv1a_32_offset_basis));
    // The lengths 7 and 4 leave out each literal's closing NUL, which the buffer form would hash
    // too.
    const uint64_t h64 = fnv1a_64_buffer("name", 4, fnv1a_64_buffer("source-", 7, fnv1a_64_offset_basis));
    EXPECT_EQ(h64, fnv1a_64("source-name", fnv1a_64_offset_basis));
    // The buffer forms hash NULs; the text forms stop at them.
    EXPECT_NE(fnv1a_32_buffer("a\0b", 3, fnv1a_32_offset_basis), fnv1a_32("a\0b", fnv1a_32_offset_basis));
}
