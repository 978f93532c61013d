#pragma once
// ShadowTLS: a proxy stream hidden behind a genuine TLS handshake with a real site. The
// client runs an ordinary TLS client handshake for the site's name; the server relays it to
// that site (the handshake server), decides from the version's proof whether the client
// knows the password, and from then on both carry the proxy stream on the bare connection:
//
//   version 1: the bare TCP stream after the relayed handshake;
//   version 2: application-data records; the client's first one starts with an 8-byte
//              HMAC over every handshake byte it received;
//   version 3: the ClientHello's session id carries an HMAC of the password, the server
//              tags and scrambles the site's encrypted records so the client can tell it
//              from a hijacking site, and every data record carries a chained 4-byte tag.
//
//   auto c = co_await shadowtls::NewShadowTLS(ctx, tcp, {.Password = "pw", .Host = "site",
//                                                       .Version = 3});
//   auto s = co_await shadowtls::Server(ctx, accepted, server_config);   // the inbound side
//   auto user = shadowtls::UserFromConn(*s);                              // version-3 user
//
// Neither side closes the connection it was given on failure: its caller does.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::shadowtls {

// ---- Client ---------------------------------------------------------------------------

struct Config {
  std::string Password;
  int Version = 2;
};
// Version 0 means 2; then only 1, 2 and 3 are known.
Result<Config> NewConfig(std::string password, int version);

struct ShadowTLSOption {
  std::string Password = {};
  std::string Host = {};
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  std::string ClientFingerprint = {};
  bool SkipCertVerify = false;
  std::string NameCertVerify = {};
  int Version = 0;
  std::vector<std::string> ALPN = {};
};

// Fills the 32-byte session id of a ClientHello message (version 3).
using TLSSessionIDGeneratorFunc = std::function<Result<void>(std::span<const uint8_t> hello, std::span<uint8_t> sid)>;
// A whole TLS client handshake over conn; the generator is empty for versions 1 and 2.
using TLSHandshakeFunc = std::function<awaitable<Result<void>>(Context, ConnPtr, TLSSessionIDGeneratorFunc)>;

class Client {
 public:
  Client(int version, std::string password, bool strict, TLSHandshakeFunc hs)
      : version_(version), password_(std::move(password)), strictMode_(strict), tlsHandshake_(std::move(hs)) {}
  // The version's data stream over conn, after the handshake.
  awaitable<Result<ConnPtr>> DialContextConn(Context ctx, ConnPtr conn) const;

 private:
  int version_;
  std::string password_;
  bool strictMode_;
  TLSHandshakeFunc tlsHandshake_;
};
Result<std::shared_ptr<Client>> NewClient(int version, std::string password, bool strict, TLSHandshakeFunc hs);

// The camouflage handshake with the option's TLS settings and the version's stream.
awaitable<Result<ConnPtr>> NewShadowTLS(Context ctx, ConnPtr conn, std::optional<ShadowTLSOption> option);

// ---- Server ---------------------------------------------------------------------------

struct User {
  std::string Name;
  std::string Password;
};

using DialFunc = std::function<awaitable<Result<ConnPtr>>(Context, std::string network, std::string address)>;

struct HandshakeConfig {
  std::string Server;  // "host:port"
  DialFunc DialContext;
  bool valid() const { return !Server.empty() && DialContext != nullptr; }
};

enum WildcardSNI : int { WildcardSNIOff = 0, WildcardSNIAuthed = 1, WildcardSNIAll = 2 };

class ServerConfig {
 public:
  int version = 0;
  std::string password;
  std::vector<User> users;
  HandshakeConfig handshake;
  std::map<std::string, HandshakeConfig> handshakeForServerName;
  bool strictMode = false;
  int wildcardSNI = WildcardSNIOff;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

Result<ServerConfigPtr> NewServerConfig(int version, std::string password, std::vector<User> users,
                                        HandshakeConfig handshake,
                                        std::map<std::string, HandshakeConfig> handshakeForServerName, bool strictMode,
                                        int wildcardSNI);

// The data stream of a proven client. An unproven one (versions 2 and 3) is relayed to the
// handshake server and ends in an error ("shadow-tls: connection relayed to fallback" when
// the relay itself went well).
awaitable<Result<ConnPtr>> Server(Context ctx, ConnPtr conn, ServerConfigPtr cfg);

// The version-3 user a server stream beneath conn was proven for.
std::optional<std::string> UserFromConn(const ConnPtr& conn);

// The text of the fallback end, to tell it from failures.
extern const Error errRelayedToFallback;

}  // namespace engine::transport::shadowtls
