/*
 * Provides the built-in outbounds that never reach a server. Dialing succeeds at once and hands
 * back a stream whose reads end with EOF, immediately or after the drop wait; packet flows accept
 * writes and end reads. One adapter class serves all of them, and the factory functions choose its
 * name, type and drop flag.
 */
#include "core/engine/adapter/outbound/reject.h"

#include <atomic>

namespace engine::adapter::outbound {

namespace {

class NopConn : public engine::Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  // Stream writes fail with EOF, whereas the packet flow below reports success.
  awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return ErrEOF; }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

// Reads wait out the drop time, or end at once when the stream is closed meanwhile, so a
// closed stream never pins its reader for a minute.
class DropConn final : public NopConn {
 public:
  explicit DropConn(DropSleep sleep) : sleep_(std::move(sleep)) {
    // The context starts from Background and not from the dial, so the end of the dial's context
    // does not cut the wait short.
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // A stream released without Close still cancels its context.
  ~DropConn() override { cancel_(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    if (!ctx_.Done()) {
      // The result is ignored because an elapsed wait and a cancelled one both end in EOF. The
      // wait is not remembered: another Read on an open stream starts a new one.
      if (sleep_) (void)co_await sleep_(ctx_, kDropWait);
      else (void)co_await Sleep(ctx_, kDropWait);
    }
    co_return ErrEOF;
  }
  Result<void> Close() override {
    cancel_();
    return Ok();
  }

 private:
  DropSleep sleep_;
  Context ctx_;
  CancelFunc cancel_;
};

class NopPacketConn final : public engine::PacketConn {
 public:
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrEOF; }
  // Reports the full length, so the sender sees a completed write.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::MustParse("0.0.0.0"), 0)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

Base BuiltIn(std::string name, AdapterType tp) {
  return Base(std::move(name), "", tp, "", true, false, false, false, "", 0, DNSPrefer::DualStack);
}

}  // namespace

engine::PacketConnPtr NewNopPacketConn() { return std::make_shared<NopPacketConn>(); }
engine::ConnPtr NewNopConn() { return std::make_shared<NopConn>(); }

Reject::Reject(Base base, bool drop, DropSleep sleep) : BaseAdapter(std::move(base)), drop_(drop), sleep_(std::move(sleep)) {}

awaitable<Result<constant::ConnPtr>> Reject::DialContext(Context, MetadataPtr) {
  // The stream gets its own copy of the sleep function and does not depend on the adapter's
  // lifetime for it.
  engine::ConnPtr c = drop_ ? engine::ConnPtr(std::make_shared<DropConn>(sleep_)) : NewNopConn();
  co_return NewConn(c, *this);
}

awaitable<Result<void>> Reject::ResolveUDP(Context, MetadataPtr metadata) {
  // Fills in a placeholder address instead of looking the host up; a valid address is left alone.
  if (!metadata->DstIP.IsValid()) metadata->DstIP = IP::MustParse("0.0.0.0");
  co_return Ok();
}

awaitable<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  (void)co_await ResolveUDP(ctx, metadata);
  // shared_from_this needs an adapter owned by a shared_ptr, which the factories below ensure.
  co_return NewPacketConn(NewNopPacketConn(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(BuiltIn("REJECT", AdapterType::Reject), false); }
// With an empty sleep function DropConn falls back to the real Sleep.
std::shared_ptr<Reject> NewRejectDrop(DropSleep sleep) {
  return std::make_shared<Reject>(BuiltIn("REJECT-DROP", AdapterType::RejectDrop), true, std::move(sleep));
}
std::shared_ptr<Reject> NewPass() { return std::make_shared<Reject>(BuiltIn("PASS", AdapterType::Pass), false); }
std::shared_ptr<Reject> NewPassRule() {
  return std::make_shared<Reject>(BuiltIn("PASS-RULE", AdapterType::PassRule), false);
}
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o) {
  return std::make_shared<Reject>(BuiltIn(o.Name, AdapterType::Reject), false);
}

}  // namespace engine::adapter::outbound
