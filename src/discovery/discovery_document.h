// The document a discovery server pushes to every client on TCP port 5960: the list of
// the sources sending on its machine.
//
// The stream is a sequence of documents, each an XML text followed by one NUL byte,
// with no header or length between them:
//   <qel><services><service name=".." port="5961" [routing="true"] [routing_server="true"]>
//     [<groups><group>red</group>...</groups>]</service>...</services></qel>
// printed without declaration, indentation or line breaks; with no source the list is
// the empty element "<services/>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct discovery_service {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> groups;
    bool routing = false;
    bool routing_server = false;

    bool operator==(const discovery_service&) const = default;
};

// The document of these services, in this order, with its terminating NUL byte.
std::string discovery_document(const std::vector<discovery_service>& services);

// The services of one document (the text before its NUL; a NUL inside the range ends
// it). The list element is "qel/services", or a root "qel_service_list" when there is
// no "qel". Entities are translated, so a name comes back as it was written. A
// service without a name or a port, or whose port is not a decimal number from 1 to
// 65535, is left out: a wrapped port would send receivers elsewhere. Flags are set by
// the exact value "true"; empty group texts are left out. Nullopt when the text is not
// an XML document.
std::optional<std::vector<discovery_service>> discovery_document_read(const char* text, std::size_t length);
