// Loads the real shared library the way an application does.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_output.h"

#include "QELlib_structs.h"

namespace {

// Checks the built shared library from outside, through its dynamic symbol table. Most tests open
// it with dlopen, look names up with dlsym, cast them to hand-written signatures and call them,
// largely with null handles to see how they refuse. Two tests instead read the text printed by nm
// and readelf, so they never load the library themselves. The tests share no state: a test that
// loads the library holds its own handle, which closes at the end of that test, so function
// pointers and objects obtained from the library must not outlive it.
int count_entries(const char* dir) {
    int n = 0;
    // A directory that cannot be opened counts as 0 entries, the same result as an empty one.
    if (DIR* d = opendir(dir)) {
        // Skipping names that start with a dot leaves out "." and "..". For /proc/self/fd the
        // listing also contains the descriptor opendir holds at that moment; it is there in the
        // counts before and after alike, so it cancels out in a comparison.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        // Closing here matters to the callers: a directory stream left open would add one
        // descriptor to the next count of /proc/self/fd.
        closedir(d);
    }
    return n;
}

// Lets a unique_ptr own a dlopen handle. unique_ptr calls its deleter only for a non-null pointer,
// so a failed dlopen never reaches dlclose.
struct dl_closer {
    void operator()(void* h) const { dlclose(h); }
};

}  // namespace

TEST(Exports, LoadingStartsNoThreadAndOpensNoFile) {
    // Both counts must be taken before dlopen, since they are the baseline. /proc/self/task has
    // one entry per thread of this process, so a thread started by one of the library's static
    // initialisers would raise the later count.
    int threads_before = count_entries("/proc/self/task");
    int fds_before = count_entries("/proc/self/fd");
    // RTLD_NOW resolves every undefined function during the load, so an unresolved one fails here
    // and not at some later call. RTLD_LOCAL keeps the library's symbols out of the global scope,
    // which is why the tests reach them through the handle.
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    // dlerror is evaluated only when the assertion fails, so it still describes the dlopen just
    // made.
    ASSERT_NE(lib, nullptr) << dlerror();
    // The library is still loaded here, because lib closes it only at the end of the test. The
    // counts therefore show what loading leaves behind, not what remains after unloading.
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
}

TEST(Exports, InitialisationFamily) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    // dlsym returns an untyped pointer and the casts are not checked against any header. If an
    // export changes its parameters or result, the signature written here must be changed by hand,
    // or the call has undefined behaviour.
    auto version = reinterpret_cast<const char* (*)()>(dlsym(lib.get(), "QELlib_version"));
    auto initialize = reinterpret_cast<bool (*)()>(dlsym(lib.get(), "QELlib_initialize"));
    auto destroy = reinterpret_cast<void (*)()>(dlsym(lib.get(), "QELlib_destroy"));
    auto cpu = reinterpret_cast<bool (*)()>(dlsym(lib.get(), "QELlib_is_supported_CPU"));
    // A fatal assertion, because the lines below call through these four pointers and a null one
    // would crash the whole test program instead of failing one test.
    ASSERT_TRUE(version && initialize && destroy && cpu);
    // Compares the characters, not the pointers, and the whole text must match, including the two
    // spaces before the single-digit day. A new version text in the library needs the same edit
    // here.
    EXPECT_STREQ(version(), "QEL SDK LINUX 09:23:54 Aug  9 2022 5.5.1");
    EXPECT_TRUE(cpu());
    EXPECT_TRUE(initialize());
    // Pairs with the successful initialize above and runs while the library is still loaded. It
    // returns nothing, so the test only shows that the call comes back.
    destroy();
}

// Only QELlib_ symbols are exported.
TEST(Exports, OnlyLibrarySymbolsAreVisible) {
    // Counts the lines seen, so that a run of nm with no output cannot pass: without it the loop
    // would have nothing to check and the test would succeed.
    int exported = 0;
    // The command reads the dynamic table, which is what a program loading the library can see,
    // and --defined-only drops the symbols the library merely imports.
    for (const std::string& s : qel::test::lines_of(std::string("nm -D --defined-only ") + QEL_LIBRARY_PATH)) {
        // Takes the last field of a line such as "0000000000001139 T QELlib_send_create", which
        // gives "QELlib_send_create". On a line without a space rfind returns npos, npos + 1 wraps
        // to 0, and the whole line is taken as the name.
        auto name = s.substr(s.rfind(' ') + 1);
        // rfind with start position 0 can only match at the very beginning, so this is a prefix
        // test: "QELlib_x" gives 0, while "my_QELlib_x" gives npos and fails.
        EXPECT_EQ(name.rfind("QELlib_", 0), 0u) << "unexpected export: " << name;
        ++exported;
    }
    EXPECT_GT(exported, 0);
}

TEST(Exports, FfmpegIsOpenedAtRunTimeNeverLinked) {
    // Neither a needed library nor an undefined symbol may tie the library to FFmpeg: a machine
    // without it must still load it.
    int needed = 0;
    // The lines of both tools come back as one list: first the dynamic section from readelf, then
    // the undefined symbols from nm. With && the second tool runs only if the first succeeded.
    for (const std::string& s : qel::test::lines_of(std::string("readelf -dW ") + QEL_LIBRARY_PATH +
                                                    " && nm -D --undefined-only " + QEL_LIBRARY_PATH)) {
        // Each library the loader must find has a (NEEDED) entry. The count does not judge which
        // ones they are; it only proves that readelf printed a real dynamic section.
        if (s.find("(NEEDED)") != std::string::npos) ++needed;
        // The last three patterns begin with a space because nm puts one before the symbol name. "
        // sws_" thus matches "U sws_scale", but not a longer name that merely has "sws_" somewhere
        // inside it. The first three match library names in the (NEEDED) entries.
        for (const char* ffmpeg : {"libavcodec", "libavutil", "libswscale", " avcodec_", " av_frame_", " sws_"})
            EXPECT_EQ(s.find(ffmpeg), std::string::npos) << s;
    }
    // Without this check an empty result would pass, as the searches above would have no line in
    // which to find anything.
    EXPECT_GT(needed, 0) << "readelf gave no dynamic section";
}

// The finder family is exported under its own names, and a null handle is refused.
TEST(Exports, FinderFamily) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    // The check in the loop is not fatal, so one run reports every missing name and not just the
    // first.
    for (const char* name :
         {"QELlib_find_create", "QELlib_find_create_v2", "QELlib_find_create2", "QELlib_find_create_v3",
          "QELlib_find_destroy", "QELlib_find_get_sources", "QELlib_find_wait_for_sources",
          "QELlib_find_get_current_sources", "QELlib_find_get_current_sources_v2"})
        EXPECT_NE(dlsym(lib.get(), name), nullptr) << name;
    auto wait = reinterpret_cast<bool (*)(void*, uint32_t)>(dlsym(lib.get(), "QELlib_find_wait_for_sources"));
    auto list =
        reinterpret_cast<const void* (*)(void*, uint32_t*)>(dlsym(lib.get(), "QELlib_find_get_current_sources"));
    ASSERT_TRUE(wait && list);
    // Starts at a value other than 0 so that the last check proves the call wrote the count. Had
    // it started at 0, a function that left it untouched would pass as well.
    uint32_t count = 3;
    // The zero second argument and null handle must give false. The list call below must return
    // null and also reset the count, so a caller that loops up to count does nothing.
    EXPECT_FALSE(wait(nullptr, 0));
    EXPECT_EQ(list(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
}

// The playout and utility families are exported under their own names, and null handles are
// refused without touching the records.
TEST(Exports, PlayoutAndUtilityFamilies) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"QELlib_framesync_create",
                             "QELlib_framesync_destroy",
                             "QELlib_framesync_capture_video",
                             "QELlib_framesync_free_video",
                             "QELlib_framesync_capture_audio",
                             "QELlib_framesync_capture_audio_v2",
                             "QELlib_framesync_free_audio",
                             "QELlib_framesync_free_audio_v2",
                             "QELlib_framesync_audio_queue_depth",
                             "QELlib_framesync_synchronize",
                             "QELlib_avsync_create",
                             "QELlib_avsync_destroy",
                             "QELlib_avsync_synchronize",
                             "QELlib_avsync_free_audio",
                             "QELlib_genlock_create",
                             "QELlib_genlock_destroy",
                             "QELlib_genlock_connect",
                             "QELlib_genlock_is_active",
                             "QELlib_genlock_wait_video",
                             "QELlib_genlock_wait_audio",
                             "QELlib_util_audio_to_interleaved_16s",
                             "QELlib_util_audio_to_interleaved_16s_v2",
                             "QELlib_util_audio_from_interleaved_16s",
                             "QELlib_util_audio_from_interleaved_16s_v2",
                             "QELlib_util_audio_to_interleaved_32s_v2",
                             "QELlib_util_audio_from_interleaved_32s_v2",
                             "QELlib_util_audio_to_interleaved_32f",
                             "QELlib_util_audio_to_interleaved_32f_v2",
                             "QELlib_util_audio_from_interleaved_32f",
                             "QELlib_util_audio_from_interleaved_32f_v2",
                             "QELlib_util_send_send_audio_interleaved_16s",
                             "QELlib_util_send_send_audio_interleaved_32s",
                             "QELlib_util_send_send_audio_interleaved_32f",
                             "QELlib_util_V210_to_P216",
                             "QELlib_util_P216_to_V210"})
        EXPECT_NE(dlsym(lib.get(), name), nullptr) << name;

    // Only the functions called below get typed pointers; for the rest of the list the presence of
    // the name is all that is checked.
    auto fs_create = reinterpret_cast<void* (*)(void*)>(dlsym(lib.get(), "QELlib_framesync_create"));
    auto fs_audio_v2 = reinterpret_cast<void (*)(void*, audio_frame_v3*, int, int, int)>(
        dlsym(lib.get(), "QELlib_framesync_capture_audio_v2"));
    auto av_sync =
        reinterpret_cast<int (*)(void*, const void*, audio_frame_v3*)>(dlsym(lib.get(), "QELlib_avsync_synchronize"));
    auto gl_active = reinterpret_cast<bool (*)(void*)>(dlsym(lib.get(), "QELlib_genlock_is_active"));
    ASSERT_TRUE(fs_create && fs_audio_v2 && av_sync && gl_active);
    EXPECT_EQ(fs_create(nullptr), nullptr);
    audio_frame_v3 audio{};
    // The call passes 44100 and 1, yet the record must come back with 48000 and 2. A null handle
    // therefore gives fixed defaults, and an implementation that copied the arguments into the
    // record would fail here.
    fs_audio_v2(nullptr, &audio, 44100, 1, 100);
    EXPECT_EQ(audio.sample_rate, 48000) << "the defaults, as with a synchroniser that has nothing";
    EXPECT_EQ(audio.channel_count, 2);
    EXPECT_EQ(audio.timecode, INT64_MAX);
    EXPECT_EQ(audio.fourcc, static_cast<uint32_t>(QELlib_FourCC_FLTp));
    // The exact negative number is checked, so a caller can tell this refusal from a result of 0
    // or more. It must not be swapped for another error value without changing this line.
    EXPECT_EQ(av_sync(nullptr, nullptr, &audio), -4);
    EXPECT_FALSE(gl_active(nullptr));

    // Until the receiver family exists a genlock has no reference: it paces on the local clock.
    auto gl_create = reinterpret_cast<void* (*)(const source*, const char*)>(dlsym(lib.get(), "QELlib_genlock_create"));
    auto gl_wait = reinterpret_cast<bool (*)(void*, const QELlib_video_frame_v2_t*)>(
        dlsym(lib.get(), "QELlib_genlock_wait_video"));
    auto gl_destroy = reinterpret_cast<void (*)(void*)>(dlsym(lib.get(), "QELlib_genlock_destroy"));
    ASSERT_TRUE(gl_create && gl_wait && gl_destroy);
    // Unlike fs_create above, which returns null for null settings, a genlock can be made with
    // neither a source nor settings, and the handle must be usable.
    void* genlock = gl_create(nullptr, nullptr);
    ASSERT_NE(genlock, nullptr);
    QELlib_video_frame_v2_t frame{};
    // 30000/1001 is about 29.97 frames per second, or roughly 33.4 ms per frame. The wait is given
    // a real frame rate here, not one with a zero denominator.
    frame.frame_rate_num = 30000;
    frame.frame_rate_den = 1001;
    // False is the expected answer from a live genlock too, so false from the wait does not by
    // itself mean that the handle was bad. The same holds for gl_active, which gave false for null
    // earlier.
    EXPECT_FALSE(gl_wait(genlock, &frame));
    EXPECT_FALSE(gl_active(genlock));
    // The genlock is a raw pointer that nothing else frees. It has to be destroyed here, before
    // lib goes out of scope and unloads the code that gl_destroy points to.
    gl_destroy(genlock);
}

// The send family (handle, state and video) is exported under its own names,
// and a null handle is refused with the out records zeroed.
TEST(Exports, SendFamily) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"QELlib_send_create",
                             "QELlib_send_create_v2",
                             "QELlib_send_destroy",
                             "QELlib_send_get_source_name",
                             "QELlib_send_set_tally",
                             "QELlib_send_get_tally",
                             "QELlib_send_get_no_connections",
                             "QELlib_send_get_no_connections_v2",
                             "QELlib_send_get_connection_info",
                             "QELlib_send_is_keyframe_required",
                             "QELlib_send_wait_for_keyframe_request",
                             "QELlib_send_capture",
                             "QELlib_send_free_metadata",
                             "QELlib_send_clear_connection_metadata",
                             "QELlib_send_add_connection_metadata",
                             "QELlib_send_set_failover",
                             "QELlib_send_send_video",
                             "QELlib_send_send_video_v2",
                             "QELlib_send_send_video_scatter",
                             "QELlib_send_send_video_async",
                             "QELlib_send_send_video_async_v2",
                             "QELlib_send_send_video_scatter_async",
                             "QELlib_send_set_video_async_completion",
                             "QELlib_send_get_q_factor",
                             "QELlib_send_get_target_bit_rate",
                             "QELlib_send_get_target_frame_size"})
        EXPECT_NE(dlsym(lib.get(), name), nullptr) << name;
    auto get_tally = reinterpret_cast<bool (*)(void*, tally*, uint32_t)>(dlsym(lib.get(), "QELlib_send_get_tally"));
    auto capture = reinterpret_cast<recv_frame_type (*)(void*, metadata_frame*, uint32_t)>(
        dlsym(lib.get(), "QELlib_send_capture"));
    ASSERT_TRUE(get_tally && capture);
    // Both flags start as true so that the check below can see them being cleared; a refused call
    // that left the record alone would fail.
    tally t{true, true};
    EXPECT_FALSE(get_tally(nullptr, &t, 0));
    EXPECT_FALSE(t.on_program || t.on_preview);
    // The two leading numbers start above 0 for the same reason, so the length of 0 expected below
    // must have been written by the call.
    metadata_frame m{1, 2, nullptr};
    // A null sender gives recv_frame_type_none, whereas the receiver's capture in ReceiveFamily
    // gives recv_frame_type_error for a null handle. The two families differ here and should not
    // be made alike by accident.
    EXPECT_EQ(capture(nullptr, &m, 0), recv_frame_type_none);
    EXPECT_EQ(m.length, 0);
}

// The audio, metadata and routing exports are exported under their own names,
// and every one of them refuses a null handle.
TEST(Exports, AudioMetadataAndRoutingFamilies) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"QELlib_send_send_audio", "QELlib_send_send_audio_v2", "QELlib_send_send_audio_v3",
          "QELlib_send_send_audio_scatter", "QELlib_send_send_metadata", "QELlib_routing_create",
          "QELlib_routing_create_v2", "QELlib_routing_destroy", "QELlib_routing_change", "QELlib_routing_clear",
          "QELlib_routing_get_no_connections", "QELlib_routing_get_source_name",
          "QELlib_routing_add_connection_metadata", "QELlib_routing_clear_connection_metadata"})
        EXPECT_NE(dlsym(lib.get(), name), nullptr) << name;

    // Captures lib by reference and returns untyped pointers, so each use below has to supply its
    // own signature in the cast.
    const auto get = [&](const char* name) { return dlsym(lib.get(), name); };
    // Two channels of two samples each. The 8 in the records below is the size in bytes of one
    // channel: 2 samples of 4-byte float.
    float samples[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    // The three records describe the same sound in the layouts of the three function versions.
    // They are filled in properly so that the null handle is the only thing for the calls to
    // refuse; fields are set by position, so their order must follow the structs.
    const audio_frame v1{48000, 2, 2, 0, samples, 8};
    const audio_frame_v2 v2{48000, 2, 2, 0, samples, 8, nullptr, 0};
    const audio_frame_v3 v3{48000, 2, 2, 0, QELlib_FourCC_FLTp, reinterpret_cast<uint8_t*>(samples), 8, nullptr, 0};
    // The cast is needed because the record holds a pointer to non-const char, while a string
    // literal is const.
    metadata_frame text{0, 0, const_cast<char*>("<a/>")};
    // This call and the next four return nothing, so there is no result to compare. They pass by
    // returning at all, that is, without using the null handle.
    reinterpret_cast<void (*)(void*, const audio_frame*)>(get("QELlib_send_send_audio"))(nullptr, &v1);
    reinterpret_cast<void (*)(void*, const audio_frame_v2*)>(get("QELlib_send_send_audio_v2"))(nullptr, &v2);
    reinterpret_cast<void (*)(void*, const audio_frame_v3*)>(get("QELlib_send_send_audio_v3"))(nullptr, &v3);
    reinterpret_cast<void (*)(void*, const audio_frame_v3*, const frame_scatter*)>(
        get("QELlib_send_send_audio_scatter"))(nullptr, &v3, nullptr);
    reinterpret_cast<void (*)(void*, const metadata_frame*)>(get("QELlib_send_send_metadata"))(nullptr, &text);
    const source destination{"A (B)", "10.0.0.1"};
    // Creation has no handle to refuse; here it is the null settings that must lead to a null
    // result, in both versions of the function.
    EXPECT_EQ(reinterpret_cast<void* (*)(const routing_create_settings*)>(get("QELlib_routing_create"))(nullptr),
              nullptr);
    EXPECT_EQ(reinterpret_cast<void* (*)(const routing_create_settings*, const char*)>(get("QELlib_routing_create_v2"))(
                  nullptr, nullptr),
              nullptr);
    reinterpret_cast<void (*)(void*)>(get("QELlib_routing_destroy"))(nullptr);
    // The destination is a filled-in source, so false can only be put down to the null handle.
    EXPECT_FALSE(reinterpret_cast<bool (*)(void*, const source*)>(get("QELlib_routing_change"))(nullptr, &destination));
    EXPECT_FALSE(reinterpret_cast<bool (*)(void*)>(get("QELlib_routing_clear"))(nullptr));
    // With no router the number of connections is 0, not a negative error value, and the source
    // name below is a null pointer.
    EXPECT_EQ(reinterpret_cast<int (*)(void*, uint32_t)>(get("QELlib_routing_get_no_connections"))(nullptr, 0), 0);
    EXPECT_EQ(reinterpret_cast<const source* (*)(void*)>(get("QELlib_routing_get_source_name"))(nullptr), nullptr);
    reinterpret_cast<void (*)(void*, const metadata_frame*)>(get("QELlib_routing_add_connection_metadata"))(nullptr,
                                                                                                            &text);
    reinterpret_cast<void (*)(void*)>(get("QELlib_routing_clear_connection_metadata"))(nullptr);
}

// Every export of the receive family, camera control, recording and KVM included, is present, and
// a null handle is refused.
TEST(Exports, ReceiveFamily) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"QELlib_recv_add_connection_metadata",
                             "QELlib_recv_capture",
                             "QELlib_recv_capture_v2",
                             "QELlib_recv_capture_v3",
                             "QELlib_recv_clear_connection_metadata",
                             "QELlib_recv_connect",
                             "QELlib_recv_create",
                             "QELlib_recv_create2",
                             "QELlib_recv_create_v2",
                             "QELlib_recv_create_v3",
                             "QELlib_recv_create_v4",
                             "QELlib_recv_destroy",
                             "QELlib_recv_free_audio",
                             "QELlib_recv_free_audio_v2",
                             "QELlib_recv_free_audio_v3",
                             "QELlib_recv_free_metadata",
                             "QELlib_recv_free_string",
                             "QELlib_recv_free_video",
                             "QELlib_recv_free_video_v2",
                             "QELlib_recv_get_no_connections",
                             "QELlib_recv_get_performance",
                             "QELlib_recv_get_queue",
                             "QELlib_recv_get_web_control",
                             "QELlib_recv_kvm_is_supported",
                             "QELlib_recv_kvm_send_clipboard_contents",
                             "QELlib_recv_kvm_send_horizontal_mouse_wheel",
                             "QELlib_recv_kvm_send_keyboard_press",
                             "QELlib_recv_kvm_send_keyboard_release",
                             "QELlib_recv_kvm_send_left_mouse_click",
                             "QELlib_recv_kvm_send_left_mouse_release",
                             "QELlib_recv_kvm_send_middle_mouse_click",
                             "QELlib_recv_kvm_send_middle_mouse_release",
                             "QELlib_recv_kvm_send_mouse_position",
                             "QELlib_recv_kvm_send_right_mouse_click",
                             "QELlib_recv_kvm_send_right_mouse_release",
                             "QELlib_recv_kvm_send_touch_finish",
                             "QELlib_recv_kvm_send_touch_positions",
                             "QELlib_recv_kvm_send_vertical_mouse_wheel",
                             "QELlib_recv_ptz_auto_focus",
                             "QELlib_recv_ptz_exposure_auto",
                             "QELlib_recv_ptz_exposure_manual",
                             "QELlib_recv_ptz_exposure_manual_v2",
                             "QELlib_recv_ptz_focus",
                             "QELlib_recv_ptz_focus_speed",
                             "QELlib_recv_ptz_is_supported",
                             "QELlib_recv_ptz_pan_tilt",
                             "QELlib_recv_ptz_pan_tilt_speed",
                             "QELlib_recv_ptz_recall_preset",
                             "QELlib_recv_ptz_store_preset",
                             "QELlib_recv_ptz_white_balance_auto",
                             "QELlib_recv_ptz_white_balance_indoor",
                             "QELlib_recv_ptz_white_balance_manual",
                             "QELlib_recv_ptz_white_balance_oneshot",
                             "QELlib_recv_ptz_white_balance_outdoor",
                             "QELlib_recv_ptz_zoom",
                             "QELlib_recv_ptz_zoom_speed",
                             "QELlib_recv_recording_get_error",
                             "QELlib_recv_recording_get_filename",
                             "QELlib_recv_recording_get_times",
                             "QELlib_recv_recording_is_recording",
                             "QELlib_recv_recording_is_supported",
                             "QELlib_recv_recording_set_audio_level",
                             "QELlib_recv_recording_start",
                             "QELlib_recv_recording_stop",
                             "QELlib_recv_request_keyframe",
                             "QELlib_recv_send_metadata",
                             "QELlib_recv_set_audio_allocator",
                             "QELlib_recv_set_enabled_streams",
                             "QELlib_recv_set_tally",
                             "QELlib_recv_set_video_allocator"})
        EXPECT_NE(dlsym(lib.get(), name), nullptr) << name;
    // The three record parameters are written as void* because this test passes only null for
    // them. A test that passes real records should name their types.
    auto capture = reinterpret_cast<recv_frame_type (*)(void*, void*, void*, void*, uint32_t)>(
        dlsym(lib.get(), "QELlib_recv_capture_v3"));
    ASSERT_NE(capture, nullptr);
    // All three records are null as well, and the wait is 0. The result must be the error type, so
    // that a polling caller can tell a bad handle from a moment with no frame.
    EXPECT_EQ(capture(nullptr, nullptr, nullptr, nullptr, 0), recv_frame_type_error);
}
