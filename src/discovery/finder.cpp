#include "discovery/finder.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <utility>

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

}  // namespace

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
            if (find->get_sources(nullptr) != nullptr) {
                changed();
                find->release_sources();
            }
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
    QEL_plugin_interface_v2::find_interface* find = use_plugins_ ? plugins_.get_find_interface() : nullptr;
    std::uint32_t plugin_count = 0;
    const QEL_plugin_interface_v2::plugin_source_type* plugin_sources =
        find != nullptr ? find->get_sources(&plugin_count) : nullptr;
    if (plugin_sources == nullptr) plugin_count = 0;

    std::vector<source_record> list;
    {
        std::scoped_lock lock(record_mutex_, signal_.mutex());
        list.reserve(mdns_source_count(*state_) + plugin_count + external_count + apps_.size());
        mdns_finder_get_sources(*state_, list);
        if (tdns_) tdns_->get_sources(list);
        for (const auto& client : clients_) client->sources(list);
        for (std::uint32_t i = 0; i < plugin_count; ++i) {
            source_record record;
            if (plugin_sources[i].name != nullptr) record.name = plugin_sources[i].name;
            if (plugin_sources[i].url_address != nullptr) record.address = plugin_sources[i].url_address;
            record.url_address = record.address;
            list.push_back(std::move(record));
        }
        if (plugin_sources != nullptr) find->release_sources();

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
    std::sort(list.begin(), list.end(), source_order);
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
