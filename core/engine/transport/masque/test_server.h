#pragma once
// A MASQUE server half for tests, on the engine's QUIC listener with pinned ECDSA keys both
// ways: it records what the client sent (its control stream, the request head, the capsules
// and datagrams of the tunnel) and answers as the test asks. By default a tunnel's datagrams
// come back as replies after three that the client must drop; a test may route them instead.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/http3/frames.h"
#include "core/engine/transport/masque/tls.h"
#include "core/engine/transport/masque/wire.h"

namespace engine::transport::masque::testpeer {

using namespace std::chrono_literals;
namespace quic = component::quic;
using Bytes = std::vector<uint8_t>;

inline std::shared_ptr<EVP_PKEY> NewKey(const char* type) {
  EVP_PKEY* k = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

inline stdtls::PrivateKey Wrap(const std::shared_ptr<EVP_PKEY>& k) {
  EVP_PKEY_up_ref(k.get());
  return stdtls::PrivateKey::Adopt(k.get());
}

inline const std::shared_ptr<EVP_PKEY>& ServerKey() {
  static const auto* k = new std::shared_ptr<EVP_PKEY>(NewKey("EC"));
  return *k;
}
inline const std::shared_ptr<EVP_PKEY>& ClientKey() {
  static const auto* k = new std::shared_ptr<EVP_PKEY>(NewKey("EC"));
  return *k;
}

// A key as the outbound's options carry it: base64 of its DER (the private key's own form, the
// public key's PKIX form).
inline std::string KeyB64(EVP_PKEY* k, bool priv) {
  unsigned char* p = nullptr;
  const int n = priv ? i2d_PrivateKey(k, &p) : i2d_PUBKEY(k, &p);
  std::vector<uint8_t> der(p, p + std::max(n, 0));
  OPENSSL_free(p);
  return common::encoding::base64::StdEncoding.EncodeToString(der);
}

inline quic::Config QuicConfig() {
  quic::Config c;
  c.max_datagram_frame_size = 65535;
  c.handshake_idle_timeout = 60s;
  c.initial_packet_size = 1242;
  return c;
}

// What the server half does with a connection.
struct Behaviour {
  int status = 200;
  bool datagram_setting = true;
  bool refuse_login = false;  // CRYPTO_ERROR 0x131 as a server refusing the certificate
  bool l4 = false;            // echo CONNECT streams instead of the IP tunnel
  bool hold = false;          // never answer the request
  // L4: this many bytes on each CONNECT stream after the head, then FIN (0: echo instead).
  size_t l4_send = 0;
  // No HTTP/3: each stream the client opens gets this many bytes after its first byte.
  size_t raw_send = 0;
  // The tunnel's datagrams go here instead of the default replies (the connection and the
  // request's stream id).
  std::function<void(quic::ConnectionPtr, uint64_t)> route;
};

// What it saw.
struct Seen {
  Bytes control;  // the client's control stream as it came
  std::vector<http3::Field> head;
  Bytes capsules;
  std::vector<Bytes> datagrams;
  bool client_cert = false;
  int connections = 0;
  std::vector<quic::ConnectionPtr> conns;
};

inline Bytes SettingsFrame(const std::vector<http3::Setting>& s) {
  Bytes b = {uint8_t(http3::stream_type::kControl)};
  http3::AppendSettingsFrame(b, s);
  return b;
}

inline awaitable<Result<Bytes>> ReadSome(const quic::StreamPtr& st) {
  Bytes buf(16384);
  auto n = co_await st->Read(buf);
  if (!n) co_return n.error();
  buf.resize(*n);
  co_return buf;
}

// One request stream: its head, then (IP tunnel) the capsules and datagrams, or (L4) an
// echo of the stream.
// n bytes on st (in DATA frames when framed), then FIN.
inline awaitable<void> SendBytes(quic::StreamPtr st, size_t n, bool framed) {
  Bytes chunk(64 * 1024, 0x5a);
  Bytes head;
  while (n) {
    const size_t k = std::min(n, chunk.size());
    if (framed) {
      head.clear();
      http3::AppendFrameHeader(head, http3::frame::kData, k);
      if (!co_await st->Write(head)) co_return;
    }
    if (!co_await st->Write(std::span<const uint8_t>(chunk.data(), k))) co_return;
    n -= k;
  }
  (void)st->CloseWrite();
}

inline awaitable<void> ServeRequest(quic::ConnectionPtr c, quic::StreamPtr st, Behaviour b, Seen* seen) {
  http3::FrameReader reader(http3::FrameReader::kResponse);
  http3::QpackDecoder dec;
  http3::QpackEncoder enc;
  bool answered = false;
  for (;;) {
    auto r = co_await ReadSome(st);
    if (!r) co_return;
    std::span<const uint8_t> in(*r);
    while (!in.empty()) {
      auto ev = reader.Next(in);
      if (!ev) co_return;
      if (ev->type == http3::FrameReader::Event::kHeaders && !answered) {
        auto f = dec.Decode(int64_t(st->StreamID()), ev->payload);
        if (f) seen->head = *f;
        if (b.hold) co_return;
        auto section = enc.Encode(int64_t(st->StreamID()), {{{":status", std::to_string(b.status)}}});
        Bytes out;
        http3::AppendFrameHeader(out, http3::frame::kHeaders, section->size());
        out.insert(out.end(), section->begin(), section->end());
        (void)co_await st->Write(out);
        answered = true;
        if (b.l4 && b.l4_send) {
          co_await SendBytes(st, b.l4_send, true);
          co_return;
        }
        if (!b.l4 && b.route) {
          b.route(c, st->StreamID());
        } else if (!b.l4) {
          // The tunnel: every datagram of the request's quarter stream id comes back as a
          // reply from the packet's destination, after one of another context, one of
          // another stream and a malformed packet that the client must drop.
          Spawn([](quic::ConnectionPtr c, uint64_t sid, Seen* seen) -> awaitable<void> {
            for (;;) {
              auto d = co_await c->ReceiveDatagram(Context::Background());
              if (!d) co_return;
              seen->datagrams.push_back(*d);
              Bytes reply = *d;
              if (reply.size() >= 22 && (reply[2] >> 4) == 4) {
                std::swap_ranges(reply.begin() + 14, reply.begin() + 18, reply.begin() + 18);
              }
              Bytes other_ctx = reply, other_stream = reply, bad = {uint8_t(sid / 4), 0x00, 0x45, 0x00};
              other_ctx[1] = 0x02;
              other_stream[0] = uint8_t(sid / 4 + 1);
              (void)c->SendDatagram(other_ctx);
              (void)c->SendDatagram(other_stream);
              (void)c->SendDatagram(bad);
              (void)c->SendDatagram(reply);
            }
          }(c, st->StreamID(), seen));
        }
      } else if (ev->type == http3::FrameReader::Event::kData) {
        if (b.l4) {
          Bytes out;
          http3::AppendFrameHeader(out, http3::frame::kData, ev->payload.size());
          out.insert(out.end(), ev->payload.begin(), ev->payload.end());
          (void)co_await st->Write(out);
        } else {
          seen->capsules.insert(seen->capsules.end(), ev->payload.begin(), ev->payload.end());
        }
      }
    }
  }
}

inline awaitable<void> ServeConn(quic::ConnectionPtr c, Behaviour b, Seen* seen) {
  seen->client_cert = !c->TLSState().peer_certificates.empty();
  seen->connections++;
  seen->conns.push_back(c);
  if (b.raw_send) {
    for (;;) {
      auto st = co_await c->AcceptStream(Context::Background());
      if (!st) co_return;
      Spawn([](quic::StreamPtr st, size_t n) -> awaitable<void> {
        uint8_t one[1];
        if (co_await st->Read(one)) co_await SendBytes(st, n, false);
      }(*st, b.raw_send));
    }
  }
  if (b.refuse_login) {
    (void)c->CloseWithTransportError(quic::code::kCryptoError + 49, "tls: access denied");
    co_return;
  }
  auto ctl = c->OpenUniStream();
  if (!ctl) co_return;
  std::vector<http3::Setting> s = {{http3::setting::kQpackMaxTableCapacity, 0}};
  if (b.datagram_setting) s.push_back({h3setting::kH3Datagram, 1});
  const Bytes frame = SettingsFrame(s);
  (void)co_await (*ctl)->Write(frame);
  Spawn([](quic::ConnectionPtr c, Seen* seen) -> awaitable<void> {
    for (;;) {
      auto u = co_await c->AcceptUniStream(Context::Background());
      if (!u) co_return;
      auto r = co_await ReadSome(*u);
      if (r && !r->empty() && (*r)[0] == 0x00 && seen->control.empty()) seen->control = *r;
    }
  }(c, seen));
  for (;;) {
    auto st = co_await c->AcceptStream(Context::Background());
    if (!st) co_return;
    Spawn(ServeRequest(c, *st, b, seen));
  }
}

struct Server {
  PacketConnPtr udp;
  quic::ListenerPtr ln;
  NetAddr addr;
};

inline Server StartServer(std::shared_ptr<EVP_PKEY> key, Behaviour b, Seen* seen) {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto tls = utls::testing::ServerConfigForKey(std::move(key), {"h3"});
  tls->client_auth = stdtls::ClientAuthType::RequireAnyClientCert;
  quic::ListenerConfig lc;
  lc.conn = QuicConfig();
  auto ln = quic::ListenEarly(*u, tls, lc);
  Server s{*u, *ln, (*u)->LocalAddr()};
  Spawn([](quic::ListenerPtr ln, Behaviour b, Seen* seen) -> awaitable<void> {
    for (;;) {
      auto c = co_await ln->Accept(Context::Background());
      if (!c) co_return;
      Spawn(ServeConn(*c, b, seen));
    }
  }(s.ln, b, seen));
  return s;
}

inline awaitable<Result<quic::ConnectionPtr>> DialServer(const Server& s, std::shared_ptr<EVP_PKEY> pinned, bool insecure = false) {
  auto tls = PrepareTlsConfig(Wrap(ClientKey()), Wrap(pinned), "masque.test", insecure);
  if (!tls) co_return tls.error();
  auto pc = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto cfg = QuicConfig();
  cfg.connection_id_length = 20;
  co_return co_await quic::Dial(WithTimeout(Context(), 60s).first, *pc, s.addr, *tls, cfg, std::nullopt, true);
}

// An IPv4 UDP packet 10.0.0.2 -> 10.0.0.1 with the given TTL and total size.
inline Bytes V4Packet(size_t size, uint8_t ttl) {
  Bytes p(size, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = ttl;
  p[9] = 17;
  const uint8_t src[] = {10, 0, 0, 2}, dst[] = {10, 0, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  const uint16_t c = IPv4HeaderChecksum(std::span(p).first(20));
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  return p;
}

}  // namespace engine::transport::masque::testpeer
