#pragma once
// The dns outbound: answers DNS itself through the engine's DNS service. TCP connections are
// served as DNS over TCP on an in-memory stream, UDP packets as single queries.

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::adapter::outbound {

struct DnsOption {
  BasicOption basic;
  std::string Name;
};

// Queries and answers share one buffer of this size.
inline constexpr size_t kDnsBufferSize = 2048;
// How long a query may take, including the wait for the reader to take its answer.
inline constexpr Duration kDnsQueryTimeout = std::chrono::seconds(5);

extern const Error ErrDnsQueryTooLarge;  // "dns query too large"

// The packet flow of the dns outbound. Each query is answered by a task of its own; the
// answers wait, one at a time, for the reader.
class DnsPacketConn final : public engine::PacketConn,
                            public PacketWaitReader,
                            public std::enable_shared_from_this<DnsPacketConn> {
 public:
  explicit DnsPacketConn(Duration queryTimeout = kDnsQueryTimeout);
  ~DnsPacketConn() override;
  // A query that does not fit the buffer fails with ErrDnsQueryTooLarge; otherwise the
  // query's length is returned at once and the answer comes through the reads.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  // Copies what fits of the next answer (the rest is lost).
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  // The next answer without a copy; its release gives the buffer back.
  awaitable<Result<constant::PacketConn::Packet>> WaitReadFrom() override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  Result<void> SetDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  struct Answer {
    common::pool::Bytes buf;  // the answer's bytes are its first `size()` bytes
    NetAddr addr;
  };
  static awaitable<void> Serve(std::shared_ptr<DnsPacketConn> self, common::pool::Bytes buf, size_t n, NetAddr addr);
  awaitable<std::optional<Answer>> Next();

  Duration queryTimeout_;
  Context ctx_;
  CancelFunc cancel_;
  Channel<Answer> response_{1};
};

class Dns final : public BaseAdapter {
 public:
  using BaseAdapter::BaseAdapter;
  // DNS over TCP on one end of an in-memory stream; never fails.
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  // A new DnsPacketConn; never fails.
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // A destination without IP gets 127.0.0.2.
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

}  // namespace engine::adapter::outbound
