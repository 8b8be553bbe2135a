/*
 * Loads FFmpeg's codec, utility and scaler libraries at run time and binds the functions the
 * decoders and converters call. The first ffmpeg_dynamic_loading object built in the process does
 * the loading, and later ones share the same table. The table counts as available only if every
 * symbol was found and all three major versions match the headers. Other library names can be
 * chosen only before that first object exists.
 */
#include "codecs/ffmpeg/ffmpeg_loading.h"

#include <mutex>

#include "lib/dynamic_library.h"

namespace Processing::QEL::Codecs::details {

namespace {

// Two steps are needed because # does not expand its argument: the outer macro turns the version
// macro into its number, the inner one quotes it.
#define QEL_FFMPEG_STR2(x) #x
#define QEL_FFMPEG_STR(x) QEL_FFMPEG_STR2(x)

constexpr ffmpeg_library_names header_major_names = {
    {"libavcodec-qel.so." QEL_FFMPEG_STR(LIBAVCODEC_VERSION_MAJOR),
     "libavcodec.so." QEL_FFMPEG_STR(LIBAVCODEC_VERSION_MAJOR)},
    {"libavutil-qel.so." QEL_FFMPEG_STR(LIBAVUTIL_VERSION_MAJOR),
     "libavutil.so." QEL_FFMPEG_STR(LIBAVUTIL_VERSION_MAJOR)},
    {"libswscale-qel.so." QEL_FFMPEG_STR(LIBSWSCALE_VERSION_MAJOR),
     "libswscale.so." QEL_FFMPEG_STR(LIBSWSCALE_VERSION_MAJOR)},
};

// Only ever clears all_found, so a single missing symbol among the many calls sharing that flag is
// enough to mark the whole table unavailable.
template <typename Fn>
void bind(const dynamic_library& library, Fn& entry, const char* name, bool& all_found) {
    entry = reinterpret_cast<Fn>(library.symbol(name));
    if (entry == nullptr) all_found = false;
}

// Dropping a dynamic_library leaves it loaded, so the bound entry points never dangle.
std::string open_library(dynamic_library& library, const char* const (&names)[2]) {
    library.load_first(names, 2);
    return library.not_loaded() ? std::string() : library.file_name();
}

// Guards the two variables below, which decide together whether the library names may still
// change.
std::mutex loading_mutex;
bool loading_started = false;
const ffmpeg_library_names* names_to_load = &header_major_names;

}  // namespace

const ffmpeg_library_names& default_ffmpeg_library_names() { return header_major_names; }

// FFmpeg packs a version as major, minor and micro, with the major above bit 16: 0x050201 gives 5.
bool ffmpeg_major_matches(unsigned version, unsigned header_major) { return (version >> 16) == header_major; }

ffmpeg_entry_points bind_ffmpeg_entry_points(const ffmpeg_library_names& names) {
    ffmpeg_entry_points e;
    bool found = true;

    dynamic_library codec;
    e.codec_file = open_library(codec, names.codec);
    dynamic_library utility;
    e.utility_file = open_library(utility, names.utility);

    bind(codec, e.avcodec_version, "avcodec_version", found);
    bind(codec, e.avcodec_alloc_context3, "avcodec_alloc_context3", found);
    bind(codec, e.avcodec_find_decoder, "avcodec_find_decoder", found);
    bind(codec, e.avcodec_find_decoder_by_name, "avcodec_find_decoder_by_name", found);
    bind(codec, e.avcodec_free_context, "avcodec_free_context", found);
    bind(codec, e.avcodec_open2, "avcodec_open2", found);
    bind(codec, e.avcodec_receive_frame, "avcodec_receive_frame", found);
    bind(codec, e.avcodec_send_packet, "avcodec_send_packet", found);
    bind(codec, e.av_init_packet, "av_init_packet", found);

    bind(utility, e.avutil_version, "avutil_version", found);
    bind(utility, e.av_frame_alloc, "av_frame_alloc", found);
    bind(utility, e.av_frame_free, "av_frame_free", found);
    bind(utility, e.av_frame_move_ref, "av_frame_move_ref", found);
    bind(utility, e.av_frame_unref, "av_frame_unref", found);
    bind(utility, e.av_frame_copy_props, "av_frame_copy_props", found);
    bind(utility, e.av_buffer_unref, "av_buffer_unref", found);
    bind(utility, e.av_get_default_channel_layout, "av_get_default_channel_layout", found);

    dynamic_library scaler;
    e.scaler_file = open_library(scaler, names.scaler);
    bind(scaler, e.swscale_version, "swscale_version", found);
    bind(scaler, e.sws_freeContext, "sws_freeContext", found);
    bind(scaler, e.sws_getContext, "sws_getContext", found);
    bind(scaler, e.sws_scale, "sws_scale", found);

    // A library of another major lays out the structures the callers fill differently.
    e.available = found && ffmpeg_major_matches(e.avcodec_version(), LIBAVCODEC_VERSION_MAJOR) &&
                  ffmpeg_major_matches(e.avutil_version(), LIBAVUTIL_VERSION_MAJOR) &&
                  ffmpeg_major_matches(e.swscale_version(), LIBSWSCALE_VERSION_MAJOR);
    // Because found is tested first above, the version functions are not called through null
    // pointers. A table that is not available can still hold some bound entries and file names, so
    // callers have to go by the available flag and not by single pointers.
    return e;
}

ffmpeg_entry_points& ffmpeg_dynamic_loading::entry_points() {
    // A function-local static is built on first use, so objects created during static
    // initialisation in other files find it ready.
    static ffmpeg_entry_points points;
    return points;
}

ffmpeg_dynamic_loading::ffmpeg_dynamic_loading() {
    static std::once_flag once;
    // Threads that build an object while loading is under way wait here until the table is filled.
    std::call_once(once, [] {
        const ffmpeg_library_names* names;
        {
            std::lock_guard<std::mutex> lock(loading_mutex);
            // Set under the same lock that reads the names, so a later attempt to change them is
            // refused and not silently ignored. The lock is let go before the slow library loading
            // starts.
            loading_started = true;
            names = names_to_load;
        }
        entry_points() = bind_ffmpeg_entry_points(*names);
    });
}

bool ffmpeg_dynamic_loading::use_library_names_for_testing(const ffmpeg_library_names& names) {
    std::lock_guard<std::mutex> lock(loading_mutex);
    if (loading_started) return false;
    static ffmpeg_library_names kept;
    // Copies the table of pointers but not the characters they point to, so the caller's strings
    // have to live until loading is done. A second call before loading replaces the first.
    kept = names;
    names_to_load = &kept;
    return true;
}

}  // namespace Processing::QEL::Codecs::details
