#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/trace.h"
#include "network/scramble.h"
#include "network/udp/tun_relay.h"
#include "network/udp/udp_receive.h"
#include "network/udp/udp_send.h"
#include "network/udp/udp_source_filter.h"
#include "network/udp/udp_wire.h"
#include "support/config_env.h"
#include "support/fork_child.h"
#include "support/netns_child.h"
#include "support/socket_queue.h"

namespace {

using namespace qel::test::udp;
using namespace std::chrono_literals;
using QEL_multicast::receive;
using QEL_multicast::send;

// Test messages: u64 index, u32 payload size, then payload bytes that depend
// on the index and their offset, so that a byte in the wrong place shows.
std::uint8_t content_byte(std::uint64_t index, std::uint64_t j) {
    const std::uint64_t x = (j ^ (j >> 11)) * 0x9E3779B97F4A7C15ull + (index + 1) * 0x2545F4914F6CDD1Dull;
    return static_cast<std::uint8_t>(x >> 29);
}

std::shared_ptr<bytes> make_message(std::uint64_t index, std::uint32_t payload) {
    auto m = std::make_shared<bytes>(12 + payload);
    std::memcpy(m->data(), &index, 8);
    std::memcpy(m->data() + 8, &payload, 4);
    for (std::uint32_t j = 0; j < payload; ++j) (*m)[12 + j] = content_byte(index, j);
    return m;
}

// Checks every delivered message against what was sent; called by the decode
// thread, read by the test thread.
class checking_sink final : public QEL_multicast::buffer_destination_t {
  public:
    bool begin(std::size_t total) override {
        if (total < 12) {
            std::lock_guard lock(mutex_);
            ++bad_;
            return false;
        }
        total_ = total;
        position_ = 0;
        intact_ = true;
        return true;
    }
    std::size_t data(const void* p, std::size_t n) override {
        const auto* b = static_cast<const std::uint8_t*>(p);
        std::size_t i = 0;
        for (; i < n && position_ < 12; ++i) header_[position_++] = b[i];
        if (position_ >= 12 && i < n) {
            std::uint64_t index;
            std::memcpy(&index, header_, 8);
            for (; i < n; ++i, ++position_) intact_ = intact_ && b[i] == content_byte(index, position_ - 12);
        }
        return n;
    }
    void end() override {
        std::uint64_t index;
        std::uint32_t payload;
        std::memcpy(&index, header_, 8);
        std::memcpy(&payload, header_ + 8, 4);
        std::lock_guard lock(mutex_);
        if (intact_ && position_ == total_ && total_ == 12u + payload) {
            delivered_.push_back(index);
            highest_ = static_cast<std::int64_t>(index);
        } else {
            ++bad_;
        }
        changed_.notify_all();
    }

    // Waits until a message at or after `index` has been delivered.
    bool wait_past(std::int64_t index, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return highest_ >= index; });
    }
    std::int64_t highest() {
        std::lock_guard lock(mutex_);
        return highest_;
    }
    std::vector<std::uint64_t> delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    std::size_t bad() {
        std::lock_guard lock(mutex_);
        return bad_;
    }

  private:
    std::size_t total_ = 0, position_ = 0;
    bool intact_ = true;
    std::uint8_t header_[12] = {};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> delivered_;
    std::int64_t highest_ = -1;
    std::size_t bad_ = 0;
};

// The one message of a packetizing call over one byte range.
std::shared_ptr<send::packetize::send_message_t> packetize_one(send::packetize& cut, const bytes& message) {
    return cut([&](std::uint64_t item, std::uint64_t range) {
               return item == 0 && range == 0 ? std::pair<const void*, std::uint64_t>(message.data(), message.size())
                                              : std::pair<const void*, std::uint64_t>(nullptr, 0);
           })
        .front();
}

// Mostly small messages, some medium, a few up to 8 MiB.
std::vector<std::uint32_t> message_sizes(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> sizes(count);
    for (auto& s : sizes) {
        const unsigned kind = random() % 1000;
        if (kind < 900)
            s = random() % 4097;
        else if (kind < 990)
            s = 4097 + random() % (256 * 1024);
        else
            s = random() % (8 * 1024 * 1024 + 1);
    }
    return sizes;
}

// Groups that may be in flight with nothing lost however long the receiver
// is kept from running: what both its ring of 1024 datagrams and its socket
// buffer hold. The kernel grants the buffer up to a limit of its own; a full
// datagram takes less than 4 KiB of it.
std::uint64_t lossless_groups() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int granted = 2 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, sizeof granted);
    socklen_t length = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) granted = 0;
    ::close(fd);
    const std::uint64_t datagrams = std::min<std::uint64_t>(1000, static_cast<std::uint64_t>(granted) / 4096);
    return std::max<std::uint64_t>(1, datagrams / 16);
}

// The largest message that fits in `groups` groups.
std::uint32_t largest_in(std::uint64_t groups) {
    return static_cast<std::uint32_t>(groups * QEL_multicast::udp::group_capacity - 12);
}

// How send_all treats a message that does not arrive.
enum class pacing {
    // Every message is due: nothing may be lost, a stall of 30 s is a failure.
    complete,
    // Loss under overload: after 2 s without a delivery, what is unconfirmed
    // counts as lost and the stream goes on.
    lossy,
};

// Sends messages first_index, first_index + 1, ... through a sender, keeping
// at most `budget` groups unconfirmed (a larger message goes alone). Failure
// text or empty.
std::string send_all(send& sender, checking_sink& sink, const std::vector<std::uint32_t>& sizes, std::uint64_t budget,
                     pacing mode = pacing::complete, std::size_t first_index = 0) {
    send::packetize cut;
    std::vector<std::uint64_t> ends(sizes.size() + 1, 0);  // cumulative groups
    for (std::size_t i = 0; i < sizes.size(); ++i)
        ends[i + 1] = ends[i] + QEL_multicast::udp::message_cut(12 + sizes[i]).groups;
    const auto stall = mode == pacing::complete ? std::chrono::milliseconds(30s) : std::chrono::milliseconds(2s);
    const auto base = static_cast<std::int64_t>(first_index);
    // Shared with the completions, which may still run after an early return.
    auto completions = std::make_shared<std::atomic<std::size_t>>(0);
    std::int64_t settled = -1;  // delivered or given up, relative to first_index
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Wait until what is still unconfirmed before message i fits the budget.
        for (;;) {
            settled = std::max(settled, sink.highest() - base);
            if (settled + 1 >= static_cast<std::int64_t>(i) || ends[i + 1] - ends[settled + 1] <= budget) break;
            if (sink.wait_past(base + settled + 1, stall)) continue;
            if (mode == pacing::complete)
                return "no delivery for 30 s before message " + std::to_string(base + static_cast<std::int64_t>(i)) +
                       " (last " + std::to_string(sink.highest()) + ")";
            settled = static_cast<std::int64_t>(i) - 1;
        }
        auto message = make_message(first_index + i, sizes[i]);
        sender(packetize_one(cut, *message), {1, 0}, [message, completions](bool ok) {
            if (ok) completions->fetch_add(1);
        });
    }
    const auto last = base + static_cast<std::int64_t>(sizes.size()) - 1;
    if (mode == pacing::complete && !sink.wait_past(last, 30s)) return "the last message did not arrive";
    for (int i = 0; i < 1000 && completions->load() < sizes.size(); ++i) std::this_thread::sleep_for(10ms);
    if (completions->load() != sizes.size()) return "completions missing";
    return {};
}

// Messages 0 to count - 1 were sent; those from `due` on had to arrive.
// Corruption, reordering and duplicates are failures whatever the load; a
// message missing before `due` was lost to overload and is counted in `lost`.
std::string check_delivery(checking_sink& sink, std::size_t count, std::size_t due, std::size_t* lost = nullptr) {
    const auto delivered = sink.delivered();
    if (sink.bad() != 0) return std::to_string(sink.bad()) + " corrupt messages";
    for (std::size_t k = 0; k < delivered.size(); ++k) {
        if (delivered[k] >= count) return "an unknown message " + std::to_string(delivered[k]);
        if (k > 0 && delivered[k] <= delivered[k - 1]) return "out of order at " + std::to_string(delivered[k]);
    }
    std::size_t arrived_due = 0;
    for (auto index : delivered) arrived_due += index >= due;
    if (arrived_due != count - due)
        return "delivered " + std::to_string(arrived_due) + " of the " + std::to_string(count - due) + " due";
    if (lost) *lost = count - delivered.size();
    return {};
}

std::string all_in_order(checking_sink& sink, std::size_t count) { return check_delivery(sink, count, 0); }

// A few hundred MiB in 10,000 messages in a Release build; a tenth of that
// under the sanitizers, which keeps each test within seconds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t transfer_count = 1000;
#else
constexpr std::size_t transfer_count = 10000;
#endif

// Messages sent one at a time after a lossy run: the stream goes on.
constexpr std::size_t tail_count = 20;

// A lossy run of messages up to 8 MiB, then a tail that must arrive. UDP has
// no flow control: a receiver that loses the processor for a moment (a loaded
// test machine) loses a burst of 8 MiB, which is counted, never corrupted or
// reordered.
std::string lossy_transfer(send& sender, checking_sink& sink, const std::vector<std::uint32_t>& sizes) {
    std::string failure = send_all(sender, sink, sizes, 40, pacing::lossy);
    if (failure.empty())
        failure =
            send_all(sender, sink, std::vector<std::uint32_t>(tail_count, 3000), 1, pacing::complete, sizes.size());
    if (!failure.empty()) return failure;
    std::size_t lost = 0;
    failure = check_delivery(sink, sizes.size() + tail_count, sizes.size(), &lost);
    if (failure.empty() && lost > 0) std::printf("lost to overload: %zu of %zu messages\n", lost, sizes.size());
    return failure;
}

// Unicast (receiver on every interface, sender to 127.0.0.1) or multicast.
std::string transfer(bool multicast, const std::vector<std::uint32_t>& sizes, std::uint64_t budget) {
    const auto group = asio::ip::make_address("239.255.42.99");
    checking_sink sink;
    std::unique_ptr<receive> receiver;
    if (multicast)
        receiver = std::make_unique<receive>(receive::config_multicast_type{group, 0, 0xBEEF}, &sink);
    else
        receiver =
            std::make_unique<receive>(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 0xBEEF, {}}, &sink);
    if (receiver->failed()) return "receiver failed";
    std::unique_ptr<send> sender;
    if (multicast)
        sender = std::make_unique<send>(send::config_multicast_type{group, receiver->local_port(), 0xBEEF, {}, 1});
    else
        sender = std::make_unique<send>(
            send::config_unicast_type{asio::ip::address_v4::loopback(), receiver->local_port(), 0xBEEF, {}});
    if (sender->failed()) return "sender failed";
    if (sender->destination_count() != 1) return "expected one destination socket";
    if (budget == 0) return lossy_transfer(*sender, sink, sizes);
    const std::string failure = send_all(*sender, sink, sizes, budget);
    if (!failure.empty()) return failure;
    return all_in_order(sink, sizes.size());
}

// Paced within what the receiver holds while it does not run, every message
// arrives whole and in order, however loaded the machine.
TEST(UdpTransport, UnicastOnLoopbackDeliversEveryMessageInOrder) {
    const std::uint64_t budget = std::min<std::uint64_t>(40, lossless_groups());
    auto sizes = message_sizes(transfer_count / 2, 2026);
    for (auto& s : sizes) s %= largest_in(budget) + 1;
    EXPECT_EQ(transfer(false, sizes, budget), "");
}

// In a namespace of its own the link is rate-limited, which keeps loss rare
// on an idle machine; on a loaded one whole messages may be lost.
constexpr const char* rate_limit = " root tbf rate 500mbit burst 256kb latency 1s";

TEST(UdpTransportNetns, UnicastDeliversMessagesUpTo8MiBInOrder) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([] {
        const std::string limit = std::string("tc qdisc add dev lo") + rate_limit;
        const std::string failure = qel::test::run_commands({"ip link set lo up", limit.c_str()});
        return failure.empty() ? transfer(false, message_sizes(transfer_count, 2027), 0) : failure;
    }));
}

// The receiver sits in a second namespace behind a veth pair, so that the
// group's datagrams reach it through the rate-limited link: on one loopback
// the local copy of a multicast datagram would bypass the limit.
TEST(UdpTransportNetns, MulticastDeliversMessagesUpTo8MiBInOrder) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        const std::string limit = std::string("tc qdisc add dev qm0") + rate_limit;
        std::string failure = qel::test::run_commands({"ip link set lo up", "ip link add qm0 type veth peer name qm1",
                                                       "ip addr add 10.77.0.1/24 dev qm0", "ip link set qm0 up",
                                                       "ip route add 224.0.0.0/4 dev qm0", limit.c_str()});
        if (!failure.empty()) return failure;
        const auto group = asio::ip::make_address("239.255.42.99");
        checking_sink sink;
        std::mutex mutex;
        std::condition_variable changed;
        int step = 0;  // 1: namespace made, 2: link moved, 3: receiver ready (or failed), 4: done
        pid_t tid = 0;
        std::uint16_t port = 0;
        std::string receiver_failure;
        auto advance = [&](int to) {
            std::lock_guard lock(mutex);
            step = to;
            changed.notify_all();
        };
        auto await = [&](int at) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, [&] { return step >= at; });
        };
        // A thread's own namespace: the sockets it makes stay in it.
        std::thread side([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                receiver_failure = "unshare in the receiver thread failed";
                advance(3);
                return;
            }
            tid = static_cast<pid_t>(::gettid());
            advance(1);
            if (!await(2)) return;
            receiver_failure = qel::test::run_commands({"ip link set lo up", "ip addr add 10.77.0.2/24 dev qm1",
                                                        "ip link set qm1 up", "ip route add 224.0.0.0/4 dev qm1"});
            std::unique_ptr<receive> receiver;
            if (receiver_failure.empty()) {
                receiver = std::make_unique<receive>(receive::config_multicast_type{group, 0, 0xBEEF}, &sink);
                if (receiver->failed()) receiver_failure = "receiver failed";
                port = receiver->local_port();
            }
            advance(3);
            // The receiver lives until the sending side is done, however long.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return step >= 4; });
        });
        std::string result;
        if (!await(1)) result = "the receiver thread did not start";
        if (result.empty() && step < 3) {
            const std::string move = "ip link set qm1 netns " + std::to_string(tid);
            result = qel::test::run_commands({move.c_str()});
            advance(2);
            if (!await(3)) result = "the receiver did not start";
        }
        if (result.empty()) result = receiver_failure;
        if (result.empty()) {
            send sender(send::config_multicast_type{group, port, 0xBEEF, {}, 1});
            result =
                sender.failed() ? "sender failed" : lossy_transfer(sender, sink, message_sizes(transfer_count, 77));
        }
        advance(4);
        side.join();
        return result;
    }));
}

// Sequence numbers of every datagram of a sender's messages, message by message.
std::vector<std::uint16_t> first_sequences(const std::vector<std::uint32_t>& sizes) {
    std::vector<std::uint16_t> out;
    std::uint16_t sequence = 0;
    for (std::uint32_t s : sizes) {
        out.push_back(sequence);
        sequence = static_cast<std::uint16_t>(sequence + 16 * QEL_multicast::udp::message_cut(12 + s).groups);
    }
    return out;
}

TEST(UdpTransport, LostDatagramsWithoutParityDropOnlyTheirMessage) {
    std::vector<std::uint32_t> sizes = message_sizes(80, 5);
    for (auto& s : sizes) s %= std::min<std::uint32_t>(60000, largest_in(lossless_groups()));
    const auto starts = first_sequences(sizes);
    // Two datagrams of one group, and a single one (no parity is sent), each
    // lose their message.
    const std::set<std::size_t> victims = {10, 33, 61};
    std::set<std::uint16_t> dropped;
    dropped.insert(starts[10] + 3);
    dropped.insert(starts[10] + 11);
    dropped.insert(starts[33]);
    dropped.insert(static_cast<std::uint16_t>(starts[61] + 14));
    checking_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 7, {}}, &sink,
                     [&dropped](const std::uint8_t* d, std::size_t) {
                         return dropped.count(QEL_multicast::udp::read_sequence(d)) != 0;
                     });
    ASSERT_FALSE(receiver.failed());
    send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), receiver.local_port(), 7, {}});
    const std::string failure = send_all(sender, sink, sizes, std::min<std::uint64_t>(40, lossless_groups()));
    EXPECT_TRUE(failure.empty()) << failure;
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (!victims.count(i)) expected.push_back(i);
    EXPECT_EQ(sink.delivered(), expected);
    EXPECT_EQ(sink.bad(), 0u);
}

// A raw socket that plays a sender which does send parity.
struct raw_sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    explicit raw_sender(std::uint16_t port) {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
    }
    ~raw_sender() { ::close(fd); }
    void send(const bytes& d) const {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

TEST(UdpTransport, ParityRebuildsOneLostDatagramPerGroupDespiteDuplicatesAndReordering) {
    checking_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 99, {}}, &sink);
    ASSERT_FALSE(receiver.failed());
    raw_sender out(receiver.local_port());
    std::mt19937 random(314);
    std::vector<std::uint32_t> sizes = message_sizes(300, 9);
    for (auto& s : sizes) s %= 200000;
    std::uint16_t sequence = 0;
    std::size_t rebuilt = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto message = make_message(i, sizes[i]);
        auto groups = encode(*message, sequence, 99);
        for (auto& g : groups) {
            std::vector<int> order;
            const int lost = static_cast<int>(random() % 15);
            for (int p = 0; p < 16; ++p)
                if (p != lost) order.push_back(p);
            ++rebuilt;
            std::shuffle(order.begin(), order.end(), random);
            order.push_back(order[random() % order.size()]);  // one duplicate per group
            for (int p : order) out.send(g.datagrams[p]);
        }
        ASSERT_TRUE(sink.wait_past(static_cast<std::int64_t>(i), 30s)) << "message " << i;
    }
    EXPECT_EQ(all_in_order(sink, sizes.size()), "");
    EXPECT_GT(rebuilt, sizes.size());
}

// The decode thread is held inside the loss seam while datagrams keep
// arriving: the ring takes 1024 of them and drops the rest. Each burst is
// taken off the socket before the next is sent, so that none is lost before
// the ring however slowly the receiver runs.
TEST(UdpTransport, FullRingDropsTheNextDatagram) {
    std::atomic<int> seen{0};
    std::atomic<bool> hold{true};
    checking_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 5, {}}, &sink,
                     [&](const std::uint8_t*, std::size_t) {
                         if (seen.fetch_add(1) == 0)
                             while (hold.load()) std::this_thread::sleep_for(1ms);
                         return true;
                     });
    ASSERT_FALSE(receiver.failed());
    raw_sender out(receiver.local_port());
    bytes datagram(7);
    QEL_multicast::udp::write_header(datagram.data(), {1, 0, 5});
    out.send(datagram);
    for (int i = 0; i < 20000 && seen.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(seen.load(), 1);
    for (int burst = 0; burst < 11; ++burst) {
        for (int i = 0; i < 100; ++i) out.send(datagram);
        ASSERT_TRUE(qel::test::queues_drained("/proc/net/udp", receiver.local_port()));
    }
    // The receive loop handles one socket's datagrams in order: once the
    // second of two datagrams of another stream is taken, it is done with
    // everything before the first. They never reach the ring.
    bytes foreign(7);
    QEL_multicast::udp::write_header(foreign.data(), {1, 0, 6});
    for (int i = 0; i < 2; ++i) {
        out.send(foreign);
        ASSERT_TRUE(qel::test::queues_drained("/proc/net/udp", receiver.local_port()));
    }
    hold = false;
    for (int i = 0; i < 20000 && seen.load() < 1025; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(seen.load(), 1 + 1024);
}

// Several threads queue on one sender; each thread's messages arrive in its order.
TEST(UdpTransportConcurrency, SeveralThreadsShareOneSender) {
    constexpr int threads = 4, per_thread = 60;
    checking_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 11, {}}, &sink);
    ASSERT_FALSE(receiver.failed());
    std::atomic<int> completions{0};
    send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), receiver.local_port(), 11, {}});
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            send::packetize cut;
            for (int i = 0; i < per_thread; ++i) {
                const std::uint64_t index = static_cast<std::uint64_t>(t) * 1000 + i;
                auto message = make_message(index, static_cast<std::uint32_t>((i * 997) % 30000));
                // Shared with the completion: on a crowded machine it may come after this wait.
                const auto done = std::make_shared<std::atomic<bool>>(false);
                sender(packetize_one(cut, *message), {1, 0}, [message, &completions, done](bool ok) {
                    completions += ok;
                    *done = true;
                });
                // At most one message per thread in flight, end to end: datagrams are
                // best effort, and a receiver slowed down by a sanitizer on a loaded
                // machine must not lose them to a full socket buffer.
                for (int k = 0; k < 2000 && !done->load(); ++k) std::this_thread::sleep_for(1ms);
                auto arrived = [&] {
                    const auto got = sink.delivered();
                    return std::find(got.begin(), got.end(), index) != got.end();
                };
                for (int k = 0; k < 2000 && !arrived(); ++k) std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int i = 0; i < 3000 && sink.delivered().size() < threads * per_thread; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(completions.load(), threads * per_thread);
    const auto delivered = sink.delivered();
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(sink.bad(), 0u);
    std::vector<std::int64_t> last(threads, -1);
    for (std::uint64_t index : delivered) {
        const auto t = index / 1000;
        ASSERT_LT(t, static_cast<std::uint64_t>(threads));
        EXPECT_GT(static_cast<std::int64_t>(index % 1000), last[t]);
        last[t] = static_cast<std::int64_t>(index % 1000);
    }
}

bool receive_answer(int fd, std::uint8_t* answer, std::size_t size, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    return ::recv(fd, answer, size, 0) == static_cast<ssize_t>(size);
}

TEST(UdpTransport, HostileDatagramsAreDroppedAndHelloIsStillAnswered) {
    checking_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 0xCAFE, {}}, &sink);
    ASSERT_FALSE(receiver.failed());
    raw_sender out(receiver.local_port());
    std::mt19937 random(4242);
    std::uint16_t sequence = 0;
    // A whole message of another stream never arrives.
    for (auto& g : encode(*make_message(1000, 100), sequence, 0xCAFF))
        for (int p = 0; p < 15; ++p) out.send(g.datagrams[p]);
    for (int n = 0; n < 7; ++n) out.send(bytes(n, 0xFF));  // too short
    for (std::uint8_t flags : {5, 8, 0x84, 255}) {         // undefined flags, the stop marker's among them
        bytes d(7 + random() % 100, 0);
        QEL_multicast::udp::write_header(d.data(), {16, flags, 0xCAFE});
        out.send(d);
    }
    for (int k = 0; k < 2000; ++k) {
        bytes d(7 + random() % 2000);
        for (auto& b : d) b = static_cast<std::uint8_t>(random());
        d[2] &= (k % 2) ? 3 : 0xFF;
        QEL_multicast::udp::write_header(d.data(), {QEL_multicast::udp::read_sequence(d.data()), d[2], 0xCAFE});
        out.send(d);
        if (k % 200 == 0) std::this_thread::sleep_for(1ms);
    }
    // After a silence the window starts again from the next datagram. The
    // hello's answer shows that everything before it was handled; the sleep is
    // well past the receiver's idle time.
    std::uint8_t hello[7];
    QEL_multicast::udp::make_hello(hello, 0xCAFE);
    out.send(bytes(hello, hello + 7));
    std::uint8_t answer[7];
    ASSERT_TRUE(receive_answer(out.fd, answer, sizeof answer, 30000));
    std::this_thread::sleep_for(1500ms);
    sequence = 40000;
    for (auto& g : encode(*make_message(0, 3000), sequence, 0xCAFE))
        for (int p = 0; p < 15; ++p) out.send(g.datagrams[p]);
    ASSERT_TRUE(sink.wait_past(0, 30s));
    EXPECT_EQ(sink.delivered(), std::vector<std::uint64_t>{0});

    out.send(bytes(hello, hello + 7));
    ASSERT_TRUE(receive_answer(out.fd, answer, sizeof answer, 30000));
    qel::reference::unscramble_message(answer, 7, 0, 1);
    EXPECT_EQ(bytes(answer, answer + 7), bytes(hello, hello + 7));
}

// A sender says hello (sequence 0x8000) before its first data after a
// silence; the data that follows, numbered just below 0x8000 here, must not
// be judged against the hello's sequence.
TEST(UdpTransport, HelloAfterASilenceLeavesTheWindowToTheData) {
    checking_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 0xD00D, {}}, &sink);
    ASSERT_FALSE(receiver.failed());
    raw_sender out(receiver.local_port());
    // Longer than the receiver's idle time, so the hello is the first datagram after a silence.
    std::this_thread::sleep_for(700ms);
    std::uint8_t hello[7];
    QEL_multicast::udp::make_hello(hello, 0xD00D);
    out.send(bytes(hello, hello + 7));
    std::uint8_t answer[7];
    ASSERT_TRUE(receive_answer(out.fd, answer, sizeof answer, 30000));
    std::uint16_t sequence = 0x7F80;
    for (std::uint64_t i = 0; i < 2; ++i)
        for (auto& g : encode(*make_message(i, 20000), sequence, 0xD00D))
            for (int p = 0; p < 15; ++p) out.send(g.datagrams[p]);
    ASSERT_TRUE(sink.wait_past(1, 30s));
    EXPECT_EQ(all_in_order(sink, 2), "");
}

// A wait that keeps failing (here: the loop watches more descriptors than the process may now
// have) is reported once and tried again after pauses rather than every millisecond; once it
// works again the receiver takes datagrams as before.
TEST(UdpTransport, AWaitThatKeepsFailingIsReportedOnceAndRetried) {
    EXPECT_TRUE(qel::test::run_in_child([]() -> std::string {
        std::atomic<int> reports{0};
        trace_set_handler([&](const char* text) {
            if (std::string_view(text).starts_with("[qel:udp] Socket receive error")) ++reports;
        });
        rlimit saved{};
        QEL_CHILD_CHECK(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
        // Whatever the outcome, the limit is back before anything reports it.
        struct restore_limit {
            const rlimit& saved;
            ~restore_limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
        };
        std::atomic<int> seen{0};
        const auto wait_until = [](const std::function<bool()>& done) {
            for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
            return done();
        };
        std::string failure = [&]() -> std::string {
            checking_sink sink;
            receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 5, {}}, &sink,
                             [&](const std::uint8_t*, std::size_t) {
                                 ++seen;
                                 return true;
                             });
            QEL_CHILD_CHECK(!receiver.failed());
            raw_sender out(receiver.local_port());
            bytes datagram(7);
            QEL_multicast::udp::write_header(datagram.data(), {1, 0, 5});
            // The loop is running.
            out.send(datagram);
            QEL_CHILD_CHECK(wait_until([&] { return seen.load() == 1; }));
            {
                const restore_limit restore{saved};
                rlimit one = saved;
                one.rlim_cur = 1;
                QEL_CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &one) == 0);
                // Wakes the loop if it waits; its next wait fails, and every one after it.
                out.send(datagram);
                QEL_CHILD_CHECK(wait_until([&] { return reports.load() > 0; }));
                std::this_thread::sleep_for(300ms);
                QEL_CHILD_CHECK(reports.load() == 1);
            }
            out.send(datagram);
            QEL_CHILD_CHECK(wait_until([&] { return seen.load() == 3; }));
            return {};
        }();
        trace_set_handler(nullptr);
        return failure;
    }));
}

TEST(UdpTransport, ReceiverOnATakenPortFails) {
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    checking_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), ntohs(address.sin_port), 1, {}}, &sink);
    EXPECT_TRUE(receiver.failed());
    receive multicast_v6(receive::config_multicast_type{asio::ip::make_address("ff02::1"), 0, 1}, &sink);
    EXPECT_TRUE(multicast_v6.failed());
    ::close(holder);
}

TEST(UdpTransport, SenderRefusesHopsAboveTheLimitAndCompletesQueuedMessagesOnDestruction) {
    EXPECT_THROW(send(send::config_multicast_type{asio::ip::make_address("239.1.2.3"), 5000, 1, {}, 256}),
                 std::out_of_range);

    // Nobody listens: the datagrams go nowhere, but every completion runs once.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    std::atomic<int> completions{0};
    auto message = make_message(0, 300000);
    {
        send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), ntohs(address.sin_port), 1, {}});
        send::packetize cut;
        for (int i = 0; i < 6; ++i) {
            sender(packetize_one(cut, *message), {1, 0}, [&completions](bool ok) { completions += ok ? 1 : 100; });
        }
    }
    EXPECT_EQ(completions.load(), 6);
    ::close(holder);
}

TEST(UdpTransport, CopyingEntryPointSendsTheSourcesBytes) {
    struct source final : send::buffer_source_t {
        std::shared_ptr<bytes> data;
        std::size_t at = 0;
        bool ended = false;
        std::size_t size() override { return data->size(); }
        std::size_t read(void* to, std::size_t maximum) override {
            const std::size_t n = std::min<std::size_t>({maximum, 1000, data->size() - at});
            std::memcpy(to, data->data() + at, n);
            at += n;
            return n;
        }
        void end() override { ended = true; }
    };
    checking_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 3, {}}, &sink);
    std::atomic<int> done{0};
    send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), receiver.local_port(), 3, {}});
    for (std::uint64_t i = 0; i < 3; ++i) {
        source s;
        s.data = make_message(i, static_cast<std::uint32_t>(i * 50000));
        EXPECT_TRUE(sender(s, {1, 0}, [&done](bool ok) { done += ok; }));
        EXPECT_TRUE(s.ended);
    }
    ASSERT_TRUE(sink.wait_past(2, 30s));
    EXPECT_EQ(all_in_order(sink, 3), "");
    for (int i = 0; i < 1000 && done.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 3);
}

// A unicast receiver that is not on this machine: the sender says hello from
// each interface and uses the paths that answer.
TEST(UdpTransportNetns, HelloAnswersAddDestinations) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::string failure =
            qel::test::run_commands({"ip link set lo up", "ip link add qv0 type veth peer name qv1",
                                     "ip addr add 10.9.0.1/24 dev qv0", "ip link set qv0 up", "ip link set qv1 up"});
        if (!failure.empty()) return failure;
        // Port 7960 of the interface is taken: the hello socket moves to 7961.
        const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x0A090001);
        a.sin_port = htons(7960);
        QEL_CHILD_CHECK(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);

        send sender(send::config_unicast_type{asio::ip::make_address("10.9.0.2"), 6000, 0x51, {}});
        QEL_CHILD_CHECK(!sender.failed());
        QEL_CHILD_CHECK(sender.destination_count() == 0);

        // The receiver's stand-in answers from 10.9.0.1 to the hello socket,
        // from the port the stream was asked on, as a receiver does; a
        // stranger beside it answers from another port.
        const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        a.sin_port = htons(6000);
        QEL_CHILD_CHECK(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
        a.sin_port = 0;
        QEL_CHILD_CHECK(::bind(stranger, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        sockaddr_in hello_socket = a;
        hello_socket.sin_port = htons(7961);
        auto answer = [&](std::uint32_t stream, std::uint8_t flags, bool scrambled, int from = -1) {
            std::uint8_t d[7];
            QEL_multicast::udp::write_header(d, {0x8000, flags, stream});
            if (scrambled) qel::reference::scramble_message(d, 7, 7961, 1);
            ::sendto(from < 0 ? peer : from, d, 7, 0, reinterpret_cast<sockaddr*>(&hello_socket), sizeof hello_socket);
        };
        answer(0x52, 4, true);            // another stream
        answer(0x51, 5, false);           // not a hello
        answer(0x51, 4, true, stranger);  // not from the port the receiver offered
        std::this_thread::sleep_for(200ms);
        QEL_CHILD_CHECK(sender.destination_count() == 0);
        answer(0x51, 4, true);
        answer(0x51, 4, false);  // the same path again
        for (int i = 0; i < 2000 && sender.destination_count() == 0; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        QEL_CHILD_CHECK(sender.destination_count() == 1);

        // The path is used once measured: its prober's hello, from a port of
        // its own, is answered as a receiver answers it.
        std::uint8_t datagram[1500];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        auto next = [&]() -> ssize_t {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) return -1;
            from_length = sizeof from;
            return ::recvfrom(peer, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        };
        QEL_CHILD_CHECK(next() == 7 && datagram[2] == QEL_multicast::udp::flag_hello);
        QEL_CHILD_CHECK(QEL_multicast::udp::read_stream_id(datagram) == 0x51 && ntohs(from.sin_port) != 7961);
        QEL_multicast::udp::write_header(datagram, {0x8000, QEL_multicast::udp::flag_hello, 0x51});
        qel::reference::scramble_message(datagram, 7, ntohs(from.sin_port), 1);
        ::sendto(peer, datagram, 7, 0, reinterpret_cast<sockaddr*>(&from), from_length);
        for (int i = 0; i < 2000 && sender.paths_in_use() == 0; ++i) std::this_thread::sleep_for(10ms);
        QEL_CHILD_CHECK(sender.paths_in_use() == 1);

        // Messages now go to the answering path; its prober's later hellos
        // may come between them.
        send::packetize cut;
        auto message = make_message(0, 100);
        std::atomic<bool> completed{false};
        sender(packetize_one(cut, *message), {1, 0}, [message, &completed](bool) { completed = true; });
        int count = 0;
        for (int k = 0; count < 15 && k < 100; ++k) {
            const ssize_t n = next();
            if (n < 0) break;
            QEL_CHILD_CHECK(n >= 7 && QEL_multicast::udp::read_stream_id(datagram) == 0x51);
            if (datagram[2] == QEL_multicast::udp::flag_hello) continue;
            QEL_CHILD_CHECK(QEL_multicast::udp::read_sequence(datagram) == count);
            ++count;
        }
        QEL_CHILD_CHECK(count == 15);
        for (int i = 0; i < 2000 && !completed.load(); ++i) std::this_thread::sleep_for(10ms);
        QEL_CHILD_CHECK(completed.load());
        ::close(peer);
        ::close(stranger);
        ::close(taken);
        return {};
    }));
}

// A second machine for the namespace tests: a thread in a network namespace
// of its own that runs the jobs it is given there, one at a time (sockets
// belong to the namespace they were made in, wherever they are used later).
class machine_thread {
  public:
    machine_thread() : thread_([this] { serve(); }) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 30s, [&] { return started_; })) failure_ = "the machine's thread did not start";
    }
    ~machine_thread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    machine_thread(const machine_thread&) = delete;
    machine_thread& operator=(const machine_thread&) = delete;

    // Empty when the machine runs.
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    // What `ip link set DEV netns ...` takes.
    std::string netns() {
        std::lock_guard lock(mutex_);
        return std::to_string(tid_);
    }
    // Runs the job on the machine; what it returned.
    std::string run(std::function<std::string()> job) {
        std::unique_lock lock(mutex_);
        job_ = std::move(job);
        done_ = false;
        changed_.notify_all();
        if (!changed_.wait_for(lock, 120s, [&] { return done_; })) return "the machine did not finish its job";
        return result_;
    }

  private:
    void serve() {
        const bool own = ::unshare(CLONE_NEWNET) == 0;
        std::unique_lock lock(mutex_);
        tid_ = static_cast<pid_t>(::gettid());
        if (!own) failure_ = "unshare in the machine's thread failed";
        started_ = true;
        changed_.notify_all();
        while (own) {
            changed_.wait(lock, [&] { return stopping_ || job_; });
            if (stopping_) return;
            auto job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            std::string result = job();
            lock.lock();
            result_ = std::move(result);
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, stopping_ = false, done_ = false;
    pid_t tid_ = 0;
    std::string failure_, result_;
    std::function<std::string()> job_;
    std::thread thread_;
};

// A socket bound to `address` and `port` (0: any), for the stand-ins of the tests below.
int bound_socket(const char* address, std::uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in endpoint_of(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A sender limited to some adapters takes paths only to receiver addresses on
// their subnets, or to the address it was given: to another, its datagrams
// would leave by an adapter it must not use.
TEST(UdpTransportNetns, ASenderLimitedToSomeAdaptersTakesPathsOnTheirSubnetsOnly) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::string failure =
            qel::test::run_commands({"ip link set lo up", "ip link add qv0 type veth peer name qv1",
                                     "ip addr add 10.9.0.1/24 dev qv0", "ip addr add 10.8.0.1/24 dev qv0",
                                     "ip addr add 10.8.0.7/24 dev qv0", "ip link set qv0 up", "ip link set qv1 up"});
        if (!failure.empty()) return failure;
        const subnet_entry allowed{asio::ip::make_address("10.9.0.1"), asio::ip::make_address("255.255.255.0")};
        send sender(send::config_unicast_type{asio::ip::make_address("10.8.0.7"), 6000, 0x53, {allowed}});
        QEL_CHILD_CHECK(!sender.failed());
        // Receivers' stand-ins: off the subnet, on it, and at the address given.
        const int outside = bound_socket("10.8.0.1", 6000), inside = bound_socket("10.9.0.1", 6000),
                  given = bound_socket("10.8.0.7", 6000);
        QEL_CHILD_CHECK(outside >= 0 && inside >= 0 && given >= 0);
        const sockaddr_in hello_socket = endpoint_of("10.9.0.1", 7960);
        for (int fd : {outside, inside, given}) {
            std::uint8_t d[7];
            QEL_multicast::udp::write_header(d, {0x8000, QEL_multicast::udp::flag_hello, 0x53});
            qel::reference::scramble_message(d, 7, 7960, 1);
            ::sendto(fd, d, 7, 0, reinterpret_cast<const sockaddr*>(&hello_socket), sizeof hello_socket);
        }
        // A path taken is measured at once: its prober says hello to the
        // stand-in. The answers are taken in order, so once the last
        // stand-in has its hello, the others have theirs if they ever will.
        pollfd p{given, POLLIN, 0};
        QEL_CHILD_CHECK(::poll(&p, 1, 30000) == 1);
        std::uint8_t d[16];
        QEL_CHILD_CHECK(::recv(inside, d, sizeof d, MSG_DONTWAIT) == 7 && d[2] == QEL_multicast::udp::flag_hello);
        QEL_CHILD_CHECK(::recv(outside, d, sizeof d, MSG_DONTWAIT) < 0);
        QEL_CHILD_CHECK(sender.destination_count() == 2);
        for (int fd : {outside, inside, given}) ::close(fd);
        return {};
    }));
}

// The paths a stream may hold are bounded: a local address takes at most
// eight receiver addresses, however many answer from the offered port.
TEST(UdpTransportNetns, AnswersFromMoreReceiverAddressesThanTheBoundAddNoMorePaths) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::string failure =
            qel::test::run_commands({"ip link set lo up", "ip link add qv0 type veth peer name qv1",
                                     "ip addr add 10.9.0.1/24 dev qv0", "ip link set qv0 up", "ip link set qv1 up"});
        if (!failure.empty()) return failure;
        send sender(send::config_unicast_type{asio::ip::make_address("10.9.0.2"), 6000, 0x54, {}});
        QEL_CHILD_CHECK(!sender.failed());
        // Twelve addresses answer, each from the port the stream is asked on.
        std::vector<int> answering;
        for (int i = 0; i < 12; ++i) {
            const std::string address = "10.9.0." + std::to_string(10 + i);
            const std::string add = "ip addr add " + address + "/24 dev qv0";
            failure = qel::test::run_commands({add.c_str()});
            if (!failure.empty()) return failure;
            answering.push_back(bound_socket(address.c_str(), 6000));
            QEL_CHILD_CHECK(answering.back() >= 0);
        }
        const sockaddr_in hello_socket = endpoint_of("10.9.0.1", 7960);
        for (int fd : answering) {
            std::uint8_t d[7];
            QEL_multicast::udp::write_header(d, {0x8000, QEL_multicast::udp::flag_hello, 0x54});
            ::sendto(fd, d, 7, 0, reinterpret_cast<const sockaddr*>(&hello_socket), sizeof hello_socket);
        }
        // Each path taken says hello to its address at once: once the last
        // address that gets one has it, every path that will be is there.
        std::size_t greeted = 0;
        for (int k = 0; k < 3000 && greeted < 8; ++k) {
            greeted = 0;
            for (int fd : answering) {
                pollfd p{fd, POLLIN, 0};
                greeted += ::poll(&p, 1, 0) == 1 ? 1 : 0;
            }
            if (greeted < 8) std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(300ms);
        const std::size_t paths = sender.destination_count();
        for (int fd : answering) ::close(fd);
        if (paths != 8) return "paths " + std::to_string(paths) + ", expected eight";
        return {};
    }));
}

// A receiver limited to some adapters listens and answers hellos on those
// only (and on loopback, for a sender on its machine): a datagram to another
// of its addresses is refused, and no answer comes from one. Unlimited, it
// listens on every adapter as before. The hellos come from a second machine
// joined to the receiver's by two links.
TEST(UdpTransportNetns, AReceiverLimitedToSomeAdaptersListensAndAnswersOnThoseOnly) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        machine_thread sender;
        if (!sender.failure().empty()) return sender.failure();
        const std::string first_link = "ip link add qa0 type veth peer name qa1 netns " + sender.netns();
        const std::string second_link = "ip link add qb0 type veth peer name qb1 netns " + sender.netns();
        std::string failure = qel::test::run_commands(
            {"ip link set lo up", first_link.c_str(), "ip addr add 10.71.1.1/24 dev qa0", "ip link set qa0 up",
             second_link.c_str(), "ip addr add 10.71.2.1/24 dev qb0", "ip link set qb0 up"});
        if (failure.empty())
            failure = sender.run([] {
                return qel::test::run_commands({"ip link set lo up", "ip addr add 10.71.1.2/24 dev qa1",
                                                "ip link set qa1 up", "ip addr add 10.71.2.2/24 dev qb1",
                                                "ip link set qb1 up"});
            });
        if (!failure.empty()) return failure;
        const auto mask = asio::ip::make_address("255.255.255.0");
        const subnet_entry first{asio::ip::make_address("10.71.1.1"), mask};
        const subnet_entry second{asio::ip::make_address("10.71.2.1"), mask};
        struct row {
            const char* name;
            std::vector<subnet_entry> allowed;
            bool second_listens;
        };
        for (const row& r : {row{"limited to the first", {first}, false}, row{"limited to both", {first, second}, true},
                             row{"every adapter", {}, true}}) {
            checking_sink sink;
            receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 0x77, r.allowed}, &sink);
            if (receiver.failed()) return std::string(r.name) + ": receiver failed";
            const std::uint16_t port = receiver.local_port();
            // A hello to each address, from a socket connected to it: an answer, or the refusal.
            for (const char* address : {"10.71.1.1", "10.71.2.1"}) {
                const std::string heard = sender.run([&]() -> std::string {
                    std::uint8_t hello[7];
                    QEL_multicast::udp::make_hello(hello, 0x77);
                    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    const sockaddr_in to = endpoint_of(address, port);
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    ::send(fd, hello, sizeof hello, 0);
                    pollfd p{fd, POLLIN, 0};
                    std::string out = "nothing";
                    if (::poll(&p, 1, 30000) == 1) {
                        std::uint8_t answer[16];
                        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
                        out = n == 7 ? "answered" : (n < 0 && errno == ECONNREFUSED ? "refused" : "other");
                    }
                    ::close(fd);
                    return out;
                });
                const bool listens = std::string_view(address) == "10.71.1.1" || r.second_listens;
                if (heard != (listens ? "answered" : "refused"))
                    return std::string(r.name) + ": " + heard + " at " + address;
            }
            // A hello from the second link's far end to the first address: the
            // answer comes from an address the receiver may use.
            const std::string source = sender.run([&]() -> std::string {
                std::uint8_t hello[7];
                QEL_multicast::udp::make_hello(hello, 0x77);
                const int fd = bound_socket("10.71.2.2");
                const sockaddr_in to = endpoint_of("10.71.1.1", port);
                ::sendto(fd, hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                pollfd p{fd, POLLIN, 0};
                std::string out = "nowhere";
                sockaddr_in from{};
                socklen_t length = sizeof from;
                std::uint8_t answer[16];
                if (::poll(&p, 1, 30000) == 1 &&
                    ::recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &length) == 7) {
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                    out = text;
                }
                ::close(fd);
                return out;
            });
            if (source != "10.71.1.1" && !(r.second_listens && source == "10.71.2.1"))
                return std::string(r.name) + ": the answer came from " + source;
        }
        return {};
    }));
}

// A receiver that knows its sender's address takes the stream's datagrams from that address; from
// another address, while the sender sends, only those that go on with the sender's numbering (a
// sender whose datagrams leave by several addresses, as behind a NAT with a pool of them): a
// stranger's hello goes unanswered, and a stranger's message numbered a little ahead of the
// stream (where the window would take it at once from the sender) is dropped, though it carries
// the stream's id; messages that go on from where the sender's own address left are taken at
// once, from the other address and back; where both addresses send datagrams of one number, the
// sender's address wins. Another address that does not go on with the numbering is taken once
// the known address has been quiet for half a second, and no sooner. Three addresses of one
// machine play the sender, its other address and the stranger.
TEST(UdpTransportNetns, DatagramsFromAnotherAddressThanTheSendersAreTakenOnlyWhereTheyGoOnWithItsNumbering) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::string failure =
            qel::test::run_commands({"ip link set lo up", "ip link add qs0 type veth peer name qs1",
                                     "ip addr add 10.81.7.1/24 dev qs0", "ip addr add 10.81.7.2/24 dev qs0",
                                     "ip addr add 10.81.7.3/24 dev qs0", "ip link set qs0 up", "ip link set qs1 up"});
        if (!failure.empty()) return failure;
        // The receiver's log, where what it drops is said once.
        char logs[] = "/tmp/qel-udp-sources-XXXXXX";
        QEL_CHILD_CHECK(::mkdtemp(logs) != nullptr);
        qel::test::isolate_with_settings(logs, {{"qel.log.enable", "true"}});
        qel::test::reload_configuration();
        constexpr std::uint32_t id = 0x5151;
        checking_sink sink;
        receive::config_unicast_type config{asio::ip::address_v4::any(), 0, id, {}};
        config.sender = asio::ip::make_address("10.81.7.1");
        receive receiver(config, &sink);
        QEL_CHILD_CHECK(!receiver.failed());
        const int sender = bound_socket("10.81.7.1"), other = bound_socket("10.81.7.2"),
                  stranger = bound_socket("10.81.7.3");
        QEL_CHILD_CHECK(sender >= 0 && other >= 0 && stranger >= 0);
        const sockaddr_in to = endpoint_of("10.81.7.1", receiver.local_port());
        const auto send_to = [&](int fd, const bytes& d) {
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        };
        std::uint16_t sequence = 0x1000;
        // A message at the stream's next sequence numbers plus `ahead`; only a message at the next
        // ones moves them on. `datagrams` of its first group only, where fewer than 15.
        const auto send_message = [&](int fd, std::uint64_t index, std::uint16_t ahead = 0, int datagrams = 15) {
            std::uint16_t at = static_cast<std::uint16_t>(sequence + ahead);
            for (auto& g : encode(*make_message(index, 3000), at, id))
                for (int p = 0; p < datagrams; ++p) send_to(fd, g.datagrams[p]);
            if (ahead == 0 && datagrams == 15) sequence = at;
        };
        bytes hello(7);
        QEL_multicast::udp::make_hello(hello.data(), id);
        std::uint8_t answer[7];

        // The stranger's hello and message come first; once the sender's own hello is answered
        // and its message after them delivered, they were handled.
        send_to(stranger, hello);
        send_to(sender, hello);
        QEL_CHILD_CHECK(receive_answer(sender, answer, sizeof answer, 30000));
        QEL_CHILD_CHECK(::recv(stranger, answer, sizeof answer, MSG_DONTWAIT) < 0);
        send_message(sender, 0);
        send_message(stranger, 1000, 64);
        send_message(sender, 1);
        QEL_CHILD_CHECK(sink.wait_past(1, 30s));
        QEL_CHILD_CHECK((sink.delivered() == std::vector<std::uint64_t>{0, 1}));

        // The sender's datagrams leave by its other address, and come back: each message is taken
        // as it comes. Of a number both send, the sender's address is believed: the other
        // address's first datagrams of a message (whose contents are another message's) give way.
        send_message(other, 2);
        send_message(other, 3);
        send_message(sender, 4);
        send_message(other, 999, 0, 10);
        // The sender's address is heard last no sooner than this.
        const auto quiet_from = std::chrono::steady_clock::now();
        send_message(sender, 5);
        QEL_CHILD_CHECK(sink.wait_past(5, 30s));
        QEL_CHILD_CHECK((sink.delivered() == std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));

        // The other address goes far from the numbering: taken once the sender's address has
        // been quiet for half a second, and no sooner.
        sequence = static_cast<std::uint16_t>(sequence + 5008);
        for (std::uint64_t index = 6; sink.highest() < 6 && index < 2000; ++index) {
            send_message(other, index);
            sink.wait_past(6, 50ms);
        }
        QEL_CHILD_CHECK(sink.highest() >= 6);
        QEL_CHILD_CHECK(std::chrono::steady_clock::now() - quiet_from >=
                        std::chrono::nanoseconds(QEL_multicast::details::source_filter::sender_quiet_ns));

        // The known address again: the other one is dropped from then on where it does not go on
        // with the numbering.
        const std::int64_t back = sink.highest() + 1;
        send_message(sender, back);
        send_message(other, back + 1, 64);
        send_message(sender, back + 2);
        QEL_CHILD_CHECK(sink.wait_past(back + 2, 30s));
        const auto delivered = sink.delivered();
        QEL_CHILD_CHECK(
            (std::vector<std::uint64_t>(delivered.end() - 2, delivered.end()) ==
             std::vector<std::uint64_t>{static_cast<std::uint64_t>(back), static_cast<std::uint64_t>(back) + 2}));
        QEL_CHILD_CHECK(sink.bad() == 0);
        for (int fd : {sender, other, stranger}) ::close(fd);
        // A warning is written out at once.
        const std::string log_file = std::string(logs) + "/qel_log_" + std::to_string(::getpid()) + ".txt";
        std::string said;
        for (int attempt = 0; attempt < 500 && said.find("are dropped") == std::string::npos; ++attempt) {
            std::this_thread::sleep_for(10ms);
            std::ifstream in(log_file);
            said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::size_t first =
            said.find("UDP datagrams of a stream from 10.81.7.3 are dropped: its sender is at 10.81.7.1");
        QEL_CHILD_CHECK(first != std::string::npos);
        QEL_CHILD_CHECK(said.find("UDP datagrams of a stream", first + 1) == std::string::npos);
        std::system(("rm -rf " + std::string(logs)).c_str());
        return {};
    }));
}

// What a receiver's sockets hold when its loop falls behind is taken in the
// order it arrived, not socket by socket: a sender's paths end on several of
// them, and an older message taken after a newer one would be dropped. The
// receiver's threads are kept off the processor (on one of their own, by a
// real-time thread that spins there) while an older message arrives on its
// last socket and a newer one on an earlier socket.
TEST(UdpTransportNetns, WhatSeveralSocketsHoldIsTakenInArrivalOrder) {
    QEL_SKIP_WITHOUT_NETNS();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpus[2] = {-1, -1};
    for (int c = 0, found = 0; c < CPU_SETSIZE && found < 2; ++c)
        if (CPU_ISSET(c, &allowed)) cpus[found++] = c;
    if (cpus[1] < 0) GTEST_SKIP() << "needs two processors";
    EXPECT_TRUE(qel::test::run_in_netns([&]() -> std::string {
        std::string failure = qel::test::run_commands(
            {"ip link set lo up", "ip link add qa0 type veth peer name qa1", "ip addr add 10.72.1.1/24 dev qa0",
             "ip link set qa0 up", "ip link set qa1 up", "ip link add qb0 type veth peer name qb1",
             "ip addr add 10.72.2.1/24 dev qb0", "ip link set qb0 up", "ip link set qb1 up"});
        if (!failure.empty()) return failure;
        checking_sink sink;
        receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 0x78, {}}, &sink);
        if (receiver.failed()) return "receiver failed";
        auto on = [](int cpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            return set;
        };
        // Every thread of this process but this one goes to the first processor.
        const cpu_set_t held = on(cpus[0]), free = on(cpus[1]);
        QEL_CHILD_CHECK(::sched_setaffinity(0, sizeof free, &free) == 0);
        const pid_t self = static_cast<pid_t>(::gettid());
        std::atomic<int> spinning{0};  // 1: spinning, -1: could not
        std::atomic<bool> stop{false};
        std::thread spinner([&] {
            sched_param priority{};
            priority.sched_priority = 1;
            if (::sched_setaffinity(0, sizeof held, &held) != 0 ||
                ::sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
                spinning = -1;
                return;
            }
            spinning = 1;
            // Bounded: a second at most, well inside what the kernel leaves real-time threads.
            const auto until = std::chrono::steady_clock::now() + 800ms;
            while (!stop.load() && std::chrono::steady_clock::now() < until) {}
        });
        for (int i = 0; i < 5000 && spinning.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        if (spinning.load() != 1) {
            stop = true;
            spinner.join();
            std::printf("skipped: no real-time thread here\n");
            return {};
        }
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            while (const dirent* task = ::readdir(tasks)) {
                const pid_t tid = static_cast<pid_t>(std::atoi(task->d_name));
                if (tid > 0 && tid != self) ::sched_setaffinity(tid, sizeof held, &held);
            }
            ::closedir(tasks);
        }
        // The older message to the socket on 10.72.2.1, the newer to the one
        // on 10.72.1.1, which the receiver's loop watches first.
        const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::uint16_t sequence = 0;
        for (const char* address : {"10.72.2.1", "10.72.1.1"}) {
            const sockaddr_in to = endpoint_of(address, receiver.local_port());
            const std::uint64_t index = sequence / 16;
            for (auto& g : encode(*make_message(index, 3000), sequence, 0x78))
                for (int p = 0; p < 15; ++p)
                    ::sendto(out, g.datagrams[p].data(), g.datagrams[p].size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        ::close(out);
        stop = true;
        spinner.join();
        QEL_CHILD_CHECK(sink.wait_past(1, 30s));
        const auto delivered = sink.delivered();
        if (delivered != std::vector<std::uint64_t>{0, 1})
            return "delivered " + std::to_string(delivered.size()) + " messages, the first " +
                   std::to_string(delivered.empty() ? 99 : delivered.front());
        return {};
    }));
}

// What a receiver got of one stream of numbered messages 0 .. sent - 1.
struct stream_tally {
    std::size_t missing = 0;
    std::string which;  // the first few missing
    // Delivered after a newer one, or a second time: what a receiver takes for
    // a restarted sender.
    std::size_t out_of_order = 0;
    std::size_t corrupt = 0;
};

stream_tally tally(checking_sink& sink, std::size_t sent) {
    stream_tally t;
    const auto delivered = sink.delivered();
    std::set<std::uint64_t> distinct;
    for (std::size_t k = 0; k < delivered.size(); ++k) {
        if (k > 0 && delivered[k] <= delivered[k - 1]) ++t.out_of_order;
        if (delivered[k] < sent) distinct.insert(delivered[k]);
    }
    t.missing = sent - distinct.size();
    for (std::uint64_t i = 0, listed = 0; i < sent && listed < 5; ++i)
        if (!distinct.count(i)) t.which += (listed++ ? "," : " (") + std::to_string(i);
    if (!t.which.empty()) t.which += ")";
    t.corrupt = sink.bad();
    return t;
}

// How far a receiver has read a sender's stream: the furthest sequence
// number its decode thread has taken, counted on from the sender's first (0)
// past every wrap. Fed by the receiver's drop filter, which drops nothing.
class read_progress {
  public:
    receive::drop_filter_type filter() {
        return [this](const std::uint8_t* datagram, std::size_t) {
            const std::uint16_t sequence = QEL_multicast::udp::read_sequence(datagram);
            std::lock_guard lock(mutex_);
            // Every datagram under way lies within half the numbers of the furthest.
            const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - furthest_));
            if (!any_ || ahead > 0) furthest_ = any_ ? furthest_ + ahead : sequence;
            any_ = true;
            changed_.notify_all();
            return false;
        };
    }
    // Waits until the receiver has taken a datagram numbered `sequence` or
    // later, at most `limit`.
    bool wait_for(std::int64_t sequence, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return any_ && furthest_ >= sequence; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool any_ = false;
    std::int64_t furthest_ = 0;
};

// A 1080p60 video stream of numbered messages of 70-110 KB, one every 16.7 ms,
// for as long as `go_on(frame)` says; `also(frame)` sends what goes with each
// frame. A stream held up (a crowded machine) goes on from where it is rather
// than sending at once the frames it owes. Given how far its receiver has
// read, it keeps at most `frames_ahead` frames beyond that: a receiver kept
// from running for a while then loses nothing of it, so that a frame missing
// was lost on the way (a dead path, a crowded machine's queues), or dropped
// by the receiver for coming after a newer one (overtaken on a slower path),
// not for a receiver that could not keep up. A receiver that has not come
// as far as it is waited for within `longest_wait` is not waited for again:
// the stream goes on, and what the receiver misses counts as missing.
class video_stream {
  public:
    static constexpr std::size_t frames_ahead = 4;  // some 320 datagrams: well within the receiver's ring of 1024
    static constexpr auto longest_wait = 5s;

    explicit video_stream(send& sender, read_progress* progress = nullptr)
        : sender_(sender), progress_(progress), next_(std::chrono::steady_clock::now()) {}
    void run(const std::function<bool(std::size_t)>& go_on, const std::function<void(std::size_t)>& also = {}) {
        constexpr auto period = std::chrono::microseconds(16667);
        for (; go_on(frames_); ++frames_) {
            std::this_thread::sleep_until(next_);
            if (progress_ != nullptr && frames_ >= frames_ahead &&
                !progress_->wait_for(first_sequences_[frames_ - frames_ahead], longest_wait))
                progress_ = nullptr;
            next_ = std::max(next_ + period, std::chrono::steady_clock::now());
            auto picture = make_message(frames_, 70000 + random_() % 40000);
            first_sequences_.push_back(next_sequence_);
            // Fifteen datagrams and the parity's number for each group.
            next_sequence_ += 16 * static_cast<std::int64_t>(QEL_multicast::udp::message_cut(picture->size()).groups);
            sent_bytes_ += picture->size();
            sender_(packetize_one(cut_, *picture), {1, 0}, [picture](bool) {});
            if (also) also(frames_);
        }
    }
    std::size_t frames() const { return frames_; }
    std::uint64_t sent_bytes() const { return sent_bytes_; }

  private:
    send& sender_;
    read_progress* progress_;
    send::packetize cut_;
    std::mt19937 random_{1080};
    std::chrono::steady_clock::time_point next_;
    std::size_t frames_ = 0;
    std::vector<std::int64_t> first_sequences_;
    std::int64_t next_sequence_ = 0;
    std::uint64_t sent_bytes_ = 0;
};

// A sender's and a receiver's machine joined by two links: 10.61.1.0/24 on a
// veth pair, and 10.61.2.0/24 either on a second veth pair or through a relay
// that delays every packet by `delay` each way. The receiver is reached at its
// address on the second link, and gets a 1080p60 stream (video_stream):
// video messages of 70-110 KB and an audio message of 6,400 bytes (800
// stereo float samples) per frame, each on a sender and receiver of its own as
// a connection has them, for three seconds after both senders use a path they
// measured (ten seconds at most before that). All the audio must arrive, and
// every message in order (a crowded machine may lose one message a second).
// Over a slower second link, once both use a measured path, the sender must
// send no more than a tenth of the stream over it (what was queued before);
// over two alike links, it must come to use all four of its paths (on a
// crowded machine a good path may be out for a while, so the stream goes on,
// ten seconds at most, until they are). Failure text, or empty; `figures`
// says what arrived.
std::string two_path_stream(std::chrono::microseconds delay, bool relayed, std::string& figures) {
    constexpr std::uint32_t video_id = 0x7101, audio_id = 0x7102;
    constexpr std::size_t least_frames = 180, most_frames = 600;
    machine_thread far_end;
    if (!far_end.failure().empty()) return far_end.failure();
    const std::string there = " netns " + far_end.netns();
    const std::string direct = "ip link add qd0 type veth peer name qd1" + there;
    std::string failure = qel::test::run_commands({"ip link set lo up", direct.c_str()});
    if (!failure.empty()) return failure;
    std::unique_ptr<tun_relay> relay;
    if (relayed) {
        relay = std::make_unique<tun_relay>("qs0", "qs1", delay);
        if (!relay->failure().empty()) return relay->failure();
        const std::string move = "ip link set qs1" + there;
        failure = qel::test::run_commands({move.c_str()});
    } else {
        const std::string second = "ip link add qs0 type veth peer name qs1" + there;
        failure = qel::test::run_commands({second.c_str()});
    }
    if (failure.empty())
        failure = qel::test::run_commands({"ip addr add 10.61.1.1/24 dev qd0", "ip link set qd0 up",
                                           "ip addr add 10.61.2.1/24 dev qs0", "ip link set qs0 txqueuelen 20000 up"});
    if (!failure.empty()) return failure;

    checking_sink video_sink, audio_sink;
    read_progress video_read;
    std::unique_ptr<receive> video_receiver, audio_receiver;
    failure = far_end.run([&]() -> std::string {
        std::string result =
            qel::test::run_commands({"ip link set lo up", "ip addr add 10.61.1.2/24 dev qd1", "ip link set qd1 up",
                                     "ip addr add 10.61.2.2/24 dev qs1", "ip link set qs1 txqueuelen 20000 up"});
        if (!result.empty()) return result;
        video_receiver =
            std::make_unique<receive>(receive::config_unicast_type{asio::ip::address_v4::any(), 0, video_id, {}},
                                      &video_sink, video_read.filter());
        audio_receiver = std::make_unique<receive>(
            receive::config_unicast_type{asio::ip::address_v4::any(), 0, audio_id, {}}, &audio_sink);
        return video_receiver->failed() || audio_receiver->failed() ? "receiver failed" : "";
    });
    if (!failure.empty()) return failure;

    const auto receiver = asio::ip::make_address("10.61.2.2");
    send video(send::config_unicast_type{receiver, video_receiver->local_port(), video_id, {}});
    send audio(send::config_unicast_type{receiver, audio_receiver->local_port(), audio_id, {}});
    if (video.failed() || audio.failed()) return "sender failed";
    send::packetize audio_cut;
    std::uint64_t audio_bytes = 0;
    // When both first used a measured path: the frame, and the bytes sent and
    // relayed over the slower link until then.
    std::optional<std::size_t> measured_at;
    std::uint64_t sent_before = 0, relayed_before = 0;
    bool all_paths = false;
    video_stream stream(video, &video_read);
    stream.run(
        [&](std::size_t frame) {
            if (!measured_at && video.paths_in_use() > 0 && audio.paths_in_use() > 0) {
                measured_at = frame;
                sent_before = stream.sent_bytes() + audio_bytes;
                relayed_before = relayed ? relay->bytes_from_a() : 0;
            }
            all_paths = all_paths || video.paths_in_use() == 4;
            if (!measured_at) return frame < most_frames;
            return frame < *measured_at + least_frames || (!relayed && !all_paths && frame < most_frames);
        },
        [&](std::size_t frame) {
            auto sound = make_message(frame, 6400 - 12);
            audio(packetize_one(audio_cut, *sound), {1, 0}, [sound](bool) {});
            audio_bytes += sound->size();
        });
    const std::size_t frames = stream.frames();
    const std::uint64_t sent_bytes = stream.sent_bytes() + audio_bytes;
    // The last of each, unless it was lost.
    video_sink.wait_past(frames - 1, 10s);
    audio_sink.wait_past(frames - 1, 10s);
    const stream_tally v = tally(video_sink, frames), a = tally(audio_sink, frames);
    figures = std::to_string(frames) + " frames; audio missing " + std::to_string(a.missing) + a.which +
              ", out of order " + std::to_string(a.out_of_order) + "; video missing " + std::to_string(v.missing) +
              v.which + ", out of order " + std::to_string(v.out_of_order) + "; paths in use " +
              std::to_string(video.paths_in_use()) + " of " + std::to_string(video.destination_count());
    figures += "; a measured path in use from frame " + (measured_at ? std::to_string(*measured_at) : "-");
    if (relayed) {
        char share[128];
        std::snprintf(share, sizeof share, "; of the bytes sent, %.1f %% took the slower link, %.1f %% once measured",
                      100.0 * static_cast<double>(relay->bytes_from_a()) / static_cast<double>(sent_bytes),
                      100.0 * static_cast<double>(relay->bytes_from_a() - relayed_before) /
                          static_cast<double>(sent_bytes - sent_before));
        figures += share;
    }
    if (!measured_at) return "no measured path in use";
    if (a.corrupt != 0 || v.corrupt != 0) return "corrupt messages";
    if (a.out_of_order != 0 || v.out_of_order != 0) return "messages out of order";
    // A crowded machine may lose a message now and then (a receiver that lost
    // the processor, packets queued on another processor), never many: one a
    // second at most. Messages overtaken on a slower path were a third of the audio.
    if (a.missing > frames / 60) return "audio missing";
    // A video message is some seventy datagrams to the audio's five, so what
    // a crowded machine drops on the way costs more of it: three a second at
    // most (the stream keeps within what the receiver holds, so none is lost
    // there). A message overtaken on a slower path is lost whole, and a
    // stream dealt over paths of unlike delay loses most of its video.
    if (v.missing > frames / 20) return "video missing";
    if (video.destination_count() != 4) return "not every path known";
    if (relayed && (relay->bytes_from_a() - relayed_before) * 10 > sent_bytes - sent_before)
        return "the slower link in use";
    if (!relayed && !all_paths) return "not every path in use";
    return {};
}

// A sender and a receiver with two links between them, one of them 25 ms
// slower each way, the receiver reached at its address on the slow one: the
// sender uses only the paths of like delay (of the four that answer its
// hellos, the two that end on the receiver's fast address), so no message
// overtakes another, and all the audio arrives. With two alike links every
// path is used, as before. Messages out of order or repeated are counted
// apart from messages missing.
TEST(UdpTransportNetns, TwoPathsOfDifferentDelayCarryEveryMessageInOrder) {
    QEL_SKIP_WITHOUT_NETNS();
    struct row {
        const char* name;
        std::chrono::microseconds delay;
        bool relayed;
    };
    for (const row& r : {row{"second link 25 ms slower each way", 25ms, true}, row{"two alike links", 0us, false}}) {
        EXPECT_TRUE(qel::test::run_in_netns([&]() -> std::string {
            std::string figures;
            std::string failure = two_path_stream(r.delay, r.relayed, figures);
            std::printf("%s: %s\n", r.name, figures.c_str());
            return failure;
        })) << r.name;
    }
}

// Two machines joined by two alike links, 10.63.1.0/24 and 10.63.2.0/24, the
// receiver (the far end) reached at its address on the second; `far_end`
// runs in its own namespace. Failure text, or empty.
std::string two_alike_links(machine_thread& far_end) {
    if (!far_end.failure().empty()) return far_end.failure();
    const std::string first = "ip link add qd0 type veth peer name qd1 netns " + far_end.netns();
    const std::string second = "ip link add qs0 type veth peer name qs1 netns " + far_end.netns();
    std::string failure = qel::test::run_commands(
        {"ip link set lo up", first.c_str(), second.c_str(), "ip addr add 10.63.1.1/24 dev qd0",
         "ip link set qd0 txqueuelen 20000 up", "ip addr add 10.63.2.1/24 dev qs0",
         "ip link set qs0 txqueuelen 20000 up"});
    if (!failure.empty()) return failure;
    return far_end.run([] {
        return qel::test::run_commands({"ip link set lo up", "ip addr add 10.63.1.2/24 dev qd1",
                                        "ip link set qd1 txqueuelen 20000 up", "ip addr add 10.63.2.2/24 dev qs1",
                                        "ip link set qs1 txqueuelen 20000 up"});
    });
}

// A path that dies leaves within a second and a quarter of its last answer:
// over two alike links (four paths), the receiver's second adapter goes dead
// (everything in and out on it dropped) once every path carries video, and
// stays dead. Half of every message went
// into the two paths that end there; once they are out, the two left carry
// every frame, and the dead ones are removed, their sockets closed; once the
// adapter lives again, they come back. The frames
// missing after the fault are bounded by two seconds of video (the path's
// silence, the probe interval it began in, and what was under way), well
// short of what five hellos timed out one after another cost (five seconds
// and more); a crowded machine may lose a frame a second besides.
TEST(UdpTransportNetns, APathThatDiesLeavesWithinASecondAndAQuarter) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        constexpr std::uint32_t video_id = 0x7301;
        machine_thread far_end;
        std::string failure = two_alike_links(far_end);
        if (!failure.empty()) return failure;
        checking_sink sink;
        read_progress read;
        std::unique_ptr<receive> receiver;
        failure = far_end.run([&]() -> std::string {
            receiver = std::make_unique<receive>(
                receive::config_unicast_type{asio::ip::address_v4::any(), 0, video_id, {}}, &sink, read.filter());
            return receiver->failed() ? "receiver failed" : "";
        });
        if (!failure.empty()) return failure;
        send video(send::config_unicast_type{asio::ip::make_address("10.63.2.2"), receiver->local_port(), video_id, {}});
        if (video.failed()) return "sender failed";
        video_stream stream(video, &read);
        // Every path in use (ten seconds at most on a crowded machine), and a second more.
        std::size_t all_paths_at = 0;
        stream.run([&](std::size_t frame) {
            if (all_paths_at == 0 && video.paths_in_use() == 4) all_paths_at = frame;
            return frame < 600 && (all_paths_at == 0 || frame < all_paths_at + 60);
        });
        if (all_paths_at == 0) return "not every path in use in ten seconds";
        const std::size_t fault_at = stream.frames();
        // Dropped silently, in and out, as a firewall or a dead cable does: the
        // sender's sends still succeed. The rules go in as one change, from
        // another thread, so that the stream flows on meanwhile.
        std::atomic<std::size_t> frame{fault_at}, fault_done_at{0};
        std::thread fault([&] {
            failure = far_end.run([] {
                return qel::test::run_commands(
                    {"nft 'add table inet qdead; "
                     "add chain inet qdead in { type filter hook input priority 0; policy accept; }; "
                     "add chain inet qdead out { type filter hook output priority 0; policy accept; }; "
                     "add rule inet qdead in iifname qs1 drop; add rule inet qdead out oifname qs1 drop'"});
            });
            fault_done_at = frame.load();
        });
        // Four seconds on, while the dead paths leave; then until they are
        // removed (three seconds after their last answer; ten more at most on
        // a crowded machine).
        stream.run([&](std::size_t f) {
            frame = f;
            return f < fault_at + 240 || (video.destination_count() > 2 && f < fault_at + 840);
        });
        fault.join();
        if (!failure.empty()) return failure;
        const std::size_t frames = stream.frames();
        sink.wait_past(static_cast<std::int64_t>(frames) - 1, 10s);
        const stream_tally t = tally(sink, frames);
        std::size_t missing_after = 0, missing_last_second = 0;
        {
            std::set<std::uint64_t> delivered;
            for (auto index : sink.delivered()) delivered.insert(index);
            for (std::size_t i = fault_at; i < frames; ++i) {
                missing_after += delivered.count(i) == 0 ? 1 : 0;
                missing_last_second += i + 60 >= frames && delivered.count(i) == 0 ? 1 : 0;
            }
        }
        std::printf("%zu frames, the fault from %zu to %zu; missing %zu after it (%zu in the last second), %zu "
                    "before; paths in use %zu of %zu\n",
                    frames, fault_at, fault_done_at.load(), missing_after, missing_last_second,
                    t.missing - missing_after, video.paths_in_use(), video.destination_count());
        if (t.corrupt != 0) return "corrupt messages";
        if (t.out_of_order != 0) return "messages out of order";
        if (missing_after > 120 + (frames - fault_at) / 60)
            return "the dead path carried video for too long: " + std::to_string(missing_after) + " frames missing";
        if (missing_last_second > 1) return "the paths left do not carry every frame";
        // A crowded machine may keep a good path out for a while: the frames
        // above are what tells.
        if (video.destination_count() != 2 || video.paths_in_use() == 0 || video.paths_in_use() > 2)
            return "paths in use " + std::to_string(video.paths_in_use()) + " of " +
                   std::to_string(video.destination_count()) + ", expected the two left";

        // The adapter lives again: the receiver's address is greeted while the
        // stream flows, so the removed paths are learnt and used again (all
        // four within ten seconds, unless a crowded machine keeps one out),
        // and nothing is lost meanwhile.
        failure = far_end.run([] { return qel::test::run_commands({"nft delete table inet qdead"}); });
        if (!failure.empty()) return failure;
        const std::size_t lifted_at = stream.frames();
        std::size_t back_at = 0;
        stream.run([&](std::size_t frame) {
            if (back_at == 0 && video.paths_in_use() == 4) back_at = frame;
            return frame < lifted_at + 600 && (back_at == 0 || frame < back_at + 30);
        });
        const std::size_t end = stream.frames();
        sink.wait_past(static_cast<std::int64_t>(end) - 1, 10s);
        const stream_tally after = tally(sink, end);
        std::printf("every path back in use %.2f s after the rule was lifted; missing since %zu\n",
                    back_at == 0 ? -1.0 : static_cast<double>(back_at - lifted_at) / 60.0,
                    after.missing - t.missing);
        if (video.destination_count() != 4) return "the removed paths were not learnt again";
        if (after.corrupt != 0 || after.out_of_order != 0) return "corrupt or reordered messages after the fault";
        if (after.missing - t.missing > (end - lifted_at) / 60 + 1) return "video lost as the paths came back";
        return {};
    }));
}

// Open descriptors of this process.
std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (::readdir(fds) != nullptr) ++count;
        ::closedir(fds);
    }
    return count;
}

// A stranger on the receiver's machine knows the stream's id (it travels in
// clear) and the port hellos come from: it answers from fifty ports of its
// own, over and over, and answers every hello that reaches them. None of
// those ports is one the receiver offered for the stream, so none becomes a
// path: the sender holds one path (its one adapter, the receiver's one
// address), no socket more, and the genuine receiver gets the video.
TEST(UdpTransportNetns, AStrangerAnsweringFromManyPortsTakesNoShareNorSockets) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        constexpr std::uint32_t video_id = 0x7302;
        constexpr int stranger_ports = 50;
        machine_thread far_end;
        if (!far_end.failure().empty()) return far_end.failure();
        const std::string link = "ip link add qd0 type veth peer name qd1 netns " + far_end.netns();
        std::string failure = qel::test::run_commands(
            {"ip link set lo up", link.c_str(), "ip addr add 10.64.1.1/24 dev qd0", "ip link set qd0 up"});
        if (!failure.empty()) return failure;
        checking_sink sink;
        read_progress read;
        std::unique_ptr<receive> receiver;
        std::vector<int> forged;
        failure = far_end.run([&]() -> std::string {
            std::string result = qel::test::run_commands(
                {"ip link set lo up", "ip addr add 10.64.1.2/24 dev qd1", "ip link set qd1 up"});
            if (!result.empty()) return result;
            receiver = std::make_unique<receive>(
                receive::config_unicast_type{asio::ip::address_v4::any(), 0, video_id, {}}, &sink, read.filter());
            for (int i = 0; i < stranger_ports; ++i) forged.push_back(bound_socket("10.64.1.2"));
            return receiver->failed() ? "receiver failed" : "";
        });
        if (!failure.empty()) return failure;
        for (int fd : forged)
            if (fd < 0) return "a stranger's socket";
        // The stranger: answers to the first hello port from every one of its
        // ports every 50 ms, and an answer to every hello that reaches them.
        std::atomic<bool> stop{false};
        std::atomic<int> hellos_to_stranger{0};
        std::thread stranger([&] {
            const sockaddr_in hello_port = endpoint_of("10.64.1.1", 7960);
            std::vector<pollfd> polls;
            for (int fd : forged) polls.push_back({fd, POLLIN, 0});
            auto next_round = std::chrono::steady_clock::now();
            while (!stop.load()) {
                if (std::chrono::steady_clock::now() >= next_round) {
                    next_round += 50ms;
                    for (int fd : forged) {
                        std::uint8_t d[7];
                        QEL_multicast::udp::write_header(d, {0x8000, QEL_multicast::udp::flag_hello, video_id});
                        qel::reference::scramble_message(d, 7, 7960, 1);
                        ::sendto(fd, d, 7, 0, reinterpret_cast<const sockaddr*>(&hello_port), sizeof hello_port);
                    }
                }
                if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
                for (const pollfd& p : polls) {
                    if ((p.revents & POLLIN) == 0) continue;
                    std::uint8_t d[1500];
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    const ssize_t n =
                        ::recvfrom(p.fd, d, sizeof d, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
                    if (n != 7 || d[2] != QEL_multicast::udp::flag_hello) continue;
                    ++hellos_to_stranger;
                    qel::reference::scramble_message(d, 7, ntohs(from.sin_port), 1);
                    ::sendto(p.fd, d, 7, 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        });
        const std::size_t descriptors_before = open_descriptors();
        std::size_t most_descriptors = descriptors_before, most_paths = 0;
        std::size_t frames = 0;
        {
            send video(
                send::config_unicast_type{asio::ip::make_address("10.64.1.2"), receiver->local_port(), video_id, {}});
            if (video.failed()) {
                stop = true;
                stranger.join();
                return "sender failed";
            }
            video_stream stream(video, &read);
            stream.run([&](std::size_t frame) {
                most_descriptors = std::max(most_descriptors, open_descriptors());
                most_paths = std::max(most_paths, video.destination_count());
                return frame < 180;
            });
            frames = stream.frames();
            sink.wait_past(static_cast<std::int64_t>(frames) - 1, 10s);
        }
        stop = true;
        stranger.join();
        for (int fd : forged) ::close(fd);
        const stream_tally t = tally(sink, frames);
        std::printf("%zu frames, missing %zu%s; paths at most %zu; descriptors %zu, at most %zu; "
                    "hellos to the stranger %d\n",
                    frames, t.missing, t.which.c_str(), most_paths, descriptors_before, most_descriptors,
                    hellos_to_stranger.load());
        if (t.corrupt != 0 || t.out_of_order != 0) return "corrupt or reordered messages";
        if (most_paths > 1) return "the stranger's ports became paths";
        // The sender's own: its sockets, its io thread's and send thread's wake-ups.
        if (most_descriptors > descriptors_before + 20) return "the sender's descriptors grew with the stranger";
        if (hellos_to_stranger.load() != 0) return "the sender said hello to the stranger";
        if (t.missing > frames / 20) return "the receiver lost video to the stranger";
        return {};
    }));
}

}  // namespace
