// How long a peer that is asked may answer nothing before it is taken for gone: one clock for
// both ends of a stream. A receiver gives its sender up once nothing it asked (its keep-alive
// probes, its texts) was answered for this long, counted from when it began asking; a sender
// gives up a QUIC receiver that acknowledged nothing for this long while messages waited, and a
// control connection or multi-TCP connection whose bytes went unacknowledged for this long
// (TCP_USER_TIMEOUT). An outage shorter than this costs neither end its connection by this clock
// (a sender whose queue for a receiver fills behind a blocked TCP transport closes the connection
// by its own rule, sooner).
#pragma once

#include <cstdint>

namespace qel::lib {

inline constexpr std::int64_t peer_silence_limit_ns = 10'000'000'000;
inline constexpr int peer_silence_limit_ms = static_cast<int>(peer_silence_limit_ns / 1'000'000);

}  // namespace qel::lib
