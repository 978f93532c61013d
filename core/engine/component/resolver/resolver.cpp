/*
 * Holds the installed resolvers, enhancer, DNS service and hosts table, and runs name lookups and
 * DNS relays over them. The Lookup functions return address lists, trying local answers before a
 * server in most paths; the Resolve functions build on them and pick one address at random.
 * Installed objects are read through atomic shared pointers, so a lookup under way keeps the
 * object it loaded while a setter swaps in another. The relays unpack a query, pass it to the
 * installed service and pack the reply into the caller's buffer when it fits.
 */
#include "core/engine/component/resolver/resolver.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "core/engine/component/resolver/log.h"

namespace engine::component::resolver {

const Error ErrIPNotFound = NewError("couldn't find ip");
const Error ErrIPVersion = NewError("ip version error");
const Error ErrIPv6Disabled = NewError("ipv6 disabled");

namespace {

// Load gives the reader its own reference, so an object replaced by Store lives until the last
// reader lets go. The release and acquire pair makes the object's contents visible along with the
// pointer.
template <class T>
struct Cell {
  std::atomic<std::shared_ptr<T>> v;
  std::shared_ptr<T> Load() const { return v.load(std::memory_order_acquire); }
  void Store(std::shared_ptr<T> p) { v.store(std::move(p), std::memory_order_release); }
};

Cell<Resolver> default_resolver, proxy_resolver, direct_resolver, system_resolver;
Cell<Enhancer> enhancer;
Cell<Service> service;
Cell<const Hosts> hosts_table;
// IPv6 lookups are refused until SetDisableIPv6(false) is called.
std::atomic<bool> disable_ipv6{true};
std::atomic<bool> use_system_hosts{false};
std::atomic<bool> ip4p{false};

std::mutex blacklist_mu;
std::set<std::string, std::less<>> blacklist;

// There is deliberately no negation: true from Invalid() is what lets a resolver be used.
bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

std::vector<IP> Family(const std::vector<IP>& ips, bool v4) {
  std::vector<IP> out;
  for (const auto& ip : ips)
    if (ip.Unmap().Is4() == v4) out.push_back(ip);
  return out;
}

Error NotFound(std::string_view host) { return Errorf("%w: %s", ErrIPNotFound, host); }

}  // namespace

ResolverPtr DefaultResolver() { return default_resolver.Load(); }
ResolverPtr ProxyServerHostResolver() { return proxy_resolver.Load(); }
ResolverPtr DirectHostResolver() { return direct_resolver.Load(); }
ResolverPtr SystemResolver() { return system_resolver.Load(); }
std::shared_ptr<Enhancer> DefaultHostMapper() { return enhancer.Load(); }
std::shared_ptr<Service> DefaultService() { return service.Load(); }
// The copy shares its trie with the installed table. With nothing installed, the empty Hosts has
// no trie and Search can go straight to the system file.
Hosts DefaultHosts() {
  auto h = hosts_table.Load();
  return h ? *h : Hosts();
}
void SetDefaultResolver(ResolverPtr r) { default_resolver.Store(std::move(r)); }
void SetProxyServerHostResolver(ResolverPtr r) { proxy_resolver.Store(std::move(r)); }
void SetDirectHostResolver(ResolverPtr r) { direct_resolver.Store(std::move(r)); }
void SetSystemResolver(ResolverPtr r) { system_resolver.Store(std::move(r)); }
void SetDefaultHostMapper(std::shared_ptr<Enhancer> e) { enhancer.Store(std::move(e)); }
void SetDefaultService(std::shared_ptr<Service> s) { service.Store(std::move(s)); }
void SetDefaultHosts(Hosts h) { hosts_table.Store(std::make_shared<const Hosts>(std::move(h))); }

bool DisableIPv6() { return disable_ipv6.load(std::memory_order_relaxed); }
void SetDisableIPv6(bool off) { disable_ipv6 = off; }
bool UseSystemHosts() { return use_system_hosts.load(std::memory_order_relaxed); }
void SetUseSystemHosts(bool on) { use_system_hosts = on; }

bool ParseBoolEnv(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

bool DisableSystemHosts() {
  // The static is set on the first call; later changes to the environment have no effect.
  static const bool off = ParseBoolEnv(std::getenv("DISABLE_SYSTEM_HOSTS"));
  return off;
}

// n must be above zero, since n - 1 would wrap. The lock is needed because the generator changes
// its state on each draw and is shared by all threads.
size_t RandIndex(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

awaitable<Result<std::vector<IP>>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto [value, found] = DefaultHosts().Search(host, false);
  if (found && value) {
    auto v4 = Family(value->IPs, true);
    // An entry with only IPv6 addresses does not end the lookup; it goes on as if the hosts table
    // had no answer.
    if (!v4.empty()) co_return v4;
  }
  if (auto ip = IP::Parse(host)) {
    IP u = ip->Unmap();
    if (u.Is4()) co_return std::vector<IP>{u};
    // A literal of the other family ends here with an error, so no server is asked about an
    // address text.
    co_return ErrIPVersion;
  }
  if (Usable(r)) co_return co_await r->LookupIPv4(ctx, std::move(host));
  auto sys = SystemResolver();
  if (!sys) co_return ErrIPNotFound;
  co_return co_await sys->LookupIPv4(ctx, std::move(host));
}

awaitable<Result<std::vector<IP>>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // Stands before the hosts search, so with IPv6 off even a listed IPv6 address is not returned.
  if (DisableIPv6()) co_return ErrIPv6Disabled;
  auto [value, found] = DefaultHosts().Search(host, false);
  if (found && value) {
    auto v6 = Family(value->IPs, false);
    if (!v6.empty()) co_return v6;
  }
  if (auto ip = IP::Parse(host)) {
    IP u = ip->Unmap();
    if (u.Is4()) co_return ErrIPVersion;
    co_return std::vector<IP>{u};
  }
  if (Usable(r)) co_return co_await r->LookupIPv6(ctx, std::move(host));
  auto sys = SystemResolver();
  if (!sys) co_return ErrIPNotFound;
  co_return co_await sys->LookupIPv6(ctx, std::move(host));
}

awaitable<Result<std::vector<IP>>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto [value, found] = DefaultHosts().Search(host, false);
  // The entry is taken as stored, with no split by family.
  if (found && value) co_return value->IPs;
  // Here a usable resolver comes before the literal check, unlike in the single-family lookups, so
  // it also receives address texts.
  if (Usable(r)) {
    if (DisableIPv6()) co_return co_await r->LookupIPv4(ctx, std::move(host));
    co_return co_await r->LookupIP(ctx, std::move(host));
  }
  // Reached only when r is not usable, so this call ends at the hosts table, the literal or the
  // system resolver.
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(ctx, std::move(host), std::move(r));
  if (auto ip = IP::Parse(host)) co_return std::vector<IP>{ip->Unmap()};
  auto sys = SystemResolver();
  if (!sys) co_return ErrIPNotFound;
  co_return co_await sys->LookupIP(ctx, std::move(host));
}

std::optional<Result<IP>> LookupLiteral(std::string_view host, int family, const ResolverPtr& r) {
  auto ip = IP::Parse(host);
  if (!ip) return std::nullopt;
  if (family == 6 && DisableIPv6()) return Result<IP>(ErrIPv6Disabled);
  // LookupIPWithResolver hands literals to a usable resolver, so the shortcut must not answer for
  // it.
  if (family == 0 && Usable(r)) return std::nullopt;
  auto [value, found] = DefaultHosts().Search(host, false);
  if (found && value) return std::nullopt;
  const IP u = ip->Unmap();
  // With IPv6 off, a lookup of both families is one of IPv4.
  if (family == 0 && DisableIPv6()) family = 4;
  if ((family == 4 && !u.Is4()) || (family == 6 && u.Is4())) return Result<IP>(ErrIPVersion);
  return Result<IP>(u);
}

awaitable<Result<IP>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // host is copied, not moved, because the not-found error below still needs it.
  auto ips = co_await LookupIPv4WithResolver(ctx, host, std::move(r));
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return NotFound(host);
  co_return (*ips)[RandIndex(ips->size())];
}

awaitable<Result<IP>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(ctx, host, std::move(r));
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return NotFound(host);
  co_return (*ips)[RandIndex(ips->size())];
}

static awaitable<Result<IP>> ResolveBoth(Context ctx, std::string host, ResolverPtr r, bool prefer6) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return NotFound(host);
  auto [v4, v6] = SortationAddr(*ips);
  auto& first = prefer6 ? v6 : v4;
  auto& second = prefer6 ? v4 : v6;
  if (!first.empty()) co_return first[RandIndex(first.size())];
  // The list was not empty and the preferred family was, so second holds at least one address and
  // RandIndex gets a valid count.
  co_return second[RandIndex(second.size())];
}

awaitable<Result<IP>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  // Not a coroutine itself: the arguments move into ResolveBoth's frame, and its awaitable is
  // passed straight on.
  return ResolveBoth(std::move(ctx), std::move(host), std::move(r), false);
}
awaitable<Result<IP>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  return ResolveBoth(std::move(ctx), std::move(host), std::move(r), true);
}
awaitable<Result<IP>> ResolveIP(Context ctx, std::string host) {
  // The default resolver is read when the function is called, not when the result is awaited.
  return ResolveIPWithResolver(std::move(ctx), std::move(host), DefaultResolver());
}

// Goes directly to a resolver: neither the hosts table nor the literal check plays a part.
awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r) {
  if (Usable(r)) co_return co_await r->ResolveECH(ctx, std::move(host));
  auto sys = SystemResolver();
  if (!sys) co_return ErrIPNotFound;
  co_return co_await sys->ResolveECH(ctx, std::move(host));
}

// IPv4 goes to first and IPv6 to second, each in input order. Mapped addresses count as IPv4 but
// are not rewritten.
std::pair<std::vector<IP>, std::vector<IP>> SortationAddr(const std::vector<IP>& ips) {
  std::pair<std::vector<IP>, std::vector<IP>> out;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? out.first : out.second).push_back(ip);
  return out;
}

void SetIP4PEnable(bool on) { ip4p = on; }

std::pair<IP, std::string> LookupIP4P(const IP& ip, std::string port) {
  // Anything that does not match comes back unchanged with the port it was given.
  if (!ip4p.load(std::memory_order_relaxed) || !ip.Is6() || ip.Is4In6()) return {ip, std::move(port)};
  auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {ip, std::move(port)};
  // Bytes 10 and 11 hold the port, high byte first, and the last four the IPv4 address:
  // 2001::1f90:c000:201 gives 0x1f90, port 8080, at 192.0.2.1. The port passed in is discarded.
  std::string new_port = std::to_string(b[10] << 8 | b[11]);
  IP v4 = IP::V4(b[12], b[13], b[14], b[15]);
  Debugln("Convert IP4P address %s to %s", ip.String(), JoinHostPort(v4.String(), new_port));
  return {v4, new_port};
}

std::pair<std::string, bool> FindHostByIP(const IP& ip) {
  auto e = DefaultHostMapper();
  if (!e) return {"", false};
  return e->FindHostByIP(ip);
}
bool IsFakeIP(const IP& ip) {
  auto e = DefaultHostMapper();
  return e && e->IsFakeIP(ip);
}
bool MappingEnabled() {
  auto e = DefaultHostMapper();
  return e && e->MappingEnabled();
}
awaitable<Result<void>> FlushFakeIP() {
  auto e = DefaultHostMapper();
  // With no enhancer there is nothing to flush, which counts as success.
  if (!e) co_return Ok();
  co_return co_await e->FlushFakeIP();
}
awaitable<void> StoreFakePoolState() {
  if (auto e = DefaultHostMapper()) co_await e->StoreFakePoolState();
}

awaitable<Result<Msg>> ServeMsg(Context ctx, Msg m) {
  auto s = DefaultService();
  if (!s) co_return ErrIPNotFound;
  co_return co_await s->ServeMsg(std::move(ctx), std::move(m));
}

uint16_t RequestUDPSize(const Msg& m) {
  // In an EDNS0 OPT record the class field carries the sender's UDP payload size; without one, the
  // classic DNS limit of 512 bytes applies.
  if (const auto* opt = m.IsEdns0()) return opt->cls;
  return 512;
}

// The spans and own are not copied, so the caller must keep them alive until the coroutine ends. A
// failed service call still yields a reply, with the server-failure code; only a query that cannot
// be unpacked or a reply that cannot be packed gives an error.
awaitable<Result<std::span<const uint8_t>>> relayDnsPacket(Context ctx, std::span<const uint8_t> query,
                                                           std::span<uint8_t> out, size_t size_limit,
                                                           std::vector<uint8_t>* own) {
  auto q = dns::msg::Unpack(query);
  if (!q) co_return q.error();
  auto answer = co_await ServeMsg(ctx, *q);
  Msg reply;
  if (!answer) {
    reply.SetReply(*q);
    reply.rcode = dns::msg::RcodeServerFailure;
  } else {
    reply = std::move(*answer);
    // Saved and put back around SetReply, so the service's own code is what the client receives.
    uint16_t rcode = reply.rcode;
    reply.SetReply(*q);
    reply.rcode = rcode;
    // The smaller limit wins: with 2048, a query without EDNS0 gets 512 and one announcing 4096
    // gets 2048. A size_limit of 0 skips truncation, as the stream relay wants.
    if (size_limit > 0) dns::msg::Truncate(reply, std::min<size_t>(RequestUDPSize(*q), size_limit));
  }
  auto n = dns::msg::PackInto(reply, out);
  if (n) co_return std::span<const uint8_t>(out.data(), *n);
  // Packing into out failed, so the reply is built in a vector of its own, and the returned span
  // then points into *own.
  auto packed = dns::msg::Pack(reply);
  if (!packed) co_return packed.error();
  *own = std::move(*packed);
  co_return std::span<const uint8_t>(*own);
}

awaitable<Result<std::span<const uint8_t>>> RelayDnsPacket(Context ctx, std::span<const uint8_t> query,
                                                           std::span<uint8_t> out, std::vector<uint8_t>* own) {
  return relayDnsPacket(std::move(ctx), query, out, 2048, own);
}

// Serves queries one after another until the peer stops, a frame is too long or an error occurs,
// then closes the connection. A failed read or an oversized length leaves result untouched; only
// relay and write errors are stored in it.
awaitable<Result<void>> RelayDnsConn(Context ctx, ConnPtr conn, Duration read_timeout) {
  constexpr size_t kBuf = 16384;
  // One buffer for the whole connection; replies are packed after the 2-byte length.
  std::vector<uint8_t> buf(kBuf + 2);
  std::vector<uint8_t> query(kBuf);
  Result<void> result;
  for (;;) {
    // Renewed for each query, so it limits the wait for one query and not the life of the
    // connection.
    if (read_timeout > Duration::zero()) (void)conn->SetReadDeadline(SteadyClock::now() + read_timeout);
    uint8_t len_bytes[2];
    if (!co_await ReadFull(*conn, len_bytes)) break;
    // The length comes high byte first: 0x01 0x2c means 300 bytes.
    size_t len = size_t(len_bytes[0]) << 8 | len_bytes[1];
    if (len > kBuf) break;
    if (!co_await ReadFull(*conn, std::span(query.data(), len))) break;
    // The 5 seconds cover answering this one query; cancel ends the timed context as soon as the
    // answer is there.
    auto [qctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    std::vector<uint8_t> own;
    auto reply = co_await relayDnsPacket(qctx, std::span(query.data(), len), std::span(buf.data() + 2, kBuf), 0, &own);
    cancel();
    if (!reply) {
      result = reply.error();
      break;
    }
    size_t n = reply->size();
    Result<size_t> w;
    // The data pointer tells where the reply was packed. Inside buf, the two bytes left free in
    // front take the length, and one write sends both without a copy.
    if (reply->data() == buf.data() + 2) {
      buf[0] = static_cast<uint8_t>(n >> 8);
      buf[1] = static_cast<uint8_t>(n);
      w = co_await conn->Write(std::span(buf.data(), n + 2));
    } else {
      // A reply held in own has no room in front, so length and body are joined in a new buffer to
      // go out in one write as well.
      std::vector<uint8_t> framed(n + 2);
      framed[0] = static_cast<uint8_t>(n >> 8);
      framed[1] = static_cast<uint8_t>(n);
      std::copy(reply->begin(), reply->end(), framed.begin() + 2);
      w = co_await conn->Write(framed);
    }
    if (!w) {
      result = w.error();
      break;
    }
  }
  (void)conn->Close();
  co_return result;
}

void ClearCache() {
  // The task captures the shared pointer, so the resolver stays alive until it has run, even if
  // another is installed meanwhile.
  if (auto r = DefaultResolver()) Post([r] { r->ClearCache(); });
  if (auto r = SystemResolver()) Post([r] { r->ClearCache(); });
}

void ResetConnection() {
  if (auto r = DefaultResolver()) Post([r] { r->ResetConnection(); });
  if (auto r = SystemResolver()) Post([r] { r->ResetConnection(); });
}

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(blacklist_mu);
  // Entries are compared as exact text, and the set keeps no count: one removal undoes any number
  // of additions of the same address.
  for (const auto& a : addrs) blacklist.insert(a);
}
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(blacklist_mu);
  for (const auto& a : addrs) blacklist.erase(a);
}
// One listed address is enough for true; an empty list gives false.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lk(blacklist_mu);
  for (const auto& a : addrs)
    if (blacklist.count(a)) return true;
  return false;
}

}  // namespace engine::component::resolver
