// The update check call: GET "<panel origin>/api/v1/guest/app/update" with the platform,
// processor, build and channel, on a client of its own (10 s to send the request, then at
// most 10 s between data), carrying "If-None-Match" only when an entity tag is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/http/http_overrides.h"
#include "client/updater/update_models.h"

class QNetworkAccessManager;

namespace zup::appupdate {

// The call failed: no connection, a time-out, or a status outside 200-299 that is not 304.
class UpdateCheckError : public std::runtime_error {
 public:
  explicit UpdateCheckError(const std::string& what, int status = 0) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct UpdateQuery {
  std::string platform;
  std::string arch;
  std::int64_t build = 0;
  std::string channel;
  std::string etag;
};

using CheckFunction = std::function<QCoro::Task<UpdateFetchResult>(UpdateQuery)>;

inline constexpr const char* kUpdateCheckPath = "/api/v1/guest/app/update";

struct UpdateApiOptions {
  // The panel origin once its selection has ended.
  std::function<QCoro::Task<std::string>()> origin;
  const http::HttpOverrides* overrides = nullptr;  // required
  common::Clock* clock = nullptr;                  // the process clock when none
  std::function<std::string()> userAgent;
  common::Milliseconds connectTimeout{10000};
  common::Milliseconds receiveTimeout{10000};
};

class UpdateApi {
 public:
  explicit UpdateApi(UpdateApiOptions options);
  ~UpdateApi();

  QCoro::Task<UpdateFetchResult> fetch(UpdateQuery query);
  // The call as the coordinator holds it; the API must outlive it.
  CheckFunction function();

 private:
  UpdateApiOptions options_;
  std::unique_ptr<QNetworkAccessManager> client_;
};

}  // namespace zup::appupdate
