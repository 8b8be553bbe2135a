/*
 * Copies older video and audio records field by field into the newest layout and turns a scatter
 * list into spans. The oldest audio record goes through the second version, so the audio mapping
 * exists once. Sample data is not copied: results point into the caller's memory and are valid
 * only as long as it is.
 */
#include "lib/frame_records.h"

namespace qel::reference::send {

QELlib_video_frame_v2_t to_latest(const video_frame& frame) {
    QELlib_video_frame_v2_t out{};
    out.width = frame.width;
    out.height = frame.height;
    out.fourcc = frame.fourcc;
    out.frame_rate_num = frame.frame_rate_num;
    out.frame_rate_den = frame.frame_rate_den;
    out.aspect_ratio = frame.aspect_ratio;
    out.frame_format = frame.frame_format;
    out.timecode = frame.timecode;
    out.data = frame.data;
    out.stride_or_size = frame.stride_or_size;
    out.metadata = nullptr;
    out.timestamp = 0;
    return out;
}

audio_frame_v3 to_latest(const audio_frame_v2& frame) {
    audio_frame_v3 out{};
    out.sample_rate = frame.sample_rate;
    out.channel_count = frame.channel_count;
    out.sample_count = frame.sample_count;
    out.timecode = frame.timecode;
    out.fourcc = QELlib_FourCC_FLTp;
    out.data = reinterpret_cast<std::uint8_t*>(frame.data);
    out.channel_stride_or_size = frame.channel_stride;
    out.metadata = frame.metadata;
    out.timestamp = frame.timestamp;
    return out;
}

audio_frame_v3 to_latest(const audio_frame& frame) {
    // Initialised by position, so the order must follow the members of audio_frame_v2; the last
    // two are metadata and timestamp.
    const audio_frame_v2 v2{frame.sample_rate,
                            frame.channel_count,
                            frame.sample_count,
                            frame.timecode,
                            frame.data,
                            frame.channel_stride,
                            nullptr,
                            0};
    return to_latest(v2);
}

std::vector<std::span<const std::uint8_t>> scatter_blocks(const frame_scatter* scatter) {
    std::vector<std::span<const std::uint8_t>> blocks;
    if (scatter == nullptr || scatter->blocks == nullptr || scatter->block_sizes == nullptr) return blocks;
    // No length is passed, so the list must carry its own end. Both arrays are read before the
    // test, so sizes needs an entry beside the null block too: blocks a, b, null with sizes 100,
    // 50, 0 give two spans.
    for (std::size_t i = 0;; ++i) {
        const std::uint8_t* block = scatter->blocks[i];
        const std::int32_t size = scatter->block_sizes[i];
        if (block == nullptr || size <= 0) break;
        blocks.emplace_back(block, static_cast<std::size_t>(size));
    }
    return blocks;
}

}  // namespace qel::reference::send
