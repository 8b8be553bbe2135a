// One message on its way to one receiver, and the byte ranges it goes out as.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "network/buffer_item.h"
#include "network/message_ref.h"

namespace qel::reference {

using iovec_list = std::vector<iovec>;

struct send_item {
    message_ref message;
    std::int32_t stream_index = 0;  // 0 low-quality video, 1 high-quality video, 2 audio or metadata
    std::int64_t quality_timestamp = 0;
    std::uint8_t prepared = 0;   // the copies are complete and scrambled
    std::int32_t transport = 3;  // 0 UDP unicast, 1 multi-TCP, 2 QUIC, 3 control connection
    byte_buffer header_copy;     // this receiver's 12-byte header, adapted and scrambled
    byte_buffer info_copy;       // this receiver's info header
    byte_buffer payload_copy;    // metadata only: this receiver's scrambled text

    // The serialised message as ranges into the item's copies and the message's
    // own storage: header, info header, payload. A copy is used when it is not
    // empty. Lengths follow the chosen header but never run past what a buffer
    // holds; payload pieces stop at the first null or empty one. `out` is
    // cleared and refilled, so a caller that keeps it allocates nothing.
    static void to_iovec(const send_item& item, iovec_list& out);
    static iovec_list to_iovec(const send_item& item);
};

// Blocks for send records.
extern recycle_pool send_item_pool;

}  // namespace qel::reference
