// Uncompressed pictures: conversion to UYVY with an optional alpha plane, the
// split of an interleaved frame into its fields, and for each picture a
// high-quality Zephrin message (compressed on the calling thread) and, while
// some receiver takes low-quality video, a low-quality proxy scaled to fit
// 640 x 640, compressed on "qels:lowQ". The proxy's rows are scaled by the
// threads that code the high-quality picture's slices (three slice workers and
// the calling thread) while the lines they read are still in cache: the picture
// is read from memory once, by the four threads that code it. "qels:lowQ" codes
// the proxy with slice workers of its own: the proxy is coded after the
// high-quality picture, and the picture is sent once both are, so their time
// adds to every frame's. A proxy nobody takes is not made: every Zephrin picture
// is whole, so a receiver that asks for low quality takes it from the next one.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/zephrin/job_worker.h"
#include "convert/rgb_to_yuv.h"
#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"
#include "lib/xml.h"
#include "network/info_header.h"
#include "send/engine/sender.h"

namespace qel::reference::send {

namespace zc = Processing::QEL::Codecs;

namespace {

constexpr std::int32_t proxy_limit = 640;

constexpr std::int32_t even(std::int32_t x) { return x & ~1; }

// Bytes the conversion reads from each line of the caller's first plane. A stride below it (or
// below zero) describes no picture: honouring it would read past the caller's rows.
std::int64_t line_bytes(colorspace_type code, std::int32_t width) {
    switch (code) {
        case colorspace_type::bgra:
        case colorspace_type::bgrx:
        case colorspace_type::rgba:
        case colorspace_type::rgbx:
            return 4 * std::int64_t{width};
        case colorspace_type::i420:
        case colorspace_type::yv12:
        case colorspace_type::nv12:
            return width;
        default:
            return 2 * std::int64_t{width};
    }
}

// The source line pair and weight of output row i: {row0, row1, fy}.
struct row_step {
    std::int64_t step;
    std::int32_t lines;
};

// 16.16 steps in 64 bits: a width of 32768 or more would overflow 32.
std::int64_t scale_step(std::int32_t source, std::int32_t destination) {
    return ((static_cast<std::int64_t>(source) << 16) - 1) / destination;
}

inline std::uint8_t blend(const std::uint8_t* row0, const std::uint8_t* row1, std::int64_t k0, std::int64_t k1,
                          std::int32_t fx, std::int32_t fy) {
    const std::int32_t top = row0[k1] * fx + row0[k0] * (256 - fx);
    const std::int32_t bottom = row1[k1] * fx + row1[k0] * (256 - fx);
    return static_cast<std::uint8_t>((bottom * fy + top * (256 - fy)) >> 16);
}

// v[k] = fy * bottom + (256 - fy) * top for the luma of pixels 0 .. count - 1 of two UYVY lines
// (the luma of pixel k sits at byte 2k + 1). Reads no byte past the last pixel's luma.
void blend_lines(const std::uint8_t* top, const std::uint8_t* bottom, std::uint16_t fy, std::uint16_t gy,
                 std::uint16_t* v, std::int64_t count) {
    std::int64_t k = 0;
#if defined(__SSE2__)
    const __m128i wb = _mm_set1_epi16(static_cast<short>(fy));
    const __m128i wt = _mm_set1_epi16(static_cast<short>(gy));
    for (; k + 8 <= count; k += 8) {
        const __m128i t = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 2 * k)), 8);
        const __m128i b = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 2 * k)), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k),
                         _mm_add_epi16(_mm_mullo_epi16(b, wb), _mm_mullo_epi16(t, wt)));
    }
#endif
    for (; k < count; ++k) v[k] = static_cast<std::uint16_t>(bottom[2 * k + 1] * fy + top[2 * k + 1] * gy);
}

}  // namespace

proxy_size low_quality_size(std::int32_t width, std::int32_t height, video_field_mode field_mode) {
    const std::int32_t display = is_single_field(field_mode) ? 2 * height : height;
    std::int32_t tw = width;
    std::int32_t th = display;
    if (width > proxy_limit) {
        th = even(static_cast<std::int32_t>(static_cast<std::int64_t>(display) * proxy_limit / width));
        tw = proxy_limit;
        if (th > proxy_limit) {
            tw = even(proxy_limit * proxy_limit / th);
            th = proxy_limit;
        }
    } else if (display > proxy_limit) {
        tw = even(static_cast<std::int32_t>(static_cast<std::int64_t>(width) * proxy_limit / display));
        th = proxy_limit;
    }
    tw = std::min(tw, width);
    th = std::min(th, height);
    if (tw == width && th == display) return {};
    // Too thin to scale to (a 1920 x 2 or a 2 x 700 picture): the high-quality
    // message serves low-quality receivers too.
    if (tw < 2 || th < 1) return {};
    return {tw, th};
}

void scale_uyvy_bilinear_rows(const std::uint8_t* source, std::ptrdiff_t source_stride, std::int32_t source_width,
                              std::int32_t source_height, std::uint8_t* destination,
                              std::ptrdiff_t destination_stride, std::int32_t destination_width,
                              std::int32_t destination_height, std::int32_t first_row, std::int32_t end_row) {
    const std::int64_t sx = scale_step(source_width, destination_width);
    const std::int64_t sy = scale_step(source_height, destination_height);
    const std::int32_t pairs = (destination_width + 1) / 2;
    if (pairs <= 0) return;
    // The sum of the four weighted samples is exact in 32 bits, so the two lines can be blended
    // first, once per source sample: fy * bottom + (256 - fy) * top stays below 65536. Then each
    // output pixel blends two of those: the same sum, the same bytes, a quarter of the work.
    // Samples up to the last pixel's right neighbour are read, as the pixel formula reads them.
    const std::int64_t samples = (((2 * std::int64_t{pairs} - 1) * sx) >> 16) + 2;
    // One per thread, grown once: the slice coders scale bands of the same picture at once, and
    // a frame's bands must not cost an allocation each.
    thread_local std::vector<std::uint16_t> blended;
    if (blended.size() < static_cast<std::size_t>(samples)) blended.resize(static_cast<std::size_t>(samples));
    std::uint16_t* v = blended.data();
    for (std::int32_t i = std::max(first_row, 0); i < std::min(end_row, destination_height); ++i) {
        const std::int64_t y = i * sy;
        const std::int64_t line = y >> 16;
        const std::uint8_t* row0 = source + line * source_stride;
        const bool single = source_height == 1;
        const std::uint8_t* row1 = single ? row0 : row0 + source_stride;
        const auto fy = static_cast<std::uint16_t>(single ? 0 : (y >> 8) & 255);
        const auto gy = static_cast<std::uint16_t>(256 - fy);
        blend_lines(row0, row1, fy, gy, v, samples);
        std::uint8_t* out = destination + i * destination_stride;
        std::int64_t x = 0;
        for (std::int32_t p = 0; p < pairs; ++p, x += 2 * sx, out += 4) {
            const std::int64_t pair = (x >> 16) & ~std::int64_t{1};
            out[0] = row0[2 * pair];
            out[2] = row0[2 * pair + 2];
            for (int half = 0; half < 2; ++half) {
                const std::int64_t position = x + half * sx;
                const std::int64_t k = position >> 16;
                const auto fx = static_cast<std::uint32_t>((position >> 8) & 255);
                out[1 + 2 * half] = static_cast<std::uint8_t>((v[k + 1] * fx + v[k] * (256 - fx)) >> 16);
            }
        }
    }
}

void scale_plane_bilinear_rows(const std::uint8_t* source, std::ptrdiff_t source_stride, std::int32_t source_width,
                               std::int32_t source_height, std::uint8_t* destination,
                               std::ptrdiff_t destination_stride, std::int32_t destination_width,
                               std::int32_t destination_height, std::int32_t first_row, std::int32_t end_row) {
    const std::int64_t sx = scale_step(source_width, destination_width);
    const std::int64_t sy = scale_step(source_height, destination_height);
    for (std::int32_t i = std::max(first_row, 0); i < std::min(end_row, destination_height); ++i) {
        const std::int64_t y = i * sy;
        const std::uint8_t* row0 = source + (y >> 16) * source_stride;
        const bool single = source_height == 1;
        const std::uint8_t* row1 = single ? row0 : row0 + source_stride;
        const auto fy = single ? 0 : static_cast<std::int32_t>((y >> 8) & 255);
        std::uint8_t* out = destination + i * destination_stride;
        std::int64_t x = 0;
        for (std::int32_t j = 0; j < destination_width; ++j, x += sx) {
            const std::int64_t k = x >> 16;
            out[j] = blend(row0, row1, k, k + 1, static_cast<std::int32_t>((x >> 8) & 255), fy);
        }
    }
}

void scale_uyvy_bilinear(const std::uint8_t* source, std::ptrdiff_t source_stride, std::int32_t source_width,
                         std::int32_t source_height, std::uint8_t* destination, std::ptrdiff_t destination_stride,
                         std::int32_t destination_width, std::int32_t destination_height) {
    scale_uyvy_bilinear_rows(source, source_stride, source_width, source_height, destination, destination_stride,
                             destination_width, destination_height, 0, destination_height);
}

void scale_plane_bilinear(const std::uint8_t* source, std::ptrdiff_t source_stride, std::int32_t source_width,
                          std::int32_t source_height, std::uint8_t* destination, std::ptrdiff_t destination_stride,
                          std::int32_t destination_width, std::int32_t destination_height) {
    scale_plane_bilinear_rows(source, source_stride, source_width, source_height, destination, destination_stride,
                              destination_width, destination_height, 0, destination_height);
}

std::int32_t first_scaled_row_reaching(std::int32_t source_height, std::int32_t destination_height,
                                       std::int32_t line) {
    if (destination_height <= 0) return 0;
    const std::int64_t sy = scale_step(source_height, destination_height);
    const std::int64_t below = source_height == 1 ? 0 : 1;
    // Row i's last line, (i * sy >> 16) + below, grows with i: the first row reaching `line`
    // is found by halving.
    std::int32_t low = 0, high = destination_height;
    while (low < high) {
        const std::int32_t middle = low + (high - low) / 2;
        if ((middle * sy >> 16) + below >= line)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

bool write_picture_header(buffer_item& message, const frame_type& frame, std::uint32_t fourcc, video_quality quality,
                          std::string_view text) {
    const bool single_field = is_single_field(frame.field_mode);
    // A single field's messages carry the field rate; one past 32 bits cannot be written.
    const std::int64_t rate = std::int64_t{frame.frame_rate_num} * (single_field ? 2 : 1);
    if (rate < INT32_MIN || rate > INT32_MAX) return false;
    message.transport_hint() = {frame.frame_rate_den, static_cast<std::int32_t>(rate)};
    video_info info;
    info.fourcc = fourcc;
    info.width = frame.width;
    info.height = frame.height;
    info.frame_rate_n = frame.frame_rate_num;
    info.frame_rate_d = frame.frame_rate_den;
    info.aspect_ratio = frame.aspect_ratio;
    info.field_mode = frame.field_mode;
    info.quality = static_cast<std::int32_t>(quality);
    info.timecode = frame.timecode;
    info.timestamp = frame.timestamp;
    info.metadata = text;
    return write_video_info(message.info_data(), message.info_size(), 5, info);
}

// The proxy of one picture: its descriptor, and how many of its rows were scaled while the
// high-quality coder had their lines in cache (the picture is then read from memory once).
struct sender::proxy_picture {
    const frame_type* source = nullptr;
    frame_type picture;
    std::uint8_t* pixels = nullptr;  // where picture.data and picture.alpha_data point
    std::uint8_t* alpha = nullptr;
    std::atomic<std::int32_t> rows_scaled{0};
};

// What send_frame hands to "qels:lowQ" and gets back.
struct sender::low_quality_request {
    const frame_type* frame = nullptr;
    const std::string* text = nullptr;
    proxy_picture* proxy = nullptr;
    buffer_item* result = nullptr;
};

void sender::send_video(frame_type frame, colorspace_type code, const char* metadata) {
    log_printf(log_, log_level::trace, "%s: %dx%d @ %d/%d %s", "send_video", frame.width, frame.height, frame.frame_rate_num,
               frame.frame_rate_den, frame.field_mode == video_field_mode::progressive ? "progressive" : "interlaced");
    if (frame.data == nullptr) return;
    if (!is_known(frame.field_mode)) return;

    // Plane offsets follow the caller's own layout, whose height may be odd.
    const std::int32_t source_height = frame.height;
    const bool single_field = is_single_field(frame.field_mode);
    frame.width = even(frame.width);
    if (!single_field) frame.height = even(frame.height);
    if (frame.width < 2 || frame.height < (single_field ? 1 : 2)) return;
    // Beyond this the compressed size is not a 32-bit quantity.
    if (zpn_max_frame_size(frame.width, frame.height, true) == 0) return;

    const std::string text = metadata != nullptr && xml_is_well_formed(metadata) ? metadata : "";
    if (frame.alpha_data == nullptr) frame.alpha_stride = 0;

    const std::int32_t w = frame.width;
    const std::int32_t h = frame.height;
    const std::int32_t s = frame.stride;
    if (s < line_bytes(code, w)) return;
    const std::int32_t uyvy_stride = w * 2;
    const auto uyvy_size = static_cast<std::size_t>(uyvy_stride) * h + 32;
    const auto alpha_size = static_cast<std::size_t>(w) * h + 32;
    const std::uint8_t* in = frame.data;
    std::uint8_t* uyvy = nullptr;
    std::uint8_t* alpha = nullptr;
    if (code != colorspace_type::uyvy) {
        uyvy = convert_buffer_.reserve(uyvy_size);
        if (uyvy == nullptr) return;
    }
    bool opaque = true;
    switch (code) {
        case colorspace_type::uyvy:
            // The encoder reads alpha rows half the picture stride apart.
            if (frame.alpha_data != nullptr && frame.alpha_stride != s / 2) {
                if (s / 2 < w ||
                    (alpha = convert_alpha_buffer_.reserve(static_cast<std::size_t>(s / 2) * h)) == nullptr)
                    return;
                for (std::int32_t y = 0; y < h; ++y)
                    std::memcpy(alpha + static_cast<std::size_t>(y) * (s / 2),
                                frame.alpha_data + static_cast<std::ptrdiff_t>(y) * frame.alpha_stride, w);
                frame.alpha_data = alpha;
                frame.alpha_stride = s / 2;
            }
            break;
        case colorspace_type::bgra:
        case colorspace_type::rgba:
            if ((alpha = convert_alpha_buffer_.reserve(alpha_size)) == nullptr) return;
            (code == colorspace_type::bgra ? convert_bgra_to_uyva : convert_rgba_to_uyva)(in, s, uyvy, uyvy_stride,
                                                                                          alpha, w, w, h, &opaque);
            frame.alpha_data = opaque ? nullptr : alpha;
            frame.alpha_stride = opaque ? 0 : w;
            break;
        case colorspace_type::bgrx:
            convert_bgrx_to_uyvy(in, s, uyvy, uyvy_stride, w, h);
            frame.alpha_data = nullptr;
            break;
        case colorspace_type::rgbx:
            convert_rgbx_to_uyvy(in, s, uyvy, uyvy_stride, w, h);
            frame.alpha_data = nullptr;
            break;
        case colorspace_type::i420:
        case colorspace_type::yv12: {
            const std::uint8_t* first = in + static_cast<std::ptrdiff_t>(s) * source_height;
            const std::uint8_t* second = first + static_cast<std::ptrdiff_t>((source_height + 1) / 2) * (s / 2);
            const bool swapped = code == colorspace_type::yv12;
            convert_i420_to_uyvy(in, s, swapped ? second : first, s / 2, swapped ? first : second, s / 2, uyvy,
                                 uyvy_stride, w, h);
            frame.alpha_data = nullptr;
            break;
        }
        case colorspace_type::nv12:
            convert_nv12_to_uyvy(in, s, in + static_cast<std::ptrdiff_t>(s) * source_height, s, uyvy, uyvy_stride, w,
                                 h);
            frame.alpha_data = nullptr;
            break;
        case colorspace_type::p216: {
            // 16-bit samples: rows and planes that do not start on whole words make no P216
            // frame, and reading them so would be misaligned.
            if (s % 2 != 0 || reinterpret_cast<std::uintptr_t>(in) % alignof(std::uint16_t) != 0) return;
            const auto* y16 = reinterpret_cast<const std::uint16_t*>(in);
            const auto* uv16 =
                reinterpret_cast<const std::uint16_t*>(in + static_cast<std::ptrdiff_t>(s) * source_height);
            convert_p216_to_uyvy(y16, s, uv16, s, uyvy, uyvy_stride, w, h);
            if (frame.alpha_data != nullptr) {
                if ((alpha = convert_alpha_buffer_.reserve(alpha_size)) == nullptr) return;
                const auto* a16 =
                    reinterpret_cast<const std::uint16_t*>(in + 2 * static_cast<std::ptrdiff_t>(s) * source_height);
                convert_alpha16_to_alpha8(a16, s, alpha, w, w, h);
                frame.alpha_data = alpha;
                frame.alpha_stride = w;
            }
            break;
        }
        default:
            return;
    }
    if (code != colorspace_type::uyvy) {
        frame.data = uyvy;
        frame.stride = uyvy_stride;
    }
    if (frame.alpha_data == nullptr) frame.alpha_stride = 0;

    if (frame.field_mode != video_field_mode::interleaved) {
        send_frame(frame, text);
        return;
    }
    // Each field steps over two lines of the frame: a stride that does not double within 32 bits
    // describes no picture anyone could hand over.
    const std::int64_t field_stride = 2 * std::int64_t{frame.stride};
    const std::int64_t field_alpha_stride = 2 * std::int64_t{frame.alpha_stride};
    if (field_stride < INT32_MIN || field_stride > INT32_MAX || field_alpha_stride < INT32_MIN ||
        field_alpha_stride > INT32_MAX)
        return;
    frame_type field = frame;
    field.stride = static_cast<std::int32_t>(field_stride);
    field.height = frame.height / 2;
    if (frame.alpha_data != nullptr) field.alpha_stride = static_cast<std::int32_t>(field_alpha_stride);
    field.field_mode = video_field_mode::field_0;
    send_frame(field, text);
    field.field_mode = video_field_mode::field_1;
    field.data = frame.data + frame.stride;
    if (frame.alpha_data != nullptr) field.alpha_data = frame.alpha_data + frame.alpha_stride;
    send_frame(field, std::string());
}

void sender::low_quality_job(zc::job_worker*, void* self, void* request) {
    auto* r = static_cast<low_quality_request*>(request);
    r->result = static_cast<sender*>(self)->make_low_quality(*r->frame, *r->text, r->proxy);
}

void sender::send_frame(const frame_type& frame, const std::string& text) {
    // The proxy's rows are scaled by the threads coding the high-quality picture's slices as
    // they leave each band of lines, so "qels:lowQ" starts once that picture is coded and only
    // compresses.
    // Only a picture small enough to need no proxy is its own low-quality picture. A picture that
    // needs one and went without (nobody took low quality when it was planned, or making it
    // failed) leaves the low slot empty: a receiver that has just asked for low quality takes the
    // next proxy rather than a full-size picture.
    proxy_picture proxy;
    const bool needs_proxy = low_quality_size(frame.width, frame.height, frame.field_mode).width != 0;
    const bool planned = needs_proxy && (every_proxy_ || server_->low_video_wanted()) && plan_proxy(frame, proxy);
    const zc::zephrin_lines_coded bands{scale_proxy_band, &proxy};
    message_ref high = message_ref::adopt(compress_frame(frame, video_quality::high, text, planned ? &bands : nullptr));
    message_ref low;
    if (planned) {
        low_quality_request request{&frame, &text, &proxy, nullptr};
        if (zc::job_worker_post(low_quality_worker_, low_quality_job, this, &request)) {
            zc::job_worker_wait(low_quality_worker_);
        } else {
            request.result = make_low_quality(frame, text, request.proxy);
        }
        low = message_ref::adopt(request.result);
    }
    if (!high) return;
    if (!needs_proxy) low = message_ref::share(high.get());
    buffer_pack pack(message_video);
    pack.items[0] = std::move(high);
    pack.items[2] = std::move(low);
    dispatch(pack);
}

buffer_item* sender::compress_frame(const frame_type& frame, video_quality quality, const std::string& text,
                                    const zc::zephrin_lines_coded* coded) {
    const bool has_alpha = frame.alpha_data != nullptr;
    const std::uint32_t capacity = zpn_max_frame_size(frame.width, frame.height, has_alpha);
    if (capacity == 0) return nullptr;
    const std::uint32_t fourcc =
        apply_zpn_mode(codec_settings_, choose_zpn_fourcc(frame.width, frame.height, frame.field_mode, has_alpha));
    message_ref message = message_ref::adopt(
        buffer_item::make_pooled(message_video, 0, video_info_size(text.size()), capacity, 0,
                                 quality == video_quality::high ? &high_ring_ : &low_ring_, false, true, true));
    if (!message || message->empty()) return nullptr;

    if (!write_picture_header(*message, frame, fourcc, quality, text)) return nullptr;

    zpn_encoder_slot& slot = quality == video_quality::high ? high_encoder_ : low_encoder_;
    std::lock_guard lock(slot.lock);
    if (!slot.configure(frame.width, frame.height, frame.frame_rate_num, frame.frame_rate_den, frame.field_mode, fourcc,
                        &codec_settings_))
        return nullptr;
    std::uint8_t* out = message->set_payload_size(capacity);
    if (out == nullptr) return nullptr;
    const std::size_t produced =
        slot.encode(frame.data, frame.stride, frame.alpha_data, frame.field_mode, out, capacity, coded);
    // A picture the encoder could not code is not sent rather than sent as garbage.
    if (produced == 0) return nullptr;
    message->set_payload_size(static_cast<std::uint32_t>(produced));
    return message.detach();
}

// The proxy's geometry and buffers; false when the picture needs no proxy or memory ran out.
bool sender::plan_proxy(const frame_type& frame, proxy_picture& proxy) {
    const proxy_size size = low_quality_size(frame.width, frame.height, frame.field_mode);
    if (size.width == 0) return false;
    const std::int32_t tw = size.width;
    const std::int32_t th = size.height;
    std::uint8_t* picture = proxy_buffer_.reserve(static_cast<std::size_t>(tw) * 2 * th + 32);
    if (picture == nullptr) return false;
    proxy.source = &frame;
    proxy.picture = frame;
    if (is_single_field(frame.field_mode)) {
        // The proxy is a whole frame at the field rate; one past 32 bits cannot be written.
        const std::int64_t rate = 2 * std::int64_t{frame.frame_rate_num};
        if (rate < INT32_MIN || rate > INT32_MAX) return false;
        proxy.picture.frame_rate_num = static_cast<std::int32_t>(rate);
    }
    proxy.pixels = picture;
    proxy.picture.data = picture;
    proxy.picture.stride = tw * 2;
    proxy.picture.width = tw;
    proxy.picture.height = th;
    proxy.picture.field_mode = video_field_mode::progressive;
    proxy.picture.alpha_data = nullptr;
    proxy.picture.alpha_stride = 0;
    if (frame.alpha_data != nullptr) {
        std::uint8_t* alpha = proxy_alpha_buffer_.reserve(static_cast<std::size_t>(tw) * th + 32);
        if (alpha == nullptr) return false;
        proxy.alpha = alpha;
        proxy.picture.alpha_data = alpha;
        proxy.picture.alpha_stride = tw;
    }
    return true;
}

// On the thread that coded the band (a slice worker, or the calling thread for the last
// slice): the proxy rows whose last source line lies in the band just coded. Rows of different
// bands are disjoint, so those threads never write the same byte.
void sender::scale_proxy_band(void* context, int first_line, int lines) {
    auto* proxy = static_cast<proxy_picture*>(context);
    const frame_type& source = *proxy->source;
    const frame_type& p = proxy->picture;
    const std::int32_t first = first_scaled_row_reaching(source.height, p.height, first_line);
    const std::int32_t end = first_scaled_row_reaching(source.height, p.height, first_line + lines);
    if (first >= end) return;
    scale_uyvy_bilinear_rows(source.data, source.stride, source.width, source.height, proxy->pixels, p.stride,
                             p.width, p.height, first, end);
    if (proxy->alpha != nullptr)
        scale_plane_bilinear_rows(source.alpha_data, source.alpha_stride, source.width, source.height, proxy->alpha,
                                  p.alpha_stride, p.width, p.height, first, end);
    proxy->rows_scaled.fetch_add(end - first, std::memory_order_relaxed);
}

// Null without a planned proxy: send_frame planned it from the same picture, and what failed
// there (no proxy needed, no memory) would fail again.
buffer_item* sender::make_low_quality(const frame_type& frame, const std::string& text, proxy_picture* proxy) {
    if (proxy == nullptr) return nullptr;
    const frame_type& p = proxy->picture;
    // Every row, unless the high-quality coder's bands covered them all (it may have refused the
    // picture, or been told of none).
    if (proxy->rows_scaled.load(std::memory_order_relaxed) != p.height) {
        scale_uyvy_bilinear(frame.data, frame.stride, frame.width, frame.height, proxy->pixels, p.stride, p.width,
                            p.height);
        if (proxy->alpha != nullptr)
            scale_plane_bilinear(frame.alpha_data, frame.alpha_stride, frame.width, frame.height, proxy->alpha,
                                 p.alpha_stride, p.width, p.height);
    }
    return compress_frame(p, video_quality::low, text);
}

}  // namespace qel::reference::send
