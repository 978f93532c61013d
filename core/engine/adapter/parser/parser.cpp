/*
 * Builds a proxy by table lookup: each row of kKinds pairs a type text with an instance of Build,
 * which decodes the mapping into that kind's record and calls its constructor. ParseProxy applies
 * the caller's options first, since the builder needs them, then picks the row, builds the adapter
 * and wraps it for multiplexing, automatic closing and finally as a Proxy. Each step returns its
 * error at once, so a later step works only on a finished result.
 */
#include "core/engine/adapter/parser/parser.h"

#include "core/engine/adapter/outbound/easytier.h"
#include "core/engine/adapter/outbound/zerotier.h"
#include "core/engine/adapter/outbound/gostrelay.h"
#include "core/engine/adapter/outbound/hysteria.h"
#include "core/engine/adapter/outbound/hysteria2.h"
#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/adapter/outbound/mieru.h"
#include "core/engine/adapter/outbound/openvpn.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/shadowquic.h"
#include "core/engine/adapter/outbound/shadowsocksr.h"
#include "core/engine/adapter/outbound/snell.h"
#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/adapter/outbound/tailscale.h"
#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/adapter/outbound/anytls.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/adapter/outbound/trusttunnel.h"
#include "core/engine/adapter/outbound/tuic.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/adapter/outbound/wireguard.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::adapter::parser {

namespace structure = common::structure;
namespace outbound = adapter::outbound;

namespace {

using Built = Result<outbound::ProxyAdapterPtr>;
using Builder = Built (*)(const structure::Value& mapping, const outbound::BasicOption& basic);

// A fresh record holding only the caller's basic option, filled from the whole mapping.
template <class R>
Result<R> DecodeRecord(const structure::Value& mapping, const outbound::BasicOption& basic) {
  R r;
  r.basic = basic;
  if (auto e = structure::Decoder(structure::ProxySettings()).Decode(mapping, &r); !e) return e.error();
  // A TLS hello carries each protocol name with a one-byte length: an empty or over-long
  // name is refused here rather than at the first dial.
  if constexpr (requires { r.ALPN; }) {
    // The check is compiled only for records that have such a member. A list left out of the
    // mapping is not checked.
    if (r.ALPN) {
      // The added prefix names the option at fault, while %w keeps the cause in the error.
      if (auto c = component::tls::utls::CheckALPNProtocols(*r.ALPN); !c) return Errorf("alpn: %w", c.error());
    }
  }
  return r;
}

// Constructors that cannot fail and those that can, to one shape.
template <class R, auto Ctor>
Built Build(const structure::Value& mapping, const outbound::BasicOption& basic) {
  auto r = DecodeRecord<R>(mapping, basic);
  if (!r) return r.error();
  // The choice is made at compile time from what the constructor returns: a type with has_value()
  // is treated as a Result and checked, anything else is taken as the adapter itself. A new
  // constructor of either form therefore fits the table without an adapter function of its own.
  if constexpr (requires(R& x) { Ctor(x).has_value(); }) {
    auto a = Ctor(*r);
    if (!a) return a.error();
    // Converts the kind's own pointer to the common one, which gives all instances the single
    // Builder signature the table needs.
    return outbound::ProxyAdapterPtr(*a);
  } else {
    return outbound::ProxyAdapterPtr(Ctor(*r));
  }
}

// One row of the table. The text is a view of a string literal, so the views that Kinds hands out
// stay valid for the whole run.
struct Kind {
  std::string_view type;
  Builder build;  // null: the adapter is not part of this build
};

// Every kind of the proxy dialect. Kinds whose adapter is not built yet keep their row, so
// their entries fail with a clear message rather than as unknown texts.
const Kind kKinds[] = {
    {"anytls", Build<outbound::AnyTLSOption, outbound::NewAnyTLS>},
    {"direct", Build<outbound::DirectOption, outbound::NewDirectWithOption>},
    {"dns", Build<outbound::DnsOption, outbound::NewDnsWithOption>},
    {"easytier", Build<outbound::EasyTierOption, outbound::NewEasyTier>},
    {"gost-relay", Build<outbound::GostRelayOption, outbound::NewGostRelay>},
    {"http", Build<outbound::HttpOption, outbound::NewHttp>},
    {"hysteria", Build<outbound::HysteriaOption, outbound::NewHysteria>},
    {"hysteria2", Build<outbound::Hysteria2Option, outbound::NewHysteria2>},
    {"masque", Build<outbound::MasqueOption, outbound::NewMasque>},
    {"mieru", Build<outbound::MieruOption, outbound::NewMieru>},
    {"openvpn", Build<outbound::OpenVPNOption, outbound::NewOpenVPN>},
    {"reject", Build<outbound::RejectOption, outbound::NewRejectWithOption>},
    {"rematch", Build<outbound::RematchOption, outbound::NewRematch>},
    {"shadowquic", Build<outbound::ShadowQuicOption, outbound::NewShadowQuic>},
    {"snell", Build<outbound::SnellOption, outbound::NewSnell>},
    {"socks5", Build<outbound::Socks5Option, outbound::NewSocks5>},
    {"ss", Build<outbound::ShadowSocksOption, outbound::NewShadowSocks>},
    {"ssh", Build<outbound::SshOption, outbound::NewSsh>},
    {"ssr", Build<outbound::ShadowSocksROption, outbound::NewShadowSocksR>},
    {"sudoku", Build<outbound::SudokuOption, outbound::NewSudoku>},
    {"tailscale", Build<outbound::TailscaleOption, outbound::NewTailscale>},
    {"trojan", Build<outbound::TrojanOption, outbound::NewTrojan>},
    {"trusttunnel", Build<outbound::TrustTunnelOption, outbound::NewTrustTunnel>},
    {"tuic", Build<outbound::TuicOption, outbound::NewTuic>},
    {"vless", Build<outbound::VlessOption, outbound::NewVless>},
    {"vmess", Build<outbound::VmessOption, outbound::NewVmess>},
    {"wireguard", Build<outbound::WireGuardOption, outbound::NewWireGuard>},
    {"zerotier", Build<outbound::ZeroTierOption, outbound::NewZeroTier>},
};

}  // namespace

ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel) {
  // Assigns a copy and leaves the captured pointer in place, so one option can serve many
  // ParseProxy calls.
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

std::vector<KindInfo> Kinds() {
  std::vector<KindInfo> out;
  // Availability is read from the builder pointer itself, so it cannot drift from what ParseProxy
  // accepts.
  for (const auto& k : kKinds) out.push_back({k.type, k.build != nullptr});
  return out;
}

Result<std::shared_ptr<Proxy>> ParseProxy(const structure::Value& mapping, std::vector<ProxyOption> options) {
  // A value that is not a map gives null here and ends in the same error as a map without the key.
  // A type that is not text, such as a number, is refused as well.
  const structure::Value* type = mapping.IsMap() ? mapping.AsMap().Find("type") : nullptr;
  if (!type || !type->IsText()) return NewError("missing type");
  proxyOption opt;
  // Options run in the order given, so the last one to set a field wins. An empty std::function
  // would throw when called and is skipped.
  for (const auto& apply : options) {
    if (apply) apply(opt);
  }
  outbound::BasicOption basic;
  basic.TunnelForAPI = opt.TunnelForAPI;
  basic.ProviderName = opt.ProviderName;

  const Kind* kind = nullptr;
  // The comparison is exact and case-sensitive, so "SS" does not match "ss". The loop needs no
  // early exit because the texts in the table are distinct.
  for (const auto& k : kKinds) {
    if (k.type == type->AsText()) kind = &k;
  }
  if (!kind) return Errorf("unsupport proxy type: %s", type->AsText());
  // Has to come before the call below, which would otherwise go through a null function pointer.
  if (!kind->build) return Errorf("proxy type %s is not available in this build", type->AsText());
  auto adapter = kind->build(mapping, basic);
  if (!adapter) return adapter.error();

  // Without a "smux" key the lookup gives null, which is passed on as it is.
  auto wrapped = outbound::ApplySingMux(mapping.AsMap().Find("smux"), *adapter);
  // The adapter is already built but not yet inside the auto-close wrapper, so it is closed by
  // hand on this path. The result of that close is dropped so that the caller sees the
  // multiplexing error.
  if (!wrapped) {
    (void)(*adapter)->Close();
    return wrapped.error();
  }
  // From here on the name stands for the multiplexed adapter, so the auto-close wrapper goes
  // around the outer layer and not the bare one.
  adapter = std::move(*wrapped);
  return NewProxy(outbound::NewAutoCloseProxyAdapter(*adapter));
}

}  // namespace engine::adapter::parser
