// Datagrams in and out of a connection's own socket, and out of a listener's shared one.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "network/quic/engine/internal.h"

namespace zub_quic::engine {
namespace {

constexpr int socket_buffer = 4 * 1024 * 1024;

// Off once the system refuses segmentation offload; every datagram then goes on its own.
std::atomic<bool> segmentation_refused{false};

// Errors a connected socket reports for an ICMP message about its peer, on a read or a send.
bool reports_unreachable(int e) {
    return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN ||
           e == EPROTO;
}

}  // namespace

void set_buffers(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
}

void arm_receive(mmsghdr* msgs, iovec* iov, std::vector<uint8_t>& slots) {
    std::memset(msgs, 0, sizeof(mmsghdr) * receive_batch);
    for (unsigned i = 0; i < receive_batch; ++i) {
        iov[i].iov_base = slots.data() + size_t{i} * receive_slot;
        iov[i].iov_len = receive_slot;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
}

void send_datagrams(connection* c, datagram_out& out) {
    if (out.count == 0) return;
    const int fd = c->bind ? c->bind->fd : c->fd;
    const bool segment = !segmentation_refused.load(std::memory_order_relaxed);
    // Runs of datagrams that go out in one message: with segmentation offload, those of one size
    // (the last of a run may be shorter); else one datagram each.
    unsigned first[send_batch];
    unsigned count[send_batch];
    unsigned runs = 0;
    for (unsigned i = 0; i < out.count;) {
        unsigned j = i + 1;
        if (segment)
            while (j < out.count && out.length[j - 1] == out.length[i] && out.length[j] <= out.length[i]) ++j;
        first[runs] = i;
        count[runs] = j - i;
        ++runs;
        i = j;
    }
    mmsghdr msgs[send_batch];
    iovec iov[send_batch];
    alignas(cmsghdr) uint8_t control[send_batch][CMSG_SPACE(sizeof(uint16_t))];
    std::memset(msgs, 0, sizeof(mmsghdr) * runs);
    for (unsigned i = 0; i < out.count; ++i) {
        iov[i].iov_base = out.data[i];
        iov[i].iov_len = out.length[i];
    }
    for (unsigned r = 0; r < runs; ++r) {
        msghdr& h = msgs[r].msg_hdr;
        h.msg_iov = &iov[first[r]];
        h.msg_iovlen = count[r];
        if (c->bind) {
            h.msg_name = &c->remote_sa;
            h.msg_namelen = c->remote_len;
        }
        if (count[r] > 1) {
            h.msg_control = control[r];
            h.msg_controllen = sizeof control[r];
            cmsghdr* cm = CMSG_FIRSTHDR(&h);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto size = static_cast<uint16_t>(out.length[first[r]]);
            std::memcpy(CMSG_DATA(cm), &size, sizeof size);
        }
    }
    unsigned sent = 0;
    int waits = 0;
    while (sent < runs && fd >= 0) {
        const int n = sendmmsg(fd, msgs + sent, runs - sent, 0);
        if (n > 0) {
            for (int r = 0; r < n; ++r)
                for (unsigned k = 0; k < count[sent + r]; ++k) {
                    c->tx_bytes += out.length[first[sent + r] + k];
                    c->tx_packets++;
                }
            sent += static_cast<unsigned>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // An ICMP report surfaces on the next send as well; it is taken off the socket by this
        // call, so the datagrams are sent again rather than lost, and the report weighed as on a
        // read.
        if (reports_unreachable(errno) && waits++ < 4) {
            if (errno == ECONNREFUSED && c->conn) note_peer_unreachable(c);
            continue;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && waits++ < 4) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 5);
            continue;
        }
        if (segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            // Send the rest one datagram at a time from now on.
            segmentation_refused = true;
            datagram_out rest;
            for (unsigned r = sent; r < runs; ++r)
                for (unsigned k = 0; k < count[r]; ++k) {
                    const unsigned i = first[r] + k;
                    std::memcpy(rest.data[rest.count], out.data[i], out.length[i]);
                    rest.length[rest.count++] = out.length[i];
                }
            out.count = 0;
            send_datagrams(c, rest);
            return;
        }
        // Whatever is not sent counts as lost; the peer's acknowledgements sort it out.
        break;
    }
    out.count = 0;
}

void connection::on_readable() {
    assert(on_worker(this) && "a connection's socket is read by its worker only");
    if (fd < 0) return;
    static thread_local std::vector<uint8_t> slots(size_t{receive_batch} * receive_slot);
    mmsghdr msgs[receive_batch];
    iovec iov[receive_batch];
    for (int round = 0; round < 8 && fd >= 0; ++round) {
        arm_receive(msgs, iov, slots);
        const int n = recvmmsg(fd, msgs, receive_batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (!reports_unreachable(errno)) return;
            // The socket is connected, so the system reports an ICMP error that quotes its
            // addresses, and it takes one from any source. Before the handshake completes nothing
            // is lost by believing it (the peer never answered), and a connection to a port
            // nobody listens at fails at once. After it, anyone who can guess the addresses could
            // end the connection with one forged message, so the report is only a hint (see
            // note_peer_unreachable). The error is taken off the socket either way, and the
            // datagrams behind it are read.
            if (errno == ECONNREFUSED && conn) {
                if (!handshake_done) {
                    end_connection(this, end_reason::transport, status_connection_refused, 0);
                    return;
                }
                note_peer_unreachable(this);
            }
            continue;
        }
        for (int i = 0; i < n && conn; ++i) {
            if (drop_received_datagram()) continue;
            connection_read(this, static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len, nullptr, 0);
        }
        if (n < static_cast<int>(receive_batch)) return;
        connection_flush(this);
    }
}

}  // namespace zub_quic::engine
