#include <gtest/gtest.h>

#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/listener/config/tunnel.h"

namespace engine::listener::config {
namespace {

namespace structure = common::structure;

PrefixText P(std::string_view s) { return PrefixText{*Prefix::Parse(s)}; }

TEST(TunSettings, JSONOfZeroRecordHasSevenMembers) {
  Tun t;
  t.Enable = false;
  t.Device.clear();
  t.DNSHijack.clear();
  t.AutoRoute = false;
  t.AutoDetectInterface = false;
  t.RecvMsgX = false;
  t.ProcessorsPerChannel = 0;
  EXPECT_EQ(t.JSON(),
            R"({"enable":false,"device":"","stack":"Mips","dns-hijack":[],"auto-route":false,)"
            R"("auto-detect-interface":false,"file-descriptor":0})");
  // The IPv4 addresses stand in field order, before the IPv6 ones.
  t.Inet4Address = {P("198.18.0.1/30")};
  t.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  t.UDPTimeout = 300;
  std::string j = t.JSON();
  EXPECT_NE(j.find(R"("inet4-address":["198.18.0.1/30"],"inet6-address":["fdfe:dcba:9876::1/126"])"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("udp-timeout":300)"), std::string::npos) << j;
}

TEST(TunSettings, SortAndEqual) {
  auto base = [] {
    Tun t;
    t.Enable = true;
    t.DNSHijack = {"1.1.1.1:53", "0.0.0.0:53"};
    t.RouteAddress = std::vector<PrefixText>{P("fd00::/8"), P("10.0.0.0/16"), P("10.0.0.0/8"), P("1.0.0.0/8")};
    t.IncludeUID = std::vector<uint32_t>{30, 4, 100};
    t.ExcludeSrcPort = std::vector<uint16_t>{443, 80};
    t.LoopbackAddress = std::vector<AddrText>{AddrText{*IP::Parse("10.7.0.2")}, AddrText{*IP::Parse("10.7.0.1")}};
    return t;
  };
  Tun a = base();
  a.Sort();
  EXPECT_EQ(a.DNSHijack, (std::vector<std::string>{"0.0.0.0:53", "1.1.1.1:53"}));
  // Family, then length, then address.
  std::vector<std::string> routes;
  for (const auto& p : *a.RouteAddress) routes.push_back(p.MarshalText());
  EXPECT_EQ(routes, (std::vector<std::string>{"1.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "fd00::/8"}));
  EXPECT_EQ(*a.IncludeUID, (std::vector<uint32_t>{4, 30, 100}));
  // Port exclusions and loopback addresses keep their order.
  EXPECT_EQ(*a.ExcludeSrcPort, (std::vector<uint16_t>{443, 80}));
  EXPECT_EQ(a.LoopbackAddress->front().MarshalText(), "10.7.0.2");

  struct Case {
    const char* what;
    void (*change)(Tun&);
    bool equal;
  };
  const Case cases[] = {
      {"unchanged", [](Tun&) {}, true},
      {"dns-hijack reordered", [](Tun& t) { std::swap(t.DNSHijack[0], t.DNSHijack[1]); }, true},
      {"route-address reordered", [](Tun& t) { std::swap((*t.RouteAddress)[0], (*t.RouteAddress)[3]); }, true},
      {"exclude-src-port reordered", [](Tun& t) { std::swap((*t.ExcludeSrcPort)[0], (*t.ExcludeSrcPort)[1]); },
       false},
      {"loopback-address changed", [](Tun& t) { t.LoopbackAddress->pop_back(); }, false},
      {"exclude-src-port-range set", [](Tun& t) { t.ExcludeSrcPortRange = std::vector<std::string>{"1:2"}; }, false},
      {"exclude-dst-port set", [](Tun& t) { t.ExcludeDstPort = std::vector<uint16_t>{53}; }, false},
      {"exclude-dst-port-range set", [](Tun& t) { t.ExcludeDstPortRange = std::vector<std::string>{"1:2"}; }, false},
      {"gso-max-size", [](Tun& t) { t.GSOMaxSize = 65536; }, false},
      {"enable", [](Tun& t) { t.Enable = false; }, false},
      {"stack", [](Tun& t) { t.Stack = constant::TUNStack::System; }, false},
      {"inet4-address", [](Tun& t) { t.Inet4Address = {P("198.18.0.1/30")}; }, false},
      {"prefix length", [](Tun& t) { (*t.RouteAddress)[0] = P("1.0.0.0/9"); }, false},
      {"empty list equals absent", [](Tun& t) { t.IncludeInterface = std::vector<std::string>{}; }, true},
  };
  for (const auto& c : cases) {
    Tun b = base();
    c.change(b);
    b.Sort();
    EXPECT_EQ(a.Equal(b), c.equal) << c.what;
    EXPECT_EQ(b.Equal(a), c.equal) << c.what;
  }
}

Result<Tunnel> DecodeTunnel(std::string_view yaml) {
  auto v = structure::LoadYAML(yaml);
  if (!v) return v.error();
  structure::DecoderSettings settings{"yaml", false, {}, true};
  structure::Decoder d(settings);
  Tunnel t;
  if (auto r = d.DecodeAny("tunnels[0]", *v, t); !r) return r.error();
  return t;
}

TEST(TunnelRecord, TextAndMappingForms) {
  struct Case {
    std::string_view yaml;
    std::string error;  // empty: decodes
    std::vector<std::string> network;
    std::string address, target, proxy;
  };
  const Case cases[] = {
      {"tcp/udp,127.0.0.1:6553,10.0.0.53:53,proxy-a", "", {"tcp", "udp"}, "127.0.0.1:6553", "10.0.0.53:53", "proxy-a"},
      {"' tcp , 127.0.0.1:1 , [::1]:53 '", "", {"tcp"}, "127.0.0.1:1", "[::1]:53", ""},
      {"tcp,127.0.0.1:6553", "invalid tunnel config tcp,127.0.0.1:6553", {}, "", "", ""},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d", {}, "", "", ""},
      {"TCP,127.0.0.1:1,1.1.1.1:53", "invalid tunnel network TCP", {}, "", "", ""},
      {"tcp,127.0.0.1,1.1.1.1:53", "invalid tunnel target or address 127.0.0.1", {}, "", "", ""},
      {"tcp,127.0.0.1:1,1.1.1.1", "invalid tunnel target or address 1.1.1.1", {}, "", "", ""},
      {"tcp,:,host:port", "", {"tcp"}, ":", "host:port", ""},
      {"{network: [tcp], address: 127.0.0.1:7777, target: target.example:80}",
       "",
       {"tcp"},
       "127.0.0.1:7777",
       "target.example:80",
       ""},
      // The mapping form is held to the text form's checks, so a bad entry fails the load
      // instead of a listen later.
      {"{network: [quic], address: 'a:1', target: 'b:2'}", "invalid tunnel network quic", {}, "", "", ""},
      {"{network: [tcp], address: 'a:1', target: b}", "invalid tunnel target or address b", {}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto t = DecodeTunnel(c.yaml);
    if (!c.error.empty()) {
      EXPECT_FALSE(t) << c.yaml;
      if (!t) {
        EXPECT_EQ(t.error().Message(), c.error) << c.yaml;
      }
      continue;
    }
    EXPECT_TRUE(t) << c.yaml << ": " << (t ? "" : t.error().Message());
    if (!t) continue;
    EXPECT_EQ(t->Network, c.network) << c.yaml;
    EXPECT_EQ(t->Address, c.address) << c.yaml;
    EXPECT_EQ(t->Target, c.target) << c.yaml;
    EXPECT_EQ(t->Proxy, c.proxy) << c.yaml;
  }
  Tunnel t{{"tcp"}, "a:1", "b:2", ""};
  structure::JSONWriter w;
  t.WriteJSON(w);
  EXPECT_EQ(w.Text(), R"({"network":["tcp"],"address":"a:1","target":"b:2","proxy":""})");
}

TEST(ServerRecords, TextForm) {
  ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:8388";
  ss.Password = "pw";
  ss.Cipher = "aes-128-gcm";
  ss.Udp = true;
  const std::string want =
            R"({"Enable":true,"Listen":"127.0.0.1:8388","Password":"pw","Cipher":"aes-128-gcm","Udp":true,)"
            R"("mux-option":{"brutal":{"enabled":false}},)"
            R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,"Handshake":{"Dest":"","Proxy":""},)"
            R"("HandshakeForServerName":{},"StrictMode":false,"WildcardSNI":""},)"
            R"("res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,)"
            R"("Proxy":""},"jls-config":{"Enable":false,"Users":null,"SNI":"","Dest":"","ALPN":null,"Proxy":"",)"
            R"("RateLimit":0},"kcp-tun":{"Enable":false,"Config":{)";
  EXPECT_EQ(ss.String().substr(0, want.size()), want);
  ss.KcpTun.Config.Key = "kcp-secret";
  ss.SimpleObfs = {true, "tls"};
  EXPECT_NE(ss.String().find(R"("simple-obfs":{"Enable":true,"Mode":"tls"})"), std::string::npos) << ss.String();
  EXPECT_EQ(WithoutCredentials(ss.String()).find("kcp-secret"), std::string::npos);

  VmessServer vm;
  vm.Enable = true;
  vm.Listen = ":10086";
  vm.Users = {{"u", "b831381d-6324-4d53-ad4f-8cda48b30811", 1}};
  EXPECT_EQ(vm.String().substr(0, 100),
            std::string(R"({"Enable":true,"Listen":":10086","Users":[{"Username":"u","UUID":"b831381d-6324-4d53-ad4f-8cda48b30811","AlterID":1}])")
                .substr(0, 100));

  // Maps are written by sorted key, whatever order they were filled in.
  TuicServer a, b;
  a.Users.emplace();
  b.Users.emplace();
  a.Users->emplace("zed", "1");
  a.Users->emplace("amy", "2");
  b.Users->emplace("amy", "2");
  b.Users->emplace("zed", "1");
  EXPECT_EQ(a.String(), b.String());
  EXPECT_EQ(a.String(),
            R"({"enable":false,"listen":"","users":{"amy":"2","zed":"1"},"certificate":"","private-key":"",)"
            R"("ech-key":"","mux-option":{"brutal":{"enabled":false}}})");
}

TEST(ServerRecords, WithoutCredentials) {
  VmessServer vm;
  vm.Enable = true;
  vm.Listen = ":1";
  vm.Users = {{"user", "b831381d-6324-4d53-ad4f-8cda48b30811", 1}};
  vm.PrivateKey = "-----BEGIN PRIVATE KEY-----";
  vm.EchKey = "ech";
  std::string out = WithoutCredentials(vm.String());
  EXPECT_EQ(out.find("b831381d"), std::string::npos) << out;
  EXPECT_EQ(out.find("BEGIN"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("Username":"user","UUID":"")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("PrivateKey":"")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("EchKey":"")"), std::string::npos) << out;

  ShadowsocksServer ss;
  ss.Password = "secret";
  out = WithoutCredentials(ss.String());
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("Password":"")"), std::string::npos) << out;
  EXPECT_EQ(WithoutCredentials("not json"), "");
}

TEST(ServerRecords, TrojanTextFormAndCredentials) {
  TrojanServer tj;
  tj.Enable = true;
  tj.Listen = "127.0.0.1:443";
  tj.Users = {{"alice", "secret-pass"}};
  tj.ShadowTLS.HandshakeForServerName["b.example"] = {"b.example:443", ""};
  tj.JLSConfig.ALPN = std::vector<std::string>{"h2"};
  tj.TrojanSSOption = {true, "AES-128-GCM", "ss-secret"};
  std::string text = tj.String();
  EXPECT_EQ(text.rfind(R"({"Enable":true,"Listen":"127.0.0.1:443","Users":[{"Username":"alice","Password":"secret-pass"}])",
                      0),
            0u)
      << text;
  for (const char* part :
       {R"("AllowInsecure":false,"shadow-tls":{"Enable":false,"Version":0,)",
        R"("HandshakeForServerName":{"b.example":{"Dest":"b.example:443","Proxy":""}})",
        R"("jls-config":{"Enable":false,"Users":null,"SNI":"","Dest":"","ALPN":["h2"])",
        R"("reality-config":{"Dest":"","PrivateKey":"")",
        R"("mux-option":{"brutal":{"enabled":false}},"ss-option":{"Enabled":true,"Method":"AES-128-GCM","Password":"ss-secret"}})"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  std::string out = WithoutCredentials(text);
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

}  // namespace
}  // namespace engine::listener::config
