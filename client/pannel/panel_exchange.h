// One HTTP exchange of the panel's services: a client of its own from the HTTP overrides
// (their trust roots and proxy decision), redirects not followed, one time-out over the
// whole exchange on the client's clock. Also the reading of an answer's text and JSON,
// shared by every panel caller so that one charset rule and one error model hold.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/common/values.h"
#include "client/http/http_overrides.h"
#include "client/http/request.h"

class QObject;

namespace zup::pannel {

using PanelHeaderList = std::vector<std::pair<std::string, std::string>>;

struct PanelHttpRequest {
  QByteArray method = "GET";
  QUrl url;
  PanelHeaderList headers{};
  std::optional<QByteArray> body{};
  common::Milliseconds timeout{20000};
  // On time-out, abort the exchange too (otherwise it runs on and its answer is dropped).
  bool abortOnTimeout = false;
  http::CancelTokenPtr cancel{};
};

struct PanelHttpAnswer {
  int status = 0;
  QByteArray contentType;
  QByteArray body;
};

// Makes the exchanges of one owner; close() aborts every exchange still running.
class PanelHttpClient {
 public:
  PanelHttpClient(const http::HttpOverrides* overrides, common::Clock* clock);
  ~PanelHttpClient();
  PanelHttpClient(const PanelHttpClient&) = delete;
  PanelHttpClient& operator=(const PanelHttpClient&) = delete;

  // The complete answer of any status. Raises PanelTimeoutError, PanelCancelledError or
  // PanelNetworkError (no complete HTTP answer: none at all, or one cut partway through).
  QCoro::Task<PanelHttpAnswer> send(PanelHttpRequest request);
  void close();

 private:
  common::Clock& clock() const;
  const http::HttpOverrides* overrides_;
  common::Clock* clock_;
  QObject* owner_;
};

// The answer's text by its Content-Type: the charset parameter when it names a known
// encoding, else UTF-8 for application/json and Latin-1 for every other type or none.
// Raises PanelFormatError for bytes the encoding cannot decode.
std::string decodePanelText(const QByteArray& body, const QByteArray& contentType);
// Raises PanelFormatError for text that is not JSON.
common::Json parsePanelJson(const std::string& text);

// A candidate panel origin is usable when it is "https://host[:port]" and nothing else;
// plain http only for a loopback host, which only tests serve.
bool isUsablePanelOrigin(const std::string& text);

}  // namespace zup::pannel
