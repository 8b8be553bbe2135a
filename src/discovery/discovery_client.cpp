/*
 * Keeps a list of sources read from a remote server, driven by a chain of completions. connect()
 * leads to on_connect(), then start_read() and on_read() alternate while data arrives; a loss goes
 * through connection_closed() and schedule_reconnection() to on_timer(), which connects again.
 * Messages cut out by the framer become records in discovery_client_records(), and parse_message()
 * swaps them into sources_ under a mutex of its own. stop() breaks the chain: it sets stop_,
 * aborts the operation in flight, and waits on the latch until the completions have ended.
 */
#include "discovery/discovery_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <thread>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "discovery/discovery_document.h"
#include "lib/config_store.h"
#include "lib/fault_point.h"
#include "lib/groups.h"
#include "lib/threads.h"

namespace qel::reference::mdns {

void pending_latch::add() {
    std::lock_guard lock(mutex_);
    ++count_;
}

// Notifies with the mutex still held: the waiter in stop() cannot return, and the latch with its
// client be destroyed, while notify_all() is still using the condition.
void pending_latch::done() {
    std::lock_guard lock(mutex_);
    assert(count_ > 0 && "done without add");
    if (--count_ == 0) zero_.notify_all();
}

bool pending_latch::wait(std::int64_t ms) {
    std::unique_lock lock(mutex_);
    if (ms == 0) {
        zero_.wait(lock, [&] { return count_ == 0; });
        return true;
    }
    // A negative ms gives a deadline already past, so the answer is simply whether the count is 0
    // now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return zero_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

namespace {

std::string ipv4_text(std::uint32_t ipv4) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    // The value is already in network byte order, as s_addr wants it, so nothing is swapped here.
    address.s_addr = ipv4;
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The result points into the caller's text and must not outlive it. Text of blanks alone comes
// back empty, which create_all() skips.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// asio takes an IPv4 address as a host-order number but an IPv6 address as bytes in network order,
// hence ntohl for one and a plain copy for the other. The scope id goes along because a link-local
// address is ambiguous without its interface. A family other than AF_INET6 is read as IPv4.
asio::ip::tcp::endpoint endpoint_of(const socket_address& address) {
    if (address.generic.sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &address.v6.sin6_addr, bytes.size());
        return {asio::ip::address_v6(bytes, address.v6.sin6_scope_id), ntohs(address.v6.sin6_port)};
    }
    return {asio::ip::address_v4(ntohl(address.v4.sin_addr.s_addr)), ntohs(address.v4.sin_port)};
}

// True when either the address or the port is zero, since neither alone can be connected to. Zero
// reads the same in both byte orders, so the fields are compared unswapped.
bool unspecified(const socket_address& address) {
    if (address.generic.sa_family == AF_INET6) {
        static const in6_addr any = IN6ADDR_ANY_INIT;
        return std::memcmp(&address.v6.sin6_addr, &any, sizeof any) == 0 || address.v6.sin6_port == 0;
    }
    return address.v4.sin_addr.s_addr == INADDR_ANY || address.v4.sin_port == 0;
}

}  // namespace

std::optional<std::vector<source_record>> discovery_client_records(const char* text, std::size_t length,
                                                                   std::uint32_t server_ipv4, bool group_filter,
                                                                   const std::vector<std::string>& groups) {
    std::optional<std::vector<discovery_service>> services = discovery_document_read(text, length);
    if (!services) return std::nullopt;
    const std::string server_text = ipv4_text(server_ipv4);
    std::vector<source_record> records;
    records.reserve(services->size());
    for (discovery_service& service : *services) {
        if (group_filter && !groups_intersect(groups, service.groups)) continue;
        source_record& record = records.emplace_back();
        record.name = std::move(service.name);
        record.service_type = "_qel._tcp";
        record.full_name = record.name + "._qel._tcp";
        record.ipv4 = server_ipv4;
        record.port = service.port;
        record.address = server_text + ":" + std::to_string(service.port);
        record.url_address = record.address;
        record.groups = std::move(service.groups);
        record.routing = service.routing;
        record.routing_server = service.routing_server;
    }
    // parse_message() compares the old and new lists position by position, so both must be in the
    // same order for an unchanged set of services to pass as unchanged.
    std::sort(records.begin(), records.end(), source_order);
    return records;
}

// The io context shared by every client of the process, with its two workers.
class discovery_client::io_service {
  public:
    // The work guard exists before the workers start: without it run() would find nothing to do
    // and return, ending a worker before the first client has queued an operation.
    io_service() : work_(context_.get_executor()) {
        try {
            for (auto& worker : workers_) worker = qel::lib::start_thread("qel:disc", [this] { run(); });
        } catch (...) {
            // The destructor does not run for an object whose constructor threw, and destroying a
            // joinable std::thread terminates the process, so a worker already started is joined
            // here.
            join();
            throw;
        }
    }
    ~io_service() { join(); }
    io_service(const io_service&) = delete;
    io_service& operator=(const io_service&) = delete;

    asio::io_context& context() { return context_; }

  private:
    // A handler that throws leaves the context through run(); every client
    // step is guarded, so this is the backstop that keeps the worker for the
    // other clients. run() may be called again after a throw.
    void run() {
        while (!qel::lib::run_guarded("qel:disc", [this] { context_.run(); })) {
        }
    }

    void join() {
        // Lets run() return once no operation is left; the context is not stopped, so handlers
        // still queued are run first.
        work_.reset();
        for (auto& worker : workers_) {
            // A worker that failed to start, or came after one that did, holds no thread.
            if (!worker.joinable()) continue;
            assert(worker.get_id() != std::this_thread::get_id() && "the last client ended on an io worker");
            worker.join();
        }
    }

    // Declared before the work guard, which refers to it, so that it is destroyed after the guard.
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::array<std::thread, 2> workers_;
};

// The static pointer is weak, so the clients alone keep the service alive. The mutex is held
// through the creation, so two first clients at once share one service. A client made while the
// last one is ending may get a new service before the old workers are joined.
std::shared_ptr<discovery_client::io_service> discovery_client::shared_io_service() {
    static std::mutex mutex;
    static std::weak_ptr<io_service> live;
    std::lock_guard lock(mutex);
    if (auto service = live.lock()) return service;
    auto service = std::make_shared<io_service>();
    live = service;
    return service;
}

// Attempts 0 and 1 give 500 ms, 2 gives 1000, 3 gives 5000; from 4 on the index is held at the
// last entry, 10000.
discovery_client::delay discovery_client::reconnect_delay(unsigned attempts) {
    return reconnect_delays[std::min<std::size_t>(attempts, reconnect_delays.size() - 1)];
}

std::vector<std::unique_ptr<discovery_client>> discovery_client::create_all(i_discovery_update* listener,
                                                                            const config_store* store,
                                                                            std::string_view text, bool group_filter,
                                                                            const std::vector<std::string>& groups) {
    std::string list(text);
    if (list.empty()) list = config_store::get_string(store, "qel.networks.ips");
    std::vector<std::unique_ptr<discovery_client>> clients;
    for (const std::string& raw : split_on_char(list, ',')) {
        const std::string_view piece = trimmed(raw);
        if (piece.empty()) continue;
        const socket_address server = parse_host_port(piece, default_port);
        if (unspecified(server)) continue;
        clients.push_back(std::make_unique<discovery_client>(listener, server, group_filter, groups));
    }
    return clients;
}

void discovery_client::destroy_all(std::vector<std::unique_ptr<discovery_client>>& clients) {
    for (auto& client : clients) client->stop();
    clients.clear();
}

discovery_client::discovery_client(i_discovery_update* listener, const socket_address& server, bool group_filter,
                                   std::vector<std::string> groups, delay_policy delays)
    : discovery_client(listener, endpoint_of(server).address(), endpoint_of(server).port(), group_filter,
                       std::move(groups), std::move(delays)) {}

discovery_client::discovery_client(i_discovery_update* listener, const asio::ip::address& address, std::uint16_t port,
                                   bool group_filter, std::vector<std::string> groups, delay_policy delays)
    : io_(shared_io_service()),
      listener_(listener),
      server_(address, port),
      groups_(std::move(groups)),
      group_filter_(group_filter),
      delays_(delays ? std::move(delays) : delay_policy(&reconnect_delay)),
      timer_(io_->context()) {
    // A worker may pick up the connect's completion before this constructor returns; the lock
    // makes it wait until connect() is done, and connect() asserts that it is held.
    std::lock_guard lock(state_mutex_);
    connect();
}

discovery_client::~discovery_client() { stop(); }

void discovery_client::stop() {
    {
        std::lock_guard lock(state_mutex_);
        if (stop_) return;
        stop_ = true;
        if (socket_) {
            std::error_code ignored;
            socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket_->close(ignored);
        }
        // The cancelled wait still completes, with an error, and that completion takes its count
        // off the latch.
        if (timer_pending_) timer_.cancel();
    }
    // Waits without the state mutex, since a completion must take that mutex before it can finish
    // and lower the count; holding it here would deadlock.
    pending_.wait(0);
    std::lock_guard lock(state_mutex_);
    socket_.reset();
}

// Adds to what out already holds, so one vector can gather the lists of several clients. The
// listener may call this from update(), which runs with the source mutex released.
void discovery_client::sources(std::vector<source_record>& out) const {
    std::lock_guard lock(source_mutex_);
    out.insert(out.end(), sources_.begin(), sources_.end());
}

template <typename Step>
void discovery_client::run_step(Step&& step) {
    qel::lib::run_guarded("qel:disc", std::forward<Step>(step), [this] { step_failed(); });
}

void discovery_client::connect() {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    socket_.emplace(io_->context());
    pending_.add();
    socket_->async_connect(server_, [this](const std::error_code& error) {
        // Declared before the lock so that it is destroyed after it: once done() brings the count
        // to 0, stop() may return and the client be freed, so the state mutex must be released by
        // then. The read and timer completions keep the same order.
        pending_latch::guard guard(pending_);
        std::lock_guard lock(state_mutex_);
        run_step([&] { on_connect(error); });
    });
}

void discovery_client::on_connect(const std::error_code& error) {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    // stop() can come after the connect succeeded but before this ran, so stop_ counts even
    // without an error.
    if (error || stop_) {
        socket_.reset();
        // Refused from the start, the waits are 500, 500, 1000, 1000 ms: the count reaches 3 after
        // the third wait is set and is pulled back to 2 here. A count of 6 left by timeouts also
        // drops to 2, so the next wait is 1000 ms.
        if (error == asio::error::connection_refused) attempts_ = std::min(attempts_, refused_attempts_limit);
        if (!stop_) schedule_reconnection();
        return;
    }
    attempts_ = 0;
    start_read();
}

void discovery_client::start_read() {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    constexpr std::size_t chunk = 8192;
    // The socket writes straight into the framer's buffer, so the framer must not be touched until
    // this read has completed; having one operation in flight ensures that.
    char* space = framer_.reserve(chunk);
    pending_.add();
    socket_->async_read_some(asio::buffer(space, chunk), [this](const std::error_code& error, std::size_t count) {
        pending_latch::guard guard(pending_);
        std::lock_guard lock(state_mutex_);
        run_step([&] { on_read(error, count); });
    });
}

void discovery_client::step_failed() {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    if (stop_) return;
    // Whatever the step left behind, the client starts over from a lost
    // connection: the list is emptied now and the server connected again.
    connection_closed();
    schedule_reconnection();
}

void discovery_client::on_read(const std::error_code& error, std::size_t count) {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    qel::lib::fault_point("discovery.worker");
    const auto parse = [this](const char* text, std::size_t length) { parse_message(text, length); };
    // The order matters: after an error or a stop, commit() is not reached and the bytes are
    // dropped. Otherwise it hands the finished messages to parse, and false means the message grew
    // past the limit. A server closing the connection arrives here as an error too.
    if (error || stop_ || !framer_.commit(count, parse)) {
        connection_closed();
        if (!stop_) schedule_reconnection();
        return;
    }
    start_read();
}

void discovery_client::parse_message(const char* text, std::size_t length) {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    // A source record holds an IPv4 address only: an IPv6 server lists nothing.
    if (!server_.address().is_v4()) return;
    const std::uint32_t ipv4 = htonl(server_.address().to_v4().to_uint());
    std::optional<std::vector<source_record>> records =
        discovery_client_records(text, length, ipv4, group_filter_, groups_);
    // Differs from a valid document without usable services, which gives an empty list and does
    // replace the old one.
    if (!records) return;
    {
        std::lock_guard lock(source_mutex_);
        if (std::equal(records->begin(), records->end(), sources_.begin(), sources_.end(), &source_record::equals))
            return;
        sources_ = std::move(*records);
    }
    if (listener_ != nullptr) listener_->update(this);
}

void discovery_client::connection_closed() {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    if (socket_) {
        std::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
    }
    // Drops a half-received message, which would otherwise be joined to the first bytes of the
    // next connection.
    framer_.reset();
    // Noted under the source mutex and used after it is released, so the listener hears of a loss
    // only when there were sources to lose.
    bool had_sources = false;
    {
        std::lock_guard lock(source_mutex_);
        had_sources = !sources_.empty();
        sources_.clear();
    }
    // The owner is ending the client when stop is set: it is not told any more.
    if (had_sources && !stop_ && listener_ != nullptr) listener_->update(this);
}

void discovery_client::schedule_reconnection() {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    // The wait is looked up before the count goes up, so the first try after a working connection
    // is lost comes after delays_(0).
    const delay wait = delays_(attempts_);
    ++attempts_;
    if (timer_pending_) timer_.cancel();
    timer_.expires_after(wait);
    timer_pending_ = true;
    pending_.add();
    timer_.async_wait([this](const std::error_code& error) {
        pending_latch::guard guard(pending_);
        std::lock_guard lock(state_mutex_);
        run_step([&] { on_timer(error); });
    });
}

void discovery_client::on_timer(const std::error_code& error) {
    assert(state_mutex_.held() && "a client's steps run one at a time, under its state mutex");
    timer_pending_ = false;
    // Both are checked: a cancelled wait brings an error, but one that had already expired when
    // stop() cancelled it arrives without one.
    if (error || stop_) return;
    connect();
}

}  // namespace qel::reference::mdns
