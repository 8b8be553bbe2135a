/*
 * Takes the first stream the router hands over for a key, cuts its bytes into length-prefixed
 * messages and passes them to the receive sink. receive_type owns the registration and the stream,
 * while message_framing keeps the parse state between calls, as prefixes and messages may arrive
 * in pieces. A message reaches the sink as begin, feed and end; one that is refused or dropped is
 * still counted through, so that the next prefix is found.
 */
#include "network/quic/quic_receive.h"

#include <algorithm>
#include <cstring>

namespace QEL_quic {

namespace details {

void message_framing::finish(buffer_destination_type* destination) {
    if (in_message_) qel::receive_sink::end(*destination, true);
    in_message_ = false;
    prefix_fill_ = 0;
}

unsigned message_framing::on_data(buffer_destination_type* destination, const unsigned char* bytes, unsigned n) {
    if (prefix_fill_ < 4) {
        // Takes only what the prefix lacks: with 3 bytes held and 10 offered, it takes 1 and
        // returns 1.
        const unsigned copied = std::min(4 - prefix_fill_, n);
        std::memcpy(prefix_ + prefix_fill_, bytes, copied);
        prefix_fill_ += copied;
        if (prefix_fill_ == 4) {
            // The bytes 05 01 00 00 give a length of 261.
            length_ = uint32_t{prefix_[0]} | uint32_t{prefix_[1]} << 8 | uint32_t{prefix_[2]} << 16 |
                      uint32_t{prefix_[3]} << 24;
            in_message_ = false;
            if (length_ <= max_message_length) in_message_ = qel::receive_sink::begin(*destination, length_);
            // An empty message is complete at once rather than when more bytes happen to come.
            if (length_ == 0) finish(destination);
        }
        return copied;
    }
    const unsigned k = std::min(length_, n);
    if (in_message_ && k > 0 && !qel::receive_sink::feed(*destination, bytes, k)) {
        // The message is dropped and its remaining bytes skipped.
        qel::receive_sink::end(*destination, false);
        in_message_ = false;
    }
    length_ -= k;
    // Also reached for a skipped message, where finish() calls no end but still resets the prefix
    // for the next one.
    if (length_ == 0) finish(destination);
    return k;
}

void message_framing::on_closed(buffer_destination_type* destination) {
    if (in_message_) qel::receive_sink::end(*destination, false);
    in_message_ = false;
    prefix_fill_ = 0;
}

}  // namespace details

receive_type::receive_type(const config_type& config, buffer_destination_type* destination)
    : destination_(destination), key_(config.key) {
    router_ = details::receiver_impl_type::get();
    server_ = details::server_impl_type::get();
    if (destination_ == nullptr || router_->failed() || server_->failed()) return;
    port_ = server_->port();
    registration_ = router_->register_key(key_, [this](zub_quic::stream_type& stream) { on_stream(stream); });
    failed_ = 0;
}

receive_type::~receive_type() {
    // Unregistering comes first, so the router hands over no further stream while the members are
    // torn down.
    if (router_ && registration_ != 0) router_->unregister_key(key_, registration_);
    stream_ = zub_quic::stream_type();
    server_.reset();
    router_.reset();
}

void receive_type::on_stream(zub_quic::stream_type& stream) {
    if (stream_.valid()) return;  // only the first stream with this key is taken
    stream_ = std::move(stream);
    stream_.open([this] { on_closed(); }, [this](const unsigned char* bytes, unsigned n) { return on_data(bytes, n); });
    // The sender opens the stream as soon as it has it, before it has anything to send.
    if (destination_ != nullptr) qel::receive_sink::reached(*destination_);
}

unsigned receive_type::on_data(const unsigned char* bytes, unsigned n) {
    return framing_.on_data(destination_, bytes, n);
}

void receive_type::on_closed() {
    failed_ = 1;
    framing_.on_closed(destination_);
}

}  // namespace QEL_quic
