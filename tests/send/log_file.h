// The log as a test sees it: logging turned on in a forked child, and the
// child's log file read once everything logged before is in it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lib/logger.h"
#include "support/config_env.h"

namespace qel::test {

// In a forked child, before its first logger: lines at info and above go to
// the child's file in `dir`, written out soon after each quiet spell.
inline void log_to_directory(const std::string& dir) {
    qel::lib::set_log_flush_interval_for_testing(std::chrono::milliseconds(20));
    isolate_with_settings(dir, {{"qel.log.enable", "true"}, {"qel.log.level", "info"}});
    // The parent may have read the configuration before the fork.
    reload_configuration();
}

// Logs a last line through `log` and returns the file once that line is in it
// (the sink writes lines in order), or empty after 30 s without it.
inline std::string log_file_through(const std::shared_ptr<Processing::QEL::Config::logger>& log,
                                    const std::string& dir) {
    const std::string marker = "end of the test's lines";
    log_printf(log, log_level::info, "%s", marker.c_str());
    const std::string path = dir + "/qel_log_" + std::to_string(::getpid()) + ".txt";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(marker) != std::string::npos) return text.str();
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qel::test
