/*
 * Makes the process's QUIC device and its listening server on first use and hands the same ones to
 * later callers. The device is held by a weak reference and ends with its last user, while the
 * server is held by a strong one until reset(). The server's constructor takes the device, then
 * tries port after port; a construction that fails still yields an object, whose failed() is true.
 */
#include "network/quic/server.h"

#include <shared_mutex>

#include "lib/format.h"

namespace QEL_quic::details {

using Processing::QEL::Plugins::Lib::strings::unique_name;

namespace {

struct device_holder {
    std::shared_mutex lock;
    std::weak_ptr<device_impl_type> current;
};

device_holder& device_holder_instance() {
    static device_holder holder;
    return holder;
}

struct server_holder {
    std::shared_mutex lock;
    std::shared_ptr<server_impl_type> current;
};

server_holder& server_holder_instance() {
    static server_holder holder;
    return holder;
}

}  // namespace

device_impl_type::device_impl_type() {
    zub_quic::device_type::create(device, zub_quic::make_alpn_list(quic_alpn));
    // Built on the device above and destroyed before it, as the members are declared in that
    // order.
    zub_quic::details::ex::connection_manager_type::create(manager, device);
}

std::shared_ptr<device_impl_type> device() {
    device_holder& holder = device_holder_instance();
    std::unique_lock lock(holder.lock);
    // Looked up and made under one lock, so two threads that come at once cannot make two devices.
    if (auto existing = holder.current.lock()) return existing;
    auto made = std::make_shared<device_impl_type>();
    holder.current = made;
    return made;
}

server_impl_type::server_impl_type() {
    device = details::device();
    if (device->failed()) return;
    // An int, since a 16-bit counter would wrap after 65535 and never end the loop.
    for (int port = quic_server_first_port; port <= 65535; ++port) {
        // The lock file tells the servers of this system on the machine apart before any of them
        // binds; a port that something else binds is skipped by the address-in-use answer.
        port_lock = unique_name::acquire_key(format_string("ZUB_QEL_QUIC_SERVER_V5_%d", port));
        // If 5960 is claimed elsewhere, the search goes on with 5961; where can_lock() is false it
        // ends, and the empty listener marks the server as failed.
        if (!port_lock.is_claimed()) {
            if (!port_lock.can_lock()) return;
            continue;
        }
        zub_quic::listener_settings_type settings;
        zub_quic::address_set_port(settings.local, static_cast<uint16_t>(port));
        settings.encrypted = 0;
        zub_quic::listener_type candidate;
        zub_quic::listener_type::create(candidate, device->device, settings);
        bool address_in_use = false;
        if (candidate.start(device->manager, &address_in_use)) {
            listener = std::move(candidate);
            return;
        }
        if (!address_in_use) return;  // failed; the claim stays until the server ends
        // Drops the claim on a port that something else has bound before the next one is tried.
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
    server_holder& holder = server_holder_instance();
    std::unique_lock lock(holder.lock);
    if (!holder.current) holder.current = std::make_shared<server_impl_type>();
    return holder.current;
}

void server_impl_type::reset() {
    server_holder& holder = server_holder_instance();
    std::shared_ptr<server_impl_type> dropped;
    std::unique_lock lock(holder.lock);
    dropped = std::move(holder.current);
}

}  // namespace QEL_quic::details
