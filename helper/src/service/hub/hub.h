#pragma once
// The helper's routes and their handlers, free of any transport: the HTTP/1 and
// HTTP/2 servers hand each request here and send back the reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "helper/src/service/hub/start_params.h"
#include "helper/src/service/hub/state.h"

namespace zup::helper {

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

struct Request {
  std::string_view method;  // as sent, compared exactly
  std::string_view target;  // path and query as sent
  std::optional<std::string_view> content_type;
  std::string_view body;
  // The transport's description when the body could not be read to its end.
  std::optional<std::string> body_error;
};

struct Reply {
  unsigned status = 200;
  std::string_view content_type = kTextPlainUtf8;
  std::string body;
};

class Hub {
 public:
  // allowed_digest: 64 lower-case hexadecimal characters, the SHA-256 of the one core
  // file the helper starts. state: the process-wide state when null.
  Hub(std::string allowed_digest, std::shared_ptr<HubState> state = nullptr);

  // Routes one request through hub_routes.
  Reply Handle(const Request& req);

  Reply Ping() const;
  Reply Start(const StartParams& params);
  Reply Stop();
  Reply Logs() const;
  // Ends and forgets the started core; returns the /stop body (empty).
  std::string stop_core();

  HubState& state() { return *state_; }

 private:
  std::string digest_;
  std::shared_ptr<HubState> state_;
};

// The /start body rules: the content type, then the body's reading, then its JSON.
// A fault is the refusal (415 or 400) that takes the reply's place.
std::optional<Reply> start_params_body(const Request& req, StartParams* out);

// True for 64 lower-case hexadecimal characters.
bool IsDigestText(std::string_view s);

}  // namespace zup::helper
