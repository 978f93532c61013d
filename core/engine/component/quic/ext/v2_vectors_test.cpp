// QUIC version 2 against the worked examples of its document (RFC 9369 appendix A), written
// out here by hand: the Initial secrets and keys, the client's and the server's Initial, the
// Retry tag and the ChaCha20 short-header packet; the long-header type bits of both versions.

#include <gtest/gtest.h>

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

const auto kDCID = Unhex(testing::kExampleDCID);

TEST(QuicV2Vectors, InitialSecretsAndKeys) {
  auto s = DeriveInitialSecrets(kDCID, kVersion2);
  EXPECT_EQ(Hex(s.client), "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b");
  EXPECT_EQ(Hex(s.server), "0263db1782731bf4588e7e4d93b7463907cb8cd8200b5da55a8bd488eafc37c1");
  const VersionLabels& l = LabelsOf(kVersion2);
  struct Case {
    const char* label;
    std::vector<uint8_t>* secret;
    size_t len;
    const char* want;
  };
  const Case cases[] = {
      {l.key, &s.client, 16, "8b1a0bc121284290a29e0971b5cd045d"},
      {l.iv, &s.client, 12, "91f73e2351d8fa91660e909f"},
      {l.hp, &s.client, 16, "45b95e15235d6f45a6b19cbcb0294ba9"},
      {l.key, &s.server, 16, "82db637861d55e1d011f19ea71d5d2a7"},
      {l.iv, &s.server, 12, "dd13c276499c0249d3310652"},
      {l.hp, &s.server, 16, "edf6d05c83121201b436e16877593c3a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(ucrypto::HkdfExpandLabel(EVP_sha256(), *c.secret, c.label, {}, c.len)), c.want) << c.label;
  }
  EXPECT_STREQ(l.ku, "quicv2 ku");
  EXPECT_STREQ(LabelsOf(kVersion1).key, "quic key");
}

// The first bytes of the client's Initial CRYPTO frame (the ClientHello of RFC 9001 A.2): the
// header-protection sample is made of their ciphertext, so they fix the sample and the mask.
constexpr char kClientCryptoStart[] = "060040f1010000ed0303ebf8fa56f129";
using testing::kServerInitialPlain;

TEST(QuicV2Vectors, PacketProtection) {
  const uint16_t aes = tls::utls::TLS_AES_128_GCM_SHA256, chacha = tls::utls::TLS_CHACHA20_POLY1305_SHA256;
  auto initial = DeriveInitialSecrets(kDCID, kVersion2);
  const auto chacha_secret = Unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  struct Case {
    const char* name;
    uint16_t suite;
    std::vector<uint8_t> secret;
    const char* header;  // unprotected, the packet number last
    size_t pn_len;
    uint64_t pn;
    std::vector<uint8_t> plain;
    const char* want;  // the protected packet, or its first bytes
    PacketType type;
    size_t dcid_len;  // for reading a short header back
  };
  std::vector<uint8_t> client_plain = Unhex(kClientCryptoStart);
  client_plain.resize(1162);  // the rest of the ClientHello and the padding do not show in the prefix
  const Case cases[] = {
      {"client Initial", aes, initial.client, "d36b3343cf088394c8f03e5157080000449e00000002", 4, 2, client_plain,
       "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071", PacketType::kInitial, 0},
      {"server Initial", aes, initial.server, "d16b3343cf0008f067a5502a4262b50040750001", 2, 1, Unhex(kServerInitialPlain),
       "dc6b3343cf0008f067a5502a4262b5004075d92faaf16f05d8a4398c47089698baeea26b91eb761d9b89237bbf8726301791535823"
       "0035f7fd3945d88965cf17f9af6e16886c61bfc703106fbaf3cb4cfa52382dd16a393e42757507698075b2c984c707f0a0812d8cd5a6"
       "881eaf21ceda98f4bd23f6fe1a3e2c43edd9ce7ca84bed8521e2e140",
       PacketType::kInitial, 0},
      {"ChaCha20 short header", chacha, chacha_secret, "4200bff4", 3, 654360564, {0x01},
       "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba", PacketType::kOneRTT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectionKeys seal, open;
    ASSERT_TRUE(seal.Set(c.suite, c.secret, true, kVersion2));
    ASSERT_TRUE(open.Set(c.suite, c.secret, false, kVersion2));
    auto header = Unhex(c.header);
    std::vector<uint8_t> packet = header;
    packet.insert(packet.end(), c.plain.begin(), c.plain.end());
    packet.resize(packet.size() + kAEADTagLen);
    ASSERT_TRUE(seal.aead.Seal(c.pn, header, packet.data() + header.size(), c.plain.size()));
    const size_t pn_offset = header.size() - c.pn_len;
    ASSERT_TRUE(ApplyHeaderProtection(seal.hp, packet, pn_offset, c.pn_len));
    const std::string want = c.want;
    EXPECT_EQ(Hex(packet).substr(0, want.size()), want);

    // Read back as a receiver: the version 2 type bits, the packet number, the payload.
    auto h = ParseHeader(packet, c.dcid_len);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->pn_offset, pn_offset);
    EXPECT_EQ(h->length, packet.size());
    ASSERT_EQ(RemoveHeaderProtection(open.hp, packet, h->pn_offset), c.pn_len);
    EXPECT_EQ(Hex(packet.data(), header.size()), c.header);
    auto n = open.aead.Open(c.pn, std::span(packet.data(), header.size()), packet.data() + header.size(),
                            packet.size() - header.size());
    ASSERT_EQ(n, ptrdiff_t(c.plain.size()));
  }
}

TEST(QuicV2Vectors, Retry) {
  auto retry = Unhex("cf6b3343cf0008f067a5502a4262b5746f6b656ec8646ce8bfe33952d955543665dcc7b6");
  auto h = ParseHeader(retry, 0);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->type, PacketType::kRetry);
  EXPECT_EQ(h->version, kVersion2);
  EXPECT_EQ(std::string(h->token.begin(), h->token.end()), "token");
  EXPECT_TRUE(RetryValid(kDCID, retry));
  auto tag = RetryIntegrityTag(kDCID, std::span(retry).first(retry.size() - 16), kVersion2);
  EXPECT_EQ(Hex(tag), "c8646ce8bfe33952d955543665dcc7b6");
  // Version 1's key and nonce give another tag: a v2 Retry relabelled as v1 fails.
  EXPECT_NE(Hex(RetryIntegrityTag(kDCID, std::span(retry).first(retry.size() - 16), kVersion1)), Hex(tag));
  auto relabelled = retry;
  relabelled[0] = 0xff;
  relabelled[1] = relabelled[2] = relabelled[3] = 0;
  relabelled[4] = 1;
  EXPECT_FALSE(RetryValid(kDCID, relabelled));
}

TEST(QuicV2Vectors, LongHeaderTypeBits) {
  struct Case {
    PacketType type;
    uint8_t v1, v2;
  };
  const Case cases[] = {{PacketType::kInitial, 0, 1},
                        {PacketType::kZeroRTT, 1, 2},
                        {PacketType::kHandshake, 2, 3},
                        {PacketType::kRetry, 3, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(LongHeaderTypeBits(c.type, kVersion1), c.v1) << PacketTypeName(c.type);
    EXPECT_EQ(LongHeaderTypeBits(c.type, kVersion2), c.v2) << PacketTypeName(c.type);
    // A header with those bits reads back as the type in each version.
    for (uint32_t v : {kVersion1, kVersion2}) {
      if (c.type == PacketType::kRetry) continue;
      std::vector<uint8_t> pkt = {uint8_t(0xc0 | LongHeaderTypeBits(c.type, v) << 4 | 3), uint8_t(v >> 24),
                                  uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 0, 0};
      if (c.type == PacketType::kInitial) pkt.push_back(0);  // token length
      pkt.push_back(0x40);
      pkt.push_back(24);
      pkt.resize(pkt.size() + 24);
      auto h = ParseHeader(pkt, 0);
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(h->type, c.type) << std::hex << v;
    }
  }
  // A long header of a version we do not speak is refused (only Version Negotiation reads it).
  std::vector<uint8_t> other = {0xc3, 0x70, 0x9a, 0x50, 0xc4, 0, 0, 0, 0x40, 24};
  other.resize(other.size() + 24);
  EXPECT_FALSE(ParseHeader(other, 0));
  EXPECT_TRUE(VersionSupported(kVersion2));
  EXPECT_FALSE(VersionSupported(0x709a50c4)) << "the draft version";
  EXPECT_TRUE(ReservedVersion(0x1a2a3a4a));
  EXPECT_FALSE(ReservedVersion(kVersion1));
}

}  // namespace
}  // namespace engine::component::quic
