// `Request`: the client's HTTP helper for what is not a panel call. The public-IP check
// races the IP-information endpoints through the local proxy; URL downloads serve the
// profile download (`ProfileServices::getFileResponseForUrl`) and the import of texts.
// Both clients come from the HTTP overrides, so they trust only the shipped roots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/common/record.h"
#include "client/http/http_overrides.h"
#include "client/models/core.h"
#include "client/profile/profile_files.h"

class QNetworkAccessManager;

namespace zup::http {

class IpInfo {
#define ZUP_FIELDS(F)            \
  F(std::string, ip)             \
  F(std::string, countryCode)
  ZUP_VALUE_RECORD(IpInfo, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// One IP-information endpoint and the keys its answer object carries.
struct IpEndpoint {
  std::string url;
  std::string ipKey;
  std::string countryKey;
};

// The seven endpoints of this build (a build setting).
std::vector<IpEndpoint> builtInIpEndpoints();

// The endpoint's reader: raises FormatError "invalid json" when a key is missing or its
// value is not a text.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
IpInfo readIpInfo(const IpEndpoint& endpoint, const common::Json& answer);

// Cancels every request bound to it, once.
class CancelToken {
 public:
  void cancel();
  bool isCancelled() const { return cancelled_; }
  // Runs at once when already cancelled. The callbacks run on the token's thread.
  void onCancel(std::function<void()> callback);

 private:
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};
using CancelTokenPtr = std::shared_ptr<CancelToken>;

// A download that failed: the connection, a status outside 200..299, a scheme other than
// http and https, a stall, or a body beyond the limit.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using IpResult = models::Result<std::optional<IpInfo>>;

struct RequestOptions {
  const HttpOverrides* overrides = nullptr;  // required
  std::vector<IpEndpoint> endpoints = builtInIpEndpoints();
  common::Clock* clock = nullptr;  // the process clock when none
  // The global state's user agent, read before each download.
  std::function<std::string()> userAgent{};
  common::Milliseconds ipTimeout{10000};
  common::Milliseconds downloadInactivity{30000};
  std::size_t maxBodyBytes = std::size_t{64} << 20;
};

inline constexpr const char* kLookupUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

class Request {
 public:
  explicit Request(RequestOptions options);
  ~Request();

  // The first successful answer; success with none once every endpoint failed; the error
  // "cancelled" when the caller cancelled first. The token is cancelled when a result
  // exists, which aborts the requests still running.
  QCoro::Task<IpResult> checkIp(CancelTokenPtr token);

  QCoro::Task<profile::FileResponse> getTextResponseForUrl(std::string url);
  // Streams the body into a new file at `path` (0600, replaced if it exists); the download's
  // rules hold, with `maxBytes` as the cap (the options' when 0). Progress gets (received,
  // total or -1). A failure raises DownloadError and leaves the partial file for the caller.
  QCoro::Task<void> downloadToFile(std::string url, std::string path, std::size_t maxBytes = 0,
                                   std::function<void(std::int64_t, std::int64_t)> progress = {});
  // The download of ProfileServices: a GET with the global state's user agent.
  QCoro::Task<profile::FileResponse> getFileResponseForUrl(std::string url);

 private:
  common::Clock& clock() const;
  QCoro::Task<profile::FileResponse> download(std::string url);
  // The transfer: each chunk goes to `sink`, which answers an error text or empty.
  using Sink = std::function<std::string(const char* data, std::size_t size)>;
  QCoro::Task<profile::FileResponse> transfer(std::string url, std::size_t cap, Sink sink,
                                              std::function<void(std::int64_t, std::int64_t)> progress);

  RequestOptions options_;
  std::unique_ptr<QNetworkAccessManager> lookup_;
  std::unique_ptr<QNetworkAccessManager> downloads_;
};

}  // namespace zup::http
