#include "core/engine/adapter/parser/parser.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/structure/structure.h"

namespace engine::adapter::parser {

namespace structure = common::structure;
namespace outbound = adapter::outbound;

const structure::Table<BrutalOption>& StructureFields(const BrutalOption*) {
  static const structure::Table<BrutalOption> t{"outbound.BrutalOption",
                                                "proxy",
                                                {
                                                    structure::F("enabled,omitempty", &BrutalOption::Enabled),
                                                    structure::F("up,omitempty", &BrutalOption::Up),
                                                    structure::F("down,omitempty", &BrutalOption::Down),
                                                }};
  return t;
}

const structure::Table<SingMuxOption>& StructureFields(const SingMuxOption*) {
  static const structure::Table<SingMuxOption> t{
      "outbound.SingMuxOption",
      "proxy",
      {
          structure::F("enabled,omitempty", &SingMuxOption::Enabled),
          structure::F("protocol,omitempty", &SingMuxOption::Protocol),
          structure::F("max-connections,omitempty", &SingMuxOption::MaxConnections),
          structure::F("min-streams,omitempty", &SingMuxOption::MinStreams),
          structure::F("max-streams,omitempty", &SingMuxOption::MaxStreams),
          structure::F("padding,omitempty", &SingMuxOption::Padding),
          structure::F("statistic,omitempty", &SingMuxOption::Statistic),
          structure::F("only-tcp,omitempty", &SingMuxOption::OnlyTcp),
          structure::F("brutal-opts,omitempty", &SingMuxOption::BrutalOpts),
      }};
  return t;
}

namespace {

using Built = Result<outbound::ProxyAdapterPtr>;
using Builder = Built (*)(const structure::Value& mapping, const outbound::BasicOption& basic);

// A fresh record holding only the caller's basic option, filled from the whole mapping.
template <class R>
Result<R> DecodeRecord(const structure::Value& mapping, const outbound::BasicOption& basic) {
  R r;
  r.basic = basic;
  if (auto e = structure::Decoder(structure::ProxySettings()).Decode(mapping, &r); !e) return e.error();
  return r;
}

// Constructors that cannot fail and those that can, to one shape.
template <class R, auto Ctor>
Built Build(const structure::Value& mapping, const outbound::BasicOption& basic) {
  auto r = DecodeRecord<R>(mapping, basic);
  if (!r) return r.error();
  if constexpr (requires(R& x) { Ctor(x).has_value(); }) {
    auto a = Ctor(*r);
    if (!a) return a.error();
    return outbound::ProxyAdapterPtr(*a);
  } else {
    return outbound::ProxyAdapterPtr(Ctor(*r));
  }
}

struct Kind {
  std::string_view type;
  Builder build;  // null: the adapter is not part of this build
};

// Every kind of the proxy dialect. Kinds whose adapter is not built yet keep their row, so
// their entries fail with a clear message rather than as unknown texts.
const Kind kKinds[] = {
    {"anytls", nullptr},
    {"direct", Build<outbound::DirectOption, outbound::NewDirectWithOption>},
    {"dns", Build<outbound::DnsOption, outbound::NewDnsWithOption>},
    {"easytier", nullptr},
    {"gost-relay", nullptr},
    {"http", Build<outbound::HttpOption, outbound::NewHttp>},
    {"hysteria", nullptr},
    {"hysteria2", nullptr},
    {"masque", nullptr},
    {"mieru", nullptr},
    {"openvpn", nullptr},
    {"reject", Build<outbound::RejectOption, outbound::NewRejectWithOption>},
    {"rematch", Build<outbound::RematchOption, outbound::NewRematch>},
    {"shadowquic", nullptr},
    {"snell", nullptr},
    {"socks5", Build<outbound::Socks5Option, outbound::NewSocks5>},
    {"ss", Build<outbound::ShadowSocksOption, outbound::NewShadowSocks>},
    {"ssh", Build<outbound::SshOption, outbound::NewSsh>},
    {"ssr", nullptr},
    {"sudoku", nullptr},
    {"tailscale", nullptr},
    {"trojan", Build<outbound::TrojanOption, outbound::NewTrojan>},
    {"trusttunnel", nullptr},
    {"tuic", nullptr},
    {"vless", Build<outbound::VlessOption, outbound::NewVless>},
    {"vmess", Build<outbound::VmessOption, outbound::NewVmess>},
    {"wireguard", nullptr},
    {"zerotier", nullptr},
};

}  // namespace

ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel) {
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

std::vector<KindInfo> Kinds() {
  std::vector<KindInfo> out;
  for (const auto& k : kKinds) out.push_back({k.type, k.build != nullptr});
  return out;
}

Result<std::shared_ptr<Proxy>> ParseProxy(const structure::Value& mapping, std::vector<ProxyOption> options) {
  const structure::Value* type = mapping.IsMap() ? mapping.AsMap().Find("type") : nullptr;
  if (!type || !type->IsText()) return NewError("missing type");
  proxyOption opt;
  for (const auto& apply : options) {
    if (apply) apply(opt);
  }
  outbound::BasicOption basic;
  basic.TunnelForAPI = opt.TunnelForAPI;
  basic.ProviderName = opt.ProviderName;

  const Kind* kind = nullptr;
  for (const auto& k : kKinds) {
    if (k.type == type->AsText()) kind = &k;
  }
  if (!kind) return Errorf("unsupport proxy type: %s", type->AsText());
  if (!kind->build) return Errorf("proxy type %s is not available in this build", type->AsText());
  auto adapter = kind->build(mapping, basic);
  if (!adapter) return adapter.error();

  if (const structure::Value* smux = mapping.AsMap().Find("smux"); smux && smux->IsMap()) {
    SingMuxOption mux;
    Error failed;
    if (auto e = structure::Decoder(structure::ProxySettings()).Decode(*smux, &mux); !e) {
      failed = e.error();
    } else if (mux.Enabled) {
      // The multiplexing client is not part of this build: an entry that asks for it is
      // refused rather than silently run without it.
      failed = NewError("smux is not available in this build");
    }
    if (failed) {
      (void)(*adapter)->Close();
      return failed;
    }
  }
  return NewProxy(outbound::NewAutoCloseProxyAdapter(*adapter));
}

}  // namespace engine::adapter::parser
