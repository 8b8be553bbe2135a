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
#include "lib/xml.h"
#include "recv/native/connection.h"
#include "recv/native/receiver.h"
#include "recv/native/transport_slots.h"

namespace qel::reference::recv {

namespace {

constexpr std::int64_t ms_ns = 1'000'000;
// A connect that got no answer in its time-out is tried again after this pause.
constexpr std::int64_t pause_after_timeout_ns = 500 * ms_ns;
// While failed over, the own sender is tried again soon, to come back as soon as it answers.
constexpr std::int64_t pause_while_failed_over_ns = 5 * ms_ns;
// A refused connection is tried again almost at once; the short pause keeps a
// receiver whose sender's port is closed from spinning a core.
constexpr std::int64_t pause_after_connect_refused_ns = 10 * ms_ns;
// How long a listing whose sender refused the receiver, or where none answered, is tried after
// the name's other listings.
constexpr std::int64_t refusal_memory_ns = 60'000 * ms_ns;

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
    address = parsed.s_addr;
    port = *number;
    return true;
}

std::string endpoint_text(std::uint32_t address, std::uint16_t port) {
    return address != 0 ? endpoint_to_string(asio::ip::address_v4(ntohl(address)), port) : std::string();
}

}  // namespace

// ---- "qelr:reconn" ----

void receiver::reconnect_thread() {
    link_.timers.arm(link_timer::reconnect, monotonic_now_ns());
    for (;;) {
        try {
            reap();
            if (stopping_.load()) break;
            run_link();
        } catch (const std::exception& error) {
            // Nothing here should raise; a round that does is abandoned and the connection, if
            // any, started over, rather than ending the process or the reconnection.
            log(log_level::warning, "%s: reconnection pass failed: %s", log_name().c_str(), error.what());
            recover_from_failed_round();
        }
    }
    close_transports();
    close_connection(link_.current);
}

void receiver::recover_from_failed_round() {
    link_state& l = link_;
    if (l.current) {
        try {
            l.current->shutdown(end_cause::dropped);
            end_link();
        } catch (const std::exception& error) {
            log(log_level::warning, "%s: ending the connection failed: %s", log_name().c_str(), error.what());
        }
    }
    if (l.phase == link_phase::connecting && l.timers.armed(link_timer::reconnect)) return;
    // The round raised before a connection existed (the timer was disarmed as it began), or
    // ending one raised part-way: whatever is left of it goes, and the next attempt has its time.
    {
        std::lock_guard lock(outgoing_lock_);
        connected_.store(false);
        drain_outgoing();
    }
    close_connection(l.current);
    l.phase = link_phase::connecting;
    l.timers.arm(link_timer::reconnect, monotonic_now_ns() + pause_after_timeout_ns);
}

void receiver::run_link() {
    link_state& l = link_;
    const bool has_connection =
        l.phase == link_phase::greeting || l.phase == link_phase::greeted || l.phase == link_phase::streaming;
    if (has_connection) {
        // The close is logged, with this cause, where its end is handled below.
        if (drop_requested_.exchange(false) && l.current->is_connected())
            l.current->shutdown(greeting_.load() == greeting_state::refused ? end_cause::other_name
                                                                            : end_cause::dropped);
        if (!l.current->is_connected()) {
            end_link();
            return;
        }
    } else {
        // Asked for while there was no connection: nothing is left to end.
        drop_requested_.store(false);
    }

    if (l.phase == link_phase::greeting && greeting_.load() == greeting_state::confirmed) enter_greeted();
    if (l.phase == link_phase::greeting && l.timers.expired(link_timer::greeting, monotonic_now_ns())) {
        l.current->shutdown(end_cause::not_greeted);
        end_link();
        return;
    }
    const multicast_watch::stage watch = watch_.current();
    if (l.phase == link_phase::greeted && media_arrived_.load() &&
        (watch == multicast_watch::stage::off || watch == multicast_watch::stage::holding))
        enter_streaming();

    const std::int64_t now = monotonic_now_ns();
    if (routing_due(now)) run_pending_routing();
    if (l.phase == link_phase::connecting) {
        if (l.timers.expired(link_timer::reconnect, now)) {
            try_connect();
            return;
        }
    } else if (l.phase == link_phase::greeted || l.phase == link_phase::streaming) {
        watch_multicast(now);
        message_ref message;
        {
            std::lock_guard lock(outgoing_lock_);
            if (!outgoing_.empty()) {
                message = std::move(outgoing_.front());
                outgoing_.pop_front();
            }
        }
        if (message) {
            l.current->send_message(message.get());
            return;
        }
    }
    wait_for_link_event();
}

void receiver::wait_for_link_event() {
    link_state& l = link_;
    // The routing deadline belongs to this thread too, but is set by the input thread's note:
    // it is read here under the failover lock.
    l.timers.disarm(link_timer::routing);
    if (routing_waiting_.load()) {
        std::lock_guard route(failover_lock_);
        if (routing_pending_) l.timers.arm(link_timer::routing, last_switch_ns_ + redirect_interval_ns);
    }
    const bool sends = l.phase == link_phase::greeted || l.phase == link_phase::streaming;
    const std::int64_t due = l.timers.next();
    std::unique_lock lock(outgoing_lock_);
    while (!stopping_.load() && !reap_pending_.load() && !link_woken_ && !(sends && !outgoing_.empty())) {
        if (due == 0) {
            outgoing_signal_.wait(lock);
            continue;
        }
        const std::int64_t now = monotonic_now_ns();
        if (now >= due) break;
        outgoing_signal_.wait_for(lock, std::chrono::nanoseconds(due - now));
    }
    link_woken_ = false;
}

void receiver::wake_link() {
    {
        std::lock_guard lock(outgoing_lock_);
        link_woken_ = true;
    }
    outgoing_signal_.notify_all();
}

void receiver::try_connect() {
    link_state& l = link_;
    l.timers.disarm(link_timer::reconnect);
    if (!source_name_.empty() && context_.has_finder()) choose_listing();

    std::uint32_t address;
    std::uint16_t port;
    {
        std::lock_guard lock(address_lock_);
        address = source_address_;
        port = source_port_;
    }
    std::int64_t pause = pause_after_timeout_ns;
    if (address != 0 && port != 0) {
        const subnet_entry* adapter = nullptr;
        if (!allowed_adapters_.empty())
            adapter = &allowed_adapters_[static_cast<std::size_t>(std::rand()) % allowed_adapters_.size()];
        greeting_.store(greeting_state::awaiting);
        media_arrived_.store(false);
        l.current = std::make_unique<connection>(*this, address, port, adapter);
        bool timed_out = false;
        if (l.current->connect(&timed_out)) {
            l.endpoint = endpoint_text(address, port);
            enter_greeting();
            return;
        }
        if (!timed_out) pause = pause_after_connect_refused_ns;
        // A listing no sender answers at (out of date, or its sender stopped) must not hide the
        // name's other listings either.
        note_failed_listing(endpoint_text(address, port));
    }
    forget_address();
    close_connection(l.current);
    if (apply_failover()) pause = std::min(pause, pause_while_failed_over_ns);
    l.timers.arm(link_timer::reconnect, monotonic_now_ns() + pause);
}

void receiver::enter_greeting() {
    link_.phase = link_phase::greeting;
    link_.timers.arm(link_timer::greeting, monotonic_now_ns() + greeting_deadline_ns);
    // The version element first, as every receiver's first message: the sender reads the
    // protocol versions from it. Nothing else goes until the sender has greeted.
    message_ref version = make_text_message(version_text_.c_str(), 0, 1);
    if (version) link_.current->send_message(version.get());
}

void receiver::enter_greeted() {
    link_state& l = link_;
    std::lock_guard greeting(greeting_lock_);
    l.timers.disarm(link_timer::greeting);
    clear_failover();
    const bool blocked = multicast_blocked_.contains(l.endpoint);
    const bool multicast = l.current->multicast_allowed(context_.config.get(), local_interfaces());
    if (multicast && blocked)
        log(log_level::info, "%s: not asking for multicast, which brought nothing from this sender before",
            peer_label().c_str());
    allow_multicast(multicast && !blocked);
    l.phase = link_phase::greeted;
    // However this ends (a step that raises too), the greeting is closed: later texts queue
    // behind it, within the limit.
    struct greeting_queue {
        receiver& owner;
        explicit greeting_queue(receiver& r) : owner(r) { queuing_greeting = &r; }
        ~greeting_queue() {
            queuing_greeting = nullptr;
            std::lock_guard lock(owner.outgoing_lock_);
            owner.greeting_open_ = false;
        }
    } queuing{*this};
    {
        // From here on texts are taken for this connection, and a tally or text the application
        // changes meanwhile is not lost; what this thread queues until the greeting is out goes
        // ahead of them, in the order it queues it.
        std::lock_guard lock(outgoing_lock_);
        drain_outgoing();
        greeting_open_ = true;
        connected_.store(true);
    }
    log(log_level::info, "connected to %s", peer_label().c_str());
    const receiver* top = this;
    while (top->parent_ != nullptr) top = top->parent_;
    if (!top->display_name_.empty()) {
        const std::string text = xml_element_text("qel_identify", {{"name", top->display_name_.c_str()}});
        queue_metadata(text.c_str(), 0, false, false);
    }
    if (!quality_text_.empty()) queue_metadata(quality_text_.c_str(), 0, false, false);
    set_enabled_streams(std::nullopt, true);
    on_connection_state(true);
}

void receiver::enter_streaming() { link_.phase = link_phase::streaming; }

void receiver::end_link() {
    link_state& l = link_;
    const bool was_greeted = l.phase == link_phase::greeted || l.phase == link_phase::streaming;
    l.timers.disarm(link_timer::greeting);
    {
        // Nothing queued for this connection is sent on the next, and nothing is queued after this.
        std::lock_guard lock(outgoing_lock_);
        connected_.store(false);
        drain_outgoing();
    }
    input_->drain();
    metadata_state_.reset_peer_version();
    {
        // A sender that vanished leaves transports that may take until their
        // idle time-out to close; reconnecting, and failover, do not wait for them.
        adapter_list retired;
        {
            std::lock_guard lock(streams_lock_);
            retire_streams(retired);
            retire_multicast(retired);
            // Only once the groups are left: a join before would start a watch on the next connection.
            watch_.stop();
        }
        l.timers.disarm(link_timer::multicast_watch);
        closer_.close_later(retired);
    }
    const end_cause cause = l.current ? l.current->cause() : end_cause::closed;
    const int error = l.current ? l.current->error() : 0;
    const char* const why = std::strerror(error);
    const std::string peer = peer_label();
    const long long refusal_pause_s = pause_after_refusal_ns / 1'000'000'000;
    std::int64_t pause = 0;
    if (greeting_.load() == greeting_state::refused) {
        // Whether the receiver's close or the sender's came first.
        note_failed_listing(l.endpoint);
        log(log_level::warning, "disconnected from %s: %s", peer.c_str(), end_cause_text(end_cause::other_name));
        pause = pause_after_refusal_ns;
    } else if (was_greeted) {
        // A connection the receiver still wanted: whatever ended it is worth a warning.
        log(log_level::warning, "disconnected from %s: %s%s%s%s", peer.c_str(), end_cause_text(cause),
            error != 0 ? " (" : "", error != 0 ? why : "", error != 0 ? ")" : "");
    } else if (cause == end_cause::not_greeted) {
        // A stopped or hung sender whose kernel still completes the handshake, or a listing out of
        // date whose port another program holds now: as good as a refusal.
        note_failed_listing(l.endpoint);
        log(log_level::warning,
            "%s took the connection but did not greet this receiver in %lld s (a sender that stopped or hangs, or "
            "another program at a listing out of date): trying %s",
            peer.c_str(), static_cast<long long>(greeting_deadline_ns / 1'000'000'000),
            source_name_.empty() ? "again" : "the name's other listings first");
        if (apply_failover()) pause = pause_while_failed_over_ns;
    } else if (cause == end_cause::sender_ended || cause == end_cause::write_failed) {
        // Its close, or its reset under the receiver's version element.
        log(log_level::warning,
            "%s closed the connection before it greeted this receiver (a sender that already holds "
            "qel.send.max_connections_per_address connections from this address resets further ones): trying "
            "again in %lld s",
            peer.c_str(), refusal_pause_s);
        pause = pause_after_refusal_ns;
    } else {
        // The receiver itself ended it while the sender was greeting: nothing to blame the sender for.
        log(log_level::warning, "the connection to %s ended before the sender greeted: %s%s%s%s: trying again in %lld s",
            peer.c_str(), end_cause_text(cause), error != 0 ? " (" : "", error != 0 ? why : "", error != 0 ? ")" : "",
            refusal_pause_s);
        pause = pause_after_refusal_ns;
    }
    forget_address();
    close_connection(l.current);
    qel::lib::fault_point("recv.link_end");
    if (was_greeted) on_connection_state(false);
    l.phase = link_phase::connecting;
    l.timers.arm(link_timer::reconnect, monotonic_now_ns() + pause);
}

void receiver::note_failed_listing(const std::string& endpoint) {
    if (source_name_.empty() || !context_.has_finder()) return;
    const std::int64_t now = monotonic_now_ns();
    auto known = std::find_if(failed_listings_.begin(), failed_listings_.end(),
                              [&](const auto& entry) { return entry.first == endpoint; });
    if (known != failed_listings_.end())
        known->second = now;
    else
        failed_listings_.emplace_back(endpoint, now);
}

void receiver::choose_listing() {
    const std::int64_t now = monotonic_now_ns();
    std::erase_if(failed_listings_, [&](const auto& entry) { return now - entry.second > refusal_memory_ns; });
    const auto refused_at = [&](const std::string& endpoint) -> std::int64_t {
        for (const auto& [where, when] : failed_listings_)
            if (where == endpoint) return when;
        return 0;
    };
    // Never failed first, in the listing order; then the one that failed longest ago.
    bool found = false;
    std::uint32_t best_address = 0;
    std::uint16_t best_port = 0;
    std::int64_t best_refused = 0;
    for (const ::source_record& listing : context_.lookup_sources(source_name_)) {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        if (!read_endpoint(listing.url_address, address, port)) continue;
        const std::int64_t refused = refused_at(endpoint_text(address, port));
        if (!found || refused < best_refused) {
            found = true;
            best_address = address;
            best_port = port;
            best_refused = refused;
        }
        if (refused == 0) break;
    }
    if (found) set_source(best_address, best_port);
}

void receiver::forget_address() {
    if (!context_.has_finder() || source_name_.empty()) return;
    std::lock_guard lock(address_lock_);
    source_address_ = 0;
    source_port_ = 0;
    address_text_.clear();
}

void receiver::close_connection(std::unique_ptr<connection>& current) {
    if (!current) return;
    current->close();
    current.reset();
}

bool receiver::read_endpoint(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
    address = 0;
    port = 0;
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
    // Port 0 is no port a connection can be made to: such a listing is no endpoint at all, or it
    // would be chosen again and again, never failing, and hide the name's other listings.
    if ((!found && !parse_ipv4_port(text, address, port)) || port == 0) {
        address = 0;
        port = 0;
        return false;
    }
    if (address != 0 && ((ntohl(address) >> 24) == 127 || ipv4_is_local(address, local_interfaces())))
        address = htonl(INADDR_LOOPBACK);
    return address != 0;
}

void receiver::parse_address(std::string_view text) {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    read_endpoint(text, address, port);
    set_source(address, port);
}

void receiver::set_source(std::uint32_t address, std::uint16_t port) {
    {
        std::lock_guard lock(streams_lock_);
        slots_->video.multicast_offer = multicast_stream_info{};
        slots_->audio.multicast_offer = multicast_stream_info{};
    }
    std::lock_guard lock(address_lock_);
    source_address_ = address;
    source_port_ = port;
    address_text_ = endpoint_text(address, port);
}

void receiver::record_failover(const std::string& name, const std::string& address) {
    std::lock_guard lock(failover_lock_);
    failover_name_ = name;
    failover_address_ = address;
}

bool receiver::knows_failover_target() {
    std::lock_guard lock(failover_lock_);
    return !failover_address_.empty() || !failover_name_.empty();
}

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
    if (!parse_unicast_target(address, target_address, target_port)) return false;
    if ((ntohl(target_address) >> 24) == 127 || ipv4_is_local(target_address, local_interfaces()))
        target_address = htonl(INADDR_LOOPBACK);
    {
        std::lock_guard lock(address_lock_);
        if (target_address == source_address_ && target_port == source_port_) return false;
    }
    if (!name.empty() && strcasecmp(name.c_str(), source_name_.c_str()) == 0) return false;

    std::unique_lock redirect(redirect_lock_);
    if (nested_) return failover_active_.load();
    nested_ = make_nested(name, address, want_);
    const bool made = nested_ != nullptr;
    redirected_.store(made);
    if (made) {
        failover_active_.store(true);
        log(log_level::info, "%s failing over to %s @ %s", log_name().c_str(), name.c_str(), address.c_str());
    }
    return made;
}

void receiver::clear_failover() {
    if (!failover_active_.load()) return;
    log(log_level::info, "%s back from failover", log_name().c_str());
    set_redirect(std::string(), std::string());
    failover_active_.store(false);
}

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
    request.settings.redirect_depth = redirect_depth_ - 1;
    request.choices = choices;
    try {
        return context_.make_redirect(context_, request);
    } catch (const std::exception& error) {
        log(log_level::warning, "%s: cannot follow the redirect to %s: %s", log_name().c_str(), address.c_str(), error.what());
        return nullptr;
    }
}

void receiver::set_redirect(const std::string& name, const std::string& address) {
    stream_choices choices;
    {
        std::lock_guard lock(switch_lock_);
        switching_ = true;
    }
    // Transports retired by the switch are destroyed with no lock held: declared before the lock.
    adapter_list retired;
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
    abort_capture();
    redirect.lock();
    qel::lib::fault_point("recv.redirect");
    if (nested_) {
        choices = nested_->get_enabled_streams();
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

bool receiver::wait_for_switch() {
    std::unique_lock lock(switch_lock_);
    bool waited = false;
    while (switching_ && !stopping_.load()) {
        waited = true;
        switch_signal_.wait(lock);
    }
    return waited;
}

void receiver::note_routing(const std::string& name, const std::string& address) {
    std::uint32_t target_address;
    std::uint16_t target_port;
    if ((!name.empty() || !address.empty()) && !parse_unicast_target(address, target_address, target_port)) {
        log(log_level::info, "%s: routing to %s ignored: no unicast IPv4 address and port", log_name().c_str(), name.c_str());
        return;
    }
    {
        std::lock_guard lock(failover_lock_);
        routing_pending_ = true;
        routing_name_ = name;
        routing_address_ = address;
        routing_waiting_.store(true);
    }
    wake_link();
}

bool receiver::routing_due(std::int64_t now_ns) {
    if (!routing_waiting_.load()) return false;
    std::lock_guard lock(failover_lock_);
    return routing_pending_ && (last_switch_ns_ == 0 || now_ns - last_switch_ns_ >= redirect_interval_ns);
}

void receiver::run_pending_routing() {
    std::string name, address;
    {
        std::lock_guard lock(failover_lock_);
        if (!routing_pending_) return;
        routing_pending_ = false;
        routing_waiting_.store(false);
        name = std::move(routing_name_);
        address = std::move(routing_address_);
        last_switch_ns_ = monotonic_now_ns();
    }
    if (name.empty() && address.empty())
        log(log_level::info, "%s: routing ended, receiving from its own sender", log_name().c_str());
    else
        log(log_level::info, "%s: routed to %s @ %s", log_name().c_str(), name.c_str(), address.c_str());
    set_redirect(name, address);
}

void receiver::apply_sender_changes() {
    if (metadata_state_.routing_changed()) {
        std::string name, address;
        std::uint32_t ip;
        std::uint16_t port;
        metadata_state_.take_routing(name, address, ip, port);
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
