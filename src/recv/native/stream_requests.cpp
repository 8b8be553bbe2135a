// The stream request a receiver sends its sender, and the transports it opens
// for it: which streams it wants, and for each wanted media type the local
// ports and stream ids it can take them on.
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
        if (!send_now || !connected_.load()) return true;
    } else {
        last_request_text_.clear();
    }

    std::string request = "<qel_enabled_streams video=\"";
    request += want_.video ? "true" : "false";
    request += "\" audio=\"";
    request += want_.audio ? "true" : "false";
    request += "\" text=\"";
    request += want_.text ? "true" : "false";
    request += "\"";
    if (settings_.video_passthrough_level == 0) request += " zpn_skip_block=\"true\" zpn_short_dc=\"true\"";
    {
        std::lock_guard lock(streams_lock_);
        if (!want_.video)
            retire_unicast_transports(slots_->video, retired);
        else if (offer_video)
            offer_media(media_kind::video, request, retired);
        if (!want_.audio)
            retire_unicast_transports(slots_->audio, retired);
        else if (offer_audio)
            offer_media(media_kind::audio, request, retired);
        // A stream turned on after the sender's offer arrived joins its group now.
        open_multicast(want_.video && offer_video, want_.audio && offer_audio);
        note_unicast_request_locked(want_.video && offer_video, want_.audio && offer_audio);
    }
    request += "/>";
    last_request_text_ = request;
    queue_metadata(last_request_text_.c_str(), 0, false, false);
    // The transports of a stream turned off or offered anew stay open until the sender has read
    // the request and stopped sending on them. Whatever the closer cannot take, the caller
    // destroys once it holds no lock.
    closer_.close_later(retired, retired_stream_linger);
    return true;
}

void receiver::offer_media(media_kind kind, std::string& request, adapter_list& retired) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    const bool video = kind == media_kind::video;
    media_slots& slots = video ? slots_->video : slots_->audio;
    if (stopping_.load()) return;
    const char* prefix = video ? " video_" : " audio_";
    const std::int32_t spare = video ? video_spare_bytes : 0;
    const std::uint32_t source = [this] {
        std::lock_guard lock(address_lock_);
        return source_address_;
    }();
    const bool local = source == htonl(INADDR_LOOPBACK);
    auto usable = [local](bool enable, bool offered, bool loopback) {
        return enable && offered && (!local || loopback);
    };
    auto attribute = [&](const char* name, const std::string& value) {
        request += prefix;
        request += name;
        request += "=\"";
        request += value;
        request += "\"";
    };

    if (offer_.multicast) attribute("multicast_v2", "true");

    if (usable(slots_->unicast_enable, offer_.udp_unicast, slots_->unicast_loopback) &&
        !slots.unicast_id_text.empty()) {
        if (!slots.unicast)
            slots.unicast = make_adapter([&] {
                // Its datagrams come from the address this receiver reached the sender at (on this
                // machine, from any of its addresses).
                return tcp_udp_stream::create(recv_transport_type::udp_unicast, this, slots.unicast_id_text,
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

    if (usable(slots_->tcp_enable, offer_.multi_tcp, slots_->tcp_loopback)) {
        if (!slots.tcp)
            slots.tcp = make_adapter([&] {
                // The sender connects to this port from the address this
                // receiver reached it at (on this machine, from 127.0.0.1).
                return tcp_udp_stream::create_tcp(recv_transport_type::multi_tcp, this,
                                                  asio::ip::address_v4(ntohl(source)), allowed_adapters_, spare,
                                                  transports());
            });
        if (slots.tcp) attribute("tcp_port_v1", std::to_string(slots.tcp->port()));
    } else if (slots.tcp) {
        retired.push_back(std::move(slots.tcp));
    }

    if (usable(slots_->rudp_enable, offer_.quic, slots_->rudp_loopback) && !slots.quic_id_text.empty()) {
        // Every QUIC stream the receiver offers anew has an id of its own: the streams of all
        // receivers of the process meet at one QUIC server, routed by their id, and a stream
        // turned off may still be closing under the old one.
        if (!slots.quic) {
            draw_stream_id(kind, slots.quic_id, slots.quic_id_text);
            slots.quic = make_adapter([&] {
                return tcp_udp_stream::create(recv_transport_type::quic, this, slots.quic_id_text, {},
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

void receiver::open_multicast(bool video, bool audio) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    if (!offer_.multicast || stopping_.load()) return;
    // The groups' datagrams come from the address this receiver reached the sender at, or from
    // another of the sender's (see QEL_multicast::details::source_filter).
    const asio::ip::address sender = [this] {
        std::lock_guard lock(address_lock_);
        return asio::ip::address_v4(ntohl(source_address_));
    }();
    auto join = [this, &sender](media_slots& slots, std::int32_t spare, stream_media media) {
        if (slots.multicast || !joinable_offer(slots.multicast_offer)) return false;
        socket_address group{};
        group.v4.sin_family = AF_INET;
        group.v4.sin_port = htons(static_cast<std::uint16_t>(slots.multicast_offer.port));
        group.v4.sin_addr.s_addr = htonl(slots.multicast_offer.address.to_v4().to_uint());
        slots.multicast = make_adapter([&] {
            return tcp_udp_stream::create_multicast(this, slots.multicast_offer.id_text, group, sender, spare,
                                                    transports(), media);
        });
        return slots.multicast != nullptr;
    };
    const bool joined_video = video && join(slots_->video, video_spare_bytes, stream_media::video);
    const bool joined_audio = audio && join(slots_->audio, 0, stream_media::audio);
    if (joined_video || joined_audio) {
        choice_.groups().note_join();
        // The sender's groups: its answer to the request, whatever else it offered.
        choice_.unicast().note_answer(unicast_watch::answer::transport, monotonic_now_ns());
        wake_link();
    }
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
        auto follow = [&](media_slots& slots, const multicast_stream_info& offer) {
            if (same_offer(slots.multicast_offer, offer)) return;
            slots.multicast_offer = offer;
            if (slots.multicast) retired.push_back(std::move(slots.multicast));
        };
        follow(slots_->video, video);
        follow(slots_->audio, audio);
        open_multicast(wanted.video, wanted.audio);
    }
    // This may be the thread of one of them (its input's): the closer destroys them.
    closer_.close_later(retired);
}

void receiver::allow_multicast(bool allowed) {
    const stream_choices wanted = enabled_streams();
    std::lock_guard lock(streams_lock_);
    offer_.multicast = allowed;
    // The sender greets with its offer at once: the input thread may have read it on the new
    // connection before the connection was known to allow multicast, and it is not sent again.
    open_multicast(wanted.video, wanted.audio);
}

void receiver::retire_multicast_adapters(adapter_list& retired) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    for (media_slots* slots : {&slots_->video, &slots_->audio})
        if (slots->multicast) retired.push_back(std::move(slots->multicast));
}

void receiver::retire_multicast(adapter_list& retired) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    retire_multicast_adapters(retired);
    for (media_slots* slots : {&slots_->video, &slots_->audio}) slots->multicast_offer = multicast_stream_info{};
    offer_.multicast = false;
    // The groups are left; the next connection's offer, the same groups or not, is joined anew.
    metadata_state_.forget_multicast();
}

void receiver::close_transports() {
    // Destroyed with no lock held (declared before it): a transport's thread may be waiting for
    // the redirect lock, whose writers wait for the streams lock.
    adapter_list retired;
    std::lock_guard lock(streams_lock_);
    retire_streams(retired);
    retire_multicast(retired);
}

void receiver::retire_streams(adapter_list& retired) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    retire_unicast_transports(slots_->video, retired);
    retire_unicast_transports(slots_->audio, retired);
    // The connection's transports end; the next one's offer is read from the verdicts again.
    offer_ = unverdicted_offer;
}

}  // namespace qel::reference::recv
