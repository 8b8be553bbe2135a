// The 16-byte key at the start of every QUIC stream, which routes the stream to its receiver.
#pragma once

#include <array>
#include <cstdint>

namespace QEL_quic {

using stream_key_type = std::array<uint8_t, 16>;

// Bytes 0-3: the id's bytes in little-endian order, each XORed with the build's mask byte;
// bytes 4-15: the build's fixed bytes. Senders and receivers derive it from the stream id that
// the receiver advertises.
stream_key_type make_quic_stream_key(uint32_t id);

}  // namespace QEL_quic

using QEL_quic::make_quic_stream_key;
