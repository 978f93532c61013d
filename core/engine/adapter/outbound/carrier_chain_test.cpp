/*
 * Checks how carrier options decode, which layers a CarrierChain puts on a connection and which
 * errors it gives, mostly as tables of cases run in a loop. The chain tests start from
 * ChainTestSpec and vary the network and the security mode. The wire test runs Stream over a
 * loopback TCP pair while ChainTestServe, spawned as a task of its own, records what arrives, and
 * fake camouflage layers record which disguise was asked for. Those fakes replace shared state, so
 * that test saves the old layers first and puts them back at its end.
 */
#include "core/engine/adapter/outbound/carrier_chain.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "tests/interop/dialer/pki.h"

// Test records name only the fields a case sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace engine::adapter::outbound {
namespace {

// Loads YAML text and decodes it into R. EXPECT records a failure without stopping the test, so
// the function goes on with an empty value, or returns a default R, instead of dereferencing a
// failed result.
template <class R>
R CarrierDecode(const std::string& text) {
  auto v = common::structure::LoadYAML(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Message());
  auto r = option::DecodeProxyOption<R>(v ? *v : common::structure::Value());
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Message());
  return r ? *r : R{};
}

TEST(CarrierOptions, DecodeBlocks) {
  auto ws = CarrierDecode<WSOptions>(
      "{path: '/ws?ed=2048', headers: {host: cdn.example, x-a: '1'}, max-early-data: 10, early-data-header-name: E, "
      "v2ray-http-upgrade: true, v2ray-http-upgrade-fast-open: true}");
  // Decoding leaves the path whole: the ed query stays in it and max-early-data keeps its own
  // value, 10.
  EXPECT_EQ(ws.Path, "/ws?ed=2048");
  EXPECT_EQ(ws.MaxEarlyData, 10);
  EXPECT_EQ(ws.EarlyDataHeaderName, "E");
  EXPECT_TRUE(ws.V2rayHttpUpgrade);
  EXPECT_TRUE(ws.V2rayHttpUpgradeFastOpen);
  // Header names come back in canonical form, host as Host and x-a as X-A, and each single value
  // becomes a list of one.
  auto wh = WSHeaders(ws);
  EXPECT_EQ(wh["Host"], std::vector<std::string>{"cdn.example"});
  EXPECT_EQ(wh["X-A"], std::vector<std::string>{"1"});

  auto h2 = CarrierDecode<HTTP2Options>("{host: [a.example, b.example], path: /h2}");
  EXPECT_EQ(h2.Host, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(h2.Path, "/h2");
  // With no host configured H2Hosts does not return an empty list but the placeholder as its only
  // element.
  EXPECT_EQ(H2Hosts(CarrierDecode<HTTP2Options>("{path: /}")), std::vector<std::string>{std::string(kH2PlaceholderHost)});

  // A header holds a list of values here, while a WebSocket header in the options holds one
  // string.
  auto http = CarrierDecode<HTTPOptions>("{method: POST, path: [/a, /b], headers: {Host: [x.example, y.example]}}");
  EXPECT_EQ(http.Method, "POST");
  EXPECT_EQ(http.Path.size(), 2u);
  EXPECT_EQ(http.Headers["Host"].size(), 2u);

  // The four numbers all differ, so a key decoded into the wrong field fails a check.
  auto grpc = CarrierDecode<GrpcOptions>(
      "{grpc-service-name: svc, grpc-user-agent: ua, ping-interval: 15, max-connections: 3, min-streams: 2, max-streams: 4}");
  EXPECT_EQ(grpc.GrpcServiceName, "svc");
  EXPECT_EQ(grpc.GrpcUserAgent, "ua");
  EXPECT_EQ(grpc.PingInterval, 15);
  EXPECT_EQ(grpc.MaxConnections, 3);
  EXPECT_EQ(grpc.MinStreams, 2);
  EXPECT_EQ(grpc.MaxStreams, 4);
}

TEST(CarrierOptions, GunSetUp) {
  struct Case {
    GrpcOptions o;
    GunPoolLimits want;
  };
  // The limits read as MaxConnections, MinStreams, MaxStreams. Empty options give one connection,
  // but that default does not appear once MaxStreams is set: 4 streams alone give {0, 0, 4}.
  const Case cases[] = {
      {{}, {1, 0, 0}},
      {{.MaxStreams = 4}, {0, 0, 4}},
      {{.MaxConnections = 3, .MinStreams = 2}, {3, 2, 0}},
  };
  for (const auto& c : cases) {
    auto l = GunPool(c.o);
    EXPECT_EQ(l.MaxConnections, c.want.MaxConnections);
    EXPECT_EQ(l.MinStreams, c.want.MinStreams);
    EXPECT_EQ(l.MaxStreams, c.want.MaxStreams);
  }
  // A server name is used without a port. Without one, server and port are joined, and an IPv6
  // address gets brackets so its colons stay apart from the port.
  EXPECT_EQ(GunHost("sni.example", "1.2.3.4", 443), "sni.example");
  EXPECT_EQ(GunHost("", "1.2.3.4", 443), "1.2.3.4:443");
  EXPECT_EQ(GunHost("", "2001:db8::1", 443), "[2001:db8::1]:443");
}

TEST(CarrierOptions, SecurityModeTexts) {
  // The arguments are TLS on, then ShadowTLS, Restls, JLS, REALITY and the TLS mirror, the order
  // ParseCarrierSecurity uses. Restls passes with TLS on, and TLS off passes when no mode is set.
  EXPECT_TRUE(CheckSecurityRequiresTLS(true, false, true, false, false, false));
  EXPECT_TRUE(CheckSecurityRequiresTLS(false, false, false, false, false, false));
  auto r = CheckSecurityRequiresTLS(false, false, true, false, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Restls requires TLS");
  // This check takes no TLS flag, so the list starts at ShadowTLS and the two true values are JLS
  // and REALITY. The message names both.
  auto m = CheckSecurityModes(false, false, true, true, false);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "security modes are mutually exclusive: JLS, REALITY");
}

using namespace std::chrono_literals;
namespace vmess = transport::vmess;
namespace stdtls = component::tls::stdtls;

// What the layer dispatch was asked for, through fakes that pass the stream on unchanged.
struct ChainTestLayer {
  std::string name, host;
  // Optional, so a layer asked for without ALPN can be told from one asked for with an empty list.
  std::optional<std::vector<std::string>> alpn;
};

// Each closure shares ownership of seen and overwrites the whole record when it is called. Restls
// gets no fake, as no ChainTestSec value selects it.
vmess::CamouflageLayers ChainTestFakes(std::shared_ptr<ChainTestLayer> seen) {
  vmess::CamouflageLayers l;
  l.NewShadowTLS = [seen](Context, ConnPtr c, vmess::ShadowTLSOption o) -> awaitable<Result<ConnPtr>> {
    *seen = {"ShadowTLS", o.Host, o.ALPN};
    // With the stream passed on untouched, whatever runs above the disguise reaches the far end in
    // clear. That is why the disguise cases expect no TLS there and still see the carrier's
    // request.
    co_return c;
  };
  l.NewJLSClient = [seen](Context, ConnPtr c, vmess::JLSClientOption o) -> awaitable<Result<ConnPtr>> {
    *seen = {"JLS", o.ServerName, o.ALPN};
    co_return c;
  };
  l.TLSMirrorDial = [seen](Context, ConnPtr c, vmess::TLSMirrorClientOption o) -> awaitable<Result<ConnPtr>> {
    *seen = {"TLSMirror", o.ServerName, o.ALPN};
    co_return c;
  };
  return l;
}

// Every value but kNone turns the TLS layer on. kChrome is plain TLS with a client fingerprint,
// and kReality sets the same fingerprint.
enum class ChainTestSec { kNone, kTLS, kChrome, kShadowTLS, kJLS, kReality, kMirror };

// The VMess and VLESS naming: the TLS layer presents front.example, the WebSocket's own TLS and
// a disguise under it ws.example.
CarrierSpec ChainTestSpec(CarrierNetwork net, ChainTestSec sec) {
  CarrierSpec s;
  s.network = net;
  s.addr = "127.0.0.1:443";
  s.tls.on = sec != ChainTestSec::kNone;
  s.tls.host = "front.example";
  s.tls.skipCertVerify = true;
  if (sec == ChainTestSec::kChrome || sec == ChainTestSec::kReality) s.tls.clientFingerprint = "chrome";
  if (sec == ChainTestSec::kShadowTLS)
    s.tls.security.shadowTLS = std::make_shared<vmess::ShadowTLSSettings>(vmess::ShadowTLSSettings{"pw", 3});
  if (sec == ChainTestSec::kJLS) s.tls.security.jls = std::make_shared<vmess::JLSSettings>(vmess::JLSSettings{"u", "p"});
  if (sec == ChainTestSec::kReality) s.tls.security.reality = std::make_shared<component::tls::RealityConfig>();
  if (sec == ChainTestSec::kMirror) {
    // The two settings work as a pair: extend puts the mirror into every TLSSettings result, and
    // tlsBelow makes Stream run that layer under the WebSocket.
    s.ws.tlsBelow = true;
    s.tls.extend = [](vmess::TLSConfig& cfg) { cfg.TLSMirror = std::make_shared<vmess::TLSMirrorSettings>(); };
  }
  s.ws.opts.Path = "/chain";
  s.ws.host = "127.0.0.1";
  s.ws.serverName = "ws.example";
  s.h2.Path = "/h2";
  s.http.Method = "POST";
  s.http.Path = {"/obfs"};
  s.grpcHost = "grpc.example";
  return s;
}

// What the far end of one chain saw: the TLS handshake it answered (when the first bytes were
// one), then the first line (or the first four bytes) in clear.
struct ChainTestSeen {
  // Set only after a completed handshake; a failed one leaves it false and the strings empty.
  bool tls = false;
  std::string sni, alpn, first;
};

// Plays the far end for one connection. It does not detect TLS but follows the tls argument of the
// case: clear bytes where TLS is expected fail the handshake and leave seen empty, and a TLS hello
// where clear text is expected ends up in first.
awaitable<void> ChainTestServe(ConnPtr c, bool tls, std::shared_ptr<ChainTestSeen> seen) {
  if (tls) {
    const auto ca = zup::interop::dialer::MakeCA("Chain Root");
    // The leaf names only front.example, while WebSocket cases ask for ws.example. The handshake
    // still completes because ChainTestSpec sets skipCertVerify, which also makes the new root
    // acceptable.
    const auto leaf = zup::interop::dialer::MakeCert({.common_name = "chain", .dns = {"front.example"}}, &ca);
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->certificates.push_back(*stdtls::X509KeyPair(leaf.cert_pem, leaf.key_pem));
    // Both protocols are on offer, so the result reflects what the client sent: h2 alone gives
    // "h2", http/1.1 alone gives "http/1.1", and no ALPN leaves the protocol empty.
    cfg->next_protos = {"h2", "http/1.1"};
    auto t = co_await stdtls::ServerTLS({}, c, cfg);
    if (!t) co_return;
    seen->tls = true;
    seen->sni = (*t)->State().server_name;
    seen->alpn = (*t)->State().negotiated_protocol;
    c = *t;
  }
  std::string got;
  std::vector<uint8_t> buf(256);
  // Reading ends at the first line end, at exactly "ping", which brings no line end, or at 256
  // bytes. An error or an empty read ends it too, so a chain that closes early does not keep the
  // task waiting.
  while (got.find("\r\n") == std::string::npos && got != "ping" && got.size() < 256) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf.begin(), buf.begin() + long(*n));
  }
  // Without a line end find returns npos and substr keeps the whole text, so "ping" stays "ping";
  // "GET /chain HTTP/1.1" followed by headers is cut to that first line.
  seen->first = got.substr(0, got.find("\r\n"));
  (void)c->Close();
}

// Every carrier with every security layer: which layer the dispatch ran (and with what name
// and ALPN), what the far end answered as TLS, and what came next in clear. The order shows on
// the wire: a disguise ran below a clear carrier, a TLS layer below the carrier's request.
TEST(CarrierChain, NetworksBySecurity) {
  using N = CarrierNetwork;
  using S = ChainTestSec;
  using V = std::vector<std::string>;
  const std::optional<V> none;
  struct Case {
    const char* name;
    N net;
    S sec;
    ChainTestLayer layer;  // name empty: no disguise ran
    bool tls;
    std::string sni, alpn, first;
  };
  const std::string ws = "GET /chain HTTP/1.1", h2 = "PRI * HTTP/2.0", http = "POST /obfs HTTP/1.1";
  // The layer column is what a fake was asked for; the later columns are what the far end saw. For
  // example, ShadowTLS over TCP gets front.example, but under a WebSocket Stream swaps in
  // ws.example and http/1.1. The REALITY row shows ordinary TLS because WebsocketSettings does not
  // read the reality settings.
  const Case cases[] = {
      {"tcp clear", N::kTCP, S::kNone, {}, false, "", "", "ping"},
      {"tcp tls", N::kTCP, S::kTLS, {}, true, "front.example", "", "ping"},
      {"tcp browser hello", N::kTCP, S::kChrome, {}, true, "front.example", "h2", "ping"},
      {"tcp shadowtls", N::kTCP, S::kShadowTLS, {"ShadowTLS", "front.example", V{"h2", "http/1.1"}}, false, "", "", "ping"},
      {"tcp jls", N::kTCP, S::kJLS, {"JLS", "front.example", none}, false, "", "", "ping"},
      {"ws clear", N::kWebsocket, S::kNone, {}, false, "", "", ws},
      {"ws own tls", N::kWebsocket, S::kTLS, {}, true, "ws.example", "http/1.1", ws},
      {"ws own tls, browser hello", N::kWebsocket, S::kChrome, {}, true, "ws.example", "http/1.1", ws},
      {"ws reality has no effect", N::kWebsocket, S::kReality, {}, true, "ws.example", "http/1.1", ws},
      {"ws over shadowtls", N::kWebsocket, S::kShadowTLS, {"ShadowTLS", "ws.example", V{"http/1.1"}}, false, "", "", ws},
      {"ws over jls", N::kWebsocket, S::kJLS, {"JLS", "ws.example", V{"http/1.1"}}, false, "", "", ws},
      {"ws over the tls layer", N::kWebsocket, S::kMirror, {"TLSMirror", "front.example", none}, false, "", "", ws},
      {"h2 clear", N::kH2, S::kNone, {}, false, "", "", h2},
      {"h2 tls", N::kH2, S::kTLS, {}, true, "front.example", "h2", h2},
      {"h2 over jls", N::kH2, S::kJLS, {"JLS", "front.example", V{"h2"}}, false, "", "", h2},
      {"http clear", N::kHTTP, S::kNone, {}, false, "", "", http},
      {"http tls", N::kHTTP, S::kTLS, {}, true, "front.example", "", http},
      {"http over shadowtls", N::kHTTP, S::kShadowTLS, {"ShadowTLS", "front.example", V{"h2", "http/1.1"}}, false, "", "",
       http},
  };
  // Saved for the restore after the loop. The checks inside the loop are EXPECT, not ASSERT,
  // because an ASSERT would return before the restore and leave the fakes in place for later
  // tests.
  auto saved = vmess::GetCamouflageLayers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = std::make_shared<ChainTestLayer>();
    // Set again for each case, so the closures write to this case's record and a name left from
    // the case before cannot pass a check.
    vmess::SetCamouflageLayers(ChainTestFakes(layer));
    // A null dialer is enough: the test calls Stream on a connection it made itself, and no case
    // uses gRPC, whose pool would take the dialer.
    CarrierChain chain(ChainTestSpec(c.net, c.sec), nullptr);
    auto seen = std::make_shared<ChainTestSeen>();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // A TCP pair: the in-memory pipe hands a write over only to a read, and both TLS ends
      // write at once.
      auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(l);
      if (!l) co_return;
      // Port 0 in the listen address lets the system pick a free port, which is read back here.
      auto dialed = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), (*l)->Addr().Port()), {});
      auto far = co_await (*l)->Accept();
      EXPECT_TRUE(dialed && far);
      if (!dialed || !far) co_return;
      ConnPtr near = *dialed;
      // The far end needs a task of its own. Stream waits for the answer to its TLS handshake, so
      // awaiting the server here first would leave both sides waiting.
      Spawn(ChainTestServe(*far, c.tls, seen));
      auto s = co_await chain.Stream(Context(), near);
      // A failed Stream is not an error of the case. The far end closes after the first line and
      // never answers a WebSocket upgrade, so only the record it leaves is compared.
      if (s) {
        std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
        (void)co_await (*s)->Write(ping);
        std::vector<uint8_t> rest(64);
        // Reads until the far end closes, which it does only after storing first, so the record is
        // complete when the checks run.
        while (co_await (*s)->Read(rest)) {
        }
        (void)(*s)->Close();
      }
      (void)near->Close();
    }));
    EXPECT_EQ(layer->name, c.layer.name);
    EXPECT_EQ(layer->host, c.layer.host);
    EXPECT_EQ(layer->alpn, c.layer.alpn);
    EXPECT_EQ(seen->tls, c.tls);
    EXPECT_EQ(seen->sni, c.sni);
    EXPECT_EQ(seen->alpn, c.alpn);
    EXPECT_EQ(seen->first, c.first);
  }
  vmess::SetCamouflageLayers(saved);
}

// The settings each carrier hands its layers: the TLS layer's name and ALPN (h2 alone for the
// HTTP/2 carriers), the WebSocket's own TLS or none, and the gRPC pool's TLS and host.
TEST(CarrierChain, SettingsPerCarrier) {
  using N = CarrierNetwork;
  using S = ChainTestSec;
  using V = std::vector<std::string>;
  {
    // The constructor alone builds the pool, and nothing is dialed, so no dialer is needed. Its
    // TLS comes from TLSSettings(true) and, unlike a WebSocket's own TLS, keeps REALITY.
    CarrierChain chain(ChainTestSpec(N::kGrpc, S::kReality), nullptr);
    ASSERT_TRUE(chain.GunClient() && chain.GunTLSConfig());
    EXPECT_EQ(chain.GunTLSConfig()->Host, "front.example");
    EXPECT_EQ(chain.GunTLSConfig()->NextProtos, std::optional<V>(V{"h2"}));
    EXPECT_TRUE(chain.GunTLSConfig()->Reality);
    // The request host comes from grpcHost and is independent of the TLS name, front.example.
    EXPECT_EQ(chain.GunConfig().Host, "grpc.example");
    EXPECT_TRUE(chain.Close());
  }
  {
    // Without TLS the pool's HTTP/2 runs in clear; a gRPC stream needs no further layer.
    CarrierChain chain(ChainTestSpec(N::kGrpc, S::kNone), nullptr);
    ASSERT_TRUE(chain.GunClient());
    EXPECT_FALSE(chain.GunTLSConfig());
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto [near, far] = common::net::deadline::Pipe();
      auto s = co_await chain.Stream(Context(), near);
      // Compares the pointers, so even a wrapper that passed all bytes through would fail.
      EXPECT_TRUE(s && *s == ConnPtr(near));
    }));
  }
  for (N net : {N::kTCP, N::kWebsocket, N::kH2, N::kHTTP}) EXPECT_FALSE(CarrierChain(ChainTestSpec(net, S::kTLS), nullptr).GunClient());

  // An empty h2 host list gets the placeholder.
  CarrierChain h2(ChainTestSpec(N::kH2, S::kTLS), nullptr);
  // ChainTestSpec leaves the list empty. The constructor replaces it, so Spec() shows the
  // placeholder before any dial.
  EXPECT_EQ(h2.Spec().h2.Host, V{std::string(kH2PlaceholderHost)});

  struct Case {
    const char* name;
    S sec;
    std::optional<V> alpn;
    bool ownTLS;
  };
  // The alpn column has to come back unchanged from TLSSettings(false), with nullopt and an empty
  // list kept apart. ownTLS is true where TLS is on with neither a disguise nor tlsBelow, so the
  // REALITY row has it and the mirror row does not.
  const Case cases[] = {
      {"clear", S::kNone, std::nullopt, false},
      {"tls", S::kTLS, V{"x-1"}, true},
      {"reality", S::kReality, std::nullopt, true},
      {"shadowtls", S::kShadowTLS, V{}, false},
      {"mirror", S::kMirror, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CarrierSpec spec = ChainTestSpec(N::kWebsocket, c.sec);
    spec.tls.alpn = c.alpn;
    CarrierChain chain(std::move(spec), nullptr);
    auto tcp = chain.TLSSettings(false);
    EXPECT_EQ(tcp.Host, "front.example");
    EXPECT_EQ(tcp.NextProtos, c.alpn);
    // In the row with x-1 the result is still h2 alone, which shows that the adapter's list is
    // replaced.
    EXPECT_EQ(chain.TLSSettings(true).NextProtos, std::optional<V>(V{"h2"}));
    EXPECT_EQ(bool(tcp.TLSMirror), c.sec == S::kMirror);
    auto w = chain.WebsocketSettings();
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->TLS, c.ownTLS);
    EXPECT_EQ(w->Host, "127.0.0.1");
    EXPECT_EQ(w->Port, "443");
    if (c.ownTLS) {
      ASSERT_TRUE(w->TLSConfig);
      EXPECT_EQ(w->TLSConfig->server_name, "ws.example");
      // The adapter's alpn, x-1 in one row, does not reach the WebSocket's own TLS, which offers
      // the default of ownALPN.
      EXPECT_EQ(w->TLSConfig->next_protos, V{"http/1.1"});
      // With ownTLS12 off the field is left at zero, with no minimum set by the chain.
      EXPECT_EQ(w->TLSConfig->min_version, 0);
    }
    // browserLook is off in ChainTestSpec, so even the clear row gets no made-up Host header.
    EXPECT_FALSE(w->Headers.count("Host"));
  }

  // The parameters one adapter sets: its own TLS from TLS 1.2 with its own ALPN (Trojan), and
  // the browser look of a clear WebSocket (VLESS), which a Host header or TLS turns off.
  CarrierSpec own = ChainTestSpec(N::kWebsocket, S::kTLS);
  own.ws.ownALPN = V{"x-1", "x-2"};
  own.ws.ownTLS12 = true;
  auto ow = CarrierChain(std::move(own), nullptr).WebsocketSettings();
  ASSERT_TRUE(ow && ow->TLSConfig);
  EXPECT_EQ(ow->TLSConfig->next_protos, (V{"x-1", "x-2"}));
  EXPECT_EQ(ow->TLSConfig->min_version, stdtls::VersionTLS12);
  struct Look {
    S sec;
    std::string host;
    bool random;
  };
  // Only the first row is clear and has no Host, so only it gets the random one. The second is
  // stopped by its header and the third by TLS.
  for (const auto& l : {Look{S::kNone, "", true}, Look{S::kNone, "cdn.example", false}, Look{S::kTLS, "", false}}) {
    CarrierSpec spec = ChainTestSpec(N::kWebsocket, l.sec);
    spec.ws.browserLook = true;
    // The key is lower case on purpose of the lookup: WSHeaders has to turn it into Host before
    // the browser look checks for it.
    if (!l.host.empty()) spec.ws.opts.Headers["host"] = l.host;
    auto w = CarrierChain(std::move(spec), nullptr).WebsocketSettings();
    ASSERT_TRUE(w);
    // The User-Agent serves as the marker, since these specs configure none and the chain adds it
    // only together with the random Host.
    EXPECT_EQ(w->Headers.count("User-Agent") == 1, l.random) << l.host;
    if (!l.host.empty()) {
      EXPECT_EQ(w->Headers["Host"], V{l.host});
    }
    if (l.random) {
      EXPECT_FALSE(w->Headers["Host"].at(0).empty());
    }
  }
  // The first two calls carry the same header, so one shows that the server name beats it and the
  // other that it beats the plain host. The third has neither and falls through to "addr".
  EXPECT_EQ(CarrierWebsocketServerName("sni.example", WSOptions{.Headers = {{"host", "h.example"}}}, "addr"), "sni.example");
  EXPECT_EQ(CarrierWebsocketServerName("", WSOptions{.Headers = {{"host", "h.example"}}}, "addr"), "h.example");
  EXPECT_EQ(CarrierWebsocketServerName("", WSOptions{}, "addr"), "addr");
}

// Puts body into a minimal VMess entry, decodes it and runs ParseCarrierSecurity on it. An empty
// body leaves a comma before the closing brace, which YAML flow mappings allow. TLS is given by
// the argument, not read from the option, and the mirror counts as on when its primary key is not
// empty.
Result<SecuritySettings> ChainTestParse(const std::string& body, bool tls) {
  auto v = common::structure::LoadYAML("{name: c, server: 127.0.0.1, port: 443, uuid: u, alterId: 0, cipher: auto, " + body + "}");
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<VmessOption>(*v);
  if (!o) return o.error();
  return ParseCarrierSecurity(*o, "front.example", tls, !o->TLSMirrorOpts.PrimaryKey.empty());
}

// The refusals: the network keys each adapter's list knows, the mode rules (an adapter whose
// TLS is always on never gets "requires TLS"), and the modes a carrier that is not a TCP
// stream refuses.
TEST(CarrierChain, Refusals) {
  using N = CarrierNetwork;
  struct Net {
    std::string_view key;
    bool trojan;
    N want;
  };
  // Unknown keys are not refused but become TCP, and so does "WS", because case matters. In the
  // Trojan rows h2 and http are recognized first and then fall back, as that adapter's list lacks
  // them.
  const Net nets[] = {
      {"ws", false, N::kWebsocket}, {"h2", false, N::kH2},    {"http", false, N::kHTTP}, {"grpc", false, N::kGrpc},
      {"", false, N::kTCP},         {"tcp", false, N::kTCP},  {"WS", false, N::kTCP},    {"mkcp", false, N::kTCP},
      {"ws", true, N::kWebsocket},  {"grpc", true, N::kGrpc}, {"h2", true, N::kTCP},     {"http", true, N::kTCP},
  };
  for (const auto& n : nets)
    EXPECT_EQ(int(CarrierNetworkOf(n.key, n.trojan ? kTrojanCarriers : kV2rayCarriers)), int(n.want)) << n.key;
  // The key is found only through the own list; without that third argument it would give kTCP
  // like any unknown name.
  EXPECT_EQ(int(CarrierNetworkOf("xhttp", kV2rayCarriers, {"xhttp"})), int(N::kOwn));

  const std::string reality = "reality-opts: {public-key: SL1Pg0v4RlxrVEFhkkJaIEH1o-b-0bTkj-ZkC0Ri3mI}";
  struct Case {
    std::string body;
    bool tls;
    std::string err;  // empty: accepted
  };
  // The checks run in a fixed order: parsing, then exclusivity, then the TLS rule. The empty JLS
  // password therefore fails in parsing, and the rows with two modes pass TLS as on, so
  // exclusivity is their only fault.
  const Case cases[] = {
      {"restls-opts: {password: p, version-hint: tls13}", false, "Restls requires TLS"},
      {"shadow-tls-opts: {password: p, version: 3}", false, "ShadowTLS requires TLS"},
      {"jls-opts: {username: u, password: p}", false, "JLS requires TLS"},
      {reality, false, "REALITY requires TLS"},
      {"tlsmirror-opts: {primary-key: k}", false, "TLSMirror requires TLS"},
      {"jls-opts: {username: u, password: p}", true, ""},
      {"shadow-tls-opts: {password: p, version: 3}, " + reality, true,
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {"jls-opts: {username: u, password: p}, tlsmirror-opts: {primary-key: k}", true,
       "security modes are mutually exclusive: JLS, TLSMirror"},
      {"jls-opts: {username: u, password: ''}", true, "jls: password is required"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ChainTestParse(c.body, c.tls);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << (r ? "" : r.error().Message());
    } else {
      EXPECT_FALSE(r) << c.body;
      // EXPECT_FALSE does not stop the test, so the message is read only when there is an error to
      // read.
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.err) << c.body;
      }
    }
  }

  struct TCPOnly {
    std::string body;
    std::string err;
  };
  const TCPOnly tcpOnly[] = {
      {"shadow-tls-opts: {password: p, version: 3}", "ShadowTLS only supports TCP transports"},
      {"restls-opts: {password: p, version-hint: tls13}", "Restls only supports TCP transports"},
      {"jls-opts: {username: u, password: p}", "JLS only supports TCP transports"},
      {reality, ""},
      {"", ""},
  };
  for (const auto& c : tcpOnly) {
    // TLS is passed as on so that parsing accepts each mode and only CheckTCPOnlyModes can refuse
    // it. REALITY is no disguise in that check and passes.
    auto sec = ChainTestParse(c.body, true);
    ASSERT_TRUE(sec) << c.body << ": " << sec.error().Message();
    auto r = CheckTCPOnlyModes(*sec);
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.body;
  }
}

// Connect: a failure names the adapter address and keeps its cause; once the carrier is open,
// a failed layer or protocol step closes it.
TEST(CarrierChain, ConnectErrorsCloseTheCarrier) {
  struct Case {
    const char* name;
    bool dialFails, stepFails;
    std::string err;  // empty: connected
  };
  // The expected text is the address from ChainTestSpec, the fixed words and then the cause as the
  // failing part gave it.
  const Case cases[] = {
      {"dial", true, false, "127.0.0.1:443 connect error: no route"},
      {"step", false, true, "127.0.0.1:443 connect error: refused by step"},
      {"connected", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto [near, far] = common::net::deadline::Pipe();
      // With kOwn the carrier is whatever ownDial returns, here one end of a pipe, and Stream
      // passes it on unchanged. The step therefore works directly on near, and far can watch
      // whether it gets closed.
      CarrierSpec spec = ChainTestSpec(CarrierNetwork::kOwn, ChainTestSec::kNone);
      ConnPtr carrier = near;
      const bool dialFails = c.dialFails;
      spec.ownDial = [carrier, dialFails](Context) -> awaitable<Result<ConnPtr>> {
        if (dialFails) co_return NewError("no route");
        co_return carrier;
      };
      CarrierChain chain(std::move(spec), nullptr);
      const bool stepFails = c.stepFails;
      auto step = [stepFails](ConnPtr s) -> awaitable<Result<ConnPtr>> {
        if (stepFails) co_return NewError("refused by step");
        co_return s;
      };
      auto r = co_await chain.Connect<ConnPtr>(Context(), step);
      EXPECT_EQ(r ? "" : r.error().Message(), c.err);
      // A closed carrier reads as ended at the far end at once.
      (void)far->SetReadDeadline(SteadyClock::now() + 200ms);
      std::vector<uint8_t> buf(1);
      auto n = co_await far->Read(buf);
      // Nothing is ever written to the pipe, so the read has to fail. A timeout means the carrier
      // is still open; another error means it was closed.
      const bool closed = !n && !IsTimeout(n.error());
      // Only a failed step closes the carrier. When the dial fails Connect never received near,
      // and on success it stays open for the caller.
      EXPECT_EQ(closed, c.stepFails);
      (void)near->Close();
      (void)far->Close();
    }));
  }
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // ChainTestSpec sets no ownDial, so Dial has to return its error instead of calling an empty
    // function.
    CarrierChain chain(ChainTestSpec(CarrierNetwork::kOwn, ChainTestSec::kNone), nullptr);
    auto c = co_await chain.Dial(Context());
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Message(), "carrier is not available in this build");
    }
  }));
}
}  // namespace
}  // namespace engine::adapter::outbound

#pragma GCC diagnostic pop
