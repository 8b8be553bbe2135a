// What the sender's tests share: a recording owner, a sender that listens on a
// port the system picks and announces only to a stand-in discovery server (so
// nothing is announced over mDNS from the test machine), and a tap that keeps
// every pack the sender hands to its fan-out.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/config_store.h"
#include "send/engine/sender.h"
#include "support/external_discovery_server.h"
#include "support/test_receiver.h"

namespace qel::test {

class recording_callbacks final : public reference::send::callbacks {
  public:
    void on_metadata(const std::uint8_t*, const char* text) override {
        std::lock_guard lock(mutex);
        metadata.emplace_back(text);
    }
    void on_tally(bool program, bool preview) override {
        std::lock_guard lock(mutex);
        tallies.emplace_back(program, preview);
    }
    void on_connection_count(std::int32_t count) override { connections = count; }
    void on_keyframe_request(qel::reference::send::keyframe_streams which) override {
        keyframe = static_cast<std::int32_t>(which);
    }
    void on_stream_connections(std::int32_t low, std::int32_t, std::int32_t) override { low_video = low; }

    std::vector<std::string> copy_metadata() {
        std::lock_guard lock(mutex);
        return metadata;
    }

    std::mutex mutex;
    std::vector<std::string> metadata;
    std::vector<std::pair<bool, bool>> tallies;
    std::atomic<std::int32_t> connections{-1};
    std::atomic<std::int32_t> keyframe{-1};
    std::atomic<std::int32_t> low_video{-1};  // receivers taking low-quality video, as last told
};

// One pack as the fan-out saw it: the four slots, each with a reference of its own.
struct tapped_pack {
    std::uint16_t kind = 0;
    reference::send::message_ref items[4];
};

class pack_recorder {
  public:
    std::function<void(const reference::buffer_pack&)> tap() {
        return [this](const reference::buffer_pack& pack) {
            auto copy = std::make_shared<tapped_pack>();
            copy->kind = pack.kind;
            for (int i = 0; i < 4; ++i) copy->items[i] = reference::send::message_ref::share(pack.items[i].get());
            {
                std::lock_guard lock(mutex_);
                packs_.push_back(std::move(copy));
            }
            // A copy runs: the hook may clear itself.
            if (const auto hook = before_fan_out) hook();
        };
    }
    // Runs on the sending thread after a pack is recorded and before the fan-out sees it.
    std::function<void()> before_fan_out;
    std::vector<std::shared_ptr<tapped_pack>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(packs_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<tapped_pack>> packs_;
};

// A sender on a system-chosen port, announced to `discovery` (a stand-in made
// here when none is given). `json` is the handle's own configuration, without braces.
struct sender_under_test {
    explicit sender_under_test(const std::string& json = "", const char* name = "Cam", const char* groups = nullptr,
                               bool routing = false, pack_recorder* recorder = nullptr,
                               std::shared_ptr<Processing::QEL::Config::logger> log = {}, bool every_proxy = true) {
        if (discovery == nullptr) {
            own_discovery = std::make_unique<fake_discovery_server>();
            discovery = own_discovery.get();
        }
        const std::string text = "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery->port()) +
                                 "\", \"qel.rudp.send.enable\": false" + (json.empty() ? "" : ", ") + json + "}";
        store = config_store::from_json_text(text.c_str());
        reference::send::sender::create_options options;
        options.server_options.system_port = true;
        if (recorder != nullptr) options.pack_tap = recorder->tap();
        // The proxy tests look at proxies without a receiver that takes them.
        options.every_proxy = every_proxy;
        engine.reset(reference::send::sender::create(store.get(), std::move(log), name, &owner, 0, groups, true,
                                                     routing, std::move(options)));
    }

    std::unique_ptr<fake_discovery_server> own_discovery;
    fake_discovery_server* discovery = nullptr;
    std::unique_ptr<config_store> store;
    recording_callbacks owner;
    std::unique_ptr<reference::send::sender> engine;
};

// A receiver connected to the sender's port over loopback; null when refused.
inline std::unique_ptr<raw_receiver> connect_to(std::int32_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_unique<raw_receiver>(fd);
}

// The texts a receiver is sent until one starting with `last` arrives (included).
inline std::vector<std::string> texts_until(raw_receiver& r, const std::string& last) {
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
        auto m = r.read_message();
        if (!m) break;
        texts.push_back(text_of(*m->message));
        if (texts.back().starts_with(last)) break;
    }
    return texts;
}

// Names of the process's threads.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

}  // namespace qel::test
