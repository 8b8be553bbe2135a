// "qelr:reconn" keeps a way out of every phase: a round that raises, a listing that cannot be
// tried, a port that accepts and never greets all end in another attempt, at another listing
// where the name has one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib/fault_point.h"
#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "send/log_file.h"
#include "send/sender_fixture.h"
#include "support/fork_child.h"
#include "support/uyvy_frame.h"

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

// The next connection a receiver makes to either of two senders, or null when none came in time;
// `which` says whose it is (0: the first).
std::unique_ptr<test::raw_receiver> next_connection(scripted_sender& first, scripted_sender& second, int& which) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 2; ++i) {
            if (auto peer = (i == 0 ? first : second).accept(5)) {
                which = i;
                return peer;
            }
        }
    }
    return nullptr;
}

// A listing whose connection was lost (its link failing now and then, its sender restarting)
// comes after the name's other listing, which works; once that one is lost too, the listing lost
// longer ago is taken again.
TEST(RecvReconnect, AListingWhoseConnectionWasLostComesAfterOneThatWorks) {
    scripted_sender first, second;
    auto context = make_recv_context();
    context->find_sources = listed_at({first.address(), second.address()});
    receiver r(settings_for("", "HOST (CAM)"), "", *context, {});
    int which = -1;
    const auto greeted = [&](std::unique_ptr<test::raw_receiver> peer) {
        if (!peer || !peer->send_text(scripted_sender::sender_version_text, 1) ||
            !peer->send_text("<qel_identify name=\"HOST (CAM)\"/>", 1))
            return std::unique_ptr<test::raw_receiver>();
        return peer;
    };
    auto peer = greeted(next_connection(first, second, which));
    ASSERT_TRUE(peer);
    ASSERT_EQ(which, 0) << "a name's listings are taken in order while none failed";
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    for (const int expected : {1, 0}) {
        SCOPED_TRACE("lost: " + std::to_string(1 - expected));
        peer->close();
        peer = greeted(next_connection(first, second, which));
        ASSERT_TRUE(peer);
        EXPECT_EQ(which, expected);
        ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    }
}

// A receiver whose sender's host drops its handshakes is always in a connect attempt, and the
// attempts lengthen after time-outs (4 s and more on the fourth); destroying the receiver cuts
// the attempt short.
TEST(RecvReconnect, DestroyingAReceiverCutsItsConnectAttemptShort) {
    test::unanswering_sender silent;
    ASSERT_TRUE(silent.ready());
    auto context = make_recv_context();
    auto r = std::make_unique<receiver>(settings_for(silent.address()), "", *context, stream_choices{});
    ASSERT_TRUE(silent.wait_for_attempts(4, std::chrono::seconds(30)));
    const auto start = std::chrono::steady_clock::now();
    r.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "destroyed in %.3f s\n", std::chrono::duration<double>(took).count());
    // Half a second on a quiet machine; the attempt itself would hold it for seconds.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// A living sender whose media stop (a paused source, a sender with nothing to send) keeps its
// connection however long they stop: the receiver asks whether it is there, and it answers. (A
// second connection may ask it meanwhile whether it still sends: the sender then counts one
// more, never none.)
TEST(RecvReconnect, ALivingSenderWhoseMediaStopKeepsItsConnection) {
    test::sender_under_test t;
    ASSERT_TRUE(t.engine);
    auto context = make_recv_context(R"("qel.multicast.recv.enable": false)");
    receiver r(settings_for("127.0.0.1:" + std::to_string(t.engine->port())), "", *context, {});
    const std::vector<std::uint8_t> picture(320 * 180 * 2, 0x80);
    std::int64_t n = 0;
    const auto send_until_video = [&](int wanted) {
        int got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got < wanted && std::chrono::steady_clock::now() < end) {
            t.engine->send_video(test::uyvy_frame(picture, 320, 180, n++), colorspace_type::uyvy, nullptr);
            QELlib_video_frame_v2_t video{};
            if (r.capture_v3(&video, nullptr, nullptr, 30) == recv_frame_type_video) {
                r.free_video(&video);
                ++got;
            }
        }
        return got >= wanted;
    };
    ASSERT_TRUE(send_until_video(10));
    // Longer than the media's silence and every probe after it.
    const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    bool kept = true;
    while (kept && std::chrono::steady_clock::now() < quiet_until) {
        kept = r.is_connected() && t.owner.connections.load() >= 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(kept) << "the connection of a sender that only stopped its media ended";
    EXPECT_TRUE(send_until_video(10));
    // The second connection, if any, goes once the media come by the first again.
    EXPECT_TRUE(eventually([&] { return t.owner.connections.load() == 1; }, std::chrono::seconds(20)));
}

// The phases move on "qelr:reconn" while application threads change the tally and the
// connection texts, send texts and drop the connection: each greeting carries every connection
// text added so far exactly once, whether it was added before, during or after the greeting.
TEST(RecvReconnectConcurrency, AConnectionTextAddedAsTheReceiverIsGreetedGoesOutOnce) {
    scripted_sender sender;
    auto context = make_recv_context();
    receiver r(settings_for(sender.address()), "", *context, {});
    constexpr int texts_per_round = 40;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        r.clear_connection_metadata();
        auto peer = sender.accept(20000);
        ASSERT_TRUE(peer);
        const std::string tag = "<c r=\"" + std::to_string(round) + "\" n=\"";
        std::thread adder([&] {
            for (int i = 0; i < texts_per_round; ++i) {
                r.add_connection_metadata((tag + std::to_string(i) + "\"/>").c_str());
                // Few enough beside the texts that the queue's bound never refuses one.
                if (i % 10 == 0) r.set_tally(i % 20 == 0, false);
                std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
            }
        });
        // The greeting meets the adder somewhere along its texts (earlier rounds: at the start).
        ASSERT_TRUE(peer->send_text(scripted_sender::sender_version_text, 1));
        adder.join();
        std::map<std::string, int> seen;
        const std::string last = tag + std::to_string(texts_per_round - 1) + "\"/>";
        for (int i = 0; i < 400 && seen[last] == 0; ++i) {
            auto m = peer->read_message(20000);
            ASSERT_TRUE(m) << "the last connection text never came";
            const std::string text = test::text_of(*m->message);
            if (text.starts_with(tag)) ++seen[text];
        }
        for (int i = 0; i < texts_per_round; ++i)
            EXPECT_EQ(seen[tag + std::to_string(i) + "\"/>"], 1) << "text " << i;
        peer->close();
    }
}

// Every way out of a phase, taken while other threads call in: closes before and after the
// greeting, a greeting that never comes, drops asked for by the input, and texts sent all along.
// The receiver ends up connected, and its destructor ends whatever phase it is in.
TEST(RecvReconnectConcurrency, EveryPhaseEndsWhileApplicationThreadsCallIn) {
    scripted_sender sender;
    auto context = make_recv_context();
    std::atomic<bool> stop{false};
    {
        receiver r(settings_for(sender.address()), "", *context, {});
        std::vector<std::thread> callers;
        callers.emplace_back([&] {
            for (int i = 0; !stop.load(); ++i) {
                r.set_tally(i % 3 == 0, i % 5 == 0);
                r.send_metadata("<app/>", 0, true, false);
                (void)r.get_no_connections();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        callers.emplace_back([&] {
            for (int i = 0; !stop.load(); ++i) {
                r.add_connection_metadata("<conn/>");
                if (i % 4 == 0) r.clear_connection_metadata();
                if (i % 25 == 0) r.drop_connection();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Closed before the greeting, then after it.
            auto early = sender.accept(20000);
            ASSERT_TRUE(early);
            early->close();
            auto greeted = sender.accept_and_greet(20000);
            ASSERT_TRUE(greeted);
            (void)test::read_texts(*greeted, 3, 2000);
            greeted->close();
        }
        // Connected once nothing ends its connections; a drop asked for meanwhile only means
        // another greeting.
        stop = true;
        for (auto& caller : callers) caller.join();
        auto last = sender.accept_and_greet(20000);
        ASSERT_TRUE(last);
        EXPECT_TRUE(eventually([&] { return r.is_connected(); }));
        // Destroyed in the greeting phase of another connection, still open.
        last->close();
        auto unanswered = sender.accept(20000);
        EXPECT_TRUE(unanswered);
    }
}

}  // namespace
}  // namespace qel::reference::recv
