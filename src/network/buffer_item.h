// The message: the one unit that travels between a sender and a receiver.
//
// On the wire a message is its 12-byte header, then the info header, then the
// payload, exactly 12 + info_size + payload_size bytes. In memory it is a
// reference-counted object placed in a block of `buffer_item_pool`, with the
// header kept in wire form and the payload in one of three forms: a block from
// a recycle pool, a list of parts owned elsewhere, or a plain buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/buffer_item_header.h"

#include "lib/recycle_pool.h"

namespace qel::reference {

// A growable byte buffer. Growth takes exactly the new capacity and keeps the
// bytes held; allocation failure throws std::bad_alloc and leaves the buffer as
// it was. Storage comes from `pool` when one is given (small buffers made once
// per message), else from the heap, and from large_buffer_bytes on as a mapping
// of its own: the C library keeps freed large blocks in its arenas, so that
// forty peers each holding a 16 MiB message left a process at over a gigabyte
// long after they had gone. A mapping goes back to the system when freed
// (beyond a few kept for the next large message, at most 32 MiB, so that a
// stream of frames does not fault in fresh pages for each), and grows without
// a copy. A mapping's capacity is a whole number of pages, and one taken from
// those kept may be larger than asked for.
class byte_buffer {
  public:
    static constexpr std::size_t large_buffer_bytes = 128 * 1024;
    // Bytes held in mappings by every buffer of the process (for tests).
    static std::size_t mapped_bytes();

    byte_buffer() = default;
    explicit byte_buffer(recycle_pool* pool) : pool_(pool) {}
    ~byte_buffer() { reset(); }
    byte_buffer(byte_buffer&& other) noexcept;
    byte_buffer& operator=(byte_buffer&& other) noexcept;
    byte_buffer(const byte_buffer&) = delete;
    byte_buffer& operator=(const byte_buffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    void reserve(std::size_t capacity);
    // New bytes are zero.
    void resize(std::size_t size);
    // Replaces the contents with a copy of n bytes.
    void assign(const void* bytes, std::size_t n);
    // Sets the size within the capacity (the caller wrote the bytes).
    void set_size(std::size_t size) { size_ = size; }
    // Frees the storage.
    void reset();

  private:
    void free_storage();
    bool mapped() const { return pool_ == nullptr && capacity_ >= large_buffer_bytes; }

    recycle_pool* pool_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// One piece of a payload held elsewhere.
struct payload_part {
    void* data = nullptr;
    std::uint32_t length = 0;
};
using part_list = std::vector<payload_part>;

class buffer_item {
  public:
    // The playing time a message covers, in seconds, as a fraction.
    struct hint_type {
        std::int32_t numerator = 1;
        std::int32_t denominator = 0;
    };

    // The creators construct a message in `memory`, a block the caller took
    // from `buffer_item_pool` (at least sizeof(buffer_item), aligned to 8); the
    // reference count starts at 1. A version of 0 and an info size of 0 take
    // the type's defaults (video 5 / 57 bytes, audio 4 / 33, metadata 3 / 8,
    // older versions their shorter layouts). Allocation failure throws
    // std::bad_alloc with nothing left allocated.

    // Plain payload buffer with room for payload_size + extra bytes.
    static buffer_item* create(void* memory, std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                               std::uint32_t payload_size, std::int32_t extra, bool flag0);
    // A message as received: the header's type, version (scrambled bit kept)
    // and info size, room for its payload size + extra, flag0 set. Sizes above
    // max_message_size are refused with std::bad_alloc before any allocation.
    static buffer_item* create_from_header(void* memory, const buffer_item_header& header, std::int32_t extra);
    // Payload made of the given parts, not copied; `owner` keeps them alive.
    static buffer_item* create_with_parts(void* memory, std::uint16_t type, std::uint16_t version,
                                          std::uint32_t info_size, const part_list& parts, std::shared_ptr<void> owner,
                                          bool flag1, bool flag2, bool flag0);
    // Payload in a block of `pool` with room for payload_size + extra bytes;
    // writes are limited to payload_size.
    static buffer_item* create_pooled(void* memory, std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                                      std::uint32_t payload_size, std::int32_t extra, recycle_pool* pool, bool flag1,
                                      bool flag2, bool flag0);

    // The same, taking the object's block from `buffer_item_pool` themselves;
    // null (nothing held) when memory runs out or the sizes are refused.
    static buffer_item* make(std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                             std::uint32_t payload_size, std::int32_t extra, bool flag0) noexcept;
    static buffer_item* make_from_header(const buffer_item_header& header, std::int32_t extra) noexcept;
    static buffer_item* make_with_parts(std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                                        const part_list& parts, std::shared_ptr<void> owner, bool flag1, bool flag2,
                                        bool flag0) noexcept;
    static buffer_item* make_pooled(std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                                    std::uint32_t payload_size, std::int32_t extra, recycle_pool* pool, bool flag1,
                                    bool flag2, bool flag0) noexcept;

    buffer_item(std::uint16_t type, std::uint16_t version, std::uint32_t info_size, std::uint32_t payload_size,
                std::int32_t extra, recycle_pool* payload_pool, const part_list& parts, std::shared_ptr<void> owner,
                bool flag1, bool flag2, bool flag0);
    buffer_item(const buffer_item&) = delete;
    buffer_item& operator=(const buffer_item&) = delete;

    // References are added only through message_ref::share, so that each one
    // has a handle that gives it back. The last release frees the storage and
    // gives the block back to `buffer_item_pool`.
    void release();
    void release_storage();

    // True when the info header is empty, or a pool was given but holds no
    // block, or there is no payload storage of any form.
    bool empty() const;

    buffer_item_header& header() { return header_; }
    const buffer_item_header& header() const { return header_; }
    static constexpr std::uint32_t header_length() { return sizeof(buffer_item_header); }
    std::uint8_t* info_data() { return info_.data(); }
    const std::uint8_t* info_data() const { return info_.data(); }
    std::uint32_t info_size() const { return static_cast<std::uint32_t>(info_.size()); }

    // Scrambles for the wire: sets the scrambled bit of the header and
    // scrambles the info header, and for metadata the payload, with the
    // scrambler its type and version choose. Null arguments stand for the
    // message's own header, info header and first payload piece; the send
    // engine passes the copies it adapted for one receiver (a header copy holds
    // the 12 header bytes). Nothing happens when the bit is already set. Only
    // the bytes the buffers hold are touched, whatever the header says.
    void finalize_header(byte_buffer* header_copy = nullptr, byte_buffer* info_copy = nullptr,
                         byte_buffer* payload_copy = nullptr);
    // Undoes finalize_header in place; false, with nothing changed, when the
    // scrambled bit is clear.
    bool unscramble();

    // Payload pieces: one for a pooled block or a plain buffer, one per part
    // for a part list. Past the end: null and 0.
    std::uint32_t payload_part_count() const;
    std::uint8_t* payload_data(std::uint32_t i) const;
    std::uint32_t payload_size(std::uint32_t i) const;
    // The same for the part-list and plain-buffer forms only.
    std::uint8_t* part_data(std::uint32_t i) const;
    std::uint32_t part_size(std::uint32_t i) const;

    // Payload writers. Each keeps the header's payload_size equal to the bytes
    // written. They refuse (false or null, nothing changed) a part-list
    // message, a pooled payload filled past the size given at creation, a total
    // beyond 32 bits, and a plain buffer that cannot grow.
    bool append_payload(const void* bytes, std::uint32_t n);
    // n new bytes at the end, for the caller to fill; `offset` receives where
    // they start in the payload.
    std::uint8_t* reserve_payload(std::uint32_t n, std::uint32_t* offset = nullptr);
    // Sets the payload length to n and returns the payload's start; n = 0
    // changes nothing and returns null.
    std::uint8_t* set_payload_size(std::uint32_t n);
    // Room for a plain-buffer payload of `capacity` bytes in all, taken now so
    // that the writers above do not grow it; a reader grows it step by step as
    // a peer's bytes arrive. False for the other forms and when memory runs out.
    bool reserve_payload_capacity(std::uint64_t capacity);
    // The plain buffer's room (0 for the other forms).
    std::size_t payload_capacity() const;

    hint_type& transport_hint() { return transport_hint_; }
    const hint_type& transport_hint() const { return transport_hint_; }
    std::uint8_t flag0() const { return flag0_; }
    std::uint8_t flag1() const { return flag1_; }
    std::uint8_t flag2() const { return flag2_; }
    // Two holders for whatever must live as long as the message (0 or 1).
    std::shared_ptr<void>& extra_owner(int i) { return extra_owners_[i & 1]; }

    int reference_count() const { return reference_count_.load(); }

  private:
    friend class message_ref;

    ~buffer_item() { release_storage(); }
    void add_ref() { reference_count_.fetch_add(1); }
    // Grows whichever payload form can hold `n` more bytes; null when refused.
    std::uint8_t* grow_payload(std::uint32_t n);

    std::uint8_t flag0_;
    std::uint8_t flag1_;
    std::uint8_t flag2_;
    buffer_item_header header_;
    byte_buffer info_;
    byte_buffer payload_;
    recycle_pool* payload_pool_ = nullptr;
    std::uint8_t* pooled_payload_ = nullptr;
    std::uint32_t pooled_size_ = 0;
    std::uint32_t pooled_capacity_ = 0;
    std::shared_ptr<void> owner_;
    std::vector<payload_part, Processing::QEL::Plugins::Lib::memory::allocator<payload_part>> parts_;
    std::uint32_t parts_total_ = 0;
    hint_type transport_hint_;
    std::shared_ptr<void> extra_owners_[2];
    std::atomic<std::int32_t> reference_count_{1};
};

// Blocks that hold one message object each.
extern recycle_pool buffer_item_pool;

}  // namespace qel::reference
