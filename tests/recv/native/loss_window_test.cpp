// The share of a UDP stream lost, on a clock of the test's own: streams of pictures, each a number
// of sequence numbers sent and whole or not, judged over the last seconds.
#include "recv/native/loss_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace qel::reference::recv {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000 * ms;
constexpr std::int64_t start = 1'000 * s;

// `pictures` pictures of `size` sequence numbers, one every `every_ns` from `from_ns`, of which
// those `lost(n)` says did not arrive whole.
void feed(loss_window& w, std::int64_t from_ns, int pictures, std::uint32_t size, std::int64_t every_ns,
          const std::function<bool(int)>& lost) {
    for (int n = 0; n < pictures; ++n) w.add(from_ns + n * every_ns, size, lost(n) ? 0 : size);
}

TEST(LossWindow, JudgesTheShareOfWhatWasSentOverTheLastSeconds) {
    constexpr std::int64_t frame = 16'666'667;
    // The last moment of a window whose first bucket began at the start.
    constexpr std::int64_t window_end = loss_window::window_ns - 1;
    struct loss_case {
        const char* name;
        std::function<void(loss_window&)> stream;
        std::int64_t judged_at;  // since the start
        std::int64_t percent;
        bool too_lossy;
    };
    const loss_case cases[] = {
        {"nothing lost", [](loss_window& w) { feed(w, start, 240, 96, frame, [](int) { return false; }); }, window_end,
         0, false},
        {"one picture in four lost",
         [](loss_window& w) { feed(w, start, 240, 96, frame, [](int n) { return n % 4 == 0; }); }, window_end, 25,
         true},
        {"one in five: the share given up at",
         [](loss_window& w) { feed(w, start, 240, 96, frame, [](int n) { return n % 5 == 0; }); }, window_end, 20,
         true},
        {"one in six: below it",
         [](loss_window& w) { feed(w, start, 240, 96, frame, [](int n) { return n % 6 == 0; }); }, window_end, 16,
         false},
        {"a busy machine's burst: a second's pictures lost at once, the other seconds whole",
         [](loss_window& w) { feed(w, start, 240, 96, frame, [](int n) { return n >= 60 && n < 120; }); }, window_end,
         25, false},
        {"every picture of three seconds in four lost",
         [](loss_window& w) { feed(w, start, 240, 96, frame, [](int n) { return n >= 60; }); }, window_end, 75, true},
        {"everything lost, but too little sent to judge",
         [](loss_window& w) { feed(w, start, 10, 96, frame, [](int) { return true; }); }, 1 * s, 100, false},
        {"a still source's large pictures every 1.2 s, one lost",
         [](loss_window& w) { feed(w, start, 4, 512, 1200 * ms, [](int n) { return n == 2; }); }, window_end, 25,
         false},
        {"heavy loss that ended five seconds ago falls out of the window",
         [](loss_window& w) {
             feed(w, start, 120, 96, frame, [](int) { return true; });
             feed(w, start + 2 * s, 420, 96, frame, [](int) { return false; });
         },
         9 * s, 0, false},
        {"a picture whole in the window whose first numbers were sent before it is no negative loss",
         [](loss_window& w) {
             w.add(start, 1000, 0);
             w.add(start + 5 * s, 100, 1100);
         },
         5 * s, 0, false},
        {"a sender that pauses sends nothing to lose: judged on what it sent",
         [](loss_window& w) {
             feed(w, start, 120, 96, frame, [](int n) { return n % 2 == 0; });
             feed(w, start + 3 * s, 60, 96, frame, [](int n) { return n % 2 == 0; });
         },
         window_end, 50, true},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.name);
        loss_window w;
        c.stream(w);
        const loss_window::share share = w.over_window(start + c.judged_at);
        EXPECT_EQ(share.percent(), c.percent);
        EXPECT_EQ(share.too_lossy(), c.too_lossy);
    }
}

TEST(LossJudge, FlagsOnceWhileItJudgesAndNothingOnceStopped) {
    loss_judge judge;
    std::int64_t now = start;
    // Pictures of 96 sequence numbers every 16 ms for `for_ns`, every other one lost or none;
    // how often the judge flagged.
    const auto stream = [&](std::int64_t for_ns, bool lossy) {
        int flags = 0;
        for (const std::int64_t end = now + for_ns; now < end; now += 16 * ms)
            flags += judge.note(now, 96, lossy && (now / (16 * ms)) % 2 == 0 ? 0 : 96) ? 1 : 0;
        return flags;
    };
    EXPECT_EQ(stream(4 * s, true), 0) << "a judge not started notes nothing";
    EXPECT_EQ(judge.verdict(now).sent, 0);

    judge.start();
    EXPECT_EQ(stream(4 * s, true), 1);
    const loss_window::share verdict = judge.verdict(now);
    EXPECT_TRUE(verdict.too_lossy());
    EXPECT_EQ(verdict.percent(), 50);
    judge.stop();
    EXPECT_EQ(judge.verdict(now).sent, 0) << "no verdict once stopped";
    EXPECT_EQ(stream(4 * s, true), 0);

    // Started again, from an empty window: a stream that recovered before the verdict was taken
    // gives none, and is flagged again when it falls back.
    judge.start();
    EXPECT_EQ(judge.verdict(now).sent, 0);
    EXPECT_EQ(stream(4 * s, true), 1);
    EXPECT_EQ(stream(5 * s, false), 0);
    EXPECT_EQ(judge.verdict(now).sent, 0);
    EXPECT_EQ(stream(4 * s, true), 1);
    EXPECT_TRUE(judge.verdict(now).too_lossy());
}

}  // namespace
}  // namespace qel::reference::recv
