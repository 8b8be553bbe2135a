/*
 * Converts short text values to truth values, quality levels, a packed version number and
 * integers, without throwing. Text that does not read gives an empty optional or 0, depending on
 * the function.
 */
#include "lib/receiver_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

#include "lib/port_text.h"

namespace qel::reference::send {

// Ignores case. An empty value is a leading part of every word, which decides what the callers
// below return for it.
bool leading_part_of(std::string_view value, std::string_view word) {
    if (value.size() > word.size()) return false;
    return std::equal(value.begin(), value.end(), word.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

namespace {

template <class T>
std::optional<T> whole_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed, so "12x" fails, as does a value out of range for T.
    if (error != std::errc() || at != end || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// "f", "FAL" and the empty text are false; anything else, "0" included, is true.
bool truth_value(std::string_view value) { return !leading_part_of(value, "false"); }

std::optional<std::int32_t> quality_value(std::string_view value) {
    // Tested first, so the empty text gives 1.
    if (leading_part_of(value, "high")) return 1;
    if (leading_part_of(value, "low")) return 0;
    return std::nullopt;
}

std::int32_t sdk_version_value(std::string_view text) {
    std::int32_t parts[3] = {0, 0, 0};
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < 3 && p < end; ++i) {
        long number = 0;
        const auto [at, error] = std::from_chars(p, end, number);
        if (error == std::errc::result_out_of_range) break;  // counts as 0
        if (error != std::errc()) break;
        // The clamp keeps each part within its two decimal digits: "1.2.3" gives 10203 and "2.150"
        // gives 29900. Parts not reached stay 0.
        parts[i] = static_cast<std::int32_t>(std::clamp<long>(number, 0, 99));
        if (at == end || *at != '.') break;
        p = at + 1;
    }
    return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

std::optional<std::int32_t> int32_value(std::string_view text) { return whole_number<std::int32_t>(text); }
std::optional<std::int64_t> int64_value(std::string_view text) { return whole_number<std::int64_t>(text); }
std::optional<std::uint32_t> uint32_value(std::string_view text) { return whole_number<std::uint32_t>(text); }

// An unreadable port and a written 0 both come out as 0.
std::int32_t port_value(std::string_view text) { return parse_port(text).value_or(0); }

}  // namespace qel::reference::send
