#include "core/engine/transport/snell/snell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"

namespace engine::transport::snell {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

const Buf kPsk = {'s', 'n', 'e', 'l', 'l', '-', 'p', 's', 'k'};

std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}
Buf FromHex(std::string_view h) {
  Buf out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
Buf Pattern(size_t n) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  for (int ch; (ch = std::fgetc(p)) != EOF;) out += char(ch);
  const int status = pclose(p);
  if (status != 0) out = "exit " + std::to_string(status) + ": " + out;
  return out;
}

// Debian's argon2 command, given the same PSK and salt, prints the key ours derives.
TEST(SnellKey, MatchesArgon2Command) {
  for (std::string salt : {"saltsaltsaltsalt", "0123456789abcdef"}) {
    auto ours = DeriveKey(kPsk, std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()));
    ASSERT_TRUE(ours);
    std::string theirs = Shell("printf '%s' '" + std::string(kPsk.begin(), kPsk.end()) + "' | argon2 " + salt +
                             " -id -t 3 -k 8 -p 1 -l 32 -r");
    while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == ' ')) theirs.pop_back();
    EXPECT_EQ(ToHex(*ours), theirs) << "argon2 must be installed (scripts/install-deps)";
  }
  // Two salts give unrelated keys; a salt of the wrong size is refused.
  auto a = DeriveKey(kPsk, Buf(16, 1)), b = DeriveKey(kPsk, Buf(16, 2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(DeriveKey(kPsk, Buf(15, 1)));
}

// Everything one writer sent, as the bytes on the wire, call by call.
struct Sent {
  std::shared_ptr<ScriptedConn> raw = std::make_shared<ScriptedConn>(Buf{});
  std::shared_ptr<V4Conn> conn = std::make_shared<V4Conn>(raw, kPsk);
};

size_t FrameHeaderP(V4Conn& c) { return c.InitialPaddingLength(); }

TEST(SnellV4, FirstFramesOnTheWire) {
  // A 0-byte write on a fresh connection: the salt and a sealed empty header.
  {
    Sent s;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto n = co_await s.conn->Write({});
      EXPECT_TRUE(n && *n == 0);
    }));
    ASSERT_EQ(s.raw->writes.size(), 1u);
    EXPECT_EQ(s.raw->writes[0].size(), 16u + 23u);
  }
  // A 1-byte first write: salt, header, 256..511 padding bytes, 17 sealed bytes; the next
  // frame has no padding.
  {
    Sent s;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf one = {42};
      (void)co_await s.conn->Write(one);
      (void)co_await s.conn->Write(one);
    }));
    ASSERT_EQ(s.raw->writes.size(), 2u);
    const size_t p = FrameHeaderP(*s.conn);
    EXPECT_GE(p, 256u);
    EXPECT_LE(p, 511u);
    EXPECT_EQ(s.raw->writes[0].size(), 16 + 23 + p + 17);
    EXPECT_EQ(s.raw->writes[1].size(), 23u + 17u);
  }
  // 5000 bytes at once: frames of 1405 - p, then up to 1421 more than the one before.
  {
    Sent s;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto n = co_await s.conn->Write(Pattern(5000));
      EXPECT_TRUE(n && *n == 5000);
    }));
    const size_t p = FrameHeaderP(*s.conn);
    const size_t first = 1405 - p;
    std::vector<size_t> want = {first};
    size_t left = 5000 - first, limit = first + 1421;
    while (left > 0) {
      want.push_back(std::min(left, limit));
      left -= want.back();
      limit = std::min<size_t>(limit + 1421, 16383);
    }
    ASSERT_EQ(s.raw->writes.size(), want.size());
    EXPECT_EQ(s.raw->writes[0].size(), 16 + 23 + p + want[0] + 16);
    for (size_t i = 1; i < want.size(); ++i) EXPECT_EQ(s.raw->writes[i].size(), 23 + want[i] + 16) << i;
    // The whole stream reads back.
    auto in = std::make_shared<ScriptedConn>(s.raw->output);
    V4Conn r(in, kPsk);
    Buf got;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(700);
      while (got.size() < 5000) {
        auto n = co_await r.Read(b);
        if (!n) break;
        got.insert(got.end(), b.begin(), b.begin() + *n);
      }
    }));
    EXPECT_EQ(got, Pattern(5000));
  }
}

// Frames sealed by hand with the key of a chosen salt, for the reader's refusals.
Buf HandFrame(const Buf& salt, std::initializer_list<uint8_t> header) {
  auto key = DeriveKey(kPsk, salt);
  auto aead = shadowaead::NewAESGCM(std::span(key->data(), 16));
  Buf out(salt);
  Buf h(header);
  h.resize(h.size() + 16);
  uint8_t nonce[12] = {};
  EXPECT_TRUE((*aead)->Seal(nonce, h.data(), header.size()));
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

TEST(SnellV4, ReaderRefusals) {
  const Buf salt(16, 9);
  struct Case {
    const char* what;
    Buf input;
    const char* err;
  } cases[] = {
      {"zero chunk", HandFrame(salt, {4, 0, 0, 0, 0, 0, 0}), "zero chunk"},
      {"padding with no payload", HandFrame(salt, {4, 0, 0, 0, 1, 0, 0}), "snell v4 zero chunk with padding"},
      {"payload of 16384", HandFrame(salt, {4, 0, 0, 0, 0, 0x40, 0x00}), "snell v4 frame too large"},
      {"padding of 16384", HandFrame(salt, {4, 0, 0, 0x40, 0x00, 0, 1}), "snell v4 frame too large"},
      {"wrong version byte", HandFrame(salt, {5, 0, 0, 0, 0, 0, 1}), "snell v4 invalid frame header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = std::make_shared<ScriptedConn>(c.input);
    V4Conn r(in, kPsk);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(100);
      auto n = co_await r.Read(b);
      EXPECT_FALSE(n);
      if (!n) EXPECT_EQ(n.error().Message(), c.err);
    }));
    EXPECT_EQ(in->Unread(), 0u);  // nothing past the header is read
  }
  // The zero chunk is the chunk stream's own error value.
  auto in = std::make_shared<ScriptedConn>(HandFrame(salt, {4, 0, 0, 0, 0, 0, 0}));
  V4Conn r(in, kPsk);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf b(10);
    auto n = co_await r.Read(b);
    EXPECT_TRUE(!n && Is(n.error(), shadowaead::ErrZeroChunk));
  }));
}

// Our version-4 frames opened by a reader written from the frame layout in Python with
// python3-cryptography's AES-GCM: header, padding exchange and nonce order are checked by a
// second reader.
TEST(SnellV4, PythonReaderOpensOurFrames) {
  Sent s;
  const Buf data = Pattern(9000);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    (void)co_await s.conn->Write(data);
    (void)co_await s.conn->Write({});
  }));
  const Buf& wire = s.raw->output;
  const std::string dir = ::testing::TempDir();
  const std::string wirePath = dir + "/snell-wire.bin", script = dir + "/snell_read.py";
  std::ofstream(wirePath, std::ios::binary).write(reinterpret_cast<const char*>(wire.data()), wire.size());
  // The key of the writer's random salt (the argon2 command vouches for the derivation above).
  auto key = DeriveKey(kPsk, std::span(wire.data(), 16));
  ASSERT_TRUE(key);
  std::ofstream(dir + "/snell_key.txt") << ToHex(*key);
  const std::string reader = R"(import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
wire = open(sys.argv[1], 'rb').read()
key = bytes.fromhex(open(sys.argv[2]).read().strip())
aead, nonce, pos, out = AESGCM(key[:16]), 0, 16, b''
def opened(blob):
    global nonce
    n = nonce.to_bytes(12, 'little'); nonce += 1
    return aead.decrypt(n, blob, None)
while True:
    h = opened(wire[pos:pos + 23]); pos += 23
    assert len(h) == 7 and h[0] == 4
    p, n = int.from_bytes(h[3:5], 'big'), int.from_bytes(h[5:7], 'big')
    if n == 0:
        assert p == 0
        break
    pad, sealed = bytearray(wire[pos:pos + p]), bytearray(wire[pos + p:pos + p + n + 16]); pos += p + n + 16
    for j in range(0, min(p, len(sealed)), 2):
        pad[j], sealed[j] = sealed[j], pad[j]
    out += opened(bytes(sealed))
assert pos == len(wire)
sys.stdout.write(out.hex())
)";
  std::ofstream(script) << reader;
  const std::string got = Shell("python3 " + script + " " + wirePath + " " + dir + "/snell_key.txt");
  EXPECT_EQ(got, ToHex(data)) << "python3 with python3-cryptography must be installed";
}

// Both ends over an in-memory stream for every version: a request header, the reply byte,
// payload both ways, and the end marker each way.
TEST(SnellStream, EveryVersionBothWays) {
  for (int version : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    auto [a, b] = common::net::deadline::Pipe();
    auto client = ClientStreamConn(a, kPsk, version);
    auto server = ServerStreamConn(b, kPsk, version);
    const Buf up = Pattern(40000), down = Pattern(30000);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Spawn([](SnellPtr server, Buf up, Buf down, uint8_t command) -> awaitable<void> {
        Buf head(4 + 11 + 2);
        EXPECT_TRUE(co_await ReadFull(*server, head));
        EXPECT_EQ(ToHex(head),
                  ToHex(Buf{1, command, 0, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb}));
        Buf got(up.size());
        EXPECT_TRUE(co_await ReadFull(*server, got));
        EXPECT_EQ(got, up);
        Buf tmp(10);
        auto z = co_await server->Read(tmp);
        EXPECT_TRUE(!z && Is(z.error(), shadowaead::ErrZeroChunk));
        Buf reply = {0};
        (void)co_await server->Write(reply);
        (void)co_await server->Write(down);
        (void)co_await server->Write({});
      }(server, up, down, uint8_t(version == 2 ? 5 : 1)));  // version 2 always asks for reuse
      EXPECT_TRUE(co_await WriteHeaderWithReuse(*client, "example.com", 443, version, false));
      (void)co_await client->Write(up);
      (void)co_await client->Write({});
      Buf got(down.size());
      EXPECT_TRUE(co_await ReadFull(*client, got));
      EXPECT_EQ(got, down);
      Buf tmp(10);
      auto z = co_await client->Read(tmp);
      EXPECT_TRUE(!z && Is(z.error(), shadowaead::ErrZeroChunk));
    }));
    (void)a->Close();
    (void)b->Close();
  }
}

TEST(SnellStream, ReplyForms) {
  struct Case {
    Buf reply;
    const char* err;  // empty: the payload follows
  } cases[] = {
      {{0, 'o', 'k'}, ""},
      {{2, 101, 10, 'R', 'e', 'm', 'o', 't', 'e', ' ', 'E', 'O', 'F'}, "server reported code: 101, message: Remote EOF"},
      {{7}, "command not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto in = std::make_shared<ScriptedConn>(c.reply);
    Snell s(in, false);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(2);
      auto n = co_await s.Read(b);
      if (*c.err) {
        EXPECT_TRUE(!n && n.error().Message() == c.err) << (n ? "read" : n.error().Message());
      } else {
        EXPECT_TRUE(n && *n == 2 && b[0] == 'o');
      }
    }));
  }
  // Once consumed, the reply is not read again; a server never reads one.
  auto in = std::make_shared<ScriptedConn>(Buf{0, 9, 0, 8});
  Snell s(in, false);
  Snell server(std::make_shared<ScriptedConn>(Buf{0, 1}), true);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf b(1);
    auto n = co_await s.Read(b);
    EXPECT_TRUE(n && b[0] == 9);
    n = co_await s.Read(b);
    EXPECT_TRUE(n && b[0] == 0);
    n = co_await server.Read(b);
    EXPECT_TRUE(n && b[0] == 0);
  }));
}

TEST(SnellStream, RequestHeaders) {
  struct Case {
    int version;
    bool reuse;
    uint8_t command;
  } cases[] = {{4, false, 1}, {4, true, 5}, {2, false, 5}, {1, false, 1}, {3, true, 5}};
  for (const auto& c : cases) {
    auto raw = std::make_shared<ScriptedConn>(Buf{});
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await WriteHeaderWithReuse(*raw, "a.b", 80, c.version, c.reuse));
    }));
    ASSERT_EQ(raw->writes.size(), 1u);
    EXPECT_EQ(ToHex(raw->writes[0]), ToHex(Buf{1, c.command, 0, 3, 'a', '.', 'b', 0, 80})) << c.version;
  }
  auto raw = std::make_shared<ScriptedConn>(Buf{});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await WriteHeaderWithReuse(*raw, std::string(256, 'h'), 80, 4, false);
    EXPECT_FALSE(r);
    EXPECT_TRUE(co_await WriteHeaderWithReuse(*raw, std::string(255, 'h'), 80, 4, false));
    auto u = co_await WriteUDPHeader(*raw, 2);
    EXPECT_TRUE(!u && u.error().Message() == "unsupport UDP version");
    EXPECT_TRUE(co_await WriteUDPHeader(*raw, 3));
  }));
  ASSERT_EQ(raw->writes.size(), 2u);  // the long host wrote nothing
  EXPECT_EQ(raw->writes[0][3], 255);
  EXPECT_EQ(ToHex(raw->writes[1]), "010600");
}

TEST(SnellV4, PacketFramesAndPadding) {
  Sent s;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto n = co_await s.conn->WritePacketFrame(Pattern(3000));  // one frame, whatever the limit
    EXPECT_TRUE(n && *n == 3000);
    auto big = co_await s.conn->WritePacketFrame(Pattern(16384));
    EXPECT_TRUE(!big && big.error().Message() == "snell v4 frame too large");
  }));
  ASSERT_EQ(s.raw->writes.size(), 1u);
  EXPECT_EQ(s.raw->writes[0].size(), 16 + 23 + FrameHeaderP(*s.conn) + 3000 + 16);

  // Bit-count padding has exactly the bits asked for; the range is checked.
  for (int64_t k : {0, 1, 100, 4088}) {
    Buf pad(511);
    ASSERT_TRUE(internal::MakeV4BitCountPadding(pad, k));
    int64_t ones = 0;
    for (uint8_t b : pad) ones += std::popcount(b);
    EXPECT_EQ(ones, k);
  }
  Buf pad(4);
  EXPECT_FALSE(internal::MakeV4BitCountPadding(pad, 33));
  EXPECT_FALSE(internal::MakeV4BitCountPadding(pad, -1));
  // A sealed payload of zero bits gives random padding (the ratio rule), never a failure.
  Buf zeros(64, 0), out(300);
  EXPECT_TRUE(internal::MakeV4Padding(zeros, out));
}

}  // namespace
}  // namespace engine::transport::snell
