// The messages one call of the send engine hands to its fan-out.
#pragma once

#include <cstdint>

#include "network/buffer_item.h"
#include "network/message_ref.h"

namespace qel::reference {

// Up to four messages handed from the send engine to its fan-out. Video uses
// all four slots (the first two for the high-quality stream, the last two for
// the low-quality one); audio and metadata the first only. Every slot holds a
// reference of its own, so a pack never has to be told whether it owns: a pack
// offering messages someone else keeps (the last key frames, offered again)
// takes shared references to them.
class buffer_pack {
  public:
    explicit buffer_pack(std::uint16_t kind = message_video) : kind(kind) {}
    buffer_pack(const buffer_pack&) = delete;
    buffer_pack& operator=(const buffer_pack&) = delete;

    bool has_item() const {
        if (kind == message_video) return items[0] || items[1] || items[2] || items[3];
        if (kind == message_audio || kind == message_metadata) return static_cast<bool>(items[0]);
        return false;
    }

    std::uint16_t kind;
    message_ref items[4];
};

}  // namespace qel::reference
