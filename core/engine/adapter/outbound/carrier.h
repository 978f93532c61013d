#pragma once
// The carrier option blocks the VMess and VLESS adapters share (ws-opts, h2-opts, http-opts,
// grpc-opts), and the rules both apply to them: the security-mode texts, the gRPC pool
// limits and request host, and the host of an h2-opts block without one.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::adapter::outbound {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
};

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
};

struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};

// The host an empty h2-opts.host list gets: a reserved example name (RFC 2606).
inline constexpr std::string_view kH2PlaceholderHost = "www.example.com";
std::vector<std::string> H2Hosts(const HTTP2Options& o);

// The ws-opts headers, each under the canonical form of its name.
std::map<std::string, std::vector<std::string>> WSHeaders(const WSOptions& o);

// "%s requires TLS" for the one configured mode while tls is off (modes in the order of
// CheckSecurityModes).
Result<void> CheckSecurityRequiresTLS(bool tls, bool shadowTLS, bool restls, bool jls, bool reality, bool tlsMirror);

struct GunPoolLimits {
  int MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
};
// The pool limits of grpc-opts; all three zero means one shared connection.
GunPoolLimits GunPool(const GrpcOptions& o);
// The gRPC request host: servername, else the whole adapter address ("host:port", IPv6 in
// brackets).
std::string GunHost(std::string_view servername, std::string_view host, uint16_t port);

}  // namespace engine::adapter::outbound
