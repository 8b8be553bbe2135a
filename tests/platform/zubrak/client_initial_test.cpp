#include "platform/zubrak/client_initial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zub_quic::tls;
using bytes = std::vector<uint8_t>;

// The bytes in a heap block of exactly their size, so that a read past the end is caught.
std::unique_ptr<uint8_t[]> exact_copy(const bytes& b) {
    auto out = std::make_unique<uint8_t[]>(b.size() + (b.empty() ? 1 : 0));
    if (!b.empty()) std::memcpy(out.get(), b.data(), b.size());
    return out;
}

// A client's first message body: fixed part, then a server name, two protocols and a transport
// parameter extension.
bytes sample_body() {
    bytes b{0x03, 0x02};
    b.resize(b.size() + 32, 0);
    b.insert(b.end(), {2, 0xAA, 0xBB});                                                        // session id
    b.insert(b.end(), {0x00, 0x02, 0x13, 0x01});                                               // one cipher suite
    b.insert(b.end(), {0x01, 0x00});                                                           // one compression method
    const bytes ext{0x00, 0x00, 0x00, 0x09, 0x00, 0x07, 0x00, 0x00, 0x04, 'h', 'o', 's', 't',  // server name
                    0x00, 0x10, 0x00, 0x07, 0x00, 0x05, 0x01, 'a',  0x02, 'b', 'c',            // protocols
                    0x00, 0x39, 0x00, 0x02, 0xAA, 0xBB};                                       // parameters
    b.push_back(static_cast<uint8_t>(ext.size() >> 8));
    b.push_back(static_cast<uint8_t>(ext.size()));
    b.insert(b.end(), ext.begin(), ext.end());
    return b;
}

using seen = std::vector<std::pair<uint32_t, bytes>>;

bool read_all(const bytes& body, seen* out = nullptr) {
    const auto copy = exact_copy(body);
    return read_client_initial(copy.get(), body.size(), [&](uint32_t type, byte_reader data) {
        if (out) out->emplace_back(type, bytes(data.data(), data.data() + data.left()));
        return true;
    });
}

TEST(ByteReader, ReadsFieldsAndRefusesWhatDoesNotFit) {
    const bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    byte_reader r(b.data(), b.size());
    uint32_t v = 0;
    ASSERT_TRUE(r.u8(v));
    EXPECT_EQ(v, 0x01u);
    ASSERT_TRUE(r.u16(v));
    EXPECT_EQ(v, 0x0203u);
    ASSERT_TRUE(r.u24(v));
    EXPECT_EQ(v, 0x040506u);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.u8(v));
    EXPECT_FALSE(r.skip(1));
    EXPECT_TRUE(r.skip(0));

    // A failed read leaves the reader where it was.
    byte_reader s(b.data(), 2);
    EXPECT_FALSE(s.u24(v));
    EXPECT_FALSE(s.skip(3));
    EXPECT_EQ(s.left(), 2u);
    EXPECT_EQ(s.data(), b.data());
}

TEST(ByteReader, VectorsStayInsideTheirLength) {
    struct row {
        const char* name;
        bytes in;
        bool sixteen;
        bool ok;
        size_t inner;
    };
    const row rows[] = {
        {"u8 length fits", {2, 7, 8, 9}, false, true, 2},
        {"u8 length one short", {4, 7, 8, 9}, false, false, 0},
        {"u8 length 255 at the end", {0xFF}, false, false, 0},
        {"u16 length fits", {0, 1, 7}, true, true, 1},
        {"u16 length 65535 at the end", {0xFF, 0xFF, 1}, true, false, 0},
        {"u16 length half there", {0}, true, false, 0},
        {"empty", {}, false, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto copy = exact_copy(r.in);
        byte_reader reader(copy.get(), r.in.size());
        byte_reader inner;
        EXPECT_EQ(r.sixteen ? reader.vector16(inner) : reader.vector8(inner), r.ok);
        EXPECT_EQ(inner.left(), r.inner);
        if (!r.ok) {
            EXPECT_EQ(reader.left(), r.in.size());
        }
    }
}

TEST(ClientInitialReader, ReadsEveryExtensionInOrder) {
    seen ext;
    ASSERT_TRUE(read_all(sample_body(), &ext));
    ASSERT_EQ(ext.size(), 3u);
    EXPECT_EQ(ext[0].first, tls_stub_ext_server_name);
    EXPECT_EQ(ext[1].first, tls_stub_ext_alpn);
    EXPECT_EQ(ext[2].first, 0x39u);
    EXPECT_EQ(ext[2].second, (bytes{0xAA, 0xBB}));

    byte_reader name_ext(ext[0].second.data(), ext[0].second.size());
    uint32_t name_type = 9;
    std::string_view name;
    ASSERT_TRUE(read_server_name(name_ext, name_type, name));
    EXPECT_EQ(name_type, 0u);
    EXPECT_EQ(name, "host");

    // Bytes after the extension list are not part of it.
    bytes trailing = sample_body();
    trailing.insert(trailing.end(), {0xEE, 0xEE, 0xEE});
    ext.clear();
    EXPECT_TRUE(read_all(trailing, &ext));
    EXPECT_EQ(ext.size(), 3u);

    // The callback's refusal ends the walk.
    int calls = 0;
    const bytes body = sample_body();
    EXPECT_FALSE(read_client_initial(body.data(), body.size(), [&](uint32_t, byte_reader) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST(ClientInitialReader, ServerNameTooShortForItsFields) {
    const bytes cases[] = {{}, {0, 3}, {0, 3, 0, 0}, {0, 3, 0, 0, 5, 'a'}};
    for (const bytes& c : cases) {
        const auto copy = exact_copy(c);
        uint32_t name_type;
        std::string_view name;
        EXPECT_FALSE(read_server_name(byte_reader(copy.get(), c.size()), name_type, name)) << c.size();
    }
}

// Every cut of the body, and every length field set to its largest value with the body ending
// right after it: refused, and nothing read past the bytes given.
TEST(ClientInitialReader, ShortOrOverlongBodiesAreRefused) {
    const bytes body = sample_body();
    for (size_t n = 0; n < body.size(); ++n) EXPECT_FALSE(read_all(bytes(body.begin(), body.begin() + n))) << n;
    const size_t session_id = 34, suites = 37, compression = 41, extensions = 43, first_ext_length = 47;
    for (const size_t at : {session_id, compression}) {
        bytes b(body.begin(), body.begin() + at + 1);
        b[at] = 0xFF;
        EXPECT_FALSE(read_all(b)) << at;
    }
    for (const size_t at : {suites, extensions, first_ext_length}) {
        bytes b(body.begin(), body.begin() + at + 2);
        b[at] = b[at + 1] = 0xFF;
        if (at == first_ext_length) b[extensions + 1] = 4;  // a list that holds the record's header
        EXPECT_FALSE(read_all(b)) << at;
    }
}

// Random bodies and random edits of a valid one, under AddressSanitizer: whatever the reader
// accepts lies inside the body.
TEST(ClientInitialReader, RandomInputStaysInBounds) {
    std::mt19937 rng(1214);
    const bytes seed = sample_body();
    for (int round = 0; round < 4000; ++round) {
        bytes b;
        if (round % 2) {
            b.resize(rng() % 96);
            for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        } else {
            b = seed;
            for (int e = 0; e < 3; ++e) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            b.resize(rng() % (b.size() + 1));
        }
        const auto copy = exact_copy(b);
        const uint8_t* begin = copy.get();
        read_client_initial(begin, b.size(), [&](uint32_t, byte_reader data) {
            EXPECT_GE(data.data(), begin);
            EXPECT_LE(data.data() + data.left(), begin + b.size());
            uint32_t name_type;
            std::string_view name;
            if (read_server_name(data, name_type, name)) {
                EXPECT_LE(reinterpret_cast<const uint8_t*>(name.data()) + name.size(), begin + b.size());
            }
            return true;
        });
    }
}

}  // namespace
