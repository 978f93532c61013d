/*
 * Puts a multiplexing client in front of a proxy adapter. ApplySingMux decodes the block and calls
 * NewSingMux, which gives the client a dialer that goes back through the wrapped adapter. TCP
 * dials and, unless only-tcp is set, packet connections then become streams of that client. The
 * wrapper and the dialer both use the same adapter, so Close has to stop the client first.
 */
#include "core/engine/adapter/outbound/singmux.h"

#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/utils/bps.h"
#include "core/engine/component/proxydialer/proxydialer.h"

namespace engine::adapter::outbound {

namespace structure = common::structure;

const structure::Table<BrutalOption>& StructureFields(const BrutalOption*) {
  // Built on the first call and kept for the life of the program, which is why a reference can be
  // returned. The unnamed pointer argument only selects the overload.
  static const structure::Table<BrutalOption> t{"outbound.BrutalOption",
                                                "proxy",
                                                {
                                                    structure::F("enabled,omitempty", &BrutalOption::Enabled),
                                                    structure::F("up,omitempty", &BrutalOption::Up),
                                                    structure::F("down,omitempty", &BrutalOption::Down),
                                                }};
  return t;
}

const structure::Table<SingMuxOption>& StructureFields(const SingMuxOption*) {
  static const structure::Table<SingMuxOption> t{
      "outbound.SingMuxOption",
      "proxy",
      {
          structure::F("enabled,omitempty", &SingMuxOption::Enabled),
          structure::F("protocol,omitempty", &SingMuxOption::Protocol),
          structure::F("max-connections,omitempty", &SingMuxOption::MaxConnections),
          structure::F("min-streams,omitempty", &SingMuxOption::MinStreams),
          structure::F("max-streams,omitempty", &SingMuxOption::MaxStreams),
          structure::F("padding,omitempty", &SingMuxOption::Padding),
          structure::F("statistic,omitempty", &SingMuxOption::Statistic),
          structure::F("only-tcp,omitempty", &SingMuxOption::OnlyTcp),
          structure::F("brutal-opts,omitempty", &SingMuxOption::BrutalOpts),
      }};
  return t;
}

// The dialer has to be made from inner before inner is moved into the wrapper in the last
// statement.
Result<std::shared_ptr<SingMux>> NewSingMux(ProxyAdapterPtr inner, SingMuxOption option) {
  // Carriers are ordinary connections of the wrapped adapter, counted as Inner connections
  // when the statistic flag is set.
  constant::DialerPtr dialer = component::proxydialer::New(inner, option.Statistic);
  transport::mux::ClientOptions o;
  // The dialer is captured by value because the client calls this long after NewSingMux has
  // returned. The capture lives in the lambda object and not in the coroutine frame, so the
  // function must outlive each dial it starts.
  o.dialer = [dialer](Context ctx, NetAddr dest) -> awaitable<Result<ConnPtr>> {
    auto c = co_await dialer->DialContext(std::move(ctx), "tcp", dest.String());
    co_return c;
  };
  o.protocol = option.Protocol;
  o.max_connections = option.MaxConnections;
  o.min_streams = option.MinStreams;
  o.max_streams = option.MaxStreams;
  o.padding = option.Padding;
  o.brutal.enabled = option.BrutalOpts.Enabled;
  o.brutal.send_bps = common::utils::StringToBps(option.BrutalOpts.Up);
  o.brutal.receive_bps = common::utils::StringToBps(option.BrutalOpts.Down);
  auto client = transport::mux::NewClient(std::move(o));
  if (!client) return client.error();
  return std::make_shared<SingMux>(std::move(inner), std::move(*client), option.OnlyTcp);
}

Result<void> SingMux::Close() {
  // The client's carriers run over connections of the wrapped adapter, so they go down while that
  // adapter is still open.
  if (client_) client_->Reset();
  return inner_->Close();
}

awaitable<Result<constant::ConnPtr>> SingMux::DialContext(Context ctx, MetadataPtr metadata) {
  // Holds the wrapper alive while the coroutine is suspended, as the caller may drop its own
  // reference meanwhile.
  auto self = shared_from_this();
  NetAddr dest = NetAddr::Host("tcp", metadata->String(), metadata->DstPort);
  // Without a host name a valid IP is passed as a real address and not as text in a host address;
  // in other cases the destination built above stands.
  if (metadata->Host.empty() && metadata->DstIP.IsValid()) {
    dest = NetAddr("tcp", AddrPort(metadata->DstIP, metadata->DstPort));
  }
  auto stream = co_await client_->DialContext(std::move(ctx), dest);
  if (!stream) co_return stream.error();
  co_return NewConn(*stream, *self);
}

awaitable<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (onlyTcp_) {
    auto own = co_await inner_->ListenPacketContext(std::move(ctx), std::move(metadata));
    co_return own;
  }
  // Resolution has to precede UDPAddr, which is read from the same metadata afterwards. The
  // context and metadata are copied here because both are still needed.
  auto resolved = co_await inner_->ResolveUDP(ctx, metadata);
  if (!resolved) co_return resolved.error();
  NetAddr dest;
  // With no UDP address available, dest stays default-constructed and is passed on like that.
  if (auto ap = metadata->UDPAddr()) dest = NetAddr("udp", *ap);
  auto pc = co_await client_->ListenPacket(std::move(ctx), dest);
  if (!pc) co_return pc.error();
  if (!*pc) co_return NewError("packetConn is nil");
  PacketConnPtr safe = common::net::packet::NewThreadSafePacketConn(*pc);
  co_return NewPacketConn(safe, self);
}

Result<ProxyAdapterPtr> ApplySingMux(const structure::Value* smux, ProxyAdapterPtr adapter) {
  if (!smux || !smux->IsMap()) return adapter;
  SingMuxOption option;
  if (auto e = structure::Decoder(structure::ProxySettings()).Decode(*smux, &option); !e) return e.error();
  // Checked after decoding, so a disabled block with a value of the wrong type still fails the
  // proxy, while a disabled block with an unknown protocol name passes.
  if (!option.Enabled) return adapter;
  auto wrapped = NewSingMux(std::move(adapter), std::move(option));
  if (!wrapped) return wrapped.error();
  return ProxyAdapterPtr(*wrapped);
}

}  // namespace engine::adapter::outbound
