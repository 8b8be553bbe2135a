// Reassembly of received UDP datagrams into messages: groups of 15 data
// datagrams, one lost datagram per group rebuilt from parity, complete
// messages handed to the sink in sequence order. Latency wins over
// completeness: delivering a message discards every older incomplete one, and
// a datagram of an older message that arrives after a newer one was handed on
// is dropped, however far behind it is. What the sender sent and what of it
// arrived whole is accounted to the sink as the stream goes (silences aside).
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

    explicit udp_window(buffer_destination_t* sink) : sink_(sink) {}
    ~udp_window() { reset_window(0); }
    udp_window(const udp_window&) = delete;
    udp_window& operator=(const udp_window&) = delete;

    // Takes ownership of a data or parity datagram (flags below 4); what the
    // format forbids is dropped here.
    void add_packet(udp_packet* packet);
    // Discards everything held; base becomes value.
    void reset_window(std::uint32_t value);
    // Discards the k oldest groups and moves base past them.
    void advance_window(std::uint32_t k);
    // After a silence: discards everything held, and the next data or parity
    // datagram re-bases the window a few groups before its own, wherever that
    // is (a sender may have started again). Only those move it: a hello
    // carries the fixed sequence 0x8000, unrelated to the data that follows.
    // The account starts again from that datagram too.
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

    group& slot_of(std::uint16_t sequence) { return slots_[(sequence >> 4) & (slot_count - 1)]; }
    static bool insert(group& g, udp_packet* packet);
    static void release(group& g);
    static bool full(const group& g) { return g.count >= udp::data_per_group; }
    static bool base_of(const group& g, std::uint16_t& out);
    static bool first_flag(const group& g);
    static bool last_flag(const group& g);
    static bool recover_group(group& g);
    void deliver(std::uint32_t first, std::uint32_t end);
    // The stream moved on to `sequence`, if it is the newest yet.
    void note_sent(std::uint16_t sequence);
    void send_account();
    void note(const char* text) {
        if (note_hook_) note_hook_(text);
    }

    buffer_destination_t* sink_;
    std::uint16_t base_ = 0;
    bool resuming_ = false;
    // Whether the window has moved past a message since it started (or
    // resumed after a silence). Until then a datagram far from the base
    // re-bases it, in either direction: the stream may be joined anywhere.
    // From then on the base only moves forward.
    bool moved_on_ = false;
    std::function<void(const char*)> note_hook_;
    // The newest sequence number seen (once one was), and the sequence numbers sent and those of
    // whole messages since the last account.
    bool newest_known_ = false;
    std::uint16_t newest_ = 0;
    std::uint32_t sent_ = 0;
    std::uint32_t whole_ = 0;
    group slots_[slot_count];
};

}  // namespace QEL_multicast::details
