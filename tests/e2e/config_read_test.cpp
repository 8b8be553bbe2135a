// The tools read a few settings of the library's configuration file themselves (the
// groups a finder looks in, whether the log is on): what they read must be what the
// library stores, for every text.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config_store.h"

extern "C" {
#include "config_read.h"
}

namespace {

// Differential test of two readers of one JSON configuration text, with the library's own parser
// as the reference, so no expected values are written down here. Each text goes through compare(),
// which asks both readers for every key in the table and returns an empty string on agreement or a
// message for the first difference. One test feeds it fixed texts, the other generated ones. Each
// text gets a new store, so no setting carries over from one text to the next.
struct key_case {
    const char* key;
    config_type type;
};

// Both tests walk this table through compare(). A key added here also needs its parts in the
// random test's names, or the generated texts would never set it.
const key_case keys[] = {
    {"qel.groups.recv", config_string_list},
    {"qel.log.enable", config_bool},
    {"qel.send.metadata", config_string},
};

// What the library stores for the key from the text: found, and the value.
std::pair<bool, std::string> library_reads(const std::string& json, const char* key) {
    config_store store;
    // No parse result is looked at: whatever the store holds afterwards is the expected answer,
    // for malformed texts too.
    config_store::parse_text(store, json.c_str());
    const auto found = store.settings.find(key);
    // The flag keeps a missing key apart from one stored with an empty value.
    if (found == store.settings.end()) return {false, {}};
    return {true, found->second.value};
}

std::string compare(const std::string& json) {
    for (const key_case& k : keys) {
        char value[4096];
        // The tool gets the full length while the library gets a C string, so for the text with an
        // embedded NUL the tool is handed 26 bytes and the library's text ends after 24.
        const bool tool = config_read_text(json.data(), json.size(), k.key, k.type, value, sizeof value) != 0;
        const auto [library, expected] = library_reads(json, k.key);
        if (tool != library) return std::string(k.key) + (library ? " missed" : " found where the library has none");
        // Reached only when both sides agree on whether the key is there, so the buffer is
        // compared only after a successful read.
        if (library && expected != value) return std::string(k.key) + ": \"" + value + "\", not \"" + expected + "\"";
    }
    return {};
}

TEST(ConfigRead, ReadsTheKeysAsTheLibraryOnKnownTexts) {
    // Some texts set one key twice, dotted and nested, in both orders and with different values,
    // so a reader that lets the wrong one win is noticed.
    const std::vector<std::string> texts = {
        R"({"qel.groups.recv": "studio"})",
        R"({"qel": {"groups": {"recv": "studio,news"}}})",
        R"({"QEL": {"Groups": {"RECV": "Studio"}}})",
        R"({"qel.groups": {"recv": ["a", "b,c", "", 5, "d"]}})",
        R"({"qel": {"groups.recv": []}, "qel.groups.recv": ""})",
        R"({"qel.groups.recv": [1, 2]})",
        R"({"qel.groups.recv": 5, "qel.log.enable": "true", "qel.send.metadata": ["x"]})",
        R"({"qel.log.enable": true, "qel": {"log": {"enable": false}}})",
        R"({"qel": {"log": {"enable": false}}, "qel.log.enable": true})",
        R"({"qel": {"groups": {"recv": "deep"}, "groups.recv": "shallow"}})",
        R"({"qel": {"groups.recv": "first", "groups": {"recv": "second"}}, "": {"qel.groups.recv": "third"}})",
        R"({"qel.groups.recv": {"x": "y"}})",
        R"({"qel.send.metadata": "<a \"q\"/>\u00e9\ud83d\ude00\n"})",
        R"({"qel.send.metadata": null, "qel.log.enable": null})",
        R"({"qel.groups.recv": "a",})",
        R"({"qel.groups.recv": "a"} x)",
        R"(["qel.groups.recv"])",
        R"({"qel.groups.recv": "a\x"})",
        R"({"qel.groups.recv": "\ud800"})",
        R"({"n": -0.5e+3, "m": [true, false, null, {}], "qel.groups.recv": "a"})",
        R"({"n": 01, "qel.groups.recv": "a"})",
        "",
        "  ",
        // The parser ends the text at a NUL.
        std::string("{\"qel.groups.recv\": \"a\"}\0{", 26),
        "{\"qel.groups.recv\": \"tab\there\"}",
    };
    for (const std::string& text : texts) EXPECT_EQ(compare(text), "") << text;
}

// Documents built from the names and values that matter, nested at random, with now and
// then a byte that breaks them.
TEST(ConfigRead, ReadsTheKeysAsTheLibraryOnRandomTexts) {
    // The same key can be spelled by several nestings, such as "qel.groups" holding "recv" or
    // "qel" holding "groups.recv", and names may repeat within an object.
    static const char* const names[] = {"qel",      "QEL",        "groups",         "Groups",
                                        "recv",     "log",        "enable",         "send",
                                        "metadata", "qel.groups", "groups.recv",    "qel.groups.recv",
                                        "qel.log",  "log.enable", "qel.log.enable", "qel.send.metadata",
                                        "",         "other",      "Qel.Send"};
    static const char* const leaves[] = {"\"studio\"",
                                         "\"a,b\"",
                                         "\"\"",
                                         "true",
                                         "false",
                                         "null",
                                         "7",
                                         "-1.5",
                                         "[]",
                                         "{}",
                                         "[\"x\", \"y,z\", \"\", 3]",
                                         "[1]",
                                         "\"\\u00e9\\\"\""};
    // The fixed seed makes every run produce the same texts, so a failure can be repeated.
    std::mt19937 random(20260316);
    // Gives 0 to n - 1; n must be positive, since it is the divisor.
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::function<std::string(int)> object = [&](int depth) {
        std::string text = "{";
        for (int n = below(4); n > 0; --n) {
            if (text.size() > 1) text += ",";
            text += std::string("\"") + names[below(static_cast<int>(std::size(names)))] + "\": ";
            // An object has 1.5 members on average and a third of them nest, so about half an
            // object follows from each; the depth limit bounds the recursion outright.
            text += depth < 4 && below(3) == 0 ? object(depth + 1) : leaves[below(static_cast<int>(std::size(leaves)))];
        }
        return text + "}";
    };
    int found = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = object(0);
        // About one text in ten gets one extra character, at any position from before the first to
        // after the last. An inserted blank may leave the text valid.
        if (below(10) == 0)
            text.insert(static_cast<std::size_t>(below(static_cast<int>(text.size()) + 1)), 1, "}\",: x"[below(6)]);
        ASSERT_EQ(compare(text), "") << text;
        char value[4096];
        found += config_read_text(text.data(), text.size(), "qel.groups.recv", config_string_list, value, sizeof value);
    }
    // Texts that set the key came up often enough for the comparison to mean something.
    EXPECT_GT(found, 200);
}

}  // namespace
