// The exported receive and send calls the playout objects work through, as one table of function
// pointers. The playout objects never reach into the engines: they are applications of the
// exported interface that happen to live in the library. Tests hand them a table of their own (a
// scripted receiver), so frame sync, A/V sync and genlock run without a network.
//
// The default table resolves each export by name in this library the first time it is used, so
// the playout objects build and link before the receive and send families exist, and start
// working as soon as they do. Until a name resolves, its entry refuses: a capture waits out its
// time-out and returns nothing, a create returns null, the others do nothing or return false.
//
// Thread-safe; the default table is immutable after its first use of each entry.
#pragma once

#include <cstdint>

#include "QELlib.h"

namespace qel::helpers {

// The receive settings record of the receiver family (its newest create call).
struct recv_create_settings_v3 {
    source source_to_connect;
    int32_t delivered_format;
    int32_t bandwidth_mode;
    bool fields_allowed;
    const char* recv_name;
};
static_assert(sizeof(recv_create_settings_v3) == 40);

struct receive_calls {
    recv_frame_type (*capture_v2)(QELlib_recv_instance_t, QELlib_video_frame_v2_t*, audio_frame_v2*, metadata_frame*,
                                  uint32_t timeout_ms);
    recv_frame_type (*capture_v3)(QELlib_recv_instance_t, QELlib_video_frame_v2_t*, audio_frame_v3*, metadata_frame*,
                                  uint32_t timeout_ms);
    void (*free_video_v2)(QELlib_recv_instance_t, const QELlib_video_frame_v2_t*);
    void (*free_audio_v2)(QELlib_recv_instance_t, const audio_frame_v2*);
    void (*free_audio_v3)(QELlib_recv_instance_t, const audio_frame_v3*);
    QELlib_recv_instance_t (*create_v4)(const recv_create_settings_v3*, const char* config_json);
    bool (*set_enabled_streams)(QELlib_recv_instance_t, bool video, bool audio, bool metadata);
    void (*connect)(QELlib_recv_instance_t, const source*);
    void (*destroy)(QELlib_recv_instance_t);
    void (*send_audio_v2)(QELlib_send_instance_t, const audio_frame_v2*);
};

// The table of the library's own exports.
const receive_calls& library_receive_calls();

}  // namespace qel::helpers
