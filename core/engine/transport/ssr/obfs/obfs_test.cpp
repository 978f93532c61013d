/*
 * Runs each plug-in through PickObfs and StreamConn over a fake connection and compares the bytes
 * that reach the wire. ObfsFixed makes random draws and the clock predictable, and must exist
 * before a plug-in is built when the client id matters. Chunked plays the server's reads piece by
 * piece and records the writes, while Answer and Record build what a server would send for a given
 * plug-in. Inside the coroutines only EXPECT is used, because a failing ASSERT returns with a
 * plain return, which a coroutine does not allow.
 */
#include "core/engine/transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/ssr/obfs/user_agents.h"
#include "core/engine/transport/ssr/tools/tools.h"

namespace engine::transport::ssr::obfs {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}
std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
Buf B(std::string_view s) { return {s.begin(), s.end()}; }

// Secure bytes count up from 00, the general source draws `intn` (mod n), the clock stands
// at 0x5f000000.
struct ObfsFixed {
  // Draws are intn mod n: the default 5 gives 5 for Intn(96) but 1 for a choice between two hosts.
  // The counter sits behind a shared_ptr so that copies of the lambda go on counting together, and
  // as a uint8_t it wraps from ff to 00.
  explicit ObfsFixed(uint64_t intn = 5) {
    auto counter = std::make_shared<uint8_t>(0);
    old = tools::SetSourcesForTest({[counter](std::span<uint8_t> b) {
                                      for (auto& c : b) c = (*counter)++;
                                    },
                                    [intn](uint64_t n) { return intn % n; }, [] { return 0x0123456789abcdefull; },
                                    [] { return int64_t(0x5f000000); }});
  }
  // Puts back what was there before, so nested instances must end in reverse order; a scope's own
  // block takes care of that.
  ~ObfsFixed() { tools::SetSourcesForTest(old); }
  tools::Sources old;
};

// A distinct error, so that a test can tell a failed read from the end of the script.
const Error kCut = NewError("read cut");

// Reads come in the given pieces, one per call (an empty piece fails its read with kCut);
// writes are recorded.
class Chunked final : public Conn {
 public:
  explicit Chunked(std::deque<Buf> in) : in_(std::move(in)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Once the script is used up every read reports the end, which also makes repeated reads give
    // the same error.
    if (in_.empty()) co_return ErrEOF;
    auto& f = in_.front();
    // The marker is removed before failing, so the next read would get the following piece. That
    // is what shows whether a wrapper remembers the failure or reads on.
    if (f.empty()) {
      in_.pop_front();
      co_return kCut;
    }
    // A piece larger than the caller's buffer is spread over several reads, but two pieces are
    // never joined in one.
    size_t n = std::min(b.size(), f.size());
    std::copy_n(f.begin(), n, b.begin());
    f.erase(f.begin(), f.begin() + std::ptrdiff_t(n));
    if (f.empty()) in_.pop_front();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Notes a write that begins while an earlier one is still in its yields below. This can only
    // happen when yieldInWrite is set.
    if (writing_) overlapped = true;
    // Recorded before any yield, so the order of writes is the order in which they began.
    writes.emplace_back(b.begin(), b.end());
    if (yieldInWrite) {
      // A write that takes a while: another write must not start meanwhile.
      writing_ = true;
      co_await Yield();
      co_await Yield();
      writing_ = false;
    }
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<Buf> writes;
  bool yieldInWrite = false, overlapped = false;

 private:
  std::deque<Buf> in_;
  bool writing_ = false;
};

// The expected bytes in TicketClientHello contain a MAC made with this key, so changing it changes
// them too.
const Buf kKey = shadowsocks::core::Kdf("pw", 16);

// Names must match exactly: another case or a mere prefix such as "tls1.2" is refused, and the
// message repeats the name as given.
TEST(SSRObfs, Pick) {
  struct Case {
    std::string name;
    int overhead;  // -1: refused
  } cases[] = {{"plain", 0},           {"http_simple", 0}, {"http_post", 0},          {"random_head", 0},
               {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}, {"HTTP_SIMPLE", -1}, {"tls1.2", -1}};
  for (const auto& c : cases) {
    auto p = PickObfs(c.name, {"h", 443, kKey, 16, ""});
    if (c.overhead < 0) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Message(), "Obfs " + c.name + " not supported");
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->overhead, c.overhead) << c.name;
  }
  auto raw = std::make_shared<ScriptedConn>(Buf{});
  // plain must return the very connection it was given, not a wrapper around it.
  EXPECT_EQ(PickObfs("plain", {})->obfs->StreamConn(raw).get(), raw.get());
}

// Pins the size, the first entries and the make-up of the table, because the HTTP tests pick an
// entry by its index and a reordered table would change what they expect.
TEST(SSRObfs, UserAgentTable) {
  EXPECT_EQ(kUserAgents.size(), 250u);
  EXPECT_EQ(kUserAgents[0],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  EXPECT_EQ(kUserAgents[1],
            "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/45.0.2454.85 "
            "Safari/537.36");
  int windows = 0, android = 0, mac = 0, linux = 0;
  for (auto ua : kUserAgents) {
    EXPECT_GE(ua.size(), 93u);
    EXPECT_LE(ua.size(), 164u);
    EXPECT_NE(ua.find("Chrome/"), std::string_view::npos);
    // The order of the tests matters, as Android user agents usually name Linux too. What matches
    // none of the three counts as Linux, and the four counts add up to the 250 entries.
    if (ua.find("Windows") != std::string_view::npos) ++windows;
    else if (ua.find("Android") != std::string_view::npos) ++android;
    else if (ua.find("Macintosh") != std::string_view::npos) ++mac;
    else ++linux;
  }
  EXPECT_EQ(windows, 191);
  EXPECT_EQ(android, 45);
  EXPECT_EQ(mac, 5);
  EXPECT_EQ(linux, 9);
}

TEST(SSRObfs, HTTPFirstWrite) {
  // The fixed draw of 5 shows up in several places: user agent 5, 'F' as the boundary letter, 5
  // extra bytes in the path, and the second of two hosts, since 5 mod 2 is 1.
  const std::string ua(kUserAgents[5]);
  const std::string tail =
      "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
      "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
  Buf sixteen(16);
  for (int i = 0; i < 16; ++i) sixteen[i] = uint8_t(0xa0 + i);
  std::string sixteenHex;
  // The bytes run from a0 to af, so each is "%a" and its low digit.
  for (int i = 0; i < 16; ++i) sixteenHex += "%a" + std::string(1, "0123456789abcdef"[i]);
  Buf big(200, 0x41);
  std::string bigHead;
  // 51 bytes go into the path: the IV size 16, the fixed 30 and the draw of 5. The other 149 of
  // the 200 are expected as the body.
  for (int i = 0; i < 16 + 30 + 5; ++i) bigHead += "%41";
  struct Case {
    std::string name, obfs, host, param;
    int port;
    Buf data;
    std::string want;
  } cases[] = {
      {"16 bytes, all in the path", "http_simple", "example.com", "", 8388, sixteen,
       "GET /" + sixteenHex + " HTTP/1.1\r\nHost: example.com:8388\r\nUser-Agent: " + ua + tail +
           "DNT: 1\r\nConnection: keep-alive\r\n\r\n"},
      {"200 bytes, 51 in the path", "http_simple", "example.com", "", 80, big,
       "GET /" + bigHead + " HTTP/1.1\r\nHost: example.com\r\nUser-Agent: " + ua + tail +
           "DNT: 1\r\nConnection: keep-alive\r\n\r\n" + std::string(200 - 51, 'A')},
      {"post with boundary", "http_post", "example.com", "", 443, {0x01},
       "POST /%01 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: " + ua + tail +
           "Content-Type: multipart/form-data; boundary=" + std::string(32, 'F') + "\r\n" +
           "DNT: 1\r\nConnection: keep-alive\r\n\r\n"},
      {"hosts and head, line feed", "http_simple", "ignored", "a.test,b.test#X-One: 1\nX-Two: 2", 80, {0xff},
       "GET /%ff HTTP/1.1\r\nHost: b.test\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"},
      {"hosts and head, backslash n", "http_simple", "ignored", "a.test,b.test#X-One: 1\\nX-Two: 2", 80, {0xff},
       "GET /%ff HTTP/1.1\r\nHost: b.test\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"},
      {"param without head", "http_simple", "ignored", "only.test", 8080, {0x10},
       "GET /%10 HTTP/1.1\r\nHost: only.test:8080\r\nUser-Agent: " + ua + tail +
           "DNT: 1\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Created afresh for each case, so the draws do not depend on the cases before it.
    ObfsFixed fixed;
    auto o = PickObfs(c.obfs, {c.host, c.port, kKey, 16, c.param});
    ASSERT_TRUE(o);
    auto raw = std::make_shared<Chunked>(std::deque<Buf>{});
    auto conn = o->obfs->StreamConn(raw);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      // The reported size must be that of the caller's data, although the request on the wire is
      // longer.
      auto n = co_await conn->Write(c.data);
      EXPECT_TRUE(n && *n == c.data.size()) << c.name;
      // After the first write every write goes through unchanged.
      EXPECT_TRUE(co_await conn->Write(B("next")));
    }));
    // Exactly two writes: the head and any body must leave together in the first one.
    ASSERT_EQ(raw->writes.size(), 2u) << c.name;
    EXPECT_EQ(Text(raw->writes[0]), c.want) << c.name;
    EXPECT_EQ(Text(raw->writes[1]), "next") << c.name;
  }
}

// Each case is a script of reads, the body expected after the head is stripped, and the error that
// ends the stream.
TEST(SSRObfs, HTTPResponseHead) {
  struct Case {
    std::string name;
    std::deque<Buf> reads;
    std::string want, err;
  } cases[] = {
      {"head and body in one read", {B("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody")}, "body", "EOF"},
      // The head arrives split, even inside its empty line: gathered, never taken for the end.
      {"split head", {B("HTTP/1.1 200 OK\r\nA: b\r"), B("\n\r"), B("\nbo"), B("dy")}, "body", "EOF"},
      {"head alone, body later", {B("HTTP/1.1 200 OK\r\n\r\n"), B("body")}, "body", "EOF"},
      {"no empty line, then end", {B("HTTP/1.1 200 OK\r\n")}, "", "EOF"},
      {"head too long", {Buf(40000, 'x')}, "", "http response head too long"},
      // The bytes gathered before a failed read are gone: a later head is not taken for it.
      {"read fails inside the head", {B("HTTP/1.1 200 OK\r\n"), {}, B("X: y\r\n\r\nbody")}, "", "read cut"},
  };
  for (const auto& c : cases) {
    auto o = PickObfs("http_simple", {"h", 80, kKey, 0, ""});
    // The 40000-byte piece is read 4096 bytes at a time, so it reaches the bound of 32768 on the
    // eighth read and fails before its end.
    auto raw = std::make_shared<Chunked>(c.reads);
    auto conn = o->obfs->StreamConn(raw);
    std::string got;
    Error err;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      // Three bytes are fewer than "body", so the leftover has to be served over more than one
      // call.
      uint8_t b[3];
      for (;;) {
        auto n = co_await conn->Read(b);
        if (!n) {
          err = n.error();
          // The error stays for later reads.
          auto again = co_await conn->Read(b);
          EXPECT_EQ(again ? "" : again.error().Message(), err.Message()) << c.name;
          co_return;
        }
        // A read that succeeds with zero bytes would be wrong here, above all when the head
        // arrived alone and the body is still to come.
        EXPECT_GT(*n, 0u) << c.name;
        got.append(reinterpret_cast<char*>(b), *n);
      }
    }));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
}

// Covers three things: what is held until the server answers, the order of writes during the
// release, and the size range of the random head.
TEST(SSRObfs, RandomHead) {
  ObfsFixed fixed;
  auto o = PickObfs("random_head", {"h", 80, kKey, 16, ""});
  // The first piece stands for the server's answer and is dropped; the second is what the caller
  // gets from the same Read.
  auto raw = std::make_shared<Chunked>(std::deque<Buf>{B("server answer"), B("reply")});
  auto conn = o->obfs->StreamConn(raw);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await conn->Write(B("IV")));
    EXPECT_TRUE(co_await conn->Write(B("frame")));
    // Until the server answers only the random head has left.
    EXPECT_EQ(raw->writes.size(), 1u);
    uint8_t b[16];
    auto n = co_await conn->Read(b);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "reply");
    }
    EXPECT_TRUE(co_await conn->Write(B("later")));
  }));
  // The random head, the two held writes joined into one, and the write made after the release.
  ASSERT_EQ(raw->writes.size(), 3u);
  // 5 + 4 counted bytes and the complemented CRC-32 of them, little-endian.
  EXPECT_EQ(Hex(raw->writes[0]), "000102030405060708fdbc1e43");
  EXPECT_EQ(Text(raw->writes[1]), "IVframe");
  EXPECT_EQ(Text(raw->writes[2]), "later");
  // The held data the first read sends and a write made meanwhile do not overlap on the wire,
  // and leave in order.
  {
    auto o3 = PickObfs("random_head", {"h", 80, kKey, 16, ""});
    auto r3 = std::make_shared<Chunked>(std::deque<Buf>{B("answer"), B("reply")});
    // Makes the write of the held data take several turns, which opens a window for another write
    // to slip in.
    r3->yieldInWrite = true;
    auto c3 = o3->obfs->StreamConn(r3);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await c3->Write(B("held")));
      auto done = std::make_shared<bool>(false);
      // The connection and the flag are passed as parameters because a coroutine keeps copies of
      // those. Captures would live in the temporary lambda, which is gone before the coroutine
      // ends.
      Spawn([](ConnPtr c, std::shared_ptr<bool> done) -> awaitable<void> {
        uint8_t b[16];
        auto n = co_await c->Read(b);
        EXPECT_TRUE(n && *n == 5);
        *done = true;
      }(c3, done));
      // Gives the spawned reader a turn, so that "after" is written while the release of "held"
      // can still be in progress.
      co_await Yield();
      EXPECT_TRUE(co_await c3->Write(B("after")));
      while (!*done) co_await Yield();
    }));
    // Without the lock "after" could start during the slow write and set this flag.
    EXPECT_FALSE(r3->overlapped);
    ASSERT_EQ(r3->writes.size(), 3u);
    EXPECT_EQ(Text(r3->writes[1]), "held");
    EXPECT_EQ(Text(r3->writes[2]), "after");
  }
  // Any draw gives 8 to 103 bytes whose last four check the rest.
  for (uint64_t draw : {0, 95}) {
    ObfsFixed f2(draw);
    auto o2 = PickObfs("random_head", {"h", 80, kKey, 16, ""});
    auto r2 = std::make_shared<Chunked>(std::deque<Buf>{});
    auto c2 = o2->obfs->StreamConn(r2);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await c2->Write(B("x"))); }));
    ASSERT_EQ(r2->writes.size(), 1u);
    const auto& h = r2->writes[0];
    EXPECT_EQ(h.size(), draw + 8);
    // Recomputes the check from the bytes on the wire, so it holds for any random content.
    EXPECT_EQ(tools::LE32(h.data() + h.size() - 4), ~tools::CRC32(std::span(h).first(h.size() - 4)));
  }
}

// Returns a copy, since the span it reads from points into the plug-in.
std::array<uint8_t, 32> ClientID(const Obfs& o) {
  std::array<uint8_t, 32> id;
  auto s = ClientIDForTest(o);
  std::copy(s.begin(), s.end(), id.begin());
  return id;
}

// A server answer of `total` bytes: a record holding the signed random, ChangeCipherSpec and
// one more record closing with the MAC of everything before it.
Buf Answer(const Obfs& o, size_t total, bool flip = false) {
  const auto id = ClientID(o);
  // The first record holds 38 bytes so that it ends at 43, right after the MAC at 33. The last
  // takes what remains: a total of 76 leaves 22. It must hold its own 10-byte MAC, so total has to
  // be at least 64, and its length must fit one byte, so at most 309.
  const size_t l1 = 38, l3 = total - 5 - l1 - 6 - 5;
  Buf a = {0x16, 0x03, 0x03, 0x00, uint8_t(l1)};
  a.resize(5 + l1, 0x33);
  auto m = TicketMAC(kKey, id, std::span(a).subspan(11, 22));
  std::copy(m.begin(), m.end(), a.begin() + 33);
  a.insert(a.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, uint8_t(l3)});
  a.resize(a.size() + l3 - 10, 0x44);
  // Signs everything built so far, so it has to come after the first MAC and the filler are in
  // place.
  m = TicketMAC(kKey, id, a);
  a.insert(a.end(), m.begin(), m.end());
  // Flipped after signing. Byte 20 lies in the signed random, which both MACs cover.
  if (flip) a[20] ^= 1;
  return a;
}
// One application-data record as the server would send it: the 5-byte header with a big-endian
// length, then the payload.
Buf Record(const Buf& payload) {
  Buf r = {0x17, 0x03, 0x03, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// Pins the hello byte for byte, then checks how the client id is shared and how the server name is
// chosen.
TEST(SSRObfs, TicketClientHello) {
  // Comes before PickObfs, so the client id takes the bytes 00 to 1f and the hello's random part
  // goes on from 20.
  ObfsFixed fixed;
  auto o = PickObfs("tls1.2_ticket_auth", {"example.com", 443, kKey, 16, ""});
  ASSERT_TRUE(o);
  auto raw = std::make_shared<Chunked>(std::deque<Buf>{});
  auto conn = o->obfs->StreamConn(raw);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await conn->Write(B("IVIV"))); }));
  ASSERT_EQ(raw->writes.size(), 1u);
  // The lengths can be checked by hand: the draw of 5 makes a ticket of 16 * 13 = 208 bytes
  // (00d0), and with the 11-letter host the record holds 186 + 11 + 208 = 405 (0195). Random bytes
  // go on counting from 20 through the signed random and then the ticket.
  EXPECT_EQ(Hex(raw->writes[0]),
            "16030101950100019103035f000000202122232425262728292a2b2c2d2e2f3031b8d6fb15190dd628974620000102030405060708"
            "090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f001cc02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a"
            "0100012cff0100010000000010000e00000b6578616d706c652e636f6d00170000002300d032333435363738393a3b3c3d3e3f4041"
            "4243444546474849" "4a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70717273747576"
            "7778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaab"
            "acadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0"
            "e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff0001000d001600140601060305010503040104030301"
            "030302010203000500050100000000001200007550" "0000000b00020100000a0006000400170018");

  // One client id per plug-in: a second connection sends the same session id, another
  // plug-in draws its own.
  {
    auto again = std::make_shared<Chunked>(std::deque<Buf>{});
    auto c2 = o->obfs->StreamConn(again);
    auto other = PickObfs("tls1.2_ticket_auth", {"example.com", 443, kKey, 16, ""});
    auto third = std::make_shared<Chunked>(std::deque<Buf>{});
    auto c3 = other->obfs->StreamConn(third);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await c2->Write(B("IV")));
      EXPECT_TRUE(co_await c3->Write(B("IV")));
    }));
    // The session id starts at 44: the two headers and the version take 11 bytes, the signed
    // random with its MAC 32, and the length byte one.
    auto sessionID = [](const Buf& hello) { return Hex(std::span(hello).subspan(44, 32)); };
    EXPECT_EQ(sessionID(again->writes.at(0)), sessionID(raw->writes[0]));
    EXPECT_NE(sessionID(third->writes.at(0)), sessionID(raw->writes[0]));
  }

  // The server name: the parameter or the host; a text ending in a digit gives none.
  struct Case {
    std::string host, param, want;
  } names[] = {{"example.com", "", "example.com"},    {"1.2.3.4", "", ""},
               {"h", "a.test,b.test", "b.test"},       {"h", "a.test,10.0.0.1", ""},
               {"2001:db8::1", "", ""},                {"h.test", "cdn.test", "cdn.test"}};
  for (const auto& c : names) {
    // Restarts the counter and keeps the draw at 5, so a list of two hosts yields its second.
    ObfsFixed f;
    auto p = PickObfs("tls1.2_ticket_auth", {c.host, 443, kKey, 16, c.param});
    auto r = std::make_shared<Chunked>(std::deque<Buf>{});
    auto cc = p->obfs->StreamConn(r);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await cc->Write(B("IV"))); }));
    const auto& h = r->writes.at(0);
    // The name's length stands at 122 and the name at 124. Everything before them has a fixed
    // size, so the offsets hold for any host.
    const size_t len = tools::BE16(h.data() + 122);
    EXPECT_EQ(std::string(h.begin() + 124, h.begin() + 124 + std::ptrdiff_t(len)), c.want) << c.host << " " << c.param;
  }
}

// Feeds signed answers of several sizes and splits, each followed by one data record, and checks
// both the data received and the finishing flight.
TEST(SSRObfs, TicketAnswers) {
  struct Case {
    std::string name;
    size_t total, piece;  // the answer's size, the size of the reads it comes in (0: whole)
    bool flip;
    std::string err;  // empty: accepted
  } cases[] = {
      {"76 bytes whole", 76, 0, false, ""},
      {"75 bytes", 75, 0, false, "tls1.2_ticket_auth too short data"},
      // An answer split over reads is gathered before its MACs are checked.
      {"split in 7-byte reads", 120, 7, false, ""},
      {"split in 1-byte reads", 90, 1, false, ""},
      {"flipped byte", 120, 0, true, "tls1.2_ticket_auth hmac verifying failed"},
  };
  for (const auto& c : cases) {
    ObfsFixed fixed;
    auto o = PickObfs("tls1.2_ticket_auth", {"example.com", 443, kKey, 16, ""});
    // Built from this plug-in's client id, since the MACs of an answer made for another one would
    // not match.
    Buf ans = Answer(*o->obfs, c.total, c.flip);
    // The data record follows the answer directly. In the whole-read cases both arrive together,
    // so the bytes past the answer must be kept and decoded.
    ans = [&] {
      Buf all = ans;
      auto rec = Record(B("hello back"));
      all.insert(all.end(), rec.begin(), rec.end());
      return all;
    }();
    std::deque<Buf> reads;
    const size_t piece = c.piece ? c.piece : ans.size();
    for (size_t at = 0; at < ans.size(); at += piece)
      reads.emplace_back(ans.begin() + std::ptrdiff_t(at), ans.begin() + std::ptrdiff_t(std::min(ans.size(), at + piece)));
    auto raw = std::make_shared<Chunked>(reads);
    auto conn = o->obfs->StreamConn(raw);
    std::string got;
    Error err;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      // Both writes come before the first read, so the hello goes out with the first and both
      // payloads are held.
      EXPECT_TRUE(co_await conn->Write(B("IV")));
      EXPECT_TRUE(co_await conn->Write(B("first frame")));
      uint8_t b[64];
      // "hello back" is 10 bytes long; stopping there avoids reading the end of the script as an
      // error.
      while (got.size() < 10) {
        auto n = co_await conn->Read(b);
        if (!n) {
          err = n.error();
          co_return;
        }
        got.append(reinterpret_cast<char*>(b), *n);
      }
    }));
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(got, "hello back") << c.name;
    // The finishing flight, then the held writes in order, each one record, uncut.
    ASSERT_EQ(raw->writes.size(), 2u) << c.name;
    const auto& f = raw->writes[1];
    EXPECT_EQ(Hex(std::span(f).first(11)), "1403030001011603030020") << c.name;
    // The flight's MAC covers its first 33 bytes and stands at 33, which puts the held records at
    // 43.
    auto mac = TicketMAC(kKey, ClientID(*o->obfs), std::span(f).first(33));
    EXPECT_EQ(Hex(std::span(f).subspan(33, 10)), Hex(mac)) << c.name;
    Buf held = Record(B("IV"));
    auto second = Record(B("first frame"));
    held.insert(held.end(), second.begin(), second.end());
    EXPECT_EQ(Hex(std::span(f).subspan(43)), Hex(held)) << c.name;
  }
}

// A read that fails inside the server's answer ends the connection: the rest of the answer
// is not checked from its middle, and later reads give the same error.
TEST(SSRObfs, TicketAnswerCut) {
  ObfsFixed fixed;
  auto o = PickObfs("tls1.2_ticket_auth", {"example.com", 443, kKey, 16, ""});
  Buf ans = Answer(*o->obfs, 120);
  auto rec = Record(B("hello back"));
  // Starts at byte 30, in the middle of the first record, which ends at 43.
  Buf rest(ans.begin() + 30, ans.end());
  rest.insert(rest.end(), rec.begin(), rec.end());
  auto raw = std::make_shared<Chunked>(std::deque<Buf>{Buf(ans.begin(), ans.begin() + 30), {}, rest});
  auto conn = o->obfs->StreamConn(raw);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await conn->Write(B("IV")));
    uint8_t b[64];
    // The second read is the point of the test: the script would now deliver the rest, so getting
    // "read cut" again shows that the error was kept.
    for (int i = 0; i < 2; ++i) {
      auto n = co_await conn->Read(b);
      EXPECT_EQ(n ? "" : n.error().Message(), "read cut") << i;
    }
  }));
  // No finishing flight went out.
  EXPECT_EQ(raw->writes.size(), 1u);
}

// Checks records in both directions after the handshake: decoding up to a bad record, and the
// cutting of long writes for the smallest, the largest and a middle draw.
TEST(SSRObfs, TicketRecords) {
  for (uint64_t draw : {0, 4095, 1000}) {
    ObfsFixed fixed(draw);
    auto o = PickObfs("tls1.2_ticket_auth", {"example.com", 443, kKey, 16, ""});
    Buf in = Answer(*o->obfs, 100);
    for (auto& r : {Record(B("ab")), Record(B("cd"))}) in.insert(in.end(), r.begin(), r.end());
    // A well-formed record of another type. The handshake is over by then, so it must stop the
    // stream.
    Buf bad = {0x16, 0x03, 0x03, 0x00, 0x02, 'x', 'y'};
    in.insert(in.end(), bad.begin(), bad.end());
    // A valid record behind the bad one, there to show that 'z' is not delivered.
    in.insert(in.end(), {0x17, 0x03, 0x03, 0x00, 0x01, 'z'});
    // Everything arrives in one read, so the good records and the bad one are cut in the same pass
    // and "abcd" has to come out before the error.
    auto raw = std::make_shared<Chunked>(std::deque<Buf>{in});
    auto conn = o->obfs->StreamConn(raw);
    Buf data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    std::string got;
    Error err;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await conn->Write(B("IV")));
      uint8_t b[64];
      for (;;) {
        auto n = co_await conn->Read(b);
        if (!n) {
          err = n.error();
          break;
        }
        got.append(reinterpret_cast<char*>(b), *n);
      }
      // The error belongs to the reading side; writes still go through after it.
      EXPECT_TRUE(co_await conn->Write(data));
      // Exactly 2048 bytes is not above the limit, so this must leave as one record of 2053 bytes,
      // header included.
      EXPECT_TRUE(co_await conn->Write(Buf(2048, 7)));
    }));
    // Records before the one that is not application data; nothing after it.
    EXPECT_EQ(got, "abcd");
    EXPECT_EQ(err.Message(), "tls1.2_ticket_auth incorrect magic number");
    // The hello, the finishing flight with "IV", the 5000 bytes, and the 2048 bytes. Pieces of one
    // Write share a single write on the wire.
    ASSERT_EQ(raw->writes.size(), 4u);
    // 5000 bytes: pieces of 100 + draw (at most what remains) while more than 2048 remain.
    Buf joined;
    std::vector<size_t> sizes;
    const auto& w = raw->writes[2];
    // Walks the records by their length fields, collecting the sizes and joining the payloads for
    // comparison with what was written.
    for (size_t at = 0; at < w.size();) {
      ASSERT_EQ(w[at], 0x17);
      size_t L = tools::BE16(w.data() + at + 3);
      sizes.push_back(L);
      joined.insert(joined.end(), w.begin() + std::ptrdiff_t(at + 5), w.begin() + std::ptrdiff_t(at + 5 + L));
      at += 5 + L;
    }
    EXPECT_EQ(joined, data) << draw;
    // Replays the cutting rule. A draw of 0 gives thirty records of 100 and one of 2000, 1000
    // gives three of 1100 and one of 1700, and 4095 gives 4195 and 805.
    size_t left = 5000;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (left > 2048) {
        EXPECT_EQ(sizes[i], std::min<size_t>(left, 100 + draw)) << draw << " piece " << i;
      } else {
        EXPECT_EQ(sizes[i], left) << draw;
      }
      left -= sizes[i];
    }
    EXPECT_EQ(raw->writes[3].size(), 2048u + 5) << draw;
  }
}

}  // namespace
}  // namespace engine::transport::ssr::obfs
