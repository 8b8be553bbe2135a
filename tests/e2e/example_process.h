// The send and receive examples as processes of their own: started with a clean
// configuration and the given settings in their environment, optionally inside a
// named network namespace with that machine's system bus, their output (standard
// output and error together) read through a pipe. Every wait is bounded, and the
// process is killed and reaped when the object ends; then every line it wrote is held to
// the tools' bound (tool_line_failure).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/avahi_netns.h"
#include "support/plain_netns.h"

namespace qel::test {

// The longest line a tool writes, wherever it goes (examples/line_text.h).
constexpr std::size_t tool_line_bound = 160;

// The first line of a tool's output longer than the bound, with its length; empty when none is.
// Lines of fields (tab-separated: the summary, a source, a metadata text) are the scripts', and
// a terminal's rewritten status line ends at a carriage return.
inline std::string tool_line_failure(const std::string& output) {
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find_first_of("\r\n", at), output.size());
        const std::string line = output.substr(at, end - at);
        if (line.find('\t') == std::string::npos && line.size() > tool_line_bound)
            return std::to_string(line.size()) + " characters, more than " + std::to_string(tool_line_bound) +
                   ": " + line;
        at = end + 1;
    }
    return {};
}

// The test's own process: a test body run in a forked child reports through its exit status.
inline const pid_t test_main_process = ::getpid();

class example_process {
  public:
    // environment: "name=value" texts added to a configuration-free environment;
    // machine: the simulated machine to run on, or null for the caller's namespace.
    example_process(const std::string& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const avahi_machine* machine = nullptr)
        : example_process(program, arguments, environment, machine != nullptr ? machine->netns() : std::string(),
                          machine != nullptr ? machine->bus_address() : std::string()) {}

    // On a machine without mDNS.
    example_process(const std::string& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const plain_machine& machine)
        : example_process(program, arguments, environment, machine.netns(), machine.bus_address()) {}

    // netns: the named namespace to run in, with bus as the system bus; empty for the
    // caller's namespace. resolv_conf: a file the process reads as /etc/resolv.conf (in a
    // mount namespace of its own), or empty for the machine's.
    example_process(const std::string& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const std::string& netns, const std::string& bus,
                    const std::string& resolv_conf = {}) {
        program_ = program;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& text : argv_text) argv.push_back(text.data());
        argv.push_back(nullptr);
        const std::string netns_path = netns.empty() ? std::string() : "/run/netns/" + netns;
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!die_with_parent(parent)) _exit(119);
            if (!resolv_conf.empty() &&
                (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0))
                _exit(121);
            if (!netns_path.empty()) {
                const int fd = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(120);
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
            }
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            // Nothing from the developer's own configuration reaches the example.
            std::vector<std::string> inherited;
            for (char** entry = environ; *entry != nullptr; ++entry)
                if (std::string_view(*entry).substr(0, 4) == "qel.")
                    inherited.emplace_back(*entry, std::strcspn(*entry, "="));
            for (const std::string& variable : inherited) ::unsetenv(variable.c_str());
            ::setenv("QEL_CONFIG_DIR", "/nonexistent-qel-e2e", 1);
            ::setenv("HOME", "/nonexistent-qel-e2e", 1);
            for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
            ::execv(program.c_str(), argv.data());
            _exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        out_ = fds[0];
    }

    ~example_process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        // Every line any test provokes is held to the bound, whatever the test checks itself.
        const std::string failure = tool_line_failure(output_);
        if (failure.empty()) return;
        if (::getpid() == test_main_process) {
            ADD_FAILURE() << "a line of " << program_ << " is too long: " << failure;
            return;
        }
        std::fprintf(stderr, "child failed: a line of %s is too long: %s\n", program_.c_str(), failure.c_str());
        std::fflush(nullptr);
        _exit(1);
    }

    example_process(const example_process&) = delete;
    example_process& operator=(const example_process&) = delete;

    bool started() const { return pid_ > 0 && out_ >= 0; }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }
    // The wait status once finish() has reaped the process.
    int status() const { return status_; }

    // Reads until the output holds `text` (at or after `from`) or the time is up; true when it does.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text, from) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Sends the signal (unless 0), then reads everything until the process ends
    // (killing it after the timeout). True when it exited with status 0.
    bool finish(int signal_number, std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return false;
        if (signal_number != 0) ::kill(pid_, signal_number);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) break;
        }
        // The output ends as the process closes its files, a moment before it is reaped.
        const bool ended = reap_child(pid_, std::chrono::seconds(10), &status_);
        pid_ = -1;
        return ended;
    }

  private:
    // False at the end of the output, on error or when nothing came in time.
    bool read_some(int timeout_ms) {
        if (out_ < 0) return false;
        pollfd pfd{out_, POLLIN, 0};
        if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string program_;
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    std::string output_;
};

}  // namespace qel::test
