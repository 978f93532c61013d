#include "core/engine/listener/manager/manager.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/listener/redir/redir.h"
#include "core/engine/listener/socks/socks.h"
#include "core/engine/listener/tproxy/tproxy.h"
#include "core/engine/listener/tunnel/tunnel.h"
#include "core/engine/log/log.h"

namespace engine::listener::manager {

namespace {

// A running listener with the address text it was created on (its raw address), which the
// keep test compares byte for byte.
template <class L>
struct Slot {
  std::shared_ptr<L> l;
  std::string raw;
  explicit operator bool() const { return l != nullptr; }
  bool RunsAt(const std::string& addr) const { return l && raw == addr; }
  void Close() {
    if (l) (void)std::exchange(l, nullptr)->Close();
    raw.clear();
  }
};

// A legacy server with the settings text it was started with.
struct ServerSlot {
  std::shared_ptr<config::MultiAddrListener> l;
  std::string settings;  // JSON of the record it holds
  void Close() {
    if (l) (void)std::exchange(l, nullptr)->Close();
    settings.clear();
  }
};

// One fixed-target tunnel as the patch compares them. Kept as four texts rather than the
// joined registry key, which a "/" in a name would make ambiguous.
struct AddrProxy {
  std::string network, addr, target, proxy;
  auto Tie() const { return std::tie(network, addr, target, proxy); }
  friend bool operator==(const AddrProxy& a, const AddrProxy& b) { return a.Tie() == b.Tie(); }
  friend bool operator<(const AddrProxy& a, const AddrProxy& b) { return a.Tie() < b.Tie(); }
};
using TunnelKey = std::tuple<std::string, std::string, std::string>;  // address, target, proxy

struct State {
  std::atomic<bool> allowLan{false};
  std::mutex bindMu;  // the bind address is set from the REST patch too
  std::string bindAddress = "*";

  AsyncMutex httpMu, socksMu, redirMu, tproxyMu, mixedMu, ssMu, vmessMu, tuicMu, tunMu, tunnelsMu, namedMu;

  Slot<http::Listener> http;
  Slot<http::Listener> socks;
  Slot<socks::UDPListener> socksUDP;
  Slot<redir::Listener> redir;
  Slot<tproxy::UDPListener> redirUDP;
  Slot<tproxy::Listener> tproxy;
  Slot<tproxy::UDPListener> tproxyUDP;
  Slot<http::Listener> mixed;
  Slot<socks::UDPListener> mixedUDP;
  ServerSlot shadowsocks;
  ServerSlot vmess;
  ServerSlot tuic;
  config::TuicServer tuicRunning;  // the record the running TUIC server holds
  kinds::TunListenerPtr tun;

  config::Tun lastTunSettings;
  config::TuicServer lastTuicSettings;

  std::map<TunnelKey, std::shared_ptr<tunnel::Listener>> tcpTunnels;
  std::map<TunnelKey, std::shared_ptr<tunnel::PacketConn>> udpTunnels;
  std::map<std::string, std::shared_ptr<InboundListener>> named;

  State() { lastTunSettings.Enable = false; }
};

// Never destroyed: listeners still registered at exit must not be closed by a static
// destructor after the loop has gone.
State& S() {
  static State* s = new State;
  return *s;
}

std::string ErrText(const Error& e) { return e.Message(); }

// The port of a bound address, 0 when it does not split or convert.
int PortOf(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return 0;
  int port = 0;
  for (char c : hp->second) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

std::string CurrentAddr(int port) { return genAddr(BindAddress(), port, AllowLan()); }

// Without LAN access a server the configuration names listens on this computer only, at
// the port it asked for; an address that does not split is left to fail as it is.
std::string LocalUnlessLan(const std::string& listen) {
  if (AllowLan() || listen.empty()) return listen;
  auto hp = SplitHostPort(listen);
  if (!hp || hp->first == "localhost") return listen;
  if (auto ip = IP::Parse(hp->first); ip && ip->IsLoopback()) return listen;
  return "127.0.0.1:" + hp->second;
}

}  // namespace

void Ports::WriteJSON(common::structure::JSONWriter& w) const {
  w.BeginObject();
  w.Key("port");
  w.Int(Port);
  w.Key("socks-port");
  w.Int(SocksPort);
  w.Key("redir-port");
  w.Int(RedirPort);
  w.Key("tproxy-port");
  w.Int(TProxyPort);
  w.Key("mixed-port");
  w.Int(MixedPort);
  w.Key("ss-config");
  w.String(ShadowSocksConfig);
  w.Key("vmess-config");
  w.String(VmessConfig);
  w.EndObject();
}

void SetAllowLan(bool allow) { S().allowLan.store(allow); }
void SetBindAddress(std::string host) {
  std::lock_guard lock(S().bindMu);
  S().bindAddress = std::move(host);
}
bool AllowLan() { return S().allowLan.load(); }
std::string BindAddress() {
  std::lock_guard lock(S().bindMu);
  return S().bindAddress;
}

std::string genAddr(std::string_view host, int port, bool allowLan) {
  if (!allowLan) return Sprintf("127.0.0.1:%d", port);
  if (host == "*") return Sprintf(":%d", port);
  return Sprintf("%s:%d", host, port);
}

bool portIsZero(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return true;
  return hp->second.empty() || hp->second == "0";
}

// ---- legacy port listeners ----

awaitable<void> ReCreateHTTP(int port, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.httpMu.Lock();
  std::string addr = CurrentAddr(port);
  if (s.http.RunsAt(addr)) co_return;
  s.http.Close();
  if (portIsZero(addr)) co_return;
  auto l = http::New(addr, tunnel);
  if (!l) {
    log::Errorln("Start HTTP server error: %s", ErrText(l.error()));
    co_return;
  }
  s.http = {*l, addr};
  log::Infoln("HTTP proxy listening at: %s", (*l)->Address());
}

namespace {

using StreamMake = Result<http::ListenerPtr> (*)(std::string, TunnelPtr, inbound::Additions);

Result<http::ListenerPtr> NewSocksStream(std::string a, TunnelPtr t, inbound::Additions x) {
  return socks::New(std::move(a), std::move(t), std::move(x));
}
Result<http::ListenerPtr> NewMixedStream(std::string a, TunnelPtr t, inbound::Additions x) {
  return mixed::New(std::move(a), std::move(t), std::move(x));
}

// SOCKS and mixed: a stream listener with a SOCKS UDP relay on the same address, recorded
// only when both started.
void ReCreatePair(int port, TunnelPtr tunnel, Slot<http::Listener>& stream, Slot<socks::UDPListener>& udp,
                  StreamMake make, const char* okLine, const char* failLine) {
  std::string addr = CurrentAddr(port);
  bool keepStream = stream.RunsAt(addr), keepUDP = udp.RunsAt(addr);
  if (keepStream && keepUDP) return;
  if (!keepStream) stream.Close();
  if (!keepUDP) udp.Close();
  if (portIsZero(addr)) return;
  Slot<http::Listener> newStream = stream;
  if (!keepStream) {
    auto l = make(addr, tunnel, {});
    if (!l) {
      udp.Close();
      log::Errorln(failLine, ErrText(l.error()));
      return;
    }
    newStream = {*l, addr};
  }
  Slot<socks::UDPListener> newUDP = udp;
  if (!keepUDP) {
    auto u = socks::NewUDP(addr, tunnel);
    if (!u) {
      newStream.Close();
      stream = {};
      log::Errorln(failLine, ErrText(u.error()));
      return;
    }
    newUDP = {*u, addr};
  }
  stream = newStream;
  udp = newUDP;
  log::Infoln(okLine, stream.l->Address());
}

// Redirect and TPROXY: the stream listener decides; a UDP side that fails leaves the stream
// listener recorded alone with a warning.
template <class L, class U, class MakeL, class MakeU>
void ReCreateTransparent(int port, TunnelPtr tunnel, Slot<L>& stream, Slot<U>& udp, MakeL makeStream, MakeU makeUDP,
                         const char* okLine, const char* failLine, const char* udpWarn) {
  std::string addr = CurrentAddr(port);
  if (stream.RunsAt(addr)) return;
  stream.Close();
  if (!udp.RunsAt(addr)) udp.Close();
  if (portIsZero(addr)) return;
  auto l = makeStream(addr, tunnel);
  if (!l) {
    log::Errorln(failLine, ErrText(l.error()));
    return;
  }
  stream = {*l, addr};
  if (!udp) {
    auto u = makeUDP(addr, tunnel);
    if (!u) {
      log::Warnln(udpWarn, ErrText(u.error()));
    } else {
      udp = {*u, addr};
    }
  }
  log::Infoln(okLine, stream.l->Address());
}

}  // namespace

awaitable<void> ReCreateSocks(int port, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.socksMu.Lock();
  ReCreatePair(port, std::move(tunnel), s.socks, s.socksUDP, NewSocksStream, "SOCKS proxy listening at: %s",
               "Start SOCKS server error: %s");
}

awaitable<void> ReCreateMixed(int port, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.mixedMu.Lock();
  ReCreatePair(port, std::move(tunnel), s.mixed, s.mixedUDP, NewMixedStream,
               "Mixed(http+socks) proxy listening at: %s", "Start Mixed(http+socks) server error: %s");
}

awaitable<void> ReCreateRedir(int port, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.redirMu.Lock();
  auto makeStream = [](const std::string& a, TunnelPtr t) { return redir::New(a, std::move(t)); };
  auto makeUDP = [](const std::string& a, TunnelPtr t) { return tproxy::NewUDP(a, std::move(t)); };
  ReCreateTransparent(port, std::move(tunnel), s.redir, s.redirUDP, makeStream, makeUDP,
                      "Redirect proxy listening at: %s", "Start Redir server error: %s",
                      "Failed to start Redir UDP Listener: %s");
}

awaitable<void> ReCreateTProxy(int port, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.tproxyMu.Lock();
  auto makeStream = [](const std::string& a, TunnelPtr t) { return tproxy::New(a, std::move(t)); };
  auto makeUDP = [](const std::string& a, TunnelPtr t) { return tproxy::NewUDP(a, std::move(t)); };
  ReCreateTransparent(port, std::move(tunnel), s.tproxy, s.tproxyUDP, makeStream, makeUDP,
                      "TProxy server listening at: %s", "Start TProxy server error: %s",
                      "Failed to start TProxy UDP Listener: %s");
}

// ---- legacy protocol servers ----

namespace {
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
      return Errorf("invalid URL escape %q", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}
}  // namespace

Result<URLParts> ParseServerURL(std::string_view text) {
  URLParts out;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return out;  // a bare path: no host, no user
  std::string_view scheme = text.substr(0, colon);
  bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme_ok = false;
  }
  if (colon == 0) return Errorf("parse %q: missing protocol scheme", std::string(text));
  if (!scheme_ok) {
    if (scheme.find('/') != std::string_view::npos) return out;
    return Errorf("parse %q: first path segment in URL cannot contain colon", std::string(text));
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return out;  // opaque: no authority
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    size_t c = info.find(':');
    auto user = Unescape(info.substr(0, c));
    if (!user) return Errorf("parse %q: %w", std::string(text), user.error());
    out.user = *user;
    if (c != std::string_view::npos) {
      auto pass = Unescape(info.substr(c + 1));
      if (!pass) return Errorf("parse %q: %w", std::string(text), pass.error());
      out.password = *pass;
    }
  }
  // A port must be digits.
  size_t close = host.rfind(']');
  size_t pc = host.rfind(':');
  if (pc != std::string_view::npos && (close == std::string_view::npos || pc > close)) {
    for (char c : host.substr(pc + 1)) {
      if (c < '0' || c > '9')
        return Errorf("parse %q: invalid port %q after host", std::string(text), std::string(host.substr(pc)));
    }
  }
  out.host = std::string(host);
  return out;
}

awaitable<void> ReCreateShadowSocks(std::string url, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.ssMu.Lock();
  config::ShadowsocksServer rec;
  if (auto parts = ParseServerURL(url)) {
    rec.Enable = !url.empty();
    rec.Listen = LocalUnlessLan(parts->host);
    rec.Password = parts->password;
    rec.Cipher = parts->user;
    rec.Udp = true;
  }
  if (s.shadowsocks.l) {
    if (s.shadowsocks.l->Config() == rec.String()) co_return;
    s.shadowsocks.Close();
  }
  if (!rec.Enable) co_return;
  auto srv = kinds::NewShadowsocksServer(inbound::ListenConfig(), rec, tunnel, {});
  if (!srv) {
    log::Errorln("Start ShadowSocks server error: %s", ErrText(srv.error()));
    co_return;
  }
  s.shadowsocks = {*srv, rec.String()};
  for (const auto& a : (*srv)->AddrList()) log::Infoln("ShadowSocks proxy listening at: %s", a);
}

awaitable<void> ReCreateVmess(std::string url, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.vmessMu.Lock();
  config::VmessServer rec;
  if (auto parts = ParseServerURL(url)) {
    rec.Enable = !url.empty();
    rec.Listen = LocalUnlessLan(parts->host);
    rec.Users = {config::VmessUser{parts->user, parts->password, 1}};
  }
  std::string text = rec.String();
  if (s.vmess.l) {
    if (s.vmess.settings == text) co_return;
    s.vmess.Close();
  }
  if (!rec.Enable) co_return;
  auto srv = kinds::NewVmessServer(inbound::ListenConfig(), rec, tunnel, {});
  if (!srv) {
    log::Errorln("Start Vmess server error: %s", ErrText(srv.error()));
    co_return;
  }
  s.vmess = {*srv, text};
  for (const auto& a : (*srv)->AddrList()) log::Infoln("Vmess proxy listening at: %s", a);
}

awaitable<void> ReCreateTuic(config::TuicServer settings, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.tuicMu.Lock();
  s.lastTuicSettings = settings;
  settings.Listen = LocalUnlessLan(settings.Listen);
  std::string text = settings.String();
  if (s.tuic.l) {
    if (s.tuic.settings == text) co_return;
    s.tuic.Close();
    s.tuicRunning = {};
  }
  if (!settings.Enable) co_return;
  auto srv = kinds::NewTuicServer(inbound::ListenConfig(), settings, tunnel, {});
  if (!srv) {
    log::Errorln("Start Tuic server error: %s", ErrText(srv.error()));
    co_return;
  }
  s.tuic = {*srv, text};
  s.tuicRunning = settings;
  for (const auto& a : (*srv)->AddrList()) log::Infoln("Tuic proxy listening at: %s", a);
}

// ---- TUN ----

awaitable<void> ReCreateTun(config::Tun settings, TunnelPtr tunnel) {
  settings.Sort();
  auto& s = S();
  auto guard = co_await s.tunMu.Lock();
  if (s.tun && settings.Equal(s.lastTunSettings)) {
    s.tun->OnReload();
    s.lastTunSettings = settings;
    co_return;
  }
  if (s.tun) (void)std::exchange(s.tun, nullptr)->Close();
  if (settings.Enable) {
    auto l = kinds::NewTunListener(settings, tunnel, {});
    if (!l) {
      log::Errorln("Start TUN listening error: %s", ErrText(l.error()));
      settings.Enable = false;
    } else {
      s.tun = *l;
      log::Infoln("[TUN] Tun adapter listening at: %s", s.tun->Address());
    }
  }
  s.lastTunSettings = settings;
}

// ---- fixed-target tunnels ----

awaitable<void> PatchTunnel(std::vector<config::Tunnel> tunnels, TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.tunnelsMu.Lock();
  std::set<AddrProxy> running;
  for (const auto& [k, l] : s.tcpTunnels) running.insert({"tcp", std::get<0>(k), std::get<1>(k), std::get<2>(k)});
  for (const auto& [k, l] : s.udpTunnels) running.insert({"udp", std::get<0>(k), std::get<1>(k), std::get<2>(k)});

  // Every network other than "tcp" is served as UDP, so it is compared as "udp"; an item
  // configured twice is one tunnel (a second start would fail on the taken port, or on port
  // 0 overwrite the first in the registry and leak it).
  std::vector<AddrProxy> configured;
  std::set<AddrProxy> seen;
  for (const auto& t : tunnels) {
    for (const auto& n : t.Network) {
      AddrProxy item{n == "tcp" ? "tcp" : "udp", t.Address, t.Target, t.Proxy};
      if (seen.insert(item).second) configured.push_back(std::move(item));
    }
  }

  for (const auto& item : running) {
    if (seen.count(item)) continue;
    TunnelKey key{item.addr, item.target, item.proxy};
    if (item.network == "tcp") {
      if (auto it = s.tcpTunnels.find(key); it != s.tcpTunnels.end()) {
        (void)it->second->Close();
        s.tcpTunnels.erase(it);
      }
    } else if (auto it = s.udpTunnels.find(key); it != s.udpTunnels.end()) {
      (void)it->second->Close();
      s.udpTunnels.erase(it);
    }
  }

  for (const auto& item : configured) {
    if (running.count(item)) continue;
    TunnelKey key{item.addr, item.target, item.proxy};
    if (item.network == "tcp") {
      auto l = tunnel::New(item.addr, item.target, item.proxy, inbound::ListenConfig(), tunnel);
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", item.target, ErrText(l.error()));
        continue;
      }
      s.tcpTunnels[key] = *l;
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", item.target, item.proxy, (*l)->Address());
    } else {
      auto l = tunnel::NewUDP(item.addr, item.target, item.proxy, inbound::ListenConfig(), tunnel);
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", item.target, ErrText(l.error()));
        continue;
      }
      s.udpTunnels[key] = *l;
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", item.target, item.proxy, (*l)->Address());
    }
  }
}

// ---- named listeners ----

awaitable<void> PatchInboundListeners(std::map<std::string, std::shared_ptr<InboundListener>> listeners,
                                      TunnelPtr tunnel, bool dropOld) {
  auto& s = S();
  auto guard = co_await s.namedMu.Lock();
  for (const auto& [name, next] : listeners) {
    if (!next) continue;
    if (auto it = s.named.find(name); it != s.named.end()) {
      auto oldConfig = it->second->Config();
      auto newConfig = next->Config();
      if (oldConfig && newConfig && oldConfig->Equal(*newConfig)) continue;
      (void)it->second->Close();
      s.named.erase(it);
    }
    if (auto r = next->Listen(tunnel); !r) {
      log::Errorln("Listener %s listen err: %s", name, ErrText(r.error()));
      // What it opened before the failure is closed here, so its ports are free for the
      // next attempt.
      (void)next->Close();
      continue;
    }
    s.named[name] = next;
  }
  if (!dropOld) co_return;
  for (auto it = s.named.begin(); it != s.named.end();) {
    if (listeners.count(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = s.named.erase(it);
  }
}

// ---- snapshots ----

awaitable<Ports> GetPorts() {
  auto& s = S();
  Ports p;
  {
    auto g = co_await s.httpMu.Lock();
    if (s.http) p.Port = PortOf(s.http.l->Address());
  }
  {
    auto g = co_await s.socksMu.Lock();
    if (s.socks) p.SocksPort = PortOf(s.socks.l->Address());
  }
  {
    auto g = co_await s.redirMu.Lock();
    if (s.redir) p.RedirPort = PortOf(s.redir.l->Address());
  }
  {
    auto g = co_await s.tproxyMu.Lock();
    if (s.tproxy) p.TProxyPort = PortOf(s.tproxy.l->Address());
  }
  {
    auto g = co_await s.mixedMu.Lock();
    if (s.mixed) p.MixedPort = PortOf(s.mixed.l->Address());
  }
  {
    auto g = co_await s.ssMu.Lock();
    if (s.shadowsocks.l) p.ShadowSocksConfig = config::WithoutCredentials(s.shadowsocks.l->Config());
  }
  {
    auto g = co_await s.vmessMu.Lock();
    if (s.vmess.l) p.VmessConfig = config::WithoutCredentials(s.vmess.settings);
  }
  co_return p;
}

awaitable<config::Tun> GetTunConf() {
  auto& s = S();
  auto g = co_await s.tunMu.Lock();
  if (s.tun) co_return s.tun->Config();
  co_return s.lastTunSettings;
}

awaitable<config::TuicServer> GetTuicConf() {
  auto& s = S();
  auto g = co_await s.tuicMu.Lock();
  if (s.tuic.l) co_return s.tuicRunning;
  co_return config::TuicServer{};
}

awaitable<config::Tun> LastTunConf() {
  auto& s = S();
  auto g = co_await s.tunMu.Lock();
  co_return s.lastTunSettings;
}

awaitable<config::TuicServer> LastTuicConf() {
  auto& s = S();
  auto g = co_await s.tuicMu.Lock();
  co_return s.lastTuicSettings;
}

awaitable<void> StopListener() {
  auto& s = S();
  {
    auto g = co_await s.socksMu.Lock();
    s.socks.Close();
    s.socksUDP.Close();
  }
  {
    auto g = co_await s.httpMu.Lock();
    s.http.Close();
  }
  {
    auto g = co_await s.redirMu.Lock();
    s.redir.Close();
    s.redirUDP.Close();
  }
  {
    auto g = co_await s.tproxyMu.Lock();
    s.tproxy.Close();
    s.tproxyUDP.Close();
  }
  {
    auto g = co_await s.mixedMu.Lock();
    s.mixed.Close();
    s.mixedUDP.Close();
  }
  {
    auto g = co_await s.tunMu.Lock();
    if (s.tun) (void)std::exchange(s.tun, nullptr)->Close();
  }
  {
    auto g = co_await s.ssMu.Lock();
    s.shadowsocks.Close();
  }
  {
    auto g = co_await s.vmessMu.Lock();
    s.vmess.Close();
  }
  {
    auto g = co_await s.tuicMu.Lock();
    s.tuic.Close();
    s.tuicRunning = {};
  }
}

awaitable<void> Cleanup() {
  auto& s = S();
  auto g = co_await s.tunMu.Lock();
  if (s.tun) (void)std::exchange(s.tun, nullptr)->Close();
}

awaitable<std::vector<std::string>> NamedListeners() {
  auto& s = S();
  auto g = co_await s.namedMu.Lock();
  std::vector<std::string> out;
  for (const auto& [name, l] : s.named) out.push_back(name);
  co_return out;
}

awaitable<std::vector<config::Tunnel>> RunningTunnels() {
  auto& s = S();
  auto g = co_await s.tunnelsMu.Lock();
  std::vector<config::Tunnel> out;
  for (const auto& [k, l] : s.tcpTunnels) out.push_back({{"tcp"}, std::get<0>(k), std::get<1>(k), std::get<2>(k)});
  for (const auto& [k, l] : s.udpTunnels) out.push_back({{"udp"}, std::get<0>(k), std::get<1>(k), std::get<2>(k)});
  co_return out;
}

}  // namespace engine::listener::manager
