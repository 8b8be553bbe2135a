// A link with a delay for the namespace tests, on kernels without the netem
// queueing discipline: two TUN devices and a thread that passes every packet
// read from one to the other after a delay, in both directions. Each packet
// leaves when its own delay is over: when the delay falls, the packets read
// after the change overtake those still held (a queue that drained, a radio
// hop whose delay fell back).
//
// The devices are made in the namespace of the thread that makes the relay;
// move them where they belong afterwards (`ip link set NAME netns PID`), which
// keeps them attached. They vanish with the relay.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace qel::test::udp {

class tun_relay {
  public:
    tun_relay(const char* a, const char* b, std::chrono::microseconds delay) : delay_us_(delay.count()) {
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        fds_[0] = open_tun(a);
        fds_[1] = open_tun(b);
        if (stop_ < 0 || fds_[0] < 0 || fds_[1] < 0) {
            failure_ = std::string("cannot make the TUN devices ") + a + " and " + b;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }

    ~tun_relay() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        for (int fd : {fds_[0], fds_[1], stop_})
            if (fd >= 0) ::close(fd);
    }

    tun_relay(const tun_relay&) = delete;
    tun_relay& operator=(const tun_relay&) = delete;

    // Empty when the relay runs.
    const std::string& failure() const { return failure_; }
    // The delay of every packet read from now on, each way.
    void set_delay(std::chrono::microseconds delay) { delay_us_.store(delay.count()); }
    // While down, every packet read is dropped (an outage); what waits is still delivered.
    void set_down(bool down) { down_.store(down); }
    // The bytes of the packets passed on from device a to device b so far.
    std::uint64_t bytes_from_a() const { return from_a_.load(); }

  private:
    using clock = std::chrono::steady_clock;

    struct packet {
        clock::time_point due;
        // Packets due at the same time leave in the order they came.
        std::uint64_t order;
        std::vector<std::uint8_t> bytes;
        bool operator>(const packet& other) const {
            return due > other.due || (due == other.due && order > other.order);
        }
    };
    using waiting_queue = std::priority_queue<packet, std::vector<packet>, std::greater<packet>>;

    static int open_tun(const char* name) {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return -1;
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        if (::ioctl(fd, TUNSETIFF, &request) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run() {
        // What one direction holds: far more than a stream at this delay, which
        // a relay that fell behind drops rather than grows without end.
        constexpr std::size_t most_waiting = 100000;
        waiting_queue waiting[2];  // [i]: read from fds_[i], written to the other
        std::uint64_t order = 0;
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            auto now = clock::now();
            for (int i = 0; i < 2; ++i) {
                while (!waiting[i].empty() && waiting[i].top().due <= now) {
                    const auto& p = waiting[i].top().bytes;
                    [[maybe_unused]] const ssize_t written = ::write(fds_[1 - i], p.data(), p.size());
                    waiting[i].pop();
                }
            }
            timespec timeout{1, 0};
            for (const auto& direction : waiting) {
                if (direction.empty()) continue;
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(direction.top().due - now);
                const long long ns = left.count() < 0 ? 0 : left.count();
                if (ns < static_cast<long long>(timeout.tv_sec) * 1000000000 + timeout.tv_nsec)
                    timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            }
            pollfd waits[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::ppoll(waits, 3, &timeout, nullptr) < 0 && errno != EINTR) return;
            if (waits[2].revents != 0) return;
            now = clock::now();
            for (int i = 0; i < 2; ++i) {
                if ((waits[i].revents & POLLIN) == 0) continue;
                // Bounded, so that one busy direction does not hold up the other.
                for (int n = 0; n < 256; ++n) {
                    const ssize_t got = ::read(fds_[i], buffer.data(), buffer.size());
                    if (got <= 0) break;
                    if (waiting[i].size() >= most_waiting || down_.load()) continue;
                    if (i == 0) from_a_ += static_cast<std::uint64_t>(got);
                    waiting[i].push({now + std::chrono::microseconds(delay_us_.load()), order++,
                                     std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got)});
                }
            }
        }
    }

    std::atomic<std::int64_t> delay_us_;
    std::atomic<bool> down_{false};
    int fds_[2] = {-1, -1};
    int stop_ = -1;
    std::string failure_;
    std::atomic<std::uint64_t> from_a_{0};
    std::thread thread_;
};

}  // namespace qel::test::udp
