// Whether the D-Bus system bus answers at all, asked without ever waiting on it.
//
// The Avahi client library connects to the bus through libdbus, which waits for the bus's
// answer to its handshake with no time limit, on a socket nobody else sees, and holds
// libdbus's process-wide locks meanwhile: a bus that is stopped (or hung) holds that thread,
// and every libdbus connection of the process that connects or closes, until it runs again.
// So the bus is asked first, on a socket of our own: connect, then the first line of the
// handshake ("AUTH" without a mechanism, which a running bus answers at once with the
// mechanisms it takes, asking nothing back). A session hands only a bus that answered to
// the client library.
//
// The probe never blocks: its socket is non-blocking, and the caller watches it for input.
// One thread at a time uses a probe.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <string>

namespace qel::reference::mdns {

// The system bus's socket as libdbus takes it: the first "unix:" entry with a path or an
// abstract name of DBUS_SYSTEM_BUS_ADDRESS (percent escapes decoded), else the default
// path. False when the address names no such socket (a bus over TCP, say).
struct bus_socket_address {
    sockaddr_un address{};
    socklen_t length = 0;
    // As lines show it: the path, or "@name" for an abstract one.
    std::string shown;
};
bool system_bus_socket(bus_socket_address& out);

class bus_probe {
  public:
    enum class asked {
        // The question is on its way: watch fd() for input, then see answered().
        waiting,
        // The bus takes no connection now (its queue of connections to take is full, as
        // a stopped bus's fills): ask again later.
        busy,
        // No bus to ask here (no socket, nobody listening, an address this probe cannot
        // read): libdbus finds the same and says so.
        nobody,
    };

    bus_probe() = default;
    ~bus_probe() { close(); }
    bus_probe(const bus_probe&) = delete;
    bus_probe& operator=(const bus_probe&) = delete;

    // Closes any earlier question first.
    asked ask();
    // After fd() became readable (or failed): true once the bus answered anything, or
    // ended the connection (a bus that runs, whatever it thinks of the question).
    bool answered();
    void close();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Blocks for up to `wait` for the bus's answer; true when it did not answer (or took no
// connection). False when it answered, or when there is no bus to ask. `on_asking` gets
// the socket while the wait lasts and -1 after it, so that another thread may shut the
// socket down to end the wait at once.
bool bus_silent_for(std::chrono::milliseconds wait, const std::function<void(int)>& on_asking);

}  // namespace qel::reference::mdns
