/*
 * Sends registration and heartbeat posts to the panel and turns the answers into a credential or a
 * typed error. Both calls go through post(), which asks the origin source for the address each
 * time, checks it and sorts the status codes. A heartbeat also leaves its cancel token in
 * current_, through which cancelHeartbeat() and close() can stop it.
 */
#include "client/analytics/operations_api.h"

#include <QString>

#include "client/pannel/panel_errors.h"

namespace zup::analytics {

bool isAnalyticsOrigin(const QUrl& origin) {
  return origin.isValid() && origin.scheme() == "https" && !origin.host().isEmpty() && origin.userInfo().isEmpty() &&
         !origin.hasQuery() && !origin.hasFragment();
}

HttpOperationsApi::HttpOperationsApi(OriginSource origin, const http::HttpOverrides* overrides, common::Clock* clock,
                                     common::Milliseconds timeout)
    : origin_(std::move(origin)), timeout_(timeout), client_(overrides, clock) {}

HttpOperationsApi::OriginSource HttpOperationsApi::panelOrigin(std::shared_ptr<pannel::PanelContext> context) {
  // The captured context lives in the lambda, not in the coroutine's frame, so the lambda must
  // outlive the task; as origin_ it does.
  return [context]() -> QCoro::Task<QUrl> {
    pannel::InitFuture ready = context->initialize();
    co_await ready;
    // In strict mode a malformed address becomes an invalid QUrl, which isAnalyticsOrigin()
    // refuses, where the tolerant mode would try to repair it.
    co_return QUrl(QString::fromStdString(context->baseUrl()), QUrl::StrictMode);
  };
}

QCoro::Task<pannel::PanelHttpAnswer> HttpOperationsApi::post(std::string path, Json body, pannel::PanelHeaderList extra,
                                                             http::CancelTokenPtr cancel) {
  if (closed_) throw pannel::PanelCancelledError("the analytics client is closed");
  QUrl url = co_await origin_();
  if (!isAnalyticsOrigin(url)) throw OperationsStateError("Analytics requires an HTTPS panel origin");
  // Checked again because close() may have run while the origin was awaited.
  if (closed_) throw pannel::PanelCancelledError("the analytics client is closed");
  url.setPath(QString::fromStdString(path));
  pannel::PanelHttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.insert(request.headers.end(), extra.begin(), extra.end());
  request.body = QByteArray::fromStdString(body.dump());
  request.timeout = timeout_;
  request.abortOnTimeout = true;
  request.cancel = std::move(cancel);
  pannel::PanelHttpAnswer answer = co_await client_.send(std::move(request));
  // Tested before the general range, which would otherwise report these two as plain HTTP errors.
  if (answer.status == 401 || answer.status == 409) throw OperationsCredentialRejected(answer.status);
  if (answer.status < 200 || answer.status > 299) throw OperationsHttpError(answer.status);
  co_return answer;
}

QCoro::Task<std::string> HttpOperationsApi::registerInstallation(Json body) {
  // Without a token, cancelHeartbeat() can't stop a registration.
  pannel::PanelHttpAnswer answer = co_await post(kRegisterPath, std::move(body), pannel::PanelHeaderList(), nullptr);
  Json decoded = pannel::parsePanelJson(pannel::decodePanelText(answer.body, answer.contentType));
  const Json* data = decoded.is_object() && decoded.contains("data") ? &decoded["data"] : nullptr;
  if (data == nullptr || !data->is_object() || !data->contains("credential") || !(*data)["credential"].is_string()) {
    throw OperationsStateError("Invalid collection credential");
  }
  std::string credential = (*data)["credential"].get<std::string>();
  // Counted in UTF-16 units, as the panel counts them.
  const qsizetype length = QString::fromStdString(credential).size();
  if (length < 1 || length > 256) throw OperationsStateError("Invalid collection credential");
  co_return credential;
}

QCoro::Task<void> HttpOperationsApi::heartbeat(std::string credential, Json body) {
  auto token = std::make_shared<http::CancelToken>();
  current_ = token;
  std::exception_ptr failure;
  try {
    pannel::PanelHeaderList extra;
    extra.emplace_back("X-Installation-Credential", credential);
    co_await post(kHeartbeatPath, std::move(body), std::move(extra), token);
  } catch (...) {
    failure = std::current_exception();
  }
  // A later heartbeat may have put its own token here, which must stay cancellable.
  if (current_ == token) current_.reset();
  if (failure) std::rethrow_exception(failure);
}

void HttpOperationsApi::cancelHeartbeat() {
  if (!current_) return;
  // Emptied before cancel(), so a heartbeat that resumes at once finds nothing left to clear.
  auto token = std::move(current_);
  current_.reset();
  token->cancel();
}

void HttpOperationsApi::close() {
  // Set first, so a post still waiting for its origin fails at its second check.
  closed_ = true;
  cancelHeartbeat();
  client_.close();
}

}  // namespace zup::analytics
