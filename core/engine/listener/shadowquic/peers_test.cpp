// The stranger path against a real HTTP/3 site: caddy (tls internal) is the JLS upstream; a
// plain QUIC client, which knows no proof, dials our server and completes its handshake with
// caddy, whose certificate it verifies; our outbound dialling caddy itself fails once caddy's
// certificate verifies.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/shadowquic.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/quic/interop/udp_port.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/shadowquic/shadowquic.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::shadowquic {
namespace {

using namespace std::chrono_literals;
using zup::interop::dialer::TempDir;

// A file that cannot be opened gives an empty string, the same as an empty file. The wait for
// caddy's root below relies on this to tell "not yet" from "there".
std::string FileText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ShadowQuicPeers, CaddyBehindUsForAStranger) {
  ZUP_NEED_PROGRAMS("caddy");
  TempDir dir;
  const std::filesystem::path d = dir.path();
  // Picked up front because the site address, the readiness probe and the later dials all need the
  // same number.
  const uint16_t caddyPort = zup::interop::dialer::FreePort();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before caddy is started on it.
  std::ofstream(d / "Caddyfile") << "{\n  admin off\n  skip_install_trust\n  local_certs\n  servers {\n    protocols h1 h2 h3\n"
                                 << "  }\n}\n"
                                 << "https://site.test:" << caddyPort
                                 << " {\n  bind 127.0.0.1\n  tls internal\n  respond /index.html \"caddy page\" 200\n}\n";
  std::string why;
  // HOME and the XDG directories point into the temporary directory, so caddy writes its own
  // authority there, which is where rootPath looks for it, and the files go away with the test.
  auto caddy = zup::interop::dialer::Peer::Start(
      {"env", "HOME=" + d.string(), "XDG_DATA_HOME=" + d.string(), "XDG_CONFIG_HOME=" + d.string(), "caddy", "run",
       "--config", (d / "Caddyfile").string(), "--adapter", "caddyfile"},
      [caddyPort] { return component::quic::udpport::Bound(caddyPort); }, "caddy on UDP port " + std::to_string(caddyPort),
      (d / "caddy.log").string(), &why);
  ASSERT_TRUE(caddy) << why;

  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  inner::New(tunnel);
  std::shared_ptr<Listener> l;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    ShadowQuicServer rec;
    // Port 0 lets the system choose a free port; the tests below read the real one back from the
    // server's address.
    rec.Listen = "127.0.0.1:0";
    rec.Users = std::vector<ShadowQuicUser>{{"alice", "pw"}};
    rec.JLSUpstream.Addr = "127.0.0.1:" + std::to_string(caddyPort);
    rec.JLSUpstream.SNI = "site.test";
    auto r = New(inbound::ListenConfig(), rec, tunnel);
    // EXPECT and not ASSERT inside these lambdas: ASSERT expands to a plain return, which a
    // coroutine cannot contain. The ASSERT on l after the run stops the test instead.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) l = *r;
    co_return;
  }));
  ASSERT_TRUE(l);
  const std::string ours = std::to_string(l->Servers()[0]->Addr().Port());

  // caddy's root, once it made it (it may bind before that).
  const auto rootPath = d / "caddy" / "pki" / "authorities" / "local" / "root.crt";
  std::string root;
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // At most 200 tries with 50 ms between them, about 10 s, which stays inside the 30 s given to
    // the whole run.
    for (int i = 0; i < 200 && root.empty(); i++) {
      root = FileText(rootPath);
      if (root.empty()) co_await SleepFor(50ms);
    }
  }));
  ASSERT_FALSE(root.empty()) << "caddy's root";
  auto pool = std::make_shared<component::tls::utls::CertPool>();
  ASSERT_TRUE(pool->AppendCertsFromPEM(root));

  // A stranger through our server: the handshake is caddy's, its certificate verifies.
  ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    Result<component::quic::ConnectionPtr> c = NewError("not tried");
    // Up to 20 tries, each on a fresh socket and 250 ms after the last failure, so a relay that is
    // not ready at once does not fail the test. The 120 s around the loop bound the total.
    for (int i = 0; i < 20 && !c; i++) {
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      if (!u) co_return;
      auto tls = std::make_shared<component::tls::utls::Config>();
      tls->server_name = "site.test";
      // The pool holds caddy's root and nothing else, so a verified chain can only come from a
      // certificate that caddy's authority issued.
      tls->root_cas = pool;
      tls->next_protos = {"h3"};
      component::quic::Config cfg;
      cfg.handshake_idle_timeout = 10s;
      c = co_await component::quic::Dial(Context(), *u, NetAddr("udp", l->Servers()[0]->Addr().AddrPortValue()), tls,
                                         cfg, std::nullopt, true);
      if (!c) co_await SleepFor(250ms);
    }
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) {
      EXPECT_EQ((*c)->TLSState().negotiated_protocol, "h3");
      EXPECT_FALSE((*c)->TLSState().verified_chains.empty()) << "caddy's chain";
      (void)(*c)->CloseWithError(0, "");
    }
  }));
  // Shows that the connection took the diverted path in our server; the successful handshake alone
  // would not tell that.
  EXPECT_GE(l->Servers()[0]->ListenerStats().diverted, 1u);
  EXPECT_EQ(tunnel->tcp.Size(), 0u) << "no stream of a stranger reaches the engine";

  // Our outbound at caddy itself: its certificate verifies (caddy's root in the pool), the
  // proof does not.
  ASSERT_TRUE(component::ca::AddCertificate(root));
  auto v = common::structure::LoadYAML("{name: out, server: 127.0.0.1, port: " + std::to_string(caddyPort) +
                                       ", username: alice, password: pw, sni: site.test}");
  ASSERT_TRUE(v);
  auto o = adapter::outbound::option::DecodeProxyOption<adapter::outbound::ShadowQuicOption>(*v);
  ASSERT_TRUE(o);
  auto out2 = adapter::outbound::NewShadowQuic(std::move(*o));
  ASSERT_TRUE(out2);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // The target is a filler: the dial is expected to fail in the handshake with caddy, before any
    // stream to it could be opened.
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = 7;
    auto c = co_await (*out2)->DialContext(WithTimeout(Context(), 30s).first, m);
    EXPECT_FALSE(c);
    if (!c) {
      // The text is checked because an unreachable port or an untrusted certificate would also
      // make the dial fail, for the wrong reason.
      EXPECT_NE(c.error().Message().find("tls: jls authentication failed"), std::string::npos) << c.error().Message();
    }
  }));
  component::ca::ResetCertificate();
  tunnel->CloseSessions();
  (void)l->Close();
}

}  // namespace
}  // namespace engine::listener::shadowquic
