// Stateless resets: a listener's socket that receives a packet for a connection it does not know
// tells the sender so, and the sender drops the connection at once instead of sending into it
// until the idle time-out.
//
// The token that proves a reset comes from the connection's own server is a keyed hash of the
// connection ID. The key is the same in every process of this machine until the machine
// restarts: a receiver started again on the port of one that died must be able to end the dead
// one's connections, whose IDs and tokens it never saw. Nobody off the machine can compute it;
// on the machine it protects as little as the handshake does (see tls_stub.h).
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "network/quic/engine/internal.h"

namespace zub_quic::engine {
namespace {

uint64_t load_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void store_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
    uint64_t v0, v1, v2, v3;
    void rounds(int n) {
        for (int i = 0; i < n; ++i) {
            v0 += v1;
            v1 = rotl(v1, 13);
            v1 ^= v0;
            v0 = rotl(v0, 32);
            v2 += v3;
            v3 = rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = rotl(v1, 17);
            v1 ^= v2;
            v2 = rotl(v2, 32);
        }
    }
};

// Keys the tokens with nothing but the boot's random identity: hashed under a label of its own,
// so that the key is not the identity itself.
std::array<uint8_t, 16> machine_key() {
    std::array<uint8_t, 16> key{};
    std::string boot;
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    if (file) std::getline(file, boot);
    if (boot.size() < 32) {
        // Without it the key is the process's own: resets then end only what this process lost.
        tls::tls_stub_random(key.data(), key.size());
        return key;
    }
    static constexpr uint8_t label[16] = {'q', 'u', 'i', 'c', ' ', 's', 't', 'a',
                                          't', 'e', 'l', 'e', 's', 's', ' ', 'r'};
    keyed_hash128(label, reinterpret_cast<const uint8_t*>(boot.data()), boot.size(), key.data());
    return key;
}

const uint8_t* reset_key() {
    static const std::array<uint8_t, 16> key = machine_key();
    return key.data();
}

}  // namespace

// SipHash-2-4 with its 128-bit output.
void keyed_hash128(const uint8_t key[16], const uint8_t* data, size_t length, uint8_t out[16]) {
    const uint64_t k0 = load_le(key), k1 = load_le(key + 8);
    sip_state s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
                0x7465646279746573ULL ^ k1};
    s.v1 ^= 0xee;
    const size_t whole = length - length % 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = load_le(data + i);
        s.v3 ^= m;
        s.rounds(2);
        s.v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(length) << 56;
    for (size_t i = 0; i < length % 8; ++i) last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    s.v3 ^= last;
    s.rounds(2);
    s.v0 ^= last;
    s.v2 ^= 0xee;
    s.rounds(4);
    store_le(out, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
    s.v1 ^= 0xdd;
    s.rounds(4);
    store_le(out + 8, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

void stateless_reset_token(const uint8_t* cid, size_t cid_length, uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN]) {
    static_assert(NGTCP2_STATELESS_RESET_TOKENLEN == 16);
    keyed_hash128(reset_key(), cid, cid_length, token);
}

size_t write_stateless_reset(const uint8_t* dcid, size_t dcid_length, size_t received_length, uint8_t* out,
                             size_t capacity) {
    // Always shorter than the packet it answers, so that two endpoints that both lost a
    // connection cannot keep answering each other; a packet too short for that is not answered.
    constexpr size_t shortest = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    if (received_length <= shortest || capacity < shortest) return 0;
    const size_t length = std::min({received_length - 1, longest_stateless_reset, capacity});
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    stateless_reset_token(dcid, dcid_length, token);
    uint8_t random[longest_stateless_reset];
    const size_t random_length = length - NGTCP2_STATELESS_RESET_TOKENLEN;
    tls::tls_stub_random(random, random_length);
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, length, token, random, random_length);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void send_stateless_reset(binding* b, const uint8_t* dcid, size_t dcid_length, size_t received_length,
                          const sockaddr* to, socklen_t to_length) {
    uint8_t out[longest_stateless_reset];
    const size_t n = write_stateless_reset(dcid, dcid_length, received_length, out, sizeof out);
    if (n > 0) sendto(b->fd, out, n, MSG_DONTWAIT, to, to_length);
}

}  // namespace zub_quic::engine
