// The tools read the library's log lines by the formats the library writes them with: a line
// the library writes matches its own format and no other tool-read format but the one the table
// says it overlaps, a reworded line matches none, and the matcher answers as a plain recursive
// one does on any text.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log_lines.h"

extern "C" {
#include "log_follow.h"
}

namespace {

template <typename... Args>
std::string formatted(const char* format, Args... args) {
    char text[2048];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

struct written_line {
    const char* name;
    const char* format;
    std::string message;  // as the library writes it
};

// Each format the tools read, written as the library writes it (the compiler checks each
// sample's arguments against its format).
std::vector<written_line> written_lines() {
    return {
        {"not greeted", QEL_LINE_NOT_GREETED,
         formatted(QEL_LINE_NOT_GREETED, "STUDIO (Cam) @ 10.0.0.5:5961", 3LL, "the name's other listings first")},
        {"closed before greeting", QEL_LINE_CLOSED_BEFORE_GREETING,
         formatted(QEL_LINE_CLOSED_BEFORE_GREETING, "10.0.0.5:5961", 1LL)},
        {"ended before greeting", QEL_LINE_ENDED_BEFORE_GREETING,
         formatted(QEL_LINE_ENDED_BEFORE_GREETING, "10.0.0.5:5961", "the receiver closed it", "", 1LL)},
        {"other name", QEL_LINE_OTHER_NAME, formatted(QEL_LINE_OTHER_NAME, "STUDIO (Cam) @ 10.0.0.5:5961")},
        {"lost", QEL_LINE_LOST,
         formatted(QEL_LINE_LOST, "10.0.0.5:5961", "writing to the sender failed", " (Broken pipe)")},
        {"connect timed out", QEL_LINE_CONNECT_TIMED_OUT,
         formatted(QEL_LINE_CONNECT_TIMED_OUT, "10.0.0.5:5961", 0.5, 1.0)},
        {"connect failed", QEL_LINE_CONNECT_FAILED,
         formatted(QEL_LINE_CONNECT_FAILED, "10.0.0.5:5961", "Connection refused")},
        {"no longer answers", QEL_LINE_NO_LONGER_ANSWERS, formatted(QEL_LINE_NO_LONGER_ANSWERS, "10.0.0.5:5961", 7.1)},
        {"no longer answered", QEL_LINE_NO_LONGER_ANSWERED,
         formatted(QEL_LINE_NO_LONGER_ANSWERED, "10.0.0.5:5961", 7.1, 10LL)},
        {"path stopped", QEL_LINE_PATH_STOPPED,
         formatted(QEL_LINE_PATH_STOPPED, "10.0.0.5:5961", "UDP unicast", QEL_CAUSE_PATH_UNICAST,
                   "the video moves to the control connection", "UDP unicast", 10LL)},
        {"path unanswered", QEL_LINE_PATH_UNANSWERED,
         formatted(QEL_LINE_PATH_UNANSWERED, "STUDIO (Cam) @ 10.0.0.5:5961", "QUIC, multi-TCP or UDP unicast", 2.1,
                   QEL_CAUSE_PATH_UNICAST, "the video moves to the control connection", 10LL)},
        {"probing", QEL_LINE_PROBING, formatted(QEL_LINE_PROBING, "10.0.0.5:5961", "multicast", 6.8)},
        {"sender hangs", QEL_LINE_SENDER_HANGS, formatted(QEL_LINE_SENDER_HANGS, "10.0.0.5:5961", 3LL, 10LL)},
        {"long path", QEL_LINE_LONG_PATH, formatted(QEL_LINE_LONG_PATH, "10.0.0.5:5961", 1.2, "multicast", 6.8)},
        {"lost video", QEL_LINE_LOST_VIDEO,
         formatted(QEL_LINE_LOST_VIDEO, "10.0.0.5:5961", "multicast", 53LL, 4LL, 10LL)},
        {"trial failed", QEL_LINE_TRIAL_FAILED,
         formatted(QEL_LINE_TRIAL_FAILED, "10.0.0.5:5961", "multicast", "brought nothing in 2.0 s", 20LL)},
        {"trial moved", QEL_LINE_TRIAL_MOVED, formatted(QEL_LINE_TRIAL_MOVED, "10.0.0.5:5961", "QUIC")},
        {"no room", QEL_LINE_NO_ROOM, formatted(QEL_LINE_NO_ROOM, "10.0.0.5:5961", 88LL, 35.0, 40.0)},
        {"no room unmeasured", QEL_LINE_NO_ROOM_UNMEASURED, formatted(QEL_LINE_NO_ROOM_UNMEASURED, "10.0.0.5:5961")},
        {"no room again", QEL_LINE_NO_ROOM_AGAIN, formatted(QEL_LINE_NO_ROOM_AGAIN, "10.0.0.5:5961", 0.6, 4.0)},
        {"not announced", QEL_LINE_NOT_ANNOUNCED,
         formatted(QEL_LINE_NOT_ANNOUNCED, "STUDIO (Cam)", QEL_CAUSE_NAME_CLASH)},
        {"multicast not offered", QEL_LINE_MULTICAST_NOT_OFFERED,
         formatted(QEL_LINE_MULTICAST_NOT_OFFERED, "239.255.1.2:5000", "Network is unreachable")},
        {"connected", QEL_LINE_CONNECTED, formatted(QEL_LINE_CONNECTED, "STUDIO (Cam) @ 10.0.0.5:5961")},
        {"video by", QEL_LINE_VIDEO_BY,
         formatted(QEL_LINE_VIDEO_BY, "STUDIO (Cam) @ 10.0.0.5:5961", QEL_TRANSPORT_CONTROL)},
        {"tool lines", QEL_LINE_TOOL_LINES, formatted(QEL_LINE_TOOL_LINES, qel_tool_lines_fingerprint())},
    };
}

TEST(LogLines, EachLineMatchesItsOwnFormatAndNoOther) {
    const std::vector<written_line> lines = written_lines();
    for (const written_line& line : lines) {
        EXPECT_TRUE(log_line_matches(line.message.c_str(), line.format)) << line.name << ": " << line.message;
        for (const written_line& other : lines) {
            if (&other == &line) continue;
            // A refusal for another name is a lost connection too, in the words of the line's
            // shape: the tool reads the refusal first.
            const bool overlaps = std::string(line.name) == "other name" && std::string(other.name) == "lost";
            EXPECT_EQ(log_line_matches(line.message.c_str(), other.format), overlaps)
                << line.name << " against the format of " << other.name;
        }
    }
}

// The fingerprint a tool compares is that of every format it reads: a line reworded, or one more
// or less, changes it.
TEST(LogLines, TheFingerprintCoversEveryLineTheToolsRead) {
    const std::string all = QEL_TOOL_LINES;
    for (const written_line& line : written_lines()) {
        // The fingerprint's own line is not fingerprinted: its words never change.
        if (line.format == std::string(QEL_LINE_TOOL_LINES)) continue;
        EXPECT_NE(all.find(line.format), std::string::npos) << line.name << " is not in QEL_TOOL_LINES";
    }
    EXPECT_EQ(QEL_LINE_TOOL_LINES, std::string("the lines the tools read: %08x"))
        << "a tool of another version finds the fingerprint by these words";
}

// A line the library no longer writes as the format says is not taken for it.
TEST(LogLines, AChangedLineMatchesNot) {
    struct spoiler {
        const char* message;
        const char* format;
        bool matches;
    };
    const spoiler cases[] = {
        {"connecting to A timed out after 0.5 s; the next attempt waits up to 1.0 s", QEL_LINE_CONNECT_TIMED_OUT, true},
        {"connecting to A timed out after 0.5 s; the next attempt waits up to", QEL_LINE_CONNECT_TIMED_OUT, false},
        {"connecting to A timed out after 0.5 s; the next attempt waits up to 1.0 s!", QEL_LINE_CONNECT_TIMED_OUT,
         false},
        {"connect to A timed out after 0.5 s; the next attempt waits up to 1.0 s", QEL_LINE_CONNECT_TIMED_OUT, false},
        {"xconnecting to A timed out after 0.5 s; the next attempt waits up to 1.0 s", QEL_LINE_CONNECT_TIMED_OUT,
         false},
        // A conversion stands for any text, the empty one too.
        {"connecting to  timed out after  s; the next attempt waits up to  s", QEL_LINE_CONNECT_TIMED_OUT, true},
        {"disconnected from A: B", QEL_LINE_LOST, true},
        {"disconnected from A", QEL_LINE_LOST, false},
        {"50% done", "%d%% done", true},
        {"50 done", "%d%% done", false},
        {"%", "%%", true},
        {"", "%s", true},
        {"", "", true},
        {"a", "", false},
        {"abc", "a%sc", true},
        {"abcbc", "a%sc", true},
        {"abcbd", "a%sc", false},
        {"x -1.5e3 y", "x %.1f y", true},
        {"x 12 y 34 z", "x %lld y %zu z", true},
    };
    for (const spoiler& c : cases)
        EXPECT_EQ(log_line_matches(c.message, c.format), c.matches)
            << '"' << c.message << "\" against \"" << c.format << '"';
}

// The matcher written the plain way, by recursion: a conversion takes any number of
// characters, shortest first; "%%" is a '%'; any other character must be itself.
bool reference_match(const char* message, const char* format) {
    if (*format == '\0') return *message == '\0';
    if (format[0] == '%' && format[1] != '%') {
        const char* after = format + 1;
        while (*after != '\0' && std::string("-+ #0123456789.*hlLqjzt").find(*after) != std::string::npos) ++after;
        if (*after != '\0') ++after;
        for (const char* m = message;; ++m) {
            if (reference_match(m, after)) return true;
            if (*m == '\0') return false;
        }
    }
    const char want = *format;
    return *message == want && reference_match(message + 1, format + (want == '%' ? 2 : 1));
}

TEST(LogLines, AnswersAsThePlainRecursionOnRandomTexts) {
    std::mt19937 random(20261217);
    const std::string alphabet = "ab%sd.l 1";
    auto text = [&](std::size_t longest) {
        std::string t;
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, longest)(random);
        for (std::size_t i = 0; i < length; ++i)
            t += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        return t;
    };
    for (int i = 0; i < 5000; ++i) {
        const std::string format = text(10);
        // A message mostly drawn from the format's own letters, so that many match.
        std::string message = text(14);
        if (i % 2 == 0) {
            message.clear();
            for (const char c : format)
                if (c != '%') message += c;
        }
        const bool expected = reference_match(message.c_str(), format.c_str());
        ASSERT_EQ(log_line_matches(message.c_str(), format.c_str()), expected)
            << '"' << message << "\" against \"" << format << '"';
    }
}

// A line of the library's log: its level and message, and the time it was logged.
TEST(LogLines, ALineOfTheLogGivesItsLevelAndMessage) {
    char level[32];
    const char* line = "[2026-12-17 10:11:12.345] [qelr|STUDIO (qel-recv)] [warning] disconnected from A: B";
    const char* message = log_line_message(line, level, sizeof level);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(level, "warning");
    EXPECT_STREQ(message, "disconnected from A: B");
    EXPECT_GT(log_line_time(line), 0);
    EXPECT_EQ(log_line_message("not a line of the log", level, sizeof level), nullptr);
    EXPECT_EQ(log_line_time("not a line of the log"), 0);
}

}  // namespace
