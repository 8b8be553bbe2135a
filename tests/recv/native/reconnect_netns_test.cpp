// A receiver by address keeps its sender across what a real network does to a connection: an
// outage longer than the sender's own patience (it gives the connection up while the link is
// silent, and the receiver must not wait a minute of keep-alive to notice), and a path whose
// round trip is longer than the first connect attempt's time (a satellite hop).
//
// Two named namespaces, the sender's and the receiver's machines, joined by a veth pair or by a
// relay that delays every packet. The receiver runs in a process forked before the sender
// exists, which enters the receiver's machine; the test's own process enters the sender's and
// streams until the receiver is done. The receiver tells its outcome through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "network/udp/tun_relay.h"
#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "send/log_file.h"
#include "send/sender_fixture.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"
#include "support/uyvy_frame.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::recv {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr const char* sender_address = "10.77.23.1";
constexpr const char* receiver_address = "10.77.23.2";

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Captures until `count` more video frames came, or `limit` passed; true when they came.
bool video_frames(receiver& r, int count, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    int got = 0;
    while (got < count && clock_type::now() < end) {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 50) != recv_frame_type_video) continue;
        r.free_video(&video);
        ++got;
    }
    return got >= count;
}

// Takes whatever comes for `time`, so that nothing queued before is counted after it.
void drain_for(receiver& r, std::chrono::milliseconds time) {
    const auto end = clock_type::now() + time;
    while (clock_type::now() < end) {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 50) == recv_frame_type_video) r.free_video(&video);
    }
}

// The receiving process's part: runs in the receiver's machine with the sender's port, and
// returns a failure text (empty on success); `figures` says what it measured.
using receiver_part = std::function<std::string(std::uint16_t port, std::string& figures)>;

struct sender_plan {
    std::string config;
    // 1920x1080 at 60 frames/s, else 320x180 at 30.
    bool hd = true;
};

// Forks the receiver (before anything else runs here), lets `between` set up the link (with the
// receiver's process waiting), then enters the sender's machine and streams until the receiver
// is done. The receiver's outcome and figures come back through a pipe.
std::string stream_to_receiver(const test::plain_machine& sender_machine, const test::plain_machine& receiver_machine,
                               const sender_plan& plan, const std::function<std::string()>& between,
                               const receiver_part& receive, std::string& figures) {
    int port_pipe[2], out_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(out_pipe) != 0) return "pipe";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return "fork";
    if (child == 0) {
        ::close(port_pipe[1]);
        ::close(out_pipe[0]);
        std::uint16_t port = 0;
        std::string result;
        std::string measured;
        if (!test::enter_netns(receiver_machine.netns()))
            result = "cannot enter the receiver's machine";
        else if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0)
            result = "no port";
        else
            result = receive(port, measured);
        const std::string report = result + '\n' + measured;
        (void)::write(out_pipe[1], report.data(), report.size());
        std::fflush(nullptr);
        _exit(0);
    }
    ::close(port_pipe[0]);
    ::close(out_pipe[1]);
    const auto abandon = [&](const std::string& why) {
        ::close(port_pipe[1]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(out_pipe[0]);
        return why;
    };
    if (std::string failure = between(); !failure.empty()) return abandon(failure);
    if (!test::enter_netns(sender_machine.netns())) return abandon("cannot enter the sender's machine");

    std::string outcome;
    bool done = false;
    {
        test::sender_under_test t(plan.config);
        if (!t.engine) return abandon("no sender");
        const auto port = static_cast<std::uint16_t>(t.engine->port());
        (void)::write(port_pipe[1], &port, sizeof port);
        ::close(port_pipe[1]);
        const test::test_card& card = test::hd_test_card();
        const std::vector<std::uint8_t> small(320 * 180 * 2, 0x80);
        const auto period = plan.hd ? 16683us : 33367us;
        const auto end = clock_type::now() + 240s;
        auto next = clock_type::now();
        for (std::int64_t n = 0; clock_type::now() < end; ++n) {
            pollfd waiter{out_pipe[0], POLLIN, 0};
            if (::poll(&waiter, 1, 0) > 0) {
                done = true;
                break;
            }
            if (plan.hd)
                t.engine->send_video(test::uyvy_frame(card.uyvy, card.width, card.height, n), colorspace_type::uyvy,
                                     nullptr);
            else
                t.engine->send_video(test::uyvy_frame(small, 320, 180, n), colorspace_type::uyvy, nullptr);
            // At the frame rate, or as fast as a busy machine can encode.
            next = std::max(next + period, clock_type::now() - 100ms);
            std::this_thread::sleep_until(next);
        }
    }
    if (!done) return abandon("the receiver did not finish");
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    ::waitpid(child, nullptr, 0);
    const auto line = report.find('\n');
    if (line == std::string::npos) return "the receiver ended without a word";
    figures = report.substr(line + 1);
    return report.substr(0, line);
}

// ---- an outage ----

// Drops everything in and out of the calling process's machine (a firewall rule), or lifts it.
std::string cut_link(bool cut) {
    if (!cut) return test::run_commands({"nft delete table inet qel_outage"});
    return test::run_commands({"nft add table inet qel_outage",
                               "nft 'add chain inet qel_outage in { type filter hook input priority 0; policy drop; }'",
                               "nft 'add chain inet qel_outage out { type filter hook output priority 0; policy drop; }'"});
}

// The receiver takes video, the link goes silent for twelve seconds (longer than the sender
// waits for a receiver that does not acknowledge), and video must come again within a few
// seconds of the link's return.
std::string outage(std::uint16_t port, const std::string& config, recv_transport_type kind, std::string& figures) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    test::log_to_directory(logs.path());
    auto context = test::make_recv_context(config);
    context->logger = get_logger("qelr|outage");
    receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
    const auto start = clock_type::now();
    while (r.received_over(kind) < 60 && clock_type::now() < start + 60s) drain_for(r, 100ms);
    if (r.received_over(kind) < 60) return "no video by the transport before the outage";
    if (std::string failure = cut_link(true); !failure.empty()) return failure;
    drain_for(r, 12s);
    if (std::string failure = cut_link(false); !failure.empty()) return failure;
    const auto lifted = clock_type::now();
    // Today's tree waits for the keep-alive, about a minute; well beyond the bound is enough.
    const bool back = video_frames(r, 10, 25s);
    char text[160];
    std::snprintf(text, sizeof text, "video again %.1f s after the link came back (%lld messages by the transport)",
                  seconds_since(lifted), static_cast<long long>(r.received_over(kind)));
    figures = text;
    if (!back) return "no video within 25 s of the link's return";
    // A crowded machine may be slow to encode and connect; the keep-alive would take a minute.
    if (clock_type::now() - lifted > 8s) return "video came back only after 8 s";
    // The user reads the cause in the log (and tools look for these words).
    const std::string log = test::log_file_through(context->logger, logs.path());
    if (log.find("no longer answers") == std::string::npos) return "the log does not say why:\n" + log;
    return {};
}

std::string outage_on(const std::string& sender_config, const std::string& receiver_config, recv_transport_type kind,
                      std::string& figures) {
    test::plain_machine sender_machine("osnd"), receiver_machine("orcv");
    if (!sender_machine.failure().empty()) return sender_machine.failure();
    if (!receiver_machine.failure().empty()) return receiver_machine.failure();
    if (std::string failure =
            test::link_machines(sender_machine, std::string(sender_address) + "/24", receiver_machine,
                                std::string(receiver_address) + "/24");
        !failure.empty())
        return failure;
    return stream_to_receiver(
        sender_machine, receiver_machine, {sender_config, true}, [] { return std::string(); },
        [&](std::uint16_t port, std::string& measured) { return outage(port, receiver_config, kind, measured); },
        figures);
}

TEST(RecvReconnectNetns, VideoComesBackSoonAfterATwelveSecondOutageOnMultiTcpAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    std::string figures;
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        const std::string result = outage_on(
            "", R"("qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false, "qel.multicast.recv.enable": false)",
            recv_transport_type::multi_tcp, f);
        std::fprintf(stderr, "multi-TCP: %s\n", f.c_str());
        return result;
    }));
}

TEST(RecvReconnectNetns, VideoComesBackSoonAfterATwelveSecondOutageOnQuicAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    if (!config_key_usable("qel.rudp.recv.enable")) GTEST_SKIP() << "QUIC is not usable here";
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        const std::string result = outage_on(
            R"("qel.rudp.send.enable": true)",
            R"("qel.unicast.recv.enable": false, "qel.tcp.recv.enable": false, "qel.multicast.recv.enable": false)",
            recv_transport_type::quic, f);
        std::fprintf(stderr, "QUIC: %s\n", f.c_str());
        return result;
    }));
}

// ---- a long path ----

// The receiver's first video over a path of `round_trip`, from its start.
std::string long_path(std::uint16_t port, std::string& figures) {
    auto context = test::make_recv_context(R"("qel.multicast.recv.enable": false)");
    const auto start = clock_type::now();
    receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
    // Today's tree never connects over such a path; the bound is for a crowded machine.
    const bool came = video_frames(r, 1, 30s);
    char text[96];
    std::snprintf(text, sizeof text, "first video %.1f s after the receiver started", seconds_since(start));
    figures = text;
    return came ? "" : "no video in 30 s";
}

std::string long_path_on(std::chrono::milliseconds round_trip, std::string& figures) {
    test::plain_machine sender_machine("lsnd"), receiver_machine("lrcv");
    if (!sender_machine.failure().empty()) return sender_machine.failure();
    if (!receiver_machine.failure().empty()) return receiver_machine.failure();
    // Names of this process's own, made inside the receiver's machine and moved from there.
    const std::string near = "qlr" + std::to_string(::getpid() % 1000000) + "a";
    const std::string far = "qlr" + std::to_string(::getpid() % 1000000) + "b";
    std::unique_ptr<test::udp::tun_relay> relay;
    const auto make_link = [&]() -> std::string {
        if (!test::enter_netns(receiver_machine.netns())) return "cannot enter the receiver's machine";
        relay = std::make_unique<test::udp::tun_relay>(near.c_str(), far.c_str(),
                                                       std::chrono::duration_cast<std::chrono::microseconds>(round_trip / 2));
        if (!relay->failure().empty()) return relay->failure();
        const std::string commands[] = {
            "ip link set " + far + " netns " + sender_machine.netns(),
            "ip addr add " + std::string(receiver_address) + "/24 dev " + near,
            "ip link set " + near + " up",
            "ip -n " + sender_machine.netns() + " addr add " + sender_address + "/24 dev " + far,
            "ip -n " + sender_machine.netns() + " link set " + far + " up",
        };
        for (const std::string& command : commands)
            if (std::string failure = test::run_commands({command.c_str()}); !failure.empty()) return failure;
        return {};
    };
    const std::string result = stream_to_receiver(sender_machine, receiver_machine, {"", false}, make_link,
                                                  [](std::uint16_t port, std::string& measured) {
                                                      return long_path(port, measured);
                                                  },
                                                  figures);
    // The relay's devices go before the machines.
    relay.reset();
    return result;
}

TEST(RecvReconnectNetns, AReceiverByAddressGetsVideoOverLongRoundTrips) {
    QEL_SKIP_WITHOUT_NETNS();
    for (const auto round_trip : {600ms, 1200ms}) {
        SCOPED_TRACE(std::to_string(round_trip.count()) + " ms round trip");
        EXPECT_TRUE(test::run_in_child([&] {
            std::string f;
            const std::string result = long_path_on(round_trip, f);
            std::fprintf(stderr, "%lld ms round trip: %s\n", static_cast<long long>(round_trip.count()), f.c_str());
            return result;
        }));
    }
}

}  // namespace
}  // namespace qel::reference::recv
