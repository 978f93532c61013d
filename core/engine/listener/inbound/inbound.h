#pragma once
// What every local listener shares: the connection record built from what a listener knows
// of an accepted stream or a received datagram, the process-wide access lists, the inbound
// socket switches and the one listen configuration all inbound sockets are opened through.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::inbound {

using constant::Metadata;
using constant::MetadataPtr;

// One adjustment of a record. A plain value rather than a callable, so a connection copies its
// listener's list cheaply.
struct Addition {
  enum class Kind : uint8_t { Placeholder, InName, InUser, SpecialRules, SpecialProxy, SrcAddr, InAddr, DstAddr };
  Kind kind = Kind::Placeholder;
  std::string text;
  NetAddr addr;
  void Apply(Metadata& m) const;
};
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
Addition WithSrcAddr(NetAddr addr);
Addition WithInAddr(NetAddr addr);
Addition WithDstAddr(NetAddr addr);
Addition Placeholder();
// In list order: a later addition overrides an earlier one.
void ApplyAdditions(Metadata& m, const Additions& additions);

// The record's destination from a SOCKS-form address; an unknown type byte sets none.
void parseSocksAddr(Metadata& m, transport::socks5::AddrView target);
// The destination of an HTTP request target ("host", "host:port", "[v6]:port"); port 80 when
// none is given.
void parseHTTPAddr(Metadata& m, std::string_view host);

// The constructors return the connection or packet unchanged with the new record.
std::pair<ConnPtr, MetadataPtr> NewSocket(transport::socks5::AddrView target, ConnPtr conn, constant::Type type,
                                          const Additions& additions);
// A stream opened for the HTTP client `source`; `conn` is the pipe end the tunnel owns.
std::pair<ConnPtr, MetadataPtr> NewHTTP(transport::socks5::AddrView target, const Conn& source, ConnPtr conn,
                                        const Additions& additions);
// The client connection of a CONNECT request for `host` (the request's authority).
std::pair<ConnPtr, MetadataPtr> NewHTTPS(std::string_view host, ConnPtr conn, const Additions& additions);
std::pair<constant::UDPPacketPtr, MetadataPtr> NewPacket(transport::socks5::AddrView target,
                                                         constant::UDPPacketPtr packet, constant::Type type,
                                                         const Additions& additions);

// Access lists. Each is an immutable snapshot replaced whole, so a reader sees the old or the
// new list, never a mixture.
void SetSkipAuthPrefixes(std::vector<Prefix> prefixes);
void SetAllowedIPs(std::vector<Prefix> prefixes);
void SetDisAllowedIPs(std::vector<Prefix> prefixes);
std::shared_ptr<const std::vector<Prefix>> SkipAuthPrefixes();
std::shared_ptr<const std::vector<Prefix>> AllowedIPs();
std::shared_ptr<const std::vector<Prefix>> DisAllowedIPs();

// Family-strict: an IPv4 prefix holds only IPv4 addresses (mapped ones unmapped), an IPv6
// prefix only IPv6 ones; zones are dropped.
bool prefixesContains(const std::vector<Prefix>& prefixes, const IP& ip);
bool SkipAuthRemoteAddr(const NetAddr& addr);
// True when the client MAY connect: inside the allowed list and outside the disallowed one.
bool IsRemoteAddrDisAllowed(const NetAddr& addr);

void SetTfo(bool on);
bool Tfo();
void SetMPTCP(bool on);
bool MPTCP();

// How long a client may take to send what a listener waits for before the hand-over to the
// tunnel: a request head (the first and each one after a kept-alive response), the first
// byte that picks a protocol, a SOCKS handshake. 0 turns the bound off.
inline constexpr Duration kDefaultHeadTimeout = std::chrono::seconds(60);
void SetHeadTimeout(Duration d);
Duration HeadTimeout();

// The time source of the head bound; tests install a fake one.
class HeadClock {
 public:
  virtual ~HeadClock() = default;
  virtual SteadyTime Now() = 0;
  // Ends when the time has come (ok) or ctx ended first (its error).
  virtual awaitable<Result<void>> SleepUntil(Context ctx, SteadyTime t) = 0;
};
void SetHeadClock(std::shared_ptr<HeadClock> clock);  // none: the runtime's timers

// Closes a connection when the bound passes before Stop; one per wait.
class HeadGuard {
 public:
  HeadGuard() = default;
  explicit HeadGuard(std::shared_ptr<Conn> conn);  // starts the bound now
  HeadGuard(HeadGuard&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  HeadGuard& operator=(HeadGuard&& o) noexcept {
    Stop();
    cancel_ = std::exchange(o.cancel_, nullptr);
    return *this;
  }
  ~HeadGuard() { Stop(); }
  void Stop() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  CancelFunc cancel_;
};

// "localhost" to the loopback literal; a host name other than that is refused with
// "invalid network address: %s"; other networks and port-only addresses stay as they are.
Result<std::string> preResolve(std::string_view network, std::string_view address);

// The inbound socket configuration: fast open and multipath as the switches say, the
// keep-alive settings on accepted streams, the routing mark when not 0.
class ListenConfig {
 public:
  ListenConfig() = default;
  explicit ListenConfig(int mark) : routeMark_(mark) {}
  int RouteMark() const { return routeMark_; }
  Result<std::unique_ptr<TCPListener>> Listen(Context ctx, std::string_view network, std::string_view address) const;
  Result<UDPConnPtr> ListenPacket(Context ctx, std::string_view network, std::string_view address) const;

 private:
  int routeMark_ = 0;
};
inline ListenConfig NewListenConfig(int mark) { return ListenConfig(mark); }

// Applies the engine's keep-alive settings to an accepted TCP stream (nothing for others).
void ApplyAcceptedKeepAlive(const ConnPtr& conn);

// A listen address text as the socket layer takes it ("" host: every interface).
Result<AddrPort> ParseListenAddr(std::string_view address);

}  // namespace engine::listener::inbound
