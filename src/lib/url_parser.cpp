/*
 * Splits URI text into decoded components, on demand. The constructor only stores the text; the
 * first getter or change runs parse() through ensure_parsed(). parse() works on slices of the
 * text, checks their characters, decodes them into locals and assigns the members last, so a
 * failure leaves the earlier components as they were. The failure does not reach the caller as an
 * exception: ensure_parsed() turns it into the text that get_error_text() returns. The free
 * functions for decoding, dot segments and IP addresses serve the setters as well.
 */
#include "lib/url_parser.h"

#include <array>

#include "lib/url_chars.h"

namespace chars = qel::url_chars;
using Processing::QEL::Plugins::Lib::URL::parser;

namespace {

// Decodes in a single pass and does not look at its own output again, so "%2541" gives "%41" and
// not "A". Decoded bytes are not checked and may be control characters or zero.
std::string decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A missing digit counts as an invalid one, so a text that ends in "%" or "%4" is
            // refused without reading past its end.
            int hi = i + 1 < text.size() ? chars::hex_value(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? chars::hex_value(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) throw parser::parse_error("Invalid percent encoding");
            // "%2F" gives 2 * 16 + 15 = 47, the code of "/".
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Groups of an IPv6 text, with the "::" gap filled with zeros.
struct ipv6_groups {
    // With a dotted tail the last two elements stay unused; count says how many are valid.
    std::array<std::uint16_t, 8> group{};
    int count = 0;          // 8, or 6 before a dotted IPv4 tail
    std::string_view tail;  // the dotted IPv4 tail as written, or empty
};

// Reads "g:g:...:g" where the last element may be a dotted IPv4 tail when
// tail_allowed. False on any malformed element.
bool read_group_list(std::string_view list, bool tail_allowed, std::array<std::uint16_t, 8>& out, int& n,
                     std::string_view& tail) {
    // An empty list is what stands before or after a "::" at the edge of the text, as in "::1", so
    // it is valid and adds no groups.
    if (list.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = list.find(':', start);
        bool last = colon == std::string_view::npos;
        std::string_view part = list.substr(start, last ? std::string_view::npos : colon - start);
        // The tail is not counted in n; the caller allows for the two groups it stands for. When
        // no tail is allowed, the "." fails as a hexadecimal digit further down.
        if (last && tail_allowed && part.find('.') != std::string_view::npos) {
            if (!url_is_ipv4_dotted(part)) return false;
            tail = part;
            return true;
        }
        // An empty part means a stray colon: in "1:::2" the list after the first "::" is ":2",
        // whose first part is empty. The test of n keeps the write below inside the array.
        if (part.empty() || part.size() > 4 || n >= 8) return false;
        unsigned value = 0;
        for (char c : part) {
            int h = chars::hex_value(c);
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        // Four hexadecimal digits at most, so the value fits 16 bits.
        out[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(value);
        if (last) return true;
        start = colon + 1;
    }
}

// A dotted IPv4 tail makes an address up to 45 characters long; without one
// no valid text is longer than 39.
constexpr std::size_t ipv6_max_text = 45;

// Fills out only when the text is valid. out.tail is a view into text, so text must outlive it.
bool read_ipv6(std::string_view text, ipv6_groups& out) {
    if (text.size() < 2 || text.size() > ipv6_max_text) return false;
    std::size_t gap = text.find("::");
    std::array<std::uint16_t, 8> head{}, rest{};
    int head_n = 0, rest_n = 0;
    std::string_view tail;
    if (gap == std::string_view::npos) {
        if (!read_group_list(text, true, head, head_n, tail)) return false;
        // Without "::" nothing can be filled in, so all 8 groups must be written, or 6 and a
        // dotted tail.
        if (tail.empty() ? head_n != 8 : head_n != 6) return false;
        out.group = head;
        out.count = head_n;
        out.tail = tail;
        return true;
    }
    // The first "::" splits the text; a second one leaves an empty element
    // behind and fails the element check.
    if (!read_group_list(text.substr(0, gap), false, head, head_n, tail)) return false;
    if (!read_group_list(text.substr(gap + 2), true, rest, rest_n, tail)) return false;
    int explicit_groups = head_n + rest_n;
    if (explicit_groups > (tail.empty() ? 7 : 6)) return false;
    out.count = tail.empty() ? 8 : 6;
    out.tail = tail;
    int zeros = out.count - explicit_groups;
    int k = 0;
    for (int i = 0; i < head_n; ++i) out.group[static_cast<std::size_t>(k++)] = head[static_cast<std::size_t>(i)];
    for (int i = 0; i < zeros; ++i) out.group[static_cast<std::size_t>(k++)] = 0;
    for (int i = 0; i < rest_n; ++i) out.group[static_cast<std::size_t>(k++)] = rest[static_cast<std::size_t>(i)];
    return true;
}

std::string invalid(std::string_view what, std::string_view part, std::string_view text) {
    std::string m;
    // The 20 is the length of the fixed pieces: 2 for the opening quote with its blank, 6 between
    // the two texts and 12 at the end.
    m.reserve(what.size() + part.size() + text.size() + 20);
    m.append(what).append(" '").append(part).append("' in '").append(text).append("' is invalid");
    return m;
}

std::string invalid_in(std::string_view what, std::string_view text) {
    return std::string(what).append(" in '").append(text).append("' is invalid");
}

std::string lower(std::string text) {
    for (char& c : text) c = chars::to_lower(c);
    return text;
}

}  // namespace

// For every component but the query, where "+" is an ordinary character.
std::string url_percent_decode(std::string_view text) { return decode(text, false); }

std::string url_query_decode(std::string_view text) { return decode(text, true); }

// Works on whole segments between slashes. "/a/./b/../c" keeps "a", drops ".", adds "b", takes it
// off again at ".." and adds "c", giving "/a/c". Empty segments inside the path are dropped, so a
// result never starts with "//", which after a scheme would read as an authority.
std::string url_remove_dot_segments(std::string_view path) {
    if (path.empty()) return {};
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        bool last = slash == std::string_view::npos;
        std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
        if (segment == "..") {
            // A ".." with nothing left to remove is ignored, also in a relative path: "../x"
            // becomes "x".
            if (!kept.empty()) kept.pop_back();
        } else if (segment == ".") {
            // A final "." still names the directory, so the result keeps its slash.
            if (last) kept.emplace_back();
        } else if (!segment.empty() || last) {
            // An empty last segment is kept, as it stands for the closing slash: "/a//b/" becomes
            // "/a/b/".
            kept.push_back(segment);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    out.reserve(path.size());
    // The empty segment before a leading slash was dropped by the loop, so the slash is put back
    // here.
    if (path.front() == '/') out.push_back('/');
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back('/');
        out.append(kept[i]);
    }
    return out;
}

bool url_is_ipv4_dotted(std::string_view text) {
    int numbers = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        bool last = dot == std::string_view::npos;
        std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        unsigned value = 0;
        for (char c : part) {
            if (!chars::is_digit(c)) return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // A part has at most three digits, so value can't exceed 999 and never overflows before
        // this test.
        if (value > 255 || ++numbers > 4) return false;
        if (last) return numbers == 4;
        start = dot + 1;
    }
}

bool url_is_ipv6_text(std::string_view text) {
    ipv6_groups groups;
    return read_ipv6(text, groups);
}

std::string url_ipv6_canonical(std::string_view text) {
    ipv6_groups g;
    if (!chars::looks_ipv6(text) || !read_ipv6(text, g))
        throw parser::parse_error(std::string("IPv6 [").append(text).append("] is invalid"));

    // The longest run of two or more zero groups, the first of equal runs.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < g.count;) {
        if (g.group[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < g.count && g.group[static_cast<std::size_t>(j)] == 0) ++j;
        // best_len starts at 1, so a single zero group is never shortened, and the strict
        // comparison keeps the first of two equal runs.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }

    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < g.count; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own step adds the last one, so the whole run is skipped.
            i += best_len - 1;
            continue;
        }
        // After "::" the separator is already there.
        if (!out.empty() && out.back() != ':') out.push_back(':');
        unsigned v = g.group[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nibble = (v >> shift) & 0xF;
            // Zeros are skipped until the first other digit, but the last digit is written in any
            // case: 0x0db8 gives "db8" and 0 gives "0".
            if (nibble || started || shift == 0) {
                out.push_back(digits[nibble]);
                started = true;
            }
        }
    }
    if (!g.tail.empty()) {
        if (out.empty() || out.back() != ':') out.push_back(':');
        out.append(g.tail);
    }
    return out;
}

namespace Processing::QEL::Plugins::Lib::URL {

parser::parse_error::~parse_error() = default;
parser::build_error::~build_error() = default;

// Does not validate anything: a malformed text shows up at the first access, through
// get_error_text().
parser::parser(std::string text) : text_(std::move(text)), parsed_(false), text_current_(false) {}

parser::parser(const parser& other) { take(other); }
parser::parser(parser&& other) noexcept { take(std::move(other)); }

parser& parser::operator=(const parser& other) {
    if (this != &other) take(other);
    return *this;
}

parser& parser::operator=(parser&& other) noexcept {
    // Without this test a self-assignment would move each string onto itself and could lose it.
    if (this != &other) take(std::move(other));
    return *this;
}

// Everything is carried over, components included even when the source is
// not parsed yet: a copy that kept its own earlier components would show
// them after its copied text fails to parse.
void parser::take(const parser& other) {
    // The error text is not carried over. If the source failed to parse, its parsed_ is false, so
    // the next access here parses the copied text and produces the error again.
    error_text_.clear();
    scheme_ = other.scheme_;
    user_info_ = other.user_info_;
    host_ = other.host_;
    port_ = other.port_;
    path_ = other.path_;
    query_ = other.query_;
    fragment_ = other.fragment_;
    text_ = other.text_;
    parsed_ = other.parsed_;
    text_current_ = other.text_current_;
    ip_version_ = other.ip_version_;
}

// The source keeps its flags over strings that were moved from, so assign to it before reading it
// again.
void parser::take(parser&& other) noexcept {
    error_text_.clear();
    scheme_ = std::move(other.scheme_);
    user_info_ = std::move(other.user_info_);
    host_ = std::move(other.host_);
    port_ = std::move(other.port_);
    path_ = std::move(other.path_);
    query_ = std::move(other.query_);
    fragment_ = std::move(other.fragment_);
    text_ = std::move(other.text_);
    parsed_ = other.parsed_;
    text_current_ = other.text_current_;
    ip_version_ = other.ip_version_;
}

void parser::parse() {
    // All slices below point into text_, so text_ must not change before the components have been
    // assigned.
    const std::string_view t = text_;
    // An empty text is a valid URI without components. They are cleared here so that nothing from
    // an earlier text remains.
    if (t.empty()) {
        scheme_.clear();
        user_info_.clear();
        host_.clear();
        port_.clear();
        path_.clear();
        query_.clear();
        fragment_.clear();
        ip_version_ = no_authority;
        parsed_ = true;
        text_current_ = true;
        return;
    }
    if (t.size() > max_text_length) throw parse_error("URI is longer than 8000 characters");

    // Slices of t; decoding comes only after every check has passed.
    std::string_view scheme, user_info, host, port, path, query, fragment;
    std::uint8_t ip_version = no_authority;

    // The first delimiter decides: ":" ends a scheme, while in "a/b:c" the "/" comes first, so
    // there is no scheme and the colon belongs to the path.
    std::size_t first = t.find_first_of(":/?#");
    if (first == std::string_view::npos) {
        if (!chars::all_in(t, chars::path_set)) throw parse_error(invalid("Path", t, t));
        path = t;
    } else {
        std::string_view rest = t;
        if (t[first] == ':') {
            scheme = t.substr(0, first);
            if (!chars::is_scheme(scheme)) throw parse_error(invalid_in("Scheme", t));
            rest = t.substr(first + 1);
        }
        if (!rest.empty()) {
            std::string_view p = rest;
            if (rest.substr(0, 2) == "//") {
                std::string_view a = rest.substr(2);
                std::size_t end = a.find_first_of("/?#");
                if (end != std::string_view::npos) a = a.substr(0, end);
                p = rest.substr(2 + a.size());

                std::string_view h = a;
                if (std::size_t at = a.find('@'); at != std::string_view::npos) {
                    user_info = a.substr(0, at);
                    h = a.substr(at + 1);
                    if (!chars::all_in(user_info, chars::user_info_set)) throw parse_error(invalid_in("User info", t));
                }
                bool has_port = false;
                if (h.empty()) {
                    ip_version = 0;
                } else if (h.front() == '[') {
                    std::size_t close = h.find(']');
                    if (close == std::string_view::npos)
                        throw parse_error(std::string("Missing ] in '").append(t).append("'"));
                    std::string_view literal = h.substr(1, close - 1);
                    if (!literal.empty() && literal.front() == 'v') {
                        // The length is tested first because the next two tests read positions 1
                        // and 2. In "[va.x]" the version digit "a" gives 10 and the host is "x".
                        if (literal.size() < 3 || chars::hex_value(literal[1]) < 0 || literal[2] != '.' ||
                            !chars::all_in(literal.substr(3), chars::ipvfuture_set))
                            throw parse_error(invalid_in("Host address", t));
                        ip_version = static_cast<std::uint8_t>(chars::hex_value(literal[1]));
                        host = literal.substr(3);
                    } else {
                        if (!chars::looks_ipv6(literal)) throw parse_error(invalid_in("Host address", t));
                        ip_version = 6;
                        host = literal;
                    }
                    // Anything after the "]" other than a port is ignored.
                    if (close + 1 < h.size() && h[close + 1] == ':') {
                        has_port = true;
                        port = h.substr(close + 2);
                    }
                } else {
                    std::size_t colon = h.find(':');
                    // Without a colon the count is npos, which takes the whole of h.
                    host = h.substr(0, colon);
                    if (colon != std::string_view::npos) {
                        has_port = true;
                        port = h.substr(colon + 1);
                    }
                    if (chars::looks_ipv4(host)) {
                        ip_version = 4;
                    } else {
                        if (!chars::all_in(host, chars::name_set)) throw parse_error(invalid_in("Host address", t));
                        ip_version = 0;
                    }
                }
                if (has_port && !chars::is_port(port)) throw parse_error(invalid("Port", port, t));
            }

            std::size_t end = p.find_first_of("?#");
            path = p.substr(0, end);
            if (!chars::all_in(path, chars::path_set)) throw parse_error(invalid("Path", path, t));
            if (end != std::string_view::npos) {
                std::string_view after = p.substr(end);
                std::size_t hash = after.find('#');
                // In "?q=1#f" the "#" is at 4, so the query has 4 - 1 = 3 characters. Without a
                // "#" the count stays npos and takes the rest.
                if (after.front() == '?') query = after.substr(1, hash == std::string_view::npos ? hash : hash - 1);
                if (hash != std::string_view::npos) {
                    fragment = after.substr(hash + 1);
                    if (!chars::all_in(fragment, chars::query_set)) throw parse_error(invalid("Fragment", fragment, t));
                }
            }
        }
    }

    // From here on the pieces are decoded, which can still throw, so the results go to locals
    // first.
    std::string new_scheme = lower(std::string(scheme));
    std::string new_user_info = url_percent_decode(user_info);
    // Measured after decoding, so "%41" counts as one character.
    if (new_user_info.size() > max_user_info_length)
        throw parse_error(std::string("User info is longer than 256 characters in '").append(t).append("'"));
    std::string new_host = url_percent_decode(host);
    // Only a registered name is lowered here. IPv6 gets its canonical form below, and an IPvFuture
    // host keeps its letters as written.
    if (ip_version == 0)
        new_host = lower(std::move(new_host));
    else if (ip_version == 6)
        new_host = url_ipv6_canonical(new_host);
    // Decoding comes before the dot segments, so "%2E%2E" acts as ".." and "%2F" separates
    // segments.
    std::string new_path = url_remove_dot_segments(url_percent_decode(path));

    query_list new_query;
    // A "?" with nothing after it gives no entries, not one entry with an empty key.
    if (!query.empty()) {
        std::size_t start = 0;
        for (;;) {
            std::size_t sep = query.find_first_of("&;", start);
            bool last = sep == std::string_view::npos;
            std::string_view entry = query.substr(start, last ? std::string_view::npos : sep - start);
            // The first "=" splits the entry, so "a=b=c" has key "a" and value "b=c"; an entry
            // without "=" has an empty value.
            std::size_t eq = entry.find('=');
            std::string_view key = entry.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
            if (!chars::all_in(key, chars::query_set)) throw parse_error(invalid("Query key", key, t));
            if (!chars::all_in(value, chars::query_set)) throw parse_error(invalid("Query value", value, t));
            // Decoded after the split, so an encoded "%26" ends up inside the value and does not
            // separate entries.
            new_query.emplace_back(url_query_decode(key), url_query_decode(value));
            if (last) break;
            start = sep + 1;
        }
    }
    std::string new_fragment = url_percent_decode(fragment);
    if (new_fragment.size() > max_fragment_length)
        throw parse_error(std::string("Fragment is longer than 256 characters in '").append(t).append("'"));

    // Every check has passed; the assignments come together so that the components always belong
    // to one text.
    scheme_ = std::move(new_scheme);
    user_info_ = std::move(new_user_info);
    host_ = std::move(new_host);
    port_ = std::string(port);
    path_ = std::move(new_path);
    query_ = std::move(new_query);
    fragment_ = std::move(new_fragment);
    ip_version_ = ip_version;
    parsed_ = true;
    // text_ still has the spelling it was given, which may differ from what the components compose
    // to, for example in case or dot segments.
    text_current_ = false;
}

// Does nothing but clear the error once the text has been parsed. After a failure parsed_ stays
// false, so each later access parses the same text again and sets the same error, while the
// components keep their earlier values.
void parser::ensure_parsed() {
    if (!parsed_) {
        try {
            parse();
        } catch (const parse_error& e) {
            error_text_ = e.what();
            return;
        }
    }
    error_text_.clear();
}

// Like the getters below, not const because it may parse first. After a failed parse it returns
// the value held before, so get_error_text() is what tells a caller whether the components
// describe the text.
const std::string& parser::get_scheme() {
    ensure_parsed();
    return scheme_;
}

const std::string& parser::get_user_info() {
    ensure_parsed();
    return user_info_;
}

const std::string& parser::get_host() {
    ensure_parsed();
    return host_;
}

std::uint8_t parser::get_ip_version() {
    ensure_parsed();
    return ip_version_;
}

const std::string& parser::get_port() {
    ensure_parsed();
    return port_;
}

const std::string& parser::get_path() {
    ensure_parsed();
    return path_;
}

// Runs the parse itself, so it can be the first call on an object; it is empty when the text is
// valid.
const std::string& parser::get_error_text() {
    ensure_parsed();
    return error_text_;
}

}  // namespace Processing::QEL::Plugins::Lib::URL
