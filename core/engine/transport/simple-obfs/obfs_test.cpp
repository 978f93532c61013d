/*
 * Checks both disguises at two levels. PieceConn scripts what a connection reads and records each
 * write separately, so tests can pin exact bytes, message boundaries and the handling of split
 * input. The round-trip test instead joins a real client and server over an in-memory pipe.
 * Coroutine bodies run inside RunFor, whose result is asserted as well.
 */
#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/simple-obfs/obfs.h"

namespace engine::transport::simpleobfs {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> V(std::string_view s) { return {s.begin(), s.end()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Each read returns at most the next scripted piece; each write is recorded on its own.
class PieceConn final : public engine::Conn {
 public:
  explicit PieceConn(std::vector<std::vector<uint8_t>> pieces = {}) : pieces_(pieces.begin(), pieces.end()) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // An exhausted script reads as the end of the stream, which is how the reading loops below
    // finish.
    if (pieces_.empty()) co_return ErrEOF;
    auto& p = pieces_.front();
    size_t n = std::min(b.size(), p.size());
    std::copy_n(p.begin(), n, b.begin());
    // What did not fit stays at the front for the next read, so a small buffer never loses or
    // merges pieces.
    p.erase(p.begin(), p.begin() + long(n));
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // One entry per call, which lets a test tell a single combined write from two separate ones.
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::deque<std::vector<uint8_t>> pieces_;
};

// Covers the three variable parts of the request: the port in Host, the optional Content-Length
// and the payload behind the head.
TEST(HTTPObfs, RequestBytes) {
  struct Case {
    std::string port, payload, host;
  } cases[] = {{"80", "hello", "bing.com"}, {"8388", "", "bing.com"}, {"443", "x", "cdn.example"}};
  for (const auto& c : cases) {
    auto raw = std::make_shared<PieceConn>();
    auto conn = NewHTTPObfs(raw, c.host, c.port);
    EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
      auto w = co_await conn->Write(V(c.payload));
      EXPECT_TRUE(w && *w == c.payload.size());
      // The second write has to arrive bare, showing that the head is sent once.
      auto again = co_await conn->Write(V("after"));
      EXPECT_TRUE(again);
    }));
    ASSERT_EQ(raw->writes.size(), 2u);  // the whole request in one write, then plain bytes
    std::string hostLine = c.port == "80" ? c.host : c.host + ":" + c.port;
    std::string length = c.payload.empty() ? "" : "Content-Length: " + std::to_string(c.payload.size()) + "\r\n";
    // Dots in the host are escaped so that they match only themselves. The User-Agent pattern
    // admits 0 to 53 and then 0 or 1, the ranges drawn by the writer.
    std::regex want("GET / HTTP/1\\.1\r\nHost: " + std::regex_replace(hostLine, std::regex("\\."), "\\.") +
                    "\r\nUser-Agent: curl/7\\.([0-9]|[1-4][0-9]|5[0-3])\\.[01]\r\n" + length +
                    "Connection: Upgrade\r\nSec-Websocket-Key: [A-Za-z0-9_-]{22}==\r\nUpgrade: websocket\r\n\r\n" +
                    c.payload);
    EXPECT_TRUE(std::regex_match(Str(raw->writes[0]), want)) << Str(raw->writes[0]);
    EXPECT_EQ(Str(raw->writes[1]), "after");
  }
  auto raw = std::make_shared<PieceConn>();
  // The space makes the host invalid; the write must fail and leave the connection untouched.
  auto bad = NewHTTPObfs(raw, "bad host", "80");
  EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
    auto w = co_await bad->Write(V("x"));
    EXPECT_FALSE(w);
  }));
  EXPECT_TRUE(raw->writes.empty());
}

// The response head in pieces, the payload behind it in the same read or a later one; bytes
// beyond a small reader buffer are kept for the next read.
TEST(HTTPObfs, ResponseInSeveralReads) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.2.3\r\n\r\n";
  struct Case {
    // The cases place the end of the head before the payload in one read, in the third piece of a
    // split head, exactly at the end of a read, and across two reads with CRLF on either side.
    std::vector<std::vector<uint8_t>> pieces;
  } cases[] = {
      {{V(head + "payload")}},
      {{V(head.substr(0, 10)), V(head.substr(10, 30)), V(head.substr(40) + "pay"), V("load")}},
      {{V(head), V("payload")}},
      {{V(head.substr(0, head.size() - 2)), V("\r\npayload")}},
  };
  for (auto& c : cases) {
    auto conn = NewHTTPObfs(std::make_shared<PieceConn>(c.pieces), "h", "80");
    EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
      std::string got;
      // Three bytes are fewer than the seven of "payload", so when it arrives with the head it
      // comes out as "pay", "loa" and "d", the last two from the kept buffer.
      uint8_t buf[3];
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      EXPECT_EQ(got, "payload");
    }));
  }
  // This head never reaches its blank line, so the reader runs into the end of the script and must
  // pass on EOF.
  auto none = NewHTTPObfs(std::make_shared<PieceConn>(std::vector<std::vector<uint8_t>>{V("HTTP/1.1 200 OK\r\n")}), "h", "80");
  EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
    uint8_t buf[64];
    auto n = co_await none->Read(buf);
    EXPECT_TRUE(!n && Is(n.error(), ErrEOF));
  }));
}

TEST(HTTPObfsServer, RequestsAndBodyCap) {
  std::string big(100 * 1024, 'b');
  // The letters repeat every 26 bytes and 65536 leaves a remainder of 16, so bytes lost or swapped
  // at the cap would shift the pattern and show up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  struct Case {
    std::string request;
    std::string want;  // what the reader gets; "EOF" for a refusal
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: Upgrade\r\n\r\nhellorest", "hellorest"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n\r\nstream", "stream"},
      {"POST / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 1\r\n\r\nx", "EOF"},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "EOF"},
      // Content-Length far beyond the cap: 64 KiB are taken as the body, the rest streams on.
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 1000000000000\r\n\r\n" + big, big},
  };
  for (const auto& c : cases) {
    auto raw = std::make_shared<PieceConn>(std::vector<std::vector<uint8_t>>{V(c.request)});
    auto conn = NewHTTPObfsServer(raw);
    EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
      std::string got;
      // Larger than the 65536-byte cap, so the first read can return the capped body whole and its
      // size can be checked.
      std::vector<uint8_t> buf(70000);
      bool first = true;
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) {
          // Only an error on the very first read counts as a refusal; a later one is just the end
          // of the script.
          if (first) got = Is(n.error(), ErrEOF) ? "EOF" : n.error().Message();
          break;
        }
        // The 102400-byte case must split into 65536 bytes of body and 36864 bytes of following
        // stream.
        if (first && c.want.size() > kMaxRequestBody) {
          EXPECT_EQ(*n, kMaxRequestBody);
        }
        first = false;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      EXPECT_EQ(got.size(), c.want.size());
      EXPECT_TRUE(got == c.want) << got.substr(0, 80);
    }));
  }
  // The request line has no space at all, so it fails to parse; that error has to differ from the
  // EOF given for a refused request.
  auto malformed = NewHTTPObfsServer(std::make_shared<PieceConn>(std::vector<std::vector<uint8_t>>{V("GARBAGE\r\n\r\n")}));
  EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
    uint8_t buf[16];
    auto n = co_await malformed->Read(buf);
    EXPECT_TRUE(!n && !Is(n.error(), ErrEOF));
  }));
}

TEST(HTTPObfsServer, ResponseBytes) {
  auto raw = std::make_shared<PieceConn>();
  auto conn = NewHTTPObfsServer(raw);
  EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await conn->Write(V("data")));
    EXPECT_TRUE(co_await conn->Write(V("more")));
  }));
  // The response head, "data" and "more" each take one write.
  ASSERT_EQ(raw->writes.size(), 3u);
  std::regex want(
      "HTTP/1\\.1 101 Switching Protocols\r\nServer: nginx/1\\.([0-9]|10)\\.([0-9]|1[01])\r\n"
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z0-9+-]+\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: [A-Za-z0-9_-]{22}==\r\n\r\n");
  EXPECT_TRUE(std::regex_match(Str(raw->writes[0]), want)) << Str(raw->writes[0]);
  EXPECT_EQ(Str(raw->writes[1]), "data");
}

// Fixes the offsets the peer depends on. With D = 5 and S = 11 the hello is 233 bytes, its record
// length 228, its handshake length 224 and its extensions length 95.
TEST(TLSObfs, ClientHelloLayout) {
  auto data = V("chunk");
  std::string server = "example.com";
  auto h = makeClientHelloMsg(data, server);
  const size_t D = data.size(), S = server.size();
  ASSERT_EQ(h.size(), 217 + D + S);
  auto u16 = [&](size_t at) { return size_t(h[at]) << 8 | h[at + 1]; };
  EXPECT_EQ(h[0], 0x16);
  EXPECT_EQ(u16(1), 0x0301u);
  EXPECT_EQ(u16(3), 212 + D + S);
  EXPECT_EQ(h[5], 1);
  EXPECT_EQ(u16(7), 208 + D + S);
  EXPECT_EQ(h[43], 32);
  EXPECT_EQ(u16(76), 56u);
  EXPECT_EQ(u16(78), 0xc02cu);
  EXPECT_EQ(u16(132), 0x00ffu);
  EXPECT_EQ(u16(134), 0x0100u);
  EXPECT_EQ(u16(136), 79 + D + S);
  EXPECT_EQ(u16(138), 0x0023u);
  // The ticket's length sits at offset 140, the exact number of bytes the server drops before
  // reading it.
  EXPECT_EQ(u16(140), D);
  EXPECT_EQ(Str(std::span(h).subspan(142, D)), "chunk");
  // Behind the ticket come nested lengths, each counting what follows it: 16 for the extension, 14
  // for the name list and 11 for the name.
  EXPECT_EQ(u16(142 + D + 2), S + 5);
  EXPECT_EQ(u16(142 + D + 4), S + 3);
  EXPECT_EQ(u16(142 + D + 7), S);
  EXPECT_EQ(Str(std::span(h).subspan(151 + D, S)), server);
  EXPECT_EQ(u16(151 + D + S), 0x000bu);
  EXPECT_EQ(u16(213 + D + S), 0x0017u);
  uint32_t t = uint32_t(h[11]) << 24 | uint32_t(h[12]) << 16 | uint32_t(h[13]) << 8 | h[14];
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Five seconds of slack, since the hello takes its time from the ntp clock and the test from the
  // system clock.
  EXPECT_LE(std::abs(int64_t(t) - int64_t(uint32_t(now))), 5);

  auto sh = makeServerHello(data);
  ASSERT_EQ(sh.size(), 107 + D);
  const uint8_t head[] = {0x16, 0x03, 0x01, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), sh.begin()));
  // The last two bytes, 0x00 0x05, are the length of "chunk"; the ones before them are constant.
  const uint8_t tail[] = {0xcc, 0xa8, 0x00, 0x00, 0x00, 0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00,
                          0x0b, 0x00, 0x02, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x05};
  // Offset 76 is 11 header bytes, 32 of time and random, the session id's length byte and its 32
  // bytes.
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), sh.begin() + 76));
}

// A first write of 20,000 bytes: the hello carries 16,384 of them, one record the other
// 3,616; an empty write sends nothing and keeps the hello for the next one.
TEST(TLSObfs, WriteChunking) {
  auto raw = std::make_shared<PieceConn>();
  auto conn = NewTLSObfs(raw, "example.com");
  std::vector<uint8_t> data(20000, 7);
  EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await conn->Write({}));
    EXPECT_TRUE(raw->writes.empty());
    auto w = co_await conn->Write(data);
    EXPECT_TRUE(w && *w == 20000);
  }));
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[0].size(), 217u + 16384 + 11);
  ASSERT_EQ(raw->writes[1].size(), 5u + 3616);
  // The length bytes 0x0e 0x20 are 14 * 256 + 32 = 3616.
  const uint8_t rec[] = {0x17, 0x03, 0x03, 0x0e, 0x20};
  EXPECT_TRUE(std::equal(std::begin(rec), std::end(rec), raw->writes[1].begin()));
}

// Client and server sides over one stream, both ways, with records longer than the reader's
// buffer and a long server name.
TEST(SimpleObfs, ClientServerRoundTrip) {
  for (bool tls : {false, true}) {
    // The 300-byte name exceeds the server's 256-byte scratch buffer, so skipping it takes two
    // rounds, 256 and then 44 bytes.
    for (std::string name : {std::string("bing.com"), std::string(300, 'n')}) {
      SCOPED_TRACE(std::string(tls ? "tls " : "http ") + std::to_string(name.size()));
      EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
        auto [a, b] = common::net::deadline::Pipe();
        ConnPtr client = tls ? NewTLSObfs(a, name) : NewHTTPObfs(a, name, "8080");
        ConnPtr server = tls ? NewTLSObfsServer(b) : NewHTTPObfsServer(b);
        std::vector<uint8_t> up(50000), down(70000);
        // The two directions use different patterns, so data echoed back or crossed over would not
        // compare equal.
        for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 3);
        for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 5 + 1);
        // The coroutine takes everything by value, so its data lives in its own frame and does not
        // depend on the enclosing scope.
        Spawn([](ConnPtr s, std::vector<uint8_t> up, std::vector<uint8_t> down) -> awaitable<void> {
          std::vector<uint8_t> got;
          // Far smaller than a 16 KiB record, so the reader must carry the rest of a record over
          // many calls.
          uint8_t buf[1000];
          while (got.size() < up.size()) {
            auto n = co_await s->Read(buf);
            EXPECT_TRUE(n);
            if (!n) co_return;
            got.insert(got.end(), buf, buf + *n);
          }
          EXPECT_TRUE(got == up);
          EXPECT_TRUE(co_await s->Write(down));
        }(server, up, down));
        // The first 100 bytes travel inside the opening message. In TLS mode the other 49,900 then
        // need four records, three full ones and one of 748 bytes.
        EXPECT_TRUE(co_await client->Write(std::span(up).first(100)));
        EXPECT_TRUE(co_await client->Write(std::span(up).subspan(100)));
        std::vector<uint8_t> got;
        uint8_t buf[777];
        while (got.size() < down.size()) {
          auto n = co_await client->Read(buf);
          EXPECT_TRUE(n);
          if (!n) co_return;
          got.insert(got.end(), buf, buf + *n);
        }
        EXPECT_TRUE(got == down);
        (void)client->Close();
      }));
    }
  }
}

}  // namespace
}  // namespace engine::transport::simpleobfs
