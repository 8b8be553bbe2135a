#include "send/server/item_queue.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace qel::reference::send {
namespace {

// Order survives the ring wrapping and growing while wrapped; what a slot held
// is released when it is popped, not when the slot is next written.
TEST(ItemQueue, FirstInFirstOutAcrossWrapAndGrowth) {
    item_queue<std::shared_ptr<int>> q;
    int next_in = 0, next_out = 0;
    std::vector<std::weak_ptr<int>> popped;
    // Push three, pop two, repeatedly: the head walks round the ring and the
    // queue grows past its first size with its contents split at the ring's end.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 3; ++i) q.push_back(std::make_shared<int>(next_in++));
        for (int i = 0; i < 2; ++i) {
            ASSERT_FALSE(q.empty());
            EXPECT_EQ(*q.front(), next_out++);
            popped.emplace_back(q.front());
            q.pop_front();
        }
        ASSERT_EQ(q.size(), static_cast<std::size_t>(next_in - next_out));
    }
    for (const auto& p : popped) EXPECT_TRUE(p.expired());
    while (!q.empty()) {
        EXPECT_EQ(*q.front(), next_out++);
        q.pop_front();
    }
    EXPECT_EQ(next_out, next_in);

    // Null entries are ordinary items (a connection's stop marker); clear releases the rest.
    auto kept = std::make_shared<int>(7);
    std::weak_ptr<int> watch = kept;
    q.push_back(nullptr);
    q.push_back(std::move(kept));
    EXPECT_EQ(q.front(), nullptr);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qel::reference::send
