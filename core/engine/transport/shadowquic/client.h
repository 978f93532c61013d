#pragma once
// The ShadowQUIC client: one lazily dialled QUIC connection (dialled again once it ended),
// connect requests on new bidirectional streams that return at once (the request is two
// writes and has no reply), UDP associations, and the Brutal rate negotiation that runs in a
// task of its own on each new connection.
//
//   ClientOption o{.Dial = dial, .CongestionController = "bbr"};
//   auto c = std::make_shared<Client>(o);
//   auto conn = co_await c->DialContext(ctx, metadata);

#include <functional>
#include <memory>
#include <string>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/shadowquic/conn.h"

namespace engine::transport::shadowquic {

using DialFunc = std::function<awaitable<Result<quic::ConnectionPtr>>(Context)>;

struct ClientOption {
  DialFunc Dial;
  bool UDPOverStream = false;
  std::string CongestionController;
  uint64_t SendBPS = 0;     // bytes per second, 0: none
  uint64_t ReceiveBPS = 0;  // bytes per second announced to the server, 0: none
  int CWND = 0;
  std::string BBRProfile;
};

// A bidirectional QUIC stream as a stream connection: one writer at a time; Close forces a
// blocked write out, stops reading with code 0 and closes the sending side, once.
class quicStreamConn final : public Conn {
 public:
  quicStreamConn(quic::StreamPtr s, NetAddr local, NetAddr remote)
      : s_(std::move(s)), lAddr_(std::move(local)), rAddr_(std::move(remote)) {}
  ~quicStreamConn() override;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return s_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  NetAddr LocalAddr() const override { return lAddr_; }
  NetAddr RemoteAddr() const override { return rAddr_; }
  Result<void> SetReadDeadline(SteadyTime t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return s_->SetWriteDeadline(t); }
  const quic::StreamPtr& Stream() const { return s_; }
  std::function<void()> closeDeferFn;

 private:
  quic::StreamPtr s_;
  NetAddr lAddr_, rAddr_;
  AsyncMutex lock_;
  bool closed_ = false;
  Result<void> closeErr_;
};

// The controller of a Brutal negotiation's outcome: "bbr" (rate 0) or Brutal at rate.
struct BrutalChoice {
  bool bbr = false;
  uint64_t rate = 0;
  friend bool operator==(const BrutalChoice&, const BrutalChoice&) = default;
};
// Client: the server's reply (rate, its no-Brutal bit) against our send rate.
BrutalChoice clientBrutalChoice(uint64_t sendBPS, uint64_t replyRate, bool replyNoBrutal);

// Installs the named sender ("cubic", "new_reno", "bbr", "bbr_halden_v1", "bbr_halden_v2");
// another name installs nothing.
void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd, std::string_view profile);
// The Brutal sender at rate bytes per second; 0 installs nothing.
void setBrutalCongestionController(quic::Connection& conn, uint64_t rate);

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOption option) : option_(std::move(option)) {}
  awaitable<Result<ConnPtr>> DialContext(Context ctx, constant::Metadata metadata);
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, constant::Metadata metadata);
  // Refuses every later request; ends the connection with code 0, "client closed".
  Result<void> Close();

  // For tests: the outcome of the last Brutal negotiation, once it ended.
  std::optional<BrutalChoice> lastBrutalChoice() const { return lastChoice_; }
  size_t negotiations() const { return negotiations_; }

 private:
  awaitable<Result<connStatePtr>> getConn(Context ctx);
  awaitable<Result<quic::StreamPtr>> openStream(Context ctx, const connStatePtr& st);
  awaitable<void> negotiateBrutal(connStatePtr st);

  ClientOption option_;
  AsyncMutex mu_;
  connStatePtr conn_;
  bool closed_ = false;
  std::optional<BrutalChoice> lastChoice_;
  size_t negotiations_ = 0;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace engine::transport::shadowquic
