#include "network/tcp/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel::reference::tcp {
namespace {

using namespace std::chrono_literals;

// A listening socket on a loopback port the system picks.
int listening_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A connected client socket, or -1.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Whether the condition comes to hold; the bound only ends a test whose loop is stuck.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return condition();
}

// Whether the peer of a client socket closed (or reset) it within the time.
bool closed_by_peer(int fd) {
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0 && errno != EAGAIN;
}

// What the loop handed over and reported.
struct recorder {
    std::mutex mutex;
    std::vector<int> accepted;
    std::vector<std::pair<int, bool>> errors;

    accept_loop::options options(accept_loop::error_policy policy) {
        accept_loop::options o;
        o.thread_name = "test:accept";
        o.policy = policy;
        o.first_pause = 1ms;
        o.longest_pause = 4ms;
        o.on_accept = [this](int fd) {
            std::lock_guard lock(mutex);
            accepted.push_back(fd);
        };
        o.on_error = [this](int error, bool ending) {
            std::lock_guard lock(mutex);
            errors.emplace_back(error, ending);
        };
        return o;
    }
    std::size_t accepted_count() {
        std::lock_guard lock(mutex);
        return accepted.size();
    }
    ~recorder() {
        for (int fd : accepted) ::close(fd);
    }
};

TEST(AcceptLoop, TransientErrorsAreClassified) {
    for (int error : {EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, EPERM, ENETDOWN, EHOSTUNREACH})
        EXPECT_TRUE(transient_accept_error(error)) << error;
    for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT}) EXPECT_FALSE(transient_accept_error(error)) << error;
}

// Each error, injected three times before accepting works again: under either
// policy a transient one is retried (reported once per run), a lasting one
// ends accepting only under stop_on_lasting, and then new peers are refused.
TEST(AcceptLoop, ErrorPolicies) {
    const struct {
        int error;
        accept_loop::error_policy policy;
        bool keeps_accepting;
    } rows[] = {
        {EMFILE, accept_loop::error_policy::stop_on_lasting, true},
        {ECONNABORTED, accept_loop::error_policy::stop_on_lasting, true},
        {ENOBUFS, accept_loop::error_policy::retry_all, true},
        {EBADF, accept_loop::error_policy::stop_on_lasting, false},
        {EBADF, accept_loop::error_policy::retry_all, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "error " << row.error << " policy " << static_cast<int>(row.policy));
        std::uint16_t port = 0;
        const int fd = listening_socket(port);
        ASSERT_GE(fd, 0);
        recorder seen;
        auto options = seen.options(row.policy);
        std::atomic<int> failures{0};
        options.accept = [&](int listener, sockaddr* address, socklen_t* length, int flags) {
            if (failures < 3) {
                ++failures;
                errno = row.error;
                return -1;
            }
            return ::accept4(listener, address, length, flags);
        };
        // Queued by the kernel before the loop starts: a loop that gives up at once shuts the
        // listener before a later peer could reach it.
        const int client = connect_to(port);
        ASSERT_GE(client, 0);
        accept_loop loop;
        ASSERT_TRUE(loop.start(fd, std::move(options)));
        if (row.keeps_accepting) {
            EXPECT_TRUE(eventually([&] { return seen.accepted_count() == 1; }));
            EXPECT_TRUE(loop.accepting());
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(seen.errors, (std::vector<std::pair<int, bool>>{{row.error, false}})) << "once per run";
        } else {
            EXPECT_TRUE(eventually([&] { return !loop.accepting(); }));
            EXPECT_TRUE(closed_by_peer(client)) << "a waiting peer is refused";
            EXPECT_EQ(connect_to(port), -1) << "and so is a new one";
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(seen.errors, (std::vector<std::pair<int, bool>>{{row.error, true}}));
            EXPECT_TRUE(seen.accepted.empty());
        }
        ::close(client);
    }
}

TEST(AcceptLoop, AHandlerThatThrowsLosesOnlyItsConnection) {
    std::uint16_t port = 0;
    const int fd = listening_socket(port);
    ASSERT_GE(fd, 0);
    recorder seen;
    auto options = seen.options(accept_loop::error_policy::stop_on_lasting);
    std::atomic<int> calls{0};
    options.on_accept = [&](int accepted) {
        if (calls++ == 0) {
            ::close(accepted);
            throw std::runtime_error("the server could not take this one");
        }
        std::lock_guard lock(seen.mutex);
        seen.accepted.push_back(accepted);
    };
    accept_loop loop;
    ASSERT_TRUE(loop.start(fd, std::move(options)));
    const int first = connect_to(port);
    const int second = connect_to(port);
    EXPECT_TRUE(eventually([&] { return seen.accepted_count() == 1; }));
    EXPECT_TRUE(loop.accepting());
    ::close(first);
    ::close(second);
}

// stop() shuts the socket down, which ends a blocked accept, and closes the
// descriptor only after the thread has ended: the accept call still finds it
// open (the same number cannot belong to anything else yet).
TEST(AcceptLoopConcurrency, StopClosesTheSocketOnlyAfterTheThreadEnded) {
    std::uint16_t port = 0;
    const int fd = listening_socket(port);
    ASSERT_GE(fd, 0);
    recorder seen;
    auto options = seen.options(accept_loop::error_policy::retry_all);
    std::atomic<bool> in_accept{false}, open_after_wake{false};
    options.accept = [&](int listener, sockaddr* address, socklen_t* length, int flags) {
        in_accept = true;
        const int r = ::accept4(listener, address, length, flags);
        const int error = errno;
        // Woken by the shutdown: give a premature close time to happen.
        std::this_thread::sleep_for(20ms);
        open_after_wake = ::fcntl(listener, F_GETFD) != -1;
        errno = error;
        return r;
    };
    {
        accept_loop loop;
        ASSERT_TRUE(loop.start(fd, std::move(options)));
        ASSERT_TRUE(eventually([&] { return in_accept.load(); }));
        loop.stop();
        EXPECT_FALSE(loop.accepting());
        loop.stop();  // idempotent
    }
    EXPECT_TRUE(open_after_wake.load());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed once stopped";
    EXPECT_EQ(connect_to(port), -1);
}

// Loops started and stopped while clients connect: nothing is lost or leaked,
// and nothing races (run under the thread sanitizer).
TEST(AcceptLoopConcurrency, StartAndStopWhileClientsConnect) {
    for (int round = 0; round < 20; ++round) {
        std::uint16_t port = 0;
        const int fd = listening_socket(port);
        ASSERT_GE(fd, 0);
        recorder seen;
        accept_loop loop;
        ASSERT_TRUE(loop.start(fd, seen.options(accept_loop::error_policy::stop_on_lasting)));
        std::thread client([port] {
            for (int i = 0; i < 5; ++i) {
                const int c = connect_to(port);
                if (c >= 0) ::close(c);
            }
        });
        if (round % 2 == 0) std::this_thread::sleep_for(1ms);
        loop.stop();
        client.join();
    }
}

}  // namespace
}  // namespace qel::reference::tcp
