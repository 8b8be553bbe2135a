// Loopback sockets, control texts and the coded 1080p picture shared by the send benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/support/zephrin_test_card.h"
#include "codecs/codec_factory.h"
#include "network/buffer_item.h"

namespace qel::reference {

// {accepted, connecting}: the two ends of one loopback TCP connection.
inline std::pair<int, int> tcp_pair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {accepted, client};
}

// A client connection to a loopback port; -1 when refused.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The 1080p test card coded once by our encoder, as the sender codes a
// picture; empty when it could not be coded.
inline const std::vector<std::uint8_t>& coded_hd_picture() {
    static const std::vector<std::uint8_t> bytes = [] {
        namespace zc = Processing::QEL::Codecs;
        const auto& card = qel::test::hd_test_card();
        zc::video_frame_desc in;
        in.width = card.width;
        in.height = card.height;
        in.metadata = "<compress><FourCC>ZPN</FourCC><Q>auto</Q></compress>";
        auto codec = zc::make_video_codec(&in, card.uyvy.data(), 2 * card.width, 0);
        std::vector<std::uint8_t> out;
        zc::video_frame_desc coded, next;
        if (codec && codec->set_input(&coded, &in, card.uyvy.data(), 2 * card.width)) {
            out.resize(coded.data_size);
            if (!codec->get_output(&next, &coded, out.data(), static_cast<std::int64_t>(out.size()))) out.clear();
        }
        return out;
    }();
    return bytes;
}

// Reads and discards, counting bytes.
struct drain {
    explicit drain(int fd)
        : fd(fd), thread([this] {
              std::vector<std::uint8_t> buffer(1 << 20);
              for (;;) {
                  const ssize_t n = ::recv(this->fd, buffer.data(), buffer.size(), 0);
                  if (n <= 0) break;
                  bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
              }
          }) {}
    ~drain() {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
    int fd;
    std::atomic<std::uint64_t> bytes{0};
    std::thread thread;
};

// A control text as it goes on the wire (scrambled).
inline std::vector<std::uint8_t> text_message(const char* text) {
    buffer_item* m =
        buffer_item::make(message_metadata, 3, 0, static_cast<std::uint32_t>(std::strlen(text) + 1), 0, true);
    std::memcpy(m->set_payload_size(static_cast<std::uint32_t>(std::strlen(text) + 1)), text, std::strlen(text) + 1);
    m->finalize_header();
    std::vector<std::uint8_t> out(12);
    m->header().to_bytes(out.data());
    out.insert(out.end(), m->info_data(), m->info_data() + m->info_size());
    out.insert(out.end(), m->payload_data(0), m->payload_data(0) + m->payload_size(0));
    m->release();
    return out;
}

}  // namespace qel::reference
