// What qel-recv's summary makes of the frames it captured: the steady latency leaves out a
// slow start-up however long its backlog takes to drain.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include "recv_capture.h"
}

namespace {

constexpr int64_t second_100ns = 10000000;

QELlib_video_frame_v2_t frame_stamped(int64_t stamp) {
    QELlib_video_frame_v2_t video;
    std::memset(&video, 0, sizeof video);
    video.width = 1920;
    video.height = 1080;
    video.frame_rate_num = 60;
    video.frame_rate_den = 1;
    video.timestamp = stamp;
    return video;
}

// A connection over a long path starts with a backlog: the first frame arrives 3.8 s after it
// was sent, and the frames queued behind it drain over the next 2.5 s, faster than real time;
// from then on each arrives 5 ms after it was sent. Steady is what follows the start-up, also
// where draining the backlog took longer than a second.
TEST(RecvCapture, SteadyLatencyLeavesOutABacklogThatDrainsForSeconds) {
    struct capture c;
    capture_start(&c);
    const int64_t arrival0 = 1'800'000'000LL * second_100ns;  // the first frame's arrival, wall clock
    const int64_t sent0 = arrival0 - 38 * second_100ns / 10;
    const int64_t frame_100ns = second_100ns / 60;
    // The backlog: the frames sent during the 3.8 s and the 2.5 s of draining, arriving evenly
    // over the 2.5 s.
    const int backlog = (38 + 25) * 60 / 10;
    for (int i = 0; i < backlog; ++i) {
        const int64_t arrival = arrival0 + i * (25 * second_100ns / 10) / backlog;
        const QELlib_video_frame_v2_t video = frame_stamped(sent0 + i * frame_100ns);
        capture_video(&c, &video, static_cast<double>(arrival - arrival0) / second_100ns, arrival);
    }
    // Then ten seconds on time.
    for (int i = 0; i < 600; ++i) {
        const int64_t sent = sent0 + (backlog + i) * frame_100ns;
        const QELlib_video_frame_v2_t video = frame_stamped(sent);
        const int64_t arrival = sent + 50000;  // 5 ms
        capture_video(&c, &video, static_cast<double>(arrival - arrival0) / second_100ns, arrival);
    }
    capture_steady(&c);
    EXPECT_GT(percentile(&c.latencies, 99), 3000.0);
    EXPECT_NEAR(percentile(&c.steady, 50), 5.0, 0.01);
    EXPECT_NEAR(percentile(&c.steady, 99), 5.0, 0.01);
    // A start without a backlog loses only its first second.
    struct capture quick;
    capture_start(&quick);
    for (int i = 0; i < 600; ++i) {
        const int64_t sent = arrival0 + i * frame_100ns;
        const QELlib_video_frame_v2_t video = frame_stamped(sent);
        capture_video(&quick, &video, static_cast<double>(sent - arrival0) / second_100ns, sent + 20000);
    }
    capture_steady(&quick);
    EXPECT_GE(quick.steady.count, 530u);
    EXPECT_LE(quick.steady.count, 541u);
    capture_free(&c);
    capture_free(&quick);
}

// A line longer than a terminal's width is wrapped at its blanks, each line after the first
// indented; a word longer than a line is cut; nothing is lost but the blanks at the breaks.
TEST(RecvCapture, ALongLineIsWrappedAtItsBlanks) {
    struct wrap_case {
        std::string line;
        std::size_t width;
        std::string expected;
    };
    const std::string word(30, 'w');
    const wrap_case cases[] = {
        {"short", 20, "short\n"},
        {"exactly twenty chars", 20, "exactly twenty chars\n"},
        {"one two three four five six", 20, "one two three four\n  five six\n"},
        {"a " + word, 20, "a\n  " + word.substr(0, 18) + "\n  " + word.substr(18) + "\n"},
        {"x   y", 12, "x   y\n"},
    };
    for (const wrap_case& c : cases) {
        char* text = nullptr;
        std::size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        write_wrapped(out, c.line.c_str(), c.width);
        std::fclose(out);
        EXPECT_EQ(std::string(text, size), c.expected) << c.line;
        std::free(text);
    }
}

}  // namespace
