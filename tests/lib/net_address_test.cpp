/*
 * Checks how text becomes addresses, ports, subnets and multicast records, and how these become
 * text again. Tables of literals go through a parser and come back as printed text, so that one
 * comparison covers address, zone and port; random byte strings then probe the parsers' bounds.
 * Bodies that need the resolver or interfaces of their own run through run_in_netns and report
 * back as a string, empty when their checks held. Expected zone texts depend on the index of lo,
 * which is read at run time. IPv4 addresses held as integers are in network order, hence the htonl
 * around the constants.
 */
#include "lib/net_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fork_child.h"
#include "support/netns_child.h"

// Any text that is no address literal makes these parsers ask the resolver,
// which could send a query to the machine's name server. Such cases run only
// in a network namespace of their own, where there is no route to any server.

namespace {

using asio::ip::make_address;

// Sets the address alone, scope id included; the records in the locality rows differ in nothing
// else.
interface_record rec(const char* address) {
    interface_record r;
    r.address = make_address(address);
    return r;
}

// Zone text expected where a scope is printed by interface name. Rows whose scope is printed as a
// number use std::to_string on the same index instead.
std::string lo_name_or_index(unsigned index) { return index != 0 ? "lo" : "0"; }

// Sets the scope as a number after parsing, so a row can pair any IPv6 address with any scope,
// even an index no interface has. An IPv4 text would throw in to_v6.
asio::ip::address v6_scoped(const char* text, unsigned long scope) {
    asio::ip::address_v6 v6 = make_address(text).to_v6();
    v6.scope_id(scope);
    return v6;
}

// The strings are owned, not pointers, because some rows are put together at run time from the
// zone text of lo.
struct host_port_row {
    std::string text;
    std::uint16_t default_port;
    std::string expected;  // sockaddr_to_string of the result
};

// Random bytes over an alphabet of address characters (NUL included), on the
// heap at their exact size so that an over-read shows under ASan.
std::vector<char> random_text(std::mt19937& rng, std::size_t max_length) {
    // A std::string built from a literal stops at its terminator, so the NUL has to be appended
    // for it to be drawn like the other 29 characters.
    static const std::string alphabet = std::string("0123456789.:%/,[]abcdeflo -+x") + '\0';
    // Lengths run from 0 to max_length inclusive, so the parsers also get an empty range, whose
    // data pointer may be null.
    std::vector<char> text(rng() % (max_length + 1));
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    return text;
}

// Returns the first mismatch as text instead of using gtest macros, so the same check serves both
// a plain test, which compares the result with "", and a namespace body, which returns it as its
// own failure.
std::string check_host_port_rows(const std::vector<host_port_row>& rows) {
    for (const auto& r : rows) {
        const std::string got = sockaddr_to_string(parse_host_port_text(r.text, r.default_port));
        if (got != r.expected) return "'" + r.text + "' gave " + got + ", expected " + r.expected;
    }
    return {};
}

}  // namespace

TEST(NetAddress, Texts) {
    EXPECT_EQ(native_url_prefix, "qel://");
    EXPECT_EQ(multicast_type_video_low, "vmclq");
    EXPECT_EQ(multicast_type_video_high, "vmchq");
    EXPECT_EQ(multicast_type_audio, "amc");
}

TEST(NetAddress, AddressIsLocal) {
    struct row {
        const char* address;
        std::vector<interface_record> interfaces;
        bool expected;
    };
    const std::vector<row> rows = {
        {"127.0.0.5", {}, true},
        {"127.255.255.255", {}, true},
        {"::1", {}, true},
        {"::ffff:127.0.0.1", {}, false},
        {"0.0.0.0", {}, false},
        {"0.0.0.0", {rec("0.0.0.0")}, true},
        {"10.0.0.1", {rec("0.0.0.0")}, false},
        {"10.0.0.1", {rec("192.168.1.2"), rec("10.0.0.1")}, true},
        {"10.0.0.2", {rec("10.0.0.1")}, false},
        {"fe80::1%2", {rec("fe80::1%2")}, true},
        {"fe80::1%3", {rec("fe80::1%2")}, false},
        {"::ffff:10.0.0.1", {rec("10.0.0.1")}, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(address_is_local(make_address(r.address), r.interfaces), r.expected) << r.address;
    }
    EXPECT_TRUE(ipv4_is_local(htonl(0x0a000001), {rec("10.0.0.1")}));
    EXPECT_TRUE(ipv4_is_local(htonl(0x7f000001), {}));
    EXPECT_FALSE(ipv4_is_local(htonl(0x0a000002), {rec("10.0.0.1")}));
}

// IPv6 addresses are put in brackets so that the port's colon stands apart, and a scope of 0
// prints no zone. Link-local unicast (fe80::/10) and link-local multicast (ff02) name the
// interface; other addresses print the number. febf::1 is still inside fe80::/10 and fec0::1 just
// past it, so that pair pins the edge of the range. Index 4000000 belongs to no interface and
// stays a number. The port is a plain int, printed even when it is -1.
TEST(NetAddress, EndpointToString) {
    const unsigned lo = if_nametoindex("lo");
    struct row {
        asio::ip::address address;
        int port;
        std::string expected;
    };
    const std::vector<row> rows = {
        {make_address("192.168.0.5"), 5961, "192.168.0.5:5961"},
        {make_address("0.0.0.0"), 0, "0.0.0.0:0"},
        {make_address("10.0.0.1"), -1, "10.0.0.1:-1"},
        {v6_scoped("2001:db8::1", 7), 80, "[2001:db8::1%7]:80"},
        {v6_scoped("2001:db8:0:0:0:0:0:1", 0), 80, "[2001:db8::1]:80"},
        {make_address("::1"), 1, "[::1]:1"},
        {make_address("::ffff:1.2.3.4"), 5, "[::ffff:1.2.3.4]:5"},
        {v6_scoped("fe80::1", lo), 5960, "[fe80::1%" + lo_name_or_index(lo) + "]:5960"},
        {v6_scoped("febf::1", lo), 5960, "[febf::1%" + lo_name_or_index(lo) + "]:5960"},
        {v6_scoped("ff02::1", lo), 5960, "[ff02::1%" + lo_name_or_index(lo) + "]:5960"},
        {v6_scoped("ff05::1", lo), 5960, "[ff05::1%" + std::to_string(lo) + "]:5960"},
        {v6_scoped("fec0::1", lo), 5960, "[fec0::1%" + std::to_string(lo) + "]:5960"},
        {v6_scoped("fe80::1", 4000000), 5960, "[fe80::1%4000000]:5960"},
    };
    for (const auto& r : rows) EXPECT_EQ(endpoint_to_string(r.address, r.port), r.expected);
}

// Port and IPv4 address are stored in network order and must be swapped back for printing:
// 0xc0a80105 is 192.168.1.5.
TEST(NetAddress, SockaddrToString) {
    socket_address v4{};
    v4.v4.sin_family = AF_INET;
    v4.v4.sin_port = htons(5960);
    v4.v4.sin_addr.s_addr = htonl(0xc0a80105);
    EXPECT_EQ(sockaddr_to_string(v4), "192.168.1.5:5960");

    socket_address v6{};
    v6.v6.sin6_family = AF_INET6;
    v6.v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &v6.v6.sin6_addr);
    // Unlike the port, the scope id is in host order, and inet_pton does not fill it. The address
    // is global, so the zone prints as 9 and not as a name.
    v6.v6.sin6_scope_id = 9;
    EXPECT_EQ(sockaddr_to_string(v6), "[2001:db8::1%9]:80");

    // Any family but IPv4 is read as IPv6.
    socket_address zero{};
    EXPECT_EQ(sockaddr_to_string(zero), "[::]:0");
    // The any address must carry the IPv4 family: with the family left at 0 it would print like
    // the zeroed value above.
    EXPECT_EQ(sockaddr_to_string(any_socket_address()), "0.0.0.0:0");
}

TEST(NetAddress, ParseHostPortLiterals) {
    const unsigned lo = if_nametoindex("lo");
    const std::string lo_zone = lo_name_or_index(lo);
    const std::vector<host_port_row> rows = {
        {"10.1.2.3:7000", 5959, "10.1.2.3:7000"},
        {"10.1.2.3", 5959, "10.1.2.3:5959"},
        {"10.1.2.3:abc", 5959, "0.0.0.0:0"},
        {"10.1.2.3:", 5959, "10.1.2.3:5959"},
        {"10.1.2.3:99999999999", 5959, "0.0.0.0:0"},
        {"10.1.2.3: +7000x", 5959, "0.0.0.0:0"},
        {"10.1.2.3:65535", 5959, "10.1.2.3:65535"},
        {"10.1.2.3:0", 5959, "0.0.0.0:0"},
        {"10.1.2.3:70000", 5959, "0.0.0.0:0"},
        {"10.1.2.3:-5", 5959, "0.0.0.0:0"},
        {":5000", 5959, "0.0.0.0:0"},
        {"::1:5960", 5959, "[::1]:5960"},
        {"fe80::1%lo:5960", 5959, "[fe80::1%" + lo_zone + "]:5960"},
        {"fe80::1%7:5960", 5959, "[fe80::1%7]:5960"},
        {"fe80::1%no-such-if:5960", 5959, "[fe80::1]:5960"},
        {"2001:db8::1%12:80", 5959, "[2001:db8::1%12]:80"},
        {"2001:db8::1%lo:80", 5959, "[2001:db8::1]:80"},
    };
    EXPECT_EQ(check_host_port_rows(rows), "");

    // Checks the raw fields because the printed form cannot show the flow info. The default port 1
    // plays no part, as the text has its own.
    socket_address v6 = parse_host_port_text("2001:db8::1%12:80", 1);
    EXPECT_EQ(v6.v6.sin6_family, AF_INET6);
    EXPECT_EQ(v6.v6.sin6_flowinfo, 0u);
    EXPECT_EQ(v6.v6.sin6_scope_id, 12u);

    // The empty text is the any address with port 0, not the default port.
    EXPECT_EQ(sockaddr_to_string(parse_host_port("", 5959)), "0.0.0.0:0");
    EXPECT_EQ(sockaddr_to_string(parse_host_port("10.1.2.3", 5960)), "10.1.2.3:5960");
}

// No default port exists here, and success is the return value. The port output is written as soon
// as a colon is found: 0 when the port is bad, and the parsed number when only the host fails, as
// with ":5960".
TEST(NetAddress, ParseIpv4PortLiterals) {
    struct row {
        const char* text;
        bool ok;
        std::uint32_t address;  // host order; checked only on success
        std::uint16_t port;
    };
    const std::vector<row> rows = {
        {"10.1.2.3:5960", true, 0x0a010203, 5960},
        {"10.1.2.3:5960abc", false, 0, 0},
        {"10.1.2.3:65535", true, 0x0a010203, 65535},
        {"10.1.2.3:0", false, 0, 0},
        {"10.1.2.3:x", false, 0, 0},
        {"10.1.2.3:65536", false, 0, 0},
        {"10.1.2.3:65537", false, 0, 0},
        {"10.1.2.3:-1", false, 0, 0},
        {"10.1.2.3:99999999999999999999", false, 0, 0},
        {":5960", false, 0, 5960},
    };
    for (const auto& r : rows) {
        std::uint32_t address = 0;
        // Starts at 1 so that a port written as 0 can be told from one left alone.
        std::uint16_t port = 1;
        EXPECT_EQ(parse_ipv4_port(r.text, address, port), r.ok) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
        if (r.ok) {
            EXPECT_EQ(address, htonl(r.address)) << r.text;
        }
    }
    // With no colon both outputs must keep this start value, so callers cannot read a port from
    // them.
    std::uint32_t address = 7;
    std::uint16_t port = 7;
    EXPECT_FALSE(parse_ipv4_port("10.1.2.3", address, port));
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(port, 7u) << "without a colon nothing is written";
}

TEST(NetAddress, ParseSubnetList) {
    struct row {
        const char* text;
        std::vector<std::string> expected;  // "address/netmask"
    };
    const std::vector<row> rows = {
        {"10.0.0.0/8,192.168.1.0/24", {"10.0.0.0/255.0.0.0", "192.168.1.0/255.255.255.0"}},
        {"10.0.0.0/8, 192.168.1.0/24", {"10.0.0.0/255.0.0.0"}},
        {"", {}},
        {",,10.0.0.1,", {"10.0.0.1/255.255.255.255"}},
        {"bad,10.1.2.3/16,also/bad,0.0.0.0/0", {"10.1.2.3/255.255.0.0", "0.0.0.0/0.0.0.0"}},
        {"10.0.0.0/8;192.168.1.0/24", {"10.0.0.0/255.0.0.0"}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> got;
        for (const subnet_entry& e : parse_subnet_list(r.text)) {
            EXPECT_TRUE(e.address.is_v4() && e.netmask.is_v4());
            got.push_back(e.address.to_string() + "/" + e.netmask.to_string());
        }
        EXPECT_EQ(got, r.expected) << r.text;
    }
}

TEST(NetAddress, ParseMulticastStreamInfo) {
    const unsigned lo = if_nametoindex("lo");
    struct row {
        std::string text;
        std::uint32_t id;
        std::string address;  // expected address_text
        int port;
        std::string id_text;
    };
    const std::vector<row> rows = {
        {"239.255.7.9:5500", 42, "239.255.7.9:5500", 5500, "42"},
        {"239.255.7.9", 1, "239.255.7.9:0", 0, "1"},
        {"239.255.7.9:abc", 1, "0.0.0.0:0", 0, "1"},
        {"239.255.7.9:65535", 1, "239.255.7.9:65535", 65535, "1"},
        {"[ff15::1]:5500", 7, "0.0.0.0:5500", 5500, "7"},
        {"ff15::1%3:5500", 7, "[ff15::1%3]:5500", 5500, "7"},
        {"ff02::1%lo:5500", 7, "[ff02::1%" + lo_name_or_index(lo) + "]:5500", 5500, "7"},
        {"", 4294967295u, "0.0.0.0:0", 0, "4294967295"},
        {"not an address:5000", 0, "0.0.0.0:5000", 5000, "0"},
        {" 239.255.7.9:5500", 0, "0.0.0.0:5500", 5500, "0"},
        {std::string("239.1.1.1\0:5000", 15), 0, "0.0.0.0:5000", 5000, "0"},
        // Ports no socket can have refuse the whole text.
        {"239.1.1.1:65536", 0, "0.0.0.0:0", 0, "0"},
        {"239.1.1.1:-1", 0, "0.0.0.0:0", 0, "0"},
        {"239.1.1.1:99999999999999999999", 0, "0.0.0.0:0", 0, "0"},
    };
    for (const auto& r : rows) {
        const multicast_stream_info info = parse_multicast_stream_info(r.text.data(), r.text.size(), r.id);
        EXPECT_EQ(info.address_text, r.address) << r.text;
        EXPECT_EQ(info.port, r.port) << r.text;
        EXPECT_EQ(info.id, r.id) << r.text;
        EXPECT_EQ(info.id_text, r.id_text) << r.text;
        // address_text must describe the parsed fields, not echo the input, so it is rebuilt here
        // from address and port.
        EXPECT_EQ(info.address_text, endpoint_to_string(info.address, info.port)) << r.text;
    }
    const multicast_stream_info info = parse_multicast_stream_info_string("239.255.7.9:5500", 42);
    EXPECT_EQ(info.address, make_address("239.255.7.9"));
    EXPECT_EQ(info.port, 5500);
    // A null pointer counts as empty text even with a length of 12.
    EXPECT_EQ(parse_multicast_stream_info(nullptr, 12, 3).address_text, "0.0.0.0:0");
}

// Announcements come from other machines: any bytes must give a well-formed
// record without touching memory outside the text.
TEST(NetAddress, RandomTextsParseCleanly) {
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(20261214);
    for (int i = 0; i < 20000; ++i) {
        const std::vector<char> exact = random_text(rng, 48);
        const multicast_stream_info info = parse_multicast_stream_info(exact.data(), exact.size(), 5);
        ASSERT_TRUE(info.port >= 0 && info.port <= 65535) << std::string(exact.begin(), exact.end());
        ASSERT_EQ(info.address_text, endpoint_to_string(info.address, info.port));
        for (const subnet_entry& e : parse_subnet_list(std::string_view(exact.data(), exact.size())))
            ASSERT_TRUE(e.address.is_v4() && e.netmask.is_v4());
        std::uint32_t address = 0;
        std::uint32_t netmask = 0;
        // The result is ignored: random text may or may not parse, and the point is that the call
        // stays within its range.
        parse_ipv4_cidr(std::string_view(exact.data(), exact.size()), address, netmask);
    }
}

TEST(NetAddressNetns, NamesAreResolvedWithoutLeavingTheNamespace) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        // "localhost" comes from the hosts file; every other name fails
        // because the name server cannot be reached from here.
        const auto started = std::chrono::steady_clock::now();
        const std::vector<host_port_row> rows = {
            {"localhost:7000", 5959, "127.0.0.1:7000"},
            {"localhost", 5959, "127.0.0.1:5959"},
            {"no-such-host.invalid:7000", 5959, "0.0.0.0:0"},
            {"no-such-host.invalid", 5959, "0.0.0.0:0"},
            {"fe80::1", 5959, "0.0.0.0:0"},
            {"[::1]:5960", 5959, "0.0.0.0:0"},
            {"10.1.2.3 :7000", 5959, "0.0.0.0:0"},
        };
        if (auto failed = check_host_port_rows(rows); !failed.empty()) return failed;

        std::uint32_t address = 0;
        std::uint16_t port = 0;
        QEL_CHILD_CHECK(parse_ipv4_port("localhost:80", address, port) && address == htonl(INADDR_LOOPBACK) &&
                        port == 80);
        // Cleared because the lookup before left the loopback address in it; the next check wants
        // a failed lookup to leave 0 while the port is still written.
        address = 0;
        QEL_CHILD_CHECK(!parse_ipv4_port("no-such-host.invalid:81", address, port) && port == 81 && address == 0);
        // If the host were cut at the NUL, it would read "localhost" and resolve.
        QEL_CHILD_CHECK(!parse_ipv4_port(std::string_view("localhost\0x:80", 13), address, port));
        // Bounds the time of all lookups together, so a resolver that waits out long timeouts
        // fails the test.
        QEL_CHILD_CHECK(std::chrono::steady_clock::now() - started < std::chrono::seconds(20));
        return {};
    }));
}

TEST(NetAddressNetns, ScopeNamesAndLocalSubnets) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        auto failed = qel::test::run_commands({
            "ip link add eth1 type veth peer name eth2",
            "ip addr add 10.1.0.1/24 dev eth1",
            "ip addr add 10.1.0.2/24 dev eth1 label eth1:7",
            "ip link set eth1 up",
        });
        if (!failed.empty()) return failed;
        // Interface indexes belong to a namespace, so this one must be read inside it.
        const unsigned eth1 = if_nametoindex("eth1");
        QEL_CHILD_CHECK(eth1 != 0);

        QEL_CHILD_CHECK(endpoint_to_string(v6_scoped("fe80::1", eth1), 5960) == "[fe80::1%eth1]:5960");
        QEL_CHILD_CHECK(endpoint_to_string(v6_scoped("ff02::1", eth1), 5960) == "[ff02::1%eth1]:5960");
        QEL_CHILD_CHECK(endpoint_to_string(v6_scoped("2001:db8::1", eth1), 5960) ==
                        "[2001:db8::1%" + std::to_string(eth1) + "]:5960");
        // The zone name must turn into the index and back into the same name when printed.
        const socket_address parsed = parse_host_port_text("fe80::1%eth1:5960", 5959);
        QEL_CHILD_CHECK(parsed.v6.sin6_family == AF_INET6 && parsed.v6.sin6_scope_id == eth1 &&
                        ntohs(parsed.v6.sin6_port) == 5960);
        QEL_CHILD_CHECK(sockaddr_to_string(parsed) == "[fe80::1%eth1]:5960");
        QEL_CHILD_CHECK(parse_multicast_stream_info_string("ff02::1%eth1:5500", 1).address_text ==
                        "[ff02::1%eth1]:5500");

        const std::vector<subnet_entry> subnets = parse_subnet_list("10.1.0.1/32,10.9.9.9,0.0.0.0/0,10.1.0.2/24");
        QEL_CHILD_CHECK(subnets.size() == 4);
        std::vector<std::string> kept;
        for (const subnet_entry& e : filter_local_addresses(subnets)) kept.push_back(e.address.to_string());
        QEL_CHILD_CHECK(kept == (std::vector<std::string>{"10.1.0.1", "10.1.0.2"}));
        return {};
    }));
}

// Texts from configuration reach the resolver; random ones must neither crash
// nor hang it.
TEST(NetAddressNetns, RandomHostPortTextsParseCleanly) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        std::mt19937 rng(7);
        for (int i = 0; i < 1000; ++i) {
            const std::vector<char> exact = random_text(rng, 32);
            const std::string_view view(exact.data(), exact.size());
            const socket_address a = parse_host_port(view, 5959);
            // Even a refused text must give a usable family, since callers pass the result on as a
            // socket address.
            QEL_CHILD_CHECK(a.generic.sa_family == AF_INET || a.generic.sa_family == AF_INET6);
            std::uint32_t address = 0;
            std::uint16_t port = 0;
            parse_ipv4_port(view, address, port);
        }
        return {};
    }));
}
