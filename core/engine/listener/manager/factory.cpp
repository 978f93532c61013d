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

// The kinds whose servers other packages build; until one installs its constructor, an entry
// of the kind keeps its name and address and fails to listen.
constexpr std::string_view kServerKinds[] = {"tuic",   "mieru",     "vless",      "vmess",       "snell",
                                             "trojan", "anytls",    "sudoku",     "hysteria2",   "shadowquic",
                                             "shadowsocks", "trusttunnel", "hysteria2-realm"};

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
  for (auto k : kServerKinds) {
    if (t != k) continue;
    if (auto make = kinds::FindKindConstructor(t)) return make(entry);
    return kinds::NewUnavailable(t, entry);
  }
  return Errorf("unsupport proxy type: %s", t);
}

}  // namespace engine::listener::manager
