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
    virtual bool begin(std::size_t total) = 0;
    // The next bytes of the accepted message. The sink may take fewer than `n`
    // (at most up to the end of the part it is filling) but at least one while
    // bytes of the message remain; the transport calls again with the rest.
    virtual std::size_t data(const void* bytes, std::size_t n) = 0;
    // All `total` bytes were handed over.
    virtual void end() = 0;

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

  protected:
    ~buffer_destination_type() = default;
};

}  // namespace QEL_quic
