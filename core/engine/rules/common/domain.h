/*
 * Judges a connection's host name against one stored text: by equality, suffix, keyword, wildcard
 * or regular expression. Each class pairs that text with the name of the adapter to use, and the
 * inline Match bodies return this name on a miss too, so callers have to look at the match flag
 * first. The text is folded to lower case once, in the constructor, and Payload() gives back the
 * folded form; the regex kind is the exception and takes a ready regex object. The inline Match
 * bodies leave the helper unused, so they don't ask it to resolve an address.
 */
#pragma once
// Host-name kinds: they judge the sniffed host when there is one, else the host.

#include <string>

#include "core/engine/rules/common/base.h"
#include "core/engine/rules/common/regex.h"

namespace engine::rules::common {

class Domain final : public Base {
 public:
  Domain(std::string domain, std::string adapter) : domain_(ToLower(domain)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  // Plain equality with no folding of the host at this point: a rule written as "Example.COM" is
  // held as "example.com" and matches when RuleHost() gives exactly that.
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override { return {m.RuleHost() == domain_, adapter_}; }
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
  std::string adapter_;
};

class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string suffix, std::string adapter) : suffix_(ToLower(suffix)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : keyword_(ToLower(keyword)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override {
    // A substring test that knows nothing of label borders: "gle.c" is found in "google.com". An
    // empty keyword is found at position 0 of any host, even an empty one.
    return {m.RuleHost().find(keyword_) != std::string::npos, adapter_};
  }
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

class DomainWildcard final : public Base {
 public:
  DomainWildcard(std::string pattern, std::string adapter)
      : pattern_(ToLower(pattern)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

class DomainRegex final : public Base {
 public:
  // The pointer must not be null, as Match and Payload dereference it without a check.
  DomainRegex(RegexPtr regex, std::string adapter) : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override {
    return {regex_->MatchString(m.RuleHost()), adapter_};
  }
  std::string Payload() const override { return regex_->String(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  RegexPtr regex_;
  std::string adapter_;
};

RulePtr NewDomain(std::string domain, std::string adapter);
RulePtr NewDomainSuffix(std::string suffix, std::string adapter);
RulePtr NewDomainKeyword(std::string keyword, std::string adapter);
RulePtr NewDomainWildcard(std::string pattern, std::string adapter);
// Unlike the four factories above, this one returns a Result, so callers must check for an error
// before they take the rule.
Result<RulePtr> NewDomainRegex(std::string regex, std::string adapter);

}  // namespace engine::rules::common
