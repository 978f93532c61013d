#pragma once
// The record that describes one proxied connection or packet flow, and the small records
// around it (chains, delay history, adapter features).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/constant/types.h"

namespace engine::constant {

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  IP SrcIP;
  IP DstIP;
  std::optional<std::vector<std::string>> SrcGeoIP;  // none until a geo rule looked it up
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IP InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string RematchName;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  NetAddr RawSrcAddr;  // never serialised
  NetAddr RawDstAddr;
  std::string SniffHost;

  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }

  std::string RemoteAddress() const;
  std::string SourceAddress() const;
  std::string SourceDetail() const;
  std::string String() const;
  // "%#v" of the record, for the tunnel's "not valid" warning.
  std::string GoString() const;
  Metadata Clone() const { return *this; }
  // The form the tunnel dials with: no host when the destination IP came from a mapping.
  Metadata Pure() const;
  AddrPort AddrPortValue() const;
  AddrPort SourceAddrPort() const { return AddrPort(SrcIP.Unmap(), SrcPort); }
  std::optional<AddrPort> UDPAddr() const;
  Result<void> SetRemoteAddress(std::string_view hostport);
  Result<void> SetRemoteAddr(const NetAddr& addr);
  void SwapSrcDst();
  // The JSON object the control API puts into connection lists.
  std::string MarshalJSON() const;
  // The same object written into w (the connection lists write many without a text each).
  void WriteJSON(common::structure::JSONWriter& w) const;
};
using MetadataPtr = std::shared_ptr<Metadata>;

// Outbound names from the node that carried a connection out to the rule's target.
struct Chain : std::vector<std::string> {
  using std::vector<std::string>::vector;
  // "group[node]": the outermost group and the node in brackets.
  std::string String() const;
  void Last(std::string name) { push_back(std::move(name)); }
};

struct DelayHistory {
  SystemTime Time;
  uint16_t Delay = 0;
};

struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
};

struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

}  // namespace engine::constant
