/*
 * Answers whether an address or host belongs to a country, site list or autonomous system, and
 * builds the rules that ask. Country lookups have two sources, chosen by the global geodata mode
 * at each call: matchers loaded by country code, or a database reader that returns the codes of an
 * address. Match works on a connection and keeps its findings in the Metadata, while MatchIp and
 * MatchDomain take a bare value and store nothing. The factories initialise the data before they
 * hand out a rule, and the DNS fallback filter turns a country rule's answer round for public
 * addresses.
 */
#include "core/engine/rules/common/geo/geo.h"

#include <algorithm>

#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/log/log.h"
#include "core/engine/rules/common/base.h"

namespace engine::rules::common {

namespace geodata = component::geodata;
namespace mmdb = component::mmdb;

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

bool IsLAN(const IP& addr) {
  IP ip = addr.Unmap();
  return ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast();
}

// ---- GEOIP -------------------------------------------------------------------------------

std::vector<std::string> GEOIP::LookupCode(const IP& ip) {
  auto reader = mmdb::IPInstance();
  if (!reader) return {};
  return reader->LookupCode(ip.Bytes());
}

constant::MatchResult GEOIP::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) {
  // Resolution has to run before the address is read below, since the helper may fill in DstIP. A
  // source rule has no use for it, and an unset ResolveIP is skipped because calling an empty
  // function would throw.
  if (!noResolveIP_ && !isSourceIP_ && h.ResolveIP) h.ResolveIP();
  const IP& ip = isSourceIP_ ? m.SrcIP : m.DstIP;
  if (!ip.IsValid()) return {false, adapter_};
  // Answered from the address alone, before any database is used; NewGEOIP relies on this when it
  // skips initialisation for "lan".
  if (country_ == "lan") return {IsLAN(ip), adapter_};
  // An optional list: unset means nothing has been stored for this address, while set but empty
  // means a database lookup found no code.
  auto& codes = isSourceIP_ ? m.SrcGeoIP : m.DstGeoIP;
  if (geodata::GeodataMode()) {
    if (codes && Contains(*codes, country_)) return {true, adapter_};
    auto matcher = geodata::LoadGeoIPMatcher(country_);
    if (!matcher || !(*matcher)->Match(ip)) return {false, adapter_};
    // Only a hit is stored in this mode, because a miss says nothing about the other countries.
    // The list grows by one code for each country that matched, and a later rule for the same
    // country is answered from it.
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return {true, adapter_};
  }
  // One lookup per address and connection, whatever it found.
  if (!codes) codes = LookupCode(ip);
  return {Contains(*codes, country_), adapter_};
}

// Works without Metadata, so it neither resolves nor reuses a connection's stored codes; each call
// goes to the current data.
bool GEOIP::MatchIp(const IP& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLAN(ip);
  if (geodata::GeodataMode()) {
    auto matcher = geodata::LoadGeoIPMatcher(country_);
    return matcher && (*matcher)->Match(ip);
  }
  return Contains(LookupCode(ip), country_);
}

Result<component::geodata::router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return NewError("not geodata mode");
  auto matcher = geodata::LoadGeoIPMatcher(country_);
  if (!matcher) return Errorf("[GeoIP] %w", matcher.error());
  return *matcher;
}

int GEOIP::GetRecodeSize() const {
  // "lan" has no records and is answered before a matcher is asked for. In database mode
  // GetIPMatcher returns an error, so the count is 0 there as well.
  if (country_ == "lan") return 0;
  auto matcher = GetIPMatcher();
  return matcher ? (*matcher)->Count() : 0;
}

std::shared_ptr<constant::IpMatcher> GEOIP::DnsFallbackFilter() {
  // The filter shares ownership of the rule, so it can outlive other holders. shared_from_this
  // requires that a shared_ptr already owns this object, as NewGEOIP arranges.
  return std::make_shared<dnsFallbackFilter>(shared_from_this());
}

bool dnsFallbackFilter::MatchIp(const IP& ip) const {
  // Invalid and LAN addresses are ruled out first, which is why the "lan" case below can return
  // true: what is left is not LAN.
  if (!ip.IsValid() || IsLAN(ip)) return false;
  const std::string& country = g_->country();
  if (country == "lan") return true;
  if (geodata::GeodataMode()) {
    auto matcher = geodata::LoadGeoIPMatcher(country);
    // A matcher that fails to load gives false, the same answer as an address inside the country,
    // rather than true for every public address.
    if (!matcher) return false;
    return !(*matcher)->Match(ip);
  }
  return !Contains(GEOIP::LookupCode(ip), country);
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string country, std::string adapter, bool is_src, bool no_resolve) {
  // The constructor takes no_resolve before is_source, the reverse of this function's parameters.
  // Both are bool, so the compiler would not notice a swap. The code is lowered here because the
  // "lan" tests compare exact text.
  auto g = std::make_shared<GEOIP>(ToLower(country), std::move(adapter), no_resolve, is_src);
  if (g->country() == "lan") return g;
  if (auto r = geodata::InitGeoIP(); !r) {
    log::Errorln("can't initial GeoIP: %s", r.error().Message());
    return r.error();
  }
  if (geodata::GeodataMode()) {
    // Loading the matcher now makes an unknown country fail when the rule is made instead of
    // silently missing at match time.
    auto matcher = g->GetIPMatcher();
    if (!matcher) return matcher.error();
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", g->country(), g->Adapter(), (*matcher)->Count());
  }
  return g;
}

// ---- GEOSITE -----------------------------------------------------------------------------

constant::MatchResult GEOSITE::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {MatchDomain(m.RuleHost()), adapter_};
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  // A connection without a host name ends here, before a site list is loaded.
  if (domain.empty()) return false;
  auto matcher = geodata::LoadGeoSiteMatcher(country_);
  return matcher && (*matcher)->ApplyDomain(domain);
}

Result<component::geodata::router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  auto matcher = geodata::LoadGeoSiteMatcher(country_);
  if (!matcher) return Errorf("load GeoSite data error, %w", matcher.error());
  return *matcher;
}

int GEOSITE::GetRecodeSize() const {
  auto matcher = GetDomainMatcher();
  return matcher ? (*matcher)->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string country, std::string adapter) {
  if (auto r = geodata::InitGeoSite(); !r) {
    log::Errorln("can't initial GeoSite: %s", r.error().Message());
    return r.error();
  }
  auto g = std::make_shared<GEOSITE>(std::move(country), std::move(adapter));
  auto matcher = g->GetDomainMatcher();
  if (!matcher) return matcher.error();
  // Name and adapter are read back from the rule because the parameters were moved from above.
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", g->Payload(), g->Adapter(), (*matcher)->Count());
  return g;
}

// ---- ASN ---------------------------------------------------------------------------------

constant::MatchResult ASN::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) {
  if (!noResolveIP_ && !isSourceIP_ && h.ResolveIP) h.ResolveIP();
  const IP& ip = isSourceIP_ ? m.SrcIP : m.DstIP;
  if (!ip.IsValid()) return {false, adapter_};
  std::pair<std::string, std::string> found;
  // Without a reader the pair stays empty. The stored text is number, space, organisation, and it
  // is written on a miss too, replacing what an earlier ASN rule stored for the same side.
  if (auto reader = mmdb::ASNInstance()) found = reader->LookupASN(ip.Bytes());
  (isSourceIP_ ? m.SrcIPASN : m.DstIPASN) = found.first + " " + found.second;
  // Compared as text, so a payload of "AS13335" does not equal a looked-up "13335".
  return {found.first == asn_, adapter_};
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string asn, std::string adapter, bool is_src, bool no_resolve) {
  if (auto r = geodata::InitASN(); !r) {
    log::Errorln("can't initial ASN: %s", r.error().Message());
    return r.error();
  }
  // The two flags change places here as well: the constructor expects no_resolve first.
  return std::make_shared<ASN>(std::move(asn), std::move(adapter), no_resolve, is_src);
}

}  // namespace engine::rules::common
