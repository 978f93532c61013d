/*
 * Sends one panel request through a network manager made for it alone, and turns an answer's bytes
 * into text and JSON. In `send`, the finished handler and the time-out share one Exchange, and
 * whichever completes `done` first decides what the waiting coroutine returns or throws; a cancel
 * only aborts the reply and lets the handler report it. Replies hang under `owner_`, where
 * `close()` finds those still running. The reading functions hold no state: a body goes through
 * `decodePanelText`, then `parsePanelJson`.
 */
#include "client/pannel/panel_exchange.h"

#include <memory>

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringDecoder>

#include "client/common/async.h"
#include "client/pannel/panel_errors.h"

namespace zup::pannel {

namespace panel_exchange_detail {

// The value of a parameter of a header like "application/json; charset=utf-8".
std::optional<QByteArray> HeaderParameter(const QByteArray& header, const QByteArray& name) {
  const QList<QByteArray> parts = header.split(';');
  // Starts at 1 to pass over the media type. `name` must be lower case, as only the header's side
  // is lowered: for "charset", `text/html; Charset="UTF-8"` gives UTF-8 without the quotes.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray part = parts[i].trimmed();
    const qsizetype eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.left(eq).trimmed().toLower() != name) continue;
    QByteArray value = part.mid(eq + 1).trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

// The name is compared first because QHostAddress reads only literal addresses here; nothing is
// looked up, so another name that resolves to loopback does not count.
bool IsLoopbackHost(const QString& host) {
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

}  // namespace panel_exchange_detail

PanelHttpClient::PanelHttpClient(const http::HttpOverrides* overrides, common::Clock* clock)
    : overrides_(overrides), clock_(clock), owner_(new QObject()) {}

PanelHttpClient::~PanelHttpClient() {
  close();
  delete owner_;
}

common::Clock& PanelHttpClient::clock() const { return clock_ != nullptr ? *clock_ : common::processClock(); }

void PanelHttpClient::close() {
  // Aborting finishes each reply, whose handler then releases its client.
  for (QNetworkReply* reply : owner_->findChildren<QNetworkReply*>()) reply->abort();
}

QCoro::Task<PanelHttpAnswer> PanelHttpClient::send(PanelHttpRequest request) {
  if (overrides_ == nullptr) throw PanelNetworkError("the HTTP client overrides are not set up");
  if (request.cancel && request.cancel->isCancelled()) throw PanelCancelledError("the request was cancelled");
  // A client of its own for this exchange, owned by this object until the exchange ends.
  QNetworkAccessManager* manager = overrides_->createHttpClient(owner_).release();
  QNetworkRequest q(request.url);
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(overrides_->roots());
  q.setSslConfiguration(ssl);
  q.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : request.headers) {
    q.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  QNetworkReply* raw = request.body ? manager->sendCustomRequest(q, request.method, *request.body)
                                    : manager->sendCustomRequest(q, request.method);
  raw->setParent(owner_);
  QPointer<QNetworkReply> reply(raw);

  struct Exchange {
    common::Completer<PanelHttpAnswer> done;
    std::unique_ptr<common::Timer> timer;
    bool cancelled = false;
  };
  auto ex = std::make_shared<Exchange>();
  QObject::connect(raw, &QNetworkReply::finished, manager, [ex, reply, manager] {
    // The timer's callback captures `ex`, which owns the timer; dropping it here undoes that
    // mutual hold and ends the time-out.
    ex->timer.reset();
    QNetworkReply* r = reply.data();
    if (r == nullptr) return;
    r->deleteLater();
    manager->deleteLater();
    // True when the time-out came first: the reply and its manager are already released above, and
    // the late result is dropped.
    if (ex->done.isCompleted()) return;
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // close() aborts without setting the flag, so the error code has to be checked as well.
    if (ex->cancelled || r->error() == QNetworkReply::OperationCanceledError) {
      ex->done.completeError(std::make_exception_ptr(PanelCancelledError("the request was cancelled")));
      return;
    }
    // A status alone is not an answer: a connection lost or a stream broken partway through the
    // body is a network fault, so that a request the panel may have acted on stays uncertain
    // instead of failing as a malformed answer. Errors Qt derives from the status are not faults.
    const QNetworkReply::NetworkError error = r->error();
    // A 404 arrives as ContentNotFoundError, above the range, and is returned as an answer; a host
    // that closes the connection after sending a 200 gives RemoteHostClosedError, inside the
    // range, and raises PanelNetworkError.
    const bool transportFault = (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
                                error == QNetworkReply::ProtocolFailure;
    if (!status.isValid() || transportFault) {
      ex->done.completeError(std::make_exception_ptr(PanelNetworkError(r->errorString().toStdString())));
      return;
    }
    PanelHttpAnswer answer;
    answer.status = status.toInt();
    answer.contentType = r->rawHeader("Content-Type");
    answer.body = r->readAll();
    ex->done.complete(std::move(answer));
  });
  const bool abortOnTimeout = request.abortOnTimeout;
  ex->timer = clock().startTimer(request.timeout, [ex, reply, abortOnTimeout, timeout = request.timeout] {
    if (ex->done.isCompleted()) return;
    // Completed before the abort below, because abort() emits finished at once: the other way
    // round the caller would get PanelCancelledError for a time-out.
    ex->done.completeError(std::make_exception_ptr(
        PanelTimeoutError("no answer within " + std::to_string(timeout.count()) + " ms")));
    if (abortOnTimeout && reply) reply->abort();
  });
  if (request.cancel) {
    request.cancel->onCancel([ex, reply] {
      ex->cancelled = true;
      if (reply) reply->abort();
    });
  }
  PanelHttpAnswer answer = co_await ex->done.future();
  co_return answer;
}

std::string decodePanelText(const QByteArray& body, const QByteArray& contentType) {
  std::optional<QStringDecoder> decoder;
  if (auto charset = panel_exchange_detail::HeaderParameter(contentType, "charset")) {
    QStringDecoder named(charset->constData());
    // An unknown name leaves `decoder` empty, so `text/html; charset=nosuch` falls back to Latin-1
    // by its type.
    if (named.isValid()) decoder.emplace(std::move(named));
  }
  if (!decoder) {
    const QByteArray type = contentType.split(';').front().trimmed().toLower();
    decoder.emplace(type == "application/json" ? QStringConverter::Utf8 : QStringConverter::Latin1);
  }
  // The decoding happens in the conversion to QString, so the type must be spelled out: with auto,
  // hasError() would be asked before a byte was read.
  QString text = decoder->decode(body);
  if (decoder->hasError()) throw PanelFormatError("the answer's text cannot be decoded");
  return text.toStdString();
}

common::Json parsePanelJson(const std::string& text) {
  try {
    return common::Json::parse(text);
  } catch (const common::Json::exception& e) {
    // Not only syntax: a number beyond the double range is an out_of_range error.
    throw PanelFormatError(e.what());
  }
}

bool isUsablePanelOrigin(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  // Even a lone trailing slash is refused, because it makes path() "/" rather than empty.
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() || !url.path().isEmpty()) return false;
  if (url.scheme() == "https") return true;
  return url.scheme() == "http" && panel_exchange_detail::IsLoopbackHost(url.host());
}

}  // namespace zup::pannel
