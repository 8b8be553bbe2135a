// When a unicast sender's paths say hello, and what their answers and
// silences tell the path choice.
#include "network/udp/udp_probe.h"

#include <algorithm>
#include <cassert>

namespace QEL_multicast::details {

std::size_t path_probes::taken(const asio::ip::address& local) const {
    return static_cast<std::size_t>(
        std::count_if(probes_.begin(), probes_.end(), [&](const probe& p) { return p.local == local; }));
}

std::size_t path_probes::giving_way(const asio::ip::address& local) const {
    std::size_t out = probes_.size();
    for (std::size_t i = 0; i < probes_.size(); ++i) {
        if (probes_[i].local != local || !choice_.dark(i)) continue;
        if (out == probes_.size() || choice_.silence(i) > choice_.silence(out)) out = i;
    }
    return out;
}

bool path_probes::room_for(const asio::ip::address& local) const {
    return taken(local) < most_receiver_addresses || giving_way(local) < probes_.size();
}

std::size_t path_probes::add(const asio::ip::address& local) {
    assert(room_for(local) && "a place for the path");
    // A path that answers keeps its place; one that does not gives it to a
    // newcomer, which may answer.
    if (taken(local) >= most_receiver_addresses) remove(giving_way(local));
    probes_.emplace_back();
    probes_.back().local = local;
    [[maybe_unused]] const std::size_t number = choice_.add();
    assert(number + 1 == probes_.size() && "a path's number is its place in both lists");
    return probes_.size() - 1;
}

void path_probes::hello(std::size_t path, std::int64_t now_ns) {
    assert(path < probes_.size() && "a path the sender added");
    probe& p = probes_[path];
    p.sent_ns = now_ns;
    // A hello that could not leave goes unanswered all the same: a path whose
    // sends fail is silent.
    if (p.unanswered_since_ns == 0) p.unanswered_since_ns = now_ns;
    if (!owner_.say_hello(path)) return;
    p.now = p.now == state::late ? state::untimed : state::waiting;
}

bool path_probes::answered(std::size_t path, std::optional<path_choice::duration> round_trip) {
    assert(path < probes_.size() && "a path the sender added");
    probe& p = probes_[path];
    p.unanswered_since_ns = 0;
    bool changed = false;
    switch (p.now) {
        case state::waiting:
            p.now = state::idle;
            changed = round_trip && choice_.measured(path, *round_trip);
            break;
        case state::late:
        case state::untimed:
            // Perhaps the answer to the hello that went unanswered: not timed.
            p.now = state::idle;
            break;
        case state::idle:
            break;  // a second answer to one hello
    }
    // Silence counts from the last answer, whether or not it could be timed.
    return choice_.heard(path) || changed;
}

bool path_probes::tick(std::int64_t now_ns, bool flowing) {
    bool changed = false;
    for (std::size_t i = 0; i < probes_.size(); ++i) {
        probe& p = probes_[i];
        if ((p.now == state::waiting || p.now == state::untimed) && now_ns - p.sent_ns >= answer_deadline_ns) {
            p.now = state::late;
            changed = choice_.measured(i, path_choice::unanswered) || changed;
        }
        // On schedule, whatever hello is out, if one was awaited after the
        // last tick: the sender's timer never fires sooner than interval_ns,
        // a tenth of it is the clock's slack.
        const bool awaited = last_tick_ns_ < p.sent_ns + answer_deadline_ns;
        if (awaited && p.unanswered_since_ns != 0 && now_ns - p.unanswered_since_ns >= interval_ns * 9 / 10)
            changed = choice_.silent(i) || changed;
        if ((p.now == state::idle || p.now == state::late) && flowing && now_ns - p.sent_ns >= interval_ns)
            hello(i, now_ns);
    }
    last_tick_ns_ = now_ns;
    for (std::size_t i = probes_.size(); i-- > 0;) {
        if (choice_.silence(i) < path_choice::remove_after) continue;
        remove(i);
        changed = true;
    }
    return changed;
}

void path_probes::remove(std::size_t path) {
    owner_.removing(path);
    probes_.erase(probes_.begin() + static_cast<std::ptrdiff_t>(path));
    choice_.remove(path);
}

}  // namespace QEL_multicast::details
