// Frame memory of a receive handle: every video and audio frame the receiver hands to the
// application comes from one of these two allocators, either from a built-in pool of recycled
// blocks or from the application's own callbacks.
//
// Threading: `allocate` runs on the decode threads (and plug-in threads) under the shared lock,
// so allocate callbacks may run at the same time as each other; `free` and `set_callbacks` take
// the lock exclusively, so free callbacks run one at a time and never during an allocation.
// Ownership: each buffer handed out is recorded with the free callback and opaque value that
// made it; it goes back through those, whatever callbacks are current by then, and the
// destructor returns every buffer the application still holds.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "QELlib_structs.h"
#include "lib/recycle_pool.h"

namespace qel::reference::recv {

using video_allocate_callback = bool (*)(void* opaque, QELlib_video_frame_v2_t* frame);
using video_free_callback = bool (*)(void* opaque, const QELlib_video_frame_v2_t* frame);
using audio_allocate_callback = bool (*)(void* opaque, audio_frame_v3* frame);
using audio_free_callback = bool (*)(void* opaque, const audio_frame_v3* frame);

// Frames whose sizes come from a sender are bounded before any arithmetic: larger pictures or
// blocks than these are refused, so a hostile header cannot make a buffer smaller than the frame.
inline constexpr int32_t max_frame_dimension = 32768;
inline constexpr int64_t max_frame_bytes = int64_t(1) << 30;
inline constexpr int32_t max_audio_samples = 1 << 20;
inline constexpr int32_t max_audio_channels = 1024;
inline constexpr int32_t max_audio_rate = 768000;

// Frame records as the library starts them before filling: no picture or samples yet, no data,
// timecode INT64_MAX; video "UYVY" 30000/1001 progressive, audio "FLTp" 2 channels at 48000 Hz.
QELlib_video_frame_v2_t library_default_video_frame();
audio_frame_v3 library_default_audio_frame();

// The built-in size rules. On success `frame`'s stride (uncompressed) is set and `bytes` is the
// buffer size; false for FourCCs without a rule and for sizes outside the bounds above.
bool default_video_layout(QELlib_video_frame_v2_t& frame, int64_t& bytes);
bool default_audio_layout(audio_frame_v3& frame, int64_t& bytes);

// Who releases a frame's metadata text: the library made it (a C heap copy), or the source
// lends it (a receive plug-in's text, which the library never releases).
enum class metadata_owner : uint8_t { library, source };

template <class Frame>
class frame_allocator {
  public:
    using allocate_callback = bool (*)(void* opaque, Frame* frame);
    using free_callback = bool (*)(void* opaque, const Frame* frame);

    frame_allocator();
    ~frame_allocator();
    frame_allocator(const frame_allocator&) = delete;
    frame_allocator& operator=(const frame_allocator&) = delete;

    // Both callbacks non-null install them; anything else restores the built-in pool. Frames
    // already out keep the callbacks that made them.
    void set_callbacks(void* opaque, allocate_callback allocate, free_callback free);

    // The caller fills every field but data (a proposed stride, or the byte size of compressed
    // data); on true data is set and the buffer is recorded with who owns the metadata the frame
    // will carry. False leaves data null.
    bool allocate(Frame& frame, metadata_owner metadata = metadata_owner::library);

    // Gives back a frame this allocator handed out, through the callback that made it. False,
    // with nothing done, for a data pointer that is not outstanding (freed twice, or foreign).
    bool free(const Frame& frame);

    // The application's free: as `free`, and the frame's metadata text is released too when the
    // library owns it. Whatever receiver made the frame, and whether it still exists, the
    // recorded owner decides. A frame that is not outstanding releases nothing.
    bool free_with_metadata(const Frame& frame);

    size_t outstanding() const;

  private:
    struct entry {
        free_callback free;
        void* opaque;
        const uint8_t* data;
        metadata_owner metadata;
    };

    bool release(const Frame& frame, bool with_metadata);

    static bool default_allocate(void* pool, Frame* frame);
    static bool default_free(void* pool, const Frame* frame);

    mutable std::shared_mutex lock_;
    allocate_callback allocate_ = default_allocate;
    free_callback free_ = default_free;
    void* opaque_;
    // Allocations append under the shared lock only, so the list has its own lock for that.
    mutable std::mutex outstanding_lock_;
    std::vector<entry> outstanding_;
    recycle_pool pool_;
};

using recv_video_allocator = frame_allocator<QELlib_video_frame_v2_t>;
using recv_audio_allocator = frame_allocator<audio_frame_v3>;
extern template class frame_allocator<QELlib_video_frame_v2_t>;
extern template class frame_allocator<audio_frame_v3>;

// A planar float frame in the second audio record, for the captures that hand that record out.
audio_frame_v2 to_audio_v2(const audio_frame_v3& frame);

// The older frame records, copied into the current ones and freed.
bool free_v1(recv_video_allocator& allocator, const video_frame& frame);
bool free_v1(recv_audio_allocator& allocator, const audio_frame& frame);
bool free_v2(recv_audio_allocator& allocator, const audio_frame_v2& frame);

}  // namespace qel::reference::recv
