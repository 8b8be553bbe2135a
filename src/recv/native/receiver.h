// The native network receiver: what a receive handle opens when its source is
// a network sender. It keeps a control connection to that sender alive
// ("qelr:reconn"), asks it for streams over the transports it may use, hands
// every arriving message to its input (queues and decode threads), and queues
// the metadata texts it sends. When the sender routes it elsewhere, or its own
// sender is gone and a failover target was named, it holds a nested receive
// handle and forwards the application's calls to it.
//
// Threads: application threads (metadata, tally, stream choices, captures,
// queries, frees); "qelr:reconn" (the connection's phases and deadlines, in the
// table beside link_phase: connecting, greeting, sending, closing transports;
// and the trial connection's, beside trial_phase);
// "qelr:conn" and the transport threads (the links' intake only); the input threads
// (key-frame requests and the sender's routing, failover and multicast changes);
// "qelr:close" (destroying the transports of a connection that ended). Only
// "qelr:reconn" moves the connection from one phase to the next; the others post
// what they saw (the greeting, a refusal, a loss, media, a group joined) and wake it.
// Locks, outermost first: the order lock (held while a message of the main
// link is judged and queued to the input, which may ask for a key frame), the
// greeting lock, the tally or connection-metadata lock, the redirect lock
// (writer-preferring; shared for forwarded calls, exclusive while `nested` or
// the stream choices change), the streams lock, the
// outgoing lock (a leaf: "qelr:reconn" waits on it, and a group join signals
// under the streams lock). Transport threads only try the streams lock, but they
// do take the redirect lock shared: a picture the input refuses asks for a key
// frame (send_metadata) on the thread that pushed it. A transport's destructor
// joins that thread, and a writer of the redirect lock waits for the streams
// lock, so no transport adapter is destroyed under the streams or the redirect
// lock: it is moved out under them and destroyed after, or handed to the closer.
// The switch, failover, address, interface-cache, reaper, multicast watch, unicast watch and loss
// judge locks are leaves.
// Ownership: the receiver owns its input, its links (sender_link.h: each a control
// connection with its transport adapters) and the nested handle; it shares the
// receive handle's context and never owns its parent. Transport adapters retired
// by arriving data are handed to a reaper that "qelr:reconn" and the destructor
// empty, never destroyed on a transport thread (two transports of one stream
// could otherwise each join the other's thread).
//
// Media transports take data from any peer that knows the port and stream id:
// the protocol has no authentication. Offered ports bind only on the allowed
// adapters and stream ids are drawn at random.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QELlib_structs.h"
#include "lib/logger.h"
#include "lib/net_address.h"
#include "lib/net_interfaces.h"
#include "lib/owned_mutex.h"
#include "lib/stream_ids.h"
#include "lib/writer_preferring_lock.h"
#include "network/buffer_item.h"
#include "network/message_ref.h"
#include "recv/native/adapter_closer.h"
#include "recv/native/media_order.h"
#include "recv/native/recent_texts.h"
#include "recv/native/sender_link.h"
#include "recv/native/tcp_udp_stream.h"
#include "recv/native/transport_choice.h"
#include "recv/native/transport_slots.h"
#include "recv/pipeline/input_queues.h"
#include "recv/shared/recv_context.h"
#include "recv/shared/recv_metadata_state.h"

namespace qel::reference::recv {

class connection;
enum class end_cause : std::uint8_t;

class receiver final : public input_owner, private transport_choice_owner {
  public:
    // Texts the receiver writes on its own.
    static constexpr int protocol_version = 3;
    static constexpr int video_version = 5;
    static constexpr int audio_version = 4;
    // Outgoing messages waiting at most (wake markers included), beside the greeting's own.
    static constexpr std::size_t outgoing_limit = 64;
    static constexpr std::int32_t max_redirect_depth = 8;
    // Routing switches a sender orders closer together than this are coalesced
    // into one, to the latest target.
    static constexpr std::int64_t redirect_interval_ns = 250'000'000;

    // `settings.parent` and `settings.redirect_depth` place the receiver in a
    // redirect chain; `choices` are the receive handle's stream choices.
    receiver(const recv_settings& settings, std::string display_name, recv_context& context,
             const stream_choices& choices);
    ~receiver();
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // Metadata to the sender. send_metadata forwards to the nested handle while
    // redirected; queue_metadata always uses the own connection.
    bool send_metadata(const char* text, std::int64_t timecode, bool from_application, bool first_version);
    bool queue_metadata(const char* text, std::int64_t timecode, bool from_application, bool first_version);
    void clear_outgoing_and_wake();
    bool set_tally(bool on_program, bool on_preview);
    void add_connection_metadata(const char* text);
    void clear_connection_metadata();
    // A connection of this receiver, or of a nested one, was confirmed (true: the tally and the
    // connection texts go to it) or lost.
    void on_connection_state(bool connected);
    // The tally and the connection texts, as a new connection is sent them.
    std::vector<std::string> connection_texts();

    // Intake, from a link's control connection (single-TCP) and every adapter of it.
    void intake(sender_link& from, buffer_item* message, recv_transport_type kind);
    // A link's UDP adapter's account of the video its sender sent and what arrived whole: the
    // link's loss judge weighs it.
    void intake_account(sender_link& from, recv_transport_type kind, stream_media media, std::uint32_t sent,
                        std::uint32_t whole);
    // A link's adapter's transport failed and receives no more.
    void intake_transport_failed(sender_link& from);
    std::string source_name();
    std::shared_ptr<Processing::QEL::Config::logger> logger() const { return context_.logger; }
    recv_context& context() { return context_; }
    // The local IPv4 interfaces (no loopback), cached for 15 s.
    std::vector<interface_record> local_interfaces();

    // Forwarded to the nested handle while redirected.
    int get_no_connections();
    bool ptz_is_supported();
    bool kvm_is_supported();
    bool recording_is_supported();
    bool recording_is_recording();
    char* get_web_control();
    char* recording_get_filename();
    char* recording_get_error();
    bool recording_get_times(recv_recording_times* times);
    static void free_string(char* text);
    recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               std::uint32_t timeout_ms);
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                               std::uint32_t timeout_ms);
    void get_performance(recv_performance* total, recv_performance* dropped);
    void get_queue(recv_queue* queue);
    void abort_capture();

    // Frames go straight back to the input: every receiver of one handle shares
    // its frame allocators.
    void free_video(const QELlib_video_frame_v2_t* frame) { input_->free_video(frame); }
    void free_video_v1(const video_frame* frame) { input_->free_video_v1(frame); }
    void free_audio(const audio_frame_v3* frame) { input_->free_audio(frame); }
    void free_audio_v2(const audio_frame_v2* frame) { input_->free_audio_v2(frame); }
    void free_audio_v1(const audio_frame* frame) { input_->free_audio_v1(frame); }
    void free_metadata(const metadata_frame* frame) { input_->free_metadata(frame); }

    // Stream requests. Without choices: the full request of a new connection.
    // Takes the redirect lock exclusive.
    bool set_enabled_streams(const std::optional<stream_choices>& choices, bool send_now);
    // The receive handle's entry: choices given, sent now.
    bool set_enabled_streams(const stream_choices& choices) { return set_enabled_streams(choices, true); }
    stream_choices enabled_streams();
    void open_multicast(bool video, bool audio);
    void update_multicast(const multicast_stream_info& video_low, const multicast_stream_info& video_high,
                          const multicast_stream_info& audio);
    // Whether the current connection's requests offer its sender's groups; joins those it
    // announced before this was known.
    void allow_multicast(bool allowed);
    // Every transport adapter out of its slot and destroyed, on this thread with no lock held.
    void close_transports();

    // Reconnection, failover and routing.
    void parse_address(std::string_view text);
    // The sender to connect to next (IPv4 in network byte order; 0 none), its groups' offers
    // forgotten.
    void set_source(std::uint32_t address, std::uint16_t port);
    void record_failover(const std::string& name, const std::string& address);
    // Whether the sender has named a failover target (read on the input thread).
    bool knows_failover_target();
    bool apply_failover();
    void clear_failover();
    void set_redirect(const std::string& name, const std::string& address);
    bool is_redirected() const override;
    bool wait_for_switch();

    // input_owner: key-frame requests from the input, and the sender's changes.
    void send_metadata(const char* text) override { send_metadata(text, 0, false, false); }
    void apply_sender_changes() override;
    // A transport or an input thread failed: the control connection is dropped and made again,
    // which opens fresh transports and starts the streams from a key frame.
    void on_input_failed() override { drop_connection(); }
    void drop_connection();

    // State for the receive handle and for diagnostics. Connected: the sender has greeted this
    // receiver (and named itself as the source asked for, when a name was).
    bool is_connected() const { return connected_.load(); }
    std::string address_text();
    std::string last_request_text();
    std::int32_t redirect_depth() const { return redirect_depth_; }
    recv_metadata_state& metadata_state() { return metadata_state_; }
    // Video and audio messages that arrived over each transport kind.
    std::int64_t received_over(recv_transport_type kind) const;
    // The pause before the next attempt after a sender refused for its name, or closed the
    // connection before it greeted (a sender at its bound of connections from one address
    // resets the newcomer at once): another attempt at once would most likely meet the same.
    static constexpr std::int64_t pause_after_refusal_ns = 1'000'000'000;
    // How long a peer that took the connection has to greet the receiver. A sender greets at
    // once; a port that accepts and never writes (a stopped or hung sender whose kernel still
    // completes the handshake, or another program at a listing out of date) must not hold the
    // receiver: the connection ends, and the listing counts as failed, as after a refusal.
    static constexpr std::int64_t greeting_deadline_ns = transport_choice::greeting_allowance_ns;
    // How long media that were flowing may stop before the connection's keep-alive asks every
    // second whether the sender is still there (a frame or two of a live source never takes this
    // long; a sender that only paused acks the probes and keeps its connection).
    static constexpr std::int64_t media_silence_ns = 2'000'000'000;
    // A sender whose media stopped, or whose media never came while a text of the receiver's waits
    // for its acknowledgement, that answers nothing the receiver sent since it began asking (the
    // brief keep-alive's probes, and a text of the receiver's, which stops those probes until it
    // is acknowledged while the kernel retransmits it for many minutes) for the one limit of a
    // silent peer (lib/peer_silence.h) is gone: its connection ends. A living sender on a long,
    // lossy path answers one of the many probes, texts and retransmissions of that time.
    // The longest a connect attempt waits once shorter ones timed out: each attempt to the same
    // sender that timed out doubles the next one's time, from connection::connect_timeout_ms, so
    // that a path of a second or more round trip (a satellite hop) connects. To a sender whose
    // round trip a connection measured, the first attempts after that connection ended wait four
    // of those round trips (at least the first time), so that one goes out about every second
    // and meets the link's return; attempts that time out lengthen again, so that a path whose
    // round trip grew meanwhile connects too.
    static constexpr int longest_connect_timeout_ms = 4000;
    // How many links a receiver keeps: the main one, a trial, and those leaving.
    static constexpr std::size_t link_count = 8;
    // How long after a trial took the picture a text of the new main link that the old link
    // showed is not shown again (the same text by both).
    static constexpr std::int64_t promotion_overlap_ns = 2'000'000'000;

  private:
    enum class media_kind { video, audio };
    // The phases of the control connection. "qelr:reconn" alone moves them, one function per
    // transition (try_connect, enter_greeted, enter_streaming, end_link); other threads only post
    // what they saw (the greeting, a refusal, a loss, media, a group joined) and wake it.
    //
    // phase      | allows                                  | ends it                     | deadline
    // -----------|-----------------------------------------|-----------------------------|-------------------
    // connecting | the pause the last end asked            | the pause over -> attempting| reconnect
    // attempting | the name's look-up, one connect attempt | TCP up -> greeting; refused | the attempt's
    //            | on the reader's thread (500 ms, longer  | or timed out -> connecting; | time-out (link_life)
    //            | after time-outs); the receiver's end    |                             |
    //            | cuts it short                           |                             |
    // greeting   | the receiver's version element only; the| the sender greets (and names| greeting_deadline_ns
    //            | sender's first messages are read, its   | itself as asked) -> greeted;| -> connecting, the
    //            | media dropped                           | refusal, close -> connecting| listing failed
    // greeted    | the receiver's greeting (link_life.cpp),| media came -> streaming;    | the transport
    //            | as every connection's: identify,        | loss -> connecting, the     | choice's (a request
    //            | quality, stream request, tally and      | listing failed              | nothing answers: a
    //            | connection texts; then the application's|                             | probe); none for a
    //            | texts; the transport choice's           |                             |
    //            | trials on a second connection           |                             | quiet sender (TCP
    //            |                                         |                             | keep-alive); no
    //            |                                         |                             | media yet and a
    //            |                                         |                             | text waiting for its
    //            |                                         |                             | acknowledgement:
    //            |                                         |                             | nothing answered
    //            |                                         |                             | since for the peer
    //            |                                         |                             | silence limit: loss
    // streaming  | texts; the transport choice's trials: a | loss -> connecting, the     | the transport
    //            | path that stops or loses the video gives| listing failed              | choice's; media
    //            | the picture to a second connection that |                             | silent for
    //            | brought whole media, as does a path the |                             | media_silence_ns:
    //            | sender takes first once it is tried     |                             | brief keep-alive;
    //            | again                                   |                             | nothing answered
    //            |                                         |                             | since for the peer
    //            |                                         |                             | silence limit: loss
    //
    // Media that came and stopped (greeted or streaming) make the keep-alive brief until they come
    // again: a sender that is gone is then noticed within seconds of its last media, or of the
    // link's return after an outage, instead of a minute. While it is brief, a sender that
    // answered nothing since the asking began (no probe, no text of the receiver's acknowledged)
    // for the one limit of a silent peer (lib/peer_silence.h) is lost, whatever the receiver has
    // in flight. A connection whose media never came (none asked for, none sent yet, a sender of
    // metadata alone) is judged the same way while a text of the receiver's waits for its
    // acknowledgement, which the kernel retransmits instead of probing. Quiet otherwise, or with
    // its texts acknowledged, it keeps the usual keep-alive and is never judged: a living sender's
    // kernel answers. Connect attempts to a sender that keep timing out get longer, up to
    // longest_connect_timeout_ms, and start short again once one connects.
    // A lost connection counts its listing as failed: a name's listing that works is taken
    // before one whose link failed a moment ago.
    // Which transports the requests offer is transport_choice's (transport_choice.h): it watches
    // the main link's media, takes verdicts on the sender's transports, which run out and are
    // tried again, and moves the picture only to a second connection that brought whole media
    // (make before break); nothing is judged during an outage (nothing at all came from the sender
    // for a while, though the receiver asked), nor of a sender with nothing to send.
    //
    // The stream request goes right after the receiver's name and quality, so the sender starts
    // the media one message sooner; the tally and the application's texts follow, as state the
    // sender reads while it streams. The application's texts never go ahead of the greeting.
    enum class link_phase : std::uint8_t { connecting, attempting, greeting, greeted, streaming };
    using greeting_state = sender_link::greeting_state;
    // The deadlines of "qelr:reconn", one of each: the next connection attempt, the main
    // connection's life (its attempt's, or its greeting's), the next routing switch allowed, and
    // the transport choice's next look.
    // The media timer looks whether media still come while the connection counts as connected,
    // and whether the sender answers while the receiver asks. The trial timer ends a trial
    // connection's phase that takes too long (its connect attempt, the sender's greeting).
    enum class link_timer : std::uint8_t { reconnect, life, routing, transports, media, trial, count };
    // Why "qelr:reconn" asks whether the sender is there: media that came and stopped (the
    // keep-alive brief), or a text of the receiver's that waits for its acknowledgement on a
    // connection whose media never came (the kernel's retransmissions ask; it sends no probe
    // meanwhile).
    enum class asking_reason : std::uint8_t { none, media_stopped, text_waiting };
    class link_timers {
      public:
        void arm(link_timer t, std::int64_t at_ns) { due_[index(t)] = at_ns > 0 ? at_ns : 1; }
        void disarm(link_timer t) { due_[index(t)] = 0; }
        bool armed(link_timer t) const { return due_[index(t)] != 0; }
        bool expired(link_timer t, std::int64_t now_ns) const {
            return due_[index(t)] != 0 && now_ns >= due_[index(t)];
        }
        // The earliest armed deadline, or 0.
        std::int64_t next() const {
            std::int64_t first = 0;
            for (const std::int64_t due : due_)
                if (due != 0 && (first == 0 || due < first)) first = due;
            return first;
        }

      private:
        static std::size_t index(link_timer t) { return static_cast<std::size_t>(t); }
        std::int64_t due_[static_cast<std::size_t>(link_timer::count)] = {};
    };
    // What "qelr:reconn" keeps of the current connection; no other thread touches it.
    struct link_state {
        // The main link (never null once the receiver is made; its connection is null between
        // connections).
        sender_link* main = nullptr;
        link_phase phase = link_phase::connecting;
        link_timers timers;
        // The sender's endpoint ("a.b.c.d:port") of the current connection.
        std::string endpoint;
        // The next connect attempt's time (0: the first attempt's), and the endpoint whose
        // attempts timed out to give it.
        int connect_timeout_ms = 0;
        std::string timeout_endpoint;
        // The sender whose control connection's round trip was last measured, and that round
        // trip: attempts to it stay short (try_connect).
        std::string measured_endpoint;
        std::int64_t measured_round_trip_ns = 0;
        // Attempts that timed out, and attempts refused, since the last that connected.
        int timeouts_in_a_row = 0;
        int refusals_in_a_row = 0;
        // The attempt under way: its endpoint, its time, and whether the round trip to it was
        // measured.
        std::string attempt_endpoint;
        int attempt_timeout_ms = 0;
        bool attempt_measured = false;
        // The endpoints whose refusal (or lack of a route) was said since the last attempt that
        // connected: a refusal is tried again at once, and a name's listings in turn.
        std::vector<std::string> refusals_said;
        // The media counted when they last moved, and when (when the sender greeted, for media
        // that never came); why the receiver asks whether the sender is there, and since when.
        std::int64_t media_seen = 0;
        std::int64_t media_moved_ns = 0;
        asking_reason asking = asking_reason::none;
        std::int64_t asking_since_ns = 0;
        // When the first of the receiver's texts went that no look has yet found acknowledged
        // (0: none), on a connection whose media never came.
        std::int64_t text_unconfirmed_ns = 0;
        // How long the sender took to greet: the control connection's round trip, by which the
        // unicast watch allows for a long path.
        std::int64_t round_trip_ns = 0;
        // How long the receiver had asked unanswered when it gave the sender up.
        std::int64_t unanswered_for_ns = 0;
    };
    // The phases of a trial connection: a second connection to the sender, asking for what the
    // transport choice tries (transport_choice.h). Its life is every connection's (link_life.cpp):
    // connecting and greeting as the main one does; greeted, it has asked (its request offers what
    // the choice tries). "qelr:reconn" moves them (run_trial); the choice reads them and closes or
    // promotes the trial, which then changes its role only.
    //
    // phase      | allows                                 | ends it                          | deadline
    // -----------|----------------------------------------|----------------------------------|--------------------
    // connecting | its life's connecting                  | connected -> greeting; refused or| its life's
    //            |                                        | timed out -> ended               |
    // greeting   | its life's greeting                    | greeted -> asked; refused, closed| greeting_deadline_ns
    //            |                                        | -> ended                         | and a round trip
    // asked      | the greeting, with the trial's offer;  | closed -> ended; the choice      | the choice's
    //            | media counted, not shown               | closes it, or promotes it (it    |
    //            |                                        | becomes the main link)           |
    struct trial_state {
        sender_link* link = nullptr;
        trial_phase phase = trial_phase::none;
        trial_end ended = trial_end::none;
        transport_offer offer;
        // It sent its request (it may have ended since).
        bool asked = false;
    };
    // What a step of a connection's life found (link_life.cpp).
    enum class life_event : std::uint8_t {
        none,               // nothing new: its deadline or an event is awaited
        connected,          // TCP up: the version element went, the greeting is awaited
        attempt_refused,    // the attempt failed at once (a refusal, no route, no thread)
        attempt_timed_out,  // the attempt got no answer in its time
        greeted,            // the sender greeted (named itself as asked)
        refused,            // the sender named itself otherwise
        closed,             // the connection closed before the greeting
        not_greeted,        // the greeting did not come in its time
    };
    using adapter_ptr = std::unique_ptr<tcp_udp_stream>;
    using adapter_list = std::vector<adapter_ptr>;

    void reconnect_thread();
    // After a round raised: whatever connection there was is ended, and the link is left in
    // connecting with its attempt timer armed, whatever point the round had reached.
    void recover_from_failed_round();
    // One round of "qelr:reconn": the transitions that are due, then at most one text sent,
    // then the wait for the next event or deadline.
    void run_link();
    // connecting -> attempting; attempting -> greeting, or back to connecting with a pause when no
    // sender answered.
    void try_connect();
    void attempt_failed(bool timed_out);
    // attempting or greeting -> connecting: the connection closed, the next attempt after `pause_ns`
    // (sooner while failed over).
    void next_attempt(std::int64_t pause_ns);
    void enter_greeting();
    void enter_greeted();
    // Every connection's life, whatever its role (link_life.cpp): its attempt begun on its reader's
    // thread (false: none could be); its next step; the receiver's greeting on a greeted one,
    // with the request offering `offer`.
    bool begin_life(sender_link& link, int timeout_ms, std::int64_t now_ns);
    life_event advance_life(sender_link& link, std::int64_t now_ns, std::int64_t greeting_allowance_ns);
    void greet(sender_link& link, const transport_offer& offer);
    // The receiver whose tally and connection texts a connection carries: the outermost one.
    receiver& top_receiver();
    // The version texts to the sender are made in: the one it named, within what this receiver
    // speaks.
    std::uint16_t text_version() const;
    // Sends each text (empty ones skipped) on the link's connection, in order, until one cannot go.
    void send_texts(sender_link& link, const std::vector<std::string>& texts);
    void enter_streaming();
    // greeting, greeted or streaming -> connecting: the connection closed, its transports retired,
    // its queued texts dropped, the pause its end calls for armed.
    void end_link();
    // Why a connection ended, as end_link acts on it (its table in reconnect.cpp: the log line,
    // the pause before the next attempt, whether the listing counts as failed, failover).
    enum class link_end : std::uint8_t { other_name, lost, not_greeted, closed_before_greeting, ended_before_greeting };
    link_end classify_end(bool was_greeted, end_cause cause) const;
    // greeted or streaming: whether media still come, the keep-alive brief while they stopped;
    // whether a text of the receiver's waits, while none ever came. True when the sender stopped
    // answering: the connection is shut down, for end_link.
    bool watch_media(std::int64_t now_ns);
    // Whether watch_media is due: media came and it has no look armed, or its look is due.
    bool media_watch_due(std::int64_t now_ns) const;
    // A text of the receiver's went on a greeted connection: where no media ever came, a look
    // soon after whether it waits for its acknowledgement.
    void note_text_sent(std::int64_t now_ns);
    // Video and audio messages that came by every path of the main link.
    std::int64_t media_received() const;
    // An address of a listing, a given source or a failover target: 127.x and this machine's own
    // addresses become 127.0.0.1, the address the sender is reached at from here.
    std::uint32_t reachable_address(std::uint32_t address);
    // Waits for a text to send, an event posted by another thread, or the next deadline.
    void wait_for_link_event();
    // Wakes "qelr:reconn" for something it must look at.
    void wake_link();
    // A receiver that asked for a name: the listing to try next (the address is set): one that
    // never failed, in the listing order, else the one that failed longest ago.
    void choose_listing();
    void note_failed_listing(const std::string& endpoint);
    // Whether a message of the main link goes to the input: no picture or sound older than one
    // handed on (media_order.h), and a text that the link which gave it the picture a moment ago
    // showed is not shown again. Counts what is shown. Under the order lock; `timestamp`: the
    // media's (sender_link::no_timestamp for a text).
    bool show_locked(const buffer_item& message, recv_transport_type kind, std::int64_t timestamp, std::int64_t now_ns);
    // The order of what is handed on starts again for a sender at another endpoint than the one
    // before ("qelr:reconn", as a connection is greeted).
    void keep_order_for(const std::string& endpoint);
    // The message's part in the link's greeting: whether it may go on. Reads the sender's first
    // messages, confirms the sender, or refuses (and drops) one that names itself otherwise.
    bool from_greeted_sender(sender_link& from, const buffer_item& message, recv_transport_type kind);
    // "a.b.c.d:port" of a listing or an address given, read numerically (127.x and this
    // machine's own addresses become 127.0.0.1); false when it names no IPv4 endpoint, or port 0.
    bool read_endpoint(std::string_view text, std::uint32_t& address, std::uint16_t& port);
    message_ref make_text_message(const char* text, std::int64_t timecode, std::uint16_t version);
    void forget_address();
    void close_connection(std::unique_ptr<connection>& current);
    void reap();
    std::unique_ptr<redirect_handle> make_nested(const std::string& name, const std::string& address,
                                                 const stream_choices& choices);
    void drain_outgoing();
    void log(log_level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A line of src/lib/log_lines.h: written out at once, whatever its level, for the tools.
    void log_line(log_level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The video's transport as the main link's video comes by it, said once per change ("qelr:reconn").
    void say_video_transport();
    // The source's name for the log, or its address for a receiver given only one.
    std::string log_name();
    // "NAME @ a.b.c.d:port" of the current connection, or the endpoint alone ("qelr:reconn").
    std::string peer_label() const;
    // Runs `to_nested` on the nested handle while redirected, else `own`, with
    // the redirect lock held shared throughout.
    template <class Forward, class Own>
    auto forward(Forward&& to_nested, Own&& own);
    // A routing target the sender named, switched to by "qelr:reconn" no sooner
    // than redirect_interval_ns after the previous switch.
    void note_routing(const std::string& name, const std::string& address);
    bool routing_due(std::int64_t now_ns);
    void run_pending_routing();
    // set_enabled_streams' body. Retired adapters are moved onto `retired` for the
    // caller to destroy with no lock held.
    bool set_enabled_streams_locked(const std::optional<stream_choices>& choices, bool send_now,
                                    adapter_list& retired);
    // The request element of `link` for the wanted streams, offering what `offer` says for each
    // media type offered anew (its adapters opened, those it leaves out retired), under the
    // streams lock; the link notes what it offered.
    std::string request_text_locked(sender_link& link, const transport_offer& offer, bool video_anew,
                                    bool audio_anew, adapter_list& retired);
    void offer_media(sender_link& link, const transport_offer& offer, media_kind kind, std::string& request,
                     adapter_list& retired);
    // Joins the announced groups for `link`'s wanted streams, when its offer has them.
    void open_multicast_locked(sender_link& link, bool video, bool audio);
    // A random stream id for a media type's UDP unicast or QUIC stream (under the streams lock
    // once the receiver runs).
    void draw_stream_id(media_kind kind, std::uint32_t& id, std::string& text);
    // The transports adapters are opened on: the context's, else the machine's.
    receive_transports& transports();
    // A link's adapters move onto `retired` (under the streams lock), for the caller to destroy
    // once it holds no lock.
    void retire_link_adapters_locked(sender_link& link, adapter_list& retired);
    // What this receiver may offer the sender at all: its settings, and the groups where the
    // connection allows them.
    transport_offer possible_offer(bool multicast_allowed);
    // A link for a new role: an idle one, its counts and stream ids fresh; null when every other
    // link is still ending.
    sender_link* take_link(sender_link::role r);
    // A link's offer and requests forgotten (under the streams lock).
    void clear_requests_locked(sender_link& link);
    // What the transport choice reads of a link, and of the trial.
    link_reading read_link(const sender_link& link);
    trial_reading read_trial(std::int64_t now_ns);
    // The main connection ended: whether the trial, which brings whole media, takes the picture
    // (promoted, the old link retired), so that nothing else of the end is done.
    bool trial_takes_over(std::int64_t now_ns);
    // "qelr:reconn": the transport choice's round (the control connection read, the links' media,
    // the trial), and its deadline kept among the link's.
    void step_transports(std::int64_t now_ns);
    // The trial connection's phases (the table above trial_state).
    void run_trial(std::int64_t now_ns);
    // A trial takes the picture: the tally and connection texts set since its greeting (and not
    // still queued, which go to it anyway) are sent on it, so that the sender holds this
    // receiver's state on the connection that stays.
    void bring_up_to_date(sender_link& next, const std::vector<std::string>& greeted);
    // The texts queued for the main connection and not sent yet (under the outgoing lock).
    std::vector<std::string> queued_texts_locked() const;
    // The trial connection ended by itself: why, for the choice.
    void trial_ended(trial_end why);
    // A link's connection closed and its adapters handed to the closer; the link goes idle.
    void retire_link(sender_link& link);
    // transport_choice_owner ("qelr:reconn", no lock held).
    void open_trial(const transport_offer& offer) override;
    void close_trial() override;
    void promote_trial() override;
    void ask_again() override;
    std::string peer() override;
    void say(level how, const std::string& line) override;

    recv_context& context_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> single_tcp_logged_{false};
    // Video and audio messages that went to the input, by transport kind.
    std::atomic<std::int64_t> received_[5] = {};
    // The transport "qelr:reconn" last said carries the video (-1: none yet on this connection).
    int video_by_said_ = -1;
    // Video messages by one transport in a row before it is taken for the one that carries them.
    static constexpr int video_run_to_say = 3;
    std::string source_name_;
    std::string display_name_;
    std::mutex address_lock_;
    std::uint32_t source_address_ = 0;
    std::uint16_t source_port_ = 0;
    std::string address_text_;
    recv_settings settings_;
    // Set on entering greeted, cleared on ending, both under the outgoing lock.
    std::atomic<bool> connected_{false};
    // The links, for the receiver's life (sender_link.h). Declared before everything that may
    // still call them (the closer, the reaper), so they are destroyed after those.
    std::array<std::unique_ptr<sender_link>, link_count> links_;
    link_state link_;
    trial_state trial_;
    // Asked for by drop_connection, acted on by "qelr:reconn" while there is a connection.
    std::atomic<bool> drop_requested_{false};
    // A trial's adapter failed (set by its transport thread, read by "qelr:reconn").
    std::atomic<bool> trial_transport_failed_{false};
    // A receiver that looks its sender up by name takes nothing from a sender that greets it
    // with another name: a listing that is out of date may point at a port another sender has
    // taken since. Until the sender of a connection has named itself, its media are dropped and
    // the connection does not count as one. Receivers given only an address, and the nested
    // receivers of a redirect, take whichever sender greets them.
    bool checks_name_ = false;
    // Listings ("a.b.c.d:port") whose sender named itself otherwise, where no sender answered, or
    // whose connection was lost, with when ("qelr:reconn" only).
    std::vector<std::pair<std::string, std::int64_t>> failed_listings_;
    // After a trial took the picture: when, so that a text the old link showed a moment ago is
    // not shown again.
    std::atomic<std::int64_t> promoted_ns_{0};
    recent_texts shown_texts_;
    // The order of the video and audio handed on, for the sender at order_endpoint_: a picture is
    // judged and queued to the input under this lock, so that two transports of the link (or the
    // two links of a move) cannot queue theirs in another order than the one judged. The
    // outermost lock (the order at the top of this file): queuing to the input may ask for a key
    // frame, which takes the locks below it.
    std::mutex order_lock_;
    media_order video_order_;
    media_order audio_order_;
    std::string order_endpoint_;
    // Whether the stream choices want video (the carrier of a stream without it is its audio's).
    std::atomic<bool> want_video_now_{true};

    std::mutex outgoing_lock_;
    std::condition_variable outgoing_signal_;
    // Texts for the sender, queued and sent while connected_ (checked under the outgoing lock),
    // after the greeting, which "qelr:reconn" sends itself.
    std::deque<message_ref> outgoing_;
    // Something for "qelr:reconn" to look at (under the outgoing lock).
    bool link_woken_ = false;
    std::string version_text_;
    std::string quality_text_;
    stream_choices want_;
    std::string last_request_text_;

    std::mutex tally_lock_;
    std::string tally_text_;
    std::atomic<bool> on_program_{false};
    std::atomic<bool> on_preview_{false};
    // Held while a new connection is confirmed and its greeting queued (no handle is destroyed
    // and no parent called under it), and while connection metadata is added, so that a text
    // added at that moment is either in the greeting or sent after it, once. Taken before
    // connection_metadata_lock_.
    std::mutex greeting_lock_;
    std::mutex connection_metadata_lock_;
    std::list<std::string> connection_metadata_;

    std::int32_t redirect_depth_;
    receiver* parent_;
    mutable writer_preferring_lock redirect_lock_;
    std::unique_ptr<redirect_handle> nested_;
    // Mirrors `nested_` for the intake, which must not wait for the redirect lock.
    std::atomic<bool> redirected_{false};
    bool forwarding_suspended_ = false;
    std::mutex switch_lock_;
    std::condition_variable switch_signal_;
    bool switching_ = false;
    std::mutex failover_lock_;
    std::string failover_name_;
    std::string failover_address_;
    std::atomic<bool> failover_active_{false};
    // Guarded by the failover lock.
    bool routing_pending_ = false;
    std::string routing_name_;
    std::string routing_address_;
    std::int64_t last_switch_ns_ = 0;
    std::atomic<bool> routing_waiting_{false};

    recv_metadata_state metadata_state_;
    std::unique_ptr<input> input_;

    // Guards the links' slots and offers, which link is the main one, and the groups.
    qel::lib::owned_mutex streams_lock_;
    // The groups the sender announced (under the streams lock), and whether it announced any
    // that can be joined on this connection.
    multicast_stream_info video_group_;
    multicast_stream_info audio_group_;
    std::atomic<bool> groups_announced_{false};
    // Whether the main connection may take the sender's groups ("qelr:reconn").
    bool multicast_allowed_ = false;
    // Which transports the requests offer, and why ("qelr:reconn" only).
    transport_choice choice_{*this};
    transport_settings transport_settings_;
    minstd_generator id_generator_;

    std::mutex interface_lock_;
    std::vector<interface_record> cached_interfaces_;
    std::int64_t interfaces_refreshed_ns_ = 0;
    std::vector<subnet_entry> allowed_adapters_;

    std::mutex reaper_lock_;
    adapter_list reaped_;
    std::atomic<bool> reap_pending_{false};
    // Closes the transports of a connection that ended without holding up
    // "qelr:reconn".
    adapter_closer closer_;

    std::thread reconnect_;
};

}  // namespace qel::reference::recv
