// The part of a finder that lists the sources of the external discovery servers named
// by "qel.networks.discovery".
//
// Ownership and sharing: all finders of a process that exist at the same time share one
// listing client (one connection) per server endpoint. Each finder part holds shared
// references to the contexts of its servers; a process-wide registry keeps weak ones,
// so a context, with its connection, ends with the last finder that names its server,
// and a finder made later starts afresh with an empty list.
//
// How a finder plugs in: create the part with the finder's configuration store, group
// filter, receive groups and show switches; call add_listener(this) and, when
// source_count() is not 0 (a shared context may already hold sources), signal a change
// at once; call get_sources() to build a list; call remove_listener(this) before the
// part is destroyed.
//
// Threading: changed() of every listener is called on a connection's "qel:io" thread
// while the context's lock is held for reading; add_listener and remove_listener take it
// for writing, so a listener is never called once its removal has returned. A listener
// must not add or remove listeners, nor destroy a finder part, from changed(). The
// connection thread never holds a listing client's lock while it takes a context lock
// or calls a listener, so callers may hold their own locks around get_sources and
// source_count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "discovery/external_discovery_clients.h"
#include "discovery/source_record.h"
#include "qel_plugin.hpp"

class config_store;

namespace qel::reference::mdns {

class finder_tdns {
  public:
    using listener = QEL_plugin_interface_v2::find_interface::find_changed_interface;

    // Where a server listens unless the configuration gives a port.
    static constexpr std::uint16_t default_port = 5959;

    // One server's listing client and the finders to wake when its list changes.
    class context {
      public:
        explicit context(const asio::ip::tcp::endpoint& server);
        ~context();

        context(const context&) = delete;
        context& operator=(const context&) = delete;

        void add_listener(listener* finder);
        // Removes the first occurrence.
        void remove_listener(listener* finder);
        // The listing client's change callback.
        void notify();
        QEL_tdns::client::query& query() { return *query_; }
        const asio::ip::tcp::endpoint& server() const { return server_; }

      private:
        const asio::ip::tcp::endpoint server_;
        std::shared_mutex lock_;
        std::vector<listener*> listeners_;
        // Made last and destroyed first: its thread calls notify.
        std::unique_ptr<QEL_tdns::client::query> query_;
    };

    // local_addresses (IPv4, network byte order) default to this machine's, loopback
    // included. Configured items that give no usable endpoint (no address, the
    // unspecified address, port 0) are ignored; a server named twice counts once.
    finder_tdns(const config_store* store, bool group_filter, std::vector<std::string> groups, bool show_local,
                bool show_remote, std::optional<std::vector<std::uint32_t>> local_addresses = std::nullopt);
    ~finder_tdns();

    finder_tdns(const finder_tdns&) = delete;
    finder_tdns& operator=(const finder_tdns&) = delete;

    void add_listener(listener* finder);
    void remove_listener(listener* finder);

    // How many sources the servers list, before any filter.
    std::size_t source_count();
    // Appends the visible sources of all servers in source order, each (address, port,
    // name) once. Sources at an IPv6 address are never listed: a record holds IPv4.
    void get_sources(std::vector<source_record>& out);

    // The server endpoints, sorted, one context each.
    std::vector<asio::ip::tcp::endpoint> endpoints() const;

  private:
    std::vector<std::shared_ptr<context>> contexts_;
    const bool group_filter_;
    const std::vector<std::string> groups_;
    const bool show_local_;
    const bool show_remote_;
    std::vector<std::uint32_t> local_addresses_;
};

}  // namespace qel::reference::mdns
