// Byte classes shared by the URL parser and builder.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qel::url_chars {

enum : std::uint8_t {
    unreserved = 1,  // letters, digits, - . _ ~ and the sub-delims ! $ & ' ( ) * + , ; =
    at = 2,
    colon = 4,
    slash = 8,
    question = 16,
    percent = 32,
};

inline constexpr std::uint8_t ipvfuture_set = unreserved | colon;
inline constexpr std::uint8_t user_info_set = unreserved | colon | percent;
inline constexpr std::uint8_t name_set = unreserved;
inline constexpr std::uint8_t path_set = unreserved | at | colon | slash | percent;
inline constexpr std::uint8_t query_set = unreserved | at | colon | slash | question | percent;

inline constexpr std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = unreserved;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = unreserved;
    for (int c = '0'; c <= '9'; ++c) t[c] = unreserved;
    for (char c : std::string_view("-._~!$&'()*+,;=")) t[static_cast<unsigned char>(c)] = unreserved;
    t['@'] = at;
    t[':'] = colon;
    t['/'] = slash;
    t['?'] = question;
    t['%'] = percent;
    return t;
}();

inline bool in(char c, std::uint8_t set) { return (table[static_cast<unsigned char>(c)] & set) != 0; }

inline bool all_in(std::string_view text, std::uint8_t set) {
    for (char c : text)
        if (!in(c, set)) return false;
    return true;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// -1 when c is no hexadecimal digit.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An ASCII letter followed by letters, digits, "+", "-" or ".".
inline bool is_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return false;
    for (char c : text.substr(1))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// 7 to 254 characters of digits and dots: the shape that is read as IPv4.
inline bool looks_ipv4(std::string_view text) {
    if (text.size() < 7 || text.size() > 254) return false;
    for (char c : text)
        if (!is_digit(c) && c != '.') return false;
    return true;
}

// 2 to 254 characters of hexadecimal digits, ":" and ".": the shape that is read as IPv6.
inline bool looks_ipv6(std::string_view text) {
    if (text.size() < 2 || text.size() > 254) return false;
    for (char c : text)
        if (hex_value(c) < 0 && c != ':' && c != '.') return false;
    return true;
}

// A decimal number from 0 to 65535 without a leading zero.
inline bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

}  // namespace qel::url_chars
