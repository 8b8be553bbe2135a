/*
 * Keeps configuration values as text in layered stores and converts them to numbers, flags or
 * names when they are read. The string, int and bool getters go through look_up, which first asks
 * for the process-wide store, so the first read triggers its load. That load runs under one mutex,
 * but the layers are read after it is released and so must stay unchanged once loaded. Warnings
 * gathered by a load are logged only afterwards, because logging reads the configuration too.
 */
#include "lib/config_store.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "lib/logger.h"
#include "lib/system.h"

namespace {

// The default is text whatever the type, since the getters convert on reading; it must not be
// null, because it is assigned to a std::string.
setting make_setting(int32_t type, const char* value, bool join_arrays = false,
                     setting::trimming trim = setting::trimming::none, setting::validator_fn validator = nullptr) {
    setting s;
    s.type = type;
    s.value = value;
    s.join_arrays = join_arrays;
    s.trim = trim;
    s.validator = validator;
    return s;
}

config_store::settings_map build_builtin_settings() {
    constexpr int32_t b = setting::type_bool;
    constexpr int32_t i = setting::type_int;
    constexpr int32_t s = setting::type_string;
    constexpr bool join = true;
    constexpr setting::trimming untrimmed = setting::trimming::none;
    // Every key whose value is read as a comma list, so that its readers
    // never see a blank beside a comma.
    constexpr setting::trimming items = setting::trimming::each_item;
    return {
        {"qel.machinename", make_setting(s, "", false, setting::trimming::whole_value)},
        {"qel.networks.apps", make_setting(setting::type_list, "", false, untrimmed, validate_network_apps)},
        {"qel.networks.discovery", make_setting(s, "", false, items, normalize_discovery_servers)},
        {"qel.networks.ips", make_setting(s, "", join, items)},
        {"qel.adapters.allowed", make_setting(s, "", join, items)},
        {"qel.groups.recv", make_setting(s, "", join, items)},
        {"qel.groups.send", make_setting(s, "", join, items)},
        {"qel.send.metadata", make_setting(s, "")},
        {"qel.send.max_connections_per_address", make_setting(i, "128")},
        {"qel.sourcefilter.regex", make_setting(s, "")},
        {"qel.multicast.send.enable", make_setting(b, "false")},
        {"qel.multicast.send.netprefix", make_setting(s, "239.255.0.0")},
        {"qel.multicast.send.netmask", make_setting(s, "255.255.0.0")},
        {"qel.multicast.send.ttl", make_setting(i, "1")},
        {"qel.multicast.send.congestion_control", make_setting(b, "true")},
        {"qel.multicast.recv.enable", make_setting(b, "true")},
        {"qel.multicast.recv.subnets", make_setting(s, "", join, items)},
        {"qel.unicast.send.enable", make_setting(b, "false")},
        {"qel.unicast.send.congestion_control", make_setting(b, "true")},
        {"qel.unicast.recv.enable", make_setting(b, "true")},
        {"qel.unicast.recv.loopback", make_setting(b, "false")},
        {"qel.tcp.send.enable", make_setting(b, "true")},
        {"qel.tcp.send.congestion_control", make_setting(b, "true")},
        {"qel.tcp.recv.enable", make_setting(b, "true")},
        {"qel.tcp.recv.loopback", make_setting(b, "false")},
        {"qel.rudp.send.enable", make_setting(b, "true")},
        {"qel.rudp.recv.enable", make_setting(b, "true")},
        {"qel.rudp.recv.loopback", make_setting(b, "false")},
        {"qel.embedded.send.always_copy", make_setting(b, "false")},
        {"qel.embedded.send.max_copy_size", make_setting(i, "0")},
        {"qel.log.enable", make_setting(b, "false")},
        {"qel.log.level", make_setting(s, "info", false, untrimmed, validate_log_level)},
        {"qel.log.dir", make_setting(s, "")},
        {"qel.codec.zpn.quality", make_setting(i, "100")},
        {"qel.codec.zpn.mode", make_setting(s, "auto")},
    };
}

// Built while the library loads; reads nothing from outside.
[[maybe_unused]] const config_store::settings_map& g_builtin_at_load = config_builtin_settings();

// Innermost lock of the library: the one-time load runs under it and takes no other.
std::mutex g_config_mutex;

// Returned by reference when nothing is found, so they must outlive the call. The empty value of
// the missing setting makes an unknown key read as "" in get_string, 0 in get_int and true in
// get_bool.
const setting g_missing_setting{};
const config_object_list g_empty_list{};
const std::string g_empty_text{};

// The option is only read, not set: a kernel that does not know it makes getsockopt fail. Failing
// to open a socket also counts as unsupported.
bool probe_udp_segment_offload() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    int size = 0;
    socklen_t length = sizeof size;
    constexpr int udp_segment = 103;  // UDP_SEGMENT: segmentation offload size
    bool supported = getsockopt(fd, IPPROTO_UDP, udp_segment, &size, &length) == 0;
    close(fd);
    return supported;
}

std::atomic<bool (*)()> g_udp_segment_probe{probe_udp_segment_offload};

const setting* find_in(const config_store::settings_map& settings, std::string_view key) {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

// The first layer holding the key wins, even with an empty value. With qel.log.level set to debug
// in the file and to error in the environment, the answer is error unless the given store has the
// key itself.
const setting& look_up(const config_store* store, std::string_view key) {
    const config_store& global = config_store::global();
    // The global store passed in explicitly must not count as a per-object layer, or its file
    // values would be found ahead of the environment.
    if (store != nullptr && store != &global) {
        if (const setting* found = find_in(store->settings, key)) return *found;
    }
    if (global.environment_layer) {
        if (const setting* found = find_in(global.environment_layer->settings, key)) return *found;
    }
    if (const setting* found = find_in(global.settings, key)) return *found;
    if (const setting* found = find_in(config_builtin_settings(), key)) return *found;
    return g_missing_setting;
}

}  // namespace

namespace config_detail {

// Writes out only on success, so the caller's preset value survives a refusal. "12abc" gives 12;
// "-" and "abc" give false.
bool parse_int(std::string_view text, int32_t& out) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
    int64_t magnitude = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        magnitude = magnitude * 10 + (text[pos] - '0');
        // One past INT32_MAX is let through because the sign is applied later: 2147483648 is
        // refused by the range check below, while -2147483648 is accepted. Stopping here also
        // keeps long digit runs from overflowing the 64-bit sum.
        if (magnitude > int64_t{INT32_MAX} + 1) return false;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace config_detail

const config_store::settings_map& config_builtin_settings() {
    static const config_store::settings_map table = build_builtin_settings();
    return table;
}

namespace {

config_store& global_store_unread() {
    static config_store store;
    return store;
}

}  // namespace

// Goes through global_store_unread because global() would lock the same mutex again. The
// assignment replaces the contents in place and resets loaded, which makes the next global() load
// afresh.
void config_store::forget_global_for_testing() {
    std::lock_guard lock(g_config_mutex);
    global_store_unread() = config_store();
}

config_store& config_store::global() {
    config_store& store = global_store_unread();
    std::vector<std::string> warnings;
    {
        std::lock_guard lock(g_config_mutex);
        // Tested under the mutex, so threads racing for the first use wait until one of them has
        // finished loading. The flag is set after load() returns, so a load that throws is tried
        // again by the next call.
        if (!store.loaded) {
            store.load();
            store.loaded = true;
            warnings = std::move(store.warnings);
            store.warnings.clear();
        }
    }
    // The logger made for them reads this store again: only once the lock is free.
    config_log_warnings(warnings);
    return store;
}

// The result is not null even without text: look-ups then pass through the empty store to the
// process-wide layers. Calling global() first has those layers loaded before this text is parsed.
std::unique_ptr<config_store> config_store::from_json_text(const char* text) {
    global();
    auto store = std::make_unique<config_store>();
    if (text == nullptr || *text == '\0') return store;
    parse_text(*store, text, "the JSON configuration text given to a create call", empty_value::value);
    store->loaded = true;
    config_log_warnings(store->warnings);
    return store;
}

void config_log_warnings(std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    constexpr log_level warning_level = log_level::warning;
    // Not through get_logger: the first read of the configuration may come from a logger
    // being made there, under the registry's lock.
    const auto log = std::make_shared<Processing::QEL::Config::logger>("qel|config");
    for (const std::string& warning : warnings) log_printf(log, warning_level, "%s", warning.c_str());
    warnings.clear();
}

const std::string& config_store::get_string(const config_store* store, std::string_view key) {
    return look_up(store, key).value;
}

// Text that does not parse gives 0, not the value of a lower layer or the built-in default,
// because look_up has already settled on one setting.
int32_t config_store::get_int(const config_store* store, std::string_view key) {
    int32_t value = 0;
    return config_detail::parse_int(look_up(store, key).value, value) ? value : 0;
}

bool config_store::get_bool(const config_store* store, std::string_view key) {
    return look_up(store, key).value != "false";
}

std::string config_store::get_machine_name(const config_store* store) {
    std::string name = get_string(store, "qel.machinename");
    if (name.empty()) {
        name = host_name_upper();
    } else {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Runs after the choice of the host name, so a configured "()" ends up empty instead of
    // falling back. "lab (2)" becomes "LAB 2".
    std::erase_if(name, [](char c) { return c == '(' || c == ')'; });
    return name;
}

// Searches apart from look_up because it needs the owning store too: list_index counts into the
// object_lists of the store where the setting was found. The environment layer and the built-in
// table are not consulted.
const config_object_list& config_store::get_object_list(const config_store* store, std::string_view key) {
    const config_store& global = config_store::global();
    const setting* found = nullptr;
    const config_store* owner = nullptr;
    if (store != nullptr && store != &global && (found = find_in(store->settings, key)) != nullptr) {
        owner = store;
    } else if ((found = find_in(global.settings, key)) != nullptr) {
        owner = &global;
    }
    // A key found without a list ends the search, so a per-object entry hides the file's list even
    // when it has none itself.
    if (found == nullptr || found->list_index < 0) return g_empty_list;
    auto index = static_cast<size_t>(found->list_index);
    if (index >= owner->object_lists.size()) return g_empty_list;
    return owner->object_lists[index];
}

const std::string& config_default_value(const config_store*, std::string_view key) { return config_default_value(key); }

const std::string& config_default_value(std::string_view key) {
    const setting* found = find_in(config_builtin_settings(), key);
    return found != nullptr ? found->value : g_empty_text;
}

bool config_key_usable(std::string_view key) {
    if (key != "qel.rudp.send.enable" && key != "qel.rudp.recv.enable") return true;
    return g_udp_segment_probe.load()();
}

void config_set_udp_segment_probe(bool (*probe)()) {
    g_udp_segment_probe.store(probe != nullptr ? probe : probe_udp_segment_offload);
}

// Outside an item, commas and blanks are skipped; the first other character opens an item and
// fixes what ends it, a closing quote or a comma. Blanks inside an unquoted item are kept, so the
// text a b, "c,d" gives the items a b and c,d.
std::vector<std::string> split_list(const char* text, size_t length) {
    std::vector<std::string> items;
    if (text == nullptr) return items;
    std::string current;
    char terminator = '\0';
    bool in_item = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!in_item) {
            if (c == ',' || c == ' ') continue;
            in_item = true;
            if (c == '"') {
                terminator = '"';
            } else {
                terminator = ',';
                current.push_back(c);
            }
            continue;
        }
        if (c == terminator) {
            if (!current.empty()) items.push_back(std::move(current));
            current.clear();
            in_item = false;
            continue;
        }
        current.push_back(c);
    }
    // Takes the item still open when the text ends: a last unquoted one, or one whose closing
    // quote is absent.
    if (!current.empty()) items.push_back(std::move(current));
    return items;
}

std::vector<std::string> split_list_cstr(const char* text) {
    return text == nullptr ? std::vector<std::string>{} : split_list(text, std::char_traits<char>::length(text));
}

std::vector<std::string> split_list_string(const std::string& text) { return split_list(text.data(), text.size()); }

// Each search starts just after the previous separator, so "a,,b" yields "a", "" and "b", and "a,"
// yields "a" and "".
std::vector<std::string> split_on_char(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    size_t start = 0;
    for (size_t pos = text.find(separator); pos != std::string_view::npos; pos = text.find(separator, start)) {
        pieces.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// Case matters: "info" passes and "Info" does not. A list of objects is refused outright, and the
// value is never rewritten.
bool validate_log_level(std::string& value, config_object_list* list) {
    if (list != nullptr) return false;
    static const char* const levels[] = {"trace", "debug", "info", "warning", "error", "critical"};
    for (const char* level : levels) {
        if (value == level) return true;
    }
    return false;
}
