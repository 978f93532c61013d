/*
 * Exercises the attachment file helpers against a fake desk and store, with real files in
 * temporary folders. The formatting tests are plain tables, while the file tests share a fixture
 * that points the private folder base at a directory of its own. A typical download test stores
 * bytes under an id, fetches them through the returned address and compares path, content and the
 * store's request count, which tells a reused local file from a new transfer. Save, open and share
 * receive their dialog, opener and sheet as arguments, so the tests pass in small fakes that
 * record or answer.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "client/pages/account/share_sheet.h"
#include "client/pannel/support/support_files.h"
#include "client/pannel/support/support_picking.h"
#include "client/pannel/support/support_test_support.h"

namespace zup::pannel::support {
namespace {

using testsupport::kToken;
using zup::testing::FakeSupport;
using zup::testing::RunTask;

// The unit is chosen from the byte count, not from the rounded text: 1048575 / 1024 is 1023.999,
// printed as "1024.0 KB", while one byte more gives "1.0 MB". GB is the largest unit, so
// 2199023255552 / 1073741824 stays "2048.0 GB".
TEST(SupportFormatTest, SizesAndDurations) {
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"},          {512, "512 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},     {20971520, "20.0 MB"},
      {1073741824, "1.0 GB"}, {2199023255552, "2048.0 GB"}};
  for (const auto& [bytes, want] : sizes) EXPECT_EQ(formatAttachmentSize(bytes), want) << bytes;
  // Fractions of a second are dropped, not rounded, so 59.9 gives "0:59". Minutes do not roll over
  // into hours: 4500 = 75 * 60 gives "75:00".
  const std::pair<std::optional<double>, std::optional<std::string>> durations[] = {
      {std::nullopt, std::nullopt}, {-1.0, std::nullopt}, {std::nan(""), std::nullopt}, {5.0, "0:05"},
      {59.9, "0:59"},  {60.0, "1:00"}, {61.0, "1:01"}, {3599.0, "59:59"}, {3600.0, "60:00"}, {4500.0, "75:00"}};
  for (const auto& [seconds, want] : durations) EXPECT_EQ(formatAttachmentDuration(seconds), want);
}

TEST(SupportFormatTest, SafeFileNames) {
  // The path case loses its slashes but keeps its dots, since a name with other characters in it
  // is not "dots only" and without a separator it cannot leave the folder. The NUL case passes its
  // length explicitly, because a plain literal would end at "a". The last case shows that bytes of
  // multi-byte characters are not taken for control characters.
  const std::pair<std::string, std::string> cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"  report.pdf  ", "report.pdf"},
      {"   ", "attachment"},
      {"", "attachment"},
      {"..", "attachment"},
      {".", "attachment"},
      {"...", "attachment"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a\\b/c*d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there\x7f", "tab_here_"},
      {"报告.pdf", "报告.pdf"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(safeAttachmentFileName(name), want) << name;
  // 304 bytes go in. The extension keeps its 4, so the stem is cut to 251 and ".pdf" starts at
  // index 251.
  const std::string longName = safeAttachmentFileName(std::string(300, 'a') + ".pdf");
  EXPECT_EQ(longName.size(), 255u);
  EXPECT_EQ(longName.substr(251), ".pdf");
  // Cut on a character boundary: 100 three-byte characters.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "文";
  const std::string cut = safeAttachmentFileName(cjk + ".txt");
  // The stem may use 255 - 4 = 251 bytes, which holds at most 83 whole characters (249 bytes). The
  // result can therefore be shorter than the limit, hence "at most" here and not an exact length.
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
  // A stem length that is not a multiple of 3 would mean a split character and invalid UTF-8.
  EXPECT_EQ((cut.size() - 4) % 3, 0u);
}

// Gives every test a folder base of its own, so files left by one test cannot be mistaken for
// reusable downloads in another.
class SupportFilesTest : public testsupport::SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    setSupportTempBase(base_.path().toStdString());
  }
  // The override is a process-wide variable. Left set, it would send later tests to a directory
  // that is removed together with this fixture.
  void TearDown() override { setSupportTempBase(""); }

  // A stored attachment on the store and its access address.
  std::string Stored(std::int64_t id, const std::string& bytes, const std::string& mime = "text/plain") {
    FakeSupport::Slot s;
    s.id = id;
    s.owner = kToken;
    s.mimeType = mime;
    s.bytes = bytes;
    s.size = static_cast<std::int64_t>(bytes.size());
    s.uploaded = s.completed = true;
    // Storing under an id already in use replaces the earlier slot.
    desk_->book().uploads[id] = s;
    // The number in the query comes from the book's issue counter, raised here by one, so two
    // calls for the same id return different addresses.
    return store_->origin() + "/file/" + std::to_string(id) + "?n=" + std::to_string(++desk_->book().accessIssued);
  }
  // The size is given separately from the stored bytes, so a test can claim a wrong length, or 0
  // for an unknown one.
  SupportAttachment Attachment(std::int64_t id, const std::string& name, std::int64_t size) {
    SupportAttachment a;
    a.id = id;
    a.originalName = name;
    a.fileSize = size;
    return a;
  }
  // Runs the coroutine to its end and lets its exception through, which the EXPECT_THROW checks
  // rely on. Progress is left empty and the stall time keeps its default.
  std::string Download(const SupportAttachment& a, const std::string& url) {
    return RunTask(downloadSupportAttachment(a, url, {}, DownloadOptions{&*overrides_, &clock_}));
  }
  // A file that cannot be opened reads as "<missing>", so the comparison fails with a readable
  // text instead of looking like an empty file.
  static std::string Read(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
  }
  // Counts requests for ids 7, 8 and 9. A test that stores another id has to add it here, or its
  // downloads go uncounted.
  int Downloads() { return store_->countTo("/file/7") + store_->countTo("/file/8") + store_->countTo("/file/9"); }

  QTemporaryDir base_;
};

TEST_F(SupportFilesTest, DownloadReusesAFileOfTheKnownLengthAndReplacesOthers) {
  const std::string url = Stored(7, "hello");
  const std::string path = Download(Attachment(7, "a:b.txt", 5), url);
  EXPECT_EQ(path, base_.path().toStdString() + "/support/7/a_b.txt");
  EXPECT_EQ(Read(path), "hello");
  // The mask holds the four execute bits and reading by others; 0 means that none of them is set.
  EXPECT_EQ(QFile::permissions(QString::fromStdString(path)) &
                (QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther | QFile::ReadOther),
            0);
  // The file on disk has 5 bytes and the attachment says 5, so it is reused and the count stays at
  // 1.
  EXPECT_EQ(Download(Attachment(7, "a:b.txt", 5), url), path);
  EXPECT_EQ(Downloads(), 1);
  // A file of another length is downloaded again; an unknown size always is.
  WriteFile("x", "");
  // Cut to 2 bytes, the file no longer matches the known 5, which forces the second request.
  QFile::resize(QString::fromStdString(path), 2);
  EXPECT_EQ(Read(Download(Attachment(7, "a:b.txt", 5), url)), "hello");
  EXPECT_EQ(Downloads(), 2);
  // Size 0 stands for unknown, so there is nothing to compare the local file with: two calls raise
  // the count from 2 to 4.
  Download(Attachment(7, "a:b.txt", 0), url);
  Download(Attachment(7, "a:b.txt", 0), url);
  EXPECT_EQ(Downloads(), 4);
  // Same name, own folders.
  const std::string other = Download(Attachment(8, "a:b.txt", 3), Stored(8, "two"));
  EXPECT_NE(other, path);
  EXPECT_EQ(Read(other), "two");
  EXPECT_EQ(Read(path), "hello");
}

TEST_F(SupportFilesTest, DotsAndControlNamesStayInTheAttachmentsFolder) {
  const std::string url = Stored(9, "x");
  // Used as it is, ".." would name the parent "support" folder. The safe name is applied before
  // the path is built, so the file lands inside folder 9.
  EXPECT_EQ(Download(Attachment(9, "..", 1), url), base_.path().toStdString() + "/support/9/attachment");
  EXPECT_EQ(Download(Attachment(9, std::string("a\0b", 3), 1), url), base_.path().toStdString() + "/support/9/a_b");
  EXPECT_TRUE(QFileInfo(base_.path() + "/support").isDir());
}

TEST_F(SupportFilesTest, FailedDownloadsLeaveNoPartFile) {
  // A body longer than the attachment's size.
  const std::string url = Stored(7, "0123456789");
  // The store sends 10 bytes for an attachment of 3. The download fails, and neither the part file
  // nor the target may remain.
  EXPECT_THROW(Download(Attachment(7, "long.bin", 3), url), http::DownloadError);
  EXPECT_FALSE(QFileInfo::exists(base_.path() + "/support/7/long.bin.part"));
  EXPECT_FALSE(QFileInfo::exists(base_.path() + "/support/7/long.bin"));
  // A refused address (expired) and a refused scheme.
  desk_->expireAccessUrls();
  EXPECT_THROW(Download(Attachment(7, "long.bin", 10), url), http::DownloadError);
  EXPECT_THROW(Download(Attachment(7, "long.bin", 10), "file:///etc/passwd"), http::DownloadError);
  // The attachment's folder itself stays after a failure; it is checked as a whole, so a leftover
  // under another name would show too.
  EXPECT_TRUE(QDir(base_.path() + "/support/7").isEmpty());
}

TEST_F(SupportFilesTest, ASymlinkedFolderIsRefused) {
  QTemporaryDir elsewhere;
  ASSERT_TRUE(QDir().mkpath(base_.path() + "/support"));
  // The link sits where the folder for id 7 would be made. Making the folder then finds an
  // existing entry, and the check sees a link and raises before any request, so the count below
  // stays 0 and nothing is written behind the link.
  ASSERT_TRUE(QFile::link(elsewhere.path(), base_.path() + "/support/7"));
  EXPECT_THROW(Download(Attachment(7, "a.txt", 5), Stored(7, "hello")), SupportStateError);
  EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(SupportFilesTest, SaveAsReplacesOnlyWithAWholeCopy) {
  const std::string source = WriteFile("source.txt", "new content");
  const std::string target = WriteFile("target.txt", "old content");
  // Builds a dialog that ignores the suggested name and answers with a fixed path. The coroutine
  // reads the path from its closure, so the dialog object must live until the coroutine has
  // finished.
  auto choose = [](std::string path) {
    return [path](std::string) -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> p = path;
      co_return p;
    };
  };
  std::string suggested;
  // Notes the suggested name and then cancels. The name arrives already made safe, as "a_b.txt".
  auto record = [&](std::string s) -> QCoro::Task<std::optional<std::string>> {
    suggested = s;
    co_return std::nullopt;
  };
  EXPECT_FALSE(RunTask(saveSupportFileAs(source, "a:b.txt", record)));
  EXPECT_EQ(suggested, "a_b.txt");
  // An empty path from the dialog counts as cancelled, the same as none.
  EXPECT_FALSE(RunTask(saveSupportFileAs(source, "x", choose(""))));
  // A failed copy (the source is gone) keeps the user's file.
  EXPECT_THROW(RunTask(saveSupportFileAs(files_.path().toStdString() + "/gone", "x", choose(target))),
               SupportFileSystemError);
  EXPECT_EQ(Read(target), "old content");
  EXPECT_TRUE(RunTask(saveSupportFileAs(source, "x", choose(target))));
  EXPECT_EQ(Read(target), "new content");
  // Onto its own path, through another spelling of it: true without copying.
  const std::string self = files_.path().toStdString() + "/./source.txt";
  EXPECT_TRUE(RunTask(saveSupportFileAs(source, "x", choose(self))));
  EXPECT_EQ(Read(source), "new content");
  // Just source.txt and target.txt: neither the failed copy nor the successful one left a visible
  // temporary file behind.
  EXPECT_EQ(QDir(files_.path()).entryList(QDir::Files).size(), 2);
}

TEST_F(SupportFilesTest, OpenRefusesLaunchersAndPrograms) {
  std::vector<QUrl> opened;
  DesktopOpener opener = [&](const QUrl& u) {
    opened.push_back(u);
    return true;
  };
  const std::string desktop = WriteFile("free-gift.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c 'rm -rf ~'\n");
  EXPECT_THROW(RunTask(openSupportFile(desktop, opener)), SupportOpenBlockedError);
  // An ELF program under an innocent name is known by its content.
  const std::string elf = files_.path().toStdString() + "/photo.dat";
  // Needs a real ELF program at /bin/true; the assertion ends the test when it cannot be copied.
  ASSERT_TRUE(QFile::copy("/bin/true", QString::fromStdString(elf)));
  EXPECT_THROW(RunTask(openSupportFile(elf, opener)), SupportOpenBlockedError);
  const std::string script = WriteFile("run.sh", "#!/bin/sh\necho hi\n");
  EXPECT_THROW(RunTask(openSupportFile(script, opener)), SupportOpenBlockedError);
  // All three refusals must come before the opener is called, so nothing has been recorded yet.
  EXPECT_TRUE(opened.empty());
  const std::string text = WriteFile("notes.txt", "just text");
  RunTask(openSupportFile(text, opener));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(text)));
  try {
    RunTask(openSupportFile(text, [](const QUrl&) { return false; }));
    // Reached when no exception came. An exception of another type is not caught below and fails
    // the test as well.
    ADD_FAILURE();
  } catch (const SupportFileSystemError& e) {
    EXPECT_STREQ(e.what(), "Unable to open file");
    EXPECT_EQ(e.path(), text);
  }
}

TEST_F(SupportFilesTest, ShareHandsTheFileToTheSheet) {
  struct Sheet : accountpages::ShareSheet {
    void shareText(const std::string&, const std::string&) override {}
    void shareFile(const std::string& path, const std::string&) override { files.push_back(path); }
    std::vector<std::string> files;
  } sheet;
  // Nothing creates this path, so the test also shows that sharing passes it on unchanged without
  // needing the file to exist.
  RunTask(shareSupportFile("/x/y.png", sheet));
  EXPECT_EQ(sheet.files, (std::vector<std::string>{"/x/y.png"}));
}

}  // namespace
}  // namespace zup::pannel::support
