// The multicast watch of a native receiver: whether the sender's multicast groups, joined and
// asked for on the current connection, bring this receiver its media, and what to do when they
// do not. A sender may grant multicast whose datagrams a firewall or a missing route drops, drops
// now and then, or drops a few of all the time: nothing else tells.
//
// Threads: the intake (transport threads and the control connection's) notes what it sees
// (a group joined, media by the groups or by another path, the groups' video accounts, a text of
// the sender's application) into one snapshot under the watch's own lock, a leaf; note_join is
// called under the receiver's streams lock. "qelr:reconn" alone moves the stages (step, stop),
// and calls its owner with no lock of the watch held. Every time is passed in (monotonic ns), so
// that tests drive the watch by a clock of their own.
//
// Only media count as the sender seen sending: its texts travel on the control connection
// whatever happens to its groups.
//
// Nothing is judged during an outage (nothing at all comes from the sender, though the receiver
// asked: sender_contact): the groups falling silent then say nothing of them, and asking for the
// next transport would only queue a request behind the outage. The deadlines that find the
// groups silent wait until the sender answers again; gaps that an outage was seen in are no gaps.
//
// stage     | waits for                           | what ends it                    | deadline
// ----------|-------------------------------------|---------------------------------|-------------------------
// off       | a group joined                      | a join -> watching              | none
// watching  | the groups' first media             | media by the groups -> holding; | text_probe_ns (texts came)
//           |                                     | none while the sender was seen  | or silence_ns: not seen
//           |                                     | sending otherwise -> off (given | sending -> probing; seen:
//           |                                     | up); not seen sending -> probing| silence_ns after it was
// probing   | media by the next transport (the    | a stream at once after groups   | recheck_ns, again while
//           | groups were left) to learn whether  | that fell silent mid-stream ->  | fewer than
//           | the sender sends at all             | off (given up); a stream later  | probe_answer_messages came
//           |                                     | (a pause), or after groups that |
//           |                                     | had brought nothing yet ->      |
//           |                                     | verifying                       |
// verifying | the groups' media, asked for again  | media by the groups -> holding; | verify_ns
//           | right after the sender was seen     | none -> off (given up)          |
//           | sending, or after their verdict ran |                                 |
//           | out (retry)                         |                                 |
// holding   | the groups going silent, coming and | silent for silence_ns ->        | silence_ns after the
//           | going, or losing the video the      | probing; gaps that took a large | groups' last media
//           | sender sends                        | share of the last window, or a  |
//           |                                     | large share of the video sent   |
//           |                                     | lost -> off (given up for this  |
//           |                                     | connection)                     |
//
// Only groups that fell silent in the middle of a stream are taken for stopped when the next
// transport streams at once: groups joined again that have brought nothing yet (the sender may
// merely be pausing) are asked for again once it sends, and kept when they bring its media.
//
// Video lost: a picture short of one datagram is lost whole, so groups whose every few datagrams
// go missing lose most of a large stream while its audio, and the stream's silences, look fine.
// The groups' video accounts (what the sender sent, by its sequence numbers, against what arrived
// whole) are judged by a loss_window while the groups are held; groups tried again after their
// verdict ran out, by its sooner measure for the first window.
//
// Groups that come and go: each silence of the groups of at least gap_min_ns that ends, after
// a run of at least run_min_messages media, is a gap. A sender that merely pauses leaves one gap
// (or the silence the holding deadline finds); a busy machine's stall leaves gaps well under a
// second. Two gaps or more within came_and_went_window_ns that together took at least
// came_and_went_share_percent of it are groups that stopped while the sender sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "recv/native/loss_window.h"
#include "recv/native/transport_verdicts.h"

namespace qel::reference::recv {

// What the watch asks of its receiver: the actions of its transitions, each with what the log
// line says. Called on "qelr:reconn" with no lock of the watch held.
class multicast_watch_owner {
  public:
    // Why the next transport is asked for (the groups left).
    enum class probe_reason : std::uint8_t {
        // The groups never brought media, and the sender was not seen sending otherwise.
        nothing_yet,
        // The groups brought media, then nothing for silence_ns.
        fell_silent,
    };
    // Why the groups are given up.
    enum class give_up_reason : std::uint8_t {
        // They brought nothing while the sender was seen sending by another path.
        nothing_while_sent,
        // They fell silent and the next transport brought a stream at once.
        stopped,
        // They kept losing a large share of the stream.
        came_and_went,
        // They lost a large share of the video the sender sent: pictures that did not arrive whole.
        lost_video,
    };
    struct give_up_details {
        give_up_reason reason = give_up_reason::nothing_while_sent;
        // Whether the next transport is still to be asked for (false: probing already did).
        bool ask = true;
        // nothing_while_sent: how long the groups had.
        std::int64_t window_ns = 0;
        // came_and_went: how much of how long a window the gaps took, and how many there were;
        // lost_video: the window (over_ns) whose share of the video was lost.
        std::int64_t missing_ns = 0;
        std::int64_t over_ns = 0;
        int gaps = 0;
        // lost_video: the share lost, in percent.
        std::int64_t lost_percent = 0;
    };

    virtual ~multicast_watch_owner() = default;
    // The groups brought media (worth remembering for the sender).
    virtual void groups_brought_media() = 0;
    // `waited_ns`: how long the groups had; `texts_came`: the sender's texts showed it live.
    virtual void ask_next_transport(probe_reason reason, std::int64_t waited_ns, bool texts_came) = 0;
    // The sender was seen sending by the next transport after a pause: its groups again.
    virtual void ask_groups_again() = 0;
    virtual void give_up_groups(const give_up_details& details) = 0;
};

class multicast_watch {
  public:
    enum class stage : std::uint8_t { off, watching, probing, verifying, holding };

    // How long joined groups may bring nothing (while the sender is seen sending media by
    // another path, or before the next transport is asked for to see whether it sends), and
    // how long groups that brought media may fall silent.
    static constexpr std::int64_t silence_ns = 5'000'000'000;
    // While a sender's application texts come and its joined groups bring nothing, the next
    // transport is asked for this soon after the watch began.
    static constexpr std::int64_t text_probe_ns = 2'000'000'000;
    // How long groups asked for again must take to bring media once the next transport has just
    // shown the sender sending: a live sender's groups bring media within a round trip or two.
    static constexpr std::int64_t verify_ns = 2'000'000'000;
    // Texts within this time of the watch's start may be the greeting's stored ones.
    static constexpr std::int64_t text_grace_ns = 1'000'000'000;
    // The watch looks again this soon while the sender is not seen sending at all.
    static constexpr std::int64_t recheck_ns = 1'000'000'000;
    // During an outage the deadlines that would judge the groups look again this soon.
    static constexpr std::int64_t outage_recheck_ns = 250'000'000;
    // A sender whose groups fell silent in the middle of a stream, and whose next transport
    // brings a stream within this time of being asked for, sent all along: the groups stopped
    // on the way. One that answers later had paused (a still source), and gets its groups back.
    static constexpr std::int64_t probe_answer_ns = 2'500'000'000;
    // Media messages by the next transport that show a sender sending: more than the last frame
    // a sender sends again when a stream is asked for anew, paused or not.
    static constexpr std::int64_t probe_answer_messages = 5;
    // Groups that come and go (see the table's note). A second is far beyond a busy machine's
    // stall and far below what a firewall that drops the groups now and then takes; ten media
    // messages are a stream, not the frame a paused sender sends again.
    static constexpr std::int64_t gap_min_ns = 1'000'000'000;
    static constexpr std::int64_t run_min_messages = 10;
    static constexpr std::int64_t came_and_went_window_ns = 10'000'000'000;
    static constexpr std::int64_t came_and_went_share_percent = 30;
    static constexpr int came_and_went_min_gaps = 2;
    // Gaps kept: more than the window can hold of those that matter once two are found.
    static constexpr std::size_t gaps_kept = 8;

    explicit multicast_watch(multicast_watch_owner& owner) : owner_(owner) {}
    multicast_watch(const multicast_watch&) = delete;
    multicast_watch& operator=(const multicast_watch&) = delete;

    // ---- the intake (any thread) ----
    // Groups were joined for a wanted stream (under the receiver's streams lock). The caller
    // wakes "qelr:reconn", which starts the watch.
    void note_join();
    // A video or audio message arrived, by the groups or by another path. True: "qelr:reconn"
    // has something to settle now (the groups' first media of a stage that waits for them, or a
    // gap that ended), already counted when it looks.
    bool note_media(bool by_groups, std::int64_t now_ns);
    // A text arrived on the control connection.
    void note_text(std::string_view text, std::int64_t now_ns);
    // The groups' video account (loss_window). True: "qelr:reconn" has something to settle now
    // (too large a share lost while the groups are held).
    bool note_video_account(std::uint32_t sent, std::uint32_t whole, std::int64_t now_ns);

    // ---- "qelr:reconn" ----
    // The transitions that are due at `now_ns`; `streaming`: the connection is in the middle of
    // a stream (its media came) rather than just greeted; `contact`: what the link thread knows
    // of the sender's side of the network.
    void step(std::int64_t now_ns, bool streaming, const sender_contact& contact);
    // The groups' verdict ran out while the next transport brings the stream: they are asked for
    // again now, and must bring media as groups asked for right after the sender was seen sending.
    void retry(std::int64_t now_ns);
    // Off, and every join noted so far forgotten. The receiver calls it under its streams lock,
    // after the connection's groups were left, so that no join of this connection is taken for
    // one of the next.
    void stop();
    stage current() const { return stage_; }
    // When step must run next whatever the intake notes (monotonic ns; 0: none).
    std::int64_t deadline() const { return deadline_; }

  private:
    struct gap {
        std::int64_t end_ns = 0;
        std::int64_t length_ns = 0;
    };
    // What the intake saw since the stage began, under lock_.
    struct snapshot {
        // Which stage the intake feeds, and when it began (0: off or holding: it looks for no
        // sign that the sender sends).
        stage feeding = stage::off;
        std::int64_t since_ns = 0;
        std::uint64_t joins = 0;
        std::int64_t by_groups = 0;
        std::int64_t by_others = 0;
        // When media first came other than by the groups (0: not yet), when a text of the
        // sender's application first came (0: none), and when media last came by the groups
        // (0: none since the watch began to wait for them).
        std::int64_t evidence_ns = 0;
        std::int64_t text_ns = 0;
        std::int64_t groups_media_ns = 0;
        // Holding: media by the groups since the last gap, and the last gaps, oldest first.
        std::int64_t run_messages = 0;
        std::array<gap, gaps_kept> gaps{};
        std::size_t gap_count = 0;
    };

    void begin(stage next, std::int64_t now_ns);
    // One per stage that waits: what the snapshot says, at `now_ns`.
    void step_awaiting_groups(const snapshot& seen, std::int64_t now_ns, const sender_contact& contact);
    void step_probing(const snapshot& seen, std::int64_t now_ns, bool streaming);
    void step_holding(const snapshot& seen, std::int64_t now_ns, const sender_contact& contact);
    bool expired(std::int64_t now_ns) const { return deadline_ != 0 && now_ns >= deadline_; }
    // During an outage, and for a moment after it (the groups' datagrams follow the first answer):
    // a deadline that would judge the groups looks again later. True when it was put off.
    bool put_off_for_outage(std::int64_t now_ns, const sender_contact& contact);
    // The last gaps' share of the window that ends at `now_ns`; a gap an outage was seen in is
    // none of the groups' doing.
    static void measure_gaps(const snapshot& seen, std::int64_t now_ns, const sender_contact& contact, int& count,
                             std::int64_t& missing_ns);
    snapshot take_snapshot() const;

    multicast_watch_owner& owner_;
    // "qelr:reconn" only.
    stage stage_ = stage::off;
    // Probing: why the next transport was asked for.
    multicast_watch_owner::probe_reason probing_after_ = multicast_watch_owner::probe_reason::nothing_yet;
    std::int64_t deadline_ = 0;
    std::uint64_t joins_seen_ = 0;
    // The groups are a trial after their verdict ran out (from retry until they are held or given
    // up again): their loss is judged by the sooner measure.
    bool trying_ = false;

    mutable std::mutex lock_;
    snapshot seen_;
    // Holding: the video the groups brought whole against what the sender sent.
    loss_judge video_loss_;
};

}  // namespace qel::reference::recv
