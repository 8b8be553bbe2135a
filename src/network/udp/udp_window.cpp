// Group slots, the moving window over them, parity recovery and delivery.
#include "network/udp/udp_window.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "network/scramble.h"

namespace QEL_multicast::details {

namespace {

recycle_pool& packet_pool_instance() {
    static recycle_pool pool;
    return pool;
}

[[maybe_unused]] const bool packet_pool_ready = (packet_pool_instance(), true);

// Seven groups of room before the first datagram of a new place (after a
// silence, or a confirmed jump), for its message's earlier datagrams that
// arrive late.
constexpr std::uint16_t resume_margin = 7 * 16;

constexpr std::uint32_t parity_overhead = udp::header_size + 4;  // the rebuilt header and the total

std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Flags a data datagram may carry at its position: first only on position 0,
// last only on position 14.
bool flags_fit_position(std::uint8_t flags, unsigned position) {
    if (flags & ~(udp::flag_first | udp::flag_last)) return false;
    if ((flags & udp::flag_first) && position != 0) return false;
    if ((flags & udp::flag_last) && position != udp::data_per_group - 1) return false;
    return true;
}

}  // namespace

recycle_pool& udp_packet_pool() { return packet_pool_instance(); }

void udp_packet_pool_join() { udp_packet_pool().user_count.fetch_add(1, std::memory_order_acq_rel); }

void udp_packet_pool_leave() {
    if (udp_packet_pool().user_count.fetch_sub(1, std::memory_order_acq_rel) == 1) udp_packet_pool().drain();
}

udp_packet* udp_packet_alloc() {
    void* block = udp_packet_pool().acquire(sizeof(udp_packet), alignof(udp_packet));
    auto* packet = new (block) udp_packet;
    packet->length = 0;
    packet->source = asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
    return packet;
}

void udp_packet_free(udp_packet* packet) noexcept { udp_packet_pool().release(packet); }

bool udp_window::insert(group& g, udp_packet* packet) {
    udp_packet*& place = g.packets[udp::group_position(packet->sequence())];
    if (place != nullptr) {
        udp_packet_free(packet);
        return false;
    }
    place = packet;
    return ++g.count == udp::data_per_group;
}

void udp_window::release(group& g) {
    for (udp_packet*& p : g.packets) {
        if (p != nullptr) udp_packet_free(p);
        p = nullptr;
    }
    g.count = 0;
    g.start = unknown_start;
}

bool udp_window::base_of(const group& g, std::uint16_t& out) {
    const udp_packet* p = g.packets[0] != nullptr ? g.packets[0] : g.packets[1];
    if (p == nullptr) return false;
    out = udp::group_base(p->sequence());
    return true;
}

bool udp_window::first_flag(const group& g) {
    const udp_packet* p = g.packets[0] != nullptr ? g.packets[0] : g.packets[udp::parity_position];
    return p != nullptr && (p->flags() & udp::flag_first);
}

bool udp_window::last_flag(const group& g) {
    const udp_packet* p = g.packets[14] != nullptr ? g.packets[14] : g.packets[udp::parity_position];
    return p != nullptr && (p->flags() & udp::flag_last);
}

void udp_window::reset_window(std::uint32_t value) {
    for (group& g : slots_) release(g);
    close_probation();
    base_ = static_cast<std::uint16_t>(value);
}

void udp_window::resume_after_silence() {
    reset_window(base_);
    // What the sender sent while nothing came is not accounted: a silence is a paused sender or a
    // path that stopped, which the owner judges by time.
    newest_known_ = false;
}

void udp_window::advance_window(std::uint32_t k) {
    const std::uint32_t first = (base_ >> 4) & (slot_count - 1);
    for (std::uint32_t i = 0; i < k && i < slot_count; ++i) release(slots_[(first + i) & (slot_count - 1)]);
    base_ = static_cast<std::uint16_t>(base_ + 16 * k);
}

void udp_window::add_packet(udp_packet* packet) {
    const std::uint16_t sequence = packet->sequence();
    const unsigned position = udp::group_position(sequence);
    const std::uint8_t flags = packet->flags();
    // Refuse what no sender writes, before it can reach the recovery arithmetic.
    const bool acceptable = position == udp::parity_position
                                ? (flags & ~(udp::flag_first | udp::flag_last)) == 0 &&
                                      packet->length >= parity_overhead &&
                                      packet->length <= parity_overhead + udp::max_payload
                                : packet->length <= udp::max_payload && flags_fit_position(flags, position);
    if (!acceptable) {
        udp_packet_free(packet);
        return;
    }
    // No place yet (or none since a silence): the stream may be anywhere, and
    // one datagram does not say where.
    if (!newest_known_) {
        hold(packet, confirm_ahead);
        return;
    }

    const auto beyond_newest = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - newest_));
    if (beyond_newest > static_cast<int>(reorder_span)) {
        note("Far datagram held on probation.");
        hold(packet, confirm_ahead);
        return;
    }
    const std::uint16_t ahead = static_cast<std::uint16_t>(sequence - base_);
    if (ahead >= span) {
        if (ahead > 65407) {  // a late datagram, at most 128 behind
            udp_packet_free(packet);
            return;
        }
        // Behind the base, that is older than a message already handed on (or
        // than the place a confirmed run gave): a datagram that took a slower
        // path, which would hand its message on after the newer one; unless
        // many in a row say that the sender went back.
        if (beyond_newest <= 0) {
            note("Late datagram of an older message.");
            hold(packet, confirm_behind);
            return;
        }
    }
    // A datagram of the stream: whatever was on probation was not where it went.
    close_probation();
    take(packet);
}

void udp_window::hold(udp_packet* packet, std::uint32_t needed) {
    const std::uint16_t sequence = packet->sequence();
    probation* run = nullptr;
    for (probation& r : runs_) {
        const auto from_first = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - r.first));
        if (r.open && from_first >= -static_cast<int>(reorder_span) && from_first <= static_cast<int>(reorder_span))
            run = &r;
    }
    if (run == nullptr) {
        // A new place: it takes a free slot, or the one of the run with fewer
        // datagrams (the older of two alike), so that a stranger's stray
        // neither keeps a restarted sender out nor wipes out its run.
        run = &runs_[0];
        for (probation& r : runs_)
            if (!r.open ||
                (run->open && (r.members < run->members || (r.members == run->members && r.opened < run->opened))))
                run = &r;
        close(*run);
        run->open = true;
        run->opened = ++runs_opened_;
        run->first = sequence;
        run->lowest = sequence;
        run->needed = needed;
    } else if (static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - run->lowest)) < 0) {
        run->lowest = sequence;
    }
    ++run->members;
    const bool kept = run->held_count < confirm_ahead;
    if (kept) run->held[run->held_count++] = packet;
    if (run->members < run->needed) {
        if (!kept) udp_packet_free(packet);
        return;
    }
    jump(*run);
    if (!kept) take(packet);
}

void udp_window::close(probation& run) {
    for (std::uint32_t i = 0; i < run.held_count; ++i) udp_packet_free(run.held[i]);
    run = probation{};
}

void udp_window::close_probation() {
    for (probation& run : runs_)
        if (run.open) close(run);
}

void udp_window::jump(probation& run) {
    assert(run.open && run.held_count > 0 && "a run holds its first datagram");
    udp_packet* held[confirm_ahead];
    const std::uint32_t count = run.held_count;
    std::copy(run.held, run.held + count, held);
    const std::uint16_t lowest = run.lowest;
    run.held_count = 0;
    note("Resync with signal.");
    // A sender that went back starts its account again; a jump ahead counts
    // what it skipped as sent, as a gap within the stream would.
    if (newest_known_ && static_cast<std::int16_t>(static_cast<std::uint16_t>(held[0]->sequence() - newest_)) < 0)
        newest_known_ = false;
    // What the window holds belongs to the stream it left, and so does the
    // other run.
    reset_window(static_cast<std::uint16_t>(udp::group_base(lowest) - resume_margin));
    for (std::uint32_t i = 0; i < count; ++i) take(held[i]);
}

void udp_window::take(udp_packet* packet) {
    const std::uint16_t sequence = packet->sequence();
    note_sent(sequence);
    const std::uint16_t ahead = static_cast<std::uint16_t>(sequence - base_);
    if (ahead >= span) {
        // Just ahead of the newest and past the window's end: the stream runs
        // on while its oldest messages stay incomplete.
        note("Forward shift signal.");
        advance_window(ahead / 16 - (slot_count - 1));
    }

    group& slot = slot_of(sequence);
    if (!insert(slot, packet)) return;

    std::uint16_t last = udp::group_base(sequence);
    std::uint32_t start;
    if (first_flag(slot)) {
        slot.start = last;
        start = last;
    } else {
        // The message began outside the window: it can never complete.
        if (last == base_) return;
        start = slot_of(static_cast<std::uint16_t>(last - 16)).start;
        slot.start = start;
        if (start == unknown_start) return;
    }

    // Later groups that completed before this one are linked to the message now.
    for (std::uint32_t steps = 0; !last_flag(slot_of(last)); ++steps) {
        if (steps >= slot_count) return;
        const auto next = static_cast<std::uint16_t>(last + 16);
        group& n = slot_of(next);
        std::uint16_t n_base = 0;
        if (!full(n) || !base_of(n, n_base) || n_base != next || n.start != unknown_start) return;
        n.start = start;
        last = next;
    }

    const std::uint32_t first = static_cast<std::uint16_t>(start - base_) / 16;
    const std::uint32_t end = static_cast<std::uint16_t>(last - base_) / 16 + 1;
    if (first != 0) note("Likely packet drop.");
    if (first < slot_count && first < end) deliver(first, end);
    advance_window(end);
    send_account();
}

void udp_window::note_sent(std::uint16_t sequence) {
    const auto ahead = static_cast<std::uint16_t>(sequence - newest_);
    // A repeat, or a datagram a little older than the newest: counted when the newest passed it.
    if (newest_known_ && (ahead == 0 || ahead > 65536 - restart_distance)) return;
    // The first datagram, or a sender that started its numbers again far away: what came before
    // it is unknown.
    if (newest_known_ && ahead < restart_distance) sent_ += ahead;
    newest_known_ = true;
    newest_ = sequence;
    if (sent_ >= account_every) send_account();
}

void udp_window::send_account() {
    if (sent_ == 0 && whole_ == 0) return;
    const std::uint32_t sent = sent_;
    const std::uint32_t whole = whole_;
    sent_ = 0;
    whole_ = 0;
    // A sink that throws loses the account, nothing else.
    try {
        sink_->account(sent, whole);
    } catch (...) {}
}

bool udp_window::recover_group(group& g) {
    udp_packet* parity = g.packets[udp::parity_position];
    int missing = -1;
    for (unsigned p = 0; p < udp::data_per_group; ++p) {
        if (g.packets[p] != nullptr) continue;
        if (missing >= 0) return false;
        missing = static_cast<int>(p);
    }
    if (missing < 0) return true;  // a parity datagram beside 15 data datagrams is not needed
    if (parity == nullptr) return false;

    // The parity must cover every datagram of the group: its XOR block is as
    // long as the longest header + payload, so nothing is read or written past it.
    const std::uint32_t widest = parity->length - parity_overhead;
    std::uint32_t remaining = read_u32(parity->data + 3 + parity->length);
    const std::uint8_t parity_flags = parity->flags();
    const std::uint32_t stream_id = parity->stream_id();
    std::uint16_t base = 0;
    for (unsigned p = 0; p < udp::data_per_group; ++p) {
        const udp_packet* d = g.packets[p];
        if (d == nullptr) continue;
        if (d->length > widest) return false;
        base = udp::group_base(d->sequence());
    }
    for (unsigned p = 0; p < udp::data_per_group; ++p) {
        const udp_packet* d = g.packets[p];
        if (d == nullptr) continue;
        qel::reference::scramble_xor(parity->data + udp::header_size, d->data, udp::header_size + d->length);
        remaining -= d->length;
    }
    if (remaining > widest) return false;

    std::memmove(parity->data, parity->data + udp::header_size, udp::header_size + remaining);
    parity->length = remaining;
    // The rebuilt header must be the one that belongs here, and agree with the
    // flags the group was already judged by.
    const auto position = static_cast<unsigned>(missing);
    const std::uint8_t flags = parity->flags();
    if (parity->sequence() != base + position || parity->stream_id() != stream_id ||
        !flags_fit_position(flags, position))
        return false;
    if (position == 0 && (flags & udp::flag_first) != (parity_flags & udp::flag_first)) return false;
    if (position == 14 && (flags & udp::flag_last) != (parity_flags & udp::flag_last)) return false;
    g.packets[position] = parity;
    g.packets[udp::parity_position] = nullptr;
    return true;
}

void udp_window::deliver(std::uint32_t first, std::uint32_t end) {
    const std::uint32_t base_slot = base_ >> 4;
    std::uint64_t total = 0;
    std::uint32_t previous_first = 0;
    for (std::uint32_t i = first; i < end; ++i) {
        group& g = slots_[(base_slot + i) & (slot_count - 1)];
        if (!recover_group(g)) {
            note("Packet error detected (serious problem).");
            return;
        }
        // Lengths never grow within a message: each group's first datagram is no
        // longer than the previous group's, and lengths fall within a group.
        std::uint32_t limit = i == first ? g.packets[0]->length : previous_first;
        previous_first = g.packets[0]->length;
        for (unsigned p = 0; p < udp::data_per_group; ++p) {
            const std::uint32_t length = g.packets[p]->length;
            if (length > limit) {
                note("Packet error detected (serious problem).");
                return;
            }
            limit = length;
            total += length;
        }
    }
    // Whole on the way, whatever the sink makes of it.
    whole_ += (end - first) * static_cast<std::uint32_t>(udp::sequences_per_group);
    qel::receive_sink::deliver(*sink_, total, [&](auto&& feed) {
        for (std::uint32_t i = first; i < end; ++i) {
            group& g = slots_[(base_slot + i) & (slot_count - 1)];
            for (unsigned p = 0; p < udp::data_per_group; ++p) {
                if (!feed(g.packets[p]->payload(), g.packets[p]->length)) {
                    note("Packet error detected (serious problem).");
                    return false;
                }
            }
        }
        return true;
    });
}

}  // namespace QEL_multicast::details
