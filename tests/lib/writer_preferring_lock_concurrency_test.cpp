#include "lib/writer_preferring_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/owned_mutex.h"

namespace qel::reference {
namespace {

// The owner checks answer for the calling thread only: the holder sees the
// lock as held, every other thread does not, and nobody does after release.
TEST(LockOwnerConcurrency, OnlyTheHolderSeesTheLockHeld) {
    writer_preferring_lock lock;
    qel::lib::owned_mutex mutex;
    bool other_sees_exclusive = true, other_sees_mutex = true;
    {
        std::unique_lock hold(lock);
        std::lock_guard m(mutex);
        EXPECT_TRUE(lock.held_exclusively());
        EXPECT_TRUE(mutex.held());
        std::thread([&] {
            other_sees_exclusive = lock.held_exclusively();
            other_sees_mutex = mutex.held();
        }).join();
    }
    EXPECT_FALSE(other_sees_exclusive);
    EXPECT_FALSE(other_sees_mutex);
    EXPECT_FALSE(lock.held_exclusively());
    EXPECT_FALSE(mutex.held());
#ifndef NDEBUG
    {
        std::shared_lock shared(lock);
        EXPECT_TRUE(lock.held());
        EXPECT_TRUE(lock.held_shared());
        EXPECT_FALSE(lock.held_exclusively());
        bool other_saw_before = true, other_saw_own = false;
        std::thread([&] {
            other_saw_before = lock.held_shared();
            std::shared_lock also(lock);
            other_saw_own = lock.held_shared();
        }).join();
        EXPECT_FALSE(other_saw_before);
        EXPECT_TRUE(other_saw_own);
        EXPECT_TRUE(lock.held_shared());  // the other thread's release left ours
    }
    EXPECT_FALSE(lock.held());
#endif
}

}  // namespace
}  // namespace qel::reference
