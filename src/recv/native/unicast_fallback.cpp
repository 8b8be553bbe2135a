// The unicast watch's side of a native receiver (unicast_watch.h): the requests and answers it
// notes, its steps on "qelr:reconn", and the fallback to the control connection, with the lines
// that say why.
#include <arpa/inet.h>

#include <cassert>
#include <mutex>

#include "lib/clock.h"
#include "lib/log_lines.h"
#include "recv/native/receiver.h"
#include "recv/native/transport_slots.h"

namespace qel::reference::recv {

namespace {

// The transports a judged request offered, as the log names them.
const char* offered_text(unicast_watch_owner::offer offered) {
    if (offered.multi_tcp && offered.quic) return "UDP unicast, multi-TCP or QUIC";
    if (offered.multi_tcp) return "UDP unicast or multi-TCP";
    if (offered.quic) return "UDP unicast or QUIC";
    return "UDP unicast";
}

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

void receiver::note_unicast_request_locked(bool video_anew, bool audio_anew) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    if (!video_anew && !audio_anew) {
        // The offers of a stream still wanted stand, and so does the wait for their answer; a
        // request that leaves no stream wanted ends it.
        if (!want_.video && !want_.audio) unicast_watch_.note_request(monotonic_now_ns(), false);
        return;
    }
    bool unicast = false;
    bool joined = false;
    unicast_watch_owner::offer offered;
    for (const auto& [anew, slots] : {std::pair{video_anew, &slots_->video}, std::pair{audio_anew, &slots_->audio}}) {
        if (!anew) continue;
        unicast = unicast || slots->unicast != nullptr;
        offered.multi_tcp = offered.multi_tcp || slots->tcp != nullptr;
        offered.quic = offered.quic || slots->quic != nullptr;
        joined = joined || slots->multicast != nullptr;
    }
    // Nothing lies between a sender on this machine and its receiver, and its UDP unicast says no
    // hello; a sender whose groups are joined takes them.
    const bool local = [this] {
        std::lock_guard lock(address_lock_);
        return source_address_ == htonl(INADDR_LOOPBACK);
    }();
    unicast_watch_.note_request(monotonic_now_ns(), unicast && !joined && !local, offered);
}

void receiver::start_unicast_watch() {
    link_state& l = link_;
    l.round_trip_ns = monotonic_now_ns() - l.greeting_sent_ns;
    const bool blocked = unicast_blocked_.contains(l.endpoint);
    {
        std::lock_guard lock(streams_lock_);
        // Whatever a round that raised left of the last connection goes.
        unicast_watch_.stop();
        control_only_ = blocked;
    }
    l.timers.disarm(link_timer::unicast_watch);
    if (blocked)
        log(log_level::info,
            "%s: asking for the control connection alone: nothing this sender sent by another transport reached "
            "this receiver before",
            peer_label().c_str());
}

void receiver::watch_unicast(std::int64_t now_ns) {
    link_state& l = link_;
    unicast_watch_.step(now_ns, l.round_trip_ns);
    if (unicast_watch_.deadline() != 0)
        l.timers.arm(link_timer::unicast_watch, unicast_watch_.deadline());
    else
        l.timers.disarm(link_timer::unicast_watch);
}

void receiver::on_sender_reached(recv_transport_type) {
    if (unicast_watch_.note_answer(unicast_watch::answer::transport, monotonic_now_ns())) wake_link();
}

void receiver::take_control_connection(std::int64_t waited_ns, offer offered) {
    bool multicast = false;
    {
        std::lock_guard lock(streams_lock_);
        control_only_ = true;
        multicast = multicast_allowed_;
    }
    log(log_level::info,
        "%s: nothing the sender sent for the stream request came by %s in %.1f s: asking for the streams by the "
        "control connection",
        peer_label().c_str(), offered_text(offered), seconds(waited_ns));
    ask_again(multicast);
}

void receiver::control_connection_brought_media(std::int64_t waited_ns, std::int64_t after_ns, offer offered) {
    unicast_blocked_.remember(link_.endpoint);
    log(log_level::warning, QEL_LINE_UNICAST_NEVER_CAME, peer_label().c_str(), offered_text(offered),
        seconds(waited_ns), seconds(after_ns));
}

void receiver::control_connection_brought_nothing(std::int64_t waited_ns) {
    log(log_level::info,
        "%s: nothing came by the control connection either in %.1f s (a sender with nothing to send yet, or one "
        "still making a transport of its own that fails): it carries the streams on this connection",
        peer_label().c_str(), seconds(waited_ns));
}

}  // namespace qel::reference::recv
