/*
 * Hands what one connection and its transports report to the owning receiver, passing the link
 * along so the receiver can tell which connection it concerns. The exception is word that the
 * sender reached a transport, which just stamps the link's last sign of life. The link also works
 * out how far media on the control connection lag, and clears its own counts before it takes a new
 * role.
 */
#include "recv/native/sender_link.h"

#include <algorithm>

#include "lib/clock.h"
#include "recv/native/connection.h"
#include "recv/native/receiver.h"

namespace qel::reference::recv {

path path_of(recv_transport_type kind) {
    switch (kind) {
        case recv_transport_type::udp_multicast:
            return path::multicast;
        case recv_transport_type::quic:
            return path::quic;
        case recv_transport_type::multi_tcp:
            return path::multi_tcp;
        case recv_transport_type::udp_unicast:
            return path::udp_unicast;
        // Single TCP shares the control path, as does any value not listed above.
        case recv_transport_type::single_tcp:
            break;
    }
    return path::control;
}

sender_link::sender_link(receiver& owner) : owner_(owner) {}

sender_link::~sender_link() {
    // The receiver closes every connection before its links go; this only makes sure.
    if (control) control->close();
}

void sender_link::reset(role r) {
    greeting.store(greeting_state::awaiting);
    media_arrived.store(false);
    last_message_ns.store(0);
    last_media_ns.store(0);
    last_control_media_ns.store(0);
    for (auto& count : media_by) count.store(0);
    newest_video_ts.store(no_timestamp);
    newest_audio_ts.store(no_timestamp);
    out_of_order.store(0);
    fresh.store(0);
    first_fresh_ns.store(0);
    run_by.store(-1);
    run.store(0);
    carrier.store(-1);
    // Starts at the maximum so that the first lag measured is already the least.
    least_lag.store(std::numeric_limits<std::int64_t>::max());
    latest_lag.store(0);
    control_stall_ns.store(0);
    control_pictures.store(0);
    control_bytes.store(0);
    first_control_picture_ns.store(0);
    frame_period_ns.store(0);
    for (carried_mark* mark : {&recent_mark, &older_mark}) {
        mark->at_ns.store(0);
        mark->pictures.store(0);
        mark->bytes.store(0);
    }
    media_quarters.store(0);
    last_quarter.store(-1);
    video_bar_.store(no_timestamp);
    audio_bar_.store(no_timestamp);
    loss.stop();
    account_by.store(-1);
    last_sent_ns.store(0);
    endpoint.clear();
    phase = life::idle;
    life_due_ns = 0;
    greeting_sent_ns = 0;
    greeted_texts.clear();
    // The role goes last, with a release store: a thread that reads the new role through
    // current_role also sees the cleared counts.
    set_role(r);
}

std::int64_t sender_link::control_backlog_ns(std::int64_t now_ns) const {
    constexpr std::int64_t stall_memory_ns = 3'000'000'000;
    const std::int64_t stalled = control_stall_ns.load();
    // Zero means no stall was noted; a noted one hides the backlog for three seconds.
    if (stalled != 0 && now_ns - stalled < stall_memory_ns) return 0;
    const std::int64_t latest = latest_lag.load();
    // Lags of 5,000,000 latest and 2,000,000 least give 3,000,000 units of 100 ns, or 300 ms. With
    // no lag measured yet, min picks latest over the initial maximum, so the result is 0 and the
    // subtraction cannot overflow.
    return (latest - std::min(latest, least_lag.load())) * 100;
}

void sender_link::on_message(buffer_item* message, recv_transport_type kind) { owner_.intake(*this, message, kind); }

std::shared_ptr<Processing::QEL::Config::logger> sender_link::stream_logger() { return owner_.logger(); }

std::string sender_link::source_name() { return owner_.source_name(); }

void sender_link::on_transport_failed() { owner_.intake_transport_failed(*this); }

void sender_link::on_sender_reached(recv_transport_type) {
    // The sender reached a transport of this link: nothing is judged by it alone (media say
    // whether the path works), but it is the sender live on this link.
    last_message_ns.store(monotonic_now_ns(), std::memory_order_relaxed);
}

void sender_link::on_account(recv_transport_type kind, stream_media media, std::uint32_t sent, std::uint32_t whole) {
    owner_.intake_account(*this, kind, media, sent, whole);
}

}  // namespace qel::reference::recv
