#include "network/tcp/message_channel.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace qel::reference {
namespace {

using namespace std::chrono_literals;

// Polls a condition every millisecond for at most `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// Both ends of a stream socket, closed with the object.
struct socket_pair {
    int reader = -1;
    int writer = -1;
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        reader = fds[0];
        writer = fds[1];
    }
    ~socket_pair() {
        close_writer();
        if (reader >= 0) ::close(reader);
    }
    void close_writer() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }
};

std::vector<std::uint8_t> header_bytes(std::uint16_t version, std::uint16_t type, std::uint32_t info,
                                       std::uint32_t payload) {
    std::vector<std::uint8_t> bytes(12);
    buffer_item_header{version, type, info, payload}.to_bytes(bytes.data());
    return bytes;
}

// A message on the wire: header, info bytes of 0x11, payload bytes counting up.
std::vector<std::uint8_t> wire(std::uint16_t version, std::uint16_t type, std::uint32_t info, std::uint32_t payload,
                               std::size_t payload_sent) {
    std::vector<std::uint8_t> bytes = header_bytes(version, type, info, payload);
    bytes.insert(bytes.end(), info, 0x11);
    for (std::size_t i = 0; i < payload_sent; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    return bytes;
}

bool send_bytes(int fd, const std::vector<std::uint8_t>& bytes) {
    return write_all(fd, bytes.data(), bytes.size(), send_timeout::fails);
}

TEST(MessageChannel, HeaderChecksFollowEachSidesLimits) {
    struct row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool receiver;
        bool sender;
    };
    const std::uint32_t cap = static_cast<std::uint32_t>(max_message_size);
    const row rows[] = {
        {"small text", header_bytes(0x8003, message_metadata, 8, 20), true, true},
        {"video", header_bytes(0x8005, message_video, 57, 1000), true, false},
        {"audio", header_bytes(0x8004, message_audio, 33, 1000), true, false},
        {"unknown type", header_bytes(0x8003, 3, 8, 20), false, false},
        {"no info", header_bytes(0x8003, message_metadata, 0, 20), false, false},
        {"text info below 8", header_bytes(0x8003, message_metadata, 7, 20), true, false},
        {"text info above 1024", header_bytes(0x8003, message_metadata, 1025, 20), true, false},
        {"receiver info cap", header_bytes(0x8005, message_video, 64 * 1024, 0), true, false},
        {"above the receiver info cap", header_bytes(0x8005, message_video, 64 * 1024 + 1, 0), false, false},
        {"empty text", header_bytes(0x8003, message_metadata, 8, 0), true, false},
        {"text of 16 MiB", header_bytes(0x8003, message_metadata, 8, 16 << 20), true, true},
        {"text above 16 MiB", header_bytes(0x8003, message_metadata, 8, (16 << 20) + 1), true, false},
        {"version 0", header_bytes(0x8000, message_metadata, 8, 20), true, false},
        {"whole message at the cap", header_bytes(0x8004, message_audio, 33, cap - 12 - 33), true, false},
        {"one byte beyond the cap", header_bytes(0x8004, message_audio, 33, cap - 12 - 32), false, false},
        // Video keeps 32 spare bytes, which count against the cap too.
        {"video with its spare at the cap", header_bytes(0x8005, message_video, 57, cap - 57 - 32), true, false},
        {"video spare beyond the cap", header_bytes(0x8005, message_video, 57, cap - 57 - 31), false, false},
        {"4 GiB", header_bytes(0x8005, message_video, 57, 0xFFFFFFFF), false, false},
        {"HTTP POST", {'P', 'O', 'S', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/'}, false, false},
        {"HTTP GET", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        buffer_item_header header;
        EXPECT_EQ(header_acceptable(receiver_message_limits(), r.bytes.data(), header), r.receiver);
        EXPECT_EQ(header_acceptable(sender_message_limits(), r.bytes.data(), header), r.sender);
    }
}

// Random headers: whatever is accepted stays within the side's limits and the cap.
TEST(MessageChannel, RandomHeadersNeverPassBeyondTheLimits) {
    std::mt19937 random(91);
    for (int i = 0; i < 200000; ++i) {
        std::uint8_t bytes[12];
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        // Often a known type and small sizes, so that acceptance is exercised too.
        if (i % 2 == 0) {
            bytes[2] = static_cast<std::uint8_t>(random() % 4);
            bytes[3] = 0;
            bytes[6] = bytes[7] = 0;
            if (i % 4 == 0) bytes[5] = bytes[10] = bytes[11] = 0;
        }
        for (const message_limits* limits : {&receiver_message_limits(), &sender_message_limits()}) {
            buffer_item_header header;
            if (!header_acceptable(*limits, bytes, header)) continue;
            ASSERT_LT(header.type, 3);
            const message_kind_limits& kind = limits->kinds[header.type];
            ASSERT_TRUE(kind.accepted);
            ASSERT_GE(header.info_size, kind.min_info_size);
            ASSERT_LE(header.info_size, kind.max_info_size);
            ASSERT_GE(header.payload_size, kind.min_payload_size);
            ASSERT_LE(header.payload_size, kind.max_payload_size);
            ASSERT_LE(header.total_size(), max_message_size);
        }
    }
}

TEST(MessageChannel, MessagesArriveWholeWithTheirSpareBytes) {
    struct row {
        const char* what;
        const message_limits& limits;
        std::uint16_t type;
        std::uint32_t info;
        std::uint32_t payload;
        std::uint32_t spare;
    };
    const row rows[] = {
        {"small video", receiver_message_limits(), message_video, 57, 100, 32},
        {"large video, grown in steps", receiver_message_limits(), message_video, 57, 3 * 1024 * 1024 + 5, 32},
        {"audio without payload", receiver_message_limits(), message_audio, 33, 0, 0},
        {"receiver text", sender_message_limits(), message_metadata, 8, 70000, 1},
        // The spare bytes come with the last step also when the payload ends on one.
        {"text ending on a step", sender_message_limits(), message_metadata, 8, 128 * 1024, 1},
        {"video ending on a step", receiver_message_limits(), message_video, 57, 64 * 1024, 32},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        socket_pair pair;
        ASSERT_GE(pair.reader, 0);
        const auto bytes = wire(0x8003, r.type, r.info, r.payload, r.payload);
        std::thread writer([&] { EXPECT_TRUE(send_bytes(pair.writer, bytes)); });
        message_budget budget(std::size_t{64} << 20);
        message_ref message;
        EXPECT_EQ(read_message(pair.reader, r.limits, &budget, nullptr, message), read_status::message);
        writer.join();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->header().type, r.type);
        EXPECT_EQ(message->header().version, 0x8003);
        EXPECT_EQ(message->info_size(), r.info);
        EXPECT_EQ(message->payload_size(0), r.payload);
        // A large payload may sit in a kept mapping larger than it asked for.
        if (r.payload + r.spare < byte_buffer::large_buffer_bytes)
            EXPECT_EQ(message->payload_capacity(), r.payload > 0 ? r.payload + r.spare : 0);
        else
            EXPECT_GE(message->payload_capacity(), r.payload + r.spare);
        if (r.payload > 0) {
            EXPECT_EQ(0, std::memcmp(message->payload_data(0), bytes.data() + 12 + r.info, r.payload));
        }
        // A whole message is no longer the peer's to hold.
        EXPECT_EQ(budget.held(), 0u);
    }
}

// A header that announces the largest message with three bytes behind it costs
// the first step, not what it announces; the step goes back when it ends.
TEST(MessageChannel, StorageGrowsWithTheBytesThatArrive) {
    socket_pair pair;
    ASSERT_GE(pair.reader, 0);
    const std::uint32_t announced = static_cast<std::uint32_t>(max_message_size) - 64 - 32;
    ASSERT_TRUE(send_bytes(pair.writer, wire(0x8005, message_video, 57, announced, 3)));
    message_budget budget(max_message_size);
    const std::size_t mapped_before = byte_buffer::mapped_bytes();
    std::atomic<bool> done{false};
    read_status status = read_status::message;
    std::thread reader([&] {
        message_ref message;
        status = read_message(pair.reader, receiver_message_limits(), &budget, nullptr, message);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return budget.held() > 57; }));
    EXPECT_LE(budget.held(), 57 + first_payload_step);
    EXPECT_FALSE(done.load());
    // The first step is small enough for the heap: nothing was mapped for it.
    EXPECT_EQ(byte_buffer::mapped_bytes(), mapped_before);
    pair.close_writer();
    reader.join();
    EXPECT_EQ(status, read_status::closed);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MessageChannel, AMessageBeyondTheBudgetIsRefused) {
    socket_pair pair;
    ASSERT_GE(pair.reader, 0);
    const std::uint32_t payload = 2 * 1024 * 1024;
    const auto bytes = wire(0x8003, message_metadata, 8, payload, payload);
    // The writer may be cut off by the refusal: only the reader's verdict counts.
    std::thread writer([&] { (void)send_bytes(pair.writer, bytes); });
    message_budget budget(1024 * 1024);
    message_ref message;
    EXPECT_EQ(read_message(pair.reader, sender_message_limits(), &budget, nullptr, message), read_status::refused);
    EXPECT_FALSE(message);
    EXPECT_EQ(budget.held(), 0u);
    ::shutdown(pair.reader, SHUT_RDWR);
    writer.join();
}

TEST(MessageChannel, RefusedHeadersAllocateNothing) {
    socket_pair pair;
    ASSERT_GE(pair.reader, 0);
    ASSERT_TRUE(send_bytes(pair.writer, header_bytes(0x8003, message_metadata, 8, 0xFFFFFFF0)));
    message_budget budget(1024);
    message_ref message;
    EXPECT_EQ(read_message(pair.reader, sender_message_limits(), &budget, nullptr, message), read_status::refused);
    EXPECT_EQ(budget.held(), 0u);
}

// Many peers each stopping one byte short of a large message: together they
// hold no more than the budget, the connections beyond it are refused or give
// way, and once they all leave the budget and the mapped memory are back where
// they were.
TEST(MessageChannel, ManyUnfinishedMessagesStayWithinTheBudget) {
    constexpr int peers = 16;
    constexpr std::uint32_t payload = 2 * 1024 * 1024;
    constexpr std::size_t limit = 5 * 1024 * 1024;
    const std::size_t mapped_before = byte_buffer::mapped_bytes();
    message_budget budget(limit);
    const auto bytes = wire(0x8003, message_metadata, 8, payload, payload - 1);

    std::vector<std::unique_ptr<socket_pair>> pairs;
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (int i = 0; i < peers; ++i) {
        pairs.push_back(std::make_unique<socket_pair>());
        ASSERT_GE(pairs.back()->reader, 0);
    }
    for (int i = 0; i < peers; ++i) {
        socket_pair& pair = *pairs[i];
        threads.emplace_back([&] { (void)send_bytes(pair.writer, bytes); });
        threads.emplace_back([&] {
            message_ref message;
            const read_status status = read_message(pair.reader, sender_message_limits(), &budget, nullptr, message);
            EXPECT_NE(status, read_status::message);
            // As the sender does: a refused peer's connection ends.
            ::shutdown(pair.reader, SHUT_RDWR);
            ++ended;
        });
    }
    // Every peer either ended or holding its whole message but the last byte.
    const std::size_t whole = 8 + payload + 1;
    ASSERT_TRUE(eventually([&] {
        const std::size_t held = budget.held();
        return held % whole == 0 && ended.load() + static_cast<int>(held / whole) == peers;
    }));
    EXPECT_LE(budget.held(), limit);
    EXPECT_GE(ended.load(), peers - static_cast<int>(limit / whole));
    EXPECT_GT(budget.held(), 0u);

    for (auto& pair : pairs) ::shutdown(pair->writer, SHUT_RDWR);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ended.load(), peers);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(byte_buffer::mapped_bytes(), mapped_before);
}

// A 3 MiB budget, a holder whose unfinished 2.5 MiB message books most of it,
// and a newcomer whose 600 KiB message finds room only by the holder giving way.
struct holder_and_newcomer {
    static constexpr std::uint32_t held_payload = 2560 * 1024;
    static constexpr std::uint32_t text = 600 * 1024;
    message_budget budget{3 * 1024 * 1024};
    socket_pair holder;
    socket_pair newcomer;

    bool made() const { return holder.reader >= 0 && newcomer.reader >= 0; }
    // Reads the newcomer's message while a thread writes it whole.
    read_status newcomer_reads(message_ref& message) {
        const auto bytes = wire(0x8003, message_metadata, 8, text, text);
        bool sent = false;
        std::thread writer([&] { sent = send_bytes(newcomer.writer, bytes); });
        const read_status status = read_message(newcomer.reader, sender_message_limits(), &budget, nullptr, message);
        if (status != read_status::message) ::shutdown(newcomer.reader, SHUT_RDWR);
        writer.join();
        EXPECT_TRUE(sent);
        EXPECT_TRUE(message && message->payload_size(0) == text);
        return status;
    }
};

// A connection sitting on most of the budget with an unfinished message gives
// way to another connection's message, which arrives whole: a peer's
// unfinished input does not stop another peer's traffic. Its share goes back,
// and it is told why its read ended.
TEST(MessageChannel, AnUnfinishedMessageGivesWayToAnotherConnections) {
    holder_and_newcomer pairs;
    ASSERT_TRUE(pairs.made());
    message_budget& budget = pairs.budget;
    socket_pair& holder = pairs.holder;
    constexpr std::uint32_t held_payload = holder_and_newcomer::held_payload;
    // Its writes end when its connection does.
    std::thread held_writer(
        [&] { (void)send_bytes(holder.writer, wire(0x8003, message_metadata, 8, held_payload, 2400 * 1024)); });
    read_status held_status = read_status::message;
    std::atomic<bool> held_done{false};
    std::thread held_reader([&] {
        message_ref message;
        held_status = read_message(holder.reader, sender_message_limits(), &budget, nullptr, message);
        held_done = true;
    });
    // It books its whole message once most of it is in.
    EXPECT_TRUE(eventually([&] { return budget.held() == 8 + held_payload + 1; }));

    message_ref message;
    EXPECT_EQ(pairs.newcomer_reads(message), read_status::message);
    // Its socket was shut down under it; bounded, for a budget that does not.
    const bool ended = eventually([&] { return held_done.load(); });
    if (!ended) ::shutdown(holder.reader, SHUT_RDWR);
    held_reader.join();
    held_writer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(held_status, read_status::gave_way);
    EXPECT_EQ(budget.held(), 0u);
}

// Parks the thread it interrupts until the test lets it go, so that a reader
// can be held still between two of its receives.
std::atomic<bool> reader_parked{false};
std::atomic<bool> reader_may_go{false};
void park_reader(int) {
    reader_parked = true;
    const timespec millisecond{0, 1000000};
    while (!reader_may_go.load()) ::nanosleep(&millisecond, nullptr);
}

// The budget may make a hold give way after the rest of its message is already
// in the socket, which hands those bytes over even once shut down. The read
// still ends with gave_way: the message's room went to the other connection,
// so keeping the message would hold memory outside the budget.
TEST(MessageChannel, AReadWhoseHoldGaveWayEndsSoEvenWithTheRestQueued) {
    holder_and_newcomer pairs;
    ASSERT_TRUE(pairs.made());
    message_budget& budget = pairs.budget;
    socket_pair& holder = pairs.holder;
    constexpr std::uint32_t held_payload = holder_and_newcomer::held_payload;
    constexpr std::size_t rest = 1000;
    const auto held_bytes = wire(0x8003, message_metadata, 8, held_payload, held_payload);

    struct sigaction parking {};
    parking.sa_handler = park_reader;
    sigemptyset(&parking.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(0, ::sigaction(SIGUSR2, &parking, &before));
    reader_parked = false;
    reader_may_go = false;

    std::thread held_writer(
        [&] { EXPECT_TRUE(write_all(holder.writer, held_bytes.data(), held_bytes.size() - rest, send_timeout::fails)); });
    read_status held_status = read_status::closed;
    std::size_t held_size = 0;
    std::thread held_reader([&] {
        message_ref message;
        held_status = read_message(holder.reader, sender_message_limits(), &budget, nullptr, message);
        if (message) held_size = message->payload_size(0);
    });
    // The whole message is booked, everything sent so far has been read, and
    // the reader waits for the rest with no step left to book.
    held_writer.join();
    const auto queued = [&] {
        int bytes = -1;
        return ::ioctl(holder.reader, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    ASSERT_TRUE(eventually([&] { return budget.held() == 8 + held_payload + 1 && queued() == 0; }));
    ::pthread_kill(held_reader.native_handle(), SIGUSR2);
    ASSERT_TRUE(eventually([&] { return reader_parked.load(); }));
    ASSERT_TRUE(write_all(holder.writer, held_bytes.data() + held_bytes.size() - rest, rest, send_timeout::fails));
    ASSERT_EQ(queued(), static_cast<int>(rest));

    // Another connection's message makes the parked one give way, and arrives.
    message_ref message;
    EXPECT_EQ(pairs.newcomer_reads(message), read_status::message);
    EXPECT_EQ(budget.given_way(), 1u);

    reader_may_go = true;
    held_reader.join();
    ::sigaction(SIGUSR2, &before, nullptr);
    EXPECT_EQ(held_status, read_status::gave_way);
    EXPECT_EQ(held_size, 0u);
    message.reset();
    EXPECT_EQ(budget.held(), 0u);
}

// Strangers that send a text's header and then a byte now and then: they book
// next to nothing, so the library's largest receiver text still finds room,
// and the least rate ends them however regularly their bytes come.
TEST(MessageChannel, HeadersFedAByteAtATimeHoldLittleAndEnd) {
    constexpr int strangers = 4;
    constexpr std::uint32_t announced = 16777207;
    // What each of them once booked for its header alone, all of the budget.
    message_budget budget(strangers * (8 + first_payload_step));
    std::vector<std::unique_ptr<socket_pair>> pairs;
    std::vector<std::thread> readers;
    std::vector<read_status> statuses(strangers, read_status::message);
    std::atomic<int> ended{0};
    for (int i = 0; i < strangers; ++i) {
        pairs.push_back(std::make_unique<socket_pair>());
        socket_pair& pair = *pairs.back();
        ASSERT_GE(pair.reader, 0);
        const timeval second{1, 0};
        ASSERT_EQ(0, ::setsockopt(pair.reader, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second));
        ASSERT_TRUE(send_bytes(pair.writer, wire(0x8003, message_metadata, 8, announced, 0)));
        readers.emplace_back([&, i] {
            message_ref message;
            statuses[i] = read_message(pairs[i]->reader, sender_message_limits(), &budget, nullptr, message);
            ::shutdown(pairs[i]->reader, SHUT_RDWR);
            ++ended;
        });
    }
    std::atomic<bool> stop{false};
    // A byte from each every 100 ms, well within the receive time-out.
    std::thread drip([&] {
        for (int round = 0; round < 300 && !stop.load(); ++round) {
            for (auto& pair : pairs) (void)::send(pair->writer, "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return budget.held() >= strangers * 8; }));

    socket_pair receiver;
    ASSERT_GE(receiver.reader, 0);
    const auto largest = wire(0x8003, message_metadata, 8, 65536, 65536);
    std::thread writer([&] { (void)send_bytes(receiver.writer, largest); });
    message_ref message;
    EXPECT_EQ(read_message(receiver.reader, sender_message_limits(), &budget, nullptr, message), read_status::message);
    if (!message) ::shutdown(receiver.reader, SHUT_RDWR);
    writer.join();
    EXPECT_EQ(budget.given_way(), 0u);

    // Bounded, for readers that would go on for ever.
    const bool all_ended = eventually([&] { return ended.load() == strangers; });
    stop = true;
    if (!all_ended)
        for (auto& pair : pairs) ::shutdown(pair->reader, SHUT_RDWR);
    for (auto& reader : readers) reader.join();
    drip.join();
    EXPECT_TRUE(all_ended);
    for (const read_status status : statuses) EXPECT_EQ(status, read_status::too_slow);
    EXPECT_EQ(budget.held(), 0u);
}

// The sender's least rate on a clock the test turns: a text arrives in phases,
// each spreading its bytes evenly over 10 ms ticks (none: quiet), and its pace
// is looked at as a sender's reader looks at it, when a receive returns with
// the text unfinished and after each receive time-out (1 s) of quiet. The
// phases keep every quiet shorter than the six time-outs that end a text as
// stalled, so only the least rate can end one here.
TEST(MessageChannel, TheLeastRateFollowsWhatArrived) {
    struct phase {
        std::int64_t ms;
        std::uint64_t bytes;
    };
    struct row {
        const char* what;
        bool sender;  // else a receiver's limits
        std::vector<phase> phases;
        // Too slow no earlier and no later than these (ms from the first
        // byte), or both -1: the whole text arrived.
        std::int64_t too_slow_from, too_slow_to;
    };
    constexpr std::uint64_t start = 12 + 8;  // header and info of a text
    constexpr std::uint64_t largest = start + 65536;
    constexpr std::uint64_t kib = 1024;
    const row rows[] = {
        // 300 kbit/s is 37,500 bytes a second: a first window of 14 KB, then
        // TCP's back-off leaves 3.8 s without a byte.
        {"the largest text at 300 kbit/s, quiet 3.8 s after its first 14 KB",
         true,
         {{370, 14000}, {3830, 0}, {1380, largest - 14000}},
         -1,
         -1},
        {"quiet for 5.9 s after its header, then exactly the least rate",
         true,
         {{0, start}, {5900, 0}, {4000, 65536}},
         -1,
         -1},
        {"exactly the least rate throughout, 16 MiB", true, {{0, start}, {1024000, 16 * kib * kib}}, -1, -1},
        {"half the least rate", true, {{0, start}, {60000, 60 * 8 * kib}}, 12000, 12100},
        {"a header, then a byte every 100 ms", true, {{0, start}, {60000, 600}}, 6000, 6200},
        // A 16 MiB text announced buys no more time than the 32 KiB sent:
        // 2 s of the rate beyond the allowance.
        {"32 KiB of a 16 MiB text at once, then a byte a second",
         true,
         {{0, start + 32 * kib}, {60000, 60}},
         8000,
         9100},
        {"a receiver's: a header, then a byte every 100 ms", false, {{0, start}, {60000, 600}}, -1, -1},
    };
    constexpr std::int64_t tick_ms = 10;
    constexpr std::int64_t receive_timeout_ms = 1000;
    const auto ns = [](std::int64_t ms) { return ms * 1000000; };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::uint64_t size = 0;
        for (const phase& p : r.phases) size += p.bytes;
        least_rate_pace pace(r.sender ? sender_message_limits() : receiver_message_limits(), 0);
        std::uint64_t got = 0;
        std::int64_t now = 0, last_arrival = 0, too_slow_at = -1;
        for (const phase& p : r.phases) {
            if (p.ms == 0) {
                pace.arrived(p.bytes);
                got += p.bytes;
                continue;
            }
            const std::int64_t ticks = p.ms / tick_ms;
            std::uint64_t sent = 0;
            for (std::int64_t k = 1; k <= ticks && too_slow_at < 0; ++k) {
                now += tick_ms;
                const std::uint64_t piece = p.bytes * static_cast<std::uint64_t>(k) / ticks - sent;
                sent += piece;
                bool look = false;
                if (piece > 0) {
                    pace.arrived(piece);
                    got += piece;
                    last_arrival = now;
                    look = got < size;
                } else {
                    look = (now - last_arrival) % receive_timeout_ms == 0;
                }
                if (look && pace.behind(ns(now))) too_slow_at = now;
            }
            if (too_slow_at >= 0) break;
        }
        if (r.too_slow_from < 0) {
            EXPECT_EQ(too_slow_at, -1);
            EXPECT_EQ(got, size);
        } else {
            EXPECT_GE(too_slow_at, r.too_slow_from);
            EXPECT_LE(too_slow_at, r.too_slow_to);
        }
    }
}

// The least rate counts from a message's first byte once its allowance has
// passed: bytes that come regularly but too slowly end the message, wherever
// they stop; a message that keeps up arrives whole, however long it takes.
TEST(MessageChannel, AMessageBehindTheLeastRateEnds) {
    message_limits limits = sender_message_limits();
    limits.least_rate = 256;
    limits.least_rate_allowance_ms = 200;
    struct row {
        const char* what;
        std::size_t sent_at_once;  // of a 20 + 40000-byte message
        std::size_t piece;         // then this many bytes every 20 ms
        read_status expected;
    };
    const row rows[] = {
        {"fed a byte at a time in the header", 5, 1, read_status::too_slow},
        {"fed a byte at a time in the payload", 20 + 100, 1, read_status::too_slow},
        {"steady, longer than the allowance", 20, 2000, read_status::message},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        socket_pair pair;
        ASSERT_GE(pair.reader, 0);
        const timeval second{1, 0};
        ASSERT_EQ(0, ::setsockopt(pair.reader, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second));
        const auto bytes = wire(0x8003, message_metadata, 8, 40000, 40000);
        ASSERT_TRUE(write_all(pair.writer, bytes.data(), r.sent_at_once, send_timeout::fails));
        message_budget budget(1024 * 1024);
        std::atomic<bool> done{false};
        read_status status = read_status::closed;
        std::thread reader([&] {
            message_ref message;
            status = read_message(pair.reader, limits, &budget, nullptr, message);
            done = true;
        });
        // At most 500 pieces (10 s or more): a read that lets the bytes go on
        // coming is caught when they stop.
        std::size_t at = r.sent_at_once;
        for (int pieces = 0; at < bytes.size() && pieces < 500 && !done.load(); ++pieces, at += r.piece) {
            std::this_thread::sleep_for(20ms);
            const std::size_t n = std::min(r.piece, bytes.size() - at);
            if (::send(pair.writer, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        }
        if (r.expected == read_status::too_slow) {
            EXPECT_TRUE(done.load()) << "the read went on while the bytes came";
        }
        const bool ended = eventually([&] { return done.load(); });
        if (!ended) ::shutdown(pair.reader, SHUT_RDWR);
        reader.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(status, r.expected);
        EXPECT_EQ(budget.held(), 0u);
    }
}

// A receiver's text over a slow uplink comes in bursts, with TCP's back-off
// leaving more than the sender's receive time-out (1 s) without a byte: it
// arrives while it keeps to the least rate between the gaps, also after an
// early gap longer than a few time-outs. A stranger that goes quiet gains
// nothing by that tolerance: six quiet time-outs end it.
TEST(MessageChannel, ATextOnASlowUplinkArrivesThroughGapsLongerThanTheTimeOut) {
    struct row {
        const char* what;
        std::size_t first;  // bytes of a 65,535-character text sent at once
        std::size_t burst;  // then this many after every gap, none: quiet for good
        std::chrono::milliseconds gap;
        read_status expected;
    };
    const row rows[] = {
        {"bursts of 24 KiB, 1.5 s apart", 24 * 1024, 24 * 1024, 1500ms, read_status::message},
        {"its first 14 KB, quiet for 4.5 s, then the rest", 14000, 65536, 4500ms, read_status::message},
        {"a text's header, then quiet", 5, 0, 0ms, read_status::stalled},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        socket_pair pair;
        ASSERT_GE(pair.reader, 0);
        const timeval second{1, 0};  // the sender's
        ASSERT_EQ(0, ::setsockopt(pair.reader, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second));
        const auto bytes = wire(0x8003, message_metadata, 8, 65536, 65536);
        message_budget budget(message_budget::sender_default);
        std::atomic<bool> done{false};
        read_status status = read_status::closed;
        std::size_t size = 0;
        std::thread reader([&] {
            message_ref message;
            status = read_message(pair.reader, sender_message_limits(), &budget, nullptr, message);
            if (message) size = message->payload_size(0);
            done = true;
        });
        ASSERT_TRUE(write_all(pair.writer, bytes.data(), r.first, send_timeout::fails));
        for (std::size_t at = r.first; r.burst > 0 && at < bytes.size() && !done.load(); at += r.burst) {
            std::this_thread::sleep_for(r.gap);
            if (!write_all(pair.writer, bytes.data() + at, std::min(r.burst, bytes.size() - at), send_timeout::fails))
                break;
        }
        // Bounded, for a read that would wait for ever.
        const bool ended = eventually([&] { return done.load(); });
        if (!ended) ::shutdown(pair.reader, SHUT_RDWR);
        reader.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(status, r.expected);
        if (r.expected == read_status::message) {
            EXPECT_EQ(size, 65536u);
        }
        EXPECT_EQ(budget.held(), 0u);
    }
}

// Storage is booked close to what has arrived, not far ahead of it: a peer
// half-way through a large message holds about half of it.
TEST(MessageChannel, AHalfSentMessageBooksAboutHalf) {
    socket_pair pair;
    ASSERT_GE(pair.reader, 0);
    constexpr std::uint32_t announced = 16777207;
    constexpr std::size_t sent = 8399094;  // 8.01 MiB
    std::thread writer([&] { (void)send_bytes(pair.writer, wire(0x8003, message_metadata, 8, announced, sent)); });
    message_budget budget(message_budget::sender_default);
    read_status status = read_status::message;
    std::thread reader([&] {
        message_ref message;
        status = read_message(pair.reader, sender_message_limits(), &budget, nullptr, message);
    });
    writer.join();
    ASSERT_TRUE(eventually([&] { return budget.held() >= sent; }));
    EXPECT_LE(budget.held(), 8 + sent + max_payload_step);
    pair.close_writer();
    reader.join();
    EXPECT_EQ(status, read_status::closed);
    EXPECT_EQ(budget.held(), 0u);
}

// Between messages a peer may be quiet for any number of receive time-outs;
// once a message has begun, the side's time-outs in a row without a byte end
// it, wherever it stopped, and its share goes back.
TEST(MessageChannel, AMessageThatStopsEndsAtTheReceiveTimeOut) {
    struct row {
        const char* what;
        std::size_t sent;  // of a 20 + 100000-byte message
    };
    const row rows[] = {
        {"within the header", 5},
        {"within the info header", 14},
        {"within the payload", 20 + 70000},
        {"one byte short", 20 + 100000 - 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        socket_pair pair;
        ASSERT_GE(pair.reader, 0);
        const timeval short_timeout{0, 50000};
        ASSERT_EQ(0, ::setsockopt(pair.reader, SOL_SOCKET, SO_RCVTIMEO, &short_timeout, sizeof short_timeout));
        auto bytes = wire(0x8003, message_metadata, 8, 100000, 100000);
        bytes.resize(r.sent);
        message_budget budget(1024 * 1024);
        std::atomic<bool> done{false};
        read_status status = read_status::message;
        std::thread reader([&] {
            message_ref message;
            status = read_message(pair.reader, sender_message_limits(), &budget, nullptr, message);
            done = true;
        });
        ASSERT_TRUE(send_bytes(pair.writer, bytes));
        // Bounded for the old behaviour, which waited for ever.
        const bool ended = eventually([&] { return done.load(); });
        if (!ended) ::shutdown(pair.reader, SHUT_RDWR);
        reader.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(status, read_status::stalled);
        EXPECT_EQ(budget.held(), 0u);
    }

    // Quiet before the first byte keeps the read, and the message then comes whole.
    socket_pair pair;
    ASSERT_GE(pair.reader, 0);
    const timeval short_timeout{0, 50000};
    ASSERT_EQ(0, ::setsockopt(pair.reader, SOL_SOCKET, SO_RCVTIMEO, &short_timeout, sizeof short_timeout));
    std::atomic<bool> done{false};
    read_status status = read_status::closed;
    std::thread reader([&] {
        message_ref message;
        status = read_message(pair.reader, sender_message_limits(), nullptr, nullptr, message);
        done = true;
    });
    std::this_thread::sleep_for(200ms);  // several time-outs pass
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(send_bytes(pair.writer, wire(0x8003, message_metadata, 8, 100, 100)));
    reader.join();
    EXPECT_EQ(status, read_status::message);
}

TEST(MessageChannel, BudgetHoldsTakeAndGiveBack) {
    message_budget budget(100);
    {
        budget_hold a(&budget);
        budget_hold b(&budget);
        EXPECT_TRUE(a.raise_to(60));
        EXPECT_FALSE(b.raise_to(41));
        EXPECT_EQ(b.held(), 0u);
        EXPECT_TRUE(b.raise_to(40));
        EXPECT_TRUE(a.raise_to(30));  // never lowers
        EXPECT_EQ(budget.held(), 100u);
        a.release();
        EXPECT_EQ(budget.held(), 40u);
    }
    EXPECT_EQ(budget.held(), 0u);
    budget_hold unbounded(nullptr);
    EXPECT_TRUE(unbounded.raise_to(std::size_t{1} << 40));
}

// A quiet peer does not end a read: a receive time-out passes, and the bytes
// that come later complete the message. `keep_going` cleared ends it at the
// next time-out.
TEST(MessageChannel, AQuietPeerKeepsTheReadAndKeepGoingEndsIt) {
    socket_pair pair;
    ASSERT_GE(pair.reader, 0);
    const timeval short_timeout{0, 50000};
    ASSERT_EQ(0, ::setsockopt(pair.reader, SOL_SOCKET, SO_RCVTIMEO, &short_timeout, sizeof short_timeout));
    std::atomic<bool> keep_going{true};
    std::uint8_t got[4] = {};
    std::atomic<bool> done{false};
    bool result = false;
    std::thread reader([&] {
        result = read_exact(pair.reader, got, sizeof got, &keep_going);
        done = true;
    });
    ASSERT_TRUE(write_all(pair.writer, "ab", 2, send_timeout::fails));
    std::this_thread::sleep_for(200ms);  // several time-outs pass
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(write_all(pair.writer, "cd", 2, send_timeout::fails));
    reader.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(0, std::memcmp(got, "abcd", 4));

    done = false;
    std::thread stopped([&] {
        result = read_exact(pair.reader, got, sizeof got, &keep_going);
        done = true;
    });
    keep_going = false;
    stopped.join();
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace qel::reference
