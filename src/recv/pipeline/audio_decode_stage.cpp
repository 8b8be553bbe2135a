/*
 * Turns one received audio message into a descriptor, checks its sizes, then either copies the
 * compressed payload into an application buffer or feeds a decoder and hands out its blocks.
 * decode() gives the first block and next() the later ones; both go through emit(), which
 * allocates from the description held in decoded_ and passes that same record to the decoder to be
 * updated. Zero samples or channels in decoded_ mean that nothing is left. Call next() until it
 * returns false before decoding another message, since a new message replaces that description.
 */
#include "recv/pipeline/audio_decode_stage.h"

#include <cstdlib>
#include <cstring>

#include "lib/clock.h"
#include "lib/muldiv.h"
#include "network/info_header.h"

namespace qel::reference::recv {

namespace {

namespace codecs = Processing::QEL::Codecs;
using codecs::audio_frame_desc;
using codecs::make_fourcc;

// The copy is malloc'd by strdup, which is why std::free is the matching release wherever the text
// ends up.
char* copy_text(const char* text) { return text ? strdup(text) : nullptr; }

void free_text(const char*& text) {
    std::free(const_cast<char*>(text));
    text = nullptr;
}

}  // namespace

recv_audio_decode_stage::recv_audio_decode_stage(recv_audio_allocator& allocator, int32_t audio_passthrough_level)
    : allocator_(allocator), passthrough_level_(audio_passthrough_level) {}

// Opus and AAC have separate thresholds: level 3 or 4 hands AAC through but still decodes Opus,
// level 5 and up hands both through, and other FourCCs are decoded at every level.
bool recv_audio_decode_stage::must_decode(uint32_t fourcc) const {
    if (fourcc == make_fourcc("Opus")) return passthrough_level_ < 5;
    if (fourcc == codecs::fourcc_aac) return passthrough_level_ < 3;
    return true;
}

bool recv_audio_decode_stage::decode(buffer_item& message, audio_frame_v3& out) {
    audio_info info;
    const uint16_t version = message.header().version_number();
    if (!read_audio_info(message.info_data(), message.info_size(), version, utc_now_100ns(), info)) return false;
    const uint8_t* payload = message.payload_data(0);
    const int64_t size = payload ? message.payload_size(0) : 0;

    audio_frame_desc desc;
    desc.data_size = static_cast<uint32_t>(size);
    desc.fourcc = info.fourcc;
    desc.sample_count = info.samples;
    desc.channel_count = info.channels;
    desc.sample_rate = info.sample_rate;
    desc.timecode = info.timecode;
    desc.timestamp = info.timestamp;                                   // the receiver's clock for the older layout
    if (!info.metadata.empty()) desc.metadata = info.metadata.data();  // NUL-terminated inside the info

    // Sizes come from the sender: nothing outside the allocator's bounds is worth decoding.
    if (desc.sample_count <= 0 || desc.channel_count <= 0 || desc.sample_count > max_audio_samples ||
        desc.channel_count > max_audio_channels || desc.sample_rate <= 0 || desc.sample_rate > max_audio_rate)
        return false;

    if (!must_decode(desc.fourcc)) {
        // Dropping the decoder and the description keeps next() from offering blocks of an earlier
        // message, and a later message that needs decoding starts with a new decoder.
        decoder_.reset();
        codecs::clear_desc(decoded_);
        return pass_through(message, desc, out);
    }
    if (!decoder_) decoder_ = std::make_unique<codecs::audio_decoder_holder>(codecs::codec_flag_ffmpeg);
    audio_frame_desc output;  // asks for "FLTp", 2 channels, 48000 Hz
    if (!decoder_->set_input(&output, &desc, payload, size)) {
        codecs::clear_desc(decoded_);
        return false;
    }
    decoded_ = output;
    // emit() copies this text into the first block only; it is cleared below, so the following
    // call of next() starts without metadata.
    decoded_.metadata = desc.metadata;
    out.data = nullptr;
    out.metadata = nullptr;
    if (decoded_.sample_count == 0 || decoded_.channel_count == 0) return false;
    const bool produced = emit(out);
    decoded_.metadata = nullptr;  // it points into the message
    return produced;
}

bool recv_audio_decode_stage::next(audio_frame_v3& out) {
    if (decoded_.sample_count == 0 || decoded_.channel_count == 0) return false;
    out.data = nullptr;
    out.metadata = nullptr;
    return emit(out);
}

bool recv_audio_decode_stage::pass_through(buffer_item& message, const audio_frame_desc& desc, audio_frame_v3& out) {
    out.fourcc = desc.fourcc;
    out.sample_rate = desc.sample_rate;
    out.channel_count = desc.channel_count;
    out.sample_count = desc.sample_count;
    out.timecode = desc.timecode;
    // For compressed data this field is the byte count the allocator sizes the buffer from, so it
    // must be set before allocate().
    out.channel_stride_or_size = static_cast<int32_t>(desc.data_size);
    out.timestamp = desc.timestamp;
    out.metadata = copy_text(desc.metadata);
    if (!allocator_.allocate(out)) {
        free_text(out.metadata);
        return false;
    }
    if (desc.data_size) std::memcpy(out.data, message.payload_data(0), desc.data_size);
    return true;
}

bool recv_audio_decode_stage::emit(audio_frame_v3& out) {
    out.sample_rate = decoded_.sample_rate;
    out.channel_count = decoded_.channel_count;
    out.sample_count = decoded_.sample_count;
    out.timecode = decoded_.timecode;
    out.timestamp = decoded_.timestamp;
    out.fourcc = make_fourcc("FLTp");
    out.metadata = copy_text(decoded_.metadata);
    if (!allocator_.allocate(out)) {
        free_text(out.metadata);
        codecs::clear_desc(decoded_);
        return false;
    }
    // The request is a separate copy because get_output() is given decoded_ to write to in the
    // same call.
    audio_frame_desc wanted = decoded_;
    wanted.fourcc = make_fourcc("FLTp");
    if (!decoder_ || !decoder_->get_output(&decoded_, &wanted, out.data, out.channel_stride_or_size)) {
        // Clearing the description ends the message: next() then returns false instead of asking
        // the decoder again.
        codecs::clear_desc(decoded_);
        free_frame(out);
        return false;
    }
    return true;
}

// Times are in 100 ns units, 10,000,000 to the second. With 480 samples at 48000 Hz a block lasts
// 100,000: three frames all stamped 5,000,000 leave as 5,000,000, 5,100,000 and 5,200,000. The
// last time seen stays at the sender's value, so the repeats keep matching it.
void recv_audio_decode_stage::synthesize_timestamp(audio_frame_v3& frame) {
    if (frame.timestamp == last_timestamp_seen_)
        frame.timestamp =
            last_timestamp_given_ + muldiv_round(int64_t(10'000'000), frame.sample_count, frame.sample_rate);
    else
        last_timestamp_seen_ = frame.timestamp;
    last_timestamp_given_ = frame.timestamp;
}

// With keep_data the buffer stays recorded as outstanding in the allocator and still has to be
// given back later; only the text goes now.
void recv_audio_decode_stage::free_frame(audio_frame_v3& frame, bool keep_data) {
    free_text(frame.metadata);
    if (!keep_data && frame.data) allocator_.free(frame);
}

bool recv_audio_decode_stage::free_v1(const audio_frame& frame) { return recv::free_v1(allocator_, frame); }

bool recv_audio_decode_stage::free_v2(const audio_frame_v2& frame) {
    std::free(const_cast<char*>(frame.metadata));
    return recv::free_v2(allocator_, frame);
}

}  // namespace qel::reference::recv
