// Runs a test body in a forked child, so process-once state (configuration,
// library context) starts fresh whether tests run one per process or all in one.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace qel::test {

// The body returns an empty text on success, else what went wrong.
// The child reports through its exit status and standard error.
inline ::testing::AssertionResult run_in_child(const std::function<std::string()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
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
    if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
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
