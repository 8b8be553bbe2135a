// The transport choice on a clock of the test's own: a sender in miniature that takes the first
// transport of its order a request offers and it allows (and the control connection when the one
// it took cannot be made), a network in miniature that drops or thins what the scenario says, and
// the receiver's two connections (the main one, whose pictures are shown, and a trial), with
// "qelr:reconn" stepping the choice at every frame and at its deadline, as the receiver does.
// Each scenario is a fault a network has, or a sender that pauses: the picture must leave a path
// that stopped within seconds, no trial may cost a shown frame, and no verdict may be taken of a
// sender that merely has nothing to send.
#include "recv/native/transport_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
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

using reason = transport_verdicts::reason;

struct network {
    // Paths that bring nothing into the receiver (a firewall, a NAT without a mapping, no route).
    bool blocked[path_count] = {};
    // The share of datagrams lost on a UDP path (each picture of `picture` datagrams).
    double loss[path_count] = {};
    // A QUIC or multi-TCP path the sender cannot make (its set-up fails): it falls back to the
    // control connection.
    bool no_setup[path_count] = {};
    // Nothing at all either way (an outage).
    bool down = false;
};

// One connection of the receiver in miniature.
struct link_sim {
    bool open = false;
    trial_phase phase = trial_phase::none;
    transport_offer offer;
    // The path the sender sends by for it.
    path by = path::count;
    std::int64_t requested_ns = 0;
    std::int64_t media[path_count] = {};
    std::int64_t last_media_ns = 0;
    std::int64_t last_sent_ns = 0;
    std::int64_t newest = -1;
    std::int64_t bar = -1;
    std::int64_t fresh = 0;
    std::int64_t first_fresh_ns = 0;
    path run_by = path::count;
    int run = 0;
    path carrier = path::count;
    std::int64_t asked_at_ns = 0;
    std::int64_t greeting_ns = 0;
    std::int64_t opened_ns = 0;
    trial_end ended = trial_end::none;
    loss_judge loss;
    path account_by = path::count;

    link_reading read(std::int64_t now_ns, bool announced) {
        link_reading r;
        r.requested_ns = requested_ns;
        r.offered = offer;
        r.wants_media = requested_ns != 0;
        for (std::size_t i = 0; i < path_count; ++i) r.media[i] = media[i];
        r.last_media_ns = last_media_ns;
        r.last_sent_ns = last_sent_ns;
        r.carrier = carrier;
        r.fresh = fresh;
        r.first_fresh_ns = first_fresh_ns;
        r.lossy = loss.verdict(now_ns);
        r.lossy_path = account_by;
        r.groups_announced = announced;
        return r;
    }
};

struct rig final : transport_choice_owner {
    transport_choice choice{*this};
    std::int64_t now = 1'000 * s;
    network net;
    // What the sender allows (its settings), whether it sends, and whether it answers on a new
    // connection (a stopped process's kernel takes the connection, nobody greets).
    transport_offer sender_allows{true, true, true, true};
    bool sender_sends = true;
    bool sender_greets = true;
    bool groups_announced = true;
    transport_offer possible{true, true, true, true};
    std::int64_t round_trip_ns = 1 * ms;

    std::unique_ptr<link_sim> main = std::make_unique<link_sim>();
    std::unique_ptr<link_sim> trial;
    std::int64_t next_frame_ns = 0;
    std::int64_t frame_number = 0;
    // The frames shown, and the longest time without a shown frame since the first.
    std::int64_t shown = 0;
    std::int64_t shown_newest = -1;
    std::int64_t last_shown_ns = 0;
    std::int64_t longest_gap_ns = 0;
    std::int64_t trials = 0;
    std::int64_t promotions = 0;
    std::vector<std::string> lines;
    std::vector<std::int64_t> line_times;
    std::mt19937 random{7};

    // transport_choice_owner
    void open_trial(const transport_offer& offer) override {
        EXPECT_FALSE(trial) << "one trial at a time";
        trial = std::make_unique<link_sim>();
        trial->open = true;
        trial->offer = offer;
        trial->phase = trial_phase::connecting;
        trial->bar = main->newest;
        trial->loss.start(INT64_MAX);
        trial->asked_at_ns = now + 2 * round_trip_ns;
        trial->opened_ns = now;
        ++trials;
    }
    void close_trial() override { trial.reset(); }
    void promote_trial() override {
        EXPECT_TRUE(trial && trial->phase == trial_phase::asked);
        main = std::move(trial);
        main->loss.start();
        ++promotions;
    }
    void ask_again() override { main->requested_ns = now; }
    std::string peer() override { return "10.0.0.5:5961"; }
    void say(level, const std::string& line) override {
        lines.push_back(line);
        line_times.push_back(now);
    }
    // When the first line holding `part` after `from` was said (-1: none was).
    std::int64_t said_when(const std::string& part, std::int64_t from = 0) const {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (line_times[i] >= from && lines[i].find(part) != std::string::npos) return line_times[i];
        return -1;
    }

    bool said(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::string all_lines() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    // The path the sender takes for a link's offer.
    path sender_path(const transport_offer& offer) const {
        for (const path p : {path::multicast, path::quic, path::multi_tcp, path::udp_unicast}) {
            if (!offer.has(p) || !sender_allows.has(p)) continue;
            if (p == path::multicast && !groups_announced) continue;
            if (net.no_setup[static_cast<std::size_t>(p)] ||
                ((p == path::quic || p == path::multi_tcp) && net.blocked[static_cast<std::size_t>(p)]))
                return path::control;
            return p;
        }
        return path::control;
    }

    void connect() {
        main = std::make_unique<link_sim>();
        main->open = true;
        main->phase = trial_phase::asked;
        main->offer = choice.start("10.0.0.5:5961", now, possible);
        main->requested_ns = now;
        main->by = sender_path(main->offer);
        main->loss.start();
        next_frame_ns = now;
    }

    void deliver(link_sim& l, std::int64_t number, bool is_trial) {
        if (l.phase != trial_phase::asked || now < l.asked_at_ns) return;
        if (l.by == path::count) l.by = sender_path(l.offer);
        const auto i = static_cast<std::size_t>(l.by);
        if (net.down || net.blocked[i]) return;
        const bool udp = l.by == path::multicast || l.by == path::udp_unicast;
        bool whole = true;
        if (udp && net.loss[i] > 0) {
            std::bernoulli_distribution lost(net.loss[i]);
            for (std::uint32_t d = 0; d < picture && whole; ++d) whole = !lost(random);
        }
        if (udp) {
            l.account_by = l.by;
            l.last_sent_ns = now;
            l.loss.note(now, picture, whole ? picture : 0);
        }
        if (!whole) return;
        ++l.media[i];
        l.last_media_ns = now;
        if (number > l.newest) l.newest = number;
        if (is_trial && number > l.bar && l.fresh++ == 0) l.first_fresh_ns = now;
        if (l.run_by == l.by) {
            if (++l.run >= 3) l.carrier = l.by;
        } else {
            l.run_by = l.by;
            l.run = 1;
        }
        if (!is_trial && number > shown_newest) {
            shown_newest = number;
            if (shown > 0) longest_gap_ns = std::max(longest_gap_ns, now - last_shown_ns);
            ++shown;
            last_shown_ns = now;
        }
    }

    // The trial's connection: connect, greet, ask.
    void advance_trial() {
        if (!trial) return;
        if (net.down) {
            // Its connect attempt times out.
            if (trial->phase == trial_phase::connecting && now - trial->opened_ns >= 1 * s) {
                trial->phase = trial_phase::ended;
                trial->ended = trial_end::not_connected;
            }
            return;
        }
        if (trial->phase == trial_phase::connecting) {
            trial->phase = trial_phase::greeting;
            trial->greeting_ns = now;
        }
        if (trial->phase == trial_phase::greeting) {
            if (!sender_greets) {
                // The receiver's own deadline for the greeting.
                if (now - trial->greeting_ns >= 3 * s) {
                    trial->phase = trial_phase::ended;
                    trial->ended = trial_end::not_greeted;
                }
                return;
            }
            if (now >= trial->asked_at_ns - round_trip_ns) {
                trial->phase = trial_phase::asked;
                trial->requested_ns = now;
            }
        }
    }

    void step() {
        trial_reading t;
        if (trial) {
            static_cast<link_reading&>(t) = trial->read(now, groups_announced);
            t.phase = trial->phase;
            t.ended = trial->ended;
            if (t.phase != trial_phase::asked) t.requested_ns = 0;
        }
        transport_choice::control_reading control;
        control.read = true;
        control.answer_age_ns = net.down ? std::min<std::int64_t>(now - down_since_, 60 * s) : 0;
        control.unanswered = net.down && now - down_since_ > 2 * s;
        control.asking_since_ns = net.down ? down_since_ : 0;
        choice.step(now, main->read(now, groups_announced), t, round_trip_ns, control);
        const std::int64_t due = choice.deadline();
        EXPECT_TRUE(due == 0 || due > now) << "a deadline at or before the round that armed it";
        deadline_ = due;
    }

    // Runs for `span`: a frame every frame_ns when the sender sends, a step at every frame and
    // at every deadline.
    void run(std::int64_t span) {
        const std::int64_t end = now + span;
        while (now < end) {
            std::int64_t next = next_frame_ns;
            if (deadline_ != 0 && deadline_ < next) next = deadline_;
            if (next > end) next = end;
            if (next > now) now = next;
            if (now >= next_frame_ns) {
                next_frame_ns += frame_ns;
                if (sender_sends) {
                    const std::int64_t number = frame_number++;
                    deliver(*main, number, false);
                    if (trial) deliver(*trial, number, true);
                }
            }
            advance_trial();
            step();
        }
    }
    void go_down() {
        net.down = true;
        down_since_ = now;
    }

    std::int64_t deadline_ = 0;
    std::int64_t down_since_ = 0;
};

// ---- a path that stops while the sender answers ----

struct stop_case {
    const char* name;
    path taken;
    transport_offer possible;
};

class TransportChoicePathStops : public ::testing::TestWithParam<stop_case> {};

TEST_P(TransportChoicePathStops, ThePictureMovesWithinTwoSecondsAndThePathIsTriedAgainLater) {
    const stop_case& c = GetParam();
    rig r;
    r.possible = c.possible;
    r.sender_allows = c.possible;
    r.connect();
    r.run(5 * s);
    ASSERT_EQ(r.main->carrier, c.taken) << r.all_lines();
    ASSERT_LE(r.longest_gap_ns, frame_ns) << r.all_lines();
    r.net.blocked[static_cast<std::size_t>(c.taken)] = true;
    r.run(10 * s);
    EXPECT_LE(r.longest_gap_ns, 2 * s) << r.all_lines();
    EXPECT_TRUE(r.said(std::string(path_text(c.taken)) + " stopped while the sender still sends")) << r.all_lines();
    EXPECT_EQ(r.choice.verdicts().last(c.taken).why, reason::stopped);
    EXPECT_NE(r.main->carrier, c.taken);
    EXPECT_FALSE(r.said("no longer answers"));
    // Tried again on a second connection, while the picture stays where it is.
    r.run(120 * s);
    EXPECT_LE(r.longest_gap_ns, 2 * s) << r.all_lines();
    EXPECT_TRUE(r.said("tried on a second connection")) << r.all_lines();
    // Back once the path is.
    r.net.blocked[static_cast<std::size_t>(c.taken)] = false;
    r.run(320 * s);
    EXPECT_EQ(r.main->carrier, c.taken) << r.all_lines();
    EXPECT_LE(r.longest_gap_ns, 2 * s) << r.all_lines();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TransportChoicePathStops,
    ::testing::Values(stop_case{"UdpUnicast", path::udp_unicast, transport_offer{false, true, false, false}},
                      stop_case{"Quic", path::quic, transport_offer{false, true, true, true}},
                      stop_case{"MultiTcp", path::multi_tcp, transport_offer{false, true, true, false}},
                      stop_case{"Multicast", path::multicast, transport_offer{true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportChoice, AStoppedPathMovesToTheNextThatWorksWithoutAGap) {
    // QUIC stops (all UDP into the receiver dropped): the control connection takes the picture at
    // once, then multi-TCP, which the firewall lets through, on a trial that costs nothing.
    rig r;
    r.groups_announced = false;
    r.connect();
    r.run(5 * s);
    ASSERT_EQ(r.main->carrier, path::quic);
    r.net.blocked[static_cast<std::size_t>(path::quic)] = true;
    r.net.blocked[static_cast<std::size_t>(path::udp_unicast)] = true;
    r.net.blocked[static_cast<std::size_t>(path::multicast)] = true;
    r.run(20 * s);
    EXPECT_EQ(r.main->carrier, path::multi_tcp) << r.all_lines();
    EXPECT_LE(r.longest_gap_ns, 2 * s) << r.all_lines();
    EXPECT_TRUE(r.said("multi-TCP brought whole media on a second connection")) << r.all_lines();
}

// ---- a sender with nothing to send ----

TEST(TransportChoice, APausedSenderTakesNoVerdictAndIsProbedLessAndLessOften) {
    rig r;
    r.groups_announced = false;
    r.connect();
    r.run(5 * s);
    ASSERT_EQ(r.main->carrier, path::quic);
    r.sender_sends = false;
    r.run(200 * s);
    for (std::size_t i = 0; i < path_count; ++i)
        EXPECT_EQ(r.choice.verdicts().last(static_cast<path>(i)).why, reason::none) << path_text(static_cast<path>(i));
    EXPECT_TRUE(r.said("the sender has nothing to send now")) << r.all_lines();
    // 10, 20, 40, 80 s apart, not every second.
    EXPECT_LE(r.trials, 6) << r.all_lines();
    EXPECT_EQ(r.promotions, 0);
    r.sender_sends = true;
    r.run(5 * s);
    EXPECT_EQ(r.main->carrier, path::quic);
}

TEST(TransportChoice, AStoppedSenderThatDoesNotGreetASecondConnectionTakesNoVerdict) {
    rig r;
    r.connect();
    r.run(5 * s);
    r.sender_sends = false;
    r.sender_greets = false;
    r.run(80 * s);
    EXPECT_TRUE(r.said("was not greeted")) << r.all_lines();
    EXPECT_LE(r.trials, 4) << r.all_lines();
    for (std::size_t i = 0; i < path_count; ++i)
        EXPECT_EQ(r.choice.verdicts().last(static_cast<path>(i)).why, reason::none);
}

TEST(TransportChoice, AnOutageTakesNoVerdictAndMovesNothing) {
    rig r;
    r.groups_announced = false;
    r.connect();
    r.run(5 * s);
    r.go_down();
    r.run(12 * s);
    // A probe may go out before the outage is known: it cannot connect, and judges nothing.
    EXPECT_LE(r.trials, 1) << r.all_lines();
    EXPECT_EQ(r.promotions, 0) << r.all_lines();
    r.net.down = false;
    r.run(5 * s);
    for (std::size_t i = 0; i < path_count; ++i)
        EXPECT_EQ(r.choice.verdicts().last(static_cast<path>(i)).why, reason::none) << r.all_lines();
    EXPECT_EQ(r.main->carrier, path::quic);
}

// ---- a request nothing answers ----

TEST(TransportChoice, ARequestNothingAnswersMovesToTheControlConnectionAndTriesEachTransportAlone) {
    rig r;
    r.possible = transport_offer{false, true, true, true};
    r.sender_allows = transport_offer{false, true, false, false};
    r.net.blocked[static_cast<std::size_t>(path::udp_unicast)] = true;
    r.connect();
    r.run(10 * s);
    EXPECT_EQ(r.main->carrier, path::control) << r.all_lines();
    EXPECT_TRUE(r.said("nothing came by")) << r.all_lines();
    EXPECT_LE(r.last_shown_ns - (r.now - 10 * s), 10 * s);
    // The sender first showed video a little after the request's allowance.
    EXPECT_GT(r.shown, 300);
    // Later each is tried alone: QUIC and multi-TCP the sender does not take; UDP unicast stays
    // blocked. None of that costs a frame.
    const std::int64_t gap = r.longest_gap_ns;
    r.run(120 * s);
    EXPECT_EQ(r.longest_gap_ns, gap) << r.all_lines();
    EXPECT_TRUE(r.said("was not taken by the sender")) << r.all_lines();
    EXPECT_EQ(r.main->carrier, path::control);
    r.net.blocked[static_cast<std::size_t>(path::udp_unicast)] = false;
    r.run(330 * s);
    EXPECT_EQ(r.main->carrier, path::udp_unicast) << r.all_lines();
}

TEST(TransportChoice, TheSenderPassingOverTransportsIsRecordedAndTriedAgain) {
    rig r;
    r.groups_announced = false;
    r.sender_allows = transport_offer{false, true, false, false};
    r.connect();
    r.run(3 * s);
    EXPECT_EQ(r.main->carrier, path::udp_unicast);
    EXPECT_TRUE(r.said("the sender sends by UDP unicast, not by QUIC or multi-TCP")) << r.all_lines();
    EXPECT_EQ(r.choice.verdicts().last(path::quic).why, reason::not_taken);
    EXPECT_FALSE(r.said("multicast")) << "a sender that announced no groups takes none";
    r.run(60 * s);
    EXPECT_TRUE(r.said("QUIC, tried on a second connection, was not taken by the sender")) << r.all_lines();
    EXPECT_EQ(r.main->carrier, path::udp_unicast);
    EXPECT_LE(r.longest_gap_ns, frame_ns);
}

// ---- loss ----

TEST(TransportChoice, LossyGroupsGiveWayToTheNextTransportAndTheirTrialsCostNoFrame) {
    rig r;
    r.connect();
    r.run(3 * s);
    ASSERT_EQ(r.main->carrier, path::multicast);
    r.net.loss[static_cast<std::size_t>(path::multicast)] = 0.03;
    r.run(10 * s);
    EXPECT_EQ(r.main->carrier, path::quic) << r.all_lines();
    EXPECT_TRUE(r.said("multicast lost")) << r.all_lines();
    const std::int64_t frames_at = r.frame_number;
    const std::int64_t shown_at = r.shown;
    r.run(300 * s);
    // Every frame since is shown: the groups' trials (each judged in about a second) cost none.
    EXPECT_EQ(r.shown - shown_at, r.frame_number - frames_at) << r.all_lines();
    EXPECT_TRUE(r.said("multicast, tried on a second connection, lost")) << r.all_lines();
    EXPECT_GE(r.choice.verdicts().last(path::multicast).wait_ns, 40 * s);
}

TEST(TransportChoice, ALossyUdpUnicastTrialIsJudgedWithinAboutASecond) {
    rig r;
    r.groups_announced = false;
    r.possible = transport_offer{false, true, false, false};
    r.sender_allows = transport_offer{false, true, false, false};
    r.net.loss[static_cast<std::size_t>(path::udp_unicast)] = 0.05;
    r.connect();
    r.run(40 * s);
    ASSERT_EQ(r.main->carrier, path::control) << r.all_lines();
    const std::int64_t tried = r.said_when("trying UDP unicast on a second connection");
    ASSERT_GT(tried, 0) << r.all_lines();
    const std::int64_t judged = r.said_when("UDP unicast, tried on a second connection, lost", tried);
    ASSERT_GT(judged, 0) << r.all_lines();
    // A second of the stream, not the 4 s window the main path is judged by.
    EXPECT_LE(judged - tried, 1500 * ms) << r.all_lines();
    EXPECT_LE(r.promotions, 1) << r.all_lines();
}

// ---- what nobody should see ----

TEST(TransportChoice, AVerdictThatRunsOutWhileTheSenderIsPausedArmsNothingInThePast) {
    rig r;
    r.connect();
    r.run(3 * s);
    r.net.blocked[static_cast<std::size_t>(path::multicast)] = true;
    r.run(5 * s);
    ASSERT_EQ(r.choice.verdicts().last(path::multicast).why, reason::stopped) << r.all_lines();
    r.sender_sends = false;
    // The rig's step checks every deadline; it also counts the rounds, which a spinning choice
    // would run by the thousand.
    int rounds = 0;
    const std::int64_t end = r.now + 60 * s;
    while (r.now < end && rounds < 100'000) {
        r.run(frame_ns);
        ++rounds;
    }
    EXPECT_LT(r.now, end + frame_ns);
}

TEST(TransportChoice, AConnectionTheSenderClosesForWantOfRoomIsSaidAndTheNextWaitsLonger) {
    rig r;
    r.possible = transport_offer{};
    r.connect();
    r.run(2 * s);
    ASSERT_EQ(r.main->carrier, path::control);
    // Each next connection closed half a second in: less video than the pause before it lasted.
    std::vector<std::int64_t> pauses;
    for (int i = 0; i < 4; ++i) {
        pauses.push_back(r.choice.end(r.now, true, 600 * ms, r.now - 10 * ms));
        r.connect();
        r.run(500 * ms);
    }
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{1 * s, 2 * s, 4 * s, 8 * s}));
    EXPECT_TRUE(r.said("the path carries less than the stream needs")) << r.all_lines();
    // Closed again within a second, its media had no time to fall behind: the same want of room.
    r.connect();
    r.run(700 * ms);
    EXPECT_EQ(r.choice.end(r.now, true, 10 * ms, r.now - 10 * ms), 16 * s);
    // A sender that ends while it keeps up, long after, is no want of room.
    r.connect();
    r.run(5 * s);
    EXPECT_EQ(r.choice.end(r.now, true, 10 * ms, r.now - 10 * ms), 0);
}

// A path that carries part of the stream (a link slower than it): each connection shows the
// picture for a few seconds before its sender's queue fills. The pause stays at the first, so
// that the picture is shown for most of the time, and the line is said each time.
TEST(TransportChoice, ConnectionsThatCarryThePictureForLongerThanThePauseAreMadeAgainAfterTheFirst) {
    rig r;
    r.possible = transport_offer{};
    r.connect();
    r.run(3 * s);
    std::vector<std::int64_t> pauses;
    for (int i = 0; i < 3; ++i) {
        pauses.push_back(r.choice.end(r.now, true, 600 * ms, r.now - 10 * ms));
        r.connect();
        r.run(3 * s);
    }
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{1 * s, 1 * s, 1 * s}));
}

// The sender closes each connection a second after its greeting, before its media could fall
// measurably behind (its queue is short): the first close is a plain one, the second in a row the
// same want of room.
TEST(TransportChoice, ConnectionsTheSenderClosesSoonAfterTheGreetingAreWithoutRoomFromTheSecond) {
    rig r;
    r.possible = transport_offer{};
    r.connect();
    r.run(1 * s);
    ASSERT_EQ(r.main->carrier, path::control);
    EXPECT_EQ(r.choice.end(r.now, true, 10 * ms, r.now - 10 * ms), 0);
    EXPECT_FALSE(r.said("the path carries less than the stream needs")) << r.all_lines();
    r.connect();
    r.run(1 * s);
    EXPECT_EQ(r.choice.end(r.now, true, 10 * ms, r.now - 10 * ms), 1 * s);
    EXPECT_TRUE(r.said("the path carries less than the stream needs")) << r.all_lines();
}

// UDP unicast dropped by a firewall: the video came by the control connection, which carries
// less than the stream needs. Connecting again each second would ask for the control connection
// alone and have it closed again: the next attempt waits for UDP unicast's verdict to run out.
TEST(TransportChoice, WithoutRoomAndNothingElseToOfferTheNextAttemptWaitsForAVerdictToRunOut) {
    rig r;
    r.possible = transport_offer{false, true, false, false};
    r.sender_allows = r.possible;
    r.net.blocked[static_cast<std::size_t>(path::udp_unicast)] = true;
    r.connect();
    r.run(6 * s);
    ASSERT_EQ(r.main->carrier, path::control) << r.all_lines();
    const transport_verdicts::verdict v = r.choice.verdicts().last(path::udp_unicast);
    ASSERT_GT(v.until_ns, r.now) << r.all_lines();
    const std::int64_t pause = r.choice.end(r.now, true, 600 * ms, r.now - 10 * ms);
    EXPECT_EQ(pause, v.until_ns - r.now);
    EXPECT_TRUE(r.said("asking for UDP unicast")) << r.all_lines();
}

}  // namespace
}  // namespace qel::reference::recv
