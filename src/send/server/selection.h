// Which message of a pack one receiver gets, by which transport, and the
// receiver's own adapted and scrambled copy of its headers.
//
// The shared message is never changed: each receiver gets its own 12-byte
// header (version lowered to what it reads), its own info header (its quality
// and quality timestamp written in for video) and, for metadata, its own copy
// of the text, each scrambled for it. Payload bytes of video and audio are not
// copied, nor those of a stored text that every receiver gets alike: the item
// refers to its shared scrambled form.
//
// `select_message` runs under the connection's state mutex and may change
// `keyframe_required` and `resend_requested`; `prepare_item` runs after it is
// released.
#pragma once

#include <cstdint>
#include <functional>

#include "network/buffer_item.h"
#include "network/buffer_pack.h"
#include "send/server/item_handles.h"
#include "send/server/receiver_state.h"
#include "send/server/shared_text.h"

namespace qel::reference::send {

// The sender's transport settings.
struct send_transports {
    bool multicast = false;
    bool unicast = false;
    bool tcp = false;
    bool rudp = false;
};

struct selection {
    message_ref message;  // none: nothing goes to this receiver
    item_transport transport = item_transport::control;
    std::int32_t version = 0;  // the receiver's version of the message's type
    item_stream stream_index = item_stream::audio_or_metadata;
    std::int64_t quality_timestamp = 0;
};

// The server's placeholder picture of one quality (a new reference, or none).
using placeholder_source = std::function<message_ref(bool high)>;

// Message flags on the send side: flag0 marks optional messages (dropped for a
// receiver that disabled the stream), flag1 caller-compressed H.264/HEVC video
// or compressed audio, flag2 a key frame.
selection select_message(const buffer_pack& pack, receiver_state& state, const send_transports& transports, bool force,
                         const placeholder_source& placeholder);

// Fills `to`, which has room for `size` bytes, with the first `size` bytes of
// the message's payload, taken piece by piece; fewer when the pieces end first.
void copy_payload(const buffer_item& m, std::uint32_t size, byte_buffer& to);

// Copies the message's header, info header and (metadata, unless
// `with_payload` is false) payload into the item and lowers the copied
// header's version to `version` when that is older than the message's (and at
// least 1).
void adapt_header(send_item& item, std::int32_t version, bool with_payload = true);

// Builds the item for a selection: adapted, the quality fields written for
// video, scrambled. When the chosen message is `text`'s, the item refers to
// its shared wire form instead of copying the text. Null when there is
// nothing to send or memory runs out.
item_ptr prepare_item(selection&& chosen, const shared_text* text = nullptr);

}  // namespace qel::reference::send
