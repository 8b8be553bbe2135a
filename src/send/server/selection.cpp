/*
 * Picks what one receiver gets out of a pack and turns that choice into an item ready for a
 * transport. select_message weighs the pack against the receiver's state and the sender's settings
 * and fills a selection; prepare_item then takes over its message reference, copies the headers
 * through adapt_header, writes the video quality fields and has the copies finalized. An empty
 * message reference in the selection is how the first step tells the second that nothing goes out.
 */
#include "send/server/selection.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "lib/recycle_pool.h"

namespace qel::reference::send {

namespace {

// The value that loading the four characters on a little-endian machine gives: H (0x48) in the
// lowest byte, then E (0x45), V (0x56) and C (0x43) on top. info_fourcc can therefore compare it
// with the first four bytes of an info header as they lie in memory.
constexpr std::uint32_t fourcc_hevc = 0x43564548;  // "HEVC"
// Receivers older than 4.2.0 cannot decode HEVC that the application sent.
constexpr std::int32_t last_sdk_without_hevc = 40199;
// Offsets of the per-receiver fields in a video info header.
constexpr std::size_t video_quality_offset = 28;
// Eight bytes are written here, so prepare_item wants an info header of at least 32 + 8 = 40 bytes
// before it writes either field.
constexpr std::size_t video_quality_timestamp_offset = 32;

// Every item carries copies of its message's headers. They come from a pool of
// their own, each block at least this large, so that a block freed by one
// message serves the next whatever the size of its info header: the fan-out
// then allocates nothing per receiver once warm.
constexpr std::size_t copy_block_floor = 256;
recycle_pool copy_pool;

// The pool is attached only while the buffer has no storage. A 12-byte header asks for 256 bytes,
// a 1000-byte text for 1000. prepare_item catches a failed allocation from here.
void reserve_copy(byte_buffer& copy, std::size_t size) {
    if (copy.capacity() == 0) copy = byte_buffer(&copy_pool);
    copy.reserve(std::max(size, copy_block_floor));
}

std::uint32_t info_fourcc(const buffer_item& m) {
    std::uint32_t code = 0;
    if (m.info_size() >= sizeof code) std::memcpy(&code, m.info_data(), sizeof code);
    return code;
}

// The first match wins, and a receiver's flag counts only when the sender has that transport
// enabled; otherwise the control connection serves. When by_multicast comes back true the returned
// transport does not matter, because the callers then send the receiver no message of its own.
item_transport choose_transport(bool multicast, bool unicast, bool tcp, bool quic, const send_transports& enabled,
                                bool& by_multicast) {
    by_multicast = enabled.multicast && multicast;
    if (by_multicast) return item_transport::control;
    if (enabled.unicast && unicast) return item_transport::udp_unicast;
    if (enabled.tcp && tcp) return item_transport::multi_tcp;
    if (enabled.rudp && quic) return item_transport::quic;
    return item_transport::control;
}

void select_video(const buffer_pack& pack, receiver_state& state, const send_transports& transports, bool force,
                  const placeholder_source& placeholder, selection& out) {
    if (!state.video_enabled) return;
    const int pair = state.quality == video_quality::high ? 0 : 2;
    buffer_item* key = pack.items[pair].get();
    buffer_item* delta = pack.items[pair + 1].get();
    // Slots 0 and 1 hold the high-quality key and delta pictures, slots 2 and 3 the other
    // quality's. A receiver that waits for a key frame gets that or nothing; any other prefers the
    // delta and falls back on the key.
    buffer_item* m = state.keyframe_required ? key : (delta != nullptr ? delta : key);
    message_ref chosen = message_ref::share(m);

    // A withheld picture can still end the wait for a key frame further down, whereas the drop for
    // versions up to 2 leaves that wait standing.
    bool withheld = false;
    bool forced_away = false;  // a forced pack for a receiver that waits for real pictures
    if (chosen) {
        if (state.video_version <= 2) {
            chosen.reset();
        } else if (chosen->flag1() != 0) {
            if (state.video_version <= 4) {
                chosen.reset();
                withheld = true;
            } else if (force) {
                chosen.reset();
                forced_away = true;
            }
        } else if (force && state.video_version >= 5) {
            chosen.reset();
            forced_away = true;
        }
        // sdk_version packs three parts into one number: 4.1.99 gives 40199 and counts as too old,
        // 4.2.0 gives 40200 and passes. A receiver that has reported none stands at 0 and counts
        // as old.
        if (chosen && !force && chosen->flag1() != 0 && info_fourcc(*chosen) == fourcc_hevc &&
            state.sdk_version <= last_sdk_without_hevc) {
            if (chosen->flag2() != 0) {
                chosen = placeholder ? placeholder(state.quality == video_quality::high) : message_ref();
            } else {
                chosen.reset();
                withheld = true;
            }
        }
    }

    if (!forced_away) {
        if (force) {
            out.transport = item_transport::control;
        } else {
            bool by_multicast = false;
            out.transport = choose_transport(state.video_multicast, state.video_unicast, state.video_tcp,
                                             state.video_quic, transports, by_multicast);
            if (by_multicast) chosen.reset();  // the receiver takes the multicast group
        }
        // The wait ends only if this pack had a key picture and one was chosen or withheld. A
        // multicast receiver lost its choice just above, so it goes on waiting unless the picture
        // was withheld.
        if (state.keyframe_required && key != nullptr && (chosen || withheld)) state.keyframe_required = false;
    }
    state.resend_requested = false;
    out.message = std::move(chosen);
    out.version = state.video_version;
    out.stream_index = video_stream_of(state.quality);
    out.quality_timestamp = state.quality_timestamp;
}

// Version 1 gets no audio, versions 2 and 3 only messages without flag1, version 4 both. Under
// multicast the message stays empty.
void select_audio(const buffer_pack& pack, receiver_state& state, const send_transports& transports, selection& out) {
    if (!state.audio_enabled) return;
    buffer_item* m = pack.items[0].get();
    if (m == nullptr || state.audio_version <= 1) return;
    if (m->flag1() != 0 && state.audio_version <= 3) return;
    bool by_multicast = false;
    out.transport = choose_transport(state.audio_multicast, state.audio_unicast, state.audio_tcp, state.audio_quic,
                                     transports, by_multicast);
    if (by_multicast) return;
    out.message = message_ref::share(m);
    out.version = state.audio_version;
}

}  // namespace

selection select_message(const buffer_pack& pack, receiver_state& state, const send_transports& transports, bool force,
                         const placeholder_source& placeholder) {
    selection out;
    switch (pack.kind) {
        case message_video:
            select_video(pack, state, transports, force, placeholder, out);
            break;
        case message_audio:
            select_audio(pack, state, transports, out);
            break;
        case message_metadata: {
            buffer_item* m = pack.items[0].get();
            if (m == nullptr || (!state.metadata_enabled && m->flag0() != 0)) break;
            out.message = message_ref::share(m);
            out.version = state.metadata_version;
            break;
        }
        default:
            break;
    }
    return out;
}

// With size 10 and pieces of 6 and 8 bytes, the first pass copies 6 and the second min(8, 10 - 6)
// = 4. The size set at the end is what was really copied.
void copy_payload(const buffer_item& m, std::uint32_t size, byte_buffer& to) {
    assert(to.capacity() >= size && "the caller made room for the payload");
    std::uint32_t copied = 0;
    for (std::uint32_t i = 0; copied < size; ++i) {
        const std::uint8_t* piece = m.payload_data(i);
        const std::uint32_t n = std::min(m.payload_size(i), size - copied);
        if (piece == nullptr || n == 0) break;
        std::memcpy(to.data() + copied, piece, n);
        copied += n;
    }
    to.set_size(copied);
}

void adapt_header(send_item& item, std::int32_t version, bool with_payload) {
    const buffer_item& m = *item.message;
    buffer_item_header header = m.header();
    if (header.type == message_metadata && with_payload) {
        reserve_copy(item.payload_copy, header.payload_size);
        copy_payload(m, header.payload_size, item.payload_copy);
    }
    reserve_copy(item.info_copy, m.info_size());
    item.info_copy.assign(m.info_data(), m.info_size());
    // The version is only ever lowered: a version 5 message goes to a version 3 receiver as 3,
    // while a receiver version of 6 or 0 leaves it at 5. The scrambled bit shares the field and
    // has to be carried over.
    if (version >= 1 && version < header.version_number())
        header.version = static_cast<std::uint16_t>((header.version & buffer_item_header::scrambled_bit) |
                                                    static_cast<std::uint16_t>(version));
    reserve_copy(item.header_copy, sizeof header);
    item.header_copy.resize(sizeof header);
    header.to_bytes(item.header_copy.data());
}

item_ptr prepare_item(selection&& chosen, const shared_text* text) {
    if (!chosen.message) return nullptr;
    if (chosen.message->header().type > message_metadata) return nullptr;
    item_ptr item = make_send_item();
    if (!item) return nullptr;
    item->message = std::move(chosen.message);
    buffer_item* m = item->message.get();
    item->stream_index = chosen.stream_index;
    item->quality_timestamp = chosen.quality_timestamp;
    item->prepared = 1;
    // A message already scrambled keeps the copy path, which leaves it as it is.
    const bool shared = text != nullptr && text->message() == m && m->header().type == message_metadata &&
                        !m->header().scrambled();
    try {
        adapt_header(*item, chosen.version, !shared);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (shared) {
        // Read before finalize_header scrambles the copy: the form depends on the adapted version.
        item->shared_payload = text->wire_payload(buffer_item_header::from_bytes(item->header_copy.data()));
        if (!item->shared_payload) return nullptr;
    }
    if (m->header().type == message_video && item->info_copy.size() >= video_quality_timestamp_offset + 8) {
        const auto quality = static_cast<std::int32_t>(item->stream_index);
        std::memcpy(item->info_copy.data() + video_quality_offset, &quality, 4);
        std::memcpy(item->info_copy.data() + video_quality_timestamp_offset, &item->quality_timestamp, 8);
    }
    // The quality fields must be in the info copy by now: this call scrambles the copies, and a
    // later write would land in scrambled bytes.
    m->finalize_header(&item->header_copy, &item->info_copy, &item->payload_copy);
    item->transport = chosen.transport;
    return item;
}

}  // namespace qel::reference::send
