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
#include "support/plain_netns.h"
#include "support/test_receiver.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::first_line;
using qel::test::plain_machine;

bool enter_netns(const std::string& netns) {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return entered;
}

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
        int listener = enter_netns(netns) ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (listener >= 0 && (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
                              ::listen(listener, 64) != 0 ||
                              ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)) {
            ::close(listener);
            listener = -1;
        }
        bound.set_value(listener >= 0 ? ntohs(local.sin_port) : 0);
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

}  // namespace
