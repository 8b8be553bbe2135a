// What this library and an external discovery server tell each other about sources.
//
// External discovery servers are separate programs, named in the configuration, that
// collect the announcements of senders and hand the list to whoever asks (TCP port 5959
// unless configured otherwise). Both directions carry XML texts, each followed by one
// NUL byte; nothing else travels on the connection. After every connect a client sends
// exactly one text: "<query/>" to list sources, or the source document of the one
// source it announces. A listing client then receives any number of messages:
//   <sources><source>..</source>...</sources>   the complete list, replacing the old one
//   <add_source><source>..</source></add_source>   one source, replacing one of its name
//   <remove_source><source>..</source></remove_source>   the source of that name goes
// A source document is
//   <source><name>..</name><metadata>..</metadata><address>..</address><port>..</port>
//     [<groups><group>..</group>...</groups>]</source>
//
// The protocol has no authentication and no integrity check: whoever answers on the
// configured address is believed, and a server may name any address for a source.
// That is what the servers speak; the configuration that names them is the trust.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <rapidxml/rapidxml.hpp>

namespace QEL_tdns {

struct source_description {
    // The identity of a source; empty means no source.
    std::string name;
    // IPv4 0.0.0.0 when the document gives none.
    asio::ip::address address = asio::ip::address_v4::any();
    std::uint16_t port = 0;
    std::vector<std::string> groups;
    std::string metadata;

    bool name_empty() const { return name.empty(); }
    // Byte for byte.
    bool same_name(const source_description& other) const { return name == other.name; }
    bool operator==(const source_description&) const = default;
};

// In server order. Adding appends; removing takes out the first source of the name.
using source_list = std::vector<source_description>;

// An address or a port in a source document that cannot be used.
class source_read_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The source document, without declaration, indentation or its NUL; the five reserved
// characters escaped, empty elements self-closing, "groups" only when there are groups.
// Texts end at their first NUL.
std::string source_to_xml(const source_description& source);

// One "source" element (name compared ignoring case): an empty description when the
// node is null, not an element, or named otherwise. Throws source_read_error for an
// address that is no IP address, or a port that is not a decimal number from 1 to
// 65535 (a wrapped port would send receivers elsewhere).
source_description parse_source(const rapidxml::xml_node<char>* node);

// The first node of a whole source document through parse_source; any failure gives
// an empty description.
source_description parse_source_text(const char* text);
source_description parse_source_text(const std::string& text);

// One message from a server, read whole before anything is applied, so that a faulty
// message leaves the list as it was.
struct server_message {
    enum class kind {
        sources,
        add_source,
        remove_source,
        // A document whose root is none of the three: changes nothing, still counts.
        other,
    };
    kind what = kind::other;
    // sources: every named source in document order; add or remove: the one source
    // (possibly without a name, which changes nothing).
    source_list sources;
};

// Nullopt for a text that is no XML document, has no node, or holds a source whose
// address or port cannot be read. Root names are compared whole, ignoring case.
std::optional<server_message> read_server_message(const char* text, std::size_t length);

void apply_server_message(const server_message& message, source_list& list);

}  // namespace QEL_tdns
