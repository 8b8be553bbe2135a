/*
 * Codes each raw picture at once in set_input and holds the bytes in `output` until get_output
 * collects them. set_input first settles the settings, from the frame's own metadata or those kept
 * from before, and compares them and the picture's shape with the key of the current encoder. A
 * difference replaces the encoder and drops the scratch planes; then the picture is brought to
 * UYVY where needed and one of the encode calls runs. output_size links the two calls: it is zero
 * unless a coded picture is waiting.
 */
#include "codecs/zephrin_compress_port.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <new>
#include <string>

#include "codecs/zephrin/job_worker.h"
#include "convert/alpha_kernels.h"
#include "convert/rgb_to_yuv.h"
#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"
#include "lib/xml.h"

namespace Processing::QEL::Codecs {

// Interpolates linearly, in megabits, between the two points around the pixel rate, then adds a
// quarter, and a further quarter for alpha. 1920 x 1080 at 30 is 62,208,000 pixels a second,
// exactly the 90 point, so without alpha the result is 112,500,000.
int32_t zephrin_target_bitrate(int32_t width, int32_t frame_height, int32_t fps, bool alpha) {
    struct point {
        int64_t pixel_rate;
        int32_t mbits;
    };
    static constexpr point points[] = {{0, 5},
                                       {6'912'000, 15},
                                       {10'368'000, 50},
                                       {62'208'000, 90},
                                       {497'664'000, 200},
                                       {1'990'656'000, 500},
                                       {7'962'624'000, 700},
                                       {INT64_MAX, 700}};
    const int64_t p = int64_t(width) * int64_t(frame_height) * int64_t(fps);
    // Stops at the last entry at the latest, so points[i] exists for every rate. That entry
    // repeats the 700 before it, which keeps the curve flat from there on.
    size_t i = 1;
    while (i + 1 < std::size(points) && p > points[i].pixel_rate) ++i;
    const point a = points[i - 1], b = points[i];
    const float t = float(p - a.pixel_rate) / float(b.pixel_rate - a.pixel_rate);
    float v = std::fma(t, float(b.mbits - a.mbits), float(a.mbits));
    if (alpha) v = v * 1.25f;
    // The largest result, 700 x 1.25 x 1.25 million, is about 1.09 billion and fits the 32-bit
    // return value.
    return int32_t(std::fma(v * 1.25f, 1'000'000.0f, 0.5f));
}

}  // namespace Processing::QEL::Codecs

namespace Processing::QEL::Codecs::details::video_codec_impl::zephrin {

namespace {

// Bytes of one input line; 0 for FourCCs the port does not take.
int64_t input_line_bytes(uint32_t f, int64_t width) {
    // For UYVA here, and for NV12 and YV12 below, only a line of the first plane is counted.
    if (f == make_fourcc("UYVY") || f == make_fourcc("UYVA") || f == make_fourcc("YUY2")) return 2 * width;
    if (f == make_fourcc("BGRA") || f == make_fourcc("AYUV") || f == make_fourcc("BGRX") || f == make_fourcc("BGR "))
        return 4 * width;
    if (f == make_fourcc("NV12") || f == make_fourcc("YV12")) return width;
    return 0;
}

bool codes_alpha(uint32_t chosen) { return chosen != fourcc_zpn0 && chosen != fourcc_zpn2; }

// Leading white space, one sign, then digits up to the first other character, wrapping as a
// 32-bit value. False when there is no digit.
bool parse_decimal(const char* text, int32_t* value) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    // Unsigned, so that excess digits wrap without signed overflow: "4294967295" gives -1.
    uint32_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) v = v * 10u + uint32_t(*text++ - '0');
    *value = int32_t(negative ? 0u - v : v);
    return true;
}

// The text of an element: the value of its first child node, empty when it has none.
const char* text_of(const rapidxml::xml_node<char>* element) {
    const rapidxml::xml_node<char>* first = element->first_node();
    return first ? first->value() : "";
}

}  // namespace

compress_settings parse_compress_settings(const char* metadata) {
    compress_settings s;
    if (!metadata) return s;
    // RapidXML nodes point into the text they were parsed from, so the copy has to live as long as
    // `document`.
    std::string copy(metadata);
    rapidxml::xml_document<char> document;
    if (!xml_parse_string_if_tag(copy, document, false)) return s;
    const rapidxml::xml_node<char>* compress = document.first_node("compress");
    if (!compress) return s;
    s.found = true;
    if (const auto* f = compress->first_node("FourCC")) {
        const char* text = text_of(f);
        // Names match in either case. An unknown name leaves fourcc at 0, which the constructor
        // and set_input both refuse.
        for (uint32_t code : {fourcc_zpn0, fourcc_zpn2, fourcc_zpn3, fourcc_zpn7}) {
            // A FourCC keeps its first character in the lowest byte, so the bytes from low to high
            // spell the name.
            const char name[5] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24), 0};
            if (strcasecmp(text, name) == 0) s.fourcc = code;
        }
        if (strcasecmp(text, "ZPN") == 0) s.fourcc = compress_fourcc_auto;
    }
    if (const auto* q = compress->first_node("Q")) {
        int32_t value;
        // Text without a leading number, such as "auto", and numbers outside 50..99 leave the
        // quality automatic.
        if (parse_decimal(text_of(q), &value) && value >= 50 && value <= 99) s.quality = value;
    }
    if (const auto* v = compress->first_node("version")) {
        const char* text = text_of(v);
        if (*text) {
            s.version_given = true;
            int32_t value = 0;
            // The result is not needed: any non-empty text counts as a given version, and without
            // digits the value stays 0.
            parse_decimal(text, &value);
            s.version = value;
        }
    }
    return s;
}

// The port stays failed unless the input layout is one it takes and the metadata names a usable
// FourCC. No encoder is made yet; the first set_input does that.
compress_port::compress_port(const video_frame_desc* in, const uint8_t*, int64_t, uint64_t) {
    if (!in || input_line_bytes(in->fourcc, 1) == 0) return;
    const compress_settings s = parse_compress_settings(in->metadata);
    if (!s.found || s.fourcc == 0) return;
    settings_fourcc = s.fourcc;
    settings_quality = s.quality;
    if (s.version_given) version = s.version;
    zephrin_init_tables_once();
    failed = false;
}

compress_port::~compress_port() {
    job_worker* taken[zephrin_slice_workers] = {};
    int count = 0;
    destroy_encoder(taken, count);
    // destroy_encoder hands the workers over without ending them, so whoever calls it has to end
    // or reuse them.
    for (int i = 0; i < count; ++i) job_worker_destroy(taken[i]);
}

// Empties the workers of an encoder whose set-up succeeded into `taken` before destroying it.
void compress_port::destroy_encoder(job_worker* (&taken)[zephrin_slice_workers], int& count) {
    if (!encoder) return;
    if (encoder->initialised) {
        // Clearing the slots keeps the encoder's destruction away from workers that `taken` now
        // holds.
        for (auto& slot : encoder->worker_slots) {
            if (slot && count < zephrin_slice_workers) taken[count++] = slot;
            slot = nullptr;
        }
    }
    zephrin_encoder_destroy(encoder.get());
    encoder.reset();
}

bool compress_port::recreate_encoder(const video_frame_desc& in, uint32_t chosen, int32_t frame_height,
                                     bool version_one) {
    // The old encoder goes first, which frees its workers for the new one. If a later step fails,
    // `encoder` stays null and the next set_input tries again.
    job_worker* taken[zephrin_slice_workers] = {};
    int count = 0;
    destroy_encoder(taken, count);
    scratch_picture.reset();
    scratch_alpha.reset();

    const bool progressive = in.format_type == codec_frame_format::progressive && !version_one;
    // The encoder has no quantiser tables below 51; 52 is the lowest quality it chooses itself.
    const int quality = settings_quality == compress_quality_auto ? 96 : zephrin_snap_quality(settings_quality);
    auto fresh = std::unique_ptr<zephrin_encoder>(new (std::nothrow) zephrin_encoder{});
    bool ok = false;
    if (fresh) {
        // The digit is the FourCC's last character, held in its top byte: "ZPN7" gives 7. The last
        // argument is false only when a full set of old workers is ready for the slots.
        ok = zephrin_encoder_init(fresh.get(), int(chosen >> 24) - '0', in.width, frame_height, quality, false,
                                  progressive, count < zephrin_slice_workers);
        if (ok && count == zephrin_slice_workers) {
            for (int i = 0; i < zephrin_slice_workers; ++i) fresh->worker_slots[i] = taken[i];
            // The new encoder owns the workers now, and a zero count keeps the loop below from
            // ending them. A partial set, or any set after a failed set-up, is ended there.
            count = 0;
        }
    }
    for (int i = 0; i < count; ++i) job_worker_destroy(taken[i]);
    if (!ok) {
        if (fresh) zephrin_encoder_destroy(fresh.get());
        return false;
    }
    encoder = std::move(fresh);
    // An automatic choice is replaced by the FourCC it led to, so later frames without the element
    // stay with it.
    settings_fourcc = chosen;
    coded_width = in.width;
    coded_frame_height = frame_height;
    coded_interlaced = in.format_type != codec_frame_format::progressive;
    coded_version_one = version_one;
    coded_input_fourcc = in.fourcc;
    return true;
}

bool compress_port::alloc_conversion_buffers(bool with_alpha) {
    const size_t pixels = size_t(coded_width) * size_t(coded_frame_height);
    // The planes are kept for later frames until recreate_encoder drops them. They are sized for a
    // whole frame, 4,147,200 and 2,073,600 bytes at 1920 x 1080, so a single field fills half.
    if (!scratch_picture) scratch_picture.reset(new (std::nothrow) uint8_t[2 * pixels]);
    if (with_alpha && !scratch_alpha) scratch_alpha.reset(new (std::nothrow) uint8_t[pixels]);
    return scratch_picture && (!with_alpha || scratch_alpha);
}

bool compress_port::convert_input(const video_frame_desc& in, const uint8_t* data, int s, const uint8_t** picture,
                                  int* picture_stride, const uint8_t** alpha) {
    const uint32_t f = in.fourcc;
    const int w = in.width, h = in.height;
    *alpha = nullptr;
    // These layouts need no conversion: the encoder reads the caller's memory with the caller's
    // stride, and the alpha plane of UYVA starts after h lines.
    if (f == make_fourcc("UYVY") || f == make_fourcc("UYVA")) {
        *picture = data;
        *picture_stride = s;
        if (f == make_fourcc("UYVA")) *alpha = data + size_t(s) * size_t(h);
        return true;
    }
    const bool with_alpha = f == make_fourcc("BGRA") || f == make_fourcc("AYUV");
    if (!alloc_conversion_buffers(with_alpha)) return false;
    uint8_t* dst = scratch_picture.get();
    if (f == make_fourcc("BGRA"))
        convert_bgra_to_uyva(data, s, dst, 2 * w, scratch_alpha.get(), w, w, h, nullptr);
    else if (f == make_fourcc("AYUV"))
        convert_ayuv_to_uyva(data, s, dst, 2 * w, scratch_alpha.get(), w, w, h, nullptr);
    else if (f == make_fourcc("BGRX"))
        convert_bgrx_to_uyvy(data, s, dst, 2 * w, w, h);
    else if (f == make_fourcc("BGR "))
        convert_bgr_to_uyvy(data, s, dst, 2 * w, w, h);
    else if (f == make_fourcc("YUY2"))
        convert_yuy2_to_uyvy(data, s, dst, 2 * w, w, h);
    else if (f == make_fourcc("NV12"))
        convert_nv12_to_uyvy(data, s, data + size_t(s) * size_t(h), s, dst, 2 * w, w, h);
    else if (f == make_fourcc("YV12")) {
        // Y, then Cr, then Cb, each chroma plane of half the stride and half the lines.
        const uint8_t* cr = data + size_t(s) * size_t(h);
        // With a stride of 1920 and 1080 lines, Cr starts at byte 2,073,600 and Cb at 2,592,000.
        const uint8_t* cb = cr + size_t(s / 2) * size_t(h / 2);
        convert_i420_to_uyvy(data, s, cb, s / 2, cr, s / 2, dst, 2 * w, w, h);
    }
    *picture = dst;
    *picture_stride = 2 * w;
    *alpha = with_alpha ? scratch_alpha.get() : nullptr;
    return true;
}

bool compress_port::set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) {
    clear_desc(*out);
    // Reset before any check, so that a refused frame cannot leave the previous picture for
    // get_output to hand out.
    output_size = 0;
    const int64_t line = input_line_bytes(in->fourcc, in->width);
    if (line == 0 || !data || !dimensions_usable(in->width, in->height)) return false;
    if (!is_known(in->format_type)) return false;
    // The stride has to cover a full line, and the upper limit keeps it within the int it is later
    // narrowed to.
    if (size < line || size > INT32_MAX / 2) return false;
    // The YV12 chroma planes hold half the lines of an even height.
    if (in->fourcc == make_fourcc("YV12") && in->height % 2 != 0) return false;

    const compress_settings s = parse_compress_settings(in->metadata);
    uint32_t wanted = settings_fourcc;
    int32_t quality = settings_quality;
    if (s.found) {
        // An element that names no FourCC leaves nothing to code to.
        if (s.fourcc == 0) return false;
        wanted = s.fourcc;
        // An element without a usable Q returns the stream to automatic quality, while one without
        // a version keeps the earlier version.
        quality = s.quality;
        if (s.version_given) version = s.version;
    }
    const codec_frame_format format = frame_format_of(*in);
    const bool field = is_single_field(*in);
    // The encoder and its key work in frame heights: a field of 540 lines counts as 1080, so both
    // fields of a frame can share one encoder.
    const int32_t frame_height = field ? 2 * in->height : in->height;
    if (frame_height > codec_max_dimension) return false;

    uint32_t chosen = wanted;
    if (wanted == compress_fourcc_auto) {
        // Alpha decides before size. Without it, 3840 x 2160 gets fourcc_zpn0 and 1920 x 1080 gets
        // fourcc_zpn2.
        if (in->has_alpha)
            chosen = fourcc_zpn7;
        else if (in->width > 3839 || frame_height > 2159)
            chosen = fourcc_zpn0;
        else
            chosen = fourcc_zpn2;
    }
    const bool version_one = version == 1;
    // Fields and interleaved frames count as the same kind here, and the version matters only for
    // progressive frames, the only ones it changes.
    const bool same = encoder && frame_height == coded_frame_height && in->width == coded_width &&
                      (format != codec_frame_format::progressive) == coded_interlaced &&
                      in->fourcc == coded_input_fourcc && chosen == settings_fourcc && quality == settings_quality &&
                      (format != codec_frame_format::progressive || version_one == coded_version_one);
    // Stored after the comparison above, which needs the old value, and before recreate_encoder,
    // which reads the new one.
    settings_quality = quality;
    if (!same && !recreate_encoder(*in, chosen, frame_height, version_one)) return false;

    // A second field sets no target of its own and leaves the encoder's target as it stands.
    if (quality == compress_quality_auto && format != codec_frame_format::field_1) {
        // Rounds to the nearest whole rate: 30000/1001 gives 30. A zero denominator gives 0 and,
        // further down, a target of 0 bytes.
        const int64_t fps =
            in->frame_rate_den == 0 ? 0 : (int64_t(in->frame_rate_num) + in->frame_rate_den / 2) / in->frame_rate_den;
        int32_t rate = zephrin_target_bitrate(in->width, frame_height, int32_t(std::clamp<int64_t>(fps, 0, 1000000)),
                                              codes_alpha(chosen));
        // The encoder halves a field's target once more: a field gets a quarter of the frame's
        // budget, which only costs quality.
        if (format == codec_frame_format::field_0) rate /= 2;
        // At 1920 x 1080 and 30 frames without alpha, 112,500,000 / 240 gives 468,750 bytes for a
        // frame and half that for a first field.
        const int64_t bytes = fps > 0 ? int64_t(rate) / (8 * fps) : 0;
        zephrin_encoder_set_target_size(encoder.get(), int32_t(bytes));
    }

    const uint8_t* picture = nullptr;
    const uint8_t* alpha = nullptr;
    int picture_stride = 0;
    if (!convert_input(*in, data, int(size), &picture, &picture_stride, &alpha)) return false;

    const size_t m = codes_alpha(chosen) ? 6 : 4;
    // Uses the height of the picture as given, so a field gets room for a field only. 1920 x 1080
    // without alpha takes 1936 x 1096 x 4 = 8,487,424 bytes, already a multiple of 16.
    const size_t capacity = ((size_t(in->width) + 16) * (size_t(in->height) + 16) * m + 15) & ~size_t(15);
    try {
        output.assign(capacity, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t written = 0;
    zephrin_encoder* e = encoder.get();
    switch (format) {
        case codec_frame_format::progressive:
            written = version_one
                          ? zephrin_encode_interlaced(e, output.data(), capacity, picture, alpha, picture_stride)
                          : zephrin_encode_progressive(e, output.data(), capacity, picture, alpha, picture_stride);
            break;
        case codec_frame_format::field_0:
        case codec_frame_format::field_1:
            written = zephrin_encode_field_at(e, output.data(), capacity, picture, alpha, picture_stride,
                                              format == codec_frame_format::field_1 ? 1 : 0);
            break;
        case codec_frame_format::interleaved:
            written = zephrin_encode_interlaced(e, output.data(), capacity, picture, alpha, picture_stride);
            break;
    }
    // No bytes written means the encode failed; output_size is still 0, so get_output refuses as
    // well.
    if (written == 0) return false;
    output_size = int64_t(written);
    *out = *in;
    // get_output expects this length and FourCC back in its `wanted` description.
    out->data_size = uint32_t(written);
    out->fourcc = chosen;
    out->has_alpha = codes_alpha(chosen);
    out->metadata = nullptr;
    return true;
}

bool compress_port::get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) {
    clear_desc(*out);
    const int32_t frame_height = is_single_field(*wanted) ? 2 * wanted->height : wanted->height;
    // A mismatch or too small a buffer leaves the coded bytes waiting, so the call can be
    // repeated. After a successful copy they cannot be fetched again.
    if (!dst || output_size == 0 || wanted->width != coded_width || frame_height != coded_frame_height ||
        int64_t(wanted->data_size) != output_size || output_size > stride || wanted->fourcc != settings_fourcc)
        return false;
    std::memcpy(dst, output.data(), size_t(output_size));
    output_size = 0;
    return true;
}

}  // namespace Processing::QEL::Codecs::details::video_codec_impl::zephrin
