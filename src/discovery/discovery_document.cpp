/*
 * Converts a list of services to XML text and back, both ways through a rapidxml tree. Writing
 * hangs the tree on the caller's strings, prints it and adds the closing NUL; reading parses a
 * text, finds the list element and keeps the entries with a name and a usable port. The two
 * directions share no state, and each tree lives for one call only, so results are copied out of
 * it before it goes.
 */
#include "discovery/discovery_document.h"

#include <charconv>
#include <memory>
#include <string_view>

#include <rapidxml/rapidxml.hpp>

#include "lib/xml.h"

namespace {

using node = rapidxml::xml_node<char>;

// A missing attribute reads like an empty one, so callers need no null test. The view owns nothing
// and must not outlive the document.
std::string_view value_of(const rapidxml::xml_attribute<char>* attribute) {
    return attribute != nullptr ? std::string_view(attribute->value(), attribute->value_size()) : std::string_view();
}

// Decimal, an optional sign and leading blanks allowed, reading up to the first other
// character; nullopt unless the number is a usable TCP port.
std::optional<std::uint16_t> read_port(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // from_chars accepts a minus but no plus, so the plus is dropped by hand; a negative number
    // parses and then fails the range test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Wider than a port, so that 71497 is seen as too large instead of wrapping to 5961; digits
    // beyond even this type come back as an error.
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

const node* list_element(const rapidxml::xml_document<char>& document) {
    // A "qel" root without "services" gives null; the other root name is not tried then.
    if (const node* root = document.first_node("qel")) return root->first_node("services");
    return document.first_node("qel_service_list");
}

}  // namespace

std::string discovery_document(const std::vector<discovery_service>& services) {
    // Large (it embeds its first memory block), so not on the stack.
    auto owned = std::make_unique<rapidxml::xml_document<char>>();
    rapidxml::xml_document<char>& document = *owned;
    node* root = document.allocate_node(rapidxml::node_element, "qel");
    document.append_node(root);
    node* list = document.allocate_node(rapidxml::node_element, "services");
    root->append_node(list);
    // The printer keeps pointers into the strings; ports are printed into the document's pool.
    for (const discovery_service& service : services) {
        node* element = document.allocate_node(rapidxml::node_element, "service");
        list->append_node(element);
        element->append_attribute(document.allocate_attribute("name", service.name.c_str(), 0, service.name.size()));
        const std::string port = std::to_string(service.port);
        // The local string ends with this pass but printing comes after the loop, hence the copy.
        // The extra byte takes the NUL along, which rapidxml needs to measure a value given
        // without a length.
        element->append_attribute(
            document.allocate_attribute("port", document.allocate_string(port.c_str(), port.size() + 1)));
        if (service.routing) element->append_attribute(document.allocate_attribute("routing", "true"));
        if (service.routing_server) element->append_attribute(document.allocate_attribute("routing_server", "true"));
        if (service.groups.empty()) continue;
        node* groups = document.allocate_node(rapidxml::node_element, "groups");
        element->append_node(groups);
        for (const std::string& group : service.groups)
            groups->append_node(
                document.allocate_node(rapidxml::node_element, "group", group.c_str(), 0, group.size()));
    }
    std::string text;
    xml_print(document, text);
    // Counted in size(), so a sender that writes size() bytes also sends the terminator.
    text.push_back('\0');
    return text;
}

std::optional<std::vector<discovery_service>> discovery_document_read(const char* text, std::size_t length) {
    if (text == nullptr) return std::nullopt;
    auto owned = std::make_unique<rapidxml::xml_document<char>>();
    const rapidxml::xml_document<char>& document = *owned;
    if (!xml_parse_if_tag(text, length, *owned, false)) return std::nullopt;
    std::vector<discovery_service> services;
    const node* list = list_element(document);
    // A parsed document without a list element is an empty list, not a failure.
    if (list == nullptr) return services;
    for (const node* element = list->first_node("service"); element != nullptr;
         element = element->next_sibling("service")) {
        discovery_service service;
        const std::string_view name = value_of(element->first_attribute("name"));
        const std::optional<std::uint16_t> port = read_port(value_of(element->first_attribute("port")));
        // Drops this entry only; the ones after it are still read.
        if (name.empty() || !port) continue;
        service.name = name;
        service.port = *port;
        service.routing = value_of(element->first_attribute("routing")) == "true";
        service.routing_server = value_of(element->first_attribute("routing_server")) == "true";
        if (const node* groups = element->first_node("groups")) {
            for (const node* group = groups->first_node("group"); group != nullptr;
                 group = group->next_sibling("group")) {
                if (group->value_size() != 0) service.groups.emplace_back(group->value(), group->value_size());
            }
        }
        services.push_back(std::move(service));
    }
    return services;
}
