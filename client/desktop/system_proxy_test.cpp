// The system proxy: GNOME's settings through gsettings on the keyfile backend in a folder of
// the test, KDE's kioslaverc, the settings found first put back by the stop or after a
// crash, and the manager's calls for each state change.
#include <filesystem>
#include <fstream>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/desktop/key_file.h"
#include "client/desktop/system_proxy.h"
#include "client/storage/atomic_file.h"
#include "tests/interop/dialer/peer_rule.h"

namespace {

using namespace zup::desktop;

// The keyfile backend of GSettings under a temporary XDG_CONFIG_HOME, for this process and
// the gsettings programs it starts; the variables are put back afterwards.
class GnomeProxySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUP_NEED_PROGRAMS("gsettings");
    ASSERT_TRUE(dir_.isValid());
    // The old values are read before the qputenv calls overwrite them. qgetenv gives a null
    // QByteArray for a variable that is not set, which TearDown tells apart from one set to an
    // empty value.
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) saved_.emplace_back(name, qgetenv(name));
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toLocal8Bit());
    // Asked only once the variables are set, so the query already goes to the keyfile backend; get
    // answers nullopt when gsettings does not know the schema.
    ZUP_NEED_PACKAGE(get("org.gnome.system.proxy", "mode"), "the GNOME proxy schema", "gsettings-desktop-schemas");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value.isNull()) {
        qunsetenv(name);
      } else {
        qputenv(name, value);
      }
    }
  }
  // Answers the value as GVariant text, so strings keep their quotes ('manual') and numbers have
  // none (7890). A program that fails or takes over 20 seconds gives nullopt, which equals no
  // expected text and so fails the comparison.
  static std::optional<std::string> get(const char* schema, const char* key) {
    QProcess p;
    p.start("gsettings", {"get", schema, key});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) return std::nullopt;
    return p.readAllStandardOutput().trimmed().toStdString();
  }
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper; the
  // calling test is marked failed but runs on.
  static void set(const char* schema, const char* key, const char* value) {
    QProcess p;
    p.start("gsettings", {"set", schema, key, value});
    ASSERT_TRUE(p.waitForFinished(20000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }
  // Built afresh on each call but with the same folders, so two proxies made from it share one
  // saved file.
  LinuxSystemProxyOptions options() const {
    return {.home = dir_.filePath("home").toStdString(),
            .dirs = {.dataHome = dir_.filePath("data").toStdString(), .configHome = dir_.filePath("config").toStdString()},
            .desktop = ProxyDesktop::gnome,
            .gsettings = "gsettings"};
  }
  std::string savedFile() const { return options().home + "/" + std::string(kSavedProxyFile); }

  QTemporaryDir dir_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST_F(GnomeProxySettings, SetThenRestored) {
  std::filesystem::create_directories(options().home);
  set("org.gnome.system.proxy", "mode", "auto");
  set("org.gnome.system.proxy", "ignore-hosts", "['corp.example']");
  set("org.gnome.system.proxy.http", "host", "proxy.corp");
  set("org.gnome.system.proxy.http", "port", "3128");

  LinuxSystemProxy proxy(options());
  ASSERT_TRUE(proxy.startProxy(7890, {"localhost", "*.lan", "it's"}));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  // GVariant prints a string that holds an apostrophe in double quotes, so the text read back
  // differs from the escaped form gvariantStringList gives.
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), R"(['localhost', '*.lan', "it's"])");
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
    EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(get(schema, "port"), "7890") << schema;
  }
  // A new port while set: the settings kept are still the first ones.
  ASSERT_TRUE(proxy.startProxy(7891, {}));
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "7891");
  ASSERT_TRUE(proxy.stopProxy());
  // 'auto' shows that the second startProxy did not save again; had it done so, the stop would
  // have put back 'manual' and port 7890.
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['corp.example']");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''");
  EXPECT_FALSE(std::filesystem::exists(savedFile()));
  // Nothing kept: a stop changes nothing.
  EXPECT_FALSE(proxy.stopProxy());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
}

TEST_F(GnomeProxySettings, NextStartAfterACrashRestores) {
  std::filesystem::create_directories(options().home);
  set("org.gnome.system.proxy", "mode", "none");
  {
    // The crash is an object that goes out of scope without stopProxy; the check after the block
    // shows that its settings stay in place.
    LinuxSystemProxy crashed(options());
    ASSERT_TRUE(crashed.startProxy(7890, {"localhost"}));
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  LinuxSystemProxy next(options());
  EXPECT_TRUE(next.restoreSaved());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  // The test never sets this port, so 8080 is the schema's own default, back in place of 7890.
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "8080");
}

TEST(KdeProxySettings, SetThenRestoredKeepingOtherLines) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string config = dir.filePath("config").toStdString();
  std::filesystem::create_directories(config);
  const std::string rc = config + "/kioslaverc";
  const std::string original = "[$Version]\nupdate_info=kioslave.upd:kde4.2\n\n[Proxy Settings]\nProxyType=0\nReversedException=false\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before startProxy runs.
  std::ofstream(rc) << original;
  LinuxSystemProxy proxy({.home = dir.filePath("home").toStdString(),
                          .dirs = {.dataHome = dir.filePath("data").toStdString(), .configHome = config},
                          .desktop = ProxyDesktop::kde,
                          .gsettings = "gsettings"});
  ASSERT_TRUE(proxy.startProxy(7890, {"localhost", "*.lan"}));
  const KeyFile set = KeyFile::parse(zup::storage::readWholeFile(rc));
  EXPECT_EQ(set.value("Proxy Settings", "ProxyType"), "1");
  // The address and the port are separated by a space here, not a colon.
  EXPECT_EQ(set.value("Proxy Settings", "httpProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(set.value("Proxy Settings", "socksProxy"), "socks://127.0.0.1 7890");
  EXPECT_EQ(set.value("Proxy Settings", "NoProxyFor"), "localhost,*.lan");
  EXPECT_EQ(set.value("Proxy Settings", "ReversedException"), "false");
  ASSERT_TRUE(proxy.stopProxy());
  // Compared byte for byte: ProxyType is 0 again, and the added httpProxy, socksProxy and
  // NoProxyFor keys must be gone, not just emptied.
  EXPECT_EQ(zup::storage::readWholeFile(rc), original);
}

TEST(GVariantText, StringListsAreEscaped) {
  EXPECT_EQ(gvariantStringList({}), "[]");
  EXPECT_EQ(gvariantStringList({"a", "b'c", R"(d\e)"}), R"(['a', 'b\'c', 'd\\e'])");
}

// Notes each call as one line of text. The manager calls it from its worker thread and the list
// has no lock, so a test may read it only after waitForIdle or stopAndWait.
class RecordingProxy : public SystemProxy {
 public:
  bool startProxy(int port, const std::vector<std::string>& bypass) override {
    std::string line = "start " + std::to_string(port);
    for (const auto& b : bypass) line += " " + b;
    calls.push_back(line);
    return true;
  }
  bool stopProxy() override {
    calls.push_back("stop");
    return true;
  }
  std::vector<std::string> calls;
};

TEST(ProxyManager, CallsFollowTheState) {
  auto proxy = std::make_shared<RecordingProxy>();
  ProxyManager manager(proxy);
  using zup::models::ProxyState;
  // isStart is left out and so false: the systemProxy switch alone does not lead to a start.
  const ProxyState stopped({.systemProxy = true, .bassDomain = {"localhost"}, .port = 7890});
  manager.onState(stopped);                                             // first call always counts
  manager.onState(stopped);                                             // unchanged
  manager.onState(stopped.copyWith({.isStart = true}));                 // set
  manager.onState(stopped.copyWith({.isStart = true, .bassDomain = std::vector<std::string>{"a", "b"}}));  // again
  manager.onState(stopped.copyWith({.isStart = true, .systemProxy = false, .bassDomain = std::vector<std::string>{"a", "b"}}));
  manager.onState(stopped.copyWith({.systemProxy = false}));           // stop
  manager.waitForIdle();
  // Six states give five lines, since the repeated one is dropped. The last two are both stops: a
  // changed state is passed on even when it leads to the same call as before.
  EXPECT_EQ(proxy->calls,
            (std::vector<std::string>{"stop", "start 7890 localhost", "start 7890 a b", "stop", "stop"}));
  manager.stopAndWait();
  EXPECT_EQ(proxy->calls.back(), "stop");
}

}  // namespace
