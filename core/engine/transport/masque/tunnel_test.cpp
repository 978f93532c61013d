// The MASQUE client against a server half written here on the engine's QUIC listener: it
// checks the bytes our side sends (the control stream's SETTINGS, the extended CONNECT head,
// the route capsule, the HTTP datagrams) against vectors written from RFC 9297, RFC 9484
// and RFC 9114, and answers as the test asks. Both ends authenticate by pinned ECDSA keys.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/http3/frames.h"
#include "core/engine/transport/masque/l4.h"
#include "core/engine/transport/masque/tls.h"
#include "core/engine/transport/masque/tunnel.h"
#include "core/engine/transport/masque/test_server.h"

namespace engine::transport::masque {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using namespace testpeer;

// Runs one tunnel from dial to close, then compares what the server recorded in seen with the
// expected bytes.
TEST(MasqueTunnel, IPTunnelOverHTTP3CarriesPacketsAsContextZeroDatagrams) {
  Seen seen;
  auto s = StartServer(ServerKey(), {}, &seen);
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto qc = co_await DialServer(s, ServerKey());
    if (!qc) {
      ADD_FAILURE() << qc.error().Message();
      co_return;
    }
    // Only the context is kept from the pair, so it ends by its timeout. That is shorter than
    // RunFor's 120 seconds, so a stalled dial shows up as a tunnel error first.
    auto t = co_await ConnectTunnel(WithTimeout(Context(), 60s).first, *qc, "https://masque.test/tunnel");
    if (!t) {
      ADD_FAILURE() << t.error().Message();
      co_return;
    }
    Bytes icmp;
    // TTL 1 is refused and the write still succeeds; TTL 64 leaves as 63.
    Bytes dead = V4Packet(60, 1);
    EXPECT_TRUE(co_await t->ip->WritePacket(dead, icmp));
    EXPECT_TRUE(icmp.empty());
    Bytes p = V4Packet(100, 64);
    EXPECT_TRUE(co_await t->ip->WritePacket(p, icmp));
    Bytes got(2048);
    auto n = co_await t->ip->ReadPacket(got);
    EXPECT_TRUE(n);
    if (n) {
      got.resize(*n);
      EXPECT_EQ(got.size(), 100u);
      if (got.size() > 16) {
        // Byte 8 is the TTL: 64 was lowered once on the way out and is not lowered again on the
        // way in.
        EXPECT_EQ(got[8], 63);
      }
      // Bytes 12 to 15 hold the source address of an IPv4 header.
      EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 16), Bytes({10, 0, 0, 1}));
    }
    // A packet above what one datagram holds is answered with an ICMP too-big for 1280.
    Bytes big = V4Packet(1500, 64);
    EXPECT_TRUE(co_await t->ip->WritePacket(big, icmp));
    // 576 bytes are a 20-byte IP header, 8 bytes of ICMP header and 548 bytes of the refused
    // packet.
    EXPECT_EQ(icmp.size(), 576u);
    if (icmp.size() > 27) {
      // The ICMP message starts at byte 20: type 3, code 4 is "fragmentation needed", and its
      // next-hop MTU lies at bytes 26 and 27, 0x05 0x00 for 1280.
      EXPECT_EQ(icmp[20], 3);
      EXPECT_EQ(icmp[21], 4);
      EXPECT_EQ(icmp[26] << 8 | icmp[27], 1280);
    }
    t->Close();
    // A fresh packet is used because WritePacket changes its argument in place, so p no longer has
    // TTL 64.
    Bytes after = V4Packet(100, 64);
    auto w = co_await t->ip->WritePacket(after, icmp);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().Message(), "use of closed network connection");
    }
  }));
  // Our control stream: type 0, SETTINGS with QPACK's two entries, then 0x33 = 1 and
  // 0x276 = 1 (two-byte varint 0x42 0x76).
  EXPECT_EQ(seen.control, Bytes({0x00, 0x04, 0x09, 0x01, 0x00, 0x07, 0x00, 0x33, 0x01, 0x42, 0x76, 0x01}));
  std::map<std::string, std::string> head;
  // A name sent twice would keep its last value only.
  for (const auto& f : seen.head) head[f.name] = f.value;
  EXPECT_EQ(head[":method"], "CONNECT");
  EXPECT_EQ(head[":protocol"], "cf-connect-ip");
  EXPECT_EQ(head[":scheme"], "https");
  EXPECT_EQ(head[":authority"], "masque.test");
  EXPECT_EQ(head[":path"], "/tunnel");
  EXPECT_EQ(head["capsule-protocol"], "?1");
  // Must come before the lookup below, since operator[] would insert an empty value and hide a
  // missing header.
  EXPECT_TRUE(head.count("user-agent"));
  EXPECT_EQ(head["user-agent"], "");
  EXPECT_EQ(seen.capsules, FullRouteAdvertisement());
  // One datagram went (the TTL-1 packet did not): quarter stream id 0, context 0, TTL 63
  // with the checksum made again.
  ASSERT_EQ(seen.datagrams.size(), 1u);
  const Bytes& d = seen.datagrams[0];
  // One byte of quarter stream id, one of context id and the 100-byte packet. The assertion also
  // guards the indexing that follows.
  ASSERT_EQ(d.size(), 102u);
  EXPECT_EQ(d[0], 0x00);
  EXPECT_EQ(d[1], 0x00);
  Bytes want = V4Packet(100, 63);
  EXPECT_EQ(Bytes(d.begin() + 2, d.end()), want);
  EXPECT_TRUE(seen.client_cert);
  (void)s.ln->Close();
  (void)s.udp->Close();
}

// Each row changes one thing about the server or the pinned key and names the exact step that must
// fail: the QUIC handshake or ConnectTunnel.
TEST(MasqueTunnel, TunnelRefusals) {
  const auto other = NewKey("EC");
  const auto rsa = NewKey("RSA");
  struct Case {
    const char* name;
    std::shared_ptr<EVP_PKEY> server_key, pinned;
    bool insecure;
    Behaviour b;
    const char* err;  // nullptr: opens
    bool dial_fails;  // the error comes from the handshake (contains err)
  } cases[] = {
      {"status 201", ServerKey(), ServerKey(), false, {.status = 201}, "failed to dial connect-ip: 201 Created", false},
      {"status 403", ServerKey(), ServerKey(), false, {.status = 403},
       "failed to dial connect-ip: connect-ip: server responded with 403", false},
      {"no datagram setting", ServerKey(), ServerKey(), false, {.datagram_setting = false},
       "failed to dial connect-ip: connect-ip: server didn't enable datagrams", false},
      {"login refused", ServerKey(), ServerKey(), false, {.refuse_login = true}, ErrLoginFailed.Message().c_str(), false},
      {"other ECDSA key", other, ServerKey(), false, {},
       "remote endpoint has a different public key than what we trust", true},
      {"RSA key", rsa, ServerKey(), false, {}, "x509: cannot verify signature: algorithm unimplemented", true},
      {"other key, insecure", other, ServerKey(), true, {}, nullptr, false},
  };
  // Every row gets its own server and record, so a closed connection cannot leak into the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto s = StartServer(c.server_key, c.b, &seen);
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      auto qc = co_await DialServer(s, c.pinned, c.insecure);
      if (c.dial_fails) {
        EXPECT_FALSE(qc);
        // Handshake errors are searched for the text, while the tunnel's errors further down must
        // match in full.
        if (!qc) {
      EXPECT_NE(qc.error().Message().find(c.err), std::string::npos) << qc.error().Message();
    }
        co_return;
      }
      if (!qc) {
        ADD_FAILURE() << qc.error().Message();
        co_return;
      }
      auto t = co_await ConnectTunnel(WithTimeout(Context(), 60s).first, *qc, "https://masque.test/");
      // The one row without an error pairs a foreign key with insecure. The same key without
      // insecure fails in the handshake, so the flag alone makes the difference.
      if (!c.err) {
        EXPECT_TRUE(t) << (t ? "" : t.error().Message());
        if (t) t->Close();
        co_return;
      }
      EXPECT_FALSE(t);
      if (!t) {
      EXPECT_EQ(t.error().Message(), c.err);
    }
      // The connection is closed whatever failed.
      co_await (*qc)->Done();
      // The wait above matters: the reason is read once the connection is done, and an unset one
      // would convert to false.
      EXPECT_TRUE((*qc)->CloseReason());
    }));
    (void)s.ln->Close();
    (void)s.udp->Close();
  }
}

// Follows one client through sharing, closing, dialling again and the end of its own context, with
// dials counting the real connections.
TEST(MasqueTunnel, L4StreamsShareOneConnectionAndRedialAfterClose) {
  Seen seen;
  auto s = StartServer(ServerKey(), {.l4 = true}, &seen);
  // This context is the client's lifetime, apart from the 60-second context that each DialContext
  // call gets.
  auto [run_ctx, run_cancel] = WithCancel(Context::Background());
  int dials = 0;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto client = std::make_shared<L4Client>(
        [&](Context) -> awaitable<Result<quic::ConnectionPtr>> {
          // Counted on entry, so a failed attempt would show in the total too.
          dials++;
          co_return co_await DialServer(s, ServerKey());
        },
        run_ctx);
    // The first stream is closed before the second opens, so a count of 1 also shows that the
    // connection outlives its streams.
    for (int i = 0; i < 2; i++) {
      auto c = co_await client->DialContext(WithTimeout(Context(), 60s).first, "tcp", "10.0.0.1:80");
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        co_return;
      }
      // The messages are "hi0" and "hi1", so an echo from the wrong round would be noticed.
      Bytes msg = {'h', 'i', uint8_t('0' + i)};
      EXPECT_TRUE(co_await (*c)->Write(msg));
      Bytes got(16);
      auto n = co_await (*c)->Read(got);
      EXPECT_TRUE(n);
      if (n) {
      EXPECT_EQ(Bytes(got.begin(), got.begin() + *n), msg);
    }
      (void)(*c)->Close();
    }
    EXPECT_EQ(dials, 1);
    std::map<std::string, std::string> head;
    for (const auto& f : seen.head) head[f.name] = f.value;
    EXPECT_EQ(head[":method"], "CONNECT");
    EXPECT_EQ(head[":authority"], "10.0.0.1:80");
    // Unlike the IP tunnel's extended CONNECT, this one names its target by authority alone.
    EXPECT_FALSE(head.count(":scheme"));
    EXPECT_FALSE(head.count(":path"));
    EXPECT_FALSE(head.count(":protocol"));
    // Fetched before Close, because Current is empty afterwards and the old connection's close
    // reason is still to be checked.
    auto first = client->Current();
    co_await client->Close();
    EXPECT_FALSE(client->Current());
    co_await first->QuicConn()->Done();
    auto* app = As<quic::ApplicationError>(first->QuicConn()->CloseReason());
    EXPECT_TRUE(app && app->code == 0 && app->reason == "client closed");
    // Close drops the connection but not the client: the next call dials again, which brings the
    // count to 2.
    auto again = co_await client->DialContext(WithTimeout(Context(), 60s).first, "tcp", "10.0.0.1:80");
    EXPECT_TRUE(again);
    EXPECT_EQ(dials, 2);
    // Once the client's life ended nothing is dialled.
    co_await client->Close();
    // Comes after a second Close, so there is no live connection to reuse and the call below would
    // have to dial.
    run_cancel();
    auto late = co_await client->DialContext(WithTimeout(Context(), 60s).first, "tcp", "10.0.0.1:80");
    EXPECT_FALSE(late);
    // Still 2: the late call failed without reaching the dial function.
    EXPECT_EQ(dials, 2);
  }));
  (void)s.ln->Close();
  (void)s.udp->Close();
}

}  // namespace
}  // namespace engine::transport::masque
