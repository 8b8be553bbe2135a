// Drives an opened libavcodec encoder for the test stream helpers: each picture or block of
// samples is filled in, sent and its packets taken as they come; the encoder is drained at the end.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qel::test {

// fill(frame, k) prepares input k (buffers, content, pts); take(packet) keeps what it needs of a
// packet. False when the encoder refused an input.
template <class Fill, class Take>
bool run_encoder(AVCodecContext* ctx, int count, Fill fill, Take take) {
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool all_taken = true;
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            take(*packet);
            av_packet_unref(packet);
        }
    };
    for (int k = 0; k < count; ++k) {
        fill(*frame, k);
        if (avcodec_send_frame(ctx, frame) < 0) all_taken = false;
        av_frame_unref(frame);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    return all_taken;
}

}  // namespace qel::test
