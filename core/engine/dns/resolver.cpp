/*
 * Answers DNS queries from a cache and, on a miss, from groups of upstream clients. Queries and
 * the IP and ECH lookups go through ExchangeContext; on a miss exchangeWithoutCache merges equal
 * questions into one upstream lookup, picks policy, main or fallback clients, and caches what may
 * be cached. Stale answers are still served while a background lookup renews them. NewResolver
 * wires the default, main, proxy and direct resolvers from one configuration; the last three can
 * share clients, but each resolver has its own cache. InstallResolvers then publishes them.
 */
#include "core/engine/dns/resolver.h"

#include <ctime>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/resolver/log.h"

namespace engine::dns {
namespace {

namespace res = component::resolver;
using res::Debugln;
using res::Warnln;
using OutcomePtr = std::shared_ptr<const void>;

std::string LocalTimeText(CacheTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(std::shared_ptr<res::DomainTrie<std::vector<ClientPtr>>> t) : trie_(std::move(t)) {}
  std::vector<ClientPtr> Match(const std::string& domain) const override {
    if (const auto* n = trie_->Search(domain)) return n->data;
    return {};
  }

 private:
  std::shared_ptr<res::DomainTrie<std::vector<ClientPtr>>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(DomainMatcherPtr m, std::vector<ClientPtr> c) : matcher_(std::move(m)), clients_(std::move(c)) {}
  std::vector<ClientPtr> Match(const std::string& domain) const override {
    if (matcher_->MatchDomain(domain)) return clients_;
    return {};
  }

 private:
  DomainMatcherPtr matcher_;
  std::vector<ClientPtr> clients_;
};

using BatchChannel = Channel<Result<BatchResult>>;

// Runs the batch in its own coroutine. The channel has room for one result, so the send needs no
// waiting receiver, as when ipExchange settles on main and leaves fallback behind. The lambda
// takes arguments instead of captures because a coroutine's parameters live in its frame, while
// captures would die with the temporary lambda.
std::shared_ptr<BatchChannel> asyncExchange(Context ctx, std::vector<ClientPtr> clients, std::shared_ptr<const Msg> m) {
  auto ch = std::make_shared<BatchChannel>(1);
  Spawn(ctx, [](Context ctx, std::vector<ClientPtr> clients, std::shared_ptr<const Msg> m,
                std::shared_ptr<BatchChannel> ch) -> awaitable<void> {
    auto r = co_await batchExchange(ctx, std::move(clients), std::move(m));
    ch->TrySend(std::move(r));
  }(ctx, std::move(clients), std::move(m), ch));
  return ch;
}

awaitable<Result<BatchResult>> Take(std::shared_ptr<BatchChannel> ch) {
  auto r = co_await ch->Receive();
  if (!r) co_return NewError("dns: exchange abandoned");
  co_return std::move(*r);
}

}  // namespace

void Resolver::ClearCache() {
  if (cache_) cache_->Clear();
}

void Resolver::ResetConnection() {
  for (auto& c : main_) c->ResetConnection();
  for (auto& c : fallback_) c->ResetConnection();
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

std::optional<Msg> Resolver::fromCache(const Msg& m) {
  const msg::Question& q = m.question[0];
  auto [cached, expire, found] = getMsgFromCache(*cache_, q);
  if (!found || !cached) return std::nullopt;
  if (res::DebugEnabled())
    Debugln("[DNS] cache hit %s --> %s, expire at %s", msgToDomain(m), msgToLogString(*cached), LocalTimeText(expire));
  auto now = CacheNow();
  // An expired answer is still returned, with a TTL of 1 so that it is not kept for long. A live
  // one gets the whole seconds left, rounded down: 29.7 s becomes 29.
  if (expire < now) {
    setMsgTTL(*cached, 1);
    // Refreshed in the background so that the next caller gets a fresh answer.
    refreshInBackground(m);
  } else {
    updateMsgTTL(*cached, static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(expire - now).count()));
  }
  return std::move(cached);
}

// Works under a fresh context, so the end of the caller's context cannot stop it, and holds the
// resolver through self. The reply is thrown away because exchangeWithoutCache does the caching;
// overlapping refreshes of one question join a single lookup there.
void Resolver::refreshInBackground(Msg m) {
  Spawn([](std::shared_ptr<Resolver> self, Msg m) -> awaitable<void> {
    auto [c, cancel] = WithTimeout(Context(), kDefaultDNSTimeout);
    (void)co_await self->exchangeWithoutCache(c, std::move(m));
    cancel();
  }(shared_from_this(), std::move(m)));
}

std::optional<Msg> Resolver::ExchangeCached(const Msg& m) {
  if (m.question.empty()) return std::nullopt;
  return fromCache(m);
}

awaitable<Result<Msg>> Resolver::ExchangeContext(Context ctx, Msg m) {
  if (m.question.empty()) co_return NewError("should have one question at least");
  if (auto cached = fromCache(m)) co_return std::move(*cached);
  Result<Msg> out = co_await exchangeWithoutCache(ctx, m);
  // A caller that gave up early still leaves an answer for the next one.
  if (!out && (Is(out.error(), ErrContextDeadline) || Is(out.error(), ErrCanceled))) refreshInBackground(std::move(m));
  co_return out;
}

// Starts a lookup for the question or joins one already running, and waits for it as long as ctx
// allows. The lookup runs under its own timeout, so a caller that leaves does not break it for the
// others. The key is the question alone, so a caller that joins gets the answer to the message of
// the one that started it.
awaitable<Result<Msg>> Resolver::exchangeWithoutCache(Context ctx, Msg m) {
  // Copied, not referenced, because m is moved from below.
  const msg::Question q = m.question[0];
  auto attempts = std::make_shared<int>(0);
  auto shared_msg = std::make_shared<const Msg>(std::move(m));
  std::string key = q.String();
  auto self = shared_from_this();
  auto run = [self, key, q, shared_msg, attempts]() {
    return self->group_.DoChan(
        key, [self, q, m = shared_msg, attempts]() -> awaitable<Result<std::shared_ptr<const Outcome>>> {
          auto [fctx, cancel] = WithTimeout(Context(), kDefaultDNSTimeout);
          Result<BatchResult> r = Error();
          bool cacheable = true;
          if (isIPRequest(q)) {
            r = co_await self->ipExchange(fctx, m);
          } else {
            auto clients = self->matchPolicy(*m);
            r = co_await batchExchange(fctx, clients.empty() ? self->main_ : clients, m);
            if (r) cacheable = r->cacheable;
          }
          // The error travels inside the outcome, not as the group's own error, so that the
          // attempt number goes with it: 0 for the first failure of this call's lookups, 1 for the
          // next.
          auto o = std::make_shared<Outcome>();
          if (!r) {
            o->err = r.error();
            o->attempt = (*attempts)++;
          } else {
            if (cacheable) putMsgToCache(*self->cache_, q, r->msg);
            o->msg = std::move(r->msg);
          }
          cancel();
          co_return std::shared_ptr<const Outcome>(o);
        });
  };
  // A failure that served only this caller is retried in the background, at most 3 times.
  auto should_retry = [](const common::singleflight::Result<std::shared_ptr<const Outcome>>& r) {
    return r.Val && r.Val->err && !r.Shared && r.Val->attempt < 3;
  };
  auto ch = run();
  auto got = co_await ch->Receive(ctx);
  // The result may have arrived just as ctx ended; it is taken if so.
  if (!got) got = ch->TryReceive();
  if (!got) {
    Spawn([](decltype(ch) ch, decltype(run) run, decltype(should_retry) retry) -> awaitable<void> {
      auto r = co_await ch->Receive();
      if (r && retry(*r)) (void)run();
    }(ch, run, should_retry));
    co_return ctx.Err() ? ctx.Err() : ErrCanceled;
  }
  if (got->Err) co_return got->Err;
  if (should_retry(*got)) (void)run();
  const Outcome& o = *got->Val;
  if (o.err) co_return o.err;
  // A shared answer is copied for each caller; this one is ours alone otherwise.
  co_return Msg(o.msg);
}

// The first policy that yields clients wins, so the order of policy_ is the priority. An empty
// result leaves the choice to the caller's main or fallback clients.
std::vector<ClientPtr> Resolver::matchPolicy(const Msg& m) const {
  if (policy_.empty()) return {};
  std::string domain = msgToDomain(m);
  if (domain.empty()) return {};
  for (const auto& p : policy_) {
    auto c = p->Match(domain);
    if (!c.empty()) return c;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty()) return false;
  std::string domain = msgToDomain(m);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_)
    if (f->MatchDomain(domain)) return true;
  return false;
}

// A matching policy settles the choice, then a fallback domain filter; neither asks main.
// Otherwise main is asked, and with fallback configured its answer stands only if it holds an
// address and none matches a fallback IP filter. One match among several addresses is enough to
// turn to fallback, as is an error.
awaitable<Result<BatchResult>> Resolver::ipExchange(Context ctx, std::shared_ptr<const Msg> m) {
  if (auto clients = matchPolicy(*m); !clients.empty()) co_return co_await Take(asyncExchange(ctx, clients, m));
  if (shouldOnlyQueryFallback(*m)) co_return co_await Take(asyncExchange(ctx, fallback_, m));
  auto main = asyncExchange(ctx, main_, m);
  if (fallback_.empty()) co_return co_await Take(main);
  std::shared_ptr<BatchChannel> fb;
  // Started now, fallback runs alongside main and saves time if main is rejected; a lazy one
  // starts only then.
  if (!fallbackLazyQuery_) fb = asyncExchange(ctx, fallback_, m);
  auto r = co_await Take(main);
  if (r) {
    auto ips = msgToIP(r->msg);
    bool trusted = !ips.empty();
    for (const auto& ip : ips) {
      for (const auto& f : fallbackIPFilters_)
        if (f->MatchIp(ip)) trusted = false;
      if (!trusted) break;
    }
    if (trusted) co_return r;
  }
  if (!fb) fb = asyncExchange(ctx, fallback_, m);
  co_return co_await Take(fb);
}

awaitable<Result<std::vector<IP>>> Resolver::lookupIP(Context ctx, std::string host, uint16_t type) {
  if (auto ip = IP::Parse(host)) {
    IP u = ip->Unmap();
    bool v4 = u.Is4();
    if ((type == msg::TypeAAAA && !v4) || (type == msg::TypeA && v4)) co_return std::vector<IP>{u};
    co_return res::ErrIPVersion;
  }
  auto reply = co_await ExchangeContext(ctx, Msg::Query(msg::Fqdn(host), type));
  if (!reply) co_return reply.error();
  auto ips = msgToIP(*reply);
  if (ips.empty()) co_return res::ErrIPNotFound;
  co_return ips;
}

awaitable<Result<std::vector<IP>>> Resolver::LookupIPv4(Context ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), msg::TypeA);
}
awaitable<Result<std::vector<IP>>> Resolver::LookupIPv6(Context ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), msg::TypeAAAA);
}

awaitable<Result<std::vector<IP>>> Resolver::LookupIP(Context ctx, std::string host) {
  using IPChannel = Channel<std::vector<IP>>;
  auto ch = std::make_shared<IPChannel>(1);
  auto v6task = [](std::shared_ptr<Resolver> self, Context ctx, std::string host,
                   std::shared_ptr<IPChannel> ch) -> awaitable<void> {
    auto r = co_await self->lookupIP(ctx, std::move(host), msg::TypeAAAA);
    if (r) ch->TrySend(std::move(*r));
    // Closing without a value tells the waiter that the lookup failed; an empty channel that is
    // still open means it is running.
    ch->Close();
  }(shared_from_this(), ctx, host, ch);
  // A context that can never end needs no cancellation hook.
  if (ctx.state())
    Spawn(ctx, std::move(v6task));
  else
    Spawn(std::move(v6task));
  auto v4 = co_await lookupIP(ctx, host, msg::TypeA);
  // The IPv6 lookup often is done already (answers from the cache): look before starting a timer.
  if (ch->Size() == 0 && !ch->Closed()) co_await Yield();
  std::optional<std::vector<IP>> v6;
  bool timed_out = false;
  if (ch->Size() > 0 || ch->Closed()) {
    v6 = ch->TryReceive();
  } else {
    // The wait counts from the end of the IPv4 lookup and under a context apart from the caller's;
    // zero means 100 ms.
    auto [tctx, cancel] = WithTimeout(Context(), ipv6Timeout_ == Duration::zero() ? std::chrono::milliseconds(100) : ipv6Timeout_);
    v6 = co_await ch->Receive(tctx);
    timed_out = !v6 && !ch->Closed();
    cancel();
  }
  if (v6) {
    std::vector<IP> out = v4 ? *v4 : std::vector<IP>{};
    out.insert(out.end(), v6->begin(), v6->end());
    co_return out;
  }
  if (timed_out) co_return v4 ? *v4 : std::vector<IP>{};
  if (!v4) co_return res::ErrIPNotFound;
  co_return *v4;
}

// Returns the ECH value of the first HTTPS record that has one, in answer order. Other record
// types, such as a CNAME on the way, and records that do not decode are skipped.
awaitable<Result<std::vector<uint8_t>>> Resolver::ResolveECH(Context ctx, std::string host) {
  auto reply = co_await ExchangeContext(ctx, Msg::Query(msg::Fqdn(host), msg::TypeHTTPS));
  if (!reply) co_return reply.error();
  for (const auto& rr : reply->answer) {
    if (rr.type != msg::TypeHTTPS) continue;
    auto s = msg::DecodeSVCB(rr.rdata);
    if (!s) continue;
    for (const auto& p : s->params)
      if (p.key == msg::SVCBKeyECH) co_return p.value;
  }
  co_return NewError("no ECH config found in DNS records");
}

void Resolvers::ClearCache() {
  if (Resolver) Resolver->ClearCache();
  if (ProxyResolver) ProxyResolver->ClearCache();
  if (DirectResolver) DirectResolver->ClearCache();
}

void Resolvers::ResetConnection() {
  if (Resolver) Resolver->ResetConnection();
  if (ProxyResolver) ProxyResolver->ResetConnection();
  if (DirectResolver) DirectResolver->ResetConnection();
}

// One Builder serves a whole configuration, so its table lets the server lists share clients. It
// holds config by reference, so config must outlive it.
struct Builder {
  const Config& config;
  std::shared_ptr<Resolver> defaultResolver;
  std::vector<std::pair<NameServer, ClientPtr>> table;

  // An equal record gives its client as it is. Failing that, the first record with an equal
  // transport lends its client, rewrapped with the new parameters; the search goes on after such a
  // hit because an exact match may still follow. Only without either is a new client made.
  std::vector<ClientPtr> Make(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      ClientPtr found, transport;
      for (const auto& [rec, c] : table) {
        if (rec.Equal(ns)) {
          found = c;
          break;
        }
        if (!transport && rec.transportEqual(ns)) transport = c;
      }
      if (found) {
        out.push_back(found);
        continue;
      }
      ClientPtr c = transport ? rewrapClient(transport, ns.Params) : transform({ns}, defaultResolver).at(0);
      table.emplace_back(ns, c);
      out.push_back(c);
    }
    return out;
  }

  // Domain entries in a row share one trie, and a matcher entry closes it, so policies are tried
  // in configured order: a.example, b.example, matcher, c.example become trie, matcher, trie. An
  // invalid domain is logged and skipped.
  std::vector<PolicyPtr> Policies(const std::vector<Policy>& list) {
    std::vector<PolicyPtr> out;
    std::shared_ptr<res::DomainTrie<std::vector<ClientPtr>>> pending;
    for (const auto& p : list) {
      if (p.Matcher) {
        auto clients = Make(p.NameServers);
        if (pending) {
          pending->Optimize();
          out.push_back(std::make_shared<domainTriePolicy>(std::move(pending)));
          pending.reset();
        }
        out.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(clients)));
        continue;
      }
      if (!pending) pending = std::make_shared<res::DomainTrie<std::vector<ClientPtr>>>();
      auto clients = Make(p.NameServers);
      if (auto r = pending->Insert(p.Domain, clients); !r) Warnln("[DNS] skip invalid nameserver policy: %s", r.error());
    }
    if (pending) {
      pending->Optimize();
      out.push_back(std::make_shared<domainTriePolicy>(std::move(pending)));
    }
    return out;
  }

  std::shared_ptr<Resolver> Base() {
    auto r = std::make_shared<Resolver>();
    r->cache_ = newCache(config.CacheAlgorithm, config.CacheMaxSize);
    r->ipv6Timeout_ = std::chrono::milliseconds(config.IPv6Timeout);
    return r;
  }
};

Resolvers NewResolver(const Config& config) {
  Builder b{config, nullptr, {}};
  // Must be set before the first Make, which passes it to transform for new clients. The default
  // resolver's own clients get a null resolver, so they do not depend on themselves.
  b.defaultResolver = b.Base();
  b.defaultResolver->main_ = transform(config.DefaultNameserver, nullptr);

  auto main = b.Base();
  main->main_ = b.Make(config.NameServer);
  main->policy_ = b.Policies(config.NameServerPolicy);
  main->defaultResolver_ = b.defaultResolver;

  std::shared_ptr<Resolver> proxy, direct;
  if (!config.ProxyServerNameserver.empty()) {
    proxy = b.Base();
    proxy->main_ = b.Make(config.ProxyServerNameserver);
    proxy->policy_ = b.Policies(config.ProxyServerPolicy);
  }
  if (!config.DirectNameServer.empty()) {
    direct = b.Base();
    direct->main_ = b.Make(config.DirectNameServer);
    // Copies the list of pointers, so both resolvers use the same policy objects.
    if (config.DirectFollowPolicy) direct->policy_ = main->policy_;
  }
  if (!config.Fallback.empty()) {
    main->fallback_ = b.Make(config.Fallback);
    main->fallbackIPFilters_ = config.FallbackIPFilter;
    main->fallbackDomainFilters_ = config.FallbackDomainFilter;
    main->fallbackLazyQuery_ = config.FallbackLazyQuery;
  }
  return Resolvers(main, proxy, direct);
}

DNSResolverPtr NewResolverWithClients(std::vector<ClientPtr> main) {
  static const Config defaults;
  Builder b{defaults, nullptr, {}};
  auto r = b.Base();
  r->SetMainForSystem(std::move(main));
  return r;
}

PolicyPtr NewMatcherPolicy(DomainMatcherPtr matcher, std::vector<ClientPtr> clients) {
  return std::make_shared<domainMatcherPolicy>(std::move(matcher), std::move(clients));
}

void InstallResolvers(const Resolvers& rs) {
  auto all = std::make_shared<Resolvers>(rs);
  res::SetDefaultResolver(all);
  // A null proxy or direct resolver is replaced by the main one.
  res::SetProxyServerHostResolver(rs.ProxyResolver && rs.ProxyResolver->Invalid() ? rs.ProxyResolver : rs.Resolver);
  res::SetDirectHostResolver(rs.DirectResolver && rs.DirectResolver->Invalid() ? rs.DirectResolver : rs.Resolver);
}

}  // namespace engine::dns
