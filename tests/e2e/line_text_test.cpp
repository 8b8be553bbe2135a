// How a tool's line is kept within its bound: what to do, after its last "; ", stays whole, and
// what happened is shortened: its longest asides first (a name's parenthesis, within double
// quotes, stays), then a long quoted name, then its end, cut after a clause or at a blank and
// marked; the page it names comes with its full path only where the line has room. Every line of
// the tools, at its longest, keeps what it says to do.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "line_text.h"
}
#include "lib/log_lines.h"
#include "tool_lines.h"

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
        // What to do stays; what happened loses its aside, then its end.
        {"a b c d e f g h i j k l m n (o p q r s t u); do this", 38, "a b c d e f g h i j k l m n; do this"},
        {"a b c d e f g h i j k l m n o p q r s t u; do this", 30, "a b c d e f g h i...; do this"},
        // What to do loses its own aside where it would leave less than a third of the room.
        {"happened; then do this (and more besides)", 30, "happened; then do this"},
        // A last part longer than that is no advice: the end goes as in any line.
        {"x; a list of many words that goes on and on", 20, "x; a list of many..."},
        // A quoted name too long for a quarter of the room keeps its start, 12 characters at least,
        // before the end is cut.
        {"no source \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\" appeared; do this", 80,
         "no source \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\" appeared; do this"},
        {"no source \"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567\" appeared, listed at 10.0.0.1:5961; do this", 80,
         "no source \"ABCDEFGHIJKLMNOPQRSTUV...\" appeared, listed at 10.0.0.1:5961; do this"},
        {"no source \"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567\" appeared, listed at 10.0.0.1:5961; do this", 70,
         "no source \"ABCDEFGHIJKL...\" appeared, listed at 10.0.0.1:5961; do this"},
        // A name or an aside cut short before the advice does not hide it.
        {"listed at A (listed there too: \"B (c; do this", 23, "listed at A...; do this"},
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
    // Without a page, a line of any length is cut to the bound: a long quoted argument keeps its
    // start and its quotes.
    const std::string long_argument = "qel-recv: unexpected argument \"" + std::string(500, 'y') + "\"";
    compose_event(line, sizeof line, nullptr, long_argument.c_str());
    EXPECT_EQ(std::strlen(line), static_cast<std::size_t>(max_line_width)) << line;
    EXPECT_EQ(std::string(line).substr(std::strlen(line) - 4), "...\"") << line;
    const std::string long_words = "qel-recv: " + std::string(500, 'w');
    compose_event(line, sizeof line, nullptr, long_words.c_str());
    EXPECT_EQ(std::strlen(line), static_cast<std::size_t>(max_line_width)) << line;
    EXPECT_EQ(std::string(line).substr(std::strlen(line) - 3), "...") << line;
}


// ---- Every line of tool_lines.h at its longest: the longest names, addresses, numbers and texts of
// the library its conversions may take. The line stays within its bound, starts as the tool's
// line does, and keeps what it says to do whole, just before the page it names.

// The format with its conversions ("%s", "%-s", "%.1f", "%ld", ...) replaced in turn by `values`.
std::string filled(const std::string& format, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%') {
            out += format[at];
            continue;
        }
        if (format[at + 1] == '%') {
            out += '%';
            ++at;
            continue;
        }
        ++at;
        while (at < format.size() && std::strchr("-+ #0123456789.hlz", format[at]) != nullptr) ++at;
        out += next < values.size() ? values[next] : std::string("?");
        ++next;
    }
    EXPECT_EQ(next, values.size()) << format;
    return out;
}

std::string repeated(const std::string& part, std::size_t length) {
    std::string out;
    while (out.size() < length) out += part;
    return out.substr(0, length);
}

// The longest of each kind of value. A time may run for weeks (-t 0); a name, a host, a group or
// a folder is what the user typed; a system's error or a bus address is as long as they come.
const std::string seconds = "1209600.0";
const std::string count = "100000000";
const std::string name = repeated("STUDIO-MACHINE-", 63) + " (" + repeated("Camera ", 120) + ")";
const std::string address = "255.255.255.255:65535";
const std::string given = "qel://" + repeated("host.example.", 240) + ":65535";
const std::string error = "Cannot send after transport endpoint shutdown";
const std::string words = "the library's words " + repeated("and more of them ", 200);
const std::string groups = "groups \"" + repeated("studio,", 200) + "\"";
const std::string names_seen = repeated("\"" + name + "\", ", 600);
const std::string listings = repeated(address + " " LISTING_NO_ANSWER ", ", 400);
const std::string path = "/tmp/ZUB_SEND_" + repeated("Camera ", 200);
const std::string host = repeated("machine.", 253);

std::string with(const char* phrase, const std::vector<std::string>& values) { return filled(phrase, values); }

struct line_case {
    const char* format;
    std::vector<std::string> values;
    std::string kept;  // what to do (or, for a line without, its start)
    // The value the tool itself shortens to the room the rest of the line leaves (the library's
    // words), or -1.
    int shortened = -1;
};

std::vector<line_case> every_line() {
    const std::string refused = with(CAUSE_UNREACHABLE, {address, error});
    const std::string do_other = with(DO_OTHER, {address});
    // Where the line is too long, what to do loses its explanation, never an option's name.
    const auto essential = [](const std::string& remedy) -> std::string {
        if (remedy == DO_LISTING) return "if its sender runs, let TCP in to its port";
        if (remedy == DO_LISTING_SHARE) return "close other receivers here";
        if (remedy == REMEDY_LISTING) return "let TCP in to its port";
        return remedy;
    };
    std::vector<line_case> cases = {
        {RECV_NO_LOG, {RECV_UNSAID}, "; make it writable"},
        {RECV_OTHER_LINES, {"5.5.1", RECV_UNSAID}, "; run the qel-recv built with it"},
        {RECV_VIDEO_BY, {seconds, QEL_TRANSPORT_CONTROL}, "qel-recv: at " + seconds + " s: the video comes by"},
        {RECV_VIDEO_MOVED, {seconds, QEL_TRANSPORT_CONTROL, "UDP unicast"}, "qel-recv: at " + seconds + " s:"},
        {RECV_VIDEO_BACK, {seconds, seconds, ", by the control connection"}, "qel-recv: at " + seconds + " s: video back"},
        {RECV_FIRST_VIDEO, {seconds, ", by the control connection"}, "qel-recv: at " + seconds + " s: the first video"},
        // The library's words keep their start: their verdict comes first.
        {RECV_LIBRARY, {seconds, "A: the path carries less than the stream needs (" + words + "); connecting again"},
         "qel-recv: at " + seconds + " s: A: the path carries less than the stream needs", 1},
        {RECV_LIBRARY_SILENT, {seconds, seconds, words}, "qel-recv: at " + seconds + " s (" + seconds + " s without", 2},
        {RECV_VERDICT, {seconds, words, "300"}, "; tried again in 300 s", 1},
        {RECV_VERDICT_SILENT, {seconds, seconds, words, "300"}, "; tried again in 300 s", 2},
        {RECV_NO_VIDEO, {seconds, seconds, "\"" + name + "\""}, "; the receiver asks if the sender is there"},
        {RECV_NO_RECEIVER, {}, "qel-recv: the library could not make a receiver"},
        {RECV_STOPPED_LOOKUP, {seconds, given}, "qel-recv: stopped after " + seconds + " s while"},
        {RECV_LOOKUP_SLOW, {given, seconds}, "; give a.b.c.d:port, or -n"},
        {RECV_LOOKUP_FAILED, {given, error}, "; give a.b.c.d:port, or receive by name (-n)"},
        {RECV_LOOKUP_LOCAL, {given, error}, "; give a.b.c.d:port, or -n"},
        {RECV_SLOW_PATH, {given, seconds, with(RECV_AUDIO_CAME, {count, seconds}), seconds, "2419200"},
         "; try -t 2419200"},
        {RECV_CONNECTED_NO_VIDEO, {given, seconds, "multicast, QUIC, multi-TCP, UDP unicast"},
         "; turn off the one that fails"},
        {RECV_CONNECTED_HERE, {given, seconds, HERE_LOOPBACK}, "qel-recv: connected to "},
        {RECV_CONNECTED_PLUGIN, {given, seconds}, "; the log says what failed"},
        {RECV_NOT_LOOKED, {given, seconds}, "; check the address, or receive by name (-n)"},
        {RECV_NOT_FOUND_SUGGEST, {name, seconds, name.substr(0, 63)}, "; did you mean \"" + name.substr(0, 63) + "\"?"},
        {RECV_NOT_FOUND_SEEN, {name, seconds, groups, names_seen}, "qel-recv: no source \""},
        {RECV_NOT_FOUND_NO_MDNS, {name, seconds, groups, words}, "; use qel.networks.ips or -a"},
        {RECV_NOT_FOUND_NONE, {name, seconds, groups}, "; without mDNS, use qel.networks.ips or -a"},
        {RECV_ANSWERS_AT, {name, address, seconds, address}, "; use -a " + address},
        {RECV_OTHER_SENDER, {name, address, LISTING_OTHER, with(LISTED_TOO, {names_seen}), address},
         "; -a " + address + " takes it"},
        {RECV_BAD_OPTION, {given}, "qel-recv: unknown option, or an option without its value: "},
        {RECV_BAD_SECONDS, {given}, "qel-recv: -t takes seconds up to 86400"},
        {RECV_BAD_FRAMES, {given}, "qel-recv: --frames takes a count from 1 to 100000000"},
        {RECV_UNEXPECTED, {given}, "qel-recv: unexpected argument \""},
        {RECV_NO_SOURCE, {}, "qel-recv: name a source with -n or an address with -a"},
        {RECV_BOTH, {}, "qel-recv: give -n or -a, not both"},
        {RECV_GROUPS_ALONE, {}, "qel-recv: -g goes with -n"},
        {RECV_PPM_UYVY, {}, "; --uyvy cannot go with it"},
        {RECV_BAD_REPLY, {given}, "qel-recv: --reply takes well-formed XML"},
        {RECV_BAD_ADDRESS, {given}, "qel-recv: -a takes a.b.c.d:port, host:port"},
        {RECV_PICTURE, {path, error}, "qel-recv: cannot write the picture to "},
        {SEND_HELD, {name, "process 4194304 (qel-send, user " + repeated("u", 32) + ")"},
         "; choose another name, or end that process"},
        {SEND_HELD_UNNAMED, {name}, "; choose another, or end it first"},
        {SEND_NO_SENDER, {name}, "qel-send: cannot publish \""},
        {SEND_NOT_ANNOUNCED, {with(SEND_MDNS_UNAVAILABLE, {words}), SEND_MDNS_REMEDY}, SEND_MDNS_REMEDY},
        {SEND_NOT_ANNOUNCED, {QEL_CAUSE_NAME_CLASH, SEND_CLASH_REMEDY}, SEND_CLASH_REMEDY},
        {SEND_NOT_ANNOUNCED, {words, SEND_BY_ADDRESS}, SEND_BY_ADDRESS},
        {SEND_NOT_ANNOUNCED, {"its name is 4096 bytes, more than the 63 an mDNS name may have", SEND_SHORTER_NAME},
         SEND_SHORTER_NAME},
        {SEND_NO_ROUTE, {"239.255.255.255"}, "; add one: ip route add 224.0.0.0/4 dev IF"},
        {SEND_NO_MULTICAST, {"239.255.255.255", words}, "qel-send: multicast is not offered: the sender for group "},
        {SEND_LOCK_FILE, {path, with(LOCK_IS, {"a symbolic link of user " + repeated("u", 32)})},
         "; its owner or root may delete it"},
        {SEND_LOCK_FILE, {path, with(LOCK_ERROR, {error})}, "qel-send: lock file \""},
        {SEND_BAD_OPTION, {given}, "qel-send: unknown option, or an option without its value: "},
        {SEND_BAD_RATE, {given}, "qel-send: -r takes 25, 30 or 60"},
        {SEND_BAD_SECONDS, {given}, "qel-send: -s takes a number of seconds"},
        {SEND_NO_NAME, {}, "qel-send: name the source"},
        {SEND_ONE_NAME, {}, "qel-send: one name only"},
        {SEND_NO_MEMORY, {}, "qel-send: out of memory"},
        {FIND_NO_MDNS_X, {words}, "qel-find: mDNS is unavailable"},
        {FIND_NO_MDNS, {words}, "; name the machines with -x"},
        {FIND_LISTED_NOTHING, {host, address, "65535", groups}, "qel-find: "},
        {FIND_LOOKING_UP, {host, given, seconds, FIND_NO_DNS}, "qel-find: "},
        {FIND_NO_ANSWER, {host, given, "65535", seconds, FIND_DROPPED}, "qel-find: "},
        {FIND_NOT_RESOLVED, {host, given, error}, "qel-find: "},
        {FIND_REFUSED, {host, given, "65535"}, "qel-find: "},
        {FIND_UNREACHABLE, {host, given, "65535", error}, "qel-find: "},
        // Too long to leave a third of the line, what to do loses its aside.
        {FIND_NOTHING, {seconds, groups, FIND_NOTHING_REMEDY},
         "; where mDNS does not pass, name the machines with -x, or use qel-recv -a"},
        {FIND_NOTHING_ASKED, {seconds, groups, "-x", listings}, "qel-find: no source found in "},
        {FIND_BAD_OPTION, {given}, "qel-find: unknown option, or an option without its value: "},
        {FIND_BAD_SECONDS, {given}, "qel-find: the time to look is 0 to 86400 seconds"},
        {FIND_UNEXPECTED, {given}, "qel-find: unexpected argument \""},
        {FIND_BAD_HOSTS, {given}, "qel-find: -x takes host names or addresses"},
        {FIND_NO_FINDER, {}, "qel-find: the library could not make a finder"},
    };
    // The lines whose cause and remedy are phrases: each cause at its longest with each remedy.
    const std::string causes_at[] = {with(CAUSE_REFUSED, {"it"}), with(CAUSE_UNREACHABLE, {"it", error}),
                                     with(CAUSE_TIMED_OUT, {"it"}), with(CAUSE_LOOKED, {with(FOUND_SILENT, {seconds})}),
                                     CAUSE_NOTHING_YET, CAUSE_BROKE_REFUSED, CAUSE_BROKE_SILENT};
    for (const std::string& cause : causes_at)
        for (const char* remedy : {REMEDY_ADDRESS, REMEDY_FOLLOW, REMEDY_NETWORK, REMEDY_FIREWALL})
            cases.push_back({RECV_NO_SENDER_AT, {seconds, given, seconds, cause, remedy}, std::string("; ") + remedy});
    const std::string causes_of[] = {with(CAUSE_REFUSED, {address}), refused, with(CAUSE_TIMED_OUT, {address}),
                                     CAUSE_NOT_LISTED, CAUSE_LISTED};
    for (const std::string& cause : causes_of)
        for (const char* remedy : {REMEDY_LISTING, REMEDY_RELISTED})
            cases.push_back({RECV_NO_SENDER_OF, {seconds, name, seconds, cause, remedy}, "; " + essential(remedy)});
    const std::string found[] = {FOUND_REFUSED,
                                 with(FOUND_UNREACHABLE, {error}),
                                 FOUND_NO_ANSWER,
                                 with(FOUND_NO_ANSWER_YET, {seconds}),
                                 FOUND_TIMED_OUT,
                                 with(FOUND_LONG_PATH, {seconds}),
                                 FOUND_CLOSED,
                                 with(FOUND_SILENT, {seconds}),
                                 with(FOUND_SILENT_YET, {seconds}),
                                 FOUND_NOT_A_SENDER,
                                 FOUND_NOT_LOOKED,
                                 FOUND_TOO_LATE,
                                 FOUND_NOT_AN_ADDRESS};
    for (const std::string& what : found) {
        for (const char* remedy : {DO_CHECK, DO_LONGER, DO_SHARE})
            cases.push_back({RECV_AT_ADDRESS, {given, what, remedy}, std::string("; ") + remedy});
        for (const std::string& remedy : {std::string(DO_LISTING), do_other, std::string(DO_LISTING_SHARE),
                                          std::string(DO_LONGER)})
            cases.push_back({RECV_LISTED_ONE, {name, address, what, remedy},
                             "; " + essential(remedy)});
    }
    for (const std::string& remedy :
         {std::string(DO_LISTING), do_other, std::string(DO_LISTING_SHARE), std::string(DO_LONGER)})
        cases.push_back({RECV_LISTED_AT, {name, listings, remedy}, "; " + essential(remedy)});
    return cases;
}

TEST(LineText, EveryToolLineAtItsLongestKeepsWhatToDo) {
    // The longest page a line names leaves the least room.
    const char* page = DOC_VERDICTS;
    std::vector<std::string> formats_seen;
    for (line_case c : every_line()) {
        if (c.shortened >= 0) {
            // As the tool does: the room the rest of the line and its page leave.
            std::vector<std::string> rest = c.values;
            rest[static_cast<std::size_t>(c.shortened)] = "";
            const std::size_t taken = filled(c.format, rest).size() + std::strlen(" (see )") + std::strlen(page);
            std::vector<char> text(c.values[static_cast<std::size_t>(c.shortened)].begin(),
                                   c.values[static_cast<std::size_t>(c.shortened)].end());
            text.push_back('\0');
            shorten_words(text.data(), max_line_width - taken);
            c.values[static_cast<std::size_t>(c.shortened)] = text.data();
        }
        const std::string body = filled(c.format, c.values);
        SCOPED_TRACE(body.substr(0, 200));
        formats_seen.emplace_back(c.format);
        char line[max_line_width * 2 + 4200];
        compose_event(line, sizeof line, page, body.c_str());
        const std::string said = line;
        EXPECT_LE(said.size(), static_cast<std::size_t>(max_line_width)) << said;
        const std::string tool = std::string(c.format).substr(0, 10);
        EXPECT_EQ(said.rfind(tool, 0), 0u) << said;
        const std::size_t see = said.rfind(" (see ");
        ASSERT_NE(see, std::string::npos) << said;
        if (c.kept.rfind("; ", 0) == 0)
            EXPECT_EQ(said.substr(0, see).size() >= c.kept.size() &&
                          said.compare(see - c.kept.size(), c.kept.size(), c.kept) == 0,
                      true)
                << said << "\nkeeps no \"" << c.kept << "\" at its end";
        else
            EXPECT_EQ(said.rfind(c.kept, 0), 0u) << said << "\ndoes not start with \"" << c.kept << "\"";
    }
    // Every line of the table above is here.
#define QEL_AS_TEXT(format) format,
    for (const char* format : {QEL_TOOL_LINE_FORMATS(QEL_AS_TEXT)})
        EXPECT_NE(std::find(formats_seen.begin(), formats_seen.end(), format), formats_seen.end()) << format;
#undef QEL_AS_TEXT
}

}  // namespace
