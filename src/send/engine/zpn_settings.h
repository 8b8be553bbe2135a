// What sits between the sender and the Zephrin encoder: the codec's two
// configuration keys, the choice of chroma format per picture, the worst-case
// compressed size, the target bit-rate model, and the per-quality encoder slot
// that rebuilds its encoder when the picture format changes.
//
// Threading: the free functions are pure (the FourCC tables are constant).
// A slot is used by one compressing thread at a time, under its own lock,
// which that thread holds from configure to the end of encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "codecs/codec_interface.h"
#include "codecs/zephrin/encoder.h"
#include "lib/owned_mutex.h"
#include "lib/field_mode.h"

class config_store;

namespace qel::reference::send {

constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// The Zephrin FourCCs the codecs also know are theirs; the others only the sender chooses between.
using Processing::QEL::Codecs::fourcc_zpn0;
using Processing::QEL::Codecs::fourcc_zpn2;
using Processing::QEL::Codecs::fourcc_zpn3;
using Processing::QEL::Codecs::fourcc_zpn7;
constexpr std::uint32_t fourcc_zpn1 = make_fourcc('Z', 'P', 'N', '1');
constexpr std::uint32_t fourcc_zpn4 = make_fourcc('Z', 'P', 'N', '4');
constexpr std::uint32_t fourcc_zpn5 = make_fourcc('Z', 'P', 'N', '5');
constexpr std::uint32_t fourcc_zpn9 = make_fourcc('Z', 'P', 'N', '9');

struct zpn_codec_settings {
    // A factor on the target bit rate of Zephrin streams, 0.1 to 5.0.
    float quality = 1.0f;
    // 0 automatic, 1 force 4:2:0, 2 force 4:2:2.
    std::int32_t mode = 0;
};

zpn_codec_settings read_zpn_codec_settings(const config_store* store);

// "ZPN7" with alpha; otherwise "ZPN2" up to 1920 x 1080 pixels per frame (a
// single field counting twice), "ZPN0" above.
std::uint32_t choose_zpn_fourcc(std::int32_t width, std::int32_t height, video_field_mode mode, bool alpha);
std::uint32_t apply_zpn_mode(const zpn_codec_settings& settings, std::uint32_t fourcc);

// The encoder's type argument for a FourCC, or -1 for one it cannot produce.
std::int32_t zpn_type_digit(std::uint32_t fourcc);

// Bytes that hold any compressed picture of this size. Computed in 32 bits:
// pictures whose (width + 16) * (height + 16) * (alpha ? 6 : 4) passes that
// range (or a negative size) give 0, which no message can be sized by.
std::uint32_t zpn_max_frame_size(std::int32_t width, std::int32_t height, bool alpha);

// Bits per second a stream of this format is given: piecewise-linear in the
// pixel rate, per codec family; 0 for FourCCs without a model. Not the
// codec's own automatic-quality model: the two answer different questions.
std::int32_t target_bit_rate(std::int32_t width, std::int32_t height, std::int32_t fps, std::uint32_t fourcc);
std::int32_t scale_target_by_quality(const zpn_codec_settings& settings, std::uint32_t fourcc, std::int32_t target);

// Frames per second rounded to an integer, 0 for a zero denominator.
std::int32_t whole_frames_per_second(std::int32_t num, std::int32_t den);

// One quality level's encoder. Its three "zpnc" slice workers (the
// compressing thread codes the fourth slice) outlive each encoder: they are
// parked here between rebuilds, so a change of resolution costs no thread
// creation.
class zpn_encoder_slot {
  public:
    zpn_encoder_slot();
    ~zpn_encoder_slot();
    zpn_encoder_slot(const zpn_encoder_slot&) = delete;
    zpn_encoder_slot& operator=(const zpn_encoder_slot&) = delete;

    // Rebuilds the encoder only when the width, coded
    // height, progressive-versus-field coding or chroma type change; the
    // target is set only on a rebuild. False when no encoder could be built.
    bool configure(std::int32_t width, std::int32_t height, std::int32_t rate_num, std::int32_t rate_den,
                   video_field_mode mode, std::uint32_t fourcc, const zpn_codec_settings* settings);
    // Bytes written at output (0 without an encoder or
    // when the picture cannot be coded within capacity). `coded`, when given,
    // hears of the picture's lines as the coder reads them.
    std::size_t encode(const std::uint8_t* uyvy, std::ptrdiff_t stride, const std::uint8_t* alpha,
                       video_field_mode mode, std::uint8_t* output, std::size_t capacity,
                       const Processing::QEL::Codecs::zephrin_lines_coded* coded = nullptr);
    void release_encoder();

    // Seen by tests: the encoder's own record and the parked workers.
    const Processing::QEL::Codecs::zephrin_encoder* encoder() const { return encoder_; }
    Processing::QEL::Codecs::job_worker* const* parked_workers() const { return workers_; }

    qel::lib::owned_mutex lock;

  private:
    Processing::QEL::Codecs::zephrin_encoder* encoder_ = nullptr;
    std::int32_t width_ = 0;
    std::int32_t coded_height_ = 0;
    bool progressive_ = false;
    Processing::QEL::Codecs::job_worker* workers_[Processing::QEL::Codecs::zephrin_slice_workers] = {};
};

}  // namespace qel::reference::send
