/*
 * Checks the writer and the reader of the XML document that lists discovery services. The writer
 * is held to exact bytes, including the closing zero byte, and its output is then read back and
 * compared with the services it came from. The reader is also given hand-written documents, where
 * an unusable service is left out without losing the rest, and broken ones, where the result has
 * no value at all. A last test feeds it random edits of a valid document and checks what it still
 * accepts.
 */
#include "discovery/discovery_document.h"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Shortens the expected values: what a document leaves out, such as groups or flags, takes the
// defaults here, which must match what the reader fills in.
discovery_service service(const char* name, std::uint16_t port, std::vector<std::string> groups = {},
                          bool routing = false, bool routing_server = false) {
    return {name, port, std::move(groups), routing, routing_server};
}

TEST(DiscoveryDocument, WritesGoldenBytes) {
    struct Case {
        const char* what;
        std::vector<discovery_service> services;
        std::string bytes;
    };
    // The s suffix passes the literal's length along, so the written \0 becomes part of the
    // expected string. Without it the text would end before that byte and the comparison would
    // miss the terminator.
    const Case cases[] = {
        {"no source", {}, "<qel><services/></qel>\0"s},
        {"no groups, no flags",
         {{"STUDIO (Cam)", 5961, {}, false, false}},
         "<qel><services><service name=\"STUDIO (Cam)\" port=\"5961\"/></services></qel>\0"s},
        {"groups and both flags, in list order",
         {{"B", 5962, {"red", "blue"}, true, true}, {"A", 5961, {}, false, true}},
         "<qel><services><service name=\"B\" port=\"5962\" routing=\"true\" routing_server=\"true\"><groups>"
         "<group>red</group><group>blue</group></groups></service><service name=\"A\" port=\"5961\" "
         "routing_server=\"true\"/></services></qel>\0"s},
        {"escapes; a name holding '\"' is quoted with apostrophes",
         {{"A&B <\"x\">", 1, {"r&d"}, false, false}},
         "<qel><services><service name='A&amp;B &lt;\"x\"&gt;' port=\"1\"><groups><group>r&amp;d</group>"
         "</groups></service></services></qel>\0"s},
    };
    for (const Case& c : cases) EXPECT_EQ(discovery_document(c.services), c.bytes) << c.what;
}

TEST(DiscoveryDocument, RoundTripsThroughTheReader) {
    // The second name holds both kinds of quote, so neither can enclose it unless one is escaped.
    // The ports include both ends of the valid range, 1 and 65535.
    const std::vector<discovery_service> services = {
        {"STUDIO (Cam 1)", 5961, {"red", "blue"}, true, false},
        {"STUDIO (A&B <'quoted'> \"x\")", 65535, {}, false, true},
        {"OTHER (x)", 1, {"public"}, true, true},
    };
    const std::string bytes = discovery_document(services);
    ASSERT_EQ(bytes.back(), '\0');
    const auto read = discovery_document_read(bytes.data(), bytes.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, services);
    const auto empty = discovery_document_read(discovery_document({}).c_str(), 100);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(DiscoveryDocument, ReaderKeepsOnlyUsableServices) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<discovery_service> expected;
    };
    // A port is read like a leading number: " 7x" gives 7, while "x" gives none. Values outside 1
    // to 65535 drop the service, also when, as with 20 digits, they would overflow an integer. An
    // empty group is left out but its service stays.
    const Case cases[] = {
        {"older root", "<qel_service_list><service name=\"A\" port=\"7\"/></qel_service_list>", {service("A", 7)}},
        {"other elements ignored",
         "<qel><addresses/><services><x/><service name=\"A\" port=\"7\"/></services></qel>",
         {service("A", 7)}},
        {"no list element", "<qel><other/></qel>", {}},
        {"missing name or port", "<qel><services><service port=\"7\"/><service name=\"A\"/></services></qel>", {}},
        {"empty name", "<qel><services><service name=\"\" port=\"7\"/></services></qel>", {}},
        {"port leading blanks and trailing text",
         "<qel><services><service name=\"A\" port=\" 7x\"/></services></qel>",
         {service("A", 7)}},
        {"port not a number", "<qel><services><service name=\"A\" port=\"x\"/></services></qel>", {}},
        {"port 0, negative, above 65535",
         "<qel><services><service name=\"A\" port=\"0\"/><service name=\"B\" port=\"-5\"/>"
         "<service name=\"C\" port=\"70000\"/><service name=\"D\" port=\"99999999999999999999\"/></services></qel>",
         {}},
        {"flags only by the exact word",
         "<qel><services><service name=\"A\" port=\"7\" routing=\"True\" routing_server=\"tru\"/>"
         "<service name=\"B\" port=\"7\" routing=\"\" routing_server=\"true\"/></services></qel>",
         {service("A", 7), service("B", 7, {}, false, true)}},
        {"empty group texts left out",
         "<qel><services><service name=\"A\" port=\"7\"><groups><group/><group>red</group><group></group>"
         "</groups></service></services></qel>",
         {service("A", 7, {"red"})}},
    };
    for (const Case& c : cases) {
        const auto read = discovery_document_read(c.text, std::strlen(c.text));
        // A document without a usable service still has a value, an empty list; only text that is
        // not a whole document has none.
        ASSERT_TRUE(read) << c.what;
        EXPECT_EQ(*read, c.expected) << c.what;
    }
    // Empty text, text without markup, unclosed elements and a cut tag are refused as a whole,
    // with no partial list.
    for (const char* bad : {"", "qel", "<qel><services>", "<qel"})
        EXPECT_FALSE(discovery_document_read(bad, std::strlen(bad))) << bad;
    // A null pointer is refused even though the length claims ten bytes.
    EXPECT_FALSE(discovery_document_read(nullptr, 10));
}

// The reader takes documents from the network: random mutations of a valid one must
// be read or refused, never crash (run under AddressSanitizer).
TEST(DiscoveryDocument, SurvivesRandomInput) {
    const std::string valid =
        discovery_document({{"A&B", 5961, {"red", "blue"}, true, true}, {"C", 5962, {}, false, false}});
    std::mt19937 random(99);
    // The written \0 is one of the characters to pick from. The sizeof - 1 used below leaves out
    // only the zero byte that the compiler adds.
    const char alphabet[] = "<>/=\"'& qelservicnamport0123456789;\0";
    for (int i = 0; i < 3000; ++i) {
        std::string text = valid;
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // Needs text that is not empty, which the refill at the end of each edit provides;
            // without it an erase could leave a size of 0 to divide by.
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    text[at] = alphabet[random() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    text.erase(at, 1 + random() % 4);
                    break;
                default:
                    text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
                    break;
            }
            if (text.empty()) text.push_back('<');
        }
        const auto read = discovery_document_read(text.data(), text.size());
        // Either outcome is fine for a damaged document. What is accepted must still keep the
        // reader's rule that a service has a name and a port other than 0.
        if (read) {
            for (const auto& s : *read) {
                EXPECT_FALSE(s.name.empty());
                EXPECT_NE(s.port, 0);
            }
        }
    }
}

}  // namespace
