#pragma once
// The client side of the gRPC carrier: a Transport owns one HTTP/2 client transport (its
// connections dialled through the adapter's dial function and the TLS layer), and a Client
// spreads streams over a pool of Transports by load.
//
//   auto client = std::make_shared<gun::Client>([=] { return gun::NewTransport(dial, tls, cfg); }, 0, 0, 0);
//   auto stream = co_await client->Dial();    // does not wait for the server

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/transport/gun/gun.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/vmess/tls.h"

namespace engine::transport::gun {

struct Config {
  std::string ServiceName;
  std::string UserAgent;  // empty: kDefaultUserAgent
  std::string Host;       // request authority
  int PingInterval = 0;   // seconds; 0: no health-check pings
};

inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";

// "/<name>/Tun", "GunService" for an empty name; a name starting with "/" is the path.
std::string ServicePath(std::string_view service_name);

using DialFunc = vmess::DialFunc;
class Transport;
using TransportPtr = std::shared_ptr<Transport>;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  struct Private {};
  Transport(Private, DialFunc dial, std::shared_ptr<const vmess::TLSConfig> tls, Config cfg);
  // Opens one stream; the request goes out in a task of its own, so this waits only until
  // that task has begun. Errors of the dial, TLS or request are the stream's opening error.
  awaitable<Result<::engine::ConnPtr>> Dial();
  // Ends every request it carries and closes its HTTP/2 connections; once.
  Result<void> Close();
  int64_t Count() const { return count_.load(); }
  const http2::TransportPtr& H2() const { return transport_; }
  // For tests: how long the dial hook gives the dial and the TLS handshake.
  static void SetDialTimeoutForTest(Duration d);

 private:
  friend TransportPtr NewTransport(DialFunc dial, std::shared_ptr<const vmess::TLSConfig> tls, Config cfg);
  awaitable<Result<::engine::ConnPtr>> DialTLS(Context ctx);
  DialFunc dial_;
  std::shared_ptr<const vmess::TLSConfig> tls_;
  Config cfg_;
  http2::TransportPtr transport_;
  Context ctx_;
  CancelFunc cancel_;
  std::once_flag closeOnce_;
  std::atomic<int64_t> count_{0};
};

TransportPtr NewTransport(DialFunc dial, std::shared_ptr<const vmess::TLSConfig> tls, Config cfg);

class Client {
 public:
  using Maker = std::function<TransportPtr()>;
  Client(Maker maker, int maxConnections, int minStreams, int maxStreams)
      : maker_(std::move(maker)), maxConnections_(maxConnections), minStreams_(minStreams), maxStreams_(maxStreams) {}
  awaitable<Result<::engine::ConnPtr>> Dial();
  // Closes every pooled transport; a later Dial starts a new pool.
  Result<void> Close();
  // The transport the next dial takes (the pool's choice, making one when the rules say so).
  TransportPtr getTransport();
  size_t PoolSize() const;

 private:
  TransportPtr newTransportLocked();
  Maker maker_;
  int maxConnections_, minStreams_, maxStreams_;
  mutable std::mutex mutex_;
  std::vector<TransportPtr> transports_;
};

}  // namespace engine::transport::gun
