// The XHTTP client through our XHTTP server, over loopback TCP with TLS 1.3: the bulk commands
// (256 MiB up, then 256 MiB down) through a stream-one tunnel over HTTP/2, against the same
// commands through the WebSocket carrier over TLS, in alternating rounds of one run. Then one
// stream-up run over HTTP/1.1 and a packet-up upload against its cap (the post size per
// interval). Last line: the median ratio of the stream-one and WebSocket rates.

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/rounds.h"
#include "bench/stream_bulk.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/transport/vmess/websocket.h"
#include "core/engine/transport/xhttp/client.h"
#include "core/engine/transport/xhttp/transport.h"
#include "tests/interop/common/carrier_peers.h"

using namespace engine;
namespace xhttp = engine::transport::xhttp;
namespace vmess = engine::transport::vmess;
namespace stdtls = engine::component::tls::stdtls;
namespace httpserver = engine::component::httpserver;
namespace carriers = zup::interop::carriers;

namespace {

// The client and the server settings both take this post size, so the two sides agree on the
// largest post; main also uses it to work out the cap.
constexpr int64_t kPostBytes = 1000000;
constexpr int64_t kPostIntervalMs = 30;
// 32 MiB is 33554432 bytes, which takes at least 34 posts of kPostBytes.
constexpr uint64_t kPacketUpload = 32ull << 20;

std::shared_ptr<stdtls::Config> ServerTLSConfig(const carriers::PeerPKI& pki) {
  auto tls = std::make_shared<stdtls::Config>();
  tls->certificates.push_back(*stdtls::LoadX509KeyPair(pki.Cert(), pki.Key()));
  // 0x0304 is the protocol number of TLS 1.3. ClientTLSConfig sets the same number and the same
  // cipher suite, so both carriers pay the same encryption cost and the ratio compares the
  // carriers themselves.
  tls->min_version = 0x0304;
  tls->tls13_cipher_suites = "TLS_AES_128_GCM_SHA256";
  // With both protocols offered, the client's own list decides: {"h2"} gives HTTP/2 and
  // {"http/1.1"} gives HTTP/1.1.
  tls->next_protos = {"h2", "http/1.1"};
  return tls;
}

// Serves one accepted connection. The protocol agreed in the handshake is handed to Serve, so one
// listener takes both the HTTP/2 and the HTTP/1.1 clients. A failed handshake ends this connection
// alone.
awaitable<void> ServeXHTTP(ConnPtr c, std::shared_ptr<stdtls::Config> tls, httpserver::Handler h) {
  auto t = co_await stdtls::ServerTLS(Context(), c, tls);
  if (!t) co_return;
  std::string alpn = (*t)->State().negotiated_protocol;
  httpserver::ServeOptions o;
  o.stream_bodies = true;
  co_await httpserver::Serve(Context(), *t, h, o, alpn);
}

// Reads the HTTP/1.1 upgrade request after the handshake and then runs ServeBulk, the same
// function main gives the XHTTP handler, so both carriers do equal work behind the tunnel.
awaitable<void> ServeWS(ConnPtr c, std::shared_ptr<stdtls::Config> tls) {
  auto t = co_await stdtls::ServerTLS(Context(), c, tls);
  if (!t) co_return;
  auto ex = co_await vmess::Http1Exchange::Read(*t);
  if (!ex) co_return;
  auto ws = co_await vmess::StreamUpgradedWebsocketConn(**ex, **ex);
  if (!ws) co_return;
  co_await zup::bench::ServeBulk(*ws);
}

// An empty handler selects the WebSocket server. Each connection is spawned so that the loop can
// go straight back to accepting; the loop ends when Accept fails, as it does once main closes the
// listener.
awaitable<void> Accept(std::shared_ptr<TCPListener> ln, std::shared_ptr<stdtls::Config> tls, httpserver::Handler h) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    if (h) {
      Spawn(ServeXHTTP(*c, tls, h));
    } else {
      Spawn(ServeWS(*c, tls));
    }
  }
}

std::shared_ptr<TCPListener> Listen() {
  // Port 0 lets the system pick a free port, which main reads back through Addr().
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  return l ? std::shared_ptr<TCPListener>(std::move(*l)) : nullptr;
}

stdtls::Config ClientTLSConfig(std::vector<std::string> alpn) {
  stdtls::Config c;
  c.server_name = "localhost";
  c.insecure_skip_verify = true;  // loopback with a throw-away certificate
  c.min_version = 0x0304;
  c.tls13_cipher_suites = "TLS_AES_128_GCM_SHA256";
  c.next_protos = std::move(alpn);
  return c;
}

// The mode and the protocol list have to fit the server's offer. A client that can't be built is
// reported here and returned as null, which main checks before the first round.
std::unique_ptr<xhttp::Client> NewBenchClient(uint16_t port, std::string mode, std::vector<std::string> alpn) {
  auto cfg = std::make_shared<xhttp::Config>();
  cfg->Host = "localhost";
  cfg->Path = "/x";
  cfg->Mode = std::move(mode);
  cfg->ScMaxEachPostBytes = std::to_string(kPostBytes);
  cfg->ScMinPostsIntervalMs = std::to_string(kPostIntervalMs);
  // Dials the loopback port whatever Host says; the host name matters just for the request and the
  // TLS settings.
  xhttp::DialRawFunc raw = [port](Context ctx) -> awaitable<Result<ConnPtr>> {
    auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  // Built outside the coroutine (GCC 12 cannot take these braced lists inside one).
  auto h2Config = std::make_shared<const stdtls::Config>(ClientTLSConfig({"h2"}));
  auto h1Config = std::make_shared<const stdtls::Config>(ClientTLSConfig({"http/1.1"}));
  // Each config names a single protocol, so the handshake can't settle on another than the one the
  // transport asked for through h2.
  xhttp::WrapTLSFunc wrap = [h2Config, h1Config](Context ctx, ConnPtr c, bool h2) -> awaitable<Result<ConnPtr>> {
    std::shared_ptr<const stdtls::Config> cfg = h1Config;
    if (h2) cfg = h2Config;
    auto t = co_await stdtls::ClientTLS(ctx, c, cfg);
    if (!t) co_return t.error();
    co_return ConnPtr(*t);
  };
  // Everything is captured by value because the client may call the maker after this function has
  // returned.
  auto maker = [raw, wrap, alpn] { return xhttp::NewTransport(raw, wrap, nullptr, alpn, std::chrono::seconds(0)); };
  auto c = xhttp::NewClient(cfg, maker, nullptr, false);
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().Message().c_str());
    return nullptr;
  }
  return std::move(*c);
}

// Returns seconds, not a rate, and 0 when the dial fails; main takes a value of 0 or less as a
// failed round.
awaitable<double> XHTTPRound(xhttp::Client* client) {
  auto c = co_await client->Dial(Context());
  if (!c) {
    std::fprintf(stderr, "xhttp dial: %s\n", c.error().Message().c_str());
    co_return 0;
  }
  double s = co_await zup::bench::BulkSeconds(**c);
  (void)(*c)->Close();
  co_return s;
}

std::shared_ptr<const stdtls::Config> WSClientTLS() {
  // Static, so the rounds share one config that is built on the first call.
  static const auto cfg = std::make_shared<const stdtls::Config>(ClientTLSConfig({"http/1.1"}));
  return cfg;
}

// Opens a new TCP and TLS connection for each round. All of that is finished before BulkSeconds is
// called, so the handshakes don't count in the returned seconds.
awaitable<double> WSRound(uint16_t port) {
  auto raw = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) co_return 0;
  auto t = co_await stdtls::ClientTLS(Context(), *raw, WSClientTLS());
  if (!t) co_return 0;
  vmess::WebsocketConfig cfg;
  cfg.Host = "localhost";
  cfg.Port = std::to_string(port);
  cfg.Path = "/ws";
  auto ws = co_await vmess::StreamWebsocketConn({}, *t, cfg);
  if (!ws) {
    std::fprintf(stderr, "ws: %s\n", ws.error().Message().c_str());
    co_return 0;
  }
  double s = co_await zup::bench::BulkSeconds(**ws);
  (void)(*ws)->Close();
  co_return s;
}

// MB/s of a packet-up upload of kPacketUpload bytes (until the server acknowledged them).
awaitable<double> PacketUpUpload(xhttp::Client* client) {
  auto c = co_await client->Dial(Context());
  if (!c) co_return 0;
  std::vector<uint8_t> buf(zup::bench::kBulkChunk, 0x5a);
  // The clock starts after the dial, so the set-up of the tunnel is left out but the command
  // itself is counted.
  auto start = std::chrono::steady_clock::now();
  if (!co_await zup::bench::BulkCommand(**c, 'U', kPacketUpload)) co_return 0;
  for (uint64_t left = kPacketUpload; left > 0;) {
    const size_t k = std::min<uint64_t>(left, buf.size());
    if (!co_await (*c)->Write(std::span(buf).first(k))) co_return 0;
    left -= k;
  }
  // A finished Write doesn't prove that the server has the data, so the clock runs until its
  // one-byte answer arrives. The buffer is free for reuse by then.
  if (!co_await ReadFull(**c, std::span(buf).first(1))) co_return 0;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*c)->Close();
  co_return double(kPacketUpload) / s / 1e6;
}

}  // namespace

int main() {
  carriers::PeerPKI pki("XHTTP Client Bench Root");
  auto tls = ServerTLSConfig(pki);
  xhttp::Config server;
  server.Path = "/x";
  server.ScMaxEachPostBytes = std::to_string(kPostBytes);
  auto handler = xhttp::NewServerHandler(server, zup::bench::ServeBulk, nullptr);
  if (!handler) {
    std::fprintf(stderr, "handler: %s\n", handler.error().Message().c_str());
    return 1;
  }
  auto h = xhttp::AsHTTPHandler(*handler);
  zup::bench::RatioRounds rounds("xhttp_stream_one_vs_ws");
  double streamUp = 0, packetUp = 0;
  // The lambda captures main's locals by reference, which holds because main waits here until the
  // coroutine has ended.
  RunUntilComplete([&]() -> awaitable<void> {
    auto xl = Listen();
    auto wl = Listen();
    if (!xl || !wl) co_return;
    Spawn(Accept(xl, tls, h));
    Spawn(Accept(wl, tls, nullptr));
    const uint16_t xport = xl->Addr().Port(), wport = wl->Addr().Port();
    auto one = NewBenchClient(xport, "stream-one", {"h2"});
    auto up = NewBenchClient(xport, "stream-up", {"http/1.1"});
    auto packet = NewBenchClient(xport, "packet-up", {"h2"});
    if (!one || !up || !packet) co_return;
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; round++) {
      double x = 0, w = 0;
      // Even rounds run XHTTP first and odd rounds WebSocket first, so a drift in the machine's
      // speed doesn't favour one side.
      if (round % 2 == 0) {
        x = co_await XHTTPRound(one.get());
        w = co_await WSRound(wport);
      } else {
        w = co_await WSRound(wport);
        x = co_await XHTTPRound(one.get());
      }
      if (x <= 0 || w <= 0) {
        std::fprintf(stderr, "round %d failed\n", round + 1);
        co_return;
      }
      // Both values are seconds for the same bytes, so dividing WebSocket's time by XHTTP's gives
      // the ratio of the rates: w = 4 and x = 2 give 2.0, stream-one being twice as fast.
      rounds.Add(w / x, "stream-one h2 %.1f MB/s, websocket %.1f MB/s", zup::bench::BulkMBs(x), zup::bench::BulkMBs(w));
    }
    streamUp = zup::bench::BulkMBs(co_await XHTTPRound(up.get()));
    packetUp = co_await PacketUpUpload(packet.get());
    one->Close();
    up->Close();
    packet->Close();
    (void)xl->Close();
    (void)wl->Close();
  });
  std::printf("xhttp_stream_up_h1_mbs: %.1f\n", streamUp);
  // 1000000 bytes every 0.03 s make a cap of about 33.3 MB/s; an upload at 30 MB/s would print a
  // ratio of 0.90.
  const double cap = double(kPostBytes) / (double(kPostIntervalMs) / 1000.0) / 1e6;
  std::printf("xhttp_packet_up_upload_mbs: %.1f (cap %.1f MB/s, ratio %.2f)\n", packetUp, cap, packetUp / cap);
  rounds.PrintMedian();
  return 0;
}
