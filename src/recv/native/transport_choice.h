// Which transports a native receiver's connections to its sender ask for, and why: the one owner
// of the offer, of the verdicts on the sender's transports (transport_verdicts.h), of what the
// control connection says of the sender's side of the network (sender_contact), and of the trials
// that move the picture from one transport to another.
//
// Two questions, two witnesses. Whether the sender is there is its control connection's answer;
// whether a path works is the media that came by it. Media that stop on a path while the sender
// answers are the path's fault, or a sender with nothing to send: a second connection to the same
// sender, which asks for the control connection alone (a probe), tells which. Media newer than
// the last that came by the first path, by the probe and not by the first path: the first path
// stopped, and the probe carries the picture from now on. Nothing new by either: the sender has
// nothing to send, and nothing is judged.
//
// Make before break. The connection that carries the picture (the main one) keeps its request;
// a transport is tried on a second connection (a trial), whose media are watched and not shown,
// and the picture moves to it (the trial is promoted, the old main connection closed) only once
// it brought whole media. A trial that fails costs the picture nothing; at most one runs at a
// time.
//
// The choice is in one state at a time (state_), moved only by the transitions named in the
// table; after every step a deadline lies ahead, or media flow and the receiver's media watch
// looks once they stop.
//
// state    | allows                            | ends it                             | deadline
// ---------|-----------------------------------|-------------------------------------|----------------------
// idle     | nothing: no connection greeted    | start() -> awaiting                 | none (the receiver's
//          |                                   |                                     | connect attempts)
// awaiting | the request's allowance for its   | media came -> carrying; nothing in  | the request's time +
//          | first media (a long path is said  | the allowance -> probing, whatever  | allowance, + silence_
//          | as it starts)                     | verdict the control connection      | confirm_ns; a look
//          |                                   | holds (no room or not); the main    | each recheck_ns while
//          |                                   | path lossy -> trying (replace);     | nothing comes
//          |                                   | nothing heard -> outage; end() ->   |
//          |                                   | idle                                |
// carrying | media by the main connection; an  | its media stop silence_ns (+confirm)| the silence's, a
//          | upgrade trial once a verdict runs | on a path other than the control    | verdict's expiry, the
//          | out (not on a short path after a  | connection -> probing, whatever     | spacing between
//          | trial that path had no room for)  | verdict the control connection      | trials; none while
//          |                                   | holds; lossy -> trying (replace);   | media flow by the
//          |                                   | an upgrade due -> trying; nothing   | control connection
//          |                                   | heard -> outage; end() -> idle      | (the media watch)
// outage   | nothing is judged                 | the sender heard again -> carrying  | outage_look_ns
//          |                                   | or awaiting (media asked again if   |
//          |                                   | they do not come back)              |
// probing  | a second connection asking for    | new media by it alone: the main path| fresh_grace_ns;
//          | the control connection alone      | judged (stopped, or its offer       | witness_ns; recheck_ns
//          |                                   | unanswered), promoted -> carrying;  |
//          |                                   | media by the main one again, nothing|
//          |                                   | new by either in witness_ns (a      |
//          |                                   | paused sender), not greeted or not  |
//          |                                   | made -> carrying/awaiting, the next |
//          |                                   | probe later and later; closed by the|
//          |                                   | sender after its request (it sends, |
//          |                                   | the control connection has no room) |
//          |                                   | -> the main path judged, trying     |
//          |                                   | (replace) the rest                  |
// trying   | a second connection asking for a  | a judged second of whole media by   | its allowance; each
//          | transport the verdicts leave      | the transport (media in four        | quarter of a second
//          | (replace: the rest after a lossy  | quarters, the loss measure's verdict| of its media; its
//          | or unanswered path; upgrade: the  | by UDP) -> promoted, carrying;      | silence
//          | first before the main's in the    | nothing in its allowance, lossy,    |
//          | sender's order)                   | stopped, not taken -> its verdict,  |
//          |                                   | carrying/awaiting; the streams      |
//          |                                   | changed -> closed; the main         |
//          |                                   | connection ended -> take_over (it   |
//          |                                   | brings whole media) or idle         |
//
// The verdicts (transport_verdicts.h) each of these takes run out and are tried again, each
// spread by a random share of its wait. A connection the sender closes for want of room is made
// again at once once it brought pictures (a path short of room shows what it carries), later and
// later when it brought none; said once, with the share the path carried.
//
// A trial needs the sender sending: none starts (and an upgrade or replace trial under way judges
// nothing) while no media come by the main connection, but for the replace trial after a probe
// the sender closed. Every deadline lies ahead of the round that arms it.
//
// Threads: the intake (transport threads) feeds each link's loss judge, which the receiver reads
// into the link readings; "qelr:reconn" alone calls everything here, and the owner's actions,
// with no lock of this object held. Every time is passed in (monotonic ns), so that tests drive
// it by a clock of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <random>
#include <string>

#include "recv/native/loss_window.h"
#include "recv/native/transport_verdicts.h"

namespace qel::reference::recv {

// What the receiver read of one of its connections ("qelr:reconn").
struct link_reading {
    // When its latest request that turned a stream on went (0: none yet), what it offered, and
    // whether it asked for video or audio at all.
    std::int64_t requested_ns = 0;
    transport_offer offered;
    bool wants_media = false;
    // Video and audio messages that came by each path since the link was made.
    std::array<std::int64_t, path_count> media{};
    std::int64_t last_media_ns = 0;
    // The quarters of a second (loss_window::bucket_ns) in which media came since the link was
    // made: a trial is judged by the stream's seconds, not by the wall's.
    std::int64_t media_quarters = 0;
    // The path of the latest run of media (path::count: none yet).
    path carrier = path::count;
    // A trial's media newer than the main connection's newest when it opened, and when the first
    // of them came (0: none yet).
    std::int64_t fresh = 0;
    std::int64_t first_fresh_ns = 0;
    // The share of the video lost by UDP, when the link's judge finds it too lossy (sent 0
    // otherwise), and the path of the accounts judged.
    loss_window::share lossy;
    path lossy_path = path::count;
    // What the link's judge measured of the video sent by UDP, lossy or not.
    loss_window::share measured;
    // When a UDP account last said the sender sent something (pictures that may not have arrived
    // whole: the sender sends all the same).
    std::int64_t last_sent_ns = 0;
    // Whether the sender announced groups this receiver can join (a sender that announced none
    // takes no multicast, whatever a request offers).
    bool groups_announced = false;

    std::int64_t media_total() const {
        std::int64_t total = 0;
        for (const std::int64_t n : media) total += n;
        return total;
    }
};

// How far a trial's connection got.
enum class trial_phase : std::uint8_t {
    none,        // no trial
    connecting,  // its connect attempt
    greeting,    // connected, the sender's greeting awaited
    asked,       // greeted, its request sent
    ended,       // it ended before the choice closed it
};
// Why a trial's connection ended by itself.
enum class trial_end : std::uint8_t {
    none,
    not_connected,  // its connect attempt failed or timed out
    not_greeted,    // the peer took it and did not greet in time (a stopped sender)
    closed,         // the sender closed it (or the network failed under it)
    no_room,        // the sender closed it while its media came by it further and further behind
};
struct trial_reading : link_reading {
    trial_phase phase = trial_phase::none;
    trial_end ended = trial_end::none;
    // Whether it sent its request before it ended (the sender then had it, and ended it).
    bool asked = false;
};

class transport_choice_owner {
  public:
    enum class level : std::uint8_t { info, warning };
    virtual ~transport_choice_owner() = default;
    // A second connection to the sender, asking for the wanted streams with `offer`; its media
    // count as fresh when newer than the main connection's newest now ("qelr:reconn", no lock held).
    virtual void open_trial(const transport_offer& offer) = 0;
    // The trial's connection and its transports go.
    virtual void close_trial() = 0;
    // The trial's connection carries the picture from now on; the old main one goes.
    virtual void promote_trial() = 0;
    // The main connection asks for its streams again, as its last request did (after an outage
    // whose end brought no media back).
    virtual void ask_again() = 0;
    // The sender as the log names it ("NAME @ a.b.c.d:port").
    virtual std::string peer() = 0;
    virtual void say(level how, const std::string& line) = 0;
};

class transport_choice final {
  public:
    enum class purpose : std::uint8_t { probe, replace, upgrade };
    // The choice's state (the table above).
    enum class state : std::uint8_t { idle, awaiting, carrying, outage, probing, trying };

    // How long nothing at all may come from a sender that was asked (keep-alive probes, the
    // receiver's own texts) before it counts as an outage, during which no transport is judged.
    static constexpr std::int64_t outage_ns = 1'500'000'000;
    // How long media that came by a path other than the control connection may stop before a
    // probe asks whether the sender still sends: well beyond a live source's frame or a busy
    // machine's stall, short enough that a path that stopped costs about two seconds.
    static constexpr std::int64_t silence_ns = 1'000'000'000;
    // How long the media must stay missing after a look first found them missing for that long.
    static constexpr std::int64_t silence_confirm_ns = 200'000'000;
    // How long after a request's media may be awaited before a probe asks whether the sender
    // sends (a transport the sender makes first, a QUIC handshake or a multi-TCP connect, takes
    // round trips): allowance_floor_ns and allowance_round_trips round trips of the control
    // connection.
    static constexpr std::int64_t allowance_floor_ns = 2'000'000'000;
    static constexpr std::int64_t allowance_round_trips = 4;
    // An allowance at least this long (a path of half a second's round trip and more) is said as
    // the connection starts: the first video may take that long, and the user is told why.
    static constexpr std::int64_t long_allowance_ns = 4'000'000'000;
    // How long the receiver waits for a sender's greeting on a connection (the receiver's own
    // deadline; said in the line of a sender that took a probe and did not greet it).
    static constexpr std::int64_t greeting_allowance_ns = 3'000'000'000;
    // Media by a probe alone count once the main connection brought nothing for this long after
    // the first of them, and this many of them came: the same pictures by a path that works
    // arrive within moments of each other.
    static constexpr std::int64_t fresh_grace_ns = 200'000'000;
    static constexpr std::int64_t fresh_needed = 2;
    // How long a probe waits for new media by either connection before it takes the sender for
    // one with nothing to send; and how long the next probe then waits, doubling up to the last.
    static constexpr std::int64_t witness_ns = 10'000'000'000;
    static constexpr std::int64_t probe_first_wait_ns = 10'000'000'000;
    static constexpr std::int64_t probe_longest_wait_ns = 300'000'000'000;
    // How long a replace or upgrade trial's media must come whole before the picture moves.
    static constexpr std::int64_t proof_ns = 1'000'000'000;
    // Media by the main connection this recently: the sender sends, and a trial can be judged.
    static constexpr std::int64_t media_flow_ns = 1'000'000'000;
    // The pause after a trial before an upgrade trial.
    static constexpr std::int64_t trial_spacing_ns = 2'000'000'000;
    // While something waits for the main media to flow (a paused sender), it looks again this soon.
    static constexpr std::int64_t recheck_ns = 1'000'000'000;
    // How often "qelr:reconn" looks for the sender's answer during an outage.
    static constexpr std::int64_t outage_look_ns = 250'000'000;
    // Media that did not come again this soon after the sender answered again after an outage
    // are asked for again: a TCP transport's retransmissions wait out a back-off that grew
    // through the outage (seconds), a stream asked for anew starts at once.
    static constexpr std::int64_t resume_grace_ns = 250'000'000;
    // The pauses before connecting again after connections the sender closed for want of room
    // before they brought a picture, doubling from the first while it goes on (attempts that
    // bring nothing back off). A connection that brought pictures is made again at once: a path
    // that carries part of the stream shows what it carries.
    static constexpr std::int64_t no_room_first_pause_ns = 1'000'000'000;
    static constexpr std::int64_t no_room_longest_pause_ns = 30'000'000'000;
    // A connection the sender closes this soon after its greeting, after another so closed or one
    // closed for want of room, is closed for the same want: its media had no time to fall
    // measurably behind.
    static constexpr std::int64_t no_room_again_ns = 3'000'000'000;
    // How long after the last connection the sender closed for want of room the path counts as
    // short of room; and how long the next upgrade trial waits after one the main connection's
    // close for want of room cut short (the trial doubled the stream the path had no room for,
    // and caused the close). A path short for the control connection alone (a long round trip)
    // has room for a trial, and finds a transport opened meanwhile at its verdict's time.
    static constexpr std::int64_t short_memory_ns = 60'000'000'000;
    static constexpr std::int64_t short_trial_wait_ns = 300'000'000'000;
    // A trial is promoted once the stream, not the wall, gave it this many quarters of a second of
    // media (and, by UDP, the loss measure judged them): a sender that paused within its second
    // proves nothing.
    static constexpr std::int64_t proof_quarters = 1'000'000'000 / loss_window::bucket_ns;

    // What "qelr:reconn" reads of a main connection as it ends.
    struct end_reading {
        // The sender closed or reset it.
        bool closed_by_sender = false;
        // How far its media by the control connection had fallen behind the sender's clock at the
        // end (since they first came), and when they last came (0: never).
        std::int64_t backlog_ns = 0;
        std::int64_t last_control_media_ns = 0;
        // The pictures the control connection carried, their bytes and the arrival time over which
        // they came (ns), and the stream's frame period (ns; 0: not known).
        std::int64_t control_pictures = 0;
        std::int64_t control_bytes = 0;
        std::int64_t control_arrival_ns = 0;
        std::int64_t frame_period_ns = 0;
    };
    // What an end calls for: the pause before the next attempt (0: none of its own), and whether
    // the end was said here (the receiver then says nothing more of it).
    struct end_verdict {
        std::int64_t pause_ns = 0;
        bool said = false;
    };

    // What "qelr:reconn" reads of the main control connection each round.
    struct control_reading {
        // Whether the kernel said anything (false: the rest is not known).
        bool read = false;
        // How long ago the sender's kernel last answered anything.
        std::int64_t answer_age_ns = 0;
        // Whether the receiver is asking and not answered (connection::answers).
        bool unanswered = false;
        // Since when the receiver asks whether the sender is there (0: it does not).
        std::int64_t asking_since_ns = 0;
        // When anything of the sender's last came on the main connection.
        std::int64_t last_message_ns = 0;
    };

    explicit transport_choice(transport_choice_owner& owner) : owner_(owner) {}
    transport_choice(const transport_choice&) = delete;
    transport_choice& operator=(const transport_choice&) = delete;

    // The allowance for a request's answer on a control connection of this round trip.
    static std::int64_t allowance(std::int64_t round_trip_ns);

    // ---- "qelr:reconn" ----
    // A connection to `endpoint` was greeted; `possible`: the transports this receiver may offer
    // this sender at all (its settings; multicast only where the connection allows it and the
    // sender announced groups). Returns the offer of its first request.
    // `round_trip_ns`: the control connection's, as its greeting measured it.
    transport_offer start(const std::string& endpoint, std::int64_t now_ns, const transport_offer& possible,
                          std::int64_t round_trip_ns = 0);
    // The sender announced its groups, or the connection allows them after all: they join what a
    // request may offer from now on.
    void allow(const transport_offer& possible) { possible_ = possible; }
    // The transitions that are due: what the control connection said, the main link's media,
    // the trial.
    void step(std::int64_t now_ns, const link_reading& main, const trial_reading& trial, std::int64_t round_trip_ns,
              const control_reading& control);
    // When step must run next (0: none); always after the last step.
    std::int64_t deadline() const { return deadline_; }
    // The main connection ends.
    end_verdict end(std::int64_t now_ns, const end_reading& ended);
    // Seeds the random share each wait is spread by (a receiver its own, so that receivers that
    // took their verdicts together do not try again together).
    void seed(std::uint64_t value) { random_.seed(static_cast<std::uint_fast32_t>(value ^ (value >> 32))); }

    // The offer of the main connection's requests (what a stream turned on anew offers).
    const transport_offer& offered() const { return offered_; }
    const transport_offer& possible() const { return possible_; }
    state current() const { return state_; }
    bool trial_open() const { return trialling(); }
    purpose trial_purpose() const { return trial_.why; }
    const transport_offer& trial_offer() const { return trial_.offer; }
    const sender_contact& contact() const { return contact_; }
    const transport_verdicts& verdicts() const { return verdicts_; }
    // For tests and diagnostics: the verdicts as they are kept.
    transport_verdicts& verdicts() { return verdicts_; }
    // The main connection ended while a trial runs: whether the trial, which brings whole media,
    // takes the picture (it is promoted, and the main connection's end judges nothing).
    // A trial asked for the streams as they were: one the application changed since takes nothing.
    bool take_over(std::int64_t now_ns, const link_reading& main, const trial_reading& trial);
    // Whether a connection the sender closed for want of room came lately (short_memory_ns).
    bool short_of_room(std::int64_t now_ns) const {
        return last_no_room_ns_ != 0 && now_ns - last_no_room_ns_ < short_memory_ns;
    }

    // Backlog beyond which a connection the sender closed is taken for one without room.
    static constexpr std::int64_t no_room_backlog_ns = 200'000'000;
    // The share of the sender's pictures that a connection's control connection carried while they
    // came (-1: too few came to tell).
    static double share_carried(const end_reading& ended);

  private:
    struct main_state {
        // The media counted at the last look, and when they last moved (the request's time until
        // they first came).
        std::int64_t seen = 0;
        std::int64_t moved_ns = 0;
        std::int64_t requested_ns = 0;
        // Whether media came since the request, and whether the transports the sender passed over
        // were judged.
        bool came = false;
        // When media first came since the request.
        std::int64_t first_came_ns = 0;
        bool passed_over_judged = false;
        path carrier = path::count;
        // When a look first found the media missing for long enough (0: none did since they moved).
        std::int64_t silence_seen_ns = 0;
        // When the next probe may open, and how long the one after waits.
        std::int64_t probe_not_before_ns = 0;
        std::int64_t probe_wait_ns = 0;
    };
    struct trial_state {
        purpose why = purpose::probe;
        transport_offer offer;
        std::int64_t opened_ns = 0;
        // The main connection's media when it opened.
        std::int64_t main_media = 0;
        bool main_came = false;
        // The path the main connection's media came by when it opened.
        path main_carrier = path::count;
        // When the trial's media first came by the path it judges (0: not yet), and the quarters
        // with media it had then.
        std::int64_t carried_ns = 0;
        std::int64_t carried_quarters = 0;
        // Opened while the main connection brings nothing, the sender shown sending otherwise (a
        // probe it closed): judged without media by the main connection.
        bool main_silent = false;
    };

    void read_contact(std::int64_t now_ns, const control_reading& control);
    void check_resumed(std::int64_t now_ns, const link_reading& main);
    void follow_main(std::int64_t now_ns, const link_reading& main);
    void judge_trial(std::int64_t now_ns, const link_reading& main, const trial_reading& trial,
                     std::int64_t round_trip_ns);
    void judge_probe(std::int64_t now_ns, const link_reading& main, const trial_reading& trial);
    // The verdict a probe calls for on the main path (stopped, or what its request offered
    // unanswered), said; `rest`, when the probe's control connection has no room for the stream:
    // what is left to try, less the path judged. Returns the path judged (path::count: none).
    path judge_main_path(std::int64_t now_ns, const link_reading& main, transport_offer* rest);
    void judge_other_trial(std::int64_t now_ns, const link_reading& main, const trial_reading& trial,
                           std::int64_t round_trip_ns);
    void judge_main(std::int64_t now_ns, const link_reading& main, const trial_reading& trial,
                    std::int64_t round_trip_ns);
    void try_upgrade(std::int64_t now_ns, const link_reading& main);
    void open(purpose why, const transport_offer& offer, std::int64_t now_ns, const link_reading& main);
    void close(std::int64_t now_ns);
    // The trial carries the picture; the main connection's request is the trial's.
    void promote(std::int64_t now_ns, const link_reading& trial);
    // A probe that found no verdict: the next waits longer.
    void put_off_probe(std::int64_t now_ns);
    // A verdict on each path of `offer` (the control connection never, but for no_room), each
    // spread by a random share of its wait; returns until when.
    void give_up(const transport_offer& offer, transport_verdicts::reason why, std::int64_t now_ns);
    std::int64_t give_up(path p, transport_verdicts::reason why, std::int64_t now_ns);
    bool flowing(std::int64_t now_ns, const link_reading& main) const {
        const std::int64_t last = std::max(main.last_media_ns, main.last_sent_ns);
        return last != 0 && now_ns - last < media_flow_ns;
    }
    // What this receiver may ask the sender for now: the possible paths, the groups only once the
    // sender announced some.
    transport_offer usable() const;
    // The first possible path before `carrier` that no verdict holds (path::count: none).
    path upgrade_candidate(std::int64_t now_ns, path carrier) const;
    void arm(std::int64_t due_ns);
    bool trialling() const { return state_ == state::probing || state_ == state::trying; }
    // The state without a trial: the outage, or the main connection's media come or awaited.
    state settled() const;
    // `wait` and a random share of it, up to half: receivers that took their verdicts together
    // (a switch that dropped a group for all of them) try again apart.
    std::int64_t spread(std::int64_t wait_ns);
    // When an upgrade trial may double the stream (0: now): not before short_trial_wait_ns (and a
    // random share of it) after one that the main connection's close for want of room cut short.
    std::int64_t upgrade_allowed_from(std::int64_t now_ns) const;
    // A connection closed for want of room: the control connection's verdict, and the path short.
    void note_no_room(std::int64_t now_ns);
    // The share of its pictures that a connection the sender closed for want of room carried, and
    // said once while the path stays short.
    void say_short(const end_reading& ended);
    const char* peer();
    void say(transport_choice_owner::level how, const char* format, ...) __attribute__((format(printf, 3, 4)));

    transport_choice_owner& owner_;
    transport_verdicts verdicts_;
    // "qelr:reconn" only, from here on.
    sender_contact contact_;
    transport_offer possible_;
    transport_offer offered_;
    main_state main_;
    trial_state trial_;
    // When an upgrade trial may open next, and how long the next waits after one that could not
    // be made or was not greeted (0: the spacing alone).
    std::int64_t upgrade_not_before_ns_ = 0;
    std::int64_t trial_wait_ns_ = 0;
    // Whether the sender announced groups this receiver can join.
    bool groups_announced_ = false;
    // When to look whether media came again after an outage (0: no outage ended unlooked at).
    std::int64_t resume_check_ns_ = 0;
    // Connections the sender closed for want of room in a row, and the pause the last that brought
    // no picture called for.
    int no_room_count_ = 0;
    std::int64_t empty_pause_ns_ = 0;
    // The last connection closed for want of room (0: none), and whether the want was said since
    // the path became short.
    std::int64_t last_no_room_ns_ = 0;
    bool short_said_ = false;
    // Whether a long path was said (once a receiver), and a sender that took a probe and did not
    // greet it (once until its media come again).
    bool long_path_said_ = false;
    bool hang_said_ = false;
    // Until when the next upgrade trial waits after the main connection's close for want of room
    // cut one short (0: never cut).
    std::int64_t trials_from_ns_ = 0;
    // The expiry of each path's verdict that start() said it leaves out.
    std::array<std::int64_t, path_count> said_until_{};
    std::minstd_rand random_{0x5eed};
    // When the greeting of the present connection came, and whether the sender closed the last
    // one soon after its greeting while its media came by the control connection.
    std::int64_t started_ns_ = 0;
    bool closed_soon_ = false;
    state state_ = state::idle;
    std::int64_t deadline_ = 0;
    std::int64_t now_ns_ = 0;
    std::string peer_;
};

}  // namespace qel::reference::recv
