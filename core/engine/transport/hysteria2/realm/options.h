#pragma once
// The settings of the realm's client half: where the rendezvous server is, how it is
// reached, and the STUN servers that tell a socket its public address.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"

namespace engine::component::tls::utls {
struct Config;
}

namespace engine::transport::hysteria2 {

// Looks a host up: (context, host, IPv4 wanted, IPv6 wanted).
using ResolverFunc = std::function<awaitable<Result<std::vector<IP>>>(Context, std::string, bool, bool)>;

// The HTTP client of the rendezvous calls: connections through the caller's dial, TLS with
// these settings, and its time limits.
struct RealmHTTPSettings {
  std::function<awaitable<Result<ConnPtr>>(Context, std::string network, std::string addr)> dial;
  std::shared_ptr<const component::tls::utls::Config> tls;
  bool attemptHTTP2 = true;
  int maxIdleConns = 100;
  std::chrono::seconds idleConnTimeout{90}, tlsHandshakeTimeout{10}, expectContinueTimeout{1};
};

// The rendezvous settings of a server reached by realm name, and of a server registering.
struct RealmClientOptions {
  std::string serverURL, token, realmID;
  std::vector<std::string> stunServers;
  RealmHTTPSettings http;
  ResolverFunc resolver;
  int ipVersion = 0;  // 0: both families
  // A registered server's heartbeat period (the rendezvous server wants one within 60 s).
  std::chrono::milliseconds heartbeatInterval{20000};
};

}  // namespace engine::transport::hysteria2
