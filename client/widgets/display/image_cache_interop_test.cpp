// The image cache against nginx on a loopback port: PNG and SVG icons, one served already
// expired, an oversized body and a missing file.
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/http/test_peers.h"
#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"
#include <QQmlParserStatus>
#include <functional>
#include "client/widgets/display/image_cache.h"

namespace zup::display {
namespace {

using http::testpeers::Daemon;
using http::testpeers::FreePort;
using http::testpeers::WriteFile;

// PNG is lossless, so a pixel read back after a download has exactly this colour, and looking at
// (0, 0) is enough to tell which picture was served.
QByteArray pngOf(QColor colour) {
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(colour);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

// Each test gets its own directory, nginx process and store. SetUp writes the files and the
// configuration, starts the server and makes the store last; tests then change the served picture
// through setPng() and the store's time through clock_.
class IconServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    const QString www = dir_.path() + "/www";
    // The directory has to exist before setPng(), because QFile creates a file but no missing
    // parent directory.
    QDir().mkpath(www);
    setPng(pngOf(Qt::red));
    WriteFile(www + "/icon.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=\"10\" height=\"10\" "
              "fill=\"#00ff00\"/></svg>");
    // 2 << 20 is 2,097,152, so this body is one byte longer than 2 MiB.
    WriteFile(www + "/big.png", std::string((std::size_t{2} << 20) + 1, 'x'));
    port_ = FreePort();
    const std::string d = dir_.path().toStdString();
    // Both PNG addresses read the same file, so one setPng() changes both; they differ in their
    // lifetime, 3600 seconds against 0.
    const std::string conf =
        "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n"
        "http {\n  access_log " + d + "/access.log;\n  client_body_temp_path " + d + "/tmp;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + www.toStdString() + ";\n"
        "    location = /icon.png { add_header Cache-Control \"max-age=3600\"; }\n"
        "    location = /stale.png { alias " + www.toStdString() + "/icon.png; add_header Cache-Control \"max-age=0\"; }\n"
        "  }\n}\n";
    WriteFile(dir_.path() + "/nginx.conf", conf);
    std::string why;
    // With these directives nginx stays in the foreground as a single process, so the process
    // started here is the server itself.
    ASSERT_TRUE(nginx_.Start("nginx", {"-p", dir_.path(), "-c", dir_.path() + "/nginx.conf", "-g",
                                       "daemon off; master_process off;"},
                             "127.0.0.1", port_, &why))
        << why;
    store_ = std::make_unique<ImageCacheStore>(ImageCacheStore::Options{dir_.path() + "/cache", nullptr, &clock_});
  }
  // WriteOnly drops the old content, and the file is closed when f goes out of scope, so the next
  // request reads the complete new picture.
  void setPng(const QByteArray& bytes) {
    QFile f(dir_.path() + "/www/icon.png");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QString url(const char* path) const { return QString("http://127.0.0.1:%1%2").arg(port_).arg(path); }
  QImage imageOf(const ImageCacheStore::File& file) const {
    QFile f(file.path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return decodePicture(f.readAll(), false).image;
  }

  // Members are destroyed from the last to the first: the store goes while the clock it was given
  // still exists, and the directory goes after nginx_, which serves from it.
  QTemporaryDir dir_;
  int port_ = 0;
  Daemon nginx_;
  testing::FakeClock clock_;
  std::unique_ptr<ImageCacheStore> store_;
};

TEST_F(IconServer, ValidFileIsAHitWithoutDownload) {
  const auto first = testing::RunTask(store_->downloadFile(url("/icon.png")));
  ASSERT_TRUE(first);
  EXPECT_EQ(imageOf(*first).pixelColor(0, 0), QColor(Qt::red));
  const auto cached = store_->getFileFromCache(url("/icon.png"));
  ASSERT_TRUE(cached);
  EXPECT_FALSE(store_->isExpired(*cached));
  EXPECT_EQ(store_->downloadCount(), 1);
  // Named by the address's hash, not by anything the address says.
  EXPECT_FALSE(cached->path.contains("icon"));
  // max-age=3600 is 60 minutes, so 61 is just past it without real waiting. The entry is still
  // found, but now counts as expired.
  clock_.advance(std::chrono::minutes(61));
  EXPECT_TRUE(store_->isExpired(*store_->getFileFromCache(url("/icon.png"))));
}

TEST_F(IconServer, ExpiredFileIsShownThenRefreshed) {
  ASSERT_TRUE(testing::RunTask(store_->downloadFile(url("/stale.png"))));
  const auto stale = store_->getFileFromCache(url("/stale.png"));
  ASSERT_TRUE(stale);
  // max-age=0 makes the entry expired with the clock standing still, yet the lookup returns it and
  // its picture can be decoded.
  EXPECT_TRUE(store_->isExpired(*stale));
  EXPECT_EQ(imageOf(*stale).pixelColor(0, 0), QColor(Qt::red));
  // The new colour tells a real second fetch from the stored copy being handed out again.
  setPng(pngOf(Qt::blue));
  const auto fresh = testing::RunTask(store_->downloadFile(url("/stale.png")));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(imageOf(*fresh).pixelColor(0, 0), QColor(Qt::blue));
  EXPECT_EQ(store_->downloadCount(), 2);
}

TEST_F(IconServer, SvgOversizedAndMissing) {
  const auto svg = testing::RunTask(store_->downloadFile(url("/icon.svg")));
  ASSERT_TRUE(svg);
  QFile f(svg->path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(decodePicture(f.readAll(), true).svg);

  EXPECT_EQ(testing::RunTask(store_->downloadFile(url("/big.png"))), std::nullopt);
  // A failed download must leave no entry behind, or a later lookup would offer it as a picture.
  EXPECT_EQ(store_->getFileFromCache(url("/big.png")), std::nullopt);
  EXPECT_EQ(testing::RunTask(store_->downloadFile(url("/missing.png"))), std::nullopt);
  EXPECT_EQ(store_->getFileFromCache(url("/missing.png")), std::nullopt);
}

// The widget: an expired file is shown at once and replaced by the new one; a valid one
// is shown without a download; a widget that goes away during the download is left alone.
bool waitFor(const std::function<bool()>& done) {
  QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more, so a condition that came true in the last round counts even if the deadline
  // has passed.
  return done();
}

// Follows the order in which the QML engine creates an item: classBegin, the properties, then
// componentComplete. The calls go through QQmlParserStatus, where they are public; QQuickItem
// declares its overrides protected.
std::unique_ptr<CachedImage> startImage(const QString& url) {
  auto item = std::make_unique<CachedImage>();
  auto* status = static_cast<QQmlParserStatus*>(item.get());
  status->classBegin();
  item->setUrl(url);
  status->componentComplete();
  return item;
}

TEST_F(IconServer, WidgetShowsCachedThenRefreshed) {
  ImageCacheStore::setDefaultInstance(store_.get());
  auto stale = startImage(url("/stale.png"));
  ASSERT_TRUE(waitFor([&] { return stale->status() == "done"; })) << stale->status().toStdString();
  EXPECT_TRUE(stale->ready());
  EXPECT_EQ(store_->downloadCount(), 1);

  // Expired: shown from the cache at once, then downloaded again.
  auto again = startImage(url("/stale.png"));
  // No events have been processed since startImage(), so the picture must have come from the cache
  // during creation.
  EXPECT_TRUE(again->ready());
  ASSERT_TRUE(waitFor([&] { return again->status() == "done"; }));
  EXPECT_EQ(store_->downloadCount(), 2);

  // Valid: a cache hit never downloads.
  auto first = startImage(url("/icon.png"));
  ASSERT_TRUE(waitFor([&] { return first->status() == "done"; }));
  auto hit = startImage(url("/icon.png"));
  EXPECT_EQ(hit->status(), "cached");
  EXPECT_TRUE(hit->ready());
  // Two downloads of stale.png and one of icon.png; the hit added none.
  EXPECT_EQ(store_->downloadCount(), 3);

  // Gone while waiting: the download ends and nothing touches the item.
  auto gone = startImage(url("/icon.svg"));
  gone.reset();
  // The cache entry shows that the download ran to its end after its item was destroyed.
  EXPECT_TRUE(waitFor([&] { return store_->getFileFromCache(url("/icon.svg")).has_value(); }));

  // Refused scheme and missing file: the placeholder stays.
  auto refused = startImage("file:///etc/hostname");
  ASSERT_TRUE(waitFor([&] { return refused->status() == "failed"; }));
  EXPECT_FALSE(refused->ready());
  auto missing = startImage(url("/missing.png"));
  ASSERT_TRUE(waitFor([&] { return missing->status() == "failed"; }));
  EXPECT_FALSE(missing->ready());
  // The fixture destroys the store after the test, so the default must not go on pointing to it.
  ImageCacheStore::setDefaultInstance(nullptr);
}

}  // namespace
}  // namespace zup::display

// The widget is a Qt Quick item, so the program runs under a GUI application (offscreen).
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // No exec() is needed: waitFor() processes the events while a test waits.
  return RUN_ALL_TESTS();
}
