#include "codecs/zephrin/stored_pictures.h"

#include <mutex>
#include <vector>

#include "codecs/zephrin/encoder.h"

namespace Processing::QEL::Codecs {

namespace {

// A mid-grey progressive "ZPN2" picture of the given size, coded with our own encoder.
std::vector<uint8_t> grey_picture(int width, int height) {
    zephrin_init_tables_once();
    zephrin_encoder encoder{};
    std::vector<uint8_t> out;
    if (!zephrin_encoder_init(&encoder, 2, width, height, 96, false, true, false)) return out;
    std::vector<uint8_t> uyvy(size_t(2) * width * height);
    for (size_t i = 0; i < uyvy.size(); i += 2) {
        uyvy[i] = 128;
        uyvy[i + 1] = 64;
    }
    out.resize(size_t(width) * height * 4);
    const size_t n = zephrin_encode_progressive(&encoder, out.data(), out.size(), uyvy.data(), nullptr, 2 * width);
    out.resize(n);
    zephrin_encoder_destroy(&encoder);
    return out;
}

}  // namespace

stored_picture_info get_stored_picture(stored_picture which) {
    static std::once_flag once;
    static std::vector<uint8_t> pictures[3];
    static constexpr int sizes[3][2] = {{1920, 1080}, {1920, 1080}, {640, 360}};
    std::call_once(once, [] {
        for (int i = 0; i < 3; ++i) pictures[i] = grey_picture(sizes[i][0], sizes[i][1]);
    });
    const int i = static_cast<int>(which);
    if (i < 0 || i > 2) return {{}, 0, 0};
    return {pictures[i], sizes[i][0], sizes[i][1]};
}

}  // namespace Processing::QEL::Codecs
