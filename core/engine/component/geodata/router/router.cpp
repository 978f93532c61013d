/*
 * Builds read-only matchers from the decoded records of one geo list. A builder creates the
 * concrete matcher, feeds the records into its sets, runs the final Build or Merge step and then
 * returns it as a pointer to const, so queries never see a half-built index. The succinct group
 * keeps names in a domain set and scans its keyword and regex matchers one by one, while the
 * perfect-hash group delegates everything to one MphMatcherGroup. Negation is a wrapper that flips
 * the answer of an already built matcher.
 */
#include "core/engine/component/geodata/router/router.h"

#include "core/engine/component/cidr/cidr.h"
#include "core/engine/component/geodata/strmatcher/strmatcher.h"
#include "core/engine/component/trie/domain_set.h"

namespace engine::component::geodata::router {
namespace {

namespace sm = strmatcher;

// Returns false and leaves *out unset for a value outside the four kinds, so a caller must check
// the result or have narrowed the type beforehand, as the switch in NewSuccinctMatcherGroup does.
bool MatcherType(DomainType t, sm::Type* out) {
  switch (t) {
    case DomainType::Plain: *out = sm::TypeSubstr; return true;
    case DomainType::Regex: *out = sm::TypeRegex; return true;
    case DomainType::Domain: *out = sm::TypeDomain; return true;
    case DomainType::Full: *out = sm::TypeFull; return true;
  }
  return false;
}

class succinctDomainMatcher final : public DomainMatcher {
 public:
  // The set answers for exact and suffix records in one lookup, so the linear scan over the other
  // matchers runs only after it misses.
  bool ApplyDomain(std::string_view d) const override {
    if (set_ && set_->Has(d)) return true;
    for (const auto& m : otherMatchers_) {
      if (m->Match(d)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

  trie::DomainSetPtr set_;  // none without exact or suffix records
  std::vector<sm::MatcherPtr> otherMatchers_;
  int count_ = 0;
};

class v2rayDomainMatcher final : public DomainMatcher {
 public:
  bool ApplyDomain(std::string_view d) const override {
    // Domains are short; longer ones take the heap.
    char small[256];
    std::string big;
    char* out = small;
    if (d.size() > sizeof small) {
      big.resize(d.size());
      out = big.data();
    }
    // The group stores full and domain patterns in lower case and compares bytes, so the subject
    // has to be folded first: 'W' (87) becomes 'w' (119). Other bytes pass unchanged.
    for (size_t i = 0; i < d.size(); i++) {
      char c = d[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return matchers_.MatchAny(std::string_view(out, d.size()));
  }
  int Count() const override { return count_; }

  sm::MphMatcherGroup matchers_;
  int count_ = 0;
};

class notDomainMatcher final : public DomainMatcher {
 public:
  explicit notDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view d) const override { return !m_->ApplyDomain(d); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

class geoIPMatcher final : public IPMatcher {
 public:
  // Drops the zone before the lookup, so fe80::1%eth0 is tested as plain fe80::1 and a link-local
  // prefix covers it on any interface.
  bool Match(const IP& ip) const override { return set_.IsContain(ip.Zone().empty() ? ip : ip.WithZone("")); }
  int Count() const override { return count_; }

  cidr::IpCidrSet set_;
  int count_ = 0;
};

class notIPMatcher final : public IPMatcher {
 public:
  explicit notIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  bool Match(const IP& ip) const override { return !m_->Match(ip); }
  int Count() const override { return m_->Count(); }

 private:
  IPMatcherPtr m_;
};

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  auto g = std::make_shared<succinctDomainMatcher>();
  // Taken from the input, so duplicates and records skipped below for their unknown type are
  // counted too.
  g->count_ = static_cast<int>(domains.size());
  trie::DomainSetBuilder builder;
  for (const auto& d : domains) {
    switch (d.type) {
      case DomainType::Plain:
      case DomainType::Regex: {
        sm::Type t;
        MatcherType(d.type, &t);
        auto m = sm::New(t, d.value);
        if (!m) return m.error();
        g->otherMatchers_.push_back(std::move(*m));
        break;
      }
      case DomainType::Domain:
        // The "+." prefix makes the set accept the name itself and its subdomains: "example.com"
        // goes in as "+.example.com" and covers both example.com and a.b.example.com.
        if (auto r = builder.Insert("+." + d.value); !r) return r.error();
        break;
      case DomainType::Full:
        if (auto r = builder.Insert(d.value); !r) return r.error();
        break;
      default:
        break;
    }
  }
  // An empty builder leaves set_ null, which ApplyDomain tests before using it.
  if (!builder.IsEmpty()) g->set_ = builder.Build();
  return DomainMatcherPtr(std::move(g));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto g = std::make_shared<v2rayDomainMatcher>();
  for (const auto& d : domains) {
    sm::Type t;
    if (!MatcherType(d.type, &t)) return Errorf("unsupported domain type %v", static_cast<int32_t>(d.type));
    if (auto r = g->matchers_.AddPattern(d.value, t); !r) return r.error();
  }
  // Has to follow the last AddPattern, because it turns the collected patterns into the lookup
  // tables that MatchAny reads.
  g->matchers_.Build();
  g->count_ = static_cast<int>(domains.size());
  return DomainMatcherPtr(std::move(g));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  auto g = std::make_shared<geoIPMatcher>();
  g->count_ = static_cast<int>(cidrs.size());
  for (const auto& c : cidrs) {
    if (c.ip.size() != 4 && c.ip.size() != 16) return Errorf("error when loading GeoIP: invalid IP: %s", c.ip);
    IP ip = IP::FromBytes(Bytes(c.ip));
    // Clamped before the narrowing: 4294967295 cast straight to int would turn negative, while 255
    // still exceeds the longest prefix, 128 bits.
    int bits = c.prefix > 255 ? 255 : static_cast<int>(c.prefix);
    if (auto r = g->set_.AddIpCidr(Prefix(ip, bits)); !r) return Errorf("error when loading GeoIP: %w", r.error());
  }
  if (auto r = g->set_.Merge(); !r) return r.error();
  return IPMatcherPtr(std::move(g));
}

// Count passes through both wrappers unchanged, and the negation of an empty matcher accepts
// everything.
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m) { return std::make_shared<notDomainMatcher>(std::move(m)); }
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m) { return std::make_shared<notIPMatcher>(std::move(m)); }

}  // namespace engine::component::geodata::router
