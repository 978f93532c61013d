/*
 * Tests a connection's source or destination address against a prefix or against its trailing
 * bits. Both Match methods resolve first if allowed, then pick the address, and report a miss when
 * it is not valid.
 */
#include "core/engine/rules/common/ipcidr.h"

namespace engine::rules::common {

// A const at namespace scope is local to its source file by default; the extern declaration in the
// included header is what makes it visible elsewhere.
const Error ErrPayload = NewError("payloadRule error");

MatchResult IPCIDR::Match(Metadata& m, const RuleMatchHelper& h) {
  if (ShouldResolveIP() && h.ResolveIP) h.ResolveIP();
  const IP& ip = is_source_ip_ ? m.SrcIP : m.DstIP;
  if (!ip.IsValid()) return {false, adapter_};
  // The zone is dropped so that fe80::1%eth0 is tested as plain fe80::1.
  return {prefix_.Contains(ip.WithZone("")), adapter_};
}

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string adapter, std::vector<IPCIDROption> opts) {
  auto prefix = Prefix::Parse(payload);
  if (!prefix || !prefix->IsValid()) return ErrPayload;
  auto r = std::make_shared<IPCIDR>(*prefix, std::move(adapter));
  for (const auto& o : opts) o.Apply(*r);
  return RulePtr(r);
}

MatchResult IPSuffix::Match(Metadata& m, const RuleMatchHelper& h) {
  if (!no_resolve_ip_ && !is_source_ip_ && h.ResolveIP) h.ResolveIP();
  const IP& ip = is_source_ip_ ? m.SrcIP : m.DstIP;
  if (!ip.IsValid()) return {false, adapter_};
  auto bytes = ip.Bytes();
  // IPv4 and IPv6 addresses differ in length and never match each other.
  if (bytes.size() != ip_bytes_.size()) return {false, adapter_};
  const size_t whole = static_cast<size_t>(bits_ / 8);
  const size_t n = bytes.size();
  for (size_t i = 0; i < whole; i++) {
    if (bytes[n - 1 - i] != ip_bytes_[n - 1 - i]) return {false, adapter_};
  }
  if (const int rest = bits_ % 8; rest != 0) {
    const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
    const size_t at = n - 1 - whole;
    if ((bytes[at] & mask) != (ip_bytes_[at] & mask)) return {false, adapter_};
  }
  return {true, adapter_};
}

Result<RulePtr> NewIPSuffix(std::string payload, std::string adapter, bool src, bool no_resolve) {
  auto prefix = Prefix::Parse(payload);
  if (!prefix || !prefix->IsValid()) return ErrPayload;
  auto b = prefix->Addr().Bytes();
  std::vector<uint8_t> bytes(b.begin(), b.end());
  return RulePtr(std::make_shared<IPSuffix>(std::move(payload), std::move(adapter), std::move(bytes),
                                            prefix->Bits(), src, no_resolve));
}

}  // namespace engine::rules::common
