// The Hysteria 2 server inbound with our Hysteria 2 outbound as its client: TCP and UDP through
// the tunnel with each obfuscation, the metadata the tunnel gets, what New refuses and in
// which order, the record's text form, the masquerade (files kept below their root, the
// reverse proxy's joins, headers and failures), and the "hysteria2" listener kind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/adapter/outbound/hysteria2.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/hysteria2/hysteria2.h"
#include "core/engine/listener/hysteria2/masquerade.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace outbound = adapter::outbound;
namespace pki = zup::interop::dialer;
namespace th2 = transport::hysteria2;
namespace http3 = transport::http3;

// gtest's ASSERT macros use a plain return, which a coroutine may not contain, so this one records
// the failure and uses co_return. It leaves only the coroutine it stands in; a caller awaiting
// that coroutine carries on. The msg part is pasted after << and evaluated only on failure, which
// is why a call may pass conn.error() or a chain such as n << ": " << text.
#define CO_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

Hysteria2Server Record() {
  Hysteria2Server c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = {{"alice", "pw-a"}, {"bob", "pw-b"}};
  return c;
}

using testing::Echoes;
using testing::StartEchoes;

// Only the port of addr is used, since the server is fixed to 127.0.0.1. The extra text is pasted
// into a YAML flow map just before its closing brace, so it has to start with a comma, as in ",
// password: pw-a". Certificate checks are off because the tests serve certificates made on the
// spot.
Result<std::shared_ptr<outbound::Hysteria2>> Client(const std::string& extra, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  auto v = common::structure::LoadYAML("{name: out, server: 127.0.0.1, port: " + hp->second +
                                       ", skip-cert-verify: true" + extra + "}");
  if (!v) return v.error();
  auto o = outbound::option::DecodeProxyOption<outbound::Hysteria2Option>(*v);
  if (!o) return o.error();
  return outbound::NewHysteria2(std::move(*o));
}

// i * 17 alone repeats every 256 bytes, so a lost or swapped block of that size could go
// unnoticed. The i >> 9 term shifts the values by one every 512 bytes: with seed 5, byte 0 is 5
// and byte 512 is 6.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 17 + seed + (i >> 9));
  return v;
}

// One stream and a few datagrams through the adapter to the echo servers and back.
awaitable<void> EchoThrough(outbound::Hysteria2& adapter, const Echoes& echoes, std::vector<size_t> udpSizes) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = echoes.tcpPort;
  auto conn = co_await adapter.DialContext(WithTimeout(Context(), 30s).first, m);
  CO_REQUIRE(conn, conn.error().Message());
  auto data = Pattern(200 * 1024, 5);
  // All 204800 bytes are written before the first read, so echoed data waits in the buffers along
  // the way until ReadFull collects it.
  CO_REQUIRE(co_await (*conn)->Write(data), "write");
  (void)(*conn)->SetReadDeadline(SteadyClock::now() + 30s);
  std::vector<uint8_t> got(data.size());
  auto rr = co_await ReadFull(**conn, got);
  CO_REQUIRE(rr, rr.error().Message());
  EXPECT_EQ(got, data);
  (void)(*conn)->Close();

  auto um = std::make_shared<constant::Metadata>();
  um->NetWork = constant::NetWork::UDP;
  um->DstIP = IP::V4(127, 0, 0, 1);
  um->DstPort = echoes.udpPort;
  auto pc = co_await adapter.ListenPacketContext(WithTimeout(Context(), 30s).first, um);
  CO_REQUIRE(pc, pc.error().Message());
  const NetAddr dst("udp", AddrPort(IP::V4(127, 0, 0, 1), echoes.udpPort));
  // Each datagram is answered before the next one goes out, so replies cannot be reordered, but a
  // single lost one fails the run after the 20 s deadline. The size also seeds the pattern (1100
  // gives seed 76, 4000 gives 160), so a reply to another size does not compare equal.
  for (size_t n : udpSizes) {
    auto d = Pattern(n, uint8_t(n));
    auto w = co_await (*pc)->WriteTo(d, dst);
    CO_REQUIRE(w, n << ": " << w.error().Message());
    // Larger than any UDP payload, so a reply that is too long shows up as a wrong size and is not
    // cut to fit.
    std::vector<uint8_t> b(70000);
    (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
    auto r = co_await (*pc)->ReadFrom(b);
    CO_REQUIRE(r, n << ": " << r.error().Message());
    b.resize(r->n);
    EXPECT_EQ(b, d) << n;
  }
  (void)(*pc)->Close();
}

TEST(Hysteria2Inbound, EndToEnd) {
  struct Case {
    const char* what;
    std::function<void(Hysteria2Server&)> server;
    std::string client;
    std::string user;
  };
  // The client text has to mirror what the server lambda sets, and the password alone decides the
  // expected user: pw-a is alice, pw-b is bob. The client sends no user name.
  const Case cases[] = {
      {"plain, Brutal both ways", [](Hysteria2Server& s) { s.Up = "50 mbps"; }, ", password: pw-a, up: 40, down: 40",
       "alice"},
      {"BBR, a generated certificate", [](Hysteria2Server&) {}, ", password: pw-b", "bob"},
      {"salamander",
       [](Hysteria2Server& s) {
         s.Obfs = "salamander";
         s.ObfsPassword = "salt";
       },
       ", password: pw-a, obfs: salamander, obfs-password: salt", "alice"},
      {"gecko with the default range",
       [](Hysteria2Server& s) {
         s.Obfs = "gecko";
         s.ObfsPassword = "g";
       },
       ", password: pw-b, obfs: gecko, obfs-password: g", "bob"},
  };
  const auto cert = pki::MakeCert({.common_name = "hy2", .dns = {"hy2"}}, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tunnel = std::make_shared<testing::FakeTunnel>();
    tunnel->direct = true;
    std::shared_ptr<Listener> l;
    Echoes echoes;
    auto rec = Record();
    // The case name acts as a switch here: a name containing "generated" leaves certificate and
    // key empty, so New makes its own pair. Renaming that case changes what it tests.
    if (std::string_view(c.what).find("generated") == std::string_view::npos) {
      rec.Certificate = cert.cert_pem;
      rec.PrivateKey = cert.key_pem;
    }
    c.server(rec);
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      echoes = StartEchoes();
      auto r = New(inbound::ListenConfig(), rec, tunnel);
      CO_REQUIRE(r, r.error().Message());
      l = *r;
    }));
    // A CO_REQUIRE that fails above only ends the coroutine, and RunFor may still report success.
    // This check stops the test before an empty listener is used.
    ASSERT_TRUE(l);
    auto out = Client(c.client, l->AddrList().at(0));
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
      // 20 and 1100 bytes fit one tunnel datagram, while 4000 is above the default udpMTU of 1197
      // that WhatNewDerives checks, so it has to be split and put together again.
      std::vector<size_t> sizes{20, 1100, 4000};
      co_await EchoThrough(**out, echoes, sizes);
      auto seen = co_await tunnel->tcp.Receive(WithTimeout(Context(), 20s).first);
      CO_REQUIRE(seen, "the tunnel got the stream");
      EXPECT_EQ(seen->metadata->InUser, c.user);
      // New was given no name for the inbound, so the tunnel sees the default one. The factory
      // test below gets the entry's own name instead.
      EXPECT_EQ(seen->metadata->InName, "DEFAULT-HYSTERIA2");
      EXPECT_EQ(seen->metadata->Type, constant::Type::HYSTERIA2);
      EXPECT_EQ(seen->metadata->DstPort, echoes.tcpPort);
      EXPECT_EQ(seen->metadata->SrcIP, IP::V4(127, 0, 0, 1));
    }));
    // TryReceive does not wait, so the loop just drains what the finished echoes left in the
    // queue. Without this flag an empty queue would skip every check and still pass.
    bool sawPacket = false;
    while (auto p = tunnel->udp.TryReceive()) {
      EXPECT_EQ(p->metadata->InUser, c.user);
      EXPECT_EQ(p->metadata->InName, "DEFAULT-HYSTERIA2");
      EXPECT_EQ(p->metadata->SrcIP, IP::V4(127, 0, 0, 1));
      EXPECT_NE(p->metadata->SrcPort, 0);
      sawPacket = true;
    }
    EXPECT_TRUE(sawPacket) << "the tunnel got the datagrams";
    // One authentication for both the stream and the datagrams shows that the adapter carried them
    // over a single connection.
    EXPECT_EQ(l->Services().at(0)->GetStats().authenticated, 1u);
    tunnel->CloseSessions();
    (void)(*out)->Close();
    EXPECT_TRUE(l->Close());
  }
}

TEST(Hysteria2Inbound, NewRefusesInItsOrder) {
  struct Case {
    const char* what;
    std::function<void(Hysteria2Server&)> tweak;
    std::string error;  // the message starts with it
  };
  const Case cases[] = {
      {"gecko without a password", [](Hysteria2Server& s) { s.Obfs = "gecko"; }, "missing obfs password"},
      {"an unknown type without a password", [](Hysteria2Server& s) { s.Obfs = "rot13"; }, "missing obfs password"},
      {"a capital first letter",
       [](Hysteria2Server& s) {
         // The password is set so that the check for it passes and the type itself is judged. Type
         // names are matched with their case.
         s.Obfs = "Salamander";
         s.ObfsPassword = "p";
       },
       "unknown obfs type: Salamander"},
      {"gecko minimum above maximum",
       [](Hysteria2Server& s) {
         s.Obfs = "gecko";
         s.ObfsPassword = "p";
         s.ObfsMinPacketSize = 600;
         s.ObfsMaxPacketSize = 500;
       },
       "gecko: invalid packet size range"},
      {"a masquerade of another scheme", [](Hysteria2Server& s) { s.Masquerade = "ftp://example.com/"; },
       "unknown masquerade URL scheme: ftp"},
      {"a masquerade that is no URL", [](Hysteria2Server& s) { s.Masquerade = "http://[::1/"; },
       "parse masquerade URL: "},
      {"the obfuscation before the masquerade",
       [](Hysteria2Server& s) {
         s.Obfs = "x";
         s.Masquerade = "ftp://a/";
       },
       "missing obfs password"},
      {"a realm without a URL", [](Hysteria2Server& s) { s.RealmOpts.Enable = true; },
       "create realm server: control server URL is required"},
      {"a realm without an ID",
       [](Hysteria2Server& s) {
         s.RealmOpts.Enable = true;
         s.RealmOpts.ServerURL = "https://realm.test";
       },
       "create realm server: realm ID is required"},
      {"a realm without STUN servers",
       [](Hysteria2Server& s) {
         s.RealmOpts.Enable = true;
         s.RealmOpts.ServerURL = "https://realm.test";
         s.RealmOpts.RealmID = "r";
       },
       "create realm server: at least one STUN server is required"},
      {"a CA pool that cannot be loaded", [](Hysteria2Server& s) { s.ClientAuthCert = "/no/such/ca.pem"; }, ""},
      {"a certificate without its key",
       [](Hysteria2Server& s) { s.Certificate = pki::MakeCert({.common_name = "h", .dns = {}}, nullptr).cert_pem; }, ""},
      {"a listen item that is no address", [](Hysteria2Server& s) { s.Listen = "127.0.0.1:0,nowhere"; }, ""},
      {"a blank after the comma", [](Hysteria2Server& s) { s.Listen = "127.0.0.1:0, 127.0.0.1:0"; }, ""},
  };
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  // Each New without a certificate makes a key pair first, most of a second with the sanitizers
  // on a loaded machine: the whole table gets a budget that holds there.
  ASSERT_TRUE(RunFor(180s, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto rec = Record();
      // The record is built anew for each row, so one row's tweak cannot leak into the next.
      c.tweak(rec);
      auto r = New(inbound::ListenConfig(), rec, tunnel);
      EXPECT_FALSE(r) << c.what;
      if (!r) {
        // rfind with position 0 is a prefix test. An empty expected text is found at 0 in any
        // message, so those rows check only that New refused.
        EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << c.what << ": " << r.error().Message();
      }
    }
    // A later item that fails frees the socket of the earlier one.
    const uint16_t port = pki::FreePort();
    auto rec = Record();
    // The first item can be bound, and the second is no valid IPv4 address, so New fails while it
    // already holds a socket.
    rec.Listen = "127.0.0.1:" + std::to_string(port) + ",999.0.0.1:0";
    EXPECT_FALSE(New(inbound::ListenConfig(), rec, tunnel));
    // Binding the same port succeeds only if the failed New released it.
    auto again = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), port));
    EXPECT_TRUE(again) << "the first socket was closed";
    if (again) (void)(*again)->Close();
    co_return;
  }));
}

TEST(Hysteria2Inbound, WhatNewDerives) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto rec = Record();
    rec.Listen = "127.0.0.1:0,[::1]:0";
    // Two users share a password, and a lookup by password can return just one of them. Which one
    // is left open, so the check further down accepts either.
    rec.Users = {{"one", "same"}, {"two", "same"}};
    rec.MaxIdleTime = 4500;
    // Rates are in decimal bits and become bytes per second: 8 Mbps is 8000000 / 8 = 1000000, and
    // 100 Kbps is 100000 / 8 = 12500. Up feeds sendBPS and Down feeds recvBPS, as seen from the
    // server.
    rec.Up = "8 Mbps";
    rec.Down = "100 Kbps";
    rec.Obfs = "gecko";
    rec.ObfsPassword = "g";
    auto r = New(inbound::ListenConfig(), rec, tunnel);
    CO_REQUIRE(r, r.error().Message());
    auto& l = **r;
    auto addrs = l.AddrList();
    CO_REQUIRE(addrs.size() == 2, addrs.size());
    EXPECT_EQ(addrs[0].rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(addrs[1].rfind("[::1]:", 0), 0u);
    EXPECT_EQ(l.Services().size(), 2u);
    // Every listen address gets a service of its own, so counters and options are read per
    // address.
    EXPECT_NE(l.Services()[0], l.Services()[1]);
    const auto& o = l.Services()[0]->Options();
    // The record sets neither the MTU nor the windows, so these are defaults filled in by New:
    // 1197 bytes, 8 MiB for a stream and 20 MiB for the connection. The idle time is the record's
    // number taken as milliseconds.
    EXPECT_EQ(o.udpMTU, 1197u);
    EXPECT_EQ(o.quic.max_idle_timeout, 4500ms);
    EXPECT_EQ(o.quic.initial_stream_receive_window, 8388608u);
    EXPECT_EQ(o.quic.max_connection_receive_window, 20971520u);
    EXPECT_EQ(o.sendBPS, 1000000u);
    EXPECT_EQ(o.recvBPS, 12500u);
    // The one password of the record goes to the field of the chosen type, and the other type's
    // field stays empty.
    EXPECT_EQ(o.geckoPassword, "g");
    EXPECT_EQ(o.salamanderPassword, "");
    // With no ALPN in the record, "h3" is offered alone.
    EXPECT_EQ(o.tls->next_protos, std::vector<std::string>{"h3"});
    auto user = l.Services()[0]->Authenticate("same");
    CO_REQUIRE(user, "the shared password is known");
    EXPECT_TRUE(*user == "one" || *user == "two") << *user;
    EXPECT_FALSE(l.Services()[0]->Authenticate("other"));
    // The record as given: no default written into it.
    const std::string text = l.Config();
    EXPECT_EQ(text.find("udp-mtu"), std::string::npos) << text;
    EXPECT_NE(text.find("\"max-idle-time\":4500"), std::string::npos) << text;
    EXPECT_TRUE(l.Close());

    // Pins which keys are written even when empty. All other unset fields are left out, so a field
    // added to the record must either be omitted when empty or change this text.
    Hysteria2Server bare;
    EXPECT_EQ(bare.String(),
              "{\"enable\":false,\"listen\":\"\",\"certificate\":\"\",\"private-key\":\"\",\"mux-option\":{\"brutal\":{\"enabled\":false}},"
              "\"realm-opts\":{}}");
  }));
}

// ---- the masquerade ----

// What a masquerade answered.
class recorder final : public th2::HTTPResponseWriter {
 public:
  int status = 0;
  std::vector<http3::Field> headers;
  std::string body;
  // Status 0 means that nothing was sent yet. The first head wins and later ones are dropped, so a
  // handler cannot change its answer once it has begun.
  awaitable<Result<void>> WriteHeader(int s, std::vector<http3::Field> h) override {
    if (status == 0) {
      status = s;
      headers = std::move(h);
    }
    co_return Ok();
  }
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    // A body without a head implies 200, and from then on WriteHeader has no effect.
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return Ok();
  }
  // Returns the first match and compares names exactly, so callers ask in lower case, as HTTP/3
  // writes them. An absent header and an empty one both give "".
  std::string Header(std::string_view name) const {
    for (const auto& f : headers)
      if (f.name == name) return f.value;
    return "";
  }
};

// Runs one request through the handler and hands back what it answered. The strings are taken by
// value so that the coroutine owns them. The authority is fixed, and the reverse proxy test
// expects to find it again as the Host header.
awaitable<recorder> Get(th2::MasqueradeHandler& h, std::string path, std::string method = "GET",
                        std::vector<http3::Field> headers = {}) {
  th2::HTTPRequest req;
  req.method = std::move(method);
  req.scheme = "https";
  req.authority = "visitor.test";
  req.path = std::move(path);
  req.headers = std::move(headers);
  recorder w;
  co_await h.ServeHTTP(req, w);
  co_return w;
}

TEST(Hysteria2Masquerade, FilesStayBelowTheirRoot) {
  pki::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = fs::path(dir.path()) / "site";
  fs::create_directories(root / "sub");
  std::ofstream(root / "index.html") << "home";
  std::ofstream(root / "sub" / "page.txt") << "sub page";
  // Lies next to the root, not in it: the target for the paths that climb out and for the link
  // out.txt.
  std::ofstream(fs::path(dir.path()) / "secret.txt") << "secret";
  fs::create_symlink(fs::path(dir.path()) / "secret.txt", root / "out.txt");
  fs::create_symlink(root / "sub" / "page.txt", root / "in.txt");
  // The root is absolute, so the URL gets three slashes. Files are read from disk, so no tunnel is
  // passed.
  auto h = NewMasquerade("file://" + root.string(), nullptr);
  ASSERT_TRUE(h) << h.error().Message();
  struct Case {
    std::string path, method;
    int status;
    std::string body;
  };
  // Escapes are decoded before the path is judged: %70 is p and finds the file, while %2e%2e is ..
  // and is refused like the plain form. %5c is a backslash, %00 a zero byte, %zz no escape at all.
  // Links are followed only when they end below the root. Each refusal looks like an ordinary 404,
  // so a visitor cannot tell a forbidden path from one that does not exist; only the method gets a
  // 405.
  const Case cases[] = {
      {"/", "GET", 200, "home"},
      {"/index.html?x=1", "GET", 200, "home"},
      {"/sub/page.txt", "GET", 200, "sub page"},
      {"/sub/./page.txt", "GET", 200, "sub page"},
      {"/sub/%70age.txt", "GET", 200, "sub page"},
      {"/in.txt", "GET", 200, "sub page"},
      {"/sub/page.txt", "HEAD", 200, ""},
      {"/missing", "GET", 404, "404 page not found\n"},
      {"/sub", "GET", 404, "404 page not found\n"},
      {"/../secret.txt", "GET", 404, "404 page not found\n"},
      {"/sub/../../secret.txt", "GET", 404, "404 page not found\n"},
      {"/%2e%2e/secret.txt", "GET", 404, "404 page not found\n"},
      {"/%2E%2E%2fsecret.txt", "GET", 404, "404 page not found\n"},
      {"/..%5csecret.txt", "GET", 404, "404 page not found\n"},
      {"/out.txt", "GET", 404, "404 page not found\n"},
      {"/bad%zz", "GET", 404, "404 page not found\n"},
      {"/index.html%00", "GET", 404, "404 page not found\n"},
      {"/index.html", "POST", 405, "405 method not allowed\n"},
  };
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto w = co_await Get(**h, c.path, c.method);
      EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
      // Every .txt row that succeeds ends at page.txt, whose "sub page" is 8 bytes long. That
      // includes HEAD, which must announce the length although its body is empty.
      if (c.status == 200 && c.path.find(".txt") != std::string::npos) {
        EXPECT_EQ(w.Header("content-type"), "text/plain; charset=utf-8") << c.path;
        EXPECT_EQ(w.Header("content-length"), "8") << c.path;
      }
    }
  }));
}

TEST(Hysteria2Masquerade, JoinTable) {
  struct Case {
    std::string a, b, path;
  };
  // Exactly one slash is kept at the seam: one is dropped when both sides have it and one is added
  // when neither does. Further slashes survive, so "/a//" and "//b" give "/a///b". Two empty parts
  // give "/", since a request path cannot be empty.
  for (const auto& c : {Case{"", "/x", "/x"}, Case{"/", "/x", "/x"}, Case{"/base", "/x", "/base/x"},
                        Case{"/base/", "/x", "/base/x"}, Case{"/base", "x", "/base/x"}, Case{"/base/", "", "/base/"},
                        Case{"", "", "/"}, Case{"/a//", "//b", "/a///b"}}) {
    EXPECT_EQ(JoinPath(c.a, c.b), c.path) << c.a << " + " << c.b;
  }
  // The same struct serves for queries, with path holding the expected query. The & appears only
  // when both sides have text.
  for (const auto& c : {Case{"", "", ""}, Case{"a=1", "", "a=1"}, Case{"", "b=2", "b=2"},
                        Case{"a=1", "b=2", "a=1&b=2"}}) {
    EXPECT_EQ(JoinQuery(c.a, c.b), c.path) << c.a << " + " << c.b;
  }
}

TEST(Hysteria2Masquerade, UpstreamHeads) {
  struct Case {
    std::string head;
    std::string error;  // empty: parsed
    int status;
    int64_t length;
    size_t headers;
  };
  // Length -1 stands for a body of unknown length, either because no length was given or because
  // chunked encoding overrides it; in that row both headers are removed, hence the count 0.
  // Connection and Keep-Alive are dropped too, as they concern one hop only. A repeated equal
  // Content-Length is accepted and both copies are kept, while differing ones are refused. Bare \n
  // line ends and an absent reason phrase pass.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n", "", 200, 5, 2},
      {"HTTP/1.0 404\n", "", 404, -1, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n", "", 200, -1, 0},
      {"HTTP/1.1 301 Moved\r\nConnection: close\r\nKeep-Alive: x\r\nLocation: /a\r\n", "", 301, -1, 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n", "", 200, 5, 2},
      {"", "empty response head", 0, 0, 0},
      {"SSH-2.0-OpenSSH\r\n", "bad status line", 0, 0, 0},
      {"HTTP/1.1 2x0 OK\r\n", "bad status code", 0, 0, 0},
      {"HTTP/1.1 099 Low\r\n", "bad status code", 0, 0, 0},
      {"HTTP/1.1 2000 OK\r\n", "bad status code", 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nno colon\r\n", "bad header line", 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n", "bad content length", 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "two content lengths", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto h = ParseResponseHead(c.head);
    if (!c.error.empty()) {
      EXPECT_FALSE(h) << c.head;
      if (!h) {
        EXPECT_EQ(h.error().Message(), c.error) << c.head;
      }
      continue;
    }
    ASSERT_TRUE(h) << c.head << ": " << h.error().Message();
    EXPECT_EQ(h->status, c.status) << c.head;
    EXPECT_EQ(h->length, c.length) << c.head;
    EXPECT_EQ(h->headers.size(), c.headers) << c.head;
  }
}

// An upstream that records each request head and answers with the given bytes.
struct Upstream {
  std::unique_ptr<TCPListener> l;
  std::vector<std::string> heads;
  // Read when a reply is sent, so a test sets it before each request.
  std::string answer;
  uint16_t port = 0;
  void Start() {
    auto t = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(t);
    l = std::move(*t);
    port = l->Addr().Port();
    // The coroutine gets the object as a parameter and not by capture, because captures live in
    // the lambda object, which is gone after this statement, while parameters are kept in the
    // coroutine's frame. The loop ends when the listener is closed, and the Upstream has to
    // outlive it.
    Spawn([](Upstream* u) -> awaitable<void> {
      for (;;) {
        auto c = co_await u->l->Accept();
        if (!c) co_return;
        std::string head;
        std::vector<uint8_t> b(4096);
        // A request may arrive in pieces, so reading goes on until the blank line. One connection
        // is served at a time, and it is closed after the answer, which is what ends a body sent
        // without a length.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = co_await (*c)->Read(b);
          if (!n) break;
          head.append(reinterpret_cast<const char*>(b.data()), *n);
        }
        u->heads.push_back(head);
        (void)co_await (*c)->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(u->answer.data()), u->answer.size()));
        (void)(*c)->Close();
      }
    }(this));
  }
};

TEST(Hysteria2Masquerade, ReverseProxyThroughTheTunnel) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  // Installed outside this test's own objects, so the call with nullptr at the end takes it out
  // again before the local tunnel is gone.
  inner::New(tunnel);
  Upstream up;
  struct Case {
    std::string target, path, line;
    std::string answer;
    std::string body;
  };
  // The base path and query of the target come before those of the visitor, so "/base?t=1" and
  // "/x/y?q=2" make "/base/x/y?t=1&q=2". The answers cover each way a body can end: by length, by
  // chunks (3 + 4 bytes make "abcdefg"), by a 204 that has none, and by the close of the
  // connection.
  const Case cases[] = {
      {"/base?t=1", "/x/y?q=2", "GET /base/x/y?t=1&q=2 HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Up: yes\r\nConnection: close\r\n\r\nhello", "hello"},
      {"/base/", "/x", "GET /base/x HTTP/1.1", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", "nope"},
      {"", "/?q=1", "GET /?q=1 HTTP/1.1",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "abcdefg"},
      {"?t=1", "/", "GET /?t=1 HTTP/1.1", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"", "/long", "GET /long HTTP/1.1", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
  };
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    up.Start();
    for (const auto& c : cases) {
      up.answer = c.answer;
      auto h = NewMasquerade("http://127.0.0.1:" + std::to_string(up.port) + c.target, tunnel);
      CO_REQUIRE(h, h.error().Message());
      std::vector<http3::Field> fields;
      fields.push_back({"user-agent", "probe/1"});
      fields.push_back({"connection", "keep-alive"});
      auto w = co_await Get(**h, c.path, "GET", std::move(fields));
      const std::string head = up.heads.empty() ? "" : up.heads.back();
      EXPECT_EQ(head.substr(0, head.find("\r\n")), c.line) << head;
      // The upstream sees the visitor's host name and not the address that was dialled.
      EXPECT_NE(head.find("\r\nHost: visitor.test\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nuser-agent: probe/1\r\n"), std::string::npos) << head;
      // The visitor's connection header concerns its own hop and must not be passed on.
      EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
      EXPECT_EQ(w.body, c.body) << c.answer;
      EXPECT_EQ(w.Header("transfer-encoding"), "");
      // Only the first row's answer has these headers. The upstream's Connection header is gone,
      // while its length and own headers come through.
      if (c.body == "hello") {
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.Header("x-up"), "yes");
        EXPECT_EQ(w.Header("content-length"), "5");
        EXPECT_EQ(w.Header("connection"), "");
      }
    }
    // A TLS site whose certificate nobody vouches for is not trusted: 502, and it is sent
    // no request.
    {
      auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      CO_REQUIRE(tl, "listen");
      auto site = std::move(*tl);
      pki::LeafSpec spec;
      spec.dns = {"127.0.0.1"};
      const pki::TestCert self = pki::MakeCert(spec, nullptr);
      auto cfg = std::make_shared<component::tls::stdtls::Config>();
      cfg->certificates.push_back(component::tls::stdtls::KeyPair{{self.cert}, self.key});
      // Shared with the server coroutine, which may still be running when this block is left.
      auto heads = std::make_shared<std::vector<std::string>>();
      Spawn([](TCPListener* l, std::shared_ptr<const component::tls::stdtls::Config> cfg,
               std::shared_ptr<std::vector<std::string>> heads) -> awaitable<void> {
        for (;;) {
          auto c = co_await l->Accept();
          if (!c) co_return;
          auto tc = co_await component::tls::stdtls::ServerTLS(Context(), *c, cfg);
          // A refused handshake is the expected outcome here, so the loop goes on to the next
          // connection and does not end.
          if (!tc) continue;
          std::vector<uint8_t> b(4096);
          auto n = co_await (*tc)->Read(b);
          // Only data sent after the handshake lands here, so an empty list proves that the
          // request never left the proxy.
          if (n && *n > 0) heads->emplace_back(reinterpret_cast<const char*>(b.data()), *n);
          (void)(*tc)->Close();
        }
      }(site.get(), cfg, heads));
      auto h = NewMasquerade("https://127.0.0.1:" + std::to_string(site->Addr().Port()) + "/", tunnel);
      CO_REQUIRE(h, h.error().Message());
      auto w = co_await Get(**h, "/");
      EXPECT_EQ(w.status, 502);
      // The streamed text is evaluated only if the check fails, that is, when the list has a first
      // element.
      EXPECT_TRUE(heads->empty()) << heads->front();
      (void)site->Close();
    }
    // Nobody listens on the target: 502 with an empty body.
    const uint16_t closed = pki::FreePort();
    auto h = NewMasquerade("https://127.0.0.1:" + std::to_string(closed) + "/", tunnel);
    CO_REQUIRE(h, h.error().Message());
    auto w = co_await Get(**h, "/");
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, "");
    (void)up.l->Close();
  }));
  inner::New(nullptr);
}

// ---- the "hysteria2" kind ----

TEST(Hysteria2Kind, EntriesThroughTheFactory) {
  // Registers the kind, which ParseListener needs to resolve "type: hysteria2". The last line of
  // the test removes it again.
  Install();
  auto parse = [](const std::string& yaml) {
    auto v = common::structure::LoadYAML(yaml);
    EXPECT_TRUE(v) << yaml;
    return manager::ParseListener(v->AsMap());
  };
  const uint16_t p1 = pki::FreePort(), p2 = pki::FreePort();
  // The closing brace is left off so that callers can append keys. Certificate and key are given
  // but empty, which satisfies the decoder; the two entries below show that leaving a key out does
  // not.
  const std::string entry = "{type: hysteria2, name: hq, listen: 127.0.0.1, port: \"" + std::to_string(p1) + "," +
                            std::to_string(p2) + "\", users: {carol: pw-c, dave: pw-d}, certificate: '', private-key: ''";
  auto two = parse(entry + "}");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_FALSE(parse("{type: hysteria2, name: h, private-key: ''}")) << "certificate is required";
  EXPECT_FALSE(parse("{type: hysteria2, name: h, certificate: ''}")) << "private-key is required";

  // Sets each option to a value of its own, so that a field copied to the wrong place shows up in
  // the checks below. Nothing listens here, so "c" and "k" need not be real certificates.
  auto own = parse(
      "{type: hysteria2, name: own, listen: 127.0.0.1, certificate: c, private-key: k, obfs: salamander, "
      "obfs-password: o, obfs-min-packet-size: 3, obfs-max-packet-size: 4, client-auth-type: request, "
      "client-auth-cert: a, ech-key: e, max-idle-time: 5, alpn: [x], up: 1 mbps, down: 2 mbps, "
      "ignore-client-bandwidth: true, masquerade: 'file:///srv', cwnd: 7, bbr-profile: p, udp-mtu: 1300, "
      "realm-opts: {enable: true, server-url: u, token: t, realm-id: r, stun-servers: [s], sni: n, "
      "skip-cert-verify: true, name-cert-verify: v, fingerprint: f, certificate: rc, private-key: rk, alpn: [h2], "
      "proxy: DIRECT}, initial-stream-receive-window: 1, max-stream-receive-window: 2, "
      "initial-connection-receive-window: 3, max-connection-receive-window: 4}");
  ASSERT_TRUE(own) << own.error().Message();
  // Config returns a const view, so a copy is made for NewBase and BuildHysteria2Server to work
  // on.
  auto ownOption = std::make_shared<Hysteria2Option>(*std::dynamic_pointer_cast<const Hysteria2Option>((*own)->Config()));
  auto base = kinds::NewBase(ownOption->BaseOpt, ownOption);
  ASSERT_TRUE(base);
  const Hysteria2Server b = BuildHysteria2Server(*ownOption, **base);
  EXPECT_TRUE(b.Enable);
  // The entry names no port, which turns into port 0.
  EXPECT_EQ(b.Listen, "127.0.0.1:0");
  EXPECT_EQ(b.Obfs, "salamander");
  EXPECT_EQ(b.ObfsPassword, "o");
  EXPECT_EQ(b.ObfsMinPacketSize, 3);
  EXPECT_EQ(b.ObfsMaxPacketSize, 4);
  EXPECT_EQ(b.Certificate, "c");
  EXPECT_EQ(b.PrivateKey, "k");
  EXPECT_EQ(b.ClientAuthType, "request");
  EXPECT_EQ(b.ClientAuthCert, "a");
  EXPECT_EQ(b.EchKey, "e");
  EXPECT_EQ(b.MaxIdleTime, 5);
  EXPECT_EQ(b.ALPN, std::vector<std::string>{"x"});
  EXPECT_EQ(b.Up, "1 mbps");
  EXPECT_EQ(b.Down, "2 mbps");
  EXPECT_TRUE(b.IgnoreClientBandwidth);
  EXPECT_EQ(b.Masquerade, "file:///srv");
  EXPECT_EQ(b.CWND, 7);
  EXPECT_EQ(b.BBRProfile, "p");
  EXPECT_EQ(b.UdpMTU, 1300);
  const RealmOption& r = b.RealmOpts;
  EXPECT_TRUE(r.Enable && r.SkipCertVerify);
  // Joined in a fixed order, so one comparison finds any two swapped fields: u, t, r, n, v, f, rc,
  // rk, DIRECT.
  EXPECT_EQ(r.ServerURL + r.Token + r.RealmID + r.SNI + r.NameCertVerify + r.Fingerprint + r.Certificate +
                r.PrivateKey + r.Proxy,
            "utrnvfrcrkDIRECT");
  EXPECT_EQ(r.STUNServers, std::vector<std::string>{"s"});
  EXPECT_EQ(r.ALPN, std::vector<std::string>{"h2"});
  // Each window gets its own decimal digit: 1 + 20 + 300 + 4000 = 4321, so a swap changes the sum.
  EXPECT_EQ(b.InitialStreamReceiveWindow + 10 * b.MaxStreamReceiveWindow + 100 * b.InitialConnectionReceiveWindow +
                1000 * b.MaxConnectionReceiveWindow,
            4321u);

  auto reordered = parse("{type: hysteria2, name: hq, listen: 127.0.0.1, port: \"" + std::to_string(p1) + "," +
                         std::to_string(p2) + "\", users: {dave: pw-d, carol: pw-c}, certificate: '', private-key: ''}");
  ASSERT_TRUE(reordered);
  EXPECT_TRUE((*two)->Config()->Equal(*(*reordered)->Config())) << "the order of users does not matter";
  auto unknown = parse(entry + ", obfs: nope, obfs-password: x}");
  ASSERT_TRUE(unknown) << "an unknown obfs decodes";

  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  Echoes echoes;
  ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
    echoes = StartEchoes();
    // This entry names the same two ports as the good one, so the good one listening afterwards
    // also shows that the failed attempt holds neither port.
    auto bad = (*unknown)->Listen(tunnel);
    EXPECT_FALSE(bad);
    // Without an error there is no message to read below.
    if (!bad) co_return;
    EXPECT_EQ(bad.error().Message(), "unknown obfs type: nope");
    EXPECT_TRUE((*unknown)->Close()) << "a record whose Listen failed closes fine";
    // The address is empty until Listen has succeeded, and then lists both ports in the order of
    // the entry.
    EXPECT_EQ((*two)->Address(), "");
    auto l = (*two)->Listen(tunnel);
    CO_REQUIRE(l, l.error().Message());
    EXPECT_EQ((*two)->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
    // Both ports must serve the same users under the entry's name. Each round takes its stream's
    // metadata off the queue, so the second round does not see the first one's.
    for (uint16_t port : {p1, p2}) {
      auto out = Client(", password: pw-d", "127.0.0.1:" + std::to_string(port));
      CO_REQUIRE(out, out.error().Message());
      std::vector<size_t> sizes{10};
      co_await EchoThrough(**out, echoes, sizes);
      auto seen = co_await tunnel->tcp.Receive(WithTimeout(Context(), 20s).first);
      CO_REQUIRE(seen, "the tunnel got the stream");
      EXPECT_EQ(seen->metadata->InName, "hq");
      EXPECT_EQ(seen->metadata->InUser, "dave");
      (void)(*out)->Close();
    }
    EXPECT_TRUE((*two)->Close());
  }));
  tunnel->CloseSessions();
  // Undoes Install, so that the kind does not stay registered for later tests in this process.
  kinds::SetKindConstructor("hysteria2", nullptr);
}

}  // namespace
}  // namespace engine::listener::hysteria2
