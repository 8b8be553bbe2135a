// The transport choice's side of a native receiver (transport_choice.h): the requests and answers
// its judges note, what "qelr:reconn" reads of the control connection for it each round, and the
// requests its verdicts ask for.
#include <arpa/inet.h>

#include <cassert>
#include <mutex>

#include "lib/clock.h"
#include "lib/log_lines.h"
#include "recv/native/connection.h"
#include "recv/native/receiver.h"
#include "recv/native/transport_slots.h"

namespace qel::reference::recv {

void receiver::note_unicast_request_locked(bool video_anew, bool audio_anew) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    if (!video_anew && !audio_anew) {
        // The offers of a stream still wanted stand, and so does the wait for their answer; a
        // request that leaves no stream wanted ends it.
        if (!want_.video && !want_.audio) choice_.unicast().note_request(monotonic_now_ns(), false);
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
    choice_.unicast().note_request(monotonic_now_ns(), unicast && !joined && !local, offered);
}

void receiver::on_sender_reached(recv_transport_type) {
    if (choice_.unicast().note_answer(unicast_watch::answer::transport, monotonic_now_ns())) wake_link();
}

void receiver::say_video_transport() {
    const int by = video_by_.load(std::memory_order_relaxed);
    if (by == video_by_said_ || by < 0) return;
    video_by_said_ = by;
    const char* text = QEL_TRANSPORT_CONTROL;
    switch (static_cast<recv_transport_type>(by)) {
        case recv_transport_type::udp_multicast:
            text = QEL_TRANSPORT_MULTICAST;
            break;
        case recv_transport_type::udp_unicast:
            text = QEL_TRANSPORT_UDP_UNICAST;
            break;
        case recv_transport_type::multi_tcp:
            text = QEL_TRANSPORT_MULTI_TCP;
            break;
        case recv_transport_type::quic:
            text = QEL_TRANSPORT_QUIC;
            break;
        case recv_transport_type::single_tcp:
            break;
    }
    log_line(log_level::info, QEL_LINE_VIDEO_BY, peer_label().c_str(), text);
}

void receiver::step_transports(std::int64_t now_ns) {
    link_state& l = link_;
    say_video_transport();
    transport_choice::control_reading reading;
    connection::answers answers;
    if (l.current && l.current->read_answers(answers)) {
        reading.read = true;
        reading.answer_age_ns = answers.age_ns;
        reading.unanswered = answers.unanswered;
    }
    reading.asking_since_ns = l.asking != asking_reason::none ? l.asking_since_ns : 0;
    reading.last_message_ns = last_message_ns_.load(std::memory_order_relaxed);
    reading.last_media_ns = last_media_ns_.load(std::memory_order_relaxed);
    choice_.step(now_ns, l.phase == link_phase::streaming, l.round_trip_ns, reading);
    if (const std::int64_t due = choice_.deadline(); due != 0)
        l.timers.arm(link_timer::transports, due);
    else
        l.timers.disarm(link_timer::transports);
}

void receiver::publish_offer_locked(const transport_offer& offer, adapter_list& retired) {
    assert(streams_lock_.held() && "the transport slots are under the streams lock");
    offer_ = offer;
    if (!offer.multicast) retire_multicast_adapters(retired);
}

void receiver::ask_with(const transport_offer& offer) {
    // Retired transports are destroyed with no lock held (declared before them).
    adapter_list retired;
    std::unique_lock redirect(redirect_lock_);
    if (nested_ || !connected_.load()) return;
    {
        std::lock_guard lock(streams_lock_);
        publish_offer_locked(offer, retired);
    }
    const stream_choices wanted = want_;
    set_enabled_streams_locked(stream_choices{false, false, wanted.text}, true, retired);
    set_enabled_streams_locked(wanted, true, retired);
}

std::string receiver::peer() { return peer_label(); }

void receiver::say(level how, const std::string& line) {
    log(how == level::warning ? log_level::warning : log_level::info, "%s", line.c_str());
}

}  // namespace qel::reference::recv
