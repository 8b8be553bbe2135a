/*
 * Checks the logger from the outside, by what it leaves in its file and which threads it starts.
 * The logging in each test happens in a child process with its own settings and directory, so no
 * state passes between tests. A logged line is queued and later put in the file by a writer
 * thread: when the buffer is full, when the flush interval has passed, at once for a warning or an
 * error, or when the last logger ends. The tests therefore either drop their loggers before
 * reading the file or poll it with a generous limit.
 */
#include "lib/logger.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config_store.h"
#include "support/config_env.h"
#include "support/fork_child.h"

using Processing::QEL::Config::logger;
using qel::test::isolate_with_settings;
using qel::test::run_in_child;

namespace {

using namespace std::chrono_literals;

// The name holds the process id, so this must be called in the child that logs; the parent would
// get the name of a different file.
std::string log_path(const std::string& dir) { return dir + "/qel_log_" + std::to_string(getpid()) + ".txt"; }

// A file that cannot be opened gives empty text, so the polling loops may call this before the
// file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives -1 when there is no file and 0 when it is empty. The tests tell these apart: the first
// means that the logger never opened its file, the second that lines are still waiting.
long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

int thread_count() {
    int count = 0;
    // Linux lists one entry here for each thread of the process; the test on the first character
    // leaves out "." and "..".
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

bool has_thread_named(const std::string& name) {
    bool found = false;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
            // The kernel ends the name in comm with a line feed. A thread that ends during the
            // walk reads as empty text and so does not match.
            found = found || comm == name + "\n";
        }
        closedir(d);
    }
    return found;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A closing line feed adds no extra entry, but a blank line within the text does, so the line
    // counts below would reveal one.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One line of the file: "[YYYY-MM-DD HH:MM:SS.mmm] [name] [level] text".
struct parsed_line {
    tm stamp{};
    std::string name, level, text;
};

// Splits a line with a head into its parts and returns false for one without. In "[2024-01-02
// 03:04:05.678] [a] [info] hi" the fixed part takes 27 characters, name_end is 28, the level runs
// from 31 to level_end at 35, and the text starts at 37. A name that itself held "] [" would be
// cut short there.
bool parse_line(const std::string& line, parsed_line& out) {
    static const char shape[] = "[dddd-dd-dd dd:dd:dd.ddd] [";
    if (line.size() < sizeof shape - 1) return false;
    for (size_t i = 0; i < sizeof shape - 1; ++i) {
        // A 'd' in the shape stands for any digit and every other character for itself. Once this
        // loop has passed, the stoi calls below cannot fail.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    }
    const size_t name_end = line.find("] [", 27);
    if (name_end == std::string::npos) return false;
    const size_t level_end = line.find("] ", name_end + 3);
    if (level_end == std::string::npos) return false;
    out.stamp = tm{};
    // A tm counts years from 1900 and months from 0.
    out.stamp.tm_year = std::stoi(line.substr(1, 4)) - 1900;
    out.stamp.tm_mon = std::stoi(line.substr(6, 2)) - 1;
    out.stamp.tm_mday = std::stoi(line.substr(9, 2));
    out.stamp.tm_hour = std::stoi(line.substr(12, 2));
    out.stamp.tm_min = std::stoi(line.substr(15, 2));
    out.stamp.tm_sec = std::stoi(line.substr(18, 2));
    // A negative value makes mktime work out whether daylight saving time applies; a fixed 0 would
    // put summer stamps an hour off.
    out.stamp.tm_isdst = -1;
    out.name = line.substr(27, name_end - 27);
    out.level = line.substr(name_end + 3, level_end - name_end - 3);
    out.text = line.substr(level_end + 2);
    return true;
}

class LoggerTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running without a directory.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    qel::test::temp_dir tmp_;
    // Refers into tmp_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    const std::string& dir_ = tmp_.path();
};

TEST_F(LoggerTest, DisabledByDefaultWritesNothingAndStartsNoThread) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_, {});
        const int threads = thread_count();
        auto log = get_logger("qels|cam");
        for (int level = -1; level <= 8; ++level) QEL_CHILD_CHECK(!log->is_enabled(static_cast<log_level>(level)));
        log_printf(log, log_level::critical, "nothing %d", 1);
        log->log(log_level::info, "nothing either");
        QEL_CHILD_CHECK(thread_count() == threads);
        // Ending the last logger writes out whatever is queued, so a file still missing after this
        // shows that nothing was kept back.
        log.reset();
        QEL_CHILD_CHECK(file_size(log_path(dir_)) == -1);
        return "";
    }));
}

TEST_F(LoggerTest, LevelComesFromTheConfiguration) {
    struct row {
        const char* setting;
        int lowest_enabled;
    };
    // Rejected texts leave the level at info.
    for (row r : {row{"debug", 1}, row{"trace", 0}, row{"error", 4}, row{"off", 2}, row{"print", 2}, row{"Info", 2}}) {
        SCOPED_TRACE(r.setting);
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            isolate_with_settings(dir_, {{"qel.log.enable", "true"}, {"qel.log.level", r.setting}});
            auto log = get_logger("levels");
            QEL_CHILD_CHECK(log->is_enabled(static_cast<log_level>(r.lowest_enabled)));
            // The level just below must be off: for "error" level 4 is on and 3 is off. At 0 there
            // is no lower level to try.
            QEL_CHILD_CHECK(r.lowest_enabled == 0 || !log->is_enabled(static_cast<log_level>(r.lowest_enabled - 1)));
            return "";
        }));
    }
}

TEST_F(LoggerTest, LinesHaveTheExactForm) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_, {{"qel.log.enable", "true"}, {"qel.log.level", "trace"}});
        const std::string path = log_path(dir_);
        {
            // The inner block closes the stream, so this line is on disk before the logger opens
            // the same file. It must still be there at the end, which shows that the logger
            // appends.
            std::ofstream old(path);
            old << "earlier line\n";
        }
        // Taken in whole seconds, as are the parsed stamps, which leave out the milliseconds; a
        // finer clock could place a line before its own start.
        const time_t before = time(nullptr);
        {
            auto send = get_logger("qels|cam 1");
            auto recv = get_logger("qelr|rx");
            // While a logger is alive, asking for its name again gives the same object.
            QEL_CHILD_CHECK(get_logger("qels|cam 1") == send);
            QEL_CHILD_CHECK(send->is_enabled(log_level::trace));
            log_printf(send, log_level::info, "hello %d", 5);
            log_printf(recv, log_level::error, "ends in a line feed\n");
            log_printf(send, log_level::warning, "%s", "");  // formats to nothing: dropped
            log_printf(send, static_cast<log_level>(9), "bad level");
            log_printf(send, static_cast<log_level>(-1), "bad level");
            log_printf(send, log_level::trace, "%s", std::string(10000, 'x').c_str());
            log_printf(recv, log_level::critical, "two\nlines");
            send->log(log_level::print, "printed");
            recv->set_level(log_level::warning);
            log_printf(recv, log_level::info, "below the new level");
        }  // the last logger ends: everything queued is in the file
        const time_t after = time(nullptr);

        auto lines = split_lines(read_file(path));
        // One earlier line, four messages of one line each and two lines from "two\nlines" make
        // seven. The empty message, the two bad levels and the info line below recv's new level
        // add nothing, and the message that ends in a line feed gets no second one.
        QEL_CHILD_CHECK(lines.size() == 7);
        QEL_CHILD_CHECK(lines[0] == "earlier line");
        const std::vector<std::pair<std::string, std::string>> expected_heads = {
            {"qels|cam 1", "info"}, {"qelr|rx", "error"}, {"qels|cam 1", "trace"}, {"qelr|rx", "critical"}, {"", ""},
            {"qels|cam 1", "print"}};
        // The text of 10000 characters comes out cut to 8191.
        const std::vector<std::string> expected_texts = {
            "hello 5", "ends in a line feed", std::string(8191, 'x'), "two", "lines", "printed"};
        for (size_t i = 0; i < expected_texts.size(); ++i) {
            const std::string& line = lines[i + 1];
            if (expected_heads[i].first.empty()) {  // the second line of a message has no head
                QEL_CHILD_CHECK(line == expected_texts[i]);
                continue;
            }
            parsed_line parsed;
            QEL_CHILD_CHECK(parse_line(line, parsed));
            QEL_CHILD_CHECK(parsed.name == expected_heads[i].first);
            QEL_CHILD_CHECK(parsed.level == expected_heads[i].second);
            QEL_CHILD_CHECK(parsed.text == expected_texts[i]);
            const time_t stamped = mktime(&parsed.stamp);  // local time, as written
            QEL_CHILD_CHECK(stamped >= before && stamped <= after);
        }
        return "";
    }));
}

TEST_F(LoggerTest, LogDirectoryWithoutTrailingSlash) {
    // Were the directory and the file name joined without a slash, the file would land beside this
    // directory under a name starting with "logs".
    const std::string logs = dir_ + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_, {{"qel.log.enable", "true"}, {"qel.log.dir", logs.c_str()}});
        const int threads = thread_count();
        auto log = get_logger("a");
        QEL_CHILD_CHECK(thread_count() == threads + 1);
        // The thread exists, and is counted, before it has set its name, so the name is polled
        // for.
        for (int i = 0; i < 2000 && !has_thread_named("logger"); ++i) std::this_thread::sleep_for(10ms);
        QEL_CHILD_CHECK(has_thread_named("logger"));  // the writer names itself once it runs
        log_printf(log, log_level::info, "in the configured directory");
        log.reset();
        QEL_CHILD_CHECK(read_file(log_path(logs)).find("] [a] [info] in the configured directory\n") !=
                        std::string::npos);
        QEL_CHILD_CHECK(file_size(log_path(dir_)) == -1);
        return "";
    }));
}

// A file that cannot be opened leaves the logger silent, with no writer
// thread: a missing directory, a planted FIFO (opening it must not block) and
// a planted link (which must not be followed).
TEST_F(LoggerTest, UnusableFileLeavesLoggerSilent) {
    for (const char* kind : {"missing", "fifo", "symlink", "directory"}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            std::string where = dir_;
            const std::string target = dir_ + "/target";
            if (std::string(kind) == "missing") where = dir_ + "/no/such/dir";
            isolate_with_settings(dir_, {{"qel.log.enable", "true"}, {"qel.log.dir", where.c_str()}});
            // The obstacle must be planted in the child, since the file name contains the child's
            // process id.
            const std::string path = log_path(where);
            if (std::string(kind) == "fifo") QEL_CHILD_CHECK(mkfifo(path.c_str(), 0666) == 0);
            if (std::string(kind) == "symlink") {
                std::ofstream(target) << "untouched\n";
                QEL_CHILD_CHECK(symlink(target.c_str(), path.c_str()) == 0);
            }
            if (std::string(kind) == "directory") QEL_CHILD_CHECK(mkdir(path.c_str(), 0755) == 0);
            const int threads = thread_count();
            // The default action of SIGALRM ends the child. The alarm is cancelled once get_logger
            // has returned, so the later steps are not timed.
            alarm(10);  // a blocking open would otherwise hang the test
            auto log = get_logger("x");
            alarm(0);
            // Critical passes the default level, so it can be off here only because the file could
            // not be opened.
            QEL_CHILD_CHECK(!log->is_enabled(log_level::critical));
            log_printf(log, log_level::critical, "goes nowhere");
            QEL_CHILD_CHECK(thread_count() == threads);
            if (std::string(kind) == "symlink") QEL_CHILD_CHECK(read_file(target) == "untouched\n");
            return "";
        }));
    }
}

TEST_F(LoggerTest, FullBufferIsWrittenAtOnce) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        // With ten minutes between flushes, a write within the test's time can come only from the
        // full buffer.
        qel::lib::set_log_flush_interval_for_testing(std::chrono::minutes(10));
        isolate_with_settings(dir_, {{"qel.log.enable", "true"}});
        auto log = get_logger("bulk");
        const std::string text(6000, 'b');
        // Each line is a head of 40 characters, 6000 of text and a line feed, so 200 lines make
        // 1208200 bytes. The buffer's 1048576 bytes end inside the 174th line.
        for (int i = 0; i < 200; ++i) log_printf(log, log_level::info, "%s", text.c_str());  // about 1.2 MB of lines
        const std::string path = log_path(dir_);
        for (int i = 0; i < 3000 && file_size(path) < (1 << 20); ++i) std::this_thread::sleep_for(10ms);
        // Gives a writer that sends out more than one buffer the time to show it.
        std::this_thread::sleep_for(200ms);
        QEL_CHILD_CHECK(file_size(path) == (1 << 20));  // exactly one full buffer; the rest waits
        log.reset();
        // The rest goes out when the logger ends and completes the line that was cut between the
        // two writes, so 200 whole lines are found.
        QEL_CHILD_CHECK(split_lines(read_file(path)).size() == 200);
        return "";
    }));
}

// With lines arriving more often than the flush interval, the quiet-spell
// rule never fires; a line that arrives an interval after the last write-out
// sends the buffer out.
TEST_F(LoggerTest, SteadyTrickleIsWrittenEveryInterval) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        qel::lib::set_log_flush_interval_for_testing(1000ms);
        isolate_with_settings(dir_, {{"qel.log.enable", "true"}});
        auto log = get_logger("trickle");
        const std::string path = log_path(dir_);
        const auto start = std::chrono::steady_clock::now();
        // Lines keep coming, 100 ms apart, until the file has some: it must be
        // written while they still arrive, never within the first interval.
        // A loaded machine may take longer; the bound is generous.
        int lines = 0;
        for (; lines < 300 && file_size(path) <= 0; ++lines) {
            log_printf(log, log_level::info, "line %d", lines);
            std::this_thread::sleep_for(100ms);
            // Checked only up to 700 ms, which leaves 300 ms for a delay between reading the clock
            // and reading the file size. The size must be 0, not -1: the file exists from the
            // start, and only its lines wait.
            if (std::chrono::steady_clock::now() - start < 700ms) QEL_CHILD_CHECK(file_size(path) == 0);
        }
        QEL_CHILD_CHECK(file_size(path) > 0);
        return "";
    }));
}

TEST_F(LoggerTest, QuietFiveSecondsWritesWaitingLines) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_, {{"qel.log.enable", "true"}});
        auto log = get_logger("quiet");
        const std::string path = log_path(dir_);
        // Taken before the line is logged, so the time measured is never shorter than the line's
        // real wait. No interval is set here, so the logger's own five seconds apply.
        const auto logged = std::chrono::steady_clock::now();
        log_printf(log, log_level::info, "waiting line");
        // Not before five quiet seconds; soon after, however loaded the machine.
        for (int i = 0; i < 300 && file_size(path) <= 0; ++i) std::this_thread::sleep_for(100ms);
        QEL_CHILD_CHECK(std::chrono::steady_clock::now() - logged >= 5s);
        QEL_CHILD_CHECK(read_file(path).find("[quiet] [info] waiting line\n") != std::string::npos);
        return "";
    }));
}

// A warning is written out as it is logged, with the ordinary lines queued before it, which
// otherwise wait for their batch: a tool that reads the log says what went wrong while it
// happens. Lines below warning after it wait again.
TEST_F(LoggerTest, AWarningIsWrittenOutAtOnce) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        qel::lib::set_log_flush_interval_for_testing(std::chrono::minutes(10));
        isolate_with_settings(dir_, {{"qel.log.enable", "true"}});
        auto log = get_logger("prompt");
        const std::string path = log_path(dir_);
        log_printf(log, log_level::info, "ordinary before");
        log_printf(log, log_level::warning, "went wrong");
        // Within the batch's ten minutes only a write at once shows; the bound is a crowded
        // machine's, not the logger's.
        for (int i = 0; i < 3000 && read_file(path).find("went wrong") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        const std::vector<std::string> lines = split_lines(read_file(path));
        // Two lines in this order show that the warning took the queued info line along and did
        // not overtake it.
        QEL_CHILD_CHECK(lines.size() == 2);
        QEL_CHILD_CHECK(lines[0].find("[prompt] [info] ordinary before") != std::string::npos);
        QEL_CHILD_CHECK(lines[1].find("[prompt] [warning] went wrong") != std::string::npos);
        log_printf(log, log_level::info, "ordinary after");
        log_printf(log, log_level::error, "worse");
        for (int i = 0; i < 3000 && read_file(path).find("worse") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        QEL_CHILD_CHECK(split_lines(read_file(path)).size() == 4);
        log_printf(log, log_level::info, "waits for its batch");
        std::this_thread::sleep_for(300ms);
        // Still four lines after 300 ms: an earlier warning or error does not switch later info
        // lines to immediate writing.
        QEL_CHILD_CHECK(split_lines(read_file(path)).size() == 4);
        return "";
    }));
}

TEST(LoggerConcurrency, EightThreadsTenThousandLinesEach) {
    qel::test::temp_dir tmp;
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir, {{"qel.log.enable", "true"}});
        constexpr int threads = 8;
        constexpr int lines = 10000;
        {
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([t] {
                    // Two names for eight threads: four threads share each logger, and both
                    // loggers write to the same file.
                    auto log = get_logger("worker " + std::to_string(t % 2));
                    for (int i = 0; i < lines; ++i) log_printf(log, log_level::warning, "thread %d line %d of %d", t, i, lines);
                });
            }
            for (auto& w : workers) w.join();
        }  // the last logger has ended: the sink wrote everything out
        const auto all = split_lines(read_file(log_path(dir)));
        QEL_CHILD_CHECK(all.size() == size_t(threads) * lines);
        // Holds the line number expected next from each thread. Threads may mix in the file, but
        // each one's lines must count up from 0 without a gap. With 80000 lines in all and at most
        // 10000 from a thread, every thread's lines are then complete.
        std::vector<int> next(threads, 0);
        for (const auto& line : all) {
            parsed_line parsed;
            QEL_CHILD_CHECK(parse_line(line, parsed));
            int t = -1;
            QEL_CHILD_CHECK(std::sscanf(parsed.text.c_str(), "thread %d", &t) == 1);
            QEL_CHILD_CHECK(t >= 0 && t < threads);
            char tail[128];
            std::snprintf(tail, sizeof tail, "[worker %d] [warning] thread %d line %d of %d", t % 2, t, next[t], lines);
            // Index 26 is the bracket that opens the name, so the time stamp is left out and all
            // after it must match exactly. A line torn or mixed with another thread's would fail
            // here.
            QEL_CHILD_CHECK(line.compare(26, std::string::npos, tail) == 0);  // in order, none lost
            ++next[t];
        }
        return "";
    }));
}

}  // namespace
