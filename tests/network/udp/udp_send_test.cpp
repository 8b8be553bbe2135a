#include "network/udp/udp_send.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fault_point.h"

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
    send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), sink.port(), 21, {}});
    ASSERT_FALSE(sender.failed());
    send::packetize cut;
    const std::vector<std::uint8_t> bytes(5000, 0x5A);
    std::atomic<int> completed{0};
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
    {
        send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), sink.port(), 22, {}});
        ASSERT_FALSE(sender.failed());
        send::packetize cut;
        const std::vector<std::uint8_t> bytes(3000, 0x33);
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

}  // namespace
