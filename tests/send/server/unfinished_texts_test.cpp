// Strangers that begin receiver texts and never finish them cannot lock a
// sender's receivers out: what they hold of the sender's budget follows what
// they sent, the one holding the most gives way when the budget runs short,
// and a text that stops for its receive time-outs ends its connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/tcp/message_budget.h"
#include "send/send_server_fixtures.h"

namespace qel::reference::send {
namespace {

using namespace server_fixtures;
using namespace std::chrono_literals;

// The largest text a sender takes, less its info header and its spare byte:
// four of them book exactly the sender's whole budget.
constexpr std::uint32_t announced = 16777207;

std::vector<std::uint8_t> text_start(std::uint32_t payload, std::size_t sent, char fill) {
    std::vector<std::uint8_t> bytes(12 + 8 + sent, static_cast<std::uint8_t>(fill));
    buffer_item_header{0x8003, message_metadata, 8, payload}.to_bytes(bytes.data());
    return bytes;
}

// A stranger that announces the largest text, sends `sent` bytes of it and
// then a byte every 50 ms, never finishing: it makes progress, well above the
// least rate for what it sent at once, so only the budget's rules end it. A
// busy machine may still hold its thread past the sender's receive time-out,
// which ends it as well: until told to stay away, it then begins again.
class text_holder {
  public:
    text_holder(std::uint16_t port, std::size_t sent) : port_(port) {
        thread_ = std::thread([this, sent] { run(sent); });
    }
    ~text_holder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Connections of it that the sender ended.
    int cut_off() const { return cut_off_.load(); }
    void stay_away() { come_back_ = false; }

  private:
    void run(std::size_t sent) {
        // Bounded: a holder ended every time is a failure seen by the test.
        for (int attempt = 0; attempt < 20 && !stop_.load(); ++attempt) {
            if (attempt > 0 && !come_back_.load()) return;
            auto peer = connect_to(port_);
            if (!peer) return;
            if (hold(*peer, sent)) return;
            ++cut_off_;
        }
    }
    // False when the sender ended the connection.
    bool hold(test::raw_receiver& peer, std::size_t sent) {
        if (!peer.send_bytes(text_start(announced, sent, 'h'))) return false;
        for (std::size_t total = sent; !stop_.load() && total + 1 < announced; ++total) {
            std::this_thread::sleep_for(50ms);
            const std::uint8_t byte = 'h';
            if (!peer.send_bytes(&byte, 1)) return false;
        }
        return true;
    }

    const std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> come_back_{true};
    std::atomic<int> cut_off_{0};
    std::thread thread_;
};

bool saw_text(recording_owner& owner, const std::string& wanted) {
    for (const std::string& text : owner.copy(owner.metadata))
        if (text == wanted) return true;
    return false;
}

TEST(SendUnfinishedTexts, StrangersHoldingTextsLockNoReceiverOut) {
    struct row {
        const char* what;
        std::size_t sent;
        // Whether the budget is then booked in full, so that room is made only
        // by a holder giving way.
        bool full;
    };
    const row rows[] = {
        {"half of each text in", 8399094, false},  // 8.01 MiB
        {"all but the last 64 KiB of each text in", announced - 65527, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        recording_owner owner;
        auto s = make_server(owner);
        auto early = video_receiver(*s, owner, "high", "<early/>");
        ASSERT_TRUE(early);

        std::vector<std::unique_ptr<text_holder>> holders;
        for (int i = 0; i < 4; ++i) holders.push_back(std::make_unique<text_holder>(s->port(), r.sent));
        ASSERT_TRUE(eventually(
            [&] {
                const std::size_t held = s->unfinished_text_bytes();
                return r.full ? held == message_budget::sender_default : held >= 4 * r.sent;
            },
            20000));
        for (auto& h : holders) h->stay_away();

        // A receiver that comes now is served, and one already there keeps its
        // connection when it writes.
        auto late = video_receiver(*s, owner, "high", "<late/>");
        ASSERT_TRUE(late);
        buffer_pack pack(message_video);
        pack.items[0] = video_message(1, 'V');
        s->send(pack, nullptr);
        EXPECT_EQ(next_video(*early), std::make_pair('V', 1));
        EXPECT_EQ(next_video(*late), std::make_pair('V', 1));
        ASSERT_TRUE(early->send_text("<qel_tally on_program=\"true\" on_preview=\"false\"/>"));
        ASSERT_TRUE(early->send_text("<after_tally/>"));
        ASSERT_TRUE(eventually([&] { return saw_text(owner, "<after_tally/>"); }));

        // A large text sent slowly, but without stopping, arrives whole.
        const std::string big = "<big>" + std::string(3 * 1024 * 1024, 'b') + "</big>";
        auto slow = connect_to(s->port());
        ASSERT_TRUE(slow);
        const auto wire = test::text_wire(big);
        for (std::size_t at = 0; at < wire.size(); at += 64 * 1024) {
            ASSERT_TRUE(slow->send_bytes(wire.data() + at, std::min<std::size_t>(64 * 1024, wire.size() - at)));
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(eventually([&] { return saw_text(owner, big); }, 20000));

        pack.items[0] = video_message(1, 'W');
        s->send(pack, nullptr);
        EXPECT_EQ(next_video(*early), std::make_pair('W', 1));
        EXPECT_EQ(next_video(*late), std::make_pair('W', 1));

        // With the budget full, the room came from holders (given way or, on a
        // busy machine, ended for a late byte), never from receivers; otherwise
        // nobody had to give way.
        const auto cut_off = [&] {
            int n = 0;
            for (const auto& h : holders) n += h->cut_off();
            return n;
        };
        if (r.full) {
            EXPECT_TRUE(eventually([&] { return cut_off() > 0; }));
        } else {
            EXPECT_EQ(s->unfinished_texts_given_way(), 0u);
        }
        holders.clear();
        slow->close();
        EXPECT_TRUE(eventually([&] { return s->unfinished_text_bytes() == 0; }));
    }
}

// A text that stops half-way is ended after the receive time-outs it may sit
// through, and what it held goes back; a receiver quiet between its texts
// keeps its connection.
TEST(SendUnfinishedTexts, ATextThatStopsEndsItsConnection) {
    recording_owner owner;
    auto s = make_server(owner);
    auto receiver = video_receiver(*s, owner, "low", "<quiet/>");
    ASSERT_TRUE(receiver);
    auto stopped = connect_to(s->port());
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->send_bytes(text_start(1000000, 300000, 's')));
    ASSERT_TRUE(eventually([&] { return s->unfinished_text_bytes() > 300000; }));
    EXPECT_TRUE(stopped->wait_closed(20000));
    EXPECT_TRUE(eventually([&] { return s->unfinished_text_bytes() == 0; }));

    buffer_pack pack(message_video);
    pack.items[2] = video_message(0, 'Q');
    s->send(pack, nullptr);
    EXPECT_EQ(next_video(*receiver), std::make_pair('Q', 0));
}

}  // namespace
}  // namespace qel::reference::send
