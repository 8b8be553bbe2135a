/*
 * Provides one QUIC device and one listening server per process through two holders. The server
 * has its own reference to the device, so while it stands, device() returns the device it listens
 * with; without a server, the device ends with its last user. Both getters return an object even
 * when its construction failed, so callers must test failed() rather than look for a null pointer.
 */
#include "network/quic/shared_endpoint.h"

#include "lib/format.h"

namespace QEL_quic::details {

using Processing::QEL::Plugins::Lib::strings::unique_name;

namespace {

process_holder<std::weak_ptr<device_impl_type>>& device_holder_instance() {
    static process_holder<std::weak_ptr<device_impl_type>> holder;
    return holder;
}

process_holder<std::shared_ptr<server_impl_type>>& server_holder_instance() {
    static process_holder<std::shared_ptr<server_impl_type>> holder;
    return holder;
}

}  // namespace

device_impl_type::device_impl_type() {
    zub_quic::device_type::create(device, zub_quic::make_alpn_list(quic_alpn));
    zub_quic::details::ex::connection_manager_type::create(manager, device);
}

std::shared_ptr<device_impl_type> device() { return shared_instance(device_holder_instance()); }

server_impl_type::server_impl_type() {
    // Qualified, because the member of the same name hides the function here.
    device = details::device();
    if (device->failed()) return;
    for (int port = quic_server_first_port; port <= 65535; ++port) {
        // The lock file tells the servers of this system on the machine apart before any of them
        // binds; a port that something else binds is skipped by the address-in-use answer.
        port_lock = unique_name::acquire_key(format_string("ZUB_QEL_QUIC_SERVER_V5_%d", port));
        if (!port_lock.is_claimed()) {
            if (!port_lock.can_lock()) return;
            continue;
        }
        zub_quic::listener_settings_type settings;
        zub_quic::address_set_port(settings.local, static_cast<uint16_t>(port));
        settings.encrypted = 0;
        zub_quic::listener_type candidate;
        zub_quic::listener_type::create(candidate, device->device, settings);
        // Tells a taken port, which moves the search on, from other failures, which end it.
        bool address_in_use = false;
        if (candidate.start(device->manager, &address_in_use)) {
            // Only a listener that has started is moved into the member, which is why failed() can
            // go by listener.empty().
            listener = std::move(candidate);
            return;
        }
        if (!address_in_use) return;  // failed; the claim stays until the server ends
        port_lock = unique_name();
    }
}

server_impl_type::~server_impl_type() {
    if (!failed()) listener.stop();
    port_lock = unique_name();
    device.reset();
    listener = zub_quic::listener_type();
}

std::shared_ptr<server_impl_type> server_impl_type::get() {
    auto& holder = server_holder_instance();
    // A second caller waits here for the whole port search of the first, then gets the same
    // server.
    std::unique_lock lock(holder.lock);
    if (!holder.current) holder.current = std::make_shared<server_impl_type>();
    return holder.current;
}

void server_impl_type::reset() {
    auto& holder = server_holder_instance();
    // Declared before the lock, so if this was the last reference, the server stops its listener
    // after the lock is released.
    std::shared_ptr<server_impl_type> dropped;
    std::unique_lock lock(holder.lock);
    dropped = std::move(holder.current);
}

}  // namespace QEL_quic::details
