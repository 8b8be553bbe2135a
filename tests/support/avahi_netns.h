// Simulated machines for mDNS tests: each is a named network namespace with a private
// D-Bus system bus (no service activation) and an Avahi daemon of its own.
//
// Nothing reaches another machine: the namespace holds only its loopback and the veth
// links the test adds, and the daemon has wide-area off. Names are unique per process
// and machine, so tests run in parallel. Every process started here is stopped by its
// pid and reaped, and the namespace and the scratch directory are removed, when the
// object ends, also after a failed assertion.
//
// Processes that use the machine run in a child forked into the namespace with the
// machine's bus as their system bus (libdbus reads the bus address once per process,
// so one process talks to one machine).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/named_netns.h"
#include "support/netns_child.h"

namespace qel::test {

// Why the machines cannot be made here, or an empty text when they can.
inline const std::string& avahi_netns_refusal() {
    static const std::string reason = [] {
        if (!netns_refusal().empty()) return netns_refusal();
        if (::geteuid() != 0) return std::string("named network namespaces need root");
        if (std::system("command -v dbus-daemon dbus-send avahi-daemon >/dev/null 2>&1") != 0)
            return std::string("dbus-daemon, dbus-send or avahi-daemon is missing (scripts/install-deps.sh)");
        return std::string();
    }();
    return reason;
}

// Whether a test that cannot reach an Avahi daemon must fail rather than skip: in CI
// (CI=true), where the machine is set up to run them, a skip would be one line in a long
// log and a run that tested no mDNS at all would pass.
inline bool mdns_daemon_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// Skips the test with the reason, or fails it with the reason where the daemon is required.
#define QEL_SKIP_OR_FAIL_WITHOUT_MDNS(what, reason)                                      \
    do {                                                                                 \
        if (::qel::test::mdns_daemon_required())                                         \
            GTEST_FAIL() << what " cannot run, and CI=true requires them: " << (reason); \
        GTEST_SKIP() << what " skipped: " << (reason);                                   \
    } while (0)

#define QEL_SKIP_WITHOUT_AVAHI_NETNS()                                                                 \
    do {                                                                                               \
        if (!::qel::test::avahi_netns_refusal().empty())                                               \
            QEL_SKIP_OR_FAIL_WITHOUT_MDNS("mDNS namespace tests", ::qel::test::avahi_netns_refusal()); \
    } while (0)

// Waits for a child for up to timeout, then kills it; true when it exited with status 0.
inline bool reap_child(pid_t pid, std::chrono::milliseconds timeout, int* status_out = nullptr) {
    int status = 0;
    const bool ended = wait_for_child(pid, timeout, status);
    if (status_out != nullptr) *status_out = status;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a process with this pid exists (a zombie counts).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

inline bool netns_exists(const std::string& name) {
    struct stat st {};
    return ::stat(("/run/netns/" + name).c_str(), &st) == 0;
}

class avahi_machine {
  public:
    // host_name is the daemon's; give every machine of a test its own.
    explicit avahi_machine(const std::string& host_name) : host_name_(host_name) {
        static std::atomic<int> counter{0};
        netns_ = "qel-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + host_name;
        std::string pattern = "/tmp/qel-avahi-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            failure_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        // The daemon drops to its own user, which must reach the bus socket.
        ::chmod(dir_.c_str(), 0755);
        bus_address_ = "unix:path=" + dir_ + "/system_bus_socket";
        failure_ = set_up();
    }

    ~avahi_machine() {
        for (pid_t pid : children_) reap_child(pid, std::chrono::milliseconds(0));
        stop_daemon();
        if (dbus_pid_ > 0) {
            ::kill(dbus_pid_, SIGTERM);
            reap_child(dbus_pid_, std::chrono::seconds(5));
        }
        if (netns_made_) std::system(("ip netns del " + netns_ + " 2>/dev/null").c_str());
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    avahi_machine(const avahi_machine&) = delete;
    avahi_machine& operator=(const avahi_machine&) = delete;

    // Empty when the machine is up.
    const std::string& failure() const { return failure_; }
    const std::string& netns() const { return netns_; }
    const std::string& bus_address() const { return bus_address_; }
    pid_t daemon_pid() const { return avahi_pid_; }
    pid_t bus_pid() const { return dbus_pid_; }

    // Runs a shell command inside the namespace with the machine's bus; true on status 0.
    bool shell(const std::string& command) const {
        std::fflush(nullptr);
        return std::system(
                   ("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_ + " ip netns exec " + netns_ + " sh -c '" + command + "'")
                       .c_str()) == 0;
    }

    // Stops the daemon (it withdraws its services on the way out) and reaps it.
    void stop_daemon() {
        if (avahi_pid_ <= 0) return;
        ::kill(avahi_pid_, SIGTERM);
        reap_child(avahi_pid_, std::chrono::seconds(5));
        avahi_pid_ = -1;
    }

    // Starts the daemon and waits until it serves; empty text on success.
    std::string start_daemon() {
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return "fork failed";
        if (pid == 0) {
            // The daemon changes its user, which clears the death signal: it ends when its bus
            // does, which dies with this process.
            if (!die_with_parent(parent)) _exit(119);
            // Its pid file lives at a fixed path: give it a private /run/avahi-daemon.
            const int fd = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(120);
            if (::unshare(CLONE_NEWNS) != 0) _exit(121);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(122);
            if (::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755") != 0) _exit(123);
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address_.c_str(), 1);
            const int log = ::open((dir_ + "/avahi.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            ::execlp("avahi-daemon", "avahi-daemon", "-f", (dir_ + "/avahi.conf").c_str(), "--no-chroot",
                     static_cast<char*>(nullptr));
            _exit(127);
        }
        avahi_pid_ = pid;
        // Host-name probing takes about a second; allow for a loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const std::string ask = "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_ +
                                " dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
                                "org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'";
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_exists(avahi_pid_) || ::waitpid(avahi_pid_, nullptr, WNOHANG) == avahi_pid_) {
                avahi_pid_ = -1;
                return "avahi-daemon in " + netns_ + " exited: " + log_text();
            }
            std::fflush(nullptr);
            if (std::system(ask.c_str()) == 0) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "avahi-daemon in " + netns_ + " not running after 20 s: " + log_text();
    }

    // Forks a child inside the namespace, with the machine's bus as its system bus,
    // that runs body and exits with its result. The machine kills it at the end if the
    // test did not reap it.
    pid_t spawn(const std::function<int()>& body) {
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return pid;
        if (pid == 0) {
            if (!die_with_parent(parent)) _exit(119);
            const int fd = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(120);
            ::close(fd);
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address_.c_str(), 1);
            int result = 1;
            try {
                result = body();
            } catch (...) {
                std::fprintf(stderr, "spawned child: exception\n");
            }
            std::fflush(nullptr);
            _exit(result);
        }
        children_.push_back(pid);
        return pid;
    }

  private:
    std::string set_up() {
        const std::string dbus = dbus_config();
        const std::string avahi = avahi_config();
        if (dbus.find(dir_) == std::string::npos || avahi.find(host_name_) == std::string::npos)
            return "scripts/services/*.conf.in not found beside the tests";
        std::ofstream(dir_ + "/dbus.conf") << dbus;
        std::ofstream(dir_ + "/avahi.conf") << avahi;
        if (std::system(("ip netns add " + netns_).c_str()) != 0) return "ip netns add " + netns_ + " failed";
        netns_made_ = true;
        if (std::system(("ip -n " + netns_ + " link set lo up").c_str()) != 0) return "bringing lo up failed";
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return "fork failed";
        if (pid == 0) {
            if (!die_with_parent(parent)) _exit(119);
            const int log = ::open((dir_ + "/dbus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) ::dup2(log, 2);
            ::execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + dir_ + "/dbus.conf").c_str(), "--nofork",
                     static_cast<char*>(nullptr));
            _exit(127);
        }
        dbus_pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The bus makes its socket, then opens it to every user: the daemon, which runs as its own
        // user, connects only after that (on a busy machine the moment between is long enough).
        struct stat st {};
        while (::stat((dir_ + "/system_bus_socket").c_str(), &st) != 0 || (st.st_mode & 0777) != 0777) {
            if (std::chrono::steady_clock::now() >= deadline) return "dbus-daemon made no socket open to all in 10 s";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::mkdir("/run/avahi-daemon", 0755);
        return start_daemon();
    }

    // The configurations are the ones scripts/start-services.sh uses, from the source tree.
    static std::string read_template(const char* name) {
        const std::filesystem::path path =
            std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "services" / name;
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
        for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
            text.replace(at, placeholder.size(), value);
        return text;
    }

    std::string dbus_config() const { return replaced(read_template("dbus.conf.in"), "@DIR@", dir_); }

    // The namespace holds only lo and the test's links, so every interface may be used.
    std::string avahi_config() const {
        return replaced(replaced(read_template("avahi.conf.in"), "@HOST@", host_name_), "@INTERFACES@", "");
    }

    std::string log_text() const {
        std::ifstream in(dir_ + "/avahi.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string host_name_;
    std::string netns_;
    std::string dir_;
    std::string bus_address_;
    std::string failure_;
    bool netns_made_ = false;
    pid_t dbus_pid_ = -1;
    pid_t avahi_pid_ = -1;
    std::vector<pid_t> children_;
};

// Links two machines with a veth pair, each end with an IPv4 address with prefix
// (e.g. "10.77.1.1/24"). Empty text on success.
inline std::string link_machines(const avahi_machine& a, const std::string& a_address, const avahi_machine& b,
                                 const std::string& b_address) {
    return link_named_netns(a.netns(), a_address, b.netns(), b_address);
}

// The services of type `type` that the machine's daemon resolves, one "=;..." line each (with
// its line end) as `avahi-browse -p` prints them.
inline std::vector<std::string> resolved_services(const avahi_machine& machine, const char* type = "_qel._tcp") {
    const std::string command =
        "DBUS_SYSTEM_BUS_ADDRESS=" + machine.bus_address() + " avahi-browse -r -t -p " + type + " 2>/dev/null";
    std::fflush(nullptr);
    std::vector<std::string> lines;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return lines;
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        if (std::string_view(line).substr(0, 2) == "=;") lines.emplace_back(line);
    }
    ::pclose(out);
    return lines;
}

}  // namespace qel::test
