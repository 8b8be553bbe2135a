// GCC 12 reports a std::function inside <regex>'s compiler as maybe uninitialized at -O2
// (a false positive of the library's own code, not of this file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "discovery/find_exports.h"

#include <cstdint>

#include "QELlib.h"
#include "lib/export_guard.h"

namespace {

// Null strings become empty ones, because a std::string cannot be built from a null pointer. The
// finder reads an empty groups or address text as a request for the configured value.
qel::reference::mdns::finder::settings finder_settings(const find_create_settings_v2& settings) {
    qel::reference::mdns::finder::settings options;
    options.group_filter = true;
    options.groups = settings.groups != nullptr ? settings.groups : "";
    options.use_discovery_clients = true;
    options.extra_addresses = settings.extra_ips != nullptr ? settings.extra_ips : "";
    options.show_local = settings.include_local_sources;
    options.show_remote = true;
    options.use_plugins = true;
    options.use_apps = true;
    return options;
}

// No value means no filter, so both an empty expression and a broken one let every name through.
std::optional<std::regex> compile_filter(const std::string& expression) {
    if (expression.empty()) return std::nullopt;
    try {
        return std::regex(expression, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        // An expression that does not compile lists every source.
        return std::nullopt;
    }
}

// The pointer belongs to the record, so the record must outlive its use. An application's record
// has only url_address set, which is why that field is tried first.
const char* published_address(const source_record& record) {
    return record.url_address.empty() ? record.address.c_str() : record.url_address.c_str();
}

// Rebuilds the handle's list and fills one published array from it.
template <class Entry, class Fill>
const Entry* publish(qellib_find_context* context, std::vector<Entry>& out, std::uint32_t* count, Fill fill) {
    // Replacing the list frees the strings that both published arrays point into. A call to either
    // getter therefore ends the life of what the other returned earlier on this handle.
    context->list = context->finder.current_sources();
    out.clear();
    out.reserve(context->list.size() + 1);
    for (const auto& record : context->list)
        if (context->listed(record.name)) out.push_back(fill(record));
    // The count is taken before the end marker is added: with three sources and one filtered out,
    // it is 2 while the array holds 3 entries.
    if (count != nullptr) *count = static_cast<std::uint32_t>(out.size());
    // The value-initialized entry has null pointers and ends the array. It also makes the result
    // non-null when no source is listed.
    out.push_back(Entry{});
    return out.data();
}

}  // namespace

// Members are built in their declared order, so the store exists before the finder and the filter
// read it.
qellib_find_context::qellib_find_context(const find_create_settings_v2& settings, const char* config_json)
    : store(config_store::from_json_text(config_json)),
      finder(store.get(), finder_settings(settings)),
      filter(compile_filter(config_store::get_string(store.get(), "qel.sourcefilter.regex"))) {}

// The expression must match the whole name: "CAM" rejects "CAM 1", while "CAM.*" accepts it.
bool qellib_find_context::listed(const std::string& name) const {
    if (!filter) return true;
    if (name.size() > find_filter_max_name) return false;
    try {
        return std::regex_match(name, *filter);
    } catch (const std::regex_error&) {
        // The engine gave up (complexity or stack): not a match.
        return false;
    }
}

using qel::lib::export_guard;
using qel::lib::export_guard_void;

extern "C" {

QELLIB_API QELlib_find_instance_t QELlib_find_create_v3(const find_create_settings_v2* settings,
                                                        const char* config_json) {
    return export_guard(static_cast<QELlib_find_instance_t>(nullptr), [&] {
        // Used for null settings: local sources shown, no groups or extra addresses named.
        const find_create_settings_v2 defaults{true, nullptr, nullptr};
        return new qellib_find_context(settings != nullptr ? *settings : defaults, config_json);
    });
}

QELLIB_API QELlib_find_instance_t QELlib_find_create_v2(const find_create_settings_v2* settings) {
    return export_guard(static_cast<QELlib_find_instance_t>(nullptr),
                        [&] { return QELlib_find_create_v3(settings, nullptr); });
}

QELLIB_API QELlib_find_instance_t QELlib_find_create2(const find_create_settings_v2* settings) {
    return export_guard(static_cast<QELlib_find_instance_t>(nullptr), [&] { return QELlib_find_create_v2(settings); });
}

QELLIB_API QELlib_find_instance_t QELlib_find_create(const find_create_settings* settings) {
    return export_guard(static_cast<QELlib_find_instance_t>(nullptr), [&] {
        if (settings == nullptr) return QELlib_find_create_v2(nullptr);
        // The older structure has no extra addresses, so null is passed. This local may end with
        // the call, since the constructor copies its texts into strings.
        const find_create_settings_v2 settings_v2{settings->include_local_sources, settings->groups, nullptr};
        return QELlib_find_create_v2(&settings_v2);
    });
}

// Also frees the arrays and strings the getters returned. A null handle does nothing.
QELLIB_API void QELlib_find_destroy(QELlib_find_instance_t instance) {
    export_guard_void([&] { delete instance; });
}

QELLIB_API bool QELlib_find_wait_for_sources(QELlib_find_instance_t instance, uint32_t timeout_ms) {
    return export_guard(false, [&] {
        if (instance == nullptr) return false;
        // The largest 32-bit value means wait forever; 5000 stays 5000 ms. A true result consumes
        // the change flag.
        return instance->finder.wait_for_change(timeout_ms == 0xFFFFFFFFu ? INT64_MAX : std::int64_t{timeout_ms});
    });
}

QELLIB_API const source* QELlib_find_get_current_sources(QELlib_find_instance_t instance, uint32_t* count) {
    return export_guard(
        static_cast<const source*>(nullptr),
        [&]() -> const source* {
            // Cleared first, so a null handle reports zero sources.
            if (count != nullptr) *count = 0;
            if (instance == nullptr) return nullptr;
            return publish(instance, instance->published, count, [](const source_record& record) {
                return source{record.name.c_str(), published_address(record)};
            });
        },
        count);
}

QELLIB_API const source_v2* QELlib_find_get_current_sources_v2(QELlib_find_instance_t instance, uint32_t* count) {
    return export_guard(
        static_cast<const source_v2*>(nullptr),
        [&]() -> const source_v2* {
            if (count != nullptr) *count = 0;
            if (instance == nullptr) return nullptr;
            // Metadata is an empty string, not null, when the record has none.
            return publish(instance, instance->published_v2, count, [](const source_record& record) {
                return source_v2{record.name.c_str(), published_address(record), record.metadata.c_str()};
            });
        },
        count);
}

QELLIB_API const source* QELlib_find_get_sources(QELlib_find_instance_t instance, uint32_t* count,
                                                 uint32_t timeout_ms) {
    return export_guard(
        static_cast<const source*>(nullptr),
        [&]() -> const source* {
            if (count != nullptr) *count = 0;
            if (instance == nullptr) return nullptr;
            // Zero skips the wait and leaves the change flag alone. A timeout returns null with
            // count 0 even if sources are known, whereas an empty list returns a non-null array.
            if (timeout_ms != 0 && !QELlib_find_wait_for_sources(instance, timeout_ms)) return nullptr;
            return QELlib_find_get_current_sources(instance, count);
        },
        count);
}

}  // extern "C"
