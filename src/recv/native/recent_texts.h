// The texts a receiver showed its application lately, so that one that comes by two connections
// of the same sender (the old main one and the one that took the picture from it) is shown once.
//
// Threads: any (the links' readers); its lock is a leaf, held for one look.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "network/buffer_item.h"

namespace qel::reference::recv {

class recent_texts {
  public:
    // How long a text is remembered: longer than two paths to one sender differ by.
    static constexpr std::int64_t memory_ns = 3'000'000'000;
    static constexpr std::size_t kept = 32;

    // True when the text was not seen in the last memory_ns (it is remembered from now on).
    bool note(const buffer_item& message, std::int64_t now_ns);

  private:
    struct entry {
        std::uint64_t hash = 0;
        std::uint32_t size = 0;
        std::int64_t seen_ns = 0;
    };
    std::mutex lock_;
    std::array<entry, kept> entries_{};
    std::size_t next_ = 0;
};

}  // namespace qel::reference::recv
