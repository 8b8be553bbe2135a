// An Avahi daemon that does not answer (stopped with SIGSTOP), or the D-Bus system bus under
// it, holds no caller of the library: a sender, a finder and a receiver by name are each made
// and ended in moments, whether the daemon or the bus stopped before they were made, after,
// or while they were made or ended; the sender's video flows meanwhile; what waited is done
// once it runs again (the sender is announced, or withdrawn); and the log says once which of
// the two does not answer. SIGINT ends qel-send and qel-recv -n in moments too. Every object
// lives in a child on a machine of its own (a namespace with a private bus and daemon), the
// library's exports called as an application calls them; the tools run there as processes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/avahi_netns.h"
#include "support/config_env.h"

namespace {

using namespace std::chrono_literals;
using qel::test::avahi_machine;

// What a call may take on a crowded machine under the sanitizers, far below the 25 s of a
// D-Bus call that gets no answer; they take milliseconds on a quiet one.
constexpr double call_bound_s = 3.0;
// What the daemon, once running again, takes to announce a sender, and another process's
// look to see it; and what a receiver takes to its first frame.
constexpr auto event_bound = 40s;

// What a tool may take from SIGINT to its end, while the bus does not answer (a tenth of a
// second on a quiet machine).
constexpr auto tool_end_bound = 2s;

constexpr char silence_line[] = "the Avahi daemon has not answered for ";
constexpr char bus_silence_line[] = "the D-Bus system bus at ";

// Keeps the daemon, or the bus, from staying stopped after the test, whatever ends it: a
// stopped process does not end on the machine's SIGTERM.
struct process_continued {
    pid_t pid;
    ~process_continued() {
        if (pid > 0) ::kill(pid, SIGCONT);
    }
};

template <class Call>
double seconds_of(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// In the child: the library reads this environment once, at its first use.
void set_up_library(const std::string& log_dir) {
    ::setenv("QEL_CONFIG_DIR", "/nonexistent-qel-e2e", 1);
    ::setenv("HOME", "/nonexistent-qel-e2e", 1);
    ::setenv("qel.log.enable", "true", 1);
    ::setenv("qel.log.level", "warning", 1);
    ::setenv("qel.log.dir", log_dir.c_str(), 1);
}

// The child's account of itself: each timing on standard output, a failure on standard error.
struct child_report {
    bool failed = false;
    bool timed(const char* what, double seconds) {
        std::printf("[ timing   ] %s: %.3f s\n", what, seconds);
        std::fflush(stdout);
        if (seconds < call_bound_s) return true;
        std::fprintf(stderr, "%s took %.2f s (more than %.0f s)\n", what, seconds, call_bound_s);
        failed = true;
        return false;
    }
    bool check(bool condition, const char* what) {
        if (condition) return true;
        std::fprintf(stderr, "%s\n", what);
        failed = true;
        return false;
    }
};

// A sender of small UYVY pictures, paced by the library at 30 frames/s, from its own thread.
class paced_sender {
  public:
    explicit paced_sender(std::string name) : name_(std::move(name)), settings_{name_.c_str(), nullptr, true, false} {}
    ~paced_sender() { stop(); }
    paced_sender(const paced_sender&) = delete;
    paced_sender& operator=(const paced_sender&) = delete;

    // The time the create call took.
    double create() {
        const double took = seconds_of([&] { handle_ = QELlib_send_create(&settings_); });
        if (handle_ != nullptr) frames_ = std::thread([this] { run(); });
        return took;
    }
    // The time the destroy call took.
    double destroy() {
        stop_frames();
        return seconds_of([&] {
            QELlib_send_destroy(handle_);
            handle_ = nullptr;
        });
    }
    QELlib_send_instance_t handle() const { return handle_; }
    std::string full_name() const {
        const source* own = handle_ != nullptr ? QELlib_send_get_source_name(handle_) : nullptr;
        return own != nullptr && own->name != nullptr ? own->name : "";
    }

  private:
    void run() {
        std::vector<std::uint8_t> picture(2 * 320 * 180, 0x80);
        QELlib_video_frame_v2_t frame{320,
                                      180,
                                      QELlib_FourCC_UYVY,
                                      30000,
                                      1001,
                                      0.0f,
                                      QELlib_frame_format_progressive,
                                      INT64_MAX,
                                      picture.data(),
                                      640,
                                      nullptr,
                                      0};
        while (!stopping_) QELlib_send_send_video_v2(handle_, &frame);
    }
    void stop_frames() {
        stopping_ = true;
        if (frames_.joinable()) frames_.join();
    }
    void stop() {
        stop_frames();
        if (handle_ != nullptr) QELlib_send_destroy(handle_);
        handle_ = nullptr;
    }

    const std::string name_;
    const send_create_settings settings_;
    QELlib_send_instance_t handle_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread frames_;
};

QELlib_recv_instance_t make_receiver(const char* name, const char* address) {
    recv_create_settings_v3 settings{};
    settings.source_to_connect = source{name, address};
    settings.delivered_format = 1;
    settings.bandwidth_mode = 100;
    settings.fields_allowed = true;
    return QELlib_recv_create_v3(&settings);
}

// Whether a video frame comes before the deadline.
bool video_comes(QELlib_recv_instance_t receiver, std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
        QELlib_video_frame_v2_t video{};
        if (QELlib_recv_capture_v3(receiver, &video, nullptr, nullptr, 200) != recv_frame_type_video) continue;
        QELlib_recv_free_video_v2(receiver, &video);
        return true;
    }
    return false;
}

// Whether the finder lists the name before the deadline.
bool listed(QELlib_find_instance_t finder, const std::string& name, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        std::uint32_t count = 0;
        const source* sources = QELlib_find_get_current_sources(finder, &count);
        for (std::uint32_t i = 0; i < count; ++i)
            if (sources[i].name != nullptr && name == sources[i].name) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QELlib_find_wait_for_sources(finder, 500);
    }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

const find_create_settings_v2 local_too{true, nullptr, nullptr};

// One machine of the test's own, whose daemon is let run again however the test ends, and a
// child on it that uses the library as an application does, logging into `logs`.
class MdnsDaemonNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        QEL_SKIP_WITHOUT_AVAHI_NETNS();
        machine_.emplace("qelstall");
        ASSERT_EQ(machine_->failure(), "");
        daemon_continued_.pid = machine_->daemon_pid();
        bus_continued_.pid = machine_->bus_pid();
    }

    pid_t daemon() const { return machine_->daemon_pid(); }
    pid_t bus() const { return machine_->bus_pid(); }

    // Runs the body in the child and reaps it; the body answers 0 when all went well.
    void run_child(const std::function<int(child_report&)>& body) {
        const pid_t child = machine_->spawn([&]() -> int {
            set_up_library(logs.path());
            child_report report;
            const int result = body(report);
            return report.failed && result == 0 ? 1 : result;
        });
        ASSERT_GT(child, 0);
        int status = 0;
        EXPECT_TRUE(qel::test::reap_child(child, 150s, &status)) << "child status " << status;
    }

    std::optional<avahi_machine> machine_;
    process_continued daemon_continued_{-1};
    process_continued bus_continued_{-1};
    qel::test::temp_dir logs;
    const std::string name = qel::test::unique_source_name();
};

// What a test stops: the Avahi daemon, or the bus under it, and the line the log says of it.
struct stopped_process {
    const char* what;
    bool bus;
    const char* line;
    const char* other_line;
};

void PrintTo(const stopped_process& stopped, std::ostream* out) { *out << stopped.what; }

class MdnsStoppedNetns : public MdnsDaemonNetns, public ::testing::WithParamInterface<stopped_process> {
  protected:
    pid_t stopped() const { return GetParam().bus ? bus() : daemon(); }
};

TEST_P(MdnsStoppedNetns, StoppedBeforeTheObjectsAreMadeItHoldsNoCaller) {
    const pid_t stopped = this->stopped();
    const stopped_process& c = GetParam();
    run_child([&](child_report& report) -> int {
        if (::kill(stopped, SIGSTOP) != 0) return 2;
        const auto made = std::chrono::steady_clock::now();
        paced_sender sender(name);
        report.timed("sender made", sender.create());
        if (!report.check(sender.handle() != nullptr, "no sender")) return 1;
        // The sender's video flows while the daemon, or the bus, does not answer.
        QELlib_recv_instance_t by_address = make_receiver(nullptr, "127.0.0.1:5961");
        report.check(video_comes(by_address, made + event_bound), "no video from the sender");
        std::printf("[ timing   ] from the sender's creation to its first frame at a receiver: %.3f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
        QELlib_find_instance_t finder = nullptr;
        report.timed("finder made", seconds_of([&] { finder = QELlib_find_create_v3(&local_too, nullptr); }));
        QELlib_recv_instance_t by_name = nullptr;
        const std::string full_name = sender.full_name();
        report.timed("receiver by name made", seconds_of([&] { by_name = make_receiver(full_name.c_str(), nullptr); }));
        if (!report.check(finder != nullptr && by_name != nullptr, "no finder or receiver")) return 1;

        // The log says it while the daemon, or the bus, does not answer.
        report.check(qel::test::wait_logged(logs.path(), {c.line}, event_bound),
                     "the log never said that it does not answer");
        // Nothing gave up while it waited: once it answers, the sender is announced and this
        // process's finder lists it.
        ::kill(stopped, SIGCONT);
        report.check(listed(finder, full_name, std::chrono::steady_clock::now() + event_bound),
                     "the sender was not announced once it ran again");
        report.timed("receiver by name ended", seconds_of([&] { QELlib_recv_destroy(by_name); }));
        report.timed("finder ended", seconds_of([&] { QELlib_find_destroy(finder); }));
        QELlib_recv_destroy(by_address);
        report.timed("sender ended", sender.destroy());
        return 0;
    });
    // Said once, however many objects waited, and of the one that did not answer.
    const std::string log = qel::test::read_logs(logs.path());
    EXPECT_EQ(occurrences(log, c.line), 1u) << log;
    EXPECT_EQ(occurrences(log, c.other_line), 0u) << log;
}

TEST_P(MdnsStoppedNetns, StoppedAfterTheObjectsAreMadeItHoldsNoCaller) {
    const pid_t stopped = this->stopped();
    run_child([&](child_report& report) -> int {
        paced_sender sender(name);
        report.timed("sender made", sender.create());
        if (!report.check(sender.handle() != nullptr, "no sender")) return 1;
        QELlib_find_instance_t finder = QELlib_find_create_v3(&local_too, nullptr);
        const std::string full_name = sender.full_name();
        QELlib_recv_instance_t by_name = make_receiver(full_name.c_str(), nullptr);
        if (!report.check(finder != nullptr && by_name != nullptr, "no finder or receiver")) return 1;
        const auto deadline = std::chrono::steady_clock::now() + event_bound;
        if (!report.check(listed(finder, full_name, deadline), "the sender was never announced") ||
            !report.check(video_comes(by_name, deadline), "no video by name"))
            return 1;

        if (::kill(stopped, SIGSTOP) != 0) return 2;
        report.timed("receiver by name ended", seconds_of([&] { QELlib_recv_destroy(by_name); }));
        report.timed("finder ended", seconds_of([&] { QELlib_find_destroy(finder); }));
        report.timed("sender ended", sender.destroy());
        ::kill(stopped, SIGCONT);
        return 0;
    });
    // The ended sender is withdrawn once the daemon, or the bus, runs again.
    const auto deadline = std::chrono::steady_clock::now() + event_bound;
    const auto announced = [&] {
        for (const std::string& line : qel::test::resolved_services(*machine_))
            if (line.find(name) != std::string::npos) return true;
        return false;
    };
    while (announced() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(announced()) << name << " is still announced";
}

INSTANTIATE_TEST_SUITE_P(Each, MdnsStoppedNetns,
                         ::testing::Values(stopped_process{"daemon", false, silence_line, bus_silence_line},
                                           stopped_process{"bus", true, bus_silence_line, silence_line}),
                         [](const ::testing::TestParamInfo<stopped_process>& info) { return info.param.what; });

// The bus stops at moments after a sender's or a finder's creation returned (its event thread
// asks the bus, connects, or runs) or after its end began; each end returns in moments
// whatever the thread was doing. Nothing is left holding the bus for the process: once it
// runs, a new sender is announced and listed.
TEST_F(MdnsDaemonNetns, ABusStoppedWhileObjectsAreMadeOrEndedHoldsNoCaller) {
    const pid_t bus = this->bus();
    run_child([&](child_report& report) -> int {
        const std::chrono::microseconds moments[] = {0us, 300us, 2ms, 10ms, 40ms};
        int round = 0;
        for (const std::chrono::microseconds moment : moments) {
            const std::string label = std::to_string(moment.count()) + " us";
            {
                paced_sender sender(name + "-m" + std::to_string(round));
                sender.create();
                QELlib_find_instance_t finder = QELlib_find_create_v3(&local_too, nullptr);
                std::this_thread::sleep_for(moment);
                if (::kill(bus, SIGSTOP) != 0) return 2;
                report.timed(("finder ended, the bus stopped " + label + " after it was made").c_str(),
                             seconds_of([&] { QELlib_find_destroy(finder); }));
                report.timed(("sender ended, the bus stopped " + label + " after it was made").c_str(),
                             sender.destroy());
                ::kill(bus, SIGCONT);
            }
            {
                paced_sender sender(name + "-e" + std::to_string(round));
                sender.create();
                std::thread stopper([&] {
                    std::this_thread::sleep_for(moment);
                    ::kill(bus, SIGSTOP);
                });
                report.timed(("sender ended, the bus stopping " + label + " into its end").c_str(), sender.destroy());
                stopper.join();
                ::kill(bus, SIGCONT);
            }
            ++round;
        }
        paced_sender sender(name);
        sender.create();
        QELlib_find_instance_t finder = QELlib_find_create_v3(&local_too, nullptr);
        report.check(listed(finder, sender.full_name(), std::chrono::steady_clock::now() + event_bound),
                     "a sender made after the bus ran again was not announced");
        QELlib_find_destroy(finder);
        return 0;
    });
}

// The tools, each on the machine, their library's log kept for the test.
struct tool_run {
    qel::test::temp_dir logs;
    std::unique_ptr<qel::test::example_process> process;

    tool_run(const char* program, const std::vector<std::string>& arguments, const avahi_machine& machine) {
        process = std::make_unique<qel::test::example_process>(
            program, arguments,
            std::vector<std::string>{"qel.log.enable=true", "qel.log.level=info", "qel.log.dir=" + logs.path()},
            &machine);
    }
    bool logged(const char* text) { return qel::test::wait_logged(logs.path(), {text}, event_bound); }
    // Seconds from SIGINT to the end of the process (reaped); far more when it did not end.
    double interrupted() {
        const auto start = std::chrono::steady_clock::now();
        process->finish(SIGINT, 10 * tool_end_bound);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

void expect_ended_in_time(const char* what, double seconds, const std::string& output) {
    std::printf("[ timing   ] %s: %.3f s from SIGINT to its end\n", what, seconds);
    EXPECT_LT(seconds, std::chrono::duration<double>(tool_end_bound).count()) << what << ":\n" << output;
}

TEST_F(MdnsDaemonNetns, SigintEndsTheToolsWhetherTheBusStoppedBeforeOrWhileTheyStarted) {
    struct start_case {
        const char* what;
        // Whether the bus stops before the tools start; else as soon as they are started.
        bool before;
    };
    for (const start_case& c : {start_case{"the bus stopped before the start", true},
                                start_case{"the bus stopped while the tools start", false}}) {
        SCOPED_TRACE(c.what);
        if (c.before) {
            ASSERT_EQ(::kill(bus(), SIGSTOP), 0);
        }
        tool_run sender(QEL_SEND_EXAMPLE, {"-r", "25", name + (c.before ? "b" : "w")}, *machine_);
        tool_run receiver(QEL_RECV_EXAMPLE, {"-n", "NOWHERE (missing)", "-t", "0", "--no-status"}, *machine_);
        if (!c.before) {
            ASSERT_EQ(::kill(bus(), SIGSTOP), 0);
        }
        // Both are made and wait on the bus.
        EXPECT_TRUE(sender.process->wait_for("source\t", event_bound)) << sender.process->output();
        EXPECT_TRUE(sender.logged(bus_silence_line));
        EXPECT_TRUE(receiver.logged(bus_silence_line));
        expect_ended_in_time("qel-send", sender.interrupted(), sender.process->output());
        expect_ended_in_time("qel-recv -n", receiver.interrupted(), receiver.process->output());
        ::kill(bus(), SIGCONT);
    }
}

TEST_F(MdnsDaemonNetns, SigintEndsTheToolsWhenTheBusStopsAfterTheyFoundEachOther) {
    tool_run sender(QEL_SEND_EXAMPLE, {"-r", "25", name}, *machine_);
    const std::string full = qel::test::wait_for_published_name(*sender.process);
    ASSERT_NE(full, "") << sender.process->output();
    tool_run receiver(QEL_RECV_EXAMPLE, {"-n", full, "-t", "0", "--status"}, *machine_);
    // Listed, connected and receiving.
    ASSERT_TRUE(qel::test::wait_for_status_frames(*receiver.process, 1, event_bound)) << receiver.process->output();
    ASSERT_EQ(::kill(bus(), SIGSTOP), 0);
    expect_ended_in_time("qel-recv -n", receiver.interrupted(), receiver.process->output());
    EXPECT_EQ(WIFEXITED(receiver.process->status()) ? WEXITSTATUS(receiver.process->status()) : -1, 0)
        << receiver.process->output();
    expect_ended_in_time("qel-send", sender.interrupted(), sender.process->output());
}

}  // namespace
