/*
 * Receives one source's stream and hands its frames to the application. Transports deliver
 * messages to intake, which ignores links that are idle or whose sender is not confirmed, updates
 * the link's figures, and passes what the main link brings through show_locked into input_, where
 * the capture calls take it out. Texts go the other way, from send_metadata into outgoing_,
 * guarded by outgoing_lock_. The "qelr:reconn" thread does the slow or blocking work: delivering
 * threads only set flags, queue adapters for it and wake it. While nested_ is set, most public
 * calls go to that handle instead, under redirect_lock_.
 */
#include "recv/native/receiver.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "lib/clock.h"
#include "lib/config_store.h"
#include "lib/stream_ids.h"
#include "lib/threads.h"
#include "lib/xml.h"
#include "network/info_header.h"
#include "network/message_ref.h"
#include "recv/native/connection.h"
#include "recv/native/transport_slots.h"

namespace qel::reference::recv {

namespace {

constexpr const char* platform_name = "LINUX";
constexpr const char* library_version = "5.5.1";
// How old the cached interface list may grow, one nanosecond short of 15 seconds. The test is
// "greater than", so a list exactly 15,000,000,000 ns old is already fetched again.
constexpr std::int64_t interface_cache_ns = 14999999999;

// strncmp stops at the end of a text shorter than the prefix, so nothing is read beyond its
// terminating zero; such a text simply does not match.
bool starts_with(const char* text, std::string_view prefix) {
    return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

const char* truth(bool value) { return value ? "true" : "false"; }

// A text message's payload as the sender wrote it (empty when it has none).
std::string_view payload_text(const buffer_item& message) {
    // Only the first payload part is looked at. The view points into the message and is valid no
    // longer than the message is. It may include a terminating zero, as make_text_message counts
    // one into the payload.
    const std::uint8_t* bytes = message.payload_part_count() > 0 ? message.payload_data(0) : nullptr;
    if (bytes == nullptr) return {};
    return {reinterpret_cast<const char*>(bytes), message.payload_size(0)};
}

// A fresh draw from the system's random device, as the seed of a minimal
// standard generator (never 0, which would stall it).
minstd_generator seeded_generator() {
    std::uint32_t seed = 1;
    try {
        std::random_device device("default");
        seed = device() % 2147483647u;
    } catch (const std::exception&) {
        // Without a random device the monotonic clock supplies the seed. The remainder lies
        // between 0 and 2147483646, and the return below turns the 0 into 1.
        seed = static_cast<std::uint32_t>(monotonic_now_ns() % 2147483647);
    }
    return minstd_generator(seed == 0 ? 1 : seed);
}

}  // namespace

// ---- construction ----

receiver::receiver(const recv_settings& settings, std::string display_name, recv_context& context,
                   const stream_choices& choices)
    : context_(context),
      source_name_(settings.source_name),
      display_name_(std::move(display_name)),
      settings_(settings),
      redirect_depth_(std::min(settings.redirect_depth, max_redirect_depth)),
      parent_(settings.parent),
      metadata_state_(std::min(settings.redirect_depth, max_redirect_depth)) {
    // The store may be null; the getters are static and take the pointer, so the same calls serve
    // with or without a configuration.
    const config_store* store = context_.config.get();
    transport_settings_.unicast_enable = config_store::get_bool(store, "qel.unicast.recv.enable");
    transport_settings_.unicast_loopback = config_store::get_bool(store, "qel.unicast.recv.loopback");
    transport_settings_.tcp_enable = config_store::get_bool(store, "qel.tcp.recv.enable");
    transport_settings_.tcp_loopback = config_store::get_bool(store, "qel.tcp.recv.loopback");
    // RUDP is the one transport that needs two conditions: its key must be on and must also count
    // as usable.
    transport_settings_.rudp_enable =
        config_store::get_bool(store, "qel.rudp.recv.enable") && config_key_usable("qel.rudp.recv.enable");
    transport_settings_.rudp_loopback = config_store::get_bool(store, "qel.rudp.recv.loopback");
    // links_ owns the links for the receiver's whole life. link_.main only borrows one of them, so
    // it must not outlive or delete its target.
    for (auto& l : links_) l = std::make_unique<sender_link>(*this);
    link_.main = links_[0].get();

    char version[128];
    std::snprintf(version, sizeof version,
                  "<qel_version text=\"%d\" video=\"%d\" audio=\"%d\" sdk=\"%s\" platform=\"%s\"/>", protocol_version,
                  video_version, audio_version, library_version, platform_name);
    version_text_ = version;

    input_settings in;
    in.color_no_alpha = settings.color_no_alpha;
    in.color_with_alpha = settings.color_with_alpha;
    in.keep_separate_fields = settings.keep_separate_fields;
    in.progressive_only = settings.progressive_only;
    in.video_passthrough_level = settings.video_passthrough_level;
    in.audio_passthrough_level = settings.audio_passthrough_level;
    input_ = std::make_unique<input>(*this, metadata_state_, context_.video_allocator, context_.audio_allocator, in);

    // With metadata or audio only there is no picture to choose a quality for, so the text stays
    // empty.
    if (!settings.metadata_only && !settings.audio_only)
        quality_text_ = settings.lowest_bandwidth ? "<qel_video quality=\"low\"/>" : "<qel_video quality=\"high\"/>";

    id_generator_ = seeded_generator();
    // Receivers that took their verdicts together try again apart.
    choice_.seed(seeded_generator()());

    // The name a sender gives is checked only by a receiver that has no parent, was given a source
    // name and has a finder. A receiver made from a bare address accepts whoever answers there.
    checks_name_ = parent_ == nullptr && !source_name_.empty() && context_.has_finder();
    allowed_adapters_ =
        filter_local_addresses(parse_subnet_list(config_store::get_string(store, "qel.adapters.allowed")));
    parse_address(settings.url_address);
    // tally_text_ is still empty here, so this call builds the text although neither flag changes.
    // connection_texts and on_connection_state can then count on there being one.
    set_tally(false, false);
    set_enabled_streams(choices, false);

    // A pass that fails is abandoned inside the thread; this catches what escapes the loop, after
    // which the receiver stays disconnected.
    reconnect_ = qel::lib::start_thread(
        "qelr:reconn", [this] { reconnect_thread(); }, [this] { connected_.store(false); });
}

// Video puts 0 into the id and other kinds put 1, so the two streams of one receiver differ in
// their input. The object's address goes in as well, which tells apart two receivers living in one
// process under the same names.
void receiver::draw_stream_id(media_kind kind, std::uint32_t& id, std::string& text) {
    const void* self = this;
    id = make_stream_id(id_generator_, source_name_, display_name_, kind == media_kind::video ? 0 : 1, 2, &self,
                        sizeof self);
    text = std::to_string(id);
}

// The order matters: first the stop flag and the wake-ups, then the join, then the transports, and
// the input only when nothing can deliver into it any more. Releasing input_ earlier would leave
// intake pushing into a destroyed object.
receiver::~receiver() {
    stopping_.store(true);
    clear_outgoing_and_wake();
    {
        // Notifying under switch_lock_ closes a gap: a waiter that tested stopping_ under this
        // lock just before it was set is already waiting, and so gets the signal.
        std::lock_guard lock(switch_lock_);
        switch_signal_.notify_all();
    }
    if (reconnect_.joinable()) reconnect_.join();
    // The metadata thread may have joined a multicast group after the
    // reconnect thread closed everything; nothing opens once stopping is set.
    close_transports();
    // Adapters still closing deliver into the input until they are gone.
    closer_.finish();
    // Adapters retired by arriving data after the thread's last pass.
    reap();
    input_.reset();
    std::unique_ptr<redirect_handle> nested;
    {
        std::unique_lock redirect(redirect_lock_);
        // The handle is moved out under the lock and destroyed after it. Destroying it inside
        // could block for ever if work it has to wait for is itself asking for redirect_lock_, as
        // send_metadata does.
        nested = std::move(nested_);
        redirected_.store(false);
    }
    nested.reset();
    std::lock_guard lock(outgoing_lock_);
    drain_outgoing();
}

// Takes a printf format and matching arguments. Without a logger the line is dropped before the
// arguments are touched.
void receiver::log(log_level level, const char* format, ...) {
    if (!context_.logger) return;
    va_list args;
    va_start(args, format);
    context_.logger->vlog(level, format, args);
    va_end(args);
}

void receiver::log_line(log_level level, const char* format, ...) {
    if (!context_.logger) return;
    va_list args;
    va_start(args, format);
    context_.logger->vlog(level, format, args, true);
    va_end(args);
}

std::string receiver::source_name() { return log_name(); }

std::string receiver::log_name() {
    if (!source_name_.empty()) return source_name_;
    return address_text();
}

// Gives "Name @ endpoint" for a named source and the bare endpoint otherwise, so that a log line
// tells which of several senders of a name is meant.
std::string receiver::peer_label() const {
    if (source_name_.empty()) return link_.endpoint;
    return source_name_ + " @ " + link_.endpoint;
}

std::string receiver::address_text() {
    std::lock_guard lock(address_lock_);
    return address_text_;
}

std::string receiver::last_request_text() {
    std::shared_lock redirect(redirect_lock_);
    return last_request_text_;
}

stream_choices receiver::enabled_streams() {
    std::shared_lock redirect(redirect_lock_);
    return want_;
}

// The lock is held during the lookup too, so callers that arrive together wait for one refresh and
// share its result. A refresh time of 0 means that nothing was fetched yet.
std::vector<interface_record> receiver::local_interfaces() {
    std::lock_guard lock(interface_lock_);
    const std::int64_t now = monotonic_now_ns();
    if (interfaces_refreshed_ns_ == 0 || now - interfaces_refreshed_ns_ > interface_cache_ns) {
        interfaces_refreshed_ns_ = now;
        cached_interfaces_ = get_local_interfaces(false);
    }
    return cached_interfaces_;
}

// ---- metadata to the sender ----

bool receiver::queue_metadata(const char* text, std::int64_t timecode, bool from_application, bool first_version) {
    if (text == nullptr || *text == '\0' || stopping_.load() || !connected_.load()) return false;
    // Quality and stream choice are the receiver's own to send, so an application's text for them
    // is accepted and dropped. The blank at the end of the prefix matters: without it
    // "<qel_video_codec " would match here and never reach its own branch.
    if (from_application && (starts_with(text, "<qel_video ") || starts_with(text, "<qel_enabled_streams ")))
        return true;
    // The codec choice is meant for the local decoder and is not sent. The preference starts at 4;
    // "software" adds 2 and "hardware" adds 1, so a type naming only hardware gives 5, only
    // software 6 and both 7. A text without a type leaves the decoder as it was.
    if (starts_with(text, "<qel_video_codec ")) {
        std::string copy(text);
        rapidxml::xml_document<char> document;
        if (xml_parse_string_if_tag(copy, document, false)) {
            const auto* root = document.first_node();
            const auto* type = root != nullptr ? root->first_attribute("type") : nullptr;
            if (type != nullptr) {
                const std::string_view value(type->value(), type->value_size());
                std::uint64_t preference = 4;
                if (value.find("software") != std::string_view::npos) preference += 2;
                if (value.find("hardware") != std::string_view::npos) preference += 1;
                input_->set_decoder_preference(preference);
            }
        }
        return true;
    }

    const std::uint16_t version = first_version ? 1 : text_version();
    message_ref message = make_text_message(text, timecode, version);
    if (!message) return false;
    {
        // Checked again where it changes: a text of a connection that ended is never queued for
        // the next.
        std::lock_guard lock(outgoing_lock_);
        if (!connected_.load()) return false;
        // A full queue refuses the new text and keeps those already waiting, so their order stays
        // intact.
        if (outgoing_.size() >= outgoing_limit) return false;
        outgoing_.push_back(std::move(message));
    }
    outgoing_signal_.notify_all();
    return true;
}

// Returns an empty reference when the text is too long or memory runs out. The length counts the
// terminating zero, which is sent too: "<a/>" makes a payload of 5 bytes, and the longest text
// that fits has max_control_text - 1 characters.
message_ref receiver::make_text_message(const char* text, std::int64_t timecode, std::uint16_t version) {
    const std::size_t length = std::strlen(text) + 1;
    if (length > max_control_text) return {};
    message_ref message = message_ref::adopt(
        buffer_item::make(message_metadata, version, metadata_info_size, static_cast<std::uint32_t>(length), 0, true));
    if (!message) return {};
    std::uint8_t* payload = message->set_payload_size(static_cast<std::uint32_t>(length));
    if (payload == nullptr) return {};
    std::memcpy(payload, text, length);
    write_metadata_info(message->info_data(), message->info_size(), timecode);
    return message;
}

// While a nested handle exists the text goes to its connection, not this one's. The shared lock is
// held during that call so the handle cannot be replaced under it. A suspended receiver refuses
// the text instead of queuing it for a connection that is on its way out or in.
bool receiver::send_metadata(const char* text, std::int64_t timecode, bool from_application, bool first_version) {
    if (text == nullptr || *text == '\0') return false;
    bool suspended;
    {
        std::shared_lock redirect(redirect_lock_);
        if (nested_) return nested_->send_metadata(text, timecode, from_application);
        suspended = forwarding_suspended_;
    }
    if (suspended) return false;
    return queue_metadata(text, timecode, from_application, first_version);
}

void receiver::drain_outgoing() { outgoing_.clear(); }

// The flag is set before the wake-up, so the woken thread finds it. The connection is not closed
// here, as the caller may be one of the threads that closing has to wait for.
void receiver::drop_connection() {
    drop_requested_.store(true);
    wake_link();
}

// link_woken_ is set under the lock that guards the queue, so a waiter testing it there cannot
// miss the wake-up between its test and its wait. Texts still queued belong to the old connection
// and are discarded.
void receiver::clear_outgoing_and_wake() {
    {
        std::lock_guard lock(outgoing_lock_);
        drain_outgoing();
        link_woken_ = true;
    }
    outgoing_signal_.notify_all();
}

// The text is rebuilt and sent only on a change. The result of sending is not needed: the text is
// kept and goes out again when a connection comes up. Holding tally_lock_ over the send keeps the
// texts of two callers in the order in which they were stored.
bool receiver::set_tally(bool on_program, bool on_preview) {
    std::lock_guard lock(tally_lock_);
    if (on_program != on_program_.load() || on_preview != on_preview_.load() || tally_text_.empty()) {
        char text[256];
        std::snprintf(text, sizeof text, "<qel_tally on_program=\"%s\" on_preview=\"%s\"/>", truth(on_program),
                      truth(on_preview));
        tally_text_ = text;
        send_metadata(tally_text_.c_str(), 0, false, false);
    }
    on_program_.store(on_program);
    on_preview_.store(on_preview);
    return true;
}

// Sends the text on the present connection and keeps it for later ones. Quality and stream choice
// are refused here as well, since a stored copy would be repeated with each connection and
// contradict the receiver's own.
void receiver::add_connection_metadata(const char* text) {
    if (text == nullptr || *text == '\0') return;
    if (starts_with(text, "<qel_video ") || starts_with(text, "<qel_enabled_streams ")) return;
    // Held over both steps, so that another holder of greeting_lock_ sees the text either neither
    // sent nor stored, or both. It is taken before the other locks, and the order has to stay that
    // way.
    std::lock_guard greeting(greeting_lock_);
    send_metadata(text, 0, false, false);
    std::lock_guard lock(connection_metadata_lock_);
    connection_metadata_.emplace_back(text);
}

void receiver::clear_connection_metadata() {
    std::lock_guard lock(connection_metadata_lock_);
    connection_metadata_.clear();
}

// The tally comes first, then the stored texts in the order they were added. Each list is copied
// under its own lock, so the caller can send them without holding either.
std::vector<std::string> receiver::connection_texts() {
    std::vector<std::string> texts;
    {
        std::lock_guard lock(tally_lock_);
        texts.push_back(tally_text_);
    }
    std::lock_guard lock(connection_metadata_lock_);
    texts.insert(texts.end(), connection_metadata_.begin(), connection_metadata_.end());
    return texts;
}

// A nested receiver reports to its parent, because the tally and the texts the application set are
// kept there. The parent's send_metadata then leads them back down to the nested connection. A
// lost connection needs nothing here.
void receiver::on_connection_state(bool connected) {
    if (parent_ != nullptr) {
        parent_->on_connection_state(connected);
        return;
    }
    if (!connected) return;
    {
        std::lock_guard lock(tally_lock_);
        send_metadata(tally_text_.c_str(), 0, false, false);
    }
    std::lock_guard lock(connection_metadata_lock_);
    for (const auto& text : connection_metadata_) send_metadata(text.c_str(), 0, false, false);
}

// ---- intake ----

namespace {

// The sender's timestamp of a video or audio message (100 ns units; no_timestamp when its info
// header does not read), and for video the stream's frame period (ns; left as it is when the
// message does not say).
std::int64_t media_timestamp(const buffer_item& message, std::int64_t* frame_period_ns = nullptr) {
    // The type decides which info header is read, and other types have no media timestamp. A
    // header that does not read also ends in no_timestamp at the bottom.
    const buffer_item_header header = message.header();
    if (header.type == message_video) {
        video_info info;
        if (read_video_info(message.info_data(), message.info_size(), header.version_number(), 0, info)) {
            // The period is the inverse of the rate: 30000/1001 gives 1,000,000,000 * 1001 / 30000
            // = 33,366,666 ns. Both parts must be positive, which also rules out a division by
            // zero.
            if (frame_period_ns != nullptr && info.frame_rate_n > 0 && info.frame_rate_d > 0)
                *frame_period_ns = static_cast<std::int64_t>(1'000'000'000LL) * info.frame_rate_d / info.frame_rate_n;
            return info.timestamp;
        }
    } else if (header.type == message_audio) {
        audio_info info;
        if (read_audio_info(message.info_data(), message.info_size(), header.version_number(), 0, info))
            return info.timestamp;
    }
    return sender_link::no_timestamp;
}

// Raises `newest` to `value` when that is newer; true when it did.
bool raise(std::atomic<std::int64_t>& newest, std::int64_t value) {
    std::int64_t seen = newest.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into `seen`, so the loop ends as soon as another
    // thread has stored something as new or newer. An equal value returns false.
    while (value > seen)
        if (newest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) return true;
    return false;
}

}  // namespace

// Tells whether a message may count, and settles the link's greeting on the way. Once settled, the
// stored state answers for each later message. Until then only the control connection can settle
// it, since the greeting arrives there.
bool receiver::from_greeted_sender(sender_link& from, const buffer_item& message, recv_transport_type kind) {
    const greeting_state state = from.greeting.load();
    if (state != greeting_state::awaiting) return state == greeting_state::confirmed;
    // Media that raced ahead of the greeting on another transport are dropped; the stream goes
    // on from the next key frame.
    if (kind != recv_transport_type::single_tcp) return false;
    bool greeted = true;
    if (checks_name_) {
        // A sender's greeting is its version element, then its identify element: anything else
        // first is no sender that can answer for the name.
        const std::optional<std::string> identity = sender_identity(message);
        if (!identity) {
            // The version element is let through but settles nothing: the state stays awaiting,
            // and the identify element that follows decides.
            if (message.header().type == message_metadata && payload_text(message).starts_with("<qel_version"))
                return true;
            greeted = false;
        } else {
            // Names are compared without regard to case, so "STUDIO (Cam)" answers for "Studio
            // (cam)".
            greeted = strcasecmp(identity->c_str(), source_name_.c_str()) == 0;
        }
    }
    greeting_state expected = greeting_state::awaiting;
    // Two threads may get here together, and only the one that moves the state out of awaiting
    // acts on it. The other finds the settled state in `expected` and returns that verdict, so the
    // wake-up or drop happens once.
    if (!from.greeting.compare_exchange_strong(expected, greeted ? greeting_state::confirmed : greeting_state::refused))
        return expected == greeting_state::confirmed;
    // "qelr:reconn" greets back, or ends the connection and logs why, then looks the name up again.
    if (greeted || from.current_role() != sender_link::role::main)
        wake_link();
    else
        drop_connection();
    return greeted;
}

// Runs on the transports' threads, several at once, so the link's figures are atomics and nothing
// here joins a thread. A null message means that the connection ended.
void receiver::intake(sender_link& from, buffer_item* message, recv_transport_type kind) {
    // The role is read once, so one message is handled under one role throughout, even if another
    // thread promotes or retires the link meanwhile.
    const sender_link::role role = from.current_role();
    if (role == sender_link::role::idle) return;
    if (message == nullptr) {
        // The link's connection is gone: "qelr:reconn" ends it. Only the main one's tells the input.
        if (role == sender_link::role::main && !input_->push(nullptr)) clear_outgoing_and_wake();
        wake_link();
        return;
    }
    // A link that gave the picture up (its connection closed, its adapters muted) counts for nothing.
    if (role == sender_link::role::leaving) return;
    if (!from_greeted_sender(from, *message, kind)) return;
    const std::uint16_t type = message->header().type;
    const std::int64_t now = monotonic_now_ns();
    from.last_message_ns.store(now, std::memory_order_relaxed);
    const bool media = type == message_video || type == message_audio;
    adapter_list retired;
    std::int64_t frame_period = 0;
    const std::int64_t timestamp = media ? media_timestamp(*message, &frame_period) : sender_link::no_timestamp;
    if (media) {
        const path by = path_of(kind);
        from.media_by[static_cast<std::size_t>(by)].fetch_add(1, std::memory_order_relaxed);
        // Noted before "qelr:reconn" is woken for it, so that it settles what it was woken for.
        from.last_media_ns.store(now, std::memory_order_relaxed);
        // Counts the time slices in which media came, not the messages: arrivals in slices 7, 7, 8
        // and 10 raise the counter by one each for 7, 8 and 10. Long runs of media and short
        // bursts can thus be told apart.
        const std::int64_t quarter = now / loss_window::bucket_ns;
        if (from.last_quarter.exchange(quarter, std::memory_order_relaxed) != quarter)
            from.media_quarters.fetch_add(1, std::memory_order_relaxed);
        if (kind == recv_transport_type::single_tcp && type == message_video && timestamp != sender_link::no_timestamp) {
            // What the control connection carries of the stream (a path short of room says how much).
            const std::int64_t pictures = from.control_pictures.fetch_add(1, std::memory_order_relaxed);
            const std::int64_t bytes = from.control_bytes.load(std::memory_order_relaxed);
            if (pictures == 0) from.first_control_picture_ns.store(now, std::memory_order_relaxed);
            // At most once a second the recent mark moves to the older one and a new one is taken.
            // Two marks taken this way lie at least a second apart, so a rate worked out from the
            // older one does not rest on a few messages. The marks hold the totals before this
            // picture, which is why its bytes are added only afterwards.
            if (now - from.recent_mark.at_ns.load(std::memory_order_relaxed) >= 1'000'000'000) {
                const auto keep = [](std::atomic<std::int64_t>& older, const std::atomic<std::int64_t>& recent) {
                    older.store(recent.load(std::memory_order_relaxed), std::memory_order_relaxed);
                };
                keep(from.older_mark.at_ns, from.recent_mark.at_ns);
                keep(from.older_mark.pictures, from.recent_mark.pictures);
                keep(from.older_mark.bytes, from.recent_mark.bytes);
                from.recent_mark.at_ns.store(now, std::memory_order_relaxed);
                from.recent_mark.pictures.store(pictures, std::memory_order_relaxed);
                from.recent_mark.bytes.store(bytes, std::memory_order_relaxed);
            }
            from.control_bytes.fetch_add(static_cast<std::int64_t>(message->header().total_size()), std::memory_order_relaxed);
            if (frame_period > 0) from.frame_period_ns.store(frame_period, std::memory_order_relaxed);
        }
        if (kind == recv_transport_type::single_tcp) {
            const std::int64_t before = from.last_control_media_ns.exchange(now, std::memory_order_relaxed);
            // A gap of half a second or more between two media messages is noted as a stall. The
            // first message has no predecessor (0) and so cannot count as one.
            if (before != 0 && now - before >= 500'000'000) from.control_stall_ns.store(now, std::memory_order_relaxed);
            // How far behind the sender's clock the control connection brings the stream: a path
            // that carries less than the stream needs falls further behind with every message.
            if (timestamp != sender_link::no_timestamp) {
                // The clock is brought to the sender's 100 ns units. The two clocks need not share
                // a zero, so a single lag says nothing; its rise above the least one does. A least
                // lag of 5,000 and a latest of 205,000 mean 200,000 units, or 20 ms further
                // behind.
                const std::int64_t lag = now / 100 - timestamp;
                from.latest_lag.store(lag, std::memory_order_relaxed);
                std::int64_t least = from.least_lag.load(std::memory_order_relaxed);
                while (lag < least && !from.least_lag.compare_exchange_weak(least, lag, std::memory_order_relaxed)) {}
            }
        }
        std::atomic<std::int64_t>& newest = type == message_video ? from.newest_video_ts : from.newest_audio_ts;
        // Video and audio are compared separately, as their timestamps interleave. A message with
        // the same timestamp as the newest counts as out of order too.
        if (!raise(newest, timestamp)) from.out_of_order.fetch_add(1, std::memory_order_relaxed);
        if (role == sender_link::role::trial) {
            // On trial, only media newer than the bar show that the link brings something new;
            // without a bar all of it does. The first such message wakes "qelr:reconn", and later
            // ones are just counted.
            const std::int64_t bar =
                (type == message_video ? from.video_bar_ : from.audio_bar_).load(std::memory_order_relaxed);
            if (bar == sender_link::no_timestamp || timestamp > bar) {
                if (from.fresh.fetch_add(1, std::memory_order_relaxed) == 0) {
                    from.first_fresh_ns.store(now, std::memory_order_relaxed);
                    wake_link();
                }
            }
        }
        // The transport that carries the stream: once a few video messages in a row came by it
        // (audio for a stream without video), so that one still on its way by the last transport
        // as the sender moves to the next does not count.
        const bool counts_for_carrier = type == message_video || !want_video_now_.load(std::memory_order_relaxed);
        if (counts_for_carrier) {
            const int k = static_cast<int>(kind);
            int run = 1;
            // A message by another transport starts the run again at 1: arrivals by A, A, B, A
            // give runs of 1, 2, 1, 1. The carrier changes, and the thread is woken, only when a
            // run is long enough and names a new transport.
            if (from.run_by.exchange(k, std::memory_order_relaxed) == k)
                run = from.run.fetch_add(1, std::memory_order_relaxed) + 1;
            else
                from.run.store(1, std::memory_order_relaxed);
            if (run >= video_run_to_say && from.carrier.exchange(k, std::memory_order_relaxed) != k) wake_link();
        }
        if (!from.media_arrived.exchange(true)) wake_link();
        if (type == message_video && role == sender_link::role::main) from.loss.settle(now + loss_window::window_ns);
        // Delivery does not wait for this lock. If another thread is busy with the slots, nothing
        // is retired now, and a later message tries again.
        std::unique_lock lock(streams_lock_, std::try_to_lock);
        if (lock.owns_lock()) {
            media_slots& slots = type == message_video ? from.video : from.audio;
            // The sender takes the first transport of its order that a request offers: media by
            // one tell that those after it are not the stream's. Media by one further down the
            // order tell nothing of those before it: they may be what the sender still sent by the
            // last request's transport.
            auto retire = [&](std::unique_ptr<tcp_udp_stream>& slot, recv_transport_type own) {
                if (slot && before(path_of(kind), path_of(own))) {
                    // It is not the stream's transport: nothing more of it counts.
                    slot->mute();
                    retired.push_back(std::move(slot));
                }
            };
            retire(slots.multicast, recv_transport_type::udp_multicast);
            retire(slots.unicast, recv_transport_type::udp_unicast);
            retire(slots.tcp, recv_transport_type::multi_tcp);
            retire(slots.quic, recv_transport_type::quic);
        }
    }
    if (role == sender_link::role::main) {
        bool shown = false;
        bool pushed = true;
        {
            // One lock spans the decision and the push. Otherwise two transports' threads could
            // have their messages admitted in one order and pushed in the other.
            std::lock_guard order(order_lock_);
            shown = show_locked(*message, kind, timestamp, now);
            if (shown) pushed = input_->push(message);
        }
        if (!pushed) clear_outgoing_and_wake();
        // The exchange stands last in the condition, so the flag is used up only by media that
        // really was shown over the control connection, and the line is logged once.
        if (shown && media && kind == recv_transport_type::single_tcp && !single_tcp_logged_.exchange(true))
            log(log_level::info, "%s receiving via single-TCP", log_name().c_str());
    }
    if (retired.empty()) return;
    // Destroying an adapter joins its transport's threads; this may be one of
    // them, so "qelr:reconn" does it.
    {
        std::lock_guard lock(reaper_lock_);
        for (auto& adapter : retired) reaped_.push_back(std::move(adapter));
        // The flag is raised under reaper_lock_ together with the list, as reap clears both
        // together; it cannot be lowered while an adapter is still waiting.
        reap_pending_.store(true);
    }
    { std::lock_guard lock(outgoing_lock_); }
    // outgoing_lock_ was taken and released just before this. A waiter that tests reap_pending_
    // under that lock has therefore either seen it set or is already waiting, and this signal
    // reaches it.
    outgoing_signal_.notify_all();
}

// The caller must hold order_lock_, which guards both media orders and the shown texts. Only
// admitted media are counted in received_, so a copy that is turned away does not add to its
// transport's total.
bool receiver::show_locked(const buffer_item& message, recv_transport_type kind, std::int64_t timestamp,
                           std::int64_t now_ns) {
    const std::uint16_t type = message.header().type;
    if (type == message_video || type == message_audio) {
        media_order& order = type == message_video ? video_order_ : audio_order_;
        if (!order.admit(timestamp, now_ns)) return false;
        const auto index = static_cast<std::size_t>(kind);
        if (index < std::size(received_)) received_[index].fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Texts are remembered as they are shown: one the old link showed a moment ago, which comes
    // again by the new one, is shown once.
    const std::int64_t promoted = promoted_ns_.load(std::memory_order_acquire);
    const bool overlap = promoted != 0 && now_ns - promoted < promotion_overlap_ns;
    // note stands first so that it runs for each text, also outside the overlap. With the operands
    // swapped, texts shown before a promotion would not be remembered and their repeats would
    // pass.
    return shown_texts_.note(message, now_ns) || !overlap;
}

// Reconnecting to the same endpoint keeps the order, so pictures already shown are not shown
// again.
void receiver::keep_order_for(const std::string& endpoint) {
    std::lock_guard order(order_lock_);
    if (endpoint == order_endpoint_) return;
    // Another sender's clock says nothing of this one's.
    order_endpoint_ = endpoint;
    video_order_.reset();
    audio_order_.reset();
}

void receiver::intake_account(sender_link& from, recv_transport_type kind, stream_media media, std::uint32_t sent,
                              std::uint32_t whole) {
    // Video only: the audio arriving whole must not hide the pictures lost.
    if (media != stream_media::video || from.greeting.load() != greeting_state::confirmed) return;
    if (kind != recv_transport_type::udp_multicast && kind != recv_transport_type::udp_unicast) return;
    const sender_link::role role = from.current_role();
    if (role != sender_link::role::main && role != sender_link::role::trial) return;
    const std::int64_t now = monotonic_now_ns();
    from.account_by.store(static_cast<int>(kind), std::memory_order_relaxed);
    // An account that reports nothing sent does not refresh the time, so last_sent_ns tells when
    // the sender last had video under way on a datagram transport.
    if (sent > 0) from.last_sent_ns.store(now, std::memory_order_relaxed);
    if (from.loss.note(now, sent, whole)) wake_link();
}

// What a failed transport means depends on the link. On the main one the connection ends; on trial
// only the trial fails and the main link goes on. A link that is idle or leaving has nothing left
// to lose.
void receiver::intake_transport_failed(sender_link& from) {
    switch (from.current_role()) {
        case sender_link::role::main:
            drop_connection();
            break;
        case sender_link::role::trial:
            trial_transport_failed_.store(true);
            wake_link();
            break;
        case sender_link::role::idle:
        case sender_link::role::leaving:
            break;
    }
}

std::int64_t receiver::received_over(recv_transport_type kind) const {
    const auto index = static_cast<std::size_t>(kind);
    // A kind beyond the table reads as 0, matching show_locked, which does not count such kinds.
    return index < std::size(received_) ? received_[index].load() : 0;
}

// The list is swapped out under the lock and destroyed outside it. Destroying an adapter joins its
// threads, and one of them may be in intake waiting for reaper_lock_; holding it here would block
// both for ever.
void receiver::reap() {
    adapter_list doomed;
    {
        std::lock_guard lock(reaper_lock_);
        doomed.swap(reaped_);
        reap_pending_.store(false);
    }
    doomed.clear();
}

// ---- forwarded operations ----

namespace {

// Empty text gives null, so the caller cannot tell it from a failed allocation. The copy comes
// from malloc and belongs to the caller, who returns it through free_string.
char* copy_string(const std::string& text) {
    if (text.empty()) return nullptr;
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

// Runs the operation on the nested handle if there is one, on this receiver otherwise. The shared
// lock lasts for the whole operation, so the handle stays alive during it, and calls from several
// threads run side by side. Whoever wants the lock exclusively waits for them to end.
template <class Forward, class Own>
auto receiver::forward(Forward&& to_nested, Own&& own) {
    std::shared_lock redirect(redirect_lock_);
    if (nested_) return to_nested(*nested_);
    return own();
}

// A live connection of its own counts as one and is answered without the lock. Otherwise the
// nested handle's count holds, or 0 without one.
int receiver::get_no_connections() {
    if (connected_.load()) return 1;
    return forward([](redirect_handle& h) { return h.get_no_connections(); }, [] { return 0; });
}

bool receiver::ptz_is_supported() {
    return forward([](redirect_handle& h) { return h.ptz_is_supported(); },
                   [this] { return metadata_state_.ptz_supported(); });
}

bool receiver::kvm_is_supported() {
    return forward([](redirect_handle& h) { return h.kvm_is_supported(); },
                   [this] { return metadata_state_.kvm_supported(); });
}

bool receiver::recording_is_supported() {
    return forward([](redirect_handle& h) { return h.recording_is_supported(); },
                   [this] { return metadata_state_.record_supported(); });
}

bool receiver::recording_is_recording() {
    return forward([](redirect_handle& h) { return h.recording_is_recording(); },
                   [this] { return metadata_state_.recording(); });
}

char* receiver::get_web_control() {
    return forward([](redirect_handle& h) { return h.get_web_control(); },
                   [this] { return copy_string(metadata_state_.web_control()); });
}

char* receiver::recording_get_filename() {
    return forward([](redirect_handle& h) { return h.recording_get_filename(); },
                   [this] { return copy_string(metadata_state_.recording_filename()); });
}

char* receiver::recording_get_error() {
    return forward([](redirect_handle& h) { return h.recording_get_error(); },
                   [this] { return copy_string(metadata_state_.recording_error()); });
}

bool receiver::recording_get_times(recv_recording_times* times) {
    return forward([times](redirect_handle& h) { return h.recording_get_times(times); },
                   [this, times] {
                       // Null is refused only on this branch; with a nested handle the pointer is
                       // passed on as it came.
                       if (times == nullptr) return false;
                       *times = metadata_state_.get_recording_times();
                       return true;
                   });
}

void receiver::free_string(char* text) { std::free(text); }

// Waits up to timeout_ms inside forward, that is with redirect_lock_ held shared. A change of
// nested_ therefore has to wait for the capture to return or be aborted.
recv_frame_type receiver::capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                                     std::uint32_t timeout_ms) {
    return forward([&](redirect_handle& h) { return h.capture_v3(video, audio, metadata, timeout_ms); },
                   [&] { return input_->capture(video, audio, metadata, timeout_ms); });
}

recv_frame_type receiver::capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                                     std::uint32_t timeout_ms) {
    return forward([&](redirect_handle& h) { return h.capture_v2(video, audio, metadata, timeout_ms); },
                   [&] { return input_->capture_v2(video, audio, metadata, timeout_ms); });
}

void receiver::get_performance(recv_performance* total, recv_performance* dropped) {
    forward([&](redirect_handle& h) { h.get_performance(total, dropped); },
            [&] { input_->get_performance(total, dropped); });
}

void receiver::get_queue(recv_queue* queue) {
    forward([&](redirect_handle& h) { h.get_queue(queue); }, [&] { input_->get_queue(queue); });
}

void receiver::abort_capture() {
    // Comes before forward asks for redirect_lock_. A capture waiting in the input holds that lock
    // shared, and a thread wanting it exclusively may hold up new shared holders, so ending the
    // capture first clears the way.
    input_->abort_capture();
    forward([](redirect_handle& h) { h.abort_capture_wait(); }, [] {});
}

// Reads an atomic instead of testing nested_, so it needs no lock and does not wait behind a
// change of the handle.
bool receiver::is_redirected() const { return redirected_.load(); }

}  // namespace qel::reference::recv
