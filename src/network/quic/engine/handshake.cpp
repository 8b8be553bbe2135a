// The provider's handshake and packet protection, plugged into ngtcp2's callbacks.
#include <cstring>

#include "network/quic/engine/internal.h"
#include "platform/zubrak/client_initial.h"

namespace zub_quic::engine {
namespace {

using namespace zub_quic::tls;

// QUIC version 1's initial salt: both ends derive the initial key from it and the client's
// first destination connection id.
constexpr uint8_t initial_salt_v1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                         0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// The size of this array doubles as the IV length passed when keys are installed and as the number
// of bytes cb_update_key writes, so these places change together.
constexpr uint8_t zero_iv[12] = {};
// Handshake bytes a peer may leave unfinished at one level before the connection is dropped.
constexpr size_t max_pending_handshake_bytes = 64 * 1024;
constexpr uint8_t alert_no_application_protocol = 120;

// ngtcp2's user data and the provider's connection pointer (cc.connection below) are both the
// connection itself, so one cast serves the callbacks of both libraries.
connection* of(void* user_data) { return static_cast<connection*>(user_data); }

// ngtcp2 owns each context it is given and frees it through delete_crypto_aead_ctx.
bool aead_ctx_from(const tls_stub_packet_key* pk, ngtcp2_crypto_aead_ctx& out) {
    // On false the handle must not be installed: either there was no key to copy, or the
    // allocation failed and the handle was set to null.
    if (!pk || !pk->key) return false;
    // The context gets its own copy of the key, so callers can free the packet key right after
    // this call while ngtcp2 goes on using the copy.
    auto* copy = new (std::nothrow) tls_stub_key(*pk->key);
    out.native_handle = copy;
    return copy != nullptr;
}

// The handle is only a non-null marker and points at nothing. That works because cb_hp_mask
// ignores its context and cb_delete_cipher_ctx frees nothing; neither may start to dereference it.
ngtcp2_crypto_cipher_ctx hp_ctx() {
    ngtcp2_crypto_cipher_ctx ctx;
    ctx.native_handle = reinterpret_cast<void*>(uintptr_t{1});
    return ctx;
}

ngtcp2_crypto_ctx make_crypto_ctx() {
    ngtcp2_crypto_ctx ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.aead.native_handle = reinterpret_cast<void*>(uintptr_t{1});
    // Must equal the tag length used by the packet callbacks: cb_encrypt asks the provider for the
    // plaintext length plus 16, and cb_decrypt strips 16. ngtcp2 reserves this much room in a
    // packet for the tag.
    ctx.aead.max_overhead = 16;
    ctx.md.native_handle = reinterpret_cast<void*>(uintptr_t{1});
    ctx.hp.native_handle = reinterpret_cast<void*>(uintptr_t{1});
    // The tag is not a real AEAD: there is no usage limit to respect.
    ctx.max_encryption = uint64_t{1} << 62;
    ctx.max_decryption_failure = uint64_t{1} << 62;
    return ctx;
}

// Derives the read and write Initial keys from a connection id and gives them to ngtcp2. A nonzero
// vneg_version puts them in the slot for the negotiated version; zero installs the ordinary
// Initial keys. On success ngtcp2 owns both contexts, and on failure they are freed here.
int install_initial(ngtcp2_conn* conn, bool is_server, const ngtcp2_cid* dcid, uint32_t vneg_version = 0) {
    tls_stub_packet_key* rk = nullptr;
    tls_stub_packet_key* wk = nullptr;
    if (tls_stub_create_initial_keys(is_server, initial_salt_v1, static_cast<uint8_t>(dcid->datalen), dcid->data, &rk,
                                     &wk) != tls_stub_success)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_crypto_aead_ctx rx{}, tx{};
    // If the read copy fails, && stops before the write copy. Both contexts start out zeroed, so
    // the clean-up below then sees a null write handle and not an indeterminate one.
    const bool made = aead_ctx_from(rk, rx) && aead_ctx_from(wk, tx);
    tls_stub_free_packet_key(rk);
    tls_stub_free_packet_key(wk);
    if (!made) {
        tls_stub_free_key(static_cast<tls_stub_key*>(rx.native_handle));
        tls_stub_free_key(static_cast<tls_stub_key*>(tx.native_handle));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const ngtcp2_crypto_cipher_ctx hp = hp_ctx();
    int rv;
    if (vneg_version) {
        rv = ngtcp2_conn_install_vneg_initial_key(conn, vneg_version, &rx, zero_iv, &hp, &tx, zero_iv, &hp,
                                                  sizeof zero_iv);
    } else {
        // ngtcp2 keeps the crypto context of the Initial level apart from the one for later
        // levels, which install_keys sets when the first handshake key arrives.
        ngtcp2_conn_set_initial_crypto_ctx(conn, &stub_crypto_ctx);
        rv = ngtcp2_conn_install_initial_key(conn, &rx, zero_iv, &hp, &tx, zero_iv, &hp, sizeof zero_iv);
    }
    // ngtcp2 takes ownership only when the installation succeeds, so after a failure the two
    // copies still belong to this function.
    if (rv != 0) {
        tls_stub_free_key(static_cast<tls_stub_key*>(rx.native_handle));
        tls_stub_free_key(static_cast<tls_stub_key*>(tx.native_handle));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

// Maps an absolute offset in the provider's output to its encryption level. A boundary of 0 means
// that level has not begun. With boundaries 90 and 700, offset 89 is Initial, 90 to 699 are
// Handshake and 700 onwards is 1-RTT; while the second boundary is still 0, offset 700 counts as
// Handshake.
ngtcp2_crypto_level level_of_offset(const tls_stub_process_state& st, uint64_t offset) {
    if (st.buffer_offset_handshake == 0 || offset < st.buffer_offset_handshake) return NGTCP2_CRYPTO_LEVEL_INITIAL;
    if (st.buffer_offset_1rtt == 0 || offset < st.buffer_offset_1rtt) return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    return NGTCP2_CRYPTO_LEVEL_APPLICATION;
}

// Runs after each successful provider step and installs the keys that have appeared since the last
// one. Read and write keys of a level may turn up in different steps, so each direction has its
// own installed flag, which also keeps a key from being installed twice.
bool install_keys(connection* c) {
    tls_stub_process_state& st = c->tls_state;
    for (uint32_t level = tls_stub_level_handshake; level <= tls_stub_level_1rtt; ++level) {
        for (int dir = 0; dir < 2; ++dir) {
            tls_stub_packet_key* pk = dir == 0 ? st.read_keys[level] : st.write_keys[level];
            bool& installed = dir == 0 ? c->rx_installed[level] : c->tx_installed[level];
            if (!pk || installed) continue;
            // Done once, just before the first key beyond the Initial level goes in.
            if (!c->crypto_ctx_set) {
                ngtcp2_conn_set_crypto_ctx(c->conn, &stub_crypto_ctx);
                c->crypto_ctx_set = true;
            }
            ngtcp2_crypto_aead_ctx aead{};
            if (!aead_ctx_from(pk, aead)) return false;
            const ngtcp2_crypto_cipher_ctx hp = hp_ctx();
            int rv;
            if (level == tls_stub_level_handshake) {
                rv = dir == 0 ? ngtcp2_conn_install_rx_handshake_key(c->conn, &aead, zero_iv, sizeof zero_iv, &hp)
                              : ngtcp2_conn_install_tx_handshake_key(c->conn, &aead, zero_iv, sizeof zero_iv, &hp);
            } else {
                // 1-RTT keys are installed together with their traffic secret, because ngtcp2
                // hands that secret back to cb_update_key when the keys are rolled over. The
                // length of 32 must match the check there. Handshake keys are never updated and
                // need no secret.
                const uint8_t* secret = pk->traffic_secret.secret;
                rv = dir == 0 ? ngtcp2_conn_install_rx_key(c->conn, secret, 32, &aead, zero_iv, sizeof zero_iv, &hp)
                              : ngtcp2_conn_install_tx_key(c->conn, secret, 32, &aead, zero_iv, sizeof zero_iv, &hp);
            }
            if (rv != 0) {
                tls_stub_free_key(static_cast<tls_stub_key*>(aead.native_handle));
                return false;
            }
            installed = true;
        }
    }
    return true;
}

// Hands the provider's new output to ngtcp2, each byte at the level its offset belongs to.
bool submit_output(connection* c) {
    tls_stub_process_state& st = c->tls_state;
    // buffer_total_length counts the provider's output over the whole handshake and buffer_length
    // only this step's, so the difference is the absolute offset of buffer[0]. With a total of
    // 1000 and 300 new bytes, start is 700; if 1-RTT begins at 800, the first 100 bytes go out as
    // Handshake and the other 200 as 1-RTT.
    const uint64_t start = st.buffer_total_length - st.buffer_length;
    uint32_t i = 0;
    while (i < st.buffer_length) {
        const ngtcp2_crypto_level level = level_of_offset(st, start + i);
        // Extends the run while the level stays the same, so each level's stretch is submitted in
        // one call.
        uint32_t j = i + 1;
        while (j < st.buffer_length && level_of_offset(st, start + j) == level) ++j;
        if (ngtcp2_conn_submit_crypto_data(c->conn, level, st.buffer + i, j - i) != 0) return false;
        i = j;
    }
    // ngtcp2 has made its own copy of the submitted bytes, so the next provider step may overwrite
    // the buffer from its start.
    st.buffer_length = 0;
    return true;
}

// One step of the handshake: feeds bytes to the provider, then passes its new keys and output to
// ngtcp2. On return, length holds how many input bytes were consumed. A failure on the ngtcp2 side
// is reported as the provider's error flag, so callers have a single flag to test.
uint32_t run_provider(connection* c, const uint8_t* bytes, uint32_t* length) {
    tls_stub_process_state& st = c->tls_state;
    st.buffer = c->tls_out.data();
    st.buffer_alloc_length = static_cast<uint32_t>(c->tls_out.size());
    st.buffer_length = 0;
    const uint32_t flags = tls_stub_process_data(c->tls, tls_stub_data_crypto, bytes, length, st);
    if (flags & tls_stub_result_error) return flags;
    // Keys go in before the output, because bytes at a new level can only be sent once that level
    // has its write key.
    if (!install_keys(c) || !submit_output(c)) return tls_stub_result_error;
    // handshake_done limits this block to the first completion, even if a later step reports the
    // flag again.
    if ((flags & tls_stub_result_handshake_complete) && !c->handshake_done) {
        c->handshake_done = true;
        if (c->bind) c->bind->handshake_ended(c);
        // The provider's name begins with its length byte: {2, 'h', '3'} is stored as "h3". The
        // connected event later reads it from the connection.
        if (st.negotiated_alpn)
            c->negotiated_alpn.assign(reinterpret_cast<const char*>(st.negotiated_alpn + 1), st.negotiated_alpn[0]);
        ngtcp2_conn_handshake_completed(c->conn);
    }
    return flags;
}

bool provider_transport_parameters(void* connection_ptr, uint16_t length, const uint8_t* bytes) {
    connection* c = of(connection_ptr);
    const int rv = c->conn ? ngtcp2_conn_decode_remote_transport_params(c->conn, bytes, length) : -1;
    return rv == 0;
}

bool provider_resumption_ticket(void*, uint32_t, const uint8_t*) { return false; }
bool provider_peer_certificate(void*, void*, void*, uint32_t, int) { return true; }

std::vector<uint8_t> local_transport_params(ngtcp2_conn* conn) {
    std::vector<uint8_t> tp(1024);
    const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, tp.data(), tp.size());
    // An encoding error comes back negative. It gives an empty vector here, where a plain cast to
    // size_t would ask for an enormous one.
    tp.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return tp;
}

// --- ngtcp2 callbacks

int cb_client_initial(ngtcp2_conn* conn, void* user_data) {
    // The client's first step, in three parts: the key that checks a Retry packet's integrity tag,
    // the Initial keys, then the provider's first message. The Initial keys come before the
    // handshake because that message travels at the Initial level.
    tls_stub_packet_key* retry = nullptr;
    if (tls_stub_derive_packet_key(tls_stub_level_initial, &retry) != tls_stub_success)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_crypto_aead retry_aead{};
    retry_aead.max_overhead = 16;
    ngtcp2_crypto_aead_ctx retry_ctx{};
    const bool made = aead_ctx_from(retry, retry_ctx);
    tls_stub_free_packet_key(retry);
    if (!made) return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_conn_set_retry_aead(conn, &retry_aead, &retry_ctx);
    if (install_initial(conn, false, ngtcp2_conn_get_dcid(conn)) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return start_client_handshake(of(user_data)) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// dcid is the destination connection id of the client's first packet, the same value the client
// derived its keys from in cb_client_initial. The server flag selects the opposite directions, so
// one side's write key is the other's read key.
int cb_recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
    return install_initial(conn, true, dcid);
}

// After a Retry the client addresses the server by the id the server chose, which is the Retry
// packet's source id, and QUIC derives the Initial keys afresh from it.
int cb_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) { return install_initial(conn, false, &hd->scid); }

int cb_version_negotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* client_dcid, void* user_data) {
    return install_initial(conn, of(user_data)->is_server, client_dcid, version);
}

// ngtcp2 delivers the bytes of each level in order and without gaps, so the offset is not needed
// and appending is enough to rebuild the stream.
int cb_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t length,
                        void* user_data) {
    connection* c = of(user_data);
    const int index = level == NGTCP2_CRYPTO_LEVEL_INITIAL ? 0 : level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE ? 1 : 2;
    // The mapping above would put early data in slot 2 with the 1-RTT bytes, so it is refused
    // before anything is stored.
    if (level == NGTCP2_CRYPTO_LEVEL_EARLY) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto& in = c->crypto_in[index];
    // feed_handshake removes what the provider has consumed, so the buffer holds only the
    // unfinished remainder. With 60000 bytes waiting, another 6000 would make 66000, over the
    // limit of 65536, and the connection fails.
    if (in.size() + length > max_pending_handshake_bytes) return NGTCP2_ERR_CALLBACK_FAILURE;
    in.insert(in.end(), data, data + length);
    return feed_handshake(c, level) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
    connection* c = of(user_data);
    // Queued instead of raised here, because ngtcp2 is still running further up the stack and the
    // application's callback must not run inside it. connected_raised keeps the event to one per
    // connection.
    c->deferred.push_back([c] {
        if (c->connected_raised) return;
        c->connected_raised = true;
        connection_event ev{};
        ev.type = connection_event_connected;
        ev.connected.session_resumed = false;
        ev.connected.negotiated_alpn_length = static_cast<uint8_t>(c->negotiated_alpn.size());
        // Points into the connection's own string, so the application has to copy the name if it
        // wants to keep it after the callback.
        ev.connected.negotiated_alpn = reinterpret_cast<const uint8_t*>(c->negotiated_alpn.data());
        connection_raise(c, ev);
    });
    return 0;
}

int cb_encrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx, const uint8_t* plaintext,
               size_t plaintext_length, const uint8_t* nonce, size_t nonce_length, const uint8_t* aad,
               size_t aad_length) {
    // The provider takes a 16-bit length that includes the tag, so the longest plaintext that
    // passes is 65519 bytes (65519 + 16 = 65535). Without the check the cast below would cut the
    // length short.
    if (plaintext_length + 16 > 0xFFFF) return NGTCP2_ERR_CALLBACK_FAILURE;
    // The provider works in place on dest, so the plaintext has to be there first. ngtcp2 may pass
    // the same buffer for both, and memmove also allows a partial overlap.
    if (dest != plaintext) std::memmove(dest, plaintext, plaintext_length);
    note_sealed_packet(aad, aad_length, nonce, nonce_length, dest);
    return tls_stub_encrypt(static_cast<const tls_stub_key*>(ctx->native_handle), nonce,
                            static_cast<uint16_t>(aad_length), aad, static_cast<uint16_t>(plaintext_length + 16),
                            dest) == tls_stub_success
               ? 0
               : NGTCP2_ERR_CALLBACK_FAILURE;
}

int cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx, const uint8_t* ciphertext,
               size_t ciphertext_length, const uint8_t* nonce, size_t, const uint8_t* aad, size_t aad_length) {
    // Input too short to hold a tag, or too long for the provider's 16-bit length, counts as a
    // packet that does not decrypt. ngtcp2 drops such a packet and carries on, whereas a callback
    // failure would end the connection.
    if (ciphertext_length < 16 || ciphertext_length > 0xFFFF) return NGTCP2_ERR_DECRYPT;
    // Decryption only compares the tag; the bytes are not written.
    if (tls_stub_decrypt(static_cast<const tls_stub_key*>(ctx->native_handle), nonce, static_cast<uint16_t>(aad_length),
                         aad, static_cast<uint16_t>(ciphertext_length),
                         const_cast<uint8_t*>(ciphertext)) != tls_stub_success)
        return NGTCP2_ERR_DECRYPT;
    // Only the payload is copied, without the tag: 1200 bytes of input give 1184 bytes of output.
    if (dest != ciphertext) std::memmove(dest, ciphertext, ciphertext_length - 16);
    return 0;
}

int cb_hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx*, const uint8_t* sample) {
    // The provider writes 16 bytes but ngtcp2's dest has room only for NGTCP2_HP_MASKLEN, hence
    // the local buffer and the shorter copy.
    uint8_t mask[16];
    protection_mask(sample, mask);
    std::memcpy(dest, mask, NGTCP2_HP_MASKLEN);
    return 0;
}

void cb_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { tls_stub_random(dest, length); }

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cid_length, void* user_data) {
    connection* c = of(user_data);
    tls_stub_random(cid->data, cid_length);
    cid->datalen = cid_length;
    // The reset token is computed from the id's bytes, so the id must be filled in first.
    connection_reset_token(c, cid->data, cid->datalen, token);
    if (c->bind) {
        // The id is recorded twice: in the binding's table, which leads from id to connection, and
        // in the connection's own list. cb_remove_connection_id erases only the table entry, so an
        // id in registered_cids may already be gone from the table.
        c->bind->cids[cid_key(cid->data, cid->datalen)] = c;
        c->registered_cids.push_back(*cid);
    }
    return 0;
}

// ngtcp2 has matched the token of one of the peer's connection IDs; the read then reports the
// connection draining.
int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    of(user_data)->reset_by_peer = true;
    return 0;
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    connection* c = of(user_data);
    if (c->bind) {
        auto it = c->bind->cids.find(cid_key(cid->data, cid->datalen));
        // The owner is compared as well, so an entry that belongs to another connection under the
        // same id is left in place.
        if (it != c->bind->cids.end() && it->second == c) c->bind->cids.erase(it);
    }
    return 0;
}

int cb_update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_ctx, uint8_t* rx_iv,
                  ngtcp2_crypto_aead_ctx* tx_ctx, uint8_t* tx_iv, const uint8_t* current_rx, const uint8_t* current_tx,
                  size_t secret_length, void*) {
    if (secret_length != 32) return NGTCP2_ERR_CALLBACK_FAILURE;
    const uint8_t* current[2] = {current_rx, current_tx};
    uint8_t* next[2] = {rx_secret, tx_secret};
    ngtcp2_crypto_aead_ctx* ctxs[2] = {rx_ctx, tx_ctx};
    // Pass 0 rolls the read key and pass 1 the write key. Each rebuilds the current key from its
    // secret, steps it forward, and returns both the new context and the new secret, which ngtcp2
    // passes in as the current one at the next update.
    for (int i = 0; i < 2; ++i) {
        tls_stub_packet_key* old_key = tls_stub_create_packet_key(tls_stub_level_1rtt, current[i]);
        tls_stub_packet_key* new_key = nullptr;
        const bool ok = old_key && tls_stub_update_packet_key(old_key, &new_key) == tls_stub_success &&
                        aead_ctx_from(new_key, *ctxs[i]);
        if (ok) std::memcpy(next[i], new_key->traffic_secret.secret, 32);
        tls_stub_free_packet_key(old_key);
        tls_stub_free_packet_key(new_key);
        if (!ok) {
            // If the second pass fails, the read context made in the first is freed here, since
            // ngtcp2 does not take over contexts from a failed update. A failure in the first pass
            // leaves nothing earlier to undo.
            if (i == 1) {
                tls_stub_free_key(static_cast<tls_stub_key*>(rx_ctx->native_handle));
                rx_ctx->native_handle = nullptr;
            }
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    std::memset(rx_iv, 0, sizeof zero_iv);
    std::memset(tx_iv, 0, sizeof zero_iv);
    return 0;
}

// Counterpart of aead_ctx_from: frees the key copy and clears the handle so that no dangling
// pointer stays behind.
void cb_delete_aead_ctx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
    tls_stub_free_key(static_cast<tls_stub_key*>(ctx->native_handle));
    ctx->native_handle = nullptr;
}

void cb_delete_cipher_ctx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx*, void*) {}

int cb_path_challenge_data(ngtcp2_conn*, uint8_t* data, void*) {
    tls_stub_random(data, NGTCP2_PATH_CHALLENGE_DATALEN);
    return 0;
}

}  // namespace

// Shared by connections and used for the Initial and the later levels alike; it holds only markers
// and limits, while the keys live in the separate aead contexts.
const ngtcp2_crypto_ctx stub_crypto_ctx = make_crypto_ctx();

void protection_mask(const uint8_t* sample, uint8_t mask[16]) { tls_stub_compute_hp_mask(1, 1, sample, mask); }

tls_stub_callbacks provider_callbacks() {
    tls_stub_callbacks cb{};
    cb.transport_parameters = provider_transport_parameters;
    cb.resumption_ticket = provider_resumption_ticket;
    cb.peer_certificate = provider_peer_certificate;
    return cb;
}

bool start_client_handshake(connection* c) {
    configuration* cfg = c->config.get();
    // The connection needs a client configuration with its credential loaded before ngtcp2 asks
    // for the first packet; otherwise the handshake fails here.
    if (!cfg || !cfg->security || !cfg->is_client) return false;
    const std::vector<uint8_t> tp = local_transport_params(c->conn);
    std::string server_name;
    tls_stub_context_config cc{};
    cc.is_server = false;
    cc.security_config = cfg->security;
    cc.alpn = cfg->alpn_wire.data();
    cc.alpn_length = static_cast<uint16_t>(cfg->alpn_wire.size());
    cc.tp_extension_type = tls_stub_tp_extension_v1;
    cc.server_name = c->server_name.empty() ? nullptr : c->server_name.c_str();
    cc.local_tp = tp.data();
    cc.local_tp_length = static_cast<uint32_t>(tp.size());
    cc.connection = c;
    if (tls_stub_create_context(cc, &c->tls) != tls_stub_success) return false;
    // run_provider tells the provider the size of this buffer, so it must be sized before the
    // first step; left empty, there would be no room for output.
    c->tls_out.resize(16 * 1024);
    uint32_t length = 0;
    // The client speaks first: a step with no input makes the provider produce its opening
    // message, which run_provider submits.
    return !(run_provider(c, nullptr, &length) & tls_stub_result_error);
}

// Reads the server name, the offered protocols and the transport parameters out of the
// client's first message; only then is the listener asked and the provider given a context.
int server_on_client_initial(connection* c, const uint8_t* message, size_t size) {
    std::string server_name;
    std::vector<std::string> offered;
    bool have_tp = false;
    // Skips the 4-byte message header (one type byte, three length bytes). feed_handshake calls
    // this only with a complete message, so size is at least 4 and the subtraction cannot wrap.
    const bool read = read_client_initial(message + 4, size - 4, [&](uint32_t type, byte_reader data) {
        if (type == tls_stub_ext_server_name) {
            // A name that does not fit is left out, not refused.
            uint32_t name_type;
            std::string_view name;
            if (read_server_name(data, name_type, name)) server_name.assign(name);
        } else if (type == tls_stub_ext_alpn) {
            // u16 list length, then u8-length names; a list longer than its extension ends with it.
            uint32_t list_length;
            byte_reader list;
            // An extension too short for its own list length is passed over, which leaves nothing
            // offered, so the connection is refused further down for want of a common protocol.
            if (!data.u16(list_length)) return true;
            data.take(std::min<size_t>(list_length, data.left()), list);
            while (!list.empty()) {
                byte_reader name;
                // An empty name, or one that runs past the end of the list, makes the whole
                // message invalid.
                if (!list.vector8(name) || name.empty()) return false;
                offered.emplace_back(reinterpret_cast<const char*>(name.data()), name.left());
            }
        } else if (type == tls_stub_tp_extension_v1) {
            if (ngtcp2_conn_decode_remote_transport_params(c->conn, data.data(), data.left()) != 0) return false;
            have_tp = true;
        }
        return true;
    });
    if (!read) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!have_tp) return NGTCP2_ERR_CALLBACK_FAILURE;

    std::string chosen;
    // The listener's order decides, not the client's: a listener with {a, b} and a client offering
    // {b, a} settle on a.
    for (const std::string& mine : c->listener_alpns) {
        for (const std::string& theirs : offered)
            if (mine == theirs) {
                chosen = mine;
                break;
            }
        if (!chosen.empty()) break;
    }
    if (chosen.empty()) {
        c->refuse_alert = alert_no_application_protocol;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }

    // Ask the listener while ngtcp2 is still reading: the application installs its handler and
    // configuration here, the engine only records them.
    binding* b = c->bind.get();
    address local{}, remote{};
    address_from_sockaddr(local, reinterpret_cast<const sockaddr*>(&c->local_sa),
                          static_cast<socklen_t>(sizeof(sockaddr_storage)));
    address_from_sockaddr(remote, reinterpret_cast<const sockaddr*>(&c->remote_sa),
                          static_cast<socklen_t>(sizeof(sockaddr_storage)));
    // The info record points at locals of this function, so the listener callback must copy
    // whatever it wants to keep.
    new_connection_info info{};
    info.quic_version = NGTCP2_PROTO_VER_V1;
    info.local_address = &local;
    info.remote_address = &remote;
    info.server_name = server_name.empty() ? nullptr : server_name.c_str();
    info.server_name_length = static_cast<uint16_t>(server_name.size());
    info.negotiated_alpn = reinterpret_cast<const uint8_t*>(chosen.data());
    info.negotiated_alpn_length = static_cast<uint8_t>(chosen.size());
    // Stands as the answer when no listener is accepting on this binding or it has no callback.
    int answer = status_connection_refused;
    // The application's reference, taken first: a handler that takes the connection may close it
    // before it returns.
    ref<connection> app = ref<connection>::share(c);
    {
        // Held for the whole callback, which is what makes listener_stop and listener_close wait
        // for it: the listener cannot disappear while its callback runs.
        std::lock_guard accept_lock(b->accept_mutex);
        listener* l = b->accepting;
        if (l && l->callback) {
            listener_event ev{};
            ev.type = listener_event_new_connection;
            ev.new_connection.info = &info;
            ev.new_connection.conn = c;
            answer = l->callback(l, l->context, &ev);
        }
    }
    configuration* cfg;
    bool closed_by_app;
    {
        std::lock_guard lock(c->mutex);
        cfg = c->config.get();
        closed_by_app = c->app_closed;
        if (status_failed(answer)) {
            // Refused: the engine keeps sole ownership and tells the application nothing more.
            c->app_closed = true;
            c->callback = nullptr;
        }
    }
    // Settles the extra reference taken above. If accepted, it passes to the application. If
    // refused with the handle still open, it is dropped here. If refused after the handler closed
    // the connection, that close has already used it up, and dropping it again would release it
    // twice.
    if (!status_failed(answer)) {
        c->accepted_by_app = true;
    } else if (!closed_by_app) {
        app.reset();
    }
    // Otherwise the application holds it (a handler that closed it has given it back already).
    (void)app.hand_over();
    // Acceptance alone is not enough: a server configuration with a loaded credential must be set
    // by the time the callback returns, or the connection is refused all the same.
    if (status_failed(answer) || closed_by_app || !cfg || !cfg->security || cfg->is_client) {
        c->refuse_code = NGTCP2_CONNECTION_REFUSED;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Comes before local_transport_params below, so that what it changes is already in the
    // parameters sent to the client.
    apply_server_settings(c);

    // A list with the chosen name as its only entry, in wire form: "h3" becomes {2, 'h', '3'}. The
    // provider can then settle only on the protocol the listener was told about.
    std::vector<uint8_t> alpn{static_cast<uint8_t>(chosen.size())};
    alpn.insert(alpn.end(), chosen.begin(), chosen.end());
    const std::vector<uint8_t> tp = local_transport_params(c->conn);
    tls_stub_context_config cc{};
    cc.is_server = true;
    cc.security_config = cfg->security;
    cc.alpn = alpn.data();
    cc.alpn_length = static_cast<uint16_t>(alpn.size());
    cc.tp_extension_type = tls_stub_tp_extension_v1;
    cc.local_tp = tp.data();
    cc.local_tp_length = static_cast<uint32_t>(tp.size());
    cc.connection = c;
    if (tls_stub_create_context(cc, &c->tls) != tls_stub_success) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->negotiated_alpn = chosen;
    c->tls_out.resize(16 * 1024);
    return 0;
}

bool feed_handshake(connection* c, ngtcp2_crypto_level level) {
    assert(on_worker(c) && "handshake bytes are worker only");
    const int index = level == NGTCP2_CRYPTO_LEVEL_INITIAL ? 0 : level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE ? 1 : 2;
    auto& in = c->crypto_in[index];
    for (;;) {
        // Nothing is handed over until a whole message is there. Bytes 1 to 3 of the header are a
        // big-endian length that leaves out the header itself: 01 00 01 2C gives 4 + 300 = 304
        // bytes.
        if (in.size() < 4) return true;
        const size_t size = 4 + ((size_t{in[1]} << 16) | (size_t{in[2]} << 8) | in[3]);
        if (in.size() < size) return true;
        // A client got its context in start_client_handshake, so reaching this without one is
        // normal only on a server reading its first message.
        if (!c->tls) {
            // Only the client's first message may start a server's handshake.
            if (!c->is_server || index != 0 || in[0] != tls_stub_message_client_initial) return false;
            if (server_on_client_initial(c, in.data(), size) != 0) return false;
        }
        // Offers the provider everything buffered, not just the first message; it reports back how
        // much it used.
        uint32_t length = static_cast<uint32_t>(in.size());
        const uint32_t flags = run_provider(c, in.data(), &length);
        if (flags & tls_stub_result_error) {
            // Overwritten only by a nonzero alert, so a failure without one keeps whatever was
            // recorded before.
            if (c->tls_state.alert_code) c->refuse_alert = static_cast<uint8_t>(c->tls_state.alert_code);
            return false;
        }
        // Nothing consumed means the provider wants more bytes first. Returning here also keeps
        // the loop from spinning on the same input.
        if (length == 0) return true;
        in.erase(in.begin(), in.begin() + length);
    }
}

void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
    // Clears the whole table, so callbacks that are set elsewhere must be filled in after this
    // call.
    std::memset(&cb, 0, sizeof cb);
    if (server) {
        cb.recv_client_initial = cb_recv_client_initial;
    } else {
        cb.client_initial = cb_client_initial;
        cb.recv_retry = cb_recv_retry;
    }
    cb.recv_crypto_data = cb_recv_crypto_data;
    cb.handshake_completed = cb_handshake_completed;
    cb.encrypt = cb_encrypt;
    cb.decrypt = cb_decrypt;
    cb.hp_mask = cb_hp_mask;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_get_new_connection_id;
    cb.remove_connection_id = cb_remove_connection_id;
    cb.recv_stateless_reset = cb_recv_stateless_reset;
    cb.update_key = cb_update_key;
    cb.delete_crypto_aead_ctx = cb_delete_aead_ctx;
    cb.delete_crypto_cipher_ctx = cb_delete_cipher_ctx;
    cb.get_path_challenge_data = cb_path_challenge_data;
    cb.version_negotiation = cb_version_negotiation;
}

}  // namespace zub_quic::engine
