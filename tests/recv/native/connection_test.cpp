#include "recv/native/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "network/tcp/message_channel.h"
#include "recv/scripted_sender.h"

namespace qel::reference::recv {
namespace {

using qel::test::raw_receiver;
using qel::test::scripted_sender;

// Records what the connection's reader hands over.
class recording_owner final : public stream_owner {
  public:
    void on_message(buffer_item* message, recv_transport_type kind) override {
        std::lock_guard lock(mutex_);
        if (message == nullptr) {
            ++lost_;
        } else {
            record r;
            r.kind = kind;
            r.type = message->header().type;
            r.payload_size = message->payload_size(0);
            r.text = message->header().type == message_metadata ? test::text_of(*message) : std::string();
            records_.push_back(r);
        }
        changed_.notify_all();
    }
    std::shared_ptr<Processing::QEL::Config::logger> stream_logger() override { return nullptr; }
    std::string source_name() override { return "test"; }

    struct record {
        recv_transport_type kind;
        std::uint16_t type;
        std::uint32_t payload_size;
        std::string text;
    };

    bool wait_for(std::size_t messages, int lost, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return records_.size() >= messages && lost_ >= lost; });
    }
    std::vector<record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    int lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<record> records_;
    int lost_ = 0;
};

std::uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

TEST(RecvConnection, ClosedPortFailsAtOnceWithoutTimeOut) {
    std::uint16_t port;
    {
        scripted_sender gone;
        port = gone.port();
    }
    recording_owner owner;
    connection c(owner, loopback(), port, nullptr);
    bool timed_out = true;
    EXPECT_FALSE(c.connect(&timed_out));
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(c.is_connected());
    c.close();
}

TEST(RecvConnection, UnansweredConnectTimesOut) {
    // A listener whose accept queue is full drops further handshakes, which is
    // what a host that does not answer looks like.
    scripted_sender silent(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopback();
        a.sin_port = htons(silent.port());
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recording_owner owner;
    connection c(owner, loopback(), silent.port(), nullptr);
    bool timed_out = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.connect(&timed_out));
    EXPECT_TRUE(timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    c.close();
    for (int fd : fillers) ::close(fd);
}

// An attempt the owner abandons (a receiver destroyed, or switched away from) ends soon,
// whatever its time-out, and is no time-out: nothing is to be learnt of the peer from it.
TEST(RecvConnection, AnAbandonedAttemptEndsSoonAndIsNoTimeOut) {
    struct row {
        const char* what;
        bool abandoned_before;
    };
    for (const row& r : {row{"abandoned before the attempt", true}, row{"abandoned during the attempt", false}}) {
        SCOPED_TRACE(r.what);
        test::unanswering_sender silent;
        ASSERT_TRUE(silent.ready());
        const auto port = static_cast<std::uint16_t>(std::stoi(silent.address().substr(10)));
        recording_owner owner;
        connection c(owner, loopback(), port, nullptr);
        std::atomic<bool> abandon{r.abandoned_before};
        std::thread abandoner;
        if (!r.abandoned_before) {
            abandoner = std::thread([&] {
                // Once the attempt waits for the peer.
                silent.wait_for_attempts(1, std::chrono::seconds(20));
                abandon.store(true);
            });
        }
        bool timed_out = true;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.connect(&timed_out, 20000, &abandon));
        const auto took = std::chrono::steady_clock::now() - start;
        if (abandoner.joinable()) abandoner.join();
        EXPECT_FALSE(timed_out);
        EXPECT_FALSE(c.is_connected());
        // The attempt's own time-out is 20 s; the bound is only a crowded machine's margin.
        EXPECT_LT(took, std::chrono::seconds(5));
        c.close();
    }
}

TEST(RecvConnection, NoSocketNoConnect) {
    recording_owner owner;
    connection c(owner, loopback(), 1, nullptr);
    c.close();
    bool timed_out = true;
    EXPECT_FALSE(c.connect(&timed_out));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(c.local_port(), 0);
}

struct connected_pair {
    scripted_sender sender;
    recording_owner owner;
    std::unique_ptr<connection> c;
    std::unique_ptr<raw_receiver> peer;  // the sender's end

    explicit connected_pair(message_budget* budget = nullptr) {
        c = std::make_unique<connection>(owner, loopback(), sender.port(), nullptr, budget);
        if (!c->connect(nullptr)) return;
        peer = sender.accept();
    }
    ~connected_pair() { c->close(); }
};

TEST(RecvConnection, ScrambledMessagesArriveAndUnscrambledOnesAreDropped) {
    connected_pair p;
    ASSERT_TRUE(p.peer);
    // Unscrambled: read whole and dropped, and the stream stays in step.
    auto plain = test::make_text_message("<plain/>");
    ASSERT_TRUE(p.peer->send_bytes(test::wire_bytes(*plain)));
    ASSERT_TRUE(p.peer->send_text("<first/>"));
    ASSERT_TRUE(p.peer->send_text("<second/>"));
    ASSERT_TRUE(p.owner.wait_for(2, 0));
    const auto records = p.owner.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "<first/>");
    EXPECT_EQ(records[1].text, "<second/>");
    EXPECT_EQ(records[0].kind, recv_transport_type::single_tcp);
    EXPECT_EQ(p.owner.lost(), 0);
}

TEST(RecvConnection, SentMessagesLeaveScrambled) {
    connected_pair p;
    ASSERT_TRUE(p.peer);
    auto message = test::make_text_message("<hello to=\"sender\"/>", 1);
    ASSERT_TRUE(p.c->send_message(message.get()));
    auto got = p.peer->read_message();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->scrambled);
    EXPECT_EQ(got->header.version_number(), 1);
    EXPECT_EQ(test::text_of(*got->message), "<hello to=\"sender\"/>");
}

TEST(RecvConnection, QuietSenderKeepsTheConnection) {
    connected_pair p;
    ASSERT_TRUE(p.peer);
    // Three receive time-outs of the reader pass in silence.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_TRUE(p.c->is_connected());
    EXPECT_EQ(p.owner.lost(), 0);
    ASSERT_TRUE(p.peer->send_text("<late/>"));
    ASSERT_TRUE(p.owner.wait_for(1, 0));
}

TEST(RecvConnection, PeerCloseIsReportedOnce) {
    connected_pair p;
    ASSERT_TRUE(p.peer);
    p.peer->close();
    ASSERT_TRUE(p.owner.wait_for(0, 1));
    EXPECT_TRUE(test::eventually([&] { return !p.c->is_connected(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.owner.lost(), 1);
    EXPECT_FALSE(p.c->send_all("x", 1));
}

// Headers no sender writes end the connection before anything is allocated
// for them (a 4 GiB payload here would otherwise be reserved at once).
TEST(RecvConnection, HostileHeadersEndTheConnection) {
    struct row {
        const char* what;
        buffer_item_header header;
    };
    const row rows[] = {
        {"unknown type", {0x8003, 7, 8, 4}},
        {"huge info", {0x8001, 2, 0x7FFFFFFF, 4}},
        {"huge payload", {0x8001, 0, 57, 0xFFFFFFF0}},
        {"both at the cap", {0x8001, 1, 64 * 1024 + 1, 16}},
        // The message would take the type's default info size; the 4 payload bytes never
        // come, so only a refusal ends the connection here.
        {"no info", {0x8003, 2, 0, 4}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        connected_pair p;
        ASSERT_TRUE(p.peer);
        std::uint8_t bytes[12];
        r.header.to_bytes(bytes);
        ASSERT_TRUE(p.peer->send_bytes(bytes, sizeof bytes));
        ASSERT_TRUE(p.owner.wait_for(0, 1));
        EXPECT_TRUE(p.owner.records().empty());
    }
}

// Random bytes from a sender end the connection or are dropped, never crash or
// hang the reader; a seeded run so that a failure repeats.
TEST(RecvConnection, RandomInputIsSurvived) {
    std::mt19937 random(29);
    for (int round = 0; round < 40; ++round) {
        connected_pair p;
        ASSERT_TRUE(p.peer);
        std::vector<std::uint8_t> bytes(std::uniform_int_distribution<int>(1, 600)(random));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        // Sometimes a plausible header, so the reader gets past the checks.
        if (round % 2 == 0 && bytes.size() >= 12) {
            const buffer_item_header h{
                static_cast<std::uint16_t>(0x8000 | (random() % 4)), static_cast<std::uint16_t>(random() % 3),
                static_cast<std::uint32_t>(random() % 64), static_cast<std::uint32_t>(random() % 512)};
            h.to_bytes(bytes.data());
        }
        ASSERT_TRUE(p.peer->send_bytes(bytes));
        (void)p.peer->send_text("<after/>");
        p.peer->close();
        ASSERT_TRUE(p.owner.wait_for(0, 1)) << "round " << round;
        EXPECT_EQ(p.owner.lost(), 1);
    }
}

TEST(RecvConnection, VideoMessagesKeepSpareBytes) {
    connected_pair p;
    ASSERT_TRUE(p.peer);
    test::owned_message video(buffer_item::make(message_video, 1, 48, 100, 0, true));
    ASSERT_TRUE(video);
    video->set_payload_size(100);
    std::memset(video->payload_data(0), 0x5A, 100);
    video->finalize_header();
    ASSERT_TRUE(p.peer->send_bytes(test::wire_bytes(*video)));
    ASSERT_TRUE(p.owner.wait_for(1, 0));
    EXPECT_EQ(p.owner.records()[0].type, message_video);
    EXPECT_EQ(p.owner.records()[0].payload_size, 100u);
}

// A header that announces the largest message with a few bytes behind it costs
// the receiver a first step of storage, charged to its budget, not the 256 MiB it
// announces; and only until the receive time-out, as a sender that stops in the
// middle of a message, still connected, ends the connection and gives back
// what it held.
TEST(RecvConnection, AnAnnouncedMessageCostsOnlyWhatArrivesUntilItStops) {
    message_budget budget(message_budget::receiver_default);
    connected_pair p(&budget);
    ASSERT_TRUE(p.peer);
    const buffer_item_header header{0x8005, message_video, 57,
                                    static_cast<std::uint32_t>(max_message_size) - 57 - video_spare_bytes};
    std::vector<std::uint8_t> bytes(12 + 57 + 3, 0x33);
    header.to_bytes(bytes.data());
    ASSERT_TRUE(p.peer->send_bytes(bytes));
    ASSERT_TRUE(test::eventually([&] { return budget.held() > 57; }));
    EXPECT_LE(budget.held(), 57 + first_payload_step);
    ASSERT_TRUE(p.owner.wait_for(0, 1, std::chrono::seconds(20)));
    EXPECT_FALSE(p.c->is_connected());
    EXPECT_TRUE(test::eventually([&] { return budget.held() == 0; }));
    EXPECT_TRUE(p.owner.records().empty());
}

// A message the receiver's budget cannot hold ends the connection, as an
// oversize one does.
TEST(RecvConnection, AMessageBeyondTheBudgetEndsTheConnection) {
    message_budget budget(256 * 1024);
    connected_pair p(&budget);
    ASSERT_TRUE(p.peer);
    ASSERT_TRUE(p.peer->send_text("<small/>"));
    ASSERT_TRUE(p.owner.wait_for(1, 0));
    test::owned_message audio(buffer_item::make(message_audio, 1, 33, 512 * 1024, 0, true));
    ASSERT_TRUE(audio);
    audio->set_payload_size(512 * 1024);
    std::memset(audio->payload_data(0), 0x5A, 512 * 1024);
    audio->finalize_header();
    (void)p.peer->send_bytes(test::wire_bytes(*audio));  // may be cut off by the refusal
    ASSERT_TRUE(p.owner.wait_for(1, 1));
    EXPECT_EQ(p.owner.records().size(), 1u);
    EXPECT_TRUE(test::eventually([&] { return budget.held() == 0; }));
}

TEST(RecvConnection, MulticastAllowedByPeerAddress) {
    recording_owner owner;
    interface_record own;
    own.address = asio::ip::make_address("192.168.7.10");
    own.netmask = asio::ip::make_address("255.255.255.0");
    const std::vector<interface_record> local{own};
    auto store = config_store::from_json_text(R"({"qel.multicast.recv.subnets": "10.20.0.0/16"})");
    auto off = config_store::from_json_text(R"({"qel.multicast.recv.enable": false})");
    struct row {
        const char* peer;
        const config_store* store;
        bool allowed;
    };
    const row rows[] = {
        {"127.0.0.1", store.get(), false},    {"127.8.9.1", store.get(), false},
        {"192.168.7.10", store.get(), false},  // this machine
        {"192.168.7.99", store.get(), true},   // a local subnet
        {"10.20.3.4", store.get(), true},      // a configured subnet
        {"10.21.3.4", store.get(), false},    {"192.168.7.99", off.get(), false},
    };
    for (const auto& r : rows) {
        in_addr a{};
        ASSERT_EQ(::inet_pton(AF_INET, r.peer, &a), 1);
        connection c(owner, a.s_addr, 5960, nullptr);
        EXPECT_EQ(c.multicast_allowed(r.store, local), r.allowed) << r.peer;
        c.close();
    }
}

}  // namespace
}  // namespace qel::reference::recv
