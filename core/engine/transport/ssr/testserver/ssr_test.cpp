// Every plug-in under every protocol, over the stream ciphers and none, against the server
// half; and the faults a split or forged answer must not hide.
#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/ssr/testserver/testserver.h"

namespace engine::transport::ssr::testserver {
namespace {

using namespace std::chrono_literals;

// The i * 31 part repeats every 256 bytes, and i >> 9 shifts the values by one every 512, so a
// lost or repeated 512-byte block changes the bytes. With seed 7, byte 0 is 7, byte 1 is 38 and
// byte 512 is 8.
Buf Pattern(size_t n, uint8_t seed) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed + (i >> 9));
  return b;
}

// One address type byte, four address bytes and a big-endian port. Echo and Send read exactly
// these seven bytes before anything else, so a longer address form would need their buffers
// changed too.
const Buf kTarget = {0x01, 127, 0, 0, 1, 0x1f, 0x90};  // 127.0.0.1:8080

// The client stack the adapter builds: plug-in, cipher, protocol.
struct Client {
  ConnPtr conn;
  obfs::ObfsPtr o;
  protocol::ProtocolPtr p;
};

// Wraps raw from the wire upwards, in the same order as Serve: plug-in, then cipher, then
// protocol. A failure to pick any of them comes back as the error, before a byte is written.
Result<Client> Build(ConnPtr raw, const Config& cfg) {
  Buf key;
  shadowsocks::core::CipherPtr cipher;
  int ivSize = 0;
  // With "dummy" there is no cipher layer, so the key comes straight from the password, by the
  // same 16-byte derivation Serve uses, and the IV stays empty with size 0.
  if (cfg.cipher == "dummy") {
    key = shadowsocks::core::Kdf(cfg.password, 16);
  } else {
    auto c = shadowsocks::core::PickCipher(cfg.cipher, {}, cfg.password);
    if (!c) return c.error();
    cipher = *c;
    auto* sc = dynamic_cast<const shadowsocks::core::StreamCipher*>(c->get());
    key = sc->Key;
    ivSize = int(sc->cipher->IVSize());
  }
  auto o = obfs::PickObfs(cfg.obfs, {"example.com", 8388, key, ivSize, cfg.obfsParam});
  if (!o) return o.error();
  // The overhead reported by the plug-in goes into the protocol's settings, so the plug-in has to
  // be picked first.
  protocol::Base pb{key, o->overhead, cfg.protocolParam};
  auto p = protocol::PickProtocol(cfg.protocol, pb);
  if (!p) return p.error();
  ConnPtr c = o->obfs->StreamConn(raw);
  Buf iv;
  if (cipher) {
    c = cipher->StreamConn(c);
    // The write IV is fetched before the protocol layer exists, because the protocol's
    // authentication is keyed with it. The server half reads the same bytes as its read IV and
    // checks the MACs with them.
    auto w = std::dynamic_pointer_cast<shadowsocks::shadowstream::Conn>(c)->ObtainWriteIV();
    if (!w) return w.error();
    iv.assign(w->begin(), w->end());
  }
  c = (*p)->StreamConn(c, iv);
  return Client{c, o->obfs, *p};
}

// The server half echoes every byte after the target address.
awaitable<void> Echo(ConnPtr raw, Config cfg, std::shared_ptr<Error> err, std::function<void(Layer&)> edit = nullptr) {
  // With a real cipher, Serve already waits for the client's IV, and so for the plug-in's
  // handshake. If it fails, raw is closed so that the client's pending read ends instead of
  // waiting.
  auto s = co_await Serve(raw, cfg, edit);
  if (!s) {
    *err = s.error();
    (void)raw->Close();
    co_return;
  }
  Buf target(7);
  if (auto r = co_await ReadFull(*s->conn, target); !r) {
    *err = r.error();
    (void)raw->Close();
    co_return;
  }
  // A wrong target is only recorded and the echo goes on; the test sees it when it checks err at
  // the end.
  if (target != kTarget) *err = Fail("wrong target");
  uint8_t b[20000];
  // Any read or write error ends the echo without being recorded, since the client closing its
  // side is the normal way out.
  for (;;) {
    auto n = co_await s->conn->Read(b);
    if (!n) break;
    if (auto w = co_await s->conn->Write(std::span(b, *n)); !w) break;
  }
  (void)raw->Close();
}

const char* const kObfs[] = {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                             "tls1.2_ticket_fastauth"};
const char* const kProtocols[] = {"origin",       "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                  "auth_chain_a", "auth_chain_b"};

TEST(SSRRoundTrip, EveryPluginUnderEveryProtocol) {
  for (const char* cipher : {"dummy", "aes-256-cfb", "rc4-md5", "chacha20-ietf"}) {
    for (const char* ob : kObfs) {
      for (const char* proto : kProtocols) {
        Config cfg;
        cfg.cipher = cipher;
        cfg.obfs = ob;
        cfg.protocol = proto;
        // The auth_aes128 and auth_chain protocols run with a user id and password here, so
        // UserKey yields a key of its own. auth_sha1_v4 shares the prefix but takes no parameter.
        if (std::string_view(proto).rfind("auth_", 0) == 0 && std::string_view(proto) != "auth_sha1_v4")
          cfg.protocolParam = "1000:user-pass";
        const std::string name = std::string(cipher) + "/" + ob + "/" + proto;
        auto [a, b] = common::net::deadline::Pipe();
        auto client = Build(a, cfg);
        ASSERT_TRUE(client) << name << ": " << client.error().Message();
        auto err = std::make_shared<Error>();
        // 70000 bytes exceed every frame limit on the server side (16384, 8100 and 2800), so each
        // of those layers has to split and rejoin data.
        const Buf payload = Pattern(70000, 7);
        Buf got;
        // The time limit turns a stalled handshake into a failed case that names its combination.
        EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
          Spawn(Echo(b, cfg, err));
          ConnPtr c = client->conn;
          auto w = co_await c->Write(kTarget);
          EXPECT_TRUE(w) << name;
          // A small first write, so the plug-ins' held data and the handshake are both seen.
          w = co_await c->Write(std::span(payload).first(100));
          EXPECT_TRUE(w) << name;
          Buf first(100);
          auto r = co_await ReadFull(*c, first);
          EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message()) << " " << (*err ? err->Message() : "");
          got = first;
          // Writing runs beside reading because Echo answers while data is still arriving; a
          // client that wrote everything first could leave both ends waiting on each other. The
          // stream and payload are passed as parameters, which the coroutine keeps, whereas
          // captures would die with the temporary lambda.
          Spawn([](ConnPtr c, Buf p) -> awaitable<void> { (void)co_await c->Write(std::span(p).subspan(100)); }(
              c, payload));
          Buf rest(payload.size() - 100);
          r = co_await ReadFull(*c, rest);
          EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message()) << " " << (*err ? err->Message() : "");
          got.insert(got.end(), rest.begin(), rest.end());
          (void)c->Close();
        })) << name;
        EXPECT_FALSE(*err) << name << ": " << err->Message();
        EXPECT_EQ(got, payload) << name;
      }
    }
  }
}

}  // namespace
}  // namespace engine::transport::ssr::testserver

namespace engine::transport::ssr::testserver {
namespace {

// The server half sends `sizes` (after the target arrived), with its layers edited first.
awaitable<void> Send(ConnPtr raw, Config cfg, std::vector<size_t> sizes, std::function<void(Layer&)> editObfs,
                     std::function<void(Layer&)> editProtocol, std::shared_ptr<Error> err) {
  // editObfs is handed to Serve because the plug-in may answer the client inside that call, and
  // changes made later would miss the TLS answer.
  auto s = co_await Serve(raw, cfg, editObfs);
  if (!s) {
    *err = s.error();
    (void)raw->Close();
    co_return;
  }
  Buf target(7);
  if (auto r = co_await ReadFull(*s->conn, target); !r) *err = r.error();
  // Editing the protocol layer this late is enough: the fields changed here are read only in
  // Write, and the server has written nothing through that layer yet.
  if (editProtocol && s->protocol) editProtocol(*s->protocol);
  for (size_t n : sizes) {
    // Each size is a separate Write, so a size within the protocol's frame limit leaves as exactly
    // one frame, and frame numbers match positions in the list. The loop stops once the client has
    // gone.
    if (auto w = co_await s->conn->Write(Pattern(n, uint8_t(n))); !w) break;
  }
  (void)raw->Close();
}

TEST(SSRServerHalf, FaultsAndLimits) {
  // Sets the frame limit and whether the first frame has its two leading bytes. The reference cast
  // throws if the case names a protocol other than auth_chain.
  auto chain = [](size_t max, bool noLead) {
    return [max, noLead](Layer& l) {
      auto& c = dynamic_cast<ChainServer&>(l);
      c.maxFrame = max;
      c.noLead = noLead;
    };
  };
  // A piece of 0 sends the TLS answer in a single write.
  auto tls = [](size_t piece, bool flip) {
    return [piece, flip](Layer& l) {
      auto& t = dynamic_cast<TLSTicketServer&>(l);
      t.answerPiece = piece;
      t.flipAnswerMAC = flip;
    };
  };
  // The server's frame k carries a flipped MAC byte (each size below is one frame).
  auto flip = [](size_t k) {
    // The pointer casts let one editor serve all three protocol families; only the cast that
    // matches the layer changes anything.
    return [k](Layer& l) {
      if (auto* c = dynamic_cast<ChainServer*>(&l)) c->flipFrame = k;
      if (auto* a = dynamic_cast<AES128Server*>(&l)) a->flipFrame = k;
      if (auto* s = dynamic_cast<SHA1V4Server*>(&l)) s->flipFrame = k;
    };
  };
  // err is the message of the read that ended the client's loop. It is "EOF" where all frames were
  // accepted and the server then closed, and otherwise the decoder's own message.
  struct Case {
    std::string name, obfs, protocol;
    std::vector<size_t> sizes;
    std::function<void(Layer&)> editObfs, editProtocol;
    size_t want;  // bytes the client reads before the stream ends
    std::string err;
  } cases[] = {
      {"tls answer in 7-byte pieces", "tls1.2_ticket_auth", "origin", {3000}, tls(7, false), nullptr, 3000, "EOF"},
      {"tls answer in 1-byte pieces", "tls1.2_ticket_fastauth", "auth_chain_a", {100}, tls(1, false), nullptr, 100,
       "EOF"},
      {"tls answer with a flipped MAC", "tls1.2_ticket_auth", "origin", {100}, tls(0, true), nullptr, 0,
       "tls1.2_ticket_auth hmac verifying failed"},
      // 2 leading bytes and 4093 of data: d + r = 4095 (no padding past 1440).
      {"auth_chain t 4095", "plain", "auth_chain_a", {4093}, nullptr, chain(4095, false), 4093, "EOF"},
      {"auth_chain t 4096", "plain", "auth_chain_a", {4094}, nullptr, chain(4096, false), 0,
       "auth_chain decode data wrong length"},
      {"auth_chain first frame of one byte", "plain", "auth_chain_b", {1}, nullptr, chain(2800, true), 0,
       "auth_chain decode data wrong length"},
      // A flipped MAC byte ends the stream: what came before it is delivered, nothing after.
      {"auth_chain_a flipped MAC", "tls1.2_ticket_auth", "auth_chain_a", {100, 200, 300}, nullptr, flip(2), 100,
       "auth_chain decode data wrong checksum"},
      {"auth_chain_b flipped first MAC", "plain", "auth_chain_b", {100, 200}, nullptr, flip(1), 0,
       "auth_chain decode data wrong checksum"},
      {"auth_aes128_sha1 flipped MAC", "http_simple", "auth_aes128_sha1", {100, 200, 300}, nullptr, flip(2), 100,
       "auth_aes128 decode data wrong checksum"},
      {"auth_sha1_v4 flipped checksum", "random_head", "auth_sha1_v4", {100, 200, 300}, nullptr, flip(3), 300,
       "auth_sha1_v4 decode data wrong adler32"},
      {"auth_chain_b many frames", "http_post", "auth_chain_b", {1, 2800, 5000, 1439, 1440}, nullptr, nullptr,
       1 + 2800 + 5000 + 1439 + 1440, "EOF"},
  };
  for (const auto& c : cases) {
    Config cfg;
    // A real stream cipher gives the protocols a non-empty IV to key their authentication with.
    cfg.cipher = "aes-128-cfb";
    cfg.obfs = c.obfs;
    cfg.protocol = c.protocol;
    auto [a, b] = common::net::deadline::Pipe();
    auto client = Build(a, cfg);
    ASSERT_TRUE(client) << c.name;
    auto err = std::make_shared<Error>();
    size_t got = 0;
    Error readErr;
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Spawn(Send(b, cfg, c.sizes, c.editObfs, c.editProtocol, err));
      EXPECT_TRUE(co_await client->conn->Write(kTarget)) << c.name;
      uint8_t buf[8192];
      // Reading goes on until an error, so frames accepted before a forged one are still counted.
      // With frame 3 of {100, 200, 300} flipped, got ends at 300.
      for (;;) {
        auto n = co_await client->conn->Read(buf);
        if (!n) {
          readErr = n.error();
          break;
        }
        // Only the amount is tracked, not the content. In the last case 5000 bytes leave as frames
        // of 2800 and 2200, and the total has to be 10680.
        got += *n;
      }
      (void)client->conn->Close();
    })) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(readErr.Message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace engine::transport::ssr::testserver
