#pragma once
// The mekya client: every connection is one mKCP conversation over one session, named by a
// random id in the X-Session-ID header. The session collects the datagrams mKCP sends into
// POST bodies and takes the peer's from the streamed response bodies; since the server can
// answer only, requests keep coming, empty ones included. Loop-only.

#include <memory>
#include <string>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/mekya/records.h"
#include "core/engine/transport/mekya/roundtrip.h"
#include "core/engine/transport/mkcp/conn.h"

namespace engine::transport::mekya {

inline constexpr std::string_view kSessionHeader = "X-Session-ID";
inline constexpr size_t kSessionQueue = 256;

// The carrier under one client connection: mKCP's datagrams in, out through requests.
class ClientSession final : public engine::Conn, public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(Context parent, std::string sessionID, RoundTripperPtr rt, std::string url, const Config& cfg);
  ~ClientSession() override;
  void Start();

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(SteadyTime t) override {
    readDeadline_ = t;
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    writeDeadline_ = t;
    return Ok();
  }

  const std::string& SessionID() const { return sessionID_; }  // header text
  // Requests sent, and the body size of each, for tests.
  size_t Requests() const { return requests_; }
  const std::vector<size_t>& RequestSizes() const { return sizes_; }

 private:
  static awaitable<void> KeepRunning(std::shared_ptr<ClientSession> self);
  awaitable<void> RunOnce();
  bool WritePacket(std::vector<uint8_t>& body, std::vector<uint8_t> d);
  static awaitable<void> DoRoundTrip(std::shared_ptr<ClientSession> self, std::vector<uint8_t> body);

  Context ctx_;
  CancelFunc cancel_;
  std::string sessionID_;
  RoundTripperPtr rt_;
  std::string url_;
  int64_t pollingInterval_, maxRequestSize_, maxWriteDelay_;
  Channel<std::vector<uint8_t>> writerChan_{kSessionQueue};
  Channel<std::vector<uint8_t>> readerChan_{kSessionQueue};
  std::optional<std::vector<uint8_t>> nextWrite_;
  SteadyTime readDeadline_{}, writeDeadline_{};
  NetAddr local_, remote_;
  size_t requests_ = 0;
  std::vector<size_t> sizes_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails on the url ("mekya: empty url", "mekya: empty url host", "mekya: unsupported url
  // scheme %q" or a parse error) and on settings Config::Check refuses.
  static Result<std::shared_ptr<Client>> New(Context ctx, DialFunc dial, Config cfg);
  ~Client();
  // One mKCP conversation over a new session.
  awaitable<Result<engine::ConnPtr>> Dial(Context ctx);
  void Close();
  const std::string& URL() const { return url_; }
  const std::shared_ptr<ALPNAwareRoundTripper>& RoundTripperForTest() const { return rt_; }

 private:
  Client() = default;
  Context ctx_;
  CancelFunc cancel_;
  Config cfg_;
  std::string url_;
  std::shared_ptr<ALPNAwareRoundTripper> rt_;
  bool closed_ = false;
};

}  // namespace engine::transport::mekya
