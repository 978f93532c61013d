#pragma once
// Small helpers of the HTTP-based carriers and servers: releasing a transport of any kind,
// and giving a connection made from an incoming request its addresses.

#include <string>

#include "core/engine/common/netip/netip.h"

namespace engine::common::httputils {

// A transport may offer any of these; CloseTransport uses what it finds.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
};
class IdleConnectionsCloser {
 public:
  virtual ~IdleConnectionsCloser() = default;
  virtual void CloseIdleConnections() = 0;
};
class H2ConnectionsCloser {
 public:
  virtual ~H2ConnectionsCloser() = default;
  virtual void CloseH2Connections() = 0;
};
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual void Close() = 0;
};
void CloseTransport(RoundTripper* rt);

// A pair of addresses, reported by connections made from HTTP requests.
class NetAddr {
 public:
  engine::NetAddr RemoteAddr() const { return remoteAddr; }
  engine::NetAddr LocalAddr() const { return localAddr; }
  engine::NetAddr remoteAddr;
  engine::NetAddr localAddr;
};

// What an incoming request tells of its connection: the remote "host:port" text and the
// local address the server recorded for the connection (absent when it recorded none).
struct IncomingRequest {
  std::string RemoteAddr;
  engine::NetAddr LocalAddr;
};
void SetAddrFromRequest(NetAddr& target, const IncomingRequest& request);

}  // namespace engine::common::httputils
