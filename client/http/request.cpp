#include "client/http/request.h"

#include <utility>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

#include "client/common/async.h"
#include "http_build_settings.h"

namespace zup::http {

namespace {

using common::Json;
using profile::FileResponse;

std::vector<std::string> SplitOn(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Seconds(common::Milliseconds ms) { return std::to_string(ms.count() / 1000) + " s"; }

std::string Bytes(std::size_t n) {
  if (n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

std::vector<IpEndpoint> builtInIpEndpoints() {
  // "url|ip key|country key" entries separated by ";".
  std::vector<IpEndpoint> out;
  for (const std::string& entry : SplitOn(ZUP_IP_ENDPOINTS, ';')) {
    std::vector<std::string> parts = SplitOn(entry, '|');
    if (parts.size() == 3 && !parts[0].empty()) out.push_back({parts[0], parts[1], parts[2]});
  }
  return out;
}

IpInfo readIpInfo(const IpEndpoint& endpoint, const Json& answer) {
  if (!answer.is_object()) throw FormatError("invalid json");
  auto ip = answer.find(endpoint.ipKey);
  auto country = answer.find(endpoint.countryKey);
  if (ip == answer.end() || country == answer.end() || !ip->is_string() || !country->is_string()) {
    throw FormatError("invalid json");
  }
  return IpInfo({.ip = ip->get<std::string>(), .countryCode = country->get<std::string>()});
}

void CancelToken::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  auto run = std::move(callbacks_);
  callbacks_.clear();
  for (auto& c : run) c();
}

void CancelToken::onCancel(std::function<void()> callback) {
  if (cancelled_) {
    callback();
  } else {
    callbacks_.push_back(std::move(callback));
  }
}

Request::Request(RequestOptions options)
    : options_(std::move(options)),
      lookup_(options_.overrides->createHttpClient()),
      downloads_(options_.overrides->createHttpClient()) {}

Request::~Request() = default;

common::Clock& Request::clock() const { return options_.clock != nullptr ? *options_.clock : common::processClock(); }

QCoro::Task<IpResult> Request::checkIp(CancelTokenPtr token) {
  struct Race {
    common::Completer<IpResult> result;
    std::size_t failures = 0;
    std::vector<std::unique_ptr<common::Timer>> timers;
  };
  auto race = std::make_shared<Race>();
  const std::size_t count = options_.endpoints.size();
  if (count == 0) co_return IpResult::success(std::nullopt);
  race->timers.resize(count);

  for (std::size_t i = 0; i < count; ++i) {
    const IpEndpoint endpoint = options_.endpoints[i];
    QNetworkRequest request(QUrl(QString::fromStdString(endpoint.url)));
    request.setHeader(QNetworkRequest::UserAgentHeader, QString(kLookupUserAgent));
    QPointer<QNetworkReply> reply = lookup_->get(request);
    auto timedOut = std::make_shared<bool>(false);
    race->timers[i] = clock().startTimer(options_.ipTimeout, [reply, timedOut] {
      *timedOut = true;
      if (reply) reply->abort();
    });
    auto onFinished = [race, reply, endpoint, token, timedOut, count, i] {
      if (!reply) return;
      reply->deleteLater();
      if (race->timers[i]) race->timers[i]->cancel();
      if (race->result.isCompleted()) return;
      const QNetworkReply::NetworkError error = reply->error();
      if (error == QNetworkReply::NoError) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        if (status == 200 && !body.isEmpty()) {
          Json answer = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
          try {
            race->result.complete(IpResult::success(readIpInfo(endpoint, answer)));
            return;
          } catch (const FormatError&) {
            // counts as a failure below
          }
        }
      }
      ++race->failures;
      if (error == QNetworkReply::OperationCanceledError && token->isCancelled() && !*timedOut) {
        race->result.complete(IpResult::error("cancelled"));
        return;
      }
      if (race->failures == count) race->result.complete(IpResult::success(std::nullopt));
    };
    QObject::connect(reply.data(), &QNetworkReply::finished, reply.data(), onFinished);
    token->onCancel([reply] {
      if (reply) reply->abort();
    });
    if (race->result.isCompleted()) break;
  }
  IpResult result = co_await race->result.future();
  token->cancel();
  co_return result;
}

QCoro::Task<FileResponse> Request::getTextResponseForUrl(std::string url) {
  co_return co_await download(std::move(url));
}

QCoro::Task<FileResponse> Request::getFileResponseForUrl(std::string url) {
  co_return co_await download(std::move(url));
}

QCoro::Task<FileResponse> Request::download(std::string url) {
  auto body = std::make_shared<std::string>();
  Sink sink = [body](const char* data, std::size_t size) {
    body->append(data, size);
    return std::string();
  };
  FileResponse response = co_await transfer(std::move(url), options_.maxBodyBytes, sink, {});
  response.body = std::move(*body);
  co_return response;
}

QCoro::Task<void> Request::downloadToFile(std::string url, std::string path, std::size_t maxBytes,
                                          std::function<void(std::int64_t, std::int64_t)> progress) {
  auto file = std::make_shared<QFile>(QString::fromStdString(path));
  // A new file for this user only, without execute bits, whatever stood there before.
  QFile::remove(file->fileName());
  if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    throw DownloadError("the file " + path + " cannot be written");
  }
  Sink sink = [file](const char* data, std::size_t size) {
    if (file->write(data, static_cast<qint64>(size)) != static_cast<qint64>(size)) return std::string("the file cannot be written");
    return std::string();
  };
  std::exception_ptr failure;
  try {
    co_await transfer(std::move(url), maxBytes == 0 ? options_.maxBodyBytes : maxBytes, sink, std::move(progress));
    if (!file->flush()) throw DownloadError("the file cannot be written");
  } catch (...) {
    failure = std::current_exception();
  }
  file->close();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<FileResponse> Request::transfer(std::string url, std::size_t cap, Sink sink,
                                            std::function<void(std::int64_t, std::int64_t)> progress) {
  // Qt would also read file:, qrc: and data: URLs; a download is only ever a web resource.
  const QUrl target(QString::fromStdString(url));
  if (!target.isValid() || (target.scheme() != "http" && target.scheme() != "https") || target.host().isEmpty()) {
    throw DownloadError("only http and https URLs can be downloaded");
  }
  QNetworkRequest request(target);
  if (options_.userAgent) request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(options_.userAgent()));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // The overrides' roots on the request itself, as the panel's exchanges carry them.
  QSslConfiguration ssl = request.sslConfiguration();
  ssl.setCaCertificates(options_.overrides->roots());
  request.setSslConfiguration(ssl);

  struct Transfer {
    common::Completer<FileResponse> done;
    std::size_t received = 0;
    std::string failure;
    std::unique_ptr<common::Timer> idle;
  };
  auto transfer = std::make_shared<Transfer>();
  QPointer<QNetworkReply> reply = downloads_->get(request);
  const common::Milliseconds inactivity = options_.downloadInactivity;
  common::Clock* clk = &clock();

  auto fail = [transfer, reply](std::string why) {
    if (transfer->failure.empty()) transfer->failure = std::move(why);
    if (reply) reply->abort();
  };
  // The time-out counts from the last sign of progress, so a large download that keeps
  // moving is never cut off.
  auto rearm = std::make_shared<std::function<void()>>();
  *rearm = [transfer, clk, inactivity, fail] {
    transfer->idle = clk->startTimer(inactivity, [fail, inactivity] {
      fail("the download stalled: no data for " + Seconds(inactivity));
    });
  };
  (*rearm)();
  // Takes a chunk through the cap and the sink; false when the transfer failed.
  auto take = [transfer, cap, sink, fail](const QByteArray& chunk) {
    if (transfer->received + static_cast<std::size_t>(chunk.size()) > cap) {
      fail("the response body is larger than " + Bytes(cap));
      return false;
    }
    transfer->received += static_cast<std::size_t>(chunk.size());
    if (std::string error = sink(chunk.constData(), static_cast<std::size_t>(chunk.size())); !error.empty()) {
      fail(std::move(error));
      return false;
    }
    return true;
  };

  QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, reply.data(), [reply, cap, fail, rearm] {
    (*rearm)();
    bool ok = false;
    const qulonglong length = reply->header(QNetworkRequest::ContentLengthHeader).toULongLong(&ok);
    if (ok && length > cap) fail("the response body is larger than " + Bytes(cap));
  });
  QObject::connect(reply.data(), &QNetworkReply::readyRead, reply.data(), [reply, take, rearm, transfer, progress] {
    (*rearm)();
    if (!take(reply->readAll())) return;
    if (progress) {
      bool ok = false;
      const qlonglong length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
      progress(static_cast<std::int64_t>(transfer->received), ok ? length : -1);
    }
  });
  QObject::connect(reply.data(), &QNetworkReply::finished, reply.data(), [reply, transfer, take] {
    reply->deleteLater();
    transfer->idle.reset();
    auto raise = [&](std::string why) { transfer->done.completeError(std::make_exception_ptr(DownloadError(why))); };
    if (!transfer->failure.empty()) return raise(transfer->failure);
    if (reply->error() != QNetworkReply::NoError &&
        reply->error() < QNetworkReply::ContentAccessDenied) {
      return raise(reply->errorString().toStdString());
    }
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusValue.toInt();
    if (!statusValue.isValid() || status < 200 || status > 299) {
      return raise("HTTP status " + std::to_string(status) + " for the download");
    }
    if (!take(reply->readAll())) return raise(transfer->failure);
    FileResponse response;
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
      response.headers.emplace_back(name.toStdString(), value.toStdString());
    }
    transfer->done.complete(std::move(response));
  });
  FileResponse response = co_await transfer->done.future();
  co_return response;
}

}  // namespace zup::http
