/*
 * Checks the two wire spellings, Conn with four hint bytes per payload byte and PackedConn with
 * six payload bits per hint byte, together with their padding. Payload goes through a writer into
 * a collecting ScriptedConn, and the wire bytes then feed a reader through a connection that cuts
 * them up or fails partway. The result is compared with the payload, with counts and bytes worked
 * out by hand, or with a second, plain implementation of the packed rules. Coroutine bodies run
 * under RunFor with a time limit. The choice between vector and portable steps is process-wide
 * state, so tests that switch it turn it on again at their end.
 */
#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"

namespace engine::transport::sudoku::obfs {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

// Hands its input out at most `chunk` bytes per read, so a reader sees groups split anywhere.
class ChunkConn final : public engine::Conn {
 public:
  // The chunk must be at least 1: with 0 a read would return no bytes without moving on, and a
  // reader that loops until the end would not stop.
  ChunkConn(Buf in, size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The end of the stream comes on a read of its own, after the one that gave the last bytes.
    if (pos_ >= in_.size()) co_return ErrEOF;
    // With 1000 bytes of input, a chunk of 101 and 909 already handed out, a large buffer gets the
    // last 91.
    const size_t n = std::min({b.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.begin() + ptrdiff_t(pos_), n, b.begin());
    pos_ += n;
    // Reads that meet the end of the stream are not counted, so an unchanged count shows that no
    // further bytes were taken.
    reads++;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  size_t reads = 0;

 private:
  Buf in_;
  size_t chunk_, pos_ = 0;
};

// Equal arguments give equal bytes, so a test can call this again instead of keeping the payload.
// The seed wraps modulo 2^32; seed 1 becomes 1103527590, whose bits 16 to 23 give 198 as the first
// byte.
Buf Pattern(size_t n, uint32_t seed = 1) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, so the byte is taken from
    // higher up.
    b[i] = uint8_t(seed >> 16);
  }
  return b;
}

// A table that cannot be built is recorded as a test failure with its error text, and null is
// returned.
TablePtr MakeTable(std::string_view key, std::string_view mode, std::string_view pattern = "") {
  auto t = NewTableWithCustom(key, mode, pattern);
  EXPECT_TRUE(t) << (t ? "" : t.error().Message());
  return t ? *t : nullptr;
}

// Writes each piece through the writer made over a collecting connection; the wire bytes.
template <class Make>
Buf Spell(Make make, const std::vector<Buf>& pieces) {
  // The pieces share one writer and one sink, so whatever state the writer keeps between writes is
  // exercised and the output is their joined spelling.
  auto sink = std::make_shared<ScriptedConn>(Buf{});
  auto w = make(sink);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (const Buf& p : pieces) {
      auto n = co_await w->Write(p);
      // A write reports the payload bytes it took, not the longer count of bytes it put on the
      // wire.
      EXPECT_TRUE(n && *n == p.size());
    }
  }));
  return sink->output;
}

// Reads everything until the end of the stream with a buffer of bufsize bytes.
template <class R>
Result<Buf> ReadAll(R& r, size_t bufsize) {
  // The bufsize must be positive, since an empty buffer makes PackedConn return 0 at once and this
  // loop would spin. The reader is borrowed, so it may have been read from before and can be
  // inspected afterwards.
  Buf out;
  Error err;
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Buf b(bufsize);
    for (;;) {
      auto n = co_await r.Read(b);
      if (!n) {
        // The end of the stream is the normal way out and leaves err unset; another error replaces
        // the result, dropping the bytes gathered so far.
        if (!Is(n.error(), ErrEOF)) err = n.error();
        co_return;
      }
      out.insert(out.end(), b.begin(), b.begin() + ptrdiff_t(*n));
    }
  }));
  if (err) return err;
  return out;
}

struct Padding {
  int min, max;
};
// Percentages with equal ends, so the threshold is not left to a draw: no optional padding, a mix
// of padded and bare gaps, and padding at every chance.
constexpr Padding kPaddings[] = {{0, 0}, {20, 20}, {100, 100}};

TEST(SudokuSpelling, RoundTrips) {
  struct LayoutCase {
    std::string mode, pattern;
  };
  const LayoutCase layouts[] = {{"prefer_entropy", ""}, {"prefer_ascii", ""}, {"prefer_entropy", "xpxvvpvv"}};
  // In the packed spelling 1 and 2 bytes leave 2 and 4 bits over, while 3 bytes fill four groups
  // exactly. 15 bytes go one past the protected prefix of 14, and 1000 bytes give long runs with a
  // byte left over.
  const std::vector<Buf> pieces = {Pattern(1, 1), Pattern(2, 2), Pattern(3, 3), Pattern(15, 4), Pattern(1000, 5)};
  Buf all;
  // The reader sees one stream without write boundaries, so the expected payload is the pieces
  // joined.
  for (const Buf& p : pieces) all.insert(all.end(), p.begin(), p.end());
  struct ReadShape {
    size_t chunk, bufsize;
  };
  // A chunk of 1 splits every group between reads, a buffer of 1 makes decoded bytes wait for
  // later reads, and the last shape takes the whole wire at once: 1021 payload bytes spell to at
  // most 9194.
  const ReadShape shapes[] = {{1, 4096}, {3, 1}, {4096, 1}, {4096, 7}, {65536, 65536}};
  for (const auto& lc : layouts) {
    TablePtr t = MakeTable("round trip key", lc.mode, lc.pattern);
    for (const Padding& pad : kPaddings) {
      for (bool packed : {false, true}) {
        const Buf wire = packed ? Spell([&](ConnPtr s) { return std::make_shared<PackedConn>(s, t, pad.min, pad.max); },
                                        pieces)
                                : Spell([&](ConnPtr s) { return std::make_shared<Conn>(s, t, pad.min, pad.max, false); },
                                        pieces);
        for (uint8_t b : wire) {
          const bool hint = t->layout.isHint(b);
          // The packed end marker has to pass this check too, so it must be in PaddingPool even
          // though PackedConn leaves it out of the pool it pads from.
          const bool pool = std::count(t->PaddingPool.begin(), t->PaddingPool.end(), b) > 0;
          ASSERT_TRUE(hint || pool) << lc.mode << lc.pattern << " byte " << int(b);
        }
        for (const ReadShape& rs : shapes) {
          auto raw = std::make_shared<ChunkConn>(wire, rs.chunk);
          // Each shape gets a fresh reader, as held bits and pending bytes belong to the
          // connection. The reader's own padding of 0 does not matter: the bounds steer writing,
          // and reading skips whatever padding arrives.
          Result<Buf> got = packed ? [&] {
            PackedConn r(raw, t, 0, 0);
            return ReadAll(r, rs.bufsize);
          }()
                                   : [&] {
                                       Conn r(raw, t, 0, 0, false);
                                       return ReadAll(r, rs.bufsize);
                                     }();
          ASSERT_TRUE(got) << got.error().Message();
          EXPECT_EQ(*got, all) << lc.mode << lc.pattern << " padding " << pad.min << " packed " << packed
                               << " chunk " << rs.chunk << " buf " << rs.bufsize;
        }
      }
    }
  }
}

// Without padding a byte costs its four hints. At 100 percent it costs one padding byte ahead of
// it and one before each hint, 9 in all, and the write ends with one more: 10 bytes take 40 or 91.
TEST(SudokuSpelling, HintSizes) {
  TablePtr t = MakeTable("size key", "prefer_entropy");
  for (size_t n : {size_t(1), size_t(10), size_t(777)}) {
    const Buf plain = Spell([&](ConnPtr s) { return std::make_shared<Conn>(s, t, 0, 0, false); }, {Pattern(n)});
    EXPECT_EQ(plain.size(), 4 * n);
    EXPECT_TRUE(std::all_of(plain.begin(), plain.end(), [&](uint8_t b) { return t->layout.isHint(b); }));
    const Buf full = Spell([&](ConnPtr s) { return std::make_shared<Conn>(s, t, 100, 100, false); }, {Pattern(n)});
    // This must stop the test on failure, because the index pattern below rests on the length.
    ASSERT_EQ(full.size(), 9 * n + 1);
    // Padding first, then padding and hint in turn, padding last.
    size_t pads = 0;
    for (size_t i = 0; i < full.size(); ++i) {
      const bool hint = t->layout.isHint(full[i]);
      pads += !hint;
      // Within a byte's nine positions 0, 1, 3, 5 and 7 are padding and 2, 4, 6 and 8 are hints.
      const size_t k = i % 9;
      const bool want_hint = i != full.size() - 1 && (k == 2 || k == 4 || k == 6 || k == 8);
      EXPECT_EQ(hint, want_hint) << "index " << i;
    }
    EXPECT_EQ(pads, 5 * n + 1);
    // The downlink writer spells alike.
    auto sink = std::make_shared<ScriptedConn>(Buf{});
    auto w = NewDownlinkWriter(sink, t, 100, 100);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_EQ(*co_await w->Write(Pattern(n)), n); }));
    EXPECT_EQ(sink->output.size(), 9 * n + 1);
  }
  // An empty write sends nothing.
  auto sink = std::make_shared<ScriptedConn>(Buf{});
  auto c = std::make_shared<Conn>(sink, t, 100, 100, false);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_EQ(*co_await c->Write({}), 0u); }));
  // The list of writes is checked rather than the output, because a forwarded write of zero bytes
  // would leave the output empty as well.
  EXPECT_TRUE(sink->writes.empty());
}

// A threshold is a share of 2^32, and padding is added when a 32-bit coin is below it. Hence 0
// stops it, and 2^32 is above the largest coin and so lets every coin fall.
TEST(SudokuSpelling, PaddingThreshold) {
  SudokuRand r(7);
  struct Case {
    int min, max;
    uint64_t want;
  };
  // 20 percent of 2^32 is 858993459.2, cut to 858993459. The range 50 to 10 counts as 50 alone,
  // giving 2^31, and percentages outside 0 to 100 are brought back to the nearer end.
  for (const Case& c : {Case{20, 20, 858993459}, Case{0, 0, 0}, Case{100, 100, uint64_t(1) << 32},
                        Case{50, 10, 2147483648}, Case{-5, -1, 0}, Case{150, 200, uint64_t(1) << 32}}) {
    EXPECT_EQ(pickPaddingThreshold(r, c.min, c.max), c.want) << c.min << "/" << c.max;
  }
  // The pick within 10 to 30 percent is random, so many draws are tried; the bounds are those
  // shares of 2^32 cut to whole numbers, the upper one excluded.
  for (int i = 0; i < 100; ++i) {
    const uint64_t t = pickPaddingThreshold(r, 10, 30);
    EXPECT_GE(t, 429496729u);
    EXPECT_LT(t, 1288490188u);
  }
}

// The packed downlink, with padding bytes removed, against groups spelt by hand.
TEST(SudokuPacked, HandSpeltGroups) {
  TablePtr t = MakeTable("packed key", "prefer_entropy");
  const ByteLayout& l = t->layout;
  // Turns six-bit group values into their hint bytes under this table, followed by the marker
  // where the text ends inside a group.
  auto spelt = [&](std::vector<int> groups, bool marker) {
    Buf b;
    for (int g : groups) b.push_back(l.encodeGroup[g]);
    if (marker) b.push_back(l.padMarker);
    return b;
  };
  struct Case {
    std::string text;
    Buf want;
    size_t min_pad, max_pad;  // forced padding of the protected prefix
  };
  // "Man" is 01001101 01100001 01101110, which regroups as 010011 010110 000101 101110. "M" alone
  // leaves the bits 01, filled with zeros to 010000, hence 16, and "Ma" leaves 0001, filled to 4.
  const std::vector<int> man = {19, 22, 5, 46};
  std::vector<int> man5;
  for (int i = 0; i < 5; ++i) man5.insert(man5.end(), man.begin(), man.end());
  // With the optional padding off, what remains is one or two forced bytes at the front and one
  // after every one or two bytes of the prefix. "Man" thus has 1 + 1 to 2 + 3 of them, and the
  // 15-byte text, with a prefix of 14, has 1 + 7 to 2 + 14.
  const Case cases[] = {
      {"M", spelt({19, 16}, true), 1, 3},
      {"Ma", spelt({19, 22, 4}, true), 2, 4},
      {"Man", spelt(man, false), 2, 5},
      {"ManManManManMan", spelt(man5, false), 8, 16},
  };
  for (const Case& c : cases) {
    // Each new writer seeds its own generators, so repeating the write covers different forced
    // paddings.
    for (int round = 0; round < 20; ++round) {
      const Buf wire = Spell([&](ConnPtr s) { return std::make_shared<PackedConn>(s, t, 0, 0); },
                             {Buf(c.text.begin(), c.text.end())});
      Buf groups;
      size_t pads = 0;
      for (uint8_t b : wire) {
        // The marker is kept with the groups because its place at the end is part of the expected
        // spelling.
        if (l.isHint(b) || b == l.padMarker) {
          groups.push_back(b);
        } else {
          ++pads;
        }
      }
      EXPECT_EQ(groups, c.want) << c.text;
      EXPECT_GE(pads, c.min_pad) << c.text;
      EXPECT_LE(pads, c.max_pad) << c.text;
      EXPECT_NE(wire.front(), groups.front()) << "the first byte is always padding";
    }
  }
}

// The packed spelling written out from its rules one group at a time, with the draws the
// wire contract fixes: a protected prefix of forced padding, then a coin per group (one 64-bit
// draw each, the pool index from its low half), and in whole three-byte runs the coins of the
// first two groups from the halves of one draw of the first generator and those of the last
// two from one draw of the second (the pool index from the coin's low 16 bits).
class PackedReference {
 public:
  // The generators are taken by value, so the reference advances its own copies. The table is held
  // by reference through its layout and must outlive this object.
  PackedReference(const Table& t, uint64_t threshold, SudokuRand rng, SudokuRand rng2)
      : l_(t.layout), threshold_(threshold), rng_(rng), rng2_(rng2) {
    // The pool must keep the table's order and leave out the marker just as PackedConn does, since
    // a drawn index names a padding byte by its position.
    for (uint8_t b : t.PaddingPool)
      if (b != l_.padMarker) pool_.push_back(b);
  }
  // The order of steps here is also the order of the draws, so moving one step changes the bytes
  // of everything after it. Bits and generators carry over from one call to the next, and an empty
  // write draws nothing.
  void Write(const Buf& p) {
    if (p.empty()) return;
    const size_t n = p.size(), m = std::min<size_t>(n, 14);
    // The bound is drawn again at each test and belongs to the sequence: the first test passes
    // either way, the second half the time, and the failing test uses a draw as well. Drawing it
    // once before the loop would shift all later draws.
    for (int i = 0; i < 1 + rng_.Intn(2); ++i) Forced();
    int gap = 1 + rng_.Intn(2), count = 0;
    for (size_t i = 0; i < m; ++i) {
      Byte(p[i]);
      if (++count == gap) {
        Forced();
        gap = 1 + rng_.Intn(2);
        count = 0;
      }
    }
    // A full prefix of 14 bytes is 112 bits, 18 groups and 4 bits over. Byte 15 brings these to 12
    // bits, two more groups, so whole runs can start at byte 16.
    size_t i = m;
    while (i < n && nbits_ != 0) Byte(p[i++]);
    for (; nbits_ == 0 && i + 3 <= n; i += 3) {
      // The bytes 255, 0, 255 give the groups 63, 48, 3 and 63.
      const uint8_t g[4] = {uint8_t(p[i] >> 2), uint8_t((p[i] & 3) << 4 | p[i + 1] >> 4),
                            uint8_t((p[i + 1] & 15) << 2 | p[i + 2] >> 6), uint8_t(p[i + 2] & 63)};
      uint32_t coins[4] = {};
      // At threshold 0 neither generator may be advanced, or the states compared after the write
      // would differ.
      if (threshold_ != 0) {
        const uint64_t v1 = rng_.Uint64(), v2 = rng2_.Uint64();
        coins[0] = uint32_t(v1 >> 32), coins[1] = uint32_t(v1), coins[2] = uint32_t(v2 >> 32), coins[3] = uint32_t(v2);
      }
      for (int k = 0; k < 4; ++k) {
        // The comparison is made in 64 bits, so a threshold of 2^32 is above any coin. For a pool
        // of 15, low bits of 0x8000 give index 7 and 0xFFFF gives 14, so the index stays inside
        // the pool.
        if (threshold_ != 0 && coins[k] < threshold_) out.push_back(pool_[((coins[k] & 0xFFFF) * pool_.size()) >> 16]);
        out.push_back(l_.encodeGroup[g[k]]);
      }
    }
    while (i < n) Byte(p[i++]);
    if (nbits_ > 0) {
      // The bits left over become the top of a last group filled up with zeros. The marker pushed
      // after it tells the reader to drop that fill, and the cleared state lets the next write
      // start on a byte boundary.
      Group(uint8_t(bits_ << (6 - nbits_)));
      bits_ = 0;
      nbits_ = 0;
      out.push_back(l_.padMarker);
    }
    // A write ends with one more coin, even after the marker.
    Coin();
  }
  SudokuRand& rng() { return rng_; }
  SudokuRand& rng2() { return rng2_; }
  Buf out;

 private:
  void Coin() {
    if (threshold_ == 0) return;
    const uint64_t v = rng_.Uint64();
    // The high half is the coin and the low half scales to an index below the pool size; the
    // product fits easily in 64 bits.
    if ((v >> 32) < threshold_) out.push_back(pool_[((v & 0xFFFFFFFF) * pool_.size()) >> 32]);
  }
  // Ignores the threshold, so the prefix is padded even with optional padding off, and takes its
  // draw through Intn rather than from a coin.
  void Forced() { out.push_back(pool_[size_t(rng_.Intn(int(pool_.size())))]); }
  void Group(uint8_t g) {
    Coin();
    out.push_back(l_.encodeGroup[g & 63]);
  }
  // Fewer than six bits are held between calls, so a byte completes one or two groups. From empty,
  // 0x4D gives group 19 and holds the bits 01.
  void Byte(uint8_t b) {
    bits_ = bits_ << 8 | b;
    nbits_ += 8;
    while (nbits_ >= 6) {
      nbits_ -= 6;
      Group(uint8_t(bits_ >> nbits_));
      bits_ &= (1u << nbits_) - 1;
    }
  }
  const ByteLayout& l_;
  std::vector<uint8_t> pool_;
  uint64_t threshold_;
  SudokuRand rng_, rng2_;
  uint32_t bits_ = 0;
  int nbits_ = 0;
};

// Raw packed bytes read by the rules: a hint adds its group's six bits, a marker drops the
// unfinished ones, every other byte is padding; a hint of no group is a map miss.
Result<Buf> ReadPackedByRules(const ByteLayout& l, const Buf& raw) {
  // A marker after "M", spelt 19 and 16, finds 0x4D already given out and drops the four zero bits
  // of fill. Bits still short of a byte at the end of the input give nothing.
  Buf out;
  uint32_t bits = 0;
  int nbits = 0;
  for (uint8_t b : raw) {
    if (l.hintTable[b]) {
      if (!l.groupValid[b]) return ErrMapMiss;
      bits = bits << 6 | l.decodeGroup[b];
      nbits += 6;
      if (nbits >= 8) {
        nbits -= 8;
        out.push_back(uint8_t(bits >> nbits));
        bits &= (1u << nbits) - 1;
      }
    } else if (b == l.padMarker) {
      bits = 0;
      nbits = 0;
    }
  }
  return out;
}

std::string Sha256Hex(const Buf& b) {
  uint8_t d[32];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : d) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

// Both the vector and the portable steps of the packed writer give the bytes of the rules for
// the same generator states, over layouts, padding regimes and write sizes around every step
// width, and leave the generators where the rules do.
TEST(SudokuPacked, SpellingMatchesTheRules) {
  struct LayoutCase {
    std::string mode, pattern;
  };
  // Besides the two plain modes, two custom patterns are covered, because the vector steps choose
  // their look-up by how a layout's hint bytes are built.
  const LayoutCase layouts[] = {{"prefer_entropy", ""}, {"prefer_ascii", ""}, {"prefer_entropy", "xpxvvpvv"},
                                {"prefer_entropy", "vvpxxpvv"}};
  SudokuRand pick(99);
  // The ends matter most: 0 draws nothing, 1 falls only for a coin of zero, and 0xFFFFFFFF fails
  // only for the largest coin. 2^32 does not fit the 32-bit limit of the vector comparison and
  // takes a case of its own there.
  const uint64_t thresholds[] = {0, 1, pickPaddingThreshold(pick, 20, 20), pickPaddingThreshold(pick, 10, 30),
                                 0xFFFFFFFFu, uint64_t(1) << 32};
  std::vector<std::vector<size_t>> writes = {{1}, {2}, {3}, {14}, {15}, {16}, {17}};
  // Three lengths in a row leave every remainder modulo 3, so the tail after the whole runs has 0,
  // 1 and 2 bytes on the same connection.
  for (size_t n = 18; n < 140; n += 5) writes.push_back({n, n + 1, n + 2});
  // The vector code that spells two halves at once needs 64 runs. After 15 bytes spelt singly, 195
  // bytes leave 60 runs, too few, while 250 leave 78.
  for (size_t n : {190, 191, 192, 193, 194, 195, 250, 333, 1000}) writes.push_back({n, n});
  writes.push_back({4099, 1, 32798, 65, 2});
  // 33329 runs are more than one pair of halves can cover, as a half is capped at 16380 runs by
  // the reach of the generator jumps, so this size tests the cap and what follows it.
  writes.push_back({100003, 7});
  for (bool vector : {true, false}) {
    // On a processor without AVX2 the request for vector steps is ignored, and both passes then
    // run the portable ones.
    SetPackedVectorSteps(vector);
    uint32_t seed = 1;
    for (const LayoutCase& lc : layouts) {
      TablePtr t = MakeTable("rules key", lc.mode, lc.pattern);
      for (uint64_t threshold : thresholds) {
        for (const auto& sizes : writes) {
          ++seed;
          // Multiplying by two different constants gives the generators different states. The
          // constants are odd and the seed is not zero, so neither product is zero, a state the
          // shift-and-xor step could not leave.
          const SudokuRand r1(seed * 0x9E3779B97F4A7C15ull), r2(seed * 0xC2B2AE3D27D4EB4Full);
          auto sink = std::make_shared<ScriptedConn>(Buf{});
          auto w = std::make_shared<PackedConn>(sink, t, 0, 0);
          w->SetPaddingThreshold(threshold);
          // The constructor seeds both generators afresh and may draw the threshold from the
          // first, so the states are set after it.
          w->rng() = r1;
          w->rng2() = r2;
          PackedReference ref(*t, threshold, r1, r2);
          EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
            for (size_t n : sizes) {
              const Buf p = Pattern(n, seed + uint32_t(n));
              auto got = co_await w->Write(p);
              EXPECT_TRUE(got && *got == n);
              ref.Write(p);
            }
          }));
          ASSERT_EQ(sink->output, ref.out) << lc.mode << lc.pattern << " threshold " << threshold << " first size "
                                           << sizes[0] << " vector " << vector;
          // Equal bytes alone would not show a draw too many or too few at the end of the last
          // write; the states do.
          EXPECT_EQ(w->rng().State(), ref.rng().State());
          EXPECT_EQ(w->rng2().State(), ref.rng2().State());
        }
      }
    }
  }
  SetPackedVectorSteps(true);
}

// A long padded spelling of one key and fixed generator states, pinned by its digest: the
// bytes our client and server builds agree on.
TEST(SudokuPacked, GoldenSpelling) {
  struct Case {
    std::string mode;
    uint64_t threshold;
    const char* digest;
  };
  // The digests depend on the key, threshold, generator states, write sizes and Pattern, and on
  // the order of the draws. One value serves both kinds of steps.
  const Case cases[] = {
      {"prefer_entropy", 858993459, "1dc23b9df9e30525f845f9717ed8537cd3ed818156d46bdd90115c5e9867b3fb"},
      {"prefer_ascii", 0, "1bf22a82a26b1be4888820a692eab50fab701ea2267c3b18305a967aa0790e8c"},
      {"prefer_ascii", uint64_t(1) << 32, "519872e8c545c10e80464f9e75869f00b2d44e13a28ec562bd377cc223abe15f"},
  };
  for (bool vector : {true, false}) {
    SetPackedVectorSteps(vector);
    for (const Case& c : cases) {
      TablePtr t = MakeTable("golden key", c.mode);
      auto sink = std::make_shared<ScriptedConn>(Buf{});
      auto w = std::make_shared<PackedConn>(sink, t, 0, 0);
      w->SetPaddingThreshold(c.threshold);
      w->rng() = SudokuRand(0x0123456789ABCDEFull);
      w->rng2() = SudokuRand(0xFEDCBA9876543210ull);
      EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
        // The writes share one connection, so the digest also covers the state carried from one to
        // the next.
        for (size_t n : {size_t(1), size_t(5000), size_t(32798), size_t(2)}) EXPECT_TRUE(co_await w->Write(Pattern(n, uint32_t(n))));
      }));
      EXPECT_EQ(Sha256Hex(sink->output), c.digest) << c.mode << " " << c.threshold << " vector " << vector;
    }
  }
  SetPackedVectorSteps(true);
}

// Arbitrary raw bytes (hints, padding, bytes of no class, markers, long runs of hints alone)
// read through the packed reader in any cut and buffer size, by the vector and the portable
// steps, give the bytes of the rules.
TEST(SudokuPacked, ReadingMatchesTheRules) {
  struct LayoutCase {
    std::string mode, pattern;
  };
  const LayoutCase layouts[] = {{"prefer_entropy", ""}, {"prefer_ascii", ""}, {"prefer_entropy", "xpxvvpvv"}};
  struct ReadShape {
    size_t chunk, bufsize;
  };
  // The large buffers have room for decoding in place, while the small ones go through the
  // reader's staging buffer and leave bytes pending. A 1-byte buffer asks for 66 raw bytes at
  // most, so there the chunk of 4096 does not set the cut.
  const ReadShape shapes[] = {{1, 4096}, {7, 3}, {33, 64}, {4096, 1}, {5000, 4096}, {1 << 20, 1 << 16}};
  for (const LayoutCase& lc : layouts) {
    TablePtr t = MakeTable("reading key", lc.mode, lc.pattern);
    const ByteLayout& l = t->layout;
    uint32_t seed = 5;
    // The result leaves out the seed's lowest eight bits, whose short cycles would show in the
    // small remainders taken below.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    Buf raw;
    while (raw.size() < 60000) {
      // A stretch of one mix: hints alone, hints with some padding, or anything at all.
      const uint32_t mix = next() % 3, len = next() % 300;
      for (uint32_t k = 0; k < len; ++k) {
        const uint32_t r = next() % 100;
        if (mix == 2 || (mix == 1 && r < 20)) {
          // The random byte may itself be a hint, padding, a marker or of no class, so even the
          // lightly padded mix holds a few of each kind.
          raw.push_back(r == 0 ? l.padMarker : uint8_t(next()));
        } else {
          raw.push_back(l.encodeGroup[next() % 64]);
        }
      }
      // Stretches have random lengths, so these markers meet the reader with different numbers of
      // bits held.
      if (next() % 4 == 0) raw.push_back(l.padMarker);
    }
    auto want = ReadPackedByRules(l, raw);
    // A hint of no group would make the rules end in a map miss, so this also requires that the
    // generated bytes contain none.
    ASSERT_TRUE(want);
    for (bool vector : {true, false}) {
      SetPackedVectorSteps(vector);
      for (const ReadShape& rs : shapes) {
        PackedConn r(std::make_shared<ChunkConn>(raw, rs.chunk), t, 0, 0);
        Result<Buf> got = ReadAll(r, rs.bufsize);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, *want) << lc.mode << lc.pattern << " chunk " << rs.chunk << " buf " << rs.bufsize
                               << " vector " << vector;
      }
    }
  }
  SetPackedVectorSteps(true);
}

TEST(SudokuPacked, PoolsMarkersAndFlush) {
  struct Case {
    std::string mode;
    uint8_t marker;
    size_t pool;
  };
  for (const Case& c : {Case{"prefer_ascii", 0x3F, 31}, Case{"prefer_entropy", 0x80, 15}}) {
    TablePtr t = MakeTable("pool key", c.mode);
    // None of 1, 500 and 2 is a multiple of 3, so each write leaves bits over and ends with its
    // own marker, three in all.
    const Buf wire = Spell([&](ConnPtr s) { return std::make_shared<PackedConn>(s, t, 100, 100); },
                           {Pattern(1), Pattern(500), Pattern(2)});
    std::set<uint8_t> pads;
    size_t markers = 0;
    for (uint8_t b : wire) {
      if (b == c.marker) {
        ++markers;
      } else if (!t->layout.isHint(b)) {
        pads.insert(b);
      }
    }
    EXPECT_EQ(markers, 3u) << c.mode;  // every write ends an unfinished group
    EXPECT_LE(pads.size(), c.pool);
    // The picks are random, so the full pool is not demanded: at least 16 of 31 bytes, or 8 of 15,
    // must turn up.
    EXPECT_GT(pads.size(), c.pool / 2) << "fully padded writes use most of the pool";
    EXPECT_EQ(pads.count(c.marker), 0u);

    // Flush after a completed write: always padding at 100 %, nothing at 0 %.
    for (const Padding& pad : {Padding{100, 100}, Padding{0, 0}}) {
      auto sink = std::make_shared<ScriptedConn>(Buf{});
      auto w = NewServerDownlinkWriter(sink, t, pad.min, pad.max, false);
      ASSERT_EQ(w.flush.size(), 1u);
      EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
        // Four bytes leave 2 bits over, but the write itself ends that group with a marker. The
        // flush therefore has no bits to send, and its output is just the result of one padding
        // coin.
        EXPECT_EQ(*co_await w.writer->Write(Pattern(4)), 4u);
        const size_t before = sink->output.size();
        EXPECT_TRUE(co_await w.flush[0]());
        EXPECT_EQ(sink->output.size() - before, pad.max == 100 ? 1u : 0u);
      }));
    }
  }
  TablePtr t = MakeTable("pool key", "prefer_entropy");
  // With the last argument true the writer comes without a flush step, so callers have to go
  // through the list instead of taking its first entry.
  EXPECT_TRUE(NewServerDownlinkWriter(std::make_shared<ScriptedConn>(Buf{}), t, 0, 0, true).flush.empty());
}

// Reading with a table of another key must be reported as a map miss, on the first read, rather
// than give wrong bytes to the caller.
TEST(SudokuSpelling, ForeignTableMisses) {
  TablePtr ours = MakeTable("our key", "prefer_entropy");
  TablePtr theirs = MakeTable("their key", "prefer_entropy");
  const Buf wire = Spell([&](ConnPtr s) { return std::make_shared<Conn>(s, theirs, 0, 0, false); }, {Pattern(2000)});
  Conn r(std::make_shared<ChunkConn>(wire, 1 << 20), ours, 0, 0, false);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf b(4096);
    auto n = co_await r.Read(b);
    EXPECT_FALSE(n);
    // The ASSERT macros contain a plain return, which a coroutine does not allow, so the body
    // checks with EXPECT and leaves by co_return before touching an error that is not there.
    if (n) co_return;
    EXPECT_TRUE(Is(n.error(), ErrMapMiss));
    EXPECT_EQ(n.error().Message(), "INVALID_SUDOKU_MAP_MISS");
    // Later reads fail the same way instead of growing the failed group.
    for (int i = 0; i < 3; ++i) {
      auto again = co_await r.Read(b);
      EXPECT_FALSE(again);
    if (again) co_return;
      EXPECT_TRUE(Is(again.error(), ErrMapMiss));
    }
  }));
}

TEST(SudokuSpelling, RecordingKeepsRawBytes) {
  TablePtr t = MakeTable("record key", "prefer_ascii");
  const Buf wire = Spell([&](ConnPtr s) { return std::make_shared<Conn>(s, t, 30, 60, false); }, {Pattern(300)});
  auto raw = std::make_shared<ChunkConn>(wire, 101);
  Conn r(raw, t, 0, 0, true);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf b(10);
    auto n = co_await r.Read(b);
    EXPECT_TRUE(n);
    if (!n) co_return;
    // A 10-byte buffer allows for 9 * 10 + 64 = 154 raw bytes, so the chunk of 101 is the limit.
    // The record holds all raw bytes taken from the connection, including those whose payload has
    // not been handed out yet.
    EXPECT_EQ(r.GetBufferedAndRecorded(), Buf(wire.begin(), wire.begin() + 101));
    // Bytes decoded beyond the buffer wait for later reads without touching the connection.
    const size_t reads = raw->reads;
    auto m = co_await r.Read(b);
    EXPECT_TRUE(m);
    if (!m) co_return;
    EXPECT_EQ(raw->reads, reads);
  }));
  auto rest = ReadAll(r, 1);
  ASSERT_TRUE(rest);
  // The record still starts at the first raw byte and includes the padding, whatever the sizes of
  // the reads.
  EXPECT_EQ(r.GetBufferedAndRecorded(), wire);
  r.StopRecording();
  EXPECT_TRUE(r.GetBufferedAndRecorded().empty());
  Conn plain(std::make_shared<ChunkConn>(wire, 64), t, 0, 0, false);
  ASSERT_TRUE(ReadAll(plain, 64));
  EXPECT_TRUE(plain.GetBufferedAndRecorded().empty());
}

// Reads follow a script: each step hands out its bytes (in one read) or fails with its error;
// then the end of the stream. Every write fails with write_error when one is set.
class StepConn final : public engine::Conn {
 public:
  // A step with an error set gives that error and its bytes are ignored.
  struct Step {
    Buf bytes;
    Error err;
  };
  explicit StepConn(std::vector<Step> steps, Error write_error = {})
      : steps_(std::move(steps)), writeError_(std::move(write_error)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (next_ < steps_.size()) {
      Step& s = steps_[next_];
      if (s.err) {
        // Moving on before returning makes the error appear once; the next read continues with the
        // following step.
        ++next_;
        co_return s.err;
      }
      // A finished or empty step is passed over within the same call, so it does not show up as a
      // read of zero bytes.
      if (off_ == s.bytes.size()) {
        ++next_;
        off_ = 0;
        continue;
      }
      const size_t n = std::min(b.size(), s.bytes.size() - off_);
      std::copy_n(s.bytes.begin() + ptrdiff_t(off_), n, b.begin());
      off_ += n;
      co_return n;
    }
    co_return ErrEOF;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (writeError_) co_return writeError_;
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::vector<Step> steps_;
  Error writeError_;
  size_t next_ = 0, off_ = 0;
};

// An error of the wrapped connection (here a read deadline) reaches the caller unchanged, once,
// after the bytes decoded before it; an unfinished group or the held bits of the packed
// spelling survive it, wherever it falls.
TEST(SudokuSpelling, WrappedReadErrorsKeepTheGroup) {
  const Buf data = Pattern(40, 9);
  for (bool packed : {false, true}) {
    for (std::string mode : {"prefer_entropy", "prefer_ascii"}) {
      TablePtr t = MakeTable("error key", mode);
      const Buf wire = packed ? Spell([&](ConnPtr s) { return std::make_shared<PackedConn>(s, t, 20, 20); }, {data})
                              : Spell([&](ConnPtr s) { return std::make_shared<Conn>(s, t, 20, 20, false); }, {data});
      // Every cut leaves bytes on both sides, so the error falls in turn between hints, beside
      // padding and, as 40 bytes leave packed bits over, right before the final marker.
      for (size_t k = 1; k < wire.size(); ++k) {
        auto raw = std::make_shared<StepConn>(std::vector<StepConn::Step>{
            {Buf(wire.begin(), wire.begin() + ptrdiff_t(k)), {}},
            {{}, ErrDeadlineExceeded},
            {Buf(wire.begin() + ptrdiff_t(k), wire.end()), {}}});
        std::shared_ptr<engine::Conn> r;
        if (packed) {
          r = std::make_shared<PackedConn>(raw, t, 0, 0);
        } else {
          r = std::make_shared<Conn>(raw, t, 0, 0, false);
        }
        Buf got;
        int timeouts = 0;
        std::string other;
        EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
          Buf b(64);
          for (;;) {
            auto n = co_await r->Read(b);
            if (!n) {
              // The comparison is for equality, not through Is, because the error must arrive as
              // the same value.
              if (n.error() == ErrDeadlineExceeded) {
                ++timeouts;
                // Reading on after the error is the point of the test: the held group or bits must
                // still be there when the second half arrives.
                continue;
              }
              if (!Is(n.error(), ErrEOF)) other = n.error().Message();
              co_return;
            }
            got.insert(got.end(), b.begin(), b.begin() + ptrdiff_t(*n));
          }
        }));
        EXPECT_EQ(other, "") << mode << " packed " << packed << " cut " << k;
        EXPECT_EQ(timeouts, 1) << mode << " packed " << packed << " cut " << k;
        EXPECT_EQ(got, data) << mode << " packed " << packed << " cut " << k;
      }
    }
  }
}

// A failed write of the wrapped connection comes back unchanged from every writer.
TEST(SudokuSpelling, WrappedWriteErrorsPassThrough) {
  TablePtr t = MakeTable("error key", "prefer_entropy");
  auto raw = std::make_shared<StepConn>(std::vector<StepConn::Step>{}, ErrDeadlineExceeded);
  auto grid = std::make_shared<Conn>(raw, t, 20, 20, false);
  auto packed = std::make_shared<PackedConn>(raw, t, 100, 100);
  auto down = NewDownlinkWriter(raw, t, 20, 20);
  auto server = NewServerDownlinkWriter(raw, t, 100, 100, false);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    const Buf b = Pattern(10);
    auto w1 = co_await grid->Write(b);
    EXPECT_TRUE(!w1 && w1.error() == ErrDeadlineExceeded);
    auto w2 = co_await packed->Write(b);
    EXPECT_TRUE(!w2 && w2.error() == ErrDeadlineExceeded);
    auto w3 = co_await down->Write(b);
    EXPECT_TRUE(!w3 && w3.error() == ErrDeadlineExceeded);
    auto w4 = co_await server.writer->Write(b);
    EXPECT_TRUE(!w4 && w4.error() == ErrDeadlineExceeded);
    // The failed write had already ended its group and cleared the held bits before sending, so
    // the flush has no bits left to spell.
    auto f = co_await server.flush[0]();  // fully padded: the flush writes one byte
    EXPECT_TRUE(!f && f.error() == ErrDeadlineExceeded);
  }));
}

// The hint spelling asks for 9 raw bytes per payload byte plus 64, the packed one for 2 per byte
// plus 64, both capped at 32768. So 3633 gives 32761 and 3634 would give 32770, while 16352 meets
// the cap exactly.
TEST(SudokuSpelling, ReadSizes) {
  EXPECT_EQ(sudokuReadSize(1), 73u);
  EXPECT_EQ(sudokuReadSize(3634), 32768u);
  EXPECT_EQ(sudokuReadSize(3633), 32761u);
  EXPECT_EQ(packedReadSize(1), 66u);
  EXPECT_EQ(packedReadSize(16352), 32768u);
  EXPECT_EQ(packedReadSize(16353), 32768u);
  // A 1-byte read never asks the connection for more than its bound.
  TablePtr t = MakeTable("size key", "prefer_entropy");
  const Buf wire = Spell([&](ConnPtr s) { return std::make_shared<Conn>(s, t, 0, 0, false); }, {Pattern(100)});
  auto raw = std::make_shared<ScriptedConn>(wire);
  Conn r(raw, t, 0, 0, false);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf b(1);
    EXPECT_TRUE(co_await r.Read(b));
  }));
  // Of the 400 wire bytes 73 are taken in one read and 327 stay with the connection.
  EXPECT_EQ(raw->Unread(), wire.size() - 73);
}

}  // namespace
}  // namespace engine::transport::sudoku::obfs
