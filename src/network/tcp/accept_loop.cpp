#include "network/tcp/accept_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>

#include "lib/threads.h"

namespace qel::reference::tcp {

bool transient_accept_error(int error) {
    switch (error) {
        // Interrupted, or the peer gave up before it was accepted.
        case EINTR:
        case ECONNABORTED:
        case EAGAIN:
        // Out of descriptors, buffers or memory for the moment.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        // A firewall refused the peer, or a network error pending on the new
        // connection that accept reports in its place.
        case EPERM:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

namespace {

// Failures of resources rather than of one peer: retrying at once would spin.
bool needs_pause(int error) { return error != EINTR && error != ECONNABORTED; }

}  // namespace

bool accept_loop::start(int listening_fd, options settings) {
    assert(!started_ && "an accept loop starts once");
    fd_ = listening_fd;
    settings_ = std::move(settings);
    if (!settings_.accept) settings_.accept = ::accept4;
    try {
        thread_ = qel::lib::start_thread(settings_.thread_name, [this] { run(); }, [this] { ended_ = true; });
    } catch (const std::system_error&) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    started_ = true;
    return true;
}

void accept_loop::stop() {
    assert((!thread_.joinable() || thread_.get_id() != std::this_thread::get_id()) &&
           "the accept thread cannot stop its own loop");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wakeup_.notify_all();
    }
    // Wakes a blocked accept; the descriptor stays this number until the join.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool accept_loop::pause(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex_);
    return !wakeup_.wait_for(lock, length, [this] { return stopping_; });
}

void accept_loop::run() {
    const auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    std::chrono::milliseconds next_pause = settings_.first_pause;
    bool reported = false;
    while (!stopping()) {
        const int accepted = settings_.accept(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            if (stopping()) break;
            if (settings_.policy == error_policy::stop_on_lasting && !transient_accept_error(error)) {
                if (settings_.on_error) settings_.on_error(error, true);
                // Refuses new peers from now on; the descriptor is closed by stop().
                ::shutdown(fd_, SHUT_RDWR);
                break;
            }
            if (!reported && settings_.on_error) settings_.on_error(error, false);
            reported = true;
            if (needs_pause(error)) {
                if (!pause(next_pause)) break;
                next_pause = std::min(next_pause * 2, settings_.longest_pause);
            }
            continue;
        }
        reported = false;
        next_pause = settings_.first_pause;
        if (!settings_.on_accept) {
            ::close(accepted);
            continue;
        }
        qel::lib::run_guarded(settings_.thread_name, [&] { settings_.on_accept(accepted); });
    }
    ended_ = true;
}

}  // namespace qel::reference::tcp
