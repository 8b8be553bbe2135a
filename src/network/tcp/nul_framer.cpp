/*
 * Manages the buffer in which an incomplete text waits between reads.
 */
#include "network/tcp/nul_framer.h"

namespace qel::reference {

char* nul_framer::reserve(std::size_t count) {
    if (fill_ == 0 && buffer_.size() > kept_room) std::vector<char>().swap(buffer_);
    if (buffer_.size() < fill_ + count) buffer_.resize(fill_ + count);
    return buffer_.data() + fill_;
}

void nul_framer::reset() {
    fill_ = 0;
    // Swapped, since clear() alone would keep the capacity.
    std::vector<char>().swap(buffer_);
}

}  // namespace qel::reference
