// The HTTP/2 form of the CONNECT-IP tunnel against the engine's HTTP/2 server over TLS with
// pinned ECDSA keys both ways: the plain CONNECT head with the provider's headers in lower
// case, the authority with ":443", DATAGRAM capsules byte for byte in the request body
// (TTL lowered, checksum made again, refused packets not sent), capsules of other types
// skipped in the response body, status 201 refused, and writes after Close.

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/transport/masque/test_server.h"
#include "core/engine/transport/masque/tunnel.h"

namespace engine::transport::masque {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;
namespace httpserver = component::httpserver;

struct H2Seen {
  std::string method, target, host;
  httpserver::HeaderList header;
  Bytes body;  // the request body as it came
};

// Serves one TLS connection at a time; a tunnel's DATAGRAM capsules come back as replies
// from the packet's destination, each after a capsule of type 2.
struct H2Server {
  std::unique_ptr<TCPListener> ln;
  AddrPort addr;

  // refuse: an alert that ends every handshake once the client's certificate came (0: none).
  void Start(int status, H2Seen* seen, uint8_t refuse = 0) {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    ln = std::move(*l);
    addr = ln->Addr().AddrPortValue();
    auto tls = utls::testing::ServerConfigForKey(ServerKey(), {"h2"});
    tls->client_auth = stdtls::ClientAuthType::RequireAnyClientCert;
    if (refuse) {
      tls->verify_client_chain = [refuse](const std::vector<stdtls::Cert>&) -> Result<void> {
        return utls::AlertErr(refuse, "tls: certificate not enrolled");
      };
    }
    Spawn([](TCPListener* ln, std::shared_ptr<utls::ServerConfig> tls, int status, H2Seen* seen) -> awaitable<void> {
      for (;;) {
        auto raw = co_await ln->Accept();
        if (!raw) co_return;
        auto tc = utls::NewServerConn(*raw, tls);
        if (!co_await tc->Handshake(Context())) continue;
        httpserver::ServeOptions opts;
        opts.stream_bodies = true;
        httpserver::Handler h = [status, seen](httpserver::Request& req, httpserver::ResponseWriter& w) -> awaitable<void> {
          seen->method = req.method;
          seen->target = req.target;
          seen->host = req.host;
          seen->header = req.header;
          w.WriteHeader(status);
          if (!co_await w.Flush() || status != 200) co_return;
          CapsuleReader reader;
          Bytes buf(16384);
          for (;;) {
            auto n = co_await req.stream->Read(buf);
            if (!n) co_return;
            seen->body.insert(seen->body.end(), buf.begin(), buf.begin() + *n);
            std::span<const uint8_t> in(buf.data(), *n);
            while (!in.empty()) {
              auto c = reader.Next(in);
              if (!c) co_return;
              if (!*c || (*c)->size() < 20) continue;
              Bytes reply((*c)->begin(), (*c)->end());
              std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
              Bytes out = {capsule::kAddressRequest, 0x02, 0xaa, 0xbb};
              AppendCapsule(out, capsule::kDatagram, reply);
              w.Write(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
              if (!co_await w.Flush()) co_return;
            }
          }
        };
        Spawn(httpserver::ServeH2(Context(), tc, h, opts));
      }
    }(ln.get(), tls, status, seen));
  }
};

H2DialFunc Dialer(AddrPort addr) {
  return [addr](Context ctx) -> awaitable<Result<ConnPtr>> {
    auto tls = PrepareTlsConfig(Wrap(ClientKey()), Wrap(ServerKey()), "masque.test", false);
    if (!tls) co_return tls.error();
    (*tls)->next_protos = {"h2"};
    auto raw = co_await DialTCP(ctx, addr);
    if (!raw) co_return raw.error();
    auto c = utls::NewConn(*raw, *tls, std::nullopt);
    if (auto h = co_await c->Handshake(ctx); !h) co_return h.error();
    co_return std::static_pointer_cast<Conn>(c);
  };
}

TEST(MasqueTunnelH2, CapsulesInBothBodies) {
  H2Seen seen;
  H2Server server;
  server.Start(200, &seen);
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context(), 60s);
    auto dial = Dialer(server.addr);
    const std::string uri = "https://masque.test/tunnel";
    auto t = co_await ConnectTunnelH2(ctx, std::move(dial), uri);
    if (!t) {
      ADD_FAILURE() << t.error().Message();
      co_return;
    }
    Bytes icmp;
    Bytes dead = V4Packet(60, 1);
    EXPECT_TRUE(co_await t->ip->WritePacket(dead, icmp));
    Bytes p = V4Packet(100, 64);
    EXPECT_TRUE(co_await t->ip->WritePacket(p, icmp));
    EXPECT_TRUE(icmp.empty());
    Bytes got(2048);
    auto n = co_await t->ip->ReadPacket(got);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(*n, 100u);
      EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 16), Bytes({10, 0, 0, 1}));
    }
    (void)t->ip->Close();
    Bytes after = V4Packet(100, 64);
    auto w = co_await t->ip->WritePacket(after, icmp);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().Message(), "use of closed network connection");
    }
    t->Close();
  }));
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.host, "masque.test:443");
  EXPECT_EQ(httpserver::HeaderValue(seen.header, "cf-connect-proto"), "cf-connect-ip");
  EXPECT_EQ(httpserver::HeaderValue(seen.header, "pq-enabled"), "false");
  EXPECT_TRUE(httpserver::HeaderPresent(seen.header, "user-agent"));
  EXPECT_FALSE(httpserver::HeaderPresent(seen.header, "capsule-protocol"));
  // One capsule went: type 0, length 100 as 0x40 0x64, the packet with TTL 63.
  Bytes want = {0x00, 0x40, 0x64};
  const Bytes packet = V4Packet(100, 63);
  want.insert(want.end(), packet.begin(), packet.end());
  EXPECT_EQ(seen.body, want);
  (void)server.ln->Close();
}

TEST(MasqueTunnelH2, OnlyStatus200OpensTheTunnel) {
  H2Seen seen;
  H2Server server;
  server.Start(201, &seen);
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context(), 60s);
    auto dial = Dialer(server.addr);
    const std::string uri = "https://masque.test:8443/";
    auto t = co_await ConnectTunnelH2(ctx, std::move(dial), uri);
    EXPECT_FALSE(t);
    if (!t) {
      EXPECT_EQ(t.error().Message(), "failed to dial connect-ip: 201 Created");
    }
  }));
  EXPECT_EQ(seen.host, "masque.test:8443");
  (void)server.ln->Close();
}

// A server that refuses our certificate with access_denied is a failed login, known from the
// alert; any other refusal keeps its own error.
TEST(MasqueTunnelH2, RefusedCertificate) {
  struct Case {
    uint8_t alert;
    bool login_failed;
  } cases[] = {{utls::alert::kAccessDenied, true}, {utls::alert::kBadCertificate, false}};
  for (const auto& c : cases) {
    H2Seen seen;
    H2Server server;
    server.Start(200, &seen, c.alert);
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      auto [ctx, cancel] = WithTimeout(Context(), 60s);
      auto t = co_await ConnectTunnelH2(ctx, Dialer(server.addr), "https://masque.test/");
      EXPECT_FALSE(t) << int(c.alert);
      if (t) co_return;
      if (c.login_failed) {
        EXPECT_EQ(t.error().Message(), ErrLoginFailed.Message());
      } else {
        EXPECT_NE(t.error().Message(), ErrLoginFailed.Message());
        EXPECT_NE(t.error().Message().find("bad certificate"), std::string::npos) << t.error().Message();
      }
    })) << int(c.alert);
    EXPECT_TRUE(seen.method.empty()) << "a refused client reached the handler";
    (void)server.ln->Close();
  }
}

}  // namespace
}  // namespace engine::transport::masque
