/*
 * Checks the record layer byte for byte against records built separately with OpenSSL, and the key
 * helpers against fixed points. TestEpochKey and TestRecord repeat the key derivation and wire
 * layout without calling the code under test, so a change to the format on one side shows up as a
 * mismatch. ScriptedConn feeds prepared bytes to Read and keeps what Write sends, both as separate
 * writes and as one stream. The coroutines run to completion inside RunFor, whose result is
 * checked too.
 */
#include "core/engine/transport/sudoku/crypto/record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"

namespace engine::transport::sudoku::crypto {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

// Four distinct keys, so a record opened under the wrong one fails its tag. Most tests send under
// A and receive under B; the re-keying tests move to C and D.
const Buf kBaseA(32, 0x11), kBaseB(32, 0x22), kBaseC(32, 0x33), kBaseD(32, 0x44);

// The epoch key and a record, computed here from the record layout with OpenSSL alone.
Buf TestEpochKey(const Buf& base, std::string_view method, uint32_t epoch) {
  // The label is spelled out instead of shared with the implementation, so changing it there
  // breaks these tests.
  Buf msg = {'z', 'u', 'p', '-', 's', 'u', 'd', 'o', 'k', 'u', '-', 'r', 'e', 'c'};
  msg.insert(msg.end(), method.begin(), method.end());
  for (int i = 3; i >= 0; --i) msg.push_back(uint8_t(epoch >> (8 * i)));
  Buf out(32);
  unsigned len = 32;
  HMAC(EVP_sha256(), base.data(), int(base.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}
// Returns the full wire form: 2 bytes of length, 12 of header, then ciphertext and 16 of tag. An
// empty plain gives the 30-byte record that Read treats as the end.
Buf TestRecord(const Buf& base, std::string_view method, uint32_t epoch, uint64_t seq, const Buf& plain) {
  const Buf key = TestEpochKey(base, method, epoch);
  uint8_t hdr[12];
  for (int i = 0; i < 4; ++i) hdr[i] = uint8_t(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) hdr[4 + i] = uint8_t(seq >> (56 - 8 * i));
  // Any name other than "aes-128-gcm" selects ChaCha20-Poly1305 here, so callers must pass a valid
  // method.
  const EVP_CIPHER* c = method == "aes-128-gcm" ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), hdr);
  int len = 0;
  // A null output buffer makes this additional data: the header is authenticated but not
  // encrypted.
  EVP_EncryptUpdate(ctx, nullptr, &len, hdr, 12);
  Buf ct(plain.size() + 16);
  if (!plain.empty()) EVP_EncryptUpdate(ctx, ct.data(), &len, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  // The length leaves out its own two bytes: one byte of plaintext gives a body of 29 and 31 bytes
  // on the wire.
  const size_t body = 12 + ct.size();
  Buf rec = {uint8_t(body >> 8), uint8_t(body)};
  rec.insert(rec.end(), hdr, hdr + 12);
  rec.insert(rec.end(), ct.begin(), ct.end());
  return rec;
}
// Skips the 2-byte length: the epoch is at offsets 2 to 5, the sequence at 6 to 13.
uint32_t EpochOf(const Buf& rec) { return uint32_t(rec[2]) << 24 | uint32_t(rec[3]) << 16 | uint32_t(rec[4]) << 8 | rec[5]; }
uint64_t SeqOf(const Buf& rec) {
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = s << 8 | rec[6 + size_t(i)];
  return s;
}
Buf Text(std::string_view s) { return Buf(s.begin(), s.end()); }
Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first key is the sending one, as in RecordConn::New. EXPECT is used because ASSERT needs a
// function returning void.
std::shared_ptr<RecordConn> MustNew(ConnPtr c, std::string method, const Buf& send, const Buf& recv) {
  auto r = RecordConn::New(std::move(c), std::move(method), send, recv);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return *r;
}

// Covers both directions for each cipher: what Write produces equals the independent record, and
// Read opens independent records.
TEST(SudokuRecords, SealedAsTheLayoutSays) {
  for (std::string method : {"chacha20-poly1305", "aes-128-gcm"}) {
    auto sink = std::make_shared<ScriptedConn>(Buf{});
    auto rc = MustNew(sink, method, kBaseA, kBaseB);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      EXPECT_EQ(*co_await rc->Write(Text("first record")), 12u);
      EXPECT_EQ(*co_await rc->Write(Text("second")), 6u);
    }));
    ASSERT_EQ(sink->writes.size(), 2u) << "one write per record";
    const Buf& r1 = sink->writes[0];
    const Buf& r2 = sink->writes[1];
    // Epoch and sequence start at random values, so they are read out of the record and the rest
    // is rebuilt from them.
    EXPECT_EQ(r1, TestRecord(kBaseA, method, EpochOf(r1), SeqOf(r1), Text("first record"))) << method;
    EXPECT_EQ(EpochOf(r2), EpochOf(r1));
    EXPECT_EQ(SeqOf(r2), SeqOf(r1) + 1);
    EXPECT_EQ(r2, TestRecord(kBaseA, method, EpochOf(r1), SeqOf(r1) + 1, Text("second"))) << method;
    // Zero is excluded as a starting value for both counters.
    EXPECT_NE(EpochOf(r1), 0u);
    EXPECT_NE(SeqOf(r1), 0u);

    // Ours opens records built here, in pieces as the caller asks.
    auto in = std::make_shared<ScriptedConn>(Cat({TestRecord(kBaseB, method, 7, 1000, Text("from the peer")),
                                                  TestRecord(kBaseB, method, 7, 1001, Text("!"))}));
    // The incoming records are sealed under B, this connection's receive key.
    auto reader = MustNew(in, method, kBaseA, kBaseB);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(5);
      std::string got;
      // Thirteen bytes and then one, read five at a time, take four reads: 5, 5, 3 and 1. A read
      // does not go on into the next record, even with room left in the buffer.
      for (int i = 0; i < 4; ++i) {
        auto n = co_await reader->Read(b);
        EXPECT_TRUE(n);
        if (!n) co_return;
        got.append(b.begin(), b.begin() + ptrdiff_t(*n));
      }
      EXPECT_EQ(got, "from the peer!");
      // The script ends on a record boundary, so this is a plain end and not an unexpected one.
      auto end = co_await reader->Read(b);
      EXPECT_TRUE(!end && Is(end.error(), ErrEOF));
    }));
  }
  // An empty method is chacha20-poly1305, also in the key derivation.
  auto sink = std::make_shared<ScriptedConn>(Buf{});
  // If the empty name itself went into the derivation, the record would not match the one built
  // below with the full name.
  auto rc = MustNew(sink, "", kBaseA, kBaseB);
  EXPECT_EQ(rc->method(), "chacha20-poly1305");
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await rc->Write(Text("x"))); }));
  const Buf& r = sink->output;
  EXPECT_EQ(r, TestRecord(kBaseA, "chacha20-poly1305", EpochOf(r), SeqOf(r), Text("x")));
}

// Each record adds 2 + 12 + 16 = 30 bytes. The largest plaintext, 65507, fills one record of 65537
// bytes; one byte more opens a second record of 31; an empty write sends none.
TEST(SudokuRecords, RecordSizes) {
  struct Case {
    size_t n;
    std::vector<size_t> records;  // wire size of each
  };
  for (const Case& c : {Case{65507, {65537}}, Case{65508, {65537, 31}}, Case{1, {31}}, Case{0, {}}}) {
    auto sink = std::make_shared<ScriptedConn>(Buf{});
    auto rc = MustNew(sink, "aes-128-gcm", kBaseA, kBaseB);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_EQ(*co_await rc->Write(Buf(c.n, 0x5A)), c.n); }));
    std::vector<size_t> sizes;
    for (const Buf& w : sink->writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.records) << c.n;
  }
}

// The first write stops one byte short of 32 MiB and the second supplies that byte. The epoch
// changes only after the record that reaches the limit, so the third write is the first one in the
// new epoch.
TEST(SudokuRecords, NewEpochEvery32MiB) {
  auto sink = std::make_shared<ScriptedConn>(Buf{});
  auto rc = MustNew(sink, "chacha20-poly1305", kBaseA, kBaseB);
  const Buf big(kEpochBytes, 0x33);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    EXPECT_EQ(*co_await rc->Write(std::span(big).first(kEpochBytes - 1)), kEpochBytes - 1);
    EXPECT_EQ(*co_await rc->Write(std::span(big).first(1)), 1u);
    EXPECT_EQ(*co_await rc->Write(Text("next epoch")), 10u);
  }));
  const size_t n = sink->writes.size();
  ASSERT_GE(n, 3u);
  const uint32_t e = EpochOf(sink->writes[0]);
  // Everything but the last record stays in the first epoch, with sequences running on across the
  // two calls.
  for (size_t i = 1; i + 1 < n; ++i) {
    ASSERT_EQ(EpochOf(sink->writes[i]), e) << i;
    ASSERT_EQ(SeqOf(sink->writes[i]), SeqOf(sink->writes[0]) + i) << i;
  }
  const Buf& last = sink->writes.back();
  // The start epoch is never all ones, so e + 1 does not wrap.
  EXPECT_EQ(EpochOf(last), e + 1);
  // The sequence is drawn anew with the epoch, so it is taken from the record instead of being
  // predicted.
  EXPECT_EQ(last, TestRecord(kBaseA, "chacha20-poly1305", e + 1, SeqOf(last), Text("next epoch")));
  // The peer follows into the new epoch.
  auto in = std::make_shared<ScriptedConn>(sink->output);
  // The keys are swapped: this side receives under A, which the writer sent with.
  auto reader = MustNew(in, "chacha20-poly1305", kBaseB, kBaseA);
  size_t total = 0;
  std::string tail;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // Larger than the 65507-byte maximum, so each read returns one whole record.
    Buf b(70000);
    for (;;) {
      auto r = co_await reader->Read(b);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().Message();
        co_return;
      }
      total += *r;
      // The total is exactly 32 MiB after the one-byte record, and the strict comparison keeps
      // that byte out of tail.
      if (total > kEpochBytes) tail.append(b.begin(), b.begin() + ptrdiff_t(*r));
    }
  }));
  EXPECT_EQ(total, kEpochBytes + 10);
  EXPECT_EQ(tail, "next epoch");
}

// Runs good and bad records through one connection. A refused record must leave the receive
// position alone, so that the right one is still accepted afterwards.
TEST(SudokuRecords, PositionChecks) {
  const std::string m = "chacha20-poly1305";
  Buf tampered = TestRecord(kBaseB, m, 108, 78, Text("t"));
  // Flips one bit of the tag; the position is valid, so only authentication can refuse it.
  tampered.back() ^= 1;
  // Body length 12 is a header with nothing after it. It passes the minimum length and the
  // position check, then fails for lack of a tag.
  Buf empty_tag = {0, 12, 0, 0, 0, 108, 0, 0, 0, 0, 0, 0, 0, 78};
  struct Step {
    Buf record;
    std::string want;  // the plaintext, or the error
  };
  // After 100/5 the reader wants 100/6 until "e" delivers it. Epoch 108 is the largest allowed
  // jump and may start at 77; the next position, 108/78, then fails three times before "h" uses
  // it. The short frame must stay last, because Read stops after its length and leaves its 11
  // bytes on the wire.
  const Step steps[] = {
      {TestRecord(kBaseB, m, 100, 5, Text("a")), "a"},
      {TestRecord(kBaseB, m, 100, 5, Text("b")), "out of order: epoch=100 got=5 want=6"},
      {TestRecord(kBaseB, m, 100, 7, Text("b")), "out of order: epoch=100 got=7 want=6"},
      {TestRecord(kBaseB, m, 99, 6, Text("c")), "replayed epoch: got 99 want >=100"},
      {TestRecord(kBaseB, m, 109, 0, Text("d")), "epoch jump too large: got=9 want<=8"},
      {TestRecord(kBaseB, m, 100, 6, Text("e")), "e"},
      {TestRecord(kBaseB, m, 108, 77, Text("f")), "f"},
      {TestRecord(kBaseA, m, 108, 78, Text("g")),
       "decryption failed: epoch=108 seq=78: cipher: message authentication failed"},
      {tampered, "decryption failed: epoch=108 seq=78: cipher: message authentication failed"},
      {empty_tag, "decryption failed: epoch=108 seq=78: cipher: message authentication failed"},
      {TestRecord(kBaseB, m, 108, 78, Text("h")), "h"},
      {{0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "frame too short"},
  };
  Buf wire;
  for (const Step& s : steps) wire.insert(wire.end(), s.record.begin(), s.record.end());
  auto rc = MustNew(std::make_shared<ScriptedConn>(wire), m, kBaseA, kBaseB);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // Holds any of the plaintexts whole, so one read matches one step.
    Buf b(100);
    for (const Step& s : steps) {
      auto r = co_await rc->Read(b);
      const std::string got = r ? std::string(b.begin(), b.begin() + ptrdiff_t(*r)) : r.error().Message();
      EXPECT_EQ(got, s.want);
    }
  }));
  // A stream cut inside a record is an unexpected end; a record of no plaintext an end.
  const Buf whole = TestRecord(kBaseB, m, 1, 1, Text("abc"));
  struct Cut {
    Buf wire;
    Error want;
  };
  // The cuts are one missing tag byte, which fails while reading the body, and a lone first length
  // byte, which fails while reading the length. The other two are a sealed empty record and an
  // empty stream, which both give a plain end.
  for (const Cut& c : {Cut{Buf(whole.begin(), whole.end() - 1), ErrUnexpectedEOF}, Cut{Buf(whole.begin(), whole.begin() + 1), ErrUnexpectedEOF},
                       Cut{TestRecord(kBaseB, m, 1, 1, {}), ErrEOF}, Cut{{}, ErrEOF}}) {
    auto cut = MustNew(std::make_shared<ScriptedConn>(c.wire), m, kBaseA, kBaseB);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(10);
      auto r = co_await cut->Read(b);
      EXPECT_TRUE(!r && Is(r.error(), c.want)) << (r ? "read" : r.error().Message());
    }));
  }
}

// The first read takes 2 of 10 bytes, so 8 are still buffered when the keys change. Without
// dropping them, the next read would return "23456789" instead of "new".
TEST(SudokuRecords, Rekey) {
  const std::string m = "aes-128-gcm";
  auto in = std::make_shared<ScriptedConn>(
      Cat({TestRecord(kBaseB, m, 50, 10, Text("0123456789")), TestRecord(kBaseD, m, 3, 1, Text("new"))}));
  auto rc = MustNew(in, m, kBaseA, kBaseB);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf b(2);
    EXPECT_EQ(*co_await rc->Read(b), 2u);
    EXPECT_EQ(*co_await rc->Write(Text("old")), 3u);
    EXPECT_TRUE(co_await rc->Rekey(kBaseC, kBaseD));
    Buf c(10);
    auto n = co_await rc->Read(c);
    EXPECT_TRUE(n);
    // The unread rest of the old record is gone; the first new record sets the position,
    // although its epoch is below the old one.
    if (n) {
      EXPECT_EQ(std::string(c.begin(), c.begin() + ptrdiff_t(*n)), "new");
    }
    EXPECT_EQ(*co_await rc->Write(Text("fresh")), 5u);
    // Each key is checked on its own, and the message names the one that is too short.
    auto bad = co_await rc->Rekey(Buf(31, 1), kBaseD);
    EXPECT_EQ(bad ? "" : bad.error().Message(), "invalid send base key: need at least 32 bytes, got 31");
    bad = co_await rc->Rekey(kBaseC, Buf(5, 1));
    EXPECT_EQ(bad ? "" : bad.error().Message(), "invalid recv base key: need at least 32 bytes, got 5");
  }));
  // Only "old" and "fresh" reached the wire; Rekey itself sends nothing.
  ASSERT_EQ(in->writes.size(), 2u);
  const Buf& fresh = in->writes[1];
  // The sending side has moved from A to C as well.
  EXPECT_EQ(fresh, TestRecord(kBaseC, m, EpochOf(fresh), SeqOf(fresh), Text("fresh")));
}

// After Rekey the receive side opens with the new base key also when the peer's first record
// carries the epoch of the last record under the old one.
TEST(SudokuRecords, RekeyAtTheSameEpoch) {
  for (std::string m : {"aes-128-gcm", "chacha20-poly1305"}) {
    // The new record repeats epoch 50 and sequence 10, so neither number tells the reader that the
    // key has changed. The last record is sealed under the old key at the correct next position,
    // 50/12, so it gets past the position check and must fail on its tag.
    auto in = std::make_shared<ScriptedConn>(
        Cat({TestRecord(kBaseB, m, 50, 10, Text("old")), TestRecord(kBaseD, m, 50, 10, Text("new")),
             TestRecord(kBaseD, m, 50, 11, Text("next")), TestRecord(kBaseB, m, 50, 12, Text("stale"))}));
    auto rc = MustNew(in, m, kBaseA, kBaseB);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(10);
      std::vector<std::string> got;
      // This read makes the receiving AEAD with the old key at epoch 50; without it there would be
      // no cached key to replace.
      auto n = co_await rc->Read(b);
      got.push_back(n ? std::string(b.begin(), b.begin() + ptrdiff_t(*n)) : n.error().Message());
      EXPECT_TRUE(co_await rc->Rekey(kBaseC, kBaseD));
      for (int i = 0; i < 3; ++i) {
        n = co_await rc->Read(b);
        got.push_back(n ? std::string(b.begin(), b.begin() + ptrdiff_t(*n)) : n.error().Message());
      }
      EXPECT_EQ(got, (std::vector<std::string>{"old", "new", "next",
                                               "decryption failed: epoch=50 seq=12: cipher: message authentication failed"}))
          << m;
    }));
  }
}

// A connection whose reads and writes fail with one error.
class FailingConn final : public engine::Conn {
 public:
  // The error given here is returned by each Read and Write; the other calls succeed or return
  // empty addresses.
  explicit FailingConn(Error e) : e_(std::move(e)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return e_; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return e_; }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  Error e_;
};

// Compares with == instead of Is, so the error must arrive as the connection returned it, on the
// sealed path as well as with "none".
TEST(SudokuRecords, WrappedErrorsPassThrough) {
  for (std::string m : {"aes-128-gcm", "none"}) {
    auto rc = MustNew(std::make_shared<FailingConn>(ErrDeadlineExceeded), m, kBaseA, kBaseB);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto w = co_await rc->Write(Text("x"));
      EXPECT_TRUE(!w && w.error() == ErrDeadlineExceeded) << m;
      Buf b(4);
      auto r = co_await rc->Read(b);
      EXPECT_TRUE(!r && r.error() == ErrDeadlineExceeded) << m;
    }));
  }
}

// Creation checks key lengths, except for "none", which takes keys of any size. The upper-case
// name is accepted at this stage because the cipher is not looked up until first use.
TEST(SudokuRecords, CreationAndMethods) {
  struct Case {
    std::string method;
    Buf send, recv;
    std::string want;
  };
  const Case cases[] = {
      {"chacha20-poly1305", Buf(31, 1), kBaseB, "invalid send base key: need at least 32 bytes, got 31"},
      {"aes-128-gcm", kBaseA, Buf(0), "invalid recv base key: need at least 32 bytes, got 0"},
      {"none", Buf(1, 1), Buf(0), ""},
      {"AES-128-GCM", kBaseA, kBaseB, ""},
  };
  for (const Case& c : cases) {
    auto r = RecordConn::New(std::make_shared<ScriptedConn>(Buf{}), c.method, c.send, c.recv);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.method;
  }
  // The null connection is reported first, before method and keys are looked at.
  EXPECT_EQ(RecordConn::New(nullptr, "none", {}, {}).error().Message(), "nil conn");

  // An unknown method fails at the first use, naming it.
  auto in = std::make_shared<ScriptedConn>(TestRecord(kBaseB, "aes-128-gcm", 1, 1, Text("x")));
  // The input holds a complete record because Read takes the record off the wire and checks its
  // position before it builds the cipher; with an empty script it would report the end of the
  // stream instead.
  auto upper = MustNew(in, "AES-128-GCM", kBaseA, kBaseB);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto w = co_await upper->Write(Text("x"));
    EXPECT_EQ(w ? "" : w.error().Message(), "unsupported cipher: AES-128-GCM");
    Buf b(4);
    auto r = co_await upper->Read(b);
    EXPECT_EQ(r ? "" : r.error().Message(), "unsupported cipher: AES-128-GCM");
  }));
  // The failed Write stopped before any byte was sent, so nothing went out unencrypted.
  EXPECT_TRUE(in->output.empty());

  // "none" passes bytes unchanged.
  auto plain_in = std::make_shared<ScriptedConn>(Text("raw"));
  // Empty keys are fine here, since no key is derived for "none".
  auto none = MustNew(plain_in, "none", {}, {});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await none->Write(Text("clear")));
    Buf b(10);
    // Without records the count is simply what the connection delivers: 3 bytes into a buffer of
    // 10.
    EXPECT_EQ(*co_await none->Read(b), 3u);
  }));
  EXPECT_EQ(plain_in->output, Text("clear"));
}

// Scalars are little-endian, so setting the second hex digit makes the first byte 01, 02 or 03 and
// the scalar 1, 2 or 3.
TEST(SudokuKeys, RecoverPublicKey) {
  std::string one(64, '0'), two(64, '0'), three(64, '0');
  one[1] = '1';
  two[1] = '2';
  three[1] = '3';
  auto base = RecoverPublicKey(one);
  ASSERT_TRUE(base);
  // Scalar 1 must give the base point itself in its standard encoding.
  EXPECT_EQ(EncodePoint(*base), "5866666666666666666666666666666666666666666666666666666666666666");
  EXPECT_EQ(EncodePoint(*RecoverPublicKey(two)), "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022");
  // The split form joins two scalars into 128 digits: 1 and 2 must give the same point as 3.
  auto split = RecoverPublicKey(one + two);
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, *RecoverPublicKey(three));
  // The group order itself is no canonical scalar; one less is.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  std::string below = order;
  // Changes the lowest byte from ed to ec, which is the order minus one and so the largest scalar
  // accepted.
  below[1] = 'c';
  EXPECT_TRUE(RecoverPublicKey(below));
  // Upper-case digits are accepted. The top byte is 00 where the order has 10, so the comparison
  // is settled at the first byte it looks at.
  EXPECT_TRUE(RecoverPublicKey("EDD3F55C1A631258D69CF7A2DEF9DE1400000000000000000000000000000000"));
  struct Bad {
    std::string key, prefix;
  };
  // The prefixes tell a single scalar from the halves r and k of a split key. The rest are a
  // 33-byte key, a character that is no digit, and an odd number of digits.
  for (const Bad& c : {Bad{order, "invalid scalar: "}, Bad{order + one, "invalid scalar r: "},
                       Bad{one + order, "invalid scalar k: "}, Bad{one + "00", "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"},
                       Bad{"zz", "invalid hex: "}, Bad{"abc", "invalid hex: "}}) {
    auto r = RecoverPublicKey(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
  }
}

}  // namespace
}  // namespace engine::transport::sudoku::crypto
