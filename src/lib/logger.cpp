#include "lib/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/config_store.h"
#include "lib/recycle_pool.h"
#include "lib/system.h"
#include "lib/threads.h"

namespace Processing::QEL::Config {

const char* const log_level_names[8] = {"trace", "debug", "info", "warning", "error", "critical", "off", "print"};

const std::map<std::string, log_level, std::less<>>& log_level_map() {
    static const std::map<std::string, log_level, std::less<>> map = {
        {"trace", log_level::trace}, {"debug", log_level::debug},       {"info", log_level::info},
        {"warning", log_level::warning}, {"error", log_level::error}, {"critical", log_level::critical},
        {"off", log_level::off}};
    return map;
}

namespace {

using wall_clock = std::chrono::system_clock;

constexpr size_t text_capacity = 8192;          // formatted message, terminator included
constexpr size_t write_buffer_size = 1u << 20;  // lines are written out in batches of up to 1 MiB
constexpr size_t date_buffer_size = 8192;
constexpr size_t line_buffer_size = 16384;

std::atomic<int64_t> g_flush_interval_ms{5000};

int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The log file lives in a shared temporary directory: never follow a planted
// link, never block on a planted FIFO, and write only into a regular file.
FILE* open_log_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "a");
    if (!file) ::close(fd);
    return file;
}

}  // namespace

class logger::sink {
  public:
    explicit sink(const std::string& path)
        : flush_interval_(std::chrono::milliseconds(g_flush_interval_ms.load())), buffer_(new char[write_buffer_size]) {
        file_ = open_log_file(path);
        // A writer that fails takes no more lines: they are dropped as after stop.
        if (file_)
            thread_ = qel::lib::start_thread(
                "logger", [this] { run(); },
                [this] {
                    std::lock_guard lock(mutex_);
                    stopping_ = true;
                });
    }

    ~sink() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            cond_.notify_all();
            thread_.join();
        }
        if (file_) {
            write_out();
            std::fclose(file_);
        }
        pool_.drain();
    }

    bool is_open() const { return file_ != nullptr; }

    char* take_block() { return static_cast<char*>(pool_.acquire(text_capacity + 2, 8)); }
    void give_back(char* block) { pool_.release(block); }

    void enqueue(int64_t time_ns, int32_t level, const std::string& name, char* text, bool prompt) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                pool_.release(text);
                return;
            }
            queue_.push_back(entry{time_ns, level, name, text, prompt});
        }
        cond_.notify_all();
    }

  private:
    struct entry {
        int64_t time_ns;
        int32_t level;
        std::string name;
        char* text;
        bool prompt;
    };

    void run();
    void append(const entry& e, bool draining);
    void write_out() {
        // Errors are ignored: the lines of a failed write-out are lost.
        if (fill_ > 0) std::fwrite(buffer_.get(), 1, fill_, file_);
        std::fflush(file_);
        fill_ = 0;
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<entry> queue_;
    bool stopping_ = false;
    std::thread thread_;
    FILE* file_ = nullptr;

    // Owned by the writer thread (and by the destructor after the join).
    const wall_clock::duration flush_interval_;
    std::optional<wall_clock::time_point> last_write_;
    size_t fill_ = 0;
    // A warning is in the buffer: it goes out once the queue is empty.
    bool prompt_ = false;
    std::unique_ptr<char[]> buffer_;
    char date_[date_buffer_size];
    char line_[line_buffer_size];

    recycle_pool pool_;
};

void logger::sink::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) break;
        if (queue_.empty()) {
            if (fill_ == 0) {
                cond_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            } else {
                // Lines wait in the buffer: write them out after a quiet spell.
                const auto deadline = wall_clock::now() + flush_interval_;
                if (!cond_.wait_until(lock, deadline, [this] { return stopping_ || !queue_.empty(); })) {
                    lock.unlock();
                    write_out();
                    last_write_ = wall_clock::now();
                    pool_.drain();  // idle: give the cached text blocks back to the heap
                    lock.lock();
                    continue;
                }
            }
            if (stopping_) break;
        }
        if (!last_write_) last_write_ = wall_clock::now();
        entry e = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        append(e, false);
        pool_.release(e.text);
        lock.lock();
        if (prompt_ && queue_.empty()) {
            lock.unlock();
            write_out();
            last_write_ = wall_clock::now();
            prompt_ = false;
            lock.lock();
        }
    }
    // Final drain: what is still queued goes out with the destructor's write.
    while (!queue_.empty()) {
        entry e = std::move(queue_.front());
        queue_.pop_front();
        append(e, true);
        pool_.release(e.text);
    }
}

void logger::sink::append(const entry& e, bool draining) {
    const time_t seconds = static_cast<time_t>(e.time_ns / 1000000000);
    const long millis = static_cast<long>(e.time_ns % 1000000000 / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    if (std::strftime(date_, sizeof date_, "%Y-%m-%d %H:%M:%S", &local) == 0) date_[0] = '\0';
    int n = std::snprintf(line_, sizeof line_, "[%s.%03ld] [%s] [%s] %s", date_, millis, e.name.c_str(),
                          log_level_names[e.level], e.text);
    if (n <= 0) return;
    size_t left = std::min<size_t>(static_cast<size_t>(n), sizeof line_ - 1);
    const char* from = line_;
    while (left > 0) {
        const size_t piece = std::min(left, write_buffer_size - fill_);
        std::memcpy(buffer_.get() + fill_, from, piece);
        fill_ += piece;
        from += piece;
        left -= piece;
        const auto now = wall_clock::now();
        if (fill_ == write_buffer_size) {
            write_out();
            last_write_ = now;
        } else if (!draining && last_write_ && now - *last_write_ >= flush_interval_) {
            write_out();
            last_write_ = now;
        }
    }
    // A warning or worse tells of something that went wrong now, and the tools read such lines
    // (and those of any level logged as prompt) as they are written to say it while it happens:
    // it goes out as soon as the lines queued with it are in the buffer (a burst is one write),
    // the ordinary lines before it with it.
    if (e.level >= static_cast<int32_t>(log_level::warning) || e.prompt) prompt_ = true;
}

namespace {

std::mutex g_sink_creation_mutex;
std::weak_ptr<logger::sink> g_sink;

std::mutex g_registry_mutex;
std::map<std::string, std::weak_ptr<logger>, std::less<>> g_registry;

}  // namespace

logger::logger(std::string name) : name_(std::move(name)) {
    config_store::global();
    if (!config_store::get_bool(nullptr, "qel.log.enable")) return;
    const auto& levels = log_level_map();
    auto found = levels.find(config_store::get_string(nullptr, "qel.log.level"));
    if (found != levels.end()) min_level_.store(static_cast<int32_t>(found->second), std::memory_order_relaxed);

    // Loggers are made rarely, so the weak reference is only ever touched
    // under the mutex: at most one sink exists at a time.
    std::lock_guard lock(g_sink_creation_mutex);
    if (auto live = g_sink.lock()) {
        sink_ = std::move(live);
        return;
    }
    std::string dir = config_store::get_string(nullptr, "qel.log.dir");
    if (dir.empty()) {
        dir = temp_directory();
    } else if (dir.back() != '/') {
        dir += '/';
    }
    auto created = std::make_shared<sink>(dir + "qel_log_" + std::to_string(getpid()) + ".txt");
    if (created->is_open()) {
        g_sink = created;
        sink_ = std::move(created);
    }
}

logger::~logger() = default;

void logger::vlog(log_level given, const char* format, va_list args, bool prompt) {
    const auto level = static_cast<int32_t>(given);
    // The level is checked before the clock is read: a disabled call costs a
    // compare, whatever the order, the line is the same.
    if (!is_enabled(given) || level < 0 || level > 7) return;
    const int64_t now = realtime_ns();
    char* text = sink_->take_block();
    int n = std::vsnprintf(text, text_capacity, format, args);
    if (n < 1) {
        sink_->give_back(text);
        return;
    }
    // A longer message keeps its first 8191 characters; the block has room
    // for the line feed and terminator behind them.
    size_t length = std::min<size_t>(static_cast<size_t>(n), text_capacity - 1);
    if (text[length - 1] != '\n') {
        text[length] = '\n';
        text[length + 1] = '\0';
    }
    sink_->enqueue(now, level, name_, text, prompt);
}

void logger::log(log_level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    vlog(level, format, args);
    va_end(args);
    FILE* console = console_.load(std::memory_order_relaxed);
    if (console && is_enabled(level) && static_cast<int32_t>(level) >= 0 && static_cast<int32_t>(level) <= 7) std::vfprintf(console, format, copy);
    va_end(copy);
}

bool logger::set_console(FILE* stream) noexcept {
    if (stream != stdout && stream != stderr) return false;
    console_.store(stream, std::memory_order_relaxed);
    return true;
}

}  // namespace Processing::QEL::Config

using Processing::QEL::Config::logger;

std::shared_ptr<logger> get_logger(const std::string& name) {
    namespace cfg = Processing::QEL::Config;
    std::lock_guard lock(cfg::g_registry_mutex);
    auto& slot = cfg::g_registry[name];
    if (auto live = slot.lock()) return live;
    auto made = std::make_shared<logger>(name);
    slot = made;
    return made;
}

void log_printf(const std::shared_ptr<logger>& log, log_level level, const char* format, ...) {
    if (!log || !log->is_enabled(level)) return;
    va_list args;
    va_start(args, format);
    log->vlog(level, format, args);
    va_end(args);
}

namespace qel::lib {

void set_log_flush_interval_for_testing(std::chrono::milliseconds interval) {
    Processing::QEL::Config::g_flush_interval_ms.store(interval.count());
}

}  // namespace qel::lib
