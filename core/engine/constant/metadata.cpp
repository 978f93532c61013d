/*
 * Turns a connection record into texts, dialling addresses and JSON, and fills its destination
 * from addresses given by callers. SetRemoteAddr tries an address's raw form, then its IP or host
 * with the port, and last passes its text to SetRemoteAddress for parsing. The JSON object is
 * built twice, by WriteJSON into a writer and by to_json into an ordered tree, so a key added to
 * one belongs in the other at the same place.
 */
#include "core/engine/constant/metadata.h"

#include <charconv>

#include "core/engine/constant/metadata_json.h"

namespace engine::constant {
namespace {

// Gives JSON an empty text for an unset address, where String() alone would give "invalid IP".
std::string IPText(const IP& ip) { return ip.IsValid() ? ip.String() : ""; }

std::string HostPort(const std::string& host, uint16_t port) { return JoinHostPort(host, port); }

}  // namespace

// The host wins over the IP, and a record with neither and port 0 gives "<nil>:0".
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

// The arguments must stay in the order of the labels; enums are cast because they are printed as
// numbers.
std::string Metadata::GoString() const {
  return Sprintf(
      "&constant.Metadata{NetWork:%d, Type:%d, SrcIP:%s, DstIP:%s, SrcPort:%d, DstPort:%d, InIP:%s, InPort:%d, "
      "InName:%q, InUser:%q, Host:%q, DNSMode:%d, Uid:%d, Process:%q, ProcessPath:%q, SpecialProxy:%q, "
      "SpecialRules:%q, RemoteDst:%q, DSCP:%d, SniffHost:%q}",
      static_cast<int>(NetWork), static_cast<int>(Type), SrcIP.String(), DstIP.String(), SrcPort, DstPort,
      InIP.String(), InPort, InName, InUser, Host, static_cast<int>(DNSMode), Uid, Process, ProcessPath,
      SpecialProxy, SpecialRules, RemoteDst, DSCP, SniffHost);
}

// A fake-ip record keeps its host even with a valid DstIP. The host is cleared in a copy, so the
// caller's record stays whole.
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
  // Returns before any field is written, so a text that cannot be split leaves the old destination
  // in place.
  if (!hp) return hp.error();
  unsigned port = 0;
  const auto& ps = hp->second;
  auto r = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole text must be a number up to 65535; "http" and "70000" both become port 0 without an
  // error.
  DstPort = (r.ec == std::errc() && r.ptr == ps.data() + ps.size() && port <= 0xFFFF) ? static_cast<uint16_t>(port) : 0;
  if (auto ip = IP::Parse(hp->first)) {
    DstIP = ip->Unmap();
    Host.clear();
  } else {
    Host = hp->first;
    // Drops the previous IP, so Resolved() does not answer for the old destination.
    DstIP = IP();
  }
  return Ok();
}

Result<void> Metadata::SetRemoteAddr(const NetAddr& addr) {
  if (!addr) return Ok();
  // The raw address goes through the same steps by recursion; if it fails, the outer address is
  // used instead.
  if (const auto& raw = addr.Raw(); raw && *raw) {
    if (SetRemoteAddr(*raw)) return Ok();
  }
  // Port 0 does not count as a usable pair and goes on to the text form below.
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
  // ASN and geo results describe an address, so they have to move with it.
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

std::string Metadata::MarshalJSON() const {
  common::structure::JSONWriter w;
  WriteJSON(w);
  return w.Take();
}

void Metadata::WriteJSON(common::structure::JSONWriter& w) const {
  auto text = [&w](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  auto list = [&w](std::string_view key, const std::optional<std::vector<std::string>>& v) {
    w.Key(key);
    // Null means no lookup was stored; a lookup that found nothing is an empty array.
    if (!v) return w.Null();
    w.BeginArray();
    for (const auto& s : *v) w.String(s);
    w.EndArray();
  };
  auto number = [&w](std::string_view key, uint64_t n) {
    // Ports travel as text.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    w.Key(key);
    w.String(std::string_view(buf, size_t(end - buf)));
  };
  w.BeginObject();
  text("network", ToString(NetWork));
  text("type", ToString(Type));
  text("sourceIP", IPText(SrcIP));
  text("destinationIP", IPText(DstIP));
  list("sourceGeoIP", SrcGeoIP);
  list("destinationGeoIP", DstGeoIP);
  text("sourceIPASN", SrcIPASN);
  text("destinationIPASN", DstIPASN);
  number("sourcePort", SrcPort);
  number("destinationPort", DstPort);
  text("inboundIP", IPText(InIP));
  number("inboundPort", InPort);
  text("inboundName", InName);
  text("inboundUser", InUser);
  text("rematchName", RematchName);
  text("host", Host);
  text("dnsMode", ToString(DNSMode));
  w.Key("uid");
  w.Uint(Uid);
  text("process", Process);
  text("processPath", ProcessPath);
  text("specialProxy", SpecialProxy);
  text("specialRules", SpecialRules);
  text("remoteDestination", RemoteDst);
  w.Key("dscp");
  w.Uint(DSCP);
  text("sniffHost", SniffHost);
  w.EndObject();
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
  // Each history entry is converted by the DelayHistory overload above.
  j = nlohmann::ordered_json{{"alive", s.Alive}, {"history", s.History}};
}

std::string Chain::String() const {
  if (empty()) return "";
  if (size() == 1) return front();
  // The front is the node and the back the outermost group; groups between them are left out.
  return Sprintf("%s[%s]", back(), front());
}

}  // namespace engine::constant
