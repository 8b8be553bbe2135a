/*
 * Keeps, for each sender endpoint, the time until which a path is left out, and turns those times
 * into the offer a request may make. select() puts the chosen sender's entry at the back of a
 * deque, where entry() finds it for the other members, so it has to run before verdicts are given
 * or read for a connection. give_up() sets a path's end time, clear() brings it forward, and
 * holds(), offer() and next_expiry() compare it with the time passed in. An expired verdict stays
 * stored, because its wait decides how long the next one lasts. Nothing here locks, so calls must
 * stay on one thread.
 */
#include "recv/native/transport_verdicts.h"

#include <algorithm>
#include <cassert>

#include "lib/log_lines.h"

namespace qel::reference::recv {

const char* path_text(path p) noexcept {
    switch (p) {
        case path::multicast:
            return QEL_TRANSPORT_MULTICAST;
        case path::quic:
            return QEL_TRANSPORT_QUIC;
        case path::multi_tcp:
            return QEL_TRANSPORT_MULTI_TCP;
        case path::udp_unicast:
            return QEL_TRANSPORT_UDP_UNICAST;
        case path::control:
            return QEL_TRANSPORT_CONTROL;
        case path::count:
            break;
    }
    // Reached by path::count or a value outside the enum; without a default case, compilers can
    // warn when a new path is not handled.
    return "?";
}

const char* verdict_reason_text(transport_verdicts::reason why) noexcept {
    using reason = transport_verdicts::reason;
    switch (why) {
        case reason::none:
            return "none";
        case reason::stopped:
            return "stopped while the sender sent";
        case reason::unanswered:
            return "brought nothing while the sender sent";
        case reason::not_taken:
            return "was not taken by the sender";
        case reason::lost_video:
            return "lost the video";
        case reason::no_room:
            return "had no room for the stream";
    }
    return "?";
}

// ---- offers ----

bool transport_offer::has(path p) const {
    switch (p) {
        case path::multicast:
            return multicast;
        case path::quic:
            return quic;
        case path::multi_tcp:
            return multi_tcp;
        case path::udp_unicast:
            return udp_unicast;
        case path::control:
            // True even for an empty offer, since the control connection has no flag of its own.
            return true;
        case path::count:
            break;
    }
    return false;
}

void transport_offer::set(path p, bool on) {
    switch (p) {
        case path::multicast:
            multicast = on;
            break;
        case path::quic:
            quic = on;
            break;
        case path::multi_tcp:
            multi_tcp = on;
            break;
        case path::udp_unicast:
            udp_unicast = on;
            break;
        // There is no flag to set, so only(path::control) yields an empty offer.
        case path::control:
        case path::count:
            break;
    }
}

path transport_offer::first() const {
    // Repeats the enum's order, which before() also relies on; the two must change together.
    for (const path p : {path::multicast, path::quic, path::multi_tcp, path::udp_unicast})
        if (has(p)) return p;
    return path::control;
}

transport_offer transport_offer::only(path p) {
    transport_offer o;
    o.set(p, true);
    return o;
}

transport_offer transport_offer::both(const transport_offer& a, const transport_offer& b) {
    transport_offer o;
    o.multicast = a.multicast && b.multicast;
    o.quic = a.quic && b.quic;
    o.multi_tcp = a.multi_tcp && b.multi_tcp;
    o.udp_unicast = a.udp_unicast && b.udp_unicast;
    return o;
}

std::string transport_offer::text() const {
    std::string out;
    int listed = 0;
    const int total = multicast + quic + multi_tcp + udp_unicast;
    for (const path p : {path::multicast, path::quic, path::multi_tcp, path::udp_unicast}) {
        if (!has(p)) continue;
        // With three paths offered, the second gets ", " (1 + 1 is not 3) and the third " or " (2
        // + 1 is 3).
        if (listed > 0) out += listed + 1 == total ? " or " : ", ";
        out += path_text(p);
        ++listed;
    }
    return listed == 0 ? std::string(path_text(path::control)) : out;
}

// ---- verdicts ----

void transport_verdicts::select(const std::string& endpoint) {
    current_ = endpoint;
    const auto known =
        std::find_if(senders_.begin(), senders_.end(), [&](const sender_entry& e) { return e.endpoint == endpoint; });
    sender_entry kept;
    if (known != senders_.end()) {
        // Moved out first, because erase() destroys the element and invalidates the iterator.
        kept = std::move(*known);
        senders_.erase(known);
    } else {
        kept.endpoint = endpoint;
    }
    // Checked after the erase, so selecting a known sender again evicts nobody; a 17th endpoint
    // drops the one selected longest ago.
    if (senders_.size() >= remembered_senders) senders_.pop_front();
    senders_.push_back(std::move(kept));
}

transport_verdicts::sender_entry& transport_verdicts::entry() {
    if (!senders_.empty() && senders_.back().endpoint == current_) return senders_.back();
    none_ = sender_entry{};
    return none_;
}

const transport_verdicts::sender_entry& transport_verdicts::entry() const {
    if (!senders_.empty() && senders_.back().endpoint == current_) return senders_.back();
    return none_;
}

std::int64_t transport_verdicts::give_up(kind k, reason why, std::int64_t now_ns, double spread) {
    assert(k != kind::count && "a verdict is of a transport");
    verdict& v = entry().verdicts[index(k)];
    // Given again while it holds, or soon after the last one ran out: the path is still what it
    // was, and is tried later.
    const bool again = v.wait_ns > 0 && now_ns - v.until_ns < proven_ns;
    // Repeated verdicts wait 10, 20, 40, 80, 160 and then 300 s, as 320 is capped.
    v.wait_ns = again ? std::min(2 * v.wait_ns, longest_wait_ns) : first_wait_ns;
    v.why = why;
    v.taken_ns = now_ns;
    // The spread goes into the end time alone, so doubling starts from the plain wait: 10 s with a
    // spread of 0.5 holds for 15 s, and the next wait is 20 s.
    v.until_ns = now_ns + v.wait_ns + static_cast<std::int64_t>(static_cast<double>(v.wait_ns) * std::clamp(spread, 0.0, 1.0));
    return v.until_ns;
}

void transport_verdicts::clear(kind k, std::int64_t now_ns) {
    verdict& v = entry().verdicts[index(k)];
    // The minimum keeps an earlier expiry, so repeated calls don't push it later and restart the
    // proven_ns count in give_up().
    v.until_ns = std::min(v.until_ns, now_ns);
}

bool transport_verdicts::holds(kind k, std::int64_t now_ns) const {
    const verdict& v = entry().verdicts[index(k)];
    // The end time itself is already free, so a caller waking exactly at next_expiry() finds the
    // path offered again.
    return now_ns < v.until_ns;
}

transport_offer transport_verdicts::offer(std::int64_t now_ns, const transport_offer& possible) const {
    transport_offer o;
    for (const path p : {path::multicast, path::quic, path::multi_tcp, path::udp_unicast})
        o.set(p, possible.has(p) && !holds(p, now_ns));
    return o;
}

std::int64_t transport_verdicts::next_expiry(std::int64_t now_ns) const {
    std::int64_t first = 0;
    // Includes the control connection's verdict, which offer() never consults.
    for (const verdict& v : entry().verdicts)
        if (v.until_ns > now_ns && (first == 0 || v.until_ns < first)) first = v.until_ns;
    return first;
}

}  // namespace qel::reference::recv
