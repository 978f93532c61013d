#pragma once
// The helper's routes and their handlers, free of any transport: the HTTP/1 and
// HTTP/2 servers hand each request here and send back the reply.

#include <sys/types.h>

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
  // Present when a browser sent the request on behalf of a page.
  std::optional<std::string_view> origin;
};

struct Reply {
  unsigned status = 200;
  std::string_view content_type = kTextPlainUtf8;
  std::string body;
};

class Hub {
 public:
  // allowed_digest: 64 lower-case hexadecimal characters, the SHA-256 of the one core
  // file the helper starts. state: the process-wide state when null. owner: the one user
  // whose loopback listener a started core may dial back (the helper's own real user
  // when none is given).
  Hub(std::string allowed_digest, std::shared_ptr<HubState> state = nullptr,
      std::optional<uid_t> owner = std::nullopt);

  // Routes one request through hub_routes.
  Reply Handle(const Request& req);

  Reply Ping() const;
  Reply Start(const StartParams& params);
  Reply Stop();
  Reply Logs() const;
  // Ends and forgets the started core; returns the /stop body (empty).
  std::string stop_core();

  HubState& state() { return *state_; }
  uid_t owner() const { return owner_; }

 private:
  std::string digest_;
  uid_t owner_;
  std::shared_ptr<HubState> state_;
};

// The /start body rules: the content type, then the body's reading, then its JSON.
// A fault is the refusal (415 or 400) that takes the reply's place.
std::optional<Reply> start_params_body(const Request& req, StartParams* out);

// True for 64 lower-case hexadecimal characters.
bool IsDigestText(std::string_view s);

// The refusal text when arg is not the decimal port (1 to 65535) of a socket listening
// on the IPv4 loopback address that belongs to owner; empty when the core may dial it.
std::string DialBackRefusal(std::string_view arg, uid_t owner);

// The user who installed or started the helper: the PKEXEC_UID that pkexec hands to the
// program it runs (the service host passes it on), else the process's real user.
uid_t InstallingUser(const char* pkexec_uid);

}  // namespace zup::helper
