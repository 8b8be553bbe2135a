// The QUIC send transport: one stream of its own on the connection that the process shares with
// the receiver's process; the stream carries the receiver's key, then the messages, each after
// its u32 little-endian length.
#pragma once

#include "lib/peer_silence.h"

#include <semaphore.h>

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lib/net_interfaces.h"
#include "network/quic/shared_endpoint.h"
#include "network/quic/stream_key.h"
#include "network/quic/wrapper.h"

namespace QEL_quic {

class send_type {
  public:
    struct config_unicast_type {
        asio::ip::address address;
        uint16_t port = 0;
        stream_key_type key{};
        std::vector<subnet_entry> interfaces;  // allowed adapters
        // The round trip to the receiver as measured on another connection to it (0: unknown).
        // It bounds the handshake: a path that drops UDP costs a few round trips, at least
        // handshake_floor, rather than the engine's 10 s.
        std::chrono::microseconds round_trip{0};
        // Senders share a connection to their receiver only within one session: a sender gives
        // the streams of one receiver's control connection a session of their own, since the
        // next control connection from that address and port may come from a new process
        // whose server the old connection's packets no longer reach (0 is a session too).
        uint64_t session = 0;
        // How old a message that has not gone out may grow, once the receiver has stalled, before
        // it is taken back. 0 (video): any newer message supersedes it, as a newer frame does;
        // audio keeps its last moments, each message holding sound of its own.
        std::chrono::milliseconds stale_after{0};
    };
    static constexpr std::chrono::milliseconds handshake_floor{1000};
    static constexpr int handshake_round_trips = 8;

    // The messages of one packetizing, each ready for one sender.
    class packetize_type {
      public:
        static constexpr uint32_t max_buffers = 8;
        struct send_message_t {
            uint32_t count = 0;  // 2 to 8 buffers; 0 marks a message with too many pieces
            uint32_t lengths[max_buffers] = {};
            uint32_t total = 0;  // the length prefix: the sum of buffers 1 and later
            const void* buffers[max_buffers] = {};
            std::function<void(bool)> completion;
        };
        using message_pointer = std::shared_ptr<send_message_t>;
        // Piece `piece` of message `message`: pointer and length, or a null pointer past the end.
        using range_source_type =
            std::function<std::pair<const void*, std::size_t>(std::size_t message, std::size_t piece)>;

        // Replaces the content with one record per message of the source.
        packetize_type& operator()(const range_source_type& source);

        std::size_t size() const { return messages_.size(); }
        bool empty() const { return messages_.empty(); }
        const message_pointer& operator[](std::size_t i) const { return messages_[i]; }
        auto begin() const { return messages_.begin(); }
        auto end() const { return messages_.end(); }

      private:
        std::vector<message_pointer> messages_;
    };

    explicit send_type(const config_unicast_type& config);
    // Ends the stream and returns once every completion has run: what is queued goes out with the
    // stream's end, which the receiver is given close_drain (below) to acknowledge; the stream is
    // reset after that. Its connection then closes without waiting, once no stream uses it.
    ~send_type();
    send_type(const send_type&) = delete;
    send_type& operator=(const send_type&) = delete;

    bool failed() const { return failed_.load() != 0; }

    // Queues one message. At most max_in_flight messages wait for the receiver's acknowledgement;
    // one that finds no room within slot_wait is not sent. The completion runs exactly once:
    // - with the stream's verdict once the message is acknowledged or the stream has failed;
    // - with true when the message is dropped (counted in dropped()): at once when there was no
    //   room but the receiver is not given up, as a path slower than the stream, or one that
    //   holds acknowledgements back for a lost packet, is no reason to end the stream; later
    //   when the receiver has stalled and the message went stale before any of it went out;
    // - at once with false when the sender has failed, or has just failed because the receiver
    //   acknowledged nothing for give_up_after while messages waited for it (receiver_silent()
    //   tells that failure apart).
    // Returns false only when the sender has failed. The message's pieces must stay valid until
    // the completion has run.
    bool operator()(const packetize_type::message_pointer& message, std::pair<int, int> hint,
                    std::function<void(bool)> completion);

    // Messages dropped for want of room, or gone stale while the receiver had stalled.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Whether the sender failed because its receiver stopped acknowledging, rather than because
    // the stream or its connection ended (as when the receiver closes it on leaving). Its owner
    // may end the receiver at once: the limit has been waited for.
    bool receiver_silent() const { return silent_.load(); }
    // Whether the last message found the receiver stalled (and sent nothing stale to it).
    bool receiver_stalled() const { return stalled_.load(); }

    static constexpr int32_t max_in_flight = 20;
    static constexpr std::chrono::milliseconds slot_wait{16};
    // A receiver that acknowledges nothing for stall_round_trips round trips of the path (and at
    // least stall_floor) while messages wait for it has stalled: a link that went down, a machine
    // stopped for a moment. A reliable stream cannot take back what it has begun to send, but
    // what has not gone out yet is stale by the time the receiver answers again: from then on,
    // until it acknowledges again, every message takes back what it makes stale (see
    // config_unicast_type::stale_after), so that the receiver's media are live again as soon as
    // the path is back. Its connection takes no new stream meanwhile.
    static constexpr int stall_round_trips = 6;
    static constexpr std::chrono::milliseconds stall_floor{1500};
    // A receiver that acknowledges nothing for this long (and for the stall limit) while messages
    // wait for it is given up, and the sender fails: the one clock of a silent peer
    // (lib/peer_silence.h), by which the receiver gives up a sender too.
    static constexpr std::chrono::milliseconds give_up_after{qel::lib::peer_silence_limit_ms};
    // How long the sender's end waits for the receiver to acknowledge the stream's end before it
    // resets the stream: close_drain_round_trips round trips of the path, within these bounds. The
    // floor leaves a busy machine time to answer over loopback; the ceiling keeps the end of a
    // sender whose last packets are lost well under a second, whatever the path.
    static constexpr int close_drain_round_trips = 4;
    static constexpr std::chrono::milliseconds close_drain_floor{200};
    static constexpr std::chrono::milliseconds close_drain_ceiling{500};

  private:
    // What the acknowledgements, or their absence, say of the receiver while messages wait for it.
    enum class receiver_verdict : uint8_t {
        answering,  // it acknowledged something within the stall limit
        stalled,    // nothing for the stall limit: what has not gone out goes stale
        gone,       // nothing for give_up_after: the sender fails
        ended,      // the connection has ended: the sender fails
    };
    // Waits up to `wait` for a free slot.
    bool take_slot(std::chrono::milliseconds wait);
    void return_slot();
    // The verdict now, on what waits for the receiver.
    receiver_verdict judge_receiver();
    // Takes back what has not gone out and is stale by now.
    void shed();
    // Fails the sender (once), and keeps the next sender to this receiver off its connection.
    void fail();
    // How long the end of the stream may wait for the receiver.
    std::chrono::milliseconds close_drain() const;

    const std::chrono::milliseconds stale_after_;
    std::atomic<bool> key_delivered_{false};
    std::atomic<uint8_t> failed_{1};
    std::atomic<bool> silent_{false};
    std::atomic<bool> stalled_{false};
    // Whether the connection was asked to take no new stream (once the receiver first stalled).
    bool retired_ = false;
    std::atomic<uint64_t> dropped_{0};
    // Set by a drop, cleared by a message that finds room: while the window stays full, the next
    // message is not waited for again. A receiver that has stopped would otherwise cost its
    // connection's send thread slot_wait for every video and every audio message, more than
    // their interval together: its queue would fill, and the receiver be closed for that, before
    // it could be judged (or answer again). The path loses nothing by it: a slot freed meanwhile
    // is taken by the next message, and the window stays full.
    std::atomic<bool> dropping_{false};
    // Since when messages have waited for the receiver without one being acknowledged (the
    // monotonic clock, ns): set at every acknowledgement, and when a message finds every slot
    // free, unless messages were taken back since the last acknowledgement: those waited too,
    // unanswered, and a receiver that stays silent must not look as if nothing waited for it.
    std::atomic<int64_t> waiting_since_ns_{0};
    std::atomic<bool> shed_since_acknowledged_{false};
    std::shared_ptr<details::device_impl_type> device_;
    zub_quic::stream_type stream_;
    std::atomic<int32_t> tokens_{max_in_flight};  // negative: the number of waiters
    sem_t waiters_;
};

}  // namespace QEL_quic
