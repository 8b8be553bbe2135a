#include "recv/native/multicast_watch.h"

#include <algorithm>
#include <cassert>

namespace qel::reference::recv {

// ---- the intake ----

void multicast_watch::note_join() {
    std::lock_guard lock(lock_);
    ++seen_.joins;
}

bool multicast_watch::note_media(bool by_groups, std::int64_t now_ns) {
    std::lock_guard lock(lock_);
    if (!by_groups) {
        ++seen_.by_others;
        if (seen_.since_ns != 0 && seen_.evidence_ns == 0) seen_.evidence_ns = now_ns;
        return false;
    }
    ++seen_.by_groups;
    const std::int64_t last = seen_.groups_media_ns;
    seen_.groups_media_ns = now_ns;
    switch (seen_.feeding) {
        case stage::watching:
        case stage::verifying:
            // Counted above before "qelr:reconn" looks: the stage settles now, not at its deadline.
            return seen_.by_groups == 1;
        case stage::holding:
            break;
        case stage::off:
        case stage::probing:
            return false;
    }
    const bool gap_ended = last != 0 && now_ns - last >= gap_min_ns && seen_.run_messages >= run_min_messages;
    if (now_ns - last >= gap_min_ns) seen_.run_messages = 0;
    ++seen_.run_messages;
    if (!gap_ended) return false;
    if (seen_.gap_count == gaps_kept) {
        std::move(seen_.gaps.begin() + 1, seen_.gaps.end(), seen_.gaps.begin());
        --seen_.gap_count;
    }
    seen_.gaps[seen_.gap_count++] = gap{now_ns, now_ns - last};
    return true;
}

void multicast_watch::note_text(std::string_view text, std::int64_t now_ns) {
    std::lock_guard lock(lock_);
    if (seen_.since_ns == 0 || seen_.text_ns != 0) return;
    // The stored texts of the greeting come at once, from a sender that may send nothing else.
    if (now_ns - seen_.since_ns < text_grace_ns) return;
    // The library's own elements say nothing of the sending application.
    if (text.empty() || text.starts_with("<qel_")) return;
    seen_.text_ns = now_ns;
}

bool multicast_watch::note_video_account(std::uint32_t sent, std::uint32_t whole, std::int64_t now_ns) {
    // Judged only while the groups are held: before, they have brought no media; after, they are left.
    return video_loss_.note(now_ns, sent, whole);
}

multicast_watch::snapshot multicast_watch::take_snapshot() const {
    std::lock_guard lock(lock_);
    return seen_;
}

// ---- "qelr:reconn" ----

void multicast_watch::begin(stage next, std::int64_t now_ns) {
    stage_ = next;
    const bool awaits_groups = next == stage::watching || next == stage::verifying;
    {
        std::lock_guard lock(lock_);
        joins_seen_ = seen_.joins;
        seen_.feeding = next;
        seen_.by_groups = 0;
        seen_.by_others = 0;
        // The groups' first media of the stage wake "qelr:reconn", which settles it at once.
        if (awaits_groups) seen_.groups_media_ns = 0;
        // Verifying starts from a sender just seen sending.
        seen_.evidence_ns = next == stage::verifying ? now_ns : 0;
        seen_.text_ns = 0;
        seen_.since_ns = awaits_groups || next == stage::probing ? now_ns : 0;
        seen_.run_messages = 0;
        seen_.gap_count = 0;
    }
    // Groups tried again after a verdict are judged sooner while the window fills.
    if (next == stage::holding)
        video_loss_.start(trying_ ? now_ns + loss_window::window_ns : 0);
    else
        video_loss_.stop();
    if (next != stage::verifying) trying_ = next == stage::holding && trying_;
    switch (next) {
        case stage::off:
            deadline_ = 0;
            break;
        case stage::probing:
            deadline_ = now_ns + recheck_ns;
            break;
        case stage::watching:
            // A first look when texts may have shown the sender live; the full time otherwise.
            deadline_ = now_ns + text_probe_ns;
            break;
        case stage::verifying:
            deadline_ = now_ns + verify_ns;
            break;
        case stage::holding:
            deadline_ = now_ns + silence_ns;
            break;
    }
}

void multicast_watch::stop() {
    trying_ = false;
    begin(stage::off, 0);
}

void multicast_watch::retry(std::int64_t now_ns) {
    trying_ = true;
    begin(stage::verifying, now_ns);
}

bool multicast_watch::put_off_for_outage(std::int64_t now_ns, const sender_contact& contact) {
    if (!contact.outage && (contact.outage_ended_ns == 0 || now_ns - contact.outage_ended_ns >= recheck_ns))
        return false;
    deadline_ = now_ns + outage_recheck_ns;
    return true;
}

void multicast_watch::step(std::int64_t now_ns, bool streaming, const sender_contact& contact) {
    const snapshot seen = take_snapshot();
    if (seen.joins != joins_seen_ && stage_ != stage::probing) {
        // Groups joined on this connection (again, or others): watched from now.
        begin(stage_ == stage::verifying ? stage::verifying : stage::watching, now_ns);
        return;
    }
    switch (stage_) {
        case stage::off:
            return;
        case stage::watching:
        case stage::verifying:
            step_awaiting_groups(seen, now_ns, contact);
            return;
        case stage::probing:
            step_probing(seen, now_ns, streaming);
            return;
        case stage::holding:
            step_holding(seen, now_ns, contact);
            return;
    }
}

void multicast_watch::step_awaiting_groups(const snapshot& seen, std::int64_t now_ns, const sender_contact& contact) {
    assert((stage_ == stage::watching || stage_ == stage::verifying) && "only these stages wait for the groups");
    if (seen.by_groups > 0) {
        // The groups bring media: from now on they are watched for falling silent.
        owner_.groups_brought_media();
        begin(stage::holding, now_ns);
        return;
    }
    if (!expired(now_ns) || put_off_for_outage(now_ns, contact)) return;
    if (seen.evidence_ns == 0) {
        // Not seen sending: quiet, or sending only to the groups. Its next transport tells which;
        // it is asked for sooner when the sender's texts showed it live.
        const bool live = seen.text_ns != 0;
        if (stage_ == stage::watching && !live && now_ns - seen.since_ns < silence_ns) {
            deadline_ = seen.since_ns + silence_ns;
            return;
        }
        owner_.ask_next_transport(multicast_watch_owner::probe_reason::nothing_yet, now_ns - seen.since_ns, live);
        probing_after_ = multicast_watch_owner::probe_reason::nothing_yet;
        begin(stage::probing, now_ns);
        return;
    }
    // Groups asked for again right after the sender was seen sending must answer soon.
    const std::int64_t window = stage_ == stage::verifying ? verify_ns : silence_ns;
    if (now_ns - seen.evidence_ns < window) {
        deadline_ = seen.evidence_ns + window;
        return;
    }
    multicast_watch_owner::give_up_details details;
    details.reason = multicast_watch_owner::give_up_reason::nothing_while_sent;
    details.window_ns = window;
    owner_.give_up_groups(details);
    begin(stage::off, now_ns);
}

void multicast_watch::step_probing(const snapshot& seen, std::int64_t now_ns, bool streaming) {
    if (!expired(now_ns)) return;
    if (seen.by_others < probe_answer_messages) {
        // Still nothing, or only the frame a paused sender sends again: a quiet sender, on
        // whichever transport.
        deadline_ = now_ns + recheck_ns;
        return;
    }
    if (probing_after_ == multicast_watch_owner::probe_reason::fell_silent && streaming &&
        now_ns - seen.since_ns <= probe_answer_ns) {
        // Its groups brought media until they fell silent, and its next transport did at once: it
        // sent all along, and the groups stopped on the way. Groups that had brought nothing yet
        // since they were joined (again) missed nothing the sender sent: it may have paused just
        // then, and they are asked for again.
        multicast_watch_owner::give_up_details details;
        details.reason = multicast_watch_owner::give_up_reason::stopped;
        details.ask = false;
        owner_.give_up_groups(details);
        begin(stage::off, now_ns);
        return;
    }
    owner_.ask_groups_again();
    begin(stage::verifying, now_ns);
}

void multicast_watch::step_holding(const snapshot& seen, std::int64_t now_ns, const sender_contact& contact) {
    if (const loss_window::share lost = video_loss_.verdict(now_ns); lost.sent != 0) {
        multicast_watch_owner::give_up_details details;
        details.reason = multicast_watch_owner::give_up_reason::lost_video;
        details.over_ns = loss_window::window_ns;
        details.lost_percent = lost.percent();
        owner_.give_up_groups(details);
        begin(stage::off, now_ns);
        return;
    }
    int gaps = 0;
    std::int64_t missing = 0;
    measure_gaps(seen, now_ns, contact, gaps, missing);
    if (gaps >= came_and_went_min_gaps && missing * 100 >= came_and_went_window_ns * came_and_went_share_percent) {
        multicast_watch_owner::give_up_details details;
        details.reason = multicast_watch_owner::give_up_reason::came_and_went;
        details.missing_ns = missing;
        details.over_ns = came_and_went_window_ns;
        details.gaps = gaps;
        owner_.give_up_groups(details);
        begin(stage::off, now_ns);
        return;
    }
    if (!expired(now_ns)) return;
    const std::int64_t last = seen.groups_media_ns;
    if (now_ns - last < silence_ns) {
        deadline_ = last + silence_ns;
        return;
    }
    if (put_off_for_outage(now_ns, contact)) return;
    // Stopped: a still source, a sender gone quiet, or groups dropped on the way now. The next
    // transport tells which; a sender that merely paused gets its groups back.
    owner_.ask_next_transport(multicast_watch_owner::probe_reason::fell_silent, silence_ns, false);
    probing_after_ = multicast_watch_owner::probe_reason::fell_silent;
    begin(stage::probing, now_ns);
}

void multicast_watch::measure_gaps(const snapshot& seen, std::int64_t now_ns, const sender_contact& contact, int& count,
                                   std::int64_t& missing_ns) {
    count = 0;
    missing_ns = 0;
    const std::int64_t window_start = now_ns - came_and_went_window_ns;
    for (std::size_t i = 0; i < seen.gap_count; ++i) {
        const gap& g = seen.gaps[i];
        if (g.end_ns <= window_start || g.end_ns > now_ns) continue;
        if (contact.outage_between(g.end_ns - g.length_ns, g.end_ns)) continue;
        ++count;
        missing_ns += std::min(g.length_ns, g.end_ns - window_start);
    }
}

}  // namespace qel::reference::recv
