#include "discovery/external_discovery_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/port_text.h"
#include "lib/xml.h"

namespace QEL_tdns {

namespace {

using node = rapidxml::xml_node<char>;

// Longer address texts before a "%" are no IPv6 address.
constexpr std::size_t max_scoped_address_length = 64;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view name_of(const node& element) { return {element.name(), element.name_size()}; }

std::string_view text_of(const node* element) {
    return element != nullptr ? std::string_view(element->value(), element->value_size()) : std::string_view();
}

// Children are matched by exact name.
const node* child(const node& parent, const char* name) { return parent.first_node(name, 0, true); }

// IPv6 first, with a "%" scope read as the interface name for link-local addresses and
// as a number otherwise (the address library's own reading), then dotted IPv4.
asio::ip::address read_address(const std::string& text) {
    asio::error_code error;
    const std::size_t percent = text.find('%');
    if (percent == std::string::npos || percent < max_scoped_address_length) {
        const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, error);
        if (!error) return v6;
    }
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, error);
    if (!error) return v4;
    throw source_read_error("unreadable source address");
}

// A source is reached at its port, so 0 names none.
std::uint16_t read_port(std::string_view text) {
    const std::optional<std::uint16_t> port = parse_port(text);
    if (!port || *port == 0) throw source_read_error("unreadable source port");
    return *port;
}

void append_element(std::string& out, const char* name, const std::string& text) {
    // The text ends at its first NUL, as the wire would end it.
    const std::string escaped = xml_escape(text.c_str());
    out += '<';
    out += name;
    if (escaped.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    out += escaped;
    out += "</";
    out += name;
    out += '>';
}

// The first source element of the message root (name compared ignoring case).
const node* first_source(const node& root) { return root.first_node("source", 0, false); }

// The first node of the document in the text (up to its first NUL), after a UTF-8 byte
// order mark and blanks; null when there is none or the text is no XML document.
// Entities are translated, so names travel unchanged.
const node* parse_document(const char* text, std::size_t length, rapidxml::xml_document<char>& document) {
    if (text == nullptr) return nullptr;
    std::string_view rest(text, length);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return nullptr;
    rest.remove_prefix(start);
    if (rest.front() != '<') return nullptr;
    try {
        char* copy = document.allocate_string(nullptr, rest.size() + 1);
        std::memcpy(copy, rest.data(), rest.size());
        copy[rest.size()] = '\0';
        if (!qel::lib::xml_depth_within(copy, xml_max_depth)) return nullptr;
        // Closing tags must match what they close: a text that does not is no document.
        document.parse<rapidxml::parse_default | rapidxml::parse_validate_closing_tags>(copy);
    } catch (const std::exception&) {  // parse errors, and running out of memory
        return nullptr;
    }
    return document.first_node();
}

}  // namespace

std::string source_to_xml(const source_description& source) {
    std::string out = "<source>";
    append_element(out, "name", source.name);
    append_element(out, "metadata", source.metadata);
    append_element(out, "address", source.address.to_string());
    append_element(out, "port", std::to_string(source.port));
    if (!source.groups.empty()) {
        out += "<groups>";
        for (const std::string& group : source.groups) append_element(out, "group", group);
        out += "</groups>";
    }
    out += "</source>";
    return out;
}

source_description parse_source(const node* element) {
    source_description source;
    if (element == nullptr || element->type() != rapidxml::node_element) return source;
    if (!equals_ignoring_case(name_of(*element), "source")) return source;
    source.name = text_of(child(*element, "name"));
    source.metadata = text_of(child(*element, "metadata"));
    if (const std::string_view address = text_of(child(*element, "address")); !address.empty())
        source.address = read_address(std::string(address));
    if (const std::string_view port = text_of(child(*element, "port")); !port.empty()) source.port = read_port(port);
    if (const node* groups = child(*element, "groups")) {
        for (const node* group = groups->first_node("group", 0, true); group != nullptr;
             group = group->next_sibling("group", 0, true)) {
            if (group->value_size() != 0) source.groups.emplace_back(text_of(group));
        }
    }
    return source;
}

source_description parse_source_text(const char* text) {
    if (text == nullptr) return {};
    return parse_source_text(std::string(text));
}

source_description parse_source_text(const std::string& text) {
    auto document = std::make_unique<rapidxml::xml_document<char>>();
    try {
        return parse_source(parse_document(text.data(), text.size(), *document));
    } catch (const source_read_error&) {
        return {};
    }
}

std::optional<server_message> read_server_message(const char* text, std::size_t length) {
    auto document = std::make_unique<rapidxml::xml_document<char>>();
    const node* root = parse_document(text, length, *document);
    if (root == nullptr) return std::nullopt;

    using kind = server_message::kind;
    const std::string_view name = name_of(*root);
    server_message message;
    if (equals_ignoring_case(name, "sources"))
        message.what = kind::sources;
    else if (equals_ignoring_case(name, "add_source"))
        message.what = kind::add_source;
    else if (equals_ignoring_case(name, "remove_source"))
        message.what = kind::remove_source;
    try {
        if (message.what == kind::sources) {
            for (const node* element = first_source(*root); element != nullptr;
                 element = element->next_sibling("source", 0, false)) {
                source_description source = parse_source(element);
                if (!source.name_empty()) message.sources.push_back(std::move(source));
            }
        } else if (message.what != kind::other) {
            message.sources.push_back(parse_source(first_source(*root)));
        }
    } catch (const source_read_error&) {
        return std::nullopt;
    }
    return message;
}

void apply_server_message(const server_message& message, source_list& list) {
    using kind = server_message::kind;
    if (message.what == kind::sources) {
        list = message.sources;
        return;
    }
    if (message.what == kind::other || message.sources.empty() || message.sources.front().name_empty()) return;
    const source_description& source = message.sources.front();
    const auto same = std::find_if(list.begin(), list.end(),
                                   [&](const source_description& listed) { return listed.same_name(source); });
    if (same != list.end()) list.erase(same);
    if (message.what == kind::add_source) list.push_back(source);
}

}  // namespace QEL_tdns
