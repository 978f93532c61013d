#include "core/engine/transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/vless/vless.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::vless::vision {
namespace {

using namespace std::chrono_literals;
namespace stdtls = component::tls::stdtls;
namespace idl = zup::interop::dialer;
using Bytes = std::vector<uint8_t>;

const UUIDBytes kVisionUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const UUIDBytes kVisionOther = {0xAA, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct VisionPki {
  idl::TestCert ca = idl::MakeCA("Vision Test Root");
  idl::TestCert server = idl::MakeCert(idl::LeafSpec{.common_name = "server", .dns = {"vision.test"}}, &ca);
};
const VisionPki& VisionP() {
  static const VisionPki* p = new VisionPki();
  return *p;
}

struct VisionTLSPair {
  stdtls::TLSConnPtr client, server;
};

// An outer TLS pair on loopback (both handshakes done); maxVersion bounds both ends.
awaitable<VisionTLSPair> VisionOuterPair(uint16_t maxVersion) {
  VisionTLSPair out;
  auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(ln);
  if (!ln) co_return out;
  std::shared_ptr<TCPListener> l(std::move(*ln));
  auto scfg = std::make_shared<stdtls::Config>();
  scfg->certificates.push_back(*stdtls::X509KeyPair(VisionP().server.cert_pem, VisionP().server.key_pem));
  scfg->max_version = maxVersion;
  auto ccfg = std::make_shared<stdtls::Config>();
  ccfg->server_name = "vision.test";
  ccfg->insecure_skip_verify = true;
  ccfg->max_version = maxVersion;
  WaitGroup wg;
  wg.Add();
  Spawn([](std::shared_ptr<TCPListener> l, std::shared_ptr<const stdtls::Config> cfg, VisionTLSPair* out,
           WaitGroup* wg) -> awaitable<void> {
    auto c = co_await l->Accept();
    if (c) {
      auto s = co_await stdtls::ServerTLS({}, *c, cfg);
      EXPECT_TRUE(s);
      if (s) out->server = *s;
    }
    wg->Done();
  }(l, scfg, &out, &wg));
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), l->Addr().Port()));
  EXPECT_TRUE(raw);
  if (raw) {
    auto c = co_await stdtls::ClientTLS({}, *raw, ccfg);
    EXPECT_TRUE(c);
    if (c) out.client = *c;
  }
  co_await wg.Wait();
  (void)l->Close();
  co_return out;
}

struct VisionFrame {
  Bytes uuid;
  uint8_t command = 0;
  Bytes content;
  size_t padding = 0;
};

// One frame as the peer reads it off the outer layer.
awaitable<Result<VisionFrame>> VisionReadFrame(engine::Conn& c, bool withUUID) {
  VisionFrame f;
  Bytes head(withUUID ? 21 : 5);
  if (auto r = co_await ReadFull(c, head); !r) co_return r.error();
  size_t o = 0;
  if (withUUID) {
    f.uuid.assign(head.begin(), head.begin() + 16);
    o = 16;
  }
  f.command = head[o];
  f.content.resize(size_t(head[o + 1]) << 8 | head[o + 2]);
  f.padding = size_t(head[o + 3]) << 8 | head[o + 4];
  if (!f.content.empty()) {
    if (auto r = co_await ReadFull(c, f.content); !r) co_return r.error();
  }
  Bytes pad(f.padding);
  if (!pad.empty()) {
    if (auto r = co_await ReadFull(c, pad); !r) co_return r.error();
  }
  co_return f;
}

// A record start that makes the filter see a ClientHello (16 03 xx, handshake type 1).
Bytes VisionClientHelloLike(size_t n) {
  Bytes b(n, 0x42);
  b[0] = 0x16;
  b[1] = 0x03;
  b[2] = 0x01;
  b[3] = uint8_t((n - 5) >> 8);
  b[4] = uint8_t(n - 5);
  b[5] = 0x01;
  return b;
}

// A TLS 1.3 ServerHello record naming suite, with the supported_versions extension.
Bytes VisionServerHello(uint16_t suite) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(32);                 // session id
  body.insert(body.end(), 32, 0x22);
  body.push_back(uint8_t(suite >> 8));
  body.push_back(uint8_t(suite));
  body.push_back(0);  // compression
  const Bytes ext = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  body.push_back(0);
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes hs = {0x02, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

Bytes VisionAppData(size_t n, uint8_t fill) {
  Bytes b(n, fill);
  b[0] = 0x17;
  b[1] = 0x03;
  b[2] = 0x03;
  b[3] = uint8_t((n - 5) >> 8);
  b[4] = uint8_t(n - 5);
  return b;
}

TEST(Vision, SplitRule) {
  struct Case {
    size_t size;
    std::vector<size_t> appDataAt;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {20000, {15000}, {4096, 4096, 6808, 5000}},
      {8170, {}, {8170}},
      {8171, {}, {4096, 4075}},
      {9000, {100}, {100, 4096, 4804}},  // the search runs again on the rest
      {9000, {10}, {4096, 4904}},  // a start before 21 is not used
  };
  for (const auto& c : cases) {
    Bytes b(c.size, 0);
    for (size_t at : c.appDataAt) {
      b[at] = 0x17;
      b[at + 1] = 0x03;
      b[at + 2] = 0x03;
    }
    EXPECT_EQ(SplitLengths(b), c.want) << c.size;
  }
}

// The id rides in the first frame only; the padding ranges of an empty write, of 1000 bytes,
// and of 100 bytes without and with TLS seen; the split pieces arrive as frames.
TEST(Vision, FramesOnTheWire) {
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto p = co_await VisionOuterPair(stdtls::VersionTLS13);
    if (!p.client || !p.server) co_return;
    auto v = NewConn(p.client, p.client, kVisionUser);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    if (!v) co_return;
    auto* vc = dynamic_cast<Conn*>(v->get());
    EXPECT_TRUE(vc->NeedHandshake());
    EXPECT_EQ(vc->FrontHeadroom(), 21u);

    EXPECT_TRUE(co_await (*v)->Write({}));
    auto f0 = co_await VisionReadFrame(*p.server, true);
    EXPECT_TRUE(f0);
    if (!f0) co_return;
    EXPECT_EQ(f0->uuid, Bytes(kVisionUser.begin(), kVisionUser.end()));
    EXPECT_EQ(f0->command, kCommandPaddingContinue);
    EXPECT_TRUE(f0->content.empty());
    EXPECT_GE(f0->padding, 900u);
    EXPECT_LE(f0->padding, 1399u);
    EXPECT_FALSE(vc->NeedHandshake());

    const Bytes k1000(1000, 7), k100(100, 8);
    EXPECT_TRUE(co_await (*v)->Write(k1000));
    auto f1 = co_await VisionReadFrame(*p.server, false);
    EXPECT_TRUE(f1 && f1->content == k1000 && f1->padding == 0 && f1->command == 0);
    EXPECT_TRUE(co_await (*v)->Write(k100));
    auto f2 = co_await VisionReadFrame(*p.server, false);
    EXPECT_TRUE(f2 && f2->content == k100 && f2->padding <= 255);

    const Bytes hello = VisionClientHelloLike(100);
    EXPECT_TRUE(co_await (*v)->Write(hello));
    auto f3 = co_await VisionReadFrame(*p.server, false);
    EXPECT_TRUE(f3 && f3->content == hello);
    if (f3) {
      EXPECT_GE(f3->padding, 800u);
      EXPECT_LE(f3->padding, 1299u);
    }
    EXPECT_TRUE(vc->IsTLS());

    Bytes big(20000, 0x55);
    big[15000] = 0x17;
    big[15001] = 0x03;
    big[15002] = 0x03;
    EXPECT_TRUE(co_await (*v)->Write(big));
    Bytes got;
    // The last piece starts with the application-data record on a TLS stream without the
    // direct switch: it ends framing (command 1).
    const std::pair<size_t, uint8_t> pieces[] = {{4096, 0}, {4096, 0}, {6808, 0}, {5000, 1}};
    for (auto [want, command] : pieces) {
      auto f = co_await VisionReadFrame(*p.server, false);
      EXPECT_TRUE(f);
      if (!f) co_return;
      EXPECT_EQ(f->content.size(), want);
      EXPECT_EQ(f->command, command);
      EXPECT_EQ(f->padding, 0u);
      got.insert(got.end(), f->content.begin(), f->content.end());
    }
    EXPECT_EQ(got, big);
    (void)p.client->Close();
    (void)p.server->Close();
  }));
}

// Plain inner traffic: framing ends with command 1 once one filter pass is left, and later
// writes go through the outer layer unframed.
TEST(Vision, PlainTrafficEndsWithCommand1) {
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto p = co_await VisionOuterPair(stdtls::VersionTLS13);
    if (!p.client || !p.server) co_return;
    auto v = NewConn(p.client, p.client, kVisionUser);
    if (!v) co_return;
    std::vector<uint8_t> commands;
    for (int i = 0; i < 8; i++) {
      const Bytes b(10, uint8_t(i));
      EXPECT_TRUE(co_await (*v)->Write(b));
      auto f = co_await VisionReadFrame(*p.server, i == 0);
      EXPECT_TRUE(f);
      if (!f) co_return;
      commands.push_back(f->command);
      if (f->command == kCommandPaddingEnd) break;
    }
    EXPECT_EQ(commands, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1}));
    const Bytes after = {9, 9, 9};
    EXPECT_TRUE(co_await (*v)->Write(after));
    Bytes got(3);
    EXPECT_TRUE(co_await ReadFull(*p.server, got));
    EXPECT_EQ(got, after);
    (void)p.client->Close();
    (void)p.server->Close();
  }));
}

// Inner TLS 1.3: GCM lets the first application-data record go direct (command 2); CCM_8
// ends framing with command 1 and the stream stays on the outer layer. The server side
// reads across the switch even when one outer read holds the last frame and the raw bytes
// after it.
TEST(Vision, DirectSwitchBySuite) {
  struct Case {
    uint16_t suite;
    uint8_t command;
  };
  const Case cases[] = {{0x1301, kCommandPaddingDirect}, {0x1305, kCommandPaddingEnd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(CipherSuiteName(c.suite)));
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto p = co_await VisionOuterPair(stdtls::VersionTLS13);
      if (!p.client || !p.server) co_return;
      auto cv = NewConn(p.client, p.client, kVisionUser);
      auto sv = NewConn(p.server, p.server, kVisionUser);
      EXPECT_TRUE(cv && sv);
      if (!cv || !sv) co_return;
      auto* cc = dynamic_cast<Conn*>(cv->get());
      auto* sc = dynamic_cast<Conn*>(sv->get());
      const Bytes hello = VisionClientHelloLike(300);
      EXPECT_TRUE(co_await (*cv)->Write(hello));
      Bytes got(300);
      EXPECT_TRUE(co_await ReadFull(**sv, got));
      EXPECT_EQ(got, hello);
      const Bytes sh = VisionServerHello(c.suite);
      EXPECT_TRUE(co_await (*sv)->Write(sh));
      EXPECT_EQ(sc->EnableXTLS(), c.command == kCommandPaddingDirect);
      got.assign(sh.size(), 0);
      EXPECT_TRUE(co_await ReadFull(**cv, got));
      EXPECT_EQ(got, sh);
      EXPECT_EQ(cc->Cipher(), c.suite);
      EXPECT_EQ(cc->EnableXTLS(), c.command == kCommandPaddingDirect);

      // The last frame and then raw bytes, both written before the server reads.
      const Bytes app = VisionAppData(200, 0x33), tail = VisionAppData(5000, 0x44);
      EXPECT_TRUE(co_await (*cv)->Write(app));
      EXPECT_EQ(cc->WriterReplaceable(), c.command == kCommandPaddingDirect);
      EXPECT_TRUE(co_await (*cv)->Write(tail));
      Bytes all(app.size() + tail.size());
      EXPECT_TRUE(co_await ReadFull(**sv, all));
      Bytes want = app;
      want.insert(want.end(), tail.begin(), tail.end());
      EXPECT_EQ(all, want);
      EXPECT_FALSE(sc->ReadProcess());
      if (c.command == kCommandPaddingDirect) {
        // Reads come from the socket now; the relay reaches it through Upstream.
        EXPECT_TRUE(sc->ReaderReplaceable());
        EXPECT_EQ(sc->Upstream(), p.server->NetConn());
        EXPECT_EQ(cc->Upstream(), p.client->NetConn());
      } else {
        EXPECT_FALSE(sc->ReaderReplaceable());
        EXPECT_EQ(sc->Upstream(), ConnPtr(p.server));
      }
      (void)(*cv)->Close();
      (void)(*sv)->Close();
    }));
  }
}

TEST(Vision, ReadErrors) {
  struct Case {
    const char* name;
    UUIDBytes sender;
    uint8_t command;
    std::string err;
  };
  const std::string other = [] {
    common::utils::UUID u;
    u.bytes = kVisionOther;
    return u.String();
  }();
  const Case cases[] = {
      {"unknown uuid", kVisionOther, 0, "XTLS Vision server responded unknown UUID: " + other},
      {"command 5", kVisionUser, 5, "XTLS Vision read unknown command: 5"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto p = co_await VisionOuterPair(stdtls::VersionTLS13);
      if (!p.client || !p.server) co_return;
      auto v = NewConn(p.client, p.client, kVisionUser);
      if (!v) co_return;
      Bytes frame(c.sender.begin(), c.sender.end());
      frame.insert(frame.end(), {c.command, 0, 1, 0, 0, 'x'});
      EXPECT_TRUE(co_await p.server->Write(frame));
      Bytes buf(64);
      auto r = co_await (*v)->Read(buf);
      if (c.command == 5) {
        // The frame's content is delivered; the unknown command shows on the next read.
        EXPECT_TRUE(r && *r == 1) << c.name;
        r = co_await (*v)->Read(buf);
      }
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.err) << c.name;
      }
      (void)p.client->Close();
      (void)p.server->Close();
    }));
  }
}

// Vision needs a TLS 1.3 outer layer beneath the VLESS stream.
TEST(Vision, OuterLayerChecks) {
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto p = co_await VisionOuterPair(stdtls::VersionTLS12);
    if (!p.client || !p.server) co_return;
    auto v = NewConn(p.client, p.client, kVisionUser);
    EXPECT_FALSE(v);
    if (!v) {
      EXPECT_EQ(v.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
    }
    (void)p.client->Close();
    (void)p.server->Close();

    auto q = co_await VisionOuterPair(stdtls::VersionTLS13);
    if (!q.client || !q.server) co_return;
    // Found through the VLESS stream, which reports a replaceable reader once its header
    // is read; the plain socket beneath is no outer layer.
    vless::Client client{kVisionUser, vless::Addons{std::string(vless::XRV), {}}};
    auto dst = vless::MakeDstAddr(false, false, "vision.test", IP(), 443);
    auto over = vless::NewConn(q.client, client, *dst);
    EXPECT_TRUE(over) << (over ? "" : over.error().Message());
    EXPECT_NE(dynamic_cast<Conn*>(over ? over->get() : nullptr), nullptr);
    auto plain = vless::NewConn(q.client->NetConn(), client, *dst);
    EXPECT_FALSE(plain);
    if (!plain) {
      EXPECT_EQ(plain.error().Message(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
    }
    (void)q.client->Close();
    (void)q.server->Close();
  }));
}

// Real inner TLS through Vision on both ends: our standard TLS client over the client's
// Vision layer, the server's Vision layer relayed to openssl s_server. With inner TLS 1.3
// both directions go direct and the server side moves the answer by splice(2); inner TLS 1.2
// ends framing with command 1 and stays on the outer layer. The page arrives intact.
TEST(Vision, InnerTLSThroughOpenSSLServer) {
  ZUP_NEED_PROGRAMS("openssl");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string suites;  // the inner client's TLS 1.3 suites
    bool direct;
  };
  const Case cases[] = {
      {"inner TLS 1.3", {"-tls1_3"}, "", true},
      {"inner TLS 1.3 CCM_8", {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"}, "TLS_AES_128_CCM_8_SHA256", false},
      {"inner TLS 1.2", {"-tls1_2"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idl::TempDir dir;
    const std::string cert = dir.Write("cert.pem", VisionP().server.cert_pem);
    const std::string key = dir.Write("key.pem", VisionP().server.key_pem);
    std::string why;
    const uint16_t port = idl::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   cert,       "-key",    key, "-www", "-quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto server = idl::Peer::Start(argv, "127.0.0.1", port, dir.path() + "/s_server.log", &why);
    ZUP_NEED_PEER(server, why);
    std::string page;
    common::net::CopyStats up, down;
    bool serverDirect = false, clientDirect = false;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto p = co_await VisionOuterPair(stdtls::VersionTLS13);
      if (!p.client || !p.server) co_return;
      auto cv = NewConn(p.client, p.client, kVisionUser);
      auto sv = NewConn(p.server, p.server, kVisionUser);
      EXPECT_TRUE(cv && sv);
      if (!cv || !sv) co_return;
      auto target = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      EXPECT_TRUE(target);
      if (!target) co_return;
      WaitGroup wg;
      wg.Add();
      wg.Add();
      auto copy = [](ConnPtr from, ConnPtr to, common::net::CopyStats* st, WaitGroup* wg) -> awaitable<void> {
        (void)co_await common::net::Copy(from, to, st);
        common::net::HalfClose(to);
        wg->Done();
      };
      Spawn(copy(*sv, *target, &up, &wg));
      Spawn(copy(*target, *sv, &down, &wg));
      auto ccfg = std::make_shared<stdtls::Config>();
      ccfg->server_name = "vision.test";
      ccfg->insecure_skip_verify = true;
      ccfg->tls13_cipher_suites = c.suites;
      auto inner = co_await stdtls::ClientTLS({}, *cv, ccfg);
      EXPECT_TRUE(inner) << (inner ? "" : inner.error().Message());
      if (inner) {
        const std::string req = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_TRUE(co_await (*inner)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
        Bytes buf(4096);
        for (;;) {
          auto n = co_await (*inner)->Read(buf);
          if (!n) break;
          page.append(buf.begin(), buf.begin() + long(*n));
        }
      }
      auto* cc = dynamic_cast<Conn*>(cv->get());
      auto* sc = dynamic_cast<Conn*>(sv->get());
      // The client's reader may still hold drained bytes when the inner TLS ends (its
      // close_notify can come with them), so only its writer is asked.
      clientDirect = cc->EnableXTLS() && cc->WriterReplaceable();
      serverDirect = sc->WriterReplaceable() && sc->ReaderReplaceable();
      (void)(*cv)->Close();
      (void)(*sv)->Close();
      (void)(*target)->Close();
      co_await wg.Wait();
    }));
    EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page.substr(0, 200);
    EXPECT_EQ(clientDirect, c.direct);
    EXPECT_EQ(serverDirect, c.direct);
    EXPECT_EQ(down.spliced, c.direct);
  }
}

}  // namespace
}  // namespace engine::transport::vless::vision
