// The receiver's side of the control connection: reading its messages and
// acting on the library's own elements.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cassert>
#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/receiver_text.h"
#include "lib/threads.h"
#include "lib/xml.h"
#include "network/tcp/message_channel.h"
#include "send/server/connection.h"

namespace qel::reference::send {

namespace {

// Texts of versions above this are from a protocol the sender does not know.
constexpr std::uint16_t max_receiver_metadata_version = 3;

using node = rapidxml::xml_node<char>;

std::string_view name_of(const node& element) { return {element.name(), element.name_size()}; }

std::optional<std::string_view> attribute(const node& element, std::string_view name) {
    for (const auto* a = element.first_attribute(); a != nullptr; a = a->next_attribute())
        if (std::string_view(a->name(), a->name_size()) == name) return std::string_view(a->value(), a->value_size());
    return std::nullopt;
}

// One stream's offers from qel_enabled_streams, kept exclusive in the order
// of preference: multicast, QUIC, multi-TCP, UDP unicast, control connection.
struct stream_offer {
    bool* multicast;
    bool* unicast;
    std::int32_t* unicast_port;
    std::uint32_t* unicast_id;
    bool* tcp;
    std::int32_t* tcp_port;
    bool* quic;
    std::int32_t* quic_port;
    std::uint32_t* quic_id;
};

void read_offers(const node& element, const stream_offer& o, const char* prefix) {
    const std::string p(prefix);
    if (const auto v = attribute(element, p + "_multicast_v2")) *o.multicast = truth_value(*v);
    const auto unicast_port = attribute(element, p + "_unicast_port_v2");
    const auto unicast_id = attribute(element, p + "_unicast_id_v2");
    if (unicast_port && unicast_id) {
        *o.unicast_port = port_value(*unicast_port);
        *o.unicast_id = uint32_value(*unicast_id).value_or(0);
        *o.unicast = *o.unicast_port != 0 && *o.unicast_id != 0;
    }
    if (const auto v = attribute(element, p + "_tcp_port_v1")) {
        *o.tcp_port = port_value(*v);
        *o.tcp = *o.tcp_port != 0;
    }
    const auto quic_port = attribute(element, p + "_quic_port_v1");
    const auto quic_id = attribute(element, p + "_quic_id_v1");
    if (quic_port && quic_id) {
        *o.quic_port = port_value(*quic_port);
        *o.quic_id = uint32_value(*quic_id).value_or(0);
        *o.quic = *o.quic_port != 0 && *o.quic_id != 0;
    }
}

void agree(const stream_offer& o, const send_transports& enabled) {
    *o.multicast = *o.multicast && enabled.multicast;
    *o.quic = *o.quic && enabled.rudp && !*o.multicast;
    *o.tcp = *o.tcp && enabled.tcp && !*o.multicast && !*o.quic;
    *o.unicast = *o.unicast && enabled.unicast && !*o.multicast && !*o.quic && !*o.tcp;
}

std::int32_t flag_delta(bool before, bool now) { return before == now ? 0 : (now ? 1 : -1); }

}  // namespace

// ---- reading ----

void connection::read_loop() {
    set_thread_name("qels:recv");
    const int fd = socket_->fd();
    for (;;) {
        // A receiver has nothing to say that needs more than a small text: the
        // sender's limits refuse anything else before it is allocated, and its
        // budget bounds what all receivers' unfinished texts hold together.
        message_ref message;
        const read_status status =
            fd == -1 ? read_status::closed : read_message(fd, sender_message_limits(), budget_, nullptr, message);
        if (status != read_status::message) {
            socket_->note_end(status == read_status::refused    ? close_cause::receiver_refused
                              : status == read_status::stalled  ? close_cause::receiver_stalled
                              : status == read_status::too_slow ? close_cause::receiver_too_slow
                              : status == read_status::gave_way ? close_cause::receiver_gave_way
                                                                : close_cause::receiver_ended);
            break;
        }
        // The spare byte behind the text holds the NUL that ends it whatever
        // the peer sent, so the parser and the application never read past it.
        std::uint8_t* text = message->payload_data(0);
        if (text == nullptr) break;
        text[message->header().payload_size] = 0;
        if (!message->unscramble()) continue;  // every control message travels scrambled

        bool not_for_application = true;
        if (!on_receiver_xml(*message, not_for_application) && !not_for_application) host_.forward_metadata(*message);
    }
    send_pack(buffer_pack(message_video));
}

// ---- elements ----

bool connection::on_receiver_xml(buffer_item& message, bool& not_for_application) {
    not_for_application = true;
    const buffer_item_header& header = message.header();
    if (header.type != message_metadata || header.version_number() > max_receiver_metadata_version) return false;
    // Parsed in place, unchanged: the reader wrote a NUL after the payload, so
    // a text without one ends there.
    rapidxml::xml_document<char> document;
    char* text = reinterpret_cast<char*>(message.payload_data(0));
    if (text == nullptr || !xml_parse_if_tag(text, document, true)) return false;

    element_effects e;
    std::int32_t video_version = 0;
    {
        std::unique_lock lock(state_mutex_);
        const node* element = document.first_node();
        const std::string_view name = element != nullptr ? name_of(*element) : std::string_view();
        if (!state_.versions_known && !name.empty() && name != "qel_version") {
            state_.versions_known = true;
            e.versions_changed = true;
        }
        const bool ours =
            name == "qel_video" || name == "qel_tally" || name == "qel_enabled_streams" || name == "qel_version";
        if (!ours) {
            // Other texts, the receiver's qel_identify among them, go on to the
            // application side, which keeps the library's own out.
            lock.unlock();
            if (e.versions_changed) host_.update_receiver_versions();
            not_for_application = false;
            return false;
        }
        if (name == "qel_video")
            on_video(*element, e);
        else if (name == "qel_tally")
            on_tally(*element, e);
        else if (name == "qel_enabled_streams")
            on_enabled_streams(*element, e);
        else
            on_version(*element, e);

        if (state_.keyframe_required || e.video_started || e.keyframe_requested) {
            state_.keyframe_required = true;
            if (e.video_started) state_.resend_requested = true;
        }
        video_version = state_.video_version;
    }
    if (e.versions_changed) host_.update_receiver_versions();
    // Reported before the transports are made: a stream is sent from now on, by its transport
    // or, when that cannot be made, by the control connection, and making one can take seconds.
    if (e.counts != std::array<std::int32_t, 6>{}) host_.add_stream_counts(e.counts);
    // Both QUIC streams of a receiver go to one server over one connection: when the handshake
    // for one has just failed, the other's would fail the same way, after as long again.
    std::optional<std::uint16_t> quic_failed_port;
    for (const transport_slot s :
         {slot_video_tcp, slot_audio_tcp, slot_video_udp, slot_audio_udp, slot_video_quic, slot_audio_quic}) {
        const element_effects::slot_change& change = e.slots[s];
        if (change.delta == 0) continue;
        const bool quic = s == slot_video_quic || s == slot_audio_quic;
        if (quic && change.delta > 0 && quic_failed_port == change.port) {
            fall_back(s);
            continue;
        }
        if (!apply_slot_change(s, change) && quic) quic_failed_port = change.port;
    }
    if (e.video_started || e.keyframe_requested) host_.request_resend(*this, video_version);
    if (e.keyframe_forwarded) host_.forward_keyframe_request();
    if (e.program != 0 || e.preview != 0) {
        host_.add_tally(e.program, e.preview);
        host_.send_tally_echo(nullptr);
    }
    not_for_application = false;
    return true;
}

void connection::on_version(const node& element, element_effects& e) {
    assert(state_mutex_.held() && "an element changes the receiver's state under its mutex, effects after");
    receiver_state& s = state_;
    const std::int32_t before[3] = {s.metadata_version, s.video_version, s.audio_version};
    std::int32_t* targets[3] = {&s.metadata_version, &s.video_version, &s.audio_version};
    const char* names[3] = {"text", "video", "audio"};
    for (int i = 0; i < 3; ++i)
        if (const auto v = attribute(element, names[i]))
            if (const auto n = int32_value(*v)) *targets[i] = *n;
    if (const auto sdk = attribute(element, "sdk")) s.sdk_version = sdk_version_value(*sdk);
    if (before[0] != s.metadata_version || before[1] != s.video_version || before[2] != s.audio_version ||
        !s.versions_known)
        e.versions_changed = true;
    s.versions_known = true;
}

void connection::on_tally(const node& element, element_effects& e) {
    assert(state_mutex_.held() && "an element changes the receiver's state under its mutex, effects after");
    receiver_state& s = state_;
    if (const auto v = attribute(element, "on_program")) {
        const bool now = truth_value(*v);
        e.program = flag_delta(s.on_program, now);
        s.on_program = now;
    }
    if (const auto v = attribute(element, "on_preview")) {
        const bool now = truth_value(*v);
        e.preview = flag_delta(s.on_preview, now);
        s.on_preview = now;
    }
}

void connection::on_video(const node& element, element_effects& e) {
    assert(state_mutex_.held() && "an element changes the receiver's state under its mutex, effects after");
    receiver_state& s = state_;
    if (const auto v = attribute(element, "quality")) {
        const auto value = quality_value(*v);
        const std::optional<video_quality> quality =
            value ? std::optional(static_cast<video_quality>(*value)) : std::nullopt;
        if (quality && *quality != s.quality) {
            s.quality = *quality;
            if (s.video_enabled) {
                const int sign = *quality == video_quality::high ? 1 : -1;
                e.counts[count_high_video] += sign;
                e.counts[count_low_video] -= sign;
                if (s.video_multicast) {
                    e.counts[count_high_video_multicast] += sign;
                    e.counts[count_low_video_multicast] -= sign;
                }
                e.video_started = true;
            }
        }
    }
    if (const auto v = attribute(element, "quality_timestamp"))
        if (const auto t = int64_value(*v)) s.quality_timestamp = *t;
    if (attribute(element, "request_keyframe")) {
        if (s.video_enabled)
            e.keyframe_requested = true;
        else
            e.keyframe_forwarded = true;
    }
}

void connection::on_enabled_streams(const node& element, element_effects& e) {
    assert(state_mutex_.held() && "an element changes the receiver's state under its mutex, effects after");
    receiver_state& s = state_;
    send_transports enabled = host_.transport_settings();
    enabled.multicast = enabled.multicast && multicast_offered_.load(std::memory_order_acquire);
    // Turns one stream's transports on (from its offers) or off, noting which
    // slots change; returns the change of its multicast flag.
    const auto switch_stream = [&](bool on, const stream_offer& o, const char* prefix, transport_slot udp,
                                   transport_slot tcp, transport_slot quic) {
        const bool was_multicast = *o.multicast, was_unicast = *o.unicast, was_tcp = *o.tcp, was_quic = *o.quic;
        if (on)
            read_offers(element, o, prefix);
        else
            *o.multicast = *o.unicast = *o.tcp = *o.quic = false;
        agree(o, enabled);
        e.slots[tcp] = {flag_delta(was_tcp, *o.tcp), static_cast<std::uint16_t>(*o.tcp_port), 0};
        e.slots[udp] = {flag_delta(was_unicast, *o.unicast), static_cast<std::uint16_t>(*o.unicast_port),
                        *o.unicast_id};
        e.slots[quic] = {flag_delta(was_quic, *o.quic), static_cast<std::uint16_t>(*o.quic_port), *o.quic_id};
        return flag_delta(was_multicast, *o.multicast);
    };

    if (const auto v = attribute(element, "video"); v && truth_value(*v) != s.video_enabled) {
        s.video_enabled = truth_value(*v);
        const bool low = s.quality == video_quality::low;
        e.counts[low ? count_low_video : count_high_video] += s.video_enabled ? 1 : -1;
        if (s.video_enabled) {
            e.video_started = true;
        } else {
            s.keyframe_required = false;
            s.resend_requested = false;
        }
        const stream_offer offer{&s.video_multicast,  &s.video_unicast,   &s.video_unicast_port,
                                 &s.video_unicast_id, &s.video_tcp,       &s.video_tcp_port,
                                 &s.video_quic,       &s.video_quic_port, &s.video_quic_id};
        e.counts[low ? count_low_video_multicast : count_high_video_multicast] +=
            switch_stream(s.video_enabled, offer, "video", slot_video_udp, slot_video_tcp, slot_video_quic);
    }

    if (const auto v = attribute(element, "audio"); v && truth_value(*v) != s.audio_enabled) {
        s.audio_enabled = truth_value(*v);
        e.counts[count_audio] += s.audio_enabled ? 1 : -1;
        const stream_offer offer{&s.audio_multicast,  &s.audio_unicast,   &s.audio_unicast_port,
                                 &s.audio_unicast_id, &s.audio_tcp,       &s.audio_tcp_port,
                                 &s.audio_quic,       &s.audio_quic_port, &s.audio_quic_id};
        e.counts[count_audio_multicast] +=
            switch_stream(s.audio_enabled, offer, "audio", slot_audio_udp, slot_audio_tcp, slot_audio_quic);
    }

    if (const auto v = attribute(element, "text")) s.metadata_enabled = truth_value(*v);
}

// ---- transport slots ----

std::chrono::microseconds connection::control_round_trip() const {
    const int fd = socket_->fd();
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd == -1 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(info.tcpi_rtt);
}

void connection::fall_back(transport_slot s) {
    std::lock_guard lock(state_mutex_);
    bool* flags[slot_count] = {&state_.audio_unicast, &state_.video_unicast, &state_.audio_tcp,
                               &state_.video_tcp,     &state_.audio_quic,    &state_.video_quic};
    *flags[s] = false;  // the stream stays on the control connection
}

bool connection::apply_slot_change(transport_slot s, const element_effects::slot_change& change) {
    std::unique_ptr<stream_sender> old;
    if (change.delta < 0) {
        {
            std::unique_lock lock(slots_[s].lock);
            old = std::move(slots_[s].sender);
        }
        return true;  // destroyed here, outside the lock
    }
    {
        std::unique_lock lock(slots_[s].lock);
        old = std::move(slots_[s].sender);
    }
    old.reset();

    // Built without the slot's lock: a multi-TCP connect can take its whole
    // time-out, and the send thread must not wait behind it meanwhile (items
    // for the still empty slot are dropped, as after a transport change).
    transport_kind kind = transport_kind::multi_tcp;
    if (s == slot_audio_udp || s == slot_video_udp) kind = transport_kind::udp_unicast;
    if (s == slot_audio_quic || s == slot_video_quic) kind = transport_kind::quic;
    const transport_media media = s == slot_audio_udp || s == slot_audio_tcp || s == slot_audio_quic
                                      ? transport_media::audio
                                      : transport_media::video;
    std::unique_ptr<stream_sender> sender =
        transports_.create(transport_config{kind, peer_address_, change.port, change.id, host_.allowed_adapters(),
                                            local_address_, control_round_trip(), transport_session_, media});
    if (!sender || sender->failed()) {
        fall_back(s);
        return false;
    }
    std::unique_lock lock(slots_[s].lock);
    old = std::move(slots_[s].sender);
    slots_[s].sender = std::move(sender);
    lock.unlock();
    return true;
}

}  // namespace qel::reference::send
