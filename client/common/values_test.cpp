/*
 * Checks the value helpers, a record built from a field macro, and the JSON readers. The tests
 * share no state; the record test goes through Sample, whose fields cover plain, optional, list,
 * free JSON and enum types. Several checks pin down things that must move together, such as
 * equality with hash, or the kind of a number with its text.
 */
#include "client/common/values.h"

#include <gtest/gtest.h>

#include "client/common/json_read.h"
#include "client/common/record.h"
#include "client/enum/enums.h"

namespace zup::common {
namespace {

class Sample {
// Each F entry gives a type, a name and, for mode, a default value; toString is expected to print
// the fields in this order.
#define ZUP_FIELDS(F)                        \
  F(std::string, name)                       \
  F(std::optional<std::int64_t>, count)      \
  F(std::vector<std::string>, tags)          \
  F(AnyJson, data)                           \
  F(enums::Mode, mode, enums::Mode::global)
  ZUP_RECORD(Sample, ZUP_FIELDS)
#undef ZUP_FIELDS
};

TEST(Values, JsonDeepEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},  // key order does not matter
      {R"([1,2])", R"([2,1])", false},                         // list order does
      {R"(1)", R"(1.0)", true},                                // numbers by value
      {R"(18446744073709551615)", R"(-1)", false},
      {R"({"a":{"x":null}})", R"({"a":{"x":null}})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"("1")", R"(1)", false},
  };
  for (const auto& c : cases) {
    Json a = Json::parse(c.a), b = Json::parse(c.b);
    EXPECT_EQ(JsonDeepEquals(a, b), c.equal) << c.a << " vs " << c.b;
    // Equal pairs must share a hash; unequal values may collide, so nothing is asserted for them.
    if (c.equal) {
      EXPECT_EQ(JsonDeepHash(a), JsonDeepHash(b)) << c.a;
    }
  }
}

TEST(Values, RecordEqualityCopyAndText) {
  Sample a({.name = "x", .tags = {"t1", "t2"}, .data = Json::parse(R"({"k":1,"j":[true]})")});
  // The JSON differs from that of a in key order and in 1.0 for 1, yet both records must be equal
  // and hash alike.
  Sample b({.name = "x", .tags = {"t1", "t2"}, .data = Json::parse(R"({"j":[true],"k":1.0})")});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_EQ(a.mode(), enums::Mode::global);

  // Fields left out of copyWith keep their values, so only count changes here.
  Sample c = a.copyWith({.count = std::optional<std::int64_t>(3)});
  EXPECT_NE(a, c);
  EXPECT_EQ(c.count(), 3);
  EXPECT_EQ(c.name(), "x");
  // Setting an optional field back to none goes through an engaged empty optional.
  EXPECT_EQ(c.copyWith({.count = std::optional<std::int64_t>()}), a);
  EXPECT_EQ(a.toString(), "Sample(name: x, count: null, tags: [t1, t2], data: {k: 1, j: [true]}, mode: Mode.global)");
  EXPECT_NE(a, a.copyWith({.tags = std::vector<std::string>{"t2", "t1"}}));
}

TEST(Values, CallbacksCompareByIdentity) {
  Callback<int(int)> f = [](int x) { return x + 1; };
  // Same body as f but wrapped separately, so it holds its own function object and must compare
  // unequal.
  Callback<int(int)> g = [](int x) { return x + 1; };
  Callback<int(int)> copy = f;
  EXPECT_EQ(f(1), 2);
  EXPECT_EQ(f, copy);
  EXPECT_NE(f, g);
  EXPECT_EQ(Callback<int(int)>(), Callback<int(int)>());
}

TEST(Values, NumbersKeepIntegerAndReal) {
  EXPECT_TRUE((Number(1) + Number(2)).isInteger());
  EXPECT_FALSE((Number(1) + Number(0.5)).isInteger());
  EXPECT_EQ(Number(2), Number(2.0));
  EXPECT_EQ(Number(3).toJson().dump(), "3");
  EXPECT_EQ(Number(3.0).toJson().dump(), "3.0");
  std::string text;
  AppendText(text, Number(1.5));
  EXPECT_EQ(text, "1.5");
  EXPECT_EQ(DoubleText(2.0), "2.0");
}

TEST(JsonRead, TolerancesAndFailures) {
  Json obj = Json::parse(R"({"s":"a","n":1.9,"neg":-2.7,"nul":null,"b":true,"list":["x"],"bad":5})");
  EXPECT_EQ(json::RequiredString(obj, "s"), "a");
  EXPECT_EQ(json::StringOr(obj, "nul", "d"), "d");
  EXPECT_EQ(json::StringOr(obj, "absent", "d"), "d");
  EXPECT_EQ(json::IntegerOr(obj, "n", 0), 1);
  // Reals are cut toward zero: 1.9 gives 1 and -2.7 gives -2, where rounding down would give -3.
  EXPECT_EQ(json::IntegerOr(obj, "neg", 0), -2);
  EXPECT_EQ(json::OptionalInteger(obj, "nul"), std::nullopt);
  EXPECT_TRUE(json::BoolOr(obj, "b", false));
  EXPECT_EQ(json::StringListOr(obj, "list", {}), std::vector<std::string>{"x"});

  // Runs f and returns the kind of the JsonReadError it throws, or -1 if it throws nothing; other
  // exception types pass through and fail the test.
  auto kind = [](auto&& f) {
    try {
      f();
    } catch (const JsonReadError& e) {
      return static_cast<int>(e.kind());
    }
    return -1;
  };
  const int type = static_cast<int>(JsonReadError::Kind::type);
  EXPECT_EQ(kind([&] { json::RequiredString(obj, "absent"); }), type);
  EXPECT_EQ(kind([&] { json::RequiredString(obj, "nul"); }), type);
  EXPECT_EQ(kind([&] { json::OptionalString(obj, "bad"); }), type);  // wrong type even when optional
  EXPECT_EQ(kind([&] { json::IntegerOr(obj, "s", 0); }), type);
  // The value is a string, so its type fits, but the text is not accepted for the enum: that is
  // kind argument, not type.
  EXPECT_EQ(kind([&] { json::RequiredEnum<enums::Mode>(Json::parse(R"({"m":"Rule"})"), "m"); }),
            static_cast<int>(JsonReadError::Kind::argument));
  EXPECT_EQ(kind([&] { json::Parse("{"); }), static_cast<int>(JsonReadError::Kind::format));
}

}  // namespace
}  // namespace zup::common
