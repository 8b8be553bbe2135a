// "qelr:reconn" keeps a way out of every phase: a round that raises, a listing that cannot be
// tried, a port that accepts and never greets all end in another attempt, at another listing
// where the name has one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "lib/fault_point.h"
#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"

namespace qel::reference::recv {
namespace {

using test::eventually;
using test::make_recv_context;
using test::scripted_sender;
using test::settings_for;

// Listings of one name, in this order.
std::function<std::vector<::source_record>(std::string_view)> listed_at(std::vector<std::string> addresses,
                                                                        std::atomic<int>* lookups = nullptr) {
    return [addresses = std::move(addresses), lookups](std::string_view name) {
        if (lookups != nullptr) ++*lookups;
        std::vector<::source_record> found;
        for (const std::string& address : addresses) {
            ::source_record listing;
            listing.name = std::string(name);
            listing.url_address = address;
            found.push_back(std::move(listing));
        }
        return found;
    };
}

// A round that raises, before a connection exists or while one ends, leaves the receiver trying
// again: it connects once the cause is gone.
TEST(RecvReconnect, ARoundThatRaisesIsFollowedByAnotherAttempt) {
    {
        SCOPED_TRACE("the name's look-up raises once");
        scripted_sender sender;
        auto context = make_recv_context();
        std::atomic<int> lookups{0};
        const auto listings = listed_at({sender.address()});
        context->find_sources = [&](std::string_view name) {
            if (lookups++ == 0) throw std::bad_alloc();
            return listings(name);
        };
        receiver r(settings_for("", "HOST (CAM)"), "", *context, {});
        auto peer = sender.accept_and_greet(20000, "HOST (CAM)");
        ASSERT_TRUE(peer);
        EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
        EXPECT_GE(lookups.load(), 2);
    }
    {
        SCOPED_TRACE("ending a connection raises once it is closed");
        scripted_sender sender;
        auto context = make_recv_context();
        receiver r(settings_for(sender.address()), "", *context, {});
        auto first = sender.accept_and_greet(20000);
        ASSERT_TRUE(first);
        ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
        qel::lib::arm_fault_point("recv.link_end", 1);
        first->close();
        auto second = sender.accept_and_greet(20000);
        EXPECT_EQ(qel::lib::fault_point_hits("recv.link_end"), 1);
        qel::lib::disarm_fault_points();
        ASSERT_TRUE(second);
        EXPECT_TRUE(eventually([&] { return r.is_connected(); }));
    }
}

// A listing that names no port a connection can be made to is passed over: the name's next
// listing is taken.
TEST(RecvReconnect, AListingThatCannotBeTriedIsPassedOver) {
    scripted_sender own;
    auto context = make_recv_context();
    context->find_sources = listed_at({"qel://198.51.100.1:0/", "198.51.100.1:0", own.address()});
    receiver r(settings_for("", "HOST (CAM)"), "", *context, {});
    auto peer = own.accept_and_greet(10000, "HOST (CAM)");
    ASSERT_TRUE(peer);
    EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
}

}  // namespace
}  // namespace qel::reference::recv
