/*
 * Fetches a package with one GET, run as a coroutine, and appends the body to the caller's sink as
 * it arrives. The signal handlers and the repeating cancel poll share one Attempt record:
 * whichever of them stops the transfer marks the reason there and then aborts the reply, while the
 * stall watch keeps its own reason. After the wait, those reasons are turned into an outcome or an
 * exception. The head is judged before a byte of the body is written, so a refused answer cannot
 * damage the part already on disk.
 */
#include "client/updater/package_downloader.h"

#include <charconv>
#include <exception>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "client/updater/reply_watch.h"

namespace zup::appupdate {

namespace {

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, as many as there are; none when there are none or the number overflows.
std::optional<std::int64_t> takeNumber(std::string_view& s) {
  // The view is advanced only on success, so a failed call leaves it as it was. Signs are not
  // digits, so "-5" yields none.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + n, value);
  if (ec != std::errc() || end != s.data() + n) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view header) {
  std::string_view s = trimmed(header);
  static constexpr std::string_view kUnit = "bytes";
  if (s.size() < kUnit.size()) return std::nullopt;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = s[i];
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return std::nullopt;
  }
  s.remove_prefix(kUnit.size());
  // At least one blank has to follow the unit; "bytes=100-199/200" is refused here.
  if (s.empty() || !isSpaceChar(s.front())) return std::nullopt;
  while (!s.empty() && isSpaceChar(s.front())) s.remove_prefix(1);
  // With "100-199/200" left, the steps below take 100, drop "-", take 199, drop "/" and take 200,
  // after which nothing may remain.
  ContentRange range;
  auto first = takeNumber(s);
  if (!first || s.empty() || s.front() != '-') return std::nullopt;
  s.remove_prefix(1);
  auto last = takeNumber(s);
  if (!last || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  range.first = *first;
  range.last = *last;
  if (s == "*") return range;
  auto size = takeNumber(s);
  if (!size || !s.empty()) return std::nullopt;
  range.size = *size;
  return range;
}

bool contentRangeFits(const ContentRange& range, std::int64_t offset) {
  // The last position is inclusive: with a size of 200, 199 still fits and 200 does not.
  if (range.first != offset || range.last < range.first) return false;
  return !range.size || range.last < *range.size;
}

PackageDownloader::PackageDownloader(PackageDownloaderOptions options)
    : options_(std::move(options)), client_(options_.overrides->createHttpClient()) {}

PackageDownloader::~PackageDownloader() = default;

common::Clock& PackageDownloader::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

DownloadFunction PackageDownloader::function() {
  return [this](DownloadRequest request) { return download(std::move(request)); };
}

namespace {

// The state of one attempt shared by the reply's handlers.
struct Attempt {
  DownloadRequest request;
  // Starts at resumeFrom, so it counts the bytes already in the part as well.
  std::int64_t received = 0;
  // 0 while the full size is unknown.
  std::int64_t total = 0;
  // Set for a refused head too, so that it is judged only once.
  bool headChecked = false;
  bool cancelledByPoll = false;
  bool stoppedReading = false;
  std::optional<std::string> etag;
  std::exception_ptr failure;
};

}  // namespace

QCoro::Task<DownloadOutcome> PackageDownloader::download(DownloadRequest request) {
  QNetworkRequest http{QUrl(QString::fromStdString(request.url))};
  http.setRawHeader("User-Agent", QByteArray::fromStdString(options_.userAgent ? options_.userAgent() : "Zup"));
  // Without it Qt asks for gzip and inflates the body, and the byte offsets of a resumed
  // part would no longer be the file's.
  http.setRawHeader("Accept-Encoding", "identity");
  if (request.resumeFrom > 0) {
    // An open-ended range: a part of 500 bytes asks for "bytes=500-".
    http.setRawHeader("Range", QByteArray("bytes=") + QByteArray::number(request.resumeFrom) + "-");
    // If the file has changed, the server answers 200 with the whole body, which the head check
    // refuses for a resumed request.
    if (request.ifRangeEtag) http.setRawHeader("If-Range", QByteArray::fromStdString(*request.ifRangeEtag));
  }
  // Only the shipped roots (a test's CA in tests), also before the overrides are installed.
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(options_.overrides->roots());
  http.setSslConfiguration(ssl);
  http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

  auto attempt = std::make_shared<Attempt>();
  // The parameter is moved from here on; the handlers read the request through the shared record.
  attempt->request = std::move(request);
  attempt->received = attempt->request.resumeFrom;

  std::unique_ptr<QNetworkReply> reply(client_->get(http));
  // Once the buffer is full Qt stops reading from the socket, so a slow disk does not let the body
  // pile up in memory.
  reply->setReadBufferSize(256 * 1024);
  QNetworkReply* r = reply.get();
  // Declared after the reply and so destroyed before it. It is also the context object of the
  // handlers connected below, which are disconnected with it.
  ReplyWatch watch(r, clock(), options_.connectTimeout, options_.stallTimeout, "download stalled");

  auto fail = [attempt, r](std::exception_ptr e) {
    // The first failure wins. It is stored before the abort because abort can emit finished before
    // it returns.
    if (!attempt->failure) attempt->failure = std::move(e);
    r->abort();
  };

  // The head: status and ranges, then the entity tag.
  auto checkHead = [attempt, r, fail]() -> bool {
    // This also returns true after a refused head, so readChunks looks at the failure before it
    // calls here.
    if (attempt->headChecked) return true;
    const QVariant statusAttr = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) return false;
    const int status = statusAttr.toInt();
    if (status >= 300 && status < 400) return false;  // a redirect being followed
    attempt->headChecked = true;
    const std::int64_t offset = attempt->request.resumeFrom;
    // Tested ahead of the general status check, so that the caller can tell it apart by its type.
    if (status == 416) {
      fail(std::make_exception_ptr(RangeNotSatisfiableException()));
      return false;
    }
    if (status < 200 || status > 299) {
      fail(std::make_exception_ptr(DownloadError("HTTP status " + std::to_string(status))));
      return false;
    }
    // Any other success carries the file from byte 0, and appending that behind an existing part
    // would corrupt it.
    if (offset > 0 && status != 206) {
      fail(std::make_exception_ptr(RangeIgnoredException("range ignored")));
      return false;
    }
    if (status != 206) {
      bool ok = false;
      // Without a partial answer the offset is 0, so the body's length is the whole size. A
      // missing or malformed length only leaves the total unknown.
      const qint64 length = r->rawHeader("content-length").trimmed().toLongLong(&ok);
      attempt->total = ok && length >= 0 ? length : 0;
    } else {
      auto range = parseContentRange(r->rawHeader("content-range").toStdString());
      if (!range || !contentRangeFits(*range, offset)) {
        fail(std::make_exception_ptr(RangeIgnoredException("bad content-range")));
        return false;
      }
      // The size after the slash, not the body's length: "bytes 500-999/1000" gives 1000 although
      // only 500 bytes follow.
      attempt->total = range->size.value_or(0);
    }
    if (r->hasRawHeader("etag")) attempt->etag = r->rawHeader("etag").toStdString();
    if (attempt->request.onResponseEtag) {
      // This can run inside a Qt signal handler, which an exception must not leave; the download
      // goes on without the callback's success.
      try {
        attempt->request.onResponseEtag(attempt->etag);
      } catch (...) {
      }
    }
    return true;
  };

  auto readChunks = [attempt, r, fail, checkHead, &watch] {
    if (attempt->failure || attempt->stoppedReading || attempt->cancelledByPoll) return;
    if (!checkHead()) return;
    while (r->bytesAvailable() > 0) {
      if (attempt->request.isCancelled && attempt->request.isCancelled()) {
        attempt->stoppedReading = true;
        r->abort();
        return;
      }
      const QByteArray chunk = r->read(64 * 1024);
      if (chunk.isEmpty()) break;
      const std::int64_t expected = attempt->request.expectedSize;
      // Checked before the write: with 900 bytes received and 1000 expected, a chunk of 200 makes
      // 1100 and none of it reaches the sink.
      if (expected > 0 && attempt->received + chunk.size() > expected) {
        fail(std::make_exception_ptr(DownloadError("the package is larger than its stated size of " +
                                                   std::to_string(expected) + " bytes")));
        return;
      }
      const qint64 written = attempt->request.sink->write(chunk);
      if (written != chunk.size()) {
        fail(std::make_exception_ptr(LocalIoException(attempt->request.sink->errorString().toStdString())));
        return;
      }
      // Counted only after a full write, so progress never runs ahead of what the sink accepted.
      attempt->received += chunk.size();
      watch.touch();
      if (attempt->request.onReceive) attempt->request.onReceive(attempt->received, attempt->total);
    }
  };
  QObject::connect(r, &QNetworkReply::metaDataChanged, &watch, [checkHead] { checkHead(); });
  QObject::connect(r, &QNetworkReply::readyRead, &watch, readChunks);

  // The cancel poll: a one-shot timer armed again after each look.
  std::unique_ptr<common::Timer> poll;
  std::function<void()> armPoll;
  armPoll = [&] {
    poll = clock().startTimer(options_.cancelPoll, [&, attempt, r] {
      if (r->isFinished()) return;
      if (attempt->request.isCancelled && attempt->request.isCancelled()) {
        attempt->cancelledByPoll = true;
        r->abort();
        return;
      }
      armPoll();
    });
  };
  armPoll();

  co_await waitFinished(r);
  // The callback refers to locals of this coroutine, so it must not fire after they are gone.
  if (poll) poll->cancel();
  watch.stop();
  if (!attempt->failure && !attempt->cancelledByPoll && !attempt->stoppedReading && r->error() == QNetworkReply::NoError) {
    readChunks();  // whatever arrived with the end
  }

  // The order matters: an abort also leaves an error on the reply, so the recorded reasons are
  // read before that general error.
  if (attempt->failure) std::rethrow_exception(attempt->failure);
  if (attempt->cancelledByPoll) co_return DownloadOutcome{true, std::nullopt};
  if (attempt->stoppedReading) co_return DownloadOutcome{false, attempt->etag};
  if (watch.expired()) throw DownloadError(*watch.expired());
  if (r->error() != QNetworkReply::NoError) {
    const QVariant statusAttr = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An error status may not have been judged yet; this gives a 416 its own exception instead of
    // Qt's error text.
    if (statusAttr.isValid() && !attempt->headChecked) checkHead();
    if (attempt->failure) std::rethrow_exception(attempt->failure);
    throw DownloadError(r->errorString().toStdString());
  }
  // A 3xx answer that was not followed also leaves the head unchecked and ends as "no HTTP
  // answer".
  if (!attempt->headChecked) {
    checkHead();
    if (attempt->failure) std::rethrow_exception(attempt->failure);
    if (!attempt->headChecked) throw DownloadError("no HTTP answer");
  }
  co_return DownloadOutcome{false, attempt->etag};
}

}  // namespace zup::appupdate
