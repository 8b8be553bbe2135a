// A native receiver's verdicts on its senders' transports: for each sender it met, which of
// multicast, UDP unicast, multi-TCP and QUIC its stream requests leave out, why, until when, and
// what is tried when that time comes. The judges are elsewhere: the multicast watch judges the
// groups, the unicast watch whether anything but the control connection answers a request, the
// loss judges what UDP loses of the video, the link thread whether the control connection alone
// could carry the streams. This is where their verdicts are kept, and what a stream request's
// transports are read from.
//
// A verdict taken from the network expires: a firewall opened late, a NAT mapping made late, a
// lossy link mended, a switch's group membership restored. A verdict given again soon after the
// last one of its kind was tried waits twice as long, from first_wait_ns up to longest_wait_ns; one
// given after the transport carried the stream for proven_ns since its trial waits first_wait_ns.
//
// verdict     | leaves out               | taken when                      | when it expires
// ------------|--------------------------|---------------------------------|--------------------------------
// multicast   | the sender's groups      | the multicast watch gives them  | on a connection whose media
//             |                          | up: nothing came by them while  | flow: the groups asked for again
//             |                          | the sender sent, they stopped,  | at once and watched as groups
//             |                          | came and went, or lost a large  | just asked for (verifying), while
//             |                          | share of the video              | the next transport stays offered;
//             |                          |                                 | else by the next connection
// udp_unicast | UDP unicast              | its loss judge: a large share   | offered again, its loss judged
//             |                          | of the video lost               | anew
// unreachable | UDP unicast, multi-TCP   | the unicast watch: nothing the  | offered again; the unicast watch
//             | and QUIC (the control    | sender sent for a request came  | judges the request, and an answer
//             | connection carries the   | by them, while the sender       | clears the verdict
//             | streams)                 | answered on the control         |
//             |                          | connection                      |
// control     | nothing: while it holds, | a connection that carried the   | an unanswered request gives way
//             | no unanswered request    | streams by the control          | to the control connection again
//             | gives way to the control | connection alone was closed by  |
//             | connection               | the sender (no room for them)   |
//
// A verdict is taken only from what the sender sent: none while nothing at all comes from it (an
// outage), which the judges ask of the link thread (sender_contact).
//
// Threads: "qelr:reconn" only (the receiver publishes the offer it reads from here under its
// streams lock). Every time is passed in (monotonic ns), so that tests drive it by a clock of
// their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace qel::reference::recv {

// The transports a stream request may offer besides the control connection, which is always
// there.
struct transport_offer {
    bool multicast = false;
    bool udp_unicast = false;
    bool multi_tcp = false;
    bool quic = false;
    bool operator==(const transport_offer&) const = default;
    // Anything but the control connection for a stream that is not multicast.
    bool any_unicast() const { return udp_unicast || multi_tcp || quic; }
};

// What the link thread knows of the sender's side of the network, for the judges: a verdict about
// a path needs the sender heard meanwhile. Heard: media by any path, any message on the control
// connection, or the sender's kernel acknowledging what the receiver sent (a text, a keep-alive
// probe).
struct sender_contact {
    struct span {
        std::int64_t from_ns = 0;
        // 0: going on.
        std::int64_t to_ns = 0;
    };
    static constexpr std::size_t outages_kept = 4;

    // When the sender was last heard (monotonic ns; 0: never).
    std::int64_t heard_ns = 0;
    // Whether nothing at all has come from the sender for a while, though the receiver asked.
    bool outage = false;
    // When the last outage ended (0: none yet).
    std::int64_t outage_ended_ns = 0;
    // The last outages, from when the sender was last heard before each, oldest first.
    std::array<span, outages_kept> outages{};
    std::size_t outage_count = 0;

    // Whether an outage was seen between the two times.
    bool outage_between(std::int64_t from_ns, std::int64_t to_ns) const {
        for (std::size_t i = 0; i < outage_count; ++i)
            if (outages[i].from_ns <= to_ns && (outages[i].to_ns == 0 || outages[i].to_ns >= from_ns)) return true;
        return false;
    }
    // The link thread's records: an outage begins (the sender last heard at `from_ns`) or ends.
    void outage_began(std::int64_t from_ns) {
        if (outage_count == outages_kept) {
            for (std::size_t i = 1; i < outages_kept; ++i) outages[i - 1] = outages[i];
            --outage_count;
        }
        outages[outage_count++] = span{from_ns, 0};
        outage = true;
    }
    void outage_over(std::int64_t now_ns) {
        if (outage_count > 0) outages[outage_count - 1].to_ns = now_ns;
        outage = false;
        outage_ended_ns = now_ns;
    }
};

class transport_verdicts {
  public:
    enum class kind : std::uint8_t { multicast, udp_unicast, unreachable, control, count };
    enum class reason : std::uint8_t {
        none,
        // multicast
        nothing_while_sent,
        stopped,
        came_and_went,
        // multicast, udp_unicast
        lost_video,
        // unreachable
        unanswered,
        // control
        no_room,
    };

    static constexpr std::int64_t first_wait_ns = 10'000'000'000;
    static constexpr std::int64_t longest_wait_ns = 300'000'000'000;
    static constexpr std::int64_t proven_ns = 60'000'000'000;
    // A receiver may meet many senders in its life (a name whose listings change, routing): it
    // keeps the verdicts of the last few.
    static constexpr std::size_t remembered_senders = 16;

    struct verdict {
        reason why = reason::none;
        std::int64_t taken_ns = 0;
        // Until when the transport is left out (0: it is not).
        std::int64_t until_ns = 0;
        // How long the last verdict of this kind waited, and when its time ran out (0: never).
        std::int64_t wait_ns = 0;
        std::int64_t expired_ns = 0;
    };

    // The sender of the connection being made ("a.b.c.d:port"): the verdicts read and given from
    // now on are its own.
    void select(const std::string& endpoint);
    const std::string& selected() const { return current_; }

    // Leaves the transport out from `now_ns`; returns until when.
    std::int64_t give_up(kind k, reason why, std::int64_t now_ns);
    // The transport answered: whatever verdict it had is lifted (its wait remembered).
    void clear(kind k, std::int64_t now_ns);
    // Whether the verdict leaves the transport out at `now_ns`.
    bool holds(kind k, std::int64_t now_ns) const;
    const verdict& last(kind k) const { return entry().verdicts[index(k)]; }

    // What a request to the selected sender may offer at `now_ns`: `multicast_possible` says
    // whether the connection may take its groups at all (settings, subnets, a probe under way).
    transport_offer offer(std::int64_t now_ns, bool multicast_possible) const;
    // The earliest time a verdict of the selected sender runs out (0: none holds).
    std::int64_t next_expiry() const;
    // Verdicts whose time ran out by `now_ns` and that were not tried yet: marked tried, and
    // returned as a mask of (1 << kind).
    unsigned take_expired(std::int64_t now_ns);

  private:
    struct sender_entry {
        std::string endpoint;
        std::array<verdict, static_cast<std::size_t>(kind::count)> verdicts{};
    };
    static std::size_t index(kind k) { return static_cast<std::size_t>(k); }
    sender_entry& entry();
    const sender_entry& entry() const;

    std::string current_;
    // The newest last.
    std::deque<sender_entry> senders_;
    // For a receiver that selected no sender yet.
    sender_entry none_;
};

const char* verdict_kind_text(transport_verdicts::kind k) noexcept;

}  // namespace qel::reference::recv
