#pragma once
// The shape of the redirect, TPROXY and tunnel listeners: a handle on the running state of one
// listening socket. The state holds what each kind hands its connections with (the tunnel, the
// additions, the address as configured) and whether it was closed; the handle closes the socket
// once, by Close or when it goes away. Each kind adds its socket and fields in a State of its own.

#include <atomic>
#include <memory>
#include <string>

#include "core/engine/listener/inbound/inbound.h"

namespace engine::listener::inbound {

struct RunningState {
  virtual ~RunningState() = default;
  // The address the socket is bound to.
  virtual std::string Address() const = 0;
  virtual Result<void> CloseSocket() = 0;

  std::string addr;
  std::atomic<bool> closed{false};
  constant::TunnelPtr tunnel;
  Additions additions;
};

// The state of a kind that listens for TCP streams.
struct StreamState : RunningState {
  std::string Address() const override { return listener->Addr().String(); }
  Result<void> CloseSocket() override { return listener->Close(); }

  std::unique_ptr<TCPListener> listener;
};

class RunningListener {
 public:
  explicit RunningListener(std::shared_ptr<RunningState> s) : s_(std::move(s)) {}
  RunningListener(const RunningListener&) = delete;
  RunningListener& operator=(const RunningListener&) = delete;
  ~RunningListener() {
    if (!s_->closed.load()) (void)Close();
  }
  std::string Address() const { return s_->Address(); }
  Result<void> Close() {
    s_->closed.store(true);
    return s_->CloseSocket();
  }

 private:
  std::shared_ptr<RunningState> s_;
};

}  // namespace engine::listener::inbound
