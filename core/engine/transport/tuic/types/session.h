#pragma once
// The machinery both versions' client sessions share: one QUIC connection dialled on first use
// (and again after a network failure or once it has ended), the count of open streams and
// associations with its bound and its delayed release, the forced close, and the handle that
// the pool and every connection handed out hold.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/tuic/types/packet_conn.h"
#include "core/engine/transport/tuic/types/types.h"

namespace engine::transport::tuic::types {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(DialFunc dialFn, bool udp, int64_t maxOpenStreams)
      : dialFn_(std::move(dialFn)), udp_(udp), maxOpenStreams_(maxOpenStreams) {}
  virtual ~Session() = default;

  // The current connection, or a new one: dialled under the session's lock, with the version's
  // tasks started on it and the count reset. A connection that has ended is replaced.
  awaitable<Result<ConnectionPtr>> getQuicConn(Context ctx);
  // One more open stream or association; ErrTooManyOpenStreams when the count would reach the
  // bound.
  Result<void> Acquire();
  void Unacquire() { openStreams_--; }
  // What runs after a stream or association of conn closed: the count goes down releaseDelay
  // later, and a closed session whose count reaches 0 force-closes conn.
  std::function<void()> DelayedRelease(ConnectionPtr conn);
  // A network error given for conn force-closes it.
  void deferQuicConn(const ConnectionPtr& conn, const Error& err);
  // Forgets conn (the current one when none) when it is current, closes it with the forced
  // code and err's text, and ends every association.
  void forceClose(ConnectionPtr conn, const Error& err);
  // Marks the session closed; with nothing open the connection goes at once.
  void Close();
  // The last holder let go.
  void closeClient();

  int64_t OpenStreams() const { return openStreams_; }
  std::chrono::system_clock::time_point LastVisited() const { return lastVisited_; }
  void SetLastVisited(std::chrono::system_clock::time_point t) { lastVisited_ = t; }
  bool UDP() const { return udp_; }
  bool IsClosed() const { return closed_; }
  const ConnectionPtr& CurrentConn() const { return quicConn_; }
  // For tests: how long a closed stream still counts.
  void SetReleaseDelay(Duration d) { releaseDelay_ = d; }

  // Opens the stream of a proxied TCP connection: the connection, one more count, the Connect
  // that encode writes for the target's address, a stream opened without waiting and the
  // Connect written on it. The count is taken back for failures before the stream exists.
  using ConnectEncoder = std::function<void(std::vector<uint8_t>& out, const Address& addr)>;
  awaitable<Result<std::pair<ConnectionPtr, std::shared_ptr<quicStreamConn>>>> openConnectStream(
      Context ctx, const constant::Metadata& metadata, ConnectEncoder encode);

  // The packet connection of a new association with the given id, whose queue is registered
  // under it; the close removes it and releases the count.
  template <class PacketConnT, class Map, class Id>
  PacketConnPtr newAssociation(const ConnectionPtr& conn, Map& map, Id id, UdpRelayMode mode, int maxRelay) {
    auto q = std::make_shared<typename PacketConnT::Queue>(kInputQueueSize);
    map[id] = q;
    std::weak_ptr<Session> weak = shared_from_this();
    typename PacketConnT::Options o;
    o.quicConn = conn;
    o.input = q;
    o.mode = mode;
    o.maxUdpRelayPacketSize = maxRelay;
    o.deferQuicConnFn = [weak](const ConnectionPtr& c, const Error& e) {
      if (auto s = weak.lock()) s->deferQuicConn(c, e);
    };
    o.closeDeferFn = [weak, &map, id, q, release = DelayedRelease(conn)]() {
      if (auto s = weak.lock()) {
        auto it = map.find(id);
        if (it != map.end() && it->second == q) map.erase(it);
      }
      release();
    };
    return std::make_shared<PacketConnT>(id, std::move(o));
  }

 protected:
  // Receives datagrams on conn until it fails (the failure goes to deferQuicConn), each to
  // onPacketBytes in native mode.
  static awaitable<void> receiveDatagrams(std::weak_ptr<Session> weak, ConnectionPtr conn);
  // Accepts unidirectional streams on conn until it fails, each read whole (up to limit) to
  // onPacketBytes in stream mode.
  static awaitable<void> acceptUniStreams(std::weak_ptr<Session> weak, ConnectionPtr conn, size_t limit);
  // A datagram or a whole stream the server sent.
  virtual void onPacketBytes(const ConnectionPtr& conn, std::vector<uint8_t> bytes, UdpRelayMode mode) = 0;

  // Starts the version's tasks on a new connection.
  virtual void OnNewConn(const ConnectionPtr& conn) = 0;
  // Closes every association's queue and forgets them.
  virtual void CloseInputs() = 0;
  // "TuicV5", "TuicV4".
  virtual std::string_view Name() const = 0;

 private:
  DialFunc dialFn_;
  bool udp_;
  int64_t maxOpenStreams_;
  ConnectionPtr quicConn_;
  AsyncMutex connMutex_;
  int64_t openStreams_ = 0;
  bool closed_ = false;
  std::chrono::system_clock::time_point lastVisited_{};
  Duration releaseDelay_ = std::chrono::seconds(5);
};

// The handle the pool and the connections share: when the last one goes, the session's
// connection is force-closed.
template <class Impl>
class ClientHandle final : public Client, public std::enable_shared_from_this<ClientHandle<Impl>> {
 public:
  explicit ClientHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~ClientHandle() override { impl_->closeClient(); }
  void Close() override { impl_->Close(); }
  awaitable<Result<ConnPtr>> DialContext(Context ctx, constant::Metadata metadata) override {
    auto self = this->shared_from_this();
    auto c = co_await impl_->DialContext(std::move(ctx), std::move(metadata));
    if (!c) co_return c.error();
    co_return common::net::NewRefConn(common::buf::ToExtended(*c), self);
  }
  std::chrono::system_clock::time_point LastVisited() const override { return impl_->LastVisited(); }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, constant::Metadata metadata) override {
    auto self = this->shared_from_this();
    auto c = co_await impl_->ListenPacket(std::move(ctx), std::move(metadata));
    if (!c) co_return c.error();
    co_return PacketConnPtr(common::net::packet::NewRefPacketConn(*c, self));
  }
  int64_t OpenStreams() const override { return impl_->OpenStreams(); }
  void SetLastVisited(std::chrono::system_clock::time_point t) override { impl_->SetLastVisited(t); }
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace engine::transport::tuic::types
