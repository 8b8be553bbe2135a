// Which of a unicast sender's paths carry its messages.
//
// A message's groups are dealt over every path in use, and a receiver hands
// messages on in order without waiting for an older one: a message with a
// group on a slower path is overtaken by the next one on a faster path and
// dropped. So only paths whose round trips lie within `bound` of the fastest
// are used. The sender times a hello on each path against its answer, a few
// times a second, and tells this class each round trip it measured.
//
// A path's round trip is the least of its last `leave_after` samples: a queue
// or a busy machine only ever lengthens a sample. The fastest is the least of
// those. A path in use leaves when its round trip lies beyond the bound, that
// is when its last `leave_after` samples all do (a second and a quarter at
// four samples a second); a path out of use comes back when most of its last
// `join_after` samples (five of eight) lie within it. A path whose delay
// wavers about the bound so stays where it is, a busy moment does not take a
// good path out for long, and neither does a busy machine keep it out. Until
// a path has `leave_after` samples, a busy moment (a receiver that is just
// starting) cannot be told from a slow path: it is used while within the
// bound, with no hysteresis yet.
//
//   state       carries messages   ends it
//   unmeasured  no                 a sample that puts it within the bound: in use; its
//                                  leave_after-th beyond the bound: out
//   in use      yes                its round trip beyond the bound, or dark while another
//                                  path is not: out (unmeasured while it has fewer than
//                                  leave_after samples)
//   out         no                 most of its last join_after samples within the bound and
//                                  not dark, or being the fastest while no path is in use:
//                                  in use; removed by the sender once long silent
//
// There are no deadlines here: the sender tells this class of every probe
// interval in which a path's hello went unanswered (`silent`), and records a
// hello left unanswered past the longest answer as a sample of `unanswered`,
// beyond any answer. A path is dark when its last `leave_after` intervals,
// or all of its last leave_after samples, had no answer: while any path is
// not dark, a dark one carries nothing, however slow the others' answers (a
// silent path leaves in a second and a quarter at four intervals a second).
// The sender removes a path once it has been silent for `remove_after`
// intervals. Once one path is measured, one path at least is in use (among
// dark paths only when every path is dark).
//
// Not thread-safe: the sender's io thread alone uses it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

namespace QEL_multicast::details {

class path_choice {
  public:
    using duration = std::chrono::microseconds;

    static constexpr duration bound{2000};
    // The longest an answer is waited for; a longer sample counts as this long.
    static constexpr duration longest_answer{1000000};
    // The value of a hello that had no answer in time: beyond any answer, so
    // that no answer, however slow, puts a silent path within the bound.
    static constexpr duration unanswered{2 * longest_answer};
    static constexpr std::size_t leave_after = 5;
    static constexpr std::size_t join_after = 8;
    // Intervals of silence after which the sender removes a path (3 s at four
    // a second): a path that comes back is learnt again from a hello.
    static constexpr std::size_t remove_after = 12;

    enum class state { unmeasured, in_use, out };

    // A path not measured yet; its number, counted from 0.
    std::size_t add();
    // A sample of the path's round trip (unanswered for a hello without an
    // answer). True when the paths in use changed.
    bool measured(std::size_t path, duration round_trip);
    // A probe interval passed with the path's hello unanswered. True when the
    // paths in use changed.
    bool silent(std::size_t path);
    // An answer on the path, timed or not (`measured` takes the timed ones):
    // its silence ends. True when the paths in use changed.
    bool heard(std::size_t path);
    // Intervals since the path's last answer, counted by `silent`.
    std::size_t silence(std::size_t path) const { return paths_[path].silence; }
    // No answer in the path's last leave_after intervals, or among its last
    // leave_after samples.
    bool dark(std::size_t path) const { return paths_[path].dark(); }
    // Forgets a path; the later ones' numbers go down by one. True when the
    // paths in use changed.
    bool remove(std::size_t path);

    std::size_t size() const { return paths_.size(); }
    state state_of(std::size_t path) const { return paths_[path].now; }
    bool in_use(std::size_t path) const { return paths_[path].now == state::in_use; }
    // The least of the path's last leave_after answered samples: how long what
    // is under way on it may still take. Zero when none of them was answered.
    duration answered_round_trip(std::size_t path) const;

  private:
    struct path {
        state now = state::unmeasured;
        std::array<duration, join_after> samples{};
        std::size_t count = 0;  // samples taken so far; the newest is at (count - 1) % join_after
        std::size_t silence = 0;

        // No answer in its last leave_after intervals, or among its last
        // leave_after samples.
        bool dark() const;

        // Of the last n samples (n from 1 to count, at most join_after): the
        // least, and the one that half of them exceed (the upper median).
        duration least(std::size_t n) const;
        duration typical(std::size_t n) const;
        duration round_trip() const;
    };

    // Every path is judged again after any change: the fastest may have changed.
    bool judge();

    std::vector<path> paths_;
};

}  // namespace QEL_multicast::details
