/*
 * Chooses the Zephrin picture type and the compressed size to aim for, and keeps an encoder ready
 * between pictures. Configured quality and mode become a small settings value: the mode can
 * override the type picked from picture size and alpha, and the quality multiplies a bit rate
 * interpolated from tables of pixel rate. The encoder slot turns that rate into bytes per frame
 * when it builds an encoder. A caller must hold the slot's lock from configure through encode,
 * because configure may destroy the encoder that encode uses. Slice workers outlive single
 * encoders: they are parked in the slot while one encoder replaces another.
 */
#include "send/engine/zpn_settings.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <limits>
#include <string>

#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/job_worker.h"
#include "lib/config_store.h"

namespace qel::reference::send {

namespace zc = Processing::QEL::Codecs;

namespace {

// One knot of a piecewise linear curve. Rows must rise strictly in pixels_per_second, since
// interpolate_mbit divides by the difference between neighbours.
struct rate_row {
    std::int64_t pixels_per_second;
    float mbit_per_second;
};

// Closes each table so that every pixel rate finds an upper row. The closing row repeats the rate
// before it, which makes the curve flat past the last real knot.
constexpr std::int64_t open_end = std::numeric_limits<std::int64_t>::max();

constexpr std::array<rate_row, 7> h264_rows{
    {{0, 2}, {13824000, 6}, {55296000, 10}, {124416000, 16}, {497664000, 30}, {1990656000, 100}, {open_end, 100}}};
constexpr std::array<rate_row, 7> hevc_rows{
    {{0, 2}, {13824000, 4}, {55296000, 7}, {124416000, 11}, {497664000, 21}, {1990656000, 70}, {open_end, 70}}};
constexpr std::array<rate_row, 8> zephrin_rows{{{0, 5},
                                                {6912000, 15},
                                                {10368000, 50},
                                                {62208000, 90},
                                                {497664000, 200},
                                                {1990656000, 500},
                                                {7962624000, 700},
                                                {open_end, 700}}};

// Single precision throughout, each 64-bit difference converted on its own,
// so the figures match what receivers and tools computing the same model get.
template <std::size_t N>
float interpolate_mbit(const std::array<rate_row, N>& rows, std::int64_t m) {
    const rate_row& knee = rows[1];
    // The first segment starts at zero pixels, so the share of the knee is the whole fraction. In
    // zephrin_rows, 3456000 is half of 6912000 and gives 5 + 0.5 * 10 = 10 Mbit/s.
    if (m <= knee.pixels_per_second) {
        return static_cast<float>(m) / static_cast<float>(knee.pixels_per_second) *
                   (knee.mbit_per_second - rows[0].mbit_per_second) +
               rows[0].mbit_per_second;
    }
    for (std::size_t i = 2; i < N; ++i) {
        // Stops at the first row that reaches m, so a value exactly on a knot yields that knot's
        // rate: 62208000 in zephrin_rows gives 50 + 1 * 40 = 90.
        if (rows[i].pixels_per_second < m) continue;
        const rate_row& lo = rows[i - 1];
        const rate_row& hi = rows[i];
        return lo.mbit_per_second + static_cast<float>(m - lo.pixels_per_second) /
                                        static_cast<float>(hi.pixels_per_second - lo.pixels_per_second) *
                                        (hi.mbit_per_second - lo.mbit_per_second);
    }
    return rows[N - 1].mbit_per_second;
}

bool is_zephrin(std::uint32_t fourcc) {
    switch (fourcc) {
        case fourcc_zpn0:
        case fourcc_zpn1:
        case fourcc_zpn2:
        case fourcc_zpn3:
        case fourcc_zpn4:
        case fourcc_zpn5:
        case fourcc_zpn7:
        case fourcc_zpn9:
            return true;
        default:
            return false;
    }
}

}  // namespace

zpn_codec_settings read_zpn_codec_settings(const config_store* store) {
    zpn_codec_settings settings;
    // The stored integer is a percentage: 250 becomes 2.5. The clamp keeps the factor within 0.1
    // to 5, so zero or a negative setting still leaves a positive target.
    float quality = static_cast<float>(config_store::get_int(store, "qel.codec.zpn.quality")) / 100.0f;
    if (quality >= 5.0f) quality = 5.0f;
    if (quality <= 0.1f) quality = 0.1f;
    settings.quality = quality;

    const std::string& mode = config_store::get_string(store, "qel.codec.zpn.mode");
    if (mode == "4:2:2" || mode == "4:2:2:4" || mode == "4:4:4" || mode == "4:4:4:4") {
        settings.mode = 2;
    } else if (mode == "4:2:0" || mode == "4:2:0:4") {
        settings.mode = 1;
    } else {
        // Any other text, including an empty one, leaves the type picked by choose_zpn_fourcc
        // unchanged.
        settings.mode = 0;
    }
    return settings;
}

// Alpha decides first, whatever the size. Otherwise the whole frame's pixels count, so a 1920 x
// 540 single field is doubled to 1920 x 1080 and still gets zpn2, while 3840 x 2160 gets zpn0.
std::uint32_t choose_zpn_fourcc(std::int32_t width, std::int32_t height, video_field_mode mode, bool alpha) {
    if (alpha) return fourcc_zpn7;
    const std::int64_t lines = static_cast<std::int64_t>(height) * (is_single_field(mode) ? 2 : 1);
    return static_cast<std::int64_t>(width) * lines <= 1920 * 1080 ? fourcc_zpn2 : fourcc_zpn0;
}

std::uint32_t apply_zpn_mode(const zpn_codec_settings& settings, std::uint32_t fourcc) {
    switch (fourcc) {
        case fourcc_zpn0:
        case fourcc_zpn2:
        case fourcc_zpn4:
            if (settings.mode == 1) return fourcc_zpn0;
            if (settings.mode == 2) return fourcc_zpn2;
            return fourcc;
        case fourcc_zpn1:
        case fourcc_zpn3:
        case fourcc_zpn5:
        case fourcc_zpn7:
        case fourcc_zpn9:
            // Both forced modes lead to the same type here, so a picture with alpha keeps a type
            // with alpha.
            return settings.mode == 1 || settings.mode == 2 ? fourcc_zpn7 : fourcc;
        default:
            return fourcc;
    }
}

// Returns -1 for a type the slot does not encode; configure refuses the picture on it.
std::int32_t zpn_type_digit(std::uint32_t fourcc) {
    switch (fourcc) {
        case fourcc_zpn0:
            return 0;
        case fourcc_zpn2:
            return 2;
        case fourcc_zpn4:
            return 4;
        case fourcc_zpn7:
            return 7;
        case fourcc_zpn9:
            return 9;
        default:
            return -1;
    }
}

// Gives the output capacity to reserve before encoding, rounded up to a multiple of 16; 1920 x
// 1080 without alpha needs 4 * 1096 * 1936 = 8487424 bytes. Zero means refusal, for a negative
// dimension or a size beyond 32 bits, and callers must test for it.
std::uint32_t zpn_max_frame_size(std::int32_t width, std::int32_t height, bool alpha) {
    if (width < 0 || height < 0) return 0;
    const std::uint64_t bytes = static_cast<std::uint64_t>(alpha ? 6 : 4) * (static_cast<std::uint64_t>(height) + 16) *
                                    (static_cast<std::uint64_t>(width) + 16) +
                                15;
    // Must come before the narrowing cast, which would otherwise wrap to a small capacity.
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(bytes) & ~15u;
}

// Returns bits per second, or 0 for a negative pixel rate or a code without a table. For 1920 x
// 1080 at 30 as zpn2, the table gives 90 Mbit/s and the factor 1.25 makes it 112500000.
std::int32_t target_bit_rate(std::int32_t width, std::int32_t height, std::int32_t fps, std::uint32_t fourcc) {
    const std::int64_t m = static_cast<std::int64_t>(width) * height * fps;
    if (m < 0) return 0;
    float mbit = 0;
    float factor = 1.0f;
    switch (fourcc) {
        case fourcc_zpn0:
        case make_fourcc('z', 'p', 'n', '0'):
        case fourcc_zpn2:
        case make_fourcc('z', 'p', 'n', '2'):
            mbit = interpolate_mbit(zephrin_rows, m);
            factor = 1.25f;
            break;
        case fourcc_zpn7:
        case make_fourcc('z', 'p', 'n', '7'):
            mbit = interpolate_mbit(zephrin_rows, m);
            factor = 1.5625f;
            break;
        case make_fourcc('H', '2', '6', '4'):
        case make_fourcc('h', '2', '6', '4'):
            mbit = interpolate_mbit(h264_rows, m);
            break;
        case make_fourcc('H', 'E', 'V', 'C'):
        case make_fourcc('h', 'e', 'v', 'c'):
            mbit = interpolate_mbit(hevc_rows, m);
            break;
        default:
            return 0;
    }
    return static_cast<std::int32_t>(factor * mbit * 1000000.0f + 0.5f);
}

std::int32_t scale_target_by_quality(const zpn_codec_settings& settings, std::uint32_t fourcc, std::int32_t target) {
    // Quality applies to Zephrin types alone; H.264 and HEVC targets pass through as they are.
    if (!is_zephrin(fourcc)) return target;
    return static_cast<std::int32_t>(settings.quality * static_cast<float>(target) + 0.5f);
}

std::int32_t whole_frames_per_second(std::int32_t num, std::int32_t den) {
    if (den == 0) return 0;
    // Adding half the denominator rounds to the nearest whole rate: 30000/1001 becomes 30500 /
    // 1001 = 30. A rate below half a frame per second becomes 0, which configure must not divide
    // by.
    return static_cast<std::int32_t>((static_cast<std::int64_t>(num) + den / 2) / den);
}

zpn_encoder_slot::zpn_encoder_slot() { zc::zephrin_init_tables_once(); }

zpn_encoder_slot::~zpn_encoder_slot() {
    // Comes first because it moves the encoder's workers into workers_, where the loop below
    // destroys them.
    release_encoder();
    for (auto*& worker : workers_) {
        if (worker != nullptr) zc::job_worker_destroy(worker);
        worker = nullptr;
    }
}

void zpn_encoder_slot::release_encoder() {
    if (encoder_ == nullptr) return;
    if (encoder_->initialised) {
        // Takes the workers out before the encoder is destroyed, so the next one can adopt their
        // threads instead of starting new ones.
        for (int i = 0; i < zc::zephrin_slice_workers; ++i) std::swap(encoder_->worker_slots[i], workers_[i]);
    }
    zc::zephrin_encoder_destroy(encoder_);
    delete encoder_;
    encoder_ = nullptr;
}

bool zpn_encoder_slot::configure(std::int32_t width, std::int32_t height, std::int32_t rate_num, std::int32_t rate_den,
                                 video_field_mode mode, std::uint32_t fourcc, const zpn_codec_settings* settings) {
    assert(lock.held() && "one compressing thread at a time rebuilds or uses the encoder");
    const bool progressive = mode == video_field_mode::progressive;
    // Either field of a frame gives the same coded height and scan, so field_0 and field_1
    // pictures share one encoder without a rebuild.
    const std::int32_t coded_height = is_single_field(mode) ? 2 * height : height;
    const std::int32_t digit = zpn_type_digit(fourcc);
    if (digit < 0) return false;

    // A kept encoder also keeps the target size computed when it was built.
    if (encoder_ != nullptr && encoder_->initialised && width_ == width && coded_height_ == coded_height &&
        progressive_ == progressive && encoder_->type_digit == digit) {
        return true;
    }
    release_encoder();

    encoder_ = new zc::zephrin_encoder{};
    // Parked workers are adopted only as a full set; otherwise init is told to make its own.
    const bool holds_all = std::all_of(std::begin(workers_), std::end(workers_), [](auto* w) { return w != nullptr; });
    const bool ok = zc::zephrin_encoder_init(encoder_, digit, width, coded_height, 98, false, progressive, !holds_all);
    width_ = width;
    coded_height_ = coded_height;
    progressive_ = progressive;

    if (holds_all && ok) {
        for (int i = 0; i < zc::zephrin_slice_workers; ++i) {
            encoder_->worker_slots[i] = workers_[i];
            // Ownership moves to the encoder. Clearing the entry keeps the loop below from
            // destroying a worker in use.
            workers_[i] = nullptr;
        }
    }
    // A new encoder that made its own workers retires the parked ones.
    for (auto*& worker : workers_) {
        if (worker != nullptr) zc::job_worker_destroy(worker);
        worker = nullptr;
    }
    if (!ok) return false;

    const std::int32_t fps = whole_frames_per_second(rate_num, rate_den);
    std::int32_t target = target_bit_rate(width, coded_height, fps, fourcc);
    if (settings != nullptr) target = scale_target_by_quality(*settings, fourcc, target);
    // Divides bits per second by 8 and by the frame rate: 112500000 / (30 * 8) = 468750 bytes a
    // frame.
    zc::zephrin_encoder_set_target_size(encoder_, fps > 0 ? target / (fps * 8) : 0);
    return true;
}

// Returns the bytes written, or 0 when no initialised encoder exists, as after a failed configure.
// The mode must agree with the one given to configure, which fixed the coded height and scan.
std::size_t zpn_encoder_slot::encode(const std::uint8_t* uyvy, std::ptrdiff_t stride, const std::uint8_t* alpha,
                                     video_field_mode mode, std::uint8_t* output, std::size_t capacity,
                                     const zc::zephrin_lines_coded* coded) {
    assert(lock.held() && "one compressing thread at a time rebuilds or uses the encoder");
    if (encoder_ == nullptr || !encoder_->initialised) return 0;
    if (mode == video_field_mode::progressive)
        return zc::zephrin_encode_progressive(encoder_, output, capacity, uyvy, alpha, stride, coded);
    if (is_single_field(mode))
        return zc::zephrin_encode_field_at(encoder_, output, capacity, uyvy, alpha, stride,
                                           mode == video_field_mode::field_0 ? 0 : 1, coded);
    return zc::zephrin_encode_interlaced(encoder_, output, capacity, uyvy, alpha, stride, coded);
}

}  // namespace qel::reference::send
