#include "recv/native/transport_choice.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>

#include "lib/format.h"
#include "lib/log_lines.h"

namespace qel::reference::recv {

namespace {

constexpr std::int64_t seconds_ns = 1'000'000'000;

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }
long long whole_seconds(std::int64_t ns) { return static_cast<long long>((ns + seconds_ns / 2) / seconds_ns); }

// The transports a judged request offered, as the log names them.
const char* offered_text(unicast_watch_owner::offer offered) {
    if (offered.multi_tcp && offered.quic) return "UDP unicast, multi-TCP or QUIC";
    if (offered.multi_tcp) return "UDP unicast or multi-TCP";
    if (offered.quic) return "UDP unicast or QUIC";
    return "UDP unicast";
}

using kind = transport_verdicts::kind;
using level = transport_choice_owner::level;

}  // namespace

const char* transport_choice::peer() {
    peer_ = owner_.peer();
    return peer_.c_str();
}

void transport_choice::say(level how, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = vformat_string(format, args);
    va_end(args);
    owner_.say(how, line);
}

// ---- a connection ----

transport_offer transport_choice::start(const std::string& endpoint, std::int64_t now_ns, bool multicast_possible) {
    now_ns_ = now_ns;
    verdicts_.select(endpoint);
    // The greeting just came.
    contact_ = sender_contact{};
    contact_.heard_ns = now_ns;
    multicast_possible_ = multicast_possible;
    probing_next_ = false;
    trial_check_ns_ = 0;
    resume_check_ns_ = 0;
    stop_judges();
    offered_ = verdicts_.offer(now_ns, multicast_possible);
    const auto left = [&](kind k) { return seconds(verdicts_.last(k).until_ns - now_ns); };
    const auto ago = [&](kind k) { return seconds(now_ns - verdicts_.last(k).taken_ns); };
    if (multicast_possible && !offered_.multicast)
        say(level::info,
            "%s: not asking for multicast from this sender for %.0f s more: its groups were given up %.0f s ago",
            peer(), left(kind::multicast), ago(kind::multicast));
    if (!offered_.any_unicast())
        say(level::info,
            "%s: asking for the control connection alone for %.0f s more: nothing this sender sent by UDP unicast, "
            "multi-TCP or QUIC reached this receiver %.0f s ago",
            peer(), left(kind::unreachable), ago(kind::unreachable));
    else if (!offered_.udp_unicast)
        say(level::info, "%s: not offering UDP unicast for %.0f s more: it lost the video %.0f s ago", peer(),
            left(kind::udp_unicast), ago(kind::udp_unicast));
    if (offered_.udp_unicast) unicast_loss_.start();
    return offered_;
}

void transport_choice::stop_judges() {
    groups_.stop();
    unicast_.stop();
    unicast_loss_.stop();
}

void transport_choice::end(std::int64_t now_ns, bool closed_by_sender, bool media_stopped,
                           std::int64_t last_control_media_ns) {
    now_ns_ = now_ns;
    // Closed by the sender (its queue for this receiver full) while the control connection alone
    // carried the media up to the end: it has no room for them on this path. A connection that
    // ended in an outage, or whose media had stopped, says nothing of it.
    const bool carried = last_control_media_ns != 0 && now_ns - last_control_media_ns < media_flow_ns;
    if (closed_by_sender && carried && !media_stopped && !contact_.outage && !offered_.multicast &&
        !offered_.any_unicast()) {
        const std::int64_t until = verdicts_.give_up(kind::control, transport_verdicts::reason::no_room, now_ns);
        say(level::warning,
            "%s: the sender closed the connection while the control connection alone carried its streams (no "
            "room for them on this path, most likely): the next connections offer UDP unicast, multi-TCP and QUIC "
            "and wait for them, without the control connection as a way out for %.0f s",
            peer(), seconds(until - now_ns));
    }
    stop_judges();
    offered_ = transport_offer{};
    probing_next_ = false;
    resume_check_ns_ = 0;
}

// ---- each round ----

void transport_choice::step(std::int64_t now_ns, bool streaming, std::int64_t round_trip_ns,
                            const control_reading& reading) {
    now_ns_ = now_ns;
    read_contact(now_ns, reading);
    check_resumed(now_ns, reading);
    groups_.step(now_ns, streaming, contact_);
    unicast_.step(now_ns, round_trip_ns, contact_);
    judge_unicast_loss(now_ns);
    try_expired(now_ns, reading);
}

std::int64_t transport_choice::deadline() const {
    // During an outage the sender's first answer is looked for often: what was waiting for it
    // is settled at once.
    std::int64_t first = contact_.outage ? now_ns_ + outage_look_ns : 0;
    for (const std::int64_t due :
         {groups_.deadline(), unicast_.deadline(), verdicts_.next_expiry(), trial_check_ns_, resume_check_ns_})
        if (due != 0 && (first == 0 || due < first)) first = due;
    return first;
}

void transport_choice::read_contact(std::int64_t now_ns, const control_reading& reading) {
    std::int64_t heard = std::max({contact_.heard_ns, reading.last_message_ns, reading.last_media_ns});
    if (reading.read) heard = std::max(heard, now_ns - reading.answer_age_ns);
    contact_.heard_ns = heard;
    const bool unheard = now_ns - heard >= outage_ns;
    const bool asked = (reading.read && reading.unanswered) ||
                       (reading.asking_since_ns != 0 && now_ns - reading.asking_since_ns >= outage_ns);
    if (!contact_.outage && unheard && asked) {
        contact_.outage_began(heard);
        say(level::info,
            "%s: nothing at all came from the sender for %.1f s, though it was asked (an outage): no transport is "
            "judged until it answers again",
            peer(), seconds(now_ns - heard));
    } else if (contact_.outage && !unheard) {
        contact_.outage_over(now_ns);
        resume_check_ns_ = now_ns + resume_grace_ns;
        say(level::info, "%s: the sender answers again, after %.1f s", peer(),
            seconds(now_ns - contact_.outages[contact_.outage_count - 1].from_ns));
    }
}

void transport_choice::check_resumed(std::int64_t now_ns, const control_reading& reading) {
    if (resume_check_ns_ == 0 || now_ns < resume_check_ns_) return;
    resume_check_ns_ = 0;
    if (contact_.outage || reading.last_media_ns >= contact_.outage_ended_ns) return;
    say(level::info, "%s: no media came in %.1f s since the sender answered again: asking for the streams again",
        peer(), seconds(now_ns - contact_.outage_ended_ns));
    owner_.ask_with(offered_);
}

void transport_choice::apply(std::int64_t now_ns) {
    const transport_offer next = verdicts_.offer(now_ns, multicast_possible_ && !probing_next_);
    if (next == offered_) return;
    // UDP unicast offered anew is judged anew.
    if (next.udp_unicast && !offered_.udp_unicast) unicast_loss_.start();
    if (!next.udp_unicast) unicast_loss_.stop();
    offered_ = next;
    owner_.ask_with(next);
}

void transport_choice::try_expired(std::int64_t now_ns, const control_reading& reading) {
    const std::int64_t expiry = verdicts_.next_expiry();
    if (expiry == 0 || now_ns < expiry) {
        trial_check_ns_ = 0;
        return;
    }
    // A transport is tried while another carries the stream and the sender is heard: a sender
    // that is paused, or an outage, would tell nothing of it.
    if (contact_.outage || reading.last_media_ns == 0 || now_ns - reading.last_media_ns >= media_flow_ns) {
        trial_check_ns_ = now_ns + trial_recheck_ns;
        return;
    }
    trial_check_ns_ = 0;
    const unsigned expired = verdicts_.take_expired(now_ns);
    const auto has = [expired](kind k) { return (expired & (1u << static_cast<unsigned>(k))) != 0; };
    if (has(kind::multicast) && multicast_possible_ && !probing_next_) {
        say(level::info, "%s: trying the sender's multicast groups again", peer());
        groups_.retry(now_ns);
    }
    if (has(kind::udp_unicast)) say(level::info, "%s: offering UDP unicast again", peer());
    if (has(kind::unreachable)) say(level::info, "%s: offering UDP unicast, multi-TCP and QUIC again", peer());
    apply(now_ns);
}

// ---- the groups ----

void transport_choice::groups_brought_media() {
    const transport_verdicts::verdict& last = verdicts_.last(kind::multicast);
    // Groups tried again after their verdict ran out.
    if (last.expired_ns != 0 && last.taken_ns < last.expired_ns && now_ns_ - last.expired_ns < 30 * seconds_ns)
        say(level::info, "%s: the sender's multicast groups bring its media again", peer());
}

void transport_choice::ask_next_transport(probe_reason reason, std::int64_t waited_ns, bool texts_came) {
    if (reason == probe_reason::fell_silent)
        say(level::info,
            "%s: nothing came by the multicast groups for %lld s: asking for the next transport to see whether the "
            "sender still sends",
            peer(), static_cast<long long>(waited_ns / seconds_ns));
    else
        say(level::info,
            "%s: nothing came by the multicast groups in %lld s%s: asking for the next transport to see whether the "
            "sender sends",
            peer(), whole_seconds(waited_ns), texts_came ? " while its texts came" : "");
    probing_next_ = true;
    apply(now_ns_);
}

void transport_choice::ask_groups_again() {
    say(level::info, "%s: the sender sends: asking for its multicast groups again", peer());
    probing_next_ = false;
    apply(now_ns_);
}

void transport_choice::give_up_groups(const give_up_details& details) {
    using reason = transport_verdicts::reason;
    const reason why = details.reason == give_up_reason::nothing_while_sent ? reason::nothing_while_sent
                       : details.reason == give_up_reason::stopped          ? reason::stopped
                       : details.reason == give_up_reason::came_and_went    ? reason::came_and_went
                                                                            : reason::lost_video;
    const long long again_s = whole_seconds(verdicts_.give_up(kind::multicast, why, now_ns_) - now_ns_);
    switch (details.reason) {
        case give_up_reason::nothing_while_sent:
            say(level::warning, QEL_LINE_MULTICAST_NOTHING, peer(),
                static_cast<long long>(details.window_ns / seconds_ns), again_s);
            break;
        case give_up_reason::lost_video:
            say(level::warning, QEL_LINE_MULTICAST_LOST_VIDEO, peer(), static_cast<long long>(details.lost_percent),
                static_cast<long long>(details.over_ns / seconds_ns), again_s);
            break;
        case give_up_reason::came_and_went:
            say(level::warning, QEL_LINE_MULTICAST_CAME_AND_WENT, peer(), seconds(details.missing_ns),
                static_cast<long long>(details.over_ns / seconds_ns), details.gaps, again_s);
            break;
        case give_up_reason::stopped:
            say(level::warning, QEL_LINE_MULTICAST_STOPPED, peer(), again_s);
            break;
    }
    // Whatever probe was under way ends with the verdict; when it already asked for the next
    // transport, that request stands.
    probing_next_ = false;
    apply(now_ns_);
}

// ---- UDP unicast's loss ----

void transport_choice::judge_unicast_loss(std::int64_t now_ns) {
    const loss_window::share lost = unicast_loss_.verdict(now_ns);
    if (lost.sent == 0) return;
    unicast_loss_.stop();
    const std::int64_t until = verdicts_.give_up(kind::udp_unicast, transport_verdicts::reason::lost_video, now_ns);
    say(level::warning, QEL_LINE_UNICAST_LOST_VIDEO, peer(), static_cast<long long>(lost.percent()),
        static_cast<long long>(loss_window::window_ns / seconds_ns), whole_seconds(until - now_ns));
    apply(now_ns);
}

// ---- requests that nothing but the control connection answers ----

std::int64_t transport_choice::take_control_connection(std::int64_t waited_ns, offer offered) {
    if (verdicts_.holds(kind::control, now_ns_)) {
        const std::int64_t until = verdicts_.last(kind::control).until_ns;
        say(level::info,
            "%s: nothing the sender sent for the stream request came by %s in %.1f s, but the control connection "
            "could not carry this sender's streams a moment ago: waiting for them, and for the control connection "
            "%.0f s more",
            peer(), offered_text(offered), seconds(waited_ns), seconds(until - now_ns_));
        return until;
    }
    verdicts_.give_up(kind::unreachable, transport_verdicts::reason::unanswered, now_ns_);
    say(level::info,
        "%s: nothing the sender sent for the stream request came by %s in %.1f s: asking for the streams by the "
        "control connection",
        peer(), offered_text(offered), seconds(waited_ns));
    apply(now_ns_);
    return 0;
}

void transport_choice::request_answered(offer) {
    const transport_verdicts::verdict& last = verdicts_.last(kind::unreachable);
    if (last.why != transport_verdicts::reason::unanswered) return;
    const bool held = verdicts_.holds(kind::unreachable, now_ns_);
    // The answer to a request made when the verdict ran out, or while the control connection
    // could not be fallen back to: the way is open.
    if (held || (last.expired_ns != 0 && now_ns_ - last.expired_ns < 30 * seconds_ns))
        say(level::info, "%s: the sender's answer came by a transport other than the control connection again", peer());
    verdicts_.clear(kind::unreachable, now_ns_);
    apply(now_ns_);
}

void transport_choice::control_connection_brought_media(std::int64_t waited_ns, std::int64_t after_ns, offer offered) {
    const std::int64_t until = verdicts_.last(kind::unreachable).until_ns;
    say(level::warning, QEL_LINE_UNICAST_NEVER_CAME, peer(), offered_text(offered), seconds(waited_ns),
        seconds(after_ns), whole_seconds(until > now_ns_ ? until - now_ns_ : 0));
}

void transport_choice::control_connection_brought_nothing(std::int64_t waited_ns) {
    say(level::info,
        "%s: nothing came by the control connection either in %.1f s (a sender with nothing to send yet, or one "
        "still making a transport of its own that fails): it carries the streams until the others are tried again",
        peer(), seconds(waited_ns));
}

}  // namespace qel::reference::recv
