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

using reason = transport_verdicts::reason;
using level = transport_choice_owner::level;

constexpr path sender_order[] = {path::multicast, path::quic, path::multi_tcp, path::udp_unicast};

// What may have stopped a path, as the lines say it.
const char* path_cause(path p) { return p == path::multicast ? QEL_CAUSE_PATH_MULTICAST : QEL_CAUSE_PATH_UNICAST; }

// The offered paths that come before `carrier` in the sender's order: those it passed over.
transport_offer passed_over(const transport_offer& offered, path carrier) {
    transport_offer o;
    for (const path p : sender_order)
        if (before(p, carrier) && offered.has(p)) o.set(p, true);
    return o;
}

}  // namespace

std::int64_t transport_choice::allowance(std::int64_t round_trip_ns) {
    return allowance_floor_ns + allowance_round_trips * std::max<std::int64_t>(round_trip_ns, 0);
}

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

void transport_choice::arm(std::int64_t due_ns) {
    // A deadline at or before the round that arms it would wake "qelr:reconn" at once, again and
    // again: whatever is due now was settled in this round.
    if (due_ns <= now_ns_) return;
    if (deadline_ == 0 || due_ns < deadline_) deadline_ = due_ns;
}

std::int64_t transport_choice::spread(std::int64_t wait_ns) {
    if (wait_ns <= 0) return wait_ns;
    const auto most = static_cast<std::int64_t>(static_cast<double>(wait_ns) * transport_verdicts::longest_spread);
    return wait_ns + std::uniform_int_distribution<std::int64_t>(0, most)(random_);
}

std::int64_t transport_choice::give_up(path p, reason why, std::int64_t now_ns) {
    return verdicts_.give_up(p, why, now_ns,
                             std::uniform_real_distribution<double>(0.0, transport_verdicts::longest_spread)(random_));
}

void transport_choice::give_up(const transport_offer& offer, reason why, std::int64_t now_ns) {
    for (const path p : sender_order)
        if (offer.has(p)) give_up(p, why, now_ns);
}

// ---- a connection ----

transport_offer transport_choice::start(const std::string& endpoint, std::int64_t now_ns,
                                        const transport_offer& possible, std::int64_t round_trip_ns) {
    now_ns_ = now_ns;
    verdicts_.select(endpoint);
    // The greeting just came.
    contact_ = sender_contact{};
    contact_.heard_ns = now_ns;
    started_ns_ = now_ns;
    possible_ = possible;
    main_ = main_state{};
    trial_ = trial_state{};
    state_ = state::awaiting;
    resume_check_ns_ = 0;
    upgrade_not_before_ns_ = 0;
    deadline_ = 0;
    if (!short_of_room(now_ns)) short_said_ = false;
    offered_ = verdicts_.offer(now_ns, possible);
    // A path short of room asks again for what carried the picture, the control connection: a
    // transport whose verdict ran out meanwhile would cost the picture its allowance where it
    // still does not come. It is tried on a second connection, which costs the picture nothing.
    if (short_of_room(now_ns)) offered_ = transport_offer{};
    for (const path p : sender_order) {
        if (!possible.has(p) || !verdicts_.holds(p, now_ns)) continue;
        const transport_verdicts::verdict& v = verdicts_.last(p);
        // Said once a verdict, not at every connection it holds through.
        if (said_until_[static_cast<std::size_t>(p)] == v.until_ns) continue;
        said_until_[static_cast<std::size_t>(p)] = v.until_ns;
        say(level::info, "%s: not asking for %s for %lld s more: it %s %lld s ago", peer(), path_text(p),
            whole_seconds(v.until_ns - now_ns), verdict_reason_text(v.why), whole_seconds(now_ns - v.taken_ns));
    }
    if (offered_.any() && allowance(round_trip_ns) >= long_allowance_ns && !long_path_said_) {
        long_path_said_ = true;
        say(level::warning, QEL_LINE_LONG_PATH, peer(), seconds(round_trip_ns), offered_.text().c_str(),
            seconds(allowance(round_trip_ns)));
    }
    return offered_;
}

double transport_choice::share_carried(const end_reading& ended) {
    // The pictures that came, of those the sender made while they came: pictures it dropped as
    // its queue grew, and pictures that came later and later, are both what the path could not
    // carry.
    if (ended.control_pictures < 2 || ended.frame_period_ns <= 0 || ended.control_arrival_ns <= 0) return -1;
    const double made = static_cast<double>(ended.control_arrival_ns) / static_cast<double>(ended.frame_period_ns) + 1;
    return std::min(1.0, static_cast<double>(ended.control_pictures) / made);
}

void transport_choice::say_short(const end_reading& ended) {
    if (short_said_) return;
    short_said_ = true;
    const double share = share_carried(ended);
    long long percent = 0;
    double carried_mbit = 0;
    double stream_mbit = 0;
    if (share > 0) {
        percent = static_cast<long long>(share * 100 + 0.5);
        carried_mbit = static_cast<double>(ended.control_bytes) * 8e3 / static_cast<double>(ended.control_arrival_ns);
        stream_mbit = carried_mbit / share;
    }
    if (percent > 0 && stream_mbit > 0)
        say(level::warning, QEL_LINE_NO_ROOM, peer(), percent, carried_mbit, stream_mbit);
    else
        say(level::warning, QEL_LINE_NO_ROOM_UNMEASURED, peer());
}

transport_choice::end_verdict transport_choice::end(std::int64_t now_ns, const end_reading& ended) {
    now_ns_ = now_ns;
    end_verdict out;
    // Closed by the sender while its media came by the control connection alone, further and
    // further behind its clock: its queue for this receiver filled, the path carries less than
    // the stream needs. Closed so soon after the greeting, the media had no time to fall
    // measurably behind: the second such close in a row is taken for the same want, and once it
    // was, so is a quick close before any media came (on a long path the queue fills before
    // they do). A sender that ends, or one whose media had stopped, says nothing of it.
    const bool carried =
        ended.last_control_media_ns != 0 && now_ns - ended.last_control_media_ns < media_flow_ns;
    // (A connection closed within its first frames has no carrier said yet.)
    const bool by_control = main_.carrier == path::control || main_.carrier == path::count;
    const bool closed_carrying = ended.closed_by_sender && by_control && !contact_.outage;
    const bool soon = closed_carrying && now_ns - started_ns_ < no_room_again_ns;
    // Or the path was found short a moment ago, or a trial doubled the stream (the path had room
    // for one stream and not for two): the same want. (A share of the pictures below the
    // stream's, by itself, does not: a sender that ends, or a receiver busy with its own work,
    // shows as much.)
    const bool behind = (carried && ended.backlog_ns >= no_room_backlog_ns) || (soon && no_room_count_ > 0) ||
                        (soon && carried && closed_soon_) || (short_of_room(now_ns) && main_.came) ||
                        (carried && trialling() && trial_.why != purpose::probe);
    closed_soon_ = soon && carried;
    if (closed_carrying && behind) {
        note_no_room(now_ns);
        ++no_room_count_;
        out.said = true;
        if (trialling()) {
            // The trial doubled the stream on a path without room for it, and caused this close:
            // the next waits long on this path.
            trials_from_ns_ = now_ns + spread(short_trial_wait_ns);
        }
        if (main_.came) {
            // It brought pictures: the next connection is made at once, and shows what the path
            // carries until the sender's queue fills again. Said once while the path stays short.
            empty_pause_ns_ = 0;
            say_short(ended);
        } else {
            // It brought nothing: the next waits longer and longer.
            empty_pause_ns_ = empty_pause_ns_ == 0 ? no_room_first_pause_ns
                                                   : std::min(2 * empty_pause_ns_, no_room_longest_pause_ns);
            out.pause_ns = spread(empty_pause_ns_);
            say(level::warning, QEL_LINE_NO_ROOM_AGAIN, peer(), seconds(now_ns - started_ns_), seconds(out.pause_ns));
        }
    } else if (main_.came) {
        no_room_count_ = 0;
        empty_pause_ns_ = 0;
    }
    main_ = main_state{};
    trial_ = trial_state{};
    offered_ = transport_offer{};
    resume_check_ns_ = 0;
    deadline_ = 0;
    state_ = state::idle;
    return out;
}

// ---- each round ----

void transport_choice::step(std::int64_t now_ns, const link_reading& main, const trial_reading& trial,
                            std::int64_t round_trip_ns, const control_reading& control) {
    now_ns_ = now_ns;
    deadline_ = 0;
    groups_announced_ = main.groups_announced;
    read_contact(now_ns, control);
    if (contact_.outage) arm(now_ns + outage_look_ns);
    check_resumed(now_ns, main);
    follow_main(now_ns, main);
    if (trialling()) judge_trial(now_ns, main, trial, round_trip_ns);
    judge_main(now_ns, main, trial, round_trip_ns);
    try_upgrade(now_ns, main);
    assert(state_ == settled() || trialling());
    // Whatever waits on the network has a deadline: a trial, an outage, media asked for and not
    // come or stopped. Media that flow need none (the receiver's media watch looks once they stop).
    const bool waiting = state_ != state::carrying || (main.wants_media && !flowing(now_ns, main));
    if (deadline_ == 0 && waiting) arm(now_ns + recheck_ns);
}

transport_choice::state transport_choice::settled() const {
    if (contact_.outage) return state::outage;
    return main_.came ? state::carrying : state::awaiting;
}

void transport_choice::read_contact(std::int64_t now_ns, const control_reading& control) {
    std::int64_t heard = std::max(contact_.heard_ns, control.last_message_ns);
    if (control.read) heard = std::max(heard, now_ns - control.answer_age_ns);
    contact_.heard_ns = heard;
    const bool unheard = now_ns - heard >= outage_ns;
    const bool asked = (control.read && control.unanswered) ||
                       (control.asking_since_ns != 0 && now_ns - control.asking_since_ns >= outage_ns);
    if (!contact_.outage && unheard && asked) {
        contact_.outage_began(heard);
        // A trial under way goes on: its media are the sender's, heard.
        if (!trialling()) state_ = state::outage;
        say(level::info,
            "%s: nothing at all came from the sender for %.1f s, though it was asked (an outage): no transport is "
            "judged until it answers again",
            peer(), seconds(now_ns - heard));
    } else if (contact_.outage && !unheard) {
        contact_.outage_over(now_ns);
        if (!trialling()) state_ = settled();
        resume_check_ns_ = now_ns + resume_grace_ns;
        say(level::info, "%s: the sender answers again, after %.1f s", peer(),
            seconds(now_ns - contact_.outages[contact_.outage_count - 1].from_ns));
    }
}

void transport_choice::check_resumed(std::int64_t now_ns, const link_reading& main) {
    if (resume_check_ns_ == 0) return;
    if (now_ns < resume_check_ns_) {
        arm(resume_check_ns_);
        return;
    }
    resume_check_ns_ = 0;
    if (contact_.outage || !main.wants_media || main.last_media_ns >= contact_.outage_ended_ns) return;
    say(level::info, "%s: no media came in %.1f s since the sender answered again: asking for the streams again",
        peer(), seconds(now_ns - contact_.outage_ended_ns));
    owner_.ask_again();
}

void transport_choice::follow_main(std::int64_t now_ns, const link_reading& main) {
    if (main.requested_ns != main_.requested_ns) {
        // A request that turned a stream on (or off): what comes from now on answers it. A trial
        // asked for the streams as they were, and would take the picture with them: it goes.
        if (trialling() && main_.requested_ns != 0) {
            say(level::info, "%s: the streams asked for changed: the second connection is closed", peer());
            close(now_ns);
        }
        main_.requested_ns = main.requested_ns;
        main_.seen = main.media_total();
        main_.moved_ns = main.requested_ns;
        main_.came = false;
        main_.passed_over_judged = false;
        main_.carrier = path::count;
        if (!trialling()) state_ = settled();
    }
    const std::int64_t total = main.media_total();
    if (total != main_.seen) {
        main_.seen = total;
        main_.moved_ns = main.last_media_ns;
        if (!main_.came) main_.first_came_ns = main.last_media_ns;
        main_.came = true;
        if (!trialling()) state_ = settled();
        main_.silence_seen_ns = 0;
        hang_said_ = false;
        // A sender that sends again after a probe found it quiet is probed at once next time.
        main_.probe_wait_ns = 0;
        main_.probe_not_before_ns = 0;
    }
    if (main.carrier != path::count) main_.carrier = main.carrier;
    if (!main_.came || main_.carrier == path::count || main_.passed_over_judged) return;
    main_.passed_over_judged = true;
    // The sender takes the first transport of its order that the request offered and it allows;
    // one it passed over it does not allow, or could not make (a QUIC handshake or a multi-TCP
    // connect that failed).
    transport_offer passed = passed_over(main.offered, main_.carrier);
    // A sender that announced no groups takes no multicast: nothing was passed over there.
    if (!main.groups_announced) passed.multicast = false;
    if (passed.any()) {
        give_up(passed, reason::not_taken, now_ns);
        say(level::info,
            "%s: the sender sends by %s, not by %s (its settings, or a set-up that failed): tried again in "
            "%lld s",
            peer(), path_text(main_.carrier), passed.text().c_str(),
            whole_seconds(verdicts_.last(passed.first()).until_ns - now_ns));
    }
    if (main_.carrier != path::control) verdicts_.clear(main_.carrier, now_ns);
}

// ---- the main connection ----

void transport_choice::judge_main(std::int64_t now_ns, const link_reading& main, const trial_reading& trial,
                                  std::int64_t round_trip_ns) {
    if (!main.wants_media || main_.requested_ns == 0) return;
    const path lossy = main.lossy_path;
    if (main.lossy.sent > 0 && (lossy == path::multicast || lossy == path::udp_unicast) &&
        !verdicts_.holds(lossy, now_ns)) {
        const std::int64_t until = give_up(lossy, reason::lost_video, now_ns);
        say(level::warning, QEL_LINE_LOST_VIDEO, peer(), path_text(lossy), static_cast<long long>(main.lossy.percent()),
            static_cast<long long>(loss_window::window_ns / seconds_ns), whole_seconds(until - now_ns));
        // Whatever trial is under way gives way to the one that replaces the lossy path; with
        // nothing else left, the control connection alone (short of room or not, it shows what it
        // carries, where the lossy path shows next to nothing).
        if (trialling()) close(now_ns);
        transport_offer rest = verdicts_.offer(now_ns, usable());
        rest.set(lossy, false);
        open(purpose::replace, rest, now_ns, main);
        return;
    }
    // A probe or a replace trial under way is judged as a trial: it decides where the picture goes.
    if (state_ == state::probing || (state_ == state::trying && trial_.why != purpose::upgrade)) return;
    const path carrier = main_.carrier;
    if (state_ == state::outage) return;
    // Media by the control connection that stop are asked about too: a second connection tells a
    // sender that paused (it greets, nothing new comes) from one that stopped or hangs (its kernel
    // takes the connection, nobody greets), and brings the picture if only the first connection
    // stalled.
    const bool path_silent = main_.came && carrier != path::count;
    const bool awaited = !main_.came && main.offered.any();
    std::int64_t due = 0;
    if (path_silent) due = main.last_media_ns + silence_ns;
    if (awaited) due = main_.requested_ns + allowance(round_trip_ns);
    if (due == 0) return;
    due = std::max(due, main_.probe_not_before_ns);
    if (now_ns < due) {
        arm(due);
        return;
    }
    // Looked at again a moment later before anything is asked: a receiver that was itself stopped
    // (a busy machine, a debugger) finds its media late, and their transports bring them within
    // moments of it going on.
    if (main_.silence_seen_ns == 0 || main_.silence_seen_ns < due) main_.silence_seen_ns = now_ns;
    if (now_ns < main_.silence_seen_ns + silence_confirm_ns) {
        arm(main_.silence_seen_ns + silence_confirm_ns);
        return;
    }
    // The probe asks for the control connection alone whatever verdict it holds: short of room,
    // it still carries part of the stream, and it tells whether the sender sends.
    if (trialling()) {
        // A trial whose own media flow while the main ones stopped shows the sender sending: the
        // main path stopped, and the trial takes the picture.
        if (path_silent && trial_.carried_ns != 0 && trial.fresh >= fresh_needed && trial.carrier != path::count &&
            now_ns - trial.last_media_ns < silence_ns) {
            if (verdicts_.holds(carrier, now_ns)) {
                // Judged already (it lost the video): the trial that replaces it takes the picture now.
                say(level::info, QEL_LINE_TRIAL_MOVED, peer(), path_text(trial.carrier));
            } else {
                const std::int64_t until = give_up(carrier, reason::stopped, now_ns);
                say(level::warning, QEL_LINE_PATH_STOPPED, peer(), path_text(carrier), path_cause(carrier),
                    format_string(QEL_NEXT_MOVES, path_text(trial.carrier)).c_str(), path_text(carrier),
                    whole_seconds(until - now_ns));
            }
            promote(now_ns, trial);
            return;
        }
        close(now_ns);
    }
    if (path_silent)
        say(level::info, "%s: no media by %s for %.1f s: asking a second connection whether the sender still sends",
            peer(), path_text(carrier), seconds(now_ns - main.last_media_ns));
    else
        say(level::warning, QEL_LINE_PROBING, peer(), main.offered.text().c_str(), seconds(now_ns - main_.requested_ns));
    open(purpose::probe, transport_offer{}, now_ns, main);
}

// ---- trials ----

void transport_choice::open(purpose why, const transport_offer& offer, std::int64_t now_ns, const link_reading& main) {
    assert(!trialling() && "one trial at a time");
    trial_ = trial_state{};
    state_ = why == purpose::probe ? state::probing : state::trying;
    trial_.why = why;
    trial_.offer = offer;
    trial_.opened_ns = now_ns;
    trial_.main_media = main.media_total();
    trial_.main_came = main_.came;
    trial_.main_carrier = main_.carrier;
    if (why == purpose::upgrade)
        say(level::info, "%s: trying %s on a second connection", peer(), offer.text().c_str());
    else if (why == purpose::replace)
        say(level::info, "%s: asking a second connection for %s", peer(), offer.text().c_str());
    owner_.open_trial(offer);
}

void transport_choice::close(std::int64_t now_ns) {
    if (!trialling()) return;
    state_ = settled();
    upgrade_not_before_ns_ = now_ns + trial_spacing_ns;
    owner_.close_trial();
}

void transport_choice::promote(std::int64_t now_ns, const link_reading& trial) {
    const bool probe = trial_.why == purpose::probe;
    trial_wait_ns_ = 0;
    owner_.promote_trial();
    offered_ = trial_.offer;
    main_ = main_state{};
    main_.requested_ns = trial.requested_ns;
    main_.seen = trial.media_total();
    main_.came = main_.seen > 0;
    main_.moved_ns = trial.last_media_ns;
    main_.first_came_ns = trial.first_fresh_ns != 0 ? trial.first_fresh_ns : trial.last_media_ns;
    main_.carrier = trial.carrier;
    // The trial judged its own transports.
    main_.passed_over_judged = true;
    if (main_.carrier != path::count && main_.carrier != path::control) verdicts_.clear(main_.carrier, now_ns);
    // A probe's control connection is a way out, not a choice: the transports no verdict holds
    // are tried at once, at no cost to the picture.
    upgrade_not_before_ns_ = probe ? now_ns : now_ns + trial_spacing_ns;
    state_ = settled();
}

void transport_choice::put_off_probe(std::int64_t now_ns) {
    main_.probe_wait_ns =
        main_.probe_wait_ns == 0 ? probe_first_wait_ns : std::min(2 * main_.probe_wait_ns, probe_longest_wait_ns);
    main_.probe_not_before_ns = now_ns + spread(main_.probe_wait_ns);
}

void transport_choice::judge_trial(std::int64_t now_ns, const link_reading& main, const trial_reading& trial,
                                   std::int64_t round_trip_ns) {
    if (trial_.why == purpose::probe)
        judge_probe(now_ns, main, trial);
    else
        judge_other_trial(now_ns, main, trial, round_trip_ns);
}

void transport_choice::judge_probe(std::int64_t now_ns, const link_reading& main, const trial_reading& trial) {
    if (main.media_total() > trial_.main_media) {
        say(level::info, "%s: media came by the first connection: nothing is judged", peer());
        close(now_ns);
        return;
    }
    if (trial.phase == trial_phase::ended) {
        // The sender had the probe's request and closed the connection before a picture came: it
        // sends (a sender closes a connection whose queue filled), and the control connection has
        // no room for the stream. The main path is judged as by fresh media; what else may carry
        // the stream is tried on a second connection.
        if (trial.asked && (trial.ended == trial_end::closed || trial.ended == trial_end::no_room)) {
            note_no_room(now_ns);
            close(now_ns);
            transport_offer rest = verdicts_.offer(now_ns, usable());
            const path judged = judge_main_path(now_ns, main, &rest);
            if (judged == path::count) {
                put_off_probe(now_ns);
                return;
            }
            if (rest.any()) {
                open(purpose::replace, rest, now_ns, main);
                // The closed probe showed the sender sending: the trial needs no media by the main
                // connection to be judged.
                trial_.main_silent = true;
            } else {
                put_off_probe(now_ns);
            }
            return;
        }
        const long long again = whole_seconds(
            main_.probe_wait_ns == 0 ? probe_first_wait_ns : std::min(2 * main_.probe_wait_ns, probe_longest_wait_ns));
        if (trial.ended == trial_end::not_greeted && !hang_said_) {
            // The sender's kernel took the connection and the sender said nothing: a process that
            // stopped or hangs. Said once until its media come again; its connection is kept.
            hang_said_ = true;
            say(level::warning, QEL_LINE_SENDER_HANGS, peer(),
                static_cast<long long>(greeting_allowance_ns / seconds_ns), again);
        } else {
            say(level::info, "%s: the second connection %s: nothing is judged; asking again in %lld s", peer(),
                trial.ended == trial_end::not_greeted     ? "was not greeted (a sender that stopped or hangs)"
                : trial.ended == trial_end::not_connected ? "could not be made"
                                                          : "ended",
                again);
        }
        if (trial.ended == trial_end::no_room) note_no_room(now_ns);
        put_off_probe(now_ns);
        close(now_ns);
        return;
    }
    if (trial.fresh >= fresh_needed && trial.first_fresh_ns != 0) {
        const std::int64_t settled = trial.first_fresh_ns + fresh_grace_ns;
        if (now_ns < settled) {
            arm(settled);
            return;
        }
        judge_main_path(now_ns, main, nullptr);
        promote(now_ns, trial);
        return;
    }
    if (trial.phase != trial_phase::asked || trial.requested_ns == 0) return;
    const std::int64_t witnessed = trial.requested_ns + witness_ns;
    if (now_ns < witnessed) {
        arm(witnessed);
        return;
    }
    put_off_probe(now_ns);
    say(level::info,
        "%s: nothing new came by either connection in %.1f s: the sender has nothing to send now; nothing is judged",
        peer(), seconds(now_ns - trial.requested_ns));
    close(now_ns);
}

path transport_choice::judge_main_path(std::int64_t now_ns, const link_reading& main, transport_offer* rest) {
    // What follows the verdict: the video moves to the probe's control connection, or (rest given)
    // the rest is tried on a second connection, the probe's having no room for the stream.
    const auto next = [&](const transport_offer& tried) {
        if (rest == nullptr) return format_string(QEL_NEXT_MOVES, path_text(path::control));
        const std::string then =
            tried.any() ? format_string("trying %s on a second connection", tried.text().c_str()) : "nothing else is left";
        return format_string(QEL_NEXT_NO_ROOM, then.c_str());
    };
    if (trial_.main_came) {
        const path stopped = trial_.main_carrier;
        if (stopped == path::count || stopped == path::control) return path::count;
        const std::int64_t until = give_up(stopped, reason::stopped, now_ns);
        if (rest != nullptr) rest->set(stopped, false);
        say(level::warning, QEL_LINE_PATH_STOPPED, peer(), path_text(stopped), path_cause(stopped),
            next(rest != nullptr ? *rest : transport_offer{}).c_str(), path_text(stopped), whole_seconds(until - now_ns));
        return stopped;
    }
    // The sender takes the first of its order that the request offered and it allows: its groups,
    // when it announced some; else one of the others, which nothing tells apart.
    transport_offer unanswered = main.offered;
    if (unanswered.multicast && main.groups_announced) unanswered = transport_offer::only(path::multicast);
    if (!main.groups_announced) unanswered.multicast = false;
    if (!unanswered.any()) return path::count;
    give_up(unanswered, reason::unanswered, now_ns);
    if (rest != nullptr)
        for (const path p : sender_order)
            if (unanswered.has(p)) rest->set(p, false);
    say(level::warning, QEL_LINE_PATH_UNANSWERED, peer(), unanswered.text().c_str(), seconds(now_ns - main_.requested_ns),
        path_cause(unanswered.multicast ? path::multicast : path::udp_unicast),
        next(rest != nullptr ? *rest : transport_offer{}).c_str(),
        whole_seconds(verdicts_.last(unanswered.first()).until_ns - now_ns));
    return unanswered.first();
}

void transport_choice::judge_other_trial(std::int64_t now_ns, const link_reading& main, const trial_reading& trial,
                                         std::int64_t round_trip_ns) {
    const char* tried = nullptr;
    std::string tried_text = trial_.offer.text();
    tried = tried_text.c_str();
    if (trial.phase == trial_phase::ended) {
        if (trial.ended == trial_end::no_room) {
            note_no_room(now_ns);
            say(level::info,
                "%s: the sender closed the second connection, whose media by the control connection "
                "fell behind: the path carries less than the stream needs",
                peer());
        }
        if (trial.asked && trial_.offer.any()) {
            // The sender had the request and ended the connection: what it asked for did not
            // bring the stream, whatever the sender's reason.
            give_up(trial_.offer, reason::not_taken, now_ns);
            say(level::warning, QEL_LINE_TRIAL_FAILED, peer(), tried, "ended when the sender closed it",
                whole_seconds(verdicts_.last(trial_.offer.first()).until_ns - now_ns));
            close(now_ns);
            return;
        }
        if (!trial.asked) {
            // Not made, or not greeted: nothing is judged, and the next waits longer.
            trial_wait_ns_ =
                trial_wait_ns_ == 0 ? probe_first_wait_ns : std::min(2 * trial_wait_ns_, probe_longest_wait_ns);
            say(level::info, "%s: the second connection that was to try %s %s: nothing is judged; the next in %lld s",
                peer(), tried, trial.ended == trial_end::not_greeted ? "was not greeted" : "could not be made",
                whole_seconds(trial_wait_ns_));
            close(now_ns);
            upgrade_not_before_ns_ = now_ns + spread(trial_wait_ns_);
            return;
        }
        close(now_ns);
        return;
    }
    if (trial.phase != trial_phase::asked || trial.requested_ns == 0) return;
    const path lossy = trial.lossy_path;
    if (trial.lossy.sent > 0 && (lossy == path::multicast || lossy == path::udp_unicast)) {
        const std::int64_t until = give_up(lossy, reason::lost_video, now_ns);
        const std::string why =
            format_string("lost %lld %% of the video", static_cast<long long>(trial.lossy.percent()));
        say(level::warning, QEL_LINE_TRIAL_FAILED, peer(), path_text(lossy), why.c_str(), whole_seconds(until - now_ns));
        close(now_ns);
        return;
    }
    if (trial_.carried_ns == 0 && trial.carrier != path::count) {
        trial_.carried_quarters = trial.media_quarters;
        if (trial.carrier == path::control && trial_.offer.any()) {
            // The sender took the control connection: it does not allow what was asked for, or
            // could not make it.
            give_up(trial_.offer, reason::not_taken, now_ns);
            say(level::warning, QEL_LINE_TRIAL_FAILED, peer(), tried, "was not taken by the sender",
                whole_seconds(verdicts_.last(trial_.offer.first()).until_ns - now_ns));
            if (trial_.why == purpose::upgrade) {
                close(now_ns);
                return;
            }
        }
        trial_.carried_ns = now_ns;
    }
    if (trial_.carried_ns != 0) {
        const path by = trial.carrier;
        if (now_ns - trial.last_media_ns >= silence_ns) {
            if (!flowing(now_ns, main)) {
                // Both stopped: a sender that paused.
                say(level::info, "%s: the sender stopped sending: the trial of %s is put off", peer(), tried);
                close(now_ns);
                return;
            }
            const std::int64_t until = give_up(by, reason::stopped, now_ns);
            say(level::warning, QEL_LINE_TRIAL_FAILED, peer(), path_text(by), "stopped bringing media",
                whole_seconds(until - now_ns));
            close(now_ns);
            return;
        }
        // Promoted on a second of the stream, judged: media in each quarter of it, and by UDP the
        // loss measure's verdict on as much (a sender that paused within it proves nothing).
        const bool by_udp = by == path::multicast || by == path::udp_unicast;
        const bool judged = trial.media_quarters - trial_.carried_quarters >= proof_quarters &&
                            (!by_udp || (trial.measured.sent >= loss_window::least_sent_soon &&
                                         trial.measured.buckets_sending >= loss_window::least_buckets_sending_soon));
        const std::int64_t proven = trial_.carried_ns + proof_ns;
        if (now_ns < proven || !judged) {
            // Looked at again as the stream's quarters come, and when its media would be missing.
            arm(std::min(std::max(proven, now_ns + loss_window::bucket_ns), trial.last_media_ns + silence_ns));
            return;
        }
        say(level::info, QEL_LINE_TRIAL_MOVED, peer(), path_text(by));
        promote(now_ns, trial);
        return;
    }
    // Nothing by the trial yet.
    if (!flowing(now_ns, main) && !trial_.main_silent) {
        say(level::info, "%s: the sender sends nothing now: the trial of %s is put off", peer(), tried);
        close(now_ns);
        return;
    }
    const std::int64_t unanswered = trial.requested_ns + allowance(round_trip_ns);
    if (now_ns < unanswered) {
        arm(std::min(unanswered, main.last_media_ns + media_flow_ns));
        return;
    }
    give_up(trial_.offer, reason::unanswered, now_ns);
    const std::string why = format_string("brought nothing in %.1f s", seconds(now_ns - trial.requested_ns));
    say(level::warning, QEL_LINE_TRIAL_FAILED, peer(), tried, why.c_str(),
        whole_seconds(verdicts_.last(trial_.offer.first()).until_ns - now_ns));
    close(now_ns);
}

transport_offer transport_choice::usable() const {
    transport_offer o = possible_;
    o.multicast = o.multicast && groups_announced_;
    return o;
}

path transport_choice::upgrade_candidate(std::int64_t now_ns, path carrier) const {
    for (const path p : sender_order) {
        if (p == path::multicast && !groups_announced_) continue;
        if (before(p, carrier) && possible_.has(p) && !verdicts_.holds(p, now_ns)) return p;
    }
    return path::count;
}

void transport_choice::try_upgrade(std::int64_t now_ns, const link_reading& main) {
    if (state_ != state::awaiting && state_ != state::carrying) return;
    if (!main.wants_media || main_.requested_ns == 0) return;
    // The main path: the one its media come by, or the one whose pictures never came whole.
    path current = main_.carrier;
    if (current == path::count) current = main.lossy_path;
    if (current == path::count) return;
    // A main path that a verdict holds (it lost the video) is replaced by whatever is left; any
    // other is only ever moved to a path the sender takes first.
    const bool replace = current != path::control && verdicts_.holds(current, now_ns);
    transport_offer offer;
    purpose why = purpose::upgrade;
    if (replace) {
        offer = verdicts_.offer(now_ns, usable());
        offer.set(current, false);
        why = purpose::replace;
    } else {
        if (!main_.came) return;
        const path candidate = upgrade_candidate(now_ns, current);
        if (candidate == path::count) {
            // The next verdict that runs out may make one.
            if (const std::int64_t expiry = verdicts_.next_expiry(now_ns); expiry != 0) arm(expiry);
            return;
        }
        offer = transport_offer::only(candidate);
        // Not on a path short of room, where it would cause the close it then judged.
        if (const std::int64_t allowed = upgrade_allowed_from(now_ns); allowed > now_ns) {
            arm(allowed);
            return;
        }
    }
    if (now_ns < upgrade_not_before_ns_) {
        arm(upgrade_not_before_ns_);
        return;
    }
    // A trial needs the sender sending: a paused one would tell nothing of it.
    if (!flowing(now_ns, main)) {
        arm(now_ns + recheck_ns);
        return;
    }
    open(why, offer, now_ns, main);
}

bool transport_choice::take_over(std::int64_t now_ns, const link_reading& main, const trial_reading& trial) {
    now_ns_ = now_ns;
    if (!trialling() || trial.phase != trial_phase::asked || trial.carrier == path::count) return false;
    if (main.requested_ns != main_.requested_ns) return false;
    // Whole media by it a moment ago, newer than the main connection's, none found lossy.
    const bool brings = trial.fresh >= fresh_needed && now_ns - trial.last_media_ns < silence_ns &&
                        trial.lossy.sent == 0;
    if (!brings) return false;
    say(level::info, "%s: the first connection ended while the second brings whole media by %s: the video moves to it",
        peer(), path_text(trial.carrier));
    promote(now_ns, trial);
    return true;
}

void transport_choice::note_no_room(std::int64_t now_ns) {
    give_up(path::control, reason::no_room, now_ns);
    last_no_room_ns_ = now_ns;
}

std::int64_t transport_choice::upgrade_allowed_from(std::int64_t now_ns) const {
    // A path whose room one stream fills, the sender dropping pictures to keep up, closes nothing
    // until a trial doubles the stream: the next trial waits its minutes whether closes go on or not.
    return now_ns < trials_from_ns_ ? trials_from_ns_ : 0;
}

}  // namespace qel::reference::recv
