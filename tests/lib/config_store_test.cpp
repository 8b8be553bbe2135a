/*
 * Checks how a configuration value is resolved from a per-object store, then the process-wide
 * store, then the built-in default, and how the list, integer and log level helpers read their
 * text. Tests that change the environment or depend on process-wide state run in a child process,
 * whose body returns an empty string on success and a description of the failure otherwise. Inside
 * such a body the environment and configuration directory are prepared before the first lookup,
 * since lookups load the process-wide store. The last test compares the built-in table with the
 * documentation page.
 */
#include "lib/config_store.h"

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/config_env.h"
#include "support/fork_child.h"

using qel::test::run_in_child;

namespace {

// One expected setting. The default is kept as text because that is what the string lookup must
// return; the expected bool or int is derived from the same text.
struct key_row {
    const char* key;
    int32_t type;
    const char* default_value;
};

constexpr int32_t B = setting::type_bool;
constexpr int32_t I = setting::type_int;
constexpr int32_t S = setting::type_string;
constexpr int32_t L = setting::type_list;

// This is a second copy of the built-in defaults, so a changed key, type or default in the library
// has to be changed here too. Integer rows need a numeric default, because the test passes the
// text to std::stoi, which throws on an empty string.
const key_row all_keys[] = {
    {"qel.machinename", S, ""},
    {"qel.networks.apps", L, ""},
    {"qel.networks.discovery", S, ""},
    {"qel.networks.ips", S, ""},
    {"qel.adapters.allowed", S, ""},
    {"qel.groups.recv", S, ""},
    {"qel.groups.send", S, ""},
    {"qel.send.metadata", S, ""},
    {"qel.send.max_connections_per_address", I, "128"},
    {"qel.sourcefilter.regex", S, ""},
    {"qel.multicast.send.enable", B, "false"},
    {"qel.multicast.send.netprefix", S, "239.255.0.0"},
    {"qel.multicast.send.netmask", S, "255.255.0.0"},
    {"qel.multicast.send.ttl", I, "1"},
    {"qel.multicast.send.congestion_control", B, "true"},
    {"qel.multicast.recv.enable", B, "true"},
    {"qel.multicast.recv.subnets", S, ""},
    {"qel.unicast.send.enable", B, "false"},
    {"qel.unicast.send.congestion_control", B, "true"},
    {"qel.unicast.recv.enable", B, "true"},
    {"qel.unicast.recv.loopback", B, "false"},
    {"qel.tcp.send.enable", B, "true"},
    {"qel.tcp.send.congestion_control", B, "true"},
    {"qel.tcp.recv.enable", B, "true"},
    {"qel.tcp.recv.loopback", B, "false"},
    {"qel.rudp.send.enable", B, "true"},
    {"qel.rudp.recv.enable", B, "true"},
    {"qel.rudp.recv.loopback", B, "false"},
    {"qel.embedded.send.always_copy", B, "false"},
    {"qel.embedded.send.max_copy_size", I, "0"},
    {"qel.log.enable", B, "false"},
    {"qel.log.level", S, "info"},
    {"qel.log.dir", S, ""},
    {"qel.codec.zpn.quality", I, "100"},
    {"qel.codec.zpn.mode", S, "auto"},
};

}  // namespace

TEST(ConfigStore, EveryKeyAnswersItsDefaultWithoutLayers) {
    // The literal count fails even when a key is dropped from both this table and the library.
    // Equal sizes, together with the lookup of each distinct row below, mean that the two tables
    // hold the same keys.
    ASSERT_EQ(std::size(all_keys), 35u);
    EXPECT_EQ(config_builtin_settings().size(), std::size(all_keys));
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir empty_dir;
        qel::test::isolate_configuration(empty_dir.path());
        auto empty_store = config_store::from_json_text(nullptr);
        for (const key_row& row : all_keys) {
            auto table = config_builtin_settings().find(row.key);
            if (table == config_builtin_settings().end()) return std::string("missing key ") + row.key;
            if (table->second.type != row.type) return std::string("wrong type of ") + row.key;
            // Each key is asked for without a store and through a store made from null text; both
            // have to fall through to the default.
            for (const config_store* store : std::vector<const config_store*>{nullptr, empty_store.get()}) {
                if (config_store::get_string(store, row.key) != row.default_value)
                    return std::string("wrong default of ") + row.key + ": " + config_store::get_string(store, row.key);
                if (config_default_value(row.key) != row.default_value) return std::string("default of ") + row.key;
                // The expected bool comes from comparing the default text with "true", so "false"
                // gives false.
                if (row.type == B &&
                    config_store::get_bool(store, row.key) != (std::string(row.default_value) == "true"))
                    return std::string("bool of ") + row.key;
                if (row.type == I && config_store::get_int(store, row.key) != std::stoi(row.default_value))
                    return std::string("int of ") + row.key;
            }
        }
        QEL_CHILD_CHECK(config_store::get_int(nullptr, "qel.codec.zpn.quality") == 100);
        QEL_CHILD_CHECK(!config_store::get_bool(nullptr, "qel.multicast.send.enable"));
        QEL_CHILD_CHECK(config_store::get_string(nullptr, "qel.codec.zpn.mode") == "auto");
        QEL_CHILD_CHECK(config_store::get_object_list(nullptr, "qel.networks.apps").empty());
        // The lookups above have already loaded the process-wide store. With an empty directory
        // and no matching variables it has no environment layer and no settings, which shows that
        // defaults are answered from the built-in table and not copied into the store.
        QEL_CHILD_CHECK(config_store::global().loaded);
        QEL_CHILD_CHECK(config_store::global().environment_layer == nullptr);
        QEL_CHILD_CHECK(config_store::global().settings.empty());
        return {};
    }));
}

TEST(ConfigStore, UnknownKeyAnswersTheMissingSetting) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_configuration(dir.path());
        // Values for keys outside the table are ignored wherever they come from.
        setenv("qel.no.such.key", "false", 1);
        // The JSON gives one unknown key in the flat dotted form and one as a nested object, which
        // would be read as qel.bogus.
        auto store = config_store::from_json_text(R"({"qel.no.such.key": false, "qel": {"bogus": 3}})");
        for (const config_store* s : std::vector<const config_store*>{nullptr, store.get()}) {
            // A missing setting reads as true for a bool, 0 for an int and empty for a string or
            // list. The supplied values are false and 3, so true and 0 can only come from ignoring
            // them.
            QEL_CHILD_CHECK(config_store::get_bool(s, "qel.no.such.key"));
            QEL_CHILD_CHECK(config_store::get_int(s, "qel.bogus") == 0);
            QEL_CHILD_CHECK(config_store::get_string(s, "qel.no.such.key").empty());
            QEL_CHILD_CHECK(config_store::get_object_list(s, "qel.no.such.key").empty());
        }
        // Unknown keys are dropped while the text is parsed, so they never reach the stored
        // settings.
        QEL_CHILD_CHECK(store->settings.empty());
        QEL_CHILD_CHECK(config_default_value("qel.no.such.key").empty());
        // Key comparison is exact.
        QEL_CHILD_CHECK(config_store::get_string(nullptr, "QEL.CODEC.ZPN.MODE").empty());
        return {};
    }));
}

TEST(ConfigStore, PerObjectStoreOverridesOnlyItsOwner) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_configuration(dir.path());
        auto store = config_store::from_json_text(
            R"({"qel.tcp.send.enable": false, "qel.multicast.send.netmask": "255.0.0.0"})");
        auto other = config_store::from_json_text("{}");
        // The closing brace is missing. Although the pair before it is complete, the text is
        // rejected as a whole: the store stays empty and the key keeps its default of true.
        auto broken = config_store::from_json_text("{\"qel.tcp.send.enable\": false");
        QEL_CHILD_CHECK(!config_store::get_bool(store.get(), "qel.tcp.send.enable"));
        QEL_CHILD_CHECK(config_store::get_bool(nullptr, "qel.tcp.send.enable"));
        QEL_CHILD_CHECK(config_store::get_bool(other.get(), "qel.tcp.send.enable"));
        QEL_CHILD_CHECK(config_store::get_bool(broken.get(), "qel.tcp.send.enable"));
        QEL_CHILD_CHECK(broken->settings.empty());
        // Defaults stay reachable whatever the layers say.
        QEL_CHILD_CHECK(config_store::get_string(store.get(), "qel.multicast.send.netmask") == "255.0.0.0");
        QEL_CHILD_CHECK(config_default_value(store.get(), "qel.multicast.send.netmask") == "255.255.0.0");
        QEL_CHILD_CHECK(config_default_value("qel.multicast.send.netmask") == "255.255.0.0");
        // Passing the process-wide store itself is the same as passing none.
        QEL_CHILD_CHECK(config_store::get_bool(&config_store::global(), "qel.tcp.send.enable"));
        return {};
    }));
}

// Leading white space and one sign are accepted, then digits are read up to the first other
// character, so "80abc" gives 80 and "12 34" gives 12. At least one digit must directly follow the
// sign, which is why "- 5" fails. Values outside the 32-bit range are refused and not clamped:
// 2147483647 passes and 2147483648 does not.
TEST(ConfigStore, ParseIntFollowsDecimalTextRules) {
    struct row {
        const char* text;
        bool ok;
        int32_t value;
    };
    const row rows[] = {
        {"80abc", true, 80},
        {" -5", true, -5},
        {"+7", true, 7},
        {"abc", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"99999999999", false, 0},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"\t\n 12 34", true, 12},
        {"- 5", false, 0},
    };
    for (const row& r : rows) {
        int32_t value = 0;
        EXPECT_EQ(config_detail::parse_int(r.text, value), r.ok) << r.text;
        // The output is compared only after a successful parse; this test makes no promise about
        // what a failed parse leaves in it.
        if (r.ok) {
            EXPECT_EQ(value, r.value) << r.text;
        }
    }
}

// Space before an item is skipped, but space after an unquoted item is kept, so "a b ,c" gives "a
// b " and "c". A quote is special only at the start of an item: there it protects commas, and its
// closing quote ends the item even without a comma, so "x, y" in quotes followed by z makes two
// items. An unclosed quote runs to the end of the text. Empty items are dropped, quoted or not.
TEST(ConfigStore, SplitList) {
    struct row {
        std::string text;
        std::vector<std::string> items;
    };
    const row rows[] = {
        {R"( a, "b,c" ,,d e)", {"a", "b,c", "d e"}},
        {R"("")", {}},
        {R"(a"b)", {"a\"b"}},
        {"", {}},
        {" , ,, ", {}},
        {"a b ,c", {"a b ", "c"}},
        {R"("x, y" z,w)", {"x, y", "z", "w"}},
        {R"("unterminated, item)", {"unterminated, item"}},
        {"one", {"one"}},
    };
    for (const row& r : rows) {
        // The three entry points take the text in different forms and must agree on each row.
        EXPECT_EQ(split_list(r.text.data(), r.text.size()), r.items) << r.text;
        EXPECT_EQ(split_list_cstr(r.text.c_str()), r.items) << r.text;
        EXPECT_EQ(split_list_string(r.text), r.items) << r.text;
    }
    EXPECT_TRUE(split_list_cstr(nullptr).empty());
    // The length bounds the read; bytes after it are not looked at.
    EXPECT_EQ(split_list("ab,cd", 4), (std::vector<std::string>{"ab", "c"}));
}

// Unlike the list splitter, this one neither trims nor drops anything: non-empty text with n
// separators gives n + 1 pieces, so "a,,b," has three commas and four pieces. Empty text is the
// exception and gives no pieces instead of one empty piece.
TEST(ConfigStore, SplitOnChar) {
    struct row {
        std::string text;
        std::vector<std::string> pieces;
    };
    const row rows[] = {
        {"", {}}, {"x", {"x"}}, {",x", {"", "x"}}, {"a,,b,", {"a", "", "b", ""}}, {" a , b", {" a ", " b"}},
    };
    for (const row& r : rows) EXPECT_EQ(split_on_char(r.text, ','), r.pieces) << r.text;
}

// Level names match exactly, with no case folding, trimming or abbreviations, and an accepted
// value must be left unchanged.
TEST(ConfigStore, LogLevelValidator) {
    for (const char* accepted : {"trace", "debug", "info", "warning", "error", "critical"}) {
        std::string value = accepted;
        EXPECT_TRUE(validate_log_level(value, nullptr)) << accepted;
        EXPECT_EQ(value, accepted);
    }
    for (const char* rejected : {"off", "print", "Info", "INFO", " info", "", "warn"}) {
        std::string value = rejected;
        EXPECT_FALSE(validate_log_level(value, nullptr)) << rejected;
    }
    std::string value = "info";
    config_object_list list;
    // The text alone would pass; a non-null list makes the validator refuse it, even though the
    // list is empty.
    EXPECT_FALSE(validate_log_level(value, &list));
}

namespace {
// Counts calls to both fake probes and is never reset, so the totals expected in the test below
// depend on the order of its lookups.
std::atomic<int> g_probe_calls{0};
bool probe_says_no() {
    ++g_probe_calls;
    return false;
}
bool probe_says_yes() {
    ++g_probe_calls;
    return true;
}
}  // namespace

TEST(ConfigStore, KeyUsableProbesOnlyReliableUdpKeys) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        config_set_udp_segment_probe(probe_says_no);
        QEL_CHILD_CHECK(config_key_usable("qel.tcp.send.enable"));
        QEL_CHILD_CHECK(config_key_usable("qel.no.such.key"));
        // Neither a TCP key nor an unknown key may trigger the probe; both count as usable without
        // asking the system.
        QEL_CHILD_CHECK(g_probe_calls == 0);
        QEL_CHILD_CHECK(!config_key_usable("qel.rudp.send.enable"));
        QEL_CHILD_CHECK(!config_key_usable("qel.rudp.recv.enable"));
        QEL_CHILD_CHECK(config_key_usable("qel.rudp.recv.loopback"));
        // Three reliable UDP keys were asked for, but only the two enable keys reached the probe.
        // The loopback key is usable even while the probe says no.
        QEL_CHILD_CHECK(g_probe_calls == 2);
        config_set_udp_segment_probe(probe_says_yes);
        QEL_CHILD_CHECK(config_key_usable("qel.rudp.send.enable"));
        QEL_CHILD_CHECK(config_key_usable("qel.rudp.send.enable"));  // probed again, never cached
        QEL_CHILD_CHECK(g_probe_calls == 4);
        // The real probe answers either way depending on the kernel; it must not
        // leave a descriptor behind.
        config_set_udp_segment_probe(nullptr);
        // dup returns the lowest free descriptor, so the number works as a leak detector. If 5 is
        // free before the call and the probe leaves one open, the probe holds 5 and the second dup
        // returns a higher number.
        int before = dup(0);
        close(before);
        (void)config_key_usable("qel.rudp.recv.enable");
        int after = dup(0);
        close(after);
        QEL_CHILD_CHECK(before == after);
        return {};
    }));
}

TEST(ConfigStoreConcurrency, FirstLoadRacesWithLookUps) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir config;
        config.write("qel-config.v1.json", R"({"qel.log.level": "error", "qel.codec.zpn.quality": 7})");
        qel::test::isolate_configuration(config.path());
        // The variable is set before any thread starts, because setenv must not run while other
        // threads may be reading the environment.
        setenv("qel.log.enable", "true", 1);
        // Threads spin on this flag so that their first lookups happen close together and compete
        // to load the process-wide store.
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    std::unique_ptr<config_store> own;
                    // Even-numbered threads use a fresh store that sets only the mode; odd ones
                    // pass null. The level and quality must then come from the file and the log
                    // switch from the environment for both groups, while the mode is "x" with an
                    // own store and "auto" without.
                    if (t % 2 == 0) own = config_store::from_json_text(R"({"qel.codec.zpn.mode": "x"})");
                    if (config_store::get_string(own.get(), "qel.log.level") != "error") ++wrong;
                    if (config_store::get_int(own.get(), "qel.codec.zpn.quality") != 7) ++wrong;
                    if (!config_store::get_bool(own.get(), "qel.log.enable")) ++wrong;
                    if (config_store::get_string(own.get(), "qel.codec.zpn.mode") != (own ? "x" : "auto")) ++wrong;
                }
            });
        }
        go = true;
        // All threads are joined before the count of wrong answers is read, so the verdict covers
        // all their lookups.
        for (auto& thread : threads) thread.join();
        QEL_CHILD_CHECK(wrong == 0);
        return {};
    }));
}

namespace {

// The rows of the documented table of settings: key, type, default, each cell as written.
struct documented_row {
    std::string key, type, default_cell;
};

// Reads the table rows from the documentation page. A problem is reported through the failure text
// along with an empty result, so the caller has to check that text before using the rows.
std::vector<documented_row> documented_settings(std::string& failure) {
    std::ifstream in(QEL_CONFIGURATION_PAGE);
    if (!in) {
        failure = "cannot read " QEL_CONFIGURATION_PAGE;
        return {};
    }
    std::vector<documented_row> rows;
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        // Each second-level heading turns the section on or off. Deeper headings begin with "###"
        // and do not match, so tables under subsections of Settings are still read.
        if (line.rfind("## ", 0) == 0) in_section = line == "## Settings";
        if (!in_section || line.rfind("| `qel.", 0) != 0) continue;
        std::vector<std::string> cells;
        // Skipping the leading bar and space makes the key the first cell; otherwise an empty cell
        // would come first. A bar at the very end of the line adds no further cell.
        std::stringstream split(line.substr(2));
        for (std::string cell; std::getline(split, cell, '|');) {
            const auto first = cell.find_first_not_of(' ');
            const auto last = cell.find_last_not_of(' ');
            // A cell of nothing but spaces has no first character to find and is stored as empty,
            // which keeps the later cells in their positions.
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        if (cells.size() < 4) {
            failure = "a row with fewer than four cells: " + line;
            return {};
        }
        // Removes the backquotes around the key by cutting its first and last characters. The row
        // prefix checked above guarantees the opening one and a cell long enough for the
        // subtraction; the closing one is assumed.
        rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[1], cells[2]});
    }
    return rows;
}

}  // namespace

// The documentation lists every key the library reads, once, with the type and default the
// built-in table holds: a key added, renamed or given another default fails here until
// the documentation says so.
TEST(ConfigStore, DocumentedSettingsMatchTheBuiltInDefaults) {
    std::string failure;
    const std::vector<documented_row> rows = documented_settings(failure);
    ASSERT_EQ(failure, "");
    const auto& builtin = config_builtin_settings();
    std::map<std::string, int> seen;
    for (const documented_row& row : rows) {
        // Counted before the lookup, so repeated rows show up in the final loop as a count above
        // 1.
        ++seen[row.key];
        const auto found = builtin.find(row.key);
        if (found == builtin.end()) {
            // Records the failure and goes on, so a single run reports all mismatches.
            ADD_FAILURE() << "the documentation lists " << row.key << ", which the library does not read";
            continue;
        }
        const setting& s = found->second;
        // A string setting that also accepts arrays is documented as "string, list", so the type
        // number alone does not decide the expected cell.
        const std::string type = s.type == setting::type_bool   ? "bool"
                                 : s.type == setting::type_int  ? "int"
                                 : s.type == setting::type_list ? "list"
                                                                : (s.join_arrays ? "string, list" : "string");
        EXPECT_EQ(row.type, type) << row.key;
        // An empty default is written as (empty) on the page, and other defaults stand in
        // backquotes. Cells are compared as written, so a default of 128 without backquotes fails.
        EXPECT_EQ(row.default_cell, s.value.empty() ? "(empty)" : "`" + s.value + "`") << row.key;
    }
    for (const auto& [key, definition] : builtin) {
        // Indexing the map adds a zero for a key that was never seen, so an undocumented key is
        // reported as listed 0 times.
        EXPECT_EQ(seen[key], 1) << key << " is listed " << seen[key] << " times in the documented table of settings";
    }
}
