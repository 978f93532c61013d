// The local server's handler chain.

#include <chrono>

#include "core/engine/component/resolver/log.h"
#include "core/engine/dns/server.h"
#include "core/engine/dns/util.h"

namespace engine::dns {

namespace res = component::resolver;

namespace {

constexpr uint32_t kHostsTTL = 10;

void MarkAnswer(Msg& reply, const Msg& query) {
  reply.SetReply(query);
  reply.rcode = msg::RcodeSuccess;
  reply.authoritative = true;
  reply.recursion_available = true;
}

void Remember(MappingTable& mapping, const IP& ip, const std::string& host, uint32_t ttl_seconds) {
  mapping.SetWithExpire(ip, host, std::chrono::system_clock::now() + std::chrono::seconds(ttl_seconds));
}

}  // namespace

handler compose(std::vector<middleware> middlewares, handler last) {
  handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

middleware withHosts(std::shared_ptr<MappingTable> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](context::DNSContext* ctx, const Msg& query) -> awaitable<Result<Msg>> {
      const auto& q = query.question[0];
      if (!isIPRequest(q)) co_return co_await next(ctx, query);
      const std::string host = msgToDomain(query);
      const bool addr_query = q.qtype == msg::TypeA || q.qtype == msg::TypeAAAA;
      auto [value, found] = res::DefaultHosts().Search(host, !addr_query);
      if (found && value) {
        Msg reply = query;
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
              continue;
            }
            if (mapping) Remember(*mapping, ip, host, kHostsTTL);
          }
        }
        ctx->SetType("host");
        MarkAnswer(reply, query);
        co_return reply;
      }
      if (value && value->IsDomain) {
        // An alias whose target the table does not hold: ask on for the target.
        Msg aliased = query;
        aliased.question[0].name = value->Domain + ".";
        auto r = co_await next(ctx, aliased);
        if (!r) co_return r.error();
        Msg reply = std::move(*r);
        reply.id = query.id;
        reply.question = query.question;
        reply.answer.insert(reply.answer.begin(), msg::NewCNAME(q.name, kHostsTTL, value->Domain + "."));
        co_return reply;
      }
      co_return co_await next(ctx, query);
    };
  };
}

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
        case msg::TypeSVCB:
        case msg::TypeHTTPS:
          co_return handleMsgWithEmptyAnswer(query);
        default:
          co_return co_await next(ctx, query);
      }
      Msg reply = query;
      reply.answer.clear();
      reply.answer.push_back(std::move(rr));
      ctx->SetType("fakeip");
      setMsgTTL(reply, ttl);
      MarkAnswer(reply, query);
      co_return reply;
    };
  };
}

middleware withMapping(std::shared_ptr<MappingTable> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](context::DNSContext* ctx, const Msg& query) -> awaitable<Result<Msg>> {
      if (!isIPRequest(query.question[0])) co_return co_await next(ctx, query);
      auto r = co_await next(ctx, query);
      if (!r) co_return r.error();
      const std::string host = msgToDomain(query);
      for (const auto& rr : r->answer) {
        if (rr.type != msg::TypeA && rr.type != msg::TypeAAAA) continue;
        const IP ip = msg::RRAddress(rr).Unmap();
        // Only addresses a program could reach out there: private, loopback and link-local
        // answers would shadow local hosts.
        if (!ip.IsValid() || !ip.IsGlobalUnicast() || ip.IsPrivate()) continue;
        Remember(*mapping, ip, host, std::max<uint32_t>(rr.ttl, 1));
      }
      co_return r;
    };
  };
}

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
    Msg reply = std::move(*r);
    const uint16_t rcode = reply.rcode;
    reply.SetReply(query);
    reply.rcode = rcode;
    reply.authoritative = true;
    co_return reply;
  };
}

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

std::shared_ptr<Service> NewService(handler h) { return std::make_shared<Service>(std::move(h)); }

awaitable<Result<Msg>> Service::ServeMsg(Context ctx, Msg m) {
  if (m.question.empty()) co_return NewError("at least one question is required");
  auto dctx = context::NewDNSContext(std::move(ctx));
  auto r = co_await handler_(&dctx, m);
  if (!r) co_return r.error();
  if (const RR* opt = m.IsEdns0(); opt && !r->IsEdns0()) {
    RR reply_opt = msg::NewOPT(1232);
    reply_opt.ttl = opt->ttl & 0x8000;  // the DO bit
    r->extra.push_back(std::move(reply_opt));
  }
  co_return r;
}

}  // namespace engine::dns
