/*
 * Reads a tunnel entry from comma-separated text or from a mapping, and writes it as JSON. Both
 * readers fill a local record, run the same check on it and move it into the object when that
 * passes, so a failed read leaves the object as it was. The field table serves the mapping reader
 * and the JSON writer, while the text reader assigns by position.
 */
#include "core/engine/listener/config/tunnel.h"

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/utils/strings.h"

namespace engine::listener::config {
namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece. The
// pieces are views into the input and are valid as long as its text is.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

const common::structure::Table<Tunnel>& StructureFields(const Tunnel*) {
  using common::structure::F;
  static const common::structure::Table<Tunnel> t{"config.Tunnel",
                                                  "yaml",
                                                  {
                                                      F("network,omitempty", &Tunnel::Network),
                                                      F("address,omitempty", &Tunnel::Address),
                                                      F("target,omitempty", &Tunnel::Target),
                                                      F("proxy,omitempty", &Tunnel::Proxy),
                                                  }};
  return t;
}

namespace {
// An empty network list passes, but an empty name does not: "tcp/" splits into "tcp" and "" and is
// refused.
Result<void> Check(const Tunnel& t) {
  for (const auto& n : t.Network) {
    if (n != "tcp" && n != "udp") return Errorf("invalid tunnel network %s", n);
  }
  for (const auto& a : {t.Address, t.Target}) {
    auto hp = SplitHostPort(a);
    if (!hp) return Errorf("invalid tunnel target or address %s", a);
  }
  return Ok();
}
}  // namespace

Result<void> Tunnel::UnmarshalText(std::string_view text) {
  auto parts = Split(text, ',');
  if (parts.size() != 3 && parts.size() != 4) return Errorf("invalid tunnel config %s", text);
  Tunnel t;
  // Spaces are trimmed around the whole part, not around the single names, so " tcp/udp " is
  // accepted while "tcp / udp" yields "tcp " and fails the check.
  for (auto n : Split(engine::common::utils::TrimSpace(parts[0]), '/')) t.Network.emplace_back(n);
  t.Address = std::string(engine::common::utils::TrimSpace(parts[1]));
  t.Target = std::string(engine::common::utils::TrimSpace(parts[2]));
  if (parts.size() == 4) t.Proxy = std::string(engine::common::utils::TrimSpace(parts[3]));
  if (auto r = Check(t); !r) return r;
  *this = std::move(t);
  return Ok();
}

Result<void> Tunnel::DecodeValue(const common::structure::Decoder& d, const std::string& path,
                                 const common::structure::Value& in) {
  if (in.IsText()) return UnmarshalText(in.AsText());
  if (!in.IsMap()) return Errorf("invalid tunnel config %s", in.TypeName());
  Tunnel t;
  if (auto r = d.DecodeRecord(path, in.AsMap(), t, StructureFields(&t)); !r) return r;
  if (auto r = Check(t); !r) return r;
  *this = std::move(t);
  return Ok();
}

void Tunnel::WriteJSON(common::structure::JSONWriter& w) const {
  common::structure::WriteRecordJSON(w, *this, StructureFields(this));
}

}  // namespace engine::listener::config
