// A sender played by the test: a listening socket on 127.0.0.1 whose accepted
// connections are driven by hand (read what the receiver writes, write any
// text or bytes back), and a receive context and redirect handle for native
// receivers under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/config_store.h"
#include "recv/native/receiver.h"
#include "support/test_receiver.h"

namespace qel::test {

class scripted_sender {
  public:
    // Port 0: one the system picks.
    explicit scripted_sender(int backlog = 8, std::uint16_t port = 0) {
        if (!bind_to(port) || !start_listening(backlog)) port_ = 0;
    }
    // Bound to a port of its own but refusing connections until start_listening(),
    // so that a receiver can be set up completely before its first connection.
    struct refusing {};
    explicit scripted_sender(refusing) { bind_to(0); }
    bool start_listening(int backlog = 8) { return listener_ >= 0 && ::listen(listener_, backlog) == 0; }
    ~scripted_sender() { stop_listening(); }
    scripted_sender(const scripted_sender&) = delete;
    scripted_sender& operator=(const scripted_sender&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next connection, or null when none came in time.
    std::unique_ptr<raw_receiver> accept(int timeout_ms = 5000) {
        pollfd entry{listener_, POLLIN, 0};
        if (listener_ < 0 || ::poll(&entry, 1, timeout_ms) <= 0) return nullptr;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<raw_receiver>(fd);
    }

    // The next connection, greeted as a sender greets every receiver (its version element, then
    // the name it sends under): a receiver sends nothing but its own version element before that.
    std::unique_ptr<raw_receiver> accept_and_greet(int timeout_ms = 5000, const std::string& name = "") {
        auto peer = accept(timeout_ms);
        if (!peer) return peer;
        if (!peer->send_text(sender_version_text, 1)) return nullptr;
        if (!name.empty() && !peer->send_text("<qel_identify name=\"" + name + "\"/>", 1)) return nullptr;
        return peer;
    }

    static constexpr const char* sender_version_text =
        "<qel_version text=\"3\" video=\"5\" audio=\"4\" sdk=\"5.5.1\" platform=\"LINUX\"/>";

    void stop_listening() {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

  private:
    bool bind_to(std::uint16_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        socklen_t length = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        return true;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
};

// A sender's host that drops every handshake, as one that stopped answering does: a listener on
// 127.0.0.1 whose accept queue is full (one connection taken and never accepted), so the kernel
// drops further SYNs. It tells the connect attempts it sees apart by their local ports.
class unanswering_sender {
  public:
    unanswering_sender() : listener_(0) {
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener_.port());
        if (filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(filler_);
            filler_ = -1;
        }
    }
    ~unanswering_sender() {
        if (filler_ >= 0) ::close(filler_);
    }
    unanswering_sender(const unanswering_sender&) = delete;
    unanswering_sender& operator=(const unanswering_sender&) = delete;

    // False when the queue could not be filled.
    bool ready() const { return filler_ >= 0 && listener_.port() != 0; }
    std::string address() const { return listener_.address(); }

    // Waits until `count` connect attempts were seen waiting for an answer here, in all (read
    // from the kernel's table of this namespace's TCP sockets); false after `limit`.
    bool wait_for_attempts(std::size_t count, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (note_attempts() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

  private:
    std::size_t note_attempts() {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            // "  sl  local_address rem_address   st ...", addresses as hex "ADDR:PORT".
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state) || state != "02") continue;
            const auto local_colon = local.find(':'), remote_colon = remote.find(':');
            if (local_colon == std::string::npos || remote_colon == std::string::npos) continue;
            if (std::stoul(remote.substr(remote_colon + 1), nullptr, 16) != listener_.port()) continue;
            seen_.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local_colon + 1), nullptr, 16)));
        }
        return seen_.size();
    }

    scripted_sender listener_;
    int filler_ = -1;
    std::set<std::uint16_t> seen_;
};

// The texts the receiver writes until `count` arrived or none comes in time.
inline std::vector<std::string> read_texts(raw_receiver& peer, std::size_t count, int timeout_ms = 5000) {
    std::vector<std::string> texts;
    while (texts.size() < count) {
        auto m = peer.read_message(timeout_ms);
        if (!m) break;
        texts.push_back(text_of(*m->message));
    }
    return texts;
}

// The first text starting with `prefix` within `limit` messages; empty when none.
inline std::string read_text_starting(raw_receiver& peer, const std::string& prefix, int limit = 20,
                                      int timeout_ms = 5000) {
    for (int i = 0; i < limit; ++i) {
        auto m = peer.read_message(timeout_ms);
        if (!m) return {};
        std::string text = text_of(*m->message);
        if (text.starts_with(prefix)) return text;
    }
    return {};
}

// Polls `done` every few milliseconds, at most `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The nested handle of a redirect, made of one native receiver: the least of
// the receive handle's redirect form that the receiver's redirects need.
class nested_native final : public reference::recv::redirect_handle {
  public:
    nested_native(reference::recv::recv_context& context, const reference::recv::redirect_request& request)
        : receiver_(std::make_unique<reference::recv::receiver>(request.settings, "", context, request.choices)) {}

    reference::recv::receiver& get() { return *receiver_; }

    bool send_metadata(const char* text, std::int64_t timecode, bool from_application) override {
        return receiver_->send_metadata(text, timecode, from_application, false);
    }
    bool set_enabled_streams(const reference::recv::stream_choices& choices) override {
        choices_ = choices;
        return receiver_->set_enabled_streams(choices);
    }
    reference::recv::stream_choices get_enabled_streams() override { return receiver_->enabled_streams(); }
    int get_no_connections() override { return receiver_->get_no_connections(); }
    bool ptz_is_supported() override { return receiver_->ptz_is_supported(); }
    bool kvm_is_supported() override { return receiver_->kvm_is_supported(); }
    bool recording_is_supported() override { return receiver_->recording_is_supported(); }
    bool recording_is_recording() override { return receiver_->recording_is_recording(); }
    char* get_web_control() override { return receiver_->get_web_control(); }
    char* recording_get_filename() override { return receiver_->recording_get_filename(); }
    char* recording_get_error() override { return receiver_->recording_get_error(); }
    bool recording_get_times(reference::recv::recv_recording_times* times) override {
        return receiver_->recording_get_times(times);
    }
    recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               std::uint32_t timeout_ms) override {
        return receiver_->capture_v3(video, audio, metadata, timeout_ms);
    }
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                               std::uint32_t timeout_ms) override {
        return receiver_->capture_v2(video, audio, metadata, timeout_ms);
    }
    void get_performance(reference::recv::recv_performance* total,
                         reference::recv::recv_performance* dropped) override {
        receiver_->get_performance(total, dropped);
    }
    void get_queue(reference::recv::recv_queue* queue) override { receiver_->get_queue(queue); }
    void abort_capture_wait() override { receiver_->abort_capture(); }

  private:
    std::unique_ptr<reference::recv::receiver> receiver_;
    reference::recv::stream_choices choices_;
};

// A receive context with its own configuration (a JSON object's members,
// without braces) whose redirects open nested native receivers.
inline std::unique_ptr<reference::recv::recv_context> make_recv_context(const std::string& json = "") {
    auto context = std::make_unique<reference::recv::recv_context>();
    const std::string text = "{" + json + "}";
    context->config = config_store::from_json_text(text.c_str());
    context->make_redirect = [](reference::recv::recv_context& c, const reference::recv::redirect_request& r) {
        return std::make_unique<nested_native>(c, r);
    };
    return context;
}

inline reference::recv::recv_settings settings_for(const std::string& address, const std::string& name = "") {
    reference::recv::recv_settings settings;
    settings.source_name = name;
    settings.url_address = address;
    return settings;
}

}  // namespace qel::test
