// qel-recv refuses a reply that the library would not send: its check must answer as the
// library's own does, for every text.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/xml.h"

extern "C" {
#include "xml_check.h"
}

namespace {

std::string nested(int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    text += inner;
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

TEST(ReplyCheck, AnswersAsTheLibraryOnKnownTexts) {
    struct text_case {
        std::string text;
        bool well_formed;
    };
    const std::vector<text_case> cases = {
        {"", true},
        {" \n\t", true},
        {"<hello/>", true},
        {"<hello", false},
        {"<hello>", false},
        {"hello", false},
        {"<a>text</a>", true},
        {"<a></b>", true},  // closing names are not matched
        {"<a x=\"1\" y='2'/>", true},
        {"<a x=1/>", false},
        {"<a x/>", false},
        {"<a/><b/>", true},
        {"<a/>trailing", false},
        {"</a>", false},
        {"<?xml version=\"1.0\"?><a/>", true},
        {"<?>", false},
        {"<!-- note --><a/>", true},
        {"<!-->", false},
        {"<a><![CDATA[<not a tag>]]></a>", true},
        {"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", true},
        {"<!DOCTYPE a [", false},
        {"<!anything><a/>", true},
        {"\xEF\xBB\xBF<a/>", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<a/>", true},  // one mark skipped before the parser, one by it
        {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF<a/>", false},
        {"<a>&undefined;</a>", true},
        {nested(256, ""), true},
        {nested(257, ""), false},
        {nested(255, "<b/>"), true},
        {nested(256, "<b/>"), false},
    };
    for (const text_case& c : cases) {
        EXPECT_EQ(xml_is_well_formed(c.text), c.well_formed) << c.text.substr(0, 80);
        EXPECT_EQ(xml_well_formed(c.text.c_str()) != 0, c.well_formed) << c.text.substr(0, 80);
    }
    EXPECT_EQ(xml_well_formed(nullptr), 0);
}

// Texts put together from the pieces the grammar turns on, so that most of them come
// near the line between accepted and refused.
TEST(ReplyCheck, AnswersAsTheLibraryOnRandomTexts) {
    static const char* const pieces[] = {
        "<",        ">",   "/",         "/>",   "?",          "?>",   "!",       "<!",     "<!--",
        "--",       "-->", "<![CDATA[", "]]>",  "<!DOCTYPE ", "[",    "]",       "<?xml ", "<?pi ",
        "a",        "b",   "x",         "=",    "\"",         "'",    " ",       "\n",     "\t",
        "&amp;",    "<a>", "</a>",      "<a/>", "<b x='1'>",  "</b>", "<b x=\"", "\"/>",   "\xEF\xBB\xBF",
        "\xC3\xA9", "\x01"};
    std::mt19937 random(20260315);
    std::uniform_int_distribution<int> count(0, 24);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    int agreed_true = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string text;
        for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
        const bool library = xml_is_well_formed(text);
        ASSERT_EQ(xml_well_formed(text.c_str()) != 0, library) << "\"" << text << "\"";
        agreed_true += library ? 1 : 0;
    }
    // Both answers came up often enough for the comparison to mean something.
    EXPECT_GT(agreed_true, 1000);
    EXPECT_LT(agreed_true, 39000);
}

}  // namespace
