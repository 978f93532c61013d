// VLESS with the Vision flow over REALITY: the adapter's own TLS client (utls::UConn) under
// Vision against a scripted REALITY server half whose Vision layer reads the raw socket once
// the client goes direct; inner TLS 1.3 end to end, bytes intact across the switch.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/tls/reality/reality_server_test.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "core/engine/transport/vless/vless.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::outbound {
namespace vless_reality_test {

using namespace std::chrono_literals;
namespace stdtls = component::tls::stdtls;
namespace rts = component::tls::reality::testserver;
namespace vision = transport::vless::vision;
namespace idl = zup::interop::dialer;

constexpr std::string_view kRealityUser = "5e0f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
// The adapter is given the text abcd12, which is three bytes; the server half takes the same id
// filled up with zeros to eight, so the two must change together.
const std::array<uint8_t, 8> kShortID = {0xab, 0xcd, 0x12, 0, 0, 0, 0, 0};

// The VLESS request as the server reads it: the add-ons, and the answer [0, 0].
awaitable<Result<std::vector<uint8_t>>> ReadRealityVlessRequest(Conn& c) {
  // One version byte, the 16-byte user id, then the length of the add-ons in head[17]. Each field
  // is read at its exact size, so no byte of the Vision stream behind the request is swallowed.
  uint8_t head[18];
  if (auto x = co_await ReadFull(c, head); !x) co_return x.error();
  std::vector<uint8_t> addons(head[17]);
  if (!addons.empty()) {
    if (auto x = co_await ReadFull(c, addons); !x) co_return x.error();
  }
  uint8_t cmd[4];  // command, port, address type (a name here)
  if (auto x = co_await ReadFull(c, cmd); !x) co_return x.error();
  // A length byte and then the name. This fits because RealityInnerTarget sets a host and no IP;
  // with an IP target the first address byte would be taken for a length.
  uint8_t len[1];
  if (auto x = co_await ReadFull(c, len); !x) co_return x.error();
  std::vector<uint8_t> name(len[0]);
  if (auto x = co_await ReadFull(c, name); !x) co_return x.error();
  const uint8_t answer[2] = {0, 0};
  if (auto w = co_await c.Write(answer); !w) co_return w.error();
  co_return addons;
}

// Goes down the Upstream chain to the first Vision layer, or returns null when the chain ends or
// 16 layers were tried. The bound keeps a looping chain from hanging the test.
std::shared_ptr<vision::Conn> FindVision(ConnPtr c) {
  for (int i = 0; c && i < 16; ++i) {
    if (auto v = std::dynamic_pointer_cast<vision::Conn>(c)) return v;
    c = c->Upstream();
  }
  return nullptr;
}

// What the server half saw, shared with the test body. The direct flags are set once the echo loop
// has ended, so read them after served.Wait(); until then, or after an early failure, they stay
// false.
struct RealityServerSide {
  std::vector<uint8_t> addons;
  std::string err;
  bool reader_direct = false, writer_direct = false;
  size_t echoed = 0;
  WaitGroup served;
};

// Accepts one connection: the REALITY handshake, the VLESS request, Vision over the
// record layer with the raw socket for direct bytes, inner TLS 1.3, and an echo to the end.
awaitable<void> ServeReality(std::shared_ptr<TCPListener> l, rts::ServerKey key, std::shared_ptr<const stdtls::Config> inner_cfg,
                             std::shared_ptr<RealityServerSide> side) {
  // Calls Done on every way out of the coroutine, early co_return included; otherwise a failed
  // handshake would leave the test's Wait without an end.
  struct Served {
    RealityServerSide* s;
    ~Served() { s->served.Done(); }
  } served{side.get()};
  auto raw = co_await l->Accept();
  if (!raw) co_return;
  auto acc = co_await rts::Accept(*raw, key.priv, kShortID);
  if (!acc) {
    side->err = acc.error().Message();
    (void)(*raw)->Close();
    co_return;
  }
  auto addons = co_await ReadRealityVlessRequest(*acc->conn);
  if (!addons) {
    side->err = addons.error().Message();
    co_return;
  }
  side->addons = *addons;
  // Vision gets two ways down: the REALITY record layer for framed bytes, and the raw socket
  // beneath it for bytes after the switch. It is created after the request and its answer, which
  // travel unframed, and needs the user id the client is configured with.
  auto v = vision::Conn::WithoutOuter(acc->conn, acc->conn->Raw(), common::utils::UUIDMap(kRealityUser).bytes);
  auto inner = co_await stdtls::ServerTLS({}, v, inner_cfg);
  if (!inner) {
    side->err = "inner: " + inner.error().Message();
    co_return;
  }
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    // Runs until the client closes and Read fails. Bytes are counted once their echo is written,
    // so echoed is application data alone, without framing or records.
    auto n = co_await (*inner)->Read(buf);
    if (!n) break;
    auto w = co_await (*inner)->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) break;
    side->echoed += *n;
  }
  side->reader_direct = v->ReaderReplaceable();
  side->writer_direct = v->WriterReplaceable();
  (void)(*inner)->Close();
}

// Uses EXPECT with a null return because ASSERT works only in functions that return void; callers
// must check the pointer.
std::shared_ptr<Vless> RealityVisionAdapter(uint16_t port, const rts::ServerKey& key, const std::string& fingerprint) {
  const std::string yaml = "{name: vr, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " +
                           std::string(kRealityUser) + ", tls: true, servername: camouflage.test, flow: xtls-rprx-vision" +
                           ", client-fingerprint: " + fingerprint + ", reality-opts: {public-key: " +
                           common::encoding::base64::RawURLEncoding.EncodeToString(key.pub) + ", short-id: abcd12}}";
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return nullptr;
  auto o = option::DecodeProxyOption<VlessOption>(*v);
  EXPECT_TRUE(o) << (o ? "" : o.error().Message());
  if (!o) return nullptr;
  auto a = NewVless(std::move(*o));
  EXPECT_TRUE(a) << (a ? "" : a.error().Message());
  return a ? *a : nullptr;
}

MetadataPtr RealityInnerTarget() {
  auto m = std::make_shared<Metadata>();
  m->Host = "inner.test";
  m->DstPort = 443;
  return m;
}

std::shared_ptr<stdtls::Config> RealityInnerServerConfig(const idl::TestCert& leaf, const std::string& suites) {
  auto scfg = std::make_shared<stdtls::Config>();
  scfg->certificates.push_back(*stdtls::X509KeyPair(leaf.cert_pem, leaf.key_pem));
  // 0x0304 is TLS 1.3. Both inner configs offer the same single suite, so the handshake cannot
  // settle on another and the case decides which cipher Vision sees.
  scfg->min_version = 0x0304;
  scfg->tls13_cipher_suites = suites;
  return scfg;
}

std::shared_ptr<stdtls::Config> RealityInnerClientConfig(const std::string& suites) {
  auto ccfg = std::make_shared<stdtls::Config>();
  ccfg->server_name = "inner.test";
  ccfg->insecure_skip_verify = true;
  ccfg->min_version = 0x0304;
  ccfg->tls13_cipher_suites = suites;
  return ccfg;
}

// size bytes of a pattern through c and back from the echo, compared.
awaitable<bool> RealityEchoRoundTrip(ConnPtr c, size_t size) {
  auto out = std::make_shared<std::vector<uint8_t>>(size);
  // Cut to a byte this gives 7, 38, 69, and at i = 9 the value 286 becomes 30. As 31 is odd, the
  // pattern repeats only after 256 bytes, so a small loss or shift in the stream shows in the
  // compare.
  for (size_t i = 0; i < out->size(); ++i) (*out)[i] = uint8_t(i * 31 + 7);
  auto wrote = std::make_shared<WaitGroup>();
  wrote->Add(1);
  // The write runs beside the read: the server echoes while it still receives, so writing
  // everything first could fill the socket buffers both ways and stall both ends. The lambda takes
  // its state as parameters, which the coroutine frame keeps; captures would vanish with the
  // temporary lambda.
  Spawn([](ConnPtr c, std::shared_ptr<std::vector<uint8_t>> out, std::shared_ptr<WaitGroup> wg) -> awaitable<void> {
    auto w = co_await c->Write(*out);
    EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    wg->Done();
  }(c, out, wrote));
  std::vector<uint8_t> in(size);
  auto r = co_await ReadFull(*c, in);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  // Wait even if the read failed: the caller closes c next, and the writer must be done with it.
  co_await wrote->Wait();
  co_return r && in == *out;
}

// Inner TLS 1.3 on AES-GCM takes Vision direct both ways; on CCM_8 Vision stays on the
// outer layer. Either way the 300 KiB echo comes back intact, and the token names our short id.
TEST(VlessReality, VisionOverTheOwnClient) {
  struct Case {
    std::string what;
    std::string suites;
    std::string fingerprint;
    bool direct;
  };
  const Case cases[] = {
      {"AES-GCM, chrome", "TLS_AES_128_GCM_SHA256", "chrome", true},
      {"AES-GCM, firefox", "TLS_AES_256_GCM_SHA384", "firefox", true},
      {"CCM_8 stays framed", "TLS_AES_128_CCM_8_SHA256", "chrome", false},
  };
  const idl::TestCert ca = idl::MakeCA("VLESS REALITY Inner Root");
  const idl::TestCert leaf = idl::MakeCert(idl::LeafSpec{.common_name = "inner", .dns = {"inner.test"}}, &ca);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rts::ServerKey key;
    auto scfg = RealityInnerServerConfig(leaf, c.suites);
    auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(tl);
    std::shared_ptr<TCPListener> l(std::move(*tl));
    auto a = RealityVisionAdapter(l->Addr().Port(), key, c.fingerprint);
    ASSERT_TRUE(a);
    auto side = std::make_shared<RealityServerSide>();
    bool intact = false;
    std::shared_ptr<vision::Conn> client_vision;
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      // Add comes before Spawn, so the Wait below cannot find a count of zero while the server has
      // yet to run.
      side->served.Add(1);
      Spawn(ServeReality(l, key, scfg, side));
      auto conn = co_await a->DialContext(Context(), RealityInnerTarget());
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      client_vision = FindVision(*conn);
      auto inner = co_await stdtls::ClientTLS({}, *conn, RealityInnerClientConfig(c.suites));
      EXPECT_TRUE(inner) << (inner ? "" : inner.error().Message()) << " / server: " << side->err;
      if (!inner) co_return;
      ConnPtr ic = *inner;
      intact = co_await RealityEchoRoundTrip(ic, 300 * 1024);
      (void)ic->Close();
      // The close just above makes the server's Read fail, which ends its loop and lets it set the
      // flags. Waiting before closing would block both sides.
      co_await side->served.Wait();
      (void)l->Close();
    }));
    EXPECT_TRUE(intact);
    EXPECT_EQ(side->err, "");
    // 0x10 is 16, the length of the flow name that follows, so the add-ons are 18 bytes in all.
    std::vector<uint8_t> flow = {0x0A, 0x10};
    flow.insert(flow.end(), transport::vless::XRV.begin(), transport::vless::XRV.end());
    EXPECT_EQ(side->addons, flow);
    ASSERT_TRUE(client_vision);
    // Both ends must agree in both directions: if one wrote raw bytes while its peer still
    // expected frames, the echo could not come back intact.
    EXPECT_EQ(client_vision->ReaderReplaceable(), c.direct);
    EXPECT_EQ(client_vision->WriterReplaceable(), c.direct);
    EXPECT_EQ(side->reader_direct, c.direct);
    EXPECT_EQ(side->writer_direct, c.direct);
    EXPECT_EQ(side->echoed, 300u * 1024);
  }
}

// The relay between an application's socket and the adapter's stream: once Vision is direct
// both ways, each copy reaches the raw sockets beneath REALITY and moves the inner records by
// splice(2); the application's inner TLS 1.3 echo stays intact.
TEST(VlessReality, RelaySplicesOnceDirect) {
  const idl::TestCert ca = idl::MakeCA("VLESS REALITY Relay Root");
  const idl::TestCert leaf = idl::MakeCert(idl::LeafSpec{.common_name = "inner", .dns = {"inner.test"}}, &ca);
  const std::string suites = "TLS_AES_128_GCM_SHA256";
  rts::ServerKey key;
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(tl);
  std::shared_ptr<TCPListener> l(std::move(*tl));
  auto al = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(al);
  std::shared_ptr<TCPListener> app(std::move(*al));
  auto a = RealityVisionAdapter(l->Addr().Port(), key, "chrome");
  ASSERT_TRUE(a);
  auto side = std::make_shared<RealityServerSide>();
  // The copies write to these through raw pointers, so the run must not end before copies->Wait()
  // returns.
  common::net::CopyStats up, down;
  bool intact = false;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    side->served.Add(1);
    Spawn(ServeReality(l, key, RealityInnerServerConfig(leaf, suites), side));
    auto copies = std::make_shared<WaitGroup>();
    copies->Add(2);
    // The relay: the accepted application socket against the adapter's stream.
    Spawn([](std::shared_ptr<TCPListener> app, std::shared_ptr<Vless> a, common::net::CopyStats* up,
             common::net::CopyStats* down, std::shared_ptr<WaitGroup> wg) -> awaitable<void> {
      auto s = co_await app->Accept();
      auto c = co_await a->DialContext(Context(), RealityInnerTarget());
      EXPECT_TRUE(s && c);
      // Neither copy will start, so both counts are released here; with a single Done the Wait on
      // copies would never return.
      if (!s || !c) {
        wg->Done();
        wg->Done();
        co_return;
      }
      ConnPtr sock = *s, stream = *c;
      Spawn([](ConnPtr from, ConnPtr to, common::net::CopyStats* st, std::shared_ptr<WaitGroup> wg) -> awaitable<void> {
        (void)co_await common::net::Copy(from, to, st);
        // Passes the end of stream on. When the application closes, this copy ends and half-closes
        // the adapter's stream; the server's Read then fails and it closes, which ends the copy
        // back and half-closes the socket.
        common::net::HalfClose(to);
        wg->Done();
      }(sock, stream, up, wg));
      (void)co_await common::net::Copy(stream, sock, down);
      common::net::HalfClose(sock);
      wg->Done();
    }(app, a, &up, &down, copies));
    auto raw = co_await DialTCP({}, app->Addr().AddrPortValue());
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    // Inner TLS ends here at the application and not in the relay, whose copies see plain bytes
    // and need not look into them.
    auto inner = co_await stdtls::ClientTLS({}, ConnPtr(*raw), RealityInnerClientConfig(suites));
    EXPECT_TRUE(inner) << (inner ? "" : inner.error().Message()) << " / server: " << side->err;
    if (!inner) co_return;
    ConnPtr ic = *inner;
    intact = co_await RealityEchoRoundTrip(ic, 1 << 20);
    (void)ic->Close();
    co_await side->served.Wait();
    co_await copies->Wait();
    (void)l->Close();
    (void)app->Close();
  }));
  EXPECT_TRUE(intact);
  EXPECT_EQ(side->err, "");
  EXPECT_TRUE(side->reader_direct && side->writer_direct);
  EXPECT_TRUE(up.spliced) << up.bytes;
  EXPECT_TRUE(down.spliced) << down.bytes;
  // The copy counts inner TLS records, handshake included, so the total lies above the 1,048,576
  // payload bytes and has no exact value to compare with.
  EXPECT_GE(down.bytes, 1u << 20);
}

}  // namespace vless_reality_test
}  // namespace engine::adapter::outbound
