// A receive sink that rebuilds messages the way the receive engine does:
// header, then info header, then payload, unscrambled at the end. It never
// trusts the sizes it is given.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "network/buffer_item.h"
#include "network/receive_sink.h"

namespace qel::test {

// Takes one message at a time in pieces of arbitrary size and keeps those that arrive whole. A
// transport calls begin with the total size, then data repeatedly, then either form of end; both
// forms go through the same final check. The running byte count alone decides which part of the
// message the next bytes belong to. Finished messages move to the public list, which owns them
// until destruction.
class rebuilding_sink final : public QEL_multicast::buffer_destination_t, public QEL_quic::buffer_destination_type {
  public:
    explicit rebuilding_sink(std::int32_t spare = 0) : spare_(spare) {}
    ~rebuilding_sink() {
        drop();
        for (auto* m : delivered) m->release();
    }

    bool begin(std::size_t total) override {
        // A refused total returns before any state changes, so a message already in progress stays
        // as it was.
        if (total < sizeof(reference::buffer_item_header) || total > reference::max_message_size) return false;
        drop();
        total_ = total;
        received_ = 0;
        refused_ = false;
        return true;
    }

    // Each call stops at the next part boundary and returns the bytes taken, so the caller must
    // offer the rest again. With a total of 100 and an info size of 8, a single 100-byte piece is
    // taken as 12, 8 and 80.
    std::size_t data(const void* bytes, std::size_t n) override {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        if (received_ >= total_ || n == 0) return 0;
        const std::size_t left = total_ - received_;
        if (refused_) {
            // The transport must still be able to move past this message.
            const std::size_t k = std::min(n, left);
            received_ += k;
            return k;
        }
        if (received_ < 12) {
            const std::size_t k = std::min<std::size_t>(n, 12 - received_);
            std::memcpy(header_bytes_ + received_, p, k);
            received_ += k;
            if (received_ == 12) start_message();
            return k;
        }
        // The message exists here: twelve bytes have arrived and a failed start would have set the
        // refused flag.
        const std::uint32_t info = message_->info_size();
        if (received_ < 12 + info) {
            const std::size_t k = std::min<std::size_t>(n, 12 + info - received_);
            std::memcpy(message_->info_data() + (received_ - 12), p, k);
            received_ += k;
            return k;
        }
        const std::size_t k = std::min(n, left);
        std::uint8_t* at = message_->reserve_payload(static_cast<std::uint32_t>(k));
        if (at == nullptr) {
            drop();
            refused_ = true;
        } else {
            std::memcpy(at, p, k);
        }
        received_ += k;
        return k;
    }

    void end() override { finish(true); }
    void end(bool complete) override { finish(complete); }

    std::vector<reference::buffer_item*> delivered;
    // Counts only failures at the header stage, not rejected totals or failed payload
    // reservations.
    int refused_headers = 0;

  private:
    void start_message() {
        auto header = reference::buffer_item_header::from_bytes(header_bytes_);
        if (!reference::header_fits(header, total_)) {
            ++refused_headers;
            refused_ = true;
            return;
        }
        // The payload is whatever the announced total leaves after the info
        // header, whatever the header claims.
        header.payload_size = static_cast<std::uint32_t>(total_ - 12 - header.info_size);
        message_ = reference::buffer_item::make_from_header(header, spare_);
        // The copy offsets use the message's own info size while the payload size came from the
        // header's, so the two must agree.
        if (message_ == nullptr || message_->info_size() != header.info_size) {
            ++refused_headers;
            drop();
            refused_ = true;
        }
    }

    void finish(bool complete) {
        // Unscrambling comes last in the condition, so it runs only on a message with every byte
        // present.
        if (message_ != nullptr && complete && received_ == total_ && message_->unscramble()) {
            delivered.push_back(message_);
            // Ownership has passed to the list; without this the drop below would release a
            // delivered message.
            message_ = nullptr;
        }
        drop();
        // Zero totals make data return 0 until the next begin.
        received_ = total_ = 0;
    }

    void drop() {
        if (message_ != nullptr) message_->release();
        message_ = nullptr;
    }

    std::int32_t spare_;
    reference::buffer_item* message_ = nullptr;
    std::uint8_t header_bytes_[12] = {};
    std::size_t received_ = 0;
    std::size_t total_ = 0;
    bool refused_ = false;
};

}  // namespace qel::test
