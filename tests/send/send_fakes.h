// Fakes around a send connection: the server it reports to (recording every
// call) and transports that succeed, fail, lose or hold their completions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "send/server/connection.h"
#include "support/test_receiver.h"

namespace qel::test {

using reference::send::connection;
using reference::send::stream_sender;
using reference::send::transport_config;

// Polls a condition every millisecond for at most `ms`.
inline bool eventually(const std::function<bool()>& condition, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

class fake_host final : public reference::send::connection_host {
  public:
    ~fake_host() {
        // Every test ends its connections; this only bounds a failing one.
        {
            std::lock_guard lock(mutex_);  // removal takes it too, so none is destroyed meanwhile
            for (connection* c : live_) c->close_socket();
        }
        wait_removed(opened_, 5000);
        std::lock_guard lock(mutex_);
        for (connection* c : retired_) delete c;
    }

    connection* open(int fd, reference::send::transport_factory* transports = nullptr) {
        std::lock_guard lock(mutex_);
        auto* c = new connection(*this, fd, log, transports);
        if (!c->start()) {
            delete c;
            return nullptr;
        }
        live_.insert(c);
        ++opened_;
        return c;
    }
    bool wait_removed(int count, int ms = 5000) {
        std::unique_lock lock(mutex_);
        return removed_changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return removed >= count; });
    }
    std::vector<connection*> snapshot() {
        std::lock_guard lock(mutex_);
        return {live_.begin(), live_.end()};
    }

    reference::send::send_transports transport_settings() const override { return transports; }
    bool tcp_congestion_control() const override { return true; }
    bool unicast_congestion_control() const override { return false; }
    std::vector<subnet_entry> allowed_adapters() const override { return {}; }
    reference::send::message_ref make_placeholder_frame(bool) override { return {}; }

    void forward_metadata(reference::buffer_item& message) override {
        std::lock_guard lock(mutex_);
        forwarded.push_back(text_of(message));
    }
    void update_receiver_versions() override {
        std::lock_guard lock(mutex_);
        ++version_updates;
    }
    void request_resend(connection&, std::int32_t video_version) override {
        std::lock_guard lock(mutex_);
        resends.push_back(video_version);
    }
    void forward_keyframe_request() override { ++keyframe_requests; }
    void add_tally(std::int32_t p, std::int32_t v) override {
        std::lock_guard lock(mutex_);
        program += p, preview += v;
    }
    void send_tally_echo(connection*) override {
        std::lock_guard lock(mutex_);
        ++echoes;
    }
    void add_stream_counts(const std::array<std::int32_t, 6>& d) override {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < 6; ++i) counts[i] += d[i];
    }
    void remove_connection(connection& c) override {
        std::lock_guard lock(mutex_);
        live_.erase(&c);
        // Destroyed with the host: a test may still ask a connection that
        // ended behind its back.
        retired_.push_back(&c);
        ++removed;
        removed_changed_.notify_all();
    }

    template <class T>
    T read(const T& field) {
        std::lock_guard lock(mutex_);
        return field;
    }

    reference::send::send_transports transports;
    // What connections opened from now on log to (none: silent).
    std::shared_ptr<Processing::QEL::Config::logger> log;
    // Records, read through read() while connections run.
    std::vector<std::string> forwarded;
    int version_updates = 0;
    std::vector<std::int32_t> resends;
    std::atomic<int> keyframe_requests{0};
    int program = 0, preview = 0, echoes = 0;
    std::array<std::int32_t, 6> counts{};
    int removed = 0;

  private:
    std::mutex mutex_;
    std::condition_variable removed_changed_;
    std::set<connection*> live_;
    std::vector<connection*> retired_;
    int opened_ = 0;
};

// How fake senders behave.
enum class fake_mode {
    complete_true,   // completes at once
    complete_false,  // reports a failed send
    drop,            // destroys the completion uncalled
    hold,            // keeps the completion for the test to call
    gate,            // blocks the send thread until the gate opens, then completes
    fail_to_start,   // the transport never comes up
    silent,          // reports a failed send, and that it gave its receiver up for silence
    no_room,         // drops the item for want of room (completes at once, counted in dropped())
};

class fake_transports final : public reference::send::transport_factory {
  public:
    std::unique_ptr<stream_sender> create(const transport_config& config) override {
        // A transport that takes its time to come up (a handshake) until the test lets it.
        if (config.kind == reference::send::transport_kind::quic && hold_quic_creation) {
            std::unique_lock lock(mutex_);
            ++creating;
            gate_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return creation_open_; });
            --creating;
        }
        std::lock_guard lock(mutex_);
        configs.push_back(config);
        const fake_mode m = config.kind == reference::send::transport_kind::quic ? quic_mode : mode;
        return std::make_unique<sender>(*this, m);
    }
    void open_creation() {
        std::lock_guard lock(mutex_);
        creation_open_ = true;
        gate_changed_.notify_all();
    }

    std::vector<transport_config> created() {
        std::lock_guard lock(mutex_);
        return configs;
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
        gate_changed_.notify_all();
    }
    // Runs and forgets the held completions.
    void complete_held(bool ok) {
        std::vector<std::function<void(bool)>> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(held_);
        }
        for (auto& c : taken) c(ok);
    }

    fake_mode mode = fake_mode::complete_true;
    fake_mode quic_mode = fake_mode::complete_true;
    bool hold_quic_creation = false;  // set before the connection opens
    std::atomic<int> creating{0};
    std::atomic<int> handed{0};
    std::atomic<int> waiting_at_gate{0};
    std::vector<std::pair<int, int>> hints;

  private:
    class sender final : public stream_sender {
      public:
        sender(fake_transports& owner, fake_mode mode) : owner_(owner), mode_(mode) {}
        bool failed() const override { return mode_ == fake_mode::fail_to_start; }
        bool receiver_silent() const override { return gave_up_; }
        std::uint64_t dropped() const override { return dropped_; }
        bool hand_over(reference::send::item_ptr& item, std::pair<int, int> hint,
                       const std::shared_ptr<reference::send::control_socket>& socket) override {
            auto completion = reference::send::make_completion(std::move(item), socket);
            {
                std::lock_guard lock(owner_.mutex_);
                owner_.hints.push_back(hint);
            }
            switch (mode_) {
                case fake_mode::complete_true:
                    completion(true);
                    break;
                case fake_mode::complete_false:
                    completion(false);
                    break;
                case fake_mode::silent:
                    gave_up_ = true;
                    completion(false);
                    break;
                case fake_mode::no_room:
                    ++dropped_;
                    completion(true);
                    break;
                case fake_mode::drop:
                    completion = nullptr;
                    break;
                case fake_mode::hold: {
                    std::lock_guard lock(owner_.mutex_);
                    owner_.held_.push_back(std::move(completion));
                    break;
                }
                case fake_mode::gate: {
                    std::unique_lock lock(owner_.mutex_);
                    ++owner_.waiting_at_gate;
                    owner_.gate_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return owner_.gate_open_; });
                    --owner_.waiting_at_gate;
                    lock.unlock();
                    completion(true);
                    break;
                }
                case fake_mode::fail_to_start:
                    return false;
            }
            ++owner_.handed;  // after the completion ran, for the modes that run it
            return true;
        }

      private:
        fake_transports& owner_;
        fake_mode mode_;
        bool gave_up_ = false;      // the send thread's only
        std::uint64_t dropped_ = 0;  // the send thread's only
    };

    std::mutex mutex_;
    std::condition_variable gate_changed_;
    bool gate_open_ = false;
    bool creation_open_ = false;
    std::vector<transport_config> configs;
    std::vector<std::function<void(bool)>> held_;
};

// The version element a receiver greets a sender with.
inline constexpr const char* receiver_version_text = "<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>";

// A connection on loopback whose receiver took video by multi-TCP through
// fake transports that work as `mode` says, logging to `log` (none: silent).
// `ready` once the connection holds the transport.
struct tcp_video_connection {
    explicit tcp_video_connection(fake_mode mode, std::shared_ptr<Processing::QEL::Config::logger> log = nullptr) {
        host.transports.tcp = true;
        host.log = std::move(log);
        transports.mode = mode;
        auto [server_fd, client_fd] = loopback_tcp_pair();
        receiver = std::make_unique<raw_receiver>(client_fd);
        c = host.open(server_fd, &transports);
        if (c == nullptr) return;
        receiver->send_text(receiver_version_text);
        receiver->send_text("<qel_enabled_streams video=\"true\" video_tcp_port_v1=\"7000\"/>");
        ready = eventually([&] { return c->slot_occupied(reference::send::slot_video_tcp); });
    }

    fake_transports transports;  // outlives the host, which waits for its connections
    fake_host host;
    std::unique_ptr<raw_receiver> receiver;
    connection* c = nullptr;
    bool ready = false;
};

}  // namespace qel::test
