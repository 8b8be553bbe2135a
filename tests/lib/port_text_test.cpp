#include "lib/port_text.h"

#include <arpa/inet.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/net_address.h"

namespace {

// One text, one port, whichever reader takes it: the number alone, an "address:port" text, a
// source address, a multicast announcement and a QUIC address all agree.
TEST(PortText, OneReadingOfEveryAddressText) {
    struct row {
        const char* port;             // the text after "10.1.2.3:"
        std::optional<int> expected;  // parse_port; connecting readers also refuse 0
    };
    const std::vector<row> rows = {
        {"0", 0},          {"1", 1},          {"80", 80},      {"05960", 5960}, {"65535", 65535},
        {"65536", {}},     {"70000", {}},     {"99999", {}},   {"-1", {}},      {"+80", {}},
        {"", {}},          {" 80", {}},       {"80 ", {}},     {"12ab", {}},    {"0x50", {}},
        {"000080", {}},    {"4294967376", {}}, {"1e3", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("port text '") + r.port + "'");
        const std::optional<std::uint16_t> read = parse_port(r.port);
        ASSERT_EQ(read.has_value(), r.expected.has_value());
        if (read) {
            EXPECT_EQ(*read, *r.expected);
        }
        const bool connectable = r.expected && *r.expected != 0;
        const std::string text = std::string("10.1.2.3:") + r.port;

        std::uint32_t address = 0;
        std::uint16_t port = 1;
        EXPECT_EQ(parse_ipv4_port(text, address, port), connectable);
        EXPECT_EQ(port, connectable ? *r.expected : 0);

        // "host:" keeps the default port; any other port that does not read refuses the text.
        const std::string any = sockaddr_to_string(parse_host_port_text(text, 5959));
        const std::string expected = connectable     ? "10.1.2.3:" + std::to_string(*r.expected)
                                     : *r.port == '\0' ? "10.1.2.3:5959"
                                                       : "0.0.0.0:0";
        EXPECT_EQ(any, expected);

        // An announcement keeps its group only with a port that reads (0 included).
        const multicast_stream_info info = parse_multicast_stream_info_string(std::string("239.1.2.3:") + r.port, 1);
        EXPECT_EQ(info.address_text, r.expected ? "239.1.2.3:" + std::to_string(*r.expected) : "0.0.0.0:0");
    }
}

// Any bytes: the reader never reads past the text, and accepts exactly 1 to 5 digits that make
// at most 65535.
TEST(PortText, RandomTexts) {
    std::mt19937 rng(20261214);
    const std::string alphabet = std::string("0123456789+- x:") + '\0';
    for (int i = 0; i < 20000; ++i) {
        std::vector<char> bytes(rng() % 9);
        for (char& c : bytes) c = alphabet[rng() % alphabet.size()];
        const std::string_view text(bytes.data(), bytes.size());
        bool digits = !text.empty() && text.size() <= 5;
        unsigned long value = 0;
        for (const char c : text) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        const std::optional<std::uint16_t> read = parse_port(text);
        ASSERT_EQ(read.has_value(), digits && value <= 65535) << std::string(text);
        if (read) {
            ASSERT_EQ(*read, value);
        }
    }
}

}  // namespace
