// End to end at engine level: the library's sender sends a moving test card,
// a native receiver in another process captures it over one transport at a
// time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "send/sender_fixture.h"
#include "support/netns_child.h"
#include "support/uyvy_frame.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::recv {
namespace {

constexpr int card_width = 320;
constexpr int card_height = 180;
constexpr int frames_wanted = 300;

// Frame n is the card rolled left by 2n pixels (whole UYVY pairs).
std::vector<std::uint8_t> moving_card(const test::test_card& card, std::int64_t n) {
    const int row_bytes = 2 * card.width;
    const int shift = static_cast<int>((4 * n) % row_bytes);
    std::vector<std::uint8_t> out(card.uyvy.size());
    for (int y = 0; y < card.height; ++y) {
        const std::uint8_t* in = card.uyvy.data() + static_cast<std::size_t>(y) * row_bytes;
        std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * row_bytes;
        for (int x = 0; x < row_bytes; ++x) o[x] = in[(x + shift) % row_bytes];
    }
    return out;
}

double luma_psnr(const std::uint8_t* got, int stride, const std::vector<std::uint8_t>& want, int width, int height) {
    double error = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double d = double(got[static_cast<std::size_t>(y) * stride + 2 * x + 1]) -
                             double(want[static_cast<std::size_t>(y) * 2 * width + 2 * x + 1]);
            error += d * d;
        }
    error /= double(width) * height;
    return error == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / error);
}

// Whether the transport may lose a datagram for good: only the UDP ones. The others
// deliver every frame the sender hands them, or the connection ends.
bool may_lose(recv_transport_type kind) {
    return kind == recv_transport_type::udp_unicast || kind == recv_transport_type::udp_multicast;
}

// The receiving process: connects to `port`, captures frames_wanted frames, telling the
// sender the number of each through `progress_fd`, and checks that they came in order and
// unchanged. A frame missing is a fault where the transport cannot lose one; over UDP a
// lost frame is only counted, while one that comes twice or out of order, or a picture
// other than the card it names, is a fault everywhere.
std::string receive(const std::string& host, std::uint16_t port, const std::string& json, recv_transport_type kind,
                    int progress_fd) {
    const test::test_card card = test::make_test_card(card_width, card_height);
    auto context = test::make_recv_context(json);
    receiver r(test::settings_for(host + ":" + std::to_string(port)), "", *context, {});
    std::int64_t last = -1;
    int captured = 0;
    std::int64_t lost = 0;
    // The first frames may come over the control connection while the sender
    // sets up the transport it chose; counting starts once it carries them.
    int warm_up = 10;
    double worst_psnr = 99.0;
    std::int64_t worst_frame = -1;
    // Bounds a wait that the sender's pacing keeps to a few seconds even on a crowded machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (captured < frames_wanted && std::chrono::steady_clock::now() < end) {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 100) != recv_frame_type_video) continue;
        if (video.fourcc != QELlib_FourCC_UYVY || video.width != card_width || video.height != card_height) {
            r.free_video(&video);
            return "unexpected frame format";
        }
        const std::int64_t number = video.timecode;
        if (warm_up == 0 && number <= last) {
            r.free_video(&video);
            return "frame " + std::to_string(number) + " came after frame " + std::to_string(last);
        }
        if (warm_up == 0 && number != last + 1) {
            if (!may_lose(kind)) {
                r.free_video(&video);
                return "frame " + std::to_string(last + 1) + " skipped";
            }
            lost += number - last - 1;
        }
        if (warm_up > 0) {
            --warm_up;
        } else {
            ++captured;
            const double psnr =
                luma_psnr(video.data, video.stride_or_size, moving_card(card, number), card_width, card_height);
            if (psnr < worst_psnr) {
                worst_psnr = psnr;
                worst_frame = number;
            }
        }
        last = number;
        r.free_video(&video);
        (void)::write(progress_fd, &last, sizeof last);
    }
    if (captured < frames_wanted) return "captured only " + std::to_string(captured);
    if (lost > 0) std::fprintf(stderr, "receiver: %lld frames lost over UDP\n", static_cast<long long>(lost));
    recv_performance total{}, dropped{};
    r.get_performance(&total, &dropped);
    // A lost frame may leave the decoder waiting for a picture that stands alone.
    if (dropped.video_frames != 0 && lost == 0) return std::to_string(dropped.video_frames) + " frames dropped";
    if (r.received_over(kind) < frames_wanted / 2) return std::string("not received via ") + transport_log_name(kind);
    if (worst_psnr < 35.0)
        return "frame " + std::to_string(worst_frame) + " differs from the card, PSNR " + std::to_string(worst_psnr);
    return {};
}

struct transport_case {
    const char* what;
    const char* sender_json;
    const char* receiver_json;
    recv_transport_type kind;
    // The receiver runs in a network namespace of its own, joined to the
    // sender's by the veth pair qa (sender, 10.77.0.1) and qb (receiver).
    bool own_namespace = false;
};

// The newest frame number the receiver reported on the pipe, or `newest` when it
// reported none since.
std::int64_t read_progress(int fd, std::int64_t newest) {
    std::int64_t numbers[64];
    for (;;) {
        const ssize_t n = ::read(fd, numbers, sizeof numbers);
        if (n < static_cast<ssize_t>(sizeof numbers[0])) return newest;
        newest = numbers[n / sizeof numbers[0] - 1];
    }
}

// Runs the sender here and the receiver in a forked process until the
// receiver is done; the receiver's verdict.
//
// The sender keeps at most two frames ahead of what the receiver captured, as
// well as pacing them: every queue on the way (the sender's connection, the
// socket buffers, the receiver's input and output) then holds a frame or two
// however slowly a crowded machine runs either process, and none of them has
// a reason to drop one. A frame lost for good over UDP leaves the sender
// waiting for nothing; after a second without word it sends the next anyway.
::testing::AssertionResult send_and_receive(const transport_case& c) {
    int pipe_fds[2], ready_fds[2];
    if (::pipe(pipe_fds) != 0 || ::pipe(ready_fds) != 0) return ::testing::AssertionFailure() << "pipe";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork";
    if (child == 0) {
        // Before the sender exists in the parent, so no lock is inherited held.
        ::close(pipe_fds[1]);
        const bool own = !c.own_namespace || ::unshare(CLONE_NEWNET) == 0;
        const char ready = own ? 'r' : 'x';
        (void)::write(ready_fds[1], &ready, 1);
        std::uint16_t port = 0;
        const bool got = ::read(pipe_fds[0], &port, sizeof port) == sizeof port;
        std::string failure = !own ? "unshare" : got ? "" : "no port";
        if (failure.empty() && c.own_namespace)
            failure = test::run_commands({"ip link set lo up", "ip addr add 10.77.0.2/24 dev qb", "ip link set qb up",
                                          "ip route add 224.0.0.0/4 dev qb"});
        if (failure.empty())
            failure = receive(c.own_namespace ? "10.77.0.1" : "127.0.0.1", port, c.receiver_json, c.kind, ready_fds[1]);
        if (!failure.empty()) std::fprintf(stderr, "receiver (%s): %s\n", c.what, failure.c_str());
        std::fflush(nullptr);
        _exit(failure.empty() ? 0 : 1);
    }
    ::close(pipe_fds[0]);
    ::close(ready_fds[1]);
    char ready = 0;
    if (::read(ready_fds[0], &ready, 1) != 1 || ready != 'r') {
        ::waitpid(child, nullptr, 0);
        return ::testing::AssertionFailure() << "the receiver's process did not start";
    }
    ::fcntl(ready_fds[0], F_SETFL, ::fcntl(ready_fds[0], F_GETFL) | O_NONBLOCK);
    if (c.own_namespace) {
        const std::string move = "ip link set qb netns " + std::to_string(child);
        std::fflush(nullptr);
        if (std::system(move.c_str()) != 0) {
            ::close(pipe_fds[1]);
            ::waitpid(child, nullptr, 0);
            return ::testing::AssertionFailure() << "moving the link failed";
        }
    }
    const test::test_card card = test::make_test_card(card_width, card_height);
    test::sender_under_test t(c.sender_json);
    const std::uint16_t port = t.engine ? static_cast<std::uint16_t>(t.engine->port()) : 0;
    (void)::write(pipe_fds[1], &port, sizeof port);
    ::close(pipe_fds[1]);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool done = false;
    constexpr std::int64_t ahead = 2;
    std::int64_t received = -1;
    auto heard = std::chrono::steady_clock::now();
    for (std::int64_t n = 0; t.engine && std::chrono::steady_clock::now() < end; ++n) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            done = true;
            break;
        }
        // Only once someone listens, so that every frame sent is one to receive.
        if (t.owner.connections.load() < 1) {
            --n;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (const std::int64_t newest = read_progress(ready_fds[0], received); newest != received) {
            received = newest;
            heard = std::chrono::steady_clock::now();
        }
        if (n - received > ahead && std::chrono::steady_clock::now() - heard < std::chrono::seconds(1)) {
            --n;
            pollfd p{ready_fds[0], POLLIN, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        heard = std::chrono::steady_clock::now();
        const std::vector<std::uint8_t> picture = moving_card(card, n);
        const auto f = test::uyvy_frame(picture, card_width, card_height, n);
        t.engine->send_video(f, colorspace_type::uyvy, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    ::close(ready_fds[0]);
    if (!done) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return ::testing::AssertionFailure() << "the receiver did not finish";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the receiver failed (see stderr)";
}

TEST(RecvEndToEnd, MovingCardOverEachTransport) {
    const transport_case cases[] = {
        {"control connection", "", "", recv_transport_type::single_tcp},
        {"multi-TCP", "", R"("qel.tcp.recv.loopback": true, "qel.rudp.recv.enable": false)",
         recv_transport_type::multi_tcp},
        {"UDP unicast", R"("qel.unicast.send.enable": true)",
         R"("qel.unicast.recv.loopback": true, "qel.rudp.recv.enable": false)", recv_transport_type::udp_unicast},
        {"QUIC", R"("qel.rudp.send.enable": true)", R"("qel.rudp.recv.loopback": true)", recv_transport_type::quic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "QUIC" && !config_key_usable("qel.rudp.recv.enable")) continue;
        EXPECT_TRUE(send_and_receive(c));
    }
}

// The sender offers its multicast groups; a receiver on another host of the
// same subnet joins them and takes the stream from there.
TEST(RecvEndToEndNetns, MovingCardOverMulticast) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_netns([]() -> std::string {
        std::string failure = test::run_commands({"ip link set lo up", "ip link add qa type veth peer name qb",
                                                  "ip addr add 10.77.0.1/24 dev qa", "ip link set qa up",
                                                  "ip route add 224.0.0.0/4 dev qa"});
        if (!failure.empty()) return failure;
        const transport_case c{"multicast", R"("qel.multicast.send.enable": true, "qel.tcp.send.enable": false)",
                               R"("qel.rudp.recv.enable": false)", recv_transport_type::udp_multicast, true};
        const auto result = send_and_receive(c);
        return result ? std::string() : std::string(result.message());
    }));
}

}  // namespace
}  // namespace qel::reference::recv
