// Cutting messages into chunk records for the multi-connection TCP
// transport: lists of byte ranges into the message's own storage, held in
// pooled records so that steady sending allocates nothing.
#include <algorithm>
#include <new>

#include "lib/recycle_pool.h"
#include "network/tcp/send.h"

namespace QEL_tcp {

namespace {

using packetize_type = send::packetize;
using chunk_record = packetize_type::chunk_record;
using send_message_t = packetize_type::send_message_t;

// Chunk records after the first of each message.
recycle_pool chunk_record_pool;
// send_message_t objects together with their shared-pointer control blocks.
Processing::QEL::Plugins::Lib::memory::allocator<send_message_t> send_message_allocator;

chunk_record* new_chunk_record() {
    void* memory = chunk_record_pool.acquire(sizeof(chunk_record), alignof(chunk_record));
    auto* record = new (memory) chunk_record;
    record->entries[0] = {&record->header, tcp_details::chunk_header_size};
    return record;
}

}  // namespace

send::packetize::send_message_t::send_message_t() {
    first.entries[0] = {&first.header, tcp_details::chunk_header_size};
}

send::packetize::send_message_t::~send_message_t() {
    chunk_record* record = first.next;
    while (record) {
        chunk_record* next = record->next;
        record->~chunk_record();
        chunk_record_pool.release(record);
        record = next;
    }
}

send::packetize::packetize() : packetize(nullptr) {}

send::packetize::packetize(send* sender) : sender_(sender) {
    send_message_allocator.pool()->user_count.fetch_add(1, std::memory_order_relaxed);
}

send::packetize::~packetize() {
    messages_.clear();
    if (send_message_allocator.pool()->user_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        send_message_allocator.pool()->drain();
    }
}

send::packetize& send::packetize::operator()(const range_source& source) {
    messages_.clear();
    for (std::uint64_t m = 0;; ++m) {
        range current = source(m, 0);
        if (!current.first || current.second == 0) break;
        auto message = std::allocate_shared<send_message_t>(send_message_allocator);
        chunk_record* chunk = &message->first;
        for (std::uint64_t index = 1; current.first && current.second != 0; ++index) {
            auto* bytes = static_cast<const std::uint8_t*>(current.first);
            std::size_t left = current.second;
            while (left > 0) {
                // A chunk also ends early when its entries run out, which very
                // short ranges can cause; the receiver takes any length.
                if (chunk->bytes == tcp_details::max_chunk_size || chunk->entry_count == max_entries) {
                    chunk_record* next = new_chunk_record();
                    chunk->next = next;
                    chunk = next;
                    ++message->chunk_count;
                }
                const std::size_t room = tcp_details::max_chunk_size - chunk->bytes;
                const std::size_t n = std::min({left, room, static_cast<std::size_t>(max_entry_bytes)});
                chunk->entries[chunk->entry_count++] = {const_cast<std::uint8_t*>(bytes), n};
                chunk->bytes += n;
                bytes += n;
                left -= n;
            }
            current = source(m, index);
        }
        messages_.push_back(std::move(message));
    }
    return *this;
}

}  // namespace QEL_tcp
