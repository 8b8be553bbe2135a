// Layered configuration: a fixed table of keys with built-in defaults, and the
// stores that override them. Every look-up tries, in order, the asking object's
// own JSON text, an environment variable named exactly like the key, the file
// "qel-config.v1.json", then the built-in default.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/fwd.h>

// One entry of a list-of-objects value: member name to text.
using config_entry = std::map<std::string, std::string>;
using config_object_list = std::vector<config_entry>;

struct setting {
    static constexpr int32_t type_bool = 0;
    static constexpr int32_t type_int = 1;
    static constexpr int32_t type_string = 2;
    static constexpr int32_t type_list = 3;
    static constexpr int32_t type_missing = 4;

    // Checks a value before it is stored and may rewrite it; the list is the one
    // built for a list-of-objects value, or null. False rejects the value.
    using validator_fn = bool (*)(std::string& value, config_object_list* list);

    int32_t type = type_missing;
    // "true"/"false", decimal text, or the string itself; empty for lists.
    std::string value;
    // Index into the owning store's object_lists, or -1.
    int64_t list_index = -1;
    // Which blanks (spaces) a value loses before it is checked and stored.
    enum class trimming : std::uint8_t {
        none,
        whole_value,  // those around the value
        each_item,    // those around each item of a comma list (split_list); empty items go
    };

    // The flags and the validator matter only in the built-in table.
    bool join_arrays = false;
    trimming trim = trimming::none;
    validator_fn validator = nullptr;
};

class config_store {
  public:
    using settings_map = std::map<std::string, setting, std::less<>>;

    // The process-wide store. The first call reads the file and the environment,
    // under the configuration mutex, which is taken on every call; it is the
    // innermost lock of the library.
    static config_store& global();
    // Tests: the process-wide store is read again at its next use (in a forked child whose
    // parent had read it before the child set up its environment). References taken into the
    // old store are void.
    static void forget_global_for_testing();

    // A store for one API object from the JSON text it was created with (null or
    // empty: an empty store). Text that does not parse adds nothing.
    static std::unique_ptr<config_store> from_json_text(const char* text);

    // Getters: the store may be null (process-wide layers only). References stay
    // valid as long as the store holding the value.
    static const std::string& get_string(const config_store* store, std::string_view key);
    // Base-10 value; 0 for text without leading digits or outside 32 bits.
    static int32_t get_int(const config_store* store, std::string_view key);
    // False only for the exact text "false"; unknown keys answer true.
    static bool get_bool(const config_store* store, std::string_view key);
    // "qel.machinename" upper-cased, or the upper-cased host name; without "(" and ")".
    static std::string get_machine_name(const config_store* store);
    // The list of the first store (per-object, then the file) holding the key.
    static const config_object_list& get_object_list(const config_store* store, std::string_view key);

    // What an empty text or array ("" or []) in a document is. The create
    // call's JSON is the application's word for one object and must be able to
    // clear what the environment or the file hold: there it is a value like any
    // other. In the file, below which lie only the built-in defaults, it is no
    // value, as the tools that read the file take it. (null and {} are never a
    // value, and an empty environment variable counts as unset.)
    enum class empty_value : std::uint8_t { none, value };

    // Loaders (config_sources.cpp). What they cannot use (a text that does not
    // parse, a value of the wrong type for its key or refused by its check) is
    // skipped, and a warning naming the origin and the key is added to the
    // store's warnings: the application sees nothing else of it.
    // Reads the first configuration file of the search list, then the environment.
    void load();
    // False when the file does not open; true otherwise, also when it does not parse.
    static bool parse_file(config_store& store, const char* path);
    // origin names the text in warnings.
    static void parse_text(config_store& store, const char* text,
                           std::string_view origin = "the JSON configuration text",
                           empty_value empties = empty_value::none);
    // The environment layer, or null when no variable applies; warnings about
    // variables that could not be used go to `warnings` when given.
    static std::unique_ptr<config_store> from_environment(std::vector<std::string>* warnings = nullptr);
    static void apply_document(const rapidjson::Document& document, config_store& target,
                               std::string_view origin = "the JSON configuration text",
                               empty_value empties = empty_value::none);

    // Values of the environment; only in the process-wide store.
    std::unique_ptr<config_store> environment_layer;
    bool loaded = false;
    // Not yet logged; see the loaders.
    std::vector<std::string> warnings;
    settings_map settings;
    std::vector<config_object_list> object_lists;
};

// Logs each warning at warning level (when the configuration turns logging
// on) and clears them. Never call it under the configuration mutex: making a
// logger reads the configuration.
void config_log_warnings(std::vector<std::string>& warnings);

// Every key the library knows, with its type, default and checks.
const config_store::settings_map& config_builtin_settings();

// The built-in default of a key whatever the layers say; empty for unknown keys.
// The store is accepted for callers that have one and is not used.
const std::string& config_default_value(const config_store* store, std::string_view key);
const std::string& config_default_value(std::string_view key);

// False for the reliable-UDP keys when the kernel lacks UDP segmentation
// offload (probed on every call); true for every other key.
bool config_key_usable(std::string_view key);

// Splits a list value: "," and blanks separate items, double quotes enclose an
// item that holds them; never yields an empty item.
std::vector<std::string> split_list(const char* text, size_t length);
std::vector<std::string> split_list_cstr(const char* text);
std::vector<std::string> split_list_string(const std::string& text);

// Cuts at every separator, keeping empty pieces; an empty text gives none.
std::vector<std::string> split_on_char(std::string_view text, char separator);

// Validators of the built-in table.
bool validate_log_level(std::string& value, config_object_list* list);
bool normalize_discovery_servers(std::string& value, config_object_list* list);
bool validate_network_apps(std::string& value, config_object_list* list);

// Candidate paths of the configuration file, in search order.
std::vector<std::string> config_search_paths();

namespace config_detail {
// Base-10 text to i32 as the configuration reads it: leading white space, an
// optional sign, digits up to the first other character. False without digits
// or outside the 32-bit range.
bool parse_int(std::string_view text, int32_t& out);
}  // namespace config_detail

// Testing aids: replace the user-database look-up of home directories and the
// kernel probe of config_key_usable. Null restores the real one.
using config_home_lookup_fn = std::optional<std::string> (*)(uid_t uid);
void config_set_home_lookup(config_home_lookup_fn lookup);
void config_set_udp_segment_probe(bool (*probe)());
