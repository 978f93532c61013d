#include "core/engine/constant/metadata.h"

#include <charconv>

#include "core/engine/constant/metadata_json.h"

namespace engine::constant {
namespace {

std::string IPText(const IP& ip) { return ip.IsValid() ? ip.String() : ""; }

std::string HostPort(const std::string& host, uint16_t port) { return JoinHostPort(host, port); }

}  // namespace

std::string Metadata::RemoteAddress() const {
  std::string host = !Host.empty() ? Host : DstIP.IsValid() ? DstIP.String() : "<nil>";
  return HostPort(host, DstPort);
}

std::string Metadata::SourceAddress() const { return HostPort(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::INNER) return "dravik";
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", SourceAddress(), Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", SourceAddress(), Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", SourceAddress(), Process);
  return SourceAddress();
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (!DstIP.IsValid()) return "<nil>";
  return DstIP.String();
}

std::string Metadata::GoString() const {
  return Sprintf(
      "&constant.Metadata{NetWork:%d, Type:%d, SrcIP:%s, DstIP:%s, SrcPort:%d, DstPort:%d, InIP:%s, InPort:%d, "
      "InName:%q, InUser:%q, Host:%q, DNSMode:%d, Uid:%d, Process:%q, ProcessPath:%q, SpecialProxy:%q, "
      "SpecialRules:%q, RemoteDst:%q, DSCP:%d, SniffHost:%q}",
      static_cast<int>(NetWork), static_cast<int>(Type), SrcIP.String(), DstIP.String(), SrcPort, DstPort,
      InIP.String(), InPort, InName, InUser, Host, static_cast<int>(DNSMode), Uid, Process, ProcessPath,
      SpecialProxy, SpecialRules, RemoteDst, DSCP, SniffHost);
}

Metadata Metadata::Pure() const {
  if ((DNSMode == constant::DNSMode::Mapping || DNSMode == constant::DNSMode::Hosts) && DstIP.IsValid()) {
    Metadata copy = *this;
    copy.Host.clear();
    return copy;
  }
  return *this;
}

AddrPort Metadata::AddrPortValue() const { return AddrPort(DstIP.Unmap(), DstPort); }

std::optional<AddrPort> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return AddrPortValue();
}

Result<void> Metadata::SetRemoteAddress(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return hp.error();
  unsigned port = 0;
  const auto& ps = hp->second;
  auto r = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  DstPort = (r.ec == std::errc() && r.ptr == ps.data() + ps.size() && port <= 0xFFFF) ? static_cast<uint16_t>(port) : 0;
  if (auto ip = IP::Parse(hp->first)) {
    DstIP = ip->Unmap();
    Host.clear();
  } else {
    Host = hp->first;
    DstIP = IP();
  }
  return Ok();
}

Result<void> Metadata::SetRemoteAddr(const NetAddr& addr) {
  if (!addr) return Ok();
  if (const auto& raw = addr.Raw(); raw && *raw) {
    if (SetRemoteAddr(*raw)) return Ok();
  }
  if (addr.Port() != 0 && (addr.IsIP() || addr.IsHost())) {
    DstPort = addr.Port();
    if (addr.IsIP()) {
      DstIP = addr.IPValue().Unmap();
      return Ok();
    }
    Host = addr.HostName();
    return Ok();
  }
  return SetRemoteAddress(addr.String());
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

std::string Metadata::MarshalJSON() const {
  nlohmann::ordered_json j = *this;
  return j.dump();
}

void to_json(nlohmann::ordered_json& j, const Metadata& m) {
  auto list = [](const std::optional<std::vector<std::string>>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j = nlohmann::ordered_json::object();
  j["network"] = ToString(m.NetWork);
  j["type"] = ToString(m.Type);
  j["sourceIP"] = IPText(m.SrcIP);
  j["destinationIP"] = IPText(m.DstIP);
  j["sourceGeoIP"] = list(m.SrcGeoIP);
  j["destinationGeoIP"] = list(m.DstGeoIP);
  j["sourceIPASN"] = m.SrcIPASN;
  j["destinationIPASN"] = m.DstIPASN;
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["inboundIP"] = IPText(m.InIP);
  j["inboundPort"] = std::to_string(m.InPort);
  j["inboundName"] = m.InName;
  j["inboundUser"] = m.InUser;
  j["rematchName"] = m.RematchName;
  j["host"] = m.Host;
  j["dnsMode"] = ToString(m.DNSMode);
  j["uid"] = m.Uid;
  j["process"] = m.Process;
  j["processPath"] = m.ProcessPath;
  j["specialProxy"] = m.SpecialProxy;
  j["specialRules"] = m.SpecialRules;
  j["remoteDestination"] = m.RemoteDst;
  j["dscp"] = m.DSCP;
  j["sniffHost"] = m.SniffHost;
}

void to_json(nlohmann::ordered_json& j, const DelayHistory& h) {
  j = nlohmann::ordered_json{{"time", FormatRFC3339Nano(h.Time)}, {"delay", h.Delay}};
}

void to_json(nlohmann::ordered_json& j, const ProxyState& s) {
  j = nlohmann::ordered_json{{"alive", s.Alive}, {"history", s.History}};
}

std::string Chain::String() const {
  if (empty()) return "";
  if (size() == 1) return front();
  return Sprintf("%s[%s]", back(), front());
}

}  // namespace engine::constant
