/*
 * Turns one server record into TCP accept loops and UDP read loops that share one method service.
 * New picks the service by method name, or passes the record to the legacy constructor, then
 * settles the security layer and simple-obfs; it binds addresses last, so a bad key or mode fails
 * before a socket is open. A stream goes from AcceptLoop through HandleConn into the service, a
 * datagram from ReadPackets into the same service, and both come back out through Handler into the
 * shared inbound handler. The loops hold the listener weakly, so dropping it ends them just as
 * Close does.
 */
#include "core/engine/listener/shadowsocks/shadowsocks.h"

#include <mutex>

#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/shadowsocks/legacy.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/simple-obfs/obfs.h"

namespace engine::listener::shadowsocks {

namespace method = transport::shadowsocks::method;
namespace simpleobfs = transport::simpleobfs;

namespace {

struct Slots {
  std::mutex mu;
  Constructor legacy;
  std::function<void(method::ServiceOptions&)> serviceOptions;
};

// A function-local static is built on first use, so a setter that runs during static
// initialisation elsewhere still finds a constructed mutex.
Slots& slots() {
  static Slots s;
  return s;
}

// The head bound of one stream, stopped when the service hands the stream on.
const ContextKey<std::shared_ptr<inbound::HeadGuard>> kGuardKey;

// HandleConn puts the guard into the context; without one this does nothing.
void StopGuard(const Context& ctx) {
  if (const auto* g = ctx.Value(kGuardKey)) (*g)->Stop();
}

// Replies of the tunnel to one NAT session.
class SessionWriter final : public inboundhandler::PacketWriter {
 public:
  explicit SessionWriter(method::PacketSessionPtr s) : s_(std::move(s)) {}
  // The session knows its client, so the address passed here is the one the reply is shown as
  // coming from.
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, NetAddr from) override {
    co_return co_await s_->WriteTo(b, std::move(from));
  }
  NetAddr LocalAddr() const override { return s_->LocalAddr(); }

 private:
  method::PacketSessionPtr s_;
};

// The service's hand-over into the shared inbound handler. Datagrams go one by one, so the
// tunnel's flow of a client is keyed by the client's address and port, and its in-address is
// the socket's.
class Handler final : public method::ServiceHandler {
 public:
  explicit Handler(inboundhandler::ListenerHandlerPtr h) : h_(std::move(h)) {}
  awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, method::ServiceMetadata m) override {
    // The bound is meant for the bytes before the hand-over; left running, it would also apply to
    // the relayed data. It has to be stopped before ctx is moved away.
    StopGuard(ctx);
    auto um = Convert(m);
    co_return co_await h_->NewConnection(std::move(ctx), std::move(conn), std::move(um));
  }
  void NewPacket(Context ctx, method::PacketSessionPtr session, common::buf::Buffer payload,
                 method::ServiceMetadata m) override {
    const AddrPort source = m.source.AddrPortValue();
    auto um = Convert(m);
    // Called before NewPacket returns, so the session is still at hand.
    auto writer = [&session]() -> inboundhandler::PacketWriterPtr { return std::make_shared<SessionWriter>(session); };
    h_->NewPacket(std::move(ctx), source, std::move(payload), writer, std::move(um));
  }

 private:
  static inboundhandler::UpstreamMetadata Convert(const method::ServiceMetadata& m) {
    return {m.protocol, inboundhandler::Socksaddr::From(m.source), inboundhandler::Socksaddr::From(m.destination)};
  }
  inboundhandler::ListenerHandlerPtr h_;
};

const char* kProtocol = "shadowsocks";

}  // namespace

void SetLegacyConstructor(Constructor make) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.legacy = std::move(make);
}

// The edit stays in force for later calls of New until replaced or cleared with an empty function.
// New runs it with the slots' mutex held, so it must not call these setters itself.
void SetServiceOptionsForTest(std::function<void(method::ServiceOptions&)> edit) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.serviceOptions = std::move(edit);
}

// The loops own their sockets too, so destroying the members alone would leave a suspended loop
// with an open socket; closing wakes it.
Listener::~Listener() {
  if (!closed_.load()) (void)Close();
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  out.reserve(listeners_.size() + udpListeners_.size());
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr().String());
  return out;
}

Result<void> Listener::Close() {
  // Set before any socket closes, so that a loop woken by the closing sees it and ends instead of
  // retrying.
  closed_.store(true);
  Error last;
  for (const auto& l : listeners_) {
    if (auto r = l->Close(); !r) last = r.error();
  }
  for (const auto& u : udpListeners_) {
    if (auto r = u->Close(); !r) last = r.error();
  }
  // Null when the destructor runs on a listener that New gave up early, for instance after handing
  // a method name to the legacy server.
  if (service_) service_->Close();
  if (last) return last;
  return Ok();
}

awaitable<void> Listener::HandleConn(ConnPtr conn, inbound::Additions additions) {
  std::optional<std::string> user;
  // The layer is asked about the stream as it was accepted; after the next line conn may be the
  // simple-obfs wrapper.
  if (layer_) user = layer_->UserFromConn(conn);
  if (simpleObfs_) conn = simpleObfs_(std::move(conn));
  // Everything read before the hand-over is bounded like a request head.
  auto guard = std::make_shared<inbound::HeadGuard>(conn);
  Context ctx = inboundhandler::WithAdditions(Context(), std::move(additions));
  if (user) ctx = inboundhandler::WithUser(ctx, *user);
  ctx = WithValue(ctx, kGuardKey, guard);
  method::ServiceMetadata m;
  m.protocol = kProtocol;
  m.source = conn->RemoteAddr();
  auto r = co_await service_->NewConnection(std::move(ctx), conn, std::move(m));
  // A stream refused before the hand-over never reached the handler's stop, so its bound ends
  // here.
  guard->Stop();
  if (!r) (void)conn->Close();
}

// Takes a weak pointer because a strong one would keep the listener alive for as long as the loop
// waits, and its destructor would never run.
awaitable<void> Listener::AcceptLoop(std::weak_ptr<Listener> weak, common::net::ListenerPtr l) {
  std::function<bool(ConnPtr)> serve = [weak](ConnPtr conn) {
    auto self = weak.lock();
    if (!self) return false;
    inbound::ApplyAcceptedKeepAlive(conn);
    // The stream and the strong pointer are parameters, not captures: the lambda object dies with
    // this statement, while parameters live in the coroutine's frame. The listener thus outlasts
    // each stream it serves.
    Spawn([](std::shared_ptr<Listener> self, ConnPtr conn) -> awaitable<void> {
      inbound::Additions none;
      co_await self->HandleConn(std::move(conn), std::move(none));
    }(std::move(self), std::move(conn)));
    return true;
  };
  std::function<bool()> stopped = [weak] {
    auto self = weak.lock();
    return !self || self->closed_.load();
  };
  Result<void> r = co_await common::net::AcceptUntilStopped(std::move(l), std::move(serve), std::move(stopped));
  if (!r) log::Warnln("[Inbound] accept error: %s", r.error().Message());
}

awaitable<void> Listener::ReadPackets(std::weak_ptr<Listener> weak, PacketConnPtr pc) {
  size_t front = 0, rear = 0;
  method::ServicePtr service;
  {
    // The strong pointer ends with this block; from here on the loop holds the service but not the
    // listener.
    auto self = weak.lock();
    if (!self) co_return;
    service = self->service_;
    front = service->FrontHeadroom();
    rear = service->RearHeadroom();
  }
  auto waiter = std::dynamic_pointer_cast<common::net::packet::EnhancePacketConn>(pc);
  const size_t size = common::buf::kUDPBufferSize + front + rear;
  for (;;) {
    common::buf::Buffer b;
    NetAddr from;
    Error err;
    if (waiter) {
      auto p = co_await waiter->WaitReadFrom();
      if (p) {
        b = std::move(p->data);
        from = std::move(p->addr);
      } else {
        err = p.error();
      }
    } else {
      b = common::buf::Buffer::FromPoolForOverwrite(size);
      auto d = co_await pc->ReadFrom(b.FreeBytes());
      if (d) {
        b.Extend(d->n);
        from = std::move(d->addr);
      } else {
        err = d.error();
      }
    }
    if (err) {
      b.Release();
      auto self = weak.lock();
      // Only a closed or vanished listener ends the loop. Other read errors are taken as passing,
      // and the pause keeps a socket that fails at once from spinning.
      if (!self || self->closed_.load()) co_return;
      co_await SleepFor(std::chrono::milliseconds(5));
      continue;
    }
    // The destination stays empty here; the real one travels inside the datagram and is for the
    // service to read.
    service->NewPacket(Context(), pc, std::move(b), {kProtocol, std::move(from), {}});
  }
}

Result<MultiAddrListenerPtr> New(const inbound::ListenConfig& lc, config::ShadowsocksServer record, TunnelPtr tunnel,
                                 inbound::Additions additions) {
  // 1. Default additions.
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-SHADOWSOCKS");
  // 2. The shared handler.
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::SHADOWSOCKS;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(record.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();
  // 3. The listener with its copy of the record.
  auto l = std::make_shared<Listener>(record);
  // 4. The service by method name; any other name is the legacy server's.
  const auto group = method::GroupOf(record.Cipher);
  // The match is exact: "aes-128-gcm" stays here, while "AES-128-GCM" counts as another name and
  // goes to the legacy server.
  if (group == method::MethodGroup::kOther) {
    Constructor legacy;
    {
      // Copied under the lock and called outside it, since the constructor may take long or use
      // the slots itself.
      auto& s = slots();
      std::lock_guard lock(s.mu);
      legacy = s.legacy;
    }
    if (!legacy) return NewError("legacy shadowsocks server is not available in this build");
    // Returns before the layer, simple-obfs and kcp-tun checks below, so the legacy server
    // receives those settings unchecked along with the completed additions.
    return legacy(lc, std::move(record), std::move(tunnel), std::move(additions));
  }
  method::ServiceOptions so;
  so.udpTimeout = std::chrono::seconds(kUDPTimeoutSeconds);
  so.now = [] { return ntp::Now(); };
  {
    auto& s = slots();
    std::lock_guard lock(s.mu);
    if (s.serviceOptions) s.serviceOptions(so);
  }
  auto service = method::NewService(record.Cipher, record.Password, std::make_shared<Handler>(*handler), so);
  if (!service) return service.error();
  l->service_ = std::move(*service);
  // 5. One security layer at most.
  frame::ModeInputs in;
  in.shadowTLS = &record.ShadowTLS;
  in.resTLS = &record.ResTLS;
  in.jls = &record.JLSConfig;
  // Two enabled layers are an error, so the order of the branches below never decides between
  // them.
  if (auto r = frame::CheckSecurityModes(frame::SecurityModes(in)); !r) return r.error();
  // 6. Its builder.
  Result<frame::LayerPtr> layer = frame::LayerPtr();
  if (record.ShadowTLS.Enable) {
    layer = frame::BuildShadowTLSLayer(tunnel, record.ShadowTLS);
  } else if (record.ResTLS.Enable) {
    layer = frame::BuildRestlsLayer(tunnel, record.ResTLS);
  } else if (record.JLSConfig.Enable) {
    layer = frame::BuildJLSLayer(tunnel, record.JLSConfig);
  }
  if (!layer) return layer.error();
  l->layer_ = std::move(*layer);
  // 7. simple-obfs.
  if (record.SimpleObfs.Enable) {
    if (record.SimpleObfs.Mode == "tls") {
      l->simpleObfs_ = [](ConnPtr c) { return simpleobfs::NewTLSObfsServer(std::move(c)); };
    } else if (record.SimpleObfs.Mode == "http") {
      l->simpleObfs_ = [](ConnPtr c) { return simpleobfs::NewHTTPObfsServer(std::move(c)); };
    } else {
      return Errorf("unsupported simple obfs mode: %s", record.SimpleObfs.Mode);
    }
  }
  // 8. The KCP tunnel carrier would turn UDP on and take every address.
  if (record.KcpTun.Enable) return NewError("kcp-tun is not available in this build");
  const bool udp = record.Udp;

  // 9. Every address; a failure closes what was opened before it.
  auto fail = [&l](Error e) -> Result<MultiAddrListenerPtr> {
    (void)l->Close();
    return e;
  };
  std::string_view rest = record.Listen;
  for (;;) {
    // For "A,B" the first pass takes A and removes it with the comma; the second finds no comma,
    // takes the rest, B, and stops. Blanks are not trimmed.
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // UDP opens before TCP of the same address, so a TCP failure must close that socket as well.
    // With port 0 the two are bound independently and can get different ports.
    if (udp) {
      auto pc = lc.ListenPacket(Context(), "udp", item);
      if (!pc) return fail(pc.error());
      if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) {
        log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
      }
      PacketConnPtr socket = *pc;
      l->udpListeners_.push_back(socket);
      Spawn(Listener::ReadPackets(l, socket));
    }
    auto tcp = lc.Listen(Context(), "tcp", item);
    if (!tcp) return fail(tcp.error());
    common::net::ListenerPtr sl = common::net::NewTCPListener(std::move(*tcp));
    // The wrapped listener is both stored and accepted from, so streams arrive through the layer
    // and Close goes through it too.
    if (l->layer_) sl = l->layer_->NewListener(std::move(sl));
    l->listeners_.push_back(sl);
    Spawn(Listener::AcceptLoop(l, std::move(sl)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // 10.
  return MultiAddrListenerPtr(l);
}

// Parsing an entry only decodes its options; New runs when the resulting listener is started, so
// its errors appear at that point.
void Install() {
  kinds::SetShadowsocksConstructor(New);
  SetLegacyConstructor(legacy::New);
  kinds::SetKindConstructor("shadowsocks",
                            [](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
                              auto option = kinds::DecodeOption<kinds::ShadowSocksOption>(entry);
                              if (!option) return option.error();
                              return kinds::NewShadowSocks(
                                  std::move(*option),
                                  [](const inbound::ListenConfig& lc, TunnelPtr tunnel, inbound::Additions additions,
                                     config::ShadowsocksServer record) {
                                    return New(lc, std::move(record), std::move(tunnel), std::move(additions));
                                  });
                            });
  // The Snell server itself comes through kinds::SetSnellConstructor.
  kinds::SetKindConstructor("snell", [](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<kinds::SnellOption>(entry);
    if (!option) return option.error();
    return kinds::NewSnell(std::move(*option));
  });
}

}  // namespace engine::listener::shadowsocks
