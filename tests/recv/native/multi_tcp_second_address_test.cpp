// A sender whose interface has two addresses, reached by its receiver at the
// second. Left to itself the system connects from an interface's first
// address, which the receiver's multi-TCP port refuses: the receiver would
// then get its video over the control connection. It must come by multi-TCP,
// at the size of a real stream (1080p60), while a stranger at a third address
// of the link is still refused at the receiver's multi-TCP ports.
//
// Four named namespaces: a switch (a bridge), and the sender's, the
// receiver's and the stranger's machines on it. The sender runs in a forked
// process that enters its machine; the receiver in a process forked from that
// one before the sender exists, which enters the receiver's machine, and whose
// stranger is a thread of its own inside the stranger's machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "send/sender_fixture.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"
#include "support/uyvy_frame.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::recv {
namespace {

using namespace std::chrono_literals;

constexpr const char* sender_first_address = "10.77.13.1";
constexpr const char* sender_second_address = "10.77.13.5";
constexpr const char* receiver_address = "10.77.13.2";
constexpr const char* stranger_address = "10.77.13.3";

// Video messages that must come by multi-TCP before the stranger tries, and after.
constexpr std::int64_t video_wanted = 30;

// Moves the calling thread into a named namespace: in a process of one thread,
// the whole process and every thread it starts later.
bool enter(const std::string& netns) {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return entered;
}

// The TCP ports this process listens on (its multi-TCP receivers'), read from
// its descriptors.
std::vector<std::uint16_t> listening_ports() {
    std::vector<std::uint16_t> ports;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return ports;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2) continue;
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
        int type = 0;
        length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in local{};
        length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET)
            ports.push_back(ntohs(local.sin_port));
    }
    ::closedir(fds);
    return ports;
}

// Captures until `count` media messages came by multi-TCP in all, or the time
// (which only a transport that never carries the stream comes near) ran out.
bool video_by_multi_tcp(receiver& r, std::int64_t count) {
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (r.received_over(recv_transport_type::multi_tcp) < count && std::chrono::steady_clock::now() < end) {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 100) == recv_frame_type_video) r.free_video(&video);
    }
    return r.received_over(recv_transport_type::multi_tcp) >= count;
}

std::string counts(const receiver& r) {
    return std::to_string(r.received_over(recv_transport_type::multi_tcp)) + " messages by multi-TCP, " +
           std::to_string(r.received_over(recv_transport_type::single_tcp)) + " by the control connection";
}

// The stranger connects to the receiver's port from its own machine and
// writes the chunk a multi-TCP stream starts with. Empty text when it was
// closed without a byte in answer.
std::string stranger_tries(const std::string& stranger_netns, std::uint16_t port) {
    std::string result;
    std::thread stranger([&] {
        if (!enter(stranger_netns)) {
            result = "cannot enter the stranger's machine";
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, receiver_address, &to.sin_addr);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            result = "the stranger cannot reach port " + std::to_string(port);
            if (fd >= 0) ::close(fd);
            return;
        }
        // Length 10, sequence 0, first and last: four bytes of message.
        const std::uint8_t forged[] = {10, 0, 0, 0, 0, 3, 'f', 'a', 'k', 'e'};
        (void)::send(fd, forged, sizeof forged, MSG_NOSIGNAL);
        std::size_t answered = 0;
        bool closed = false;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!closed && std::chrono::steady_clock::now() < end) {
            pollfd waiter{fd, POLLIN, 0};
            if (::poll(&waiter, 1, 50) <= 0) continue;
            std::uint8_t scratch[4096];
            const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
            if (n <= 0) {
                closed = true;
            } else {
                answered += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
        if (answered != 0) result = "port " + std::to_string(port) + " answered the stranger";
        if (!closed) result = "port " + std::to_string(port) + " keeps the stranger's connection open";
    });
    stranger.join();
    return result;
}

// The receiving process, already on its machine: video by multi-TCP from the
// sender's second address, the stranger refused, and more video by multi-TCP.
std::string receive(std::uint16_t port, const std::string& stranger_netns) {
    auto context = test::make_recv_context(
        R"("qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false, "qel.multicast.recv.enable": false)");
    receiver r(test::settings_for(std::string(sender_second_address) + ":" + std::to_string(port)), "", *context, {});
    if (!video_by_multi_tcp(r, video_wanted)) return "before the stranger: " + counts(r);

    const std::vector<std::uint16_t> ports = listening_ports();
    if (ports.empty()) return "no multi-TCP port listens";
    for (const std::uint16_t p : ports)
        if (std::string failure = stranger_tries(stranger_netns, p); !failure.empty()) return failure;

    if (!video_by_multi_tcp(r, r.received_over(recv_transport_type::multi_tcp) + video_wanted))
        return "after the stranger: " + counts(r);
    return {};
}

// Frame n of a moving 1080p picture: the test card rolled left by 4n pixels.
void roll(const test::test_card& card, std::int64_t n, std::vector<std::uint8_t>& out) {
    const std::size_t row = 2 * static_cast<std::size_t>(card.width);
    const std::size_t shift = static_cast<std::size_t>(8 * n) % row;
    out.resize(card.uyvy.size());
    for (int y = 0; y < card.height; ++y) {
        const std::uint8_t* in = card.uyvy.data() + static_cast<std::size_t>(y) * row;
        std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * row;
        std::memcpy(o, in + shift, row - shift);
        std::memcpy(o + row - shift, in, shift);
    }
}

struct machines {
    std::string sender, receiver, stranger;
};

// The sending process: forks the receiver, enters the sender's machine and
// sends 1080p60 video until the receiver is done.
std::string send_to_receiver(const machines& m) {
    int port_pipe[2], ready_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(ready_pipe) != 0) return "pipe";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return "fork";
    if (child == 0) {
        // Forked before the sender exists, so no lock is inherited held.
        ::close(port_pipe[1]);
        const bool entered = enter(m.receiver);
        const char ready = entered ? 'r' : 'x';
        (void)::write(ready_pipe[1], &ready, 1);
        std::uint16_t port = 0;
        const bool got = ::read(port_pipe[0], &port, sizeof port) == sizeof port && port != 0;
        std::string result = !entered ? "cannot enter the receiver's machine" : got ? "" : "no port";
        if (result.empty()) result = receive(port, m.stranger);
        if (!result.empty()) std::fprintf(stderr, "receiver: %s\n", result.c_str());
        std::fflush(nullptr);
        _exit(result.empty() ? 0 : 1);
    }
    ::close(port_pipe[0]);
    char ready = 0;
    if (::read(ready_pipe[0], &ready, 1) != 1 || ready != 'r') {
        ::close(port_pipe[1]);
        ::waitpid(child, nullptr, 0);
        return "the receiver's process did not start";
    }
    if (!enter(m.sender)) {
        ::close(port_pipe[1]);
        ::waitpid(child, nullptr, 0);
        return "cannot enter the sender's machine";
    }

    test::sender_under_test t;
    const std::uint16_t port = t.engine ? static_cast<std::uint16_t>(t.engine->port()) : 0;
    (void)::write(port_pipe[1], &port, sizeof port);
    ::close(port_pipe[1]);
    const test::test_card& card = test::hd_test_card();
    std::vector<std::uint8_t> picture;
    int status = 0;
    bool done = false;
    const auto end = std::chrono::steady_clock::now() + 240s;
    auto next = std::chrono::steady_clock::now();
    for (std::int64_t n = 0; t.engine && std::chrono::steady_clock::now() < end;) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            done = true;
            break;
        }
        // Only once the receiver is connected, so that it sees the stream from its first frame.
        if (t.owner.connections.load() < 1) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        roll(card, n, picture);
        t.engine->send_video(test::uyvy_frame(picture, card.width, card.height, n), colorspace_type::uyvy, nullptr);
        ++n;
        // At 60000/1001 frames a second, or as fast as a busy machine can encode them.
        next = std::max(next + 16683us, std::chrono::steady_clock::now() - 100ms);
        std::this_thread::sleep_until(next);
    }
    return test::receiver_child_outcome(child, done, status);
}

TEST(MultiTcpSecondAddressNetns, VideoComesByMultiTcpAndAStrangerIsStillRefused) {
    QEL_SKIP_WITHOUT_NETNS();
    test::plain_machine hub("sw"), sender("snd"), receiver_host("rcv"), stranger("str");
    for (const test::plain_machine* m : {&hub, &sender, &receiver_host, &stranger}) ASSERT_EQ(m->failure(), "");
    ASSERT_EQ(test::bridge_named_netns(hub.netns(), {{sender.netns(), std::string(sender_first_address) + "/24"},
                                                     {receiver_host.netns(), std::string(receiver_address) + "/24"},
                                                     {stranger.netns(), std::string(stranger_address) + "/24"}}),
              "");
    // On the same interface and subnet: the first address stays the one the system connects from.
    const std::string alias =
        "ip -n " + sender.netns() + " addr add " + std::string(sender_second_address) + "/24 dev qm";
    std::fflush(nullptr);
    ASSERT_EQ(std::system(alias.c_str()), 0) << alias;

    const machines m{sender.netns(), receiver_host.netns(), stranger.netns()};
    EXPECT_TRUE(test::run_in_child([&] { return send_to_receiver(m); }));
}

}  // namespace
}  // namespace qel::reference::recv
