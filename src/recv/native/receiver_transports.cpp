// The transport choice's side of a native receiver (transport_choice.h): what "qelr:reconn"
// reads of its links for it each round, and the trial connection it opens, closes and promotes
// when the choice says so.
#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <mutex>

#include "lib/clock.h"
#include "lib/log_lines.h"
#include "lib/xml.h"
#include "recv/native/connection.h"
#include "recv/native/receiver.h"
#include "recv/native/transport_slots.h"

namespace qel::reference::recv {

namespace {

constexpr std::int64_t ms_ns = 1'000'000;
// How long a link given up while its sender still sends may take to hear the sender close its
// side before its connection is cut.
constexpr std::chrono::milliseconds link_close_linger{2000};

}  // namespace

// ---- the links ----

sender_link* receiver::take_link(sender_link::role r) {
    // A link given up a moment ago may still hear from its connection, which the closer ends: it
    // is taken again only once that is over.
    const std::int64_t now = monotonic_now_ns();
    sender_link* taken = nullptr;
    for (const auto& link : links_) {
        if (link.get() == link_.main || link.get() == trial_.link) continue;
        const sender_link::role role = link->current_role();
        if (role == sender_link::role::idle || (role == sender_link::role::leaving && now >= link->free_at_ns)) {
            taken = link.get();
            break;
        }
    }
    if (taken == nullptr) return nullptr;
    {
        std::lock_guard lock(streams_lock_);
        clear_requests_locked(*taken);
    }
    taken->reset(r);
    return taken;
}

void receiver::clear_requests_locked(sender_link& link) {
    assert(streams_lock_.held() && "a link's offer is under the streams lock");
    link.offer = transport_offer{};
    link.requested_ns = 0;
    link.offered = transport_offer{};
}

void receiver::retire_link(sender_link& link) {
    link.set_role(sender_link::role::leaving);
    // Its sender closes its side once it reads the end; what still comes meets the leaving role.
    closer_.close_later(link.control, link_close_linger);
    link.free_at_ns = monotonic_now_ns() + std::chrono::nanoseconds(link_close_linger).count() + 1'000'000'000;
    adapter_list retired;
    {
        std::lock_guard lock(streams_lock_);
        retire_link_adapters_locked(link, retired);
    }
    closer_.close_later(retired);
}

link_reading receiver::read_link(const sender_link& link) {
    link_reading r;
    {
        std::lock_guard lock(streams_lock_);
        r.requested_ns = link.requested_ns;
        r.offered = link.offered;
    }
    r.wants_media = r.requested_ns != 0;
    for (std::size_t i = 0; i < path_count; ++i) r.media[i] = link.media_by[i].load(std::memory_order_relaxed);
    r.last_media_ns = link.last_media_ns.load(std::memory_order_relaxed);
    r.media_quarters = link.media_quarters.load(std::memory_order_relaxed);
    const int carrier = link.carrier.load(std::memory_order_relaxed);
    r.carrier = carrier < 0 ? path::count : path_of(static_cast<recv_transport_type>(carrier));
    r.last_sent_ns = link.last_sent_ns.load(std::memory_order_relaxed);
    const int account_by = link.account_by.load(std::memory_order_relaxed);
    r.lossy_path = account_by < 0 ? path::count : path_of(static_cast<recv_transport_type>(account_by));
    r.fresh = link.fresh.load(std::memory_order_relaxed);
    r.first_fresh_ns = link.first_fresh_ns.load(std::memory_order_relaxed);
    r.groups_announced = groups_announced_.load();
    return r;
}

trial_reading receiver::read_trial(std::int64_t now_ns) {
    trial_reading trial;
    if (trial_.link != nullptr) {
        static_cast<link_reading&>(trial) = read_link(*trial_.link);
        trial.lossy = trial_.link->loss.verdict(now_ns);
        trial.measured = trial_.link->loss.measure(now_ns);
    }
    if (trial_.phase != trial_phase::none) {
        trial.phase = trial_.phase;
        trial.ended = trial_.ended;
        trial.asked = trial_.asked;
        // Its request counts once it is out: a trial still greeting asked for nothing yet.
        if (trial_.phase != trial_phase::asked) trial.requested_ns = 0;
    }
    return trial;
}

bool receiver::trial_takes_over(std::int64_t now_ns) {
    if (trial_.phase != trial_phase::asked || trial_.link == nullptr) return false;
    // The trial's own connection must still stand.
    if (!trial_.link->control || !trial_.link->control->is_connected()) return false;
    if (!choice_.take_over(now_ns, read_link(*link_.main), read_trial(now_ns))) return false;
    log(log_level::info, "%s: the connection ended (%s); its trial carries the picture", peer_label().c_str(),
        end_cause_text(link_.main->control ? link_.main->control->cause() : end_cause::closed));
    return true;
}

// ---- each round ----

void receiver::say_video_transport() {
    const int by = link_.main->carrier.load(std::memory_order_relaxed);
    if (by == video_by_said_ || by < 0) return;
    video_by_said_ = by;
    log_line(log_level::info, QEL_LINE_VIDEO_BY, peer_label().c_str(),
             path_text(path_of(static_cast<recv_transport_type>(by))));
}

void receiver::step_transports(std::int64_t now_ns) {
    link_state& l = link_;
    sender_link& main = *l.main;
    say_video_transport();
    run_trial(now_ns);
    transport_choice::control_reading control;
    connection::answers answers;
    if (main.control && main.control->read_answers(answers)) {
        control.read = true;
        control.answer_age_ns = answers.age_ns;
        control.unanswered = answers.unanswered;
    }
    control.asking_since_ns = l.asking != asking_reason::none ? l.asking_since_ns : 0;
    control.last_message_ns = std::max(main.last_message_ns.load(std::memory_order_relaxed),
                                       main.last_media_ns.load(std::memory_order_relaxed));
    link_reading main_reading = read_link(main);
    main_reading.lossy = main.loss.verdict(now_ns);
    choice_.step(now_ns, main_reading, read_trial(now_ns), l.round_trip_ns, control);
    // The choice may have promoted the trial: the video's transport is said at once.
    say_video_transport();
    const std::int64_t due = choice_.deadline();
    if (due != 0)
        l.timers.arm(link_timer::transports, due);
    else
        l.timers.disarm(link_timer::transports);
}

// ---- the trial ----

void receiver::open_trial(const transport_offer& offer) {
    link_state& l = link_;
    assert(trial_.link == nullptr && trial_.phase == trial_phase::none && "one trial at a time");
    sender_link& main = *l.main;
    sender_link* taken = take_link(sender_link::role::trial);
    trial_ = trial_state{};
    trial_.offer = offer;
    if (taken == nullptr) {
        // Every link is still ending: the trial counts as one that could not connect.
        trial_.phase = trial_phase::ended;
        trial_.ended = trial_end::not_connected;
        return;
    }
    sender_link& trial = *taken;
    trial.endpoint = main.endpoint;
    // Its media are fresh when newer than what the main link brought; when the main link's
    // pictures do not come in order of their timestamps, every one is.
    if (main.timestamps_rise())
        trial.set_fresh_bars(main.newest_video_ts.load(), main.newest_audio_ts.load());
    else
        trial.set_fresh_bars(sender_link::no_timestamp, sender_link::no_timestamp);
    // A trial is judged by the sooner measure throughout: a second of the stream, not the window.
    trial.loss.start(std::numeric_limits<std::int64_t>::max());
    {
        std::lock_guard lock(streams_lock_);
        trial.offer = offer;
    }
    trial_.link = &trial;
    trial_.phase = trial_phase::connecting;
    trial_transport_failed_.store(false);
    // An attempt as long as a few round trips of the main connection, at least the first's.
    const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(
        4 * l.round_trip_ns / ms_ns, connection::connect_timeout_ms, longest_connect_timeout_ms));
    if (!begin_life(trial, timeout_ms, monotonic_now_ns())) {
        trial_ended(trial_end::not_connected);
        return;
    }
    l.timers.arm(link_timer::trial, trial.life_due_ns);
}

void receiver::trial_ended(trial_end why) {
    if (trial_.phase == trial_phase::ended || trial_.phase == trial_phase::none) return;
    trial_.phase = trial_phase::ended;
    trial_.ended = why;
    link_.timers.disarm(link_timer::trial);
}

void receiver::run_trial(std::int64_t now_ns) {
    trial_state& t = trial_;
    if (t.link == nullptr || t.phase == trial_phase::ended || t.phase == trial_phase::none) return;
    sender_link& k = *t.link;
    if (t.phase == trial_phase::connecting || t.phase == trial_phase::greeting) {
        // The same life as the main connection's; its greeting may take a round trip longer.
        switch (advance_life(k, now_ns, greeting_deadline_ns + link_.round_trip_ns)) {
            case life_event::connected:
                t.phase = trial_phase::greeting;
                link_.timers.arm(link_timer::trial, k.life_due_ns);
                return;
            case life_event::attempt_refused:
            case life_event::attempt_timed_out:
                trial_ended(trial_end::not_connected);
                return;
            case life_event::greeted:
                link_.timers.disarm(link_timer::trial);
                greet(k, t.offer);
                t.phase = trial_phase::asked;
                t.asked = true;
                return;
            case life_event::refused:
            case life_event::closed:
                trial_ended(trial_end::closed);
                return;
            case life_event::not_greeted:
                trial_ended(trial_end::not_greeted);
                return;
            case life_event::none:
                link_.timers.arm(link_timer::trial, k.life_due_ns);
                return;
        }
        return;
    }
    // Asked: its end, if it ended.
    if (trial_transport_failed_.load()) {
        trial_ended(trial_end::closed);
        return;
    }
    if (k.control->is_connected()) return;
    // Closed by the sender while its media came by the control connection, further and further
    // behind: it had no room for them.
    const end_cause cause = k.control->cause();
    const bool by_sender = cause == end_cause::sender_ended || cause == end_cause::write_failed;
    const std::int64_t backlog = k.control_backlog_ns(now_ns);
    const bool carried = k.last_control_media_ns.load() != 0 &&
                         now_ns - k.last_control_media_ns.load() < transport_choice::media_flow_ns;
    trial_ended(by_sender && carried && backlog >= transport_choice::no_room_backlog_ns ? trial_end::no_room
                                                                                     : trial_end::closed);
}

void receiver::close_trial() {
    link_.timers.disarm(link_timer::trial);
    sender_link* k = trial_.link;
    trial_ = trial_state{};
    if (k != nullptr) retire_link(*k);
}

void receiver::promote_trial() {
    trial_state& t = trial_;
    assert(t.link != nullptr && t.phase == trial_phase::asked && "only a trial that asked can take the picture");
    link_state& l = link_;
    sender_link& old = *l.main;
    sender_link& next = *t.link;
    const std::vector<std::string> greeted = std::move(next.greeted_texts);
    link_.timers.disarm(link_timer::trial);
    trial_ = trial_state{};
    // Both bring the same pictures and texts for a moment: the new one's are shown from now on,
    // none older than one shown (show_locked), and a text only once.
    promoted_ns_.store(old.timestamps_rise() ? monotonic_now_ns() : 0, std::memory_order_release);
    {
        std::lock_guard lock(streams_lock_);
        next.set_role(sender_link::role::main);
        l.main = &next;
    }
    // Judged from now on as the main path is, over the whole window.
    next.loss.start();
    old.set_role(sender_link::role::leaving);
    video_by_said_ = -1;
    l.media_seen = media_received();
    l.media_moved_ns = monotonic_now_ns();
    if (l.asking != asking_reason::none) {
        l.asking = asking_reason::none;
        next.control->set_keepalive(keepalive::usual);
    }
    l.timers.disarm(link_timer::media);
    // The old connection goes with its transports: the sender drops what it made for it, and the
    // tally and texts this receiver gave it.
    retire_link(old);
    bring_up_to_date(next, greeted);
}

std::vector<std::string> receiver::queued_texts_locked() const {
    std::vector<std::string> texts;
    for (const message_ref& message : outgoing_) {
        if (!message || message->payload_part_count() == 0) continue;
        const auto* bytes = reinterpret_cast<const char*>(message->payload_data(0));
        const std::uint32_t size = message->payload_size(0);
        if (bytes == nullptr || size == 0) continue;
        texts.emplace_back(bytes, strnlen(bytes, size));
    }
    return texts;
}

void receiver::bring_up_to_date(sender_link& next, const std::vector<std::string>& greeted) {
    // A nested receiver's tally and texts are its top receiver's, which brings its own connection
    // up to date the same way.
    const std::vector<std::string> now = top_receiver().connection_texts();
    std::vector<std::string> queued;
    {
        std::lock_guard lock(outgoing_lock_);
        queued = queued_texts_locked();
    }
    // Each text the trial's greeting carried, or that still waits in the queue, counts once.
    std::vector<std::string> known = greeted;
    known.insert(known.end(), queued.begin(), queued.end());
    std::vector<std::string> missing;
    for (const std::string& text : now) {
        if (const auto found = std::find(known.begin(), known.end(), text); found != known.end())
            known.erase(found);
        else
            missing.push_back(text);
    }
    send_texts(next, missing);
}

void receiver::ask_again() {
    // Retired transports are destroyed with no lock held (declared before them).
    adapter_list retired;
    std::unique_lock redirect(redirect_lock_);
    if (nested_ || !connected_.load()) return;
    const stream_choices wanted = want_;
    set_enabled_streams_locked(stream_choices{false, false, wanted.text}, true, retired);
    set_enabled_streams_locked(wanted, true, retired);
}

std::string receiver::peer() { return peer_label(); }

void receiver::say(level how, const std::string& line) {
    log_line(how == level::warning ? log_level::warning : log_level::info, "%s", line.c_str());
}

}  // namespace qel::reference::recv
