// Runs a test body in a forked child, so process-once state (configuration,
// library context) starts fresh whether tests run one per process or all in one.
//
// CTest stops a test at 300 s. Every wait here ends well before that, so a test that hangs
// fails with its own words and cleans up after itself rather than being killed; and a child
// dies with the thread that forked it, so a test process that is killed anyway leaves no
// child running on (nor what the child holds: its namespaces, its ports).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qel::test {

// How long a test body may run in a child before the child is killed and the test fails.
inline constexpr std::chrono::seconds child_time_limit{200};

// In a child just forked: it is killed when the thread that forked it ends (the test process
// killed, above all). False when the parent is already gone, and the child should leave.
inline bool die_with_parent(pid_t parent) {
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

// Waits up to `limit` for the child to end, then kills it. True when it ended by itself; its
// wait status goes to `status` in both cases.
inline bool wait_for_child(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// The body returns an empty text on success, else what went wrong.
// The child reports through its exit status and standard error.
inline ::testing::AssertionResult run_in_child(const std::function<std::string()>& body) {
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        if (!die_with_parent(parent)) _exit(1);
        std::string failure;
        try {
            failure = body();
        } catch (const std::exception& e) {
            failure = std::string("exception: ") + e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (!failure.empty()) std::fprintf(stderr, "child failed: %s\n", failure.c_str());
        std::fflush(nullptr);
        _exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    if (!wait_for_child(pid, child_time_limit, status)) {
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            return ::testing::AssertionFailure() << "child still running after " << child_time_limit.count()
                                                 << " s: killed";
        return ::testing::AssertionFailure() << "waitpid failed";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "child died of signal " << WTERMSIG(status);
    return ::testing::AssertionFailure() << "child failed (see stderr), exit " << WEXITSTATUS(status);
}

// The end of a child that runs a receiver beside the test's sender: `exited` when the caller
// has already reaped it (its wait status in `status`), else it is killed and reaped. Empty text
// when it exited with 0.
inline std::string receiver_child_outcome(pid_t child, bool exited, int status) {
    if (!exited) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return "the receiver did not finish";
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the receiver failed (see stderr)";
}

// Builds the failure text of a child check: CHILD_CHECK(cond) returns from the body.
#define QEL_CHILD_CHECK(cond)                                                                  \
    do {                                                                                       \
        if (!(cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond; \
    } while (0)

}  // namespace qel::test
