#include "core/engine/adapter/outbound/dns.h"

#include <cstring>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

namespace resolver = component::resolver;
namespace pool = common::pool;

const Error ErrDnsQueryTooLarge = NewError("dns query too large");

DnsPacketConn::DnsPacketConn(Duration queryTimeout) : queryTimeout_(queryTimeout) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

DnsPacketConn::~DnsPacketConn() { cancel_(); }

awaitable<Result<size_t>> DnsPacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  if (ctx_.Done()) co_return ErrNetClosing;
  // Dropping the query while reporting it sent would leave the client waiting for an answer
  // that never comes; the error tells it at once.
  if (b.size() > kDnsBufferSize) co_return Errorf("%w: %d bytes", ErrDnsQueryTooLarge, b.size());
  pool::Bytes buf = pool::Get(kDnsBufferSize);
  std::memcpy(buf.data(), b.data(), b.size());
  auto task = Serve(shared_from_this(), std::move(buf), b.size(), std::move(addr));
  Spawn(std::move(task));
  co_return b.size();
}

awaitable<void> DnsPacketConn::Serve(std::shared_ptr<DnsPacketConn> self, pool::Bytes buf, size_t n, NetAddr addr) {
  auto [qctx, cancel] = WithTimeout(self->ctx_, self->queryTimeout_);
  std::vector<uint8_t> own;
  auto answer = co_await resolver::relayDnsPacket(qctx, std::span<const uint8_t>(buf.data(), n), buf.full(),
                                                  kDnsBufferSize, &own);
  // An answer too big for the buffer cannot be handed on in it: the query goes unanswered,
  // as a failed one does.
  if (answer && answer->data() == buf.data()) {
    buf.resize(answer->size());
    // The wait for the reader ends with the query's time-out too, so an unread flow does not
    // keep answering tasks (and their buffers) forever.
    Answer ready{std::move(buf), std::move(addr)};
    (void)co_await self->response_.Send(std::move(ready), qctx);
  }
  cancel();
}

awaitable<std::optional<DnsPacketConn::Answer>> DnsPacketConn::Next() {
  if (ctx_.Done()) co_return std::nullopt;
  std::optional<Answer> a = co_await response_.Receive(ctx_);
  if (ctx_.Done()) co_return std::nullopt;
  co_return a;
}

awaitable<Result<Datagram>> DnsPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto a = co_await Next();
  if (!a) co_return ErrNetClosing;
  size_t n = std::min(b.size(), a->buf.size());
  std::memcpy(b.data(), a->buf.data(), n);
  Datagram d{n, std::move(a->addr)};
  co_return d;
}

awaitable<Result<constant::PacketConn::Packet>> DnsPacketConn::WaitReadFrom() {
  auto a = co_await Next();
  if (!a) co_return ErrNetClosing;
  auto held = std::make_shared<pool::Bytes>(std::move(a->buf));
  constant::PacketConn::Packet p;
  p.data = std::span<const uint8_t>(held->data(), held->size());
  p.release = [held] { (void)pool::Put(std::move(*held)); };
  p.addr = std::move(a->addr);
  co_return p;
}

Result<void> DnsPacketConn::Close() {
  cancel_();
  response_.Close();
  // Answers that were queued but never read go back to the pool.
  while (response_.TryReceive()) {
  }
  return Ok();
}

NetAddr DnsPacketConn::LocalAddr() const { return NetAddr("udp", AddrPort(IP::MustParse("127.0.0.1"), 53)); }

awaitable<Result<constant::ConnPtr>> Dns::DialContext(Context, MetadataPtr) {
  auto [mine, theirs] = common::net::deadline::Pipe();
  ConnPtr serve = theirs;
  Spawn([](ConnPtr c) -> awaitable<void> { (void)co_await resolver::RelayDnsConn(Context::Background(), c, {}); }(serve));
  co_return NewConn(mine, *this);
}

awaitable<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(Context, MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:%s from %s", metadata->RemoteAddress(), metadata->SourceAddrPort().String());
  if (!metadata->DstIP.IsValid()) metadata->DstIP = IP::MustParse("127.0.0.2");
  co_return NewPacketConn(std::make_shared<DnsPacketConn>(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

awaitable<Result<void>> Dns::ResolveUDP(Context, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = IP::MustParse("127.0.0.2");
  co_return Ok();
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o) {
  const auto& b = o.basic;
  return std::make_shared<Dns>(Base(o.Name, "", AdapterType::Dns, b.ProviderName, true, false, b.TFO, b.MPTCP,
                                    b.Interface, b.RoutingMark, b.IPVersion));
}

}  // namespace engine::adapter::outbound
