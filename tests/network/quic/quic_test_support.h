// Helpers for the QUIC tests. Tests of the server run in a network namespace of their own: its port search
// from 5960 is fixed, so those tests must not share ports or lock files with anything else.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "network/quic/quic_send.h"
#include "support/config_env.h"
#include "support/netns_child.h"

namespace qel::test {

// Runs the body in a forked child inside a namespace of its own with loopback up, the
// configuration isolated and the lock files in a scratch directory of the child's own.
inline ::testing::AssertionResult run_in_quic_namespace(const std::function<std::string()>& body) {
    return run_in_netns([&]() -> std::string {
        std::string failure = run_commands({"ip link set lo up"});
        if (!failure.empty()) return failure;
        temp_dir scratch;
        if (scratch.path().empty()) return "no scratch directory";
        isolate_with_settings(scratch.path());
        return body();
    });
}

// A sender of this process towards the QUIC server at 127.0.0.1:`port`, for the stream `id`.
inline QEL_quic::send_type::config_unicast_type sender_config(uint16_t port, uint32_t id) {
    QEL_quic::send_type::config_unicast_type config;
    config.address = asio::ip::make_address("127.0.0.1");
    config.port = port;
    config.key = make_quic_stream_key(id);
    return config;
}

// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A pipe carrying fixed-size records between the processes of one test.
struct channel {
    int fds[2] = {-1, -1};
    channel() {
        if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    ~channel() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    template <class T>
    bool put(const T& value) {
        return ::write(fds[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    }
    // Waits at most `limit` for a record.
    template <class T>
    bool get(T& value, std::chrono::milliseconds limit) {
        auto* p = reinterpret_cast<char*>(&value);
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got < sizeof value) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fds[0], POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(fds[0], p + got, sizeof value - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// A child process of the namespace's test body; killed (if still running) and reaped on
// destruction.
struct child_process {
    pid_t pid = -1;
    template <class F>
    explicit child_process(F body) {
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            if (!qel::test::die_with_parent(parent)) ::_exit(1);
            int code = 1;
            try {
                code = body();
            } catch (...) {}
            std::fflush(nullptr);
            ::_exit(code);
        }
    }
    // The child's exit code, or -1 when it did not end in time or died of a signal.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            ::usleep(2000);
        }
        return -1;
    }
    void kill_now() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    ~child_process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// Kills the child as its scope ends, before what the scope made earlier goes: a
// sender made before it then closes its stream to a receiver already gone.
struct kill_at_scope_end {
    child_process& child;
    ~kill_at_scope_end() { child.kill_now(); }
};

}  // namespace qel::test
