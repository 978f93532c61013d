#pragma once
// The two halves of meeting through a realm.
//
// A server without a fixed public address learns the addresses of its listening socket by
// STUN, registers them under its realm name, sends a heartbeat every 20 s and keeps the
// event stream open. Each "punch" event is a client that wants in: the server asks STUN
// again, answers the attempt with those fresh addresses and punches towards the client from
// the same socket. It deregisters when closed.
//
// A client runs STUN on its own socket, asks the rendezvous server to connect with its
// addresses, a fresh nonce and key, punches towards the server's addresses and dials QUIC on
// that socket to the first address whose punch arrived (the first address when none did).
//
//   auto stun = co_await realm::ResolveSTUN(ctx, opts);
//   auto met = co_await realm::DialRealm(ctx, opts, rawSocket, *stun);   // met->conn, met->server
//   auto agent = realm::Agent::Start(opts, punchConn);                   // a server's registration

#include <memory>
#include <string>
#include <vector>

#include "core/engine/transport/hysteria2/realm/api_client.h"
#include "core/engine/transport/hysteria2/realm/punch.h"

namespace engine::component::tls::utls {
struct Config;
}

namespace engine::transport::hysteria2::realm {

using namespace std::chrono_literals;

inline constexpr int kPunchRounds = 10;
inline constexpr auto kPunchInterval = 100ms;
inline constexpr auto kPunchWait = 2s;

// "create realm server: " and "control server URL is required", "realm ID is required" or
// "at least one STUN server is required".
Result<void> CheckServerOptions(const RealmClientOptions& o);

// A client TLS configuration (the rendezvous calls', and the outbound's own): the trust
// store's settings, pins and client certificate over a base of this name, check, minimum
// version (0: the library's) and ALPN (none: the library's).
Result<std::shared_ptr<component::tls::utls::Config>> ClientTLSConfig(const std::string& sni, bool skipVerify,
                                                                     uint16_t minVersion,
                                                                     const std::string& fingerprint,
                                                                     const std::string& nameCertVerify,
                                                                     const std::string& certificate,
                                                                     const std::string& privateKey,
                                                                     const std::vector<std::string>& alpn);

// The STUN servers' addresses ("host:port", 3478 without a port), looked up in order.
awaitable<Result<std::vector<AddrPort>>> ResolveSTUN(Context ctx, const RealmClientOptions& o);
// The socket's public addresses, one per STUN server that answered, without repeats.
awaitable<Result<std::vector<std::string>>> Discover(Context ctx, PunchConnPtr conn, std::vector<AddrPort> stun);

struct Met {
  PunchConnPtr conn;  // the punched socket; QUIC goes on it
  AddrPort server;
};
awaitable<Result<Met>> DialRealm(Context ctx, RealmClientOptions o, PacketConnPtr raw, std::vector<AddrPort> stun);

// A server's registration, alive until Close.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  struct Private {};
  Agent(Private, RealmClientOptions o, APIClientPtr api, PunchConnPtr conn);
  static Result<std::shared_ptr<Agent>> Start(RealmClientOptions o, PunchConnPtr conn);
  // Stops the tasks and deregisters (bounded by a few seconds, in a task of its own).
  void Close();
  // For tests: the session held now (empty between registrations) and the punches served.
  const std::string& Session() const { return session_; }
  int PunchesServed() const { return punches_; }

 private:
  awaitable<void> run();
  awaitable<void> heartbeats(Context ctx, std::string session, CancelFunc lost);
  awaitable<void> punch(std::string session, std::string data);
  // Deletes a session at the rendezvous server, in a task of its own bounded by a few seconds.
  void deregister(std::string session);

  RealmClientOptions o_;
  APIClientPtr api_;
  PunchConnPtr conn_;
  std::vector<AddrPort> stun_;
  Context ctx_;
  CancelFunc cancel_;
  std::string session_;
  int punches_ = 0;
  bool closed_ = false;
};
using AgentPtr = std::shared_ptr<Agent>;

}  // namespace engine::transport::hysteria2::realm
