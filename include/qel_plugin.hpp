// Interfaces between libqel and plug-in libraries.
//
// A plug-in is a shared library exporting
//     extern "C" bool qel_plugin_v2(std::shared_ptr<QEL_plugin_interface_v2_ex>* out);
// which fills *out and returns true to offer itself. Everything below is called
// through virtual-function slots whose order is a binary contract with plug-ins
// built separately: never reorder, insert or remove an operation. None of the
// interfaces has a virtual destructor; objects are destroyed by whoever created
// them through the matching destroy operation. Pointers and texts handed across
// stay owned by the side that handed them.
//
// The shared reference crosses the boundary, so plug-ins must be built with the
// same C++ standard library as libqel (C++17 or later).
#ifndef QEL_PLUGIN_HPP
#define QEL_PLUGIN_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

// Frame records of the receive interface; defined with the receive exports.
struct QELlib_video_frame_v2_t;
struct audio_frame_v3;

// Frame descriptions a receive plug-in hands to its callbacks. Little-endian
// byte layouts agreed with the receive engine; fields marked "not read" are the
// plug-in's own.
struct QEL_plugin_video_desc {
    uint32_t struct_size;      // not read
    uint32_t compressed_size;  // bytes of compressed data, without the header
    uint32_t fourcc;           // "H264", "HEVC", "A264", "AEVC", or anything else for a picture
    int32_t width;
    int32_t height;
    uint8_t has_alpha;  // not read
    int32_t frame_rate_num;
    int32_t frame_rate_den;
    float aspect_ratio;
    int32_t frame_format;  // 0 progressive, 1 field 0, 2 field 1, 3 interleaved
    int64_t timecode;
    int64_t timestamp;
    uint32_t quality;  // 1: the high-quality stream; anything else the low-quality one
    int64_t reserved;  // not read
    // Passed through as the frame's metadata; stays the plug-in's and is never released by the library.
    const char* metadata;
};

struct QEL_plugin_audio_desc {
    uint32_t struct_size;  // not read
    uint32_t compressed_size;
    uint32_t fourcc;  // "FLTp", "Opus", or 255 for AAC
    int32_t sample_count;
    int32_t channel_count;
    int32_t sample_rate;
    int64_t timecode;
    int64_t timestamp;
    const char* metadata;  // as for video
};

struct QEL_plugin_metadata_desc {
    uint32_t struct_size;  // not read
    int32_t length;        // without the terminating zero
    int64_t timecode;
};

static_assert(offsetof(QEL_plugin_video_desc, frame_rate_num) == 24 &&
                  offsetof(QEL_plugin_video_desc, timecode) == 40 && offsetof(QEL_plugin_video_desc, quality) == 56 &&
                  offsetof(QEL_plugin_video_desc, metadata) == 72 && sizeof(QEL_plugin_video_desc) == 80,
              "plug-in video description layout");
static_assert(offsetof(QEL_plugin_audio_desc, timecode) == 24 && offsetof(QEL_plugin_audio_desc, metadata) == 40 &&
                  sizeof(QEL_plugin_audio_desc) == 48,
              "plug-in audio description layout");
static_assert(offsetof(QEL_plugin_metadata_desc, timecode) == 8, "plug-in metadata description layout");

// Compressed video and AAC audio from a plug-in start with a 36-byte compact
// header: 0 u32 header size (44), 4 u32 FourCC, 8 i64 presentation time,
// 16 i64 decode time, 24 u32 flags (bit 0 key frame), 28 u32 payload size,
// 32 u32 extra-data size. The payload starts at byte 44: the library replaces
// the compact header in place with its own 44-byte one.

// Implemented by the library's receiver for a plug-in source; the plug-in's own
// threads allocate frames and deliver them through it at any time.
class QEL_recv_callbacks {
  public:
    virtual QELlib_video_frame_v2_t* alloc_video(const QEL_plugin_video_desc* desc, uint32_t* fourcc, int32_t* stride,
                                                 uint8_t** data) = 0;
    virtual audio_frame_v3* alloc_audio(const QEL_plugin_audio_desc* desc, uint32_t* fourcc, int32_t* stride,
                                        uint8_t** data) = 0;
    virtual char* alloc_metadata(const QEL_plugin_metadata_desc* desc, char** text) = 0;
    virtual void on_video(QELlib_video_frame_v2_t* frame, bool discard, const QEL_plugin_video_desc* desc) = 0;
    virtual void on_audio(audio_frame_v3* frame, bool discard, const QEL_plugin_audio_desc* desc) = 0;
    virtual void on_metadata(char* text, bool discard, const QEL_plugin_metadata_desc* desc) = 0;
    virtual void on_connection_count(int count) = 0;
    virtual void reserved(int64_t) {}
    virtual ~QEL_recv_callbacks() = default;
};

// The receive instance a plug-in creates; its handle (u64) is the address of
// this object, which the library calls to send metadata upstream.
class QEL_plugin_recv_instance {
  public:
    virtual void send_metadata(const char* text, int64_t timecode) = 0;
};

// Completion of an asynchronous send: called exactly once, when the callee no
// longer needs the data (at once when it does not use it).
class QEL_send_async_completion {
  public:
    virtual void completed() = 0;
};

class QEL_plugin_interface_v2 {
  public:
    // Given to recv_interface::create. flags is set by the receive engine; the
    // two reserved words are zero.
    struct recv_settings_type {
        const char* source_name;
        const char* url_address;
        QEL_recv_callbacks* callbacks;
        uint32_t flags;
        uint64_t reserved[2];
    };

    // One source a plug-in lists; texts stay valid until release_sources.
    struct plugin_source_type {
        const char* name;
        const char* url_address;
    };

    class recv_interface {
      public:
        virtual bool create(uint64_t* handle, const recv_settings_type* settings) = 0;
        virtual void destroy(uint64_t handle) = 0;
    };

    class find_interface {
      public:
        class find_changed_interface {
          public:
            virtual void changed() = 0;
        };
        virtual void add_finder(find_changed_interface* listener) = 0;
        virtual void remove_finder(find_changed_interface* listener) = 0;
        // Null when there are no sources; every non-null result must be followed
        // by exactly one release_sources, and the list stays valid until then.
        virtual const plugin_source_type* get_sources(uint32_t* count) = 0;
        virtual void release_sources() = 0;
    };

    class send_interface {
      public:
        class send_inst_interface {
          public:
            // The frame record holds its kind as an i32 at byte 12: 0 video, 1 audio.
            virtual void send_frame(const void* frame, QEL_send_async_completion* completion) = 0;
            virtual void send_metadata(const void* metadata, QEL_send_async_completion* completion) = 0;
            virtual void send_other(const void* payload, QEL_send_async_completion* completion) = 0;
        };
        class send_data_callbacks_type {
          public:
            virtual void on_metadata(const void* value) = 0;
            virtual void on_tally(bool on_program, bool on_preview) = 0;
            virtual void on_streams_wanted(bool video, bool audio, bool metadata) = 0;
        };
        // Given to create: the first word belongs to the sender; the second is the
        // callbacks through which the instance reports, never null.
        struct send_settings_type {
            const void* sender;
            send_data_callbacks_type* callbacks;
        };
        virtual bool create(send_inst_interface** instance, const send_settings_type* settings) = 0;
        virtual void destroy(send_inst_interface* instance) = 0;
    };

    virtual bool is_valid() = 0;
    virtual recv_interface* get_recv_interface() = 0;
    virtual send_interface* get_send_interface() = 0;
    virtual find_interface* get_find_interface() = 0;
    virtual void* get_interface(uint64_t identifier) = 0;
};

class QEL_plugin_interface_v2_ex : public QEL_plugin_interface_v2 {
  public:
    virtual bool add_plugin(const char* name, std::shared_ptr<QEL_plugin_interface_v2_ex> plugin) = 0;
    // With a name, asks only the plug-ins of that name (ASCII case-insensitive).
    virtual void* get_interface_by_name(const char* name, uint64_t identifier) = 0;
};

using plugin_source = QEL_plugin_interface_v2::plugin_source_type;

static_assert(sizeof(plugin_source) == 16, "plugin_source is two pointers");
static_assert(offsetof(QEL_plugin_interface_v2::recv_settings_type, flags) == 24, "receive settings layout");
static_assert(sizeof(QEL_plugin_interface_v2::recv_settings_type) == 48, "receive settings layout");
static_assert(offsetof(QEL_plugin_interface_v2::send_interface::send_settings_type, callbacks) == 8,
              "send settings layout");

// The entry point every plug-in library exports.
extern "C" typedef bool (*QEL_plugin_entry_v2)(std::shared_ptr<QEL_plugin_interface_v2_ex>* out);
#define QEL_PLUGIN_ENTRY_NAME "qel_plugin_v2"

#endif  // QEL_PLUGIN_HPP
