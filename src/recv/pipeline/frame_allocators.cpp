/*
 * Works out how large a frame's buffer must be and hands out, records and takes back those
 * buffers. allocate() calls the current callback, by default one that applies the layout rules and
 * draws from the pool, then records the buffer with the matching free callback and opaque value.
 * release() finds that record by data pointer alone, removes it and calls the recorded callback.
 * Callbacks run while the allocator's lock is held, so they must not call back into the same
 * allocator.
 */
#include "recv/pipeline/frame_allocators.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <limits>
#include <new>

#include "codecs/codec_interface.h"
#include "lib/frame_records.h"

namespace qel::reference::recv {

namespace {

using Processing::QEL::Codecs::fourcc_aac;
using Processing::QEL::Codecs::make_fourcc;

// Converters and decoders use 32-byte vector loads and stores.
constexpr int64_t frame_alignment = 32;

// Rounds up to a multiple of 32: 32 stays 32, 33 becomes 64 and 0 stays 0.
constexpr int64_t round_up_32(int64_t n) { return (n + 31) & ~int64_t(31); }

bool one_of(uint32_t f, std::initializer_list<uint32_t> list) {
    return std::find(list.begin(), list.end(), f) != list.end();
}

// For these FourCCs the layout takes stride_or_size as a byte count and looks at neither width nor
// height.
bool is_passed_video(uint32_t f) {
    return one_of(
        f, {make_fourcc("ZPN0"), make_fourcc("zpn0"), make_fourcc("ZPN2"), make_fourcc("zpn2"), make_fourcc("ZPN7"),
            make_fourcc("zpn7"), make_fourcc("H264"), make_fourcc("h264"), make_fourcc("HEVC"), make_fourcc("hevc"),
            make_fourcc("A264"), make_fourcc("a264"), make_fourcc("AEVC"), make_fourcc("aevc")});
}

// Only the buffer is rounded up: 100 bytes get a 128-byte buffer while the frame keeps its size of
// 100. Zero is accepted and gives zero bytes.
bool compressed_bytes(int32_t size, int64_t& bytes) {
    if (size < 0) return false;
    bytes = round_up_32(size);
    return bytes <= max_frame_bytes;
}

// The unnamed pointer only selects the overload for the frame type. Besides data the frame holds
// defaults, so a free callback called from the destructor cannot rely on its size or format.
QELlib_video_frame_v2_t placeholder(const QELlib_video_frame_v2_t*, const uint8_t* data) {
    QELlib_video_frame_v2_t f = library_default_video_frame();
    f.data = const_cast<uint8_t*>(data);
    return f;
}

audio_frame_v3 placeholder(const audio_frame_v3*, const uint8_t* data) {
    audio_frame_v3 f = library_default_audio_frame();
    f.data = const_cast<uint8_t*>(data);
    return f;
}

bool layout(QELlib_video_frame_v2_t& f, int64_t& bytes) { return default_video_layout(f, bytes); }
bool layout(audio_frame_v3& f, int64_t& bytes) { return default_audio_layout(f, bytes); }

}  // namespace

QELlib_video_frame_v2_t library_default_video_frame() {
    QELlib_video_frame_v2_t f{};
    f.fourcc = make_fourcc("UYVY");
    f.frame_rate_num = 30000;
    f.frame_rate_den = 1001;
    f.frame_format = QELlib_frame_format_progressive;
    f.timecode = std::numeric_limits<int64_t>::max();
    return f;
}

audio_frame_v3 library_default_audio_frame() {
    audio_frame_v3 f{};
    f.sample_rate = 48000;
    f.channel_count = 2;
    f.fourcc = make_fourcc("FLTp");
    f.timecode = std::numeric_limits<int64_t>::max();
    return f;
}

bool default_video_layout(QELlib_video_frame_v2_t& f, int64_t& bytes) {
    const uint32_t c = f.fourcc;
    if (is_passed_video(c)) return compressed_bytes(f.stride_or_size, bytes);
    if (f.width <= 0 || f.height <= 0 || f.width > max_frame_dimension || f.height > max_frame_dimension) return false;
    // 64-bit arithmetic is needed before the limit is tested: a 32768 x 32768 BGRA picture takes
    // 2^32 bytes, which would wrap to 0 in 32 bits.
    const int64_t w = f.width, h = f.height, even_w = (w + 1) & ~int64_t(1);
    int64_t s;
    if (c == make_fourcc("UYVY")) {
        // An odd width needs no even_w here, since rounding 2 * w up to 32 already leaves room for
        // the last pixel pair.
        s = round_up_32(2 * w);
        bytes = s * h;
    } else if (one_of(c, {make_fourcc("UYVA"), make_fourcc("P216"), make_fourcc("PA16")})) {
        // UYVA adds an alpha plane of half the stride. P216 has two planes of the full stride and
        // PA16 three: at 1920 x 1080 the stride is 3840, giving 8,294,400 and 12,441,600 bytes.
        s = round_up_32(2 * even_w);
        if (c == make_fourcc("UYVA"))
            bytes = s * h + (s * h) / 2;
        else
            bytes = (c == make_fourcc("P216") ? 2 : 3) * s * h;
    } else if (one_of(c, {make_fourcc("BGRA"), make_fourcc("BGRX"), make_fourcc("RGBA"), make_fourcc("RGBX")})) {
        s = round_up_32(4 * w);
        bytes = s * h;
    } else if (one_of(c, {make_fourcc("I420"), make_fourcc("YV12"), make_fourcc("NV12")})) {
        // I420 and YV12 add two chroma planes of half the stride, with the rows rounded up so that
        // an odd height keeps its last one: 1920 x 1080 takes 2,073,600 + 1,036,800 bytes.
        s = round_up_32(even_w);
        if (c == make_fourcc("NV12"))
            bytes = 2 * s * h;
        else
            bytes = s * h + ((h + 1) / 2) * 2 * (s / 2);
    } else {
        return false;
    }
    if (bytes > max_frame_bytes) return false;
    f.stride_or_size = static_cast<int32_t>(s);
    return true;
}

bool default_audio_layout(audio_frame_v3& f, int64_t& bytes) {
    if (f.fourcc == make_fourcc("Opus") || f.fourcc == fourcc_aac)
        return compressed_bytes(f.channel_stride_or_size, bytes);
    if (f.fourcc != make_fourcc("FLTp")) return false;
    if (f.sample_count <= 0 || f.sample_count > max_audio_samples || f.channel_count <= 0 ||
        f.channel_count > max_audio_channels)
        return false;
    // Each channel is a plane of 4-byte floats padded to 32: 1601 samples need 6404 bytes, so the
    // stride is 6432 and two channels take 12,864.
    const int64_t stride = round_up_32(4 * int64_t(f.sample_count));
    bytes = stride * f.channel_count;
    if (bytes > max_frame_bytes) return false;
    f.channel_stride_or_size = static_cast<int32_t>(stride);
    return true;
}

template <class Frame>
frame_allocator<Frame>::frame_allocator() : opaque_(&pool_) {}

template <class Frame>
frame_allocator<Frame>::~frame_allocator() {
    // The application may still hold frames; they are returned to whoever made them.
    for (const entry& e : outstanding_) {
        const Frame f = placeholder(static_cast<const Frame*>(nullptr), e.data);
        e.free(e.opaque, &f);
    }
    // Comes after the loop because buffers made by the built-in pool are released into it there.
    pool_.drain();
}

template <class Frame>
void frame_allocator<Frame>::set_callbacks(void* opaque, allocate_callback allocate, free_callback free) {
    // The exclusive lock changes the three values together, so no allocation can pair one owner's
    // callback with another's opaque value.
    std::unique_lock lock(lock_);
    if (allocate && free) {
        allocate_ = allocate;
        free_ = free;
        opaque_ = opaque;
        return;
    }
    allocate_ = default_allocate;
    free_ = default_free;
    opaque_ = &pool_;
}

template <class Frame>
bool frame_allocator<Frame>::allocate(Frame& frame, metadata_owner metadata) {
    // Cleared first so that a callback which returns true without setting data is still taken as a
    // failure.
    frame.data = nullptr;
    std::shared_lock lock(lock_);
    if (!allocate_(opaque_, &frame) || !frame.data) {
        frame.data = nullptr;
        return false;
    }
    try {
        // Other allocations may append at the same time under the shared lock. That shared lock,
        // still held here, ensures free_ and opaque_ belong to the callback that just ran.
        std::lock_guard list_lock(outstanding_lock_);
        outstanding_.push_back({free_, opaque_, reinterpret_cast<const uint8_t*>(frame.data), metadata});
    } catch (const std::bad_alloc&) {
        // Unrecorded, the buffer could never come back: return it at once.
        free_(opaque_, &frame);
        frame.data = nullptr;
        return false;
    }
    return true;
}

template <class Frame>
bool frame_allocator<Frame>::free(const Frame& frame) {
    return release(frame, false);
}

template <class Frame>
bool frame_allocator<Frame>::free_with_metadata(const Frame& frame) {
    return release(frame, true);
}

template <class Frame>
bool frame_allocator<Frame>::release(const Frame& frame, bool with_metadata) {
    // Holding the lock exclusively keeps out allocate() and outstanding(), so the list needs no
    // second lock here.
    std::unique_lock lock(lock_);
    const auto* data = reinterpret_cast<const uint8_t*>(frame.data);
    auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const entry& e) { return e.data == data; });
    if (it == outstanding_.end()) return false;
    // Copied before the last entry overwrites its slot. Removal does not keep the order: freeing A
    // from A, B, C leaves C, B.
    const entry e = *it;
    *it = outstanding_.back();
    outstanding_.pop_back();
    // The entry is already gone, so a callback that returns false makes this call return false but
    // the frame cannot be freed again. The metadata is released only afterwards, as the callback
    // is handed the frame that points to it.
    const bool freed = e.free(e.opaque, &frame);
    if (with_metadata && e.metadata == metadata_owner::library) std::free(const_cast<char*>(frame.metadata));
    return freed;
}

template <class Frame>
size_t frame_allocator<Frame>::outstanding() const {
    std::shared_lock lock(lock_);
    std::lock_guard list_lock(outstanding_lock_);
    return outstanding_.size();
}

template <class Frame>
bool frame_allocator<Frame>::default_allocate(void* pool, Frame* frame) {
    int64_t bytes = 0;
    // Besides the byte count this writes the stride into the frame, which is how the caller learns
    // it.
    if (!layout(*frame, bytes)) return false;
    try {
        frame->data = static_cast<decltype(frame->data)>(
            static_cast<recycle_pool*>(pool)->acquire(static_cast<uint64_t>(bytes), frame_alignment));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

template <class Frame>
bool frame_allocator<Frame>::default_free(void* pool, const Frame* frame) {
    if (frame->data) static_cast<recycle_pool*>(pool)->release(frame->data);
    return true;
}

// The header declares these instantiations extern, so another frame type needs a line here as well
// as its own placeholder and layout overloads.
template class frame_allocator<QELlib_video_frame_v2_t>;
template class frame_allocator<audio_frame_v3>;

// Shares the sample buffer and metadata text with the source frame, so only one of the two records
// may be freed.
audio_frame_v2 to_audio_v2(const audio_frame_v3& frame) {
    return audio_frame_v2{frame.sample_rate,
                          frame.channel_count,
                          frame.sample_count,
                          frame.timecode,
                          reinterpret_cast<float*>(frame.data),
                          frame.channel_stride_or_size,
                          frame.metadata,
                          frame.timestamp};
}

bool free_v1(recv_video_allocator& allocator, const video_frame& frame) {
    return allocator.free(send::to_latest(frame));
}

bool free_v1(recv_audio_allocator& allocator, const audio_frame& frame) {
    return allocator.free(send::to_latest(frame));
}

bool free_v2(recv_audio_allocator& allocator, const audio_frame_v2& frame) {
    return allocator.free(send::to_latest(frame));
}

}  // namespace qel::reference::recv
