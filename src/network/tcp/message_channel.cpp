#include "network/tcp/message_channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "lib/clock.h"

namespace qel::reference {

namespace {

// A receive time-out (half a second or more on every socket that reads this
// way) rather than an EAGAIN that came at once.
constexpr std::int64_t receive_timeout_floor_ns = 1000000;

bool may_go_on(const std::atomic<bool>* keep_going) { return keep_going == nullptr || keep_going->load(); }

message_limits make_receiver_limits() {
    message_limits limits;
    for (std::uint16_t type : {message_video, message_audio, message_metadata}) {
        message_kind_limits& kind = limits.kinds[type];
        kind.accepted = true;
        kind.max_info_size = 64 * 1024;
        kind.max_payload_size = UINT32_MAX;  // the message cap decides
    }
    limits.kinds[message_video].spare_bytes = 32;
    // The sender's frames are large and come over whatever network lies
    // between: a message may wait out TCP's retransmission back-off on a lossy
    // link, and only a sender the receiver chose can hold it.
    limits.timeouts_within_message = 6;
    return limits;
}

message_limits make_sender_limits() {
    message_limits limits;
    message_kind_limits& text = limits.kinds[message_metadata];
    text.accepted = true;
    text.min_info_size = 8;
    text.max_info_size = 1024;
    text.min_payload_size = 1;
    text.max_payload_size = 16 * 1024 * 1024;
    text.spare_bytes = 1;
    limits.refuse_http = true;
    limits.refuse_version_zero = true;
    // Receivers' texts are a few hundred bytes; the library's largest, 64 KiB,
    // grows in five steps. Many connections that each send a header then cost
    // little of the budget, and the largest text is never refused for being
    // no larger than what each of them booked without sending it.
    limits.first_payload_step = 4 * 1024;
    // A receiver's text may cross a slow uplink, where TCP's retransmission
    // back-off leaves seconds without a byte while the text still arrives at
    // its rate: it gets the tolerance a receiver gives its sender's messages.
    limits.timeouts_within_message = 6;
    // The least rate ends a stranger that keeps a text open with a byte now
    // and then, and must let a receiver's text over a slow, bursty uplink
    // through. 16 KiB/s is 128 kbit/s, far below any link a receiver works
    // over.
    //
    // The rule is a running average less an allowance (least_rate_pace): what
    // a text holds of the budget follows what it sent, and so does how long it
    // may hold it. A deadline from the announced size alone (the allowance and
    // n / 16 KiB/s, whatever arrives on the way) would give a stranger that
    // announces 16 MiB 17 minutes for a byte a second: 1,024 connections that
    // each sent 32 KiB once would book 64 MiB, and keep the receivers' largest
    // text out of the budget that long, for about 32 KB/s in all.
    //
    // The allowance is the quiet the stall rule lets a text sit through: six
    // of the sender's receive time-outs of 1 s. A text that keeps the rate
    // between gaps the stall rule spares is never too slow, however early the
    // gap. With 3 s, one early back-off of about 3 s ended a 65,535-character
    // text on a 300 kbit/s uplink, 2.3 times the rate. A stranger that sends
    // a byte now and then is ended about 6 s after its first byte.
    constexpr std::int64_t receive_timeout_ms = 1000;  // the sender's, on every connection it accepts
    limits.least_rate = 16 * 1024;
    limits.least_rate_allowance_ms = limits.timeouts_within_message * receive_timeout_ms;
    return limits;
}

// After a receive that returned nothing: whether it was the socket's receive
// time-out (a call that waited) or an interruption, and the reader may wait on.
bool quiet_may_go_on(std::int64_t started, const std::atomic<bool>* keep_going) {
    const bool timed_out =
        (errno == EAGAIN || errno == EWOULDBLOCK) && monotonic_now_ns() - started > receive_timeout_floor_ns;
    return (timed_out || errno == EINTR) && may_go_on(keep_going);
}

// Reads exactly `size` bytes. A receive time-out only says the peer was quiet
// until `quiet_timeouts` of them come in a row with no byte between (any
// number when negative, as read_exact allows); then the read ends as stalled:
// within a message, a peer that sends nothing for that long has stopped,
// whatever it may still hold open. One that falls behind `pace`'s least rate
// (none when null) ends as too slow, however often it sends.
read_status read_bytes(int fd, void* buffer, std::size_t size, const std::atomic<bool>* keep_going, int quiet_timeouts,
                       least_rate_pace* pace) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    int quiet = 0;
    while (size > 0) {
        const std::int64_t started = monotonic_now_ns();
        const ssize_t got = ::recv(fd, p, size, 0);
        if (got > 0) {
            p += got;
            size -= static_cast<std::size_t>(got);
            quiet = 0;
            if (pace != nullptr) {
                pace->arrived(static_cast<std::size_t>(got));
                // A receive that filled the buffer leaves more in the socket,
                // which the next one takes: only a drained socket says how far
                // the peer has come.
                if (size > 0 && pace->behind(monotonic_now_ns())) return read_status::too_slow;
            }
            continue;
        }
        if (got == 0) return read_status::closed;
        if (errno == EINTR && may_go_on(keep_going)) continue;
        if (!quiet_may_go_on(started, keep_going)) return read_status::closed;
        if (quiet_timeouts >= 0 && ++quiet >= quiet_timeouts) return read_status::stalled;
        if (pace != nullptr && pace->behind(monotonic_now_ns())) return read_status::too_slow;
    }
    return read_status::message;
}

// The rest of a message that has begun.
read_status read_part(int fd, void* buffer, std::size_t size, const message_limits& limits,
                      const std::atomic<bool>* keep_going, least_rate_pace& pace) {
    return read_bytes(fd, buffer, size, keep_going, limits.timeouts_within_message,
                      limits.least_rate > 0 ? &pace : nullptr);
}

}  // namespace

bool read_exact(int fd, void* buffer, std::size_t size, const std::atomic<bool>* keep_going) {
    return read_bytes(fd, buffer, size, keep_going, -1, nullptr) == read_status::message;
}

bool write_all(int fd, const void* data, std::size_t size, send_timeout on_timeout, const std::atomic<bool>* stop) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        if (stop != nullptr && stop->load()) return false;
        const ssize_t sent = ::send(fd, p, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && on_timeout == send_timeout::waits) continue;
            return false;
        }
        if (sent == 0) return false;
        p += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool least_rate_pace::behind(std::int64_t now_ns) const {
    if (least_rate_ == 0) return false;
    const std::int64_t counted_ns = now_ns - began_ns_ - allowance_ns_;
    if (counted_ns <= 0) return false;
    // In microseconds, so that days of it cannot overflow.
    const auto due = static_cast<std::uint64_t>(counted_ns / 1000) * least_rate_ / 1000000;
    return got_ < due;
}

const message_limits& receiver_message_limits() {
    static const message_limits limits = make_receiver_limits();
    return limits;
}

const message_limits& sender_message_limits() {
    static const message_limits limits = make_sender_limits();
    return limits;
}

bool header_acceptable(const message_limits& limits, const std::uint8_t bytes[12], buffer_item_header& header) {
    if (limits.refuse_http && (std::memcmp(bytes, "POST", 4) == 0 || std::memcmp(bytes, "GET", 3) == 0)) return false;
    header = buffer_item_header::from_bytes(bytes);
    if (limits.refuse_version_zero && header.version_number() == 0) return false;
    if (header.type >= limits.kinds.size()) return false;
    const message_kind_limits& kind = limits.kinds[header.type];
    if (!kind.accepted) return false;
    if (header.info_size < kind.min_info_size || header.info_size > kind.max_info_size) return false;
    if (header.payload_size < kind.min_payload_size || header.payload_size > kind.max_payload_size) return false;
    // The whole message on the wire, and what it takes in memory with its
    // spare bytes, are both held to the cap.
    const std::uint64_t spare = header.payload_size > 0 ? kind.spare_bytes : 0;
    return header.total_size() <= max_message_size &&
           std::uint64_t{header.info_size} + header.payload_size + spare <= max_message_size;
}

read_status read_message(int fd, const message_limits& limits, message_budget* budget,
                         const std::atomic<bool>* keep_going, message_ref& out) {
    out.reset();
    std::uint8_t bytes[sizeof(buffer_item_header)];
    // Between messages a peer may be quiet as long as it likes; once a message
    // has begun it must keep coming.
    if (!read_exact(fd, bytes, 1, keep_going)) return read_status::closed;
    least_rate_pace pace(limits, monotonic_now_ns());
    pace.arrived(1);
    assert(limits.first_payload_step > 0 && limits.first_payload_step <= max_payload_step &&
           "a payload grows by at least a byte a step");
    budget_hold hold(budget, fd);
    // A read that failed after the hold gave way failed because of it.
    const auto failed = [&hold](read_status status) { return hold.gave_way() ? read_status::gave_way : status; };
    if (const read_status status = read_part(fd, bytes + 1, sizeof bytes - 1, limits, keep_going, pace);
        status != read_status::message)
        return failed(status);
    buffer_item_header header;
    if (!header_acceptable(limits, bytes, header)) return read_status::refused;

    if (!hold.raise_to(header.info_size)) return failed(read_status::refused);
    // The payload starts empty and grows below as it arrives.
    message_ref message =
        message_ref::adopt(buffer_item::make(header.type, header.version, header.info_size, 0, 0, true));
    if (!message || message->info_size() != header.info_size) return read_status::refused;
    if (const read_status status = read_part(fd, message->info_data(), header.info_size, limits, keep_going, pace);
        status != read_status::message)
        return failed(status);

    const std::uint32_t payload = header.payload_size;
    if (payload > 0) {
        const std::uint64_t target = std::uint64_t{payload} + limits.kinds[header.type].spare_bytes;
        std::uint64_t got = 0;
        while (got < payload) {
            const std::uint64_t ahead = std::clamp<std::uint64_t>(got, limits.first_payload_step, max_payload_step);
            std::uint64_t capacity = got + ahead;
            // The step that takes the last bytes takes the spare ones too.
            if (capacity >= payload) capacity = target;
            if (!hold.raise_to(header.info_size + capacity)) return failed(read_status::refused);
            if (!message->reserve_payload_capacity(capacity)) return read_status::refused;
            const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(payload, capacity) - got);
            std::uint8_t* at = message->reserve_payload(step);
            if (at == nullptr) return read_status::refused;
            if (const read_status status = read_part(fd, at, step, limits, keep_going, pace); status != read_status::message)
                return failed(status);
            got += step;
        }
    }
    // The hold may have given way after the last bytes were in the socket, which
    // still hands them over once shut down: its room went to another
    // connection, so the message goes too rather than live outside the budget.
    if (!hold.finish()) return read_status::gave_way;
    out = std::move(message);
    return read_status::message;
}

}  // namespace qel::reference
