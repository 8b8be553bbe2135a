#include "helpers/genlock.h"

#include <chrono>
#include <limits>

#include "lib/clock.h"
#include "lib/export_guard.h"
#include "lib/muldiv.h"
#include "lib/threads.h"

namespace {

// How long the reference may stay silent before the local clock takes over, and the share of a
// step a waiter sleeps before it looks at the source clock again.
const int64_t genlock_window = muldiv_round(int64_t{ticks_per_second()}, 250, 1000);
const int64_t genlock_step_scale = muldiv_round(int64_t{ticks_per_second()}, 950, 1000);

// a * v / w rounded, for v / w that may not fit the 32-bit forms: both are reduced until they do.
int64_t scaled(int64_t a, int64_t v, int64_t w) {
    if (w <= 0 || v < 0) return 0;
    while (v > std::numeric_limits<int32_t>::max() || w > std::numeric_limits<int32_t>::max()) {
        v /= 2;
        w /= 2;
    }
    if (w == 0) return 0;
    return muldiv_round(a, static_cast<int32_t>(v), static_cast<int32_t>(w));
}

int64_t field_factor(const QELlib_video_frame_v2_t& f) {
    return (f.frame_format == QELlib_frame_format_field_0 || f.frame_format == QELlib_frame_format_field_1) ? 2 : 1;
}

}  // namespace

const qel_genlock_type::clock& qel_genlock_type::monotonic_clock() {
    static constexpr clock c{monotonic_now_ns, sleep_for_ns};
    return c;
}

qel_genlock_type::qel_genlock_type(const source* reference, const char* config_json,
                                   const qel::helpers::receive_calls& calls, const clock& time)
    : calls_(calls), time_(time) {
    const qel::helpers::recv_create_settings_v3 settings{{nullptr, nullptr}, 308, 0, true, nullptr};
    recv_ = calls_.create_v4(&settings, config_json);
    if (!recv_) return;
    calls_.set_enabled_streams(recv_, true, false, false);
    if (reference) calls_.connect(recv_, reference);
    try {
        // A clock thread that fails leaves the genlock inactive, as a silent reference would.
        thread_ = qel::lib::start_thread("qel:genlock", [this] { thread_main(); });
    } catch (...) {
        // Without a clock thread the receiver serves nothing: a genlock that is never active.
        calls_.destroy(recv_);
        recv_ = nullptr;
    }
}

qel_genlock_type::~qel_genlock_type() {
    stop_requested_.store(true);
    if (thread_.joinable()) thread_.join();
    if (recv_) calls_.destroy(recv_);
}

void qel_genlock_type::connect(const source* reference) {
    if (recv_) calls_.connect(recv_, reference);
}

void qel_genlock_type::thread_main() {
    while (!stop_requested_.load()) {
        QELlib_video_frame_v2_t video{0,       0, QELlib_FourCC_UYVY, 30000, 1001, 0.0f, 1, INT64_MAX, nullptr, 0,
                                      nullptr, 0};
        if (calls_.capture_v3(recv_, &video, nullptr, nullptr, 500) != recv_frame_type_video) continue;
        calls_.free_video_v2(recv_, &video);
        on_reference_frame(video);
    }
}

void qel_genlock_type::on_reference_frame(const QELlib_video_frame_v2_t& frame) {
    const int64_t d =
        scaled(ticks_per_second(), frame.frame_rate_den, int64_t{frame.frame_rate_num} * field_factor(frame));
    {
        std::lock_guard lock(clock_mutex_);
        source_clock_ += d;
    }
    clock_advanced_.notify_all();
    last_video_time_.store(time_.now_ns());
}

int64_t qel_genlock_type::source_clock() {
    std::lock_guard lock(clock_mutex_);
    return source_clock_;
}

bool qel_genlock_type::is_active() const {
    const int64_t last = last_video_time_.load();
    return last != 0 && time_.now_ns() - last <= genlock_window;
}

bool qel_genlock_type::wait(stream_state& stream, int64_t v, int64_t w) {
    int64_t now = time_.now_ns();
    if (now < stream.due_time) {
        // Sleep to the ideal time and count from it, so waking late does not accumulate.
        time_.sleep_ns(stream.due_time - now);
        now = stream.due_time;
    }
    const int64_t step = scaled(ticks_per_second(), v, w);
    if (!is_active()) {
        stream.due_time = now + step;
        stream.position = 0;
        return false;
    }
    {
        std::unique_lock lock(clock_mutex_);
        const int64_t distance = stream.position - source_clock_;
        if (distance > genlock_window || distance < -genlock_window) {
            stream.position = source_clock_;
        } else if (source_clock_ < stream.position) {
            // Ahead of the reference: held until it catches up, for at most one window.
            clock_advanced_.wait_for(lock, std::chrono::nanoseconds(genlock_window),
                                     [&] { return source_clock_ >= stream.position; });
        }
    }
    stream.position += step;
    stream.due_time = now + scaled(genlock_step_scale, v, w);
    return true;
}

bool qel_genlock_type::wait_video(const QELlib_video_frame_v2_t& frame) {
    return wait(video_stream_, frame.frame_rate_den, int64_t{frame.frame_rate_num} * field_factor(frame));
}

bool qel_genlock_type::wait_audio(int32_t sample_rate, int32_t sample_count) {
    return wait(audio_stream_, sample_count, sample_rate);
}

namespace {
using qel::lib::export_guard;
using qel::lib::export_guard_void;

qel_genlock_type* impl(QELlib_genlock_instance_t g) { return reinterpret_cast<qel_genlock_type*>(g); }
}  // namespace

// Fails only for want of memory or of a thread for the clock: there is nothing to pace with.
QELLIB_API QELlib_genlock_instance_t QELlib_genlock_create(const source* reference, const char* config_json) {
    return export_guard(static_cast<QELlib_genlock_instance_t>(nullptr), [&] {
        return reinterpret_cast<QELlib_genlock_instance_t>(
            new qel_genlock_type(reference, config_json, qel::helpers::library_receive_calls()));
    });
}

QELLIB_API void QELlib_genlock_destroy(QELlib_genlock_instance_t instance) {
    export_guard_void([&] { delete impl(instance); });
}

QELLIB_API void QELlib_genlock_connect(QELlib_genlock_instance_t instance, const source* reference) {
    export_guard_void([&] {
        if (instance) impl(instance)->connect(reference);
    });
}

QELLIB_API bool QELlib_genlock_is_active(QELlib_genlock_instance_t instance) {
    return export_guard(false, [&] { return instance && impl(instance)->is_active(); });
}

QELLIB_API bool QELlib_genlock_wait_video(QELlib_genlock_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    return export_guard(false, [&] { return instance && frame && impl(instance)->wait_video(*frame); });
}

QELLIB_API bool QELlib_genlock_wait_audio(QELlib_genlock_instance_t instance, const audio_frame_v3* frame) {
    return export_guard(false, [&] {
        return instance && frame && impl(instance)->wait_audio(frame->sample_rate, frame->sample_count);
    });
}
