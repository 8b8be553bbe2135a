// Named loggers and the process's log file.
//
// Logging is off unless "qel.log.enable" is true when a logger is made. All
// loggers of a process then share one sink: callers format into a pooled
// block and queue it, and the sink's "logger" thread turns entries into lines
// and writes them in large batches, so that no logging thread waits for the
// disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace Processing::QEL::Config {

// The levels, lowest first. The numbers are the configuration's and the line's
// ("qel.log.level" names them; a line shows the name of its number).
enum class log_level : int32_t { trace = 0, debug = 1, info = 2, warning = 3, error = 4, critical = 5, off = 6, print = 7 };

class logger {
  public:
    class sink;

    // Reads the configuration once: level and file are fixed for the
    // logger's life, and a logger made while logging is off stays silent.
    explicit logger(std::string name);
    ~logger();

    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    bool is_enabled(log_level level) const noexcept {
        return sink_ != nullptr && static_cast<int32_t>(level) >= min_level_.load(std::memory_order_relaxed);
    }

    // Formats like vprintf and queues the line. Levels outside 0..7, empty
    // messages and lines logged while the sink stops are dropped. A prompt line
    // is written out at once, as a warning is, whatever its level: the tools read
    // the lines of src/lib/log_lines.h as they are written.
    void vlog(log_level level, const char* format, va_list args, bool prompt = false);
    // As vlog; also copies the message to the console stream when one is set.
    void log(log_level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    void set_level(log_level level) noexcept { min_level_.store(static_cast<int32_t>(level), std::memory_order_relaxed); }
    // Accepts only stdout and stderr.
    bool set_console(FILE* stream) noexcept;

    const std::string& name() const noexcept { return name_; }

  private:
    std::string name_;
    std::atomic<int32_t> min_level_{2};
    std::shared_ptr<sink> sink_;
    std::atomic<FILE*> console_{nullptr};
};

// Level names by number: "trace" .. "critical", "off", "print".
extern const char* const log_level_names[8];
// Level name to number for the seven names "trace" .. "off".
const std::map<std::string, log_level, std::less<>>& log_level_map();

}  // namespace Processing::QEL::Config

using Processing::QEL::Config::log_level;

// The live logger of that name, or a new one. The send engine names its
// loggers "qels|<source>", the receive engine "qelr|<receiver>".
std::shared_ptr<Processing::QEL::Config::logger> get_logger(const std::string& name);

// Queues one printf-style line; a null logger is ignored.
void log_printf(const std::shared_ptr<Processing::QEL::Config::logger>& log, log_level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace qel::lib {
// Testing aid: the interval after which waiting lines are written out (5 s by
// default). Read when a sink is made.
void set_log_flush_interval_for_testing(std::chrono::milliseconds interval);
}  // namespace qel::lib
