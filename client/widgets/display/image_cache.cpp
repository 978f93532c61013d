/*
 * Stores downloaded pictures on disk and paints them in a QML item. A hashed name leads to a .bin
 * body and a .json note, and an entry counts only when both exist and the note repeats the address
 * or key asked for. CachedImage looks its url up on completion, shows a stored picture at once and
 * downloads when there is none or it has expired. Keyed entries go through downloadFileAs and
 * getFileByKey instead. The downloads are coroutines, so the item may be gone when one resumes.
 */
#include "client/widgets/display/image_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPainter>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "client/common/app_path.h"
#include "client/common/utils.h"
#include "client/http/http_overrides.h"
#include "client/http/request.h"

namespace zup::display {

Q_LOGGING_CATEGORY(lcImageCache, "zup.imagecache")

Picture decodePicture(const QByteArray& bytes, bool svg) {
  Picture out;
  if (bytes.isEmpty()) return out;
  if (svg) {
    auto renderer = std::make_shared<QSvgRenderer>(bytes);
    if (renderer->isValid()) out.svg = std::move(renderer);
    return out;
  }
  // This limit is static in Qt and holds for every QImageReader in the process.
  QImageReader::setAllocationLimit(kImageAllocationLimitMb);
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Asks for the size before any pixels are decoded. A side of 4096 passes and 4097 does not; when
  // the format tells no size, only the allocation limit applies.
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > kMaxImageSide || size.height() > kMaxImageSide)) return out;
  out.image = reader.read();
  return out;
}

namespace {

ImageCacheStore* installedImageStore = nullptr;

}  // namespace

ImageCacheStore::ImageCacheStore(Options options) : options_(std::move(options)) {
  QDir().mkpath(options_.directory);
  if (!options_.overrides) {
    // The shipped roots, as every client of the application trusts; none when the
    // installation has no readable copy (then only http icons load).
    try {
      ownOverrides_ = std::make_unique<http::HttpOverrides>(
          http::HttpOverrides::create(http::rootAssetPaths(common::AppPath::instance().executableDirPath())));
    } catch (const std::exception& e) {
      qCWarning(lcImageCache) << "image cache without trust roots:" << e.what();
      ownOverrides_ = std::make_unique<http::HttpOverrides>(http::HttpOverrides::create({}));
    }
    // From here on the options point into ownOverrides_, which is declared before request_ and
    // therefore destroyed after it.
    options_.overrides = ownOverrides_.get();
  }
  http::RequestOptions ro;
  ro.overrides = options_.overrides;
  ro.clock = options_.clock;
  ro.endpoints = {};
  ro.downloadInactivity = options_.timeout;
  ro.maxBodyBytes = options_.maxBodyBytes;
  request_ = std::make_unique<http::Request>(std::move(ro));
}

// Defined here because the header only forward-declares HttpOverrides and Request, and unique_ptr
// needs the complete types to delete them.
ImageCacheStore::~ImageCacheStore() = default;

// The built-in store is made on the first call that finds none installed, so installing one early
// keeps the default folder from being created.
ImageCacheStore& ImageCacheStore::defaultInstance() {
  if (installedImageStore) return *installedImageStore;
  static ImageCacheStore builtIn(Options{
      QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/imageCache")});
  return builtIn;
}

// The installed store must outlive the downloads started on it, and must be replaced here before
// it is destroyed.
void ImageCacheStore::setDefaultInstance(ImageCacheStore* store) { installedImageStore = store; }

common::Clock& ImageCacheStore::clock() const {
  return options_.clock ? *options_.clock : common::processClock();
}

// The hash turns an address of any length and characters into 64 hex digits that fit a file name.
QString ImageCacheStore::keyPath(const QString& url, const char* suffix) const {
  const QByteArray hash = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex();
  return options_.directory + QLatin1Char('/') + QString::fromLatin1(hash) + QLatin1String(suffix);
}

std::optional<ImageCacheStore::File> ImageCacheStore::getFileFromCache(const QString& url) const {
  QFile meta(keyPath(url, ".json"));
  if (!meta.open(QIODevice::ReadOnly)) return std::nullopt;
  // A damaged note, or one cut at 64 KiB, parses to an empty object; its missing address then
  // makes the lookup a miss.
  const QJsonObject info = QJsonDocument::fromJson(meta.read(64 << 10)).object();
  // Two addresses with one hash would be one file: the stored address must match.
  if (info.value(QLatin1String("url")).toString() != url) return std::nullopt;
  const QString path = keyPath(url, ".bin");
  if (!QFile::exists(path)) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(info.value(QLatin1String("validTill")).toDouble());
  return File{path, common::DateTime::fromMillisecondsSinceEpoch(ms)};
}

bool ImageCacheStore::isExpired(const File& file) const {
  // The end itself counts as expired, so an entry with validity 0 is stale at once, yet can still
  // be shown while a new copy loads.
  return !clock().now().isBefore(file.validTill);
}

common::DateTime ImageCacheStore::validTillOf(const std::vector<std::pair<std::string, std::string>>& headers) const {
  const std::int64_t now = clock().now().millisecondsSinceEpoch();
  std::int64_t validity = options_.validity.count();
  for (const auto& [name, value] : headers) {
    if (QString::fromStdString(name).compare(QLatin1String("cache-control"), Qt::CaseInsensitive) != 0) continue;
    for (const QString& part : QString::fromStdString(value).split(QLatin1Char(','))) {
      const QString d = part.trimmed().toLower();
      if (d == QLatin1String("no-cache") || d == QLatin1String("no-store")) validity = 0;
      if (d.startsWith(QLatin1String("max-age="))) {
        bool ok = false;
        const qlonglong seconds = d.mid(8).toLongLong(&ok);
        // max-age=3600 gives 3,600,000 ms. The cap of one year comes before the multiplication, so
        // a huge number cannot overflow; a malformed or negative one leaves the validity as it
        // was.
        if (ok && seconds >= 0) validity = std::min<qlonglong>(seconds, 365LL * 24 * 3600) * 1000;
      }
    }
  }
  return common::DateTime::fromMillisecondsSinceEpoch(now + validity);
}

// Takes the address by value because a reference could dangle while the coroutine is suspended.
QCoro::Task<std::optional<ImageCacheStore::File>> ImageCacheStore::downloadFile(QString url) {
  const QUrl target(url);
  if (!target.isValid() || (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https"))) {
    qCWarning(lcImageCache) << "refused image address with scheme" << target.scheme();
    co_return std::nullopt;
  }
  // Counts attempts: a failed download is included, a refused address is not.
  ++downloads_;
  profile::FileResponse response;
  try {
    response = co_await request_->getFileResponseForUrl(url.toStdString());
  } catch (const std::exception& e) {
    qCWarning(lcImageCache) << "image download failed:" << e.what();
    co_return std::nullopt;
  }
  if (!response.body) co_return std::nullopt;
  const File file{keyPath(url, ".bin"), validTillOf(response.headers)};
  // QSaveFile replaces the file only on commit, so a broken write leaves the old body. The note
  // follows the body, so a first download that stops between them leaves no valid entry.
  QSaveFile body(file.path);
  if (!body.open(QIODevice::WriteOnly)) co_return std::nullopt;
  body.write(response.body->data(), static_cast<qint64>(response.body->size()));
  if (!body.commit()) co_return std::nullopt;
  QSaveFile meta(keyPath(url, ".json"));
  if (!meta.open(QIODevice::WriteOnly)) co_return std::nullopt;
  QJsonObject info{{QStringLiteral("url"), url},
                   {QStringLiteral("validTill"), static_cast<double>(file.validTill.millisecondsSinceEpoch())}};
  meta.write(QJsonDocument(info).toJson(QJsonDocument::Compact));
  if (!meta.commit()) co_return std::nullopt;
  co_return file;
}

std::optional<ImageCacheStore::File> ImageCacheStore::getFileByKey(const QString& key) const {
  const QString name = QStringLiteral("key:") + key;
  QFile meta(keyPath(name, ".json"));
  if (!meta.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonObject info = QJsonDocument::fromJson(meta.read(64 << 10)).object();
  if (info.value(QLatin1String("key")).toString() != key) return std::nullopt;
  const QString path = keyPath(name, ".bin");
  if (!QFile::exists(path)) return std::nullopt;
  // A keyed picture does not change: valid for a century.
  constexpr std::int64_t kCenturyMs = 100LL * 365 * 24 * 3600 * 1000;
  // Counted from now at each call, so the end keeps moving ahead and isExpired stays false.
  return File{path, common::DateTime::fromMillisecondsSinceEpoch(clock().now().millisecondsSinceEpoch() + kCenturyMs)};
}

QCoro::Task<std::optional<ImageCacheStore::File>> ImageCacheStore::downloadFileAs(QString key, QString url,
                                                                                 std::size_t maxBytes) {
  const QUrl target(url);
  if (!target.isValid() || (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https"))) {
    qCWarning(lcImageCache) << "refused image address with scheme" << target.scheme();
    co_return std::nullopt;
  }
  ++downloads_;
  // Keyed names cannot meet address names: those are hashed without the prefix.
  const QString name = QStringLiteral("key:") + key;
  const QString path = keyPath(name, ".bin");
  // The body grows beside the final name, so a failed download leaves the earlier picture
  // untouched.
  const QString part = path + QStringLiteral(".part");
  try {
    co_await request_->downloadToFile(url.toStdString(), part.toStdString(), maxBytes);
  } catch (const std::exception& e) {
    QFile::remove(part);
    qCWarning(lcImageCache) << "keyed image download failed:" << e.what();
    co_return std::nullopt;
  }
  // QFile::rename does not overwrite, so the old body has to go first.
  QFile::remove(path);
  if (!QFile::rename(part, path)) {
    QFile::remove(part);
    co_return std::nullopt;
  }
  QSaveFile meta(keyPath(name, ".json"));
  if (!meta.open(QIODevice::WriteOnly)) co_return std::nullopt;
  meta.write(QJsonDocument(QJsonObject{{QStringLiteral("key"), key}}).toJson(QJsonDocument::Compact));
  if (!meta.commit()) co_return std::nullopt;
  // Reads the entry back, so the caller gets the same checks and validity as a later lookup.
  co_return getFileByKey(key);
}

CachedImage::CachedImage(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

CachedImage::~CachedImage() = default;

// Only records the address; it must be set by the time the item is complete to be looked up.
void CachedImage::setUrl(const QString& url) {
  if (url == url_) return;
  url_ = url;
  emit urlChanged();
}

// The property changes even when the text does not decode, so data() can differ from the picture
// drawn. The bytes go to the raster decoder, not to the SVG renderer.
void CachedImage::setData(const QString& data) {
  if (data == data_) return;
  data_ = data;
  emit dataChanged();
  const std::optional<std::string> bytes = common::getBase64(("base64," + data).toStdString());
  if (!bytes) return;
  setPicture(decodePicture(QByteArray::fromStdString(*bytes), false));
}

bool CachedImage::setPicture(Picture picture) {
  if (picture.isNull()) return false;
  // Read before the move. As a null picture is turned away above, `ready` goes from false to true
  // once and does not go back.
  const bool was = ready();
  picture_ = std::move(picture);
  if (!was) emit readyChanged();
  update();
  return true;
}

void CachedImage::setStatus(const QString& s) {
  if (s == status_) return;
  status_ = s;
  emit statusChanged();
}

void CachedImage::componentComplete() {
  QQuickPaintedItem::componentComplete();
  // An item without an address at this point stays "idle".
  if (started_ || url_.isEmpty()) return;
  started_ = true;
  // Looked up once: a later address given to the same item is not fetched.
  QCoro::connect(lookUp(url_), this, [] {});
}

bool CachedImage::show(const QString& path, bool svg) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  // Reads at most the default cap of 2 MiB.
  return setPicture(decodePicture(file.read(static_cast<qint64>(ImageCacheStore::Options{}.maxBodyBytes)), svg));
}

QCoro::Task<void> CachedImage::lookUp(QString url) {
  // The item may be destroyed during the download; the guard is tested after the co_await, before
  // any member is touched.
  QPointer<CachedImage> self(this);
  ImageCacheStore& store = ImageCacheStore::defaultInstance();
  const bool svg = common::isSvg(url.toStdString());
  const std::optional<ImageCacheStore::File> cached = store.getFileFromCache(url);
  if (cached) {
    // Shown before the expiry check, so a stale picture fills the wait and stays when the download
    // fails. The status then runs from "cached" through "downloading" to "done" or "failed".
    show(cached->path, svg);
    setStatus(QStringLiteral("cached"));
    if (!store.isExpired(*cached)) co_return;
  }
  setStatus(QStringLiteral("downloading"));
  const std::optional<ImageCacheStore::File> fresh = co_await store.downloadFile(url);
  if (!self) co_return;
  if (!fresh) {
    setStatus(QStringLiteral("failed"));
    co_return;
  }
  show(fresh->path, svg);
  setStatus(QStringLiteral("done"));
}

void CachedImage::paint(QPainter* painter) {
  const QRectF box(0, 0, width(), height());
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  if (picture_.svg) {
    picture_.svg->render(painter, box);
  } else if (!picture_.image.isNull()) {
    // Keeps the proportions and centres the picture: 200 x 100 in a 100 x 100 box becomes 100 x
    // 50, drawn from (0, 25). An SVG is given the whole box instead.
    const QSizeF fitted = QSizeF(picture_.image.size()).scaled(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
    painter->drawImage(target, picture_.image);
  }
}

}  // namespace zup::display
