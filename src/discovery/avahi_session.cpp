#include "discovery/avahi_session.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <avahi-common/error.h>

#include "lib/clock.h"
#include "lib/logger.h"
#include "lib/threads.h"

namespace qel::reference::mdns {

namespace {

constexpr std::int64_t patience_ns = std::chrono::nanoseconds(daemon_patience).count();
// How long the bus has to answer a question of its own once a call to the daemon has waited
// daemon_patience: a running bus answers in microseconds.
constexpr std::chrono::seconds bus_question_patience{1};
// The part of a connect that runs before a watch names its socket (the handshake and one call
// to the bus) takes milliseconds when the bus answers: an ending session waits this long for
// it before it cuts it.
constexpr std::chrono::milliseconds connect_patience{250};
// How often, and how far apart, the connect under way is cut: libdbus opens its socket a
// moment after the connect began, and a connect that was cut ends in moments.
constexpr int connect_cut_tries = 20;
constexpr std::chrono::milliseconds connect_cut_pause{50};

// libdbus races on its own state when two threads connect to the bus at once (advertisers,
// browsers and their reconnections run on different threads). Connecting is rare, so
// clients connect one at a time. A session that ends stops waiting for its turn. The turn
// is taken only once the bus answered a question of the session's own.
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

// The bus sockets of every session, as the client library's watches name them (and the
// sessions' questions to the bus, which are watched too). libdbus removes a socket's watches
// before it closes the socket, so a socket listed here is the bus's own; the socket's
// identity is kept as well, so that a number the system gave to another file is never shut
// down.
struct bus_socket {
    AvahiWatch* watch;
    int fd;
    dev_t device;
    ino_t inode;
    const avahi_session* session;
};

// A socket of this process found open, by number and identity.
struct open_socket {
    int fd;
    dev_t device;
    ino_t inode;
};

// The client library's connect while it runs: libdbus opens a socket of its own to the bus
// and waits on the bus's handshake, for as long as it takes and holding its process-wide
// locks, before any watch names that socket. One at a time (the turn).
struct connect_under_way {
    const avahi_session* session = nullptr;
    bus_socket_address bus;
    bool bus_known = false;
    // The sockets of the process that were open before the connect began.
    std::vector<open_socket> before;
    // A watch names the connect's socket: libdbus let go of its locks, and the session's own
    // end reaches the socket.
    bool noted = false;
    // Someone shut down what the connect opened: its failure is no verdict on the bus.
    bool cut = false;
};

struct socket_registry {
    std::mutex mutex;
    std::vector<bus_socket> sockets;
    // Sessions whose sockets are shut down: one their client opens from now on is too.
    std::vector<const avahi_session*> cut;
    connect_under_way connect;
    // Told when a connect ends or a watch names its socket, and when a session begins or
    // finishes its end.
    std::condition_variable changed;
    // The silence watch's question to the bus, while it is asked: no connect opened it.
    open_socket question{-1, 0, 0};
    // Sessions between the shutdown of their sockets and the free of their client, which need
    // libdbus's locks meanwhile (the event thread to see the bus gone, the free to close it):
    // no connect begins until they are through.
    int ending = 0;
};

socket_registry& registry() {
    static auto* shared = new socket_registry;
    return *shared;
}

bool identified(int fd, open_socket& out) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    out = {fd, st.st_dev, st.st_ino};
    return true;
}

void shut_down(int fd, dev_t device, ino_t inode) {
    open_socket now{};
    if (!identified(fd, now) || now.device != device || now.inode != inode) return;
    ::shutdown(fd, SHUT_RDWR);
}

void shut_down(const bus_socket& socket) { shut_down(socket.fd, socket.device, socket.inode); }

// Whether a socket's peer is the bus's socket.
bool connected_to(int fd, const bus_socket_address& bus) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) return false;
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    if (length <= offset) return false;
    const std::size_t size = length - offset;
    // An abstract name is all its bytes; a path ends at its first zero byte.
    if (bus.address.sun_path[0] == '\0')
        return size == bus.length - offset && std::memcmp(peer.sun_path, bus.address.sun_path, size) == 0;
    return ::strnlen(peer.sun_path, size) == bus.length - offset &&
           std::memcmp(peer.sun_path, bus.address.sun_path, bus.length - offset) == 0;
}

// The sockets of this process, by number and identity, as the system names its open files:
// read without touching the sockets themselves, which other threads open and close meanwhile.
std::vector<open_socket> open_sockets() {
    std::vector<open_socket> found;
    DIR* open_files = ::opendir("/proc/self/fd");
    if (open_files == nullptr) return found;
    while (const dirent* entry = ::readdir(open_files)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        char target[64];
        const ssize_t size = ::readlinkat(::dirfd(open_files), entry->d_name, target, sizeof target - 1);
        if (size <= 0) continue;
        target[size] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) != 1) continue;
        found.push_back({static_cast<int>(fd), 0, static_cast<ino_t>(inode)});
    }
    ::closedir(open_files);
    return found;
}

bool same_socket(const open_socket& a, ino_t inode) { return a.inode == inode; }

// Shuts down the socket the connect under way opened, if it did yet and no watch names it
// yet: a socket to the bus that was not open before the connect began, that no watch names
// and that is not the silence watch's question. Under the registry's lock. The socket is
// looked at while its thread may close it: one whose number now names another file is left.
void cut_connect_locked(socket_registry& r) {
    connect_under_way& c = r.connect;
    if (c.session == nullptr || c.noted || !c.bus_known) return;
    for (const open_socket& socket : open_sockets()) {
        const auto known = [&](const open_socket& other) { return same_socket(other, socket.inode); };
        if (std::any_of(c.before.begin(), c.before.end(), known) || same_socket(r.question, socket.inode) ||
            std::any_of(r.sockets.begin(), r.sockets.end(),
                        [&](const bus_socket& noted) { return noted.inode == socket.inode; }))
            continue;
        open_socket now{};
        if (!connected_to(socket.fd, c.bus) || !identified(socket.fd, now) || now.inode != socket.inode) continue;
        ::shutdown(socket.fd, SHUT_RDWR);
        c.cut = true;
    }
}

// Waits for the connect under way, whoever's it is, to end or to have a watch name its
// socket, and cuts it when it takes longer than a bus that answers lets it: libdbus holds its
// process-wide locks until then, and an ending session's own sockets need them to close. The
// ending session's own connect, and one to a bus known not to answer (`ending` null), are cut
// at once. Bounded: a connect held on something else than the bus (libdbus's locks, which the
// application may hold) is left to end by itself.
void cut_connect(const avahi_session* ending) {
    socket_registry& r = registry();
    std::unique_lock lock(r.mutex);
    const avahi_session* cutting = r.connect.session;
    const auto settled = [&] { return r.connect.session != cutting || r.connect.noted; };
    if (cutting == nullptr || settled()) return;
    if (ending != nullptr && cutting != ending && r.changed.wait_for(lock, connect_patience, settled)) return;
    for (int tries = 0; !settled() && tries < connect_cut_tries; ++tries) {
        cut_connect_locked(r);
        r.changed.wait_for(lock, connect_cut_pause, settled);
    }
}

// The event thread enters the client library's connect, once no session is ending; false
// when the session's sockets are cut (it is ending itself).
bool enter_connect(const avahi_session* session) {
    socket_registry& r = registry();
    std::unique_lock lock(r.mutex);
    const auto cut = [&] { return std::find(r.cut.begin(), r.cut.end(), session) != r.cut.end(); };
    // Ends are bounded: the wait is too.
    r.changed.wait(lock, [&] { return r.ending == 0 || cut(); });
    if (cut()) return false;
    connect_under_way& c = r.connect;
    assert(c.session == nullptr && "one connect at a time: the turn");
    c = {};
    c.session = session;
    c.bus_known = system_bus_socket(c.bus);
    if (c.bus_known) c.before = open_sockets();
    return true;
}

// True when the connect was cut.
bool leave_connect(const avahi_session* session) {
    socket_registry& r = registry();
    bool cut = false;
    {
        std::lock_guard lock(r.mutex);
        if (r.connect.session != session) return false;
        cut = r.connect.cut;
        r.connect = {};
    }
    r.changed.notify_all();
    return cut;
}

// Shuts down the session's bus sockets: every call to the daemon or the bus under way, and
// every call to come, fails at once. The session ends until end_finished(), once it freed its
// client.
void cut_sockets(const avahi_session* session) {
    socket_registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.cut.push_back(session);
        ++r.ending;
        for (const bus_socket& socket : r.sockets)
            if (socket.session == session) shut_down(socket);
    }
    r.changed.notify_all();
}

void end_finished() {
    socket_registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        --r.ending;
    }
    r.changed.notify_all();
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

// Says once in the process's log that a call has waited on the daemon, or on the bus, for
// daemon_patience, and again only once a call was answered in time. A call waits from its
// start or from the last answer in time, whichever came later: calls queued behind one that
// got no answer are the same silence. Where only calls to the daemon wait, the bus is asked
// a question of its own before the line names one of them; a bus that does not answer it
// has the connect under way cut, so that libdbus lets go of its locks. One thread
// ("mdns:silence") while any session runs; it waits on nothing but its own signal and that
// question, which its end cuts short, so the last session joins it at once.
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
            // Without the thread the silence goes unsaid; nothing else changes.
        }
    }
    ~daemon_silence_watch() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            if (question_fd_ >= 0) ::shutdown(question_fd_, SHUT_RDWR);
        }
        signal_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    daemon_silence_watch(const daemon_silence_watch&) = delete;
    daemon_silence_watch& operator=(const daemon_silence_watch&) = delete;

    void began(const avahi_session* session, std::int64_t now_ns, bool on_bus) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({session, now_ns, on_bus});
        }
        signal_.notify_all();
    }

    void ended(const avahi_session* session, std::int64_t now_ns) {
        std::lock_guard lock(mutex_);
        const auto at = std::find_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.session == session; });
        if (at == calls_.end()) return;
        if (now_ns - at->began_ns < patience_ns) {
            said_ = false;
            answered_ns_ = now_ns;
        }
        calls_.erase(at);
    }

    // The session stopped waiting without an answer.
    void forget(const avahi_session* session) {
        std::lock_guard lock(mutex_);
        std::erase_if(calls_, [&](const waiting_call& call) { return call.session == session; });
    }

  private:
    struct waiting_call {
        const avahi_session* session;
        std::int64_t began_ns;
        bool on_bus;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!ending_) {
            const std::int64_t now = monotonic_now_ns();
            std::int64_t due = 0;
            bool silent = false;
            bool bus_silent = false;
            for (const waiting_call& call : calls_) {
                const std::int64_t waited_from = std::max(call.began_ns, answered_ns_);
                if (now - waited_from >= patience_ns) {
                    silent = true;
                    bus_silent = bus_silent || call.on_bus;
                } else if (due == 0 || waited_from + patience_ns < due) {
                    due = waited_from + patience_ns;
                }
            }
            if (silent && !said_) {
                said_ = true;
                lock.unlock();
                say(bus_silent);
                lock.lock();
                continue;
            }
            if (due == 0 || said_)
                signal_.wait(lock);
            else
                signal_.wait_for(lock, std::chrono::nanoseconds(due - now));
        }
    }

    // Unlocked.
    void say(bool bus_silent) {
        if (!bus_silent) bus_silent = bus_silent_for(bus_question_patience, [this](int fd) { asking(fd); });
        {
            // A question cut short by the end says nothing of the bus.
            std::lock_guard lock(mutex_);
            if (ending_) return;
        }
        bus_socket_address bus;
        if (bus_silent && system_bus_socket(bus)) {
            cut_connect(nullptr);
            log_printf(get_logger("qel"), log_level::warning,
                       "the D-Bus system bus at %s has not answered for %lld s: mDNS announces and lists nothing new "
                       "until it does (a bus that is stopped, or far too busy)",
                       bus.shown.c_str(), static_cast<long long>(daemon_patience.count()));
            return;
        }
        log_printf(get_logger("qel"), log_level::warning,
                   "the Avahi daemon has not answered for %lld s: mDNS announces and lists nothing new until "
                   "it does (a daemon that is stopped, or far too busy)",
                   static_cast<long long>(daemon_patience.count()));
    }

    // The question's socket while it is asked, -1 after: the end shuts it down, and no cut of
    // a connect takes it for the connect's.
    void asking(int fd) {
        {
            std::lock_guard lock(mutex_);
            question_fd_ = fd;
            if (fd >= 0 && ending_) ::shutdown(fd, SHUT_RDWR);
        }
        socket_registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (fd < 0 || !identified(fd, r.question)) r.question = {-1, 0, 0};
    }

    std::mutex mutex_;
    std::condition_variable signal_;
    // The calls waiting on the daemon or the bus, one per session at most, with when each began.
    std::vector<waiting_call> calls_;
    // When a call last came back in time.
    std::int64_t answered_ns_ = 0;
    bool said_ = false;
    bool ending_ = false;
    int question_fd_ = -1;
    std::thread thread_;
};

avahi_session::~avahi_session() {
    end();
    end_question();
    // Closes the bus first, so that freeing what the client made calls nothing.
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    forget_session(this);
    // Freeing the client took libdbus's locks: now another connect may hold them.
    end_finished();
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
    cut_connect(this);
    // Takes the poll's lock, which the event thread gives back as soon as its call fails.
    if (running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    // A wait on the bus that the end cut short tells nothing of an answer.
    if (waiting_on_bus_ && silence_) silence_->forget(this);
    waiting_on_bus_ = false;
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
    open_socket known{-1, 0, 0};
    // A socket that cannot be identified is never shut down (its watch is still noted).
    identified(fd, known);
    socket_registry& r = registry();
    std::lock_guard lock(r.mutex);
    const bus_socket socket{watch, known.fd, known.device, known.inode, &session};
    r.sockets.push_back(socket);
    if (r.connect.session == &session && !r.connect.noted) {
        r.connect.noted = true;
        r.changed.notify_all();
    }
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
    end_question();
    const bus_probe::asked asked = question_.ask();
    // No bus here: the client library finds none either, and says so.
    if (asked == bus_probe::asked::nobody) return make_client();
    if (!waiting_on_bus_) began_call(true);
    waiting_on_bus_ = true;
    // A bus that takes no connection now is asked again after a pause.
    if (asked == bus_probe::asked::busy)
        return after(connect_timeout_, no_answer_pause, &avahi_session::connect_due, this);
    question_watch_ =
        api_.poll.watch_new(&api_.poll, question_.fd(), AVAHI_WATCH_IN, &avahi_session::bus_answered, this);
    // Without a watch the answer cannot be heard: the client library connects on trust.
    if (question_watch_ == nullptr) make_client();
}

void avahi_session::bus_answered(AvahiWatch*, int, AvahiWatchEvent, void* user_data) {
    auto& session = *static_cast<avahi_session*>(user_data);
    // The end shut the question down, and its socket would wake the thread until it stops.
    if (session.ending()) return session.end_question();
    if (!session.question_.answered()) return;
    session.make_client();
}

void avahi_session::end_question() {
    if (question_watch_ != nullptr) api_.poll.watch_free(question_watch_);
    question_watch_ = nullptr;
    question_.close();
}

void avahi_session::make_client() {
    end_question();
    if (waiting_on_bus_) ended_call();
    waiting_on_bus_ = false;
    if (ending()) return;
    call waiting(*this);
    if (!turn().take(ending_)) return;
    if (!enter_connect(this)) {
        turn().give();
        return;
    }
    const std::int64_t began = monotonic_now_ns();
    int error = 0;
    AvahiClient* made = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &avahi_session::client_changed, this, &error);
    const bool cut = leave_connect(this);
    turn().give();
    client_ = made;
    if (ending()) return;
    const bool unanswered = monotonic_now_ns() - began >= patience_ns;
    // Without a bus nothing is announced or listed, and nothing is tried again. A connect
    // that was cut, or that a bus stopping in its middle left unanswered, is made again.
    if (made == nullptr) {
        if (cut || (unanswered && error != AVAHI_ERR_NO_DAEMON))
            after(connect_timeout_, no_answer_pause, &avahi_session::connect_due, this);
        return;
    }
    // A client that waits for the daemon's name is the usual start while no daemon runs;
    // after D-Bus's time it is one whose daemon holds the name and did not answer.
    if (avahi_client_get_state(made) == AVAHI_CLIENT_CONNECTING && unanswered) {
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

void avahi_session::began_call(bool on_bus) {
    if (call_depth_++ == 0 && silence_) silence_->began(this, monotonic_now_ns(), on_bus);
}

void avahi_session::ended_call() {
    if (--call_depth_ == 0 && silence_) silence_->ended(this, monotonic_now_ns());
}

avahi_session::call::call(avahi_session& session) : session_(session) { session_.began_call(false); }

avahi_session::call::~call() { session_.ended_call(); }

}  // namespace qel::reference::mdns
