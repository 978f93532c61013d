/*
 * Checks the AEAD layer from key derivation up to the stream connection. The cipher and datagram
 * tests loop over one shared table and try each entry alone: seal, open, tamper, rekey, and
 * datagrams packed by one route and unpacked by the other. Most stream tests write through a Conn
 * into a recording ScriptedConn, then play the recorded bytes back into a second Conn that shares
 * the cipher, and compare the plaintext. Message contents come from Bytes and are repeatable,
 * while the salts drawn by Pack differ on each call.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"

namespace engine::transport::shadowsocks::shadowaead {
namespace {

using namespace std::chrono_literals;

// Takes two hex digits per byte, so "0b0c" gives {0x0b, 0x0c}. Empty input gives an empty vector,
// and a lone last digit would be dropped.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Takes every write (each call kept apart) and reads as an ended stream.
std::shared_ptr<ScriptedConn> Recorder() { return std::make_shared<ScriptedConn>(std::vector<uint8_t>{}); }

// Byte i is i * 31 + seed cut to 8 bits, so Bytes(3) is 1, 32, 63. Seeds that differ modulo 256
// give buffers that differ in every byte, so a seed can stand for a distinct key, salt or message.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed);
  return b;
}

// Hex for the bytes from `from` up to but not including `to`: Range(0x00, 0x50) is 80 bytes ending
// in "4f". `to` can be at most 0x100, as i >> 4 indexes a table of 16 digits.
std::string Range(int from, int to) {
  std::string h;
  for (int i = from; i < to; ++i) h += "0123456789abcdef"[i >> 4], h += "0123456789abcdef"[i & 15];
  return h;
}

// RFC 5869's SHA-1 cases: a short salt, a salt longer than the hash block (hashed as the HMAC
// key), and no salt at all.
TEST(HKDFSHA1, Rfc5869Cases) {
  struct Case {
    std::string ikm, salt, info;
    size_t len;
    const char* okm;
  };
  // 42 and 82 are no multiples of SHA-1's 20-byte output, so the expansion has to chain blocks and
  // cut the last one: 42 is two blocks and 2 bytes, 82 is four blocks and 2 bytes.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486ea37ce3d397"
       "ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "", "", 42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.okm);
    std::vector<uint8_t> okm(c.len);
    HKDFSHA1(Hex(c.ikm), Hex(c.salt), Hex(c.info), okm);
    EXPECT_EQ(okm, Hex(c.okm));
  }
}

// Byte 0 is the least significant: ff ff 01 reads as 0x01ffff, and one more is 0x020000, stored as
// 00 00 02.
TEST(Increment, CarriesLittleEndian) {
  uint8_t n[3] = {0xff, 0xff, 0x01};
  Increment(n, 3);
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[1], 0);
  EXPECT_EQ(n[2], 2);
}

// One row: the factory, the key size to give it and the nonce size its AEAD must report. The salt
// size is not listed; the tests work it out from the key or ask the cipher.
struct AeadCase {
  const char* name;
  Result<CipherPtr> (*make)(std::span<const uint8_t>);
  size_t key;
  size_t nonce;
};

// A cipher added here is covered by the seal, rekey and datagram tests at once. Nonce sizes run
// from 8 to 32 bytes, so kMaxNonceSize has to be at least 32.
const AeadCase kCases[] = {
    {"aes-128-gcm", AESGCM, 16, 12},         {"aes-192-gcm", AESGCM, 24, 12},
    {"aes-256-gcm", AESGCM, 32, 12},         {"aes-128-ccm", AESCCM, 16, 12},
    {"aes-256-ccm", AESCCM, 32, 12},         {"chacha20-poly1305", Chacha20Poly1305, 32, 12},
    {"xchacha20-poly1305", XChacha20Poly1305, 32, 24}, {"chacha8-poly1305", Chacha8Poly1305, 32, 12},
    {"xchacha8-poly1305", XChacha8Poly1305, 32, 24},
    {"aes-128-gcm-siv", AESGCMSIV, 16, 12},   {"aes-256-gcm-siv", AESGCMSIV, 32, 12},
    {"lea-128-gcm", LEAGCM, 16, 12},          {"lea-192-gcm", LEAGCM, 24, 12},
    {"lea-256-gcm", LEAGCM, 32, 12},          {"rabbit128-poly1305", Rabbit128Poly1305, 16, 8},
    {"aegis-128l", AEGIS128L, 16, 16},        {"aegis-256", AEGIS256, 32, 32},
    {"ascon128", Ascon128, 16, 16},           {"ascon128a", Ascon128a, 16, 16},
};

TEST(Ciphers, SealOpenTamperAndSizes) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cipher = c.make(Bytes(c.key));
    ASSERT_TRUE(cipher);
    EXPECT_EQ((*cipher)->KeySize(), c.key);
    EXPECT_EQ((*cipher)->SaltSize(), std::max<size_t>(c.key, 16));
    auto salt = Bytes((*cipher)->SaltSize(), 9);
    auto enc = (*cipher)->Encrypter(salt);
    auto dec = (*cipher)->Decrypter(salt);
    ASSERT_TRUE(enc && dec);
    EXPECT_EQ((*enc)->NonceSize(), c.nonce);
    uint8_t nonce[kMaxNonceSize] = {};
    for (size_t len : {0u, 1u, 17u, 1000u}) {
      auto msg = Bytes(len, 3);
      std::vector<uint8_t> buf(msg);
      // Seal works in place and puts the tag behind the ciphertext, so the buffer needs kTagSize
      // spare bytes.
      buf.resize(len + kTagSize);
      ASSERT_TRUE((*enc)->Seal(nonce, buf.data(), len));
      // With no plaintext both sides are empty and would compare equal.
      if (len > 0) EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + len), msg);
      // Taken before Open, which overwrites buf with plaintext; the tamper check needs the
      // ciphertext.
      auto copy = buf;
      auto n = (*dec)->Open(nonce, buf.data(), buf.size());
      ASSERT_TRUE(n);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), msg);
      // The middle byte falls in the tag for short messages and in the ciphertext for long ones:
      // length 1 gives 17 bytes and index 8, length 1000 gives 1016 bytes and index 508. Both must
      // fail to open.
      copy[copy.size() / 2] ^= 1;
      EXPECT_FALSE((*dec)->Open(nonce, copy.data(), copy.size()));
      Increment(nonce, c.nonce);  // the same AEAD must serve a fresh nonce next time
    }
    // Neither 20 nor 33 is a key size found in the table.
    auto bad = c.make(Bytes(c.key == 32 ? 20 : 33));
    EXPECT_FALSE(bad);
  }
  auto e = Chacha20Poly1305(Bytes(16));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "key size error: need 32 bytes");
  ASSERT_NE(As<KeySize>(e.error()), nullptr);
  EXPECT_EQ(As<KeySize>(e.error())->need, 32u);
}

// The hand-built construction with 20 rounds must equal OpenSSL's ChaCha20-Poly1305; that
// vouches for the 8-round form using the same code.
TEST(Ciphers, ChachaConstructionMatchesOpenSSL) {
  auto key = Bytes(32, 5);
  auto ours = NewChachaPoly1305Rounds(key, 20);
  auto ref = NewChacha20Poly1305(key);
  ASSERT_TRUE(ours && ref);
  uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // No data, one byte under a 16-byte Poly1305 block, exactly one 64-byte ChaCha block, and three
  // blocks plus 8 bytes. The whole buffers are compared, so the tags count too.
  for (size_t len : {0u, 15u, 64u, 200u}) {
    auto a = Bytes(len + kTagSize, 7), b = a;
    ASSERT_TRUE((*ours)->Seal(nonce, a.data(), len));
    ASSERT_TRUE((*ref)->Seal(nonce, b.data(), len));
    EXPECT_EQ(a, b) << len;
  }
}

// An AEAD keyed again for a salt must seal exactly as one made for that salt, in both
// directions, and a key of the wrong size is refused.
TEST(Ciphers, RekeyMatchesFreshAEAD) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cipher = *c.make(Bytes(c.key));
    const size_t saltLen = cipher->SaltSize();
    auto reused = *cipher->Encrypter(Bytes(saltLen, 1));
    // The AEAD starts out keyed for seed 1. Going to 2, 3 and back to 2 shows that the result
    // depends on the current salt alone, not on the keys set before.
    for (uint8_t seed : {2, 3, 2}) {
      auto salt = Bytes(saltLen, seed);
      ASSERT_TRUE(cipher->Rekey(*reused, salt));
      auto fresh = *cipher->Encrypter(salt);
      uint8_t nonce[kMaxNonceSize] = {};
      auto a = Bytes(300 + kTagSize, 5), b = a;
      ASSERT_TRUE(reused->Seal(nonce, a.data(), 300));
      ASSERT_TRUE(fresh->Seal(nonce, b.data(), 300));
      EXPECT_EQ(a, b);
      auto n = reused->Open(nonce, b.data(), b.size());
      ASSERT_TRUE(n);
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + *n), Bytes(300, 5));
    }
    EXPECT_FALSE(reused->Rekey(Bytes(c.key + 1)));
  }
}

// The reusable datagram form against the one-shot Pack and Unpack, datagram after datagram
// (each with its own salt, so a key left from the one before fails to open).
TEST(Datagram, PacketAEADAgainstPackUnpack) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cipher = *c.make(Bytes(c.key));
    const size_t salt = cipher->SaltSize();
    PacketAEAD seal(cipher), open(cipher);
    std::vector<uint8_t> buf(2048);
    for (size_t len : {100u, 0u, 1400u, 7u}) {
      auto msg = Bytes(len, uint8_t(len));
      // PacketAEAD::Seal expects the plaintext already in the buffer at offset salt; the salt then
      // goes in front of it and the tag behind.
      std::copy(msg.begin(), msg.end(), buf.begin() + long(salt));
      auto pkt = seal.Seal(buf, len);
      ASSERT_TRUE(pkt);
      ASSERT_EQ(pkt->size(), salt + len + kTagSize);
      // Copied because Unpack decrypts it in place and Pack writes into buf again below.
      std::vector<uint8_t> sealed(pkt->begin(), pkt->end());
      auto pt = Unpack(std::span(sealed).subspan(salt), sealed, *cipher);
      ASSERT_TRUE(pt);
      EXPECT_EQ(std::vector<uint8_t>(pt->begin(), pt->end()), msg);

      auto packed = Pack(buf, msg, *cipher);
      ASSERT_TRUE(packed);
      std::vector<uint8_t> theirs(packed->begin(), packed->end());
      auto opened = open.Open(theirs);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->data(), theirs.data() + salt);  // in place, behind the salt
      EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), msg);
      theirs[salt] ^= 1;
      EXPECT_FALSE(open.Open(theirs));
    }
    // One byte less than a salt and a tag, the smallest possible datagram: 31 bytes where a
    // 16-byte salt needs 32.
    std::vector<uint8_t> tiny(salt + kTagSize - 1);
    EXPECT_EQ(open.Open(tiny).error().Message(), "short packet");
    EXPECT_TRUE(Is(seal.Seal(std::span(buf).first(salt + 10), 1).error(), ErrShortBuffer));
  }
}

TEST(Datagram, PackUnpack) {
  auto c = *AESGCM(Bytes(16));
  std::vector<uint8_t> buf(2048);
  auto msg = Bytes(100);
  auto p1 = Pack(buf, msg, *c);
  ASSERT_TRUE(p1);
  std::vector<uint8_t> first(p1->begin(), p1->end());
  EXPECT_EQ(first.size(), 16 + 100 + 16u);
  auto p2 = Pack(buf, msg, *c);
  ASSERT_TRUE(p2);
  EXPECT_NE(first, std::vector<uint8_t>(p2->begin(), p2->end()));  // fresh salt each time

  // In place: the plaintext lands right after the salt.
  auto pt = Unpack(std::span(first).subspan(16), first, *c);
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::vector<uint8_t>(pt->begin(), pt->end()), msg);

  // An empty message still takes 16 + 16 bytes for salt and tag, and must open to nothing instead
  // of failing.
  auto empty = *Pack(buf, {}, *c);
  std::vector<uint8_t> e(empty.begin(), empty.end());
  ASSERT_EQ(e.size(), 32u);
  auto ept = Unpack(std::span(e).subspan(16), e, *c);
  ASSERT_TRUE(ept);
  EXPECT_TRUE(ept->empty());
  // 31 bytes hold the salt but not the whole tag, 10 not even the salt; both give the same error.
  EXPECT_EQ(Unpack(buf, std::span(e).first(31), *c).error().Message(), "short packet");
  EXPECT_EQ(Unpack(buf, std::span(e).first(10), *c).error().Message(), "short packet");
  std::vector<uint8_t> small(20);
  EXPECT_TRUE(Is(Pack(small, msg, *c).error(), ErrShortBuffer));
  first[40] ^= 1;
  EXPECT_FALSE(Unpack(std::span(first).subspan(16), first, *c));
}

TEST(Stream, ChunksAndZeroChunk) {
  auto c = *AESGCM(Bytes(16));
  auto raw = Recorder();
  Conn w(raw, c);
  auto data = Bytes(60000);
  // Checks inside the coroutine use EXPECT: a failing ASSERT runs a plain return statement, which
  // a coroutine body cannot contain.
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto n = co_await w.Write(data);
    EXPECT_TRUE(n && *n == 60000);
    auto z = co_await w.Write({});
    EXPECT_TRUE(z && *z == 0);
  }));
  // The salt, then four chunks: three sealed into one write, the last in a second one; then
  // the empty length alone.
  constexpr size_t kFull = 18 + 16383 + 16;
  // 60000 is 3 * 16383 + 10851. On the wire a chunk is its 2-byte length with a 16-byte tag, then
  // the payload with its own tag, so a full one takes 16417 bytes.
  ASSERT_EQ(raw->writes.size(), 4u);
  EXPECT_EQ(raw->writes[0].size(), 16u);
  EXPECT_EQ(raw->writes[1].size(), 3 * kFull);
  EXPECT_EQ(raw->writes[2].size(), 18 + 10851 + 16u);
  EXPECT_EQ(raw->writes[3].size(), 18u);

  auto in = std::make_shared<ScriptedConn>(raw->output);
  Conn r(in, c);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    std::vector<uint8_t> got, small(1000), big(20000);
    // A small buffer takes pieces of one chunk; a Read never spans two chunks.
    auto n = co_await r.Read(small);
    EXPECT_TRUE(n && *n == 1000);
    if (n) got.insert(got.end(), small.begin(), small.begin() + *n);
    std::vector<size_t> sizes;
    while (got.size() < data.size()) {
      auto m = co_await r.Read(big);
      if (!m) break;
      sizes.push_back(*m);
      got.insert(got.end(), big.begin(), big.begin() + *m);
    }
    // The first size is the rest of the chunk that the small read began, 16383 - 1000. The buffer
    // has room for 20000 bytes, yet each Read stops at a chunk edge.
    EXPECT_EQ(sizes, (std::vector<size_t>{15383, 16383, 16383, 10851}));
    EXPECT_EQ(got, data);
    auto z = co_await r.Read(big);
    EXPECT_TRUE(!z && Is(z.error(), ErrZeroChunk));
  }));
}

TEST(Stream, CopyEndsWithSealedEmptyChunk) {
  auto c = *Chacha20Poly1305(Bytes(32));
  auto raw = Recorder();
  Conn w(raw, c);
  ScriptedConn empty({});
  ScriptedConn src(Bytes(5000));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto n = co_await w.ReadFrom(empty);
    EXPECT_TRUE(n && *n == 0);
  }));
  // A source that has already ended still sends the salt, then a sealed zero length and a sealed
  // empty payload: 18 + 16 = 34 bytes. Write({}) in the test above sends the 18 bytes alone.
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[0].size(), 32u);
  EXPECT_EQ(raw->writes[1].size(), 2 + 2 * kTagSize);

  auto raw2 = Recorder();
  Conn w2(raw2, c);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto n = co_await w2.ReadFrom(src);
    EXPECT_TRUE(n && *n == 5000);
  }));
  // Read back through WriteTo: the data, then the end marker as the zero-chunk error.
  auto in = std::make_shared<ScriptedConn>(raw2->output);
  Conn r(in, c);
  auto sink = Recorder();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // The result is an error and carries no count, so only the sink's content shows that the 5000
    // bytes came through before it.
    auto n = co_await r.WriteTo(*sink);
    EXPECT_TRUE(!n && Is(n.error(), ErrZeroChunk));
  }));
  EXPECT_EQ(sink->output, Bytes(5000));
}

// Hands out at most `step` bytes per read, as a socket with little ready does.
class Trickle final : public engine::Conn {
 public:
  // `step` must be above zero, or each Read would return 0 bytes and the stream would never end.
  Trickle(std::vector<uint8_t> in, size_t step) : in_(std::move(in)), step_(step) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pos_ >= in_.size()) co_return ErrEOF;
    // The least of the caller's room, the step and what is left, so pos_ cannot pass the end; the
    // Read after the last byte reports ErrEOF.
    const size_t n = std::min({b.size(), step_, in_.size() - pos_});
    std::copy_n(in_.begin() + long(pos_), n, b.begin());
    pos_ += n;
    co_return n;
  }
  // Reports full success and drops the bytes; the tests only read from a Trickle.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::vector<uint8_t> in_;
  size_t step_, pos_ = 0;
};

// Chunks of every size received in pieces of every size (a byte at a time, pieces across
// chunk edges, many chunks at once past the receive buffer's end): the bytes come out whole;
// a stream cut inside a chunk fails as cut, one cut between chunks ends cleanly.
TEST(Stream, ReceivedInAnyPieces) {
  auto c = *AESGCM(Bytes(16));
  auto raw = Recorder();
  Conn w(raw, c);
  std::vector<uint8_t> data;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // The sizes sit around the chunk limit: 16383 fills one chunk, 16384 needs a second one of a
    // single byte, 40000 makes three and 90000 six.
    for (size_t len : {1u, 16383u, 5u, 40000u, 700u, 16384u, 3u, 90000u}) {
      auto piece = Bytes(len, uint8_t(len));
      data.insert(data.end(), piece.begin(), piece.end());
      EXPECT_TRUE(co_await w.Write(piece));
    }
  }));
  const std::vector<uint8_t> wire = raw->output;
  // 18 is the size of a sealed length and 16417 that of a full chunk; 70000 holds more than four
  // full chunks (65668).
  for (size_t step : {1u, 7u, 18u, 1000u, 16417u, 70000u}) {
    for (size_t readSize : {100u, 20000u}) {
      SCOPED_TRACE(std::to_string(step) + " " + std::to_string(readSize));
      if (step == 1 && readSize == 20000) continue;  // the byte-wise case once is enough
      Conn r(std::make_shared<Trickle>(wire, step), c);
      std::vector<uint8_t> got;
      EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
        std::vector<uint8_t> b(readSize);
        for (;;) {
          auto n = co_await r.Read(b);
          if (!n) {
            EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
            break;
          }
          got.insert(got.end(), b.begin(), b.begin() + long(*n));
        }
      }));
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
    }
  }
  // Cut inside the third chunk's payload, and right after the second chunk.
  const size_t firstTwo = 16 + (18 + 1 + 16) + (18 + 16383 + 16);
  // firstTwo is 16 + 35 + 16417 = 16468. The longer cut adds the third chunk's sealed length and 2
  // of its 5 payload bytes, so both cuts yield the same plaintext and differ only in the final
  // error.
  for (size_t cut : {firstTwo + 18 + 2, firstTwo}) {
    Conn r(std::make_shared<Trickle>(std::vector<uint8_t>(wire.begin(), wire.begin() + long(cut)), 5000), c);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      std::vector<uint8_t> b(20000);
      // Declared outside the loop so that the error which ends it can be checked afterwards.
      Result<size_t> n = size_t(0);
      size_t total = 0;
      while ((n = co_await r.Read(b))) total += *n;
      EXPECT_EQ(total, 1u + 16383u);
      EXPECT_TRUE(Is(n.error(), cut == firstTwo ? ErrEOF : ErrUnexpectedEOF)) << n.error().Message();
    }));
  }
}

// Seals one chunk by hand to get a length word with its top two bits set: 0xC005 cut to its low 14
// bits is 5, the size of the payload.
TEST(Stream, LengthTopBitsIgnoredAndTruncation) {
  auto c = *AESGCM(Bytes(16));
  auto salt = Bytes(16, 4);
  auto enc = *c->Encrypter(salt);
  std::vector<uint8_t> wire(salt);
  uint8_t nonce[kMaxNonceSize] = {};
  std::vector<uint8_t> head = {0xC0, 0x05};
  head.resize(18);
  ASSERT_TRUE(enc->Seal(nonce, head.data(), 2));
  // Length and payload each use up one nonce, 0 and then 1. Without this step the payload would be
  // sealed under the wrong nonce and the reader could not open it.
  Increment(nonce, 12);
  std::vector<uint8_t> body = {'h', 'e', 'l', 'l', 'o'};
  body.resize(21);
  ASSERT_TRUE(enc->Seal(nonce, body.data(), 5));
  wire.insert(wire.end(), head.begin(), head.end());
  wire.insert(wire.end(), body.begin(), body.end());
  Conn r(std::make_shared<ScriptedConn>(wire), c);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    std::vector<uint8_t> b(100);
    auto n = co_await r.Read(b);
    EXPECT_TRUE(n && *n == 5);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 5), "hello");
    auto e = co_await r.Read(b);
    EXPECT_TRUE(!e && Is(e.error(), ErrEOF));
  }));
  // Ends inside the salt: the read fails, and the next read tries again.
  Conn cut(std::make_shared<ScriptedConn>(std::vector<uint8_t>(salt.begin(), salt.begin() + 7)), c);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    std::vector<uint8_t> b(100);
    auto n = co_await cut.Read(b);
    // Only 7 of the 16 salt bytes arrive, which counts as a cut stream and not as a clean end.
    EXPECT_TRUE(!n && Is(n.error(), ErrUnexpectedEOF));
  }));
}

}  // namespace
}  // namespace engine::transport::shadowsocks::shadowaead
