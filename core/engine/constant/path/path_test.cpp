/*
 * Tests the path helpers in both the POSIX and the Windows flavor, then the HomePath rule that
 * decides which paths count as safe. The flavor is passed in as an argument, so the Windows tables
 * run on a POSIX host as well. The later tests need a real file system: they make folders, files
 * and symbolic links under /tmp and check what HomePath and OpenBeneath make of them. Two of them
 * tidy up by hand at their end, while the LinkedHome fixture builds its tree before each of its
 * tests and deletes it afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/engine/constant/path/path.h"

namespace engine::constant {
namespace {

using filepath::Flavor;

TEST(FilePath, CleanJoinAndRel) {
  struct Case {
    Flavor f;
    std::string_view in, want;
  };
  // Empty and "." elements are dropped and ".." removes the element before it: "a//b/./c/.."
  // becomes "a/b/c/.." and then "a/b". At the root there is nothing to remove, so "/../a" is "/a",
  // while a relative path keeps its leading "..". Windows "a/../c:" must not shrink to "c:", which
  // would name a drive, hence the ".\" in front.
  const Case clean[] = {
      {Flavor::kPosix, "", "."},
      {Flavor::kPosix, "a//b/./c/..", "a/b"},
      {Flavor::kPosix, "/../a", "/a"},
      {Flavor::kPosix, "../../a/", "../../a"},
      {Flavor::kWindows, "C:/a/../b", "C:\\b"},
      {Flavor::kWindows, "C:", "C:."},
      {Flavor::kWindows, "\\\\host\\share\\x\\..", "\\\\host\\share\\"},
      {Flavor::kWindows, "a/../c:", ".\\c:"},
  };
  for (const auto& c : clean) EXPECT_EQ(filepath::Clean(c.in, c.f), c.want) << c.in;

  // An empty element is skipped, so it leaves no doubled separator.
  EXPECT_EQ(filepath::Join({"/home/u", "", "profiles", "x"}, Flavor::kPosix), "/home/u/profiles/x");
  // No separator goes in after a bare drive: "C:a" is relative to that drive's current folder,
  // whereas "C:\a" would start at its root.
  EXPECT_EQ(filepath::Join({"C:", "a"}, Flavor::kWindows), "C:a");
  EXPECT_EQ(filepath::Join({"C:\\home", "sub/f.yaml"}, Flavor::kWindows), "C:\\home\\sub\\f.yaml");

  struct RelCase {
    Flavor f;
    std::string_view base, target;
    std::optional<std::string_view> want;
  };
  // From "/a/b" to "/a/x" the way is one step up out of b and one down into x. There is no answer
  // when only one side is absolute or when the drives differ. The Windows flavor compares without
  // regard to case, so "C:\Home" is a parent of "c:\home\x".
  const RelCase rel[] = {
      {Flavor::kPosix, "/a/b", "/a/b/c/d", "c/d"},
      {Flavor::kPosix, "/a/b", "/a/x", "../x"},
      {Flavor::kPosix, "/a/b", "/a/b", "."},
      {Flavor::kPosix, "/a", "b", std::nullopt},
      {Flavor::kWindows, "C:\\Home", "c:\\home\\x", "x"},
      {Flavor::kWindows, "C:\\home", "D:\\home\\x", std::nullopt},
  };
  for (const auto& c : rel) {
    auto r = filepath::Rel(c.base, c.target, c.f);
    if (!c.want) {
      EXPECT_FALSE(r) << c.base << " " << c.target;
    } else {
      // Must be an ASSERT: it leaves the test before the next line dereferences an empty result.
      ASSERT_TRUE(r) << c.base << " " << c.target;
      EXPECT_EQ(*r, *c.want) << c.base << " " << c.target;
    }
  }
}

TEST(FilePath, LocalAndReservedNames) {
  struct Case {
    Flavor f;
    std::string_view path;
    bool local;
  };
  // A local path never climbs above its starting point, judged step by step: "a/../b" goes down,
  // up, down and passes, while "a/../../b" goes one above the start and fails. Device names matter
  // in the Windows flavor only, there also in a later element, with an extension or with a
  // superscript digit. "COM0" and "console" merely resemble such names and pass.
  const Case cases[] = {
      {Flavor::kPosix, "a/b", true},     {Flavor::kPosix, ".", true},      {Flavor::kPosix, "", false},
      {Flavor::kPosix, "/a", false},     {Flavor::kPosix, "../a", false},  {Flavor::kPosix, "a/../../b", false},
      {Flavor::kPosix, "a/../b", true},  {Flavor::kPosix, "NUL", true},    {Flavor::kPosix, "c:x", true},
      {Flavor::kWindows, "a\\b", true},  {Flavor::kWindows, "..\\a", false}, {Flavor::kWindows, "\\a", false},
      {Flavor::kWindows, "C:a", false},  {Flavor::kWindows, "a:b", false},  {Flavor::kWindows, "NUL", false},
      {Flavor::kWindows, "x\\com1.txt", false}, {Flavor::kWindows, "CONIN$", false},
      {Flavor::kWindows, "lpt\u00b9", false},   {Flavor::kWindows, "COM0", true},
      {Flavor::kWindows, "console", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filepath::IsLocal(c.path, c.f), c.local) << c.path << (c.f == Flavor::kWindows ? " (windows)" : "");
  }
}

TEST(FilePath, SplitList) {
  using V = std::vector<std::string>;
  // An empty text is an empty list, not a list holding one empty entry.
  EXPECT_EQ(filepath::SplitList("", Flavor::kPosix), V{});
  EXPECT_EQ(filepath::SplitList("/a:/b::/c", Flavor::kPosix), (V{"/a", "/b", "", "/c"}));
  // Quotes shield the semicolon inside them and are dropped from the entry; the trailing semicolon
  // still yields a last empty entry.
  EXPECT_EQ(filepath::SplitList("C:\\a;\"D:\\x;y\";", Flavor::kWindows), (V{"C:\\a", "D:\\x;y", ""}));
}

TEST(HomePath, SafePaths) {
  struct Case {
    Flavor f;
    std::string_view path;
    bool safe;
  };
  // Home first, then the extra directories.
  HomePath posix({"/home/u/.config/dravik", {"/srv/geo", "/opt/certs"}, false, Flavor::kPosix});
  HomePath win({"C:\\Users\\u\\.config\\dravik", {"D:\\Geo"}, false, Flavor::kWindows});
  // Relative paths start at the home directory. "../../../../srv/geo/GeoIP.dat" climbs the four
  // levels of /home/u/.config/dravik to the root and is safe because it lands in an extra
  // directory. Whole elements must match, not just leading text: "/opt/certsx" and "dravik2" begin
  // like allowed folders but are refused.
  const Case cases[] = {
      {Flavor::kPosix, "providers/a.yaml", true},
      {Flavor::kPosix, "/home/u/.config/dravik", true},
      {Flavor::kPosix, "/home/u/.config/dravik/sub/x", true},
      {Flavor::kPosix, "../secret", false},
      {Flavor::kPosix, "sub/../../dravik2/x", false},
      {Flavor::kPosix, "../../../../srv/geo/GeoIP.dat", true},
      {Flavor::kPosix, "/opt/certs/a.pem", true},
      {Flavor::kPosix, "/opt/certsx/a.pem", false},
      {Flavor::kPosix, "/etc/passwd", false},
      {Flavor::kWindows, "profiles\\a.yaml", true},
      {Flavor::kWindows, "c:\\users\\U\\.config\\dravik\\x", true},
      {Flavor::kWindows, "D:\\geo\\GeoIP.dat", true},
      {Flavor::kWindows, "..\\x", false},
      {Flavor::kWindows, "E:\\x", false},
      {Flavor::kWindows, "NUL", false},
      {Flavor::kWindows, "sub\\CON.txt", false},
  };
  for (const auto& c : cases) {
    const HomePath& p = c.f == Flavor::kPosix ? posix : win;
    EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;
  }
  // Relative input is joined to the home directory and cleaned; the next line shows an absolute
  // path coming back as it is.
  EXPECT_EQ(posix.Resolve("a/../b.yaml"), "/home/u/.config/dravik/b.yaml");
  EXPECT_EQ(posix.Resolve("/abs/x"), "/abs/x");
  EXPECT_EQ(win.Resolve("a/b"), "C:\\Users\\u\\.config\\dravik\\a\\b");
  EXPECT_EQ(posix.Config(), "/home/u/.config/dravik/config.yaml");

  Error err = posix.ErrNotSafePath("/etc/passwd");
  EXPECT_EQ(err.Message(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: "
            "[/home/u/.config/dravik /srv/geo /opt/certs]");
  // The error can be unpacked to its own type, so a caller can read the path and the list without
  // parsing the message.
  const auto* d = As<NotSafePathError>(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Path, "/etc/passwd");
  EXPECT_EQ(d->SafePaths.size(), 3u);

  // The third option switches the check off, so even a path outside the home directory passes.
  HomePath off({"/home/u", {}, true, Flavor::kPosix});
  EXPECT_TRUE(off.IsSafePath("/etc/passwd"));

  // Every naming of the home directory replaces it, and what depends on it follows: the
  // configuration file, resolving and the safe-path rule (the core's own once-only rule
  // lives in its "initOrvex" action).
  HomePath h({"/a", {}, false, Flavor::kPosix});
  struct Named {
    const char* home;
    const char* config;
    const char* resolved;
  };
  for (const Named c : {Named{"/b", "/b/config.yaml", "/b/x.yaml"}, Named{"/c", "/c/config.yaml", "/c/x.yaml"}}) {
    h.SetHomeDir(c.home);
    EXPECT_EQ(h.HomeDir(), c.home);
    EXPECT_EQ(h.Config(), c.config);
    EXPECT_EQ(h.Resolve("x.yaml"), c.resolved);
    EXPECT_TRUE(h.IsSafePath(c.resolved));
  }
  // The last round moved the home directory to /c, so the path accepted in the first round is now
  // outside.
  EXPECT_FALSE(h.IsSafePath("/b/x.yaml"));
}

TEST(HomePath, EnvironmentSwitches) {
  // Has to be a writable array, since mkdtemp overwrites the X characters in place.
  char tmpl[] = "/tmp/pathtestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  // Builds a lookup that owns a copy of the map, which keeps the process environment out of the
  // test. A missing name gives nullopt and so stays distinct from a variable set to an empty text.
  auto env_of = [](std::map<std::string, std::string> m) {
    return [m](const char* n) -> std::optional<std::string> {
      auto it = m.find(n);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  struct Case {
    std::string skip;
    bool want;
  };
  // The accepted spellings are a fixed set and not a case-blind match, which is why "tRuE" is
  // false.
  const Case bools[] = {{"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
                        {"yes", false}, {"0", false}, {"FALSE", false}, {"tRuE", false}, {"", false}};
  for (const auto& c : bools) {
    auto o = PathOptionsFromEnvironment(env_of({{"HOME", base}, {"SKIP_SAFE_PATH_CHECK", c.skip}}));
    EXPECT_EQ(o.allow_unsafe_path, c.want) << c.skip;
  }
  // The home directory under HOME does not exist: XDG_CONFIG_HOME takes over, even when empty.
  auto o = PathOptionsFromEnvironment(env_of({{"HOME", base}, {"XDG_CONFIG_HOME", "/xdg"}}));
  EXPECT_EQ(o.home_dir, "/xdg/dravik");
  // Set but empty still counts as set, and the result is then the relative path "dravik".
  o = PathOptionsFromEnvironment(env_of({{"HOME", base}, {"XDG_CONFIG_HOME", ""}}));
  EXPECT_EQ(o.home_dir, "dravik");
  o = PathOptionsFromEnvironment(env_of({{"HOME", base}}));
  EXPECT_EQ(o.home_dir, base + "/.config/dravik");
  // mkdir makes one level at a time, so the parent comes first. Once this folder exists it wins
  // over XDG_CONFIG_HOME.
  ASSERT_EQ(mkdir((base + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((base + "/.config/dravik").c_str(), 0700), 0);
  o = PathOptionsFromEnvironment(env_of({{"HOME", base}, {"XDG_CONFIG_HOME", "/xdg"}}));
  EXPECT_EQ(o.home_dir, base + "/.config/dravik");

  // Entries are trimmed and empty ones dropped, so the doubled and the trailing colon add nothing.
  o = PathOptionsFromEnvironment(env_of({{"HOME", base}, {"SAFE_PATHS", " /srv/a :: /srv/b :"}}));
  EXPECT_EQ(o.safe_paths, (std::vector<std::string>{"/srv/a", "/srv/b"}));
  // rmdir removes only empty folders, so the order runs from the innermost outwards.
  rmdir((base + "/.config/dravik").c_str());
  rmdir((base + "/.config").c_str());
  rmdir(base.c_str());
}

TEST(HomePath, HashAndGeoLookups) {
  char tmpl[] = "/tmp/geotestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  HomePath p({home, {}, false, Flavor::kPosix});

  std::string hashed = p.GetPathByHash("profiles/providers", "https://example.com/sub?token=1");
  std::string prefix = home + "/profiles/providers/";
  ASSERT_EQ(hashed.compare(0, prefix.size(), prefix), 0) << hashed;
  std::string last = hashed.substr(prefix.size());
  EXPECT_EQ(last.size(), 32u);
  EXPECT_EQ(last.find_first_not_of("0123456789abcdef"), std::string::npos) << last;
  // An empty prefix adds no folder level: the name lies directly below the home directory.
  EXPECT_EQ(p.GetPathByHash("", ""), home + "/d41d8cd98f00b204e9800998ecf8427e");

  auto touch = [&](const std::string& n) { close(open((home + "/" + n).c_str(), O_CREAT | O_WRONLY, 0600)); };
  // With no matching file on disk the lookups answer with a default name below the home directory.
  EXPECT_EQ(p.MMDB(), home + "/geoip.metadb");
  EXPECT_EQ(p.GeoIP(), home + "/GeoIP.dat");
  touch("geoip.db");
  mkdir((home + "/country.mmdb").c_str(), 0700);  // a directory never matches
  EXPECT_EQ(p.MMDB(), home + "/geoip.db");
  EXPECT_EQ(p.GeoIPName(), "geoip.db");
  touch("asn.mmdb");
  EXPECT_EQ(p.ASN(), home + "/asn.mmdb");
  unlink((home + "/asn.mmdb").c_str());
  EXPECT_EQ(p.ASN(), home + "/asn.mmdb");  // the remembered name stays
  EXPECT_EQ(p.BundleMRS(), home + "/BundleMRS.7z");
  // The answer carries the spelling found on disk, here with an upper-case ending.
  touch("geosite.DAT");
  EXPECT_EQ(p.GeoSite(), home + "/geosite.DAT");
  EXPECT_EQ(p.GeoSiteName(), "geosite.DAT");

  // A home directory that cannot be read gives an empty path, not the default name.
  HomePath missing({home + "/nope", {}, false, Flavor::kPosix});
  EXPECT_EQ(missing.MMDB(), "");
  EXPECT_EQ(missing.GeoSite(), "");

  unlink((home + "/geoip.db").c_str());
  unlink((home + "/geosite.DAT").c_str());
  rmdir((home + "/country.mmdb").c_str());
  rmdir(home.c_str());
}

}  // namespace
}  // namespace engine::constant

namespace engine::constant {
namespace {

// A home folder whose symbolic links lead in and out, beside an outside folder and one
// more allowed folder.
class LinkedHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zup-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    outside_ = root_ + "/outside";
    safe_ = root_ + "/safe";
    // The home folder stands before its "sub" in the list because mkdir does not create parents.
    for (const auto& d : {home_, outside_, safe_, home_ + "/sub"}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    Write(home_ + "/in.txt");
    Write(outside_ + "/secret");
    Write(safe_ + "/geo.dat");
    // Relative targets count from the folder that holds the link: "sub/up" leads back to the home
    // folder and "rel-out" leaves it. "loop" names itself and so never resolves.
    const std::pair<std::string, std::string> links[] = {
        {"out", outside_},
        {"abs-file", outside_ + "/secret"},
        {"dangling", outside_ + "/missing"},
        {"rel-out", "../outside"},
        {"rel-in", "sub"},
        {"abs-in", home_ + "/sub"},
        {"to-safe", safe_ + "/geo.dat"},
        {"to-safe-missing", safe_ + "/missing"},
        {"sub/up", ".."},
        {"loop", "loop"},
    };
    // symlink does not look at its target, so the dangling and the looping link can be made like
    // the others.
    for (const auto& [name, target] : links) {
      ASSERT_EQ(::symlink(target.c_str(), (home_ + "/" + name).c_str()), 0) << name;
    }
  }
  // remove_all deletes links themselves and does not follow them.
  void TearDown() override { std::filesystem::remove_all(root_); }
  static void Write(const std::string& path) { std::ofstream(path) << "x"; }

  std::string root_, home_, outside_, safe_;
};

TEST_F(LinkedHome, SymbolicLinksDoNotLeadOut) {
  HomePath p({home_, {safe_}, false, Flavor::kPosix});
  struct Case {
    std::string path;
    bool safe;
  };
  // Text alone is not enough here: "out/secret" reads as a path below the home folder but ends
  // outside it. A missing plain path is fine, whereas a link with a missing target is refused even
  // when it points into an allowed folder, as "to-safe-missing" shows.
  const Case cases[] = {
      {"in.txt", true},
      {"new/dir/file", true},  // made later, below the home folder
      {"sub/x", true},
      {"rel-in/x", true},
      {"abs-in/x", true},          // an absolute link whose target is inside
      {"to-safe", true},           // a link into another allowed folder
      {"sub/up/in.txt", true},
      {"out/secret", false},
      {"out/new", false},
      {"out", false},
      {"abs-file", false},
      {"dangling", false},  // a write would make the file outside
      {"rel-out/secret", false},
      {"to-safe-missing", false},
      {"loop", false},
      {home_ + "/out/secret", false},
      {outside_ + "/secret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;

  HomePath off({home_, {}, true, Flavor::kPosix});
  EXPECT_TRUE(off.IsSafePath("out/secret"));
}

TEST_F(LinkedHome, OpenBeneathStaysInside) {
  struct Case {
    std::string rel;
    int err;  // 0: opened
  };
  // EXDEV marks a path that would leave the folder, and ENOENT one that stays inside but does not
  // exist. "rel-in/../in.txt" goes through the link into sub, back up to the home folder and
  // opens. The rule is stricter than IsSafePath, which accepts "abs-in".
  const Case cases[] = {
      {"in.txt", 0},          {"rel-in/../in.txt", 0}, {"sub", 0},          {"out/secret", EXDEV},
      {"abs-file", EXDEV},    {"rel-out/secret", EXDEV}, {"../outside/secret", EXDEV},
      {"missing", ENOENT},    {"abs-in", EXDEV},         // absolute links are refused outright
  };
  for (const auto& c : cases) {
    auto fd = OpenBeneath(home_, c.rel, O_RDONLY);
    if (c.err == 0) {
      // On success the descriptor belongs to the caller, so the test closes it.
      ASSERT_TRUE(fd) << c.rel << ": " << fd.error().Message();
      ::close(*fd);
      continue;
    }
    ASSERT_FALSE(fd) << c.rel;
    EXPECT_EQ(fd.error().Code(), std::error_code(c.err, std::system_category())) << c.rel;
  }
}

}  // namespace
}  // namespace engine::constant
