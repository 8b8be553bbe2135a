// "qelr:reconn": keeps a native receiver's control connection to its sender
// up, sends what the receiver queued, and carries out failover and routing
// redirects by nesting a receive handle of the redirect form.
#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lib/clock.h"
#include "lib/fault_point.h"
#include "lib/format.h"
#include "lib/log_lines.h"
#include "lib/peer_silence.h"
#include "lib/port_text.h"
#include "lib/threads.h"
#include "lib/url_parser.h"
#include "lib/xml.h"
#include "recv/native/connection.h"
#include "recv/native/receiver.h"
#include "recv/native/transport_slots.h"

namespace qel::reference::recv {

namespace {

constexpr std::int64_t ms_ns = 1'000'000;
// A connect that got no answer in its time-out is tried again after this pause.
constexpr std::int64_t pause_after_timeout_ns = 500 * ms_ns;
// The pause after a timed-out attempt to a sender whose round trip is known to be short: it
// does not answer at all for now (an outage), and its return is met by the next attempt.
constexpr std::int64_t pause_after_short_timeout_ns = 250 * ms_ns;
// While failed over, the own sender is tried again soon, to come back as soon as it answers.
constexpr std::int64_t pause_while_failed_over_ns = 5 * ms_ns;
// A refused connection is tried again almost at once a few times (a sender that restarts takes
// its port again within moments), then after pauses that grow to about a second: a receiver whose
// sender's port stays closed neither spins a core nor floods the sender's machine.
constexpr std::int64_t pause_after_connect_refused_ns = 10 * ms_ns;
constexpr int refusals_at_once = 3;
constexpr std::int64_t longest_pause_after_refusals_ns = 1000 * ms_ns;

std::int64_t pause_after_refusals(int in_a_row) {
    std::int64_t pause = pause_after_connect_refused_ns;
    for (int i = refusals_at_once; i < in_a_row && pause < longest_pause_after_refusals_ns; ++i) pause *= 2;
    return std::min(pause, longest_pause_after_refusals_ns);
}
// The endpoints whose refusals are said between two connections, at most.
constexpr std::size_t max_refusals_said = 16;
// How soon after a text of the receiver's went, on a connection whose media never came, the
// watch looks whether it waits for its acknowledgement: a sender on a LAN acknowledged it long
// before; one over a long path may not have, which only starts the asking early.
constexpr std::int64_t text_answer_look_ns = 1000 * ms_ns;
// How long a listing whose sender refused the receiver, where none answered, or whose connection
// was lost, is tried after the name's other listings.
constexpr std::int64_t refusal_memory_ns = 60'000 * ms_ns;

// "a.b.c.d:port" read numerically, for a target the peer names: a unicast
// address (not 0.0.0.0, no multicast, broadcast or reserved group) and a port
// in 1..65535. Nothing is resolved.
bool parse_unicast_target(const std::string& text, std::uint32_t& address, std::uint16_t& port) {
    std::uint32_t read_address = 0;
    std::uint16_t read_port = 0;
    if (!parse_ipv4_port(text, read_address, read_port, host_lookup::numeric_only)) return false;
    const std::uint32_t host_order = ntohl(read_address);
    if (host_order == 0 || (host_order >> 28) >= 0xE) return false;
    address = read_address;
    port = read_port;
    return true;
}

std::string endpoint_text(std::uint32_t address, std::uint16_t port) {
    return address != 0 ? endpoint_to_string(asio::ip::address_v4(ntohl(address)), port) : std::string();
}

}  // namespace

// ---- "qelr:reconn" ----

void receiver::reconnect_thread() {
    link_.timers.arm(link_timer::reconnect, monotonic_now_ns());
    for (;;) {
        try {
            reap();
            if (stopping_.load()) break;
            run_link();
        } catch (const std::exception& error) {
            // Nothing here should raise; a round that does is abandoned and the connection, if
            // any, started over, rather than ending the process or the reconnection.
            log(log_level::warning, "%s: reconnection pass failed: %s", log_name().c_str(), error.what());
            recover_from_failed_round();
        }
    }
    if (trial_.phase != trial_phase::none) close_trial();
    close_transports();
    close_connection(link_.main->control);
}

void receiver::recover_from_failed_round() {
    link_state& l = link_;
    if (l.main->control && l.phase != link_phase::attempting) {
        try {
            l.main->control->shutdown(end_cause::dropped);
            end_link();
        } catch (const std::exception& error) {
            log(log_level::warning, "%s: ending the connection failed: %s", log_name().c_str(), error.what());
        }
    }
    if (l.phase == link_phase::connecting && l.timers.armed(link_timer::reconnect)) return;
    // The round raised before a connection existed (the timer was disarmed as it began), or
    // ending one raised part-way: whatever is left of it goes, and the next attempt has its time.
    {
        std::lock_guard lock(outgoing_lock_);
        connected_.store(false);
        drain_outgoing();
    }
    if (trial_.phase != trial_phase::none) close_trial();
    close_connection(l.main->control);
    l.main->set_role(sender_link::role::idle);
    l.main->phase = sender_link::life::idle;
    l.phase = link_phase::connecting;
    l.timers.disarm(link_timer::life);
    l.timers.arm(link_timer::reconnect, monotonic_now_ns() + pause_after_timeout_ns);
}

void receiver::run_link() {
    link_state& l = link_;
    sender_link& main = *l.main;
    if (l.phase == link_phase::attempting) {
        // The reader runs as soon as the attempt connected: what it saw (a greeting, a refusal
        // that asks for the connection to be dropped) is taken in the greeting phase below.
        switch (advance_life(main, monotonic_now_ns(), greeting_deadline_ns)) {
            case life_event::connected:
                enter_greeting();
                break;
            case life_event::attempt_refused:
                attempt_failed(false);
                return;
            case life_event::attempt_timed_out:
                attempt_failed(true);
                return;
            default:
                l.timers.arm(link_timer::life, main.life_due_ns);
                break;
        }
    }
    const bool has_connection =
        l.phase == link_phase::greeting || l.phase == link_phase::greeted || l.phase == link_phase::streaming;
    if (has_connection) {
        // The close is logged, with this cause, where its end is handled below.
        if (drop_requested_.exchange(false) && main.control->is_connected())
            main.control->shutdown(main.greeting.load() == greeting_state::refused ? end_cause::other_name
                                                                                   : end_cause::dropped);
        if (!main.control->is_connected()) {
            // A trial that brings whole media takes the picture (a sender that closed the main
            // connection for want of room while the trial doubled the stream, a path that broke).
            const bool refused = main.greeting.load() == greeting_state::refused;
            if (!refused && (l.phase == link_phase::greeted || l.phase == link_phase::streaming) &&
                trial_takes_over(monotonic_now_ns()))
                return;
            end_link();
            return;
        }
    } else {
        // Asked for while there was no connection: nothing is left to end.
        drop_requested_.store(false);
    }

    if (l.phase == link_phase::greeting) {
        switch (advance_life(main, monotonic_now_ns(), greeting_deadline_ns)) {
            case life_event::greeted:
                enter_greeted();
                break;
            case life_event::not_greeted:
                main.control->shutdown(end_cause::not_greeted);
                end_link();
                return;
            default:
                // A refusal drops the connection, a close ends it: both are handled above, next round.
                l.timers.arm(link_timer::life, main.life_due_ns);
                break;
        }
    }
    if (l.phase == link_phase::greeted && main.media_arrived.load()) enter_streaming();

    const std::int64_t now = monotonic_now_ns();
    if (routing_due(now)) run_pending_routing();
    if (l.phase == link_phase::connecting) {
        if (l.timers.expired(link_timer::reconnect, now)) {
            try_connect();
            return;
        }
    } else if (l.phase == link_phase::greeted || l.phase == link_phase::streaming) {
        if (media_watch_due(now) && watch_media(now)) {
            end_link();
            return;
        }
        step_transports(now);
        message_ref message;
        {
            std::lock_guard lock(outgoing_lock_);
            if (!outgoing_.empty()) {
                message = std::move(outgoing_.front());
                outgoing_.pop_front();
            }
        }
        if (message) {
            l.main->control->send_message(message.get());
            note_text_sent(now);
            return;
        }
    }
    wait_for_link_event();
}

void receiver::wait_for_link_event() {
    link_state& l = link_;
    // The routing deadline belongs to this thread too, but is set by the input thread's note:
    // it is read here under the failover lock.
    l.timers.disarm(link_timer::routing);
    if (routing_waiting_.load()) {
        std::lock_guard route(failover_lock_);
        if (routing_pending_) l.timers.arm(link_timer::routing, last_switch_ns_ + redirect_interval_ns);
    }
    const bool sends = l.phase == link_phase::greeted || l.phase == link_phase::streaming;
    const std::int64_t due = l.timers.next();
    std::unique_lock lock(outgoing_lock_);
    while (!stopping_.load() && !reap_pending_.load() && !link_woken_ && !(sends && !outgoing_.empty())) {
        if (due == 0) {
            outgoing_signal_.wait(lock);
            continue;
        }
        const std::int64_t now = monotonic_now_ns();
        if (now >= due) break;
        outgoing_signal_.wait_for(lock, std::chrono::nanoseconds(due - now));
    }
    link_woken_ = false;
}

void receiver::wake_link() {
    {
        std::lock_guard lock(outgoing_lock_);
        link_woken_ = true;
    }
    outgoing_signal_.notify_all();
}

void receiver::try_connect() {
    link_state& l = link_;
    l.timers.disarm(link_timer::reconnect);
    if (!source_name_.empty() && context_.has_finder()) choose_listing();

    std::uint32_t address;
    std::uint16_t port;
    {
        std::lock_guard lock(address_lock_);
        address = source_address_;
        port = source_port_;
    }
    if (address == 0 || port == 0) {
        l.attempt_endpoint.clear();
        forget_address();
        next_attempt(pause_after_timeout_ns);
        return;
    }
    const std::string endpoint = endpoint_text(address, port);
    // A sender whose round trip the last connection measured answers a connect within a few of
    // them: the first attempts to it are that short, so that one goes out about every second and
    // meets the link's return after an outage within one. Attempts that time out lengthen from
    // there as to any sender: the path may have come back slower.
    const bool measured = endpoint == l.measured_endpoint && l.measured_round_trip_ns > 0;
    const int first_timeout_ms =
        measured ? static_cast<int>(std::clamp<std::int64_t>(4 * l.measured_round_trip_ns / ms_ns,
                                                             connection::connect_timeout_ms, longest_connect_timeout_ms))
                 : connection::connect_timeout_ms;
    // Another sender is tried with the first attempt's time again.
    if (endpoint != l.timeout_endpoint || l.connect_timeout_ms == 0) {
        l.timeout_endpoint = endpoint;
        l.connect_timeout_ms = first_timeout_ms;
        l.timeouts_in_a_row = 0;
    }
    sender_link& main = *l.main;
    {
        std::lock_guard lock(streams_lock_);
        clear_requests_locked(main);
    }
    main.reset(sender_link::role::main);
    // A path whose pictures do not come whole from the start is judged as soon as a trial's
    // would be: nothing of the picture is lost by leaving it sooner. Once a picture came whole, by
    // the full window: a stream's first second on a busy machine may lose pictures to the
    // receiver's own start, which the short measure would take for the path's.
    main.loss.start(monotonic_now_ns() + loss_window::window_ns);
    l.attempt_endpoint = endpoint;
    l.attempt_timeout_ms = l.connect_timeout_ms;
    l.attempt_measured = measured;
    l.phase = link_phase::attempting;
    // The attempt runs on the connection's reader; the receiver's end cuts it short, and a
    // switch away from a nested receiver waits for no sender that does not answer.
    if (!begin_life(main, l.attempt_timeout_ms, monotonic_now_ns())) {
        attempt_failed(false);
        return;
    }
    l.timers.arm(link_timer::life, main.life_due_ns);
}

void receiver::attempt_failed(bool timed_out) {
    link_state& l = link_;
    sender_link& main = *l.main;
    l.timers.disarm(link_timer::life);
    const std::string endpoint = l.attempt_endpoint;
    std::int64_t pause = pause_after_timeout_ns;
    if (!timed_out) {
        pause = pause_after_refusals(++l.refusals_in_a_row);
        // Tried again at once: the first of each endpoint's run is said, the rest tell nothing
        // new. A name's listings are bounded by its finder; the list is bounded here too.
        const int error = main.control ? main.control->connect_error() : 0;
        if (error != 0 && l.refusals_said.size() < max_refusals_said &&
            std::find(l.refusals_said.begin(), l.refusals_said.end(), endpoint) == l.refusals_said.end()) {
            l.refusals_said.push_back(endpoint);
            log(log_level::warning, QEL_LINE_CONNECT_FAILED, endpoint.c_str(), std::strerror(error));
        }
    } else {
        // A long path (a satellite hop) answers after the short attempt gave up: the next waits
        // longer. Attempts at the longest time are a sender that does not answer at all, said by
        // the lines before; the log does not repeat it every few seconds.
        const int timeout_ms = l.attempt_timeout_ms;
        const bool first = l.timeouts_in_a_row++ == 0;
        if (timeout_ms < longest_connect_timeout_ms || first) {
            l.connect_timeout_ms = std::min(2 * timeout_ms, longest_connect_timeout_ms);
            log(log_level::warning, QEL_LINE_CONNECT_TIMED_OUT, endpoint.c_str(), timeout_ms / 1000.0,
                l.connect_timeout_ms / 1000.0);
        }
        if (l.attempt_measured) pause = pause_after_short_timeout_ns;
    }
    // A listing no sender answers at (out of date, or its sender stopped) must not hide the
    // name's other listings either.
    note_failed_listing(endpoint);
    forget_address();
    next_attempt(pause);
}

void receiver::next_attempt(std::int64_t pause_ns) {
    link_state& l = link_;
    close_connection(l.main->control);
    l.main->set_role(sender_link::role::idle);
    l.main->phase = sender_link::life::idle;
    l.phase = link_phase::connecting;
    // While failed over, the own sender is tried at the pace of its refusals.
    if (apply_failover())
        pause_ns = std::min(pause_ns, std::max(pause_while_failed_over_ns, pause_after_refusals(l.refusals_in_a_row)));
    l.timers.arm(link_timer::reconnect, monotonic_now_ns() + pause_ns);
}

void receiver::enter_greeting() {
    link_state& l = link_;
    // The version element went (advance_life): the greeting is awaited.
    l.connect_timeout_ms = 0;
    l.timeouts_in_a_row = 0;
    l.refusals_in_a_row = 0;
    l.refusals_said.clear();
    l.endpoint = l.attempt_endpoint;
    l.main->endpoint = l.attempt_endpoint;
    l.phase = link_phase::greeting;
    l.timers.arm(link_timer::life, l.main->life_due_ns);
}

void receiver::enter_greeted() {
    link_state& l = link_;
    l.timers.disarm(link_timer::life);
    // Back from failover: the nested handle goes, joining its threads, before the greeting lock
    // is taken, which an application thread adding a connection text may wait for.
    clear_failover();
    transport_offer offer;
    {
        const std::int64_t now = monotonic_now_ns();
        l.round_trip_ns = now - l.main->greeting_sent_ns;
        l.measured_endpoint = l.endpoint;
        l.measured_round_trip_ns = l.round_trip_ns;
        keep_order_for(l.endpoint);
        multicast_allowed_ = l.main->control->multicast_allowed(context_.config.get(), local_interfaces());
        offer = choice_.start(l.endpoint, now, possible_offer(multicast_allowed_), l.round_trip_ns);
        {
            std::lock_guard lock(streams_lock_);
            l.main->offer = offer;
        }
        // Joins the groups the sender announced before the connection was known to allow them.
        allow_multicast(offer.multicast);
        l.timers.disarm(link_timer::transports);
        if (const std::int64_t due = choice_.deadline(); due != 0) l.timers.arm(link_timer::transports, due);
    }
    l.phase = link_phase::greeted;
    l.media_seen = media_received();
    l.media_moved_ns = monotonic_now_ns();
    l.asking = asking_reason::none;
    l.text_unconfirmed_ns = 0;
    l.timers.disarm(link_timer::media);
    video_by_said_ = -1;
    log_line(log_level::info, QEL_LINE_CONNECTED, peer_label().c_str());
    greet(*l.main, offer);
    note_text_sent(monotonic_now_ns());
}

void receiver::enter_streaming() { link_.phase = link_phase::streaming; }

receiver::link_end receiver::classify_end(bool was_greeted, end_cause cause) const {
    // Whether the receiver's close or the sender's came first.
    if (link_.main->greeting.load() == greeting_state::refused) return link_end::other_name;
    if (was_greeted) return link_end::lost;
    if (cause == end_cause::not_greeted) return link_end::not_greeted;
    // Its close, or its reset under the receiver's version element.
    if (cause == end_cause::sender_ended || cause == end_cause::write_failed) return link_end::closed_before_greeting;
    return link_end::ended_before_greeting;
}

void receiver::end_link() {
    link_state& l = link_;
    sender_link& main = *l.main;
    const bool was_greeted = l.phase == link_phase::greeted || l.phase == link_phase::streaming;
    // The sender was asked whether it is there: the lines below say it no longer answers.
    const bool asked = was_greeted && l.asking != asking_reason::none;
    l.timers.disarm(link_timer::life);
    l.timers.disarm(link_timer::media);
    l.asking = asking_reason::none;
    {
        // Nothing queued for this connection is sent on the next, and nothing is queued after this.
        std::lock_guard lock(outgoing_lock_);
        connected_.store(false);
        drain_outgoing();
    }
    // A trial goes with the connection it was made for.
    if (trial_.phase != trial_phase::none) close_trial();
    input_->drain();
    metadata_state_.reset_peer_version();
    const end_cause cause = main.control ? main.control->cause() : end_cause::closed;
    transport_choice::end_verdict ended;
    {
        // A sender that vanished leaves transports that may take until their
        // idle time-out to close; reconnecting, and failover, do not wait for them.
        adapter_list retired;
        {
            std::lock_guard lock(streams_lock_);
            retire_link_adapters_locked(main, retired);
            // The groups are left; the next connection's offer, the same groups or not, is joined
            // anew.
            video_group_ = multicast_stream_info{};
            audio_group_ = multicast_stream_info{};
            groups_announced_.store(false);
            metadata_state_.forget_multicast();
        }
        const bool by_sender = was_greeted && (cause == end_cause::sender_ended || cause == end_cause::write_failed);
        const std::int64_t now = monotonic_now_ns();
        transport_choice::end_reading reading;
        reading.closed_by_sender = by_sender;
        reading.backlog_ns = main.control_backlog_ns(now);
        reading.last_control_media_ns = main.last_control_media_ns.load();
        // What the control connection carried over its last second or two (the link may have
        // slowed in the middle of the connection), or over its whole life when it was short.
        const std::int64_t mark_ns = main.older_mark.at_ns.load();
        const bool marked = mark_ns != 0 && reading.last_control_media_ns - mark_ns >= 1'000'000'000;
        reading.control_pictures = main.control_pictures.load() - (marked ? main.older_mark.pictures.load() : 0);
        reading.control_bytes = main.control_bytes.load() - (marked ? main.older_mark.bytes.load() : 0);
        if (reading.control_pictures > 1)
            reading.control_arrival_ns =
                reading.last_control_media_ns - (marked ? mark_ns : main.first_control_picture_ns.load());
        reading.frame_period_ns = main.frame_period_ns.load();
        ended = choice_.end(now, reading);
        l.timers.disarm(link_timer::transports);
        closer_.close_later(retired);
    }

    struct end_facts {
        std::string peer;
        end_cause cause;
        // " (the system's error)", or empty.
        std::string error;
        bool by_name;
    };
    // What each way of ending does: its line (other tools key on these texts), whether the
    // listing counts as failed (tried after the name's others), the pause before the next attempt,
    // and whether a failover target is tried at once.
    struct end_rule {
        link_end why;
        bool listing_failed;
        std::int64_t pause_ns;
        bool failover;
        std::string (*line)(const end_facts&);
    };
    static constexpr long long refusal_pause_s = pause_after_refusal_ns / 1'000'000'000;
    static constexpr end_rule rules[] = {
        {link_end::other_name, true, pause_after_refusal_ns, false,
         [](const end_facts& f) { return format_string(QEL_LINE_OTHER_NAME, f.peer.c_str()); }},
        // A connection the receiver still wanted: whatever ended it is worth a warning. Its listing
        // comes after the name's others for a while: a link that fails now and then (or a sender
        // that restarts there) would otherwise be taken again at once, while another listing of the
        // name works.
        {link_end::lost, true, 0, false,
         [](const end_facts& f) {
             return format_string(QEL_LINE_LOST, f.peer.c_str(), end_cause_text(f.cause), f.error.c_str());
         }},
        // A stopped or hung sender whose kernel still completes the handshake, or a listing out of
        // date whose port another program holds now: as good as a refusal.
        {link_end::not_greeted, true, 0, true,
         [](const end_facts& f) {
             return format_string(QEL_LINE_NOT_GREETED, f.peer.c_str(),
                                  static_cast<long long>(greeting_deadline_ns / 1'000'000'000),
                                  f.by_name ? "the name's other listings first" : "again");
         }},
        {link_end::closed_before_greeting, false, pause_after_refusal_ns, false,
         [](const end_facts& f) {
             return format_string(QEL_LINE_CLOSED_BEFORE_GREETING, f.peer.c_str(), refusal_pause_s);
         }},
        // The receiver itself ended it while the sender was greeting: nothing to blame the sender for.
        {link_end::ended_before_greeting, false, pause_after_refusal_ns, false,
         [](const end_facts& f) {
             return format_string(QEL_LINE_ENDED_BEFORE_GREETING, f.peer.c_str(), end_cause_text(f.cause),
                                  f.error.c_str(), refusal_pause_s);
         }},
    };

    const int error = main.control ? main.control->error() : 0;
    const end_facts facts{peer_label(), cause, error != 0 ? std::string(" (") + std::strerror(error) + ")" : "",
                          !source_name_.empty()};
    const link_end why = classify_end(was_greeted, cause);
    const end_rule* rule =
        std::find_if(std::begin(rules), std::end(rules), [&](const end_rule& r) { return r.why == why; });
    assert(rule != std::end(rules) && "every way a connection ends has its rule");
    if (rule->listing_failed) note_failed_listing(l.endpoint);
    if (asked && why == link_end::lost && cause == end_cause::unanswered)
        log(log_level::warning, QEL_LINE_NO_LONGER_ANSWERED, l.endpoint.c_str(),
            static_cast<double>(monotonic_now_ns() - l.media_moved_ns) / 1e9,
            static_cast<double>(l.unanswered_for_ns) / 1e9);
    else if (asked && why == link_end::lost && (cause == end_cause::sender_ended || cause == end_cause::write_failed))
        log(log_level::warning, QEL_LINE_NO_LONGER_ANSWERS, l.endpoint.c_str(),
            static_cast<double>(monotonic_now_ns() - l.media_moved_ns) / 1e9);
    // A connection the sender closed for want of room was said by the transport choice, with
    // what comes next, once while the path stays short: the log keeps each close, the tools none.
    if (!ended.said)
        log(log_level::warning, "%s", rule->line(facts).c_str());
    else
        log(log_level::info, "%s: closed by the sender for want of room", facts.peer.c_str());
    std::int64_t pause = std::max(rule->pause_ns, ended.pause_ns);
    if (rule->failover && apply_failover()) pause = pause_while_failed_over_ns;
    forget_address();
    close_connection(main.control);
    main.set_role(sender_link::role::idle);
    main.phase = sender_link::life::idle;
    qel::lib::fault_point("recv.link_end");
    if (was_greeted) on_connection_state(false);
    l.phase = link_phase::connecting;
    l.timers.arm(link_timer::reconnect, monotonic_now_ns() + pause);
}

bool receiver::media_watch_due(std::int64_t now_ns) const {
    const link_state& l = link_;
    if (l.timers.armed(link_timer::media)) return l.timers.expired(link_timer::media, now_ns);
    return l.main->media_arrived.load();
}

void receiver::note_text_sent(std::int64_t now_ns) {
    link_state& l = link_;
    // Media that come answer for the sender, and media that stopped are watched already.
    if (l.main->media_arrived.load()) return;
    if (l.text_unconfirmed_ns == 0) l.text_unconfirmed_ns = now_ns;
    // An armed look comes sooner: it is the next of the asking, or one for an earlier text.
    if (!l.timers.armed(link_timer::media)) l.timers.arm(link_timer::media, now_ns + text_answer_look_ns);
}

bool receiver::watch_media(std::int64_t now_ns) {
    link_state& l = link_;
    assert((l.phase == link_phase::greeted || l.phase == link_phase::streaming) &&
           "media are watched on a greeted connection");
    const std::int64_t seen = media_received();
    if (seen != l.media_seen) {
        l.media_seen = seen;
        l.media_moved_ns = now_ns;
    }
    const bool media_came = l.main->media_arrived.load();
    connection::answers answers;
    const bool answers_known = l.main->control->read_answers(answers);
    const bool text_waiting = !media_came && answers_known && answers.bytes_waiting;
    // A look that finds nothing of the receiver's waiting has seen every text before it answered.
    if (!text_waiting) l.text_unconfirmed_ns = 0;
    asking_reason why = asking_reason::none;
    if (media_came && now_ns - l.media_moved_ns >= media_silence_ns)
        why = asking_reason::media_stopped;
    else if (text_waiting)
        why = asking_reason::text_waiting;
    if (why != l.asking) {
        const asking_reason was = l.asking;
        l.asking = why;
        // The keep-alive asks while media are missing; while a text waits, the kernel sends no
        // probe and its retransmissions ask.
        if (why == asking_reason::media_stopped) {
            l.asking_since_ns = now_ns;
            l.main->control->set_keepalive(keepalive::brief);
            log(log_level::info, "no media from %s for %.1f s: asking every second whether the sender is still there",
                peer_label().c_str(), static_cast<double>(now_ns - l.media_moved_ns) / 1e9);
        } else if (was == asking_reason::media_stopped) {
            l.main->control->set_keepalive(keepalive::usual);
            log(log_level::info, "media from %s again", peer_label().c_str());
        }
        // Asked since the first text that waits went.
        if (why == asking_reason::text_waiting)
            l.asking_since_ns = l.text_unconfirmed_ns != 0 ? l.text_unconfirmed_ns : now_ns;
    }
    if (l.asking == asking_reason::none) {
        // A connection whose media never came is looked at again after its next text.
        if (media_came)
            l.timers.arm(link_timer::media, l.media_moved_ns + media_silence_ns);
        else
            l.timers.disarm(link_timer::media);
        return false;
    }
    // While asking, media that come again, and texts answered, are looked for every second, and
    // the sender's answers as soon as they would have been missing since the asking began for the
    // one limit of a silent peer.
    std::int64_t next_ns = now_ns + media_silence_ns / 2;
    if (answers_known) {
        // Counted from when the asking began, or from the last answer after it (an acknowledgement
        // of what the receiver sent before it may come a moment after a text of its own began to
        // wait): an answer before the asking says nothing of now.
        const std::int64_t unanswered_ns = std::min(now_ns - l.asking_since_ns, answers.age_ns);
        if (unanswered_ns >= qel::lib::peer_silence_limit_ns) {
            l.unanswered_for_ns = unanswered_ns;
            l.main->control->shutdown(end_cause::unanswered);
            return true;
        }
        next_ns = std::min(next_ns, now_ns + qel::lib::peer_silence_limit_ns - unanswered_ns);
    }
    l.timers.arm(link_timer::media, next_ns);
    return false;
}

std::int64_t receiver::media_received() const {
    std::int64_t total = 0;
    for (const auto& count : link_.main->media_by) total += count.load(std::memory_order_relaxed);
    return total;
}

void receiver::note_failed_listing(const std::string& endpoint) {
    if (source_name_.empty() || !context_.has_finder()) return;
    const std::int64_t now = monotonic_now_ns();
    auto known = std::find_if(failed_listings_.begin(), failed_listings_.end(),
                              [&](const auto& entry) { return entry.first == endpoint; });
    if (known != failed_listings_.end())
        known->second = now;
    else
        failed_listings_.emplace_back(endpoint, now);
}

void receiver::choose_listing() {
    const std::int64_t now = monotonic_now_ns();
    std::erase_if(failed_listings_, [&](const auto& entry) { return now - entry.second > refusal_memory_ns; });
    const auto refused_at = [&](const std::string& endpoint) -> std::int64_t {
        for (const auto& [where, when] : failed_listings_)
            if (where == endpoint) return when;
        return 0;
    };
    // Never failed first, in the listing order; then the one that failed longest ago.
    bool found = false;
    std::uint32_t best_address = 0;
    std::uint16_t best_port = 0;
    std::int64_t best_refused = 0;
    for (const ::source_record& listing : context_.lookup_sources(source_name_)) {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        if (!read_endpoint(listing.url_address, address, port)) continue;
        const std::int64_t refused = refused_at(endpoint_text(address, port));
        if (!found || refused < best_refused) {
            found = true;
            best_address = address;
            best_port = port;
            best_refused = refused;
        }
        if (refused == 0) break;
    }
    if (found) set_source(best_address, best_port);
}

void receiver::forget_address() {
    if (!context_.has_finder() || source_name_.empty()) return;
    std::lock_guard lock(address_lock_);
    source_address_ = 0;
    source_port_ = 0;
    address_text_.clear();
}

void receiver::close_connection(std::unique_ptr<connection>& current) {
    if (!current) return;
    current->close();
    current.reset();
}

bool receiver::read_endpoint(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
    address = 0;
    port = 0;
    bool found = false;
    if (text.find("://") != std::string_view::npos) {
        try {
            Processing::QEL::Plugins::Lib::URL::parser url{std::string(text)};
            found = parse_ipv4_port(url.get_host() + ":" + url.get_port(), address, port, host_lookup::numeric_only);
        } catch (const std::exception&) {
            // Read again as a whole below.
        }
    }
    // Port 0 is no port a connection can be made to (the reader refuses it): such a listing is
    // no endpoint at all, or it would be chosen again and again, never failing, and hide the
    // name's other listings.
    if (!found && !parse_ipv4_port(text, address, port)) {
        address = 0;
        port = 0;
        return false;
    }
    address = reachable_address(address);
    return address != 0;
}

std::uint32_t receiver::reachable_address(std::uint32_t address) {
    if (address != 0 && ((ntohl(address) >> 24) == 127 || ipv4_is_local(address, local_interfaces())))
        return htonl(INADDR_LOOPBACK);
    return address;
}

void receiver::parse_address(std::string_view text) {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    read_endpoint(text, address, port);
    set_source(address, port);
}

void receiver::set_source(std::uint32_t address, std::uint16_t port) {
    {
        std::lock_guard lock(streams_lock_);
        video_group_ = multicast_stream_info{};
        audio_group_ = multicast_stream_info{};
        groups_announced_.store(false);
    }
    std::lock_guard lock(address_lock_);
    source_address_ = address;
    source_port_ = port;
    address_text_ = endpoint_text(address, port);
}

void receiver::record_failover(const std::string& name, const std::string& address) {
    std::lock_guard lock(failover_lock_);
    failover_name_ = name;
    failover_address_ = address;
}

bool receiver::knows_failover_target() {
    std::lock_guard lock(failover_lock_);
    return !failover_address_.empty() || !failover_name_.empty();
}

bool receiver::apply_failover() {
    if (failover_active_.load()) return true;
    if (redirect_depth_ <= 0) return false;
    std::string name, address;
    {
        std::lock_guard lock(failover_lock_);
        name = failover_name_;
        address = failover_address_;
    }
    if (name.empty() && address.empty()) return false;
    std::uint32_t target_address = 0;
    std::uint16_t target_port = 0;
    if (!parse_unicast_target(address, target_address, target_port)) return false;
    target_address = reachable_address(target_address);
    {
        std::lock_guard lock(address_lock_);
        if (target_address == source_address_ && target_port == source_port_) return false;
    }
    if (!name.empty() && strcasecmp(name.c_str(), source_name_.c_str()) == 0) return false;

    std::unique_lock redirect(redirect_lock_);
    if (nested_) return failover_active_.load();
    nested_ = make_nested(name, address, want_);
    const bool made = nested_ != nullptr;
    redirected_.store(made);
    if (made) {
        failover_active_.store(true);
        log(log_level::info, "%s failing over to %s @ %s", log_name().c_str(), name.c_str(), address.c_str());
    }
    return made;
}

void receiver::clear_failover() {
    if (!failover_active_.load()) return;
    log(log_level::info, "%s back from failover", log_name().c_str());
    set_redirect(std::string(), std::string());
    failover_active_.store(false);
}

std::unique_ptr<redirect_handle> receiver::make_nested(const std::string& name, const std::string& address,
                                                       const stream_choices& choices) {
    if (!context_.make_redirect) return nullptr;
    redirect_request request;
    request.name = name;
    request.address = address;
    request.settings = settings_;
    request.settings.source_name = name;
    request.settings.url_address = address;
    request.settings.parent = this;
    request.settings.redirect_depth = redirect_depth_ - 1;
    request.choices = choices;
    try {
        return context_.make_redirect(context_, request);
    } catch (const std::exception& error) {
        log(log_level::warning, "%s: cannot follow the redirect to %s: %s", log_name().c_str(), address.c_str(),
            error.what());
        return nullptr;
    }
}

void receiver::set_redirect(const std::string& name, const std::string& address) {
    stream_choices choices;
    {
        std::lock_guard lock(switch_lock_);
        switching_ = true;
    }
    // Transports retired by the switch are destroyed with no lock held: declared before the lock.
    adapter_list retired;
    std::unique_lock redirect(redirect_lock_, std::defer_lock);
    // Ends the switch however the body leaves, while the redirect lock is still held.
    struct switch_end {
        receiver& self;
        ~switch_end() {
            {
                std::lock_guard lock(self.switch_lock_);
                self.switching_ = false;
            }
            self.switch_signal_.notify_all();
        }
    } const ending{*this};
    abort_capture();
    redirect.lock();
    qel::lib::fault_point("recv.redirect");
    if (nested_) {
        choices = nested_->get_enabled_streams();
        forwarding_suspended_ = true;
        std::unique_ptr<redirect_handle> old = std::move(nested_);
        redirected_.store(false);
        // Its threads call back into this receiver under the redirect lock.
        redirect.unlock();
        old.reset();
        redirect.lock();
        forwarding_suspended_ = false;
    } else {
        choices = want_;
    }
    const stream_choices none{false, false, false};
    set_enabled_streams_locked(none, true, retired);
    if (!name.empty() || !address.empty()) {
        nested_ = make_nested(name, address, choices);
        redirected_.store(nested_ != nullptr);
        // Without a nested handle the own streams come back.
        if (!nested_) set_enabled_streams_locked(choices, true, retired);
    } else {
        set_enabled_streams_locked(choices, true, retired);
    }
}

bool receiver::wait_for_switch() {
    std::unique_lock lock(switch_lock_);
    bool waited = false;
    while (switching_ && !stopping_.load()) {
        waited = true;
        switch_signal_.wait(lock);
    }
    return waited;
}

void receiver::note_routing(const std::string& name, const std::string& address) {
    std::uint32_t target_address;
    std::uint16_t target_port;
    if ((!name.empty() || !address.empty()) && !parse_unicast_target(address, target_address, target_port)) {
        log(log_level::info, "%s: routing to %s ignored: no unicast IPv4 address and port", log_name().c_str(),
            name.c_str());
        return;
    }
    {
        std::lock_guard lock(failover_lock_);
        routing_pending_ = true;
        routing_name_ = name;
        routing_address_ = address;
        routing_waiting_.store(true);
    }
    wake_link();
}

bool receiver::routing_due(std::int64_t now_ns) {
    if (!routing_waiting_.load()) return false;
    std::lock_guard lock(failover_lock_);
    return routing_pending_ && (last_switch_ns_ == 0 || now_ns - last_switch_ns_ >= redirect_interval_ns);
}

void receiver::run_pending_routing() {
    std::string name, address;
    {
        std::lock_guard lock(failover_lock_);
        if (!routing_pending_) return;
        routing_pending_ = false;
        routing_waiting_.store(false);
        name = std::move(routing_name_);
        address = std::move(routing_address_);
        last_switch_ns_ = monotonic_now_ns();
    }
    if (name.empty() && address.empty())
        log(log_level::info, "%s: routing ended, receiving from its own sender", log_name().c_str());
    else
        log(log_level::info, "%s: routed to %s @ %s", log_name().c_str(), name.c_str(), address.c_str());
    set_redirect(name, address);
}

void receiver::apply_sender_changes() {
    if (metadata_state_.routing_changed()) {
        std::string name, address;
        std::uint32_t ip;
        std::uint16_t port;
        metadata_state_.take_routing(name, address, ip, port);
        note_routing(name, address);
    }
    if (metadata_state_.failover_changed()) {
        std::string name, address;
        metadata_state_.take_failover(name, address);
        record_failover(name, address);
    }
    if (metadata_state_.multicast_changed()) {
        multicast_stream_info low, high, audio;
        metadata_state_.take_multicast(low, high, audio);
        update_multicast(low, high, audio);
    }
}

}  // namespace qel::reference::recv
