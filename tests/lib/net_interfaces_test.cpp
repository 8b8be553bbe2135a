/*
 * Checks the selection rules over lists of interface records and the enumeration that produces
 * such lists. The first tests feed hand-built records to the filters and matchers and compare the
 * addresses that come out, order included. The enumeration is tested loosely on the machine at
 * hand, then exactly in network namespaces that are set up with ip commands. There the setup must
 * come before the first enumeration, and a failed command or check ends the body with its text.
 * Records hold addresses as asio values, while the flat IPv4 lists hold integers in network order.
 */
#include "lib/net_interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fork_child.h"
#include "support/netns_child.h"

namespace {

using asio::ip::make_address;

// The two addresses differ in their last byte only, so a comparison has to cover all six bytes to
// tell them apart.
const std::vector<std::uint8_t> mac_a{0x02, 0, 0, 0, 0, 0x0a};
const std::vector<std::uint8_t> mac_b{0x02, 0, 0, 0, 0, 0x0b};
// An empty vector stands for an interface without a hardware address, such as a tunnel.
const std::vector<std::uint8_t> no_mac{};

// The default rates and kind equal those that get_local_interfaces gives its records, so a record
// built from an address alone passes through the rate filter like an enumerated one.
interface_record rec(const char* address, std::vector<std::uint8_t> mac = no_mac, std::uint64_t rate_a = 125000000,
                     std::uint64_t rate_b = 125000000, std::uint32_t kind = 2) {
    interface_record r;
    r.address = make_address(address);
    // The mask takes the family of the address, which must therefore be set first. Tests that need
    // mixed families overwrite the mask afterwards.
    r.netmask = make_address(r.address.is_v4() ? "255.255.255.0" : "::");
    r.hardware_address = std::move(mac);
    r.rate_a = rate_a;
    r.rate_b = rate_b;
    r.kind = kind;
    return r;
}

// Keeps the list order, so comparisons through it check the order of the results as well as their
// content.
std::vector<std::string> addresses_of(const std::vector<interface_record>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.address.to_string());
    return out;
}

// Does no masking and accepts either family, so a row can hold host bits or an IPv6 part that must
// throw.
subnet_entry subnet(const char* address, const char* netmask) { return {make_address(address), make_address(netmask)}; }

// Expects network order, as inet_ntop does. The buffer fits the longest text, 15 characters and
// the terminator.
std::string dotted(std::uint32_t network_order) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = network_order;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

}  // namespace

// This record is made up rather than read from the system: index 0 is no real interface index,
// which tells it from an enumerated record of lo.
TEST(NetInterfaces, LoopbackRecord) {
    const interface_record r = interface_loopback_record();
    EXPECT_EQ(r.address, make_address("127.0.0.1"));
    EXPECT_EQ(r.netmask, make_address("255.0.0.0"));
    EXPECT_TRUE(r.hardware_address.empty());
    EXPECT_EQ(r.rate_a, 125000000u);
    EXPECT_EQ(r.rate_b, 125000000u);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.index, 0u);
}

// The filter works in stages: balance of the two rates, then kind, then speed. A stage that would
// remove every record is skipped, so a non-empty input gives a non-empty result. Balance comes
// before kind: of an unbalanced kind 2 record and a balanced kind 1 record the latter stays,
// because after the first stage the kind stage has nothing else to keep.
TEST(NetInterfaces, FilterByRate) {
    struct row {
        const char* what;
        std::vector<interface_record> input;
        std::vector<std::string> expected;
    };
    // In the four-record row the first has a ratio of 10, the second is kind 1, and the fourth has
    // a hundredth of the best rate, so only the third is left. The last row pins the speed limit
    // at an eleventh of the capped top rate: 909090910 times 11 is just above 10,000,000,000 and
    // 909090909 times 11 just below. Without the cap, the first record's 100000000000 would push
    // out both.
    const std::vector<row> rows = {
        {"empty", {}, {}},
        {"records as built pass every stage", {rec("10.0.0.1"), rec("10.0.0.2")}, {"10.0.0.1", "10.0.0.2"}},
        {"all kind 1 are kept when nothing else remains",
         {rec("10.0.0.1", no_mac, 1000, 1000, 1), rec("10.0.0.2", no_mac, 1000, 1000, 1)},
         {"10.0.0.1", "10.0.0.2"}},
        {"unbalanced, kind 1 and slow records are set aside",
         {rec("10.0.0.1", no_mac, 1000000000, 100000000), rec("10.0.0.2", no_mac, 1000000000, 1000000000, 1),
          rec("10.0.0.3", no_mac, 1000000000, 1000000000), rec("10.0.0.4", no_mac, 10000000, 10000000)},
         {"10.0.0.3"}},
        {"kind 1 records that are balanced win over unbalanced kind 2",
         {rec("10.0.0.1", no_mac, 400, 100), rec("10.0.0.2", no_mac, 100, 100, 1)},
         {"10.0.0.2"}},
        {"ratios of exactly 4 and 1/4 are unbalanced; when all fail all stay",
         {rec("10.0.0.1", no_mac, 400, 100), rec("10.0.0.2", no_mac, 100, 400)},
         {"10.0.0.1", "10.0.0.2"}},
        {"a zero second rate is unbalanced",
         {rec("10.0.0.1", no_mac, 100, 0), rec("10.0.0.2", no_mac, 100, 101)},
         {"10.0.0.2"}},
        {"the fastest rate counts only up to 10 Gb/s",
         {rec("10.0.0.1", no_mac, 100000000000, 100000000000), rec("10.0.0.2", no_mac, 909090910, 909090910),
          rec("10.0.0.3", no_mac, 909090909, 909090909)},
         {"10.0.0.1", "10.0.0.2"}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(addresses_of(interfaces_filter_by_rate(r.input)), r.expected) << r.what;
    }
}

// Duplicates are judged by hardware address, not by IP address, and two empty ones count as equal.
// The order matters for loopback: a 127/8 record is not tested against those before it, but later
// records are tested against it. The same two records therefore give false with loopback last and
// true with loopback first.
TEST(NetInterfaces, HaveDuplicate) {
    struct row {
        const char* what;
        std::vector<interface_record> input;
        bool expected;
    };
    const std::vector<row> rows = {
        {"empty", {}, false},
        {"one record", {rec("10.0.0.1")}, false},
        {"distinct hardware addresses", {rec("10.0.0.1", mac_a), rec("10.0.0.2", mac_b)}, false},
        {"an alias repeats its parent's",
         {rec("10.0.0.1", mac_a), rec("10.0.1.1", mac_b), rec("10.0.0.2", mac_a)},
         true},
        {"two tunnels without hardware address", {rec("10.0.0.1"), rec("10.0.1.1")}, true},
        {"a later loopback record is not a duplicate", {rec("10.0.0.1"), interface_loopback_record()}, false},
        {"a later 127/8 alias is not either", {rec("10.0.0.1"), rec("127.0.0.2")}, false},
        {"a later tunnel repeats an earlier loopback", {interface_loopback_record(), rec("10.0.0.1")}, true},
        {"a MAC prefix is not equal", {rec("10.0.0.1", mac_a), rec("10.0.0.2", {0x02, 0, 0, 0, 0})}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(interfaces_have_duplicate(r.input), r.expected) << r.what;
}

// A match needs the same family, address and scope id, so the IPv4-mapped form of a listed address
// is not found.
TEST(NetInterfaces, ContainAddress) {
    const std::vector<interface_record> plain = {rec("10.0.0.1"), rec("fe80::1%5")};
    EXPECT_TRUE(interfaces_contain_address(make_address("10.0.0.1"), plain));
    EXPECT_FALSE(interfaces_contain_address(make_address("10.0.0.2"), plain));
    EXPECT_FALSE(interfaces_contain_address(make_address("::ffff:10.0.0.1"), plain)) << "v4 and v6 never equal";
    EXPECT_TRUE(interfaces_contain_address(make_address("fe80::1%5"), plain));
    EXPECT_FALSE(interfaces_contain_address(make_address("fe80::1%6"), plain)) << "scope ids must match";
    EXPECT_FALSE(interfaces_contain_address(make_address("10.0.0.1"), {}));

    // A record with the any address of either family matches every query here, even one of the
    // other family. It stands second in the list, so the search must go past the first record that
    // does not match.
    for (const char* any : {"0.0.0.0", "::"}) {
        const std::vector<interface_record> with_any = {rec("10.0.0.1"), rec(any)};
        for (const char* query : {"192.0.2.7", "2001:db8::1", "0.0.0.0"})
            EXPECT_TRUE(interfaces_contain_address(make_address(query), with_any)) << any << " vs " << query;
    }
}

TEST(NetInterfaces, SubnetContains) {
    interface_record r = rec("192.168.1.20");
    EXPECT_TRUE(interface_subnet_contains(r, make_address("192.168.1.200")));
    EXPECT_FALSE(interface_subnet_contains(r, make_address("192.168.2.20")));
    r.netmask = make_address("0.0.0.0");
    EXPECT_TRUE(interface_subnet_contains(r, make_address("8.8.4.4")));

    // IPv6 in the query, the mask or the record's address throws instead of answering false, so
    // callers with mixed lists must sort out the families first. The three checks cover one
    // position each.
    EXPECT_THROW(interface_subnet_contains(rec("192.168.1.20"), make_address("::1")), asio::ip::bad_address_cast);
    interface_record v6_mask = rec("192.168.1.20");
    v6_mask.netmask = make_address("ffff::");
    EXPECT_THROW(interface_subnet_contains(v6_mask, make_address("192.168.1.1")), asio::ip::bad_address_cast);
    interface_record v6_address = rec("fe80::1");
    v6_address.netmask = make_address("255.255.255.0");
    EXPECT_THROW(interface_subnet_contains(v6_address, make_address("192.168.1.1")), asio::ip::bad_address_cast);
}

TEST(NetInterfaces, ForDestination) {
    const std::vector<interface_record> list = {rec("10.1.2.3"), rec("192.168.7.1"), rec("10.200.0.1")};
    EXPECT_TRUE(interfaces_for_destination(list, {}).empty());
    EXPECT_EQ(addresses_of(interfaces_for_destination(list, {subnet("10.0.0.0", "255.0.0.0")})),
              (std::vector<std::string>{"10.1.2.3", "10.200.0.1"}));
    // Each interface once, in interface order, whatever the subnet order.
    EXPECT_EQ(addresses_of(interfaces_for_destination(
                  list, {subnet("192.168.7.0", "255.255.255.0"), subnet("10.1.0.0", "255.255.0.0"),
                         subnet("10.1.2.3", "255.255.255.255")})),
              (std::vector<std::string>{"10.1.2.3", "192.168.7.1"}));
    EXPECT_TRUE(interfaces_for_destination(list, {subnet("172.16.0.0", "255.240.0.0")}).empty());

    // An IPv6 part in the interface, the subnet address or the subnet mask throws here too; it is
    // not skipped as a mismatch.
    EXPECT_THROW(interfaces_for_destination({rec("fe80::1")}, {subnet("10.0.0.0", "255.0.0.0")}),
                 asio::ip::bad_address_cast);
    EXPECT_THROW(interfaces_for_destination(list, {subnet("fe80::", "255.0.0.0")}), asio::ip::bad_address_cast);
    EXPECT_THROW(interfaces_for_destination(list, {subnet("10.0.0.0", "ffff::")}), asio::ip::bad_address_cast);
}

TEST(NetInterfaces, ParseIpv4Cidr) {
    struct row {
        const char* text;
        bool ok;
        const char* address;  // expected address output, or null when untouched
        const char* netmask;  // expected netmask output, or null when untouched
    };
    const std::vector<row> rows = {
        {"192.168.1.7", true, "192.168.1.7", "255.255.255.255"},
        {"192.168.1.0/24", true, "192.168.1.0", "255.255.255.0"},
        {"10.1.2.3/8", true, "10.1.2.3", "255.0.0.0"},
        {"0.0.0.0/0", true, "0.0.0.0", "0.0.0.0"},
        {"10.0.0.0/1", true, "10.0.0.0", "128.0.0.0"},
        {"10.0.0.0/31", true, "10.0.0.0", "255.255.255.254"},
        {"10.0.0.0/32", true, "10.0.0.0", "255.255.255.255"},
        {"10.0.0.0/40", true, "10.0.0.0", "255.255.255.255"},
        {"10.0.0.0/16x", true, "10.0.0.0", "255.255.0.0"},
        {"10.0.0.0/ +16", true, "10.0.0.0", "255.255.0.0"},
        {"10.0.0.0/16/8", true, "10.0.0.0", "255.255.0.0"},
        {"10.0.0.0/", false, "10.0.0.0", nullptr},
        {"10.0.0.0/x", false, "10.0.0.0", nullptr},
        {"10.0.0.0/99999999999999999999999", false, "10.0.0.0", nullptr},
        {"host.example/24", false, nullptr, nullptr},
        {"localhost", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {"/24", false, nullptr, nullptr},
        {" 10.0.0.0/8", false, nullptr, nullptr},
        {"10.0.0.0 ", false, nullptr, nullptr},
        {"10.0.0/8", false, nullptr, nullptr},
        {"10.0.0.256/8", false, nullptr, nullptr},
        {"::1/64", false, nullptr, nullptr},
    };
    constexpr std::uint32_t untouched = 0xdeadbeef;
    for (const auto& r : rows) {
        std::uint32_t address = untouched;
        std::uint32_t netmask = untouched;
        EXPECT_EQ(parse_ipv4_cidr(r.text, address, netmask), r.ok) << r.text;
        // The address is compared even when the call fails, because a bad prefix length still
        // leaves it written.
        EXPECT_EQ(address == untouched ? std::string("untouched") : dotted(address),
                  r.address ? std::string(r.address) : std::string("untouched"))
            << r.text;
        EXPECT_EQ(netmask == untouched ? std::string("untouched") : dotted(netmask),
                  r.netmask ? std::string(r.netmask) : std::string("untouched"))
            << r.text;
    }
    // A NUL inside the text must not cut the host short.
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    // The explicit length of 11 covers eight characters of address, the NUL and "/8". Ending the
    // host at the NUL would make it a valid literal.
    EXPECT_FALSE(parse_ipv4_cidr(std::string_view("10.0.0.1\0/8", 11), address, netmask));
}

TEST(NetInterfaces, EnumerationOnThisMachineIsConsistent) {
    // Whatever this machine has: no 127.0.0.1 record, no repeated address,
    // and every record fully formed.
    const std::vector<interface_record> list = get_local_interfaces(false);
    // The loop may run zero times: a machine without a configured interface is a valid case.
    for (const auto& r : list) {
        EXPECT_TRUE(r.address.is_v4());
        EXPECT_NE(r.address, make_address("127.0.0.1"));
        EXPECT_TRUE(r.hardware_address.empty() || r.hardware_address.size() == 6);
        // The count includes the record itself, so exactly 1 means that no other record has its
        // address.
        EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const auto& o) { return o.address == r.address; }), 1);
    }
    const std::vector<interface_record> with_loopback = get_local_interfaces(true);
    EXPECT_TRUE(interfaces_contain_address(make_address("127.0.0.1"), with_loopback));

    const std::vector<std::uint32_t> addresses = local_ipv4_addresses(true);
    // Exactly one, even where lo itself is up and has this address: the loopback entry must not be
    // added on top of an enumerated one.
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), htonl(INADDR_LOOPBACK)), 1);
    const std::vector<std::uint32_t> without = local_ipv4_addresses(false);
    EXPECT_EQ(std::count(without.begin(), without.end(), htonl(INADDR_LOOPBACK)), 0);
}

// A namespace with only the loopback interface, which is up.
TEST(NetInterfacesNetns, LoopbackOnly) {
    // Runs in a namespace because the exact contents of the list can be checked only where nothing
    // else is configured.
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (auto failed = qel::test::run_commands({"ip link set lo up"}); !failed.empty()) return failed;
        QEL_CHILD_CHECK(get_local_interfaces(false).empty());
        const auto with = get_local_interfaces(true);
        // Index 0 shows that this is the made-up loopback record and not one read from lo, which
        // would have that interface's index.
        QEL_CHILD_CHECK(with.size() == 1 && with[0].address == interface_loopback_record().address &&
                        with[0].index == 0);
        QEL_CHILD_CHECK(local_ipv4_addresses(true) == std::vector<std::uint32_t>{htonl(INADDR_LOOPBACK)});
        QEL_CHILD_CHECK(local_ipv4_addresses(false).empty());
        return {};
    }));
}

// Ethernet pair with an alias, tunnels without hardware address, a down
// interface, an up interface without IPv4, and a second loopback address.
TEST(NetInterfacesNetns, MixedInterfaces) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        // Each command sets up one case: v1 is up without an address, t2 has an address but stays
        // down, and the labels lo:1 and v0:1 mark second addresses on existing interfaces. The
        // masks differ so that a mask taken from the wrong interface shows.
        auto failed = qel::test::run_commands({
            "ip link set lo up",
            "ip addr add 127.0.0.2/8 dev lo label lo:1",
            "ip link add v0 type veth peer name v1",
            "ip addr add 10.1.0.1/24 dev v0",
            "ip addr add 10.1.0.2/24 dev v0 label v0:1",
            "ip link set v0 up",
            "ip link set v1 up",
            "ip tuntap add dev t0 mode tun",
            "ip addr add 10.3.0.1/24 dev t0",
            "ip link set t0 up",
            "ip tuntap add dev t1 mode tun",
            "ip addr add 10.4.0.1/16 dev t1",
            "ip link set t1 up",
            "ip tuntap add dev t2 mode tun",
            "ip addr add 10.5.0.1/24 dev t2",
        });
        if (!failed.empty()) return failed;

        const auto list = get_local_interfaces(false);
        const std::vector<std::string> expected = {"127.0.0.2", "10.1.0.1", "10.1.0.2", "10.3.0.1", "10.4.0.1"};
        // This comparison must come first, since the code after it indexes the list up to element
        // 4.
        if (addresses_of(list) != expected) {
            std::string got;
            for (const auto& a : addresses_of(list)) got += a + " ";
            return "records were " + got;
        }
        const unsigned v0 = if_nametoindex("v0");
        const interface_record& lo_alias = list[0];
        const interface_record& primary = list[1];
        const interface_record& alias = list[2];
        QEL_CHILD_CHECK(lo_alias.netmask == make_address("255.0.0.0") && lo_alias.hardware_address.empty() &&
                        lo_alias.index == if_nametoindex("lo"));
        QEL_CHILD_CHECK(primary.netmask == make_address("255.255.255.0"));
        QEL_CHILD_CHECK(primary.hardware_address.size() == 6);
        QEL_CHILD_CHECK(primary.index == v0 && v0 != 0);
        // A label is not an interface of its own, so the alias shares hardware address and index
        // with v0.
        QEL_CHILD_CHECK(alias.hardware_address == primary.hardware_address && alias.index == v0);
        QEL_CHILD_CHECK(list[3].hardware_address.empty() && list[3].index == if_nametoindex("t0"));
        QEL_CHILD_CHECK(list[4].hardware_address.empty() && list[4].netmask == make_address("255.255.0.0"));
        // Rates and kind are the same for Ethernet, tunnel and loopback, so they say nothing about
        // the real link.
        for (const auto& r : list) QEL_CHILD_CHECK(r.rate_a == 125000000 && r.rate_b == 125000000 && r.kind == 2);
        // Two pairs repeat here: v0 with its alias, and the tunnels, whose hardware addresses are
        // both empty.
        QEL_CHILD_CHECK(interfaces_have_duplicate(list));
        // With equal rates and kind 2 throughout, no stage of the filter can tell the records
        // apart, so all five stay.
        QEL_CHILD_CHECK(interfaces_filter_by_rate(list).size() == list.size());

        // The loopback record goes last, and the alias of lo stays.
        const auto with = get_local_interfaces(true);
        QEL_CHILD_CHECK(with.size() == 6 && with.back().address == make_address("127.0.0.1"));

        std::vector<std::string> flat;
        for (std::uint32_t a : local_ipv4_addresses(true)) flat.push_back(dotted(a));
        QEL_CHILD_CHECK(flat == (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "10.1.0.1", "10.1.0.2", "10.3.0.1",
                                                          "10.4.0.1"}));
        // Emptied first, as the loop appends and the earlier six entries would remain.
        flat.clear();
        for (std::uint32_t a : local_ipv4_addresses(false)) flat.push_back(dotted(a));
        QEL_CHILD_CHECK(flat ==
                        (std::vector<std::string>{"127.0.0.2", "10.1.0.1", "10.1.0.2", "10.3.0.1", "10.4.0.1"}));

        // Interfaces come and go between calls: nothing is cached.
        if (auto f = qel::test::run_commands({"ip link set t2 up", "ip link set t0 down"}); !f.empty()) return f;
        QEL_CHILD_CHECK(addresses_of(get_local_interfaces(false)) ==
                        (std::vector<std::string>{"127.0.0.2", "10.1.0.1", "10.1.0.2", "10.4.0.1", "10.5.0.1"}));
        return {};
    }));
}

// Every IPv4 address of an up interface is a record of its own, with its own
// netmask and the interface's hardware address and index, whether or not it
// has a label; what the records feed (local_ipv4_addresses, an own-subnet
// check, the duplicate check) sees each address too.
TEST(NetInterfacesNetns, EveryAddressOfAnInterfaceIsARecord) {
    QEL_SKIP_WITHOUT_NETNS();
    struct expected_record {
        const char* address;
        const char* netmask;
    };
    struct row {
        const char* what;
        std::vector<const char*> addresses;  // "ip addr add" arguments on v0
        // When false, v0 keeps its addresses but is not brought up, and no record is expected.
        bool up;
        std::vector<expected_record> records;
    };
    const row rows[] = {
        {"one address", {"10.1.0.1/24"}, true, {{"10.1.0.1", "255.255.255.0"}}},
        {"a second address in the same subnet",
         {"10.1.0.1/24", "10.1.0.3/24"},
         true,
         {{"10.1.0.1", "255.255.255.0"}, {"10.1.0.3", "255.255.255.0"}}},
        {"a second address in another subnet",
         {"10.1.0.1/24", "10.6.0.1/16"},
         true,
         {{"10.1.0.1", "255.255.255.0"}, {"10.6.0.1", "255.255.0.0"}}},
        // In the kernel's order: the first address of each subnet before the others.
        {"a labelled alias and an unlabelled third address",
         {"10.1.0.1/24", "10.1.0.2/24 label v0:1", "10.7.0.1/8"},
         true,
         {{"10.1.0.1", "255.255.255.0"}, {"10.7.0.1", "255.0.0.0"}, {"10.1.0.2", "255.255.255.0"}}},
        {"two addresses of a down interface", {"10.1.0.1/24", "10.1.0.3/24"}, false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a fresh namespace, so v0 can be created again and no address of an earlier
        // row is left over.
        EXPECT_TRUE(qel::test::run_in_netns([&]() -> std::string {
            if (auto f = qel::test::run_commands({"ip link add v0 type veth peer name v1"}); !f.empty()) return f;
            for (const char* a : r.addresses) {
                const std::string command = std::string("ip addr add ") + a + " dev v0";
                if (auto f = qel::test::run_commands({command.c_str()}); !f.empty()) return f;
            }
            if (r.up) {
                if (auto f = qel::test::run_commands({"ip link set v0 up", "ip link set v1 up"}); !f.empty()) return f;
            }

            const auto list = get_local_interfaces(false);
            std::string got;
            for (const auto& rec : list) got += rec.address.to_string() + "/" + rec.netmask.to_string() + " ";
            // The sizes must agree before the loop, which uses one index for both lists.
            if (list.size() != r.records.size()) return "records were " + got;
            const unsigned v0 = if_nametoindex("v0");
            std::vector<std::uint32_t> expected_addresses;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].address != make_address(r.records[i].address) ||
                    list[i].netmask != make_address(r.records[i].netmask))
                    return "records were " + got;
                QEL_CHILD_CHECK(list[i].index == v0 && v0 != 0);
                QEL_CHILD_CHECK(list[i].hardware_address.size() == 6 &&
                                list[i].hardware_address == list[0].hardware_address);
                // to_uint gives host order, while local_ipv4_addresses returns network order, so
                // the value is swapped before it is collected.
                expected_addresses.push_back(htonl(list[i].address.to_v4().to_uint()));
            }
            QEL_CHILD_CHECK(local_ipv4_addresses(false) == expected_addresses);
            // Two addresses of one interface are one path, not two.
            QEL_CHILD_CHECK(interfaces_have_duplicate(list) == (list.size() > 1));
            // The last address is found in its own subnet, not only in the first's.
            if (!list.empty()) {
                // The guard is needed because back() on an empty list is undefined, and the row
                // with the down interface gets here with one.
                const auto last = list.back().address;
                QEL_CHILD_CHECK(interfaces_contain_address(last, list));
                QEL_CHILD_CHECK(interfaces_for_destination(list, {{last, list.back().netmask}}).size() >= 1);
            }
            return {};
        }));
    }
}
