/*
 * Tests the editor controller on plain text documents, without a Quick item. Undo, search, folding
 * and file imports run directly, since their results are there when the call returns. URL imports
 * go through real HTTP requests to an nginx on loopback, with a fetcher installed per case to set
 * small limits, and wait in the event loop for the end signal. The import tests start from the
 * text "kept", which shows whether a failed import left the document alone and whether one undo
 * takes back a successful one.
 */
#include "client/pages/editor/code_editor.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "client/http/http_overrides.h"
#include "client/http/request.h"
#include "client/http/test_peers.h"

namespace zup::editor {
namespace {

// Members are destroyed in reverse order, so the controller detaches while the document still
// exists.
struct EditorFixture {
  QTextDocument document;
  CodeEditorController controller;
  EditorFixture(const QString& text = {}) {
    document.setPlainText(text);
    // The starting text must not count as an undoable step; tests expect canUndo() to be false at
    // first.
    document.clearUndoRedoStacks();
    controller.setDocument(&document);
  }
};

TEST(EditorController, ReplaceAllIsOneUndoStep) {
  EditorFixture f("const a = 1;");
  EXPECT_FALSE(f.controller.canUndo());
  // A separate typed step before the replacement shows that undo stops at the typed text and does
  // not run on to the starting text.
  QTextCursor typing(&f.document);
  typing.movePosition(QTextCursor::End);
  typing.insertText("\n// typed");
  EXPECT_TRUE(f.controller.canUndo());
  f.controller.replaceAll("imported\nwhole\ntext");
  EXPECT_EQ(f.controller.text(), "imported\nwhole\ntext");
  f.controller.undo();
  EXPECT_EQ(f.controller.text(), "const a = 1;\n// typed");
  EXPECT_TRUE(f.controller.canRedo());
  f.controller.redo();
  EXPECT_EQ(f.controller.text(), "imported\nwhole\ntext");
}

TEST(EditorController, SearchCounter) {
  EditorFixture f("a1 a2 a3\na4 a5\na6 a7");
  QSignalSpy changes(&f.controller, &CodeEditorController::searchChanged);
  f.controller.openSearch();
  // Search is open but the query is still empty, so there is nothing to count.
  EXPECT_EQ(f.controller.counterText("none"), "none");
  f.controller.setQuery("a");
  EXPECT_EQ(f.controller.matchCount(), 7);
  // Two steps from index 0 reach index 2, shown as 3/7. The third "a" is at position 6, after "a1
  // " and "a2 " of three characters each.
  f.controller.nextMatch();
  f.controller.nextMatch();
  EXPECT_EQ(f.controller.counterText("none"), "3/7");
  EXPECT_EQ(f.controller.currentStart(), 6);
  // The indexes go 2, 1, 0 and then wrap to 6, shown as 7/7.
  f.controller.previousMatch();
  f.controller.previousMatch();
  f.controller.previousMatch();
  EXPECT_EQ(f.controller.counterText("none"), "7/7");
  f.controller.setRegex(true);
  // An unclosed bracket is no valid expression: it gives no result instead of an error.
  f.controller.setQuery("a[");
  EXPECT_FALSE(f.controller.hasResult());
  EXPECT_EQ(f.controller.counterText("none"), "none");
  // Editing the text searches again.
  f.controller.setQuery("a[67]");
  EXPECT_EQ(f.controller.matchCount(), 2);
  // No search call follows; the document's change signal alone must bring the count from 2 to 1.
  f.controller.replaceAll("a6");
  EXPECT_EQ(f.controller.matchCount(), 1);
  f.controller.closeSearch();
  EXPECT_FALSE(f.controller.searching());
  EXPECT_FALSE(f.controller.hasResult());
  EXPECT_GT(changes.count(), 0);
}

TEST(EditorController, FoldingHidesBlocks) {
  EditorFixture f("a:\n  b:\n    c: 1\n  d: 2\ne: 3");
  auto marks = f.controller.foldMarks();
  ASSERT_EQ(marks.size(), 2);
  EXPECT_EQ(marks[0].toMap()["line"].toInt(), 0);
  EXPECT_EQ(marks[0].toMap()["last"].toInt(), 3);
  // The inner range is folded first, so that unfolding the outer one later can show that the inner
  // fold was remembered.
  f.controller.toggleFold(1);
  EXPECT_TRUE(f.controller.isLineVisible(1));
  EXPECT_FALSE(f.controller.isLineVisible(2));
  f.controller.toggleFold(0);
  for (int l = 1; l <= 3; ++l) EXPECT_FALSE(f.controller.isLineVisible(l)) << l;
  EXPECT_TRUE(f.controller.isLineVisible(4));
  EXPECT_TRUE(f.controller.foldMarks()[0].toMap()["folded"].toBool());
  // Hiding lines is not an edit.
  EXPECT_FALSE(f.controller.canUndo());
  f.controller.toggleFold(0);
  EXPECT_TRUE(f.controller.isLineVisible(1));
  EXPECT_FALSE(f.controller.isLineVisible(2));  // the inner fold stays
  f.controller.toggleFold(4);                   // not a fold: nothing
  // Each line break takes one position, as in the string: 3 + 5 + 9 + 7 gives 24.
  EXPECT_EQ(f.controller.lineStart(4), QString("a:\n  b:\n    c: 1\n  d: 2\n").size());
}

TEST(EditorController, ImportFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    QByteArray bytes;
    bool replaced;
    QString text;
  };
  // In the second case the byte e9 would begin a three-byte sequence in UTF-8, but the data ends
  // there, so decoding must refuse it.
  const Case cases[] = {
      {"utf8.js", QByteArray("const main = (c) => c; // \xe4\xbd\xa0\xe5\xa5\xbd"), true,
       QString::fromUtf8("const main = (c) => c; // 你好")},
      {"latin1.js", QByteArray("// caf\xe9"), false, "kept"},
  };
  for (const auto& c : cases) {
    EditorFixture f("kept");
    const QString path = dir.filePath(c.name);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.bytes);
    // Closing writes out the buffered bytes before the import reads the file by its path.
    file.close();
    QSignalSpy notices(&f.controller, &CodeEditorController::notice);
    QSignalSpy imported(&f.controller, &CodeEditorController::imported);
    f.controller.importFile(QUrl::fromLocalFile(path));
    // No waiting is needed, as importFile() emits before it returns.
    ASSERT_EQ(imported.count(), 1) << c.name;
    EXPECT_EQ(imported[0][0].toBool(), c.replaced) << c.name;
    EXPECT_EQ(f.controller.text(), c.text) << c.name;
    EXPECT_EQ(notices.count(), c.replaced ? 0 : 1) << c.name;
    if (c.replaced) {
      f.controller.undo();
      EXPECT_EQ(f.controller.text(), "kept") << c.name;
    }
  }
}

// nginx on loopback serves the import cases; /slow goes to a socket that never answers.
class EditorImportPeers : public ::testing::Test {
 protected:
  // One server serves the whole suite. Start-up problems are kept in `ok` and `why`, and SetUp()
  // turns them into a failure with the reason.
  static void SetUpTestSuite() {
    peers_ = new Peers();
    peers_->start();
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(peers_->ok) << peers_->why; }

  // The server is declared after the directory holding its files and is therefore destroyed before
  // it.
  struct Peers {
    QTemporaryDir dir;
    QTcpServer silent;
    http::testpeers::Daemon nginx;
    int port = 0;
    bool ok = false;
    std::string why;
    void start() {
      using namespace http::testpeers;
      // Port 0 lets the system choose a free one. Connections complete in the listen queue, but
      // nothing ever reads or answers them.
      if (!silent.listen(QHostAddress("127.0.0.1"), 0)) {
        why = "no loopback listener";
        return;
      }
      const std::string d = dir.path().toStdString();
      QDir().mkpath(dir.path() + "/files");
      WriteFile(dir.path() + "/files/script.js", "const main = (config) => {\n  // \xe4\xbd\xa0\xe5\xa5\xbd\n  return config;\n}");
      WriteFile(dir.path() + "/files/latin1.js", "// caf\xe9");
      // 4096 bytes, well above the 1024-byte cap that the test sets.
      WriteFile(dir.path() + "/files/big.js", std::string(4096, 'x'));
      // Another process can take the port between FreePort() and nginx binding it, so a failed
      // start is tried again with a new port, three times at most.
      for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        port = FreePort();
        // Every path nginx writes to is inside the temporary directory. The 120 s proxy time-out
        // is far longer than the client's 300 ms, so on /slow the client gives up first.
        const std::string conf =
            "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log " +
            d + "/access.log;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " +
            d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
            std::to_string(port) + ";\n  location /files/ { alias " + d + "/files/; }\n  location = /slow { proxy_pass http://127.0.0.1:" +
            std::to_string(silent.serverPort()) + "; proxy_read_timeout 120s; }\n }\n}\n";
        WriteFile(dir.path() + "/nginx.conf", conf);
        // In the foreground and without a master process, nginx stays the very process that was
        // started.
        ok = nginx.Start("nginx", {"-p", dir.path(), "-c", dir.path() + "/nginx.conf", "-g", "daemon off; master_process off;"},
                         "127.0.0.1", port, &why);
      }
    }
  };
  static inline Peers* peers_ = nullptr;
};

TEST_F(EditorImportPeers, UrlCases) {
  const http::HttpOverrides overrides = http::HttpOverrides::create({});
  const std::string base = "http://127.0.0.1:" + std::to_string(peers_->port);
  struct Case {
    std::string url;
    bool replaced;
    QString text;
    QStringList notices;  // start of each notice, in order
  };
  const Case cases[] = {
      {base + "/files/script.js", true, QString::fromUtf8("const main = (config) => {\n  // 你好\n  return config;\n}"),
       {"The script was fetched over plain http"}},
      {base + "/files/missing.js", false, "kept", {"Import failed: "}},
      {base + "/files/latin1.js", false, "kept", {"The file is not UTF-8"}},
      {base + "/files/big.js", false, "kept", {"Import failed: the response body is larger than"}},
      {base + "/slow", false, "kept", {"Import failed: the download stalled"}},
      // ftp passes the dialog's URL check; the request layer refuses it, and says so.
      {"ftp://127.0.0.1:" + std::to_string(peers_->port) + "/files/script.js", false, "kept",
       {"Import failed: only http and https URLs can be downloaded"}},
  };
  for (const auto& c : cases) {
    http::RequestOptions options;
    options.overrides = &overrides;
    options.endpoints = {};
    options.maxBodyBytes = 1024;
    // Only the stalled case gets a short limit; the others have 30 s, so a slow machine does not
    // turn them into stalls.
    options.downloadInactivity = common::Milliseconds(c.url.ends_with("/slow") ? 300 : 30000);
    // std::function needs a copyable callable, so the request is shared; the installed lambda also
    // keeps it alive during the fetch.
    auto request = std::make_shared<http::Request>(std::move(options));
    setUrlFetcher([request](std::string url) { return request->getTextResponseForUrl(std::move(url)); });

    EditorFixture f("kept");
    QSignalSpy notices(&f.controller, &CodeEditorController::notice);
    QSignalSpy imported(&f.controller, &CodeEditorController::imported);
    f.controller.importUrl(QString::fromStdString(c.url));
    // The signal may already have come inside importUrl(), and wait() sees only later ones, so the
    // count is checked first.
    ASSERT_TRUE(imported.count() > 0 || imported.wait(20000)) << c.url;
    EXPECT_EQ(imported[0][0].toBool(), c.replaced) << c.url;
    EXPECT_EQ(f.controller.text(), c.text) << c.url;
    // Stops here on a different count, since the loop below indexes the notices by the expected
    // number.
    ASSERT_EQ(notices.count(), c.notices.size()) << c.url;
    for (int i = 0; i < c.notices.size(); ++i) {
      EXPECT_TRUE(notices[i][0].toString().startsWith(c.notices[i])) << c.url << ": " << notices[i][0].toString().toStdString();
    }
    if (c.replaced) {
      f.controller.undo();
      EXPECT_EQ(f.controller.text(), "kept") << c.url;
    }
  }
  // Restores the default fetch. The installed lambda holds a request that points to the local
  // `overrides`, so it must go before this function ends.
  setUrlFetcher({});
}

}  // namespace
}  // namespace zup::editor
