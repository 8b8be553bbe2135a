#include "discovery/bus_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qel::reference::mdns {

namespace {

// What libdbus of this system connects to when the environment names no system bus.
constexpr char default_system_bus[] = "unix:path=/run/dbus/system_bus_socket";

// The credentials byte every client sends first, then a request for no mechanism at all:
// the bus lists its mechanisms ("REJECTED EXTERNAL") and reads on, asking nothing of us.
constexpr char question[] = {'\0', 'A', 'U', 'T', 'H', '\r', '\n'};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A value of an address entry, percent escapes decoded; false when one is malformed.
bool unescape(std::string_view value, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        if (i + 2 >= value.size()) return false;
        const int high = hex_digit(value[i + 1]), low = hex_digit(value[i + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// One "unix:" entry's socket; false when it names none this probe can reach.
bool unix_entry(std::string_view pairs, bus_socket_address& out) {
    while (!pairs.empty()) {
        const std::size_t comma = pairs.find(',');
        const std::string_view pair = pairs.substr(0, comma);
        pairs = comma == std::string_view::npos ? std::string_view() : pairs.substr(comma + 1);
        const bool abstract = pair.starts_with("abstract=");
        if (!abstract && !pair.starts_with("path=")) continue;
        std::string name;
        if (!unescape(pair.substr(pair.find('=') + 1), name) || name.empty()) return false;
        // An abstract name starts with a zero byte, which sun_path must hold too.
        const std::size_t offset = abstract ? 1 : 0;
        if (offset + name.size() + 1 > sizeof out.address.sun_path) return false;
        out.address = {};
        out.address.sun_family = AF_UNIX;
        std::memcpy(out.address.sun_path + offset, name.data(), name.size());
        out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
        out.shown = abstract ? "@" + name : name;
        return true;
    }
    return false;
}

}  // namespace

bool system_bus_socket(bus_socket_address& out) {
    const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string_view entries = set != nullptr && set[0] != '\0' ? set : default_system_bus;
    while (!entries.empty()) {
        const std::size_t semicolon = entries.find(';');
        const std::string_view entry = entries.substr(0, semicolon);
        entries = semicolon == std::string_view::npos ? std::string_view() : entries.substr(semicolon + 1);
        if (entry.starts_with("unix:") && unix_entry(entry.substr(5), out)) return true;
    }
    return false;
}

bus_probe::asked bus_probe::ask() {
    close();
    bus_socket_address bus;
    if (!system_bus_socket(bus)) return asked::nobody;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return asked::nobody;
    // A local socket connects at once, or is refused at once; a listener that takes
    // nothing more says EAGAIN.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&bus.address), bus.length) != 0) {
        const int error = errno;
        close();
        return error == EAGAIN ? asked::busy : asked::nobody;
    }
    // A few bytes into an empty socket buffer.
    if (::send(fd_, question, sizeof question, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof question)) {
        close();
        return asked::nobody;
    }
    return asked::waiting;
}

bool bus_probe::answered() {
    if (fd_ < 0) return true;
    char answer[64];
    const ssize_t got = ::recv(fd_, answer, sizeof answer, MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EINTR);
}

void bus_probe::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool bus_silent_for(std::chrono::milliseconds wait, const std::function<void(int)>& on_asking) {
    bus_probe probe;
    const bus_probe::asked step = probe.ask();
    if (step != bus_probe::asked::waiting) return step == bus_probe::asked::busy;
    on_asking(probe.fd());
    pollfd ready{probe.fd(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int polled = 0;
    // A signal does not shorten the wait: the loop ends with the deadline.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        polled = ::poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0);
        if (polled >= 0 || errno != EINTR || left <= 0) break;
    }
    const bool answered = polled > 0 && probe.answered();
    on_asking(-1);
    return !answered;
}

}  // namespace qel::reference::mdns
