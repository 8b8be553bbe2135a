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
#include "send/log_file.h"
#include "support/fork_child.h"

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

// A port that takes the connection and never writes (a stopped or hung sender whose kernel still
// completes the handshake, or another program at a listing out of date) holds a receiver only
// for the greeting's time: the name's other listing is taken, and the silent one is tried after it.
TEST(RecvReconnect, AListingThatNeverGreetsIsLeftForTheNamesOtherListing) {
    // Listens, never accepts: the kernel completes the handshake from its backlog.
    scripted_sender silent;
    scripted_sender own;
    auto context = make_recv_context();
    context->find_sources = listed_at({silent.address(), own.address()});
    const auto start = std::chrono::steady_clock::now();
    receiver r(settings_for("", "HOST (CAM)"), "", *context, {});
    // The greeting's few seconds, and more than enough besides for a crowded machine.
    auto peer = own.accept_and_greet(20000, "HOST (CAM)");
    ASSERT_TRUE(peer);
    EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(peer->send_text("<hello/>"));
    metadata_frame metadata{};
    ASSERT_TRUE(eventually([&] { return r.capture_v3(nullptr, nullptr, &metadata, 20) == recv_frame_type_metadata; }));
    EXPECT_STREQ(metadata.data, "<hello/>");
    r.free_metadata(&metadata);
}

// The log line of each way a connection ends before the sender greeted blames what did it, and
// names the sender by its address where the receiver has no name for it.
TEST(RecvReconnect, EachEndBeforeTheGreetingHasItsOwnLine) {
    EXPECT_TRUE(test::run_in_child([]() -> std::string {
        test::temp_dir logs;
        QEL_CHILD_CHECK(!logs.path().empty());
        test::log_to_directory(logs.path());
        auto context = make_recv_context();
        context->logger = get_logger("qelr|ends");
        scripted_sender sender;
        const std::string at = sender.address();
        {
            receiver r(settings_for(at), "", *context, {});
            // The sender closes before it greets.
            auto closing = sender.accept(20000);
            QEL_CHILD_CHECK(closing != nullptr);
            closing->close();
            // The receiver drops the connection itself (a transport failed) while it waits.
            auto dropped = sender.accept(20000);
            QEL_CHILD_CHECK(dropped != nullptr);
            QEL_CHILD_CHECK(!test::read_texts(*dropped, 1).empty());
            r.drop_connection();
            QEL_CHILD_CHECK(dropped->wait_closed(20000));
            // Nothing greets at all: the receiver ends it after the greeting's time.
            auto silent = sender.accept(20000);
            QEL_CHILD_CHECK(silent != nullptr);
            QEL_CHILD_CHECK(silent->wait_closed(20000));
            auto greeted = sender.accept_and_greet(20000);
            QEL_CHILD_CHECK(greeted != nullptr);
            QEL_CHILD_CHECK(eventually([&] { return r.is_connected(); }));
        }
        const std::string text = test::log_file_through(context->logger, logs.path());
        const auto count = [&](const std::string& what) {
            int n = 0;
            for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        if (count(at + " closed the connection before it greeted this receiver") != 1 ||
            count("the connection to " + at + " ended before the sender greeted: dropped after a receive failure") !=
                1 ||
            count(at + " took the connection but did not greet this receiver in ") != 1 ||
            count("connected to " + at) != 1 || count(" @ ") != 0)
            return "not one line per end, each naming " + at + ":\n" + text;
        return {};
    }));
}

// A sender of another name that closes the connection as it greets is refused all the same: its
// listing is remembered, and the name's other listing is tried next.
TEST(RecvReconnect, ARefusalThatMeetsTheSendersCloseIsStillRemembered) {
    scripted_sender wrong;
    scripted_sender own;
    auto context = make_recv_context();
    context->find_sources = listed_at({wrong.address(), own.address()});
    receiver r(settings_for("", "HOST (CAM)"), "", *context, {});
    auto peer = wrong.accept(20000);
    ASSERT_TRUE(peer);
    // Its version element read, so that the close is no reset that would take the greeting with it.
    ASSERT_EQ(test::read_texts(*peer, 1).size(), 1u);
    ASSERT_TRUE(peer->send_text(scripted_sender::sender_version_text, 1));
    ASSERT_TRUE(peer->send_text("<qel_identify name=\"HOST (OTHER)\"/>", 1));
    peer->close();
    auto right = own.accept_and_greet(20000, "HOST (CAM)");
    ASSERT_TRUE(right);
    EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
    EXPECT_FALSE(wrong.accept(0));
}

}  // namespace
}  // namespace qel::reference::recv
