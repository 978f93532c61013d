/*
 * Checks framing, hello layouts, user hashes, key derivation and the replay guard against literal
 * bytes or values computed by a second route. Frames are written into a ScriptedConn and its
 * captured output is fed back through both the stream reader and the buffer parser. Expected keys
 * come from OpenSSL's own HKDF and SHA-256 calls, not from the helpers under test. The replay
 * tests hand in their own time points, so minutes of expiry pass without waiting.
 */
#include "core/engine/transport/sudoku/kip.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/crypto/record.h"

namespace engine::transport::sudoku {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

// Dereferences without a check, so it is for valid hex literals only.
Buf FromHex(std::string_view h) { return *crypto::DecodeHex(h); }
std::string Hex(std::span<const uint8_t> b) { return crypto::EncodeHex(b); }
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// HKDF through OpenSSL's KDF, as RFC 5869 gives it: expand-only or extract-and-expand.
Buf TestHKDF(bool extract, std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The parameter list stores the address of mode, not its value, so mode has to live until
  // EVP_KDF_derive has run. The same holds for the key, salt and info buffers.
  int mode = extract ? EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND : EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size())};
  // The expand-only callers pass no salt, because their key is already the PRK.
  if (!salt.empty())
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()));
  params.push_back(OSSL_PARAM_construct_end());
  Buf out(32);
  // EXPECT rather than ASSERT, so that the context and the KDF are still freed after a failure.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params.data()), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}
Buf Sha(std::span<const uint8_t> b) {
  Buf d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

// Each accepted row makes a full round trip: written as a frame, compared with the literal header,
// then read back as a stream and as a buffer.
TEST(SudokuKIP, Frames) {
  struct Case {
    uint8_t type;
    size_t n;
    Buf header;  // empty: refused
    std::string error;
  };
  // The sizes sit on the edges of the two-byte length field: 0 has no body, 65535 fills the field
  // as FF FF, and 65536 is the first size refused.
  const Case cases[] = {
      {KIPTypeOpenTCP, 7, {'k', 'i', 'p', 0x10, 0x00, 0x07}, ""},
      {KIPTypeStartUoT, 0, {'k', 'i', 'p', 0x12, 0x00, 0x00}, ""},
      {KIPTypeServerHello, 65535, {'k', 'i', 'p', 0x02, 0xFF, 0xFF}, ""},
      {KIPTypeSkip, 65536, {}, "kip protocol error: payload too large: 65536"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<ScriptedConn>(Buf{});
    const Buf payload(c.n, 0xAB);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await WriteKIPMessage(sink.get(), c.type, payload);
      EXPECT_EQ(r ? "" : r.error().Message(), c.error);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrKIPProtocol));
      }
    }));
    if (c.header.empty()) {
      // A refusal must come before the header goes out, or the stream would hold half a frame.
      EXPECT_TRUE(sink->writes.empty());
      continue;
    }
    // Header and payload as two writes, also when the payload is empty.
    ASSERT_EQ(sink->writes.size(), 2u);
    EXPECT_EQ(sink->writes[0], c.header);
    EXPECT_EQ(sink->writes[1], payload);

    auto in = std::make_shared<ScriptedConn>(sink->output);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto m = co_await ReadKIPMessage(in.get());
      EXPECT_TRUE(m);
      // ASSERT macros leave with a plain return, which a coroutine does not allow, so the check is
      // an EXPECT followed by co_return.
      if (!m) co_return;
      EXPECT_EQ(m->Type, c.type);
      EXPECT_EQ(m->Payload, payload);
    }));
    size_t used = 0;
    auto parsed = ParseKIPFrame(sink->output, &used);
    // Two levels are checked: the outer result for a protocol error, the inner optional for a
    // frame that is still incomplete.
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ(used, 6 + c.n);
    // 5 + n is one byte short of the whole frame; for the row with n = 0 it cuts into the header
    // itself.
    EXPECT_FALSE(*ParseKIPFrame(std::span(sink->output).first(5 + c.n), &used)) << "a prefix is incomplete";
  }
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_EQ((co_await WriteKIPMessage(nullptr, 1, {})).error().Message(), "kip protocol error: nil writer");
    EXPECT_EQ((co_await ReadKIPMessage(nullptr)).error().Message(), "kip protocol error: nil reader");
    struct Bad {
      Buf wire;
      std::string error;
    };
    // In order: magic in the wrong case, a header one byte short, a body with two of its three
    // bytes, and a stream that ends before any byte. Only the last gives the plain EOF, which lets
    // a reader tell a clean end from a cut frame.
    for (const Bad& b : {Bad{{'K', 'I', 'P', 1, 0, 0}, "kip protocol error: bad magic"},
                         Bad{{'k', 'i', 'p', 1, 0}, "unexpected EOF"},
                         Bad{{'k', 'i', 'p', 1, 0, 3, 1, 2}, "unexpected EOF"},
                         Bad{{}, "EOF"}}) {
      auto in = std::make_shared<ScriptedConn>(b.wire);
      auto m = co_await ReadKIPMessage(in.get());
      EXPECT_EQ(m ? "" : m.error().Message(), b.error);
    }
  }));
  // Two bytes are enough for the refusal, although a header takes six.
  EXPECT_EQ(ParseKIPFrame(Buf{'k', 'I'}, nullptr).error().Message(), "kip protocol error: bad magic");
}

TEST(SudokuKIP, Hellos) {
  KIPClientHello h;
  h.Timestamp = 0x0102030405060708;
  // Each field gets its own run of counting bytes, so a field at the wrong offset or in the wrong
  // order shows up in the hex.
  for (int i = 0; i < 8; ++i) h.UserHash[size_t(i)] = uint8_t(0x10 + i);
  for (int i = 0; i < 16; ++i) h.Nonce[size_t(i)] = uint8_t(0x20 + i);
  for (int i = 0; i < 32; ++i) h.ClientPub[size_t(i)] = uint8_t(0x40 + i);
  h.Features = KIPFeatureAll;
  const std::string body =
      "0102030405060708"
      "1011121314151617"
      "202122232425262728292a2b2c2d2e2f"
      "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
      "00000017";
  EXPECT_EQ(Hex(h.EncodePayload()), body);
  // The flag alone decides whether the hint is encoded; the 68 bytes before it must stay the same.
  h.HasTableHint = true;
  h.TableHint = 0xCAFEBABE;
  EXPECT_EQ(Hex(h.EncodePayload()), body + "cafebabe");

  struct Case {
    size_t n;
    bool ok, hint;
  };
  // 73 bytes: the body of 68, the hint of 4 and one surplus byte.
  const Buf full = FromHex(body + "cafebabe00");
  // Prefixes of one buffer probe both thresholds. 67 is refused, 68 and 71 decode without a hint
  // (at 71 its first three bytes are ignored), and 72 and 73 decode with it.
  for (const Case& c : {Case{68, true, false}, Case{71, true, false}, Case{72, true, true}, Case{73, true, true},
                        Case{67, false, false}}) {
    auto d = DecodeKIPClientHelloPayload(std::span(full).first(c.n));
    ASSERT_EQ(bool(d), c.ok) << c.n;
    if (!c.ok) {
      EXPECT_EQ(d.error().Message(), "kip protocol error: client hello too short");
      continue;
    }
    EXPECT_EQ(d->HasTableHint, c.hint) << c.n;
    EXPECT_EQ(d->Timestamp, h.Timestamp);
    EXPECT_EQ(d->UserHash, h.UserHash);
    EXPECT_EQ(d->Nonce, h.Nonce);
    EXPECT_EQ(d->ClientPub, h.ClientPub);
    EXPECT_EQ(d->Features, 0x17u);
    // Without a hint the field keeps its default of 0, even when part of the hint was in the
    // input.
    EXPECT_EQ(d->TableHint, c.hint ? 0xCAFEBABEu : 0u);
  }
  // A timestamp before 1970 stays negative.
  Buf neg = full;
  // Eight FF bytes are -1 in two's complement, so the decoder has to go through a signed 64-bit
  // value.
  std::fill(neg.begin(), neg.begin() + 8, 0xFF);
  EXPECT_EQ(DecodeKIPClientHelloPayload(neg)->Timestamp, -1);

  KIPServerHello s;
  s.Nonce = h.Nonce;
  for (int i = 0; i < 32; ++i) s.ServerPub[size_t(i)] = uint8_t(0x80 + i);
  s.SelectedFeats = 0x13;
  const std::string sbody = "202122232425262728292a2b2c2d2e2f"
                            "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
                            "00000013";
  EXPECT_EQ(Hex(s.EncodePayload()), sbody);
  auto sd = DecodeKIPServerHelloPayload(FromHex(sbody));
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->ServerPub, s.ServerPub);
  EXPECT_EQ(sd->SelectedFeats, 0x13u);
  // One byte short, one byte long and nothing at all: the server hello takes 52 bytes exactly.
  for (size_t n : {size_t(51), size_t(53), size_t(0)}) {
    EXPECT_EQ(DecodeKIPServerHelloPayload(Buf(n)).error().Message(),
              "kip protocol error: server hello bad len: " + std::to_string(n));
  }
}

TEST(SudokuKIP, UserHash) {
  struct Case {
    std::string key;
    Buf hashed;  // what SHA-256 is taken of; empty: eight zero bytes
  };
  // The rows separate the hex path from the text path. Mixed-case digits between spaces decode to
  // three bytes; a 0x prefix is not hex, so the text is hashed with the prefix; "abc" has only hex
  // digits but an odd number of them, so it is text too. Inner spaces survive the trimming.
  const Case cases[] = {
      {"  a1B2c3  ", {0xA1, 0xB2, 0xC3}},
      {"0xa1b2c3", Buf{'0', 'x', 'a', '1', 'b', '2', 'c', '3'}},
      {" my password ", Buf{'m', 'y', ' ', 'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}},
      {"abc", Buf{'a', 'b', 'c'}},
      {"   ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto got = kipUserHashFromKey(c.key);
    const Buf digest = Sha(c.hashed);
    // Blank keys expect eight zeros, not the start of the digest of no input.
    const Buf want = c.hashed.empty() ? Buf(8, 0) : Buf(digest.begin(), digest.begin() + 8);
    EXPECT_EQ(Buf(got.begin(), got.end()), want) << c.key;
  }
}

TEST(SudokuKeySchedule, PreSharedBases) {
  // The 64-digit seed looks like a hex key, but the expected value hashes its 64 characters, so
  // decoding it in the key schedule would fail here.
  for (std::string seed : {"seed text", "", "5866666666666666666666666666666666666666666666666666666666666666"}) {
    const auto b = derivePSKDirectionalBases(seed);
    const Buf prk = Sha(Bytes(seed));
    EXPECT_EQ(Buf(b.c2s.begin(), b.c2s.end()), TestHKDF(false, prk, {}, "zup-sudoku-c2s")) << seed;
    EXPECT_EQ(Buf(b.s2c.begin(), b.s2c.end()), TestHKDF(false, prk, {}, "zup-sudoku-s2c")) << seed;
    // The two directions differ by their label alone; equal bases would mean both directions share
    // a key.
    EXPECT_NE(b.c2s, b.s2c);
  }
}

// The X25519 keys of RFC 7748 section 6.1, and session bases recomputed with HKDF.
TEST(SudokuKeySchedule, SessionBases) {
  // Only the private halves are filled in, since x25519SharedSecret reads nothing else from its
  // own pair.
  X25519KeyPair alice, bob;
  const Buf apriv = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Buf bpriv = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::copy(apriv.begin(), apriv.end(), alice.priv.begin());
  std::copy(bpriv.begin(), bpriv.end(), bob.priv.begin());
  const Buf apub = FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Buf bpub = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // published secret.
  auto s1 = x25519SharedSecret(&alice, bpub);
  auto s2 = x25519SharedSecret(&bob, apub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(Hex(*s1), shared);
  EXPECT_EQ(Hex(*s2), shared);

  const Buf nonce = FromHex("000102030405060708090a0b0c0d0e0f");
  auto bases = deriveSessionDirectionalBases("the seed", *s1, nonce);
  ASSERT_TRUE(bases);
  // The input key material is the secret followed by the nonce; the other order would give
  // different bases.
  Buf ikm = FromHex(shared);
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  const Buf salt = Sha(Bytes("the seed"));
  EXPECT_EQ(Buf(bases->c2s.begin(), bases->c2s.end()), TestHKDF(true, ikm, salt, "zup-sudoku-ses-c2s"));
  EXPECT_EQ(Buf(bases->s2c.begin(), bases->s2c.end()), TestHKDF(true, ikm, salt, "zup-sudoku-ses-s2c"));

  struct Bad {
    Buf peer;
    std::string prefix;
  };
  // Wrong lengths fail at the size check with the parse prefix. The 32-byte points get past it and
  // are refused only when the secret is derived, hence the other prefix.
  for (const Bad& c : {Bad{Buf(31, 9), "parse peer pub: "}, Bad{Buf(33, 9), "parse peer pub: "},
                       Bad{Buf(32, 0), "ecdh: "},
                       // A point of order 8 gives the all-zero secret as well.
                       Bad{FromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), "ecdh: "}}) {
    auto r = x25519SharedSecret(&alice, c.peer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
  }
  EXPECT_EQ(x25519SharedSecret(nullptr, bpub).error().Message(), "nil priv");

  auto k1 = GenerateX25519(), k2 = GenerateX25519();
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(k1->pub, k2->pub);
  // Agreement between two fresh pairs also shows that each generated public key belongs to its
  // private key.
  EXPECT_EQ(*x25519SharedSecret(&*k1, k2->pub), *x25519SharedSecret(&*k2, k1->pub));
}

// Puts the low three bytes of i first, lowest byte leading, so different values below 2^24 give
// different nonces: 100000 becomes A0 86 01.
std::array<uint8_t, 16> Nonce(int i) {
  std::array<uint8_t, 16> n{};
  n[0] = uint8_t(i);
  n[1] = uint8_t(i >> 8);
  n[2] = uint8_t(i >> 16);
  return n;
}

TEST(SudokuReplayGuard, FakeClock) {
  // Far from the epoch, where lastPrune_ starts, as a real clock would be; the first call to each
  // set therefore sweeps it while it is still empty.
  const ReplayClock::time_point t0 = ReplayClock::time_point() + std::chrono::hours(500000);
  handshakeReplayProtector g;
  struct Step {
    std::string user;
    int nonce;
    std::chrono::seconds at;
    bool want;
  };
  // Nonce 1 of "aaaa" is stored at 0 s and expires at 121 s. The call at 120 s sweeps, so the one
  // at 122 s does not: it finds the expired entry still in the map and has to accept the nonce all
  // the same. That stores it anew until 243 s, and so 123 s is refused.
  const Step steps[] = {
      {"aaaa", 1, 0s, true},
      {"aaaa", 1, 1s, false},   // twice
      {"bbbb", 1, 2s, true},    // another user
      {"", 1, 3s, true},        // the empty user is "_"
      {"_", 1, 4s, false},
      {"aaaa", 2, 5s, true},
      {"aaaa", 1, 61s, false},  // a hello running 60 s ahead still passes the skew check here
      {"aaaa", 1, 120s, false},
      {"aaaa", 1, 122s, true},  // kept 121 s
      {"aaaa", 1, 123s, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(g.allow(s.user, t0 + s.at, Nonce(s.nonce)), s.want) << s.user << " " << s.nonce << " at " << s.at.count();
  }
  // "aaaa", "bbbb" and "_", which also took the empty name.
  EXPECT_EQ(g.Users(), 3u);
}

TEST(SudokuReplayGuard, OverflowDropsTheEarliestExpiry) {
  const ReplayClock::time_point t0 = ReplayClock::time_point() + std::chrono::hours(500000);
  nonceSet set;
  // 4097 nonces within half a window, each a millisecond later than the last.
  for (int i = 0; i <= int(nonceSet::maxEntries); ++i)
    ASSERT_TRUE(set.allow(t0 + std::chrono::milliseconds(i), 60s, Nonce(i)));
  // One over the limit: the last call saw 4096 entries, which is not above the limit, and then
  // added its own.
  EXPECT_EQ(set.Size(), nonceSet::maxEntries + 1);
  // The next hello cuts the set back to 4096 before its own nonce goes in: nonce 0 goes.
  const auto t1 = t0 + 10s;
  EXPECT_TRUE(set.allow(t1, 60s, Nonce(100000)));
  EXPECT_EQ(set.Size(), nonceSet::maxEntries + 1);
  // A refused call trims as well. It starts with 4097 entries, drops nonce 1 and stores nothing,
  // which leaves 4096.
  EXPECT_FALSE(set.allow(t1, 60s, Nonce(4096)));  // the newest is still known (refusals store nothing)
  EXPECT_TRUE(set.allow(t1, 60s, Nonce(0)));      // dropped, so fresh again; the prune drops nonce 1
  // Starts at 4097 again, so nonce 2 is dropped before nonce 1 is looked up and stored.
  EXPECT_TRUE(set.allow(t1, 60s, Nonce(1)));      // and so on, oldest first
  EXPECT_FALSE(set.allow(t1, 60s, Nonce(4000)));
  // Accepted because the call for nonce 1 pushed nonce 2 out; nonce 100 is far enough from the old
  // end to be still there.
  EXPECT_TRUE(set.allow(t1, 60s, Nonce(2)));
  EXPECT_FALSE(set.allow(t1, 60s, Nonce(100)));
}

TEST(SudokuReplayGuard, BoundedUsers) {
  const ReplayClock::time_point t0 = ReplayClock::time_point() + std::chrono::hours(500000);
  handshakeReplayProtector g;
  // The users arrive a millisecond apart, so their nonces expire between 121 s and 122.023 s.
  for (int i = 0; i < int(handshakeReplayProtector::kMaxUsers); ++i)
    ASSERT_TRUE(g.allow("user" + std::to_string(i), t0 + std::chrono::milliseconds(i), Nonce(i)));
  EXPECT_EQ(g.Users(), 1024u);
  // The 1025th user finds no set without a live nonce: refused as a replay.
  EXPECT_FALSE(g.allow("user1024", t0 + 5s, Nonce(1)));
  // A refused newcomer must not leave an empty set behind, or the map would grow past its bound.
  EXPECT_EQ(g.Users(), 1024u);
  // A known user still gets in.
  EXPECT_TRUE(g.allow("user3", t0 + 6s, Nonce(99)));
  // Once every nonce has expired, the new user sweeps the dead sets out.
  EXPECT_TRUE(g.allow("user1024", t0 + 125s, Nonce(1)));
  EXPECT_EQ(g.Users(), 2u);  // user3 (its nonce from 6 s lives to 127 s) and the new one
  // Every call has to return the same object, or a hello seen through one reference could be
  // replayed through another.
  EXPECT_EQ(&handshakeReplayGuard(), &handshakeReplayGuard());
}

}  // namespace
}  // namespace engine::transport::sudoku
