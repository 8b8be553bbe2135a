// How a tool's line is kept within its bound: its longest asides go first (a name's parenthesis,
// within double quotes, stays), then its end, cut after a clause or at a blank and marked; the
// page it names comes with its full path only where the line has room.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "line_text.h"
}

namespace {

std::string shortened(std::string body, std::size_t room) {
    std::vector<char> text(body.begin(), body.end());
    text.push_back('\0');
    shorten(text.data(), room);
    return text.data();
}

TEST(LineText, ALongBodyLosesItsLongestAsideFirstThenItsEnd) {
    struct shortening {
        const char* body;
        std::size_t room;
        const char* expected;
    };
    const shortening cases[] = {
        {"fits as it is (an aside)", 40, "fits as it is (an aside)"},
        {"receive by name (-n) to follow it (a sender started elsewhere listens elsewhere)", 40,
         "receive by name (-n) to follow it"},
        {"one (a) two (a longer aside) three", 25, "one (a) two three"},
        {"no source \"STUDIO (Cam)\" appeared (mDNS is off)", 35, "no source \"STUDIO (Cam)\" appeared"},
        {"first clause, second clause, third clause goes", 30, "first clause, second..."},
        {"a b c d e f g h i j k l m n o p q r s t", 20, "a b c d e f g h i..."},
        {"nested (outer (inner) outer) end", 10, "nested end"},
    };
    for (const shortening& c : cases) {
        const std::string out = shortened(c.body, c.room);
        EXPECT_EQ(out, c.expected) << c.body;
        EXPECT_LE(out.size(), c.room) << c.body;
    }
}

TEST(LineText, AnEventLineStaysWithinTheBoundAndNamesItsPage) {
    char line[1024];
    compose_event(line, sizeof line, "qel-recv.md#no-sender", "qel-recv: at 1.0 s: short");
    EXPECT_NE(std::string(line).find("qel-recv.md#no-sender)"), std::string::npos) << line;
    EXPECT_EQ(std::string(line).rfind("qel-recv: at 1.0 s: short (see ", 0), 0u) << line;
    // Where the full path does not fit, the page's name alone.
    const std::string body = "qel-recv: " + std::string(140, 'x');
    compose_event(line, sizeof line, "qel-recv.md#no-sender", body.c_str());
    EXPECT_LE(std::strlen(line), static_cast<std::size_t>(max_line_width)) << line;
    EXPECT_NE(std::string(line).find(" (see qel-recv.md#no-sender)"), std::string::npos) << line;
    // Without a page, a line of any length is cut to the bound.
    const std::string long_argument = "qel-recv: unexpected argument \"" + std::string(500, 'y') + "\"";
    compose_event(line, sizeof line, nullptr, long_argument.c_str());
    EXPECT_EQ(std::strlen(line), static_cast<std::size_t>(max_line_width)) << line;
    EXPECT_EQ(std::string(line).substr(std::strlen(line) - 3), "...") << line;
}

}  // namespace
