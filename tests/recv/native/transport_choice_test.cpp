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
    // The share of the stream the link carries (1: all of it). The sender queues what a TCP path
    // cannot carry yet, drops pictures as its queue grows, and closes the connection when the
    // queue overflows; a UDP path loses what the link drops. A trial on the same link doubles the
    // stream.
    double room = 1;
    // The share the control connection alone carries (a long lossy path, where TCP carries tens of
    // kbit/s and QUIC much more).
    double control_room = 1;
};

// A 1080p picture's bytes (about 40 Mbit/s at 60 frames/s).
constexpr std::int64_t picture_bytes = 83'000;
// The sender's queue for one connection, in pictures, beyond which it closes it.
constexpr double queue_limit = 16;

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
    std::int64_t media_quarters = 0;
    std::int64_t last_quarter = -1;
    // What the control connection carried: pictures, when the first and the last came.
    std::int64_t control_pictures = 0;
    std::int64_t first_control_ns = 0;
    std::int64_t last_control_ns = 0;
    // The sender's queue for this connection on a link short of room, and the share of a picture
    // the link has carried towards the next.
    double queue = 0;
    double carried = 0;

    link_reading read(std::int64_t now_ns, bool announced) {
        link_reading r;
        r.requested_ns = requested_ns;
        r.offered = offer;
        r.wants_media = requested_ns != 0;
        for (std::size_t i = 0; i < path_count; ++i) r.media[i] = media[i];
        r.last_media_ns = last_media_ns;
        r.media_quarters = media_quarters;
        r.last_sent_ns = last_sent_ns;
        r.measured = loss.measure(now_ns);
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
        main->offer = choice.start("10.0.0.5:5961", now, possible, round_trip_ns);
        main->requested_ns = now;
        main->by = sender_path(main->offer);
        main->loss.start();
        next_frame_ns = now;
    }

    // One picture of the sender's to a connection of the receiver's, through the network; `streams`:
    // how many the sender sends over the link at once (a trial doubles the stream).
    void deliver(link_sim& l, std::int64_t number, bool is_trial, int streams) {
        if (!l.open || l.phase != trial_phase::asked || now < l.asked_at_ns) return;
        if (l.by == path::count) l.by = sender_path(l.offer);
        const auto i = static_cast<std::size_t>(l.by);
        if (net.down) return;
        const bool udp = l.by == path::multicast || l.by == path::udp_unicast;
        bool whole = true;
        const double room = l.by == path::control ? std::min(net.room, net.control_room) : net.room;
        if (room < 1) {
            // What the link carries of this stream; a TCP path queues the rest at the sender, which
            // drops pictures as its queue grows.
            const double share = room / streams;
            l.carried += share;
            if (!udp) l.queue += 1 - share;
            if (l.carried >= 1)
                l.carried -= 1;
            else
                whole = false;
        }
        if (net.blocked[i]) return;
        if (udp && whole && net.loss[i] > 0) {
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
        if (now / loss_window::bucket_ns != l.last_quarter) {
            l.last_quarter = now / loss_window::bucket_ns;
            ++l.media_quarters;
        }
        if (l.by == path::control) {
            if (l.control_pictures++ == 0) l.first_control_ns = now;
            l.last_control_ns = now;
        }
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

    // The sender closes the main connection, its queue for it full: the receiver ends it (and the
    // trial with it), and connects again after the pause the choice asks for.
    void sender_closes_main() {
        // A trial that brings whole media takes the picture.
        if (trial && choice.take_over(now, main->read(now, groups_announced), read_trial())) {
            ++take_overs;
            return;
        }
        transport_choice::end_reading e;
        e.closed_by_sender = true;
        e.backlog_ns = static_cast<std::int64_t>(main->queue * static_cast<double>(frame_ns) / net.room);
        e.last_control_media_ns = main->last_control_ns;
        e.control_pictures = main->control_pictures;
        e.control_bytes = main->control_pictures * picture_bytes;
        if (main->control_pictures > 1) e.control_arrival_ns = main->last_control_ns - main->first_control_ns;
        e.frame_period_ns = frame_ns;
        const transport_choice::end_verdict v = choice.end(now, e);
        pauses.push_back(v.pause_ns);
        trial.reset();
        main->open = false;
        ++reconnections;
        reconnect_at = now + v.pause_ns + 2 * round_trip_ns;
        deadline_ = 0;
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

    trial_reading read_trial() {
        trial_reading t;
        if (trial) {
            static_cast<link_reading&>(t) = trial->read(now, groups_announced);
            t.phase = trial->phase;
            t.ended = trial->ended;
            t.asked = trial->requested_ns != 0;
            if (t.phase != trial_phase::asked) t.requested_ns = 0;
        }
        return t;
    }

    void step() {
        // Between connections the receiver has no choice to step.
        if (!main->open) return;
        const trial_reading t = read_trial();
        transport_choice::control_reading control;
        control.read = true;
        control.answer_age_ns = net.down ? std::min<std::int64_t>(now - down_since_, 60 * s) : 0;
        control.unanswered = net.down && now - down_since_ > 2 * s;
        control.asking_since_ns = net.down ? down_since_ : 0;
        choice.step(now, main->read(now, groups_announced), t, round_trip_ns, control);
        const std::int64_t due = choice.deadline();
        EXPECT_TRUE(due == 0 || due > now) << "a deadline at or before the round that armed it";
        // Every step leaves a deadline ahead, or media that flow (the receiver's media watch looks
        // once they stop).
        const bool watched = main->last_media_ns != 0 && now - main->last_media_ns < 1 * s;
        if (due == 0 && !watched) {
            ADD_FAILURE() << "no deadline ahead and no media watched at " << (now - start_ns) / ms << " ms\n"
                          << all_lines();
            stuck = true;
        }
        deadline_ = due;
        // One state at a time: a trial is open exactly while the choice says it probes or tries.
        const transport_choice::state state = choice.current();
        EXPECT_EQ(state == transport_choice::state::probing || state == transport_choice::state::trying,
                  trial != nullptr);
        EXPECT_NE(state, transport_choice::state::idle);
    }

    // Runs for `span`: a frame every frame_ns when the sender sends, a step at every frame and
    // at every deadline.
    void run(std::int64_t span) {
        const std::int64_t end = now + span;
        while (now < end && !stuck) {
            std::int64_t next = next_frame_ns;
            if (deadline_ != 0 && deadline_ < next) next = deadline_;
            if (reconnect_at != 0 && reconnect_at < next) next = reconnect_at;
            if (next > end) next = end;
            if (next > now) now = next;
            if (reconnect_at != 0 && now >= reconnect_at) {
                reconnect_at = 0;
                connect();
            }
            if (now >= next_frame_ns) {
                next_frame_ns += frame_ns;
                if (sender_sends) {
                    const std::int64_t number = frame_number++;
                    const bool trial_sent = trial && trial->phase == trial_phase::asked && now >= trial->asked_at_ns;
                    const int streams = (main->open ? 1 : 0) + (trial_sent ? 1 : 0);
                    deliver(*main, number, false, streams);
                    if (trial) deliver(*trial, number, true, streams);
                    if (trial && trial->phase == trial_phase::asked && trial->queue > queue_limit) {
                        // Its media by the control connection fell behind: no room.
                        trial->phase = trial_phase::ended;
                        trial->ended = trial->by == path::control ? trial_end::no_room : trial_end::closed;
                        trial->open = false;
                    }
                    if (main->open && main->queue > queue_limit) sender_closes_main();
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
    const std::int64_t start_ns = 1'000 * s;
    // The receiver's next connection attempt after the sender closed the last (0: none due).
    std::int64_t reconnect_at = 0;
    std::int64_t reconnections = 0;
    std::int64_t take_overs = 0;
    std::vector<std::int64_t> pauses;
    bool stuck = false;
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

// A stopped sender process, whose machine still takes connections: media stop by whatever path,
// the control connection's included; a second connection is taken and not greeted. Said once,
// within seconds; no verdict, and the looks come less and less often.
TEST(TransportChoice, AStoppedSenderThatDoesNotGreetASecondConnectionIsSaidAndTakesNoVerdict) {
    for (const transport_offer possible : {transport_offer{true, true, true, true}, transport_offer{}}) {
        rig r;
        r.possible = possible;
        r.connect();
        r.run(5 * s);
        r.sender_sends = false;
        r.sender_greets = false;
        const std::int64_t stopped = r.now;
        r.run(80 * s);
        const std::int64_t said = r.said_when("the sender does not answer");
        EXPECT_GT(said, 0) << r.all_lines();
        EXPECT_LE(said - stopped, 6 * s) << r.all_lines();
        std::size_t times = 0;
        for (const std::string& line : r.lines) times += line.find("the sender does not answer") != std::string::npos;
        EXPECT_EQ(times, 1u) << r.all_lines();
        EXPECT_LE(r.trials, 4) << r.all_lines();
        for (std::size_t i = 0; i < path_count; ++i)
            EXPECT_EQ(r.choice.verdicts().last(static_cast<path>(i)).why, reason::none);
    }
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

// ---- a path short of room ----

// A connection whose media came by the control connection, closed by the sender as they fell behind.
transport_choice::end_reading closed_behind(std::int64_t now, std::int64_t pictures = 150) {
    transport_choice::end_reading e;
    e.closed_by_sender = true;
    e.backlog_ns = 600 * ms;
    e.last_control_media_ns = now - 10 * ms;
    e.control_pictures = pictures;
    e.control_bytes = pictures * picture_bytes;
    e.control_arrival_ns = (pictures * 10 / 9) * frame_ns + 300 * ms;
    e.frame_period_ns = frame_ns;
    return e;
}

// A link that carries part of the stream shows what it carries: each connection the sender closes
// as its queue fills is made again at once, the want is said once with the share carried, and no
// trial doubles the stream on the short link. The receiver may offer the control connection alone,
// or a transport a firewall drops as well.
struct short_case {
    const char* name;
    double room;
    transport_offer possible;
    bool udp_blocked;
};

class TransportChoiceShortLink : public ::testing::TestWithParam<short_case> {};

TEST_P(TransportChoiceShortLink, ShowsWhatTheLinkCarriesWithoutPausesOrTrials) {
    const short_case& c = GetParam();
    rig r;
    r.groups_announced = false;
    r.possible = c.possible;
    r.sender_allows = c.possible;
    r.net.blocked[static_cast<std::size_t>(path::udp_unicast)] = c.udp_blocked;
    r.net.room = c.room;
    r.connect();
    r.run(40 * s);
    ASSERT_FALSE(r.stuck);
    EXPECT_GE(r.reconnections, 5) << r.all_lines();
    for (const std::int64_t pause : r.pauses) EXPECT_EQ(pause, 0) << r.all_lines();
    // Once said, with the share the link carried.
    std::size_t said = 0;
    for (const std::string& line : r.lines) said += line.find("the path carries less than the stream needs") != std::string::npos;
    EXPECT_EQ(said, 1u) << r.all_lines();
    int percent = -1;
    for (const std::string& line : r.lines)
        if (const auto at = line.find("about "); at != std::string::npos) std::sscanf(line.c_str() + at, "about %d", &percent);
    EXPECT_NEAR(percent, c.room * 100, 8) << r.all_lines();
    // Every reconnection costs a moment, not seconds; the pictures shown are most of what the link
    // carries.
    EXPECT_LE(r.longest_gap_ns, 1500 * ms) << r.all_lines();
    EXPECT_GE(static_cast<double>(r.shown), 0.7 * c.room * static_cast<double>(r.frame_number)) << r.all_lines();
    // A trial on the short link doubles the stream and causes the close that cuts it short: the
    // next waits minutes.
    const std::int64_t short_from = r.said_when("the path carries less than the stream needs");
    const std::int64_t first_trial = r.said_when("trying ", short_from);
    if (first_trial > 0) {
        EXPECT_LT(r.said_when("trying ", first_trial + 1), 0) << r.all_lines();
    }
    // The room returns: the picture flows whole at once, and transports are tried again later.
    r.net.room = 1;
    const std::int64_t returned = r.now;
    const std::int64_t shown_at = r.shown;
    r.run(3 * s);
    EXPECT_GE(r.shown - shown_at, 3 * s / frame_ns - 30) << r.all_lines();
    // (A trial the short link cut puts the next off for five minutes and a share more.)
    r.run(transport_choice::short_trial_wait_ns * 3 / 2 + 10 * s);
    if (c.possible.any()) {
        EXPECT_GT(r.said_when("on a second connection", returned), 0) << r.all_lines();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, TransportChoiceShortLink,
    ::testing::Values(short_case{"NinetyPercentUdpDropped", 0.9, transport_offer{false, true, false, false}, true},
                      short_case{"NinetyPercentControlAlone", 0.9, transport_offer{}, false},
                      short_case{"TwentyFiveOfFortyMbitControlAlone", 0.62, transport_offer{}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections closed for want of room before any picture came bring nothing: the next attempts
// back off, by a random share of each pause more, and start again from the first once one brings
// pictures.
TEST(TransportChoice, ConnectionsClosedForWantOfRoomBeforeAPictureBackOff) {
    rig r;
    r.possible = transport_offer{};
    r.connect();
    r.run(2 * s);
    ASSERT_EQ(r.main->carrier, path::control);
    EXPECT_EQ(r.choice.end(r.now, closed_behind(r.now)).pause_ns, 0);
    EXPECT_TRUE(r.said("the path carries less than the stream needs")) << r.all_lines();
    std::vector<std::int64_t> pauses;
    for (int i = 0; i < 7; ++i) {
        // The sender closes each next connection 0.7 s after its greeting, before a picture came.
        r.sender_sends = false;
        r.connect();
        r.run(700 * ms);
        transport_choice::end_reading e;
        e.closed_by_sender = true;
        pauses.push_back(r.choice.end(r.now, e).pause_ns);
    }
    const std::int64_t firsts[] = {1 * s, 2 * s, 4 * s, 8 * s, 16 * s, 30 * s, 30 * s};
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        EXPECT_GE(pauses[i], firsts[i]) << i;
        EXPECT_LE(pauses[i], firsts[i] * 3 / 2) << i;
    }
    EXPECT_TRUE(r.said("before a picture came)")) << r.all_lines();
    // One that brings pictures again: made again at once, and the next empty one waits the first.
    r.sender_sends = true;
    r.connect();
    r.run(2 * s);
    EXPECT_EQ(r.choice.end(r.now, closed_behind(r.now)).pause_ns, 0);
    r.sender_sends = false;
    r.connect();
    r.run(700 * ms);
    transport_choice::end_reading e;
    e.closed_by_sender = true;
    EXPECT_LE(r.choice.end(r.now, e).pause_ns, 3 * s / 2);
}

// The sender closes each connection a second after its greeting, before its media could fall
// measurably behind (its queue is short): the first close is a plain one, the second in a row the
// same want of room, made again at once as its pictures came.
TEST(TransportChoice, ConnectionsTheSenderClosesSoonAfterTheGreetingAreWithoutRoomFromTheSecond) {
    rig r;
    r.possible = transport_offer{};
    r.connect();
    r.run(1 * s);
    ASSERT_EQ(r.main->carrier, path::control);
    // Its media kept up: no backlog, every picture came.
    const auto kept_up = [&] {
        transport_choice::end_reading e = closed_behind(r.now);
        e.backlog_ns = 10 * ms;
        e.control_arrival_ns = e.control_pictures * frame_ns;
        return e;
    };
    const transport_choice::end_verdict first = r.choice.end(r.now, kept_up());
    EXPECT_FALSE(first.said);
    EXPECT_FALSE(r.said("the path carries less than the stream needs")) << r.all_lines();
    r.connect();
    r.run(1 * s);
    const transport_choice::end_verdict second = r.choice.end(r.now, kept_up());
    EXPECT_TRUE(second.said);
    EXPECT_EQ(second.pause_ns, 0);
    EXPECT_TRUE(r.said("the path carries less than the stream needs")) << r.all_lines();
}

// A link that carries most of the stream, where the sender keeps its queue short by dropping
// pictures and closes nothing, until a trial doubles the stream: that close is the path's want of
// room, said once, and the next trial on that path waits minutes instead of causing another.
TEST(TransportChoice, ACloseATrialCausedOnAShortLinkIsWantOfRoomAndPutsTheNextTrialOff) {
    rig r;
    r.groups_announced = false;
    r.possible = transport_offer{false, true, false, false};
    r.sender_allows = r.possible;
    r.net.blocked[static_cast<std::size_t>(path::udp_unicast)] = true;
    r.connect();
    r.run(5 * s);
    ASSERT_EQ(r.main->carrier, path::control) << r.all_lines();
    // UDP unicast's verdict runs out: a trial opens while the main connection carries the picture.
    for (int i = 0; i < 100'000 && !r.trial; ++i) r.run(frame_ns);
    ASSERT_TRUE(r.trial) << r.all_lines();
    r.run(3 * ms);
    // The sender closes the main connection, its queue full of the doubled stream.
    r.sender_closes_main();
    EXPECT_TRUE(r.said("the path carries less than the stream needs")) << r.all_lines();
    EXPECT_EQ(r.pauses.back(), 0);
    const std::int64_t closed = r.now;
    r.run(120 * s);
    EXPECT_LT(r.said_when("trying UDP unicast on a second connection", closed), 0) << r.all_lines();
}

// ---- no state without a deadline ----

// The sender closed a connection for want of room; the next asks for a transport the sender takes
// and a firewall drops. Nothing comes by it, no media ever came on this connection: the choice
// must still look, ask a second connection whether the sender sends, and move the picture.
TEST(TransportChoice, ChoiceStuckWhileControlHasNoRoom) {
    rig r;
    r.groups_announced = false;
    r.possible = transport_offer{false, true, false, false};
    r.sender_allows = r.possible;
    r.connect();
    r.run(3 * s);
    ASSERT_EQ(r.main->carrier, path::udp_unicast);
    // The control connection's verdict of no room holds (an earlier connection), while UDP
    // unicast, its first transport, is dropped from now on.
    r.choice.verdicts().give_up(path::control, reason::no_room, r.now);
    r.net.blocked[static_cast<std::size_t>(path::udp_unicast)] = true;
    r.connect();
    const std::int64_t connected = r.now;
    r.run(15 * s);
    ASSERT_FALSE(r.stuck);
    EXPECT_EQ(r.main->carrier, path::control) << r.all_lines();
    EXPECT_LE(r.said_when("asking a second connection whether the sender sends") - connected,
              transport_choice::allowance(r.round_trip_ns) + 500 * ms)
        << r.all_lines();
    EXPECT_GT(r.shown, 0);
}

// A path that stops while the control connection's verdict of no room holds is judged within
// about two seconds, as any other: a probe asks the control connection alone, which carries part
// of the stream at least.
TEST(TransportChoice, APathThatStopsAfterNoRoomIsJudgedWithinAboutTwoSeconds) {
    rig r;
    r.groups_announced = false;
    r.connect();
    r.run(5 * s);
    ASSERT_EQ(r.main->carrier, path::quic);
    r.choice.verdicts().give_up(path::control, reason::no_room, r.now);
    r.longest_gap_ns = 0;
    r.net.blocked[static_cast<std::size_t>(path::quic)] = true;
    r.run(10 * s);
    ASSERT_FALSE(r.stuck);
    EXPECT_TRUE(r.said("QUIC stopped while the sender still sends")) << r.all_lines();
    EXPECT_LE(r.longest_gap_ns, 2 * s) << r.all_lines();
}

// Multicast dropped at the receiver, on a long lossy path where the control connection alone
// carries next to nothing: the sender closes the probe's connection before a picture came. That
// tells the sender sends: multicast is judged, the user told, and QUIC tried and taken.
TEST(TransportChoice, AProbeTheSenderClosesBeforeAPictureJudgesThePathAndTriesTheRest) {
    rig r;
    r.round_trip_ns = 1200 * ms;
    r.net.control_room = 0.02;
    r.net.blocked[static_cast<std::size_t>(path::multicast)] = true;
    r.connect();
    const std::int64_t start = r.now;
    r.run(40 * s);
    ASSERT_FALSE(r.stuck);
    // Said as it starts, and at each step after.
    EXPECT_EQ(r.said_when("a long path (1.2 s round trip): the first video by multicast, QUIC, multi-TCP or UDP "
                          "unicast may take 6.8 s"),
              start)
        << r.all_lines();
    const std::int64_t probing = r.said_when("no video yet: nothing came by multicast");
    ASSERT_GT(probing, 0) << r.all_lines();
    EXPECT_LE(probing - start, transport_choice::allowance(r.round_trip_ns) + 500 * ms) << r.all_lines();
    EXPECT_GT(r.said_when("the control connection has no room for the stream (the sender closed it); trying QUIC"), 0)
        << r.all_lines();
    EXPECT_EQ(r.choice.verdicts().last(path::multicast).why, reason::unanswered) << r.all_lines();
    EXPECT_EQ(r.main->carrier, path::quic) << r.all_lines();
    EXPECT_GT(r.shown, 0);
}

// ---- a trial is judged, not timed ----

// Multicast's verdict ran out and it is tried again; it is lossy, and the sender pauses a moment
// after the trial's first media. The second of wall time that passes proves nothing: the trial is
// promoted only on a judged second of the stream, and this one is judged lossy.
TEST(TransportChoice, ChoiceLossyTrialPromotedInPause) {
    rig r;
    r.connect();
    r.run(3 * s);
    ASSERT_EQ(r.main->carrier, path::multicast);
    r.net.blocked[static_cast<std::size_t>(path::multicast)] = true;
    r.run(8 * s);
    ASSERT_EQ(r.main->carrier, path::quic) << r.all_lines();
    r.net.blocked[static_cast<std::size_t>(path::multicast)] = false;
    r.net.loss[static_cast<std::size_t>(path::multicast)] = 0.004;
    // Until the trial of multicast brings its first media.
    for (int i = 0; i < 100'000 && !(r.trial && r.trial->media[0] > 0); ++i) r.run(frame_ns);
    ASSERT_TRUE(r.trial && r.trial->media[0] > 0) << r.all_lines();
    const std::int64_t promotions = r.promotions;
    r.run(150 * ms);
    r.sender_sends = false;
    r.run(800 * ms);
    r.sender_sends = true;
    r.run(5 * s);
    EXPECT_EQ(r.main->carrier, path::quic) << r.all_lines();
    EXPECT_TRUE(r.said("multicast, tried on a second connection, lost")) << r.all_lines();
    EXPECT_EQ(r.promotions, promotions) << r.all_lines();
}

// ---- herds ----

// Eight receivers whose groups a switch drops at once take their verdicts within a moment: their
// trials of the groups spread over seconds, not the same one.
TEST(TransportChoice, ReceiversBlockedTogetherTryAgainApart) {
    std::vector<std::int64_t> tried;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        rig r;
        r.choice.seed(seed * 7919);
        r.connect();
        r.run(3 * s);
        r.net.blocked[static_cast<std::size_t>(path::multicast)] = true;
        r.run(5 * s);
        ASSERT_EQ(r.choice.verdicts().last(path::multicast).why, reason::stopped) << r.all_lines();
        const std::int64_t from = r.now;
        r.run(30 * s);
        const std::int64_t at = r.said_when("trying multicast on a second connection", from);
        ASSERT_GT(at, 0) << r.all_lines();
        tried.push_back(at - r.start_ns);
    }
    const auto [first, last] = std::minmax_element(tried.begin(), tried.end());
    EXPECT_GE(*last - *first, 2 * s);
}

}  // namespace
}  // namespace qel::reference::recv
