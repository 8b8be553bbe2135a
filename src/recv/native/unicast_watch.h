// The unicast watch of a native receiver: whether the sender answers a stream request that
// offered UDP unicast, and what to do when it never does.
//
// A sender that takes UDP unicast speaks first: the sender it makes for the stream says hello to
// the port the receiver offered as soon as it has read the request, with media to send or not.
// Behind a NAT (whatever it does to the receiver's ports, it has no mapping for one the receiver
// never sent from) or a firewall that drops what comes to those ports, none of it arrives: no
// hello, no media, no error, while the control connection works. Nothing else tells, and UDP
// unicast, unlike QUIC and multi-TCP, has no set-up at the sender that fails and falls back.
//
// The answer to a request is whatever the sender sent for it: a hello on an offered UDP unicast
// port, its connection to an offered multi-TCP port, its stream at QUIC, its multicast groups
// joined (the sender takes multicast then), or media of either kind by any path. The watch judges
// the request, not media: a live sender behind such a NAT is seen sending nowhere (its texts
// come by the control connection whatever happens to its UDP), and a sender that is merely
// paused still answers by the transport it chose, since each of them reaches the receiver when it
// is made. Only a sender on the control connection answers with media alone; one with nothing
// to send (no picture yet) lets the deadline pass, and the control connection it is given is the
// one it already takes. So that it is not blamed on a NAT, the warning waits for media by the
// control connection right after the fallback: a sender that sends, and whose earlier transport
// brought nothing.
//
// Judged requests are those that offer UDP unicast for a wanted stream anew, to a sender that is
// not on this machine, while none of the sender's multicast groups are joined; the receiver
// notes the others that offer a wanted stream anew (they end the wait: the latest request is the
// one the sender answers) or that leave no stream wanted.
//
// stage      | waits for                        | what ends it                       | deadline
// -----------|----------------------------------|------------------------------------|-----------------------
// off        | a judged request                 | a judged request not yet answered  | none
//            |                                  | -> awaiting                        |
// awaiting   | the sender's answer to the       | an answer -> off, the owner told;  | the allowance after
//            | latest judged request            | another request: judged ->         | the request: the owner
//            |                                  | awaiting from it, else -> off      | takes the control
//            |                                  |                                    | connection -> confirming,
//            |                                  |                                    | or puts it off (awaiting)
// confirming | media by the control connection  | such media -> off, the owner told  | the allowance after the
//            | (requests are not judged now:    | that the sender sends (warning);   | fallback: off, the owner
//            | the connection offers none)      | media by another path (groups)     | told that nothing came
//            |                                  | -> off                             |
//
// The allowance counts from when the request could have been answered, not from what a LAN
// takes: answer_floor_ns (a sender and a receiver on busy machines) and answer_round_trips round
// trips of the control connection, as its greeting measured it (one for the request and the
// hello, the rest for a lost segment of the request and for a long path that varies). A request
// the sender was not heard since (its acknowledgement is an answer of the sender's kernel), or
// made during an outage, is not judged until the sender is heard again, and the allowance counts
// from the outage's end.
//
// Threads: the intake (transport threads, the control connection's, application threads making
// requests) notes requests and answers under the watch's own lock, a leaf; note_request is
// called under the receiver's streams lock. "qelr:reconn" alone moves the stages (step, stop)
// and calls its owner with no lock of the watch held. Every time is passed in (monotonic ns),
// so that tests drive the watch by a clock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "recv/native/transport_verdicts.h"

namespace qel::reference::recv {

// What the watch asks of its receiver, with what the log line says. Called on "qelr:reconn" with
// no lock of the watch held.
class unicast_watch_owner {
  public:
    // What a judged request offered besides UDP unicast.
    struct offer {
        bool multi_tcp = false;
        bool quic = false;
    };

    virtual ~unicast_watch_owner() = default;
    // Nothing answered the request in `waited_ns`: every stream is asked for again with no
    // transport but the control connection. Returns 0 when it did; else the time (monotonic ns)
    // at which the request is to be judged again (the control connection could not carry the
    // streams of this sender a moment ago).
    virtual std::int64_t take_control_connection(std::int64_t waited_ns, offer offered) = 0;
    // Something of a transport other than the control connection answered the request.
    virtual void request_answered(offer offered) = 0;
    // Media came by the control connection `after_ns` after the fallback: the sender sends, and
    // what it sent before by the transport it had chosen never arrived (`waited_ns`: how long
    // the request went unanswered).
    virtual void control_connection_brought_media(std::int64_t waited_ns, std::int64_t after_ns, offer offered) = 0;
    // Nothing came by the control connection either in `waited_ns` after the fallback: a sender
    // with nothing to send, or one still making a multi-TCP or QUIC sender that the path lets
    // through no better; that says nothing for sure of the path.
    virtual void control_connection_brought_nothing(std::int64_t waited_ns) = 0;
};

class unicast_watch {
  public:
    enum class stage : std::uint8_t { off, awaiting, confirming };
    // What arrived from the sender: something of a transport other than the control connection
    // (a hello, a connection, a QUIC stream, a join of its groups, media), or media by the control
    // connection.
    enum class answer : std::uint8_t { transport, control_media };

    static constexpr std::int64_t answer_floor_ns = 2'000'000'000;
    static constexpr std::int64_t answer_round_trips = 4;
    // While the sender is not heard, the deadline looks again this soon.
    static constexpr std::int64_t unheard_recheck_ns = 250'000'000;

    explicit unicast_watch(unicast_watch_owner& owner) : owner_(owner) {}
    unicast_watch(const unicast_watch&) = delete;
    unicast_watch& operator=(const unicast_watch&) = delete;

    // The allowance for an answer on a control connection of this round trip (0: unknown).
    static std::int64_t allowance(std::int64_t round_trip_ns);

    // ---- the intake (any thread) ----
    // A request that offered a wanted stream anew, or left none wanted (under the receiver's
    // streams lock); `judged` as the header says, `offered` what it offered besides UDP unicast.
    void note_request(std::int64_t now_ns, bool judged, unicast_watch_owner::offer offered = {});
    // Something of the sender's arrived. True: the first answer "qelr:reconn" waits for, which
    // it settles now, not at its deadline.
    bool note_answer(answer what, std::int64_t now_ns);

    // ---- "qelr:reconn" ----
    // The transitions that are due at `now_ns`, for a control connection of `round_trip_ns`;
    // `contact`: what the link thread knows of the sender's side of the network.
    void step(std::int64_t now_ns, std::int64_t round_trip_ns, const sender_contact& contact);
    // Off, and every request and answer noted so far forgotten: the connection ended.
    void stop();
    stage current() const { return stage_; }
    // When step must run next whatever the intake notes (monotonic ns; 0: none).
    std::int64_t deadline() const { return deadline_; }

  private:
    // What the intake noted, under lock_.
    struct snapshot {
        // Requests that matter noted so far, whether the latest was judged, and when it came.
        std::uint64_t requests = 0;
        bool latest_judged = false;
        std::int64_t request_ns = 0;
        unicast_watch_owner::offer offered;
        // Answers counted since the latest judged request or the fallback.
        std::int64_t by_transport = 0;
        std::int64_t by_control = 0;
        // When the first of those by the control connection came (0: none yet).
        std::int64_t control_ns = 0;
    };

    void settle();
    // Awaiting from the latest judged request, or off when it was answered or not judged.
    void follow_request(const snapshot& seen, std::int64_t round_trip_ns);
    snapshot take_snapshot() const;

    unicast_watch_owner& owner_;
    // "qelr:reconn" only.
    stage stage_ = stage::off;
    std::int64_t deadline_ = 0;
    std::uint64_t requests_seen_ = 0;
    // Awaiting: how long the request waited; confirming: when the fallback began.
    std::int64_t waited_ns_ = 0;
    std::int64_t fallback_ns_ = 0;
    unicast_watch_owner::offer offered_;

    mutable std::mutex lock_;
    snapshot seen_;
    // Answers are counted from the connection's first judged request on (under lock_), so that
    // the media of a connection that never offers UDP unicast cost no lock.
    std::atomic<bool> listening_{false};
};

}  // namespace qel::reference::recv
