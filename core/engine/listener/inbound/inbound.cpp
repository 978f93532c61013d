/*
 * Turns what a listener accepts into a connection or packet paired with routing metadata, and
 * opens the listening sockets themselves. The New functions parse the target first, then set the
 * source and inbound addresses, and apply the caller's additions last so that these can override
 * the rest. Access lists, socket switches and the head time-out live in one process-wide state of
 * atomics, which can be replaced while listeners run. Listen and ListenPacket read the switches
 * when a socket is opened, while HeadGuard reads the time-out when it is constructed. Listening
 * addresses must be IP literals, localhost or an empty host; other names are refused.
 */
#include "core/engine/listener/inbound/inbound.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>

#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/component/keepalive/keepalive.h"

namespace engine::listener::inbound {

// Each kind writes only its own fields, so additions of different kinds can be combined freely. An
// address that cannot be parsed leaves the source and inbound fields as they were.
void Addition::Apply(Metadata& m) const {
  switch (kind) {
    case Kind::Placeholder:
      return;
    case Kind::InName:
      m.InName = text;
      return;
    case Kind::InUser:
      m.InUser = text;
      return;
    case Kind::SpecialRules:
      m.SpecialRules = text;
      return;
    case Kind::SpecialProxy:
      m.SpecialProxy = text;
      return;
    case Kind::SrcAddr:
    case Kind::InAddr: {
      // SetRemoteAddr writes to the destination fields, so the address is parsed into a scratch
      // object and copied from there. Calling it on m would overwrite the real destination.
      Metadata scratch;
      if (!scratch.SetRemoteAddr(addr)) return;
      IP ip = scratch.DstIP.Unmap();
      if (kind == Kind::SrcAddr) {
        m.SrcIP = ip;
        m.SrcPort = scratch.DstPort;
      } else {
        m.InIP = ip;
        m.InPort = scratch.DstPort;
      }
      return;
    }
    case Kind::DstAddr:
      (void)m.SetRemoteAddr(addr);
      return;
  }
}

Addition WithInName(std::string name) { return {Addition::Kind::InName, std::move(name), {}}; }
Addition WithInUser(std::string user) { return {Addition::Kind::InUser, std::move(user), {}}; }
Addition WithSpecialRules(std::string name) { return {Addition::Kind::SpecialRules, std::move(name), {}}; }
Addition WithSpecialProxy(std::string name) { return {Addition::Kind::SpecialProxy, std::move(name), {}}; }
Addition WithSrcAddr(NetAddr addr) { return {Addition::Kind::SrcAddr, {}, std::move(addr)}; }
Addition WithInAddr(NetAddr addr) { return {Addition::Kind::InAddr, {}, std::move(addr)}; }
Addition WithDstAddr(NetAddr addr) { return {Addition::Kind::DstAddr, {}, std::move(addr)}; }
Addition Placeholder() { return {}; }

// Additions run in list order, so when two set the same field the later one wins.
void ApplyAdditions(Metadata& m, const Additions& additions) {
  for (const auto& a : additions) a.Apply(m);
}

namespace {

// Network byte order: the bytes 0x01 0xBB give 1 * 256 + 187 = 443.
uint16_t BigEndianPort(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void ApplyOwn(Metadata& m, const NetAddr& src, const NetAddr& in) {
  WithSrcAddr(src).Apply(m);
  WithInAddr(in).Apply(m);
}

}  // namespace

// Reads a SOCKS5 address: one type byte, the address, then a two-byte port. Empty or truncated
// input and unknown types return before anything is written, so the destination fields keep their
// earlier values.
void parseSocksAddr(Metadata& m, transport::socks5::AddrView t) {
  if (t.empty()) return;
  switch (t[0]) {
    case transport::socks5::kAtypIPv4:
      // One type byte, four address bytes and two port bytes make 7.
      if (t.size() < 7) return;
      m.DstIP = IP::From4(std::span<const uint8_t, 4>(t.data() + 1, 4));
      m.DstPort = BigEndianPort(t.data() + 5);
      return;
    case transport::socks5::kAtypDomainName: {
      if (t.size() < 2) return;
      size_t len = t[1];
      // For "example.com" the length byte is 11, so 1 + 1 + 11 + 2 = 15 bytes are needed. This
      // check must precede the reads of the name and port, because the length comes from the peer.
      if (t.size() < 2 + len + 2) return;
      std::string_view host(reinterpret_cast<const char*>(t.data() + 2), len);
      while (!host.empty() && host.back() == '.') host.remove_suffix(1);
      // The view points into the caller's buffer, so the name is copied for metadata that may
      // outlive it.
      m.Host = std::string(host);
      m.DstPort = BigEndianPort(t.data() + 2 + len);
      return;
    }
    case transport::socks5::kAtypIPv6:
      if (t.size() < 19) return;
      m.DstIP = IP::From16(std::span<const uint8_t, 16>(t.data() + 1, 16)).Unmap();
      m.DstPort = BigEndianPort(t.data() + 17);
      return;
    default:
      return;
  }
}

// Splits a host with an optional port and rebuilds it in the form SetRemoteAddress takes.
// "example.com" becomes "example.com:80", "::1" becomes "[::1]:80", and "[::1]:443" comes out
// unchanged.
void parseHTTPAddr(Metadata& m, std::string_view hostport) {
  std::string_view host = hostport, port;
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    std::string_view p = hostport.substr(colon + 1);
    // An empty port also passes this test, so "example.com:" loses its colon here and gets the
    // default port below.
    bool digits = std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool bracketed = hostport.starts_with('[');
    // "::1" without brackets has no port; "[::1]:80" and "host:80" do.
    if (digits && (bracketed ? hostport.substr(0, colon).ends_with(']') : hostport.find(':') == colon)) {
      host = hostport.substr(0, colon);
      port = p;
    }
  }
  // Brackets come off whether or not a port followed them, and are put back below only for a host
  // containing a colon.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (port.empty()) port = "80";
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text = "[" + std::string(host) + "]:" + std::string(port);
  } else {
    text = std::string(host) + ":" + std::string(port);
  }
  (void)m.SetRemoteAddress(text);
}

std::pair<ConnPtr, MetadataPtr> NewSocket(transport::socks5::AddrView target, ConnPtr conn, constant::Type type,
                                          const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  parseSocksAddr(*m, target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  // Both addresses are read from conn before it is moved into the returned pair.
  ApplyOwn(*m, conn->RemoteAddr(), conn->LocalAddr());
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

// The client and inbound addresses come from source rather than conn, so conn may be a different
// stream, such as one end of a pipe.
std::pair<ConnPtr, MetadataPtr> NewHTTP(transport::socks5::AddrView target, const Conn& source, ConnPtr conn,
                                        const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  parseSocksAddr(*m, target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  m->RawSrcAddr = source.RemoteAddr();
  m->RawDstAddr = source.LocalAddr();
  ApplyOwn(*m, m->RawSrcAddr, m->RawDstAddr);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<ConnPtr, MetadataPtr> NewHTTPS(std::string_view host, ConnPtr conn, const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  parseHTTPAddr(*m, host);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  ApplyOwn(*m, m->RawSrcAddr, m->RawDstAddr);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, MetadataPtr> NewPacket(transport::socks5::AddrView target,
                                                         constant::UDPPacketPtr packet, constant::Type type,
                                                         const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  parseSocksAddr(*m, target);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  m->RawSrcAddr = packet->LocalAddr();
  // The raw destination is taken from the parsed target, before the additions run; a DstAddr
  // addition therefore does not change it.
  if (auto u = m->UDPAddr()) m->RawDstAddr = NetAddr("udp", *u);
  WithSrcAddr(packet->LocalAddr()).Apply(*m);
  // The inbound address is optional for packets: only those that also implement UDPPacketInAddr
  // supply one.
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) WithInAddr(in->InAddr()).Apply(*m);
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

// ---------------------------------------------------------------------------------------------
// Access lists and switches

namespace {

using PrefixList = std::shared_ptr<const std::vector<Prefix>>;

// Each list is an immutable vector behind an atomic pointer. A setter swaps in a whole new list,
// and a reader keeps the one it loaded until done. The lists start out empty rather than null, so
// they can be dereferenced without a check.
struct AccessState {
  std::atomic<PrefixList> skipAuth{std::make_shared<const std::vector<Prefix>>()};
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<Prefix>>()};
  std::atomic<bool> tfo{false};
  std::atomic<bool> mptcp{false};
  std::atomic<int64_t> headTimeoutNs{std::chrono::nanoseconds(kDefaultHeadTimeout).count()};
  std::atomic<std::shared_ptr<HeadClock>> clock;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
AccessState& State() {
  static AccessState s;
  return s;
}

// Extracts the IP from a peer address. It returns false, leaving *out untouched, when the address
// does not parse or holds no IP.
bool ClientIP(const NetAddr& addr, IP* out) {
  Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return false;
  if (!scratch.DstIP.IsValid()) return false;
  *out = scratch.DstIP;
  return true;
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<Prefix> p) {
  State().skipAuth.store(std::make_shared<const std::vector<Prefix>>(std::move(p)));
}
void SetAllowedIPs(std::vector<Prefix> p) { State().allowed.store(std::make_shared<const std::vector<Prefix>>(std::move(p))); }
void SetDisAllowedIPs(std::vector<Prefix> p) {
  State().disallowed.store(std::make_shared<const std::vector<Prefix>>(std::move(p)));
}
std::shared_ptr<const std::vector<Prefix>> SkipAuthPrefixes() { return State().skipAuth.load(); }
std::shared_ptr<const std::vector<Prefix>> AllowedIPs() { return State().allowed.load(); }
std::shared_ptr<const std::vector<Prefix>> DisAllowedIPs() { return State().disallowed.load(); }

bool prefixesContains(const std::vector<Prefix>& prefixes, const IP& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  IP plain = ip.Unmap().WithZone("");
  for (const auto& p : prefixes) {
    if (p.Addr().Is4() != plain.Is4()) continue;
    if (p.Contains(plain)) return true;
  }
  return false;
}

bool SkipAuthRemoteAddr(const NetAddr& addr) {
  IP ip;
  // A peer whose IP cannot be determined does not get to skip authentication.
  if (!ClientIP(addr, &ip)) return false;
  return prefixesContains(*SkipAuthPrefixes(), ip);
}

bool IsRemoteAddrDisAllowed(const NetAddr& addr) {
  IP ip;
  if (!ClientIP(addr, &ip)) return false;
  if (!prefixesContains(*AllowedIPs(), ip)) return false;
  if (prefixesContains(*DisAllowedIPs(), ip)) return false;
  return true;
}

void SetTfo(bool on) { State().tfo.store(on); }
bool Tfo() { return State().tfo.load(); }
void SetMPTCP(bool on) { State().mptcp.store(on); }
bool MPTCP() { return State().mptcp.load(); }

// Guards that already exist keep the deadline they computed; the new value applies to those
// constructed afterwards. Zero or a negative duration turns the guard off.
void SetHeadTimeout(Duration d) {
  State().headTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
Duration HeadTimeout() {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(State().headTimeoutNs.load()));
}
void SetHeadClock(std::shared_ptr<HeadClock> clock) { State().clock.store(std::move(clock)); }

HeadGuard::HeadGuard(std::shared_ptr<Conn> conn) {
  Duration d = HeadTimeout();
  if (d <= Duration::zero() || !conn) return;
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  auto clock = State().clock.load();
  // The bound counts from now, not from when the watching task first runs.
  SteadyTime due = (clock ? clock->Now() : SteadyClock::now()) + d;
  // The task holds only a weak reference, so waiting for the deadline does not keep a finished
  // connection alive.
  std::weak_ptr<Conn> weak = conn;
  // Everything the task needs is passed as a parameter, because a coroutine copies its parameters
  // into its own frame. Lambda captures would vanish with the temporary lambda while the task was
  // still suspended.
  Spawn(ctx, [](Context ctx, std::shared_ptr<HeadClock> clock, std::weak_ptr<Conn> weak, SteadyTime due) -> awaitable<void> {
    Result<void> slept;
    if (clock) {
      slept = co_await clock->SleepUntil(ctx, due);
    } else {
      slept = co_await engine::Sleep(ctx, due - SteadyClock::now());
    }
    // A guard stopped while its wake-up was on the way leaves the stream alone.
    if (!slept || ctx.Done()) co_return;
    // Closing the stream makes a read still waiting for the head fail, which ends a handler stuck
    // on a silent client.
    if (auto c = weak.lock()) (void)c->Close();
  }(ctx, std::move(clock), std::move(weak), due));
}

// ---------------------------------------------------------------------------------------------
// Listening

Result<std::string> preResolve(std::string_view network, std::string_view address) {
  static constexpr std::string_view kNets[] = {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  // Network names outside this list pass through with their address unchanged.
  if (std::find(std::begin(kNets), std::end(kNets), network) == std::end(kNets)) return std::string(address);
  auto hp = SplitHostPort(address);
  if (!hp || hp->first.empty()) return std::string(address);
  const std::string& host = hp->first;
  if (host == "localhost") {
    bool v6 = network.ends_with('6');
    return JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->second);
  }
  if (!IP::Parse(host)) return Errorf("invalid network address: %s", address);
  return std::string(address);
}

Result<AddrPort> ParseListenAddr(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  unsigned port = 0;
  const std::string& ps = hp->second;
  auto r = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // Parsing must consume the whole text, so "80x" is refused, as are an empty port and 65536.
  if (ps.empty() || r.ec != std::errc() || r.ptr != ps.data() + ps.size() || port > 65535)
    return Errorf("address %s: invalid port", address);
  // An empty host, as in ":7890", gives an invalid IP that stands for the wildcard; BindFor
  // recognises it by that.
  if (hp->first.empty()) return AddrPort(IP(), static_cast<uint16_t>(port));
  auto ip = IP::Parse(hp->first);
  if (!ip) return Errorf("invalid network address: %s", address);
  return AddrPort(*ip, static_cast<uint16_t>(port));
}

namespace {

// The family the network names restricts the wildcard to ("tcp4" binds 0.0.0.0).
AddrPort BindFor(std::string_view network, AddrPort ap) {
  if (!ap.IsValid() && network.ends_with('4')) return AddrPort(IP::IPv4Unspecified(), ap.Port());
  return ap;
}

SocketOptions InboundOptions(int mark, bool stream) {
  SocketOptions o;
  bool tfo = stream && Tfo();
  o.mptcp = stream && MPTCP();
  // The callback captures the mark and the switch by value, so a later SetTfo affects only sockets
  // whose options are built after it.
  o.control = [mark, tfo](int fd, int) -> Result<void> {
    if (tfo) {
      // On Linux this value is the maximum number of fast open requests that may be pending on the
      // listener.
      int qlen = 256;
      // A kernel that refuses fast open still listens: the switch asks, it does not require.
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
    }
    // Unlike fast open, a routing mark that cannot be set is reported as an error. A mark of 0
    // means none was asked for.
    if (mark != 0) return common::sockopt::RawConnMark(common::sockopt::RawConnOf(fd), mark);
    return Ok();
  };
  return o;
}

}  // namespace

Result<std::unique_ptr<TCPListener>> ListenConfig::Listen(Context, std::string_view network,
                                                          std::string_view address) const {
  auto resolved = preResolve(network, address);
  if (!resolved) return resolved.error();
  auto ap = ParseListenAddr(*resolved);
  if (!ap) return ap.error();
  return ListenTCP(BindFor(network, *ap), InboundOptions(routeMark_, true));
}

Result<UDPConnPtr> ListenConfig::ListenPacket(Context, std::string_view network, std::string_view address) const {
  auto resolved = preResolve(network, address);
  if (!resolved) return resolved.error();
  auto ap = ParseListenAddr(*resolved);
  if (!ap) return ap.error();
  // Passing false leaves out fast open and multipath TCP, which apply only to streams; the routing
  // mark is still set.
  return ListenUDP(BindFor(network, *ap), InboundOptions(routeMark_, false));
}

void ApplyAcceptedKeepAlive(const ConnPtr& conn) {
  // A null connection or one that is not a TCPConn itself, such as a wrapper around one, is left
  // alone, since there is no native handle to set options on.
  auto* tcp = dynamic_cast<TCPConn*>(conn.get());
  if (!tcp) return;
  component::keepalive::KeepAliveSettings s;
  component::keepalive::SetNetListenConfig(s);
  (void)component::keepalive::Apply(tcp->NativeHandle(), s);
}

}  // namespace engine::listener::inbound
