// Packet numbers leave at their full width.
//
// A receiver rebuilds a packet number from its truncated form by taking the value nearest to the
// one it expects next. ngtcp2 truncates to as few bytes as its acknowledgements allow (often one),
// so a packet that arrives behind more than half that window of later packets is rebuilt a whole
// window too high. Where the packet protection binds the number (through the nonce) such a packet
// fails to open and merely counts as lost. The provider's tag binds neither the nonce nor the
// header: the misplaced packet is accepted, acknowledged under a number its sender never used,
// and the sender ends the connection over that acknowledgement. A few milliseconds of reordering
// on a busy path are enough.
//
// So every short-header packet this engine sends carries its number in four bytes: any receiver
// rebuilds it exactly however late it comes, and a peer that still truncates is read as before
// (the length is in the packet). ngtcp2 has no setting for the length it writes, so the packet is
// widened after ngtcp2 sealed it. That is sound because the provider's tag covers neither the
// header nor the nonce; the header protection is taken off and put back with the provider's mask.
#include <cstring>

#include "network/quic/engine/internal.h"

namespace zub_quic::engine {
namespace {

constexpr uint8_t long_header_bit = 0x80;
constexpr uint8_t number_length_bits = 0x03;
// The first byte's bits under header protection in a short header.
constexpr uint8_t short_header_protected_bits = 0x1f;
constexpr size_t widest_number = 4;
// The protection mask is computed from the 16 bytes that start 4 bytes after the number's first.
constexpr size_t sample_offset = 4;
constexpr size_t sample_length = 16;

// The short-header packet ngtcp2 sealed last on this thread: ngtcp2 seals a datagram's packets
// inside the write call that returns the datagram, on the connection's worker.
struct sealed_packet {
    const uint8_t* header = nullptr;
    const uint8_t* payload = nullptr;
    size_t header_length = 0;
    size_t number_length = 0;
    uint64_t number = 0;
};
thread_local sealed_packet last_sealed;

void unmask(uint8_t* packet, size_t number_offset, size_t number_length, header_mask_function mask_of) {
    uint8_t mask[16];
    mask_of(packet + number_offset + sample_offset, mask);
    packet[0] ^= mask[0] & short_header_protected_bits;
    for (size_t i = 0; i < number_length; ++i) packet[number_offset + i] ^= mask[1 + i];
}

}  // namespace

void note_sealed_packet(const uint8_t* header, size_t header_length, const uint8_t* nonce, size_t nonce_length,
                        const uint8_t* payload) {
    last_sealed = {};
    if (header_length < 2 || nonce_length < 8 || (header[0] & long_header_bit)) return;
    sealed_packet p;
    p.header = header;
    p.payload = payload;
    p.header_length = header_length;
    p.number_length = static_cast<size_t>(header[0] & number_length_bits) + 1;
    // The nonce is the packet number (big-endian, in its last 8 bytes) under an all-zero IV.
    for (size_t i = nonce_length - 8; i < nonce_length; ++i) p.number = (p.number << 8) | nonce[i];
    if (p.number_length >= header_length) return;
    last_sealed = p;
}

bool tag_ignores_nonce_and_header() {
    uint8_t secret[32];
    for (size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<uint8_t>(0x5a + 13 * i);
    tls::tls_stub_packet_key* key = tls::tls_stub_create_packet_key(tls::tls_stub_level_1rtt, secret);
    if (!key) return false;
    // Sealed under one number and header, opened under another: the packet as widening leaves it.
    uint8_t nonce[2][12] = {{0}, {0}};
    nonce[1][11] = 0x01, nonce[1][8] = 0x7f;
    const uint8_t header[2][5] = {{0x40, 1, 2, 3, 0x11}, {0x43, 1, 2, 3, 0x22}};
    uint8_t packet[48];
    for (size_t i = 0; i < sizeof packet; ++i) packet[i] = static_cast<uint8_t>(i);
    const bool sealed = tls::tls_stub_encrypt(key->key, nonce[0], sizeof header[0], header[0], sizeof packet,
                                              packet) == tls::tls_stub_success;
    const bool opened = sealed && tls::tls_stub_decrypt(key->key, nonce[1], sizeof header[1], header[1],
                                                        sizeof packet, packet) == tls::tls_stub_success;
    tls::tls_stub_free_packet_key(key);
    return opened;
}

size_t widen_packet_number(uint8_t* datagram, size_t length, size_t capacity, header_mask_function mask_of) {
    const sealed_packet p = last_sealed;
    last_sealed = {};
    // Only a datagram that is one short-header packet, the one just sealed; a datagram that opens
    // with a long header belongs to the handshake, where numbers are small.
    if (!p.header || p.header != datagram || p.payload != datagram + p.header_length || p.header_length > length)
        return length;
    const size_t extra = widest_number - p.number_length;
    const size_t number_offset = p.header_length - p.number_length;
    if (extra == 0 || length + extra > capacity || number_offset + sample_offset + sample_length > length)
        return length;
    unmask(datagram, number_offset, p.number_length, mask_of);
    uint64_t truncated = 0;
    for (size_t i = 0; i < p.number_length; ++i) truncated = (truncated << 8) | datagram[number_offset + i];
    const uint64_t window = uint64_t{1} << (8 * p.number_length);
    if (static_cast<size_t>(datagram[0] & number_length_bits) + 1 != p.number_length || truncated != p.number % window) {
        // Not the packet recorded (or not under a zero IV): it leaves as ngtcp2 wrote it.
        unmask(datagram, number_offset, p.number_length, mask_of);
        return length;
    }
    std::memmove(datagram + number_offset + widest_number, datagram + number_offset + p.number_length,
                 length - number_offset - p.number_length);
    for (size_t i = 0; i < widest_number; ++i)
        datagram[number_offset + i] = static_cast<uint8_t>(p.number >> (8 * (widest_number - 1 - i)));
    datagram[0] |= number_length_bits;
    unmask(datagram, number_offset, widest_number, mask_of);
    return length + extra;
}

}  // namespace zub_quic::engine
