/*
 * Pins down the decoder's weak typing and its error texts with YAML snippets, from whole records
 * down to nested blocks. The first three tests go through the record decoders, and once through
 * DecodeValue, so they cover the real field tables; the last builds a table of its own with Member
 * and Block. Messages are compared word for word, so a change to a text, to the order of fields or
 * to the joining of errors shows up here.
 */
#include "core/engine/adapter/outbound/decode.h"

#include <gtest/gtest.h>

namespace engine::adapter::outbound::option {
namespace {

// The port is quoted hexadecimal text: 0x1F90 = 7936 + 144 = 8080, so the integer conversion
// honours the prefix. Skip_Cert_Verify, IP_Version and dialer_proxy match their dashed lower-case
// keys, the number 1 becomes true, and 2.9 loses its fraction to give mark 2.
TEST(OptionDecoder, HttpRecordWithLooseKeysAndWeakTyping) {
  auto o = DecodeHttpOption(YAML::Load(R"(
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
  EXPECT_EQ(o->Port, 8080);
  EXPECT_TRUE(o->SkipCertVerify && o->TLS);
  EXPECT_EQ(o->Headers, (std::map<std::string, std::string>{{"X-Token", "42"}}));
  EXPECT_EQ(o->basic.IPVersion, DNSPrefer::IPv6Prefer);
  EXPECT_EQ(o->basic.DialerProxy, "other");
  EXPECT_EQ(o->basic.RoutingMark, 2);
  EXPECT_EQ(o->basic.Interface, "");  // written without a value: the default stays
}

// A case without an err text must decode, and with port 1000, because the loop checks that number.
// Field errors follow the order of the field table, and the missing keys come last, sorted, which
// is why name stands before port in the first case.
TEST(OptionDecoder, ErrorTable) {
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{server: a}", "'' has unset fields: name, port"},
      {"{name: n, server: a, port: 1_000}", ""},
      {"{name: n, server: a, port: '1_000'}", ""},
      {"{name: n, server: a, port: 'x1'}",
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {"{name: n, server: a, port: '99999999999'}",
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"99999999999\": value out of range"},
      {"{name: n, server: a, port: 1, tls: 'true'}",
       "'tls' expected type 'bool', got unconvertible type 'string'"},
      {"{name: n, server: a, port: 1, headers: [a]}", "'headers' expected a map, got 'slice'"},
      {"{name: n, server: a, port: 1, headers: {X-Empty: , X-Ok: v}}", "filed headers[X-Empty] invalid"},
      // Two failing fields and a missing key: one error of three texts.
      {"{server: a, port: [1], tls: 'x'}",
       "'port' expected type 'int', got unconvertible type '[]interface {}',"
       "'tls' expected type 'bool', got unconvertible type 'string','' has unset fields: name"},
      {"[1, 2]", "'' expected a map, got 'slice'"},
  };
  for (const auto& c : cases) {
    auto o = DecodeHttpOption(YAML::Load(c.yaml));
    if (c.err.empty()) {
      EXPECT_TRUE(o && o->Port == 1000) << c.yaml << ": " << (o ? "" : o.error().Message());
      continue;
    }
    EXPECT_FALSE(o) << c.yaml;
    if (!o) {
      EXPECT_EQ(o.error().Message(), c.err) << c.yaml;
    }
  }
}

TEST(OptionDecoder, ListsTextsAndOtherRecords) {
  auto s = DecodeSshOption(YAML::Load(R"(
name: s
server: h
port: 22
username: 80
host-key: ["ssh-ed25519 AAAA", ~, 7]
)"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->UserName, "80");  // a number into a text field
  // A null in the list keeps its place as an empty text, so three entries remain; the lone scalar
  // below is refused instead of being wrapped in a list.
  EXPECT_EQ(s->HostKey, (std::vector<std::string>{"ssh-ed25519 AAAA", "", "7"}));
  auto notList = DecodeSshOption(YAML::Load("{name: s, server: h, port: 22, username: u, host-key: one}"));
  ASSERT_FALSE(notList);
  EXPECT_EQ(notList.error().Message(), "'host-key' is not a slice");
  auto noUser = DecodeSshOption(YAML::Load("{name: s, server: h, port: 22}"));
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().Message(), "'' has unset fields: username");

  auto s5 = DecodeSocks5Option(YAML::Load("{name: x, server: h, port: 1080, UDP: 1, username: u}"));
  ASSERT_TRUE(s5);
  EXPECT_TRUE(s5->UDP);
  // A float comes out in exponent form, not as it was written; s5->Name merely serves as a string
  // to write to.
  auto f = DecodeValue(YAML::Load("1.5"), "v", s5->Name);
  EXPECT_TRUE(f && s5->Name == "1.5E+00");

  auto rm = DecodeRematchOption(YAML::Load("{name: r, target-sub-rule: ''}"));
  ASSERT_TRUE(rm);
  // An absent key leaves the optional unset, while a key given with a text sets it, so users of
  // the record can tell the two apart.
  EXPECT_FALSE(rm->TargetRematchName.has_value());
  EXPECT_EQ(rm->TargetSubRule, std::optional<std::string>(""));
  auto d = DecodeDirectOption(YAML::Load("{name: d, tfo: true, mptcp: 0}"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->basic.TFO && !d->basic.MPTCP);
}

// A record with nested security blocks, as the adapters that carry them declare it.
struct WithBlocks {
  std::string Name;
  RealityOptions Reality;
  JLSOptions JLS;
  RestlsOptions Restls;
};

TEST(OptionDecoder, NestedBlocksReportTheirOwnUnsetFields) {
  // The false makes name required. Block keys are optional, so the required keys inside a block
  // count only when the block is present.
  const Fields<WithBlocks> fields = {
      Member("name", &WithBlocks::Name, false),
      Block("reality-opts", &WithBlocks::Reality, RealityOptionsFields()),
      Block("jls-opts", &WithBlocks::JLS, JLSOptionsFields()),
      Block("restls-opts", &WithBlocks::Restls, RestlsOptionsFields()),
  };
  WithBlocks r;
  auto ok = DecodeRecord(YAML::Load("{name: a, restls-opts: {password: p, version-hint: tls13}}"), "", r, fields);
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.Restls.VersionHint, "tls13");
  EXPECT_TRUE(r.Reality.PublicKey.empty());  // absent block: not configured
  WithBlocks bad;
  auto e = DecodeRecord(YAML::Load("{name: a, reality-opts: {short-id: ab}, jls-opts: {username: u}}"), "", bad, fields);
  ASSERT_FALSE(e);
  // The second block is still decoded after the first has failed, and each message names its own
  // block.
  EXPECT_EQ(e.error().Message(), "'reality-opts' has unset fields: public-key,'jls-opts' has unset fields: password");
  WithBlocks empty;
  auto emptyKey = DecodeRecord(YAML::Load("{name: a, reality-opts: {public-key: ''}}"), "", empty, fields);
  EXPECT_TRUE(emptyKey);  // given with an empty text: REALITY is off, no error here
}

}  // namespace
}  // namespace engine::adapter::outbound::option
