// The multicast side of the fan-out: one UDP multicast sender per stream
// the sender offers, and the per-stream copies of a message they send.
#include "send/server/server.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/log_lines.h"
#include "network/info_header.h"

namespace qel::reference::send {

void server::create_multicast_senders() {
    if (!settings_.transports.multicast) return;
    const auto complete = [this] {
        return multicast_message_ && std::all_of(multicast_senders_.begin(), multicast_senders_.end(),
                                                 [](const auto& sender) { return sender != nullptr; });
    };
    {
        std::shared_lock lock(multicast_lock_);
        if (complete()) return;
    }
    std::unique_lock lock(multicast_lock_);
    if (complete()) return;
    const std::array<std::int32_t, 3>& ttl = settings_.multicast_ttls;
    const std::array<const multicast_stream_info*, 3> groups{
        &settings_.multicast_groups[0], &settings_.multicast_groups[1], &settings_.multicast_groups[2]};
    if (!multicast_message_) {
        const auto& [low, high, audio] = groups;
        log_printf(log_, log_level::info, "video multicast @ %s (%s) (lowQ)", low->address_text.c_str(), low->id_text.c_str());
        log_printf(log_, log_level::info, "video multicast @ %s (%s) (highQ)", high->address_text.c_str(), high->id_text.c_str());
        log_printf(log_, log_level::info, "audio multicast @ %s (%s)", audio->address_text.c_str(), audio->id_text.c_str());
        char offer[512];
        const int n = std::snprintf(offer, sizeof offer,
                                    "<qel_multicast_v2><stream type=\"%s\" address=\"%s\" id=\"%s\"/><stream "
                                    "type=\"%s\" address=\"%s\" id=\"%s\"/><stream type=\"%s\" address=\"%s\" "
                                    "id=\"%s\"/></qel_multicast_v2>",
                                    multicast_type_video_low.data(), low->address_text.c_str(), low->id_text.c_str(),
                                    multicast_type_video_high.data(), high->address_text.c_str(), high->id_text.c_str(),
                                    multicast_type_audio.data(), audio->address_text.c_str(), audio->id_text.c_str());
        // A cut-off offer would not parse at the receiver: none is better.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof offer)
            multicast_message_ = make_text_message(offer, 0, 0, false);
    }
    for (auto& sender : multicast_senders_) sender.reset();
    bool failed = false;
    std::string reason;
    std::size_t i = 0;
    for (; i < groups.size() && !failed; ++i) {
        QEL_multicast::send::config_multicast_type config;
        config.address = groups[i]->address;
        config.port = static_cast<std::uint16_t>(groups[i]->port);
        config.stream_id = groups[i]->id;
        // The transport takes 1 to 255 hops; any other setting is brought into that range.
        config.hops = std::clamp(ttl[i], 1, 255);
        try {
            multicast_senders_[i] = std::make_unique<QEL_multicast::send>(config);
            failed = multicast_senders_[i]->failed();
            if (failed) {
                const int error = multicast_senders_[i]->setup_error();
                reason = error != 0 ? std::strerror(error) : "the transport did not come up";
            }
        } catch (const std::exception& e) {
            failed = true;
            reason = e.what();
        }
    }
    if (failed) {
        for (auto& sender : multicast_senders_) sender.reset();
        // Receivers are not offered multicast while it cannot be sent: they
        // take their next transport. Every accept tries again; only the first
        // failure of a run is worth a line.
        multicast_ready_.store(false, std::memory_order_release);
        if (!multicast_failure_logged_) {
            multicast_failure_logged_ = true;
            log_printf(log_, log_level::warning, QEL_LINE_MULTICAST_NOT_OFFERED, groups[i - 1]->address_text.c_str(),
                       reason.c_str());
        }
        return;
    }
    multicast_failure_logged_ = false;
    multicast_ready_.store(true, std::memory_order_release);
    log_printf(log_, log_level::info, "multicast senders created");
}

item_ptr server::multicast_copy(buffer_item* message, item_stream stream_index) {
    item_ptr item = make_send_item();
    if (!item) return item;
    item->message = message_ref::share(message);
    item->stream_index = stream_index;
    item->prepared = 1;
    // The low-quality group says low quality even when it carries the high-quality
    // picture (no proxy was made for a small source).
    constexpr std::uint32_t quality_offset = 28;
    std::int32_t quality = 0;
    if (stream_index == item_stream::low_video && message->header().type == message_video &&
        message->info_size() >= quality_offset + 4) {
        std::memcpy(&quality, message->info_data() + quality_offset, sizeof quality);
        if (quality != 0) {
            try {
                item->info_copy.assign(message->info_data(), message->info_size());
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            quality = 0;
            std::memcpy(item->info_copy.data() + quality_offset, &quality, sizeof quality);
        }
    }
    return item;
}

}  // namespace qel::reference::send
