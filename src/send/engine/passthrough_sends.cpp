// Application data that needs no compression by the sender: video the
// application compressed itself, planar float audio (packed into the native
// "fowt" format), compressed audio and XML metadata, each wrapped into a
// message and handed to the fan-out.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "codecs/native_audio.h"
#include "lib/xml.h"
#include "network/info_header.h"
#include "send/engine/sender.h"

namespace qel::reference::send {

namespace {

constexpr std::uint32_t fourcc_native_audio = make_fourcc('f', 'o', 'w', 't');
constexpr std::uint32_t fourcc_h264 = make_fourcc('H', '2', '6', '4');
constexpr std::uint32_t fourcc_hevc = make_fourcc('H', 'E', 'V', 'C');

// The compressed packet header's flags word: bit 0 marks a key frame.
constexpr std::size_t packet_flags_offset = 32;

// Null or malformed metadata turns into an empty string, so the frame or audio block it came with
// is still sent, just without text.
std::string usable_text(const char* metadata) {
    return metadata != nullptr && xml_is_well_formed(metadata) ? std::string(metadata) : std::string();
}

// Looks at the first block only, so that block must exist: front() on an empty list is undefined,
// and callers test has_blocks first. The flags word ends at byte 32 + 4 = 36. A first block
// shorter than that counts as no key frame, even if the next block continues the header.
bool is_key_frame(const frame_type& description) {
    const frame_part& first = description.parts.front();
    if (first.data == nullptr || first.size < static_cast<std::int32_t>(packet_flags_offset + 4)) return false;
    std::uint32_t flags = 0;
    // Copied out rather than read through a cast pointer, because the caller's block may have any
    // alignment.
    std::memcpy(&flags, first.data + packet_flags_offset, sizeof flags);
    return (flags & 1) != 0;
}

bool has_blocks(const frame_type* description) { return description != nullptr && !description->parts.empty(); }

// A text shorter than the prefix compares unequal at its terminator, so its length need not be
// known first.
bool starts_with(const char* text, std::string_view prefix) {
    return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// The transport hint (the samples' duration) and the audio info header.
bool write_audio_header(buffer_item& message, std::uint32_t fourcc, std::int32_t samples, std::int32_t channels,
                        std::int32_t sample_rate, std::int64_t timecode, std::int64_t timestamp,
                        std::string_view text) {
    // The duration is kept as a fraction instead of being divided: 1600 samples at 48000 Hz stay
    // {1600, 48000}, exactly 1/30 s.
    message.transport_hint() = {samples, sample_rate};
    audio_info info;
    info.fourcc = fourcc;
    info.samples = samples;
    info.channels = channels;
    info.sample_rate = sample_rate;
    info.timecode = timecode;
    info.timestamp = timestamp;
    info.metadata = text;
    return write_audio_info(message.info_data(), message.info_size(), 4, info);
}

}  // namespace

// The codec takes the channel count first, the reverse of the order here. Both parameters have the
// same type, so the compiler would not notice a mix-up.
std::size_t native_audio_size(std::int32_t samples, std::int32_t channels) {
    return static_cast<std::size_t>(Processing::QEL::Codecs::native_audio_capacity(channels, samples));
}

// The capacity passed on is worked out again from the same counts, so `out` must have room for
// native_audio_size(samples, channels) bytes. The result is the size the caller then gives the
// payload.
std::size_t pack_native_audio(const float* data, std::int32_t channel_stride, std::int32_t samples,
                              std::int32_t channels, std::uint8_t* out) {
    using namespace Processing::QEL::Codecs;
    return static_cast<std::size_t>(
        write_native_audio(data, channel_stride, channels, samples, out, native_audio_capacity(channels, samples)));
}

// Builds one message in one of two ways: pointing at the caller's blocks, with the holder moved
// into the message, or with the blocks copied into a pooled buffer. Returns null if a block is
// unusable, the total is too large, or the buffer or header fails. The caller receives a bare
// pointer and must adopt it.
buffer_item* sender::make_compressed_video_message(const frame_type& description, std::uint32_t fourcc,
                                                   video_quality quality, std::shared_ptr<void> holder,
                                                   bool completion_set, const std::string& text, bool flag1,
                                                   bool flag2) {
    if (description.parts.empty()) return nullptr;
    // Summed in 64 bits because each size can reach 2^31 - 1: two such blocks still fit 32 bits, a
    // third would wrap and get past the limit check below.
    std::uint64_t total = 0;
    for (const frame_part& p : description.parts) {
        // One bad block rejects the whole frame. This also makes the later casts of p.size to
        // unsigned lossless.
        if (p.data == nullptr || p.size <= 0) return nullptr;
        total += static_cast<std::uint64_t>(p.size);
    }
    if (total > UINT32_MAX) return nullptr;
    const auto info_size = video_info_size(text.size());
    // All four conditions must hold to skip the copy: copying is not forced, completion_set is
    // given, a holder exists to go with the blocks, and the total exceeds the copy limit. A total
    // equal to the limit is still copied.
    const bool in_place = !embedded_.always_copy && completion_set && holder != nullptr &&
                          total > static_cast<std::uint32_t>(embedded_.max_copy_size);
    message_ref message;
    if (in_place) {
        part_list parts;
        parts.reserve(description.parts.size());
        for (const frame_part& p : description.parts)
            parts.push_back({const_cast<std::uint8_t*>(p.data), static_cast<std::uint32_t>(p.size)});
        message = message_ref::adopt(
            buffer_item::make_with_parts(message_video, 0, info_size, parts, std::move(holder), flag1, flag2, true));
        if (!message) return nullptr;
    } else {
        // The caller may reuse its blocks once this returns: the copy is all that is kept.
        message = message_ref::adopt(
            buffer_item::make_pooled(message_video, 0, info_size, static_cast<std::uint32_t>(total), 0,
                                     quality == video_quality::high ? &high_ring_ : &low_ring_, flag1, flag2, true));
        if (!message || message->empty()) return nullptr;
        // Blocks are joined in order without gaps, so blocks of 40 and 1000 bytes give the 1040
        // bytes reserved through `total`.
        for (const frame_part& p : description.parts) {
            if (!message->append_payload(p.data, static_cast<std::uint32_t>(p.size))) return nullptr;
        }
    }
    if (!write_picture_header(*message, description, fourcc, quality, text)) return nullptr;
    // Gives up the local reference so that the message outlives this function.
    return message.detach();
}

// Sends up to two versions of one frame, high and low, in a single pack. The server's mode is
// changed before the blocks are checked, so a call that sends nothing still changes it.
void sender::send_compressed_video(std::uint32_t fourcc, const frame_type* high, std::shared_ptr<void> high_holder,
                                   const frame_type* low, std::shared_ptr<void> low_holder, bool completion_set,
                                   const char* metadata) {
    if (server_) {
        server_->stop_resend();
        // Receivers that cannot take this format see the placeholder picture instead.
        const bool zephrin = (fourcc & 0x00FFFFFFu) == (make_fourcc('Z', 'P', 'N', 0) & 0x00FFFFFFu) ||
                             (fourcc & 0x00FFFFFFu) == (make_fourcc('z', 'p', 'n', 0) & 0x00FFFFFFu);
        // The mask drops the code's top byte, so the fourth character does not matter: "ZPN2" and
        // "zpn7" both match and leave the placeholder mode alone.
        if (!zephrin) server_->start_placeholder_mode();
    }
    for (const frame_type* d : {high, low}) {
        if (d == nullptr) continue;
        log_printf(log_, log_level::trace, "%s: %dx%d @ %d/%d %s", "send_compressed_video", d->width, d->height, d->frame_rate_num,
                   d->frame_rate_den, d->field_mode == video_field_mode::progressive ? "progressive" : "interlaced");
    }
    // One missing version is fine; the other goes out alone.
    if (!has_blocks(high) && !has_blocks(low)) return;
    const std::string text = usable_text(metadata);

    // Only these two formats have their packet flags read. Frames of other formats all count as
    // key frames.
    const bool caller_coded = fourcc == fourcc_h264 || fourcc == fourcc_hevc;
    buffer_pack pack(message_video);
    const struct {
        const frame_type* description;
        std::shared_ptr<void>& holder;
        video_quality quality;
        int first_slot;
    } families[2] = {{high, high_holder, video_quality::high, 0}, {low, low_holder, video_quality::low, 2}};
    for (const auto& family : families) {
        if (!has_blocks(family.description)) continue;
        const bool key = !caller_coded || is_key_frame(*family.description);
        // High uses slots 0 and 1, low uses 2 and 3, with the key frame first in each pair: a low
        // frame that is no key frame lands in 2 + 1 = 3.
        const int slot = family.first_slot + (key ? 0 : 1);
        // The holder is copied into the call, not moved. If building fails, this slot stays null
        // and the pack is still dispatched with whatever the other version gave.
        pack.items[slot] = message_ref::adopt(make_compressed_video_message(
            *family.description, fourcc, family.quality, family.holder, completion_set, text, caller_coded, key));
    }
    dispatch(pack);
}

// Reserves a block of the largest packed size, writes the header, packs the floats straight into
// the message and then cuts the payload to the length really used.
void sender::send_audio(const float* data, std::int32_t channel_stride, std::int32_t samples, std::int32_t channels,
                        std::int32_t sample_rate, std::int64_t timecode, std::int64_t timestamp, const char* metadata) {
    log_printf(log_, log_level::trace, "%s: %d samples, %d channels @ %d Hz", "send_audio", samples, channels, sample_rate);
    // Null data is dropped even when the sample count is 0; an empty message needs a non-null
    // pointer.
    if (data == nullptr) return;
    if (samples < 0 || channels < 0) return;
    // No samples or no channels make a message without payload; counts the format cannot carry
    // (above 1024 channels or 2^20 samples) are dropped.
    const bool empty = samples == 0 || channels == 0;
    const std::size_t block = empty ? 0 : native_audio_size(samples, channels);
    // A size of 0 for non-zero counts means the format cannot hold them. The upper bound keeps the
    // cast to 32 bits below exact.
    if (!empty && (block == 0 || block > INT32_MAX)) return;
    const std::string text = usable_text(metadata);
    const auto size = static_cast<std::uint32_t>(block);
    message_ref message = message_ref::adopt(buffer_item::make_pooled(message_audio, 0, audio_info_size(text.size()),
                                                                      size, 0, &audio_ring_, false, true, true));
    if (!message) return;
    if (!write_audio_header(*message, fourcc_native_audio, samples, channels, sample_rate, timecode, timestamp, text))
        return;
    if (size > 0) {
        // The size is set twice: first to the full block, to get a pointer with room for the worst
        // case, then to what packing returned.
        std::uint8_t* out = message->set_payload_size(size);
        if (out == nullptr) return;
        // Silent channels carry no samples: the payload is usually shorter than its block.
        message->set_payload_size(
            static_cast<std::uint32_t>(pack_native_audio(data, channel_stride, samples, channels, out)));
    }
    buffer_pack pack(message_audio);
    pack.items[0] = std::move(message);
    dispatch(pack);
}

// With a holder, the data is used in place whatever its size; without one, it is copied into the
// audio ring. Unlike send_audio, a call without data bytes sends nothing.
void sender::send_compressed_audio(std::uint32_t fourcc, const compressed_audio& audio, std::shared_ptr<void> holder,
                                   const char* metadata, bool flag1) {
    log_printf(log_, log_level::trace, "%s: %d samples, %d channels @ %d Hz", "send_compressed_audio", audio.samples, audio.channels,
               audio.sample_rate);
    if (audio.data == nullptr || audio.size == 0) return;
    const std::string text = usable_text(metadata);
    const auto info_size = audio_info_size(text.size());
    message_ref message;
    if (holder != nullptr) {
        const part_list parts{{const_cast<std::uint8_t*>(audio.data), audio.size}};
        message = message_ref::adopt(
            buffer_item::make_with_parts(message_audio, 0, info_size, parts, std::move(holder), flag1, true, true));
        if (!message) return;
    } else {
        message = message_ref::adopt(
            buffer_item::make_pooled(message_audio, 0, info_size, audio.size, 0, &audio_ring_, flag1, true, true));
        if (!message || message->empty() || !message->append_payload(audio.data, audio.size)) return;
    }
    // The sample, channel and rate values go into the header as the caller gave them; the payload
    // is not read to compare them.
    if (!write_audio_header(*message, fourcc, audio.samples, audio.channels, audio.sample_rate, audio.timecode,
                            audio.timestamp, text))
        return;
    buffer_pack pack(message_audio);
    pack.items[0] = std::move(message);
    dispatch(pack);
}

// Here the text is the payload itself, so null or malformed XML ends the call, where the audio and
// video paths only leave it out.
void sender::send_metadata(const char* text, std::int64_t timecode) {
    log_printf(log_, log_level::trace, "%s: %s", "send_metadata", text != nullptr ? text : "(null)");
    if (text == nullptr || !xml_is_well_formed(text)) return;
    // The sender's capabilities go to every receiver as part of its greeting, not as a message.
    if (starts_with(text, "<qel_capabilities ")) {
        // Without a server the capabilities are dropped, as there is no greeting to add them to.
        if (server_) server_->add_connection_metadata(text, timecode, true);
        return;
    }
    const std::size_t length = std::strlen(text);
    if (length + 1 > UINT32_MAX) return;
    // The terminating zero is counted and copied along: "<a/>" makes a payload of 5 bytes.
    const auto size = static_cast<std::uint32_t>(length + 1);
    message_ref message = message_ref::adopt(
        buffer_item::make(message_metadata, 0, metadata_info_size, size, 0, !starts_with(text, "<qel_")));
    if (!message) return;
    std::uint8_t* out = message->set_payload_size(size);
    if (out == nullptr) return;
    std::memcpy(out, text, size);
    write_metadata_info(message->info_data(), message->info_size(), timecode);
    buffer_pack pack(message_metadata);
    pack.items[0] = std::move(message);
    dispatch(pack);
}

}  // namespace qel::reference::send
