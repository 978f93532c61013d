/*
 * Connects straight to the destination, with a loop detector around the work: a flow is checked
 * before its socket is opened, and the new connection passes through the detector before it is
 * handed out. UDP needs an address first, so ListenPacketContext runs ResolveUDP, which writes the
 * IP into the shared metadata. The three factories differ in the Base they give the adapter.
 */
#include "core/engine/adapter/outbound/direct.h"

#include "core/engine/adapter/outbound/util.h"

namespace engine::adapter::outbound {

namespace resolver = component::resolver;
namespace dialer = component::dialer;

Direct::Direct(Base base) : BaseAdapter(std::move(base)), loopBack_(component::loopback::NewDetector()) {}

awaitable<Result<constant::ConnPtr>> Direct::DialContext(Context ctx, MetadataPtr metadata) {
  if (auto r = loopBack_.CheckConn(*metadata); !r) co_return r.error();
  // Applied here: without interface, mark or stack options there is no option list to build.
  auto opt = dialer::applyOptions(ToDialerOptions(base_.GetDialOptions()));
  // Set after applyOptions has built opt, so this resolver is the one the dial carries.
  opt.resolver = resolver::DirectHostResolver();
  auto s = co_await dialer::DialContextWithOption(std::move(ctx), "tcp", metadata->RemoteAddress(), std::move(opt));
  if (!s) co_return s.error();
  co_return NewConn(loopBack_.NewConn(*s), *this);
}

awaitable<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto r = loopBack_.CheckPacketConn(*metadata); !r) co_return r.error();
  // Must come before the listen: the destination IP read there may be filled in or replaced by
  // this call.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto pc = co_await dialer::ListenPacket(std::move(ctx), "udp", "",
                                          AddrPort(metadata->DstIP.Unmap(), metadata->DstPort),
                                          ToDialerOptions(base_.GetDialOptions()));
  if (!pc) co_return pc.error();
  co_return NewPacketConn(loopBack_.NewPacketConn(*pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

awaitable<Result<void>> Direct::ResolveUDP(Context ctx, MetadataPtr metadata) {
  if (metadata->Host.empty()) co_return Ok();
  // Until a direct resolver is configured the default one serves direct connections.
  auto direct = resolver::DirectHostResolver();
  if (!direct) direct = resolver::DefaultResolver();
  // With an IP at hand and no separate direct resolver, another lookup would ask the same resolver
  // again, so the IP stays.
  if (metadata->DstIP.IsValid() && direct == resolver::DefaultResolver()) co_return Ok();
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), metadata->Host, base_.Prefer(), direct);
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  metadata->DstIP = *ip;
  co_return Ok();
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(
      Base("DIRECT", "", AdapterType::Direct, "", true, false, false, false, "", 0, DNSPrefer::DualStack));
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(
      Base("COMPATIBLE", "", AdapterType::Compatible, "", true, false, false, false, "", 0, DNSPrefer::DualStack));
}

// Takes from the option what the two fixed adapters leave off, empty or 0; UDP is on in either
// case.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  const auto& b = o.basic;
  return std::make_shared<Direct>(Base(o.Name, "", AdapterType::Direct, b.ProviderName, true, false, b.TFO, b.MPTCP,
                                       b.Interface, b.RoutingMark, b.IPVersion));
}

}  // namespace engine::adapter::outbound
