/*
 * Runs FFmpeg's "aac" decoder over one stream and carries the sender's times from each unit to the
 * frame decoded from it. The constructor allocates the context, fills in the stream's parameters
 * and opens it, in that order. After that, send passes a unit on and queues its times under its
 * decode time, receive fetches a frame and looks its times up in that queue, and
 * write_planar_float copies the samples out. The frame record is shared by the last two, so
 * samples must be written before the next receive.
 */
#include "codecs/ffmpeg/aac_decoder.h"

#include "convert/audio_samples.h"

namespace Processing::QEL::Codecs::details {

namespace {

// The AAC stream's code where a FourCC would stand.
constexpr unsigned aac_codec_tag = 255;
constexpr int aac_frame_size = 1024;

}  // namespace

ffmpeg_aac_decoder::ffmpeg_aac_decoder(int sample_rate, int channel_count, const uint8_t* extradata,
                                       size_t extradata_size) {
    // Every early return leaves failed_ at its initial true, which makes send and receive refuse
    // before they touch the decoder. The check has to come before ffmpeg() is used, since the
    // entry points may be null when loading did not succeed.
    if (!available()) return;
    if (sample_rate <= 0 || channel_count <= 0 || channel_count > max_channels) return;
    const ffmpeg_entry_points& f = ffmpeg();
    const AVCodec* decoder = f.avcodec_find_decoder_by_name("aac");
    if (!decoder_.allocate(decoder)) return;

    AVCodecContext* context = decoder_.context();
    // These fields describe the stream to the decoder and have to be in place before open() is
    // called below.
    context->sample_rate = sample_rate;
    context->codec_tag = aac_codec_tag;
    context->frame_size = aac_frame_size;
    context->channels = channel_count;
    context->channel_layout = static_cast<uint64_t>(f.av_get_default_channel_layout(channel_count));
    if (extradata != nullptr && extradata_size != 0 && !decoder_.set_extradata(extradata, extradata_size)) return;
    if (decoder_.open(decoder)) failed_ = false;
}

bool ffmpeg_aac_decoder::send(const unit& u) {
    if (failed_) return false;
    if (u.extradata != nullptr && u.extradata_size != 0 && !decoder_.set_extradata(u.extradata, u.extradata_size))
        return false;
    if (!decoder_.send(u.payload, u.payload_size, u.pts, u.dts, u.key_frame)) return false;

    // The times are queued only once FFmpeg has taken the unit, so a refused unit leaves no entry
    // behind. With 64 entries waiting, the 65th unit pushes out the oldest.
    if (pending_.size() == max_pending_units) pending_.pop_front();
    pending_.push_back({u.dts, u.timecode, u.timestamp});
    return true;
}

int ffmpeg_aac_decoder::frame_channels() const { return decoder_.frame().ch_layout.nb_channels; }

ffmpeg_aac_decoder::receive_result ffmpeg_aac_decoder::receive(frame_info& out, int64_t reference_timecode,
                                                               int64_t reference_timestamp) {
    out = frame_info{};
    // Cleared first because FFmpeg releases the previous frame's buffers on each receive call,
    // even one that yields no new frame.
    frame_held_ = false;
    if (failed_) return receive_result::error;
    const int r = decoder_.receive();
    if (r == AVERROR(EAGAIN)) return receive_result::nothing_ready;
    if (r != 0) return receive_result::error;
    frame_held_ = true;
    const AVFrame& frame = decoder_.frame();

    out.sample_count = frame.nb_samples;
    out.channel_count = frame_channels();
    out.timecode = reference_timecode;
    out.timestamp = reference_timestamp;
    // Units whose decode time the frame has passed produced no frame of their own.
    while (!pending_.empty() && pending_.front().dts < frame.pkt_dts) pending_.pop_front();
    // The matching entry stays queued, so several frames with the same decode time all get its
    // times. With 10, 20 and 30 queued, a frame at 20 drops 10 and takes the times of 20, which
    // leaves only once a later frame passes it.
    if (!pending_.empty() && pending_.front().dts == frame.pkt_dts) {
        out.timecode = pending_.front().timecode;
        out.timestamp = pending_.front().timestamp;
        out.matched = true;
    }
    return receive_result::frame;
}

bool ffmpeg_aac_decoder::write_planar_float(int sample_count, int channel_count, uint8_t* dst, int stride) const {
    if (!frame_held_) return false;
    const AVFrame& frame = decoder_.frame();
    // Exact counts are required because the caller laid out dst from them.
    if (sample_count != frame.nb_samples || channel_count != frame_channels() || sample_count <= 0) return false;
    float* out = reinterpret_cast<float*>(dst);
    const int out_stride = stride;
    switch (frame.format) {
        case AV_SAMPLE_FMT_FLT:
            convert_interleaved_float_to_planar_float(reinterpret_cast<const float*>(frame.data[0]), out, out_stride,
                                                      sample_count, channel_count, 1.0f);
            return true;
        case AV_SAMPLE_FMT_FLTP:
            for (int c = 0; c < channel_count; ++c) {
                // extended_data reaches every channel, while data holds only the first eight plane
                // pointers and up to 64 channels are accepted. With a stride of 4096, channel 2 is
                // written 8192 bytes into dst.
                scale_planar_float(reinterpret_cast<const float*>(frame.extended_data[c]), 0,
                                   reinterpret_cast<float*>(dst + static_cast<ptrdiff_t>(c) * stride), 0, sample_count,
                                   1, 1.0f);
            }
            return true;
        case AV_SAMPLE_FMT_S16:
            convert_interleaved_s16_to_planar_float(reinterpret_cast<const int16_t*>(frame.data[0]), out, out_stride,
                                                    sample_count, channel_count, 1.0f);
            return true;
        default:
            // Planar integer and double layouts would be read past their first plane as interleaved.
            return false;
    }
}

}  // namespace Processing::QEL::Codecs::details
