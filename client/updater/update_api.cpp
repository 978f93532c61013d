/*
 * Runs one update check request and turns the reply into an `UpdateFetchResult` or an
 * `UpdateCheckError`. The URL and the headers are built for each fetch, after the origin has been
 * awaited. A `ReplyWatch` follows the reply and may abort it, so its verdict is read first, then
 * the HTTP status, then the body. A body that isn't valid JSON fails nothing here; it leaves
 * `data` empty for the caller to judge.
 */
#include "client/updater/update_api.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>

#include "client/updater/reply_watch.h"

namespace zup::appupdate {

UpdateApi::UpdateApi(UpdateApiOptions options)
    : options_(std::move(options)), client_(options_.overrides->createHttpClient()) {}

UpdateApi::~UpdateApi() = default;

CheckFunction UpdateApi::function() {
  return [this](UpdateQuery query) { return fetch(std::move(query)); };
}

QCoro::Task<UpdateFetchResult> UpdateApi::fetch(UpdateQuery query) {
  const std::string origin = co_await options_.origin();
  QUrl url(QString::fromStdString(origin + kUpdateCheckPath));
  QUrlQuery params;
  params.addQueryItem("platform", QString::fromStdString(query.platform));
  params.addQueryItem("arch", QString::fromStdString(query.arch));
  params.addQueryItem("build", QString::number(query.build));
  params.addQueryItem("channel", QString::fromStdString(query.channel));
  url.setQuery(params);
  if (!url.isValid()) throw UpdateCheckError("invalid update check URL");

  QNetworkRequest request(url);
  // Only the shipped roots (a test's CA in tests), also before the overrides are installed.
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(options_.overrides->roots());
  request.setSslConfiguration(ssl);
  // Redirects aren't followed: a 302 comes back as the status itself and ends below as an
  // `UpdateCheckError` that carries 302.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setRawHeader("User-Agent", QByteArray::fromStdString(options_.userAgent ? options_.userAgent() : "Zup"));
  if (!query.etag.empty()) request.setRawHeader("If-None-Match", QByteArray::fromStdString(query.etag));

  common::Clock& clock = options_.clock != nullptr ? *options_.clock : common::processClock();
  std::unique_ptr<QNetworkReply> reply(client_->get(request));
  // Declared after `reply`, so it is destroyed before it, also when an exception leaves the
  // coroutine.
  ReplyWatch watch(reply.get(), clock, options_.connectTimeout, options_.receiveTimeout, "receive timeout");
  QObject::connect(reply.get(), &QNetworkReply::readyRead, &watch, [&watch] { watch.touch(); });
  co_await waitFinished(reply.get());
  watch.stop();

  // Tested first: a reply aborted in mid-body may already have status 200 and would pass for a
  // complete answer.
  if (watch.expired()) throw UpdateCheckError("update check: " + *watch.expired());
  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
  // Zero means that no HTTP answer came, so Qt's error text is all there is to report.
  if (status == 0) throw UpdateCheckError("update check: " + reply->errorString().toStdString());
  if ((status < 200 || status > 299) && status != 304) {
    throw UpdateCheckError("update check: HTTP status " + std::to_string(status), status);
  }
  UpdateFetchResult result;
  result.statusCode = status;
  result.etag = reply->rawHeader("etag").toStdString();
  const QByteArray body = reply->readAll();
  if (!body.isEmpty()) {
    Json decoded = Json::parse(body.begin(), body.end(), nullptr, false);
    if (!decoded.is_discarded()) result.data = std::move(decoded);
  }
  co_return result;
}

}  // namespace zup::appupdate
