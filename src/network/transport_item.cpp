/*
 * Describes one queued item as byte ranges for a scatter write. The ranges point into the item,
 * its shared payload and its message, so these must stay alive and unchanged while the list is in
 * use. The header is chosen first because its size fields limit the info header and a copied or
 * shared payload.
 */
#include "network/transport_item.h"

#include <algorithm>

#include "lib/recycle_pool.h"

namespace qel::reference {

recycle_pool send_item_pool;

void send_item::to_iovec(const send_item& item, iovec_list& out) {
    out.clear();
    buffer_item* m = item.message.get();
    // A copy shorter than the header structure counts as absent, which keeps from_bytes from
    // reading past its end.
    const bool own_header = item.header_copy.size() < sizeof(buffer_item_header);
    if (own_header && m == nullptr) return;
    const std::uint8_t* header_bytes =
        own_header ? reinterpret_cast<const std::uint8_t*>(&m->header()) : item.header_copy.data();
    const auto header = buffer_item_header::from_bytes(header_bytes);
    out.push_back({const_cast<std::uint8_t*>(header_bytes), sizeof(buffer_item_header)});

    if (item.info_copy.size() != 0) {
        out.push_back({const_cast<std::uint8_t*>(item.info_copy.data()),
                       std::min<std::size_t>(header.info_size, item.info_copy.size())});
    } else if (m != nullptr) {
        out.push_back({m->info_data(), std::min(header.info_size, m->info_size())});
    }

    if (item.payload_copy.size() != 0) {
        out.push_back({const_cast<std::uint8_t*>(item.payload_copy.data()),
                       std::min<std::size_t>(header.payload_size, item.payload_copy.size())});
        // Stopping here keeps the message's own pieces from being appended after the copy, which
        // would send a second payload.
        return;
    }
    if (item.shared_payload && item.shared_payload->size() != 0) {
        out.push_back({const_cast<std::uint8_t*>(item.shared_payload->data()),
                       std::min<std::size_t>(header.payload_size, item.shared_payload->size())});
        return;
    }
    if (m == nullptr) return;
    for (std::uint32_t i = 0;; ++i) {
        std::uint8_t* data = m->payload_data(i);
        const std::uint32_t size = m->payload_size(i);
        if (data == nullptr || size == 0) break;
        out.push_back({data, size});
    }
}

iovec_list send_item::to_iovec(const send_item& item) {
    iovec_list out;
    to_iovec(item, out);
    return out;
}

}  // namespace qel::reference
