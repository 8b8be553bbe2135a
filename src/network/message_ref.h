// One counted reference to a shared message, as a handle: whoever holds the
// handle holds the reference, and no path can forget to drop it.
#pragma once

#include <utility>

#include "network/buffer_item.h"

namespace qel::reference {

// One reference to a shared message, dropped by the destructor.
class message_ref {
  public:
    message_ref() = default;
    // Takes over a reference the caller already holds.
    static message_ref adopt(buffer_item* message) { return message_ref(message); }
    // Adds a reference of its own.
    static message_ref share(buffer_item* message) {
        if (message != nullptr) message->add_ref();
        return message_ref(message);
    }
    message_ref(message_ref&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    message_ref& operator=(message_ref&& other) noexcept {
        if (this != &other) {
            reset();
            message_ = std::exchange(other.message_, nullptr);
        }
        return *this;
    }
    message_ref(const message_ref&) = delete;
    message_ref& operator=(const message_ref&) = delete;
    ~message_ref() { reset(); }

    buffer_item* get() const { return message_; }
    buffer_item* operator->() const { return message_; }
    buffer_item& operator*() const { return *message_; }
    explicit operator bool() const { return message_ != nullptr; }
    buffer_item* detach() { return std::exchange(message_, nullptr); }
    void reset() {
        if (message_ != nullptr) std::exchange(message_, nullptr)->release();
    }

  private:
    explicit message_ref(buffer_item* message) : message_(message) {}
    buffer_item* message_ = nullptr;
};

}  // namespace qel::reference
