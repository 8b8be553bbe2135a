// The video send path of a send handle: each frame the application gives is
// classified by its FourCC, checked, given its defaults, paced, stamped and
// handed to the engine on the caller's thread or through the slots.
//
// Lock order: state_lock alone (the key-frame check, which may change the
// server's stored capabilities under it: the server reports to the context
// with none of its own locks held), then a pacer's mutex
// alone, then video_lock, a worker's idle wait, a slot's mutex and, inside
// it, a rate controller's lock and completion_lock.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "codecs/codec_interface.h"
#include "codecs/zephrin/decoder.h"
#include "codecs/zephrin/rate_control.h"
#include "lib/frame_records.h"
#include "send/exports/send_context.h"

namespace {

using qel::reference::colorspace_type;
using qel::reference::field_mode_from_exported;
using qel::reference::video_field_mode;
using qel::reference::send::frame_part;
using qel::reference::send::frame_type;
using qel::reference::send::make_fourcc;

// Every compressed frame begins with the codec framework's packet header.
using Processing::QEL::Codecs::compressed_packet_flags_offset;
using Processing::QEL::Codecs::compressed_packet_fourcc_offset;
using Processing::QEL::Codecs::compressed_packet_header_size;
using Processing::QEL::Codecs::compressed_packet_key_frame;
using Processing::QEL::Codecs::load_packet_u32;
using Processing::QEL::Codecs::store_packet_sequence;
// Part sizes are signed.
constexpr auto packet_header_size = static_cast<std::int32_t>(compressed_packet_header_size);

// Proxy-stream frames from the application are held to the proxy's size.
constexpr std::int32_t low_family_max_size = 640;

// How long a receiver may wait for a key frame it asked for.
constexpr std::int64_t keyframe_limit_high_ns = 100'000'000;
constexpr std::int64_t keyframe_limit_low_ns = 150'000'000;
constexpr char keyframe_warning[] = "I-Frame insertion must occur in less than 100 ms to be QEL|JW compliant\n";
static_assert(sizeof keyframe_warning - 1 == 72);

// One row of the table that turns an application's FourCC into the engine's code and, for
// compressed codes, the stream it belongs to: high, or the low proxy stream.
struct format_entry {
    std::uint32_t fourcc;
    colorspace_type code;
    bool high_family;  // meaningful for compressed codes only
};

// The case of a compressed FourCC picks the stream: ZPN2 and zpn2 share a code but go through
// different slots, clocks, pacers and rate controllers. UYVA and PA16 share a code with their
// forms without alpha, so send_video_frame looks at the FourCC again to find the alpha plane.
constexpr format_entry formats[] = {
    {make_fourcc('U', 'Y', 'V', 'Y'), colorspace_type::uyvy, true},
    {make_fourcc('U', 'Y', 'V', 'A'), colorspace_type::uyvy, true},
    {make_fourcc('B', 'G', 'R', 'A'), colorspace_type::bgra, true},
    {make_fourcc('B', 'G', 'R', 'X'), colorspace_type::bgrx, true},
    {make_fourcc('R', 'G', 'B', 'A'), colorspace_type::rgba, true},
    {make_fourcc('R', 'G', 'B', 'X'), colorspace_type::rgbx, true},
    {make_fourcc('I', '4', '2', '0'), colorspace_type::i420, true},
    {make_fourcc('Y', 'V', '1', '2'), colorspace_type::yv12, true},
    {make_fourcc('N', 'V', '1', '2'), colorspace_type::nv12, true},
    {make_fourcc('P', '2', '1', '6'), colorspace_type::p216, true},
    {make_fourcc('P', 'A', '1', '6'), colorspace_type::p216, true},
    {make_fourcc('Z', 'P', 'N', '0'), colorspace_type::zpn0, true},
    {make_fourcc('z', 'p', 'n', '0'), colorspace_type::zpn0, false},
    {make_fourcc('Z', 'P', 'N', '2'), colorspace_type::zpn2, true},
    {make_fourcc('z', 'p', 'n', '2'), colorspace_type::zpn2, false},
    {make_fourcc('Z', 'P', 'N', '7'), colorspace_type::zpn7, true},
    {make_fourcc('z', 'p', 'n', '7'), colorspace_type::zpn7, false},
    {make_fourcc('H', '2', '6', '4'), colorspace_type::h264, true},
    {make_fourcc('h', '2', '6', '4'), colorspace_type::h264, false},
    {make_fourcc('H', 'E', 'V', 'C'), colorspace_type::hevc, true},
    {make_fourcc('h', 'e', 'v', 'c'), colorspace_type::hevc, false},
    {make_fourcc('A', '2', '6', '4'), colorspace_type::a264, true},
    {make_fourcc('a', '2', '6', '4'), colorspace_type::a264, false},
    {make_fourcc('A', 'E', 'V', 'C'), colorspace_type::aevc, true},
    {make_fourcc('a', 'e', 'v', 'c'), colorspace_type::aevc, false},
};

std::optional<format_entry> format_of(std::uint32_t fourcc) {
    for (const format_entry& entry : formats)
        if (entry.fourcc == fourcc) return entry;
    return std::nullopt;
}

// These three tests rest on the order of colorspace_type: uncompressed codes below zpn0, Zephrin
// codes from zpn0 to zpn7, and the codes the application encodes itself from h264 up. A new code
// put in the wrong place would take the wrong path through send_video_frame.
bool is_compressed(colorspace_type code) { return code >= colorspace_type::zpn0; }
bool is_zephrin(colorspace_type code) { return code >= colorspace_type::zpn0 && code <= colorspace_type::zpn7; }
bool is_caller_coded(colorspace_type code) { return code >= colorspace_type::h264; }

// The size is tested first because the flags are read at a fixed offset in the packet header; a
// part too short for the header counts as no key frame.
bool is_key_frame(const frame_part& first) {
    return first.size >= packet_header_size &&
           (load_packet_u32(first.data + compressed_packet_flags_offset) & compressed_packet_key_frame) != 0;
}

// Both arrays must be present; with either one missing, the scatter list is ignored and the
// frame's own data pointer is used instead.
bool has_scatter_blocks(const frame_scatter* scatter) {
    return scatter != nullptr && scatter->blocks != nullptr && scatter->block_sizes != nullptr;
}

// The blocks of a compressed frame, up to the first null or empty one. Null
// when the blocks add up to more than a message can carry.
std::optional<std::vector<frame_part>> compressed_parts(const QELlib_video_frame_v2_t& frame,
                                                        const frame_scatter* scatter, std::uint32_t& total) {
    std::vector<frame_part> parts;
    std::int64_t sum = 0;
    if (has_scatter_blocks(scatter)) {
        for (const std::span<const std::uint8_t> block : qel::reference::send::scatter_blocks(scatter)) {
            parts.push_back({block.data(), static_cast<std::int32_t>(block.size())});
            // The full block size goes into the 64-bit sum, so a block too big for the 32-bit part
            // size fails the check below instead of passing with a cut-off size.
            sum += static_cast<std::int64_t>(block.size());
        }
    } else if (frame.data != nullptr && frame.stride_or_size > 0) {
        // For a compressed frame stride_or_size is a byte count. A null pointer or a count of zero
        // or less leaves the list empty, which send_video_frame refuses.
        parts.push_back({frame.data, frame.stride_or_size});
        sum = frame.stride_or_size;
    }
    // Two blocks of 1,500,000,000 bytes add up to 3,000,000,000, above the limit of 2,147,483,647,
    // so the frame is refused and total stays as it was.
    if (sum > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    total = static_cast<std::uint32_t>(sum);
    return parts;
}

// The proxy stream's picture limit, and the packet header every H.264 and
// HEVC frame must begin with.
bool caller_coded_frame_usable(const frame_type& description, bool high_family) {
    // Each side is held to the limit on its own and only on the low stream: 640x360 passes and
    // 1280x720 does not.
    if (!high_family && (description.width > low_family_max_size || description.height > low_family_max_size))
        return false;
    // The list must not be empty here; send_video_frame makes sure of that before it calls.
    const frame_part& first = description.parts.front();
    // The first part alone must hold the whole header, because its fields are read and written at
    // fixed offsets and not pieced together from two blocks.
    if (description.total_size < compressed_packet_header_size || first.size < packet_header_size) return false;
    const std::uint32_t coded = load_packet_u32(first.data + compressed_packet_fourcc_offset);
    // The header names the coding and not the stream, so A264, AEVC and lower-case frames are held
    // to these two upper-case values as well.
    return coded == make_fourcc('H', '2', '6', '4') || coded == make_fourcc('H', 'E', 'V', 'C');
}

// Bytes per line of a picture without padding; 0 when that is no 32-bit count.
std::int32_t default_stride(colorspace_type code, std::int32_t width) {
    // A 1920-wide UYVY or P216 picture gets 3840, NV12 gets 1920 and BGRA 7680. The product is
    // formed in 64 bits, so a width of 600,000,000 at 4 bytes gives 2,400,000,000 and then 0
    // instead of overflowing; a zero or negative width gives 0 too.
    std::int64_t bytes_per_pixel = 4;
    if (code == colorspace_type::uyvy || code == colorspace_type::p216) bytes_per_pixel = 2;
    if (code == colorspace_type::i420 || code == colorspace_type::yv12 || code == colorspace_type::nv12)
        bytes_per_pixel = 1;
    const std::int64_t stride = bytes_per_pixel * width;
    return stride > 0 && stride <= INT32_MAX ? static_cast<std::int32_t>(stride) : 0;
}

// Keeps values doubled for fields in range: a rate numerator of 2,000,000,000 times 2 becomes
// 2,147,483,647 and not a negative number.
std::int32_t saturated(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// Watches how soon a requested key frame goes out. A request still open past its limit prints the
// warning once and turns on the sender's q_change_slow. A key frame that comes late closes the
// request but leaves the warned state on; only a later request met in time, on either stream, ends
// it.
void qellib_send_context::check_keyframe_timing(colorspace_type code, bool high_family, const frame_part& first) {
    std::lock_guard lock(state_lock);
    bool& required = high_family ? keyframe_required_high : keyframe_required_low;
    if (is_zephrin(code)) {
        // Every Zephrin frame is a key frame; nobody waits on this.
        required = false;
        return;
    }
    const std::int64_t since = high_family ? keyframe_request_time_high : keyframe_request_time_low;
    const std::int64_t limit = high_family ? keyframe_limit_high_ns : keyframe_limit_low_ns;
    // Nothing is late until a first key frame has been counted on either stream. After that a high
    // request 120 ms old is late, while a low one of the same age still has 30 ms.
    const bool late =
        required && (keyframes_sent_low != 0 || keyframes_sent_high != 0) && wall_clock_ns() - since > limit;
    if (late && !keyframe_warned) {
        (void)!::write(2, keyframe_warning, sizeof keyframe_warning - 1);
        keyframe_warned = true;
        sender->set_q_change_slow(true);
    }
    if (is_key_frame(first)) {
        if (required) {
            if (!late && keyframe_warned) {
                keyframe_warned = false;
                sender->set_q_change_slow(false);
            }
            required = false;
            raise_counter_locked();
        }
        ++(high_family ? keyframes_sent_high : keyframes_sent_low);
    }
}

// Callback and opaque pointer change together under the lock, so a sender cannot pair one with the
// other's older value. Each async frame copies the pair when it is posted, so a change here
// reaches only frames sent later.
void qellib_send_context::set_video_async_completion(void* opaque, video_async_completion_callback callback) {
    std::unique_lock lock(completion_lock);
    completion = {callback, opaque};
}

// Asks the controller of the frame's own stream, the one send_video_frame feeds with Zephrin frame
// sizes. A null frame, an unknown FourCC and the codes without a controller all give -1.
std::int32_t qellib_send_context::get_q_factor(const QELlib_video_frame_v2_t* frame) {
    if (frame == nullptr) return -1;
    const std::optional<format_entry> format = format_of(frame->fourcc);
    if (!format || !is_zephrin(format->code)) return -1;
    return Processing::QEL::Codecs::zephrin_rate_control_quality(format->high_family ? &rate_control_high
                                                                                     : &rate_control_low);
}

// A bad frame is not turned away at once: to_send goes false and the call carries on, so the frame
// is still paced, still passes through its clock and still waits for earlier work. Only the
// hand-over is skipped. A null frame is a request to flush.
void qellib_send_context::send_video_frame(const QELlib_video_frame_v2_t* given, const frame_scatter* scatter,
                                           bool async) {
    if (given == nullptr) {
        flush();
        return;
    }
    const QELlib_video_frame_v2_t& frame = *given;
    frame_type description;
    bool to_send = true;

    const std::optional<video_field_mode> field_mode = field_mode_from_exported(frame.frame_format);
    if (field_mode)
        description.field_mode = *field_mode;
    else
        to_send = false;
    // A single field has half of the picture's lines, so f turns its height into the full height
    // and a frame rate into a field rate: 540 lines become 1080, and 30000/1001 becomes
    // 60000/1001.
    const std::int32_t f = is_single_field(description.field_mode) ? 2 : 1;

    const std::optional<format_entry> format = format_of(frame.fourcc);
    if (!format) to_send = false;
    // An unknown FourCC stands in as UYVY, which sends the refused frame down the uncompressed
    // path with all its waits.
    const colorspace_type code = format ? format->code : colorspace_type::uyvy;
    const bool compressed = is_compressed(code);
    const bool high_family = format ? format->high_family : true;

    description.width = frame.width;
    description.height = frame.height;
    std::vector<frame_part> parts;
    if (compressed) {
        std::optional<std::vector<frame_part>> found = compressed_parts(frame, scatter, description.total_size);
        if (found) parts = std::move(*found);
        if (parts.empty()) to_send = false;
        // Set before the check below, which reads the first part through the description.
        description.parts = parts;
        if (to_send && is_caller_coded(code)) to_send = caller_coded_frame_usable(description, high_family);
        // Comes last because it reads the first part and may close a pending request: a refused
        // frame must not count as the key frame a receiver waits for.
        if (to_send) check_keyframe_timing(code, high_family, parts.front());
    } else {
        description.data = frame.data;
        description.stride = frame.stride_or_size;
    }

    description.aspect_ratio = frame.aspect_ratio;
    // With f, a 1920x540 field gives 1920/1080, about 1.78, the same as the full frame. The lower
    // bounds of 1 keep a zero or negative size from dividing by zero or giving a ratio of no use.
    if (description.aspect_ratio == 0)
        description.aspect_ratio = static_cast<float>(std::max(frame.width, 1)) /
                                   static_cast<float>(std::max(static_cast<std::int64_t>(f) * frame.height, 1L));
    if (!compressed && description.stride == 0) {
        description.stride = default_stride(code, frame.width);
        if (description.stride == 0) to_send = false;
    }
    description.frame_rate_num = frame.frame_rate_num;
    description.frame_rate_den = frame.frame_rate_den;
    // Both halves are replaced together, since one without the other is no rate: 25/0 becomes
    // 60000/1001 too.
    if (description.frame_rate_num == 0 || description.frame_rate_den == 0) {
        description.frame_rate_num = 60000;
        description.frame_rate_den = 1001;
    }
    // Zero counts as unset here, unlike for the timecode below, where only INT64_MAX does.
    description.timestamp = frame.timestamp == 0 || frame.timestamp == INT64_MAX ? utc_100ns() : frame.timestamp;

    if (pace_video) {
        // Each stream has its own pacer, so proxy frames are not held back by high ones. The wait
        // runs with the mutex held, so threads sending on the same stream take turns.
        locked_pacer& p = !compressed ? pacer_video : high_family ? pacer_high : pacer_low;
        std::lock_guard lock(p.mutex);
        p.pace.wait_next(description.frame_rate_den,
                         saturated(static_cast<std::int64_t>(description.frame_rate_num) * f));
    }

    qel::reference::send::send_clock& clock = !compressed ? clock_main : high_family ? clock_high : clock_low;
    // The stream's clock supplies a missing timecode from the frame's length, halved for a field:
    // at 30000/1001 a frame lasts about 333,667 units of 100 ns and a field about 166,833. A given
    // timecode is sent as it is and becomes the clock's anchor.
    if (frame.timecode == INT64_MAX) {
        description.timecode = clock.next_video_timecode(
            qel::reference::send::frame_duration_100ns(description.frame_rate_den, description.frame_rate_num) / f);
    } else {
        clock.set_anchor(frame.timecode);
        description.timecode = frame.timecode;
    }

    // On "qels:async" (a completion that sends) every holder of video_lock
    // waits for the calling job itself.
    const bool on_async_worker = async_uncompressed.on_own_worker();

    if (!compressed) {
        if (to_send) {
            if (frame.fourcc == make_fourcc('U', 'Y', 'V', 'A') && frame.data != nullptr) {
                // One alpha byte per pixel follows the two-byte UYVY pixels. At 1920x1080 with a
                // stride of 3840, alpha starts at byte 4,147,200 and has a stride of 1920.
                description.alpha_data =
                    frame.data + static_cast<std::ptrdiff_t>(description.stride) * description.height;
                description.alpha_stride = description.stride / 2;
            } else if (frame.fourcc == make_fourcc('P', 'A', '1', '6') && frame.data != nullptr) {
                // Two planes of stride times height come before the 16-bit alpha, so at 1920x1080
                // with a stride of 3840 it starts at byte 8,294,400.
                description.alpha_data =
                    frame.data + 2 * static_cast<std::ptrdiff_t>(description.stride) * description.height;
                description.alpha_stride = description.stride;
            }
        }
        // Taken exclusively: an uncompressed frame shuts out both compressed streams while it
        // waits for their slots and is handed over.
        std::unique_lock video(video_lock, std::defer_lock);
        if (!on_async_worker) video.lock();
        wait_all_slots();
        if (!to_send) return;
        if (!async) {
            sender->send_video(description, code, frame.metadata);
            if (on_async_worker) return;
            // Released and taken again so that a frame handed over meanwhile
            // cannot outlive the caller's buffer.
            video.unlock();
            video.lock();
            wait_all_slots();
            return;
        }
        async_data& slot = async_uncompressed;
        // The job may run after this call has returned, so it gets its own description. The
        // picture bytes are not copied and must stay in place until the job is done with them.
        slot.description = std::make_unique<frame_type>(description);
        slot.code = code;
        slot.metadata = frame.metadata != nullptr ? frame.metadata : "";
        {
            std::shared_lock lock(completion_lock);
            slot.completion = completion;
        }
        // The caller's record is kept only when there is a callback to hand it back to.
        slot.frame = slot.completion.callback != nullptr ? frame : QELlib_video_frame_v2_t{};
        post_job(slot, false);
        return;
    }

    // Shared, so the high and low streams can be sent at the same time, each held back only by its
    // own slot and by an uncompressed job still running.
    std::shared_lock video(video_lock, std::defer_lock);
    if (!on_async_worker) video.lock();
    async_uncompressed.wait_idle();
    async_data_compressed& slot = high_family ? async_high : async_low;
    std::unique_lock slot_lock(slot.mutex);
    slot.wait_idle_locked(slot_lock);

    // Taken under the slot's mutex, and also for a refused or Zephrin frame, so the numbers
    // written into packets may have gaps. It is cut to 16 bits: 65535 is followed by 0.
    const std::uint16_t sequence = slot.sequence++;
    if (!to_send) return;
    std::shared_ptr<std::uint8_t[]> header;
    if (is_caller_coded(code) && !has_scatter_blocks(scatter)) {
        // The caller's own (writable) buffer carries the number on.
        store_packet_sequence(frame.data, sequence);
    } else if (is_caller_coded(code)) {
        // Scattered blocks are read-only to us: the number goes into a copy of the packet
        // header, sent in place of the first block's first bytes.
        const frame_part first = parts.front();
        header = std::make_shared<std::uint8_t[]>(compressed_packet_header_size);
        std::memcpy(header.get(), first.data, compressed_packet_header_size);
        store_packet_sequence(header.get(), sequence);
        parts.front() = {header.get(), packet_header_size};
        // The rest of the first block follows as its own part, so the total size stays the same. A
        // block that holds just the header adds nothing, which avoids an empty part.
        if (first.size > packet_header_size)
            parts.insert(parts.begin() + 1, {first.data + packet_header_size, first.size - packet_header_size});
    }
    // A field_1 picture leaves the controller alone, and other single fields report their height
    // doubled. The FourCC is passed in upper case for both streams, which are told apart by the
    // controller chosen.
    if (is_zephrin(code) && description.field_mode != video_field_mode::field_1) {
        Processing::QEL::Codecs::zephrin_rate_control_frame(
            high_family ? &rate_control_high : &rate_control_low,
            make_fourcc('Z', 'P', 'N',
                        code == colorspace_type::zpn0   ? '0'
                        : code == colorspace_type::zpn2 ? '2'
                                                        : '7'),
            description.width, saturated(static_cast<std::int64_t>(f) * description.height), description.frame_rate_num,
            description.frame_rate_den, description.field_mode == video_field_mode::progressive,
            Processing::QEL::Codecs::zephrin_picture_quality(parts.front().data[0]),
            codec_settings.quality, static_cast<std::int32_t>(description.total_size));
    }

    slot.parts = std::move(parts);
    // The first part may point into this copied header, so the slot must own it for as long as the
    // job uses the parts.
    slot.header = std::move(header);
    slot.description = std::make_unique<frame_type>(description);
    // Set again from the slot's list, because the header copy may have changed the parts since the
    // description was first filled.
    slot.description->parts = slot.parts;
    slot.code = code;
    slot.metadata = frame.metadata != nullptr ? frame.metadata : "";
    if (async) {
        std::shared_lock lock(completion_lock);
        slot.completion = completion;
    } else {
        slot.completion = {};
    }
    slot.frame = slot.completion.callback != nullptr ? frame : QELlib_video_frame_v2_t{};
    // Set before the mutex is released, so another sender that gets in before the job starts finds
    // the slot taken and waits.
    slot.busy = true;
    // The job takes the slot's mutex when it finishes; it runs on the spot
    // when the worker cannot take it.
    slot_lock.unlock();
    post_job(slot, true);
    if (async) return;
    // A synchronous caller gets its buffers back only after the slot is idle, as the job reads
    // them in place.
    slot_lock.lock();
    slot.wait_idle_locked(slot_lock);
}
