// Reassembly of received UDP datagrams into messages: groups of 15 data
// datagrams, one lost datagram per group rebuilt from parity, complete
// messages handed to the sink in sequence order. Latency wins over
// completeness: delivering a message discards every older incomplete one, and
// a datagram of an older message that arrives after a newer one was handed on
// is dropped: no message is handed on after a newer one, unless the sender went
// back further than late datagrams come (below). What the sender sent and what
// of it arrived whole is accounted to the sink as the stream goes (silences
// aside); a datagram that came too late to be handed on arrived all the same.
//
// A path's delay may swing (a queue that fills and drains, a radio hop): when
// it falls, the stream's newer datagrams overtake the held ones by as much as
// it sends in that time, thousands of datagrams at 1080p60. So the reorder span
// ahead and the late span behind are that much of the stream at its pace, taken
// from the datagrams' arrival times (swing_span), never narrower than
// reorder_span and behind_span: the datagrams that overtook are the stream's,
// and the held ones that come after a newer message was handed on are late, the
// sender's own: dropped, never a new place.
//
// Datagrams carry the stream's id in clear, so anyone who sees the stream can
// send datagrams of it, even from the sender's own address. The genuine
// numbering wins: the stream's newest sequence number moves only with
// datagrams that are its next (in the newest's group or the next one) and
// with the groups that complete, so a datagram ahead of it moves nothing by
// itself.
//
// - A datagram within the reorder span ahead, but beyond the group after the
//   newest's, came early: it is taken (the stream may have lost what came
//   before it, or another path runs ahead), but it gives way to a datagram of
//   the same number that comes in line, and a group that holds an early
//   datagram still ahead of the stream is not handed on while in-line
//   datagrams beside it wait for the rest (a group of early datagrams alone is,
//   and the stream's newest moves past it).
// - The same number twice with other contents: the one that came in line wins
//   over one that came early, one that came as the stream's very next number
//   (after the last datagram taken in line) over one that came in line out of
//   turn, and one from the sender's address over one from another. Two alike
//   cannot be told apart, and neither is kept: where both came in line from
//   the sender's address the position is contested (it takes nothing more,
//   and the message is lost), else the sender's own may still come and take
//   it. So no stray is handed on inside a genuine message, but for one at the
//   stream's very next number that beat the sender's own and completed its
//   group.
// - A datagram far from the stream (beyond the reorder span ahead, or behind
//   the window) is held on probation, and the window jumps to it only once
//   datagrams that follow it confirm the jump, datagrams of its own
//   neighbourhood in a row, with none of the stream between them. A sender
//   that started its numbering again, or a stream that comes back after a
//   loss longer than the reorder span, is so followed within a few datagrams;
//   a stranger's odd datagram is dropped at the stream's next one.
// - A jump from a proven place (it handed on a message, or took proven_after
//   datagrams in line) keeps that place aside, whole, until the new place
//   has handed on a message or taken confirm_behind datagrams (from then on
//   the place left would hand on messages older than the new place's): a
//   datagram that the place left would
//   take (the sender's numbering going on) undoes the jump, and the window
//   goes on where it was with nothing lost. A burst of strays in a row
//   confirms a jump no longer than until the stream's next datagram.
//
//   window state   what it takes                       what ends it
//   placeless      nothing: every datagram goes to      a run of confirm_ahead: placed
//                  a run on probation                   there (a few groups before it)
//   placed         datagrams in the window, and those   a run confirmed: jumped;
//                  up to the reorder span ahead of the  resume_after_silence: placeless
//                  newest (the window shifts for those
//                  in line)
//   jumped         as placed, at the new place; the     a datagram the place left takes:
//                  place left is kept aside             placed there again (undone);
//                                                       a message handed on, or
//                                                       confirm_behind taken: placed;
//                                                       resume_after_silence: placeless
//
//   run (two at most)  open while                           confirmed by
//   ahead              no datagram the window takes in      confirm_ahead of its datagrams
//                      line comes between its datagrams,    in a row (held, then handed to
//                      and no far datagram of a third       the window in sequence order)
//                      place takes its slot (the run with
//                      fewer gives way)
//   behind the window  the same                             confirm_behind in a row (or
//                                                           confirm_ahead while the place is
//                                                           not proven: nothing handed on
//                                                           nor proven_after in line there)
//
// A run behind the window needs many more: a message that took a slower path
// also arrives behind the window, and must not be handed on after a newer one.
// Where the place is not proven (a burst of strays after a silence may have
// placed it), there is no place to keep aside: a jump from it leaves nothing
// behind, and what it hands on is still no older than what was handed on
// before.
// Within the runs, the same number twice is judged as in the window: a
// datagram that continues a run's last one replaces one that did not (the
// run's first, a datagram the stream then reaches, is such), and one held that
// continued its run is believed over a later one that does not. One that
// continues no run, at the number of a run's first (a strangers' run that the
// stream comes to), opens a run of its own: the run that the datagrams after
// them go on with is confirmed, the other dropped.
#pragma once

#include <cstdint>
#include <functional>

#include "network/receive_sink.h"
#include "network/udp/udp_packet.h"

namespace QEL_multicast::details {

class udp_window {
  public:
    static constexpr std::uint32_t slot_count = 512;
    static constexpr std::uint32_t span = slot_count * udp::sequences_per_group;  // 8192
    static constexpr std::uint32_t unknown_start = 0xFFFFFFFF;
    // The account of what the sender sent (buffer_destination_t::account) goes to the sink after
    // every message handed on, and after this many sequence numbers passed without one (four
    // groups): a stream that loses every message is accounted for as it goes, not in bursts.
    static constexpr std::uint32_t account_every = 64;
    // A datagram at least this far from the newest one, ahead or behind, is taken for a sender
    // that started its numbers again, not for what it sent meanwhile.
    static constexpr std::uint32_t restart_distance = 2 * span;
    // How far ahead of the newest sequence number a datagram is taken at once, at least (the
    // stream's pace widens it: swing_span): far more than paths of alike round trips reorder or
    // a burst of loss skips (64 groups, a sixth of a second of a 1080p60 stream); a stranger's
    // datagram within it moves the newest only where it is in line (the newest's group or the
    // next), else it is taken as early.
    static constexpr std::uint32_t reorder_span = 1024;
    // How far behind the newest a datagram from another address still continues the numbering;
    // and how far behind the base a proven place's datagram is late, at least (swing_span).
    static constexpr std::uint32_t behind_span = 128;
    // Datagrams in a row that confirm a jump ahead (or a place after a silence): more than a
    // stranger slips between two datagrams of a stream, fewer than one group.
    static constexpr std::uint32_t confirm_ahead = 8;
    // Datagrams in a row that confirm a jump behind the window: more than a slower path
    // brings of older messages between two datagrams of the stream (a few pictures' worth),
    // a tenth of a second of a 1080p60 stream. A jump stands once the new place took as many.
    static constexpr std::uint32_t confirm_behind = 512;
    // Datagrams in line that prove a place as a message handed on does: two groups, more than
    // a burst of strays in a row brings, fewer than a picture.
    static constexpr std::uint32_t proven_after = 32;
    // How far a path's delay may swing (a queue that fills and drains, a radio hop whose delay
    // falls back): when it falls, the stream's newer datagrams overtake those still held, as far
    // ahead of them as it sends in that time. That far ahead of the newest a datagram is still the
    // stream's, and that far behind the base a proven place's datagram is late: the sender's own,
    // dropped, never a new place. At the stream's pace, never narrower than reorder_span ahead
    // and behind_span behind, and within the window's room (longest_reorder: 1.4 s of a 1080p60
    // stream of 5,000 datagrams a second).
    static constexpr std::int64_t reorder_time_ns = 2'000'000'000;
    static constexpr std::uint32_t longest_reorder = span - 1024;
    // The stream's pace is measured over periods of this length of the datagrams' arrival times.
    static constexpr std::int64_t pace_period_ns = 250'000'000;

    explicit udp_window(buffer_destination_t* sink) : sink_(sink) {}
    ~udp_window() { reset_window(0); }
    udp_window(const udp_window&) = delete;
    udp_window& operator=(const udp_window&) = delete;

    // Takes ownership of a data or parity datagram (flags below 4); what the
    // format forbids is dropped here.
    void add_packet(udp_packet* packet);
    // Discards everything held, the runs on probation and the place a jump
    // left too; base becomes value.
    void reset_window(std::uint32_t value);
    // Discards the k oldest groups and moves base past them.
    void advance_window(std::uint32_t k);
    // After a silence: discards everything held, and the window is placed
    // anew by the data or parity datagrams that come next, wherever they are
    // (a sender may have started again), once confirm_ahead of them in a row
    // confirm the place. Only those place it: a hello carries the fixed
    // sequence 0x8000, unrelated to the data that follows. The account starts
    // again from the first of them too.
    void resume_after_silence();
    // Whether a datagram numbered `sequence` continues the stream's own
    // numbering: at most two groups ahead of its newest, at most behind_span
    // behind; or so of the place a jump left aside, whose numbering going on
    // undoes the jump. False while the window has no place. A datagram from
    // another address than the sender's is taken only so (its packet says so),
    // and gives way to one of the same number from the sender's.
    bool continues(std::uint16_t sequence) const;

    std::uint16_t base() const { return base_; }

    // Notes about drops and resynchronisation; nothing listens by default.
    void set_note_hook(std::function<void(const char*)> hook) { note_hook_ = std::move(hook); }

  private:
    struct group {
        std::uint32_t start = unknown_start;
        std::uint32_t count = 0;
        // Positions whose datagram came early, or from another address than the sender's, or as
        // the stream's very next number, and positions whose number came twice with other
        // contents (which take nothing more).
        std::uint16_t early = 0;
        std::uint16_t foreign = 0;
        std::uint16_t next = 0;
        std::uint16_t contested = 0;
        udp_packet* packets[udp::sequences_per_group] = {};
    };

    // Datagrams far from the stream that may be where it went. Its datagrams go on in line from
    // its last one, or lie within the reorder span of its first; the first confirm_ahead of them
    // are kept.
    struct probation {
        bool open = false;
        // When it opened, and when its last datagram came, counted over the window's runs.
        std::uint64_t opened = 0;
        std::uint64_t last_came = 0;
        std::uint16_t first = 0;
        std::uint16_t lowest = 0;
        // The number of its last datagram, which the next continues or not.
        std::uint16_t last = 0;
        std::uint32_t needed = 0;
        std::uint32_t members = 0;
        std::uint32_t held_count = 0;
        udp_packet* held[confirm_ahead] = {};
        // Whether each held datagram did not continue the one before it (the run's first, and
        // those that came out of order): of two alike, one that did is believed.
        bool early[confirm_ahead] = {};
    };

    // The place a jump left, kept whole (its groups are the other slot array) until the jump
    // stands or is undone.
    struct left_place {
        bool held = false;
        std::uint16_t base = 0;
        std::uint16_t newest = 0;
        bool proven = false;
        // Datagrams the new place took since the jump.
        std::uint32_t taken = 0;
        // The order of what it handed on.
        bool delivered_known = false;
        std::uint16_t delivered_end = 0;
    };

    group& slot_of(std::uint16_t sequence) { return slots_[(sequence >> 4) & (slot_count - 1)]; }
    group* other_slots() { return slots_ == slots_a_ ? slots_b_ : slots_a_; }
    // Puts a datagram in its group (`next`: it came as the stream's very next number); true when
    // the group changed so that it may be whole.
    bool insert(group& g, udp_packet* packet, bool early, bool next);
    static void release(group& g);
    static void release_all(group* slots);
    static bool full(const group& g) { return g.count >= udp::data_per_group; }
    // Whether a datagram numbered `sequence` came early for a stream (or run) whose newest is
    // `newest`: ahead of it, beyond its group and the next (datagrams of one group, or of two
    // paths' groups, cross a little; a datagram further ahead did not come with the stream: the
    // stream lost more, another path runs ahead, or a stranger sent it).
    static bool came_early(std::uint16_t newest, std::uint16_t sequence);
    // Whole, and with no early datagram ahead of the stream beside datagrams that came in line.
    bool ready(const group& g) const;
    static bool base_of(const group& g, std::uint16_t& out);
    static bool first_flag(const group& g);
    static bool last_flag(const group& g);
    static bool recover_group(group& g);
    // A datagram the window takes: into its group, and on to the sink with
    // its message when that completes. An early one moves not the newest.
    void take(udp_packet* packet, bool early);
    // The group of `sequence` may be whole: its message goes on if it completes.
    void complete(std::uint16_t sequence);
    // A datagram far from the stream: joins or opens a run on probation,
    // which `needed` datagrams in a row confirm.
    void hold(udp_packet* packet, std::uint32_t needed);
    static void close(probation& run);
    void close_probation();
    // The run is confirmed: the window is placed a few groups before it and
    // takes what it held; the place it leaves is kept aside.
    void jump(probation& run);
    // Whether the place a jump left would take a datagram numbered `sequence`.
    bool left_takes(std::uint16_t sequence) const;
    // The stream went on where it was: back to the place left, the new one discarded.
    void undo_jump();
    // The new place took enough: the place left is discarded.
    void settle_jump();
    void deliver(std::uint32_t first, std::uint32_t end);
    // What the stream sends in reorder_time_ns at its pace, at least `least`, within
    // longest_reorder.
    std::uint32_t swing_span(std::uint32_t least) const;
    void note_pace(std::int64_t arrived_ns);
    // A datagram at `position` came late: dropped, but not lost on its path.
    void credit_late(unsigned position);
    // The stream moved on to `sequence`, if it is the newest yet.
    void note_sent(std::uint16_t sequence);
    void send_account();
    void note(const char* text) {
        if (note_hook_) note_hook_(text);
    }

    buffer_destination_t* sink_;
    std::uint16_t base_ = 0;
    std::function<void(const char*)> note_hook_;
    // The newest sequence number of the stream's own numbering (once the window has a place:
    // until then, and after a silence, it has none), and the sequence numbers sent and those
    // of whole messages since the last account.
    bool newest_known_ = false;
    std::uint16_t newest_ = 0;
    // The last datagram taken in line (strays within the stream's next groups move the newest; the
    // sender's datagrams come one after another).
    bool in_line_known_ = false;
    std::uint16_t last_in_line_ = 0;
    // Whether the window's place is the stream's beyond doubt: it handed on a message since it was
    // placed (after a silence, or a jump), or took proven_after datagrams in line there.
    bool proven_ = false;
    std::uint32_t taken_in_line_ = 0;
    std::uint32_t sent_ = 0;
    std::uint32_t whole_ = 0;
    // What a jump ahead skipped: counted as sent once the new place hands on a message or the
    // jump stands, never when it is undone.
    std::uint32_t skipped_ = 0;
    // Two places on probation at most: where the stream went, and a stray.
    probation runs_[2];
    std::uint64_t runs_opened_ = 0;
    std::uint64_t runs_arrivals_ = 0;
    // The last sequence number of the last message handed on: none older is handed on after it,
    // until the sender goes back further than late datagrams come (or a reset).
    bool delivered_known_ = false;
    std::uint16_t delivered_end_ = 0;
    // The stream's pace (datagrams a second; 0 until measured, and where datagrams carry no arrival
    // time), and the datagrams of the period being measured.
    std::uint64_t pace_ = 0;
    std::uint32_t pace_count_ = 0;
    std::int64_t pace_since_ns_ = 0;
    // Numbers the newest passed at once whose datagrams may still come late, and late data
    // datagrams not yet counted as a group that came whole.
    std::uint32_t late_room_ = 0;
    std::uint32_t late_data_ = 0;
    left_place left_;
    group* slots_ = slots_a_;
    group slots_a_[slot_count];
    group slots_b_[slot_count];
};

}  // namespace QEL_multicast::details
