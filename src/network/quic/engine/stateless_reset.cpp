// Stateless resets: a listener's socket that receives a packet for a connection it does not know
// tells the sender so, and the sender drops the connection at once instead of sending into it
// until the idle time-out.
//
// The token that proves a reset comes from the connection's own server is a keyed hash of the
// listener's own address and port and the connection ID. A receiver started again on the port of
// one that died must be able to end the dead one's connections, whose IDs and tokens it never
// saw, so the key outlives the process: it is made at random once per boot and kept in a file in
// the user's runtime directory that only the user can read, named by the boot, and every later
// process of the user reads it. Where that file cannot be had, the key comes from the boot's
// identity, which every local user can read: then nobody off the machine can compute it, but
// anyone on it can. Binding the address in keeps one listener from answering for another's
// connections: what a listener sends proves nothing about a connection of another port.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/logger.h"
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

std::string boot_identity() {
    std::string boot;
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    if (file) std::getline(file, boot);
    return boot;
}

// Keys the tokens with nothing but the boot's random identity: hashed under a label of its own,
// so that the key is not the identity itself.
std::array<uint8_t, 16> boot_derived_key(const std::string& boot) {
    std::array<uint8_t, 16> key{};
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

// Only a directory or file of the user's own that nobody else may read or write holds the key;
// otherwise why not, for the log.
std::string not_private(const struct stat& st, const char* what, const std::string& path) {
    if (st.st_uid != geteuid())
        return std::string(what) + " " + path + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
               std::to_string(geteuid());
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string(what) + " " + path + " has mode " + mode + ": others may use it";
    }
    return {};
}

enum class key_file { read, missing, refused };

key_file read_key_file(const std::string& path, uint8_t key[16], std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return key_file::missing;
        why = errno == ELOOP ? "the key file " + path + " is a symbolic link"
                             : "the key file " + path + " cannot be opened: " + std::strerror(errno);
        return key_file::refused;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "the key file " + path + " is not a regular file";
    else
        why = not_private(st, "the key file", path);
    if (why.empty() && st.st_size != 16) why = "the key file " + path + " is not 16 bytes long";
    if (why.empty()) {
        ssize_t n;
        do n = ::read(fd, key, 16);
        while (n < 0 && errno == EINTR);
        if (n != 16) why = "the key file " + path + " cannot be read";
    }
    ::close(fd);
    return why.empty() ? key_file::read : key_file::refused;
}

const uint8_t* reset_key() {
    static const std::array<uint8_t, 16> key = [] {
        std::array<uint8_t, 16> k{};
        load_reset_key(k.data());
        return k;
    }();
    return key.data();
}

// The bytes of a local end that a token binds: family, port and address.
size_t local_end_bytes(const address& local, uint8_t out[19]) {
    out[0] = static_cast<uint8_t>(local.family);
    std::memcpy(out + 1, &local.port_be, 2);
    if (local.family == address_family_inet6) {
        std::memcpy(out + 3, local.ipv6, 16);
        return 19;
    }
    std::memcpy(out + 3, &local.ipv4_be_or_flowinfo, 4);
    return 7;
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

void load_reset_key(uint8_t key[16]) {
    const std::string boot = boot_identity();
    // secure_getenv: a set-user-id program must not keep its key where the caller says.
    const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
    std::string why = "XDG_RUNTIME_DIR is not set";
    if (runtime && reset_key_from_directory(runtime, boot, key, &why)) return;
    const std::array<uint8_t, 16> derived = boot_derived_key(boot);
    std::memcpy(key, derived.data(), derived.size());
    // Said once: a process loads its key once (reset_key).
    log_printf(get_logger("qel"), log_level::warning,
               "QUIC stateless resets: no private key kept for this boot (%s); %s", why.c_str(),
               boot.size() < 32 ? "a key of this process's own is used, so a restarted receiver cannot end the "
                                  "connections of the one before it"
                                : "the key is derived from the boot's identity, which any local user can read, "
                                  "so any local user can end this process's QUIC connections");
}

bool reset_key_from_directory(const std::string& directory, const std::string& boot_id, uint8_t key[16],
                              std::string* refusal) {
    std::string ignored;
    std::string& why = refusal ? *refusal : ignored;
    if (directory.empty() || directory[0] != '/') {
        why = "the runtime directory \"" + directory + "\" is not an absolute path";
        return false;
    }
    bool boot_ok = boot_id.size() >= 32 && boot_id.size() <= 64;
    for (const char ch : boot_id)
        boot_ok = boot_ok && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') ||
                              ch == '-');
    if (!boot_ok) {
        why = "the boot has no identity to name the key by";
        return false;
    }
    struct stat st{};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "the runtime directory " + directory + " is not a directory";
        return false;
    }
    why = not_private(st, "the runtime directory", directory);
    if (!why.empty()) return false;
    // Named by the boot: a runtime directory that outlives a restart still yields a new key.
    const std::string path = directory + "/qel-quic-reset-" + boot_id;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const key_file found = read_key_file(path, key, why);
        if (found == key_file::read) return true;
        if (found == key_file::refused) return false;
        // Written in full under a name of its own (made with O_EXCL, mode 0600), then linked
        // under the shared name, which fails when another process got there first: nobody ever
        // reads a key half written, and all processes of the boot end up with the same one.
        std::string temp = path + ".XXXXXX";
        const int fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            why = "the key file " + path + " cannot be made: " + std::strerror(errno);
            return false;
        }
        uint8_t fresh[16];
        tls::tls_stub_random(fresh, sizeof fresh);
        const bool written = ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh);
        const int write_error = errno;
        ::close(fd);
        const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
        const int link_error = errno;
        ::unlink(temp.c_str());
        if (linked) {
            std::memcpy(key, fresh, sizeof fresh);
            return true;
        }
        if (!written || link_error != EEXIST) {
            why = "the key file " + path + " cannot be made: " + std::strerror(written ? link_error : write_error);
            return false;
        }
    }
    why = "the key file " + path + " keeps changing";
    return false;
}

void stateless_reset_token(const address& local, const uint8_t* cid, size_t cid_length,
                           uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN]) {
    static_assert(NGTCP2_STATELESS_RESET_TOKENLEN == 16);
    uint8_t input[19 + NGTCP2_MAX_CIDLEN];
    cid_length = std::min<size_t>(cid_length, NGTCP2_MAX_CIDLEN);
    const size_t end = local_end_bytes(local, input);
    if (cid_length) std::memcpy(input + end, cid, cid_length);
    keyed_hash128(reset_key(), input, end + cid_length, token);
}

void connection_reset_token(const connection* c, const uint8_t* cid, size_t cid_length,
                            uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN]) {
    // A server's connection shares the listener's socket, whose address answers for it; a
    // client's socket is its own and never answers for anything else.
    stateless_reset_token(c->bind ? c->bind->bound : c->local, cid, cid_length, token);
}

bool reset_budget::take(uint64_t now) {
    if (refilled == 0 || now < refilled) refilled = now;
    const uint64_t earned = (now - refilled) * reset_rate_per_second / 1000000000u;
    if (earned > 0) {
        tokens = static_cast<uint32_t>(std::min<uint64_t>(reset_burst, tokens + earned));
        // Keep the remainder of a token, so that a steady stream of triggers is not rounded down.
        refilled += earned * 1000000000u / reset_rate_per_second;
    }
    if (tokens == 0) return false;
    --tokens;
    return true;
}

size_t write_stateless_reset(const address& local, const uint8_t* dcid, size_t dcid_length, size_t received_length,
                             uint8_t* out, size_t capacity) {
    // Always shorter than the packet it answers and than any packet a listener answers: two
    // listeners of this system never answer each other's resets, and one of another kind gets
    // shorter answers until they stop.
    constexpr size_t shortest = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    if (received_length < shortest_answered_packet || capacity < shortest) return 0;
    const size_t length = std::min({received_length - 1, longest_stateless_reset, capacity});
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    stateless_reset_token(local, dcid, dcid_length, token);
    uint8_t random[longest_stateless_reset];
    const size_t random_length = length - NGTCP2_STATELESS_RESET_TOKENLEN;
    tls::tls_stub_random(random, random_length);
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, length, token, random, random_length);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void send_stateless_reset(binding* b, const uint8_t* dcid, size_t dcid_length, size_t received_length,
                          const sockaddr* to, socklen_t to_length) {
    if (received_length < shortest_answered_packet) return;
    // The budget is spent only on what is answered: packets too short to be answered cost nothing.
    if (!b->resets.take(now_ns())) return;
    uint8_t out[longest_stateless_reset];
    const size_t n = write_stateless_reset(b->bound, dcid, dcid_length, received_length, out, sizeof out);
    if (n > 0) sendto(b->fd, out, n, MSG_DONTWAIT, to, to_length);
}

}  // namespace zub_quic::engine
