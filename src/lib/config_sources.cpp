// Fills the configuration stores: the file "qel-config.v1.json", the
// environment, and the JSON text an API object is created with all go through
// one step, the application of a parsed document to a store.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "lib/base64.h"
#include "lib/config_store.h"
#include "lib/port_text.h"
#include "lib/system.h"

namespace {

constexpr const char* config_dir_variable = "QEL_CONFIG_DIR";
constexpr const char* config_file_name = "qel-config.v1.json";

// Iterative parsing accepts exactly the same documents as the default
// recursive parser but cannot run out of stack on deeply nested input.
constexpr unsigned parse_flags = rapidjson::kParseIterativeFlag;

// Application paths and arguments in "qel.networks.apps" are stored Base64
// encoded and passed through a keyed transform. This is obfuscation that keeps
// them from casual reading, not protection: anyone holding the library can
// decode them, and the transform itself leaves the bytes unchanged. The key is
// a build setting (QEL_APP_KEY). Decoded values are never logged.
constexpr std::string_view application_key = QEL_APP_KEY;
static_assert(application_key.size() == 40, "QEL_APP_KEY must be 40 characters");

std::string decode_app_value(const std::string& text) {
    auto bytes = payload_transform(base64_decode(text), application_key.data(), application_key.size());
    return std::string(bytes.begin(), bytes.end());
}

std::atomic<config_home_lookup_fn> g_home_lookup{user_home_directory};

void append_lowered(std::string& key, const rapidjson::Value& name) {
    const char* bytes = name.GetString();
    for (rapidjson::SizeType i = 0; i < name.GetStringLength(); ++i)
        key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(bytes[i]))));
}

std::string text_of(const rapidjson::Value& string_value) {
    return std::string(string_value.GetString(), string_value.GetStringLength());
}

// Null and {} never override or clear a lower layer; "" and [] do where the
// document's empty values are values (config_store::empty_value).
bool holds_nothing(const rapidjson::Value& value, config_store::empty_value empties) {
    if (value.IsNull() || (value.IsObject() && value.MemberCount() == 0)) return true;
    const bool empty = (value.IsArray() && value.Empty()) || (value.IsString() && value.GetStringLength() == 0);
    return empty && empties == config_store::empty_value::none;
}

// Joins the non-empty items with ","; items holding "," are quoted so that
// split_list gives them back whole.
std::string join_items(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        if (!joined.empty()) joined.push_back(',');
        if (item.find(',') != std::string::npos) {
            joined += '"' + item + '"';
        } else {
            joined += item;
        }
    }
    return joined;
}

std::string join_string_array(const rapidjson::Value& array) {
    std::vector<std::string> items;
    for (const auto& element : array.GetArray())
        if (element.IsString()) items.push_back(text_of(element));
    return join_items(items);
}

config_object_list build_object_list(const rapidjson::Value& array) {
    config_object_list list;
    for (const auto& element : array.GetArray()) {
        if (!element.IsObject()) continue;
        config_entry entry;
        for (const auto& member : element.GetObject()) {
            if (member.name.GetStringLength() == 0) continue;
            std::string name;
            append_lowered(name, member.name);
            if (member.value.IsString()) {
                entry[name] = text_of(member.value);
            } else if (member.value.IsBool()) {
                entry[name] = member.value.GetBool() ? "true" : "false";
            }
        }
        if (!entry.empty()) list.push_back(std::move(entry));
    }
    return list;
}

void trim_blanks(std::string& text) {
    size_t end = text.find_last_not_of(' ');
    if (end == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(end + 1);
    text.erase(0, text.find_first_not_of(' '));
}

// The items of a comma list as split_list reads them, each without the blanks
// around it, written back as a list: "10.0.0.5, 10.0.0.6 " is "10.0.0.5,10.0.0.6".
std::string trim_items(const std::string& text) {
    std::vector<std::string> items = split_list_string(text);
    for (std::string& item : items) trim_blanks(item);
    return join_items(items);
}

// What a key takes, for warnings.
const char* type_wanted(int32_t type) {
    switch (type) {
        case setting::type_bool:
            return "true or false";
        case setting::type_int:
            return "a whole number in 32 bits";
        case setting::type_list:
            return "an array of objects";
        default:
            return "a string";
    }
}

std::string value_found(const rapidjson::Value& value) {
    if (value.IsBool()) return value.GetBool() ? "true" : "false";
    if (value.IsString()) return "the string \"" + text_of(value).substr(0, 64) + "\"";
    if (value.IsInt()) return "the number " + std::to_string(value.GetInt());
    if (value.IsNumber()) return "a number with a fraction, an exponent or beyond 32 bits";
    if (value.IsArray()) return "an array";
    return "an object";
}

void warn(config_store& target, std::string_view origin, const std::string& text) {
    // A hostile text cannot grow the list without bound: one line per key is plenty.
    constexpr size_t most_warnings = 64;
    if (target.warnings.size() < most_warnings) target.warnings.push_back(std::string(origin) + ": " + text);
}

void apply_member(const std::string& key, const rapidjson::Value& value, config_store& target,
                  std::string_view origin) {
    const auto& table = config_builtin_settings();
    auto known = table.find(key);
    if (known == table.end()) return;
    const setting& definition = known->second;
    const auto wrong_type = [&] {
        warn(target, origin,
             "\"" + key + "\" takes " + type_wanted(definition.type) + ", not " + value_found(value) +
                 "; the setting is ignored");
    };

    int32_t kind = setting::type_missing;
    std::string text;
    std::optional<config_object_list> list;
    if (value.IsBool()) {
        kind = setting::type_bool;
        text = value.GetBool() ? "true" : "false";
    } else if (value.IsNumber()) {
        if (!value.IsInt()) return wrong_type();  // fractions, exponents and values beyond 32 bits
        kind = setting::type_int;
        text = std::to_string(value.GetInt());
    } else if (value.IsString()) {
        kind = setting::type_string;
        text = text_of(value);
    } else if (value.IsArray() && definition.type == setting::type_list) {
        kind = setting::type_list;
        list = build_object_list(value);
        if (list->empty()) list.reset();
    } else if (value.IsArray() && definition.join_arrays) {
        kind = setting::type_string;
        text = join_string_array(value);
    } else {
        return wrong_type();
    }
    if (kind != definition.type) return wrong_type();
    if (definition.trim == setting::trimming::whole_value) trim_blanks(text);
    if (definition.trim == setting::trimming::each_item) text = trim_items(text);
    if (definition.validator != nullptr && !definition.validator(text, list ? &*list : nullptr)) {
        // A list whose entries are all switched off or missing is no mistake.
        if (definition.type != setting::type_list)
            warn(target, origin,
                 "\"" + key + "\": " + value_found(value) + " is not a value it takes; the setting is ignored");
        return;
    }

    setting stored;
    stored.type = definition.type;
    stored.value = std::move(text);
    if (list) {
        target.object_lists.push_back(std::move(*list));
        stored.list_index = static_cast<int64_t>(target.object_lists.size() - 1);
    }
    target.settings.insert_or_assign(key, std::move(stored));
}

// Base-10 user id; false when the text has no leading digits or is too large.
bool parse_uid(const char* text, uid_t& uid) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (*text == '+') ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    uint64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > static_cast<uid_t>(-1)) return false;
    }
    uid = static_cast<uid_t>(value);
    return true;
}

void warn_unparsed(config_store& store, std::string_view origin, const rapidjson::Document& document) {
    warn(store, origin,
         std::string("does not parse as JSON (") + rapidjson::GetParseError_En(document.GetParseError()) + " at byte " +
             std::to_string(document.GetErrorOffset()) + "); none of its settings apply");
}

std::string without_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

void config_set_home_lookup(config_home_lookup_fn lookup) {
    g_home_lookup.store(lookup != nullptr ? lookup : user_home_directory);
}

std::vector<std::string> config_search_paths() {
    std::vector<std::string> paths;
    // secure_getenv: a set-user-id program must not read a file its caller chose.
    const char* dir = secure_getenv(config_dir_variable);
    if (dir != nullptr && *dir != '\0') paths.push_back(without_trailing_slashes(dir) + "/" + config_file_name);

    const config_home_lookup_fn lookup = g_home_lookup.load();
    auto add_home = [&](uid_t uid) {
        std::optional<std::string> home = lookup(uid);
        if (!home || home->empty()) return;
        paths.push_back(without_trailing_slashes(*home) + "/.qel/" + config_file_name);
    };
    const uid_t effective = geteuid();
    add_home(effective);
    const uid_t real = getuid();
    if (real != effective) add_home(real);
    uid_t sudo_uid = 0;
    const char* sudo = secure_getenv("SUDO_UID");
    if (sudo != nullptr && parse_uid(sudo, sudo_uid)) add_home(sudo_uid);
    return paths;
}

void config_store::load() {
    for (const std::string& path : config_search_paths()) {
        if (parse_file(*this, path.c_str())) break;
    }
    environment_layer = from_environment(&warnings);
    loaded = true;
}

bool config_store::parse_file(config_store& store, const char* path) {
    std::FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) return false;
    char buffer[4096];
    rapidjson::FileReadStream stream(file, buffer, sizeof buffer);
    rapidjson::Document document;
    document.ParseStream<parse_flags>(stream);
    const std::string origin = std::string("configuration file ") + path;
    if (document.HasParseError()) {
        warn_unparsed(store, origin, document);
    } else {
        apply_document(document, store, origin);
    }
    std::fclose(file);
    return true;
}

void config_store::parse_text(config_store& store, const char* text, std::string_view origin, empty_value empties) {
    if (text == nullptr) return;
    rapidjson::Document document;
    document.Parse<parse_flags>(text);
    if (document.HasParseError()) {
        warn_unparsed(store, origin, document);
    } else {
        apply_document(document, store, origin, empties);
    }
}

std::unique_ptr<config_store> config_store::from_environment(std::vector<std::string>* warnings) {
    rapidjson::Document values(rapidjson::kObjectType);
    auto& allocator = values.GetAllocator();
    for (const auto& entry : config_builtin_settings()) {
        // Named, not a structured binding: the lambda below captures them.
        const auto& key = entry.first;
        const auto& definition = entry.second;
        if (definition.type == setting::type_list) continue;
        const char* text = secure_getenv(key.c_str());
        if (text == nullptr || *text == '\0') continue;
        rapidjson::Value value;
        const auto refuse = [&] {
            if (warnings == nullptr) return;
            warnings->push_back("environment variable " + key + ": takes " + type_wanted(definition.type) + ", not \"" +
                                std::string(text).substr(0, 64) + "\"; the setting is ignored");
        };
        if (definition.type == setting::type_bool) {
            if (std::string_view(text) == "true") {
                value.SetBool(true);
            } else if (std::string_view(text) == "false") {
                value.SetBool(false);
            } else {
                refuse();
                continue;
            }
        } else if (definition.type == setting::type_int) {
            int32_t number = 0;
            if (!config_detail::parse_int(text, number)) {
                refuse();
                continue;
            }
            value.SetInt(number);
        } else {
            value.SetString(text, allocator);
        }
        values.AddMember(rapidjson::Value(key.c_str(), allocator), value, allocator);
    }
    if (values.MemberCount() == 0) return nullptr;

    rapidjson::StringBuffer json;
    rapidjson::Writer<rapidjson::StringBuffer> writer(json);
    values.Accept(writer);
    auto layer = std::make_unique<config_store>();
    parse_text(*layer, json.GetString(), "environment");
    if (warnings != nullptr) std::move(layer->warnings.begin(), layer->warnings.end(), std::back_inserter(*warnings));
    layer->warnings.clear();
    return layer;
}

void config_store::apply_document(const rapidjson::Document& document, config_store& target, std::string_view origin,
                                  empty_value empties) {
    if (!document.IsObject()) {
        warn(target, origin, "holds no JSON object; none of its settings apply");
        return;
    }
    struct pending {
        std::string parent_key;
        const rapidjson::Value* name;
        const rapidjson::Value* value;
    };
    size_t longest_key = 0;
    for (const auto& entry : config_builtin_settings()) longest_key = std::max(longest_key, entry.first.size());
    // Each root member is finished, level by level, before the next one starts,
    // so the member stored last for a key is the one later in that order.
    for (const auto& root_member : document.GetObject()) {
        std::deque<pending> queue{{std::string(), &root_member.name, &root_member.value}};
        while (!queue.empty()) {
            pending item = std::move(queue.front());
            queue.pop_front();
            if (holds_nothing(*item.value, empties)) continue;
            std::string key = std::move(item.parent_key);
            if (!key.empty()) key.push_back('.');
            append_lowered(key, *item.name);
            if (item.value->IsObject() && config_builtin_settings().count(key) == 0) {
                // Keys only grow with depth: once longer than every known key,
                // nothing below can match, and copying ever longer keys down a
                // deeply nested document would take quadratic time.
                if (key.size() >= longest_key) continue;
                for (const auto& member : item.value->GetObject()) queue.push_back({key, &member.name, &member.value});
                continue;
            }
            apply_member(key, *item.value, target, origin);
        }
    }
}

bool normalize_discovery_servers(std::string& value, config_object_list*) {
    std::string normalized;
    for (const std::string& item : split_list_string(value)) {
        std::string host = item;
        int32_t port = 0;
        size_t colon = item.rfind(':');
        if (colon != std::string::npos) {
            port = parse_port(std::string_view(item).substr(colon + 1)).value_or(0);
            host.resize(colon);
        }
        // A NUL would make the resolver see a different name than the text holds.
        if (host.empty() || host.find('\0') != std::string::npos) continue;
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            addrinfo* found = nullptr;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
            bool usable = found->ai_addr != nullptr && found->ai_family == AF_INET;
            if (usable) address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
            freeaddrinfo(found);
            if (!usable) continue;
        }
        char dotted[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, dotted, sizeof dotted) == nullptr) continue;
        if (!normalized.empty()) normalized.push_back(',');
        normalized += dotted;
        if (port != 0) normalized += ":" + std::to_string(port);
    }
    value = std::move(normalized);
    return true;
}

bool validate_network_apps(std::string&, config_object_list* list) {
    if (list == nullptr) return false;
    auto non_empty = [](const config_entry& entry, const char* name) {
        auto it = entry.find(name);
        return it != entry.end() && !it->second.empty();
    };
    std::erase_if(*list, [&](config_entry& entry) {
        auto enable = entry.find("enable");
        if (enable != entry.end() && enable->second == "false") return true;
        if (!non_empty(entry, "name") || !non_empty(entry, "path")) return true;
        std::string path = decode_app_value(entry["path"]);
        // A NUL would make stat see a different path than the one kept.
        struct stat info {};
        if (path.empty() || path.find('\0') != std::string::npos || stat(path.c_str(), &info) != 0) return true;
        entry["path"] = std::move(path);
        if (non_empty(entry, "args")) {
            std::string args = decode_app_value(entry["args"]);
            if (!args.empty()) entry["args"] = std::move(args);
        }
        return false;
    });
    return !list->empty();
}
