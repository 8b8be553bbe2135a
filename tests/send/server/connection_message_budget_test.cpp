// The texts all receivers of a sender have begun and not finished share one
// budget: a receiver whose text would take more than is left loses its
// connection, and the others keep theirs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/tcp/message_channel.h"
#include "send/server/connection.h"
#include "support/test_receiver.h"

namespace qel::reference::send {
namespace {

// A server that only counts the connections it is handed back.
class counting_host final : public connection_host {
  public:
    ~counting_host() {
        std::lock_guard lock(mutex_);
        for (connection* c : retired_) delete c;
    }
    connection* open(int fd, message_budget* budget) {
        std::lock_guard lock(mutex_);
        ++opened_;
        auto* c = new connection(*this, fd, nullptr, nullptr, budget);
        if (!c->start()) {
            delete c;
            return nullptr;
        }
        return c;
    }
    bool wait_removed(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return removed_ >= count; });
    }
    int removed() {
        std::lock_guard lock(mutex_);
        return removed_;
    }

    send_transports transport_settings() const override { return {}; }
    bool tcp_congestion_control() const override { return false; }
    bool unicast_congestion_control() const override { return false; }
    std::vector<subnet_entry> allowed_adapters() const override { return {}; }
    message_ref make_placeholder_frame(bool) override { return {}; }
    void forward_metadata(buffer_item&) override {}
    void update_receiver_versions() override {}
    void request_resend(connection&, std::int32_t) override {}
    void forward_keyframe_request() override {}
    void add_tally(std::int32_t, std::int32_t) override {}
    void send_tally_echo(connection*) override {}
    void add_stream_counts(const std::array<std::int32_t, 6>&) override {}
    void remove_connection(connection& c) override {
        std::lock_guard lock(mutex_);
        retired_.push_back(&c);
        ++removed_;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<connection*> retired_;
    int opened_ = 0;
    int removed_ = 0;
};

TEST(SendReceiverMessageBudget, ReceiversBeyondTheBudgetLoseTheirConnection) {
    constexpr int receivers = 6;
    constexpr std::uint32_t announced = 512 * 1024;
    constexpr std::uint32_t sent = 400 * 1024;
    // Room for one such text and not two: each grows to its whole size and waits.
    message_budget budget(1024 * 1024);
    counting_host host;
    std::vector<std::unique_ptr<test::raw_receiver>> peers;
    for (int i = 0; i < receivers; ++i) {
        auto [server_fd, client_fd] = test::loopback_tcp_pair();
        ASSERT_GE(server_fd, 0);
        peers.push_back(std::make_unique<test::raw_receiver>(client_fd));
        ASSERT_NE(host.open(server_fd, &budget), nullptr);
    }
    std::vector<std::uint8_t> bytes(12 + 8 + sent, 'x');
    buffer_item_header{0x8003, message_metadata, 8, announced}.to_bytes(bytes.data());
    std::vector<std::thread> writers;
    // A refused receiver's writes fail once its connection is gone.
    for (auto& peer : peers) writers.emplace_back([&bytes, p = peer.get()] { (void)p->send_bytes(bytes); });
    for (auto& writer : writers) writer.join();

    ASSERT_TRUE(host.wait_removed(receivers - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.removed(), receivers - 1);
    EXPECT_EQ(budget.held(), 8 + announced + 1);  // with the spare byte for the NUL

    for (auto& peer : peers) peer->close();
    ASSERT_TRUE(host.wait_removed(receivers));
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace qel::reference::send
