// The kernel's arrival time of a datagram (SO_TIMESTAMPNS), as both ends of a
// UDP stream read it: the receiver to take what several sockets hold in the
// order it arrived, the sender to time its hellos' answers.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstring>

namespace QEL_multicast::udp {

// Room for the stamp in a receive's control data.
inline constexpr std::size_t stamp_control_size = CMSG_SPACE(sizeof(timespec));

// Asks the kernel to stamp each datagram the socket receives; false when it refuses.
inline bool enable_arrival_stamps(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

// The stamp of a received datagram (the wall clock); false when it carries none.
inline bool arrival_stamp(msghdr& header, timespec& arrived) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        return true;
    }
    return false;
}

}  // namespace QEL_multicast::udp
