#pragma once
// Tracked connections: every byte that passes is counted into the tracker's own record and,
// when asked, into the manager's process-wide counters. A tracker owns and closes the wrapped
// connection, and is listed in the manager from creation to Close.

#include "core/engine/common/net/relay.h"
#include "core/engine/tunnel/statistic/manager.h"

namespace engine::tunnel::statistic {

// A copy may go around the tracker (down to the sockets, for splice); it then reports the bytes
// it moved through the counter.
class tcpTracker final : public constant::Conn,
                         public Tracker,
                         public common::net::ByteCounter,
                         public std::enable_shared_from_this<tcpTracker> {
 public:
  tcpTracker(constant::ConnPtr conn, Manager& manager, TrackerInfoPtr info, bool push)
      : conn_(std::move(conn)), manager_(manager), info_(std::move(info)), push_(push) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  Result<void> CloseRead() override { return conn_->CloseRead(); }
  std::shared_ptr<engine::Conn> Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void CountRead(size_t n) override { CountDownload(static_cast<int64_t>(n)); }
  void CountWrite(size_t n) override { CountUpload(static_cast<int64_t>(n)); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return conn_->Chains(); }
  const constant::Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  std::string ID() const override { return info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return info_; }
  // Counts bytes a copy loop moved on the wrapped connection itself.
  void CountDownload(int64_t n);
  void CountUpload(int64_t n);

 private:
  constant::ConnPtr conn_;
  Manager& manager_;
  TrackerInfoPtr info_;
  bool push_;
};

class udpTracker final : public constant::PacketConn, public Tracker {
 public:
  udpTracker(constant::PacketConnPtr conn, Manager& manager, TrackerInfoPtr info, bool push)
      : conn_(std::move(conn)), manager_(manager), info_(std::move(info)), push_(push) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  awaitable<Result<Packet>> WaitReadFrom() override;
  awaitable<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }
  std::shared_ptr<engine::PacketConn> Upstream() const override { return conn_; }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return conn_->Chains(); }
  const constant::Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  std::string ID() const override { return info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return info_; }

 private:
  void Down(int64_t n);
  constant::PacketConnPtr conn_;
  Manager& manager_;
  TrackerInfoPtr info_;
  bool push_;
};

// rule may be null. initial_upload counts bytes already sent while dialling.
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t initial_upload,
                                          int64_t initial_download, bool push);
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t initial_upload, int64_t initial_download, bool push);

}  // namespace engine::tunnel::statistic
