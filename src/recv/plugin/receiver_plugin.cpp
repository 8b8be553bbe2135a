/*
 * Runs a source that is a plug-in: creates its instance, lends it buffers, queues what it fills
 * and hands that to the application. A plug-in thread gets a buffer from one of the alloc methods,
 * writes it and returns it through the matching on_ method, which queues it or drops it when too
 * much is waiting. capture takes from the longest queue, and the free methods return the buffers.
 * mutex_ guards the three queues and the wait for a key frame; the texts repeated on a connection
 * have locks of their own. on_connection_count sends those texts, so they are built before the
 * instance is created.
 */
#include "recv/plugin/receiver_plugin.h"

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "codecs/codec_interface.h"
#include "lib/field_mode.h"
#include "lib/format.h"
#include "lib/frame_records.h"
#include "recv/pipeline/video_fourcc.h"

namespace qel::reference::recv {

namespace {

using Processing::QEL::Codecs::compressed_packet_extradata_size_offset;
using Processing::QEL::Codecs::compressed_packet_flags_offset;
using Processing::QEL::Codecs::compressed_packet_header;
using Processing::QEL::Codecs::compressed_packet_header_size;
using Processing::QEL::Codecs::compressed_packet_key_frame;
using Processing::QEL::Codecs::compressed_packet_payload_size_offset;
using Processing::QEL::Codecs::fourcc_aac;
using Processing::QEL::Codecs::load_packet_u32;
using Processing::QEL::Codecs::make_fourcc;
using Processing::QEL::Codecs::store_packet_sequence;
using Processing::QEL::Codecs::write_compressed_packet_header;

// The library's protocol versions for text, video and audio, told to every source it connects to.
constexpr int32_t text_version = 3, video_version = 5, audio_version = 4;

// A metadata text from a plug-in larger than this is refused before anything is allocated.
constexpr int32_t max_plugin_text = 16 * 1024 * 1024;

const char* true_false(bool value) { return value ? "true" : "false"; }

// The space ending each prefix keeps longer tag names from matching, and a text with anything in
// front of the tag does not match either. Callers test for null first, as a string_view cannot be
// built from it.
bool library_only_text(const char* text) {
    const std::string_view t(text);
    return t.starts_with("<qel_video ") || t.starts_with("<qel_enabled_streams ");
}

// Lowers each of the four letters and leaves digits alone: 'H' (0x48) becomes 'h' (0x68), so
// "H264" gives "h264" and "HEVC" gives "hevc".
uint32_t lower_case_fourcc(uint32_t fourcc) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t c = (fourcc >> shift) & 0xff;
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        out |= c << shift;
    }
    return out;
}

// Copied bytewise, so p needs no alignment.
void write_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The header a compressed buffer starts with before the plug-in writes its own.
void write_starting_header(uint8_t* data, uint32_t fourcc) {
    compressed_packet_header header;
    header.header_size = int32_t(compressed_packet_header_size);
    header.fourcc = fourcc;
    write_compressed_packet_header(header, data);
}

// Turns the plug-in's 36-byte compact header into the library's 44-byte one, in place: the
// first 24 bytes stay, the sequence number goes to 24 (26-31 zero), and flags, payload size and
// extra-data size move from 24, 28, 32 to 32, 36, 40. Returns whether it is a key frame.
bool convert_compact_header(uint8_t* data, uint16_t sequence) {
    // All three are read before anything is written, because the new fields overlap the old ones:
    // the sequence number covers 24 to 31, where flags and payload size were, and the flags land
    // on 32, where the extra-data size was. Bytes 36 to 43 are overwritten and nothing behind the
    // header is moved.
    const uint32_t flags = load_packet_u32(data + 24), payload = load_packet_u32(data + 28),
                   extra = load_packet_u32(data + 32);
    store_packet_sequence(data, sequence);
    write_u32(data + compressed_packet_flags_offset, flags);
    write_u32(data + compressed_packet_payload_size_offset, payload);
    write_u32(data + compressed_packet_extradata_size_offset, extra);
    return (flags & compressed_packet_key_frame) != 0;
}

// Compressed sizes from a plug-in plus the header, bounded before they reach the allocator.
bool compressed_buffer_size(uint32_t compressed_size, int32_t& size) {
    // Added in 64 bits: in 32 bits a size of 0xFFFFFFFF plus the 44-byte header would wrap to 43
    // and pass the test. A refused size leaves the output as it was.
    const int64_t total = int64_t(compressed_size) + int64_t(compressed_packet_header_size);
    if (total > std::min<int64_t>(max_frame_bytes, std::numeric_limits<int32_t>::max())) return false;
    size = static_cast<int32_t>(total);
    return true;
}

}  // namespace

// Builds every text first and creates the plug-in instance last, because callbacks can start as
// soon as the plug-in has the pointer to this object. A failed creation is not reported by an
// exception; without an instance send_metadata returns false.
receiver_plugin::receiver_plugin(const std::string& source_name, const std::string& url_address, bool lowest_bandwidth,
                                 bool metadata_only, bool audio_only, int32_t color_no_alpha,
                                 int32_t video_passthrough_level, int32_t audio_passthrough_level,
                                 std::function<void(bool connected)> parent_connection_state,
                                 recv_video_allocator& video_allocator, recv_audio_allocator& audio_allocator,
                                 stream_choices streams)
    : video_allocator_(video_allocator),
      audio_allocator_(audio_allocator),
      source_name_(source_name),
      url_address_(url_address),
      lowest_bandwidth_(lowest_bandwidth),
      metadata_only_(metadata_only),
      audio_only_(audio_only),
      // Plug-ins deliver no 16-bit pictures: those handles get UYVY.
      color_no_alpha_(color_no_alpha == 8 ? 0 : color_no_alpha),
      video_passthrough_level_(video_passthrough_level),
      audio_passthrough_level_(audio_passthrough_level),
      parent_connection_state_(std::move(parent_connection_state)) {
    // A source reports its state itself; there is nothing to report before it does.
    status_.take_changed(true);
    version_text_ = format_string("<qel_version text=\"%d\" video=\"%d\" audio=\"%d\"/>", text_version, video_version,
                                  audio_version);
    // Stays empty for metadata-only and audio-only receivers. send_metadata refuses an empty text,
    // so on_connection_count can pass it on without testing.
    if (!metadata_only_ && !audio_only_)
        quality_text_ = format_string("<qel_video quality=\"%s\"/>", lowest_bandwidth_ ? "low" : "high");
    // Forced, because choices equal to the initial ones would count as unchanged and leave the
    // text unbuilt.
    set_enabled_streams(streams, false, true);
    // Kept from the start (refused now, as nothing is connected), so a connection report always has a
    // tally to send.
    set_tally(false, false);

    QEL_plugin_interface_v2::recv_interface* host = plugins_.get_recv_interface();
    if (host == nullptr) return;
    // The pointers are taken from the member strings, not from the parameters, so they stay valid
    // as long as this object does.
    const QEL_plugin_interface_v2::recv_settings_type settings{
        source_name_.c_str(), url_address_.c_str(), this, 0, {0, 0}};
    uint64_t handle = 0;
    try {
        if (!host->create(&handle, &settings)) handle = 0;
    } catch (...) {
        // create may have written a handle before it threw.
        handle = 0;
    }
    instance_.store(reinterpret_cast<QEL_plugin_recv_instance*>(handle));
}

// Queued records still belong to this object and go back through the allocators, which are held by
// reference and so have to outlive it.
receiver_plugin::~receiver_plugin() {
    // After destroy no plug-in thread calls back, so the queues can be emptied without races.
    if (QEL_plugin_recv_instance* instance = instance_.exchange(nullptr)) {
        // An exception must not leave a destructor, and the queues still have to be emptied when
        // destroy throws.
        try {
            if (auto* host = plugins_.get_recv_interface()) host->destroy(reinterpret_cast<uint64_t>(instance));
        } catch (...) {}
    }
    std::lock_guard lock(mutex_);
    for (auto* f : video_queue_) give_back(f);
    for (auto* f : audio_queue_) give_back(f);
    for (auto& m : metadata_queue_) std::free(m.data);
}

// ---- frames from the plug-in ----

bool receiver_plugin::compressed_video_passes(uint32_t fourcc) const {
    // H264 passes from level 3, HEVC from level 4 and the two alpha formats from level 5. At level
    // 4, A264 therefore gets an uncompressed buffer from alloc_video, as does every FourCC not
    // named here.
    if (fourcc == make_fourcc("H264")) return video_passthrough_level_ > 2;
    if (fourcc == make_fourcc("HEVC")) return video_passthrough_level_ > 3;
    if (fourcc == make_fourcc("A264") || fourcc == make_fourcc("AEVC")) return video_passthrough_level_ > 4;
    return false;
}

// Gives the plug-in a record and, through the out parameters, the format it has to write, which
// may differ from the one it described. A record without a buffer is still returned, so that
// on_video can count the frame as dropped. The plug-in holds the record until it passes it to
// on_video.
QELlib_video_frame_v2_t* receiver_plugin::alloc_video(const QEL_plugin_video_desc* desc, uint32_t* fourcc,
                                                      int32_t* stride, uint8_t** data) {
    // Cleared first, so that the early returns leave no stale pointer or stride behind.
    if (data) *data = nullptr;
    if (stride) *stride = 0;
    if (desc == nullptr) return nullptr;
    try {
        auto* frame = new QELlib_video_frame_v2_t{};
        frame->width = desc->width;
        frame->height = desc->height;
        frame->frame_rate_num = desc->frame_rate_num;
        frame->frame_rate_den = desc->frame_rate_den;
        frame->aspect_ratio = desc->aspect_ratio;
        // Plug-ins number frame formats as the engine does.
        frame->frame_format = exported_frame_format(static_cast<video_field_mode>(desc->frame_format));
        frame->timecode = desc->timecode;
        frame->timestamp = desc->timestamp;
        frame->metadata = desc->metadata;

        if (compressed_video_passes(desc->fourcc)) {
            // Any quality but 1 gets the lower-case FourCC in the record, which is what the
            // application sees. The packet header and the answer to the plug-in keep the FourCC as
            // described.
            frame->fourcc = desc->quality == 1 ? desc->fourcc : lower_case_fourcc(desc->fourcc);
            // The size has to be computed first, as the allocator reads it from the record. A size
            // that is refused leaves data null.
            if (compressed_buffer_size(desc->compressed_size, frame->stride_or_size) &&
                video_allocator_.allocate(*frame, metadata_owner::source))
                write_starting_header(frame->data, desc->fourcc);
            // The stride stays 0 for compressed data, which has no lines.
            if (fourcc) *fourcc = desc->fourcc;
            if (data) *data = frame->data;
            return frame;
        }

        // Only the colour setting picks the layout here; the described FourCC no longer matters. A
        // setting of 8 was turned into 0 by the constructor and ends in the default, UYVY.
        switch (color_no_alpha_) {
            case 1:
            case 2:
                frame->fourcc = make_fourcc("BGRX");
                break;
            case 3:
            case 4:
                frame->fourcc = make_fourcc("RGBX");
                break;
            default:
                frame->fourcc = make_fourcc("UYVY");
        }
        // The result is not tested, because a missing buffer shows as null data in the lines below
        // and later in arrived.
        video_allocator_.allocate(*frame, metadata_owner::source);
        if (fourcc) *fourcc = frame->fourcc;
        if (stride) *stride = frame->data ? frame->stride_or_size : 0;
        if (data) *data = frame->data;
        return frame;
    } catch (...) {
        return nullptr;
    }
}

// The audio counterpart of alloc_video, with three outcomes: AAC behind a packet header from level
// 3, bare Opus data from level 5, and planar float otherwise.
audio_frame_v3* receiver_plugin::alloc_audio(const QEL_plugin_audio_desc* desc, uint32_t* fourcc, int32_t* stride,
                                             uint8_t** data) {
    if (data) *data = nullptr;
    if (stride) *stride = 0;
    if (desc == nullptr) return nullptr;
    try {
        auto* frame = new audio_frame_v3{};
        frame->sample_rate = desc->sample_rate;
        frame->channel_count = desc->channel_count;
        frame->sample_count = desc->sample_count;
        frame->timecode = desc->timecode;
        frame->timestamp = desc->timestamp;
        frame->metadata = desc->metadata;
        frame->fourcc = desc->fourcc;

        if (desc->fourcc == fourcc_aac && audio_passthrough_level_ > 2) {
            if (compressed_buffer_size(desc->compressed_size, frame->channel_stride_or_size) &&
                audio_allocator_.allocate(*frame, metadata_owner::source))
                write_starting_header(frame->data, fourcc_aac);
        } else if (desc->fourcc == make_fourcc("Opus") && audio_passthrough_level_ > 4) {
            // Opus gets no packet header, so the size is taken as announced and on_audio leaves
            // the data unconverted. A larger size leaves data null, and the frame is counted as
            // dropped.
            if (desc->compressed_size <= uint32_t(max_frame_bytes)) {
                frame->channel_stride_or_size = static_cast<int32_t>(desc->compressed_size);
                audio_allocator_.allocate(*frame, metadata_owner::source);
            }
        } else {
            // Replaces the described FourCC: AAC at level 2, for example, gets a planar float
            // buffer and the plug-in is told to write FLTp. The stride is the distance between
            // channels.
            frame->fourcc = make_fourcc("FLTp");
            audio_allocator_.allocate(*frame, metadata_owner::source);
            if (stride) *stride = frame->data ? frame->channel_stride_or_size : 0;
        }
        if (fourcc) *fourcc = frame->fourcc;
        if (data) *data = frame->data;
        return frame;
    } catch (...) {
        return nullptr;
    }
}

// The caller owns the block, which comes from calloc and so has to be released with std::free, as
// on_metadata and free_metadata do. A length of 0 gives a one-byte empty text; a negative or
// oversized length gives null.
char* receiver_plugin::alloc_metadata(const QEL_plugin_metadata_desc* desc, char** text) {
    if (text) *text = nullptr;
    if (desc == nullptr || desc->length < 0 || desc->length > max_plugin_text) return nullptr;
    // Zero-filled, so the text is terminated even when the plug-in writes less than it announced.
    auto* block = static_cast<char*>(std::calloc(size_t(desc->length) + 1, 1));
    if (text) *text = block;
    return block;
}

// The buffer goes first, since the allocator needs the record to free it.
void receiver_plugin::give_back(QELlib_video_frame_v2_t* frame) {
    if (frame->data) video_allocator_.free(*frame);
    delete frame;
}

void receiver_plugin::give_back(audio_frame_v3* frame) {
    if (frame->data) audio_allocator_.free(*frame);
    delete frame;
}

// Returns true only when the caller still owns a frame with a buffer; otherwise the frame is
// already disposed of. A discarded frame enters neither counter. One without a buffer is counted
// here and never reaches admit, so no frame is counted twice.
template <class Frame>
bool receiver_plugin::arrived(Frame* frame, bool discard, std::atomic<int64_t>& total, std::atomic<int64_t>& dropped) {
    if (frame == nullptr) return false;
    if (discard) {
        give_back(frame);
        return false;
    }
    if (frame->data == nullptr) {
        // No buffer was to be had: nothing arrived.
        ++total;
        ++dropped;
        delete frame;
        return false;
    }
    return true;
}

// Takes ownership of the frame, which ends up in the queue or is given back. The rule sees the
// queue's length without the newcomer and says whether to empty the queue and whether to add the
// frame. It runs under mutex_, so it may also change state that lock guards.
template <class Frame, class Rule>
void receiver_plugin::admit(std::deque<Frame*>& queue, Frame* frame, std::atomic<int64_t>& total,
                            std::atomic<int64_t>& dropped, Rule rule) {
    std::vector<Frame*> flushed;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        ++total;
        const admission decided = rule(queue.size());
        if (decided.flush) {
            flushed.assign(queue.begin(), queue.end());
            queue.clear();
        }
        if (decided.queue) {
            // Running out of memory counts as a refusal: the frame is given back below and added
            // to the dropped ones.
            try {
                queue.push_back(frame);
                queued = true;
            } catch (const std::bad_alloc&) {}
        }
        // Emptying a queue of 20 and refusing the newcomer adds 21; emptying it and queuing the
        // newcomer adds 20.
        dropped += int64_t(flushed.size()) + (queued ? 0 : 1);
    }
    // Given back outside the lock: an application's free callback may take its time.
    for (Frame* f : flushed) give_back(f);
    if (queued)
        condition_.notify_one();
    else
        give_back(frame);
}

// Takes the record back from the plug-in. Uncompressed frames are queued as they are; long-GOP
// data first gets its header converted, then follows a rule that respects key frames.
void receiver_plugin::on_video(QELlib_video_frame_v2_t* frame, bool discard, const QEL_plugin_video_desc*) {
    try {
        if (!arrived(frame, discard, video_total_, video_dropped_)) return;
        // What the buffer holds was decided when it was allocated, so the record's FourCC (not
        // the description's) tells whether a header is there to convert.
        if (frame_is_independent(frame->fourcc)) {
            // The length is taken before adding, so with a limit of n the queue can grow to n + 1
            // frames. Beyond that the newest frame is refused and the older ones stay.
            admit(video_queue_, frame, video_total_, video_dropped_, [](size_t queued) {
                return admission{false, queued <= uncompressed_queue_limit};
            });
            return;
        }
        // The number is used up even if the frame is refused below, so frames lost here leave a
        // gap in the sequence. It is 16 bits wide and wraps to 0 after 65535.
        const bool key = convert_compact_header(frame->data, video_sequence_.fetch_add(1));
        admit(video_queue_, frame, video_total_, video_dropped_, [&](size_t queued) {
            // A key frame needs nothing before it, so it ends the wait, is accepted at any length,
            // and lets a long backlog be thrown away.
            if (key) {
                video_waits_for_key_ = false;
                return admission{queued > compressed_flush_limit, true};
            }
            // With the cap at n and n frames waiting, another dependent frame drops all n and
            // itself. Each dependent frame after it is refused too, until a key frame clears the
            // flag.
            if (!video_waits_for_key_ && queued >= compressed_video_cap) {
                // Nothing decodes without the frames before it: start again at the next key frame.
                video_waits_for_key_ = true;
                return admission{true, false};
            }
            return admission{false, !video_waits_for_key_};
        });
    } catch (...) {}
}

void receiver_plugin::on_audio(audio_frame_v3* frame, bool discard, const QEL_plugin_audio_desc*) {
    try {
        if (!arrived(frame, discard, audio_total_, audio_dropped_)) return;
        if (frame->fourcc == make_fourcc("FLTp")) {
            admit(audio_queue_, frame, audio_total_, audio_dropped_, [](size_t queued) {
                return admission{false, queued <= uncompressed_queue_limit};
            });
            return;
        }
        // Only AAC buffers were given a packet header, so Opus must not be touched here.
        if (frame->fourcc == fourcc_aac) convert_compact_header(frame->data, audio_sequence_.fetch_add(1));
        // Compressed audio has no key frames to wait for: a backlog over the limit is thrown away
        // and the new packet starts the queue afresh.
        admit(audio_queue_, frame, audio_total_, audio_dropped_, [](size_t queued) {
            return admission{queued > compressed_flush_limit, true};
        });
    } catch (...) {}
}

// Owns the text from here on: each path either frees it or leaves it in the queue for the
// application.
void receiver_plugin::on_metadata(char* text, bool discard, const QEL_plugin_metadata_desc* desc) {
    if (text == nullptr) return;
    try {
        if (discard) {
            std::free(text);
            return;
        }
        // Status texts are the library's to read; the application sees their effect, not them.
        switch (status_.read_plugin_text(text)) {
            case recv_metadata_state::plugin_text::status_changed:
                std::free(text);
                {
                    // Taken so that a capture between its test and its wait cannot miss the signal.
                    std::lock_guard lock(mutex_);
                }
                // Wakes a waiting capture, which finds the change through take_changed although no
                // queue has grown.
                condition_.notify_one();
                return;
            case recv_metadata_state::plugin_text::consumed:
                std::free(text);
                return;
            case recv_metadata_state::plugin_text::for_application:
                break;
        }
        queue_metadata(text, desc);
    } catch (...) {
        // Reached with the text still owned here: a push_back that throws leaves the queue
        // unchanged, so the text is not freed twice.
        std::free(text);
    }
}

void receiver_plugin::queue_metadata(char* text, const QEL_plugin_metadata_desc* desc) {
    // The length is measured from the text itself and includes the terminator, so "abc" gives 4
    // even if the plug-in announced more. Without a description the timecode is 0.
    const metadata_frame frame{static_cast<int32_t>(std::strlen(text) + 1), desc ? desc->timecode : 0, text};
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        ++metadata_total_;
        // A full queue refuses the newest text and keeps the older ones; unlike the uncompressed
        // frame queues, it does not go past its limit.
        if (metadata_queue_.size() < metadata_queue_limit) {
            metadata_queue_.push_back(frame);
            queued = true;
        } else {
            ++metadata_dropped_;
        }
    }
    if (queued)
        condition_.notify_one();
    else
        std::free(text);
}

// ---- connection ----

void receiver_plugin::on_connection_count(int count) {
    try {
        // Stored before anything is sent, because send_metadata refuses while the count is 0.
        connected_ = count;
        if (count == 0) {
            if (parent_connection_state_) parent_connection_state_(false);
            return;
        }
        // Every connection starts the sequences again, so the first frame of each is in order.
        video_sequence_ = 0;
        audio_sequence_ = 0;
        send_metadata(version_text_.c_str(), 0, false);
        send_metadata(quality_text_.c_str(), 0, false);
        {
            // Held while sending, as set_enabled_streams replaces this string under the same lock
            // and would invalidate the pointer. The tally text below is protected in the same way.
            std::lock_guard lock(streams_mutex_);
            send_metadata(streams_text_.c_str(), 0, false);
        }
        // No lock is held during this call, so the callback may use the setters of this object.
        // With a callback set, neither the tally nor the stored connection metadata is sent from
        // here.
        if (parent_connection_state_) {
            parent_connection_state_(true);
            return;
        }
        {
            std::lock_guard lock(tally_mutex_);
            send_metadata(tally_text_.c_str(), 0, false);
        }
        std::lock_guard lock(connection_metadata_mutex_);
        for (const auto& text : connection_metadata_) send_metadata(text.c_str(), 0, false);
    } catch (...) {}
}

// True means that there was a connection, not that the text was delivered: an exception from the
// plug-in is swallowed, and an application text reserved for the library is dropped while still
// reporting true. An empty text, a missing instance or a count of 0 gives false.
bool receiver_plugin::send_metadata(const char* text, int64_t timecode, bool from_application) {
    if (text == nullptr || *text == 0) return false;
    // Loaded once, so the test and the call use the same pointer.
    QEL_plugin_recv_instance* instance = instance_.load();
    if (instance == nullptr || connected_.load() == 0) return false;
    if (from_application && library_only_text(text)) return true;
    try {
        instance->send_metadata(text, timecode);
    } catch (...) {}
    return true;
}

void receiver_plugin::add_connection_metadata(const char* text) {
    if (text == nullptr || library_only_text(text)) return;
    // The result does not matter: without a connection the stored copy goes out with the next one.
    send_metadata(text, 0, false);
    std::lock_guard lock(connection_metadata_mutex_);
    // Texts are repeated in the order they were added, and a text added twice is sent twice.
    connection_metadata_.emplace_back(text);
}

// Affects later connections only; nothing is sent to take back what a source already received.
void receiver_plugin::clear_connection_metadata() {
    std::lock_guard lock(connection_metadata_mutex_);
    connection_metadata_.clear();
}

bool receiver_plugin::set_tally(bool on_program, bool on_preview) {
    std::lock_guard lock(tally_mutex_);
    // The test for an empty text makes the constructor's first call build one even though nothing
    // has changed yet. Repeating the same state sends nothing.
    if (on_program != last_on_program_.load() || on_preview != last_on_preview_.load() || tally_text_.empty()) {
        tally_text_ = format_string("<qel_tally on_program=\"%s\" on_preview=\"%s\"/>", true_false(on_program),
                                    true_false(on_preview));
        // Sent under the lock, so two threads setting the tally cannot have their texts leave in
        // the wrong order.
        send_metadata(tally_text_.c_str(), 0, false);
    }
    last_on_program_ = on_program;
    last_on_preview_ = on_preview;
    return true;
}

bool receiver_plugin::set_enabled_streams(stream_choices choices, bool send, bool forced) {
    // Narrowed before the comparison, so a choice that cannot take effect is no change: asking an
    // audio-only receiver for video, with the rest the same, returns false and sends nothing.
    if (metadata_only_) choices.video = choices.audio = false;
    if (audio_only_) choices.video = false;
    std::lock_guard lock(streams_mutex_);
    const bool changed = !(choices == last_streams_);
    // Forcing rebuilds the text, but the result still tells only whether the choices differ from
    // the last ones.
    if (!changed && !forced) return false;
    last_streams_ = choices;
    streams_text_ = format_string("<qel_enabled_streams video=\"%s\" audio=\"%s\" text=\"%s\"/>",
                                  true_false(choices.video), true_false(choices.audio), true_false(choices.text));
    if (send) send_metadata(streams_text_.c_str(), 0, false);
    return changed;
}

// ---- the application's side ----

recv_frame_type receiver_plugin::take_frame(QELlib_video_frame_v2_t* video, audio_frame_v3* audio,
                                            metadata_frame* metadata, bool planar_float_only) {
    // The caller holds mutex_. A null output counts as an empty queue, so frames of that kind stay
    // where they are.
    const size_t videos = video ? video_queue_.size() : 0;
    const size_t audios = audio ? audio_queue_.size() : 0;
    const size_t texts = metadata ? metadata_queue_.size() : 0;
    // The longest queue is served first, and a tie goes to video, then audio, then metadata. With
    // 2 video frames, 3 audio frames and 1 text, best is 3 and audio is taken. The floor of 1
    // keeps an empty queue from matching, where front() would be invalid.
    const size_t best = std::max({videos, audios, texts, size_t(1)});
    if (video && videos >= best) {
        QELlib_video_frame_v2_t* frame = video_queue_.front();
        video_queue_.pop_front();
        *video = *frame;
        // Only the record is deleted; the buffer now belongs to the application, which returns it
        // through a free method.
        delete frame;
        return recv_frame_type_video;
    }
    if (audio && audios >= best) {
        audio_frame_v3* frame = audio_queue_.front();
        audio_queue_.pop_front();
        if (!planar_float_only || frame->fourcc == make_fourcc("FLTp")) {
            *audio = *frame;
            delete frame;
            return recv_frame_type_audio;
        }
        // A caller that can take planar float only does not see this frame, and it is not added to
        // the dropped count.
        give_back(frame);
    }
    if (metadata && texts >= best) {
        *metadata = metadata_queue_.front();
        metadata_queue_.pop_front();
        return recv_frame_type_metadata;
    }
    return recv_frame_type_none;
}

recv_frame_type receiver_plugin::capture(QELlib_video_frame_v2_t* video, audio_frame_v3* audio,
                                         metadata_frame* metadata, uint32_t wait_ms, bool planar_float_only) {
    // Fixed once before the loop, so wake-ups that bring nothing do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock lock(mutex_);
    for (;;) {
        // A status change is reported ahead of any queued frame, which stays for the next call.
        if (status_.take_changed(true)) return recv_frame_type_status_change;
        const recv_frame_type got = take_frame(video, audio, metadata, planar_float_only);
        if (got != recv_frame_type_none || wait_ms == 0) return got;
        // The largest wait value means no time limit. Otherwise the queues are looked at once more
        // after the deadline, in case something arrived just as it passed.
        if (wait_ms == 0xFFFFFFFFu)
            condition_.wait(lock);
        else if (condition_.wait_until(lock, deadline) == std::cv_status::timeout)
            return take_frame(video, audio, metadata, planar_float_only);
    }
}

recv_frame_type receiver_plugin::capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio,
                                            metadata_frame* metadata, uint32_t wait_ms) {
    // Captured as the newer record and converted afterwards, with compressed audio excluded. The
    // buffer passes to the caller unchanged and comes back through free_audio_v2.
    audio_frame_v3 frame{};
    const recv_frame_type got = capture(video, audio ? &frame : nullptr, metadata, wait_ms, true);
    if (got != recv_frame_type_audio) return got;
    *audio = to_audio_v2(frame);
    return got;
}

void receiver_plugin::free_video_v1(const video_frame* frame) {
    if (frame) free_v1(video_allocator_, *frame);
}

void receiver_plugin::free_video_v2(const QELlib_video_frame_v2_t* frame, bool metadata_only) {
    if (frame && !metadata_only) video_allocator_.free_with_metadata(*frame);
}

void receiver_plugin::free_audio_v1(const audio_frame* frame) {
    if (frame) free_v1(audio_allocator_, *frame);
}

void receiver_plugin::free_audio_v2(const audio_frame_v2* frame, bool metadata_only) {
    // The allocator works on the newest record type, so the older one is converted back first.
    if (frame && !metadata_only) audio_allocator_.free_with_metadata(send::to_latest(*frame));
}

void receiver_plugin::free_audio_v3(const audio_frame_v3* frame, bool metadata_only) {
    if (frame && !metadata_only) audio_allocator_.free_with_metadata(*frame);
}

void receiver_plugin::free_metadata(const metadata_frame* frame) {
    if (frame) std::free(frame->data);
}

// Each counter is read on its own without the lock, so during reception the values may belong to
// slightly different moments.
void receiver_plugin::get_performance(recv_performance* total, recv_performance* dropped) const {
    if (total) *total = {video_total_.load(), audio_total_.load(), metadata_total_.load()};
    if (dropped) *dropped = {video_dropped_.load(), audio_dropped_.load(), metadata_dropped_.load()};
}

void receiver_plugin::get_queue(recv_queue* out) {
    if (!out) return;
    // All three lengths are read under one lock and so describe the same moment.
    std::lock_guard lock(mutex_);
    *out = {int32_t(video_queue_.size()), int32_t(audio_queue_.size()), int32_t(metadata_queue_.size())};
}

}  // namespace qel::reference::recv
