// Group icons come from the profile, so their addresses are outside input. The cache
// fetches only http and https (anything else shows the placeholder and is logged), through
// the client's HTTP client factory with a time-out and a 2 MiB body cap; files are kept
// under the cache folder by the hash of their address with a validity time; pictures
// decode under an allocation limit and a pixel bound.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <cstddef>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/common/date_time.h"

class QSvgRenderer;

namespace zup::http {
class HttpOverrides;
class Request;
}  // namespace zup::http

namespace zup::display {

// Raster pictures larger than this on either side are not decoded.
inline constexpr int kMaxImageSide = 4096;
// The decoder's allocation bound, in MiB.
inline constexpr int kImageAllocationLimitMb = 64;

// A picture decoded from bytes: a raster image (under the decoder's bounds) or, for SVG,
// a renderer. Empty when the bytes are neither.
struct Picture {
  QImage image;
  std::shared_ptr<QSvgRenderer> svg;
  bool isNull() const { return image.isNull() && !svg; }
};
Picture decodePicture(const QByteArray& bytes, bool svg);

class ImageCacheStore {
 public:
  struct Options {
    QString directory;  // made when missing
    const http::HttpOverrides* overrides = nullptr;  // none: the shipped roots of the installation
    common::Clock* clock = nullptr;  // the process clock when none
    common::Milliseconds validity{std::chrono::hours(24 * 7)};  // when the answer names none
    common::Milliseconds timeout{15000};  // no progress for this long ends a download
    std::size_t maxBodyBytes = std::size_t{2} << 20;
  };
  struct File {
    QString path;
    common::DateTime validTill;
  };

  explicit ImageCacheStore(Options options);
  ~ImageCacheStore();

  // The store every widget uses: the one installed, else one under the user's cache folder
  // made at first use.
  static ImageCacheStore& defaultInstance();
  // Not owned; nullptr goes back to the built-in one.
  static void setDefaultInstance(ImageCacheStore* store);

  std::optional<File> getFileFromCache(const QString& url) const;
  // Downloads into the cache under the address; none (logged) when the scheme is not http
  // or https or the download fails.
  QCoro::Task<std::optional<File>> downloadFile(QString url);
  bool isExpired(const File& file) const;

  // Entries stored under a name of the caller's instead of their address, for pictures
  // whose address changes while the picture does not (a chat attachment's, whose access
  // address lasts minutes). The body's cap is the caller's; such entries do not expire.
  std::optional<File> getFileByKey(const QString& key) const;
  // None (logged) when the scheme is not http or https, the body exceeds the cap or the
  // download fails.
  QCoro::Task<std::optional<File>> downloadFileAs(QString key, QString url, std::size_t maxBytes);

  int downloadCount() const { return downloads_; }
  const QString& directory() const { return options_.directory; }

 private:
  common::Clock& clock() const;
  QString keyPath(const QString& url, const char* suffix) const;
  common::DateTime validTillOf(const std::vector<std::pair<std::string, std::string>>& headers) const;

  Options options_;
  std::unique_ptr<http::HttpOverrides> ownOverrides_;
  std::unique_ptr<http::Request> request_;
  int downloads_ = 0;
};

// The picture of an address (looked up once, when the item is complete) or of Base64 data.
// `ready` is false while nothing can be drawn, so the QML side shows its placeholder.
class CachedImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  // Image data after "base64,"; set instead of url. Invalid data keeps the last picture.
  Q_PROPERTY(QString data READ data WRITE setData NOTIFY dataChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
  // "idle", "cached", "downloading", "done" or "failed": where the lookup stands.
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)

 public:
  explicit CachedImage(QQuickItem* parent = nullptr);
  ~CachedImage() override;
  void paint(QPainter* painter) override;

  QString url() const { return url_; }
  void setUrl(const QString& url);
  QString data() const { return data_; }
  void setData(const QString& data);
  bool ready() const { return !picture_.isNull(); }
  QString status() const { return status_; }

 signals:
  void urlChanged();
  void dataChanged();
  void readyChanged();
  void statusChanged();

 protected:
  void componentComplete() override;

 private:
  QCoro::Task<void> lookUp(QString url);
  bool show(const QString& path, bool svg);
  // Keeps the old picture when the new one is null; true when it was taken.
  bool setPicture(Picture picture);
  void setStatus(const QString& s);

  QString url_;
  QString data_;
  QString status_{QStringLiteral("idle")};
  Picture picture_;
  bool started_ = false;
};

}  // namespace zup::display
