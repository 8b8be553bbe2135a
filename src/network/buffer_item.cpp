/*
 * Creates, fills, scrambles and frees reference-counted messages, and implements the growable
 * buffer that holds their info header and plain payload. A make function takes a block from
 * buffer_item_pool and runs the matching creator in it; the constructor then picks the payload
 * form and zero-fills the info header. Writers add payload afterwards and keep the header's
 * payload size in step. The last release runs the destructor, which frees the storage, and only
 * then returns the block. Large plain buffers live in memory mappings, and a mutex-guarded cache
 * shared by the whole process hands freed ones to later buffers.
 */
#include "network/buffer_item.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "network/info_header.h"
#include "network/scramble.h"

namespace qel::reference {

recycle_pool buffer_item_pool;

namespace {

// Info headers and part lists are small and made once per message: they come
// from pools of their own so that a warm sender or receiver leaves the heap
// alone. Declared after buffer_item_pool, so destroyed before it.
recycle_pool info_pool;
Processing::QEL::Plugins::Lib::memory::allocator<payload_part> parts_allocator;

const part_list no_parts;

// Counts the mappings buffers hold now; those waiting in the cache are not included. Relaxed
// ordering is enough because no other data is published through it.
std::atomic<std::size_t> mapped_total{0};

// Rounds up to whole pages. With 4096-byte pages, 200000 bytes become 49 pages, or 200704 bytes. A
// length that is already whole stays the same, so applying this to a mapping's capacity gives back
// its exact length.
std::size_t mapping_length(std::size_t capacity) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (capacity + page - 1) / page * page;
}

// A few freed mappings are kept for the next large message: a stream of
// frames then reuses resident pages instead of faulting in fresh ones for
// every frame, while a burst of large messages (many peers at once) still
// goes back to the system beyond this small bound.
class mapping_cache {
  public:
    static constexpr std::size_t max_bytes = 32u << 20;
    static constexpr std::size_t max_count = 8;

    // The smallest kept mapping of at least `length` bytes, or null; `got` is its length.
    void* take(std::size_t length, std::size_t& got) {
        std::lock_guard lock(mutex_);
        // The value count_ stands for "nothing found yet", which also covers an empty cache: the
        // loop does not run and null is returned.
        std::size_t best = count_;
        for (std::size_t i = 0; i < count_; ++i)
            if (kept_[i].length >= length && (best == count_ || kept_[i].length < kept_[best].length)) best = i;
        if (best == count_) return nullptr;
        const entry e = kept_[best];
        // The last entry fills the hole, so the used entries stay packed at the front. Their order
        // carries no meaning.
        kept_[best] = kept_[--count_];
        bytes_ -= e.length;
        got = e.length;
        return e.data;
    }

    // False when the mapping is not kept (the caller unmaps it).
    bool give(void* data, std::size_t length) {
        std::lock_guard lock(mutex_);
        // Both bounds must hold. Two 16 MiB mappings reach exactly 32 MiB and are both kept; a
        // third of any size is refused until one is taken.
        if (count_ == max_count || bytes_ + length > max_bytes) return false;
        kept_[count_++] = entry{data, length};
        bytes_ += length;
        return true;
    }

  private:
    struct entry {
        void* data;
        std::size_t length;
    };
    std::mutex mutex_;
    entry kept_[max_count]{};
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

mapping_cache& kept_mappings() {
    static auto* cache = new mapping_cache;  // outlives every buffer, also at exit
    return *cache;
}

void* take_block(recycle_pool* pool, std::uint64_t size) { return pool->acquire(size, 8); }
void give_block(recycle_pool* pool, void* block) { pool->release(block); }

struct version_and_info {
    std::uint16_t version;
    std::uint32_t info_size;
};

// Defaults for a new message: the current version of its type, and the info
// header of the version written. A size or version the creator gives wins.
version_and_info defaults(std::uint16_t type, std::uint16_t version, std::uint32_t info_size) {
    // The version is settled before the info size because the size depends on it. A video message
    // given 0 and 0 gets version 5 and that layout's size; given version 1 and size 0 it keeps
    // version 1 and gets the older, v1 size.
    switch (type) {
        case message_video:
            if (version == 0) version = 5;
            if (info_size == 0) info_size = (version == 1 || version == 2) ? video_info_v1_size : video_info_size(0);
            break;
        case message_audio:
            if (version == 0) version = 4;
            if (info_size == 0) info_size = version == 1 ? audio_info_v1_size : audio_info_size(0);
            break;
        case message_metadata:
            if (version == 0) version = 3;
            if (info_size == 0) info_size = metadata_info_size;
            break;
        // Other types have no defaults: an info size of 0 stays 0, and empty() then reports the
        // message as empty whatever its payload.
        default:
            break;
    }
    return {version, info_size};
}

// Adds in 64 bits so that a payload size near the 32-bit limit cannot wrap: 4294967295 + 100 gives
// 4294967395. A negative extra counts as 0.
std::uint64_t with_extra(std::uint32_t payload_size, std::int32_t extra) {
    return std::uint64_t{payload_size} + static_cast<std::uint64_t>(std::max(extra, 0));
}

// Takes the object's block and runs a creator in it; null on any failure.
template <typename Create>
buffer_item* make_in_pool(Create create) noexcept {
    void* block = nullptr;
    try {
        block = take_block(&buffer_item_pool, sizeof(buffer_item));
        return create(block);
    } catch (...) {
        // A throwing constructor has already undone its own members, so only the raw block is left
        // to return. If taking the block was what failed, block is still null here.
        give_block(&buffer_item_pool, block);
        return nullptr;
    }
}

}  // namespace

// ---- byte_buffer ----

byte_buffer::byte_buffer(byte_buffer&& other) noexcept
    : pool_(other.pool_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept {
    if (this != &other) {
        // The old storage must go before pool_ is replaced, because free_storage reads pool_ to
        // decide how that storage is freed. The source keeps its pool and stays usable as an empty
        // buffer.
        reset();
        pool_ = other.pool_;
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

std::size_t byte_buffer::mapped_bytes() { return mapped_total.load(std::memory_order_relaxed); }

// Gives room for at least the capacity asked for, without changing the size or clearing the new
// bytes. Growth may move the storage, so pointers from data() must be fetched again afterwards. It
// never shrinks.
void byte_buffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // A buffer with a pool stays in its pool at any size. A buffer that is already mapped always
    // takes this branch, since it only grows beyond a capacity that was large enough, so the code
    // below never meets a mapping.
    if (pool_ == nullptr && capacity >= large_buffer_bytes) {
        std::size_t length = mapping_length(capacity);
        void* grown = nullptr;
        if (mapped()) {
            // The kernel moves the pages, so the bytes come along without a copy. On failure the
            // old mapping is untouched and the buffer remains valid.
            grown = ::mremap(data_, mapping_length(capacity_), length, MREMAP_MAYMOVE);
        } else {
            std::size_t kept = 0;
            grown = kept_mappings().take(length, kept);
            if (grown != nullptr)
                length = kept;
            else
                grown = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown != MAP_FAILED && size_ != 0) std::memcpy(grown, data_, size_);
        }
        // Nothing in the buffer has been changed up to this point, so throwing here leaves the old
        // contents in place.
        if (grown == MAP_FAILED) throw std::bad_alloc();
        // After a remap the old address is no longer ours to free, so only the count is corrected.
        // Otherwise the old heap block is freed. Both read the old capacity_, so this has to come
        // before the fields are updated.
        if (mapped()) {
            mapped_total.fetch_sub(mapping_length(capacity_), std::memory_order_relaxed);
        } else {
            free_storage();
        }
        mapped_total.fetch_add(length, std::memory_order_relaxed);
        data_ = static_cast<std::uint8_t*>(grown);
        capacity_ = length;  // a whole number of pages, so mapping_length(capacity_) == length
        return;
    }
    std::uint8_t* grown;
    if (pool_ != nullptr) {
        grown = static_cast<std::uint8_t*>(pool_->acquire(capacity, 8));
    } else {
        grown = static_cast<std::uint8_t*>(std::malloc(capacity));
        if (grown == nullptr) throw std::bad_alloc();
    }
    if (size_ != 0) std::memcpy(grown, data_, size_);
    // The old block is freed only after its bytes are copied, and while data_ and capacity_ still
    // describe it.
    free_storage();
    data_ = grown;
    capacity_ = capacity;
}

void byte_buffer::resize(std::size_t size) {
    reserve(size);
    // The clearing is needed because reserve may hand out a heap block or a kept mapping with old
    // bytes in it. Shrinking only lowers the size and keeps the capacity.
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    size_ = size;
}

void byte_buffer::assign(const void* bytes, std::size_t n) {
    // Dropping the size first spares reserve from copying bytes that are about to be replaced. The
    // source must not lie inside this buffer, since growth may free the storage it points to.
    size_ = 0;
    reserve(n);
    if (n != 0) std::memcpy(data_, bytes, n);
    size_ = n;
}

// Leaves data_ and capacity_ as they were, so each caller must overwrite them straight away or the
// storage would be freed twice.
void byte_buffer::free_storage() {
    if (pool_ != nullptr) {
        pool_->release(data_);
    } else if (mapped()) {
        const std::size_t length = mapping_length(capacity_);
        if (!kept_mappings().give(data_, length)) ::munmap(data_, length);
        // The count drops even when the cache keeps the mapping, because no buffer holds it any
        // more.
        mapped_total.fetch_sub(length, std::memory_order_relaxed);
    } else {
        std::free(data_);
    }
}

void byte_buffer::reset() {
    free_storage();
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// ---- buffer_item: creation and lifetime ----

buffer_item::buffer_item(std::uint16_t type, std::uint16_t version, std::uint32_t info_size, std::uint32_t payload_size,
                         std::int32_t extra, recycle_pool* payload_pool, const part_list& parts,
                         std::shared_ptr<void> owner, bool flag1, bool flag2, bool flag0)
    : flag0_(flag0),
      flag1_(flag1),
      flag2_(flag2),
      info_(&info_pool),
      payload_pool_(payload_pool),
      owner_(std::move(owner)),
      parts_(parts_allocator) {
    // Members already built are destroyed by the language if a step throws;
    // only the pooled block needs handing back by hand.
    try {
        // The payload size decides first: with one above 0 the part list is ignored. With a pool
        // but a size of 0 no block is taken, and the writers then refuse the message.
        if (payload_size > 0 && payload_pool != nullptr) {
            pooled_payload_ = static_cast<std::uint8_t*>(take_block(payload_pool, with_extra(payload_size, extra)));
            // The extra bytes are left out on purpose of the limit: 1000 bytes with 64 extra take
            // a block of 1064, but the writers stop at 1000.
            pooled_capacity_ = payload_size;
        } else if (payload_size > 0) {
            payload_.reserve(with_extra(payload_size, extra));
        } else if (!parts.empty()) {
            parts_.assign(parts.begin(), parts.end());
            for (const auto& p : parts_) parts_total_ += p.length;
        }
        const auto d = defaults(type, version, info_size);
        header_.type = type;
        header_.version = d.version;
        header_.info_size = d.info_size;
        // Only a part list has its payload in place already. For the other forms this is 0,
        // whatever size was asked for, and it grows as the writers add bytes.
        header_.payload_size = parts_total_;
        info_.resize(d.info_size);
    } catch (...) {
        if (pooled_payload_ != nullptr) give_block(payload_pool_, pooled_payload_);
        throw;
    }
}

buffer_item* buffer_item::create(void* memory, std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                                 std::uint32_t payload_size, std::int32_t extra, bool flag0) {
    return new (memory)
        buffer_item(type, version, info_size, payload_size, extra, nullptr, no_parts, nullptr, false, true, flag0);
}

buffer_item* buffer_item::create_from_header(void* memory, const buffer_item_header& header, std::int32_t extra) {
    // Both parts together are held to the cap, not each one alone.
    if (header.info_size + with_extra(header.payload_size, extra) > max_message_size) throw std::bad_alloc();
    return create(memory, header.type, header.version, header.info_size, header.payload_size, extra, true);
}

buffer_item* buffer_item::create_with_parts(void* memory, std::uint16_t type, std::uint16_t version,
                                            std::uint32_t info_size, const part_list& parts,
                                            std::shared_ptr<void> owner, bool flag1, bool flag2, bool flag0) {
    return new (memory)
        buffer_item(type, version, info_size, 0, 0, nullptr, parts, std::move(owner), flag1, flag2, flag0);
}

buffer_item* buffer_item::create_pooled(void* memory, std::uint16_t type, std::uint16_t version,
                                        std::uint32_t info_size, std::uint32_t payload_size, std::int32_t extra,
                                        recycle_pool* pool, bool flag1, bool flag2, bool flag0) {
    return new (memory)
        buffer_item(type, version, info_size, payload_size, extra, pool, no_parts, nullptr, flag1, flag2, flag0);
}

buffer_item* buffer_item::make(std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                               std::uint32_t payload_size, std::int32_t extra, bool flag0) noexcept {
    return make_in_pool([&](void* m) { return create(m, type, version, info_size, payload_size, extra, flag0); });
}

buffer_item* buffer_item::make_from_header(const buffer_item_header& header, std::int32_t extra) noexcept {
    return make_in_pool([&](void* m) { return create_from_header(m, header, extra); });
}

buffer_item* buffer_item::make_with_parts(std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                                          const part_list& parts, std::shared_ptr<void> owner, bool flag1, bool flag2,
                                          bool flag0) noexcept {
    return make_in_pool([&](void* m) {
        // Moving out of the captured owner is sound because make_in_pool calls the creator at most
        // once. On failure the caller's reference to the owner is dropped as well.
        return create_with_parts(m, type, version, info_size, parts, std::move(owner), flag1, flag2, flag0);
    });
}

buffer_item* buffer_item::make_pooled(std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                                      std::uint32_t payload_size, std::int32_t extra, recycle_pool* pool, bool flag1,
                                      bool flag2, bool flag0) noexcept {
    return make_in_pool([&](void* m) {
        return create_pooled(m, type, version, info_size, payload_size, extra, pool, flag1, flag2, flag0);
    });
}

void buffer_item::release() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (reference_count_.fetch_sub(1) != 1) return;
    // The object was built by placement new in a pool block, so it is destroyed by hand and the
    // block returned, not deleted. Nothing may touch the object after that.
    this->~buffer_item();
    give_block(&buffer_item_pool, this);
}

// May run before the destructor, which calls it again: each step leaves its member empty or null,
// so the second pass frees nothing twice. The header keeps its values, but empty() is true
// afterwards because the info header is gone.
void buffer_item::release_storage() {
    if (pooled_payload_ != nullptr) {
        give_block(payload_pool_, pooled_payload_);
        pooled_payload_ = nullptr;
    }
    pooled_size_ = 0;
    owner_.reset();
    extra_owners_[0].reset();
    extra_owners_[1].reset();
    // Swapping with a new empty list frees the array itself; clear() would keep its capacity.
    decltype(parts_)(parts_allocator).swap(parts_);
    parts_total_ = 0;
    payload_.reset();
    info_.reset();
}

bool buffer_item::empty() const {
    if (info_.size() == 0) return true;
    if (payload_pool_ != nullptr) return pooled_payload_ == nullptr;
    // Capacity counts too, so a message whose buffer is reserved but not yet written is not empty.
    return parts_.empty() && payload_.size() == 0 && payload_.capacity() == 0;
}

// ---- scrambling ----

void buffer_item::finalize_header(byte_buffer* header_copy, byte_buffer* info_copy, byte_buffer* payload_copy) {
    if (header_copy != nullptr && header_copy->size() < sizeof(buffer_item_header)) return;
    auto header = header_copy != nullptr ? buffer_item_header::from_bytes(header_copy->data()) : header_;
    if (header.scrambled()) return;
    // The bit is set before scrambling, and unscramble clears it only after undoing the work, so
    // both directions pass the scrambler the same version value.
    header.version |= buffer_item_header::scrambled_bit;

    std::span<std::uint8_t> info =
        info_copy != nullptr ? std::span(info_copy->data(), info_copy->size()) : std::span(info_.data(), info_.size());
    // Takes the smaller of the bytes held and the size the header states: a 33-byte buffer under a
    // header saying 57 has 33 bytes scrambled.
    info = info.first(std::min<std::size_t>(info.size(), header.info_size));
    std::span<std::uint8_t> payload;
    if (header.type == message_metadata) {
        payload = payload_copy != nullptr ? std::span(payload_copy->data(), payload_copy->size())
                                          : std::span(payload_data(0), payload_size(0));
        payload = payload.first(std::min<std::size_t>(payload.size(), header.payload_size));
    }
    scramble_parts(header, info, payload);

    // With a header copy the message's own header stays unmarked and can serve another receiver.
    // An info copy must then be given too, and for metadata a payload copy; otherwise the
    // message's own bytes are scrambled while its header does not say so.
    if (header_copy != nullptr)
        header.to_bytes(header_copy->data());
    else
        header_ = header;
}

bool buffer_item::unscramble() {
    if (!header_.scrambled()) return false;
    std::span<std::uint8_t> info(info_.data(), std::min<std::size_t>(info_.size(), header_.info_size));
    std::span<std::uint8_t> payload;
    if (header_.type == message_metadata)
        payload = std::span(payload_data(0), std::min(payload_size(0), header_.payload_size));
    unscramble_parts(header_, info, payload);
    header_.version &= static_cast<std::uint16_t>(~buffer_item_header::scrambled_bit);
    return true;
}

// ---- payload ----

std::uint32_t buffer_item::payload_part_count() const {
    if (pooled_payload_ != nullptr) return 1;
    if (!parts_.empty()) return static_cast<std::uint32_t>(parts_.size());
    // A plain buffer counts as one piece even with nothing in it; that piece then has size 0.
    return 1;
}

std::uint8_t* buffer_item::payload_data(std::uint32_t i) const {
    if (pooled_payload_ != nullptr) return i == 0 ? pooled_payload_ : nullptr;
    return part_data(i);
}

std::uint32_t buffer_item::payload_size(std::uint32_t i) const {
    if (pooled_payload_ != nullptr) return i == 0 ? pooled_size_ : 0;
    return part_size(i);
}

std::uint8_t* buffer_item::part_data(std::uint32_t i) const {
    if (!parts_.empty()) return i < parts_.size() ? static_cast<std::uint8_t*>(parts_[i].data) : nullptr;
    // A pooled payload is hidden here and in part_size; payload_data and payload_size answer for
    // it before they turn to these.
    if (pooled_payload_ != nullptr || i != 0) return nullptr;
    return const_cast<std::uint8_t*>(payload_.data());
}

std::uint32_t buffer_item::part_size(std::uint32_t i) const {
    if (!parts_.empty()) return i < parts_.size() ? parts_[i].length : 0;
    if (pooled_payload_ != nullptr || i != 0) return 0;
    return static_cast<std::uint32_t>(payload_.size());
}

// Extends the payload by n bytes, counts them in the header at once and returns where they start.
// The caller must fill them, as they are not cleared. The pointer holds only until the payload
// grows again.
std::uint8_t* buffer_item::grow_payload(std::uint32_t n) {
    if (!parts_.empty()) return nullptr;
    if (payload_pool_ != nullptr) {
        // Comparing with the room left avoids an overflow that adding n could cause, and the size
        // never exceeds the capacity. With 900 of 1000 bytes used, 100 more fit and 101 are
        // refused.
        if (pooled_payload_ == nullptr || n > pooled_capacity_ - pooled_size_) return nullptr;
        std::uint8_t* at = pooled_payload_ + pooled_size_;
        pooled_size_ += n;
        header_.payload_size = pooled_size_;
        return at;
    }
    const std::uint64_t total = std::uint64_t{payload_.size()} + n;
    if (total > UINT32_MAX) return nullptr;
    if (total > payload_.capacity()) {
        try {
            // Growth is to the exact total, so many small appends to a heap buffer copy it each
            // time; reserve_payload_capacity beforehand avoids that.
            payload_.reserve(total);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    std::uint8_t* at = payload_.data() + payload_.size();
    payload_.set_size(total);
    header_.payload_size = static_cast<std::uint32_t>(total);
    return at;
}

bool buffer_item::append_payload(const void* bytes, std::uint32_t n) {
    // Zero bytes need their own answer: on a plain buffer without storage grow_payload would
    // return a null pointer, which would read as a refusal.
    if (n == 0) return parts_.empty();
    std::uint8_t* at = grow_payload(n);
    if (at == nullptr) return false;
    if (n != 0) std::memcpy(at, bytes, n);
    return true;
}

std::uint8_t* buffer_item::reserve_payload(std::uint32_t n, std::uint32_t* offset) {
    // Read before growing, since grow_payload updates this field. With 100 bytes present and n =
    // 50, the offset is 100 and the header then says 150.
    const std::uint32_t before = header_.payload_size;
    std::uint8_t* at = grow_payload(n);
    if (at != nullptr && offset != nullptr) *offset = before;
    return at;
}

std::uint8_t* buffer_item::set_payload_size(std::uint32_t n) {
    if (n == 0 || !parts_.empty()) return nullptr;
    if (payload_pool_ != nullptr) {
        if (pooled_payload_ == nullptr || n > pooled_capacity_) return nullptr;
        pooled_size_ = n;
        header_.payload_size = n;
        return pooled_payload_;
    }
    try {
        payload_.reserve(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The size may go up or down. Bytes already written within n are kept, and any beyond the
    // former size are undefined until the caller writes them.
    payload_.set_size(n);
    header_.payload_size = n;
    return payload_.data();
}

bool buffer_item::reserve_payload_capacity(std::uint64_t capacity) {
    // The 32-bit limit matches the header's payload size field. A capacity already available
    // succeeds without any change.
    if (!parts_.empty() || payload_pool_ != nullptr || capacity > UINT32_MAX) return false;
    try {
        payload_.reserve(capacity);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::size_t buffer_item::payload_capacity() const {
    if (!parts_.empty() || payload_pool_ != nullptr) return 0;
    return payload_.capacity();
}

}  // namespace qel::reference
