// The fan-out: one message pack offered to every connected receiver (or to
// one), each taking the copy its stream choice selects.
#include "send/server/server.h"

#include <cassert>
#include <mutex>
#include <shared_mutex>

namespace qel::reference::send {

void server::send(const buffer_pack& pack, connection* to) {
    // One connection is reached only from the resend list, which keeps it listed meanwhile; the
    // whole list is reached under connections_lock_, never taken with the resend mutex held.
    assert(resend_mutex_.held() == (to != nullptr) && "a single receiver comes off the resend list");
    std::shared_lock hold(connections_lock_, std::defer_lock);
    if (to == nullptr) hold.lock();

    // Per transport (UDP unicast, multi-TCP, QUIC), per stream (audio, low, high).
    // A multicast copy goes with the UDP group; its sender is looked up only at dispatch.
    struct entry {
        connection* target;
        item_ptr item;
        multicast_group group = group_none;
    };
    std::array<std::vector<entry>, 9> lists;
    const auto list_of = [&](item_transport transport, int stream) -> std::vector<entry>& {
        return lists[static_cast<std::size_t>(static_cast<int>(transport) * 3 + stream)];
    };
    bool any_multicast = false;
    // Each transport's lists run audio, low-quality video, high-quality video.
    const auto list_slot = [](item_stream stream) {
        return stream == item_stream::audio_or_metadata ? 0 : 1 + static_cast<int>(stream);
    };
    const auto add_copy = [&](buffer_item* message, item_stream stream_index, multicast_group group) {
        item_ptr copy = multicast_copy(message, stream_index);
        if (!copy) return;
        list_of(item_transport::udp_unicast, list_slot(stream_index)).push_back({nullptr, std::move(copy), group});
        any_multicast = true;
    };
    if (to == nullptr) {
        if (pack.kind == message_video) {
            buffer_item* low = pack.items[2] ? pack.items[2].get() : pack.items[3].get();
            buffer_item* high = pack.items[0] ? pack.items[0].get() : pack.items[1].get();
            if (low != nullptr && stream_counts_[count_low_video_multicast] > 0)
                add_copy(low, item_stream::low_video, group_low_video);
            if (high != nullptr && stream_counts_[count_high_video_multicast] > 0)
                add_copy(high, item_stream::high_video, group_high_video);
        } else if (pack.kind == message_audio) {
            if (pack.items[0] && stream_counts_[count_audio_multicast] > 0)
                add_copy(pack.items[0].get(), item_stream::audio_or_metadata, group_audio);
        }
    }

    const auto collect = [&](connection& c) {
        item_ptr item = c.queue_pack(pack, false);
        if (!item || !item->message) return;
        const item_transport transport = item->transport;
        if (transport < item_transport::udp_unicast || transport > item_transport::quic) return;
        const auto type = item->message->header().type;
        int stream = -1;
        if (type == message_audio) stream = 0;
        if (type == message_video &&
            (item->stream_index == item_stream::low_video || item->stream_index == item_stream::high_video))
            stream = list_slot(item->stream_index);
        if (stream < 0) return;  // released unsent
        list_of(transport, stream).push_back({&c, std::move(item)});
    };
    if (to != nullptr) {
        collect(*to);
    } else {
        for (connection* c : connections_) collect(*c);
    }

    const auto packetize = [&](item_transport transport, auto&& attach) {
        for (int stream = 0; stream < 3; ++stream) {
            for (entry& e : list_of(transport, stream)) {
                if (!attach(*e.item)) e.item.reset();
            }
        }
    };
    if (!lists[0].empty() || !lists[1].empty() || !lists[2].empty()) {
        std::lock_guard lock(udp_packetize_mutex_);
        packetize(item_transport::udp_unicast, [&](send_item& i) { return attach_udp_message(udp_packetize_, i); });
    }
    if (!lists[6].empty() || !lists[7].empty() || !lists[8].empty()) {
        std::lock_guard lock(quic_packetize_mutex_);
        packetize(item_transport::quic, [&](send_item& i) { return attach_quic_message(quic_packetize_, i); });
    }

    std::shared_lock multicast(multicast_lock_, std::defer_lock);
    if (any_multicast) multicast.lock();
    const bool multicast_hint = any_multicast && settings_.multicast_congestion_control;
    for (int stream = 0; stream < 3; ++stream) {
        for (const item_transport transport :
             {item_transport::udp_unicast, item_transport::multi_tcp, item_transport::quic}) {
            for (entry& e : list_of(transport, stream)) {
                if (!e.item) continue;
                if (e.target != nullptr) {
                    e.target->push(std::move(e.item));
                    continue;
                }
                QEL_multicast::send* group = multicast_senders_[static_cast<std::size_t>(e.group)].get();
                if (group == nullptr) continue;  // released unsent: the group's sender is gone
                const buffer_item::hint_type& h = e.item->message->transport_hint();
                const std::pair<int, int> hint =
                    multicast_hint ? std::pair<int, int>{h.numerator, h.denominator} : std::pair<int, int>{0, 0};
                auto message = e.item->udp_message;
                (*group)(message, hint, make_completion(std::move(e.item), nullptr));
            }
        }
    }
    if (multicast.owns_lock()) multicast.unlock();
    if (hold.owns_lock()) hold.unlock();

    // Only key frames are kept for receivers that join or change quality. A picture sent without
    // a low-quality one (its proxy was not made) also drops the older proxy: a receiver joining
    // now waits for the next proxy rather than being shown a picture from before this one.
    if (to == nullptr && pack.kind == message_video && resend_mode_.load()) {
        std::lock_guard lock(resend_mutex_);
        if (resend_mode_.load()) {
            if (pack.items[0]) {
                last_high_video_ = message_ref::share(pack.items[0].get());
                last_low_video_ = message_ref::share(pack.items[2].get());
            } else if (pack.items[2]) {
                last_low_video_ = message_ref::share(pack.items[2].get());
            }
        }
    }
}

}  // namespace qel::reference::send
