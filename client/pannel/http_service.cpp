/*
 * Carries the panel's requests and picks the origin they go to. The first request starts the
 * selection through PanelContext::initialize, and each request waits on the same future before it
 * reads the base URL. The selection fetches the origin list and probes its candidates in order
 * through the context's own client, bypassing HttpService, which would otherwise wait on itself.
 * Selection failures end in the fallback origin, whereas request failures reach the caller as
 * exceptions.
 */
#include "client/pannel/http_service.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "client/pannel/panel_errors.h"
#include "panel_build_settings.h"

namespace zup::pannel {

namespace http_service_detail {

// Configuring again replaces this pointer, but an HttpService made earlier keeps the context it
// was built with.
std::shared_ptr<PanelContext>& ProcessContext() {
  static std::shared_ptr<PanelContext> context;
  return context;
}

bool SameHeaderName(const std::string& a, const char* b) {
  const std::string_view bv(b);
  return a.size() == bv.size() && std::equal(a.begin(), a.end(), bv.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace http_service_detail

std::string builtInDefaultOrigin() {
  std::vector<std::string> origins = http::builtInPanelOrigins();
  return origins.empty() ? "" : origins.front();
}

// The second built-in origin if there is one. With a single origin the default and the fallback
// are the same; with none both are empty.
std::string builtInFallbackOrigin() {
  std::vector<std::string> origins = http::builtInPanelOrigins();
  if (origins.size() >= 2) return origins[1];
  return origins.empty() ? "" : origins.front();
}

// An origin named on the command line is the one to use: no list can name another.
std::string builtInOriginListUrl() {
  return http::startOverrides().panelOrigin.empty() ? ZUP_PANEL_ORIGIN_LIST_URL : "";
}

// The members are declared in this order, so the origin and the client are built from settings_
// after the argument has been moved into it.
PanelContext::PanelContext(PanelSettings settings)
    : settings_(std::move(settings)),
      baseUrl_(settings_.defaultOrigin),
      client_(std::make_unique<PanelHttpClient>(settings_.overrides, settings_.clock)) {}

PanelContext::~PanelContext() = default;

std::shared_ptr<PanelContext> PanelContext::process() {
  auto& context = http_service_detail::ProcessContext();
  if (!context) throw std::logic_error("the panel service is not configured");
  return context;
}

void PanelContext::configureProcess(PanelSettings settings) {
  http_service_detail::ProcessContext() = std::make_shared<PanelContext>(std::move(settings));
}

// Must reach complete() on every path, since all requests wait for it. That is why a throw from
// the selection or from the two hooks is swallowed. The base URL is set before completion, so a
// woken request reads the chosen origin.
QCoro::Task<void> runPanelInitialize(std::shared_ptr<PanelContext> context) {
  std::optional<std::string> chosen;
  try {
    chosen = co_await DomainService::fetchValidDomain(context);
  } catch (...) {
    chosen.reset();
  }
  // The default origin is never the fallback: it is probed only when the list names it.
  context->baseUrl_ = chosen && !chosen->empty() ? *chosen : context->settings_.fallbackOrigin;
  try {
    if (context->settings_.recordOrigin) context->settings_.recordOrigin(context->baseUrl_);
    if (context->settings_.addAuthHost) context->settings_.addAuthHost(context->baseUrl_);
  } catch (...) {
  }
  context->init_.complete(PanelReady{});
}

InitFuture PanelContext::initialize() {
  if (!initStarted_) {
    // Set before the task starts because a QCoro task runs at once up to its first suspension; a
    // nested call must find the selection already begun.
    initStarted_ = true;
    // Started here and not awaited; the stored future is what every caller waits on.
    auto task = runPanelInitialize(shared_from_this());
    (void)task;
  }
  return init_.future();
}

HttpService::HttpService() : context_(PanelContext::process()) {}
HttpService::HttpService(std::shared_ptr<PanelContext> context) : context_(std::move(context)) {}

QCoro::Task<Json> HttpService::getRequest(std::string path, PanelHeaders headers) {
  co_return co_await send("GET", std::move(path), std::nullopt, std::move(headers));
}

QCoro::Task<Json> HttpService::postRequest(std::string path, Json body, PanelHeaders headers) {
  QByteArray bytes = QByteArray::fromStdString(body.dump());
  co_return co_await send("POST", std::move(path), std::move(bytes), std::move(headers));
}

QCoro::Task<Json> HttpService::send(QByteArray method, std::string path, std::optional<QByteArray> body,
                                    PanelHeaders headers) {
  // A local copy keeps the context alive across the suspensions even if the service object is
  // destroyed meanwhile.
  std::shared_ptr<PanelContext> context = context_;
  InitFuture ready = context->initialize();
  co_await ready;
  PanelHttpRequest request;
  request.method = method;
  // Built only after the wait, since before it baseUrl() is still the default origin. The
  // request's time-out is handed to the exchange, so time spent on the selection comes on top.
  request.url = QUrl(QString::fromStdString(context->baseUrl() + path));
  request.timeout = context->settings().requestTimeout;
  bool hasType = false;
  for (const auto& [name, value] : headers) {
    hasType = hasType || http_service_detail::SameHeaderName(name, "Content-Type");
    request.headers.emplace_back(name, value);
  }
  if (body) {
    // Applies only to a request with a body whose caller named no type. The name is compared
    // without regard to case, so "content-type" from the caller also prevents a second header.
    if (!hasType) request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    request.body = std::move(body);
  }
  PanelHttpAnswer answer = co_await context->client().send(std::move(request));
  if (answer.status != 200) throw apiExceptionFromResponse(answer);
  Json decoded = parsePanelJson(decodePanelText(answer.body, answer.contentType));
  if (!decoded.is_object()) {
    throw PanelTypeError(std::string("the answer is a JSON ") + decoded.type_name() + ", not an object");
  }
  co_return decoded;
}

ApiException apiExceptionFromResponse(const PanelHttpAnswer& answer) {
  std::optional<std::string> message;
  // An unreadable body must not hide the status: the exception is then made without a message.
  try {
    const Json body = parsePanelJson(decodePanelText(answer.body, answer.contentType));
    if (body.is_object()) {
      for (const char* key : {"message", "error", "msg"}) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) continue;
        if (it->is_string() && !it->get_ref<const std::string&>().empty()) message = it->get<std::string>();
        // Stops at the first key that is not null, even if unusable. For
        // {"message":"","error":"busy"} the result has no message, while
        // {"message":null,"error":"busy"} gives "busy".
        break;
      }
    }
  } catch (const PanelFormatError&) {
  }
  return ApiException(answer.status, std::move(message));
}

QCoro::Task<std::optional<std::string>> DomainService::fetchValidDomain(std::shared_ptr<PanelContext> context) {
  if (context->settings().originListUrl.empty()) co_return std::nullopt;
  try {
    PanelHttpRequest request;
    request.url = QUrl(QString::fromStdString(context->settings().originListUrl));
    request.timeout = context->settings().listTimeout;
    PanelHttpAnswer answer = co_await context->client().send(std::move(request));
    if (answer.status != 200) co_return std::nullopt;
    const Json list = parsePanelJson(decodePanelText(answer.body, answer.contentType));
    if (!list.is_array()) co_return std::nullopt;
    for (const Json& element : list) {
      // A malformed entry ends the walk with no origin, even if good entries follow; an unusable
      // origin is merely skipped.
      if (!element.is_object()) co_return std::nullopt;
      auto url = element.find("url");
      if (url == element.end() || !url->is_string()) co_return std::nullopt;
      std::string candidate = url->get<std::string>();
      // A list that names anything but a bare https origin must not steer the client
      // (and the access token) elsewhere: such an entry is passed over unprobed.
      if (!isUsablePanelOrigin(candidate)) continue;
      // Candidates are probed one at a time, so list order is preference. With the default limits,
      // a slow list and three silent candidates can take about 4 + 3 × 4 = 16 s before the
      // fallback is used.
      const bool reachable = co_await checkDomainAccessibility(context, candidate);
      if (reachable) co_return candidate;
    }
  } catch (...) {
  }
  co_return std::nullopt;
}

// Any failure, time-outs included, counts as unreachable, so one dead candidate does not end the
// caller's walk.
QCoro::Task<bool> DomainService::checkDomainAccessibility(std::shared_ptr<PanelContext> context, std::string origin) {
  try {
    PanelHttpRequest request;
    request.url = QUrl(QString::fromStdString(origin + "/api/v1/guest/comm/config"));
    request.timeout = context->settings().probeTimeout;
    PanelHttpAnswer answer = co_await context->client().send(std::move(request));
    co_return answer.status == 200;
  } catch (...) {
  }
  co_return false;
}

}  // namespace zup::pannel
