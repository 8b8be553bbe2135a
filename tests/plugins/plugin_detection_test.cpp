/*
 * Runs a plug-in host against configurations written to a temporary HOME and checks what it loads,
 * which sources it lists, where receivers go and when libraries are unloaded. The helpers assemble
 * the JSON text, point HOME at it and read back names and sources, so HOME has to be set before
 * the host is created. The tests then drive the loaded test plug-ins through their shared state,
 * changing what they offer or counting what was asked of them. Each scenario runs in a child
 * process, so its environment and loaded libraries do not carry over to the next.
 */
#include "plugins/plugin_detection.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/test_plugin_state.h"
#include "support/fork_child.h"

using Processing::QEL::plugins::plugin_detection;
using qel::test::run_in_child;
using qel::test::test_plugin_state;

namespace {

std::string plugin_path(const char* name) { return std::string(QEL_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

// Points HOME at a fresh folder holding the given plug-in configuration (none when null).
void use_home_with(const char* json) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char templ[] = "/tmp/qel-plugins-XXXXXX";
    std::string home = mkdtemp(templ);
    setenv("HOME", home.c_str(), 1);
    if (!json) return;
    // The folder must exist first, because an ofstream creates no directories. The temporary
    // stream closes at the end of its statement, so the text is written out before a host reads
    // it.
    mkdir((home + "/.qel").c_str(), 0700);
    std::ofstream(home + "/.qel/qel-plugins.v1.json") << json;
}

// Both arguments are pasted in as raw JSON members, without escaping. An empty sources text leaves
// the "Sources" member out altogether instead of writing an empty object.
std::string config_with_plugins(const std::string& plugins, const std::string& sources = "") {
    std::string text = R"({"QEL_MAJOR_VERSION": 5, "QEL_MINOR_VERSION": 5, "Plugins": {)" + plugins + "}";
    if (!sources.empty()) text += R"(, "Sources": {)" + sources + "}";
    return text + "}";
}

// enabled is raw JSON text, which lets a test tell the boolean false from the quoted string
// "false". When it is empty, the member is left out.
std::string plugin_member(const std::string& name, const std::string& file, const std::string& enabled = "") {
    std::string member = "\"" + name + "\": {\"dylib\": \"" + plugin_path(file.c_str()) + "\"";
    if (!enabled.empty()) member += ", \"Enabled\": " + enabled;
    return member + "}";
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

test_plugin_state* state_of(plugin_detection& host, const char* name) {
    return static_cast<test_plugin_state*>(host.get_interface_by_name(name, qel::test::test_state_id));
}

// Copies each source as name=address before release_sources ends the use of the array. The release
// is made only for a non-null result, so a null result has to leave nothing held.
std::vector<std::string> listed(plugin_detection& host) {
    std::vector<std::string> out;
    // Starts at a value no test expects, so a null result that leaves the count unset shows up as
    // the marker entry instead of passing for an empty list.
    uint32_t count = 99;
    const plugin_source* list = host.get_sources(&count);
    if (!list) return count == 0 ? out : std::vector<std::string>{"<null with count>"};
    for (uint32_t i = 0; i < count; ++i) out.push_back(std::string(list[i].name) + "=" + list[i].url_address);
    host.release_sources();
    return out;
}

}  // namespace

// Each case compares the plug-in names in load order: configured plug-ins in the order of the
// file, then the built-in, unless a configured one has its name in whatever case. Entries that
// cannot be loaded are left out, but an unusable version or broken JSON discards the whole file.
// In "text after the root" alpha itself is valid, yet only the built-in remains.
TEST(PluginHost, LoadsWhatTheConfigurationNames) {
    struct load_case {
        const char* what;
        std::string config;  // empty: no file at all
        const char* expected;
    };
    const std::string a = plugin_member("alpha", "test_plugin_a");
    const std::string b = plugin_member("beta", "test_plugin_b");
    const load_case cases[] = {
        {"no file", "", "QEL-JW-1"},
        {"two plug-ins then the built-in", config_with_plugins(a + "," + b), "alpha,beta,QEL-JW-1"},
        {"disabled with JSON false", config_with_plugins(a + "," + plugin_member("beta", "test_plugin_b", "false")),
         "alpha,QEL-JW-1"},
        {"the text \"false\" disables nothing",
         config_with_plugins(plugin_member("beta", "test_plugin_b", "\"false\"")), "beta,QEL-JW-1"},
        {"a configured plug-in replaces the built-in of its name",
         config_with_plugins(plugin_member("qel-jw-1", "test_plugin_a")), "qel-jw-1"},
        {"same name twice loads both", config_with_plugins(a + "," + plugin_member("alpha", "test_plugin_b")),
         "alpha,alpha,QEL-JW-1"},
        {"missing library, entry point, declined offer, bad member",
         config_with_plugins(plugin_member("gone", "no_such_plugin") + "," +
                             plugin_member("noentry", "test_plugin_no_entry") + "," +
                             plugin_member("decline", "test_plugin_decline") + R"(, "odd": 3, "nolib": {})"),
         "QEL-JW-1"},
        {"fractional version ignores the file",
         R"({"QEL_MAJOR_VERSION": 1.0, "QEL_MINOR_VERSION": 5, "Plugins": {)" + a + "}}", "QEL-JW-1"},
        {"no Plugins member", R"({"QEL_MAJOR_VERSION": 5, "QEL_MINOR_VERSION": 5})", "QEL-JW-1"},
        {"malformed JSON", "{\"QEL_MAJOR_VERSION\": 5, ", "QEL-JW-1"},
        {"text after the root", config_with_plugins(a) + " x", "QEL-JW-1"},
        {"root not an object", "[1, 2]", "QEL-JW-1"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            use_home_with(c.config.empty() ? nullptr : c.config.c_str());
            plugin_detection host;
            auto names = joined(host.plugin_names());
            if (names != c.expected) return names;
            return {};
        })) << c.what;
    }
    EXPECT_TRUE(run_in_child([]() -> std::string {
        unsetenv("HOME");
        plugin_detection host;
        QEL_CHILD_CHECK(joined(host.plugin_names()) == "QEL-JW-1");
        return {};
    })) << "without HOME";
}

// Three configured entries are enabled and have an address, so those three are listed. The
// plug-in's sources come before them, minus those that match a configured one in scheme and host,
// ignoring case, port and path: studio-a.LOCAL on port 7000 is hidden by Studio-A.local on port
// 5960, while the same host under http stays. Two plug-in entries and three configured ones
// remain.
TEST(PluginHost, ListsConfiguredSourcesAndHidesTheirPluginTwins) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        const std::string sources = R"(
            "s1": {"Name": "Studio A", "IP": "qel://Studio-A.local:5960"},
            "s2": {"Name": "Off", "IP": "qel://off", "Enabled": false},
            "s3": {"Name": "No address"},
            "s4": {"Name": "Encoded", "IP": "QEL-JW-CRYPTO-V1://cWVsOi8vZW5jb2RlZA=="},
            "s5": {"Name": "Short", "IP": "QEL-JW-CRYPTO-V1:/"},
            "s6": "not an object")";
        auto config = config_with_plugins(plugin_member("alpha", "test_plugin_a"), sources);
        use_home_with(config.c_str());
        plugin_detection host;
        host.get_find_interface();
        auto* a = state_of(host, "alpha");
        QEL_CHILD_CHECK(a != nullptr);
        {
            std::lock_guard g(a->lock);
            a->sources = {{"same host other port", "QEL://studio-a.LOCAL:7000/x"},
                          {"same host other scheme", "http://studio-a.local"},
                          {"same as encoded", "qel://ENCODED"},
                          {"elsewhere", "qel://elsewhere"}};
        }
        // The short encoded text gives no URL record; its source is still listed.
        QEL_CHILD_CHECK(host.configured_url_count() == 2);
        // "same as encoded" is hidden too, although its text differs from what s4 lists: the
        // comparison sees through the encoded form, while the list keeps the configured text.
        auto first = listed(host);
        std::vector<std::string> expected = {
            "same host other scheme=http://studio-a.local", "elsewhere=qel://elsewhere",
            "Studio A=qel://Studio-A.local:5960",
            "Encoded=QEL-JW-CRYPTO-V1://cWVsOi8vZW5jb2RlZA==", "Short=QEL-JW-CRYPTO-V1:/"};
        if (first != expected) return "listed: " + joined(first);
        // Without a change the plug-ins are not asked again.
        QEL_CHILD_CHECK(listed(host) == expected);
        QEL_CHILD_CHECK(a->get_sources_calls == 1 && a->release_calls == 1);
        // A change from the plug-in rebuilds the list.
        {
            std::lock_guard g(a->lock);
            a->sources.clear();
        }
        a->listeners.front()->changed();
        QEL_CHILD_CHECK(listed(host).size() == 3);
        QEL_CHILD_CHECK(a->get_sources_calls == 2);
        // A null count pointer still returns the array.
        const plugin_source* list = host.get_sources(nullptr);
        QEL_CHILD_CHECK(list != nullptr);
        host.release_sources();
        // A plug-in that throws while its sources are read leaves the list
        // unlocked: the next reader would otherwise wait for ever.
        a->throw_in_get_sources = true;
        // The change is needed for the throw to happen, since an unchanged list is served without
        // asking the plug-in.
        a->listeners.front()->changed();
        bool threw = false;
        try {
            host.get_sources(nullptr);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        QEL_CHILD_CHECK(threw);
        a->listeners.front()->changed();
        // SIGALRM ends the child by default, which turns a hang into a failure; alarm(0) withdraws
        // it once the read has returned.
        alarm(20);  // a lock left held hangs here
        QEL_CHILD_CHECK(listed(host).size() == 3);
        alarm(0);
        return {};
    }));
}

// listed skips release_sources on a null result, so get_sources has to give up its lock itself
// when it returns null for an empty list.
TEST(PluginHost, EmptySourceListHoldsNoLock) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        use_home_with(nullptr);
        plugin_detection host;
        host.get_find_interface();
        QEL_CHILD_CHECK(listed(host).empty());
        QEL_CHILD_CHECK(listed(host).empty());  // would block if the first call kept the lock
        return {};
    }));
}

// Both plug-ins accept the scheme, but alpha is asked first because the configuration names it
// first, so beta must see no receiver.
TEST(PluginHost, ReceiversGoToTheFirstPluginThatAccepts) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        auto config =
            config_with_plugins(plugin_member("alpha", "test_plugin_a") + "," + plugin_member("beta", "test_plugin_b"));
        use_home_with(config.c_str());
        plugin_detection host;
        auto* a = state_of(host, "alpha");
        auto* b = state_of(host, "beta");
        QEL_CHILD_CHECK(a && b && a != b);
        a->accept_scheme = b->accept_scheme = "both";
        b->accept_scheme = "both";
        auto* recv = host.get_recv_interface();

        // The test delivers no frames, so the allocators return null and the handlers do nothing;
        // create only needs a non-null object.
        struct : QEL_recv_callbacks {
            QELlib_video_frame_v2_t* alloc_video(const QEL_plugin_video_desc*, uint32_t*, int32_t*,
                                                 uint8_t**) override {
                return nullptr;
            }
            audio_frame_v3* alloc_audio(const QEL_plugin_audio_desc*, uint32_t*, int32_t*, uint8_t**) override {
                return nullptr;
            }
            char* alloc_metadata(const QEL_plugin_metadata_desc*, char**) override { return nullptr; }
            void on_video(QELlib_video_frame_v2_t*, bool, const QEL_plugin_video_desc*) override {}
            void on_audio(audio_frame_v3*, bool, const QEL_plugin_audio_desc*) override {}
            void on_metadata(char*, bool, const QEL_plugin_metadata_desc*) override {}
            void on_connection_count(int) override {}
        } callbacks;

        QEL_plugin_interface_v2::recv_settings_type settings{"cam", "both://cam", &callbacks, 0, {0, 0}};
        uint64_t handle = 7;
        QEL_CHILD_CHECK(recv->create(&handle, &settings) && handle != 0);
        QEL_CHILD_CHECK(a->live_receivers.size() == 1 && b->live_receivers.empty());
        // Only the handle is passed, so the host has to remember which plug-in made the receiver.
        recv->destroy(handle);
        QEL_CHILD_CHECK(a->receivers_destroyed == 1 && b->receivers_destroyed == 0);
        recv->destroy(handle);  // no longer recorded: nothing happens
        QEL_CHILD_CHECK(a->receivers_destroyed == 1);

        settings.url_address = "nobody://cam";
        QEL_CHILD_CHECK(!recv->create(&handle, &settings) && handle == 0);
        settings.url_address = "both://cam";
        settings.callbacks = nullptr;
        // Set to a non-zero value again so the check below proves that a refused create writes 0,
        // not that the previous 0 was left in place.
        handle = 7;
        QEL_CHILD_CHECK(!recv->create(&handle, &settings) && handle == 0);
        QEL_CHILD_CHECK(!recv->create(nullptr, &settings));

        // Receivers still open when the host ends are destroyed through their plug-in.
        settings.callbacks = &callbacks;
        QEL_CHILD_CHECK(recv->create(&handle, &settings));
        return {};
    }));
}

// Names are matched without regard to case: "ALPHA" collides with the loaded alpha, and "GAMMA"
// finds what was added as "gamma".
TEST(PluginHost, AddPluginRefusesKnownNames) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        auto config = config_with_plugins(plugin_member("alpha", "test_plugin_a"));
        use_home_with(config.c_str());
        auto host = plugin_detection::p_get();
        QEL_CHILD_CHECK(host == plugin_detection::p_get());
        // An in-process plug-in: reuse the loaded one's object under other names.
        auto* a = state_of(*host, "alpha");
        QEL_CHILD_CHECK(a != nullptr);
        struct in_process : QEL_plugin_interface_v2_ex {
            bool valid = true;
            bool is_valid() override { return valid; }
            recv_interface* get_recv_interface() override { return nullptr; }
            send_interface* get_send_interface() override { return nullptr; }
            find_interface* get_find_interface() override { return nullptr; }
            // Returns the object itself for every id, so a lookup by name can be compared with the
            // pointer that was added.
            void* get_interface(uint64_t) override { return this; }
            bool add_plugin(const char*, std::shared_ptr<QEL_plugin_interface_v2_ex>) override { return false; }
            void* get_interface_by_name(const char*, uint64_t) override { return nullptr; }
        };
        auto extra = std::make_shared<in_process>();
        QEL_CHILD_CHECK(!host->add_plugin("ALPHA", extra));
        QEL_CHILD_CHECK(host->add_plugin("gamma", extra));
        QEL_CHILD_CHECK(host->get_interface_by_name("GAMMA", 1) == extra.get());
        auto invalid = std::make_shared<in_process>();
        // delta is a new name, so only is_valid returning false can explain the refusal.
        invalid->valid = false;
        QEL_CHILD_CHECK(!host->add_plugin("delta", invalid));
        return {};
    }));
}

TEST(PluginHost, ClosesALibraryOnlyWhenItsObjectIsGone) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        auto config = config_with_plugins(plugin_member("alpha", "test_plugin_a") + "," +
                                          plugin_member("self", "test_plugin_self_ref"));
        use_home_with(config.c_str());
        auto loaded = [](const char* file) {
            // RTLD_NOLOAD only finds a library that is already loaded, but the handle it returns
            // still adds a reference. Without the dlclose this probe would itself keep the library
            // in memory, and the check after the host is gone would fail.
            void* handle = dlopen(plugin_path(file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (handle) dlclose(handle);
            return handle != nullptr;
        };
        {
            plugin_detection host;
            QEL_CHILD_CHECK(joined(host.plugin_names()) == "alpha,self,QEL-JW-1");
            QEL_CHILD_CHECK(loaded("test_plugin_a") && loaded("test_plugin_self_ref"));
        }
        // The plug-in that still refers to itself keeps its code loaded.
        QEL_CHILD_CHECK(!loaded("test_plugin_a"));
        QEL_CHILD_CHECK(loaded("test_plugin_self_ref"));
        return {};
    }));
}
