// The multicast watch's stages, driven by a clock of the test's own: a stream of media by the
// groups or by the next transport, texts and joins, and "qelr:reconn" stepping the watch when the
// intake wakes it and when its deadline comes, as the receiver does.
#include "recv/native/multicast_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recv/native/receiver.h"
#include "recv/recv_test_messages.h"
#include "recv/multicast_only_transports.h"
#include "recv/scripted_sender.h"

namespace qel::reference::recv {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000 * ms;
// 60 frames/s of video, each with its audio.
constexpr std::int64_t frame_ns = 16'666'667;

using reason = multicast_watch_owner::give_up_reason;
using probe = multicast_watch_owner::probe_reason;
using stage = multicast_watch::stage;

// A sender heard at `now_ns`, with no outage.
sender_contact heard(std::int64_t now_ns) {
    sender_contact contact;
    contact.heard_ns = now_ns;
    return contact;
}

// The watch's actions as "name@seconds since the start", in order.
class recorder final : public multicast_watch_owner {
  public:
    std::int64_t start = 0;
    const std::int64_t* clock = nullptr;
    std::vector<std::string> calls;
    give_up_details last_give_up;

    void groups_brought_media() override { note("worked"); }
    void ask_next_transport(probe_reason why, std::int64_t waited_ns, bool texts_came) override {
        note(std::string(why == probe::fell_silent ? "probe-silent" : "probe-nothing") + ":" +
             std::to_string((waited_ns + s / 2) / s) + "s" + (texts_came ? ":texts" : ""));
    }
    void ask_groups_again() override { note("groups-again"); }
    void give_up_groups(const give_up_details& details) override {
        last_give_up = details;
        const char* why = details.reason == reason::nothing_while_sent ? "nothing"
                          : details.reason == reason::stopped          ? "stopped"
                          : details.reason == reason::lost_video       ? "lost-video"
                                                                       : "came-and-went";
        note(std::string("give-up-") + why + (details.ask ? ":ask" : ""));
    }

  private:
    void note(const std::string& what) {
        char at[32];
        std::snprintf(at, sizeof at, "@%.1f", static_cast<double>((*clock - start + 50 * ms) / (100 * ms)) / 10.0);
        calls.push_back(what + at);
    }
};

// A receiver's link thread in miniature: every event is noted at the rig's clock, and the watch is
// stepped when the intake says so and whenever its deadline has come.
struct rig {
    recorder owner;
    multicast_watch watch{owner};
    std::int64_t now = 1'000 * s;
    bool streaming = false;
    // What the link thread knows of the sender: heard all along, unless an outage is under way.
    sender_contact contact;

    rig() {
        owner.start = now;
        owner.clock = &now;
    }
    void step() {
        if (!contact.outage) contact.heard_ns = now;
        watch.step(now, streaming, contact);
    }
    void settle() {
        if (watch.deadline() != 0 && now >= watch.deadline()) step();
    }
    void join() {
        watch.note_join();
        step();
    }
    // Nothing at all comes from the sender for `for_ns` (an outage the link thread sees after
    // `seen_after_ns`); then it answers again.
    void outage(std::int64_t for_ns, std::int64_t seen_after_ns = 2 * s) {
        const std::int64_t began = now;
        idle(seen_after_ns);
        contact.outage_began(began);
        idle(for_ns - seen_after_ns);
        contact.outage_over(now);
    }
    void text(const char* what) { watch.note_text(what, now); }
    // Time passes (no media), in steps of a frame.
    void idle(std::int64_t for_ns) { run(for_ns, [](std::int64_t) { return false; }, false); }
    // A stream for `for_ns`: a frame every frame_ns by the groups (when `groups_up(t)`, t since this
    // call) or else by the next transport (`others`: the sender sends there too).
    void run(std::int64_t for_ns, const std::function<bool(std::int64_t)>& groups_up, bool others) {
        const std::int64_t begin = now;
        for (std::int64_t t = 0; t < for_ns; t += frame_ns) {
            now = begin + t;
            const bool by_groups = groups_up(t);
            if (by_groups || others) {
                // Video and audio.
                for (int i = 0; i < 2; ++i)
                    if (watch.note_media(by_groups, now)) step();
            }
            settle();
        }
        now = begin + for_ns;
        settle();
    }
    void groups(std::int64_t for_ns) { run(for_ns, [](std::int64_t) { return true; }, false); }
    void others(std::int64_t for_ns) { run(for_ns, [](std::int64_t) { return false; }, true); }
    std::string calls() const {
        std::string out;
        for (const auto& c : owner.calls) out += (out.empty() ? "" : " ") + c;
        return out;
    }
};

// A firewall that drops the groups `off` out of every `period`, from the start of the call.
std::function<bool(std::int64_t)> dropped(std::int64_t off, std::int64_t period) {
    return [off, period](std::int64_t t) { return t % period >= off; };
}

struct watch_case {
    const char* name;
    std::function<void(rig&)> script;
    // The actions, in order, with when (seconds since the rig began).
    const char* calls;
    stage ends_in;
};

// Each case on a rig of its own: the actions in order, and the stage it ends in.
template <std::size_t N>
void expect_cases(const watch_case (&cases)[N]) {
    for (const watch_case& c : cases) {
        SCOPED_TRACE(c.name);
        rig r;
        c.script(r);
        EXPECT_EQ(r.calls(), c.calls);
        EXPECT_EQ(r.watch.current(), c.ends_in);
    }
}

// Each stage's ways out: by the event it waits for, and by its deadline.
TEST(MulticastWatch, StagesEndByWhatTheyWaitForOrByTheirDeadline) {
    const watch_case cases[] = {
        {"groups that bring media at once are held, settled by the first media, not the deadline",
         [](rig& r) {
             r.join();
             r.idle(300 * ms);
             r.groups(1 * s);
         },
         "worked@0.3", stage::holding},
        {"groups that bring nothing while the next transport shows the sender sending are given up",
         [](rig& r) {
             r.join();
             r.others(6 * s);
         },
         "give-up-nothing:ask@5.0", stage::off},
        {"nothing at all: the next transport is asked for after the full time",
         [](rig& r) {
             r.join();
             r.idle(6 * s);
         },
         "probe-nothing:5s@5.0", stage::probing},
        {"the application's texts after the greeting's grace: asked for sooner",
         [](rig& r) {
             r.join();
             r.idle(1500 * ms);
             r.text("<app_text/>");
             r.idle(1 * s);
         },
         "probe-nothing:2s:texts@2.0", stage::probing},
        {"texts within the grace (the greeting's stored ones) and the library's own change nothing",
         [](rig& r) {
             r.join();
             r.text("<app_text/>");
             r.idle(1500 * ms);
             r.text("<qel_tally on_program=\"true\"/>");
             r.idle(3 * s);
         },
         "", stage::watching},
        {"mid-stream silence, and the next transport streams at once: the groups stopped",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(2 * s);
             r.idle(5 * s);
             r.others(3 * s);
         },
         "worked@0.0 probe-silent:5s@7.0 give-up-stopped@8.0", stage::off},
        {"a sender that pauses: the next transport brings nothing at once, later the groups come back",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(2 * s);
             r.idle(8 * s);
             r.others(1 * s);
             r.join();  // asked for again: joined anew
             r.groups(1 * s);
         },
         "worked@0.0 probe-silent:5s@7.0 groups-again@11.0 worked@11.0", stage::holding},
        {"the paused sender's one frame again is no stream on the next transport",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(2 * s);
             r.idle(5 * s);
             r.run(10 * ms, [](std::int64_t) { return false; }, true);
             r.idle(3 * s);
         },
         "worked@0.0 probe-silent:5s@7.0", stage::probing},
        {"groups asked for again that bring nothing in the verify time are given up",
         [](rig& r) {
             r.join();
             r.idle(6 * s);
             r.others(4 * s);
         },
         "probe-nothing:5s@5.0 groups-again@7.0 give-up-nothing:ask@9.0", stage::off},
        {"a join while probing waits for probing's answer",
         [](rig& r) {
             r.join();
             r.idle(5500 * ms);
             r.join();
             r.idle(1 * s);
         },
         "probe-nothing:5s@5.0", stage::probing},
        {"joins noted before a stop are forgotten",
         [](rig& r) {
             r.watch.note_join();
             r.watch.stop();
             r.step();
             r.idle(10 * s);
         },
         "", stage::off},
    };
    expect_cases(cases);
}

// While nothing at all comes from the sender (an outage the link thread sees from the control
// connection's silence), the groups falling silent say nothing of them: no probe, no verdict,
// and gaps an outage was seen in are not the groups' doing. Once the sender answers again, groups
// that stay silent are probed as before.
TEST(MulticastWatch, NothingIsJudgedWhileNothingAtAllComesFromTheSender) {
    const watch_case cases[] = {
        {"an 8 s outage, the groups back with the sender: held throughout",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(1 * s);
             r.outage(8 * s);
             r.groups(10 * s);
         },
         "worked@0.0", stage::holding},
        {"a 30 s outage, then the groups again",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(1 * s);
             r.outage(30 * s);
             r.groups(10 * s);
         },
         "worked@0.0", stage::holding},
        {"the sender answers after the outage, its groups do not: probed a second after",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(1 * s);
             r.outage(8 * s);
             r.idle(3 * s);
         },
         "worked@0.0 probe-silent:5s@10.0", stage::probing},
        {"groups joined during an outage are not probed until it ends",
         [](rig& r) {
             r.join();
             r.outage(12 * s);
             r.groups(3 * s);
         },
         "worked@12.0", stage::holding},
        {"two 3 s outages in 10 s are no groups that come and go",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(3 * s);
             r.outage(3 * s);
             r.groups(2 * s);
             r.outage(3 * s);
             r.groups(10 * s);
         },
         "worked@0.0", stage::holding},
    };
    expect_cases(cases);
}

// A trial of groups whose verdict ran out: they must bring media as groups asked for right after
// the sender was seen sending (verifying), and are held when they do.
TEST(MulticastWatch, GroupsTriedAgainAreHeldWhenTheyBringMediaAndGivenUpSoonWhenNot) {
    const watch_case cases[] = {
        {"the groups bring media at once",
         [](rig& r) {
             r.streaming = true;
             r.watch.retry(r.now);
             r.join();
             r.groups(5 * s);
         },
         "worked@0.0", stage::holding},
        {"the groups bring nothing while the sender sends",
         [](rig& r) {
             r.streaming = true;
             r.watch.retry(r.now);
             r.join();
             r.idle(3 * s);
         },
         "give-up-nothing:ask@2.0", stage::off},
    };
    expect_cases(cases);
}

// Groups that come and go are given up for this connection; a pause, a busy machine's stalls and a
// still source are not.
TEST(MulticastWatch, GroupsThatComeAndGoAreGivenUpAndPausesAreNot) {
    struct come_and_go_case {
        const char* name;
        std::function<bool(std::int64_t)> groups_up;
        bool given_up;
    };
    const come_and_go_case cases[] = {
        {"3 s dropped in every 6 s", dropped(3 * s, 6 * s), true},
        {"2 s dropped in every 4 s", dropped(2 * s, 4 * s), true},
        {"1.5 s dropped in every 4 s", dropped(1500 * ms, 4 * s), true},
        {"one pause of 4 s", [](std::int64_t t) { return t < 5 * s || t >= 9 * s; }, false},
        {"a busy machine's stall of 0.8 s every 2 s", dropped(800 * ms, 2 * s), false},
        {"a few frames lost now and then", [](std::int64_t t) { return (t / frame_ns) % 7 != 0; }, false},
        {"a still source: one frame every 1.2 s",
         [](std::int64_t t) { return t % (1200 * ms) < frame_ns; }, false},
        {"1 s dropped in every 6 s: the stream mostly flows", dropped(1 * s, 6 * s), false},
    };
    for (const come_and_go_case& c : cases) {
        SCOPED_TRACE(c.name);
        rig r;
        r.streaming = true;
        r.join();
        r.groups(3 * s);
        const std::int64_t drops_begin = r.now;
        r.run(40 * s, c.groups_up, false);
        const std::string calls = r.calls();
        EXPECT_EQ(calls.find("give-up-came-and-went") != std::string::npos, c.given_up) << calls;
        if (!c.given_up) continue;
        EXPECT_EQ(r.watch.current(), stage::off);
        EXPECT_EQ(calls.find("give-up-came-and-went:ask"), calls.find("give-up")) << "the first action";
        const auto& details = r.owner.last_give_up;
        EXPECT_GE(details.gaps, 2);
        EXPECT_EQ(details.over_ns, multicast_watch::came_and_went_window_ns);
        EXPECT_GE(details.missing_ns * 100, details.over_ns * multicast_watch::came_and_went_share_percent);
        // Within two periods and a little of the first drop.
        const std::string at = calls.substr(calls.find('@', calls.find("give-up")) + 1);
        EXPECT_LE(std::stod(at) * s - static_cast<double>(drops_begin - r.owner.start), 13.0 * s) << calls;
    }
}

// A join while the groups were held restarts the watch; a sender that then pauses its media for a
// little over the text deadline, while its application sends a text, has its next transport asked
// for. Its media come that way at once, but the groups missed nothing it sent: they are asked for
// again and kept, as when the text is one of the library's own and the watch waits the full time.
// Groups that a firewall drops, joined in the middle of a stream, are still given up.
TEST(MulticastWatch, GroupsThatBroughtEveryMessageAreNeverGivenUp) {
    const watch_case cases[] = {
        {"the sender's application text during the pause",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(2 * s);
             r.join();
             r.idle(1500 * ms);
             r.text("<app_text/>");
             r.idle(700 * ms);
             // The groups were left at the text deadline: the media come by the next transport.
             r.others(1500 * ms);
             r.join();  // asked for again: joined anew
             r.groups(2 * s);
         },
         "worked@0.0 probe-nothing:2s:texts@4.0 groups-again@5.0 worked@5.7", stage::holding},
        {"a text of the library's own during the pause",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(2 * s);
             r.join();
             r.idle(1500 * ms);
             r.text("<qel_tally on_program=\"true\"/>");
             r.idle(700 * ms);
             r.groups(3 * s);
         },
         "worked@0.0 worked@4.2", stage::holding},
        {"groups joined again that a firewall now drops, while the application's texts come",
         [](rig& r) {
             r.streaming = true;
             r.join();
             r.groups(2 * s);
             r.join();
             r.idle(1500 * ms);
             r.text("<app_text/>");
             r.idle(500 * ms);
             r.others(1 * s);
             r.join();
             r.others(3 * s);
         },
         "worked@0.0 probe-nothing:2s:texts@4.0 groups-again@5.0 give-up-nothing:ask@7.0", stage::off},
    };
    expect_cases(cases);
}

// A 1080p60 stream by the groups, as the receiver sees it: each picture 90 datagrams (six groups of
// sequence numbers), whole unless `lost(n, random)` says a datagram of picture n went missing, and
// accounted for as it arrives; its audio always whole.
void video_by_groups(rig& r, std::int64_t for_ns, const std::function<bool(std::int64_t, std::mt19937&)>& lost,
                     std::mt19937& random) {
    constexpr std::uint32_t picture = 6 * 16;
    const std::int64_t begin = r.now;
    for (std::int64_t n = 0; n * frame_ns < for_ns; ++n) {
        r.now = begin + n * frame_ns;
        const bool whole = !lost(n, random);
        bool settle = r.watch.note_media(true, r.now);  // audio
        if (whole) settle = r.watch.note_media(true, r.now) || settle;
        settle = r.watch.note_video_account(picture, whole ? picture : 0, r.now) || settle;
        if (settle) r.step();
        r.settle();
    }
    r.now = begin + for_ns;
    r.settle();
}

// Any of a picture's 90 datagrams lost, each with this chance.
std::function<bool(std::int64_t, std::mt19937&)> datagrams_lost(double chance) {
    return [chance](std::int64_t, std::mt19937& random) {
        std::bernoulli_distribution one(chance);
        for (int d = 0; d < 90; ++d)
            if (one(random)) return true;
        return false;
    };
}

// Groups that lose a large share of the video the sender sends are given up for this connection,
// soon, though the audio beside it arrives whole and the stream never falls silent; a busy
// machine that misses a picture now and then, or a burst of them, keeps them.
TEST(MulticastWatch, GroupsThatLoseTheVideoAreGivenUpAndABusyMachineKeepsThem) {
    struct loss_case {
        const char* name;
        std::function<bool(std::int64_t, std::mt19937&)> lost;
        bool given_up;
    };
    const loss_case cases[] = {
        {"2 % of the datagrams lost at random", datagrams_lost(0.02), true},
        {"10 % of the datagrams lost at random", datagrams_lost(0.10), true},
        {"1 % of the datagrams lost at random", datagrams_lost(0.01), true},
        {"nothing lost", [](std::int64_t, std::mt19937&) { return false; }, false},
        {"a busy machine that misses one picture in 30", [](std::int64_t n, std::mt19937&) { return n % 30 == 7; },
         false},
        {"a busy machine's stall that costs ten pictures every 5 s",
         [](std::int64_t n, std::mt19937&) { return n % 300 < 10; }, false},
        {"a burst that costs a second's pictures every 5 s", [](std::int64_t n, std::mt19937&) { return n % 300 < 60; },
         false},
        {"one datagram in 2000 lost at random", datagrams_lost(0.0005), false},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(20260702);
        rig r;
        r.streaming = true;
        r.join();
        const auto whole = [](std::int64_t, std::mt19937&) { return false; };
        video_by_groups(r, 3 * s, whole, random);
        const std::int64_t loss_begins = r.now;
        video_by_groups(r, 40 * s, c.lost, random);
        const std::string calls = r.calls();
        EXPECT_EQ(calls.find("give-up-lost-video") != std::string::npos, c.given_up) << calls;
        if (!c.given_up) {
            EXPECT_EQ(calls, "worked@0.0");
            EXPECT_EQ(r.watch.current(), stage::holding);
            continue;
        }
        if (calls.find("give-up") == std::string::npos) continue;  // failed above: nothing to time
        EXPECT_EQ(r.watch.current(), stage::off);
        EXPECT_EQ(calls.find("give-up-lost-video:ask"), calls.find("give-up")) << "the first action";
        const auto& details = r.owner.last_give_up;
        EXPECT_GE(details.lost_percent, loss_window::too_lossy_percent);
        EXPECT_EQ(details.over_ns, loss_window::window_ns);
        // Once the loss has taken most seconds of the window: within four seconds of its start.
        const std::string at = calls.substr(calls.find('@', calls.find("give-up")) + 1);
        EXPECT_LE(std::stod(at) * s - static_cast<double>(loss_begins - r.owner.start), 4.0 * s) << calls;
    }
}

// Groups tried again after their verdict ran out, that still lose the video: given up again
// within a second and a half, not the window's four; once held a while, the usual measure holds.
TEST(MulticastWatch, GroupsTriedAgainThatStillLoseTheVideoAreGivenUpSoon) {
    for (const bool trial : {true, false}) {
        SCOPED_TRACE(trial ? "a trial" : "groups joined as usual");
        std::mt19937 random(20261217);
        rig r;
        r.streaming = true;
        if (trial) r.watch.retry(r.now);
        r.join();
        video_by_groups(r, 6 * s, datagrams_lost(0.10), random);
        const std::string calls = r.calls();
        const std::size_t at = calls.find("give-up-lost-video");
        ASSERT_NE(at, std::string::npos) << calls;
        const double when = std::stod(calls.substr(calls.find('@', at) + 1));
        if (trial)
            EXPECT_LE(when, 1.5) << calls;
        else
            EXPECT_GE(when, 2.5) << calls;
    }
}

// ---- under the thread checker ----

// Counts the actions; the watch calls them on the stepping thread only.
class counting_owner final : public multicast_watch_owner {
  public:
    std::thread::id stepper;
    int calls = 0;
    bool other_thread = false;
    void groups_brought_media() override { count(); }
    void ask_next_transport(probe_reason, std::int64_t, bool) override { count(); }
    void ask_groups_again() override { count(); }
    void give_up_groups(const give_up_details&) override { count(); }

  private:
    void count() {
        ++calls;
        if (std::this_thread::get_id() != stepper) other_thread = true;
    }
};

// Transport threads note media by the groups and by another path (and the groups' video accounts),
// the control connection texts, and a joining thread joins, while "qelr:reconn" steps the watch
// through its stages, until it has moved a good many times.
TEST(MulticastWatchConcurrency, IntakeThreadsFeedTheWatchWhileTheLinkThreadMovesItsStages) {
    counting_owner owner;
    multicast_watch watch(owner);
    std::atomic<std::int64_t> clock{1'000 * s};
    std::atomic<bool> done{false};
    std::atomic<int> moves{0};
    constexpr int wanted_moves = 50;
    std::vector<std::thread> intake;
    for (int k = 0; k < 3; ++k)
        intake.emplace_back([&, k] {
            for (int i = 0; !done.load(); ++i) {
                const std::int64_t now = clock.fetch_add(frame_ns) + frame_ns;
                // Groups that come and go: every other half-thousand events.
                const bool by_groups = k != 2 && (i / 500) % 2 == 0;
                (void)watch.note_media(by_groups, now);
                // The groups' video, losing a picture in three.
                if (by_groups) (void)watch.note_video_account(96, i % 3 == 0 ? 0 : 96, now);
                if (i % 50 == 0) watch.note_text(k == 0 ? "<app/>" : "<qel_x/>", now);
                if (i % 10 == 0) std::this_thread::yield();
            }
        });
    std::thread joiner([&] {
        while (!done.load()) {
            watch.note_join();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread link([&] {
        owner.stepper = std::this_thread::get_id();
        // The moves come at the pace the scheduler runs these threads: only a watch that no
        // longer moves at all (a deadlock) reaches the bound, a minute without one.
        auto last_move = std::chrono::steady_clock::now();
        for (int rounds = 1;
             moves.load() < wanted_moves && std::chrono::steady_clock::now() - last_move < std::chrono::seconds(60);
             ++rounds) {
            const stage before = watch.current();
            const std::int64_t now = clock.load();
            watch.step(now, rounds % 2 == 0, heard(now));
            if (watch.current() != before) {
                moves.fetch_add(1);
                last_move = std::chrono::steady_clock::now();
            }
            (void)watch.deadline();
            if (rounds % 997 == 0) watch.stop();
            std::this_thread::yield();
        }
        done.store(true);
    });
    link.join();
    joiner.join();
    for (auto& t : intake) t.join();
    EXPECT_FALSE(owner.other_thread) << "an action ran on an intake thread";
    EXPECT_GE(moves.load(), wanted_moves) << "the watch stopped moving for a minute";
    EXPECT_GT(owner.calls, 0);
}

// "qelr:reconn" stops the watch as a connection ends while the intake still delivers the last
// media and groups of the next connection are joined: after the stop and the joins, the next step
// watches the new groups and nothing of the old connection settles it.
TEST(MulticastWatchConcurrency, AStopWhileTheIntakeDeliversLeavesNothingOfTheOldConnection) {
    for (int round = 0; round < 50; ++round) {
        counting_owner owner;
        owner.stepper = std::this_thread::get_id();
        multicast_watch watch(owner);
        std::int64_t now = 1'000 * s;
        watch.note_join();
        watch.step(now, true, heard(now));
        ASSERT_EQ(watch.current(), stage::watching);
        std::atomic<bool> stop_now{false};
        std::thread transport([&] {
            // Media by a path other than the groups: no sign that the groups work.
            for (int i = 0; i < 200; ++i) {
                (void)watch.note_media(false, now + i);
                if (i == 100) stop_now.store(true);
            }
        });
        while (!stop_now.load()) std::this_thread::yield();
        watch.stop();
        transport.join();
        EXPECT_EQ(watch.current(), stage::off);
        watch.step(now + 10 * s, true, heard(now + 10 * s));
        EXPECT_EQ(watch.current(), stage::off) << "a join of the old connection started a watch";
        watch.note_join();
        watch.step(now + 10 * s, true, heard(now + 10 * s));
        EXPECT_EQ(watch.current(), stage::watching);
        // Nothing by the groups yet, and nothing since the stop shows the sender sending.
        watch.step(now + 10 * s + multicast_watch::silence_ns - 1, true, heard(now + 10 * s));
        EXPECT_EQ(watch.current(), stage::watching);
    }
}


// ---- in a receiver, under the thread checker ----

// Multicast transports whose thread delivers audio into the receiver in bursts with pauses, as
// groups that come and go would, with accounts of video (as the groups' and a UDP unicast stream's
// would be); the other transports cannot be made, so the groups are the only path.
class bursting_groups final : public qel::test::multicast_only_transports {
  public:
    std::unique_ptr<transport_receiver> udp_multicast(const asio::ip::address&, std::uint16_t, std::uint32_t,
                                                      const asio::ip::address&,
                                                      QEL_multicast::buffer_destination_t*) override {
        ++made;
        receiver* r = owner.load();
        recv::test::audio_fields fields;
        fields.samples = 480;
        std::shared_ptr<buffer_item> audio =
            recv::test::audio_message(fields, std::vector<std::uint8_t>(480 * 2 * 4, 0));
        return std::make_unique<qel::test::looping_transport>([r, audio, n = 0]() mutable {
            if (r != nullptr && (n / 20) % 3 != 2) {
                r->on_message(audio.get(), recv_transport_type::udp_multicast);
                // Accounts of video that arrives whole, by the groups and by UDP unicast.
                r->on_account(n % 2 == 0 ? recv_transport_type::udp_multicast : recv_transport_type::udp_unicast,
                              stream_media::video, 16, 16);
            }
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
};

multicast_stream_info group_offer(int n) { return qel::test::group_offer("239.255.78.", 5980, 2000, n); }

// Connections one after another: the groups are joined (the watch starts), their threads deliver
// media and the control connection texts (the intake feeds the watch and wakes "qelr:reconn", which moves its stages),
// the application changes its streams (the groups joined again), and the connection ends (the
// watch stops under the streams lock while the groups' threads still deliver).
TEST(RecvMulticastWatchConcurrency, GroupsDeliverWhileTheLinkMovesTheWatchAndConnectionsEnd) {
#if defined(__SANITIZE_THREAD__)
    constexpr int connections = 8;
#else
    constexpr int connections = 20;
#endif
    bursting_groups transports;
    qel::test::scripted_sender sender;
    auto context = qel::test::make_recv_context();
    context->transports = &transports;
    receiver r(qel::test::settings_for(sender.address()), "", *context, {});
    transports.owner.store(&r);
    std::atomic<bool> stop{false};
    std::thread chooser([&] {
        for (int n = 0; !stop.load(); ++n) {
            r.set_enabled_streams({true, n % 3 != 0, true});
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    std::thread capture([&] {
        while (!stop.load()) {
            audio_frame_v3 audio{};
            if (r.capture_v3(nullptr, &audio, nullptr, 5) == recv_frame_type_audio) r.free_audio(&audio);
        }
    });
    for (int c = 0; c < connections; ++c) {
        auto peer = sender.accept_and_greet(20000);
        ASSERT_TRUE(peer) << "connection " << c;
        ASSERT_TRUE(qel::test::eventually([&] { return r.is_connected(); }, std::chrono::seconds(20)));
        std::atomic<bool> reading{true};
        // The receiver's texts are read, so that its sends never stall; the sender's application
        // sends texts of its own meanwhile.
        std::thread reader([&] {
            for (int n = 0; reading.load(); ++n) {
                (void)peer->read_message(20);
                if (n % 5 == 0) (void)peer->send_text("<app_text/>");
            }
        });
        r.allow_multicast(true);
        r.update_multicast(group_offer(c), group_offer(c), group_offer(c + 1));
        const std::int64_t before = r.received_over(recv_transport_type::udp_multicast);
        EXPECT_TRUE(qel::test::eventually(
            [&] { return r.received_over(recv_transport_type::udp_multicast) - before >= 50; },
            std::chrono::seconds(20)));
        reading.store(false);
        reader.join();
        peer->close();
        ASSERT_TRUE(qel::test::eventually([&] { return !r.is_connected(); }, std::chrono::seconds(20)));
    }
    stop.store(true);
    chooser.join();
    capture.join();
    EXPECT_GE(transports.made.load(), connections);
}

}  // namespace
}  // namespace qel::reference::recv
