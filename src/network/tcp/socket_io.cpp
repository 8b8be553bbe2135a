/*
 * Chooses local interfaces, recognises loopback addresses and writes scattered byte ranges to a
 * socket until all of them are out. The address helpers keep no state. send_all records its
 * progress in the caller's iovec array, so after a false return that array may no longer describe
 * the whole message.
 */
#include "network/tcp/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace QEL_tcp::tcp_details {

std::vector<interface_record> usable_interfaces(const std::vector<subnet_entry>& subnets) {
    std::vector<interface_record> interfaces = get_local_interfaces(false);
    if (!subnets.empty()) interfaces = interfaces_for_destination(interfaces, subnets);
    return interfaces_filter_by_rate(interfaces);
}

interface_record unspecified_interface_record() {
    interface_record record;
    record.address = asio::ip::address_v4::any();
    record.netmask = asio::ip::address_v4::any();
    return record;
}

bool is_loopback_address(const asio::ip::address& address) {
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return (v6.to_bytes()[12]) == 127;
    return false;
}

bool send_all(int fd, iovec* ranges, std::size_t count, const std::atomic<bool>* stop) {
    while (count > 0 && ranges->iov_len == 0) {
        ++ranges;
        --count;
    }
    while (count > 0) {
        msghdr message{};
        message.msg_iov = ranges;
        message.msg_iovlen = count < IOV_MAX ? count : IOV_MAX;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // Wake now and then so that a stop request is seen even when the
            // peer neither reads nor fails.
            for (;;) {
                if (stop && stop->load(std::memory_order_acquire)) return false;
                pollfd waiter{fd, POLLOUT, 0};
                const int ready = ::poll(&waiter, 1, 200);
                // An error or hang-up on the socket also counts as ready; the next sendmsg then
                // reports it.
                if (ready > 0) break;
                if (ready < 0 && errno != EINTR) return false;
            }
            continue;
        }
        auto left = static_cast<std::size_t>(sent);
        // With ranges of 12 and 100 bytes and 50 sent, the first is dropped, 38 remain, and the
        // second continues at offset 38 with 62 left. Empty ranges are dropped too, since 0 >= 0.
        while (count > 0 && left >= ranges->iov_len) {
            left -= ranges->iov_len;
            ++ranges;
            --count;
        }
        if (count > 0) {
            ranges->iov_base = static_cast<char*>(ranges->iov_base) + left;
            ranges->iov_len -= left;
        }
    }
    return true;
}

}  // namespace QEL_tcp::tcp_details
