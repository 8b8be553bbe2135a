// The tools' own question to the system bus, which tells a user why mDNS finds nothing: a bus
// that is missing, and one that takes the connection and never answers (a stopped or hung bus
// daemon), are each said as what they are, within the probe's two seconds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

extern "C" {
#include "mdns_probe.h"
}

namespace {

// A unix socket that accepts (the kernel's backlog does) and never says a word.
struct silent_bus {
    std::string path;
    int fd = -1;
    silent_bus() {
        char dir[] = "/tmp/qel-bus-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        path = std::string(dir) + "/system_bus_socket";
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    ~silent_bus() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) {
            ::unlink(path.c_str());
            ::rmdir(path.substr(0, path.rfind('/')).c_str());
        }
    }
};

struct bus_address {
    std::string saved;
    bool had = false;
    explicit bus_address(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
            saved = old;
            had = true;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~bus_address() {
        if (had)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
};

TEST(MdnsProbe, AMissingBusAndOneThatDoesNotAnswerAreEachSaid) {
    silent_bus bus;
    ASSERT_GE(bus.fd, 0);
    const struct {
        std::string address;
        std::string said;
    } rows[] = {
        {"unix:path=" + bus.path + ".none", "no D-Bus system bus at " + bus.path + ".none"},
        {"unix:path=" + bus.path, "the D-Bus system bus at " + bus.path + " does not answer"},
    };
    for (const auto& row : rows) {
        bus_address address(row.address);
        char why[256] = "";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mdns_unavailable(why, sizeof why), 1) << row.address;
        EXPECT_EQ(std::string(why), row.said);
        // Two seconds, and a wide margin for a crowded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

}  // namespace
