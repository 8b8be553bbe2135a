// The transport choice between two machines, on faults of a few seconds: a verdict must cost a
// few seconds, not the rest of the connection. Named namespaces stand for the machines; the
// receiver runs in a process forked before the sender exists (stream_between_machines.h), and
// puts the network's faults on its own machine's input with nftables.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

constexpr const char* sender_address = "10.77.52.1";
constexpr const char* receiver_address = "10.77.52.2";

std::string lossy_groups(bool on, int percent) {
    if (!on) return test::run_commands({"nft delete table inet qel_lossy"});
    const std::string rule = "nft add rule inet qel_lossy in ip daddr 224.0.0.0/4 numgen random mod 100 lt " +
                             std::to_string(percent) + " drop";
    return test::run_commands({"nft add table inet qel_lossy",
                               "nft 'add chain inet qel_lossy in { type filter hook input priority 0; }'",
                               rule.c_str()});
}

// The frames captured in [from, to), the numbers missing between them (the sender numbers its
// frames; a gap is a frame that did not arrive, or that the receiver's queues dropped), and the
// longest run of them (the picture held that long).
struct numbered_capture {
    std::int64_t frames = 0;
    std::int64_t missing = 0;
    std::int64_t longest = 0;
    std::int64_t last = -1;
    void add(std::int64_t number) {
        if (last >= 0 && number > last) {
            missing += number - last - 1;
            longest = std::max(longest, number - last - 1);
        }
        last = std::max(last, number);
        ++frames;
    }
};

// A multicast receiver (every other transport allowed, as a user's) whose groups lose `percent` %
// of their datagrams for `lossy_for`, then nothing: it leaves them for the next transport, and
// must be back on them within `back_within` of the loss's end, losing no more than a few frames
// in the switch.
std::string groups_lossy_for_a_while(std::uint16_t port, int percent, std::chrono::seconds lossy_for,
                                     std::chrono::seconds back_within, std::string& figures) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    test::log_to_directory(logs.path());
    auto context = test::make_recv_context("");
    context->logger = get_logger("qelr|lossy");
    receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
    const auto log = [&] { return test::log_file_through(context->logger, logs.path()); };
    const auto capture = [&](numbered_capture* into) {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 20) != recv_frame_type_video) return;
        if (into != nullptr) into->add(video.timecode);
        r.free_video(&video);
    };
    const auto start = clock_type::now();
    while (r.received_over(recv_transport_type::udp_multicast) < 120 && clock_type::now() < start + 60s)
        capture(nullptr);
    if (r.received_over(recv_transport_type::udp_multicast) < 120) return "nothing came by the groups at first";
    if (std::string failure = lossy_groups(true, percent); !failure.empty()) return failure;
    const auto lossy_end = clock_type::now() + lossy_for;
    while (clock_type::now() < lossy_end) capture(nullptr);
    if (std::string failure = lossy_groups(false, percent); !failure.empty()) return failure;
    const auto clean = clock_type::now();
    const std::int64_t by_groups_at_clean = r.received_over(recv_transport_type::udp_multicast);
    // The groups must have been left during the loss: the trial is what brings them back.
    std::string failure;
    const std::string during = log();
    if (during.find("multicast lost ") == std::string::npos && during.find("multicast stopped ") == std::string::npos)
        failure = "the lossy groups were not left";
    // Back: the groups bring the media again (a bound only a receiver that never tries them again
    // reaches). The frames around the switch are counted from two seconds before it.
    numbered_capture around;
    auto switched = clock_type::time_point{};
    while (failure.empty() && clock_type::now() < clean + back_within + 15s) {
        const bool back = r.received_over(recv_transport_type::udp_multicast) - by_groups_at_clean >= 10;
        if (back && switched == clock_type::time_point{}) switched = clock_type::now();
        if (switched != clock_type::time_point{} && clock_type::now() > switched + 3s) break;
        capture(back || clock_type::now() > clean + 2s ? &around : nullptr);
    }
    char text[240];
    const double back_s =
        switched == clock_type::time_point{} ? -1 : std::chrono::duration<double>(switched - clean).count();
    std::snprintf(text, sizeof text,
                  "back on the groups %.1f s after the loss ended; %lld frames missing of %lld from the loss's end "
                  "+ 2 s to 3 s after the switch, at most %lld in a row",
                  back_s, static_cast<long long>(around.missing),
                  static_cast<long long>(around.frames + around.missing), static_cast<long long>(around.longest));
    figures = text;
    if (!failure.empty()) return failure + ":\n" + log();
    if (back_s < 0) return "not back on the groups:\n" + log();
    if (back_s > std::chrono::duration<double>(back_within).count()) return std::string("only ") + text + "\n" + log();
    // The switch holds the picture for a few frames at most: the request's round trip and the
    // groups' first picture. A crowded machine, receiving by both paths through the trial, may
    // skip a frame here and there besides (one in four on two cores with sanitizers): those are
    // bounded loosely, the run held in the switch tightly.
    if (around.longest > 20 || around.missing * 2 > around.frames + around.missing)
        return std::string("too many frames lost in the switch: ") + text + "\n" + log();
    return {};
}

// Ten seconds of 10 % loss sent the receiver to QUIC for the rest of the connection (still there
// 33 s after the loss ended): on a shared network every receiver takes its own unicast stream.
TEST(TransportChoiceNetns, GroupsLeftForLossAreTakenBackWithinThirtySecondsOfItsEndAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        const std::string result = stream_on_one_link(
            sender_address, receiver_address,
            {R"("qel.multicast.send.enable": true, "qel.rudp.send.enable": true)", true},
            [&](std::uint16_t port, const test::plain_machine&, std::string& measured) {
                return groups_lossy_for_a_while(port, 10, 10s, 30s, measured);
            },
            f);
        std::fprintf(stderr, "10 %% of the groups' datagrams lost for 10 s: %s\n", f.c_str());
        return result;
    }));
}

}  // namespace
}  // namespace qel::reference::recv
