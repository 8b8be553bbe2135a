/*
 * Runs the handshake as a small state machine and builds the key, tag, mask and hash primitives
 * that go with it. tls_stub_process_data is the entry point: it checks that one whole message is
 * present, handle_message picks a handler by role, ctx.state and message type, and the handler
 * appends its reply to the caller's buffer and installs packet keys in tls_stub_process_state. A
 * client must start with an empty input, which writes its first message; the server then answers
 * with two messages at once, and the client's short reply completes the exchange. Functions return
 * status codes or result flags, and std::bad_alloc is caught at the entry points that build
 * vectors.
 */
#include "platform/zubrak/tls_stub.h"

#include "platform/zubrak/client_initial.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zub_quic::tls {
namespace {

constexpr uint16_t ext_ticket = 0x0023;
constexpr uint16_t signature_offered = 0x0804;
// Whole message size: 4 header bytes, 1 flag byte, 32 secret bytes and 3 zero bytes. Must match
// what server_on_client_initial builds, because the room check relies on it.
constexpr uint32_t server_initial_size = 40;
// 4 header bytes plus the 4-byte body that client_on_server_handshake writes.
constexpr uint32_t client_handshake_size = 8;
// tls_stub_context::state defaults to 0, so this value has to stay equal to that default.
constexpr uint32_t state_start = 0;
constexpr uint32_t state_client_initial_sent = 1;
constexpr uint32_t state_client_handshake_sent = 2;
constexpr uint32_t state_server_handshake_sent = 4;
constexpr uint32_t state_server_ticket_sent = 5;

// Writes the high byte first and keeps only the low 16 bits of v; 0x0123 becomes 01 23.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// A message: u8 type, u24 length of the body, the body.
std::vector<uint8_t> framed(uint8_t type, const std::vector<uint8_t>& body) {
    // The length excludes the 4 header bytes, so a 102-byte body gives a 106-byte message with
    // length bytes 00 00 66. Only 24 bits of the size are stored, so a body must stay below 2^24
    // bytes.
    std::vector<uint8_t> msg(4 + body.size());
    const auto n = static_cast<uint32_t>(body.size());
    msg[0] = type;
    msg[1] = static_cast<uint8_t>(n >> 16);
    msg[2] = static_cast<uint8_t>(n >> 8);
    msg[3] = static_cast<uint8_t>(n);
    std::copy(body.begin(), body.end(), msg.begin() + 4);
    return msg;
}
// Reads exactly three bytes, so callers check the available length first. For a message they pass
// msg + 1 to skip the type byte.
uint32_t get24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

// The slot owns its key: the old one is freed before the new pointer is stored. Null is fine on
// either side, but passing the key already in the slot would leave it pointing at freed memory.
void replace_key(tls_stub_packet_key*& slot, tls_stub_packet_key* key) {
    tls_stub_free_packet_key(slot);
    slot = key;
}

// Appends a finished message to the caller's output buffer; false when it does not fit.
bool append(tls_stub_process_state& state, const std::vector<uint8_t>& message) {
    // The test on buffer_length comes before the subtraction, since an unsigned difference would
    // wrap to a huge value if the length were past the allocation.
    if (state.buffer == nullptr || state.buffer_length > state.buffer_alloc_length ||
        message.size() > state.buffer_alloc_length - state.buffer_length)
        return false;
    std::memcpy(state.buffer + state.buffer_length, message.data(), message.size());
    // Both counters advance together here. The handlers copy buffer_total_length into the offset
    // fields to mark where the bytes of the next key level begin.
    state.buffer_length += static_cast<uint32_t>(message.size());
    state.buffer_total_length += static_cast<uint32_t>(message.size());
    return true;
}

// Free bytes left in the output buffer. A missing buffer or an inconsistent length counts as no
// room, so callers need only one comparison.
uint32_t room(const tls_stub_process_state& state) {
    if (state.buffer == nullptr || state.buffer_length > state.buffer_alloc_length) return 0;
    return state.buffer_alloc_length - state.buffer_length;
}

std::vector<uint8_t> client_initial_message(const tls_stub_context& ctx) {
    std::vector<uint8_t> ext;
    if (!ctx.server_name.empty()) {
        const uint32_t n = static_cast<uint32_t>(ctx.server_name.size());
        put16(ext, tls_stub_ext_server_name);
        // The lengths nest: the inner list holds a type byte, a u16 length and the name (n + 3),
        // and the extension adds the u16 list length (n + 5). A 9-byte name gives 14, 12 and 9.
        put16(ext, n + 5);
        put16(ext, n + 3);
        ext.push_back(0);
        put16(ext, n);
        ext.insert(ext.end(), ctx.server_name.begin(), ctx.server_name.end());
    }
    put16(ext, tls_stub_ext_alpn);
    // The list already carries its per-name length bytes, so only the u16 list length is added.
    // match_alpn later searches this same list for the server's choice.
    put16(ext, static_cast<uint32_t>(ctx.alpn.size()) + 2);
    put16(ext, static_cast<uint32_t>(ctx.alpn.size()));
    ext.insert(ext.end(), ctx.alpn.begin(), ctx.alpn.end());
    if (!ctx.resumption_ticket.empty()) {
        put16(ext, ext_ticket);
        put16(ext, static_cast<uint32_t>(ctx.resumption_ticket.size()));
        ext.insert(ext.end(), ctx.resumption_ticket.begin(), ctx.resumption_ticket.end());
    }
    put16(ext, ctx.tp_extension_type);
    put16(ext, static_cast<uint32_t>(ctx.local_tp.size()));
    ext.insert(ext.end(), ctx.local_tp.begin(), ctx.local_tp.end());

    // The fixed part of the body takes 2 + 32 + 1 + 2 + 2 + 2 = 41 bytes, the last two being the
    // length of the extensions that follow.
    std::vector<uint8_t> body{0x03, 0x02};
    body.resize(body.size() + 32, 0);  // the "random" stays zero
    body.push_back(0);                 // session id length
    put16(body, 0);                    // cipher suites length
    body.push_back(1);                 // one compression method
    body.push_back(0);
    put16(body, static_cast<uint32_t>(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());

    return framed(tls_stub_message_client_initial, body);
}

// Builds the body that client_on_server_handshake takes apart: secret, chain length, extension
// length, chain, extensions. A non-empty alpn list must really contain the number of name bytes
// its first byte announces.
std::vector<uint8_t> server_handshake_message(const tls_stub_context& ctx, const uint8_t secret[32]) {
    // The context's list on a server holds exactly the negotiated protocol: u8 v + v bytes.
    const uint32_t v = ctx.alpn.empty() ? 0 : ctx.alpn[0];
    const uint32_t p = static_cast<uint32_t>(ctx.local_tp.size());
    const uint32_t c = ctx.security_config ? ctx.security_config->chain_length : 0;
    // The ALPN extension takes 7 + v bytes and the transport parameters 4 + p, hence 11. With v =
    // 2 and p = 50, e is 63; a 3-byte chain then makes the body 36 + 3 + 63 = 102 bytes.
    const uint32_t e = v + p + 11;
    std::vector<uint8_t> msg(secret, secret + 32);
    // These two lengths go low byte first, so put16 can't be used for them; the client reads them
    // back in the same order.
    msg.push_back(static_cast<uint8_t>(c));
    msg.push_back(static_cast<uint8_t>(c >> 8));
    msg.push_back(static_cast<uint8_t>(e));
    msg.push_back(static_cast<uint8_t>(e >> 8));
    if (c) msg.insert(msg.end(), ctx.security_config->chain, ctx.security_config->chain + c);
    put16(msg, tls_stub_ext_alpn);
    put16(msg, v + 3);
    put16(msg, v + 1);
    msg.push_back(static_cast<uint8_t>(v));
    if (v) msg.insert(msg.end(), ctx.alpn.begin() + 1, ctx.alpn.begin() + 1 + v);
    put16(msg, ctx.tp_extension_type);
    put16(msg, p);
    msg.insert(msg.end(), ctx.local_tp.begin(), ctx.local_tp.end());
    return framed(tls_stub_message_server_handshake, msg);  // 36 + c + e bytes of body
}

// Computes the size of server_handshake_message without building it, so room can be checked before
// keys are installed. A change to that layout must be made here too: v = 2, p = 50 and c = 3 give
// 106 in both places.
uint32_t server_handshake_size(const tls_stub_context& ctx) {
    const uint32_t v = ctx.alpn.empty() ? 0 : ctx.alpn[0];
    const uint32_t c = ctx.security_config ? ctx.security_config->chain_length : 0;
    return 4 + 36 + c + v + static_cast<uint32_t>(ctx.local_tp.size()) + 11;
}

// Answers the client's first message with both server messages in one call. Keys are installed
// along the way: handshake keys for both directions, but for 1-RTT only the write key, since the
// read key waits for the client's reply. ctx.state moves on only at the very end, so an error
// return leaves it at state_start.
uint32_t server_on_client_initial(tls_stub_context& ctx, const uint8_t* body, uint32_t body_length,
                                  tls_stub_process_state& state) {
    const bool walked = read_client_initial(body, body_length, [&](uint32_t type, byte_reader data) {
        if (type == tls_stub_ext_server_name) {
            uint32_t name_type;
            std::string_view name;
            if (!read_server_name(data, name_type, name) || name_type != 0) return false;
            ctx.server_name.assign(name);
        } else if (type == ext_ticket) {
            ctx.resumption = true;
            const auto n = static_cast<uint32_t>(data.left());
            // A ticket is accepted only if a callback exists and returns true for it. Without a
            // security config or callback the ticket is rejected, but the handshake carries on
            // without early data.
            const bool accepted = ctx.security_config && ctx.security_config->callbacks.resumption_ticket &&
                                  ctx.security_config->callbacks.resumption_ticket(ctx.connection, n, data.data());
            state.early_data_state = accepted ? tls_stub_early_data_accepted : tls_stub_early_data_rejected;
            state.session_resumed = accepted;
        }
        return true;
    });
    if (!walked) return tls_stub_result_error;

    if (room(state) < server_initial_size) return tls_stub_result_error;
    uint16_t signature = 0;
    tls_stub_select_signature(nullptr, &signature_offered, 1, &signature);

    uint8_t handshake_secret[32];
    tls_stub_random(handshake_secret, sizeof handshake_secret);
    // The body length 36 is 1 flag byte + 32 secret bytes + 3 zeros. client_on_server_initial
    // reads bit 0x02 of the flag byte as acceptance of the resumed session, and the secret from
    // the byte after it.
    std::vector<uint8_t> initial{tls_stub_message_server_initial, 0, 0, 36};
    initial.push_back(state.early_data_state == tls_stub_early_data_accepted ? 0x02 : 0x00);
    initial.insert(initial.end(), handshake_secret, handshake_secret + 32);
    initial.insert(initial.end(), 3, 0);
    // Output starts again from the front of the buffer, so the offsets below count from the first
    // server byte: the handshake level starts at 40 and, with a 106-byte second message, 1-RTT
    // starts at 146.
    state.buffer_length = 0;
    state.buffer_total_length = 0;
    append(state, initial);
    state.buffer_offset_handshake = state.buffer_total_length;

    if (room(state) < server_handshake_size(ctx)) return tls_stub_result_error;
    uint32_t flags = tls_stub_result_read_key_updated | tls_stub_result_write_key_updated | tls_stub_result_data;
    if (state.early_data_state == tls_stub_early_data_accepted) {
        flags |= tls_stub_result_early_data_accept;
        // The client makes its 0-RTT write key with the same call and level, so the two keys match
        // without any extra exchange.
        tls_stub_packet_key* early = nullptr;
        tls_stub_derive_packet_key(tls_stub_level_0rtt, &early);
        replace_key(state.read_keys[tls_stub_level_0rtt], early);
    }
    state.read_key = tls_stub_level_handshake;
    state.write_key = tls_stub_level_handshake;
    // Read and write keys come from one secret, as they do on the client, so each side can open
    // what the other seals.
    replace_key(state.read_keys[tls_stub_level_handshake],
                tls_stub_create_packet_key(tls_stub_level_handshake, handshake_secret));
    replace_key(state.write_keys[tls_stub_level_handshake],
                tls_stub_create_packet_key(tls_stub_level_handshake, handshake_secret));

    uint8_t one_rtt_secret[32];
    tls_stub_random(one_rtt_secret, sizeof one_rtt_secret);
    append(state, server_handshake_message(ctx, one_rtt_secret));
    state.buffer_offset_1rtt = state.buffer_total_length;
    // Overrides the handshake level set above, so the caller sees write level 1-RTT and read level
    // handshake. The handshake write key stays in its slot for the bytes between the two offsets.
    state.write_key = tls_stub_level_1rtt;
    replace_key(state.write_keys[tls_stub_level_1rtt], tls_stub_create_packet_key(tls_stub_level_1rtt, one_rtt_secret));
    ctx.state = state_server_handshake_sent;
    return flags;
}

// Takes the handshake secret and the early-data verdict from the server's first message. It leaves
// ctx.state alone, because handle_message expects the server's second message in
// state_client_initial_sent as well.
uint32_t client_on_server_initial(tls_stub_context& ctx, const uint8_t* body, uint32_t body_length,
                                  tls_stub_process_state& state) {
    // One flag byte plus the 32-byte secret; the trailing bytes aren't needed.
    if (body_length < 33) return tls_stub_result_error;
    uint32_t flags = tls_stub_result_read_key_updated | tls_stub_result_write_key_updated;
    // The flag byte matters only to a client that offered a ticket. Otherwise session_resumed and
    // early_data_state keep the values they had.
    if (ctx.resumption) {
        state.session_resumed = (body[0] & 0x02) != 0;
        state.early_data_state = state.session_resumed ? tls_stub_early_data_accepted : tls_stub_early_data_rejected;
        flags |= state.session_resumed ? tls_stub_result_early_data_accept : tls_stub_result_early_data_reject;
    }
    state.buffer_offset_handshake = state.buffer_total_length;
    state.read_key = tls_stub_level_handshake;
    state.write_key = tls_stub_level_handshake;
    replace_key(state.read_keys[tls_stub_level_handshake],
                tls_stub_create_packet_key(tls_stub_level_handshake, body + 1));
    replace_key(state.write_keys[tls_stub_level_handshake],
                tls_stub_create_packet_key(tls_stub_level_handshake, body + 1));
    return flags;
}

// Finds the protocol of an ALPN extension body (u16 v + 1, u8 v, name) in the context's list.
const uint8_t* match_alpn(const tls_stub_context& ctx, const uint8_t* d, uint32_t n) {
    // Needs the u16 list length and the name's length byte before d[2] may be read; the u16 itself
    // isn't used.
    if (n < 3) return nullptr;
    const uint32_t v = d[2];
    if (v == 0 || v + 3 > n) return nullptr;
    // Walks the length-prefixed entries and returns a pointer to the matching entry's length byte,
    // inside ctx.alpn. For a list of a 5-byte name and then "h3", a match on "h3" steps over 1 + 5
    // bytes and returns index 6. The result is valid only while the context and its list are
    // unchanged.
    const uint8_t* p = ctx.alpn.data();
    const uint8_t* end = p + ctx.alpn.size();
    while (p < end) {
        const uint32_t len = p[0];
        // An entry that claims more bytes than remain ends the search, so memcmp never reads past
        // the list.
        if (static_cast<size_t>(end - p - 1) < len) return nullptr;
        if (len == v && std::memcmp(p + 1, d + 3, v) == 0) return p;
        p += 1 + len;
    }
    return nullptr;
}

// Checks the server's second message, reports its contents through the callbacks, then installs
// the 1-RTT keys and writes the client's reply. The order matters: 1-RTT keys are installed only
// once the extensions and the certificate steps have passed.
uint32_t client_on_server_handshake(tls_stub_context& ctx, const uint8_t* body, uint32_t body_length,
                                    tls_stub_process_state& state) {
    // The 32-byte secret and the two u16 lengths must be present before any of them is read.
    if (body_length < 36) return tls_stub_result_error;
    const uint8_t* secret = body;
    const uint32_t c = body[32] | (uint32_t{body[33]} << 8);
    const uint32_t e = body[34] | (uint32_t{body[35]} << 8);
    // Both variable parts must fit in the body before pointers into it are formed. Bytes after
    // them are ignored.
    if (uint64_t{36} + c + e > body_length) return tls_stub_result_error;
    const uint8_t* chain = body + 36;
    const uint8_t* ext = chain + c;
    tls_stub_security_config* sec = ctx.security_config;
    const uint32_t cred_flags = sec ? sec->credential_flags : 0;

    // Cleared first so that a failed walk can't leave the choice of an earlier call behind.
    state.negotiated_alpn = nullptr;
    bool alpn_seen = false;
    const bool walked = read_extensions(byte_reader(ext, e), [&](uint32_t type, byte_reader data) {
        const uint8_t* d = data.data();
        const auto n = static_cast<uint32_t>(data.left());
        if (type == tls_stub_ext_alpn) {
            alpn_seen = true;
            state.negotiated_alpn = match_alpn(ctx, d, n);
            return state.negotiated_alpn != nullptr;
        }
        if (type == ctx.tp_extension_type) {
            if (sec && sec->callbacks.transport_parameters &&
                !sec->callbacks.transport_parameters(ctx.connection, static_cast<uint16_t>(n), d))
                return false;
        }
        return true;
    });
    // A reply that names no protocol fails, as does one whose protocol isn't in the client's own
    // list.
    if (!walked || !alpn_seen) return tls_stub_result_error;

    const bool indicate = (cred_flags & tls_stub_flag_indicate_certificate) != 0;
    // Without a security config the flags are 0, so this branch runs. The parse step needs at
    // least 3 bytes, so a server that has no security config, and so sends a chain length of 0, is
    // refused here unless the client set tls_stub_flag_no_validation.
    if (!(cred_flags & tls_stub_flag_no_validation)) {
        if (!tls_stub_parse_certificate_chain(c, chain) ||
            !tls_stub_validate_certificate_chain(chain, c, ctx.server_name.c_str()))
            return tls_stub_result_error;
    }
    // The callback gets null handles and can still veto the connection; a veto is the one path
    // here that also sets an alert code.
    if (indicate && sec && sec->callbacks.peer_certificate &&
        !sec->callbacks.peer_certificate(ctx.connection, nullptr, nullptr, 0, 0)) {
        state.alert_code = tls_stub_alert_bad_certificate;
        return tls_stub_result_error;
    }
    state.handshake_complete = true;
    if (room(state) < client_handshake_size) return tls_stub_result_error;
    // The body is 4 bytes long and starts with 1, because the server completes only when that
    // first byte is non-zero.
    append(state, std::vector<uint8_t>{tls_stub_message_client_handshake, 0, 0, 4, 1, 0, 0, 0});
    state.buffer_offset_1rtt = state.buffer_total_length;
    state.read_key = tls_stub_level_1rtt;
    state.write_key = tls_stub_level_1rtt;
    // The server built its 1-RTT write key from this same secret and reuses it for its read key.
    replace_key(state.read_keys[tls_stub_level_1rtt], tls_stub_create_packet_key(tls_stub_level_1rtt, secret));
    replace_key(state.write_keys[tls_stub_level_1rtt], tls_stub_create_packet_key(tls_stub_level_1rtt, secret));
    ctx.state = state_client_handshake_sent;
    return tls_stub_result_handshake_complete | tls_stub_result_data | tls_stub_result_read_key_updated |
           tls_stub_result_write_key_updated;
}

// Expects size to be exactly the body length plus 4, as computed by tls_stub_process_data. A
// message that doesn't fit the current role and state gives tls_stub_result_error.
uint32_t handle_message(tls_stub_context& ctx, const uint8_t* msg, uint32_t size, tls_stub_process_state& state) {
    const uint8_t type = msg[0];
    const uint8_t* body = msg + 4;
    const uint32_t body_length = size - 4;
    if (ctx.is_server) {
        if (ctx.state == state_start && type == tls_stub_message_client_initial)
            return server_on_client_initial(ctx, body, body_length, state);
        if (ctx.state == state_server_handshake_sent && type == tls_stub_message_client_handshake && body_length >= 1 &&
            body[0] != 0) {
            tls_stub_packet_key* write = state.write_keys[tls_stub_level_1rtt];
            // The 1-RTT secret was never stored in the context. It survives only inside the write
            // key made by server_on_client_initial, so the caller must pass the same state, with
            // its keys intact, to both calls.
            if (write == nullptr || !write->has_secret) return tls_stub_result_error;
            state.read_key = tls_stub_level_1rtt;
            replace_key(state.read_keys[tls_stub_level_1rtt],
                        tls_stub_create_packet_key(tls_stub_level_1rtt, write->traffic_secret.secret));
            state.handshake_complete = true;
            // The context only borrowed this pointer, so it is dropped and not deleted.
            ctx.security_config = nullptr;
            return tls_stub_result_handshake_complete | tls_stub_result_read_key_updated;
        }
        return tls_stub_result_error;
    }
    if (ctx.state == state_client_initial_sent && type == tls_stub_message_server_initial)
        return client_on_server_initial(ctx, body, body_length, state);
    if (ctx.state == state_client_initial_sent && type == tls_stub_message_server_handshake)
        return client_on_server_handshake(ctx, body, body_length, state);
    if (ctx.state == state_client_handshake_sent && type == tls_stub_message_ticket) {
        tls_stub_security_config* sec = ctx.security_config;
        // The whole body goes to the callback as the ticket. Its return value has no effect on the
        // handshake, and no flags are raised because nothing was written and no key changed.
        if (sec && sec->callbacks.resumption_ticket)
            sec->callbacks.resumption_ticket(ctx.connection, body_length, body);
        return 0;
    }
    return tls_stub_result_error;
}

// Folds raw into 8 bytes: the type is laid down low byte first, then each raw byte is added modulo
// 256 at its index modulo 8. With type 1 and 32 raw bytes of value 1, each position gets four
// additions, giving 05 04 04 04 04 04 04 04.
void fold(uint32_t aead_type, const uint8_t* raw, size_t n, uint8_t out[8]) {
    uint64_t v = aead_type;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    for (size_t i = 0; i < n; ++i) out[i % 8] = static_cast<uint8_t>(out[i % 8] + raw[i]);
}

}  // namespace

void tls_stub_random(uint8_t* out, size_t length) {
    while (length > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // advances by what arrived and retries on EINTR.
        const ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The random device is part of the platform; without it there is nothing sound to do.
            std::abort();
        }
        out += n;
        length -= static_cast<size_t>(n);
    }
}

// Slots are set to null as they are freed, so a second call finds nothing left to free.
void tls_stub_clear_keys(tls_stub_process_state& state) {
    for (uint32_t i = 0; i < tls_stub_level_count; ++i) {
        replace_key(state.read_keys[i], nullptr);
        replace_key(state.write_keys[i], nullptr);
    }
}

// The braces zero all fields, so only the type needs setting. Returns null when memory runs out;
// release the result with tls_stub_free_credential.
tls_stub_credential* tls_stub_make_credential() {
    auto* c = new (std::nothrow) tls_stub_credential{};
    if (c) c->type = tls_stub_credential_type_own;
    return c;
}

void tls_stub_free_credential(tls_stub_credential* credential) { delete credential; }

int tls_stub_create_certificate(const tls_stub_credential* credential, void** out) {
    if (!credential || !out) return tls_stub_invalid_parameter;
    // Type 1 may name its certificate by pointer or by principal, types 2 to 4 need the pointer,
    // and other types are refused. The handle handed out is a non-null marker that must not be
    // dereferenced.
    const bool ok = (credential->type == 1 && (credential->certificate || credential->principal)) ||
                    (credential->type >= 2 && credential->type <= 4 && credential->certificate);
    if (!ok) return tls_stub_invalid_parameter;
    *out = reinterpret_cast<void*>(uintptr_t{1});
    return tls_stub_success;
}

// Nothing to release, since the handle is a marker and not an allocation.
void tls_stub_free_certificate(void*) {}

bool tls_stub_select_signature(void*, const uint16_t* offered, size_t count, uint16_t* out) {
    if (count == 0 || !offered || !out) return false;
    *out = offered[0];
    return true;
}

size_t tls_stub_format_certificate_chain(void*, size_t buffer_length, uint8_t* buffer) {
    // Needs 3 bytes: the result is a single u24 length of zero, an empty list. A return of 0 means
    // nothing was written.
    if (buffer_length <= 2 || !buffer) return 0;
    std::memset(buffer, 0, 3);
    return 3;
}

bool tls_stub_parse_certificate_chain(size_t length, const uint8_t* bytes) {
    // The length test comes first so that get24 has its three bytes. The 3-byte empty chain passes
    // as 3 >= 3 + 0, while a chain announcing 5 bytes needs at least 8.
    return length >= 3 && bytes && length >= 3 + size_t{get24(bytes)};
}

bool tls_stub_validate_certificate_chain(const uint8_t*, size_t, const char*) { return true; }

// Checks the flags against the credential type, then builds the config and hands it over through
// completion alone, which runs before this function returns even for an asynchronous load. The
// receiver releases the config with tls_stub_delete_security_config.
int tls_stub_create_security_config(const tls_stub_credential* credential, const tls_stub_callbacks& callbacks,
                                    void* context, tls_stub_completion completion) {
    if (!credential) return tls_stub_invalid_parameter;
    const uint32_t flags = credential->flags;
    const bool is_client = (flags & tls_stub_flag_client) != 0;
    if ((flags & tls_stub_flag_load_async) && credential->async_handler == nullptr) return tls_stub_invalid_parameter;
    if (flags & (tls_stub_flag_unsupported_8 | tls_stub_flag_unsupported_20)) return tls_stub_not_supported;
    // A client must carry no credential and a server must carry one; the two cases fail with
    // different codes.
    if (is_client && credential->type != tls_stub_credential_type_none) return tls_stub_not_supported;
    if (!is_client && credential->type == tls_stub_credential_type_none) return tls_stub_invalid_parameter;

    auto* config = new (std::nothrow) tls_stub_security_config{};
    if (!config) return tls_stub_out_of_memory;
    config->credential_type = credential->type;
    config->credential_flags = flags;
    config->callbacks = callbacks;
    // tls_stub_credential_type_own needs no certificate, so its handle stays null.
    if (!is_client && credential->type != tls_stub_credential_type_own) {
        const int status = tls_stub_create_certificate(credential, &config->certificate);
        if (status != tls_stub_success) {
            delete config;
            return status;
        }
    }
    // A client keeps the zero chain length from initialisation. A server's buffer is just large
    // enough for the 3-byte empty chain.
    if (!is_client)
        config->chain_length = static_cast<uint16_t>(
            tls_stub_format_certificate_chain(config->certificate, sizeof config->chain, config->chain));
    if (completion) completion(credential, context, tls_stub_success, config);
    // Pending is the agreed answer for an asynchronous load, although the completion has already
    // been called by now.
    return (flags & tls_stub_flag_load_async) ? tls_stub_pending : tls_stub_success;
}

void tls_stub_delete_security_config(tls_stub_security_config* config) {
    if (!config) return;
    // A type-3 certificate belongs to the caller.
    if (config->certificate && config->credential_type != 3) tls_stub_free_certificate(config->certificate);
    delete config;
}

int tls_stub_set_ticket_keys(tls_stub_security_config* config, const tls_stub_ticket_keys& keys) {
    // The keys are copied into the config, so the caller's struct need not outlive the call. A
    // null config is accepted and ignored.
    if (config) config->ticket_keys = keys;
    return tls_stub_success;
}

// Copies the byte ranges and the name into the new context, but keeps security_config and
// connection as borrowed pointers that must outlive their use by it. On failure *out stays null.
int tls_stub_create_context(const tls_stub_context_config& config, tls_stub_context** out) {
    if (!out) return tls_stub_invalid_parameter;
    *out = nullptr;
    size_t name_length = 0;
    if (config.server_name) {
        // The bounded scan stops after 65536 bytes, so 65535 is the longest accepted name, the
        // most a u16 length can express.
        name_length = strnlen(config.server_name, 65536);
        if (name_length >= 65536) return tls_stub_invalid_parameter;
    }
    auto* ctx = new (std::nothrow) tls_stub_context{};
    if (!ctx) return tls_stub_out_of_memory;
    try {
        ctx->is_server = config.is_server;
        ctx->tp_extension_type = config.tp_extension_type;
        ctx->security_config = config.security_config;
        ctx->connection = config.connection;
        if (config.alpn) ctx->alpn.assign(config.alpn, config.alpn + config.alpn_length);
        if (config.server_name) ctx->server_name.assign(config.server_name, name_length);
        if (config.resumption_ticket && config.resumption_ticket_length) {
            ctx->resumption_ticket.assign(config.resumption_ticket,
                                          config.resumption_ticket + config.resumption_ticket_length);
            // Only a client resumes from a configured ticket. On a server the flag is set later,
            // when a client's first message carries a ticket.
            ctx->resumption = !config.is_server;
        }
        if (config.local_tp) ctx->local_tp.assign(config.local_tp, config.local_tp + config.local_tp_length);
    } catch (const std::bad_alloc&) {
        delete ctx;
        return tls_stub_out_of_memory;
    }
    *out = ctx;
    return tls_stub_success;
}

void tls_stub_free_context(tls_stub_context* context) { delete context; }

// Handles at most one message per call. On return *length holds the bytes consumed, so with 50
// input bytes that start with a 40-byte message it becomes 40, and the caller passes the other 10
// again.
uint32_t tls_stub_process_data(tls_stub_context* ctx, uint32_t data_type, const uint8_t* bytes, uint32_t* length,
                               tls_stub_process_state& state) {
    if (!ctx || !length) return tls_stub_result_error;
    try {
        if (data_type == tls_stub_data_ticket) {
            const uint32_t n = *length;
            // The sum is made in 64 bits so that it can't wrap, and the limit on n keeps the
            // ticket within the u24 length field.
            if (!ctx->is_server || n >= 0xFFFFFF || room(state) < uint64_t{n} + 4) return tls_stub_result_error;
            // The message goes after whatever the buffer already holds, with no reset of the
            // counters. The room check above means append can't fail, so its result isn't needed.
            append(state, framed(tls_stub_message_ticket, std::vector<uint8_t>(bytes, bytes + n)));
            ctx->state = state_server_ticket_sent;
            return tls_stub_result_data;
        }
        if (data_type != tls_stub_data_crypto) return tls_stub_result_error;

        const uint32_t n = *length;
        if (ctx->is_server || n != 0) {
            // An incomplete message isn't an error: nothing is consumed and no flag is set, so the
            // caller can retry with more bytes. A header announcing 102 bytes needs n >= 106.
            // Testing n < 4 first keeps n - 4 from wrapping and get24 within the input.
            if (n < 4 || n - 4 < get24(bytes + 1)) {
                *length = 0;
                return 0;
            }
        }
        if (!ctx->is_server && n == 0) {
            // A client with no input writes its first message.
            if (ctx->state != state_start) return tls_stub_result_error;
            const std::vector<uint8_t> msg = client_initial_message(*ctx);
            state.buffer_length = 0;
            state.buffer_total_length = 0;
            if (!append(state, msg)) return tls_stub_result_error;
            // A client with a ticket can send early data at once, so its write level moves to
            // 0-RTT before the server has answered. The verdict follows in
            // client_on_server_initial.
            if (ctx->resumption) {
                state.write_key = tls_stub_level_0rtt;
                tls_stub_packet_key* early = nullptr;
                tls_stub_derive_packet_key(tls_stub_level_0rtt, &early);
                replace_key(state.write_keys[tls_stub_level_0rtt], early);
            }
            ctx->state = state_client_initial_sent;
            return tls_stub_result_data;
        }
        const uint32_t size = get24(bytes + 1) + 4;
        const uint32_t flags = handle_message(*ctx, bytes, size, state);
        *length = (flags & tls_stub_result_error) ? 0 : size;
        return flags;
    } catch (const std::bad_alloc&) {
        *length = 0;
        return tls_stub_result_error;
    }
}

int tls_stub_set_param(tls_stub_context*, uint32_t, uint32_t, const void*) { return tls_stub_not_supported; }
int tls_stub_get_param(tls_stub_context*, uint32_t, uint32_t*, void*) { return tls_stub_not_supported; }

bool tls_stub_message_complete(const tls_stub_context* ctx, const uint8_t* bytes, uint32_t length) {
    // An empty input is what makes a client write its first message, so it counts as ready. The
    // same length on a server, or with a null context, does not.
    if (ctx && !ctx->is_server && length == 0) return true;
    return length >= 4 && length - 4 >= get24(bytes + 1);
}

// A null context is reported as a client.
char tls_stub_role(const tls_stub_context* ctx) { return ctx && ctx->is_server ? 'S' : 'C'; }

int tls_stub_create_key(uint32_t aead_type, const uint8_t* raw, tls_stub_key** out) {
    if (!out || !raw || aead_type > 2) return tls_stub_invalid_parameter;
    auto* key = new (std::nothrow) tls_stub_key{};
    if (!key) return tls_stub_out_of_memory;
    // Type 0 reads 16 bytes of raw and types 1 and 2 read 32, so the caller must supply at least
    // that many.
    fold(aead_type, raw, aead_type == 0 ? 16 : 32, key->bytes);
    *out = key;
    return tls_stub_success;
}

void tls_stub_free_key(tls_stub_key* key) { delete key; }

// Wraps a folded key with its level. The key type is fixed at 1, which is why 32 secret bytes are
// needed. Returns null when either allocation fails; otherwise the caller owns the result and
// frees it with tls_stub_free_packet_key.
tls_stub_packet_key* tls_stub_create_packet_key(uint32_t level, const uint8_t secret[32]) {
    auto* pk = new (std::nothrow) tls_stub_packet_key{};
    if (!pk) return nullptr;
    pk->level = level;
    pk->header_key = 1;
    if (tls_stub_create_key(1, secret, &pk->key) != tls_stub_success) {
        delete pk;
        return nullptr;
    }
    // Only this level keeps its secret: the server needs it to make its read key, and
    // tls_stub_update_packet_key needs it to step to the next one.
    if (level == tls_stub_level_1rtt) {
        pk->has_secret = true;
        pk->traffic_secret.hash_type = 0;
        pk->traffic_secret.aead_type = 1;
        std::memcpy(pk->traffic_secret.secret, secret, 32);
    }
    return pk;
}

void tls_stub_free_packet_key(tls_stub_packet_key* key) {
    // replace_key relies on null being accepted, since slots start out empty.
    if (!key) return;
    tls_stub_free_key(key->key);
    delete key;
}

int tls_stub_create_initial_keys(bool, const uint8_t salt[20], uint8_t cid_length, const uint8_t* cid,
                                 tls_stub_packet_key** read_key, tls_stub_packet_key** write_key) {
    uint8_t buffer[32] = {};
    std::memcpy(buffer, salt, 20);
    // The connection id is added from offset 20 and wraps round. With a 20-byte id the first 12
    // bytes land in 20 to 31 and the other 8 are added onto the salt in 0 to 7, so every id byte
    // has an effect.
    for (uint32_t i = 0; i < cid_length; ++i)
        buffer[(20 + i) % 32] = static_cast<uint8_t>(buffer[(20 + i) % 32] + cid[i]);
    if (read_key) {
        *read_key = tls_stub_create_packet_key(tls_stub_level_initial, buffer);
        if (!*read_key) return tls_stub_out_of_memory;
    }
    // Both directions use the same 32 bytes, so the role doesn't matter. Either output pointer may
    // be null if that key isn't wanted.
    if (write_key) {
        *write_key = tls_stub_create_packet_key(tls_stub_level_initial, buffer);
        if (!*write_key) {
            // Undoes the read key, so the caller never has to release half a pair after a failure.
            if (read_key) {
                tls_stub_free_packet_key(*read_key);
                *read_key = nullptr;
            }
            return tls_stub_out_of_memory;
        }
    }
    return tls_stub_success;
}

int tls_stub_derive_packet_key(uint32_t level, tls_stub_packet_key** out) {
    static const uint8_t zero[32] = {};
    if (!out) return tls_stub_invalid_parameter;
    *out = tls_stub_create_packet_key(level, zero);
    return *out ? tls_stub_success : tls_stub_out_of_memory;
}

int tls_stub_update_packet_key(tls_stub_packet_key* old_key, tls_stub_packet_key** out) {
    if (!out || !old_key || old_key->level != tls_stub_level_1rtt || !old_key->has_secret)
        return tls_stub_invalid_state;
    // The step is written back into the old key's stored secret, so each call on it moves one
    // further; 0xFF wraps to 0x00. The old key's folded bytes aren't recomputed, so it still
    // matches packets sealed before the update.
    old_key->traffic_secret.secret[0] = static_cast<uint8_t>(old_key->traffic_secret.secret[0] + 1);
    *out = tls_stub_create_packet_key(tls_stub_level_1rtt, old_key->traffic_secret.secret);
    return *out ? tls_stub_success : tls_stub_out_of_memory;
}

int tls_stub_encrypt(const tls_stub_key* key, const uint8_t*, uint16_t, const uint8_t*, uint16_t buffer_length,
                     uint8_t* buffer) {
    if (!key || !buffer || buffer_length < 16) return tls_stub_invalid_parameter;
    // buffer_length includes the 16-byte tag, for which the caller must leave space at the end.
    // For 100 bytes, the key bytes go to 84 to 91 and zeros to 92 to 99; the payload before them
    // is left as it is.
    std::memcpy(buffer + buffer_length - 16, key->bytes, 8);
    std::memset(buffer + buffer_length - 8, 0, 8);
    return tls_stub_success;
}

int tls_stub_decrypt(const tls_stub_key* key, const uint8_t*, uint16_t, const uint8_t*, uint16_t buffer_length,
                     uint8_t* buffer) {
    if (!key || !buffer || buffer_length < 16) return tls_stub_invalid_parameter;
    // Looks for the key bytes where tls_stub_encrypt put them. The buffer isn't changed, so the
    // payload is its first buffer_length - 16 bytes.
    return std::memcmp(buffer + buffer_length - 16, key->bytes, 8) == 0 ? tls_stub_success : tls_stub_invalid_parameter;
}

int tls_stub_create_hp_key(uint32_t, const uint8_t*, uintptr_t* out) {
    // Gives a non-zero handle so that it can be told apart from an unset one; there is no object
    // behind it.
    if (out) *out = 1;
    return tls_stub_success;
}

void tls_stub_free_hp_key(uintptr_t) {}

int tls_stub_compute_hp_mask(uintptr_t, uint8_t batch_size, const uint8_t*, uint8_t* mask) {
    // The mask buffer must hold 16 bytes for each entry of the batch, so 4 entries take 64.
    if (mask) std::memset(mask, 0, size_t{16} * batch_size);
    return tls_stub_success;
}

int tls_stub_create_hash(uint32_t, const uint8_t*, uint32_t, uintptr_t* out) {
    if (out) *out = 1;
    return tls_stub_success;
}

void tls_stub_free_hash(uintptr_t) {}

int tls_stub_compute_hash(uintptr_t, const uint8_t* input, uint32_t input_length, uint32_t output_length,
                          uint8_t* output) {
    if (!output) return tls_stub_invalid_parameter;
    // The output is the input cut or zero-padded to output_length: 5 bytes into 8 gives those 5
    // and three zeros. Equal inputs therefore give equal outputs, whichever handle is passed.
    const uint32_t n = input_length < output_length ? input_length : output_length;
    // The guard keeps memcpy from being called with a null input when there is nothing to copy.
    if (n) std::memcpy(output, input, n);
    if (output_length > n) std::memset(output + n, 0, output_length - n);
    return tls_stub_success;
}

}  // namespace zub_quic::tls
