#pragma once
// The helper's HTTP server on 127.0.0.1: HTTP/1.0, HTTP/1.1 with persistent
// connections and HTTP/2 with prior knowledge, served on worker threads, one per
// logical processor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "helper/src/service/hub/http2_session.h"
#include "helper/src/service/hub/hub.h"

namespace zup::helper {

inline constexpr uint16_t kHelperPort = 47890;

struct HubOptions {
  // The SHA-256 of the one core file the helper starts (64 lower-case hex characters).
  std::string allowed_digest;
  uint16_t port = kHelperPort;  // 0 picks a free port (tests)
  unsigned threads = 0;         // worker threads; 0 means one per logical processor
  HttpLimits limits;
  // A client cannot hold a connection by being idle or slow: the time from waiting for
  // a request until it has been read whole, and the time to write a reply.
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds accept_pause{1000};  // after an accept failure
  std::shared_ptr<HubState> state;               // the process-wide state when null
  // The one user who may ask: connections whose peer socket belongs to anyone else are
  // closed unanswered, and a started core may dial back only this user's listener. The
  // process's real user when none is given.
  std::optional<uid_t> owner;
};

class HubServer {
 public:
  // Builds the routes and binds the listener (backlog 128, not inherited by children);
  // nothing is served before Serve.
  static engine::Result<std::unique_ptr<HubServer>> Listen(HubOptions options);
  ~HubServer();

  uint16_t Port() const;
  Hub& hub();
  // Serves on the worker threads until Shutdown; returns once they have ended.
  void Serve();
  // Ends Serve from any thread. The shipped service never calls it: its process ends
  // through the Stop control.
  void Shutdown();

  struct Impl;

 private:
  explicit HubServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zup::helper
