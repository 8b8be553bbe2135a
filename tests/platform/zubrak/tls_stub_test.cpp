/*
 * Checks the TLS stub's handshake messages byte by byte, the keys folded from their secrets, the
 * packet tag, and the credential, certificate and context calls. The message tests build a client
 * and a server `side` and pass `written` from one to the other: client's first message, server's
 * 40-byte initial message, server's handshake message, client's last message. The order matters,
 * as context and process state carry over between calls. Callbacks store what they receive in the
 * `recorded` passed as the connection, which also holds their answers.
 */
#include "platform/zubrak/tls_stub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zub_quic::tls;
using bytes = std::vector<uint8_t>;

// The protocol list as sent: length byte 10, then the ten letters of the name. These 11 bytes are
// the 0x0B in the expected messages.
const bytes alpn_wire = [] {
    bytes b{10};
    const std::string name = "QEL_SDK_v5";
    b.insert(b.end(), name.begin(), name.end());
    return b;
}();
const bytes local_tp{0xAA, 0xBB};

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The fold written out the long way: the AEAD id little-endian, then every raw byte added
// to key byte (index mod 8).
bytes fold_by_hand(uint64_t aead, const uint8_t* raw, size_t n) {
    bytes key(8);
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(aead >> (8 * i));
    for (size_t i = 0; i < n; ++i) key[i % 8] = static_cast<uint8_t>(key[i % 8] + raw[i]);
    return key;
}
bytes key_bytes(const tls_stub_packet_key* pk) { return bytes(pk->key->bytes, pk->key->bytes + 8); }

// The connection object of one side: what its callbacks received and what they are to answer. A
// test sets the two accept flags before feeding the message that triggers the callback.
struct recorded {
    bytes tp;
    bytes ticket;
    bool accept_ticket = false;
    bool accept_certificate = true;
    int certificate_calls = 0;
};

bool on_tp(void* c, uint16_t n, const uint8_t* d) {
    static_cast<recorded*>(c)->tp.assign(d, d + n);
    return true;
}
// On a server the answer decides whether early data is accepted. On a client the default false is
// no error: the ticket test expects plain 0 from the call that delivers the ticket.
bool on_ticket(void* c, uint32_t n, const uint8_t* d) {
    auto* r = static_cast<recorded*>(c);
    r->ticket.assign(d, d + n);
    return r->accept_ticket;
}
bool on_certificate(void* c, void*, void*, uint32_t, int) {
    auto* r = static_cast<recorded*>(c);
    r->certificate_calls++;
    return r->accept_certificate;
}

// The config comes back through the completion callback, which gets the address of the local
// `out`. Returning `out` right away works because the callback runs before
// tls_stub_create_security_config returns.
tls_stub_security_config* make_config(uint32_t type, uint32_t flags) {
    tls_stub_credential cred{};
    cred.type = type;
    cred.flags = flags;
    tls_stub_security_config* out = nullptr;
    const int status =
        tls_stub_create_security_config(&cred, tls_stub_callbacks{on_tp, on_ticket, on_certificate}, &out,
                                        [](const tls_stub_credential*, void* ctx, int, tls_stub_security_config* cfg) {
                                            *static_cast<tls_stub_security_config**>(ctx) = cfg;
                                        });
    EXPECT_EQ(status, tls_stub_success);
    return out;
}

// One side of a handshake with its own output buffer and processing state.
struct side {
    // The `flags` argument counts for clients alone; a server gets an own-type credential without
    // flags. The none type used for clients is refused when no flag is set, as the config table
    // below shows.
    side(bool server, recorded* rec, const char* name = nullptr, const bytes& ticket = {}, uint32_t flags = 0) {
        config = make_config(server ? tls_stub_credential_type_own : tls_stub_credential_type_none,
                             server ? 0 : (tls_stub_flag_client | tls_stub_flag_no_validation | flags));
        tls_stub_context_config cc{};
        cc.is_server = server;
        cc.security_config = config;
        cc.alpn = alpn_wire.data();
        cc.alpn_length = static_cast<uint16_t>(alpn_wire.size());
        cc.tp_extension_type = tls_stub_tp_extension_v1;
        cc.server_name = name;
        cc.resumption_ticket = ticket.empty() ? nullptr : ticket.data();
        cc.resumption_ticket_length = static_cast<uint32_t>(ticket.size());
        cc.local_tp = local_tp.data();
        cc.local_tp_length = static_cast<uint32_t>(local_tp.size());
        // The callbacks cast this pointer back to `recorded`, so the record has to live as long as
        // the side is fed; the tests declare it before the side.
        cc.connection = rec;
        EXPECT_EQ(tls_stub_create_context(cc, &ctx), tls_stub_success);
        out.resize(4096);
        // The state points into `out`, which must keep its size from here on, as a reallocation
        // would leave the pointer dangling.
        state.buffer = out.data();
        state.buffer_alloc_length = static_cast<uint32_t>(out.size());
    }
    // A side owns its keys, context and config, so it must not be copied, or they would be freed
    // twice. The config goes last because the context was created with a pointer to it and may
    // still hold it.
    ~side() {
        tls_stub_clear_keys(state);
        tls_stub_free_context(ctx);
        tls_stub_delete_security_config(config);
    }
    // Feeds bytes; returns the flags, leaves the new output in `written`.
    uint32_t feed(const bytes& in, uint32_t* taken = nullptr) {
        // Resetting the length makes each call write from the start of `out`, so `written` holds
        // this call's output alone. The level offsets in the state keep counting over calls: after
        // the full handshake the client's 1-RTT offset is 81 + 8 = 89.
        state.buffer_length = 0;
        // Goes in as the number of bytes offered and comes back as the number taken. An empty
        // input on a new client starts the handshake.
        uint32_t n = static_cast<uint32_t>(in.size());
        const uint32_t flags = tls_stub_process_data(ctx, tls_stub_data_crypto, in.data(), &n, state);
        if (taken) *taken = n;
        written.assign(out.begin(), out.begin() + state.buffer_length);
        return flags;
    }
    tls_stub_security_config* config = nullptr;
    tls_stub_context* ctx = nullptr;
    tls_stub_process_state state;
    bytes out;
    bytes written;
};

// The 77 bytes are 2 version + 32 random + 1 session id + 2 cipher suites + 2 compression + 2
// extension length + 36 extensions. The 36 are 13 for the server name, 17 for the protocols and 6
// for the transport parameters, each with its 4-byte type and length.
TEST(TlsStubMessages, ClientInitialIsByteExact) {
    recorded rec;
    side client(false, &rec, "host");
    ASSERT_EQ(client.feed({}), tls_stub_result_data);
    const bytes expected = cat({
        {0x01, 0x00, 0x00, 0x4D},  // type 1, 77 bytes follow
        {0x03, 0x02},
        bytes(32, 0),
        {0x00},  // version, zero random, no session id
        {0x00, 0x00},
        {0x01, 0x00},  // no cipher suites, one null compression
        {0x00, 0x24},  // 36 bytes of extensions
        {0x00, 0x00, 0x00, 0x09, 0x00, 0x07, 0x00, 0x00, 0x04},
        text("host"),
        {0x00, 0x10, 0x00, 0x0D, 0x00, 0x0B},
        alpn_wire,
        {0x00, 0x39, 0x00, 0x02},
        local_tp,
    });
    EXPECT_EQ(client.written, expected);
    EXPECT_EQ(client.state.buffer_total_length, expected.size());
    EXPECT_EQ(client.state.write_keys[tls_stub_level_0rtt], nullptr);
}

// Without a name its extension falls away entirely, and the ticket goes between protocols and
// transport parameters: 17 + 7 + 6 = 30 = 0x1E bytes of extensions, and 2 + 32 + 5 + 2 + 30 = 71 =
// 0x47 for the body. The ticket alone moves the client's write level to 0-RTT, before the server
// has answered.
TEST(TlsStubMessages, ClientInitialWithoutNameAndWithTicket) {
    recorded rec;
    const bytes ticket{0x11, 0x22, 0x33};
    side client(false, &rec, nullptr, ticket);
    ASSERT_EQ(client.feed({}), tls_stub_result_data);
    const bytes expected = cat({
        {0x01, 0x00, 0x00, 0x47},
        {0x03, 0x02},
        bytes(32, 0),
        {0x00, 0x00, 0x00, 0x01, 0x00},
        {0x00, 0x1E},
        {0x00, 0x10, 0x00, 0x0D, 0x00, 0x0B},
        alpn_wire,
        {0x00, 0x23, 0x00, 0x03},
        ticket,
        {0x00, 0x39, 0x00, 0x02},
        local_tp,
    });
    EXPECT_EQ(client.written, expected);
    EXPECT_EQ(client.state.write_key, tls_stub_level_0rtt);
    ASSERT_NE(client.state.write_keys[tls_stub_level_0rtt], nullptr);
    const bytes zero(32, 0);
    EXPECT_EQ(key_bytes(client.state.write_keys[tls_stub_level_0rtt]), fold_by_hand(1, zero.data(), 32));
}

// Compares output, offsets and folded keys after each step. The server's 106 bytes are a 40-byte
// initial and a 66-byte handshake message, whose length 0x3E is 32 secret + 2 certificate length +
// 2 extension length + 3 chain + 23 extensions = 62.
TEST(TlsStubMessages, FullHandshakeIsByteExactAndKeysMatch) {
    recorded client_rec, server_rec;
    side client(false, &client_rec, "host");
    side server(true, &server_rec);
    ASSERT_EQ(client.feed({}), tls_stub_result_data);
    const bytes first = client.written;

    uint32_t taken = 0;
    ASSERT_EQ(server.feed(first, &taken),
              tls_stub_result_read_key_updated | tls_stub_result_write_key_updated | tls_stub_result_data);
    EXPECT_EQ(taken, first.size());
    EXPECT_EQ(server.ctx->server_name, "host");
    ASSERT_EQ(server.written.size(), 40u + 66u);
    const bytes initial(server.written.begin(), server.written.begin() + 40);
    const bytes handshake(server.written.begin() + 40, server.written.end());
    // The secrets are cut out of the output under test, so the two comparisons below check the
    // bytes around them; the key comparisons then check that the keys come from these same
    // secrets.
    const bytes hs_secret(initial.begin() + 5, initial.begin() + 37);
    const bytes one_rtt_secret(handshake.begin() + 4, handshake.begin() + 36);
    EXPECT_EQ(initial, cat({{0x03, 0x00, 0x00, 0x24, 0x00}, hs_secret, {0, 0, 0}}));
    EXPECT_EQ(handshake, cat({
                             {0x04, 0x00, 0x00, 0x3E},
                             one_rtt_secret,
                             {0x03, 0x00},        // certificate length 3, little-endian
                             {0x17, 0x00},        // 23 bytes of extensions, little-endian
                             {0x00, 0x00, 0x00},  // the certificate chain
                             {0x00, 0x10, 0x00, 0x0D, 0x00, 0x0B},
                             alpn_wire,
                             {0x00, 0x39, 0x00, 0x02},
                             local_tp,
                         }));
    EXPECT_EQ(server.state.buffer_offset_handshake, 40u);
    EXPECT_EQ(server.state.buffer_offset_1rtt, 106u);
    EXPECT_EQ(server.state.buffer_total_length, 106u);
    EXPECT_EQ(server.state.write_key, tls_stub_level_1rtt);
    // Write and read levels differ here: the server can already send at 1-RTT, but its 1-RTT read
    // key is installed when the client's last message arrives.
    EXPECT_EQ(server.state.read_key, tls_stub_level_handshake);
    EXPECT_EQ(key_bytes(server.state.write_keys[2]), fold_by_hand(1, hs_secret.data(), 32));
    EXPECT_EQ(key_bytes(server.state.read_keys[2]), fold_by_hand(1, hs_secret.data(), 32));
    EXPECT_EQ(key_bytes(server.state.write_keys[3]), fold_by_hand(1, one_rtt_secret.data(), 32));
    EXPECT_EQ(server.state.read_keys[3], nullptr);

    ASSERT_EQ(client.feed(initial), tls_stub_result_read_key_updated | tls_stub_result_write_key_updated);
    EXPECT_EQ(client.state.buffer_offset_handshake, first.size());
    EXPECT_EQ(key_bytes(client.state.read_keys[2]), key_bytes(server.state.write_keys[2]));

    // This one message finishes the client: it settles the protocol, hands over the transport
    // parameters, updates both keys and draws the client's eight-byte last message.
    ASSERT_EQ(client.feed(handshake), tls_stub_result_handshake_complete | tls_stub_result_data |
                                          tls_stub_result_read_key_updated | tls_stub_result_write_key_updated);
    EXPECT_EQ(client.written, (bytes{0x02, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(client.state.handshake_complete);
    ASSERT_NE(client.state.negotiated_alpn, nullptr);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(client.state.negotiated_alpn + 1), client.state.negotiated_alpn[0]),
        "QEL_SDK_v5");
    EXPECT_EQ(client_rec.tp, local_tp);
    EXPECT_EQ(client.state.buffer_offset_1rtt, first.size() + 8);
    EXPECT_EQ(key_bytes(client.state.write_keys[3]), key_bytes(server.state.write_keys[3]));

    ASSERT_EQ(server.feed(client.written), tls_stub_result_handshake_complete | tls_stub_result_read_key_updated);
    EXPECT_TRUE(server.state.handshake_complete);
    // The finished context has let go of the config, which the side still holds and deletes
    // itself.
    EXPECT_EQ(server.ctx->security_config, nullptr);
    EXPECT_EQ(key_bytes(server.state.read_keys[3]), key_bytes(client.state.write_keys[3]));

    // After its handshake message a server takes only the client's handshake message.
    EXPECT_EQ(server.feed(first), tls_stub_result_error);
}

// The server's on_ticket answer travels in byte 4 of its initial message, the first after the
// header: 2 for accepted, 0 for refused. The client takes its early-data flag and session_resumed
// from that message, before the handshake message is fed. The ticket reaches the callback either
// way.
TEST(TlsStubMessages, TicketAcceptedOrRefused) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        recorded client_rec, server_rec;
        server_rec.accept_ticket = accept;
        const bytes ticket{9, 8, 7};
        side client(false, &client_rec, nullptr, ticket);
        side server(true, &server_rec);
        client.feed({});
        const uint32_t flags = server.feed(client.written);
        EXPECT_EQ((flags & tls_stub_result_early_data_accept) != 0, accept);
        EXPECT_EQ(server_rec.ticket, ticket);
        EXPECT_EQ(server.written[4], accept ? 0x02 : 0x00);
        EXPECT_EQ(server.state.early_data_state, accept ? tls_stub_early_data_accepted : tls_stub_early_data_rejected);
        const bytes initial(server.written.begin(), server.written.begin() + 40);
        const uint32_t client_flags = client.feed(initial);
        EXPECT_EQ(client_flags & (tls_stub_result_early_data_accept | tls_stub_result_early_data_reject),
                  accept ? tls_stub_result_early_data_accept : tls_stub_result_early_data_reject);
        EXPECT_EQ(client.state.session_resumed, accept);
    }
}

// Runs a whole handshake first, then has the server send a ticket. feed() passes crypto data, so
// the sending call is made directly with tls_stub_data_ticket and the buffer length is reset by
// hand.
TEST(TlsStubMessages, ServerSendsAndClientReceivesTicket) {
    recorded client_rec, server_rec;
    side client(false, &client_rec);
    side server(true, &server_rec);
    client.feed({});
    server.feed(client.written);
    const bytes from_server = server.written;
    client.feed(bytes(from_server.begin(), from_server.begin() + 40));
    client.feed(bytes(from_server.begin() + 40, from_server.end()));
    server.feed(client.written);

    const bytes ticket{1, 2, 3, 4};
    server.state.buffer_length = 0;
    uint32_t n = 4;
    ASSERT_EQ(tls_stub_process_data(server.ctx, tls_stub_data_ticket, ticket.data(), &n, server.state),
              tls_stub_result_data);
    const bytes message(server.out.begin(), server.out.begin() + server.state.buffer_length);
    EXPECT_EQ(message, (bytes{5, 0, 0, 4, 1, 2, 3, 4}));
    EXPECT_EQ(server.ctx->state, 5u);
    EXPECT_EQ(client.feed(message), 0u);
    EXPECT_EQ(client_rec.ticket, ticket);

    // No room for the ticket and its header.
    server.state.buffer_alloc_length = server.state.buffer_length + 7;
    // The buffer holds 8 bytes and its limit is now 15, while another ticket message needs 8 more,
    // one too many.
    n = 4;
    EXPECT_EQ(tls_stub_process_data(server.ctx, tls_stub_data_ticket, ticket.data(), &n, server.state),
              tls_stub_result_error);
}

// The handshake message is offered as its first 33 bytes, then as 3 bytes, less than the 4-byte
// header. Both return no flags and take nothing, which means wait, not failure: the message has to
// be offered again from its start.
TEST(TlsStubMessages, SplitMessageIsTakenOnlyWhole) {
    recorded client_rec, server_rec;
    side client(false, &client_rec);
    side server(true, &server_rec);
    client.feed({});
    server.feed(client.written);
    const bytes initial(server.written.begin(), server.written.begin() + 40);
    const bytes handshake(server.written.begin() + 40, server.written.end());
    client.feed(initial);
    uint32_t taken = 99;
    EXPECT_EQ(client.feed(bytes(handshake.begin(), handshake.begin() + handshake.size() / 2), &taken), 0u);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(client.feed(bytes(handshake.begin(), handshake.begin() + 3), &taken), 0u);
    EXPECT_EQ(taken, 0u);
    EXPECT_NE(client.feed(handshake, &taken) & tls_stub_result_handshake_complete, 0u);
    EXPECT_EQ(taken, handshake.size());
}

TEST(TlsStubMessages, ForeignProtocolAndBadCertificateAreErrors) {
    recorded client_rec, server_rec;
    side client(false, &client_rec);
    side server(true, &server_rec);
    client.feed({});
    server.feed(client.written);
    bytes initial(server.written.begin(), server.written.begin() + 40);
    bytes handshake(server.written.begin() + 40, server.written.end());
    client.feed(initial);
    bytes other = handshake;
    // Skips 4 header bytes, 36 bytes of secret and two lengths, the 3-byte chain, then 7 bytes of
    // extension header, list length and name length, which gives index 50.
    other[4 + 36 + 3 + 7] = 'X';  // first letter of the protocol name
    uint32_t taken = 1;
    EXPECT_EQ(client.feed(other, &taken), tls_stub_result_error);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(client.state.negotiated_alpn, nullptr);

    // A client that validates and asks its application, which refuses: alert 42.
    recorded strict_rec;
    strict_rec.accept_certificate = false;
    side strict(false, &strict_rec);
    // make_config gets the no-validation flag from every client side, so the flags are replaced in
    // the finished config. This takes effect because they are looked up there after the context
    // was created.
    strict.config->credential_flags = tls_stub_flag_client | tls_stub_flag_indicate_certificate;
    strict.feed({});
    strict.feed(initial);
    EXPECT_EQ(strict.feed(handshake), tls_stub_result_error);
    EXPECT_EQ(strict.state.alert_code, 42);
    EXPECT_EQ(strict_rec.certificate_calls, 1);
}

// The two extra bytes sit inside the message, after the extensions: the length in the header goes
// from 62 to 64 while the extension length stays 23. Raising the low byte is enough, as the sum
// does not overflow it.
TEST(TlsStubMessages, ExtraBytesAfterExtensionsAreIgnored) {
    recorded client_rec, server_rec;
    side client(false, &client_rec);
    side server(true, &server_rec);
    client.feed({});
    server.feed(client.written);
    client.feed(bytes(server.written.begin(), server.written.begin() + 40));
    bytes handshake(server.written.begin() + 40, server.written.end());
    handshake.insert(handshake.end(), {0xEE, 0xEE});
    handshake[3] = static_cast<uint8_t>(handshake[3] + 2);
    EXPECT_NE(client.feed(handshake) & tls_stub_result_handshake_complete, 0u);
}

// The client's first message cut short, each time with a header that claims exactly the bytes
// that follow and in a buffer of exactly that size: every cut is refused and takes no bytes,
// also where the last byte is a length that points far past the end.
TEST(TlsStubMessages, ShortClientInitialIsRefused) {
    recorded rec;
    side client(false, &rec, "host");
    client.feed({});
    const bytes first = client.written;
    // Positions from the start of the message, header included: 38, 39, 41 and 43. The empty
    // session id and cipher suite list take up no more than their length fields.
    const size_t session_id = 4 + 34, cipher_suites = session_id + 1, compression = cipher_suites + 2,
                 extensions = compression + 2;
    // Positions in `edits` include the 4-byte header, `body` does not. The rewritten length makes
    // the message look complete; with the old one it would count as still arriving, as in the
    // split-message test.
    auto cut = [&](size_t body, std::initializer_list<std::pair<size_t, uint8_t>> edits) {
        bytes msg(first.begin(), first.begin() + 4 + body);
        msg[1] = static_cast<uint8_t>(body >> 16);
        msg[2] = static_cast<uint8_t>(body >> 8);
        msg[3] = static_cast<uint8_t>(body);
        for (const auto& [at, value] : edits) msg[at] = value;
        return msg;
    };
    std::vector<bytes> cases;
    // The first message is 81 bytes long, so the bodies run from 0 to 76 bytes, which is 77 cuts;
    // the whole body of 77 is left out.
    for (size_t body = 0; body + 4 < first.size(); ++body) cases.push_back(cut(body, {}));
    cases.push_back(cut(35, {{session_id, 0xFF}}));
    cases.push_back(cut(37, {{cipher_suites, 0xFF}, {cipher_suites + 1, 0xFF}}));
    cases.push_back(cut(38, {{compression, 0xFF}}));
    cases.push_back(cut(41, {{extensions, 0xFF}, {extensions + 1, 0xFF}}));
    // A list length of 4 covers exactly the type and length of the first extension, so the list
    // itself fits and the 0xFFFF inside it is what has to be refused.
    cases.push_back(cut(45, {{extensions, 0}, {extensions + 1, 4}, {extensions + 4, 0xFF}, {extensions + 5, 0xFF}}));
    for (const bytes& msg : cases) {
        SCOPED_TRACE(msg.size());
        recorded server_rec;
        side server(true, &server_rec);
        // A heap block of the exact size lets a memory checker such as AddressSanitizer catch a
        // read one byte past the message. A vector could have spare room there.
        auto* exact = new uint8_t[msg.size()];
        std::memcpy(exact, msg.data(), msg.size());
        uint32_t taken = static_cast<uint32_t>(msg.size());
        const uint32_t flags = tls_stub_process_data(server.ctx, tls_stub_data_crypto, exact, &taken, server.state);
        delete[] exact;
        EXPECT_EQ(flags, tls_stub_result_error);
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(server.state.buffer_length, 0u);
    }
}

// Id 0 gets 16 raw bytes, so key byte i is i + (i + 8), from 0 + 8 = 8 to 7 + 15 = 22. With 32
// bytes of 0xFF each key byte gets four of them, 4 * 255 = 1020, which is 0xFC modulo 256, and the
// id is added to byte 0: 0xFD for id 1, 0xFE for id 2.
TEST(TlsStubKeys, FoldMatchesHandComputedValues) {
    uint8_t raw16[16];
    for (int i = 0; i < 16; ++i) raw16[i] = static_cast<uint8_t>(i);
    tls_stub_key* key = nullptr;
    ASSERT_EQ(tls_stub_create_key(0, raw16, &key), tls_stub_success);
    EXPECT_EQ(bytes(key->bytes, key->bytes + 8), (bytes{8, 10, 12, 14, 16, 18, 20, 22}));
    tls_stub_free_key(key);

    uint8_t raw32[32];
    std::memset(raw32, 0xFF, sizeof raw32);
    ASSERT_EQ(tls_stub_create_key(1, raw32, &key), tls_stub_success);
    EXPECT_EQ(bytes(key->bytes, key->bytes + 8), (bytes{0xFD, 0xFC, 0xFC, 0xFC, 0xFC, 0xFC, 0xFC, 0xFC}));
    tls_stub_free_key(key);
    ASSERT_EQ(tls_stub_create_key(2, raw32, &key), tls_stub_success);
    EXPECT_EQ(key->bytes[0], 0xFE);
    tls_stub_free_key(key);
    EXPECT_EQ(tls_stub_create_key(3, raw32, &key), tls_stub_invalid_parameter);
}

// Salt and connection id are laid into 32 bytes and folded with AEAD id 1. Key byte 0 is 1 + (0 +
// 1) + 8 + 16 + 1 = 27, and key byte 4 is 4 + 12 + 1 + 1 = 18.
TEST(TlsStubKeys, InitialKeysWrapLongConnectionIds) {
    uint8_t salt[20];
    for (int i = 0; i < 20; ++i) salt[i] = static_cast<uint8_t>(i);
    const uint8_t cid[14] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    tls_stub_packet_key *client_read = nullptr, *client_write = nullptr, *server_read = nullptr;
    ASSERT_EQ(tls_stub_create_initial_keys(false, salt, 14, cid, &client_read, &client_write), tls_stub_success);
    ASSERT_EQ(tls_stub_create_initial_keys(true, salt, 14, cid, &server_read, nullptr), tls_stub_success);
    // Buffer: salt, twelve 1s at 20..31, the last two id bytes added onto bytes 0 and 1.
    EXPECT_EQ(key_bytes(client_read), (bytes{27, 29, 31, 34, 18, 20, 22, 24}));
    // Both directions and both roles get the same key bytes, so what one side writes the other can
    // check.
    EXPECT_EQ(key_bytes(client_write), key_bytes(client_read));
    EXPECT_EQ(key_bytes(server_read), key_bytes(client_write));
    EXPECT_EQ(client_read->level, tls_stub_level_initial);
    tls_stub_free_packet_key(client_read);
    tls_stub_free_packet_key(client_write);
    tls_stub_free_packet_key(server_read);
}

// The update adds 1 to the first byte of the secret kept in the old key, 0xF0 to 0xF1, and folds
// the new key from the changed secret. The local copy gets the same change before the comparison.
// A handshake key and null are refused.
TEST(TlsStubKeys, KeyUpdateRaisesFirstSecretByte) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0xF0 + i);
    tls_stub_packet_key* old_key = tls_stub_create_packet_key(tls_stub_level_1rtt, secret);
    tls_stub_packet_key* new_key = nullptr;
    ASSERT_EQ(tls_stub_update_packet_key(old_key, &new_key), tls_stub_success);
    EXPECT_EQ(old_key->traffic_secret.secret[0], 0xF1);
    secret[0] = 0xF1;
    EXPECT_EQ(key_bytes(new_key), fold_by_hand(1, secret, 32));
    EXPECT_EQ(new_key->level, tls_stub_level_1rtt);
    tls_stub_free_packet_key(new_key);

    tls_stub_packet_key* handshake_key = tls_stub_create_packet_key(tls_stub_level_handshake, secret);
    EXPECT_EQ(tls_stub_update_packet_key(handshake_key, &new_key), tls_stub_invalid_state);
    EXPECT_EQ(tls_stub_update_packet_key(nullptr, &new_key), tls_stub_invalid_state);
    tls_stub_free_packet_key(handshake_key);
    tls_stub_free_packet_key(old_key);
}

// Lengths passed to encrypt and decrypt include the 16-byte tag, so 40 bytes are 24 of payload and
// a tag. The tag is the 8 folded key bytes followed by 8 zeros, and the payload stays as it was.
// Another key expects another tag, and 15 bytes cannot hold one, so both are refused.
TEST(TlsStubKeys, ProtectionWritesAndChecksTheTagOnly) {
    uint8_t secret[32] = {5};
    tls_stub_packet_key* pk = tls_stub_create_packet_key(tls_stub_level_handshake, secret);
    tls_stub_packet_key* other = tls_stub_create_packet_key(tls_stub_level_handshake, bytes(32, 6).data());
    bytes packet(40, 0xAB);
    const bytes payload(packet.begin(), packet.end() - 16);
    ASSERT_EQ(tls_stub_encrypt(pk->key, nullptr, 0, nullptr, 40, packet.data()), tls_stub_success);
    EXPECT_EQ(bytes(packet.begin(), packet.end() - 16), payload);
    EXPECT_EQ(bytes(packet.end() - 16, packet.end() - 8), key_bytes(pk));
    EXPECT_EQ(bytes(packet.end() - 8, packet.end()), bytes(8, 0));
    EXPECT_EQ(tls_stub_decrypt(pk->key, nullptr, 0, nullptr, 40, packet.data()), tls_stub_success);
    EXPECT_EQ(tls_stub_decrypt(other->key, nullptr, 0, nullptr, 40, packet.data()), tls_stub_invalid_parameter);
    EXPECT_EQ(tls_stub_decrypt(pk->key, nullptr, 0, nullptr, 15, packet.data()), tls_stub_invalid_parameter);

    uint8_t mask[32];
    std::memset(mask, 0x55, sizeof mask);
    EXPECT_EQ(tls_stub_compute_hp_mask(1, 2, packet.data(), mask), tls_stub_success);
    EXPECT_EQ(bytes(mask, mask + 32), bytes(32, 0));

    uint8_t hashed[6];
    const uint8_t in[4] = {1, 2, 3, 4};
    // The hash copies its input, cut off or padded with zeros to the output length: four bytes
    // into six, then four into two.
    EXPECT_EQ(tls_stub_compute_hash(1, in, 4, 6, hashed), tls_stub_success);
    EXPECT_EQ(bytes(hashed, hashed + 6), (bytes{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(tls_stub_compute_hash(1, in, 4, 2, hashed), tls_stub_success);
    EXPECT_EQ(bytes(hashed, hashed + 2), (bytes{1, 2}));

    tls_stub_packet_key* retry = nullptr;
    ASSERT_EQ(tls_stub_derive_packet_key(tls_stub_level_initial, &retry), tls_stub_success);
    EXPECT_EQ(key_bytes(retry), (bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    tls_stub_free_packet_key(retry);
    tls_stub_free_packet_key(pk);
    tls_stub_free_packet_key(other);
}

// Status and config go together: zero or below delivers a config through the callback, anything
// above leaves `made` null, and the delete call at the end gets that null too. Async loading needs
// a handler and answers pending once it has one.
TEST(TlsStubConfig, SecurityConfigStatuses) {
    struct row {
        uint32_t type;
        uint32_t flags;
        bool async_handler;
        int status;
    };
    const row rows[] = {
        {tls_stub_credential_type_own, tls_stub_flag_load_async, false, tls_stub_invalid_parameter},
        {tls_stub_credential_type_own, tls_stub_flag_unsupported_8, false, tls_stub_not_supported},
        {tls_stub_credential_type_own, tls_stub_flag_unsupported_20, false, tls_stub_not_supported},
        {1, tls_stub_flag_client, false, tls_stub_not_supported},
        {tls_stub_credential_type_none, 0, false, tls_stub_invalid_parameter},
        {1, 0, false, tls_stub_invalid_parameter},  // certificate type without a reference
        {tls_stub_credential_type_own, 0, false, tls_stub_success},
        {tls_stub_credential_type_none, tls_stub_flag_client | tls_stub_flag_no_validation, false, tls_stub_success},
        {tls_stub_credential_type_own, tls_stub_flag_load_async, true, tls_stub_pending},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << "/" << r.flags);
        tls_stub_credential cred{};
        cred.type = r.type;
        cred.flags = r.flags;
        if (r.async_handler) cred.async_handler = [](void*) {};
        tls_stub_security_config* made = nullptr;
        const int status = tls_stub_create_security_config(
            &cred, tls_stub_callbacks{}, &made,
            [](const tls_stub_credential*, void* ctx, int, tls_stub_security_config* c) {
                *static_cast<tls_stub_security_config**>(ctx) = c;
            });
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(made != nullptr, status <= 0);
        if (made && !(r.flags & tls_stub_flag_client)) {
            // A server config carries a chain of three zero bytes, the same three that stand
            // before the extensions in the handshake message.
            EXPECT_EQ(made->chain_length, 3);
            EXPECT_EQ(bytes(made->chain, made->chain + 3), bytes(3, 0));
        }
        tls_stub_delete_security_config(made);
    }
}

TEST(TlsStubConfig, CredentialsCertificatesAndContexts) {
    tls_stub_credential* cred = tls_stub_make_credential();
    ASSERT_NE(cred, nullptr);
    EXPECT_EQ(cred->type, tls_stub_credential_type_own);
    EXPECT_EQ(cred->flags, 0u);
    tls_stub_free_credential(cred);

    tls_stub_credential with_ref{};
    with_ref.type = 2;
    with_ref.certificate = &with_ref;
    void* handle = nullptr;
    EXPECT_EQ(tls_stub_create_certificate(&with_ref, &handle), tls_stub_success);
    EXPECT_EQ(handle, reinterpret_cast<void*>(1));
    with_ref.type = 5;
    EXPECT_EQ(tls_stub_create_certificate(&with_ref, &handle), tls_stub_invalid_parameter);

    uint8_t chain[4] = {9, 9, 9, 9};
    // Formatting needs three bytes: with room for 2 it reports 0, with 4 it reports 3. Parsing
    // reads them as a length, so {0, 0, 1} is refused for promising a byte that is absent, and two
    // bytes are too few for the length itself.
    EXPECT_EQ(tls_stub_format_certificate_chain(nullptr, 2, chain), 0u);
    EXPECT_EQ(tls_stub_format_certificate_chain(nullptr, 4, chain), 3u);
    EXPECT_TRUE(tls_stub_parse_certificate_chain(3, chain));
    const uint8_t claims_one[3] = {0, 0, 1};
    EXPECT_FALSE(tls_stub_parse_certificate_chain(3, claims_one));
    EXPECT_FALSE(tls_stub_parse_certificate_chain(2, chain));

    // The name's length has to fit 16 bits, so 65535 letters pass and 65536 are refused when the
    // context is created. The zeroed config has is_server false, hence role 'C'.
    const std::string long_name(65536, 'a');
    tls_stub_context_config cc{};
    cc.server_name = long_name.c_str();
    tls_stub_context* ctx = nullptr;
    EXPECT_EQ(tls_stub_create_context(cc, &ctx), tls_stub_invalid_parameter);
    const std::string max_name(65535, 'a');
    cc.server_name = max_name.c_str();
    ASSERT_EQ(tls_stub_create_context(cc, &ctx), tls_stub_success);
    EXPECT_EQ(tls_stub_role(ctx), 'C');
    EXPECT_TRUE(tls_stub_message_complete(ctx, nullptr, 0));
    const uint8_t partial[5] = {4, 0, 0, 2, 0};
    EXPECT_FALSE(tls_stub_message_complete(ctx, partial, 5));
    EXPECT_EQ(tls_stub_set_param(ctx, 0, 0, nullptr), tls_stub_not_supported);
    tls_stub_free_context(ctx);
}

// Random and mutated messages into fresh contexts of both roles: nothing may be read or
// written out of bounds, and anything malformed is an error that takes no bytes.
TEST(TlsStubFuzz, MutatedMessagesNeverBreakBounds) {
    recorded client_rec, server_rec;
    side client(false, &client_rec, "host");
    side server(true, &server_rec);
    client.feed({});
    const bytes first = client.written;
    server.feed(first);
    const bytes from_server = server.written;
    // One seed for each of the four handshake messages, the client's last one written out by hand.
    // The fixed generator seed below makes a failing round repeatable.
    const bytes seeds[] = {first,
                           bytes(from_server.begin(), from_server.begin() + 40),
                           bytes(from_server.begin() + 40, from_server.end()),
                           {2, 0, 0, 4, 1, 0, 0, 0}};
    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; ++round) {
        bytes msg = seeds[rng() % 4];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Replaces a byte, shortens the message, appends a byte, or plants 0xFF past the
            // header, where it can hit a length field. Several edits can pile up on one message.
            switch (rng() % 4) {
                case 0:
                    msg[rng() % msg.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    msg.resize(rng() % (msg.size() + 1));
                    break;
                case 2:
                    msg.push_back(static_cast<uint8_t>(rng()));
                    break;
                default:
                    if (msg.size() > 4) msg[4 + rng() % (msg.size() - 4)] = 0xFF;
            }
            // A message cut to nothing gets one byte back, as the next edit may take a remainder
            // by its size, and a remainder by zero is undefined.
            if (msg.empty()) msg.push_back(1);
        }
        // Each round needs new sides, since a context remembers how far its handshake has come.
        recorded r1, r2;
        side fresh_server(true, &r1);
        uint32_t taken = 0;
        const uint32_t f1 = fresh_server.feed(msg, &taken);
        if (f1 & tls_stub_result_error) {
            EXPECT_EQ(taken, 0u);
        }
        side fresh_client(false, &r2);
        // Brings the client to the point where the server's handshake message is due, so the
        // mutated bytes arrive in its place.
        fresh_client.feed({});
        fresh_client.feed(bytes(from_server.begin(), from_server.begin() + 40));
        const uint32_t f2 = fresh_client.feed(msg, &taken);
        if (f2 & tls_stub_result_error) {
            EXPECT_EQ(taken, 0u);
        }
    }
}

}  // namespace
