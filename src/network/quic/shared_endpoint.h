// The QUIC objects that every QUIC sender and receiver of a process shares: the device with its
// connection manager, and the one server that listens on the first free port from 5960.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "lib/unique_name.h"
#include "network/quic/wrapper.h"

namespace QEL_quic::details {

// The ALPN every peer of this system offers.
inline constexpr const char* quic_alpn = "QEL_SDK_v5";
// The server's port search.
inline constexpr int quic_server_first_port = 5960;

// Where a process-wide object is kept: a strong or a weak reference under a reader-writer
// lock, always taken for writing (looking up and making are one step).
template <class Reference>
struct process_holder {
    std::shared_mutex lock;
    Reference current;
};

// The object the holder still refers to, else a new one (also when making it fails: the caller
// tests `failed`), which ends with its last user.
template <class T>
std::shared_ptr<T> shared_instance(process_holder<std::weak_ptr<T>>& holder) {
    std::unique_lock lock(holder.lock);
    if (auto existing = holder.current.lock()) return existing;
    auto made = std::make_shared<T>();
    holder.current = made;
    return made;
}

struct device_impl_type {
    zub_quic::device_type device;
    zub_quic::details::ex::connection_manager_type manager;

    device_impl_type();
    bool failed() const { return device.failed() || manager.failed(); }
};

// The process's device: rebuilt by the next user after its last user has gone (also when its
// construction failed, which the user tests with `failed`).
std::shared_ptr<device_impl_type> device();

struct server_impl_type {
    zub_quic::listener_type listener;
    std::shared_ptr<device_impl_type> device;
    Processing::QEL::Plugins::Lib::strings::unique_name port_lock;

    server_impl_type();
    ~server_impl_type();
    server_impl_type(const server_impl_type&) = delete;
    server_impl_type& operator=(const server_impl_type&) = delete;

    bool failed() const { return !device || device->failed() || listener.empty(); }
    uint16_t port() const { return zub_quic::address_port(listener.local_address()); }

    // Made on the first call (also when that fails) and kept until reset; nothing in the library
    // resets it, so a process keeps its server and its port until it exits.
    static std::shared_ptr<server_impl_type> get();
    static void reset();
};

}  // namespace QEL_quic::details
