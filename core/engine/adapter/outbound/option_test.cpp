/*
 * Checks how YAML text becomes typed outbound option records, from a flat HTTP record to deeply
 * nested TLSMirror blocks. A case usually loads its text through OptionYaml, passes the value to
 * DecodeProxyOption for a record type, and then compares decoded fields or the exact error
 * message. The error texts are compared whole, so their wording, field paths and order are part of
 * what is pinned here. WithBlocks and its field table exist only for these tests, so that the
 * security blocks can be decoded inside one record.
 */
#include "core/engine/adapter/outbound/option.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/yaml.h"

namespace engine::adapter::outbound::option {
namespace {

// A load failure is recorded without stopping the test, and an empty value is returned so that the
// caller can still run its decode. The YAML text is in the failure message, which tells table rows
// apart.
structure::Value OptionYaml(const std::string& text) {
  auto v = structure::LoadYAML(text);
  EXPECT_TRUE(v) << text << ": " << v.error().Message();
  return v ? *v : structure::Value();
}

// Record keys match without regard to case, and an underscore counts as a hyphen, so
// Skip_Cert_Verify, dialer_proxy and routing-mark all reach their fields.
TEST(OptionDecoder, HttpRecordWithLooseKeysAndWeakTyping) {
  auto o = DecodeProxyOption<HttpOption>(OptionYaml(R"(
name: h
server: 192.0.2.1
port: "0x1F90"
Skip_Cert_Verify: 1
tls: true
headers: {X-Token: 42}
IP_Version: IPV6-Prefer
dialer_proxy: other
routing-mark: 2.9
interface-name:
)"));
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Name, "h");
  // Quoted text is parsed with its base prefix: 0x1F90 is 4096 + 3840 + 144 = 8080.
  EXPECT_EQ(o->Port, 8080);
  // The first flag was written as the number 1, which a bool field accepts; the text 'true' is
  // refused in ErrorTable.
  EXPECT_TRUE(o->SkipCertVerify && o->TLS);
  // Keys inside a map are data, not field names, so X-Token keeps its case; the number 42 becomes
  // text.
  EXPECT_EQ(o->Headers, (std::map<std::string, std::string>{{"X-Token", "42"}}));
  EXPECT_EQ(o->basic.IPVersion, DNSPrefer::IPv6Prefer);
  EXPECT_EQ(o->basic.DialerProxy, "other");
  // The fraction of 2.9 is cut off, not rounded to 3.
  EXPECT_EQ(o->basic.RoutingMark, 2);
  EXPECT_EQ(o->basic.Interface, "");  // written without a value: the default stays
}

// Pins whole messages. Each quotes the path of the failing field, and '' stands for the record
// itself. A null header value is an error here, whereas a null scalar field keeps its default.
TEST(OptionDecoder, ErrorTable) {
  struct Case {
    // An empty err marks a row that must decode, and such a row has to carry port 1000 because the
    // loop checks that number. Both spellings of 1_000 do, one read by YAML as a number and one
    // parsed from text.
    std::string yaml, err;
  } cases[] = {
      {"{server: a}", "'' has unset fields: name, port"},
      {"{name: n, server: a, port: 1_000}", ""},
      {"{name: n, server: a, port: '1_000'}", ""},
      {"{name: n, server: a, port: 'x1'}",
       "cannot parse 'port' as int: strconv.ParseUint: parsing \"x1\": invalid syntax"},
      {"{name: n, server: a, port: '99999999999'}",
       "cannot parse 'port' as int: strconv.ParseUint: parsing \"99999999999\": value out of range"},
      // A port no 16-bit pattern holds is refused instead of wrapping to 4464.
      {"{name: n, server: a, port: 70000}", "cannot parse 'port' as int: value out of range"},
      {"{name: n, server: a, port: 1, tls: 'true'}",
       "'tls' expected type 'bool', got unconvertible type 'string'"},
      {"{name: n, server: a, port: 1, headers: [a]}", "'headers' expected a map, got 'slice'"},
      {"{name: n, server: a, port: 1, headers: {X-Empty: , X-Ok: v}}", "filed headers[X-Empty] invalid"},
      // Two failing fields and a missing key: one error of three texts.
      {"{server: a, port: [1], tls: 'x'}",
       "'port' expected type 'uint16', got unconvertible type '[]interface {}',"
       "'tls' expected type 'bool', got unconvertible type 'string','' has unset fields: name"},
      {"[1, 2]", "'' expected a map, got 'slice'"},
  };
  for (const auto& c : cases) {
    auto o = DecodeProxyOption<HttpOption>(OptionYaml(c.yaml));
    if (c.err.empty()) {
      EXPECT_TRUE(o && o->Port == 1000) << c.yaml << ": " << (o ? "" : o.error().Message());
      continue;
    }
    EXPECT_FALSE(o) << c.yaml;
    // EXPECT_FALSE does not stop the test, so the error is read only if there is one.
    if (!o) {
      EXPECT_EQ(o.error().Message(), c.err) << c.yaml;
    }
  }
}

TEST(OptionDecoder, ListsTextsAndOtherRecords) {
  auto s = DecodeProxyOption<SshOption>(OptionYaml(R"(
name: s
server: h
port: 22
username: 80
host-key: ["ssh-ed25519 AAAA", ~, 7]
)"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->UserName, "80");  // a number into a text field
  // A null element becomes an empty text and keeps its place, so the list still has three entries.
  EXPECT_EQ(s->HostKey, (std::vector<std::string>{"ssh-ed25519 AAAA", "", "7"}));
  // A single text is not wrapped into a list of one.
  auto notList = DecodeProxyOption<SshOption>(OptionYaml("{name: s, server: h, port: 22, username: u, host-key: one}"));
  ASSERT_FALSE(notList);
  EXPECT_EQ(notList.error().Message(), "'host-key' is not a slice");
  auto noUser = DecodeProxyOption<SshOption>(OptionYaml("{name: s, server: h, port: 22}"));
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().Message(), "'' has unset fields: username");

  auto s5 = DecodeProxyOption<Socks5Option>(OptionYaml("{name: x, server: h, port: 1080, UDP: 1, username: u}"));
  ASSERT_TRUE(s5);
  EXPECT_TRUE(s5->UDP);
  // Decodes a bare value straight into an existing string, with no record around it. A float turns
  // into text in exponent form, so 1.5 gives 1.5E+00 and replaces the name x.
  auto f = structure::Decoder(structure::ProxySettings()).DecodeAny("v", structure::Value(1.5), s5->Name);
  EXPECT_TRUE(f && s5->Name == "1.5E+00");

  // The two optionals keep "not written" apart from "written as empty". NewRematch depends on
  // this, since it tests presence and not content.
  auto rm = DecodeProxyOption<RematchOption>(OptionYaml("{name: r, target-sub-rule: ''}"));
  ASSERT_TRUE(rm);
  EXPECT_FALSE(rm->TargetRematchName.has_value());
  EXPECT_EQ(rm->TargetSubRule, std::optional<std::string>(""));
  // The keys tfo and mptcp stand at the top level of the YAML but land in the nested basic member.
  auto d = DecodeProxyOption<DirectOption>(OptionYaml("{name: d, tfo: true, mptcp: 0}"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->basic.TFO && !d->basic.MPTCP);
  auto dns = DecodeProxyOption<DnsOption>(OptionYaml("{Name: x}"));
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->Name, "x");
  // The underscore key is accepted, so the missing name is the only complaint.
  auto rej = DecodeProxyOption<RejectOption>(OptionYaml("{routing_mark: 3}"));
  ASSERT_FALSE(rej);
  EXPECT_EQ(rej.error().Message(), "'' has unset fields: name");
}

TEST(OptionDecoder, ShadowsocksRecord) {
  auto o = DecodeProxyOption<ShadowSocksOption>(OptionYaml(R"(
name: ss
server: 192.0.2.7
port: 8388
cipher: aes-128-gcm
password: 1234
udp_over_tcp: true
UDP-OVER-TCP-VERSION: "2"
plugin: obfs
plugin-opts: {mode: tls, host: cdn.example, extra: [1]}
)"));
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Password, "1234");
  EXPECT_TRUE(o->UDPOverTCP);
  // The quoted "2" is parsed into the integer field.
  EXPECT_EQ(o->UDPOverTCPVersion, 2);
  // Plugin options stay an untyped map: the list under extra keeps its number 1 instead of turning
  // into text, unlike the password above.
  EXPECT_EQ(o->PluginOpts, (structure::Map{{"mode", "tls"}, {"host", "cdn.example"}, {"extra", structure::List{1}}}));
  // Missing required keys are gathered into one message instead of stopping at the first.
  auto missing = DecodeProxyOption<ShadowSocksOption>(OptionYaml("{name: ss, server: h, port: 1}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "'' has unset fields: cipher, password");
}

// A record with nested security blocks, as the adapters that carry them declare it.
struct WithBlocks {
  std::string Name;
  RealityOptions Reality;
  JLSOptions JLS;
  RestlsOptions Restls;
  ShadowTLSOptions ShadowTLS;
  ECHOptions ECH;
  TLSMirrorOptions Mirror;
};

// The pointer is unnamed and never read; it only selects this overload for the record type. The
// table is built once and returned by reference. Blocks marked omitempty may be missing, while
// name has no such mark and is required. A new member needs an entry here to be filled.
const structure::Table<WithBlocks>& StructureFields(const WithBlocks*) {
  static const structure::Table<WithBlocks> t{"option.WithBlocks",
                                              "proxy",
                                              {
                                                  structure::F("name", &WithBlocks::Name),
                                                  structure::F("reality-opts,omitempty", &WithBlocks::Reality),
                                                  structure::F("jls-opts,omitempty", &WithBlocks::JLS),
                                                  structure::F("restls-opts,omitempty", &WithBlocks::Restls),
                                                  structure::F("shadow-tls-opts,omitempty", &WithBlocks::ShadowTLS),
                                                  structure::F("ech-opts,omitempty", &WithBlocks::ECH),
                                                  structure::F("tlsmirror-opts,omitempty", &WithBlocks::Mirror),
                                              }};
  return t;
}

// Required keys inside a block count only when the block itself is written, and the error then
// names the block instead of ''.
TEST(OptionDecoder, NestedBlocksReportTheirOwnUnsetFields) {
  auto ok = DecodeProxyOption<WithBlocks>(OptionYaml(
      "{name: a, restls-opts: {password: p, version-hint: tls13}, shadow-tls-opts: {version: '3'},"
      " ech-opts: {enable: true, query_server_name: q}}"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Restls.VersionHint, "tls13");
  // Weak typing holds inside blocks too: the version was written as the text '3'.
  EXPECT_EQ(ok->ShadowTLS.Version, 3);
  EXPECT_TRUE(ok->ECH.Enable);
  EXPECT_EQ(ok->ECH.QueryServerName, "q");
  EXPECT_TRUE(ok->Reality.PublicKey.empty());  // absent block: not configured
  // Both blocks fail in one decode, and the two texts are joined by a comma in table order.
  auto bad = DecodeProxyOption<WithBlocks>(OptionYaml("{name: a, reality-opts: {short-id: ab}, jls-opts: {username: u}}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "'reality-opts' has unset fields: public-key,'jls-opts' has unset fields: password");
  auto emptyKey = DecodeProxyOption<WithBlocks>(OptionYaml("{name: a, reality-opts: {public-key: ''}}"));
  EXPECT_TRUE(emptyKey);  // given with an empty text: REALITY is off, no error here
}

TEST(OptionDecoder, TLSMirrorBlock) {
  auto o = DecodeProxyOption<WithBlocks>(OptionYaml(R"(
name: m
tlsmirror-opts:
  primary-key: k
  explicit-nonce-ciphersuites: [4865, 0x1302]
  defer-instance-derived-write-time: {base-nanoseconds: 5, uniform-random-multiplier-nanoseconds: 7}
  transport-layer-padding: {enabled: true}
  connection-enrolment: {primary-ingress-outbound: in, primary-egress-outbound: out}
  sequence-watermarking-enabled: true
  embedded-traffic-generator:
    steps:
      - name: s1
        host: h
        path: /p
        method: GET
        headers: [{name: a, value: b, values: [c, d]}]
        next-step: [{weight: -1, goto-location: 2}]
        connection-ready: true
        wait-time: {base-nanoseconds: 9}
        h2-do-not-wait-for-download-finish: true
)"));
  ASSERT_TRUE(o) << o.error().Message();
  const auto& m = o->Mirror;
  // Decimal and hexadecimal entries mix freely in one list; 4865 is 0x1301.
  EXPECT_EQ(m.ExplicitNonceCiphersuites, (std::vector<uint16_t>{4865, 0x1302}));
  EXPECT_EQ(m.DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds, 7u);
  EXPECT_TRUE(m.TransportLayerPadding.Enabled);
  // The enrolment is present only because its block was written; the absent case below leaves it
  // empty.
  ASSERT_TRUE(m.ConnectionEnrolment);
  EXPECT_EQ(m.ConnectionEnrolment->PrimaryEgressOutbound, "out");
  ASSERT_EQ(m.EmbeddedTrafficGenerator.Steps.size(), 1u);
  const auto& step = m.EmbeddedTrafficGenerator.Steps[0];
  EXPECT_EQ(step.Headers, (std::vector<TLSMirrorTrafficHeader>{{"a", "b", {"c", "d"}}}));
  EXPECT_EQ(step.NextStep, (std::vector<TLSMirrorTrafficTransferCandidate>{{-1, 2}}));
  // The recall flag is not in the YAML, so it must keep its false default while its neighbours are
  // set.
  EXPECT_TRUE(step.ConnectionReady && !step.ConnectionRecallExit && step.H2DoNotWaitForDownloadFinish);
  EXPECT_EQ(step.WaitTime.BaseNanoseconds, 9u);
  auto cfg = m.Build();
  ASSERT_TRUE(cfg);
  // The generator is present in the built configuration because the block has a step.
  EXPECT_TRUE(cfg->EmbeddedTrafficGenerator);

  auto absent = DecodeProxyOption<WithBlocks>(OptionYaml("{name: m, tlsmirror-opts: {explicit-nonce-ciphersuites: [1]}}"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Mirror.Build());  // no primary key: off
  EXPECT_FALSE(absent->Mirror.ConnectionEnrolment);
  // 70000 is above the 16-bit limit of 65535, and the path in the error goes down to the list
  // index.
  auto wide = DecodeProxyOption<WithBlocks>(OptionYaml("{name: m, tlsmirror-opts: {explicit-nonce-ciphersuites: [70000]}}"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "cannot parse 'tlsmirror-opts.explicit-nonce-ciphersuites[0]' as int: value out of range");
}

}  // namespace
}  // namespace engine::adapter::outbound::option
