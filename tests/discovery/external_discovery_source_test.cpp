// Source documents and server messages of the external discovery protocol.
#include <net/if.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/external_discovery_source.h"

namespace {

using QEL_tdns::parse_source_text;
using QEL_tdns::read_server_message;
using QEL_tdns::server_message;
using QEL_tdns::source_description;
using QEL_tdns::source_list;
using QEL_tdns::source_to_xml;

// Groups and metadata may be left out; address must be text that asio's make_address accepts,
// since it throws on anything else and the calling test would fail there.
source_description make_source(std::string name, const char* address, std::uint16_t port,
                               std::vector<std::string> groups = {}, std::string metadata = {}) {
    source_description s;
    s.name = std::move(name);
    s.address = asio::ip::make_address(address);
    s.port = port;
    s.groups = std::move(groups);
    s.metadata = std::move(metadata);
    return s;
}

// The length is passed along with the pointer, so a text with zero bytes inside reaches the reader
// whole. An empty optional means the text was refused, which differs from a message whose root is
// unknown.
std::optional<server_message> read(const std::string& text) { return read_server_message(text.data(), text.size()); }

// Keeps list order and repeated names, so comparing the result with an expected vector also checks
// where a source ended up and how many share a name.
std::vector<std::string> names(const source_list& list) {
    std::vector<std::string> out;
    for (const source_description& s : list) out.push_back(s.name);
    return out;
}

// Compares whole strings, so element order, escaping and self-closing form are all fixed here. The
// last row builds its name with an explicit length of 8 to keep the zero byte inside; the writer
// ends the text at that byte and gives "cut".
TEST(ExternalDiscoverySource, WriterProducesTheExactDocument) {
    const struct {
        source_description source;
        std::string document;
    } cases[] = {
        {make_source("HOSTA (Cam)", "10.0.0.1", 5961, {"red", "blue"}, "studio 1"),
         "<source><name>HOSTA (Cam)</name><metadata>studio 1</metadata><address>10.0.0.1</address>"
         "<port>5961</port><groups><group>red</group><group>blue</group></groups></source>"},
        // No groups element without groups; empty texts self-closing.
        {source_description{}, "<source><name/><metadata/><address>0.0.0.0</address><port>0</port></source>"},
        {make_source("A&B <\"x'>", "::1", 1, {""}),
         "<source><name>A&amp;B &lt;&quot;x&apos;&gt;</name><metadata/><address>::1</address><port>1</port>"
         "<groups><group/></groups></source>"},
        {make_source(std::string("cut\0here", 8), "2001:db8::5", 80),
         "<source><name>cut</name><metadata/><address>2001:db8::5</address><port>80</port></source>"},
    };
    for (const auto& c : cases) EXPECT_EQ(source_to_xml(c.source), c.document);
}

TEST(ExternalDiscoverySource, LinkLocalScopeTravelsAsTheInterfaceName) {
    // The index of the loopback interface differs from an unset scope, which is 0; if_nametoindex
    // also returns 0 for an unknown interface, hence the assertion before the index is used.
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    source_description s = make_source("v6", "fe80::1", 5961);
    // make_address on plain "fe80::1" leaves the scope at 0, so the address is rebuilt from its
    // bytes with the interface index as scope.
    s.address = asio::ip::address_v6(s.address.to_v6().to_bytes(), lo);
    const std::string document = source_to_xml(s);
    EXPECT_NE(document.find("<address>fe80::1%lo</address>"), std::string::npos) << document;
    // Reading turns the name "lo" back into an index, which works because writer and reader run on
    // the same machine.
    EXPECT_EQ(parse_source_text(document), s);
    // Global addresses keep a numeric scope.
    EXPECT_EQ(parse_source_text("<source><name>n</name><address>2001:db8::1%7</address></source>").address,
              asio::ip::address(asio::ip::address_v6(asio::ip::make_address_v6("2001:db8::1").to_bytes(), 7)));
}

// Covers what a round trip could lose: markup inside metadata, blanks at the ends of a text, the
// highest port 65535, and groups that are present or absent.
TEST(ExternalDiscoverySource, WrittenSourcesReadBackUnchanged) {
    for (const source_description& s :
         {make_source("A&B", "192.168.1.20", 5961, {"red", "Blue team"}, "<meta a=\"1\"/>"),
          make_source("  blanks stay  ", "2001:db8::1", 65535, {}, " x "), make_source("v4", "0.0.0.0", 1)}) {
        EXPECT_EQ(parse_source_text(source_to_xml(s)), s) << source_to_xml(s);
    }
}

TEST(ExternalDiscoverySource, ReaderFieldRules) {
    const struct {
        const char* document;
        bool readable;
        const char* name;
        const char* address;
        int port;
    } cases[] = {
        {"<source><name>n</name><port>5961</port></source>", true, "n", "0.0.0.0", 5961},
        {"<source><port>80</port><name>n</name><address>10.1.2.3</address></source>", true, "n", "10.1.2.3", 80},
        {"<SOURCE><name>n</name><extra/></SOURCE>", true, "n", "0.0.0.0", 0},
        // Child names are exact; the first child of a name counts.
        {"<source><NAME>n</NAME></source>", true, "", "0.0.0.0", 0},
        {"<source><name>first</name><name>second</name></source>", true, "first", "0.0.0.0", 0},
        {"<source><name>&lt;x&gt; &amp; &#65;</name></source>", true, "<x> & A", "0.0.0.0", 0},
        {"<other><name>n</name></other>", true, "", "0.0.0.0", 0},
        // Unreadable ports and addresses; a wrapped port is refused rather than cut.
        {"<source><name>n</name><port>x</port></source>", false, "", "", 0},
        {"<source><name>n</name><port>70000</port></source>", false, "", "", 0},
        {"<source><name>n</name><port>0</port></source>", false, "", "", 0},
        {"<source><name>n</name><port>-5</port></source>", false, "", "", 0},
        {"<source><name>n</name><port>99999999999</port></source>", false, "", "", 0},
        // A port is digits alone, as everywhere else a port is read from a text.
        {"<source><name>n</name><port> +80</port></source>", false, "", "", 0},
        {"<source><name>n</name><port>443abc</port></source>", false, "", "", 0},
        {"<source><name>n</name><port>5961 </port></source>", false, "", "", 0},
        {"<source><name>n</name><address>host.example</address></source>", false, "", "", 0},
        {"<source><name>n</name><address>1.2.3</address></source>", false, "", "", 0},
        {"<source><name>n</name><address>fe80::1%</address></source>", true, "n", "fe80::1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // The document is placed in a list before a good source named z. One unreadable source
        // must refuse the whole message, even though z alone would be fine.
        const std::optional<server_message> message =
            read(std::string("<sources>") + c.document + "<source><name>z</name></source></sources>");
        ASSERT_EQ(message.has_value(), c.readable);
        if (!c.readable) {
            // Parsing a single source has no separate error result: a refused document comes back
            // as a description without a name, so callers have to test name_empty().
            EXPECT_TRUE(parse_source_text(c.document).name_empty());
            continue;
        }
        const source_description s = parse_source_text(c.document);
        EXPECT_EQ(s.name, c.name);
        // A row that expects an empty name ends here, so its address and port columns are not
        // checked.
        if (s.name_empty()) continue;
        EXPECT_EQ(s.address.to_string(), c.address);
        EXPECT_EQ(s.port, c.port);
    }
    // A byte order mark, a blank, an XML declaration and a comment may all stand before the root
    // element.
    EXPECT_EQ(parse_source_text("\xEF\xBB\xBF <?xml version=\"1.0\"?><!-- c --><source><name>n</name></source>").name,
              "n");
    // Of the four children, the empty group and the element named x are skipped, leaving a and c
    // in document order. The name is found although it follows the groups.
    EXPECT_EQ(parse_source_text("<source><groups><group>a</group><group/><x>b</x><group>c</group></groups>"
                                "<name>n</name></source>")
                  .groups,
              (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(parse_source_text("not xml").name_empty());
    // A null pointer is accepted as text and treated like an unreadable document.
    EXPECT_TRUE(parse_source_text(nullptr).name_empty());
}

// Sources are matched by name and not by port: a and a2 are both called A. In "add replaces and
// appends" the list A, B loses its A and gains the new one at the end, giving B, A. In "remove
// takes the first" A, B, A becomes B, A; removing the last one instead would give A, B.
TEST(ExternalDiscoverySource, MessagesChangeTheListAsTheServerMeans) {
    const std::string a = "<source><name>A</name><port>1</port></source>";
    const std::string a2 = "<source><name>A</name><port>2</port></source>";
    const std::string b = "<source><name>B</name><port>1</port></source>";
    const std::string c = "<source><name>C</name><port>1</port></source>";
    const std::string bad = "<source><name>X</name><port>bad</port></source>";
    const struct {
        const char* what;
        std::vector<std::string> messages;
        std::vector<std::string> expected;
    } cases[] = {
        {"sources replaces", {"<sources>" + a + b + "</sources>", "<sources>" + c + "</sources>"}, {"C"}},
        {"equal names all stay", {"<sources>" + a + a2 + "<source/></sources>"}, {"A", "A"}},
        {"add replaces and appends",
         {"<sources>" + a + b + "</sources>", "<add_source>" + a2 + "</add_source>"},
         {"B", "A"}},
        {"remove takes the first",
         {"<sources>" + a + b + a2 + "</sources>", "<remove_source>" + a + "</remove_source>"},
         {"B", "A"}},
        {"remove of an unknown name",
         {"<sources>" + a + "</sources>", "<remove_source>" + c + "</remove_source>"},
         {"A"}},
        {"empty sources empties", {"<sources>" + a + "</sources>", "<sources/>"}, {}},
        {"a faulty source leaves all as it was",
         {"<sources>" + a + "</sources>", "<sources>" + b + bad + c + "</sources>"},
         {"A"}},
        {"a faulty addition", {"<sources>" + a + "</sources>", "<add_source>" + bad + "</add_source>"}, {"A"}},
        {"roots ignore case but not length",
         {"<SOURCES>" + a + "</SOURCES>", "<source>" + b + "</source>", "<Add_Source>" + c + "</Add_Source>",
          "<add>" + b + "</add>"},
         {"A", "C"}},
        {"unnamed sources change nothing",
         {"<sources>" + a + "</sources>", "<add_source><source/></add_source>", "<remove_source/>"},
         {"A"}},
        {"not documents",
         {"<sources>" + a + "</sources>", "", "garbage", "<sources><source>", "<sources></b>",
          "<sources>" + b + "</source>"},
         {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty list and applies its messages in order, so a later message
        // acts on what the earlier ones left.
        source_list list;
        // An unreadable text is skipped without touching the list. apply_server_message has no
        // using declaration above; it is found through the namespace of its server_message
        // argument.
        for (const std::string& text : c.messages)
            if (const std::optional<server_message> message = read(text)) apply_server_message(*message, list);
        EXPECT_EQ(names(list), c.expected);
    }
    // The replacing source brings its own fields.
    source_list list;
    apply_server_message(*read("<sources>" + a + "</sources>"), list);
    apply_server_message(*read("<add_source>" + a2 + "</add_source>"), list);
    // Must hold before list[0] is read, and shows that the addition replaced the old A instead of
    // joining it.
    ASSERT_EQ(list.size(), 1u);
    // Port 2 comes from a2; the names compared in the table could not tell it from the replaced
    // source with port 1.
    EXPECT_EQ(list[0].port, 2);
    // Unknown roots are read (they count as a change) but change nothing.
    EXPECT_EQ(read("<hello/>")->what, server_message::kind::other);
    EXPECT_FALSE(read(""));
}

// Server input is untrusted: mangled and random texts must neither crash nor leak (the
// suite runs under the address sanitizer).
TEST(ExternalDiscoverySource, RandomAndMangledMessagesAreHandled) {
    // A valid message with an escape, a scoped address, a port and groups, so that small edits can
    // damage many different parts of the reader's input.
    const std::string seed_text =
        "<sources><source><name>A&amp;B</name><metadata>m</metadata><address>fe80::1%lo</address><port>5961</port>"
        "<groups><group>red</group></groups></source><source><name>C</name><address>10.0.0.1</address>"
        "</source></sources>";
    // A fixed seed gives the same sequence in each run, so a failing round can be repeated.
    std::mt19937 random(20261214);
    const std::string alphabet = "<>/&;!?-[]\"'= \xEF\xBB\xBF\x01sourcename%:0123456789";
    // Kept across all rounds, so messages that survive the edits are applied to a list already
    // shaped by earlier ones.
    source_list list;
    int applied = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = seed_text;
        const int edits = 1 + static_cast<int>(random() % 8);
        // Stops once the text is empty, because the modulo by text.size() below would then divide
        // by zero. Cutting at position 0 or erasing a short text can lead there.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 4) {
                case 0:
                    text[at] = alphabet[random() % alphabet.size()];
                    break;
                case 1:
                    // Removes 1 to 16 characters; erase stops at the end of the string when fewer
                    // are left.
                    text.erase(at, 1 + random() % 16);
                    break;
                case 2:
                    text.insert(at, 1, static_cast<char>(random() % 256));
                    break;
                default:
                    // Cuts the text off at the chosen position, as a message broken off midway
                    // would be.
                    text.resize(at);
            }
        }
        if (const std::optional<server_message> message = read(text)) {
            apply_server_message(*message, list);
            ++applied;
        }
        (void)parse_source_text(text);
    }
    for (int round = 0; round < 1000; ++round) {
        std::string text(random() % 300, '\0');
        for (char& ch : text) ch = static_cast<char>(random() % 256);
        // Even rounds begin with '<' so that the random bytes at least start like a tag instead of
        // being plain text from the first byte.
        if (round % 2 == 0 && !text.empty()) text[0] = '<';
        (void)read(text);
    }
    // Nesting a hostile server could use to exhaust the stack is refused.
    std::string deep;
    // 100000 opening tags of nine characters make 900000 bytes. A reader that recursed for each
    // level would need as many stack frames.
    for (int i = 0; i < 100000; ++i) deep += "<sources>";
    EXPECT_FALSE(read(deep));
    // Guards the test itself: if the edits made every message unreadable, apply_server_message
    // would never have run.
    EXPECT_GT(applied, 0);
}

}  // namespace
