/*
 * Builds a running TUN listener from a settings record and takes it down again. New converts and
 * checks the settings before it opens anything, then starts the monitors, lends the dialer an
 * interface finder, opens the adapter and last starts an IP stack on it. The Listener stores these
 * pieces as they are obtained, so Close can also undo a half-finished build. Device, monitors,
 * stack and clock come from one process-wide Platform cell. The dialer's finder slot and the
 * system DNS blacklist are shared by the process as well, which is why Close gives both back.
 */
#include "core/engine/listener/tun/tun.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/engine/component/iface/iface.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/log/log.h"

namespace engine::listener::tun {
namespace tun_detail {

std::mutex platform_mu;
// A function-local static is built on first use, so the cell holds the default Platform until
// SetPlatform replaces it, whatever the order of static initialisation elsewhere.
Platform& PlatformCell() {
  static Platform p;
  return p;
}

// An unsigned integer of at most `bits` bits: decimal, or with a base prefix (0x, 0o or a
// leading 0, 0b); an underscore may stand between two digits or right after the prefix.
Result<uint64_t> ParseUint(std::string_view s, int bits) {
  auto syntax = [&] { return Errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s)); };
  if (s.empty()) return syntax();
  std::string_view d = s;
  int base = 10;
  bool prefixed = false;
  // A lone "0" is too short for a prefix and stays decimal. "010" loses its leading 0 and is read
  // in base 8, giving 8; "0x10" gives 16.
  if (d.size() >= 2 && d[0] == '0') {
    char c = char(std::tolower(static_cast<unsigned char>(d[1])));
    if (c == 'x') base = 16, d.remove_prefix(2), prefixed = true;
    else if (c == 'o') base = 8, d.remove_prefix(2), prefixed = true;
    else if (c == 'b') base = 2, d.remove_prefix(2), prefixed = true;
    else base = 8, d.remove_prefix(1), prefixed = true;
  }
  // Starts true after a prefix so that an underscore may follow it directly, as in "0x_ff".
  // Without a prefix it starts false, so "_1" is refused.
  bool last_digit = prefixed;
  bool any = false;
  // 128 bits leave room for one more multiply and add on top of the largest 64-bit value, so the
  // overflow test can be made after the arithmetic.
  unsigned __int128 v = 0;
  bool range = false;
  for (size_t i = 0; i < d.size(); ++i) {
    char c = d[i];
    if (c == '_') {
      if (!last_digit) return syntax();
      last_digit = false;
      continue;
    }
    int x;
    if (c >= '0' && c <= '9') x = c - '0';
    else if (c >= 'a' && c <= 'z') x = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') x = c - 'A' + 10;
    else return syntax();
    // Letters up to z were mapped to 10 to 35 above, so this one test turns away both an 8 in
    // octal and a g in hexadecimal.
    if (x >= base) return syntax();
    v = v * base + x;
    // Clamping keeps v from growing without bound on long input. The loop still runs to the end,
    // so a bad character further on is reported as a syntax error rather than a range error.
    if (v > (unsigned __int128)(~uint64_t(0))) range = true, v = ~uint64_t(0);
    last_digit = true;
    any = true;
  }
  // Catches a trailing underscore, as in "1_".
  if (!last_digit) return syntax();
  if (!any && !(prefixed && base == 8 && d.empty())) return syntax();
  // With bits = 16 the limit is 65535, so "65536" is out of range. The shift needs bits to be
  // below 64; the callers here pass 16 and 32.
  if (range || v > ((uint64_t(1) << bits) - 1))
    return Errorf("strconv.ParseUint: parsing %q: value out of range", std::string(s));
  return uint64_t(v);
}

// Appends one range per "start:end" text to the ranges handed in, so entries already there keep
// their place in front. The first bad text ends the parse with an error, and no partial list is
// returned. The split is at the first colon; a second one ends up in the end part, where ParseUint
// refuses it as a non-digit.
template <class T>
Result<std::vector<Range<T>>> ParseRanges(const std::vector<std::string>& texts, std::vector<Range<T>> ranges) {
  for (const auto& t : texts) {
    auto colon = t.find(':');
    if (colon == std::string::npos) return Errorf("missing ':' in range: %s", t);
    if (colon == 0) return Errorf("missing range start: %s", t);
    if (colon + 1 == t.size()) return Errorf("missing range end: %s", t);
    auto start = ParseUint(std::string_view(t).substr(0, colon), 32);
    if (!start) return Wrap(start.error(), "parse range start");
    auto end = ParseUint(std::string_view(t).substr(colon + 1), 32);
    if (!end) return Wrap(end.error(), "parse range end");
    ranges.push_back(Range<T>{T(*start), T(*end)});
  }
  return ranges;
}

std::vector<Prefix> Prefixes(const std::vector<config::PrefixText>& in) {
  std::vector<Prefix> out;
  for (const auto& p : in) out.push_back(p.value);
  return out;
}

void SplitByFamily(const std::vector<Prefix>& all, std::vector<Prefix>& v4, std::vector<Prefix>& v6) {
  for (const auto& p : all) (p.Addr().Is4() ? v4 : v6).push_back(p);
}

// Prefixes separated by spaces inside brackets, "[]" when there are none; used for the listener's
// address text.
std::string ListText(const std::vector<config::PrefixText>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) s += ' ';
    s += l[i].value.String();
  }
  return s + "]";
}

// An unset variable and a value outside this list both count as false, so a mistyped value leaves
// the default behaviour in place.
bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// The address after the prefix's own, within its family.
IP NextIP(const IP& ip) {
  auto b = ip.Bytes();
  std::array<uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  for (size_t i = b.size(); i-- > 0;)
    if (++out[i] != 0) break;
  return IP::FromBytes(std::span<const uint8_t>(out.data(), b.size()));
}

// The process-wide finder over the engine's cached interface list.
class defaultInterfaceFinder {
 public:
  Result<void> Update() {
    // The flush has to come first, or the read below could be answered from the cached list.
    component::iface::FlushCache();
    auto r = component::iface::Interfaces();
    if (!r) return r.error();
    return Ok();
  }
  Result<component::iface::InterfacePtr> ByAddr(const IP& addr) { return component::iface::ResolveInterfaceByAddr(addr); }
};
defaultInterfaceFinder& DefaultFinder() {
  static defaultInterfaceFinder f;
  return f;
}

// Registered with the default interface monitor by New. The interface cache is flushed before the
// resolver's connections are reset, so lookups made for new connections don't start from the old
// table. Both steps also run when the default interface is lost.
void OnDefaultInterfaceChange(std::optional<DefaultInterface> now) {
  if (now) log::Warnln("[TUN] default interface changed by monitor, => %s", now->Name);
  else log::Errorln("[TUN] default interface lost by monitor");
  component::iface::FlushCache();
  component::resolver::ResetConnection();
}

}  // namespace tun_detail

void SetPlatform(Platform p) {
  std::lock_guard lock(tun_detail::platform_mu);
  tun_detail::PlatformCell() = std::move(p);
}
const Platform& CurrentPlatform() { return tun_detail::PlatformCell(); }

// Hands the name back unchanged; New passes the built-in name through it when the settings give no
// device name.
std::string CalculateInterfaceName(std::string_view name) { return std::string(name); }

Result<std::vector<Range16>> parseRange16(const std::vector<std::string>& texts, std::vector<Range16> ranges) {
  return tun_detail::ParseRanges<uint16_t>(texts, std::move(ranges));
}
Result<std::vector<Range32>> parseRange32(const std::vector<std::string>& texts, std::vector<Range32> ranges) {
  return tun_detail::ParseRanges<uint32_t>(texts, std::move(ranges));
}

// The separator's position picks the form: index 2 for colon or hyphen, index 4 for dotted. The
// form then fixes which text lengths are possible, and only 6, 8 or 20 bytes are accepted.
Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  auto invalid = [&] { return Errorf("address %s: invalid MAC address", std::string(s)); };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  // 14 characters is the shortest accepted form, six bytes dotted as in "0011.2233.4455". The
  // check also makes the reads of s[2] and s[4] below valid.
  if (s.size() < 14) return invalid();
  if (s[2] == ':' || s[2] == '-') {
    // Each byte takes two digits and a separator except the last, which has none, hence the +1: 17
    // characters give 18 / 3 = 6 bytes.
    if ((s.size() + 1) % 3 != 0) return invalid();
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0; i < n; ++i) {
      size_t x = i * 3;
      int a = hex(s[x]), b = hex(s[x + 1]);
      if (a < 0 || b < 0) return invalid();
      // Comparing with s[2] makes the whole address use one separator, so colons and hyphens can't
      // be mixed.
      if (i + 1 < n && s[x + 2] != s[2]) return invalid();
      out.push_back(uint8_t(a * 16 + b));
    }
    return out;
  }
  if (s[4] == '.') {
    // Each group of four digits and a dot holds two bytes, and the last group has no dot: 14
    // characters give 2 * 15 / 5 = 6 bytes.
    if ((s.size() + 1) % 5 != 0) return invalid();
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t x = 0; x < s.size(); x += 5) {
      for (size_t k = 0; k < 4; k += 2) {
        int a = hex(s[x + k]), b = hex(s[x + k + 1]);
        if (a < 0 || b < 0) return invalid();
        out.push_back(uint8_t(a * 16 + b));
      }
      if (x + 4 < s.size() && s[x + 4] != '.') return invalid();
    }
    return out;
  }
  return invalid();
}

Result<AddrPort> ParseDnsHijack(std::string_view text) {
  std::string s(text);
  if (auto i = s.find("://"); i != std::string::npos) s = s.substr(i + 3);
  if (auto i = s.find("any"); i != std::string::npos) s.replace(i, 3, "0.0.0.0");
  auto hp = SplitHostPort(s);
  if (!hp) return Errorf("parse dns-hijack url error: %w", hp.error());
  auto ip = IP::Parse(hp->first);
  if (!ip) return Errorf("parse dns-hijack url error: %w", Errorf("ParseAddr(%q): unable to parse IP", hp->first));
  // Sixteen bits hold the port to 65535 at most, so the cast in the return loses nothing.
  auto port = tun_detail::ParseUint(hp->second, 16);
  if (!port || hp->second.empty() || hp->second[0] < '0' || hp->second[0] > '9')
    return Errorf("parse dns-hijack url error: %w", Errorf("invalid port %q parsing %q", hp->second, s));
  return AddrPort(*ip, uint16_t(*port));
}

// Opens the adapter with up to three attempts, retrying only an attempt that took a second or
// longer to fail. A failure after 0.2 s is returned at once as final, while one after 1.5 s is
// logged and tried again. If the attempts run out, the last error is returned.
Result<DevicePtr> tunNew(const DeviceOptions& options) {
  const auto& platform = CurrentPlatform();
  constexpr int kAttempts = 3;
  Error last;
  for (int i = 1; i <= kAttempts; ++i) {
    SteadyTime start = platform.now();
    auto d = platform.openDevice(options);
    if (d) return d;
    last = d.error();
    if (platform.now() - start < std::chrono::seconds(1)) return last;
    log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", last.Message(), i, kAttempts);
  }
  return last;
}

// Asks the address lookup first and the monitor's current default interface second. A byAddr_
// given at construction replaces the engine's interface table, so the table isn't consulted even
// when byAddr_ returns an empty name. The result is empty when no source knows an interface.
std::string cDialerInterfaceFinder::DefaultInterfaceName(const IP& addr) const {
  if (byAddr_) {
    if (auto name = byAddr_(addr); !name.empty()) return name;
  } else if (auto i = tun_detail::DefaultFinder().ByAddr(addr); i && *i) {
    return (*i)->Name;
  }
  if (monitor_) {
    if (auto d = monitor_->Current()) return d->Name;
  }
  return "";
}

std::string cDialerInterfaceFinder::FindInterfaceName(const IP& destination) {
  // The destination is tried first, then the unspecified IPv4 and IPv6 addresses, so a destination
  // that resolves to the adapter itself can still end up on a real interface.
  for (const IP& ip : {destination, IP::IPv4Unspecified(), *IP::Parse("::")}) {
    std::string name = DefaultInterfaceName(ip);
    // Dialing out through the adapter would bring the engine's own traffic back into it, so its
    // name is never returned.
    if (name == tunName_) {
      log::Warnln("[TUN] Auto detect interface for %s get same name with tun", destination.String());
    } else if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for %s get empty name.", destination.String());
    } else {
      log::Debugln("[TUN] Auto detect interface for %s --> %s", destination.String(), name);
      return name;
    }
  }
  log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", destination.String());
  // A name that is not empty keeps a failed search distinguishable from having no interface to
  // bind to.
  return "<invalid>";
}

Listener::~Listener() {
  // Covers a listener dropped without a Close. The result is discarded because a destructor has no
  // way to return it.
  if (!closed_) (void)Close();
}

void Listener::OnReload() {
  // Puts the finder back only if the global slot is empty, so a finder installed by another owner
  // is left alone.
  if (finder_) (void)component::dialer::CompareAndSwapGlobalInterfaceFinder(nullptr, finder_);
}

// Each piece is checked for null, so this also works on a listener that New abandoned halfway. The
// stack goes before the adapter it reads from, and the default interface monitor before the
// network monitor it was built on. An error doesn't stop the later steps; when several fail, the
// last error is returned.
Result<void> Listener::Close() {
  closed_ = true;
  component::resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
  // The swap clears the slot only while it still holds this listener's finder.
  if (finder_) (void)component::dialer::CompareAndSwapGlobalInterfaceFinder(finder_, nullptr);
  Result<void> out = Ok();
  if (tunStack_)
    if (auto r = tunStack_->Close(); !r) out = r;
  if (tunIf_)
    if (auto r = tunIf_->Close(); !r) out = r;
  if (defaultInterfaceMonitor_)
    if (auto r = defaultInterfaceMonitor_->Close(); !r) out = r;
  if (networkUpdateMonitor_)
    if (auto r = networkUpdateMonitor_->Close(); !r) out = r;
  return out;
}

Result<ListenerPtr> New(config::Tun options, constant::TunnelPtr tunnel, inbound::Additions additions) {
  using namespace tun_detail;
  const auto& platform = CurrentPlatform();
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  // Cleared in the local copy, which is also what is stored, so Config() reports it as off
  // whatever the settings asked for.
  options.AutoRedirect = false;
  // 3. Device name.
  std::string tunName = options.Device;
  // Descriptor 0 means that none was supplied and the adapter is opened by name. With a supplied
  // descriptor the configured name is kept as it is, even when empty.
  if (options.FileDescriptor == 0) {
    if (tunName.empty()) tunName = CalculateInterfaceName(kInterfaceName);
    options.Device = tunName;
  } else if (options.FileDescriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s", options.FileDescriptor,
                tunName);
  }
  // 4. Routes by family.
  std::vector<Prefix> route, routeExclude;
  // The general and the per-family lists are pooled and then sorted again by each prefix's own
  // family, so an IPv6 prefix written in the Inet4 list still lands with the IPv6 routes.
  for (const auto* l : {&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress})
    if (*l) for (const auto& p : **l) route.push_back(p.value);
  for (const auto* l :
       {&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress})
    if (*l) for (const auto& p : **l) routeExclude.push_back(p.value);
  DeviceOptions d;
  SplitByFamily(route, d.Inet4RouteAddress, d.Inet6RouteAddress);
  SplitByFamily(routeExclude, d.Inet4RouteExcludeAddress, d.Inet6RouteExcludeAddress);
  // 5. Ranges.
  auto uidRanges = [](const auto& ids, const auto& texts, const char* what) -> Result<std::vector<Range32>> {
    std::vector<Range32> r;
    if (ids) for (uint32_t v : *ids) r.push_back({v, v});
    auto p = parseRange32(texts ? *texts : std::vector<std::string>{}, std::move(r));
    if (!p) return Wrap(p.error(), "%s", what);
    return p;
  };
  auto portRanges = [](const auto& ids, const auto& texts, const char* what) -> Result<std::vector<Range16>> {
    std::vector<Range16> r;
    if (ids) for (uint16_t v : *ids) r.push_back({v, v});
    auto p = parseRange16(texts ? *texts : std::vector<std::string>{}, std::move(r));
    if (!p) return Wrap(p.error(), "%s", what);
    return p;
  };
  auto inc = uidRanges(options.IncludeUID, options.IncludeUIDRange, "parse include_uid_range");
  if (!inc) return inc.error();
  auto exc = uidRanges(options.ExcludeUID, options.ExcludeUIDRange, "parse exclude_uid_range");
  if (!exc) return exc.error();
  auto sport = portRanges(options.ExcludeSrcPort, options.ExcludeSrcPortRange, "parse exclude_src_port_range");
  if (!sport) return sport.error();
  auto dport = portRanges(options.ExcludeDstPort, options.ExcludeDstPortRange, "parse exclude_dst_port_range");
  if (!dport) return dport.error();
  d.IncludeUID = std::move(*inc);
  d.ExcludeUID = std::move(*exc);
  d.ExcludeSrcPort = std::move(*sport);
  d.ExcludeDstPort = std::move(*dport);
  // 6. Hardware addresses.
  if (options.IncludeMACAddress)
    for (const auto& t : *options.IncludeMACAddress) {
      auto m = ParseMAC(t);
      if (!m) return Wrap(m.error(), "parse include_mac_address");
      d.IncludeMACAddress.push_back(std::move(*m));
    }
  if (options.ExcludeMACAddress)
    for (const auto& t : *options.ExcludeMACAddress) {
      auto m = ParseMAC(t);
      if (!m) return Wrap(m.error(), "parse exclude_mac_address");
      d.ExcludeMACAddress.push_back(std::move(*m));
    }
  // 7. and 8. The hijack list and the adapter's DNS addresses.
  std::vector<AddrPort> hijack;
  for (const auto& t : options.DNSHijack) {
    auto a = ParseDnsHijack(t);
    if (!a) return a.error();
    hijack.push_back(*a);
  }
  std::vector<std::string> dnsServerIp;
  for (const auto* l : {&options.Inet4Address, &options.Inet6Address})
    for (const auto& p : *l) {
      IP next = NextIP(p.value.Addr());
      dnsServerIp.push_back(next.String());
      hijack.push_back(AddrPort(next, 53));
    }
  // 9. and 10.
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = constant::Type::TUN;
  hc.Additions = std::move(additions);
  auto shared = inboundhandler::NewListenerHandler(std::move(hc));
  if (!shared) return shared.error();
  auto l = std::shared_ptr<Listener>(new Listener());
  l->handler_ = std::make_shared<ListenerHandler>(*shared, hijack, Prefixes(options.Inet4Address),
                                                  Prefixes(options.Inet6Address), options.DisableICMPForwarding);
  l->options_ = options;
  l->tunName_ = tunName;
  l->dnsServerIp_ = dnsServerIp;
  // From here on an error has to leave through this, so that Close releases whatever the listener
  // already holds. The plain returns above come before there is anything to release.
  auto fail = [&](Error e) -> Result<ListenerPtr> {
    (void)l->Close();
    return e;
  };
  // 11. Monitors and the finder.
  if (options.AutoRoute || options.AutoDetectInterface) {
    auto nm = platform.newNetworkMonitor();
    if (!nm) return fail(Wrap(nm.error(), "start NetworkUpdateMonitor"));
    // Stored before Start, so that a failed start still gets the monitor closed; the default
    // interface monitor and the stack are handled the same way.
    l->networkUpdateMonitor_ = *nm;
    if (auto r = (*nm)->Start(); !r) return fail(Wrap(r.error(), "start NetworkUpdateMonitor"));
    bool disableOverride = EnvBool("DISABLE_OVERRIDE_ANDROID_VPN");
    // The flag is inverted on the way: setting the variable to true passes false as the override
    // argument.
    auto dm = platform.newDefaultInterfaceMonitor(*nm, !disableOverride, tunName);
    if (!dm) return fail(Wrap(dm.error(), "start DefaultInterfaceMonitor"));
    l->defaultInterfaceMonitor_ = *dm;
    (*dm)->RegisterCallback(OnDefaultInterfaceChange);
    if (auto r = (*dm)->Start(); !r) return fail(Wrap(r.error(), "start DefaultInterfaceMonitor"));
    if (options.AutoDetectInterface) {
      auto finder = std::make_shared<cDialerInterfaceFinder>(tunName, *dm);
      l->finder_ = finder;
      // The slot takes one finder for the whole process, so a second listener with
      // auto-detect-interface is refused here.
      if (!component::dialer::CompareAndSwapGlobalInterfaceFinder(nullptr, finder)) {
        // The slot belongs to someone else, so the finder is dropped before fail runs Close, which
        // then leaves the slot untouched.
        l->finder_.reset();
        return fail(NewError("not allowed two tun listener using auto-detect-interface"));
      }
    }
  }
  // 12. and 13. The adapter.
  if (options.LoopbackAddress)
    for (const auto& a : *options.LoopbackAddress)
      (a.value.Unmap().Is4() ? d.Inet4LoopbackAddress : d.Inet6LoopbackAddress).push_back(a.value.Unmap());
  // Zero stands for "not set" here and in the table, rule and mark settings below, so an explicit
  // 0 also gets the default.
  const uint32_t mtu = options.MTU == 0 ? 9000 : options.MTU;
  d.Name = tunName;
  d.Inet4Address = Prefixes(options.Inet4Address);
  d.Inet6Address = Prefixes(options.Inet6Address);
  d.MTU = mtu;
  d.GSO = options.GSO;
  d.AutoRoute = options.AutoRoute;
  d.IPRoute2TableIndex = options.IPRoute2TableIndex == 0 ? 2022 : options.IPRoute2TableIndex;
  d.IPRoute2RuleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : options.IPRoute2RuleIndex;
  d.AutoRedirectFallbackRuleIndex =
      options.AutoRedirectIPRoute2FallbackRuleIndex == 0 ? 32768 : options.AutoRedirectIPRoute2FallbackRuleIndex;
  d.AutoRedirectMarkMode = false;
  d.AutoRedirectInputMark = options.AutoRedirectInputMark == 0 ? 0x2023 : options.AutoRedirectInputMark;
  d.AutoRedirectOutputMark = options.AutoRedirectOutputMark == 0 ? 0x2024 : options.AutoRedirectOutputMark;
  d.StrictRoute = options.StrictRoute;
  if (options.IncludeInterface) d.IncludeInterface = *options.IncludeInterface;
  if (options.ExcludeInterface) d.ExcludeInterface = *options.ExcludeInterface;
  if (options.IncludeAndroidUser) d.IncludeAndroidUser = *options.IncludeAndroidUser;
  if (options.IncludePackage) d.IncludePackage = *options.IncludePackage;
  if (options.ExcludePackage) d.ExcludePackage = *options.ExcludePackage;
  d.InterfaceMonitor = l->defaultInterfaceMonitor_;
  d.FileDescriptor = options.FileDescriptor;
  d.RecvMsgX = options.RecvMsgX;
  d.SendMsgX = options.SendMsgX;
  d.ProcessorsPerChannel = options.ProcessorsPerChannel;
  // The stack's name is known before the adapter opens: every stack reads the adapter with
  // offload (TCP in large segments, checksums left to the kernel).
  std::string stackName(constant::ToString(options.Stack));
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : stackName) c = char(std::tolower(static_cast<unsigned char>(c)));
  // An unrecognised name is not rejected here: it turns offload off and is passed to newStack as
  // "unknown".
  if (stackName != "gvisor" && stackName != "system" && stackName != "mixed" && stackName != "mips")
    stackName = "unknown";
  d.Offload = stackName != "unknown";
  l->tunOptions_ = d;
  auto dev = tunNew(d);
  if (!dev) return fail(Wrap(dev.error(), "configure tun interface"));
  // Held by the listener before the stack is built, so a stack that can't be created or started
  // still gets the adapter closed.
  l->tunIf_ = *dev;
  // 14.
  component::resolver::AddSystemDnsBlacklist(dnsServerIp);
  // 15. The stack.
  StackOptions so;
  so.Device = l->tunIf_;
  so.TunOptions = d;
  so.EndpointIndependentNat = options.EndpointIndependentNat;
  // Timeouts are in seconds, with 0 replaced by 300 for UDP and 10 for ICMP.
  so.UDPTimeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  so.ICMPTimeout = std::chrono::seconds(options.ICMPTimeout == 0 ? 10 : options.ICMPTimeout);
  so.Handler = l->handler_;
  so.ForwarderBindInterface = false;
  so.CongestionController = options.CongestionController;
  so.EnforceBind = false;  // Windows before 10 only
  l->stackOptions_ = so;
  auto stack = platform.newStack(stackName, so);
  if (!stack) return fail(stack.error());
  l->tunStack_ = *stack;
  if (auto r = (*stack)->Start(); !r) return fail(r.error());
  // 16.
  if (!options.AutoDetectInterface) component::resolver::ResetConnection();
  // 17.
  std::string namePart = tunName;
  // A supplied descriptor is shown next to the name, as in "tun0(fd=7)".
  if (options.FileDescriptor != 0) namePart = Sprintf("%s(fd=%d)", tunName, options.FileDescriptor);
  // Address() returns this text. It shows the MTU after defaulting, so unset settings read 9000
  // rather than 0, and auto redir is a constant false to match the option cleared at the top.
  l->addrStr_ = Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s", namePart,
                        ListText(options.Inet4Address), ListText(options.Inet6Address), mtu, options.AutoRoute, false,
                        StackDisplayName(stackName));
  return l;
}

void Init() {
  // The wrapper is needed because New returns a pointer to the concrete Listener, while the
  // constructor slot expects the TunListener base. Errors pass through unchanged.
  kinds::SetTunConstructor([](config::Tun settings, constant::TunnelPtr tunnel,
                              inbound::Additions additions) -> Result<kinds::TunListenerPtr> {
    auto l = New(std::move(settings), std::move(tunnel), std::move(additions));
    if (!l) return l.error();
    return kinds::TunListenerPtr(*l);
  });
}

}  // namespace engine::listener::tun
