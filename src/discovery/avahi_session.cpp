#include "discovery/avahi_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <avahi-common/error.h>

#include "lib/clock.h"
#include "lib/logger.h"
#include "lib/threads.h"

namespace qel::reference::mdns {

namespace {

constexpr std::int64_t patience_ns = std::chrono::nanoseconds(daemon_patience).count();

// libdbus races on its own state when two threads connect to the bus at once (advertisers,
// browsers and their reconnections run on different threads). Connecting is rare, so
// clients connect one at a time. A session that ends stops waiting for its turn: the one
// connecting may wait on the daemon for as long as D-Bus lets it.
class connect_turn {
  public:
    // False when the session ends before its turn comes.
    bool take(const std::atomic<bool>& ending) {
        std::unique_lock lock(mutex_);
        signal_.wait(lock, [&] { return !taken_ || ending.load(); });
        if (ending.load()) return false;
        taken_ = true;
        return true;
    }
    void give() {
        {
            std::lock_guard lock(mutex_);
            taken_ = false;
        }
        signal_.notify_all();
    }
    // A session began to end: its event thread stops waiting.
    void wake() {
        { std::lock_guard lock(mutex_); }
        signal_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool taken_ = false;
};

// The process-wide objects here are never destroyed: a session that one of the application's
// own static objects ends at exit may still need them.
connect_turn& turn() {
    static auto* shared = new connect_turn;
    return *shared;
}

// The bus sockets of every session, as the client library's watches name them. libdbus
// removes a socket's watches before it closes the socket, so a socket listed here is the
// bus's own; the socket's identity is kept as well, so that a number the system gave to
// another file is never shut down.
struct bus_socket {
    AvahiWatch* watch;
    int fd;
    dev_t device;
    ino_t inode;
    const avahi_session* session;
};

struct socket_registry {
    std::mutex mutex;
    std::vector<bus_socket> sockets;
    // Sessions whose sockets are shut down: one their client opens from now on is too.
    std::vector<const avahi_session*> cut;
};

socket_registry& registry() {
    static auto* shared = new socket_registry;
    return *shared;
}

void shut_down(const bus_socket& socket) {
    struct stat st {};
    if (socket.fd < 0 || ::fstat(socket.fd, &st) != 0 || st.st_dev != socket.device || st.st_ino != socket.inode)
        return;
    ::shutdown(socket.fd, SHUT_RDWR);
}

// Shuts down the session's bus sockets: every call to the daemon under way, and every
// call to come, fails at once.
void cut_sockets(const avahi_session* session) {
    socket_registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.cut.push_back(session);
    for (const bus_socket& socket : r.sockets)
        if (socket.session == session) shut_down(socket);
}

void forget_session(const avahi_session* session) {
    socket_registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.cut, session);
    std::erase_if(r.sockets, [&](const bus_socket& socket) { return socket.session == session; });
}

timeval time_after(std::chrono::milliseconds delay) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    now.tv_sec += static_cast<time_t>(micros / 1'000'000);
    now.tv_usec += static_cast<suseconds_t>(micros % 1'000'000);
    if (now.tv_usec >= 1'000'000) {
        now.tv_usec -= 1'000'000;
        ++now.tv_sec;
    }
    return now;
}

}  // namespace

// Says once in the process's log that a call has waited on the daemon for
// daemon_patience, and again only once the daemon answered a call in time. A call waits on
// the daemon from its start or from the daemon's last answer in time, whichever came later:
// calls queued behind one that got no answer are the same silence. One thread
// ("mdns:silence") while any session runs; it waits on nothing but its own signal, so the
// last session joins it at once.
class daemon_silence_watch {
  public:
    static std::shared_ptr<daemon_silence_watch> get() {
        // Never destroyed, as the objects above.
        static auto* mutex = new std::mutex;
        static auto* live = new std::weak_ptr<daemon_silence_watch>;
        std::lock_guard lock(*mutex);
        if (auto watch = live->lock()) return watch;
        auto watch = std::make_shared<daemon_silence_watch>();
        *live = watch;
        return watch;
    }

    daemon_silence_watch() {
        try {
            thread_ = qel::lib::start_thread("mdns:silence", [this] { run(); });
        } catch (const std::system_error&) {
            // Without the thread the daemon's silence goes unsaid; nothing else changes.
        }
    }
    ~daemon_silence_watch() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        signal_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    daemon_silence_watch(const daemon_silence_watch&) = delete;
    daemon_silence_watch& operator=(const daemon_silence_watch&) = delete;

    void began(const avahi_session* session, std::int64_t now_ns) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({session, now_ns});
        }
        signal_.notify_all();
    }

    void ended(const avahi_session* session, std::int64_t now_ns) {
        std::lock_guard lock(mutex_);
        const auto at = std::find_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.first == session; });
        if (at == calls_.end()) return;
        if (now_ns - at->second < patience_ns) {
            said_ = false;
            answered_ns_ = now_ns;
        }
        calls_.erase(at);
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!ending_) {
            const std::int64_t now = monotonic_now_ns();
            std::int64_t due = 0;
            bool silent = false;
            for (const auto& [session, began] : calls_) {
                const std::int64_t waited_from = std::max(began, answered_ns_);
                if (now - waited_from >= patience_ns)
                    silent = true;
                else if (due == 0 || waited_from + patience_ns < due)
                    due = waited_from + patience_ns;
            }
            if (silent && !said_) {
                said_ = true;
                lock.unlock();
                log_printf(get_logger("qel"), log_level::warning,
                           "the Avahi daemon has not answered for %lld s: mDNS announces and lists nothing new until "
                           "it does (a daemon that is stopped, or far too busy)",
                           static_cast<long long>(daemon_patience.count()));
                lock.lock();
                continue;
            }
            if (due == 0 || said_)
                signal_.wait(lock);
            else
                signal_.wait_for(lock, std::chrono::nanoseconds(due - now));
        }
    }

    std::mutex mutex_;
    std::condition_variable signal_;
    // The calls waiting on the daemon, one per session at most, with when each began.
    std::vector<std::pair<const avahi_session*, std::int64_t>> calls_;
    // When a call last came back in time.
    std::int64_t answered_ns_ = 0;
    bool said_ = false;
    bool ending_ = false;
    std::thread thread_;
};

avahi_session::~avahi_session() {
    end();
    // Closes the bus first, so that freeing what the client made calls nothing.
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    forget_session(this);
}

bool avahi_session::start(AvahiClientCallback callback, void* user_data) {
    assert(poll_ == nullptr && "started once");
    callback_ = callback;
    user_data_ = user_data;
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return false;
    threaded_api_ = avahi_threaded_poll_get(poll_);
    api_.poll = *threaded_api_;
    api_.poll.watch_new = &avahi_session::watch_new;
    api_.poll.watch_free = &avahi_session::watch_free;
    api_.session = this;
    // Before the thread runs, the poll is this thread's alone.
    after(connect_timeout_, std::chrono::milliseconds(0), &avahi_session::connect_due, this);
    if (connect_timeout_ == nullptr) return false;
    silence_ = daemon_silence_watch::get();
    running_ = avahi_threaded_poll_start(poll_) >= 0;
    return running_;
}

void avahi_session::end() {
    if (ending_.exchange(true)) return;
    cut_sockets(this);
    turn().wake();
    // Takes the poll's lock, which the event thread gives back as soon as its call fails.
    if (running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    silence_.reset();
}

void avahi_session::reconnect() {
    after(connect_timeout_, std::chrono::milliseconds(0), &avahi_session::connect_due, this);
}

void avahi_session::quit() {
    if (running_) avahi_threaded_poll_quit(poll_);
}

bool avahi_session::no_answer(AvahiClient* client, int error) {
    if (client == nullptr || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return false;
    if (error == 0) error = avahi_client_errno(client);
    // D-Bus's "no reply" comes back as a D-Bus error the library has no number of its own for.
    return error == AVAHI_ERR_DBUS_ERROR || error == AVAHI_ERR_TIMEOUT;
}

AvahiWatch* avahi_session::watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                                     void* user_data) {
    // The client library hands back the poll it was given: the first member of a wrapped_poll.
    static_assert(std::is_standard_layout_v<wrapped_poll> && offsetof(wrapped_poll, poll) == 0);
    const auto* wrapped = reinterpret_cast<const wrapped_poll*>(api);
    avahi_session& session = *wrapped->session;
    AvahiWatch* watch = session.threaded_api_->watch_new(session.threaded_api_, fd, event, callback, user_data);
    if (watch == nullptr) return nullptr;
    struct stat st {};
    // A socket that cannot be identified is never shut down (its watch is still noted).
    const int known_fd = ::fstat(fd, &st) == 0 ? fd : -1;
    socket_registry& r = registry();
    std::lock_guard lock(r.mutex);
    const bus_socket socket{watch, known_fd, st.st_dev, st.st_ino, &session};
    r.sockets.push_back(socket);
    if (std::find(r.cut.begin(), r.cut.end(), &session) != r.cut.end()) shut_down(socket);
    return watch;
}

void avahi_session::watch_free(AvahiWatch* watch) {
    socket_registry& r = registry();
    const avahi_session* session = nullptr;
    {
        std::lock_guard lock(r.mutex);
        const auto at = std::find_if(r.sockets.begin(), r.sockets.end(),
                                     [&](const bus_socket& socket) { return socket.watch == watch; });
        if (at != r.sockets.end()) {
            session = at->session;
            r.sockets.erase(at);
        }
    }
    assert(session != nullptr && "every watch is made through watch_new");
    if (session != nullptr) session->threaded_api_->watch_free(watch);
}

void avahi_session::client_changed(AvahiClient* client, AvahiClientState state, void* user_data) {
    auto& session = *static_cast<avahi_session*>(user_data);
    // The first states come from inside avahi_client_new, before it has returned the client.
    session.client_ = client;
    if (session.ending()) return;
    session.callback_(client, state, session.user_data_);
}

void avahi_session::connect_due(AvahiTimeout*, void* user_data) { static_cast<avahi_session*>(user_data)->connect(); }

void avahi_session::connect() {
    if (ending()) return;
    // A client the daemon's leaving failed: what was made through it is forgotten by now.
    if (client_ != nullptr) {
        avahi_client_free(client_);
        client_ = nullptr;
    }
    call waiting(*this);
    if (!turn().take(ending_)) return;
    const std::int64_t began = monotonic_now_ns();
    AvahiClient* made = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &avahi_session::client_changed, this, nullptr);
    turn().give();
    // Without a bus nothing is announced or listed, and nothing is tried again.
    client_ = made;
    if (made == nullptr || ending()) return;
    // A client that waits for the daemon's name is the usual start while no daemon runs;
    // after D-Bus's time it is one whose daemon holds the name and did not answer.
    if (avahi_client_get_state(made) == AVAHI_CLIENT_CONNECTING && monotonic_now_ns() - began >= patience_ns) {
        avahi_client_free(made);
        client_ = nullptr;
        after(connect_timeout_, no_answer_pause, &avahi_session::connect_due, this);
    }
}

void avahi_session::after(AvahiTimeout*& timeout, std::chrono::milliseconds delay, AvahiTimeoutCallback callback,
                          void* user_data) {
    if (threaded_api_ == nullptr) return;
    const timeval due = time_after(delay);
    if (timeout == nullptr)
        timeout = threaded_api_->timeout_new(threaded_api_, &due, callback, user_data);
    else
        threaded_api_->timeout_update(timeout, &due);
}

void avahi_session::began_call() {
    if (call_depth_++ == 0 && silence_) silence_->began(this, monotonic_now_ns());
}

void avahi_session::ended_call() {
    if (--call_depth_ == 0 && silence_) silence_->ended(this, monotonic_now_ns());
}

avahi_session::call::call(avahi_session& session) : session_(session) { session_.began_call(); }

avahi_session::call::~call() { session_.ended_call(); }

}  // namespace qel::reference::mdns
