// The object behind a find handle of the exported finder family: a finder configured
// for applications, an optional filter on source names, and the arrays last published.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "QELlib_structs.h"
#include "discovery/finder.h"
#include "lib/config_store.h"
#include "lib/context.h"

// Names longer than this never match the source-name expression: the regex engine
// recurses per character and a crafted name must not exhaust the stack.
inline constexpr std::size_t find_filter_max_name = 1024;

struct qellib_find_context {
    qellib_find_context(const find_create_settings_v2& settings, const char* config_json);

    // Whether the filter lets the name through (always, when there is no filter).
    bool listed(const std::string& name) const;

    qellib_init init;
    std::unique_ptr<config_store> store;
    qel::reference::mdns::finder finder;
    std::vector<source_record> list;
    std::vector<source> published;
    std::vector<source_v2> published_v2;
    std::optional<std::regex> filter;
};
