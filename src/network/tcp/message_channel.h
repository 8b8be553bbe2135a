// Messages over one blocking TCP socket: the framing shared by the receiver's
// control connection and the sender's reader of receiver messages.
//
// On the wire a message is its 12-byte header, the info header and the
// payload, nothing between messages. Everything read comes from the peer: the
// header is checked against the reading side's limits before anything is
// allocated for it, and the payload's storage grows with the bytes that
// actually arrive, each step charged to the side's budget first. A peer that
// announces 256 MiB and sends three bytes costs a first step, not 256 MiB,
// and only until the receive time-out, unless it goes on sending; on a side
// with a least rate, going on sending a byte now and then does not keep it
// either.
//
// Threading: the functions keep no state; one thread reads a socket at a time,
// and one writes it at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "network/buffer_item_header.h"
#include "network/message_ref.h"
#include "network/tcp/message_budget.h"

namespace qel::reference {

// Reads exactly `size` bytes. A receive time-out of the socket (SO_RCVTIMEO)
// only says the peer was quiet, and a quiet but living peer does not end the
// read: keep-alive ends it when the host is gone. An EAGAIN that comes at once
// is no time-out and ends it, as do an error, the peer's close, and
// `keep_going` (optional) found false after a time-out or an interruption.
bool read_exact(int fd, void* buffer, std::size_t size, const std::atomic<bool>* keep_going = nullptr);

// What a write does when the socket's send time-out (SO_SNDTIMEO) expires.
enum class send_timeout {
    fails,  // the peer stopped reading: give up
    waits,  // a slow peer delays only its own connection: try again
};

// Writes all `size` bytes (no SIGPIPE). False on an error, on the peer's
// close, on a time-out under send_timeout::fails, and when `stop` (optional)
// is found set before a write.
bool write_all(int fd, const void* data, std::size_t size, send_timeout on_timeout,
               const std::atomic<bool>* stop = nullptr);

// What one side takes of one message type.
struct message_kind_limits {
    bool accepted = false;
    // An info size of 0 would be given the type's default by the message, and
    // the stream read with one size while the message holds another.
    std::uint32_t min_info_size = 1;
    std::uint32_t max_info_size = 0;
    std::uint32_t min_payload_size = 0;
    std::uint32_t max_payload_size = 0;
    // Room kept behind a payload that is not empty, for the side's own use (a
    // decoder's look-ahead, a text's terminating NUL); held to the message cap
    // with the rest.
    std::uint32_t spare_bytes = 0;
};

struct message_limits {
    // By message type: video, audio, metadata.
    std::array<message_kind_limits, 3> kinds{};
    // A web browser or an HTTP probe on the port ("POST", "GET" at the start).
    bool refuse_http = false;
    // Version 0 (apart from the scrambled bit) is written by no peer.
    bool refuse_version_zero = false;
    // Receive time-outs in a row, with no byte between, that a message which
    // has begun may sit through before it is given up as stalled.
    int timeouts_within_message = 1;
    // The payload's first storage step, booked before its first byte.
    std::uint32_t first_payload_step = 64 * 1024;
    // Bytes a second that a message which has begun must keep up on average
    // (0: none), less an allowance: t seconds after its first byte, (t -
    // allowance) x least_rate bytes must have come (see least_rate_pace). One
    // fed a byte at a time ends after about the allowance, where the receive
    // time-out alone would let it run for ever.
    std::uint32_t least_rate = 0;
    std::int64_t least_rate_allowance_ms = 0;
};

// A message's progress against its side's least rate. It may fall behind the
// rate by the allowance's worth and no further: t seconds after its first
// byte, (t - allowance) x least_rate bytes must have come, so a message of n
// bytes has at most the allowance and n / least_rate seconds in all, and less
// when it falls that far behind on the way. Only what arrived counts, never
// what the header announced. Times are the monotonic clock's, in nanoseconds,
// given by the caller.
class least_rate_pace {
  public:
    // No least rate: never behind.
    least_rate_pace() = default;
    least_rate_pace(const message_limits& limits, std::int64_t first_byte_ns)
        : began_ns_(first_byte_ns),
          least_rate_(limits.least_rate),
          allowance_ns_(limits.least_rate_allowance_ms * 1000000) {}

    void arrived(std::uint64_t bytes) { got_ += bytes; }
    bool behind(std::int64_t now_ns) const;

  private:
    std::int64_t began_ns_ = 0;
    std::uint64_t got_ = 0;
    std::uint32_t least_rate_ = 0;
    std::int64_t allowance_ns_ = 0;
};

// What a receiver takes from its sender on the control connection: any type,
// an info header of at most 64 KiB (the largest a sender writes, video with its
// metadata text, stays far below it), and the whole message within the message
// cap. Video keeps 32 spare bytes for the decoder. No least rate: the sender
// is the one the receiver chose, and its frames may cross a slow link.
const message_limits& receiver_message_limits();
// What a sender takes from a receiver: metadata only, of a known version, an
// info header of 8 to 1024 bytes and a text of 1 byte to 16 MiB, with one spare
// byte for the NUL that ends the text whatever the peer sent. A text may sit
// through as many receive time-outs as a receiver's message from its sender,
// as a receiver's uplink may be slow. Anyone who reaches the port is such a
// peer: a text books a small first step and must arrive at a least rate, 16
// KiB/s less an allowance of 6 s.
const message_limits& sender_message_limits();

// Whether the 12 bytes start a message the side takes; `header` receives them.
// Nothing is allocated either way.
bool header_acceptable(const message_limits& limits, const std::uint8_t bytes[12], buffer_item_header& header);

// The storage of a payload grows in steps: the first is the side's
// first_payload_step (at most the default below), each later one books as
// much again as has arrived, up to max_payload_step beyond it, and the last
// one the announced size and its spare bytes: a peer's share of the budget
// stays close to what it has sent, and a large message still grows in few
// steps.
inline constexpr std::size_t first_payload_step = 64 * 1024;
inline constexpr std::size_t max_payload_step = 1024 * 1024;

enum class read_status {
    message,   // a whole message, as it arrived (scrambled or not)
    closed,    // the stream ended or failed
    refused,   // a header the side does not take, or more than the budget can make room for
    stalled,   // a message begun and then not continued within the side's receive time-outs
    too_slow,  // a message coming slower than the side's least rate
    gave_way,  // the budget ended this message to make room for another connection's
};

// Reads one message. Before its first byte the peer may be quiet through any
// number of receive time-outs (SO_RCVTIMEO), as read_exact allows; once it has
// begun, limits.timeouts_within_message of them in a row with no byte end it
// (stalled), as does falling behind limits.least_rate (too_slow, noticed when a
// receive returns, so at most a receive time-out late). `budget` (may be null) is charged for the
// message's storage while it arrives and given back when it is whole or given
// up; a finished message is no longer the peer's to hold. The budget may shut
// `fd` down (both ways) while the message arrives, to make room for another
// connection's message; the read then ends with gave_way, also when the rest
// of the message was already in the socket.
read_status read_message(int fd, const message_limits& limits, message_budget* budget,
                         const std::atomic<bool>* keep_going, message_ref& out);

}  // namespace qel::reference
