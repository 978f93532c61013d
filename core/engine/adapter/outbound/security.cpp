/*
 * Parses the optional security blocks of a TLS-based adapter into one settings record, and builds
 * the gRPC client such an adapter dials through. Parsing stops at the first failing block, so a
 * caller gets either a complete record or an error; a block that parses to null leaves its pointer
 * null. NewGunClient does not dial: it hands the client a factory, and the dial function runs
 * later for a transport.
 */
#include "core/engine/adapter/outbound/security.h"

#include "core/engine/component/resolver/resolver.h"

namespace engine::adapter::outbound {


Result<SecuritySettings> ParseSecurity(const ECHOptions& echOpts, const ShadowTLSOptions& shadowTLSOpts,
                                       const RestlsOptions& restlsOpts, const JLSOptions& jlsOpts,
                                       const RealityOptions& realityOpts, const std::string& serverName,
                                       const std::string& clientFingerprint) {
  SecuritySettings sec;
  // The resolver is fetched inside the coroutine, so a lookup uses the one current at that moment,
  // not the one present at parse time.
  ECHLookup lookup = [](Context ctx, std::string name) -> awaitable<Result<std::vector<uint8_t>>> {
    auto r = component::resolver::ProxyServerHostResolver();
    co_return co_await component::resolver::ResolveECHWithResolver(std::move(ctx), std::move(name), std::move(r));
  };
  auto ech = echOpts.Parse(lookup);
  if (!ech) return ech.error();
  sec.ech = *ech;
  auto stls = shadowTLSOpts.Parse();
  if (!stls) return stls.error();
  // Two checks: the outer result tells a valid block from an error, the inner value whether the
  // block was configured at all.
  if (*stls)
    sec.shadowTLS = std::make_shared<transport::vmess::ShadowTLSSettings>(
        transport::vmess::ShadowTLSSettings{(*stls)->Password, (*stls)->Version});
  auto restls = restlsOpts.Parse(serverName, clientFingerprint);
  if (!restls) return restls.error();
  if (*restls) {
    // Filled while still mutable, since sec.restls points to const.
    auto s = std::make_shared<RestlsLayerSettings>();
    s->config = **restls;
    s->ServerName = serverName;
    sec.restls = std::move(s);
  }
  auto jls = jlsOpts.Parse();
  if (!jls) return jls.error();
  if (*jls)
    sec.jls = std::make_shared<transport::vmess::JLSSettings>(transport::vmess::JLSSettings{(*jls)->UserName, (*jls)->Password});
  auto reality = realityOpts.Parse();
  if (!reality) return reality.error();
  if (*reality) {
    auto r = std::make_shared<component::tls::RealityConfig>();
    r->PublicKey = (*reality)->PublicKey;
    r->ShortID = (*reality)->ShortID;
    r->SupportX25519MLKEM768 = (*reality)->SupportX25519MLKEM768;
    sec.reality = std::move(r);
  }
  return sec;
}

std::shared_ptr<transport::gun::Client> NewGunClient(constant::DialerPtr dialer, std::string addr,
                                                     std::shared_ptr<const transport::vmess::TLSConfig> tls,
                                                     transport::gun::Config cfg, const GrpcOptions& limits) {
  namespace gun = transport::gun;
  // The network and address handed in by the transport are ignored in favour of addr. Both
  // captures are copies, because the function outlives this call.
  gun::DialFunc dial = [dialer, addr](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
    auto c = co_await dialer->DialContext(ctx, "tcp", addr);
    if (!c) co_return Errorf("%s connect error: %s", addr, c.error().Message());
    co_return *c;
  };
  auto pool = GunPool(limits);
  return std::make_shared<gun::Client>([dial, tls, cfg] { return gun::NewTransport(dial, tls, cfg); },
                                       pool.MaxConnections, pool.MinStreams, pool.MaxStreams);
}

}  // namespace engine::adapter::outbound
