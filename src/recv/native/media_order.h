// The order of one kind of media (video or audio) a receiver hands its application, by the
// sender's timestamps: none older than one already handed on, whatever brought it (another
// transport of the connection, the trial connection that took the picture, a new connection to
// the same sender, a path whose delay fell). A jitter buffer's rule: in order or not at all.
//
// Bounded as a sequence check is, with a bound ahead and one behind, in the sender's time:
//
//   a picture's timestamp, from the newest handed on        what becomes of it
//   none (0 from a sender too old to send one, or unread)   handed on; the order stays as it was
//   newer, by at most the time that passed here since the   handed on: the newest
//     newest was handed on and max_dropout_ns more
//   newer by more (a clock set forward, a picture stamped   on probation
//     wrong)
//   the same                                                dropped (one picture by two paths),
//                                                           unless it is the confirm-th in a row
//                                                           (a sender that stamps its pictures
//                                                           alike): handed on
//   older, by at most max_misorder_ns, within               dropped: late (a slower path, the
//     max_misorder_ns of the newest's handing on            other connection of a move)
//   older by more, or later than that                       on probation
//
// On probation: handed on, and the newest from then on, once `confirm` pictures in a row go on
// from one another (each newer than the one before, by at most max_misorder_ns), with none
// handed on in order between them; until then dropped. A sender that started again with a clock
// that went back (or its application's own timestamps from 0) costs confirm - 1 pictures, one
// whose clock went back by less than the bound at most that bound of pictures; a picture
// stamped far ahead by mistake costs none. No picture is dropped for ever.
//
// Another sender (a name that moved to another machine) starts the order again: reset().
//
// Threads: none of its own; its owner guards it (receiver's order lock). Times are passed in.
#pragma once

#include <cstdint>

namespace qel::reference::recv {

class media_order {
  public:
    // How far a picture may be late, in the sender's time and here: longer than a path's delay
    // swings (a queue that fills and drains) or two paths to one sender differ by.
    static constexpr std::int64_t max_misorder_ns = 4'000'000'000;
    // How much further ahead than the time that passed here a picture may be stamped: a path
    // whose delay fell brings pictures that much sooner.
    static constexpr std::int64_t max_dropout_ns = 4'000'000'000;
    // Pictures in a row that confirm a new timeline.
    static constexpr int confirm = 3;

    // Whether a picture stamped `timestamp` (100 ns units; 0 or below when it has none) that
    // arrived at `now_ns` (monotonic) is handed on.
    bool admit(std::int64_t timestamp, std::int64_t now_ns);
    // Another sender: the next picture is handed on, whatever its timestamp.
    void reset() { *this = media_order{}; }

  private:
    bool known_ = false;
    // The newest timestamp handed on, and when.
    std::int64_t newest_ = 0;
    std::int64_t newest_at_ns_ = 0;
    // Pictures stamped as the newest, in a row.
    int same_ = 0;
    // The timeline on probation: how many in a row, and its last timestamp.
    int run_ = 0;
    std::int64_t run_last_ = 0;
};

}  // namespace qel::reference::recv
