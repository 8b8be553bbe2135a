// Simulated machines without mDNS: each is a named network namespace holding only its
// loopback and the links the test adds, with no D-Bus system bus and no Avahi daemon.
// Processes run there get a system bus address where nothing listens, so neither this
// host's daemon nor any other can answer them: whatever they find, they find some
// other way.
//
// Names are unique per process and machine, so tests run in parallel. The namespace is
// removed when the object ends, also after a failed assertion; processes run in it
// must end first (declare the machine before them).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/named_netns.h"
#include "support/netns_child.h"

namespace qel::test {

class plain_machine {
  public:
    explicit plain_machine(const std::string& name) {
        static std::atomic<int> counter{0};
        netns_ = "qelp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name;
        std::fflush(nullptr);
        if (std::system(("ip netns add " + netns_).c_str()) != 0) {
            failure_ = "ip netns add " + netns_ + " failed";
            return;
        }
        made_ = true;
        if (std::system(("ip -n " + netns_ + " link set lo up").c_str()) != 0) failure_ = "bringing lo up failed";
    }

    ~plain_machine() {
        std::fflush(nullptr);
        if (made_) std::system(("ip netns del " + netns_ + " 2>/dev/null").c_str());
    }

    plain_machine(const plain_machine&) = delete;
    plain_machine& operator=(const plain_machine&) = delete;

    // Empty when the machine is up.
    const std::string& failure() const { return failure_; }
    const std::string& netns() const { return netns_; }
    // The system bus of every process run here: a path where no bus listens.
    const std::string& bus_address() const {
        static const std::string none = "unix:path=/nonexistent-qel-e2e/system_bus_socket";
        return none;
    }

  private:
    std::string netns_;
    std::string failure_;
    bool made_ = false;
};

// Links two machines with a veth pair, each end with an IPv4 address with prefix
// (e.g. "10.77.1.1/24"). Empty text on success.
inline std::string link_machines(const plain_machine& a, const std::string& a_address, const plain_machine& b,
                                 const std::string& b_address) {
    return link_named_netns(a.netns(), a_address, b.netns(), b_address);
}

// Moves the calling thread into the named namespace (the thread of a stand-in peer that listens
// there); an empty name leaves it where it is. False when it could not.
inline bool enter_netns(const std::string& netns) {
    if (netns.empty()) return true;
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return entered;
}

// A TCP listener in the calling thread's namespace at `address` (host order) on the port
// `wanted`, or on one the system picks, which goes to `port`; -1 (and port 0) when it could
// not be set up.
inline int open_tcp_listener(std::uint32_t address, std::uint16_t& port, std::uint16_t wanted = 0) {
    port = 0;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(wanted);
    socklen_t length = sizeof local;
    if (listener >= 0 && (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
                          ::listen(listener, 64) != 0 ||
                          ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)) {
        ::close(listener);
        listener = -1;
    }
    if (listener >= 0) port = ntohs(local.sin_port);
    return listener;
}

}  // namespace qel::test
