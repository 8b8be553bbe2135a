/*
 * Hashes a text outside the lock, then searches and updates a ring of recent hashes under it, so
 * two threads noting the same text together cannot both get true.
 */
#include "recv/native/recent_texts.h"

namespace qel::reference::recv {

bool recent_texts::note(const buffer_item& message, std::int64_t now_ns) {
    // FNV-1a over the info header (its timecode) and the text.
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](const std::uint8_t* bytes, std::uint32_t size) {
        for (std::uint32_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    };
    mix(message.info_data(), message.info_size());
    std::uint32_t size = 0;
    // Parts are hashed as one run, so how a text is split does not matter.
    for (std::uint32_t i = 0; i < message.payload_part_count(); ++i) {
        const std::uint8_t* part = message.payload_data(i);
        if (part == nullptr) break;
        mix(part, message.payload_size(i));
        size += message.payload_size(i);
    }
    std::lock_guard lock(lock_);
    // A repeat leaves seen_ns alone: first noted at 10 s, a text is refused at 12 s and accepted
    // at 13 s.
    for (const entry& e : entries_)
        if (e.seen_ns != 0 && now_ns - e.seen_ns < memory_ns && e.hash == hash && e.size == size) return false;
    entries_[next_] = entry{hash, size, now_ns};
    next_ = (next_ + 1) % kept;
    return true;
}

}  // namespace qel::reference::recv
