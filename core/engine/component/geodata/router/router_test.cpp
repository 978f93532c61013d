/*
 * Checks decoding of the list files and the behaviour of the matchers built from them. Records
 * come from the geodatatest helpers: the decoding test encodes them to bytes and reads them back,
 * while the matcher tests hand them straight to the builders. Both domain builders run over one
 * shared table of cases where they must agree, and a separate test pins down where they differ, in
 * letter case and unknown record types. Failures are checked as returned errors, some by their
 * message text.
 */
#include "core/engine/component/geodata/router/router.h"

#include <gtest/gtest.h>

#include "core/engine/component/geodata/geodatatest/geodatatest.h"

namespace engine::component::geodata::router {
namespace {

using geodatatest::C;
using geodatatest::D;

TEST(Config, DecodesListsWithAttributesAndSkipsUnknownFields) {
  std::vector<GeoSite> sites = {
      {"cn", {D(DomainType::Domain, "example.cn", {"ads"}), D(DomainType::Full, "www.x.cn"), D(DomainType::Regex, "^a")}},
      {"us", {D(DomainType::Plain, "kw")}}};
  // A negative integer beside the boolean attribute shows that the sign survives the round trip
  // and that both kinds can sit on one record.
  sites[0].domain[0].attribute.push_back({"n", DomainAttribute::Typed::Int, false, -5});
  std::string bytes = geodatatest::EncodeGeoSiteList(sites);
  // The tag byte 0x78 is 15 * 8 + 0, where 0 is the varint wire type. The explicit length keeps
  // the string at exactly two bytes.
  bytes += std::string("\x78\x01", 2);  // field 15, varint: unknown, skipped
  auto l = DecodeGeoSiteList(Bytes(bytes));
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->entry.size(), 2u);
  EXPECT_EQ(l->entry[0].country_code, "cn");
  ASSERT_EQ(l->entry[0].domain.size(), 3u);
  EXPECT_EQ(l->entry[0].domain[0].type, DomainType::Domain);
  EXPECT_EQ(l->entry[0].domain[0].value, "example.cn");
  ASSERT_EQ(l->entry[0].domain[0].attribute.size(), 2u);
  EXPECT_EQ(l->entry[0].domain[0].attribute[0].key, "ads");
  EXPECT_TRUE(l->entry[0].domain[0].attribute[0].bool_value);
  EXPECT_EQ(l->entry[0].domain[0].attribute[1].int_value, -5);
  EXPECT_EQ(l->entry[1].domain[0].type, DomainType::Plain);

  std::string ip = geodatatest::EncodeGeoIPList({{"cn", {C("1.2.3.0/24"), C("2001:db8::/32")}, true}});
  auto g = DecodeGeoIPList(Bytes(ip));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->entry[0].cidr.size(), 2u);
  EXPECT_EQ(g->entry[0].cidr[0].ip, std::string("\x01\x02\x03\x00", 4));
  EXPECT_EQ(g->entry[0].cidr[0].prefix, 24u);
  EXPECT_EQ(g->entry[0].cidr[1].ip.size(), 16u);
  EXPECT_TRUE(g->entry[0].reverse_match);

  // A length that runs past the end, a group wire type and a cut varint are refused.
  for (std::string bad : {std::string("\x0a\x05\x0a\x01", 4), std::string("\x0b", 1), std::string("\x0a\xff", 2)}) {
    // In the first input 0x0a opens field 1 with a stated length of 5, but two bytes follow. In
    // the second, 0x0b is field 1 with wire type 3. In the third, 0xff has its continuation bit
    // set and nothing comes after it.
    EXPECT_FALSE(DecodeGeoSiteList(Bytes(bad)));
    EXPECT_FALSE(DecodeGeoIPList(Bytes(bad)));
  }
}

using Builder = Result<DomainMatcherPtr> (*)(const std::vector<Domain>&);

TEST(MatcherGroups, BothGroupsAgreeOnDomainAndFull) {
  std::vector<Domain> list = {D(DomainType::Domain, "example.com"), D(DomainType::Full, "exact.org"),
                              D(DomainType::Plain, "tracker"), D(DomainType::Regex, "^ad[0-9]+\\."),
                              D(DomainType::Domain, "example.com")};
  struct Case {
    const char* d;
    bool want;
  };
  const Case cases[] = {{"example.com", true},  {"a.b.example.com", true}, {"badexample.com", false},
                        {"exact.org", true},    {"www.exact.org", false},  {"my-tracker.net", true},
                        {"ad12.example", true}, {"xad12.example", false},  {"org", false}};
  for (Builder b : {&NewSuccinctMatcherGroup, &NewMphMatcherGroup}) {
    auto m = b(list);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->Count(), 5);  // duplicates count
    for (const auto& c : cases) EXPECT_EQ((*m)->ApplyDomain(c.d), c.want) << c.d;
    // The wrapper shares ownership of the matcher, so *m stays usable afterwards.
    auto n = NewNotDomainMatcherGroup(*m);
    EXPECT_EQ(n->Count(), 5);
    for (const auto& c : cases) EXPECT_EQ(n->ApplyDomain(c.d), !c.want) << c.d;
  }
}

TEST(MatcherGroups, CaseAndUnknownKinds) {
  std::vector<Domain> list = {D(DomainType::Domain, "Example.com"), D(DomainType::Plain, "kw")};
  auto mph = NewMphMatcherGroup(list);
  ASSERT_TRUE(mph);
  // Works because the group lowers "Example.com" when it is added and ApplyDomain lowers the
  // subject.
  EXPECT_TRUE((*mph)->ApplyDomain("WWW.EXAMPLE.COM"));
  EXPECT_TRUE((*mph)->ApplyDomain("KW.net"));
  auto succ = NewSuccinctMatcherGroup(list);
  ASSERT_TRUE(succ);
  EXPECT_FALSE((*succ)->ApplyDomain("KW.net"));  // keywords compare the subject unchanged
  EXPECT_TRUE((*succ)->ApplyDomain("kw.net"));

  // DomainType has int32_t as its underlying type, so 9 is a valid value of it even without a
  // name.
  std::vector<Domain> odd = {D(DomainType::Full, "a.com"), D(static_cast<DomainType>(9), "b.com")};
  auto s = NewSuccinctMatcherGroup(odd);
  ASSERT_TRUE(s);
  // The unknown record is skipped for matching yet still counted, whereas the perfect-hash builder
  // refuses the same list.
  EXPECT_EQ((*s)->Count(), 2);
  EXPECT_TRUE((*s)->ApplyDomain("a.com"));
  auto m = NewMphMatcherGroup(odd);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "unsupported domain type 9");

  // A pattern that does not compile fails the whole build in both groups.
  EXPECT_FALSE(NewSuccinctMatcherGroup({D(DomainType::Regex, "(bad")}));
  EXPECT_FALSE(NewMphMatcherGroup({D(DomainType::Regex, "(bad")}));
}

// With no records the domain set is never built, so this also covers the null check in
// ApplyDomain.
TEST(MatcherGroups, EmptyListMatchesNothingAndItsNegationEverything) {
  auto m = NewSuccinctMatcherGroup({});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Count(), 0);
  EXPECT_FALSE((*m)->ApplyDomain("example.com"));
  EXPECT_TRUE(NewNotDomainMatcherGroup(*m)->ApplyDomain("example.com"));
}

TEST(GeoIPMatcher, PrefixesAndRefusals) {
  // The /16 lies inside the /8 and still counts. The last prefix is IPv4-mapped, so its 120 bits
  // are 96 of mapping plus 24 of address.
  auto m = NewGeoIPMatcher({C("10.0.0.0/8"), C("10.1.0.0/16"), C("2001:db8::/32"), C("::ffff:1.2.3.0/120")});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Count(), 4);
  struct Case {
    const char* ip;
    bool want;
  };
  for (const auto& c : {Case{"10.200.1.1", true}, Case{"11.0.0.1", false}, Case{"2001:db8::1", true},
                        Case{"fe80::1%eth0", false}, Case{"::ffff:1.2.3.4", true}, Case{"1.2.3.4", false}}) {
    EXPECT_EQ((*m)->Match(IP::MustParse(c.ip)), c.want) << c.ip;
  }
  auto zoned = NewGeoIPMatcher({C("fe80::/10")});
  EXPECT_TRUE((*zoned)->Match(IP::MustParse("fe80::1%eth0")));
  EXPECT_FALSE(NewNotIpMatcherGroup(*zoned)->Match(IP::MustParse("fe80::1")));
  EXPECT_EQ(NewNotIpMatcherGroup(*zoned)->Count(), 1);

  // Five bytes are neither an IPv4 nor an IPv6 address, so the length check refuses them before an
  // IP is formed.
  auto five = NewGeoIPMatcher({CIDR{std::string(5, '\1'), 8}});
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().Message().starts_with("error when loading GeoIP: invalid IP: ")) << five.error().Message();
  // 33 passes the clamp unchanged and is refused when the prefix is added, since an IPv4 prefix
  // has at most 32 bits.
  auto wide = NewGeoIPMatcher({CIDR{std::string(4, '\1'), 33}});
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().Message().starts_with("error when loading GeoIP: ")) << wide.error().Message();
}

}  // namespace
}  // namespace engine::component::geodata::router
