/*
 * Checks the user's IP stack options and turns a mode, congestion controller, prefixes and MTU
 * into a StackConfig. The option's names are lowered before they are compared, while ConfigFor
 * compares the mode exactly as given.
 */
#include "core/engine/adapter/outbound/ipstack/option.h"

#include <algorithm>
#include <cctype>

namespace engine::adapter::outbound::ipstack {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char may hold.
void Lower(std::string& s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
}

}  // namespace

void IPStackOption::normalize() {
  Lower(Mode);
  Lower(CongestionController);
  if (Mode.empty()) Mode = "auto";
}

Result<void> IPStackOption::validate() {
  // Changes the option in place, so "MIPS" passes and stays "mips", and an empty mode becomes
  // "auto".
  normalize();
  if (Mode != "auto" && Mode != "gvisor" && Mode != "mips")
    return Errorf("invalid IP stack mode %q; expected auto, gvisor, or mips", Mode);
  const auto& c = CongestionController;
  // An empty controller is accepted and left empty.
  if (!c.empty() && c != "cubic" && c != "reno" && c != "bbr" && c != "bbr3")
    return Errorf("invalid IP stack congestion controller %q; expected cubic, reno, bbr, or bbr3", c);
  return Ok();
}

const common::structure::Table<IPStackOption>& StructureFields(const IPStackOption*) {
  using common::structure::F;
  static const common::structure::Table<IPStackOption> t{
      "outbound.IPStackOption",
      "proxy",
      {F("mode,omitempty", &IPStackOption::Mode),
       F("congestion-controller,omitempty", &IPStackOption::CongestionController)}};
  // Built once, on the first call, and shared by reference afterwards.
  return t;
}

Result<StackConfig> ConfigFor(std::string_view mode, std::string_view congestion, std::vector<Prefix> prefixes,
                              uint32_t mtu) {
  StackConfig c;
  c.prefixes = std::move(prefixes);
  c.mtu = mtu;
  if (mode != "auto" && mode != "mips" && mode != "gvisor") return NewError("invalid IP stack mode");
  // Both kinds carry their packets in one IP header and its payload.
  if (mtu < kLightMinMTU || mtu > kLightMaxMTU) return Errorf("invalid MTU %d: must be between 68 and 65535", mtu);
  if (mode == "gvisor") {
    c.kind = StackKind::Full;
    return c;
  }
  // Both "auto" and "mips" end here; only "gvisor" gives a Full stack.
  c.kind = StackKind::Light;
  c.congestion = std::string(congestion);
  c.keepalive = true;
  c.keepalive_idle = std::chrono::seconds(15);
  c.keepalive_interval = std::chrono::seconds(15);
  c.keepalive_probes = 9;
  c.raw_header_included = true;
  return c;
}

}  // namespace engine::adapter::outbound::ipstack
