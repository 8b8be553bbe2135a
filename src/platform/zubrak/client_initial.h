#pragma once
// The client's first handshake message as both ends of the handshake read it (the QUIC engine
// before it asks its listener, the provider when it answers), and the bounded reader under it.
//
// The body of the message: u16 version, 32-byte random, u8-length session id, u16-length cipher
// suites, u8-length compression methods, then a u16-length list of extensions, each a u16 type,
// a u16 length and its data. Bytes after the extension list are ignored.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zub_quic::tls {

// Big-endian fields out of received bytes. Every read checks what is left before it moves, so a
// length from the peer that points past the end refuses the message instead of stepping over
// it; a read that fails leaves the reader where it was.
class byte_reader {
  public:
    byte_reader() = default;
    byte_reader(const uint8_t* data, size_t length) : p_(data), left_(length) {}

    const uint8_t* data() const { return p_; }
    size_t left() const { return left_; }
    bool empty() const { return left_ == 0; }

    bool u8(uint32_t& out) { return read(1, out); }
    bool u16(uint32_t& out) { return read(2, out); }
    bool u24(uint32_t& out) { return read(3, out); }
    bool skip(size_t n) {
        if (n > left_) return false;
        p_ += n;
        left_ -= n;
        return true;
    }
    // The next n bytes, as a reader of their own.
    bool take(size_t n, byte_reader& out) {
        if (n > left_) return false;
        out = byte_reader(p_, n);
        return skip(n);
    }
    // A vector with a u8 or u16 length in front.
    bool vector8(byte_reader& out) { return vector(1, out); }
    bool vector16(byte_reader& out) { return vector(2, out); }

  private:
    bool read(size_t n, uint32_t& out) {
        if (n > left_) return false;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
        out = v;
        return skip(n);
    }
    bool vector(size_t length_size, byte_reader& out) {
        byte_reader r = *this;
        uint32_t n;
        if (!r.read(length_size, n) || !r.take(n, out)) return false;
        *this = r;
        return true;
    }

    const uint8_t* p_ = nullptr;
    size_t left_ = 0;
};

constexpr uint16_t tls_stub_ext_server_name = 0x0000;
constexpr uint16_t tls_stub_ext_alpn = 0x0010;

// Calls on_extension(type, data) for each u16 type / u16 length / data record of an extension
// list, in order, until it returns false. False when a record overruns the list or the callback
// refused one.
template <typename F>
bool read_extensions(byte_reader list, F&& on_extension) {
    while (!list.empty()) {
        uint32_t type;
        byte_reader data;
        if (!list.u16(type) || !list.vector16(data)) return false;
        if (!on_extension(type, data)) return false;
    }
    return true;
}

// Walks the extensions of the client's first message (the body, without the 4-byte message
// header). False when the body is malformed or the callback refused an extension.
template <typename F>
bool read_client_initial(const uint8_t* body, size_t length, F&& on_extension) {
    byte_reader r(body, length);
    byte_reader unused, extensions;
    if (!r.skip(2 + 32) || !r.vector8(unused) || !r.vector16(unused) || !r.vector8(unused) || !r.vector16(extensions))
        return false;
    return read_extensions(extensions, on_extension);
}

// The server-name extension: u16 list length, u8 name type, u16-length name. Only the first
// name is read. False when the extension is too short for it.
inline bool read_server_name(byte_reader data, uint32_t& name_type, std::string_view& name) {
    uint32_t list_length;
    byte_reader bytes;
    if (!data.u16(list_length) || !data.u8(name_type) || !data.vector16(bytes)) return false;
    name = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.left());
    return true;
}

}  // namespace zub_quic::tls
