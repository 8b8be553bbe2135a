// The shared budget of unfinished peer messages: when it is short, the
// connection holding the most gives way, if it holds more than the asker
// would, rather than the asker being refused; an asker that would itself hold
// the most is the one refused.
#include "network/tcp/message_budget.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::reference {
namespace {

struct socket_pair {
    int mine = -1;
    int peer = -1;
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        mine = fds[0];
        peer = fds[1];
    }
    ~socket_pair() {
        if (mine >= 0) ::close(mine);
        if (peer >= 0) ::close(peer);
    }
    // Whether `mine` was shut down: its peer reads the end of the stream.
    bool shut_down() const {
        pollfd entry{peer, POLLIN, 0};
        if (::poll(&entry, 1, 0) != 1) return false;
        char byte = 0;
        return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(MessageBudget, TheLargestHoldersGiveWayToTheAsker) {
    struct holding {
        std::size_t bytes;
        bool with_socket;
    };
    struct row {
        const char* what;
        std::size_t limit;
        std::vector<holding> before;
        std::size_t asker_before;  // a hold with a socket, made last
        std::size_t asked;         // in all
        bool raised;
        std::vector<bool> gave_way;  // per earlier hold
    };
    const row rows[] = {
        {"room left: nobody gives way", 100, {{40, true}, {30, true}}, 0, 30, true, {false, false}},
        {"the largest gives way to a small asker", 100, {{70, true}, {20, true}}, 0, 30, true, {true, false}},
        {"one gives way, the largest", 100, {{45, true}, {44, true}, {10, true}}, 0, 40, true,
         {true, false, false}},
        {"an asker that would hold the most is refused", 100, {{40, true}, {40, true}}, 0, 45, false, {false, false}},
        {"an equal asker is refused too", 100, {{50, true}, {40, true}}, 0, 50, false, {false, false}},
        {"what the asker holds counts: it would hold less", 100, {{55, true}, {25, true}}, 20, 50, true,
         {true, false}},
        {"what the asker holds counts: it would hold more", 100, {{55, true}, {25, true}}, 20, 60, false,
         {false, false}},
        {"a hold without a socket never gives way", 100, {{80, false}, {10, true}}, 0, 30, false, {false, false}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        message_budget budget(r.limit);
        std::vector<std::unique_ptr<socket_pair>> sockets;
        std::vector<std::unique_ptr<budget_hold>> holds;
        std::size_t before = 0;
        for (const holding& h : r.before) {
            sockets.push_back(std::make_unique<socket_pair>());
            ASSERT_GE(sockets.back()->mine, 0);
            holds.push_back(std::make_unique<budget_hold>(&budget, h.with_socket ? sockets.back()->mine : -1));
            ASSERT_TRUE(holds.back()->raise_to(h.bytes));
            before += h.bytes;
        }
        socket_pair asker_socket;
        budget_hold asker(&budget, asker_socket.mine);
        ASSERT_TRUE(asker.raise_to(r.asker_before));
        EXPECT_EQ(asker.raise_to(r.asked), r.raised);
        EXPECT_EQ(asker.held(), r.raised ? r.asked : r.asker_before);
        std::size_t kept = asker.held();
        for (std::size_t i = 0; i < holds.size(); ++i) {
            SCOPED_TRACE("hold " + std::to_string(i));
            EXPECT_EQ(holds[i]->gave_way(), r.gave_way[i]);
            EXPECT_EQ(sockets[i]->shut_down(), r.gave_way[i]);
            if (r.gave_way[i]) {
                // Its share went back at once, and it cannot take any again.
                EXPECT_EQ(holds[i]->held(), 0u);
                EXPECT_FALSE(holds[i]->raise_to(1));
            } else {
                kept += r.before[i].bytes;
            }
        }
        EXPECT_FALSE(asker_socket.shut_down());
        EXPECT_EQ(budget.held(), kept);
        EXPECT_LE(budget.held(), r.limit);
        holds.clear();
        asker.release();
        EXPECT_EQ(budget.held(), 0u);
    }
}

}  // namespace
}  // namespace qel::reference
