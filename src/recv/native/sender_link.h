// One control connection of a native receiver to its sender, with the transports it asked for on
// it and what arrived by them: the stream owner of that connection's reader and of its adapters.
// A receiver has one main link, whose media go to its input (the picture), and at times a trial
// link: a second connection to the same sender whose media are only counted, until the receiver
// either closes it or makes it the main one (transport_choice.h).
//
// A receiver keeps a few of these for its whole life and gives each a role in turn: a retired
// link's adapters may linger muted in the closer for a while, and whatever they or a reader still
// deliver is weighed by the link's role at that moment, so no adapter ever outlives the object it
// calls.
//
// role    | what its messages do                                 | becomes
// --------|------------------------------------------------------|----------------------------------
// idle    | nothing: dropped                                     | main (a connection made), trial
// main    | the sender's greeting, then everything to the input  | leaving (its connection ended, or a
//         |                                                      | trial took its place)
// trial   | the greeting; media counted (fresh ones against the  | main (promoted), leaving
//         | main link's newest), the sender's groups noted       |
// leaving | nothing: dropped                                     | idle, once its connection is closed
//
// Threads: the connection's reader and the adapters' transport threads call the stream_owner
// operations (the intake), which read the atomics here and the receiver's; "qelr:reconn" alone
// changes the role, the connection and (under the receiver's streams lock) the slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "recv/native/loss_window.h"
#include "recv/native/tcp_udp_stream.h"
#include "recv/native/transport_slots.h"
#include "recv/native/transport_verdicts.h"

namespace qel::reference::recv {

class connection;
class receiver;

class sender_link final : public stream_owner {
  public:
    enum class role : std::uint8_t { idle, main, trial, leaving };
    // What the sender's first messages on this connection said (written by the intake).
    enum class greeting_state : std::uint8_t { awaiting, confirmed, refused };
    // A timestamp no message carries: every one is newer.
    static constexpr std::int64_t no_timestamp = std::numeric_limits<std::int64_t>::min();

    explicit sender_link(receiver& owner);
    ~sender_link();
    sender_link(const sender_link&) = delete;
    sender_link& operator=(const sender_link&) = delete;

    // stream_owner: the intake, handed to the receiver with this link.
    void on_message(buffer_item* message, recv_transport_type kind) override;
    std::shared_ptr<Processing::QEL::Config::logger> stream_logger() override;
    std::string source_name() override;
    void on_transport_failed() override;
    void on_sender_reached(recv_transport_type kind) override;
    void on_account(recv_transport_type kind, stream_media media, std::uint32_t sent, std::uint32_t whole) override;

    // ---- "qelr:reconn" ----
    // A fresh start in `r`: every count back to nothing, the greeting awaited (the offer and the
    // slots are the receiver's to clear, under its streams lock).
    void reset(role r);
    void set_role(role r) { role_.store(r, std::memory_order_release); }
    role current_role() const { return role_.load(std::memory_order_acquire); }
    // The main link's newest media when a trial opens: the trial's media newer than these are
    // fresh (no_timestamp: every one is).
    void set_fresh_bars(std::int64_t video, std::int64_t audio) {
        video_bar_.store(video, std::memory_order_relaxed);
        audio_bar_.store(audio, std::memory_order_relaxed);
    }

    // ---- what arrived (any thread) ----
    std::atomic<greeting_state> greeting{greeting_state::awaiting};
    // The first video or audio message of this connection arrived.
    std::atomic<bool> media_arrived{false};
    // When anything of the sender's last came on this link, when media last came, and when media
    // last came by the control connection (monotonic ns).
    std::atomic<std::int64_t> last_message_ns{0};
    std::atomic<std::int64_t> last_media_ns{0};
    std::atomic<std::int64_t> last_control_media_ns{0};
    // Video and audio messages by each path (path order), and the newest timestamps of each kind.
    std::atomic<std::int64_t> media_by[path_count] = {};
    std::atomic<std::int64_t> newest_video_ts{no_timestamp};
    std::atomic<std::int64_t> newest_audio_ts{no_timestamp};
    // Media that came no newer than the newest of their kind before them: a sender whose
    // timestamps do not rise with its pictures (its application's own) cannot be weighed by them.
    std::atomic<int> out_of_order{0};
    static constexpr int out_of_order_limit = 2;
    bool timestamps_rise() const { return out_of_order.load(std::memory_order_relaxed) <= out_of_order_limit; }
    // A trial's messages newer than the bars, and when the first came.
    std::atomic<std::int64_t> fresh{0};
    std::atomic<std::int64_t> first_fresh_ns{0};
    // The transport of the latest video (or, for a stream without video, audio) messages and how
    // many came by it in a row; the carrier once a few did (a recv_transport_type, -1: none yet).
    std::atomic<int> run_by{-1};
    std::atomic<int> run{0};
    std::atomic<int> carrier{-1};
    // How far the media by the control connection fell behind the sender's clock since they
    // first came (100 ns units): the least lag seen, and the latest.
    std::atomic<std::int64_t> least_lag{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> latest_lag{0};
    // The video pictures the control connection brought, their bytes, when the first came
    // (monotonic ns), and the stream's frame period (ns; 0: not known): what a path short of room
    // carries of the stream.
    std::atomic<std::int64_t> control_pictures{0};
    std::atomic<std::int64_t> control_bytes{0};
    std::atomic<std::int64_t> first_control_picture_ns{0};
    std::atomic<std::int64_t> frame_period_ns{0};
    // The same counts as they stood at a mark set each second, and at the mark before: what the
    // path carried over its last second or two, once the link slowed in the middle of a
    // connection. Written by the connection's reader alone.
    struct carried_mark {
        std::atomic<std::int64_t> at_ns{0};
        std::atomic<std::int64_t> pictures{0};
        std::atomic<std::int64_t> bytes{0};
    };
    carried_mark recent_mark;
    carried_mark older_mark;
    // The quarters of a second (loss_window::bucket_ns) in which media came, and the last of them.
    std::atomic<std::int64_t> media_quarters{0};
    std::atomic<std::int64_t> last_quarter{-1};
    // When media by the control connection last came after a stall of their own (none for half a
    // second, then a burst): a receiver that was itself stopped, or an outage, falls behind as
    // much as a path without room, and says nothing of the path.
    std::atomic<std::int64_t> control_stall_ns{0};
    // How far the media by the control connection fell behind (ns; 0 when they stalled lately).
    std::int64_t control_backlog_ns(std::int64_t now_ns) const;
    // What UDP loses of the video by this link's transports, the path the last account came by (a
    // recv_transport_type, -1: none yet), and when the last account said the sender sent some.
    loss_judge loss;
    std::atomic<int> account_by{-1};
    std::atomic<std::int64_t> last_sent_ns{0};

    // ---- "qelr:reconn" ----
    // The connection's life, whatever the link's role: its connect attempt (on its reader's
    // thread), the sender's greeting awaited, greeted. A move from one role to another changes
    // the role only; the receiver's begin_life, advance_life and greet are the one path.
    enum class life : std::uint8_t { idle, connecting, greeting, greeted };
    life phase = life::idle;
    // When the attempt or the greeting is given up, and when the version element went.
    std::int64_t life_due_ns = 0;
    std::int64_t greeting_sent_ns = 0;
    // The tally and connection texts its greeting carried: what the sender keeps of this receiver
    // on this connection.
    std::vector<std::string> greeted_texts;
    std::unique_ptr<connection> control;
    // The sender's endpoint of the connection ("a.b.c.d:port").
    std::string endpoint;
    // A leaving link is taken for another role no sooner than this (its connection may still be
    // ending in the closer).
    std::int64_t free_at_ns = 0;
    // Under the receiver's streams lock: what this link's requests offer (the transport choice's
    // decision), and the last request that turned a stream on: when it went and what it offered
    // (less what could not be opened).
    transport_offer offer;
    std::int64_t requested_ns = 0;
    transport_offer offered;
    media_slots video;
    media_slots audio;

  private:
    receiver& owner_;
    std::atomic<role> role_{role::idle};
    std::atomic<std::int64_t> video_bar_{no_timestamp};
    std::atomic<std::int64_t> audio_bar_{no_timestamp};

    friend class receiver;
};

// The path a message came by.
path path_of(recv_transport_type kind);

}  // namespace qel::reference::recv
