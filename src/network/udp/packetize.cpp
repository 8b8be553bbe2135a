// Cutting messages into UDP datagrams: scatter lists over the caller's bytes,
// held in pooled group records so that steady sending allocates nothing.
#include <cstring>
#include <new>
#include <stdexcept>

#include "network/udp/udp_send.h"

namespace QEL_multicast {

namespace {

using message_allocator = Processing::QEL::Plugins::Lib::memory::allocator<send::packetize::send_message_t>;

// Created on first use, so it is ready whichever static initialiser asks for it first.
recycle_pool& group_pool() {
    static recycle_pool pool;
    return pool;
}

// Owns the process-wide pool of message objects and their control blocks.
message_allocator& message_pool() {
    static message_allocator allocator;
    return allocator;
}

// Both pools exist before any packetizer can run.
[[maybe_unused]] const bool pools_ready = (group_pool(), message_pool(), true);

void leave_pool(recycle_pool& pool) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last user, which alone
    // drains the pool.
    if (pool.user_count.fetch_sub(1, std::memory_order_acq_rel) == 1) pool.drain();
}

}  // namespace

send::packetize::send_message_t::~send_message_t() {
    group_t* group = first_group;
    while (group != nullptr) {
        // Read before the release, since the group's memory belongs to the pool afterwards.
        group_t* next = group->next;
        group_pool().release(group);
        group = next;
    }
}

send::packetize::packetize() {
    group_pool().user_count.fetch_add(1, std::memory_order_acq_rel);
    message_pool().pool()->user_count.fetch_add(1, std::memory_order_acq_rel);
}

send::packetize::~packetize() {
    // Messages held by this packetizer alone must give their blocks back before the user counts
    // drop and the pools may be drained.
    output_.clear();
    leave_pool(group_pool());
    leave_pool(*message_pool().pool());
}

// Cuts one message of n bytes out of ranges_, which must hold at least n bytes in total. The
// datagrams point into the caller's bytes, so those must outlive the sending of the message.
std::shared_ptr<send::packetize::send_message_t> send::packetize::cut(std::uint64_t n) {
    auto message = std::allocate_shared<send_message_t>(message_allocator(message_pool()));
    message->size = n;
    message->wire_bytes = n;
    const udp::message_cut shape(n);
    message->group_count = shape.groups;

    // The read position carries over from one datagram and group to the next. Two 600-byte
    // datagrams cut from ranges of 1000 and 500 bytes take 600 from the first range, then its last
    // 400 plus 200 from the second, leaving range at 1 and range_offset at 200.
    std::size_t range = 0;
    std::uint64_t range_offset = 0;
    group_t** link = &message->first_group;
    for (std::uint64_t g = 0; g < shape.groups; ++g) {
        auto* group = static_cast<group_t*>(group_pool().acquire(sizeof(group_t), alignof(group_t)));
        // The pool hands out raw memory and no constructor runs, so the counts and the link are
        // set by hand. Entries at or beyond piece_count have no meaning.
        for (datagram_t& d : group->datagrams) d.piece_count = 0;
        group->next = nullptr;
        *link = group;  // linked first, so a refusal below still frees it
        link = &group->next;

        const std::uint64_t group_bytes = shape.group_bytes(n, g);
        message->wire_bytes += udp::datagram_width(group_bytes);
        for (std::uint64_t j = 0; j < udp::data_per_group; ++j) {
            datagram_t& datagram = group->datagrams[j];
            std::uint64_t remaining = udp::datagram_length(group_bytes, j);
            while (remaining > 0) {
                const piece& source = ranges_[range];
                const std::uint64_t left = source.length - range_offset;
                const std::uint64_t take = left < remaining ? left : remaining;
                // Checked before the write so that the pieces array is not overrun. The throw
                // destroys the message, whose destructor returns the groups linked so far.
                if (datagram.piece_count == max_pieces)
                    throw std::invalid_argument("more than 8 byte ranges in one datagram");
                datagram.pieces[datagram.piece_count++] = {source.data + range_offset, take};
                remaining -= take;
                range_offset += take;
                if (range_offset == source.length) {
                    ++range;
                    range_offset = 0;
                }
            }
        }
    }
    return message;
}

}  // namespace QEL_multicast
