// An in-process receive plug-in for tests of the receive engine. It joins the process-wide
// plug-in host, accepts sources whose URL begins with "qeltest://", keeps the callbacks of every
// receive instance it makes and records the texts the library sends to each. Tests stream frames
// through those callbacks exactly as a plug-in's own threads do: UYVY pictures, H.264 units
// behind the compact header, planar float, AAC and Opus audio, and metadata texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QELlib_structs.h"
#include "plugins/plugin_detection.h"
#include "qel_plugin.hpp"

namespace qel::test {

class plugin_source final : public QEL_plugin_interface_v2_ex, public QEL_plugin_interface_v2::recv_interface {
  public:
    static constexpr const char* scheme = "qeltest://";

    class instance final : public QEL_plugin_recv_instance {
      public:
        explicit instance(QEL_recv_callbacks* callbacks) : callbacks_(callbacks) {}
        void send_metadata(const char* text, int64_t) override {
            std::lock_guard lock(lock_);
            sent_.emplace_back(text);
        }
        QEL_recv_callbacks& callbacks() const { return *callbacks_; }
        // Every text the library sent so far, in order; the take form also forgets them.
        std::vector<std::string> sent() {
            std::lock_guard lock(lock_);
            return sent_;
        }
        std::vector<std::string> take_sent() {
            std::lock_guard lock(lock_);
            return std::exchange(sent_, {});
        }

      private:
        QEL_recv_callbacks* callbacks_;
        std::mutex lock_;
        std::vector<std::string> sent_;
    };

    // The one test plug-in of the process, joined to the host on first use.
    static std::shared_ptr<plugin_source> installed() {
        static const auto made = [] {
            auto source = std::make_shared<plugin_source>();
            auto host = Processing::QEL::plugins::plugin_detection::p_get();
            host->add_plugin("qeltest", source);
            source->host_ = std::move(host);  // the host stays, so the plug-in stays listed
            return source;
        }();
        return made;
    }

    // The instance made for this receiver (its callbacks), or null.
    instance* instance_for(const QEL_recv_callbacks* callbacks) {
        std::lock_guard lock(lock_);
        for (auto* i : live_)
            if (&i->callbacks() == callbacks) return i;
        return nullptr;
    }
    size_t live_count() {
        std::lock_guard lock(lock_);
        return live_.size();
    }

    bool is_valid() override { return true; }
    QEL_plugin_interface_v2::recv_interface* get_recv_interface() override { return this; }
    QEL_plugin_interface_v2::send_interface* get_send_interface() override { return nullptr; }
    QEL_plugin_interface_v2::find_interface* get_find_interface() override { return nullptr; }
    void* get_interface(uint64_t) override { return nullptr; }
    bool add_plugin(const char*, std::shared_ptr<QEL_plugin_interface_v2_ex>) override { return false; }
    void* get_interface_by_name(const char*, uint64_t) override { return nullptr; }

    bool create(uint64_t* handle, const recv_settings_type* settings) override {
        const std::string url = settings->url_address ? settings->url_address : "";
        if (url.rfind(scheme, 0) != 0 || settings->flags != 0) return false;
        auto* made = new instance(settings->callbacks);
        std::lock_guard lock(lock_);
        live_.push_back(made);
        *handle = reinterpret_cast<uint64_t>(static_cast<QEL_plugin_recv_instance*>(made));
        return true;
    }
    void destroy(uint64_t handle) override {
        auto* gone = static_cast<instance*>(reinterpret_cast<QEL_plugin_recv_instance*>(handle));
        {
            std::lock_guard lock(lock_);
            std::erase(live_, gone);
        }
        delete gone;
    }

  private:
    std::shared_ptr<Processing::QEL::plugins::plugin_detection> host_;
    std::mutex lock_;
    std::vector<instance*> live_;
};

// ---- what a plug-in's threads do ----

inline uint32_t fourcc_of(const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

inline QEL_plugin_video_desc plugin_video(const char* fourcc, int32_t width, int32_t height) {
    QEL_plugin_video_desc d{};
    d.struct_size = sizeof d;
    d.fourcc = fourcc_of(fourcc);
    d.width = width;
    d.height = height;
    d.frame_rate_num = 30000;
    d.frame_rate_den = 1001;
    d.quality = 1;
    return d;
}

// A picture filled with `fill`, line by line through the stride the library gave. False when the
// library gave no buffer (the frame is then still handed back, as a plug-in must).
inline bool deliver_picture(QEL_recv_callbacks& c, const QEL_plugin_video_desc& desc, uint8_t fill) {
    uint32_t fourcc = 0;
    int32_t stride = 0;
    uint8_t* data = nullptr;
    QELlib_video_frame_v2_t* frame = c.alloc_video(&desc, &fourcc, &stride, &data);
    if (frame == nullptr) return false;
    const int32_t row = fourcc == fourcc_of("UYVY") ? 2 * desc.width : 4 * desc.width;
    if (data)
        for (int32_t y = 0; y < desc.height; ++y) std::memset(data + int64_t(y) * stride, fill, size_t(row));
    c.on_video(frame, false, &desc);
    return data != nullptr;
}

// One compressed unit: the compact header, then `payload` at byte 44.
inline void write_compact_header(uint8_t* data, uint32_t fourcc, int64_t pts, int64_t dts, bool key,
                                 const std::vector<uint8_t>& payload) {
    const uint32_t header_size = 44, flags = key ? 1 : 0, size = uint32_t(payload.size()), extra = 0;
    std::memcpy(data, &header_size, 4);
    std::memcpy(data + 4, &fourcc, 4);
    std::memcpy(data + 8, &pts, 8);
    std::memcpy(data + 16, &dts, 8);
    std::memcpy(data + 24, &flags, 4);
    std::memcpy(data + 28, &size, 4);
    std::memcpy(data + 32, &extra, 4);
    if (!payload.empty()) std::memcpy(data + 44, payload.data(), payload.size());
}

// A compressed video unit; returns the FourCC the library asked for (0 when it gave no frame).
inline uint32_t deliver_unit(QEL_recv_callbacks& c, QEL_plugin_video_desc desc, bool key,
                             const std::vector<uint8_t>& payload, int64_t pts = 0) {
    desc.compressed_size = uint32_t(payload.size());
    uint32_t fourcc = 0;
    int32_t stride = 0;
    uint8_t* data = nullptr;
    QELlib_video_frame_v2_t* frame = c.alloc_video(&desc, &fourcc, &stride, &data);
    if (frame == nullptr) return 0;
    if (data && fourcc == desc.fourcc) write_compact_header(data, fourcc, pts, pts, key, payload);
    c.on_video(frame, false, &desc);
    return fourcc;
}

inline QEL_plugin_audio_desc plugin_audio(uint32_t fourcc, int32_t samples, int32_t channels,
                                          uint32_t compressed_size = 0) {
    QEL_plugin_audio_desc d{};
    d.struct_size = sizeof d;
    d.compressed_size = compressed_size;
    d.fourcc = fourcc;
    d.sample_count = samples;
    d.channel_count = channels;
    d.sample_rate = 48000;
    return d;
}

// Audio of any kind: planar float gets `fill` in every sample, AAC the compact header and a
// payload of `compressed_size` bytes, Opus `compressed_size` bytes. Returns the FourCC the
// library asked for.
inline uint32_t deliver_audio(QEL_recv_callbacks& c, const QEL_plugin_audio_desc& desc, float fill = 0.5f,
                              bool key = true) {
    uint32_t fourcc = 0;
    int32_t stride = 0;
    uint8_t* data = nullptr;
    audio_frame_v3* frame = c.alloc_audio(&desc, &fourcc, &stride, &data);
    if (frame == nullptr) return 0;
    if (data && fourcc == fourcc_of("FLTp")) {
        for (int32_t ch = 0; ch < desc.channel_count; ++ch)
            for (int32_t i = 0; i < desc.sample_count; ++i) std::memcpy(data + int64_t(ch) * stride + 4 * i, &fill, 4);
    } else if (data && fourcc == 255) {
        write_compact_header(data, fourcc, 0, 0, key, std::vector<uint8_t>(desc.compressed_size, 0xa5));
    } else if (data) {
        std::memset(data, 0x5a, desc.compressed_size);
    }
    c.on_audio(frame, false, &desc);
    return fourcc;
}

inline void deliver_text(QEL_recv_callbacks& c, const std::string& text, int64_t timecode = 0) {
    QEL_plugin_metadata_desc desc{sizeof(QEL_plugin_metadata_desc), int32_t(text.size()), timecode};
    char* block = nullptr;
    c.alloc_metadata(&desc, &block);
    if (block == nullptr) return;
    std::memcpy(block, text.data(), text.size());
    c.on_metadata(block, false, &desc);
}

}  // namespace qel::test
