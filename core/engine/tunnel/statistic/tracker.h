#pragma once
// Tracked connections: every byte that passes is counted into the tracker's own record and,
// when asked, into the manager's process-wide counters. A tracker owns and closes the wrapped
// connection, and is listed in the manager from creation to Close.

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/tunnel/statistic/manager.h"

namespace engine::tunnel::statistic {

// A copy may go around the tracker (down to the sockets, for splice); it then reports the bytes
// it moved through the counter.
class tcpTracker final : public common::buf::ForwardingConn<constant::Conn, constant::Conn>,
                         public Tracker,
                         public common::net::ByteCounter,
                         public std::enable_shared_from_this<tcpTracker> {
 public:
  tcpTracker(constant::ConnPtr conn, Manager& manager, TrackerInfoPtr info, bool push)
      : ForwardingConn(std::move(conn)), manager_(manager), info_(std::move(info)), push_(push) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  void CountRead(size_t n) override { CountDownload(static_cast<int64_t>(n)); }
  void CountWrite(size_t n) override { CountUpload(static_cast<int64_t>(n)); }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return c_->Chains(); }
  const constant::Chain& ProviderChains() const override { return c_->ProviderChains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  std::string ID() const override { return info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return info_; }
  // Counts bytes a copy loop moved on the wrapped connection itself.
  void CountDownload(int64_t n);
  void CountUpload(int64_t n);

 private:
  Manager& manager_;
  TrackerInfoPtr info_;
  bool push_;
};

// Every datagram is counted here, so no copy may go around it.
class udpTracker final : public common::buf::WrapperPacketConn<constant::PacketConn, constant::PacketConn>,
                         public Tracker {
 public:
  udpTracker(constant::PacketConnPtr conn, Manager& manager, TrackerInfoPtr info, bool push)
      : WrapperPacketConn(std::move(conn)), manager_(manager), info_(std::move(info)), push_(push) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  awaitable<Result<Packet>> WaitReadFrom() override;
  awaitable<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override {
    return pc_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  Result<void> Close() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  void AppendToChains(const constant::ProxyAdapter& a) override { pc_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return pc_->Chains(); }
  const constant::Chain& ProviderChains() const override { return pc_->ProviderChains(); }
  std::string RemoteDestination() const override { return pc_->RemoteDestination(); }
  std::string ID() const override { return info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return info_; }

 private:
  void Down(int64_t n);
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
