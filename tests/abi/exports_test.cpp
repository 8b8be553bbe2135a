// Loads the real shared library the way an application does.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

struct dl_closer {
    void operator()(void* h) const { dlclose(h); }
};

}  // namespace

TEST(Exports, LoadingStartsNoThreadAndOpensNoFile) {
    int threads_before = count_entries("/proc/self/task");
    int fds_before = count_entries("/proc/self/fd");
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
}

TEST(Exports, InitialisationFamily) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    auto version = reinterpret_cast<const char* (*)()>(dlsym(lib.get(), "QELlib_version"));
    auto initialize = reinterpret_cast<bool (*)()>(dlsym(lib.get(), "QELlib_initialize"));
    auto destroy = reinterpret_cast<void (*)()>(dlsym(lib.get(), "QELlib_destroy"));
    auto cpu = reinterpret_cast<bool (*)()>(dlsym(lib.get(), "QELlib_is_supported_CPU"));
    ASSERT_TRUE(version && initialize && destroy && cpu);
    EXPECT_STREQ(version(), "QEL SDK LINUX 09:23:54 Aug  9 2022 5.5.1");
    EXPECT_TRUE(cpu());
    EXPECT_TRUE(initialize());
    destroy();
}

// The lines a command prints about the library (without their line ends); empty when it fails.
static std::vector<std::string> lines_of(const std::string& command) {
    std::vector<std::string> lines;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return lines;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(std::move(s));
    }
    return lines;
}

// Only QELlib_ symbols are exported.
TEST(Exports, OnlyLibrarySymbolsAreVisible) {
    int exported = 0;
    for (const std::string& s : lines_of(std::string("nm -D --defined-only ") + QEL_LIBRARY_PATH)) {
        auto name = s.substr(s.rfind(' ') + 1);
        EXPECT_EQ(name.rfind("QELlib_", 0), 0u) << "unexpected export: " << name;
        ++exported;
    }
    EXPECT_GT(exported, 0);
}

TEST(Exports, FfmpegIsOpenedAtRunTimeNeverLinked) {
    // Neither a needed library nor an undefined symbol may tie the library to FFmpeg: a machine
    // without it must still load it.
    int needed = 0;
    for (const std::string& s :
         lines_of(std::string("readelf -dW ") + QEL_LIBRARY_PATH + " && nm -D --undefined-only " + QEL_LIBRARY_PATH)) {
        if (s.find("(NEEDED)") != std::string::npos) ++needed;
        for (const char* ffmpeg : {"libavcodec", "libavutil", "libswscale", " avcodec_", " av_frame_", " sws_"})
            EXPECT_EQ(s.find(ffmpeg), std::string::npos) << s;
    }
    EXPECT_GT(needed, 0) << "readelf gave no dynamic section";
}

// The finder family is exported under its own names, and a null handle is refused.
TEST(Exports, FinderFamily) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"QELlib_find_create", "QELlib_find_create_v2", "QELlib_find_create2", "QELlib_find_create_v3",
          "QELlib_find_destroy", "QELlib_find_get_sources", "QELlib_find_wait_for_sources",
          "QELlib_find_get_current_sources", "QELlib_find_get_current_sources_v2"})
        EXPECT_NE(dlsym(lib.get(), name), nullptr) << name;
    auto wait = reinterpret_cast<bool (*)(void*, uint32_t)>(dlsym(lib.get(), "QELlib_find_wait_for_sources"));
    auto list =
        reinterpret_cast<const void* (*)(void*, uint32_t*)>(dlsym(lib.get(), "QELlib_find_get_current_sources"));
    ASSERT_TRUE(wait && list);
    uint32_t count = 3;
    EXPECT_FALSE(wait(nullptr, 0));
    EXPECT_EQ(list(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
}
