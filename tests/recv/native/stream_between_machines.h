// A stream from one named namespace to another, for the receiver's netns tests: the receiver runs
// in a process forked before the sender exists, which enters the receiver's machine; the test's
// own process enters the sender's and streams until the receiver is done. The receiver tells its
// outcome and figures through a pipe.
#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "network/udp/tun_relay.h"
#include "recv/native/receiver.h"
#include "send/sender_fixture.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"
#include "support/uyvy_frame.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::recv::machines {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The two machines joined by a relay that delays every packet by half of `round_trip` each way,
// each end with its address ("a.b.c.d", prefix /24): made in the receiver's machine under names of
// this process's own (the calling process enters it) and its far end moved to the sender's. The
// relay lives until reset; its devices go before the machines.
struct delayed_link {
    std::unique_ptr<test::udp::tun_relay> relay;
    // The receiver's end, for rules that apply to what crosses the relay.
    std::string near;

    std::string make(const test::plain_machine& sender_machine, const std::string& sender_address,
                      const test::plain_machine& receiver_machine, const std::string& receiver_address,
                      std::chrono::milliseconds round_trip) {
        near = "qdl" + std::to_string(::getpid() % 1000000) + "a";
        const std::string far = "qdl" + std::to_string(::getpid() % 1000000) + "b";
        if (!test::enter_netns(receiver_machine.netns())) return "cannot enter the receiver's machine";
        relay = std::make_unique<test::udp::tun_relay>(
            near.c_str(), far.c_str(), std::chrono::duration_cast<std::chrono::microseconds>(round_trip / 2));
        if (!relay->failure().empty()) return relay->failure();
        const std::string commands[] = {
            "ip link set " + far + " netns " + sender_machine.netns(),
            "ip addr add " + receiver_address + "/24 dev " + near,
            "ip link set " + near + " up",
            "ip -n " + sender_machine.netns() + " addr add " + sender_address + "/24 dev " + far,
            "ip -n " + sender_machine.netns() + " link set " + far + " up",
        };
        for (const std::string& command : commands)
            if (std::string failure = test::run_commands({command.c_str()}); !failure.empty()) return failure;
        return {};
    }
};

// Captures until `count` more video frames came, or `limit` passed; true when they came.
inline bool video_frames(receiver& r, int count, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    int got = 0;
    while (got < count && clock_type::now() < end) {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 50) != recv_frame_type_video) continue;
        r.free_video(&video);
        ++got;
    }
    return got >= count;
}

// The receiving process's part: runs in the receiver's machine with the sender's port, and
// returns a failure text (empty on success); `figures` says what it measured.
using receiver_part = std::function<std::string(std::uint16_t port, std::string& figures)>;

struct sender_plan {
    std::string config;
    // 1920x1080 at 60 frames/s, else 320x180 at 30.
    bool hd = true;
    // Nothing sent until a receiver has been connected this long.
    std::chrono::milliseconds quiet{0};
    // How long the sender sends no media when the receiving process asks (a paused source).
    std::chrono::seconds pause_for{0};
    // What the sender's application sends: video, or no media at all (a source of metadata
    // alone) with a text a second, or with nothing to say.
    enum class source { video, texts, silent };
    source sends = source::video;
};

// In the receiving process: where it asks the sender to pause its media.
inline int pause_request_fd = -1;

inline void ask_sender_to_pause() {
    const char ask = 'p';
    (void)::write(pause_request_fd, &ask, 1);
}

// In the receiving process: how many frames the sender has handed to its engine so far (memory
// both processes share), for a receiver that counts what of them came.
inline const std::atomic<std::int64_t>* frames_sent = nullptr;
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "a count that two processes share");

// The longest a stream runs waiting for the receiver to be done: inside the time a test body
// may take in a child (some stream from one), itself well inside CTest's time-out.
inline constexpr std::chrono::seconds stream_time_limit{150};
static_assert(stream_time_limit < test::child_time_limit, "a stream ends before the child streaming it is killed");

// Forks the receiver (before anything else runs here), lets `between` set up the links (with the
// receiver's process waiting), then enters the sender's machine and streams until the receiver
// is done, for up to stream_time_limit.
inline std::string stream_to_receiver(const test::plain_machine& sender_machine,
                                      const test::plain_machine& receiver_machine, const sender_plan& plan,
                                      const std::function<std::string()>& between, const receiver_part& receive,
                                      std::string& figures) {
    using namespace std::chrono_literals;
    int port_pipe[2], out_pipe[2], pause_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(pause_pipe) != 0) return "pipe";
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return "mmap";
    auto* sent = new (shared) std::atomic<std::int64_t>(0);
    struct unmap {
        void* at;
        ~unmap() { ::munmap(at, sizeof(std::atomic<std::int64_t>)); }
    } unmapped{shared};
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return "fork";
    if (child == 0) {
        if (!test::die_with_parent(parent)) _exit(1);
        ::close(port_pipe[1]);
        ::close(out_pipe[0]);
        ::close(pause_pipe[0]);
        pause_request_fd = pause_pipe[1];
        frames_sent = sent;
        std::uint16_t port = 0;
        std::string result;
        std::string measured;
        if (!test::enter_netns(receiver_machine.netns()))
            result = "cannot enter the receiver's machine";
        else if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0)
            result = "no port";
        else
            result = receive(port, measured);
        const std::string report = result + '\n' + measured;
        (void)::write(out_pipe[1], report.data(), report.size());
        std::fflush(nullptr);
        _exit(0);
    }
    ::close(port_pipe[0]);
    ::close(out_pipe[1]);
    ::close(pause_pipe[1]);
    const auto abandon = [&](const std::string& why) {
        if (pause_pipe[0] >= 0) ::close(pause_pipe[0]);
        ::close(port_pipe[1]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(out_pipe[0]);
        return why;
    };
    if (std::string failure = between(); !failure.empty()) return abandon(failure);
    if (!test::enter_netns(sender_machine.netns())) return abandon("cannot enter the sender's machine");

    const auto receiver_done = [&] {
        pollfd waiter{out_pipe[0], POLLIN, 0};
        return ::poll(&waiter, 1, 0) > 0;
    };
    bool done = false;
    {
        test::sender_under_test t(plan.config);
        if (!t.engine) return abandon("no sender");
        const auto port = static_cast<std::uint16_t>(t.engine->port());
        (void)::write(port_pipe[1], &port, sizeof port);
        ::close(port_pipe[1]);
        const auto end = clock_type::now() + stream_time_limit;
        if (plan.quiet > 0ms) {
            while (t.owner.connections.load() < 1 && !receiver_done() && clock_type::now() < end)
                std::this_thread::sleep_for(10ms);
            const auto quiet_end = clock_type::now() + plan.quiet;
            while (!receiver_done() && clock_type::now() < quiet_end) std::this_thread::sleep_for(10ms);
        }
        const test::test_card& card = test::hd_test_card();
        const std::vector<std::uint8_t> small(320 * 180 * 2, 0x80);
        const bool video = plan.sends == sender_plan::source::video;
        const auto period = !video ? std::chrono::microseconds(1s) : plan.hd ? 16683us : 33367us;
        auto next = clock_type::now();
        for (std::int64_t n = 0; clock_type::now() < end; ++n) {
            pollfd waiters[2] = {{out_pipe[0], POLLIN, 0}, {pause_pipe[0], POLLIN, 0}};
            if (::poll(waiters, 2, 0) > 0 && waiters[0].revents != 0) {
                done = true;
                break;
            }
            if ((waiters[1].revents & POLLIN) != 0) {
                char ask;
                (void)::read(pause_pipe[0], &ask, 1);
                // Nothing sent meanwhile; the receiver's end still ends the wait.
                pollfd ended{out_pipe[0], POLLIN, 0};
                if (::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(plan.pause_for).count())) > 0) {
                    done = true;
                    break;
                }
                next = clock_type::now();
            }
            if (plan.sends == sender_plan::source::texts)
                t.engine->send_metadata(("<sender_text n=\"" + std::to_string(n) + "\"/>").c_str(), 0);
            else if (video && plan.hd)
                t.engine->send_video(test::uyvy_frame(card.uyvy, card.width, card.height, n), colorspace_type::uyvy,
                                     nullptr);
            else if (video)
                t.engine->send_video(test::uyvy_frame(small, 320, 180, n), colorspace_type::uyvy, nullptr);
            sent->fetch_add(1);
            // At the frame rate (or the texts' second), or as fast as a busy machine can encode.
            next = std::max(next + period, clock_type::now() - 100ms);
            std::this_thread::sleep_until(next);
        }
    }
    ::close(pause_pipe[0]);
    pause_pipe[0] = -1;
    if (!done) return abandon("the receiver did not finish");
    // The receiver writes its report and exits at once: the rest of it comes within moments.
    std::string report;
    char buffer[512];
    for (pollfd more{out_pipe[0], POLLIN, 0}; ::poll(&more, 1, 10'000) > 0;) {
        const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    test::wait_for_child(child, 10s, status);
    const auto line = report.find('\n');
    if (line == std::string::npos) return "the receiver ended without a word";
    figures = report.substr(line + 1);
    return report.substr(0, line);
}

// Two machines on one link, the sender's at `sender_address` and the receiver's at
// `receiver_address` (each a /24), multicast leaving by the link at both ends, and the stream
// between them; `receive` is also told the sender's machine.
using receiver_part_beside = std::function<std::string(std::uint16_t port, const test::plain_machine& sender_machine,
                                                       std::string& figures)>;

inline std::string stream_on_one_link(const std::string& sender_address, const std::string& receiver_address,
                                      const sender_plan& plan, const receiver_part_beside& receive,
                                      std::string& figures) {
    test::plain_machine sender_machine("snd"), receiver_machine("rcv");
    if (!sender_machine.failure().empty()) return sender_machine.failure();
    if (!receiver_machine.failure().empty()) return receiver_machine.failure();
    if (std::string failure =
            test::link_machines(sender_machine, sender_address + "/24", receiver_machine, receiver_address + "/24");
        !failure.empty())
        return failure;
    const auto multicast_routes = [&] {
        return test::run_commands({("ip -n " + sender_machine.netns() + " route add 224.0.0.0/4 dev qa").c_str(),
                                   ("ip -n " + receiver_machine.netns() + " route add 224.0.0.0/4 dev qb").c_str()});
    };
    return stream_to_receiver(
        sender_machine, receiver_machine, plan, multicast_routes,
        [&](std::uint16_t port, std::string& measured) { return receive(port, sender_machine, measured); }, figures);
}

}  // namespace qel::reference::recv::machines
