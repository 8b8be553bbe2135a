#include "helpers/receive_calls.h"

namespace qel::helpers {

// The exports themselves, bound when the library (or a program holding its objects) is linked.
const receive_calls& library_receive_calls() {
    static constexpr receive_calls calls{
        QELlib_recv_capture_v2,    QELlib_recv_capture_v3,   QELlib_recv_free_video_v2,       QELlib_recv_free_audio_v2,
        QELlib_recv_free_audio_v3, QELlib_recv_create_v4,    QELlib_recv_set_enabled_streams, QELlib_recv_connect,
        QELlib_recv_destroy,       QELlib_send_send_audio_v2};
    return calls;
}

}  // namespace qel::helpers
