#include "discovery/discovery_server.h"

#include "discovery/change_signal.h"
#include "discovery/finder.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>

#include "discovery/discovery_document.h"
#include "lib/net_address.h"
#include "lib/threads.h"
#include "network/tcp/message_channel.h"

namespace qel::reference::mdns {

namespace {

using namespace std::chrono_literals;

// Without a finder of other senders the server still needs a change signal: it wakes
// the find thread after every registry change.
class change_signal_only final : public discovery_server_finder {
  public:
    void changed() override { signal_.raise(); }
    bool wait_for_change(std::int64_t ms) override { return signal_.wait(ms); }
    std::vector<source_record> current_sources() override { return {}; }

  private:
    change_signal signal_;
};

void set_int_option(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

// One accepted client: a send thread draining its queue of documents and a receive
// thread reading and discarding whatever the client sends. The socket stays open until
// both threads have ended (the last one closes it), so each may use it without a lock;
// close() only shuts it down, which wakes both.
class discovery_server::connection {
  public:
    connection(discovery_server& server, int fd) : server_(server), fd_(fd) {
        // A loop that throws ends its connection (the other thread is woken by the
        // shutdown), and each thread still does its part of the ending.
        send_thread_ = qel::lib::start_thread("disc:send", [this] {
            qel::lib::run_guarded("disc:send", [this] { send_loop(); }, [this] { close(); });
            thread_end();
        });
        try {
            recv_thread_ = qel::lib::start_thread("disc:recv", [this] {
                qel::lib::run_guarded("disc:recv", [this] { recv_loop(); }, [this] { close(); });
                thread_end();
            });
        } catch (...) {
            // The send thread alone ends the connection, which is then reaped as usual.
            {
                std::lock_guard lock(socket_mutex_);
                --running_;
            }
            close();
        }
    }
    ~connection() {
        if (send_thread_.joinable()) send_thread_.join();
        if (recv_thread_.joinable()) recv_thread_.join();
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    void queue(shared_text text, std::size_t max_queued) {
        assert(server_.connection_mutex_.held() && "documents are queued in the order the server made them");
        std::lock_guard lock(queue_mutex_);
        while (!queue_.empty() && queue_.size() >= max_queued) queue_.pop_front();
        queue_.push_back(std::move(text));
        queue_condition_.notify_all();
    }

    void close() {
        end_sending();
        std::lock_guard lock(socket_mutex_);
        shut_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    bool finished() const {
        assert(server_.connection_mutex_.held() && "thread_end sets the flag under the server's connection mutex");
        return finished_;
    }

  private:
    void end_sending() {
        std::lock_guard lock(queue_mutex_);
        ending_ = true;
        queue_condition_.notify_all();
    }

    void send_loop() {
        for (;;) {
            shared_text text;
            {
                std::unique_lock lock(queue_mutex_);
                queue_condition_.wait(lock, [&] { return ending_ || !queue_.empty(); });
                if (ending_) return;
                text = std::move(queue_.front());
                queue_.pop_front();
            }
            // The document's text carries its terminating NUL.
            if (!send_all(text->data(), text->size())) return;
        }
    }

    // EAGAIN is the 1 s send time-out of a slow client, which is tried again; the
    // kernel's user time-out ends a client that stopped acknowledging.
    bool send_all(const char* data, std::size_t count) {
        return write_all(fd_, data, count, send_timeout::waits, &shut_);
    }

    void recv_loop() {
        char scratch[8192];
        for (;;) {
            if (shut_) break;
            const ssize_t received = ::recv(fd_, scratch, sizeof scratch, 0);
            if (received > 0) continue;
            // EAGAIN: the 1 s receive time-out of a quiet client, which is normal.
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            break;
        }
        end_sending();
    }

    void thread_end() {
        {
            std::lock_guard lock(socket_mutex_);
            if (--running_ > 0) return;
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            fd_ = -1;
        }
        discovery_server& server = server_;
        std::lock_guard lock(server.connection_mutex_);
        finished_ = true;
        server.connection_condition_.notify_all();
        // Nothing of this connection is touched after the mutex is released: the
        // reaper joins this thread and frees the connection as soon as it sees it.
    }

    discovery_server& server_;
    std::mutex socket_mutex_;
    int fd_;
    int running_ = 2;
    std::atomic<bool> shut_{false};
    std::mutex queue_mutex_;
    std::condition_variable queue_condition_;
    std::deque<shared_text> queue_;
    bool ending_ = false;
    bool finished_ = false;
    std::thread send_thread_;
    std::thread recv_thread_;
};

std::shared_ptr<discovery_server> discovery_server::get() {
    static std::mutex mutex;
    static std::weak_ptr<discovery_server> live;
    std::lock_guard lock(mutex);
    if (auto server = live.lock()) return server;
    options settings;
    // The other senders of this machine that the registry does not hold (other
    // processes), as mDNS sees them.
    settings.make_finder = [] {
        finder::settings local;
        local.show_local = true;
        local.show_remote = false;
        return std::make_unique<finder>(nullptr, local);
    };
    auto server = std::make_shared<discovery_server>(std::move(settings));
    live = server;
    return server;
}

discovery_server::discovery_server(options settings) : settings_(std::move(settings)) {
    const int fd = open_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Several sending processes of one machine may each run a server on the port.
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(settings_.port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return;
    }
    bound_port_ = ntohs(address.sin_port);
    finder_ = settings_.make_finder ? settings_.make_finder() : std::make_unique<change_signal_only>();
    // Every accept failure is taken as passing (an aborted handshake, no
    // descriptors or buffers for now): accepting ends only with the server.
    tcp::accept_loop::options accepting;
    accepting.thread_name = "disc:accept";
    accepting.policy = tcp::accept_loop::error_policy::retry_all;
    accepting.first_pause = 100ms;
    accepting.accept = settings_.accept;
    accepting.on_accept = [this](int accepted) { accept(accepted); };
    bool running = acceptor_.start(fd, std::move(accepting));
    if (running) {
        try {
            find_thread_ = qel::lib::start_thread("disc:find", [this] { find_loop(); });
        } catch (...) {
            running = false;
        }
    }
    if (!running) {
        // Without its threads the server keeps only its registry.
        stop_ = true;
        acceptor_.stop();
        bound_port_ = 0;
        finder_.reset();
    }
}

discovery_server::~discovery_server() {
    stop_ = true;
    acceptor_.stop();
    {
        std::unique_lock lock(connection_mutex_);
        for (auto& c : connections_) c->close();
        connection_condition_.wait(lock, [&] {
            return std::all_of(connections_.begin(), connections_.end(), [](const auto& c) { return c->finished(); });
        });
        reap_finished();
    }
    if (finder_) {
        finder_->changed();
        if (find_thread_.joinable()) find_thread_.join();
        finder_.reset();
    }
}

int discovery_server::port() const { return settings_.port != 0 ? settings_.port : bound_port_; }

int discovery_server::add_service(const std::string& name, std::uint16_t port, std::vector<std::string> groups,
                                  bool routing, bool routing_server) {
    int id = 0;
    {
        std::lock_guard lock(registry_mutex_);
        id = next_id_++;
        source_record& record = registry_[id];
        record.name = name;
        record.port = port;
        record.groups = std::move(groups);
        record.routing = routing;
        record.routing_server = routing_server;
    }
    if (finder_) finder_->changed();
    return id;
}

void discovery_server::remove_service(int id) {
    bool erased = false;
    {
        std::lock_guard lock(registry_mutex_);
        erased = registry_.erase(id) != 0;
    }
    if (erased && finder_) finder_->changed();
}

std::size_t discovery_server::connection_count() const {
    std::lock_guard lock(connection_mutex_);
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return !c->finished(); }));
}

void discovery_server::reap_finished() {
    assert(connection_mutex_.held() && "the connection list is under the connection mutex");
    connections_.remove_if([](const std::unique_ptr<connection>& c) { return c->finished(); });
}

void discovery_server::set_client_options(int fd) {
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    const timeval second{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 60);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10);
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 10000);
}

void discovery_server::accept(int fd) {
    set_client_options(fd);
    std::scoped_lock lock(document_mutex_, connection_mutex_);
    reap_finished();
    if (stop_ || connections_.size() >= settings_.max_connections) {
        ::close(fd);
        return;
    }
    try {
        connections_.push_back(std::make_unique<connection>(*this, fd));
    } catch (...) {
        ::close(fd);
        return;
    }
    if (document_) connections_.back()->queue(document_, settings_.max_queued);
}

std::string discovery_server::build_document() {
    std::vector<discovery_service> services;
    {
        std::lock_guard lock(registry_mutex_);
        services.reserve(registry_.size());
        for (const auto& [id, record] : registry_)
            services.push_back({record.name, record.port, record.groups, record.routing, record.routing_server});
    }
    const std::size_t registered = services.size();
    // A registered sender that the finder also sees is listed once, from the registry.
    for (source_record& source : finder_->current_sources()) {
        const auto same_port = [&](const discovery_service& s) { return s.port == source.port; };
        if (std::any_of(services.begin(), services.begin() + static_cast<std::ptrdiff_t>(registered), same_port))
            continue;
        services.push_back(
            {std::move(source.name), source.port, std::move(source.groups), source.routing, source.routing_server});
    }
    return discovery_document(services);
}

void discovery_server::find_loop() {
    for (;;) {
        if (stop_) return;
        finder_->wait_for_change(INT64_MAX);
        if (stop_) return;
        // Every change makes a new document, even when its content is the same. One
        // that cannot be built (memory, a finder that throws) costs that change only:
        // the clients keep the last document until the next one.
        qel::lib::run_guarded("disc:find", [this] {
            auto text = std::make_shared<const std::string>(build_document());
            std::scoped_lock lock(document_mutex_, connection_mutex_);
            document_ = text;
            reap_finished();
            for (auto& c : connections_) c->queue(text, settings_.max_queued);
        });
    }
}

}  // namespace qel::reference::mdns
