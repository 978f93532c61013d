/*
 * Covers the step after decoding, where the security option blocks are checked and turned into
 * configurations. A Parse result has three outcomes: an error, success with nothing inside (the
 * mode is off), or success with a configuration, so the checks look through both layers. TLSMirror
 * uses Build instead, which reports only presence or absence. The ECH test goes further and
 * applies the parsed result to a TLS configuration inside a coroutine.
 */
#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/adapter/outbound/reality.h"
#include "core/engine/adapter/outbound/restls.h"
#include "core/engine/adapter/outbound/shadowtls.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// A valid X25519 public key: 32 bytes of 0x09 in URL-safe base64 without padding (43 chars).
const std::string kKey = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk";

TEST(RealityOptions, ErrorTable) {
  // The rows below cut and extend this key, so its length is checked first: 43 characters carry
  // 258 bits, which is 32 bytes and 2 spare bits.
  ASSERT_EQ(kKey.size(), 43u);
  struct Case {
    // The two short id messages differ only in the case of "id". With 17 digits, 17 / 2 = 8 passes
    // the length limit and the odd count fails; with 18 digits, 9 is over the limit and the other
    // text appears.
    std::string key, shortID, err;
    // Short ids fill the array from the left, so "abcd" gives ab, cd and six zero bytes.
    std::array<uint8_t, 8> sid{};
  } cases[] = {
      {kKey, "", "", {}},
      {kKey, "0123456789abcdef", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {kKey, "abcd", "", {0xab, 0xcd}},
      {kKey, "0123456789abcdef0", "invalid REALITY short ID"},
      {kKey, "0123456789abcdef01", "invalid REALITY short id"},
      {kKey, "zz", "invalid REALITY short ID"},
      {kKey + "=", "", "invalid REALITY public key"},
      {kKey.substr(0, 42), "", "invalid REALITY public key"},  // 31 bytes
      {"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQ", "", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    // The last flag is set to true, against its default, so that the check below proves it is
    // carried over.
    RealityOptions o{c.key, c.shortID, true};
    auto r = o.Parse();
    if (c.err.empty()) {
      ASSERT_TRUE(r && r->has_value()) << c.shortID << (r ? "" : r.error().Message());
      EXPECT_EQ((*r)->ShortID, c.sid);
      EXPECT_EQ((*r)->PublicKey[0], 9);
      EXPECT_TRUE((*r)->SupportX25519MLKEM768);
    } else {
      EXPECT_TRUE(!r && r.error().Message() == c.err) << c.key << " " << c.shortID;
    }
  }
  // Without a public key the result is a success holding nothing, not an error.
  auto off = RealityOptions{}.Parse();
  EXPECT_TRUE(off && !off->has_value());
}

// ShadowTLS is on when either a password or a version is given, and JLS needs both of its fields
// or neither.
TEST(ShadowTLSAndJLS, ErrorTable) {
  struct Case {
    std::string pass;
    int version;
    std::string err;
    bool on;
    // The version expected after parsing. It differs from the input in one row: a password with
    // version 0 gives version 2.
    int want;
  } cases[] = {
      {"", 0, "", false, 0}, {"", 3, "", true, 3}, {"p", 0, "", true, 2}, {"p", 1, "", true, 1},
      {"", 4, "shadow-tls: unknown protocol version: 4", false, 0},
      {"p", -1, "shadow-tls: unknown protocol version: -1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ShadowTLSOptions{c.pass, c.version}.Parse();
    if (!c.err.empty()) {
      EXPECT_TRUE(!r && r.error().Message() == c.err) << c.version;
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.on);
    if (c.on) {
      EXPECT_EQ((*r)->Version, c.want);
      EXPECT_EQ((*r)->Password, c.pass);
    }
  }
  // When one JLS field is missing, the error names that field.
  struct JCase {
    std::string user, pass, err;
    bool on;
  } jcases[] = {{"", "", "", false}, {"u", "p", "", true}, {"u", "", "jls: password is required", false},
                {"", "p", "jls: username is required", false}};
  for (const auto& c : jcases) {
    auto r = JLSOptions{c.user, c.pass}.Parse();
    if (!c.err.empty()) {
      EXPECT_TRUE(!r && r.error().Message() == c.err);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->has_value(), c.on);
    }
  }
}

TEST(RestlsOptions, ParseTable) {
  struct Case {
    // A script alone is enough to make the block count as configured, so that row fails on its
    // empty version hint instead of being off.
    RestlsOptions o;
    bool on;
    std::string err;
  } cases[] = {
      {{"", "", ""}, false, ""},
      {{"pw", "tls13", ""}, true, ""},
      {{"pw", "tls12", "300?100<1,400~100"}, true, ""},
      {{"", "", "300?100"}, false, "restls: unknown version hint \"\", want tls12 or tls13"},
      {{"pw", "tls14", ""}, false, "restls: unknown version hint \"tls14\", want tls12 or tls13"},
  };
  for (const auto& c : cases) {
    // The server name and fingerprint are not part of the option block; the caller passes them in.
    auto r = c.o.Parse("sni.test", "chrome");
    if (!c.err.empty()) {
      EXPECT_TRUE(!r && r.error().Message() == c.err) << c.o.VersionHint << (r ? "" : ": " + r.error().Message());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->has_value(), c.on);
    if (!c.on) continue;
    // Three layers are taken off here: the Result, the optional and the shared pointer.
    const RestlsConfig& cfg = ***r;
    EXPECT_EQ(cfg.ServerName, "sni.test");
    EXPECT_EQ(cfg.Password, c.o.Password);
    EXPECT_EQ(cfg.VersionHint, c.o.VersionHint);
    EXPECT_EQ(cfg.Script, c.o.RestlsScript);
    EXPECT_EQ(cfg.ClientFingerprint, "chrome");
    // These two have no source in the options, so they must have been filled in while the
    // configuration was built.
    EXPECT_TRUE(cfg.RootCAs != nullptr && cfg.Time);
  }
}

// The arguments stand in the order ShadowTLS, Restls, JLS, REALITY, TLSMirror, and the message
// lists the enabled ones in that order. A single mode passes.
TEST(SecurityModes, MutualExclusion) {
  EXPECT_TRUE(CheckSecurityModes(false, false, false, true, false));
  auto r = CheckSecurityModes(false, true, false, true, false);
  EXPECT_TRUE(!r && r.error().Message() == "security modes are mutually exclusive: Restls, REALITY");
  auto all = CheckSecurityModes(true, true, true, true, true);
  EXPECT_TRUE(!all && all.error().Message() ==
                          "security modes are mutually exclusive: ShadowTLS, Restls, JLS, REALITY, TLSMirror");
}

TEST(ECHOptions, FixedListLookupAndErrors) {
  // Off: an invalid list is not even decoded.
  auto off = ECHOptions{false, "!!!", ""}.Parse();
  EXPECT_TRUE(off && !*off);
  auto bad = ECHOptions{true, "!!!", ""}.Parse();
  EXPECT_TRUE(!bad && bad.error().Message() == "base64 decode ech config string failed: illegal base64 data at input byte 0");
  // AQID is base64 for the bytes 1, 2, 3, which the check on the applied list expects.
  auto fixed = ECHOptions{true, "AQID", ""}.Parse();
  ASSERT_TRUE(fixed && *fixed);
  std::vector<std::string> asked;
  // Returns the bytes of the requested name as the config list, so the list found in the TLS
  // configuration shows which name was asked. Each call is also logged in asked, which must
  // outlive the coroutine below.
  ECHLookup lookup = [&](Context, std::string name) -> awaitable<Result<std::vector<uint8_t>>> {
    asked.push_back(name);
    co_return std::vector<uint8_t>(name.begin(), name.end());
  };
  auto byName = ECHOptions{true, "", ""}.Parse(lookup);
  auto byQuery = ECHOptions{true, "", "q.test"}.Parse(lookup);
  // Parsing succeeds without a resolver; the failure appears only when the handle is applied.
  auto noResolver = ECHOptions{true, "", ""}.Parse();
  ASSERT_TRUE(byName && *byName && byQuery && *byQuery && noResolver && *noResolver);
  // Only EXPECT macros can be used in this body, because the ASSERT ones contain a plain return,
  // which a coroutine does not allow.
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // Applied to a TLS configuration: the server name is what a lookup without a query name asks.
    component::tls::stdtls::Config tls;
    tls.server_name = "sni.test";
    Context ctx;
    auto a = co_await component::ech::ClientHandle(*fixed, ctx, tls);
    EXPECT_TRUE(a);
    EXPECT_EQ(tls.encrypted_client_hello_config_list, (std::vector<uint8_t>{1, 2, 3}));
    // The same TLS configuration is reused, so each successful call has to replace the list left
    // by the one before.
    EXPECT_TRUE(co_await component::ech::ClientHandle(*byName, ctx, tls));
    EXPECT_EQ(std::string(tls.encrypted_client_hello_config_list.begin(), tls.encrypted_client_hello_config_list.end()),
              "sni.test");
    EXPECT_TRUE(co_await component::ech::ClientHandle(*byName, ctx, tls));  // looked up at every handshake
    EXPECT_TRUE(co_await component::ech::ClientHandle(*byQuery, ctx, tls));
    EXPECT_EQ(std::string(tls.encrypted_client_hello_config_list.begin(), tls.encrypted_client_hello_config_list.end()),
              "q.test");
    auto none = co_await component::ech::ClientHandle(*noResolver, ctx, tls);
    EXPECT_TRUE(!none && none.error().Message() == "resolve ECH config error: ech: no resolver for the HTTPS record");
  }));
  // The repeated sni.test shows that nothing is cached between handshakes. The fixed list asks for
  // no name, and the query name takes the place of the server name.
  EXPECT_EQ(asked, (std::vector<std::string>{"sni.test", "sni.test", "q.test"}));
}

}  // namespace
}  // namespace engine::adapter::outbound

#include "core/engine/adapter/outbound/tlsmirror.h"

namespace engine::adapter::outbound {
namespace {

TEST(TLSMirrorOptions, BuildCarriesValues) {
  TLSMirrorOptions o;
  o.ExplicitNonceCiphersuites = {0x1301};
  EXPECT_FALSE(o.Build());  // no primary key: off whatever else is set
  o.PrimaryKey = "k";
  auto noSteps = o.Build();
  ASSERT_TRUE(noSteps);
  // A generator without steps is left out of the result.
  EXPECT_FALSE(noSteps->EmbeddedTrafficGenerator);
  EXPECT_FALSE(noSteps->ConnectionEnrolment);
  TLSMirrorTrafficStep step;
  step.Name = "s";
  step.Headers = {{"a", "b", {"c", "d"}}};
  step.NextStep = {{3, 1}, {-1, 0}};
  step.WaitTime = {5, 7};
  // Two steps are given so that checking index 1 below proves the later ones are converted too.
  o.EmbeddedTrafficGenerator.Steps = {step, step};
  o.ConnectionEnrolment = TLSMirrorConnectionEnrolment{"in", "out"};
  o.TransportLayerPadding.Enabled = true;
  auto c = o.Build();
  ASSERT_TRUE(c && c->EmbeddedTrafficGenerator);
  EXPECT_EQ(c->EmbeddedTrafficGenerator->Steps.size(), 2u);
  // Filled by position, so this depends on the member order of TrafficStep.
  const transport::tlsmirror::TrafficStep want{"s",   "",    "", "", {{"a", "b", {"c", "d"}}}, {{3, 1}, {-1, 0}},
                                               false, false, {5, 7}, false};
  EXPECT_EQ(c->EmbeddedTrafficGenerator->Steps[1], want);
  EXPECT_EQ(c->ConnectionEnrolment->PrimaryEgressOutbound, "out");
  EXPECT_TRUE(c->TransportLayerPadding.Enabled);
  EXPECT_EQ(c->ExplicitNonceCipherSuites, (std::vector<uint16_t>{0x1301}));
}

}  // namespace
}  // namespace engine::adapter::outbound
