#pragma once
// The TrustTunnel server: HTTP/1.1 and HTTP/2 (over TLS when a configuration is given) on a
// TCP listener, HTTP/3 on a UDP socket. Every request must carry Basic credentials of a known user (else 407, before
// the method is looked at); a CONNECT becomes, by its host, a TCP stream to that host, the UDP
// multiplex ("_udp2"), an ICMP connection ("_icmp", 501 without a handler) or a bare health
// answer ("_check"). Streams go to the caller's Handler.
//
//   Service s(ctx, users, handler);
//   s.Start(listener, nullptr, tls);   // serving in tasks of its own
//   s.Close();

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/engine/common/net/listener.h"
#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/http3/server.h"
#include "core/engine/transport/trusttunnel/conn.h"

namespace engine::component::tls::utls {
struct ServerConfig;
}

namespace engine::transport::trusttunnel {

inline constexpr std::string_view kProtocol = "trusttunnel";

struct Metadata {
  std::string Protocol;  // always "trusttunnel"
  NetAddr Source;
  NetAddr Destination;
  std::string User;  // the authenticated user
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, Metadata m) = 0;
  virtual awaitable<Result<void>> NewPacketConnection(Context ctx, PacketConnPtr conn, Metadata m) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

class ICMPHandler {
 public:
  virtual ~ICMPHandler() = default;
  virtual awaitable<void> NewICMPConnection(Context ctx, std::shared_ptr<IcmpConn> conn) = 0;
};
using ICMPHandlerPtr = std::shared_ptr<ICMPHandler>;

// "Basic " in any letter case, standard Base64, split at the first ":".
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header);

// What a TCP stream's handler gets: writes fail with "use of closed network connection" once
// the request's handler has returned, so a late writer never touches a finished response.
class H2ConnWrapper final : public common::buf::ExtendedConn {
 public:
  explicit H2ConnWrapper(common::buf::ExtendedConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Upstream() const override { return c_; }
  void CloseWrapper() { closed_ = true; }

 private:
  common::buf::ExtendedConnPtr c_;
  bool closed_ = false;
};

// One request of any HTTP version as the service judges it, and how it is answered.
struct Incoming {
  Context ctx;
  std::string auth, method, host;
  NetAddr remote, local;
};
class Responder {
 public:
  virtual ~Responder() = default;
  // An answer without a tunnel; with closeBody it is flushed and the request body closed.
  virtual awaitable<void> Refuse(int status, bool closeBody) = 0;
  // 200 and the tunnel's two bodies; an error when the answer could not go out.
  virtual awaitable<Result<std::pair<BodyWriterPtr, BodyReaderPtr>>> Accept() = 0;
  // The stream is over: no write starts after this, the ones under way finish first.
  virtual awaitable<void> Detach() { co_return; }
};

// The HTTP/3 side's settings.
struct QUICOptions {
  std::string CongestionControl;
  int Cwnd = 0;
  std::string BBRProfile;
};
inline constexpr Duration kHTTPIdleTimeout = std::chrono::seconds(30);
inline constexpr Duration kServerQUICIdleTimeout = std::chrono::seconds(74);
inline constexpr uint64_t kServerQUICStreams = uint64_t(1) << 60;

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(Context ctx, std::map<std::string, std::string> users, HandlerPtr handler,
          ICMPHandlerPtr icmpHandler = nullptr);
  ~Service();

  void SetQUIC(QUICOptions o) { quic_ = std::move(o); }
  // HTTP/2 receive windows of the request bodies (0: the server's defaults); set before Start.
  void SetHTTP2Windows(uint32_t stream, uint32_t session) {
    opts_.h2_stream_window = stream;
    opts_.h2_session_window = session;
  }
  // Serves tcp (over TLS when tls is given) and HTTP/3 on udp with quicTLS (its ALPN set to
  // "h3" here). Only HTTP/3's listening error is returned.
  Result<void> Start(common::net::ListenerPtr tcp, PacketConnPtr udp,
                     std::shared_ptr<const component::tls::stdtls::Config> tls,
                     std::shared_ptr<const component::tls::utls::ServerConfig> quicTLS = nullptr);
  Result<void> Close();

  awaitable<void> ServeHTTP(component::httpserver::Request& req, component::httpserver::ResponseWriter& w);
  awaitable<void> ServeHTTP3(http3::ServerStreamPtr s);
  // Both servers' judgement of a request.
  awaitable<void> Serve(Incoming in, Responder& r);
  // The HTTP/3 listener, when one runs.
  const component::quic::ListenerPtr& QUICListener() const { return quicListener_; }
  // The user and whether the credentials match one.
  std::pair<std::string, bool> Verify(std::string_view header) const;

  const component::httpserver::ServeOptions& HTTPOptions() const { return opts_; }

 private:
  static awaitable<void> AcceptLoop(std::weak_ptr<Service> weak, common::net::ListenerPtr l);
  void BadRequest(const NetAddr& remote, const Error& err) const;
  Result<void> ConfigHTTP3Server(std::shared_ptr<const component::tls::utls::ServerConfig> tls, PacketConnPtr udp);
  awaitable<void> ServeStream(Context ctx, NetAddr remote, NetAddr local, std::string host, std::string user,
                              BodyWriterPtr writer, BodyReaderPtr body);

  Context ctx_;
  CancelFunc cancel_;
  std::map<std::string, std::string> users_;
  HandlerPtr handler_;
  ICMPHandlerPtr icmpHandler_;
  component::httpserver::ServeOptions opts_;
  common::net::ListenerPtr tcpListener_;
  std::shared_ptr<const component::tls::stdtls::Config> tls_;
  QUICOptions quic_;
  http3::ServerPtr h3Server_;
  component::quic::ListenerPtr quicListener_;
  PacketConnPtr udpConn_;
  bool closed_ = false;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace engine::transport::trusttunnel
