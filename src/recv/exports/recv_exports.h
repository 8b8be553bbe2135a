// What the receive exports share with each other and with their tests.
#pragma once

#include <cstdint>
#include <optional>

#include "QELlib_structs.h"

namespace qel::reference::recv {

class receiver_wrapper;

// The receiver settings one `delivered_format` value of the create calls stands for.
struct delivered_format_settings {
    int32_t color_no_alpha;
    int32_t color_with_alpha;
    bool keep_separate_fields;
    int32_t video_passthrough_level;
    int32_t audio_passthrough_level;
};

// Nothing for a value outside the table (the create calls then return null).
std::optional<delivered_format_settings> delivered_format_settings_of(int32_t delivered_format);

receiver_wrapper* wrapper_of(QELlib_recv_instance_t instance);

}  // namespace qel::reference::recv
