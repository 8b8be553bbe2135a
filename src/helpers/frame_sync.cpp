/*
 * Lets an application take video and audio at its own pace from a receiver that delivers at
 * another. The capture thread queues video frames, from which capture_video takes the next or
 * repeats the last, and on_audio resamples sound into a FIFO in the format that capture_audio last
 * asked for. The size of those requests feeds back into on_audio, which bends the resampling ratio
 * to hold the FIFO near a fixed number of requests. Video and audio have separate locks that are
 * not held together. What is handed out comes back through free_video and free_audio.
 */
#include "helpers/frame_sync.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "helpers/playout_limits.h"
#include "lib/muldiv.h"
#include "lib/threads.h"

namespace {

using qel::helpers::max_audio_channels;
using qel::helpers::max_audio_rate;
using qel::helpers::max_audio_samples;

// However the ratio comes out, one FIFO block is never larger than this.
constexpr uint64_t max_block_bytes = 64ull << 20;

constexpr int video_backlog_limit = 32;
constexpr int video_backlog_kept = 16;
// The FIFO is steered towards this many requests.
constexpr double target_requests = 2.1;

audio_frame_v2 empty_audio() { return audio_frame_v2{48000, 2, 0, INT64_MAX, nullptr, 0, nullptr, 0}; }

// channel_stride counts bytes, hence the detour through a byte pointer.
float* channel(const audio_frame_v2& f, int c) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(f.data) + static_cast<ptrdiff_t>(f.channel_stride) * c);
}

}  // namespace

frame_sync_impl::frame_sync_impl(QELlib_recv_instance_t recv, const qel::helpers::receive_calls& calls,
                                 bool start_thread)
    : recv_(recv), calls_(calls) {
    // A capture thread that fails leaves the last frame and silence, as a sender that went away.
    if (start_thread) thread_ = qel::lib::start_thread("fsync", [this] { thread_main(); });
}

// The thread is joined first, so nothing can be queued again behind the clearing; a capture in
// progress may delay this by up to its 500 ms timeout. The FIFO's blocks return to audio_pool_
// before it is drained.
frame_sync_impl::~frame_sync_impl() {
    stop_requested_.store(true);
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(video_lock_);
        video_queue_.clear();
        held_frames_.clear();
        current_frame_.reset();
    }
    std::lock_guard lock(audio_lock_);
    drop_audio_fifo();
    resamplers_.clear();
    audio_pool_.drain();
}

void frame_sync_impl::thread_main() {
    while (!stop_requested_.load()) {
        QELlib_video_frame_v2_t video{0,       0, QELlib_FourCC_UYVY, 30000, 1001, 0.0f, 1, INT64_MAX, nullptr, 0,
                                      nullptr, 0};
        audio_frame_v2 audio = empty_audio();
        try {
            // Nothing is freed here: on_audio gives its frame back itself, and on_video passes the
            // frame on to a video_frame_t together with the receiver.
            switch (calls_.capture_v2(recv_, &video, &audio, nullptr, 500)) {
                case recv_frame_type_video:
                    on_video(video);
                    break;
                case recv_frame_type_audio:
                    on_audio(audio);
                    break;
                default:
                    break;
            }
        } catch (...) {
            // Out of memory for one frame: that frame is lost, the stream goes on.
        }
    }
}

void frame_sync_impl::on_video(const QELlib_video_frame_v2_t& frame) {
    std::lock_guard lock(video_lock_);
    // Reached when the application takes no video for a while. At 33 waiting frames the oldest 17
    // go, and the new one makes 17 again.
    if (video_queue_.size() > video_backlog_limit)
        while (video_queue_.size() > video_backlog_kept) video_queue_.pop_front();
    video_queue_.push_back(std::allocate_shared<video_frame_t>(video_pool_, &calls_, recv_, frame));
}

void frame_sync_impl::capture_video(QELlib_video_frame_v2_t& out, int wanted) {
    std::lock_guard lock(video_lock_);
    size_t limit = 4;
    // An interleaved request is served one field at a time, alternating through field_phase_. Any
    // other request sets the phase to field 1, so the next interleaved request starts with field
    // 0.
    if (wanted == QELlib_frame_format_interleaved) {
        wanted =
            field_phase_ == QELlib_frame_format_field_1 ? QELlib_frame_format_field_0 : QELlib_frame_format_field_1;
        field_phase_ = wanted;
    } else {
        field_phase_ = QELlib_frame_format_field_1;
        if (wanted == QELlib_frame_format_progressive) limit = 2;
    }
    while (video_queue_.size() > limit) video_queue_.pop_front();

    const bool field_wanted = wanted == QELlib_frame_format_field_0 || wanted == QELlib_frame_format_field_1;
    const int other_field =
        wanted == QELlib_frame_format_field_0 ? QELlib_frame_format_field_1 : QELlib_frame_format_field_0;
    // When field 0 is wanted and field 1, 0, 1 are waiting, the first is dropped and field 0 is
    // taken. With just 1, 0 waiting, nothing is taken: the last frame is repeated and field 1
    // stays for the next call, which probably wants it. Frames that are not the opposite field are
    // taken at once.
    while (!video_queue_.empty()) {
        const bool oldest_is_other = field_wanted && video_queue_.front()->frame.frame_format == other_field;
        if (oldest_is_other && video_queue_.size() > 2) {
            video_queue_.pop_front();
            continue;
        }
        if (oldest_is_other) break;
        current_frame_ = std::move(video_queue_.front());
        video_queue_.pop_front();
        break;
    }

    // Without a frame to show, the output is zeroed; its null data makes a later free_video a
    // no-op.
    if (!current_frame_) {
        out = QELlib_video_frame_v2_t{};
        return;
    }
    // Each capture adds its own reference, also when a frame is repeated, so each needs its own
    // free_video. The reference keeps the pixels valid after current_frame_ has moved on.
    held_frames_.push_back(current_frame_);
    out = current_frame_->frame;
    if (field_wanted &&
        (out.frame_format == QELlib_frame_format_field_0 || out.frame_format == QELlib_frame_format_field_1))
        out.frame_format = wanted;
}

void frame_sync_impl::free_video(const QELlib_video_frame_v2_t& frame) {
    if (!frame.data) return;
    // Declared before the lock and therefore destroyed after it is released, so dropping a last
    // reference does not happen while the capture thread is kept waiting.
    video_ref released;
    std::lock_guard lock(video_lock_);
    auto it = std::find_if(held_frames_.begin(), held_frames_.end(),
                           [&](const video_ref& f) { return f->frame.data == frame.data; });
    if (it == held_frames_.end()) return;
    // The order of held frames has no meaning, so the gap is filled from the back. Moving the
    // entry out first keeps this correct when it is itself the last one.
    released = std::move(*it);
    *it = std::move(held_frames_.back());
    held_frames_.pop_back();
}

bool frame_sync_impl::usable(const audio_frame_v2& f) const {
    return qel::helpers::usable_planar_audio(f, f.data, f.channel_stride);
}

// The metadata pointer is already null when capture_audio has handed the text to the application,
// which then owns its release.
void frame_sync_impl::release_block(audio_frame_v2& block) {
    audio_pool_.release(block.data);
    audio_pool_.release(const_cast<char*>(block.metadata));
    block.data = nullptr;
    block.metadata = nullptr;
}

void frame_sync_impl::drop_audio_fifo() {
    for (auto& block : audio_fifo_) release_block(block);
    audio_fifo_.clear();
    queued_samples_.store(0, std::memory_order_relaxed);
    // The offset belongs to the front block and must not outlive it.
    read_offset_ = 0;
}

void frame_sync_impl::on_audio(audio_frame_v2& frame) {
    // Gives the frame back on each way out, exceptions included. It is constructed before the lock
    // is taken, so the call into the receiver happens after the lock is released.
    struct give_back {
        frame_sync_impl* self;
        audio_frame_v2& frame;
        ~give_back() { self->calls_.free_audio_v2(self->recv_, &frame); }
    } give_back{this, frame};

    std::lock_guard lock(audio_lock_);
    if (!usable(frame)) {
        ++counters_.skipped_frames;
        return;
    }
    const int requested = last_request_samples_;
    const int queued = queued_samples_.load(std::memory_order_relaxed);
    source_sample_rate_ = frame.sample_rate;
    source_channels_ = frame.channel_count;

    // The error is filtered over about ten frames and the correction grows with its cube, so small
    // depth swings from arrival jitter barely move the ratio while a real drift is corrected.
    const double target = requested * target_requests;
    drift_error_ = std::fma(drift_error_, 0.9, ((queued - target) / target) * (1.0 - 0.9));
    // A filtered error of 1.0, a FIFO at twice the target, gives 0.008, while 0.1 gives just
    // 0.000008. The clamp limits the pitch change to one percent.
    const double correction = std::clamp(((drift_error_ * 8) * drift_error_ * drift_error_) * 0.001, -0.01, 0.01);
    const float factor = static_cast<float>(1.0 + correction);

    const int fifo_channels = fifo_channels_;
    const size_t resampled = static_cast<size_t>(std::min(fifo_channels, frame.channel_count));
    // A changed channel count replaces all resamplers, not just the added ones, so that they start
    // in the same phase and go on producing equal counts.
    if (resamplers_.size() != resampled) {
        resamplers_.clear();
        resamplers_.resize(resampled);
    }
    // A FIFO that is too full raises the stated input rate, so frames yield fewer samples: 48384
    // to 48000 turns 1024 into about 1016. A correction of 0.000008 is 0.4 Hz at 48000, which
    // set_rates rounds away.
    for (auto& r : resamplers_)
        r.set_rates(static_cast<float>(frame.sample_rate) * factor, static_cast<float>(fifo_sample_rate_));

    const uint32_t capacity =
        resamplers_.empty() ? 0 : resamplers_[0].output_samples(static_cast<uint32_t>(frame.sample_count));
    const uint64_t block_bytes = uint64_t{4} * capacity * static_cast<uint64_t>(std::max(fifo_channels, 0));
    // Until capture_audio has set a format there is nothing to resample to, so the frame is
    // counted as skipped.
    if (fifo_channels <= 0 || block_bytes > max_block_bytes) {
        ++counters_.skipped_frames;
        return;
    }

    // Channels lie capacity samples apart, not sample_count, because the number really produced is
    // known only after resampling.
    audio_frame_v2 block{fifo_sample_rate_,
                         fifo_channels,
                         0,
                         frame.timecode,
                         static_cast<float*>(audio_pool_.acquire(block_bytes)),
                         static_cast<int32_t>(capacity * 4),
                         nullptr,
                         frame.timestamp};
    // Copied into pool memory because the frame goes back to the receiver when this method
    // returns.
    if (frame.metadata) {
        const size_t n = std::strlen(frame.metadata) + 1;
        char* copy = static_cast<char*>(audio_pool_.acquire(n));
        std::memcpy(copy, frame.metadata, n);
        block.metadata = copy;
    }

    // Mixes the first two channels to mono inside the receiver's buffer, before resampling reads
    // it: two equal samples of 0.5 become 0.707.
    if (frame.channel_count > 1 && fifo_channels == 1) {
        float* l = channel(frame, 0);
        float* r = channel(frame, 1);
        for (int i = 0; i < frame.sample_count; ++i) l[i] = r[i] = (l[i] + r[i]) * 0.707f;
    }

    int produced = 0;
    for (int c = 0; c < fifo_channels; ++c) {
        float* dst = channel(block, c);
        if (c < frame.channel_count) {
            std::span<const float> in(channel(frame, c), static_cast<size_t>(frame.sample_count));
            std::span<float> out(dst, capacity);
            resamplers_[static_cast<size_t>(c)].process(in, out);
            // Channel 0 speaks for the rest: they share its ratio and phase, and process() keeps
            // the same counts for silent input. The copy and zero-fill branches rely on this
            // value, so channel 0 has to run first.
            if (c == 0) produced = static_cast<int>(capacity - out.size());
        } else if (frame.channel_count == 1 && c == 1) {
            std::memcpy(dst, channel(block, 0), static_cast<size_t>(produced) * 4);
        } else {
            std::memset(dst, 0, static_cast<size_t>(produced) * 4);
        }
    }
    block.sample_count = produced;

    // More than a second is waiting, so whole blocks are dropped from the old end until less than
    // half a second is left, 24000 samples at 48000 Hz. The part of the front block before
    // read_offset_ was already taken and is not subtracted again.
    if (queued > fifo_sample_rate_) {
        const int keep_below = fifo_sample_rate_ * 1000 / 2000;
        int now_queued = queued;
        while (!audio_fifo_.empty() && now_queued >= keep_below) {
            audio_frame_v2& oldest = audio_fifo_.front();
            now_queued -= oldest.sample_count - read_offset_;
            release_block(oldest);
            audio_fifo_.pop_front();
            read_offset_ = 0;
            ++counters_.overflow_drops;
        }
        queued_samples_.store(now_queued, std::memory_order_relaxed);
    }
    audio_fifo_.push_back(block);
    queued_samples_.fetch_add(produced, std::memory_order_relaxed);
}

void frame_sync_impl::capture_audio(audio_frame_v2& out, int sample_rate, int channels, int samples) {
    out = empty_audio();
    std::lock_guard lock(audio_lock_);
    // Zero means "as the source". If no source frame has been seen either, the result carries the
    // format but no data.
    if (sample_rate == 0) sample_rate = source_sample_rate_;
    if (channels == 0) channels = source_channels_;
    out.sample_rate = sample_rate;
    out.channel_count = channels;
    if (sample_rate <= 0 || channels <= 0 || samples <= 0) return;
    if (channels > max_audio_channels || samples > max_audio_samples || sample_rate > max_audio_rate) return;

    // Recorded before the checks below, so even a request answered with silence tells on_audio how
    // deep the FIFO should be.
    last_request_samples_ = samples;
    out.channel_stride = samples * 4;
    out.data = static_cast<float*>(audio_pool_.acquire(uint64_t{4} * samples * channels));
    out.sample_count = samples;
    const size_t out_bytes = size_t{4} * static_cast<size_t>(samples) * static_cast<size_t>(channels);

    // The queued blocks were resampled for another format and cannot be used. This call returns
    // silence, and on_audio fills the FIFO in the new format from the next frame on. The very
    // first request starts the audio the same way.
    if (sample_rate != fifo_sample_rate_ || channels != fifo_channels_) {
        fifo_sample_rate_ = sample_rate;
        fifo_channels_ = channels;
        drop_audio_fifo();
        std::memset(out.data, 0, out_bytes);
        return;
    }
    // A short FIFO is left untouched and the whole request is silence, so the queued samples can
    // build up instead of being handed out in fragments.
    if (queued_samples_.load(std::memory_order_relaxed) < samples) {
        ++counters_.underruns;
        std::memset(out.data, 0, out_bytes);
        return;
    }

    out.timestamp = audio_fifo_.front().timestamp;
    out.timecode = audio_fifo_.front().timecode;
    int written = 0;
    while (written < samples) {
        assert(!audio_fifo_.empty() && "the queued count covers the request");
        audio_frame_v2& block = audio_fifo_.front();
        // Ownership moves to the caller; the null left behind keeps release_block from releasing
        // the text as well.
        if (!out.metadata && block.metadata) out.metadata = std::exchange(block.metadata, nullptr);
        // A request may cross blocks: 1601 samples from two blocks of 1024 take 1024, then 577,
        // and leave read_offset_ at 577.
        const int taken = std::min(samples - written, block.sample_count - read_offset_);
        for (int c = 0; c < channels; ++c)
            std::memcpy(channel(out, c) + written, channel(block, c) + read_offset_, size_t{4} * taken);
        written += taken;
        read_offset_ += taken;
        queued_samples_.fetch_sub(taken, std::memory_order_relaxed);
        if (read_offset_ >= block.sample_count) {
            release_block(block);
            audio_fifo_.pop_front();
            read_offset_ = 0;
        } else {
            // The rest of the block now starts later, 100000 units for 480 samples at 48000 Hz.
            // The next capture reads its times from this front block.
            const int64_t advance = muldiv_round(int64_t{10000000}, taken, block.sample_rate);
            block.timecode += advance;
            block.timestamp += advance;
        }
    }
}

// Both pointers came from audio_pool_; the metadata is the copy made in on_audio.
void frame_sync_impl::free_audio(const audio_frame_v2& frame) {
    audio_pool_.release(frame.data);
    audio_pool_.release(const_cast<char*>(frame.metadata));
}

void frame_sync_impl::synchronize() {
    {
        std::lock_guard lock(video_lock_);
        while (video_queue_.size() >= 2) video_queue_.pop_front();
        // With a newer frame waiting, the old one is forgotten so it cannot be repeated. With none
        // waiting it stays, as there is nothing better to show.
        if (video_queue_.size() == 1) current_frame_.reset();
    }
    std::lock_guard lock(audio_lock_);
    if (fifo_sample_rate_ == 0) return;
    // Adding 0.5 before truncation rounds: requests of 1024 give 2150.9 and so a target of 2150
    // samples.
    const int target = static_cast<int>(std::fma(last_request_samples_, target_requests, 0.5));
    int excess = queued_samples_.load(std::memory_order_relaxed) - target;
    while (excess > 0 && !audio_fifo_.empty()) {
        audio_frame_v2& block = audio_fifo_.front();
        const int skipped = std::min(excess, block.sample_count - read_offset_);
        // Skipping through the offset trims to the exact sample, where the overflow path in
        // on_audio drops whole blocks.
        read_offset_ += skipped;
        excess -= skipped;
        queued_samples_.fetch_sub(skipped, std::memory_order_relaxed);
        if (read_offset_ >= block.sample_count) {
            release_block(block);
            audio_fifo_.pop_front();
            read_offset_ = 0;
        }
    }
    // The filtered error described the FIFO before trimming; kept, it would go on bending the
    // ratio for no reason.
    drift_error_ = 0.0;
}

frame_sync_impl::audio_counters frame_sync_impl::counters() {
    std::lock_guard lock(audio_lock_);
    audio_counters c = counters_;
    c.drift_error = drift_error_;
    // The resamplers share one ratio, so the first stands for all.
    if (!resamplers_.empty()) resamplers_[0].ratio(c.ratio_num, c.ratio_den);
    return c;
}

size_t frame_sync_impl::queued_video_frames() {
    std::lock_guard lock(video_lock_);
    return video_queue_.size();
}
