/*
 * Checks the succinct domain set from three sides: which names its patterns match, which exact
 * bytes it is stored as, and which damaged bytes the reader turns down. Patterns go through
 * DomainSetBuilder into a set, which is then queried directly, walked with Foreach, or written
 * with WriteBin and read back with ReadDomainSetBin. For random names, a DomainTrie filled with
 * the same patterns is the reference. Encode assembles binary bodies whose counts need not agree
 * with their contents.
 */
#include "core/engine/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/engine/component/trie/domain.h"

namespace engine::component::trie {
namespace {

// A refused pattern is reported and the others are still built, since gtest's ASSERT macros cannot
// be used in a function that returns a value. With no accepted pattern Build gives a null pointer,
// so callers check the result before using it.
DomainSetPtr Make(const std::vector<std::string>& patterns) {
  DomainSetBuilder b;
  for (const auto& p : patterns) EXPECT_TRUE(b.Insert(p)) << p;
  return b.Build();
}

// Lets a null set, which is what an empty builder produces, answer as one that matches nothing.
bool Has(const DomainSetPtr& s, std::string_view name) { return s && s->Has(name); }

TEST(DomainSet, PatternForms) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::pair<std::string, bool>> lookups;
  };
  // A leading "." matches at any depth below the name but not the name itself, "+." matches both,
  // and "*" stands for exactly one label. With "*.a.b" and "x.y.a.b" together, "z.y.a.b" follows
  // the exact "y" and fails on "z", while "*" could cover "y" but would leave "z" over, so nothing
  // matches. "BÜCHER.de" misses because case folding reaches the ASCII letters but not "Ü".
  const Case cases[] = {
      {{"a.b"}, {{"a.b", true}, {"x.a.b", false}, {"y.x.a.b", false}}},
      {{".a.b"}, {{"a.b", false}, {"x.a.b", true}, {"y.x.a.b", true}}},
      {{"+.a.b"}, {{"a.b", true}, {"x.a.b", true}, {"y.x.a.b", true}}},
      {{"*.a.b"}, {{"a.b", false}, {"x.a.b", true}, {"y.x.a.b", false}}},
      {{"x.*.a.b"}, {{"x.y.a.b", true}, {"x.a.b", false}, {"x.y.z.a.b", false}}},
      {{"x.a.b"}, {{"X.A.B", true}, {"xa.b", false}, {"a.b", false}}},
      {{"xa.b"}, {{"a.b", false}, {"xa.b", true}}},
      {{"*.a.b", "x.y.a.b"}, {{"z.y.a.b", false}, {"x.y.a.b", true}, {"q.a.b", true}}},
      // The exact path fails deep down and the "*" seen on the way is taken.
      {{"a.x.b", "*.x.b"}, {{"a.x.b", true}, {"c.x.b", true}, {"d.a.x.b", false}}},
      {{"*.*.b"}, {{"x.y.b", true}, {"x.b", false}}},
      {{".a.b"}, {{".a.b", false}, {"", false}}},
      {{"dup.example", "dup.example", "DUP.example"}, {{"dup.example", true}}},
      {{"bücher.de"}, {{"bücher.de", true}, {"BÜCHER.de", false}, {"x.bücher.de", false}}},
  };
  for (const auto& c : cases) {
    auto s = Make(c.patterns);
    ASSERT_TRUE(s);
    for (const auto& [name, want] : c.lookups) EXPECT_EQ(s->Has(name), want) << c.patterns[0] << " / " << name;
  }
}

TEST(DomainSet, WorkedLayout) {
  // Keys ab, ac and b (patterns written reversed): labels a b b c, bitmap 001001111.
  auto s = Make({"ba", "ca", "b"});
  ASSERT_TRUE(s);
  std::vector<uint8_t> bin;
  s->WriteBin(bin);
  // Every count and word takes eight bytes, high byte first. In the bitmap each node has one 0 per
  // child and then a 1: the root gives 001 for a and b, node 1 (a) gives 001 for b and c, and the
  // childless nodes 2, 3 and 4 give 1 each. Bit 0 comes first, so the number is 0x1E4, seen here
  // as 0x01, 0xE4.
  std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x1C,  // leaves 2,3,4
                               0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x01, 0xE4,  // 0b111100100
                               0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'b', 'c'};
  EXPECT_EQ(bin, want);
  // Four labels lead to four nodes, and the root is the fifth.
  EXPECT_EQ(s->NodeCount(), 5u);
}

TEST(DomainSet, EmptyBuilderAndInvalidPatterns) {
  DomainSetBuilder b;
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Build(), nullptr);
  EXPECT_FALSE(Has(nullptr, "a.b"));
  for (std::string_view bad : {"", "a..b", "a.b.", "x+.a", "a.+.b", "+", "a*.b"}) {
    auto r = b.Insert(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrInvalidDomain)) << bad;
    }
  }
  // A refused insert must leave nothing behind, not even the labels before the bad one.
  EXPECT_TRUE(b.IsEmpty());
  ASSERT_TRUE(b.Insert("a.b"));
  EXPECT_FALSE(b.IsEmpty());
  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
}

// The set must answer exactly as the domain trie over the same patterns.
TEST(DomainSet, AgreesWithTrieOnRandomPatterns) {
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(20261215);
  // Labels that are prefixes of others catch a walk that ignores label boundaries, and "-" and "0"
  // sort on either side of "." in ASCII.
  const std::vector<std::string> words = {"a", "b", "ab", "ba", "c", "a-b", "0"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto name = [&](size_t labels) {
    std::string s;
    for (size_t i = 0; i < labels; i++) s += (i ? "." : "") + words[pick(words.size())];
    return s;
  };
  for (int round = 0; round < 40; round++) {
    std::vector<std::string> patterns;
    DomainTrie<int> trie;
    for (int i = 0; i < 30; i++) {
      std::string p = name(1 + pick(3));
      // One pattern in five stays plain. The longest form is a word, "*" and three labels, five in
      // all, which is why the queries below also go up to five labels.
      switch (pick(5)) {
        case 0: p = "*." + p; break;
        case 1: p = "." + p; break;
        case 2: p = "+." + p; break;
        case 3: p = words[pick(words.size())] + ".*." + p; break;
        default: break;
      }
      patterns.push_back(p);
      ASSERT_TRUE(trie.Insert(p, 1)) << p;
    }
    auto set = Make(patterns);
    ASSERT_TRUE(set);
    for (int q = 0; q < 400; q++) {
      std::string n = name(1 + pick(5));
      // A quarter of the names get a capital first letter, so both lookups have to fold case
      // alike; "0" stays as it is.
      if (pick(4) == 0) n[0] = static_cast<char>(std::toupper(n[0]));
      EXPECT_EQ(set->Has(n), trie.Search(n) != nullptr) << "round " << round << " name " << n;
    }
  }
}

TEST(DomainSet, ForeachAndBinaryRoundTrip) {
  const std::vector<std::string> patterns = {"+.a.b", ".c.d", "*.e.f", "x.*.g.h", "plain.org", "plain.org"};
  auto s = Make(patterns);
  ASSERT_TRUE(s);
  std::set<std::string> got;
  s->Foreach([&](const std::string& p) {
    got.insert(p);
    return true;
  });
  // "+.a.b" is stored as the two patterns "a.b" and ".a.b", so the walk never gives back a "+",
  // and the repeated "plain.org" counts once.
  EXPECT_EQ(got, (std::set<std::string>{"a.b", ".a.b", ".c.d", "*.e.f", "x.*.g.h", "plain.org"}));

  DomainSetBuilder again;
  for (const auto& p : got) ASSERT_TRUE(again.Insert(p));
  std::vector<uint8_t> a, b;
  s->WriteBin(a);
  again.Build()->WriteBin(b);
  // The second builder got the patterns sorted and without repeats, so equal bytes show that
  // neither insertion order nor duplicates affect the stored form.
  EXPECT_EQ(a, b);

  a.push_back(0xEE);  // data after the body stays unread
  SpanReader r(a);
  auto read = ReadDomainSetBin(r);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(r.Remaining(), 1u);
  for (std::string_view n : {"a.b", "q.c.d", "c.d", "z.e.f", "x.y.g.h", "plain.org", "other.org"})
    EXPECT_EQ((*read)->Has(n), s->Has(n)) << n;

  int calls = 0;
  // The callback returns true on the first call and false on the second, which must end the walk
  // although more patterns remain.
  s->Foreach([&](const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

// Writes the counts as given, apart from the real sizes of the vectors and the string, so that a
// case can announce more, fewer or a negative number of items.
std::vector<uint8_t> Encode(int version, int64_t nLeaves, const std::vector<uint64_t>& leaves, int64_t nBitmap,
                            const std::vector<uint64_t>& bitmap, int64_t nLabels, const std::string& labels) {
  std::vector<uint8_t> out{static_cast<uint8_t>(version)};
  auto put = [&](uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  put(nLeaves);
  for (auto w : leaves) put(w);
  put(nBitmap);
  for (auto w : bitmap) put(w);
  put(nLabels);
  out.insert(out.end(), labels.begin(), labels.end());
  return out;
}

TEST(DomainSet, HostileBinaryRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::string want;  // part of the error text
  };
  const uint64_t good = 0b111100100;  // the worked layout
  // Most cases change one thing in the worked layout. In "child before parent" the first bit is 1,
  // so the root has no children, and the only label makes node 1 its own child. "label count
  // mismatch" has three labels for the four 0 bits, and "leaf beyond nodes" sets bit 9 where only
  // nodes 0 to 4 exist. "huge count" must fail on the number itself, before the missing data is
  // noticed.
  const Case cases[] = {
      {"version", Encode(2, 1, {0x1C}, 1, {good}, 4, "abbc"), "version is invalid"},
      {"no leaves", Encode(1, 0, {}, 1, {good}, 4, "abbc"), "length is invalid"},
      {"negative bitmap", Encode(1, 1, {0x1C}, -1, {}, 4, "abbc"), "length is invalid"},
      {"no labels", Encode(1, 1, {0x1C}, 1, {good}, 0, ""), "length is invalid"},
      {"huge count", Encode(1, int64_t{1} << 40, {}, 1, {good}, 4, "abbc"), "too large"},
      {"count beyond data", Encode(1, 1000000, {0x1C}, 0, {}, 0, ""), "unexpected EOF"},
      {"labels beyond data", Encode(1, 1, {0x1C}, 1, {good}, 1000, "abbc"), "unexpected EOF"},
      {"label count mismatch", Encode(1, 1, {0x1C}, 1, {good}, 3, "abb"), "inconsistent"},
      {"child before parent", Encode(1, 1, {0x2}, 1, {0b101}, 1, "a"), "points back"},
      {"unsorted labels", Encode(1, 1, {0x6}, 1, {0b11100}, 2, "ba"), "ascending"},
      {"leaf beyond nodes", Encode(1, 1, {0x1C | (1u << 9)}, 1, {good}, 4, "abbc"), "beyond"},
      {"truncated header", {1, 0, 0}, "unexpected EOF"},
      {"empty", {}, "EOF"},
  };
  for (const auto& c : cases) {
    SpanReader r(c.data);
    auto got = ReadDomainSetBin(r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.what << ": " << got.error().Message();
  }
  // The unchanged layout has to load, or the refusals above would prove nothing about the fields
  // they alter.
  auto ok = Encode(1, 1, {0x1C}, 1, {good}, 4, "abbc");
  SpanReader r(ok);
  auto set = ReadDomainSetBin(r);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE((*set)->Has("ba"));
  EXPECT_TRUE((*set)->Has("b"));
  // Node "a" exists only as the way to "ab" and "ac"; its leaf bit is not set.
  EXPECT_FALSE((*set)->Has("a"));
}

}  // namespace
}  // namespace engine::component::trie
