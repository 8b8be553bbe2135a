// What the receive example prints is true: its status line only once a sender said what it
// supports; without mDNS, the ways to a sender that need none; and its own looks at an address
// add no connections to a sender that refuses it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/command_output.h"
#include "support/plain_netns.h"
#include "support/test_receiver.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::first_line;
using qel::test::verdict_line;
using qel::test::enter_netns;
using qel::test::plain_machine;

// A stand-in sender on a machine's loopback: it greets every connection as a sender does
// (its version, its name, and its capabilities text when it has one), then writes one
// metadata text of its own and holds the connection. The receiver reads a sender's texts in
// order, so once the example printed that text it has read the greeting; or it resets every
// connection as it accepts it, as a sender that holds its share of connections does.
class stand_in_sender {
  public:
    enum class answer { greet, reset };
    static constexpr const char* after_greeting = "<stand_in_greeted/>";

    stand_in_sender(const std::string& netns, answer how, std::string capabilities = {})
        : how_(how), capabilities_(std::move(capabilities)) {
        std::promise<std::uint16_t> bound;
        std::future<std::uint16_t> port = bound.get_future();
        thread_ = std::thread([this, netns, bound = std::move(bound)]() mutable { run(netns, bound); });
        port_ = port.get();
    }
    ~stand_in_sender() {
        stop_ = true;
        thread_.join();
    }
    stand_in_sender(const stand_in_sender&) = delete;
    stand_in_sender& operator=(const stand_in_sender&) = delete;

    // Empty when the listener could not be set up.
    std::string endpoint() const { return port_ == 0 ? std::string() : "127.0.0.1:" + std::to_string(port_); }

  private:
    void run(const std::string& netns, std::promise<std::uint16_t>& bound) {
        std::uint16_t port = 0;
        const int listener = enter_netns(netns) ? qel::test::open_tcp_listener(INADDR_LOOPBACK, port) : -1;
        bound.set_value(port);
        if (listener < 0) return;
        std::vector<qel::test::raw_receiver> held;
        // Bounded by the test's life: the destructor ends it.
        while (!stop_) {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (how_ == answer::reset) {
                const linger at_once{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
                ::close(fd);
                continue;
            }
            held.emplace_back(fd);
            qel::test::raw_receiver& peer = held.back();
            peer.send_text("<qel_version text=\"3\" video=\"5\" audio=\"4\" sdk=\"5.5.1\" platform=\"LINUX\"/>", 1);
            peer.send_text("<qel_identify name=\"STAND (in)\"/>", 1);
            if (!capabilities_.empty()) peer.send_text(capabilities_, 1);
            peer.send_text(after_greeting, 1);
        }
        ::close(listener);
    }

    const answer how_;
    const std::string capabilities_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct status_case {
    const char* name;
    bool listening;  // else the address refuses
    stand_in_sender::answer answer;
    std::string capabilities;
    std::string status;  // the one status line expected; empty for none
};

void PrintTo(const status_case& c, std::ostream* out) { *out << c.name; }

class RecvStatusLineNetns : public ::testing::TestWithParam<status_case> {};

// The library reports a status change at a receiver's first capture whether or not a sender
// ever answered: the example prints the line only for what a sender said.
TEST_P(RecvStatusLineNetns, ComesOnlyFromASendersCapabilities) {
    QEL_SKIP_WITHOUT_NETNS();
    const status_case& c = GetParam();
    plain_machine machine{"status"};
    ASSERT_EQ(machine.failure(), "");
    std::unique_ptr<stand_in_sender> sender;
    std::string address = "127.0.0.1:9";  // nothing listens in a new namespace
    if (c.listening) {
        sender = std::make_unique<stand_in_sender>(machine.netns(), c.answer, c.capabilities);
        address = sender->endpoint();
        ASSERT_NE(address, "");
    }
    const bool greets = c.listening && c.answer == stand_in_sender::answer::greet;
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", address, "-t", greets ? "600" : "2"}, {}, machine);
    if (greets) {
        ASSERT_TRUE(receiver.wait_for(std::string("metadata\t") + stand_in_sender::after_greeting + "\n", 60s))
            << receiver.output();
        receiver.finish(SIGINT, 30s);
    } else {
        receiver.finish(0, 60s);
    }
    ASSERT_NE(first_line(receiver.output(), "video "), "") << receiver.output();
    const std::vector<std::string> lines = qel::test::lines_after(receiver.output(), "status\t");
    if (c.status.empty()) {
        EXPECT_TRUE(lines.empty()) << receiver.output();
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.status}) << receiver.output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, RecvStatusLineNetns,
    ::testing::Values(status_case{"Refused", false, stand_in_sender::answer::reset, "", ""},
                      status_case{"ResetAsAccepted", true, stand_in_sender::answer::reset, "", ""},
                      status_case{"GreetsWithoutCapabilities", true, stand_in_sender::answer::greet, "", ""},
                      status_case{"GreetsWithCapabilities", true, stand_in_sender::answer::greet,
                                  "<qel_capabilities zub_ptz=\"true\" zub_kvm=\"true\"/>", "ptz=1 recording=0 kvm=1"}),
    [](const ::testing::TestParamInfo<status_case>& info) { return info.param.name; });

// Counts the connections made to a port of the machine (their first packets, on its input), from
// the moment it is made.
class connection_count {
  public:
    connection_count(const plain_machine& machine, int port) : in_("ip netns exec " + machine.netns() + " nft ") {
        for (const std::string& command :
             {in_ + "add table inet qelcount",
              in_ + "'add chain inet qelcount in { type filter hook input priority -10; }'",
              in_ + "add rule inet qelcount in tcp dport " + std::to_string(port) +
                  " 'tcp flags & (syn | ack) == syn' counter"}) {
            std::fflush(nullptr);
            if (std::system(command.c_str()) != 0) failure_ = "command failed: " + command;
            if (!failure_.empty()) return;
        }
    }
    const std::string& failure() const { return failure_; }
    // -1 when the counter cannot be read.
    long value() const {
        for (const std::string& line : qel::test::lines_of(in_ + "list chain inet qelcount in")) {
            const std::size_t at = line.find("counter packets ");
            if (at != std::string::npos) return std::strtol(line.c_str() + at + 16, nullptr, 10);
        }
        return -1;
    }

  private:
    std::string in_;
    std::string failure_;
};

// The receiver tries a sender that closed its connection before greeting again a second later,
// and the example's own look at the address comes once, after the receiver has gone: over the
// run, a wide margin above one connection a second, and well below the 2.5 a second a receiver
// made that tried again at once.
bool within_the_receivers_pace(long connections, double seconds) { return connections <= 1.5 * seconds + 3; }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool nft_missing() { return std::system("nft --version >/dev/null 2>&1") != 0; }

// A port where every connection is reset as its handshake ends, before the receiver's connect has
// returned: the machine's firewall answers the handshake's last packet with a reset. The
// receiver must take it for a sender that closed the connection before it greeted, not for a
// refusal to try again at once.
TEST(RecvRetryNetns, AConnectionResetAsItIsMadeIsTriedAgainASecondLater) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft is missing";
    plain_machine machine{"retryrst"};
    ASSERT_EQ(machine.failure(), "");
    stand_in_sender sender(machine.netns(), stand_in_sender::answer::greet);
    ASSERT_NE(sender.endpoint(), "");
    const int port = std::atoi(sender.endpoint().c_str() + 10);
    const std::string in = "ip netns exec " + machine.netns() + " nft ";
    ASSERT_EQ(std::system((in + "add table inet qelreset").c_str()), 0);
    ASSERT_EQ(std::system((in + "'add chain inet qelreset in { type filter hook input priority 0; }'").c_str()), 0);
    ASSERT_EQ(std::system((in + "add rule inet qelreset in tcp dport " + std::to_string(port) +
                           " 'tcp flags & (syn | ack | fin | rst) == ack' reject with tcp reset")
                              .c_str()),
              0);
    connection_count count(machine, port);
    ASSERT_EQ(count.failure(), "");
    const auto start = std::chrono::steady_clock::now();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", sender.endpoint(), "-t", "4"}, {}, machine);
    receiver.finish(0, 60s);
    const double seconds = seconds_since(start);
    const long connections = count.value();
    std::printf("[ count    ] %ld connections in %.1f s\n", connections, seconds);
    EXPECT_EQ(verdict_line(receiver.output())
                  .rfind("qel-recv: " + sender.endpoint() + " closed the connection before greeting", 0),
              0u)
        << receiver.output();
    EXPECT_NE(verdict_line(receiver.output()).find("; close other receivers here (see "), std::string::npos)
        << receiver.output();
    EXPECT_GE(connections, 2) << receiver.output();
    EXPECT_TRUE(within_the_receivers_pace(connections, seconds))
        << connections << " connections in " << seconds << " s\n"
        << receiver.output();
}

// A sender that takes one connection from an address, and holds one: the receiver at that
// address is reset each time. Its connections come at the receiver's pace, the example's own
// looks adding none while the receiver runs.
TEST(RecvRetryNetns, ASenderHoldingItsShareIsTriedAtTheReceiversPace) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft is missing";
    plain_machine machine{"retryshare"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", qel::test::unique_source_name()},
                           {"qel.send.max_connections_per_address=1"}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    // Held by a connection that reads nothing: greeted, it counts, and asks for no stream.
    int held_fd = -1;
    std::thread([&] {
        if (!enter_netns(machine.netns())) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5961);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            held_fd = fd;
        else if (fd >= 0)
            ::close(fd);
    }).join();
    ASSERT_GE(held_fd, 0);
    qel::test::raw_receiver held(held_fd);
    ASSERT_TRUE(held.read_message(30000).has_value());
    connection_count count(machine, 5961);
    ASSERT_EQ(count.failure(), "");
    const auto start = std::chrono::steady_clock::now();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "6"}, {}, machine);
    receiver.finish(0, 60s);
    const double seconds = seconds_since(start);
    const long connections = count.value();
    std::printf("[ count    ] %ld connections in %.1f s\n", connections, seconds);
    EXPECT_EQ(first_line(receiver.output(), "video ").rfind("video 0 ", 0), 0u) << receiver.output();
    EXPECT_GE(connections, 2) << receiver.output();
    EXPECT_TRUE(within_the_receivers_pace(connections, seconds))
        << connections << " connections in " << seconds << " s\n"
        << receiver.output();
    sender.finish(SIGTERM, 30s);
}

}  // namespace
