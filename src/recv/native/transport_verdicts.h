// A native receiver's verdicts on its senders' transports: for each sender it met, which of
// multicast, QUIC, multi-TCP, UDP unicast and the control connection its requests leave out, why,
// until when, and when that time runs out. The judge is transport_choice (transport_choice.h);
// this is where its verdicts are kept, and what a request's transports are read from.
//
// A verdict taken from the network expires: a firewall opened late, a NAT mapping made late, a
// lossy link mended, a switch's group membership restored. A verdict given again soon after the
// last one of its kind ran out waits twice as long, from first_wait_ns up to longest_wait_ns; one
// given after the transport carried the stream for proven_ns since its last verdict waits
// first_wait_ns.
//
// reason      | taken when                                           | of
// ------------|------------------------------------------------------|------------------------------
// stopped     | media stopped on the path, and a second connection   | the path that stopped
//             | showed the sender still sending                      |
// unanswered  | nothing came by what a request offered, while the    | each transport offered
//             | sender sent (a second connection showed it, or the   |
//             | picture came by another path meanwhile)              |
// not_taken   | the sender sent by another transport than one the    | each offered transport it
//             | request offered first (its own setting, or a set-up  | passed over
//             | of that transport that failed)                       |
// lost_video  | a large share of the video sent by UDP lost          | multicast, UDP unicast
// no_room     | the sender closed a connection whose media came by   | the control connection
//             | the control connection alone, further and further    |
//             | behind                                               |
//
// A verdict is taken only from what the sender sent: none while nothing at all comes from it (an
// outage, sender_contact), and none while it sends nothing at all (a paused source).
//
// Threads: "qelr:reconn" only. Every time is passed in (monotonic ns), so that tests drive it by a
// clock of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace qel::reference::recv {

// The ways a stream can come, in the order the sender takes them in: the first a request offers
// and the sender allows, the control connection when none is left or the one taken fails to come
// up.
enum class path : std::uint8_t { multicast, quic, multi_tcp, udp_unicast, control, count };
inline constexpr std::size_t path_count = static_cast<std::size_t>(path::count);

// As the log names them: "multicast", "QUIC", "multi-TCP", "UDP unicast", "the control
// connection".
const char* path_text(path p) noexcept;
// Whether `a` comes before `b` in the sender's order.
inline bool before(path a, path b) { return static_cast<int>(a) < static_cast<int>(b); }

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
    bool any() const { return multicast || any_unicast(); }
    bool has(path p) const;
    void set(path p, bool on);
    // The first offered path in the sender's order (path::control when none is).
    path first() const;
    // The offer of one path alone (none for the control connection).
    static transport_offer only(path p);
    // The paths of `a` that `b` has too.
    static transport_offer both(const transport_offer& a, const transport_offer& b);
    // "QUIC, multi-TCP or UDP unicast", "the control connection" when it offers nothing else.
    std::string text() const;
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
    using kind = path;
    enum class reason : std::uint8_t { none, stopped, unanswered, not_taken, lost_video, no_room };

    static constexpr std::int64_t first_wait_ns = 10'000'000'000;
    static constexpr std::int64_t longest_wait_ns = 300'000'000'000;
    static constexpr std::int64_t proven_ns = 60'000'000'000;
    // The share of its wait by which the judge spreads a verdict at most (transport_choice): the
    // longest a first verdict holds is first_wait_ns and this share of it more.
    static constexpr double longest_spread = 0.5;
    // A receiver may meet many senders in its life (a name whose listings change, routing): it
    // keeps the verdicts of the last few.
    static constexpr std::size_t remembered_senders = 16;

    struct verdict {
        reason why = reason::none;
        std::int64_t taken_ns = 0;
        // Until when the transport is left out, or when the last verdict ran out or was lifted
        // (0: never given).
        std::int64_t until_ns = 0;
        // How long the last verdict of this kind waited.
        std::int64_t wait_ns = 0;
    };

    // The sender of the connection being made ("a.b.c.d:port"): the verdicts read and given from
    // now on are its own.
    void select(const std::string& endpoint);
    const std::string& selected() const { return current_; }

    // Leaves the transport out from `now_ns` for its wait and `spread` (0 to 1) of it more;
    // returns until when.
    std::int64_t give_up(kind k, reason why, std::int64_t now_ns, double spread = 0.0);
    // The transport carried the stream: whatever verdict it had is lifted (its wait remembered).
    void clear(kind k, std::int64_t now_ns);
    // Whether the verdict leaves the transport out at `now_ns`.
    bool holds(kind k, std::int64_t now_ns) const;
    const verdict& last(kind k) const { return entry().verdicts[index(k)]; }

    // The paths of `possible` no verdict leaves out at `now_ns`.
    transport_offer offer(std::int64_t now_ns, const transport_offer& possible) const;
    // The earliest time after `now_ns` at which a verdict of the selected sender runs out (0:
    // none holds).
    std::int64_t next_expiry(std::int64_t now_ns) const;

  private:
    struct sender_entry {
        std::string endpoint;
        std::array<verdict, path_count> verdicts{};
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

const char* verdict_reason_text(transport_verdicts::reason why) noexcept;

}  // namespace qel::reference::recv
