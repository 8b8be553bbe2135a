/*
 * Checks the two ways source records are compared: source_order, which sorts them, and
 * source_record::equals, which tells whether two are the same. Hand-written pairs first fix which
 * field decides before which. Random records then test the order as a relation, from a table of
 * the results for every pair, before it is handed to std::sort. Equality is tested by changing one
 * field at a time on a copy of a base record. Everything is built in memory, without a daemon or
 * network.
 */
#include "discovery/source_record.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace {

source_record record(const char* name, const char* ip, std::uint16_t port) {
    source_record r;
    r.name = name;
    r.ipv4 = inet_addr(ip);
    r.port = port;
    r.address = std::string(ip) + ":" + std::to_string(port);
    return r;
}

TEST(SourceOrder, NamesThenFourthOctetThenPort) {
    struct Case {
        const char* what;
        source_record first;
        source_record second;
    };
    const Case cases[] = {
        {"natural names, case ignored", record("cam 9", "10.0.0.1", 1), record("Cam 10", "10.0.0.1", 1)},
        {"fourth octet most significant", record("A", "192.168.0.1", 5961), record("A", "10.0.0.2", 5961)},
        {"then the third octet", record("A", "10.0.1.7", 5961), record("A", "10.0.2.7", 5961)},
        {"fourth octets 1 and 200", record("A", "10.0.0.1", 5961), record("A", "10.0.0.200", 5961)},
        {"then the port", record("A", "10.0.0.1", 5961), record("A", "10.0.0.1", 5962)},
        {"names before addresses", record("a", "10.0.0.9", 9), record("B", "10.0.0.1", 1)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(source_order(c.first, c.second)) << c.what;
        // The reverse call catches a tie as well as a comparator that answers true both ways.
        EXPECT_FALSE(source_order(c.second, c.first)) << c.what;
    }
    const source_record same = record("Cam", "10.0.0.1", 5961);
    EXPECT_FALSE(source_order(same, same));
    // Names equal in natural order ignoring case tie, so the address decides.
    EXPECT_TRUE(source_order(record("CAM", "10.0.0.1", 5961), record("cam", "10.0.0.2", 5961)));
}

// std::sort misbehaves (even out of bounds) with a comparator that is not a strict
// weak order; random records with many ties check the order is one: never a < a, never
// a < b and b < a, and both "less" and "tied" transitive. Names mix fixed ones with
// random ones of digits, letters in both cases and blanks.
TEST(SourceOrder, IsStrictWeakOrderOnRandomRecords) {
    // The fixed seed makes a failure repeat on the next run.
    std::mt19937 random(1234);
    const char* names[] = {"cam 1", "Cam 01", "CAM 2", "cam 10", "b", "B", "", "a9", "a10", "a 9", "a 10", "a 1A"};
    const std::string chars = "aA1 09";
    std::vector<source_record> records;
    for (int i = 0; i < 160; ++i) {
        source_record r;
        if (i % 2 == 0) {
            r.name = names[random() % std::size(names)];
        } else {
            r.name.assign(1 + random() % 5, ' ');
            for (char& c : r.name) c = chars[random() % chars.size()];
        }
        // Four values for the top byte, three for the lowest and three ports give only 36
        // combinations for 160 records, so equal addresses and ports are frequent and the tie
        // rules get exercised.
        r.ipv4 = static_cast<std::uint32_t>(random() % 4) << 24 | static_cast<std::uint32_t>(random() % 3);
        r.port = static_cast<std::uint16_t>(5960 + random() % 3);
        records.push_back(r);
    }
    const std::size_t n = records.size();
    // Holds the result for each ordered pair, 160 * 160 = 25600 calls. The triple loop below goes
    // through about four million combinations and reads this table instead of calling source_order
    // again.
    std::vector<char> less(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) less[i * n + j] = source_order(records[i], records[j]) ? 1 : 0;
    const auto lt = [&](std::size_t i, std::size_t j) { return less[i * n + j] != 0; };
    const auto tied = [&](std::size_t i, std::size_t j) { return !lt(i, j) && !lt(j, i); };
    const auto show = [&](std::size_t i) {
        return "'" + records[i].name + "' " + std::to_string(records[i].ipv4) + ":" + std::to_string(records[i].port);
    };
    for (std::size_t a = 0; a < n; ++a) {
        ASSERT_FALSE(lt(a, a)) << show(a);
        for (std::size_t b = 0; b < n; ++b) {
            ASSERT_FALSE(lt(a, b) && lt(b, a)) << show(a) << " vs " << show(b);
            for (std::size_t c = 0; c < n; ++c) {
                if (lt(a, b) && lt(b, c)) {
                    ASSERT_TRUE(lt(a, c)) << show(a) << " < " << show(b) << " < " << show(c);
                }
                // Ties must carry over too: if a ties with b and b with c, but a sorts before c,
                // the records don't fall into consistent groups of equals and sorting has no
                // defined result.
                if (tied(a, b) && tied(b, c)) {
                    ASSERT_TRUE(tied(a, c)) << show(a) << " ~ " << show(b) << " ~ " << show(c);
                }
            }
        }
    }
    // Reached only when the checks above passed, since a failed ASSERT leaves the test; std::sort
    // therefore never runs with a comparator that broke one of them.
    std::sort(records.begin(), records.end(), source_order);
    EXPECT_TRUE(std::is_sorted(records.begin(), records.end(), source_order));
}

// Unlike source_order, equality heeds the case of names, and groups must match in order and case.
// The address texts, full name and metadata may differ without making two records unequal.
TEST(SourceRecord, EqualsComparesTheAnnouncementOnly) {
    source_record base = record("STUDIO (Cam)", "10.0.0.5", 5961);
    base.service_type = "_qel._tcp";
    base.full_name = "STUDIO (Cam)._qel._tcp";
    base.url_address = base.address;
    base.groups = {"red", "blue"};
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(source_record&);
        bool equal;
    };
    const Case cases[] = {
        {"address text", [](source_record& r) { r.address = "x"; }, true},
        {"url address", [](source_record& r) { r.url_address = "x"; }, true},
        {"full name", [](source_record& r) { r.full_name = "x"; }, true},
        {"metadata", [](source_record& r) { r.metadata = "x"; }, true},
        {"name", [](source_record& r) { r.name = "studio (cam)"; }, false},
        {"service type", [](source_record& r) { r.service_type.clear(); }, false},
        {"ipv4", [](source_record& r) { r.ipv4 = inet_addr("10.0.0.6"); }, false},
        {"port", [](source_record& r) { r.port = 5962; }, false},
        {"groups reordered",
         [](source_record& r) {
             r.groups = {"blue", "red"};
         },
         false},
        {"group case",
         [](source_record& r) {
             r.groups = {"Red", "blue"};
         },
         false},
        {"one group fewer", [](source_record& r) { r.groups.pop_back(); }, false},
        {"routing", [](source_record& r) { r.routing = true; }, false},
        {"routing server", [](source_record& r) { r.routing_server = true; }, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that it differs from base in a single field and the
        // result can be put down to that field.
        source_record other = base;
        c.change(other);
        EXPECT_EQ(source_record::equals(base, other), c.equal) << c.what;
        EXPECT_EQ(source_record::equals(other, base), c.equal) << c.what;
    }
    EXPECT_EQ(source_record_address_text(base), "10.0.0.5:5961");
}

}  // namespace
