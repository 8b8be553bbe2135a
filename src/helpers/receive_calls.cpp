#include "helpers/receive_calls.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>

#include "lib/clock.h"

namespace qel::helpers {
namespace {

// A name that did not resolve is remembered as this, so a missing export costs one look-up.
char missing_marker;
void* const missing = &missing_marker;

// Looks the export up in the object this code was linked into (the shared library, or a test
// program holding the same objects), without keeping a reference that would pin it in memory.
void* look_up(const char* name) {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&look_up), &self) == 0 || !self.dli_fname) return nullptr;
    void* handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void* symbol = dlsym(handle, name);
    dlclose(handle);
    return symbol;
}

template <class F>
F resolved(std::atomic<void*>& cache, const char* name) {
    void* p = cache.load(std::memory_order_acquire);
    if (!p) {
        p = look_up(name);
        if (!p) p = missing;
        cache.store(p, std::memory_order_release);
    }
    return p == missing ? nullptr : reinterpret_cast<F>(p);
}

#define QEL_RESOLVED(member, name)            \
    static std::atomic<void*> cache{nullptr}; \
    auto f = resolved<decltype(receive_calls::member)>(cache, name)

// Without a receiver there is nothing to capture: wait as a capture that times out would, so the
// capture threads do not spin, but never longer than a second.
recv_frame_type nothing_within(uint32_t timeout_ms) {
    sleep_for_ns(static_cast<int64_t>(std::min<uint32_t>(timeout_ms, 1000)) * 1000000);
    return recv_frame_type_none;
}

recv_frame_type capture_v2(QELlib_recv_instance_t r, QELlib_video_frame_v2_t* v, audio_frame_v2* a, metadata_frame* m,
                           uint32_t timeout_ms) {
    QEL_RESOLVED(capture_v2, "QELlib_recv_capture_v2");
    return f ? f(r, v, a, m, timeout_ms) : nothing_within(timeout_ms);
}

recv_frame_type capture_v3(QELlib_recv_instance_t r, QELlib_video_frame_v2_t* v, audio_frame_v3* a, metadata_frame* m,
                           uint32_t timeout_ms) {
    QEL_RESOLVED(capture_v3, "QELlib_recv_capture_v3");
    return f ? f(r, v, a, m, timeout_ms) : nothing_within(timeout_ms);
}

void free_video_v2(QELlib_recv_instance_t r, const QELlib_video_frame_v2_t* v) {
    QEL_RESOLVED(free_video_v2, "QELlib_recv_free_video_v2");
    if (f) f(r, v);
}

void free_audio_v2(QELlib_recv_instance_t r, const audio_frame_v2* a) {
    QEL_RESOLVED(free_audio_v2, "QELlib_recv_free_audio_v2");
    if (f) f(r, a);
}

void free_audio_v3(QELlib_recv_instance_t r, const audio_frame_v3* a) {
    QEL_RESOLVED(free_audio_v3, "QELlib_recv_free_audio_v3");
    if (f) f(r, a);
}

QELlib_recv_instance_t create_v4(const recv_create_settings_v3* settings, const char* config) {
    QEL_RESOLVED(create_v4, "QELlib_recv_create_v4");
    return f ? f(settings, config) : nullptr;
}

bool set_enabled_streams(QELlib_recv_instance_t r, bool video, bool audio, bool metadata) {
    QEL_RESOLVED(set_enabled_streams, "QELlib_recv_set_enabled_streams");
    return f ? f(r, video, audio, metadata) : false;
}

void connect(QELlib_recv_instance_t r, const source* s) {
    QEL_RESOLVED(connect, "QELlib_recv_connect");
    if (f) f(r, s);
}

void destroy(QELlib_recv_instance_t r) {
    QEL_RESOLVED(destroy, "QELlib_recv_destroy");
    if (f) f(r);
}

void send_audio_v2(QELlib_send_instance_t s, const audio_frame_v2* a) {
    QEL_RESOLVED(send_audio_v2, "QELlib_send_send_audio_v2");
    if (f) f(s, a);
}

#undef QEL_RESOLVED

}  // namespace

const receive_calls& library_receive_calls() {
    static constexpr receive_calls calls{capture_v2, capture_v3,          free_video_v2, free_audio_v2, free_audio_v3,
                                         create_v4,  set_enabled_streams, connect,       destroy,       send_audio_v2};
    return calls;
}

}  // namespace qel::helpers
