/*
 * Checks the VMess client by three means: its primitives against OpenSSL and a Python oracle, its
 * request bytes against that oracle, and its stream and packet flows against a coroutine that
 * plays the server. The flow tests share one shape: a pipe gives two ends, a server half is
 * spawned on b with the client's user id, and the client dials on a in the same loop. Where the
 * dial is awaited, the server must be spawned first, because the pipe holds nothing and the header
 * is written before the dial returns. Checks inside coroutines use EXPECT with an explicit
 * co_return, since ASSERT expands to a plain return, which a coroutine can't contain.
 */
#include "core/engine/transport/vmessproto/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <sstream>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/packetaddr/packetaddr.h"
#include "core/engine/transport/vmessproto/testserver.h"
#include "core/engine/transport/xudp/xudp.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::vmessproto {
namespace {

using namespace std::chrono_literals;
namespace ts = testserver;

// The literal command key in KDFAgreesWithAnIndependentReading belongs to this id, so the two must
// change together.
constexpr std::string_view kClientTestUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Unix seconds of the system clock. The flow tests leave the client's Now null, so client and
// server half read the same clock when the request is authenticated.
int64_t ClientTestNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// RunFor without the whole task's text in the failure message.
bool ClientTestRun(Duration limit, std::function<awaitable<void>()> fn) { return RunFor(limit, std::move(fn)); }

// Byte i is i * 131 plus i / 256, mod 256: 0, 131, 6 and so on. The shift keeps blocks of 256
// apart: byte 256 is 1 where byte 0 is 0. Without it the pattern would repeat every 256 bytes, and
// since 16384 is a multiple of 256, swapped full chunks would compare equal.
std::vector<uint8_t> ClientTestPattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + (i >> 8));
  return v;
}

// The mask stream is SHAKE128 itself: its bytes equal OpenSSL's for the same seed.
TEST(VmessCrypto, Shake128MatchesOpenSSL) {
  for (size_t seedLen : {0, 16, 100}) {
    std::vector<uint8_t> seed = ClientTestPattern(seedLen);
    // 600 bytes run past SHAKE128's 168-byte output block three times, so the refill between
    // blocks is compared too.
    std::vector<uint8_t> want(600);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
    EVP_DigestUpdate(c, seed.data(), seed.size());
    EVP_DigestFinalXOF(c, want.data(), want.size());
    EVP_MD_CTX_free(c);
    Shake128 s(seed);
    for (size_t i = 0; i < want.size(); i += 2) {
      uint16_t v = s.Next();
      // Next joins two stream bytes with the high byte first: 0x12 then 0x34 gives 0x1234. Hence
      // the loop's step of 2 and the even length of want.
      ASSERT_EQ(v, uint16_t((want[i] << 8) | want[i + 1])) << "seed " << seedLen << " offset " << i;
    }
  }
}

// One path element is one HMAC over the root HMAC: the nesting equals the textbook
// definition computed with OpenSSL's HMAC.
TEST(VmessCrypto, KDFNestsHMAC) {
  auto key = ClientTestPattern(16);
  unsigned len = 0;
  uint8_t root[32];
  // The fixed text is the HMAC key (14 bytes, without the terminating zero) and the KDF's key is
  // the message, the reverse of what the parameter name suggests.
  HMAC(EVP_sha256(), "VMess AEAD KDF", 14, key.data(), key.size(), root, &len);
  // With no path the KDF is HMAC-SHA256 keyed by the root text.
  auto k0 = KDF(key, {});
  EXPECT_EQ(0, std::memcmp(k0.data(), root, 32));
  auto k1 = KDF(key, {Bytes("x")});
  // A path element must change the result, a repeated call must give the same one, and swapping
  // two elements must not: the order of the path is part of the derivation.
  EXPECT_NE(0, std::memcmp(k1.data(), root, 32));
  auto k1b = KDF(key, {Bytes("x")});
  EXPECT_EQ(k1, k1b);
  EXPECT_NE(KDF(key, {Bytes("x"), Bytes("y")}), KDF(key, {Bytes("y"), Bytes("x")}));
}

// testdata/vmess_oracle.py: the key derivation and the AEAD request read independently, in
// Python from the protocol's description, so that a fault the client shares with the test
// server (which reuses the client's primitives) still shows.
std::string VmessOracle(const std::string& args) {
  // Starts at -1, so a command that leaves the status unset fails the check below. The arguments
  // become part of a shell line, and quoting them is the caller's task.
  int status = -1;
  std::string out = zup::interop::dialer::CommandOutput(
      "/usr/bin/python3 " + zup::interop::dialer::SourcePath("core/engine/transport/vmessproto/testdata/vmess_oracle.py") +
          " " + args + " 2>&1",
      &status);
  // The script's error output is merged into out, so a Python failure shows its own text here.
  // EXPECT is needed because ASSERT works only in functions that return void.
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Two lower-case digits per byte, high half first: 0xb5 gives "b5". The case matters, as the
// result is compared with the oracle's output as text.
std::string VmessHex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TEST(VmessCrypto, KDFAgreesWithAnIndependentReading) {
  ZUP_NEED_PYTHON("cryptography", "python3-cryptography");
  const auto key16 = ClientTestPattern(16);
  const auto long_key = ClientTestPattern(100);     // longer than a block: hashed first
  const auto long_element = ClientTestPattern(80);  // a path element longer than a block
  const auto aid = ClientTestPattern(16), nonce = ClientTestPattern(8);
  struct Case {
    std::string what;
    std::array<uint8_t, 32> got;
    // Spans, not copies: the vectors declared above must outlive the table.
    std::vector<std::span<const uint8_t>> path;
    std::span<const uint8_t> key;
  };
  const Case cases[] = {
      {"empty key, no path", KDF({}, {}), {}, {}},
      {"no path", KDF(key16, {}), {}, key16},
      {"one element", KDF(key16, {Bytes("AES Auth ID Encryption")}), {Bytes("AES Auth ID Encryption")}, key16},
      {"header key", KDF(key16, {Bytes("VMess Header AEAD Key"), aid, nonce}),
       {Bytes("VMess Header AEAD Key"), aid, nonce}, key16},
      {"long key and element", KDF(long_key, {long_element, Bytes("x")}), {long_element, Bytes("x")}, long_key},
  };
  for (const auto& c : cases) {
    // The quotes keep the empty key of the first case as an argument of its own; unquoted, it
    // would vanish from the command line. No path element in the table is empty, so those go bare.
    std::string args = "kdf '" + VmessHex(c.key) + "'";
    for (auto e : c.path) args += " " + VmessHex(e);
    EXPECT_EQ(VmessHex(c.got), VmessOracle(args)) << c.what;
  }
  // KDF16 is the first half.
  EXPECT_EQ(VmessHex(KDF16(key16, {Bytes("x")})), VmessOracle("kdf " + VmessHex(key16) + " 78").substr(0, 32));
  auto user = common::utils::UUIDMap(std::string(kClientTestUser));
  EXPECT_EQ(VmessHex(CmdKey(user)), VmessOracle("cmdkey " + std::string(kClientTestUser)));
  // Written down once from the oracle: the command key of the test user.
  EXPECT_EQ(VmessHex(CmdKey(user)), "b50d916ac0cec067981af8e5f38a758f");
}

// The request the client writes under the AEAD header (alter id 0), opened by the oracle:
// the authentication id carries the client's clock and its CRC, both sealed parts open under
// the derived keys, and the header's fields are those the published protocol gives for each
// security, option and destination (the expected values written out by hand).
TEST(VmessClient, AeadRequestOpensIndependently) {
  ZUP_NEED_PYTHON("cryptography", "python3-cryptography");
  struct Case {
    std::string_view security;
    bool padding, authLen, udp;
    NetAddr dest;
    // Only the fields listed here are compared, so a row can leave out what an earlier row already
    // covers.
    std::map<std::string, std::string> want;
  };
  // The option byte is a sum of the kOpt bits. Chunk stream and masking give 0x01 + 0x04 = 0x05;
  // padding (0x08) and authenticated length (0x10) raise it to 0x1d. "none" drops the
  // authenticated length even when asked, giving 0x0d. "aes-128-cfb" keeps only 0x01 though both
  // extras are asked for. "zero" goes out with security byte 5, the same as "none", and is told
  // apart by an option byte of 0.
  const Case cases[] = {
      {"aes-128-gcm", false, false, false, NetAddr::Host("tcp", "example.com", 443),
       {{"security", "3"}, {"option", "0x05"}, {"command", "1"}, {"port", "443"}, {"address", "example.com"}}},
      {"chacha20-poly1305", true, true, false, NetAddr("tcp", AddrPort(IP::V4(192, 0, 2, 1), 80)),
       {{"security", "4"}, {"option", "0x1d"}, {"command", "1"}, {"port", "80"}, {"address", "192.0.2.1"}}},
      {"none", false, false, true, NetAddr("udp", AddrPort(*IP::Parse("2001:db8::1"), 53)),
       {{"security", "5"}, {"option", "0x05"}, {"command", "2"}, {"port", "53"},
        {"address", "[2001:0db8:0000:0000:0000:0000:0000:0001]"}}},
      {"none", true, true, false, NetAddr::Host("tcp", "example.com", 443),
       {{"security", "5"}, {"option", "0x0d"}, {"command", "1"}}},
      {"zero", false, false, false, NetAddr::Host("tcp", "example.com", 443),
       {{"security", "5"}, {"option", "0x00"}, {"command", "1"}}},
      {"aes-128-cfb", true, true, false, NetAddr::Host("tcp", "example.com", 443),
       {{"security", "1"}, {"option", "0x01"}, {"command", "1"}}},
  };
  // A fixed clock makes the time in the authentication id predictable. It is static because the
  // clock lambda captures nothing, yet passes the value by reference.
  static constexpr int64_t kAt = 1700000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + (c.udp ? " udp " : " tcp ") + c.dest.String());
    ClientOptions opts{c.padding, c.authLen, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kAt)); }};
    auto client = Client::New(kClientTestUser, c.security, 0, opts);
    ASSERT_TRUE(client);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(ClientTestRun(10s, [&]() -> awaitable<void> {
      auto [a, b] = common::net::deadline::Pipe();
      bool dialed = false;
      // The spawned lambda takes all it needs as parameters, which are copied into the coroutine's
      // frame. Captures would live in the lambda object, which is gone at the end of this
      // statement while the coroutine may still run. The other spawned lambdas follow the same
      // rule.
      Spawn([](std::shared_ptr<Client> cl, ConnPtr a, NetAddr dest, bool udp, bool* dialed) -> awaitable<void> {
        if (udp) {
          EXPECT_TRUE(co_await cl->DialPacketConn(a, dest));
        } else {
          EXPECT_TRUE(co_await cl->DialConn(a, dest));
        }
        *dialed = true;
      }(*client, a, c.dest, c.udp, &dialed));
      std::vector<uint8_t> buf(4096);
      // The reads let the dial's writes finish. A further read after the last header byte could
      // wait for bytes that don't come, so after each read the dialer gets up to 50 turns to set
      // the flag.
      while (!dialed) {
        auto n = co_await b->Read(buf);
        if (!n) break;
        wire.insert(wire.end(), buf.begin(), buf.begin() + *n);
        // The writer finishes once the pipe has handed over its bytes.
        for (int i = 0; i < 50 && !dialed; ++i) co_await Yield();
      }
      (void)b->Close();
    }));
    std::map<std::string, std::string> got;
    std::istringstream lines(VmessOracle("open " + std::string(kClientTestUser) + " " + VmessHex(wire)));
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first '=', so "option=0x05" gives option and 0x05. A line without one, such
      // as part of an error text, stops the test and is shown.
      auto eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Looking up a field the oracle did not print gives an empty string, so a missing field fails
    // its comparison.
    EXPECT_EQ(got["time"], std::to_string(kAt));
    EXPECT_EQ(got["authcrc"], "ok");
    EXPECT_EQ(got["version"], "1");
    EXPECT_EQ(got["reserved"], "0");
    EXPECT_EQ(got["checksum"], "ok");
    EXPECT_EQ(got["after"], "0") << "the header and nothing else goes out before the first write";
    // 32 hex digits are the 16 bytes of the body IV and of the body key.
    EXPECT_EQ(got["iv"].size(), 32u);
    EXPECT_EQ(got["key"].size(), 32u);
    EXPECT_NE(got["iv"], got["key"]);
    for (const auto& [field, value] : c.want) EXPECT_EQ(got[field], value) << field;
  }
}

TEST(VmessClient, Construction) {
  struct Case {
    std::string_view user, security;
    int alter;
    // Empty when the construction must succeed, otherwise the exact error text.
    std::string err;
  };
  // "AUTO" is refused although "auto" is accepted, because names are not folded to lower case
  // here. The empty user fails even with a valid security.
  const Case cases[] = {
      {kClientTestUser, "auto", 0, ""},
      {"any text", "none", 4, ""},
      {kClientTestUser, "AUTO", 0, "vmess: unsupported security type: AUTO"},
      {kClientTestUser, "aes-256-gcm", 0, "vmess: unsupported security type: aes-256-gcm"},
      {"", "auto", 0, "vmess: user id is empty"},
  };
  for (const auto& c : cases) {
    auto r = Client::New(c.user, c.security, c.alter, {});
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.security;
    } else {
      ASSERT_FALSE(r) << c.security;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // A text that is not a UUID becomes its name-based UUID.
  auto r = Client::New("any text", "none", 0, {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->User(), common::utils::UUIDMap("any text"));
}

// One row of the transfer matrix. The test sets padding and authLen to the same value, so they are
// covered together and not apart.
struct TransferCase {
  std::string_view security;
  int alter;
  bool padding, authLen;
};

// Streams both ways for every security under both headers, with and without padding and
// authenticated length: the server half authenticates the header, sees the destination,
// echoes what it reads (chunks of all sizes, one longer than a chunk), and the client's end
// chunk reaches it as the end of the stream.
TEST(VmessClient, TransferBothWays) {
  std::vector<TransferCase> cases;
  // Five securities, two alter id counts and two padding settings make 20 runs. Alter id 0 selects
  // the AEAD header and 4 the legacy one.
  for (auto sec : {"none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"})
    for (int alter : {0, 4})
      for (bool pad : {false, true}) cases.push_back({sec, alter, pad, pad});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " alter " + std::to_string(c.alter) + (c.padding ? " padded" : ""));
    EXPECT_TRUE(ClientTestRun(20s, [&]() -> awaitable<void> {
      auto client = Client::New(kClientTestUser, c.security, c.alter, {c.padding, c.authLen, nullptr});
      EXPECT_TRUE(client);
      if (!client) co_return;
      auto [a, b] = common::net::deadline::Pipe();
      auto user = (*client)->User();
      int alter = c.alter;
      // "zero" passes raw bytes without chunks, so it has no end chunk to mark the end of the
      // stream. Both halves treat its ending apart.
      bool zero = c.security == "zero";
      Spawn([](ConnPtr b, common::utils::UUID user, int alter, bool zero) -> awaitable<void> {
        auto s = co_await ts::Accept(b, user, alter, ClientTestNow());
        EXPECT_TRUE(s);
        if (!s) co_return;
        EXPECT_EQ((*s)->request().dest.String(), "example.com:443");
        std::vector<uint8_t> buf(70000);
        for (;;) {
          auto n = co_await (*s)->Read(buf);
          if (!n) {
            // With chunks, only the client's empty end chunk may end the loop, and it reads as
            // ErrEOF. Under "zero" the client just closes, so whatever error that gives is
            // accepted.
            EXPECT_TRUE(zero || Is(n.error(), ErrEOF)) << n.error().Message();
            break;
          }
          auto w = co_await (*s)->Write(std::span(buf.data(), *n));
          EXPECT_TRUE(w);
        }
        (void)co_await (*s)->Write({});
        (void)(*s)->Close();
      }(b, user, alter, zero));
      auto conn = co_await (*client)->DialConn(a, NetAddr::Host("tcp", "example.com", 443));
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      // The pipe holds nothing: the writes run beside the reads.
      std::vector<uint8_t> all;
      // 16384 + 5 needs at least two chunks and 100000 at least seven. The echo doesn't keep write
      // boundaries, so the parts are joined and compared as one run of 117390 bytes. The list in
      // the writer below must stay the same as this one, or ReadFull waits for bytes that were not
      // sent.
      for (size_t size : {size_t(1), size_t(1000), kMaxChunkPayload + 5, size_t(100000)}) {
        auto part = ClientTestPattern(size);
        all.insert(all.end(), part.begin(), part.end());
      }
      Spawn([](ConnPtr c) -> awaitable<void> {
        for (size_t size : {size_t(1), size_t(1000), kMaxChunkPayload + 5, size_t(100000)}) {
          auto data = ClientTestPattern(size);
          EXPECT_TRUE(co_await c->Write(data)) << size;
        }
      }(*conn));
      std::vector<uint8_t> got(all.size());
      // Asks for exactly the bytes written, so it returns without needing an end of stream.
      auto r = co_await ReadFull(**conn, got);
      EXPECT_TRUE(r);
      EXPECT_TRUE(got == all);
      if (zero) {
        (void)(*conn)->Close();
        co_return;
      }
      // The empty write sends the end chunk. The server half reads it as ErrEOF, leaves its loop
      // and answers with an end chunk of its own, which the Read below must report as ErrEOF. This
      // has to follow the full echo, since it closes the client's writing direction.
      EXPECT_TRUE(co_await (*conn)->Write({}));
      uint8_t one[1];
      auto end = co_await (*conn)->Read(one);
      EXPECT_TRUE(!end && Is(end.error(), ErrEOF));
      (void)(*conn)->Close();
    }));
  }
}

// Forged answers end the stream with an error and deliver nothing: a flipped tag in the
// first chunk, a response byte other than the request's.
TEST(VmessClient, ForgedResponse) {
  struct Case {
    std::string_view security;
    int alter;
    ts::Forgery forge;
    std::string want;
  };
  // In forge the first flag spoils the response byte and the second the tag of the first chunk.
  // AES-128-CFB has no AEAD tag, but its checksum must fail with the same error.
  const Case cases[] = {
      {"aes-128-gcm", 0, {false, true}, "vmess: message authentication failed"},
      {"chacha20-poly1305", 4, {false, true}, "vmess: message authentication failed"},
      {"aes-128-cfb", 0, {false, true}, "vmess: message authentication failed"},
      {"aes-128-gcm", 0, {true, false}, "vmess: unexpected response header"},
      {"none", 4, {true, false}, "vmess: unexpected response header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " " + c.want);
    EXPECT_TRUE(ClientTestRun(10s, [&]() -> awaitable<void> {
      auto client = Client::New(kClientTestUser, c.security, c.alter, {});
      auto [a, b] = common::net::deadline::Pipe();
      Spawn([](ConnPtr b, common::utils::UUID user, int alter, ts::Forgery f) -> awaitable<void> {
        auto s = co_await ts::Accept(b, user, alter, ClientTestNow(), f);
        EXPECT_TRUE(s);
        if (!s) co_return;
        std::vector<uint8_t> data(64, 7);
        (void)co_await (*s)->Write(data);
      }(b, (*client)->User(), c.alter, c.forge));
      auto conn = co_await (*client)->DialConn(a, NetAddr("tcp", AddrPort(IP::V4(192, 0, 2, 1), 80)));
      EXPECT_TRUE(conn);
      std::vector<uint8_t> buf(100);
      // The dial succeeds, since it only writes the request; the forged answer shows at the first
      // Read.
      auto r = co_await (*conn)->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        // Only the start of the message is compared, so it may carry further detail after the
        // expected text.
        EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
      }
      // The error must last: a second Read may not skip the bad part and deliver what follows.
      auto again = co_await (*conn)->Read(buf);
      EXPECT_FALSE(again);
      (void)(*conn)->Close();
      (void)b->Close();
    }));
  }
}

// The early dial writes nothing until the first write, which carries header and data.
TEST(VmessClient, EarlyDialWaitsForFirstWrite) {
  EXPECT_TRUE(ClientTestRun(10s, [&]() -> awaitable<void> {
    auto client = Client::New(kClientTestUser, "aes-128-gcm", 0, {});
    auto [a, b] = common::net::deadline::Pipe();
    // Not awaited, unlike DialConn: nothing is written to the pipe yet, so the server half can be
    // spawned afterwards.
    auto conn = (*client)->DialEarlyConn(a, NetAddr("tcp", AddrPort(IP::MustParse("2001:db8::1"), 8443)));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // A plain pointer into the connection that conn owns, valid only while conn lives.
    auto* early = dynamic_cast<common::buf::EarlyConn*>(conn->get());
    EXPECT_TRUE(early && early->NeedHandshake());
    Spawn([](ConnPtr b, common::utils::UUID user) -> awaitable<void> {
      auto s = co_await ts::Accept(b, user, 0, ClientTestNow());
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_EQ((*s)->request().dest.String(), "[2001:db8::1]:8443");
      std::vector<uint8_t> buf(10);
      // One Read gives the three bytes of "hi!", which shows that the first write's data followed
      // the header.
      auto n = co_await (*s)->Read(buf);
      EXPECT_TRUE(n && *n == 3);
      (void)co_await (*s)->Write(std::span(buf.data(), 3));
    }(b, (*client)->User()));
    std::vector<uint8_t> hi = {'h', 'i', '!'};
    EXPECT_TRUE(co_await (*conn)->Write(hi));
    EXPECT_FALSE(early->NeedHandshake());
    std::vector<uint8_t> got(3);
    EXPECT_TRUE(co_await ReadFull(**conn, got));
    EXPECT_EQ(got, hi);
    (void)(*conn)->Close();
  }));
}

// UDP by the UDP command keeps datagram boundaries both ways.
TEST(VmessClient, PacketDial) {
  for (auto sec : {"aes-128-gcm", "none", "aes-128-cfb"}) {
    SCOPED_TRACE(sec);
    EXPECT_TRUE(ClientTestRun(10s, [&]() -> awaitable<void> {
      // Padding is asked for, so a chunk on the wire can be longer than its datagram; the size
      // check below shows that the padding is taken off again.
      auto client = Client::New(kClientTestUser, sec, 0, {true, false, nullptr});
      auto [a, b] = common::net::deadline::Pipe();
      NetAddr dest("udp", AddrPort(IP::V4(192, 0, 2, 53), 53));
      Spawn([](ConnPtr b, common::utils::UUID user) -> awaitable<void> {
        auto s = co_await ts::Accept(b, user, 0, ClientTestNow());
        EXPECT_TRUE(s);
        if (!s) co_return;
        EXPECT_EQ((*s)->request().keys.command, Command::kUDP);
        EXPECT_EQ((*s)->request().dest.String(), "192.0.2.53:53");
        // Must match the number of sizes the client sends below; with fewer rounds the client's
        // last ReadFrom would get no echo.
        for (int i = 0; i < 3; ++i) {
          // ReadChunk rather than Read, because a datagram is exactly one chunk and the echo has
          // to keep that boundary.
          auto chunk = co_await (*s)->ReadChunk();
          EXPECT_TRUE(chunk);
          if (!chunk) co_return;
          std::vector<uint8_t> echo(chunk->begin(), chunk->end());
          (void)co_await (*s)->Write(echo);
        }
      }(b, (*client)->User()));
      auto pc = co_await (*client)->DialPacketConn(a, dest);
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      for (size_t size : {size_t(1), size_t(1400), size_t(9000)}) {
        auto data = ClientTestPattern(size);
        EXPECT_TRUE(co_await (*pc)->WriteTo(data, dest));
        // Larger than kMaxPacketPayload, which works out at 64925, so no datagram is cut short by
        // the buffer.
        std::vector<uint8_t> buf(65536);
        auto d = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(d);
        if (!d) co_return;
        EXPECT_EQ(d->n, size);
        // The UDP command carries one destination for the whole flow, so answers are reported as
        // coming from it.
        EXPECT_EQ(d->addr.String(), dest.String());
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(d->n)), data);
      }
      (void)(*pc)->Close();
    }));
  }
}

// XUDP: the mux command without an address, then a New frame with the global id, Keep
// frames naming each datagram's destination; answers name their sources, keep-alives are
// skipped.
TEST(VmessClient, XUDP) {
  EXPECT_TRUE(ClientTestRun(10s, [&]() -> awaitable<void> {
    auto client = Client::New(kClientTestUser, "chacha20-poly1305", 0, {});
    auto [a, b] = common::net::deadline::Pipe();
    NetAddr dest("udp", AddrPort(IP::V4(192, 0, 2, 1), 53));
    NetAddr other = NetAddr::Host("udp", "dns.example", 853);
    xudp::GlobalID gid = {1, 2, 3, 4, 5, 6, 7, 8};
    Spawn([](ConnPtr b, common::utils::UUID user, NetAddr dest, NetAddr other, xudp::GlobalID gid) -> awaitable<void> {
      auto s = co_await ts::Accept(b, user, 0, ClientTestNow());
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_EQ((*s)->request().keys.command, Command::kMux);
      // The mux command's header names no destination; the frames carry it instead.
      EXPECT_FALSE((*s)->request().dest);
      auto f1 = co_await xudp::ReadFrame(**s);
      EXPECT_TRUE(f1);
      if (!f1) co_return;
      EXPECT_EQ(f1->status, xudp::kStatusNew);
      EXPECT_EQ(f1->addr.String(), dest.String());
      EXPECT_TRUE(f1->gid && *f1->gid == gid);
      auto f2 = co_await xudp::ReadFrame(**s);
      // The second datagram goes to another destination in the same session, so it is a Keep frame
      // with its own address. The global id belongs to the New frame alone.
      EXPECT_TRUE(f2 && f2->status == xudp::kStatusKeep && f2->addr.String() == other.String() && !f2->gid);
      // The keep-alive carries two payload bytes, so skipping it means consuming its data as well;
      // otherwise the answer's frame would be parsed from the wrong place.
      auto ka = xudp::EncodeFrame({0, xudp::kStatusKeepAlive, xudp::kOptionData, {}, {}, {9, 9}});
      auto answer = xudp::EncodeFrame({0, xudp::kStatusKeep, xudp::kOptionData, other, {}, {4, 5}});
      // Both frames go out in one write, so the client has to find the frame boundary itself.
      std::vector<uint8_t> out = *ka;
      out.insert(out.end(), answer->begin(), answer->end());
      (void)co_await (*s)->Write(out);
    }(b, (*client)->User(), dest, other, gid));
    auto pc = co_await (*client)->DialXUDPPacketConn(a, dest, gid);
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    std::vector<uint8_t> q = {1, 2, 3};
    EXPECT_TRUE(co_await (*pc)->WriteTo(q, dest));
    EXPECT_TRUE(co_await (*pc)->WriteTo(q, other));
    std::vector<uint8_t> buf(100);
    auto d = co_await (*pc)->ReadFrom(buf);
    // A single ReadFrom must give the second frame: first byte 4, not the keep-alive's 9. The
    // source comes back as a host name, without being resolved.
    EXPECT_TRUE(d && d->n == 2 && buf[0] == 4 && d->addr.String() == "dns.example:853");
    (void)(*pc)->Close();
  }));
}

// The packet-address encoding over the UDP command: the header names the marker, and each
// datagram carries its own destination.
TEST(VmessClient, PacketAddr) {
  EXPECT_TRUE(ClientTestRun(10s, [&]() -> awaitable<void> {
    auto client = Client::New(kClientTestUser, "aes-128-gcm", 0, {});
    auto [a, b] = common::net::deadline::Pipe();
    NetAddr v4("udp", AddrPort(IP::V4(192, 0, 2, 9), 5353)), v6("udp", AddrPort(IP::MustParse("2001:db8::2"), 53));
    Spawn([](ConnPtr b, common::utils::UUID user, NetAddr v4, NetAddr v6) -> awaitable<void> {
      auto s = co_await ts::Accept(b, user, 0, ClientTestNow());
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_EQ((*s)->request().dest.String(), "sp.packet-addr.v2fly.arpa:443");
      for (const auto& want : {v4, v6}) {
        auto chunk = co_await (*s)->ReadChunk();
        EXPECT_TRUE(chunk);
        if (!chunk) co_return;
        // The chunk starts with the encoded destination, ahead of the payload.
        auto addr = packetaddr::ParseAddress(*chunk);
        EXPECT_TRUE(addr && addr->first.String() == want.String());
        // The chunk is echoed with its address prefix, so the client reads the address it sent to
        // as the source of the answer.
        std::vector<uint8_t> echo(chunk->begin(), chunk->end());
        (void)co_await (*s)->Write(echo);
      }
    }(b, (*client)->User(), v4, v6));
    auto inner = co_await (*client)->DialPacketConn(a, packetaddr::MagicDestination());
    EXPECT_TRUE(inner);
    if (!inner) co_return;
    // The wrapper adds the address on WriteTo and takes it off on ReadFrom; the inner flow sees
    // just the marker destination.
    auto pc = packetaddr::NewConn(*inner);
    // Same order as the server half's loop, which checks each chunk against v4 first and then v6.
    for (const auto& to : {v4, v6}) {
      std::vector<uint8_t> q = {7, 8, 9};
      EXPECT_TRUE(co_await pc->WriteTo(q, to));
      std::vector<uint8_t> buf(100);
      auto d = co_await pc->ReadFrom(buf);
      // Length 3 with 9 as the last byte shows that the address prefix was removed and not counted
      // as payload.
      EXPECT_TRUE(d && d->n == 3 && buf[2] == 9 && d->addr.String() == to.String());
    }
    (void)pc->Close();
  }));
}

}  // namespace
}  // namespace engine::transport::vmessproto
