#include "send/server/shared_text.h"

#include <algorithm>
#include <new>
#include <span>
#include <vector>

#include "network/scramble.h"
#include "send/server/selection.h"

namespace qel::reference::send {

std::shared_ptr<const byte_buffer> shared_text::wire_payload(const buffer_item_header& header) const {
    const buffer_item& m = *message_;
    const auto kind = static_cast<std::size_t>(scrambler_for(header.type, header.version_number()));
    static_assert(static_cast<std::size_t>(scrambler_kind::key_chain) == 1, "one wire form per scrambler");
    std::lock_guard lock(mutex_);
    if (wire_[kind]) return wire_[kind];
    try {
        auto wire = std::make_shared<byte_buffer>();
        wire->reserve(header.payload_size);
        copy_payload(m, header.payload_size, *wire);
        // The keystream scrambler runs over the info header first: scramble a
        // throw-away copy of it so the text comes out as each receiver's would.
        std::vector<std::uint8_t> info(m.info_data(),
                                       m.info_data() + std::min<std::size_t>(m.info_size(), header.info_size));
        scramble_parts(header, info, std::span(wire->data(), wire->size()));
        wire_[kind] = std::move(wire);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return wire_[kind];
}

}  // namespace qel::reference::send
