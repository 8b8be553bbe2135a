// A send handle for tests: on a port the system picks, registered with a
// discovery server of its own (on a system-chosen port), announcing only to a
// stand-in external one, so nothing leaves loopback and parallel runs do not
// meet. Tests reach into the handle's state directly.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "discovery/discovery_server.h"
#include "send/send_context.h"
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
        const std::string text = "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(external.port()) +
                                 "\", \"qel.rudp.send.enable\": false" + (json.empty() ? "" : ", ") + json + "}";
        qellib_send_context::create_options options;
        options.engine.server_options.system_port = true;
        options.discovery = [this] { return discovery; };
        if (adjust) adjust(options);
        return qellib_send_context::create(&settings, text.c_str(), false, options);
    }

    std::string name;
    fake_discovery_server external;
    std::shared_ptr<reference::mdns::discovery_server> discovery;
    std::unique_ptr<qellib_send_context> handle;
};

}  // namespace qel::test
