// The panel's two operations calls: registration (which hands out the installation's
// credential) and the heartbeat. Both are JSON POSTs to the panel origin, which must be a
// plain https origin; a 401 or 409 means the panel no longer knows the credential.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <QUrl>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/common/values.h"
#include "client/http/http_overrides.h"
#include "client/http/request.h"
#include "client/pannel/http_service.h"
#include "client/pannel/panel_exchange.h"

namespace zup::analytics {

using common::Json;

// The panel answered 401 or 409: the identity must start over.
class OperationsCredentialRejected : public std::runtime_error {
 public:
  explicit OperationsCredentialRejected(int status)
      : std::runtime_error("the panel rejected the installation credential (" + std::to_string(status) + ")"),
        status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A call that cannot go on ("Analytics requires an HTTPS panel origin", "Invalid
// collection credential", "Empty collection credential").
class OperationsStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Any other status than 2xx, 401 and 409.
class OperationsHttpError : public std::runtime_error {
 public:
  explicit OperationsHttpError(int status) : std::runtime_error("HTTP status " + std::to_string(status)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class OperationsApi {
 public:
  virtual ~OperationsApi() = default;
  // The credential the panel handed out.
  virtual QCoro::Task<std::string> registerInstallation(Json body) = 0;
  virtual QCoro::Task<void> heartbeat(std::string credential, Json body) = 0;
  virtual void cancelHeartbeat() = 0;
  // Aborts the calls in flight; later calls fail.
  virtual void close() = 0;
};

inline constexpr const char* kRegisterPath = "/api/v1/analytics/register";
inline constexpr const char* kHeartbeatPath = "/api/v1/analytics/heartbeat";

// Whether analytics may post to the origin: https, a host, no user information, query or
// fragment (a path is replaced by the call's).
bool isAnalyticsOrigin(const QUrl& origin);

class HttpOperationsApi : public OperationsApi {
 public:
  using OriginSource = std::function<QCoro::Task<QUrl>()>;

  HttpOperationsApi(OriginSource origin, const http::HttpOverrides* overrides, common::Clock* clock = nullptr,
                    common::Milliseconds timeout = common::Milliseconds(8000));

  // The panel origin once the context's selection has ended.
  static OriginSource panelOrigin(std::shared_ptr<pannel::PanelContext> context);

  QCoro::Task<std::string> registerInstallation(Json body) override;
  QCoro::Task<void> heartbeat(std::string credential, Json body) override;
  void cancelHeartbeat() override;
  void close() override;

 private:
  QCoro::Task<pannel::PanelHttpAnswer> post(std::string path, Json body, pannel::PanelHeaderList extra,
                                            http::CancelTokenPtr cancel);

  OriginSource origin_;
  common::Milliseconds timeout_;
  pannel::PanelHttpClient client_;
  http::CancelTokenPtr current_;
  bool closed_ = false;
};

}  // namespace zup::analytics
