/*
 * Compares group lists pairwise and splits group text through split_list, adding the default name
 * when no names come out.
 */
#include "lib/groups.h"

#include <algorithm>

#include "lib/config_store.h"

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, whatever the locale: 'Q' (81) becomes 113, 'q', while bytes
        // above 127 must match exactly.
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

// An empty list on either side intersects nothing.
bool groups_intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& x) {
        return std::any_of(b.begin(), b.end(), [&](const std::string& y) { return equal_ignoring_ascii_case(x, y); });
    });
}

std::vector<std::string> split_groups_range(const char* text, std::size_t length, std::string_view default_name) {
    std::vector<std::string> groups = text != nullptr ? split_list(text, length) : std::vector<std::string>{};
    if (groups.empty() && !default_name.empty()) groups.emplace_back(default_name);
    return groups;
}

std::vector<std::string> split_groups(std::string_view text, std::string_view default_name) {
    // A default-constructed view has null data, which the range version takes as no names.
    return split_groups_range(text.data(), text.size(), default_name);
}
