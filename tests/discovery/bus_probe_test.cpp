// Reading the system bus's address as libdbus does, and asking the bus whether it answers.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/bus_probe.h"
#include "support/config_env.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::bus_silent_for;
using qel::reference::mdns::bus_socket_address;
using qel::reference::mdns::system_bus_socket;

// Sets DBUS_SYSTEM_BUS_ADDRESS (or unsets it, for null) for its scope.
class bus_address_set {
  public:
    explicit bus_address_set(const char* value) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~bus_address_set() {
        if (old_)
            ::setenv(name, old_->c_str(), 1);
        else
            ::unsetenv(name);
    }
    bus_address_set(const bus_address_set&) = delete;
    bus_address_set& operator=(const bus_address_set&) = delete;

  private:
    static constexpr const char* name = "DBUS_SYSTEM_BUS_ADDRESS";
    std::optional<std::string> old_;
};

TEST(BusProbe, TheSystemBusSocketIsReadAsLibdbusReadsTheAddress) {
    struct address_case {
        const char* address;  // null: not set
        const char* shown;    // null: no socket this reader can reach
    };
    const std::string too_long = "unix:path=/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    const address_case cases[] = {
        {nullptr, "/run/dbus/system_bus_socket"},
        {"", "/run/dbus/system_bus_socket"},
        {"unix:path=/tmp/qel%20bus/socket", "/tmp/qel bus/socket"},
        {"unix:abstract=qelbus", "@qelbus"},
        {"unix:guid=0123,path=/tmp/qelbus", "/tmp/qelbus"},
        // libdbus takes the first entry it can use.
        {"tcp:host=127.0.0.1,port=1;unix:path=/tmp/second", "/tmp/second"},
        {"tcp:host=127.0.0.1,port=1", nullptr},
        {"unix:path=/tmp/bad%2", nullptr},
        {"unix:path=", nullptr},
        {too_long.c_str(), nullptr},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.address != nullptr ? c.address : "(not set)");
        const bus_address_set set(c.address);
        bus_socket_address bus;
        const bool found = system_bus_socket(bus);
        ASSERT_EQ(found, c.shown != nullptr);
        if (!found) continue;
        EXPECT_EQ(bus.shown, c.shown);
        EXPECT_EQ(bus.address.sun_family, AF_UNIX);
        // An abstract name begins with a zero byte; the length counts no closing one.
        const bool abstract = c.shown[0] == '@';
        const std::string name = abstract ? std::string(1, '\0') + (c.shown + 1) : c.shown;
        EXPECT_EQ(bus.length, offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(std::memcmp(bus.address.sun_path, name.data(), name.size()), 0);
    }
}

// A socket that stands for a bus: one that takes connections and answers nothing (a stopped
// bus), or one that answers the first line it reads.
class listening_bus {
  public:
    listening_bus(const std::string& path, bool answers) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ready_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
        if (ready_ && answers) server_ = std::thread([this] { answer_one(); });
    }
    ~listening_bus() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    listening_bus(const listening_bus&) = delete;
    listening_bus& operator=(const listening_bus&) = delete;

    bool ready() const { return ready_; }

  private:
    void answer_one() {
        const int taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) return;
        pollfd readable{taken, POLLIN, 0};
        char line[16];
        if (::poll(&readable, 1, 10'000) == 1 && ::recv(taken, line, sizeof line, 0) > 0) {
            const char answer[] = "REJECTED EXTERNAL\r\n";
            if (::send(taken, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) {}
        }
        // Held open until the probe has read the answer and let go.
        ::poll(&readable, 1, 10'000);
        ::close(taken);
    }

    int fd_ = -1;
    bool ready_ = false;
    std::thread server_;
};

TEST(BusProbe, ABusIsSilentOnlyWhenItTakesTheQuestionAndAnswersNothing) {
    struct bus_case {
        const char* what;
        std::optional<bool> answers;  // no value: nothing listens
        bool silent;
    };
    for (const bus_case& c : {bus_case{"a stopped bus", false, true}, bus_case{"a running bus", true, false},
                              bus_case{"no bus", std::nullopt, false}}) {
        SCOPED_TRACE(c.what);
        qel::test::temp_dir dir;
        const std::string path = dir.path() + "/system_bus_socket";
        std::optional<listening_bus> bus;
        if (c.answers) {
            bus.emplace(path, *c.answers);
            ASSERT_TRUE(bus->ready());
        }
        const bus_address_set set(("unix:path=" + path).c_str());
        int seen_fd = -1;
        // A running bus answers at once: the wait is there for the stopped one, and as a bound.
        const auto wait = c.silent ? 300ms : 10'000ms;
        EXPECT_EQ(bus_silent_for(wait,
                                 [&](int fd) {
                                     if (fd >= 0) seen_fd = fd;
                                 }),
                  c.silent);
        // The one who may cut the question short saw its socket, when there was one to ask.
        EXPECT_EQ(seen_fd >= 0, c.answers.has_value());
    }
}

}  // namespace
