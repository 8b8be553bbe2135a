/*
 * Turns compressed video messages into frames of the colour layout asked for, or copies the
 * compressed payload out unchanged when the passthrough level allows it. Decode reads the info
 * header into a description, lets the sequence gate judge it, and then either passes it through or
 * feeds the decoder and emits a picture. Further pictures come from next, which goes on as long as
 * decoded_ describes one; clearing decoded_ ends the run. Between calls a first field can wait in
 * pending_ for its second. When a new format cannot be set up, a stored picture is decoded in its
 * place.
 */
#include "recv/pipeline/video_decode_stage.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/zephrin/stored_pictures.h"
#include "lib/clock.h"
#include "lib/muldiv.h"
#include "network/info_header.h"
#include "recv/pipeline/video_fourcc.h"

namespace qel::reference::recv {

namespace {

using codecs::make_fourcc;
using codecs::video_frame_desc;

bool one_of(uint32_t f, std::initializer_list<uint32_t> list) {
    return std::find(list.begin(), list.end(), f) != list.end();
}

// Frame rate, aspect ratio and field mode are left out, so a change in those alone does not count
// as a new format and does not make set_input try the primary decoder again.
bool same_format(const video_frame_desc& a, const video_frame_desc& b) {
    return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height;
}

// The codes are compared case by case, so both spellings are listed where both announce alpha.
bool announces_alpha(uint32_t f) {
    return one_of(
        f, {make_fourcc("QEL3"), make_fourcc("ZPN3"), make_fourcc("zpn3"), make_fourcc("A264"), make_fourcc("QEL7"),
            make_fourcc("ZPN7"), make_fourcc("zpn7"), make_fourcc("ZPNB"), make_fourcc("AEVC"), make_fourcc("ZPND")});
}

// The low-quality stream's names of the FourCCs that are passed through.
uint32_t low_quality_fourcc(uint32_t f) {
    static constexpr struct {
        uint32_t high, low;
    } names[] = {{make_fourcc("ZPN0"), make_fourcc("zpn0")}, {make_fourcc("ZPN2"), make_fourcc("zpn2")},
                 {make_fourcc("ZPN7"), make_fourcc("zpn7")}, {make_fourcc("A264"), make_fourcc("a264")},
                 {make_fourcc("H264"), make_fourcc("h264")}, {make_fourcc("AEVC"), make_fourcc("aevc")},
                 {make_fourcc("HEVC"), make_fourcc("hevc")}};
    for (const auto& n : names)
        if (n.high == f) return n.low;
    // A code without an entry, or one that is already a low-quality name, comes back unchanged.
    return f;
}

struct output_layout {
    uint32_t fourcc;
    int32_t bytes_per_pixel;  // for the proposed line length; P216 and PA16 take 4
};

// The delivered layout for a colour code. Only a Zephrin stream can be delivered as 16-bit
// samples; every other stream gets 8-bit UYVY for that code.
bool output_layout_of(int32_t code, bool alpha, bool zephrin_stream, output_layout& out) {
    // The colour code fixes the family and alpha picks the member: code 0 gives UYVY without alpha
    // and UYVA with it.
    switch (code) {
        case 0:
            out = {alpha ? make_fourcc("UYVA") : make_fourcc("UYVY"), 2};
            return true;
        case 1:
        case 2:
            out = {alpha ? make_fourcc("BGRA") : make_fourcc("BGRX"), 4};
            return true;
        case 3:
        case 4:
            out = {alpha ? make_fourcc("RGBA") : make_fourcc("RGBX"), 4};
            return true;
        case 8:
            if (zephrin_stream)
                out = {alpha ? make_fourcc("PA16") : make_fourcc("P216"), 4};
            else
                out = {alpha ? make_fourcc("UYVA") : make_fourcc("UYVY"), 2};
            return true;
        // An unknown code makes emit drop the picture instead of guessing a layout.
        default:
            return false;
    }
}

// Layouts whose lines are all the picture there is: a field's lines can be interleaved by
// doubling the line length. A planar layout's further planes would land one line off.
bool is_packed(uint32_t f) {
    return one_of(
        f, {make_fourcc("UYVY"), make_fourcc("BGRA"), make_fourcc("BGRX"), make_fourcc("RGBA"), make_fourcc("RGBX")});
}

// The copy comes from malloc through strdup, so free_text must release it. If memory runs short
// the result is null and the frame simply has no metadata.
char* copy_text(const char* text) {
    if (!text) return nullptr;
    return strdup(text);
}

// Takes the pointer by reference and clears it, so a second call on the same frame frees nothing.
void free_text(const char*& text) {
    std::free(const_cast<char*>(text));
    text = nullptr;
}

}  // namespace

// Describes the stored picture once; its rate, opaque value, timecode and timestamp are filled in
// for each message by show_default_picture.
video_decoder::video_decoder(uint64_t preference) : preference_(preference), primary_(preference) {
    const auto picture = codecs::get_stored_picture(codecs::stored_picture::default_picture);
    default_desc_.fourcc = codecs::fourcc_zpn2;
    default_desc_.width = picture.width;
    default_desc_.height = picture.height;
    default_desc_.aspect_ratio = 16.0f / 9.0f;
    default_desc_.format_type = codecs::codec_frame_format::progressive;
    default_desc_.full_quality = 1;
    default_desc_.data_size = static_cast<uint32_t>(picture.bytes.size());
}

// The existence of fallback_ decides which decoder is in use. The primary is tried again only when
// the format changes; until then a format it refused keeps showing the stored picture.
bool video_decoder::set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) {
    if (!same_format(*in, last_input_)) {
        // Noted before the attempt, so a refused format is not set up again with every message.
        last_input_ = *in;
        if (primary_.set_input(out, in, data, size)) {
            fallback_.reset();
            return true;
        }
        // Kept from one refused format to the next, since it decodes the same stored picture each
        // time.
        if (!fallback_) fallback_ = std::make_unique<codecs::video_decoder_holder>(preference_);
        return show_default_picture(out, *in);
    }
    if (fallback_) return show_default_picture(out, *in);
    // A failure on an unchanged format is passed to the caller and does not switch to the
    // fallback.
    return primary_.set_input(out, in, data, size);
}

// Needs fallback_ to exist, which both calls in set_input ensure. Width, height and aspect ratio
// stay those of the stored picture, not of the stream.
bool video_decoder::show_default_picture(video_frame_desc* out, const video_frame_desc& in) {
    const auto picture = codecs::get_stored_picture(codecs::stored_picture::default_picture);
    // One field per message: the picture repeats at the field rate.
    int64_t rate = in.frame_rate_num;
    // 30000/1001 sent as single fields becomes 60000/1001. The doubling is done in 64 bits and
    // then clamped, so a numerator of 2,000,000,000 ends at 2,147,483,647 instead of overflowing.
    if (codecs::is_single_field(in)) rate *= 2;
    default_desc_.frame_rate_num = static_cast<int32_t>(std::clamp<int64_t>(rate, INT32_MIN, INT32_MAX));
    default_desc_.frame_rate_den = in.frame_rate_den;
    default_desc_.opaque = in.opaque;
    // The stand-in belongs to the moment of the picture it replaces.
    default_desc_.timecode = in.timecode;
    default_desc_.timestamp = in.timestamp;
    return fallback_->set_input(out, &default_desc_, picture.bytes.data(), int64_t(picture.bytes.size()));
}

bool video_decoder::get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) {
    // The output must come from the decoder that took the input, so this makes the same choice as
    // set_input.
    if (fallback_) return fallback_->get_output(out, wanted, dst, stride);
    return primary_.get_output(out, wanted, dst, stride);
}

recv_video_decode_stage::recv_video_decode_stage(recv_video_allocator& allocator, int32_t color_no_alpha,
                                                 int32_t color_with_alpha, bool keep_separate_fields,
                                                 int32_t video_passthrough_level)
    : allocator_(allocator),
      color_no_alpha_(color_no_alpha),
      color_with_alpha_(color_with_alpha),
      keep_separate_fields_(keep_separate_fields),
      passthrough_level_(video_passthrough_level) {}

// A first field still waiting for its partner owns allocator memory and a text copy, so the
// allocator must outlive this stage.
recv_video_decode_stage::~recv_video_decode_stage() { free_pending(); }

bool recv_video_decode_stage::frame_in_sequence(const video_frame_desc& desc, const uint8_t* data, int64_t size) {
    // The gate also holds a new format back until its first key frame.
    return gate_.accept(desc, data, size);
}

// From level 2 on, each step passes more: 2 passes Zephrin, 3 adds H.264, 4 adds HEVC, and 5 adds
// both alpha families. What is not passed is decoded.
bool recv_video_decode_stage::must_decode(uint32_t fourcc) const {
    const video_family family = video_family_of(fourcc);
    if (passthrough_level_ <= 0) return true;
    // At level 1 nothing is decoded; pass_through then hands out Zephrin and refuses the other
    // families.
    if (passthrough_level_ == 1) return false;
    switch (family) {
        case video_family::none:
            return true;
        case video_family::zephrin:
            return false;
        case video_family::h264:
            return passthrough_level_ < 3;
        case video_family::hevc:
            return passthrough_level_ < 4;
        case video_family::h264_alpha:
        case video_family::hevc_alpha:
            return passthrough_level_ < 5;
    }
    return true;
}

// False means that no frame is handed out, which is not always a failure: the decoder may have no
// picture yet, or a first field may have been put aside.
bool recv_video_decode_stage::decode(buffer_item& message, QELlib_video_frame_v2_t& out) {
    video_info info;
    const uint16_t version = message.header().version_number();
    if (!read_video_info(message.info_data(), message.info_size(), version, utc_now_100ns(), info)) return false;
    uint8_t* payload = message.payload_data(0);
    const int64_t size = payload ? message.payload_size(0) : 0;

    video_frame_desc desc;
    desc.data_size = static_cast<uint32_t>(size);
    desc.fourcc = info.fourcc;
    desc.has_alpha = announces_alpha(info.fourcc);
    // An unknown field mode leaves the description at its default.
    if (is_known(info.field_mode)) desc.format_type = info.field_mode;
    desc.width = info.width;
    desc.height = info.height;
    desc.frame_rate_num = info.frame_rate_n;
    desc.frame_rate_den = info.frame_rate_d;
    desc.aspect_ratio = info.aspect_ratio;
    desc.opaque = info.quality_timestamp;
    if (info.quality == 0) desc.full_quality = 0;
    desc.timecode = info.timecode;
    desc.timestamp = info.timestamp;
    // Points into the local info, so the description is good only until this call returns.
    if (!info.metadata.empty()) desc.metadata = info.metadata.data();  // NUL-terminated inside the info

    // The gate comes first, so neither the decoder nor the application is given a frame whose
    // reference is missing.
    if (!frame_in_sequence(desc, payload, size)) {
        key_frame_request_ = true;
        return false;
    }
    key_frame_request_ = false;
    // Tested after the request flag is cleared: a picture without a size is dropped without asking
    // for a key frame.
    if (desc.width <= 0 || desc.height <= 0) return false;

    if (!must_decode(desc.fourcc)) {
        // The decoder would miss the frames passed by it, so it is discarded and a later message
        // starts a new one. Clearing decoded_ makes next return false, so a passed message yields
        // one frame.
        decoder_.reset();
        codecs::clear_desc(decoded_);
        return pass_through(message, desc, out);
    }

    // Relaxed order is enough because no other data is published with this value. A change takes
    // effect at the next decoded message, by building a new decoder.
    const uint64_t preference = preference_.load(std::memory_order_relaxed);
    if (!decoder_ || preference != preference_in_use_) {
        // The old decoder goes before the new one is built, so the two do not hold their resources
        // together. If building throws, decoder_ stays null and the next message tries again.
        decoder_.reset();
        decoder_ = std::make_unique<video_decoder>(preference);
        preference_in_use_ = preference;
    }
    video_frame_desc output;
    if (!decoder_->set_input(&output, &desc, payload, size)) {
        codecs::clear_desc(decoded_);
        return false;
    }
    decoded_ = output;
    // Attaches the message's own text to the decoder's description, from which emit copies it into
    // the frame.
    decoded_.metadata = desc.metadata;
    out.data = nullptr;
    out.metadata = nullptr;
    // The decoder took the data but has no picture to show for it.
    if (decoded_.width == 0 || decoded_.height == 0) return false;
    const bool produced = emit(desc.fourcc, out);
    decoded_.metadata = nullptr;  // it points into the message
    return produced;
}

// Needs a decode before it, and the FourCC of that same message, since emit chooses the output
// layout by it.
bool recv_video_decode_stage::next(uint32_t message_fourcc, QELlib_video_frame_v2_t& out) {
    if (decoded_.width == 0 || decoded_.height == 0) return false;
    out.data = nullptr;
    out.metadata = nullptr;
    return emit(message_fourcc, out);
}

bool recv_video_decode_stage::pass_through(buffer_item& message, const video_frame_desc& desc,
                                           QELlib_video_frame_v2_t& out) {
    // Follows the same levels as must_decode, but is needed on its own: at level 1 must_decode
    // refuses to decode H.264 and this refuses to pass it, so the message is dropped.
    bool passes = false;
    switch (video_family_of(desc.fourcc)) {
        case video_family::none:
            break;
        case video_family::zephrin:
            passes = true;
            break;
        case video_family::h264:
            passes = passthrough_level_ >= 3;
            break;
        case video_family::hevc:
            passes = passthrough_level_ >= 4;
            break;
        case video_family::h264_alpha:
        case video_family::hevc_alpha:
            passes = passthrough_level_ >= 5;
            break;
    }
    if (!passes) return false;

    // Reduced quality shows in the name alone: an H264 frame goes out as h264 with the same bytes.
    out.fourcc = desc.full_quality == 0 ? low_quality_fourcc(desc.fourcc) : desc.fourcc;
    out.width = desc.width;
    out.height = desc.height;
    out.frame_rate_num = desc.frame_rate_num;
    out.frame_rate_den = desc.frame_rate_den;
    out.aspect_ratio = desc.aspect_ratio;
    out.timecode = desc.timecode;
    out.frame_format = exported_frame_format(desc.format_type);
    // For compressed frames this field carries the byte count in place of a line length.
    out.stride_or_size = static_cast<int32_t>(desc.data_size);
    out.timestamp = desc.timestamp;  // the receiver's clock for the older layouts
    out.metadata = copy_text(desc.metadata);
    // The allocator sees nothing but the frame, so the FourCC and sizes are filled in before this
    // call. The text was copied earlier and must be released if it fails.
    if (!allocator_.allocate(out)) {
        free_text(out.metadata);
        return false;
    }
    // An empty payload may have a null pointer, which memcpy must not be given.
    if (desc.data_size) std::memcpy(out.data, message.payload_data(0), desc.data_size);
    return true;
}

// Sizes a buffer for a picture nobody receives. UYVA at 1920 x 1080 has lines of 3840 bytes, so
// 4,147,200 for colour plus 1920 x 1080 for alpha makes 6,220,800.
uint8_t* recv_video_decode_stage::scratch_for(uint32_t output_fourcc, int64_t line_length) {
    const int64_t h = decoded_.height;
    int64_t bytes = line_length * h;
    if (output_fourcc == make_fourcc("UYVA"))
        bytes += (line_length / 2) * h;
    else if (output_fourcc == make_fourcc("P216"))
        bytes *= 2;
    else if (output_fourcc == make_fourcc("PA16"))
        bytes *= 3;
    try {
        // Only ever grows, so later pictures of the same size or smaller need no allocation.
        if (scratch_.size() < size_t(bytes)) scratch_.resize(size_t(bytes));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return scratch_.data();
}

void recv_video_decode_stage::free_pending() {
    if (pending_.data || pending_.metadata) free_frame(pending_);
    // Resets the whole frame, so that the matching test for a second field finds no data.
    pending_ = QELlib_video_frame_v2_t{};
}

// Finds a place for the decoded picture, then has the decoder write it there. The target is a new
// frame, the even lines of a pending frame, its odd lines, or the scratch buffer when no frame can
// take the picture.
bool recv_video_decode_stage::emit(uint32_t message_fourcc, QELlib_video_frame_v2_t& out) {
    output_layout layout;
    const bool zephrin_stream = one_of(message_fourcc, {codecs::fourcc_zpn0, codecs::fourcc_zpn2, codecs::fourcc_zpn7});
    // Alpha is judged by what the decoder reports for this picture, which selects both the colour
    // code and the layout.
    if (!output_layout_of(decoded_.has_alpha ? color_with_alpha_ : color_no_alpha_, decoded_.has_alpha, zephrin_stream,
                          layout)) {
        codecs::clear_desc(decoded_);
        return false;
    }
    const int32_t w = decoded_.width, h = decoded_.height;
    const codecs::codec_frame_format type = decoded_.format_type;
    const bool weave = !keep_separate_fields_ && is_packed(layout.fourcc);

    QELlib_video_frame_v2_t* delivered = nullptr;  // the frame this call hands out, if any
    bool filling_pending = false;
    uint8_t* target = nullptr;
    int64_t line_length = 0;

    if (weave && type == codecs::codec_frame_format::field_1) {
        // The two fields join only if they agree on everything the frame states about its shape
        // and rate: a field of 540 lines needs a pending frame of 1080.
        const bool matches = pending_.data && pending_.width == w && int64_t(pending_.height) == 2 * int64_t(h) &&
                             pending_.frame_rate_num == decoded_.frame_rate_num &&
                             pending_.frame_rate_den == decoded_.frame_rate_den &&
                             pending_.aspect_ratio == decoded_.aspect_ratio && pending_.fourcc == layout.fourcc;
        if (matches) {
            out = pending_;
            // The frame now belongs to out; emptying pending_ keeps a later free_pending from
            // releasing it again.
            pending_ = QELlib_video_frame_v2_t{};
            // The first field's text is kept unless it is missing or empty; then the second
            // field's takes its place.
            if ((!out.metadata || !*out.metadata) && decoded_.metadata) {
                free_text(out.metadata);
                out.metadata = copy_text(decoded_.metadata);
            }
            if (out.timestamp == INT64_MAX) out.timestamp = decoded_.timestamp;
            delivered = &out;
            // The second field starts one line down and steps two lines at a time. With a stride
            // of 3840 its lines land at bytes 3840, 11520 and 19200, between those of the first
            // field.
            target = out.data + out.stride_or_size;
            line_length = 2 * int64_t(out.stride_or_size);
        } else {
            // This second field has no partner, so the waiting frame is given up and the field
            // itself goes to the scratch buffer.
            free_pending();
        }
    } else {
        // A first field still waiting here has missed its partner, since something other than a
        // second field to be woven has come.
        free_pending();
        const bool first_field = weave && type == codecs::codec_frame_format::field_0;
        QELlib_video_frame_v2_t& f = first_field ? pending_ : out;
        f.width = w;
        // A first field reserves room for both: 540 lines make a frame of 1080.
        f.height = first_field ? 2 * h : h;
        f.fourcc = layout.fourcc;
        f.frame_rate_num = decoded_.frame_rate_num;
        f.frame_rate_den = decoded_.frame_rate_den;
        f.aspect_ratio = decoded_.aspect_ratio;
        f.timecode = decoded_.timecode;
        f.timestamp = decoded_.timestamp;
        f.frame_format = first_field ? QELlib_frame_format_interleaved : exported_frame_format(type);
        f.stride_or_size = layout.bytes_per_pixel * w;
        f.metadata = copy_text(decoded_.metadata);
        if (allocator_.allocate(f)) {
            target = f.data;
            // Only the step between written lines doubles; stride_or_size stays the length of one
            // line of the finished frame.
            line_length = first_field ? 2 * int64_t(f.stride_or_size) : f.stride_or_size;
            if (first_field)
                filling_pending = true;
            else
                delivered = &f;
        } else {
            free_text(f.metadata);
            // Without data the pending frame cannot match, so the second field will find no
            // partner either.
            if (first_field) pending_ = QELlib_video_frame_v2_t{};
        }
    }

    // Without a frame to fill, the picture must still be taken from the decoder, because
    // get_output is also what moves decoded_ on.
    if (!target) {
        line_length = int64_t(layout.bytes_per_pixel) * w;
        target = scratch_for(layout.fourcc, line_length);
        if (!target) {
            codecs::clear_desc(decoded_);
            return false;
        }
    }

    // A copy, because get_output overwrites decoded_ while it reads the wanted format.
    video_frame_desc wanted = decoded_;
    wanted.fourcc = layout.fourcc;
    if (!decoder_ || !decoder_->get_output(&decoded_, &wanted, target, line_length)) {
        codecs::clear_desc(decoded_);
        // Neither a half-written frame nor a field that failed to decode may stay behind, so
        // whichever of the two was being filled is released.
        if (delivered) free_frame(*delivered);
        if (filling_pending) free_pending();
        return false;
    }
    // A first field just stored leaves delivered null, so the call returns false although the
    // decoding succeeded.
    return delivered && delivered->data;
}

// The text comes from copy_text and the picture from the allocator, so each is released its own
// way. With keep_data only the text goes.
void recv_video_decode_stage::free_frame(QELlib_video_frame_v2_t& frame, bool keep_data) {
    free_text(frame.metadata);
    if (!keep_data && frame.data) allocator_.free(frame);
}

bool recv_video_decode_stage::free_v1(const video_frame& frame) { return recv::free_v1(allocator_, frame); }

// Pictures that repeat a timestamp are spread one frame time apart, at 10,000,000 units to the
// second. At 30000/1001 a repeat is stamped 333,667 after the one before it, and a further repeat
// 333,667 after that.
void recv_video_decode_stage::synthesize_timestamp(QELlib_video_frame_v2_t& frame) {
    // Compared with the value last received, not the one last given, because the given value has
    // already moved on after a first repeat.
    if (frame.timestamp == last_timestamp_seen_)
        frame.timestamp =
            last_timestamp_given_ + muldiv_round(int64_t(10'000'000), frame.frame_rate_den, frame.frame_rate_num);
    else
        last_timestamp_seen_ = frame.timestamp;
    last_timestamp_given_ = frame.timestamp;
}

}  // namespace qel::reference::recv
