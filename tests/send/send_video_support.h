// What the video export tests share: caller-compressed frames with their
// packet header, a handle whose engine hands every pack to a recorder, and a
// clock the test moves by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QELlib.h"
#include "network/info_header.h"
#include "send/engine/send_clock.h"
#include "send/send_handle_fixture.h"
#include "send/sender_fixture.h"

namespace qel::test {

class manual_clock final : public reference::send::clock_source {
  public:
    std::int64_t mono_100ns() const override { return mono.load(); }
    std::int64_t utc_100ns() const override { return utc.load(); }
    void advance(std::int64_t units) {
        mono += units;
        utc += units;
    }

    std::atomic<std::int64_t> mono{1'000'000'000};
    // On the 60000/1001 grid, so the first synthesized timecode is the clock's time.
    std::atomic<std::int64_t> utc{166833LL * 100'000'000'000LL};
};

// Compressed video as an application's encoder hands it over: the 44-byte
// packet header (coded FourCC at 4, sequence number at 24, flags at 32) and
// its data.
struct coded_video {
    coded_video(const char* fourcc, std::size_t size, bool key = true, const char* coded = "H264") : bytes(size, 0x5A) {
        if (size >= 44) {
            std::memcpy(bytes.data() + 4, coded, 4);
            const std::uint32_t flags = key ? 1 : 0;
            std::memcpy(bytes.data() + 32, &flags, 4);
            std::memset(bytes.data() + 24, 0xEE, 8);
        }
        frame = frame_of(fourcc);
        frame.width = 1920;
        frame.height = 1080;
        frame.frame_rate_num = 60000;
        frame.frame_rate_den = 1001;
        frame.frame_format = QELlib_frame_format_progressive;
        frame.timecode = QELlib_send_timecode_synthesize;
        frame.data = bytes.data();
        frame.stride_or_size = static_cast<std::int32_t>(size);
    }
    std::uint64_t sequence() const {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes.data() + 24, 8);
        return v;
    }

    std::vector<std::uint8_t> bytes;
    QELlib_video_frame_v2_t frame{};
};

// A handle whose packs the test sees; unpaced, so loops run at full speed.
struct tapped_handle {
    explicit tapped_handle(const reference::send::clock_source* clock = nullptr)
        : t(
              unique_source_name("Vid"),
              [this, clock](qellib_send_context::create_options& o) {
                  o.engine.pack_tap = recorder.tap();
                  o.clock = clock;
              },
              // Frames with a completion are referenced in place, whatever their size.
              R"("qel.embedded.send.always_copy": false, "qel.embedded.send.max_copy_size": 0)") {
        if (t.handle) t.handle->pace_video = false;
    }
    // Pictures' messages live in the engine's pools: they go before it does.
    ~tapped_handle() {
        if (t.handle) t.handle->flush();
        recorder.take();
    }
    tapped_handle(const tapped_handle&) = delete;
    tapped_handle& operator=(const tapped_handle&) = delete;
    QELlib_send_instance_t get() const { return t.handle.get(); }

    pack_recorder recorder;
    handle_under_test t;
};

// The video info of the one message a pack carries; false when there is none.
inline bool only_video_info(const tapped_pack& pack, reference::video_info& info) {
    const reference::buffer_item* found = nullptr;
    for (const auto& item : pack.items) {
        if (!item) continue;
        if (found != nullptr) return false;
        found = item.get();
    }
    return found != nullptr && reference::read_video_info(found->info_data(), found->info_size(), 5, 0, info);
}

}  // namespace qel::test
