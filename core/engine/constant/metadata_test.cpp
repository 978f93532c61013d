/*
 * Pins the texts, JSON, address parsing and enum names of the shared records, and the packet
 * wrapper made by NewPacketAdapter. The JSON tests of the empty and the full record compare whole
 * strings, so key order, quoted ports and null lists are all part of what they hold fixed. The
 * table tests set every field a case depends on before checking it, so their rows do not lean on
 * one another.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine/constant/adapters.h"
#include "core/engine/constant/metadata.h"

namespace engine::constant {
namespace {

// Unset geo lists must be null and ports the quoted text "0", while uid and dscp are bare numbers.
TEST(Metadata, JSONOfEmptyRecordHasEveryKey) {
  Metadata m;
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("rematchName":"","host":"","dnsMode":"normal","uid":0,"process":"","processPath":"",)"
            R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

TEST(Metadata, JSONOfFullRecord) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SHADOWSOCKS;
  m.SrcIP = IP::MustParse("192.168.1.2");
  // The zone after the percent sign has to survive into the JSON text.
  m.DstIP = IP::MustParse("fe80::1%eth0");
  m.SrcGeoIP = std::vector<std::string>{"lan"};
  m.DstGeoIP = std::vector<std::string>{"us", "ca"};
  m.SrcIPASN = "AS1";
  m.DstIPASN = "AS2 Example";
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InIP = IP::MustParse("127.0.0.1");
  m.InPort = 7890;
  m.InName = "mixed";
  m.InUser = "alice";
  m.RematchName = "again";
  m.Host = "example.com";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.SpecialProxy = "DIRECT";
  m.SpecialRules = "sub";
  m.RemoteDst = "1.2.3.4";
  m.DSCP = 46;
  // The expected text has no key for this address, so setting it proves that it stays out of the
  // JSON.
  m.RawSrcAddr = NetAddr("udp", AddrPort(IP::V4(1, 1, 1, 1), 1));
  m.SniffHost = "sni.example.com";
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"udp","type":"ShadowSocks","sourceIP":"192.168.1.2","destinationIP":"fe80::1%eth0",)"
            R"("sourceGeoIP":["lan"],"destinationGeoIP":["us","ca"],"sourceIPASN":"AS1",)"
            R"("destinationIPASN":"AS2 Example","sourcePort":"50000","destinationPort":"443",)"
            R"("inboundIP":"127.0.0.1","inboundPort":"7890","inboundName":"mixed","inboundUser":"alice",)"
            R"("rematchName":"again","host":"example.com","dnsMode":"fake-ip","uid":1000,"process":"curl",)"
            R"("processPath":"/usr/bin/curl","specialProxy":"DIRECT","specialRules":"sub",)"
            R"("remoteDestination":"1.2.3.4","dscp":46,"sniffHost":"sni.example.com"})");
  // The sniffed host takes precedence over Host, which is "example.com" here.
  EXPECT_EQ(m.RuleHost(), "sni.example.com");
}

// Texts from the system (process paths, sniffed hosts) may hold any bytes: they are written
// as valid JSON, HTML-safe, with bytes that are not UTF-8 replaced.
TEST(Metadata, JSONOfTextsFromOutside) {
  Metadata m;
  m.Host = "a<b>&c\"d";
  m.ProcessPath = std::string("/opt/\xff\xfe/app");
  const std::string json = m.MarshalJSON();
  EXPECT_NE(json.find(R"("host":"a\u003cb\u003e\u0026c\"d")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("processPath":"/opt/\ufffd\ufffd/app")"), std::string::npos) << json;
  // The parser throws on broken escapes and on invalid UTF-8, so this covers the whole object and
  // not just the two texts searched for above.
  EXPECT_NO_THROW((void)nlohmann::json::parse(json));
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  // A port that is a name or above 65535 is accepted as 0, while a missing port is an error. The
  // last row therefore expects the old host and port 9 unchanged.
  const Case cases[] = {
      {"[::1]:443", true, "", "::1", 443},
      {"example.com:http", true, "example.com", "", 0},
      {"[::ffff:1.2.3.4]:80", true, "", "1.2.3.4", 80},
      {"example.com:70000", true, "example.com", "", 0},
      {"example.com", false, "old.host", "", 9},
  };
  for (const auto& c : cases) {
    Metadata m;
    // The stale host and port show which fields the call replaces: an IP must clear the host, and
    // a parsed port must overwrite the 9.
    m.Host = "old.host";
    m.DstPort = 9;
    auto r = m.SetRemoteAddress(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in;
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }
}

TEST(Metadata, SetRemoteAddrPrefersRawThenPairThenText) {
  Metadata a;
  // With no raw address the IP and port are taken directly, and the mapped IPv6 form is reduced to
  // plain IPv4.
  a.SetRemoteAddr(NetAddr("tcp", AddrPort(IP::MustParse("::ffff:1.2.3.4"), 80)));
  EXPECT_EQ(a.DstIP, IP::V4(1, 2, 3, 4));
  EXPECT_EQ(a.DstPort, 80);

  Metadata b;
  // The outer address is a complete pair too, so finding none of its 9s in the result shows that
  // the raw address was used first.
  NetAddr outer = NetAddr("tcp", AddrPort(IP::V4(9, 9, 9, 9), 9)).WithRaw(NetAddr::Host("tcp", "inner.example", 8443));
  b.SetRemoteAddr(outer);
  EXPECT_EQ(b.Host, "inner.example");
  EXPECT_EQ(b.DstPort, 8443);
  EXPECT_FALSE(b.DstIP.IsValid());

  Metadata c;
  // An empty address is accepted and changes nothing, which leaves the record with neither host
  // nor IP.
  c.SetRemoteAddr(NetAddr());
  EXPECT_FALSE(c.Valid());

  // A pair with port 0 falls back to the text form, which parses the port as 0 too.
  Metadata d;
  d.SetRemoteAddr(NetAddr("tcp", AddrPort(IP::V4(5, 6, 7, 8), 0)));
  EXPECT_EQ(d.DstIP, IP::V4(5, 6, 7, 8));
}

TEST(Metadata, DerivedTexts) {
  Metadata m;
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  // A host that contains colons must be bracketed, or its end could not be told from the port.
  m.Host = "::1";
  m.DstPort = 80;
  EXPECT_EQ(m.RemoteAddress(), "[::1]:80");
  m.SrcIP = IP::V4(10, 0, 0, 1);
  m.SrcPort = 1234;
  struct Case {
    std::string process;
    uint32_t uid;
    Type type;
    std::string want;
  };
  // The last row has a process and a uid as well, to show that INNER is decided before either is
  // looked at.
  const Case cases[] = {
      {"curl", 1000, Type::HTTP, "10.0.0.1:1234(curl, uid=1000)"},
      {"", 1000, Type::HTTP, "10.0.0.1:1234(uid=1000)"},
      {"curl", 0, Type::HTTP, "10.0.0.1:1234(curl)"},
      {"", 0, Type::HTTP, "10.0.0.1:1234"},
      {"curl", 1000, Type::INNER, "dravik"},
  };
  for (const auto& c : cases) {
    m.Process = c.process;
    m.Uid = c.uid;
    m.Type = c.type;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
  Metadata u;
  u.DstIP = IP::V4(1, 1, 1, 1);
  // The network is still the default TCP, so a valid IP alone is not enough for a UDP address.
  EXPECT_FALSE(u.UDPAddr());
  u.NetWork = NetWork::UDP;
  EXPECT_TRUE(u.UDPAddr());
  Metadata p;
  p.Host = "a.example";
  p.DstIP = IP::V4(1, 1, 1, 1);
  // The same record is tried in two modes: Mapping drops the host in favour of the IP, and FakeIP
  // keeps it.
  p.DNSMode = DNSMode::Mapping;
  EXPECT_EQ(p.Pure().Host, "");
  p.DNSMode = DNSMode::FakeIP;
  EXPECT_EQ(p.Pure().Host, "a.example");
  Metadata s;
  s.SrcIP = IP::V4(1, 0, 0, 1);
  s.DstPort = 53;
  // Only the destination list is set, so the swap must also carry the missing source list over to
  // the other side.
  s.DstGeoIP = std::vector<std::string>{"cn"};
  s.SwapSrcDst();
  EXPECT_EQ(s.DstIP, IP::V4(1, 0, 0, 1));
  EXPECT_EQ(s.SrcPort, 53);
  EXPECT_TRUE(s.SrcGeoIP && !s.DstGeoIP);
}

TEST(Enums, NamesAndParsers) {
  // The two enums spell this protocol differently, and the metadata JSON uses the first spelling.
  EXPECT_EQ(ToString(Type::SHADOWSOCKS), "ShadowSocks");
  EXPECT_EQ(ToString(AdapterType::Shadowsocks), "Shadowsocks");
  EXPECT_EQ(ToString(Type::INNER), "Inner");
  // The numbers 21 here, 37 and 36 below have no name; giving one of them a name means changing
  // its line.
  EXPECT_EQ(TypeName(21), "Unknown");
  EXPECT_EQ(ToString(AdapterType::GostRelay), "GostRelay");
  EXPECT_EQ(AdapterTypeName(37), "Unknown");
  EXPECT_EQ(ToString(RuleType::RematchName), "RematchName");
  EXPECT_EQ(ToString(RuleType::NOT), "NOT");
  EXPECT_EQ(RuleTypeName(36), "Unknown");
  // Values outside an enum still give a text, and the fallback differs: "invalid", "unknown" or
  // "dual".
  EXPECT_EQ(ToString(static_cast<NetWork>(7)), "invalid");
  EXPECT_EQ(ToString(static_cast<DNSMode>(9)), "unknown");
  EXPECT_EQ(ToString(static_cast<DNSPrefer>(9)), "dual");
  EXPECT_EQ(ToString(TUNStack::GVisor), "gVisor");

  struct ModeCase {
    std::string_view in;
    bool ok;
    DNSMode want;
  };
  // Case is ignored and "redir-host" selects Mapping. "hosts" is refused although DNSMode has a
  // Hosts value, so that mode cannot be chosen by text.
  for (const auto& c : {ModeCase{"FAKE-IP", true, DNSMode::FakeIP}, ModeCase{"redir-host", true, DNSMode::Mapping},
                        ModeCase{"normal", true, DNSMode::Normal}, ModeCase{"hosts", false, DNSMode::Normal},
                        ModeCase{"x", false, DNSMode::Normal}}) {
    auto r = ParseDNSMode(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().Message(), "invalid mode");
    }
  }
  EXPECT_EQ(ParseDNSPrefer("IPV6-Prefer"), DNSPrefer::IPv6Prefer);
  // This parser reports no error: an unknown text quietly becomes DualStack.
  EXPECT_EQ(ParseDNSPrefer("nonsense"), DNSPrefer::DualStack);
  EXPECT_EQ(*ParseFilterMode("WhiteList"), FilterMode::WhiteList);
  EXPECT_EQ(ParseFilterMode("grey").error().Message(), "invalid mode");
  EXPECT_EQ(*ParseTUNStack("GVISOR"), TUNStack::GVisor);
  EXPECT_EQ(ParseTUNStack("lwip").error().Message(), "invalid tun stack");
  EXPECT_EQ(*ParseType("SOCKS5"), Type::SOCKS5);
  EXPECT_EQ(*ParseType("INNER"), Type::INNER);
  // Unlike the mode parsers, ParseType is case-sensitive: "SOCKS5" is known and "socks5" is not.
  EXPECT_EQ(ParseType("socks5").error().Message(), "unknown type: socks5");
}

TEST(Chain, Text) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ((Chain{"node"}).String(), "node");
  // Names run from the node outwards, so "inner" in the middle does not appear.
  EXPECT_EQ((Chain{"node", "inner", "outer"}).String(), "outer[node]");
}

// Counts drops and has a fixed local address, from which the wrapper's key can be predicted.
struct FakePacket : UDPPacket {
  int drops = 0;
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override { drops++; }
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::V4(10, 0, 0, 2), 5353)); }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }
};

TEST(PacketAdapter, KeyIsLocalAddressAndDropPassesThrough) {
  auto p = std::make_shared<FakePacket>();
  auto m = std::make_shared<Metadata>();
  auto a = NewPacketAdapter(p, m);
  EXPECT_EQ(a->Key(), "10.0.0.2:5353");
  // Compares pointers: the wrapper must hand back the same record, not a copy.
  EXPECT_EQ(a->Metadata(), m);
  a->Drop();
  EXPECT_EQ(p->drops, 1);
}

}  // namespace
}  // namespace engine::constant
