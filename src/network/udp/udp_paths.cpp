// The choice of a unicast sender's paths from their measured round trips.
#include "network/udp/udp_paths.h"

#include <algorithm>
#include <cassert>

namespace QEL_multicast::details {

std::size_t path_choice::add() {
    paths_.emplace_back();
    return paths_.size() - 1;
}

path_choice::duration path_choice::path::least(std::size_t n) const {
    duration out = duration::max();
    for (std::size_t k = 0; k < n; ++k) out = std::min(out, samples[(count - 1 - k) % join_after]);
    return out;
}

path_choice::duration path_choice::path::typical(std::size_t n) const {
    std::array<duration, join_after> last{};
    for (std::size_t k = 0; k < n; ++k) last[k] = samples[(count - 1 - k) % join_after];
    std::nth_element(last.begin(), last.begin() + n / 2, last.begin() + n);
    return last[n / 2];
}

path_choice::duration path_choice::path::round_trip() const { return least(std::min(count, leave_after)); }

path_choice::duration path_choice::answered_round_trip(std::size_t path) const {
    // Unanswered hellos are recorded as `unanswered`, the longest a sample can be.
    const duration out = paths_[path].round_trip();
    return out < unanswered ? out : duration::zero();
}

bool path_choice::path::dark() const {
    if (silence >= leave_after) return true;
    if (count == 0) return false;
    return least(std::min(count, leave_after)) >= unanswered;
}

bool path_choice::measured(std::size_t index, duration round_trip) {
    assert(index < paths_.size() && "a path the sender added");
    path& sampled = paths_[index];
    // An answer, however slow, stays below a hello that had none.
    const bool answered = round_trip < unanswered;
    sampled.samples[sampled.count % join_after] =
        answered ? std::clamp(round_trip, duration::zero(), longest_answer) : unanswered;
    ++sampled.count;
    if (answered) sampled.silence = 0;
    return judge();
}

bool path_choice::silent(std::size_t index) {
    assert(index < paths_.size() && "a path the sender added");
    ++paths_[index].silence;
    return judge();
}

bool path_choice::heard(std::size_t index) {
    assert(index < paths_.size() && "a path the sender added");
    if (paths_[index].silence == 0) return false;
    paths_[index].silence = 0;
    return judge();
}

bool path_choice::remove(std::size_t index) {
    assert(index < paths_.size() && "a path the sender added");
    const bool was_in_use = paths_[index].now == state::in_use;
    paths_.erase(paths_.begin() + static_cast<std::ptrdiff_t>(index));
    return judge() || was_in_use;
}

bool path_choice::judge() {
    // Dark paths count only when every measured path is dark.
    bool any_lit = false;
    for (const path& p : paths_) any_lit = any_lit || (p.count > 0 && !p.dark());
    duration fastest = duration::max();
    std::size_t fastest_path = paths_.size();
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (paths_[i].count == 0 || (any_lit && paths_[i].dark())) continue;
        const duration r = paths_[i].round_trip();
        if (r < fastest) {
            fastest = r;
            fastest_path = i;
        }
    }
    if (fastest_path == paths_.size()) return false;  // nothing measured yet
    const duration limit = fastest + bound;
    bool changed = false;
    bool any_in_use = false;
    for (path& p : paths_) {
        if (p.count == 0) continue;
        const state before = p.now;
        if (any_lit && p.dark()) {
            p.now = p.count < leave_after ? state::unmeasured : state::out;
        } else if (p.count < leave_after) {
            // Too few samples to tell a slow path from a busy moment: no hysteresis yet.
            p.now = p.round_trip() <= limit ? state::in_use : state::unmeasured;
        } else if (p.now == state::in_use || p.now == state::unmeasured) {
            p.now = p.round_trip() <= limit ? state::in_use : state::out;
        } else if (p.typical(std::min(p.count, join_after)) <= limit) {
            p.now = state::in_use;
        }
        changed = changed || (p.now == state::in_use) != (before == state::in_use);
        any_in_use = any_in_use || p.now == state::in_use;
    }
    // The fastest path may still carry a slow sample from before it became
    // the fastest; with no other path in use it is used all the same.
    if (!any_in_use) {
        paths_[fastest_path].now = state::in_use;
        changed = true;
    }
    return changed;
}

}  // namespace QEL_multicast::details
