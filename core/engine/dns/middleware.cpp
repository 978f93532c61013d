// The local server's handler chain.

#include <chrono>

#include "core/engine/component/resolver/log.h"
#include "core/engine/dns/server.h"
#include "core/engine/dns/util.h"

namespace engine::dns {

namespace res = component::resolver;

namespace {

// In seconds. It is the TTL of records built from the hosts table and also the lifetime of the
// mapping entries noted with them, so both run out together.
constexpr uint32_t kHostsTTL = 10;

// Called once the records are in place: SetReply copies the id, opcode and question from the query
// and leaves the answer section alone.
void MarkAnswer(Msg& reply, const Msg& query) {
  reply.SetReply(query);
  reply.rcode = msg::RcodeSuccess;
  reply.authoritative = true;
  reply.recursion_available = true;
}

// Turns a TTL into an absolute expiry time: a TTL of 10 set at 12:00:00 lapses at 12:00:10.
void Remember(MappingTable& mapping, const IP& ip, const std::string& host, uint32_t ttl_seconds) {
  mapping.SetWithExpire(ip, host, std::chrono::system_clock::now() + std::chrono::seconds(ttl_seconds));
}

}  // namespace

// Wraps from the back of the list to the front, so the first middleware ends up outermost and sees
// a query first. For {hosts, mapping} and a resolver the result is hosts(mapping(resolver)); an
// empty list gives back the last handler itself.
handler compose(std::vector<middleware> middlewares, handler last) {
  handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

namespace {

// What the hosts table makes of a query: an answer of its own, an alias whose target the
// table does not hold (the chain is asked for the target), or neither.
struct HostsOutcome {
  std::optional<Msg> answer;
  std::string alias;
};

// Needs a query with at least one question. The mapping may be null, in which case nothing is
// recorded. The context's type is set only when the table gives an answer of its own, so otherwise
// the inner handlers choose it.
HostsOutcome lookHosts(context::DNSContext* ctx, const Msg& query, MappingTable* mapping) {
  const auto& q = query.question[0];
  const std::string host = msgToDomain(query);
  const bool addr_query = q.qtype == msg::TypeA || q.qtype == msg::TypeAAAA;
  auto [value, found] = res::DefaultHosts().Search(host, !addr_query);
  HostsOutcome out;
  if (found && value) {
    Msg reply = query;
    // A CNAME query for a name that the table maps to addresses gets a successful reply without
    // records.
    if (q.qtype == msg::TypeCNAME) {
      if (value->IsDomain) {
        reply.answer.insert(reply.answer.begin(), msg::NewCNAME(q.name, kHostsTTL, msg::Fqdn(value->Domain)));
      }
    } else {
      for (const auto& raw : value->IPs) {
        const IP ip = raw.Unmap();
        if (q.qtype == msg::TypeA && ip.Is4()) {
          reply.answer.push_back(msg::NewA(q.name, kHostsTTL, ip));
        } else if (q.qtype == msg::TypeAAAA && ip.Is6()) {
          reply.answer.push_back(msg::NewAAAA(q.name, kHostsTTL, ip));
        } else {
          // An address of the other family is neither answered nor recorded. If none matches, the
          // empty reply still goes out as a success, so a name with only IPv4 addresses in the
          // table never has its AAAA query passed on.
          continue;
        }
        if (mapping) Remember(*mapping, ip, host, kHostsTTL);
      }
    }
    ctx->SetType("host");
    MarkAnswer(reply, query);
    out.answer = std::move(reply);
  } else if (value && value->IsDomain) {
    out.alias = value->Domain;
  }
  return out;
}

// Works on a copy because the caller still needs the original query for aliasReply. The added dot
// makes the name absolute: alias "b.test" is asked as "b.test.".
Msg aliasedQuery(const Msg& query, const std::string& alias) {
  Msg aliased = query;
  aliased.question[0].name = alias + ".";
  return aliased;
}

// The target's answer as the answer to the query, behind the alias record.
Msg aliasReply(Msg reply, const Msg& query, const std::string& alias) {
  // The reply was made for the target's name, so the id and question must go back to what the
  // client sent. For a query of a.test. with alias b.test, the client reads a.test. CNAME b.test.
  // first and then the records of b.test.
  reply.id = query.id;
  reply.question = query.question;
  reply.answer.insert(reply.answer.begin(), msg::NewCNAME(query.question[0].name, kHostsTTL, alias + "."));
  return reply;
}

// Records the reachable addresses of an answer under the query's name.
void rememberAnswers(MappingTable& mapping, const Msg& query, const Msg& reply) {
  // The name asked for is used, not the owner of each record, so addresses at the end of a CNAME
  // chain still map to the name the client knows.
  const std::string host = msgToDomain(query);
  for (const auto& rr : reply.answer) {
    if (rr.type != msg::TypeA && rr.type != msg::TypeAAAA) continue;
    const IP ip = msg::RRAddress(rr).Unmap();
    // Only addresses a program could reach out there: private, loopback and link-local
    // answers would shadow local hosts.
    if (!ip.IsValid() || !ip.IsGlobalUnicast() || ip.IsPrivate()) continue;
    // A TTL of 0 is raised to 1, since the entry would otherwise expire the moment it is stored.
    Remember(mapping, ip, host, std::max<uint32_t>(rr.ttl, 1));
  }
}

// The resolver's answer as the server gives it: the query's id, question and flags, the
// answer's own rcode, authoritative.
Msg resolverReply(Msg reply, const Msg& query) {
  // Saved first because SetReply resets the rcode to success; without this an NXDOMAIN would reach
  // the client as an empty success.
  const uint16_t rcode = reply.rcode;
  reply.SetReply(query);
  reply.rcode = rcode;
  reply.authoritative = true;
  return reply;
}

}  // namespace

// Outermost layer when enabled, so the table wins over both fake addresses and the resolver.
// Queries that isIPRequest turns down skip the table.
middleware withHosts(std::shared_ptr<MappingTable> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](context::DNSContext* ctx, const Msg& query) -> awaitable<Result<Msg>> {
      if (!isIPRequest(query.question[0])) co_return co_await next(ctx, query);
      HostsOutcome o = lookHosts(ctx, query, mapping.get());
      if (o.answer) co_return std::move(*o.answer);
      if (!o.alias.empty()) {
        // An alias whose target the table does not hold: ask on for the target.
        Msg aliased = aliasedQuery(query, o.alias);
        // The inner layers see only the aliased query, so a mapping layer below records the
        // addresses under the target's name, not under the name the client asked for.
        auto r = co_await next(ctx, aliased);
        if (!r) co_return r.error();
        co_return aliasReply(std::move(*r), query, o.alias);
      }
      co_return co_await next(ctx, query);
    };
  };
}

// Answers address queries from the pools without asking the next handler. Hosts the skipper names,
// and query types not handled in the switch, go on down the chain. Either pool and the skipper may
// be null.
middleware withFakeIP(component::fakeip::SkipperPtr skipper, component::fakeip::PoolPtr pool4,
                      component::fakeip::PoolPtr pool6, uint32_t ttl) {
  return [=](handler next) -> handler {
    return [=](context::DNSContext* ctx, const Msg& query) -> awaitable<Result<Msg>> {
      const auto& q = query.question[0];
      const std::string host = msgToDomain(query);
      if (skipper && skipper->ShouldSkipped(host)) co_return co_await next(ctx, query);
      RR rr;
      switch (q.qtype) {
        case msg::TypeA: {
          // Without a pool for the family the answer is empty. Passing the query on would hand the
          // client a real address next to the fake one of the other family.
          if (!pool4) co_return handleMsgWithEmptyAnswer(query);
          const IP ip = co_await pool4->Lookup(host);
          rr = msg::NewA(q.name, ttl, ip);
          break;
        }
        case msg::TypeAAAA: {
          if (!pool6) co_return handleMsgWithEmptyAnswer(query);
          const IP ip = co_await pool6->Lookup(host);
          rr = msg::NewAAAA(q.name, ttl, ip);
          break;
        }
        // These records can carry address hints, which would let a client go around the fake
        // address, so they are answered empty.
        case msg::TypeSVCB:
        case msg::TypeHTTPS:
          co_return handleMsgWithEmptyAnswer(query);
        default:
          co_return co_await next(ctx, query);
      }
      Msg reply = query;
      // The reply began as a copy of the query, so whatever answers the query carried must go
      // before the fake one is added.
      reply.answer.clear();
      reply.answer.push_back(std::move(rr));
      ctx->SetType("fakeip");
      setMsgTTL(reply, ttl);
      MarkAnswer(reply, query);
      co_return reply;
    };
  };
}

// Passes the reply on unchanged and records its addresses on the way back; a failed exchange
// records nothing. The mapping must not be null.
middleware withMapping(std::shared_ptr<MappingTable> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](context::DNSContext* ctx, const Msg& query) -> awaitable<Result<Msg>> {
      if (!isIPRequest(query.question[0])) co_return co_await next(ctx, query);
      auto r = co_await next(ctx, query);
      if (!r) co_return r.error();
      rememberAnswers(*mapping, query, *r);
      co_return r;
    };
  };
}

// The end of the chain: it has no next handler. With IPv6 off, AAAA queries get an empty answer
// and the resolver is not asked.
handler withResolver(component::resolver::ResolverPtr resolver, bool ipv6) {
  return [resolver, ipv6](context::DNSContext* ctx, const Msg& query) -> awaitable<Result<Msg>> {
    ctx->SetType("raw");
    const auto& q = query.question[0];
    if (!ipv6 && q.qtype == msg::TypeAAAA) co_return handleMsgWithEmptyAnswer(query);
    auto r = co_await resolver->ExchangeContext(ctx->Ctx(), query);
    if (!r) {
      res::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), r.error().Message());
      co_return r.error();
    }
    co_return resolverReply(std::move(*r), query);
  };
}

// The order of the pushes is the order in which layers see a query. In fake-IP mode the mapping
// layer sees only what the fake-IP layer lets through, such as skipped hosts. In normal mode there
// is no mapping layer, though the hosts layer still records its own addresses.
handler newHandler(component::resolver::ResolverPtr resolver, const EnhancerPtr& enhancer) {
  std::vector<middleware> chain;
  if (enhancer->UseHosts()) chain.push_back(withHosts(enhancer->Mapping()));
  if (enhancer->Mode() == constant::DNSMode::FakeIP) {
    chain.push_back(withFakeIP(enhancer->FakeIPSkipper(), enhancer->FakeIPPool(), enhancer->FakeIPPool6(),
                               enhancer->FakeIPTTL()));
  }
  if (enhancer->Mode() != constant::DNSMode::Normal) chain.push_back(withMapping(enhancer->Mapping()));
  return compose(std::move(chain), withResolver(std::move(resolver), enhancer->IPv6()));
}

cachedHandler newCachedHandler(component::resolver::ResolverPtr resolver, const EnhancerPtr& enhancer) {
  // A fake-IP answer comes from a pool that may write its cache file: those queries wait.
  if (enhancer->Mode() == constant::DNSMode::FakeIP) return nullptr;
  // Built from the inside out, to the same layer order as newHandler, but without coroutines. An
  // empty result means that the query can't be answered at once and has to go through ServeMsg.
  cachedHandler h = [resolver, ipv6 = enhancer->IPv6()](context::DNSContext* ctx, const Msg& query) -> std::optional<Msg> {
    ctx->SetType("raw");
    if (!ipv6 && query.question[0].qtype == msg::TypeAAAA) return handleMsgWithEmptyAnswer(query);
    auto r = resolver->ExchangeCached(query);
    if (!r) return std::nullopt;
    return resolverReply(std::move(*r), query);
  };
  if (enhancer->Mode() != constant::DNSMode::Normal) {
    // The handler built so far is moved into the new lambda before h is assigned, so each layer
    // owns the one below it.
    h = [mapping = enhancer->Mapping(), next = std::move(h)](context::DNSContext* ctx, const Msg& query) -> std::optional<Msg> {
      if (!isIPRequest(query.question[0])) return next(ctx, query);
      auto r = next(ctx, query);
      if (r) rememberAnswers(*mapping, query, *r);
      return r;
    };
  }
  if (enhancer->UseHosts()) {
    h = [mapping = enhancer->Mapping(), next = std::move(h)](context::DNSContext* ctx, const Msg& query) -> std::optional<Msg> {
      if (!isIPRequest(query.question[0])) return next(ctx, query);
      HostsOutcome o = lookHosts(ctx, query, mapping.get());
      if (o.answer) return std::move(o.answer);
      if (o.alias.empty()) return next(ctx, query);
      auto r = next(ctx, aliasedQuery(query, o.alias));
      // A cache miss on the target gives up on the whole query; the full chain then repeats the
      // hosts lookup and asks for the target itself.
      if (!r) return std::nullopt;
      return aliasReply(std::move(*r), query, o.alias);
    };
  }
  return h;
}

std::shared_ptr<Service> NewService(handler h, cachedHandler cached) {
  return std::make_shared<Service>(std::move(h), std::move(cached));
}

namespace {
// A query with EDNS0 gets an OPT record back (the DO bit kept) when the chain added none.
void answerEdns(const Msg& query, Msg& reply) {
  if (const RR* opt = query.IsEdns0(); opt && !reply.IsEdns0()) {
    // Only the DO bit is copied from the query's TTL field. The extended rcode in the top byte is
    // filled in from the reply's rcode when the message is packed.
    RR reply_opt = msg::NewOPT(1232);
    reply_opt.ttl = opt->ttl & 0x8000;  // the DO bit
    reply.extra.push_back(std::move(reply_opt));
  }
}
}  // namespace

// Handlers read question[0] without a check, so a message without questions must be refused here.
awaitable<Result<Msg>> Service::ServeMsg(Context ctx, Msg m) {
  if (m.question.empty()) co_return NewError("at least one question is required");
  auto dctx = context::NewDNSContext(std::move(ctx));
  auto r = co_await handler_(&dctx, m);
  if (!r) co_return r.error();
  answerEdns(m, *r);
  co_return r;
}

// Never waits. An empty result covers a missing cached handler, a message without questions and a
// cache miss alike; the caller then needs ServeMsg, which turns the missing question into an
// error.
std::optional<Msg> Service::ServeCached(const Msg& m) {
  if (!cached_ || m.question.empty()) return std::nullopt;
  auto dctx = context::NewDNSContext(Context::Background());
  auto r = cached_(&dctx, m);
  if (r) answerEdns(m, *r);
  return r;
}

}  // namespace engine::dns
