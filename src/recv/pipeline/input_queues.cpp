/*
 * Carries received messages through bounded queues to two worker threads and hands the resulting
 * frames to capture. A push shares a message into an input queue; a worker takes it, decodes it
 * with no queue lock held, asks the stage for further frames until it has none, and puts each
 * result in an output queue. A full queue does not make its producer wait: audio, metadata and
 * self-contained pictures give way to newer ones, while dependent video is refused until a key
 * frame comes. Shutdown sets the stop flag first, then wakes both threads with an empty reference,
 * joins them and drains again.
 */
#include "recv/pipeline/input_queues.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "codecs/codec_interface.h"
#include "lib/fault_point.h"
#include "lib/threads.h"
#include "lib/trace.h"
#include "recv/pipeline/vertical_blend.h"
#include "recv/pipeline/video_fourcc.h"

namespace qel::reference::recv {

namespace {

namespace codecs = Processing::QEL::Codecs;
using codecs::make_fourcc;

constexpr const char* key_frame_request_text = "<qel_video request_keyframe=\"true\"/>";
// Taken as a number of milliseconds this would be a wait of about 49.7 days; capture tests for it
// and uses an untimed wait instead.
constexpr uint32_t wait_forever = 0xFFFFFFFFu;
constexpr const char* video_thread_name = "qelr:video";
constexpr const char* audio_thread_name = "qelr:audio";

// Reads the first four bytes of the info header. The copy through memcpy works at any alignment,
// and info shorter than four bytes yields 0.
uint32_t info_fourcc(const buffer_item& message) {
    if (message.info_size() < sizeof(uint32_t)) return 0;
    uint32_t f;
    std::memcpy(&f, message.info_data(), sizeof f);
    return f;
}

// The key bit of the compressed packet header in front of long-GOP data; data too short for the
// header counts as a dependent frame.
bool has_key_flag(const uint8_t* data, int64_t size) {
    codecs::compressed_packet_header h;
    return data && codecs::read_compressed_packet_header(data, size, &h) &&
           (h.flags & codecs::compressed_packet_key_frame) != 0;
}

// Appends with the audio and metadata rule: when more than `limit` wait, the oldest makes room.
// True when `oldest` received the entry dropped.
template <class T>
bool append_dropping_oldest(std::deque<T>& queue, T item, size_t limit, T& oldest) {
    // The size is tested before the append, so a queue settles at limit + 1 entries: with a limit
    // of 64, the 65th entry still fits and the 66th pushes out the first.
    const bool full = queue.size() > limit;
    if (full) {
        oldest = std::move(queue.front());
        queue.pop_front();
    }
    queue.push_back(std::move(item));
    return full;
}

}  // namespace

// The threads start in the body, after all the members are built, because they use the queues,
// mutexes and stages at once.
input::input(input_owner& owner, sender_message_state& state, recv_video_allocator& video_allocator,
             recv_audio_allocator& audio_allocator, const input_settings& settings)
    : owner_(owner),
      state_(state),
      video_stage_(video_allocator, settings.color_no_alpha, settings.color_with_alpha, settings.keep_separate_fields,
                   settings.video_passthrough_level),
      // Compressed frames passed through cannot be blended.
      progressive_only_(settings.progressive_only && settings.video_passthrough_level <= 0),
      audio_stage_(audio_allocator, settings.audio_passthrough_level) {
    // Each message runs guarded (run_message); a failure outside it is a failure of the thread's
    // own waiting, after which it serves no more, and the owner hears of it all the same.
    audio_thread_ = qel::lib::start_thread(
        audio_thread_name, [this] { audio_thread(); }, [this] { owner_.on_input_failed(); });
    // When the second thread cannot be started, the destructor will not run for this half-built
    // object, and destroying a joinable std::thread ends the process. The first thread is
    // therefore stopped and joined here before the exception goes on.
    try {
        video_thread_ = qel::lib::start_thread(
            video_thread_name, [this] { video_thread(); }, [this] { owner_.on_input_failed(); });
    } catch (...) {
        stop_.store(true);
        wake_threads();
        audio_thread_.join();
        throw;
    }
}

// The flag must be set before the wake-up: a woken thread finds an empty reference, returns to its
// loop test and leaves only if the flag is already up.
input::~input() {
    stop_.store(true);
    wake_threads();
    video_thread_.join();
    audio_thread_.join();
    // A thread may have been in the middle of a message when wake_threads drained, and may have
    // queued its frames since. They are given back here, while the stages and their allocators
    // still exist.
    drain();
}

// True does not mean that the message was queued: redirected, unknown and dropped messages report
// true as well, so that a caller does not take them for a lost connection.
bool input::push(buffer_item* message) {
    if (!message) return false;
    switch (message->header().type) {
        case message_audio:
            // While redirected, audio and video are ignored before they are counted. Metadata
            // still goes through, since process_metadata must keep feeding the sender state.
            if (owner_.is_redirected()) return true;
            push_limited(audio_in_, message_ref::share(message), audio_total_, audio_dropped_, false);
            return true;
        case message_metadata:
            push_limited(metadata_in_, message_ref::share(message), metadata_total_, metadata_dropped_, true);
            return true;
        case message_video:
            break;
        default:
            return true;
    }
    if (owner_.is_redirected()) return true;

    const bool long_gop = is_long_gop_high(info_fourcc(*message));
    bool accepted = false;
    {
        std::lock_guard lock(video_mutex_);
        // A message that is not long-GOP always passes this test. A long-GOP one passes while the
        // stream is whole, or when it carries the key bit after a loss. For example, after a
        // refusal at ten waiting entries, dependent frames are still refused once the queue is
        // down to nine, because their reference was lost.
        const bool key_test = !long_gop || !video_waiting_for_key_.load() ||
                              has_key_flag(message->payload_data(0), message->payload_size(0));
        // A full queue refuses key frames too, and the stream then goes on waiting for the next
        // one.
        if (video_in_.size() < video_input_limit && key_test) {
            video_waiting_for_key_.store(false);
            video_in_.push_back(message_ref::share(message));
            accepted = true;
        } else {
            // Only a long-GOP stream must wait for a key frame; a picture that stands alone is
            // simply dropped and the next one is as good.
            video_waiting_for_key_.store(long_gop);
        }
    }
    // A picture turned away here arrived and was lost in the receiver, as one
    // dropped from the output queue is: both counters say so.
    video_total_.fetch_add(1);
    if (accepted) {
        video_condition_.notify_all();
        return true;
    }
    video_dropped_.fetch_add(1);
    // Asked for again with each refused long-GOP message, and only after the video mutex is
    // released, so the owner's send path runs without it.
    if (long_gop) request_key_frame();
    return true;
}

// Serves both the audio and the metadata input queue, which share one mutex and one condition
// because a single thread empties them.
void input::push_limited(std::deque<message_ref>& queue, message_ref message, std::atomic<int64_t>& total,
                         std::atomic<int64_t>& dropped, bool trace_drop) {
    // Outlives the lock: a dropped message is released with no lock held.
    message_ref oldest;
    bool dropped_one;
    {
        std::lock_guard lock(audio_mutex_);
        if (trace_drop && queue.size() > audio_queue_limit)
            trace("QELR", "Dropping metadata buffer. Q size is %d", static_cast<int>(queue.size()));
        dropped_one = append_dropping_oldest(queue, std::move(message), audio_queue_limit, oldest);
    }
    audio_condition_.notify_all();
    // An empty oldest entry is the wake-up mark left by wake_threads, not a message, so it does
    // not count as dropped.
    if (dropped_one && oldest) dropped.fetch_add(1);
    total.fetch_add(1);
}

void input::request_key_frame() {
    owner_.send_metadata(key_frame_request_text);
    trace("QELR", "*** Dropping a video packet and requesting a keyframe from the source ***");
}

template <class Work>
void input::run_message(const char* thread_name, Work&& work) {
    qel::lib::run_guarded(
        thread_name,
        [&] {
            // The inner catch keeps std::bad_alloc from reaching run_guarded, so a shortage of
            // memory does not make the owner restart the stream.
            try {
                qel::lib::fault_point("recv.input_queue");
                work();
            } catch (const std::bad_alloc&) {
                // Memory ran short for this message: it is lost like a dropped one.
            }
        },
        [this] { owner_.on_input_failed(); });
}

void input::video_thread() {
    while (!stop_.load()) {
        message_ref message;
        {
            std::unique_lock lock(video_mutex_);
            // The predicate looks only at the queue and not at the stop flag, so a stop needs an
            // entry in the queue to end this wait.
            video_condition_.wait(lock, [&] { return !video_in_.empty(); });
            message = std::move(video_in_.front());
            video_in_.pop_front();
        }
        // An empty reference carries no work; it sends the thread back to test the stop flag.
        if (!message) continue;
        run_message(video_thread_name, [&] { decode_video(*message); });
    }
}

// One message can yield several frames: decode gives the first and next the others, until it
// returns false.
void input::decode_video(buffer_item& message) {
    qel::lib::fault_point("recv.decode");
    QELlib_video_frame_v2_t frame = library_default_video_frame();
    bool request = false;
    if (video_stage_.decode(message, frame)) {
        push_decoded_video(frame, request);
        const uint32_t fourcc = info_fourcc(message);
        for (;;) {
            // The queue now holds the pointers of the previous frame, so each round starts from a
            // fresh default frame instead of reusing them.
            frame = library_default_video_frame();
            if (!video_stage_.next(fourcc, frame)) break;
            push_decoded_video(frame, request);
        }
    } else {
        // A false from decode has ordinary causes too, such as a first field kept back for
        // weaving, so the stage is asked whether its sequence gate was the reason.
        request = video_stage_.key_frame_request();
    }
    // However many frames of this message were refused, the sender is asked once.
    if (request) request_key_frame();
}

void input::blend_to_progressive(QELlib_video_frame_v2_t& frame) {
    const uint32_t f = frame.fourcc;
    size_t bytes_per_pixel;
    if (f == make_fourcc("BGRA") || f == make_fourcc("BGRX") || f == make_fourcc("RGBA") || f == make_fourcc("RGBX"))
        bytes_per_pixel = 4;
    else if (f == make_fourcc("UYVY") || f == make_fourcc("UYVA"))
        bytes_per_pixel = 2;
    else
        return;  // 16-bit samples stay interleaved: a byte-wise blend would mix their halves
    vertical_blend_121(frame.data, frame.stride_or_size, bytes_per_pixel * size_t(frame.width), frame.height);
    // The alpha plane follows the colour lines at half their stride, one byte per pixel. With a
    // stride of 3840 and 1080 lines it starts at byte 4,147,200 and has a stride of 1920.
    if (f == make_fourcc("UYVA"))
        vertical_blend_121(frame.data + ptrdiff_t(frame.stride_or_size) * frame.height, frame.stride_or_size / 2,
                           size_t(frame.width), frame.height);
    // Set only after a blend; layouts that returned above keep their interleaved mark.
    frame.frame_format = QELlib_frame_format_progressive;
}

void input::push_decoded_video(QELlib_video_frame_v2_t& frame, bool& request) {
    video_stage_.synthesize_timestamp(frame);
    if (progressive_only_ && frame.frame_format == QELlib_frame_format_interleaved) blend_to_progressive(frame);

    // Collects the frame that loses its place, so that it goes back to the allocator after the
    // output mutex is released.
    QELlib_video_frame_v2_t freed{};
    bool queued = false;
    {
        std::lock_guard lock(output_mutex_);
        // A picture that stands alone replaces the oldest when ten wait: one is taken out before
        // one is added, so the queue stays at ten.
        if (frame_is_independent(frame.fourcc)) {
            output_waiting_for_key_.store(false);
            if (video_out_.size() >= video_output_limit) {
                freed = video_out_.front();
                video_out_.pop_front();
                video_dropped_.fetch_add(1);
            }
            video_out_.push_back(frame);
            queued = true;
        } else if (video_out_.size() >= video_output_limit ||
                   (output_waiting_for_key_.load() && !has_key_flag(frame.data, frame.stride_or_size))) {
            // A dependent frame cannot replace an older one: the stream waits for a key frame.
            output_waiting_for_key_.store(true);
            video_dropped_.fetch_add(1);
            request = true;
            freed = frame;
        } else {
            output_waiting_for_key_.store(false);
            video_out_.push_back(frame);
            queued = true;
        }
    }
    // Still all zero when nothing lost its place. A frame with only metadata must be freed too,
    // hence both tests.
    if (freed.data || freed.metadata) video_stage_.free_frame(freed);
    if (queued) output_condition_.notify_all();
}

void input::audio_thread() {
    while (!stop_.load()) {
        message_ref message;
        bool is_audio;
        {
            std::unique_lock lock(audio_mutex_);
            audio_condition_.wait(lock, [&] { return !audio_in_.empty() || !metadata_in_.empty(); });
            // Metadata is taken only when no audio waits.
            auto& queue = audio_in_.empty() ? metadata_in_ : audio_in_;
            // Must be read before the pop, which may empty the audio queue and turn the answer
            // round.
            is_audio = !audio_in_.empty();
            message = std::move(queue.front());
            queue.pop_front();
        }
        if (!message) continue;
        run_message(audio_thread_name, [&] {
            if (is_audio)
                decode_audio(*message);
            else
                process_metadata(*message);
        });
    }
}

void input::decode_audio(buffer_item& message) {
    qel::lib::fault_point("recv.decode");
    audio_frame_v3 frame = library_default_audio_frame();
    if (!audio_stage_.decode(message, frame)) return;
    push_decoded_audio(frame);
    for (;;) {
        frame = library_default_audio_frame();
        if (!audio_stage_.next(frame)) break;
        push_decoded_audio(frame);
    }
}

// Stamps the frame before it is copied into the queue, then frees a displaced one with the mutex
// released. That one is already decoded, yet it counts in the same audio counter as a message
// dropped at the input.
void input::push_decoded_audio(audio_frame_v3& frame) {
    audio_stage_.synthesize_timestamp(frame);
    audio_frame_v3 oldest{};
    bool dropped;
    {
        std::lock_guard lock(output_mutex_);
        dropped = append_dropping_oldest(audio_out_, frame, audio_queue_limit, oldest);
    }
    output_condition_.notify_all();
    if (dropped) {
        audio_stage_.free_frame(oldest);
        audio_dropped_.fetch_add(1);
    }
}

void input::process_metadata(buffer_item& message) {
    metadata_frame frame{0, std::numeric_limits<int64_t>::max(), nullptr};
    // Parsing happens even while redirected, so that the state keeps following the sender; the
    // flag only holds back delivery to the application.
    const bool deliver = state_.parse(message, frame, owner_.is_redirected());
    // Uses the form that does not clear the change, leaving it for capture to take.
    if (state_.status_changed()) {
        // Through the mutex, so a capture between its flag test and its wait cannot miss this.
        { std::lock_guard lock(output_mutex_); }
        output_condition_.notify_all();
    }
    owner_.apply_sender_changes();
    if (!deliver) return;

    metadata_frame oldest{};
    bool dropped;
    {
        std::lock_guard lock(output_mutex_);
        dropped = append_dropping_oldest(metadata_out_, frame, audio_queue_limit, oldest);
    }
    output_condition_.notify_all();
    if (dropped) {
        state_.free_frame(oldest);
        metadata_dropped_.fetch_add(1);
    }
}

recv_frame_type input::capture(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               uint32_t timeout_ms, bool fltp_only) {
    // Deadlines on the monotonic clock: a wall-clock step must not stretch or cut a wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(output_mutex_);
    // Clears the abort flag on the way out, so one abort ends one capture and the next starts
    // afresh.
    auto finish = [&](recv_frame_type result) {
        abort_ = false;
        return result;
    };
    // An abort made before the call goes ahead of frames already waiting.
    if (abort_) return finish(recv_frame_type_none);
    // Each wake-up looks at the queues again, so a spurious one, or a frame taken by another
    // capture, only leads to a further wait against the same deadline.
    for (;;) {
        // A status change goes ahead of queued frames, and taking it clears it, so it is reported
        // once.
        if (state_.take_status_changed()) return finish(recv_frame_type_status_change);

        // An unwanted kind counts as zero, so its backlog can neither win nor raise the threshold.
        const size_t m = metadata ? metadata_out_.size() : 0;
        const size_t v = video ? video_out_.size() : 0;
        size_t a = audio ? audio_out_.size() : 0;
        // The minimum of one keeps empty queues from qualifying. With 2 metadata, 5 video and 7
        // audio frames the threshold is 7 and audio wins; with 3 video and 3 audio the video test
        // comes first.
        const size_t threshold = std::max({size_t(1), m, v, a});
        if (video && v >= threshold) {
            *video = video_out_.front();
            video_out_.pop_front();
            return finish(recv_frame_type_video);
        }
        if (audio && a >= threshold) {
            audio_frame_v3 frame = audio_out_.front();
            audio_out_.pop_front();
            if (!fltp_only || frame.fourcc == make_fourcc("FLTp")) {
                *audio = frame;
                return finish(recv_frame_type_audio);
            }
            audio_stage_.free_frame(frame);
        }
        if (metadata && m >= threshold) {
            *metadata = metadata_out_.front();
            metadata_out_.pop_front();
            return finish(recv_frame_type_metadata);
        }

        if (timeout_ms == 0) return finish(recv_frame_type_none);
        if (timeout_ms == wait_forever)
            output_condition_.wait(lock);
        else if (output_condition_.wait_until(lock, deadline) == std::cv_status::timeout && !abort_)
            return finish(recv_frame_type_none);
        if (abort_) return finish(recv_frame_type_none);
    }
}

// Captures in the newer audio layout and converts the result; video, metadata and empty results
// pass through unchanged.
recv_frame_type input::capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                                  uint32_t timeout_ms) {
    audio_frame_v3 frame{};
    const recv_frame_type result = capture(video, audio ? &frame : nullptr, metadata, timeout_ms, true);
    if (result != recv_frame_type_audio) return result;
    assert(frame.fourcc == make_fourcc("FLTp") && "capture with fltp_only hands out planar float only");
    *audio = to_audio_v2(frame);
    return result;
}

void input::get_performance(recv_performance* total, recv_performance* dropped) const {
    // Each counter is loaded by itself without a lock, so the figures may belong to slightly
    // different moments.
    if (total) *total = {video_total_.load(), audio_total_.load(), metadata_total_.load()};
    if (dropped) *dropped = {video_dropped_.load(), audio_dropped_.load(), metadata_dropped_.load()};
}

// Counts only the output queues, all three under one lock so that the numbers fit together.
void input::get_queue(recv_queue* out) {
    if (!out) return;
    std::lock_guard lock(output_mutex_);
    *out = {int32_t(video_out_.size()), int32_t(audio_out_.size()), int32_t(metadata_out_.size())};
}

void input::abort_capture() {
    {
        // Capture holds this mutex from its test of the flag until it waits. Setting the flag
        // under it keeps the notification from falling between the two and being missed.
        std::lock_guard lock(output_mutex_);
        abort_ = true;
    }
    output_condition_.notify_all();
}

void input::drain() {
    // Taking the three mutexes together empties all six queues at one moment, and scoped_lock
    // acquires them without a deadlock. A message a thread already holds is not covered; its
    // frames may still arrive afterwards.
    std::scoped_lock lock(output_mutex_, video_mutex_, audio_mutex_);
    for (auto& f : video_out_) video_stage_.free_frame(f);
    video_out_.clear();
    for (auto& f : metadata_out_) state_.free_frame(f);
    metadata_out_.clear();
    for (auto& f : audio_out_) audio_stage_.free_frame(f);
    audio_out_.clear();
    audio_in_.clear();
    video_in_.clear();
    metadata_in_.clear();
}

void input::wake_threads() {
    // Emptied first, so that the wake-up entry is not queued behind a backlog the thread would
    // otherwise have to work through.
    drain();
    {
        std::lock_guard lock(video_mutex_);
        video_in_.emplace_back();
    }
    video_condition_.notify_all();
    {
        std::lock_guard lock(audio_mutex_);
        // One entry is enough for the thread that serves both queues, since its wait ends when
        // either has something.
        audio_in_.emplace_back();
    }
    audio_condition_.notify_all();
}

void input::free_video_v1(const video_frame* frame) {
    if (frame) video_stage_.free_v1(*frame);
}

void input::free_video(const QELlib_video_frame_v2_t* frame) {
    if (!frame) return;
    // free_frame clears the metadata pointer in the frame it is given, so it works on a copy. The
    // caller's own structure keeps its old pointers and must not be freed a second time.
    QELlib_video_frame_v2_t copy = *frame;
    video_stage_.free_frame(copy);
}

void input::free_audio_v1(const audio_frame* frame) {
    if (frame) audio_stage_.free_v1(*frame);
}

void input::free_audio_v2(const audio_frame_v2* frame) {
    if (frame) audio_stage_.free_v2(*frame);
}

void input::free_audio(const audio_frame_v3* frame) {
    if (!frame) return;
    audio_frame_v3 copy = *frame;
    audio_stage_.free_frame(copy);
}

void input::free_metadata(const metadata_frame* frame) {
    if (!frame) return;
    // The frame is const for the caller, while the state's free_frame takes one it may change.
    metadata_frame copy = *frame;
    state_.free_frame(copy);
}

}  // namespace qel::reference::recv
