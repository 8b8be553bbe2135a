// The stream request a receiver sends its sender on each of its connections, and the transports
// it opens for it: which streams it wants, and for each wanted media type the local ports and
// stream ids it can take them on, as the transport choice decided (transport_choice.h).
#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <string_view>

#include "lib/clock.h"
#include "lib/log_lines.h"
#include "lib/xml.h"
#include "recv/native/connection.h"
#include "recv/native/receiver.h"
#include "recv/native/transport_slots.h"

namespace qel::reference::recv {

namespace {

// How long the transports of a stream turned off stay open for what the sender still sends on
// them: it reads the request a round trip later, and after any transport it is still making for
// an earlier one (a multi-TCP connect may take 2.5 s).
constexpr auto retired_stream_linger = std::chrono::milliseconds(5000);

// Transport constructors raise on socket failures; a transport that cannot be
// set up is simply not offered.
template <class Make>
std::unique_ptr<tcp_udp_stream> make_adapter(Make&& make) {
    try {
        auto adapter = make();
        if (adapter && !adapter->is_open()) return nullptr;
        return adapter;
    } catch (...) {
        return nullptr;
    }
}

// Only a group address with a port is joined: the offer comes from the peer,
// and anything else would bind arbitrary local ports.
bool joinable_offer(const multicast_stream_info& offer) {
    return offer.address.is_v4() && offer.address.to_v4().is_multicast() && offer.port > 0 && offer.port <= 65535;
}

}  // namespace

receive_transports& receiver::transports() {
    return context_.transports != nullptr ? *context_.transports : network_receive_transports();
}

transport_offer receiver::possible_offer(bool multicast_allowed) {
    const bool local = [this] {
        std::lock_guard lock(address_lock_);
        return source_address_ == htonl(INADDR_LOOPBACK);
    }();
    // A sender on this machine is offered a transport only where its loopback setting says so.
    const auto usable = [local](bool enable, bool loopback) { return enable && (!local || loopback); };
    transport_offer o;
    o.multicast = multicast_allowed;
    o.udp_unicast = usable(transport_settings_.unicast_enable, transport_settings_.unicast_loopback);
    o.multi_tcp = usable(transport_settings_.tcp_enable, transport_settings_.tcp_loopback);
    o.quic = usable(transport_settings_.rudp_enable, transport_settings_.rudp_loopback);
    return o;
}

bool receiver::set_enabled_streams(const std::optional<stream_choices>& choices, bool send_now) {
    // A transport thread being stopped may be on its way into the intake:
    // retired transports are destroyed with no lock held (declared before it).
    adapter_list retired;
    std::unique_lock redirect(redirect_lock_);
    if (choices && nested_) return nested_->set_enabled_streams(*choices);
    return set_enabled_streams_locked(choices, send_now, retired);
}

bool receiver::set_enabled_streams_locked(const std::optional<stream_choices>& choices, bool send_now,
                                          adapter_list& retired) {
    assert(redirect_lock_.held_exclusively() && "the stream choices change only under the exclusive redirect lock");
    bool offer_video = true;
    bool offer_audio = true;
    if (choices) {
        stream_choices next;
        next.video = !settings_.metadata_only && !settings_.audio_only && choices->video;
        next.audio = !settings_.metadata_only && choices->audio;
        next.text = choices->text;
        if (next == want_ && !last_request_text_.empty()) return false;
        last_request_text_.clear();
        offer_video = next.video != want_.video;
        offer_audio = next.audio != want_.audio;
        want_ = next;
        want_video_now_.store(want_.video, std::memory_order_relaxed);
        if (!send_now || !connected_.load()) return true;
    } else {
        last_request_text_.clear();
    }

    std::string request;
    {
        std::lock_guard lock(streams_lock_);
        sender_link& main = *link_.main;
        request = request_text_locked(main, main.offer, offer_video, offer_audio, retired);
    }
    last_request_text_ = request;
    queue_metadata(last_request_text_.c_str(), 0, false, false);
    // The transports of a stream turned off or offered anew stay open until the sender has read
    // the request and stopped sending on them. Whatever the closer cannot take, the caller
    // destroys once it holds no lock.
    closer_.close_later(retired, retired_stream_linger);
    return true;
}

std::string receiver::request_text_locked(sender_link& link, const transport_offer& offer, bool video_anew,
                                          bool audio_anew, adapter_list& retired) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    std::string request = "<qel_enabled_streams video=\"";
    request += want_.video ? "true" : "false";
    request += "\" audio=\"";
    request += want_.audio ? "true" : "false";
    request += "\" text=\"";
    request += want_.text ? "true" : "false";
    request += "\"";
    if (settings_.video_passthrough_level == 0) request += " zpn_skip_block=\"true\" zpn_short_dc=\"true\"";
    transport_offer offered;
    const auto note_offered = [&](const media_slots& slots) {
        offered.multicast = offered.multicast || offer.multicast;
        offered.udp_unicast = offered.udp_unicast || slots.unicast != nullptr;
        offered.multi_tcp = offered.multi_tcp || slots.tcp != nullptr;
        offered.quic = offered.quic || slots.quic != nullptr;
    };
    if (!want_.video) {
        retire_unicast_transports(link.video, retired);
    } else if (video_anew) {
        offer_media(link, offer, media_kind::video, request, retired);
        note_offered(link.video);
    }
    if (!want_.audio) {
        retire_unicast_transports(link.audio, retired);
    } else if (audio_anew) {
        offer_media(link, offer, media_kind::audio, request, retired);
        note_offered(link.audio);
    }
    // A stream turned on after the sender's offer arrived joins its group now.
    open_multicast_locked(link, want_.video && video_anew, want_.audio && audio_anew);
    if ((want_.video && video_anew) || (want_.audio && audio_anew)) {
        // A request that turns a stream on is answered anew: what comes from now on answers it.
        link.requested_ns = monotonic_now_ns();
        link.offered = offered;
    } else if (!want_.video && !want_.audio) {
        link.requested_ns = 0;
        link.offered = transport_offer{};
    }
    request += "/>";
    return request;
}

void receiver::offer_media(sender_link& link, const transport_offer& offer, media_kind kind, std::string& request,
                           adapter_list& retired) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    const bool video = kind == media_kind::video;
    media_slots& slots = video ? link.video : link.audio;
    if (stopping_.load()) return;
    const char* prefix = video ? " video_" : " audio_";
    const std::int32_t spare = video ? video_spare_bytes : 0;
    const std::uint32_t source = [this] {
        std::lock_guard lock(address_lock_);
        return source_address_;
    }();
    auto attribute = [&](const char* name, const std::string& value) {
        request += prefix;
        request += name;
        request += "=\"";
        request += value;
        request += "\"";
    };

    if (offer.multicast) attribute("multicast_v2", "true");

    if (offer.udp_unicast) {
        if (slots.unicast_id_text.empty()) draw_stream_id(kind, slots.unicast_id, slots.unicast_id_text);
        if (!slots.unicast)
            slots.unicast = make_adapter([&] {
                // Its datagrams come from the address this receiver reached the sender at (on this
                // machine, from any of its addresses).
                return tcp_udp_stream::create(recv_transport_type::udp_unicast, &link, slots.unicast_id_text,
                                              asio::ip::address_v4(ntohl(source)), allowed_adapters_, spare,
                                              transports(), video ? stream_media::video : stream_media::audio);
            });
        if (slots.unicast) {
            attribute("unicast_port_v2", std::to_string(slots.unicast->port()));
            attribute("unicast_id_v2", slots.unicast_id_text);
        }
    } else if (slots.unicast) {
        retired.push_back(std::move(slots.unicast));
    }

    if (offer.multi_tcp) {
        if (!slots.tcp)
            slots.tcp = make_adapter([&] {
                // The sender connects to this port from the address this
                // receiver reached it at (on this machine, from 127.0.0.1).
                return tcp_udp_stream::create_tcp(recv_transport_type::multi_tcp, &link,
                                                  asio::ip::address_v4(ntohl(source)), allowed_adapters_, spare,
                                                  transports());
            });
        if (slots.tcp) attribute("tcp_port_v1", std::to_string(slots.tcp->port()));
    } else if (slots.tcp) {
        retired.push_back(std::move(slots.tcp));
    }

    if (offer.quic) {
        // Every QUIC stream the receiver offers anew has an id of its own: the streams of all
        // receivers of the process meet at one QUIC server, routed by their id, and a stream
        // turned off may still be closing under the old one.
        if (!slots.quic) {
            draw_stream_id(kind, slots.quic_id, slots.quic_id_text);
            slots.quic = make_adapter([&] {
                return tcp_udp_stream::create(recv_transport_type::quic, &link, slots.quic_id_text, {},
                                              allowed_adapters_, spare, transports());
            });
        }
        if (slots.quic) {
            attribute("quic_port_v1", std::to_string(slots.quic->port()));
            attribute("quic_id_v1", slots.quic_id_text);
        }
    } else if (slots.quic) {
        retired.push_back(std::move(slots.quic));
    }
}

void receiver::open_multicast_locked(sender_link& link, bool video, bool audio) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    if (!link.offer.multicast || stopping_.load()) return;
    // The groups' datagrams come from the address this receiver reached the sender at, or from
    // another of the sender's (see QEL_multicast::details::source_filter).
    const asio::ip::address sender = [this] {
        std::lock_guard lock(address_lock_);
        return asio::ip::address_v4(ntohl(source_address_));
    }();
    auto join = [&](media_slots& slots, const multicast_stream_info& group, std::int32_t spare, stream_media media) {
        if (slots.multicast || !joinable_offer(group)) return false;
        socket_address address{};
        address.v4.sin_family = AF_INET;
        address.v4.sin_port = htons(static_cast<std::uint16_t>(group.port));
        address.v4.sin_addr.s_addr = htonl(group.address.to_v4().to_uint());
        slots.multicast = make_adapter([&] {
            return tcp_udp_stream::create_multicast(&link, group.id_text, address, sender, spare, transports(), media);
        });
        return slots.multicast != nullptr;
    };
    const bool joined_video = video && join(link.video, video_group_, video_spare_bytes, stream_media::video);
    const bool joined_audio = audio && join(link.audio, audio_group_, 0, stream_media::audio);
    if (joined_video || joined_audio) wake_link();
}

void receiver::update_multicast(const multicast_stream_info& video_low, const multicast_stream_info& video_high,
                                const multicast_stream_info& audio) {
    const multicast_stream_info& video = settings_.lowest_bandwidth ? video_low : video_high;
    const stream_choices wanted = enabled_streams();
    // The groups left are destroyed with no lock held (declared before it): their transport
    // threads may be waiting for the redirect lock, whose writers wait for the streams lock.
    adapter_list retired;
    {
        std::lock_guard lock(streams_lock_);
        const bool video_changed = !same_offer(video_group_, video);
        const bool audio_changed = !same_offer(audio_group_, audio);
        video_group_ = video;
        audio_group_ = audio;
        groups_announced_.store(joinable_offer(video) || joinable_offer(audio));
        for (const auto& link : links_) {
            if (video_changed && link->video.multicast) retired.push_back(std::move(link->video.multicast));
            if (audio_changed && link->audio.multicast) retired.push_back(std::move(link->audio.multicast));
            const sender_link::role role = link->current_role();
            if (role == sender_link::role::main || role == sender_link::role::trial)
                open_multicast_locked(*link, wanted.video, wanted.audio);
        }
    }
    // This may be the thread of one of them (its input's): the closer destroys them.
    closer_.close_later(retired);
    wake_link();
}

void receiver::allow_multicast(bool allowed) {
    const stream_choices wanted = enabled_streams();
    std::lock_guard lock(streams_lock_);
    sender_link& main = *link_.main;
    main.offer.multicast = allowed;
    // The sender greets with its offer at once: the input thread may have read it on the new
    // connection before the connection was known to allow multicast, and it is not sent again.
    open_multicast_locked(main, wanted.video, wanted.audio);
}

void receiver::retire_link_adapters_locked(sender_link& link, adapter_list& retired) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    for (media_slots* slots : {&link.video, &link.audio}) {
        retire_unicast_transports(*slots, retired);
        if (slots->multicast) retired.push_back(std::move(slots->multicast));
        // A link's next role draws ids of its own.
        slots->unicast_id_text.clear();
        slots->unicast_id = 0;
    }
}

void receiver::close_transports() {
    // Destroyed with no lock held (declared before it): a transport's thread may be waiting for
    // the redirect lock, whose writers wait for the streams lock.
    adapter_list retired;
    std::lock_guard lock(streams_lock_);
    for (const auto& link : links_) retire_link_adapters_locked(*link, retired);
}

}  // namespace qel::reference::recv
