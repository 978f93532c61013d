#include "core/engine/listener/shadowsocks/legacy.h"

#include <cstring>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::shadowsocks::legacy {

namespace sscore = transport::shadowsocks::core;
namespace socks5 = transport::socks5;
namespace buf = common::buf;

namespace {

// One received datagram; its payload stays in the pooled receive buffer until dropped.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // The payload must point into data. It was taken before the buffer was moved in here, so it
  // relies on the move handing over the same storage.
  packet(common::net::packet::EnhancePacketConnPtr pc, NetAddr rAddr, buf::Buffer data, std::span<const uint8_t> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), put_(std::move(data)), payload_(payload) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  // The span is emptied before the buffer is released, so Data() returns nothing afterwards
  // instead of pointing at storage that went back to the pool.
  void Drop() override {
    payload_ = {};
    put_.Release();
  }
  // This is the client's address; the server's own socket address is InAddr.
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return pc_->LocalAddr(); }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (!addr) co_return NewError("address is invalid");
    auto a = socks5::ParseAddrToSocksAddr(addr);
    // An address that has no SOCKS form comes back empty and is refused, since the client could
    // not tell where the payload begins.
    if (a.empty()) co_return NewError("address is invalid");
    auto out = buf::NewSize(a.size() + b.size());
    out.Write(a);
    out.Write(b);
    co_return co_await pc_->WriteTo(out.Bytes(), rAddr_);
  }

 private:
  // The connection that encrypts, shared with the read loop and with every other packet of the
  // socket.
  common::net::packet::EnhancePacketConnPtr pc_;
  NetAddr rAddr_;
  buf::Buffer put_;
  std::span<const uint8_t> payload_;
};

// The SOCKS address at the front of a datagram; 0 when there is none.
size_t AddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t n = 0;
  switch (b[0]) {
    case 1: n = 7; break;
    case 3:
      if (b.size() < 2) return 0;
      n = 4 + size_t(b[1]);
      break;
    case 4: n = 19; break;
    default: return 0;
  }
  return b.size() < n ? 0 : n;
}

awaitable<void> ReadPackets(UDPListenerPtr l, common::net::packet::EnhancePacketConnPtr pc, TunnelPtr tunnel,
                            inbound::Additions additions) {
  for (;;) {
    auto p = co_await pc->WaitReadFrom();
    if (!p) {
      // Close sets the flag before it closes the socket, so the read that fails because of it
      // finds the flag set and the task ends, letting go of the tunnel.
      if (l->Closed()) co_return;
      // A wrong key or a short datagram fails this one read only; a persistent socket error
      // is waited out instead of spun on.
      co_await SleepFor(std::chrono::milliseconds(1));
      continue;
    }
    // The buffer and the address belong to this datagram and are moved; pc is copied because the
    // next read needs it.
    handleSocksUDP(pc, tunnel, std::move(p->data), std::move(p->addr), additions);
  }
}

}  // namespace

void handleSocksUDP(common::net::packet::EnhancePacketConnPtr pc, const TunnelPtr& tunnel, buf::Buffer data,
                    NetAddr from, const inbound::Additions& additions) {
  auto bytes = data.Bytes();
  const size_t a = AddrLen(bytes);
  if (!a) {
    data.Release();
    return;
  }
  // The address gets its own copy because the buffer moves into the packet below, and the view
  // passed to NewPacket should not hang on that buffer. The payload stays in place.
  std::vector<uint8_t> target(bytes.begin(), bytes.begin() + std::ptrdiff_t(a));
  auto payload = bytes.subspan(a);
  auto pkt = std::make_shared<packet>(std::move(pc), std::move(from), std::move(data), payload);
  auto [up, metadata] = inbound::NewPacket(socks5::AddrView(target), std::move(pkt), constant::Type::SHADOWSOCKS,
                                           additions);
  tunnel->HandleUDPPacket(std::move(up), std::move(metadata));
}

Result<UDPListenerPtr> NewUDP(std::string address, const inbound::ListenConfig& lc, sscore::CipherPtr pickCipher,
                              TunnelPtr tunnel, inbound::Additions additions) {
  auto sock = lc.ListenPacket(Context(), "udp", address);
  if (!sock) return sock.error();
  // A refusal here is only logged; the socket is already open and is used as it is.
  if (auto r = common::sockopt::UDPReuseaddr(**sock); !r) {
    log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
  }
  // The listener holds the raw socket, while the read loop uses the cipher wrapped around the same
  // one. Closing the listener therefore fails the loop's pending read.
  auto l = std::make_shared<UDPListener>(*sock);
  auto pc = common::net::packet::NewEnhancePacketConn(pickCipher->PacketConn(common::net::packet::NewEnhancePacketConn(*sock)));
  Spawn(ReadPackets(l, std::move(pc), std::move(tunnel), std::move(additions)));
  return l;
}

Listener::~Listener() {
  if (!closed_.load()) (void)Close();
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr().String());
  return out;
}

// The flag comes first so that the accept loops read the coming errors as a stop. A failing socket
// does not keep the others open; the last error is returned.
Result<void> Listener::Close() {
  closed_.store(true);
  Error last;
  for (const auto& l : listeners_) {
    if (auto r = l->Close(); !r) last = r.error();
  }
  for (const auto& u : udpListeners_) {
    if (auto r = u->Close(); !r) last = r.error();
  }
  if (last) return last;
  return Ok();
}

awaitable<void> Listener::HandleConn(ConnPtr conn, inbound::Additions additions) {
  if (layer_) {
    // The user is asked for while conn is still the one the layer's listener handed out; the
    // wrappers below would hide it.
    if (auto user = layer_->UserFromConn(conn)) additions.push_back(inbound::WithInUser(*user));
  }
  if (simpleObfs_) conn = simpleObfs_(std::move(conn));
  conn = common::net::NewDeadlineConn(pickCipher_->StreamConn(std::move(conn)));
  // A client that sends nothing (or too little) must not hold the task for ever.
  inbound::HeadGuard guard(conn);
  auto target = co_await socks5::ReadAddr0(*conn);
  // The bound covers only the target address. Left running, it would also hit the stream that
  // follows.
  guard.Stop();
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  co_await handler_->HandleSocket(std::move(*target), std::move(conn), std::move(additions));
}

// The loop holds the listener weakly. A strong pointer would keep it alive through its own task,
// and the destructor that closes the sockets would not run.
awaitable<void> Listener::AcceptLoop(std::weak_ptr<Listener> weak, common::net::ListenerPtr l) {
  std::function<bool(ConnPtr)> serve = [weak](ConnPtr conn) {
    auto self = weak.lock();
    if (!self) return false;
    inbound::ApplyAcceptedKeepAlive(conn);
    // self and conn are parameters and not captures: a coroutine keeps its parameters in its
    // frame, while the captures would go away with the temporary lambda at the end of the
    // statement.
    Spawn([](std::shared_ptr<Listener> self, ConnPtr conn) -> awaitable<void> {
      co_await self->HandleConn(std::move(conn), self->additions_);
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

Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc,
                                                       config::ShadowsocksServer record, TunnelPtr tunnel,
                                                       inbound::Additions additions) {
  auto cipher = sscore::PickCipher(record.Cipher, {}, record.Password);
  if (!cipher) return cipher.error();
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::SHADOWSOCKS;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(record.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();
  auto l = std::make_shared<Listener>(record);
  l->pickCipher_ = *cipher;
  l->handler_ = *handler;
  l->tunnel_ = tunnel;
  l->additions_ = additions;

  frame::ModeInputs in;
  in.shadowTLS = &record.ShadowTLS;
  in.resTLS = &record.ResTLS;
  in.jls = &record.JLSConfig;
  if (auto r = frame::CheckSecurityModes(frame::SecurityModes(in)); !r) return r.error();
  // Starts as a successful null layer, so a record without a security mode passes the error check
  // and leaves layer_ empty.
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
  if (record.SimpleObfs.Enable) {
    if (record.SimpleObfs.Mode == "http") {
      l->simpleObfs_ = [](ConnPtr c) { return transport::simpleobfs::NewHTTPObfsServer(std::move(c)); };
    } else if (record.SimpleObfs.Mode == "tls") {
      l->simpleObfs_ = [](ConnPtr c) { return transport::simpleobfs::NewTLSObfsServer(std::move(c)); };
    } else {
      return Errorf("unsupported simple obfs mode: %s", record.SimpleObfs.Mode);
    }
  }
  // The KCP settings are not read: plain sockets on every address. Sockets opened before a
  // failing address are closed with it.
  auto fail = [&l](Error e) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    (void)l->Close();
    return e;
  };
  std::string_view rest = record.Listen;
  for (;;) {
    // Without a comma, find gives npos and substr takes all that is left. "a:1,b:2" yields "a:1",
    // then "b:2". Items are not trimmed, and a trailing comma leaves an empty last item that is
    // opened like the others.
    size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    if (record.Udp) {
      auto u = NewUDP(item, lc, l->pickCipher_, tunnel, additions);
      if (!u) return fail(u.error());
      // Stored before the TCP socket is tried, so that fail closes it if the TCP address cannot be
      // opened.
      l->udpListeners_.push_back(*u);
    }
    auto tcp = lc.Listen(Context(), "tcp", item);
    if (!tcp) return fail(tcp.error());
    common::net::ListenerPtr sl = common::net::NewTCPListener(std::move(*tcp));
    // Only streams pass through the security layer; the datagram socket above has the cipher
    // alone.
    if (l->layer_) sl = l->layer_->NewListener(std::move(sl));
    l->listeners_.push_back(sl);
    Spawn(Listener::AcceptLoop(l, sl));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::shared_ptr<config::MultiAddrListener>(l);
}

}  // namespace engine::listener::shadowsocks::legacy
