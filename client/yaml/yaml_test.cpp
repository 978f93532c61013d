/*
 * Checks the YAML writer from two sides: one test compares the exact text, the others encode a
 * value, load it with yaml-cpp and compare the JSON that comes back. FromYaml is the reading half
 * and tells quoted scalars from plain ones, so a text the writer left bare cannot pass as equal.
 * RoundTrip joins both halves for the read-back tests.
 */
#include "client/yaml/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "client/models/engine_settings.h"

namespace zup::yaml {
namespace {

using common::Json;

// What a YAML reader gives back, as JSON: quoted scalars are texts, plain ones resolved
// as the core schema does.
Json FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) out[kv.first.as<std::string>()] = FromYaml(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : n) out.push_back(FromYaml(item));
      return out;
    }
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp tags a quoted or literal-block scalar "!" and a plain one "?", so this check must
      // come first: the text "123" returns here as a text, while a bare 123 goes on to the number
      // parsing.
      if (n.Tag() == "!") return s;
      if (s == "true") return true;
      if (s == "false") return false;
      if (s == "null" || s == "~") return nullptr;
      // A number counts only when the whole scalar was used: for 1.5, stoll stops after one
      // character and stod then takes all three. Text without a leading number throws and ends at
      // the marker below.
      try {
        std::size_t used = 0;
        long long i = std::stoll(s, &used);
        if (used == s.size()) return i;
        double d = std::stod(s, &used);
        if (used == s.size()) return d;
      } catch (const std::exception&) {
      }
      return "PLAIN:" + s;  // a plain text would have been a fault of the writer
    }
    default:
      return "UNDEFINED";
  }
}

Json RoundTrip(const Json& value) { return FromYaml(YAML::Load(yaml().encode(value))); }

TEST(YamlEncode, ExactLayout) {
  Json v = Json::parse(R"({
    "mixed-port": 7890, "allow-lan": false, "mode": "rule", "ratio": 1.5, "global-ua": null,
    "empty-map": {}, "empty-list": [], "text": "",
    "tun": {"enable": true, "dns-hijack": ["any:53"]},
    "proxies": [{"name": "a", "port": 443}, ["x", "y"]],
    "script": "line1\nline2\n", "tail": "line1\nline2"})");
  // In the list within a list, the inner list's first dash follows the outer one on the same line.
  // The tail value has no final line break; the "|-" header makes a reader strip the one written
  // here.
  EXPECT_EQ(yaml().encode(v),
            "mixed-port: 7890\n"
            "allow-lan: false\n"
            "mode: \"rule\"\n"
            "ratio: 1.5\n"
            "global-ua: null\n"
            "empty-map: {}\n"
            "empty-list: []\n"
            "text: \"\"\n"
            "tun:\n"
            "  enable: true\n"
            "  dns-hijack:\n"
            "    - \"any:53\"\n"
            "proxies:\n"
            "  - name: \"a\"\n"
            "    port: 443\n"
            "  - - \"x\"\n"
            "    - \"y\"\n"
            "script: |\n"
            "  line1\n"
            "  line2\n"
            "tail: |-\n"
            "  line1\n"
            "  line2\n");
  EXPECT_EQ(yaml().encode(Json::object()), "{}\n");
}

// The values are picked so that a missing quote or a lossy block shows: 9007199254740993 is 2^53 +
// 1 and would be rounded as a double, and a reader would normalise a carriage return in a literal
// block.
TEST(YamlEncode, ReadBackGivesSameValuesAndKeyOrder) {
  Json v = Json::parse(R"({
    "zeta": "123", "alpha": "true", "mid": "null", "yes": "no", "0x1F": "1e3",
    "quote\"back\\slash": "tab\there \"q\" \\",
    "*.lan": "fake-ip-filter key", "+.google.com": "8.8.8.8", "geosite:cn": "https://doh.pub/dns-query",
    "key: with colon": "a # not a comment", "": "empty key", "123": 123, "true": true,
    "- dash": ["- item", "[flow]", "{brace}", "&anchor", "*alias", "!tag", "%dir", "@at", "`tick`"],
    "float": -0.25, "big": 9007199254740993, "neg": -7,
    "nested": {"list": [{"a": {"b": [1, "2", null]}}, [], {}], "multi": ["one\ntwo\n", "x\n\ny"]},
    "unicode": "日本語 ✓", "control": "bell\u0007", "cr": "a\r\nb\r\n",
    "trailing": "two breaks\n\n", "lead": "  indented\nnext", "only break": "\n", "blank lead": "\n\nafter\n"
  })");
  Json back = RoundTrip(v);
  EXPECT_EQ(back, v) << yaml().encode(v);
  // Key order is kept, not sorted.
  std::vector<std::string> keys;
  for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "zeta");
  EXPECT_EQ(keys[1], "alpha");
  EXPECT_EQ(keys[2], "mid");
}

TEST(YamlEncode, TopLevelListsAndScalars) {
  for (const char* text : {R"([1, "a", [2], {"k": "v"}])", R"("just text")", "42", "null", "[]"}) {
    Json v = Json::parse(text);
    EXPECT_EQ(RoundTrip(v), v) << text << "\n" << yaml().encode(v);
  }
}

TEST(YamlEncode, EngineSettingsReadBack) {
  models::OrvexConfig settings = models::OrvexConfig().copyWith(
      {.rule = models::StringList{"DOMAIN,panel.example,DIRECT", "MATCH,Proxy"},
       .globalUa = "Zup/v1.0.0+1 Platform/windows",
       .hosts = models::OrderedStringMap{{"*.lan", "10.0.0.1"}, {"router", "192.168.1.1"}}});
  Json json = settings.toJson();
  Json back = RoundTrip(json);
  EXPECT_EQ(back, json) << yaml().encode(json);
  // Beyond equal JSON, the typed record rebuilt from the text must equal the one that was written.
  EXPECT_EQ(models::OrvexConfig::fromJson(back), settings);
}

}  // namespace
}  // namespace zup::yaml
