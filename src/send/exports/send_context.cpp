/*
 * Keeps the state of one send handle and carries reports from the engine to the application.
 * `create` claims the name, builds the engine with the context as its callback target, then
 * registers it for discovery. The `on_` methods store tally, counts and key-frame requests under
 * state_lock and raise one shared counter, while the getters wait on state_signal and copy that
 * state out. Metadata from receivers travels separately, from on_metadata to capture, through a
 * short queue with its own lock. The remaining setters normalise their arguments and pass them to
 * the engine.
 */
#include "send/exports/send_context.h"

#include <cassert>
#include <chrono>
#include <cstring>
#include <utility>

#include "discovery/discovery_server.h"
#include "lib/clock.h"
#include "lib/config_store.h"
#include "lib/xml.h"
#include "network/metadata_kind.h"

namespace {

using qel::reference::send::keyframe_streams;

constexpr std::uint32_t wait_forever = 0xFFFFFFFFu;

// Waits until `ready` holds or the timeout passes; the result is `ready` at the
// end. The deadline is on the monotonic clock, so a step of the wall clock can
// neither stretch a short wait into hours nor cut it to nothing.
template <class Signal, class Lock, class Ready>
bool wait_with_timeout(Signal& signal, Lock& lock, std::uint32_t timeout_ms, Ready ready) {
    // A zero timeout tests the condition once and never releases the lock, so polling callers do
    // not block on the signal.
    if (timeout_ms == 0) return ready();
    if (timeout_ms == wait_forever) {
        signal.wait(lock, ready);
        // A wait without a deadline only returns once `ready` holds, so the result needs no second
        // test.
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return signal.wait_until(lock, deadline, ready);
}

enum class keyframe_family { none, low, high, either };

// The family a frame's FourCC stands for; a null frame means either. The alpha
// forms have no key-frame requests of their own.
keyframe_family family_of(const QELlib_video_frame_v2_t* frame) {
    // Callers without a frame in hand ask about both families at once, which is why null is not
    // treated as `none`.
    if (frame == nullptr) return keyframe_family::either;
    static constexpr const char* high[] = {"ZPN0", "ZPN2", "ZPN7", "H264", "HEVC"};
    static constexpr const char* low[] = {"zpn0", "zpn2", "zpn7", "h264", "hevc"};
    // Packs four characters with the first in the lowest byte, so "H264" becomes 0x34363248. The
    // comparison is exact, and letter case alone separates the high family from the low one.
    const auto code = [](const char* text) {
        return static_cast<std::uint32_t>(text[0]) | static_cast<std::uint32_t>(text[1]) << 8 |
               static_cast<std::uint32_t>(text[2]) << 16 | static_cast<std::uint32_t>(text[3]) << 24;
    };
    for (const char* name : high)
        if (frame->fourcc == code(name)) return keyframe_family::high;
    for (const char* name : low)
        if (frame->fourcc == code(name)) return keyframe_family::low;
    return keyframe_family::none;
}

}  // namespace

std::int64_t qellib_send_context::utc_100ns() const {
    return time_source != nullptr ? time_source->utc_100ns() : utc_now_100ns();
}

// The source counts in units of 100 ns, so 5 units become 500 ns. Key-frame request times are
// stored in this unit.
std::int64_t qellib_send_context::wall_clock_ns() const { return utc_100ns() * 100; }

qellib_send_context::qellib_send_context(std::string name_text,
                                         Processing::QEL::Plugins::Lib::strings::unique_name name,
                                         const config_store* store, bool pace_video_frames, bool pace_audio_frames,
                                         const qel::reference::send::clock_source* clock)
    : qellib_init(false),
      claimed_name(std::move(name)),
      logger(get_logger("qels|" + name_text)),
      codec_settings(qel::reference::send::read_zpn_codec_settings(store)),
      pace_video(pace_video_frames),
      pace_audio(pace_audio_frames),
      time_source(clock) {
    Processing::QEL::Codecs::zephrin_rate_control_init(&rate_control_low, 98, qel::reference::send::target_bit_rate);
    Processing::QEL::Codecs::zephrin_rate_control_init(&rate_control_high, 98, qel::reference::send::target_bit_rate);
    // No pacer mutex is taken here because no other thread can know the context yet.
    for (locked_pacer* p : {&pacer_video, &pacer_low, &pacer_high, &pacer_audio}) p->pace.reset(0);
}

qellib_send_context* qellib_send_context::create(const send_create_settings* settings, const char* config_json,
                                                 bool routing) {
    return create(settings, config_json, routing, create_options{});
}

qellib_send_context* qellib_send_context::create(const send_create_settings* settings, const char* config_json,
                                                 bool routing, const create_options& options) {
    // Copied into a local so that the rest of the function need not test for null settings again.
    // The name inside may still be null and is passed on as it is.
    const send_create_settings given =
        settings != nullptr ? *settings : send_create_settings{nullptr, nullptr, true, true};
    const std::unique_ptr<config_store> store = config_store::from_json_text(config_json);

    auto name = claim_send_name(store.get(), given.name);
    if (!name.is_claimed()) return nullptr;
    // The text is copied out before the claim itself is moved into the context, and it is needed
    // again for the engine and the logger.
    const std::string name_text = name.name();

    // The option is a function, so a caller can supply one that returns null. The handle then
    // works unregistered, with a discovery port of 0.
    std::shared_ptr<qel::reference::mdns::discovery_server> discovery =
        options.discovery ? options.discovery() : qel::reference::mdns::discovery_server::get();
    const std::uint16_t discovery_port = discovery ? static_cast<std::uint16_t>(discovery->port()) : 0;

    // From here on the unique_ptr owns everything, the name claim included, so each early return
    // or exception runs the destructor and gives the name back.
    std::unique_ptr<qellib_send_context> context(new qellib_send_context(
        name_text, std::move(name), store.get(), given.pace_video, given.pace_audio, options.clock));
    context->discovery_server = std::move(discovery);
    // The context passes itself as the callback target, so reports may arrive before `create`
    // returns. The locks, counters and queue they use were all set up by the constructor.
    context->sender.reset(qel::reference::send::sender::create(store.get(), context->logger, name_text.c_str(),
                                                               context.get(), discovery_port, given.groups, true,
                                                               routing, options.engine));
    if (!context->sender) return nullptr;

    // own_source points into full_name, so the string must be stored first and must not change
    // afterwards. The context cannot be copied, which keeps that pointer valid for its whole life.
    context->full_name = context->sender->name();
    context->own_source = source{context->full_name.c_str(), nullptr};
    // Registration comes last because the port and groups it announces are known only once the
    // engine exists.
    if (context->discovery_server) {
        context->discovery_id = context->discovery_server->add_service(
            context->full_name, static_cast<std::uint16_t>(context->sender->port()), context->sender->groups(), routing,
            false);
    }
    return context.release();
}

// Also runs for a context whose engine could not be built, hence the tests for a null sender and
// for a discovery_id still at -1.
qellib_send_context::~qellib_send_context() {
    flush();
    if (discovery_server && discovery_id >= 0) discovery_server->remove_service(discovery_id);
    if (sender) {
        sender->set_tally(false, false);
        // Joins the server's threads: nothing calls back after this.
        sender.reset();
    }
    // Texts that were never captured are still owned by the queue. No lock is needed, as the
    // engine's threads have ended by now.
    for (received_entry& entry : received_queue) delete[] entry.text;
    received_queue.clear();
}

// Call with state_lock held and after the new values are stored, so that a waiter that sees the
// new counter also sees the change behind it.
void qellib_send_context::raise_counter_locked() {
    assert(state_lock.held() && "the counter orders every reported change a waiter sees");
    ++change_counter;
    state_signal.notify_all();
}

void qellib_send_context::on_metadata(const std::uint8_t* info, const char* text) {
    if (text == nullptr || qel::reference::is_internal_metadata(text)) return;
    std::int64_t timecode = 0;
    // Copied bytewise because `info` is a plain byte pointer with no promise of alignment. Without
    // it the timecode stays 0.
    if (info != nullptr) std::memcpy(&timecode, info, sizeof timecode);
    const std::size_t length = std::strlen(text) + 1;
    char* copy = new char[length];
    std::memcpy(copy, text, length);
    char* dropped = nullptr;
    {
        std::lock_guard lock(received_lock);
        received_queue.push_back({timecode, copy});
        // With the limit of 9, a tenth text pushes out the oldest, so an application that never
        // captures cannot make the queue grow without end. The dropped text is freed after the
        // lock is released to keep the locked part short.
        if (received_queue.size() > max_received) {
            dropped = received_queue.front().text;
            received_queue.pop_front();
        }
        received_signal.notify_all();
    }
    delete[] dropped;
}

void qellib_send_context::on_tally(bool on_program, bool on_preview) {
    std::lock_guard lock(state_lock);
    // An unchanged report must not raise the counter, or waiters would wake and be told of a
    // change that did not happen.
    if (on_program == receiver_on_program && on_preview == receiver_on_preview) return;
    receiver_on_program = on_program;
    receiver_on_preview = on_preview;
    raise_counter_locked();
}

void qellib_send_context::on_connection_count(std::int32_t count) {
    std::lock_guard lock(state_lock);
    if (count == connection_count) return;
    connection_count = count;
    raise_counter_locked();
}

void qellib_send_context::on_stream_connections(std::int32_t low_video, std::int32_t high_video, std::int32_t audio) {
    std::lock_guard lock(state_lock);
    if (low_video == low_quality_video_count && high_video == high_quality_video_count && audio == audio_count) return;
    low_quality_video_count = low_video;
    high_quality_video_count = high_video;
    audio_count = audio;
    raise_counter_locked();
}

// `required` lasts until a key frame goes out, whereas `pending` lasts until a waiter takes the
// request. For example, a request at time 100 is taken, and another at 150 arrives before the key
// frame: `pending` is set again, but the request time stays 100, the start of the unmet need.
void qellib_send_context::on_keyframe_request(keyframe_streams which) {
    const std::int64_t now = wall_clock_ns();
    std::lock_guard lock(state_lock);
    const auto request = [now](bool& required, bool& pending, std::int64_t& since) {
        if (!required) since = now;
        required = true;
        pending = true;
    };
    const bool low = which == keyframe_streams::low || which == keyframe_streams::both;
    const bool high = which == keyframe_streams::high || which == keyframe_streams::both;
    if (low) request(keyframe_required_low, keyframe_pending_low, keyframe_request_time_low);
    if (high) request(keyframe_required_high, keyframe_pending_high, keyframe_request_time_high);
    if (low || high || keyframe_pending_low || keyframe_pending_high) raise_counter_locked();
}

// Leaves `pending` alone. A request nobody has taken stops satisfying wait_for_keyframe_request
// anyway, since that also tests `required`.
void qellib_send_context::keyframe_sent(bool high_quality) {
    std::lock_guard lock(state_lock);
    (high_quality ? keyframe_required_high : keyframe_required_low) = false;
    raise_counter_locked();
}

bool qellib_send_context::set_tally(const tally* value) {
    sender->set_tally(value != nullptr && value->on_program, value != nullptr && value->on_preview);
    return true;
}

// tally_seen belongs to the handle, not to the caller, so when several threads wait here one of
// them can consume a change before the others see it. It starts at 0 and the counter at 1, so the
// first call returns true at once.
bool qellib_send_context::get_tally(tally* out, std::uint32_t timeout_ms) {
    std::unique_lock lock(state_lock);
    wait_with_timeout(state_signal, lock, timeout_ms, [this] { return change_counter != tally_seen; });
    const std::int32_t counter = change_counter;
    const bool changed = counter != tally_seen;
    if (out != nullptr) *out = tally{receiver_on_program, receiver_on_preview};
    tally_seen = counter;
    return changed;
}

// Waits for a connection to exist rather than for a change, so it returns immediately while one is
// present and gives 0 after a timeout.
std::int32_t qellib_send_context::get_no_connections(std::uint32_t timeout_ms) {
    std::unique_lock lock(state_lock);
    wait_with_timeout(state_signal, lock, timeout_ms, [this] { return connection_count > 0; });
    return connection_count;
}

bool qellib_send_context::get_connection_info(send_connection_info* info, std::uint32_t timeout_ms) {
    std::unique_lock lock(state_lock);
    if (info == nullptr) {
        raise_counter_locked();
        return true;
    }
    // The caller's record carries the counter from its previous call, so each record tracks
    // changes independently. A zeroed record differs from the starting counter of 1 and is filled
    // without waiting.
    const std::int32_t seen = info->change_counter;
    const bool changed =
        wait_with_timeout(state_signal, lock, timeout_ms, [this, seen] { return change_counter != seen; });
    // The whole record is filled even after a timeout, under one hold of the lock, so its fields
    // belong to the same moment.
    info->connection_count = connection_count;
    info->low_quality_video_count = low_quality_video_count;
    info->high_quality_video_count = high_quality_video_count;
    info->audio_count = audio_count;
    info->keyframe_required_low = keyframe_required_low;
    info->keyframe_required_high = keyframe_required_high;
    info->on_program = receiver_on_program;
    info->on_preview = receiver_on_preview;
    info->change_counter = change_counter;
    return changed;
}

std::int32_t qellib_send_context::get_no_connections_v2(bool* low_video, bool* high_video, bool* audio,
                                                        std::uint32_t timeout_ms) {
    send_connection_info info{};
    // Stands in for the record a caller of get_connection_info would keep, with the last seen
    // counter stored on the handle between calls.
    info.change_counter = connections_seen.load();
    get_connection_info(&info, timeout_ms);
    connections_seen.store(info.change_counter);
    if (low_video != nullptr) *low_video = info.low_quality_video_count != 0;
    if (high_video != nullptr) *high_video = info.high_quality_video_count != 0;
    if (audio != nullptr) *audio = info.audio_count != 0;
    return info.connection_count;
}

bool qellib_send_context::is_keyframe_required(const QELlib_video_frame_v2_t* frame) {
    const keyframe_family family = family_of(frame);
    std::lock_guard lock(state_lock);
    switch (family) {
        case keyframe_family::low:
            return keyframe_required_low;
        case keyframe_family::high:
            return keyframe_required_high;
        case keyframe_family::either:
            return keyframe_required_low || keyframe_required_high;
        case keyframe_family::none:
            break;
    }
    return false;
}

// Takes the request as well as reporting it: a second call waits for a new request even if the key
// frame has not been sent yet. With a null frame, one call takes the requests of both families.
bool qellib_send_context::wait_for_keyframe_request(std::uint32_t timeout_ms, const QELlib_video_frame_v2_t* frame) {
    const keyframe_family family = family_of(frame);
    if (family == keyframe_family::none) return false;
    const bool low = family == keyframe_family::low || family == keyframe_family::either;
    const bool high = family == keyframe_family::high || family == keyframe_family::either;
    std::unique_lock lock(state_lock);
    const bool taken = wait_with_timeout(state_signal, lock, timeout_ms, [&] {
        return (low && keyframe_pending_low && keyframe_required_low) ||
               (high && keyframe_pending_high && keyframe_required_high);
    });
    if (!taken) return false;
    if (low) keyframe_pending_low = false;
    if (high) keyframe_pending_high = false;
    return true;
}

recv_frame_type qellib_send_context::capture(metadata_frame* out, std::uint32_t timeout_ms) {
    received_entry entry;
    {
        std::unique_lock lock(received_lock);
        if (!wait_with_timeout(received_signal, lock, timeout_ms, [this] { return !received_queue.empty(); }))
            return recv_frame_type_none;
        entry = received_queue.front();
        received_queue.pop_front();
    }
    if (out == nullptr) {
        delete[] entry.text;
        return recv_frame_type_metadata;
    }
    // The length includes the terminating zero. The text now belongs to the caller, and it must
    // come back through free_metadata because it was allocated with new[].
    out->length = static_cast<std::int32_t>(std::strlen(entry.text) + 1);
    out->timecode = entry.timecode;
    out->data = entry.text;
    return recv_frame_type_metadata;
}

void qellib_send_context::free_metadata(metadata_frame* frame) {
    if (frame != nullptr) delete[] frame->data;
}

void qellib_send_context::clear_connection_metadata() { sender->clear_connection_metadata(); }

void qellib_send_context::add_connection_metadata(const metadata_frame* frame) {
    if (frame == nullptr || frame->data == nullptr || !xml_is_well_formed(frame->data)) return;
    // INT64_MAX asks for a generated timecode, which is taken from the main send clock; other
    // values are passed through unchanged.
    const std::int64_t timecode = frame->timecode == INT64_MAX ? clock_main.metadata_timecode() : frame->timecode;
    sender->add_connection_metadata(frame->data, timecode, false);
}

void qellib_send_context::set_failover(const source* failover) {
    // Turns null fields into empty text, so the engine is never handed a null pointer from here.
    const auto text = [](const char* s) { return s != nullptr ? s : ""; };
    if (failover == nullptr) {
        sender->set_failover("", "");
        return;
    }
    sender->set_failover(text(failover->name), text(failover->address));
}
