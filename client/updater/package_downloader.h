// One HTTP attempt at the package: a GET that resumes at an offset ("Range", and
// "If-Range" with the recorded entity tag), checks that the server honoured the range,
// appends the body to the part file chunk by chunk and reports progress. A 30 s gap
// without data (also before the first chunk) fails it with "download stalled"; a poll
// every 200 ms ends it quietly once the user cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/http/http_overrides.h"

class QFile;
class QNetworkAccessManager;

namespace zup::appupdate {

// The server answered 416 to a ranged request.
class RangeNotSatisfiableException : public std::runtime_error {
 public:
  RangeNotSatisfiableException() : std::runtime_error("range not satisfiable") {}
};
// The server did not honour the range, or its Content-Range does not fit.
class RangeIgnoredException : public std::runtime_error {
 public:
  explicit RangeIgnoredException(const std::string& why) : std::runtime_error(why) {}
};
// The part file could not be written.
class LocalIoException : public std::runtime_error {
 public:
  explicit LocalIoException(const std::string& why) : std::runtime_error(why) {}
};
// Any other failure of the attempt: the connection, a time-out, an error status.
class DownloadError : public std::runtime_error {
 public:
  explicit DownloadError(const std::string& why) : std::runtime_error(why) {}
};

struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> size;  // none for "*"
  bool operator==(const ContentRange&) const = default;
};
// "bytes <first>-<last>/<size or *>" (trimmed, letters in any case); none for anything else.
std::optional<ContentRange> parseContentRange(std::string_view header);
// Whether a 206's range answers a request from `offset`: it starts there, does not end
// before it starts, and ends inside the size when the size is known.
bool contentRangeFits(const ContentRange& range, std::int64_t offset);

struct DownloadRequest {
  std::string url;
  QFile* sink = nullptr;  // open for appending
  std::int64_t resumeFrom = 0;
  std::optional<std::string> ifRangeEtag;
  std::function<void(std::optional<std::string>)> onResponseEtag;
  std::function<void(std::int64_t received, std::int64_t total)> onReceive;
  std::function<bool()> isCancelled;
  // The package's stated size; 0 when unknown. Once more than this has arrived (the part
  // included) the attempt fails with DownloadError instead of filling the disk.
  std::int64_t expectedSize = 0;
};

struct DownloadOutcome {
  bool cancelled = false;            // the poll cancelled the request
  std::optional<std::string> etag;   // the answer's entity tag
};

using DownloadFunction = std::function<QCoro::Task<DownloadOutcome>(DownloadRequest)>;

struct PackageDownloaderOptions {
  const http::HttpOverrides* overrides = nullptr;  // required
  common::Clock* clock = nullptr;                  // the process clock when none
  std::function<std::string()> userAgent;          // "Zup" when none
  common::Milliseconds connectTimeout{15000};
  common::Milliseconds stallTimeout{30000};
  common::Milliseconds cancelPoll{200};
};

class PackageDownloader {
 public:
  explicit PackageDownloader(PackageDownloaderOptions options);
  ~PackageDownloader();

  // Raises RangeNotSatisfiableException, RangeIgnoredException, LocalIoException or
  // DownloadError ("download stalled" for a stall).
  QCoro::Task<DownloadOutcome> download(DownloadRequest request);
  // The attempt as the manager holds it; the downloader must outlive it.
  DownloadFunction function();

 private:
  common::Clock& clock() const;
  PackageDownloaderOptions options_;
  std::unique_ptr<QNetworkAccessManager> client_;
};

}  // namespace zup::appupdate
