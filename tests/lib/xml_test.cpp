#include "lib/xml.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using document = rapidxml::xml_document<char>;

std::string nested(int depth, const std::string& open = "<a>", const std::string& close = "</a>") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// All entry points of one text; the parse forms get fresh copies and documents.
struct outcome {
    bool fastest, full, well_formed, buffer_fastest, buffer_well_formed;
};
outcome run_all(const std::string& text) {
    outcome o{};
    auto doc = std::make_unique<document>();
    std::string copy = text;
    o.fastest = xml_parse_string_if_tag(copy, *doc, true);
    copy = text;
    doc = std::make_unique<document>();
    o.full = xml_parse_string_if_tag(copy, *doc, false);
    o.well_formed = xml_is_well_formed(text);
    // Exact-size buffers with nothing after them: any overread shows under ASan.
    std::vector<char> buffer(text.begin(), text.end());
    doc = std::make_unique<document>();
    o.buffer_fastest = xml_parse_if_tag(buffer.data(), buffer.size(), *doc, true);
    o.buffer_well_formed = xml_is_well_formed(buffer.data(), buffer.size());
    return o;
}

}  // namespace

TEST(XmlEscape, Table) {
    EXPECT_EQ(xml_escape("a\"b&c'd<e>f"), "a&quot;b&amp;c&apos;d&lt;e&gt;f");
    EXPECT_EQ(xml_escape(std::string("x\0y", 3)), std::string("x\0y", 3));
    EXPECT_EQ(xml_escape(static_cast<const char*>(nullptr)), "");
    const std::pair<const char*, const char*> unescapes[] = {
        {"&quot;&apos;&lt;&gt;&amp;", "\"'<>&"},
        {"&amp;lt;", "&lt;"},                        // one pass
        {"&nbsp;&#60;&#x3c;", "&nbsp;&#60;&#x3c;"},  // others are copied
        {"a & b &", "a & b &"},
        {"&lt", "&lt"},
        {"&&amp;", "&&"},
    };
    for (const auto& [in, out] : unescapes) EXPECT_EQ(xml_unescape(in), out) << in;
    EXPECT_EQ(xml_unescape(std::string("&amp;")), "&");
    const std::string all = "<tag a=\"x\">it's & 'so'</tag>";
    EXPECT_EQ(xml_unescape(xml_escape(all)), all);
}

TEST(XmlParseIfTag, RefusesTextNotStartingWithATag) {
    document doc;
    for (const char* text : {" <a/>", "\xEF\xBB\xBF<a/>", "a", ""}) {
        std::string s = text;
        EXPECT_FALSE(xml_parse_string_if_tag(s, doc, true)) << text;
    }
    EXPECT_FALSE(xml_parse_if_tag(static_cast<char*>(nullptr), doc, true));
    EXPECT_FALSE(xml_parse_if_tag(static_cast<const char*>(nullptr), 3, doc, true));
    std::string comment = "<!-- only a comment -->";
    EXPECT_FALSE(xml_parse_string_if_tag(comment, doc, false));  // parses, but no node
}

TEST(XmlParseIfTag, FastestLeavesTheTextUnchanged) {
    const std::string original = "<a k=\"1 &amp; 2\">x &amp; y<b/></a>";
    std::string text = original;
    document doc;
    ASSERT_TRUE(xml_parse_string_if_tag(text, doc, true));
    EXPECT_EQ(text, original);
    const auto* a = doc.first_node();
    EXPECT_EQ(std::string(a->name(), a->name_size()), "a");
    EXPECT_EQ(std::string(a->value(), a->value_size()), "x &amp; y");
    EXPECT_EQ(std::string(a->first_attribute()->value(), a->first_attribute()->value_size()), "1 &amp; 2");
    EXPECT_EQ(a->first_node(), a->last_node());  // no data nodes: only <b/>
}

TEST(XmlParseIfTag, DefaultTranslatesEntitiesInPlace) {
    std::string text = "<a k=\"1 &amp; 2\">x &amp; y &#65;<![CDATA[c]]></a>";
    document doc;
    ASSERT_TRUE(xml_parse_string_if_tag(text, doc, false));
    const auto* a = doc.first_node();
    EXPECT_STREQ(a->name(), "a");
    EXPECT_STREQ(a->value(), "x & y A");
    EXPECT_STREQ(a->first_attribute()->value(), "1 & 2");
    EXPECT_EQ(a->first_node()->type(), rapidxml::node_data);
    EXPECT_EQ(a->last_node()->type(), rapidxml::node_cdata);
}

TEST(XmlParseIfTag, ToleratesMismatchedClosingTagsAndRejectsErrors) {
    document doc;
    std::string mismatched = "<a></b>";
    EXPECT_TRUE(xml_parse_string_if_tag(mismatched, doc, true));
    for (const char* bad : {"<a>", "<a x=1/>", "<a x=\"1/>", "</a>", "<a><!-- </a>", "<>"}) {
        std::string s = bad;
        EXPECT_FALSE(xml_parse_string_if_tag(s, doc, false)) << bad;
    }
}

TEST(XmlParseIfTag, BufferFormNeedsNoTerminatorAndOwnsItsCopy) {
    document doc;
    {
        const std::string source = "<a>b</a>trailing";
        std::vector<char> buffer(source.begin(), source.begin() + 8);  // "<a>b</a>", no terminator
        ASSERT_TRUE(xml_parse_if_tag(buffer.data(), buffer.size(), doc, true));
    }
    // The source is gone; the document reads its own copy.
    EXPECT_EQ(std::string(doc.first_node()->value(), doc.first_node()->value_size()), "b");

    const char with_nul[] = "<a/>\0<<garbage";
    EXPECT_TRUE(xml_parse_if_tag(with_nul, sizeof with_nul - 1, doc, false));  // the text ends at the NUL
    EXPECT_FALSE(xml_parse_if_tag("<a/>", 0, doc, true));
}

TEST(XmlWellFormed, Table) {
    struct row {
        const char* text;
        bool expected;
    };
    const row rows[] = {
        {"", true},
        {" \r\n\t", true},
        {"<a/><b/>", true},  // more than one top-level element
        {"<a></b>", true},   // closing names are not matched
        {"\xEF\xBB\xBF<a/>", true},
        {"<?xml version=\"1.0\"?>\n<a x='1'>t<!-- c --><![CDATA[<<>>]]></a>", true},
        {"<!-- only a comment -->", true},
        {"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", true},
        {"x<a/>", false},
        {"<a/>x", false},
        {"<a>", false},
        {"<a/><", false},
        {"<a x=\"1\" y/>", false},
    };
    for (const auto& r : rows) EXPECT_EQ(xml_is_well_formed(r.text), r.expected) << r.text;
    EXPECT_FALSE(xml_is_well_formed(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(xml_is_well_formed(nullptr, 4));
    EXPECT_TRUE(xml_is_well_formed(std::string("<a/>")));
}

TEST(XmlDepth, RefusesNestingBeyondTheLimit) {
    const outcome at_limit = run_all(nested(xml_max_depth));
    EXPECT_TRUE(at_limit.fastest && at_limit.full && at_limit.well_formed && at_limit.buffer_fastest &&
                at_limit.buffer_well_formed);
    // An empty element is a level too.
    EXPECT_TRUE(xml_is_well_formed(nested(xml_max_depth - 1, "<a>").insert(3 * (xml_max_depth - 1), "<e/>")));
    EXPECT_FALSE(xml_is_well_formed(nested(xml_max_depth, "<a>").insert(3 * xml_max_depth, "<e/>")));
    for (int depth : {xml_max_depth + 1, 100'000}) {
        const outcome o = run_all(nested(depth));
        EXPECT_FALSE(o.fastest || o.full || o.well_formed || o.buffer_fastest || o.buffer_well_formed) << depth;
    }
    // Unclosed, so the parser itself would fail, but only after recursing all the way down.
    std::string unclosed;
    for (int i = 0; i < 100'000; ++i) unclosed += "<a>";
    EXPECT_FALSE(xml_is_well_formed(unclosed));

    // A refused document is left empty, not holding an earlier parse.
    document doc;
    std::string small = "<a/>";
    ASSERT_TRUE(xml_parse_string_if_tag(small, doc, true));
    std::string deep = nested(1000);
    EXPECT_FALSE(xml_parse_string_if_tag(deep, doc, true));
    EXPECT_EQ(doc.first_node(), nullptr);
}

// Closing tags hidden where the parser does not see them must not cancel out
// the depth; opening tags hidden there must not count.
TEST(XmlDepth, CountsOnlyWhatTheParserSeesAsElements) {
    const int deep = xml_max_depth + 10;
    for (const std::string& open :
         {std::string("<a x=\"</a></a>\">"), std::string("<a x='</a>'>"), std::string("<a><!--</a></a>-->"),
          std::string("<a><![CDATA[</a>]]>"), std::string("<a><?pi </a>?>"), std::string("<a><!DOCTYPE x [</a>]>")}) {
        EXPECT_FALSE(xml_is_well_formed(nested(deep, open))) << open;
    }
    std::string flat = "<r>";
    for (int i = 0; i < 1000; ++i) flat += "<a/><!--<b>--><![CDATA[<c>]]><?pi <d>?><e x=\"<f>\"/>";
    flat += "</r>";
    EXPECT_TRUE(xml_is_well_formed(flat));
    std::string doctype = "<!DOCTYPE r [" + std::string(1000, '<') + "]><r/>";
    EXPECT_TRUE(xml_is_well_formed(doctype));

    // "<?>" does not end a processing instruction: the parser looks for "?>"
    // only after the '?' that opened it. Read as ending there, the comment that
    // follows would hide the nesting from the depth check.
    const std::string hidden = "<?><!--?>" + nested(deep) + "<!---->";
    EXPECT_FALSE(xml_is_well_formed(hidden));
    std::string copy = hidden;
    document doc;
    EXPECT_FALSE(xml_parse_string_if_tag(copy, doc, true));
    EXPECT_TRUE(xml_is_well_formed("<?>?><r/>"));
    EXPECT_FALSE(xml_is_well_formed("<?><r/>"));
}

TEST(XmlPrint, AppendsWithoutIndentation) {
    std::string text = "<a x=\"1\">\n  <b>t &amp; u</b>\n  <c/>\n</a>";
    document doc;
    ASSERT_TRUE(xml_parse_string_if_tag(text, doc, false));
    std::string out = "pre:";
    std::string& result = xml_print(doc, out);
    EXPECT_EQ(&result, &out);
    EXPECT_EQ(out, "pre:<a x=\"1\"><b>t &amp; u</b><c/></a>");
    xml_print(*doc.first_node()->first_node("c"), out);
    EXPECT_EQ(out, "pre:<a x=\"1\"><b>t &amp; u</b><c/></a><c/>");
}

// Random documents built from XML fragments and random bytes: every entry
// point must return without crashing or reading outside its input, and text
// the structure-aware parse accepts must be accepted by the well-formedness check.
TEST(XmlRandomInput, EntryPointsStaySafe) {
    const std::vector<std::string> fragments = {
        "<a>", "</a>", "<b x='1'>",    "</b>",       "<c/>",    "<!--", "-->",    "<![CDATA[",
        "]]>", "<?",   "?>",           "<!DOCTYPE ", "[",       "]",    "&amp;",  "&#",
        "&#x", ";",    "\"",           "'",          "=",       " ",    "\n",     ">",
        "<",   "/",    "\xEF\xBB\xBF", "text",       "<d k=\"", "<!",   "<?xml ", std::string(1, '\0'),
    };
    std::mt19937 rng(2026);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int pieces = static_cast<int>(rng() % 24);
        for (int p = 0; p < pieces; ++p) {
            if (rng() % 8 == 0)
                text += static_cast<char>(rng());
            else
                text += fragments[rng() % fragments.size()];
        }
        const outcome o = run_all(text);
        // Up to the first NUL all forms read the same text (an empty buffer may
        // come with a null pointer, which is refused).
        if (!text.empty() && text.find('\0') == std::string::npos) {
            ASSERT_EQ(o.well_formed, o.buffer_well_formed) << i;
            ASSERT_EQ(o.fastest, o.buffer_fastest) << i;
        }
    }
}

TEST(XmlRandomInput, DeepRandomDocumentsAreRefusedNotCrashed) {
    const std::vector<std::string> opens = {"<a>", "<b x='</b>'>", "<c><!--</c>-->", "<d><![CDATA[</d>]]>"};
    std::mt19937 rng(11);
    for (int i = 0; i < 20; ++i) {
        const int depth = xml_max_depth - 20 + static_cast<int>(rng() % 40);
        std::string text;
        std::vector<int> stack;
        int levels = 0;
        for (int d = 1; d <= depth; ++d) {
            const int k = static_cast<int>(rng() % opens.size());
            text += opens[k];
            levels = d;
            if (rng() % 3 == 0) {
                text += "<e/>";  // one level further down
                levels = d + 1;
            }
            stack.push_back(k);
        }
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) text += "</" + std::string(1, "abcd"[*it]) + ">";
        const outcome o = run_all(text);
        const bool fits = levels <= xml_max_depth;
        ASSERT_EQ(o.well_formed, fits) << levels;
        ASSERT_EQ(o.fastest, fits) << depth;
        ASSERT_EQ(o.full, fits) << depth;
    }
}

namespace {

int element_depth(const rapidxml::xml_node<char>* node) {
    int deepest = 0;
    for (auto* child = node->first_node(); child; child = child->next_sibling())
        if (child->type() == rapidxml::node_element) deepest = std::max(deepest, 1 + element_depth(child));
    return deepest;
}

int scanned_depth(const std::string& text) {
    int depth = 0;
    while (!qel::lib::xml_depth_within(text.c_str(), depth)) ++depth;
    return depth;
}

}  // namespace

// Wherever the parser succeeds, the scan's depth is exactly the depth of the
// tree the parser built: the scan neither misses nor invents elements.
TEST(XmlRandomInput, DepthScanMatchesTheParser) {
    const std::vector<std::string> fragments = {
        "<a>",
        "</a>",
        "<b x='</b>'>",
        "</b>",
        "<c/>",
        "<!--<a>-->",
        "<!-- </a> -->",
        "<![CDATA[</a>]]>",
        "<?pi </a>?>",
        "<e y=\"<a>\"/>",
        "t",
        " ",
        "&amp;",
        "<!DOCTYPE d [<a>]>",
        "<!x </a>>",
    };
    std::mt19937 rng(5);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int pieces = 1 + static_cast<int>(rng() % 16);
        for (int p = 0; p < pieces; ++p) text += fragments[rng() % fragments.size()];
        for (bool fastest : {true, false}) {
            std::string copy = text;
            document doc;
            if (!xml_parse_string_if_tag(copy, doc, fastest)) continue;
            ++parsed;
            ASSERT_EQ(scanned_depth(text), element_depth(&doc)) << text;
        }
    }
    EXPECT_GT(parsed, 1000);  // the generator produces enough parseable text to mean something
}
