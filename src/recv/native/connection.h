// The control connection of a native receiver: one TCP connection to a
// sender's listening port, over which every metadata text of the receiver
// leaves and every message of the sender that no other transport carries
// arrives. The reconnect thread makes one object per attempt, connects it,
// sends on it and destroys it; the object's own thread "qelr:conn" reads whole
// messages and hands them to the owner with the transport kind single-TCP.
//
// Threads: "qelr:reconn" calls connect, every send, multicast_allowed,
// shutdown and close; "qelr:conn" does every receive and calls the owner's
// on_message with no lock of this object held. `connected` may be cleared by
// either. The destructor expects close to have run (it closes itself if not).
// Ownership: the owner outlives the connection; the connection owns its socket
// and its reader.
//
// Everything read comes from the peer: a header is checked before anything is
// allocated for it, a message's storage grows as its bytes arrive, charged to
// the receiver's budget, and a header no sender writes, a message the budget
// cannot hold (or one that gives way to a newer connection's), and a message
// that stops for six receive time-outs in a row (3 s) once begun end the
// connection as a receive failure does. A sender quiet between messages keeps
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "lib/config_store.h"
#include "lib/net_interfaces.h"
#include "network/buffer_item.h"
#include "network/tcp/message_budget.h"
#include "recv/native/tcp_udp_stream.h"

namespace qel::reference::recv {

// A video message keeps room after its payload for the decoder's look-ahead,
// whichever transport of the receiver it arrives on.
inline constexpr std::int32_t video_spare_bytes = 32;

// Why a control connection ended; the first cause recorded is kept.
enum class end_cause : std::uint8_t {
    none,
    sender_ended,   // the stream ended under the reader: the sender closed it, or the network failed
    refused,        // a header no sender writes, or a message beyond the receiver's budget
    stalled,        // a message stopped half-way for the receive time-out
    gave_way,       // its unfinished message made room for another connection's
    write_failed,   // writing to the sender failed
    read_failed,    // a read of the reconnect thread failed
    reader_failed,  // the reading thread failed
    dropped,        // the receiver dropped it after a receive failure
    other_name,     // the sender greeted a receiver that asked for a name with another name
    unanswered,     // the sender, no media coming, answered nothing the receiver sent for long
    not_greeted,    // the peer took the connection but did not greet in the receiver's time
    closed,         // the receiver closed it
};

// A short phrase for the log.
const char* end_cause_text(end_cause cause) noexcept;

// How a connection's TCP keep-alive asks whether the peer is still there. usual: after a minute
// of silence, for a connection that may stay quiet for good; brief: every second, for one whose
// media stopped, so that a sender that is gone (one that gave the connection up during an
// outage answers the first probe with a reset) is noticed in seconds, while a living one acks
// the probes and keeps it.
enum class keepalive : std::uint8_t { usual, brief };

class connection {
  public:
    // How long the first connect attempt to a sender waits for it to answer: a host on a LAN
    // answers in milliseconds, one that does not is given up soon.
    static constexpr int connect_timeout_ms = 500;

    // `peer_address` in network byte order. `adapter`, when given, is the
    // local address to bind to (ignored for a peer on 127.0.0.1). `budget`
    // bounds the bytes of unfinished messages; it is the receiver's and
    // outlives the connection. Null: one of the connection's own, with the
    // receiver's default (a receiver keeps one control connection at a time).
    connection(stream_owner& receiver, std::uint32_t peer_address, std::uint16_t peer_port,
               const subnet_entry* adapter, message_budget* budget = nullptr);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // How soon an attempt notices that it is to be abandoned.
    static constexpr int abandon_check_ms = 50;

    // True when connected; `timed_out` (optional) is set only when the peer did
    // not answer within `timeout_ms`, the one failure worth a pause. `abandon`
    // (optional), once set, ends an unanswered attempt within abandon_check_ms
    // (not timed out): the receiver that is destroyed, or switched away from,
    // does not wait out an attempt that may take seconds.
    bool connect(bool* timed_out, int timeout_ms = connect_timeout_ms, const std::atomic<bool>* abandon = nullptr);
    // The same attempt on the reader's own thread, which then reads: the caller goes on at once.
    // `settled` is called on that thread once the attempt succeeded or failed (state() says
    // which); shutdown() or close() cut an attempt short. False when no thread could be started.
    enum class attempt : std::uint8_t { pending, connected, refused, timed_out };
    bool connect_in_background(int timeout_ms, std::function<void()> settled);
    attempt state() const { return attempt_.load(std::memory_order_acquire); }
    // The system's error of the last attempt that failed without timing out (a refusal, no
    // route): 0 when none did. Read by the thread that called connect.
    int connect_error() const { return connect_error_; }
    // Sets the keep-alive on the live socket ("qelr:reconn"); false when the system refused.
    bool set_keepalive(keepalive mode);
    // What the kernel saw of the peer's answers.
    struct answers {
        // How long ago the peer last answered anything (acknowledged a byte or a probe of the
        // receiver's, or sent data).
        std::int64_t age_ns = 0;
        // Bytes of the receiver's went out and wait for their acknowledgement.
        bool bytes_waiting = false;
        // The receiver asks and is not answered: two keep-alive probes in a row, or two
        // retransmissions of its own bytes, went unanswered (one may be merely on its way over a
        // long path).
        bool unanswered = false;
    };
    // False when the system does not say. Read by "qelr:reconn" while it asks whether the sender
    // is there: the kernel sends no probe while a text of the receiver's waits for its
    // acknowledgement, and retransmits that text for many minutes before it gives up, so the
    // answers themselves tell whether the sender is there.
    bool read_answers(answers& out) const;
    bool is_connected() const { return connected_.load(); }

    // Finalizes (scrambles) the message and writes it whole; false clears the
    // connected flag.
    bool send_message(buffer_item* message);
    bool send_all(const void* data, int length);
    // Blocks until `length` bytes came; a quiet but living peer does not end
    // it. False clears the connected flag.
    bool recv_all(void* buffer, int length);

    // Shuts the socket down, which also ends a blocked receive of the reader,
    // recording `why` unless a cause was recorded before.
    void shutdown(end_cause why = end_cause::closed);
    // Why the connection ended (none while it lasts), and the system's error
    // of a failed write (0: none).
    end_cause cause() const { return cause_.load(); }
    int error() const { return error_.load(); }
    // shutdown, joins the reader, then closes the socket.
    void close();
    // Shuts the writing side only: the peer reads the end, and the reader takes what it still
    // sends until it closes its side.
    void finish_writing();

    // Whether a receiver may take multicast from this peer: never from this
    // machine, always from a local subnet, else only from the configured
    // subnets; never when multicast reception is switched off.
    bool multicast_allowed(const config_store* store, const std::vector<interface_record>& local) const;

    // The local port the socket is bound to (0 without a socket).
    std::uint16_t local_port() const;

  private:
    // The attempt itself, without the reader.
    bool connect_socket(bool* timed_out, int timeout_ms, const std::atomic<bool>* abandon);
    bool start_reader();
    void reader();
    // Tells the owner, once, that the connection is gone.
    void report_lost();
    // Records the cause (the first only), then clears the connected flag, so
    // that whoever sees the flag cleared finds the cause.
    void end(end_cause why, int error = 0);

    stream_owner& receiver_;
    message_budget own_budget_{message_budget::receiver_default};
    message_budget* const budget_;
    std::atomic<bool> lost_reported_{false};
    std::uint32_t peer_address_;
    std::uint16_t peer_port_;
    std::atomic<int> socket_{-1};
    std::atomic<bool> connected_{false};
    std::atomic<end_cause> cause_{end_cause::none};
    std::atomic<int> error_{0};
    // Set by shutdown: an attempt on the reader's thread gives up.
    std::atomic<bool> abandon_{false};
    std::atomic<attempt> attempt_{attempt::pending};
    int connect_error_ = 0;
    // The system's count of unanswered probes, read as the connection is made, which the usual
    // keep-alive leaves as it is.
    int usual_probes_ = 9;
    std::thread reader_;
};

}  // namespace qel::reference::recv
