// Listeners and the sockets they share with the connections they accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "network/quic/engine/internal.h"

namespace zub_quic::engine {
namespace {

// Connections of one listener that may be in their handshake at the same time, so that a flood
// of first packets cannot exhaust memory. A first packet is cheap to make (the provider's tag is
// a fixed check), so a newcomer is never turned away: the oldest unfinished handshake gives way
// to it, as a SYN cache does. A real client finishes within a round trip, long before 256 newer
// handshakes push it out, and the ones that make no progress end early (handshake_end).
constexpr size_t max_handshaking = 256;

// The first bit of a packet: set for a long header (the handshake's), clear for a short one.
constexpr uint8_t long_header_bit = 0x80;

void send_version_negotiation(binding* b, const ngtcp2_version_cid& vc, const sockaddr* to, socklen_t to_len) {
    uint8_t out[256];
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused;
    tls::tls_stub_random(&unused, 1);
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                                                vc.dcidlen, versions, 1);
    if (n > 0) sendto(b->fd, out, static_cast<size_t>(n), MSG_DONTWAIT, to, to_len);
}

}  // namespace

binding::~binding() {
    if (fd >= 0) ::close(fd);
}

void binding::handshake_started(connection* c) {
    assert(owner->on_this_thread() && "a listener's handshakes are its worker's");
    handshakes.push_back(c);
}

void binding::handshake_ended(connection* c) {
    assert(owner->on_this_thread() && "a listener's handshakes are its worker's");
    const auto it = std::find(handshakes.begin(), handshakes.end(), c);
    if (it != handshakes.end()) handshakes.erase(it);
}

void acquire(binding* b) { b->refs.fetch_add(1, std::memory_order_relaxed); }

void release(binding* b) {
    if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The socket leaves the worker's set on the worker itself, so that no event for it can be
    // in hand when it is freed.
    b->owner->post([b] {
        b->owner->unwatch(b->fd);
        delete b;
    });
}

// The destination address of a datagram, from its packet information.
static bool destination_of(msghdr& h, sockaddr_storage& out) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof info);
            std::memset(&out, 0, sizeof out);
            auto* in = reinterpret_cast<sockaddr_in*>(&out);
            in->sin_family = AF_INET;
            in->sin_addr = info.ipi_addr;
            return true;
        }
        if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof info);
            std::memset(&out, 0, sizeof out);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = info.ipi6_addr;
            in6->sin6_scope_id = info.ipi6_ifindex;
            return true;
        }
    }
    return false;
}

void binding::on_readable() {
    assert(owner->on_this_thread() && "a listener's socket is read by its worker only");
    static thread_local std::vector<uint8_t> slots(size_t{receive_batch} * receive_slot);
    mmsghdr msgs[receive_batch];
    iovec iov[receive_batch];
    sockaddr_storage from[receive_batch];
    alignas(cmsghdr) uint8_t control[receive_batch][128];
    for (int round = 0; round < 8; ++round) {
        arm_receive(msgs, iov, slots);
        for (unsigned i = 0; i < receive_batch; ++i) {
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int n = recvmmsg(fd, msgs, receive_batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            if (drop_received_datagram()) continue;
            const auto* data = static_cast<const uint8_t*>(iov[i].iov_base);
            const size_t length = msgs[i].msg_len;
            const auto* sa = reinterpret_cast<const sockaddr*>(&from[i]);
            const socklen_t sa_len = msgs[i].msg_hdr.msg_namelen;
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            ngtcp2_version_cid vc;
            const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, length, 16);
            if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
                send_version_negotiation(this, vc, sa, sa_len);
                continue;
            }
            if (rv != 0) continue;
            auto it = cids.find(cid_key(vc.dcid, vc.dcidlen));
            if (it != cids.end()) {
                connection* c = it->second;
                connection_read(c, data, length, sa, sa_len);
                continue;
            }
            // A short header names a connection that this socket never had or no longer has
            // (one that ended, or one of a process that held the port before): the peer hears
            // so now rather than at its idle time-out. Only servers issue these IDs, all 16 bytes.
            if ((data[0] & long_header_bit) == 0) {
                send_stateless_reset(this, vc.dcid, vc.dcidlen, length, sa, sa_len);
                continue;
            }
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, data, length) != 0) continue;
            {
                std::lock_guard lock(accept_mutex);
                if (!accepting) continue;
            }
            sockaddr_storage local;
            const bool have_local = destination_of(msgs[i].msg_hdr, local);
            connection* c = accept_connection(this, hd, sa, sa_len, have_local ? &local : nullptr);
            if (!c) continue;
            connection_read(c, data, length, sa, sa_len);
            // Only a first packet the connection took makes room: one it refused has ended already,
            // so packets that merely look like first ones push no handshake out.
            if (c->conn && handshakes.size() > max_handshaking) {
                connection* oldest = handshakes.front();
                assert(oldest != c && "the newcomer is the youngest handshake");
                end_connection(oldest, end_reason::transport, status_handshake_timeout, 0);
            }
        }
        if (n < static_cast<int>(receive_batch)) return;
    }
}

int listener_open(registration* r, listener_callback callback, void* context, listener** out) {
    if (!r || !out || !callback) return status_invalid_parameter;
    auto* l = new (std::nothrow) listener{};
    if (!l) return status_out_of_memory;
    l->owner = r;
    l->callback = callback;
    l->context = context;
    *out = l;
    return status_success;
}

int listener_start(listener* l, const buffer* alpns, uint32_t alpn_count, const address* local) {
    if (!l || !alpns || alpn_count == 0) return status_invalid_parameter;
    std::lock_guard lock(l->mutex);
    if (l->bind) return status_invalid_state;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < alpn_count; ++i) {
        if (alpns[i].length == 0 || alpns[i].length > 255 || !alpns[i].data) return status_invalid_parameter;
        names.emplace_back(reinterpret_cast<const char*>(alpns[i].data), alpns[i].length);
    }
    address want{};
    if (local) want = *local;
    if (want.family != address_family_unspecified && want.family != address_family_inet &&
        want.family != address_family_inet6)
        return status_invalid_parameter;

    // No address reuse: a port that another socket holds must fail with "address in use".
    int fd = -1;
    int error = 0;
    if (want.family == address_family_unspecified) {
        fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            const int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_port = want.port_be;
            if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                error = errno;
                ::close(fd);
                fd = -1;
            }
        } else {
            error = errno;
        }
        if (fd < 0 && (error == EAFNOSUPPORT || error == EADDRNOTAVAIL)) {
            error = 0;
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = want.port_be;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                error = errno;
                if (fd >= 0) ::close(fd);
                fd = -1;
            }
        }
    } else {
        sockaddr_storage sa;
        socklen_t sa_len;
        address_to_sockaddr(want, sa, sa_len);
        fd = socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0) {
            error = errno;
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return error > 0 ? error : status_invalid_state;
    set_buffers(fd);
    const int on = 1;
    sockaddr_storage family_probe;
    socklen_t probe_len = sizeof family_probe;
    getsockname(fd, reinterpret_cast<sockaddr*>(&family_probe), &probe_len);
    if (family_probe.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    else
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);

    worker* w = acquire_worker();
    auto* b = new (std::nothrow) binding{};
    if (!w || !b) {
        delete b;
        ::close(fd);
        return status_out_of_memory;
    }
    b->fd = fd;
    b->owner = w;
    b->alpns = std::move(names);
    sockaddr_storage bound;
    socklen_t bound_len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    address_from_sockaddr(b->bound, reinterpret_cast<sockaddr*>(&bound),
                          static_cast<socklen_t>(sizeof(sockaddr_storage)));
    b->accepting = l;
    l->bind = ref<binding>::adopt(b);
    w->watch(fd, b);
    return status_success;
}

void listener_stop(listener* l) {
    if (!l) return;
    ref<binding> b;
    {
        std::lock_guard lock(l->mutex);
        b = std::move(l->bind);
    }
    if (!b) return;
    {
        // Waits for an accept event in progress on the worker.
        std::lock_guard accept_lock(b->accept_mutex);
        b->accepting = nullptr;
    }
    b.reset();
}

void listener_close(listener* l) {
    if (!l) return;
    listener_stop(l);
    delete l;
}

int listener_get_local_address(listener* l, address* out) {
    if (!l || !out) return status_invalid_parameter;
    std::lock_guard lock(l->mutex);
    if (!l->bind) return status_invalid_state;
    *out = l->bind->bound;
    return status_success;
}

}  // namespace zub_quic::engine
