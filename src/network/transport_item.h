// One message on its way to one receiver, and the byte ranges it goes out as.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "network/buffer_item.h"
#include "network/info_header.h"
#include "network/message_ref.h"

namespace qel::reference {

using iovec_list = std::vector<iovec>;

// Which of a sender's streams an item belongs to. A video item's value is the
// quality written into its receiver's copy of the info header.
enum class item_stream : std::int32_t { low_video = 0, high_video = 1, audio_or_metadata = 2 };
static_assert(static_cast<std::int32_t>(item_stream::low_video) == static_cast<std::int32_t>(video_quality::low) &&
              static_cast<std::int32_t>(item_stream::high_video) == static_cast<std::int32_t>(video_quality::high));

constexpr item_stream video_stream_of(video_quality quality) {
    return quality == video_quality::high ? item_stream::high_video : item_stream::low_video;
}

// How an item reaches its receiver. The values order the send server's
// per-transport lists (the first three, the ones with a packetizer).
enum class item_transport : std::int32_t {
    udp_unicast = 0,
    multi_tcp = 1,
    quic = 2,
    control = 3,  // the receiver's own connection
};

struct send_item {
    message_ref message;
    item_stream stream_index = item_stream::low_video;
    std::int64_t quality_timestamp = 0;
    std::uint8_t prepared = 0;   // the copies are complete and scrambled
    item_transport transport = item_transport::control;
    byte_buffer header_copy;     // this receiver's 12-byte header, adapted and scrambled
    byte_buffer info_copy;       // this receiver's info header
    byte_buffer payload_copy;    // metadata only: this receiver's scrambled text
    // Metadata only, instead of a copy of its own: the scrambled text shared by
    // every receiver whose header scrambles it alike (a stored text that every
    // receiver gets), so that an item pins a reference, not the bytes.
    std::shared_ptr<const byte_buffer> shared_payload;

    // The serialised message as ranges into the item's copies and the message's
    // own storage: header, info header, payload. A copy is used when it is not
    // empty, then the shared payload when there is one. Lengths follow the chosen header but never run past what a buffer
    // holds; payload pieces stop at the first null or empty one. `out` is
    // cleared and refilled, so a caller that keeps it allocates nothing.
    static void to_iovec(const send_item& item, iovec_list& out);
    static iovec_list to_iovec(const send_item& item);
};

// Blocks for send records.
extern recycle_pool send_item_pool;

}  // namespace qel::reference
