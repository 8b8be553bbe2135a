// A receiver that takes video over QUIC is killed (SIGKILL) while the sender streams to it, and
// a new one starts on the same machine, again and again. The new receiver's QUIC server takes the
// dead one's UDP port; the sender's connection to the dead one must end as soon as its packets
// reach the new server, not at its idle time-out, or the new receiver may be handed that dead
// connection and see no video for half a minute. Once the last receiver is gone, the sender holds
// no QUIC connection and no queued message any more.
//
// At the size of a real stream (1080p60) every restarted receiver must have its QUIC video on its
// first control connection: a stream of the new receiver's must not be put on the dead one's
// connection, which the new receiver's server ends at its first packet. A receiver stopped
// (SIGSTOP) for half a second or a second keeps its connection and its stream: it answers again
// well before the sender would give it up.
//
// The sender runs here in one network namespace; the receivers run in another, linked by a veth
// pair, forked one after another by a helper process that was forked before the sender existed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/config_store.h"
#include "lib/logger.h"
#include "network/quic/shared_endpoint.h"
#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "send/log_file.h"
#include "send/sender_fixture.h"
#include "send/server/item_handles.h"
#include "support/netns_child.h"
#include "support/uyvy_frame.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::recv {
namespace {

// Generous for a loaded machine (a fully loaded run has taken over 10 s for one restart); a
// receiver handed a dead connection waits for its idle time-out, about half a minute.
constexpr auto video_bound = std::chrono::seconds(20);

// What the helper and the receivers tell the test: a receiver's process id once it is forked
// ('P'), then 'V' once that receiver has captured video that came over QUIC, and 'F' after every
// further `frames_per_report` frames it captured while more came over QUIC.
struct report {
    pid_t pid;
    char what;
};
constexpr int frames_per_report = 60;

bool read_report(int fd, report& r, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    return ::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

// Reads reports until `pid` sends `what`, for at most `limit` in all.
bool wait_for_report(int fd, pid_t pid, char what, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        report r{};
        if (left.count() <= 0 || !read_report(fd, r, left)) return false;
        if (r.pid == pid && r.what == what) return true;
    }
}

// Takes every report already waiting.
void drain_reports(int fd) {
    report r{};
    while (read_report(fd, r, std::chrono::milliseconds(0))) {
    }
}

// One receiver: connects, reports its first QUIC video and then every `frames_per_report` frames,
// and keeps capturing until it is killed (or gives up after a while, should the test be gone).
[[noreturn]] void run_receiver(std::uint16_t port, int reports) {
    auto context = test::make_recv_context(R"("qel.tcp.recv.enable": false, "qel.unicast.recv.enable": false)");
    receiver r(test::settings_for("10.77.5.1:" + std::to_string(port)), "", *context, {});
    bool reported = false;
    int frames = 0;
    std::int64_t by_quic = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 100) != recv_frame_type_video) continue;
        r.free_video(&video);
        if (!reported && r.received_over(recv_transport_type::quic) > 0) {
            const report done{::getpid(), 'V'};
            (void)::write(reports, &done, sizeof done);
            reported = true;
            by_quic = r.received_over(recv_transport_type::quic);
            continue;
        }
        if (!reported || ++frames < frames_per_report) continue;
        frames = 0;
        const std::int64_t now_by_quic = r.received_over(recv_transport_type::quic);
        if (now_by_quic == by_quic) continue;
        by_quic = now_by_quic;
        const report more{::getpid(), 'F'};
        (void)::write(reports, &more, sizeof more);
    }
    _exit(0);
}

// Whether the process has stopped (a stopped child of another process cannot be waited for).
bool process_stopped(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    char state = 0;
    // "pid (comm) state ...": the state follows the last ')'.
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    const char* close = std::strrchr(line, ')');
    if (close != nullptr && close[1] == ' ') state = close[2];
    return state == 'T' || state == 't';
}

// Stops the receiver for `pause`, lets it go on and waits until two reports' worth of frames came
// over QUIC after that (more than the twenty the sender had in flight when it stopped).
std::string pause_receiver(pid_t pid, int reports, std::chrono::milliseconds pause) {
    const std::string which = "paused " + std::to_string(pause.count()) + " ms: ";
    ::kill(pid, SIGSTOP);
    bool stopped = false;
    for (int i = 0; i < 5000 && !stopped; ++i) {
        stopped = process_stopped(pid);
        if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!stopped) return which + "the receiver did not stop";
    std::this_thread::sleep_for(pause);
    drain_reports(reports);
    ::kill(pid, SIGCONT);
    for (int i = 0; i < 2; ++i)
        if (!wait_for_report(reports, pid, 'F', video_bound)) return which + "no more QUIC video came";
    return {};
}

// The helper: in its own namespace, forks a receiver for every 'S' it reads.
[[noreturn]] void run_helper(int commands, int reports, int ready_fd) {
    const bool own = ::unshare(CLONE_NEWNET) == 0;
    const char ready = own ? 'r' : 'x';
    (void)::write(ready_fd, &ready, 1);
    std::uint16_t port = 0;
    if (!own || ::read(commands, &port, sizeof port) != sizeof port) _exit(1);
    if (!test::run_commands({"ip link set lo up", "ip addr add 10.77.5.2/24 dev qb", "ip link set qb up"}).empty())
        _exit(1);
    ::signal(SIGCHLD, SIG_IGN);  // killed receivers need no reaping
    char command = 0;
    while (::read(commands, &command, 1) == 1 && command == 'S') {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) run_receiver(port, reports);
        const report forked{child, 'P'};
        (void)::write(reports, &forked, sizeof forked);
    }
    _exit(0);
}

struct restart_plan {
    int restarts = 0;
    // Pictures of 1920x1080 at 60 frames/s (else small ones): the stream the sender's connection
    // to a dead receiver still has in flight when the next receiver starts is a real one's.
    bool hd = false;
    // Every receiver has its video on its first control connection: the sender's log names one
    // connection opened per receiver, and none closed because a transport's send failed.
    bool first_connection_only = false;
    // How long each receiver is stopped, in turn, once its QUIC video came.
    std::vector<std::chrono::milliseconds> pauses;
};

// How many of the log's lines hold `words`.
int lines_with(const std::string& log, const std::string& words) {
    std::istringstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(words) != std::string::npos;
    return n;
}

std::string restart_receivers(const restart_plan& plan) {
    // The sender's log, and that of every receiver (each to a file of its own process).
    test::temp_dir logs;
    if (plan.first_connection_only) {
        if (logs.path().empty()) return "no log directory";
        test::log_to_directory(logs.path());
    }
    std::string failure = test::run_commands({"ip link set lo up", "ip link add qa type veth peer name qb",
                                              "ip addr add 10.77.5.1/24 dev qa", "ip link set qa up"});
    if (!failure.empty()) return failure;
    int commands[2], reports[2], ready[2];
    if (::pipe(commands) != 0 || ::pipe(reports) != 0 || ::pipe(ready) != 0) return "pipe";
    std::fflush(nullptr);
    const pid_t helper = ::fork();
    if (helper < 0) return "fork";
    if (helper == 0) {
        ::close(commands[1]);
        ::close(reports[0]);
        run_helper(commands[0], reports[1], ready[1]);
    }
    ::close(commands[0]);
    ::close(reports[1]);
    const auto stop_helper = [&] {
        ::close(commands[1]);
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
    };
    char is_ready = 0;
    if (::read(ready[0], &is_ready, 1) != 1 || is_ready != 'r') {
        stop_helper();
        return "the helper process did not start";
    }
    const std::string move = "ip link set qb netns " + std::to_string(helper);
    std::fflush(nullptr);
    if (std::system(move.c_str()) != 0) {
        stop_helper();
        return "moving the link failed";
    }

    // Held for the whole test, so the counts below are those of the sender's own device.
    const auto device = QEL_quic::details::device();
    const std::int64_t items_at_start = send::outstanding_send_items();
    std::string result;
    {
        test::sender_under_test t(R"("qel.rudp.send.enable": true)", "Cam", nullptr, false, nullptr,
                                  plan.first_connection_only ? get_logger("qels|restart") : nullptr);
        if (!t.engine) {
            stop_helper();
            return "no sender";
        }
        const auto port = static_cast<std::uint16_t>(t.engine->port());
        (void)::write(commands[1], &port, sizeof port);
        std::atomic<bool> stop{false};
        std::thread video([&] {
            if (plan.hd) {
                // At 60000/1001 frames a second, or as fast as a busy machine can encode them.
                const test::test_card& card = test::hd_test_card();
                auto next = std::chrono::steady_clock::now();
                for (std::int64_t n = 0; !stop.load(); ++n) {
                    t.engine->send_video(test::uyvy_frame(card.uyvy, card.width, card.height, n),
                                         colorspace_type::uyvy, nullptr);
                    next = std::max(next + std::chrono::microseconds(16683),
                                    std::chrono::steady_clock::now() - std::chrono::milliseconds(100));
                    std::this_thread::sleep_until(next);
                }
                return;
            }
            const std::vector<std::uint8_t> picture(320 * 180 * 2, 0x80);
            for (std::int64_t n = 0; !stop.load(); ++n) {
                t.engine->send_video(test::uyvy_frame(picture, 320, 180, n), colorspace_type::uyvy, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        });
        for (int i = 0; i < plan.restarts && result.empty(); ++i) {
            const char start = 'S';
            report forked{};
            if (::write(commands[1], &start, 1) != 1 || !read_report(reports[0], forked, std::chrono::seconds(10)) ||
                forked.what != 'P' || forked.pid <= 0) {
                result = "receiver " + std::to_string(i) + " was not started";
                break;
            }
            const bool video_came = wait_for_report(reports[0], forked.pid, 'V', video_bound);
            if (!video_came) result = "receiver " + std::to_string(i) + " had no QUIC video within the bound";
            for (const std::chrono::milliseconds pause : plan.pauses) {
                if (!result.empty()) break;
                result = pause_receiver(forked.pid, reports[0], pause);
            }
            ::kill(forked.pid, SIGKILL);
        }
        stop = true;
        video.join();
        stop_helper();
        // The last receiver is gone: its connection ends once the sender has given up on its
        // stream, a few seconds at most.
        bool released = false;
        for (int i = 0; i < 300 && !released; ++i) {
            released = device->manager.connection_count() == 0 && send::outstanding_send_items() == items_at_start;
            if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (result.empty() && !released)
            result = std::to_string(device->manager.connection_count()) + " QUIC connections and " +
                     std::to_string(send::outstanding_send_items() - items_at_start) + " queued messages remain";
    }
    if (result.empty() && plan.first_connection_only) {
        // Every connection has ended and logged by now (the sender is gone).
        const std::string log = test::log_file_through(get_logger("qel"), logs.path());
        if (log.empty()) return "the sender's log was not written";
        const int opened = lines_with(log, "] connection opened to 10.77.5.2:");
        const int failed = lines_with(log, "closed: a transport could not complete a send");
        if (opened != plan.restarts || failed != 0)
            result = std::to_string(opened) + " control connections for " + std::to_string(plan.restarts) +
                     " receivers, " + std::to_string(failed) + " closed for a failed transport send";
    }
    return result;
}

TEST(QuicReceiverRestartNetns, EveryRestartedReceiverGetsVideoAndNothingStaysQueued) {
    QEL_SKIP_WITHOUT_NETNS();
    if (!config_key_usable("qel.rudp.recv.enable")) GTEST_SKIP() << "QUIC is not usable here";
    EXPECT_TRUE(test::run_in_netns([] { return restart_receivers({60, false, false, {}}); }));
}

TEST(QuicReceiverRestartNetns, EveryRestartedReceiverGetsQuicVideoOnItsFirstConnectionAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (!config_key_usable("qel.rudp.recv.enable")) GTEST_SKIP() << "QUIC is not usable here";
    EXPECT_TRUE(test::run_in_netns([] { return restart_receivers({10, true, true, {}}); }));
}

// Half a second and a second, the pauses of a busy machine or a debugger's stop: the sender gives a
// silent receiver up only after one and a half seconds at least.
TEST(QuicReceiverRestartNetns, AReceiverStoppedForASecondKeepsItsConnectionAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (!config_key_usable("qel.rudp.recv.enable")) GTEST_SKIP() << "QUIC is not usable here";
    EXPECT_TRUE(test::run_in_netns([] {
        return restart_receivers({1, true, true, {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)}});
    }));
}

}  // namespace
}  // namespace qel::reference::recv
