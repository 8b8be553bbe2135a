// The TXT record as the advertiser writes it and as browsing reads it; no daemon needed.
#include <avahi-common/strlst.h>

#include <gtest/gtest.h>

#include "discovery/mdns_advertiser.h"
#include "discovery/mdns_browse.h"

namespace {

using entries = std::vector<std::string>;

// A null extra pointer means no extra pairs. The expected vector is compared whole, so both the
// content and the order of the entries count: groups, then discovery, then routing in the case
// that has all three.
TEST(MdnsTxt, AdvertiserWritesEntriesInOrder) {
    // The map iterates by key bytes, so the empty key comes first and "Beta" (B is 0x42) precedes
    // "alpha" (a is 0x61). The value "b=c" has an equals sign of its own and must come out
    // unchanged, as "Beta=b=c".
    const std::map<std::string, std::string> extra = {{"zeta", "1"}, {"", "lost"}, {"alpha", ""}, {"Beta", "b=c"}};
    struct Case {
        const char* what;
        std::string groups;
        int discovery_port;
        bool routing;
        const std::map<std::string, std::string>* extra;
        entries expected;
    };
    const Case cases[] = {
        {"empty groups publish public", "", 0, false, nullptr, {"groups=public"}},
        {"groups text unchanged", "red,blue", 0, false, nullptr, {"groups=red,blue"}},
        {"discovery port and routing", "x", 5960, true, nullptr, {"groups=x", "discovery=5960", "routing"}},
        {"extra pairs by key bytes; empty value bare; empty key skipped",
         "",
         0,
         false,
         &extra,
         {"groups=public", "Beta=b=c", "alpha", "zeta=1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mdns_advertiser_txt(c.groups, c.discovery_port, c.routing, c.extra), c.expected) << c.what;
}

// Owns an Avahi list for the length of a test. With no texts the pointer stays null, which is how
// Avahi represents an empty list.
struct txt_list {
    AvahiStringList* list = nullptr;
    explicit txt_list(const entries& texts) {
        // avahi_string_list_add copies the text and returns a new head, so the list runs
        // backwards: {"routing=no", "groups=x"} is read starting at "groups=x".
        for (const std::string& text : texts) list = avahi_string_list_add(list, text.c_str());
    }
    ~txt_list() { avahi_string_list_free(list); }
};

TEST(MdnsTxt, BrowsingReadsGroupsAndFlags) {
    struct Case {
        const char* what;
        entries txt;
        entries groups;
        bool routing;
        bool routing_server;
    };
    // A flag counts by the presence of its key, so even "routing=no" turns it on.
    const Case cases[] = {
        {"nothing", {}, {}, false, false},
        {"groups absent", {"discovery=5960"}, {}, false, false},
        {"groups without a value", {"groups"}, {}, false, false},
        {"groups empty", {"groups="}, {}, false, false},
        {"comma separated, blanks skipped", {"groups=red, blue,green"}, {"red", "blue", "green"}, false, false},
        {"quotes group a name", {"groups=\"a b\",c"}, {"a b", "c"}, false, false},
        {"flags need no value", {"routing", "routing_server"}, {}, true, true},
        {"flags with any value", {"routing=no", "groups=x", "routing_server=0"}, {"x"}, true, true},
        {"key must match whole", {"routingx", "routing_serverx=1", "groupsx=y"}, {}, false, false},
    };
    for (const Case& c : cases) {
        txt_list txt(c.txt);
        const mdns_txt_fields fields = mdns_read_txt(txt.list);
        EXPECT_EQ(fields.groups, c.groups) << c.what;
        EXPECT_EQ(fields.routing, c.routing) << c.what;
        EXPECT_EQ(fields.routing_server, c.routing_server) << c.what;
    }
}

// The entries reach the reader in reverse order, so the result must not depend on "groups" coming
// first.
TEST(MdnsTxt, WhatTheAdvertiserWritesBrowsingReadsBack) {
    txt_list txt(mdns_advertiser_txt("", 5960, true, nullptr));
    const mdns_txt_fields fields = mdns_read_txt(txt.list);
    EXPECT_EQ(fields.groups, entries{"public"});
    EXPECT_TRUE(fields.routing);
    EXPECT_FALSE(fields.routing_server);
}

}  // namespace
