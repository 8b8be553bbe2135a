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
    packet->only_if_it_continues = false;
    packet->arrived_ns = 0;
    return packet;
}

void udp_packet_free(udp_packet* packet) noexcept { udp_packet_pool().release(packet); }

namespace {

bool same_datagram(const udp_packet& a, const udp_packet& b) {
    return a.length == b.length && std::memcmp(a.data, b.data, udp::header_size + a.length) == 0;
}

// Signed distance from `from` to `to` in the circular sequence space.
int distance(std::uint16_t from, std::uint16_t to) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

}  // namespace

bool udp_window::came_early(std::uint16_t newest, std::uint16_t sequence) {
    return distance(newest, sequence) > 0 &&
           static_cast<std::uint16_t>(udp::group_base(sequence) - udp::group_base(newest)) > udp::sequences_per_group;
}

bool udp_window::insert(group& g, udp_packet* packet, bool early, bool next) {
    const unsigned position = udp::group_position(packet->sequence());
    const auto bit = static_cast<std::uint16_t>(1u << position);
    udp_packet*& place = g.packets[position];
    if ((g.contested & bit) != 0) {
        udp_packet_free(packet);
        return false;
    }
    // How much a datagram is believed the sender's: one from another address than the sender's
    // least, then one that came early, then one that came in line, then one that came as the
    // stream's very next number.
    const auto rank_of = [](bool foreign, bool came_early, bool came_next) {
        return foreign ? 0 : came_early ? 1 : came_next ? 3 : 2;
    };
    const bool foreign = packet->only_if_it_continues;
    next = next && !foreign && !early;
    const auto mark = [&] {
        g.early = static_cast<std::uint16_t>(early ? g.early | bit : g.early & ~bit);
        g.foreign = static_cast<std::uint16_t>(foreign ? g.foreign | bit : g.foreign & ~bit);
        g.next = static_cast<std::uint16_t>(next ? g.next | bit : g.next & ~bit);
    };
    if (place == nullptr) {
        // A free position's marks are clear.
        place = packet;
        mark();
        return ++g.count >= udp::data_per_group;
    }
    // The same number again: the network's copy, or a datagram no sender wrote.
    if (same_datagram(*place, *packet)) {
        udp_packet_free(packet);
        return false;
    }
    const int held_rank = rank_of((g.foreign & bit) != 0, (g.early & bit) != 0, (g.next & bit) != 0);
    int rank = rank_of(foreign, early, next);
    // One in line after one that came next may be the sender's own, late on its path (a stray
    // beat it to the number): nothing tells them apart.
    if (held_rank == 3 && rank == 2) rank = 3;
    if (rank < held_rank) {
        udp_packet_free(packet);
        return false;
    }
    if (rank > held_rank) {
        note("Datagram replaced by the stream's.");
        udp_packet_free(place);
        place = packet;
        mark();
        return full(g);
    }
    // Nothing tells which is the sender's: neither goes on. Where neither came in line from the
    // sender's address, the sender's own may still come and take the place.
    note("Datagram contested.");
    udp_packet_free(place);
    udp_packet_free(packet);
    place = nullptr;
    --g.count;
    g.early = static_cast<std::uint16_t>(g.early & ~bit);
    g.foreign = static_cast<std::uint16_t>(g.foreign & ~bit);
    g.next = static_cast<std::uint16_t>(g.next & ~bit);
    if (rank >= 2) g.contested |= bit;
    return false;
}

void udp_window::release(group& g) {
    for (udp_packet*& p : g.packets) {
        if (p != nullptr) udp_packet_free(p);
        p = nullptr;
    }
    g.count = 0;
    g.start = unknown_start;
    g.early = 0;
    g.foreign = 0;
    g.next = 0;
    g.contested = 0;
}

void udp_window::release_all(group* slots) {
    for (std::uint32_t i = 0; i < slot_count; ++i) release(slots[i]);
}

bool udp_window::ready(const group& g) const {
    if (!full(g)) return false;
    if (g.early == 0) return true;
    std::uint16_t held = 0;
    std::uint16_t base = 0;
    for (unsigned p = 0; p < udp::sequences_per_group; ++p) {
        if (g.packets[p] == nullptr) continue;
        held = static_cast<std::uint16_t>(held | (1u << p));
        base = udp::group_base(g.packets[p]->sequence());
    }
    // Beside 15 data datagrams a parity datagram is not used.
    constexpr std::uint16_t data_positions = (1u << udp::data_per_group) - 1;
    if ((held & data_positions) == data_positions) held = data_positions;
    const auto early = static_cast<std::uint16_t>(g.early & held);
    if (early == 0) return true;
    // A group of early datagrams alone: the stream ran ahead (a burst of loss, a faster path).
    if (early == held) return true;
    // Early datagrams beside datagrams that came in line: whole once the stream passed them.
    unsigned highest_early = 0;
    for (unsigned p = 0; p < udp::sequences_per_group; ++p)
        if ((early & (1u << p)) != 0) highest_early = p;
    return newest_known_ && distance(newest_, static_cast<std::uint16_t>(base + highest_early)) <= 0;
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
    release_all(slots_a_);
    release_all(slots_b_);
    slots_ = slots_a_;
    left_ = left_place{};
    skipped_ = 0;
    close_probation();
    base_ = static_cast<std::uint16_t>(value);
    in_line_known_ = false;
    delivered_known_ = false;
    late_room_ = 0;
}

void udp_window::resume_after_silence() {
    const bool delivered_known = delivered_known_;
    reset_window(base_);
    // What the sender sent while nothing came is not accounted: a silence is a paused sender or a
    // path that stopped, which the owner judges by time.
    newest_known_ = false;
    // A silence is no new numbering: what comes after it is not handed on before what came
    // before (a new place far behind is, below).
    delivered_known_ = delivered_known;
    pace_since_ns_ = 0;
}

bool udp_window::continues(std::uint16_t sequence) const {
    // Ahead, the next group or two only: each datagram so taken moves the newest, and a stranger
    // elsewhere must not walk it away in long strides.
    const auto in_line_with = [sequence](std::uint16_t newest) {
        const int d = distance(newest, sequence);
        return d >= -static_cast<int>(behind_span) && d <= static_cast<int>(2 * udp::sequences_per_group);
    };
    if (newest_known_ && in_line_with(newest_)) return true;
    // Where strays confirmed a jump, the sender's numbering going on at the place left undoes it,
    // from whichever of its addresses it comes.
    return left_.held && in_line_with(left_.newest);
}

std::uint32_t udp_window::swing_span(std::uint32_t least) const {
    const std::uint64_t at_pace =
        pace_ * udp::sequences_per_group / udp::data_per_group * reorder_time_ns / 1'000'000'000;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(at_pace, least, longest_reorder));
}

void udp_window::note_pace(std::int64_t arrived_ns) {
    if (arrived_ns == 0) return;
    ++pace_count_;
    if (pace_since_ns_ == 0 || arrived_ns < pace_since_ns_) {
        pace_since_ns_ = arrived_ns;
        pace_count_ = 0;
        return;
    }
    const std::int64_t elapsed = arrived_ns - pace_since_ns_;
    if (elapsed < pace_period_ns) return;
    const auto measured = static_cast<std::uint64_t>(pace_count_) * 1'000'000'000 / static_cast<std::uint64_t>(elapsed);
    // Up at once, down a quarter a period: a pause between pictures, or a still source that sends
    // now and then, narrows the spans slowly.
    pace_ = std::max(measured, pace_ - pace_ / 4);
    pace_count_ = 0;
    pace_since_ns_ = arrived_ns;
}

void udp_window::credit_late(unsigned position) {
    // A datagram that came after a newer message was handed on arrived all the same: the path did
    // not lose it, it was late. Its numbers were accounted as sent when the newest passed them;
    // a group's worth of such datagrams counts as a group that came whole, up to the numbers the
    // newest passed at once.
    if (position == udp::parity_position || late_room_ < udp::sequences_per_group) return;
    if (++late_data_ < udp::data_per_group) return;
    late_data_ = 0;
    late_room_ -= udp::sequences_per_group;
    whole_ += udp::sequences_per_group;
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
    note_pace(packet->arrived_ns);
    // No place yet (or none since a silence): the stream may be anywhere, and
    // one datagram does not say where.
    if (!newest_known_) {
        hold(packet, confirm_ahead);
        return;
    }

    const int beyond_newest = distance(newest_, sequence);
    const std::uint16_t ahead = static_cast<std::uint16_t>(sequence - base_);
    const bool far_ahead = beyond_newest > static_cast<int>(swing_span(reorder_span));
    // Within what the stream sends in a swing of its path's delay behind the base of a proven
    // place: late for it, the sender's own. Behind one not proven, the stream may be where it
    // goes (a burst of strays placed the window).
    const bool late = proven_ && ahead >= span && ahead >= 65536 - swing_span(behind_span);
    const bool behind = ahead >= span && !late && beyond_newest <= 0;
    if ((far_ahead || behind) && left_.held && left_takes(sequence)) {
        // The sender's numbering goes on where the window was: what confirmed the jump was not it.
        undo_jump();
        add_packet(packet);
        return;
    }
    if (far_ahead) {
        note("Far datagram held on probation.");
        hold(packet, confirm_ahead);
        return;
    }
    if (late) {
        credit_late(position);
        udp_packet_free(packet);
        return;
    }
    if (behind) {
        // Behind the base, that is older than a message already handed on (or
        // than the place a confirmed run gave): a datagram that took a slower
        // path, which would hand its message on after the newer one; unless
        // many in a row say that the sender went back.
        note("Late datagram of an older message.");
        // Where the place is not proven (a few datagrams gave it, after a silence or a jump),
        // nothing can be handed on out of order: a few in a row place the window there.
        hold(packet, proven_ ? confirm_behind : confirm_ahead);
        return;
    }
    const bool early = came_early(newest_, sequence);
    if (early && ahead >= span) {
        // Only the stream's own numbering pushes its oldest messages out.
        hold(packet, confirm_ahead);
        return;
    }
    // A datagram of the stream: whatever was on probation was not where it went. One that came
    // early says nothing of where the stream is.
    if (!early) close_probation();
    take(packet, early);
}

void udp_window::hold(udp_packet* packet, std::uint32_t needed) {
    const std::uint16_t sequence = packet->sequence();
    // The run it goes on with: of those whose last datagram it follows in line, the closest, then
    // the one with more datagrams, then the one whose last came later. Runs are told apart by
    // their numbering alone: where the stream comes to numbers a strangers' run holds, its
    // datagrams go on with its own run, not with the strangers'.
    probation* run = nullptr;
    int run_after = 0;
    for (probation& r : runs_) {
        if (!r.open) continue;
        const int after = distance(r.last, sequence);
        if (after <= 0 || came_early(r.last, sequence)) continue;
        if (run != nullptr && (after > run_after ||
                               (after == run_after && (r.members < run->members ||
                                                       (r.members == run->members && r.last_came < run->last_came)))))
            continue;
        run = &r;
        run_after = after;
    }
    if (run == nullptr) {
        // Not in line with a run. The same number as one a run holds: the network's copy; else
        // one that went on with its run is believed over one that does not. Where the one held
        // did not either (the run's first), nothing tells yet which is the sender's: this one
        // opens a run of its own, and the one that the datagrams after them go on with is
        // confirmed.
        bool twin = false;
        for (probation& r : runs_) {
            if (!r.open) continue;
            for (std::uint32_t i = 0; i < r.held_count; ++i) {
                if (r.held[i]->sequence() != sequence) continue;
                if (same_datagram(*r.held[i], *packet) || !r.early[i]) {
                    udp_packet_free(packet);
                    return;
                }
                twin = true;
            }
        }
        // Else a datagram of a run's place that came out of order joins it.
        if (!twin) {
            for (probation& r : runs_) {
                const int from_first = distance(r.first, sequence);
                if (r.open && from_first >= -static_cast<int>(reorder_span) &&
                    from_first <= static_cast<int>(reorder_span))
                    run = &r;
            }
        }
    }
    if (run == nullptr) {
        // A new place: it takes a free slot, or the one of the run with fewer datagrams (the
        // older of two alike), so that a stranger's stray neither keeps a restarted sender out
        // nor wipes out its run.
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
    }
    if (distance(run->lowest, sequence) < 0) run->lowest = sequence;
    const bool in_line = run_after > 0;
    if (in_line) {
        // One that goes on with the run in place of one at its number that did not (a stray
        // there first, which the run's datagrams before this one came around).
        for (std::uint32_t i = 0; i < run->held_count; ++i) {
            if (run->held[i]->sequence() != sequence) continue;
            udp_packet_free(run->held[i]);
            run->held[i] = packet;
            run->early[i] = false;
            run->last = sequence;
            run->last_came = ++runs_arrivals_;
            return;
        }
    }
    run->last = sequence;
    run->last_came = ++runs_arrivals_;
    ++run->members;
    const bool kept = run->held_count < confirm_ahead;
    if (kept) {
        run->early[run->held_count] = !in_line;
        run->held[run->held_count++] = packet;
    }
    if (run->members < run->needed) {
        if (!kept) udp_packet_free(packet);
        return;
    }
    jump(*run);
    if (!kept) take(packet, came_early(newest_, sequence));
}

void udp_window::close(probation& run) {
    for (std::uint32_t i = 0; i < run.held_count; ++i) udp_packet_free(run.held[i]);
    run = probation{};
}

void udp_window::close_probation() {
    for (probation& run : runs_)
        if (run.open) close(run);
}

bool udp_window::left_takes(std::uint16_t sequence) const {
    return static_cast<std::uint16_t>(sequence - left_.base) < span &&
           distance(left_.newest, sequence) <= static_cast<int>(swing_span(reorder_span));
}

void udp_window::jump(probation& run) {
    assert(run.open && run.held_count > 0 && "a run holds its first datagram");
    // In sequence order, so that the datagrams in line place the stream's newest, and one that
    // lies beyond the rest (a stray where the stream goes) is taken as early.
    udp_packet* held[confirm_ahead];
    const std::uint32_t count = run.held_count;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Insertion: a handful at most.
        std::uint32_t at = i;
        const int key = distance(run.first, run.held[i]->sequence());
        for (; at > 0 && distance(run.first, held[at - 1]->sequence()) > key; --at) held[at] = held[at - 1];
        held[at] = run.held[i];
    }
    const std::uint16_t lowest = run.lowest;
    run.held_count = 0;
    note("Resync with signal.");
    if (left_.held) {
        // A jump from a place not yet proven: the place left before it stays aside, and what
        // the unproven one counted since its last message is not the sender's.
        sent_ = 0;
        whole_ = 0;
        release_all(slots_);
    } else if (newest_known_ && proven_) {
        // The account so far belongs to the place left.
        send_account();
        left_ = left_place{true, base_, newest_, proven_, 0, delivered_known_, delivered_end_};
        slots_ = other_slots();
        release_all(slots_);
    } else {
        send_account();
        release_all(slots_);
    }
    // A new place behind what was handed on, further than late datagrams come: the sender went
    // back (it started its numbering again), and what it hands on is in order from there.
    if (delivered_known_) {
        const int from_delivered = distance(delivered_end_, lowest);
        if (from_delivered <= 0 && -from_delivered > static_cast<int>(swing_span(behind_span)))
            delivered_known_ = false;
    }
    late_room_ = 0;
    left_.taken = 0;
    // A jump ahead counts what it skipped as sent, as a gap within the stream would, once it
    // stands; a sender that went back (or started again far away) starts its account again.
    skipped_ = 0;
    if (left_.held) {
        const auto skip = static_cast<std::uint16_t>(lowest - left_.newest);
        if (skip < restart_distance) skipped_ = skip;
    }
    close_probation();
    base_ = static_cast<std::uint16_t>(udp::group_base(lowest) - resume_margin);
    newest_known_ = false;
    in_line_known_ = false;
    proven_ = false;
    taken_in_line_ = 0;
    for (std::uint32_t i = 0; i < count; ++i) take(held[i], newest_known_ && came_early(newest_, held[i]->sequence()));
}

void udp_window::undo_jump() {
    assert(left_.held && "only a jump is undone");
    note("Jump undone: the stream went on where it was.");
    release_all(slots_);
    slots_ = other_slots();
    base_ = left_.base;
    newest_ = left_.newest;
    newest_known_ = true;
    in_line_known_ = false;
    proven_ = left_.proven;
    delivered_known_ = left_.delivered_known;
    delivered_end_ = left_.delivered_end;
    left_ = left_place{};
    // What the new place counted is not the sender's.
    skipped_ = 0;
    sent_ = 0;
    whole_ = 0;
    close_probation();
}

void udp_window::settle_jump() {
    release_all(other_slots());
    left_ = left_place{};
    sent_ += skipped_;
    skipped_ = 0;
}

void udp_window::take(udp_packet* packet, bool early) {
    const std::uint16_t sequence = packet->sequence();
    // The number after the last datagram taken in line: the sender's, unless a stray beat it there.
    const bool next = !early && in_line_known_ && static_cast<std::uint16_t>(sequence - last_in_line_) == 1;
    if (!early) {
        in_line_known_ = true;
        last_in_line_ = sequence;
        note_sent(sequence);
        if (!proven_ && ++taken_in_line_ >= proven_after) proven_ = true;
    }
    if (left_.held && ++left_.taken >= confirm_behind) settle_jump();
    const std::uint16_t ahead = static_cast<std::uint16_t>(sequence - base_);
    if (ahead >= span) {
        // Just ahead of the newest and past the window's end: the stream runs
        // on while its oldest messages stay incomplete.
        note("Forward shift signal.");
        advance_window(ahead / 16 - (slot_count - 1));
    }
    if (insert(slot_of(sequence), packet, early, next)) complete(sequence);
}

void udp_window::complete(std::uint16_t sequence) {
    group& slot = slot_of(sequence);
    if (!ready(slot)) return;
    std::uint16_t last = udp::group_base(sequence);
    // A whole group is the stream's: where it ran ahead (a burst of loss, a faster path), its
    // newest moves past the group.
    const auto group_end = static_cast<std::uint16_t>(last + udp::data_per_group - 1);
    if (newest_known_ && distance(newest_, group_end) > 0) note_sent(group_end);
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
        if (!ready(n) || !base_of(n, n_base) || n_base != next || n.start != unknown_start) return;
        n.start = start;
        last = next;
    }

    const std::uint32_t first = static_cast<std::uint16_t>(start - base_) / 16;
    const std::uint32_t end = static_cast<std::uint16_t>(last - base_) / 16 + 1;
    if (first != 0) note("Likely packet drop.");
    const auto message_end = static_cast<std::uint16_t>(last + udp::data_per_group - 1);
    if (first < slot_count && first < end && delivered_known_ &&
        distance(delivered_end_, static_cast<std::uint16_t>(start)) <= 0) {
        // Older than a message handed on (the window went back to a place a jump left, or was
        // placed anew just behind it): never after it.
        note("Message older than one handed on dropped.");
    } else if (first < slot_count && first < end) {
        deliver(first, end);
        delivered_known_ = true;
        delivered_end_ = message_end;
        proven_ = true;
        // A message handed on is the stream's: its newest moves past it (a burst of loss, or a
        // faster path, left it behind), and a jump that brought it counts what it skipped and
        // stands (the place left would hand on older messages after it).
        if (newest_known_ && distance(newest_, message_end) > 0) note_sent(message_end);
        sent_ += skipped_;
        skipped_ = 0;
        if (left_.held) settle_jump();
    }
    advance_window(end);
    send_account();
}

void udp_window::note_sent(std::uint16_t sequence) {
    const auto ahead = static_cast<std::uint16_t>(sequence - newest_);
    // A repeat, or a datagram a little older than the newest: counted when the newest passed it.
    if (newest_known_ && (ahead == 0 || ahead > 65536 - restart_distance)) return;
    // The first datagram, or a sender that started its numbers again far away: what came before
    // it is unknown.
    if (newest_known_ && ahead < restart_distance) {
        sent_ += ahead;
        // Passed at once, beyond the stream's next groups: what the newest passed may still come,
        // late (a faster path, a path whose delay fell).
        if (ahead > 2 * udp::sequences_per_group) late_room_ = ahead;
    }
    newest_known_ = true;
    newest_ = sequence;
    // A place a jump gave is accounted once it hands on a message or stands: a burst of strays
    // that confirmed the jump must not count.
    if (sent_ >= account_every && !left_.held) send_account();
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
    // A position whose number came twice is not rebuilt either: nothing tells which was the sender's.
    if (parity == nullptr || (g.contested & (1u << missing)) != 0) return false;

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
