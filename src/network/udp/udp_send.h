// The UDP sender of one stream: multicast to a group, or unicast to one
// receiver over the paths that answered a hello, of those only the ones whose
// round trips are alike (see udp_paths.h).
//
// Unicast to a receiver on another machine learns its paths from hellos: a
// socket per local interface says hello to the receiver's address, and every
// answer from the port the receiver offered names a path (a local address and
// an address of the receiver); an answer from any other port is a stranger's
// and names nothing. Each local address takes at most
// `most_receiver_addresses` paths, and a dark one gives way to a newcomer
// when they are full (udp_probe.h). Until a path is measured, messages go
// through one socket to the receiver's address. Each path then gets a
// prober: a socket of its own from the path's local address to the same
// receiver address, which says hello a few times a second while messages
// flow and times the answer, the only one its connected socket lets in.
//
// A path's life, and its prober's states, are the io thread's alone (once
// the constructor has returned); the send thread sees only the sockets of the
// paths in use, published under destinations_mutex_ with nothing else done
// under it:
//
//   path       what ends it                                   its deadline
//   learnt     its sockets made (on the io thread, no lock    none: at once
//              held): measured; not made: forgotten
//   measured   the path choice (udp_paths.h) puts it in use    -
//              or out; `remove_after` silent intervals, or
//              a newcomer of its local address while its
//              places are full and it is dark (udp_probe.h):
//              removed
//   removed    its prober closed; its data socket closes when  -
//              the send thread lets go of its copy
//
// The probers' states and what they count are udp_probe.h's.
// While messages flow, each hello socket greets the receiver's address again
// once a second, so that a path removed during an outage is learnt again
// once the receiver answers.
//
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "lib/net_interfaces.h"
#include "lib/recycle_pool.h"
#include "network/io_device.h"
#include "network/udp/udp_format.h"
#include "network/udp/udp_ring.h"

namespace QEL_multicast {

class send {
  public:
    struct config_unicast_type {
        asio::ip::address address;
        std::uint16_t port = 0;
        std::uint32_t stream_id = 0;
        std::vector<subnet_entry> subnets;
    };

    struct config_multicast_type {
        asio::ip::address address;
        std::uint16_t port = 0;
        std::uint32_t stream_id = 0;
        std::vector<subnet_entry> subnets;
        int hops = 1;
    };

    // Cuts messages into groups of datagrams without copying their bytes.
    class packetize {
      public:
        struct piece {
            const std::uint8_t* data;
            std::uint64_t length;
        };
        static constexpr std::uint32_t max_pieces = 8;

        struct datagram_t {
            std::uint32_t piece_count;
            piece pieces[max_pieces];
        };

        struct group_t {
            datagram_t datagrams[udp::data_per_group];
            group_t* next;
        };

        struct send_message_t {
            std::uint64_t size = 0;
            // The payload plus one parity payload per group: what the socket
            // buffers are sized from.
            std::uint64_t wire_bytes = 0;
            std::uint64_t group_count = 0;
            group_t* first_group = nullptr;

            send_message_t() = default;
            send_message_t(const send_message_t&) = delete;
            send_message_t& operator=(const send_message_t&) = delete;
            ~send_message_t();
        };

        using message_list = std::vector<std::shared_ptr<send_message_t>>;

        packetize();
        ~packetize();
        packetize(const packetize&) = delete;
        packetize& operator=(const packetize&) = delete;

        // source(item, range) -> (bytes, length); a null or empty range ends an
        // item, an item of 0 bytes ends the call. One message per item, valid
        // until the next call. Throws std::invalid_argument when more than 8
        // ranges fall inside one datagram's payload.
        template <class RangeSource>
        const message_list& operator()(RangeSource&& source) {
            output_.clear();
            for (std::uint64_t item = 0;; ++item) {
                ranges_.clear();
                std::uint64_t n = 0;
                for (std::uint64_t r = 0;; ++r) {
                    const std::pair<const void*, std::uint64_t> range = source(item, r);
                    if (range.first == nullptr || range.second == 0) break;
                    ranges_.push_back({static_cast<const std::uint8_t*>(range.first), range.second});
                    n += range.second;
                }
                if (n == 0) break;
                output_.push_back(cut(n));
            }
            return output_;
        }

      private:
        std::shared_ptr<send_message_t> cut(std::uint64_t n);

        std::vector<piece> ranges_;
        message_list output_;
    };

    // The datagrams of one group as scatter lists, handed to the kernel with
    // one sendmmsg.
    class batch {
      public:
        void reset(int socket);
        void reset(int socket, const asio::ip::udp::endpoint& destination);
        void begin_datagram();
        void add(const void* data, std::size_t length);
        void add_pieces(const packetize::datagram_t& datagram);
        void flush();
        std::uint64_t total_bytes() const { return total_; }
        bool empty() const { return total_ == 0; }

      private:
        struct record {
            std::size_t first_piece;
            std::size_t sent;
            std::size_t total;
        };

        std::vector<record> records_;
        std::vector<iovec> pieces_;
        std::vector<iovec> scratch_;
        std::vector<mmsghdr> headers_;
        int socket_ = -1;
        bool connected_ = true;
        sockaddr_storage destination_{};
        socklen_t destination_length_ = 0;
        std::uint64_t total_ = 0;
    };

    // One UDP socket and the send buffer size last asked for on it.
    class socket {
      public:
        explicit socket(int fd) : fd_(fd) {}
        ~socket();
        socket(const socket&) = delete;
        socket& operator=(const socket&) = delete;

        int fd() const { return fd_; }
        int send_buffer() const { return send_buffer_; }
        void set_send_buffer(int value);
        void close();

      private:
        std::atomic<int> fd_;
        int send_buffer_ = 0;
    };

    // The copying entry point's source of bytes.
    class buffer_source_t {
      public:
        virtual std::size_t size() = 0;
        // At least one byte while bytes remain.
        virtual std::size_t read(void* destination, std::size_t maximum) = 0;
        virtual void end() = 0;

      protected:
        ~buffer_source_t() = default;
    };

    using completion_type = std::function<void(bool)>;

    explicit send(const config_multicast_type& config);
    explicit send(const config_unicast_type& config);
    ~send();
    send(const send&) = delete;
    send& operator=(const send&) = delete;

    // Also once the send thread has failed: every later message is completed
    // as not sent.
    bool failed() const { return failed_.load(); }
    // The system's error number for the last path that could not be set up
    // (0: none), so that an owner can say why a sender failed.
    int setup_error();

    // Queues a packetized message (waiting while 4 are queued). The completion
    // runs once, on the send thread with no lock of the sender held, or at once
    // with false when the sender has failed; a completion that throws loses
    // only its own message. The rate hint is not used by this transport.
    bool operator()(const std::shared_ptr<packetize::send_message_t>& message, std::pair<int, int> hint,
                    completion_type completion);
    // Copies the source's bytes first, for callers that own no message memory.
    bool operator()(buffer_source_t& source, std::pair<int, int> hint, completion_type completion);

    // How many destination sockets the sender has (one per answered path),
    // and how many of them carry messages now.
    std::size_t destination_count();
    std::size_t paths_in_use();

  private:
    struct queue_entry {
        completion_type completion;
        std::shared_ptr<packetize::send_message_t> message;
    };

    struct hello_socket;
    struct probe;
    struct path;
    struct path_probers;
    // The io thread's waits, counted so that the destructor knows when none
    // uses the sender any more. A chain of handlers holds one token; the count
    // falls when the chain's last copy goes, however its handler ended.
    struct pending_count {
        std::mutex mutex;
        std::condition_variable done;
        int count = 0;
    };
    class pending_token {
      public:
        explicit pending_token(std::shared_ptr<pending_count> count);
        ~pending_token();
        pending_token(const pending_token&) = delete;
        pending_token& operator=(const pending_token&) = delete;

      private:
        std::shared_ptr<pending_count> count_;
    };
    using hold = std::shared_ptr<pending_token>;
    hold pending_hold() { return std::make_shared<pending_token>(pending_); }

    // Throws the system error of "open" when the socket cannot be made.
    bool open_main_socket(const asio::ip::address& address, std::uint16_t port, std::uint32_t stream_id,
                          const std::vector<subnet_entry>& subnets);
    bool open(int hops);
    // A UDP socket from `local` (unspecified: any) connected to `destination`,
    // with the hop limit of `hops_from` when it is a socket; -1 with
    // setup_error_ set when it cannot be made. No lock is held: system calls.
    int connected_socket(const asio::ip::address& local, const asio::ip::udp::endpoint& destination, int hops_from,
                         int extra_flags);
    // Whether an answer from this endpoint names a path the sender may use:
    // it comes from the port the receiver offered for this stream, and,
    // limited to some adapters, the sender uses receiver addresses on their
    // subnets and the address it was given.
    bool answer_offered(const asio::ip::udp::endpoint& from) const;
    void start_hello_receive(std::shared_ptr<hello_socket> entry, hold token);
    // An answer on a hello socket that names a path the sender may use.
    void take_answer(hello_socket& entry);
    // The io thread's side of the paths and their probers.
    void add_path(const asio::ip::address& local, const asio::ip::udp::endpoint& remote);
    std::size_t path_of(const probe& entry) const;
    void start_probe_receive(std::shared_ptr<probe> entry, hold token);
    void take_probe_answers(probe& entry);
    // What the probers ask (udp_probe.h).
    bool say_hello(std::size_t path);
    void removing(std::size_t path);
    void wait_probe_timer(hold token);
    void probe_tick();
    void greet();
    // Tells the send thread which sockets carry messages now.
    void publish();
    // The send thread's wait for a change to faster paths; cut short by the destructor.
    void settle_until(std::int64_t deadline_ns);
    void send_thread();
    // The send thread's failure path: marks the sender failed and completes
    // every message still coming as not sent, until the stop entry.
    void fail_and_drain();
    // False (the completion left with the caller) when the thread cannot start.
    bool enqueue(std::shared_ptr<packetize::send_message_t> message, completion_type& completion);
    void close_main_socket();

    details::device::instance device_;
    std::shared_ptr<pending_count> pending_ = std::make_shared<pending_count>();
    std::uint16_t port_ = 0;
    asio::ip::udp::endpoint destination_;
    std::vector<subnet_entry> subnets_;
    // Complete before the first of their receives is armed: the io thread's
    // handlers hold their own socket, and nothing moves under them.
    std::vector<std::shared_ptr<hello_socket>> hello_sockets_;
    int main_socket_ = -1;
    std::atomic<int> setup_error_{0};
    // The io thread's alone, once the constructor has returned: the paths
    // (a path's number is its place here and among the probers), the first
    // hello answer's round trip, and the probe timer. Round trips are
    // udp_paths.h's microseconds.
    std::vector<path> paths_;
    std::unique_ptr<path_probers> probers_;
    std::chrono::microseconds first_answer_{0};
    std::unique_ptr<asio::steady_timer> probe_timer_;
    std::uint64_t ticks_ = 0;
    // What the send thread reads, under destinations_mutex_ and nothing else:
    // the sockets of the paths in use, the greatest of their recent round
    // trips (with none: the main socket's, as the first answer measured it),
    // how many paths there are, and a version raised with every change, so
    // that the send thread copies the list only then.
    struct published_paths {
        std::vector<std::shared_ptr<socket>> in_use;
        std::chrono::microseconds round_trip{0};
        std::size_t known = 0;
        std::uint64_t version = 0;
    };
    std::mutex destinations_mutex_;
    published_paths published_;
    // When the last message was queued (the monotonic clock, 0: never): the
    // probers say hello only while messages flow, so a receiver still sees a
    // silent sender as silent.
    std::atomic<std::int64_t> last_queued_ns_{0};
    std::atomic<bool> stopping_{false};
    std::mutex settle_mutex_;
    std::condition_variable settle_wake_;
    std::uint32_t stream_id_ = 0;
    std::uint16_t sequence_ = 0;
    std::atomic<bool> failed_{true};
    static constexpr std::size_t queue_size = 4;
    details::mpsc_ring<queue_entry, queue_size> queue_;
    details::counting_wakeup free_cells_{static_cast<std::int64_t>(queue_size)};
    details::counting_wakeup queued_;
    std::mutex start_mutex_;
    std::atomic<bool> started_{false};
    std::thread thread_;
    std::mutex copy_mutex_;
    packetize copy_packetize_;
};

}  // namespace QEL_multicast
