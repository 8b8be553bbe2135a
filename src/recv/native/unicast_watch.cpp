#include "recv/native/unicast_watch.h"

#include <algorithm>
#include <cassert>

namespace qel::reference::recv {

std::int64_t unicast_watch::allowance(std::int64_t round_trip_ns) {
    return answer_floor_ns + answer_round_trips * std::max<std::int64_t>(round_trip_ns, 0);
}

// ---- the intake ----

void unicast_watch::note_request(std::int64_t now_ns, bool judged, unicast_watch_owner::offer offered) {
    std::lock_guard lock(lock_);
    ++seen_.requests;
    seen_.latest_judged = judged;
    if (!judged) return;
    // Answers count from this request on: the sender answers each anew (a stream offered again
    // has new ports and ids, and what it sent to the old ones is dropped).
    seen_.request_ns = now_ns;
    seen_.offered = offered;
    seen_.by_transport = 0;
    seen_.by_control = 0;
    seen_.control_ns = 0;
    listening_.store(true, std::memory_order_release);
}

bool unicast_watch::note_answer(answer what, std::int64_t now_ns) {
    if (!listening_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(lock_);
    const bool first = seen_.by_transport == 0 && seen_.by_control == 0;
    if (what == answer::transport) {
        ++seen_.by_transport;
    } else {
        ++seen_.by_control;
        if (seen_.control_ns == 0) seen_.control_ns = now_ns;
    }
    return first;
}

unicast_watch::snapshot unicast_watch::take_snapshot() const {
    std::lock_guard lock(lock_);
    return seen_;
}

// ---- "qelr:reconn" ----

void unicast_watch::settle() {
    // The intake keeps counting: a request it notes meanwhile is answered as the link thread
    // settles the one before, and that answer must not be lost.
    stage_ = stage::off;
    deadline_ = 0;
}

void unicast_watch::follow_request(const snapshot& seen, std::int64_t round_trip_ns) {
    requests_seen_ = seen.requests;
    if (!seen.latest_judged || seen.by_transport > 0 || seen.by_control > 0) {
        if (seen.latest_judged && seen.by_transport > 0) owner_.request_answered(seen.offered);
        settle();
        return;
    }
    stage_ = stage::awaiting;
    offered_ = seen.offered;
    deadline_ = seen.request_ns + allowance(round_trip_ns);
}

void unicast_watch::step(std::int64_t now_ns, std::int64_t round_trip_ns, const sender_contact& contact) {
    const snapshot seen = take_snapshot();
    if (stage_ == stage::confirming) {
        if (seen.by_control > 0) {
            owner_.control_connection_brought_media(waited_ns_, seen.control_ns - fallback_ns_, offered_);
        } else if (seen.by_transport > 0) {
            // Its multicast groups took over: nothing to say of the control connection.
        } else if (now_ns < deadline_) {
            return;
        } else {
            owner_.control_connection_brought_nothing(now_ns - fallback_ns_);
        }
        // The fallback's own requests, noted meanwhile, are not judged.
        {
            std::lock_guard lock(lock_);
            requests_seen_ = seen_.requests;
        }
        settle();
        return;
    }
    if (seen.requests != requests_seen_) follow_request(seen, round_trip_ns);
    if (stage_ == stage::off) return;
    assert(stage_ == stage::awaiting && "only awaiting is left");
    if (seen.by_transport > 0 || seen.by_control > 0) {
        if (seen.by_transport > 0) owner_.request_answered(offered_);
        settle();
        return;
    }
    if (now_ns < deadline_) return;
    if (contact.outage || contact.heard_ns < seen.request_ns) {
        // Nothing came from the sender since the request, not even the acknowledgement of it: an
        // outage, which says nothing of the path the request offered.
        deadline_ = now_ns + unheard_recheck_ns;
        return;
    }
    if (contact.outage_ended_ns > seen.request_ns && now_ns < contact.outage_ended_ns + allowance(round_trip_ns)) {
        // The request could be answered only once the outage was over.
        deadline_ = contact.outage_ended_ns + allowance(round_trip_ns);
        return;
    }
    waited_ns_ = now_ns - seen.request_ns;
    if (const std::int64_t again_ns = owner_.take_control_connection(waited_ns_, offered_); again_ns != 0) {
        deadline_ = std::max(again_ns, now_ns + unheard_recheck_ns);
        return;
    }
    {
        // From the fallback on, only what comes now counts; the requests it made are its own.
        std::lock_guard lock(lock_);
        requests_seen_ = seen_.requests;
        seen_.by_transport = 0;
        seen_.by_control = 0;
        seen_.control_ns = 0;
    }
    stage_ = stage::confirming;
    fallback_ns_ = now_ns;
    deadline_ = now_ns + allowance(round_trip_ns);
}

void unicast_watch::stop() {
    stage_ = stage::off;
    deadline_ = 0;
    requests_seen_ = 0;
    std::lock_guard lock(lock_);
    seen_ = snapshot{};
    listening_.store(false, std::memory_order_release);
}

}  // namespace qel::reference::recv
