/*
 * Checks the method library from its names and errors up to whole 2022 exchanges. The first test
 * goes through CreateMethod's results by table. The others run the client made by CreateMethod
 * against the 2022 server functions, over a pipe for streams and over loopback UDP sockets for
 * datagrams. Those exchanges are coroutines inside RunFor, with a time limit; the ASSERT macros
 * stay outside them, since they use a plain return, which a coroutine does not allow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/shadowsocks/method/ss2022.h"

namespace engine::transport::shadowsocks::method {
namespace {

using namespace std::chrono_literals;

// A base64 key of n bytes; the first byte is the seed, so other seeds give other keys. Key(16, 3)
// encodes 3, 16, 29 and so on.
std::string Key(size_t n, uint8_t seed) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = uint8_t(seed + i * 13);
  return common::encoding::base64::StdEncoding.EncodeToString(k);
}

// The i / 253 term keeps the data from repeating every 256 bytes: byte 0 is 0 and byte 256 is 1,
// so a misplaced block shows up in the comparison.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 253);
  return b;
}

TEST(CreateMethod, NamesAndErrors) {
  EXPECT_EQ(MethodNames().size(), 39u);
  // 16 bytes encode to 24 characters ending in two '='; the row that cuts the last one off leaves
  // 23, which must fail to decode.
  const std::string k16 = Key(16, 1), k32 = Key(32, 2);
  struct Case {
    // An empty err means the method must be made; otherwise the error's whole message must equal
    // it.
    std::string name, password, err;
  } cases[] = {
      {"none", "", ""},
      {"aes-128-gcm", "p", ""},
      {"xchacha8-ietf-poly1305", "p", ""},
      {"rc4-md5", "p", ""},
      {"AES-128-GCM", "p", "unknown method: AES-128-GCM"},  // names are matched exactly
      {"dummy", "p", "unknown method: dummy"},
      {"aegis-128l", "p", ""},
      {"aez-384", "p", ""},
      {"aes-256-gcm", "", "missing password"},
      {"chacha20", "", "missing password"},
      {"2022-blake3-aes-128-gcm", k16, ""},
      {"2022-blake3-aes-256-ccm", k32 + ":" + k32 + ":" + k32, ""},
      {"2022-blake3-aes-128-gcm", "", "missing password"},
      {"2022-blake3-aes-128-gcm", "not*base64", "decode key"},
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAB==", ""},  // unused bits set: still a 16-byte key
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAA=A==", "decode key"},
      {"2022-blake3-aes-128-gcm", "    AAAAAAAAAAAAAAAAAAAA", "decode key"},
      {"2022-blake3-aes-128-gcm", k16.substr(0, k16.size() - 1), "decode key"},
      {"2022-blake3-aes-128-gcm", k32, "bad key length, required 16, got 32"},
      {"2022-blake3-chacha20-poly1305", k16, "bad key length, required 32, got 16"},
      {"2022-blake3-chacha20-poly1305", k32 + ":" + k32, "multiple keys are only supported with the AES methods"},
  };
  for (const auto& c : cases) {
    auto m = CreateMethod(c.name, c.password, nullptr);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error().Message());
      if (m) {
        EXPECT_EQ((*m)->Name(), c.name);
      }
    } else {
      EXPECT_TRUE(!m && m.error().Message() == c.err) << c.name << ": " << (m ? "ok" : m.error().Message());
    }
  }
}

socks5::Addr Dest() { return socks5::ParseAddr("example.com:443"); }

struct Case2022 {
  std::string name, password;
  // True sends the destination with the first write, false before the dial returns.
  bool early;
};

// Our client through our server codec: the destination arrives, the data goes both ways
// intact across many 64 KiB chunks, and an echo closes the loop.
TEST(Method2022, StreamThroughServerCodec) {
  const std::string k16 = Key(16, 3), k32 = Key(32, 4), i32 = Key(32, 9), i16 = Key(16, 8);
  std::vector<Case2022> cases = {
      {"2022-blake3-aes-128-gcm", k16, true},
      {"2022-blake3-aes-256-gcm", k32, false},
      {"2022-blake3-chacha20-poly1305", k32, true},
      {"2022-blake3-chacha8-poly1305", k32, false},
      {"2022-blake3-aes-128-ccm", k16, true},
      {"2022-blake3-aes-256-ccm", k32, true},
      {"2022-blake3-aes-256-gcm", i32 + ":" + k32, true},               // one identity header
      {"2022-blake3-aes-128-gcm", i16 + ":" + Key(16, 5) + ":" + k16, false},  // two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.early ? " early" : " immediate") + " " + c.password);
    auto m = CreateMethod(c.name, c.password, nullptr);
    // Both ends come from the same password, the client through CreateMethod and the server
    // through this configuration.
    auto cfg = Parse2022(c.name, c.password, nullptr);
    ASSERT_TRUE(m && cfg);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto [a, b] = common::net::deadline::Pipe();
      auto data = Bytes(300000);
      // The lambda captures nothing and takes its state as parameters: those live in the
      // coroutine's frame, while captures would go with the lambda object before the coroutine
      // ends.
      Spawn([](std::shared_ptr<const Config2022> cfg, ConnPtr b, size_t want) -> awaitable<void> {
        auto acc = co_await Accept2022(cfg, b);
        EXPECT_TRUE(acc);
        if (!acc) co_return;
        EXPECT_EQ(socks5::AddrString(acc->destination), "example.com:443");
        std::vector<uint8_t> buf(70000);
        size_t got = 0;
        while (got < want) {
          auto n = co_await acc->conn->Read(buf);
          EXPECT_TRUE(n);
          if (!n) co_return;
          got += *n;
          EXPECT_TRUE(co_await acc->conn->Write(std::span(buf).first(*n)));
        }
      }(*cfg, b, data.size()));
      ConnPtr s;
      if (c.early) {
        s = (*m)->DialEarlyConn(a, Dest());
      } else {
        auto r = co_await (*m)->DialConn(a, Dest());
        EXPECT_TRUE(r);
        if (!r) co_return;
        s = *r;
      }
      // Writing runs beside the reading below, so the echo is taken up while data is still going
      // out.
      Spawn([](ConnPtr s, std::vector<uint8_t> data) -> awaitable<void> {
        // In the early cases these 10 bytes travel with the request header; the other 299990 then
        // go over the open stream.
        EXPECT_TRUE(co_await s->Write(std::span(data).first(10)));
        EXPECT_TRUE(co_await s->Write(std::span(data).subspan(10)));
      }(s, data));
      std::vector<uint8_t> back(data.size());
      EXPECT_TRUE(co_await ReadFull(*s, back));
      EXPECT_TRUE(back == data);
      (void)s->Close();
    }));
  }
}

// The server refuses a request under another key and one whose clock is off by more than 30 s.
TEST(Method2022, ServerRefusesWrongKeyAndStaleClock) {
  const std::string k16 = Key(16, 3);
  auto skewed = [] { return std::chrono::system_clock::now() + 60s; };
  struct Case {
    std::string clientKey;
    // Null in the wrong-key row, so there the key is the one difference; the other row has the
    // right key and a wrong clock.
    TimeFunc clientClock;
    std::string err;
  } cases[] = {
      {Key(16, 4), nullptr, "cipher: message authentication failed"},
      {k16, skewed, "invalid timestamp"},
  };
  auto cfg = Parse2022("2022-blake3-aes-128-gcm", k16, nullptr);
  ASSERT_TRUE(cfg);
  for (const auto& c : cases) {
    auto m = CreateMethod("2022-blake3-aes-128-gcm", c.clientKey, c.clientClock);
    ASSERT_TRUE(m);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto [a, b] = common::net::deadline::Pipe();
      // Shared with the dialing coroutine. The test closes b and then waits for the flag, so the
      // dial has ended before the body returns.
      auto done = std::make_shared<bool>(false);
      Spawn([](MethodPtr m, ConnPtr a, std::shared_ptr<bool> done) -> awaitable<void> {
        auto dest = Dest();
        // What the dial returns does not matter: the refusal is judged at the server's end.
        auto r = co_await m->DialConn(a, std::move(dest));
        (void)r;
        *done = true;
      }(*m, a, done));
      auto acc = co_await Accept2022(*cfg, b);
      EXPECT_FALSE(acc);
      if (!acc) {
        EXPECT_EQ(acc.error().Message(), c.err);
      }
      (void)b->Close();
      while (!*done) co_await SleepFor(1ms);
    }));
  }
}

// Datagrams of every form to our server codec and its answers back; an answer for another
// client session is refused.
TEST(Method2022, PacketsThroughServerCodec) {
  const std::string k16 = Key(16, 3), k32 = Key(32, 4);
  std::pair<std::string, std::string> cases[] = {
      {"2022-blake3-aes-128-gcm", k16},
      {"2022-blake3-aes-256-ccm", k32},
      {"2022-blake3-chacha20-poly1305", k32},
      {"2022-blake3-aes-256-gcm", Key(32, 7) + ":" + k32},
  };
  for (const auto& [name, password] : cases) {
    SCOPED_TRACE(name + " " + password);
    auto m = CreateMethod(name, password, nullptr);
    auto cfg = Parse2022(name, password, nullptr);
    ASSERT_TRUE(m && cfg);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto server = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      auto local = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(server && local);
      if (!server || !local) co_return;
      // Only the client's socket is wrapped. The server's stays raw, and the test opens and seals
      // its packets by hand.
      auto pc = (*m)->DialPacketConn(*local, NetAddr("udp", (*server)->LocalAddr().AddrPortValue()));
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 3s);
      (void)(*server)->SetReadDeadline(SteadyClock::now() + 3s);
      auto payload = Bytes(1200);
      NetAddr target("udp", AddrPort(IP::V4(192, 0, 2, 1), 53));
      EXPECT_TRUE(co_await (*pc)->WriteTo(payload, target));
      std::vector<uint8_t> buf(65536);
      auto d = co_await (*server)->ReadFrom(buf);
      EXPECT_TRUE(d);
      if (!d) co_return;
      auto p = OpenClientPacket2022(**cfg, std::span(buf).first(d->n));
      EXPECT_TRUE(p) << (p ? "" : p.error().Message());
      if (!p) co_return;
      EXPECT_EQ(p->destination.String(), "192.0.2.1:53");
      EXPECT_TRUE(std::equal(p->payload.begin(), p->payload.end(), payload.begin(), payload.end()));
      std::array<uint8_t, 8> serverSession = {1, 2, 3, 4, 5, 6, 7, 8}, other = p->clientSession;
      // other now differs from the client's session id in a single bit.
      other[0] ^= 1;
      std::vector<uint8_t> out(65536);
      std::string answer = "answer";
      std::span<const uint8_t> ans(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
      // Sealed with the right key for the wrong session, so the session id alone causes the
      // refusal.
      auto wrong = SealServerPacket2022(**cfg, out, serverSession, 0, other, target, ans);
      EXPECT_TRUE(wrong);
      if (wrong) (void)co_await (*server)->WriteTo(*wrong, d->addr);
      // The refused packet comes back as an error of this read, and the read after it must still
      // work.
      auto bad = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(!bad && bad.error().Message() == "bad client session id");
      // Takes packet id 1, as the refused answer already used 0 in this server session.
      auto right = SealServerPacket2022(**cfg, out, serverSession, 1, p->clientSession, target, ans);
      EXPECT_TRUE(right);
      if (right) (void)co_await (*server)->WriteTo(*right, d->addr);
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (r) {
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), answer);
        // The source is the one sealed into the answer; the packet itself came from the loopback.
        EXPECT_EQ(r->addr.String(), "192.0.2.1:53");
      }
      (void)(*pc)->Close();
      (void)(*server)->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::transport::shadowsocks::method
