// ParseListener: the `type` of a `listeners` entry picks its option record, the kind's
// defaults are written into it, and the whole entry is decoded over them.

#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/listener/manager/manager.h"

namespace engine::listener::manager {

namespace {

namespace structure = common::structure;

template <class Option, class Make>
Result<std::shared_ptr<InboundListener>> DecodeAndMake(const structure::Map& entry, std::shared_ptr<Option> option,
                                                       Make make) {
  structure::Decoder d(structure::InboundSettings());
  if (auto r = d.Decode(entry, option.get()); !r) return r.error();
  return make(std::move(option));
}

// The kinds whose servers other packages build, with the defaults written before the entry
// is decoded; until a package installs its constructor, an entry of the kind keeps its name
// and address and fails to listen.
struct ServerKind {
  std::string_view type;
  structure::Map (*presets)();
};

structure::Map NoPresets() { return {}; }
structure::Map UDPOn() { return {{"udp", true}}; }
structure::Map TuicPresets() {
  return {{"max-idle-time", 15000},
          {"authentication-timeout", 1000},
          {"alpn", structure::List{structure::Value("h3")}},
          {"max-udp-relay-packet-size", 1500},
          {"congestion-controller", "bbr"}};
}
structure::Map ShadowQuicPresets() {
  return {{"max-idle-time", 30000},
          {"alpn", structure::List{structure::Value("h3")}},
          {"max-datagram-frame-size", 1400},
          {"congestion-controller", "bbr"},
          {"zero-rtt", true}};
}
structure::Map RealmPresets() {
  return {{"max-realms", 65536},
          {"max-realms-per-ip", 4},
          {"realm-name-pattern", "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$"},
          {"alpn", structure::List{structure::Value("h2"), structure::Value("http/1.1")}}};
}

constexpr ServerKind kServerKinds[] = {
    {"tuic", TuicPresets},     {"mieru", NoPresets},        {"vless", NoPresets},
    {"vmess", NoPresets},      {"snell", UDPOn},            {"trojan", NoPresets},
    {"anytls", NoPresets},     {"sudoku", NoPresets},       {"hysteria2", NoPresets},
    {"shadowquic", ShadowQuicPresets}, {"shadowsocks", UDPOn}, {"trusttunnel", NoPresets},
    {"hysteria2-realm", RealmPresets},
};

// A key as the decoder matches it: without case, "_" read as "-".
std::string NormalKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '_') c = '-';
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// The entry over the presets: a key the entry writes in any spelling replaces the preset.
structure::Map WithPresets(const structure::Map& entry, const structure::Map& presets) {
  structure::Map out = entry;
  for (const auto& [key, value] : presets) {
    bool given = false;
    for (const auto& [k, v] : entry) given |= NormalKey(k) == key;
    if (!given) out.Set(key, value);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<InboundListener>> ParseListener(const structure::Map& entry) {
  const structure::Value* type = entry.Find("type");
  if (!type || !type->IsText()) return NewError("missing type");
  const std::string& t = type->AsText();
  if (t == "tun") {
    return DecodeAndMake(entry, std::make_shared<kinds::TunOption>(), kinds::NewTun);
  }
  if (t == "http") return DecodeAndMake(entry, std::make_shared<kinds::HTTPOption>(), kinds::NewHTTP);
  if (t == "mixed") return DecodeAndMake(entry, std::make_shared<kinds::MixedOption>(), kinds::NewMixed);
  if (t == "redir") return DecodeAndMake(entry, std::make_shared<kinds::RedirOption>(), kinds::NewRedir);
  if (t == "socks") return DecodeAndMake(entry, std::make_shared<kinds::SocksOption>(), kinds::NewSocks);
  if (t == "tproxy") return DecodeAndMake(entry, std::make_shared<kinds::TProxyOption>(), kinds::NewTProxy);
  if (t == "tunnel") return DecodeAndMake(entry, std::make_shared<kinds::TunnelOption>(), kinds::NewTunnel);
  for (const auto& k : kServerKinds) {
    if (t != k.type) continue;
    structure::Map full = WithPresets(entry, k.presets());
    if (auto make = kinds::FindKindConstructor(t)) return make(full);
    return kinds::NewUnavailable(t, full);
  }
  return Errorf("unsupport proxy type: %s", t);
}

}  // namespace engine::listener::manager
