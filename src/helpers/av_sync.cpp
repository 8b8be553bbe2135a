/*
 * Keeps received audio as one continuous sample queue per channel and cuts pieces out of it by
 * time. on_audio appends samples together with a record of each block's time, and synchronize
 * turns the start and end of a video frame into queue indexes, waiting briefly when the audio has
 * not arrived yet. Both it and get_queued_audio leave the copying and consuming to cut, which also
 * re-stamps a block it used partly. The sample queues and the block records describe the same
 * samples, so whoever shortens one must shorten the other under the same lock. The exported
 * functions at the end are thin wrappers around the class.
 */
#include "helpers/av_sync.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "helpers/playout_limits.h"
#include "lib/clock.h"
#include "lib/export_guard.h"
#include "lib/muldiv.h"
#include "lib/recycle_pool.h"
#include "lib/threads.h"

namespace {

// Output blocks of every A/V synchroniser; its cache is freed when the library goes away.
recycle_pool avsync_audio_pool;

// However high the announced rate, the queue never holds more than this.
constexpr size_t max_queue_bytes = 64u << 20;

constexpr int64_t units_per_second = 10000000;  // timestamps count 100 ns
// A span start within this distance of the queue's first sample counts as aligned with it.
constexpr int64_t two_ms = 20000;

// Frame duration in the given unit; 0 for a rate no source sends.
int64_t frame_duration(int64_t unit, const QELlib_video_frame_v2_t& v) {
    // A single field lasts half a frame, so its rate is doubled: at 30000 / 1001 a frame takes
    // about 333667 units and a field 166833. Being 64 bits wide, k also keeps the product from
    // overflowing before it is compared with INT32_MAX.
    const int64_t k =
        (v.frame_format == QELlib_frame_format_field_0 || v.frame_format == QELlib_frame_format_field_1) ? 2 : 1;
    if (v.frame_rate_num <= 0 || v.frame_rate_den <= 0 || v.frame_rate_num * k > INT32_MAX) return 0;
    return muldiv_round(unit, v.frame_rate_den, static_cast<int32_t>(v.frame_rate_num * k));
}

// What a record carries out is cleared first, so a refusal hands out nothing.
void clear_output(audio_frame_v3& audio) {
    audio.channel_stride_or_size = 0;
    audio.sample_count = 0;
    audio.timecode = 0;
    audio.data = nullptr;
    audio.metadata = nullptr;
    audio.timestamp = 0;
}

}  // namespace

// The thread starts in the body, not in the initialiser list, because members declared after
// thread_, such as the mutex and the queues, must exist before it runs. calls_ is kept as a
// reference, so the table must outlive this object.
QELlib_avsync_impl::QELlib_avsync_impl(QELlib_recv_instance_t recv, const qel::helpers::receive_calls& calls,
                                       bool start_thread)
    : recv_(recv), calls_(calls) {
    // A capture thread that fails leaves the queue empty: no matching audio, as without a sender.
    if (start_thread) thread_ = qel::lib::start_thread("qel:avsync", [this] { capture_thread(); });
}

// The flag is looked at between captures, so the join can last as long as the capture in progress,
// which is given a 250 ms timeout. Joining here also ends the thread before the members it uses
// are destroyed.
QELlib_avsync_impl::~QELlib_avsync_impl() {
    stop_requested_.store(true);
    if (thread_.joinable()) thread_.join();
}

void QELlib_avsync_impl::capture_thread() {
    while (!stop_requested_.load()) {
        audio_frame_v3 audio{48000, 2, 0, INT64_MAX, QELlib_FourCC_FLTp, nullptr, 0, nullptr, 0};
        const recv_frame_type got = calls_.capture_v3(recv_, nullptr, &audio, nullptr, 250);
        // A quarter of a second without a frame drops the format, which makes a waiting
        // synchronize return no_format at once instead of running to its deadline.
        if (got == recv_frame_type_none) {
            reset_queue();
            continue;
        }
        try {
            if (got == recv_frame_type_audio) {
                if (audio.fourcc == QELlib_FourCC_FLTp)
                    on_audio(audio);
                else
                    reset_queue();
            }
        } catch (...) {
            // Out of memory for one block: that block is lost, the stream goes on.
        }
        // Placed after the try block so that a block whose queuing threw is given back too. By now
        // on_audio has copied what it keeps.
        calls_.free_audio_v3(recv_, &audio);
    }
}

void QELlib_avsync_impl::reset_queue() {
    {
        std::lock_guard lock(queue_mutex_);
        // Already reset: nothing changed, so no waiter is woken. predicted_audio_time_ is left
        // alone in either case, since on_audio checks it against the next block's time anyway.
        if (channels_ == 0 && sample_rate_ == 0) return;
        channels_ = sample_rate_ = 0;
        channel_queues_.clear();
        head_ = 0;
        blocks_.clear();
    }
    audio_arrived_.notify_one();
}

// Consumes by advancing head_ and rarely moves samples; when it does, at most as many are moved as
// were consumed since the last move. The caller holds queue_mutex_ and trims blocks_ to match.
void QELlib_avsync_impl::drop_front(size_t samples) {
    head_ += samples;
    // Move the unread samples down once the consumed part outweighs them, so appends stay cheap.
    if (!channel_queues_.empty() && head_ >= 4096 && head_ * 2 >= channel_queues_[0].size()) {
        for (auto& q : channel_queues_) q.erase(q.begin(), q.begin() + static_cast<ptrdiff_t>(head_));
        head_ = 0;
    }
}

void QELlib_avsync_impl::on_audio(const audio_frame_v3& frame) {
    // Refused before the prediction is touched, so an unusable block cannot shift the times of
    // later ones.
    if (!qel::helpers::usable_planar_audio(frame, frame.data, frame.channel_stride_or_size)) return;
    const int64_t d = static_cast<int32_t>(muldiv_round(units_per_second, frame.sample_count, frame.sample_rate));
    int64_t t = frame.timestamp;
    // A block within one block of its predicted time is placed at the prediction, moved 1/1024 of
    // the way towards what was measured: network jitter does not reach the cut positions.
    if (std::llabs(predicted_audio_time_ - t) <= d)
        t = predicted_audio_time_ + (t - predicted_audio_time_ + 512) / 1024;
    // With 1024 samples at 48000 Hz, d is 213333. A prediction of 1000000 and a measured 1010240
    // give t = 1000010 and a next prediction of 1213343. After a jump larger than d, t is the
    // measured time and the prediction restarts from there.
    predicted_audio_time_ = t + d;

    {
        std::lock_guard lock(queue_mutex_);
        // The queue holds a single format, so a change discards what is queued. The first block
        // after reset_queue, which left both values at 0, takes this path as well.
        if (frame.channel_count != channels_ || frame.sample_rate != sample_rate_) {
            channels_ = frame.channel_count;
            sample_rate_ = frame.sample_rate;
            channel_queues_.assign(static_cast<size_t>(channels_), {});
            head_ = 0;
            blocks_.clear();
        }
        const size_t per_sample = size_t{4} * static_cast<size_t>(channels_);
        // One second of audio or 64 MiB, whichever is less: stereo takes 8 bytes per sample, so
        // the byte limit would allow 8388608 samples and the 48000 of one second at that rate
        // decides.
        const size_t max_queued = std::min(static_cast<size_t>(sample_rate_), max_queue_bytes / per_sample);
        size_t dropped = 0;
        // head_ moves only after the loop, so the samples already given up are subtracted by hand.
        // Whole blocks go, and the test comes before the new block is appended, so the queue may
        // exceed the limit by that block.
        while (!blocks_.empty() && queued_locked() - dropped > max_queued) {
            dropped += static_cast<size_t>(blocks_.front().sample_count);
            blocks_.pop_front();
        }
        drop_front(dropped);
        blocks_.push_back({t, frame.timecode, frame.sample_count, frame.metadata ? frame.metadata : ""});
        for (int c = 0; c < channels_; ++c) {
            // The channel stride counts bytes, so the offset is applied to the byte pointer before
            // the cast.
            const float* s =
                reinterpret_cast<const float*>(frame.data + static_cast<ptrdiff_t>(c) * frame.channel_stride_or_size);
            auto& q = channel_queues_[static_cast<size_t>(c)];
            q.insert(q.end(), s, s + frame.sample_count);
        }
    }
    audio_arrived_.notify_one();
}

// Also runs after a refusal, so a caller told other_rate learns the rate and channel count that
// are queued. With no format known, the caller's own values stay.
void QELlib_avsync_impl::write_format(audio_frame_v3& audio) const {
    if (channels_ != 0) audio.channel_count = channels_;
    if (sample_rate_ != 0) audio.sample_rate = sample_rate_;
}

// The caller holds queue_mutex_ and ensures that blocks_ is not empty and that skip + count does
// not exceed the queued samples. The buffer is acquired before anything is consumed, so a throw
// there leaves the queue as it was.
void QELlib_avsync_impl::cut(audio_frame_v3& audio, size_t skip, size_t count) {
    block_record& oldest = blocks_.front();
    auto* data = static_cast<float*>(
        avsync_audio_pool.acquire(uint64_t{4} * std::max<size_t>(count, 1) * static_cast<size_t>(channels_)));
    for (int c = 0; c < channels_; ++c) {
        const auto& q = channel_queues_[static_cast<size_t>(c)];
        std::memcpy(data + static_cast<size_t>(c) * count, q.data() + head_ + skip, count * 4);
    }
    audio.sample_count = static_cast<int32_t>(count);
    audio.data = reinterpret_cast<uint8_t*>(data);
    audio.channel_stride_or_size = static_cast<int32_t>(count * 4);
    // Cleared once handed out, so a block cut in several pieces delivers its metadata a single
    // time. strdup matches the std::free in free_audio.
    if (!oldest.metadata.empty()) {
        audio.metadata = strdup(oldest.metadata.c_str());
        oldest.metadata.clear();
    }
    size_t remainder = skip + count;
    drop_front(remainder);
    // Brings the records in line with the samples. Taking 1601 from two blocks of 1024 removes the
    // first and leaves a remainder of 577; the second then starts 577 samples later, about 120208
    // units at 48000 Hz, and keeps 447.
    while (!blocks_.empty() && remainder >= static_cast<size_t>(blocks_.front().sample_count)) {
        remainder -= static_cast<size_t>(blocks_.front().sample_count);
        blocks_.pop_front();
    }
    if (remainder > 0 && !blocks_.empty()) {
        block_record& part = blocks_.front();
        const int64_t advance = muldiv_round(units_per_second, static_cast<int32_t>(remainder), sample_rate_);
        part.timestamp += advance;
        part.timecode += advance;
        part.sample_count -= static_cast<int32_t>(remainder);
    }
}

// audio is input as well as output: sample_count asks for a length, with 0 for whatever the span
// holds, and sample_rate for a rate, with 0 accepting the queued one. The loop below tries to cut,
// and waits for more audio as long as the span is not fully queued.
int QELlib_avsync_impl::synchronize(const QELlib_video_frame_v2_t& video, audio_frame_v3& audio) {
    std::unique_lock lock(queue_mutex_);
    const int64_t span = frame_duration(units_per_second, video);
    const int64_t span_ns = frame_duration(ticks_per_second(), video);

    int64_t v = video.timestamp;
    int64_t start = v;
    // The comparison is strict, so a frame rate that yields a span of 0 never uses the prediction
    // and the frame's own time is taken.
    if (std::llabs(predicted_video_time_ - v) < span) {
        // On time: continue exactly where the previous span ended.
        start = predicted_video_time_;
        v = predicted_video_time_ + (v - predicted_video_time_ + 512) / 1024;
    }
    const int64_t end = v + span;
    // Stored before it is known whether audio will be found, so a failed call still moves the
    // video timeline on.
    predicted_video_time_ = end;

    // Must be read before clear_output sets it to 0.
    const int64_t requested = audio.sample_count;
    clear_output(audio);

    // The wait is bounded by four frame durations. When the duration is 0 the deadline has already
    // come, and the queue gets a single look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(4 * span_ns);
    int result = audio_returned;
    for (bool first = true;; first = false) {
        if (!first) {
            if (std::chrono::steady_clock::now() >= deadline) {
                result = no_matching_audio;
                break;
            }
            // Waiting gives up the lock, so the format may change or the queue empty meanwhile;
            // that is why each pass repeats the checks from the top.
            audio_arrived_.wait_for(lock, std::chrono::milliseconds(8));
        }
        if (channels_ == 0 || sample_rate_ == 0) {
            result = no_format;
            break;
        }
        if (audio.sample_rate != 0 && audio.sample_rate != sample_rate_) {
            result = other_rate;
            break;
        }
        if (blocks_.empty()) continue;
        const int64_t oldest = blocks_.front().timestamp;
        const int64_t diff = start - oldest;
        // The queue begins after the span does. Older audio will not come any more, so waiting
        // would not help.
        if (diff < -two_ms) {
            result = no_matching_audio;
            break;
        }
        const int64_t queued = static_cast<int64_t>(queued_locked());
        // Samples older than the span are passed over: a lead of 100000 units, 10 ms, is 480
        // samples at 48000 Hz.
        const int64_t skip =
            diff > two_ms ? muldiv_round(diff, sample_rate_, static_cast<int32_t>(units_per_second)) : 0;
        if (skip >= queued) continue;
        const int64_t natural = muldiv_round(end - oldest, sample_rate_, static_cast<int32_t>(units_per_second));
        int64_t end_index = natural;
        if (requested != 0) {
            // 2 ms expressed in samples, 96 at 48000 Hz. If the span naturally holds 1602, a
            // request for 1600 is met exactly and the other two stay queued, while a request for
            // 800 gets 1602 and natural_count_returned.
            const int64_t tolerance = muldiv_round(sample_rate_, 20000, static_cast<int32_t>(units_per_second));
            if (std::llabs(natural - skip - requested) > tolerance)
                result = natural_count_returned;
            else
                end_index = skip + requested;
        }
        // At least one sample beyond the end must be queued, so a cut made here never empties the
        // queue.
        if (end_index >= queued) continue;
        if (end_index < skip) end_index = skip;  // a span that ends before the queue begins: empty
        // Read before cut, which may re-stamp or remove this block.
        const int64_t oldest_timecode = blocks_.front().timecode;
        cut(audio, static_cast<size_t>(skip), static_cast<size_t>(end_index - skip));
        audio.timestamp = video.timestamp;
        audio.timecode = oldest_timecode - oldest + video.timestamp;
        break;
    }
    write_format(audio);
    return result;
}

// Never waits. A request of 0, or one larger than the queue, yields everything queued; a smaller
// one is met exactly. The front block's times are saved before cut changes them.
int QELlib_avsync_impl::get_queued_audio(audio_frame_v3& audio) {
    std::lock_guard lock(queue_mutex_);
    const int64_t requested = audio.sample_count;
    clear_output(audio);
    int result = audio_returned;
    if (channels_ == 0 || sample_rate_ == 0)
        result = no_format;
    else if (audio.sample_rate != 0 && audio.sample_rate != sample_rate_)
        result = other_rate;
    else if (blocks_.empty())
        result = no_matching_audio;
    if (result == audio_returned) {
        const int64_t queued = static_cast<int64_t>(queued_locked());
        const int64_t count = requested > 0 && requested < queued ? requested : queued;
        const int64_t timestamp = blocks_.front().timestamp, timecode = blocks_.front().timecode;
        cut(audio, 0, static_cast<size_t>(count));
        audio.timestamp = timestamp;
        audio.timecode = timecode;
    }
    write_format(audio);
    return result;
}

// The two parts have different origins: the samples come from the shared pool, the metadata from
// strdup in cut. No instance state is needed.
void QELlib_avsync_impl::free_audio(const audio_frame_v3& audio) {
    avsync_audio_pool.release(audio.data);
    std::free(const_cast<char*>(audio.metadata));
}

size_t QELlib_avsync_impl::queued_samples() {
    std::lock_guard lock(queue_mutex_);
    return queued_locked();
}

namespace {
using qel::lib::export_guard;
using qel::lib::export_guard_void;
}  // namespace

QELLIB_API QELlib_avsync_instance_t QELlib_avsync_create(QELlib_recv_instance_t receiver) {
    return export_guard(static_cast<QELlib_avsync_instance_t>(nullptr), [&]() -> QELlib_avsync_instance_t {
        if (!receiver) return nullptr;
        return reinterpret_cast<QELlib_avsync_instance_t>(
            new QELlib_avsync_impl(receiver, qel::helpers::library_receive_calls()));
    });
}

QELLIB_API void QELlib_avsync_destroy(QELlib_avsync_instance_t instance) {
    export_guard_void([&] { delete reinterpret_cast<QELlib_avsync_impl*>(instance); });
}

// Out of memory for the output block reads as no matching audio.
QELLIB_API int QELlib_avsync_synchronize(QELlib_avsync_instance_t instance, const QELlib_video_frame_v2_t* video,
                                         audio_frame_v3* audio) {
    return export_guard(
        static_cast<int>(QELlib_avsync_impl::no_matching_audio),
        [&]() -> int {
            if (!instance || !audio) return QELlib_avsync_impl::null_argument;
            auto* impl = reinterpret_cast<QELlib_avsync_impl*>(instance);
            // A null video frame is not an error: it asks for queued audio without regard to any
            // time span.
            return video ? impl->synchronize(*video, *audio) : impl->get_queued_audio(*audio);
        },
        audio);
}

QELLIB_API void QELlib_avsync_free_audio(QELlib_avsync_instance_t instance, audio_frame_v3* audio) {
    export_guard_void([&] {
        if (instance && audio) QELlib_avsync_impl::free_audio(*audio);
    });
}
