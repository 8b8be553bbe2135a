/*
 * Checks the reading half of the URL parser, and the free helper functions for dot segments,
 * addresses and percent escapes. A parser made from text only stores it at first; the getters,
 * used through snapshot(), run the parse and keep a failure as an error text, while parse() throws
 * it. The tests therefore read the components before they expect is_parsed() to be true. Tables
 * give exact results and messages, and random tests compare parsing with the setters and with
 * build().
 */
#include "lib/url_parser.h"

#include <random>

#include <gtest/gtest.h>

#include "lib/url_test_support.h"

using Processing::QEL::Plugins::Lib::URL::parser;
using qel::test::url::components;
using qel::test::url::snapshot;

namespace {

using Q = parser::query_list;

struct parse_case {
    std::string text;
    components expected;  // ignored when error is set
    std::string error;
};

components none() { return {}; }

// The version sits after the host here but last in components. 255 means no authority at all, 0 a
// name, which may be empty, 4 and 6 an address, and other numbers an IPvFuture host: // gives 0,
// while a gives 255.
components make(std::string scheme, std::string user_info, std::string host, int ip, std::string port, std::string path,
                Q query = {}, std::string fragment = {}) {
    return {std::move(scheme), std::move(user_info), std::move(host),     std::move(port),
            std::move(path),   std::move(query),     std::move(fragment), ip};
}

parse_case ok(std::string text, components c) { return {std::move(text), std::move(c), {}}; }
// The expected components stay at their defaults, which is also what a failed parse has to show.
parse_case bad(std::string text, std::string error) { return {std::move(text), {}, std::move(error)}; }

std::vector<parse_case> parse_cases() {
    // One slash and 7999 letters make 8000 characters, the limit for a whole text; one more letter
    // is refused.
    const std::string longest = "/" + std::string(7999, 'a');
    // A host of digits and dots counts as IPv4 from 7 to 254 characters, whatever the numbers are,
    // so 254 digits give version 4 and 255 give a plain name.
    const std::string digits254(254, '1');
    // The limits hold for the decoded text, as the setters see it.
    std::string escaped256;
    // %41 is A, so these 768 characters decode to 256 and pass; with a B added the decoded length
    // is 257 and the text is refused.
    for (int i = 0; i < 256; ++i) escaped256 += "%41";
    const std::string a256(256, 'A'), a257(257, 'A');
    // The order of splitting explains many rows. The authority ends at the first slash, so //u/x@h
    // has host u, and [v1.a/b] is cut before its bracket closes. User info is split off at the @
    // before brackets are looked at, so [v1.a@b] fails there. The path is decoded before dot
    // segments are removed: /a%2F..%2Fb becomes /a/../b and then /b. In a query both ; and &
    // separate entries, so ?a;b& has three, the last one empty, and the first = ends the key:
    // ?a=b=c has the value b=c.
    return {
        // Length
        ok(longest, make("", "", "", 255, "", longest)),
        bad(longest + "a", "URI is longer than 8000 characters"),

        // Every component at once, with case folding, dot segments and an empty value.
        ok("HTTP://Media-Server:8080/a/./b/../c?x=1&y#Top",
           make("http", "", "media-server", 0, "8080", "/a/c", {{"x", "1"}, {"y", ""}}, "Top")),
        ok("qel://10.0.0.5:5961", make("qel", "", "10.0.0.5", 4, "5961", "")),
        ok("s://u%3Ap@h.example:0/p?k=v;w#f%23",
           make("s", "u:p", "h.example", 0, "0", "/p", {{"k", "v"}, {"w", ""}}, "f#")),

        // Scheme
        ok("http:", make("http", "", "", 255, "", "")),
        ok("a+b-c.D9:x", make("a+b-c.d9", "", "", 255, "", "x")),
        bad("1http:x", "Scheme in '1http:x' is invalid"),
        bad(":x", "Scheme in ':x' is invalid"),
        bad("ht_tp://h", "Scheme in 'ht_tp://h' is invalid"),

        // Authority only after two slashes; a path holding "@" has no host.
        ok("//host", make("", "", "host", 0, "", "")),
        ok("mailto:user@example.org", make("mailto", "", "", 255, "", "user@example.org")),
        ok("file:///etc/hosts", make("file", "", "", 0, "", "/etc/hosts")),
        ok("//", make("", "", "", 0, "", "")),

        // User info
        ok("//us%20er@h", make("", "us er", "h", 0, "", "")),
        ok("//@h", make("", "", "h", 0, "", "")),
        ok("//a:b:c@h", make("", "a:b:c", "h", 0, "", "")),
        bad("//us er@h", "User info in '//us er@h' is invalid"),
        ok("//u/x@h", make("", "", "u", 0, "", "/x@h")),
        bad("//a@b@c", "Host address in '//a@b@c' is invalid"),
        bad("//u%2@h", "Invalid percent encoding"),
        ok("//" + a256 + "@h", make("", a256, "h", 0, "", "")),
        ok("//" + escaped256 + "@h", make("", a256, "h", 0, "", "")),
        bad("//" + a257 + "@h", "User info is longer than 256 characters in '//" + a257 + "@h'"),
        bad("//" + escaped256 + "B@h", "User info is longer than 256 characters in '//" + escaped256 + "B@h'"),

        // Registered names and IPv4
        ok("//Ex_Am-Ple.~!$&'()*+,;=", make("", "", "ex_am-ple.~!$&'()*+,;=", 0, "", "")),
        ok("//1234567", make("", "", "1234567", 4, "", "")),
        ok("//123456", make("", "", "123456", 0, "", "")),
        ok("//999.999.999.999", make("", "", "999.999.999.999", 4, "", "")),
        ok("//" + digits254, make("", "", digits254, 4, "", "")),
        ok("//" + digits254 + "1", make("", "", digits254 + "1", 0, "", "")),
        bad("//h^x", "Host address in '//h^x' is invalid"),
        bad("//h%41", "Host address in '//h%41' is invalid"),

        // IPv6
        ok("//[FE80::0:0:1]:80", make("", "", "fe80::1", 6, "80", "")),
        ok("//[1:0:0:2:0:0:0:3]", make("", "", "1:0:0:2::3", 6, "", "")),
        ok("//[::ffff:1.2.3.4]", make("", "", "::ffff:1.2.3.4", 6, "", "")),
        ok("//[0:0:0:0:0:0:0:0]", make("", "", "::", 6, "", "")),
        ok("//[::1]junk/p", make("", "", "::1", 6, "", "/p")),
        ok("//[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]",
           make("", "", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 6, "", "")),
        bad("//[ffff:ffff:ffff::ffff:ffff:ffff:255.255.255.255]",
            "IPv6 [ffff:ffff:ffff::ffff:ffff:ffff:255.255.255.255] is invalid"),
        bad("//[1:2:3]", "IPv6 [1:2:3] is invalid"),
        bad("//[::1", "Missing ] in '//[::1'"),
        bad("//[::g]", "Host address in '//[::g]' is invalid"),
        bad("//[:1]", "IPv6 [:1] is invalid"),
        bad("//[:]", "Host address in '//[:]' is invalid"),
        bad("//[]", "Host address in '//[]' is invalid"),
        bad("//[" + std::string(255, '1') + "]", "Host address in '//[" + std::string(255, '1') + "]' is invalid"),

        // IPvFuture
        ok("//[v1.abc]", make("", "", "abc", 1, "", "")),
        ok("//[vA.Ab:c]:1", make("", "", "Ab:c", 10, "1", "")),
        ok("//[v1.]", make("", "", "", 1, "", "")),
        ok("//[v0.A:b]", make("", "", "a:b", 0, "", "")),
        ok("//[v6.0::1]", make("", "", "::1", 6, "", "")),
        bad("//[v6.abc]", "IPv6 [abc] is invalid"),
        bad("//[v12.abc]", "Host address in '//[v12.abc]' is invalid"),
        bad("//[v1abc]", "Host address in '//[v1abc]' is invalid"),
        bad("//[v1.a/b]", "Missing ] in '//[v1.a/b]'"),
        bad("//[v1.a@b]", "User info in '//[v1.a@b]' is invalid"),
        bad("//[v1.a%41]", "Host address in '//[v1.a%41]' is invalid"),
        bad("//[V1.a]", "Host address in '//[V1.a]' is invalid"),

        // Port
        ok("//h:0", make("", "", "h", 0, "0", "")),
        ok("//h:65535", make("", "", "h", 0, "65535", "")),
        ok("//:80", make("", "", "", 0, "80", "")),
        bad("//h:65536", "Port '65536' in '//h:65536' is invalid"),
        bad("//h:08", "Port '08' in '//h:08' is invalid"),
        bad("//h:", "Port '' in '//h:' is invalid"),
        bad("//h:1:2", "Port '1:2' in '//h:1:2' is invalid"),
        bad("//h:99999999999999999999", "Port '99999999999999999999' in '//h:99999999999999999999' is invalid"),
        bad("//[::1]:", "Port '' in '//[::1]:' is invalid"),

        // Path: decoded first, so an encoded slash separates segments.
        ok("a", make("", "", "", 255, "", "a")),
        bad("a@b:c", "Scheme in 'a@b:c' is invalid"),
        ok("/a/b/", make("", "", "", 255, "", "/a/b/")),
        ok("/a/b/..", make("", "", "", 255, "", "/a")),
        ok("/..", make("", "", "", 255, "", "/")),
        ok("/a%2F..%2Fb", make("", "", "", 255, "", "/b")),
        ok("/a%20b%7e", make("", "", "", 255, "", "/a b~")),
        bad("a b", "Path 'a b' in 'a b' is invalid"),
        bad("/a b", "Path '/a b' in '/a b' is invalid"),
        bad("//h/a b?x", "Path '/a b' in '//h/a b?x' is invalid"),
        bad("/%zz", "Invalid percent encoding"),
        bad("/%4", "Invalid percent encoding"),

        // Query
        ok("a?b", make("", "", "", 255, "", "a", {{"b", ""}})),
        ok("?a+b=c", make("", "", "", 255, "", "", {{"a b", "c"}})),
        ok("?a=b=c", make("", "", "", 255, "", "", {{"a", "b=c"}})),
        ok("?a;b&", make("", "", "", 255, "", "", {{"a", ""}, {"b", ""}, {"", ""}})),
        ok("?&", make("", "", "", 255, "", "", {{"", ""}, {"", ""}})),
        ok("?", make("", "", "", 255, "", "")),
        ok("?=v", make("", "", "", 255, "", "", {{"", "v"}})),
        ok("?k=%2B+%26/?:@", make("", "", "", 255, "", "", {{"k", "+ &/?:@"}})),
        bad("?a b=1", "Query key 'a b' in '?a b=1' is invalid"),
        bad("?a=1 2", "Query value '1 2' in '?a=1 2' is invalid"),
        bad("?a=%g0", "Invalid percent encoding"),
        bad("?ok&a b", "Query key 'a b' in '?ok&a b' is invalid"),

        // Fragment
        ok("#%41+/?", make("", "", "", 255, "", "", {}, "A+/?")),
        ok("x#", make("", "", "", 255, "", "x")),
        bad("#a#b", "Fragment 'a#b' in '#a#b' is invalid"),
        bad("#a b", "Fragment 'a b' in '#a b' is invalid"),
        bad("#%", "Invalid percent encoding"),
        ok("#" + a256, make("", "", "", 255, "", "", {}, a256)),
        ok("x#" + escaped256, make("", "", "", 255, "", "x", {}, a256)),
        bad("#" + a257, "Fragment is longer than 256 characters in '#" + a257 + "'"),
        bad("x#" + escaped256 + "B", "Fragment is longer than 256 characters in 'x#" + escaped256 + "B'"),

        // The first failing check wins: the fragment is checked before the
        // query, the port before the path.
        bad("?a b#c d", "Fragment 'c d' in '?a b#c d' is invalid"),
        bad("//h:x/a b", "Port 'x' in '//h:x/a b' is invalid"),
        bad("//u%zz@[1:2]", "Invalid percent encoding"),
    };
}

}  // namespace

TEST(UrlParser, ParseTable) {
    for (const auto& c : parse_cases()) {
        SCOPED_TRACE(c.text);
        parser p(c.text);
        EXPECT_FALSE(p.is_parsed());
        components got = snapshot(p);
        if (c.error.empty()) {
            EXPECT_TRUE(p.is_parsed());
            EXPECT_EQ(p.get_error_text(), "");
            EXPECT_EQ(got, c.expected);
            // The text as given can differ from what build() would write, so a parse does not mark
            // it as current.
            EXPECT_FALSE(p.text_current());
        } else {
            EXPECT_FALSE(p.is_parsed());
            EXPECT_EQ(p.get_error_text(), c.error);
            // All or nothing: even a late failure stores no component.
            EXPECT_EQ(got, none());
            // The getters above did not throw; a direct parse() of the same text still does.
            EXPECT_THROW(p.parse(), parser::parse_error);
        }
        // Holds for both outcomes: parsing does not rewrite the text, even where the scheme or
        // host is folded to lower case.
        EXPECT_EQ(p.get_text(), c.text);
    }
}

TEST(UrlParser, EmptyAndDefaultParsers) {
    parser fresh;
    EXPECT_TRUE(fresh.is_parsed());
    EXPECT_TRUE(fresh.text_current());
    EXPECT_EQ(fresh.get_ip_version(), 255);

    // Braces keep this from being read as a function declaration. Unlike the default parser, one
    // made from an empty string starts unparsed.
    parser empty{std::string()};
    EXPECT_FALSE(empty.is_parsed());
    EXPECT_EQ(snapshot(empty), none());
    EXPECT_TRUE(empty.is_parsed());
    // Empty text already matches empty components, so the flag is up after this parse, unlike for
    // the texts in the table.
    EXPECT_TRUE(empty.text_current());
}

TEST(UrlParser, ErrorTypesAndMessages) {
    // std::invalid_argument is a std::logic_error and not a std::runtime_error, so code that wants
    // both kinds needs two handlers or one for std::exception.
    static_assert(std::is_base_of_v<std::invalid_argument, parser::parse_error>);
    static_assert(std::is_base_of_v<std::runtime_error, parser::build_error>);
    parser p("//[::1");
    try {
        p.parse();
        FAIL() << "no parse_error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Missing ] in '//[::1'");
    }
}

TEST(UrlParser, FailedParseRetriesAndKeepsComponents) {
    parser p("http://good/");
    EXPECT_EQ(p.get_host(), "good");

    // A copy of an unparsed, failing text takes that text and its (empty)
    // components: it does not keep showing the host it held before.
    p = parser("http://[bad");
    EXPECT_EQ(p.get_host(), "");
    EXPECT_EQ(p.get_error_text(), "Missing ] in 'http://[bad'");
    EXPECT_FALSE(p.is_parsed());
    // The failed text still counts as unparsed, so asking for another component gives an empty
    // value and the same message again.
    EXPECT_EQ(p.get_scheme(), "");
    EXPECT_EQ(p.get_error_text(), "Missing ] in 'http://[bad'");
}

TEST(UrlParser, CopiesCarryStateButNotTheError) {
    parser failing("#a#b");
    failing.get_path();
    ASSERT_NE(failing.get_error_text(), "");
    parser copy(failing);
    EXPECT_FALSE(copy.is_parsed());
    EXPECT_EQ(copy.get_text(), "#a#b");

    parser parsed("https://h:1/x");
    // Parses before the move, so the new parser has to bring over components as well as text.
    parsed.get_host();
    parser moved(std::move(parsed));
    EXPECT_TRUE(moved.is_parsed());
    EXPECT_EQ(moved.get_host(), "h");
    EXPECT_EQ(moved.get_port(), "1");
    EXPECT_EQ(moved.get_text(), "https://h:1/x");
}

TEST(UrlParser, RemoveDotSegments) {
    // Empty segments are merged, so // becomes /. A .. with nothing left to remove is dropped:
    // a/../.. ends empty and /.. stays at the root. A closing .. leaves no slash behind, so
    // /a/b/.. gives /a, but a closing single dot keeps the slash before it. Names that merely
    // contain dots, such as ..b, are ordinary segments.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"/a/./b/../c", "/a/c"},
        {"/a/b/", "/a/b/"}, {"/a/b/..", "/a"},
        {"a//b", "a/b"},    {"/..", "/"},
        {"/", "/"},         {"//", "/"},
        {".", ""},          {"..", ""},
        {"a/.", "a/"},      {"../a", "a"},
        {"a/../..", ""},    {"/a/.././b", "/b"},
        {"./a:b", "a:b"},   {"/a/..b/c.", "/a/..b/c."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_remove_dot_segments(in), out) << in;
}

TEST(UrlParser, Ipv4Dotted) {
    for (const char* yes : {"0.0.0.0", "255.255.255.255", "10.0.0.5", "1.22.103.4"})
        EXPECT_TRUE(url_is_ipv4_dotted(yes)) << yes;
    for (const char* no : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1..2.3", "1.2.3.4.", ".1.2.3.4",
                           "1.2.3.a", "1.2.3.1000", "+1.2.3.4"})
        EXPECT_FALSE(url_is_ipv4_dotted(no)) << no;
}

TEST(UrlParser, Ipv6TextAndCanonicalForm) {
    const std::pair<const char*, const char*> canonical[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"FE80::0:0:1", "fe80::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:2:0:0:3", "1::2:2:0:0:3"},     // first of equal runs
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
        {"0:0:0:0:0:0:0:0", "::"},
        {"0001:00a0::", "1:a0::"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::1.2.3.4"},
        {"1:0:0:0:0:0:1.2.3.4", "1::1.2.3.4"},
        {"1:2:3:4:0:0:1.2.3.4", "1:2:3:4::1.2.3.4"},
        {"1:2:3:4:5:6::1.2.3.4", "1:2:3:4:5:6:1.2.3.4"},
        // With its dotted tail this one is 39 characters; its canonical form
        // is 40 and must still read back.
        {"ffff:ffff:ffff:ffff:ffff::255.255.25.25", "ffff:ffff:ffff:ffff:ffff:0:255.255.25.25"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"},
    };
    for (const auto& [in, out] : canonical) {
        EXPECT_TRUE(url_is_ipv6_text(in)) << in;
        EXPECT_EQ(url_ipv6_canonical(in), out) << in;
        // Converting twice must change nothing, or the text of a host would depend on how often it
        // was read and built.
        EXPECT_EQ(url_ipv6_canonical(out), out) << out;
    }
    for (const char* no : {"", ":", ":::", "1:2:3", "1:2:3:4:5:6:7:8:9", "1::2::3",
                           ":1::", "1::2:", "12345::", "1:2:3:4:5:6:7:8::", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4",
                           "1.2.3.4::", "::01.2.3.4", "1:2:3:4:5:6:7::1.2.3.4", "g::", "fffff::"})
        EXPECT_FALSE(url_is_ipv6_text(no)) << no;
    try {
        url_ipv6_canonical("1:2:3");
        FAIL();
    } catch (const parser::parse_error& e) {
        EXPECT_STREQ(e.what(), "IPv6 [1:2:3] is invalid");
    }
    EXPECT_THROW(url_ipv6_canonical("::x"), parser::parse_error);
}

TEST(UrlParser, PercentDecoding) {
    // The length is given because %00 decodes to a zero byte, where a plain literal would end. A
    // plus sign is left alone here.
    EXPECT_EQ(url_percent_decode("a%2fB%2F%00+"), std::string("a/B/\0+", 6));
    // The query form turns + into a space, but must not touch the + that comes out of %2B.
    EXPECT_EQ(url_query_decode("a+b%2B"), "a b+");
    for (const char* no : {"%", "%1", "%g1", "a%1g", "%%41"}) {
        EXPECT_THROW(url_percent_decode(no), parser::parse_error) << no;
        EXPECT_THROW(url_query_decode(no), parser::parse_error) << no;
    }
}

// Random and mutated texts: the parse never crashes, a failure stores nothing,
// and whatever parses and builds reads back the same.
// Around the limits of user info and fragment, with escapes mixed in: a text
// parses exactly when the setters take its decoded components.
TEST(UrlParser, ParsingAndTheSettersAgreeOnTheLimits) {
    std::mt19937 rng(1217);
    // Makes text that decodes to exactly the given number of characters. About one in four is
    // written as %7e, so the text itself is usually longer than the length that the limit counts.
    auto piece = [&](std::size_t decoded) {
        std::string text;
        for (std::size_t i = 0; i < decoded; ++i) text += rng() % 4 == 0 ? std::string("%7e") : std::string(1, 'u');
        return text;
    };
    std::size_t accepted = 0, refused = 0;
    for (int i = 0; i < 2000; ++i) {
        // Lengths from 240 to 270 lie on both sides of the limit of 256: 14 of the 31 possible
        // lengths are over it.
        const std::size_t user_length = std::uniform_int_distribution<std::size_t>(240, 270)(rng);
        const std::size_t fragment_length = std::uniform_int_distribution<std::size_t>(240, 270)(rng);
        const std::string text = "s://" + piece(user_length) + "@h/p#" + piece(fragment_length);
        parser parsed(text);
        const components c = snapshot(parsed);
        parser set("s://h/p");
        bool setters_take = true;
        try {
            // Only lengths matter here, so plain letters will do. If the first call throws, the
            // second is skipped; one refusal is enough, as one part that is too long also fails
            // the whole parse.
            set.set_user_info(std::string(user_length, 'u'));
            set.set_fragment(std::string(fragment_length, 'u'));
        } catch (const parser::parse_error&) {
            setters_take = false;
        }
        ASSERT_EQ(parsed.is_parsed(), setters_take) << text;
        if (setters_take) {
            ++accepted;
            ASSERT_EQ(c.user_info.size(), user_length);
            ASSERT_EQ(c.fragment.size(), fragment_length);
        } else {
            ++refused;
            ASSERT_EQ(c, none()) << text;
        }
    }
    // Without these floors, a change to the ranges could leave a single outcome and the comparison
    // would prove little.
    EXPECT_GT(accepted, 100u);
    EXPECT_GT(refused, 100u);
}

TEST(UrlParser, RandomInput) {
    std::mt19937 rng(20261214);
    qel::test::url::uri_generator valid(7);
    static constexpr char interesting[] = ":/?#[]@%!$&'()*+,;=-._~ \"<>\\^`{|}v0aF9Zz.";
    // About seven in ten come from the list, the rest are any byte. The upper bound is inclusive,
    // so - 2 stops short of the terminating zero.
    auto byte = [&] {
        int k = std::uniform_int_distribution<int>(0, 9)(rng);
        if (k < 7) return interesting[std::uniform_int_distribution<std::size_t>(0, sizeof interesting - 2)(rng)];
        return static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    };
    std::size_t parsed = 0, built = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string text;
        // Odd rounds are pure noise of up to 40 characters. Even rounds damage a generated text in
        // one to three places, so errors inside an otherwise valid text come up too.
        if (i % 2) {
            int n = std::uniform_int_distribution<int>(0, 40)(rng);
            for (int k = 0; k < n; ++k) text += byte();
        } else {
            text = valid.next();
            int edits = std::uniform_int_distribution<int>(1, 3)(rng);
            for (int e = 0; e < edits; ++e) {
                // The position may equal the size: an insert there appends, while erase and
                // overwrite need a character and check for one. That also covers an empty text.
                std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
                switch (rng() % 3) {
                    case 0:
                        text.insert(at, 1, byte());
                        break;
                    case 1:
                        if (at < text.size()) text.erase(at, 1);
                        break;
                    default:
                        if (at < text.size()) text[at] = byte();
                }
            }
        }
        parser p(text);
        components c = snapshot(p);
        if (!p.is_parsed()) {
            ASSERT_NE(p.get_error_text(), "") << text;
            ASSERT_EQ(c, none()) << text;
            continue;
        }
        ++parsed;
        p.build();
        // Some texts parse but cannot be built, such as ?=v with its empty first key, so they
        // count as parsed and not as built.
        if (p.get_text().empty()) continue;
        ++built;
        parser again(p.get_text());
        ASSERT_EQ(snapshot(again), qel::test::url::as_built(c)) << text << " -> " << p.get_text();
        // Needed besides the comparison, since a failed parse also shows default components and
        // could match an empty expectation.
        ASSERT_TRUE(again.is_parsed());
    }
    // The mix must reach both outcomes, or the test checks little.
    EXPECT_GT(parsed, 3000u);
    EXPECT_GT(built, 3000u);
}
