#include "discovery/external_discovery_finder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "lib/config_store.h"
#include "lib/groups.h"
#include "lib/net_address.h"
#include "lib/net_interfaces.h"

namespace qel::reference::mdns {

namespace {

// One context per server endpoint for the whole process. The registry holds weak
// references only, so it never keeps a connection alive; an entry whose context ended
// is overwritten by the next finder that names the server. It is never destroyed, so a
// finder that ends during exit still finds it.
struct context_registry {
    std::mutex mutex;
    std::map<asio::ip::tcp::endpoint, std::weak_ptr<finder_tdns::context>> contexts;
};

context_registry& registry() {
    static auto* const shared = new context_registry;
    return *shared;
}

std::optional<asio::ip::tcp::endpoint> to_endpoint(const socket_address& address) {
    if (address.generic.sa_family == AF_INET) {
        const asio::ip::address_v4 v4(ntohl(address.v4.sin_addr.s_addr));
        return asio::ip::tcp::endpoint(v4, ntohs(address.v4.sin_port));
    }
    if (address.generic.sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes{};
        std::copy(std::begin(address.v6.sin6_addr.s6_addr), std::end(address.v6.sin6_addr.s6_addr), bytes.begin());
        return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, address.v6.sin6_scope_id),
                                       ntohs(address.v6.sin6_port));
    }
    return std::nullopt;
}

// The usable endpoints of the configured list, sorted (IPv4 first, then by address and
// scope, then by port) and each once.
std::vector<asio::ip::tcp::endpoint> configured_servers(const config_store* store) {
    std::vector<asio::ip::tcp::endpoint> servers;
    for (const std::string& item : split_list_string(config_store::get_string(store, "qel.networks.discovery"))) {
        const std::optional<asio::ip::tcp::endpoint> server =
            to_endpoint(parse_host_port(item, finder_tdns::default_port));
        if (!server || server->address().is_unspecified() || server->port() == 0) continue;
        servers.push_back(*server);
    }
    std::sort(servers.begin(), servers.end());
    servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
    return servers;
}

source_record record_of(const QEL_tdns::source_description& source) {
    source_record record;
    record.name = source.name;
    record.ipv4 = htonl(source.address.to_v4().to_uint());
    record.port = source.port;
    record.address = source.address.to_v4().to_string() + ":" + std::to_string(source.port);
    record.groups = source.groups;
    record.metadata = source.metadata;
    record.url_address = source_record_address_text(record);
    return record;
}

}  // namespace

finder_tdns::context::context(const asio::ip::tcp::endpoint& server)
    : server_(server), query_(std::make_unique<QEL_tdns::client::query>(server, [this] { notify(); })) {}

finder_tdns::context::~context() {
    // The connection's thread is joined before the listeners it reads go.
    query_.reset();
}

void finder_tdns::context::add_listener(listener* finder) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    listeners_.push_back(finder);
}

void finder_tdns::context::remove_listener(listener* finder) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    const auto found = std::find(listeners_.begin(), listeners_.end(), finder);
    if (found != listeners_.end()) listeners_.erase(found);
}

void finder_tdns::context::notify() {
    std::shared_lock<std::shared_mutex> guard(lock_);
    for (listener* finder : listeners_) finder->changed();
}

finder_tdns::finder_tdns(const config_store* store, bool group_filter, std::vector<std::string> groups, bool show_local,
                         bool show_remote, std::optional<std::vector<std::uint32_t>> local_addresses)
    : group_filter_(group_filter),
      groups_(std::move(groups)),
      show_local_(show_local),
      show_remote_(show_remote),
      local_addresses_(local_addresses ? std::move(*local_addresses) : local_ipv4_addresses(true)) {
    const std::vector<asio::ip::tcp::endpoint> servers = configured_servers(store);
    if (servers.empty()) return;
    // Held while contexts are looked up and made, so finders made at once share one.
    context_registry& shared = registry();
    std::lock_guard<std::mutex> guard(shared.mutex);
    for (const asio::ip::tcp::endpoint& server : servers) {
        std::weak_ptr<context>& entry = shared.contexts[server];
        std::shared_ptr<context> found = entry.lock();
        if (!found) {
            found = std::make_shared<context>(server);
            entry = found;
        }
        contexts_.push_back(std::move(found));
    }
}

finder_tdns::~finder_tdns() = default;

void finder_tdns::add_listener(listener* finder) {
    for (const std::shared_ptr<context>& shared : contexts_) shared->add_listener(finder);
}

void finder_tdns::remove_listener(listener* finder) {
    for (const std::shared_ptr<context>& shared : contexts_) shared->remove_listener(finder);
}

std::size_t finder_tdns::source_count() {
    std::size_t count = 0;
    for (const std::shared_ptr<context>& shared : contexts_) {
        std::lock_guard<QEL_tdns::client::query> guard(shared->query());
        count += shared->query().sources().size();
    }
    return count;
}

void finder_tdns::get_sources(std::vector<source_record>& out) {
    std::vector<source_record> records;
    // The same source listed by two servers is one record. Copies are found by their keys,
    // not as neighbours after sorting: names that differ in case only sort as equals, so
    // a copy need not sort next to the other.
    std::set<std::tuple<std::string, std::uint32_t, std::uint16_t>> seen;
    for (const std::shared_ptr<context>& shared : contexts_) {
        QEL_tdns::client::query& query = shared->query();
        std::lock_guard<QEL_tdns::client::query> guard(query);
        for (const QEL_tdns::source_description& source : query.sources()) {
            if (!source.address.is_v4()) continue;
            const std::uint32_t address = htonl(source.address.to_v4().to_uint());
            const bool local =
                std::find(local_addresses_.begin(), local_addresses_.end(), address) != local_addresses_.end();
            if (!(local ? show_local_ : show_remote_)) continue;
            if (group_filter_ && !groups_intersect(source.groups, groups_)) continue;
            if (!seen.emplace(source.name, address, source.port).second) continue;
            records.push_back(record_of(source));
        }
    }
    std::sort(records.begin(), records.end(), source_order);
    std::move(records.begin(), records.end(), std::back_inserter(out));
}

std::vector<asio::ip::tcp::endpoint> finder_tdns::endpoints() const {
    std::vector<asio::ip::tcp::endpoint> servers;
    servers.reserve(contexts_.size());
    for (const std::shared_ptr<context>& shared : contexts_) servers.push_back(shared->server());
    return servers;
}

}  // namespace qel::reference::mdns
