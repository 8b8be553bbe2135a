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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/peer_silence.h"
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

// Drops everything in and out of a machine (a firewall rule), or lifts it: the calling process's,
// or the named namespace's.
std::string cut_link(bool cut, const std::string& machine = {}) {
    const std::string at = machine.empty() ? std::string() : "ip netns exec " + machine + " ";
    if (!cut) return test::run_commands({(at + "nft delete table inet qel_outage").c_str()});
    const std::string table = at + "nft add table inet qel_outage";
    const std::string in =
        at + "nft 'add chain inet qel_outage in { type filter hook input priority 0; policy drop; }'";
    const std::string out =
        at + "nft 'add chain inet qel_outage out { type filter hook output priority 0; policy drop; }'";
    return test::run_commands({table.c_str(), in.c_str(), out.c_str()});
}

// A receiver by address of the sender's port whose log goes to a directory of its own, which the
// test reads. `r` is null when there is no directory.
struct logged_receiver {
    logged_receiver(std::uint16_t port, const std::string& config, const char* log_name) {
        if (logs.path().empty()) return;
        test::log_to_directory(logs.path());
        context = test::make_recv_context(config);
        context->logger = get_logger(log_name);
        r = std::make_unique<receiver>(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "",
                                       *context, stream_choices{});
    }
    std::string log() const { return test::log_file_through(context->logger, logs.path()); }

    test::temp_dir logs;
    std::unique_ptr<recv_context> context;
    std::unique_ptr<receiver> r;
};

// A receiver's application: it takes video and the sender's texts and, when asked, sends a text a
// second of its own (tally or control).
struct text_exchange {
    receiver& r;
    bool texts;
    int sent = 0;
    int received = 0;
    clock_type::time_point next_text = clock_type::now();

    // One capture, and the application's text when one is due.
    void step() {
        if (texts && clock_type::now() >= next_text) {
            const std::string text = "<control_text n=\"" + std::to_string(sent++) + "\"/>";
            (void)r.send_metadata(text.c_str(), 0, true, false);
            next_text += 1s;
        }
        QELlib_video_frame_v2_t video{};
        metadata_frame metadata{};
        const recv_frame_type kind = r.capture_v3(&video, nullptr, &metadata, 50);
        if (kind == recv_frame_type_video) r.free_video(&video);
        if (kind != recv_frame_type_metadata) return;
        if (metadata.data != nullptr && std::strstr(metadata.data, "<sender_text") != nullptr) ++received;
        r.free_metadata(&metadata);
    }
    // Steps until `count` more texts of the sender's came (none: until connected), or `limit` passed.
    bool wait_for(int count, std::chrono::milliseconds limit) {
        const int until = received + count;
        for (const auto end = clock_type::now() + limit; clock_type::now() < end;) {
            step();
            if (r.is_connected() && received >= until) return true;
        }
        return false;
    }
};

// Waits up to 20 s for the log to say that the sender no longer answers: the line is written as
// the connection ends, a moment after the receiver stopped counting itself connected.
bool log_says_gone(const logged_receiver& logged, std::string& log) {
    log = logged.log();
    for (const auto end = clock_type::now() + 20s;
         log.find("no longer answers") == std::string::npos && clock_type::now() < end;) {
        std::this_thread::sleep_for(100ms);
        log = logged.log();
    }
    return log.find("no longer answers") != std::string::npos;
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
    logged_receiver logged(port, config, "qelr|outage");
    if (!logged.r) return "no log directory";
    receiver& r = *logged.r;
    text_exchange app{r, plan.texts};
    const auto start = clock_type::now();
    while (r.received_over(plan.kind) < 60 && clock_type::now() < start + 60s) app.step();
    if (r.received_over(plan.kind) < 60) return "no video by the transport before the outage";
    if (std::string failure = cut_link(true); !failure.empty()) return failure;
    const auto cut = clock_type::now();
    const bool for_good = plan.cut_for == 0ms;
    // A sender gone for good is waited for well beyond the bound; today's tree waits for the
    // kernel's retransmissions, a quarter of an hour.
    const auto cut_end = cut + (for_good ? 40s : plan.cut_for);
    double noticed_s = -1;
    while (clock_type::now() < cut_end) {
        app.step();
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
    // The user reads the cause in the log (and tools look for these words).
    std::string log;
    if (!log_says_gone(logged, log)) return "the log does not say why:\n" + log;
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

// A receiver on multicast whose link goes silent for longer than the one limit of a silent peer:
// its groups fall silent, a second connection to ask whether the sender sends cannot be made, and
// nothing the receiver asks is answered. It counts the sender gone during the outage (the limit,
// counted from when it began asking, two seconds after the last media), and has video again about
// as soon after the link's return as the other transports.
TEST(RecvReconnectNetns, MulticastComesBackSoonAfterAnOutageAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        outage_plan plan{recv_transport_type::udp_multicast};
        plan.cut_for = 15s;
        plan.noticed_within = 14s;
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

// ---- a short outage, on every transport ----

// The configurations that put the video on one transport: the sender's, and the receiver's. A
// multicast receiver keeps every other transport, as a user's does: an outage must not send it to
// one of them.
struct transport_setup {
    const char* name;
    recv_transport_type kind;
    const char* sender_config;
    const char* receiver_config;
};

constexpr transport_setup every_transport[] = {
    {"multicast", recv_transport_type::udp_multicast, R"("qel.multicast.send.enable": true)", ""},
    {"UDP unicast", recv_transport_type::udp_unicast, R"("qel.unicast.send.enable": true)",
     R"("qel.tcp.recv.enable": false, "qel.rudp.recv.enable": false, "qel.multicast.recv.enable": false)"},
    {"multi-TCP", recv_transport_type::multi_tcp, "",
     R"("qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false, "qel.multicast.recv.enable": false)"},
    {"QUIC", recv_transport_type::quic, R"("qel.rudp.send.enable": true)",
     R"("qel.unicast.recv.enable": false, "qel.tcp.recv.enable": false, "qel.multicast.recv.enable": false)"},
};

// The receiver takes video by its transport, the link goes silent both ways for `cut_for` (shorter
// than the receiver's patience with a sender that answers nothing), and the video must come back
// by the same transport within `back_within` of the link's return: nothing about a path is judged
// while nothing at all comes from the sender.
std::string short_outage(std::uint16_t port, const transport_setup& setup, std::chrono::milliseconds cut_for,
                         std::chrono::milliseconds back_within, std::string& figures) {
    logged_receiver logged(port, setup.receiver_config, "qelr|outage");
    if (!logged.r) return "no log directory";
    receiver& r = *logged.r;
    const auto start = clock_type::now();
    // A crowded machine may take a while to start the stream; the groups are judged meanwhile.
    while (r.received_over(setup.kind) < 120 && clock_type::now() < start + 60s) video_frames(r, 1, 100ms);
    if (r.received_over(setup.kind) < 120) return "no video by the transport before the outage";
    if (std::string failure = cut_link(true); !failure.empty()) return failure;
    const auto cut_end = clock_type::now() + cut_for;
    while (clock_type::now() < cut_end) video_frames(r, 1, 50ms);
    if (std::string lifting = cut_link(false); !lifting.empty()) return lifting;
    const auto lifted = clock_type::now();
    const std::int64_t before = r.received_over(setup.kind);
    // The bound only ends a run that never gets there.
    const bool back = video_frames(r, 1, 30s);
    const double back_s = seconds_since(lifted);
    const std::int64_t by_transport = r.received_over(setup.kind) - before;
    char text[200];
    std::snprintf(text, sizeof text, "video again %.2f s after the link came back (%lld messages by %s since)", back_s,
                  static_cast<long long>(by_transport), setup.name);
    figures = text;
    if (!back) return "no video within 30 s of the link's return";
    if (back_s > std::chrono::duration<double>(back_within).count())
        return std::string("video came back only ") + text + "\n" + logged.log();
    // The video comes by the transport it came by before (a message or two may come by the control
    // connection in between).
    video_frames(r, 30, 10s);
    if (r.received_over(setup.kind) - before < 20)
        return std::string("the video did not come back by ") + setup.name + ":\n" + logged.log();
    // Nothing about a path was judged, nor moved, while nothing came.
    const std::string log = logged.log();
    for (const char* judged : {"stopped while the sender still sends", "nothing came by ", " lost ",
                               "the video moves to", "brought whole media on a second connection"})
        if (log.find(judged) != std::string::npos)
            return std::string("a path was judged during the outage (\"") + judged + "\"):\n" + log;
    // An outage shorter than the one limit of a silent peer costs no reconnection of the
    // receiver's. (Multi-TCP holds the sender's writes while its path is blocked: on a crowded
    // machine, whose sockets' buffers grew less, the sender's queue for the receiver may fill in
    // the outage and the sender close the connection itself, which the receiver makes again as
    // the link returns.)
    if (cut_for < std::chrono::nanoseconds(qel::lib::peer_silence_limit_ns)) {
        int connections = 0;
        for (auto at = log.find("] connected to "); at != std::string::npos; at = log.find("] connected to ", at + 1))
            ++connections;
        const bool sender_closed = setup.kind == recv_transport_type::multi_tcp && connections == 2 &&
                                   (log.find("(Connection reset by peer)") != std::string::npos ||
                                    log.find("the sender closed the connection") != std::string::npos);
        if (connections != 1 && !sender_closed) return "the outage cost a reconnection:\n" + log;
    }
    return {};
}

std::string short_outage_on(const transport_setup& setup, std::chrono::milliseconds cut_for,
                            std::chrono::milliseconds back_within, std::string& figures) {
    return stream_on_one_link(
        sender_address, receiver_address, {setup.sender_config, true},
        [&](std::uint16_t port, const test::plain_machine&, std::string& measured) {
            return short_outage(port, setup, cut_for, back_within, measured);
        },
        figures);
}

struct short_outage_case {
    transport_setup setup;
    std::chrono::milliseconds cut_for;
};

void PrintTo(const short_outage_case& c, std::ostream* out) {
    *out << c.setup.name << ", " << c.cut_for.count() / 1000 << " s";
}

class RecvShortOutageNetns : public ::testing::TestWithParam<short_outage_case> {};

// An eight-second outage used to cost a multicast receiver twelve: its groups fell silent, the
// next transport it asked for during the outage was judged unanswered, and the link came back to
// a connection that asked for the control connection alone. An outage shorter than the one limit
// of a silent peer (9.5 s) costs neither end its connection: the receiver and the QUIC sender
// count it from the same idea.
TEST_P(RecvShortOutageNetns, VideoComesBackByItsTransportSoonAfterTheLinkAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    const short_outage_case& c = GetParam();
    if (c.setup.kind == recv_transport_type::quic && !config_key_usable("qel.rudp.recv.enable"))
        GTEST_SKIP() << "QUIC is not usable here";
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        // About a second on a quiet machine (the goal is 1.5 s); the bound is for a crowded one,
        // where the sender's 1080p60 and a new connection's start take their time. A receiver that
        // judged a path during the outage fails whatever the time.
        const std::string result = short_outage_on(c.setup, c.cut_for, 4s, f);
        std::fprintf(stderr, "%s, %lld s outage: %s\n", c.setup.name, static_cast<long long>(c.cut_for.count() / 1000),
                     f.c_str());
        return result;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    EveryTransport, RecvShortOutageNetns,
    // Each transport at 4 and 8 s (UDP unicast, which resumes as the link does, at 8); multicast
    // also at 30 s, long enough that the sender is counted gone and connected to again; QUIC and
    // multi-TCP also at 9.5 s, just short of the one limit of a silent peer.
    ::testing::Values(short_outage_case{every_transport[0], 4s}, short_outage_case{every_transport[0], 8s},
                      short_outage_case{every_transport[0], 30s}, short_outage_case{every_transport[1], 8s},
                      short_outage_case{every_transport[2], 4s}, short_outage_case{every_transport[2], 8s},
                      short_outage_case{every_transport[2], 9500ms}, short_outage_case{every_transport[3], 4s},
                      short_outage_case{every_transport[3], 8s}, short_outage_case{every_transport[3], 9500ms}),
    [](const ::testing::TestParamInfo<short_outage_case>& info) {
        std::string name = info.param.setup.name;
        std::erase_if(name, [](char c) { return c == ' ' || c == '-'; });
        return name + std::to_string(info.param.cut_for.count() / 1000) + "s" +
               (info.param.cut_for.count() % 1000 != 0 ? std::to_string(info.param.cut_for.count() % 1000) : "");
    });

// ---- a sender of metadata alone ----

// The sender sends a text a second and no media, the receiver a text a second; then `cut_at`
// (a machine's namespace; empty: the receiver's own) drops everything for good. The receiver's
// texts wait unanswered from then on, unsent or unacknowledged: it must count the sender gone
// within 12 s of the cut.
std::string metadata_sender_vanishes(std::uint16_t port, const std::string& cut_at, std::string& figures) {
    logged_receiver logged(port, R"("qel.multicast.recv.enable": false)", "qelr|texts");
    if (!logged.r) return "no log directory";
    receiver& r = *logged.r;
    text_exchange app{r, true};
    if (!app.wait_for(3, 60s)) return "no texts from the sender";
    if (std::string failure = cut_link(true, cut_at); !failure.empty()) return failure;
    const auto cut = clock_type::now();
    // Well beyond the bound: today's tree waits for the kernel's retransmissions, a quarter of
    // an hour.
    while (r.is_connected() && clock_type::now() < cut + 60s) app.step();
    const double noticed_s = seconds_since(cut);
    char text[160];
    std::snprintf(text, sizeof text, "the sender counted gone %.1f s after the cut (%d texts sent, %d received)",
                  noticed_s, app.sent, app.received);
    figures = r.is_connected() ? "the sender still counted connected 60 s after the cut" : text;
    if (r.is_connected()) return figures;
    // Twelve seconds on a quiet machine; a crowded one may wake the receiver's thread late.
    if (noticed_s > 15)
        return "the sender was counted gone only " + std::string(text + std::strlen("the sender counted gone "));
    std::string log;
    if (!log_says_gone(logged, log)) return "the log does not say why:\n" + log;
    return {};
}

// A living sender of metadata alone keeps its connection well beyond the receiver's limit for a
// sender that answers nothing, whether the receiver sends texts or not, and the connection still
// carries the sender's texts after.
std::string metadata_sender_lives(std::uint16_t port, bool receiver_texts, bool sender_texts, std::string& figures) {
    logged_receiver logged(port, R"("qel.multicast.recv.enable": false)", "qelr|quiet");
    if (!logged.r) return "no log directory";
    receiver& r = *logged.r;
    text_exchange app{r, receiver_texts};
    if (!app.wait_for(sender_texts ? 2 : 0, 60s)) return "not connected to the sender";
    const auto held = clock_type::now();
    bool kept = true;
    while (kept && clock_type::now() < held + 25s) {
        app.step();
        kept = r.is_connected();
    }
    char text[160];
    std::snprintf(text, sizeof text, "connection %s for %.1f s (%d texts sent, %d received)", kept ? "kept" : "lost",
                  seconds_since(held), app.sent, app.received);
    figures = text;
    const std::string log = logged.log();
    if (!kept || log.find("disconnected from") != std::string::npos)
        return "the connection of a living sender ended:\n" + log;
    if (sender_texts && !app.wait_for(1, 30s)) return "no text from the sender after the wait";
    return {};
}

sender_plan metadata_alone(sender_plan::source sends) {
    sender_plan plan{"", false};
    plan.sends = sends;
    return plan;
}

// Cut at the sender's machine, the receiver's texts leave and are never acknowledged; at the
// receiver's, its kernel cannot send them at all.
TEST(RecvReconnectNetns, ASenderOfMetadataAloneThatVanishesIsNoticedWhileTheReceiversTextsWait) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    for (const bool at_sender : {true, false}) {
        const char* where = at_sender ? "the sender's machine cut off" : "the receiver's machine cut off";
        SCOPED_TRACE(where);
        EXPECT_TRUE(test::run_in_child([&] {
            std::string f;
            const receiver_part_beside receive = [&](std::uint16_t port, const test::plain_machine& sender_machine,
                                                     std::string& figures) {
                return metadata_sender_vanishes(port, at_sender ? sender_machine.netns() : std::string(), figures);
            };
            const std::string result = stream_on_one_link(sender_address, receiver_address,
                                                          metadata_alone(sender_plan::source::texts), receive, f);
            std::fprintf(stderr, "a text a second each way, no media, %s: %s\n", where, f.c_str());
            return result;
        }));
    }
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
    logged_receiver logged(port, R"("qel.multicast.recv.enable": false)", "qelr|lossy");
    if (!logged.r) return "no log directory";
    receiver& r = *logged.r;
    if (!video_frames(r, 5, 60s)) return "no video before the pause";
    ask_sender_to_pause();
    // The pause and the time its last frames take to come, and more than the receiver's limit
    // for a sender that answers nothing.
    const auto quiet_until = clock_type::now() + 14s;
    bool kept = true;
    for (text_exchange app{r, true}; kept && clock_type::now() < quiet_until;) {
        app.step();
        kept = r.is_connected();
    }
    const auto resumed = clock_type::now();
    const bool again = kept && video_frames(r, 5, 60s);
    const std::string log = logged.log();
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
    delayed_link link;
    const auto make_link = [&]() -> std::string {
        if (std::string failure =
                link.make(sender_machine, sender_address, receiver_machine, receiver_address, path.round_trip);
            !failure.empty())
            return failure;
        if (path.loss_percent == 0) return {};
        // The loss, in the receiver's machine, on both ways through the relay.
        const std::string loss = " numgen random mod 100 lt " + std::to_string(path.loss_percent) + " drop";
        const std::string rules[] = {
            "nft add table inet qel_loss",
            "nft 'add chain inet qel_loss in { type filter hook input priority 0; }'",
            "nft 'add chain inet qel_loss out { type filter hook output priority 0; }'",
            "nft add rule inet qel_loss in iifname " + link.near + loss,
            "nft add rule inet qel_loss out oifname " + link.near + loss,
        };
        for (const std::string& command : rules)
            if (std::string failure = test::run_commands({command.c_str()}); !failure.empty()) return failure;
        return {};
    };
    const std::string result = stream_to_receiver(sender_machine, receiver_machine, plan, make_link, receive, figures);
    link.relay.reset();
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

// A living sender of metadata alone: with its texts and none of the receiver's, and silent while
// the receiver's texts cross a long path that loses some of them or their acknowledgements.
TEST(RecvReconnectNetns, ALivingSenderOfMetadataAloneKeepsItsConnection) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    const struct {
        const char* what;
        path_plan path;  // a zero round trip: a LAN
        sender_plan::source sends;
        bool receiver_texts;
    } cases[] = {
        {"a LAN, a text a second from the sender, none from the receiver", {0ms}, sender_plan::source::texts, false},
        {"600 ms round trip, 10 % loss, nothing from the sender, a text a second from the receiver",
         {600ms, 10},
         sender_plan::source::silent,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(test::run_in_child([&] {
            std::string f;
            const bool sender_texts = c.sends == sender_plan::source::texts;
            const receiver_part receive = [&](std::uint16_t port, std::string& figures) {
                return metadata_sender_lives(port, c.receiver_texts, sender_texts, figures);
            };
            const std::string result = c.path.round_trip == 0ms
                                           ? stream_on_one_link(
                                                 sender_address, receiver_address, metadata_alone(c.sends),
                                                 [&](std::uint16_t port, const test::plain_machine&,
                                                     std::string& figures) { return receive(port, figures); },
                                                 f)
                                           : long_path_on(c.path, metadata_alone(c.sends), receive, f);
            std::fprintf(stderr, "%s: %s\n", c.what, f.c_str());
            return result;
        }));
    }
}

}  // namespace
}  // namespace qel::reference::recv
