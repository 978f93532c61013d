/*
 * Checks the stream ciphers at three levels: raw key streams against libsodium, datagrams at their
 * size limits, and a Conn over scripted connections. The key stream tests feed data in uneven
 * pieces or in both directions, because a key stream carries its position from one call to the
 * next. The Conn test records what is written, replays it into a second Conn with the same cipher
 * and compares the plaintext.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/chacha.h"
#include "core/engine/transport/shadowsocks/shadowstream/stream.h"

namespace engine::transport::shadowsocks::shadowstream {
namespace {

using namespace std::chrono_literals;

// Takes every write (each call kept apart) and reads as an ended stream.
std::shared_ptr<ScriptedConn> Recorder() { return std::make_shared<ScriptedConn>(std::vector<uint8_t>{}); }

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed);
  return b;
}

// The ChaCha key streams against libsodium, in odd-sized pieces.
TEST(KeyStream, ChachaFormsMatchLibsodium) {
  auto key = Bytes(32, 7);
  struct Case {
    Result<CipherPtr> (*make)(std::span<const uint8_t>);
    size_t iv;
  } cases[] = {{ChaCha20, 8}, {Chacha20IETF, 12}, {Xchacha20, 24}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.iv);
    auto iv = Bytes(c.iv, 3);
    // The IV length alone tells the three forms apart: 8, 12 or 24 bytes.
    std::vector<uint8_t> want(1000);
    if (c.iv == 8) crypto_stream_chacha20(want.data(), want.size(), iv.data(), key.data());
    if (c.iv == 12) crypto_stream_chacha20_ietf(want.data(), want.size(), iv.data(), key.data());
    if (c.iv == 24) crypto_stream_xchacha20(want.data(), want.size(), iv.data(), key.data());
    auto cipher = c.make(key);
    ASSERT_TRUE(cipher);
    EXPECT_EQ((*cipher)->IVSize(), c.iv);
    auto ks = (*cipher)->Encrypter(iv);
    // XOR over zeros leaves the bare key stream, which is what the libsodium calls above return.
    std::vector<uint8_t> got(1000, 0);
    size_t off = 0;
    // The steps add up to 1000. They end at 1, 64, 129, 136 and 1000, so calls stop inside a
    // 64-byte block, on its edge and just past one.
    for (size_t step : {1u, 63u, 65u, 7u, 864u}) {
      ks->XORKeyStream(got.data() + off, got.data() + off, step);
      off += step;
    }
    EXPECT_EQ(got, want);
  }
  auto bad = ChaCha20(Bytes(16));
  ASSERT_FALSE(bad);
  ASSERT_NE(As<shadowaead::KeySize>(bad.error()), nullptr);
  EXPECT_EQ(bad.error().Message(), "key size error: need 32 bytes");
}

// Past the 32-bit block boundary of the 64-bit-counter form, entered mid-block.
TEST(KeyStream, ChachaGoesOnPastTheCounterBoundary) {
  auto key = Bytes(32, 9);
  auto nonce = Bytes(8, 2);
  // Block one uses counter 0xFFFFFFFF and block two 0x100000000, so the carry must reach the
  // counter's upper half. The 40-byte call leaves 24 bytes of block one for the next call to use
  // first.
  uint64_t start = 0xFFFFFFFFull;
  std::vector<uint8_t> want(256, 0);
  crypto_stream_chacha20_xor_ic(want.data(), want.data(), want.size(), nonce.data(), start, key.data());
  chacha::Stream s(std::span<const uint8_t, 32>(key.data(), 32), nonce, 20, start);
  std::vector<uint8_t> got(256, 0);
  s.XOR(got.data(), got.data(), 40);
  s.XOR(got.data() + 40, got.data() + 40, 216);
  EXPECT_EQ(got, want);
}

TEST(KeyStream, DirectionsAndAESForms) {
  auto iv = Bytes(16, 5);
  auto msg = Bytes(300);
  struct Case {
    const char* name;
    Result<CipherPtr> (*make)(std::span<const uint8_t>);
    size_t key;
    bool symmetric;
  } cases[] = {{"rc4-md5", RC4MD5, 16, true}, {"aes-128-ctr", AESCTR, 16, true}, {"aes-256-ctr", AESCTR, 32, true},
               {"aes-128-cfb", AESCFB, 16, false}, {"aes-192-cfb", AESCFB, 24, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cipher = *c.make(Bytes(c.key));
    std::vector<uint8_t> ct(300), back(300), other(300);
    cipher->Encrypter(iv)->XORKeyStream(ct.data(), msg.data(), 300);
    EXPECT_NE(ct, msg);
    cipher->Decrypter(iv)->XORKeyStream(back.data(), ct.data(), 300);
    EXPECT_EQ(back, msg);
    // Encrypting twice gives the message back when the key stream does not depend on the data
    // (RC4, CTR). CFB feeds ciphertext back, so here only the first 16 bytes would match; 300
    // bytes make the difference visible.
    cipher->Encrypter(iv)->XORKeyStream(other.data(), ct.data(), 300);
    EXPECT_EQ(other == msg, c.symmetric);
  }
  EXPECT_FALSE(AESCTR(Bytes(20)));
  EXPECT_FALSE(AESCFB(Bytes(15)));
}

TEST(Datagram, PackUnpackBounds) {
  auto c = *AESCTR(Bytes(16));
  std::vector<uint8_t> buf(65536);
  // With the 16-byte IV, 65520 bytes fill the 65536-byte buffer exactly; 65521, tried below, is
  // one too many.
  auto p = Pack(buf, Bytes(65520), *c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 65536u);
  auto pt = UnpackInplace(*p, *c);
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::vector<uint8_t>(pt->begin(), pt->end()), Bytes(65520));
  EXPECT_TRUE(Is(Pack(buf, Bytes(65521), *c).error(), ErrShortBuffer));
  // A packet of just the IV is valid and carries an empty payload; one byte less is an error.
  std::vector<uint8_t> iv_only(16);
  auto e = UnpackInplace(iv_only, *c);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  EXPECT_EQ(UnpackInplace(std::span(iv_only).first(15), *c).error().Message(), "short packet");
}

TEST(Stream, IVThenWholeWritesAndShortIV) {
  auto c = *Chacha20IETF(Bytes(32));
  auto raw = Recorder();
  Conn w(raw, c);
  auto iv1 = w.ObtainWriteIV();
  ASSERT_TRUE(iv1);
  // The span is copied out, and the next line asks again: repeated calls must return the same IV,
  // since the peer gets it only once.
  std::vector<uint8_t> iv(iv1->begin(), iv1->end());
  EXPECT_EQ(std::vector<uint8_t>(w.ObtainWriteIV()->begin(), w.ObtainWriteIV()->end()), iv);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // As the first write, this still sends the IV, though no payload; the recorder therefore sees
    // two writes, not three.
    auto z = co_await w.Write({});
    EXPECT_TRUE(z && *z == 0);
    auto n = co_await w.Write(Bytes(5000));
    EXPECT_TRUE(n && *n == 5000);
  }));
  // The IV alone, then each write whole (a framing layer below sees its frames uncut); an
  // empty write sends nothing.
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[0], iv);
  EXPECT_EQ(raw->writes[1].size(), 5000u);

  Conn r(std::make_shared<ScriptedConn>(raw->output), c);
  auto sink = Recorder();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // Nothing marks the end of the stream, so the end of the connection is a success with the full
    // count.
    auto n = co_await r.WriteTo(*sink);
    EXPECT_TRUE(n && *n == 5000);
  }));
  EXPECT_EQ(sink->output, Bytes(5000));

  // 7 of the 12 IV bytes: ending there is an error, not a clean end.
  Conn cut(std::make_shared<ScriptedConn>(Bytes(7)), c);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    std::vector<uint8_t> b(100);
    auto n = co_await cut.Read(b);
    EXPECT_TRUE(!n && Is(n.error(), ErrUnexpectedEOF));
  }));
}

}  // namespace
}  // namespace engine::transport::shadowsocks::shadowstream
