/*
 * Tests the atomic wrappers through their plain operations, their JSON and YAML forms, and under
 * concurrent use. The decoding tests first put a known value in place, feed input that must be
 * refused, and then check that the value is still there. The threaded tests look for lost
 * additions and for values seen half replaced.
 */
#include "core/engine/common/atomic/atomic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace engine::common::atomic {
namespace {

TEST(Bool, OperationsAndForms) {
  Bool b;
  EXPECT_FALSE(b.Load());
  // Swap returns the old false and leaves true. The first CompareAndSwap turns that back to false,
  // so the second, still expecting true, must fail.
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.CompareAndSwap(true, false));
  EXPECT_FALSE(b.CompareAndSwap(true, false));
  EXPECT_EQ(b.String(), "false");
  b.Store(true);
  EXPECT_EQ(b.String(), "true");
  EXPECT_EQ(*b.MarshalJSON(), "true");
  EXPECT_EQ(nlohmann::json(b).dump(), "true");
  EXPECT_TRUE(b.UnmarshalJSON(" false ").has_value());
  EXPECT_FALSE(b.Load());
  // Covers empty text, a cut-off word, two wrong types and two values in one text.
  const char* bad[] = {"", "tru", "1", "\"true\"", "true false"};
  for (const char* s : bad) {
    // Set again for each input, so that a decode which wrongly stored false would show.
    b.Store(true);
    EXPECT_FALSE(b.UnmarshalJSON(s).has_value()) << s;
    EXPECT_TRUE(b.Load()) << s;
  }
  EXPECT_FALSE(b.UnmarshalYAML([](bool&) -> Result<void> { return NewError("yaml: bad"); }).has_value());
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.UnmarshalYAML([](bool& v) -> Result<void> { return v = false, Ok(); }).has_value());
  EXPECT_FALSE(*b.MarshalYAML());
}

TEST(Int64, OperationsAndForms) {
  Int64 v = NewInt64(-5);
  EXPECT_EQ(v.String(), "-5");
  EXPECT_EQ(*v.MarshalJSON(), "-5");
  // Add returns the new value, -5 + 7 = 2, and Swap then returns that same 2 as the old one.
  EXPECT_EQ(v.Add(7), 2);
  EXPECT_EQ(v.Swap(10), 2);
  EXPECT_TRUE(v.CompareAndSwap(10, 11));
  struct Tracker {
    Int64 upload;
  };
  Tracker t{NewInt64(42)};
  // The field goes through to_json, so it appears as a bare number and not as an object.
  nlohmann::json j = {{"upload", t.upload}};
  EXPECT_EQ(j.dump(), R"({"upload":42})");
  EXPECT_TRUE(v.UnmarshalJSON("9223372036854775807").has_value());
  EXPECT_EQ(v.Load(), INT64_MAX);
  // The first entry is INT64_MAX + 1, which parses as an unsigned integer and is stopped by the
  // range check; the others fail on type or syntax.
  const char* bad[] = {"9223372036854775808", "1.5", "\"3\"", "{", "null"};
  for (const char* s : bad) {
    EXPECT_FALSE(v.UnmarshalJSON(s).has_value()) << s;
    EXPECT_EQ(v.Load(), INT64_MAX) << s;
  }
}

TEST(Int64, ConcurrentAdds) {
  Int64 v;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; k++) v.Add(1);
    });
  }
  for (auto& t : ts) t.join();
  // Four threads of 10000 additions each; an increment that was not atomic could lose some and end
  // lower.
  EXPECT_EQ(v.Load(), 40000);
}

// Load gives an empty string both for a value never stored and for a stored empty one. The flag
// from LoadOk tells them apart.
TEST(TypedValue, NeverStoredAndStoredEmpty) {
  TypedValue<std::string> never;
  EXPECT_EQ(never.Load(), "");
  EXPECT_EQ(never.LoadOk(), std::make_pair(std::string(), false));
  EXPECT_EQ(*never.MarshalJSON(), "\"\"");
  EXPECT_EQ(never.Swap("a"), "");
  EXPECT_EQ(never.Load(), "a");

  auto stored = NewTypedValue(std::string());
  EXPECT_EQ(stored.LoadOk(), std::make_pair(std::string(), true));

  TypedValue<std::chrono::system_clock::time_point> deadline;
  EXPECT_EQ(*deadline.MarshalJSON(), "\"0001-01-01T00:00:00Z\"");
}

struct Finder {
  virtual ~Finder() = default;
};

// A stored null pointer must compare equal to an expected nullptr, so that a global can be claimed
// once: the second claim fails because f is already there.
TEST(TypedValue, CompareAndSwapOfAnEmptyReference) {
  auto global = NewTypedValue<std::shared_ptr<Finder>>(nullptr);
  auto f = std::make_shared<Finder>();
  EXPECT_TRUE(global.CompareAndSwap(nullptr, f));
  EXPECT_FALSE(global.CompareAndSwap(nullptr, f));
  EXPECT_EQ(global.Load(), f);
  EXPECT_TRUE(global.CompareAndSwap(f, nullptr));
  EXPECT_EQ(global.Load(), nullptr);
  EXPECT_EQ(*global.MarshalYAML(), nullptr);

  TypedValue<int> never;
  EXPECT_TRUE(never.CompareAndSwap(0, 3));  // never stored counts as zero
}

TEST(TypedValue, UnmarshalKeepsOldValueOnError) {
  auto v = NewTypedValue(std::string("keep"));
  EXPECT_FALSE(v.UnmarshalJSON("{bad").has_value());
  // Valid JSON of the wrong type: parsing succeeds, then the conversion to a string throws. The
  // exception becomes an Error before anything is stored.
  EXPECT_FALSE(v.UnmarshalJSON("12").has_value());
  EXPECT_EQ(v.Load(), "keep");
  EXPECT_TRUE(v.UnmarshalJSON("\"new\"").has_value());
  EXPECT_EQ(v.Load(), "new");
  EXPECT_FALSE(v.UnmarshalYAML([](std::string&) -> Result<void> { return NewError("bad"); }).has_value());
  EXPECT_EQ(v.Load(), "new");
}

// The writer replaces records while the reader copies them, so this also exercises the epoch guard
// that keeps a replaced record alive during the copy.
TEST(TypedValue, ReadersSeeWholeValues) {
  auto v = NewTypedValue(std::string(64, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string s = v.Load();
      // Each stored string is one letter repeated 64 times, so another length or a second letter
      // means a damaged copy. The size is tested first, which keeps s[0] within the string.
      if (s.size() != 64 || s.find_first_not_of(s[0]) != std::string::npos) bad++;
    }
  });
  for (int i = 0; i < 20000; i++) v.Store(std::string(64, static_cast<char>('a' + i % 26)));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

enum class Mode : int32_t { kA = 0, kB = 2 };

TEST(Int32Enum, LoadStore) {
  auto m = NewInt32Enum(Mode::kA);
  EXPECT_EQ(m.Load(), Mode::kA);
  m.Store(Mode::kB);
  EXPECT_EQ(m.Load(), Mode::kB);
}

}  // namespace
}  // namespace engine::common::atomic
