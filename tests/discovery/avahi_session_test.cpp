// A system bus that does not answer holds no caller of the Avahi wrappers. The bus here is
// a socket of the test's own: one that takes connections and never reads them is a bus
// stopped with SIGSTOP, as the kernel lets clients connect to a stopped listener; one that
// answers the session's own question and then nothing more is a bus that stopped in the
// moment between that answer and the client library's connect, which then waits for ever.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/mdns_advertiser.h"
#include "discovery/mdns_browse.h"
#include "lib/owned_mutex.h"
#include "send/log_file.h"
#include "support/config_env.h"
#include "support/fork_child.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::advertiser;

// What making or ending may take on a crowded machine under the sanitizers; milliseconds on a
// quiet one, where a wait on the bus would be for ever.
constexpr auto call_bound = 2s;
// What the log takes to say that the bus does not answer (after 3 s), and what the client
// library takes to begin its connect.
constexpr auto event_bound = 30s;

constexpr char question[] = "\0AUTH\r\n";
constexpr std::size_t question_size = sizeof question - 1;

struct quiet_owner : mdns_browse_owner {
    qel::lib::owned_mutex mutex;
    qel::lib::owned_mutex& record_mutex() override { return mutex; }
    void changed() override {}
};

// A listening socket that stands in for the system bus, in the child that uses it.
class fake_bus {
  public:
    enum class behaviour {
        // Takes connections (the kernel does) and reads none: a stopped bus.
        stopped,
        // Answers the session's own question as a bus does, and reads the client library's
        // handshake without ever answering it.
        stops_after_answering,
    };

    fake_bus(const std::string& dir, behaviour how) : how_(how) {
        path_ = dir + "/system_bus_socket";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
            return;
        ready_ = true;
        if (how_ == behaviour::stops_after_answering) server_ = std::thread([this] { serve(); });
    }
    ~fake_bus() {
        if (server_.joinable()) {
            const char stop = 's';
            if (::write(wake_[1], &stop, 1) != 1) {}
            server_.join();
        }
        for (int fd : held_) ::close(fd);
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    fake_bus(const fake_bus&) = delete;
    fake_bus& operator=(const fake_bus&) = delete;

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + path_; }
    const std::string& path() const { return path_; }

    // What the connections said first, the ones still waiting to be taken included: how many
    // asked the session's question, and how many began the client library's handshake.
    struct counts {
        int questions = 0;
        int handshakes = 0;
    };
    counts heard() {
        if (how_ == behaviour::stopped) {
            // The stopped bus never took them; the test takes them now, to see who called.
            ::fcntl(listener_, F_SETFL, O_NONBLOCK);
            for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                classify(first_line(fd, 0ms));
                ::close(fd);
            }
        }
        std::lock_guard lock(mutex_);
        return counts_;
    }

  private:
    void serve() {
        for (;;) {
            pollfd ready[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::string line = first_line(fd, 5s);
            const bool asked = line == std::string(question, question_size);
            if (asked) {
                const char answer[] = "REJECTED EXTERNAL\r\n";
                if (::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) {}
            }
            classify(line);
            std::lock_guard lock(mutex_);
            if (asked)
                ::close(fd);
            else
                held_.push_back(fd);
        }
    }

    // The bytes up to and with the first line end, as far as they came within the wait.
    static std::string first_line(int fd, std::chrono::milliseconds wait) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (line.find("\r\n") == std::string::npos && line.size() < 256) {
            pollfd ready{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) break;
            char byte = 0;
            if (::recv(fd, &byte, 1, 0) != 1) break;
            line.push_back(byte);
        }
        return line;
    }

    void classify(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (line == std::string(question, question_size))
            ++counts_.questions;
        else if (line.rfind(std::string("\0AUTH ", 6), 0) == 0)
            ++counts_.handshakes;
    }

    const behaviour how_;
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    bool ready_ = false;
    std::thread server_;
    std::mutex mutex_;
    std::vector<int> held_;
    counts counts_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The threads of this process, by id.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    ::closedir(tasks);
    return ids;
}

std::string thread_name(const std::string& id) {
    std::ifstream in("/proc/self/task/" + id + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The threads that came since `before`, by name.
std::vector<std::string> threads_left(const std::set<std::string>& before) {
    std::vector<std::string> left;
    for (const std::string& id : thread_ids())
        if (before.count(id) == 0) left.push_back(thread_name(id) + " (" + id + ")");
    return left;
}

enum class made_object { advertiser, browse_state };

// The seconds `end` took, run on a thread of its own so that an end that never returns fails
// the test rather than holding it: after ten times the bound the child says so and leaves at
// once, with that thread where it is.
double timed_end(const std::function<void()>& end) {
    auto took = std::make_shared<std::promise<double>>();
    std::future<double> result = took->get_future();
    std::thread ending([end, took] {
        const auto start = std::chrono::steady_clock::now();
        end();
        took->set_value(seconds_since(start));
    });
    if (result.wait_for(10 * call_bound) != std::future_status::ready) {
        std::fprintf(stderr, "child failed: the end had not returned after %lld s\n",
                     static_cast<long long>(std::chrono::seconds(10 * call_bound).count()));
        std::fflush(nullptr);
        _exit(1);
    }
    ending.join();
    return result.get();
}

// Makes the object and lets it run until `until` says so; the time its end took (timed_end).
double make_and_end(made_object what, const std::function<void()>& until) {
    if (what == made_object::advertiser) {
        auto announced = std::make_unique<advertiser>("NOANSWER (Cam)", "_qel._tcp", 5961, 0, "", false, nullptr);
        until();
        return timed_end([&] { announced.reset(); });
    }
    auto owner = std::make_unique<quiet_owner>();
    auto state =
        std::make_unique<mdns_browse_state>(*owner, "_qel._tcp", std::vector<std::string>{}, false, true, true);
    if (!state->start()) return -1;
    until();
    return timed_end([&] { state.reset(); });
}

bool ended_in_time(double seconds) { return seconds < std::chrono::duration<double>(call_bound).count(); }

const char* name_of(made_object what) { return what == made_object::advertiser ? "advertiser" : "browse state"; }

TEST(AvahiSessionBus, AStoppedBusIsNeverHandedToTheClientLibrary) {
    for (made_object what : {made_object::advertiser, made_object::browse_state}) {
        SCOPED_TRACE(name_of(what));
        qel::test::temp_dir dir;
        EXPECT_TRUE(qel::test::run_in_child([&]() -> std::string {
            fake_bus bus(dir.path(), fake_bus::behaviour::stopped);
            QEL_CHILD_CHECK(bus.ready());
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
            qel::test::log_to_directory(dir.path());
            const std::string said = "the D-Bus system bus at " + bus.path() + " has not answered for 3 s";
            std::string log;
            const double ended = make_and_end(what, [&] {
                // The object waits on the bus long enough for the log to say so.
                const auto deadline = std::chrono::steady_clock::now() + event_bound;
                while (log.find(said) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(100ms);
                    log = qel::test::log_file_through(get_logger("qel"), dir.path());
                }
            });
            QEL_CHILD_CHECK(log.find(said) != std::string::npos);
            QEL_CHILD_CHECK(log.find("Avahi daemon has not answered") == std::string::npos);
            QEL_CHILD_CHECK(ended_in_time(ended));
            // The bus was asked, and the client library never began a handshake it would
            // have waited on for ever.
            const fake_bus::counts heard = bus.heard();
            QEL_CHILD_CHECK(heard.questions >= 1);
            QEL_CHILD_CHECK(heard.handshakes == 0);
            return {};
        }));
    }
}

TEST(AvahiSessionBus, ABusThatStopsAfterItsAnswerHoldsNoEnd) {
    for (made_object what : {made_object::advertiser, made_object::browse_state}) {
        SCOPED_TRACE(name_of(what));
        qel::test::temp_dir dir;
        EXPECT_TRUE(qel::test::run_in_child([&]() -> std::string {
            fake_bus bus(dir.path(), fake_bus::behaviour::stops_after_answering);
            QEL_CHILD_CHECK(bus.ready());
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
            const std::set<std::string> before = thread_ids();
            bool handshake_began = false;
            const double ended = make_and_end(what, [&] {
                // The client library is in its connect, which waits for the bus for ever.
                const auto deadline = std::chrono::steady_clock::now() + event_bound;
                while (!(handshake_began = bus.heard().handshakes > 0) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(10ms);
            });
            QEL_CHILD_CHECK(handshake_began);
            QEL_CHILD_CHECK(ended_in_time(ended));
            // The end cut the connect short: every thread of the object was joined.
            std::string left;
            for (const std::string& name : threads_left(before)) left += " " + name;
            if (!left.empty()) return "threads still running:" + left;
            QEL_CHILD_CHECK(bus.heard().handshakes == 1);
            return {};
        }));
    }
}

}  // namespace
