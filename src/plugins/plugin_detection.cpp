/*
 * Loads the plug-in libraries named in a JSON file under the home directory, adds the built-in one
 * when its name is not taken, and presents them together as one plug-in. One shared host is built
 * on demand by p_get and ends with its last share. A plug-in's find, receive or send interface is
 * fetched when the host is first asked for that kind; until then its entry field is null and the
 * plug-in is passed over. Merged source lists are handed out with a lock held, and receivers are
 * remembered by handle so that destruction reaches the plug-in that made them.
 */
#include "plugins/plugin_detection.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include "lib/base64.h"
#include "lib/trace.h"
#include "lib/url_parser.h"

namespace Processing::QEL::plugins {

using Processing::QEL::Plugins::Lib::URL::parser;

namespace {

struct builtin_plugin {
    const char* name;
    const char* library;
};

// Plug-ins that ship beside the library; a configured plug-in of the same name replaces one.
constexpr builtin_plugin builtin_plugins[] = {{"QEL-JW-1", "libqeljw.so"}};

constexpr const char encoded_scheme[] = "QEL-JW-CRYPTO-V1";
// The scheme has 16 characters and sizeof also counts the ending zero, so this is 17 - 1 + 3 = 19:
// the encoded payload starts at index 19.
constexpr size_t encoded_prefix_length = sizeof(encoded_scheme) - 1 + 3;  // scheme and "://"

// Passed to payload_transform for encoded source addresses. The transform does
// not use it; it is a build setting only so that no key is fixed in the code.
#ifndef QEL_PLUGIN_PAYLOAD_KEY
#define QEL_PLUGIN_PAYLOAD_KEY ""
#endif
constexpr const char plugin_payload_key[] = QEL_PLUGIN_PAYLOAD_KEY;

// Ignores case, and a null b matches nothing, not even an empty name.
bool same_name(const std::string& a, const char* b) { return b && strcasecmp(a.c_str(), b) == 0; }

std::mutex g_host_mutex;
std::weak_ptr<plugin_detection> g_host;

class plugin_detection_impl final : public plugin_detection {};

}  // namespace

std::shared_ptr<plugin_detection> plugin_detection::p_get() {
    // The weak reference is written under the mutex, so it is read under it too: a look
    // without the lock would race with the store of a new host. Shares are taken rarely.
    std::lock_guard lock(g_host_mutex);
    if (auto live = g_host.lock()) return live;
    std::shared_ptr<plugin_detection> made = std::make_shared<plugin_detection_impl>();
    // The host itself keeps no share, so it is torn down when the last user lets go; a later p_get
    // builds a new one and reads the configuration again.
    g_host = made;
    return made;
}

plugin_detection::plugin_detection() { load_configuration(); }

// Runs in the constructor, before the object is shared, and so fills the lists without taking
// their locks. A file that is missing, unparsable or without the required members leaves the host
// with the built-in plug-ins alone.
void plugin_detection::load_configuration() {
    // The plug-in list is the user's own: loading what it names is the point.
    const char* home = secure_getenv("HOME");
    if (!home) return load_builtin_plugins();
    std::string path = std::string(home) + "/.qel/qel-plugins.v1.json";
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return load_builtin_plugins();

    rapidjson::Document doc;
    char buffer[4096];
    rapidjson::FileReadStream stream(file, buffer, sizeof buffer);
    doc.ParseStream(stream);
    // The document holds its own copies of the strings, so neither the file nor the buffer is
    // needed after parsing.
    std::fclose(file);

    // FindMember may be called only on an object, so the type is tested before the lookups below.
    if (doc.HasParseError() || !doc.IsObject()) return load_builtin_plugins();
    auto major = doc.FindMember("QEL_MAJOR_VERSION");
    auto minor = doc.FindMember("QEL_MINOR_VERSION");
    auto plugin_list = doc.FindMember("Plugins");
    // Both version members must be integers, but their values are not compared with anything.
    if (major == doc.MemberEnd() || !major->value.IsInt() || minor == doc.MemberEnd() || !minor->value.IsInt() ||
        plugin_list == doc.MemberEnd())
        return load_builtin_plugins();

    // A "Plugins" member of another type, such as an array, loads nothing here, yet the built-in
    // plug-ins and the sources are still handled.
    if (plugin_list->value.IsObject()) {
        for (auto& member : plugin_list->value.GetObject()) {
            if (!member.value.IsObject()) continue;
            auto enabled = member.value.FindMember("Enabled");
            // Only a literal false disables an entry: a missing "Enabled", or a value such as 0,
            // leaves it on.
            if (enabled != member.value.MemberEnd() && enabled->value.IsFalse()) continue;
            auto dylib = member.value.FindMember("dylib");
            if (dylib == member.value.MemberEnd() || !dylib->value.IsString()) continue;
            load_library(member.name.GetString(), dylib->value.GetString());
        }
    }
    // Comes after the configured plug-ins because the name test in load_builtin_plugins looks at
    // what is already loaded.
    load_builtin_plugins();

    auto sources = doc.FindMember("Sources");
    if (sources == doc.MemberEnd() || !sources->value.IsObject()) return;
    for (auto& member : sources->value.GetObject()) {
        if (!member.value.IsObject()) continue;
        auto enabled = member.value.FindMember("Enabled");
        if (enabled != member.value.MemberEnd() && enabled->value.IsFalse()) continue;
        auto name = member.value.FindMember("Name");
        auto ip = member.value.FindMember("IP");
        if (name == member.value.MemberEnd() || !name->value.IsString() || ip == member.value.MemberEnd() ||
            !ip->value.IsString())
            continue;
        // Passing the length keeps the whole JSON string, even one with a zero character inside.
        add_configured_source(std::string(name->value.GetString(), name->value.GetStringLength()),
                              std::string(ip->value.GetString(), ip->value.GetStringLength()));
    }
}

void plugin_detection::add_configured_source(const std::string& name, const std::string& address) {
    // Recorded before any parsing, so a source whose address cannot be parsed or decoded is still
    // listed, with its text as configured. For this reason configured_urls can be shorter than
    // configured_sources, and their indexes do not match.
    configured_sources.push_back({name, address});
    try {
        parser url(address);
        // A plain address is kept as parsed; one with the encoded scheme is decoded first, so that
        // get_sources compares the real host and scheme.
        if (!same_name(url.get_scheme(), encoded_scheme)) {
            configured_urls.push_back(std::make_unique<parser>(address));
            return;
        }
        // A text too short to hold anything after the scheme yields no record.
        if (address.size() <= encoded_prefix_length) return;
        auto bytes = payload_transform(base64_decode(address.substr(encoded_prefix_length)), plugin_payload_key, 0);
        if (bytes.empty()) return;
        std::string decoded(bytes.begin(), bytes.end());
        decoded.resize(std::strlen(decoded.c_str()));
        configured_urls.push_back(std::make_unique<parser>(decoded));
    } catch (...) {
        // This source keeps no URL record; the next one is read as usual.
    }
}

// Appends an entry only when the library opens, exports the entry function and hands over a
// plug-in; other outcomes are dropped silently. A path without a slash, as in the built-in table,
// is looked up by the dynamic loader's search rules.
void plugin_detection::load_library(const std::string& name, const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_LAZY);
    if (!library) return;
    auto entry = reinterpret_cast<QEL_plugin_entry_v2>(dlsym(library, QEL_PLUGIN_ENTRY_NAME));
    if (!entry) {
        dlclose(library);
        return;
    }
    std::shared_ptr<QEL_plugin_interface_v2_ex> plugin;
    bool offered = false;
    try {
        offered = entry(&plugin);
    } catch (...) {
        offered = false;
    }
    if (!offered || !plugin) {
        if (plugin.use_count() > 1) return;  // the plug-in still refers to itself: keep its code loaded
        // The plug-in's destructor may lie in the library, so the reference must go before the
        // code is unmapped.
        plugin.reset();
        dlclose(library);
        return;
    }
    plugin_entry added;
    added.name = name;
    added.library = library;
    // The raw pointer is taken before the move on the next line, which leaves plugin empty.
    added.plugin = plugin.get();
    added.owner = std::move(plugin);
    plugins.push_back(std::move(added));
}

void plugin_detection::load_builtin_plugins() {
    for (const auto& row : builtin_plugins) {
        bool present = false;
        for (const auto& entry : plugins) present = present || same_name(entry.name, row.name);
        if (!present) load_library(row.name, row.library);
    }
}

std::vector<std::string> plugin_detection::plugin_names() const {
    std::shared_lock lock(plugins_lock);
    std::vector<std::string> names;
    for (const auto& entry : plugins) names.push_back(entry.name);
    return names;
}

// Refuses a null name, a null or invalid plug-in, and a name already present in any letter case.
// The entry's library stays null, so the destructor has nothing to close for it.
bool plugin_detection::add_plugin(const char* name, std::shared_ptr<QEL_plugin_interface_v2_ex> plugin) {
    if (!name || !plugin || !plugin->is_valid()) return false;
    std::unique_lock lock(plugins_lock);
    for (const auto& entry : plugins)
        if (same_name(entry.name, name)) return false;
    plugin_entry added;
    added.name = name;
    added.plugin = plugin.get();
    added.owner = std::move(plugin);
    // fetch_interfaces sets these flags under the same lock, so a late plug-in is either in the
    // list when the fetch runs or catches up here; it cannot miss both.
    if (find_fetched.load(std::memory_order_acquire)) {
        added.find = added.plugin->get_find_interface();
        if (added.find) added.find->add_finder(this);
    }
    if (recv_fetched.load(std::memory_order_acquire)) added.recv = added.plugin->get_recv_interface();
    if (send_fetched.load(std::memory_order_acquire)) added.send = added.plugin->get_send_interface();
    plugins.push_back(std::move(added));
    return true;
}

// Returns the first non-null answer in load order. A null name asks all plug-ins; a given name
// limits the search to matching entries.
void* plugin_detection::get_interface_by_name(const char* name, uint64_t identifier) {
    std::shared_lock lock(plugins_lock);
    for (const auto& entry : plugins) {
        if (name && !same_name(entry.name, name)) continue;
        if (void* found = entry.plugin->get_interface(identifier)) return found;
    }
    return nullptr;
}

// Runs fetch once per plug-in over the host's life for each flag. The first test avoids the lock
// on later calls; the second catches a thread that waited while another did the work. The flag is
// stored last, so whoever sees it set also sees the filled entries.
template <typename Fetch>
void plugin_detection::fetch_interfaces(std::atomic<bool>& fetched, Fetch fetch) {
    if (fetched.load(std::memory_order_acquire)) return;
    std::unique_lock lock(plugins_lock);
    if (fetched.load(std::memory_order_relaxed)) return;
    for (auto& entry : plugins) fetch(entry);
    fetched.store(true, std::memory_order_release);
}

QEL_plugin_interface_v2::find_interface* plugin_detection::get_find_interface() {
    fetch_interfaces(find_fetched, [this](plugin_entry& entry) {
        entry.find = entry.plugin->get_find_interface();
        // The host registers itself as a listener, so a change in one plug-in reaches the host's
        // own finders through changed().
        if (entry.find) entry.find->add_finder(this);
    });
    return this;
}

QEL_plugin_interface_v2::recv_interface* plugin_detection::get_recv_interface() {
    fetch_interfaces(recv_fetched, [](plugin_entry& entry) { entry.recv = entry.plugin->get_recv_interface(); });
    return this;
}

QEL_plugin_interface_v2::send_interface* plugin_detection::get_send_interface() {
    fetch_interfaces(send_fetched, [](plugin_entry& entry) { entry.send = entry.plugin->get_send_interface(); });
    return this;
}

void plugin_detection::add_finder(find_changed_interface* listener) {
    std::unique_lock lock(finders_lock);
    finders.push_back(listener);
}

// Removes one registration, so a listener added twice stays on once; an unknown one is ignored.
// The exclusive lock waits for a running changed(), so the listener is not called after this
// returns if no registration is left.
void plugin_detection::remove_finder(find_changed_interface* listener) {
    std::unique_lock lock(finders_lock);
    for (auto it = finders.begin(); it != finders.end(); ++it) {
        if (*it == listener) {
            finders.erase(it);
            return;
        }
    }
}

void plugin_detection::changed() {
    // Set before the listeners run, so one that asks for the sources at once gets a rebuilt list.
    sources_changed.store(true, std::memory_order_release);
    std::shared_lock lock(finders_lock);
    // finders_lock is held during these calls, so a listener must not add or remove finders from
    // inside its changed().
    for (auto* listener : finders) listener->changed();
}

const plugin_source* plugin_detection::get_sources(uint32_t* count) {
    // Held until release_sources when a list is returned; an exception on the
    // way lets it go.
    std::unique_lock hold(sources_lock);
    // Cleared before the rebuild: a change reported while the lists are being read sets it again,
    // and the next call rebuilds.
    if (sources_changed.exchange(false)) {
        plugin_sources.clear();
        {
            std::shared_lock lock(plugins_lock);
            for (const auto& entry : plugins) {
                if (!entry.find) continue;
                uint32_t n = 0;
                const plugin_source* list = entry.find->get_sources(&n);
                // A null list holds nothing to release, so the guard below is created only for a
                // returned one.
                if (!list) continue;
                // The plug-in's list is released whatever happens while it is
                // read; a release that throws has nothing left to undo.
                struct release_on_exit {
                    decltype(entry.find) find;
                    ~release_on_exit() {
                        try {
                            find->release_sources();
                        } catch (...) {}
                    }
                } release{entry.find};
                for (uint32_t i = 0; i < n; ++i) {
                    const char* name = list[i].name ? list[i].name : "";
                    const char* address = list[i].url_address ? list[i].url_address : "";
                    parser offered(address);
                    bool shadowed = false;
                    for (auto& configured : configured_urls) {
                        // A configured source hides a plug-in's source with the same host and
                        // scheme, whatever their names; this prevents listing it twice.
                        if (same_name(offered.get_host(), configured->get_host().c_str()) &&
                            same_name(offered.get_scheme(), configured->get_scheme().c_str())) {
                            shadowed = true;
                            break;
                        }
                    }
                    if (!shadowed) plugin_sources.push_back({name, address});
                }
            }
        }
        // Filled only after plugin_sources is complete, because these entries point into its
        // strings and a growing vector would move them. With two plug-in sources, one of them
        // shadowed, and one configured source, the count is 2.
        source_array.clear();
        for (const auto& s : plugin_sources) source_array.push_back({s.name.c_str(), s.address.c_str()});
        for (const auto& s : configured_sources) source_array.push_back({s.name.c_str(), s.address.c_str()});
    }
    if (count) *count = static_cast<uint32_t>(source_array.size());
    if (source_array.empty()) return nullptr;
    // Gives up the guard without unlocking. The caller must pair each non-null result with one
    // release_sources; after a null result the lock is already free.
    hold.release();
    return source_array.data();
}

void plugin_detection::release_sources() { sources_lock.unlock(); }

// Offers the settings to the plug-ins in load order and stops at the first that accepts. The
// handle is 0 after a failure.
bool plugin_detection::recv_create(uint64_t* handle, const recv_settings_type* settings) {
    if (!handle) return false;
    *handle = 0;
    if (!settings || !settings->callbacks) return false;
    QEL_plugin_interface_v2::recv_interface* chosen = nullptr;
    {
        std::shared_lock lock(plugins_lock);
        for (const auto& entry : plugins) {
            if (!entry.recv) continue;
            uint64_t made = 0;
            if (entry.recv->create(&made, settings)) {
                *handle = made;
                chosen = entry.recv;
                break;
            }
        }
    }
    if (!chosen) return false;
    std::unique_lock lock(receivers_lock);
    receivers.emplace(*handle, chosen);  // a handle already recorded keeps its first owner
    return true;
}

// Takes the record out under the lock, so a second call with the same handle finds nothing. The
// plug-in's destroy then runs with the lock released.
void plugin_detection::recv_destroy(uint64_t handle) {
    QEL_plugin_interface_v2::recv_interface* owner = nullptr;
    {
        std::unique_lock lock(receivers_lock);
        auto found = receivers.find(handle);
        if (found == receivers.end()) return;
        owner = found->second;
        receivers.erase(found);
    }
    owner->destroy(handle);
}

plugin_detection::~plugin_detection() {
    {
        std::shared_lock lock(plugins_lock);
        // Done first, so that the plug-ins stop calling changed() on a host that is going away.
        for (const auto& entry : plugins)
            if (entry.find) entry.find->remove_finder(this);
    }
    if (!finders.empty()) trace("ERROR", "Host application did nore remove all of it's find instances.");
    // Receivers still open are ended while the plug-ins that own them are loaded.
    for (const auto& [handle, owner] : receivers) owner->destroy(handle);
    receivers.clear();
    for (auto& entry : plugins) {
        // The plug-in's code runs when its last reference goes: close the library
        // only when ours was the last one, else leave it loaded.
        bool last = entry.owner.use_count() == 1;
        entry.plugin = nullptr;
        entry.owner.reset();
        if (entry.library && last) dlclose(entry.library);
    }
}

}  // namespace Processing::QEL::plugins

// host_ is declared before owner_ and would be initialised first, so it is set in the body, once
// owner_ holds the share.
qel_plugin_handler::qel_plugin_handler() : owner_(Processing::QEL::plugins::plugin_detection::p_get()) {
    host_ = owner_.get();
}
