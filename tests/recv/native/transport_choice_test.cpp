// The transport choice on a clock of the test's own: a sender in miniature that takes the best
// transport a request offers (multicast, then QUIC, then UDP unicast, then the control
// connection) and a network in miniature that drops what the scenario says, with "qelr:reconn"
// stepping the choice at every frame and at its deadline, as the receiver does. The scenarios are
// the faults a network has for a few seconds: each verdict must be tried again, and none taken
// while nothing at all comes from the sender.
#include "recv/native/transport_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qel::reference::recv {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000 * ms;
// 60 frames/s.
constexpr std::int64_t frame_ns = 16'666'667;
// A 1080p picture's sequence numbers.
constexpr std::uint32_t picture = 96;

using kind = transport_verdicts::kind;

enum class path { none, multicast, next, udp_unicast, control };

struct rig final : transport_choice_owner {
    transport_choice choice{*this};
    const std::int64_t start = 1'000 * s;
    std::int64_t now = start;
    // What the requests offer now, and what the sender offers of its own.
    transport_offer offered;
    bool connected = false;
    // The sender's transports besides UDP unicast and the control connection (QUIC here), and
    // whether the connection may take its groups.
    bool sender_next = true;
    bool groups_possible = true;

    // The network: the link both ways, the groups' datagrams, UDP unicast into the receiver, and
    // whether the control connection has room for the streams.
    bool link_up = true;
    double groups_loss = 0;
    bool udp_blocked = false;
    bool control_has_room = true;
    // A TCP transport whose retransmissions wait out a back-off after an outage: nothing by the
    // next transport once the link is back, until the stream is asked for anew.
    bool next_stalls_after_outage = false;
    bool next_stalled = false;
    // A control connection without room is closed by the sender this long after it began to carry.
    std::int64_t full_after_ns = 500 * ms;

    // Counts by path, the transport of each frame in order, asks and lines.
    std::int64_t frames[5] = {};
    std::int64_t missing = 0;
    std::vector<std::string> asks;
    std::vector<std::string> lines;
    std::int64_t connections = 0;

    void ask_with(const transport_offer& offer) override {
        offered = offer;
        asks.push_back(std::string("ask:") + (offer.multicast ? "m" : "") + (offer.udp_unicast ? "u" : "") +
                       (offer.multi_tcp || offer.quic ? "n" : "") + at());
        requested();
    }
    std::string peer() override { return "CAM @ 10.0.0.1:5961"; }
    void say(level how, const std::string& line) override {
        lines.push_back(std::string(how == level::warning ? "W " : "I ") + line + at());
    }

    std::string at() const {
        char text[32];
        std::snprintf(text, sizeof text, "@%.1f", static_cast<double>((now - start + 50 * ms) / (100 * ms)) / 10.0);
        return text;
    }
    std::string lines_text() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    std::string asks_text() const {
        std::string out;
        for (const auto& a : asks) out += (out.empty() ? "" : " ") + a;
        return out;
    }

    // The path the sender takes for this request.
    path chosen() const {
        if (!connected) return path::none;
        if (offered.multicast) return path::multicast;
        if ((offered.multi_tcp || offered.quic) && sender_next) return path::next;
        if (offered.udp_unicast) return path::udp_unicast;
        return path::control;
    }

    // ---- the receiver's side ----
    std::int64_t last_message = 0;
    std::int64_t last_media = 0;
    std::int64_t last_control_media = 0;
    std::int64_t last_answer = 0;
    std::int64_t control_since = 0;
    bool answered_request = false;
    bool joined = false;
    bool round_due = false;

    void connect() {
        connected = true;
        ++connections;
        last_answer = now;
        offered = choice.start("10.0.0.1:5961", now, groups_possible);
        requested();
        step();
    }
    // A request goes out: the judges note it as the receiver does.
    void requested() {
        // "qelr:reconn" sends the request on its next round.
        round_due = true;
        next_stalled = false;
        control_since = 0;
        answered_request = false;
        if (offered.multicast && !joined) choice.groups().note_join();
        joined = offered.multicast;
        choice.unicast().note_request(now, offered.udp_unicast && !joined, {true, true});
    }
    void end_connection(bool by_sender) {
        const bool stopped = now - last_media >= 2 * s;
        choice.end(now, by_sender, stopped, last_control_media);
        connected = false;
        joined = false;
        offered = {};
    }
    void step() {
        transport_choice::control_reading reading;
        reading.read = true;
        // The sender's kernel answers the keep-alive whenever the link is up; while it is down,
        // the probes go unanswered (the receiver asks every second once media stopped).
        if (link_up) last_answer = now;
        reading.answer_age_ns = now - last_answer;
        reading.unanswered = !link_up && now - last_media >= 2 * s + 2 * s;
        reading.last_message_ns = last_message;
        reading.last_media_ns = last_media;
        choice.step(now, true, 1 * ms, reading);
    }
    // "qelr:reconn" also looks every second while media are missing (its media watch).
    std::int64_t last_step = 0;
    void settle() {
        const bool tick = now - last_media >= 2 * s && now - last_step >= 1 * s;
        if (round_due || tick || (choice.deadline() != 0 && now >= choice.deadline())) {
            round_due = false;
            last_step = now;
            step();
        }
    }

    // One frame of video (and its audio) by whichever path the sender takes, through the network.
    void frame(std::int64_t n) {
        const path p = chosen();
        if (p == path::none || !link_up) return;
        bool settle_now = false;
        bool whole = true;
        switch (p) {
            case path::multicast: {
                if (!answered_request) settle_now = choice.unicast().note_answer(unicast_watch::answer::transport, now);
                // Every k-th picture lost, for a share of groups_loss.
                const std::int64_t every = groups_loss > 0 ? static_cast<std::int64_t>(1.0 / groups_loss + 0.5) : 0;
                whole = every == 0 || n % every != 0;
                settle_now = choice.groups().note_video_account(picture, whole ? picture : 0, now) || settle_now;
                break;
            }
            case path::next:
                if (next_stalled) return;
                if (!answered_request) settle_now = choice.unicast().note_answer(unicast_watch::answer::transport, now);
                break;
            case path::udp_unicast:
                if (udp_blocked) return;
                if (!answered_request) settle_now = choice.unicast().note_answer(unicast_watch::answer::transport, now);
                settle_now = choice.note_unicast_account(picture, picture, now) || settle_now;
                break;
            case path::control:
                if (control_since == 0) control_since = now;
                if (!control_has_room && now - control_since >= full_after_ns) {
                    end_connection(true);
                    return;
                }
                settle_now = choice.unicast().note_answer(unicast_watch::answer::control_media, now);
                last_control_media = now;
                break;
            case path::none:
                return;
        }
        answered_request = true;
        last_message = now;
        last_media = now;
        if (whole) {
            ++frames[static_cast<int>(p)];
            settle_now = choice.groups().note_media(p == path::multicast, now) || settle_now;
        } else {
            ++missing;
        }
        if (settle_now) step();
    }

    // The stream for `for_ns`, a frame every frame_ns; a connection that ends is made again at once.
    void run(std::int64_t for_ns) {
        const std::int64_t end = now + for_ns;
        for (std::int64_t n = (now - start) / frame_ns; now < end; ++n) {
            now = start + n * frame_ns;
            if (!connected && link_up) connect();
            frame(n);
            settle();
        }
        now = end;
        settle();
    }
    std::int64_t by(path p) const { return frames[static_cast<int>(p)]; }
};

// Multicast on a lossy link (half the pictures short of a datagram) for 10 s, then a clean one: the
// groups are given up
// for the next transport within seconds, tried again while it carries the stream, and taken back
// well within 30 s of the loss's end.
TEST(TransportChoice, GroupsGivenUpForLossAreTakenBackOnceTheyBringTheVideoWhole) {
    rig r;
    r.run(5 * s);
    EXPECT_EQ(r.chosen(), path::multicast);
    r.groups_loss = 0.5;
    r.run(10 * s);
    EXPECT_EQ(r.chosen(), path::next) << r.lines_text();
    EXPECT_TRUE(r.choice.verdicts().last(kind::multicast).why == transport_verdicts::reason::lost_video);
    r.groups_loss = 0;
    const std::int64_t loss_end = r.now;
    r.run(30 * s);
    EXPECT_EQ(r.chosen(), path::multicast) << r.lines_text();
    // Back on the groups within 30 s of the loss's end, and for good.
    const std::int64_t back = r.by(path::multicast);
    r.run(60 * s);
    EXPECT_GE(r.by(path::multicast) - back, 59 * 60) << r.lines_text();
    EXPECT_LT(r.choice.verdicts().last(kind::multicast).expired_ns - loss_end, 30 * s);
    EXPECT_EQ(r.connections, 1);
}

// Groups that stay lossy are tried less and less often, and never for longer than the verdict's
// longest wait apart.
TEST(TransportChoice, GroupsThatStayLossyAreTriedLessAndLessOften) {
    rig r;
    r.run(3 * s);
    r.groups_loss = 0.5;
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 8; ++i) {
        r.run(5 * s);
        const auto& v = r.choice.verdicts().last(kind::multicast);
        if (waits.empty() || v.wait_ns != waits.back()) waits.push_back(v.wait_ns);
        r.run(v.until_ns > r.now ? v.until_ns - r.now + 1 * s : 1 * s);
    }
    ASSERT_GE(waits.size(), 4u) << r.lines_text();
    for (std::size_t i = 1; i < waits.size(); ++i)
        EXPECT_EQ(waits[i], std::min(2 * waits[i - 1], transport_verdicts::longest_wait_ns));
    EXPECT_EQ(waits.front(), transport_verdicts::first_wait_ns);
    EXPECT_EQ(r.connections, 1);
    // Most of the time on the next transport, whole.
    EXPECT_GT(r.by(path::next), 2 * r.missing);
}

// A link dead both ways for 4, 8 or 30 s: nothing is judged while nothing comes; the groups bring
// the video again as soon as the link is back, on the same connection and the same transport.
TEST(TransportChoice, AnOutageTakesNoVerdictOnAnyPath) {
    for (const std::int64_t outage : {4 * s, 8 * s, 30 * s}) {
        SCOPED_TRACE(std::to_string(outage / s) + " s outage");
        rig r;
        r.run(5 * s);
        r.link_up = false;
        r.run(outage);
        r.link_up = true;
        const std::int64_t before = r.by(path::multicast);
        r.run(200 * ms);
        EXPECT_GT(r.by(path::multicast), before) << r.lines_text();
        EXPECT_EQ(r.asks_text(), "");
        for (const auto& line : r.lines) EXPECT_EQ(line.find("W "), std::string::npos) << line;
    }
}

// A TCP transport whose sender waits out its retransmissions' back-off after the outage: the
// stream is asked for anew a moment after the sender answers again, and comes at once.
TEST(TransportChoice, MediaThatDoNotComeBackAfterAnOutageAreAskedForAgain) {
    rig r;
    r.groups_possible = false;
    r.next_stalls_after_outage = true;
    r.run(5 * s);
    ASSERT_EQ(r.chosen(), path::next);
    r.link_up = false;
    r.run(8 * s);
    r.link_up = true;
    r.next_stalled = true;
    const std::int64_t lifted = r.now;
    const std::int64_t before = r.by(path::next);
    r.run(1500 * ms);
    EXPECT_GT(r.by(path::next), before) << r.lines_text();
    EXPECT_EQ(r.asks_text(), "ask:un@13.5") << r.lines_text();
    // Asked once; the media came by the transport that carried them before.
    r.run(5 * s);
    EXPECT_EQ(r.asks.size(), 1u);
    EXPECT_GE(r.by(path::next) - before, 5 * 60);
    EXPECT_LT(r.now - lifted, 7 * s);
}

// UDP unicast dropped into the receiver's machine for the first 10 s, on a path where the control
// connection has no room for the stream: the fallback to the control connection is taken once,
// the sender closes it, and from then on the receiver waits for UDP unicast instead of taking it
// again and again; the video comes by UDP unicast as soon as it gets through.
TEST(TransportChoice, AControlConnectionWithoutRoomIsNotTakenAgainAndAgain) {
    rig r;
    r.groups_possible = false;
    r.sender_next = false;
    r.udp_blocked = true;
    r.control_has_room = false;
    r.run(10 * s);
    EXPECT_LE(r.connections, 2) << r.lines_text();
    r.udp_blocked = false;
    r.run(200 * ms);
    EXPECT_EQ(r.chosen(), path::udp_unicast) << r.lines_text();
    EXPECT_GT(r.by(path::udp_unicast), 0);
    r.run(35 * s);
    EXPECT_GE(r.by(path::udp_unicast), 34 * 60) << r.lines_text();
    EXPECT_LE(r.connections, 2);
}

// A NAT that drops UDP unicast for 10 s, on a path where the control connection carries the
// stream: the control connection takes over at once, and UDP unicast is tried again when the
// verdict runs out, taken back once it answers.
TEST(TransportChoice, UnicastThatNeverArrivedIsTriedAgainAndTakenBackWhenItAnswers) {
    rig r;
    r.groups_possible = false;
    r.sender_next = false;
    r.udp_blocked = true;
    r.run(5 * s);
    EXPECT_EQ(r.chosen(), path::control) << r.lines_text();
    EXPECT_TRUE(r.choice.verdicts().holds(kind::unreachable, r.now));
    r.udp_blocked = false;
    r.run(15 * s);
    EXPECT_EQ(r.chosen(), path::udp_unicast) << r.lines_text();
    EXPECT_FALSE(r.choice.verdicts().holds(kind::unreachable, r.now));
    EXPECT_EQ(r.connections, 1);
    EXPECT_NE(r.lines_text().find("tried again in 10 s"), std::string::npos) << r.lines_text();
}

// Still blocked when tried again: the control connection takes over again, and the next trial
// waits twice as long.
TEST(TransportChoice, UnicastStillBlockedWhenTriedAgainWaitsTwiceAsLong) {
    rig r;
    r.groups_possible = false;
    r.sender_next = false;
    r.udp_blocked = true;
    r.run(5 * s);
    const std::int64_t first = r.choice.verdicts().last(kind::unreachable).wait_ns;
    r.run(15 * s);
    EXPECT_EQ(r.chosen(), path::control);
    EXPECT_EQ(r.choice.verdicts().last(kind::unreachable).wait_ns, 2 * first) << r.lines_text();
}

}  // namespace
}  // namespace qel::reference::recv
