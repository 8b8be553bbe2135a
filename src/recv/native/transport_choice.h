// Which transports a native receiver's stream requests offer its sender, and why: the one owner
// of the judges (the multicast watch, the unicast watch, the UDP unicast loss judge), of the
// verdicts they take on the sender's transports (transport_verdicts.h), of what the control
// connection says of the sender's side of the network (sender_contact), and of the trials that
// follow a verdict whose time ran out.
//
// What a request offers is what the sender's verdicts leave, less the groups while the multicast
// watch probes the next transport. Every change of it is asked for at once (the owner's ask_with:
// the streams off, then on, with the new offer); every verdict and trial says why in the log.
//
// event                          | verdict, offer                             | what is tried next
// -------------------------------|--------------------------------------------|--------------------------------
// a connection greeted           | its sender's verdicts select the offer     | each verdict's trial at its end
// groups silent, not seen sending| groups left for now (probing_next)         | the groups again once the next
//   (multicast watch probes)     |                                            | transport shows the sender sends
// groups given up                | multicast: first_wait_ns, doubling after a | the groups again at its end,
//   (multicast watch)            | trial that failed soon, up to five minutes | watched as groups asked for
//                                |                                            | right after the sender sent
// UDP unicast video lost         | udp_unicast, as above                      | UDP unicast again at its end
//   (loss judge)                 |                                            |
// a request unanswered (unicast  | unreachable, as above: the control         | UDP unicast, multi-TCP and QUIC
//   watch), the control          | connection alone                           | again at its end; an answer
//   connection not judged full   |                                            | lifts it
// a request unanswered, the      | none: the request keeps waiting            | the fallback, when the control
//   control connection judged    |                                            | verdict has run out
//   full a moment ago            |                                            |
// a connection that carried the  | control: no fallback to it while it holds  | -
//   streams by the control       |                                            |
//   connection alone closed by   |                                            |
//   the sender                   |                                            |
// an outage (sender_contact)     | none is taken; the judges' deadlines wait  | the streams asked for again when
//                                | for the sender to answer again             | no media came resume_grace_ns
//                                |                                            | after the sender answered again
//
// A verdict's trial comes while media flow by another transport and the sender is heard: a
// paused sender, or an outage, would tell nothing of the transport tried.
//
// Threads: the intake (transport threads, the control connection's, application threads making
// requests) feeds the judges (groups(), unicast(), note_unicast_account), each under its own leaf
// lock; "qelr:reconn" alone calls everything else, and the owner's actions, with no lock of this
// object held. Every time is passed in (monotonic ns), so that tests drive it by a clock of their
// own.
#pragma once

#include <cstdint>
#include <string>

#include "recv/native/loss_window.h"
#include "recv/native/multicast_watch.h"
#include "recv/native/transport_verdicts.h"
#include "recv/native/unicast_watch.h"

namespace qel::reference::recv {

class transport_choice_owner {
  public:
    enum class level : std::uint8_t { info, warning };
    virtual ~transport_choice_owner() = default;
    // Asks the sender again for the wanted streams with `offer` ("qelr:reconn", no lock held).
    virtual void ask_with(const transport_offer& offer) = 0;
    // The sender as the log names it ("NAME @ a.b.c.d:port").
    virtual std::string peer() = 0;
    virtual void say(level how, const std::string& line) = 0;
};

class transport_choice final : private multicast_watch_owner, private unicast_watch_owner {
  public:
    // How long nothing at all may come from a sender that was asked (keep-alive probes, the
    // receiver's own texts) before it counts as an outage, during which no transport is judged.
    static constexpr std::int64_t outage_ns = 1'500'000'000;
    // A verdict is tried while media came this recently.
    static constexpr std::int64_t media_flow_ns = 1'000'000'000;
    // While a trial waits for media to flow, it looks again this soon.
    static constexpr std::int64_t trial_recheck_ns = 1'000'000'000;
    // Media that did not come again this soon after the sender answered again after an outage
    // are asked for again: a TCP transport's retransmissions wait out a back-off that grew through
    // the outage (seconds), a stream asked for anew starts at once.
    static constexpr std::int64_t resume_grace_ns = 250'000'000;
    // How often "qelr:reconn" looks for the sender's answer during an outage.
    static constexpr std::int64_t outage_look_ns = 250'000'000;

    // What "qelr:reconn" reads of the control connection each round.
    struct control_reading {
        // Whether the kernel said anything (false: the rest is not known).
        bool read = false;
        // How long ago the sender's kernel last answered anything.
        std::int64_t answer_age_ns = 0;
        // Whether the receiver is asking and not answered (connection::answers).
        bool unanswered = false;
        // Since when the receiver asks whether the sender is there (its keep-alive brief, or a text
        // of its own waiting for the acknowledgement; 0: it does not): probes its own machine's
        // firewall drops are asked all the same, and counted by nothing else.
        std::int64_t asking_since_ns = 0;
        // When anything of the sender's last came, and when media last came by any path.
        std::int64_t last_message_ns = 0;
        std::int64_t last_media_ns = 0;
    };

    explicit transport_choice(transport_choice_owner& owner) : owner_(owner) {}
    transport_choice(const transport_choice&) = delete;
    transport_choice& operator=(const transport_choice&) = delete;

    // ---- the intake ----
    multicast_watch& groups() { return groups_; }
    unicast_watch& unicast() { return unicast_; }
    // A UDP unicast video account. True: "qelr:reconn" should look now.
    bool note_unicast_account(std::uint32_t sent, std::uint32_t whole, std::int64_t now_ns) {
        return unicast_loss_.note(now_ns, sent, whole);
    }

    // ---- "qelr:reconn" ----
    // A connection to `endpoint` was greeted: its verdicts selected; `multicast_possible`: the
    // connection may take the sender's groups at all. Returns the offer of its first request.
    transport_offer start(const std::string& endpoint, std::int64_t now_ns, bool multicast_possible);
    // The transitions that are due: what the control connection said, the judges, the trials.
    // `streaming`: the connection's media came; `round_trip_ns`: the control connection's.
    void step(std::int64_t now_ns, bool streaming, std::int64_t round_trip_ns, const control_reading& reading);
    // When step must run next whatever the intake notes (0: none).
    std::int64_t deadline() const;
    // The connection ends (`closed_by_sender`: the sender closed or reset it; `media_stopped`: the
    // receiver was asking whether the sender is there): one closed by the sender while the control connection alone
    // carried the media up to the end is the control verdict. The judges stop; call it after the
    // groups were left, so that no join of this connection is taken for one of the next.
    void end(std::int64_t now_ns, bool closed_by_sender, bool media_stopped, std::int64_t last_control_media_ns);
    // The judges only (a round that raised, and the receiver's end).
    void stop_judges();

    const transport_offer& offered() const { return offered_; }
    const sender_contact& contact() const { return contact_; }
    const transport_verdicts& verdicts() const { return verdicts_; }

  private:
    // multicast_watch_owner
    void groups_brought_media() override;
    void ask_next_transport(probe_reason reason, std::int64_t waited_ns, bool texts_came) override;
    void ask_groups_again() override;
    void give_up_groups(const give_up_details& details) override;
    // unicast_watch_owner
    std::int64_t take_control_connection(std::int64_t waited_ns, offer offered) override;
    void request_answered(offer offered) override;
    void control_connection_brought_media(std::int64_t waited_ns, std::int64_t after_ns, offer offered) override;
    void control_connection_brought_nothing(std::int64_t waited_ns) override;

    void read_contact(std::int64_t now_ns, const control_reading& reading);
    void judge_unicast_loss(std::int64_t now_ns);
    void check_resumed(std::int64_t now_ns, const control_reading& reading);
    void try_expired(std::int64_t now_ns, const control_reading& reading);
    // What the verdicts leave now, asked for when it differs from what is offered.
    void apply(std::int64_t now_ns);
    // Every line names the sender first.
    const char* peer();
    void say(transport_choice_owner::level how, const char* format, ...) __attribute__((format(printf, 3, 4)));

    transport_choice_owner& owner_;
    multicast_watch groups_{*this};
    unicast_watch unicast_{*this};
    loss_judge unicast_loss_;
    transport_verdicts verdicts_;
    // "qelr:reconn" only, from here on.
    sender_contact contact_;
    transport_offer offered_;
    bool multicast_possible_ = false;
    // The multicast watch left the groups to see whether the sender sends.
    bool probing_next_ = false;
    // The latest time step ran (the callbacks' clock), and when a trial waits for media to flow.
    std::int64_t now_ns_ = 0;
    std::int64_t trial_check_ns_ = 0;
    // When to look whether media came again after an outage (0: no outage ended unlooked at).
    std::int64_t resume_check_ns_ = 0;
    std::string peer_;
};

}  // namespace qel::reference::recv
