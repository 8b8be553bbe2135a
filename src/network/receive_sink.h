// The receive sink: where every receiving transport delivers the messages it
// rebuilds. The receive engine owns the object behind it; transports never
// delete through these interfaces, so they have no virtual destructor.
#pragma once

#include <cstddef>

namespace QEL_multicast {

// Fed by the UDP and multi-TCP receivers, one transport thread at a time. The
// UDP receiver class names it `receive::buffer_destination_t`.
class buffer_destination_t {
  public:
    // A message of `total` bytes (12 + info size + payload size) starts. False
    // refuses it: the transport skips its bytes and calls neither data nor end.
    // A message the transport gives up after begin (the sink took nothing, or
    // threw) gets no end either: the next begin starts afresh.
    virtual bool begin(std::size_t total) = 0;
    // The next bytes of the accepted message. The sink may take fewer than `n`
    // (at most up to the end of the part it is filling) but at least one while
    // bytes of the message remain; the transport calls again with the rest.
    virtual std::size_t data(const void* bytes, std::size_t n) = 0;
    // All `total` bytes were handed over.
    virtual void end() = 0;
    // The transport stopped receiving for good because one of its threads
    // failed; nothing more arrives through it. Runs on that transport thread,
    // which the sink must not join from here.
    virtual void transport_failed() {}
    // The stream's sender reached this transport, with or without a message:
    // its hello came (UDP unicast), or its connection (multi-TCP). Runs on the
    // transport's thread, perhaps many times.
    virtual void sender_reached() {}

  protected:
    ~buffer_destination_t() = default;
};

}  // namespace QEL_multicast

namespace QEL_quic {

// Fed by the QUIC receiver; the QUIC receiver class names it
// `receive_type::buffer_destination_type`. `end(false)` means the stream closed
// before the announced bytes arrived: the sink drops the partial message.
// After a refused begin no end follows.
class buffer_destination_type {
  public:
    virtual bool begin(std::size_t total) = 0;
    virtual std::size_t data(const void* bytes, std::size_t n) = 0;
    virtual void end(bool complete) = 0;
    // The sender's stream with this sink's key arrived, with or without a
    // message. Runs on the QUIC worker that routed it.
    virtual void sender_reached() {}

  protected:
    ~buffer_destination_type() = default;
};

}  // namespace QEL_quic

// Feeding a sink, the same for every transport. A sink call that throws (no
// memory for the message, a failing handler behind the sink) costs the message
// it was fed and nothing else: a throwing begin counts as a refusal, a throwing
// data or end as a sink that gave the message up. The transport goes on with
// the next message; nothing escapes to its thread.
namespace qel::receive_sink {

template <typename Sink>
bool begin(Sink& sink, std::size_t total) noexcept {
    try {
        return sink.begin(total);
    } catch (...) {
        return false;
    }
}

// Hands over n bytes, calling data until the sink has taken them all. False
// when it threw, took nothing or claimed more than it was given: a sink that
// takes nothing would hold the transport thread forever.
template <typename Sink>
bool feed(Sink& sink, const void* bytes, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (n > 0) {
        std::size_t taken = 0;
        try {
            taken = sink.data(p, n);
        } catch (...) {
            return false;
        }
        if (taken == 0 || taken > n) return false;
        p += taken;
        n -= taken;
    }
    return true;
}

// end(), or end(complete) on the QUIC sink; false when it threw.
template <typename Sink, typename... Complete>
bool end(Sink& sink, Complete... complete) noexcept {
    try {
        sink.end(complete...);
        return true;
    } catch (...) {
        return false;
    }
}

// Tells the sink that its sender reached the transport; one that throws
// misses the news and nothing else.
template <typename Sink>
void reached(Sink& sink) noexcept {
    try {
        sink.sender_reached();
    } catch (...) {}
}

// One whole message of `total` bytes into a UDP or TCP sink: begin, the bytes
// of each piece in order, end. `for_each_piece(feed)` calls feed(bytes, n) for
// each piece and returns false as soon as feed does. True when the message
// reached its end; a message given up after begin gets no end.
template <typename ForEachPiece>
bool deliver(QEL_multicast::buffer_destination_t& sink, std::size_t total, ForEachPiece&& for_each_piece) noexcept {
    if (!begin(sink, total)) return false;
    const bool fed = for_each_piece([&sink](const void* bytes, std::size_t n) { return feed(sink, bytes, n); });
    return fed && end(sink);
}

}  // namespace qel::receive_sink
