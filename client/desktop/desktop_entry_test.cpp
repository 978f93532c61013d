// Desktop entries: the Exec quoting round trip (also through desktop-file-validate), the
// scheme handler found by xdg-mime, mimeapps.list keeping its other lines, and launch at
// login read, written and left alone when in line.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/desktop/desktop_entry.h"
#include "client/desktop/key_file.h"
#include "client/storage/atomic_file.h"
#include "tests/interop/dialer/peer_rule.h"

namespace {

using namespace zup::desktop;

std::string readText(const std::string& path) { return zup::storage::readWholeFile(path); }

TEST(ExecQuoting, RoundTrips) {
  const std::string cases[] = {
      "/opt/zup/zup",
      "/home/a b/Zup App/zup",
      "/tmp/$HOME/`id`/zup",
      "/tmp/100%/zup %u",
      R"(/tmp/say "hi"/zup)",
      R"(/tmp/back\slash/zup)",
      "/tmp/semi;colon/zup",
  };
  // The fourth path holds a literal %u. It is stored as %%u within the quotes, so it comes back as
  // part of the path and is not confused with the field code behind it.
  for (const std::string& path : cases) {
    const std::string value = execValue(path, {"%u"});
    auto args = splitExecValue(value);
    ASSERT_TRUE(args.has_value()) << path << " -> " << value;
    ASSERT_EQ(args->size(), 2u) << value;
    EXPECT_EQ((*args)[0], path) << value;
    EXPECT_EQ((*args)[1], "%u") << value;
  }
}

TEST(ExecQuoting, EscapesAsTheRulesSay) {
  // '"' escaped by the quoting, then every backslash doubled as a string value.
  EXPECT_EQ(execValue(R"(/a "b"/c)"), R"("/a \\"b\\"/c")");
  // The percent sign is doubled by the quoting alone; the string escapes leave it as it is.
  EXPECT_EQ(execValue("/a/100%"), R"("/a/100%%")");
  EXPECT_EQ(execValue("/a/$x"), R"("/a/\\$x")");
  // One backslash becomes two in the quoting and four in the file.
  EXPECT_EQ(execValue(R"(/a\b)"), R"("/a\\\\b")");
}

TEST(ExecQuoting, RefusesBrokenQuoting) {
  // In order: no closing quote; after the string escapes are undone, a backslash before q, which
  // is not among the four characters that may follow one; and an argument that stops before its
  // closing quote.
  for (std::string_view value : {R"("/no/end)", R"("/bad\\q")", R"("/ends\)"}) {
    EXPECT_FALSE(splitExecValue(value).has_value()) << value;
  }
}

TEST(KeyFile, EditsKeepOtherLines) {
  KeyFile file = KeyFile::parse(
      "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=eog.desktop;\n");
  // A new key goes to the end of its group, ahead of the blank line, an existing key keeps its
  // place, and a new group is added last after a blank line.
  file.set("Default Applications", "x-scheme-handler/zup", "zup.desktop");
  file.set("Default Applications", "text/html", "chromium.desktop");
  file.set("New Group", "k", "v");
  EXPECT_EQ(file.text(),
            "# mine\n[Default Applications]\ntext/html=chromium.desktop\nx-scheme-handler/zup=zup.desktop\n\n"
            "[Added Associations]\nimage/png=eog.desktop;\n\n[New Group]\nk=v\n");
  file.remove("Added Associations", "image/png");
  EXPECT_FALSE(file.value("Added Associations", "image/png").has_value());
  EXPECT_EQ(file.value("Default Applications", "x-scheme-handler/zup"), "zup.desktop");
}

// Gives each test its own data and config folders and a program whose path has a blank, a dollar
// sign, a percent sign and quotes, so the file tests go through the quoting too.
class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    dirs_ = {.dataHome = dir_.filePath("data").toStdString(), .configHome = dir_.filePath("config").toStdString()};
    exe_ = dir_.filePath("Zup $100% \"x\"/zup").toStdString();
    std::filesystem::create_directories(std::filesystem::path(exe_).parent_path());
    std::ofstream(exe_) << "#!/bin/sh\n";
    ::chmod(exe_.c_str(), 0755);
  }
  QTemporaryDir dir_;
  XdgDirs dirs_;
  std::string exe_;
};

TEST_F(DesktopEntries, SchemesAreRegisteredAndFound) {
  std::filesystem::create_directories(dirs_.configHome);
  std::ofstream(dirs_.configHome + "/mimeapps.list") << "[Default Applications]\ntext/plain=gedit.desktop\n";
  registerSchemes(dirs_, exe_);
  const std::string entryPath = dirs_.dataHome + "/applications/zup.desktop";
  const KeyFile entry = KeyFile::parse(readText(entryPath));
  auto args = splitExecValue(*entry.value("Desktop Entry", "Exec"));
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{exe_, "%u"}));
  EXPECT_EQ(entry.value("Desktop Entry", "MimeType"),
            "x-scheme-handler/zup;x-scheme-handler/orvexhalden;x-scheme-handler/vantix;");
  const KeyFile list = KeyFile::parse(readText(dirs_.configHome + "/mimeapps.list"));
  EXPECT_EQ(list.value("Default Applications", "text/plain"), "gedit.desktop");
  for (std::string_view scheme : kSchemes) {
    EXPECT_EQ(list.value("Default Applications", "x-scheme-handler/" + std::string(scheme)), "zup.desktop");
  }

  // A later start with the same executable writes nothing.
  const auto before = std::filesystem::last_write_time(entryPath);
  const std::string listBefore = readText(dirs_.configHome + "/mimeapps.list");
  registerSchemes(dirs_, exe_);
  // The write time is compared because a rewrite with equal text would not show in the content.
  EXPECT_EQ(std::filesystem::last_write_time(entryPath), before);
  EXPECT_EQ(readText(dirs_.configHome + "/mimeapps.list"), listBefore);

  // The checks above need no outside programs and have run by now; those below ask the desktop's
  // own tools.
  ZUP_NEED_PROGRAMS("desktop-file-validate", "xdg-mime");
  const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
  const QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
  QProcess check;
  check.start(validate, {QString::fromStdString(entryPath)});
  ASSERT_TRUE(check.waitForFinished(30000));
  EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString()
                                 << check.readAllStandardError().toStdString();

  QProcess query;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", QString::fromStdString(dirs_.dataHome));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString(dirs_.configHome));
  // Pointing the system-wide folders at a path that does not exist keeps installed entries out, so
  // the answer has to come from the files written here.
  env.insert("XDG_DATA_DIRS", dir_.filePath("none"));
  env.insert("XDG_CONFIG_DIRS", dir_.filePath("none"));
  // Without these variables xdg-mime does not recognise a running desktop and reads the files
  // itself instead of asking that desktop's tools.
  env.remove("XDG_CURRENT_DESKTOP");
  env.remove("DESKTOP_SESSION");
  env.remove("KDE_FULL_SESSION");
  env.remove("GNOME_DESKTOP_SESSION_ID");
  query.setProcessEnvironment(env);
  // This scheme differs from the entry's name, so the answer shows that the mapping was used.
  query.start(xdgMime, {"query", "default", "x-scheme-handler/orvexhalden"});
  ASSERT_TRUE(query.waitForFinished(30000));
  EXPECT_EQ(query.readAllStandardOutput().trimmed().toStdString(), "zup.desktop")
      << query.readAllStandardError().toStdString();
}

TEST_F(DesktopEntries, AutoLaunch) {
  AutoLaunch launch(dirs_, exe_);
  EXPECT_FALSE(launch.isEnable());
  launch.updateStatus(true);
  ASSERT_TRUE(launch.isEnable());
  const std::string path = launch.entryPath();
  const std::string text = readText(path);

  // In line already: nothing is written (a marker left in the file stays).
  std::ofstream(path, std::ios::app) << "# marker\n";
  launch.updateStatus(true);
  EXPECT_EQ(readText(path), text + "# marker\n");

  // Switched off by the desktop, or naming another program: not enabled.
  struct Case {
    const char* extra;
    std::string exec;
  };
  // Each entry has a single thing wrong: the first two name this program but carry one off switch,
  // the third carries no switch but names another program.
  const Case cases[] = {
      {"Hidden=true\n", execValue(exe_)},
      {"X-GNOME-Autostart-enabled=false\n", execValue(exe_)},
      {"", execValue("/usr/bin/other")},
  };
  for (const Case& c : cases) {
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nExec=" << c.exec << "\n" << c.extra;
    EXPECT_FALSE(launch.isEnable()) << c.extra << c.exec;
  }
  // enable builds the entry from nothing, so whatever stood in the file, here the other program's
  // line, is gone.
  launch.updateStatus(true);
  EXPECT_TRUE(launch.isEnable());
  // Disabling removes the file and does not merely mark it as hidden.
  launch.updateStatus(false);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
