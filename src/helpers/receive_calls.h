// The exported receive and send calls the playout objects work through, as one table of function
// pointers. The playout objects never reach into the engines: they are applications of the
// exported interface that happen to live in the library. Tests hand them a table of their own (a
// scripted receiver), so frame sync, A/V sync and genlock run without a network.
//
// The default table holds the exports themselves, bound at link time, so it works alike in the
// shared library and in a program that links the library's objects (the test programs).
//
// Thread-safe; the default table is constant.
#pragma once

#include <cstdint>

#include "QELlib.h"

namespace qel::helpers {

// The receive settings record of the receiver family (its newest create call).
using recv_create_settings_v3 = ::recv_create_settings_v3;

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
