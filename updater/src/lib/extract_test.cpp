/*
 * Tests how entry names are judged and how packages are unpacked into a staging folder. The name
 * rule is tested on its own; the other tests build archives in a temporary folder, unpack them,
 * and compare the resulting tree or the error text. Extraction goes entry by entry, so the failure
 * tests also look at which neighbours of the bad entry were written.
 */
#include "updater/src/lib/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "updater/src/lib/test_support.h"

namespace zup::updater {
namespace {

using namespace testing;

TEST(EnclosedName, Rule) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  };
  // An empty want is the staging folder itself and not a refusal: "a/.." stays at the top, while
  // "a/../.." rises above it. "c:x" has no separator but still names a drive. The NUL case gives
  // its length, since a view made from the plain literal would end at the NUL.
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"dir/sub/a.txt", "dir/sub/a.txt"},
      {"dir\\sub\\a.txt", "dir/sub/a.txt"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"dir/", "dir"},
      {"a/..", ""},
      {"../a", std::nullopt},
      {"..\\a", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a/../..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\windows", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = EnclosedName(c.name);
    // Stops the test on a mismatch, so *c.want below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->string(), *c.want) << c.name;
    }
  }
}

// Gives each test a temporary folder and one step that unpacks an archive over the real file
// system.
class ExtractTest : public ::testing::Test {
 protected:
  // Extraction reads packages only from a held file, as verification leaves it.
  engine::Result<void> Extract(const stdfs::path& zip) {
    int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return engine::NewError("cannot open fixture");
    Package p(fd);
    return extract_package(*fs_, p, staging_);
  }

  // Declared before staging_, whose initial value is built from it.
  TempDir tmp_;
  // Two levels down, so a name that climbs one or two levels would still land inside the temporary
  // folder, where a test can look for it.
  stdfs::path staging_ = tmp_.path() / "app" / ".zup-staging";
  std::unique_ptr<FileSystem> fs_ = NewLinuxFileSystem();
};

TEST_F(ExtractTest, StoredDeflateAndZip64FromZip) {
  const auto src = tmp_.path() / "src";
  WriteFile(src / "ZUP_BUILD", "7\n");
  WriteFile(src / "client.exe", "#!/bin/sh\necho hi\n", true);
  // The differing tail shows whether the end of a long run arrives.
  WriteFile(src / "data" / "deep" / "big.bin", std::string(300000, 'z') + "tail");
  WriteFile(src / "data" / "empty", "");
  stdfs::create_directories(src / "empty-dir");
  struct Case {
    std::string name, method;
    bool zip64;
  };
  const Case cases[] = {{"stored", "-0", false}, {"deflate", "", false}, {"zip64", "", true}, {"zip64 stored", "-0", true}};
  for (const auto& c : cases) {
    auto zip = tmp_.path() / (c.name + ".zip");
    ZipTree(src, zip, c.method, c.zip64);
    auto r = Extract(zip);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Snapshot(staging_), Snapshot(src)) << c.name << "\n" << Describe(Snapshot(staging_));
  }
}

TEST_F(ExtractTest, StagingIsEmptiedFirst) {
  WriteFile(staging_ / "stale.txt", "old");
  PyZip(tmp_.path() / "p.zip", {{"new.txt", "n"}});
  ASSERT_TRUE(Extract(tmp_.path() / "p.zip"));
  // Comparing the whole tree shows that stale.txt is gone, not only that new.txt arrived.
  EXPECT_EQ(Snapshot(staging_), (Tree{{"new.txt", {'f', "n", false}}}));
}

TEST_F(ExtractTest, EscapingNamesAreRefusedBeforeAnythingIsWritten) {
  // The \x01 in the last name is expected back as an escaped NUL; a real NUL in this literal would
  // cut the string short.
  const std::string names[] = {"../evil.txt", "a/../../evil.txt", "/abs.txt", "\\abs.txt", "C:evil.txt",
                               "C:/evil.txt", "ok\x01../../evil.txt"};
  for (const auto& name : names) {
    auto zip = tmp_.path() / "escape.zip";
    PyZip(zip, {{"first.txt", "1"}, {name, "boom"}, {"last.txt", "3"}});
    auto r = Extract(zip);
    ASSERT_FALSE(r) << name;
    std::string shown = name;
    if (auto at = shown.find('\x01'); at != std::string::npos) shown.replace(at, 1, "\\0");
    EXPECT_EQ(r.error().Message(), "zip entry escapes root: " + shown) << name;
    EXPECT_TRUE(stdfs::exists(staging_ / "first.txt")) << name;
    EXPECT_FALSE(stdfs::exists(staging_ / "last.txt")) << name;
    // The places where the climbing and rooted names would land if the check let them through.
    for (const auto& p : {tmp_.path() / "evil.txt", tmp_.path() / "app" / "evil.txt", stdfs::path("/abs.txt")})
      EXPECT_FALSE(stdfs::exists(p)) << name << " wrote " << p;
  }
}

TEST_F(ExtractTest, NamesThatStayInsideAndFolderForms) {
  // "a/../inside.txt" reduces to "inside.txt" without leaving a folder "a". A trailing backslash
  // marks a folder, missing parents are created, and the second dup.txt replaces the first.
  PyZip(tmp_.path() / "p.zip", {
                                   {"a/../inside.txt", "in"},
                                   {"win\\", ""},
                                   {"win\\sub\\f.txt", "w"},
                                   {"implicit/parents/f.txt", "p"},
                                   {"dup.txt", "first"},
                                   {"dup.txt", "second"},
                               });
  auto r = Extract(tmp_.path() / "p.zip");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Snapshot(staging_), (Tree{
                                    {"dup.txt", {'f', "second", false}},
                                    {"implicit", {'d', "", false}},
                                    {"implicit/parents", {'d', "", false}},
                                    {"implicit/parents/f.txt", {'f', "p", false}},
                                    {"inside.txt", {'f', "in", false}},
                                    {"win", {'d', "", false}},
                                    {"win/sub", {'d', "", false}},
                                    {"win/sub/f.txt", {'f', "w", false}},
                                }))
      << Describe(Snapshot(staging_));
}

TEST_F(ExtractTest, ReaderFailures) {
  PyZip(tmp_.path() / "crc.zip", {{"one.txt", "fine"}, {"two.txt", "CORRUPTME"}, {"three.txt", "never"}}, "two.txt");
  std::string text;
  // 7919 shares no factor with 1000, so the numbers (0, 919, 838 and so on) run through 1000
  // different values before they repeat.
  for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  PyZip(tmp_.path() / "crc-deflate.zip", {{"one.txt", "fine"}, {"two.txt", text, "deflated"}}, "two.txt");
  PyZip(tmp_.path() / "bzip2.zip", {{"one.txt", "fine"}, {"two.txt", "packed", "bzip2"}});
  WriteFile(tmp_.path() / "src" / "secret.txt", "s");
  ASSERT_EQ(Shell("cd " + ShellQuote((tmp_.path() / "src").string()) + " && zip -q -P pw " +
                  ShellQuote((tmp_.path() / "enc.zip").string()) + " secret.txt"),
            0);
  WriteFile(tmp_.path() / "not.zip", "this is not an archive at all");
  struct Case {
    std::string zip, want;
    bool first_written;
  };
  const Case cases[] = {
      {"crc.zip", "write: Invalid checksum", true},
      {"bzip2.zip", "zip entry: Compression method not supported", true},
      {"enc.zip", "zip entry: No password provided", false},
      {"not.zip", "zip: Not a zip archive", false},
  };
  for (const auto& c : cases) {
    auto r = Extract(tmp_.path() / c.zip);
    ASSERT_FALSE(r) << c.zip;
    EXPECT_EQ(r.error().Message(), c.want) << c.zip;
    // For enc.zip this also shows that staging is emptied before the failure: the bzip2.zip case
    // left a one.txt there.
    EXPECT_EQ(stdfs::exists(staging_ / "one.txt"), c.first_written) << c.zip;
    EXPECT_FALSE(stdfs::exists(staging_ / "three.txt")) << c.zip;
  }
  // A Deflate stream whose content was changed fails as corrupt data or by its checksum.
  auto r = Extract(tmp_.path() / "crc-deflate.zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("write: ")) << r.error().Message();
}

TEST_F(ExtractTest, WriteFailuresNameTheirStep) {
  PyZip(tmp_.path() / "p.zip", {{"d/f.txt", "x"}});
  FaultFs fault;
  fault.hook = [&](FaultFs::Op op, const stdfs::path& a, const stdfs::path&) -> engine::Error {
    // Only the creation of f.txt fails; an empty error lets the other operations go ahead.
    if (op == FaultFs::Op::kCreate && a.filename() == "f.txt") return engine::NewError("disk full");
    return {};
  };
  int fd = ::open((tmp_.path() / "p.zip").c_str(), O_RDONLY | O_CLOEXEC);
  Package p(fd);
  auto r = extract_package(fault, p, staging_);
  ASSERT_FALSE(r);
  // The file system reports "disk full" alone; extraction puts "create: " in front.
  EXPECT_EQ(r.error().Message(), "create: disk full");
}

}  // namespace
}  // namespace zup::updater
