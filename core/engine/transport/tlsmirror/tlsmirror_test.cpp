// The TLS mirror's wire pieces against vectors computed by testdata/vectors.py (Python's own
// HKDF and AES-GCM, ChaCha20 written there), the record mirror's framing and fallbacks over
// in-memory legs, and the hidden connection's chunking, trailer and watermark. The randoms of
// the hand-made hellos are the script's, so sealed records on the wire must equal its output.

#include <gtest/gtest.h>

#include <cstring>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace engine::transport::tlsmirror {
namespace {

using namespace std::chrono_literals;
using common::net::deadline::Pipe;

// Decodes pairs of hex digits. The bound i + 1 < size drops an odd last digit, so "0a1" gives the
// single byte 0x0a, and a pair that starts with no hex digit makes std::stoi throw.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Bytes 0 to 31 in order, which is what kKeyText decodes to. DecodePrimaryKey below checks that
// the two forms agree, so change both together.
PrimaryKey Key() {
  PrimaryKey k;
  for (int i = 0; i < 32; i++) k[size_t(i)] = uint8_t(i);
  return k;
}
Random32 Seq(uint8_t from) {
  Random32 r;
  for (int i = 0; i < 32; i++) r[size_t(i)] = uint8_t(from + i);
  return r;
}
// The client random runs from 0x40 to 0x5f and the server random from 0x80 to 0x9f. The sealed
// vectors in this file depend on both, so changing either one invalidates them.
const Random32 kCR = Seq(0x40), kSR = Seq(0x80);

// Puts the five-byte TLS record header before the fragment: type, version, then a big-endian
// 16-bit length. The length is taken from the fragment with no limit check, so a test can build an
// oversized record on purpose; 16385 bytes give the length bytes 0x40 0x01.
Bytes Rec(uint8_t type, const Bytes& frag, uint8_t v0 = 3, uint8_t v1 = 3) {
  Bytes r = {type, v0, v1, uint8_t(frag.size() >> 8), uint8_t(frag.size())};
  return Cat(r, frag);
}
// Adds the four-byte handshake header, a message type and a 24-bit length. Rec then wraps the
// result, so a hello's random sits at offset 11 of the record: 5 for the record header, 4 for this
// one and 2 for the version.
Bytes Handshake(uint8_t msg, const Bytes& body) {
  Bytes f = {msg, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  return Cat(f, body);
}
// A well-formed hello of exactly 256 bytes: 247 of body, 4 of handshake header and 5 of record
// header. The extension block length 204 is the padding extension's own four-byte header plus its
// 200 zero bytes, so the three lengths must change together.
Bytes ClientHello(const Random32& r) {
  Bytes b = {3, 3};
  b.insert(b.end(), r.begin(), r.end());
  b = Cat(b, {0, 0, 2, 0x13, 0x01, 1, 0, 0, 204, 0, 21, 0, 200});  // a padding extension
  b.insert(b.end(), 200, 0);
  return Rec(kHandshake, Handshake(1, b), 3, 1);
}
// The session id is optional because its length moves the cipher suite: the suite starts at
// fragment offset 39 with no id and at 71 with a 32-byte one. The record is 49 bytes plus the id.
Bytes ServerHello(const Random32& r, uint16_t suite, size_t sid = 0) {
  Bytes b = {3, 3};
  b.insert(b.end(), r.begin(), r.end());
  b.push_back(uint8_t(sid));
  b.insert(b.end(), sid, 0x5a);
  b = Cat(b, {uint8_t(suite >> 8), uint8_t(suite), 0, 0, 0});
  return Rec(kHandshake, Handshake(2, b));
}
Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }
const Bytes kCCS = {1};
const Bytes kFatal = {2, 40};
Bytes CCS() { return Rec(kChangeCipherSpec, kCCS); }

// Collects up to n bytes across as many reads as it takes. A failed read ends the loop and the
// short result is returned, so the caller's comparison reports the loss.
awaitable<Bytes> ReadN(ConnPtr c, size_t n) {
  Bytes b(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(std::span<uint8_t>(b).subspan(got));
    if (!r) break;
    got += *r;
  }
  b.resize(got);
  co_return b;
}
// Everything until the stream ends.
awaitable<Bytes> ReadAll(ConnPtr c) {
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return out;
    out.insert(out.end(), buf, buf + *r);
  }
}
// The buffer is taken by value because this coroutine is also spawned: the caller's temporary may
// be gone before the write has finished, while the copy lives in the coroutine frame.
awaitable<void> WriteAll(ConnPtr c, Bytes b) { (void)co_await c->Write(b); }
// Closes only after the last write has completed, so the reader gets all the bytes and then an end
// of stream that lets ReadAll return.
awaitable<void> WriteThenClose(ConnPtr c, std::vector<Bytes> ws) {
  for (const auto& w : ws) (void)co_await c->Write(w);
  (void)c->Close();
}
// The string parameter lives in the coroutine frame, so the span made from it stays valid while
// the write is suspended.
awaitable<Result<size_t>> WriteStr(ConnPtr c, std::string s) {
  co_return co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
awaitable<std::string> ReadStr(ConnPtr c, size_t n) {
  auto b = co_await ReadN(c, n);
  co_return std::string(b.begin(), b.end());
}

// Runs a coroutine to its end with a 30-second limit, so a lost byte or a missing close shows up
// as a failure instead of a hang. The coroutine bodies use EXPECT with co_return, because the
// ASSERT macros contain a plain return, which a coroutine does not allow.
void RunLoop(std::function<awaitable<void>()> f) { ASSERT_TRUE(RunFor(30s, std::move(f))); }

Config BaseConfig() {
  Config c;
  c.PrimaryKey = kKeyText;
  return c;
}

// ---- keys and vectors --------------------------------------------------------------------

TEST(TLSMirrorKeys, DecodePrimaryKey) {
  struct Case {
    std::string text;
    std::string err;
  };
  // An empty key has its own message; a wrong length, alphabet, padding or trailing character
  // shares this one.
  const std::string bad = "tlsmirror primary key must be standard base64 and decode to 32 bytes";
  const Case cases[] = {
      {kKeyText, ""},
      {"", "missing tlsmirror primary key"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", bad},        // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", bad},        // 33 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", bad},         // no padding
      {"-_ECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", bad},        // URL-safe alphabet
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", bad},      // trailing line break
  };
  for (const auto& c : cases) {
    auto k = DecodePrimaryKey(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(k) << c.text;
      const PrimaryKey want = Key();
      EXPECT_EQ(Bytes(k->begin(), k->end()), Bytes(want.begin(), want.end()));
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_EQ(k.error().Message(), c.err) << c.text;
    }
  }
}

TEST(TLSMirrorKeys, SchedulesMatchVectors) {
  struct Case {
    std::string_view dir, key, mask, watermark48;
  };
  const Case cases[] = {
      {kC2S, "847aa827c7d4f2aaba1892bcaa10b1f7", "b34bc4624de811c38c43eb69",
       "ef424ec30ac35a6eebf81f6cfb845a195ccec880b53344b9ebab5273bbeb9187306e14185734ca24a48d99caa76b4673"},
      {kS2C, "cc2938558c9a18d3cceb967e7c7aaff3", "740c05c90cb91d6d49897a08",
       "02b716ac699476595a5986b43523674aa2494850b48fe555acc1dd4c4bdb72278565150f1b32a909a3664ccf07d34f24"},
  };
  for (const auto& c : cases) {
    auto k = deriveEncryptionKey(Key(), c.dir, kCR, kSR);
    ASSERT_TRUE(k);
    EXPECT_EQ(ToHex(k->key), c.key) << c.dir;
    EXPECT_EQ(ToHex(k->mask), c.mask) << c.dir;
    auto w = deriveSequenceWatermarkingKey(Key(), c.dir, kCR, kSR);
    ASSERT_TRUE(w);
    // XOR over zero bytes exposes the raw stream. Splitting 48 bytes into 5 and 43 leaves the
    // position in the middle of a cipher block, so a stream that restarted or skipped to the next
    // block on each call would differ from the vector at byte 5.
    sequenceWatermark s(*w);
    // Applied in uneven pieces: the stream continues across calls.
    Bytes z(48, 0);
    s.XOR(z.data(), 5);
    s.XOR(z.data() + 5, 43);
    EXPECT_EQ(ToHex(z), c.watermark48) << c.dir;
  }
  auto e = deriveEncryptionKey(Key(), kEnrollmentSuffix, kCR, kSR);
  ASSERT_TRUE(e);
  EXPECT_EQ(ToHex(e->key), "646c44d86c3c3c707c50a1d4ab20f6ff");
  auto id = deriveSecondaryKey(Key(), kServerIdentifierSuffix);
  ASSERT_TRUE(id);
  EXPECT_EQ(ToHex(*id), "870c2dcd2971f984775bb2912cf167ee");
  // The first label is the 16-byte identifier above in lower-case base32hex without padding. Its
  // first five bytes 87 0c 2d cd 29 split into the 5-bit values 16, 28, 6, 2, 27, 19, 9, 9, which
  // read "gs62rj99".
  auto host = ServerIdentifierHost(Key());
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "gs62rj99e7so8tqrma8ipsb7to.tlsmirror-enrollment-control.home.arpa");
  // One flipped bit in the key must already lead to a different host name.
  PrimaryKey other = Key();
  other[0] ^= 1;
  EXPECT_NE(*ServerIdentifierHost(other), *host);

  const Bytes short31(31, 0);
  // The unary plus turns each lambda into a plain function pointer. Without it the three closures
  // have different types and the braced list could not be deduced. All three derivations must
  // refuse a key one byte short.
  for (auto f : {+[](std::span<const uint8_t> k) { return bool(deriveSecondaryKey(k, "x")); },
                 +[](std::span<const uint8_t> k) { return bool(deriveEncryptionKey(k, "x", kCR, kSR)); },
                 +[](std::span<const uint8_t> k) { return bool(deriveSequenceWatermarkingKey(k, "x", kCR, kSR)); }})
    EXPECT_FALSE(f(short31));
  EXPECT_EQ(deriveSecondaryKey(short31, "x").error().Message(), "tlsmirror: invalid primary key size");
  // The masks in the vectors are 12 bytes long, so 11 is the nearest length that must be refused.
  EXPECT_EQ(xorNonceAEAD::New(Bytes(16), Bytes(11)).error().Message(), "tlsmirror: invalid nonce mask size");
}

TEST(TLSMirrorKeys, SealingCountsFromZeroAndOpensOnlyOnSuccess) {
  auto send = deriveEncryptionKey(Key(), kC2S, kCR, kSR);
  encryptor enc(std::move(*xorNonceAEAD::New(send->key, send->mask)));
  const Bytes hello = Str("hello");
  // Five bytes of text and a 16-byte authentication tag make 21. The same text is sealed twice and
  // has to come out differently, because the record counter goes into the nonce: a is sealed with
  // counter 0 and b with counter 1.
  Bytes a(21), b(21);
  enc.Seal(hello, a.data());
  enc.Seal(hello, b.data());
  EXPECT_EQ(ToHex(a), "6d2324bf9783101870c2e2744a810b11b1a6a40376");
  EXPECT_EQ(ToHex(b), "b9016d476d2ac5fe28200c2920521e860f25b08c1e");

  // The receiving end: a record that does not open leaves the counter where it was.
  decryptor dec(std::move(*xorNonceAEAD::New(send->key, send->mask)));
  Bytes out(5);
  Bytes junk = a;
  // Damages one byte of the first record. The decryptor expects counter 0 throughout the two
  // failures below; had either of them advanced it, the intact record a would no longer open.
  junk[3] ^= 0xFF;
  EXPECT_FALSE(dec.Open(junk, out.data()));
  EXPECT_FALSE(dec.Open(b, out.data()));  // counter 1 sealed: not the one expected
  EXPECT_TRUE(dec.Open(a, out.data()));
  EXPECT_EQ(out, hello);
  EXPECT_TRUE(dec.Open(b, out.data()));
  // Fifteen bytes cannot even hold the tag, so this has to fail on length before the record is
  // opened.
  EXPECT_FALSE(dec.Open(Bytes(15), out.data()));

  // The counter is little-endian, so the carry moves towards higher indexes: ff 00 becomes 00 01.
  // With all eight bytes at ff it wraps to zero.
  std::array<uint8_t, 8> n;
  n.fill(0xFF);
  incrementNonceLE(n);
  EXPECT_EQ(ToHex(n), "0000000000000000");
  n = {0xFF, 0x00, 0, 0, 0, 0, 0, 0};
  incrementNonceLE(n);
  EXPECT_EQ(ToHex(n), "0001000000000000");
}

// A zero second field gives exactly the base value. Otherwise the upper bound is exclusive: {1000,
// 10} may give 1000 to 1009. If 1010 were an equally likely eleventh value, 200 draws would miss
// it only about five times in a billion.
TEST(TLSMirrorKeys, TimeSpecDrawsWithinItsRange) {
  EXPECT_EQ(*TimeSpecDuration({7, 0}), std::chrono::nanoseconds(7));
  for (int i = 0; i < 200; i++) {
    auto d = TimeSpecDuration({1000, 10});
    ASSERT_TRUE(d);
    EXPECT_GE(*d, std::chrono::nanoseconds(1000));
    EXPECT_LT(*d, std::chrono::nanoseconds(1010));
  }
}

// ---- framing ---------------------------------------------------------------------------------

TEST(TLSMirrorFraming, PeekFirstRecord) {
  // Exactly one of need, err and end is set in each case. need is the total size the buffer must
  // reach, not the number of bytes still missing: seven bytes that announce a fragment of 4 give 5
  // + 4 = 9. end is the offset just past the record, so bytes after it, like the 9 in the fourth
  // case, belong to the next one.
  struct Case {
    Bytes in;
    size_t need;
    std::string err;
    size_t end;
  };
  const Case cases[] = {
      {{}, 5, "", 0},
      {{22, 3, 1}, 5, "", 0},
      {{22, 3, 1, 0, 4, 1, 2}, 9, "", 0},
      {{22, 3, 1, 0, 2, 1, 2, 9}, 0, "", 7},
      {{22, 1, 0, 0, 0}, 0, "", 5},
      {{22, 2, 9, 0, 0}, 0, "", 5},
      {{0x47, 0x45, 0x54, 0x20, 0x2f}, 0, "tlsmirror: unexpected first tls record type", 0},
      {{22, 0, 1, 0, 0}, 0, "tlsmirror: unexpected first tls record version", 0},
      {{22, 4, 0, 0, 0}, 0, "tlsmirror: unexpected first tls record version", 0},
      {{22, 3, 4, 0, 0}, 0, "tlsmirror: unexpected first tls record version", 0},
      {{22, 3, 3, 0x40, 0x01}, 0, "tlsmirror: tls record is too large", 0},
  };
  for (const auto& c : cases) {
    auto p = peekFirstHandshakeRecord(c.in);
    EXPECT_EQ(p.need, c.need) << ToHex(c.in);
    EXPECT_EQ(p.err ? p.err.Message() : "", c.err) << ToHex(c.in);
    EXPECT_EQ(p.end, c.end) << ToHex(c.in);
  }
}

TEST(TLSMirrorFraming, HelloParsers) {
  auto ch = ClientHello(kCR);
  // The parsers take the fragment, so the five-byte record header is cut off first.
  auto cr = parseClientHello(std::span<const uint8_t>(ch).subspan(5));
  ASSERT_TRUE(cr);
  EXPECT_EQ(*cr, kCR);
  // The message type is right here, but 4 bytes of header, 2 of version and 32 of random need 38,
  // one more than given.
  EXPECT_FALSE(parseClientHello(Bytes(37, 1)));
  // Both id lengths must give the same suite, which fails if the parser reads it at a fixed
  // offset.
  for (size_t sid : {0, 32}) {
    auto sh = ServerHello(kSR, 0xC02F, sid);
    auto s = parseServerHello(std::span<const uint8_t>(sh).subspan(5));
    ASSERT_TRUE(s) << sid;
    EXPECT_EQ(s->random, kSR);
    EXPECT_EQ(s->suite, 0xC02F) << sid;
  }
  // A session id length that runs past the message.
  Bytes f(41, 0);
  f[0] = 2;
  // Offset 38 is the session id length, after 4 + 2 + 32 bytes. An id of 32 would put the end of
  // the suite at byte 73 of a 41-byte message, so the parser has to check the bound before it
  // reads there.
  f[38] = 32;
  EXPECT_FALSE(parseServerHello(f));
  EXPECT_FALSE(parseServerHello(Bytes(41, 1)));
}

TEST(TLSMirrorFraming, ReadRecord) {
  struct Case {
    Bytes in;
    bool ok;
    std::string err;
    // How many input bytes a failed read must hand back; successful cases ignore it. A fallback
    // needs them, since they have already been taken from the stream. An oversized length is
    // refused on the header alone, so raw is 5 although 7 bytes were sent.
    size_t raw;
  };
  const Case cases[] = {
      {Rec(23, Filled(300, 7)), true, "", 0},
      {Rec(23, {}), true, "", 0},
      {{23, 3, 3, 0x40, 0x01, 1, 2}, false, "tlsmirror: tls record is too large", 5},
      {{23, 3}, false, "unexpected EOF", 2},
      {{23, 3, 3, 1, 0x90, 1, 2, 3}, false, "unexpected EOF", 8},  // a truncated length of 400
      {{}, false, "EOF", 0},
  };
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      auto [a, b] = Pipe();
      Spawn(WriteThenClose(a, {c.in}));
      recordSource src(b, {});
      auto r = co_await readRecord(src);
      EXPECT_EQ(bool(r.rec), c.ok) << ToHex(c.in);
      if (r.rec) {
        EXPECT_EQ(r.rec->Fragment().size(), c.in.size() - 5);
        // The wire form has to be the input byte for byte, header included, because the mirror
        // passes on records it did not create.
        EXPECT_EQ(Bytes(r.rec->Wire().begin(), r.rec->Wire().end()), c.in);
      } else {
        EXPECT_EQ(r.err.Message(), c.err) << ToHex(c.in);
        EXPECT_EQ(r.raw, Bytes(c.in.begin(), c.in.begin() + long(c.raw))) << ToHex(c.in);
      }
    });
  }
}

TEST(TLSMirrorFraming, AFailedReadIsFinal) {
  // The first read fails (a passed deadline); afterwards the stream would deliver bytes, but
  // the source keeps the failure, so a raw copy behind it ends instead of waiting again.
  // Bytes already held are still read out first.
  struct Case {
    Bytes prefix;
  };
  const Case cases[] = {{{}}, {{1, 2, 3}}};
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      auto [a, b] = Pipe();
      recordSource src(b, c.prefix);
      uint8_t got[8];
      if (!c.prefix.empty()) {
        auto held = co_await src.Read(got);
        // Bytes given to the source at construction are served first, without touching the pipe,
        // which is still empty at this point.
        EXPECT_EQ(held.value_or(0), c.prefix.size());
      }
      // A deadline in the past makes the next read fail at once, without a wait in the test.
      EXPECT_TRUE(b->SetReadDeadline(SteadyClock::now() - std::chrono::seconds(1)));
      auto first = co_await src.Read(got);
      if (first) {
        ADD_FAILURE() << "read " << *first << " bytes past a passed deadline";
        co_return;
      }
      const std::string cause = first.error().Message();
      EXPECT_NE(cause.find("timeout"), std::string::npos) << cause;
      // Lifts the deadline, so that from here on only the failure remembered by the source can
      // stop a read.
      EXPECT_TRUE(b->SetReadDeadline(SteadyTime{}));
      Spawn(WriteAll(a, Bytes{9, 9}));
      for (int i = 0; i < 2; i++) {
        auto again = co_await src.Read(got);
        if (again) {
          ADD_FAILURE() << "read " << *again << " bytes after a failure";
          continue;
        }
        EXPECT_EQ(again.error().Message(), cause);
      }
      // Starts at a value ReadFull could not return for an 8-byte buffer, so the check below
      // proves that the count is written on failure too.
      size_t n = 99;
      auto full = co_await src.ReadFull(got, &n);
      EXPECT_FALSE(full);
      EXPECT_EQ(n, 0u);
      auto direct = co_await b->Read(got);  // the bytes are there for anyone else
      EXPECT_EQ(direct.value_or(0), 2u);
      a->Close();
      b->Close();
    });
  }
}

// ---- the mirror alone ------------------------------------------------------------------------

struct Legs {
  ConnPtr client;  // the test's TLS client end
  ConnPtr server;  // the test's TLS server end
  mirrorConnPtr m;
  static Legs Make(const Config& cfg = BaseConfig()) {
    auto [client, cleg] = Pipe();
    auto [sleg, server] = Pipe();
    Legs l{client, server, mirrorConn::New(Context::Background(), cleg, sleg, nullptr, nullptr, nullptr, nullptr, cfg)};
    return l;
  }
};

TEST(TLSMirrorMirror, ClientHelloInPiecesHoldsOnlyTheLastPiece) {
  RunLoop([&]() -> awaitable<void> {
    auto l = Legs::Make();
    l.m->start();
    const Bytes hello = ClientHello(kCR);
    const Bytes next = Rec(23, Filled(30, 9));
    // Two bytes are less than a record header, yet they must be forwarded at once; waiting for the
    // whole hello would change the timing that the server sees.
    co_await WriteAll(l.client, Bytes(hello.begin(), hello.begin() + 2));
    EXPECT_EQ(co_await ReadN(l.server, 2), Bytes(hello.begin(), hello.begin() + 2));
    co_await WriteAll(l.client, Bytes(hello.begin() + 2, hello.begin() + 102));
    EXPECT_EQ(co_await ReadN(l.server, 100), Bytes(hello.begin() + 2, hello.begin() + 102));
    // The random occupies bytes 11 to 42 and has already gone by, but it counts only when the
    // whole 256-byte record has been seen.
    EXPECT_FALSE(l.m->clientRandomReady);
    // The last piece and the next record in one write: nothing is lost.
    Spawn(WriteAll(l.client, Cat(Bytes(hello.begin() + 102, hello.end()), next)));
    EXPECT_EQ(co_await ReadN(l.server, hello.size() - 102), Bytes(hello.begin() + 102, hello.end()));
    // The server has just received the last piece, so the random must be stored before that piece
    // is forwarded. Setting it afterwards would let a fast ServerHello arrive while it is still
    // unknown.
    EXPECT_TRUE(l.m->clientRandomReady);
    EXPECT_EQ(l.m->clientRandom, kCR);
    EXPECT_EQ(co_await ReadN(l.server, next.size()), next);
    l.m->Close();
  });
}

TEST(TLSMirrorMirror, FallbacksPassBytesThroughExactlyOnce) {
  struct Case {
    std::string name;
    std::vector<Bytes> writes;  // client to server, in order
  };
  // Unlike the truncated cases in ReadRecord, this record really carries all 16385 bytes, so the
  // raw copy has to deliver the whole oversized body as well as the header.
  Bytes big = Rec(23, Filled(16385, 3));  // the header claims 16385
  const Case cases[] = {
      {"plain text first record", {Str("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), Str("more text")}},
      {"three bytes then an invalid header", {{22, 3, 5}, {0, 2, 1, 1}, Str("tail")}},
      {"a record of 16385 bytes after the hello", {ClientHello(kCR), big}},
      {"a client CCS before the ServerHello", {ClientHello(kCR), CCS(), Rec(23, Filled(40, 1))}},
  };
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      auto l = Legs::Make();
      l.m->start();
      Bytes all;
      for (const auto& w : c.writes) all = Cat(all, w);
      Spawn(WriteThenClose(l.client, c.writes));
      // Comparing the whole stream catches both mistakes a fallback can make: dropping the bytes
      // held when parsing stopped, or sending them twice. ReadAll returns only if the client's
      // close is also carried over to the server.
      EXPECT_EQ(co_await ReadAll(l.server), all) << c.name;
      l.m->Close();
    });
  }
}

TEST(TLSMirrorMirror, AlertIsWrittenThenBothLegsClose) {
  for (bool fromServer : {false, true}) {
    RunLoop([&]() -> awaitable<void> {
      auto l = Legs::Make();
      l.m->start();
      // Each hello is read at the far end before the next step, so the alert arrives after both
      // have been handled and is the only thing left for ReadAll to see.
      co_await WriteAll(l.client, ClientHello(kCR));
      (void)co_await ReadN(l.server, ClientHello(kCR).size());
      co_await WriteAll(l.server, ServerHello(kSR, 0x1301));
      (void)co_await ReadN(l.client, ServerHello(kSR, 0x1301).size());
      const Bytes alert = Rec(kAlert, kFatal);
      auto from = fromServer ? l.server : l.client;
      auto to = fromServer ? l.client : l.server;
      co_await WriteAll(from, alert);
      // Nobody in the test closes a connection, so ReadAll returning at all shows that the mirror
      // closed the leg, and the equality shows that it wrote the alert first.
      EXPECT_EQ(co_await ReadAll(to), alert) << fromServer;
      // The other direction is closed too.
      EXPECT_TRUE((co_await ReadAll(from)).empty());
      EXPECT_TRUE(l.m->Ended());
    });
  }
}

// ---- the client's mirror with its hidden connection, against hand-made server records --------

struct ClientSide {
  ConnPtr tls, net;
  HiddenConnPtr h;

  static ClientSide Make(const Config& cfg) {
    auto [tls, cleg] = Pipe();
    auto [nleg, net] = Pipe();
    ClientSide s{tls, net, nullptr};
    s.h = *newClientMirror(cleg, nleg, Key(), cfg);
    return s;
  }
};

// ClientHello, ServerHello (with suite), then the client's first encrypted record.
awaitable<void> Handshake(ConnPtr tls, ConnPtr net, uint16_t suite, bool explicitMode) {
  co_await WriteAll(tls, ClientHello(kCR));
  (void)co_await ReadN(net, ClientHello(kCR).size());
  co_await WriteAll(net, ServerHello(kSR, suite, 32));
  (void)co_await ReadN(tls, ServerHello(kSR, suite, 32).size());
  if (explicitMode) {
    // CCS and a Finished whose explicit nonce is sequence number 0.
    Bytes fin = Cat(Filled(8, 0), Filled(32, 0x33));
    co_await WriteAll(tls, Cat(CCS(), Rec(kHandshake, fin)));
    (void)co_await ReadN(net, 6 + 45);
  } else {
    co_await WriteAll(tls, Rec(23, Filled(20, 0x11)));
    (void)co_await ReadN(net, 25);
  }
}

TEST(TLSMirrorHidden, HiddenRecordsOnTheWireMatchVectors) {
  struct Case {
    bool padding, explicitMode;
    std::string first, second;  // the first two client records' sealed parts
    std::string name;
  };
  // "hello" seals to 5 + 16 = 21 bytes, or 25 with the four-byte trailer. The trailer follows the
  // text, which is why the first five sealed bytes are equal in both forms. The explicit-nonce
  // case reuses the vectors of the first one: the eight visible bytes go in front of the sealed
  // part and do not alter it.
  const Case cases[] = {
      {false, false, "6d2324bf9783101870c2e2744a810b11b1a6a40376", "b9016d476d2ac5fe28200c2920521e860f25b08c1e",
       "TLS 1.3"},
      {true, false, "6d2324bf97199091dd0e3673ffb4d08484b8ab5f2d331e9c8f", "", "trailer"},
      {false, true, "6d2324bf9783101870c2e2744a810b11b1a6a40376", "b9016d476d2ac5fe28200c2920521e860f25b08c1e",
       "explicit nonce"},
  };
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      Config cfg = BaseConfig();
      cfg.TransportLayerPadding.Enabled = c.padding;
      cfg.ExplicitNonceCipherSuites = {0xC02F};
      auto s = ClientSide::Make(cfg);
      co_await Handshake(s.tls, s.net, c.explicitMode ? 0xC02F : 0x1301, c.explicitMode);
      const size_t e = c.explicitMode ? 8 : 0;
      // The trailer case has only one vector. The others send a third record, for which just the
      // header and the explicit counter are checked.
      for (int i = 0; i < (c.second.empty() ? 1 : 3); i++) {
        EXPECT_EQ(*co_await WriteStr(s.h, "hello"), 5u);
        const size_t n = c.first.size() / 2;
        auto rec = co_await ReadN(s.net, 5 + e + n);
        EXPECT_EQ(rec.size(), 5 + e + n) << c.name;
        // A failed EXPECT does not stop the test, and the subspans below would run past a short
        // record.
        if (rec.size() != 5 + e + n) co_return;
        // The length fits in one byte in all three cases: 21, 25 and 8 + 21 = 29.
        EXPECT_EQ(ToHex(std::span<const uint8_t>(rec).first(5)), "17030300" + ToHex(Bytes{uint8_t(e + n)}));
        if (c.explicitMode) {  // explicit counters 1, 2, 3 on inserted records
          // The Finished used counter 0, so inserted records continue at 1. Fifteen zeros and one
          // digit make the eight bytes, which works up to 9.
          EXPECT_EQ(ToHex(std::span<const uint8_t>(rec).subspan(5, 8)), "000000000000000" + std::to_string(i + 1));
        }
        const std::string sealed = ToHex(std::span<const uint8_t>(rec).subspan(5 + e));
        if (i == 0) {
          EXPECT_EQ(sealed, c.first) << c.name;
        } else if (i == 1) {
          EXPECT_EQ(sealed, c.second) << c.name;
        }
      }
      (void)s.h->Close();
    });
  }
}

TEST(TLSMirrorHidden, ReceivesHiddenRecordsAndForwardsRealOnes) {
  RunLoop([&]() -> awaitable<void> {
    auto s = ClientSide::Make(BaseConfig());
    co_await Handshake(s.tls, s.net, 0x1301, false);
    // Eighteen bytes, "hi" and its tag, sealed by the server side with counter 0.
    co_await WriteAll(s.net, Rec(23, Hex("c16eece5a21bc9e36289171af8d61181aff9")));
    EXPECT_EQ(co_await ReadStr(s.h, 2), "hi");
    // A real record between hidden ones reaches the TLS client and keeps the counter.
    const Bytes real = Rec(23, Filled(40, 0x66));
    co_await WriteAll(s.net, real);
    EXPECT_EQ(co_await ReadN(s.tls, real.size()), real);
    co_await WriteAll(s.net, Rec(23, Hex("7c840c209dfc33e4818b814f3ddad20703b2")));
    EXPECT_EQ(co_await ReadStr(s.h, 2), "hi");
    (void)s.h->Close();
  });
}

TEST(TLSMirrorHidden, TrailerAnnouncingTooMuchDropsOnlyThatRecord) {
  RunLoop([&]() -> awaitable<void> {
    Config cfg = BaseConfig();
    cfg.TransportLayerPadding.Enabled = true;
    auto s = ClientSide::Make(cfg);
    co_await Handshake(s.tls, s.net, 0x1301, false);
    // The record opens correctly but holds only 2 bytes of text and the 4-byte trailer, so an
    // announced 100 cannot be satisfied. It is dropped after opening, which means that it has used
    // counter 0; the next record opens with counter 1 and the connection goes on.
    co_await WriteAll(s.net, Rec(23, Hex("c16e9113a38bb84d46f9cf432b99e4302088c3017ea6")));  // trailer 100
    co_await WriteAll(s.net, Rec(23, Hex("7b8622b13248224c9bb05ea99ca72e2787ca469fce84")));  // "ok", counter 1
    EXPECT_EQ(co_await ReadStr(s.h, 2), "ok");
    (void)s.h->Close();
  });
}

TEST(TLSMirrorHidden, WatermarkStartsAfterTheFirstHiddenRecord) {
  RunLoop([&]() -> awaitable<void> {
    Config cfg = BaseConfig();
    cfg.SequenceWatermarkingEnabled = true;
    auto s = ClientSide::Make(cfg);
    co_await Handshake(s.tls, s.net, 0x1301, false);
    const Bytes c2s = Hex(
        "ef424ec30ac35a6eebf81f6cfb845a195ccec880b53344b9ebab5273bbeb9187306e14185734ca24a48d99caa76b4673");
    const Bytes s2c = Hex(
        "02b716ac699476595a5986b43523674aa2494850b48fe555acc1dd4c4bdb72278565150f1b32a909a3664ccf07d34f24");
    // XORs 16 bytes of the direction's watermark stream into the last 16 bytes of a record. The
    // caller passes the stream position, which moves on by 16 for each marked record, so hidden
    // and real records share one sequence and their order matters.
    auto mark = [](Bytes rec, const Bytes& stream, size_t at) {
      for (size_t i = 0; i < 16; i++) rec[rec.size() - 16 + i] ^= stream[at + i];
      return rec;
    };
    // Sending: the first hidden record goes out unmarked, the next one and a later real record
    // are marked in writing order.
    (void)co_await WriteStr(s.h, "hello");
    EXPECT_EQ(ToHex(co_await ReadN(s.net, 26)), "1703030015" "6d2324bf9783101870c2e2744a810b11b1a6a40376");
    (void)co_await WriteStr(s.h, "hello");
    EXPECT_EQ(co_await ReadN(s.net, 26), mark(Hex("1703030015b9016d476d2ac5fe28200c2920521e860f25b08c1e"), c2s, 0));
    const Bytes real = Rec(23, Filled(30, 0x21));
    co_await WriteAll(s.tls, real);
    // The hidden record above used stream bytes 0 to 15, so this real one takes 16 to 31.
    EXPECT_EQ(co_await ReadN(s.net, real.size()), mark(real, c2s, 16));
    // Receiving: the server's first hidden record is unmarked, what follows is unmarked here
    // before the TLS client sees it.
    co_await WriteAll(s.net, Rec(23, Hex("c16eece5a21bc9e36289171af8d61181aff9")));
    EXPECT_EQ(co_await ReadStr(s.h, 2), "hi");
    const Bytes realIn = Rec(23, Filled(50, 0x44));
    co_await WriteAll(s.net, mark(realIn, s2c, 0));
    // The TLS client must get the record as its server made it; a mark left in place would break
    // the real session's own authentication.
    EXPECT_EQ(co_await ReadN(s.tls, realIn.size()), realIn);
    co_await WriteAll(s.net, mark(Rec(23, Hex("7c840c209dfc33e4818b814f3ddad20703b2")), s2c, 16));
    EXPECT_EQ(co_await ReadStr(s.h, 2), "hi");
    // A 15-byte alert is never marked (and ends the carrier once written).
    const Bytes alert = Rec(kAlert, Filled(15, 0x02));
    co_await WriteAll(s.tls, alert);
    EXPECT_EQ(co_await ReadAll(s.net), alert);
  });
}

TEST(TLSMirrorHidden, ExplicitModeBadFinishedTurnsIntoARawCopy) {
  RunLoop([&]() -> awaitable<void> {
    Config cfg = BaseConfig();
    cfg.ExplicitNonceCipherSuites = {0xC02F};
    auto s = ClientSide::Make(cfg);
    co_await WriteAll(s.tls, ClientHello(kCR));
    (void)co_await ReadN(s.net, ClientHello(kCR).size());
    co_await WriteAll(s.net, ServerHello(kSR, 0xC02F, 32));
    (void)co_await ReadN(s.tls, ServerHello(kSR, 0xC02F, 32).size());
    // kCCS serves here only as a single byte of value 1. It makes the Finished's explicit nonce
    // start with 01 instead of zeros, so the counter is not the expected 0 although the 40-byte
    // size looks right.
    const Bytes rest = Cat(Cat(CCS(), Rec(kHandshake, Cat(kCCS, Filled(39, 0)))),
                           Rec(23, Filled(20, 5)));
    Spawn(WriteThenClose(s.tls, {rest}));
    EXPECT_EQ(co_await ReadAll(s.net), rest);
    // The direction must not be declared ready, since inserted records could not continue a
    // counter that did not start at 0.
    EXPECT_FALSE(s.h->mirror->c2sReady.Fired());
  });
}

// ---- two ends over hand-made endpoints --------------------------------------------------------

struct Pair {
  ConnPtr tls, real;  // the fake TLS client and the fake real server
  HiddenConnPtr client, server;
  mirrorConnPtr serverMirror;
  std::vector<size_t> sizes;
  int readyCalls = 0;

  static awaitable<std::shared_ptr<Pair>> Make(Config cfg, uint16_t suite = 0x1301) {
    auto p = std::make_shared<Pair>();
    auto [tls, cleg] = Pipe();
    auto [nleg, sin] = Pipe();
    auto [sout, real] = Pipe();
    p->tls = tls;
    p->real = real;
    p->client = *newClientMirror(cleg, nleg, Key(), cfg);
    // The callback keeps a plain pointer, because the client belongs to the Pair; a shared pointer
    // here would form a cycle and keep both alive.
    p->client->onInsert = [p = p.get()](const record& r) { p->sizes.push_back(r.Fragment().size()); };
    // The server's callback holds a weak pointer for the same reason, and does nothing if the Pair
    // is already gone.
    std::weak_ptr<Pair> w = p;
    auto m = serveConn(Context::Background(), sin, sout,
                       [w](HiddenConnPtr) {
                         if (auto pp = w.lock()) pp->readyCalls++;
                       },
                       cfg, &p->server);
    p->serverMirror = *m;
    const bool ex = suite == 0xC02F;
    co_await WriteAll(tls, ClientHello(kCR));
    (void)co_await ReadN(real, ClientHello(kCR).size());
    co_await WriteAll(real, ServerHello(kSR, suite, 32));
    (void)co_await ReadN(tls, ServerHello(kSR, suite, 32).size());
    if (ex) {
      // Both directions send the same change of cipher and a Finished with explicit nonce 0,
      // because each direction keeps its own counter.
      const Bytes fin = Cat(CCS(), Rec(kHandshake, Cat(Filled(8, 0), Filled(32, 1))));
      co_await WriteAll(tls, fin);
      (void)co_await ReadN(real, fin.size());
      co_await WriteAll(real, fin);
      (void)co_await ReadN(tls, fin.size());
    } else {
      co_await WriteAll(tls, Rec(23, Filled(20, 1)));
      (void)co_await ReadN(real, 25);
      co_await WriteAll(real, Rec(23, Filled(20, 2)));
      (void)co_await ReadN(tls, 25);
    }
    co_return p;
  }
};

TEST(TLSMirrorHidden, ChunksFillRecordsToTheLimit) {
  struct Case {
    bool padding;
    uint16_t suite;
    std::vector<size_t> records;  // sealed fragment sizes (with explicit nonce room)
  };
  // A fragment may be at most 16384 bytes, overhead included. Without extras the tag leaves 16368
  // for data, so 40000 splits into 16368, 16368 and 7264, and the last fragment is 7264 + 16 =
  // 7280. With explicit nonce and trailer the overhead is 8 + 4 + 16 = 28, which leaves 16356
  // twice and then 7288 + 28 = 7316.
  const Case cases[] = {
      {false, 0x1301, {16384, 16384, 7280}},                      // 16368 + 16368 + 7264
      {true, 0xC02F, {16384, 16384, 7316}},  // 16356 + 16356 + 7288
  };
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      Config cfg = BaseConfig();
      cfg.TransportLayerPadding.Enabled = c.padding;
      cfg.ExplicitNonceCipherSuites = {0xC02F};
      auto p = co_await Pair::Make(cfg, c.suite);
      Bytes data(40000);
      // The pattern repeats every 256 bytes and the chunk sizes are not multiples of that, so
      // chunks swapped or joined at the wrong place change the result.
      for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
      // The write is awaited before anyone reads on the server, so the chain has to take in all
      // 40000 bytes without a hidden reader.
      EXPECT_EQ(*co_await p->client->Write(data), data.size());
      EXPECT_EQ(co_await ReadN(p->server, data.size()), data);
      EXPECT_EQ(p->sizes, c.records) << c.padding;
      EXPECT_EQ(p->readyCalls, 1);
      // And back.
      EXPECT_EQ(*co_await WriteStr(p->server, "pong"), 4u);
      EXPECT_EQ(co_await ReadStr(p->client, 4), "pong");
      (void)p->client->Close();
    });
  }
}

TEST(TLSMirrorHidden, ReadsServeOneChunkInPieces) {
  RunLoop([&]() -> awaitable<void> {
    auto p = co_await Pair::Make(BaseConfig());
    Bytes data(100);
    for (size_t i = 0; i < 100; i++) data[i] = uint8_t(i);
    (void)co_await p->client->Write(data);
    Bytes got;
    for (int i = 0; i < 10; i++) {
      uint8_t b[10];
      auto n = co_await p->server->Read(b);
      EXPECT_TRUE(n);
      if (!n) co_return;
      // The chunk is larger than the buffer, so each read has to fill it and leave the remainder
      // of the chunk for the next one.
      EXPECT_EQ(*n, 10u);
      got.insert(got.end(), b, b + *n);
    }
    EXPECT_EQ(got, data);
    // Zero-byte writes send nothing; deadlines fail with the time-out and leave the
    // connection usable.
    EXPECT_EQ(*co_await p->client->Write({}), 0u);
    (void)p->server->SetReadDeadline(SteadyClock::now() + 20ms);
    uint8_t b[4];
    auto r = co_await p->server->Read(b);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_TRUE(IsTimeout(r.error()));
    (void)p->server->SetReadDeadline(kNoDeadline);
    (void)co_await WriteStr(p->client, "more");
    EXPECT_EQ(co_await ReadStr(p->server, 4), "more");
    EXPECT_EQ(p->readyCalls, 1);  // the second hidden record does not call it again
    // Chunks that have all arrived come out of one read, in order; a read that holds part of
    // a chunk leaves the rest for the next.
    Bytes all;
    for (size_t n : {100, 200, 300}) {
      Bytes chunk(n, uint8_t(n / 100));
      all.insert(all.end(), chunk.begin(), chunk.end());
      (void)co_await p->client->Write(chunk);
    }
    // Gives all three chunks time to arrive. Without the pause the first read could find only some
    // of them and return fewer than 550 bytes.
    co_await SleepFor(50ms);
    // The chunks add up to 600 bytes, so a buffer of 550 ends 50 bytes before the end of the third
    // one. The second read has to return exactly those 50, although its buffer has room for more.
    Bytes first(550), rest(550);
    auto r1 = co_await p->server->Read(first);
    EXPECT_EQ(r1.value_or(0), 550u);
    auto r2 = co_await p->server->Read(rest);
    EXPECT_EQ(r2.value_or(0), 50u);
    rest.resize(r2.value_or(0));
    EXPECT_EQ(Cat(first, rest), all);
    (void)p->client->Close();
  });
}

TEST(TLSMirrorHidden, CloseIsIdempotentAndRemovesEnrolmentOnce) {
  RunLoop([&]() -> awaitable<void> {
    Config cfg = BaseConfig();
    cfg.ConnectionEnrolment = ConnectionEnrolment{};
    auto p = co_await Pair::Make(cfg);
    // The processor is looked up by key, so this is the one the server registered its randoms with
    // when the Pair was made.
    auto proc = enrollmentProcessorFor(Key());
    enrollmentConfirmationReq req{{}, Bytes(kCR.begin(), kCR.end()), Bytes(kSR.begin(), kSR.end()), {}, {}};
    EXPECT_TRUE(*proc->verify(req));
    int removed = 0;
    // Wraps the registered removal in a counter and still calls the original, because the
    // verification after Close depends on the entry really being gone. A leftover entry would also
    // make a later registration of the same randoms fail as a duplicate.
    auto inner = std::move(p->server->enrollmentRemove);
    p->server->enrollmentRemove = [&removed, inner] {
      removed++;
      inner();
    };
    EXPECT_TRUE(p->server->Close());
    EXPECT_TRUE(p->server->Close());
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(*proc->verify(req));
    // A removal handed over after the removal already ran runs at once.
    int late = 0;
    // Registration can finish after the connection has closed. If the removal were only stored
    // then, nothing would run it and the entry would stay behind.
    p->server->setEnrollmentRemove([&late] { late++; });
    EXPECT_EQ(late, 1);
    uint8_t b[1];
    EXPECT_FALSE(co_await p->server->Read(b));
    EXPECT_FALSE(co_await p->server->Write(b));
    (void)p->client->Close();
  });
}

// ---- enrolment codec and service --------------------------------------------------------------

TEST(TLSMirrorEnrolment, RequestCodec) {
  enrollmentConfirmationReq r{Bytes(16, 1), Bytes(32, 2), Bytes(32, 3), {}, {}};
  // Each tag is the field number times 8 plus 2 for length-delimited data, so fields 1, 2 and 3
  // start with 0x0A, 0x12 and 0x1A. Fields 4 and 5 are empty and must not be written at all.
  Bytes want = Cat(Cat(Cat({0x0A, 16}, Bytes(16, 1)), Cat({0x12, 32}, Bytes(32, 2))), Cat({0x1A, 32}, Bytes(32, 3)));
  EXPECT_EQ(marshalEnrollmentConfirmationReq(r), want);
  // A length above 127 takes two varint bytes: 200 is 72 + 128, written c8 01, after the tag 0x22
  // of field 4.
  Bytes big(200, 9);
  const Bytes field4 = marshalEnrollmentConfirmationReq({{}, {}, {}, big, {}});
  EXPECT_EQ(ToHex(std::span<const uint8_t>(field4).first(3)), "22c801");

  struct Case {
    Bytes in;
    std::string err;
    // Expected size of field 2 after decoding, or 0 if the input does not set it. It shows that
    // unknown fields were skipped by their exact length: an error of one byte would misread the
    // tag that follows.
    size_t clientRandom;
  };
  const Case cases[] = {
      {want, "", 32},
      {Cat(Cat({0x48, 0x96, 0x01}, {0x12, 32}), Bytes(32, 2)), "", 32},  // field 9, varint, first
      {Cat(Cat({0x12, 1, 7}, {0x12, 32}), Bytes(32, 2)), "", 32},         // a later field 2 wins
      {Cat({0x12, 0x90, 0x03}, Bytes(10, 0)), "unexpected EOF", 0},       // a truncated length of 400
      {{0x12}, "unexpected EOF", 0},
      {{0x02, 0}, "tlsmirror: invalid protobuf field number", 0},
      {Cat({0x48}, Bytes(11, 0x80)), "tlsmirror: invalid protobuf varint", 0},
      {{0x49, 1, 2, 3}, "unexpected EOF", 0},                                           // fixed64 cut
      {{0x4D, 1, 2, 3, 4}, "", 0},                                                      // fixed32
      {{0x4B, 0x50, 1, 0x4C}, "", 0},                                                   // group 9 { 10: 1 }
      {{0x4B, 0x54}, "tlsmirror: mismatched protobuf end group", 0},
      {{0x4C}, "tlsmirror: unexpected protobuf end group", 0},
      {{0x4E}, "tlsmirror: unsupported enrollment protobuf wire type 6", 0},
      {{0x4F}, "tlsmirror: unsupported enrollment protobuf wire type 7", 0},
      {{0x4B, 0x03}, "tlsmirror: invalid protobuf field number", 0},
      {{0x2A, 2, 1, 1, 0x22, 0}, "", 0},  // fields 4 and 5 accepted
  };
  for (const auto& c : cases) {
    auto d = unmarshalEnrollmentConfirmationReq(c.in);
    EXPECT_EQ(d ? "" : d.error().Message(), c.err) << ToHex(c.in);
    if (d) {
      EXPECT_EQ(d->CarrierClientHelloRandom.size(), c.clientRandom) << ToHex(c.in);
    }
  }
}

TEST(TLSMirrorEnrolment, ResponseCodec) {
  struct Case {
    Bytes in;
    bool enrolled;
    std::string err;
  };
  // Field 1 is the answer and its last occurrence wins; an empty message means false. In the
  // ten-byte varint the final 0x02 stands for bit 64, since nine bytes carry 63 bits, so it falls
  // outside a 64-bit value and the result is zero.
  const Case cases[] = {
      {{0x08, 0x01}, true, ""},
      {{0x08, 0x00}, false, ""},
      {{}, false, ""},
      {{0x08, 0x01, 0x08, 0x00}, false, ""},
      {{0x10, 0x01, 0x08, 0x01}, true, ""},
      {{0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, ""},  // bits past 64 dropped
      {{0x08}, false, "unexpected EOF"},
      {{0x00}, false, "tlsmirror: invalid protobuf field number"},
  };
  for (const auto& c : cases) {
    auto d = unmarshalEnrollmentConfirmationResp(c.in);
    EXPECT_EQ(d ? "" : d.error().Message(), c.err) << ToHex(c.in);
    if (d) {
      EXPECT_EQ(*d, c.enrolled) << ToHex(c.in);
    }
  }
}

TEST(TLSMirrorEnrolment, ControlAnswers) {
  PrimaryKey k = Key();
  k[31] = 0x77;  // a key no other test registers under
  enrollmentProcessor p(k);
  // Wraps an encoded request as a successful body read, so one table can also hold a read that
  // failed.
  auto body = [](const enrollmentConfirmationReq& r) {
    auto b = marshalEnrollmentConfirmationReq(r);
    return Result<std::string>(std::string(b.begin(), b.end()));
  };
  const Bytes cr(kCR.begin(), kCR.end()), sr(kSR.begin(), kSR.end());
  auto rm = p.add(nullptr, cr, sr);
  ASSERT_TRUE(rm);
  // One pair of randoms may be registered only once; otherwise removing one connection would also
  // withdraw the confirmation for another.
  auto dup = p.add(nullptr, cr, sr);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "tlsmirror: enrollment connection already exists");
  struct Case {
    Result<std::string> in;
    int status;
    std::string body;
  };
  // An unknown connection is not an error: it gets status 200 and an empty body, because false is
  // the default value and is left out of the encoding. Bytes that do not decode give 400, while a
  // random of the wrong size and a failed body read give 500.
  const Case cases[] = {
      {body({Bytes(16, 1), cr, sr, {}, {}}), 200, std::string("\x08\x01", 2)},
      {body({{}, cr, Bytes(32, 0), {}, {}}), 200, ""},
      {body({{}, Bytes(31, 1), sr, {}, {}}), 500,
       "failed to verify connection enrollment: tlsmirror: enrollment request is missing handshake random"},
      {Result<std::string>(std::string("\x12\x90\x03", 3)), 400, "failed to unmarshal request: unexpected EOF"},
      {Result<std::string>(NewError("http: request body too large")), 500,
       "failed to read request body: http: request body too large"},
  };
  for (const auto& c : cases) {
    auto a = handleControlBody(p, c.in);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.body);
  }
  (*rm)();
  EXPECT_EQ(handleControlBody(p, body({{}, cr, sr, {}, {}})).body, "");
  // Two lookups with one key have to reach the same object, or a confirmation would not see what
  // the connection registered.
  EXPECT_EQ(enrollmentProcessorFor(k).get(), enrollmentProcessorFor(k).get());
}

}  // namespace
}  // namespace engine::transport::tlsmirror
