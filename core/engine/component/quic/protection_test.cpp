// Packet protection against the worked examples of the QUIC-TLS document (its appendix A),
// written out here by hand: the Initial keys, the server's Initial, the Retry tag and the
// ChaCha20 short-header packet with its key update.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/component/quic/protection.h"
#include "core/engine/component/quic/testhex_test.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::quic {
namespace {

using testing::Hex;
using testing::Unhex;
namespace ucrypto = tls::utls::crypto;

// Checks key derivation, AEAD sealing, header protection and Retry validation against fixed hex
// vectors, then by round trips between a sealing and an opening DirectionKeys built from one
// secret. A sender seals the payload with the clear header as associated data and masks the header
// afterwards; a receiver unmasks, decodes the packet number and then opens. Both work in place on
// one buffer, so offsets found before unmasking are used again after it. The Initial and Retry
// tests start from this destination ID, while the later ones supply their own secrets.
const auto kDCID = Unhex(testing::kExampleDCID);

TEST(QuicProtection, InitialSecretsAndKeys) {
  auto s = DeriveInitialSecrets(kDCID);
  EXPECT_EQ(Hex(s.client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(Hex(s.server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  struct Case {
    const char* label;
    std::vector<uint8_t>* secret;
    size_t len;
    const char* want;
  };
  // Lengths follow AES-128-GCM: a 16-byte key, a 12-byte nonce base and a 16-byte
  // header-protection key, drawn from each direction's secret.
  const Case cases[] = {
      {"quic key", &s.client, 16, "1f369613dd76d5467730efcbe3b1a22d"},
      {"quic iv", &s.client, 12, "fa044b2f42a3fd3b46fb255c"},
      {"quic hp", &s.client, 16, "9f50449e04a0e810283a1e9933adedd2"},
      {"quic key", &s.server, 16, "cf3a5331653c364c88f0f379b6067e37"},
      {"quic iv", &s.server, 12, "0ac1493ca1905853b0bba03e"},
      {"quic hp", &s.server, 16, "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(ucrypto::HkdfExpandLabel(EVP_sha256(), *c.secret, c.label, {}, c.len)), c.want) << c.label;
  }
}

// Set receives the traffic secret, not the "quic hp" key, so this also covers the derivation
// inside it. Of the five mask bytes, the first is for the packet's first byte and the other four
// for a packet number of up to four bytes.
TEST(QuicProtection, ClientInitialHeaderMask) {
  auto s = DeriveInitialSecrets(kDCID);
  HeaderProtection hp;
  ASSERT_TRUE(hp.Set(tls::utls::TLS_AES_128_GCM_SHA256, s.client));
  auto sample = Unhex("d1b1c98dd7689fb8ec11d242b123dc9b");
  uint8_t mask[5];
  ASSERT_TRUE(hp.Mask(sample.data(), mask));
  EXPECT_EQ(Hex(mask, 5), "437b9aec36");
}

using testing::kServerInitialPlain;
// The header is 20 bytes with its packet number, 0001, at the end. Before that, 4075 is a two-byte
// length whose low 14 bits give 0x75 = 117: 2 packet number bytes, 99 of payload and 16 of tag.
const char kServerInitialHeader[] = "c1000000010008f067a5502a4262b50040750001";
const char kServerInitialSealed[] =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5"
    "a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4"
    "cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";

TEST(QuicProtection, ServerInitialSealAndOpen) {
  auto secrets = DeriveInitialSecrets(kDCID);
  const uint16_t suite = tls::utls::TLS_AES_128_GCM_SHA256;
  // Seal as the server would.
  DirectionKeys seal;
  ASSERT_TRUE(seal.Set(suite, secrets.server, true));
  auto header = Unhex(kServerInitialHeader);
  auto plain = Unhex(kServerInitialPlain);
  std::vector<uint8_t> packet = header;
  packet.insert(packet.end(), plain.begin(), plain.end());
  // Seal writes the tag right behind the payload, so the room must exist before the call; the
  // length passed to Seal leaves it out.
  packet.resize(packet.size() + kAEADTagLen);
  ASSERT_TRUE(seal.aead.Seal(1, header, packet.data() + header.size(), plain.size()));
  const size_t pn_offset = header.size() - 2;
  // Masking has to follow sealing, because the sample is ciphertext: it starts 4 bytes past the
  // packet number's offset, here at 18 + 4 = 22. The first byte goes from c1 to cf, as a long
  // header has just its low 4 bits masked.
  ASSERT_TRUE(ApplyHeaderProtection(seal.hp, packet, pn_offset, 2));
  EXPECT_EQ(Hex(packet), kServerInitialSealed);

  // Open it as the client does: the header first, then the payload in place.
  DirectionKeys open;
  ASSERT_TRUE(open.Set(suite, secrets.server, false));
  auto rx = Unhex(kServerInitialSealed);
  auto h = ParseHeader(rx, 8);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->type, PacketType::kInitial);
  EXPECT_EQ(Hex(h->scid.Span()), "f067a5502a4262b5");
  // The parsed length counts the whole packet, 18 + 117 = 135 bytes, not merely the 117 of the
  // wire field.
  EXPECT_EQ(h->length, rx.size());
  // The packet number's length sits in the masked low bits of the first byte, so neither it nor
  // the payload's start is known until this returns.
  const size_t pn_len = RemoveHeaderProtection(open.hp, rx, h->pn_offset);
  ASSERT_EQ(pn_len, 2u);
  EXPECT_EQ(Hex(rx.data(), h->pn_offset + pn_len), kServerInitialHeader);
  // With -1 as the highest number so far, the next one expected is 0, and the 16 bits 0x0001
  // decode to 1.
  const uint64_t pn = DecodePacketNumber(-1, uint64_t(rx[h->pn_offset]) << 8 | rx[h->pn_offset + 1], 2);
  EXPECT_EQ(pn, 1u);
  const size_t hdr = h->pn_offset + pn_len;
  auto n = open.aead.Open(pn, std::span(rx.data(), hdr), rx.data() + hdr, rx.size() - hdr);
  ASSERT_EQ(n, ptrdiff_t(plain.size()));
  EXPECT_EQ(Hex(rx.data() + hdr, size_t(n)), kServerInitialPlain);

  // One flipped bit anywhere in the payload or tag fails the open.
  auto bad = Unhex(kServerInitialSealed);
  // The last tag byte lies outside both the header and the sample, so unmasking still yields the
  // right header, and the offsets and number from the good packet hold. Only the AEAD can notice
  // the change.
  bad[bad.size() - 1] ^= 1;
  RemoveHeaderProtection(open.hp, bad, h->pn_offset);
  EXPECT_LT(open.aead.Open(pn, std::span(bad.data(), hdr), bad.data() + hdr, bad.size() - hdr), 0);
}

TEST(QuicProtection, RetryIntegrity) {
  auto retry = Unhex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  auto h = ParseHeader(retry, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kRetry);
  // A Retry has no token length: the token is what remains between the source ID and the 16-byte
  // tag, here 36 - 15 - 16 = 5 bytes.
  EXPECT_EQ(std::string(h->token.begin(), h->token.end()), "token");
  EXPECT_EQ(Hex(h->retry_tag), "04a265ba2eff4d829058fb3f0f2496ba");
  EXPECT_TRUE(RetryValid(kDCID, retry));
  struct Case {
    const char* what;
    size_t flip;
  };
  const Case cases[] = {{"first byte", 0}, {"token", 20}, {"tag", retry.size() - 1}};
  for (const auto& c : cases) {
    auto b = retry;
    b[c.flip] ^= 0x01;
    EXPECT_FALSE(RetryValid(kDCID, b)) << c.what;
  }
  // The original destination ID is not carried in the packet, yet the tag covers it, so an
  // unchanged Retry fails under another ID.
  auto other = kDCID;
  other[0] ^= 1;
  EXPECT_FALSE(RetryValid(other, retry)) << "another original destination ID";
}

TEST(QuicProtection, ChaCha20ShortHeaderAndKeyUpdate) {
  const uint16_t suite = tls::utls::TLS_CHACHA20_POLY1305_SHA256;
  auto secret = Unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  const auto* info = ucrypto::Suite(suite);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Hex(ucrypto::HkdfExpandLabel(info->md, secret, "quic key", {}, 32)),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(Hex(ucrypto::HkdfExpandLabel(info->md, secret, "quic iv", {}, 12)), "e0ced4afefa21ec8b28dc81f");
  EXPECT_EQ(Hex(ucrypto::HkdfExpandLabel(info->md, secret, "quic hp", {}, 32)),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  EXPECT_EQ(Hex(NextPhaseSecret(suite, secret)), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");

  DirectionKeys k;
  ASSERT_TRUE(k.Set(suite, secret, true));
  // In hex this is 0x2700bff4; the header below carries its low three bytes, 00bff4.
  const uint64_t pn = 654360564;
  // The low two bits of 0x42 are 2, which means a 3-byte packet number. There is no destination
  // ID, so the number starts at offset 1.
  std::vector<uint8_t> packet = Unhex("4200bff4");
  packet.push_back(0x01);  // PING
  // The packet is now 4 + 1 + 16 = 21 bytes, and the sample takes bytes 5 to 20, just reaching the
  // end. A shorter payload with this packet number length would leave too little to sample.
  packet.resize(packet.size() + kAEADTagLen);
  ASSERT_TRUE(k.aead.Seal(pn, std::span(packet.data(), 4), packet.data() + 4, 1));
  ASSERT_TRUE(ApplyHeaderProtection(k.hp, packet, 1, 3));
  EXPECT_EQ(Hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  DirectionKeys o;
  ASSERT_TRUE(o.Set(suite, secret, false));
  auto rx = Unhex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  auto h = ParseHeader(rx, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kOneRTT);
  ASSERT_EQ(RemoveHeaderProtection(o.hp, rx, 1), 3u);
  EXPECT_EQ(Hex(rx.data(), 4), "4200bff4");
  // The truncated 24 bits are completed from the highest number seen, one below this packet's,
  // which restores the upper byte 0x27.
  const uint64_t got = DecodePacketNumber(654360563, uint64_t(rx[1]) << 16 | uint64_t(rx[2]) << 8 | rx[3], 3);
  EXPECT_EQ(got, pn);
  EXPECT_EQ(o.aead.Open(got, std::span(rx.data(), 4), rx.data() + 4, rx.size() - 4), 1);

  // The next phase opens what the next phase sealed and nothing of the old one.
  std::vector<uint8_t> s2, o2;
  // The keys passed in are const and keep their current phase, so the old AEAD in `o` can still be
  // tried below.
  auto next_seal = NextPhaseAEAD(k, true, &s2);
  auto next_open = NextPhaseAEAD(o, false, &o2);
  ASSERT_TRUE(next_seal && next_open);
  EXPECT_EQ(Hex(s2), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");
  uint8_t buf[1 + kAEADTagLen] = {0x01};
  // 0x46 is 0x42 with the key phase bit, 0x04, set; 00bff5 matches pn + 1.
  const uint8_t hdr[4] = {0x46, 0x00, 0xbf, 0xf5};
  ASSERT_TRUE(next_seal->Seal(pn + 1, hdr, buf, 1));
  uint8_t copy[sizeof buf];
  // Open works in place, so the attempt that must fail gets a copy and leaves buf intact for the
  // one that must succeed.
  std::memcpy(copy, buf, sizeof buf);
  EXPECT_LT(o.aead.Open(pn + 1, hdr, copy, sizeof copy), 0);
  EXPECT_EQ(next_open->Open(pn + 1, hdr, buf, sizeof buf), 1);
}

TEST(QuicProtection, AES256AndLimits) {
  const uint16_t suite = tls::utls::TLS_AES_256_GCM_SHA384;
  // The secret is as long as the suite's hash output: 48 bytes for SHA-384.
  std::vector<uint8_t> secret(48, 0x11);
  DirectionKeys s, o;
  ASSERT_TRUE(s.Set(suite, secret, true));
  ASSERT_TRUE(o.Set(suite, secret, false));
  std::vector<uint8_t> pkt = {0x43, 1, 2, 3, 4};
  pkt.resize(5 + 40 + kAEADTagLen, 0x5a);
  // The nonce comes from the number passed in, not from the header, so 7 need not match the bytes
  // 1 2 3 4 as long as Open is given 7 too.
  ASSERT_TRUE(s.aead.Seal(7, std::span(pkt.data(), 5), pkt.data() + 5, 40));
  ASSERT_TRUE(ApplyHeaderProtection(s.hp, pkt, 1, 4));
  EXPECT_EQ(RemoveHeaderProtection(o.hp, pkt, 1), 4u);
  EXPECT_EQ(o.aead.Open(7, std::span(pkt.data(), 5), pkt.data() + 5, pkt.size() - 5), 40);
  EXPECT_FALSE(s.Set(0x1304, secret, true)) << "a suite QUIC does not use";
  EXPECT_EQ(ConfidentialityLimit(tls::utls::TLS_AES_128_GCM_SHA256), uint64_t(1) << 23);
  EXPECT_EQ(IntegrityLimit(tls::utls::TLS_CHACHA20_POLY1305_SHA256), uint64_t(1) << 36);
}

// Stream bytes sealed from where they lie (a send ring, maybe wrapping) give the packet that
// sealing them in place gives, under each suite, wherever the pieces fall: runs of the
// AEAD that start inside a block, end the payload, follow each other or are empty. Layouts
// that overlap or reach past the payload are refused.
TEST(QuicProtection, SealFromPieces) {
  struct Layout {
    const char* name;
    std::vector<std::pair<size_t, size_t>> pieces;  // (at, n) in a 1200-byte payload
    bool ok;
  };
  // The wrap layout's first piece ends at 11 + 300 = 311, where the second begins, so touching
  // pieces are accepted. The refused ones miss narrowly: 10 + 20 = 30 runs beyond 25, and 1190 +
  // 11 = 1201 exceeds 1200.
  const std::vector<Layout> layouts = {
      {"none", {}, true},
      {"one after a frame header", {{7, 1193}}, true},
      {"whole payload", {{0, 1200}}, true},
      {"a ring's wrap", {{11, 300}, {311, 889}}, true},
      {"inside blocks, with runs in place between", {{3, 5}, {21, 100}, {1100, 99}}, true},
      {"empty", {{64, 0}}, true},
      {"overlapping", {{10, 20}, {25, 10}}, false},
      {"past the payload", {{1190, 11}}, false},
  };
  const size_t kPayload = 1200, kHeader = 9;
  for (const uint16_t suite : {tls::utls::TLS_AES_128_GCM_SHA256, tls::utls::TLS_AES_256_GCM_SHA384,
                               tls::utls::TLS_CHACHA20_POLY1305_SHA256}) {
    std::vector<uint8_t> secret(suite == tls::utls::TLS_AES_256_GCM_SHA384 ? 48 : 32, 0x2c);
    DirectionKeys s, o;
    ASSERT_TRUE(s.Set(suite, secret, true));
    ASSERT_TRUE(o.Set(suite, secret, false));
    std::vector<uint8_t> plain(kHeader + kPayload + kAEADTagLen);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> want = plain;
    // The reference is sealed without pieces. Each layout repeats the same key, packet number and
    // header, which makes the output comparable byte for byte.
    ASSERT_TRUE(s.aead.Seal(42, std::span(want.data(), kHeader), want.data() + kHeader, kPayload));
    for (const auto& l : layouts) {
      SCOPED_TRACE(std::string(l.name) + ", suite " + std::to_string(suite));
      // The pieces' bytes elsewhere; the packet holds something else where they go.
      std::vector<uint8_t> pkt = plain, elsewhere(kPayload + 16, 0);
      std::vector<PacketAEAD::Piece> pieces;
      for (auto [at, n] : l.pieces) {
        // For the piece reaching past the payload this gives min(11, 10) = 10, so the setup stays
        // out of the tag's room. The 16 spare bytes in `elsewhere` keep that piece's full source
        // range inside the vector.
        const size_t copy = std::min(n, kPayload > at ? kPayload - at : 0);
        std::copy_n(plain.begin() + long(kHeader + at), copy, elsewhere.begin() + long(at));
        // The filler differs from the source bytes in general, so sealing what the packet held
        // instead of the piece would show up against `want`.
        std::fill_n(pkt.begin() + long(kHeader + at), copy, uint8_t(0xa5));
        pieces.push_back({at, elsewhere.data() + at, n});
      }
      const bool sealed = s.aead.Seal(42, std::span(pkt.data(), kHeader), pkt.data() + kHeader, kPayload, pieces);
      ASSERT_EQ(sealed, l.ok);
      if (!l.ok) continue;
      EXPECT_EQ(Hex(pkt), Hex(want));
      EXPECT_EQ(o.aead.Open(42, std::span(pkt.data(), kHeader), pkt.data() + kHeader, kPayload + kAEADTagLen),
                ptrdiff_t(kPayload));
      // Opening restores the plaintext but leaves the 16 tag bytes as sealed, so the expected
      // packet joins the two. The offsets are doubled because each byte is two hex digits.
      EXPECT_EQ(Hex(pkt), Hex(plain).substr(0, 2 * (kHeader + kPayload)) + Hex(want).substr(2 * (kHeader + kPayload)));
    }
  }
}

}  // namespace
}  // namespace engine::component::quic
