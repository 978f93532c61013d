/*
 * Checks line splitting over chunk borders, the ring's limit and joining, and waiting across
 * threads. Split drives one LineSplitter through all chunks and calls Finish only if no Feed
 * failed; it returns the lines emitted up to then in either case.
 */
#include "helper/src/service/hub/state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zup::helper {
namespace {

std::vector<std::string> Split(const std::vector<std::string_view>& chunks, bool* ok, size_t max = 16) {
  LineSplitter s(max);
  std::vector<std::string> lines;
  auto emit = [&](std::string l) { lines.push_back(std::move(l)); };
  *ok = true;
  for (auto c : chunks) {
    if (!s.Feed(c, emit)) {
      *ok = false;
      return lines;
    }
  }
  *ok = s.Finish(emit);
  return lines;
}

TEST(LineSplitter, Lines) {
  struct Case {
    std::vector<std::string_view> chunks;
    std::vector<std::string> want;
    bool ok;
  };
  // The limit is 16 bytes. In the row with the two-byte character, byte 16 is its second half, so
  // the cut falls back to 15 and the whole character goes.
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}, true},
      {{"a\r\nb\r\n"}, {"a", "b"}, true},
      {{"a\rb\n", "\r\r\n"}, {"a\rb", "\r"}, true},
      {{"par", "tial\nlast"}, {"partial", "last"}, true},
      {{"\n\n"}, {"", ""}, true},
      {{"ok\nbad \xff\nlater\n"}, {"ok"}, false},
      {{"\xc3", "\xa9\n"}, {"\xc3\xa9"}, true},   // a character split across reads
      {{"cut \xe6\x97"}, {}, false},              // the stream ends inside a character
      {{"\xed\xa0\x80\n"}, {}, false},            // an encoded surrogate is not UTF-8
      {{"0123456789abcdefXYZ\nnext\n"}, {"0123456789abcdef", "next"}, true},
      {{"0123456789abcde\xc3\xa9tail\n"}, {"0123456789abcde"}, true},  // cut before a character
      {{"0123456789abcdef\r\n"}, {"0123456789abcdef"}, true},
      {{"0123456789abcde", "f\xff\n"}, {}, false},  // bytes past the cut are still checked
  };
  for (const auto& c : cases) {
    bool ok;
    auto got = Split(c.chunks, &ok);
    std::string where;
    for (auto ch : c.chunks) where += std::string(ch) + "|";
    EXPECT_EQ(got, c.want) << where;
    EXPECT_EQ(ok, c.ok) << where;
  }
}

TEST(LogRing, KeepsTheLast100AndJoinsWithEmptyLines) {
  LogRing ring;
  EXPECT_EQ(ring.Joined(), "");
  ring.Append("a");
  ring.Append("b");
  EXPECT_EQ(ring.Joined(), "a\n\nb\n");
  // Of the 152 lines appended in total, a, b and the first 50 numbered ones are pushed out.
  for (int i = 1; i <= 150; ++i) ring.Append("line " + std::to_string(i));
  std::string want;
  for (int i = 51; i <= 150; ++i) want += (i > 51 ? "\n" : "") + ("line " + std::to_string(i)) + "\n";
  EXPECT_EQ(ring.Joined(), want);
}

TEST(LogRing, WaitForSeesAppendsFromOtherThreads) {
  LogRing ring;
  std::thread writer([&] {
    for (int i = 0; i < 10; ++i) ring.Append(std::to_string(i));
  });
  // The predicate is also tested before the first wait, so it does not matter if the writer has
  // already finished.
  EXPECT_TRUE(ring.WaitFor([](const auto& e) { return e.size() == 10; }, std::chrono::seconds(10)));
  writer.join();
  // No writer is left after the join, so this has to run into its time-out.
  EXPECT_FALSE(ring.WaitFor([](const auto& e) { return e.size() == 11; }, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace zup::helper
