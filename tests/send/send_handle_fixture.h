// Send handles for tests: on a port the system picks, announcing only to a
// stand-in external discovery server, so nothing leaves loopback and parallel
// runs do not meet.
//
// handle_under_test registers with a discovery server of its own (on a
// system-chosen port); tests reach into the handle's state directly.
// export_handle is the handle as the exports see it (the handle is the
// context): it registers with no in-process discovery server and taps every
// pack its engine hands to the fan-out.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QELlib.h"
#include "discovery/discovery_server.h"
#include "network/info_header.h"
#include "send/exports/routing_exports.h"
#include "send/exports/send_context.h"
#include "send/sender_fixture.h"

namespace qel::test {

// A name no other test process holds (names are claimed machine-wide).
inline std::string unique_source_name(const char* base) {
    static std::atomic<int> next{0};
    return std::string(base) + " " + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

inline QELlib_video_frame_v2_t frame_of(const char* fourcc) {
    QELlib_video_frame_v2_t f{};
    std::memcpy(&f.fourcc, fourcc, 4);
    return f;
}

// The configuration every test handle starts from: announce to `external`
// only, no reliable UDP. `extra` adds keys (without braces).
inline std::string test_handle_json(const fake_discovery_server& external, const std::string& extra = "") {
    return "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(external.port()) +
           "\", \"qel.rudp.send.enable\": false" + (extra.empty() ? "" : ", ") + extra + "}";
}

inline qellib_send_context::create_options test_handle_options() {
    qellib_send_context::create_options options;
    options.engine.server_options.system_port = true;
    return options;
}

struct handle_under_test {
    // `adjust` changes the create options; `json` adds configuration keys (without braces).
    explicit handle_under_test(std::string source = unique_source_name("Ctx"),
                               const std::function<void(qellib_send_context::create_options&)>& adjust = {},
                               const std::string& json = "")
        : name(std::move(source)) {
        reference::mdns::discovery_server::options o;
        o.port = 0;
        discovery = std::make_shared<reference::mdns::discovery_server>(std::move(o));
        handle.reset(create(adjust, json));
    }

    qellib_send_context* create(const std::function<void(qellib_send_context::create_options&)>& adjust = {},
                                const std::string& json = "") {
        const send_create_settings settings{name.c_str(), nullptr, true, true};
        const std::string text = test_handle_json(external, json);
        qellib_send_context::create_options options = test_handle_options();
        options.discovery = [this] { return discovery; };
        if (adjust) adjust(options);
        return qellib_send_context::create(&settings, text.c_str(), false, options);
    }

    std::string name;
    fake_discovery_server external;
    std::shared_ptr<reference::mdns::discovery_server> discovery;
    std::unique_ptr<qellib_send_context> handle;
};

struct export_handle {
    enum class kind { send, routing };

    explicit export_handle(kind what = kind::send, bool pace = false) : name(unique_source_name("Exp")) {
        const std::string json = test_handle_json(external);
        qellib_send_context::create_options options = test_handle_options();
        options.engine.pack_tap = packs.tap();
        options.discovery = [] { return nullptr; };
        if (what == kind::routing) {
            const routing_create_settings settings{name.c_str(), nullptr};
            context.reset(reference::send::create_routing_sender(&settings, json.c_str(), options));
        } else {
            const send_create_settings settings{name.c_str(), nullptr, pace, pace};
            context.reset(qellib_send_context::create(&settings, json.c_str(), false, options));
        }
    }

    QELlib_send_instance_t handle() const { return context.get(); }
    std::int32_t port() const { return context->sender->port(); }

    std::string name;
    fake_discovery_server external;
    std::unique_ptr<qellib_send_context> context;
    // Goes first: the tapped messages hold blocks of the engine's pools.
    pack_recorder packs;
};

// The audio info header of a tapped audio pack; the fourcc is 0 when the pack
// is something else.
inline reference::audio_info audio_info_of(const tapped_pack& pack) {
    reference::audio_info info;
    const reference::buffer_item* m = pack.items[0].get();
    if (pack.kind != reference::message_audio || m == nullptr ||
        !reference::read_audio_info(m->info_data(), m->info_size(), m->header().version_number(), 0, info))
        return {};
    return info;
}

// Every payload byte of a message, its parts joined.
inline std::vector<std::uint8_t> payload_bytes(const reference::buffer_item& m) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; m.payload_data(i) != nullptr && m.payload_size(i) > 0; ++i)
        bytes.insert(bytes.end(), m.payload_data(i), m.payload_data(i) + m.payload_size(i));
    return bytes;
}

}  // namespace qel::test
