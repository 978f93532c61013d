#pragma once
// Standard TLS (1.2 and 1.3) as a Conn over any Conn: OpenSSL's libssl driven through
// memory BIOs, so the records travel over whatever the lower Conn is (a socket, a proxy
// stream, an in-memory pipe). Certificate checks are made here, with the configuration's
// clock as the verification time, so pins and name checks behave alike on every platform.
//
//   auto cfg = std::make_shared<stdtls::Config>();
//   cfg->server_name = "example.com";
//   auto tls = co_await stdtls::ClientTLS(ctx, raw, cfg);       // handshakes
//   auto srv = co_await stdtls::ServerTLS(ctx, accepted, server_cfg);
//
// A Config must not change once a connection uses it: its OpenSSL context is built at the
// first use and shared by every connection made with the same Config object.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/record_conn.h"
#include "core/engine/component/tls/stdtls/x509.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace engine::component::tls::stdtls {

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  bool did_resume = false;
  uint16_t cipher_suite = 0;
  std::string negotiated_protocol;
  // The name the client asked for (sent as SNI, or the one a client verifies against).
  std::string server_name;
  // The peer's chain as it was sent, leaf first.
  std::vector<Cert> peer_certificates;
  // Filled by the engine's own TLS client (component/tls/utls) when its state is converted.
  bool negotiated_protocol_is_mutual = true;
  std::vector<std::vector<Cert>> verified_chains;
  std::vector<std::vector<uint8_t>> signed_certificate_timestamps;
  std::vector<uint8_t> ocsp_response;
  std::vector<uint8_t> tls_unique;
  bool ech_accepted = false;
  std::function<Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context, size_t length)>
      export_keying_material;
};

struct ClientHelloInfo {
  std::string server_name;
};

struct CertificateRequestInfo {
  uint16_t version = 0;
};

// One server-side ECH key: an ECHConfig, its HPKE private key, and whether clients that the
// server rejects get it back as a retry configuration.
struct EncryptedClientHelloKey {
  std::vector<uint8_t> Config;
  std::vector<uint8_t> PrivateKey;
  bool SendAsRetry = false;
};

namespace detail {
struct CtxCache;
// Holds the OpenSSL contexts built from a Config. Copying a Config does not copy them, so a
// changed copy never runs with its original's settings.
class CtxHolder {
 public:
  CtxHolder();
  CtxHolder(const CtxHolder&);
  CtxHolder& operator=(const CtxHolder&);
  ~CtxHolder();
  CtxCache& get() const { return *cache_; }

 private:
  std::unique_ptr<CtxCache> cache_;
};
}  // namespace detail

struct Config {
  // Client: the name sent as SNI (unless an IP literal) and verified. Server: unused.
  std::string server_name;
  bool insecure_skip_verify = false;
  // Client: trusted roots; none means the system pool.
  std::shared_ptr<CertPool> root_cas;
  // ALPN, in preference order.
  std::vector<std::string> next_protos;
  // 0 means TLS 1.2 for the minimum and TLS 1.3 for the maximum.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  // Key-exchange groups by OpenSSL name ("X25519", "P-256", ...); empty: the library's list.
  std::vector<std::string> curve_preferences;
  // TLS 1.3 suites by OpenSSL name, ':'-separated (e.g. "TLS_AES_128_CCM_8_SHA256"); empty:
  // the library's list.
  std::string tls13_cipher_suites;
  // The current time for certificate checks; empty: the system clock.
  Clock time;

  // Server: the certificates to present (the first whose names match the SNI, else the
  // first). Client: the certificate sent when the server asks and no callback is set.
  std::vector<KeyPair> certificates;
  std::function<Result<std::shared_ptr<const KeyPair>>(const ClientHelloInfo&)> get_certificate;
  // Client: answers a certificate request; a null pair sends none.
  std::function<Result<std::shared_ptr<const KeyPair>>(const CertificateRequestInfo&)> get_client_certificate;

  // Runs after the library's own checks (or instead of them with insecure_skip_verify),
  // with the peer chain as sent. An error aborts the handshake and is its error.
  std::function<Result<void>(const std::vector<Cert>& chain)> verify_peer_certificate;
  std::function<Result<void>(const ConnectionState&)> verify_connection;

  // Server: client certificates.
  ClientAuthType client_auth = ClientAuthType::NoClientCert;
  std::shared_ptr<CertPool> client_cas;
  bool session_tickets_disabled = false;

  // Client: the ECH configuration list, and the check that replaces the certificate check
  // when the server rejects ECH. OpenSSL 3.0 cannot send ECH, so Client and ClientTLS refuse
  // a configuration with a list rather than send the real server name in the clear; the
  // engine's own TLS client does ECH (component/tls UConfig + UClient carry the list over).
  std::vector<uint8_t> encrypted_client_hello_config_list;
  std::function<Result<void>(const ConnectionState&)> encrypted_client_hello_rejection_verify;
  // Server: the ECH keys, fixed or handed out per incoming ClientHello (component/ech's
  // LoadECHKey installs the callback). OpenSSL 3.0 cannot decrypt ECH: the server here only
  // holds the keys, and its handshakes go on as without ECH (the outer hello is answered).
  std::vector<EncryptedClientHelloKey> encrypted_client_hello_keys;
  std::function<Result<std::vector<EncryptedClientHelloKey>>(const ClientHelloInfo&)> get_encrypted_client_hello_keys;

  detail::CtxHolder ctx;
};

class TLSConn final : public Conn, public RecordConn, public std::enable_shared_from_this<TLSConn> {
 public:
  struct Private;
  TLSConn(Private, ConnPtr raw, std::shared_ptr<const Config> cfg, bool is_client);
  ~TLSConn() override;

  // Runs the handshake once; later calls return its outcome. Read and Write call it
  // themselves. When ctx ends first the lower connection is closed and ctx's error returned.
  awaitable<Result<void>> Handshake(Context ctx = {});
  ConnectionState State() const;
  const ConnPtr& NetConn() const { return raw_; }
  bool IsClient() const { return is_client_; }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // The plaintext of the records already received, without waiting for more.
  size_t ReadBuffered(std::span<uint8_t> b) override;
  // Opens the next record without taking its bytes (a peek), reading the socket as needed.
  awaitable<Result<void>> WaitBuffered() override;
  // The records Write would make of the joined parts; only a record that spans two parts is
  // put together in a buffer first, the rest is sealed where it lies, and the records leave in
  // one write to the lower connection per 64 KiB (a last record more goes with the one before).
  awaitable<Result<size_t>> WriteParts(std::span<const std::span<const uint8_t>> parts) override;
  // Each part sealed in place as records of its own, in the same writes as WriteParts.
  awaitable<Result<size_t>> WriteRecords(std::span<const std::span<const uint8_t>> parts) override;
  // Sends close_notify (in the background, within 5 s) and closes the lower connection.
  Result<void> Close() override;
  // Sends close_notify; the lower connection stays open for reading.
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return raw_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return raw_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return raw_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Upstream() const override { return raw_; }

  // The hand-over to a layer that reads the stream beneath from now on (XTLS Vision): the
  // plaintext libssl decrypted but did not hand out yet (the rest of the current record only,
  // read-ahead being off), then the received bytes not decrypted yet (the read buffer libssl
  // takes its records from). Each Take moves at most b's size and gives the count.
  size_t PendingPlaintext() const;
  size_t TakePendingPlaintext(std::span<uint8_t> b);
  size_t PendingRecords() const;
  size_t TakePendingRecords(std::span<uint8_t> b);
  // A Read hands out as many records as are received and fit; on, it stops after one, so a
  // reader that may take the stream beneath over after any record (Vision) finds the bytes
  // behind that record still undecrypted.
  void SetRecordBoundedReads(bool on) { record_bounded_reads_ = on; }

  // For the OpenSSL callbacks.
  struct Callbacks;

 private:
  friend struct Callbacks;
  awaitable<Result<void>> DoHandshake(Context ctx);
  awaitable<Result<void>> FlushLocked();
  // WriteParts (joined: records cut from the joined bytes) and WriteRecords.
  awaitable<Result<size_t>> SealParts(std::span<const std::span<const uint8_t>> parts, bool joined);
  awaitable<Result<void>> Flush();
  awaitable<Result<void>> Fill();
  Result<void> VerifyPeer(const std::vector<Cert>& chain);
  Error HandshakeError();
  Error IOError(std::string_view op);
  void SendCloseNotify(bool close_after);

  ConnPtr raw_;
  std::shared_ptr<const Config> cfg_;
  bool is_client_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  AsyncMutex hs_mu_, wr_mu_;
  bool hs_done_ = false;
  Error hs_err_;
  bool closed_ = false;
  bool close_notify_sent_ = false;
  Error verify_err_;  // set by the verification callback
  int peer_alert_ = -1;
  bool record_bounded_reads_ = false;
  Error read_err_;  // met after a Read had data: the next Read's outcome
  // Received bytes libssl has not taken yet are rbuf_[rstart_, rend_): the read BIO hands them
  // out, so a read from the stream lands in place without another copy.
  std::vector<uint8_t> rbuf_;
  // Records sealed and not handed to the connection yet (the write BIO appends them), and
  // those a write to the connection is under way with.
  std::vector<uint8_t> sealed_, sending_;
  // WriteParts' record that spans parts.
  std::vector<uint8_t> stage_;
  size_t rstart_ = 0, rend_ = 0;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// A TLS connection over raw, before its handshake. Errors come from a configuration that
// OpenSSL refuses (an unknown group name, bad versions).
Result<TLSConnPtr> Client(ConnPtr raw, std::shared_ptr<const Config> cfg);
Result<TLSConnPtr> Server(ConnPtr raw, std::shared_ptr<const Config> cfg);

// Client or Server plus the handshake; on failure raw is closed.
awaitable<Result<TLSConnPtr>> ClientTLS(Context ctx, ConnPtr raw, std::shared_ptr<const Config> cfg);
awaitable<Result<TLSConnPtr>> ServerTLS(Context ctx, ConnPtr raw, std::shared_ptr<const Config> cfg);
inline awaitable<Result<TLSConnPtr>> ClientTLS(Context ctx, ConnPtr raw, Config cfg) {
  return ClientTLS(std::move(ctx), std::move(raw), std::make_shared<const Config>(std::move(cfg)));
}
inline awaitable<Result<TLSConnPtr>> ServerTLS(Context ctx, ConnPtr raw, Config cfg) {
  return ServerTLS(std::move(ctx), std::move(raw), std::make_shared<const Config>(std::move(cfg)));
}

// The text of a TLS alert in error messages ("bad certificate", "handshake failure", ...).
std::string AlertText(int alert);

}  // namespace engine::component::tls::stdtls
