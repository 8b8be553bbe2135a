// The plug-in host's send instance: one instance per plug-in send interface,
// one shared completion per payload, and the plug-ins' reports summed for the creator.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "plugins/plugin_detection.h"

namespace Processing::QEL::plugins {

class plugin_detection::send_parent_instance final
    : public QEL_plugin_interface_v2::send_interface::send_inst_interface {
  public:
    // Counts down the children's completions of one payload; the caller's
    // completion fires with the last. Lives in a block of the completion pool.
    class async_completion_count final : public QEL_send_async_completion {
      public:
        async_completion_count(QEL_send_async_completion* completion, int32_t count)
            : remaining(count), completion(completion) {}
        void completed() override;

        // A counter from the completion pool.
        static async_completion_count* make(QEL_send_async_completion* completion, int32_t count);

      private:
        std::atomic<int32_t> remaining;
        QEL_send_async_completion* completion;
    };

    explicit send_parent_instance(const send_settings_type* settings);
    ~send_parent_instance();

    void add_child(send_child_instance* child);
    size_t child_count() const;

    void send_frame(const void* frame, QEL_send_async_completion* completion) override;
    void send_metadata(const void* metadata, QEL_send_async_completion* completion) override;
    void send_other(const void* payload, QEL_send_async_completion* completion) override;

    void add_tally(int32_t program_delta, int32_t preview_delta);
    void add_streams_wanted(int32_t video_delta, int32_t audio_delta, int32_t metadata_delta);
    send_data_callbacks_type* creator() const { return callbacks; }

  private:
    template <typename Send>
    void fan_out(QEL_send_async_completion* completion, Send send);

    mutable std::shared_mutex children_lock;
    std::vector<send_child_instance*> children;
    std::shared_mutex totals_lock;
    int32_t video_total = 0;
    int32_t audio_total = 0;
    int32_t metadata_total = 0;
    int32_t program_total = 0;
    int32_t preview_total = 0;
    send_data_callbacks_type* callbacks;
};

class plugin_detection::send_child_instance final
    : public QEL_plugin_interface_v2::send_interface::send_data_callbacks_type,
      public QEL_plugin_interface_v2::send_interface::send_inst_interface {
  public:
    // Asks the plug-in for an instance that reports to this child; on success
    // the child joins the parent.
    send_child_instance(QEL_plugin_interface_v2::send_interface* send, send_parent_instance* parent,
                        const send_settings_type* settings);
    ~send_child_instance();

    bool has_instance() const { return instance != nullptr; }

    void on_metadata(const void* value) override;
    void on_tally(bool on_program, bool on_preview) override;
    void on_streams_wanted(bool video, bool audio, bool metadata) override;

    void send_frame(const void* frame, QEL_send_async_completion* completion) override;
    void send_metadata(const void* metadata, QEL_send_async_completion* completion) override;
    void send_other(const void* payload, QEL_send_async_completion* completion) override;

  private:
    send_inst_interface* instance = nullptr;
    send_parent_instance* parent;
    QEL_plugin_interface_v2::send_interface* send;
    std::atomic<int32_t> video_wanted{0};
    std::atomic<int32_t> audio_wanted{0};
    std::atomic<int32_t> metadata_wanted{0};
    std::atomic<int32_t> on_program{0};
    std::atomic<int32_t> on_preview{0};
};

}  // namespace Processing::QEL::plugins
