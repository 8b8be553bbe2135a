// Stand-ins for what a receiver meets at a sender's address, for the receive example's tests:
// a listener that answers each connection as the test says, and the settings of a process
// that finds sources only through a test's discovery relay.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/discovery_relay.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"
#include "support/test_receiver.h"

namespace qel::test {

// A listener on a machine, reached at one of its addresses, that answers each connection as
// the test says: it greets as a sender greets (its version, then its name) and sends nothing
// after; closes or resets the connection at once; keeps it open without a byte; writes
// something that is no greeting; or holds every connection without a byte, except the two
// that come right after the receive example's own look closed its connection having said
// nothing (its look's receivers, which it greets).
class scripted_listener {
  public:
    enum class answer { greet, close, reset, silence, junk, greet_the_look };

    // On the port `wanted`, or on one the system picks.
    scripted_listener(const std::string& netns, const std::string& address, answer how, std::string name = {},
                      std::uint16_t wanted = 0)
        : how_(how), name_(std::move(name)), address_(address) {
        std::promise<std::uint16_t> bound;
        std::future<std::uint16_t> port = bound.get_future();
        thread_ = std::thread([this, netns, wanted, bound = std::move(bound)]() mutable { run(netns, wanted, bound); });
        port_ = port.get();
    }
    ~scripted_listener() {
        stop_ = true;
        thread_.join();
    }
    scripted_listener(const scripted_listener&) = delete;
    scripted_listener& operator=(const scripted_listener&) = delete;

    // 0 when the listener could not be set up.
    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return address_ + ":" + std::to_string(port_); }
    // The connections taken so far.
    int accepted() const { return accepted_; }
    // Waits, within a bound that only a fault reaches, until `count` connections were taken.
    bool wait_for_accepted(int count) const {
        using namespace std::chrono_literals;
        for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (accepted_ >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

  private:
    void run(const std::string& netns, std::uint16_t wanted, std::promise<std::uint16_t>& bound) {
        // On every address, as a sender listens: a receiver reaches a sender on its own machine
        // at 127.0.0.1 whichever of the machine's addresses it was given.
        std::uint16_t port = 0;
        const int listener = enter_netns(netns) ? open_tcp_listener(INADDR_ANY, port, wanted) : -1;
        bound.set_value(port);
        if (listener < 0) return;
        std::vector<raw_receiver> held;
        // Bounded by the test's life: the destructor ends it.
        while (!stop_) {
            if (how_ == answer::greet_the_look) watch_for_the_look(held);
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) take(fd, held);
        }
        ::close(listener);
    }

    // A receiver speaks first on its connection; the example's look only peeks, and closes
    // after its wait. Such a close, with not a byte said, is the look.
    void watch_for_the_look(std::vector<raw_receiver>& held) {
        spoke_.resize(held.size(), false);
        for (std::size_t i = 0; i < held.size() && greet_next_ == 0; ++i) {
            if (spoke_[i] || held[i].fd() < 0) continue;
            char byte;
            const ssize_t n = ::recv(held[i].fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n >= 0) spoke_[i] = true;
            if (n == 0) greet_next_ = 2;
        }
    }

    void take(int fd, std::vector<raw_receiver>& held) {
        ++accepted_;
        static constexpr const char* version =
            "<qel_version text=\"3\" video=\"5\" audio=\"4\" sdk=\"5.5.1\" platform=\"LINUX\"/>";
        const auto greet = [&](raw_receiver& peer) {
            peer.send_text(version, 1);
            peer.send_text("<qel_identify name=\"" + name_ + "\"/>", 1);
        };
        switch (how_) {
            case answer::close:
                ::close(fd);
                return;
            case answer::reset: {
                const linger at_once{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
                ::close(fd);
                return;
            }
            case answer::greet:
                held.emplace_back(fd);
                greet(held.back());
                return;
            case answer::silence:
                held.emplace_back(fd);
                return;
            case answer::junk: {
                static constexpr char page[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                held.emplace_back(fd);
                held.back().send_bytes(page, sizeof page - 1);
                return;
            }
            case answer::greet_the_look:
                // The look closed its connection before its receivers connect, so its close is
                // already here: looked for now, not on the next round, which comes after them.
                watch_for_the_look(held);
                held.emplace_back(fd);
                if (greet_next_ > 0) {
                    greet(held.back());
                    if (--greet_next_ == 0) how_ = answer::silence;
                }
                return;
        }
    }

    answer how_;
    // For greet_the_look: which held connections said something, and how many to greet next.
    std::vector<bool> spoke_;
    int greet_next_ = 0;
    const std::string name_;
    const std::string address_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The settings of a process that finds sources only through the relay.
inline std::vector<std::string> relay_settings(const fake_discovery_server& relay) {
    return {"qel.networks.discovery=127.0.0.1:" + std::to_string(relay.port()),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent-qel-e2e/bus"};
}

}  // namespace qel::test
