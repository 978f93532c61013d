/*
 * Start opens a QUIC listener on the given packet connection and spawns an accept loop, which
 * spawns a coroutine per connection. There the first stream the client opens carries the hello;
 * once that is accepted, a datagram loop starts and each later stream becomes a TCP relay or a UDP
 * session. The session map ties the two together: a stream adds its id, and the datagram loop
 * echoes packets just for ids it finds there. The server must be owned by a shared_ptr, because
 * its coroutines hold it through shared_from_this.
 */
#pragma once
// A Hysteria (version 3) server half for the tests, written from the wire tables: the hello
// checked against one auth text (a refusal carries a message), TCP requests relayed to real
// local TCP servers ("reject.test" is refused), UDP sessions whose packets are echoed back
// from the address they were sent to, reassembled from fragments and fragmented again when
// they do not fit one datagram. It records what it read so tests can check the client's bytes.

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/hysteria/core/protocol.h"
#include "core/engine/transport/hysteria/core/testdialer_test.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::hysteria::testing {

namespace quic = component::quic;
namespace hy = ::engine::transport::hysteria::core;

// Made on first use and shared by the whole process, so every server started here presents the
// same leaf. It is never deleted, so it stays valid for coroutines still running at exit.
inline const zup::interop::dialer::TestCert& ServerLeaf() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "hysteria.test", .dns = {"hysteria.test"}}, nullptr));
  return *c;
}

// The client side's TLS settings for the test server: its name, ALPN "hysteria", TLS 1.3.
inline std::shared_ptr<component::tls::utls::Config> ClientTLS() {
  auto c = std::make_shared<component::tls::utls::Config>();
  c->server_name = "hysteria.test";
  c->insecure_skip_verify = true;  // the tests' throw-away certificate
  c->next_protos = {"hysteria"};
  c->min_version = 0x0304;
  return c;
}

// A TCP echo on loopback.
struct TCPEcho {
  std::unique_ptr<TCPListener> ln;
  uint16_t port = 0;
};

// Port 0 lets the system pick a free port, which is read back into port. The accept loop holds a
// bare pointer, so the result must stay alive until Accept has failed and the loop has ended.
// Returns null if it cannot listen.
inline std::shared_ptr<TCPEcho> StartTCPEcho() {
  auto e = std::make_shared<TCPEcho>();
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!l) return nullptr;
  e->ln = std::move(*l);
  e->port = e->ln->Addr().Port();
  Spawn([](TCPEcho* e) -> awaitable<void> {
    for (;;) {
      auto c = co_await e->ln->Accept();
      if (!c) co_return;
      Spawn([](TCPConnPtr c) -> awaitable<void> {
        std::vector<uint8_t> b(16384);
        for (;;) {
          auto r = co_await c->Read(b);
          // A failed read or write ends this connection alone; the accept loop goes on.
          if (!r) break;
          if (!co_await c->Write(std::span<const uint8_t>(b.data(), *r))) break;
        }
        (void)c->Close();
      }(*c));
    }
  }(e.get()));
  return e;
}

// The two rates are merely announced in the server hello; nothing here paces traffic by them.
// maxStreams limits the streams a client may open, its control stream included.
struct TestServerConfig {
  std::string auth = "abc";
  std::string refusal = "msg";
  uint64_t sendBPS = 1'000'000;
  uint64_t recvBPS = 5'000'000;
  uint64_t maxStreams = 100;
};

class TestServer : public std::enable_shared_from_this<TestServer> {
 public:
  struct ClientHello {
    uint8_t version = 0;
    uint64_t sendBPS = 0, recvBPS = 0;
    std::string auth;
  };
  // What it read, in order.
  std::vector<ClientHello> hellos;
  std::vector<std::vector<uint8_t>> requests;  // the raw request bytes of every stream
  std::vector<quic::ConnectionPtr> conns;
  // Per reassembled UDP packet: the number of datagrams it came in.
  std::vector<size_t> udpFragments;

  // Returns null when the QUIC listener cannot be set up. The datagram frame size must be set for
  // the UDP half, which runs over QUIC datagrams.
  static std::shared_ptr<TestServer> Start(PacketConnPtr pc, TestServerConfig cfg = {}) {
    auto s = std::make_shared<TestServer>();
    s->cfg_ = std::move(cfg);
    s->pc_ = pc;
    quic::ListenerConfig lc;
    lc.conn.max_datagram_frame_size = 1500;
    lc.conn.max_incoming_streams = s->cfg_.maxStreams;
    lc.conn.max_idle_timeout = std::chrono::seconds(30);
    auto l = quic::ListenEarly(pc, component::tls::utls::testing::ServerConfigFor(ServerLeaf(), {"hysteria"}), lc);
    if (!l) return nullptr;
    s->ln_ = *l;
    Spawn(s->acceptLoop());
    return s;
  }
  // The listener goes first, which ends acceptLoop, and the packet connection last, since the
  // listener and the connections run over it.
  void Close() {
    if (ln_) (void)ln_->Close();
    for (auto& c : conns) (void)c->CloseWithError(0, "");
    (void)pc_->Close();
  }

 private:
  awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto c = co_await ln_->Accept(Context());
      if (!c) co_return;
      conns.push_back(*c);
      Spawn(serveConn(*c));
    }
  }

  // Reads eight bytes, most significant first: 00 00 00 00 00 0F 42 40 gives 1,000,000. The caller
  // must have all eight.
  static uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
  }

  // The fixed part of the hello is 19 bytes: version at 0, send rate at 1, receive rate at 9, auth
  // length at 17. Length bytes 00 03 mean that three bytes of auth follow. A stream that ends
  // early leaves nothing recorded.
  awaitable<void> serveConn(quic::ConnectionPtr c) {
    auto self = shared_from_this();
    auto cs = co_await c->AcceptStream(Context());
    if (!cs) co_return;
    uint8_t h[19];
    if (!co_await ReadFull(**cs, h)) co_return;
    ClientHello hello;
    hello.version = h[0];
    hello.sendBPS = Get64(h + 1);
    hello.recvBPS = Get64(h + 9);
    hello.auth.resize(size_t(h[17]) << 8 | h[18]);
    if (!hello.auth.empty() &&
        !co_await ReadFull(**cs, std::span<uint8_t>(reinterpret_cast<uint8_t*>(hello.auth.data()), hello.auth.size())))
      co_return;
    // Recorded before the check, so refused hellos can be inspected too.
    hellos.push_back(hello);
    const bool ok = hello.version == hy::kProtocolVersion && hello.auth == cfg_.auth;
    std::vector<uint8_t> out;
    hy::AppendServerHello(out, {ok, cfg_.sendBPS, cfg_.recvBPS, ok ? "" : cfg_.refusal});
    if (!co_await (*cs)->Write(out)) co_return;
    controls_.push_back(*cs);
    if (!ok) co_return;  // the client closes the connection
    // Started only after an accepted hello, so a refused client gets no echoes.
    Spawn(datagrams(c));
    for (;;) {
      auto s = co_await c->AcceptStream(Context());
      if (!s) co_return;
      Spawn(serveStream(c, *s));
    }
  }

  awaitable<void> serveStream(quic::ConnectionPtr, quic::StreamPtr s) {
    auto self = shared_from_this();
    uint8_t head[3];
    if (!co_await ReadFull(*s, head)) co_return;
    std::string host(size_t(head[1]) << 8 | head[2], '\0');
    if (!host.empty() && !co_await ReadFull(*s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(host.data()), host.size())))
      co_return;
    uint8_t p[2];
    if (!co_await ReadFull(*s, p)) co_return;
    std::vector<uint8_t> raw(head, head + 3);
    raw.insert(raw.end(), host.begin(), host.end());
    raw.insert(raw.end(), p, p + 2);
    requests.push_back(raw);
    const uint16_t port = uint16_t(p[0] << 8 | p[1]);
    std::vector<uint8_t> out;
    if (head[0] == 1) {
      const uint32_t id = ++nextSession_;
      // Entered before the response is written, so a datagram sent as soon as the client learns
      // the id finds its session. Ids start at 1 and are shared by all connections.
      sessions_[id] = true;
      hy::AppendServerResponse(out, {true, id, ""});
      if (!co_await s->Write(out)) co_return;
      uint8_t sink[256];
      // The session lasts as long as the stream can be read; bytes arriving on it are dropped.
      while (co_await s->Read(sink)) {
      }
      sessions_.erase(id);
      (void)s->Close();
      co_return;
    }
    if (host == "reject.test") {
      hy::AppendServerResponse(out, {false, 0, "blocked"});
      (void)co_await s->Write(out);
      (void)s->Close();
      co_return;
    }
    auto ip = IP::Parse(host);
    // Starts as an error so that a host that is no IP literal takes the same refusal path as a
    // failed dial.
    Result<TCPConnPtr> t = NewError("not an IP");
    if (ip) t = co_await DialTCP(Context(), AddrPort(*ip, port));
    if (!t) {
      hy::AppendServerResponse(out, {false, 0, t.error().Message()});
      (void)co_await s->Write(out);
      (void)s->Close();
      co_return;
    }
    hy::AppendServerResponse(out, {true, 0, ""});
    if (!co_await s->Write(out)) co_return;
    co_await common::net::Relay(s, *t);
  }

  // Echoes every whole packet of a known session back from where it was sent.
  awaitable<void> datagrams(quic::ConnectionPtr c) {
    auto self = shared_from_this();
    hy::defragger d;
    size_t pieces = 0;
    uint16_t collecting = 0;
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto r = co_await c->ReceiveDatagram(Context());
      if (!r) co_return;
      hy::heldMessage h;
      h.storage = std::move(*r);
      // Unpacked from h.storage, not from the received buffer, which has just been moved away;
      // message and storage then go to the defragger together.
      auto m = hy::Unpack(h.storage);
      if (!m) continue;
      h.msg = std::move(*m);
      if (h.msg.FragCount > 1) {
        // A new MsgID restarts the count. Three fragments with MsgID 7 count 1, 2, 3, and 3 is
        // recorded when the packet is whole.
        if (h.msg.MsgID != collecting) pieces = 0;
        collecting = h.msg.MsgID;
        pieces++;
      } else {
        pieces = 1;
      }
      auto whole = d.Feed(std::move(h));
      if (!whole) continue;
      udpFragments.push_back(pieces);
      pieces = 0;
      // Checked after recording, so a packet for an unknown session still appears in udpFragments
      // but is not echoed.
      if (!sessions_.count(whole->msg.SessionID)) continue;
      hy::udpMessage back = whole->msg;
      back.MsgID = 0;
      auto n = hy::Pack(back, buf);
      if (!n) continue;
      auto sent = c->SendDatagram(std::span<const uint8_t>(buf.data(), *n));
      if (sent) continue;
      const auto* tl = As<quic::DatagramTooLargeError>(sent.error());
      if (!tl) continue;
      // The high bit keeps the id of a fragmented echo from ever being 0, the value used for the
      // unfragmented try above. The first one is 0x8001.
      back.MsgID = uint16_t(++msgIDs_ | 0x8000);
      // The failed send reports how much fits in a datagram, and the fragments are cut to that
      // size.
      auto frags = hy::fragUDPMessage(back, tl->max_payload);
      if (!frags) continue;
      for (const auto& f : *frags) {
        auto fn = hy::Pack(f, buf);
        if (fn) (void)c->SendDatagram(std::span<const uint8_t>(buf.data(), *fn));
      }
    }
  }

  TestServerConfig cfg_;
  PacketConnPtr pc_;
  quic::ListenerPtr ln_;
  std::vector<quic::StreamPtr> controls_;
  // Only the keys matter; the value is always true.
  std::map<uint32_t, bool> sessions_;
  uint32_t nextSession_ = 0;
  uint16_t msgIDs_ = 0;
};

}  // namespace engine::transport::hysteria::testing
