/*
 * Speeds up rule matching by cutting the rule list into runs and giving each run lookup tables for
 * hosts and addresses. Build classifies the rules, fills the tables with slots (positions relative
 * to the run's begin) and attaches the wrapped rules. Find then gathers candidate slots from the
 * tables, sorts them into rule order and asks those rules in turn. Account records passed-over
 * rules as one interval, which Misses and LastMissNs turn back into figures for a single rule. The
 * tables are fixed once Build returns; only the atomic miss trees change afterwards.
 */
#include "core/engine/tunnel/rule_index.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>

#include "core/engine/rules/common/domain.h"
#include "core/engine/rules/common/ipcidr.h"

namespace engine::tunnel::internal {

namespace rc = rules::common;
using constant::RulePtr;

namespace {

// Keywords as an Aho-Corasick automaton over bytes; Find reports every keyword contained in
// the text, by the ids given when adding.
class KeywordSet {
 public:
  // Words sharing a prefix share its states, and a word added twice leaves both ids on one state.
  void Add(const std::string& word, uint32_t id) {
    int s = 0;
    for (unsigned char c : word) {
      auto it = nodes_[s].next.find(c);
      if (it == nodes_[s].next.end()) {
        nodes_.push_back({});
        // nodes_[s] is indexed afresh because push_back may have moved the nodes and left the old
        // iterator dangling.
        it = nodes_[s].next.emplace(c, static_cast<int>(nodes_.size() - 1)).first;
      }
      s = it->second;
    }
    nodes_[s].out.push_back(id);
  }
  // Computes the fail and dict links, so it must run after the last Add and before the first Find.
  // States are taken breadth first because a link leads to a shallower state, whose own links must
  // already be final.
  void Finish() {
    std::deque<int> q;
    for (auto& [c, t] : nodes_[0].next) {
      nodes_[t].fail = 0;
      q.push_back(t);
    }
    while (!q.empty()) {
      int s = q.front();
      q.pop_front();
      for (auto& [c, t] : nodes_[s].next) {
        // With keywords "api" and "pi", the state "ap" fails to "p"; "p" has an edge on 'i', so
        // "api" gets "pi" as its fail state.
        int f = nodes_[s].fail;
        while (f != 0 && !nodes_[f].next.contains(c)) f = nodes_[f].fail;
        auto it = nodes_[f].next.find(c);
        nodes_[t].fail = (it != nodes_[f].next.end() && it->second != t) ? it->second : 0;
        // If the fail state ends no keyword, its own dict link is inherited, so Find skips suffix
        // states that have nothing to report.
        nodes_[t].dict = nodes_[nodes_[t].fail].out.empty() ? nodes_[nodes_[t].fail].dict : nodes_[t].fail;
        q.push_back(t);
      }
    }
  }
  bool Empty() const { return nodes_.size() == 1; }
  // Appends an id once per occurrence, so a keyword that appears twice in the text is reported
  // twice and the caller has to remove duplicates.
  void Find(std::string_view text, std::vector<uint32_t>& out) const {
    int s = 0;
    for (unsigned char c : text) {
      for (;;) {
        auto it = nodes_[s].next.find(c);
        if (it != nodes_[s].next.end()) {
          s = it->second;
          break;
        }
        // At the root a byte without an edge is simply consumed; elsewhere the same byte is
        // retried from the fail state.
        if (s == 0) break;
        s = nodes_[s].fail;
      }
      for (int o = s; o > 0; o = nodes_[o].dict) {
        out.insert(out.end(), nodes_[o].out.begin(), nodes_[o].out.end());
        if (nodes_[o].dict == 0) break;
      }
    }
  }

 private:
  struct Node {
    std::map<unsigned char, int> next;
    int fail = 0;
    int dict = 0;  // nearest suffix state that ends a keyword
    std::vector<uint32_t> out;
  };
  std::vector<Node> nodes_{1};
};

// Prefixes of one address family as a binary trie; Find reports every prefix holding the address.
class PrefixSet {
 public:
  // Follows the first Bits() bits of the address from the top one down and leaves the id on the
  // last node. A /0 prefix stays on the root and so holds every address of the family.
  void Add(const Prefix& p, uint32_t id) {
    auto bytes = p.Addr().Bytes();
    int s = 0;
    for (int i = 0; i < p.Bits(); i++) {
      const int bit = (bytes[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
      if (nodes_[s].child[bit] < 0) {
        nodes_[s].child[bit] = static_cast<int>(nodes_.size());
        nodes_.push_back({});
      }
      s = nodes_[s].child[bit];
    }
    nodes_[s].ids.push_back(id);
  }
  // Collects the ids on each node along the address's path, shortest prefix first, until a child
  // is missing (-1) or the address bits run out.
  void Find(const IP& ip, std::vector<uint32_t>& out) const {
    auto bytes = ip.Bytes();
    int s = 0;
    for (size_t i = 0; s >= 0; i++) {
      out.insert(out.end(), nodes_[s].ids.begin(), nodes_[s].ids.end());
      // Checked after the ids are taken, so full-length prefixes are still reported, and before
      // bytes is read past its end.
      if (i >= bytes.size() * 8) break;
      s = nodes_[s].child[(bytes[i / 8] >> (7 - i % 8)) & 1];
    }
  }

 private:
  struct Node {
    std::array<int, 2> child{-1, -1};
    std::vector<uint32_t> ids;
  };
  std::vector<Node> nodes_{1};
};

// Counts of the intervals [from, end) that cover each slot: a Fenwick tree over differences.
class IntervalCounts {
 public:
  // The tree counts from 1, so element 0 stays unused.
  explicit IntervalCounts(size_t n) : tree_(n + 1) {}
  // Add(2, 5) puts +1 at 2 and -1 at 5: At(1) is 0, At(2) to At(4) are 1 and At(5) is 0 again. An
  // end equal to n falls outside the tree and needs no bump.
  void Add(size_t from, size_t end) {
    Bump(from, 1);
    Bump(end, -1);
  }
  uint64_t At(size_t slot) const {
    int64_t sum = 0;
    // i & (~i + 1) is the lowest set bit; slot 5 sums elements 6 and 4.
    for (size_t i = slot + 1; i > 0; i -= i & (~i + 1)) sum += tree_[i].load(std::memory_order_relaxed);
    return static_cast<uint64_t>(sum);
  }

 private:
  void Bump(size_t at, int64_t d) {
    for (size_t i = at + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i].fetch_add(d, std::memory_order_relaxed);
  }
  std::vector<std::atomic<int64_t>> tree_;
};

// The latest time an interval covered each slot: range updates, point queries.
class IntervalTimes {
 public:
  // Rounds the leaf count up to a power of two, so slot s sits at size_ + s and halving an index
  // gives its parent.
  explicit IntervalTimes(size_t n) {
    while (size_ < n) size_ <<= 1;
    tree_ = std::vector<std::atomic<int64_t>>(2 * size_);
  }
  // Marks only the few nodes that together cover the interval. With size_ 8, Set(2, 5) starts at l
  // = 10 and r = 13, marks node 12 (slot 4), then node 5 (slots 2 and 3), and stops.
  void Set(size_t from, size_t end, int64_t t) {
    for (size_t l = from + size_, r = end + size_; l < r; l >>= 1, r >>= 1) {
      if (l & 1) Max(tree_[l++], t);
      if (r & 1) Max(tree_[--r], t);
    }
  }
  // Takes the maximum from the leaf up to the root, since a covering interval may have been marked
  // on any ancestor. Zero means no interval has covered the slot.
  int64_t At(size_t slot) const {
    int64_t out = 0;
    for (size_t i = slot + size_; i > 0; i >>= 1) out = std::max(out, tree_[i].load(std::memory_order_relaxed));
    return out;
  }

 private:
  // Raises the value but never lowers it. A failed exchange reloads cur, so the loop ends once
  // another thread has stored a later time.
  static void Max(std::atomic<int64_t>& a, int64_t t) {
    int64_t cur = a.load(std::memory_order_relaxed);
    while (cur < t && !a.compare_exchange_weak(cur, t, std::memory_order_relaxed)) {
    }
  }
  size_t size_ = 1;
  std::vector<std::atomic<int64_t>> tree_;
};

// kNone marks a rule that cannot be indexed, and such a rule ends a run.
enum class Kind { kNone, kDomain, kSuffix, kKeyword, kCIDR };

// Holds raw pointers into the rules given to Build, which the index does not keep alive; they must
// outlive every Find.
struct Classified {
  Kind kind = Kind::kNone;
  constant::Rule* inner = nullptr;
  rules::wrapper::RuleWrapper* wrapper = nullptr;
};

// Looks through a wrapper to the rule inside. Being an IPCIDR object is not enough: its RuleType
// must be IPCIDR too, otherwise the rule stays kNone.
Classified Classify(const RulePtr& rule) {
  Classified c;
  c.wrapper = dynamic_cast<rules::wrapper::RuleWrapper*>(rule.get());
  c.inner = c.wrapper ? c.wrapper->Unwrap().get() : rule.get();
  if (dynamic_cast<rc::Domain*>(c.inner)) c.kind = Kind::kDomain;
  else if (dynamic_cast<rc::DomainSuffix*>(c.inner)) c.kind = Kind::kSuffix;
  else if (dynamic_cast<rc::DomainKeyword*>(c.inner)) c.kind = Kind::kKeyword;
  else if (auto* cidr = dynamic_cast<rc::IPCIDR*>(c.inner); cidr && c.inner->RuleType() == constant::RuleType::IPCIDR)
    c.kind = Kind::kCIDR;
  return c;
}

// Folds ASCII letters only. Build stores payloads as they stand, so a host finds only keys that
// are already lower case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

struct RuleIndex::Run {
  size_t begin = 0, end = 0;
  std::vector<Classified> rules;  // by slot (position - begin)
  // Looked up by string_view: a connection's host suffixes are not copied.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  // Each key keeps all its slots, because a later rule with the same payload still counts when the
  // earlier one is disabled or declines.
  std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>> exact, suffix;
  KeywordSet keywords;
  PrefixSet v4, v6;
  std::vector<uint32_t> resolving;  // slots of CIDR rules that ask for the lookup, ascending
  mutable IntervalCounts misses;  // counted while the index is shared read-only
  mutable IntervalTimes miss_times;
  explicit Run(size_t n) : misses(n), miss_times(n) {}
};

// Defined here because destroying the unique_ptrs needs the complete Run type, which the header
// only declares.
RuleIndex::~RuleIndex() = default;

std::shared_ptr<const RuleIndex> RuleIndex::Build(const std::vector<RulePtr>& rules) {
  auto index = std::make_shared<RuleIndex>();
  index->run_of_.assign(rules.size(), -1);
  std::vector<Classified> cls;
  cls.reserve(rules.size());
  for (const auto& r : rules) cls.push_back(Classify(r));
  for (size_t i = 0; i < rules.size();) {
    if (cls[i].kind == Kind::kNone) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < rules.size() && cls[j].kind != Kind::kNone) j++;
    if (j - i >= kMinRun) {
      auto run = std::make_unique<Run>(j - i);
      run->begin = i;
      run->end = j;
      for (size_t p = i; p < j; p++) {
        const auto slot = static_cast<uint32_t>(p - i);
        const Classified& c = cls[p];
        run->rules.push_back(c);
        switch (c.kind) {
          case Kind::kDomain:
            run->exact[c.inner->Payload()].push_back(slot);
            break;
          case Kind::kSuffix:
            run->suffix[c.inner->Payload()].push_back(slot);
            break;
          case Kind::kKeyword:
            run->keywords.Add(c.inner->Payload(), slot);
            break;
          case Kind::kCIDR: {
            auto* cidr = static_cast<rc::IPCIDR*>(c.inner);
            const Prefix& pf = cidr->Prefix_();
            (pf.Addr().Is4() ? run->v4 : run->v6).Add(pf, slot);
            // Slots arrive in ascending order, which the binary search in Find relies on.
            if (cidr->ShouldResolveIP()) run->resolving.push_back(slot);
            break;
          }
          case Kind::kNone:
            break;
        }
        // The run is pushed only after this loop, so the current size is the index it will get.
        index->run_of_[p] = static_cast<int32_t>(index->runs_.size());
      }
      run->keywords.Finish();
      index->runs_.push_back(std::move(run));
    }
    i = j;
  }
  if (index->runs_.empty()) return nullptr;
  // Attaching waits until the runs are complete. A wrapper receives its position in the whole
  // list, not its slot, because Misses and LastMissNs look the run up by position.
  for (const auto& run : index->runs_) {
    for (size_t s = 0; s < run->rules.size(); s++) {
      if (run->rules[s].wrapper) run->rules[s].wrapper->AttachMissSource(index, run->begin + s);
    }
  }
  return index;
}

const RuleIndex::Run* RuleIndex::RunAt(size_t pos) const {
  if (pos >= run_of_.size() || run_of_[pos] < 0) return nullptr;
  return runs_[static_cast<size_t>(run_of_[pos])].get();
}

size_t RuleIndex::RunEnd(const Run& run) const { return run.end; }

// Each table only proposes slots; the order of the rules and their own Match decide. Nothing is
// counted for rules that decline, which is left to Account.
RuleIndex::Outcome RuleIndex::Find(const Run& run, size_t from, constant::Metadata& m,
                                   const constant::RuleMatchHelper& h, bool resolved) const {
  // Kept per thread to reuse its capacity. The loop below walks it while calling Match, so Match
  // must not re-enter Find on the same thread.
  thread_local std::vector<uint32_t> cands;
  cands.clear();
  const std::string host = Lower(m.RuleHost());
  if (!host.empty()) {
    if (auto it = run.exact.find(host); it != run.exact.end()) cands.insert(cands.end(), it->second.begin(), it->second.end());
    if (!run.suffix.empty()) {
      // Tries the host and then each shorter tail after a dot: "a.b.test", "b.test", "test".
      // Cutting only at dots keeps "ab.test" from matching the suffix "b.test".
      for (size_t at = 0;;) {
        std::string_view tail(host.data() + at, host.size() - at);
        if (auto it = run.suffix.find(tail); it != run.suffix.end()) {
          cands.insert(cands.end(), it->second.begin(), it->second.end());
        }
        auto dot = host.find('.', at);
        if (dot == std::string::npos) break;
        at = dot + 1;
      }
    }
    if (!run.keywords.Empty()) run.keywords.Find(host, cands);
  }
  if (m.DstIP.IsValid()) {
    const IP ip = m.DstIP.WithZone("");
    (ip.Is4() ? run.v4 : run.v6).Find(ip, cands);
  }
  // Sorting restores rule order across the tables, and unique drops slots that a repeated keyword
  // reported more than once.
  std::sort(cands.begin(), cands.end());
  cands.erase(std::unique(cands.begin(), cands.end()), cands.end());

  const auto first = static_cast<uint32_t>(from - run.begin);
  // Where the walk would stop to look the host up, if it gets that far.
  size_t lookup = run.end;
  // A lookup is wanted only while there is a host without an address and none was tried before.
  // Otherwise lookup stays at run.end and stops nothing.
  if (!resolved && !m.Host.empty() && !m.DstIP.IsValid()) {
    for (auto it = std::lower_bound(run.resolving.begin(), run.resolving.end(), first); it != run.resolving.end();
         ++it) {
      const Classified& c = run.rules[*it];
      // A disabled rule must not cause a lookup, so the next resolving slot is considered instead.
      if (c.wrapper && c.wrapper->IsDisabled()) continue;
      lookup = run.begin + *it;
      break;
    }
  }
  for (auto it = std::lower_bound(cands.begin(), cands.end(), first); it != cands.end(); ++it) {
    const size_t pos = run.begin + *it;
    // With a resolving rule in slot 5 and candidates 3 and 7, slot 3 is asked first; if it
    // declines, the walk stops at 5, because the address may let an earlier rule than 7 match.
    if (pos > lookup) return {Step::kResolve, lookup};
    const Classified& c = run.rules[*it];
    if (c.wrapper && c.wrapper->IsDisabled()) continue;
    if (!c.inner->Match(m, h).matched) continue;
    if (c.wrapper) c.wrapper->Hit();
    return {Step::kMatched, pos};
  }
  // Even with no candidate left, the address could still bring a CIDR match.
  if (lookup < run.end) return {Step::kResolve, lookup};
  return {Step::kNone, run.end};
}

// An empty range returns early and leaves counts and times alone. Positions become slots by
// subtracting run.begin, so both ends must lie within the run.
void RuleIndex::Account(const Run& run, size_t from, size_t end) const {
  if (end <= from) return;
  run.misses.Add(from - run.begin, end - run.begin);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  run.miss_times.Set(from - run.begin, end - run.begin, now);
}

// The argument is a position in the whole rule list; one outside all runs yields 0.
uint64_t RuleIndex::Misses(size_t slot) const {
  const Run* run = RunAt(slot);
  return run ? run->misses.At(slot - run->begin) : 0;
}

int64_t RuleIndex::LastMissNs(size_t slot) const {
  const Run* run = RunAt(slot);
  return run ? run->miss_times.At(slot - run->begin) : 0;
}

}  // namespace engine::tunnel::internal
