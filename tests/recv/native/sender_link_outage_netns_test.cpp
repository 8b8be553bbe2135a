// The sender's machine loses its link for a few seconds while two receivers on another machine
// take its 1080p60 video by address, one by QUIC and one by UDP unicast. A reliable transport that
// cannot send for that long must not end the receiver's connection: the QUIC receiver keeps its
// connection, and its video is live again about as soon as the UDP receiver's, which has nothing
// to retransmit and nothing to lose.
//
// Two named namespaces, the sender's and the receivers' machines, joined by a veth pair. The
// receivers run in a process forked before the sender exists, which enters the receivers'
// machine and takes the sender's link down and up itself; the test's own process enters the
// sender's machine and streams until the receivers are done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/config_store.h"
#include "recv/native/receiver.h"
#include "recv/native/stream_between_machines.h"
#include "recv/scripted_sender.h"
#include "send/log_file.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace qel::reference::recv {
namespace {

using namespace std::chrono_literals;
using namespace machines;

constexpr const char* sender_address = "10.77.29.1";
constexpr const char* receiver_address = "10.77.29.2";

// Whether a line of the log holds both texts.
bool has_line_with(const std::string& log, const std::string& first, const std::string& second) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
    return false;
}

// One receiver and the thread that captures its video: when each frame came, and its number (the
// harness's sender numbers its frames in their timecode).
class capturing_receiver {
  public:
    capturing_receiver(std::uint16_t port, const std::string& config, const std::string& log_name,
                       recv_transport_type kind)
        : context_(test::make_recv_context(config)), kind_(kind) {
        context_->logger = get_logger(log_name.c_str());
        receiver_ =
            std::make_unique<receiver>(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "",
                                       *context_, stream_choices{});
        thread_ = std::thread([this] {
            while (!stop_) {
                QELlib_video_frame_v2_t video{};
                if (receiver_->capture_v3(&video, nullptr, nullptr, 20) != recv_frame_type_video) continue;
                const auto number = video.timecode;
                receiver_->free_video(&video);
                std::lock_guard lock(mutex_);
                frames_.push_back({clock_type::now(), number});
            }
        });
    }
    ~capturing_receiver() {
        stop_ = true;
        thread_.join();
    }

    bool by_its_transport(std::int64_t count) const { return receiver_->received_over(kind_) >= count; }
    bool connected() const { return receiver_->is_connected(); }
    const std::shared_ptr<Processing::QEL::Config::logger>& logger() const { return context_->logger; }

    // When the first frame numbered `least` or later came after `since`; nothing when none did.
    std::optional<clock_type::time_point> first_from(clock_type::time_point since, std::int64_t least) {
        std::lock_guard lock(mutex_);
        for (const frame& f : frames_)
            if (f.when >= since && f.number >= least) return f.when;
        return std::nullopt;
    }
    // The number of the first frame that came after `since`.
    std::optional<std::int64_t> first_number_after(clock_type::time_point since) {
        std::lock_guard lock(mutex_);
        for (const frame& f : frames_)
            if (f.when >= since) return f.number;
        return std::nullopt;
    }

  private:
    struct frame {
        clock_type::time_point when;
        std::int64_t number;
    };
    std::unique_ptr<recv_context> context_;
    recv_transport_type kind_;
    std::unique_ptr<receiver> receiver_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<frame> frames_;
    std::thread thread_;
};

// In the receivers' machine: both take video, the sender's link goes down for `outage` and comes
// back. The QUIC receiver must stay connected throughout, and have live video (a frame at least
// as new as the first the UDP receiver got after the link's return) within `live_within` of the
// UDP receiver's.
std::string through_outage(std::uint16_t port, const std::string& sender_netns, std::chrono::milliseconds outage,
                           std::chrono::milliseconds live_within, std::string& figures) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    test::log_to_directory(logs.path());
    capturing_receiver quic(
        port, R"("qel.unicast.recv.enable": false, "qel.tcp.recv.enable": false, "qel.multicast.recv.enable": false)",
        "qelr|quic", recv_transport_type::quic);
    capturing_receiver udp(
        port, R"("qel.rudp.recv.enable": false, "qel.tcp.recv.enable": false, "qel.multicast.recv.enable": false)",
        "qelr|udp", recv_transport_type::udp_unicast);
    for (const auto end = clock_type::now() + 60s;
         !(quic.by_its_transport(60) && udp.by_its_transport(60)) && clock_type::now() < end;)
        std::this_thread::sleep_for(10ms);
    if (!quic.by_its_transport(60)) return "no video by QUIC before the outage";
    if (!udp.by_its_transport(60)) return "no video by UDP unicast before the outage";

    const std::string link = "ip -n " + sender_netns + " link set qa ";
    if (std::string failure = test::run_commands({(link + "down").c_str()}); !failure.empty()) return failure;
    // The outage itself is the scenario's time, not a wait for an event.
    bool kept = true;
    for (const auto end = clock_type::now() + outage; clock_type::now() < end;) {
        kept = kept && quic.connected();
        std::this_thread::sleep_for(10ms);
    }
    if (std::string failure = test::run_commands({(link + "up").c_str()}); !failure.empty()) return failure;
    const auto lifted = clock_type::now();

    // The UDP receiver's first frame after the lift is live: it has nothing older to bring.
    std::optional<std::int64_t> live;
    std::optional<clock_type::time_point> udp_back, quic_back;
    for (const auto end = lifted + 30s; clock_type::now() < end && !(live && quic_back);) {
        kept = kept && quic.connected();
        if (!live) live = udp.first_number_after(lifted);
        if (live) {
            udp_back = udp.first_from(lifted, *live);
            quic_back = quic.first_from(lifted, *live);
        }
        std::this_thread::sleep_for(10ms);
    }
    kept = kept && quic.connected();
    const auto after_lift = [&](const std::optional<clock_type::time_point>& t) {
        return t ? std::chrono::duration<double>(*t - lifted).count() : -1.0;
    };
    char text[200];
    std::snprintf(text, sizeof text, "live video %.2f s after the link's return by QUIC, %.2f s by UDP unicast",
                  after_lift(quic_back), after_lift(udp_back));
    figures = text;
    const std::string log = test::log_file_through(quic.logger(), logs.path());
    if (!kept || has_line_with(log, "[qelr|quic]", "disconnected from"))
        return "the QUIC receiver's connection ended through the outage (" + figures + "):\n" + log;
    if (!udp_back) return "no video by UDP unicast after the link's return";
    if (!quic_back) return "no live video by QUIC within 30 s of the link's return (" + figures + ")";
    if (*quic_back - *udp_back > live_within) return "QUIC's video was live again only " + figures;
    return {};
}

TEST(RecvSenderOutageNetns, AQuicReceiverKeepsItsConnectionThroughAFiveSecondOutageOfTheSendersLinkAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (!config_key_usable("qel.rudp.recv.enable")) GTEST_SKIP() << "QUIC is not usable here";
    EXPECT_TRUE(test::run_in_child([&] {
        test::plain_machine sender_machine("esnd"), receiver_machine("ercv");
        if (!sender_machine.failure().empty()) return sender_machine.failure();
        if (!receiver_machine.failure().empty()) return receiver_machine.failure();
        if (std::string failure = test::link_machines(sender_machine, std::string(sender_address) + "/24",
                                                      receiver_machine, std::string(receiver_address) + "/24");
            !failure.empty())
            return failure;
        std::string figures;
        const std::string result = stream_to_receiver(
            sender_machine, receiver_machine,
            {R"("qel.rudp.send.enable": true, "qel.unicast.send.enable": true)", true}, [] { return std::string(); },
            [&](std::uint16_t port, std::string& measured) {
                return through_outage(port, sender_machine.netns(), 5s, 1s, measured);
            },
            figures);
        std::fprintf(stderr, "the sender's link down 5 s: %s\n", figures.c_str());
        return result;
    }));
}

}  // namespace
}  // namespace qel::reference::recv
