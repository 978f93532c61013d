#pragma once
// String matchers for domain lists: full, keyword, domain-suffix and regular-expression
// matchers, a keyword automaton, and the perfect-hash group that answers a domain against
// many exact and suffix patterns in one pass over its bytes. Everything is built once and
// then only read, so any number of threads may match at once.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::geodata::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };
inline constexpr Type TypeFull = Type::Full;
inline constexpr Type TypeSubstr = Type::Substr;
inline constexpr Type TypeDomain = Type::Domain;
inline constexpr Type TypeRegex = Type::Regex;

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view s) const = 0;
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// One matcher of the kind; a regular expression that does not compile gives its error.
Result<MatcherPtr> New(Type t, std::string pattern);

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The identifiers of the patterns that match; empty for none.
  virtual std::vector<uint32_t> Match(std::string_view s) const = 0;
};

// h := h * 16777619 + b over the bytes from the last to the first.
uint32_t RollingHash(std::string_view s);
// The seeded 64-bit hash that places the perfect-hash keys.
uint64_t MemHashFallback(std::string_view p, uint64_t seed);

// Keywords walked from the end of the subject; letters compare without case.
class ACAutomaton {
 public:
  struct Edge {
    bool edgeType = false;  // true: trie edge; false: failure edge
    int nextNode = 0;
  };
  struct MatchType {
    Type matchType = Type::Full;
    bool exist = false;
  };
  static constexpr int kSlots = 53;

  ACAutomaton();
  void Add(std::string_view pattern, Type t);
  void Build();
  bool Match(std::string_view s) const;
  int NodeCount() const { return count_; }

 private:
  int NewNode();
  std::vector<std::array<Edge, kSlots>> trie_;
  std::vector<int> fail_;
  std::vector<MatchType> exists_;
  std::vector<uint8_t> ends_;  // the node or a node on its failure chain ends a keyword
  int count_ = 0;
};

// The slot of a byte in the automaton's alphabet.
int CharSlot(uint8_t c);

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup();
  Result<uint32_t> AddPattern(std::string pattern, Type t);
  void AddFullOrDomainPattern(std::string_view pattern, Type t);
  void Build();
  std::vector<uint32_t> Match(std::string_view lower_domain) const override;
  // As Match without building the list: whether anything matches.
  bool MatchAny(std::string_view lower_domain) const;
  bool Lookup(uint32_t h, std::string_view s) const;
  size_t RuleCount() const { return rules_.size(); }

 private:
  struct matcherEntry {
    MatcherPtr m;
    uint32_t id;
  };
  // The matching identifier, or 0 for none (identifiers start at 1).
  uint32_t MatchId(std::string_view d) const;

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<matcherEntry> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

}  // namespace engine::component::geodata::strmatcher
