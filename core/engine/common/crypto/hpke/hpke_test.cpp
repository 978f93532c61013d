/*
 * Tests the HPKE functions three ways: against fixed known answers, by sealing and opening between
 * two sides, and with inputs that must be refused. The vector test follows the whole path, from
 * key derivation through encapsulation and the key schedule to 257 messages in order, and compares
 * the intermediate values with stored hex. The round-trip tests use fresh or seed-derived keys and
 * then change one input at a time, so that a failure points to that input. A context counts its
 * messages, so the order of Seal and Open calls matters within a test, and sender and receiver
 * must stay in step.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/engine/common/crypto/hpke/hpke.h"

namespace engine::common::crypto::hpke {
namespace {

// Turns each pair of hex digits into one byte, so "0a33" gives the two bytes 0x0a and 0x33. The
// bound i + 1 < size drops an unpaired last digit without an error. std::stoi throws when a pair
// does not start with a hex digit, which ends the test.
Bytes FromHex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

TEST(HPKE, PrimitivesKnownAnswers) {
  // HKDF-SHA256, the first case of its defining document.
  Bytes ikm(22, 0x0b);
  // The salt comes first and the keying material second, the reverse of the order that HKDF takes
  // them in.
  auto prk = HKDFExtract(FromHex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(prk, FromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // 42 bytes is more than one 32-byte SHA-256 output, so this also covers a second expansion
  // block, cut to its first 10 bytes.
  EXPECT_EQ(HKDFExpand(prk, FromHex("f0f1f2f3f4f5f6f7f8f9"), 42),
            FromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // X25519, the first case of its defining document.
  auto a = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // A vector does not convert implicitly to a span of fixed extent, so the pointer and the count
  // of 32 are spelled out. The hex above has 64 digits, which makes the count right.
  auto pub = X25519Public(std::span<const uint8_t, 32>(a.data(), 32));
  EXPECT_EQ(Bytes(pub.begin(), pub.end()), FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  std::array<uint8_t, 32> zero{};
  EXPECT_FALSE(X25519(std::span<const uint8_t, 32>(a.data(), 32), zero));  // low-order point
}

// Runs the single-shot hybrid forms with each AEAD, then repeats the open with one input altered
// at a time while the others stay genuine.
TEST(HPKE, HybridSealOpen) {
  std::array<uint8_t, 32> seed{};
  // The seed is the bytes 0 to 31, so every run tests the same key pair.
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i);
  auto key = MLKEM768X25519FromSeed(seed);
  ASSERT_EQ(key.public_key.size(), kMLKEM768X25519PublicKeySize);
  EXPECT_EQ(MLKEM768X25519FromSeed(seed).public_key, key.public_key);  // deterministic
  const auto info = AsBytes("test info");
  const auto msg = AsBytes("file key bytes!!");
  for (AEAD aead : {AEAD::kChaCha20Poly1305, AEAD::kAES128GCM, AEAD::kAES256GCM}) {
    auto sealed = SealMLKEM768X25519(key.public_key, aead, info, {}, msg);
    ASSERT_TRUE(sealed);
    // The 1120 bytes are a 1088-byte ML-KEM ciphertext followed by the 32-byte X25519 share.
    EXPECT_EQ(sealed->first.size(), kMLKEM768X25519EncSize);
    auto opened = OpenMLKEM768X25519(key, aead, sealed->first, info, {}, sealed->second);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Bytes(msg.begin(), msg.end()));
    // Another info, a changed share or a changed ciphertext all fail.
    EXPECT_FALSE(OpenMLKEM768X25519(key, aead, sealed->first, AsBytes("other"), {}, sealed->second));
    // Works on a copy, because the genuine share is needed again for the altered ciphertext below.
    auto enc = sealed->first;
    // Index 1119 is the last byte, inside the X25519 share. The lowest bit is flipped because
    // X25519 ignores the top bit of a point's last byte.
    enc[1119] ^= 1;
    EXPECT_FALSE(OpenMLKEM768X25519(key, aead, enc, info, {}, sealed->second));
    auto ct = sealed->second;
    // Byte 0 belongs to the encrypted message and not to the tag at the end, so it is the tag
    // check that has to notice the change.
    ct[0] ^= 1;
    EXPECT_FALSE(OpenMLKEM768X25519(key, aead, sealed->first, info, {}, ct));
  }
  // Ten bytes cannot be split into the two shares, so the length alone must cause the refusal.
  EXPECT_FALSE(MLKEM768X25519Decap(key, Bytes(10)));
}


// Published base-mode vectors for DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256, one per AEAD.
struct SealedAt {
  // The number of messages sealed on the context before this one, starting at 0.
  uint64_t sequence;
  const char* ciphertext;
};
// One suite's inputs and expected outputs. The strings are hex and pass through FromHex at the
// point of use. The _em and ikm_e fields belong to the sender's ephemeral pair, the _rm and ikm_r
// fields to the receiver's pair.
struct Vector {
  AEAD aead;
  const char *ikm_e, *ikm_r, *pk_em, *sk_em, *pk_rm, *sk_rm, *enc, *shared_secret, *key, *base_nonce,
      *exporter_secret;
  // Must be in ascending order of sequence: the test walks the list once and takes its last entry
  // as the end of the message loop.
  std::array<SealedAt, 4> sealed;  // plaintext kPlaintext, aad "Count-<sequence>"
  std::array<const char*, 3> exported;  // 32 bytes each for kExportContexts
};
constexpr std::string_view kInfo = "Ode on a Grecian Urn";
// 29 bytes long, so with the 16-byte tag a sealed copy takes 45 bytes, or 90 hex digits.
constexpr std::string_view kPlaintext = "Beauty is truth, truth beauty";
// Hex like the vectors, so "00" stands for a context of one zero byte and not for two characters.
// The order matches the entries of Vector::exported.
const char* const kExportContexts[] = {"", "00", "54657374436f6e74657874"};
// In each entry enc repeats pk_em, since what this KEM sends is the ephemeral public key itself.
// The sequences 255 and 256 lie on either side of the point where the counter needs a second byte,
// which catches a nonce that mixes in only the lowest one.
const Vector kVectors[] = {
    {AEAD::kAES128GCM,
     "1dacee520c81ade608f4fa3e5ccae0ecedcc7880e3fc6f3e5afd2e4af8396571",
     "0a3367dadc97e200074936b5adedcd5680f30672d1ec7158fdfcb795040ec909",
     "890e346283bf75af9d786a526c4a191b84d0110c794b6aa7e9a0b6205fe2c10c",
     "ee9fcf08d07241b13b93f2cf6dbdd56f94e940d788c3e4c860f757a08974a883",
     "8bd766c487fa9266ce3ac898827439aea2fa9c0099ab62da954b06f979f2141b",
     "c867f27c253f720c7074f9b4a495f2c690060629e249f86991bb55edf804f7bd",
     "890e346283bf75af9d786a526c4a191b84d0110c794b6aa7e9a0b6205fe2c10c",
     "85a44c9238b103cdaa67ec6ffde55d8f2e75e49aefcf1ade3c65900bddd503f2",
     "96d0b503c045e18f6e9f62a52d7f59d2",
     "aa39425b7270fcaf1c7b69ec",
     "304296751e7583846d4ec1d49f78b511dee838a32e18dd1bfa44a30a1c1012e0",
     {{{0, "1d2ae93bff2fc322a909669c94372cdd2ac0da261face2a706e417a952272f6e5eaa20d0cd15fc28ee52026c4d"}, {1, "db308d0077b75c29fd4ebbf3e3ee57312af210d2d2a795e882e8da0e5ae5a0775684fc8530aa0c31aea69755b7"}, {255, "a356913480b5d3017d05deda7dae5a399ad14e54dc44a2452c9d909e48b1383a55fd9ba7a22ceaeb6c27e32540"},
      {256, "22cfb308437ae3abcac038c030b60f825a35d85a3b668253c43811973ace5c60dee014d97bd13c67e8c4eaaf36"}}},
     {"d703147bd36b0218fed1af62840ef3a15869d1c64bc68b4df87371ffc9f9ad95", "8bfcbf37919c5ee14028640b7eace4e6de00fc39acf073e74cbd9712c9da7beb", "a71f58a7f54e8ef1ed2a6f70f7a0f158246d4c569750420d545f05822d10fa07"}},
    {AEAD::kAES256GCM,
     "dfd175121e21c253a93df7fab2b69fb20112320188532abb11f2ff74efc5c724",
     "d5b09b6a5e44852d7d5de180b6cd07a1cda48cdc561015134458ea3fbea35ec5",
     "8e806d41aecfcece96a6b47f1e488a3ac6e48090d9b634355c705dd34311d900",
     "28e212563a8b6f068af7ff17400ff1baf23612b7a738bbaf5dfb321b2b5b431a",
     "ac66bae9ffa270cf4a89ed9f274e30c0456babae2572aaaf002ff0d8884ab018",
     "4f8282f1b30e39a5d7f3fcccf73d8044a09d89ac168c1929f179e2e93e20b8ae",
     "8e806d41aecfcece96a6b47f1e488a3ac6e48090d9b634355c705dd34311d900",
     "80d96bdd3f508642a68fb2830e2ef4ce03eb527cc07dfc594d930b08fb573f9c",
     "d7c0d49221e08f1a9270fed5ace0e600e570c766c83e19643d520670299a97d1",
     "a243fc1ebc972a48eaf28ea9",
     "645487c1f4008c3ef3341576aa1011fc9c69cdccf7f9f4f3e0fc8c2307d58a5f",
     {{{0, "23ded2d5d90ea89d975dac4792b297240f194952d7421aacbff0474100052b6bb8aa58d18ef6c42b6960e2e28f"}, {1, "ced7f6e355712d722a7354968e5e83f1c77814fd2816a8fa4a6aed2dfd3297815d7dcd21ef905230cfbadd1cde"}, {255, "e8d90dd741c27619573d34a4e7da36368120dfe420cee7313af5d774ed9be68289518ed0d30427e8a1c1ce222d"},
      {256, "fc6b9d1ddfe63c9818507d7aef6ad30013966471dc8a84481d08b1fe61d442eabb40f84a92a480ac22e93b8b4e"}}},
     {"4b4f5f25bcb113003e18472ffd5902f93b8b4848801319a525147b47e03f6aff", "d95abb928a78415ff0a2c985d54feb17b03f4259190eb90f43d166c7b147ee3f", "b7cacb2b2e923ad7840d4900dcec3f5d1fbb2f3768f137ab539a3259e7a6cb04"}},
    {AEAD::kChaCha20Poly1305,
     "8284a224fe2689b97c5fb598889d5af5268ef22efc656ac8359a1c6007910f30",
     "be6e6cf70ed8d40b199fccc9d824ba84a02f0dccc409de3643ffd68962a92ef3",
     "d862803cbbc56f94f7ffd62bdb7f96954e4fa1e2b2c3a8e4251858ab57b79e0b",
     "4f15c72b234d390ced29f2d6b07c2930254bb2101425a1cbe709e23375c2ff05",
     "e77bad5e13ac74dc341385a0454a0ff48cbc1faed1f56656b6f5ea9ad7d1220e",
     "47be98cd1ac849d09e95fb64dbebb4861457a864f98becbe5c399d636025a7d7",
     "d862803cbbc56f94f7ffd62bdb7f96954e4fa1e2b2c3a8e4251858ab57b79e0b",
     "554871607763734d0809e4e8776af6086bee6efcbe98d054e5a1d8f86edeab82",
     "84473361e8d74ac69b220fc02f66f4c5d54c4d32ebf0f5b73dda23a7fead9930",
     "f7fb1c2c9a13c5fd8e5c7ab6",
     "7f843b1431520f8c2a5e329e75496e96be470b86d25e85ffa20113765f68166e",
     {{{0, "11be91e6a7f80d2f341e3baa06470aa60401dc953d6933234c81bafffc4476cecff9b427359e00084c5e02d13a"}, {1, "752f4c9d907602a3fefcf9e0b8defad1c87082762b533c83da780b3c78bab6ede23fff3de660a2e5c4e4ed406e"}, {255, "0c3d124ab6785da819846e32fc27b7554d1fea1d26ce2dc26e1a693dd7e016d51495d08817797258d3cba5e9cd"},
      {256, "4333ea695ea28b188f44060bbe8358a0c00b953a16911cf430843511eeeafbcac7537a6405be9b8b40e76fba65"}}},
     {"f22324dcf072e206156be29e76820fefac943468e1e1a511d99b967cf1994b01", "785f3dd5cb3a99bbc76502a0f36856e1f5e88afe22853154333f6bf28672f9b8", "30d788b5e977debf0b8b51c34bd9514116ac7e1b494f6efd44080c02add02809"}},
};

// Returns raw bytes, not hex text: the fixed-size key becomes a vector so that it can be compared
// with FromHex's result.
Bytes Hex(const X25519Key& k) { return Bytes(k.begin(), k.end()); }
// std::span has no equality operator, so the viewed bytes are copied into a vector for EXPECT_EQ.
Bytes B(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Checks each stage on its own before the next one builds on it, so the first failure shows
// whether derivation, KEM, key schedule or sealing went wrong.
TEST(HPKE, X25519BaseModeVectors) {
  for (const Vector& v : kVectors) {
    // Adds the AEAD's id to any failure message, as the three vectors run through the same lines.
    SCOPED_TRACE(static_cast<int>(v.aead));
    auto e = X25519DeriveKeyPair(FromHex(v.ikm_e));
    EXPECT_EQ(Hex(e.private_key), FromHex(v.sk_em));
    EXPECT_EQ(Hex(e.public_key), FromHex(v.pk_em));
    auto r = X25519DeriveKeyPair(FromHex(v.ikm_r));
    EXPECT_EQ(Hex(r.private_key), FromHex(v.sk_rm));
    EXPECT_EQ(Hex(r.public_key), FromHex(v.pk_rm));

    // Passing ikm_e fixes the ephemeral pair. Without it the pair is drawn at random and no stored
    // value could match.
    auto enc = X25519Encap(FromHex(v.pk_rm), FromHex(v.ikm_e));
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->enc, FromHex(v.enc));
    EXPECT_EQ(enc->shared_secret, FromHex(v.shared_secret));
    // Starts from the stored enc and private key and not from the results above, so decapsulation
    // is tested independently of encapsulation.
    auto dec = X25519Decap(FromHex(v.enc), FromHex(v.sk_rm));
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, FromHex(v.shared_secret));

    auto s = SetupBaseSX25519(v.aead, FromHex(v.pk_rm), AsBytes(kInfo), FromHex(v.ikm_e));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->enc, FromHex(v.enc));
    auto r_ctx = SetupBaseRX25519(v.aead, s->enc, FromHex(v.sk_rm), AsBytes(kInfo));
    ASSERT_TRUE(r_ctx);
    // Both sides must reach the same key schedule outputs. Pointers are used so that the contexts
    // are inspected in place and not copied.
    for (const Context* c : {&s->ctx, &*r_ctx}) {
      EXPECT_EQ(B(c->Key()), FromHex(v.key));
      EXPECT_EQ(B(c->BaseNonce()), FromHex(v.base_nonce));
      EXPECT_EQ(B(c->ExporterSecret()), FromHex(v.exporter_secret));
      // Exporting is a const operation and leaves the sequence at 0, so it can come before the
      // first Seal.
      for (size_t i = 0; i < 3; i++) EXPECT_EQ(c->Export(FromHex(kExportContexts[i]), 32), FromHex(v.exported[i])) << i;
    }

    // Seal through the sequence so the late vectors check the nonce counter too; the
    // receiver opens every message in the same order.
    size_t next = 0;
    // Runs from 0 to 256 inclusive, 257 messages, although just four have stored ciphertexts. The
    // ones between are needed because the context offers no way to jump to a later sequence.
    for (uint64_t seq = 0; seq <= v.sealed.back().sequence; seq++) {
      std::string aad = "Count-" + std::to_string(seq);
      EXPECT_EQ(s->ctx.Sequence(), seq);
      Bytes ct = s->ctx.Seal(AsBytes(aad), AsBytes(kPlaintext));
      // The size check comes first, so that the array is not read past its end once all four
      // entries have matched.
      if (next < v.sealed.size() && v.sealed[next].sequence == seq) {
        // EXPECT_EQ evaluates its arguments once, so the increment inside it moves on by exactly
        // one entry.
        EXPECT_EQ(ct, FromHex(v.sealed[next++].ciphertext)) << seq;
      }
      auto pt = r_ctx->Open(AsBytes(aad), ct);
      // Stops the test here because a failed Open does not advance the receiver, and every later
      // message would then fail as well.
      ASSERT_TRUE(pt) << seq;
      EXPECT_EQ(*pt, B(AsBytes(kPlaintext)));
    }
    // Proves that all four stored ciphertexts were really compared. An entry out of order would
    // never be reached and would leave next below 4.
    EXPECT_EQ(next, v.sealed.size());
  }
}

// Covers derivation with a further input that is not in kVectors, checking the private and the
// public half separately.
TEST(HPKE, X25519DeriveKeyPairPublishedPair) {
  // A pair from the published document's first base-mode example.
  auto kp = X25519DeriveKeyPair(FromHex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  EXPECT_EQ(Hex(kp.private_key), FromHex("52cfecba95226f397f61acf842486a728f7b77b20e032d5ccc06eead583f4da3"));
  EXPECT_EQ(Hex(kp.public_key), FromHex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431"));
}

// Uses random keys, so it compares the two sides with each other and not with stored values.
TEST(HPKE, X25519SenderReceiverRoundTrip) {
  const auto info = AsBytes("tls ech");
  const auto aad = AsBytes("outer hello");
  const auto msg = AsBytes("inner hello");
  for (AEAD aead : {AEAD::kAES128GCM, AEAD::kAES256GCM, AEAD::kChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(aead));
    auto r = X25519GenerateKeyPair();
    EXPECT_NE(Hex(r.private_key), Hex(X25519GenerateKeyPair().private_key));
    auto s = SetupBaseSX25519(aead, r.public_key, info);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->enc.size(), 32u);
    auto other = SetupBaseSX25519(aead, r.public_key, info);
    ASSERT_TRUE(other);
    EXPECT_NE(other->enc, s->enc);  // a fresh ephemeral key each time
    auto rc = SetupBaseRX25519(aead, s->enc, r.private_key, info);
    ASSERT_TRUE(rc);
    // 48 bytes spans two HKDF blocks, and equal output shows that both sides hold the same
    // exporter secret.
    EXPECT_EQ(rc->Export(AsBytes("x"), 48), s->ctx.Export(AsBytes("x"), 48));
    EXPECT_NE(rc->Export(AsBytes("x"), 32), rc->Export(AsBytes("y"), 32));

    // Sealed at sequence 0. The 11-byte message gives 27 bytes: byte 0 is encrypted text and the
    // last 16 are the tag, so the two copies below damage one part each.
    Bytes ct = s->ctx.Seal(aad, msg);
    Bytes bad_ct = ct;
    bad_ct[0] ^= 1;
    Bytes bad_tag = ct;
    bad_tag.back() ^= 1;
    // Failed opens leave the sequence alone, so the genuine message still opens afterwards.
    EXPECT_FALSE(rc->Open(AsBytes("other aad"), ct));
    EXPECT_FALSE(rc->Open(aad, bad_ct));
    EXPECT_FALSE(rc->Open(aad, bad_tag));
    // One byte shorter than a tag, so there is not even room for an empty message.
    EXPECT_FALSE(rc->Open(aad, Bytes(kTagSize - 1)));
    EXPECT_EQ(rc->Sequence(), 0u);
    auto pt = rc->Open(aad, ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, B(msg));
    EXPECT_EQ(rc->Sequence(), 1u);
    // The message was sealed with the nonce for sequence 0, but the receiver now stands at 1.
    EXPECT_FALSE(rc->Open(aad, ct));  // a replay meets the next nonce

    // Another info or another receiver key gives another context.
    auto wrong_info = SetupBaseRX25519(aead, s->enc, r.private_key, AsBytes("tls ech!"));
    // Setup succeeds even with the wrong info, since the receiver has nothing to compare it with.
    // The mismatch only shows when the tag is checked.
    ASSERT_TRUE(wrong_info);
    EXPECT_FALSE(wrong_info->Open(aad, ct));
    // Any other private key still yields a shared secret, just a different one, so here too the
    // refusal comes from Open.
    auto wrong_key = SetupBaseRX25519(aead, s->enc, X25519GenerateKeyPair().private_key, info);
    ASSERT_TRUE(wrong_key);
    EXPECT_FALSE(wrong_key->Open(aad, ct));
  }
}

// Each call has a single thing wrong with it, so that the refusal can be put down to that one
// cause.
TEST(HPKE, X25519RefusesBadKeys) {
  auto r = X25519GenerateKeyPair();
  // Points of small order all give an all-zero shared value.
  const char* const low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // The same point is tried as a received share and as a receiver's public key, both at KEM level
  // and through setup, which has to pass the KEM's error on.
  for (const char* p : low_order) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(X25519Decap(FromHex(p), r.private_key));
    EXPECT_FALSE(SetupBaseRX25519(AEAD::kAES128GCM, FromHex(p), r.private_key, {}));
    EXPECT_FALSE(X25519Encap(FromHex(p)));
    EXPECT_FALSE(SetupBaseSX25519(AEAD::kAES128GCM, FromHex(p), {}));
  }
  // The bytes are 9 and not 0, so the refusal comes from the length and not from the all-zero
  // check.
  EXPECT_FALSE(X25519Decap(Bytes(31, 9), r.private_key));
  EXPECT_FALSE(X25519Decap(Bytes(33, 9), r.private_key));
  EXPECT_FALSE(X25519Decap(r.public_key, Bytes(31, 9)));
  EXPECT_FALSE(X25519Encap(Bytes(31, 9)));
  // An AEAD id outside the three suites is refused rather than used.
  EXPECT_FALSE(SetupBaseSX25519(static_cast<AEAD>(0xffff), r.public_key, {}));
  // A genuine enc is made first, so that the AEAD id 4, one past the last suite, is the only fault
  // in the call below.
  auto s = SetupBaseSX25519(AEAD::kAES128GCM, r.public_key, {});
  ASSERT_TRUE(s);
  EXPECT_FALSE(SetupBaseRX25519(static_cast<AEAD>(4), s->enc, r.private_key, {}));
}

// The limit is 255 * 32 = 8160 bytes, because HKDF numbers its blocks with a single byte starting
// at 1. The longest length must work in full, and one byte more must give an empty result, not a
// shortened one.
TEST(HPKE, LengthLimits) {
  Bytes prk(32, 1);
  EXPECT_EQ(HKDFExpand(prk, {}, kMaxExportLength).size(), kMaxExportLength);
  EXPECT_TRUE(HKDFExpand(prk, {}, kMaxExportLength + 1).empty());
  auto r = X25519GenerateKeyPair();
  auto s = SetupBaseSX25519(AEAD::kChaCha20Poly1305, r.public_key, {});
  ASSERT_TRUE(s);
  // Export has to keep the same limit as HKDFExpand, on a context that does have an exporter
  // secret.
  auto longest = s->ctx.Export({}, kMaxExportLength);
  EXPECT_EQ(longest.size(), kMaxExportLength);
  EXPECT_TRUE(s->ctx.Export({}, kMaxExportLength + 1).empty());
}

}  // namespace
}  // namespace engine::common::crypto::hpke
