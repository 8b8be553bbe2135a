#include "network/udp/udp_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fault_point.h"
#include "network/scramble.h"
#include "support/netns_child.h"

namespace {

using QEL_multicast::send;
using namespace std::chrono_literals;

// A bound UDP socket on loopback that nobody reads: the sender's datagrams go
// there and are dropped, which is all these tests need.
class loopback_sink {
  public:
    loopback_sink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~loopback_sink() { ::close(fd_); }
    loopback_sink(const loopback_sink&) = delete;
    loopback_sink& operator=(const loopback_sink&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

std::shared_ptr<send::packetize::send_message_t> one_message(send::packetize& cut, const std::vector<std::uint8_t>& m) {
    return cut([&](std::uint64_t item, std::uint64_t range) {
               return item == 0 && range == 0 ? std::pair<const void*, std::uint64_t>(m.data(), m.size())
                                              : std::pair<const void*, std::uint64_t>(nullptr, 0);
           })
        .front();
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    return condition();
}

// A completion belongs to the caller: one that throws costs its own message,
// and the sender goes on completing the next ones.
TEST(UdpSendConcurrency, ACompletionThatThrowsLeavesTheSenderWorking) {
    loopback_sink sink;
    const std::vector<std::uint8_t> bytes(5000, 0x5A);
    std::atomic<int> completed{0};
    send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), sink.port(), 21, {}});
    ASSERT_FALSE(sender.failed());
    send::packetize cut;
    for (int i = 0; i < 6; ++i) {
        sender(one_message(cut, bytes), {0, 0}, [&completed, i](bool ok) {
            completed += ok ? 1 : 100;
            if (i % 2 == 0) throw std::runtime_error("the application's completion failed");
        });
    }
    EXPECT_TRUE(eventually([&] { return completed.load() == 6; })) << completed.load();
    EXPECT_FALSE(sender.failed());
}

// The send thread throwing (here at its test seam) is the sender's failure:
// it reports failed, the message in hand and every later one complete as
// not sent, and nothing blocks, including destruction.
TEST(UdpSendConcurrency, AThrowOnTheSendThreadFailsTheSenderAndCompletesEveryMessage) {
    loopback_sink sink;
    std::atomic<int> sent{0}, refused{0};
    const std::vector<std::uint8_t> bytes(3000, 0x33);
    {
        send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), sink.port(), 22, {}});
        ASSERT_FALSE(sender.failed());
        send::packetize cut;
        const auto count = [&](bool ok) { (ok ? sent : refused)++; };
        ASSERT_TRUE(sender(one_message(cut, bytes), {0, 0}, count));
        ASSERT_TRUE(eventually([&] { return sent.load() == 1; }));
        qel::lib::arm_fault_point("network.udp_send", 1);
        sender(one_message(cut, bytes), {0, 0}, count);
        EXPECT_TRUE(eventually([&] { return sender.failed(); }));
        EXPECT_EQ(qel::lib::fault_point_hits("network.udp_send"), 1);
        qel::lib::disarm_fault_points();
        // More than the queue holds: a dead thread must not leave callers waiting.
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(sender(one_message(cut, bytes), {0, 0}, count));
    }
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(refused.load(), 11);
}

// A sender to a receiver on another machine learns a path from a hello
// answer, measures it with hellos of its own (answered here by a stand-in,
// as a receiver does) and sends over it once measured; the io thread that
// measures and the send thread that sends share the paths, and the sender
// ends cleanly while answers still come.
TEST(UdpSendConcurrency, AMeasuredPathCarriesMessagesAndTheSenderEndsWhileAnswersCome) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::string failure =
            qel::test::run_commands({"ip link set lo up", "ip link add qv0 type veth peer name qv1",
                                     "ip addr add 10.9.0.1/24 dev qv0", "ip link set qv0 up", "ip link set qv1 up"});
        if (!failure.empty()) return failure;
        // The receiver's stand-in: answers every hello it gets, takes the rest.
        const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x0A090001);
        address.sin_port = htons(6000);  // the port the stream is asked on
        QEL_CHILD_CHECK(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        std::atomic<bool> stop{false};
        std::atomic<int> data{0};
        std::thread stand_in([&] {
            std::uint8_t d[1500];
            while (!stop.load()) {
                pollfd p{peer, POLLIN, 0};
                if (::poll(&p, 1, 20) != 1) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(peer, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n == 7 && d[2] == QEL_multicast::udp::flag_hello) {
                    qel::reference::scramble_message(d, 7, ntohs(from.sin_port), 1);
                    ::sendto(peer, d, 7, 0, reinterpret_cast<sockaddr*>(&from), length);
                } else if (n >= 7) {
                    ++data;
                }
            }
        });
        int completed = 0;
        // The messages borrow these bytes and complete into this count, so both
        // outlive the sender, whose thread may still be sending as it ends.
        const std::vector<std::uint8_t> bytes(20000, 0x42);
        std::atomic<int> done{0};
        {
            send sender(send::config_unicast_type{asio::ip::make_address("10.9.0.2"), 6000, 0x51, {}});
            QEL_CHILD_CHECK(!sender.failed());
            // The answer to the hello socket's hello names the path.
            std::uint8_t answer[7];
            QEL_multicast::udp::write_header(answer, {0x8000, QEL_multicast::udp::flag_hello, 0x51});
            sockaddr_in hello_socket = address;
            hello_socket.sin_port = htons(7960);
            ::sendto(peer, answer, 7, 0, reinterpret_cast<sockaddr*>(&hello_socket), sizeof hello_socket);
            send::packetize cut;
            // Messages flow until the path is in use and carries some, and a while after.
            for (int i = 0; i < 3000 && (sender.paths_in_use() == 0 || data.load() < 300); ++i) {
                sender(one_message(cut, bytes), {0, 0}, [&done](bool) { ++done; });
                std::this_thread::sleep_for(2ms);
            }
            QEL_CHILD_CHECK(sender.paths_in_use() == 1);
            completed = done.load();
        }
        stop = true;
        stand_in.join();
        ::close(peer);
        QEL_CHILD_CHECK(completed > 0 && data.load() >= 300);
        return {};
    }));
}

// Answers that arrive while the sender is still being made are handled on
// its io thread, which must read nothing that construction still moves. Two
// interfaces, one slow to set up (its first 1,500 hello ports are taken),
// and a stand-in that answers both hello sockets all the while, from the
// port the stream is asked on: under
// ThreadSanitizer, a read of what the next socket's setup moves shows here.
TEST(UdpSendConcurrency, AnswersDuringConstructionReadNothingItMoves) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::string failure = qel::test::run_commands(
            {"ip link set lo up", "ip link add qv0 type veth peer name qv1", "ip addr add 10.9.0.1/24 dev qv0",
             "ip link set qv0 up", "ip link set qv1 up", "ip link add qw0 type veth peer name qw1",
             "ip addr add 10.9.1.1/24 dev qw0", "ip link set qw0 up", "ip link set qw1 up"});
        if (!failure.empty()) return failure;
        auto bound = [](std::uint32_t address, std::uint16_t port) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(address);
            a.sin_port = htons(port);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        // The second interface's hello socket goes to 9460, after 1,500 tries.
        std::vector<int> taken;
        for (std::uint16_t port = 7960; port < 9460; ++port) taken.push_back(bound(0x0A090101u, port));
        const int peer = bound(0x0A090001u, 6000);
        QEL_CHILD_CHECK(peer >= 0);
        std::atomic<bool> stop{false};
        std::thread stand_in([&] {
            std::uint8_t answer[7];
            QEL_multicast::udp::write_header(answer, {0x8000, QEL_multicast::udp::flag_hello, 0x61});
            sockaddr_in to{};
            to.sin_family = AF_INET;
            while (!stop.load()) {
                for (const auto& [address, port] : {std::pair{0x0A090001u, 7960}, std::pair{0x0A090101u, 9460}}) {
                    to.sin_addr.s_addr = htonl(address);
                    to.sin_port = htons(static_cast<std::uint16_t>(port));
                    ::sendto(peer, answer, 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
                std::this_thread::sleep_for(50us);
            }
        });
        std::size_t paths = 0;
        for (int round = 0; round < 10; ++round) {
            send sender(send::config_unicast_type{asio::ip::make_address("10.9.0.2"), 6000, 0x61, {}});
            if (sender.failed()) break;
            eventually([&] { return sender.destination_count() > 0; });
            paths = std::max(paths, sender.destination_count());
        }
        stop = true;
        stand_in.join();
        for (int fd : taken)
            if (fd >= 0) ::close(fd);
        ::close(peer);
        QEL_CHILD_CHECK(paths > 0);
        return {};
    }));
}

// A receiver's stand-in in the test's namespace, on a socket bound to
// `address` and the port the stream is asked on (6000): it answers every
// hello that reaches it as a receiver does, from that socket, unless told to
// drop them, and counts the stream's datagrams. The sender's hello sockets
// greet the receiver's address, not the stand-in's: what reaches it are the
// hellos of the probers of the paths that end on it.
class stand_in {
  public:
    explicit stand_in(const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = endpoint(address, 6000);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~stand_in() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    stand_in(const stand_in&) = delete;
    stand_in& operator=(const stand_in&) = delete;

    bool running() const { return thread_.joinable(); }
    static sockaddr_in endpoint(const char* address, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return a;
    }
    // The answer a receiver sends a hello socket: the hello, scrambled.
    void answer_hello_socket(const char* address, std::uint32_t stream_id) {
        std::uint8_t d[7];
        QEL_multicast::udp::write_header(d, {0x8000, QEL_multicast::udp::flag_hello, stream_id});
        qel::reference::scramble_message(d, 7, 7960, 1);
        const sockaddr_in to = endpoint(address, 7960);
        ::sendto(fd_, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void drop_hellos(bool drop) { dropping_ = drop; }
    // The sender's addresses whose hellos it dropped.
    std::size_t dropped_from() {
        std::lock_guard lock(mutex_);
        return dropped_from_.size();
    }
    int data() const { return data_.load(); }

  private:
    void serve() {
        std::uint8_t d[1500];
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n == 7 && d[2] == QEL_multicast::udp::flag_hello) {
                if (dropping_.load()) {
                    std::lock_guard lock(mutex_);
                    dropped_from_.insert(from.sin_addr.s_addr);
                    continue;
                }
                qel::reference::scramble_message(d, 7, ntohs(from.sin_port), 1);
                ::sendto(fd_, d, 7, 0, reinterpret_cast<sockaddr*>(&from), length);
            } else if (n >= 7) {
                ++data_;
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false}, dropping_{false};
    std::atomic<int> data_{0};
    std::mutex mutex_;
    std::set<std::uint32_t> dropped_from_;
    std::thread thread_;
};

// A pause in the stream says nothing of its paths: two paths (two local
// addresses, one receiver address) whose last hellos before a pause went
// unanswered are both kept through a pause longer than a silent path
// takes to be removed, and still carry the stream after it.
TEST(UdpSendNetns, APauseAfterUnansweredHellosKeepsThePaths) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::string failure = qel::test::run_commands(
            {"ip link set lo up", "ip link add qv0 type veth peer name qv1", "ip addr add 10.9.0.1/24 dev qv0",
             "ip link set qv0 up", "ip link set qv1 up", "ip link add qw0 type veth peer name qw1",
             "ip addr add 10.9.1.1/24 dev qw0", "ip link set qw0 up", "ip link set qw1 up"});
        if (!failure.empty()) return failure;
        constexpr std::uint32_t stream_id = 0x56;
        stand_in receiver("10.9.0.1");
        QEL_CHILD_CHECK(receiver.running());
        const std::vector<std::uint8_t> bytes(3000, 0x56);
        std::atomic<int> done{0};
        std::string result;
        {
            send sender(send::config_unicast_type{asio::ip::make_address("10.9.0.2"), 6000, stream_id, {}});
            QEL_CHILD_CHECK(!sender.failed());
            receiver.answer_hello_socket("10.9.0.1", stream_id);
            receiver.answer_hello_socket("10.9.1.1", stream_id);
            send::packetize cut;
            auto one = [&] {
                sender(one_message(cut, bytes), {0, 0}, [&done](bool) { ++done; });
                std::this_thread::sleep_for(5ms);
            };
            for (int i = 0; i < 6000 && sender.paths_in_use() < 2; ++i) one();
            QEL_CHILD_CHECK(sender.paths_in_use() == 2);
            // The next hello of each path goes unanswered, and the stream pauses
            // at once: no answer comes after it.
            receiver.drop_hellos(true);
            for (int i = 0; i < 6000 && receiver.dropped_from() < 2; ++i) one();
            QEL_CHILD_CHECK(receiver.dropped_from() == 2);
            // Longer than the silence (3 s) after which a path is removed.
            std::this_thread::sleep_for(4s);
            if (sender.destination_count() != 2 || sender.paths_in_use() != 2)
                result = "after the pause, paths " + std::to_string(sender.destination_count()) + ", in use " +
                         std::to_string(sender.paths_in_use()) + "; expected both";
        }
        return result;
    }));
}

// Strangers that answered a hello once from the port the stream is asked
// on, from as many addresses as a local address has places, and never
// answer after: their paths are dark, and give way to a newcomer that does
// answer, which then carries the stream. No message flows until then, so
// no silence removes the strangers' paths first.
TEST(UdpSendNetns, DarkPathsGiveWayToANewcomerWhenTheirPlacesAreFull) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::string failure =
            qel::test::run_commands({"ip link set lo up", "ip link add qv0 type veth peer name qv1",
                                     "ip addr add 10.9.0.1/24 dev qv0", "ip link set qv0 up", "ip link set qv1 up"});
        if (!failure.empty()) return failure;
        constexpr std::uint32_t stream_id = 0x57;
        const std::vector<std::uint8_t> bytes(3000, 0x57);
        std::atomic<int> done{0};
        std::vector<int> strangers;
        const auto close_strangers = [&] {
            for (int fd : strangers)
                if (fd >= 0) ::close(fd);
        };
        // Made before the other addresses exist: its one hello socket is on 10.9.0.1.
        send sender(send::config_unicast_type{asio::ip::make_address("10.9.0.2"), 6000, stream_id, {}});
        QEL_CHILD_CHECK(!sender.failed());
        for (int i = 0; i < 9; ++i) {
            const std::string add = "ip addr add 10.9.0." + std::to_string(10 + i) + "/24 dev qv0";
            failure = qel::test::run_commands({add.c_str()});
            if (!failure.empty()) return failure;
        }
        std::uint8_t answer[7];
        QEL_multicast::udp::write_header(answer, {0x8000, QEL_multicast::udp::flag_hello, stream_id});
        qel::reference::scramble_message(answer, 7, 7960, 1);
        const sockaddr_in hello_socket = stand_in::endpoint("10.9.0.1", 7960);
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            strangers.push_back(fd);
            const sockaddr_in a = stand_in::endpoint(("10.9.0." + std::to_string(10 + i)).c_str(), 6000);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                close_strangers();
                return "a stranger's socket";
            }
            ::sendto(fd, answer, sizeof answer, 0, reinterpret_cast<const sockaddr*>(&hello_socket),
                     sizeof hello_socket);
        }
        // Each stranger's path says its first hello as it is taken: once all
        // eight have theirs, the places are full.
        std::size_t greeted = 0;
        for (int k = 0; k < 3000 && greeted < strangers.size(); ++k) {
            greeted = 0;
            for (int fd : strangers) {
                pollfd p{fd, POLLIN, 0};
                greeted += ::poll(&p, 1, 0) == 1 ? 1 : 0;
            }
            if (greeted < strangers.size()) std::this_thread::sleep_for(10ms);
        }
        const std::size_t strangers_taken = sender.destination_count();
        // The newcomer answers the hello socket as a greeted receiver does,
        // until it is taken and its answers make it the path in use.
        stand_in newcomer("10.9.0.18");
        if (!newcomer.running()) {
            close_strangers();
            return "the newcomer's socket";
        }
        for (int k = 0; k < 3000 && sender.paths_in_use() != 1; ++k) {
            if (k % 5 == 0) newcomer.answer_hello_socket("10.9.0.1", stream_id);
            std::this_thread::sleep_for(10ms);
        }
        const std::size_t paths = sender.destination_count(), in_use = sender.paths_in_use();
        // The stream goes to the newcomer.
        send::packetize cut;
        for (int k = 0; k < 1000 && newcomer.data() == 0 && in_use == 1; ++k) {
            sender(one_message(cut, bytes), {0, 0}, [&done](bool) { ++done; });
            std::this_thread::sleep_for(10ms);
        }
        close_strangers();
        if (greeted != 8 || strangers_taken != 8)
            return "the strangers' paths: " + std::to_string(strangers_taken) + ", greeted " + std::to_string(greeted);
        if (in_use != 1 || paths != 8)
            return "with the newcomer: paths " + std::to_string(paths) + ", in use " + std::to_string(in_use) +
                   "; expected seven strangers' and the newcomer's, in use";
        if (newcomer.data() == 0) return "the newcomer got none of the stream";
        return {};
    }));
}

}  // namespace
