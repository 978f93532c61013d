#pragma once
// The one door through which the engine resolves names: the installed resolvers, enhancer,
// DNS service and hosts table, the lookups in their fixed order (hosts, literal, resolver,
// system resolver), IP4P conversion, the raw DNS relays and the system-DNS blacklist.
// Installed values are swapped whole; callers read them at each use.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/resolver/host.h"
#include "core/engine/dns/msg/msg.h"

namespace engine::component::resolver {

using dns::msg::Msg;

extern const Error ErrIPNotFound;    // "couldn't find ip"
extern const Error ErrIPVersion;     // "ip version error"
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  virtual awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) = 0;
  // The answer ExchangeContext gives at once from a cache, without a task; none when it would
  // have to ask a server (or keeps no cache).
  virtual std::optional<Msg> ExchangeCached(const Msg&) { return std::nullopt; }
  // True when the resolver has a main nameserver and may be used.
  virtual bool Invalid() const = 0;
  virtual awaitable<Result<std::vector<IP>>> LookupIP(Context ctx, std::string host) = 0;
  virtual awaitable<Result<std::vector<IP>>> LookupIPv4(Context ctx, std::string host) = 0;
  virtual awaitable<Result<std::vector<IP>>> LookupIPv6(Context ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  virtual awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::pair<std::string, bool> FindHostByIP(const IP& ip) const = 0;
  // Awaitable: a pool kept in the cache file writes on the blocking pool.
  virtual awaitable<Result<void>> FlushFakeIP() = 0;
  virtual bool IsFakeIP(const IP& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual awaitable<void> StoreFakePoolState() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual awaitable<Result<Msg>> ServeMsg(Context ctx, Msg m) = 0;
  // The reply ServeMsg gives when every step of it can answer at once (a cached answer, the
  // hosts table); none when a step would have to wait, and then ServeMsg serves the query.
  virtual std::optional<Msg> ServeCached(const Msg&) { return std::nullopt; }
};

// Installed state.
ResolverPtr DefaultResolver();
ResolverPtr ProxyServerHostResolver();
ResolverPtr DirectHostResolver();
ResolverPtr SystemResolver();
std::shared_ptr<Enhancer> DefaultHostMapper();
std::shared_ptr<Service> DefaultService();
Hosts DefaultHosts();
void SetDefaultResolver(ResolverPtr r);
void SetProxyServerHostResolver(ResolverPtr r);
void SetDirectHostResolver(ResolverPtr r);
void SetSystemResolver(ResolverPtr r);
void SetDefaultHostMapper(std::shared_ptr<Enhancer> e);
void SetDefaultService(std::shared_ptr<Service> s);
void SetDefaultHosts(Hosts h);

bool DisableIPv6();
void SetDisableIPv6(bool off);
bool UseSystemHosts();
void SetUseSystemHosts(bool on);
// DISABLE_SYSTEM_HOSTS, read once.
bool DisableSystemHosts();
// The boolean texts of the environment switches: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBoolEnv(const char* value);

// Lookups; a resolver counts when present and Invalid() is true.
awaitable<Result<std::vector<IP>>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
awaitable<Result<std::vector<IP>>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
awaitable<Result<std::vector<IP>>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r);
// What the lookup of one family (4, 6, or 0 for both, as the three above) answers for the
// text of an IP that the hosts table does not name, given without the lookup's coroutine;
// none where the lookup would ask further (a name, a hosts entry, or for both families a
// usable resolver). The address is unmapped.
std::optional<Result<IP>> LookupLiteral(std::string_view host, int family, const ResolverPtr& r);
awaitable<Result<IP>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
awaitable<Result<IP>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
awaitable<Result<IP>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r);
awaitable<Result<IP>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r);
awaitable<Result<IP>> ResolveIP(Context ctx, std::string host);
awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r);
std::pair<std::vector<IP>, std::vector<IP>> SortationAddr(const std::vector<IP>& ips);
// A uniform index below n from the shared generator.
size_t RandIndex(size_t n);

// IP4P: an IPv6 address 2001:0000:... carrying an IPv4 address and port.
void SetIP4PEnable(bool on);
std::pair<IP, std::string> LookupIP4P(const IP& ip, std::string port);

// Enhancer forwarding.
std::pair<std::string, bool> FindHostByIP(const IP& ip);
bool IsFakeIP(const IP& ip);
bool MappingEnabled();
awaitable<Result<void>> FlushFakeIP();
awaitable<void> StoreFakePoolState();

// The DNS service.
awaitable<Result<Msg>> ServeMsg(Context ctx, Msg m);
awaitable<Result<void>> RelayDnsConn(Context ctx, ConnPtr conn, Duration read_timeout);
// The reply bytes: inside out when they fit, else in *own.
awaitable<Result<std::span<const uint8_t>>> RelayDnsPacket(Context ctx, std::span<const uint8_t> query,
                                                           std::span<uint8_t> out, std::vector<uint8_t>* own);
awaitable<Result<std::span<const uint8_t>>> relayDnsPacket(Context ctx, std::span<const uint8_t> query,
                                                           std::span<uint8_t> out, size_t size_limit,
                                                           std::vector<uint8_t>* own);
uint16_t RequestUDPSize(const Msg& m);

// Maintenance: both start tasks and return at once.
void ClearCache();
void ResetConnection();

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace engine::component::resolver
