#include "discovery/finder.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "lib/fault_point.h"
#include "lib/format.h"
#include "lib/groups.h"
#include "lib/net_interfaces.h"
#include "lib/url_parser.h"

namespace qel::reference::mdns {

namespace {

// The "qel-app" URL under which a configured application is reached.
std::string app_url(const std::string& name) {
    Processing::QEL::Plugins::Lib::URL::parser url;
    url.set_scheme("qel-app");
    url.set_path(name);
    try {
        url.build();
    } catch (...) {
        return {};
    }
    return url.get_text();
}

// The plug-in host's list, held from get_sources until this ends: the host keeps its
// list lock meanwhile, so every path out, a throw included, must give it back.
class plugin_sources_hold {
  public:
    using plugin_source_type = QEL_plugin_interface_v2::plugin_source_type;

    explicit plugin_sources_hold(QEL_plugin_interface_v2::find_interface* find) : find_(find) {
        if (find_ != nullptr) sources_ = find_->get_sources(&count_);
        if (sources_ == nullptr) count_ = 0;
    }
    ~plugin_sources_hold() { release(); }
    plugin_sources_hold(const plugin_sources_hold&) = delete;
    plugin_sources_hold& operator=(const plugin_sources_hold&) = delete;

    // Null when there is nothing to list (nothing is held then).
    const plugin_source_type* sources() const { return sources_; }
    std::uint32_t count() const { return count_; }

    void release() {
        if (sources_ == nullptr) return;
        sources_ = nullptr;
        count_ = 0;
        find_->release_sources();
    }

  private:
    QEL_plugin_interface_v2::find_interface* find_;
    const plugin_source_type* sources_ = nullptr;
    std::uint32_t count_ = 0;
};

}  // namespace

void merge_sources(std::vector<source_record>& list) {
    // Origins overlap: mDNS and a discovery server, or two servers, may list one source.
    // Copies are found by name and address before sorting, in origin order, so the copy
    // kept is the first origin's (mDNS first). After sorting they need not be neighbours:
    // names that differ in case only sort as equals, and a plug-in's record has no
    // address value to sort by.
    std::set<std::pair<std::string, std::string>> seen;
    auto kept = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!seen.emplace(it->name, it->url_address).second) continue;
        if (kept != it) *kept = std::move(*it);
        ++kept;
    }
    list.erase(kept, list.end());
    std::stable_sort(list.begin(), list.end(), source_order);
}

std::vector<std::string> finder_recv_groups(const config_store* store, std::string_view groups) {
    auto result = split_groups(
        groups.empty() ? std::string_view(config_store::get_string(store, "qel.groups.recv")) : groups, "");
    if (result.empty()) result.emplace_back("public");
    return result;
}

finder::finder(const config_store* store, const settings& options)
    : state_(std::make_unique<mdns_browse_state>(*this, options.service_type, finder_recv_groups(store, options.groups),
                                                 options.group_filter, options.show_local, options.show_remote)) {
    // Without a daemon (or a system bus) mDNS lists nothing; every other origin works.
    if (options.use_mdns) state_->start();
    setup(store, options);
}

void finder::setup(const config_store* store, const settings& options) {
    const auto& groups = state_->groups;
    if (options.use_apps) {
        // Apps answer in the send groups of this machine, never in those of one API
        // object's own configuration text.
        auto send_groups = split_list_string(config_store::get_string(nullptr, "qel.groups.send"));
        if (send_groups.empty()) send_groups.emplace_back("public");
        if (groups_intersect(groups, send_groups)) {
            config_object_list apps = config_store::get_object_list(store, "qel.networks.apps");
            if (!apps.empty()) {
                const std::string machine = config_store::get_machine_name(store);
                for (auto& app : apps) {
                    auto name = app.find("name");
                    if (name != app.end() && !name->second.empty())
                        name->second = format_string("%s (%s)", machine.c_str(), name->second.c_str());
                }
                apps_ = std::move(apps);
                changed();
            }
        }
    }

    tdns_ = std::make_unique<finder_tdns>(store, options.group_filter, groups, options.show_local, options.show_remote,
                                          state_->local_addresses);
    tdns_->add_listener(this);
    if (tdns_->source_count() > 0) changed();

    if (options.use_plugins && groups_intersect(groups, {"public"})) {
        if (auto* find = plugins_.get_find_interface()) {
            use_plugins_ = true;
            find->add_finder(this);
            plugin_sources_hold held(find);
            if (held.sources() != nullptr) changed();
        }
    }

    if (options.use_discovery_clients)
        clients_ = discovery_client::create_all(this, store, options.extra_addresses, options.group_filter, groups);
}

finder::~finder() {
    state_->request_stop();
    release();
    // Stops the Avahi event thread before the records go.
    state_.reset();
}

void finder::release() {
    discovery_client::destroy_all(clients_);
    if (use_plugins_) plugins_.get_find_interface()->remove_finder(this);
    if (tdns_) {
        tdns_->remove_listener(this);
        tdns_.reset();
    }
}

void finder::changed() { signal_.raise(); }

void finder::update(discovery_client*) { signal_.raise(); }

bool finder::wait_for_change(std::int64_t ms) { return signal_.wait(ms); }

std::vector<source_record> finder::current_sources() {
    const std::size_t external_count = tdns_ ? tdns_->source_count() : 0;
    plugin_sources_hold plugin(use_plugins_ ? plugins_.get_find_interface() : nullptr);
    const std::uint32_t plugin_count = plugin.count();

    std::vector<source_record> list;
    {
        std::scoped_lock lock(record_mutex_, signal_.mutex());
        list.reserve(mdns_source_count(*state_) + plugin_count + external_count + apps_.size());
        mdns_finder_get_sources(*state_, list);
        qel::lib::fault_point("discovery.merge");
        if (tdns_) tdns_->get_sources(list);
        for (const auto& client : clients_) client->sources(list);
        for (std::uint32_t i = 0; i < plugin_count; ++i) {
            const auto& offered = plugin.sources()[i];
            source_record record;
            if (offered.name != nullptr) record.name = offered.name;
            if (offered.url_address != nullptr) record.address = offered.url_address;
            record.url_address = record.address;
            list.push_back(std::move(record));
        }
        plugin.release();

        // An app is left out when some other origin already lists its name.
        const std::size_t found = list.size();
        for (const auto& app : apps_) {
            auto name = app.find("name");
            if (name == app.end()) continue;
            const bool listed = std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(found),
                                            [&](const source_record& record) {
                                                return strcasecmp(record.name.c_str(), name->second.c_str()) == 0;
                                            });
            if (listed) continue;
            source_record record;
            record.name = name->second;
            record.url_address = app_url(name->second);
            list.push_back(std::move(record));
        }
    }
    merge_sources(list);
    return list;
}

bool finder::find_source(std::string_view name, source_record& out) {
    const std::string wanted(name);
    auto list = current_sources();
    for (auto& record : list) {
        if (strcasecmp(record.name.c_str(), wanted.c_str()) == 0) {
            out = std::move(record);
            return true;
        }
    }
    return false;
}

}  // namespace qel::reference::mdns
