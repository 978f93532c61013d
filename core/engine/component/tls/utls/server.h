#pragma once
// The server half of the engine's own TLS: TLS 1.3 only, message-level over a RecordLayer as
// the client is, so the disguises that answer a ClientHello themselves (REALITY, JLS,
// ShadowTLS) and the QUIC servers share it.
//
//   1. the ClientHello comes in: read from the record layer, or handed over by a caller that
//      read and judged it already (ServerHandshake::Run(hello));
//   2. the server picks the first of the client's suites it has, and the first of the
//      client's key shares for X25519MLKEM768 or X25519 (a HelloRetryRequest asks for one
//      when the client sent a share for neither but lists one of them);
//   3. ServerConfig::get_certificate chooses the chain and the key that signs
//      CertificateVerify (a fixed scheme, or the first of the client's the key can make);
//   4. keys out: the record layer is given every traffic secret; ServerHandshake::State()
//      tells the choices, and the exporter is bound to the connection.
//
// No session tickets, no PSK, no early data, no client certificates.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls {

// What signs the handshake: the chain (leaf first, DER) and the leaf's private key.
struct ServerCertificate {
  std::vector<std::vector<uint8_t>> chain;
  std::shared_ptr<EVP_PKEY> key;
  // The CertificateVerify scheme; 0: the first of the client's that the key can make.
  uint16_t scheme = 0;
};

struct ServerConfig {
  // TLS 1.3 suites allowed; empty: all three. The client's order decides among them.
  std::vector<uint16_t> cipher_suites;
  // Key-share groups allowed (X25519MLKEM768, X25519, CurveP256, CurveP384); empty: the first
  // two, and in QUIC mode all four.
  std::vector<uint16_t> groups;
  // ALPN in the server's order of preference; none: no ALPN answer.
  std::vector<std::string> next_protos;
  // The certificate for this hello; an error ends the handshake with handshake_failure.
  std::function<Result<ServerCertificate>(const ParsedClientHello&)> get_certificate;
  std::function<void(std::span<uint8_t>)> rand;  // random source; empty: the system's
  // NSS key log lines.
  std::function<void(std::string_view line)> key_log_writer;
  // Extensions added to EncryptedExtensions as they are (a QUIC server's transport
  // parameters).
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extra_encrypted_extensions;
  // QUIC mode: the client's quic_transport_parameters are required (missing_extension), so is
  // a protocol both lists share (no_application_protocol), a legacy_session_id is refused
  // (nothing sends change_cipher_spec then) and so is KeyUpdate.
  bool quic = false;
};

struct ServerState {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  bool hello_retry = false;
  bool handshake_complete = false;
  std::string server_name;
  std::string negotiated_protocol;
  ParsedClientHello client_hello;  // the hello the handshake was completed with
  std::function<Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context,
                                             size_t length)>
      export_keying_material;
};

class ServerHandshake {
 public:
  ServerHandshake(std::shared_ptr<const ServerConfig> cfg, RecordLayer& rl);
  ~ServerHandshake();
  // Runs the whole handshake. client_hello: the first ClientHello message (type, length,
  // body) when the caller has read it already; empty: it is read from the record layer.
  awaitable<Result<void>> Run(std::span<const uint8_t> client_hello = {});
  const ServerState& State() const { return state_; }
  // Post-handshake messages of the client (KeyUpdate). May queue a reply.
  Result<void> HandlePostHandshake(std::span<const uint8_t> msg, bool* reply);
  void WipeSecrets();
  bool SecretsWiped() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  ServerState state_;
};

// A server connection: ServerHandshake over a TLSRecordLayer, then application data.
class ServerConn final : public Conn, public std::enable_shared_from_this<ServerConn> {
 public:
  struct Private {};
  ServerConn(Private, ConnPtr raw, std::shared_ptr<const ServerConfig> cfg);
  ~ServerConn() override;

  // client_hello: as for ServerHandshake::Run. read_ahead: bytes the caller read from raw
  // past the hello's records; the record layer takes them first.
  awaitable<Result<void>> Handshake(Context ctx = {}, std::span<const uint8_t> client_hello = {},
                                    std::span<const uint8_t> read_ahead = {});
  const ServerState& State() const { return hs_.State(); }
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

  // The hand-over to a layer that reads the stream beneath from now on (XTLS Vision), as
  // UConn offers it.
  size_t PendingPlaintext() const { return pending_.size(); }
  size_t TakePendingPlaintext(std::span<uint8_t> b);
  size_t PendingRecords() const { return rl_.Unread().size(); }
  size_t TakePendingRecords(std::span<uint8_t> b);

 private:
  ConnPtr raw_;
  std::shared_ptr<const ServerConfig> cfg_;
  TLSRecordLayer rl_;
  ServerHandshake hs_;
  AsyncMutex wr_mu_, rd_mu_;
  bool hs_started_ = false;
  bool hs_done_ = false;
  Error hs_err_;
  bool closed_ = false;
  bool close_notify_sent_ = false;
  std::span<uint8_t> pending_;  // plaintext not yet read
  Error read_err_;
};
using ServerConnPtr = std::shared_ptr<ServerConn>;

ServerConnPtr NewServerConn(ConnPtr raw, std::shared_ptr<const ServerConfig> cfg);

}  // namespace engine::component::tls::utls
