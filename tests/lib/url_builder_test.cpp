/*
 * Checks the writing half of the URL parser: components go in through setters or a start text,
 * build() turns them into text, and the result is compared with a fixed string or parsed again.
 * Parsing is lazy, so a start text is read on first access, and snapshot() both triggers that and
 * records the components. Table tests pin down exact texts and error messages. The random tests at
 * the end read built text back and compare it with as_built() of the earlier snapshot.
 */
#include <arpa/inet.h>

#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/url_parser.h"
#include "lib/url_test_support.h"

using Processing::QEL::Plugins::Lib::URL::parser;
using qel::test::url::as_built;
using qel::test::url::components;
using qel::test::url::snapshot;

namespace {

// Replaces the parser's own text with one made from its components, hence the non-const reference.
// An empty result means that the components do not fit together, or that there are none.
std::string built(parser& p) {
    p.build();
    return p.get_text();
}

// One row: make a parser from start, apply change, build, compare. An empty expected text means
// the build refuses the combination, such as a port with no host.
struct build_case {
    const char* name;
    std::string start;  // the text the parser is made from; empty for a default parser
    std::function<void(parser&)> change;
    std::string expected;
};

}  // namespace

TEST(UrlBuilder, BuildTable) {
    // With no change made, the parser is still unparsed when build() is called, so these rows also
    // show that build() reads the start text first.
    auto none = [](parser&) {};
    // Characters are escaped where they would read back as something else: /a%3Fb%25/c%2Fd is held
    // decoded as /a?b%/c/d, so ? and % are escaped again while the slash stays plain. IPvFuture
    // brackets are kept when the bare host would not read back with the same version: abc reads as
    // a name, version 0, and loses them, but 1234567 would read as IPv4.
    const build_case cases[] = {
        {"scheme and relative path", "", [](parser& p) { p.set_scheme("qel-app").set_path("/x/../y"); }, "qel-app:/y"},
        {"application name as path", "", [](parser& p) { p.set_scheme("qel-app").set_path("STUDIO (Cam 1)"); },
         "qel-app:STUDIO%20(Cam%201)"},
        {"colon in the first segment after a scheme", "",
         [](parser& p) { p.set_scheme("qel-app").set_path("STUDIO (a:b)"); }, "qel-app:STUDIO%20(a:b)"},
        {"colon in the first segment without a scheme", "", [](parser& p) { p.set_path("a:b"); }, ""},
        {"colon after the first segment", "", [](parser& p) { p.set_path("b/a:c"); }, "b/a:c"},
        {"user info escaped", "s://h", [](parser& p) { p.set_user_info("a b@:%"); }, "s://a%20b%40:%25@h"},
        {"ipv6 bracketed", "//[::1]:5", none, "//[::1]:5"},
        {"ipvfuture", "//[vA.x:Y]", none, "//[va.x:Y]"},
        {"ipvfuture 0 with a colon", "//[v0.a:b]", none, "//[v0.a:b]"},
        {"ipvfuture 0 that reads back as a name", "//[v0.abc]", none, "//abc"},
        {"ipvfuture 0 with an ipv4 shape", "//[v0.1234567]", none, "//[v0.1234567]"},
        {"ipvfuture 4 without an ipv4 shape", "//[v4.abc]", none, "//[v4.abc]"},
        {"http default port", "HTTP://h:80/", none, "http://h/"},
        {"https default port", "https://h:443", none, "https://h"},
        {"other port kept", "http://h:443", none, "http://h:443"},
        {"path escaped", "//h", [](parser& p) { p.set_path("/a b?#%\xC3"); }, "//h/a%20b%3F%23%25%C3"},
        {"decoded path escaped again", "/a%3Fb%25/c%2Fd", none, "/a%3Fb%25/c/d"},
        {"user info without host", "", [](parser& p) { p.set_user_info("u"); }, ""},
        {"port without host", "", [](parser& p) { p.set_port("1"); }, ""},
        {"relative path under a host", "//h", [](parser& p) { p.set_path("p"); }, ""},
        {"first query key empty", "?=v", none, ""},
        {"later query key empty", "?a&", none, ""},
        {"query escapes", "", [](parser& p) { p.add_query("a b", "x&y").add_query("k", "1+1"); }, "?a+b=x%26y&k=1%2B1"},
        {"query separators and kept characters", "",
         [](parser& p) { p.add_query("a=b;/?:@", "c=d;#\x01").add_query_key("e"); }, "?a%3Db%3B/?:@=c=d%3B%23%01&e"},
        {"semicolons read back as ampersands", "?a;b=1", none, "?a&b=1"},
        {"fragment escaped", "", [](parser& p) { p.set_fragment("a b#/?:@%"); }, "#a%20b%23/?:@%25"},
        {"everything", "S://u:p@Host:7/a/./b/?k=v#F", none, "s://u:p@host:7/a/b/?k=v#F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A default parser starts out parsed, while one made from an empty string does not, so the
        // two are kept apart.
        parser p = c.start.empty() ? parser() : parser(c.start);
        c.change(p);
        EXPECT_EQ(built(p), c.expected);
        // The flag stays down after a build, also in rows where nothing was changed or nothing
        // could be built, so it does not tell whether a build has run.
        EXPECT_FALSE(p.text_current());
    }
}

TEST(UrlBuilder, BuildKeepsATextThatFailsToParse) {
    parser p("#a#b");
    // The text is first parsed here, and the second # is not allowed inside a fragment. build()
    // reports that through the error text instead of throwing, and leaves the input in place.
    p.build();
    EXPECT_EQ(p.get_text(), "#a#b");
    EXPECT_FALSE(p.is_parsed());
    EXPECT_EQ(p.get_error_text(), "Fragment 'a#b' in '#a#b' is invalid");
}

namespace {

// One row: a setter call and either the message it must throw or a check on the accepted result. A
// row with an empty error needs a check, because the loop calls it without testing for null.
struct setter_case {
    const char* name;
    std::function<void(parser&)> set;
    std::string error;  // empty: accepted
    std::function<bool(parser&)> check = nullptr;
};

}  // namespace

TEST(UrlBuilder, SetterTable) {
    // Each is one character over its limit of 8000, 256 or 253. The lambdas capture them by
    // reference, so they have to outlive the table.
    const std::string long_path(8001, 'p'), long_text(257, 'x'), long_host(254, 'h');
    // Setters take decoded text: /a%2F/./b c loses its dot segment but keeps %2F as three plain
    // characters. The host setter looks at the characters: cafe holds only hexadecimal digits, so
    // it is tried as IPv6 and refused, while name stays a name even with a hint of 4. An empty
    // host sets the version to 255, the value for no host.
    const setter_case cases[] = {
        {"scheme", [](parser& p) { p.set_scheme("Qel-App+1.x"); }, "",
         [](parser& p) { return p.get_scheme() == "qel-app+1.x"; }},
        {"scheme digit", [](parser& p) { p.set_scheme("1x"); }, "Invalid scheme '1x'"},
        {"scheme empty", [](parser& p) { p.set_scheme(""); }, "Invalid scheme ''"},
        {"path limit", [](parser& p) { p.set_path(std::string(8000, 'p')); }, "",
         [](parser& p) { return p.get_path().size() == 8000; }},
        {"path too long", [&](parser& p) { p.set_path(long_path); },
         "Path is longer than 8000 characters '" + long_path + "'"},
        {"path not decoded", [](parser& p) { p.set_path("/a%2F/./b c"); }, "",
         [](parser& p) { return p.get_path() == "/a%2F/b c"; }},
        {"port", [](parser& p) { p.set_port("65535"); }, "", [](parser& p) { return p.get_port() == "65535"; }},
        {"port zero", [](parser& p) { p.set_port("0"); }, "", [](parser& p) { return p.get_port() == "0"; }},
        {"port cleared", [](parser& p) { p.set_port(""); }, "", [](parser& p) { return p.get_port().empty(); }},
        {"port too large", [](parser& p) { p.set_port("65536"); }, "Invalid port '65536'"},
        {"port leading zero", [](parser& p) { p.set_port("08"); }, "Invalid port '08'"},
        {"port sign", [](parser& p) { p.set_port("+1"); }, "Invalid port '+1'"},
        {"user info limit", [](parser& p) { p.set_user_info(std::string(256, 'u')); }, "",
         [](parser& p) { return p.get_user_info().size() == 256; }},
        {"user info too long", [&](parser& p) { p.set_user_info(long_text); },
         "User info is longer than 256 characters '" + long_text + "'"},
        {"fragment limit", [](parser& p) { p.set_fragment(std::string(256, 'f')); }, "",
         [](parser& p) { return p.get_fragment().size() == 256; }},
        {"fragment too long", [&](parser& p) { p.set_fragment(long_text); },
         "Fragment is longer than 256 characters '" + long_text + "'"},
        {"host too long", [&](parser& p) { p.set_host(long_host); },
         "Host is longer than 253 characters '" + long_host + "'"},
        {"host name", [](parser& p) { p.set_host("EXAMPLE-HOST"); }, "",
         [](parser& p) { return p.get_host() == "example-host" && p.get_ip_version() == 0; }},
        {"host name of 253", [](parser& p) { p.set_host(std::string(253, 'h')); }, "",
         [](parser& p) { return p.get_host().size() == 253; }},
        {"host ipv4", [](parser& p) { p.set_host("10.0.0.5"); }, "",
         [](parser& p) { return p.get_host() == "10.0.0.5" && p.get_ip_version() == 4; }},
        {"host ipv4 out of range", [](parser& p) { p.set_host("10.0.0.300"); }, "Invalid IPv4 address '10.0.0.300'"},
        {"host ipv6", [](parser& p) { p.set_host("::1"); }, "",
         [](parser& p) { return p.get_host() == "::1" && p.get_ip_version() == 6; }},
        {"host ipv6 canonical", [](parser& p) { p.set_host("FE80:0:0::1"); }, "",
         [](parser& p) { return p.get_host() == "fe80::1"; }},
        {"host hexadecimal name", [](parser& p) { p.set_host("cafe"); }, "Invalid IPv6 address 'cafe'"},
        {"host bad name", [](parser& p) { p.set_host("a b"); }, "Invalid host 'a b'"},
        {"host ipvfuture", [](parser& p) { p.set_host("AB:cd", 1); }, "",
         [](parser& p) { return p.get_host() == "AB:cd" && p.get_ip_version() == 1; }},
        {"host ipvfuture body", [](parser& p) { p.set_host("xyz", 1); }, "Invalid IPvFuture address 'xyz'"},
        {"host ipvfuture version", [](parser& p) { p.set_host("ab", 16); }, "Invalid IPvFuture address 'ab'"},
        {"host hint for a name", [](parser& p) { p.set_host("name", 4); }, "",
         [](parser& p) { return p.get_host() == "name" && p.get_ip_version() == 0; }},
        {"host empty", [](parser& p) { p.set_host(""); }, "",
         [](parser& p) { return p.get_host().empty() && p.get_ip_version() == 255; }},
        {"host from an address", [](parser& p) { p.set_host_ipv4(htonl(0xC0A80102)); }, "",
         [](parser& p) { return p.get_host() == "192.168.1.2" && p.get_ip_version() == 4; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parser p("ftp://u@old:21/x?k=v#f");
        // Has to come before the setter; it also forces the parse of the start text.
        components before = snapshot(p);
        if (c.error.empty()) {
            c.set(p);
            EXPECT_TRUE(c.check(p));
            continue;
        }
        try {
            c.set(p);
            ADD_FAILURE() << "accepted";
        } catch (const parser::parse_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // A refused value changes nothing: after port 65536 the port is still 21. The start text
        // fills in every component, so a stray change to one of them would show.
        EXPECT_EQ(snapshot(p), before);
    }
}

TEST(UrlBuilder, DefaultPortsFollowTheScheme) {
    parser p("ftp://h:80/");
    // Port 80 is an ordinary port under ftp. The scheme is folded to http before its default port
    // is considered, so 80 is dropped at this point.
    p.set_scheme("HTTP");
    EXPECT_EQ(p.get_scheme(), "http");
    EXPECT_EQ(p.get_port(), "");
    p.set_port("80");
    EXPECT_EQ(p.get_port(), "");
    p.set_port("443");
    EXPECT_EQ(p.get_port(), "443");
    // 443 was kept under http and becomes the default only now, so the scheme change clears it.
    p.set_scheme("https");
    EXPECT_EQ(p.get_port(), "");
    EXPECT_EQ(built(p), "https://h/");

    // An unchanged scheme leaves a parsed port alone; the build still drops it.
    parser q("http://h:80");
    q.set_scheme("http");
    EXPECT_EQ(q.get_port(), "80");
    EXPECT_EQ(built(q), "http://h");
}

TEST(UrlBuilder, TextCurrentOnlyUntilAChange) {
    parser p;
    ASSERT_TRUE(p.text_current());
    // Equal values are not stored.
    p.set_path("").set_query({}).set_host("");
    EXPECT_TRUE(p.text_current());
    p.set_fragment("f");
    EXPECT_FALSE(p.text_current());

    // clear_query() on an empty list and edit_query() lower the flag even though no value changes;
    // edit_query() hands out the list itself, so later writes go through no setter.
    for (const auto& change : std::vector<std::function<void(parser&)>>{
             [](parser& p) { p.clear_query(); }, [](parser& p) { p.edit_query(); },
             [](parser& p) { p.add_query_key("k"); }, [](parser& p) { p.set_scheme("s"); },
             [](parser& p) { p.set_host("h"); }}) {
        parser fresh;
        change(fresh);
        EXPECT_FALSE(fresh.text_current());
    }
    // Braces are needed: with parentheses this would declare a function.
    parser empty{std::string()};
    empty.build();
    EXPECT_FALSE(empty.text_current());
}

TEST(UrlBuilder, QueryAccess) {
    parser p("?a=1&b=2");
    EXPECT_EQ(p.query_entry_const(1), parser::query_pair("b", "2"));
    // query_entry() and edit_query() give access to the stored list, so these writes reach the
    // build directly. The entry c has an empty value and is written as a bare key, with no equals
    // sign.
    p.query_entry(0).second = "x";
    p.edit_query().emplace_back("c", "");
    p.add_query_entry({"d", "4"});
    EXPECT_EQ(built(p), "?a=x&b=2&c&d=4");

    p.set_query({{"z", "9"}});
    EXPECT_EQ(p.get_query(), (parser::query_list{{"z", "9"}}));
    p.clear_query();
    EXPECT_TRUE(p.get_query().empty());

    parser two("?a&b");
    try {
        two.query_entry(5);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Invalid parser query index (5)");
    }
    EXPECT_THROW(two.query_entry_const(2), std::out_of_range);
}

TEST(UrlBuilder, DebugString) {
    auto dump = [](parser& p) {
        std::ostringstream out;
        p.debug_string(out);
        return out.str();
    };
    parser simple;
    simple.set_scheme("s").set_path("/p");
    EXPECT_EQ(dump(simple), "parser:{parser(s:/p) scheme(s) path(/p)}");

    parser full("HTTP://u@H:1/p?a=1&b#f");
    EXPECT_EQ(dump(full),
              "parser:{parser(http://u@h:1/p?a=1&b#f) scheme(http) user_info(u) host(h) IPv(0) port(1) path(/p) "
              "query(<key(a) val(1)> <key(b) val()>)fragment(f) }");

    // Two slashes give a host that is present but empty, version 0, so it is printed. In the first
    // dump the version is 255 and there is no host part.
    parser empty_authority("//");
    EXPECT_EQ(dump(empty_authority), "parser:{parser() host() IPv(0)}");
}

// Valid texts built from random components read back as the same components,
// and building again gives the same text.
TEST(UrlBuilder, ParseBuildParseIsStable) {
    qel::test::url::uri_generator generate(1214);
    for (int i = 0; i < 20000; ++i) {
        std::string text = generate.next();
        parser first(text);
        // Taken before is_parsed() is asked, because reading the components is what runs the
        // parse.
        components c = snapshot(first);
        ASSERT_TRUE(first.is_parsed()) << text << ": " << first.get_error_text();
        std::string once = built(first);
        ASSERT_TRUE(!once.empty() || as_built(c) == components{}) << text;

        parser second(once);
        ASSERT_EQ(snapshot(second), as_built(c)) << text << " -> " << once << ": " << second.get_error_text();
        ASSERT_EQ(built(second), once) << text;
    }
}

// Setters given random values either refuse them and change nothing, or the
// result builds into a text that reads back the same (or builds nothing when
// the components do not fit together).
TEST(UrlBuilder, RandomSetterValues) {
    std::mt19937 rng(5);
    auto random_text = [&](std::size_t max) {
        static constexpr char pool[] = "aZ09.:/?#[]@%+ &;=-_~v";
        std::string s;
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, max)(rng);
        // On average seven characters in eight come from the pool; the others are any byte, zero
        // included. The - 1 keeps the pool's terminating zero out.
        for (std::size_t i = 0; i < n; ++i)
            s += (rng() % 8) ? pool[rng() % (sizeof pool - 1)] : static_cast<char>(rng() % 256);
        return s;
    };
    std::size_t readable = 0;
    for (int i = 0; i < 5000; ++i) {
        parser p(i % 2 ? "s://h/p" : "");
        for (int step = 0; step < 4; ++step) {
            components before = snapshot(p);
            try {
                switch (rng() % 8) {
                    case 0:
                        p.set_scheme(random_text(6));
                        break;
                    case 1:
                        // Versions run from 0 to 19, so the setter also meets 16 and above, which
                        // it refuses for IPvFuture.
                        p.set_host(random_text(12), static_cast<std::uint8_t>(rng() % 20));
                        break;
                    case 2:
                        p.set_port(std::to_string(rng() % 70000));
                        break;
                    case 3:
                        p.set_user_info(random_text(8));
                        break;
                    case 4:
                        p.set_path(random_text(16));
                        break;
                    case 5:
                        p.set_fragment(random_text(8));
                        break;
                    case 6:
                        p.add_query(random_text(6), random_text(6));
                        break;
                    default:
                        p.set_host_ipv4(static_cast<std::uint32_t>(rng()));
                        break;
                }
            } catch (const parser::parse_error&) {
                ASSERT_EQ(snapshot(p), before);
            }
        }
        components c = snapshot(p);
        std::string text = built(p);
        // Empty text is a fair outcome here, for instance after a port was set with no host or the
        // first query key came out empty.
        if (text.empty()) continue;
        ++readable;
        parser again(text);
        ASSERT_EQ(snapshot(again), as_built(c)) << text;
    }
    // Rounds that build nothing are skipped above, so this floor makes sure that enough texts were
    // really read back.
    EXPECT_GT(readable, 1000u);
}
