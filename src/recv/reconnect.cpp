// "qelr:reconn": keeps a native receiver's control connection to its sender
// up, sends what the receiver queued, and carries out failover and routing
// redirects by nesting a receive handle of the redirect form.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lib/clock.h"
#include "lib/fault_point.h"
#include "lib/port_text.h"
#include "lib/threads.h"
#include "lib/url_parser.h"
#include "recv/control_connection.h"
#include "recv/receiver.h"
#include "recv/transport_slots.h"

namespace qel::reference::recv {

namespace {

// The pause a pass starts from; it stands when the connect timed out and also when no address is
// known yet, since nothing was tried then.
constexpr auto pause_after_timeout = std::chrono::milliseconds(500);
// An upper limit rather than a pause of its own: once failed over, both 500 ms after a time-out
// and 10 ms after a refusal come down to 5 ms, so the receiver's own sender is tried again quickly
// while the nested handle delivers.
constexpr auto pause_while_failed_over = std::chrono::milliseconds(5);
// A refused connection is tried again almost at once; the short pause keeps a
// receiver whose sender's port is closed from spinning a core.
constexpr auto pause_after_refusal = std::chrono::milliseconds(10);
// A sender that named itself otherwise is likely to answer the same listing again at once; the
// look-up is tried again after this pause rather than in a loop of connections.
constexpr auto pause_after_other_name = std::chrono::milliseconds(1000);

// "a.b.c.d:port" read numerically, for a target the peer names: a unicast
// address (not 0.0.0.0, no multicast, broadcast or reserved group) and a port
// in 1..65535. Nothing is resolved.
bool parse_unicast_target(const std::string& text, std::uint32_t& address, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::optional<std::uint16_t> number = parse_port(std::string_view(text).substr(colon + 1));
    if (!number || *number == 0) return false;
    const std::string host = text.substr(0, colon);
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
    const std::uint32_t host_order = ntohl(parsed.s_addr);
    if (host_order == 0 || (host_order >> 28) >= 0xE) return false;
    // The address goes out in network order, the port in host order. Both are written on success
    // alone, so a caller must not read them after false.
    address = parsed.s_addr;
    port = *number;
    return true;
}

}  // namespace

// Owns the control connection in a local variable. Each turn of the loop either sends one queued
// message over a live connection or, without one, makes a single reconnect_pass. Routing switches
// run here as well, so they never overlap a connection attempt or a failover.
void receiver::reconnect_thread() {
    std::unique_ptr<connection> current;
    for (;;) {
        try {
            reap();
            if (stopping_.load()) break;
            // The close is logged, with this cause, where the next pass finds it.
            if (drop_requested_.exchange(false) && current && current->is_connected())
                current->shutdown(name_check_.load() == name_check::refused ? end_cause::other_name
                                                                            : end_cause::dropped);
            if (routing_due(monotonic_now_ns())) run_pending_routing();
            if (current && current->is_connected()) {
                // Zero means that no watch is armed. The check runs before outgoing_lock_ is
                // taken, so threads that queue messages are not held up by it.
                const std::int64_t watch = multicast_watch_due_ns_.load();
                if (watch != 0 && monotonic_now_ns() >= watch) check_multicast_silence();
                message_ref message;
                {
                    std::unique_lock lock(outgoing_lock_);
                    for (;;) {
                        if (!outgoing_.empty() || stopping_.load() || reap_pending_.load()) break;
                        const std::int64_t now = monotonic_now_ns();
                        // Negative stands for no deadline, in which case the wait below ends on a
                        // signal alone.
                        std::int64_t wait_ns = -1;
                        if (routing_waiting_.load()) {
                            // failover_lock_ is taken here inside outgoing_lock_. note_routing
                            // lets go of the first before it takes the second, which keeps the two
                            // from deadlocking; code that holds failover_lock_ must not go on to
                            // take outgoing_lock_.
                            std::lock_guard route(failover_lock_);
                            wait_ns = last_switch_ns_ + redirect_interval_ns - now;
                            if (wait_ns <= 0) break;
                        }
                        // Read again on every wake: a new request re-arms it.
                        if (const std::int64_t due = multicast_watch_due_ns_.load(); due != 0) {
                            if (due <= now) break;
                            // The nearer deadline wins: with routing due in 300 ms and the
                            // multicast watch in 120 ms, the thread sleeps 120 ms.
                            wait_ns = wait_ns < 0 ? due - now : std::min(wait_ns, due - now);
                        }
                        if (wait_ns < 0)
                            outgoing_signal_.wait(lock);
                        else
                            outgoing_signal_.wait_for(lock, std::chrono::nanoseconds(wait_ns));
                    }
                    // Woken for something other than a message: the top of the loop does the
                    // reaping, stopping, routing or multicast check with outgoing_lock_ released.
                    if (outgoing_.empty()) continue;
                    message = std::move(outgoing_.front());
                    outgoing_.pop_front();
                }
                // A null entry sends nothing, but it brings the thread back to the top of the
                // loop, where the requests are looked at.
                if (!message) continue;
                current->send_message(message.get());
                continue;
            }
            reconnect_pass(current);
        } catch (const std::exception& error) {
            // Nothing here should raise; a pass that does is abandoned and the
            // connection started over, rather than ending the process.
            log(log_level::warning, "%s: reconnection pass failed: %s", source_name_.c_str(), error.what());
            if (current) close_connection(current);
        }
    }
    {
        std::lock_guard lock(streams_lock_);
        close_streams();
        close_multicast();
    }
    close_connection(current);
}

// Makes one attempt: clears away what the last connection left, finds the address, and connects
// once. It returns either with connected_ set, or after trying failover and pausing, so the caller
// can simply call it again.
void receiver::reconnect_pass(std::unique_ptr<connection>& current) {
    // Cleared first because the end of the pass reads this flag as the outcome of the attempt.
    connected_.store(false);
    input_->drain();
    // The version falls back to 1 until the next sender announces its own; otherwise the former
    // sender's version would be applied to the new one.
    metadata_state_.reset_peer_version();
    {
        // A sender that vanished leaves transports that may take until their
        // idle time-out to close; the pass, and failover, do not wait for them.
        adapter_list retired;
        {
            std::lock_guard lock(streams_lock_);
            retire_streams(retired);
            close_multicast();
        }
        closer_.close_later(std::move(retired));
    }
    bool named_otherwise = false;
    if (current) {
        // A connection the receiver still wanted: whatever ended it is worth a warning.
        const end_cause cause = current->cause();
        named_otherwise = cause == end_cause::other_name;
        const int error = current->error();
        log(log_level::warning, "disconnected from %s @ %s: %s%s%s%s", source_name_.c_str(), address_text().c_str(),
            end_cause_text(cause), error != 0 ? " (" : "", error != 0 ? std::strerror(error) : "",
            error != 0 ? ")" : "");
        // Comes after the log line, which still needs the address text that this clears.
        forget_address();
        close_connection(current);
        on_connection_state(false);
    }
    {
        std::lock_guard lock(outgoing_lock_);
        drain_outgoing();
    }
    if (named_otherwise) {
        pause_reconnecting(pause_after_other_name);
        // The pause also ends early on a stop, and no new connection should be started then.
        if (stopping_.load()) return;
    }
    ::source_record found;
    if (!source_name_.empty() && context_.lookup_source(source_name_, found)) parse_address(found.url_address);

    std::uint32_t address;
    std::uint16_t port;
    {
        // Copied under the lock, so that the connect below, which may block, runs without holding
        // it.
        std::lock_guard lock(address_lock_);
        address = source_address_;
        port = source_port_;
    }
    auto pause = pause_after_timeout;
    // A zero address or port means that the target is not known; the pass then skips the connect
    // and goes on to failover.
    if (address != 0 && port != 0) {
        const subnet_entry* adapter = nullptr;
        // One permitted adapter is drawn at random for each attempt, so a failed try may go out
        // through another one next time. With an empty list the connection gets null.
        if (!allowed_adapters_.empty())
            adapter = &allowed_adapters_[static_cast<std::size_t>(std::rand()) % allowed_adapters_.size()];
        // A refusal left from the previous connection would make reconnect_thread give the wrong
        // cause when it next drops one.
        name_check_.store(name_check::unconfirmed);
        current = std::make_unique<connection>(*this, address, port, adapter);
        bool timed_out = false;
        if (current->connect(&timed_out)) {
            // Held over the whole sequence, so a thread that takes this lock finds the greeting
            // either not begun or finished. The failover handle is dropped first, and the
            // identification is sent before the quality text and the stream choices.
            std::lock_guard greeting(greeting_lock_);
            clear_failover();
            allow_multicast(current->multicast_allowed(context_.config.get(), local_interfaces()));
            connected_.store(true);
            log(log_level::info, "connected to %s @ %s", source_name_.c_str(), address_text().c_str());
            send_identify();
            if (!quality_text_.empty()) queue_metadata(quality_text_.c_str(), 0, false, false);
            set_enabled_streams(std::nullopt, true);
            on_connection_state(true);
        } else if (!timed_out) {
            pause = pause_after_refusal;
        }
    }
    if (connected_.load()) return;
    // With a finder, the next pass then depends on a fresh look-up rather than on the address that
    // has just failed.
    forget_address();
    close_connection(current);
    if (apply_failover()) pause = std::min(pause, std::chrono::duration_cast<decltype(pause)>(pause_while_failed_over));
    pause_reconnecting(pause);
}

// Sleeps on the signal of the outgoing queue, so a stop or a reap request cuts in at once. A wake
// for any other reason goes back to sleep until the same fixed deadline and does not lengthen the
// pause.
void receiver::pause_reconnecting(std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + pause;
    std::unique_lock lock(outgoing_lock_);
    while (!stopping_.load() && std::chrono::steady_clock::now() < deadline) {
        if (reap_pending_.load()) {
            // Reaping runs unlocked, so that threads queueing messages need not wait for it.
            lock.unlock();
            reap();
            lock.lock();
            continue;
        }
        outgoing_signal_.wait_until(lock, deadline);
    }
}

void receiver::forget_address() {
    // Without a finder or a name the address could not be found again, so the one in hand is kept.
    if (!context_.has_finder() || source_name_.empty()) return;
    std::lock_guard lock(address_lock_);
    source_address_ = 0;
    source_port_ = 0;
    address_text_.clear();
}

// Accepts null, so callers need not know whether a connection was made. Afterwards the pointer is
// null, which the loop reads as not connected.
void receiver::close_connection(std::unique_ptr<connection>& current) {
    if (!current) return;
    current->close();
    current.reset();
}

void receiver::parse_address(std::string_view text) {
    {
        // The stored offers came from the former sender and must not be joined on behalf of the
        // new one.
        std::lock_guard lock(streams_lock_);
        slots_->video.multicast_offer = multicast_stream_info{};
        slots_->audio.multicast_offer = multicast_stream_info{};
    }
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool found = false;
    if (text.find("://") != std::string_view::npos) {
        try {
            Processing::QEL::Plugins::Lib::URL::parser url{std::string(text)};
            const std::string host = url.get_host();
            const std::string port_text = url.get_port();
            in_addr parsed{};
            const std::optional<std::uint16_t> number = parse_port(port_text);
            if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1 && number) {
                address = parsed.s_addr;
                port = *number;
                found = true;
            }
        } catch (const std::exception&) {
            // Read again as a whole below.
        }
    }
    // Takes the bare "a.b.c.d:port" form, and also a URL that gave no numeric host and port above.
    // If this fails too, the zeros stored below keep reconnect_pass from connecting.
    if (!found && !parse_ipv4_port(text, address, port)) {
        address = 0;
        port = 0;
    }
    if (address != 0 && ((ntohl(address) >> 24) == 127 || ipv4_is_local(address, local_interfaces())))
        address = htonl(INADDR_LOOPBACK);
    // Address, port and text change under one lock, so a reader that holds it gets a matching set.
    std::lock_guard lock(address_lock_);
    source_address_ = address;
    source_port_ = port;
    address_text_ = address != 0 ? endpoint_to_string(asio::ip::address_v4(ntohl(address)), port) : std::string();
}

// Only remembers the target; nothing switches until a connection attempt fails and apply_failover
// reads it.
void receiver::record_failover(const std::string& name, const std::string& address) {
    std::lock_guard lock(failover_lock_);
    failover_name_ = name;
    failover_address_ = address;
}

bool receiver::knows_failover_target() {
    std::lock_guard lock(failover_lock_);
    return !failover_address_.empty() || !failover_name_.empty();
}

// True means that a failover is in force, whether begun now or in an earlier pass; reconnect_pass
// shortens its pause on that answer.
bool receiver::apply_failover() {
    if (failover_active_.load()) return true;
    if (redirect_depth_ <= 0) return false;
    std::string name, address;
    {
        std::lock_guard lock(failover_lock_);
        name = failover_name_;
        address = failover_address_;
    }
    if (name.empty() && address.empty()) return false;
    std::uint32_t target_address = 0;
    std::uint16_t target_port = 0;
    // The address must be numeric: a target known by name alone is not looked up here.
    if (!parse_unicast_target(address, target_address, target_port)) return false;
    if ((ntohl(target_address) >> 24) == 127 || ipv4_is_local(target_address, local_interfaces()))
        target_address = htonl(INADDR_LOOPBACK);
    {
        std::lock_guard lock(address_lock_);
        if (target_address == source_address_ && target_port == source_port_) return false;
    }
    // Recognises the receiver's own sender, ignoring letter case. When forget_address has zeroed
    // the stored address, the comparison above cannot match and this one decides.
    if (!name.empty() && strcasecmp(name.c_str(), source_name_.c_str()) == 0) return false;

    std::unique_lock redirect(redirect_lock_);
    // A handle that routing made is left in place, and the answer is then false because no
    // failover is active.
    if (nested_) return failover_active_.load();
    nested_ = make_nested(name, address, want_);
    const bool made = nested_ != nullptr;
    redirected_.store(made);
    if (made) {
        failover_active_.store(true);
        log(log_level::info, "%s failing over to %s @ %s", source_name_.c_str(), name.c_str(), address.c_str());
    }
    return made;
}

void receiver::clear_failover() {
    if (!failover_active_.load()) return;
    log(log_level::info, "%s back from failover", source_name_.c_str());
    // Two empty strings end the redirect: the nested handle is destroyed and the own streams start
    // again with the choices it last had.
    set_redirect(std::string(), std::string());
    failover_active_.store(false);
}

// Returns null when redirects are not installed or the handle cannot be made; callers then treat
// the redirect as not followed.
std::unique_ptr<redirect_handle> receiver::make_nested(const std::string& name, const std::string& address,
                                                       const stream_choices& choices) {
    if (!context_.make_redirect) return nullptr;
    redirect_request request;
    request.name = name;
    request.address = address;
    request.settings = settings_;
    request.settings.source_name = name;
    request.settings.url_address = address;
    request.settings.parent = this;
    // Each hop has one fewer left, which ends a chain of senders that point at each other.
    // Starting from 8, the first nested handle gets 7 and the eighth gets 0, at which
    // apply_failover refuses.
    request.settings.redirect_depth = redirect_depth_ - 1;
    request.choices = choices;
    try {
        return context_.make_redirect(context_, request);
    } catch (const std::exception& error) {
        log(log_level::warning, "%s: cannot follow the redirect to %s: %s", source_name_.c_str(), address.c_str(), error.what());
        return nullptr;
    }
}

// Replaces or ends the redirect in a fixed order: announce the switch, wake the captures, take the
// redirect lock, drop the old handle, stop the own streams, then start either a new handle or the
// own streams.
void receiver::set_redirect(const std::string& name, const std::string& address) {
    stream_choices choices;
    {
        std::lock_guard lock(switch_lock_);
        switching_ = true;
    }
    // Transports retired by the switch are destroyed with no lock held: declared before the lock.
    adapter_list retired;
    // Declared unlocked so that it outlives the guard below, yet is taken only after the captures
    // have been woken.
    std::unique_lock redirect(redirect_lock_, std::defer_lock);
    // Ends the switch however the body leaves, while the redirect lock is still held.
    struct switch_end {
        receiver& self;
        ~switch_end() {
            {
                std::lock_guard lock(self.switch_lock_);
                self.switching_ = false;
            }
            self.switch_signal_.notify_all();
        }
    } const ending{*this};
    // Calls into the nested handle hold the redirect lock shared, so a waiting capture would hold
    // up the exclusive lock below until its own time-out.
    abort_capture();
    redirect.lock();
    qel::lib::fault_point("recv.redirect");
    if (nested_) {
        // The choices come from the handle being replaced, so the stream selection in use there
        // carries over to whatever follows it.
        choices = nested_->get_enabled_streams();
        // Marks the gap in which the lock is free although nested_ is already null.
        forwarding_suspended_ = true;
        std::unique_ptr<redirect_handle> old = std::move(nested_);
        redirected_.store(false);
        // Its threads call back into this receiver under the redirect lock.
        redirect.unlock();
        old.reset();
        redirect.lock();
        forwarding_suspended_ = false;
    } else {
        choices = want_;
    }
    const stream_choices none{false, false, false};
    set_enabled_streams_locked(none, true, retired);
    if (!name.empty() || !address.empty()) {
        nested_ = make_nested(name, address, choices);
        redirected_.store(nested_ != nullptr);
        // Without a nested handle the own streams come back.
        if (!nested_) set_enabled_streams_locked(choices, true, retired);
    } else {
        set_enabled_streams_locked(choices, true, retired);
    }
}

// Blocks while set_redirect is at work or until the receiver stops. True tells the caller that it
// had to wait, so what it knew about the nested handle may be out of date.
bool receiver::wait_for_switch() {
    std::unique_lock lock(switch_lock_);
    bool waited = false;
    while (switching_ && !stopping_.load()) {
        waited = true;
        switch_signal_.wait(lock);
    }
    return waited;
}

// Records the order and wakes the reconnection thread, which carries it out later. A newer order
// overwrites a pending one, so of several that arrive within the interval just the last is
// followed. An empty name and address skip the target check, because they end the routing.
void receiver::note_routing(const std::string& name, const std::string& address) {
    std::uint32_t target_address;
    std::uint16_t target_port;
    if ((!name.empty() || !address.empty()) && !parse_unicast_target(address, target_address, target_port)) {
        log(log_level::info, "%s: routing to %s ignored: no unicast IPv4 address and port", source_name_.c_str(), name.c_str());
        return;
    }
    {
        std::lock_guard lock(failover_lock_);
        routing_pending_ = true;
        routing_name_ = name;
        routing_address_ = address;
        routing_waiting_.store(true);
    }
    // The waiting thread tests routing_waiting_ under this lock. Taking it before the signal means
    // the wake cannot fall between that test and the sleep and be lost.
    std::lock_guard lock(outgoing_lock_);
    outgoing_signal_.notify_all();
}

bool receiver::routing_due(std::int64_t now_ns) {
    if (!routing_waiting_.load()) return false;
    std::lock_guard lock(failover_lock_);
    // The first switch is due at once; later ones keep their distance. If the interval were 2 s,
    // an order noted 0.5 s after a switch would wait another 1.5 s.
    return routing_pending_ && (last_switch_ns_ == 0 || now_ns - last_switch_ns_ >= redirect_interval_ns);
}

void receiver::run_pending_routing() {
    std::string name, address;
    {
        std::lock_guard lock(failover_lock_);
        if (!routing_pending_) return;
        // The order is cleared before it is carried out, so one that arrives during the switch
        // stays pending instead of being wiped. The interval counts from here, even if no nested
        // handle can then be made.
        routing_pending_ = false;
        routing_waiting_.store(false);
        name = std::move(routing_name_);
        address = std::move(routing_address_);
        last_switch_ns_ = monotonic_now_ns();
    }
    if (name.empty() && address.empty())
        log(log_level::info, "%s: routing ended, receiving from its own sender", source_name_.c_str());
    else
        log(log_level::info, "%s: routed to %s @ %s", source_name_.c_str(), name.c_str(), address.c_str());
    // Called with failover_lock_ released, as a switch can take long and note_routing needs that
    // lock.
    set_redirect(name, address);
}

// Passes on what the metadata parser has stored; each take also clears its change flag. Routing
// waits for the reconnection thread, failover is kept for a lost connection, and multicast offers
// are applied here.
void receiver::apply_sender_changes() {
    if (metadata_state_.routing_changed()) {
        std::string name, address;
        std::uint32_t ip;
        std::uint16_t port;
        metadata_state_.take_routing(name, address, ip, port);
        // The numeric address and port are not passed on: note_routing reads the text again under
        // its stricter unicast rule.
        note_routing(name, address);
    }
    if (metadata_state_.failover_changed()) {
        std::string name, address;
        metadata_state_.take_failover(name, address);
        record_failover(name, address);
    }
    if (metadata_state_.multicast_changed()) {
        multicast_stream_info low, high, audio;
        metadata_state_.take_multicast(low, high, audio);
        update_multicast(low, high, audio);
    }
}

}  // namespace qel::reference::recv
