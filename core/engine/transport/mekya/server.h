#pragma once
// The mekya server: an HTTP server (HTTP/1.1, HTTP/2 over TLS, and HTTP/2 by prior knowledge)
// whose requests feed their body records into an mKCP listener and whose streamed responses
// carry what mKCP sends back. To the mKCP listener each session is one remote address of a
// packet connection; the connections it accepts are what Accept hands out. Loop-only.

#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/engine/common/net/listener.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/transport/mekya/records.h"
#include "core/engine/transport/mkcp/mkcp.h"

namespace engine::transport::mekya {

class WrappedPacketConn;
class ServerCore;

// One session: datagrams from request bodies for mKCP, and mKCP's datagrams for responses.
class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(Context parent, std::string id, NetAddr remote, const Config& cfg);
  ~ServerSession();
  // The address mKCP sees: the remote TCP address of the first request, carrying the id.
  const NetAddr& Addr() const { return addr_; }
  const std::string& ID() const { return id_; }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // Queued without waiting: dropped when the queue is full.
  Result<size_t> Write(std::span<const uint8_t> b);
  void Cancel() { cancel_(); }
  bool Ended() const { return ctx_.Done(); }

 private:
  friend class ServerCore;
  Context ctx_;
  CancelFunc cancel_;
  std::string id_;
  NetAddr addr_;
  int64_t buffer_;
  std::unique_ptr<Channel<std::vector<uint8_t>>> writerChan_;
  Channel<std::vector<uint8_t>> readerChan_{256};
  int64_t maxWriteSize_;
  Duration maxWriteDuration_;
  int64_t maxSimultaneous_;
  std::list<std::pair<uint64_t, CancelFunc>> writingConns_;
  uint64_t nextWriting_ = 0;
  int waitingResponses_ = 0;
  SteadyTime lastRequest_;
};
using ServerSessionPtr = std::shared_ptr<ServerSession>;

// The packet connection under the mKCP listener: one address per session.
class WrappedPacketConn final : public PacketConn, public std::enable_shared_from_this<WrappedPacketConn> {
 public:
  WrappedPacketConn(Context parent, NetAddr local);
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(SteadyTime t) override {
    readDeadline_ = t;
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    writeDeadline_ = t;
    return Ok();
  }
  Result<void> AddSession(ServerSessionPtr s);
  void RemoveSession(const std::string& id);

 private:
  struct Packet {
    NetAddr addr;
    std::vector<uint8_t> data;
  };
  static awaitable<void> ReadSession(std::shared_ptr<WrappedPacketConn> self, ServerSessionPtr s);
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<std::map<std::string, ServerSessionPtr>> sessions_ =
      std::make_unique<std::map<std::string, ServerSessionPtr>>();
  Channel<Packet> readChan_{16};
  NetAddr local_;
  SteadyTime readDeadline_{}, writeDeadline_{};
};

// The bytes a session reads from one datagram of mKCP at most.
inline constexpr size_t kSessionReadSize = 2000;
// A session without a request for this long is removed with its task.
inline constexpr Duration kSessionReclaim = std::chrono::seconds(120);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Serves outer (whose connections may be TLS: their negotiated protocol picks HTTP/2);
  // fails on refused settings or when mKCP cannot listen.
  static Result<std::shared_ptr<Listener>> Listen(Context ctx, common::net::ListenerPtr outer, Config cfg);
  ~Listener();
  awaitable<Result<engine::ConnPtr>> Accept();
  NetAddr Addr() const { return outer_->Addr(); }
  // Closes the HTTP server, the mKCP listener, the packet connection and the outer listener,
  // in this order, and joins their errors.
  awaitable<Result<void>> Close();
  size_t Sessions() const;
  void SetReclaimForTest(Duration d);

 private:
  Listener() = default;
  static awaitable<void> Serve(std::shared_ptr<Listener> self);

  common::net::ListenerPtr outer_;
  std::shared_ptr<WrappedPacketConn> packetConn_;
  mkcp::ListenerPtr mkcp_;
  std::shared_ptr<ServerCore> server_;
  Context serveCtx_;
  CancelFunc stopServe_;
  bool done_ = false;
  WaitQueue doneWait_;
  bool closed_ = false;
  Registration watch_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace engine::transport::mekya
