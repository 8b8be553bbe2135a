// The accept thread of a listening TCP socket, for every server of the library
// that takes connections (the send server, the discovery server).
//
// Threads: one, named by the owner, that blocks in accept and hands each new
// descriptor to `on_accept`, which owns it from then on. A throw from
// `on_accept` loses that one connection (its descriptor is the handler's to
// close) and accepting goes on.
//
// Errors: a failure that says nothing about the listening socket (a peer that
// gave up, no descriptor or memory for the moment) is retried, after a pause
// that doubles while the failures last so that a lasting shortage does not
// spin. Any other failure ends accepting under `error_policy::stop_on_lasting`
// (the socket is then shut down, so that new peers are refused instead of
// left waiting); `error_policy::retry_all` retries everything.
//
// Ownership: the loop owns the listening socket from `start` on. `stop` (and
// the destructor) shuts it down, which wakes the accept call, joins the thread
// and only then closes the descriptor, so the thread never calls accept on a
// number that another thread has reused.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qel::reference::tcp {

// Accept failures that leave the listening socket usable: worth retrying.
bool transient_accept_error(int error);

class accept_loop {
  public:
    enum class error_policy { stop_on_lasting, retry_all };

    using accept_function = std::function<int(int fd, sockaddr* address, socklen_t* length, int flags)>;

    struct options {
        // At most 15 bytes.
        const char* thread_name = "qel:accept";
        error_policy policy = error_policy::stop_on_lasting;
        std::chrono::milliseconds first_pause{50};
        std::chrono::milliseconds longest_pause{1000};
        // Null: accept4. Tests make accepting fail through it.
        accept_function accept;
        // Runs on the accept thread with the new descriptor (SOCK_CLOEXEC).
        std::function<void(int fd)> on_accept;
        // Runs on the accept thread: once for each run of retried failures
        // (`ending` false) and once when accepting ends for good (`ending` true).
        std::function<void(int error, bool ending)> on_error;
    };

    accept_loop() = default;
    ~accept_loop() { stop(); }
    accept_loop(const accept_loop&) = delete;
    accept_loop& operator=(const accept_loop&) = delete;

    // Takes `listening_fd` (bound and listening) and starts the thread. False
    // when the thread cannot start; the descriptor is closed then.
    bool start(int listening_fd, options settings);
    // Shut down, join, close. Idempotent; never from the accept thread itself.
    void stop();
    // Started and still accepting.
    bool accepting() const { return started_ && !ended_.load(); }

  private:
    void run();
    // Waits out a pause unless stop() comes first; false when stopping.
    bool pause(std::chrono::milliseconds length);

    options settings_;
    int fd_ = -1;
    bool started_ = false;
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qel::reference::tcp
