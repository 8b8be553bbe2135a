// A scripted receiver behind the receive-call table of the playout objects: tests hand frames to
// the objects themselves (or queue them for a capture thread) and read back what was given back.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/receive_calls.h"

// Stands in for the receiving library: the handle is the object's own address, and the table's
// receiver functions turn it back into the object. Tests fill the two capture deques, a capture
// call takes frames from them, and the free calls record what came back. One mutex guards this
// state, and the condition variable wakes a waiting capture when frames are queued. The object
// must outlive whatever holds its handle.
struct fake_receiver {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<const void*> freed_video;  // data pointers, in the order they came back
    int freed_audio = 0;
    std::deque<QELlib_video_frame_v2_t> video_to_capture;
    std::deque<audio_frame_v3> audio_to_capture;
    int captures = 0;
    int destroyed = 0;
    bool enabled_video = false, enabled_audio = true;
    std::vector<std::string> connected;

    QELlib_recv_instance_t handle() { return reinterpret_cast<QELlib_recv_instance_t>(this); }
    static fake_receiver& of(QELlib_recv_instance_t r) { return *reinterpret_cast<fake_receiver*>(r); }

    static inline fake_receiver* created = nullptr;  // what create_v4 hands out

    // Video wins when both kinds are queued. A null v or a leaves that kind in its queue, and a
    // timeout with nothing to deliver returns recv_frame_type_none.
    static recv_frame_type capture_v3(QELlib_recv_instance_t r, QELlib_video_frame_v2_t* v, audio_frame_v3* a,
                                      metadata_frame*, uint32_t timeout_ms) {
        auto& f = of(r);
        std::unique_lock l(f.lock);
        ++f.captures;
        // Wakes a test that waits for captures to rise. The wait below releases the lock, so tests
        // can queue frames meanwhile.
        f.changed.notify_all();
        f.changed.wait_for(l, std::chrono::milliseconds(timeout_ms),
                           [&] { return (v && !f.video_to_capture.empty()) || (a && !f.audio_to_capture.empty()); });
        if (v && !f.video_to_capture.empty()) {
            *v = f.video_to_capture.front();
            f.video_to_capture.pop_front();
            return recv_frame_type_video;
        }
        if (a && !f.audio_to_capture.empty()) {
            *a = f.audio_to_capture.front();
            f.audio_to_capture.pop_front();
            return recv_frame_type_audio;
        }
        return recv_frame_type_none;
    }
    static recv_frame_type capture_v2(QELlib_recv_instance_t r, QELlib_video_frame_v2_t* v, audio_frame_v2* a,
                                      metadata_frame* m, uint32_t timeout_ms) {
        audio_frame_v3 a3{};
        // A null a must stay null here; otherwise capture_v3 would pop an audio frame that nobody
        // receives.
        recv_frame_type t = capture_v3(r, v, a ? &a3 : nullptr, m, timeout_ms);
        if (t == recv_frame_type_audio)
            *a = audio_frame_v2{a3.sample_rate,
                                a3.channel_count,
                                a3.sample_count,
                                a3.timecode,
                                reinterpret_cast<float*>(a3.data),
                                a3.channel_stride_or_size,
                                a3.metadata,
                                a3.timestamp};
        return t;
    }
    static void free_video_v2(QELlib_recv_instance_t r, const QELlib_video_frame_v2_t* v) {
        auto& f = of(r);
        std::lock_guard l(f.lock);
        // Keeps only the address, so freed_count can match it even after the pixels are gone.
        f.freed_video.push_back(v->data);
    }
    static void free_audio_v2(QELlib_recv_instance_t r, const audio_frame_v2*) {
        auto& f = of(r);
        std::lock_guard l(f.lock);
        // Both audio free calls share this counter, so tests need not know which version was used.
        ++f.freed_audio;
    }
    static void free_audio_v3(QELlib_recv_instance_t r, const audio_frame_v3*) {
        auto& f = of(r);
        std::lock_guard l(f.lock);
        ++f.freed_audio;
    }
    static QELlib_recv_instance_t create_v4(const qel::helpers::recv_create_settings_v3*, const char*) {
        // The handle is not a new object: a test points created at its own receiver first, or gets
        // null.
        return created ? created->handle() : nullptr;
    }
    static bool set_enabled_streams(QELlib_recv_instance_t r, bool video, bool audio, bool) {
        auto& f = of(r);
        std::lock_guard l(f.lock);
        f.enabled_video = video;
        f.enabled_audio = audio;
        return true;
    }
    static void connect(QELlib_recv_instance_t r, const source* s) {
        auto& f = of(r);
        std::lock_guard l(f.lock);
        // A null source or a null name is recorded as an empty string, so each call still adds an
        // entry.
        f.connected.push_back(s && s->name ? s->name : "");
    }
    static void destroy(QELlib_recv_instance_t r) {
        auto& f = of(r);
        std::lock_guard l(f.lock);
        // Only counts, since the test owns the object and reads it afterwards.
        ++f.destroyed;
    }
    static void send_audio_v2(QELlib_send_instance_t, const audio_frame_v2*) {}

    static const qel::helpers::receive_calls& calls() {
        // Entries are matched by position, so their order must follow the fields of receive_calls.
        static constexpr qel::helpers::receive_calls table{
            capture_v2, capture_v3,          free_video_v2, free_audio_v2, free_audio_v3,
            create_v4,  set_enabled_streams, connect,       destroy,       send_audio_v2};
        return table;
    }

    size_t freed_count(const void* data) {
        // Takes the lock itself, and the mutex is not recursive: calling this while holding it
        // would deadlock.
        std::lock_guard l(lock);
        return static_cast<size_t>(std::count(freed_video.begin(), freed_video.end(), data));
    }
};
