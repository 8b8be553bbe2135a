// Which source addresses a UDP receiver takes its stream's datagrams from.
//
// The stream's id travels in clear, so a host that sees the stream can send
// datagrams of it. Where the receiver knows its sender's address (the peer of
// its control connection), a datagram from elsewhere is dropped before it is
// queued, or taken only where it continues the sender's numbering: hellos
// carry none, so a stranger's hello is not answered and does not count as
// the sender reaching the transport. A sender does not always send from the
// address it was reached at, and the rule keeps each such sender working:
//
//   sender                         datagrams taken from
//   unknown                        anywhere
//   on this machine (loopback)     loopback, or any address of this machine: a
//                                  sender here may send from any of them; never
//                                  from another machine
//   elsewhere, at address S        S; any other address: data that continues
//                                  the numbering of what S sent (the receive
//                                  window judges it), and anything while S has
//                                  sent nothing of the stream for `sender_quiet`
//                                  (counted from the filter's start too)
//
// The last row's exceptions are for a sender with several addresses: its
// multicast leaves by the interface its route for the group names, its
// unicast comes from an interface's first address, either of which may differ
// from S, and behind a NAT with a pool of addresses its datagrams may leave
// from one and then another. A stranger elsewhere is dropped whenever the
// sender sends from S, unless it continues the stream's numbering; the
// receive window (udp_window.h) keeps a stranger's datagrams, from S itself
// too, from moving the stream otherwise. The verdict "S sends" expires with
// S's silence, so a sender whose datagrams move to another of its addresses
// is taken again a `sender_quiet` later.
//
// Not thread-safe: the receive loop alone uses it. Times are the monotonic
// clock's, in ns, passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/address.hpp>

namespace QEL_multicast::details {

class source_filter {
  public:
    // Half a second: longer than a stream's gaps between datagrams (a
    // picture's time at the lowest rates), shorter than the receiver's wait
    // for a transport that brings nothing.
    static constexpr std::int64_t sender_quiet_ns = 500'000'000;

    // `sender`: the sender's address, unset for anyone; `local`: this
    // machine's addresses, which stand for a loopback sender.
    source_filter(std::optional<asio::ip::address> sender, std::vector<asio::ip::address> local, std::int64_t now_ns);

    enum class admission : std::uint8_t {
        taken,
        // From another address while the sender sends: taken where it continues the numbering.
        if_it_continues,
        dropped,
    };

    // What becomes of a datagram of the stream from `source`, arrived at `now_ns`.
    admission admit(const asio::ip::address& source, std::int64_t now_ns);

    // The sender's address; unspecified when it is unknown.
    const asio::ip::address& sender() const { return sender_; }

  private:
    enum class rule { anyone, this_machine, sender_first };

    rule rule_ = rule::anyone;
    asio::ip::address sender_;
    std::vector<asio::ip::address> local_;
    std::int64_t sender_heard_ns_ = 0;
};

}  // namespace QEL_multicast::details
