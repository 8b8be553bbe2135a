// Drives the library's own sender against a receiver in tests: small frames out,
// everything captured in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "recv/native/receiver.h"
#include "send/sender_fixture.h"
#include "support/uyvy_frame.h"

namespace qel::test {

// Sends small frames until the receiver captured `frames` video frames, or
// until `done` holds when given, or the time is up; the number captured.
inline int stream(reference::send::sender& sender, reference::recv::receiver& r, int frames, std::chrono::seconds limit,
           const std::function<bool()>& done = {}) {
    const int width = 64, height = 36;
    std::vector<std::uint8_t> picture(2 * width * height, 0x80);
    int captured = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (std::int64_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
        if (done ? done() : captured >= frames) break;
        picture[static_cast<std::size_t>(n % picture.size())] = static_cast<std::uint8_t>(n);
        sender.send_video(uyvy_frame(picture, width, height, n), reference::colorspace_type::uyvy, nullptr);
        QELlib_video_frame_v2_t video{};
        metadata_frame metadata{};
        for (;;) {
            const auto type = r.capture_v3(&video, nullptr, &metadata, 5);
            if (type == recv_frame_type_video) {
                ++captured;
                r.free_video(&video);
            } else if (type == recv_frame_type_metadata) {
                r.free_metadata(&metadata);
            } else {
                break;
            }
        }
    }
    return captured;
}

}  // namespace qel::test
