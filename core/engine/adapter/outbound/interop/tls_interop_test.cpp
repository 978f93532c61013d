// TLS to the proxy itself: stunnel terminates TLS in front of tinyproxy (HTTP CONNECT) and
// in front of microsocks and dante (SOCKS5), with the certificate checked by name, by pin or
// not at all.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/x509.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using interop::Peer;
using interop::TempDir;

using interop::Target;

// Fingerprints the raw bytes of the first certificate in the PEM file. Text with no certificate
// gives an empty string, which the adapters would take as no pin at all.
std::string PinOf(const std::string& certPath) {
  auto certs = component::tls::stdtls::ParsePEMCertificates(interop::ReadText(certPath));
  if (certs.empty()) return {};
  return component::ca::CalculateFingerprint(certs[0].Raw());
}

TEST(TLSInterop, HttpConnectThroughStunnel) {
  // Outlives both proxies, being declared first; stunnel's config refers to the certificate and
  // key files in this directory.
  TempDir certs;
  ASSERT_TRUE(interop::MakeCertificate(certs, "proxy.test"));
  auto proxy = interop::StartTinyproxy("alice", "s3cret");
  ZUP_NEED_PEER(proxy.Ready(), proxy.Why());
  // The adapter talks TLS to stunnel's port, and stunnel passes the decrypted CONNECT on to
  // tinyproxy, so tinyproxy must be up first to give its port.
  auto tls = interop::StartStunnel(certs, proxy.Port());
  ZUP_NEED_PEER(tls.Ready(), tls.Why());
  // The test certificate becomes a trusted root, so only its name decides the plain check.
  ASSERT_TRUE(component::ca::AddCertificate(interop::ReadText(certs.File("cert.pem"))));
  std::string pin = PinOf(certs.File("cert.pem"));
  // Rules out an empty pin, which would turn the pinned row below into a plain name check.
  ASSERT_EQ(pin.size(), 64u);

  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l = std::move(*lr);
  struct Case {
    std::string what, sni, fingerprint;
    bool skip;
    bool ok;
  } cases[] = {
      {"name checked through sni", "proxy.test", "", false, true},
      {"server address does not match the certificate", "", "", false, false},
      {"skip-cert-verify", "", "", true, true},
      {"pinned certificate", "", pin, false, true},
      {"other pin", "", std::string(64, 'a'), false, false},
  };
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Spawn(interop::EchoTCP(l));
    // Failed rows use continue rather than co_return, so the remaining rows still run and the
    // listener is closed at the end.
    for (const auto& c : cases) {
      HttpOption o;
      o.Name = "https";
      o.Server = "127.0.0.1";
      o.Port = tls.Port();
      o.UserName = "alice";
      o.Password = "s3cret";
      o.TLS = true;
      o.SNI = c.sni;
      o.SkipCertVerify = c.skip;
      o.Fingerprint = c.fingerprint;
      auto a = NewHttp(o);
      EXPECT_TRUE(a.has_value()) << c.what;
      if (!a) continue;
      // The name to verify is settled when the adapter is built: the sni if given, otherwise the
      // server address.
      EXPECT_EQ((*a)->TLSConfig()->server_name, c.sni.empty() ? "127.0.0.1" : c.sni) << c.what;
      auto r = co_await (*a)->DialContext({}, Target(l->Addr().Port()));
      if (!c.ok) {
        EXPECT_FALSE(r.has_value()) << c.what;
        if (!r) {
          // A rejected certificate is reported in the same form as a failed TCP connect, naming
          // the proxy's address and port rather than the target's.
          EXPECT_TRUE(r.error().Message().starts_with("127.0.0.1:" + std::to_string(tls.Port()) + " connect error: "))
              << c.what << ": " << r.error().Message();
        }
        continue;
      }
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().Message());
      if (!r) continue;
      EXPECT_TRUE(co_await interop::Transfer(**r)) << c.what;
      (void)(*r)->Close();
    }
    (void)l->Close();
  }));
}

// A pin that cannot be parsed must be refused when the adapter is built, not at the first dial.
// Nothing is dialled here, so port 1 is just a filler.
TEST(TLSInterop, BadPinTextFailsTheConstructor) {
  HttpOption h;
  h.Name = "h";
  h.Server = "127.0.0.1";
  h.Port = 1;
  h.TLS = true;
  h.Fingerprint = "not-hex";
  EXPECT_FALSE(NewHttp(h).has_value());
  Socks5Option s;
  s.Name = "s";
  s.Server = "127.0.0.1";
  s.Port = 1;
  s.TLS = true;
  s.Fingerprint = "not-hex";
  EXPECT_FALSE(NewSocks5(s).has_value());
  // Without tls the TLS keys are not looked at.
  h.TLS = false;
  EXPECT_TRUE(NewHttp(h).has_value());
}

TEST(TLSInterop, Socks5ThroughStunnel) {
  TempDir certs;
  ASSERT_TRUE(interop::MakeCertificate(certs, "proxy.test"));
  auto micro = interop::StartMicrosocks("alice", "s3cret");
  ZUP_NEED_PEER(micro.Ready(), micro.Why());
  auto dante = interop::StartDante();
  ZUP_NEED_PEER(dante.Ready(), dante.Why());
  // Both tunnels present the same certificate, so one pin serves for microsocks and dante alike.
  auto microTLS = interop::StartStunnel(certs, micro.Port());
  auto danteTLS = interop::StartStunnel(certs, dante.Port());
  ZUP_NEED_PEER(microTLS.Ready(), microTLS.Why());
  ZUP_NEED_PEER(danteTLS.Ready(), danteTLS.Why());
  std::string pin = PinOf(certs.File("cert.pem"));

  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l = std::move(*lr);
  auto u = ListenUDP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(u);
  // Builds a TLS adapter for one of the tunnels, or null when the constructor fails. An empty user
  // also clears the password, as dante is set up without login: "alice" goes with "s3cret", ""
  // with "".
  auto make = [&](uint16_t port, std::string user, bool udp, std::string fingerprint) {
    Socks5Option o;
    o.Name = "s5tls";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UserName = user;
    o.Password = user.empty() ? "" : "s3cret";
    o.TLS = true;
    o.UDP = udp;
    o.Fingerprint = std::move(fingerprint);
    auto a = NewSocks5(std::move(o));
    return a ? *a : nullptr;
  };
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Spawn(interop::EchoTCP(l));
    Spawn(interop::EchoUDP(*u));
    // The server name is always `server`: here an address the certificate does not name,
    // so only the pin lets the handshake through.
    auto unpinned = make(microTLS.Port(), "alice", false, "");
    EXPECT_TRUE(unpinned && unpinned->TLSConfig()->server_name == "127.0.0.1");
    // Server, port and login equal those of the pinned dial below, so the missing pin is the one
    // difference between the refusal and the success.
    auto refused = co_await unpinned->DialContext({}, Target(l->Addr().Port()));
    EXPECT_FALSE(refused.has_value());

    auto a = make(microTLS.Port(), "alice", false, pin);
    auto c = co_await a->DialContext({}, Target(l->Addr().Port()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) {
      EXPECT_TRUE(co_await interop::Transfer(**c));
      (void)(*c)->Close();
    }

    // UDP ASSOCIATE with the control connection over TLS; datagrams go to dante's relay.
    auto d = make(danteTLS.Port(), "", true, pin);
    auto pc = co_await d->ListenPacketContext({}, Target((*u)->LocalAddr().Port(), true));
    EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Message());
    // Guards with a block instead of an early co_return, so that both echo services are closed
    // even when the association fails.
    if (pc) {
      NetAddr echo("udp", AddrPort(IP::MustParse("127.0.0.1"), (*u)->LocalAddr().Port()));
      std::vector<uint8_t> payload(300, 0x33), back(2048);
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 3s);
      auto w = co_await (*pc)->WriteTo(payload, echo);
      // WriteTo reports the 300 payload bytes, without the SOCKS5 header that is put before them.
      EXPECT_TRUE(w && *w == payload.size());
      auto r = co_await (*pc)->ReadFrom(back);
      // The test of r comes first, so r->n is not read from an error; the size check then makes
      // sure the compared bytes belong to this datagram.
      EXPECT_TRUE(r && r->n == payload.size() && std::equal(payload.begin(), payload.end(), back.begin()))
          << (r ? "" : r.error().Message());
      (void)(*pc)->Close();
    }
    (void)l->Close();
    (void)(*u)->Close();
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
