/*
 * Writes URI text from the stored components and holds the calls that change them. The components
 * are kept decoded, and compose() percent-encodes them on the way out, leaving bare just the
 * characters the parser accepts in that place. Every change starts with ensure_parsed(), because a
 * pending parse that ran later would overwrite the new value, and the setters that check their
 * argument do so before they touch a field. Changes are then reported through changed(). build()
 * puts the composed text into text_, or leaves it empty when compose() refuses the components.
 */
#include <arpa/inet.h>

#include <ostream>

#include "lib/url_chars.h"
#include "lib/url_parser.h"

namespace chars = qel::url_chars;
using Processing::QEL::Plugins::Lib::URL::parser;

namespace {

// A setter's refusal names the value it was given.
parser::parse_error refused(std::string_view what, std::string_view value) {
    return parser::parse_error(std::string(what).append(" '").append(value).append("'"));
}

void append_escaped_byte(std::string& out, char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // A plain char above 0x7F may be negative and would index before the start of digits. As an
    // unsigned byte, 0xE9 splits into 14 and 9 and gives "%E9".
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

// Unreserved characters and sub-delims are never escaped; `extra` names the
// single characters that also stay as they are.
void append_escaped(std::string& out, std::string_view text, std::string_view extra) {
    for (char c : text) {
        // "%" is not in the unreserved class, so a literal one becomes "%25" and reads back as
        // itself.
        if (chars::in(c, chars::unreserved) || extra.find(c) != std::string_view::npos)
            out.push_back(c);
        else
            append_escaped_byte(out, c);
    }
}

// Query keys and values: the separators of the query are escaped, a blank
// becomes "+"; a value may hold "=" as it is.
void append_query_text(std::string& out, std::string_view text, bool is_value) {
    // The parser splits the query at "&" and ";", splits an entry at its first "=", and reads "+"
    // as a blank. All four are in the unreserved class, so they have to be dealt with before that
    // class is tested. The pair ("a b", "1&2") comes out as a+b=1%262.
    for (char c : text) {
        if (c == ' ')
            out.push_back('+');
        else if (c == '=' && is_value)
            out.push_back(c);
        else if (c == '&' || c == '+' || c == ';' || c == '=')
            append_escaped_byte(out, c);
        else if (chars::in(c, chars::unreserved) || c == '@' || c == ':' || c == '/' || c == '?')
            out.push_back(c);
        else
            append_escaped_byte(out, c);
    }
}

// Compares exact text, so the scheme must already be in lower case, as parse() and set_scheme()
// store it.
bool is_default_port(std::string_view scheme, std::string_view port) {
    return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = chars::to_lower(c);
    return out;
}

}  // namespace

namespace Processing::QEL::Plugins::Lib::URL {

std::string parser::compose() const {
    std::string out;
    if (!scheme_.empty()) out.append(scheme_).push_back(':');
    if (!host_.empty()) {
        out += "//";
        if (!user_info_.empty()) {
            // ":" stays bare to keep "user:password" readable, while "@" becomes "%40", since the
            // parser ends the user info at the first "@".
            append_escaped(out, user_info_, ":");
            out.push_back('@');
        }
        append_host(out);
        if (!port_.empty() && !is_default_port(scheme_, port_)) out.append(":").append(port_);
        if (!path_.empty()) {
            // Without the slash, host "h" and path "a" would run together and read back as host
            // "ha".
            if (path_.front() != '/') throw build_error("Path must start with '/' when host is not empty");
            append_escaped(out, path_, "@:/");
        }
    } else {
        if (!user_info_.empty()) throw build_error("User info defined, but host is empty");
        if (!port_.empty()) throw build_error("Port defined, but host is empty");
        // In the test below, find() gives npos for a missing character, the largest value: a path
        // without ":" always passes, and one with ":" but no "/" is refused.
        if (!path_.empty()) {
            // After a scheme the first ":" is taken; without one, a colon in
            // the first segment would read back as a scheme.
            if (scheme_.empty() && path_.find(':') < path_.find('/'))
                throw build_error("The first segment of the relative path can't contain ':'");
            append_escaped(out, path_, "@:/");
        }
    }
    if (!query_.empty()) {
        out.push_back('?');
        for (std::size_t i = 0; i < query_.size(); ++i) {
            const auto& [key, value] = query_[i];
            // parse() accepts an empty key, as in "?a&&b", so the refusal has to come here.
            if (key.empty()) throw build_error(i == 0 ? "First query entry has no key" : "A query entry has no key");
            if (i) out.push_back('&');
            append_query_text(out, key, false);
            // An empty value is written without "=", which reads back as the same pair: "a=" and
            // "a" both parse to key "a" with an empty value.
            if (!value.empty()) {
                out.push_back('=');
                append_query_text(out, value, true);
            }
        }
    }
    if (!fragment_.empty()) {
        out.push_back('#');
        append_escaped(out, fragment_, "@:/?");
    }
    return out;
}

// A bare host reads back as a registered name, or as IPv4 when it has the
// shape of one. An IPvFuture literal whose version number is 0 or 4 shares
// that number with them, so it is written bare only when it reads back the
// same, else in its literal form. Anything else is percent-encoded so that it
// cannot change the shape of the URI.
void parser::append_host(std::string& out) const {
    static constexpr char digits[] = "0123456789abcdef";
    // host_ is already in canonical form here and needs just its brackets.
    if (ip_version_ == 6) {
        out.append("[").append(host_).push_back(']');
        return;
    }
    bool bare = ip_version_ == 4
                    ? chars::looks_ipv4(host_)
                    : ip_version_ == 0 && chars::all_in(host_, chars::name_set) && !chars::looks_ipv4(host_);
    if (bare) {
        out += host_;
    } else if (ip_version_ <= 15 && chars::all_in(host_, chars::ipvfuture_set)) {
        out.append("[v").append(1, digits[ip_version_]).append(".").append(host_).push_back(']');
    } else {
        append_escaped(out, host_, "");
    }
}

void parser::build() {
    ensure_parsed();
    // The components of a text that failed to parse do not describe it;
    // writing them would replace the failing text with one that parses.
    if (!parsed_) return;
    // compose() works on a string of its own, so text_ is replaced by a whole result or, on
    // refusal, cleared; it never holds half a URI.
    try {
        text_ = compose();
    } catch (const build_error&) {
        text_.clear();
    }
    text_current_ = false;
}

void parser::store(std::string& field, std::string_view value) {
    // Setting an equal value is not a change and leaves the composed text valid.
    if (field == value) return;
    field.assign(value);
    changed();
}

parser& parser::set_scheme(std::string_view scheme) {
    ensure_parsed();
    if (!chars::is_scheme(scheme)) throw refused("Invalid scheme", scheme);
    std::string value = lower(scheme);
    if (value != scheme_) {
        store(scheme_, value);
        // The stored scheme decides which port is the default: port "443" set first is dropped
        // once the scheme becomes "https". Changing the scheme again does not bring it back.
        if (is_default_port(scheme_, port_)) port_.clear();
    }
    return *this;
}

parser& parser::set_path(std::string_view path) {
    ensure_parsed();
    // The limit applies to the path as given, before dot segments go. The argument is plain text,
    // not encoded text: "/a%20b" would be composed as "/a%2520b".
    if (path.size() > max_text_length) throw refused("Path is longer than 8000 characters", path);
    store(path_, url_remove_dot_segments(path));
    return *this;
}

parser& parser::set_port(std::string_view port) {
    ensure_parsed();
    // An empty port is allowed and removes the one that is set.
    if (!port.empty() && !chars::is_port(port)) throw refused("Invalid port", port);
    store(port_, is_default_port(scheme_, port) ? std::string_view() : port);
    return *this;
}

parser& parser::set_user_info(std::string_view user_info) {
    ensure_parsed();
    if (user_info.size() > max_user_info_length) throw refused("User info is longer than 256 characters", user_info);
    store(user_info_, user_info);
    return *this;
}

parser& parser::set_fragment(std::string_view fragment) {
    ensure_parsed();
    if (fragment.size() > max_fragment_length) throw refused("Fragment is longer than 256 characters", fragment);
    store(fragment_, fragment);
    return *this;
}

parser& parser::set_host(std::string_view host, std::uint8_t version_hint) {
    ensure_parsed();
    auto refuse = [&](std::string_view what) { return refused(what, host); };
    if (host.size() > 253) throw refuse("Host is longer than 253 characters");

    std::string value;
    std::uint8_t version = no_authority;
    if (host.empty()) {
        version = no_authority;
    } else if (chars::looks_ipv4(host)) {
        if (!url_is_ipv4_dotted(host)) throw refuse("Invalid IPv4 address");
        value = std::string(host);
        version = 4;
    } else if (version_hint != 0 && version_hint != 4 && version_hint != 6) {
        // Only a single hexadecimal digit can be written back as the version.
        if (version_hint > 15 || !chars::looks_ipv6(host)) throw refuse("Invalid IPvFuture address");
        value = std::string(host);
        version = version_hint;
    } else if (chars::looks_ipv6(host)) {
        if (!url_is_ipv6_text(host)) throw refuse("Invalid IPv6 address");
        value = url_ipv6_canonical(host);
        version = 6;
    } else {
        if (!chars::all_in(host, chars::name_set)) throw refuse("Invalid host");
        value = lower(host);
        version = 0;
    }
    // The version is compared too, because the same host text can stand for different kinds of
    // address and is then written differently.
    if (value != host_ || version != ip_version_) {
        host_ = std::move(value);
        ip_version_ = version;
        changed();
    }
    return *this;
}

parser& parser::set_host_ipv4(std::uint32_t address) {
    char buffer[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // The address is expected in network byte order, as in_addr holds it; nothing is swapped here.
    a.s_addr = address;
    inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    return set_host(buffer, 4);
}

const std::string& parser::get_fragment() {
    ensure_parsed();
    return fragment_;
}

const parser::query_list& parser::get_query() {
    ensure_parsed();
    return query_;
}

parser::query_list& parser::edit_query() {
    ensure_parsed();
    // The caller edits through the returned reference, out of sight of this class, so the change
    // is reported in advance.
    changed();
    return query_;
}

parser& parser::add_query_key(std::string key) { return add_query(std::move(key), {}); }

parser& parser::add_query_entry(query_pair entry) {
    ensure_parsed();
    // The key is not checked here; an empty one is refused when the URI is composed.
    query_.push_back(std::move(entry));
    changed();
    return *this;
}

parser& parser::add_query(std::string key, std::string value) {
    return add_query_entry({std::move(key), std::move(value)});
}

parser& parser::clear_query() {
    ensure_parsed();
    query_.clear();
    changed();
    return *this;
}

parser& parser::set_query(const query_list& query) {
    ensure_parsed();
    if (query != query_) {
        query_ = query;
        changed();
    }
    return *this;
}

// Call it after ensure_parsed(); before that, query_ may not yet hold the entries of the pending
// text.
void parser::check_query_index(std::size_t index) const {
    if (index >= query_.size()) throw std::out_of_range("Invalid parser query index (" + std::to_string(index) + ")");
}

const parser::query_pair& parser::query_entry_const(std::size_t index) {
    ensure_parsed();
    check_query_index(index);
    return query_[index];
}

parser::query_pair& parser::query_entry(std::size_t index) {
    ensure_parsed();
    check_query_index(index);
    // Reported after the index check, so a bad index throws without marking a change.
    changed();
    return query_[index];
}

std::ostream& parser::debug_string(std::ostream& out) {
    ensure_parsed();
    if (!text_current_) build();
    out << "parser:{parser(" << text_ << ")";
    if (!scheme_.empty()) out << " scheme(" << scheme_ << ")";
    if (!user_info_.empty()) out << " user_info(" << user_info_ << ")";
    if (ip_version_ != no_authority) out << " host(" << host_ << ") IPv(" << unsigned{ip_version_} << ")";
    if (!port_.empty()) out << " port(" << port_ << ")";
    if (!path_.empty()) out << " path(" << path_ << ")";
    if (!query_.empty()) {
        out << " query(";
        for (std::size_t i = 0; i < query_.size(); ++i) {
            if (i) out << ' ';
            out << "<key(" << query_[i].first << ") val(" << query_[i].second << ")>";
        }
        out << ")";
    }
    if (!fragment_.empty()) out << "fragment(" << fragment_ << ") ";
    out << "}";
    return out;
}

}  // namespace Processing::QEL::Plugins::Lib::URL
