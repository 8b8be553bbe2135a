#include "network/udp/udp_source_filter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using QEL_multicast::details::source_filter;
using admission = source_filter::admission;

constexpr std::int64_t ms = 1'000'000;
constexpr admission taken = admission::taken;
constexpr admission dropped = admission::dropped;
// Taken where it continues the stream's numbering (the window judges it).
constexpr admission continuing = admission::if_it_continues;

// Datagrams of the stream from one source after another, at times in ms from the filter's start,
// and what becomes of each: anyone's taken where the sender is unknown; a sender on this
// machine's from this machine's addresses only; a sender elsewhere's from its address, and from
// any other while that address sends only where it continues the numbering, all once that address
// has been quiet for half a second (the filter's start counts as heard).
TEST(UdpSourceFilter, TakesTheSendersAddressAndAnotherWhereItContinuesOrWhileTheSenderIsQuiet) {
    struct datagram {
        std::int64_t at_ms;
        const char* source;
        admission taken;
    };
    struct row {
        const char* name;
        std::optional<const char*> sender;
        std::vector<datagram> datagrams;
    };
    const std::vector<asio::ip::address> local = {asio::ip::make_address("10.1.1.9"),
                                                  asio::ip::make_address("192.168.5.5")};
    const row rows[] = {
        {"no sender known", std::nullopt, {{0, "10.9.9.9", taken}, {0, "127.0.0.1", taken}, {10, "10.1.1.9", taken}}},
        {"the unspecified address", "0.0.0.0", {{0, "10.9.9.9", taken}}},
        {"a sender on this machine",
         "127.0.0.1",
         {{0, "127.0.0.1", taken},
          {0, "127.0.0.5", taken},
          {0, "10.1.1.9", taken},
          {0, "192.168.5.5", taken},
          {0, "10.9.9.9", dropped},
          {5000, "10.9.9.9", dropped}}},
        {"a sender elsewhere",
         "10.2.2.1",
         {{0, "10.2.2.3", continuing},
          {100, "10.2.2.1", taken},
          {400, "10.2.2.3", continuing},
          {599, "10.2.2.3", continuing},
          {600, "10.2.2.3", taken},
          {650, "10.2.2.1", taken},
          {700, "10.2.2.3", continuing},
          {1149, "127.0.0.1", continuing},
          {1150, "10.2.2.3", taken},
          {1150, "10.1.1.9", taken}}},
        {"a sender that never sends from the address it was reached at",
         "10.2.2.1",
         {{0, "10.2.2.5", continuing},
          {499, "10.2.2.5", continuing},
          {500, "10.2.2.5", taken},
          {60000, "10.2.2.5", taken}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::optional<asio::ip::address> sender;
        if (r.sender) sender = asio::ip::make_address(*r.sender);
        const std::int64_t start = 7'000 * ms;
        source_filter filter(sender, local, start);
        for (const datagram& d : r.datagrams)
            EXPECT_EQ(filter.admit(asio::ip::make_address(d.source), start + d.at_ms * ms), d.taken)
                << d.source << " at " << d.at_ms << " ms";
    }
}

}  // namespace
