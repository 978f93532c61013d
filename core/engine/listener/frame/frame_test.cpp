#include "core/engine/listener/frame/frame.h"

#include <gtest/gtest.h>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::frame {
namespace {

namespace dialer = zup::interop::dialer;

struct FramePKI {
  FramePKI() {
    ca = dialer::MakeCA("Frame Test Root");
    dialer::LeafSpec spec;
    spec.common_name = "localhost";
    spec.dns = {"localhost"};
    leaf = dialer::MakeCert(spec, &ca);
  }
  dialer::TestCert ca, leaf;
};

TEST(ServerTLSSetUp, KeysAndClientPolicies) {
  FramePKI pki;
  struct Case {
    const char* what;
    TLSKeys keys;
    bool certificate;
    stdtls::ClientAuthType policy;
    const char* checkError;  // of CheckClientAuth; empty: passes
  };
  const Case cases[] = {
      {"certificate and key", {pki.leaf.cert_pem, pki.leaf.key_pem, "", "", ""}, true,
       stdtls::ClientAuthType::NoClientCert, ""},
      {"key without certificate", {"", pki.leaf.key_pem, "", "", ""}, false, stdtls::ClientAuthType::NoClientCert, ""},
      {"certificate without key", {pki.leaf.cert_pem, "", "", "", ""}, false, stdtls::ClientAuthType::NoClientCert,
       ""},
      {"request without certificate", {"", "", "request", "", ""}, false, stdtls::ClientAuthType::RequestClientCert,
       "client-auth requires certificate"},
      {"require-any", {pki.leaf.cert_pem, pki.leaf.key_pem, "require-any", "", ""}, true,
       stdtls::ClientAuthType::RequireAnyClientCert, ""},
      {"Request in capitals is none", {pki.leaf.cert_pem, pki.leaf.key_pem, "Request", "", ""}, true,
       stdtls::ClientAuthType::NoClientCert, ""},
      {"client-auth-cert alone verifies", {pki.leaf.cert_pem, pki.leaf.key_pem, "", pki.ca.cert_pem, ""}, true,
       stdtls::ClientAuthType::RequireAndVerifyClientCert, ""},
      {"client-auth-cert without certificate", {"", "", "", pki.ca.cert_pem, ""}, false,
       stdtls::ClientAuthType::RequireAndVerifyClientCert, "client-auth requires certificate"},
      {"verify-if-given keeps its policy", {pki.leaf.cert_pem, pki.leaf.key_pem, "verify-if-given", pki.ca.cert_pem, ""},
       true, stdtls::ClientAuthType::VerifyClientCertIfGiven, ""},
  };
  for (const auto& c : cases) {
    auto tls = NewServerTLS(c.keys);
    ASSERT_TRUE(tls) << c.what << ": " << tls.error().Message();
    EXPECT_EQ(tls->certificate, c.certificate) << c.what;
    EXPECT_EQ(tls->config->client_auth, c.policy) << c.what;
    EXPECT_TRUE(tls->config->next_protos.empty()) << c.what;
    auto check = CheckClientAuth(*tls);
    if (*c.checkError) {
      ASSERT_FALSE(check) << c.what;
      EXPECT_EQ(check.error().Message(), c.checkError) << c.what;
    } else {
      EXPECT_TRUE(check) << c.what << ": " << check.error().Message();
    }
  }
  // A verifying policy loads its pool, also from an empty text: that fails the set-up.
  auto empty = NewServerTLS({pki.leaf.cert_pem, pki.leaf.key_pem, "require-and-verify", "", ""});
  EXPECT_FALSE(empty);
  auto bad = NewServerTLS({"not a certificate", "not a key", "", "", ""});
  EXPECT_FALSE(bad);
}

TEST(ServerSecurityModes, OrderAndExclusion) {
  config::RealityServer reality;
  config::ShadowTLS shadow;
  config::ResTLS restls;
  config::JLSConfig jls;
  ModeInputs in{false, &reality, false, &shadow, &restls, &jls};
  EXPECT_TRUE(SecurityModes(in).empty());
  EXPECT_TRUE(CheckSecurityModes(SecurityModes(in)));

  shadow.Enable = true;
  jls.Enable = true;
  auto modes = SecurityModes(in);
  EXPECT_EQ(modes, (std::vector<std::string>{"shadow-tls", "jls"}));
  auto r = CheckSecurityModes(modes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "security modes are mutually exclusive: shadow-tls, jls");

  shadow.Enable = false;
  jls.Enable = false;
  in.certificate = true;
  reality.PrivateKey = "key";
  r = CheckSecurityModes(SecurityModes(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "security modes are mutually exclusive: certificate, reality");

  // Every name in its place.
  in.tlsMirror = true;
  shadow.Enable = restls.Enable = jls.Enable = true;
  EXPECT_EQ(SecurityModes(in),
            (std::vector<std::string>{"certificate", "reality", "tlsmirror", "shadow-tls", "res-tls", "jls"}));
}

TEST(ServerLayers, EmptyEntriesAndInstalledOnes) {
  struct Case {
    const char* want;
    Result<LayerPtr> (*build)();
  };
  const Case cases[] = {
      {"reality server is not available in this build", [] { return BuildRealityLayer(nullptr, {}); }},
      {"shadow-tls server is not available in this build", [] { return BuildShadowTLSLayer(nullptr, {}); }},
      {"res-tls server is not available in this build", [] { return BuildRestlsLayer(nullptr, {}); }},
      {"jls server is not available in this build", [] { return BuildJLSLayer(nullptr, {}); }},
  };
  for (const auto& c : cases) {
    auto r = c.build();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  struct Seen final : Layer {
    common::net::ListenerPtr NewListener(common::net::ListenerPtr inner) override { return inner; }
  };
  std::string dest;
  SetJLSLayer([&](TunnelPtr, const config::JLSConfig& s) -> Result<LayerPtr> {
    dest = s.Dest;
    return LayerPtr(std::make_shared<Seen>());
  });
  config::JLSConfig section;
  section.Dest = "example.com:443";
  auto r = BuildJLSLayer(nullptr, section);
  SetJLSLayer(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(dest, "example.com:443");
  EXPECT_FALSE(BuildJLSLayer(nullptr, section));
}

// A handshake that throws closes its connection and logs the layer's panic line; the
// listener goes on accepting; a layer without a panic line (JLS) logs nothing.
TEST(ServerLayers, AThrowingHandshakeIsLoggedAndClosed) {
  auto logs = *log::Subscribe();
  for (const char* layer : {"shadowtls", ""}) {
    auto tcp = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(tcp);
    const uint16_t port = (*tcp)->Addr().Port();
    int calls = 0;
    auto l = NewLayerListener(
        common::net::NewTCPListener(std::move(*tcp)),
        [&calls](Context, ConnPtr conn) -> awaitable<Result<ConnPtr>> {
          if (++calls == 1) throw std::runtime_error("handshake blew up");
          co_return conn;
        },
        layer);
    EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      // The accept that starts the handshakes waits for the second client.
      Channel<bool> accepted(1);
      Spawn([](common::net::ListenerPtr l, Channel<bool>* out) -> awaitable<void> {
        auto c = co_await l->Accept();
        (void)out->TrySend(c.has_value());
      }(l, &accepted));
      auto first = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      EXPECT_TRUE(first);
      if (!first) co_return;
      std::array<uint8_t, 1> b{};
      auto r = co_await (*first)->Read(b);
      EXPECT_FALSE(r) << "the connection of a throwing handshake stayed open";
      auto second = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      EXPECT_TRUE(second);
      auto got = co_await accepted.Receive();
      EXPECT_TRUE(got && *got);
    }));
    (void)l->Close();
    int lines = 0;
    while (auto e = logs->TryReceive()) {
      if (e->Payload.rfind("shadowtls server panic: handshake blew up\n", 0) == 0) lines++;
    }
    EXPECT_EQ(lines, *layer ? 1 : 0) << layer;
  }
  log::UnSubscribe(logs);
}

TEST(ServerFrame, DefaultAdditions) {
  auto d = DefaultAdditions({}, "DEFAULT-TROJAN");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].kind, inbound::Addition::Kind::InName);
  EXPECT_EQ(d[0].text, "DEFAULT-TROJAN");
  EXPECT_EQ(d[1].kind, inbound::Addition::Kind::SpecialRules);
  EXPECT_EQ(d[1].text, "");
  auto given = DefaultAdditions({inbound::WithInName("mine")}, "DEFAULT-TROJAN");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].text, "mine");
}

}  // namespace
}  // namespace engine::listener::frame
