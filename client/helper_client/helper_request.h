// The requests of the client to the privileged helper service over HTTP on the loopback
// interface: the digest check, the start and the stop of the core. Each request has a
// limit of 2 s on the client's clock, goes direct (never through a proxy) and swallows
// its errors into false.
#pragma once

#include <optional>
#include <string>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"

class QNetworkAccessManager;

namespace zup::helper_client {

inline constexpr const char* kHelperOrigin = "http://127.0.0.1:47890";
inline constexpr common::Milliseconds kHelperRequestLimit{2000};

// The SHA-256 of the core file this build ships (the digest the helper build allows).
const std::string& expectedCoreDigest();

struct HelperRequestOptions {
  // Scheme, host and port of the helper; tests point it at their own server.
  std::string origin = kHelperOrigin;
  // The SHA-256 of the core file this build ships, 64 lower-case hexadecimal characters.
  std::string expectedDigest;
  // The core file that /start asks the helper to run.
  std::string corePath;
  common::Milliseconds limit = kHelperRequestLimit;
  common::Clock* clock = nullptr;  // the process clock when null
};

struct HelperResponse {
  int status = 0;
  std::string body;
};

class HelperRequest {
 public:
  explicit HelperRequest(HelperRequestOptions options);
  ~HelperRequest();
  HelperRequest(const HelperRequest&) = delete;
  HelperRequest& operator=(const HelperRequest&) = delete;

  const HelperRequestOptions& options() const { return options_; }

  // GET /ping: true only for status 200 with exactly the expected digest as body.
  QCoro::Task<bool> pingHelper();
  // POST /start with {"path": core path, "arg": port}: true only for 200 and an empty body.
  QCoro::Task<bool> startCoreByHelper(std::string port);
  // POST /stop without body: true only for 200 and an empty body.
  QCoro::Task<bool> stopCoreByHelper();

  // One request; none on a transport error or when the limit passes first.
  QCoro::Task<std::optional<HelperResponse>> send(QByteArray verb, std::string path, QByteArray body,
                                                  std::optional<QByteArray> contentType);

 private:
  HelperRequestOptions options_;
  QNetworkAccessManager* network_;
};

}  // namespace zup::helper_client
