// A send handle for the export tests, as the exports see it: the handle is the
// context. It listens on a port the system picks, announces only to a stand-in
// discovery server (nothing goes out over mDNS), registers with no in-process
// discovery server, and taps every pack its engine hands to the fan-out.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "QELlib.h"
#include "network/info_header.h"
#include "send/routing_exports.h"
#include "send/send_context.h"
#include "send/sender_fixture.h"

namespace qel::test {

// A name no other test process holds (names are claimed machine-wide).
inline std::string unique_export_name(const char* base) {
    static std::atomic<int> next{0};
    return std::string(base) + " " + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

struct export_handle {
    enum class kind { send, routing };

    explicit export_handle(kind what = kind::send, bool pace = false) : name(unique_export_name("Exp")) {
        const std::string json = "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(external.port()) +
                                 "\", \"qel.rudp.send.enable\": false}";
        qellib_send_context::create_options options;
        options.engine.server_options.system_port = true;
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
