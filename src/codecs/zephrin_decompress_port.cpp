#include "codecs/zephrin_decompress_port.h"

#include <climits>
#include <functional>
#include <new>

#include "codecs/zephrin/job_worker.h"

#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"

namespace Processing::QEL::Codecs::details::video_codec_impl::zephrin {

namespace {

// The first byte tells an extended header from the quality byte of a field header (which the
// 24-bit offset of the second field follows), as the decoder reads it: the port sets the decoder
// up for the picture the decoder will find.
constexpr size_t field_header_size = 4;
constexpr size_t extended_header_size = 8;
bool is_extended(const uint8_t* data) { return zephrin_starts_extended_header(data[0]); }

// Bytes one output line needs in each layout this port writes.
int64_t line_bytes(uint32_t wanted, int64_t width) {
    if (wanted == make_fourcc("BGRA") || wanted == make_fourcc("RGBA") || wanted == make_fourcc("BGRX") ||
        wanted == make_fourcc("RGBX"))
        return 4 * width;
    if (wanted == make_fourcc("RGB ")) return 3 * width;
    if (wanted == make_fourcc("UYVY") || wanted == make_fourcc("UYVA") || wanted == make_fourcc("P216") ||
        wanted == make_fourcc("PA16"))
        return 2 * width;
    return 0;  // a layout no path writes: the picture is decoded, `dst` is left alone
}

// One band of output rows converted on a slice worker.
struct band_job {
    const std::function<void(int, int)>* convert;
    int first_row, rows;
};
void band_job_entry(job_worker*, void* job, void*) {
    const auto* j = static_cast<const band_job*>(job);
    (*j->convert)(j->first_row, j->rows);
}

}  // namespace

// The conversion after a decode runs in four bands, as the decode's slices do: bands 0..2 on the
// decoder's idle slice workers and band 3 here, so the other layouts scale with the decode; a
// band no worker takes runs here too.
void decompress_port::convert_in_bands(int height, const std::function<void(int, int)>& convert) {
    band_job jobs[4];
    bool posted[4] = {};
    const int step = (height / 4) & ~1;  // even bands keep 4:2:2 rows and planes aligned alike
    for (int i = 0; i < 4; ++i) {
        const int first = i * step;
        jobs[i] = band_job{&convert, first, i == 3 ? height - first : step};
        if (i < 3 && slice_workers && decoder_ready && jobs[i].rows > 0)
            posted[i] = decoder.workers[i] && job_worker_post(decoder.workers[i], band_job_entry, &jobs[i], nullptr);
    }
    for (int i = 0; i < 4; ++i)
        if (!posted[i] && jobs[i].rows > 0) convert(jobs[i].first_row, jobs[i].rows);
    for (int i = 0; i < 4; ++i)
        if (posted[i]) job_worker_wait(decoder.workers[i]);
}

decompress_port::decompress_port(const video_frame_desc* in, const uint8_t*, int64_t size, uint64_t) {
    if (!in || size < 0 || !zephrin_decoder_available() || !is_zephrin_fourcc(in->fourcc)) return;
    failed = false;
}

decompress_port::~decompress_port() { release_decoder(); }

void decompress_port::set_slice_workers(bool on) {
    slice_workers = on;
    if (decoder_ready) decoder.use_workers = on;
}

void decompress_port::release_decoder() {
    scratch_picture.reset();
    scratch_alpha.reset();
    if (decoder_ready) zephrin_decoder_destroy(&decoder);
    decoder_ready = false;
    init_fourcc = 0;
}

bool decompress_port::set_input(video_frame_desc* out, const video_frame_desc* in, const uint8_t* data, int64_t size) {
    if (!is_zephrin_fourcc(in->fourcc) || !dimensions_usable(in->width, in->height) || !data || size < 0) {
        input_data = nullptr;
        input_size = 0;
        clear_desc(stream);
        clear_desc(*out);
        return false;
    }
    const bool alpha = in->fourcc == fourcc_zpn3 || in->fourcc == fourcc_zpn7;
    *out = *in;
    out->fourcc = alpha ? make_fourcc("UYVA") : make_fourcc("UYVY");
    out->has_alpha = alpha;
    stream_has_alpha = alpha;

    const bool same = in->width == stream.width && in->height == stream.height && in->fourcc == stream.fourcc &&
                      is_single_field(*in) == is_single_field(stream);
    if (same) {
        stream.format_type = in->format_type;
    } else {
        stream = *in;
        init_fourcc = 0;
    }
    // The second field's header is rewritten in place: the interface hands the bytes over for
    // this port's use until get_output.
    input_data = const_cast<uint8_t*>(data);
    input_size = size;
    return true;
}

bool decompress_port::ensure_decoder(uint32_t wanted_fourcc, bool extended) {
    if (decoder_ready && wanted_fourcc == init_fourcc && extended == init_extended) return true;
    release_decoder();
    int digit;
    if (stream.fourcc == fourcc_zpn0)
        digit = 0;
    else if (stream.fourcc == fourcc_zpn2)
        digit = 2;
    else if (stream.fourcc == fourcc_zpn7)
        digit = 7;
    else
        return false;  // "ZPN3" has no decoder type
    int picture_height = stream.height;
    bool progressive = true;
    if (!extended && is_single_field(stream)) {
        picture_height = 2 * stream.height;
        progressive = false;
    }
    decoder = zephrin_decoder{};
    if (!zephrin_decoder_init_default(&decoder, digit, stream.width, picture_height, false, progressive)) {
        decoder = zephrin_decoder{};
        return false;
    }
    decoder.use_workers = slice_workers;
    decoder_ready = true;
    init_fourcc = wanted_fourcc;
    init_extended = extended;
    return true;
}

bool decompress_port::ensure_scratch() {
    if (scratch_picture) return true;
    const size_t pixels = size_t(stream.width) * size_t(stream.height);
    scratch_picture.reset(new (std::nothrow) uint8_t[2 * pixels]);
    scratch_alpha.reset(new (std::nothrow) uint8_t[pixels]);
    if (scratch_picture && scratch_alpha) return true;
    scratch_picture.reset();
    scratch_alpha.reset();
    return false;
}

bool decompress_port::get_output(video_frame_desc* out, const video_frame_desc* wanted, uint8_t* dst, int64_t stride) {
    clear_desc(*out);
    if (!input_data) return true;
    if (input_size == 0) return true;
    if (wanted->width != stream.width || wanted->height != stream.height || wanted->format_type != stream.format_type)
        return false;
    const int64_t line = line_bytes(wanted->fourcc, stream.width);
    if ((line > 0 && !dst) || stride < line || stride > INT_MAX / 2) return false;

    const bool extended = is_extended(input_data);
    // Nothing is read or rewritten of a unit shorter than the header it starts with.
    if (size_t(input_size) < (extended ? extended_header_size : field_header_size)) {
        input_data = nullptr;
        input_size = 0;
        return false;
    }
    if (!ensure_decoder(wanted->fourcc, extended)) return false;

    const uint32_t f = wanted->fourcc;
    bool done;
    if (f == make_fourcc("UYVY") || f == make_fourcc("UYVA"))
        done = decode_to_uyvy(*wanted, dst, int(stride));
    else if (f == make_fourcc("P216") || f == make_fourcc("PA16"))
        done = decode_to_p216(*wanted, dst, int(stride));
    else
        done = decode_to_rgb(*wanted, dst, int(stride));
    if (!done) return false;
    input_data = nullptr;
    input_size = 0;
    return true;
}

bool decompress_port::decode(codec_frame_format format_type, uint8_t* picture, uint8_t* alpha, int stride,
                             const zephrin_lines_done* done, bool* converted) {
    const size_t size = size_t(input_size);
    int told = 0;
    if (init_extended) {
        told = zephrin_decode_frame(&decoder, input_data, size, picture, alpha, stride, done);
    } else {
        switch (format_type) {
            case codec_frame_format::progressive:
            case codec_frame_format::interleaved:
                told = zephrin_decode_frame(&decoder, input_data, size, picture, alpha, stride, done);
                break;
            case codec_frame_format::field_0:
                told = zephrin_decode_field(&decoder, input_data, size, picture, alpha, stride, 0, done);
                break;
            case codec_frame_format::field_1:
                // A lone second field: its data follows the header, wherever the sender said it was.
                input_data[1] = 4;
                input_data[2] = 0;
                input_data[3] = 0;
                told = zephrin_decode_field(&decoder, input_data, size, picture, alpha, stride, 1, done);
                break;
        }
    }
    if (converted) *converted = told != 0;
    return true;
}

bool decompress_port::decode_to_uyvy(const video_frame_desc& wanted, uint8_t* dst, int stride) {
    uint8_t* alpha = nullptr;
    if (wanted.fourcc == make_fourcc("UYVA")) alpha = dst + size_t(wanted.height) * size_t(stride);
    return decode(wanted.format_type, dst, alpha, stride);
}

bool decompress_port::decode_to_rgb(const video_frame_desc& wanted, uint8_t* dst, int stride) {
    if (!ensure_scratch()) return false;
    const int w = stream.width, h = stream.height;
    const uint32_t f = wanted.fourcc;
    // Only BGRA and RGBA of a picture with alpha read the plane: for any other picture or layout,
    // writing it (opaque, or decoded from the alpha blocks) would be work the caller never sees.
    const bool alpha = stream_has_alpha && (f == make_fourcc("BGRA") || f == make_fourcc("RGBA"));
    const uint8_t* picture = scratch_picture.get();
    const uint8_t* alpha_plane = scratch_alpha.get();
    const size_t src_stride = 2 * size_t(w);
    const auto convert = [&](int first, int rows) {
        const uint8_t* src = picture + first * src_stride;
        const uint8_t* a = alpha_plane + first * size_t(w);
        uint8_t* out = dst + first * size_t(stride);
        if (f == make_fourcc("BGRA")) {
            if (alpha)
                convert_uyva_to_bgra(src, 2 * w, a, w, out, stride, w, rows, 709);
            else
                convert_uyvy_to_bgra(src, 2 * w, out, stride, w, rows, 709);
        } else if (f == make_fourcc("RGBA")) {
            if (alpha)
                convert_uyva_to_rgba(src, 2 * w, a, w, out, stride, w, rows, 709);
            else
                convert_uyvy_to_rgba(src, 2 * w, out, stride, w, rows, 709);
        } else if (f == make_fourcc("BGRX")) {
            convert_uyvy_to_bgrx(src, 2 * w, out, stride, w, rows, 709);
        } else if (f == make_fourcc("RGBX")) {
            convert_uyvy_to_rgbx(src, 2 * w, out, stride, w, rows, 709);
        } else if (f == make_fourcc("RGB ")) {
            convert_uyvy_to_rgb(src, 2 * w, out, stride, w, rows, 709);
        }
    };
    if (line_bytes(f, w) == 0)
        return decode(wanted.format_type, scratch_picture.get(), alpha ? scratch_alpha.get() : nullptr, 2 * w);
    // Each row of macroblocks is converted by the thread that decoded it, while it is in that
    // core's cache; a picture whose rows are final only at its end is converted after, in bands.
    const zephrin_lines_done done{
        [](void* context, int first, int rows) { (*static_cast<decltype(convert)*>(context))(first, rows); },
        const_cast<void*>(static_cast<const void*>(&convert))};
    bool converted = false;
    if (!decode(wanted.format_type, scratch_picture.get(), alpha ? scratch_alpha.get() : nullptr, 2 * w, &done,
                &converted))
        return false;
    if (!converted) convert_in_bands(h, convert);
    return true;
}

bool decompress_port::decode_to_p216(const video_frame_desc& wanted, uint8_t* dst, int stride) {
    if (!ensure_scratch()) return false;
    const int w = stream.width, h = stream.height;
    const bool with_alpha = wanted.fourcc == make_fourcc("PA16");
    if (!decode(wanted.format_type, scratch_picture.get(), with_alpha ? scratch_alpha.get() : nullptr, 2 * w))
        return false;
    const size_t plane = 2 * size_t(stride / 2) * size_t(h);
    const uint8_t* picture = scratch_picture.get();
    const uint8_t* alpha_plane = scratch_alpha.get();
    convert_in_bands(h, [&](int first, int rows) {
        // 16-bit rows lie the stride rounded down to even apart.
        uint8_t* y = dst + first * size_t(stride & ~1);
        uint8_t* uv = y + plane;
        convert_uyvy_to_p216(picture + first * 2 * size_t(w), 2 * w, reinterpret_cast<uint16_t*>(y), stride,
                             reinterpret_cast<uint16_t*>(uv), stride, w, rows);
        // The planes hold pixel pairs, as the P216 converter writes them: the last pixel of an odd
        // width, which a field header does not code and the scratch then never holds, is left
        // alone in the alpha plane as in the other two.
        if (with_alpha)
            convert_alpha8_to_alpha16(alpha_plane + first * size_t(w), w, reinterpret_cast<uint16_t*>(uv + plane),
                                      stride, w & ~1, rows);
    });
    return true;
}

}  // namespace Processing::QEL::Codecs::details::video_codec_impl::zephrin
