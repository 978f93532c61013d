/*
 * Builds a WireGuard outbound from decoded options and brings its tunnel up on first use.
 * Construction validates settings, turns base64 keys into hex and creates the bind, IP stack and
 * device, but leaves endpoint names and the device's configuration for later. Then init generates
 * the configuration text, applies it and starts the tunnel under a mutex, and afterwards
 * re-resolves endpoints at the configured interval. Setup and refresh share genIpcConf and
 * serverAddrMap, which remembers the address last used for an endpoint so that a refresh emits
 * just the changed ones.
 */
#include "core/engine/adapter/outbound/wireguard.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/component/slowdown/slowdown.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;
namespace wg = transport::wireguard;

// The pointer argument is unnamed and unused; its type picks the overload. The table is a
// function-local static, so it is built once and the returned reference stays valid.
const Table<WireGuardPeerOption>& StructureFields(const WireGuardPeerOption*) {
  static const Table<WireGuardPeerOption> t{"outbound.WireGuardPeerOption",
                                            "proxy",
                                            {
                                                F("server,omitempty", &WireGuardPeerOption::Server),
                                                F("port,omitempty", &WireGuardPeerOption::Port),
                                                F("public-key,omitempty", &WireGuardPeerOption::PublicKey),
                                                F("pre-shared-key,omitempty", &WireGuardPeerOption::PreSharedKey),
                                                F("reserved,omitempty", &WireGuardPeerOption::Reserved),
                                                F("allowed-ips,omitempty", &WireGuardPeerOption::AllowedIPs),
                                            }};
  return t;
}

const Table<AmneziaWGOption>& StructureFields(const AmneziaWGOption*) {
  using A = AmneziaWGOption;
  // These are the setting names as written in YAML, with hyphens. genIpcConf has its own
  // underscore names for the device, so a new option needs an entry in both places.
  static const Table<A> t{"outbound.AmneziaWGOption",
                          "proxy",
                          {
                              F("version,omitempty", &A::Version),
                              F("jc,omitempty", &A::JC),
                              F("jmin,omitempty", &A::JMin),
                              F("jmax,omitempty", &A::JMax),
                              F("s1,omitempty", &A::S1),
                              F("s2,omitempty", &A::S2),
                              F("s3,omitempty", &A::S3),
                              F("s4,omitempty", &A::S4),
                              F("h1,omitempty", &A::H1),
                              F("h2,omitempty", &A::H2),
                              F("h3,omitempty", &A::H3),
                              F("h4,omitempty", &A::H4),
                              F("i1,omitempty", &A::I1),
                              F("i2,omitempty", &A::I2),
                              F("i3,omitempty", &A::I3),
                              F("i4,omitempty", &A::I4),
                              F("i5,omitempty", &A::I5),
                              F("j1,omitempty", &A::J1),
                              F("j2,omitempty", &A::J2),
                              F("j3,omitempty", &A::J3),
                              F("itime,omitempty", &A::ITime),
                              F("header-protection-key,omitempty", &A::HeaderProtectionKey),
                              F("content-padding-addition,omitempty", &A::ContentPaddingAddition),
                              F("rekey-after-time,omitempty", &A::RekeyAfterTime),
                              F("rekey-timeout,omitempty", &A::RekeyTimeout),
                              F("reject-after-time,omitempty", &A::RejectAfterTime),
                              F("keepalive-timeout,omitempty", &A::KeepaliveTimeout),
                              F("max-handshake-attempts,omitempty", &A::MaxHandshakeAttempts),
                              F("random-trailers,omitempty", &A::RandomTrailers),
                              F("disable-cookies,omitempty", &A::DisableCookies),
                          }};
  return t;
}

const Table<WireGuardOption>& StructureFields(const WireGuardOption*) {
  using W = WireGuardOption;
  // The two embedded structs share the level of the proxy's own keys. That lets a single peer be
  // written inline with server, port and public-key, while several go into the peers list.
  static const Table<W> t{"outbound.WireGuardOption",
                          "proxy",
                          {
                              Embedded(&W::basic, "BasicOption"),
                              Embedded(&W::peer, "WireGuardPeerOption"),
                              F("name", &W::Name),
                              F("ip,omitempty", &W::Ip),
                              F("ipv6,omitempty", &W::Ipv6),
                              F("private-key", &W::PrivateKey),
                              F("workers,omitempty", &W::Workers),
                              F("mtu,omitempty", &W::MTU),
                              F("udp,omitempty", &W::UDP),
                              F("persistent-keepalive,omitempty", &W::PersistentKeepalive),
                              F("ip-stack,omitempty", &W::IPStack),
                              F("amnezia-wg-option,omitempty", &W::AmneziaWG),
                              F("peers,omitempty", &W::Peers),
                              F("remote-dns-resolve,omitempty", &W::RemoteDnsResolve),
                              F("dns,omitempty", &W::Dns),
                              F("refresh-server-ip-interval,omitempty", &W::RefreshServerIPInterval),
                          }};
  return t;
}

Result<std::vector<Prefix>> WireGuardOption::Prefixes() const {
  std::vector<Prefix> out;
  auto one = [&](std::string text, const char* all_bits, const char* what) -> Result<void> {
    if (text.find('/') == std::string::npos) text += all_bits;
    auto p = Prefix::Parse(text);
    // Quotes the text after the length was added, so a bad bare address shows up with its "/32" or
    // "/128".
    if (!p) return Wrap(Errorf("netip.ParsePrefix(%q): invalid prefix", text), what);
    out.push_back(*p);
    return Ok();
  };
  if (!Ip.empty()) {
    if (auto r = one(Ip, "/32", "ip address parse error"); !r) return r.error();
  }
  if (!Ipv6.empty()) {
    if (auto r = one(Ipv6, "/128", "ipv6 address parse error"); !r) return r.error();
  }
  if (out.empty()) return NewError("missing local address");
  return out;
}

void wgSingErrorHandler::NewError(Context, Error err) const {
  // Closed and cancelled connections are part of normal shutdown, so they go to the debug log and
  // leave the error log for real faults.
  if (IsClosed(err) || Is(err, ErrNetClosing) || IsCanceled(err)) {
    log::Debugln("[WG](%s) connection closed: %s", name, err.Message());
    return;
  }
  log::Errorln("[WG](%s) %s", name, err.Message());
}

namespace {

// Two lowercase digits per byte, high half first: 0xAB gives d[10] and d[11], "ab".
std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Settings hold keys in base64, as WireGuard's own config files do, while the device's
// configuration text takes them in hex.
Result<std::string> KeyHex(const std::string& b64) {
  auto b = common::encoding::base64::StdEncoding.DecodeString(b64);
  if (!b) return b.error();
  return Hex(*b);
}

// A length other than 3 gives three zero bytes, which is also the result when the option is
// absent. NewWireGuard rejects other lengths with an error.
wg::Reserved ReservedOf(const std::vector<uint8_t>& r) {
  wg::Reserved out{};
  if (r.size() == 3) out = {r[0], r[1], r[2]};
  return out;
}

}  // namespace

// Takes the options by value because it rewrites the keys in place, base64 to hex, and then moves
// them into the adapter. From then on the stored keys are hex and must not be decoded again.
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption o) {
  const auto& b = o.basic;
  Base base(o.Name, JoinHostPort(o.peer.Server, std::to_string(o.peer.Port)), AdapterType::WireGuard, b.ProviderName,
            o.UDP, false, b.TFO, b.MPTCP, b.Interface, b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  // The bind dials through this wrapper, while the base keeps the plain dialer.
  auto slow = std::make_shared<component::proxydialer::SlowDownDialer>(base.dialer, component::slowdown::New());
  if (!o.peer.Reserved.empty() && o.peer.Reserved.size() != 3)
    return Errorf("invalid reserved value, required 3 bytes, got %d", int(o.peer.Reserved.size()));
  auto w = std::make_shared<WireGuard>(std::move(base), b.DialerProxy);
  AddrPort connect_ip;
  // With no list or a list of one there is a single endpoint, and a listed peer takes precedence
  // over the inline one. With two or more, connectHost stays empty and the peers are resolved one
  // by one in genIpcConf.
  if (o.Peers.size() < 2) {
    const WireGuardPeerOption& p = o.Peers.empty() ? o.peer : o.Peers[0];
    w->connectHost = p.Server;
    w->connectPort = uint16_t(p.Port);
    if (auto ip = IP::Parse(p.Server)) connect_ip = AddrPort(ip->Unmap(), uint16_t(p.Port));
  }
  // The callbacks below hold their own copy of the name, since they outlive this function and the
  // options are moved away at its end.
  const std::string name = o.Name;
  w->bind = std::make_shared<wg::ClientBind>(slow, o.Peers.size() < 2, connect_ip, ReservedOf(o.peer.Reserved),
                                             [name](Error e) { wgSingErrorHandler{name}.NewError(Context(), e); });
  auto prefixes = o.Prefixes();
  if (!prefixes) return prefixes.error();
  w->localPrefixes = *prefixes;
  auto priv = KeyHex(o.PrivateKey);
  if (!priv) return Wrap(priv.error(), "decode private key");
  o.PrivateKey = *priv;
  // A non-empty list replaces the inline peer completely: the inline public key isn't decoded then
  // and may be missing.
  if (!o.Peers.empty()) {
    for (size_t i = 0; i < o.Peers.size(); ++i) {
      auto& p = o.Peers[i];
      auto pub = KeyHex(p.PublicKey);
      if (!pub) return Wrap(pub.error(), "decode public key for peer %d", int(i));
      p.PublicKey = *pub;
      if (!p.PreSharedKey.empty()) {
        auto psk = KeyHex(p.PreSharedKey);
        if (!psk) return Wrap(psk.error(), "decode pre shared key for peer %d", int(i));
        p.PreSharedKey = *psk;
      }
      // Listed peers must say which addresses they route. The inline peer has no such check,
      // because genIpcConf derives its routes from the local addresses.
      if (p.AllowedIPs.empty()) return Errorf("missing allowed_ips for peer %d", int(i));
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Errorf("invalid reserved value for peer %d, required 3 bytes, got %d", int(i), int(p.Reserved.size()));
    }
  } else {
    auto pub = KeyHex(o.peer.PublicKey);
    if (!pub) return Wrap(pub.error(), "decode peer public key");
    o.peer.PublicKey = *pub;
    if (!o.peer.PreSharedKey.empty()) {
      auto psk = KeyHex(o.peer.PreSharedKey);
      if (!psk) return Wrap(psk.error(), "decode pre shared key");
      o.peer.PreSharedKey = *psk;
    }
  }
  // This key is base64 in the settings too, and is converted before the options are stored.
  if (o.AmneziaWG && !o.AmneziaWG->HeaderProtectionKey.empty()) {
    auto k = KeyHex(o.AmneziaWG->HeaderProtectionKey);
    if (!k) return Wrap(k.error(), "decode header protection key");
    o.AmneziaWG->HeaderProtectionKey = *k;
  }
  if (auto v = o.IPStack.validate(); !v) return v.error();
  // An MTU of zero or below falls back to 1408.
  auto stack = ipstack::NewIPStack(o.IPStack.Mode, o.IPStack.CongestionController, w->localPrefixes,
                                   o.MTU > 0 ? uint32_t(o.MTU) : 1408);
  if (!stack) return Wrap(stack.error(), "create WireGuard stack");
  auto dev = ipstack::newWireguardDevice(*stack);
  // The stack has no owner yet if the device cannot be made, so it is closed here by hand.
  if (!dev) {
    (void)(*stack)->Close();
    return Wrap(dev.error(), "create WireGuard device");
  }
  w->tunDevice = *dev;
  wg::Flavor flavor = wg::Flavor::WireGuard;
  if (o.AmneziaWG) {
    // AmneziaWG flavors run with the bind's handling of the reserved bytes switched off. Version 3
    // selects the current flavor and any other version the earlier one.
    w->bind->SetReservedProcessing(false);
    flavor = o.AmneziaWG->Version == 3 ? wg::Flavor::AmneziaCurrent : wg::Flavor::Amnezia;
  }
  wg::Logger logger;
  logger.Verbosef = [name](std::string m) { log::Debugln("[WG](%s) %s", name, m); };
  logger.Errorf = [name](std::string m) { log::Errorln("[WG](%s) %s", name, m); };
  // The device exists from here on but has no keys or peers; init0 supplies them. Failures after
  // this line close the adapter, which closes the device.
  w->device = wg::NewDevice(w->tunDevice, w->bind, std::move(logger), o.Workers, flavor);
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    auto servers = dns::NameServerListParser(o.Dns);
    if (!servers) {
      (void)w->Close();
      return servers.error();
    }
    // The adapter owns the resolver, so the resolver gets a weak pointer back; a shared one would
    // form a cycle and neither would be freed.
    w->resolver = NewTunnelResolver(std::weak_ptr<constant::ProxyAdapter>(w), std::move(*servers), w->localPrefixes);
  }
  // Comes last because the lines above still read from o.
  w->option = std::move(o);
  return w;
}

// Covers owners that drop the adapter without closing it; after an explicit Close this does
// nothing.
WireGuard::~WireGuard() { (void)Close(); }

// May be called repeatedly, as the flag makes later calls return at once. The device is null when
// construction failed early, hence the check.
Result<void> WireGuard::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (device) (void)device->Close();
  return Ok();
}

// Needs the device, so it may be called once NewWireGuard has succeeded.
Result<void> WireGuard::IpcSet(const std::string& text) { return device->IpcSet(text); }

// A literal IP skips the lookup. A name is resolved with the proxy's IP version preference, and
// both ways give an unmapped address, so comparing against serverAddrMap is reliable.
awaitable<Result<AddrPort>> WireGuard::resolve(Context ctx, std::string host, uint16_t port) {
  if (auto ip = IP::Parse(host)) co_return AddrPort(ip->Unmap(), port);
  auto a = co_await ResolveUDPAddr(std::move(ctx), JoinHostPort(host, std::to_string(port)), base_.Prefer());
  if (!a) co_return a.error();
  co_return AddrPort(a->Addr().Unmap(), a->Port());
}

// Produces the text that IpcSet takes, one key=value per line. The full form holds the private
// key, AmneziaWG settings and all peers; with updateOnly it holds just peers whose address
// changed, and is empty when none did. Besides the text it updates serverAddrMap and the bind's
// addresses. If a name does not resolve, the whole text is given up and the error returned.
awaitable<Result<std::string>> WireGuard::genIpcConf(Context ctx, bool updateOnly) {
  // Keeps the adapter alive while the coroutine is suspended in a lookup, even if its last outside
  // owner lets go.
  auto self = shared_from_this();
  std::string out;
  // line("jc", "4") appends "jc=4" and a newline.
  auto line = [&out](std::string_view k, std::string_view v) {
    out += k;
    out += '=';
    out += v;
    out += '\n';
  };
  // Device-wide settings go before the first public_key, since the lines after one belong to that
  // peer.
  if (!updateOnly) {
    line("private_key", option.PrivateKey);
    if (option.AmneziaWG) {
      const auto& a = *option.AmneziaWG;
      // Zero and empty text mean "not set", so the line is left out and the device keeps its
      // default.
      auto num = [&](std::string_view k, int64_t v) {
        if (v != 0) line(k, std::to_string(v));
      };
      auto txt = [&](std::string_view k, const std::string& v) {
        if (!v.empty()) line(k, v);
      };
      num("jc", a.JC);
      num("jmin", a.JMin);
      num("jmax", a.JMax);
      num("s1", a.S1);
      num("s2", a.S2);
      num("s3", a.S3);
      num("s4", a.S4);
      txt("h1", a.H1);
      txt("h2", a.H2);
      txt("h3", a.H3);
      txt("h4", a.H4);
      txt("i1", a.I1);
      txt("i2", a.I2);
      txt("i3", a.I3);
      txt("i4", a.I4);
      txt("i5", a.I5);
      txt("j1", a.J1);
      txt("j2", a.J2);
      txt("j3", a.J3);
      num("itime", a.ITime);
      txt("header_protection_key", a.HeaderProtectionKey);
      txt("content_padding_addition", a.ContentPaddingAddition);
      txt("rekey_after_time", a.RekeyAfterTime);
      txt("rekey_timeout", a.RekeyTimeout);
      txt("reject_after_time", a.RejectAfterTime);
      txt("keepalive_timeout", a.KeepaliveTimeout);
      txt("max_handshake_attempts", a.MaxHandshakeAttempts);
      line("random_trailers", "1");
      line("disable_cookies", "1");
    }
  }
  // An interval of 0 becomes an empty string, which leaves the keepalive line out below.
  const std::string keepalive = option.PersistentKeepalive != 0 ? std::to_string(option.PersistentKeepalive) : "";
  if (!option.Peers.empty()) {
    for (size_t i = 0; i < option.Peers.size(); ++i) {
      const auto& p = option.Peers[i];
      auto addr = co_await resolve(ctx, p.Server, uint16_t(p.Port));
      if (!addr) co_return Wrap(addr.error(), "resolve endpoint domain for peer %d", int(i));
      const std::string key = JoinHostPort(p.Server, std::to_string(p.Port));
      if (updateOnly) {
        auto it = serverAddrMap.find(key);
        if (it != serverAddrMap.end() && it->second == *addr) continue;
      }
      serverAddrMap[key] = *addr;
      // With a single peer the bind sends to one fixed address, so it must follow the new one too.
      if (option.Peers.size() == 1) bind->SetConnectAddr(*addr);
      // Has to be the peer's first line: it opens the section that the following lines apply to.
      line("public_key", p.PublicKey);
      if (updateOnly) {
        // The reserved bytes are stored per address, so a peer that moved needs them set again for
        // its new one.
        if (p.Reserved.size() == 3) bind->SetReserved(*addr, ReservedOf(p.Reserved));
        // Tells the device to change an existing peer and not to add one. Keys, routes and
        // keepalive are left out, so they stay as they were.
        line("update_only", "true");
        line("endpoint", addr->String());
        continue;
      }
      line("endpoint", addr->String());
      if (p.Reserved.size() == 3) bind->SetReserved(*addr, ReservedOf(p.Reserved));
      if (!p.PreSharedKey.empty()) line("preshared_key", p.PreSharedKey);
      for (const auto& a : p.AllowedIPs) line("allowed_ip", a);
      if (!keepalive.empty()) line("persistent_keepalive_interval", keepalive);
    }
    co_return out;
  }
  auto addr = co_await resolve(ctx, connectHost, connectPort);
  if (!addr) co_return Wrap(addr.error(), "resolve endpoint domain");
  const std::string key = JoinHostPort(connectHost, std::to_string(connectPort));
  // An unchanged address gives an empty text and leaves the bind alone.
  if (updateOnly) {
    auto it = serverAddrMap.find(key);
    if (it != serverAddrMap.end() && it->second == *addr) co_return out;
  }
  serverAddrMap[key] = *addr;
  bind->SetConnectAddr(*addr);
  line("public_key", option.peer.PublicKey);
  if (updateOnly) {
    line("update_only", "true");
    line("endpoint", addr->String());
    co_return out;
  }
  line("endpoint", addr->String());
  if (!option.peer.PreSharedKey.empty()) line("preshared_key", option.peer.PreSharedKey);
  bool v4 = false, v6 = false;
  for (const auto& p : localPrefixes) {
    v4 = v4 || p.Addr().Is4();
    v6 = v6 || p.Addr().Is6();
  }
  if (v4) line("allowed_ip", "0.0.0.0/0");
  if (v6) line("allowed_ip", "::/0");
  if (!keepalive.empty()) line("persistent_keepalive_interval", keepalive);
  co_return out;
}

// Sets the device up once. The first check avoids the lock when the tunnel is already up; the
// second, under the lock, catches a task that finished the work while this one waited. A stored
// initErr is returned again without another attempt.
awaitable<Result<void>> WireGuard::init0(Context ctx) {
  auto self = shared_from_this();
  if (initOk) co_return Ok();
  // The wait ends with an error if the caller's context ends first.
  auto g = co_await initMutex.Lock(ctx);
  if (!g) co_return g.error();
  if (initOk) co_return Ok();
  if (initErr) co_return initErr;
  // An earlier attempt may have stopped halfway through the peers, so what it recorded is dropped
  // before starting over.
  bind->ClearReserved();
  serverAddrMap.clear();
  // A text that cannot be made yet (a peer name that does not resolve) is tried again by
  // the next operation; what the device refuses is final.
  auto text = co_await genIpcConf(ctx, false);
  if (!text) co_return text.error();
  if (auto r = IpcSet(*text); !r) {
    initErr = Wrap(r.error(), "setup wireguard");
    co_return initErr;
  }
  // Starts the refresh interval here, so the updateServerAddr call that follows the first setup
  // finds nothing due.
  serverAddrTime = Now();
  // Started after the configuration was accepted, so the tunnel does not come up without keys and
  // peers.
  if (auto r = tunDevice->Start(); !r) {
    initErr = r.error();
    co_return initErr;
  }
  // Set last, because other tasks read it without the lock and take it to mean that the tunnel is
  // usable.
  initOk = true;
  co_return Ok();
}

// Resolves the endpoints again when the interval has passed. An interval of 0 turns this off; with
// 60, a call at 60 seconds still returns and a later one refreshes. Failures are logged and not
// returned, so the caller's operation goes on.
awaitable<void> WireGuard::updateServerAddr(Context ctx) {
  auto self = shared_from_this();
  if (option.RefreshServerIPInterval == 0) co_return;
  if (Now() - serverAddrTime <= std::chrono::seconds(option.RefreshServerIPInterval)) co_return;
  // Another task is refreshing: this one goes on without waiting.
  if (!serverAddrMutex.TryLock()) co_return;
  // Takes over the lock gained by TryLock, so the returns below release it.
  AsyncMutex::Guard g(&serverAddrMutex);
  auto text = co_await genIpcConf(ctx, true);
  if (!text) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", Name(), text.error().Message());
    co_return;
  }
  updates_.push_back(*text);
  if (auto r = IpcSet(*text); !r) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", Name(), r.error().Message());
    co_return;
  }
  // Moved forward on success alone; after a failure the next operation tries again without waiting
  // out the interval.
  serverAddrTime = Now();
}

// Has to succeed before the tunnel is used. A closed adapter is refused first, so that no setup
// runs on a closed device, and a setup error ends the call before any refresh.
awaitable<Result<void>> WireGuard::init(Context ctx) {
  auto self = shared_from_this();
  if (closed_) co_return ErrNetClosing;
  if (auto r = co_await init0(ctx); !r) co_return r.error();
  co_await updateServerAddr(ctx);
  co_return Ok();
}

}  // namespace engine::adapter::outbound
