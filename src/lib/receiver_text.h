// How the sender reads the values in a receiver's control elements; the
// receiver reads a sender's with the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::reference::send {

// Whether the value is a case-insensitive leading part of the word (the empty
// value is one of every word): how both ends read the peer's keyword values.
bool leading_part_of(std::string_view value, std::string_view word);

// False when the value is a case-insensitive leading part of "false" (the
// empty value included), true otherwise.
bool truth_value(std::string_view value);

// 1 when the value is a case-insensitive leading part of "high" (the empty
// value included), else 0 when it is one of "low", else nothing.
std::optional<std::int32_t> quality_value(std::string_view value);

// "a.b.c" as a*10000 + b*100 + c, each part clamped to 0..99. Reading ends at
// the end of the text or at anything but a '.' after a number; missing parts
// count as 0, and a number beyond the range of long counts as 0 and ends the
// reading.
std::int32_t sdk_version_value(std::string_view text);

// Whole decimal numbers in range; nothing for any other text.
std::optional<std::int32_t> int32_value(std::string_view text);
std::optional<std::int64_t> int64_value(std::string_view text);
std::optional<std::uint32_t> uint32_value(std::string_view text);

// A port offer: a decimal number from 1 to 65535, else 0 (no offer).
std::int32_t port_value(std::string_view text);

}  // namespace qel::reference::send
