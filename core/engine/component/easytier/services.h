#pragma once
// What the EasyTier node asks its host for: every socket and every lookup. The node opens
// no socket and sends no query of its own; these services make them through the adapter's
// dialer (so that with a dialer-proxy every connection and UDP socket of the node goes
// through that proxy) and the engine's resolvers. The node calls them from its own tasks;
// they hold no state but the shared dialer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/dns/msg/msg.h"

namespace engine::component::easytier {

// An address the node passes: an IP (possibly unset) and a port.
struct NodeAddr {
  IP ip;
  uint16_t port = 0;
  std::string String() const;  // "host:port", ":port" without an IP
};

struct SocketContext {
  int ipVersion = 0;  // 0, 1 or 2
  std::optional<uint32_t> mark;
  std::optional<std::string> netns;
};

struct TCPBindOptions {
  SocketContext socket;
  std::optional<NodeAddr> local;
  std::optional<std::string> bindDevice;
  std::optional<bool> reuseAddress;
  bool reusePort = false;
  bool ipv6Only = false;
};

struct TCPConnectOptions {
  std::optional<NodeAddr> remote;
  TCPBindOptions bind;
  int purpose = 0;  // 0 to 8; 1 is the node's fake-TCP transport
};

struct TCPListenOptions {
  TCPBindOptions bind;
  int purpose = 0;  // 0 to 6; 0 and 2 accept connections from outside
};

struct UDPBindOptions {
  SocketContext socket;
  std::optional<NodeAddr> local;
  std::optional<std::string> bindDevice;
  bool reuseAddress = false;
  bool reusePort = false;
  bool ipv6Only = false;
  int purpose = 0;
};

struct DNSQuery {
  std::string host;
  int ipVersion = 0;  // 0, 4 or 6
  std::optional<uint32_t> mark;
  std::optional<std::string> netns;
};

struct ServiceRecord {
  std::string target;
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

std::string tcpNetwork(const TCPBindOptions& o);
// The network and the local address text of a UDP bind.
std::pair<std::string, std::string> udpBind(const UDPBindOptions& o);
bool externalTCPListen(int purpose);

class SocketFactory {
 public:
  explicit SocketFactory(constant::DialerPtr dialer) : Dialer(std::move(dialer)) {}
  awaitable<Result<ConnPtr>> ConnectTCP(Context ctx, TCPConnectOptions o) const;
  awaitable<Result<PacketConnPtr>> BindUDP(Context ctx, UDPBindOptions o) const;
  awaitable<Result<std::shared_ptr<TCPListener>>> ListenTCP(Context ctx, TCPListenOptions o) const;
  constant::DialerPtr Dialer;
};

class DNSResolver {
 public:
  awaitable<Result<std::vector<IP>>> LookupIP(Context ctx, DNSQuery q) const;
  // The character strings of the first TXT record, joined.
  awaitable<Result<std::string>> LookupTXT(Context ctx, DNSQuery q) const;
  awaitable<Result<std::vector<ServiceRecord>>> LookupSRV(Context ctx, DNSQuery q) const;
};

class ConnectorEnvironment {
 public:
  explicit ConnectorEnvironment(constant::DialerPtr dialer) : Dialer(std::move(dialer)) {}
  // The local address the dialer's socket gets towards the remote.
  awaitable<Result<NodeAddr>> LocalAddrForRemote(Context ctx, std::optional<NodeAddr> remote,
                                                 SocketContext socket) const;
  constant::DialerPtr Dialer;
};

// What the host reports about its surroundings: nothing (no public or interface addresses,
// no mapped listeners, no local addresses, no protected ports, no preferred IPv6 sources).
struct EnvironmentSnapshot {
  std::vector<IP> publicAddresses;
  std::vector<IP> interfaceAddresses;
  std::vector<std::string> mappedListeners;
  std::vector<IP> localAddresses;
  std::vector<uint16_t> protectedTCPPorts;
  std::vector<IP> preferredIPv6Sources;
};

struct NodeServices {
  std::shared_ptr<SocketFactory> sockets;
  std::shared_ptr<DNSResolver> dns;
  std::shared_ptr<ConnectorEnvironment> environment;
  EnvironmentSnapshot snapshot;
};

NodeServices Services(constant::DialerPtr dialer);

// A query of the type for the host (made fully qualified) through the proxy-server
// resolver, or the system resolver when that one is not usable.
awaitable<Result<dns::msg::Msg>> exchangeDNS(Context ctx, std::string host, uint16_t qtype);

}  // namespace engine::component::easytier
