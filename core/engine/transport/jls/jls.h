#pragma once
// JLS: a TLS 1.3 handshake whose two randoms carry proofs. The client's ClientHello random is
// 16 fresh bytes sealed with AES-256-GCM under a key and nonce drawn from its user name,
// password and the rest of its hello; the server answers with a ServerHello random sealed
// the same way over its own hello. A server that cannot open the client's random is the
// real site behind a JLS server: the client then checks that site's certificate as a
// browser would and gives up ("tls: jls authentication failed"). A proven connection is used
// as the TLS stream it is.
//
//   auto cfg = jls::NewClientConfig("site.example", "user", "pw", std::nullopt);
//   cfg->ClientFingerprint = "chrome";
//   auto c = co_await jls::NewClient(ctx, tcp, *cfg);
//
//   auto s = jls::NewServerConfig("", "site.example:443", users, 0, dial, std::nullopt);
//   auto c = co_await jls::Server(ctx, accepted, *s);   // an unproven client goes to Dest
//   auto user = jls::UserFromConn(*c);
//
// Neither side closes the connection it was given on failure: its caller does.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/tls/utls/server.h"

namespace engine::transport::jls {

struct User {
  std::string Username;
  std::string Password;
};

struct Config {
  User user;
};

// The offered protocols when none are configured.
inline const std::vector<std::string> kDefaultALPN = {"h2", "http/1.1"};

struct ClientConfig : Config {
  std::string ServerName;
  // Absent: kDefaultALPN. Given and empty: no ALPN at all.
  std::optional<std::vector<std::string>> ALPN;
  // The browser hello to imitate; none (or an unknown name): the engine's plain hello.
  std::string ClientFingerprint;
};

Result<ClientConfig> NewClientConfig(std::string serverName, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn);

// The TLS connection of a proven server.
awaitable<Result<ConnPtr>> NewClient(Context ctx, ConnPtr conn, std::shared_ptr<const ClientConfig> cfg);

// Every failed proof ends in this ("tls: jls authentication failed").
extern const Error errJLSAuthFailed;
// An unproven client was relayed to the real site and the relay ended well.
extern const Error errJLSRelayed;

using DialFunc = std::function<awaitable<Result<ConnPtr>>(Context, std::string network, std::string address)>;

// The TLS server settings: the handshake's own (one fresh self-signed P-256 certificate,
// the offered protocols, TLS 1.3 only) and the JLS users.
struct TLSServerConfig {
  std::shared_ptr<const component::tls::utls::ServerConfig> tls;
  std::vector<User> users;
  std::string serverName;
  // The generated pair as PEM, for a look at what the server presents.
  std::string certificatePEM, keyPEM;
};

struct ServerConfig {
  std::shared_ptr<const TLSServerConfig> TLSConfig;
  std::string Dest;        // "host:port" of the real site unproven clients go to
  uint64_t RateLimit = 0;  // bits per second of that relay; 0: unlimited
  DialFunc DialContext;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// The handshake settings alone (a fresh self-signed P-256 certificate per call), for a server
// that judges hellos itself, as JLS over QUIC does. users may be empty.
Result<std::shared_ptr<TLSServerConfig>> NewTLSServerConfig(std::string serverName, std::vector<User> users,
                                                            std::optional<std::vector<std::string>> alpn);

Result<ServerConfigPtr> NewServerConfig(std::string serverName, std::string dest, std::vector<User> users,
                                        uint64_t rateLimit, DialFunc dial,
                                        std::optional<std::vector<std::string>> alpn);

// The TLS connection of a proven client. An unproven one is relayed to Dest, with what it
// sent first, and the call ends in errJLSRelayed (or the relay's error).
awaitable<Result<ConnPtr>> Server(Context ctx, ConnPtr conn, ServerConfigPtr cfg);

// The user a server connection beneath conn was proven for.
std::optional<std::string> UserFromConn(const ConnPtr& conn);

}  // namespace engine::transport::jls
