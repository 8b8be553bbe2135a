/*
 * Checks that dynamic_library keeps the first candidate that opens, and answers with null or false
 * once nothing is loaded.
 */
#include "lib/dynamic_library.h"

#include <gtest/gtest.h>

TEST(DynamicLibrary, LoadsFirstCandidateThatOpens) {
    // The missing file and the null entry are passed over; libc.so.6 is not the result because
    // libm.so.6 opens first.
    const char* names[] = {"libqel-test-does-not-exist.so.1", nullptr, "libm.so.6", "libc.so.6"};
    dynamic_library lib(names, 4);
    ASSERT_FALSE(lib.not_loaded());
    EXPECT_EQ(lib.file_name(), "libm.so.6");
    EXPECT_NE(lib.symbol("cos"), nullptr);
    EXPECT_EQ(lib.symbol("qel_no_such_symbol"), nullptr);
    EXPECT_TRUE(lib.unload());
    EXPECT_TRUE(lib.not_loaded());
    EXPECT_EQ(lib.symbol("cos"), nullptr);
    EXPECT_FALSE(lib.unload());
}

TEST(DynamicLibrary, NothingLoadable) {
    const char* names[] = {"libqel-test-does-not-exist.so.1", nullptr};
    dynamic_library lib(names, 2);
    EXPECT_TRUE(lib.not_loaded());
    EXPECT_TRUE(lib.file_name().empty());
    EXPECT_EQ(lib.symbol("cos"), nullptr);
    EXPECT_FALSE(lib.unload());

    // A null list must not be read, even with a count of 3.
    dynamic_library empty(nullptr, 3);
    EXPECT_TRUE(empty.not_loaded());
}
