// The engine behind one send handle: it reads the handle's configuration,
// owns the server receivers connect to, announces the source (over mDNS, or
// to the configured discovery servers), turns every frame the application
// hands over into messages (pictures are converted and compressed with
// Zephrin at two qualities; caller-compressed video, audio and metadata are
// wrapped) and passes them to the server's fan-out.
//
// Threads: the calling thread of each send operation, which compresses the
// high-quality picture with three "zpnc" slice workers, and, while some
// receiver takes low-quality video, each of those four scales the low-quality
// proxy's rows as it leaves a band of the picture; then "qels:lowQ" compresses
// the proxy with three slice workers of its own; the
// server's threads report straight to the send context (the owner given at
// creation) and trim the sender's buffer pools.
//
// Concurrency: `send_video` is called by one thread at a time (its scratch
// buffers, the worker and the encoder slots rely on that); the compressed,
// audio and metadata operations may run concurrently with it and with each
// other. Everything read by the server's threads (transport flags, multicast
// groups, allowed adapters) is written only during construction.
//
// Ownership: the send context owns the sender; destroying it withdraws the
// announcement and then destroys the server, which joins every thread that
// could still call back, before anything those threads use goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "lib/logger.h"
#include "lib/net_address.h"
#include "lib/net_interfaces.h"
#include "lib/recycle_pool.h"
#include "network/buffer_item.h"
#include "network/buffer_pack.h"
#include "send/engine/frame_type.h"
#include "send/engine/zpn_settings.h"
#include "send/server/server.h"

class config_store;

namespace qel::reference::mdns {
class advertiser;
}  // namespace qel::reference::mdns
namespace QEL_tdns::client {
class advertise;
}  // namespace QEL_tdns::client
namespace Processing::QEL::Codecs {
struct job_worker;
}  // namespace Processing::QEL::Codecs

namespace qel::reference::send {

// The transport and discovery part of a sender's configuration.
struct send_config {
    // Machine part of the full source name; empty means the host name.
    std::string machine_name;
    // Sent with every discovery-server announcement.
    std::string send_metadata;
    bool tcp_send_enable = false;
    bool tcp_congestion_control = false;
    bool unicast_send_enable = false;
    bool unicast_congestion_control = false;
    bool rudp_send_enable = false;
    bool multicast_send_enable = false;
    bool multicast_congestion_control = false;
    // Hop limit of the multicast streams, 1 to 255.
    std::int32_t multicast_ttl = 0;
    // The network the multicast groups are drawn from (prefix already masked).
    asio::ip::address_v4 multicast_netprefix;
    asio::ip::address_v4 multicast_netmask;
    // Sorted by address and port; never unspecified, never port 0.
    std::vector<asio::ip::tcp::endpoint> discovery_servers;
    std::vector<subnet_entry> allowed_adapters;
    // Connections one peer address may hold at the control port, at least 1.
    std::int32_t connections_per_address = 0;
};

// Govern only caller-compressed video: a frame is referenced in place instead
// of copied only when `always_copy` is off, the frame came with a completion
// and it is larger than `max_copy_size` bytes.
struct embedded_send_settings {
    bool always_copy = false;
    std::int32_t max_copy_size = 0;  // never negative
};

struct sender_settings {
    // "qel.groups.send": used when the create call gives no groups.
    std::string groups;
    send_config config;
    embedded_send_settings embedded;
    zpn_codec_settings codec;
};

// Everything a sender reads from its configuration. A routing sender reads
// none of the transport keys: all its streams travel on the control
// connection.
sender_settings read_sender_settings(const config_store* store, bool routing);

// The multicast network of a prefix and a mask text: the pair when the prefix
// is an IPv4 multicast address and the mask a contiguous IPv4 mask that is
// neither empty nor all ones, else the built-in range; the prefix comes back
// masked.
std::pair<asio::ip::address_v4, asio::ip::address_v4> multicast_range(std::string_view prefix, std::string_view mask);

// "qel.networks.discovery" as the servers to announce to (port 5959 when none
// is given): unusable items dropped, the rest sorted.
std::vector<asio::ip::tcp::endpoint> discovery_server_list(const std::string& text);

// The machine part of a full source name: the configured name upper-cased, or
// the host name, at most 63 bytes, without parentheses.
std::string sender_machine_text(const std::string& configured);

// Proxy geometry of a picture: the size that fits 640 x 640 (a single field
// counting at twice its height). {0, 0} when the picture needs no proxy or
// is too thin to make one.
struct proxy_size {
    std::int32_t width = 0;
    std::int32_t height = 0;
};
proxy_size low_quality_size(std::int32_t width, std::int32_t height, video_field_mode field_mode);

// Bilinear down-scalers in 16.16 fixed point with 8-bit weights: UYVY (chroma
// taken unfiltered from the top row of each pair) and an 8-bit plane.
void scale_uyvy_bilinear(const std::uint8_t* source, std::ptrdiff_t source_stride, std::int32_t source_width,
                         std::int32_t source_height, std::uint8_t* destination, std::ptrdiff_t destination_stride,
                         std::int32_t destination_width, std::int32_t destination_height);
void scale_plane_bilinear(const std::uint8_t* source, std::ptrdiff_t source_stride, std::int32_t source_width,
                          std::int32_t source_height, std::uint8_t* destination, std::ptrdiff_t destination_stride,
                          std::int32_t destination_width, std::int32_t destination_height);
// The same, for destination rows [first_row, end_row) alone: a picture scaled in pieces is the
// picture scaled at once, byte for byte.
void scale_uyvy_bilinear_rows(const std::uint8_t* source, std::ptrdiff_t source_stride, std::int32_t source_width,
                              std::int32_t source_height, std::uint8_t* destination,
                              std::ptrdiff_t destination_stride, std::int32_t destination_width,
                              std::int32_t destination_height, std::int32_t first_row, std::int32_t end_row);
void scale_plane_bilinear_rows(const std::uint8_t* source, std::ptrdiff_t source_stride, std::int32_t source_width,
                               std::int32_t source_height, std::uint8_t* destination,
                               std::ptrdiff_t destination_stride, std::int32_t destination_width,
                               std::int32_t destination_height, std::int32_t first_row, std::int32_t end_row);
// The first destination row whose last source line is `line` or past it (destination_height when
// none is): the rows whose last source line lies in [a, b) are [first(a), first(b)).
std::int32_t first_scaled_row_reaching(std::int32_t source_height, std::int32_t destination_height,
                                       std::int32_t line);

// The library's native audio payload ("fowt") of planar float samples: each
// channel's peak, then 16-bit samples of the channels that are not silent,
// interleaved (written by the codecs' own writer). native_audio_size is the
// most it takes (no channel silent), 0 for counts the format cannot carry;
// packing returns the bytes written.
std::size_t native_audio_size(std::int32_t samples, std::int32_t channels);
std::size_t pack_native_audio(const float* data, std::int32_t channel_stride, std::int32_t samples,
                              std::int32_t channels, std::uint8_t* out);

// The header fields every picture message carries: the transport hint (one
// picture's duration, a single field counting half) and the video info
// header. False when the info header is not sized for the text.
bool write_picture_header(buffer_item& message, const frame_type& frame, std::uint32_t fourcc, video_quality quality,
                          std::string_view text);

// A grow-only scratch buffer: grows to exactly what is asked, keeps its bytes.
class scratch_buffer {
  public:
    // Null when memory runs out.
    std::uint8_t* reserve(std::size_t size);
    std::uint8_t* data() { return data_.get(); }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

class sender {
  public:
    // What tests change about a sender.
    struct create_options {
        server::options server_options;
        // Sees every pack before the server's fan-out.
        std::function<void(const buffer_pack&)> pack_tap;
        // Makes every picture's low-quality proxy, whether or not a receiver takes it.
        bool every_proxy = false;
    };

    // Null when the server cannot listen; nothing is then left running or
    // announced. `discovery_port` is the in-process discovery server's port
    // (0 for none); `groups` null or empty takes "qel.groups.send".
    static sender* create(const config_store* store, std::shared_ptr<Processing::QEL::Config::logger> log,
                          const char* source_name, send::callbacks* owner, std::uint16_t discovery_port,
                          const char* groups, bool resend_mode, bool routing, create_options options);
    static sender* create(const config_store* store, std::shared_ptr<Processing::QEL::Config::logger> log,
                          const char* source_name, send::callbacks* owner, std::uint16_t discovery_port,
                          const char* groups, bool resend_mode, bool routing) {
        return create(store, std::move(log), source_name, owner, discovery_port, groups, resend_mode, routing, {});
    }
    ~sender();
    sender(const sender&) = delete;
    sender& operator=(const sender&) = delete;

    const std::string& name() const { return full_name_; }
    // The server's TCP port, -1 without a server.
    std::int32_t port() const;
    const std::vector<std::string>& groups() const { return groups_; }

    // The application's own tally; receivers are told the combined tally.
    void set_tally(bool program, bool preview);
    void set_q_change_slow(bool slow);
    void add_connection_metadata(const char* text, std::int64_t timecode, bool as_capabilities);
    void replace_connection_metadata(const char* text, std::int64_t timecode);
    void clear_connection_metadata();
    void set_failover(const char* name, const char* address);

    // An uncompressed picture in the format `code` names.
    void send_video(frame_type frame, colorspace_type code, const char* metadata);
    // Caller-compressed video of either quality (null: none). The holder
    // keeps the caller's blocks; referencing them needs `completion_set`.
    void send_compressed_video(std::uint32_t fourcc, const frame_type* high, std::shared_ptr<void> high_holder,
                               const frame_type* low, std::shared_ptr<void> low_holder, bool completion_set,
                               const char* metadata);
    void send_audio(const float* data, std::int32_t channel_stride, std::int32_t samples, std::int32_t channels,
                    std::int32_t sample_rate, std::int64_t timecode, std::int64_t timestamp, const char* metadata);
    struct compressed_audio {
        const std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        std::int32_t samples = 0;
        std::int32_t channels = 0;
        std::int32_t sample_rate = 0;
        std::int64_t timecode = 0;
        std::int64_t timestamp = 0;
    };
    // With a holder the data is referenced (the holder owns it), else copied.
    void send_compressed_audio(std::uint32_t fourcc, const compressed_audio& audio, std::shared_ptr<void> holder,
                               const char* metadata, bool flag1);
    void send_metadata(const char* text, std::int64_t timecode);

    // What the server is given of the configuration; the trimming of the
    // buffer pools runs on the server's resend thread.
    server::settings server_settings();
    void trim_buffer_pools();

    // Seen by tests.
    const send_config& config() const { return config_; }
    const embedded_send_settings& embedded() const { return embedded_; }
    const zpn_codec_settings& codec_settings() const { return codec_settings_; }
    // The three multicast groups: low-quality video, high-quality video, audio.
    const multicast_stream_info* multicast_streams() const { return multicast_streams_; }

  private:
    sender(std::shared_ptr<Processing::QEL::Config::logger> log, const sender_settings& settings,
           const char* source_name, const char* groups, std::function<void(const buffer_pack&)> pack_tap);
    void announce(std::uint16_t discovery_port, bool routing, const std::string& groups_text);
    void dispatch(const buffer_pack& pack);

    // The uncompressed path.
    struct low_quality_request;
    struct proxy_picture;
    void send_frame(const frame_type& frame, const std::string& text);
    buffer_item* compress_frame(const frame_type& frame, video_quality quality, const std::string& text,
                                const Processing::QEL::Codecs::zephrin_lines_coded* coded = nullptr);
    bool plan_proxy(const frame_type& frame, proxy_picture& proxy);
    static void scale_proxy_band(void* proxy, int first_line, int lines);
    buffer_item* make_low_quality(const frame_type& frame, const std::string& text, proxy_picture* proxy);
    static void low_quality_job(Processing::QEL::Codecs::job_worker* worker, void* self, void* request);

    buffer_item* make_compressed_video_message(const frame_type& description, std::uint32_t fourcc,
                                               video_quality quality, std::shared_ptr<void> holder, bool completion_set,
                                               const std::string& text, bool flag1, bool flag2);

    std::shared_ptr<Processing::QEL::Config::logger> log_;
    std::unique_ptr<server> server_;
    std::string full_name_;
    std::vector<std::string> groups_;
    std::unique_ptr<mdns::advertiser> mdns_advertiser_;
    std::vector<std::unique_ptr<QEL_tdns::client::advertise>> discovery_advertisers_;
    zpn_encoder_slot high_encoder_;
    zpn_encoder_slot low_encoder_;
    zpn_codec_settings codec_settings_;
    std::shared_mutex tally_lock_;
    bool own_program_ = false;
    bool own_preview_ = false;
    scratch_buffer convert_buffer_;
    scratch_buffer convert_alpha_buffer_;
    scratch_buffer proxy_buffer_;
    scratch_buffer proxy_alpha_buffer_;
    recycle_pool low_ring_;
    recycle_pool high_ring_;
    recycle_pool audio_ring_;
    Processing::QEL::Codecs::job_worker* low_quality_worker_ = nullptr;
    send_config config_;
    multicast_stream_info multicast_streams_[3];
    embedded_send_settings embedded_;
    std::function<void(const buffer_pack&)> pack_tap_;
    bool every_proxy_ = false;
};

}  // namespace qel::reference::send
