// An Avahi daemon that does not answer (stopped with SIGSTOP) holds no caller of the library:
// a sender, a finder and a receiver by name are each made and ended in moments, whether the
// daemon stopped before they were made or after; the sender's video flows meanwhile; what
// waited on the daemon is done once it runs again (the sender is announced, or withdrawn);
// and the log says once that the daemon does not answer. Every object lives in a child on a
// machine of its own (a namespace with a private bus and daemon), the library's exports
// called as an application calls them.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "e2e/e2e_checks.h"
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

constexpr char silence_line[] = "the Avahi daemon has not answered for ";

// Keeps the daemon from staying stopped after the test, whatever ends it: a stopped
// daemon does not end on the machine's SIGTERM.
struct daemon_continued {
    pid_t pid;
    ~daemon_continued() {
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
        continued_.pid = machine_->daemon_pid();
    }

    pid_t daemon() const { return machine_->daemon_pid(); }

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
    daemon_continued continued_{-1};
    qel::test::temp_dir logs;
    const std::string name = qel::test::unique_source_name();
};

TEST_F(MdnsDaemonNetns, ADaemonStoppedBeforeTheObjectsAreMadeHoldsNoCaller) {
    const pid_t daemon = this->daemon();
    run_child([&](child_report& report) -> int {
        if (::kill(daemon, SIGSTOP) != 0) return 2;
        const auto made = std::chrono::steady_clock::now();
        paced_sender sender(name);
        report.timed("sender made", sender.create());
        if (!report.check(sender.handle() != nullptr, "no sender")) return 1;
        // The sender's video flows while the daemon does not answer.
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

        // The log says it while the daemon does not answer.
        report.check(qel::test::wait_logged(logs.path(), {silence_line}, event_bound),
                     "the log never said that the daemon does not answer");
        // Once the daemon answers, the sender is announced: this process's finder lists it.
        ::kill(daemon, SIGCONT);
        report.check(listed(finder, full_name, std::chrono::steady_clock::now() + event_bound),
                     "the sender was not announced once the daemon ran again");
        report.timed("receiver by name ended", seconds_of([&] { QELlib_recv_destroy(by_name); }));
        report.timed("finder ended", seconds_of([&] { QELlib_find_destroy(finder); }));
        QELlib_recv_destroy(by_address);
        report.timed("sender ended", sender.destroy());
        return 0;
    });
    // Said once, however many objects waited on the daemon.
    const std::string log = qel::test::read_logs(logs.path());
    EXPECT_EQ(occurrences(log, silence_line), 1u) << log;
}

TEST_F(MdnsDaemonNetns, ADaemonStoppedAfterTheObjectsAreMadeHoldsNoCaller) {
    const pid_t daemon = this->daemon();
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

        if (::kill(daemon, SIGSTOP) != 0) return 2;
        report.timed("receiver by name ended", seconds_of([&] { QELlib_recv_destroy(by_name); }));
        report.timed("finder ended", seconds_of([&] { QELlib_find_destroy(finder); }));
        report.timed("sender ended", sender.destroy());
        ::kill(daemon, SIGCONT);
        return 0;
    });
    // The ended sender is withdrawn once the daemon runs again.
    const auto deadline = std::chrono::steady_clock::now() + event_bound;
    const auto announced = [&] {
        for (const std::string& line : qel::test::resolved_services(*machine_))
            if (line.find(name) != std::string::npos) return true;
        return false;
    };
    while (announced() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(announced()) << name << " is still announced";
}

}  // namespace
