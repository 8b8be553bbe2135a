// The FFmpeg libraries, opened by file name at run time and bound once per process.
//
// The library never links FFmpeg. The first FFmpeg-based object to be constructed opens the
// codec, utility and scaler libraries and binds the entry points the decoders and the scaler
// call; every later construction finds them ready. When a library, an entry point, or the
// expected major version is missing, `available` stays false for the rest of the process and
// every FFmpeg-based class refuses its stream; nothing is reported.
//
// The callers use FFmpeg's structures (codec context, packet, frame) directly, laid out as the
// headers this file is built with say. A library of another major version lays them out
// differently, so only the file names of the headers' majors are tried, and a library whose
// version function reports another major is refused.
//
// Threading: the loading runs under a once-only call; the entry points are written before it
// returns and never change afterwards, so they are read without a lock.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace Processing::QEL::Codecs::details {

// Candidate file names of the three libraries, tried in order; null entries are skipped.
struct ffmpeg_library_names {
    const char* codec[2];
    const char* utility[2];
    const char* scaler[2];
};

// The names built from the headers' major versions, the library's own build ("-qel") first.
const ffmpeg_library_names& default_ffmpeg_library_names();

// Two entry points the decoders call are deprecated in the current majors but still exported and
// working; naming their types must not warn in every file that includes this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct ffmpeg_entry_points {
    // codec library
    decltype(&::avcodec_version) avcodec_version = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
    decltype(&::avcodec_find_decoder_by_name) avcodec_find_decoder_by_name = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
    decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
    decltype(&::av_init_packet) av_init_packet = nullptr;
    // utility library
    decltype(&::avutil_version) avutil_version = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_frame_move_ref) av_frame_move_ref = nullptr;
    decltype(&::av_frame_unref) av_frame_unref = nullptr;
    decltype(&::av_frame_copy_props) av_frame_copy_props = nullptr;
    decltype(&::av_buffer_unref) av_buffer_unref = nullptr;
    decltype(&::av_get_default_channel_layout) av_get_default_channel_layout = nullptr;
    // scaler library
    decltype(&::swscale_version) swscale_version = nullptr;
    decltype(&::sws_freeContext) sws_freeContext = nullptr;
    decltype(&::sws_getContext) sws_getContext = nullptr;
    decltype(&::sws_scale) sws_scale = nullptr;

    // Every entry point found and every library of the headers' major version.
    bool available = false;
    // The file names that opened (empty when none did).
    std::string codec_file;
    std::string utility_file;
    std::string scaler_file;
};
#pragma GCC diagnostic pop

// True when a packed FFmpeg version (major << 16 | minor << 8 | micro) has the given major.
bool ffmpeg_major_matches(unsigned version, unsigned header_major);

// Opens the libraries from `names` and binds every entry point. Opened libraries stay loaded for
// the life of the process. The process-wide loading below goes through here once.
ffmpeg_entry_points bind_ffmpeg_entry_points(const ffmpeg_library_names& names);

// Base of every class that calls FFmpeg: its construction triggers the once-per-process loading.
// It has no data members.
class ffmpeg_dynamic_loading {
  public:
    ffmpeg_dynamic_loading();

    static bool available() { return entry_points().available; }
    // Read only after a construction; the pointers are null when the loading found nothing.
    static const ffmpeg_entry_points& ffmpeg() { return entry_points(); }

    // Tests only: the names the process-wide loading will try, for a process that must run
    // without FFmpeg. False (and nothing changes) once the loading has run.
    static bool use_library_names_for_testing(const ffmpeg_library_names& names);

  private:
    static ffmpeg_entry_points& entry_points();
};

}  // namespace Processing::QEL::Codecs::details
