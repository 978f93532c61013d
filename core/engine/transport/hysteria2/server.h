#pragma once
// The Hysteria 2 server: a QUIC listener that is an HTTP/3 server to everyone. One POST to
// https://hysteria/auth with a known password is answered with status 233 and the rates;
// after it, the connection's 0x401 streams are proxied TCP connections and its datagrams UDP
// sessions, handed to the connection handler with the user's name. Every other request, a
// failed authentication too, goes to the masquerade handler (404 without one); a proxy
// stream before the authentication is reset.
//
// Everything runs on the engine loop.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/transport/http3/frames.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"
#include "core/engine/transport/hysteria2/client.h"

namespace engine::component::tls::utls {
struct ServerConfig;
}

namespace engine::transport::hysteria2 {

// A proxied TCP connection as the handler gets it. The answer to the client goes out at the
// first Read or Write unless Answer was called before (a handler that could not reach the
// target answers with its error).
class ProxyStream : public Conn {
 public:
  virtual awaitable<Result<void>> Answer(bool ok, std::string message) = 0;
};
using ProxyStreamPtr = std::shared_ptr<ProxyStream>;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // addr is the client's "host:port" text; the handler owns the stream.
  virtual awaitable<void> NewConnection(ProxyStreamPtr stream, std::string addr, std::string user) = 0;
  // One UDP session: ReadFrom gives the client's packets with their destination, WriteTo
  // sends back from the address given. It ends when the handler closes it or the connection
  // ends.
  virtual awaitable<void> NewPacketConnection(PacketConnPtr session, std::string user) = 0;
};

// The client's address of a UDP session given to NewPacketConnection; empty for any other
// packet connection.
NetAddr SessionRemoteAddr(const PacketConn& session);

// An HTTP request on the server as the masquerade sees it.
struct HTTPRequest {
  std::string method, scheme, authority, path;
  std::vector<http3::Field> headers;  // without the pseudo-headers
  NetAddr remote;
};
class HTTPResponseWriter {
 public:
  virtual ~HTTPResponseWriter() = default;
  // Once, before the body; without it the first Write sends 200.
  virtual awaitable<Result<void>> WriteHeader(int status, std::vector<http3::Field> headers) = 0;
  virtual awaitable<Result<void>> Write(std::span<const uint8_t> body) = 0;
};
class MasqueradeHandler {
 public:
  virtual ~MasqueradeHandler() = default;
  // The request's body is not read for the handler; the stream ends after it returns.
  virtual awaitable<void> ServeHTTP(const HTTPRequest& req, HTTPResponseWriter& w) = 0;
};

struct ServerOptions {
  std::shared_ptr<const component::tls::utls::ServerConfig> tls;  // its ALPN "h3" when empty
  quic::Config quic;                 // windows 0: 8388608 / 20971520; idle 30 s; keep-alive 10 s
  uint64_t sendBPS = 0, recvBPS = 0;  // bytes per second; 0: no limit of ours
  bool ignoreClientBandwidth = false;
  std::string salamanderPassword;
  std::string geckoPassword;
  int geckoMinPacketSize = 0, geckoMaxPacketSize = 0;
  bool disableUDP = false;
  // The users: password -> user name.
  std::map<std::string, std::string> users;
  std::shared_ptr<ConnectionHandler> handler;
  std::shared_ptr<MasqueradeHandler> masquerade;
  BBRFunc setBBR;
  size_t udpMTU = kDefaultUDPMTU;
  // A UDP session without traffic for this long ends; 0: 60 s.
  std::chrono::nanoseconds udpIdleTimeout{0};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Private {};
  Server(Private, ServerOptions o, hysteria::obfs::ObfuscatorPtr obfs, std::vector<std::array<uint8_t, 32>> digests,
         std::vector<std::string> names);
  ~Server();
  // Serves on pc (the caller's socket, obfuscated here when the options ask): the accept
  // loop runs in its own task until Close or the socket's end.
  Result<void> Start(PacketConnPtr pc);
  // Stops accepting and closes every connection.
  Result<void> Close();

  // The user of a password, compared in constant time against every entry.
  std::optional<std::string> Authenticate(std::string_view password) const;
  const ServerOptions& Options() const { return o_; }
  std::shared_ptr<const component::tls::utls::ServerConfig> TLS() const { return o_.tls; }
  // Counters for tests.
  struct Stats {
    uint64_t accepted = 0, authenticated = 0, refusedAuth = 0, masqueraded = 0, rejectedStreams = 0, tcpStreams = 0,
             udpSessions = 0;
  };
  const Stats& GetStats() const { return stats_; }
  std::vector<quic::ListenerPtr> Listeners() const { return listeners_; }

 private:
  friend class ServerConn;
  awaitable<void> AcceptLoop(quic::ListenerPtr ln);

  ServerOptions o_;
  hysteria::obfs::ObfuscatorPtr obfs_;
  std::vector<std::array<uint8_t, 32>> digests_;
  std::vector<std::string> names_;
  std::vector<quic::ListenerPtr> listeners_;
  std::vector<std::weak_ptr<quic::Connection>> conns_;
  Stats stats_;
  bool closed_ = false;
};
using ServerPtr = std::shared_ptr<Server>;

// Checks and completes the options (windows, ALPN, MTU, obfuscation: "gecko: invalid packet
// size range").
Result<ServerPtr> NewServer(ServerOptions o);

}  // namespace engine::transport::hysteria2
