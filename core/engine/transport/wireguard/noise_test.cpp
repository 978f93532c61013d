// The handshake and its primitives: published vectors for BLAKE2s and X25519, the AEAD nonce
// layout written out by hand, both ends of a handshake (with and without a pre-shared key),
// the faults that must make it fail, TAI64N stamps and the replay window.

#include "core/engine/transport/wireguard/noise.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine/transport/wireguard/replay.h"

namespace engine::transport::wireguard {
namespace {

// Checks the handshake primitives, whole handshakes and the replay window, mostly by comparing
// bytes as hex text so that a mismatch prints readably. The primitives are held against fixed
// vectors or a direct libsodium call. The handshake tests play both sides in one process: an
// initiation is created, consumed by the responder, answered, and the answer consumed with the
// state the initiator kept. That state must come from the same CreateInitiation call as the
// message, since the response and the cookie reply are checked against it.
std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Copies 32 bytes whatever the text's length, so h must hold at least 64 hex digits; a shorter one
// would read past the decoded vector.
Key KeyOf(std::string_view h) {
  Key k{};
  auto b = Unhex(h);
  std::memcpy(k.data(), b.data(), 32);
  return k;
}
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
  return s;
}
std::span<const uint8_t> Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(WireguardPrimitives, Blake2sVectors) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string_view want;
  };
  const Case cases[] = {
      {{"abc"}, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {{""}, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      // The parts are hashed as one text.
      {{"a", "", "bc"}, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
  };
  // Hash takes an initializer_list, whose length is fixed where it is written, so each part count
  // needs its own call. A case must have one part or three: with two, the else branch would read
  // past the end of parts.
  for (const auto& c : cases) {
    Key h{};
    if (c.parts.size() == 1) h = Hash({Text(c.parts[0])});
    else h = Hash({Text(c.parts[0]), Text(c.parts[1]), Text(c.parts[2])});
    EXPECT_EQ(Hex(h), c.want) << c.parts[0];
  }
  // The MAC's output length is a parameter of BLAKE2s, not a cut of the 32-byte hash: a
  // 16-byte MAC that equals the first half of the keyed 32-byte one was made wrong.
  Key key{};
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  const Mac m = Mac16(key, Text("mac"));
  const Mac m2 = Mac16(key, Text("mac"));
  EXPECT_EQ(Hex(m), Hex(m2));
  EXPECT_NE(Hex(m), Hex(Mac16(key, Text("mad"))));
  EXPECT_NE(Hex(m), "00000000000000000000000000000000");
}

TEST(WireguardPrimitives, X25519Vectors) {
  const Key alice = KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = KeyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1{}, s2{};
  // Each side combines its own private key with the other's public key, and both must reach the
  // same shared point.
  ASSERT_TRUE(Dh(s1, alice, PublicKey(bob)));
  ASSERT_TRUE(Dh(s2, bob, PublicKey(alice)));
  EXPECT_EQ(Hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(Hex(s2), Hex(s1));
  // A public key of low order gives the all-zero secret, which is refused.
  Key zero{};
  EXPECT_FALSE(Dh(s1, alice, zero));
  const Key k = NewPrivateKey();
  // Clamping clears the low three bits of the first byte and the top bit of the last, and sets the
  // bit below it. Masking the last byte with 0xc0 must therefore leave exactly 0x40.
  EXPECT_EQ(k[0] & 7, 0);
  EXPECT_EQ(k[31] & 0xc0, 0x40);
}

TEST(WireguardPrimitives, AeadNonceIsFourZerosThenTheCounterLittleEndian) {
  Key key{};
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x80 + i);
  const std::string_view plain = "a packet of the tunnel";
  const std::string_view aad = "header";
  std::vector<uint8_t> ours(plain.size() + 16), want(plain.size() + 16);
  // The eight bytes of the counter all differ, so a wrong byte order or a misplaced counter
  // changes the nonce and with it the output.
  ASSERT_TRUE(Seal(key, 0x0102030405060708ULL, Text(plain), Text(aad), ours.data()));
  const uint8_t nonce[12] = {0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &n, Text(plain).data(), plain.size(), Text(aad).data(),
                                            aad.size(), nullptr, nonce, key.data());
  EXPECT_EQ(Hex(ours), Hex(want));
  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(Open(key, 0x0102030405060708ULL, ours, Text(aad), back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  struct Fault {
    const char* name;
    uint64_t counter;
    size_t flip;
  };
  // A flip of size_t(-1) means no byte is changed and only the counter differs. The plaintext is
  // 22 bytes, so the sealed text is 38: index 3 lies in the ciphertext, and 22 + 5 = 27 in the tag
  // at 22 to 37.
  const Fault faults[] = {{"other counter", 0x0102030405060709ULL, size_t(-1)},
                          {"flipped ciphertext", 0x0102030405060708ULL, 3},
                          {"flipped tag", 0x0102030405060708ULL, plain.size() + 5}};
  for (const auto& f : faults) {
    // A fresh copy for each fault, so that one case's flipped bit does not carry over and cause
    // the next refusal.
    auto c = ours;
    if (f.flip != size_t(-1)) c[f.flip] ^= 1;
    EXPECT_FALSE(Open(key, f.counter, c, Text(aad), back.data())) << f.name;
  }
  // In place, as the device seals.
  std::vector<uint8_t> inplace(plain.begin(), plain.end());
  // Room for the tag is made before the span is taken, because resize may move the storage. The
  // span still covers just the plaintext, and the tag lands in the 16 bytes behind it.
  inplace.resize(plain.size() + 16);
  ASSERT_TRUE(Seal(key, 0x0102030405060708ULL, std::span<const uint8_t>(inplace.data(), plain.size()), Text(aad),
                   inplace.data()));
  EXPECT_EQ(Hex(inplace), Hex(want));
}

TEST(WireguardPrimitives, TimestampsOnlyGrow) {
  auto prev = Timestamp();
  uint64_t sec = 0;
  // The first eight bytes of a TAI64N stamp are the seconds, big-endian, so they are gathered from
  // the highest byte down.
  for (int i = 0; i < 8; ++i) sec = sec << 8 | prev[i];
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The offset is subtracted as integers before the conversion: near 2^62 neighbouring doubles are
  // 1024 apart, which would swamp the five-second tolerance.
  EXPECT_NEAR(double(int64_t(sec - 0x400000000000000aULL)), double(now), 5.0);
  for (int i = 0; i < 2000; ++i) {
    auto t = Timestamp();
    // Big-endian fields make byte order the same as time order, so memcmp can compare the stamps.
    // The loop asks for them faster than a coarse clock may tick, and equal stamps fail too.
    ASSERT_GT(std::memcmp(t.data(), prev.data(), 12), 0) << i;
    prev = t;
  }
}

// Two parties that know each other: each has its own Identity and the PeerKeys of the other, with
// one pre-shared key on both sides. The identities must be set first, because the PeerKeys are
// derived from their public keys.
struct Pair {
  Identity initiator, responder;
  PeerKeys to_responder, to_initiator;
  Pair(const Key& psk) {
    initiator.Set(NewPrivateKey());
    responder.Set(NewPrivateKey());
    to_responder.Set(responder.public_key, psk);
    to_initiator.Set(initiator.public_key, psk);
  }
};

TEST(WireguardHandshake, BothEndsAgree) {
  Key psk{};
  for (int i = 0; i < 32; ++i) psk[i] = uint8_t(i * 3);
  for (const Key& k : {Key{}, psk}) {
    Pair p(k);
    std::array<uint8_t, kInitiationSize> init;
    Initiation st;
    CreateInitiation(p.initiator, p.to_responder, 0x11223344, init, st, nullptr);
    // Layout: type, three zero bytes, our index little-endian; mac2 zero without a cookie.
    EXPECT_EQ(init[0], 1);
    EXPECT_EQ(init[1] | init[2] | init[3], 0);
    EXPECT_EQ(init[4], 0x44);
    EXPECT_EQ(init[7], 0x11);
    // mac2 is the last 16 bytes of the message: 148 - 16 = 132.
    EXPECT_EQ(Hex(std::span<const uint8_t>(init.data() + 132, 16)), std::string(32, '0'));
    auto in = ConsumeInitiation(p.responder, init);
    ASSERT_TRUE(in);
    // The responder passed in only its own identity, so the initiator's public key has to come out
    // of the message itself.
    EXPECT_EQ(in->peer_public, p.initiator.public_key);
    EXPECT_EQ(in->remote_index, 0x11223344u);
    std::array<uint8_t, kResponseSize> resp;
    SessionKeys r = CreateResponse(p.to_initiator, *in, 0x55667788, resp, nullptr, nullptr);
    EXPECT_EQ(resp[0], 2);
    EXPECT_EQ(LE32(resp.data() + 4), 0x55667788u);
    EXPECT_EQ(LE32(resp.data() + 8), 0x11223344u);
    auto i = ConsumeResponse(p.initiator, p.to_responder, st, resp);
    ASSERT_TRUE(i);
    // The keys match crosswise: what one end sends with, the other receives with. The two
    // directions must also differ, since both count from their own counters and a shared key would
    // repeat nonces.
    EXPECT_EQ(i->send, r.recv);
    EXPECT_EQ(i->recv, r.send);
    EXPECT_NE(i->send, i->recv);
    EXPECT_EQ(i->remote_index, 0x55667788u);
  }
}

// Each case runs a handshake with one fault put in at its own stage. Faults 0 and 1 must stop the
// responder at the initiation; 2 to 4 must pass it and make the initiator refuse the response.
TEST(WireguardHandshake, FaultsFailIt) {
  Key psk{};
  psk[0] = 9;
  struct Case {
    const char* name;
    int fault;
  };
  const Case cases[] = {{"initiation to another key", 0}, {"initiation bit flipped", 1}, {"other pre-shared key", 2},
                        {"response bit flipped", 3},      {"response to another index", 4}};
  for (const auto& c : cases) {
    Pair p(psk);
    std::array<uint8_t, kInitiationSize> init;
    Initiation st;
    PeerKeys target = p.to_responder;
    if (c.fault == 0) target.Set(PublicKey(NewPrivateKey()), psk);
    CreateInitiation(p.initiator, target, 1, init, st, nullptr);
    if (c.fault == 1) {
      // Byte 60 lies in the sealed static key, which takes bytes 40 to 87 of an initiation.
      init[60] ^= 1;
      // mac1 still right, so the fault reaches the AEAD.
      WriteMacs(p.to_responder.mac1_key, init, nullptr, nullptr);
    }
    auto in = ConsumeInitiation(p.responder, init);
    if (c.fault <= 1) {
      EXPECT_FALSE(in) << c.name;
      continue;
    }
    ASSERT_TRUE(in) << c.name;
    PeerKeys back = p.to_initiator;
    // The responder answers with a pre-shared key other than the initiator's, so the two sides
    // derive different keys and the response does not open.
    if (c.fault == 2) back.Set(p.initiator.public_key, Key{});
    std::array<uint8_t, kResponseSize> resp;
    CreateResponse(back, *in, 2, resp, nullptr, nullptr);
    if (c.fault == 3) {
      // Byte 50 lies in the tag of the response's empty sealed field, bytes 44 to 59. The MACs are
      // written again, so mac1 cannot be what refuses the message.
      resp[50] ^= 1;
      WriteMacs(p.to_initiator.mac1_key, resp, nullptr, nullptr);
    }
    if (c.fault == 4) {
      // Bytes 8 to 11 name the receiver's index. The initiation used 1, so 77 belongs to no
      // handshake held in st; mac1 is renewed to leave the index as the only fault.
      PutLE32(resp.data() + 8, 77);
      WriteMacs(p.to_initiator.mac1_key, resp, nullptr, nullptr);
    }
    EXPECT_FALSE(ConsumeResponse(p.initiator, p.to_responder, st, resp)) << c.name;
  }
}

TEST(WireguardHandshake, CookieReplyAndMac2) {
  Pair p(Key{});
  std::array<uint8_t, kInitiationSize> init;
  Initiation st;
  CreateInitiation(p.initiator, p.to_responder, 5, init, st, nullptr);
  // A cookie reply as the responder seals it: the cookie under HASH("cookie--" || its own
  // key), the initiation's mac1 as associated data.
  Mac cookie{};
  for (int i = 0; i < 16; ++i) cookie[i] = uint8_t(0xc0 + i);
  std::array<uint8_t, kCookieReplySize> reply{};
  reply[0] = 3;
  PutLE32(reply.data() + 4, 5);
  for (int i = 0; i < 24; ++i) reply[8 + i] = uint8_t(i);
  // The reply is 8 bytes of header, a 24-byte nonce and the 16-byte cookie with its 16-byte tag,
  // 64 in all, so the sealed part starts at 32.
  ASSERT_TRUE(XSeal(p.responder.cookie_key, std::span<const uint8_t, 24>(reply.data() + 8, 24), cookie, st.mac1,
                    reply.data() + 32));
  auto got = ConsumeCookieReply(p.to_responder, st.mac1, reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cookie);
  // A reply is bound to the message it answers: with one bit of mac1 changed, the associated data
  // differs and the cookie must not open.
  Mac other = st.mac1;
  other[0] ^= 1;
  EXPECT_FALSE(ConsumeCookieReply(p.to_responder, other, reply));
  // With the cookie the next initiation carries mac2 = MAC(cookie, everything before mac2).
  CreateInitiation(p.initiator, p.to_responder, 6, init, st, &cookie);
  const Mac want = Mac16(cookie, std::span<const uint8_t>(init.data(), 132));
  EXPECT_EQ(Hex(std::span<const uint8_t>(init.data() + 132, 16)), Hex(want));
  EXPECT_TRUE(ConsumeInitiation(p.responder, init));
}

TEST(WireguardReplay, Window) {
  struct Step {
    uint64_t counter;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const uint64_t W = ReplayWindow::kWindow;
  // W is 63 * 64 = 4032. After W + 100 = 4132, counter 100 is exactly 4032 behind and still taken,
  // while 99 is 4033 behind and refused. Counter 0 is accepted on a new window because the block's
  // bit, not the highest counter, records what was taken.
  const Case cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}}},
      {"repeat", {{0, true}, {0, false}, {5, true}, {5, false}}},
      {"reordered inside the window", {{10, true}, {3, true}, {9, true}, {3, false}}},
      {"at least 2048 behind is kept", {{3000, true}, {3000 - 2048, true}, {3000 - 2048, false}}},
      {"just inside and just outside", {{W + 100, true}, {100, true}, {99, false}}},
      {"far jump clears the old bits", {{1, true}, {1 + 100000, true}, {1 + 100000 - 64, true}, {1, false}}},
      {"limit", {{~uint64_t(0) - 1, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    // The limit is 8192 below the largest 64-bit value. Only the last case reaches it, and is
    // refused there although its counter is far ahead of the highest seen.
    for (const auto& s : c.steps) EXPECT_EQ(w.Accept(s.counter, ~uint64_t(0) - (uint64_t(1) << 13)), s.want) << c.name << " " << s.counter;
  }
  // A block reused after the ring went round holds none of its old bits.
  ReplayWindow w;
  // Counters 321 and 4417 are 64 blocks apart, so both fall on ring slot 5 and bit 1. The second
  // is taken only if moving the front cleared that slot; a stale bit would make it look like a
  // repeat.
  EXPECT_TRUE(w.Accept(64 * 5 + 1, ~uint64_t(0)));
  EXPECT_TRUE(w.Accept(64 * (5 + ReplayWindow::kBlocks) + 1, ~uint64_t(0)));
  EXPECT_TRUE(w.Accept(64 * (5 + ReplayWindow::kBlocks) + 2, ~uint64_t(0)));
}

}  // namespace
}  // namespace engine::transport::wireguard
