// Sources announced to a stand-in discovery server as a sender announces itself, and the
// port a sender announced itself at there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/external_discovery_server.h"

namespace qel::test {

// Announces a source to the relay for as long as it lives, as a sender would.
class announcement {
  public:
    announcement(std::uint16_t relay_port, const std::string& source_text) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(relay_port);
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string text = source_text + std::string(1, '\0');
        sent_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) == 0 &&
                ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    ~announcement() {
        if (fd_ >= 0) ::close(fd_);
    }
    announcement(const announcement&) = delete;
    announcement& operator=(const announcement&) = delete;
    bool sent() const { return sent_; }

  private:
    int fd_ = -1;
    bool sent_ = false;
};

// The port a sender announced itself at to the relay under that name; 0 when it did not in time.
inline int announced_port(fake_discovery_server& relay, const std::string& name) {
    int port = 0;
    relay.wait(
        [&](const fake_discovery_server& r) {
            for (const auto& received : r.texts()) {
                const QEL_tdns::source_description source = QEL_tdns::parse_source_text(received.text);
                if (source.name == name) port = source.port;
            }
            return port != 0;
        },
        std::chrono::seconds(30));
    return port;
}

}  // namespace qel::test
