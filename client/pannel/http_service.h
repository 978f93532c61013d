// `HttpService`: every call to the service panel's JSON API. The panel origin is chosen
// once per process (`DomainService` walks the remote origin list and takes the first
// candidate that answers, else the built-in fallback); every request awaits that one
// selection, joins its path to the origin, sends the caller's headers as given, waits at
// most 20 s for the whole answer, and returns the decoded JSON object of a 200 answer.
// Any other status is an ApiException carrying the panel's message.
//
// The per-process state (origin, the stored selection) lives in a `PanelContext`: the
// process has one, configured at start-up; tests make their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/common/values.h"
#include "client/http/http_overrides.h"
#include "client/pannel/panel_errors.h"
#include "client/pannel/panel_exchange.h"

namespace zup::pannel {

using common::Json;
using PanelHeaders = std::map<std::string, std::string>;
// The end of the origin selection (carries nothing).
struct PanelReady {};
using InitFuture = common::Future<PanelReady>;

// The build's origins: the default (the origin before selection), the fallback (when
// selection finds nothing) and the URL of the remote origin list.
std::string builtInDefaultOrigin();
std::string builtInFallbackOrigin();
std::string builtInOriginListUrl();

struct PanelSettings {
  std::string defaultOrigin = builtInDefaultOrigin();
  std::string fallbackOrigin = builtInFallbackOrigin();
  std::string originListUrl = builtInOriginListUrl();
  const http::HttpOverrides* overrides = nullptr;  // required: trust roots and proxy decision
  common::Clock* clock = nullptr;                  // the process clock when none
  // Where the chosen origin is recorded (the global state's panel origin).
  std::function<void(const std::string&)> recordOrigin{};
  std::function<void(const std::string&)> addAuthHost = [](const std::string& origin) {
    http::HttpOverrides::addAuthHost(origin);
  };
  common::Milliseconds listTimeout{4000};
  common::Milliseconds probeTimeout{4000};
  common::Milliseconds requestTimeout{20000};
};

class PanelContext : public std::enable_shared_from_this<PanelContext> {
 public:
  explicit PanelContext(PanelSettings settings);
  ~PanelContext();

  // The process's context; configureProcess must have run (start-up does it).
  static std::shared_ptr<PanelContext> process();
  static void configureProcess(PanelSettings settings);

  // The panel origin: the default until selection ends, then the chosen one.
  const std::string& baseUrl() const { return baseUrl_; }
  // The first call starts the selection; every call returns its one future. Never fails.
  InitFuture initialize();
  bool initializeStarted() const { return initStarted_; }

  const PanelSettings& settings() const { return settings_; }
  PanelHttpClient& client() { return *client_; }

 private:
  friend QCoro::Task<void> runPanelInitialize(std::shared_ptr<PanelContext> context);
  PanelSettings settings_;
  std::string baseUrl_;
  bool initStarted_ = false;
  common::Completer<PanelReady> init_;
  std::unique_ptr<PanelHttpClient> client_;
};

class HttpService {
 public:
  // On the process's context.
  HttpService();
  explicit HttpService(std::shared_ptr<PanelContext> context);

  static InitFuture initialize() { return PanelContext::process()->initialize(); }
  const std::string& baseUrl() const { return context_->baseUrl(); }

  // `path` begins with "/" and may carry a query. Raises ApiException (status not 200),
  // PanelTimeoutError, PanelNetworkError, PanelFormatError (undecodable or not JSON) and
  // PanelTypeError (JSON, but not an object).
  QCoro::Task<Json> getRequest(std::string path, PanelHeaders headers = {});
  QCoro::Task<Json> postRequest(std::string path, Json body, PanelHeaders headers = {});

 private:
  QCoro::Task<Json> send(QByteArray method, std::string path, std::optional<QByteArray> body, PanelHeaders headers);
  std::shared_ptr<PanelContext> context_;
};

// The ApiException of a non-200 answer: the first of "message", "error", "msg" that is
// present and not null decides, and becomes the message only as a non-empty text.
ApiException apiExceptionFromResponse(const PanelHttpAnswer& answer);

class DomainService {
 public:
  // The first candidate of the remote list that answers, or none. Never fails.
  static QCoro::Task<std::optional<std::string>> fetchValidDomain(std::shared_ptr<PanelContext> context);
  // Whether the origin's guest configuration answers 200 within the probe time-out.
  static QCoro::Task<bool> checkDomainAccessibility(std::shared_ptr<PanelContext> context, std::string origin);
};

}  // namespace zup::pannel
