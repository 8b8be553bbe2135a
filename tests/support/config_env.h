// Test environment for anything that reads the process-wide configuration:
// a scratch directory, and a configuration search that never reaches the
// machine's real home directory or the caller's environment.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/config_store.h"

namespace qel::test {

// A fresh directory, removed with everything in it when the object ends.
class temp_dir {
  public:
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qel-test-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }

    // Writes a file below the directory (creating sub-directories); returns its path.
    std::string write(const std::string& relative, const std::string& content) const {
        std::filesystem::path file = std::filesystem::path(path_) / relative;
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        return file.string();
    }

  private:
    std::string path_;
};

// The home directory every user appears to have while a test isolates the
// configuration; empty means "no home directory".
inline std::string& fake_home() {
    static std::string home;
    return home;
}

// Clears every configuration variable of the environment, points
// "QEL_CONFIG_DIR" at `config_dir` (unset when empty) and makes every user's
// home `home` (none when empty). Call it in a forked child: the configuration is
// read afresh at its next use, whatever the parent had read before the fork.
inline void isolate_configuration(const std::string& config_dir, const std::string& home = {}) {
    config_store::forget_global_for_testing();
    for (const auto& entry : config_builtin_settings()) unsetenv(entry.first.c_str());
    unsetenv("SUDO_UID");
    if (config_dir.empty()) {
        unsetenv("QEL_CONFIG_DIR");
    } else {
        setenv("QEL_CONFIG_DIR", config_dir.c_str(), 1);
    }
    fake_home() = home;
    config_set_home_lookup([](uid_t) -> std::optional<std::string> {
        if (fake_home().empty()) return std::nullopt;
        return fake_home();
    });
}

// isolate_configuration with no file, plus "TMPDIR" pointed at `tmpdir` (for
// the log file and lock files) and the given configuration variables set.
inline void isolate_with_settings(const std::string& tmpdir,
                                  const std::vector<std::pair<const char*, const char*>>& settings = {}) {
    isolate_configuration(tmpdir);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    for (const auto& [key, value] : settings) setenv(key, value, 1);
}

// Reads the process-wide configuration again, for a child forked from a process that
// had already read it before the child changed its environment.
inline void reload_configuration() { config_store::forget_global_for_testing(); }

}  // namespace qel::test
