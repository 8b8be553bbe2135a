#include "lib/trace.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct collected {
    std::vector<std::string> lines;
    void install() {
        trace_set_handler([this](const char* text) { lines.emplace_back(text); });
    }
};

}  // namespace

TEST(Trace, WithoutHandlerNothingIsFormatted) {
    trace_set_handler(nullptr);
    EXPECT_FALSE(trace_is_enabled());
    // Arguments that would crash a formatter: with no handler they are never read.
    trace("n", "%s", reinterpret_cast<const char*>(1));
}

TEST(Trace, LineEndsWithExactlyOneLineFeed) {
    collected c;
    c.install();
    EXPECT_TRUE(trace_is_enabled());
    trace("n", "m\r\n\n");
    trace("n", "%s %d", "player", 2);
    trace("n", "%s", "");
    trace("n", "in\nside\r");
    const std::string long_text(10000, 'x');
    trace("long", "%s", long_text.c_str());
    trace_set_handler(nullptr);
    EXPECT_FALSE(trace_is_enabled());
    const std::vector<std::string> expected = {
        "[n] m\n", "[n] player 2\n", "[n] \n", "[n] in\nside\n", "[long] " + long_text + "\n",
    };
    EXPECT_EQ(c.lines, expected);
}

// Each handler owns heap state that it touches when called; if a handler were
// destroyed while a trace call is still inside it, the sanitizers would report
// the use after free.
TEST(TraceConcurrency, HandlerSwappedWhileTracing) {
    constexpr int tracers = 8;
    constexpr int traces_each = 2000;
    constexpr int swaps = 1000;
    std::atomic<long> calls{0};
    struct handler {
        std::vector<char> state = std::vector<char>(64, 'h');
        std::atomic<long>* calls;
        void operator()(const char* text) {
            if (state[0] == 'h' && text[0] == '[') calls->fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < tracers; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < traces_each; ++i) trace("tracer", "%d:%d", t, i);
        });
    for (int i = 0; i < swaps; ++i)
        trace_set_handler(i % 3 == 2 ? trace_handler() : trace_handler(handler{.calls = &calls}));
    for (auto& th : threads) th.join();
    trace_set_handler(nullptr);
    EXPECT_LE(calls.load(), long{tracers} * traces_each);
}
