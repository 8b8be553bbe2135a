// Worker threads, the engine's lifetime, registrations and configurations.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <new>
#include <random>
#include <system_error>

#include "lib/clock.h"
#include "lib/fault_point.h"
#include "lib/threads.h"
#include "network/quic/engine/internal.h"

namespace zub_quic::engine {
namespace {

// Two workers keep one busy connection from starving the others without spreading a process
// thin; every connection stays on the worker it started on.
constexpr size_t worker_count = 2;

// Guards library_refs and library_workers. Under this lock the list is non-null exactly while the
// count is above zero.
std::mutex library_mutex;
int library_refs = 0;
std::vector<std::unique_ptr<worker>>* library_workers = nullptr;
std::atomic<size_t> next_worker{0};

std::atomic<uint32_t> loss_per_million{0};
std::mutex loss_mutex;
std::minstd_rand loss_generator;

}  // namespace

uint64_t now_ns() { return static_cast<uint64_t>(monotonic_now_ns()); }

// minstd_rand keeps its state in 1 to 2147483646, so the seed is folded into that range: 0 gives
// 1, and 2147483646 gives 1 again. The rate is stored while the lock is held, so a thread that
// sees it draws only after the seeding.
void set_receive_loss(uint32_t per_million, uint64_t seed) {
    std::lock_guard lock(loss_mutex);
    loss_generator.seed(static_cast<std::minstd_rand::result_type>(seed % 2147483646u + 1));
    loss_per_million.store(per_million);
}

// With no loss set, a datagram costs one atomic load and no lock. Otherwise a draw below p drops
// it: p = 20000 drops about 2 in 100.
bool drop_received_datagram() {
    const uint32_t p = loss_per_million.load(std::memory_order_relaxed);
    if (p == 0) return false;
    std::lock_guard lock(loss_mutex);
    return loss_generator() % 1000000u < p;
}

worker::worker(int i) : index(i) {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd >= 0 && event_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The null pointer marks the wake-up descriptor; run() tells it from a watched io_source
        // by that.
        ev.data.ptr = nullptr;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, event_fd, &ev);
    }
}

worker::~worker() {
    if (event_fd >= 0) ::close(event_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
}

void worker::start() {
    // Returns once the thread runs its loop or has failed: a worker that failed to start is
    // never handed out. A worker that fails later is logged and ends; it is handed out no more,
    // and its connections time out at their peers.
    auto report = std::make_shared<std::promise<void>>();
    std::future<void> started = report->get_future();
    // A promise throws when set twice, and the failure callback can still run long after a good
    // start, so the exchange lets only the first of the two report. Both objects are shared
    // because this function may give up waiting before the thread has reported.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    try {
        thread = qel::lib::start_thread(
            "qel:quic",
            [this, report, reported] {
                qel::lib::fault_point("quic.worker_start");
                if (!reported->exchange(true)) report->set_value();
                run();
            },
            [this, report, reported] {
                // Set before the report, so that a caller woken by it already finds the worker
                // dead.
                dead.store(true);
                if (!reported->exchange(true)) report->set_value();
            });
    } catch (const std::system_error&) {
        dead.store(true);
        return;
    }
    // The report comes at once; the bound only keeps a starved machine from stalling the caller,
    // which then takes the worker as it finds it.
    started.wait_for(std::chrono::seconds(10));
}

// The flag is set under ops_mutex, where run() reads it together with the queue, so operations
// posted before the stop still run. Must be called from another thread, as a worker cannot join
// itself.
void worker::stop_and_join() {
    {
        std::lock_guard lock(ops_mutex);
        stopping = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
    if (thread.joinable()) thread.join();
}

// May be called from other threads and from the worker's own: op runs later on the worker's
// thread, in the order posted. The wake-up is written after the push, so the round it starts finds
// the op.
void worker::post(std::function<void()> op) {
    {
        std::lock_guard lock(ops_mutex);
        ops.push_back(std::move(op));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
}

// The kernel keeps the bare pointer and no reference, so source must outlive the watch and must
// not be null.
void worker::watch(int fd, io_source* source) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = source;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

// Applies from the next epoll_wait; an event already fetched in the current round still reaches
// its source.
void worker::unwatch(int fd) { epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr); }

// The list's reference lasts until run() takes the connection out after ended().
void worker::add_connection(connection* c) {
    assert(on_this_thread() && "a worker's connection list is the worker's own");
    connections.push_back(ref<connection>::share(c));
    mark_dirty(c);
}

void worker::mark_dirty(connection* c) {
    assert(on_this_thread() && "a worker's flush list is the worker's own");
    if (c->in_dirty) return;
    c->in_dirty = true;
    dirty.push_back(ref<connection>::share(c));
}

void worker::schedule(connection* c) {
    assert(on_this_thread() && "a worker's timers are the worker's own");
    // A later expiry keeps the entry already due earlier: it fires, finds nothing due and the
    // connection is scheduled again. Only an earlier expiry needs a new entry.
    if (c->expiry >= c->scheduled) return;
    // With a live entry at 50, an expiry of 80 has returned above. An expiry of 30 gets here and
    // pushes a second entry; the raised generation makes the one at 50 stale, which spares a
    // search through the heap.
    c->scheduled = c->expiry;
    ++c->timer_generation;
    timers.push_back(timer{c->expiry, c->timer_generation, ref<connection>::share(c)});
    std::push_heap(timers.begin(), timers.end(), std::greater<>());
    // With 10 connections the limit is 104 entries. At most one entry per connection is live, so a
    // purge removes most of them and its cost is spread over many pushes.
    if (timers.size() > 4 * connections.size() + 64) {
        // Drop the entries that earlier ones replaced.
        auto keep = std::partition(timers.begin(), timers.end(),
                                   [](const timer& t) { return t.generation == t.c->timer_generation; });
        timers.erase(keep, timers.end());
        std::make_heap(timers.begin(), timers.end(), std::greater<>());
    }
}

// Only queues the connection: run() may be walking the connections list at this moment, and takes
// it out after the walk.
void worker::ended(connection* c) {
    assert(on_this_thread() && "a worker's list of ended connections is the worker's own");
    finished.push_back(ref<connection>::share(c));
}

// Each round takes in socket events, posted operations and due timers before it flushes, so a
// connection touched by several of them is flushed once for all. Ended connections are removed
// last, when no loop is walking the list.
void worker::run() {
    thread_id.store(std::this_thread::get_id());
    epoll_event events[64];
    std::vector<std::function<void()>> batch;
    auto pop_timer = [this] {
        std::pop_heap(timers.begin(), timers.end(), std::greater<>());
        timer t = std::move(timers.back());
        timers.pop_back();
        return t;
    };
    auto stale = [](const timer& t) { return t.generation != t.c->timer_generation; };
    for (;;) {
        while (!timers.empty() && stale(timers.front())) pop_timer();
        int timeout_ms = -1;
        if (!timers.empty()) {
            const uint64_t next = timers.front().when;
            const uint64_t now = now_ns();
            // Rounded up to whole milliseconds: 1.2 ms waits 2, as a wait of 1 would wake too
            // early and spin. The cap of a minute keeps the value within an int; a later timer
            // just costs an extra round.
            timeout_ms = next <= now ? 0 : static_cast<int>(std::min<uint64_t>((next - now + 999999) / 1000000, 60000));
        }
        if (!dirty.empty()) timeout_ms = 0;
        const int n = epoll_wait(epoll_fd, events, 64, timeout_ms);
        // n is -1 when a signal interrupts the wait; the loop is then skipped and the round goes
        // on with operations and timers.
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t value;
                // Reading resets the counter; left unread, it would make every later epoll_wait
                // return at once. It happens before the queue is taken, so a post after the read
                // wakes the loop again.
                [[maybe_unused]] ssize_t r = ::read(event_fd, &value, sizeof value);
                continue;
            }
            static_cast<io_source*>(events[i].data.ptr)->on_readable();
        }
        bool stop_now;
        {
            std::lock_guard lock(ops_mutex);
            // The operations are taken out and run without the lock, since one of them may call
            // post(), which locks ops_mutex itself.
            batch.swap(ops);
            stop_now = stopping;
        }
        for (auto& op : batch) op();
        batch.clear();

        const uint64_t now = now_ns();
        while (!timers.empty() && timers.front().when <= now) {
            const timer t = pop_timer();
            if (!stale(t)) {
                // The entry has been consumed. If scheduled kept its old time, say 50, a next
                // expiry of 80 would look covered by it, schedule() would return, and the
                // connection would have no timer.
                t.c->scheduled = UINT64_MAX;
                if (t.c->conn) connection_process_expiry(t.c.get(), now);
                mark_dirty(t.c.get());
            }
        }
        // Flushing may mark further connections (an event handler that sends on another one).
        for (size_t i = 0; i < dirty.size(); ++i) {
            connection* c = dirty[i].get();
            // Cleared before the flush, so a connection marked again while it is flushed gets a
            // new entry. The list may then reallocate, but the moved entry still holds the
            // reference behind c.
            c->in_dirty = false;
            connection_flush(c);
        }
        dirty.clear();
        if (stop_now)
            for (const ref<connection>& c : connections) connection_finish(c.get());

        // Connections the engine has ended leave the worker; the application may still hold them.
        for (ref<connection>& c : finished) {
            auto it = std::find(connections.begin(), connections.end(), c);
            // The list has no order to keep, so the last entry fills the gap.
            if (it != connections.end()) {
                *it = std::move(connections.back());
                connections.pop_back();
            }
            c.reset();
        }
        finished.clear();
        if (stop_now) {
            // Timer entries hold references too, and would keep ended connections alive past the
            // loop.
            timers.clear();
            // Whatever was posted while the last connections ended still runs.
            std::lock_guard lock(ops_mutex);
            if (ops.empty()) break;
        }
    }
}

// The first holder starts the workers under the lock, so others arriving meanwhile wait until the
// list is complete. A worker that failed stays in the list and is skipped by acquire_worker().
void library_acquire() {
    std::lock_guard lock(library_mutex);
    if (library_refs++ > 0) return;
    assert(tag_ignores_nonce_and_header() && "packet numbers are widened after sealing (packet_number.cpp)");
    library_workers = new std::vector<std::unique_ptr<worker>>();
    for (size_t i = 0; i < worker_count; ++i) {
        auto w = std::make_unique<worker>(static_cast<int>(i));
        w->start();
        library_workers->push_back(std::move(w));
    }
}

void library_release() {
    std::vector<std::unique_ptr<worker>>* workers = nullptr;
    {
        std::lock_guard lock(library_mutex);
        if (--library_refs > 0) return;
        // The list is detached under the lock but its workers are joined outside it. Work still
        // running on them may thus call acquire_worker(), and gets null instead of a deadlock.
        workers = library_workers;
        library_workers = nullptr;
    }
    if (!workers) return;
    for (auto& w : *workers) w->stop_and_join();
    delete workers;
}

// Hands out workers in turn: with two, the counter values 0, 1, 2 give workers 0, 1, 0. Returns
// null when the library is not open or no worker is usable.
worker* acquire_worker() {
    std::lock_guard lock(library_mutex);
    if (!library_workers) return nullptr;
    // A failed worker runs nothing posted to it: whatever it got would wait for ever.
    for (size_t tried = 0; tried < library_workers->size(); ++tried) {
        worker* w = (*library_workers)[next_worker++ % library_workers->size()].get();
        if (!w->failed()) return w;
    }
    return nullptr;
}

int registration_open(const char* app_name, uint32_t, registration** out) {
    if (!out) return status_invalid_parameter;
    auto* r = new (std::nothrow) registration{};
    if (!r) return status_out_of_memory;
    r->app_name = app_name ? app_name : "";
    library_acquire();
    // One worker that failed leaves the others to do its share; without any the engine is down.
    bool any_working = false;
    {
        std::lock_guard lock(library_mutex);
        for (auto& w : *library_workers) any_working = any_working || !w->failed();
    }
    if (!any_working) {
        delete r;
        // Must come after the block above has unlocked library_mutex, which library_release()
        // locks itself.
        library_release();
        return status_out_of_memory;
    }
    *out = r;
    return status_success;
}

// Closing the last registration blocks until the workers have ended their connections and joined,
// so it must not be called on a worker's thread.
void registration_close(registration* r) {
    if (!r) return;
    delete r;
    library_release();
}

int configuration_open(registration* r, const buffer* alpns, uint32_t alpn_count, const settings* s,
                       configuration** out) {
    if (!r || !out || (alpn_count && !alpns)) return status_invalid_parameter;
    auto* c = new (std::nothrow) configuration{};
    if (!c) return status_out_of_memory;
    c->owner = r;
    for (uint32_t i = 0; i < alpn_count; ++i) {
        if (alpns[i].length == 0 || alpns[i].length > 255 || !alpns[i].data) {
            delete c;
            return status_invalid_parameter;
        }
        c->alpns.emplace_back(reinterpret_cast<const char*>(alpns[i].data), alpns[i].length);
        // The wire form is one length byte followed by the name, "h3" becoming 02 68 33; hence the
        // limit of 255 bytes and the refusal of empty names.
        c->alpn_wire.push_back(static_cast<uint8_t>(alpns[i].length));
        c->alpn_wire.insert(c->alpn_wire.end(), alpns[i].data, alpns[i].data + alpns[i].length);
    }
    if (s) c->values = *s;
    *out = c;
    return status_success;
}

// The callback stores the new security config through its context, the address of the local
// variable, so it has to run before the create call returns.
int configuration_load_credential(configuration* c, const tls::tls_stub_credential* credential) {
    if (!c || !credential) return status_invalid_parameter;
    const tls::tls_stub_callbacks callbacks = provider_callbacks();
    tls::tls_stub_security_config* created = nullptr;
    const int status = tls::tls_stub_create_security_config(
        credential, callbacks, &created,
        [](const tls::tls_stub_credential*, void* context, int, tls::tls_stub_security_config* config) {
            *static_cast<tls::tls_stub_security_config**>(context) = config;
        });
    if (status_failed(status)) return status;
    // The old security config goes only once its replacement exists; a failed load leaves the
    // configuration as it was.
    if (c->security) tls::tls_stub_delete_security_config(c->security);
    c->security = created;
    c->is_client = (credential->flags & tls::tls_stub_flag_client) != 0;
    return status_success;
}

void acquire(configuration* c) { c->refs++; }

// fetch_sub returns the count before the decrement, so 1 means this was the last reference.
void release(configuration* c) {
    if (!c || c->refs.fetch_sub(1) != 1) return;
    tls::tls_stub_delete_security_config(c->security);
    delete c;
}

void configuration_close(configuration* c) { release(c); }

// Port and address are already in network byte order and are copied unswapped. One field serves
// both families: the address for IPv4, the flow information for IPv6. Another family returns false
// and leaves length unset.
bool address_to_sockaddr(const address& a, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    if (a.family == address_family_inet) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = a.port_be;
        in->sin_addr.s_addr = a.ipv4_be_or_flowinfo;
        length = sizeof(sockaddr_in);
        return true;
    }
    if (a.family == address_family_inet6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = a.port_be;
        in6->sin6_flowinfo = a.ipv4_be_or_flowinfo;
        std::memcpy(&in6->sin6_addr, a.ipv6, 16);
        in6->sin6_scope_id = a.scope_id;
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// The reverse of address_to_sockaddr(). The length is checked before the cast, so a short
// structure is not read past its end; a null, short or unknown one yields a value-initialised
// address.
void address_from_sockaddr(address& a, const sockaddr* sa, socklen_t length) {
    a = address{};
    if (sa == nullptr) return;
    if (sa->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        a.family = address_family_inet6;
        a.port_be = in6->sin6_port;
        a.ipv4_be_or_flowinfo = in6->sin6_flowinfo;
        std::memcpy(a.ipv6, &in6->sin6_addr, 16);
        a.scope_id = in6->sin6_scope_id;
    } else if (sa->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        a.family = address_family_inet;
        a.port_be = in->sin_port;
        a.ipv4_be_or_flowinfo = in->sin_addr.s_addr;
    }
}

// The explicit length keeps zero bytes inside the id: 00 0a makes a key of two characters.
std::string cid_key(const uint8_t* data, size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace zub_quic::engine
