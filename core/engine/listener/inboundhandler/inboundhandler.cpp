/*
 * Turns the streams, packet sessions and single datagrams of protocol servers into metadata
 * records and hands them to the tunnel. A stream to a special name is a carrier: ParseSpecialFqdn
 * unpacks it and feeds what it holds back through NewConnection and NewPacketConnection. A packet
 * session reads in a loop, and replies return through a writer slot that the session empties when
 * it ends. Settings of one connection travel in the Context and are applied after the listener's
 * own additions.
 */
#include "core/engine/listener/inboundhandler/inboundhandler.h"

#include <cerrno>
#include <map>
#include <system_error>

#include "core/engine/common/net/conn.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/packetaddr/packetaddr.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/transport/uot/uot.h"
#include "core/engine/transport/mux/server.h"
#include "core/engine/transport/xudp/server.h"
#include "core/engine/common/utils/bps.h"

namespace engine::listener::inboundhandler {

const ContextKey<inbound::Additions> kAdditionsKey;
// Read by NewPacketConnection, where it replaces the connection's local address as the inbound
// side. Streams take theirs from the connection.
const ContextKey<NetAddr> kInAddrKey;
// Applied last of all in ApplyAll, so it overrides a user set by an addition; an empty name is
// ignored.
const ContextKey<std::string> kUserKey;

Context WithAdditions(Context ctx, inbound::Additions additions) {
  return WithValue(ctx, kAdditionsKey, std::move(additions));
}
Context WithInAddr(Context ctx, NetAddr addr) { return WithValue(ctx, kInAddrKey, std::move(addr)); }
Context WithUser(Context ctx, std::string user) { return WithValue(ctx, kUserKey, std::move(user)); }

// The gate to ParseSpecialFqdn, by exact, case-sensitive comparison. A name added here needs a
// branch there too, or its streams end with "not special fqdn".
bool IsSpecialFqdn(std::string_view name) {
  return name == kMuxDestination || name == kVmessMuxDestination || name == transport::uot::kMagicAddress ||
         name == transport::uot::kLegacyMagicAddress;
}

Socksaddr Socksaddr::From(const NetAddr& a) {
  Socksaddr s;
  if (a.IsIP()) {
    s.Addr = a.IPValue();
  } else if (a.IsHost()) {
    if (auto ip = IP::Parse(a.HostName())) s.Addr = *ip;
    else s.Fqdn = a.HostName();
  }
  s.Port = a.Port();
  return s;
}

std::string Socksaddr::String() const {
  if (IsFqdn()) return JoinHostPort(Fqdn, Port);
  // With neither name nor address the port is still shown, as in "<nil>:53".
  if (!Addr.IsValid()) return JoinHostPort("<nil>", Port);
  return AddrPort(Addr.Unmap(), Port).String();
}

// Tells the ordinary ends of a packet session (timeout, close, cancel, end of stream) from real
// failures. NewPacketConnection reports the former as success.
bool ShouldIgnorePacketError(const Error& err) {
  if (!err) return false;
  if (IsTimeout(err) || IsClosed(err) || IsCanceled(err)) return true;
  if (Is(err, ErrEOF) || Is(err, ErrNetClosing) || Is(err, ErrClosedPipe) || Is(err, ErrCanceled) ||
      Is(err, ErrContextDeadline))
    return true;
  // Socket codes seen when either side has already gone away; the checks above do not rely on the
  // error being one of the library's own values.
  for (std::errc code : {std::errc::broken_pipe, std::errc::connection_reset, std::errc::not_connected,
                         std::errc::bad_file_descriptor}) {
    if (IsCode(err, code)) return true;
  }
  return false;
}

namespace {

// The datagram's source as the tunnel sees it, and the address of the inbound side.
NetAddr TypedAddr(const Socksaddr& s, std::string_view network) {
  // A name or an invalid address gives an empty NetAddr, which leaves the raw field of a record
  // unset.
  if (s.IsFqdn() || !s.Addr.IsValid()) return {};
  return NetAddr(std::string(network), AddrPort(s.Addr.Unmap(), s.Port));
}

// Writes either Host or DstIP and leaves the other alone, so the record must be fresh.
void SetDestination(constant::Metadata& m, const Socksaddr& d) {
  if (d.IsFqdn()) {
    m.Host = d.Fqdn;
  } else {
    m.DstIP = d.Addr.Unmap();
  }
  m.DstPort = d.Port;
}

// The order sets precedence, since a later addition wins: addresses first, then the listener's
// additions, then those of the context, then the context's user. With InName "a" on the listener
// and "b" in the context, the record says "b".
void ApplyAll(constant::Metadata& m, const Context& ctx, const inbound::Additions& own, const Socksaddr& source,
              const Socksaddr& destination, const NetAddr& in) {
  SetDestination(m, destination);
  if (source.Addr.IsValid()) m.SrcIP = source.Addr.Unmap();
  m.SrcPort = source.Port;
  // Without an IP the inbound fields stay unset.
  if (in && in.IsIP()) {
    m.InIP = in.IPValue().Unmap();
    m.InPort = in.Port();
  }
  inbound::ApplyAdditions(m, own);
  if (const auto* extra = ctx.Value(kAdditionsKey)) inbound::ApplyAdditions(m, *extra);
  if (const auto* user = ctx.Value(kUserKey); user && !user->empty()) inbound::WithInUser(*user).Apply(m);
}

// The session's writer slot: emptied (under the session lock) when the session ends, so a
// late write-back fails instead of reaching a closed connection. The loop is single-threaded,
// so the check and the hand-over to the writer cannot interleave with the emptying.
//
// Mux.Cool flows with one global id share a slot across their streams: one source key, so one
// NAT entry, and replies go to the stream that joined last.
struct WriterSlot {
  PacketWriterPtr writer;
  std::string key;  // the shared source key; empty for a slot of one session
};
// Set by CarrierStreams on the context of one flow and picked up by NewPacketConnection, which
// otherwise makes a slot of its own.
const ContextKey<std::shared_ptr<WriterSlot>> kSharedSlotKey;

// Lets a slot write to a session's connection. It shares ownership, so the connection object lives
// as long as the writer does, even after the session loop has ended.
class ConnWriter final : public PacketWriter {
 public:
  explicit ConnWriter(PacketConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, NetAddr from) override {
    co_return co_await c_->WriteTo(b, std::move(from));
  }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  PacketConnPtr c_;
};

class HandlerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  HandlerPacket(std::shared_ptr<WriterSlot> slot, NetAddr r, NetAddr l, common::buf::Buffer b)
      : slot_(std::move(slot)), rAddr_(std::move(r)), lAddr_(std::move(l)), buff_(std::move(b)) {}
  ~HandlerPacket() override { buff_.Release(); }
  std::span<const uint8_t> Data() const override { return buff_.Bytes(); }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (!addr) co_return engine::NewError("address is invalid");
    // A copy of the pointer, because the session may empty the slot while the write below is
    // suspended; the copy keeps the writer alive until it finishes.
    auto w = slot_->writer;
    if (!w) co_return engine::NewError("writeBack to closed connection");
    co_return co_await w->WritePacket(b, std::move(addr));
  }
  // The client side of the flow: the source key or address under which the tunnel knows the
  // sender, not the listener's own address.
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return lAddr_; }
  // Gives the buffer back early; the destructor covers packets that nobody dropped. The span from
  // Data must not be used after this.
  void Drop() override { buff_.Release(); }

 private:
  std::shared_ptr<WriterSlot> slot_;
  NetAddr rAddr_;
  NetAddr lAddr_;
  common::buf::Buffer buff_;
};

// The server side of a UDP-over-TCP stream: datagrams framed with their address; a stream in
// connect mode (or a version 1 stream without request) still names each datagram's address.
class UoTServerConn final : public PacketConn {
 public:
  explicit UoTServerConn(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    co_return co_await transport::uot::ReadPacket(*c_, b);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    auto w = co_await transport::uot::WritePacket(*c_, b, addr);
    if (!w) co_return w.error();
    // Reports the payload size, not the framed size, so the caller sees the count it passed in.
    co_return b.size();
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
};

// Room offered for one datagram. Each pass of the session loop takes a fresh buffer, since the
// packet keeps the previous one.
constexpr size_t kSessionBufferSize = 16384;

}  // namespace

// The multiplex service's settings, and the slots of the Mux.Cool flows by global id (kept
// while any packet or session holds one).
struct ListenerHandler::MuxServices {
  transport::mux::ServerOptions server;
  std::map<transport::xudp::GlobalID, std::weak_ptr<WriterSlot>> flows;

  // Returns the live slot of a global id or makes one. Two streams that bring the same id while
  // the slot lives therefore get the same slot and source key.
  std::shared_ptr<WriterSlot> Flow(const common::utils::UUID& handler, const transport::xudp::GlobalID& gid) {
    auto& weak = flows[gid];
    if (auto s = weak.lock()) return s;
    // Expired entries are swept only when a slot is created, which keeps the map from growing with
    // dead ids. The entry of gid itself is spared because weak refers to it; erasing others leaves
    // that reference valid in a std::map.
    for (auto it = flows.begin(); it != flows.end();) {
      if (it->second.expired() && it->first != gid) it = flows.erase(it);
      else ++it;
    }
    auto s = std::make_shared<WriterSlot>();
    static constexpr char kHex[] = "0123456789abcdef";
    // The handler id keeps equal global ids on two listeners apart. Each id byte adds two hex
    // digits, so 0x3f becomes "3f".
    s->key = handler.String() + "-";
    for (uint8_t b : gid) {
      s->key += kHex[b >> 4];
      s->key += kHex[b & 15];
    }
    // The map holds only a weak reference, so the slot dies with its last session or packet.
    weak = s;
    return s;
  }
};

namespace {

using FlowSlots = std::function<std::shared_ptr<WriterSlot>(const transport::xudp::GlobalID&)>;

// Hands the streams and flows of one multiplexed carrier (Mux.Cool or the multiplex protocol)
// back to the handler, with the carrier's context and source.
class CarrierStreams final : public transport::xudp::ServerHandler, public transport::mux::ServerHandler {
 public:
  // flows is null for the multiplex protocol, whose packet connections then each get a slot of
  // their own. The shared handler pointer keeps the handler alive while the carrier is served.
  CarrierStreams(std::shared_ptr<ListenerHandler> h, FlowSlots flows, Context ctx, Socksaddr source)
      : h_(std::move(h)), flows_(std::move(flows)), ctx_(std::move(ctx)), source_(std::move(source)) {}

  awaitable<void> NewConnection(ConnPtr conn, NetAddr dest) override {
    UpstreamMetadata um{{}, source_, Socksaddr::From(dest)};
    // The inner destination goes through the special-name check again, so a UDP-over-TCP stream
    // inside a multiplexed carrier is unpacked too. conn is passed as a copy so that it can still
    // be closed here on failure.
    auto r = co_await h_->NewConnection(ctx_, conn, std::move(um));
    if (!r) {
      (void)conn->Close();
      h_->NewError(ctx_, r.error());
    }
  }
  awaitable<void> NewPacketConnection(PacketConnPtr conn, NetAddr dest, std::optional<transport::xudp::GlobalID> gid) override {
    Context ctx = ctx_;
    // The slot goes into a context for this flow alone; ctx_ stays as it is for the carrier's
    // other streams.
    if (gid && flows_) ctx = WithValue(ctx, kSharedSlotKey, flows_(*gid));
    co_await Packets(ctx, conn, std::move(dest));
  }
  awaitable<void> NewPacketConnection(PacketConnPtr conn, NetAddr dest) override {
    co_await Packets(ctx_, conn, std::move(dest));
  }

 private:
  awaitable<void> Packets(Context ctx, PacketConnPtr conn, NetAddr dest) {
    UpstreamMetadata um{{}, source_, Socksaddr::From(dest)};
    auto r = co_await h_->NewPacketConnection(ctx, conn, std::move(um));
    // Only reports the error: NewPacketConnection closes the connection itself when its loop ends.
    if (!r) h_->NewError(ctx_, r.error());
  }

  std::shared_ptr<ListenerHandler> h_;
  FlowSlots flows_;
  Context ctx_;
  Socksaddr source_;
};

}  // namespace

// The random handler id becomes part of the source keys, and the multiplex settings are converted
// once here for all carriers. Up is the rate this side sends at, Down the rate it receives at.
ListenerHandler::ListenerHandler(ListenerConfig config)
    : config_(std::move(config)), handlerId_(common::utils::NewUUIDV4()), mux_(std::make_shared<MuxServices>()) {
  const auto& o = config_.MuxOption;
  mux_->server.padding = o.Padding;
  mux_->server.brutal.enabled = o.Brutal.Enabled;
  mux_->server.brutal.send_bps = common::utils::StringToBps(o.Brutal.Up);
  mux_->server.brutal.receive_bps = common::utils::StringToBps(o.Brutal.Down);
}

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config) {
  return std::make_shared<ListenerHandler>(std::move(config));
}

// A copy that differs only in its type. It shares the multiplex services and the handler id with
// the original, so a global id seen by both leads to the same slot.
std::shared_ptr<ListenerHandler> ListenerHandler::TypeMutation(constant::Type type) const {
  auto h = std::make_shared<ListenerHandler>(*this);
  h->config_.Type = type;
  return h;
}

awaitable<Result<void>> ListenerHandler::NewConnection(Context ctx, ConnPtr conn, UpstreamMetadata um) {
  // Checked before the deadline wrapper is put on, so a carrier is served on the connection as it
  // came.
  if (IsSpecialFqdn(um.Destination.Fqdn)) co_return co_await ParseSpecialFqdn(ctx, conn, um);
  conn = common::net::NewDeadlineConn(conn);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = config_.Type;
  if (!um.Source.IsFqdn()) m->RawSrcAddr = TypedAddr(um.Source, "tcp");
  if (!um.Destination.IsFqdn()) m->RawDstAddr = TypedAddr(um.Destination, "tcp");
  // Must run before the hand-over below, which moves the connection away.
  ApplyAll(*m, ctx, config_.Additions, um.Source, um.Destination, conn->LocalAddr());
  config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  // Success means the tunnel has taken the connection, not that the relay is over.
  co_return Ok();
}

awaitable<Result<void>> ListenerHandler::ParseSpecialFqdn(Context ctx, ConnPtr conn, UpstreamMetadata um) {
  // A reference into um: once a branch replaces um.Destination the carrier name is gone, so such a
  // branch has to return and not fall through to the next comparison.
  const std::string& name = um.Destination.Fqdn;
  if (name == kMuxDestination) {
    auto streams = std::make_shared<CarrierStreams>(shared_from_this(), nullptr, ctx, um.Source);
    co_return co_await transport::mux::ServeCarrier(conn, mux_->server, std::move(streams));
  }
  if (name == kVmessMuxDestination) {
    auto services = mux_;
    auto id = handlerId_;
    // Captures the shared services and the id by value, so the callback does not depend on this
    // handler object.
    FlowSlots flows = [services, id](const transport::xudp::GlobalID& gid) { return services->Flow(id, gid); };
    auto streams = std::make_shared<CarrierStreams>(shared_from_this(), std::move(flows), ctx, um.Source);
    co_return co_await transport::xudp::ServeMuxCool(conn, std::move(streams));
  }
  if (name == transport::uot::kMagicAddress) {
    // The request precedes the datagrams and has to be consumed first, or it would be parsed as
    // one. Its destination replaces the magic name.
    auto req = co_await transport::uot::ReadRequest(*conn);
    if (!req) co_return Wrap(req.error(), "read UoT request");
    um.Destination = Socksaddr::From(req->destination);
    PacketConnPtr pc = std::make_shared<UoTServerConn>(conn);
    co_return co_await NewPacketConnection(ctx, pc, um);
  }
  if (name == transport::uot::kLegacyMagicAddress) {
    // The legacy form has no request to read. The zero address merely clears the magic name, since
    // the destination of each datagram comes from its own frame.
    um.Destination = Socksaddr{IP::V4(0, 0, 0, 0), 0, {}};
    PacketConnPtr pc = std::make_shared<UoTServerConn>(conn);
    co_return co_await NewPacketConnection(ctx, pc, um);
  }
  co_return engine::NewError("not special fqdn");
}

awaitable<Result<void>> ListenerHandler::NewPacketConnection(Context ctx, PacketConnPtr conn, UpstreamMetadata um) {
  if (um.Destination.Fqdn == transport::packetaddr::kSeqPacketMagicAddress) conn = transport::packetaddr::NewConn(conn);
  std::shared_ptr<WriterSlot> slot;
  if (const auto* shared = ctx.Value(kSharedSlotKey)) slot = *shared;
  if (!slot) slot = std::make_shared<WriterSlot>();
  // One key for the whole session, so the tunnel sees all its datagrams as coming from one source.
  // Without a shared slot it is random, which keeps two sessions of the same client apart.
  const std::string key = slot->key.empty() ? common::utils::NewUUIDV4().String() : slot->key;
  PacketWriterPtr writer = std::make_shared<ConnWriter>(conn);
  // On a shared slot this takes over from the stream that joined before, and replies now go here.
  slot->writer = writer;
  const std::string network(constant::ToString(config_.Type));
  const NetAddr raw_src = TypedAddr(um.Source, "udp");
  NetAddr in = conn->LocalAddr();
  if (const auto* v = ctx.Value(kInAddrKey)) in = *v;
  Error read_err;
  for (;;) {
    auto buf = common::buf::Buffer::FromPool(kSessionBufferSize);
    auto r = co_await conn->ReadFrom(buf.FreeBytes());
    if (!r) {
      buf.Release();
      read_err = r.error();
      break;
    }
    buf.Extend(r->n);
    // The key stands in as a host name with port 0; the client's real address travels along as the
    // raw address.
    NetAddr rAddr = NetAddr::Host(network, key, 0).WithRaw(raw_src);
    auto p = std::make_shared<HandlerPacket>(slot, std::move(rAddr), in, std::move(buf));
    handlePacket(ctx, std::move(p), um.Source, Socksaddr::From(r->addr));
  }
  // Clears the slot only if it still holds this session's writer. If stream A joined a flow and
  // then B, the end of A must leave B's writer in place.
  if (slot->writer == writer) slot->writer.reset();
  (void)conn->Close();
  if (ShouldIgnorePacketError(read_err)) co_return Ok();
  co_return read_err;
}

// Handles one datagram that has no session loop. Nothing empties this slot later, so the writer
// stays reachable as long as the packet is held.
void ListenerHandler::NewPacket(Context ctx, AddrPort source, common::buf::Buffer buffer, PacketWriterFactory writer,
                                UpstreamMetadata um) {
  auto slot = std::make_shared<WriterSlot>();
  // Without a factory the slot stays empty, and a write-back fails with an error instead of
  // reaching a null writer.
  slot->writer = writer ? writer() : nullptr;
  NetAddr rAddr = TypedAddr(um.Source, "udp");
  if (config_.Type != constant::Type::TUN) {
    // Prefixing the source with the handler id keeps the same client address on two listeners from
    // sharing a key. TUN keeps the plain source address.
    rAddr = NetAddr::Host(std::string(constant::ToString(config_.Type)),
                          handlerId_.String() + ":" + AddrPort(source.Addr().Unmap(), source.Port()).String(), 0)
                .WithRaw(rAddr);
  }
  NetAddr lAddr = slot->writer ? slot->writer->LocalAddr() : NetAddr{};
  auto p = std::make_shared<HandlerPacket>(slot, std::move(rAddr), std::move(lAddr), std::move(buffer));
  handlePacket(ctx, std::move(p), um.Source, um.Destination);
}

void ListenerHandler::handlePacket(const Context& ctx, constant::UDPPacketPtr packet, const Socksaddr& source,
                                   const Socksaddr& destination) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = config_.Type;
  if (!source.IsFqdn()) m->RawSrcAddr = TypedAddr(source, "udp");
  if (!destination.IsFqdn()) m->RawDstAddr = TypedAddr(destination, "udp");
  NetAddr in;
  // Asked of the packet before it is moved to the tunnel; a packet without this interface leaves
  // the inbound fields unset.
  if (auto* ia = dynamic_cast<constant::UDPPacketInAddr*>(packet.get())) in = ia->InAddr();
  ApplyAll(*m, ctx, config_.Additions, source, destination, in);
  config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

void ListenerHandler::NewError(Context, const Error& err) const {
  log::Warnln("%s listener get error: %+v", constant::ToString(config_.Type), err.Message());
}

awaitable<void> ListenerHandler::HandleSocket(std::vector<uint8_t> target, ConnPtr conn, inbound::Additions additions) {
  // The record already carries the listener's additions from here on, so only the additions of
  // this call remain to be applied.
  auto [c, m] = inbound::NewSocket(transport::socks5::AddrView(target), conn, config_.Type, config_.Additions);
  if (IsSpecialFqdn(m->Host)) {
    // A carrier has no record of its own in the tunnel, so the additions go into the context and
    // reach every stream and packet session inside it.
    Context ctx = WithAdditions(Context(), std::move(additions));
    auto r = co_await ParseSpecialFqdn(ctx, c, ConvertMetadata(*m));
    if (!r) (void)c->Close();
    co_return;
  }
  inbound::ApplyAdditions(*m, additions);
  config_.Tunnel->HandleTCPConn(std::move(c), std::move(m));
}

UpstreamMetadata ConvertMetadata(const constant::Metadata& m) {
  UpstreamMetadata um;
  um.Protocol = std::string(constant::ToString(m.Type));
  um.Source.Addr = m.SrcIP;
  um.Source.Port = m.SrcPort;
  // A host name wins over the IP. With neither, "<nil>" fails to parse as an address and ends up
  // as the destination name.
  std::string host = !m.Host.empty() ? m.Host : (m.DstIP.IsValid() ? m.DstIP.String() : "<nil>");
  if (auto ip = IP::Parse(host)) um.Destination.Addr = *ip;
  else um.Destination.Fqdn = host;
  um.Destination.Port = m.DstPort;
  return um;
}

// Carries over only the two endpoints; the protocol name is left out.
UpstreamMetadata UpstreamMetadataOf(const UpstreamMetadata& m) { return {{}, m.Source, m.Destination}; }

}  // namespace engine::listener::inboundhandler
