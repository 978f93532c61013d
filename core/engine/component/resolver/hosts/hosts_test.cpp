/*
 * Checks parsing, cache age and recovery from a missing file, using real temporary files. The
 * clock is a lambda over a local variable, so tests move time by hand instead of sleeping.
 */
#include "core/engine/component/resolver/hosts/hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace engine::component::resolver::hosts {
namespace {

// The process id in the path keeps test processes running side by side apart. Write uses a
// temporary stream that is closed at the end of the statement, so the text is on disk before the
// next lookup.
struct TempFile {
  std::string path = (std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(::getpid()))).string();
  void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  ~TempFile() { std::filesystem::remove(path); }
};

TEST(HostsFile, ParsesLinesAndNames) {
  TempFile f;
  f.Write("# comment line\n"
          "192.0.2.10  Mixed.Example.COM  single   # trailing comment\n"
          "2001:db8::0001\tv6.example\r\n"
          "onlyonefield\n"
          "notanip host.example\n"
          "192.0.2.11 mixed.example.com\n"
          "192.0.2.12 last.example");  // no final line feed
  auto now = std::chrono::system_clock::now();
  // Captures now by reference, so later changes to the variable reach the file's clock.
  File file(f.path, [&] { return now; });
  struct Case {
    const char* host;
    std::vector<std::string> want;
  };
  // The mixed-case name stands on two lines and must return both addresses in file order; the line
  // with a bad address and the one with a single field must leave no entry.
  const Case cases[] = {
      {"mixed.example.com", {"192.0.2.10", "192.0.2.11"}},
      {"MIXED.EXAMPLE.COM.", {"192.0.2.10", "192.0.2.11"}},
      {"single", {"192.0.2.10"}},
      {"v6.example", {"2001:db8::1"}},
      {"host.example", {}},
      {"onlyonefield", {}},
      {"last.example", {"192.0.2.12"}},
      {"absent.example", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(file.Lookup(c.host), c.want) << c.host;
}

TEST(HostsFile, ChangesAreSeenAfterTheCacheAgeOnly) {
  TempFile f;
  f.Write("192.0.2.1 a.example\n");
  auto now = std::chrono::system_clock::now();
  File file(f.path, [&] { return now; });
  EXPECT_EQ(file.Lookup("a.example"), std::vector<std::string>{"192.0.2.1"});
  f.Write("192.0.2.2 a.example b.example\n");  // size changes
  // 3 seconds is below the cache age of 5, so the old address still stands; the next step makes it
  // 6 and the changed size forces a reread.
  now += std::chrono::seconds(3);
  EXPECT_EQ(file.Lookup("a.example"), std::vector<std::string>{"192.0.2.1"});
  now += std::chrono::seconds(3);
  EXPECT_EQ(file.Lookup("a.example"), std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(file.Lookup("b.example"), std::vector<std::string>{"192.0.2.2"});
}

TEST(HostsFile, MissingFileGivesNothingAndIsRetried) {
  TempFile f;
  auto now = std::chrono::system_clock::now();
  File file(f.path + ".absent", [&] { return now; });
  EXPECT_TRUE(file.Lookup("a.example").empty());
  // The clock stands still here: the empty table and the changed path each rule out the age
  // shortcut.
  file.SetPath(f.path);
  f.Write("192.0.2.3 a.example\n");
  EXPECT_EQ(file.Lookup("a.example"), std::vector<std::string>{"192.0.2.3"});
}

}  // namespace
}  // namespace engine::component::resolver::hosts
