/*
 * Runs YAML snippets through the decoder and compares the filled record or the exact error text.
 * Doc turns a snippet into a Value, Decoder looks up the target's table through the
 * StructureFields overload beside each record, and DecodeRec wraps both steps around a fresh Rec.
 * The tables carry the tag key "proxy", so settings built by hand here must use that tag too, or
 * the field tags are ignored and declared names become required. Error texts are compared whole,
 * so changing the wording or the order of messages in the decoder breaks cases here.
 */
#include "core/engine/common/structure/structure.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/yaml.h"

namespace engine::common::structure::structure_test {

// Enable has no omitempty, so a nested input that gives only url fails with "'check' has unset
// fields: enable".
struct Inner {
  bool Enable = false;
  std::string URL;
};
const Table<Inner>& StructureFields(const Inner*) {
  static const Table<Inner> t{"structure_test.Inner", "proxy", {F("enable", &Inner::Enable), F("url,omitempty", &Inner::URL)}};
  return t;
}

// Both keys are optional because the record is flattened into Rec: a required key here would be
// reported as unset for every Rec input that lacks it.
struct Basic {
  bool TFO = false;
  std::string Interface;
};
// Must be visible where Rec's table is built. HasTable<Basic> decides there whether the embedded
// field gets a nested field list, and without one the squash is refused.
const Table<Basic>& StructureFields(const Basic*) {
  static const Table<Basic> t{"structure_test.Basic", "proxy",
                              {F("tfo,omitempty", &Basic::TFO), F("interface-name,omitempty", &Basic::Interface)}};
  return t;
}

// A prefix-like type read through its text hook.
struct Word {
  // TypeNameOf falls back to this constant since the type has no table; it is the name shown in
  // "cannot parse 'w' as structure_test.Word: not a word".
  static constexpr std::string_view kTypeName = "structure_test.Word";
  std::string text;
  // Receives numbers as text as well under weak typing: the input 7 arrives as "7" and fails on
  // its first letter. A list yields no text, so the hook is not called and the error is the
  // unconvertible one.
  Result<void> UnmarshalText(std::string_view s) {
    // The empty test has to come first, as s[0] on an empty view is undefined. On failure the old
    // text stays.
    if (s.empty() || s[0] != 'w') return NewError("not a word");
    text = std::string(s);
    return Ok();
  }
};

// Holds fields that lead to different branches of DecodeAny. Only "name" is required, which is why
// the inputs that should decode carry "name: a".
struct Rec {
  Basic basic;
  std::string Name;
  int Port = 0;
  uint16_t Port16 = 0;
  int8_t Small = 0;
  uint32_t U32 = 0;
  int64_t Big = 0;
  double Real = 0;
  float Real32 = 0;
  bool Flag = false;
  std::string Text;
  std::vector<std::string> List;
  std::vector<int> Ints;
  std::vector<uint8_t> Bytes;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::vector<std::string>> Multi;
  // A null input returns before the optional is created, so it stays absent. A non-null value
  // creates it before decoding, so a failed decode can leave it engaged.
  std::optional<Inner> Check;
  std::optional<std::string> MaybeText;
  Value Any;
  Word W;
  // Starts non-empty so that a write through the "-" tag would show. Input keys "-" and "Ignored"
  // are not consumed by this field and end up in Rest.
  std::string Ignored = "kept";
  Map Rest;
};
// Table order sets the order of the messages in a joined error, except that the embedded record's
// fields are queued and decoded after the others, although it is listed first.
const Table<Rec>& StructureFields(const Rec*) {
  static const Table<Rec> t{"structure_test.Rec", "proxy",
                            {
                                Embedded(&Rec::basic, "BasicOption"),
                                F("name", &Rec::Name),
                                F("port,omitempty", &Rec::Port),
                                F("port16,omitempty", &Rec::Port16),
                                F("small,omitempty", &Rec::Small),
                                F("u32,omitempty", &Rec::U32),
                                F("big,omitempty", &Rec::Big),
                                F("real,omitempty", &Rec::Real),
                                F("real32,omitempty", &Rec::Real32),
                                F("flag,omitempty", &Rec::Flag),
                                F("text,omitempty", &Rec::Text),
                                F("list,omitempty", &Rec::List),
                                F("ints,omitempty", &Rec::Ints),
                                F("bytes,omitempty", &Rec::Bytes),
                                F("headers,omitempty", &Rec::Headers),
                                F("multi,omitempty", &Rec::Multi),
                                F("check,omitempty", &Rec::Check),
                                F("maybe,omitempty", &Rec::MaybeText),
                                F("any,omitempty", &Rec::Any),
                                F("w,omitempty", &Rec::W),
                                F("-", &Rec::Ignored),
                                F(",remain", &Rec::Rest, "Rest"),
                            }};
  return t;
}

// Uses EXPECT because ASSERT needs a function returning void. A snippet that fails to load marks
// the test failed and yields an empty Value instead of dereferencing the missing result.
Value Doc(const std::string& yaml) {
  auto v = LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml << ": " << v.error().Message();
  return v ? *v : Value();
}

// Each call starts from a default Rec, so nothing carries over between cases, and a partly filled
// record is dropped when decoding fails.
Result<Rec> DecodeRec(const std::string& yaml, const DecoderSettings& s = ProxySettings()) {
  Rec r;
  if (auto e = Decoder(s).Decode(Doc(yaml), &r); !e) return e.error();
  return r;
}

TEST(StructureDecoder, Conversions) {
  struct Case {
    std::string yaml;
    std::function<bool(const Rec&)> check;
    // Also decides whether check is called, so check may be null only when this is set.
    std::string err;  // empty: decodes
  };
  // Integers wrap within the field's width: 200 into 8 signed bits is 200 - 256 = -56, while -129
  // and 300 fit no 8-bit pattern. Text is parsed strictly by the field's type, so '-1' is refused
  // for port16 though the number -1 gives 65535. Reals are cut toward zero, -2.9 to -2. Messages
  // are joined by a bare comma, with unset fields last. A null value still counts as a present
  // key.
  const Case cases[] = {
      {"{name: a, port: '0x1F'}", [](const Rec& r) { return r.Port == 31; }, ""},
      {"{name: a, port: '1_000'}", [](const Rec& r) { return r.Port == 1000; }, ""},
      {"{name: a, port: 2.9}", [](const Rec& r) { return r.Port == 2; }, ""},
      {"{name: a, port: -2.9}", [](const Rec& r) { return r.Port == -2; }, ""},
      {"{name: a, port16: -1}", [](const Rec& r) { return r.Port16 == 65535; }, ""},
      {"{name: a, port16: 65535}", [](const Rec& r) { return r.Port16 == 65535; }, ""},
      {"{name: a, small: 200}", [](const Rec& r) { return r.Small == -56; }, ""},  // a bit pattern of 8 bits
      {"{name: a, u32: 4294967295}", [](const Rec& r) { return r.U32 == 4294967295u; }, ""},
      {"{name: a, big: 18446744073709551615}", [](const Rec& r) { return r.Big == -1; }, ""},
      {"{name: a, port16: '0o17'}", [](const Rec& r) { return r.Port16 == 15; }, ""},
      {"{name: a, port: true}", nullptr, "'port' expected type 'int', got unconvertible type 'bool'"},
      {"{name: a, small: '300'}", nullptr,
       "cannot parse 'small' as int: strconv.ParseInt: parsing \"300\": value out of range"},
      {"{name: a, port: abc}", nullptr, "cannot parse 'port' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"{name: a, port16: '-1'}", nullptr,
       "cannot parse 'port16' as int: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"{name: a, port: '1__0'}", nullptr,
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      // An integer too wide for every bit pattern of the field is refused, not wrapped.
      {"{name: a, port16: 70000}", nullptr, "cannot parse 'port16' as int: value out of range"},
      {"{name: a, small: -129}", nullptr, "cannot parse 'small' as int: value out of range"},
      {"{name: a, port: 1e12}", nullptr, "cannot parse 'port' as int: value out of range"},
      {"{name: a, real: 3}", [](const Rec& r) { return r.Real == 3.0; }, ""},
      {"{name: a, real: '2.5'}", [](const Rec& r) { return r.Real == 2.5; }, ""},
      {"{name: a, real32: 0.5}", [](const Rec& r) { return r.Real32 == 0.5f; }, ""},
      {"{name: a, real: x}", nullptr, "cannot parse 'real' as int: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"{name: a, flag: 1}", [](const Rec& r) { return r.Flag; }, ""},
      {"{name: a, flag: 0}", [](const Rec& r) { return !r.Flag; }, ""},
      {"{name: a, flag: 'true'}", nullptr, "'flag' expected type 'bool', got unconvertible type 'string'"},
      {"{name: a, text: 80}", [](const Rec& r) { return r.Text == "80"; }, ""},
      {"{name: a, text: 1.5}", [](const Rec& r) { return r.Text == "1.5E+00"; }, ""},
      {"{name: a, text: 100.0}", [](const Rec& r) { return r.Text == "1E+02"; }, ""},
      {"{name: a, text: true}", nullptr, "'text' expected type 'string', got unconvertible type 'bool'"},
      {"{name: a, text: [x]}", nullptr, "'text' expected type 'string', got unconvertible type '[]interface {}'"},
      {"{name: a, list: [x, 1, ~]}", [](const Rec& r) { return r.List == std::vector<std::string>{"x", "1", ""}; }, ""},
      {"{name: a, list: x}", nullptr, "'list' is not a slice"},
      {"{name: a, ints: [1, x]}", nullptr, "cannot parse 'ints[1]' as int: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"{name: a, bytes: aGk=}", [](const Rec& r) { return r.Bytes == std::vector<uint8_t>{'h', 'i'}; }, ""},
      {"{name: a, bytes: [1, 2]}", [](const Rec& r) { return r.Bytes == std::vector<uint8_t>{1, 2}; }, ""},
      {"{name: a, bytes: 'a*=='}", nullptr, "try decode 'bytes' by base64 error: illegal base64 data at input byte 1"},
      {"{name: a, headers: {A: x, B: 2}}",
       [](const Rec& r) { return r.Headers == std::map<std::string, std::string>{{"A", "x"}, {"B", "2"}}; }, ""},
      {"{name: a, headers: {A: x, B: , C: [y]}}", nullptr,
       "filed headers[B] invalid,'headers[C]' expected type 'string', got unconvertible type '[]interface {}'"},
      {"{name: a, headers: [x]}", nullptr, "'headers' expected a map, got 'slice'"},
      {"{name: a, multi: {A: [x, y]}}", [](const Rec& r) { return r.Multi.at("A").size() == 2; }, ""},
      {"{name: a, check: {enable: true}}", [](const Rec& r) { return r.Check && r.Check->Enable; }, ""},
      {"{name: a, check: 1}", nullptr, "'check' expected a map, got 'int'"},
      {"{name: a, maybe: x}", [](const Rec& r) { return r.MaybeText == "x"; }, ""},
      {"{name: a, maybe: ~}", [](const Rec& r) { return !r.MaybeText; }, ""},
      {"{name: a, any: {k: [1]}}", [](const Rec& r) { return r.Any == Value(Map{{"k", List{1}}}); }, ""},
      {"{name: a, w: wide}", [](const Rec& r) { return r.W.text == "wide"; }, ""},
      {"{name: a, w: 7}", nullptr, "cannot parse 'w' as structure_test.Word: not a word"},
      {"{name: a, w: [x]}", nullptr, "'w' expected type 'structure_test.Word', got unconvertible type '[]interface {}'"},
      {"{name: a, '-': x, Ignored: y}", [](const Rec& r) { return r.Ignored == "kept"; }, ""},
      {"{name: a, tfo: true, interface-name: eth0}",
       [](const Rec& r) { return r.basic.TFO && r.basic.Interface == "eth0"; }, ""},
      {"{name: a, extra: 1, more: x}",
       [](const Rec& r) { return r.Rest == Map{{"extra", 1}, {"more", "x"}}; }, ""},
      {"{name: a, port: ~, text:}", [](const Rec& r) { return r.Port == 0 && r.Text.empty(); }, ""},
      {"{port: 1}", nullptr, "'' has unset fields: name"},
      {"{name: a, port: x, flag: y}", nullptr,
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"x\": invalid syntax,"
       "'flag' expected type 'bool', got unconvertible type 'string'"},
      {"{port: x, flag: y}", nullptr,
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"x\": invalid syntax,"
       "'flag' expected type 'bool', got unconvertible type 'string','' has unset fields: name"},
      {"{name: a, check: {url: u}}", nullptr, "'check' has unset fields: enable"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRec(c.yaml);
    if (c.err.empty()) {
      // ASSERT leaves the whole test here, which keeps the next line from dereferencing a failed
      // result.
      ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
      EXPECT_TRUE(c.check(*r)) << c.yaml;
    } else {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().Message(), c.err) << c.yaml;
    }
  }
}

TEST(StructureDecoder, NullListElements) {
  Rec r;
  // Tag, weak typing, rewriter and YAML rules, in that order. Decoder keeps only a pointer to the
  // settings, so they must outlive it.
  const DecoderSettings strict{"proxy", false, nullptr, false};
  // The list is built aside and moved in only at the end, so this failure leaves r.List as it was.
  // Null elements that are themselves lists or maps would pass even here.
  auto e = Decoder(strict).Decode(Doc("{name: a, list: [x, ~]}"), &r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "'list[1]' can not be null");
  auto weak = DecodeRec("{name: a, ints: [1, ~, 3]}");
  ASSERT_TRUE(weak);
  // A null element keeps its slot with a zero value, so later elements do not shift.
  EXPECT_EQ(weak->Ints, (std::vector<int>{1, 0, 3}));
  // Without weak typing only the exact kinds convert.
  auto text = Decoder(strict).Decode(Doc("{name: a, port: '1'}"), &r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "'port' expected type 'int', got unconvertible type 'string'");
}

TEST(StructureDecoder, KeyMatching) {
  struct Case {
    const DecoderSettings* settings;
    std::string yaml;
    // Whether the value reached interface-name. An unmatched key is no error, since that field is
    // optional and Rest takes unknown keys, so success alone proves nothing.
    bool filled;
  };
  // Without a rewriter case may still differ, but "_" and "-" stay distinct.
  const DecoderSettings provider{"proxy", true, nullptr, false};  // same tags, no rewriter
  const Case cases[] = {
      {&ProxySettings(), "{name: a, interface_name: x}", true},
      {&ProxySettings(), "{name: a, INTERFACE-NAME: x}", true},
      {&ProxySettings(), "{name: a, Interface_Name: x}", true},
      {&provider, "{name: a, Interface-Name: x}", true},
      {&provider, "{name: a, interface_name: x}", false},
      {&ProxySettings(), "{name: a, ınterface-name: x}", false},  // dotless i does not fold to i
  };
  for (const auto& c : cases) {
    auto r = DecodeRec(c.yaml, *c.settings);
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
    EXPECT_EQ(r->basic.Interface == "x", c.filled) << c.yaml;
  }
  // The missing key is named after the rewriter.
  auto r = DecodeRec("{port: 1}", ProxySettings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "'' has unset fields: name");
  EXPECT_TRUE(internal::EqualFold("K", "\u212a"));  // Kelvin sign
  // Simple folding maps one code point to one: the long s becomes a single s, giving six letters
  // against seven.
  EXPECT_TRUE(internal::EqualFold("stra\u017fe", "STRASSE") == false);
  EXPECT_TRUE(internal::EqualFold("\u017f", "S"));
  EXPECT_TRUE(internal::EqualFold("\u00c9t\u00c9", "\u00e9T\u00e9"));
}

TEST(StructureDecoder, TargetMustBeAPointer) {
  Rec r;
  // Passing the record itself compiles on purpose: the pointer check picks a branch that returns
  // an error at run time and leaves r untouched.
  auto e = Decoder(ProxySettings()).Decode(Doc("{name: a}"), r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "decode must recive a ptr struct");
  // A typed null reaches the run-time null check; a bare nullptr is not a pointer type and would
  // take the other branch.
  Rec* none = nullptr;
  EXPECT_EQ(Decoder(ProxySettings()).Decode(Doc("{name: a}"), none).error().Message(), "decode must recive a ptr struct");
  auto notMap = Decoder(ProxySettings()).Decode(Doc("[1]"), &r);
  ASSERT_FALSE(notMap);
  // The path is empty at the root, hence the empty quotes.
  EXPECT_EQ(notMap.error().Message(), "'' expected a map, got 'slice'");
}

TEST(StructureDecoder, MapsMergeIntoWhatTheFieldHolds) {
  Rec r;
  // One key absent from the input and one that it overwrites, to tell merging from replacing.
  r.Headers = {{"Keep", "1"}, {"A", "old"}};
  ASSERT_TRUE(Decoder(ProxySettings()).Decode(Doc("{name: a, headers: {A: new}}"), &r));
  EXPECT_EQ(r.Headers, (std::map<std::string, std::string>{{"Keep", "1"}, {"A", "new"}}));
  r.List = {"a", "b"};
  ASSERT_TRUE(Decoder(ProxySettings()).Decode(Doc("{name: a, list: [c]}"), &r));
  EXPECT_EQ(r.List, std::vector<std::string>{"c"});  // lists replace
}

struct BadSquash {
  int N = 0;
};
const Table<BadSquash>& StructureFields(const BadSquash*) {
  // The name is given apart from the tag because the squash message prints the declared name, "N",
  // not the key "n".
  static const Table<BadSquash> t{"structure_test.BadSquash", "proxy", {F("n,squash", &BadSquash::N, "N")}};
  return t;
}

// An int has no nested fields to flatten. The field is dropped after its message is noted, so the
// key n is not also reported as unset.
TEST(StructureDecoder, SquashOfANonRecord) {
  BadSquash b;
  auto e = Decoder(ProxySettings()).Decode(Doc("{n: 1}"), &b);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "N: unsupported type for squash: int");
}

}  // namespace engine::common::structure::structure_test
