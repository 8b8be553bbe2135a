// The probers of a unicast sender's paths: when each path says hello, which
// probe intervals went by with its hello unanswered, when a path is removed,
// and whether a newly answered path has a place. The sender (udp_send.h)
// does the sockets' work and tells this class what happened; this class
// tells the path choice (udp_paths.h) what it measured, and asks the sender,
// through `path_probes_owner`, to say a hello or to forget a path.
//
// Every time is passed in (the monotonic clock, ns), so that tests drive the
// probers by a clock of their own. Not thread-safe: the sender's io thread
// alone uses it.
//
//   prober   hello out   what ends it                         its deadline
//   idle     no          the probe interval passed while      none (a wait for messages)
//                        messages flow: waiting
//   waiting  yes         the answer: a sample, idle           answer_deadline_ns: a sample
//                                                             of `unanswered`, late
//   late     no          the interval, as idle: untimed; a    none
//                        late answer: idle, not timed
//   untimed  yes         an answer (perhaps the late one):    answer_deadline_ns:
//                        idle, not timed                      `unanswered`, late
//
// A probe interval is silent when a hello of the path's was awaited in it
// (sent or tried, answer_deadline_ns or less before) and none has been
// answered since: whatever the prober's state, each is told to the path
// choice on schedule (`silent`), so that a path that died leaves in
// leave_after intervals and is removed in remove_after. An interval with
// no hello awaited says nothing of the path: a pause in the stream, which
// sends none, counts no silence, whatever the last hello before it met.
//
// Each local address has most_receiver_addresses places for paths. Anyone
// who knows the stream's id can answer a hello from the port the receiver
// offered, from as many addresses as it has: when the places are full, a
// dark path (udp_paths.h) gives way to the newcomer, the one silent longest
// (of those, the oldest), and only paths that answer keep theirs. A path
// learnt from one answer whose prober then hears nothing so holds its place
// until a newcomer needs it, or until messages have flowed for remove_after
// intervals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/address.hpp>

#include "network/udp/udp_paths.h"

namespace QEL_multicast::details {

// What the probers ask of the sender, on the io thread.
class path_probes_owner {
  public:
    // Says a hello on the path's prober; false when it could not leave.
    virtual bool say_hello(std::size_t path) = 0;
    // The path is forgotten once this returns (its sockets close); the later
    // paths' numbers go down by one.
    virtual void removing(std::size_t path) = 0;

  protected:
    ~path_probes_owner() = default;
};

class path_probes {
  public:
    // How often a prober says hello while messages flow, and how long it
    // waits for the answer: a sample that waited longer counts as unanswered.
    static constexpr std::int64_t interval_ns = 250'000'000;
    static constexpr std::int64_t answer_deadline_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(path_choice::longest_answer).count();

    // Local addresses that may each take this many receiver addresses as
    // paths: more adapters than a machine has in practice, few enough that
    // no peer makes the sender hold much.
    static constexpr std::size_t most_receiver_addresses = 8;

    enum class state { idle, waiting, late, untimed };

    explicit path_probes(path_probes_owner& owner) : owner_(owner) {}
    path_probes(const path_probes&) = delete;
    path_probes& operator=(const path_probes&) = delete;

    // Whether a path just learnt from `local` has a place: a free one, or
    // one a dark path of `local` gives up.
    bool room_for(const asio::ip::address& local) const;
    // A path just learnt from `local` (with room_for), not measured yet, with
    // no hello out; its number, the last. When the places of `local` are
    // full, a dark path gives way first (removed through the owner, which
    // may change the paths in use: the sender counts the paths afresh
    // anyway). The sender counts it, then says its first hello (`hello`).
    std::size_t add(const asio::ip::address& local);
    // Says the path's hello now, through the owner.
    void hello(std::size_t path, std::int64_t now_ns);
    // A receiver's answer on the path's prober; `round_trip`: how long since
    // its latest hello left, when that can be read. Any answer ends the
    // path's silence; only one to a hello still awaited is timed. True when
    // the paths in use changed.
    bool answered(std::size_t path, std::optional<path_choice::duration> round_trip);
    // The end of a probe interval at `now_ns`; `flowing`: messages flow, and
    // hellos go only then. Takes unanswered samples and silent intervals,
    // says the hellos that are due, and removes the paths silent for
    // remove_after intervals. True when the paths in use changed.
    bool tick(std::int64_t now_ns, bool flowing);

    std::size_t size() const { return probes_.size(); }
    const path_choice& choice() const { return choice_; }

  private:
    struct probe {
        asio::ip::address local;
        state now = state::idle;
        // When its latest hello went (or was tried), 0: none yet.
        std::int64_t sent_ns = 0;
        // When the first hello since the last answer went (or was tried), 0: none.
        std::int64_t unanswered_since_ns = 0;
    };

    void remove(std::size_t path);
    // The places of `local` taken, and the path of it that gives way when
    // they are full (size(): none may).
    std::size_t taken(const asio::ip::address& local) const;
    std::size_t giving_way(const asio::ip::address& local) const;

    path_probes_owner& owner_;
    std::vector<probe> probes_;
    // When the last interval ended, 0: none yet.
    std::int64_t last_tick_ns_ = 0;
    path_choice choice_;
};

}  // namespace QEL_multicast::details
