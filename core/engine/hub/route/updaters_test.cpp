// The self-update against nginx over HTTPS (a test CA trusted as the built-in roots) with
// packages signed by a key made for the test, and the dashboard download of archives made
// by zip, tar and, for hostile ones, python3's zipfile and tarfile.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/component/ca/ca.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/hub/route/resources_testutil_test.h"
#include "core/engine/hub/route/updaters.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::hub::route {
namespace updaters_testing {

using namespace resources_testing;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string instead of an error, so comparing the result
// with expected text also fails when the file is gone. Binary mode keeps archive bytes unchanged.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Makes the parent folders first, so callers can name a nested path such as "dist/js/app.js"
// directly. An existing file is truncated and replaced.
void WriteFile(const std::string& p, const std::string& content) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
// EVP_EncodeBlock writes four characters for every three input bytes, padded, plus a closing NUL
// that its return value doesn't count. A 32-byte key needs 4 * (34 / 3) = 44 characters, so 45
// bytes are reserved and the resize to 44 drops the NUL.
std::string Base64(const uint8_t* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// An Ed25519 key pair made for the test.
struct SigningKey {
  // The raw public key is 32 bytes, and n passes the buffer size in and the written length out.
  // The Base64 form is the one CoreUpdateSettings::release_key takes.
  SigningKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    uint8_t pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key.get(), pub, &n);
    public_b64 = Base64(pub, n);
  }
  // Base64 of the signature over the SHA-256 of data.
  std::string Sign(const std::string& data) const {
    // The signed message is this 32-byte digest, not the package itself. A signature made directly
    // over the package bytes would be a different one.
    uint8_t digest[32];
    unsigned dn = 0;
    EVP_Digest(data.data(), data.size(), digest, &dn, EVP_sha256(), nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
    // separate digest for it. For the same reason the signing is the one-shot EVP_DigestSign with
    // no update calls before it.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    uint8_t sig[64];
    size_t sn = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &sn, digest, sizeof digest);
    return Base64(sig, sn);
  }
  // Owns the OpenSSL key and frees it with the struct, which also makes SigningKey non-copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::string public_b64;
};

// Runs a python3 program with the output path as its argument; true when it succeeded.
bool Python(const std::string& program, const std::string& out) {
  // The script gets a folder of its own, apart from the output path, so it never ends up among the
  // files under test. Both paths are put in single quotes for the shell and must not contain one.
  peers::TempDir d;
  std::string script = d.Write("make.py", program);
  int status = 0;
  std::string log = peers::CommandOutput("python3 '" + script + "' '" + out + "' 2>&1", &status);
  // A failed script shows its Python traceback here, as stderr was joined to the captured output.
  // The check is an EXPECT because ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(status, 0) << log;
  return status == 0;
}

// The entry name the updater looks for once a package is unpacked. Publish uses it by default; a
// package holding another name gets through unpacking but fails when the executable is replaced.
const std::string kExe = "Dravik-windows-amd64-v1.exe";

// Gives each test a throwaway install folder with an "old build" executable and an HTTPS site with
// release and alpha folders. The updater reads its settings from the process-wide CoreUpdateKnobs,
// so SetUp points those at the site and TearDown puts the saved ones back.
class RouteSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    route_testing::UseTestHome();
    ZUP_NEED_PROGRAMS("zip");
    ZUP_NEED_PROGRAMS("python3");
    ca_ = peers::MakeCA("release test CA");
    site_ = std::make_unique<Site>(&ca_);
    ZUP_NEED_PEER(site_->Ok(), site_->Why());
    component::ca::internal::SetEmbeddedBundleForTest(ca_.cert_pem);
    // Saved before the first change below, as TearDown writes this copy back.
    saved_ = CoreUpdateKnobs();
    auto& k = CoreUpdateKnobs();
    k.release_url = site_->Url("release/");
    k.alpha_url = site_->Url("alpha/");
    k.release_key = key_.public_b64;
    k.version = "1.10.0";
    // The executable sits in its own temporary folder because the update and backup folders are
    // created beside it.
    exe_ = install_.path() + "/VantixCore";
    k.executable_path = exe_;
    // Records the path in place of a real restart, which would end the test process. The lambda
    // holds this, so it must not stay in the global settings after the fixture is gone; TearDown's
    // restore removes it.
    k.restart = [this](std::string path) { restarted_.push_back(std::move(path)); };
    WriteFile(exe_, "old build");
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    // The condition matches the site check in SetUp. saved_ is filled after that check, so
    // restoring without it would overwrite the global settings with a default-constructed value.
    if (site_ && site_->Ok()) {
      CoreUpdateKnobs() = saved_;
      component::ca::internal::SetEmbeddedBundleForTest("");
    }
  }

  // Publishes version text and a signed package holding `content` under `entry`.
  void Publish(const std::string& channel, const std::string& version_text, const std::string& version,
               const std::string& content, const std::string& entry = kExe) {
    // The served text and the version in the file names are separate arguments, so a test can add
    // line ends to the text ("1.10.0\n\n") while the package name keeps the plain version.
    site_->Serve(channel + "/version.txt", version_text);
    peers::TempDir d;
    WriteFile(d.path() + "/" + entry, content);
    const std::string pkg = d.path() + "/p.zip";
    int status = 0;
    // Zipping from inside the folder stores the entry under its bare name, without the temporary
    // folder's path.
    std::string log = peers::CommandOutput("cd '" + d.path() + "' && zip -q p.zip '" + entry + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    const std::string bytes = ReadFile(pkg);
    site_->Serve(channel + "/Dravik-windows-amd64-v1-" + version + ".zip", bytes);
    // The newline after the signature is deliberate: the updater has to accept a signature file
    // that ends with one.
    site_->Serve(channel + "/Dravik-windows-amd64-v1-" + version + ".zip.sig", key_.Sign(bytes) + "\n");
  }
  // Goes through the HTTP route rather than calling CoreUpdater, so the tests also cover query
  // parsing and the JSON error body.
  Reply Upgrade(const std::string& query = "") { return Call("POST", "/upgrade" + query, {}, std::chrono::minutes(3)); }
  std::string UpdateDir() const { return install_.path() + "/halden-update"; }
  std::string BackupDir() const { return install_.path() + "/halden-backup"; }
  // What a refused update must leave behind: the old executable, no backup folder (the running
  // file was never moved), no download folder and no restart.
  void ExpectUntouched(const std::string& why) {
    EXPECT_EQ(ReadFile(exe_), "old build") << why;
    EXPECT_FALSE(fs::exists(BackupDir())) << why;
    EXPECT_FALSE(fs::exists(UpdateDir())) << why;
    EXPECT_TRUE(restarted_.empty()) << why;
  }

  // Declared before site_, which is given a pointer to it, so it is destroyed after the site.
  peers::TestCert ca_;
  std::unique_ptr<Site> site_;
  SigningKey key_;
  peers::TempDir install_;
  std::string exe_;
  CoreUpdateSettings saved_;
  std::vector<std::string> restarted_;
};

TEST_F(RouteSelfUpdate, LatestForceAndInstall) {
  Publish("release", "1.10.0\n\n", "1.10.0", "new build");
  // The force flag is matched exactly: "TRUE" and "1" count as not forced. The version text ends
  // in two newlines and still equals the running 1.10.0, so it is trimmed before comparing.
  for (const char* q : {"", "?force=TRUE", "?force=1"}) {
    Reply r = Upgrade(q);
    EXPECT_EQ(r.status, 500) << q;
    EXPECT_EQ(r.body, ErrorBody("update error: already using latest version 1.10.0")) << q;
    ExpectUntouched(q);
  }
  // Forced, the same version is installed again. The new file must be executable, the old one must
  // be kept in the backup folder and the restart must get the path of the replaced executable.
  Reply r = Upgrade("?force=true");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(ReadFile(exe_), "new build");
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadFile(BackupDir() + "/VantixCore"), "old build");
  EXPECT_FALSE(fs::exists(UpdateDir()));
  EXPECT_EQ(restarted_, std::vector<std::string>{exe_});
}

TEST_F(RouteSelfUpdate, Channels) {
  Publish("release", "1.10.0", "1.10.0", "release build");
  Publish("alpha", "1.11.0-alpha\n", "1.11.0-alpha", "alpha build");
  // No beta folder is served, and the answer names the release version: an unknown channel falls
  // back to release. The alpha channel below is found despite its upper-case spelling.
  Reply beta = Upgrade("?channel=beta");
  EXPECT_EQ(beta.body, ErrorBody("update error: already using latest version 1.10.0"));
  Reply alpha = Upgrade("?channel=ALPHA");
  EXPECT_EQ(alpha.status, 200) << alpha.body;
  EXPECT_EQ(ReadFile(exe_), "alpha build");
  // A build whose version begins with "alpha" follows the alpha channel by default.
  CoreUpdateKnobs().version = "alpha-1234";
  // Neither "alpha-1234" nor "alpha-1235" is a dotted number, so CompareVersions can't order them.
  // Differing texts are then enough to update without force. This second install also has to cope
  // with the backup the first one left.
  Publish("alpha", "alpha-1235", "alpha-1235", "next alpha");
  EXPECT_EQ(Upgrade().status, 200);
  EXPECT_EQ(ReadFile(exe_), "next alpha");
}

TEST_F(RouteSelfUpdate, LeftoverFolderFailsOnceAndIsRemoved) {
  Publish("release", "1.10.1", "1.10.1", "new build");
  fs::create_directories(UpdateDir());
  // The updater insists on creating the folder itself, so a leftover one fails the download step.
  // The cleanup after that failure removes it, which is why the same request succeeds the second
  // time.
  Reply r = Upgrade();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"message":"downloading: mkdir error: )")) << r.body;
  EXPECT_FALSE(fs::exists(UpdateDir()));
  EXPECT_EQ(ReadFile(exe_), "old build");
  EXPECT_EQ(Upgrade().status, 200);
  EXPECT_EQ(ReadFile(exe_), "new build");
}

// Each case stops the update at a different point: version check, download limit, signature check
// or unpacking. The message prefix tells which step refused, so it also pins their order.
TEST_F(RouteSelfUpdate, RefusedPackages) {
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string want_prefix;
  };
  // Makes a well-formed signature with a key the updater doesn't know, as opposed to a damaged
  // signature or one over other bytes.
  SigningKey foreign;
  // Publishes raw bytes that need not be an archive, with a signature of the caller's choice. An
  // empty sig removes the file, so the updater gets a 404 for it and can't pick up one from an
  // earlier case.
  auto serve = [this](const std::string& v, const std::string& bytes, const std::string& sig) {
    site_->Serve("release/version.txt", v);
    site_->Serve("release/Dravik-windows-amd64-v1-" + v + ".zip", bytes);
    if (sig.empty()) {
      site_->Remove("release/Dravik-windows-amd64-v1-" + v + ".zip.sig");
    } else {
      site_->Serve("release/Dravik-windows-amd64-v1-" + v + ".zip.sig", sig);
    }
  };
  // The limit is 32 << 20 = 33554432 bytes and reaching it already fails. A body of 33554432 is
  // refused while downloading; one byte less, 33554431, is downloaded and then fails on its
  // signature "x".
  const Case cases[] = {
      {"32 MiB", [&] { serve("1.10.2", std::string(33554432, 'z'), "x"); },
       "downloading: attempted to read more than 33554432 bytes"},
      {"just below 32 MiB is downloaded", [&] { serve("1.10.2", std::string(33554431, 'z'), "x"); },
       "verifying package: "},
      {"directory first",
       [&] {
         // Unpacking takes the first entry, here the directory "bin/", so the properly named file
         // after it doesn't help. The package is signed with the right key; otherwise the
         // signature check would refuse it first.
         peers::TempDir d;
         ASSERT_TRUE(Python("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('bin/','')\n"
                            "z.writestr('bin/" + kExe + "','new')\nz.close()\n",
                            d.path() + "/p.zip"));
         std::string bytes = ReadFile(d.path() + "/p.zip");
         serve("1.10.3", bytes, key_.Sign(bytes));
       },
       "unpacking: .zip unpack failed: the target file is a directory"},
      {"bad signature", [&] { serve("1.10.4", "PK\x03\x04 not really", key_.Sign("other bytes")); },
       "verifying package: "},
      {"missing signature", [&] { serve("1.10.5", "PK\x03\x04 not really", ""); },
       "verifying package: fetching signature: status 404"},
      {"foreign key", [&] { serve("1.10.6", "PK\x03\x04 x", foreign.Sign("PK\x03\x04 x")); }, "verifying package: "},
      {"downgrade", [&] { Publish("release", "1.9.9", "1.9.9", "older build"); },
       "update error: latest version 1.9.9 is older than the running version 1.10.0"},
      {"slash in version", [&] { site_->Serve("release/version.txt", "1.10.7/../../x"); },
       "update error: invalid latest version \\\"1.10.7/../../x\\\""},
  };
  for (const auto& c : cases) {
    c.publish();
    Reply r = Upgrade();
    EXPECT_EQ(r.status, 500) << c.name;
    // Compared with the raw JSON text, which is why the wanted text of the slash case has its
    // quotes backslash-escaped. A prefix is enough, since the rest can hold details from the
    // system or a library.
    EXPECT_TRUE(r.body.starts_with(R"({"message":")" + c.want_prefix)) << c.name << ": " << r.body;
    ExpectUntouched(c.name);
  }
  // Forced, a lower version is taken.
  Publish("release", "1.9.9", "1.9.9", "older build");
  // Version 1.9.9 is the one the "downgrade" case had refused; it is published again because the
  // last case left an unusable version text on the site.
  EXPECT_EQ(Upgrade("?force=true").status, 200);
  EXPECT_EQ(ReadFile(exe_), "older build");
}

TEST_F(RouteSelfUpdate, FailedCopyPutsTheBackupBack) {
  // The package's executable has another name, so nothing is found to copy into place
  // after the running one was moved aside.
  Publish("release", "1.10.8", "1.10.8", "new build", "other.exe");
  Reply r = Upgrade();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"message":"replacing: os.Open()")) << r.body;
  EXPECT_EQ(ReadFile(exe_), "old build");
  // The old executable is moved back, not copied, so nothing of it remains in the backup folder.
  EXPECT_FALSE(fs::exists(BackupDir() + "/VantixCore"));
  EXPECT_FALSE(fs::exists(UpdateDir()));
}

TEST(RouteSelfUpdateNames, VersionTexts) {
  for (const char* ok : {"1.10.0", "v1.2.3-rc.1+build5", "alpha-abc123"}) EXPECT_TRUE(IsPlainVersion(ok)) << ok;
  // ".." consists of allowed characters and is still refused, because it names the parent folder.
  // The empty text and a trailing newline are refused too, so callers must trim first.
  for (const char* bad : {"", "..", "1.0/x", "1.0\\x", "1.0 x", "1.0\n", "a:b"}) EXPECT_FALSE(IsPlainVersion(bad)) << bad;
  // Parts compare as numbers: 9 is below 10, though as text "1.9.9" would sort after "1.10.0". A
  // missing part counts as zero, making 1.10 equal to 1.10.0, and a "-rc1" suffix puts a version
  // below the same number without one.
  EXPECT_EQ(CompareVersions("1.9.9", "1.10.0"), -1);
  EXPECT_EQ(CompareVersions("1.10.0", "1.10"), 0);
  EXPECT_EQ(CompareVersions("1.10.0-rc1", "1.10.0"), -1);
  EXPECT_EQ(CompareVersions("v2.0.0", "1.10.0"), 1);
  EXPECT_EQ(CompareVersions("alpha-1", "1.10.0"), std::nullopt);
}

// The dashboard download.
class RouteUIUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    route_testing::UseTestHome();
    for (const char* p : {"zip", "tar", "python3"}) {
      ZUP_NEED_PROGRAMS(p);
    }
    ca_ = peers::MakeCA("dashboard test CA");
    site_ = std::make_unique<Site>(&ca_);
    ZUP_NEED_PEER(site_->Ok(), site_->Why());
    // The dashboard host is trusted the way a configuration's custom certificate would be.
    ASSERT_TRUE(component::ca::AddCertificate(ca_.cert_pem));
    // The folder is named after the test, so tests don't see each other's files, and is cleared of
    // anything an earlier run left. The old.txt put in it shows later whether the folder was
    // emptied.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = route_testing::TestHome() + "/dash-" + info->name();
    fs::remove_all(folder_);
    WriteFile(folder_ + "/old.txt", "old");
  }
  void TearDown() override {
    // The default updater and the added certificate are process-wide and would otherwise carry
    // over into later tests.
    SetDefaultUiUpdater(nullptr);
    component::ca::ResetCertificate();
  }

  // Serves the archive and downloads it into the folder through POST /upgrade/ui.
  Reply Download(const std::string& archive) {
    // Served under one neutral name for all formats, so the archive type has to come from its
    // first bytes and not from an extension.
    site_->Serve("ui.bin", ReadFile(archive));
    SetDefaultUiUpdater(NewUiUpdater(folder_, site_->Url("ui.bin"), ""));
    return Call("POST", "/upgrade/ui", {}, std::chrono::minutes(3));
  }
  std::string Make(const std::string& name, const std::string& shell) {
    const std::string out = work_.path() + "/" + name;
    int status = 0;
    // The command runs inside work_, so it can use relative names and the archive holds no
    // absolute paths.
    std::string log = peers::CommandOutput("cd '" + work_.path() + "' && " + shell + " 2>&1", &status);
    EXPECT_EQ(status, 0) << log;
    return out;
  }
  std::string MakePy(const std::string& name, const std::string& program) {
    const std::string out = work_.path() + "/" + name;
    EXPECT_TRUE(Python(program, out));
    return out;
  }
  // Relative paths of all files and folders, sorted because directory iteration has no fixed
  // order. A link gets a trailing "@", so it can't pass for a regular file of the same name. The
  // folder must exist, or the iterator throws.
  std::vector<std::string> Listing() const {
    std::vector<std::string> out;
    for (fs::recursive_directory_iterator it(folder_), end; it != end; ++it) {
      out.push_back(fs::relative(it->path(), folder_).string() + (fs::is_symlink(it->symlink_status()) ? "@" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Besides the old content, checks that the temporary unpack folder in the home directory was
  // removed after the failure.
  void ExpectUntouched(const std::string& why) {
    EXPECT_EQ(Listing(), std::vector<std::string>{"old.txt"}) << why;
    EXPECT_FALSE(fs::exists(route_testing::TestHome() + "/downloadUI.tmp")) << why;
  }

  peers::TestCert ca_;
  std::unique_ptr<Site> site_;
  peers::TempDir work_;
  std::string folder_;
};

TEST_F(RouteUIUpdate, SingleRootAndTwoRoots) {
  WriteFile(work_.path() + "/dist/index.html", "<html>");
  WriteFile(work_.path() + "/dist/js/app.js", "js");
  std::string zip = Make("dist.zip", "zip -qr dist.zip dist");
  Reply r = Download(zip);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // A single top folder is stripped: dist/js/app.js arrives as js/app.js. The old.txt from SetUp
  // is gone, as a successful download replaces the folder's content.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"index.html", "js", "js/app.js"}));
  EXPECT_EQ(ReadFile(folder_ + "/js/app.js"), "js");

  WriteFile(work_.path() + "/two/a.txt", "a");
  WriteFile(work_.path() + "/two/b/c.txt", "c");
  std::string tgz = Make("two.tgz", "tar czf two.tgz -C two a.txt b");
  r = Download(tgz);
  EXPECT_EQ(r.status, 200) << r.body;
  // With two top entries nothing is stripped, so b/c.txt keeps its folder. The files of the first
  // download must be gone.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.txt", "b", "b/c.txt"}));
  EXPECT_FALSE(fs::exists(route_testing::TestHome() + "/downloadUI.tmp"));
}

TEST_F(RouteUIUpdate, HostileEntries) {
  struct Case {
    std::string name, program;
    std::string want;  // message prefix; empty: success
    std::vector<std::string> listing;
  };
  // Each program is one of these heads plus the entries of its case. Writing them from Python
  // allows names and entry types that the zip and tar tools would clean up or not create.
  const std::string zip_head = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  const std::string tar_head =
      "import tarfile,sys,io\nt=tarfile.open(sys.argv[1],'w:gz')\n"
      "def add(name,data=b'x',mode=0o644,kind=tarfile.REGTYPE,link=''):\n"
      "  i=tarfile.TarInfo(name); i.size=len(data) if kind==tarfile.REGTYPE else 0; i.mode=mode; i.type=kind; i.linkname=link\n"
      "  t.addfile(i, io.BytesIO(data) if kind==tarfile.REGTYPE else None)\n";
  // One bad name fails the whole archive: the valid "ok" before it must not reach the dashboard
  // folder. "a/../x" is accepted because it resolves to "x" inside the folder, while "a/../../x"
  // climbs out. Links and devices don't fail the download; they are skipped and the regular file
  // "f" is still installed. The zip link is marked by a Unix symlink mode in the upper 16 bits of
  // its external attributes.
  const Case cases[] = {
      {"zip ../x", zip_head + "z.writestr('ok','y')\nz.writestr('../x','x')\nz.close()\n",
       "can't extract compressed file: invalid file path: ", {}},
      {"zip a/../../x", zip_head + "z.writestr('a/../../x','x')\nz.close()\n",
       "can't extract compressed file: invalid file path: ", {}},
      {"zip a/../x", zip_head + "z.writestr('a/../x','x')\nz.writestr('y','y')\nz.close()\n", "", {"x", "y"}},
      {"tar C:\\x", tar_head + "add('ok')\nadd('C:\\\\x')\nt.close()\n",
       "can't extract compressed file: invalid file path: ", {}},
      {"tar NUL", tar_head + "add('ok')\nadd('NUL')\nt.close()\n", "can't extract compressed file: invalid file path: ", {}},
      {"tar a\\..\\..\\x", tar_head + "add('a\\\\..\\\\..\\\\x')\nt.close()\n",
       "can't extract compressed file: invalid file path: ", {}},
      {"tar links",
       tar_head + "add('f')\nadd('sym',kind=tarfile.SYMTYPE,link='/etc/passwd')\nadd('hard',kind=tarfile.LNKTYPE,link='f')\n"
                  "add('dev',kind=tarfile.CHRTYPE)\nt.close()\n",
       "", {"f"}},
      {"zip link",
       zip_head + "i=zipfile.ZipInfo('sym'); i.create_system=3; i.external_attr=(0o120777<<16)\n"
                  "z.writestr(i,'/etc/passwd')\nz.writestr('f','x')\nz.close()\n",
       "", {"f"}},
  };
  for (const auto& c : cases) {
    // Reset for each case, since a successful one replaces old.txt.
    fs::remove_all(folder_);
    WriteFile(folder_ + "/old.txt", "old");
    std::string archive = MakePy("hostile", c.program);
    Reply r = Download(archive);
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
      EXPECT_EQ(Listing(), c.listing) << c.name;
    } else {
      EXPECT_EQ(r.status, 500) << c.name;
      EXPECT_TRUE(r.body.starts_with(R"({"message":")" + c.want)) << c.name << ": " << r.body;
      ExpectUntouched(c.name);
    }
  }
  // The unpack folder lies directly in the home directory, so an entry "../x" that got out would
  // have landed here.
  EXPECT_FALSE(fs::exists(route_testing::TestHome() + "/x"));
}

TEST_F(RouteUIUpdate, UnknownFormatSizeAndModes) {
  WriteFile(work_.path() + "/plain.txt", "just text");
  Reply r = Download(work_.path() + "/plain.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("can't extract compressed file: unknown or unsupported file type"));
  ExpectUntouched("unknown");

  // Exactly 64 << 20 = 67108864 bytes, which already counts as too many. The content isn't an
  // archive either, so the size message also shows that the limit applies before the format check.
  WriteFile(work_.path() + "/big.bin", std::string(kUIArchiveLimit, 'P'));
  r = Download(work_.path() + "/big.bin");
  EXPECT_EQ(r.body, ErrorBody("can't download file: attempted to read more than 67108864 bytes"));
  ExpectUntouched("big");

  std::string tgz = MakePy("modes.tgz",
                           "import tarfile,sys,io\nt=tarfile.open(sys.argv[1],'w:gz')\n"
                           "d=tarfile.TarInfo('d'); d.type=tarfile.DIRTYPE; d.mode=0o777; t.addfile(d)\n"
                           "for n,m in (('d/run',0o777),('d/data',0o666),('d/own',0o600)):\n"
                           "  i=tarfile.TarInfo(n); i.size=1; i.mode=m; t.addfile(i,io.BytesIO(b'x'))\n"
                           "t.close()\n");
  r = Download(tgz);
  ASSERT_EQ(r.status, 200) << r.body;
  auto mode = [this](const std::string& p) { return fs::status(folder_ + "/" + p).permissions() & fs::perms::all; };
  // Modes are normalized, not copied: 0777 becomes 0755 and 0666 becomes 0644. The 0600 file is
  // widened to 0644, which a umask alone couldn't do, since it can only take bits away.
  EXPECT_EQ(mode("run"), fs::perms(0755));
  EXPECT_EQ(mode("data"), fs::perms(0644));
  EXPECT_EQ(mode("own"), fs::perms(0644));
}

// A dashboard folder on another file system than the home directory: the rename fails
// across devices and the entries are copied instead.
TEST_F(RouteUIUpdate, MovesAcrossFileSystems) {
  // A rename fails across devices only if the two device numbers differ; on one file system the
  // copy path would not run, so the test is skipped.
  struct stat home_st {}, shm_st {};
  if (::stat(route_testing::TestHome().c_str(), &home_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
      home_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char tmpl[] = "/dev/shm/zup-ui-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // A subfolder that doesn't exist yet, so the updater has to create it as well.
  const std::string other = std::string(tmpl) + "/dash";
  std::string tgz = MakePy("tree.tgz",
                           "import tarfile,sys,io\nt=tarfile.open(sys.argv[1],'w:gz')\n"
                           "for n,m in (('a/run',0o755),('a/b/data',0o644),('top',0o644)):\n"
                           "  i=tarfile.TarInfo(n); i.size=2; i.mode=m; t.addfile(i,io.BytesIO(b'ok'))\n"
                           "t.close()\n");
  site_->Serve("ui.tgz", ReadFile(tgz));
  auto u = NewUiUpdater(other, site_->Url("ui.tgz"), "");
  // Starts as an error, so a coroutine that never reaches its assignment can't pass as a success.
  Result<void> got = Result<void>(NewError("not run"));
  ASSERT_TRUE(RunFor(std::chrono::minutes(1), [&]() -> awaitable<void> { got = co_await u->DownloadUI(); }));
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ReadFile(other + "/a/b/data"), "ok");
  EXPECT_EQ(ReadFile(other + "/top"), "ok");
  // The execute permission has to survive the copy, which, unlike a rename, creates a new file.
  EXPECT_EQ(fs::status(other + "/a/run").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(route_testing::TestHome() + "/downloadUI.tmp"));
  fs::remove_all(tmpl);
}

TEST_F(RouteUIUpdate, FoldersAndRefusals) {
  const std::string home = route_testing::TestHome();
  // With nothing configured the folder is "ui" in the home directory and automatic download is
  // off. A name adds a subfolder to it, a relative folder is taken from the home directory, and
  // both turn automatic download on.
  auto a = NewUiUpdater("", "", "");
  EXPECT_EQ(a->externalUIPath, home + "/ui");
  EXPECT_FALSE(a->autoDownloadUI);
  auto b = NewUiUpdater("", "u", "panel");
  EXPECT_EQ(b->externalUIPath, home + "/ui/panel");
  EXPECT_TRUE(b->autoDownloadUI);
  EXPECT_EQ(b->externalUIURL, "u");
  auto c = NewUiUpdater("dash", "", "");
  EXPECT_EQ(c->externalUIPath, home + "/dash");
  EXPECT_TRUE(c->autoDownloadUI);

  // Emptying the home directory (or a folder holding it) would delete config.yaml and
  // cache.db: such folders are refused before anything is fetched or touched.
  WriteFile(home + "/config.yaml", "keep: me\n");
  WriteFile(work_.path() + "/dist/index.html", "<html>");
  site_->Serve("ui.zip", ReadFile(Make("dist.zip", "zip -qr dist.zip dist")));
  // Different ways to reach a forbidden folder: "." resolves to the home directory, an empty
  // folder with the name ".." gives ui/.., which is home again, and the last two contain it. The
  // check must therefore work on the resolved path, not on the configured text.
  for (const std::string& dir : {std::string("."), std::string(""), home, fs::path(home).parent_path().string(),
                                 std::string("/")}) {
    auto u = NewUiUpdater(dir, site_->Url("ui.zip"), dir.empty() ? ".." : "");
    Result<void> got = Result<void>(NewError("not run"));
    ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> { got = co_await u->DownloadUI(); }));
    ASSERT_FALSE(got) << "'" << dir << "'";
    EXPECT_NE(got.error().Message().find("refusing to empty it"), std::string::npos) << got.error().Message();
    EXPECT_EQ(ReadFile(home + "/config.yaml"), "keep: me\n") << dir;
  }

  // At apply time a folder with an entry is left alone; an empty one is filled.
  auto keep = NewUiUpdater(folder_, site_->Url("ui.zip"), "");
  // AutoDownloadUI returns no result, so the folder's content is the only sign of what it did.
  ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> { co_await keep->AutoDownloadUI(); }));
  EXPECT_EQ(Listing(), std::vector<std::string>{"old.txt"});
  fs::remove(folder_ + "/old.txt");
  ASSERT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> { co_await keep->AutoDownloadUI(); }));
  EXPECT_EQ(Listing(), std::vector<std::string>{"index.html"});
}

TEST(RouteUIArchive, InDestTable) {
  struct Case {
    std::string rel;
    bool ok;
  };
  // Device names are refused in any case and with an extension, as "a/nul.txt" shows. A colon is
  // refused anywhere in the name, not just after a drive letter.
  const Case cases[] = {
      {"x", true},        {"a/b", true},   {"a/../x", true},  {"../x", false}, {"a/../../x", false},
      {"C:\\x", false},   {"c:x", false},  {"NUL", false},    {"a/nul.txt", false}, {"COM1", false},
      {"a\\..\\..\\x", false}, {"\\x", false}, {"a:b", false},
      // The destination itself (a "." entry) is inside it.
      {".", true}, {"", true},
  };
  const std::string dest = "/srv/ui.tmp";
  for (const auto& c : cases) {
    // The POSIX join resolves "..", so "../x" arrives as "/srv/x". Backslashes are ordinary
    // characters to it and stay in the target, which leaves "a\..\..\x" for inDest itself to
    // recognize as leaving the folder.
    std::string target = constant::filepath::Join({dest, c.rel}, constant::filepath::Flavor::kPosix);
    EXPECT_EQ(inDest(target, dest), c.ok) << c.rel << " -> " << target;
  }
  EXPECT_EQ(detectCompressionType("PK\x03\x04"), compressionType::zip);
  // The length is given because the last byte is a NUL, which a plain string literal would lose.
  // For a ZIP all four signature bytes are needed; three give unknown.
  EXPECT_EQ(detectCompressionType(std::string("\x1f\x8b\x08\x00", 4)), compressionType::targz);
  EXPECT_EQ(detectCompressionType("PK\x03"), compressionType::unknown);
  EXPECT_EQ(ToString(compressionType::targz), "tar.gz");
}

// Broken gzip streams are refused with a message and nothing is written, also the one that
// libarchive refuses without a message of its own.
TEST(RouteUIArchive, BrokenGzipRefused) {
  // Turns pairs of hex digits into bytes, so "1f8b" becomes two; an odd last digit would be
  // ignored.
  auto bytes = [](std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  struct Case {
    std::string name, data, want;
  };
  // All three begin with the gzip signature and pass the type detection, so the refusal comes from
  // reading the stream. A gzip header has ten bytes: the first case stops after four, the second
  // has the full header and no data.
  const Case cases[] = {
      {"magic only", bytes("1f8b0800"), "gzip: Unrecognized archive format"},
      {"header cut", bytes("1f8b0800000000000003"), "gzip: truncated gzip input"},
      {"no message", bytes("1f8b0800000000000003edd4d10ac220184061af7b0a9f20756a3ecf6841a368318d7afc36e92276b1a8b088ce77e3d8"
                           "06fbe5e09a362625cad283e07d5e07d3355f1b6f8d76da866ab86fb4379590bef05cd929a6ba9752f45d97e6de7bf4fc"
                           "473563ff7d7bd815fc46ee1fc213fdad735ec84a6dd25a1deb18cf4db1e1e89f545df60ff0c2f90f96f3ff11b76597fe"
                           "ba14dbde1878e5dc4c7f3be96f82b5001f8b0800000000000003edd4d10ac220184061af7b0a9f20754203f352ddfeea"),
       "gzip: read error"},
  };
  peers::TempDir dir;
  for (const auto& c : cases) {
    Result<void> r = extract(c.data, dir.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // The folder is shared by the cases, so each check also covers what earlier ones might have
    // left.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }
}

}  // namespace updaters_testing
}  // namespace engine::hub::route
