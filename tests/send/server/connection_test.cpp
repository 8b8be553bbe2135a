#include "send/server/connection.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/logger.h"
#include "network/info_header.h"
#include "send/log_file.h"
#include "send/send_fakes.h"
#include "send/server/server.h"
#include "support/fork_child.h"

namespace qel::reference::send {
namespace {

using test::eventually;
using test::fake_host;
using test::fake_mode;
using test::fake_transports;
using test::raw_receiver;

const char* const version_text = test::receiver_version_text;

// A video message with `payload` bytes of a pattern.
buffer_item* make_video(std::uint32_t payload) {
    video_info info;
    info.fourcc = 0x324E505A;  // "ZPN2"
    info.width = 16;
    info.height = 9;
    buffer_item* m = buffer_item::make(message_video, 5, video_info_size(0), payload, 0, true);
    write_video_info(m->info_data(), m->info_size(), 5, info);
    std::uint8_t* p = m->set_payload_size(payload);
    for (std::uint32_t i = 0; i < payload; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    return m;
}

struct video_pack : buffer_pack {
    explicit video_pack(std::uint32_t payload = 100) : buffer_pack(message_video) {
        items[0] = message_ref::adopt(make_video(payload));
    }
};

// The connection, and items of one video pack for its multi-TCP transport.
struct tcp_video_fixture : test::tcp_video_connection {
    using tcp_video_connection::tcp_video_connection;
    item_ptr tcp_item() {
        item_ptr item = c->queue_pack(pack, false);
        EXPECT_TRUE(item && item->transport == item_transport::multi_tcp);
        return item;
    }

    video_pack pack;
};

TEST(SendConnection, VideoBacklogDropsFromTheExpectedPop) {
    for (auto [left, first_drop] : {std::pair{2, 138}, {3, 69}, {1, 0}}) {
        float backlog = 0;
        int dropped_at = 0;
        for (int pop = 1; pop <= 2000 && dropped_at == 0; ++pop)
            if (update_video_backlog(backlog, left)) dropped_at = pop;
        EXPECT_EQ(dropped_at, first_drop) << left << " left at every pop";
    }
}

// Drops are told once a second at most: a second begins with a drop, and its counts are due at
// the first note a second or more after it, which begins no second of its own unless it drops.
TEST(SendConnection, DropsAreCountedASecondAtATime) {
    constexpr std::int64_t ms = 1000000;
    struct step {
        std::int64_t at_ms;
        std::uint64_t video, audio;
        // The counts due, or -1 for none.
        std::int64_t due_video, due_audio;
    };
    const step steps[] = {
        {0, 0, 0, -1, -1},       // nothing dropped, nothing open
        {100, 1, 0, -1, -1},     // opens a second at 100 ms
        {150, 2, 1, -1, -1},     //
        {1099, 0, 0, -1, -1},    // not yet a second
        {1100, 0, 0, 3, 1},      // the second from 100 ms is told; nothing opens
        {1200, 0, 0, -1, -1},    //
        {5000, 0, 4, -1, -1},    // opens another at 5 s
        {6000, 1, 0, 0, 4},      // told; this drop opens the next
        {6999, 1, 0, -1, -1},    //
        {7000, 0, 0, 2, 0},      //
    };
    drop_tally tally;
    for (const step& s : steps) {
        const auto due = tally.note(s.video, s.audio, s.at_ms * ms);
        EXPECT_EQ(due.has_value(), s.due_video >= 0) << "at " << s.at_ms << " ms";
        if (due && s.due_video >= 0) {
            EXPECT_EQ(due->video, static_cast<std::uint64_t>(s.due_video)) << "at " << s.at_ms << " ms";
            EXPECT_EQ(due->audio, static_cast<std::uint64_t>(s.due_audio)) << "at " << s.at_ms << " ms";
        }
    }
    EXPECT_FALSE(tally.take().has_value()) << "nothing is left open";
    tally.note(0, 5, 8000 * ms);
    const auto last = tally.take();
    ASSERT_TRUE(last.has_value()) << "the open second is taken at the end";
    EXPECT_EQ(last->audio, 5u);
    EXPECT_FALSE(tally.open());
}

// A transport that has no room for anything: every item is dropped, and the log says how many
// in one warning line a second at most, all of them by the time the connection has ended.
TEST(SendConnection, DroppedItemsAreLoggedAsACountASecond) {
    test::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_TRUE(test::run_in_child([&]() -> std::string {
        test::log_to_directory(dir.path());
        auto log = get_logger("qels|drops");
        constexpr int items = 50;
        std::chrono::steady_clock::duration took{};
        {
            test::tcp_video_connection f(fake_mode::no_room, log);
            QEL_CHILD_CHECK(f.ready);
            const auto start = std::chrono::steady_clock::now();
            const video_pack pack;
            for (int i = 0; i < items; ++i) {
                f.c->push(f.c->queue_pack(pack, false));
                // The queue holds 16 at most: each waits until the one before has been handed over.
                QEL_CHILD_CHECK(eventually([&] { return f.transports.handed.load() == i + 1; }));
            }
            f.receiver->close();
            if (!f.host.wait_removed(1)) return std::string("the connection did not end");
            took = std::chrono::steady_clock::now() - start;
        }
        const std::string text = test::log_file_through(log, dir.path());
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find("dropped on send") != std::string::npos) lines.push_back(line);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
        if (static_cast<std::int64_t>(lines.size()) > seconds + 2)
            return std::to_string(lines.size()) + " lines for drops in " + std::to_string(seconds) + " s";
        unsigned long long video = 0;
        for (const std::string& line : lines) {
            unsigned long long v = 0, a = 0;
            const std::size_t at = line.find(": ", line.find("[warning]"));
            if (line.find("[warning]") == std::string::npos || at == std::string::npos ||
                std::sscanf(line.c_str() + at + 2, "%llu video and %llu audio buffers dropped on send", &v, &a) != 2)
                return "an unexpected line: " + line;
            video += v;
        }
        if (video != items) return std::to_string(video) + " video drops told of " + std::to_string(items);
        return {};
    }));
}

TEST(SendConnectionConcurrency, SixteenQueuedItemsKeepTheConnectionTheSeventeenthClosesIt) {
    tcp_video_fixture f(fake_mode::gate);
    ASSERT_TRUE(f.ready);
    f.c->push(f.tcp_item());
    ASSERT_TRUE(eventually([&] { return f.transports.waiting_at_gate.load() == 1; }));
    for (int i = 0; i < 16; ++i) f.c->push(f.tcp_item());
    EXPECT_TRUE(f.c->is_open());
    f.c->push(f.tcp_item());
    EXPECT_FALSE(f.c->is_open());
    f.transports.open_gate();
    EXPECT_TRUE(f.receiver->wait_closed());
    EXPECT_TRUE(f.host.wait_removed(1));
    EXPECT_EQ(f.transports.handed.load(), 1) << "what was queued on a closed connection is not sent";
    EXPECT_EQ(outstanding_send_items(), 0);
}

// Texts count apart from video and audio, by what they hold: a burst of
// small ones never closes a receiver, however many; large ones that wait for
// a receiver that does not read close it once they hold the limit.
TEST(SendConnectionConcurrency, QueuedTextsAreBoundedByTheirBytesNotTheirCount) {
    const auto text_pack = [](std::size_t size) {
        auto pack = std::make_unique<buffer_pack>(message_metadata);
        pack->items[0] = make_text_message(std::string(size, 'x'), 0, 0, false);
        return pack;
    };
    tcp_video_fixture f(fake_mode::gate);
    ASSERT_TRUE(f.ready);
    f.c->push(f.tcp_item());  // the send thread waits at the gate, as for a receiver that does not read
    ASSERT_TRUE(eventually([&] { return f.transports.waiting_at_gate.load() == 1; }));
    const auto small = text_pack(40);
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(f.c->queue_pack(*small, false), nullptr);
    EXPECT_TRUE(f.c->is_open()) << "2000 small texts";
    for (int i = 0; i < 16; ++i) f.c->push(f.tcp_item());
    EXPECT_TRUE(f.c->is_open()) << "the texts take nothing from the 16 video entries";

    const std::size_t large_size = 256 * 1024;
    const auto large = text_pack(large_size);
    std::size_t pushed = 0;
    while (f.c->is_open() && pushed < 100) {
        f.c->queue_pack(*large, false);
        ++pushed;
    }
    EXPECT_FALSE(f.c->is_open());
    receiver_state state;
    const std::size_t small_bytes = queued_text_bytes(*prepare_item(select_message(*small, state, {}, false, {})));
    const std::size_t large_bytes = queued_text_bytes(*prepare_item(select_message(*large, state, {}, false, {})));
    EXPECT_GT(pushed * large_bytes + 2000 * small_bytes, max_queued_text_bytes) << "not closed before the limit";
    // The first small text waits at the front and is left out.
    EXPECT_LE((pushed - 1) * large_bytes + 1999 * small_bytes, max_queued_text_bytes) << "closed at the limit";
    f.transports.open_gate();
    EXPECT_TRUE(f.receiver->wait_closed());
    EXPECT_TRUE(f.host.wait_removed(1));
    EXPECT_EQ(f.transports.handed.load(), 1) << "what was queued on a closed connection is not sent";
    EXPECT_EQ(outstanding_send_items(), 0);
}

// The first text waiting is left out of the bound, whatever its size: texts
// an application sends faster than the send thread takes them (held here)
// reach a receiver that reads, up to 4 MiB behind the first.
TEST(SendConnectionConcurrency, TheFirstTextWaitingIsLeftOutOfTheBound) {
    constexpr std::size_t mib = 1024 * 1024;
    const struct {
        const char* what;
        std::vector<std::size_t> sizes;
        bool stays_open;
    } rows[] = {
        {"5 MiB, then a small text", {5 * mib, 100}, true},
        {"3 MiB, then 2 MiB", {3 * mib, 2 * mib}, true},
        {"5 MiB, then 3.8 MiB in two", {5 * mib, 2 * mib, 18 * mib / 10}, true},
        {"a small text, then 4.5 MiB in two", {100, 3 * mib, 3 * mib / 2}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        tcp_video_fixture f(fake_mode::gate);
        ASSERT_TRUE(f.ready);
        f.c->push(f.tcp_item());
        ASSERT_TRUE(eventually([&] { return f.transports.waiting_at_gate.load() == 1; }));
        std::vector<std::string> texts;
        for (const std::size_t size : r.sizes) {
            texts.push_back(std::string(size, static_cast<char>('a' + texts.size())));
            buffer_pack pack(message_metadata);
            pack.items[0] = make_text_message(texts.back(), 0, 0, false);
            EXPECT_EQ(f.c->queue_pack(pack, false), nullptr);
        }
        EXPECT_EQ(f.c->is_open(), r.stays_open);
        f.transports.open_gate();
        if (r.stays_open) {
            for (const std::string& text : texts) {
                auto got = f.receiver->read_message(20000);
                ASSERT_TRUE(got);
                EXPECT_TRUE(test::text_of(*got->message) == text) << text.size() << " bytes";
            }
            EXPECT_TRUE(f.c->is_open());
            f.receiver->close();
        } else {
            EXPECT_TRUE(f.receiver->wait_closed());
        }
        EXPECT_TRUE(f.host.wait_removed(1));
        EXPECT_EQ(outstanding_send_items(), 0);
    }
}

TEST(SendConnectionConcurrency, PushOntoAClosedConnectionReleasesAtOnce) {
    tcp_video_fixture f(fake_mode::gate);
    ASSERT_TRUE(f.ready);
    f.c->push(f.tcp_item());  // holds the send thread, so the connection stays
    ASSERT_TRUE(eventually([&] { return f.transports.waiting_at_gate.load() == 1; }));
    f.c->close_socket();
    const auto before = outstanding_send_items();
    f.c->push(f.tcp_item());
    EXPECT_EQ(outstanding_send_items(), before);
    f.transports.open_gate();
    EXPECT_TRUE(f.host.wait_removed(1));
    EXPECT_EQ(outstanding_send_items(), 0);
}

// Whatever a transport does with the completion, the item is released exactly
// once; only a reported failure ends the connection.
TEST(SendConnectionConcurrency, EveryTransportOutcomeReleasesTheItemOnce) {
    const struct {
        fake_mode mode;
        bool stays_open;
    } rows[] = {{fake_mode::complete_true, true},
                {fake_mode::complete_false, false},
                {fake_mode::drop, true},
                {fake_mode::hold, true}};
    for (const auto& r : rows) {
        tcp_video_fixture f(r.mode);
        ASSERT_TRUE(f.ready);
        f.c->push(f.tcp_item());
        ASSERT_TRUE(eventually([&] { return f.transports.handed.load() == 1; }));
        if (r.stays_open) {
            EXPECT_TRUE(f.c->is_open()) << static_cast<int>(r.mode);
            EXPECT_EQ(outstanding_send_items(), r.mode == fake_mode::hold ? 1 : 0);
            f.receiver->close();
        } else {
            EXPECT_TRUE(f.receiver->wait_closed());
        }
        EXPECT_TRUE(f.host.wait_removed(1));
        // A completion that runs after its connection was destroyed.
        f.transports.complete_held(false);
        EXPECT_EQ(outstanding_send_items(), 0) << static_cast<int>(r.mode);
        EXPECT_EQ(f.pack.items[0]->reference_count(), 1);
        EXPECT_EQ(f.transports.hints.at(0), (std::pair<int, int>{1, 0})) << "the message's hint goes to multi-TCP";
    }
}

TEST(SendConnectionConcurrency, TheSendThreadEndingLastTearsDown) {
    tcp_video_fixture f(fake_mode::gate);
    ASSERT_TRUE(f.ready);
    f.c->push(f.tcp_item());
    ASSERT_TRUE(eventually([&] { return f.transports.waiting_at_gate.load() == 1; }));
    f.receiver->close();  // the read thread ends first
    EXPECT_FALSE(f.host.wait_removed(1, 100));
    f.transports.open_gate();
    EXPECT_TRUE(f.host.wait_removed(1));
    EXPECT_EQ(f.host.read(f.host.removed), 1);
}

TEST(SendConnectionConcurrency, TheReadThreadEndingLastTearsDown) {
    fake_host host;
    auto [server_fd, client_fd] = test::loopback_tcp_pair();
    raw_receiver receiver(client_fd);
    connection* c = host.open(server_fd);
    EXPECT_NE(c->name().find("127.0.0.1:"), std::string::npos);
    c->push(nullptr);  // the send thread ends first
    EXPECT_FALSE(host.wait_removed(1, 100));
    EXPECT_TRUE(c->is_open());
    receiver.close();
    EXPECT_TRUE(host.wait_removed(1));
    EXPECT_EQ(host.read(host.removed), 1);
}

// More than IOV_MAX pieces of 4096 bytes, and a send buffer so small that
// every call writes only part: the bytes arrive exactly.
TEST(SendConnectionConcurrency, LargeMessagesOnTheControlConnectionArriveExactly) {
    for (int send_buffer : {0, 4096}) {
        fake_host host;
        auto [server_fd, client_fd] = test::loopback_tcp_pair();
        if (send_buffer != 0) ::setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        raw_receiver receiver(client_fd);
        connection* c = host.open(server_fd);
        receiver.send_text(version_text);
        receiver.send_text("<qel_enabled_streams video=\"true\"/>");
        ASSERT_TRUE(eventually([&] { return c->state().video_enabled; }));
        video_pack pack(5 * 1024 * 1024 + 3);
        EXPECT_EQ(c->queue_pack(pack, false), nullptr) << "control-connection items are queued";
        auto r = receiver.read_message(20000);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->scrambled);
        ASSERT_EQ(r->message->payload_size(0), pack.items[0]->payload_size(0));
        EXPECT_EQ(
            std::memcmp(r->message->payload_data(0), pack.items[0]->payload_data(0), pack.items[0]->payload_size(0)),
            0);
        video_info info;
        ASSERT_TRUE(read_video_info(r->message->info_data(), r->message->info_size(), 5, 0, info));
        EXPECT_EQ(info.quality, 1);
        receiver.close();
        EXPECT_TRUE(host.wait_removed(1));
        EXPECT_EQ(outstanding_send_items(), 0);
    }
}

// A receiver that stops reading: the queue fills, the connection closes, and
// the send thread blocked in its write gets out.
TEST(SendConnectionConcurrency, APeerThatStopsReadingIsDisconnected) {
    video_pack pack(1024 * 1024);
    {
        fake_host host;
        auto [server_fd, client_fd] = test::loopback_tcp_pair();
        raw_receiver receiver(client_fd);
        connection* c = host.open(server_fd);
        receiver.send_text(version_text);
        receiver.send_text("<qel_enabled_streams video=\"true\"/>");
        ASSERT_TRUE(eventually([&] { return c->state().video_enabled; }));
        bool closed = false;
        for (int i = 0; i < 200 && !closed; ++i) {
            c->queue_pack(pack, false);
            closed = !c->is_open();
        }
        EXPECT_TRUE(closed);
        EXPECT_TRUE(host.wait_removed(1));
    }
    // What was still queued goes with the connection.
    EXPECT_EQ(outstanding_send_items(), 0);
    EXPECT_EQ(pack.items[0]->reference_count(), 1);
}

}  // namespace
}  // namespace qel::reference::send
