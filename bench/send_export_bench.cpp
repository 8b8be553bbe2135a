// The video send exports seen from the application.
//
// compressed_export_to_socket: a synchronous caller-compressed H.264 send of
// 100 KB through QELlib_send_send_video_v2, from the export's entry to the
// arrival of the frame's last byte at a raw receiver on loopback that takes
// high-quality video on its control connection (p50 and p99 in us).
// plain_socket_reference, in the same run: the same 100 KB written with one
// send() on a loopback TCP connection and timed to its last byte at the
// reader, the floor any sender on this machine stands on.
//
// uyvy_1080p60_cpu: a paced 1080p60 UYVY stream with one receiver for two
// seconds; the process's CPU time over wall time ("cores") and the share of
// it spent on the encoder's threads ("zpnc" and "qels:lowQ" with the caller,
// which compresses the full-quality picture).
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/zephrin_test_card.h"
#include "QELlib.h"
#include "send/exports/send_context.h"
#include "send_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel::reference::drain;

constexpr std::size_t frame_size = 100'000;

// Reads and discards, remembering when the byte count first reached a mark.
struct timed_reader {
    explicit timed_reader(int socket)
        : fd(socket), thread([this] {
              std::vector<std::uint8_t> buffer(1 << 20);
              for (;;) {
                  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                  if (n <= 0) break;
                  const auto now = Clock::now();
                  const std::uint64_t total = bytes.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(n);
                  if (total >= mark.load(std::memory_order_acquire) && !reached.load(std::memory_order_relaxed)) {
                      reached_at = now;
                      reached.store(true, std::memory_order_release);
                  }
                  bytes.store(total, std::memory_order_release);
              }
          }) {}
    ~timed_reader() {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
    void arm(std::uint64_t at) {
        reached.store(false, std::memory_order_relaxed);
        mark.store(at, std::memory_order_release);
    }
    // When the mark was reached; false after ten seconds without it.
    bool wait(Clock::time_point& when) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!reached.load(std::memory_order_acquire)) {
            if (Clock::now() > deadline) return false;
        }
        when = reached_at;
        return true;
    }
    // Waits until nothing has arrived for a while; the byte count then.
    std::uint64_t settle() {
        std::uint64_t last = bytes.load();
        for (int quiet = 0; quiet < 10;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::uint64_t now = bytes.load();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        return last;
    }

    int fd;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> mark{UINT64_MAX};
    std::atomic<bool> reached{false};
    Clock::time_point reached_at{};
    std::thread thread;
};

int connect_loopback(std::int32_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool say(int fd, const char* text) {
    const auto wire = qel::reference::text_message(text);
    return ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

// A send handle on a port the system picks, announced nowhere that answers.
std::unique_ptr<qellib_send_context> make_handle(const char* name, bool pace) {
    const send_create_settings settings{name, nullptr, pace, pace};
    qellib_send_context::create_options options;
    options.engine.server_options.system_port = true;
    options.discovery = [] { return nullptr; };
    return std::unique_ptr<qellib_send_context>(qellib_send_context::create(
        &settings, R"({"qel.networks.discovery": "127.0.0.1:9", "qel.rudp.send.enable": false})", false, options));
}

// Greets the handle as a receiver of high-quality video; false when it does not take.
bool take_video(qellib_send_context& handle, int fd) {
    say(fd, "<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>");
    say(fd, "<qel_video quality=\"high\"/>");
    say(fd, "<qel_enabled_streams video=\"true\"/>");
    send_connection_info info{};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (info.high_quality_video_count < 1 && Clock::now() < deadline) handle.get_connection_info(&info, 100);
    return info.high_quality_video_count >= 1;
}

void report_percentiles(benchmark::State& state, std::vector<double>& us, const char* prefix) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters[std::string(prefix) + "p50_us"] = us[us.size() / 2];
    state.counters[std::string(prefix) + "p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Times each `send` from its start to the arrival of its last byte, `size`
// bytes after those already counted, and reports the percentiles.
template <class Send>
void time_to_arrival(benchmark::State& state, timed_reader& reader, std::uint64_t counted, std::uint64_t size,
                     Send send) {
    std::vector<double> us;
    for (auto _ : state) {
        counted += size;
        reader.arm(counted);
        const auto start = Clock::now();
        if (!send()) return state.SkipWithError("the send failed");
        Clock::time_point arrived;
        if (!reader.wait(arrived)) return state.SkipWithError("the bytes did not arrive");
        const double seconds = std::chrono::duration<double>(arrived - start).count();
        state.SetIterationTime(seconds);
        us.push_back(seconds * 1e6);
    }
    report_percentiles(state, us, "");
}

std::vector<std::uint8_t> h264_frame() {
    std::vector<std::uint8_t> bytes(frame_size, 0x42);
    std::memcpy(bytes.data() + 4, "H264", 4);
    const std::uint32_t key = 1;
    std::memcpy(bytes.data() + 32, &key, 4);
    return bytes;
}

void compressed_export_to_socket(benchmark::State& state) {
    auto handle = make_handle("Bench latency", false);
    if (!handle) return state.SkipWithError("no send handle");
    const int fd = connect_loopback(handle->sender->port());
    if (fd < 0) return state.SkipWithError("no connection");
    timed_reader reader(fd);
    if (!take_video(*handle, fd)) return state.SkipWithError("the receiver took no video");

    std::vector<std::uint8_t> bytes = h264_frame();
    QELlib_video_frame_v2_t frame{};
    frame.width = 1920;
    frame.height = 1080;
    frame.fourcc = QELlib_FourCC_H264;
    frame.frame_rate_num = 60000;
    frame.frame_rate_den = 1001;
    frame.frame_format = QELlib_frame_format_progressive;
    frame.timecode = QELlib_send_timecode_synthesize;
    frame.data = bytes.data();
    frame.stride_or_size = static_cast<std::int32_t>(bytes.size());

    // One frame's size on the wire, from a first frame sent alone.
    const std::uint64_t greeting = reader.settle();
    QELlib_send_send_video_v2(handle.get(), &frame);
    const std::uint64_t per_frame = reader.settle() - greeting;
    if (per_frame < frame_size) return state.SkipWithError("the frame did not arrive");

    time_to_arrival(state, reader, greeting + per_frame, per_frame,
                    [&] { return (QELlib_send_send_video_v2(handle.get(), &frame), true); });
    handle.reset();
}
BENCHMARK(compressed_export_to_socket)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void plain_socket_reference(benchmark::State& state) {
    const auto [accepted, client] = qel::reference::tcp_pair();
    timed_reader reader(accepted);
    const std::vector<std::uint8_t> bytes = h264_frame();
    time_to_arrival(state, reader, 0, bytes.size(), [&] {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    });
    ::close(client);
}
BENCHMARK(plain_socket_reference)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// CPU seconds of each of the process's threads, by name.
std::vector<std::pair<std::string, double>> thread_cpu() {
    std::vector<std::pair<std::string, double>> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return out;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out.emplace_back(line.substr(open + 1, close - open - 1), (utime + stime) / tick);
    }
    ::closedir(tasks);
    return out;
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void uyvy_1080p60_cpu(benchmark::State& state) {
    const auto& card = qel::test::hd_test_card();
    auto handle = make_handle("Bench cpu", true);
    if (!handle) return state.SkipWithError("no send handle");
    const int fd = connect_loopback(handle->sender->port());
    if (fd < 0) return state.SkipWithError("no connection");
    drain receiver(fd);
    if (!take_video(*handle, fd)) return state.SkipWithError("the receiver took no video");

    QELlib_video_frame_v2_t frame{};
    frame.width = card.width;
    frame.height = card.height;
    frame.fourcc = QELlib_FourCC_UYVY;
    frame.frame_rate_num = 60;
    frame.frame_rate_den = 1;
    frame.frame_format = QELlib_frame_format_progressive;
    frame.timecode = QELlib_send_timecode_synthesize;
    frame.data = const_cast<std::uint8_t*>(card.uyvy.data());
    frame.stride_or_size = card.width * 2;
    // Warm up: encoders built, pools filled, pacing on schedule.
    for (int i = 0; i < 30; ++i) QELlib_send_send_video_v2(handle.get(), &frame);

    // The caller compresses the full-quality picture; "zpnc" are the
    // encoder's slice workers and "qels:lowQ" makes the proxy.
    const std::string caller_name = [] {
        std::ifstream comm("/proc/thread-self/comm");
        std::string n;
        std::getline(comm, n);
        return n;
    }();
    const auto encoder_seconds = [&] {
        double sum = 0;
        for (const auto& [name, seconds] : thread_cpu())
            if (name == "zpnc" || name == "qels:lowQ" || name == caller_name) sum += seconds;
        return sum;
    };
    double cores = 0, encoder_cores = 0, fps = 0;
    for (auto _ : state) {
        const double encoder_before = encoder_seconds();
        const double cpu_before = process_cpu_seconds();
        const auto start = Clock::now();
        for (int i = 0; i < 120; ++i) QELlib_send_send_video_v2(handle.get(), &frame);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        cores = (process_cpu_seconds() - cpu_before) / wall;
        encoder_cores = (encoder_seconds() - encoder_before) / wall;
        fps = 120.0 / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cores"] = cores;
    state.counters["encoder_cores"] = encoder_cores;
    state.counters["fps"] = fps;
    handle.reset();
}
BENCHMARK(uyvy_1080p60_cpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
