// The unicast watch's stages, driven by a clock of the test's own: stream requests, the sender's
// answers (a hello, a connection, media), and "qelr:reconn" stepping the watch when the intake
// wakes it and when its deadline comes, as the receiver does.
#include "recv/native/unicast_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qel::reference::recv {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000 * ms;

using answer = unicast_watch::answer;
using stage = unicast_watch::stage;
using offer = unicast_watch_owner::offer;

struct rig;

// The watch's actions as "name@seconds since the start", in order. Taking the control
// connection asks for the streams again as the receiver does: off, then on with no transport
// but the control connection (two requests that are not judged).
class recorder final : public unicast_watch_owner {
  public:
    rig* on = nullptr;
    std::vector<std::string> calls;

    std::int64_t take_control_connection(std::int64_t waited_ns, offer offered) override;
    void request_answered(offer) override { ++answered; }
    int answered = 0;
    // Set: the control connection is not taken, and the request judged again this long after.
    std::int64_t put_off_ns = 0;
    void control_connection_brought_media(std::int64_t waited_ns, std::int64_t after_ns, offer offered) override {
        note("confirmed:" + tenths(waited_ns) + "+" + tenths(after_ns) + offers(offered));
    }
    void control_connection_brought_nothing(std::int64_t waited_ns) override { note("nothing:" + tenths(waited_ns)); }

  private:
    static std::string tenths(std::int64_t ns) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>((ns + 50 * ms) / (100 * ms)) / 10.0);
        return text;
    }
    static std::string offers(offer offered) {
        return std::string(offered.multi_tcp ? ":tcp" : "") + (offered.quic ? ":quic" : "");
    }
    void note(const std::string& what);
};

// A receiver's link thread in miniature, on a control connection of `round_trip`.
struct rig {
    recorder owner;
    unicast_watch watch{owner};
    std::int64_t start = 1'000 * s;
    std::int64_t now = start;
    std::int64_t round_trip = 1 * ms;
    // What the link thread knows of the sender: heard all along, unless an outage is under way.
    sender_contact contact;

    rig() { owner.on = this; }
    void step() {
        if (!contact.outage) contact.heard_ns = now;
        watch.step(now, round_trip, contact);
    }
    // A request the receiver sends (judged or not); "qelr:reconn" sends it, and looks.
    void request(bool judged, offer offered = {}) {
        watch.note_request(now, judged, offered);
        step();
    }
    // Something of the sender's arrives; the intake wakes "qelr:reconn" when it says so.
    void arrives(answer what) {
        if (watch.note_answer(what, now)) step();
    }
    // Time passes, with "qelr:reconn" stepping at every deadline.
    void idle(std::int64_t for_ns) {
        const std::int64_t end = now + for_ns;
        while (watch.deadline() != 0 && watch.deadline() <= end) {
            now = std::max(now, watch.deadline());
            step();
        }
        now = end;
    }
    std::string calls() const {
        std::string out;
        for (const auto& c : owner.calls) out += (out.empty() ? "" : " ") + c;
        return out;
    }
};

std::int64_t recorder::take_control_connection(std::int64_t waited_ns, offer offered) {
    if (put_off_ns != 0) {
        note("put-off:" + tenths(waited_ns));
        return on->now + put_off_ns;
    }
    note("control:" + tenths(waited_ns) + offers(offered));
    on->watch.note_request(on->now, false);
    on->watch.note_request(on->now, false);
    return 0;
}

void recorder::note(const std::string& what) {
    char at[32];
    std::snprintf(at, sizeof at, "@%.1f", static_cast<double>((on->now - on->start + 50 * ms) / (100 * ms)) / 10.0);
    calls.push_back(what + at);
}

struct watch_case {
    const char* name;
    std::function<void(rig&)> script;
    // The actions, in order, with when (seconds since the rig began).
    const char* calls;
    stage ends_in;
};

// Each stage's ways out: by the event it waits for, and by its deadline.
TEST(UnicastWatch, StagesEndByWhatTheyWaitForOrByTheirDeadline) {
    const watch_case cases[] = {
        {"a hello soon after the request: the deadline never fires",
         [](rig& r) {
             r.request(true);
             r.idle(5 * ms);
             r.arrives(answer::transport);
             r.idle(20 * s);
         },
         "", stage::off},
        {"an answer the intake counted before the link thread looked at the request",
         [](rig& r) {
             r.watch.note_request(r.now, true);
             r.watch.note_answer(answer::transport, r.now + 1 * ms);
             r.step();
             r.idle(20 * s);
         },
         "", stage::off},
        {"a sender on the control connection answers with media there",
         [](rig& r) {
             r.request(true, {true, true});
             r.idle(1 * s);
             r.arrives(answer::control_media);
             r.idle(20 * s);
         },
         "", stage::off},
        {"nothing on a LAN: the control connection at the floor, and its media at once confirm it",
         [](rig& r) {
             r.request(true);
             r.idle(2100 * ms);
             r.arrives(answer::control_media);
             r.idle(20 * s);
         },
         "control:2.0@2.0 confirmed:2.0+0.1@2.1", stage::off},
        {"what was offered besides UDP unicast is told",
         [](rig& r) {
             r.request(true, {true, true});
             r.idle(2100 * ms);
             r.arrives(answer::control_media);
         },
         "control:2.0:tcp:quic@2.0 confirmed:2.0+0.1:tcp:quic@2.1", stage::off},
        {"a 600 ms round trip: a hello after a round trip is in time",
         [](rig& r) {
             r.round_trip = 600 * ms;
             r.request(true);
             r.idle(600 * ms);
             r.arrives(answer::transport);
             r.idle(20 * s);
         },
         "", stage::off},
        {"a 600 ms round trip: nothing is given up after the floor and four round trips",
         [](rig& r) {
             r.round_trip = 600 * ms;
             r.request(true);
             r.idle(5 * s);
         },
         "control:4.4@4.4", stage::confirming},
        {"a sender with nothing to send: the control connection brings nothing either",
         [](rig& r) {
             r.request(true);
             r.idle(20 * s);
         },
         "control:2.0@2.0 nothing:2.0@4.0", stage::off},
        {"the groups that take over after the fallback end it without a word",
         [](rig& r) {
             r.request(true);
             r.idle(2100 * ms);
             r.arrives(answer::transport);
             r.idle(20 * s);
         },
         "control:2.0@2.0", stage::off},
        {"a later request is waited for from its own time",
         [](rig& r) {
             r.request(true);
             r.idle(1500 * ms);
             r.request(true);
             r.idle(1900 * ms);
             r.arrives(answer::transport);
             r.idle(20 * s);
         },
         "", stage::off},
        {"a later request that is not answered either: the deadline counts from it",
         [](rig& r) {
             r.request(true);
             r.idle(1500 * ms);
             r.request(true);
             r.idle(2100 * ms);
         },
         "control:2.0@3.5", stage::confirming},
        {"an answer to an earlier request does not answer a later one",
         [](rig& r) {
             r.request(true);
             r.idle(1 * s);
             r.arrives(answer::transport);
             r.request(true);
             r.idle(2100 * ms);
         },
         "control:2.0@3.0", stage::confirming},
        {"a request that offers no UDP unicast ends the wait",
         [](rig& r) {
             r.request(true);
             r.idle(1 * s);
             r.request(false);
             r.idle(20 * s);
         },
         "", stage::off},
        {"a request that is not judged starts no wait",
         [](rig& r) {
             r.request(false);
             r.idle(20 * s);
         },
         "", stage::off},
        {"requests while the fallback is confirmed change nothing of it",
         [](rig& r) {
             r.request(true);
             r.idle(2100 * ms);
             r.request(false);
             r.arrives(answer::control_media);
         },
         "control:2.0@2.0 confirmed:2.0+0.1@2.1", stage::off},
        {"a request made during an outage is judged from the outage's end, with the whole allowance",
         [](rig& r) {
             r.request(true);
             r.contact.outage_began(r.now);
             r.idle(8 * s);
             r.contact.outage_over(r.now);
             r.idle(1900 * ms);
             r.arrives(answer::transport);
             r.request(true);
             r.contact.outage_began(r.now);
             r.idle(3 * s);
             r.contact.outage_over(r.now);
             r.idle(3 * s);
         },
         "control:5.0@14.9", stage::confirming},
        {"an owner that puts the control connection off has the request judged again at its time",
         [](rig& r) {
             r.owner.put_off_ns = 10 * s;
             r.request(true);
             r.idle(11 * s);
             r.owner.put_off_ns = 0;
             r.idle(2 * s);
         },
         "put-off:2.0@2.0 control:12.0@12.0", stage::confirming},
        {"a connection that ends forgets the wait and what arrives after",
         [](rig& r) {
             r.request(true);
             r.idle(1 * s);
             r.watch.stop();
             r.arrives(answer::control_media);
             r.idle(20 * s);
         },
         "", stage::off},
    };
    for (const watch_case& c : cases) {
        SCOPED_TRACE(c.name);
        rig r;
        c.script(r);
        EXPECT_EQ(r.calls(), c.calls);
        EXPECT_EQ(r.watch.current(), c.ends_in);
        // Every stage that waits has a deadline; off has none.
        EXPECT_EQ(r.watch.deadline() != 0, c.ends_in != stage::off);
    }
}

// The intake wakes the link thread for the first answer of a wait only, and costs nothing while
// nothing is waited for.
TEST(UnicastWatch, TheIntakeWakesTheLinkThreadOncePerWait) {
    rig r;
    EXPECT_FALSE(r.watch.note_answer(answer::transport, r.now));
    r.request(true);
    EXPECT_TRUE(r.watch.note_answer(answer::transport, r.now));
    EXPECT_FALSE(r.watch.note_answer(answer::control_media, r.now));
    r.step();
    EXPECT_EQ(r.watch.current(), stage::off);
    EXPECT_EQ(r.owner.answered, 1) << "the owner hears of the answer";
    EXPECT_FALSE(r.watch.note_answer(answer::transport, r.now));
    // A request noted after the link thread's look but before it settled is still waited for.
    r.watch.note_request(r.now, true);
    EXPECT_TRUE(r.watch.note_answer(answer::transport, r.now));
}

TEST(UnicastWatch, TheAllowanceGrowsWithTheRoundTrip) {
    EXPECT_EQ(unicast_watch::allowance(0), unicast_watch::answer_floor_ns);
    EXPECT_EQ(unicast_watch::allowance(-5), unicast_watch::answer_floor_ns);
    EXPECT_EQ(unicast_watch::allowance(600 * ms), unicast_watch::answer_floor_ns + 2400 * ms);
}

// Requests and their answers noted by the intake while the link thread settles the ones before:
// each answer counts for its request, and the last request is never left waiting for an answer
// that came.
TEST(UnicastWatchConcurrency, AnAnswerThatRacesTheLinkThreadIsNeverLost) {
    rig r;
    constexpr int rounds = 3000;
    std::barrier<> both(2);
    std::atomic<bool> noted{false};
    int left_waiting = 0;
    std::thread intake([&] {
        for (int i = 0; i < rounds; ++i) {
            both.arrive_and_wait();
            for (int pair = 0; pair < 3; ++pair) {
                r.watch.note_request(r.now, true);
                r.watch.note_answer(answer::transport, r.now);
            }
            noted.store(true);
            both.arrive_and_wait();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        both.arrive_and_wait();
        while (!noted.load()) r.step();
        noted.store(false);
        both.arrive_and_wait();
        // All noted now: one more look finds the last request answered.
        r.step();
        if (r.watch.current() != stage::off) ++left_waiting;
    }
    intake.join();
    EXPECT_EQ(left_waiting, 0);
    EXPECT_EQ(r.calls(), "");
}

}  // namespace
}  // namespace qel::reference::recv
