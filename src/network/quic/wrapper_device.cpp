/*
 * Builds and tears down the engine objects that connections and listeners are made from. create()
 * fills a new record through build_device, which goes step by step and returns at the first
 * failure; the failure mark is cleared only after the last step. A partly built record is simply
 * deleted, because its destructor closes just the parts that exist.
 */
#include "network/quic/wrapper_internal.h"

namespace zub_quic {

namespace details {

// Configurations were opened on the registration and so are closed before it. The server
// credential was loaded into a configuration and is freed last.
device_impl::~device_impl() {
    if (server_configuration) engine::configuration_close(server_configuration);
    if (client_configuration) engine::configuration_close(client_configuration);
    if (registration) engine::registration_close(registration);
    if (server_credential) tls::tls_stub_free_credential(server_credential);
}

namespace {

void build_device(device_impl& d) {
    // The engine's workers live while a registration exists, so opening the registration is
    // what opens the engine for the process.
    if (engine::status_failed(engine::registration_open("zub_quic", 0, &d.registration))) {
        d.registration = nullptr;
        return;
    }
    d.alpn_buffers.clear();
    // The buffers point into the strings of d.alpns and carry a length without a terminator ("abc"
    // gives 3). Changing or reallocating d.alpns would leave them dangling.
    for (std::string& alpn : d.alpns)
        d.alpn_buffers.push_back(
            engine::buffer{static_cast<uint32_t>(alpn.size()), reinterpret_cast<uint8_t*>(alpn.data())});

    // Server and client configurations share these settings. Send buffering is only a default
    // here: connection_type::start sets it again for each connection.
    engine::settings settings;
    settings.keep_alive_interval_ms = 20000;
    settings.peer_bidi_stream_count = 65535;
    settings.send_buffering_enabled = false;
    settings.pacing_enabled = false;

    const auto count = static_cast<uint32_t>(d.alpn_buffers.size());
    if (engine::status_failed(engine::configuration_open(d.registration, d.alpn_buffers.data(), count, &settings,
                                                         &d.server_configuration))) {
        d.server_configuration = nullptr;
        return;
    }
    d.server_credential = tls::tls_stub_make_credential();
    if (d.server_credential == nullptr ||
        engine::status_failed(engine::configuration_load_credential(d.server_configuration, d.server_credential)))
        return;
    if (engine::status_failed(engine::configuration_open(d.registration, d.alpn_buffers.data(), count, &settings,
                                                         &d.client_configuration))) {
        d.client_configuration = nullptr;
        return;
    }
    tls::tls_stub_credential client{};
    client.type = tls::tls_stub_credential_type_none;
    client.flags = tls::tls_stub_flag_client | tls::tls_stub_flag_no_validation;
    if (engine::status_failed(engine::configuration_load_credential(d.client_configuration, &client))) return;
    d.failed = 0;
}

}  // namespace

}  // namespace details

device_type::device_type(device_type&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

// Deleting the old record closes its registration, so everything made from that device must be
// gone before the assignment.
device_type& device_type::operator=(device_type&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

device_type::~device_type() { delete impl_; }

// The old device goes first, so a failure leaves `device` empty, not with its former contents. An
// exception, such as running out of memory while copying the names, counts as a failure too.
void device_type::create(device_type& device, const std::vector<std::string>& alpns) {
    delete device.impl_;
    device.impl_ = nullptr;
    auto* d = new (std::nothrow) details::device_impl;
    if (d == nullptr) return;
    try {
        d->alpns = alpns;
        details::build_device(*d);
    } catch (...) {
        d->failed = 1;
    }
    if (d->failed) {
        delete d;
        return;
    }
    device.impl_ = d;
}

}  // namespace zub_quic
