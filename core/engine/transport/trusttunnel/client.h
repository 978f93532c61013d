#pragma once
// The TrustTunnel client: every proxied TCP stream is one CONNECT request on a long-lived
// HTTP/2 connection over the TLS layer (Basic credentials in Proxy-Authorization), UDP rides
// one CONNECT to "_udp2", and a "_check" request after 7 s without a new stream keeps the
// connection alive. With QUIC set the same requests ride one HTTP/3 connection instead.
// PoolClient spreads streams over several such clients.
//
//   auto pool = NewPoolClient(Context(), options);        // the first client, no traffic yet
//   auto c = co_await (*pool)->Dial(ctx, "example.com:443");
//   co_await (*c)->Write(bytes);   // follows the request head at once
//   co_await (*c)->Read(buf);      // a refusal shows here: "unexpected status code: 407"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/http3/client.h"
#include "core/engine/transport/trusttunnel/conn.h"
#include "core/engine/transport/vmess/tls.h"

namespace engine::transport::trusttunnel {

inline constexpr std::string_view kUDPHost = "_udp2";
inline constexpr std::string_view kCheckHost = "_check";
inline constexpr std::string_view kICMPHost = "_icmp";
inline constexpr std::string_view kUDPUserAgent = "windows _udp2";
inline constexpr std::string_view kCheckUserAgent = "windows";
inline constexpr Duration kHealthCheckInterval = std::chrono::seconds(7);
inline constexpr Duration kH2IdleTimeout = std::chrono::seconds(30);
// The HTTP/3 side's QUIC settings.
inline constexpr Duration kQUICIdleTimeout = std::chrono::seconds(74);
inline constexpr uint64_t kQUICStreamWindow = 0x20000;
// The HTTP/2 frames our client and server take and send (a valid HTTP/2 setting: other
// peers send and take what they advertise).
inline constexpr uint32_t kHTTP2MaxFrame = 64 * 1024;
// "windows Dravik/1.10.0".
std::string TCPUserAgent();

// The health check's time: the real clock, or a test's.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const { return SteadyClock::now(); }
  // Until t or ctx's end (its error then).
  virtual awaitable<Result<void>> SleepUntil(Context ctx, SteadyTime t);
};
using ClockPtr = std::shared_ptr<Clock>;

struct ClientOptions {
  constant::DialerPtr Dialer;
  // The adapter's dial options, asked for at every QUIC dial; none: no options.
  std::function<std::vector<component::dialer::Option>()> DialOptions;
  std::string Server;  // host:port
  std::string Username;
  std::string Password;
  // Shared with the adapter: an empty ALPN list is set to ["h2"] (or ["h3"]) in it.
  std::shared_ptr<vmess::TLSConfig> TLSConfig;
  bool QUIC = false;
  std::string QUICCongestionControl;
  int QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  // Not from the adapter's options: the HTTP/2 side's settings and the health check's clock.
  Duration IdleTimeout = kH2IdleTimeout;
  uint32_t StreamWindow = 4u << 20;
  uint32_t ConnectionWindow = 16u << 20;
  ClockPtr Clock;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, Context ctx, ClientOptions o);
  ~Client();

  // A CONNECT stream to destination (host:port), returned once the request has a connection.
  awaitable<Result<ConnPtr>> Dial(Context ctx, std::string destination);
  // The UDP multiplex stream.
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx);
  // One "_check" request; status 200 is success.
  awaitable<Result<void>> HealthCheck(Context ctx);
  // Closes the transport's connections and ends the health check; open streams are not waited for.
  Result<void> Close();

  // Open streams (requests whose connection object is not closed yet).
  int64_t Count() const { return count_.load(); }
  const std::string& Auth() const { return auth_; }
  // When the next health check is due (none before the first stream).
  std::optional<SteadyTime> NextHealthCheck() const { return checkDue_; }
  // The HTTP/2 side (null with QUIC).
  http2::Transport* Transport() { return roundTripper_.get(); }
  // The HTTP/3 connection, when one is open.
  const http3::ClientConnPtr& QUICConn() const { return h3conn_; }
  // Test hook: moves the open-stream count as streams would.
  void AdjustCountForTest(int64_t d) { count_.fetch_add(d); }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(Context ctx, ClientOptions options);
  template <class C>
  awaitable<Result<std::shared_ptr<C>>> RoundTrip(Context ctx, std::string host, std::string_view ua);
  template <class C, class S>
  std::shared_ptr<C> Attach(std::shared_ptr<S> stream, NetAddr remote, NetAddr local, std::function<void()> closeFn,
                            Context rctx, CancelFunc rcancel);
  // The HTTP/3 connection, dialled when there is none or the last one broke.
  awaitable<Result<http3::ClientConnPtr>> QUICConnection(Context ctx);
  awaitable<Result<http3::RequestStreamPtr>> OpenH3(Context ctx, http3::Request req);
  void Start();
  void ResetHealthCheckTimer();
  static awaitable<void> LoopHealthCheck(std::weak_ptr<Client> weak, Context ctx, ClockPtr clock);

  Context ctx_;
  CancelFunc cancel_;
  ClientOptions opts_;
  std::string auth_;
  std::shared_ptr<http2::Transport> roundTripper_;
  // HTTP/3: the settings every dial uses, and the one connection.
  std::shared_ptr<const component::tls::utls::Config> h3tls_;
  component::quic::Config h3quic_;
  http3::ClientConnPtr h3conn_;
  AsyncMutex h3mu_;
  bool closed_ = false;
  bool started_ = false;
  ClockPtr clock_;
  std::optional<SteadyTime> checkDue_;
  std::atomic<int64_t> count_{0};
};
using ClientPtr = std::shared_ptr<Client>;

// Builds the credentials and the transport; never touches the network. "require alpn h2" /
// "require alpn h3" when a non-empty ALPN list lacks the protocol.
Result<ClientPtr> NewClient(Context ctx, ClientOptions options);

class PoolClient;
Result<std::shared_ptr<PoolClient>> NewPoolClient(Context ctx, ClientOptions options);

class PoolClient {
 public:
  PoolClient(Context ctx, ClientOptions options, int maxConnections, int minStreams, int maxStreams)
      : ctx_(std::move(ctx)),
        options_(std::move(options)),
        maxConnections_(maxConnections),
        minStreams_(minStreams),
        maxStreams_(maxStreams) {}
  ~PoolClient();
  awaitable<Result<ConnPtr>> Dial(Context ctx, std::string destination);
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx);
  // Closes every client in order; their errors joined.
  Result<void> Close();

  // The client the next stream goes to (adding one when the rules say so).
  Result<ClientPtr> GetClient();
  // Test hook: appends a client as the pick rule does.
  Result<ClientPtr> AddClientForTest() {
    std::lock_guard g(mutex_);
    return NewTransportLocked();
  }
  const std::vector<ClientPtr>& Clients() const { return clients_; }
  int MaxConnections() const { return maxConnections_; }
  int MinStreams() const { return minStreams_; }
  int MaxStreams() const { return maxStreams_; }

 private:
  friend Result<std::shared_ptr<PoolClient>> NewPoolClient(Context ctx, ClientOptions options);
  Result<ClientPtr> NewTransportLocked();

  std::mutex mutex_;
  Context ctx_;
  ClientOptions options_;
  int maxConnections_, minStreams_, maxStreams_;
  std::vector<ClientPtr> clients_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

// All three limits 0: 8 connections, 5 minimum streams. The first client is made at once.
Result<PoolClientPtr> NewPoolClient(Context ctx, ClientOptions options);

}  // namespace engine::transport::trusttunnel
