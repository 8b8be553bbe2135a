#include "helpers/receive_calls.h"

#include <gtest/gtest.h>

namespace {

// The library's own table reaches a real receiver from a program that links the library's objects:
// a table that resolved nothing here left every playout object without a receiver, silently.
TEST(ReceiveCalls, TheLibraryTableReachesTheReceiveExports) {
    const qel::helpers::receive_calls& calls = qel::helpers::library_receive_calls();
    const qel::helpers::recv_create_settings_v3 settings{{nullptr, nullptr}, 1, 100, true, "receive-calls-test"};
    QELlib_recv_instance_t recv = calls.create_v4(&settings, nullptr);
    ASSERT_NE(recv, nullptr);
    QELlib_video_frame_v2_t video{};
    EXPECT_EQ(calls.capture_v3(recv, &video, nullptr, nullptr, 0), recv_frame_type_none);
    EXPECT_EQ(calls.capture_v2(recv, &video, nullptr, nullptr, 0), recv_frame_type_none);
    calls.destroy(recv);
    // A null handle is refused by the receive family itself, not by a missing entry.
    EXPECT_EQ(calls.capture_v3(nullptr, &video, nullptr, nullptr, 0), recv_frame_type_error);
}

}  // namespace
