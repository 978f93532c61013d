#pragma once
// The engine's own TLS client, written on libcrypto primitives so that the ClientHello can
// take any shape: TLS 1.3 (with HelloRetryRequest, tickets and PSK resumption) and the
// TLS 1.2 ECDHE-AEAD subset with extended master secret, over any Conn.
//
// It works at message level, in four steps a caller can reach one by one:
//
//   1. the builder turns a HelloSpec (a browser profile, see profiles.h) into a
//      HandshakeState: the encoded ClientHello, its random and session id, and the
//      ephemeral key-share private keys;
//   2. the edit step: between BuildHandshakeState() and Handshake() the caller may change
//      the HelloSpec and build again (ALPN or group edits), or rewrite the encoded hello in
//      place (UConn::Hello().raw; the session id lies at bytes 39..70). Config's
//      session_id_generator does the last for every hello the connection sends;
//   3. the handshake state machine (ClientHandshake) reads and writes handshake messages
//      through a RecordLayer, never through the socket itself;
//   4. the record layer: TLSRecordLayer frames records over a Conn; another transport (QUIC)
//      implements RecordLayer, takes the traffic secrets it is given and carries the
//      handshake bytes itself.
//
// Hooks for the disguises built on top:
//   - HandshakeState::key_shares holds every ephemeral private key whose public half went
//     out (X25519 raw scalar, the X25519 half of an X25519MLKEM768 share, P-256);
//   - HandshakeState::raw is the exact ClientHello message (type, 3-byte length, body) that
//     is sent and hashed into the transcript; edits to it are what the server sees;
//   - ServerHelloInfo (random, version, group, suite, the raw message) is kept on the
//     connection after the ServerHello;
//   - Config::verify_peer_certificate / verify_connection run after Certificate, before
//     CertificateVerify is checked; with insecure_skip_verify they replace the chain check;
//   - ECH: with Config::encrypted_client_hello_config_list set, BuildHello makes two hellos
//     of one spec: the inner one (the real name, ALPN and PSK, TLS 1.3 only) and the outer
//     one (the configuration's public name, no PSK, its own random, the same session id and key
//     shares) whose encrypted_client_hello extension carries the inner one sealed with
//     HPKE. HandshakeState is the outer hello; ClientHandshake follows both transcripts
//     until the ServerHello tells whether the server accepted (ConnectionState::ech_accepted)
//     or rejected it (ECHRejectionError, after the handshake with the public name is done).
//     Edits of `raw` in place do not reach the sealed inner hello; edit the spec and
//     ApplySpec, which seals both again.
//   - QUIC: implement RecordLayer (SetReadSecret/SetWriteSecret hand out the secrets per
//     level, WriteHandshake/ReadHandshake carry CRYPTO frame data) and add the
//     quic_transport_parameters extension to the hello's shape as a raw Ext.
//
// Editing the hello in place: change both `raw` and `session_id` of HandshakeState, since
// a HelloRetryRequest makes the second hello from the fields, not from `raw`.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace engine::component::tls::utls {

using stdtls::Cert;
using stdtls::CertPool;
using stdtls::Clock;

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// Cipher suites.
inline constexpr uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xc02b;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xc02f;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xc02c;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xc030;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305 = 0xcca9;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305 = 0xcca8;

// Groups.
inline constexpr uint16_t CurveP256 = 23;
inline constexpr uint16_t CurveP384 = 24;
inline constexpr uint16_t CurveP521 = 25;
inline constexpr uint16_t X25519 = 29;
inline constexpr uint16_t X25519MLKEM768 = 0x11ec;

// Extension types.
enum ExtType : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtECPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtALPN = 16,
  kExtSCT = 18,
  kExtPadding = 21,
  kExtEncryptThenMAC = 22,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPSKModes = 45,
  kExtCertificateAuthorities = 47,
  kExtSignatureAlgorithmsCert = 50,
  kExtKeyShare = 51,
  kExtQUICTransportParameters = 57,
  kExtALPSOld = 17513,
  kExtALPS = 17613,
  kExtECH = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

// Certificate compression algorithms.
inline constexpr uint16_t CertCompressionZlib = 1;
inline constexpr uint16_t CertCompressionBrotli = 2;
inline constexpr uint16_t CertCompressionZstd = 3;

// In a list of a HelloSpec (cipher suites, groups, versions, extension types) this value
// stands for a GREASE value, drawn per connection; each position gets its own draw, and
// two GREASE extensions never share a value.
inline constexpr uint16_t kGrease = 0x0a0a;
bool IsGrease(uint16_t v);

// One ClientHello extension of a spec. `type` decides which fields are used when it is
// encoded; an unknown type (or any type with `raw` set) is sent with `data` as its body.
struct Ext {
  uint16_t type = 0;
  bool raw = false;
  std::vector<uint8_t> data = {};        // the body of a raw or unknown extension
  std::vector<uint16_t> list = {};       // groups, signature schemes, versions, algorithms, key-share groups
  std::vector<std::string> protos = {};  // ALPN and ALPS protocols
  uint16_t padding_len = 0;         // padding: 0 means the BoringSSL rule (pad 256..511 to 512)
  uint16_t record_size_limit = 0;
  // GREASE ECH: payload length of the fake encrypted_client_hello extension.
  uint16_t ech_payload_len = 0;
};

struct HelloSpec {
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods = {0};
  std::vector<Ext> extensions;
  // Chrome 106+: the extension order is a fresh permutation per connection, GREASE, padding
  // and pre_shared_key keeping their places.
  bool shuffle_extensions = false;
  // The record version of the first ClientHello (0x0301 as browsers send it).
  uint16_t record_version = VersionTLS10;
};

namespace internal {
struct ECHClient;
}

// One ephemeral key whose public half went out in a key_share.
struct KeyShareKey {
  uint16_t group = 0;
  std::vector<uint8_t> public_key;         // as sent
  std::array<uint8_t, 32> x25519_priv{};   // X25519 and the X25519 half of X25519MLKEM768
  bool has_x25519 = false;
  // The same private key as libcrypto holds it: made once with the public half, so the shared
  // secret needs no second import (each import computes the public key again).
  std::shared_ptr<EVP_PKEY> x25519_key;
  std::vector<uint8_t> mlkem_dk;           // X25519MLKEM768: the ML-KEM-768 decapsulation key
  std::shared_ptr<EVP_PKEY> ec_key;        // P-256 / P-384
};

// A built ClientHello.
struct HandshakeState {
  HelloSpec spec;                      // the spec as built, GREASE resolved, after shuffling
  std::vector<uint8_t> raw;            // handshake message: type, 3-byte length, body
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;     // as built; the bytes sent are read back from raw
  std::vector<KeyShareKey> key_shares;
  std::vector<uint16_t> offered_suites;
  std::vector<std::string> alpn;
  bool offered_tls13 = false;
  bool offered_tls12 = false;
  bool offered_psk = false;
  // ECH: the inner hello and its HPKE context; null without ECH.
  std::shared_ptr<internal::ECHClient> ech;
  // The X25519 private key the hello carries: the classic share, else the hybrid's half.
  const KeyShareKey* X25519Key() const;
  std::span<const uint8_t> SessionID() const;   // the bytes of raw
};

struct ServerHelloInfo {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;  // TLS 1.3 key share group / TLS 1.2 ECDHE curve
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  std::vector<uint8_t> raw;  // the message (type, length, body)
  bool hello_retry = false;  // a HelloRetryRequest came first
};

// A TLS 1.3 session kept for resumption, or a TLS 1.2 ticket (kept, not used).
struct ClientSession {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  std::vector<uint8_t> ticket;
  std::vector<uint8_t> psk;  // TLS 1.3: the resumption PSK
  uint32_t age_add = 0;
  uint32_t lifetime_s = 0;
  // The ticket's early_data allowance (0xffffffff is QUIC's mark for 0-RTT allowed).
  uint32_t max_early_data = 0;
  // QUIC: the server's transport parameters of the connection that got the ticket, which
  // bound what 0-RTT may send (RFC 9000 7.4.1).
  std::vector<uint8_t> quic_transport_parameters;
  SystemTime received;
  std::vector<Cert> peer_certificates;
  std::string alpn;
};

// Sessions by server name; one ticket per name is kept, the newest. Safe across threads.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64) : capacity_(capacity) {}
  std::shared_ptr<const ClientSession> Get(const std::string& key);
  void Put(const std::string& key, std::shared_ptr<const ClientSession> s);
  void Remove(const std::string& key);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::vector<std::pair<std::string, std::shared_ptr<const ClientSession>>> entries_;
};

struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  bool did_resume = false;
  uint16_t cipher_suite = 0;
  std::string negotiated_protocol;
  bool negotiated_protocol_is_mutual = true;
  std::string server_name;
  std::vector<Cert> peer_certificates;
  std::vector<std::vector<Cert>> verified_chains;
  std::vector<std::vector<uint8_t>> signed_certificate_timestamps;
  std::vector<uint8_t> ocsp_response;
  std::vector<uint8_t> tls_unique;
  bool ech_accepted = false;
  // QUIC: the server took the early data the hello offered.
  bool early_data_accepted = false;
  // The algorithm of the server's compressed certificate; 0 when it came uncompressed.
  uint16_t certificate_compression = 0;
  // QUIC: the body of the server's quic_transport_parameters extension.
  std::vector<uint8_t> quic_transport_parameters;
  // RFC 8446 / RFC 5705 exporter, bound to the connection that made this state.
  std::function<Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context,
                                             size_t length)>
      export_keying_material;
};

struct EncryptedClientHelloKey {
  std::vector<uint8_t> config;       // one ECHConfig
  std::vector<uint8_t> private_key;  // its HPKE private key
  bool send_as_retry = false;
};

struct CertificateRequestInfo {
  std::vector<std::vector<uint8_t>> acceptable_cas;
  std::vector<uint16_t> signature_schemes;
  uint16_t version = 0;
};

struct Config {
  std::string server_name;  // sent as SNI unless an IP literal, and verified
  bool insecure_skip_verify = false;
  std::shared_ptr<CertPool> root_cas;  // none: the system pool
  std::vector<std::string> next_protos;  // ALPN; empty: the profile's own list
  uint16_t min_version = 0;               // 0: TLS 1.2
  uint16_t max_version = 0;               // 0: TLS 1.3
  std::vector<uint16_t> cipher_suites;    // TLS 1.2 suites allowed; empty: all supported
  std::vector<uint16_t> curve_preferences;  // the plain (profile-less) client's groups
  Clock time;
  std::function<void(std::span<uint8_t>)> rand;  // random source; empty: the system's

  // Client certificates: a chain and its key, or a callback choosing one.
  std::vector<stdtls::KeyPair> certificates;
  std::function<Result<std::shared_ptr<const stdtls::KeyPair>>(const CertificateRequestInfo&)>
      get_client_certificate;

  std::function<Result<void>(const std::vector<Cert>& chain)> verify_peer_certificate;
  std::function<Result<void>(const ConnectionState&)> verify_connection;

  bool session_tickets_disabled = false;
  std::shared_ptr<ClientSessionCache> client_session_cache;
  // NSS key log lines ("CLIENT_HANDSHAKE_TRAFFIC_SECRET <random> <secret>").
  std::function<void(std::string_view line)> key_log_writer;
  // Fills the 32-byte session id from the encoded hello (whose session id is zeros then)
  // before each ClientHello is sent.
  std::function<Result<void>(std::span<const uint8_t> hello, std::span<uint8_t> session_id)> session_id_generator;
  // ECH configuration list: when set, the real hello travels encrypted inside an outer one
  // that names the configuration's public name.
  std::vector<uint8_t> encrypted_client_hello_config_list;
  // Runs instead of the certificate check when the server rejects ECH (the outer hello's
  // certificate, for the public name); an error aborts the handshake.
  std::function<Result<void>(const ConnectionState&)> encrypted_client_hello_rejection_verify;
  // Server-side ECH keys, carried over from a standard configuration; this client does not
  // use them.
  std::vector<EncryptedClientHelloKey> encrypted_client_hello_keys;
  // Largest certificate message accepted after decompression.
  size_t max_certificate_size = 1 << 18;
  // TLS 1.3: the server's CertificateVerify may use any scheme the client can check, not
  // only the offered ones (REALITY servers sign with Ed25519 whatever a browser offered).
  bool accept_any_signature_scheme = false;
  // TLS inside QUIC: an empty legacy_session_id (so no cipher-change record either), the
  // server's quic_transport_parameters required in EncryptedExtensions (kept in
  // ConnectionState), an ALPN answer required, and KeyUpdate refused. The transport adds
  // its own parameters to the hello's shape as a raw extension.
  bool quic = false;
};

// ---- The record layer seam --------------------------------------------------------------

// kEarly: QUIC's 0-RTT, the client_early_traffic_secret (write side only), handed out right
// after a hello that offers early data with a ticket allowing it.
enum class Level { kInitial, kHandshake, kApplication, kEarly };

class RecordLayer {
 public:
  virtual ~RecordLayer() = default;
  // Queues one handshake message at the current write level; Flush sends what is queued.
  // An error (the message could not be protected) leaves nothing of it queued.
  virtual Result<void> WriteHandshake(std::span<const uint8_t> msg) = 0;
  virtual awaitable<Result<void>> Flush() = 0;
  // The next whole handshake message (type, length, body), valid until the next call.
  virtual awaitable<Result<std::span<const uint8_t>>> ReadHandshake() = 0;
  // TLS 1.3 traffic secrets for the given level and suite.
  virtual Result<void> SetReadSecret(Level level, uint16_t suite, std::span<const uint8_t> secret) = 0;
  virtual Result<void> SetWriteSecret(Level level, uint16_t suite, std::span<const uint8_t> secret) = 0;
  // A fatal alert for the peer; best effort.
  virtual awaitable<void> SendAlert(uint8_t alert) = 0;
  // The middlebox-compatibility cipher-change record; a no-op where there is none (QUIC).
  virtual void WriteChangeCipherSpec() {}
  // TLS 1.2 only: record keys as derived from the key block, used from the next
  // change_cipher_spec in each direction.
  virtual Result<void> SetKeys12(uint16_t /*suite*/, std::span<const uint8_t> /*read_key*/,
                                 std::span<const uint8_t> /*read_iv*/, std::span<const uint8_t> /*write_key*/,
                                 std::span<const uint8_t> /*write_iv*/) {
    return ErrUnsupported;
  }
  // TLS 1.2: whether the peer's change_cipher_spec has arrived.
  virtual bool PeerChangedCipherSpec() const { return false; }
  // The record version of the next plaintext handshake record.
  virtual void SetPlaintextVersion(uint16_t /*v*/) {}
  // The negotiated version, once the ServerHello is read.
  virtual void SetVersion(uint16_t /*v*/) {}
};

// The largest body a server's handshake message of this type may announce: a header asking
// for more is refused before its bytes are buffered. Certificates, plain or compressed, may
// take max_certificate bytes.
size_t MaxHandshakeBody(uint8_t type, size_t max_certificate);

// AEAD record protection of one direction.
class RecordCipher {
 public:
  RecordCipher() = default;
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;
  // TLS 1.3: key and IV from a traffic secret.
  Result<void> Set13(uint16_t suite, std::span<const uint8_t> secret, bool encrypt);
  // TLS 1.2: the key and the 4-byte salt (GCM) or 12-byte IV (ChaCha20).
  Result<void> Set12(uint16_t suite, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt);
  bool Active() const { return ctx_ != nullptr; }
  bool Explicit() const { return explicit_nonce_; }
  size_t Overhead() const { return 16 + (explicit_nonce_ ? 8 : 0); }
  // Seals in place: buf = header(5) | plaintext | room for overhead; returns the record length.
  Result<size_t> Seal(std::span<uint8_t> record, size_t plaintext_len, uint8_t type, uint16_t version);
  // Opens a whole record in place; returns the plaintext span inside it and its type.
  Result<std::span<uint8_t>> Open(std::span<uint8_t> record, uint8_t* type);
  uint64_t seq = 0;
  bool tls13 = true;
  uint16_t suite = 0;
  void SwapWith(RecordCipher& o) noexcept;

 private:
  void Nonce(uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<uint8_t, 12> iv_{};
  bool explicit_nonce_ = false;
  bool chacha_ = false;
};

// TLS records over a Conn.
class TLSRecordLayer final : public RecordLayer {
 public:
  explicit TLSRecordLayer(ConnPtr conn);
  Result<void> WriteHandshake(std::span<const uint8_t> msg) override;
  awaitable<Result<void>> Flush() override;
  awaitable<Result<std::span<const uint8_t>>> ReadHandshake() override;
  Result<void> SetReadSecret(Level level, uint16_t suite, std::span<const uint8_t> secret) override;
  Result<void> SetWriteSecret(Level level, uint16_t suite, std::span<const uint8_t> secret) override;
  awaitable<void> SendAlert(uint8_t alert) override;
  void WriteChangeCipherSpec() override;
  Result<void> SetKeys12(uint16_t suite, std::span<const uint8_t> read_key, std::span<const uint8_t> read_iv,
                         std::span<const uint8_t> write_key, std::span<const uint8_t> write_iv) override;
  bool PeerChangedCipherSpec() const override { return ccs12_received_; }
  void SetPlaintextVersion(uint16_t v) override { plain_version_ = v; }
  void SetVersion(uint16_t v) override { version_ = v; }
  // The bound of certificate messages (Config::max_certificate_size).
  void SetMaxCertificateSize(size_t n) { max_certificate_ = n; }

  // Application data. ReadRecord returns the plaintext of the next application-data record
  // (empty for a record with nothing in it) or, with *handshake set, a post-handshake
  // handshake message; ErrEOF after close_notify.
  awaitable<Result<std::span<uint8_t>>> ReadApplication(bool* handshake);
  // Seals and sends b in records of at most 16384 bytes.
  awaitable<Result<size_t>> WriteApplication(std::span<const uint8_t> b);
  // Sends the queued handshake bytes plus one close_notify alert.
  awaitable<Result<void>> SendCloseNotify();
  RecordCipher& Reader() { return read_; }
  RecordCipher& Writer() { return write_; }
  const ConnPtr& Raw() const { return conn_; }
  // Received bytes no record has taken yet, for a layer that reads the stream beneath from
  // now on (XTLS Vision); ConsumeUnread drops the first n of them.
  std::span<const uint8_t> Unread() const { return {rbuf_.data() + rstart_, rend_ - rstart_}; }
  void ConsumeUnread(size_t n) { rstart_ += std::min(n, rend_ - rstart_); }
  // Bytes a caller read from the stream before this layer took it over (a server that
  // looked at the ClientHello first); records are read from them before the stream.
  void Feed(std::span<const uint8_t> b);
  // Error of the last remote alert, for messages.
  int PeerAlert() const { return peer_alert_; }

 private:
  // Reads one whole record into rbuf_, decrypting it; returns its type and payload.
  awaitable<Result<std::span<uint8_t>>> ReadRecord(uint8_t* type);
  void QueueRecord(uint8_t type, std::span<const uint8_t> payload);
  Result<void> QueueSealed(uint8_t type, std::span<const uint8_t> payload);
  // Moves the first n bytes of hs_in_ (a whole message; n > 0) into hs_msg_.
  bool TakeMessage(size_t n);

  ConnPtr conn_;
  RecordCipher read_, write_;
  RecordCipher pending_read12_, pending_write12_;
  uint16_t pending_suite12_ = 0;
  bool ccs12_received_ = false;
  uint16_t plain_version_ = VersionTLS10;
  uint16_t version_ = 0;
  // Incoming bytes: rbuf_[rstart_, rend_) not yet consumed.
  std::vector<uint8_t> rbuf_;
  size_t rstart_ = 0, rend_ = 0;
  std::vector<uint8_t> hs_in_;  // handshake bytes of records, not yet a whole message
  size_t hs_off_ = 0;
  std::vector<uint8_t> hs_msg_;
  std::vector<uint8_t> out_;    // queued records
  std::vector<uint8_t> wbuf_;   // application write buffer
  int peer_alert_ = -1;
  bool read_eof_ = false;
  size_t max_certificate_ = size_t(1) << 18;
};

// ---- The handshake ------------------------------------------------------------------------

// ALPN protocol names are 1 to 255 bytes; a configuration is checked with this when read,
// and a hello with another name is not built.
inline constexpr size_t kMaxALPNProtocolLen = 255;
Result<void> CheckALPNProtocols(const std::vector<std::string>& protos);

// Builds a ClientHello from a spec for cfg (server name, ALPN, versions), with fresh keys
// and a fresh random. A session (TLS 1.3 resumption) adds a pre_shared_key when the spec
// asks for psk_key_exchange_modes.
Result<HandshakeState> BuildHello(const HelloSpec& spec, const Config& cfg,
                                  std::shared_ptr<const ClientSession> session = nullptr);
// Encodes st.spec again into st.raw keeping the random, session id and keys where the
// spec still needs them (new key shares get new keys).
Result<void> Reencode(HandshakeState& st, const Config& cfg, std::shared_ptr<const ClientSession> session = nullptr);

// The fields of an encoded ClientHello message (type, length, body), for checks and for
// servers that look into a hello.
struct ParsedClientHello {
  uint16_t legacy_version = 0;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods;
  std::vector<uint16_t> extensions;  // types in order
  std::vector<uint16_t> groups, key_share_groups, signature_algorithms, versions, compress_certificate;
  std::vector<std::vector<uint8_t>> key_shares;
  std::vector<std::string> alpn;
  std::string server_name;
  size_t padding_len = 0;
  bool has_padding = false;
  // QUIC: the body of the client's quic_transport_parameters extension, if it sent one.
  std::optional<std::vector<uint8_t>> quic_transport_parameters;
  // Resumption: pre_shared_key (always the last extension) with its identities, their
  // obfuscated ticket ages and one binder each; psk_binders_at is where the binders list
  // (its length) starts in the message, the end of what the binders cover. psk_modes:
  // psk_key_exchange_modes; early_data: the client offers 0-RTT.
  struct PSKIdentity {
    std::vector<uint8_t> identity;
    uint32_t obfuscated_age = 0;
  };
  std::vector<PSKIdentity> psk_identities;
  std::vector<std::vector<uint8_t>> psk_binders;
  size_t psk_binders_at = 0;
  std::vector<uint8_t> psk_modes;
  bool early_data = false;
};
// Every length is checked against what remains, in the message and in each extension this
// reads; an extension type that comes twice is refused, and so is a pre_shared_key that is
// not the last extension or whose binders do not match its identities one for one.
Result<ParsedClientHello> ParseClientHello(std::span<const uint8_t> msg);

// The plain client's ClientHello (no browser profile): TLS 1.3 and 1.2, X25519 first.
HelloSpec DefaultSpec(const Config& cfg);

struct HandshakeResult {
  ConnectionState state;
  ServerHelloInfo server_hello;
};

class ClientHandshake {
 public:
  ClientHandshake(std::shared_ptr<const Config> cfg, RecordLayer& rl, HandshakeState& hello,
                  std::shared_ptr<const ClientSession> session);
  ~ClientHandshake();
  // Sends the hello (already built) and runs to the end of the handshake.
  awaitable<Result<void>> Run();
  const ConnectionState& State() const { return state_; }
  const ServerHelloInfo& ServerHello() const { return sh_; }
  // Post-handshake messages (TLS 1.3): tickets and key updates. May queue a reply.
  Result<void> HandlePostHandshake(std::span<const uint8_t> msg, bool* reply);
  // Wipes the key schedule once the connection closes; post-handshake messages are refused
  // after.
  void WipeSecrets();
  bool SecretsWiped() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  ConnectionState state_;
  ServerHelloInfo sh_;
};

// ---- The connection ---------------------------------------------------------------------

class UConn final : public Conn, public std::enable_shared_from_this<UConn> {
 public:
  struct Private {};
  // spec: the ClientHello shape; none: the plain client (DefaultSpec).
  UConn(Private, ConnPtr raw, std::shared_ptr<const Config> cfg, std::optional<HelloSpec> spec);
  ~UConn() override;

  // Builds the ClientHello from the spec (again, when called again). The hello is only
  // sent by Handshake.
  Result<void> BuildHandshakeState();
  // The built hello; BuildHandshakeState is run first when needed.
  HandshakeState& Hello();
  HelloSpec& Spec() { return spec_; }
  // Rebuilds the hello after the spec was edited, keeping its random and session id.
  Result<void> ApplySpec();

  awaitable<Result<void>> Handshake(Context ctx = {});
  ConnectionState State() const;
  // Live during the handshake too, so certificate checks can look at the server's choice.
  const ServerHelloInfo& ServerHello() const { return hs_ ? hs_->ServerHello() : sh_; }
  bool HandshakeComplete() const { return hs_done_ && !hs_err_; }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return raw_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return raw_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return raw_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Upstream() const override { return raw_; }
  const ConnPtr& NetConn() const { return raw_; }
  const std::shared_ptr<const Config>& GetConfig() const { return cfg_; }

  // The hand-over to a layer that reads the stream beneath from now on (XTLS Vision): the
  // plaintext decrypted but not read yet, then the record layer's received bytes not
  // decrypted yet. Each Take moves at most b's size and gives the count.
  size_t PendingPlaintext() const { return pending_.size(); }
  size_t TakePendingPlaintext(std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), pending_.size());
    std::copy_n(pending_.begin(), n, b.begin());
    pending_ = pending_.subspan(n);
    return n;
  }
  size_t PendingRecords() const { return rl_.Unread().size(); }
  size_t TakePendingRecords(std::span<uint8_t> b) {
    auto u = rl_.Unread();
    const size_t n = std::min(b.size(), u.size());
    std::copy_n(u.begin(), n, b.begin());
    rl_.ConsumeUnread(n);
    return n;
  }

 private:
  awaitable<Result<void>> DoHandshake(Context ctx);
  ConnPtr raw_;
  std::shared_ptr<const Config> cfg_;
  HelloSpec spec_;
  std::optional<HandshakeState> hello_;
  std::shared_ptr<const ClientSession> session_;
  TLSRecordLayer rl_;
  std::unique_ptr<ClientHandshake> hs_;
  ServerHelloInfo sh_;
  AsyncMutex hs_mu_, wr_mu_, rd_mu_;
  bool hs_done_ = false;
  Error hs_err_;
  bool closed_ = false;
  bool close_notify_sent_ = false;
  std::span<uint8_t> pending_;  // plaintext not yet read
  std::vector<uint8_t> pending_copy_;
  Error read_err_;
};
using UConnPtr = std::shared_ptr<UConn>;

UConnPtr NewConn(ConnPtr raw, std::shared_ptr<const Config> cfg, std::optional<HelloSpec> spec);

// Alert numbers used in errors and sent.
namespace alert {
inline constexpr uint8_t kCloseNotify = 0;
inline constexpr uint8_t kUnexpectedMessage = 10;
inline constexpr uint8_t kBadRecordMAC = 20;
inline constexpr uint8_t kRecordOverflow = 22;
inline constexpr uint8_t kHandshakeFailure = 40;
inline constexpr uint8_t kBadCertificate = 42;
inline constexpr uint8_t kUnsupportedCertificate = 43;
inline constexpr uint8_t kCertificateExpired = 45;
inline constexpr uint8_t kCertificateUnknown = 46;
inline constexpr uint8_t kIllegalParameter = 47;
inline constexpr uint8_t kUnknownCA = 48;
inline constexpr uint8_t kAccessDenied = 49;
inline constexpr uint8_t kDecodeError = 50;
inline constexpr uint8_t kDecryptError = 51;
inline constexpr uint8_t kProtocolVersion = 70;
inline constexpr uint8_t kInternalError = 80;
inline constexpr uint8_t kMissingExtension = 109;
inline constexpr uint8_t kUnsupportedExtension = 110;
inline constexpr uint8_t kNoApplicationProtocol = 120;
inline constexpr uint8_t kECHRequired = 121;
}  // namespace alert

// The detail of "tls: server rejected ECH": the server finished a handshake for the public
// name and offered these configurations (an ECHConfigList; empty when it sent none) for a
// new attempt. The connection is not usable.
struct ECHRejectionError {
  std::vector<uint8_t> retry_config_list;
};

// An error of the handshake that carries an alert: the one to send, or with `remote` the
// one the peer sent (nothing is sent back then).
struct AlertError {
  uint8_t alert;
  bool remote = false;
};
Error AlertErr(uint8_t alert, std::string message);

}  // namespace engine::component::tls::utls
