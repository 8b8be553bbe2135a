#include "lib/init_network.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fork_child.h"

using Processing::QEL::Plugins::Lib::network::details::init_network;
using qel::test::run_in_child;

TEST(InitNetwork, OneObjectWhileAnyHolderLives) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        std::shared_ptr<init_network> first = init_network::instance();
        QEL_CHILD_CHECK(first != nullptr);
        QEL_CHILD_CHECK(init_network::instance() == first);
        std::weak_ptr<init_network> watch = first;
        first.reset();
        QEL_CHILD_CHECK(watch.expired());
        std::shared_ptr<init_network> again = init_network::instance();
        QEL_CHILD_CHECK(again != nullptr && again.use_count() == 1);
        return {};
    }));
}

// Holders taking shares from many threads while one share lives all get that
// one object; without it, making and ending the object races with nothing.
TEST(InitNetworkConcurrency, SharesFromManyThreads) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        const std::shared_ptr<init_network> anchor = init_network::instance();
        std::atomic<bool> mismatch{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    if (init_network::instance() != anchor) mismatch = true;
                }
            });
        }
        for (auto& t : threads) t.join();
        QEL_CHILD_CHECK(!mismatch);
        QEL_CHILD_CHECK(anchor.use_count() == 1);

        // Without an anchor the object ends and is made again many times over.
        threads.clear();
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < 2000; ++i) {
                    std::shared_ptr<init_network> share = init_network::instance();
                    if (!share) std::abort();
                }
            });
        }
        for (auto& t : threads) t.join();
        return {};
    }));
}
