/*
 * Keeps a parsed address pattern, the adapter to report and two flags that say which address to
 * test and whether to resolve it. The prefix kind gets its flags through option objects applied
 * after construction, while the suffix kind takes them in its constructor. The flags also decide
 * the reported rule type, so they should be settled before the rule is shared.
 */
#pragma once
// Address kinds: a prefix test and a test of the address's last bits. Unless told not to, they
// ask the helper to resolve the destination first.

#include <string>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/rules/common/base.h"

namespace engine::rules::common {

class IPCIDR final : public Base {
 public:
  IPCIDR(Prefix prefix, std::string adapter) : prefix_(prefix), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) override;
  // Printed from the parsed prefix, whereas IPSuffix returns the text it was given.
  std::string Payload() const override { return prefix_.String(); }
  constant::RuleType RuleType() const override { return is_source_ip_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR; }
  bool ShouldResolveIP() const { return !no_resolve_ip_ && !is_source_ip_; }
  // The trailing underscore keeps the name apart from the type Prefix, which the class uses for
  // its member.
  const Prefix& Prefix_() const { return prefix_; }

 private:
  friend struct IPCIDROption;
  Prefix prefix_;
  std::string adapter_;
  // With both flags left false, the rule tests the destination and may resolve it.
  bool is_source_ip_ = false;
  bool no_resolve_ip_ = false;
};

// One setting for an IPCIDR, written straight into its private flags as a friend. Options are
// applied in list order, so of two with the same kind the later one wins, and a false value clears
// the flag.
struct IPCIDROption {
  enum Kind { kSourceIP, kNoResolve } kind;
  bool value;
  void Apply(IPCIDR& r) const { (kind == kSourceIP ? r.is_source_ip_ : r.no_resolve_ip_) = value; }
};
inline IPCIDROption WithIPCIDRSourceIP(bool b) { return {IPCIDROption::kSourceIP, b}; }
inline IPCIDROption WithIPCIDRNoResolve(bool b) { return {IPCIDROption::kNoResolve, b}; }

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string adapter, std::vector<IPCIDROption> opts);

class IPSuffix final : public Base {
 public:
  IPSuffix(std::string payload, std::string adapter, std::vector<uint8_t> ip_bytes, int bits, bool src,
           bool no_resolve)
      : payload_(std::move(payload)), adapter_(std::move(adapter)), ip_bytes_(std::move(ip_bytes)), bits_(bits),
        is_source_ip_(src), no_resolve_ip_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return is_source_ip_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix; }

 private:
  std::string payload_;
  std::string adapter_;
  // The full address, four bytes for IPv4 or sixteen for IPv6; Match compares from the last byte
  // backwards.
  std::vector<uint8_t> ip_bytes_;
  // How many trailing bits must agree. With 0, any address of the same length matches.
  int bits_;
  bool is_source_ip_;
  bool no_resolve_ip_;
};

Result<RulePtr> NewIPSuffix(std::string payload, std::string adapter, bool src, bool no_resolve);

// "payloadRule error": a payload that the kind cannot read.
extern const Error ErrPayload;

}  // namespace engine::rules::common
