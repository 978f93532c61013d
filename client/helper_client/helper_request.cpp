/*
 * Sends HTTP requests to the helper and reduces the answers to true or false. pingHelper,
 * startCoreByHelper and stopCoreByHelper go through send, which turns a finished reply or an
 * elapsed limit into one optional result, and then test its status and body. The reply and the
 * timer race for one shared completer, and whichever comes first decides the result.
 */
#include "client/helper_client/helper_request.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "client/common/async.h"

namespace zup::helper_client {

const std::string& expectedCoreDigest() {
  static const std::string digest = ZUP_EXPECTED_CORE_SHA256;
  return digest;
}

HelperRequest::HelperRequest(HelperRequestOptions options)
    : options_(std::move(options)), network_(new QNetworkAccessManager()) {
  // The helper is on the loopback address: never through the user's proxy.
  network_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

HelperRequest::~HelperRequest() { delete network_; }

QCoro::Task<std::optional<HelperResponse>> HelperRequest::send(QByteArray verb, std::string path, QByteArray body,
                                                               std::optional<QByteArray> contentType) {
  QNetworkRequest request(QUrl(QString::fromStdString(options_.origin + path)));
  if (contentType) request.setHeader(QNetworkRequest::ContentTypeHeader, *contentType);
  QNetworkReply* reply = network_->sendCustomRequest(request, verb, body);
  auto done = std::make_shared<common::Completer<std::optional<HelperResponse>>>();
  // The reply is sender and context at once, so the handler goes away with it. deleteLater is
  // needed because the reply is still emitting its signal here.
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
    reply->deleteLater();
    if (done->isCompleted()) return;
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means that no HTTP answer arrived, as with a refused connection. A 404 does have a
    // status and is returned as a response for the caller to judge.
    if (!status.isValid()) {
      done->complete(std::nullopt);
      return;
    }
    QByteArray bytes = reply->readAll();
    done->complete(HelperResponse{status.toInt(), bytes.toStdString()});
  });
  common::Clock& clock = options_.clock != nullptr ? *options_.clock : common::processClock();
  QPointer<QNetworkReply> guard(reply);
  auto timer = clock.startTimer(options_.limit, [guard, done] {
    // Completing comes before abort, because abort itself emits finished: the handler then finds
    // the result settled and does not pass on a partly received body.
    if (!done->isCompleted()) done->complete(std::nullopt);
    if (guard) guard->abort();
  });
  std::optional<HelperResponse> out = co_await done->future();
  co_return out;
}

QCoro::Task<bool> HelperRequest::pingHelper() {
  auto response = co_await send("GET", "/ping", {}, std::nullopt);
  co_return response && response->status == 200 && response->body == options_.expectedDigest;
}

QCoro::Task<bool> HelperRequest::startCoreByHelper(std::string port) {
  // The port stays a string: "1" is sent as "arg":"1", after the path.
  nlohmann::ordered_json params = {{"path", options_.corePath}, {"arg", port}};
  auto response = co_await send("POST", "/start", QByteArray::fromStdString(params.dump()),
                                QByteArray("application/json"));
  co_return response && response->status == 200 && response->body.empty();
}

QCoro::Task<bool> HelperRequest::stopCoreByHelper() {
  // No body, but the JSON content type the helper asks of every POST.
  auto response = co_await send("POST", "/stop", {}, QByteArray("application/json"));
  co_return response && response->status == 200 && response->body.empty();
}

}  // namespace zup::helper_client
