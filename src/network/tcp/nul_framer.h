// Cuts a received byte stream into texts, each ended by one NUL byte: the
// framing of the discovery servers' documents and of the texts an external
// discovery server and its clients exchange. A text may arrive over many reads
// and one read may hold several.
//
// Everything comes from the peer: the text still waiting for its NUL is held
// to a bound, and the memory a long one took is given back once it is out.
//
// Threading: none; one reader at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace qel::reference {

class nul_framer {
  public:
    // A held text longer than `max_text` bytes (without its NUL) means the
    // peer has lost its way.
    explicit nul_framer(std::size_t max_text) : max_text_(max_text) {}

    // Room for the next read of up to `count` bytes.
    char* reserve(std::size_t count);
    // Takes `count` bytes written at reserve()'s pointer and hands every text
    // they complete, in order, to on_text(text, length); text[length] is its
    // NUL. False when the text still incomplete is longer than the bound: the
    // caller drops the connection (and resets the framer).
    template <typename OnText>
    bool commit(std::size_t count, OnText&& on_text) {
        const std::size_t end = fill_ + count;
        std::size_t start = 0;
        // Only the new bytes can hold a NUL not yet seen.
        std::size_t from = fill_;
        while (from < end) {
            const void* found = std::memchr(buffer_.data() + from, '\0', end - from);
            if (found == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
            on_text(static_cast<const char*>(buffer_.data() + start), at - start);
            start = at + 1;
            from = start;
        }
        fill_ = end - start;
        if (fill_ > max_text_) return false;
        if (start != 0 && fill_ != 0) std::memmove(buffer_.data(), buffer_.data() + start, fill_);
        return true;
    }
    // Forgets the incomplete text and the memory a long one took.
    void reset();

    // Bytes of the incomplete text, and the room held for it (for tests).
    std::size_t held() const { return fill_; }
    std::size_t capacity() const { return buffer_.capacity(); }

  private:
    // Room kept between texts; what a long text took beyond it goes back.
    static constexpr std::size_t kept_room = 16 * 1024;

    const std::size_t max_text_;
    std::vector<char> buffer_;
    std::size_t fill_ = 0;
};

}  // namespace qel::reference
