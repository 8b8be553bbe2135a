#include "send/exports/routing_exports.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "QELlib.h"
#include "lib/clock.h"
#include "lib/export_guard.h"
#include "lib/xml.h"
#include "send/engine/frame_type.h"
#include "send/engine/send_clock.h"
#include "send/server/server.h"

namespace qel::reference::send {
namespace {

// The one picture of a routing source, so that a receiver that shows it
// before it follows the route shows black: 16 x 9 UYVY at 30000/1001,
// progressive, every pixel pair the little-endian word 0x1080 (chroma 128,
// luma 16).
constexpr std::int32_t black_width = 16;
constexpr std::int32_t black_height = 9;
constexpr std::int32_t black_stride = black_width * 2;

void send_black_frame(qellib_send_context& c) {
    std::array<std::uint8_t, black_stride * black_height> picture;
    for (std::size_t i = 0; i < picture.size(); i += 2) {
        picture[i] = 0x80;
        picture[i + 1] = 0x10;
    }
    frame_type frame;
    frame.data = picture.data();
    frame.stride = black_stride;
    frame.width = black_width;
    frame.height = black_height;
    frame.frame_rate_num = 30000;
    frame.frame_rate_den = 1001;
    frame.field_mode = video_field_mode::progressive;
    frame.aspect_ratio = 16.0f / 9.0f;
    frame.timestamp = utc_now_100ns();
    // As every synchronous picture: paced, stamped on the main clock, and sent
    // while no other video of the handle runs.
    {
        std::lock_guard lock(c.pacer_video.mutex);
        c.pacer_video.pace.wait_next(frame.frame_rate_den, frame.frame_rate_num);
    }
    frame.timecode = c.clock_main.next_video_timecode(frame_duration_100ns(frame.frame_rate_den, frame.frame_rate_num));
    std::unique_lock video(c.video_lock);
    c.sender->send_video(frame, colorspace_type::uyvy, nullptr);
}

// Replaces every connection metadata text of the sender with this one.
void set_routing_metadata(qellib_send_context& c, const metadata_frame& frame) {
    if (frame.data == nullptr || frame.data[0] == '\0') return;
    const std::int64_t timecode = frame.timecode == INT64_MAX ? c.clock_main.metadata_timecode() : frame.timecode;
    c.sender->replace_connection_metadata(frame.data, timecode);
}

}  // namespace

qellib_send_context* create_routing_sender(const routing_create_settings* settings, const char* config_json,
                                           const qellib_send_context::create_options& options) {
    if (settings == nullptr) return nullptr;
    const send_create_settings send_settings{settings->name, settings->groups, true, true};
    std::unique_ptr<qellib_send_context> context(
        qellib_send_context::create(&send_settings, config_json, true, options));
    if (!context) return nullptr;
    send_black_frame(*context);
    return context.release();
}

std::string routing_text(const source* destination) {
    if (destination == nullptr) return "<qel_routing/>";
    return xml_element_text("qel_routing", {{"name", destination->name}, {"ip", destination->address}});
}

}  // namespace qel::reference::send

using qel::lib::export_guard;
using qel::lib::export_guard_void;

QELLIB_API QELlib_send_instance_t QELlib_routing_create_v2(const routing_create_settings* settings,
                                                           const char* config_json) {
    return export_guard(static_cast<QELlib_send_instance_t>(nullptr),
                        [&] { return qel::reference::send::create_routing_sender(settings, config_json); });
}

QELLIB_API QELlib_send_instance_t QELlib_routing_create(const routing_create_settings* settings) {
    return export_guard(static_cast<QELlib_send_instance_t>(nullptr),
                        [&] { return QELlib_routing_create_v2(settings, nullptr); });
}

// A lock that fails while the handle is taken down leaves nothing more to do for it.
QELLIB_API void QELlib_routing_destroy(QELlib_send_instance_t instance) {
    export_guard_void([&] { delete instance; });
}

QELLIB_API bool QELlib_routing_change(QELlib_send_instance_t instance, const source* destination) {
    return export_guard(false, [&] {
        if (instance == nullptr) return false;
        const std::string text = qel::reference::send::routing_text(destination);
        const metadata_frame frame{static_cast<std::int32_t>(text.size() + 1), INT64_MAX,
                                   const_cast<char*>(text.c_str())};
        qel::reference::send::set_routing_metadata(*instance, frame);
        return true;
    });
}

QELLIB_API bool QELlib_routing_clear(QELlib_send_instance_t instance) {
    return export_guard(false, [&] { return QELlib_routing_change(instance, nullptr); });
}

QELLIB_API int QELlib_routing_get_no_connections(QELlib_send_instance_t instance, uint32_t timeout_ms) {
    return export_guard(0, [&] { return instance != nullptr ? instance->get_no_connections(timeout_ms) : 0; });
}

QELLIB_API const source* QELlib_routing_get_source_name(QELlib_send_instance_t instance) {
    return export_guard(static_cast<const source*>(nullptr),
                        [&] { return instance != nullptr ? instance->source_name() : nullptr; });
}

// Metadata that cannot be added (no memory) is not, as a text that is not well formed would not be.
QELLIB_API void QELlib_routing_add_connection_metadata(QELlib_send_instance_t instance,
                                                       const metadata_frame* metadata) {
    export_guard_void([&] {
        if (instance != nullptr) instance->add_connection_metadata(metadata);
    });
}

QELLIB_API void QELlib_routing_clear_connection_metadata(QELlib_send_instance_t instance) {
    export_guard_void([&] {
        if (instance != nullptr) instance->clear_connection_metadata();
    });
}
