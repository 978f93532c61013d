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
// Resumption with ServerConfig::tickets: NewSessionTicket() makes a ticket once the
// handshake is complete, and a later hello whose first PSK identity is one of ours (same
// hash, same server name, within its lifetime, its binder right) resumes with psk_dhe_ke:
// no Certificate then. With early_data also on, the ticket allows 0-RTT (QUIC's 0xffffffff)
// and a resuming first hello that offers it is accepted under the conditions of
// ServerConfig::early_data.
//
// Client certificates (ServerConfig::client_auth): a full handshake sends a
// CertificateRequest after EncryptedExtensions under every policy but none; the client's
// chain is then required (require any, require and verify) or not, and checked up to
// client_cas at the configured clock (verify if given, require and verify). A chain that
// comes must be signed for by its CertificateVerify under any policy. Tickets keep the chain,
// so a resumption knows the client it came from.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls {

namespace alert {
// A server that requires a client certificate and got an empty Certificate.
inline constexpr uint8_t kCertificateRequired = 116;
}  // namespace alert

// What signs the handshake: the chain (leaf first, DER) and the leaf's private key.
struct ServerCertificate {
  std::vector<std::vector<uint8_t>> chain;
  std::shared_ptr<EVP_PKEY> key;
  // The CertificateVerify scheme; 0: the first of the client's that the key can make.
  uint16_t scheme = 0;
};

// What one of our session tickets holds: the session's suite, protocol, server name and
// resumption secret, when it was made (wall clock, ms), its age_add, an ID of its own,
// whether it allows early data, and bytes of the transport's own (a QUIC server's limits).
struct TicketState {
  uint16_t cipher_suite = 0;
  std::string alpn, server_name;
  std::vector<uint8_t> psk;
  int64_t issued_ms = 0;
  uint32_t age_add = 0;
  std::array<uint8_t, 16> id{};
  bool early_data = false;
  std::vector<uint8_t> app_data;
  // The client's chain (DER, leaf first) when it sent one.
  std::vector<std::vector<uint8_t>> client_chain;
  ~TicketState();
};

// Seals and opens tickets with AES-256-GCM under a key of its own (random, one per
// listener): a ticket is opaque to the client and good only where it was made.
class TicketSealer {
 public:
  TicketSealer();
  ~TicketSealer();
  TicketSealer(const TicketSealer&) = delete;
  TicketSealer& operator=(const TicketSealer&) = delete;
  std::vector<uint8_t> Seal(const TicketState& t) const;
  // Nothing for a ticket that is not ours, altered, or of another format.
  std::optional<TicketState> Open(std::span<const uint8_t> ticket) const;

 private:
  std::array<uint8_t, 32> key_{};
};

inline constexpr int64_t kTicketLifetimeMs = 24 * 3600 * 1000;
// The client's idea of a ticket's age and ours differ by at most this for early data.
inline constexpr int64_t kEarlyDataAgeSkewMs = 10'000;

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
  // Session tickets: none, no tickets and no resumption.
  std::shared_ptr<const TicketSealer> tickets;
  // 0-RTT: tickets allow early data, and a first hello (no HelloRetryRequest) that resumes
  // with the first identity and offers early data has it accepted when the ticket allows it,
  // its age is right within kEarlyDataAgeSkewMs, the suite and the protocol are the ticket's,
  // and accept_early_data (the transport's checks: its limits not lowered, the ticket not
  // used for early data before) agrees. Otherwise the handshake goes on without it.
  bool early_data = false;
  std::vector<uint8_t> ticket_app_data;  // kept in each ticket made
  std::function<bool(const TicketState&)> accept_early_data;
  // Encrypted Client Hello: the keys for a hello (component/ech's LoadECHKey callback fits;
  // the outer hello's server name is given). A hello one of them opens is answered as its
  // inner hello, with the acceptance in the ServerHello's random; one none opens is answered
  // as the outer hello, with the keys marked for retry in EncryptedExtensions. Empty: the
  // outer hello is answered as it is.
  std::function<Result<std::vector<stdtls::EncryptedClientHelloKey>>(const stdtls::ClientHelloInfo&)>
      get_encrypted_client_hello_keys;
  // Client certificates: the policy, and the roots a chain must reach when it is verified
  // (none: no chain verifies).
  stdtls::ClientAuthType client_auth = stdtls::ClientAuthType::NoClientCert;
  std::shared_ptr<CertPool> client_cas;
  // A check of the client's chain of the caller's own (a pinned key, an access list), after
  // the policy's: its error ends the handshake with the AlertError it carries, or with
  // bad_certificate.
  std::function<Result<void>(const std::vector<Cert>& chain)> verify_client_chain;
  // The wall clock of ticket ages and of client chain checks; empty: the system's.
  Clock time;
  // No HelloRetryRequest: a hello without a key share of ours ends in handshake_failure (a
  // disguise whose proof lies in the first hello cannot take a second one).
  bool no_hello_retry = false;
  // The ServerHello's random, chosen by a disguise that proves itself with it: called with
  // the hello being answered and the ServerHello message as it is sent, its random still
  // zero; what it gives goes into the message. Empty: random bytes. An accepted ECH still
  // writes its confirmation into the last 8 bytes afterwards.
  std::function<Result<std::array<uint8_t, 32>>(const ParsedClientHello&, std::span<const uint8_t> server_hello)>
      server_random;
};

struct ServerState {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  bool hello_retry = false;
  bool handshake_complete = false;
  // Resumed from one of our tickets, and whether its early data was accepted.
  bool did_resume = false;
  bool early_data_accepted = false;
  // The hello answered was the inner one of an Encrypted Client Hello.
  bool ech_accepted = false;
  std::string server_name;
  std::string negotiated_protocol;
  ParsedClientHello client_hello;  // the hello the handshake was completed with
  // The client's chain as it was sent (or as its ticket kept it), leaf first; empty when it
  // sent none. verified: it was checked up to ServerConfig::client_cas.
  std::vector<Cert> peer_certificates;
  bool peer_verified = false;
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
  // A NewSessionTicket message for this session, after the handshake completed; an error
  // without ServerConfig::tickets.
  Result<std::vector<uint8_t>> NewSessionTicket();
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
