// The exported frame records as the send engine reads them: older record
// versions copied into the newest, and the blocks of a scatter list.
//
// Older exports never carry logic of their own; they convert with these
// functions and call the newest export. Pure functions, no state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "QELlib_structs.h"

namespace qel::reference::send {

// Metadata null and timestamp 0: the first record had neither.
QELlib_video_frame_v2_t to_latest(const video_frame& frame);
// Planar float audio: both older records arrive as "FLTp".
audio_frame_v3 to_latest(const audio_frame_v2& frame);
audio_frame_v3 to_latest(const audio_frame& frame);

// The blocks of a scatter list, read pairwise from the first entry up to the
// first null block or size of 0 (a negative size ends the list too: it cannot
// describe bytes). A null list or null arrays give no blocks.
std::vector<std::span<const std::uint8_t>> scatter_blocks(const frame_scatter* scatter);

}  // namespace qel::reference::send
