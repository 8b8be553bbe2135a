// Reassembly of received UDP datagrams into messages: groups of 15 data
// datagrams, one lost datagram per group rebuilt from parity, complete
// messages handed to the sink in sequence order. Latency wins over
// completeness: delivering a message discards every older incomplete one, and
// a datagram of an older message that arrives after a newer one was handed on
// is dropped, however far behind it is (unless so many follow it in a row that
// the sender went back, below). What the sender sent and what of it arrived
// whole is accounted to the sink as the stream goes (silences aside).
//
// Datagrams carry the stream's id in clear, so anyone who sees the stream can
// send datagrams of it. None of them moves the window far by itself: a
// datagram far from the stream (beyond the reorder span ahead of its newest
// sequence number, or behind the window) is held on probation, and the window
// jumps to it only once datagrams that follow it confirm the jump, datagrams
// of its own neighbourhood in a row, with none of the stream between them.
// A sender that started its numbering again, or a stream that comes back
// after a loss longer than the reorder span, is so followed within a few
// datagrams; a stranger's odd datagram is dropped at the stream's next one.
//
//   window state   what it takes                       what ends it
//   placeless      nothing: every datagram goes to      a run of confirm_ahead: placed
//                  a run on probation                   there (a few groups before it)
//   placed         datagrams in the window, and those   a run confirmed: placed there;
//                  up to the reorder span ahead of the  resume_after_silence: placeless
//                  newest (the window shifts for them)
//
//   run (two at most)  open while                           confirmed by
//   ahead              no datagram the window takes comes   confirm_ahead of its datagrams
//                      between its datagrams, and no far    in a row (held, then handed to
//                      datagram of a third place takes its  the window in arrival order)
//                      slot (the run with fewer gives way)
//   behind the window  the same                             confirm_behind in a row
//
// A run behind the window needs many more: a message that took a slower path
// also arrives behind the window, and must not be handed on after a newer one.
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
    // How far ahead of the newest sequence number a datagram is taken at once: far more than
    // paths of alike round trips reorder or a burst of loss skips (64 groups, a sixth of a
    // second of a 1080p60 stream), little enough that a stranger's datagram within it moves the
    // newest a little only.
    static constexpr std::uint32_t reorder_span = 1024;
    // Datagrams in a row that confirm a jump ahead (or a place after a silence): more than a
    // stranger slips between two datagrams of a stream, fewer than one group.
    static constexpr std::uint32_t confirm_ahead = 8;
    // Datagrams in a row that confirm a jump behind the window: more than a slower path
    // brings of older messages between two datagrams of the stream (a few pictures' worth),
    // a tenth of a second of a 1080p60 stream.
    static constexpr std::uint32_t confirm_behind = 512;

    explicit udp_window(buffer_destination_t* sink) : sink_(sink) {}
    ~udp_window() { reset_window(0); }
    udp_window(const udp_window&) = delete;
    udp_window& operator=(const udp_window&) = delete;

    // Takes ownership of a data or parity datagram (flags below 4); what the
    // format forbids is dropped here.
    void add_packet(udp_packet* packet);
    // Discards everything held, the run on probation too; base becomes value.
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

    std::uint16_t base() const { return base_; }

    // Notes about drops and resynchronisation; nothing listens by default.
    void set_note_hook(std::function<void(const char*)> hook) { note_hook_ = std::move(hook); }

  private:
    struct group {
        std::uint32_t start = unknown_start;
        std::uint32_t count = 0;
        udp_packet* packets[udp::sequences_per_group] = {};
    };

    // Datagrams far from the stream that may be where it went. Its datagrams lie within the
    // reorder span of its first; the first confirm_ahead of them are kept.
    struct probation {
        bool open = false;
        // When it opened, counted over the window's runs.
        std::uint64_t opened = 0;
        std::uint16_t first = 0;
        std::uint16_t lowest = 0;
        std::uint32_t needed = 0;
        std::uint32_t members = 0;
        std::uint32_t held_count = 0;
        udp_packet* held[confirm_ahead] = {};
    };

    group& slot_of(std::uint16_t sequence) { return slots_[(sequence >> 4) & (slot_count - 1)]; }
    static bool insert(group& g, udp_packet* packet);
    static void release(group& g);
    static bool full(const group& g) { return g.count >= udp::data_per_group; }
    static bool base_of(const group& g, std::uint16_t& out);
    static bool first_flag(const group& g);
    static bool last_flag(const group& g);
    static bool recover_group(group& g);
    // A datagram the window takes: into its group, and on to the sink with
    // its message when that completes.
    void take(udp_packet* packet);
    // A datagram far from the stream: joins or opens a run on probation,
    // which `needed` datagrams in a row confirm.
    void hold(udp_packet* packet, std::uint32_t needed);
    static void close(probation& run);
    void close_probation();
    // The run is confirmed: the window is placed a few groups before it and
    // takes what it held.
    void jump(probation& run);
    void deliver(std::uint32_t first, std::uint32_t end);
    // The stream moved on to `sequence`, if it is the newest yet.
    void note_sent(std::uint16_t sequence);
    void send_account();
    void note(const char* text) {
        if (note_hook_) note_hook_(text);
    }

    buffer_destination_t* sink_;
    std::uint16_t base_ = 0;
    std::function<void(const char*)> note_hook_;
    // The newest sequence number the window took (once it took one: until
    // then, and after a silence, it has no place), and the sequence numbers
    // sent and those of whole messages since the last account.
    bool newest_known_ = false;
    std::uint16_t newest_ = 0;
    std::uint32_t sent_ = 0;
    std::uint32_t whole_ = 0;
    // Two places on probation at most: where the stream went, and a stray.
    probation runs_[2];
    std::uint64_t runs_opened_ = 0;
    group slots_[slot_count];
};

}  // namespace QEL_multicast::details
