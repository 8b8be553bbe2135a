// Pieces both ends of the multi-TCP transport share: the choice of local
// interfaces and blocking-style writes on non-blocking sockets.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>

#include "lib/clock.h"
#include "lib/net_interfaces.h"

namespace QEL_tcp::tcp_details {

// The up interfaces, narrowed to the allowed subnets when there are any, then
// to the fastest ones. Throws asio::ip::bad_address_cast on a non-IPv4 subnet.
std::vector<interface_record> usable_interfaces(const std::vector<subnet_entry>& subnets);

// One record of 0.0.0.0: "any interface", left to the routing table.
interface_record unspecified_interface_record();

// 127/8 or ::1 (also as a v4-mapped address).
bool is_loopback_address(const asio::ip::address& address);

// Writes all bytes of the ranges with sendmsg (no SIGPIPE), waiting with poll
// while the socket is full. The ranges are consumed as they go out. False on
// a send error, or when `stop` becomes set while waiting.
bool send_all(int fd, iovec* ranges, std::size_t count, const std::atomic<bool>* stop);

// Polls `ready` for a few tens of microseconds; whether it became true.
// The transport's threads hand work to each other at rates where sleeping
// and waking on every hand-over costs more than the work itself.
template <class Ready>
bool spin_until(Ready ready) {
    constexpr std::int64_t spin_ns = 30000;
    const std::int64_t until = monotonic_now_ns() + spin_ns;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (monotonic_now_ns() >= until) return false;
        std::this_thread::yield();
    }
}

}  // namespace QEL_tcp::tcp_details
