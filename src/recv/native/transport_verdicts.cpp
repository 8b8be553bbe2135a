#include "recv/native/transport_verdicts.h"

#include <algorithm>
#include <cassert>

namespace qel::reference::recv {

const char* verdict_kind_text(transport_verdicts::kind k) noexcept {
    switch (k) {
        case transport_verdicts::kind::multicast:
            return "multicast";
        case transport_verdicts::kind::udp_unicast:
            return "UDP unicast";
        case transport_verdicts::kind::unreachable:
            return "UDP unicast, multi-TCP and QUIC";
        case transport_verdicts::kind::control:
            return "the control connection";
        case transport_verdicts::kind::count:
            break;
    }
    return "?";
}

void transport_verdicts::select(const std::string& endpoint) {
    current_ = endpoint;
    const auto known =
        std::find_if(senders_.begin(), senders_.end(), [&](const sender_entry& e) { return e.endpoint == endpoint; });
    sender_entry kept;
    if (known != senders_.end()) {
        kept = std::move(*known);
        senders_.erase(known);
    } else {
        kept.endpoint = endpoint;
    }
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

std::int64_t transport_verdicts::give_up(kind k, reason why, std::int64_t now_ns) {
    assert(k != kind::count && "a verdict is of a transport");
    verdict& v = entry().verdicts[index(k)];
    // Given again soon after its last trial: the path is still what it was, and is tried later.
    const bool again = v.expired_ns != 0 && now_ns - v.expired_ns < proven_ns && v.wait_ns > 0;
    v.wait_ns = again ? std::min(2 * v.wait_ns, longest_wait_ns) : first_wait_ns;
    v.why = why;
    v.taken_ns = now_ns;
    v.until_ns = now_ns + v.wait_ns;
    return v.until_ns;
}

void transport_verdicts::clear(kind k, std::int64_t now_ns) {
    verdict& v = entry().verdicts[index(k)];
    if (v.until_ns == 0) return;
    v.until_ns = 0;
    v.expired_ns = now_ns;
}

bool transport_verdicts::holds(kind k, std::int64_t now_ns) const {
    const verdict& v = entry().verdicts[index(k)];
    return v.until_ns != 0 && now_ns < v.until_ns;
}

transport_offer transport_verdicts::offer(std::int64_t now_ns, bool multicast_possible) const {
    transport_offer o;
    o.multicast = multicast_possible && !holds(kind::multicast, now_ns);
    // A control connection that could not carry the streams is no way out of an unanswered
    // request: the other transports stay offered, for the moment they get through.
    const bool control_alone = holds(kind::unreachable, now_ns) && !holds(kind::control, now_ns);
    o.udp_unicast = !control_alone && !holds(kind::udp_unicast, now_ns);
    o.multi_tcp = !control_alone;
    o.quic = !control_alone;
    return o;
}

std::int64_t transport_verdicts::next_expiry() const {
    std::int64_t first = 0;
    for (const verdict& v : entry().verdicts)
        if (v.until_ns != 0 && (first == 0 || v.until_ns < first)) first = v.until_ns;
    return first;
}

unsigned transport_verdicts::take_expired(std::int64_t now_ns) {
    unsigned mask = 0;
    auto& verdicts = entry().verdicts;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        verdict& v = verdicts[i];
        if (v.until_ns == 0 || now_ns < v.until_ns) continue;
        v.expired_ns = v.until_ns;
        v.until_ns = 0;
        mask |= 1u << i;
    }
    return mask;
}

}  // namespace qel::reference::recv
