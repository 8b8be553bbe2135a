// A compressed unit as a sender hands it over: the 44-byte compressed packet header, the payload,
// then the extradata.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/codec_interface.h"

namespace qel::test {

// Builds the unit in one buffer sized for all three parts, so the sizes in the header also locate
// them: a 10-byte payload with 4 bytes of extradata gives 58 bytes, the extradata starting at 54.
inline std::vector<uint8_t> wrap_compressed_unit(uint32_t fourcc, int64_t pts, int64_t dts, bool key,
                                                 const std::vector<uint8_t>& payload,
                                                 const std::vector<uint8_t>& extradata, uint16_t sequence = 0) {
    namespace C = Processing::QEL::Codecs;
    const size_t header = C::compressed_packet_header_size;
    std::vector<uint8_t> bytes(header + payload.size() + extradata.size(), 0);
    C::compressed_packet_header h;
    h.header_size = int32_t(header);
    h.fourcc = fourcc;
    h.pts = pts;
    h.dts = dts;
    h.sequence = sequence;
    h.flags = key ? C::compressed_packet_key_frame : 0;
    // Narrowed to 32 bits, so each part must stay below 4 GiB for the header to match the buffer.
    h.payload_size = uint32_t(payload.size());
    h.extradata_size = uint32_t(extradata.size());
    C::write_compressed_packet_header(h, bytes.data());
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!payload.empty()) std::memcpy(bytes.data() + header, payload.data(), payload.size());
    if (!extradata.empty()) std::memcpy(bytes.data() + header + payload.size(), extradata.data(), extradata.size());
    return bytes;
}

}  // namespace qel::test
