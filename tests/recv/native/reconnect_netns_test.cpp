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
#include "recv/native/stream_between_machines.h"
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
using namespace machines;

constexpr const char* sender_address = "10.77.23.1";
constexpr const char* receiver_address = "10.77.23.2";

// ---- an outage ----

// Drops everything in and out of the calling process's machine (a firewall rule), or lifts it.
std::string cut_link(bool cut) {
    if (!cut) return test::run_commands({"nft delete table inet qel_outage"});
    return test::run_commands(
        {"nft add table inet qel_outage",
         "nft 'add chain inet qel_outage in { type filter hook input priority 0; policy drop; }'",
         "nft 'add chain inet qel_outage out { type filter hook output priority 0; policy drop; }'"});
}

// What the receiving process does around a cut of the link.
struct outage_plan {
    // The transport the video comes by before the cut.
    recv_transport_type kind;
    // How long the link stays silent; zero: for good (the sender's machine stopped answering).
    std::chrono::milliseconds cut_for = 12s;
    // A text to the sender every second, as an application that sends tally or control does:
    // during the cut, bytes of the receiver's own left unacknowledged.
    bool texts = false;
    // When set, the receiver must count its sender as gone within this time of the cut.
    std::chrono::milliseconds noticed_within{0};
    // How soon after the link's return video must come again.
    std::chrono::milliseconds back_within = 8s;
};

// The receiver takes video, the link goes silent (for twelve seconds, longer than the sender
// waits for a receiver that does not acknowledge, or for good), and video must come again within
// a few seconds of the link's return.
std::string outage(std::uint16_t port, const std::string& config, const outage_plan& plan, std::string& figures) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    test::log_to_directory(logs.path());
    auto context = test::make_recv_context(config);
    context->logger = get_logger("qelr|outage");
    receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
    auto next_text = clock_type::now();
    int texts = 0;
    // One capture, and the application's text when one is due.
    const auto step = [&] {
        if (plan.texts && clock_type::now() >= next_text) {
            const std::string text = "<control_text n=\"" + std::to_string(texts++) + "\"/>";
            (void)r.send_metadata(text.c_str(), 0, true, false);
            next_text += 1s;
        }
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 50) == recv_frame_type_video) r.free_video(&video);
    };
    const auto start = clock_type::now();
    while (r.received_over(plan.kind) < 60 && clock_type::now() < start + 60s) step();
    if (r.received_over(plan.kind) < 60) return "no video by the transport before the outage";
    if (std::string failure = cut_link(true); !failure.empty()) return failure;
    const auto cut = clock_type::now();
    const bool for_good = plan.cut_for == 0ms;
    // A sender gone for good is waited for well beyond the bound; today's tree waits for the
    // kernel's retransmissions, a quarter of an hour.
    const auto cut_end = cut + (for_good ? 40s : plan.cut_for);
    double noticed_s = -1;
    while (clock_type::now() < cut_end) {
        step();
        if (noticed_s < 0 && !r.is_connected()) {
            noticed_s = seconds_since(cut);
            if (for_good) break;
        }
    }
    std::string failure;
    char text[240];
    if (noticed_s < 0) {
        figures = "the sender still counted connected at the end of the cut";
        if (plan.noticed_within > 0ms) failure = figures;
    } else {
        std::snprintf(text, sizeof text, "the sender counted gone %.1f s after the cut", noticed_s);
        figures = text;
        if (plan.noticed_within > 0ms && noticed_s > std::chrono::duration<double>(plan.noticed_within).count())
            failure = "the sender was counted gone only " + std::string(text + std::strlen("the sender counted gone "));
    }
    if (!for_good) {
        if (std::string lifting = cut_link(false); !lifting.empty()) return lifting;
        const auto lifted = clock_type::now();
        const bool back = video_frames(r, 10, 25s);
        std::snprintf(text, sizeof text,
                      "; video again %.1f s after the link came back (%lld messages by the transport)",
                      seconds_since(lifted), static_cast<long long>(r.received_over(plan.kind)));
        figures += text;
        if (failure.empty() && !back) failure = "no video within 25 s of the link's return";
        // A crowded machine may be slow to encode and connect; the keep-alive would take a minute.
        if (failure.empty() && clock_type::now() - lifted > plan.back_within)
            failure = "video came back only after " + std::to_string(plan.back_within.count()) + " ms";
    }
    if (!failure.empty()) return failure;
    // The user reads the cause in the log (and tools look for these words). The line is written
    // as the connection ends, a moment after the receiver stopped counting itself connected.
    std::string log = test::log_file_through(context->logger, logs.path());
    for (const auto end = clock_type::now() + 20s;
         log.find("no longer answers") == std::string::npos && clock_type::now() < end;) {
        std::this_thread::sleep_for(100ms);
        log = test::log_file_through(context->logger, logs.path());
    }
    if (log.find("no longer answers") == std::string::npos) return "the log does not say why:\n" + log;
    return {};
}

std::string outage_on(const std::string& sender_config, const std::string& receiver_config, const outage_plan& plan,
                      std::string& figures) {
    return stream_on_one_link(
        sender_address, receiver_address, {sender_config, true},
        [&](std::uint16_t port, const test::plain_machine&, std::string& measured) {
            return outage(port, receiver_config, plan, measured);
        },
        figures);
}

TEST(RecvReconnectNetns, VideoComesBackSoonAfterATwelveSecondOutageOnMultiTcpAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    std::string figures;
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        const std::string result = outage_on(
            "",
            R"("qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false, "qel.multicast.recv.enable": false)",
            {recv_transport_type::multi_tcp}, f);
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
            {recv_transport_type::quic}, f);
        std::fprintf(stderr, "QUIC: %s\n", f.c_str());
        return result;
    }));
}

// The receiver's own texts in flight (an application that sends tally or control every second)
// stop the keep-alive's probes, and the kernel retransmits them for a quarter of an hour: the
// receiver must still count a sender whose machine stopped answering as gone within seconds.
TEST(RecvReconnectNetns, ASenderThatStopsAnsweringIsNoticedSoonWhileTextsAreInFlightAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        outage_plan plan{recv_transport_type::multi_tcp};
        plan.cut_for = 0ms;
        plan.texts = true;
        // Twelve seconds on a quiet machine.
        plan.noticed_within = 15s;
        const std::string result = outage_on(
            "",
            R"("qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false, "qel.multicast.recv.enable": false)",
            plan, f);
        std::fprintf(stderr, "multi-TCP, a text a second, the sender gone: %s\n", f.c_str());
        return result;
    }));
}

// A receiver on multicast whose link goes silent: its groups fall silent and it asks the sender
// for the next transport, a request left unacknowledged through the outage. It counts the
// sender gone during the outage, and has video again about as soon after the link's return as
// the other transports.
TEST(RecvReconnectNetns, MulticastComesBackSoonAfterAnOutageAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        outage_plan plan{recv_transport_type::udp_multicast};
        plan.cut_for = 12600ms;
        plan.noticed_within = 12s;
        // About a second on a quiet machine (the retransmissions' back-off took five and more), and
        // no more than the other transports are given on a crowded one.
        const std::string result = outage_on(
            R"("qel.multicast.send.enable": true)",
            R"("qel.unicast.recv.enable": false, "qel.tcp.recv.enable": false, "qel.rudp.recv.enable": false)", plan,
            f);
        std::fprintf(stderr, "multicast: %s\n", f.c_str());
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

// A living sender over a long path that loses packets pauses its media, while the receiver sends
// a text every second: the receiver keeps the connection all along (its probes and texts, or
// their acknowledgements, are lost now and then, never for long), and the media come again on it.
std::string pause_over_lossy_path(std::uint16_t port, std::string& figures) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    test::log_to_directory(logs.path());
    auto context = test::make_recv_context(R"("qel.multicast.recv.enable": false)");
    context->logger = get_logger("qelr|lossy");
    receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
    if (!video_frames(r, 5, 60s)) return "no video before the pause";
    ask_sender_to_pause();
    // The pause and the time its last frames take to come, and more than the receiver's limit
    // for a sender that answers nothing.
    const auto quiet_until = clock_type::now() + 14s;
    bool kept = true;
    for (auto next_text = clock_type::now(); kept && clock_type::now() < quiet_until;) {
        if (clock_type::now() >= next_text) {
            (void)r.send_metadata("<control_text/>", 0, true, false);
            next_text += 1s;
        }
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 50) == recv_frame_type_video) r.free_video(&video);
        kept = r.is_connected();
    }
    const auto resumed = clock_type::now();
    const bool again = kept && video_frames(r, 5, 60s);
    const std::string log = test::log_file_through(context->logger, logs.path());
    char text[160];
    std::snprintf(text, sizeof text, "connection %s through the pause; video again %.1f s after it",
                  kept ? "kept" : "lost", seconds_since(resumed));
    figures = text;
    if (!kept || log.find("disconnected from") != std::string::npos)
        return "the connection of a living sender ended during its pause:\n" + log;
    return again ? "" : "no video after the pause";
}

struct path_plan {
    std::chrono::milliseconds round_trip;
    // Packets dropped at random in each direction, in percent.
    int loss_percent = 0;
};

std::string long_path_on(const path_plan& path, const sender_plan& plan, const receiver_part& receive,
                         std::string& figures) {
    test::plain_machine sender_machine("lsnd"), receiver_machine("lrcv");
    if (!sender_machine.failure().empty()) return sender_machine.failure();
    if (!receiver_machine.failure().empty()) return receiver_machine.failure();
    // Names of this process's own, made inside the receiver's machine and moved from there.
    const std::string near = "qlr" + std::to_string(::getpid() % 1000000) + "a";
    const std::string far = "qlr" + std::to_string(::getpid() % 1000000) + "b";
    std::unique_ptr<test::udp::tun_relay> relay;
    const auto make_link = [&]() -> std::string {
        if (!test::enter_netns(receiver_machine.netns())) return "cannot enter the receiver's machine";
        relay = std::make_unique<test::udp::tun_relay>(
            near.c_str(), far.c_str(), std::chrono::duration_cast<std::chrono::microseconds>(path.round_trip / 2));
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
        if (path.loss_percent == 0) return {};
        // The loss, in the receiver's machine, on both ways through the relay.
        const std::string loss = " numgen random mod 100 lt " + std::to_string(path.loss_percent) + " drop";
        const std::string rules[] = {
            "nft add table inet qel_loss",
            "nft 'add chain inet qel_loss in { type filter hook input priority 0; }'",
            "nft 'add chain inet qel_loss out { type filter hook output priority 0; }'",
            "nft add rule inet qel_loss in iifname " + near + loss,
            "nft add rule inet qel_loss out oifname " + near + loss,
        };
        for (const std::string& command : rules)
            if (std::string failure = test::run_commands({command.c_str()}); !failure.empty()) return failure;
        return {};
    };
    const std::string result = stream_to_receiver(sender_machine, receiver_machine, plan, make_link, receive, figures);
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
            const std::string result = long_path_on({round_trip}, {"", false}, long_path, f);
            std::fprintf(stderr, "%lld ms round trip: %s\n", static_cast<long long>(round_trip.count()), f.c_str());
            return result;
        }));
    }
}

TEST(RecvReconnectNetns, ALivingSenderOnALongLossyPathKeepsItsConnectionThroughAPause) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        sender_plan plan{"", false};
        plan.pause_for = 10s;
        const std::string result = long_path_on({600ms, 10}, plan, pause_over_lossy_path, f);
        std::fprintf(stderr, "600 ms round trip, 10 %% loss, a 10 s pause: %s\n", f.c_str());
        return result;
    }));
}

}  // namespace
}  // namespace qel::reference::recv
