// A receive sink that records what a QUIC receiver hands it, message by message.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "network/receive_sink.h"

namespace qel::test {

// Checks the order of the calls it receives and notes breaches as text in faults instead of
// failing, so a test reads the verdict afterwards. A message opens in begin, grows in data and
// closes in end, all under one mutex, because calls may come from another thread than the test's.
// The test steers it through refuse_next, max_take and take_nothing.
class recording_sink final : public QEL_quic::buffer_destination_type {
  public:
    struct message {
        std::size_t announced = 0;
        std::vector<std::uint8_t> bytes;
        bool complete = false;
    };

    bool begin(std::size_t total) override {
        std::lock_guard lock(mutex);
        ++begins;
        if (open) faults.push_back("begin while a message is open");
        // A refused begin still counts in begins but opens no message, so data that follows it is
        // a fault.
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
        message& m = messages.back();
        const std::size_t room = m.announced - m.bytes.size();
        if (n > room) faults.push_back("more bytes than announced");
        // Takes the smallest of the three limits: with 10 announced, 8 held and 5 offered, it
        // notes a fault, stores 2 and returns 2.
        std::size_t k = std::min({n, room, max_take});
        if (take_nothing) k = 0;
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        m.bytes.insert(m.bytes.end(), p, p + k);
        return k;
    }
    void end(bool complete) override {
        std::lock_guard lock(mutex);
        if (!open) faults.push_back("end outside a message");
        open = false;
        if (messages.empty()) return;
        message& m = messages.back();
        if (complete && m.bytes.size() != m.announced) faults.push_back("complete with missing bytes");
        m.complete = complete;
        if (!complete) ++incomplete;
    }

    std::mutex mutex;
    std::vector<message> messages;
    std::vector<std::string> faults;
    int begins = 0;
    int incomplete = 0;
    int refuse_next = 0;
    std::size_t max_take = SIZE_MAX;
    bool take_nothing = false;
    bool open = false;
};

}  // namespace qel::test
