/*
 * Checks how FFmpeg's libraries are found and bound at run time, and how the codecs behave when
 * they are absent. bind_ffmpeg_entry_points takes a list of names and returns a table of its own,
 * so tests can call it repeatedly with altered lists. ffmpeg_dynamic_loading instead holds one
 * table for the whole process, and its names can't be replaced once loading is done. The case
 * without FFmpeg therefore runs in a child process, which starts this program again with only the
 * disabled child test selected.
 */
#include "codecs/ffmpeg/ffmpeg_loading.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib_structs.h"
#include "codecs/codec_factory.h"
#include "codecs/decoder_holder.h"
#include "codecs/ffmpeg/aac_decoder.h"
#include "codecs/ffmpeg/color_conversion.h"
#include "support/compressed_unit.h"

namespace {

using namespace Processing::QEL::Codecs::details;

// Names no loader search finds: the process runs as on a machine without FFmpeg.
constexpr ffmpeg_library_names absent_names = {
    {"libavcodec-qel-absent.so.0", nullptr},
    {"libavutil-qel-absent.so.0", nullptr},
    {"libswscale-qel-absent.so.0", nullptr},
};

// Gives the path of the shared library that contains the address, or an empty string if the
// dynamic linker knows none.
std::string loaded_path_of(const void* entry_point) {
    Dl_info info{};
    if (dladdr(entry_point, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

TEST(FfmpegLoading, BindsEveryEntryPointOfTheHeadersMajors) {
    const ffmpeg_entry_points e = bind_ffmpeg_entry_points(default_ffmpeg_library_names());
    ASSERT_TRUE(e.available) << "codec '" << e.codec_file << "' utility '" << e.utility_file << "' scaler '"
                             << e.scaler_file << "'";
    // The file fields hold the name that opened. The "-qel" names come first in the list, so
    // getting the plain names here means that no "-qel" library was found.
    EXPECT_EQ(e.codec_file, "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(e.utility_file, "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));
    EXPECT_EQ(e.scaler_file, "libswscale.so." + std::to_string(LIBSWSCALE_VERSION_MAJOR));
    // FFmpeg packs its version as major << 16 | minor << 8 | micro, so the shift leaves the major.
    EXPECT_EQ(e.avcodec_version() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));

    // The "-qel" build of the library is tried before the system's.
    const ffmpeg_library_names& names = default_ffmpeg_library_names();
    EXPECT_STREQ(names.codec[0], ("libavcodec-qel.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR)).c_str());
    EXPECT_STREQ(names.utility[0], ("libavutil-qel.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR)).c_str());
    EXPECT_STREQ(names.scaler[0], ("libswscale-qel.so." + std::to_string(LIBSWSCALE_VERSION_MAJOR)).c_str());

    // Constructing the object does the process-wide loading, so it comes before the static calls
    // below.
    ffmpeg_dynamic_loading loading;
    EXPECT_TRUE(ffmpeg_dynamic_loading::available());
    EXPECT_NE(ffmpeg_dynamic_loading::ffmpeg().sws_scale, nullptr);
}

TEST(FfmpegLoading, TheInfixNameWinsWhenBothArePresent) {
    const ffmpeg_entry_points system = bind_ffmpeg_entry_points(default_ffmpeg_library_names());
    ASSERT_TRUE(system.available);
    const std::string real_codec = loaded_path_of(reinterpret_cast<const void*>(system.avcodec_version));
    ASSERT_FALSE(real_codec.empty());

    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qel_ffmpeg_infix_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string infix = (dir / ("libavcodec-qel.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR))).string();
    // The link leads to the real codec library, so it passes the version check and has every entry
    // point; only the name differs.
    std::filesystem::create_symlink(real_codec, infix);

    ffmpeg_library_names names = default_ffmpeg_library_names();
    // Only the first name is replaced, so the system's name is still there as the second choice.
    // names keeps a bare pointer, which means infix must live until the binding is done.
    names.codec[0] = infix.c_str();
    const ffmpeg_entry_points e = bind_ffmpeg_entry_points(names);
    // The link can go at once, as an opened library stays mapped without its path.
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(e.available);
    EXPECT_EQ(e.codec_file, infix);
}

TEST(FfmpegLoading, AMissingLibraryLeavesFFmpegUnavailable) {
    struct Case {
        const char* what;
        int library;  // 0 codec, 1 utility, 2 scaler
    };
    for (const Case& c : {Case{"no codec library", 0}, Case{"no utility library", 1}, Case{"no scaler library", 2}}) {
        SCOPED_TRACE(c.what);
        ffmpeg_library_names names = default_ffmpeg_library_names();
        const char* const* absent = c.library == 0   ? absent_names.codec
                                    : c.library == 1 ? absent_names.utility
                                                     : absent_names.scaler;
        // Points into the local copy of the names, so the writes below change this round's list
        // only.
        const char** target = c.library == 0 ? names.codec : c.library == 1 ? names.utility : names.scaler;
        target[0] = absent[0];
        // Both names must be replaced, or the binding would fall back to the system library in the
        // second slot.
        target[1] = absent[1];
        const ffmpeg_entry_points e = bind_ffmpeg_entry_points(names);
        EXPECT_FALSE(e.available);
        // What the other libraries gave stays bound.
        EXPECT_EQ(e.avcodec_open2 != nullptr, c.library != 0);
        EXPECT_EQ(e.av_frame_alloc != nullptr, c.library != 1);
        EXPECT_EQ(e.sws_scale != nullptr, c.library != 2);
    }

    // A library without the entry points (the utility library named as the codec library).
    ffmpeg_library_names names = default_ffmpeg_library_names();
    // This library opens but lacks the codec functions, so opening alone must not count as
    // available. The null in the second slot ends the list before the real codec library.
    names.codec[0] = names.utility[1];
    names.codec[1] = nullptr;
    EXPECT_FALSE(bind_ffmpeg_entry_points(names).available);
}

TEST(FfmpegLoading, OnlyTheHeadersMajorIsAccepted) {
    struct Case {
        unsigned version;
        unsigned major;
        bool matches;
    };
    // Only bits 16 and up count: 59 << 16 | 37 << 8 | 100 is major 59 whatever the lower parts
    // are, and 0xffffffff gives 65535.
    for (const Case& c :
         {Case{59u << 16 | 37u << 8 | 100u, 59, true}, Case{58u << 16 | 134u << 8 | 100u, 59, false},
          Case{60u << 16, 59, false}, Case{6u << 16 | 7u << 8 | 100u, 6, true}, Case{0xffffffffu, 59, false}}) {
        EXPECT_EQ(ffmpeg_major_matches(c.version, c.major), c.matches) << std::hex << c.version;
    }
}

TEST(FfmpegLoading, TheProcessWideLoadingCannotBeRedirectedOnceDone) {
    // Loads first, so the refusal below doesn't depend on which tests ran before.
    ffmpeg_dynamic_loading loading;
    EXPECT_FALSE(ffmpeg_dynamic_loading::use_library_names_for_testing(absent_names));
    EXPECT_TRUE(ffmpeg_dynamic_loading::available());
}

TEST(FfmpegLoadingConcurrency, FirstConstructionsOnSeveralThreadsLoadOnce) {
    // Each thread constructs a loading object and records the pointers it sees; all agree.
    constexpr int threads = 6;
    std::vector<const void*> seen(threads, nullptr);
    std::vector<int> available(threads, 0);  // not vector<bool>: its elements share words
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        // Each thread writes only element i of vectors that already have their full size, so no
        // lock is needed; the results are read after the joins.
        pool.emplace_back([&, i] {
            ffmpeg_dynamic_loading loading;
            available[i] = ffmpeg_dynamic_loading::available();
            seen[i] = reinterpret_cast<const void*>(ffmpeg_dynamic_loading::ffmpeg().avcodec_send_packet);
        });
    }
    for (std::thread& t : pool) t.join();
    for (int i = 0; i < threads; ++i) {
        EXPECT_TRUE(available[i]);
        EXPECT_EQ(seen[i], seen[0]);
    }
    EXPECT_NE(seen[0], nullptr);
}

// Runs in a fresh process started by the test below, never on its own in the suite.
TEST(FfmpegHiddenChild, DISABLED_FfmpegClassesRefuseAndTheRestWorks) {
    // Must come before the first loading object, as the names can't be changed after that.
    ASSERT_TRUE(ffmpeg_dynamic_loading::use_library_names_for_testing(absent_names));
    ffmpeg_dynamic_loading loading;
    EXPECT_FALSE(ffmpeg_dynamic_loading::available());
    // The entry points are null here, so the classes below have to notice the failed loading
    // before they call any of them.
    EXPECT_EQ(ffmpeg_dynamic_loading::ffmpeg().avcodec_open2, nullptr);

    color_conversion_impl::color_conversion_swscale swscale;
    EXPECT_TRUE(swscale.failed());
    ffmpeg_aac_decoder aac(48000, 2, nullptr, 0);
    EXPECT_TRUE(aac.failed());
    EXPECT_FALSE(aac.send({}));

    // The library's own conversion does not depend on FFmpeg.
    uint8_t y[4 * 2] = {16, 32, 48, 64, 80, 96, 112, 128};
    uint8_t u[2] = {100, 110};
    uint8_t v[2] = {150, 160};
    AVFrame frame{};
    frame.data[0] = y;
    frame.data[1] = u;
    frame.data[2] = v;
    frame.linesize[0] = 4;
    frame.linesize[1] = 2;
    frame.linesize[2] = 2;
    uint8_t out[8 * 2] = {};
    // The arguments are the same as in the next call, so the differing results come from the class
    // alone.
    EXPECT_FALSE(swscale.convert_from_i420(frame, {QELlib_FourCC_UYVY, 4, 2}, out, 8));
    EXPECT_TRUE(make_color_conversion_fxlib()->convert_from_i420(frame, {QELlib_FourCC_UYVY, 4, 2}, out, 8));
    const uint8_t expected[16] = {100, 16, 150, 32, 110, 48, 160, 64, 100, 80, 150, 96, 110, 112, 160, 128};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(expected, expected + 16));

    // The factories refuse what only FFmpeg decodes, also on their retry without preferences.
    using namespace Processing::QEL::Codecs;
    // The payload is an H.264 start code followed by the header byte of a key picture, with no
    // picture data after it.
    const std::vector<uint8_t> unit =
        qel::test::wrap_compressed_unit(QELlib_FourCC_H264, 0, 0, true, {0, 0, 0, 1, 0x65}, {});
    const int64_t n = int64_t(unit.size());
    audio_frame_desc aac_stream;
    aac_stream.fourcc = fourcc_aac;
    EXPECT_EQ(make_audio_codec(&aac_stream, unit.data(), n, codec_flag_ffmpeg), nullptr);
    for (uint32_t fourcc : {uint32_t(QELlib_FourCC_H264), uint32_t(QELlib_FourCC_HEVC), make_fourcc("VP90")}) {
        video_frame_desc d;
        d.fourcc = fourcc;
        d.width = 64;
        d.height = 48;
        EXPECT_EQ(make_video_codec(&d, unit.data(), n, codec_flag_ffmpeg | codec_flag_software), nullptr);
    }
    // A stream with alpha finds no decoder for its inner stream.
    video_decoder_holder holder(codec_flag_ffmpeg);
    video_frame_desc a264;
    a264.fourcc = QELlib_FourCC_A264;
    a264.width = 64;
    a264.height = 24;
    video_frame_desc picture;
    EXPECT_FALSE(holder.set_input(&picture, &a264, unit.data(), n));

    // Zephrin is the library's own: a picture compresses and decodes.
    video_frame_desc uyvy;
    uyvy.width = 64;
    uyvy.height = 32;
    // For an uncompressed picture the metadata names the format to compress to, which makes the
    // factory return a compressor.
    uyvy.metadata = "<compress><FourCC>ZPN</FourCC><Q>auto</Q></compress>";
    std::vector<uint8_t> source(size_t(2) * 64 * 32);
    // Even bytes are neutral chroma, 128. Odd bytes are luma from 17 to 215, so the picture has
    // content and stays in video range.
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i % 2 ? 16 + i % 200 : 128);
    auto compress = make_video_codec(&uyvy, source.data(), 128, codec_flag_ffmpeg);
    ASSERT_NE(compress, nullptr);
    video_frame_desc coded, next;
    ASSERT_TRUE(compress->set_input(&coded, &uyvy, source.data(), 128));
    // set_input reports the compressed size in coded, and the buffer for get_output is sized from
    // it.
    std::vector<uint8_t> bytes(coded.data_size);
    ASSERT_TRUE(compress->get_output(&next, &coded, bytes.data(), int64_t(bytes.size())));
    video_decoder_holder decoder(codec_flag_ffmpeg);
    ASSERT_TRUE(decoder.set_input(&picture, &coded, bytes.data(), int64_t(bytes.size())));
    ASSERT_EQ(picture.width, 64);
    std::vector<uint8_t> decoded(source.size());
    video_frame_desc wanted = picture;
    // The decoder's own output layout is replaced by UYVY, whose rows take 2 * 64 = 128 bytes, the
    // stride passed below.
    wanted.fourcc = QELlib_FourCC_UYVY;
    EXPECT_TRUE(decoder.get_output(&next, &wanted, decoded.data(), 128));
}

TEST(FfmpegLoading, AProcessWithoutFFmpegRefusesItsStreamsAndRunsTheRest) {
    // The loading happens once per process, so the case runs in a new one: this program again,
    // asked for the hidden child test alone.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // /proc/self/exe is the running program itself, wherever it was started from. The second
        // flag is needed because the child test's name starts with DISABLED_.
        const char* argv[] = {"/proc/self/exe", "--gtest_filter=FfmpegHiddenChild.*", "--gtest_also_run_disabled_tests",
                              nullptr};
        execv(argv[0], const_cast<char* const*>(argv));
        // Reached only if execv fails. _exit skips the exit handlers and buffers copied from the
        // parent, and 127 makes the final check fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal, as in a crash, has no exit status and fails here.
    ASSERT_TRUE(WIFEXITED(status)) << "child died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are on standard output";
}

}  // namespace
