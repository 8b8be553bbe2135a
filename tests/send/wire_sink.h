// A receive sink for the send tests: collects whole messages as they arrive,
// in wire form, for any transport receiver (UDP, multi-TCP, QUIC).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "network/receive_sink.h"

namespace qel::test {

class wire_sink final : public QEL_multicast::buffer_destination_t, public QEL_quic::buffer_destination_type {
  public:
    bool begin(std::size_t total) override {
        std::lock_guard lock(mutex_);
        current_.clear();
        current_.reserve(total);
        return true;
    }
    std::size_t data(const void* bytes, std::size_t n) override {
        std::lock_guard lock(mutex_);
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        current_.insert(current_.end(), p, p + n);
        return n;
    }
    void end() override { end(true); }
    void end(bool complete) override {
        std::lock_guard lock(mutex_);
        if (complete) messages_.push_back(std::move(current_));
        current_.clear();
        changed_.notify_all();
    }
    // Messages delivered so far.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::vector<std::uint8_t> message(std::size_t i) {
        std::lock_guard lock(mutex_);
        return messages_.at(i);
    }
    // The message after the one `next` returned last, or nothing within the time.
    std::optional<std::vector<std::uint8_t>> next(int ms = 5000) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages_.size() > read_; }))
            return std::nullopt;
        return messages_[read_++];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> current_;
    std::vector<std::vector<std::uint8_t>> messages_;
    std::size_t read_ = 0;
};

}  // namespace qel::test
