// One finder merges every origin of sources into one sorted list: services browsed over
// mDNS, the sources of external discovery servers, those pushed by the discovery servers
// of other machines (discovery clients), plug-in sources and configured applications.
// Each origin tells the finder when its sources change; the finder raises one change
// signal that its users wait on, and builds a fresh list on every request (no cache).
//
// The change flag is shared by every user of one finder: a change consumed by one
// wait_for_change is not seen by another waiter.
//
// Locks, outermost first: the plug-in host's source lock (held from get_sources to
// release_sources), then the record mutex and the change mutex taken together, then a
// discovery client's source mutex or an external listing client's lock. Every origin
// raises the signal after releasing its own locks, except the external discovery
// contexts, which call changed() under their own read lock (taken by nothing here).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/change_signal.h"
#include "discovery/discovery_client.h"
#include "discovery/discovery_server.h"
#include "discovery/external_discovery_finder.h"
#include "discovery/mdns_browse.h"
#include "discovery/source_record.h"
#include "lib/config_store.h"
#include "lib/owned_mutex.h"
#include "plugins/plugin_detection.h"
#include "qel_plugin.hpp"

namespace qel::reference::mdns {

class finder final : public QEL_plugin_interface_v2::find_interface::find_changed_interface,
                     public i_discovery_update,
                     public mdns_browse_owner,
                     public discovery_server_finder {
  public:
    struct settings {
        std::string service_type = "_qel._tcp";
        bool group_filter = false;
        // Comma- or blank-separated; empty: the store's "qel.groups.recv", else "public".
        std::string groups;
        bool use_discovery_clients = false;
        // Empty: the store's "qel.networks.ips".
        std::string extra_addresses;
        bool show_local = true;
        bool show_remote = true;
        bool use_plugins = false;
        bool use_apps = false;
        // Tests leave the Avahi daemon alone.
        bool use_mdns = true;
    };

    // The store is read during construction only (it may be null: process-wide layers).
    finder(const config_store* store, const settings& options);
    ~finder() override;
    finder(const finder&) = delete;
    finder& operator=(const finder&) = delete;

    // Raises the change signal.
    void changed() override;
    void update(discovery_client* client) override;
    qel::lib::owned_mutex& record_mutex() override { return record_mutex_; }

    // True when a change was signalled since the last consumed one (the flag is
    // consumed); INT64_MAX waits forever. A finite wait never exceeds ms, whatever the
    // wake-ups.
    bool wait_for_change(std::int64_t ms) override;
    // A fresh list of every origin's sources, in source order, one entry per name and
    // address however many origins list it; any thread.
    std::vector<source_record> current_sources() override;
    // The first source whose name equals name, ignoring ASCII case.
    bool find_source(std::string_view name, source_record& out);

    const std::vector<std::string>& receive_groups() const { return state_->groups; }

  private:
    void setup(const config_store* store, const settings& options);
    void release();

    std::unique_ptr<mdns_browse_state> state_;
    std::unique_ptr<finder_tdns> tdns_;
    bool use_plugins_ = false;
    qel_plugin_handler plugins_;
    qel::lib::owned_mutex record_mutex_;
    change_signal signal_;
    std::vector<std::unique_ptr<discovery_client>> clients_;
    config_object_list apps_;
};

// Turns a list gathered from every origin, in origin order, into the finder's list:
// sorted in source order, one entry per name and address, that of the first origin
// that lists it.
void merge_sources(std::vector<source_record>& list);

// The receive groups of a finder: the groups text when it names any, else the store's
// "qel.groups.recv"; "public" when neither names one.
std::vector<std::string> finder_recv_groups(const config_store* store, std::string_view groups);

}  // namespace qel::reference::mdns
