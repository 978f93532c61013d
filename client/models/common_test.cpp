/*
 * Checks how the common models read JSON, write it back, and behave in small helpers such as name
 * selection, traffic formatting and delay ordering. A typical test parses a literal with J, passes
 * it to fromJson, looks at the accessors, then feeds toJson back in and expects an equal value.
 * Rejected input has to surface as JsonReadError. The tests share no state, and the log test
 * installs its own fake clock.
 */
#include "client/models/common.h"
#include "client/models/test_json.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "client/common/json_read.h"
#include "client/testing/fake_clock.h"

namespace zup::models {
namespace {

using common::JsonReadError;

using test::J;

TEST(Group, Reader) {
  Group g = Group::fromJson(J(R"({"type":"URLTest","name":"Auto","now":"A","icon":null,
    "all":[{"name":"A","type":"Shadowsocks"},{"name":"Sub","type":"Selector","now":"B"}]})"));
  EXPECT_EQ(g.type(), enums::GroupType::URLTest);
  EXPECT_EQ(g.hidden(), std::nullopt);  // none, not false
  EXPECT_EQ(g.icon(), "");
  ASSERT_EQ(g.all().size(), 2u);
  EXPECT_EQ(g.all()[1].now(), "B");
  EXPECT_EQ(Group::fromJson(g.toJson()), g);

  Group empty = Group::fromJson(J(R"({"type":"Selector","name":"S","hidden":false})"));
  EXPECT_TRUE(empty.all().empty());
  EXPECT_EQ(empty.hidden(), false);

  // In order: an unknown type name, no type, no name, a member that is a string instead of an
  // object, and a number where a boolean belongs.
  const char* bad[] = {R"({"type":"select","name":"S"})", R"({"name":"S"})", R"({"type":"Selector"})",
                       R"({"type":"Selector","name":"S","all":["A"]})", R"({"type":"Selector","name":"S","hidden":1})"};
  for (const char* b : bad) EXPECT_THROW(Group::fromJson(J(b)), JsonReadError) << b;
  // Member order matters for equality.
  Group reversed = g.copyWith({.all = ProxyList{g.all()[1], g.all()[0]}});
  EXPECT_NE(reversed, g);
}

TEST(Group, CurrentSelectedName) {
  // One row of the selection rule: the group's stored choice, the name proposed by the caller, and
  // the name expected to win.
  struct Case {
    enums::GroupType type;
    std::optional<std::string> now;
    const char* proposed;
    const char* want;
  };
  // URLTest and Fallback prefer a non-empty now and use the proposed name otherwise, so now "B"
  // with proposed "A" gives "B". Selector works the other way round: the same pair gives "A", and
  // now counts only when the proposed name is empty. With neither, the result is an empty string.
  const Case cases[] = {
      {enums::GroupType::URLTest, "", "A", "A"},         {enums::GroupType::URLTest, "B", "A", "B"},
      {enums::GroupType::Fallback, std::nullopt, "A", "A"}, {enums::GroupType::Selector, "B", "A", "A"},
      {enums::GroupType::Selector, "B", "", "B"},          {enums::GroupType::Selector, std::nullopt, "", ""},
      {enums::GroupType::LoadBalance, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    Group g({.type = c.type, .now = c.now, .name = "G"});
    EXPECT_EQ(g.getCurrentSelectedName(c.proposed), c.want) << enums::Text(c.type) << " " << c.proposed;
  }
  EXPECT_EQ(getGroup({}, "G"), nullptr);
}

TEST(Log, StampsTheTimeOfReading) {
  // Must be in place before the first read, because fromJson takes the time from the clock. The
  // 1999 dateTime in the input below is ignored for that reason.
  testing::ScopedFakeClock clock;  // 2024-01-02 03:04:05 local
  Log l = Log::fromJson(J(R"({"LogLevel":"warning","Payload":"[DNS] x","dateTime":"1999-01-01 00:00:00"})"));
  EXPECT_EQ(l.logLevel(), enums::LogLevel::warning);
  EXPECT_EQ(l.payload(), "[DNS] x");
  EXPECT_EQ(l.dateTime(), "2024-01-02 03:04:05");
  Log empty = Log::fromJson(J("{}"));
  EXPECT_EQ(empty.logLevel(), enums::LogLevel::info);
  EXPECT_EQ(empty.payload(), "");
  EXPECT_THROW(Log::fromJson(J(R"({"LogLevel":"fatal"})")), JsonReadError);
  EXPECT_EQ(Log::app("[APP] hi"), Log({.logLevel = enums::LogLevel::info, .payload = "[APP] hi",
                                       .dateTime = "2024-01-02 03:04:05"}));
  // Compares the dumped text, so key spelling, capitals and key order are all fixed here.
  EXPECT_EQ(l.toJson().dump(), R"({"LogLevel":"warning","Payload":"[DNS] x","dateTime":"2024-01-02 03:04:05"})");
}

TEST(Metadata, Reader) {
  Metadata m = Metadata::fromJson(J(R"({"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","sourcePort":"5000",
    "destinationPort":"443","host":"a.b","dnsMode":"fake-ip","uid":1000,"sourceGeoIP":null,
    "destinationGeoIP":["US"],"inboundName":"mixed","dscp":0})"));
  EXPECT_EQ(m.dnsMode(), enums::DnsMode::fakeIp);
  EXPECT_EQ(m.uid(), 1000);
  EXPECT_EQ(m.destinationGeoIP(), StringList{"US"});
  EXPECT_TRUE(m.sourceGeoIP().empty());
  EXPECT_EQ(Metadata::fromJson(m.toJson()), m);
  // The writer emits its full set of keys: 12 came in, 17 go out.
  EXPECT_EQ(m.toJson().size(), 17u);
  EXPECT_EQ(Metadata::fromJson(J("{}")).dnsMode(), std::nullopt);
  EXPECT_EQ(Metadata::fromJson(J("{}")).toJson()["dnsMode"], nullptr);
  EXPECT_THROW(Metadata::fromJson(J(R"({"sourcePort":443})")), JsonReadError);
  // The stored spelling is "fake-ip"; the C++ enumerator name is not accepted in its place.
  EXPECT_THROW(Metadata::fromJson(J(R"({"dnsMode":"fakeIp"})")), JsonReadError);
}

TEST(TrackerInfo, Reader) {
  const char* conn = R"({"id":"c1","metadata":{"network":"udp"},"upload":1.9,"start":"2024-05-01T12:00:00.5Z",
    "chains":["DIRECT"],"providerChains":[],"rule":"MATCH","rulePayload":""})";
  TrackerInfo t = TrackerInfo::fromJson(J(conn));
  // Fractional byte counts are cut, not rounded: 1.9 becomes 1.
  EXPECT_EQ(t.upload(), 1);
  EXPECT_EQ(t.download(), 0);
  EXPECT_EQ(t.downloadSpeed(), std::nullopt);
  EXPECT_EQ(t.metadata().network(), "udp");
  EXPECT_EQ(TrackerInfo::fromJson(t.toJson()), t);
  for (const char* key : {"chains", "id", "start", "metadata", "rule", "rulePayload"}) {
    // A fresh copy for each key, so that exactly one required key is missing at a time.
    Json j = J(conn);
    j.erase(key);
    EXPECT_THROW(TrackerInfo::fromJson(j), JsonReadError) << key;
  }
  Json bad_start = J(conn);
  bad_start["start"] = "soon";
  EXPECT_THROW(TrackerInfo::fromJson(bad_start), JsonReadError);
}

TEST(Traffic, TextsAndNumbers) {
  struct Case {
    Number bytes;
    const char* value;
    const char* unit;
  };
  // Units step by 1024. 1023.96 is still below the step and stays in B, though rounding shows it
  // as 1024. TB is the last unit, so 2^50 bytes print as 1024 TB.
  const Case cases[] = {
      {0, "0", "B"},           {1023, "1023", "B"},   {1023.96, "1024", "B"},
      {1024, "1", "KB"},       {1536, "1.5", "KB"},   {std::int64_t{1} << 20, "1", "MB"},
      {std::int64_t{5} << 30, "5", "GB"}, {std::int64_t{1} << 50, "1024", "TB"},
  };
  for (const auto& c : cases) {
    TrafficShow s = traffic(c.bytes);
    EXPECT_EQ(s.value(), c.value) << c.bytes.toDouble();
    EXPECT_EQ(s.unit(), c.unit) << c.bytes.toDouble();
  }
  EXPECT_EQ(TrafficShow({.value = "1.5", .unit = "MB"}).show(), "1.5MB");

  Traffic empty = Traffic::fromJson(J("{}"));
  EXPECT_EQ(empty.up(), Number(0));
  EXPECT_EQ(empty.speedText(), "\u2191 0B/s   \u2193 0B/s");
  Traffic t = Traffic::fromJson(J(R"({"up":1536,"down":0.5})"));
  EXPECT_EQ(t.speedText(), "\u2191 1.5KB/s   \u2193 0.5B/s");
  // Number remembers whether it was read as an integer, which lets the dump below give 1536 and
  // 0.5 in their original form.
  EXPECT_TRUE(t.up().isInteger());
  EXPECT_FALSE(t.down().isInteger());
  EXPECT_EQ(t.toJson().dump(), R"({"up":1536,"down":0.5})");
  EXPECT_EQ(t.speed(), Number(1536.5));
  EXPECT_THROW(Traffic::fromJson(J(R"({"up":"1"})")), JsonReadError);
}

TEST(Script, CreateAndLookUp) {
  Script s = Script::create("mine", "function main(c) { return c; }");
  EXPECT_EQ(s.id().size(), 36u);
  EXPECT_EQ(Script::fromJson(s.toJson()), s);
  std::vector<Script> list{s};
  // The lookup returns a pointer into the caller's list, not to a copy.
  EXPECT_EQ(getScript(list, s.id()), &list[0]);
  EXPECT_EQ(getScript(list, "other"), nullptr);
  EXPECT_EQ(getScript(list, std::nullopt), nullptr);
  EXPECT_THROW(Script::fromJson(J(R"({"id":"1","label":"x"})")), JsonReadError);
}

TEST(DelayState, Ordering) {
  std::vector<std::int64_t> delays{0, -1, 120, 35, -5, 0};
  std::vector<DelayState> states;
  for (auto d : delays) states.push_back(DelayState({.delay = d}));
  // Expected order is positive delays ascending, then zeros, then negatives ascending. Plain
  // numeric order would put -5 first; here 35 and 120 lead and -5, -1 close the list.
  std::stable_sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.compareTo(b) < 0; });
  std::vector<std::int64_t> got;
  for (const auto& s : states) got.push_back(s.delay());
  EXPECT_EQ(got, (std::vector<std::int64_t>{35, 120, 0, 0, -5, -1}));
}

TEST(IpInfo, Reader) {
  // The caller names the keys for address and country, so one reader serves differently shaped
  // replies.
  EXPECT_EQ(IpInfo::fromJson(J(R"({"query":"1.2.3.4","countryCode":"JP"})"), "query", "countryCode"),
            IpInfo({.ip = "1.2.3.4", .countryCode = "JP"}));
  EXPECT_EQ(IpInfo({.ip = "1.2.3.4", .countryCode = "JP"}).toString(), "IpInfo(ip: 1.2.3.4, countryCode: JP)");
  // Written out instead of EXPECT_THROW because the message text is checked too. ADD_FAILURE runs
  // only if the read wrongly succeeds.
  try {
    IpInfo::fromJson(J(R"({"ip":"1.2.3.4","cc":5})"), "ip", "cc");
    ADD_FAILURE() << "read a number as country";
  } catch (const JsonReadError& e) {
    EXPECT_STREQ(e.what(), "invalid json");
  }
}

// Function objects cannot be compared by content. A copy that keeps the validator stays equal,
// while a separately written lambda makes the field differ even with the same label and value.
TEST(Field, ValidatorComparesByIdentity) {
  Field::Validator unique = [](const std::string& text) -> std::optional<std::string> {
    return text == "taken" ? std::optional<std::string>("exists") : std::nullopt;
  };
  Field a({.label = "Name", .value = "", .validator = unique});
  EXPECT_EQ(a, a.copyWith({.value = ""}));
  EXPECT_NE(a, Field({.label = "Name", .value = "", .validator = [](const std::string&) {
                        return std::optional<std::string>();
                      }}));
  EXPECT_EQ(a.validator()("taken"), "exists");
}

}  // namespace
}  // namespace zup::models
