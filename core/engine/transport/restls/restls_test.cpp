// The engine's side of Restls on a fake library: the identity each dial uses, the clone that
// keeps the caller's record as it was, the pin checked with the verification name, the name
// check's refusal of a peer without certificates, and the refusal while no library is in.

#include <gtest/gtest.h>

#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/component/ca/ca.h"
#include "tests/interop/dialer/pki.h"

#include "core/engine/transport/restls/restls.h"

namespace engine::transport::restls {
namespace {

using namespace std::chrono_literals;
namespace dialer = zup::interop::dialer;

// Records what the library was asked for, and changes its copy as a library may.
struct FakeEngine final : RestlsEngine {
  // Each dial appends to both vectors, so back() describes the latest one. Holding the
  // configurations also keeps their addresses from being reused, which the pointer comparison in
  // the test relies on.
  std::vector<ClientHelloID> identities;
  std::vector<std::shared_ptr<const Config>> configs;
  awaitable<Result<ConnPtr>> Client(Context, ConnPtr conn, std::shared_ptr<const Config> cfg,
                                    ClientHelloID identity) override {
    identities.push_back(identity);
    configs.push_back(cfg);
    // The raw connection doubles as the library's, which is enough for the wrapper NewRestls puts
    // around it.
    co_return conn;
  }
};

// The engine is global to the process, so the fake is installed first and removed before the end;
// the last dial then shows the refusal.
TEST(Restls, IdentityAndClone) {
  auto fake = std::make_shared<FakeEngine>();
  SetEngine(fake);
  auto cfg = NewRestlsConfig("site.test", "pw", "tls13", "300?100", "chrome");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE((*cfg)->RootCAs && (*cfg)->Time);
  struct Case {
    std::string what;
    std::shared_ptr<const std::optional<ClientHelloID>> holder;
    ClientHelloID want;
    // Whether the engine must receive a Config object other than the caller's.
    bool cloned;
  };
  // A null holder and an empty one must act alike: the default identity and the caller's own
  // record. A filled holder changes the identity and forces a clone.
  const std::vector<Case> cases = {
      {"no holder", nullptr, {"Chrome", "106"}, false},
      {"empty holder", std::make_shared<const std::optional<ClientHelloID>>(), {"Chrome", "106"}, false},
      {"firefox", std::make_shared<const std::optional<ClientHelloID>>(ClientHelloID{"Firefox", "120"}),
       {"Firefox", "120"}, true},
  };
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      (*cfg)->HelloID = c.holder;
      // This points to the same object as *cfg, so it sees the holder just set, and its address
      // tells a clone from the original.
      std::shared_ptr<const Config> shared = *cfg;
      auto raw = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
      auto conn = co_await NewRestls({}, raw, shared);
      EXPECT_TRUE(conn) << c.what;
      if (!conn) continue;
      EXPECT_EQ((*conn)->Upstream(), ConnPtr(raw)) << c.what << ": the network connection beneath";
      EXPECT_EQ(fake->identities.back().Str(), c.want.Str()) << c.what;
      // Pointers are compared, not contents; the two checks after this show that the fields hold
      // their values in a clone too.
      EXPECT_EQ(fake->configs.back() != shared, c.cloned) << c.what;
      EXPECT_EQ(fake->configs.back()->ServerName, "site.test") << c.what;
      EXPECT_EQ(fake->configs.back()->Script, "300?100") << c.what;
    }
  }));
  SetEngine(nullptr);
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto conn = co_await NewRestls({}, std::make_shared<ScriptedConn>(std::vector<uint8_t>{}), *cfg);
    EXPECT_EQ(conn ? "" : conn.error().Message(), "restls is not available in this build");
  }));
}

TEST(Restls, ConfigChecks) {
  struct Case {
    std::string hint, err;
  };
  // An empty hint is refused like an unknown one; no default is chosen for it.
  const Case cases[] = {{"tls12", ""},
                        {"tls13", ""},
                        {"", "restls: unknown version hint \"\", want tls12 or tls13"},
                        {"tls14", "restls: unknown version hint \"tls14\", want tls12 or tls13"}};
  for (const auto& c : cases) {
    auto r = NewRestlsConfig("s", "p", c.hint, "", "");
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.hint;
  }
}

TEST(Restls, PinAndNameChecks) {
  auto ca = dialer::MakeCA("Restls Test Root");
  auto leaf = dialer::MakeCert({.common_name = "verify.test", .dns = {"verify.test"}}, &ca);
  // The leaf comes first and its issuer second, the order in which a peer presents its chain.
  const std::vector<stdtls::Cert> chain = {leaf.cert, ca.cert};
  auto cfg = *NewRestlsConfig("server.test", "pw", "tls13", "", "");
  // The CA's pin: the leaf below it is then checked for the name.
  const std::string pin = component::ca::CalculateFingerprint(ca.Der());
  struct Case {
    std::string what, name;
    bool ok;
  };
  // The leaf is valid for verify.test alone. The empty name therefore has to fail: the check falls
  // back to server.test, which the leaf does not carry.
  const Case cases[] = {
      {"the verification name", "verify.test", true},
      {"no name: the server name", "", false},
      {"another name", "other.test", false},
  };
  for (const auto& c : cases) {
    // Each case works on a copy, so a callback set by one cannot reach the next.
    Config k = *cfg;
    ASSERT_TRUE(SetFingerprint(k, pin, c.name)) << c.what;
    EXPECT_TRUE(k.InsecureSkipVerify) << c.what;
    EXPECT_EQ(bool(k.VerifyConnection(chain, "server.test")), c.ok) << c.what;
  }
  Config bad = *cfg;
  // A browser name is not a certificate fingerprint. The call must fail without leaving a callback
  // behind.
  EXPECT_FALSE(SetFingerprint(bad, "chrome", ""));
  EXPECT_FALSE(bad.VerifyConnection);

  // The name check against the configuration's own roots.
  Config named = *cfg;
  // A fresh pool holding just the test CA replaces the shared one. This comes before
  // SetNameCertVerify, which takes the roots from the configuration when called.
  named.RootCAs = std::make_shared<stdtls::CertPool>();
  named.RootCAs->AddCert(ca.cert);
  SetNameCertVerify(named, "verify.test");
  EXPECT_TRUE(named.InsecureSkipVerify);
  // The name fixed at setup decides: the connection's server.test is ignored, or this chain would
  // fail.
  EXPECT_TRUE(named.VerifyConnection(chain, "server.test"));
  // A peer without certificates gets its own error before the verifier runs.
  EXPECT_EQ(named.VerifyConnection({}, "server.test").error().Message(), "tls: no peer certificates");
  Config other = *cfg;
  other.RootCAs = std::make_shared<stdtls::CertPool>();
  SetNameCertVerify(other, "verify.test");
  // The CA is still in the chain, but a certificate sent by the peer does not become a root by
  // being there.
  EXPECT_FALSE(other.VerifyConnection(chain, "server.test")) << "an unknown root";
}

}  // namespace
}  // namespace engine::transport::restls
