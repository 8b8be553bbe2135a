#include "network/quic/quic_send.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "lib/clock.h"
#include "lib/recycle_pool.h"
#include "lib/stream_ids.h"

namespace QEL_quic {

namespace {

using message_t = send_type::packetize_type::send_message_t;

// Send records come from one pool for the whole process.
Processing::QEL::Plugins::Lib::memory::allocator<message_t>& record_allocator() {
    static Processing::QEL::Plugins::Lib::memory::allocator<message_t> allocator;
    return allocator;
}

bool is_loopback(const asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    return a.is_v6() && a.to_v6().is_loopback();
}

// The least round trip a handshake assumes: below it, a machine that is merely busy for a moment
// would see its first packets sent again and again.
constexpr std::chrono::microseconds least_initial_rtt{10000};

// Bounds the handshake by a known round trip; times its retransmissions by it too, so that a lost
// first packet is sent again well within the bound rather than after the engine's first guess.
void bound_handshake(zub_quic::connection_config_type& connection, std::chrono::microseconds round_trip) {
    if (round_trip.count() <= 0) return;
    const auto limit = std::max<std::chrono::microseconds>(send_type::handshake_floor,
                                                            round_trip * send_type::handshake_round_trips);
    connection.set_handshake_timeout_ms(static_cast<uint32_t>(
        std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), UINT32_MAX)));
    const auto initial = std::max(round_trip, least_initial_rtt);
    connection.set_initial_rtt_us(static_cast<uint32_t>(std::min<int64_t>(initial.count(), UINT32_MAX)));
}

}  // namespace

send_type::packetize_type& send_type::packetize_type::operator()(const range_source_type& source) {
    messages_.clear();
    for (std::size_t m = 0;; ++m) {
        auto first = source(m, 0);
        if (first.first == nullptr) break;
        auto record = std::allocate_shared<message_t>(record_allocator());
        record->count = 2;
        record->buffers[0] = &record->total;
        record->lengths[0] = sizeof record->total;
        record->buffers[1] = first.first;
        record->lengths[1] = static_cast<uint32_t>(first.second);
        uint64_t total = first.second;
        for (std::size_t piece = 1;; ++piece) {
            auto next = source(m, piece);
            if (next.first == nullptr) break;
            total += next.second;
            // A message of more pieces than a record holds is refused when it is sent.
            if (record->count == max_buffers || record->count == 0) {
                record->count = 0;
                continue;
            }
            record->buffers[record->count] = next.first;
            record->lengths[record->count] = static_cast<uint32_t>(next.second);
            ++record->count;
        }
        if (total > UINT32_MAX) record->count = 0;
        record->total = static_cast<uint32_t>(total);
        messages_.push_back(std::move(record));
    }
    return *this;
}

send_type::send_type(const config_unicast_type& config) : stale_after_(config.stale_after) {
    sem_init(&waiters_, 0, 0);
    device_ = details::device();
    if (device_->failed()) return;

    asio::ip::address remote = config.address;
    asio::ip::address local;
    const auto interfaces = get_local_interfaces(false);
    if (is_loopback(remote) || interfaces_contain_address(remote, interfaces)) {
        // A receiver on this machine is reached over loopback whatever address it advertised.
        remote = asio::ip::make_address_v4("127.0.0.1");
    } else if (!config.interfaces.empty()) {
        const auto candidates = interfaces_filter_by_rate(interfaces_for_destination(interfaces, config.interfaces));
        if (!candidates.empty()) {
            minstd_generator generator = make_seeded_generator();
            local = candidates[generator() % candidates.size()].address;
        }
    }

    zub_quic::connection_config_type connection;
    if (!zub_quic::address_from_string(connection.remote_address(), remote.to_string())) return;
    if (!zub_quic::address_from_string(connection.local_address(),
                                       local.is_unspecified() ? "0.0.0.0" : local.to_string()))
        return;
    zub_quic::address_set_port(connection.remote_address(), config.port);
    zub_quic::address_set_port(connection.local_address(), 0);
    connection.set_encrypted(0);
    connection.set_send_buffering(0);
    connection.set_session(config.session);
    bound_handshake(connection, config.round_trip);

    device_->manager.get_connection(stream_, connection);
    if (!stream_.valid()) return;
    // Open from here: the stream's end or a failed send of the key, at once or later, fails the
    // sender again.
    failed_ = 0;
    if (!stream_.open([this] { fail(); }, [](const unsigned char*, unsigned n) { return n; })) {
        failed_ = 1;
        return;
    }
    auto* key = new stream_key_type(config.key);
    const void* buffers[1] = {key->data()};
    const uint32_t lengths[1] = {static_cast<uint32_t>(key->size())};
    stream_.send(1, buffers, lengths, [this, key](bool ok) {
        if (ok)
            key_delivered_ = true;
        else
            fail();
        delete key;
    });
}

send_type::~send_type() {
    // A failed stream has nothing left worth waiting for: what it still queues is cancelled, and
    // its close does not wait for a receiver that may never answer.
    if (failed_.load()) stream_.abort();
    // A receiver that is there acknowledges the stream's end within a few round trips; when its
    // answers are lost, the sender's end is not held up for them.
    stream_.close(close_drain());
    // Waits until the engine has finished with the stream: every completion has run by then.
    stream_ = zub_quic::stream_type();
    sem_destroy(&waiters_);
    device_.reset();
}

std::chrono::milliseconds send_type::close_drain() const {
    zub_quic::connection_statistics_type stats;
    const auto round_trip =
        stream_.statistics(stats) ? std::chrono::microseconds(stats.smoothed_rtt_us) : std::chrono::microseconds(0);
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(round_trip * close_drain_round_trips),
                      close_drain_floor, close_drain_ceiling);
}

void send_type::fail() {
    if (failed_.exchange(1) == 0) stream_.retire_connection();
}

bool send_type::take_slot(std::chrono::milliseconds wait) {
    int32_t value = tokens_.load();
    if (value > 0 && tokens_.compare_exchange_strong(value, value - 1)) return true;
    if (tokens_.fetch_sub(1) >= 1) return true;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += static_cast<long>(std::chrono::nanoseconds(wait).count());
    while (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(&waiters_, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) break;
    }
    // Withdraw the wait, unless a returned slot was handed to this waiter meanwhile.
    if (tokens_.fetch_add(1) < 0) return false;
    tokens_.fetch_sub(1);
    while (sem_trywait(&waiters_) != 0) std::this_thread::yield();
    return true;
}

void send_type::return_slot() {
    if (tokens_.fetch_add(1) < 0) sem_post(&waiters_);
}

send_type::receiver_verdict send_type::judge_receiver() {
    zub_quic::connection_statistics_type stats;
    if (!stream_.statistics(stats)) return receiver_verdict::ended;
    // A lost packet holds the messages' acknowledgements back for a few round trips, not the
    // acknowledgements of the packets sent after it; a path slower than the stream completes a
    // message only now and then, but acknowledges its packets all the time.
    const auto waiting = std::chrono::nanoseconds(monotonic_now_ns() - waiting_since_ns_.load());
    const auto silent =
        std::min<std::chrono::nanoseconds>(std::chrono::microseconds(stats.unacknowledged_us), waiting);
    const auto stall_limit = std::max<std::chrono::nanoseconds>(
        stall_floor, std::chrono::microseconds(stats.smoothed_rtt_us) * stall_round_trips);
    if (silent > std::max<std::chrono::nanoseconds>(give_up_after, stall_limit)) return receiver_verdict::gone;
    if (silent > stall_limit) return receiver_verdict::stalled;
    return receiver_verdict::answering;
}

void send_type::shed() {
    shed_since_acknowledged_ = true;
    // The key goes first, whatever follows it: a stream that lost it would reach no receiver.
    if (key_delivered_.load()) stream_.withdraw_unsent(stale_after_);
    // A sender to this receiver made meanwhile (the receiver asking for a stream again) gets a
    // connection of its own rather than one that waits for the path to come back.
    if (!retired_) stream_.retire_connection();
    retired_ = true;
}

bool send_type::operator()(const packetize_type::message_pointer& message, std::pair<int, int>,
                           std::function<void(bool)> completion) {
    if (failed_.load() || !message || message->count < 2) {
        if (completion) completion(false);
        return false;
    }
    const bool shed_before = shed_since_acknowledged_.load();
    if (tokens_.load() == max_in_flight && !shed_before) waiting_since_ns_.store(monotonic_now_ns());
    // Judged when the window is full, as a receiver that keeps up leaves room, and on every
    // message once stale ones were taken back, which leaves room however silent the receiver.
    const receiver_verdict verdict =
        shed_before || tokens_.load() <= 0 ? judge_receiver() : receiver_verdict::answering;
    if (verdict == receiver_verdict::gone || verdict == receiver_verdict::ended) {
        silent_ = verdict == receiver_verdict::gone;
        fail();
        if (completion) completion(false);
        return false;
    }
    stalled_ = verdict == receiver_verdict::stalled;
    // Taken back before this message goes in: it is never older than what it makes stale.
    if (stalled_) shed();
    if (!take_slot(dropping_.load() || stalled_ ? std::chrono::milliseconds(0) : slot_wait)) {
        dropping_ = true;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (completion) completion(true);
        return true;
    }
    dropping_ = false;
    message->completion = std::move(completion);
    packetize_type::message_pointer keep = message;
    return stream_.send(message->count, message->buffers, message->lengths,
                        [this, keep](zub_quic::send_outcome outcome) {
                            std::function<void(bool)> done = std::move(keep->completion);
                            keep->completion = nullptr;
                            switch (outcome) {
                                case zub_quic::send_outcome::delivered:
                                    shed_since_acknowledged_ = false;
                                    waiting_since_ns_.store(monotonic_now_ns());
                                    break;
                                case zub_quic::send_outcome::withdrawn:
                                    dropped_.fetch_add(1, std::memory_order_relaxed);
                                    break;
                                case zub_quic::send_outcome::failed:
                                    fail();
                                    break;
                            }
                            return_slot();
                            if (done) done(outcome != zub_quic::send_outcome::failed);
                        });
}

}  // namespace QEL_quic
