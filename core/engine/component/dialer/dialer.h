#pragma once
// The dialer behind every socket the engine itself opens: it resolves the host, chooses
// among the addresses (one after another, all at once, or as a dual-stack race with a
// preferred family), and opens the socket with the interface binding, keep-alive, multipath
// TCP and fast open. The same options open UDP sockets and TCP listeners.
//
//   auto c = co_await dialer::DialContext(ctx, "tcp", "example.com:443",
//                                         {dialer::WithInterface("eth0"), dialer::WithPreferIPv4()});

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/adapters.h"

namespace engine::component::dialer {

// Opens a stream to an address text that is already an IP and port.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

class NetDialerFunc final : public NetDialer {
 public:
  using Fn = std::function<awaitable<Result<ConnPtr>>(Context, std::string, std::string)>;
  explicit NetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return fn_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  Fn fn_;
};

// A step run on a new socket before it connects or binds: the socket's network with its IP
// version ("tcp4", "udp6", ...), the remote address text when dialing or the local one when
// listening, and the descriptor.
using Control = std::function<Result<void>(const std::string& network, const std::string& address, int fd)>;

// The standard socket dialer: control steps, a local address, keep-alive, multipath TCP and
// fast open (the early data goes out with the connection opening).
class StdDialer final : public NetDialer {
 public:
  std::vector<Control> controls;
  std::optional<AddrPort> local;
  keepalive::KeepAliveSettings keep_alive;
  bool mptcp = false;
  bool fast_open = false;

  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // A fast-open connect that carries `early` in the connection opening.
  awaitable<Result<ConnPtr>> DialEarly(Context ctx, std::string network, std::string address,
                                       std::vector<uint8_t> early);
};

class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // The interface for the address; empty: none.
  virtual std::string FindInterfaceName(const IP& addr) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  int32_t routingMark = 0;
  int network = 0;  // 0 both, 4 or 6 only
  int prefer = 0;   // 0 none, 4 or 6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  NetDialerPtr netDialer;
};
using Option = std::function<void(option&)>;

option applyOptions(const std::vector<Option>& options);
Option WithInterface(std::string name);
Option WithFallbackBind(bool on);
Option WithAddrReuse(bool on);
Option WithRoutingMark(int32_t mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithOnlySingleStack(bool ipv4);
Option WithTFO(bool on);
Option WithMPTCP(bool on);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(option o);
Option WithOptions(std::vector<Option> options);

awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                       std::vector<Option> options = {});
// As DialContext, with the options already applied: a caller that dials often builds no
// option functions.
awaitable<Result<ConnPtr>> DialContextWithOption(Context ctx, std::string network, std::string address, option opt);
awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              AddrPort rAddrPort, std::vector<Option> options = {});
awaitable<Result<std::shared_ptr<TCPListener>>> Listen(Context ctx, std::string network, std::string address,
                                                       std::vector<Option> options = {});

// A dialer with a fixed option record; process-wide settings are read at each dial.
class Dialer final : public constant::Dialer {
 public:
  option Opt;
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;
};
std::shared_ptr<Dialer> NewDialer(std::vector<Option> options = {});

// A local address of the interface suited to the network and destination.
Result<NetAddr> LookupLocalAddrFromIfaceName(const std::string& name, const std::string& network,
                                             std::optional<IP> destination, uint16_t port);
// The control step for a raw ICMP socket towards destination; none when nothing applies.
Control ICMPControl(IP destination);

void SetTcpConcurrent(bool on);
bool GetTcpConcurrent();

// Process-wide settings, read afresh at every dial.
void SetGlobalInterfaceName(std::string name);
std::string GlobalInterfaceName();
void SetGlobalRoutingMark(int32_t mark);
int32_t GlobalRoutingMark();
bool CompareAndSwapGlobalRoutingMark(int32_t old_mark, int32_t new_mark);
InterfaceFinderPtr GlobalInterfaceFinder();
bool CompareAndSwapGlobalInterfaceFinder(const InterfaceFinderPtr& old_finder, InterfaceFinderPtr new_finder);
// Whether this system lacks TCP fast open for outgoing connections (probed once).
bool FastOpenUnsupported();

extern const Error ErrInvalidNetworkStack;  // "invalided network stack"
extern const Error ErrNoIPAddress;          // "no ip address"

// Set (true) on a dial's context by a caller that writes its first bytes as soon as the
// connection stands (a delay test's request). The last packet of the TCP handshake then
// waits for those bytes and leaves with them (at most the delayed-ACK time), so the server
// is woken once, for a connection that already holds the request, rather than once to
// accept and again to read. Never for protocols where the server speaks first.
extern const ContextKey<bool> kSendsAtOnceKey;

// Set (true) on a dial's context by a caller that closes the connection by the context's
// end (a delay test of a direct member). When the context's deadline comes before the
// keep-alive's first probe could, the socket gets no keep-alive options: no probe would
// ever leave. The dialer keeps the mark from the dials it makes for others (lookups, a
// dialer proxy), whose connections may outlive the context.
extern const ContextKey<bool> kEndsWithContextKey;

// Set (true) on a dial's context by a caller each of whose writes waits for the peer's
// answer to the one before (a plain-text delay test of a direct member): no write of it ever
// leaves while earlier bytes wait for their acknowledgement, which is all the no-delay option
// changes, so the socket goes without that option. Kept from the dials made for others, as
// kEndsWithContextKey is.
extern const ContextKey<bool> kWritesAfterAnswersKey;

namespace internal {
// One family's (or one list's) dial, as the race and the parallel dialer call it.
using DialFn = std::function<awaitable<Result<ConnPtr>>(Context ctx, std::vector<IP> ips, std::string network,
                                                        std::string port, option opt)>;
awaitable<Result<ConnPtr>> dualStackDialContext(Context ctx, DialFn dial, std::string network,
                                                std::vector<IP> ips, std::string port, option opt);
awaitable<Result<ConnPtr>> parallelDialContext(Context ctx, std::string network, std::vector<IP> ips,
                                               std::string port, option opt, DialFn single = {});
awaitable<Result<ConnPtr>> serialDialContext(Context ctx, std::string network, std::vector<IP> ips,
                                             std::string port, option opt, DialFn single = {});
// The routing-mark warnings logged so far (once per process).
int MarkWarnings();
}  // namespace internal

}  // namespace engine::component::dialer
