// A receive sink for the transports' tests: records every accepted message as
// it is fed, checks the sink protocol as it goes, and can refuse, take little,
// take nothing or throw on request. It serves both sink interfaces; calls may
// come from a transport thread while the test thread waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "network/receive_sink.h"

namespace qel::test {

class recording_sink final : public QEL_multicast::buffer_destination_t, public QEL_quic::buffer_destination_type {
  public:
    struct message {
        std::size_t announced = 0;
        std::vector<std::uint8_t> bytes;
        bool complete = false;
    };
    // Where the next throw happens, for the transports' exception rule.
    enum class throw_at { nowhere, begin, data, end };

    bool begin(std::size_t total) override {
        std::lock_guard lock(mutex);
        ++begins;
        // The QUIC contract ends every accepted message; the UDP and TCP
        // transports give a message up without an end.
        if (open && ends_every_message) faults.push_back("begin while a message is open");
        open = false;
        throw_if(throw_at::begin);
        if (refuse_next > 0) {
            --refuse_next;
            return false;
        }
        open = true;
        messages.push_back(message{total, {}, false});
        return true;
    }
    std::size_t data(const void* bytes, std::size_t n) override {
        std::lock_guard lock(mutex);
        if (!open) {
            faults.push_back("data outside a message");
            return n;
        }
        throw_if(throw_at::data);
        message& m = messages.back();
        const std::size_t room = m.announced - m.bytes.size();
        if (n > room) faults.push_back("more bytes than announced");
        std::size_t k = std::min({n, room, max_take});
        if (take_nothing) k = 0;
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        m.bytes.insert(m.bytes.end(), p, p + k);
        return k;
    }
    void end() override { end(true); }
    void end(bool complete) override {
        {
            std::lock_guard lock(mutex);
            if (!open) faults.push_back("end outside a message");
            open = false;
            throw_if(throw_at::end);
            if (messages.empty()) return;
            message& m = messages.back();
            if (complete && m.bytes.size() != m.announced) faults.push_back("complete with missing bytes");
            m.complete = complete;
            if (complete) ++completed_;
            if (!complete) ++incomplete;
        }
        changed_.notify_all();
    }

    // A UDP window's accounts, summed.
    void account(std::uint32_t sent, std::uint32_t whole) override {
        std::lock_guard lock(mutex);
        ++accounts;
        accounted_sent += sent;
        accounted_whole += whole;
    }

    // The bytes of every complete message, in order.
    std::vector<std::vector<std::uint8_t>> delivered() {
        std::lock_guard lock(mutex);
        std::vector<std::vector<std::uint8_t>> out;
        for (const message& m : messages)
            if (m.complete) out.push_back(m.bytes);
        return out;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& b : delivered()) out.emplace_back(b.begin(), b.end());
        return out;
    }
    // Waits until n messages are complete; false after the limit.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed_.wait_for(lock, limit, [&] { return completed_ >= n; });
    }
    int begin_count() {
        std::lock_guard lock(mutex);
        return begins;
    }

    std::mutex mutex;
    std::vector<message> messages;  // every accepted message, complete or not
    std::vector<std::string> faults;
    int begins = 0;
    int incomplete = 0;
    int accounts = 0;
    std::uint64_t accounted_sent = 0;
    std::uint64_t accounted_whole = 0;
    int refuse_next = 0;
    std::size_t max_take = SIZE_MAX;
    bool take_nothing = false;
    bool ends_every_message = true;
    throw_at throw_next = throw_at::nowhere;
    bool open = false;

  private:
    void throw_if(throw_at where) {
        if (throw_next != where) return;
        throw_next = throw_at::nowhere;
        throw std::bad_alloc();
    }

    std::condition_variable changed_;
    std::size_t completed_ = 0;
};

}  // namespace qel::test
