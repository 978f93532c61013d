/*
 * Packs real archives with the 7z program into a temporary home directory and opens them through
 * Open, OpenAt and MakeBundleFile. The last test goes the whole way: a rule provider with no local
 * file and an unreachable URL has to load its rules from the bundle. Descriptor counts taken from
 * /proc show whether an archive was left open.
 */
#include "core/engine/rules/bundle/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/common/structure/yaml.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/provider.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::rules::bundle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the whole test program one temporary home directory. TearDown deletes it explicitly, so
// removal does not wait for the destruction of statics.
class HomeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<zup::interop::dialer::TempDir>();
    constant::Path().SetHomeDir(dir->path());
  }
  void TearDown() override { dir.reset(); }
  static inline std::unique_ptr<zup::interop::dialer::TempDir> dir;
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnv);

// The iterator's own descriptor is counted too, but equally in each call, so comparing two results
// stays valid.
size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// Packs the files (relative name, content) with the 7z program into the archive path.
bool Make7z(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files) {
  zup::interop::dialer::TempDir staging;
  std::string names;
  for (const auto& [name, content] : files) {
    fs::path p = fs::path(staging.path()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    // Backdated by two days so that the test can tell a recorded time from the moment of packing.
    fs::last_write_time(p, fs::file_time_type::clock::now() - 48h);
    names += " '" + name + "'";
  }
  // Changing into the staging directory first keeps the stored paths relative, such as
  // Rules/GeoSite-CN.txt.
  std::string cmd = "cd '" + staging.path() + "' && 7z a -t7z -bd -y '" + archive + "'" + names + " > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUP_NEED_PROGRAMS("7z");
    // The home directory's archive is found whatever the letter case of its name.
    archive_ = constant::Path().HomeDir() + "/bundlemrs.7z";
    // The 7z "a" command adds to an existing archive, so a leftover one has to go first.
    fs::remove(archive_);
    ASSERT_TRUE(Make7z(archive_, {{"Rules/GeoSite-CN.txt", "a.test\n+.b.test\n"}, {"other.txt", "x"}}));
  }
  void TearDown() override { fs::remove(archive_); }
  std::string archive_;
};

TEST_F(Bundle, OpensMemberByExactPath) {
  const size_t fds = OpenFds();
  auto f = Open("Rules/GeoSite-CN.txt");
  ASSERT_TRUE(f) << f.error().Message();
  auto data = (*f)->ReadAll();
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, "a.test\n+.b.test\n");
  // 7 bytes for the first line and 9 for the second, newlines included.
  EXPECT_EQ((*f)->Size(), 16);
  auto mtime = (*f)->ModTime();
  ASSERT_TRUE(mtime);
  EXPECT_LT(*mtime, std::chrono::system_clock::now() - 24h);
  EXPECT_TRUE((*f)->Close());
  // A second Close does nothing and reports success.
  EXPECT_TRUE((*f)->Close());
  EXPECT_EQ(OpenFds(), fds);

  struct Case {
    std::string member;
    std::string want;
  };
  // The first case differs from the stored path in letter case alone. "Rules" is just the
  // directory part of a path, which does not name a regular file.
  const Case cases[] = {
      {"rules/geosite-cn.txt", "open path in bundle file error: open rules/geosite-cn.txt: file does not exist"},
      {"Rules", "open path in bundle file error:"},
      {"missing.mrs", "open path in bundle file error:"},
  };
  for (const auto& c : cases) {
    auto r = Open(c.member);
    ASSERT_FALSE(r) << c.member;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.member << ": " << r.error().Message();
  }
  EXPECT_EQ(OpenFds(), fds);  // a failed member lookup leaves no archive open

  auto none = OpenAt(constant::Path().HomeDir() + "/absent.7z", "x");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("open bundle file error:"), std::string::npos) << none.error().Message();

  std::string junk = constant::Path().HomeDir() + "/junk.7z";
  // The temporary stream is destroyed at the end of the statement, so the content is on disk
  // before OpenAt reads it.
  std::ofstream(junk) << "not an archive";
  auto bad = OpenAt(junk, "x");
  EXPECT_FALSE(bad);
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(Bundle, SourceFeedsProviderWithoutLocalFile) {
  EXPECT_EQ(MakeBundleFile(""), nullptr);
  auto source = MakeBundleFile("Rules/GeoSite-CN.txt");
  ASSERT_TRUE(source);
  auto f1 = source();
  ASSERT_TRUE(f1) << f1.error().Message();
  EXPECT_EQ(*(*f1)->ReadAll(), "a.test\n+.b.test\n");
  (void)(*f1)->Close();

  const std::string local = constant::Path().HomeDir() + "/sets/cn.txt";
  // Without the local file the provider has to turn to the bundle.
  fs::remove(local);
  auto entry = *engine::common::structure::LoadYAML("{type: http, behavior: domain, format: text, url: 'http://127.0.0.1:9/unreachable', "
                                "path: sets/cn.txt, path-in-bundle: Rules/GeoSite-CN.txt}");
  auto p = provider::ParseRuleProvider("cn", entry, ParseRule, MakeBundleFile);
  ASSERT_TRUE(p) << p.error().Message();
  bool ok = RunFor(20s, [&]() -> awaitable<void> {
    auto r = co_await (*p)->Initial();
    EXPECT_TRUE(r) << r.error().Message();
  });
  EXPECT_TRUE(ok);
  constant::Metadata m;
  m.Host = "x.b.test";
  EXPECT_TRUE((*p)->Match(m, {}));
  // One rule per line of the member; the "+.b.test" line is the one that matches x.b.test above.
  EXPECT_EQ((*p)->Count(), 2);
  // The provider also saves the bundle's content at its own path.
  std::ifstream in(local);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a.test\n+.b.test\n");
}

}  // namespace
}  // namespace engine::rules::bundle
