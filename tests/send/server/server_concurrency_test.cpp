#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fault_point.h"
#include "send/send_server_fixtures.h"

namespace qel::reference::send {
namespace {

using namespace server_fixtures;

// Fan-outs of every kind from several threads while receivers come and go and
// the stored messages change; the end state must be clean: no connection, no
// item left out of the pool.
TEST(SendServerConcurrency, FanOutWhileReceiversComeAndGo) {
    recording_owner owner;
    const std::int64_t items_before = outstanding_send_items();
    {
        auto s = make_server(owner);
        ASSERT_TRUE(s->is_listening());
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                buffer_pack pack(message_video);
                pack.items[i % 2] = video_message(1, 'H');
                pack.items[2 + i % 2] = video_message(0, 'L');
                s->send(pack, nullptr);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                buffer_pack pack(message_metadata);
                pack.items[0] = message_ref::adopt(test::make_text_message("<m/>").release());
                s->send(pack, nullptr);
                if (i == 75) s->stop_resend();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                s->set_failover("F", "10.0.0.1");
                s->add_connection_metadata("<c/>", i, false);
                s->set_q_change_slow(i % 2 == 0);
                s->add_tally(1, 0);
                s->send_tally_echo(nullptr);
                s->add_tally(-1, 0);
                if (i == 20) s->start_placeholder_mode();
                if (i % 10 == 9) s->clear_connection_metadata();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 12 && !done; ++i) {
                auto r = connect_to(s->port());
                if (!r) continue;
                r->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>");
                r->send_text(i % 2 == 0 ? "<qel_video quality=\"low\"/>" : "<qel_video quality=\"high\"/>");
                r->send_text("<qel_enabled_streams video=\"true\" audio=\"true\"/>");
                r->send_text("<qel_tally on_program=\"true\"/>");
                for (int k = 0; k < 5; ++k) r->read_message(200);
                r->close();
            }
        });
        for (int i = 0; i < 3; ++i) threads[static_cast<std::size_t>(i)].join();
        done = true;
        threads.back().join();
    }
    EXPECT_EQ(owner.connections, 0);
    EXPECT_TRUE(eventually([&] { return outstanding_send_items() == items_before; }));
}

// Ends the process when the body has not returned within the time: a
// deadlock is a failure with a message instead of a hung test program.
void within_seconds(int seconds, const char* what, const std::function<void()>& body) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < seconds * 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        std::fprintf(stderr, "%s: still running after %d s (deadlock?)\n", what, seconds);
        std::fflush(nullptr);
        std::_Exit(1);
    });
    body();
    done = true;
    watchdog.join();
}

// An owner that calls back into the server from every report, or throws from
// every report.
class calling_back_owner final : public callbacks {
  public:
    explicit calling_back_owner(bool throws) : throws_(throws) {}

    void on_connection_count(std::int32_t count) override {
        connections = count;
        react();
    }
    void on_tally(bool program, bool) override {
        program_ = program;
        react();
    }
    void on_stream_connections(std::int32_t low, std::int32_t high, std::int32_t) override {
        video_streams = low + high;
        react();
    }
    void on_receiver_versions(std::int32_t, std::int32_t, std::int32_t) override { react(); }

    std::atomic<server*> target{nullptr};
    std::atomic<int> connections{-1};
    std::atomic<int> video_streams{0};
    std::atomic<bool> program_{false};
    std::atomic<int> calls_back{0};

  private:
    void react() {
        if (throws_) throw std::runtime_error("the application's report failed");
        server* s = target.load();
        if (s == nullptr) return;
        // Each of these takes a lock of the server.
        (void)s->connection_count();
        s->set_failover("Other", "10.0.0.2");
        s->send_tally_echo(nullptr);
        ++calls_back;
    }

    const bool throws_;
};

// Reports come with no lock of the server held: an owner may ask the server
// from inside them, and one that throws costs nothing but its report.
TEST(SendServerConcurrency, ReportsMayCallBackIntoTheServerOrThrow) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throwing owner" : "owner calling back");
        calling_back_owner owner(throws);
        within_seconds(60, "reports calling back", [&] {
            server s(nullptr, &owner, server::settings{}, true, "HOST (Cam)", server::options{true, nullptr});
            ASSERT_TRUE(s.is_listening());
            owner.target = &s;
            for (int round = 0; round < 2; ++round) {
                auto r = connect_to(s.port());
                ASSERT_TRUE(r);
                EXPECT_NE(next_text(*r).find("<qel_version "), std::string::npos);
                r->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>");
                r->send_text("<qel_enabled_streams video=\"true\"/>");
                r->send_text("<qel_tally on_program=\"true\"/>");
                if (!throws) {
                    EXPECT_TRUE(eventually([&] { return owner.connections == 1 && owner.video_streams == 1; }));
                    EXPECT_TRUE(eventually([&] { return owner.program_.load(); }));
                }
                // The server still serves: the tally comes back as an echo.
                bool echoed = false;
                for (int i = 0; i < 20 && !echoed; ++i)
                    echoed = next_text(*r) == "<qel_tally_echo on_program=\"true\" on_preview=\"false\"/>";
                EXPECT_TRUE(echoed);
                r->close();
                EXPECT_TRUE(eventually([&] { return s.connection_count() == 0; }));
            }
            owner.target = nullptr;
        });
        if (!throws) {
            EXPECT_EQ(owner.connections, 0);
            EXPECT_GT(owner.calls_back.load(), 4);
        }
    }
}

// A throw on a connection's send thread (at its test seam) ends that
// connection as a closed peer would: the receiver sees the disconnect, the
// server counts it gone, and a receiver that connects afterwards gets frames.
TEST(SendServerConcurrency, AThrowOnAConnectionThreadEndsOnlyThatConnection) {
    recording_owner owner;
    auto s = make_server(owner);
    auto first = video_receiver(*s, owner, "high", "<first/>");
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return owner.connections == 1; }));
    qel::lib::arm_fault_point("send.connection", 1);
    buffer_pack pack(message_video);
    pack.items[0] = video_message(1, 'H');
    s->send(pack, nullptr);
    EXPECT_TRUE(first->wait_closed());
    EXPECT_TRUE(eventually([&] { return owner.connections == 0; }));
    EXPECT_EQ(qel::lib::fault_point_hits("send.connection"), 1);
    qel::lib::disarm_fault_points();

    auto second = video_receiver(*s, owner, "high", "<second/>");
    ASSERT_TRUE(second);
    EXPECT_TRUE(eventually([&] { return owner.connections == 1; }));
    buffer_pack next(message_video);
    next.items[0] = video_message(1, 'J');
    s->send(next, nullptr);
    char fill = 0;
    for (int i = 0; i < 4 && fill != 'J'; ++i) fill = next_video(*second).first;
    EXPECT_EQ(fill, 'J');
}

// Servers made and destroyed while receivers keep connecting: every socket is
// closed only after the threads that use it have ended, and every connection
// is joined by its server.
TEST(SendServerConcurrency, ServersComeAndGoWhileReceiversConnect) {
    recording_owner owner;
    for (int round = 0; round < 12; ++round) {
        auto s = make_server(owner);
        ASSERT_TRUE(s->is_listening());
        const std::uint16_t port = s->port();
        std::atomic<bool> stop{false};
        std::vector<std::thread> receivers;
        for (int k = 0; k < 3; ++k) {
            receivers.emplace_back([&, k] {
                for (int i = 0; i < 8 && !stop; ++i) {
                    auto r = connect_to(port);
                    if (!r) continue;
                    r->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>");
                    if ((i + k) % 2 == 0) r->send_text("<qel_enabled_streams video=\"true\"/>");
                    r->send_text("<qel_tally on_preview=\"true\"/>");
                    r->read_message(50);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));
        s.reset();
        stop = true;
        for (std::thread& t : receivers) t.join();
        EXPECT_EQ(owner.connections, 0);
    }
}

// A receiver taking video whose socket takes little before it is read.
std::unique_ptr<test::raw_receiver> small_window_receiver(server& s, recording_owner& owner, const char* quality,
                                                          const std::string& marker) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int bytes = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s.port());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    auto r = std::make_unique<test::raw_receiver>(fd);
    r->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>");
    r->send_text(std::string("<qel_video quality=\"") + quality + "\"/>");
    r->send_text("<qel_enabled_streams video=\"true\"/>");
    r->send_text(marker);
    if (!eventually([&] {
            auto seen = owner.copy(owner.metadata);
            return std::find(seen.begin(), seen.end(), marker) != seen.end();
        }))
        return nullptr;
    return r;
}

// One receiver flipping its tally as fast as it can write must not get any
// other receiver dropped, even while those are slow to read: each connection
// holds at most one waiting echo, and the last echo every receiver reads
// states the final tally.
TEST(SendServerConcurrency, ATallyFloodFromOneReceiverDropsNoOtherReceiver) {
    recording_owner owner;
    auto s = make_server(owner);
    std::vector<std::unique_ptr<test::raw_receiver>> watching;
    watching.push_back(small_window_receiver(*s, owner, "high", "<one/>"));
    watching.push_back(small_window_receiver(*s, owner, "low", "<two/>"));
    ASSERT_TRUE(watching[0] && watching[1]);
    auto hostile = connect_to(s->port());
    ASSERT_TRUE(hostile);
    ASSERT_TRUE(eventually([&] { return owner.connections == 3; }));
    const auto send_video = [&] {
        buffer_pack pack(message_video);
        pack.items[0] = video_message(1, 'H');
        pack.items[2] = video_message(0, 'L');
        s->send(pack, nullptr);
    };
    for (int i = 0; i < 3; ++i) send_video();

    // 2,001 changes in one burst, ending on program, while the others read nothing.
    std::vector<std::uint8_t> burst;
    for (int i = 0; i <= 2000; ++i) {
        const auto one = test::text_wire(i % 2 == 0 ? "<qel_tally on_program=\"true\"/>"
                                                    : "<qel_tally on_program=\"false\"/>");
        burst.insert(burst.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(hostile->send_bytes(burst));
    ASSERT_TRUE(eventually([&] {
        const auto tallies = owner.copy(owner.tallies);
        return !tallies.empty() && tallies.back() == std::pair<bool, bool>{true, false};
    }));
    EXPECT_EQ(owner.connections, 3) << "no receiver was dropped during the burst";

    // Now they read, with video going on. More than 16 videos waiting in a connection's queue
    // close it by design, and a crowded machine may keep a reader or the connection's writer off
    // the processor for longer than any fixed pace allows: each video goes out once every reader
    // has seen all but the last two before it, so no more than three ever wait.
    struct seen {
        std::string last_echo;
        int videos = 0;
    };
    std::array<seen, 2> seen_by;
    std::mutex seen_mutex;
    std::condition_variable seen_more;
    std::atomic<bool> stop_video{false}, stop_reading{false};
    std::thread video([&] {
        for (int sent = 3; sent < 20000; ++sent) {
            std::unique_lock lock(seen_mutex);
            seen_more.wait(lock, [&] {
                return stop_video.load() ||
                       std::all_of(seen_by.begin(), seen_by.end(), [&](const seen& k) { return k.videos >= sent - 2; });
            });
            if (stop_video) return;
            lock.unlock();
            send_video();
        }
    });
    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < watching.size(); ++k) {
        readers.emplace_back([&, k] {
            while (!stop_reading) {
                auto m = watching[k]->read_message();
                if (!m) return;  // closed, or nothing for 5 s
                const std::string text = m->header.type == message_metadata ? test::text_of(*m->message) : "";
                std::lock_guard lock(seen_mutex);
                if (m->header.type == message_video) ++seen_by[k].videos;
                if (text.rfind("<qel_tally_echo ", 0) == 0) seen_by[k].last_echo = text;
                seen_more.notify_all();
            }
        });
    }
    const std::string final_echo = "<qel_tally_echo on_program=\"true\" on_preview=\"false\"/>";
    for (std::size_t k = 0; k < seen_by.size(); ++k) {
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard lock(seen_mutex);
                return seen_by[k].last_echo == final_echo && seen_by[k].videos > 3;
            },
            15000))
            << "receiver " << k;
    }
    EXPECT_EQ(owner.connections, 3) << "no receiver was dropped";

    stop_reading = true;
    for (std::thread& t : readers) t.join();
    {
        std::lock_guard lock(seen_mutex);
        stop_video = true;
    }
    seen_more.notify_all();
    video.join();
    for (std::size_t k = 0; k < watching.size(); ++k) EXPECT_FALSE(watching[k]->wait_closed(200)) << "receiver " << k;
}

}  // namespace
}  // namespace qel::reference::send
