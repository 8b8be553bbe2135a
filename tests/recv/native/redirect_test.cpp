// Routing and failover redirects of the native receiver, against senders
// played by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/fault_point.h"
#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"

namespace qel::reference::recv {
namespace {

using test::eventually;
using test::make_recv_context;
using test::raw_receiver;
using test::read_text_starting;
using test::scripted_sender;
using test::settings_for;

// A scripted sender that accepts every connection on a thread of its own and
// greets each with the same texts.
class greeting_sender {
  public:
    explicit greeting_sender(std::vector<std::string> greeting = {}, std::uint16_t port = 0)
        : sender_(8, port), greeting_(std::move(greeting)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                auto peer = sender_.accept_and_greet(20);
                if (!peer) continue;
                for (const auto& text : greeting_) peer->send_text(text);
                std::lock_guard lock(mutex_);
                peers_.push_back(std::move(peer));
                ++accepted_;
            }
        });
    }
    ~greeting_sender() { stop(); }

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        sender_.stop_listening();
        std::lock_guard lock(mutex_);
        for (auto& peer : peers_) peer->close();
    }
    std::string address() const { return sender_.address(); }
    std::uint16_t port() const { return sender_.port(); }
    int accepted() const { return accepted_.load(); }
    // The connection accepted `index`-th (null until then).
    raw_receiver* peer(std::size_t index) {
        std::lock_guard lock(mutex_);
        return index < peers_.size() ? peers_[index].get() : nullptr;
    }

  private:
    scripted_sender sender_;
    std::vector<std::string> greeting_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::unique_ptr<raw_receiver>> peers_;
    std::thread thread_;
};

std::string routing_to(const std::string& name, const std::string& address) {
    return "<qel_routing name=\"" + name + "\" ip=\"" + address + "\"/>";
}

// The target of every nested handle the receivers of one context make, in
// order. A handle is made on the switching receiver's own thread before it
// connects anywhere, so a switch shows here before any sender sees it.
class redirect_log {
  public:
    explicit redirect_log(recv_context& context) : make_(std::move(context.make_redirect)) {
        context.make_redirect = [this](recv_context& c, const redirect_request& request) {
            {
                std::lock_guard lock(mutex_);
                targets_.push_back(request.address);
            }
            return make_(c, request);
        };
    }
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }

  private:
    decltype(recv_context::make_redirect) make_;
    std::mutex mutex_;
    std::vector<std::string> targets_;
};

// Waits until the receiver that `r` reads from (itself, or the end of its
// redirects) has handled every element its sender wrote before `marker`, and
// has run any switch those elements made due at once. The marker comes out of
// a capture only after the elements ahead of it were handled, on the same
// thread; then two texts go back through the receiver's connection thread to
// `peer`, and that thread runs a due switch before it sends the next text,
// so the second arrives only after the switch was made.
::testing::AssertionResult handled_up_to(receiver& r, raw_receiver& peer, const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool captured = false;
    while (!captured && std::chrono::steady_clock::now() < deadline) {
        metadata_frame metadata{};
        if (r.capture_v3(nullptr, nullptr, &metadata, 20) != recv_frame_type_metadata) continue;
        captured = metadata.data != nullptr && marker == metadata.data;
        r.free_metadata(&metadata);
    }
    if (!captured) return ::testing::AssertionFailure() << marker << " was never captured";
    for (const char* text : {"<handled n=\"1\"/>", "<handled n=\"2\"/>"}) {
        // The connection's thread delivers the sender's texts as soon as it
        // runs, a little before the receiver counts itself connected and takes
        // texts: a refused text was not queued, so it is offered again.
        if (!eventually([&] { return r.send_metadata(text, 0, true, false); }, std::chrono::seconds(20)))
            return ::testing::AssertionFailure() << "cannot send " << text;
        if (read_text_starting(peer, text).empty()) return ::testing::AssertionFailure() << text << " never arrived";
    }
    return ::testing::AssertionSuccess();
}

// Each sender routes to the next; the chain of nested receivers stops after
// eight hops, so the ninth target is never contacted.
TEST(RecvRedirect, RoutingChainStopsAtEight) {
    std::vector<std::unique_ptr<greeting_sender>> chain;
    chain.push_back(std::make_unique<greeting_sender>());  // the last one, routes nowhere
    for (int i = 0; i < 9; ++i)
        chain.insert(chain.begin(), std::make_unique<greeting_sender>(std::vector<std::string>{
                                        routing_to("S" + std::to_string(9 - i), chain.front()->address()),
                                        "<after_routing hop=\"" + std::to_string(8 - i) + "\"/>"}));
    ASSERT_EQ(chain.size(), 10u);
    auto context = make_recv_context();
    redirect_log log(*context);
    receiver r(settings_for(chain[0]->address()), "", *context, {});
    ASSERT_TRUE(eventually([&] { return chain[8]->accepted() > 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(r.is_redirected());
    ASSERT_NE(chain[8]->peer(0), nullptr);
    // The eighth nested receiver has read the routing to the ninth target.
    ASSERT_TRUE(handled_up_to(r, *chain[8]->peer(0), "<after_routing hop=\"8\"/>"));
    std::vector<std::string> hops;
    for (int i = 1; i < 9; ++i) hops.push_back(chain[i]->address());
    EXPECT_EQ(log.targets(), hops);
    EXPECT_EQ(chain[9]->accepted(), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(chain[i]->accepted(), 1) << i;
    // The own sender was told to stop every stream.
    ASSERT_NE(chain[0]->peer(0), nullptr);
    EXPECT_EQ(read_text_starting(*chain[0]->peer(0), "<qel_enabled_streams video=\"false\""),
              "<qel_enabled_streams video=\"false\" audio=\"false\" text=\"false\" zpn_skip_block=\"true\" "
              "zpn_short_dc=\"true\"/>");
}

// A switch that throws half-way through leaves neither the redirect lock nor the switch taken:
// the handle's readers and the next switch go on.
TEST(RecvRedirect, ASwitchThatThrowsLeavesTheHandleUsable) {
    greeting_sender own, other;
    auto context = make_recv_context();
    receiver r(settings_for(own.address()), "", *context, {});
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    qel::lib::arm_fault_point("recv.redirect", 1);
    EXPECT_THROW(r.set_redirect("OTHER", other.address()), qel::lib::injected_fault);
    qel::lib::disarm_fault_points();
    // On a handle left locked these would wait for ever; the bound is only a generous margin.
    auto readers = std::async(std::launch::async, [&] {
        (void)r.enabled_streams();
        (void)r.last_request_text();
        return r.wait_for_switch();
    });
    ASSERT_EQ(readers.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(readers.get()) << "the switch that threw is still marked as under way";
    r.set_redirect("OTHER", other.address());
    EXPECT_TRUE(r.is_redirected());
    ASSERT_TRUE(eventually([&] { return other.accepted() > 0; }));
}

// Targets the peer names are followed only to a numeric unicast IPv4 address
// with a port.
TEST(RecvRedirect, RoutingTargetsThatAreNotUnicastAddressesAreIgnored) {
    const char* refused[] = {
        "studio.example:5960", "239.1.2.3:5960", "127.0.0.1:0", "127.0.0.1:70000", "0.0.0.0:5960", "127.0.0.1", "",
        "255.255.255.255:5"};
    for (const char* address : refused) {
        SCOPED_TRACE(address);
        greeting_sender own({routing_to("ELSEWHERE", address), "<after_routing/>"});
        auto context = make_recv_context();
        redirect_log log(*context);
        receiver r(settings_for(own.address()), "", *context, {});
        ASSERT_TRUE(eventually([&] { return own.accepted() > 0; }));
        ASSERT_NE(own.peer(0), nullptr);
        ASSERT_TRUE(handled_up_to(r, *own.peer(0), "<after_routing/>"));
        EXPECT_EQ(log.targets(), std::vector<std::string>{});
        EXPECT_FALSE(r.is_redirected());
    }
}

// A burst of routing changes makes at most one switch per interval: the first
// at once, then the latest of the rest.
TEST(RecvRedirect, RoutingBurstsAreCoalesced) {
    greeting_sender a, b, c;
    std::vector<std::string> burst;
    for (int i = 0; i < 4; ++i) {
        burst.push_back(routing_to("A", a.address()));
        burst.push_back(routing_to("B", b.address()));
    }
    burst.push_back(routing_to("C", c.address()));
    greeting_sender own(burst);
    auto context = make_recv_context();
    redirect_log log(*context);
    receiver r(settings_for(own.address()), "", *context, {});
    ASSERT_TRUE(eventually([&] { return c.accepted() > 0; }));
    // The switches run in order on one thread and C is the last element, so
    // every switch there was is in the log once C's handle has connected.
    const std::vector<std::string> targets = log.targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), c.address());
    EXPECT_LE(targets.size(), 2u) << "more than one switch before the latest";
    EXPECT_EQ(std::count(targets.begin(), targets.end(), c.address()), 1);
}

// The own sender names a failover target and goes away: the receiver fails
// over; when the own sender is back it returns and asks for its streams again.
TEST(RecvRedirect, FailoverAndBack) {
    greeting_sender backup;
    auto own = std::make_unique<greeting_sender>(
        std::vector<std::string>{"<qel_failover name=\"BACKUP\" ip=\"" + backup.address() + "\"/>"});
    const std::uint16_t own_port = own->port();
    auto context = make_recv_context();
    receiver r(settings_for(own->address()), "", *context, {});
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    // The failover element is read on the input thread.
    ASSERT_TRUE(eventually([&] { return r.knows_failover_target(); }));
    own.reset();
    ASSERT_TRUE(eventually([&] { return backup.accepted() == 1; }));
    // The nested handle connects before the receiver records that it is redirected.
    EXPECT_TRUE(eventually([&] { return r.is_redirected(); }));
    ASSERT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));

    greeting_sender again({}, own_port);
    ASSERT_TRUE(eventually([&] { return again.accepted() == 1; }));
    ASSERT_TRUE(eventually([&] { return !r.is_redirected(); }));
    ASSERT_NE(again.peer(0), nullptr);
    const std::string request = read_text_starting(*again.peer(0), "<qel_enabled_streams video=\"true\"");
    EXPECT_FALSE(request.empty());
    // The failover target's connection was dropped with the nested handle.
    ASSERT_NE(backup.peer(0), nullptr);
    EXPECT_TRUE(backup.peer(0)->wait_closed());
}

// A switch away from a nested receiver whose sender's host drops its handshakes (a routing
// target, or a failover target, that went away) does not wait for the nested receiver's connect
// attempt, which lengthens to 4 s and more.
TEST(RecvRedirect, ASwitchAwayFromAnUnansweredTargetDoesNotWaitForItsConnectAttempt) {
    greeting_sender own;
    test::unanswering_sender target;
    ASSERT_TRUE(target.ready());
    auto context = make_recv_context();
    receiver r(settings_for(own.address()), "", *context, {});
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    r.set_redirect("TARGET", target.address());
    ASSERT_TRUE(r.is_redirected());
    ASSERT_TRUE(target.wait_for_attempts(4, std::chrono::seconds(30)));
    const auto start = std::chrono::steady_clock::now();
    r.set_redirect(std::string(), std::string());
    const auto took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "switched back in %.3f s\n", std::chrono::duration<double>(took).count());
    // Half a second on a quiet machine; the attempt itself would hold it for seconds.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_FALSE(r.is_redirected());
}

// Transports whose close waits until the test lets it go, as a QUIC stream to a
// sender that vanished waits for the connection's idle time-out.
class stuck_transports final : public receive_transports {
  public:
    struct held final : transport_receiver {
        explicit held(stuck_transports& owner) : owner(owner) { ++owner.opened_; }
        ~held() override { owner.wait_released(); }
        stuck_transports& owner;
    };

    std::unique_ptr<transport_receiver> udp_unicast(std::uint16_t, std::uint32_t, const asio::ip::address&,
                                                    const std::vector<subnet_entry>&,
                                                    QEL_multicast::buffer_destination_t*) override {
        return std::make_unique<held>(*this);
    }
    std::unique_ptr<transport_receiver> udp_multicast(const asio::ip::address&, std::uint16_t, std::uint32_t,
                                                      const asio::ip::address&,
                                                      QEL_multicast::buffer_destination_t*) override {
        return std::make_unique<held>(*this);
    }
    std::unique_ptr<transport_receiver> multi_tcp(std::uint16_t, const asio::ip::address&,
                                                  const std::vector<subnet_entry>&,
                                                  QEL_multicast::buffer_destination_t*) override {
        return std::make_unique<held>(*this);
    }
    std::unique_ptr<transport_receiver> quic(std::uint32_t, QEL_quic::buffer_destination_type*,
                                             std::uint16_t& port) override {
        port = 5353;
        return std::make_unique<held>(*this);
    }

    int opened() const { return opened_.load(); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        signal_.notify_all();
    }

  private:
    void wait_released() {
        std::unique_lock lock(mutex_);
        signal_.wait(lock, [this] { return released_; });
    }

    std::atomic<int> opened_{0};
    std::mutex mutex_;
    std::condition_variable signal_;
    bool released_ = false;
};

// The own sender vanishes while its transports cannot close yet: the receiver
// fails over without waiting for them.
TEST(RecvRedirect, FailoverDoesNotWaitForTheLostSendersTransportsToClose) {
    greeting_sender backup;
    auto own = std::make_unique<greeting_sender>(
        std::vector<std::string>{"<qel_failover name=\"BACKUP\" ip=\"" + backup.address() + "\"/>"});
    stuck_transports transports;
    auto context = make_recv_context(R"("qel.tcp.recv.loopback": true)");
    context->transports = &transports;
    receiver r(settings_for(own->address()), "", *context, {});
    // However the test ends, the closes may finish before the receiver goes.
    struct release_at_exit {
        stuck_transports& transports;
        ~release_at_exit() { transports.release(); }
    } release{transports};

    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    ASSERT_TRUE(eventually([&] { return r.knows_failover_target(); }));
    // The stream request of the connection opened a multi-TCP transport.
    ASSERT_TRUE(eventually([&] { return transports.opened() > 0; }));
    own.reset();
    EXPECT_TRUE(eventually([&] { return backup.accepted() == 1; }));
    EXPECT_TRUE(eventually([&] { return r.is_redirected(); }));
}

TEST(RecvRedirect, FailoverToItselfIsIgnored) {
    scripted_sender placeholder;
    const std::string self = placeholder.address();
    struct row {
        const char* what;
        std::string element;
    };
    const row rows[] = {
        {"same address", "<qel_failover name=\"OTHER\" ip=\"" + self + "\"/>"},
        {"same name", "<qel_failover name=\"host (CAM)\" ip=\"127.0.0.1:1\"/>"},
    };
    placeholder.stop_listening();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto port = static_cast<std::uint16_t>(std::stoi(self.substr(10)));
        auto own = std::make_unique<greeting_sender>(std::vector<std::string>{row.element}, port);
        auto context = make_recv_context();
        redirect_log log(*context);
        receiver r(settings_for(self, "HOST (cam)"), "", *context, {});
        ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
        ASSERT_TRUE(eventually([&] { return r.knows_failover_target(); }));
        own.reset();
        ASSERT_TRUE(eventually([&] { return !r.is_connected(); }));
        // Every attempt that finds the own sender gone weighs the failover
        // target; coming back to the sender takes a later attempt.
        greeting_sender again({}, port);
        ASSERT_TRUE(eventually([&] { return again.accepted() == 1; }));
        ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
        EXPECT_EQ(log.targets(), std::vector<std::string>{});
        EXPECT_FALSE(r.is_redirected());
    }
}

}  // namespace
}  // namespace qel::reference::recv
