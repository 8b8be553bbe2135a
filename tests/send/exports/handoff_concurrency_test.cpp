// Asynchronous video through the hand-off slots: every completion exactly
// once, whoever lets go of the frame last and whenever; completions that send
// or flush; and a worker that cannot start.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "codecs/zephrin/job_worker.h"
#include "send/send_fakes.h"
#include "send/send_video_support.h"

namespace {

using namespace std::chrono_literals;
using qel::test::coded_video;
using qel::test::frame_of;
using qel::test::tapped_handle;

// Runs `body` and fails loudly when it does not finish: a deadlock must not
// hang the whole run.
template <class Body>
void finishes(Body body, std::chrono::seconds limit = 60s) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([body, done] {
        body();
        done->set_value();
    }).detach();
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the body did not finish\n");
        std::abort();
    }
}

// Which frames came back through the completion, by the timecode each was
// given, and on which thread.
struct completions {
    static void record(void* self, const QELlib_video_frame_v2_t* frame) {
        auto& c = *static_cast<completions*>(self);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(c.mutex);
        c.timecodes.push_back(frame->timecode);
        c.data.push_back(frame->data);
        c.threads.emplace_back(name);
    }
    std::vector<int> counts(std::size_t frames) {
        std::lock_guard lock(mutex);
        std::vector<int> seen(frames, 0);
        for (const std::int64_t t : timecodes)
            if (t >= 1 && static_cast<std::size_t>(t) <= frames) ++seen[static_cast<std::size_t>(t - 1)];
        return seen;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return timecodes.size();
    }

    std::mutex mutex;
    std::vector<std::int64_t> timecodes;
    std::vector<const std::uint8_t*> data;
    std::vector<std::string> threads;
};

// Frames numbered 1.. by their timecode, with their own buffers.
std::vector<std::unique_ptr<coded_video>> numbered(const char* fourcc, std::size_t count, std::size_t size) {
    std::vector<std::unique_ptr<coded_video>> frames;
    for (std::size_t i = 0; i < count; ++i) {
        frames.push_back(std::make_unique<coded_video>(fourcc, size, i % 30 == 0));
        frames.back()->frame.timecode = static_cast<std::int64_t>(i + 1);
    }
    return frames;
}

// The engine references the blocks of frames with a completion, so the
// callback comes when its last message goes; the exports do not wait for
// that. Two frames, then a thousand with the messages let go as they come.
TEST(HandoffConcurrency, AsyncH264CompletionsComeOncePerFrame) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    completions done;
    QELlib_send_set_video_async_completion(h.get(), &done, completions::record);

    auto two = numbered("H264", 2, 2000);
    finishes([&] {
        for (auto& f : two) QELlib_send_send_video_async_v2(h.get(), &f->frame);
    });
    EXPECT_EQ(done.size(), 0u) << "the engine still holds the first frame, and the second export did not wait";
    ASSERT_TRUE(qel::test::eventually([&] {
        h.recorder.take();
        return done.size() == 2;
    }));
    EXPECT_EQ(done.counts(2), (std::vector<int>{1, 1}));
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(done.data[i], two[static_cast<std::size_t>(done.timecodes[i] - 1)]->bytes.data())
            << "each completion hands back its own frame's record";

    done.timecodes.clear();
    auto many = numbered("H264", 1000, 3000);
    std::atomic<bool> sending{true};
    std::thread releaser([&] {
        while (sending) {
            h.recorder.take();
            std::this_thread::sleep_for(100us);
        }
    });
    finishes([&] {
        for (auto& f : many) QELlib_send_send_video_async_v2(h.get(), &f->frame);
        QELlib_send_send_video_async_v2(h.get(), nullptr);
    });
    sending = false;
    releaser.join();
    h.recorder.take();
    ASSERT_TRUE(qel::test::eventually([&] { return done.size() >= 1000; }));
    EXPECT_EQ(done.counts(1000), std::vector<int>(1000, 1));
    EXPECT_EQ(done.size(), 1000u);
}

// Messages nobody ever completes, still held when the handle goes: destroy
// does not wait for them, and each frame's completion comes once when they
// are finally let go. A receiver that never reads holds the frames queued on
// its connection until destroy tears it down.
TEST(HandoffConcurrency, CompletionsOfFramesHeldPastDestroy) {
    completions done;
    auto frames = numbered("H264", 50, 100'000);
    std::vector<std::shared_ptr<qel::test::tapped_pack>> held;
    {
        tapped_handle h;
        ASSERT_TRUE(h.get());
        auto stalled = qel::test::connect_to(h.t.handle->sender->port());
        ASSERT_TRUE(stalled);
        ASSERT_EQ(QELlib_send_get_no_connections(h.get(), 10000), 1);
        QELlib_send_set_video_async_completion(h.get(), &done, completions::record);
        finishes([&] {
            for (auto& f : frames) QELlib_send_send_video_async_v2(h.get(), &f->frame);
        });
        Processing::QEL::Codecs::job_worker_wait(h.t.handle->async_high.worker);
        held = h.recorder.take();
        finishes([&] { h.t.handle.reset(); });
        EXPECT_EQ(done.size(), 0u) << "the frames still held have not come back";
    }
    held.clear();
    EXPECT_EQ(done.counts(50), std::vector<int>(50, 1));
    EXPECT_EQ(done.size(), 50u);
}

// Without a completion the synchronous and asynchronous compressed sends of
// one family take turns on the slot; the caller's buffers are free whenever a
// synchronous send or a flush returns.
TEST(HandoffConcurrency, FamiliesFromManyThreadsWithoutCompletion) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    std::atomic<bool> sending{true};
    std::thread releaser([&] {
        while (sending) {
            h.recorder.take();
            std::this_thread::sleep_for(50us);
        }
    });
    finishes([&] {
        std::vector<std::thread> senders;
        for (const char* fourcc : {"H264", "H264", "hevc", "ZPN2"}) {
            senders.emplace_back([&h, fourcc] {
                for (int i = 0; i < 100; ++i) {
                    coded_video v(fourcc, 500, true, fourcc[0] == 'h' ? "HEVC" : "H264");
                    v.frame.width = 640;
                    v.frame.height = 360;
                    if (i % 2 == 0) {
                        QELlib_send_send_video_async_v2(h.get(), &v.frame);
                        QELlib_send_send_video_async_v2(h.get(), nullptr);
                    } else {
                        QELlib_send_send_video_v2(h.get(), &v.frame);
                    }
                    std::fill(v.bytes.begin(), v.bytes.end(), 0);  // free to reuse now
                }
            });
        }
        for (auto& t : senders) t.join();
    });
    sending = false;
    releaser.join();
    EXPECT_EQ(h.t.handle->async_high.sequence, 300);
    EXPECT_EQ(h.t.handle->async_low.sequence, 100);
}

// A picture's completion comes on "qels:async" once the picture has been
// compressed, with the caller's own data pointer. From there it may send and
// flush on the same handle, and a flush from another thread meanwhile does
// not deadlock with it.
TEST(HandoffConcurrency, UncompressedCompletionMaySendAndFlush) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    std::vector<std::uint8_t> picture(64 * 36 * 2, 0x80);
    struct state {
        QELlib_send_instance_t handle;
        QELlib_video_frame_v2_t frame;
        completions done;
        std::atomic<int> nested{0};
    } s{h.get(), frame_of("UYVY"), {}, {}};
    s.frame.width = 64;
    s.frame.height = 36;
    s.frame.frame_format = QELlib_frame_format_progressive;
    s.frame.data = picture.data();
    s.frame.timecode = 1;
    QELlib_send_set_video_async_completion(h.get(), &s, [](void* opaque, const QELlib_video_frame_v2_t* frame) {
        auto& st = *static_cast<state*>(opaque);
        completions::record(&st.done, frame);
        if (frame->timecode != 1) return;
        // Again from inside: synchronously, asynchronously, compressed, and a flush.
        QELlib_video_frame_v2_t again = st.frame;
        again.timecode = 2;
        QELlib_send_send_video_v2(st.handle, &again);
        again.timecode = 3;
        QELlib_send_send_video_async_v2(st.handle, &again);
        coded_video coded("H264", 300);
        QELlib_send_send_video_v2(st.handle, &coded.frame);
        QELlib_send_send_video_async_v2(st.handle, nullptr);
        ++st.nested;
    });
    finishes([&] {
        QELlib_send_send_video_async_v2(h.get(), &s.frame);
        std::thread flusher([&] { QELlib_send_send_video_v2(h.get(), nullptr); });
        flusher.join();
        QELlib_send_send_video_v2(h.get(), nullptr);
    });
    EXPECT_EQ(s.nested.load(), 1);
    std::lock_guard lock(s.done.mutex);
    ASSERT_EQ(s.done.timecodes, (std::vector<std::int64_t>{1, 3}));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(s.done.threads[i], "qels:async");
        EXPECT_EQ(s.done.data[i], picture.data());
    }
}

// A worker whose thread cannot start leaves no frame behind: the job runs on
// the caller's thread, its completion comes, and later sends and destroy go on.
TEST(HandoffConcurrency, AWorkerThatCannotStartRunsTheJobInPlace) {
    tapped_handle h;
    ASSERT_TRUE(h.get());
    qellib_send_context& c = *h.t.handle;
    for (auto* slot : {&c.async_uncompressed, static_cast<qellib_send_context::async_data*>(&c.async_high)}) {
        Processing::QEL::Codecs::job_worker_destroy(slot->worker);
        slot->worker = nullptr;
    }
    completions done;
    QELlib_send_set_video_async_completion(h.get(), &done, completions::record);
    auto frames = numbered("H264", 3, 500);
    std::vector<std::uint8_t> picture(64 * 36 * 2, 0x80);
    QELlib_video_frame_v2_t uyvy = frame_of("UYVY");
    uyvy.width = 64;
    uyvy.height = 36;
    uyvy.frame_format = QELlib_frame_format_progressive;
    uyvy.data = picture.data();
    uyvy.timecode = 3;
    finishes([&] {
        QELlib_send_send_video_async_v2(h.get(), &frames[0]->frame);
        QELlib_send_send_video_v2(h.get(), &frames[1]->frame);
        QELlib_send_send_video_async_v2(h.get(), &uyvy);
        h.recorder.take();
        QELlib_send_send_video_async_v2(h.get(), nullptr);
        h.t.handle.reset();
    });
    EXPECT_EQ(done.counts(3), (std::vector<int>{1, 0, 1})) << "the synchronous frame has no completion";
}

}  // namespace
