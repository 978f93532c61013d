/*
 * Compiles the override block's expressions and patterns while the configuration is decoded, then
 * applies the decoded block to one proxy mapping at a time. The two UnmarshalText hooks do the
 * compiling, so a bad text is reported at decoding and not at a later load. The StructureFields
 * tables tie the YAML keys to the schema members. overrideSchema::Apply edits the mapping in place
 * and reads the name back from it between steps, so the order of its steps decides the result.
 */
#include "core/engine/adapter/provider/override_block.h"

namespace engine::adapter::provider {

namespace structure = common::structure;

// Parses into a local first, so source_ and expr_ change together once the text has compiled, and
// String() names the expression that Apply runs.
Result<void> OverrideExpr::UnmarshalText(std::string_view text) {
  auto parsed = OverrideExpression::Parse(text);
  if (!parsed) return parsed.error();
  source_ = std::string(text);
  expr_ = std::move(*parsed);
  return Ok();
}

// An object that has decoded no text holds no expression and leaves the mapping as it is.
Result<void> OverrideExpr::Apply(structure::Map& mapping) const {
  if (!expr_) return Ok();
  return expr_->Apply(mapping);
}

Result<OverrideExpr> NewOverrideExpr(std::string_view source) {
  OverrideExpr e;
  if (auto r = e.UnmarshalText(source); !r) return r.error();
  return e;
}

Result<void> OverridePattern::UnmarshalText(std::string_view text) {
  auto re = Regexp::Compile(text);
  if (!re) return re.error();
  re_ = std::move(*re);
  return Ok();
}

// The pointer argument only selects the overload by type. Neither key is omitempty, so a rule
// without a target is refused while decoding.
const structure::Table<overrideProxyNameSchema>& StructureFields(const overrideProxyNameSchema*) {
  using structure::F;
  using S = overrideProxyNameSchema;
  static const structure::Table<S> t{"provider.overrideProxyNameSchema",
                                     "provider",
                                     {F("pattern", &S::Pattern), F("target", &S::Target)}};
  return t;
}

const structure::Table<overrideSchema>& StructureFields(const overrideSchema*) {
  using structure::F;
  using S = overrideSchema;
  static const structure::Table<S> t{"provider.overrideSchema",
                                     "provider",
                                     {
                                         F("tfo,omitempty", &S::TFO),
                                         F("mptcp,omitempty", &S::MPTcp),
                                         F("udp,omitempty", &S::UDP),
                                         F("udp-over-tcp,omitempty", &S::UDPOverTCP),
                                         F("up,omitempty", &S::Up),
                                         F("down,omitempty", &S::Down),
                                         F("dialer-proxy,omitempty", &S::DialerProxy),
                                         F("skip-cert-verify,omitempty", &S::SkipCertVerify),
                                         F("name-cert-verify,omitempty", &S::NameCertVerify),
                                         F("interface-name,omitempty", &S::Interface),
                                         F("routing-mark,omitempty", &S::RoutingMark),
                                         F("ip-version,omitempty", &S::IPVersion),
                                         F("additional-prefix,omitempty", &S::AdditionalPrefix),
                                         F("additional-suffix,omitempty", &S::AdditionalSuffix),
                                         F("proxy-name,omitempty", &S::ProxyName),
                                         F("override-expr,omitempty", &S::OverrideExprs),
                                     }};
  return t;
}

namespace override_block_detail {

// Presence decides, not the value: an optional holding false, 0 or empty text is written. An int
// is widened to int64_t before the Value is built.
template <class T>
void SetIf(structure::Map& m, const char* key, const std::optional<T>& v) {
  if (!v) return;
  if constexpr (std::is_same_v<T, int>) {
    m.Set(key, structure::Value(static_cast<int64_t>(*v)));
  } else {
    m.Set(key, structure::Value(*v));
  }
}

// A missing name reads as empty text, so a prefix on a nameless mapping yields the prefix alone.
std::string NameOf(const structure::Map& m) {
  const structure::Value* v = m.Find("name");
  return v && v->IsText() ? v->AsText() : std::string();
}

}  // namespace override_block_detail

Result<void> overrideSchema::Apply(structure::Map& m) const {
  using override_block_detail::SetIf;
  SetIf(m, "tfo", TFO);
  SetIf(m, "mptcp", MPTcp);
  SetIf(m, "udp", UDP);
  SetIf(m, "udp-over-tcp", UDPOverTCP);
  SetIf(m, "up", Up);
  SetIf(m, "down", Down);
  SetIf(m, "dialer-proxy", DialerProxy);
  SetIf(m, "skip-cert-verify", SkipCertVerify);
  SetIf(m, "name-cert-verify", NameCertVerify);
  SetIf(m, "interface-name", Interface);
  SetIf(m, "routing-mark", RoutingMark);
  SetIf(m, "ip-version", IPVersion);
  if (ProxyName) {
    // The name is read again for each rule, so rules build on one another: with ^(\w+)-(\d+)$ to
    // $2.$1 and then (?<num>\d+) to n${num}, hk-12 becomes 12.hk and then n12.hk.
    for (const auto& rule : *ProxyName) {
      if (!rule.Pattern.Get()) continue;
      auto renamed = rule.Pattern.Get()->ReplaceAllString(override_block_detail::NameOf(m), rule.Target);
      if (!renamed) return Errorf("proxy name replace error: %w", renamed.error());
      m.Set("name", structure::Value(std::move(*renamed)));
    }
  }
  if (AdditionalPrefix) m.Set("name", structure::Value(*AdditionalPrefix + override_block_detail::NameOf(m)));
  if (AdditionalSuffix) m.Set("name", structure::Value(override_block_detail::NameOf(m) + *AdditionalSuffix));
  // Expressions come last and so see the finished name and the forced options. The first failure
  // ends the loop, with its index and source text in the message.
  if (OverrideExprs) {
    for (size_t i = 0; i < OverrideExprs->size(); ++i) {
      const OverrideExpr& e = (*OverrideExprs)[i];
      if (auto r = e.Apply(m); !r) return Errorf("override-expr[%d] %q: %w", i, e.String(), r.error());
    }
  }
  return Ok();
}

}  // namespace engine::adapter::provider
