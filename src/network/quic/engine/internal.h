#pragma once
// Internal records of the QUIC engine. Every ngtcp2 call of the system lives in this folder.

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network/quic/engine/engine.h"
#include "lib/owned_mutex.h"
#include "network/quic/engine/ref.h"
#include "platform/zubrak/tls_stub.h"

namespace zub_quic::engine {

uint64_t now_ns();

struct worker;

using qel::lib::owned_mutex;

// Something the worker's epoll set watches.
struct io_source {
    virtual ~io_source() = default;
    virtual void on_readable() = 0;
};

struct worker {
    explicit worker(int index);
    ~worker();
    bool failed() const { return epoll_fd < 0 || event_fd < 0 || dead.load(); }
    void start();
    void stop_and_join();
    // Runs the operation on the worker thread; returns at once.
    void post(std::function<void()> op);
    bool on_this_thread() const { return std::this_thread::get_id() == thread_id.load(); }
    void watch(int fd, io_source* source);
    void unwatch(int fd);
    // Worker thread only.
    void add_connection(connection* c);
    void mark_dirty(connection* c);  // flush it before the next wait
    void schedule(connection* c);    // its expiry changed
    void ended(connection* c);       // the engine has finished it
    void run();

    int index;
    int epoll_fd = -1;
    int event_fd = -1;
    std::thread thread;
    std::atomic<std::thread::id> thread_id{};
    std::mutex ops_mutex;
    std::vector<std::function<void()>> ops;
    bool stopping = false;  // under ops_mutex
    std::atomic<bool> dead{false};  // its thread failed or never started
    // Worker thread only.
    std::vector<ref<connection>> connections;
    std::vector<ref<connection>> dirty;
    std::vector<ref<connection>> finished;
    struct timer {
        uint64_t when;
        uint64_t generation;
        ref<connection> c;
        bool operator>(const timer& o) const { return when > o.when; }
    };
    std::vector<timer> timers;  // min-heap on `when`; stale entries are skipped
};

// Keeps the workers alive while any registration exists.
worker* acquire_worker();
worker* worker_for_index(size_t index);
void library_acquire();
void library_release();

struct registration {
    std::string app_name;
};

struct configuration {
    registration* owner = nullptr;
    std::vector<std::string> alpns;
    std::vector<uint8_t> alpn_wire;  // u8 length + name, repeated
    settings values;
    tls::tls_stub_security_config* security = nullptr;
    bool is_client = false;
    std::atomic<int> refs{1};
};

// A send request: its own copy of the caller's bytes and where they end on the stream. ngtcp2
// reads what it was handed until the peer acknowledges it, and retransmits a lost part even after
// the stream's sending side was reset; the copy keeps those bytes valid however soon the caller
// frees its buffers once the send is cancelled.
struct send_request {
    std::vector<ngtcp2_vec> vecs;  // one, into `copy`; none for an empty send
    uint64_t start = 0;
    uint64_t end = 0;
    void* client_context = nullptr;
    uint64_t queued_at = 0;  // now_ns() when the application sent it
    std::unique_ptr<uint8_t[]> copy;  // not zeroed first: every byte is written
    size_t capacity = 0;               // of `copy`, which may be a spare larger than the send
    bool complete_when_queued = false;  // send buffering: the caller hears of it once it is queued
    bool queued = false;                // in the worker's queue: start and end are set
    bool completed = false;
};

struct stream {
    ref<connection> conn;
    std::atomic<int> refs{0};
    // Under conn->mutex.
    stream_callback callback = nullptr;
    void* context = nullptr;
    bool app_closed = false;
    bool start_requested = false;
    bool fin_requested = false;
    uint32_t abort_flags = 0;
    uint64_t abort_error = 0;
    std::vector<send_request*> incoming;
    // Sends queued before this (now_ns) are taken back unless they have begun to go out; 0: none.
    uint64_t withdraw_before = 0;
    // Worker only.
    int64_t id = -1;
    bool peer = false;
    bool open_in_ngtcp2 = false;
    bool refused = false;
    bool start_complete_raised = false;
    bool abort_applied = false;
    bool closed_applied = false;
    std::deque<send_request*> queue;  // queued, not yet acknowledged
    uint64_t queued_end = 0;          // bytes queued so far
    uint64_t written = 0;             // bytes handed to ngtcp2
    uint64_t acked = 0;
    bool fin_queued = false;
    bool fin_written = false;
    bool send_shutdown_raised = false;
    bool shutdown_raised = false;
    bool receive_done = false;
    bool blocked = false;
    size_t write_index = 0;    // first request in queue not wholly written
    // Sends cancelled after some of their bytes were handed to ngtcp2: kept until the stream goes.
    std::vector<send_request*> retired;
    // Copies of finished sends, taken again by the next ones: a stream's sends are of much the same
    // size, and fresh memory for each would cost its pages' faults every time.
    // A spare is taken by a send that fills at least half of it.
    static constexpr size_t spares_kept = 8;
    static constexpr size_t spare_bytes_kept = size_t{8} << 20;
    std::mutex spares_lock;
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, size_t>> spares;
    bool send_closed = false;  // under conn->mutex: sends are refused
};

struct binding;

// Who ended a connection; the first reason recorded stands.
enum class end_reason : uint8_t {
    none,
    transport,    // the engine or ngtcp2 gave up (error, time-out, refusal)
    peer,         // the peer closed it
    application,  // the application shut it down
};

struct connection : io_source {
    ~connection() override;
    void on_readable() override;

    std::atomic<int> refs{0};
    worker* owner = nullptr;
    bool is_server = false;

    // Under mutex: what the application set or asked for.
    owned_mutex mutex;
    connection_callback callback = nullptr;
    void* context = nullptr;
    ref<configuration> config;
    settings overrides;
    bool disable_1rtt = false;
    bool app_closed = false;
    bool started = false;
    bool shutdown_requested = false;
    bool shutdown_silent = false;
    uint64_t shutdown_error = 0;
    bool finished = false;  // the engine has ended the connection
    bool has_local = false;
    bool has_remote = false;
    address local{};
    address remote{};
    connection_statistics stats{};
    ngtcp2_tstamp acknowledged_snapshot = 0;  // `acknowledged` as of the statistics
    std::vector<ref<stream>> pending_starts;  // each the worker's reference
    bool work_posted = false;

    // Held by the worker while it calls the application, so that a close from another thread
    // returns only once no callback of this connection runs.
    std::recursive_mutex dispatch_mutex;

    // Worker only.
    ngtcp2_conn* conn = nullptr;
    int fd = -1;        // own socket of an outgoing connection
    ref<binding> bind;  // shared socket of an accepted connection
    sockaddr_storage local_sa{};
    socklen_t local_len = 0;
    sockaddr_storage remote_sa{};
    socklen_t remote_len = 0;
    tls::tls_stub_context* tls = nullptr;
    tls::tls_stub_process_state tls_state;
    std::vector<uint8_t> tls_out;
    std::vector<uint8_t> crypto_in[3];
    bool accepted_by_app = false;
    bool rx_installed[tls::tls_stub_level_count] = {};
    bool tx_installed[tls::tls_stub_level_count] = {};
    bool crypto_ctx_set = false;
    uint64_t refuse_code = 0;
    uint8_t refuse_alert = 0;
    bool handshake_done = false;
    bool connected_raised = false;
    bool closing = false;
    bool shutdown_initiated_raised = false;
    bool reset_by_peer = false;  // a stateless reset ended it
    std::string negotiated_alpn;
    std::string server_name;
    uint64_t tx_bytes = 0, rx_bytes = 0, tx_packets = 0, rx_packets = 0;
    std::vector<std::string> listener_alpns;
    std::vector<ngtcp2_cid> registered_cids;
    std::unordered_map<int64_t, ref<stream>> streams;  // the worker's references
    std::vector<ref<stream>> local_streams;            // opened by the application, not yet in ngtcp2
    std::vector<std::function<void()>> deferred;       // events raised after ngtcp2 returns
    int in_ngtcp2 = 0;
    int close_status = 0;
    uint64_t close_error = 0;
    end_reason ended_by = end_reason::none;
    ngtcp2_tstamp expiry = UINT64_MAX;
    ngtcp2_tstamp scheduled = UINT64_MAX;
    uint64_t timer_generation = 0;
    bool in_dirty = false;
    // A server learns its handshake time-out only from the configuration its listener chose.
    ngtcp2_tstamp created = 0;
    ngtcp2_tstamp handshake_deadline = UINT64_MAX;
    // A server's handshake: when the client was last heard from (a packet ngtcp2 took).
    ngtcp2_tstamp heard = 0;
    // When the peer last acknowledged a packet it had not acknowledged before, or the connection
    // began.
    ngtcp2_tstamp acknowledged = 0;
    // Set by a port-unreachable report while data was outstanding: the connection ends then
    // unless the peer has been heard from in the meantime (0: no report pending).
    ngtcp2_tstamp unreachable_deadline = 0;
    // While the peer acknowledges nothing, the first datagram of the last probe goes out again
    // every probe_repeat_interval (connection_worker.cpp) until ngtcp2's next probe: its bytes,
    // and when it is due (UINT64_MAX: none kept). `probing`: the next flush writes the probes of
    // a probe time-out that has just fired.
    std::vector<uint8_t> probe_copy;
    ngtcp2_tstamp probe_copy_due = UINT64_MAX;
    bool probing = false;
};

// The socket of a listener, shared with the connections it accepted.
// How many stateless resets a listener sends: a bucket of reset_burst refilled at
// reset_rate_per_second. A restarted receiver ends a few hundred of its predecessor's connections
// a second (each needs one reset to arrive); a flood of forged triggers gets no more than that.
constexpr uint32_t reset_rate_per_second = 200;
constexpr uint32_t reset_burst = 50;
struct reset_budget {
    uint32_t tokens = reset_burst;
    uint64_t refilled = 0;  // when the tokens were last counted, monotonic ns
    bool take(uint64_t now);
};

struct binding : io_source {
    ~binding() override;
    void on_readable() override;
    std::atomic<int> refs{1};
    worker* owner = nullptr;
    int fd = -1;
    address bound{};
    std::vector<std::string> alpns;
    std::unordered_map<std::string, connection*> cids;  // worker only; not owning
    // The accepted connections whose handshake has not completed, oldest first (worker only; not
    // owning: each leaves before its connection ends).
    std::deque<connection*> handshakes;
    void handshake_started(connection* c);
    void handshake_ended(connection* c);
    reset_budget resets;                                // worker only
    // The listener that accepts, or null after stop. The mutex is held around the accept event.
    std::recursive_mutex accept_mutex;
    listener* accepting = nullptr;
};

struct listener {
    registration* owner = nullptr;
    listener_callback callback = nullptr;
    void* context = nullptr;
    std::mutex mutex;
    ref<binding> bind;
};

// Handshake glue (handshake.cpp).
void fill_callbacks(ngtcp2_callbacks& cb, bool server);
extern const ngtcp2_crypto_ctx stub_crypto_ctx;
// Runs the provider on the handshake bytes buffered at a level; false on a handshake error.
bool feed_handshake(connection* c, ngtcp2_crypto_level level);
// Server side: the first message of the client, before the provider sees it.
int server_on_client_initial(connection* c, const uint8_t* message, size_t length);
bool start_client_handshake(connection* c);
tls::tls_stub_callbacks provider_callbacks();

// True on the thread of the worker that drives the connection: only it touches the fields
// marked "worker only".
inline bool on_worker(const connection* c) { return c->owner && c->owner->on_this_thread(); }

// Datagrams (datagram_io.cpp). The largest datagram this engine sends fits any path with a
// 1500-byte MTU, IPv4 or IPv6.
constexpr size_t max_datagram = 1452;
constexpr unsigned send_batch = 32;
constexpr unsigned receive_batch = 32;
constexpr size_t receive_slot = 4096;
struct datagram_out {
    uint8_t data[send_batch][max_datagram];
    size_t length[send_batch];
    unsigned count = 0;
};
// Room kept in every datagram for a packet number widened to four bytes (packet_number.cpp).
constexpr size_t packet_number_room = 3;
// Records the short-header packet ngtcp2 is sealing (called from the encrypt callback).
void note_sealed_packet(const uint8_t* header, size_t header_length, const uint8_t* nonce, size_t nonce_length,
                        const uint8_t* payload);
// The provider's header protection mask for a 16-byte sample (handshake.cpp).
void protection_mask(const uint8_t* sample, uint8_t mask[16]);
using header_mask_function = void (*)(const uint8_t* sample, uint8_t mask[16]);
// Rewrites the datagram ngtcp2 just wrote, when it is the short-header packet just sealed, with
// its packet number in four bytes; the datagram's new length (at most `capacity`). The header
// protection is taken off and put back with `mask_of`.
size_t widen_packet_number(uint8_t* datagram, size_t length, size_t capacity,
                           header_mask_function mask_of = protection_mask);
// Whether the provider's packet tag ignores the nonce and the header, as widening a sealed
// packet's number requires.
bool tag_ignores_nonce_and_header();
// Sends what is collected, in as few system calls as the system allows; what cannot be sent
// counts as lost. Leaves `out` empty.
void send_datagrams(connection* c, datagram_out& out);
void set_buffers(int fd);
// Points the receive_batch messages at slots of receive_slot bytes each, one datagram a message.
void arm_receive(mmsghdr* msgs, iovec* iov, std::vector<uint8_t>& slots);

// Stateless resets (stateless_reset.cpp).
// A 128-bit keyed hash (SipHash-2-4).
void keyed_hash128(const uint8_t key[16], const uint8_t* data, size_t length, uint8_t out[16]);
// The token issued with a connection ID by the socket bound to `local`; every process of this
// user and boot derives the same token for the same socket address and ID.
void stateless_reset_token(const address& local, const uint8_t* cid, size_t cid_length,
                           uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN]);
// The token for an ID that `c` issues: bound to its listener's address, or to its own socket's.
void connection_reset_token(const connection* c, const uint8_t* cid, size_t cid_length,
                            uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN]);
// The key this process uses (read once, at the first token): the one kept in the user's runtime
// directory, else the one derived from the boot's identity, which is logged at warning with the
// reason.
void load_reset_key(uint8_t key[16]);
// Reads the key kept for boot `boot_id` in `directory`, else makes it there; false (and nothing
// written) when the directory or the file is not the user's own and private, with the reason in
// `refusal` when it is given.
bool reset_key_from_directory(const std::string& directory, const std::string& boot_id, uint8_t key[16],
                              std::string* refusal = nullptr);
// The shortest packet answered: one for a 16-byte connection ID with room for the header
// protection sample, as every packet of a live connection has.
constexpr size_t shortest_answered_packet = 1 + 16 + 4 + 16;
// The longest reset sent: shorter than anything answered, so that no reset is ever answered by a
// listener of this system.
constexpr size_t longest_stateless_reset = shortest_answered_packet - 1;
// Writes the reset that the socket bound to `local` sends for a packet of `received_length`
// bytes for `dcid`; its length, or 0 when that packet is too short to be answered.
size_t write_stateless_reset(const address& local, const uint8_t* dcid, size_t dcid_length, size_t received_length,
                             uint8_t* out, size_t capacity);
// Answers, from the listener's socket, a packet for a connection the socket does not know, when
// the listener's reset budget allows.
void send_stateless_reset(binding* b, const uint8_t* dcid, size_t dcid_length, size_t received_length,
                          const sockaddr* to, socklen_t to_length);

// How streams end (stream_callbacks.cpp).
stream* new_stream(connection* c);  // with one reference, the caller's
// Why a send completes as cancelled: its sending side ended, or the application took it back
// before it went out while the stream goes on.
enum class cancel_cause : uint8_t { ended, withdrawn };
void cancel_request(stream* s, send_request* r, cancel_cause cause = cancel_cause::ended);
// Frees a finished send; its copy is kept as a spare for the stream's next sends.
void free_request(stream* s, send_request* r);
void end_send_side(stream* s, bool graceful);
void end_stream(stream* s, bool connection_shutdown);

// Connection internals (connection_worker.cpp).
settings effective_settings(connection* c);  // under c->mutex
void fill_transport_params(ngtcp2_transport_params& tp, const settings& s);
void fill_settings(ngtcp2_settings& st, const settings& s);
// Everything ngtcp2 needs to make a connection of either side, from the engine's settings.
void fill_new_connection(bool server, const settings& s, ngtcp2_callbacks& cb, ngtcp2_settings& st,
                         ngtcp2_transport_params& tp);
// The connection's own addresses, as ngtcp2 takes them.
ngtcp2_path path_of(connection* c);
// The first reason recorded stands.
void end_connection(connection* c, end_reason reason, int status, uint64_t error);
int connection_raise(connection* c, connection_event& ev);
void fill_stream_callbacks(ngtcp2_callbacks& cb);
void stream_raise(stream* s, stream_event& ev);
void connection_finish(connection* c);
void connection_flush(connection* c);
void connection_process_expiry(connection* c, ngtcp2_tstamp now);
// When an unfinished handshake ends (UINT64_MAX once it completed).
ngtcp2_tstamp handshake_end(const connection* c);
void connection_read(connection* c, const uint8_t* data, size_t length, const sockaddr* from, socklen_t from_len);
void connection_drain_deferred(connection* c);
// A port-unreachable report about the peer: believed before the handshake completes, a hint after.
void note_peer_unreachable(connection* c);
std::string cid_key(const uint8_t* data, size_t length);
bool drop_received_datagram();
connection* accept_connection(binding* b, const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t from_len,
                              const sockaddr_storage* local);
void apply_server_settings(connection* c);

}  // namespace zub_quic::engine
