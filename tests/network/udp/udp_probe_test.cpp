#include "network/udp/udp_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using QEL_multicast::details::path_choice;
using QEL_multicast::details::path_probes;
using namespace std::chrono_literals;

// A sender's side of the probers with a clock of its own: each path has a
// name that stays when the numbers of the others shift, and a receiver that
// answers every hello at once unless its path is dead or slow. Every
// interval is one probe tick, exactly interval_ns after the last.
struct probe_harness final : QEL_multicast::details::path_probes_owner {
    path_probes probes{*this};
    std::int64_t now = 1'000'000'000'000;  // the monotonic clock of a machine up for a while
    std::vector<int> names;                // path i's name
    int next_name = 0;
    std::set<int> dead;                // their hellos go unanswered
    std::set<int> refusing;            // their hellos cannot leave
    std::map<int, std::int64_t> slow;  // their answers come this many intervals after the hello
    std::vector<int> said;             // hellos not answered yet, by name
    struct late_answer {
        int name;
        std::int64_t said_ns, comes_ns;
    };
    std::vector<late_answer> on_the_way;  // the slow answers not come yet
    std::map<int, std::int64_t> heard;    // when each path last answered (or was learnt from an answer)
    std::vector<int> removed;

    bool say_hello(std::size_t path) override {
        if (refusing.count(names.at(path)) != 0) return false;
        said.push_back(names.at(path));
        return true;
    }
    void removing(std::size_t path) override {
        removed.push_back(names.at(path));
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(path));
    }

    std::size_t number_of(int name) const {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    }
    // Answers what was said, except on dead paths (their hellos are lost), and
    // the slow answers due by now.
    void answer() {
        for (int name : said) {
            if (dead.count(name) != 0) continue;
            const auto late_by = slow.find(name);
            if (late_by == slow.end()) {
                reply(name, 1ms);
                continue;
            }
            on_the_way.push_back({name, now, now + late_by->second * path_probes::interval_ns});
        }
        said.clear();
        for (auto due = on_the_way.begin(); due != on_the_way.end();) {
            if (due->comes_ns > now) {
                ++due;
                continue;
            }
            reply(due->name, std::chrono::duration_cast<path_choice::duration>(
                                 std::chrono::nanoseconds(due->comes_ns - due->said_ns)));
            due = on_the_way.erase(due);
        }
    }
    void reply(int name, path_choice::duration round_trip) {
        if (number_of(name) >= names.size()) return;
        probes.answered(number_of(name), round_trip);
        heard[name] = now;
    }
    // A path from the sender's local address `local` (an address of 10.0.0.0/8).
    int add(const char* local = "10.1.0.1") {
        names.push_back(next_name);
        heard[next_name] = now;
        const std::size_t number = probes.add(asio::ip::make_address(local));
        EXPECT_EQ(number + 1, names.size());
        probes.hello(number, now);
        answer();
        return next_name++;
    }
    // Two paths from one local address, answered for eight intervals of messages.
    void add_two() {
        add();
        add();
        run(std::string(8, 'f'));
    }
    // A path from one who answered a hello once and never its prober.
    int add_stranger(const char* local = "10.1.0.1") {
        dead.insert(next_name);
        return add(local);
    }
    bool room_for(const char* local) const { return probes.room_for(asio::ip::make_address(local)); }
    // Intervals with messages flowing ('f') or not ('p'), one character each.
    void run(const std::string& intervals) {
        for (char c : intervals) {
            now += path_probes::interval_ns;
            probes.tick(now, c == 'f');
            answer();
        }
    }
    struct departure {
        std::size_t left = 0;     // the interval (from 1) after which it was out of use, 0: never
        std::size_t removed = 0;  // and after which it was removed
    };
    // Runs the intervals one at a time until the path is removed.
    departure watch(int name, const std::string& intervals) {
        departure d;
        for (std::size_t k = 1; k <= intervals.size() && d.removed == 0; ++k) {
            run(intervals.substr(k - 1, 1));
            const std::size_t number = number_of(name);
            if (number == names.size()) d.removed = k;
            if (d.left == 0 && (number == names.size() || !probes.choice().in_use(number))) d.left = k;
        }
        return d;
    }
    // Path i is in use where character i is '1'.
    std::string in_use() const {
        std::string out;
        for (std::size_t p = 0; p < probes.size(); ++p) out += probes.choice().in_use(p) ? '1' : '0';
        return out;
    }
};

// A pause in the stream sends no hello, so it counts no silence, whatever
// the last hello before it met: two paths whose last hellos were lost just
// before a pause of four seconds are kept, and carry messages again once
// the stream goes on.
TEST(UdpProbe, APauseAfterAnUnansweredHelloKeepsEveryPath) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "the last hellos before the pause unanswered" : "the last hellos answered");
        probe_harness h;
        h.add_two();
        ASSERT_EQ(h.in_use(), "11");
        if (lost) h.dead = {0, 1};
        h.run("f");
        h.dead.clear();
        h.run(std::string(16, 'p'));
        EXPECT_EQ(h.probes.size(), 2u);
        EXPECT_TRUE(h.removed.empty());
        h.run(std::string(8, 'f'));
        EXPECT_EQ(h.in_use(), "11");
        EXPECT_TRUE(h.removed.empty());
    }
}

// A path that dies, or whose hellos cannot leave, leaves the paths in use
// after five intervals of unanswered hellos and is removed after twelve,
// counted only while its hellos go out: a pause in the middle holds the
// count where it was, and the count goes on once messages flow again.
TEST(UdpProbe, ADeadPathLeavesAndGoesAfterIntervalsOfUnansweredHellos) {
    struct row {
        const char* name;
        bool refusing;  // its hellos cannot leave, rather than being lost
        std::string intervals;
        std::size_t leaves;   // the interval (from 1) after which it is out of use
        std::size_t removed;  // and after which it is removed
    };
    const std::string flowing(20, 'f');
    const row rows[] = {
        {"dead while messages flow", false, flowing, 6, 13},
        {"hellos that cannot leave", true, flowing, 6, 13},
        {"dead, with a pause of eight intervals", false, "ff" + std::string(8, 'p') + flowing, 12, 19},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        probe_harness h;
        h.add_two();
        ASSERT_EQ(h.in_use(), "11");
        (r.refusing ? h.refusing : h.dead).insert(1);
        const probe_harness::departure d = h.watch(1, r.intervals);
        EXPECT_EQ(d.left, r.leaves);
        EXPECT_EQ(d.removed, r.removed);
        EXPECT_EQ(h.removed, std::vector<int>{1});
        EXPECT_EQ(h.in_use(), "1");
    }
}

// Silence counts from a path's last answer, timed or not. A path whose
// hello went unanswered past its deadline answers in the fifth interval:
// the next hello, in time, though the prober cannot time it; or the
// unanswered one, late, while the next is out or during a pause. If it
// dies then, it leaves and goes as a path that died at that moment
// (ADeadPathLeavesAndGoesAfterIntervalsOfUnansweredHellos), not sooner.
TEST(UdpProbe, SilenceCountsFromTheLastAnswerTimedOrNot) {
    struct row {
        const char* name;
        std::int64_t late_by;  // intervals its answers take, 0: its first hello is lost
        char fifth;            // the interval in which it answers
    };
    const row rows[] = {
        {"the next hello answered in time", 0, 'f'},
        {"the unanswered hello answered late, the next one out", 4, 'f'},
        {"the unanswered hello answered late, in a pause", 4, 'p'},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        probe_harness h;
        h.add_two();
        ASSERT_EQ(h.in_use(), "11");
        if (r.late_by == 0) h.dead.insert(1);
        if (r.late_by != 0) h.slow[1] = r.late_by;
        h.run("ffff");
        ASSERT_EQ(h.in_use(), "11");
        // The hello said in the fifth interval (none in a pause) is answered in
        // time, or lost while the late answer comes.
        if (r.late_by == 0) h.dead.erase(1);
        if (r.late_by != 0) h.dead.insert(1);
        h.run(std::string(1, r.fifth));
        ASSERT_EQ(h.heard[1], h.now) << "it answered";
        h.dead.insert(1);
        const probe_harness::departure d = h.watch(1, std::string(20, 'f'));
        EXPECT_EQ(d.left, 6u);
        EXPECT_EQ(d.removed, 13u);
        EXPECT_EQ(h.removed, std::vector<int>{1});
    }
}

// A local address has eight places. Once they are full, a newcomer is
// taken only in the place of a dark path, the oldest of those silent
// longest: one who answered a hello once and never its prober gives way to
// the next, while paths that answer, and those whose first hello is still
// awaited, keep theirs. Other local addresses are not touched, and no
// dark path leaves while no message flows, unless one needs its place.
TEST(UdpProbe, WhenALocalAddressIsFullADarkPathGivesWayToANewcomer) {
    probe_harness h;
    const int first = h.add_stranger(), second = h.add_stranger();
    for (int k = 0; k < 6; ++k) h.add();
    h.add("10.2.0.1");
    EXPECT_FALSE(h.room_for("10.1.0.1")) << "the strangers' first hellos may still be answered";
    EXPECT_TRUE(h.room_for("10.2.0.1"));
    // Past the first hellos' deadline, nothing flowing.
    h.run("pppp");
    ASSERT_TRUE(h.room_for("10.1.0.1"));
    EXPECT_TRUE(h.removed.empty());
    const int newcomer = h.add();
    EXPECT_EQ(h.removed, std::vector<int>{first});
    EXPECT_TRUE(h.probes.choice().in_use(h.number_of(newcomer)));
    // A stranger in turn takes the other dark place, and its own is not
    // given up before its first hello has had its time.
    const int third = h.add_stranger();
    EXPECT_EQ(h.removed, (std::vector<int>{first, second}));
    EXPECT_FALSE(h.room_for("10.1.0.1"));
    h.run("pppp");
    EXPECT_TRUE(h.room_for("10.1.0.1"));
    EXPECT_EQ(h.probes.size(), 9u);
    // Once messages flow, its silence removes it all the same.
    h.run(std::string(12, 'f'));
    EXPECT_EQ(h.removed, (std::vector<int>{first, second, third}));
    EXPECT_EQ(h.in_use(), "11111111");
}

// A seeded random run of paths learnt from two local addresses, some of
// them strangers, some whose hellos cannot leave, some whose answers come
// late (up to past the longest answer), some that die on the way, over
// intervals with and without messages: a local address never holds more
// than its eight places, a path gives its place only to a newcomer and
// only when dark, a path is removed for its silence only remove_after
// intervals after its last answer at the soonest, and once a pause has
// outlasted the answers awaited when it began, nothing more is removed
// until messages flow again.
TEST(UdpProbe, ARandomRunKeepsThePlacesAndRemovesOnlyWhatItMay) {
    std::mt19937 random(87);
    const char* const locals[] = {"10.1.0.1", "10.2.0.1"};
    for (int run = 0; run < 100; ++run) {
        probe_harness h;
        std::vector<std::string> local_of;  // by name
        std::size_t paused = 0;             // intervals in a row without messages
        for (int step = 0; step < 300; ++step) {
            const unsigned what = random() % 10;
            if (what < 3) {
                const char* local = locals[random() % 2];
                if (!h.room_for(local)) continue;
                std::vector<bool> dark(h.probes.size());
                for (std::size_t p = 0; p < dark.size(); ++p) dark[p] = h.probes.choice().dark(p);
                const std::vector<int> before = h.names;
                const std::size_t removed = h.removed.size();
                const unsigned kind = random() % 5;
                if (kind == 1) h.dead.insert(h.next_name);
                if (kind == 2) h.refusing.insert(h.next_name);
                if (kind == 4) h.slow[h.next_name] = 1 + random() % 6;
                local_of.emplace_back(local);
                h.add(local);
                ASSERT_LE(h.removed.size(), removed + 1) << "run " << run << " step " << step;
                if (h.removed.size() == removed) continue;
                const int gone = h.removed.back();
                const std::size_t was = static_cast<std::size_t>(std::find(before.begin(), before.end(), gone) -
                                                                 before.begin());
                ASSERT_LT(was, before.size());
                EXPECT_TRUE(dark[was]) << "run " << run << " step " << step << ": path " << gone << " gave way lit";
                EXPECT_EQ(local_of[static_cast<std::size_t>(gone)], local) << "run " << run << " step " << step;
            } else if (what < 4) {
                // A path dies, or one comes back.
                if (h.names.empty()) continue;
                const int name = h.names[random() % h.names.size()];
                if (h.dead.erase(name) == 0) h.dead.insert(name);
            } else {
                const bool flowing = what < 7;
                paused = flowing ? 0 : paused + 1;
                const std::size_t removed = h.removed.size();
                h.run(flowing ? "f" : "p");
                for (std::size_t k = removed; k < h.removed.size(); ++k)
                    ASSERT_GE(h.now - h.heard[h.removed[k]],
                              static_cast<std::int64_t>(path_choice::remove_after) * path_probes::interval_ns)
                        << "run " << run << " step " << step << ": path " << h.removed[k] << " removed after an answer";
                // The answers awaited when the pause began have had their time.
                if (paused > 4) {
                    ASSERT_EQ(h.removed.size(), removed) << "run " << run << " step " << step;
                }
            }
            for (const char* local : locals)
                ASSERT_LE(std::count(local_of.begin(), local_of.end(), local) -
                              std::count_if(h.removed.begin(), h.removed.end(),
                                            [&](int n) { return local_of[static_cast<std::size_t>(n)] == local; }),
                          8)
                    << "run " << run << " step " << step;
            ASSERT_EQ(h.probes.size(), h.names.size());
        }
    }
}

}  // namespace
