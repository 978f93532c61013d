#pragma once
// Upstream DNS servers: the NameServer record, the client contract every transport answers,
// the factory that turns records into clients, the option wrappers, and the parallel exchange.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/dns/msg/msg.h"

namespace engine::constant {
class ProxyAdapter;
}

namespace engine::dns {

using component::resolver::ResolverPtr;
using msg::Msg;
using ProxyAdapterPtr = std::shared_ptr<constant::ProxyAdapter>;

// The engine-wide DNS time-out.
inline constexpr Duration kDefaultDNSTimeout = std::chrono::seconds(5);

struct NameServer {
  std::string Net;
  std::string Addr;
  ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& o) const;
  // Equal but for the wrapper options, so two records can share one transport.
  bool transportEqual(const NameServer& o) const;
};

class dnsClient {
 public:
  virtual ~dnsClient() = default;
  virtual std::string Address() const = 0;
  virtual awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) = 0;
  virtual void ResetConnection() = 0;
  // The wrapped client of a wrapper; null for a transport.
  virtual std::shared_ptr<dnsClient> Unwrap() const { return nullptr; }
  // Only the response-code client answers true.
  virtual bool IsRCodeClient() const { return false; }
};
using ClientPtr = std::shared_ptr<dnsClient>;

std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, ResolverPtr resolver);
ClientPtr rewrapClient(ClientPtr c, const std::map<std::string, std::string>& params);
ClientPtr wrapClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params);
ClientPtr wrapClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params);
bool setEdns0Subnet(Msg& m, const Prefix& prefix, bool override_existing);

struct BatchResult {
  Msg msg;
  bool cacheable = true;
};
awaitable<Result<BatchResult>> batchExchange(Context ctx, std::vector<ClientPtr> clients, std::shared_ptr<const Msg> m);

// Transports.
ClientPtr newClient(std::string addr, ResolverPtr resolver, std::string net,
                    const std::map<std::string, std::string>& params, ProxyAdapterPtr adapter, std::string proxy_name);
ClientPtr newRCodeClient(std::string name);
ClientPtr newDoTClient(std::string addr, ResolverPtr resolver, const std::map<std::string, std::string>& params,
                       ProxyAdapterPtr adapter, std::string proxy_name);
ClientPtr newDoHClient(std::string url, ResolverPtr resolver, bool prefer_h3,
                       const std::map<std::string, std::string>& params, ProxyAdapterPtr adapter,
                       std::string proxy_name);
ClientPtr newDoQ(std::string addr, ResolverPtr resolver, const std::map<std::string, std::string>& params,
                 ProxyAdapterPtr adapter, std::string proxy_name);
// The DHCP client: the DNS servers the interface's DHCP server hands out.
ClientPtr newDHCPClient(std::string iface_name);
ClientPtr newSystemClient();

// Whether a QUIC error shows a connection that went away or stale, so that a query is worth
// trying again on a new one: an application close with code 0, the idle time-out, a stateless
// reset, a transport close with NO_ERROR, or refused 0-RTT, also when wrapped.
bool isQUICRetryError(const Error& err);
ClientPtr newEasyTierClient(std::string name);
ClientPtr newTailscaleClient(std::string name);

// Overlay registries: an outbound registers the DNS client of its network under its name.
using Unregister = std::function<void()>;
Unregister RegisterEasyTierDnsClient(std::string name, ClientPtr client);
Unregister RegisterTailscaleDnsClient(std::string name, ClientPtr client);

// Outbounds that carry their own server lists parse them through this hook, which the
// configuration package installs at start (config::InitNameServerListParser); without it
// every list is refused.
using NameServerListParserFunc = std::function<Result<std::vector<NameServer>>(const std::vector<std::string>&)>;
void SetNameServerListParser(NameServerListParserFunc parser);
Result<std::vector<NameServer>> NameServerListParser(const std::vector<std::string>& servers);

}  // namespace engine::dns
