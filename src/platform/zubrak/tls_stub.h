#pragma once
// The handshake provider that the QUIC engine runs in place of TLS.
//
// It protects nothing: both secrets travel in clear inside the handshake messages, the packet
// "AEAD" only writes an 8-byte key into the tag, the header-protection mask is all zero and no
// certificate is ever checked. It is kept because it is the handshake that every peer of this
// system speaks; anyone on the path can read, forge or reset a connection that uses it.
//
// Every multi-byte field of the messages is big-endian except the two u16 lengths of the
// server's handshake message, which are little-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zub_quic::tls {

// Status values, the same numbers the QUIC engine uses.
constexpr int tls_stub_success = 0;
constexpr int tls_stub_pending = -2;
constexpr int tls_stub_invalid_state = 1;
constexpr int tls_stub_out_of_memory = 12;
constexpr int tls_stub_invalid_parameter = 22;
constexpr int tls_stub_not_supported = 95;

// Credential types and flags.
constexpr uint32_t tls_stub_credential_type_none = 0;
constexpr uint32_t tls_stub_credential_type_own = 0xF0000000u;  // needs no certificate
constexpr uint32_t tls_stub_flag_client = 0x1;
constexpr uint32_t tls_stub_flag_load_async = 0x2;
constexpr uint32_t tls_stub_flag_no_validation = 0x4;
constexpr uint32_t tls_stub_flag_unsupported_8 = 0x8;
constexpr uint32_t tls_stub_flag_indicate_certificate = 0x10;
constexpr uint32_t tls_stub_flag_unsupported_20 = 0x20;

// Result flags of tls_stub_process_data.
constexpr uint32_t tls_stub_result_data = 0x0002;
constexpr uint32_t tls_stub_result_read_key_updated = 0x0004;
constexpr uint32_t tls_stub_result_write_key_updated = 0x0008;
constexpr uint32_t tls_stub_result_early_data_accept = 0x0010;
constexpr uint32_t tls_stub_result_early_data_reject = 0x0020;
constexpr uint32_t tls_stub_result_handshake_complete = 0x0040;
constexpr uint32_t tls_stub_result_error = 0x8000;

// Message types.
constexpr uint8_t tls_stub_message_client_initial = 1;
constexpr uint8_t tls_stub_message_client_handshake = 2;
constexpr uint8_t tls_stub_message_server_initial = 3;
constexpr uint8_t tls_stub_message_server_handshake = 4;
constexpr uint8_t tls_stub_message_ticket = 5;

// Key levels.
constexpr uint32_t tls_stub_level_initial = 0;
constexpr uint32_t tls_stub_level_0rtt = 1;
constexpr uint32_t tls_stub_level_handshake = 2;
constexpr uint32_t tls_stub_level_1rtt = 3;
constexpr uint32_t tls_stub_level_count = 4;

constexpr uint8_t tls_stub_early_data_rejected = 2;
constexpr uint8_t tls_stub_early_data_accepted = 3;
constexpr uint16_t tls_stub_alert_bad_certificate = 42;
constexpr uint16_t tls_stub_tp_extension_v1 = 0x39;
constexpr uint16_t tls_stub_tp_extension_draft29 = 0xFFA5;

struct tls_stub_credential {
    uint32_t type;
    uint32_t flags;
    const void* certificate;
    const char* principal;
    void* reserved;
    void (*async_handler)(void*);
    void* async_context;
};
static_assert(sizeof(tls_stub_credential) == 48);

// Callbacks into the QUIC engine (the connection pointer is passed back unchanged).
struct tls_stub_callbacks {
    bool (*transport_parameters)(void* connection, uint16_t length, const uint8_t* bytes);
    bool (*resumption_ticket)(void* connection, uint32_t length, const uint8_t* bytes);
    bool (*peer_certificate)(void* connection, void* certificate, void* chain, uint32_t deferred_error_flags,
                             int deferred_status);
};

struct tls_stub_ticket_keys {
    uint8_t id[16];
    uint8_t material[64];
    uint8_t material_length;
};
static_assert(sizeof(tls_stub_ticket_keys) == 81);

struct tls_stub_security_config {
    uint32_t credential_type;
    uint32_t credential_flags;
    tls_stub_callbacks callbacks;
    void* certificate;
    tls_stub_ticket_keys ticket_keys;
    uint16_t chain_length;
    uint8_t chain[3];
};

using tls_stub_completion = void (*)(const tls_stub_credential*, void* context, int status, tls_stub_security_config*);

struct tls_stub_key {
    uint8_t bytes[8];
};

struct tls_stub_secret {
    uint32_t hash_type;  // 0
    uint32_t aead_type;  // 1
    uint8_t secret[32];
};

struct tls_stub_packet_key {
    uint32_t level;
    tls_stub_key* key;
    uintptr_t header_key;  // placeholder, never dereferenced
    uint8_t iv[12];
    bool has_secret;  // 1-RTT keys keep their secret for key updates
    tls_stub_secret traffic_secret;
};

// What the QUIC engine hands over to make a context.
struct tls_stub_context_config {
    bool is_server;
    tls_stub_security_config* security_config;
    // Wire form: u8 length + name, repeated. On a server: the one negotiated protocol.
    const uint8_t* alpn;
    uint16_t alpn_length;
    uint16_t tp_extension_type;
    const char* server_name;  // may be null
    const uint8_t* resumption_ticket;
    uint32_t resumption_ticket_length;
    const uint8_t* local_tp;
    uint32_t local_tp_length;
    void* connection;
};

struct tls_stub_context {
    bool is_server = false;
    bool resumption = false;
    uint16_t tp_extension_type = tls_stub_tp_extension_v1;
    uint32_t state = 0;
    tls_stub_security_config* security_config = nullptr;
    void* connection = nullptr;
    std::vector<uint8_t> alpn;
    std::string server_name;
    std::vector<uint8_t> resumption_ticket;
    std::vector<uint8_t> local_tp;
};

// The record every handshake call reads and writes. The output buffer belongs to the caller.
struct tls_stub_process_state {
    bool handshake_complete = false;
    bool session_resumed = false;
    uint8_t early_data_state = 0;
    uint32_t read_key = 0;
    uint32_t write_key = 0;
    uint16_t alert_code = 0;
    uint32_t buffer_length = 0;
    uint32_t buffer_alloc_length = 0;
    uint32_t buffer_total_length = 0;
    uint32_t buffer_offset_handshake = 0;
    uint32_t buffer_offset_1rtt = 0;
    uint8_t* buffer = nullptr;
    const uint8_t* negotiated_alpn = nullptr;  // points at u8 length + name in the context's list
    tls_stub_packet_key* read_keys[tls_stub_level_count] = {};
    tls_stub_packet_key* write_keys[tls_stub_level_count] = {};
};
// Frees every key the state holds.
void tls_stub_clear_keys(tls_stub_process_state& state);

constexpr uint32_t tls_stub_data_crypto = 0;
constexpr uint32_t tls_stub_data_ticket = 1;

// Random bytes from the system's random device (secrets, connection ids, reset tokens).
void tls_stub_random(uint8_t* out, size_t length);

// Credentials and certificates.
tls_stub_credential* tls_stub_make_credential();
void tls_stub_free_credential(tls_stub_credential* credential);
int tls_stub_create_certificate(const tls_stub_credential* credential, void** out);
void tls_stub_free_certificate(void* certificate);
bool tls_stub_select_signature(void* certificate, const uint16_t* offered, size_t count, uint16_t* out);
size_t tls_stub_format_certificate_chain(void* certificate, size_t buffer_length, uint8_t* buffer);
bool tls_stub_parse_certificate_chain(size_t length, const uint8_t* bytes);
bool tls_stub_validate_certificate_chain(const uint8_t* chain, size_t length, const char* server_name);

// Security configuration.
int tls_stub_create_security_config(const tls_stub_credential* credential, const tls_stub_callbacks& callbacks,
                                    void* context, tls_stub_completion completion);
void tls_stub_delete_security_config(tls_stub_security_config* config);
int tls_stub_set_ticket_keys(tls_stub_security_config* config, const tls_stub_ticket_keys& keys);

// Context and handshake.
int tls_stub_create_context(const tls_stub_context_config& config, tls_stub_context** out);
void tls_stub_free_context(tls_stub_context* context);
uint32_t tls_stub_process_data(tls_stub_context* context, uint32_t data_type, const uint8_t* bytes, uint32_t* length,
                               tls_stub_process_state& state);
int tls_stub_set_param(tls_stub_context* context, uint32_t param, uint32_t length, const void* value);
int tls_stub_get_param(tls_stub_context* context, uint32_t param, uint32_t* length, void* value);
// True when a whole message is in the buffer (for a client, also when it is empty).
bool tls_stub_message_complete(const tls_stub_context* context, const uint8_t* bytes, uint32_t length);
char tls_stub_role(const tls_stub_context* context);

// Packet keys and protection.
int tls_stub_create_key(uint32_t aead_type, const uint8_t* raw, tls_stub_key** out);
void tls_stub_free_key(tls_stub_key* key);
tls_stub_packet_key* tls_stub_create_packet_key(uint32_t level, const uint8_t secret[32]);
void tls_stub_free_packet_key(tls_stub_packet_key* key);
int tls_stub_create_initial_keys(bool is_server, const uint8_t salt[20], uint8_t cid_length, const uint8_t* cid,
                                 tls_stub_packet_key** read_key, tls_stub_packet_key** write_key);
int tls_stub_derive_packet_key(uint32_t level, tls_stub_packet_key** out);
int tls_stub_update_packet_key(tls_stub_packet_key* old_key, tls_stub_packet_key** out);
int tls_stub_encrypt(const tls_stub_key* key, const uint8_t* iv, uint16_t ad_length, const uint8_t* ad,
                     uint16_t buffer_length, uint8_t* buffer);
int tls_stub_decrypt(const tls_stub_key* key, const uint8_t* iv, uint16_t ad_length, const uint8_t* ad,
                     uint16_t buffer_length, uint8_t* buffer);
int tls_stub_create_hp_key(uint32_t aead_type, const uint8_t* raw, uintptr_t* out);
void tls_stub_free_hp_key(uintptr_t key);
int tls_stub_compute_hp_mask(uintptr_t key, uint8_t batch_size, const uint8_t* samples, uint8_t* mask);
int tls_stub_create_hash(uint32_t type, const uint8_t* salt, uint32_t salt_length, uintptr_t* out);
void tls_stub_free_hash(uintptr_t hash);
int tls_stub_compute_hash(uintptr_t hash, const uint8_t* input, uint32_t input_length, uint32_t output_length,
                          uint8_t* output);

}  // namespace zub_quic::tls
