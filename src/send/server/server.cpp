/*
 * Runs a sender's listening side: it finds a port, admits a limited number of connections per peer
 * address, greets each receiver with the stored messages and keeps totals over all of them. An
 * accepted socket becomes a connection that is listed while it runs, moved to a finished list by
 * its own last thread, and joined and deleted by a later reap. Changes for the owner are posted as
 * events while locks are held and delivered once they are released. Where locks nest, the stored
 * messages' lock comes first, then the multicast or the connection list's lock, then the address
 * or the event lock.
 */
#include "send/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <span>
#include <system_error>

#include <rapidxml/rapidxml.hpp>

#include "codecs/zephrin/stored_pictures.h"
#include "lib/peer_silence.h"
#include "lib/threads.h"
#include "lib/xml.h"
#include "network/buffer_item_header.h"
#include "network/info_header.h"

namespace qel::reference::send {

namespace {

// The next port a server of this process tries first.
std::atomic<std::uint32_t> send_server_port_counter{5961};

constexpr char sdk_version[] = "5.5.1";

std::string tally_echo_text(bool program, bool preview) {
    char text[256];
    std::snprintf(text, sizeof text, "<qel_tally_echo on_program=\"%s\" on_preview=\"%s\"/>",
                  program ? "true" : "false", preview ? "true" : "false");
    return text;
}

// The one-second time-outs bring a blocked send or receive back, so that a thread can look at its
// connection's state again. Keep-alive probes start after 60 idle seconds and repeat every 10; the
// user time-out, in milliseconds, limits how long sent data may stay unacknowledged. Results are
// ignored: an option that cannot be set does not cost the receiver its connection.
void set_socket_options(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    const int idle = 60, interval = 10, user_timeout = qel::lib::peer_silence_limit_ms;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// A listening socket that may take its port over connections still in TIME-WAIT: a sender
// stopped while receivers were connected and started again at once comes back on the port its
// receivers by address look at. Linux never lets it bind over another socket that listens, so
// live senders still take distinct ports.
int reusable_stream_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Has to be set before the caller binds, because bind is where the option takes effect.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

}  // namespace

// The payload includes the terminating zero, so "abc" takes 4 bytes and a reader can treat it as a
// C string. The timecode fills the first eight bytes of the info header. An empty reference comes
// back when the message or its payload cannot be made; queue_message passes over such a reference.
message_ref make_text_message(const std::string& text, std::uint16_t version, std::int64_t timecode, bool flag0) {
    const auto size = static_cast<std::uint32_t>(text.size() + 1);
    message_ref m = message_ref::adopt(buffer_item::make(message_metadata, version, 0, size, 0, flag0));
    if (!m) return m;
    if (!m->append_payload(text.c_str(), size)) return {};
    std::memcpy(m->info_data(), &timecode, sizeof timecode);
    return m;
}

// The counter keeps rising while the port wraps: 65534 gives 65534, 65535 gives 0 and 65536 gives
// 1. Port 65535 never comes out, and the search skips 0, which bind would read as a request for a
// port of the system's choice.
std::uint16_t send_server_port_of(std::uint32_t counter_value) {
    return static_cast<std::uint16_t>(counter_value % 65535);
}

std::uint32_t next_send_server_port_for_testing() { return send_server_port_counter.load(); }

// Failing to listen or to start a thread is logged and the constructor returns normally, so
// is_listening() tells whether the server accepts anyone. The version and identify messages are
// made before the accept loop starts, because the first connection's greeting already needs them.
server::server(std::shared_ptr<Processing::QEL::Config::logger> log, callbacks* owner, settings config,
               bool resend_mode, const char* full_name, options opts)
    : log_(std::move(log)),
      owner_(owner),
      settings_(std::move(config)),
      transports_(opts.transports),
      min_video_version_(INT_MAX),
      min_audio_version_(INT_MAX),
      min_metadata_version_(INT_MAX),
      resend_mode_(resend_mode) {
    char version[256];
    std::snprintf(version, sizeof version,
                  "<qel_version text=\"%d\" video=\"%d\" audio=\"%d\" sdk=\"%s\" platform=\"%s\"/>", 3, 5, 4,
                  sdk_version, "LINUX");
    version_message_ = make_text_message(version, 1, 0, false);
    identify_message_ = make_text_message(xml_element_text("qel_identify", {{"name", full_name}}), 1, 0, false);

    searched_port_ = !opts.system_port;
    const int fd = listen_on_first_free_port(opts);
    if (fd < 0) return;
    if (log_ != nullptr) log_printf(log_, log_level::info, "server listening on port %u", unsigned(port_));
    create_multicast_senders();
    try {
        resend_thread_ = qel::lib::start_thread("qels:resend", [this] { resend_loop(); });
    } catch (const std::system_error&) {
        ::close(fd);
        log_printf(log_, log_level::error, "server could not start its accept thread");
        return;
    }
    tcp::accept_loop::options accepting;
    accepting.thread_name = "qels:accept";
    accepting.policy = tcp::accept_loop::error_policy::stop_on_lasting;
    accepting.first_pause = std::chrono::milliseconds(50);
    if (opts.accept_call != nullptr) accepting.accept = opts.accept_call;
    accepting.on_accept = [this](int accepted) { accept(accepted); };
    accepting.on_error = [this](int error, bool ending) {
        // One line per run of failures.
        if (ending)
            log_printf(log_, log_level::error, "server failed to accept new connection");
        else
            log_printf(log_, log_level::warning, "server could not accept a connection (%s)", std::strerror(error));
    };
    if (!acceptor_.start(fd, std::move(accepting))) log_printf(log_, log_level::error, "server could not start its accept thread");
}

// Tears down from the entrance inwards. Accepting stops first, since a connection listed after the
// closing pass below would not be told to close. Connections are then closed, awaited and deleted,
// which joins their threads, and only afterwards are the last reports delivered and the multicast
// senders released.
server::~server() {
    stop_ = true;
    {
        std::lock_guard lock(resend_mutex_);
        waiting_.push_back(nullptr);
    }
    resend_wakeup_.notify_all();
    acceptor_.stop();
    if (resend_thread_.joinable()) resend_thread_.join();
    {
        std::unique_lock lock(connections_lock_);
        for (connection* c : connections_) c->close_socket(close_cause::sender_closed);
        // Waiting gives up the lock, which the connections' last threads need in
        // remove_connection. Each of them enters the finished list under the same hold that
        // unlists it, so when the list is empty the reap below finds every one not reaped earlier.
        connections_empty_.wait(lock, [this] { return connections_.empty(); });
    }
    reap_finished();
    {
        std::unique_lock lock(connections_lock_);
        post(owner_event::kind::connection_count, 0);
    }
    deliver_events();
    {
        std::unique_lock lock(multicast_lock_);
        multicast_ready_.store(false, std::memory_order_release);
        for (auto& sender : multicast_senders_) sender.reset();
        multicast_message_.reset();
    }
    // Only a port that came from the search goes back to it.
    if (port_ != 0 && searched_port_) send_server_port_counter.store(port_);
}

// Returns a listening socket, or -1 when no port could be had. A failed bind leaves the socket
// unbound, so the same one serves the next attempt. 65535 attempts meet each value of
// send_server_port_of once, provided no other server advances the counter meanwhile. With a system
// port there is a single attempt, on port 0.
int server::listen_on_first_free_port(const options& opts) {
    const bool system_port = opts.system_port;
    int (*const listen_call)(int, int) = opts.listen_call != nullptr ? opts.listen_call : ::listen;
    int fd = reusable_stream_socket();
    if (fd < 0) {
        log_printf(log_, log_level::error, "server failed to create socket");
        return -1;
    }
    for (std::uint32_t attempt = 0; attempt < (system_port ? 1u : 65535u); ++attempt) {
        std::uint16_t p = 0;
        if (!system_port) {
            p = send_server_port_of(send_server_port_counter.fetch_add(1));
            if (p == 0) continue;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(p);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
        if (listen_call(fd, 128) == 0) {
            socklen_t length = sizeof address;
            // Asks the socket for its port, because after binding to port 0 only the system knows
            // which one it picked.
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) port_ = ntohs(address.sin_port);
            return fd;
        }
        // Another sender that bound the port as well listened first. A bound socket cannot be
        // bound again, so the next port gets a fresh one.
        ::close(fd);
        fd = reusable_stream_socket();
        if (fd < 0) break;
    }
    if (fd >= 0) ::close(fd);
    log_printf(log_, log_level::error, "server failed to find a bindable port");
    return -1;
}

bool server::is_listening() { return acceptor_.accepting(); }

std::int32_t server::connection_count() {
    std::shared_lock lock(connections_lock_);
    return static_cast<std::int32_t>(connections_.size());
}

// Owns `fd` from here on: it is either closed on the way out or left to the connection. The steps
// build on each other: admit reserves a place for the address, count_under notes which connection
// holds it, then come greeting, listing and threads. A failure has to give back whatever was taken
// before it.
void server::accept(int fd) {
    reap_finished();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
        // Gone before it could be looked at.
        ::close(fd);
        return;
    }
    if (!admit(peer.sin_addr.s_addr)) {
        // A reset rather than a close: the peer learns at once, and the
        // refusal leaves no connection waiting out its time here.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        return;
    }
    create_multicast_senders();
    set_socket_options(fd);
    connection* c = nullptr;
    try {
        c = new connection(*this, fd, log_, transports_, &peer_messages_);
    } catch (const std::exception&) {
        // The connection closed the socket as it failed.
        log_printf(log_, log_level::error, "server could not start a connection");
        release_address(peer.sin_addr.s_addr);
        return;
    }
    if (!count_under(*c, peer.sin_addr.s_addr)) {
        log_printf(log_, log_level::error, "server could not start a connection");
        // Released by address, because the record that the other overload looks up was not made.
        release_address(peer.sin_addr.s_addr);
        delete c;
        return;
    }
    {
        // The greeting is queued before the connection is listed, and both
        // under the stored messages' lock: a message stored meanwhile reaches
        // it once, in its greeting or from the fan-out. The fan-out waits
        // only for the listing.
        std::lock_guard stored(stored_mutex_);
        greet_locked(*c);
        std::unique_lock lock(connections_lock_);
        connections_.push_back(c);
        post(owner_event::kind::connection_count, static_cast<std::int32_t>(connections_.size()));
    }
    // Its threads start only once it is listed, so that whatever they hand
    // back finds it there, and nothing of theirs goes out before the greeting.
    if (!c->start()) {
        log_printf(log_, log_level::error, "server could not start a connection");
        std::unique_lock lock(connections_lock_);
        // Unlists the connection much as remove_connection does, for one that could not start. The
        // count posted here replaces the one from the listing if that is still undelivered, so the
        // owner may see just the final figure.
        connections_.remove(c);
        release_address(*c);
        post(owner_event::kind::connection_count, static_cast<std::int32_t>(connections_.size()));
        if (connections_.empty()) connections_empty_.notify_all();
        lock.unlock();
        delete c;
    }
    deliver_events();
}

// Reserves one place for the address, or returns false when its share is used up or memory runs
// out. A limit below 1 counts as 1; with a limit of 4 the fourth connection is taken and the fifth
// refused. Each true must be matched by one release_address, or the place stays taken.
bool server::admit(std::uint32_t peer) {
    std::int32_t held = 0;
    {
        std::lock_guard lock(address_mutex_);
        auto found = per_address_.find(peer);
        if (found == per_address_.end()) {
            try {
                found = per_address_.emplace(peer, address_share{}).first;
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        address_share& share = found->second;
        if (share.connections < std::max(settings_.connections_per_address, 1)) {
            ++share.connections;
            return true;
        }
        // One line for a run of refusals: a peer that keeps trying must not fill the log.
        if (share.refusal_logged) return false;
        share.refusal_logged = true;
        held = share.connections;
    }
    // The count was copied out under the lock, so the text is formatted and logged without holding
    // it.
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = peer;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    log_printf(log_, log_level::warning,
               "server refuses further connections from %s: it holds %d, the most one address may "
               "(qel.send.max_connections_per_address)",
               text, int(held));
    return false;
}

bool server::count_under(const connection& c, std::uint32_t peer) {
    try {
        std::lock_guard lock(address_mutex_);
        counted_under_.emplace(&c, peer);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void server::release_address(std::uint32_t peer) {
    std::lock_guard lock(address_mutex_);
    release_address_locked(peer);
}

// Does nothing for a connection without a record. As the record is erased together with the
// release, a second call for the same connection cannot give a place back twice.
void server::release_address(const connection& c) {
    std::lock_guard lock(address_mutex_);
    auto found = counted_under_.find(&c);
    if (found == counted_under_.end()) return;
    release_address_locked(found->second);
    counted_under_.erase(found);
}

void server::release_address_locked(std::uint32_t peer) {
    assert(address_mutex_.held() && "the shares of the peer addresses change under their lock");
    auto found = per_address_.find(peer);
    if (found == per_address_.end()) return;
    // Entries exist only for addresses that hold a connection: going from 1 to 0 erases the entry,
    // so the map does not grow with every address ever seen.
    if (--found->second.connections <= 0) per_address_.erase(found);
}

// Queues the stored messages in a fixed order: version, identity, capabilities, multicast offer,
// failover, tally echo, then the metadata texts in the order they were added. What has not been
// set is skipped. The caller holds the lock across this and the listing that follows.
void server::greet_locked(connection& c) {
    assert(stored_mutex_.held() && "a message stored meanwhile must reach the receiver once, in its greeting or after");
    queue_message(c, version_message_);
    queue_message(c, identify_message_);
    queue_message(c, capabilities_for_locked(c));
    {
        // The shared hold keeps the multicast message from being reset between the test and the
        // queueing; the destructor resets it under the exclusive one.
        std::shared_lock lock(multicast_lock_);
        if (multicast_ready_.load(std::memory_order_acquire) && multicast_message_) {
            queue_message(c, multicast_message_);
            c.note_multicast_offered();
        }
    }
    queue_message(c, failover_message_);
    if (tally_echo_message_) c.queue_tally_echo(tally_echo_message_);
    for (const auto& text : connection_metadata_) c.send_text(*text);
}

// Sends a single text down the path of ordinary packs: it goes into slot 0, where select_message
// looks for metadata. An empty reference queues nothing, so callers need not test theirs. The
// caller keeps its own reference.
void server::queue_message(connection& c, const message_ref& m) {
    if (!m) return;
    buffer_pack pack(message_metadata);
    pack.items[0] = message_ref::share(m.get());
    c.send_pack(pack);
}

void server::queue_on_all_locked(const message_ref& m) {
    assert(stored_mutex_.held() && "storing and queueing under one hold keeps a receiver from getting a message twice");
    std::shared_lock lock(connections_lock_);
    for (connection* c : connections_) queue_message(*c, m);
}

void server::queue_on_all_locked(const shared_text& text) {
    assert(stored_mutex_.held() && "storing and queueing under one hold keeps a receiver from getting a message twice");
    std::shared_lock lock(connections_lock_);
    for (connection* c : connections_) c->send_text(text);
}

// The text may name the sender's address, which depends on the local address the receiver
// connected to, so one message is built per local address and then reused. Cached messages fit the
// current text only: code that changes the text has to clear the cache under the same hold.
// Without a text there is no message.
message_ref server::capabilities_for_locked(const connection& c) {
    assert(stored_mutex_.held() && "the capabilities text and its cache are the stored messages'");
    // Only the low 32 bits are kept; they are used below as an IPv4 address in network byte order.
    const std::uint32_t address = static_cast<std::uint32_t>(c.local_endpoint());
    auto found = capabilities_cache_.find(address);
    if (found != capabilities_cache_.end()) return message_ref::share(found->second.get());
    if (capabilities_text_.empty()) return {};
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    std::string text;
    const std::string marker = "%IP%";
    std::size_t from = 0;
    // Each round copies the stretch before a marker, adds the address and carries on behind the
    // marker: "a%IP%b%IP%c" gives a, address, b, address, and the append after the loop adds the
    // c. A text without a marker is copied whole by that last append.
    for (std::size_t at; (at = capabilities_text_.find(marker, from)) != std::string::npos; from = at + marker.size())
        text.append(capabilities_text_, from, at - from).append(dotted);
    text.append(capabilities_text_, from);
    message_ref m = make_text_message(text, 0, 0, false);
    if (!m) return m;
    capabilities_cache_[address] = message_ref::share(m.get());
    return m;
}

// Stores and queues under one hold of the stored messages' lock, so a receiver
// accepted meanwhile gets the message once, either in its greeting or here.
void server::set_failover(const char* name, const char* ip) {
    std::lock_guard lock(stored_mutex_);
    failover_message_ = make_text_message(xml_element_text("qel_failover", {{"name", name}, {"ip", ip}}), 0, 0, false);
    queue_on_all_locked(failover_message_);
}

void server::add_connection_metadata(const char* text, std::int64_t timecode, bool as_capabilities) {
    std::lock_guard lock(stored_mutex_);
    add_connection_metadata_locked(text, timecode, as_capabilities);
}

// A null text changes nothing. A capabilities text, recognised by its tag or by the argument,
// replaces the stored one and goes to each listed receiver with its own address filled in; its
// timecode is not used. Other texts are appended to the list that later receivers get in their
// greeting, and are queued for the present ones.
void server::add_connection_metadata_locked(const char* text, std::int64_t timecode, bool as_capabilities) {
    assert(stored_mutex_.held() && "the stored messages change under their lock");
    if (text == nullptr) return;
    if (as_capabilities || std::strncmp(text, "<qel_capabilities ", 18) == 0) {
        capabilities_cache_.clear();
        capabilities_text_ = text;
        std::shared_lock connections(connections_lock_);
        for (connection* c : connections_) queue_message(*c, capabilities_for_locked(*c));
        return;
    }
    // The last argument sets flag0 for a text that does not begin with "<qel_". That marks it as
    // optional: select_message holds it back from a receiver that turned metadata off, while texts
    // with the prefix still go through.
    message_ref m = make_text_message(text, 0, timecode, std::strncmp(text, "<qel_", 5) != 0);
    if (!m) return;
    std::shared_ptr<const shared_text> stored;
    // Storing comes before queueing. If memory runs out here nothing has been queued yet, so
    // present receivers do not get a text that later ones would miss.
    try {
        stored = std::make_shared<const shared_text>(std::move(m));
        connection_metadata_.push_back(stored);
    } catch (const std::bad_alloc&) {
        return;
    }
    queue_on_all_locked(*stored);
}

// Both steps share one hold, so a receiver accepted meanwhile is greeted with the old texts or
// with the new one, not with the gap between them. A null text just clears the list. The
// capabilities are kept apart from it and survive the clearing.
void server::replace_connection_metadata(const char* text, std::int64_t timecode) {
    std::lock_guard lock(stored_mutex_);
    clear_connection_metadata_locked();
    add_connection_metadata_locked(text, timecode, false);
}

void server::clear_connection_metadata() {
    std::lock_guard lock(stored_mutex_);
    clear_connection_metadata_locked();
}

void server::clear_connection_metadata_locked() {
    assert(stored_mutex_.held() && "the stored messages change under their lock");
    connection_metadata_.clear();
}

// Changes one attribute and keeps the rest of the stored capabilities; if there are none, or they
// do not parse, a minimal element takes their place. Parsed rapidxml nodes can point into their
// source text, hence the local copy, which is declared before the document so that it outlives it.
// The result is stored and sent like any new capabilities text.
void server::set_q_change_slow(bool slow) {
    std::lock_guard lock(stored_mutex_);
    const char* value = slow ? "true" : "false";
    std::string text = capabilities_text_;
    rapidxml::xml_document<char> document;
    std::string printed;
    if (!text.empty() && xml_parse_string_if_tag(text, document, false)) {
        rapidxml::xml_node<char>* node = document.first_node();
        // rapidxml stores the pointers it is given, not copies. The literals behind `value` last
        // for the whole program, and the document is printed before it goes out of scope.
        if (auto* attribute = node->first_attribute("q_change_slow"))
            attribute->value(value);
        else
            node->append_attribute(document.allocate_attribute("q_change_slow", value));
        xml_print(document, printed);
    } else {
        printed = xml_element_text("qel_capabilities", {{"q_change_slow", value}});
    }
    add_connection_metadata_locked(printed.c_str(), 0, true);
}

// The arguments are changes, not states: with two receivers on program and one leaving, 2 - 1 = 1
// keeps the tally on. Sums, echo text and event change under one hold and so agree with each
// other. The echo is only prepared here; send_tally_echo queues it.
void server::add_tally(std::int32_t program, std::int32_t preview) {
    {
        std::lock_guard lock(stored_mutex_);
        tally_program_ += program;
        tally_preview_ += preview;
        const bool on_program = tally_program_ > 0, on_preview = tally_preview_ > 0;
        tally_echo_message_ = make_text_message(tally_echo_text(on_program, on_preview), 0, 0, false);
        post(owner_event::kind::tally, on_program, on_preview);
    }
    deliver_events();
}

// Each connection holds at most one echo waiting to go out, which carries the
// newest text: a receiver that flips its tally quickly cannot fill the queue
// of every other receiver with echoes.
void server::send_tally_echo(connection* c) {
    std::lock_guard lock(stored_mutex_);
    if (!tally_echo_message_) return;
    if (c != nullptr) {
        c->queue_tally_echo(tally_echo_message_);
        return;
    }
    std::shared_lock connections(connections_lock_);
    for (connection* each : connections_) each->queue_tally_echo(tally_echo_message_);
}

// Deltas are indexed by stream_count, so a receiver moving from low to high video can be passed as
// -1 at index 0 and +1 at index 2 in a single step. The event carries the counts without
// multicast. The low video count is also stored in an atomic, which can be read without the list's
// lock.
void server::add_stream_counts(const std::array<std::int32_t, 6>& deltas) {
    {
        std::unique_lock lock(connections_lock_);
        for (std::size_t i = 0; i < deltas.size(); ++i) stream_counts_[i] += deltas[i];
        low_video_receivers_.store(stream_counts_[count_low_video], std::memory_order_relaxed);
        post(owner_event::kind::stream_connections, stream_counts_[count_low_video], stream_counts_[count_high_video],
             stream_counts_[count_audio]);
    }
    deliver_events();
}

void server::update_receiver_versions() {
    {
        std::unique_lock lock(connections_lock_);
        update_versions_locked();
    }
    deliver_events();
}

// Takes the lowest version of each kind over the listed receivers, leaving out those that give
// none yet. Receivers at 5/4/3 and 3/4/1 (video/audio/metadata) give 3/4/1. With nobody to ask the
// result is 2/1/1, as video is never reported below 2. The members start at INT_MAX, so the first
// run always posts an event; later ones post only on a change.
void server::update_versions_locked() {
    assert(connections_lock_.held_exclusively() && "the minimum versions are figures of the connection list");
    const std::int32_t old_video = min_video_version_, old_audio = min_audio_version_,
                       old_metadata = min_metadata_version_;
    std::int32_t video = INT_MAX, audio = INT_MAX, metadata = INT_MAX;
    for (connection* c : connections_) {
        std::int32_t v, a, m;
        if (!c->receiver_versions(v, a, m)) continue;
        video = std::min(video, v);
        audio = std::min(audio, a);
        metadata = std::min(metadata, m);
        if (video == 1 && audio == 1 && metadata == 1) break;
    }
    if (video == INT_MAX) video = 1;
    if (audio == INT_MAX) audio = 1;
    if (metadata == INT_MAX) metadata = 1;
    if (video == 1) video = 2;
    min_video_version_ = video;
    min_audio_version_ = audio;
    min_metadata_version_ = metadata;
    if (video != old_video || audio != old_audio || metadata != old_metadata)
        post(owner_event::kind::receiver_versions, video, audio, metadata);
}

// Looks at the first payload piece only and hands the owner pointers into the message, so they are
// good no longer than the message itself. An exception from the owner is logged and stops here
// instead of unwinding through the calling thread.
void server::forward_metadata(buffer_item& message) {
    const auto* text = reinterpret_cast<const char*>(message.payload_data(0));
    const std::uint32_t size = message.payload_size(0);
    // A text that is not terminated inside its payload is not handed on.
    if (owner_ == nullptr || text == nullptr || size == 0 || std::memchr(text, 0, size) == nullptr) return;
    try {
        owner_->on_metadata(message.info_data(), text);
    } catch (...) {
        log_printf(log_, log_level::error, "server: a metadata report threw; the text is lost");
    }
}

void server::forward_keyframe(keyframe_streams which) {
    if (owner_ == nullptr) return;
    try {
        owner_->on_keyframe_request(which);
    } catch (...) {
        log_printf(log_, log_level::error, "server: a key-frame request report threw");
    }
}

// Runs on the connection's last thread, as its last act: once the connection
// is on the finished list, a reaper may join this thread and destroy it.
void server::remove_connection(connection& c) {
    {
        // Comes off the waiting list first, before the hand-over below lets another thread delete
        // the object and leave a dangling pointer there.
        std::lock_guard lock(resend_mutex_);
        waiting_.remove(&c);
    }
    // Read now, because the object may be gone as soon as the list's lock is released below.
    const bool had_tally = c.has_tally();
    {
        std::unique_lock lock(connections_lock_);
        connections_.remove(&c);
        release_address(c);
        post(owner_event::kind::connection_count, static_cast<std::int32_t>(connections_.size()));
        update_versions_locked();
        finished_.push_back(&c);
        if (connections_.empty()) connections_empty_.notify_all();
    }
    {
        std::lock_guard lock(resend_mutex_);
        // Set under the mutex, so a thread that has just tested the flag under it and is about to
        // sleep cannot miss the wake-up that follows.
        reap_pending_ = true;
    }
    resend_wakeup_.notify_all();
    // Nothing of the connection from here on.
    if (had_tally) send_tally_echo(nullptr);
    deliver_events();
}

void server::reap_finished() {
    // Joining waits for each connection's last thread, which hands it back under these locks.
    assert(!connections_lock_.held() && !stored_mutex_.held() && !resend_mutex_.held() &&
           "the connections' last threads take the server's locks on their way out");
    std::vector<connection*> ended;
    {
        std::unique_lock lock(connections_lock_);
        // Swapping under the lock gives two simultaneous reapers separate lists, so each
        // connection is deleted once, and the deletes run after the lock is released.
        ended.swap(finished_);
    }
    // Joins both threads of each: the last one may still be delivering reports.
    for (connection* c : ended) delete c;
}

// Keeps at most one undelivered event of each kind. A newer one overwrites the values in place:
// counts 1, 2 and 3 posted before a delivery reach the owner as a single 3. Callers post under the
// lock that guards the figures, so the newest values win. Without an owner nothing is queued,
// which is why deliver_events can use owner_ untested.
void server::post(owner_event::kind what, std::int32_t a, std::int32_t b, std::int32_t c) {
    if (owner_ == nullptr) return;
    std::lock_guard lock(events_mutex_);
    for (owner_event& e : events_) {
        if (e.what != what) continue;
        e.values = {a, b, c};
        return;
    }
    events_.push_back({what, {a, b, c}});
}

void server::deliver_events() {
    assert(!stored_mutex_.held() && !connections_lock_.held() && !multicast_lock_.held() && !resend_mutex_.held() &&
           "the owner may call back into the server from a report");
    std::unique_lock lock(events_mutex_);
    // One thread delivers at a time, which keeps reports in order. Another caller, or the owner
    // calling back in from a report, returns at once and leaves its event to the running loop, so
    // returning from here does not mean the event has been reported.
    if (delivering_) return;
    delivering_ = true;
    while (!events_.empty()) {
        // Copied and removed before the lock is released: an event of the same kind posted during
        // the report is then queued afresh, and the loop picks it up.
        const owner_event e = events_.front();
        events_.pop_front();
        lock.unlock();
        const auto& [a, b, c] = e.values;
        try {
            switch (e.what) {
                case owner_event::kind::connection_count:
                    owner_->on_connection_count(a);
                    break;
                case owner_event::kind::tally:
                    owner_->on_tally(a != 0, b != 0);
                    break;
                case owner_event::kind::stream_connections:
                    owner_->on_stream_connections(a, b, c);
                    break;
                case owner_event::kind::receiver_versions:
                    owner_->on_receiver_versions(a, b, c);
                    break;
            }
        } catch (...) {
            log_printf(log_, log_level::error, "server: a report to the sender threw");
        }
        lock.lock();
    }
    // Cleared under the same hold that found the queue empty, so no event can slip in between:
    // whoever posts later finds no delivery running and does it itself.
    delivering_ = false;
}

}  // namespace qel::reference::send
