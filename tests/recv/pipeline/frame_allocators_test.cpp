/*
 * Checks how the video and audio frame allocators size buffers, align them and give each one back
 * to whatever made it. Tables of formats go through the default layout functions and then through
 * allocate() and free(). Other tests switch the user callbacks between allocating and freeing, to
 * show that the record kept for a frame decides its way back, not the callbacks set at that
 * moment. outstanding() counts the records still open and has to be zero once the frames are
 * returned. The last test does all this from several threads at once.
 */
#include "recv/pipeline/frame_allocators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "codecs/codec_interface.h"

namespace qel::reference::recv {
namespace {

using Processing::QEL::Codecs::make_fourcc;

// The array reference accepts only a literal of four characters and its terminator, so a code of
// another length does not compile. A compressed frame needs size, because its byte count cannot be
// worked out from width and height.
QELlib_video_frame_v2_t video(const char (&fourcc)[5], int w, int h, int size = 0) {
    QELlib_video_frame_v2_t f{};
    f.fourcc = make_fourcc(fourcc);
    f.width = w;
    f.height = h;
    f.stride_or_size = size;
    return f;
}

audio_frame_v3 audio(uint32_t fourcc, int samples, int channels, int size = 0) {
    audio_frame_v3 f{};
    f.fourcc = fourcc;
    f.sample_rate = 48000;
    f.sample_count = samples;
    f.channel_count = channels;
    f.channel_stride_or_size = size;
    return f;
}

// A negative bytes marks a frame that the layout must refuse. Zero does not: an empty compressed
// frame is valid and counts as laid out.
struct video_size_case {
    const char* name;
    QELlib_video_frame_v2_t frame;
    int32_t stride;  // 0: no buffer
    int64_t bytes;
};

// Compressed codes keep the given size as their stride, and only the buffer is rounded up to 32:
// 33 bytes take 64. Their width and height may be 0, as in the h264 row. The largest PA16 row
// would need 3 * 65536 * 32768 = 6442450944 bytes, more than 32 bits can count, which is why bytes
// is an int64_t.
TEST(FrameAllocators, DefaultVideoSizesAreAlignedAndWritable) {
    // Uncompressed strides round up to a multiple of 32: BGRA 9 wide needs 36 bytes and gets 64,
    // UYVA 1921 wide needs 3842 and gets 3872. UYVA then adds a plane of half that stride. I420
    // with 5 lines has two chroma planes of (5 + 1) / 2 = 3 lines at half the luma stride, so 33
    // by 5 takes 320 + 192 = 512 bytes.
    const video_size_case cases[] = {
        {"uyvy_hd", video("UYVY", 1920, 1080), 3840, 4147200},
        {"uyva_odd", video("UYVA", 1921, 10), 3872, 3872 * 10 + 3872 * 10 / 2},
        {"p216", video("P216", 100, 3), 224, 2 * 224 * 3},
        {"pa16", video("PA16", 101, 3), 224, 3 * 224 * 3},
        {"bgra", video("BGRA", 9, 2), 64, 128},
        {"rgbx", video("RGBX", 8, 2), 32, 64},
        {"i420_odd", video("I420", 33, 5), 64, 64 * 5 + 3 * 2 * 32},
        {"yv12", video("YV12", 2, 1), 32, 32 + 32},
        {"nv12", video("NV12", 64, 4), 64, 2 * 64 * 4},
        {"zpn2_size", video("ZPN2", 1920, 1080, 1000), 1000, 1024},
        {"h264_lower", video("h264", 0, 0, 33), 33, 64},
        {"aevc_empty", video("AEVC", 0, 0, 0), 0, 0},
        {"unknown", video("YUY2", 16, 16), 0, -1},
        {"zero_width", video("UYVY", 0, 16), 0, -1},
        {"negative_height", video("BGRA", 16, -2), 0, -1},
        {"too_wide", video("UYVY", 32769, 2), 0, -1},
        {"too_many_bytes", video("PA16", 32768, 32768), 0, -1},
        {"negative_size", video("ZPN2", 16, 16, -5), 0, -1},
    };
    recv_video_allocator allocator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QELlib_video_frame_v2_t f = c.frame;
        int64_t bytes = -1;
        const bool laid_out = default_video_layout(f, bytes);
        EXPECT_EQ(laid_out, c.bytes >= 0);
        if (!laid_out) {
            // default_video_layout() writes into the record it is given, so allocate() starts from
            // a fresh copy and has to do the layout itself.
            f = c.frame;
            EXPECT_FALSE(allocator.allocate(f));
            EXPECT_EQ(f.data, nullptr);
            continue;
        }
        EXPECT_EQ(f.stride_or_size, c.stride);
        EXPECT_EQ(bytes, c.bytes);
        f = c.frame;
        ASSERT_TRUE(allocator.allocate(f));
        // This covers the AEVC row of 0 bytes too: a valid empty frame still gets a pointer, so
        // null data can go on meaning that there is no buffer.
        ASSERT_NE(f.data, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f.data) % 32, 0u);
        std::memset(f.data, 0x5A, size_t(bytes));  // the whole span is ours (ASan checks it)
        EXPECT_TRUE(allocator.free(f));
    }
    EXPECT_EQ(allocator.outstanding(), 0u);
}

TEST(FrameAllocators, DefaultAudioSizes) {
    const uint32_t fltp = make_fourcc("FLTp"), opus = make_fourcc("Opus");
    // Planar float takes 4 bytes a sample, and each channel is rounded up to 32 by itself: 1000
    // samples need 4000, already a multiple, while 1001 need 4004 and get 4032, or 8064 for two
    // channels. Opus and 255 keep their packet size as the stride and round only the buffer, 300
    // to 320 and 7 to 32.
    struct {
        const char* name;
        audio_frame_v3 frame;
        int32_t stride;
        int64_t bytes;
    } const cases[] = {
        {"fltp_1000", audio(fltp, 1000, 2), 4000, 8000},
        {"fltp_1001", audio(fltp, 1001, 2), 4032, 8064},
        {"fltp_1920", audio(fltp, 1920, 2), 7680, 15360},
        {"opus_300", audio(opus, 960, 2, 300), 300, 320},
        {"aac", audio(255, 1024, 2, 7), 7, 32},
        {"zero_channels", audio(fltp, 1000, 0), 0, -1},
        {"zero_samples", audio(fltp, 0, 2), 0, -1},
        {"huge_samples", audio(fltp, (1 << 20) + 1, 2), 0, -1},
        {"huge_channels", audio(fltp, 16, 1025), 0, -1},
        {"sowt_not_delivered", audio(make_fourcc("sowt"), 16, 2), 0, -1},
    };
    recv_audio_allocator allocator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio_frame_v3 f = c.frame;
        int64_t bytes = -1;
        EXPECT_EQ(default_audio_layout(f, bytes), c.bytes >= 0);
        f = c.frame;
        if (c.bytes < 0) {
            EXPECT_FALSE(allocator.allocate(f));
            continue;
        }
        ASSERT_TRUE(allocator.allocate(f));
        EXPECT_EQ(f.channel_stride_or_size, c.stride);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f.data) % 32, 0u);
        std::memset(f.data, 0, size_t(c.bytes));
        EXPECT_TRUE(allocator.free(f));
    }
}

// Callbacks that count what they see and take memory from the heap. Allocate callbacks may run
// at the same time as each other, so the counts are atomic.
struct counting_callbacks {
    std::atomic<int> allocations{0};
    std::atomic<int> frees{0};
    // Not atomic, unlike the counts: it is set before the callbacks are installed and not changed
    // afterwards.
    bool refuse = false;

    // Writes its answer into the caller's record: a stride of 4 bytes a pixel, whatever the
    // fourcc, and memory from new[], which free() must match with delete[]. A refusal returns
    // before the count, so allocations holds only buffers really given.
    static bool allocate(void* opaque, QELlib_video_frame_v2_t* f) {
        auto* self = static_cast<counting_callbacks*>(opaque);
        if (self->refuse) return false;
        ++self->allocations;
        f->stride_or_size = 4 * f->width;
        f->data = new uint8_t[size_t(4) * f->width * f->height];
        return true;
    }
    static bool free(void* opaque, const QELlib_video_frame_v2_t* f) {
        ++static_cast<counting_callbacks*>(opaque)->frees;
        delete[] f->data;
        return true;
    }
    // Claims success but leaves the record as it was, so data is still null for a frame made by
    // video().
    static bool allocate_nothing(void*, QELlib_video_frame_v2_t*) { return true; }
};

TEST(FrameAllocators, EachFrameGoesBackToTheCallbacksThatMadeIt) {
    recv_video_allocator allocator;
    counting_callbacks user;

    QELlib_video_frame_v2_t pooled = video("BGRA", 16, 16);
    ASSERT_TRUE(allocator.allocate(pooled));
    // Frames allocated from here on come from the user, but pooled is already recorded under the
    // defaults, so freeing it later must not reach the user's free callback.
    allocator.set_callbacks(&user, counting_callbacks::allocate, counting_callbacks::free);
    QELlib_video_frame_v2_t own = video("BGRA", 16, 16);
    ASSERT_TRUE(allocator.allocate(own));
    EXPECT_EQ(user.allocations.load(), 1);

    // Back to the defaults by passing one null callback: the user frame still goes to the user.
    allocator.set_callbacks(&user, counting_callbacks::allocate, nullptr);
    QELlib_video_frame_v2_t pooled_again = video("BGRA", 16, 16);
    ASSERT_TRUE(allocator.allocate(pooled_again));
    EXPECT_EQ(user.allocations.load(), 1);

    EXPECT_TRUE(allocator.free(pooled));
    EXPECT_EQ(user.frees.load(), 0);
    EXPECT_TRUE(allocator.free(own));
    EXPECT_EQ(user.frees.load(), 1);
    EXPECT_FALSE(allocator.free(own)) << "a second free finds nothing";
    EXPECT_EQ(user.frees.load(), 1);
    // This points at stack memory that the allocator did not hand out. Only the missing record can
    // tell free() so, and releasing such memory would corrupt the heap.
    QELlib_video_frame_v2_t foreign = video("BGRA", 16, 16);
    uint8_t bytes[64];
    foreign.data = bytes;
    EXPECT_FALSE(allocator.free(foreign));
    EXPECT_TRUE(allocator.free(pooled_again));
    EXPECT_EQ(allocator.outstanding(), 0u);
}

TEST(FrameAllocators, RefusingCallbacksRecordNothing) {
    recv_video_allocator allocator;
    counting_callbacks user;
    user.refuse = true;
    allocator.set_callbacks(&user, counting_callbacks::allocate, counting_callbacks::free);
    QELlib_video_frame_v2_t f = video("BGRA", 16, 16);
    EXPECT_FALSE(allocator.allocate(f));
    allocator.set_callbacks(&user, counting_callbacks::allocate_nothing, counting_callbacks::free);
    EXPECT_FALSE(allocator.allocate(f)) << "true without data is no buffer";
    EXPECT_EQ(f.data, nullptr);
    // A record left by either failure would keep this count above zero and give the destructor a
    // frame without a buffer to return.
    EXPECT_EQ(allocator.outstanding(), 0u);
}

TEST(FrameAllocators, DestructionReturnsFramesStillHeld) {
    // Declared outside the block so that it outlives the allocator, whose destructor still calls
    // the free callback on it.
    counting_callbacks user;
    {
        recv_video_allocator allocator;
        allocator.set_callbacks(&user, counting_callbacks::allocate, counting_callbacks::free);
        for (int i = 0; i < 2; ++i) {
            QELlib_video_frame_v2_t f = video("UYVY", 8, 8);
            ASSERT_TRUE(allocator.allocate(f));
        }
        QELlib_video_frame_v2_t pooled = video("UYVY", 8, 8);
        // Null callbacks bring the default buffers back for the third frame. The first two keep
        // their recorded callbacks, so frees ends at 2 and not 3.
        allocator.set_callbacks(nullptr, nullptr, nullptr);
        ASSERT_TRUE(allocator.allocate(pooled));  // freed by the destructor too (ASan: no leak)
    }
    EXPECT_EQ(user.frees.load(), 2);
}

TEST(FrameAllocators, OlderRecordsAreFreedThroughTheCurrentOne) {
    recv_audio_allocator audio_allocator;
    audio_frame_v3 a = audio(make_fourcc("FLTp"), 100, 2);
    ASSERT_TRUE(audio_allocator.allocate(a));
    audio_frame_v2 v2{a.sample_rate,
                      a.channel_count,
                      a.sample_count,
                      0,
                      reinterpret_cast<float*>(a.data),
                      a.channel_stride_or_size,
                      nullptr,
                      0};
    EXPECT_TRUE(free_v2(audio_allocator, v2));
    // The record still holds the pointer freed through v2; allocate() replaces it with a new
    // buffer.
    ASSERT_TRUE(audio_allocator.allocate(a));
    audio_frame v1{a.sample_rate, a.channel_count, a.sample_count, 0, reinterpret_cast<float*>(a.data), 0};
    EXPECT_TRUE(free_v1(audio_allocator, v1));
    EXPECT_FALSE(free_v1(audio_allocator, v1));

    recv_video_allocator video_allocator;
    QELlib_video_frame_v2_t f = video("UYVY", 8, 8);
    ASSERT_TRUE(video_allocator.allocate(f));
    video_frame old{};
    // Nothing but the data pointer is set in the old record, so the lookup has to work from the
    // address alone.
    old.data = f.data;
    EXPECT_TRUE(free_v1(video_allocator, old));
    EXPECT_EQ(video_allocator.outstanding(), 0u);
}

// The application frees every frame the same way, whichever receiver made it and whether that
// receiver is still open: the allocator's record says whether the metadata is the library's copy
// (released with the frame) or a text a plug-in lends (never released here). Under ASan a wrong
// owner shows as an invalid free of the lent text or a leak of the copy.
TEST(FrameAllocators, FreeWithMetadataFollowsTheRecordedOwner) {
    static const char lent[] = "<plugin_owned/>";
    recv_video_allocator video_allocator;
    QELlib_video_frame_v2_t library = video("UYVY", 8, 2), plugin = video("UYVY", 8, 2);
    // Without a second argument the metadata is recorded as the library's copy and will be
    // released with the frame, so it has to come from strdup(). The plugin frame is marked
    // metadata_owner::source and may carry a static text.
    ASSERT_TRUE(video_allocator.allocate(library));
    library.metadata = strdup("<library_copy/>");
    ASSERT_TRUE(video_allocator.allocate(plugin, metadata_owner::source));
    plugin.metadata = lent;
    EXPECT_TRUE(video_allocator.free_with_metadata(plugin));
    EXPECT_TRUE(video_allocator.free_with_metadata(library));
    EXPECT_EQ(video_allocator.outstanding(), 0u);

    // A frame that is not outstanding releases nothing, its metadata included.
    char* kept = strdup("<kept/>");
    // library still has the address of the buffer freed above, which no longer has a record. The
    // new text therefore stays with the test, which reads it and frees it.
    library.metadata = kept;
    EXPECT_FALSE(video_allocator.free_with_metadata(library));
    EXPECT_STREQ(kept, "<kept/>");
    free(kept);

    recv_audio_allocator audio_allocator;
    audio_frame_v3 a = audio(make_fourcc("FLTp"), 100, 2);
    ASSERT_TRUE(audio_allocator.allocate(a, metadata_owner::source));
    a.metadata = lent;
    EXPECT_TRUE(audio_allocator.free_with_metadata(a));
    ASSERT_TRUE(audio_allocator.allocate(a));
    a.metadata = strdup("<library_copy/>");
    EXPECT_TRUE(audio_allocator.free_with_metadata(a));
    EXPECT_EQ(audio_allocator.outstanding(), 0u);
}

TEST(FrameAllocatorsConcurrency, AllocatorsAndFreersShareOneAllocator) {
    recv_video_allocator allocator;
    counting_callbacks user;
    std::atomic<bool> done{false};
    std::mutex handed_lock;
    std::vector<QELlib_video_frame_v2_t> handed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Two codes and widths from 16 to 22 mix the buffer sizes, so that the threads do
                // not all ask for the same one.
                QELlib_video_frame_v2_t f = video(t % 2 ? "UYVY" : "BGRA", 16 + (i % 7), 4);
                if (!allocator.allocate(f)) continue;
                f.data[0] = uint8_t(i);
                std::lock_guard lock(handed_lock);
                handed.push_back(f);
            }
        });
    }
    // Switching while frames are in flight means that a frame may be freed when the other pair of
    // callbacks is set. The callbacks and their opaque value must also change as one: the counting
    // functions called with the null opaque would dereference it.
    std::thread switcher([&] {
        for (int i = 0; !done.load(); ++i) {
            if (i % 2)
                allocator.set_callbacks(&user, counting_callbacks::allocate, counting_callbacks::free);
            else
                allocator.set_callbacks(nullptr, nullptr, nullptr);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> freers;
    std::atomic<int> freed{0};
    for (int t = 0; t < 4; ++t) {
        freers.emplace_back([&] {
            for (;;) {
                QELlib_video_frame_v2_t f{};
                {
                    std::lock_guard lock(handed_lock);
                    if (handed.empty()) {
                        // done is tested under the lock and only when the list is empty. It is set
                        // after the allocating threads have ended, so both together mean that no
                        // frame can still come.
                        if (done.load()) return;
                    } else {
                        f = handed.back();
                        handed.pop_back();
                    }
                }
                if (!f.data) {
                    std::this_thread::yield();
                    continue;
                }
                EXPECT_TRUE(allocator.free(f));
                freed.fetch_add(1);
            }
        });
    }
    // The order matters: done set before these joins could let the freeing threads leave while
    // frames were still being handed over.
    for (auto& t : threads) t.join();
    done.store(true);
    switcher.join();
    for (auto& t : freers) t.join();
    // Four threads make 2000 frames each. A failed allocate() is skipped in the loop above without
    // a message and would show here as a lower count.
    EXPECT_EQ(freed.load(), 8000);
    EXPECT_EQ(allocator.outstanding(), 0u);
}

}  // namespace
}  // namespace qel::reference::recv
