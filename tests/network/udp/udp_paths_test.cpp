#include "network/udp/udp_paths.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using QEL_multicast::details::path_choice;
using namespace std::chrono_literals;

// One sample, and the paths in use after it ("" checks nothing): path i is in
// use where character i is '1'.
struct step {
    std::size_t path;
    path_choice::duration round_trip;
    const char* in_use = "";
};

constexpr path_choice::duration none = path_choice::unanswered;

std::string in_use(const path_choice& choice) {
    std::string out;
    for (std::size_t p = 0; p < choice.size(); ++p) out += choice.in_use(p) ? '1' : '0';
    return out;
}

// Runs the steps on `paths` new paths; the failure text, or empty. `last`
// gets the paths in use at the end.
std::string run(std::size_t paths, const std::vector<step>& steps, std::string* last = nullptr) {
    path_choice choice;
    for (std::size_t p = 0; p < paths; ++p) choice.add();
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::string before = in_use(choice);
        const bool changed = choice.measured(steps[k].path, steps[k].round_trip);
        const std::string after = in_use(choice);
        if (changed != (after != before))
            return "step " + std::to_string(k) + ": told changed " + std::to_string(changed) + ", " + before + " -> " +
                   after;
        if (*steps[k].in_use != '\0' && after != steps[k].in_use)
            return "step " + std::to_string(k) + ": in use " + after + ", expected " + steps[k].in_use;
    }
    if (last != nullptr) *last = in_use(choice);
    return {};
}

// The same samples `count` times over, round by round across the paths.
std::vector<step> rounds(int count, const std::vector<path_choice::duration>& round_trips) {
    std::vector<step> out;
    for (int r = 0; r < count; ++r)
        for (std::size_t p = 0; p < round_trips.size(); ++p) out.push_back({p, round_trips[p]});
    return out;
}

std::vector<step> operator+(std::vector<step> a, const std::vector<step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Which paths carry messages once each was measured: those within the bound
// (2 ms) of the fastest.
TEST(UdpPaths, PathsWithinTheBoundOfTheFastestAreUsed) {
    struct row {
        const char* name;
        std::size_t paths;
        std::vector<step> steps;
        const char* in_use;
    };
    const row rows[] = {
        {"one path", 1, {{0, 40ms}}, "1"},
        {"two equal paths", 2, rounds(3, {300us, 300us}), "11"},
        {"ties among four", 4, rounds(3, {5ms, 5ms, 5ms, 5ms}), "1111"},
        {"just within the bound", 2, rounds(3, {1ms, 3ms}), "11"},
        {"just beyond the bound", 2, rounds(3, {1ms, 3001us}), "10"},
        // Two of a sender's interfaces times two of a receiver's, one link 25 ms each way.
        {"two fast paths and two slow ones", 4, rounds(3, {200us, 50ms, 250us, 50ms}), "1010"},
        {"a slow path measured first gives way to a fast one", 2, {{1, 50ms, "01"}, {0, 1ms, "10"}}, "10"},
        {"a path not measured yet is not used", 3, rounds(3, {1ms, 1ms}), "110"},
        {"a path that never answers is not used", 2, rounds(3, {none, 2ms}), "01"},
        {"paths that never answer are all used alike", 2, rounds(3, {none, none}), "11"},
        // However slow the others' answers, they are answers: a path with none
        // among its last five samples carries nothing.
        {"a silent path beside answers of a second", 2, rounds(6, {none, 999ms}), "01"},
        {"a silent path beside answers that took longer than a second", 2, rounds(6, {1500ms, none}), "10"},
        {"a path silent lately beside slow answers", 2, rounds(3, {2ms, 998ms}) + rounds(5, {none, 998ms}), "01"},
        // The least of the last five samples counts: a queue only lengthens one.
        {"one sample held up in a queue", 2, rounds(3, {1ms, 1ms}) + std::vector<step>{{1, 30ms}}, "11"},
        // A receiver that is just starting answers late and unevenly: what it did
        // before each path had five samples does not stick.
        {"a busy start",
         2,
         {{0, 14ms, "10"},
          {1, 11600us, "01"},
          {0, 20700us, "01"},
          {1, 23700us, "01"},
          {0, 200us, "10"},
          {1, 70us, "11"},
          {0, 200us, "11"},
          {1, 60us, "11"}},
         "11"},
    };
    for (const row& r : rows) {
        std::string last;
        EXPECT_EQ(run(r.paths, r.steps, &last), "") << r.name;
        EXPECT_EQ(last, r.in_use) << r.name;
    }
}

// A path in use that becomes slow leaves after five slow samples; one that
// recovers comes back once most of its last eight samples are good, so that a
// path whose delay wavers about the bound does not come and go.
TEST(UdpPaths, APathThatSlowsLeavesAndOneThatRecoversComesBackWithoutFlapping) {
    struct row {
        const char* name;
        std::vector<step> steps;
    };
    const auto equal = rounds(8, {1ms, 1ms});
    std::vector<step> slow;
    for (int k = 0; k < 5; ++k) {
        slow.push_back({0, 30ms, k < 4 ? "11" : "01"});
        slow.push_back({1, 1ms, k < 4 ? "11" : "01"});
    }
    std::vector<step> recovering;
    for (int k = 0; k < 8; ++k) {
        recovering.push_back({0, 1ms, k < 4 ? "01" : "11"});
        recovering.push_back({1, 1ms, k < 4 ? "01" : "11"});
    }
    // Answers held up now and then, most of them not.
    std::vector<step> busy;
    for (int k = 0; k < 8; ++k) {
        busy.push_back({0, k % 3 == 2 ? 30ms : 1ms, k < 6 ? "01" : "11"});
        busy.push_back({1, 1ms, k < 6 ? "01" : "11"});
    }
    std::vector<step> wavering_in_use, wavering_out;
    for (int k = 0; k < 12; ++k) {
        wavering_in_use.push_back({0, k % 2 ? 30ms : 1ms, "11"});
        wavering_in_use.push_back({1, 1ms, "11"});
        wavering_out.push_back({0, k % 2 ? 30ms : 1ms, "01"});
        wavering_out.push_back({1, 1ms, "01"});
    }
    // The only path in use slows below the other, which takes over.
    std::vector<step> leaving, stops;
    for (int k = 0; k < 5; ++k) {
        leaving.push_back({0, 100ms, k < 4 ? "10" : "01"});
        stops.push_back({0, none, k < 4 ? "11" : "01"});
    }
    const row rows[] = {
        {"slows, then recovers", equal + slow + recovering},
        {"wavers while in use: stays", equal + wavering_in_use},
        {"wavers while out: stays out", equal + slow + wavering_out},
        {"recovers on a busy machine", equal + slow + busy},
        // The only path in use slows below one that was out: the other takes over at once.
        {"the fastest changes", rounds(3, {1ms, 40ms}) + leaving},
        // The new fastest still has slow samples, most of its last eight: used all the same,
        // as some path must be.
        {"the new fastest has a slow sample",
         std::vector<step>{{0, 1ms}, {1, 90ms}, {1, 90ms}, {1, 90ms}, {1, 40ms}, {1, 40ms}} + leaving},
        // A path that stops answering counts as slow, and leaves like one.
        {"stops answering", equal + stops},
    };
    for (const row& r : rows) EXPECT_EQ(run(2, r.steps), "") << r.name;
}

// What is under way on a path may take as long as its answers took lately;
// a hello that had no answer says nothing about that.
TEST(UdpPaths, AnsweredRoundTripLeavesUnansweredHellosOut) {
    path_choice choice;
    choice.add();
    EXPECT_EQ(choice.answered_round_trip(0), 0us);
    choice.measured(0, 7ms);
    choice.measured(0, 5ms);
    EXPECT_EQ(choice.answered_round_trip(0), 5ms);
    // The answers leave the last leave_after samples one by one, the older first.
    for (std::size_t k = 0; k + 1 < path_choice::leave_after; ++k) choice.measured(0, none);
    EXPECT_EQ(choice.answered_round_trip(0), 5ms);
    choice.measured(0, none);
    EXPECT_EQ(choice.answered_round_trip(0), 0us);
    choice.measured(0, 9ms);
    EXPECT_EQ(choice.answered_round_trip(0), 9ms);
}

// A seeded random run of samples, answers up to and beyond the longest
// answer among hellos that had none: after every sample, a path none of
// whose last five samples was answered is out while another path has an
// answer among its own, and some path is in use once any was measured.
TEST(UdpPaths, ASilentPathIsNeverUsedWhileAnotherAnswers) {
    std::mt19937 random(64);
    for (int run = 0; run < 200; ++run) {
        const std::size_t paths = 2 + random() % 3;
        path_choice choice;
        for (std::size_t p = 0; p < paths; ++p) choice.add();
        std::vector<std::vector<bool>> answered(paths);  // each path's samples, newest last
        for (int k = 0; k < 60; ++k) {
            const std::size_t p = random() % paths;
            // Paths lean to being silent or slow in runs, as a dying path does.
            const unsigned kind = (random() + p * 7 + static_cast<unsigned>(run)) % 10;
            const path_choice::duration sample = kind < 4   ? none
                                                 : kind < 7 ? path_choice::duration(990000 + random() % 20000)
                                                            : path_choice::duration(random() % 3000);
            choice.measured(p, sample);
            answered[p].push_back(sample != none);
            auto recent_answer = [&](std::size_t q) {
                const auto& a = answered[q];
                const std::size_t n = std::min<std::size_t>(a.size(), path_choice::leave_after);
                return std::any_of(a.end() - static_cast<std::ptrdiff_t>(n), a.end(), [](bool b) { return b; });
            };
            bool another_answers = false, any_in_use = false;
            for (std::size_t q = 0; q < paths; ++q) {
                another_answers = another_answers || (!answered[q].empty() && recent_answer(q));
                any_in_use = any_in_use || choice.in_use(q);
            }
            ASSERT_TRUE(any_in_use) << "run " << run << " step " << k;
            for (std::size_t q = 0; q < paths; ++q) {
                if (answered[q].empty() || recent_answer(q) || !another_answers) continue;
                ASSERT_FALSE(choice.in_use(q)) << "run " << run << " step " << k << " path " << q;
            }
        }
    }
}

// The sender tells the choice of every probe interval a path's hello went
// unanswered, whatever hello is out: five in a row take it out while another
// path answers, an answer ends the silence, and a removed path leaves the
// others' numbers one lower with their states.
TEST(UdpPaths, SilentIntervalsTakeAPathOutAndRemovalKeepsTheOthers) {
    path_choice choice;
    for (int p = 0; p < 3; ++p) choice.add();
    for (int r = 0; r < 5; ++r)
        for (std::size_t p = 0; p < 3; ++p) choice.measured(p, 1ms);
    ASSERT_EQ(in_use(choice), "111");
    for (std::size_t k = 1; k <= path_choice::leave_after; ++k) {
        choice.silent(1);
        EXPECT_EQ(in_use(choice), k < path_choice::leave_after ? "111" : "101") << k;
    }
    EXPECT_EQ(choice.silence(1), path_choice::leave_after);
    // Back: its answers end the silence, and it comes back as an out path does.
    for (int k = 0; k < 8; ++k) choice.measured(1, 1ms);
    EXPECT_EQ(choice.silence(1), 0u);
    EXPECT_EQ(in_use(choice), "111");
    // Every path silent: the fastest stays in use, as some path must be.
    for (std::size_t k = 0; k < path_choice::leave_after; ++k)
        for (std::size_t p = 0; p < 3; ++p) choice.silent(p);
    EXPECT_NE(in_use(choice), "000");
    for (int k = 0; k < 8; ++k) {
        choice.measured(0, 1ms);
        choice.measured(2, 1ms);
    }
    EXPECT_EQ(in_use(choice), "101");
    EXPECT_TRUE(choice.remove(0));
    EXPECT_EQ(in_use(choice), "01");
    EXPECT_FALSE(choice.remove(0));
    EXPECT_EQ(in_use(choice), "1");
}

}  // namespace
