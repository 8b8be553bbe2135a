/*
 * Pins the behaviour of the address helpers: parsing and printing text, comparing with and without
 * the port, and converting to and from the system's socket addresses. The record uses its own
 * family numbers, 0 for unspecified, 2 for IPv4 and 23 for IPv6, so it can't be handed to a socket
 * call unconverted. Text without a port leaves the port already in the record alone, which is why
 * several cases set one first.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "network/quic/wrapper.h"

namespace {

using zub_quic::address;

address with_port(uint16_t port) {
    address a{};
    zub_quic::address_set_port(a, port);
    return a;
}

TEST(QuicAddress, ParsesTheTextForms) {
    struct row {
        const char* text;
        bool ok;
        uint16_t family;
        uint16_t port;  // expected port; the record starts with port 1234
        const char* printed;
    };
    // An IPv6 address with a port needs brackets, and brackets need a port: "[::1]" alone is
    // refused, while "fe80::1" is accepted and keeps 1234.
    const row rows[] = {
        {"*", true, 0, 1234, ""},
        {"10.0.0.1:6000", true, 2, 6000, "10.0.0.1:6000"},
        {"10.0.0.1", true, 2, 1234, "10.0.0.1:1234"},
        {"fe80::1", true, 23, 1234, "[fe80::1]:1234"},
        {"[::1]:5960", true, 23, 5960, "[::1]:5960"},
        {"[::1]", false, 0, 1234, ""},
        {"[::1]5960", false, 0, 1234, ""},
        {"1234567890123456:80", false, 0, 1234, ""},  // a host part of 16 characters is not IPv4
        {"not an address", false, 0, 1234, ""},
        {"", false, 0, 1234, ""},
    };
    for (const row& r : rows) {
        address a = with_port(1234);
        EXPECT_EQ(zub_quic::address_from_string(a, r.text), r.ok) << r.text;
        // After a refused parse the content of the record is not checked, so those rows' other
        // columns don't matter.
        if (!r.ok) continue;
        EXPECT_EQ(a.family, r.family) << r.text;
        EXPECT_EQ(zub_quic::address_port(a), r.port) << r.text;
        EXPECT_EQ(zub_quic::address_to_string(a), r.printed) << r.text;
    }
    address star = with_port(1234);
    ASSERT_TRUE(zub_quic::address_from_string(star, "*"));
    // The port plays no part here: the record still carries 1234 and counts as unspecified.
    EXPECT_TRUE(zub_quic::address_is_unspecified(star));
}

TEST(QuicAddress, PrintsWithAndWithoutPort) {
    address a{};
    ASSERT_TRUE(zub_quic::address_from_string(a, "127.0.0.1"));
    // Port 0 counts as no port and is left out of the text.
    EXPECT_EQ(zub_quic::address_to_string(a), "127.0.0.1");
    zub_quic::address_set_port(a, 5960);
    EXPECT_EQ(zub_quic::address_to_string(a), "127.0.0.1:5960");
    address b{};
    ASSERT_TRUE(zub_quic::address_from_string(b, "[::1]:5960"));
    EXPECT_EQ(zub_quic::address_to_string(b), "[::1]:5960");
    EXPECT_EQ(zub_quic::address_host_string(b), "::1");
    EXPECT_EQ(zub_quic::address_to_string(address{}), "");
}

TEST(QuicAddress, ComparesAndClassifies) {
    address a{}, b{};
    ASSERT_TRUE(zub_quic::address_from_string(a, "192.0.2.1:1"));
    ASSERT_TRUE(zub_quic::address_from_string(b, "192.0.2.1:2"));
    EXPECT_FALSE(zub_quic::address_equal(a, b));
    EXPECT_TRUE(zub_quic::address_not_equal(a, b));
    EXPECT_TRUE(zub_quic::address_equal_ignoring_port(a, b));
    // Copies the host of a into b while b keeps its port 2; the next call takes the host from a
    // but the port 9 from its argument.
    zub_quic::address_copy_keep_port(b, a);
    EXPECT_EQ(zub_quic::address_port(b), 2);
    zub_quic::address_copy_with_port(b, a, 9);
    EXPECT_EQ(zub_quic::address_to_string(b), "192.0.2.1:9");
    EXPECT_TRUE(zub_quic::address_is_ipv4(a));
    EXPECT_FALSE(zub_quic::address_is_ipv6(a));
    address zero_v4{};
    ASSERT_TRUE(zub_quic::address_from_string(zero_v4, "0.0.0.0"));
    EXPECT_TRUE(zub_quic::address_is_unspecified(zero_v4));
    address odd{};
    odd.family = 10;  // the system's IPv6 code is not a valid family here
    EXPECT_FALSE(zub_quic::address_family_valid(odd));
    EXPECT_TRUE(zub_quic::address_family_valid(address{}));
}

TEST(QuicAddress, ConvertsToTheSystemFormsAndResolves) {
    address a{};
    ASSERT_TRUE(zub_quic::address_from_string(a, "[::1]:7"));
    sockaddr_storage sa;
    socklen_t length;
    ASSERT_TRUE(zub_quic::address_to_sockaddr(a, sa, length));
    // The family must be translated on the way out, from 23 to the system's AF_INET6, and back
    // again for the round trip to compare equal.
    EXPECT_EQ(sa.ss_family, AF_INET6);
    address back{};
    zub_quic::address_from_sockaddr(back, reinterpret_cast<sockaddr*>(&sa), length);
    EXPECT_TRUE(zub_quic::address_equal(a, back));

    address resolved = with_port(80);
    ASSERT_TRUE(zub_quic::address_from_host(resolved, "127.0.0.1"));
    EXPECT_EQ(zub_quic::address_to_string(resolved), "127.0.0.1:80");
    // The .invalid domain is reserved never to resolve, so this fails with or without a name
    // server.
    EXPECT_FALSE(zub_quic::address_from_host(resolved, "no such host.invalid"));
}

}  // namespace
