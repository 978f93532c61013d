#pragma once
// Rule kinds that look a connection up in a geo database: GEOIP (country of an address or
// the "lan" test), GEOSITE (host name in a site list) and ASN (autonomous system of an
// address). The matchers are not kept here: each use asks the geodata caches again, so an
// update takes effect at once. Per-connection results live in the connection's Metadata.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/geodata/router/router.h"
#include "core/engine/constant/adapters.h"

namespace engine::rules::common {

// Private, unspecified, loopback, multicast or link-local unicast.
bool IsLAN(const IP& ip);

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher, public std::enable_shared_from_this<GEOIP> {
 public:
  GEOIP(std::string country, std::string adapter, bool no_resolve, bool is_source)
      : country_(std::move(country)), adapter_(std::move(adapter)), noResolveIP_(no_resolve), isSourceIP_(is_source) {}
  std::string Adapter() const override { return adapter_; }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcGeoIP : constant::RuleType::GeoIP;
  }
  int GetRecodeSize() const override;
  bool MatchIp(const IP& ip) const override;
  Result<component::geodata::router::IPMatcherPtr> GetIPMatcher() const;
  // The resolver's fallback filter over this rule: true when an answer is not to be trusted.
  std::shared_ptr<constant::IpMatcher> DnsFallbackFilter();

  const std::string& country() const { return country_; }
  // The address's codes in database mode; empty when the database is not available.
  static std::vector<std::string> LookupCode(const IP& ip);

 private:

  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

class dnsFallbackFilter final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  explicit dnsFallbackFilter(std::shared_ptr<GEOIP> g) : g_(std::move(g)) {}
  std::string Adapter() const override { return g_->Adapter(); }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override { return g_->Match(m, h); }
  std::string Payload() const override { return g_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return g_->RuleType(); }
  int GetRecodeSize() const override { return g_->GetRecodeSize(); }
  bool MatchIp(const IP& ip) const override;

 private:
  std::shared_ptr<GEOIP> g_;
};

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string country, std::string adapter, bool is_src, bool no_resolve);

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  int GetRecodeSize() const override;
  bool MatchDomain(std::string_view domain) const override;
  Result<component::geodata::router::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  std::string country_;
  std::string adapter_;
};

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string country, std::string adapter);

class ASN final : public constant::Rule {
 public:
  ASN(std::string asn, std::string adapter, bool no_resolve, bool is_source)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(no_resolve), isSourceIP_(is_source) {}
  std::string Adapter() const override { return adapter_; }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override;
  std::string Payload() const override { return asn_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

Result<std::shared_ptr<ASN>> NewIPASN(std::string asn, std::string adapter, bool is_src, bool no_resolve);

// A made rule as the parser returns it.
template <class T>
Result<constant::RulePtr> AsRule(Result<std::shared_ptr<T>> r) {
  if (!r) return r.error();
  return constant::RulePtr(std::move(*r));
}

}  // namespace engine::rules::common
