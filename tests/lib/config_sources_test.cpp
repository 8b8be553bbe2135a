/*
 * Checks how settings travel from JSON text, the configuration file and the environment into a
 * config_store, and which source answers a lookup. Tests of parsing alone fill a store in the test
 * process and look into its maps. Tests of the process-wide layers run each case in a child
 * process, because those layers are read once per process and would carry over to the next case.
 * In a child the file and variables must be in place before the first lookup; its body returns an
 * empty string on success and a description of the failure otherwise.
 */
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "lib/config_store.h"
#include "lib/context.h"
#include "lib/groups.h"
#include "lib/logger.h"
#include "lib/net_address.h"
#include "support/config_env.h"
#include "support/fork_child.h"

using qel::test::run_in_child;
using qel::test::temp_dir;

namespace {

// Parses one text into a fresh store without loading the file or the environment, so whatever the
// store holds came from this text. A refused document shows as empty settings.
config_store store_from(const std::string& json) {
    config_store store;
    config_store::parse_text(store, json.c_str());
    return store;
}

// Keeps a missing key apart from one stored with an empty value. The tests rely on the difference:
// a missing key lets the lower layers answer, an empty stored one does not.
std::optional<std::string> stored(const config_store& store, const char* key) {
    auto it = store.settings.find(key);
    if (it == store.settings.end()) return std::nullopt;
    return it->second.value;
}

// Encodes the paths and arguments of network app entries, which the configuration holds as Base64.
// Every three bytes become four characters of 6 bits; one byte left over gives two characters and
// "==", two give three and "=".
std::string base64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for texts shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts stop bytes above 127 from being sign-extended into the neighbouring
        // bits.
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// What a well-formed store looks like, whatever text built it.
std::string check_store_invariants(const config_store& store) {
    // The first broken rule is returned as text and an empty string means that all of them hold,
    // so callers can compare with "" and have the reason printed.
    for (const auto& [key, value] : store.settings) {
        auto known = config_builtin_settings().find(key);
        if (known == config_builtin_settings().end()) return "unknown key stored: " + key;
        if (value.type != known->second.type) return "wrong type stored for " + key;
        // A list setting refers to its entries by an index into object_lists. The sign is tested
        // before the cast, since a negative index would turn into a huge size_t.
        if (value.type == setting::type_list) {
            if (value.list_index < 0 || static_cast<size_t>(value.list_index) >= store.object_lists.size())
                return "list index out of range for " + key;
            if (store.object_lists[static_cast<size_t>(value.list_index)].empty()) return "empty list for " + key;
        } else if (value.list_index != -1) {
            // Plain values carry -1, so an index never points at a list that belongs to another
            // key.
            return "list index on a plain value for " + key;
        }
        int32_t number = 0;
        // Numbers are stored as text, so the text has to parse again when the setting is read.
        if (value.type == setting::type_int && !config_detail::parse_int(value.value, number))
            return "non-numeric integer for " + key;
        if (value.type == setting::type_bool && value.value != "true" && value.value != "false")
            return "non-boolean value for " + key;
    }
    return {};
}

}  // namespace

// Each row parses one document and looks at one key. A row that expects nothing means that the key
// was left out of the store, which is different from the rows that expect an empty string.
TEST(ConfigSources, ApplyDocument) {
    struct row {
        const char* json;
        const char* key;
        std::optional<std::string> expected;  // nothing: the key is not stored
    };
    // The form of a number counts, not just its value: 3.0 and 1e1 are whole but are ignored for
    // an integer setting, as is 3000000000, which does not fit 32 bits. In arrays, items that are
    // empty or not strings are dropped before joining.
    const row rows[] = {
        // Nested members and letter case meet the dotted key.
        {R"({"QEL": {"LOG": {"ENABLE": true}}})", "qel.log.enable", "true"},
        {R"({"Qel.Log": {"Level": "debug"}})", "qel.log.level", "debug"},
        // A value of the wrong JSON type is ignored.
        {R"({"qel.multicast.send.ttl": 3.0})", "qel.multicast.send.ttl", std::nullopt},
        {R"({"qel.multicast.send.ttl": "3"})", "qel.multicast.send.ttl", std::nullopt},
        {R"({"qel.multicast.send.ttl": 3000000000})", "qel.multicast.send.ttl", std::nullopt},
        {R"({"qel.multicast.send.ttl": 1e1})", "qel.multicast.send.ttl", std::nullopt},
        {R"({"qel.multicast.send.ttl": -1})", "qel.multicast.send.ttl", "-1"},
        {R"({"qel.tcp.send.enable": "false"})", "qel.tcp.send.enable", std::nullopt},
        {R"({"qel.tcp.send.enable": 0})", "qel.tcp.send.enable", std::nullopt},
        {R"({"qel.log.dir": 5})", "qel.log.dir", std::nullopt},
        {R"({"qel.log.dir": ["/var/log"]})", "qel.log.dir", std::nullopt},
        {R"({"qel.networks.apps": "x"})", "qel.networks.apps", std::nullopt},
        // Arrays of strings join, quoting items that hold a comma.
        {R"({"qel.groups.send": ["a", "b,c", ""]})", "qel.groups.send", R"(a,"b,c")"},
        {R"({"qel.groups.recv": ["x", 5, null, {"y": 1}, "z"]})", "qel.groups.recv", "x,z"},
        {R"({"qel.adapters.allowed": [""]})", "qel.adapters.allowed", ""},
        {R"({"qel.groups.send": "plain,text"})", "qel.groups.send", "plain,text"},
        // Trimming removes blanks (spaces only) from the machine name.
        {R"({"qel.machinename": "  studio 1 "})", "qel.machinename", "studio 1"},
        {R"({"qel.machinename": "\tstudio "})", "qel.machinename", "\tstudio"},
        {R"({"qel.machinename": "   "})", "qel.machinename", ""},
        {R"({"qel.send.metadata": "  kept  "})", "qel.send.metadata", "  kept  "},
        // Empty values never override in a file; the value reached last wins.
        {R"({"qel.log.level": "debug", "qel": {"log": {"level": ""}}})", "qel.log.level", "debug"},
        {R"({"qel.log.level": "debug", "qel.log": {"level": null}})", "qel.log.level", "debug"},
        {R"({"qel.networks.ips": "10.0.0.5", "qel": {"networks": {"ips": []}}})", "qel.networks.ips", "10.0.0.5"},
        {R"({"qel.log.level": "debug", "QEL.LOG.LEVEL": "error"})", "qel.log.level", "error"},
        // Inside one root member the work goes level by level: the deeper value comes later.
        {R"({"qel": {"log": {"level": "debug"}, "log.level": "error"}})", "qel.log.level", "debug"},
        // Rejected by the validator.
        {R"({"qel.log.level": "Info"})", "qel.log.level", std::nullopt},
        // Only a whole, object-rooted document applies.
        {R"(["qel.log.level", "debug"])", "qel.log.level", std::nullopt},
        {R"({"qel.log.level": "debug"} x)", "qel.log.level", std::nullopt},
        {R"({"qel.log.level": "debug",})", "qel.log.level", std::nullopt},
        {"", "qel.log.level", std::nullopt},
        {"{\"qel.send.metadata\": \"a\\u0000b\"}", "qel.send.metadata", std::string("a\0b", 3)},
    };
    for (const row& r : rows) {
        config_store store = store_from(r.json);
        EXPECT_EQ(stored(store, r.key), r.expected) << r.json;
        // The rules are checked for the ignored documents too, since a rejected value must not
        // leave half an entry behind.
        EXPECT_EQ(check_store_invariants(store), "") << r.json;
    }
}

TEST(ConfigSources, DiscoveryServersAreNormalised) {
    struct row {
        const char* text;
        const char* expected;
    };
    const row rows[] = {
        {"10.0.0.5:6000, 10.0.0.6:0, nosuch.invalid", "10.0.0.5:6000,10.0.0.6"},
        {"localhost:5959,\"10.1.2.3:abc\"", "127.0.0.1:5959,10.1.2.3"},
        {"10.1.2.3:65536,10.1.2.4:65535,:5000", "10.1.2.3,10.1.2.4:65535"},
        {"nosuch.invalid", ""},
    };
    for (const row& r : rows) {
        std::string value = r.text;
        // The call succeeds even when no server is left, as in the last row.
        EXPECT_TRUE(normalize_discovery_servers(value, nullptr)) << r.text;
        EXPECT_EQ(value, r.expected) << r.text;
    }
    // An empty result is still stored.
    config_store store = store_from(R"({"qel.networks.discovery": "nosuch.invalid"})");
    EXPECT_EQ(stored(store, "qel.networks.discovery"), "");
}

// Every key read as a comma list drops the blanks around its items, whichever
// layer gave it and in whichever form, so that every reader of it, one that
// cuts at each comma as much as one that splits lists, sees the items alone.
TEST(ConfigSources, CommaListsLoseTheBlanksAroundTheirItems) {
    struct row {
        const char* key;
        const char* value;  // JSON
        const char* expected;
    };
    const row rows[] = {
        {"qel.networks.ips", R"("10.0.0.5, 10.0.0.6")", "10.0.0.5,10.0.0.6"},
        {"qel.adapters.allowed", R"(" 10.1.0.0/16 ,10.2.0.0/16 ")", "10.1.0.0/16,10.2.0.0/16"},
        {"qel.multicast.recv.subnets", R"([" 10.3.0.0/16", "10.4.0.0/16 "])", "10.3.0.0/16,10.4.0.0/16"},
        {"qel.groups.recv", R"("studio a , studio b")", "studio a,studio b"},
        {"qel.groups.send", R"([" a ", " b,c "])", R"(a,"b,c")"},
        {"qel.groups.send", R"(" , ,")", ""},
        {"qel.networks.discovery", R"("127.0.0.1:6000 , 127.0.0.2")", "127.0.0.1:6000,127.0.0.2"},
        // Not a list: kept as given.
        {"qel.send.metadata", R"(" a, b ")", " a, b "},
    };
    for (const row& r : rows) {
        // The value column is already JSON, with its own quotes or brackets, so it goes into the
        // document as it stands.
        const std::string json = std::string("{\"") + r.key + "\": " + r.value + "}";
        SCOPED_TRACE(json);
        const config_store store = store_from(json);
        EXPECT_EQ(stored(store, r.key), r.expected);
        // Trimming is a normal clean-up and must not warn.
        EXPECT_TRUE(store.warnings.empty());
    }
    // What the adapters' and the multicast subnets' reader makes of it.
    const config_store store = store_from(R"({"qel.adapters.allowed": "10.0.0.5/24, 10.0.0.6/24"})");
    // The second entry is the one to watch: it follows the comma and a blank in the text, and
    // would keep that blank if the stored value had not been trimmed.
    const std::vector<subnet_entry> subnets = parse_subnet_list(*stored(store, "qel.adapters.allowed"));
    ASSERT_EQ(subnets.size(), 2u);
    EXPECT_EQ(subnets[1].address.to_string(), "10.0.0.6");
    EXPECT_EQ(split_groups(*stored(store_from(R"({"qel.groups.recv": "a , b"})"), "qel.groups.recv"), "public"),
              (std::vector<std::string>{"a", "b"}));
}

// The create call's JSON overrides the environment and the file with any
// value it holds, an empty text or array included; only null and {}, which
// hold none, leave the lower layers' value. The file's empty values stay none.
TEST(ConfigSources, AnEmptyValueInTheCreateCallOverrides) {
    struct row {
        const char* json;
        const char* key;
        const char* expected;
    };
    const row rows[] = {
        {R"({"qel.networks.ips": ""})", "qel.networks.ips", ""},
        {R"({"qel": {"networks": {"ips": ""}}})", "qel.networks.ips", ""},
        {R"({"qel.networks.ips": []})", "qel.networks.ips", ""},
        {R"({"qel.networks.ips": "10.0.0.5"})", "qel.networks.ips", "10.0.0.5"},
        {R"({"qel.networks.ips": null})", "qel.networks.ips", "10.0.0.9"},
        {R"({"qel.networks.ips": {}})", "qel.networks.ips", "10.0.0.9"},
        {R"({"qel.groups.recv": ""})", "qel.groups.recv", ""},
        {R"({"qel.machinename": ""})", "qel.machinename", ""},
        {R"({"qel.machinename": "ok", "qel": {"machinename": ""}})", "qel.machinename", ""},
        {R"({"qel.log.dir": ""})", "qel.log.dir", ""},
        {R"({"qel.log.dir": null})", "qel.log.dir", "/from/the/file"},
    };
    for (const row& r : rows) {
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            temp_dir config;
            // The file names the log directory twice, the second time empty. The empty one must
            // not replace the first, in contrast to the same value in the create call.
            config.write(
                "qel-config.v1.json",
                R"({"qel.groups.recv": "from the file", "qel.log.dir": "/from/the/file", "qel": {"log": {"dir": ""}}})");
            qel::test::isolate_configuration(config.path());
            setenv("qel.networks.ips", "10.0.0.9", 1);
            setenv("qel.machinename", "ENVIRONMENT", 1);
            auto store = config_store::from_json_text(r.json);
            // A lookup through a store asks that store first and then the process-wide layers; a
            // null store asks only the latter.
            const std::string got = config_store::get_string(store.get(), r.key);
            if (got != r.expected) return std::string(r.json) + " gave \"" + got + "\"";
            // The process-wide layers keep theirs.
            QEL_CHILD_CHECK(config_store::get_string(nullptr, "qel.networks.ips") == "10.0.0.9");
            QEL_CHILD_CHECK(config_store::get_string(nullptr, "qel.groups.recv") == "from the file");
            QEL_CHILD_CHECK(config_store::get_string(nullptr, "qel.log.dir") == "/from/the/file");
            return {};
        }));
    }
}

// Entries are dropped when they are disabled, have no usable name, point to a path that does not
// exist or are not objects. Of the nine items here just "a" and "d" remain, in their original
// order.
TEST(ConfigSources, NetworkAppsArePrunedAndDecoded) {
    temp_dir dir;
    // The file has to exist, since an entry whose path is missing is pruned like the one named
    // "gone".
    const std::string app = dir.write("apps/player", "#!/bin/sh\n");
    const std::string json = std::string("{\"qel.networks.apps\": [") + R"({"Name": "a", "PATH": ")" + base64(app) +
                             R"(", "args": ")" + base64("--x 1") + R"("},)" + R"({"name": "off", "path": ")" +
                             base64(app) + R"(", "enable": false},)" + R"({"path": ")" + base64(app) + R"("},)" +
                             R"({"name": "", "path": ")" + base64(app) + R"("},)" + R"({"name": "gone", "path": ")" +
                             base64(dir.path() + "/missing") + R"("},)" + R"({"name": "d", "path": ")" + base64(app) +
                             R"(", "enable": "no", "args": "!!!", "n": 5},)" + R"({"name": 7, "path": ")" +
                             base64(app) + R"("},)" + R"("not an object", {}, {"": "x", "k": 1}]})";
    config_store store = store_from(json);
    ASSERT_EQ(check_store_invariants(store), "");
    auto it = store.settings.find("qel.networks.apps");
    ASSERT_NE(it, store.settings.end());
    // The setting itself holds only the index; the entries are in object_lists. The invariants
    // checked above guarantee that the index is in range.
    const config_object_list& list = store.object_lists.at(static_cast<size_t>(it->second.list_index));
    ASSERT_EQ(list.size(), 2u);
    // Member names come out in lower case ("Name", "PATH") and the path and arguments are decoded.
    EXPECT_EQ(list[0], (config_entry{{"name", "a"}, {"path", app}, {"args", "--x 1"}}));
    // Arguments that decode to nothing keep their text; "enable" other than false keeps the entry.
    EXPECT_EQ(list[1], (config_entry{{"name", "d"}, {"path", app}, {"enable", "no"}, {"args", "!!!"}}));

    // With no entry left the value is rejected and the lower layers answer.
    config_store none = store_from(R"({"qel.networks.apps": [{"name": "x", "path": "L25vL3N1Y2g="}]})");
    EXPECT_FALSE(stored(none, "qel.networks.apps"));
    // A rejected list must not stay behind in object_lists without a setting that refers to it.
    EXPECT_TRUE(none.object_lists.empty());

    EXPECT_TRUE(run_in_child([&]() -> std::string {
        temp_dir config;
        config.write("qel-config.v1.json",
                     R"({"qel": {"networks": {"apps": [{"name": "file", "path": ")" + base64(app) + R"("}]}}})");
        qel::test::isolate_configuration(config.path());
        // The entry has no path, so it is pruned, the list is empty and the lookup through this
        // store falls back to the file's "file" entry.
        auto rejected = config_store::from_json_text(R"({"qel.networks.apps": [{"name": "x"}]})");
        auto accepted = config_store::from_json_text(
            (R"({"qel.networks.apps": [{"name": "own", "path": ")" + base64(app) + R"("}]})").c_str());
        QEL_CHILD_CHECK(config_store::get_object_list(rejected.get(), "qel.networks.apps").at(0).at("name") == "file");
        QEL_CHILD_CHECK(config_store::get_object_list(accepted.get(), "qel.networks.apps").at(0).at("name") == "own");
        QEL_CHILD_CHECK(config_store::get_object_list(nullptr, "qel.networks.apps").at(0).at("name") == "file");
        // The environment never supplies lists.
        setenv("qel.networks.apps", "[]", 1);
        QEL_CHILD_CHECK(config_store::get_object_list(nullptr, "qel.networks.apps").size() == 1);
        return {};
    }));
}

// Each source gives a different level, so the answer names the layer it came from: "debug" is the
// create call's text, "warning" the environment, "error" the file and "info" the built-in default.
// The rows show that order of precedence, and that a null store never sees the text.
TEST(ConfigSources, LayerOrder) {
    struct row {
        bool file, env, text;
        const char* with_store;
        const char* without_store;
    };
    const row rows[] = {
        {true, true, true, "debug", "warning"},     {true, true, false, "warning", "warning"},
        {true, false, true, "debug", "error"},      {true, false, false, "error", "error"},
        {false, true, false, "warning", "warning"}, {false, false, true, "debug", "info"},
        {false, false, false, "info", "info"},
    };
    for (const row& r : rows) {
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            temp_dir config;
            if (r.file) config.write("qel-config.v1.json", R"({"qel": {"log": {"level": "error"}}})");
            qel::test::isolate_configuration(config.path());
            if (r.env) setenv("qel.log.level", "warning", 1);
            // Without text the pointer is null, and lookups through the result must match those of
            // the process-wide layers.
            auto store = config_store::from_json_text(r.text ? R"({"qel.log.level": "debug"})" : nullptr);
            QEL_CHILD_CHECK(config_store::get_string(store.get(), "qel.log.level") == r.with_store);
            QEL_CHILD_CHECK(config_store::get_string(nullptr, "qel.log.level") == r.without_store);
            return {};
        })) << "file "
            << r.file << " env " << r.env << " text " << r.text;
    }
}

// The level found tells which file was used: "error" is the one in the configured directory,
// "debug" the one in the home directory, and "info" means that neither applied. The search ends at
// the first file that opens, so a broken file in the configured directory hides a good one at
// home.
TEST(ConfigSources, FileSearch) {
    enum dir_kind { unset, empty_text, no_file, valid, valid_slashes, invalid_json, array_root };
    struct row {
        dir_kind dir;
        bool home_file;
        const char* expected;
    };
    const row rows[] = {
        {valid, true, "error"},                                       // the configured directory wins; home is not read
        {valid_slashes, true, "error"}, {empty_text, true, "debug"},  // an empty setting falls to the home directory
        {unset, true, "debug"},         {no_file, true, "debug"},     // a candidate that does not open is skipped
        {invalid_json, true, "info"},  // one that opens ends the search, even if it does not parse
        {array_root, true, "info"},     {unset, false, "info"},
    };
    for (const row& r : rows) {
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            temp_dir config, home;
            if (r.home_file) home.write(".qel/qel-config.v1.json", R"({"qel.log.level": "debug"})");
            if (r.dir == valid || r.dir == valid_slashes)
                config.write("qel-config.v1.json", R"({"qel.log.level": "error"})");
            // The closing brace is left out on purpose, so the file opens but does not parse.
            if (r.dir == invalid_json) config.write("qel-config.v1.json", R"({"qel.log.level": "error")");
            if (r.dir == array_root) config.write("qel-config.v1.json", R"([{"qel.log.level": "error"}])");
            std::string dir_value = r.dir == unset || r.dir == empty_text ? "" : config.path();
            // Extra slashes at the end of the directory must not keep the file from being found.
            if (r.dir == valid_slashes) dir_value += "///";
            qel::test::isolate_configuration(dir_value, home.path() + "/");
            // The unset and empty cases both pass an empty directory to isolate_configuration, so
            // the variable is set to empty text afterwards to tell them apart.
            if (r.dir == empty_text) setenv("QEL_CONFIG_DIR", "", 1);
            QEL_CHILD_CHECK(config_store::get_string(nullptr, "qel.log.level") == r.expected);
            return {};
        })) << "row "
            << (&r - rows);
    }
}

// The candidates are ordered: the configured directory, the effective user's home, then one more
// home taken from SUDO_UID or from a differing real user. The list follows the environment at each
// call, which lets one child go through all the cases.
TEST(ConfigSources, SearchPaths) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::isolate_configuration("/etc/qel//");
        // Stands in for the user database, so that the paths do not depend on the machine's
        // accounts. User 4242 has no entry, 4343 an empty home and 77 the root directory; the
        // other homes end in slashes that the result must not repeat.
        config_set_home_lookup([](uid_t uid) -> std::optional<std::string> {
            if (uid == 4242) return std::nullopt;
            if (uid == 4343) return std::string();
            if (uid == 77) return std::string("/");
            return "/home/u" + std::to_string(uid) + "//";
        });
        const std::string file = "qel-config.v1.json";
        const std::string own = "/home/u" + std::to_string(geteuid()) + "/.qel/" + file;
        // The expected lists below have no entry for a separate real user, so they hold only while
        // both ids are the same.
        QEL_CHILD_CHECK(getuid() == geteuid());
        QEL_CHILD_CHECK(config_search_paths() == (std::vector<std::string>{"/etc/qel/" + file, own}));
        struct row {
            const char* sudo_uid;
            const char* extra;  // null: no candidate added
        };
        // The number is read from the start of the text, with leading blanks and trailing
        // characters allowed: " 1234x" counts as 1234. Text without a number, a negative one, one
        // that is too large and a user without a home add no candidate.
        const row rows[] = {{"1234", "/home/u1234/.qel/"},
                            {" 1234x", "/home/u1234/.qel/"},
                            {"77", "/.qel/"},
                            {"abc", nullptr},
                            {"", nullptr},
                            {"-5", nullptr},
                            {"99999999999", nullptr},
                            {"4242", nullptr},
                            {"4343", nullptr}};
        for (const row& r : rows) {
            setenv("SUDO_UID", r.sudo_uid, 1);
            std::vector<std::string> expected{"/etc/qel/" + file, own};
            if (r.extra != nullptr) expected.push_back(std::string(r.extra) + file);
            if (config_search_paths() != expected) return std::string("SUDO_UID=") + r.sudo_uid;
        }
        unsetenv("SUDO_UID");
        setenv("QEL_CONFIG_DIR", "/", 1);
        // The root directory keeps its one slash: the path is "/" plus the file name, neither
        // doubled nor relative.
        QEL_CHILD_CHECK(config_search_paths().front() == "/" + file);
        // A real user different from the effective one adds the real user's home.
        if (geteuid() == 0 && seteuid(65534) == 0) {
            // With effective user 65534 and real user 0, the effective user's home comes before
            // the real user's. This stays last because the child gives up its effective root
            // identity here.
            QEL_CHILD_CHECK(config_search_paths() == (std::vector<std::string>{"/" + file, "/home/u65534/.qel/" + file,
                                                                               "/home/u0/.qel/" + file}));
        }
        return {};
    }));
}

// The file sets qel.tcp.send.enable to true and the quality to 50, so these values in the expected
// column mean that the variable was refused or not seen. Any other value came from the variable
// or, where the file has no such key, from the default.
TEST(ConfigSources, EnvironmentVariablesNamedLikeTheKeys) {
    struct row {
        const char* variable;
        const char* value;
        const char* key;
        const char* expected;
    };
    // Integers from the environment are read more loosely than from JSON: "80abc" gives 80, while
    // "abc" and a number beyond 32 bits are refused. Booleans must be exactly true or false in
    // lower case. "Info" is not converted to lower case: it is refused, and the built-in "info"
    // answers.
    const row rows[] = {
        {"qel.tcp.send.enable", "false", "qel.tcp.send.enable", "false"},  // overrides the file's true
        {"qel.tcp.send.enable", "FALSE", "qel.tcp.send.enable", "true"},   // wrong form: the file holds
        {"qel.tcp.send.enable", "0", "qel.tcp.send.enable", "true"},
        {"qel.log.enable", "true", "qel.log.enable", "true"},
        {"qel.codec.zpn.quality", "80abc", "qel.codec.zpn.quality", "80"},
        {"qel.codec.zpn.quality", "abc", "qel.codec.zpn.quality", "50"},
        {"qel.codec.zpn.quality", "99999999999", "qel.codec.zpn.quality", "50"},
        {"qel.codec.zpn.quality", " -3", "qel.codec.zpn.quality", "-3"},
        {"qel.machinename", "  env host ", "qel.machinename", "env host"},  // trimmed like file values
        {"qel.log.level", "Info", "qel.log.level", "info"},                 // validated like file values
        {"qel.groups.send", "a, \"b\" ", "qel.groups.send", "a,b"},         // a list: items trimmed
        {"qel.adapters.allowed", "10.0.0.5/24, 10.0.0.6/24", "qel.adapters.allowed", "10.0.0.5/24,10.0.0.6/24"},
        {"qel.send.metadata", "<x a=\"1\">\\</x>", "qel.send.metadata", "<x a=\"1\">\\</x>"},
        {"QEL.TCP.SEND.ENABLE", "false", "qel.tcp.send.enable", "true"},  // names are exact
    };
    for (const row& r : rows) {
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            temp_dir config;
            config.write("qel-config.v1.json", R"({"qel.tcp.send.enable": true, "qel.codec.zpn.quality": 50})");
            qel::test::isolate_configuration(config.path());
            // setenv accepts names with dots, which a shell assignment would not.
            setenv(r.variable, r.value, 1);
            const std::string& got = config_store::get_string(nullptr, r.key);
            if (got != r.expected) return std::string(r.variable) + "=" + r.value + " gave " + got;
            return {};
        }));
    }
}

// The file and the environment belong to the process, not to a library context. After the first
// lookup, changing the file, setting the variable or deleting the file has no effect, even when
// every context has been destroyed and a new one made.
TEST(ConfigSources, ReadOncePerProcessAcrossLibraryContexts) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        temp_dir config;
        const std::string file = config.write("qel-config.v1.json", R"({"qel.log.level": "error"})");
        qel::test::isolate_configuration(config.path());
        {
            qellib_init first;
            QEL_CHILD_CHECK(config_store::get_string(nullptr, "qel.log.level") == "error");
        }
        // Makes sure that the first context is really gone, as otherwise the second would prove
        // nothing about a new one.
        QEL_CHILD_CHECK(qel::lib::live_context() == nullptr);
        config.write("qel-config.v1.json", R"({"qel.log.level": "debug"})");
        // The environment ranks above the file, so a second reading of either would change the
        // level from "error".
        setenv("qel.log.level", "warning", 1);
        {
            qellib_init second;
            QEL_CHILD_CHECK(config_store::get_string(nullptr, "qel.log.level") == "error");
        }
        // Repeats the check through the public calls, with the file gone and a store made from an
        // empty object on top.
        QEL_CHILD_CHECK(QELlib_initialize());
        std::remove(file.c_str());
        auto store = config_store::from_json_text("{}");
        QEL_CHILD_CHECK(config_store::get_string(store.get(), "qel.log.level") == "error");
        QELlib_destroy();
        return {};
    }));
}

// A parser that called itself for each level without a limit would run out of stack at this depth.
// The first two texts are balanced, so it is their depth that gets them refused; the third never
// closes its objects.
TEST(ConfigSources, DeeplyNestedTextIsRefusedWithoutCrashing) {
    const size_t depth = 100000;
    std::string arrays = "{\"qel.log.level\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_TRUE(store_from(arrays).settings.empty());
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += "{\"qel\":";
    objects += "\"x\"" + std::string(depth, '}');
    EXPECT_TRUE(store_from(objects).settings.empty());
    std::string unclosed(depth, '{');
    EXPECT_TRUE(store_from(unclosed).settings.empty());
}

// Each round takes a valid document, makes one to eight random edits and parses it. The outcome
// may be anything from an empty store to a full one, but the store must satisfy
// check_store_invariants.
TEST(ConfigSources, RandomInputKeepsStoresWellFormed) {
    // Seeds cover every value kind and the list key; mutations then break them
    // in every way. Discovery names are left out so nothing reaches a resolver.
    const std::vector<std::string> seeds = {
        R"({"qel": {"log": {"level": "debug", "enable": true, "dir": "/tmp"}, "machinename": " m "}})",
        R"({"qel.groups.send": ["a", "b,c", "", 5], "qel.multicast.send.ttl": -1, "QEL.TCP": {"SEND": {"ENABLE": false}}})",
        R"({"qel.networks.apps": [{"name": "a", "path": "L3RtcA==", "args": "eA=="}, {"enable": false}]})",
        R"({"qel.codec.zpn.quality": 2147483647, "qel.codec.zpn.mode": "auto", "qel.adapters.allowed": [""]})",
        R"({"qel.send.metadata": "<a b=\"\u00e9\"/>", "qel.embedded.send.max_copy_size": 1e3, "x": null})",
    };
    // Mostly characters with a meaning in JSON, so that many edits get past the first byte of the
    // parser, plus a control character and a byte that is never valid in UTF-8.
    const char alphabet[] = "{}[]\":,.-+0123456789eEtrufalsn \\u\x01\xff qel";
    // The seed differs on every run, so the failure message prints it together with the text that
    // broke the store.
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 rng(seed);
    // Gives an index from 0 to n - 1. With n = 0 the upper bound would wrap around, so the length
    // of a text is passed only after a check that it is not empty.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // Slow builds stop after three seconds instead of finishing all the rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int iteration = 0; iteration < 20000 && std::chrono::steady_clock::now() < deadline; ++iteration) {
        std::string text = seeds[pick(seeds.size())];
        const size_t edits = 1 + pick(8);
        for (size_t e = 0; e < edits; ++e) {
            const size_t at = text.empty() ? 0 : pick(text.size());
            switch (pick(6)) {
                case 0:
                    // sizeof counts the terminating zero of the array, and subtracting one leaves
                    // it out of the choice.
                    if (!text.empty()) text[at] = alphabet[pick(sizeof alphabet - 1)];
                    break;
                case 1:
                    text.insert(at, 1, alphabet[pick(sizeof alphabet - 1)]);
                    break;
                case 2:
                    // A count that runs past the end is cut off by erase, so no check is needed.
                    if (!text.empty()) text.erase(at, 1 + pick(4));
                    break;
                case 3:
                    // Cuts the text off and can leave it empty.
                    text.resize(at);
                    break;
                case 4:
                    // Repeats a piece of the text elsewhere, which gives duplicate keys and
                    // doubled brackets. substr makes a copy first, so inserting into the same
                    // string does no harm.
                    if (!text.empty()) text.insert(at, text.substr(pick(text.size()), 1 + pick(16)));
                    break;
                default:
                    text[at < text.size() ? at : 0] = static_cast<char>(pick(256));
                    break;
            }
        }
        config_store store = store_from(text);
        const std::string broken = check_store_invariants(store);
        ASSERT_EQ(broken, "") << "seed " << seed << " input: " << text;
    }
}

namespace {

// Whether one of the warnings holds every one of the texts.
std::string missing_warning(const std::vector<std::string>& warnings, const std::vector<std::string>& texts) {
    // Returns an empty string when a match is found and otherwise a message with all the warnings,
    // for the test output. One single warning has to hold all the texts; finding them spread over
    // several does not count.
    for (const std::string& warning : warnings) {
        bool all = true;
        for (const std::string& text : texts) all = all && warning.find(text) != std::string::npos;
        if (all) return {};
    }
    std::string listed;
    for (const std::string& warning : warnings) listed += "\n  " + warning;
    // The conditional is in parentheses because + binds more tightly than ?:.
    return "no warning holds all of the expected texts; warnings:" + (listed.empty() ? " none" : listed);
}

}  // namespace

// Settings that cannot be used are skipped, as before, and each leaves a warning that
// names where it came from and which key it was for.
TEST(ConfigSources, UnusableSettingsLeaveWarningsNamingTheOriginAndKey) {
    struct row {
        const char* json;
        std::vector<std::string> expected;  // empty: no warning at all
    };
    // Pieces are matched instead of whole sentences, so the wording around them may change.
    const row rows[] = {
        {R"({"qel.log.level": "error")", {"the text", "does not parse", "at byte"}},
        {R"([{"qel.log.level": "error"}])", {"the text", "no JSON object"}},
        {R"({"qel.log.enable": "yes"})", {"the text", "\"qel.log.enable\"", "true or false", "\"yes\""}},
        {R"({"qel.codec.zpn.quality": 1.5})", {"\"qel.codec.zpn.quality\"", "whole number"}},
        {R"({"qel.codec.zpn.quality": "80"})", {"\"qel.codec.zpn.quality\"", "whole number", "\"80\""}},
        {R"({"qel": {"tcp": {"send": {"enable": 0}}}})", {"\"qel.tcp.send.enable\"", "the number 0"}},
        {R"({"qel.tcp.send.enable": {"on": true}})", {"\"qel.tcp.send.enable\"", "an object"}},
        {R"({"qel.machinename": ["a"]})", {"\"qel.machinename\"", "an array"}},
        {R"({"qel.log.level": "verbose"})", {"\"qel.log.level\"", "\"verbose\"", "not a value it takes"}},
        // Usable settings, unknown keys and empty values warn about nothing.
        {R"({"qel.log.level": "debug", "qel.groups.send": ["a", "b"], "other.key": 1, "qel.log.dir": null})", {}},
        {R"({"qel.networks.apps": [{"name": "a", "path": "x", "enable": false}]})", {}},
    };
    for (const row& r : rows) {
        config_store store;
        // The third argument is the name of the origin, which the first rows expect to find in the
        // warning.
        config_store::parse_text(store, r.json, "the text");
        // An empty list needs a branch of its own: missing_warning would accept any warning for it
        // and complain when there is none.
        if (r.expected.empty()) {
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(store.warnings.empty()) << r.json << ": " << store.warnings.front();
        } else {
            EXPECT_EQ(missing_warning(store.warnings, r.expected), "") << r.json;
        }
    }
}

// The file names itself in its warnings, and so do the environment's variables.
TEST(ConfigSources, FileAndEnvironmentWarningsNameTheirOrigin) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        temp_dir config;
        // The comma before the closing brace makes the whole document invalid, so the warning
        // concerns the file and not one of its keys.
        const std::string path = config.write("qel-config.v1.json", R"({"qel.log.level": "error",})");
        qel::test::isolate_configuration(config.path());
        setenv("qel.log.enable", "yes", 1);
        setenv("qel.multicast.send.ttl", "many", 1);
        setenv("qel.log.level", "Info", 1);
        config_store store;
        // Reads the file and the environment into this store directly, which makes their warnings
        // available without going through the log.
        store.load();
        // The first text of each group also labels the failure returned to the parent process.
        for (const std::vector<std::string>& expected : std::vector<std::vector<std::string>>{
                 {"configuration file " + path, "does not parse"},
                 {"environment variable qel.log.enable", "true or false", "\"yes\""},
                 {"environment variable qel.multicast.send.ttl", "whole number", "\"many\""},
                 {"environment", "\"qel.log.level\"", "\"Info\""}}) {
            const std::string missing = missing_warning(store.warnings, expected);
            if (!missing.empty()) return expected.front() + ": " + missing;
        }
        return {};
    }));
}

// The warnings of the process-wide layers reach the log file when logging is on, also
// when the first reader of the configuration is a logger being made.
TEST(ConfigSources, WarningsAreLoggedWhenLoggingIsOn) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        temp_dir config, logs;
        // The value has the wrong type, so reading the file yields a warning while the logger is
        // still being made.
        const std::string path = config.write("qel-config.v1.json", R"({"qel.tcp.send.enable": "no"})");
        qel::test::isolate_configuration(config.path());
        setenv("qel.log.enable", "true", 1);
        setenv("qel.log.dir", logs.path().c_str(), 1);
        { const auto first_reader = get_logger("first"); }
        // The number is the wrong type for the level, which gives a warning whose origin is the
        // create call instead of the file.
        const auto per_object = config_store::from_json_text(R"({"qel.log.level": 3})");
        // Every logger is gone: the sink has written its lines.
        std::ifstream in(logs.path() + "/qel_log_" + std::to_string(getpid()) + ".txt");
        // The extra parentheses around the first iterator keep this line from being read as a
        // function declaration.
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The first text includes the file's full path, so the message must name the very file it
        // came from.
        for (const std::string& expected :
             {path + ": \"qel.tcp.send.enable\" takes true or false", std::string("create call: \"qel.log.level\"")}) {
            if (log.find(expected) == std::string::npos) return "the log lacks \"" + expected + "\":\n" + log;
        }
        if (log.find("[warning]") == std::string::npos) return "not logged at warning level:\n" + log;
        return {};
    }));
}
