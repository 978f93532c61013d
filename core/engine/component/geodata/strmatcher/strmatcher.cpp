/*
 * Matches domain names against full, domain, keyword and regex patterns, either through single
 * matchers from New or through a group that indexes many patterns. In the group, full and domain
 * patterns go into a two-level perfect hash, keywords into an Aho-Corasick automaton, and regexes
 * into a list tried last. The order of use is AddPattern for the patterns, then Build, then
 * matching. Names are read from the last byte to the first, so suffixes can be tested as the hash
 * grows.
 */
#include "core/engine/component/geodata/strmatcher/strmatcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

namespace engine::component::geodata::strmatcher {
namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string p) : p_(std::move(p)) {}
  // An empty keyword matches any subject, because find returns position 0 for it.
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class domainMatcher final : public Matcher {
 public:
  explicit domainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    // The suffix test also proves that s is at least as long as p_, which keeps the index below in
    // range. For "badexample.com" against "example.com" that index is 14 - 11 - 1 = 2, a 'd', so
    // it is refused.
    if (!s.ends_with(p_)) return false;
    return s.size() == p_.size() || s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class regexMatcher final : public Matcher {
 public:
  regexMatcher(std::string p, std::unique_ptr<RE2> re) : p_(std::move(p)), re_(std::move(re)) {}
  // The search is unanchored, so the pattern may hit anywhere unless it carries its own ^ or $.
  bool Match(std::string_view s) const override { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_); }
  std::string String() const override { return "regexp:" + p_; }

 private:
  std::string p_;
  std::unique_ptr<RE2> re_;
};

constexpr uint64_t m1 = 0xea38ec9079f01541ULL, m2 = 0x2723a30d96da1399ULL, m3 = 0x83cf8eadf876d2d7ULL,
                   m4 = 0xdbcfc27b643df693ULL;
constexpr uint64_t k0 = 1, k1 = 1, k2 = 1, k3 = 1;

inline uint64_t rot(uint64_t x) { return std::rotl(x, 31); }
// memcpy allows unaligned input, and the swap gives the same hash on big-endian machines.
inline uint64_t r8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
// Returns 64 bits although it reads four bytes, so that Tail can shift the result left by 32
// without losing it.
inline uint64_t r4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Mixes the last 0 to 32 bytes without a byte loop by letting reads overlap. Five bytes are read
// as 0-3 and 1-4; twenty as 0-7, 8-15, 4-11 and 12-19. With more than 32 bytes the middle would be
// missed, so the caller has to consume full blocks first.
uint64_t Tail(uint64_t h, const uint8_t* p, size_t s) {
  if (s == 0) return h;
  if (s <= 3) {
    h ^= uint64_t(p[0]) ^ (uint64_t(p[s / 2]) << 8) ^ (uint64_t(p[s - 1]) << 16);
    return rot(h * m1) * m2;
  }
  if (s <= 8) {
    h ^= r4(p) ^ (r4(p + s - 4) << 32);
    return rot(h * m1) * m2;
  }
  if (s <= 16) {
    h = rot((h ^ r8(p)) * m1) * m2;
    return rot((h ^ r8(p + s - 8)) * m1) * m2;
  }
  h = rot((h ^ r8(p)) * m1) * m2;
  h = rot((h ^ r8(p + 8)) * m1) * m2;
  h = rot((h ^ r8(p + s - 16)) * m1) * m2;
  return rot((h ^ r8(p + s - 8)) * m1) * m2;
}

// Gives 1 for 0 and 1, otherwise the power of two strictly above v: 3 gives 4, 4 gives 8 and 5
// gives 8. The result is never below v, so a table of this size has room for v keys.
uint32_t NextPow2(uint32_t v) {
  if (v <= 1) return 1;
  return uint32_t(1) << std::bit_width(v);
}

// Maps bytes to automaton slots: letters of either case take 0 to 25, the 17 punctuation marks 26
// to 42 and the digits 43 to 52, so '.' is 40. Keyword matching in the group therefore ignores
// letter case. A byte in none of these sets keeps slot 0, which 'a' also uses.
std::array<int8_t, 128> MakeSlots() {
  std::array<int8_t, 128> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = static_cast<int8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; c++) t[c] = static_cast<int8_t>(c - 'A');
  const char* punct = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i]; i++) t[static_cast<uint8_t>(punct[i])] = static_cast<int8_t>(26 + i);
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<int8_t>(43 + c - '0');
  return t;
}
const std::array<int8_t, 128> kSlotTable = MakeSlots();

}  // namespace

Result<MatcherPtr> New(Type t, std::string pattern) {
  switch (t) {
    case Type::Full:
      return MatcherPtr(std::make_shared<fullMatcher>(std::move(pattern)));
    case Type::Substr:
      return MatcherPtr(std::make_shared<substrMatcher>(std::move(pattern)));
    case Type::Domain:
      return MatcherPtr(std::make_shared<domainMatcher>(std::move(pattern)));
    case Type::Regex: {
      RE2::Options o;
      // Compile errors are returned to the caller, so the library need not log them as well.
      o.set_log_errors(false);
      auto re = std::make_unique<RE2>(pattern, o);
      if (!re->ok()) return NewError("error parsing regexp: " + re->error());
      return MatcherPtr(std::make_shared<regexMatcher>(std::move(pattern), std::move(re)));
    }
  }
  return NewError("Unknown type");
}

// Folds from the last byte to the first, so putting a byte in front of a string costs one step:
// the hash of ".com" is hash("com") * 16777619 + '.'. MatchId repeats this same step and has to
// stay in line with it.
uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * 16777619u + static_cast<uint8_t>(s[i]);
  return h;
}

uint64_t MemHashFallback(std::string_view str, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(str.data());
  size_t s = str.size();
  uint64_t h = seed + s * k0;
  // Exactly 32 bytes go straight to Tail. For 70 bytes the loop runs twice and leaves 6 for Tail;
  // for 64 it leaves none and Tail returns h unchanged.
  if (s > 32) {
    uint64_t acc1 = h, acc2 = seed * k1, acc3 = seed * k2, acc4 = seed * k3;
    while (s >= 32) {
      acc1 = rot((acc1 ^ r8(p)) * m1) * m2;
      acc2 = rot((acc2 ^ r8(p + 8)) * m2) * m3;
      acc3 = rot((acc3 ^ r8(p + 16)) * m3) * m4;
      acc4 = rot((acc4 ^ r8(p + 24)) * m4) * m1;
      p += 32;
      s -= 32;
    }
    h = acc1 ^ acc2 ^ acc3 ^ acc4;
  }
  h = Tail(h, p, s);
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

// Bytes outside the table (127 and above) are treated like the unknown bytes below it.
int CharSlot(uint8_t c) { return c < 128 ? kSlotTable[c] : 0; }

// Node 0 is the root. NewNode counts it, so the counter is reset to cover pattern nodes alone.
ACAutomaton::ACAutomaton() { NewNode(); count_ = 0; }

int ACAutomaton::NewNode() {
  trie_.emplace_back();
  fail_.push_back(0);
  exists_.push_back({});
  ends_.push_back(0);
  count_++;
  return static_cast<int>(trie_.size() - 1);
}

// Stores the pattern backwards, "kw" as w then k, to fit the direction in which Match reads.
// Patterns with a common ending share nodes.
void ACAutomaton::Add(std::string_view pattern, Type t) {
  int node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    int slot = CharSlot(static_cast<uint8_t>(pattern[i]));
    if (!trie_[node][slot].edgeType) {
      int n = NewNode();
      trie_[node][slot] = {true, n};
    }
    node = trie_[node][slot].nextNode;
  }
  exists_[node] = {t, true};
  ends_[node] = 1;
}

void ACAutomaton::Build() {
  std::deque<int> queue;
  // The root's children are queued without computing a fail link, because the general step would
  // link them to themselves; they keep the default link to the root.
  for (int slot = 0; slot < kSlots; slot++) {
    if (trie_[0][slot].edgeType) queue.push_back(trie_[0][slot].nextNode);
  }
  while (!queue.empty()) {
    int u = queue.front();
    queue.pop_front();
    for (int slot = 0; slot < kSlots; slot++) {
      // Breadth-first order means the fail node, being shallower, already has its complete row, so
      // this is the final transition.
      int via = trie_[fail_[u]][slot].nextNode;
      if (trie_[u][slot].edgeType) {
        int v = trie_[u][slot].nextNode;
        fail_[v] = via;
        // A node also ends a match if its fail node does. With patterns "abc" and "b", the node
        // reached by c, b fails to the node for b, so the subject "bc" matches.
        ends_[v] = exists_[v].exist || ends_[via];
        queue.push_back(v);
      } else {
        // Fills the gap with the fallback target, so Match needs one table step per byte and never
        // follows fail links. The false flag still marks it as no real trie edge.
        trie_[u][slot] = {false, via};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view s) const {
  int node = 0;
  for (size_t i = s.size(); i-- > 0;) {
    node = trie_[node][CharSlot(static_cast<uint8_t>(s[i]))].nextNode;
    if (ends_[node]) return true;
  }
  return false;
}

MphMatcherGroup::MphMatcherGroup() = default;

// Returns the current count_ without advancing it here. A regex that does not compile is reported
// and not added.
Result<uint32_t> MphMatcherGroup::AddPattern(std::string pattern, Type t) {
  switch (t) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, t);
      break;
    case Type::Full:
    case Type::Domain:
      AddFullOrDomainPattern(pattern, t);
      break;
    case Type::Regex: {
      auto m = New(Type::Regex, std::move(pattern));
      if (!m) return m.error();
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
    default:
      return NewError("Unknown type");
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type t) {
  std::string lower(pattern);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  uint32_t h = RollingHash(lower);
  // Stores the dotted form for subdomains beside the bare name for the domain itself. The dot is
  // the leftmost byte and so folded last, which lets its hash be derived from h. Repeated patterns
  // collapse on the map key.
  if (t == Type::Domain) ruleMap_["." + lower] = h * 16777619u + '.';
  ruleMap_[lower] = h;
}

// Lays the keys out so that a lookup needs one probe: the rolling hash picks a level0_ bucket, the
// seed found for that bucket picks a level1_ slot, and the slot holds an index into rules_.
void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // A placeholder key keeps the tables non-empty, so Lookup has a rule to compare with even when a
  // group holds just keywords or regexes.
  if (ruleMap_.empty()) ruleMap_.emplace("empty___", RollingHash("empty___"));
  const auto n = static_cast<uint32_t>(ruleMap_.size());
  // Sizes are powers of two so that a mask can replace the modulo. Twenty keys give NextPow2(5) =
  // 8 buckets and NextPow2(20) = 32 slots.
  level0_.assign(NextPow2(n / 4), 0);
  level0Mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(n), 0);
  level1Mask_ = static_cast<uint32_t>(level1_.size() - 1);
  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [key, h] : ruleMap_) {
    // The index is taken before the push, so it is the position that the key gets on the next
    // line.
    buckets[h & level0Mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  ruleMap_ = {};
  struct indexBucket {
    uint32_t n;
    std::vector<uint32_t> vals;
  };
  std::vector<indexBucket> bs;
  for (uint32_t i = 0; i < buckets.size(); i++) {
    if (!buckets[i].empty()) bs.push_back({i, std::move(buckets[i])});
  }
  // Large buckets are placed first, while most slots are free; a seed that suits many keys at once
  // is hard to find later.
  std::stable_sort(bs.begin(), bs.end(), [](const indexBucket& a, const indexBucket& b) { return a.vals.size() > b.vals.size(); });
  std::vector<uint8_t> taken(level1_.size(), 0);
  std::vector<uint32_t> mine;
  for (const auto& b : bs) {
    uint64_t seed = 0;
    for (;;) {
      mine.clear();
      bool ok = true;
      for (uint32_t i : b.vals) {
        uint32_t slot = static_cast<uint32_t>(MemHashFallback(rules_[i], seed)) & level1Mask_;
        if (taken[slot]) {
          ok = false;
          break;
        }
        taken[slot] = 1;
        mine.push_back(slot);
        level1_[slot] = i;
      }
      if (ok) break;
      // Frees just the slots that this attempt claimed before trying the next seed. Indexes left
      // behind in level1_ do no harm, since Lookup compares the whole string.
      for (uint32_t s : mine) taken[s] = 0;
      seed++;
    }
    level0_[b.n] = static_cast<uint32_t>(seed);
  }
}

// Expects h to be RollingHash(s), as the bucket was chosen by that hash. A name that is not stored
// also lands on some slot, so the final comparison decides. Before Build level1_ is empty and
// nothing is found.
bool MphMatcherGroup::Lookup(uint32_t h, std::string_view s) const {
  if (level1_.empty()) return false;
  uint32_t seed = level0_[h & level0Mask_];
  uint32_t slot = static_cast<uint32_t>(MemHashFallback(s, seed)) & level1Mask_;
  return rules_[level1_[slot]] == s;
}

// Tries suffixes that start with a dot, then the whole name, then keywords, then regexes, and
// stops at the first hit. For "a.b.example.com" it tests ".com", then ".example.com", the key that
// a domain pattern example.com left behind. Zero means no match. Full and domain keys are in lower
// case, so the caller must lower d.
uint32_t MphMatcherGroup::MatchId(std::string_view d) const {
  uint32_t h = 0;
  for (size_t i = d.size(); i-- > 0;) {
    h = h * 16777619u + static_cast<uint8_t>(d[i]);
    if (d[i] == '.' && Lookup(h, d.substr(i))) return count_;
  }
  if (Lookup(h, d)) return count_;
  if (ac_ && ac_->Match(d)) return count_;
  for (const auto& e : otherMatchers_) {
    if (e.m->Match(d)) return e.id;
  }
  return 0;
}

// Holds at most one id, that of the first hit, not one for each matching pattern.
std::vector<uint32_t> MphMatcherGroup::Match(std::string_view d) const {
  uint32_t id = MatchId(d);
  if (id == 0) return {};
  return {id};
}

bool MphMatcherGroup::MatchAny(std::string_view d) const { return MatchId(d) != 0; }

}  // namespace engine::component::geodata::strmatcher
