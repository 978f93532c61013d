// The realm's wire pieces against vectors written out by hand: STUN binding messages (the
// IPv4 and IPv6 XOR-MAPPED-ADDRESS samples of the STUN test vectors, the plain
// MAPPED-ADDRESS, malformed ones), punch datagrams, and the readers of the rendezvous
// server's answers; then a socket learning its address from coturn's turnserver.

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/hysteria2/realm/api_client.h"
#include "core/engine/transport/hysteria2/realm/punch.h"
#include "core/engine/transport/hysteria2/realm/stun.h"
#include "core/engine/transport/hysteria2/realm/stun_peer_test.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::hysteria2::realm {
namespace {

using namespace std::chrono_literals;

// Turns spaced hex into bytes. A space may stand between two bytes but not inside one: "2112 a442"
// gives 21 12 a4 42. The loop needs two characters to go on, so a lone last digit is dropped.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The same twelve bytes that Head spells out as its last three words. The IPv6 vectors are masked
// with them as well, so a change here means new hex in those cases too.
const TxID kTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
// Header: type, length, cookie, transaction.
std::string Head(std::string_view type, std::string_view length) {
  // The length counts the bytes after the 20-byte header, not the header itself. The space at the
  // end lets a case append its attributes directly.
  return std::string(type) + " " + std::string(length) + " 2112a442 b7e7a701 bc34d686 fa87dfae ";
}

TEST(RealmSTUN, BindingResponses) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    std::string want;
  };
  // Four bytes of attribute header, then 11 (0x000b) bytes of value padded to 12, so 16 in all.
  // With a 12-byte IPv4 address attribute behind it the message length is 28, the 001c of the
  // first case.
  const std::string soft = "8022 000b 74657374 20766563 746f7220 ";  // SOFTWARE "test vector" padded
  // The XOR values can be checked by hand: port a147 ^ 2112 = 8055, which is 32853, and address
  // e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1. Each refused case breaks one rule and
  // keeps the rest right; "top bits set", for example, has a correct cookie and length, so nothing
  // but its first byte can fail it.
  const Case cases[] = {
      {"IPv4 XOR-MAPPED-ADDRESS after SOFTWARE", Head("0101", "001c") + soft + "0020 0008 0001a147 e112a643", true,
       "192.0.2.1:32853"},
      {"IPv6 XOR-MAPPED-ADDRESS", Head("0101", "0018") + "0020 0014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9", true,
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"plain MAPPED-ADDRESS", Head("0101", "000c") + "0001 0008 00018055 c0000201", true, "192.0.2.1:32853"},
      {"XOR form wins over the plain one", Head("0101", "0018") + "0001 0008 00010001 0a000001 0020 0008 0001a147 e112a643",
       true, "192.0.2.1:32853"},
      {"unknown attributes skipped", Head("0101", "0014") + "8028 0004 deadbeef 0020 0008 0001a147 e112a643", true,
       "192.0.2.1:32853"},
      {"no address", Head("0101", "0010") + soft, false, ""},
      {"error response", Head("0111", "000c") + "0020 0008 0001a147 e112a643", false, ""},
      {"request, not response", Head("0001", "0000"), false, ""},
      {"wrong cookie", "0101 000c 2112a443 b7e7a701 bc34d686 fa87dfae 0020 0008 0001a147 e112a643", false, ""},
      {"length beyond the datagram", Head("0101", "0010") + "0020 0008 0001a147 e112a643", false, ""},
      {"attribute beyond the message", Head("0101", "000c") + "0020 000c 0001a147 e112a643", false, ""},
      {"IPv4 value of the wrong size", Head("0101", "0010") + "0020 000c 0001a147 e112a643 00000000", false, ""},
      {"unknown family", Head("0101", "000c") + "0020 0008 0003a147 e112a643", false, ""},
      {"top bits set", "c101 000c 2112a442 b7e7a701 bc34d686 fa87dfae 0020 0008 0001a147 e112a643", false, ""},
      {"short header", "0101 0000 2112a442 b7e7a701", false, ""},
  };
  for (const auto& c : cases) {
    const auto b = Hex(c.hex);
    auto r = ParseBindingResponse(b);
    ASSERT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().Message());
    if (!r) continue;
    EXPECT_EQ(r->mapped.String(), c.want) << c.name;
    EXPECT_EQ(r->id, kTx) << c.name;
  }
}

TEST(RealmSTUN, RequestAndServerAnswerBytes) {
  const auto req = BindingRequest(kTx);
  EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.end()), Hex(Head("0001", "0000")));
  EXPECT_TRUE(LooksLikeSTUN(req));
  auto id = ParseBindingRequest(req);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kTx);

  struct Case {
    std::string addr, hex;
  };
  const Case cases[] = {
      {"192.0.2.1:32853", Head("0101", "000c") + "0020 0008 0001a147 e112a643"},
      {"[2001:db8:1234:5678:11:2233:4455:6677]:32853",
       Head("0101", "0018") + "0020 0014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"},
  };
  for (const auto& c : cases) {
    // The longest answer is 20 + 4 + 20 = 44 bytes, for IPv6. A buffer too small would give n = 0
    // and fail the comparison below.
    uint8_t out[64];
    const size_t n = BuildBindingResponse(kTx, *AddrPort::Parse(c.addr), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), Hex(c.hex)) << c.addr;
  }
  // This header is well formed, with a zero length that matches the datagram, so its type alone is
  // what gets it refused.
  EXPECT_FALSE(ParseBindingRequest(Hex(Head("0101", "0000")))) << "a response is no request";
}

TEST(RealmPunch, TaggedByKeyAndNonce) {
  PunchKey key{};
  PunchNonce nonce{};
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i);
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = uint8_t(0xf0 + i);
  PunchKey otherKey = key;
  // One flipped bit in the key, and one in the nonce below, must be enough to make a punch
  // foreign.
  otherKey[31] ^= 1;
  PunchNonce otherNonce = nonce;
  otherNonce[0] ^= 1;
  std::set<size_t> sizes;
  // The size differs from call to call, so one punch would prove little. 200 rounds also carry the
  // flipped byte (round % 32) over each of the first 32 positions at least six times.
  for (int round = 0; round < 200; round++) {
    uint8_t b[kPunchMaxSize];
    const size_t n = BuildPunch(key, nonce, b);
    ASSERT_GE(n, kPunchMinSize);
    ASSERT_LE(n, kPunchMaxSize);
    sizes.insert(n);
    const std::span<const uint8_t> p(b, n);
    ASSERT_TRUE(IsPunch(p, key, nonce));
    EXPECT_FALSE(IsPunch(p, otherKey, nonce));
    EXPECT_FALSE(IsPunch(p, key, otherNonce));
    EXPECT_FALSE(IsPunch(p.first(kPunchMinSize - 1), key, nonce)) << "truncated";
    uint8_t flipped[kPunchMaxSize];
    std::memcpy(flipped, b, n);
    flipped[round % 32] ^= 0x40;  // salt or tag
    EXPECT_FALSE(IsPunch(std::span<const uint8_t>(flipped, n), key, nonce));
    EXPECT_FALSE(LooksLikeSTUN(p) && IsPunch(p, otherKey, otherNonce));
  }
  EXPECT_GT(sizes.size(), 10u) << "the padding varies";

  // A punch written out by hand: an all-zero salt, then HMAC-SHA256(key, "hysteria2 realm
  // punch" || nonce || salt) cut to 16 bytes, computed apart from this code.
  auto fixed = Hex("00000000000000000000000000000000 5e1f97dfe7a259723aa075c0e8374462");
  // Exactly 32 bytes, salt and tag, so a punch without padding is accepted.
  EXPECT_TRUE(IsPunch(fixed, key, nonce));
  fixed.push_back(0x55);
  EXPECT_TRUE(IsPunch(fixed, key, nonce)) << "padding is not covered";
  // The resize adds zero bytes as padding, which the line above showed to be ignored, so the
  // length is the one thing left to refuse.
  fixed.resize(kPunchMaxSize + 1);
  EXPECT_FALSE(IsPunch(fixed, key, nonce)) << "too long";
  EXPECT_EQ(HexText(nonce), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // Upper-case digits read the same as the lower-case ones HexText writes. The next two lines
  // cover a text of the wrong length and one with a digit that is not hex.
  EXPECT_EQ(FromHex<16>("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"), nonce);
  EXPECT_FALSE(FromHex<16>("f0f1"));
  EXPECT_FALSE(FromHex<16>("g0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
}

TEST(RealmAnswers, HeadChunksAndEvents) {
  struct HeadCase {
    std::string text;
    bool ok;
    int status;
    int64_t length;
    bool chunked;
  };
  // A length of -1 means none was given, and a chunked answer reports -1 even with a
  // Content-Length beside it. Bare \n line ends and spaces around a value are accepted. Two
  // different lengths, a negative one, a transfer coding other than chunked and a line without a
  // colon fail the whole head.
  const HeadCase heads[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Type: application/json", true, 200, 12, false},
      {"HTTP/1.1 204 No Content", true, 204, -1, false},
      {"HTTP/1.0 401 Unauthorized\nContent-Length:  3  ", true, 401, 3, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", true, 200, -1, true},
      {"HTTP/1.1 200", true, 200, -1, false},
      {"HTTP/1.1 20 OK", false, 0, 0, false},
      {"HTTP/2 200 OK", false, 0, 0, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1", false, 0, 0, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2", false, 0, 0, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip", false, 0, 0, false},
      {"HTTP/1.1 200 OK\r\nno colon here", false, 0, 0, false},
      {"", false, 0, 0, false},
  };
  for (const auto& c : heads) {
    auto h = ParseResponseHead(c.text);
    ASSERT_EQ(bool(h), c.ok) << c.text;
    if (!h) continue;
    EXPECT_EQ(h->status, c.status) << c.text;
    EXPECT_EQ(h->length, c.length) << c.text;
    EXPECT_EQ(h->chunked, c.chunked) << c.text;
  }

  struct ChunkCase {
    std::string text;
    bool ok, done;
    std::string body;
  };
  // Sizes are hex, so "A" announces ten bytes. A chunk extension (";x=y") and trailer lines are
  // skipped, and "extra" after the final blank line stays out of the body. The third case has no
  // zero chunk: its body is delivered, but done stays false.
  const ChunkCase chunks[] = {
      {"5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", true, true, "hello world"},
      {"5\r\nhello\r\n0\r\nTrailer: x\r\n\r\nextra", true, true, "hello"},
      {"A\r\n0123456789\r\n", true, false, "0123456789"},
      {"5\r\nhelloX\r\n", false, false, ""},
      {"zz\r\n", false, false, ""},
      {"\r\n", false, false, ""},
  };
  for (const auto& c : chunks) {
    // Fed whole and byte by byte: the same outcome.
    for (size_t step : {c.text.size(), size_t(1)}) {
      ChunkedReader r;
      std::string out;
      Result<bool> last = false;
      // last starts as "no error, not done". The loop stops at the first error or as soon as the
      // reader reports the end, so a finished reader is not fed again.
      for (size_t i = 0; i < c.text.size() && last && !*last; i += step) last = r.Feed(c.text.substr(i, step), out);
      ASSERT_EQ(bool(last), c.ok) << c.text << " step " << step;
      if (!last) continue;
      EXPECT_EQ(*last, c.done) << c.text;
      EXPECT_EQ(out, c.body) << c.text;
    }
  }

  EventParser p;
  // The blank line completes the first event. The comment line yields nothing, and the unfinished
  // "event: pu" has to wait inside the parser for the next Feed.
  auto a = p.Feed("event: heartbeat_ack\ndata: {\"ttl\":60}\n\n: a comment\nevent: pu");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].kind, "heartbeat_ack");
  EXPECT_EQ((*a)[0].data, "{\"ttl\":60}");
  // "nch" completes the kind begun in the previous call, here with a \r\n line end. Two data lines
  // are joined by a newline, with or without a space after the colon. The kind "empty" must not
  // leak into the following block, which falls back to "message".
  auto b = p.Feed("nch\r\ndata: one\ndata:two\n\nevent: empty\n\ndata: x\n\n");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 2u) << "a block without data is no event";
  EXPECT_EQ((*b)[0].kind, "punch");
  EXPECT_EQ((*b)[0].data, "one\ntwo");
  EXPECT_EQ((*b)[1].kind, "message");
  EventParser big;
  // The text holds no line end, so the parser has to refuse on size while the line is still
  // growing.
  EXPECT_FALSE(big.Feed("data: " + std::string(70 * 1024, 'x'))) << "a block is bounded";
}

TEST(RealmSTUN, AddressFromTurnserver) {
  // A missing turnserver fails the test instead of skipping it.
  ASSERT_TRUE(zup::interop::dialer::HaveProgram("turnserver")) << "turnserver (Debian package coturn) is this test's peer";
  // Declared before stun, so it is destroyed after it: the server's log and user database sit in
  // this directory while the peer is still running.
  zup::interop::dialer::TempDir dir;
  auto stun = testing::StartStunPeer(dir.path());
  ASSERT_TRUE(stun.peer) << stun.why;
  // The 30 seconds leave room for the 20 given to Binding, so a silent server shows up as
  // Binding's own error and not as the whole run timing out.
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    // EXPECT and co_return instead of ASSERT, whose plain return is not allowed in a coroutine.
    EXPECT_TRUE(u);
    if (!u) co_return;
    auto conn = std::make_shared<PunchConn>(*u);
    // Someone reads the socket, as the QUIC listener does on a server.
    bool other = false;
    // Without captures on purpose: parameters are copied into the coroutine's frame, while
    // captures would stay in the lambda object and could be gone when the coroutine resumes.
    auto reader = [](PunchConnPtr c, bool* other) -> awaitable<void> {
      std::vector<uint8_t> b(2048);
      for (;;) {
        auto r = co_await c->ReadFrom(b);
        if (!r) co_return;
        *other = true;
      }
    };
    // The reader writes to other through a pointer into this coroutine's frame. The short sleep
    // after Close at the end gives it time to return before that frame goes away.
    Spawn(reader(conn, &other));
    auto a = co_await conn->Binding(WithTimeout(Context(), 20s).first, *AddrPort::Parse(stun.Address()));
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    if (a) EXPECT_EQ(a->String(), conn->LocalAddr().String()) << "on loopback the mapped address is the socket's";
    EXPECT_FALSE(other) << "the answer was taken out of the stream";
    (void)conn->Close();
    (void)co_await Sleep(Context(), 20ms);
  }));
}

}  // namespace
}  // namespace engine::transport::hysteria2::realm
