// How many bytes wait unread in this namespace's sockets, from the kernel's
// tables: a test paces itself on what a receiver has taken off its sockets
// rather than on time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace qel::test {

// Bytes in the receive queues of the sockets bound to local port `port`;
// `table` is "/proc/net/udp" or "/proc/net/tcp".
inline std::size_t queued_bytes(const char* table, std::uint16_t port) {
    std::ifstream rows(table);
    std::string line;
    std::getline(rows, line);  // the column names
    std::size_t total = 0;
    while (std::getline(rows, line)) {
        unsigned local = 0, state = 0;
        unsigned long transmit = 0, receive = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %lx:%lx", &local, &state, &transmit, &receive) == 4 &&
            local == port)
            total += receive;
    }
    return total;
}

// Waits (20 s at most) until those sockets hold nothing.
inline bool queues_drained(const char* table, std::uint16_t port) {
    for (int i = 0; i < 20000; ++i) {
        if (queued_bytes(table, port) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace qel::test
