// What a receiver that connects later, or asks again, still gets: the last
// key frames re-sent on "qels:resend", and placeholder pictures for a
// receiver that cannot take the sender's compressed video.
#include "send/server/server.h"

#include <chrono>
#include <span>

#include "codecs/codec_interface.h"
#include "codecs/zephrin/stored_pictures.h"
#include "network/info_header.h"

namespace qel::reference::send {

namespace {

// A picture stored in the library, already compressed: its bytes live as long
// as the process, so messages point at them without a copy or an owner.
struct placeholder_picture {
    std::span<const std::uint8_t> bytes;
    int width = 0;
    int height = 0;
};

placeholder_picture stored_placeholder(bool high) {
    using Processing::QEL::Codecs::stored_picture;
    const auto info = Processing::QEL::Codecs::get_stored_picture(high ? stored_picture::placeholder_high
                                                                       : stored_picture::placeholder_low);
    return {info.bytes, info.width, info.height};
}

}  // namespace

// Wraps a stored picture in a video message. An empty result means the picture is missing, the
// message could not be made or its info header could not be written; it then leaves its slot in
// the pack empty.
message_ref server::make_placeholder_frame(bool high) {
    const placeholder_picture picture = stored_placeholder(high);
    if (picture.bytes.empty() || picture.width <= 0 || picture.height <= 0) return {};
    // The cast only satisfies the part list's pointer type: the library's bytes are const, so
    // nothing may write to them through this message.
    const part_list parts{
        {const_cast<std::uint8_t*>(picture.bytes.data()), static_cast<std::uint32_t>(picture.bytes.size())}};
    message_ref m =
        message_ref::adopt(buffer_item::make_with_parts(message_video, 0, 0, parts, nullptr, false, false, false));
    if (!m) return m;
    video_info info;
    info.fourcc = Processing::QEL::Codecs::fourcc_zpn2;
    info.width = picture.width;
    info.height = picture.height;
    info.frame_rate_n = 30000;
    info.frame_rate_d = 1001;
    // 16/9 for the stored pictures (float bits 0x3FE38E39).
    info.aspect_ratio = static_cast<float>(picture.width) / static_cast<float>(picture.height);
    info.quality = high ? 1 : 0;
    if (!write_video_info(m->info_data(), m->info_size(), m->header().version, info)) return {};
    // The playing time of one frame, as every video message of the sender carries it.
    m->transport_hint() = {1001, 30000};
    return m;
}

void server::fill_placeholder_pack(buffer_pack& pack) {
    pack.items[0] = make_placeholder_frame(true);
    pack.items[2] = make_placeholder_frame(false);
}

void server::start_placeholder_mode() {
    // The exchange lets one caller through, so the connected receivers are given the pictures
    // once. The flag is set before the list is walked, so a request_resend coming meanwhile
    // already sees the mode.
    if (placeholder_mode_.exchange(true)) return;
    buffer_pack pack(message_video);
    fill_placeholder_pack(pack);
    std::shared_lock lock(connections_lock_);
    for (connection* c : connections_) c->queue_pack_forced(pack);
}

void server::send_placeholder_frames(connection& c) {
    buffer_pack pack(message_video);
    fill_placeholder_pack(pack);
    c.queue_pack_forced(pack);
}

void server::request_resend(connection& c, std::int32_t video_version) {
    std::unique_lock lock(resend_mutex_);
    // A receiver too old for the application's own video is shown the placeholder at once.
    if (!resend_mode_.load() && placeholder_mode_.load() && video_version <= 4) {
        lock.unlock();
        send_placeholder_frames(c);
        return;
    }
    // A receiver that asks again before the loop has served it stays listed once.
    if (std::find(waiting_.begin(), waiting_.end(), &c) == waiting_.end()) waiting_.push_back(&c);
    lock.unlock();
    resend_wakeup_.notify_all();
}

void server::stop_resend() {
    if (!resend_mode_.load()) return;
    {
        std::lock_guard lock(resend_mutex_);
        if (!resend_mode_.load()) return;
        // send() tests the flag again under this mutex before it stores a key frame, so no late
        // picture can put one back after the two are dropped here.
        resend_mode_ = false;
        last_low_video_.reset();
        last_high_video_.reset();
    }
    // The loop may be in its 250 ms wait; waking it gets the listed receivers' requests forwarded
    // without that delay.
    resend_wakeup_.notify_all();
}

// The mutex is released while waiting, reaping, trimming and forwarding, so waiting_ may change
// across each of these and is looked at afresh afterwards.
void server::resend_loop() {
    using clock = std::chrono::steady_clock;
    // A zero or negative interval would make the idle wait return at once and the loop spin.
    const auto trim_interval = std::max(std::chrono::milliseconds(1), settings_.pool_trim_interval);
    auto last_trim = clock::now();
    std::unique_lock lock(resend_mutex_);
    while (!stop_.load()) {
        const auto wait = waiting_.empty()      ? std::chrono::duration_cast<std::chrono::milliseconds>(trim_interval)
                          : resend_mode_.load() ? std::chrono::milliseconds(250)
                                                : std::chrono::milliseconds(50);
        // A reap flagged while the mutex was released may have sent its wakeup to nobody, so the
        // flag is tested before sleeping.
        if (!reap_pending_) resend_wakeup_.wait_for(lock, wait);
        if (stop_.load()) break;
        const bool reap = std::exchange(reap_pending_, false);
        lock.unlock();
        if (reap) reap_finished();
        if (clock::now() - last_trim >= trim_interval && settings_.trim_buffer_pools) {
            // Set before the call, so a trim that throws is tried again only after a full
            // interval.
            last_trim = clock::now();
            try {
                settings_.trim_buffer_pools();
            } catch (...) {
                log_printf(log_, log_level::error, "server: trimming the buffer pools threw");
            }
        }
        lock.lock();
        if (waiting_.empty() || std::find(waiting_.begin(), waiting_.end(), nullptr) != waiting_.end()) continue;
        if (resend_mode_.load()) {
            // The receivers stay listed and are looked at again at the next wakeup, at most 250 ms
            // later.
            if (!last_high_video_ && !last_low_video_) continue;
            buffer_pack pack(message_video);
            pack.items[0] = message_ref::share(last_high_video_.get());
            pack.items[2] = message_ref::share(last_low_video_.get());
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                connection* c = *it;
                // For a single receiver send() expects this mutex to be held, and takes neither it
                // nor the connection list's lock.
                if (c->needs_resend()) send(pack, c);
                it = c->needs_resend() ? std::next(it) : waiting_.erase(it);
            }
            continue;
        }
        // Without stored key frames the requests are merged into one: two receivers asking for low
        // and one for high lead to a single call for both streams.
        bool want_low = false, want_high = false;
        for (connection* c : waiting_) {
            video_quality quality = video_quality::low;
            if (c->pending_keyframe_request(quality)) (quality == video_quality::low ? want_low : want_high) = true;
        }
        waiting_.clear();
        if (!want_low && !want_high) continue;
        lock.unlock();
        forward_keyframe(want_low && want_high ? keyframe_streams::both
                         : want_high           ? keyframe_streams::high
                                               : keyframe_streams::low);
        lock.lock();
    }
}

}  // namespace qel::reference::send
