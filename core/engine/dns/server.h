#pragma once
// The local DNS server: the handler chain (hosts, fake-IP, answer recording, resolver), the
// DNS service that wraps it for the facade, and the UDP and TCP listeners on the DNS
// section's listen address, which keep their sockets across applies while the address stays.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/context/context.h"
#include "core/engine/dns/enhancer.h"
#include "core/engine/dns/msg/msg.h"
#include "core/engine/dns/util.h"

namespace engine::dns {

// One step of the chain. The query stays alive until the returned task ends.
using handler = std::function<awaitable<Result<Msg>>(context::DNSContext* ctx, const Msg& query)>;
using middleware = std::function<handler(handler next)>;
// The same chain for the queries it answers without waiting (cached answers, the hosts
// table); none from a step sends the query down the awaitable chain from its start, so a
// step has no effect before it answers.
using cachedHandler = std::function<std::optional<Msg>(context::DNSContext* ctx, const Msg& query)>;

// The first middleware of the list runs first.
handler compose(std::vector<middleware> middlewares, handler last);
middleware withHosts(std::shared_ptr<MappingTable> mapping);
middleware withFakeIP(component::fakeip::SkipperPtr skipper, component::fakeip::PoolPtr pool4,
                      component::fakeip::PoolPtr pool6, uint32_t ttl);
middleware withMapping(std::shared_ptr<MappingTable> mapping);
handler withResolver(component::resolver::ResolverPtr resolver, bool ipv6);
handler newHandler(component::resolver::ResolverPtr resolver, const EnhancerPtr& enhancer);
// The chain of newHandler for its answers at hand; none in fake-IP mode.
cachedHandler newCachedHandler(component::resolver::ResolverPtr resolver, const EnhancerPtr& enhancer);

class Service final : public component::resolver::Service {
 public:
  explicit Service(handler h, cachedHandler cached = nullptr) : handler_(std::move(h)), cached_(std::move(cached)) {}
  awaitable<Result<Msg>> ServeMsg(Context ctx, Msg m) override;
  std::optional<Msg> ServeCached(const Msg& m) override;

 private:
  handler handler_;
  cachedHandler cached_;
};
std::shared_ptr<Service> NewService(handler h, cachedHandler cached = nullptr);

// How the server opens its sockets: through the engine's dialer with the DNS section's
// routing mark. With LAN access off, a server bound to every interface still answers only
// loopback and LAN-range senders.
struct InboundListenConfig {
  int32_t RoutingMark = 0;
  bool AllowLan = true;

  awaitable<Result<std::shared_ptr<TCPListener>>> Listen(Context ctx, std::string network, std::string address) const;
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address) const;
};

// Whether a server bound to `bound` answers `sender`.
bool AcceptsSender(const std::string& bound_host, bool allow_lan, const IP& sender);

class udpServer;
class tcpServer;

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::shared_ptr<component::resolver::Service> service) : service_(std::move(service)) {}
  // Queries already running keep the service they started with.
  void SetService(std::shared_ptr<component::resolver::Service> service) {
    std::atomic_store(&service_, std::move(service));
  }
  std::shared_ptr<component::resolver::Service> CurrentService() const { return std::atomic_load(&service_); }
  bool AllowLan() const { return allowLan_.load(std::memory_order_relaxed); }
  void SetAllowLan(bool on) { allowLan_.store(on, std::memory_order_relaxed); }
  // The bound addresses once the listeners are up.
  std::optional<NetAddr> UDPAddr() const;
  std::optional<NetAddr> TCPAddr() const;
  void Shutdown();
  // The listener tasks hand over their facility; one that arrives after Shutdown is closed.
  void Attach(std::shared_ptr<udpServer> u);
  void Attach(std::shared_ptr<tcpServer> t);

 private:
  std::shared_ptr<component::resolver::Service> service_;
  std::shared_ptr<tcpServer> tcpServer_;
  std::shared_ptr<udpServer> udpServer_;
  bool down_ = false;
  std::atomic<bool> allowLan_{true};
};

// The reply the server writes for one query (a server failure when the chain fails or no
// service is set); UDP replies are cut to the size the query allows.
awaitable<Msg> ServeDNS(std::shared_ptr<component::resolver::Service> service, const Msg& query, bool isUDP);

// Starts, keeps or stops the listeners; called from the apply path, one call at a time.
void ReCreateServer(std::string address, std::shared_ptr<const InboundListenConfig> lc,
                    std::shared_ptr<component::resolver::Service> service);
// The server of the last start; none while the DNS server is off.
std::shared_ptr<Server> CurrentServer();

}  // namespace engine::dns
