// A text the sender stores and sends alike to every receiver (a connection
// text): its scrambled wire form is made once for each scrambler a receiver's
// version selects, and every item that sends it refers to that one form. A
// receiver that leaves its greeting unread then pins references to the texts,
// not copies of them, however many receivers do so at once.
//
// Thread-safe: the server makes it under its stored messages' lock; any
// thread that prepares items (the accept thread's greeting, the application's
// calls) may ask for its wire form at the same time. Immutable once made,
// apart from the wire forms filled in on first use.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "network/buffer_item.h"
#include "network/message_ref.h"

namespace qel::reference::send {

class shared_text {
  public:
    // `message`: a metadata message, not scrambled, that nobody changes any more.
    explicit shared_text(message_ref message) : message_(std::move(message)) {}
    shared_text(const shared_text&) = delete;
    shared_text& operator=(const shared_text&) = delete;

    buffer_item* message() const { return message_.get(); }

    // The payload scrambled as `header` selects (the message's header adapted
    // for one receiver, scrambled bit clear), with the message's own info
    // header before it: a text's info header is the same for every receiver.
    // Null when memory runs out.
    std::shared_ptr<const byte_buffer> wire_payload(const buffer_item_header& header) const;

  private:
    message_ref message_;
    mutable std::mutex mutex_;
    // By scrambler: the receivers' versions select one of two.
    mutable std::array<std::shared_ptr<const byte_buffer>, 2> wire_;
};

}  // namespace qel::reference::send
