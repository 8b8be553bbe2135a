// What one receiver asked a sender for: written by the connection's reader
// from the receiver's control messages, read by the per-receiver selection and
// by the server. Guarded by the connection's state mutex.
#pragma once

#include <cstdint>

#include "network/info_header.h"

namespace qel::reference::send {

// Indices of the per-receiver stream counts the server keeps.
enum stream_count : int {
    count_low_video = 0,
    count_low_video_multicast = 1,
    count_high_video = 2,
    count_high_video_multicast = 3,
    count_audio = 4,
    count_audio_multicast = 5,
};

struct receiver_state {
    std::int32_t video_version = 1;
    std::int32_t audio_version = 1;
    std::int32_t metadata_version = 1;
    std::int32_t sdk_version = 0;  // a*10000 + b*100 + c
    bool versions_known = false;   // set by the receiver's first element
    bool keyframe_required = false;
    bool resend_requested = false;
    bool video_enabled = false;
    bool audio_enabled = false;
    bool metadata_enabled = true;

    // At most one transport flag per stream is set (the reader keeps them
    // exclusive); none means the control connection.
    bool video_multicast = false;
    bool audio_multicast = false;
    bool video_unicast = false;
    std::int32_t video_unicast_port = 0;
    std::uint32_t video_unicast_id = 0;
    bool audio_unicast = false;
    std::int32_t audio_unicast_port = 0;
    std::uint32_t audio_unicast_id = 0;
    bool video_tcp = false;
    std::int32_t video_tcp_port = 0;
    bool audio_tcp = false;
    std::int32_t audio_tcp_port = 0;
    bool video_quic = false;
    std::int32_t video_quic_port = 0;
    std::uint32_t video_quic_id = 0;
    bool audio_quic = false;
    std::int32_t audio_quic_port = 0;
    std::uint32_t audio_quic_id = 0;

    bool on_program = false;
    bool on_preview = false;
    video_quality quality = video_quality::high;
    std::int64_t quality_timestamp = 0;
};

}  // namespace qel::reference::send
