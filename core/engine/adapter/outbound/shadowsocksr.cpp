/*
 * Sets up a ShadowsocksR outbound and carries streams and datagrams through it. The factory builds
 * the obfs, cipher and protocol layers once from the options, and the adapter then wraps them
 * around each new connection. On a stream the target goes out once as a SOCKS address; on UDP it
 * stands in front of each datagram, added on sending and stripped on receiving.
 */
#include "core/engine/adapter/outbound/shadowsocksr.h"

#include <cstring>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::adapter::outbound {

namespace sscore = transport::shadowsocks::core;
namespace ssrobfs = transport::ssr::obfs;
namespace ssrproto = transport::ssr::protocol;

// Shared by both receive paths for a datagram that does not start with a whole IPv4 or IPv6 SOCKS
// address.
const Error ErrSSRParseAddr = NewError("parse addr error");

// The pointer only selects the overload and is not read. The table is a function-local static,
// built on the first call and returned by reference from then on.
const common::structure::Table<ShadowSocksROption>& StructureFields(const ShadowSocksROption*) {
  using common::structure::Embedded;
  using common::structure::F;
  static const common::structure::Table<ShadowSocksROption> t{
      "outbound.ShadowSocksROption",
      "proxy",
      {
          Embedded(&ShadowSocksROption::basic, "BasicOption"),
          F("name", &ShadowSocksROption::Name),
          F("server", &ShadowSocksROption::Server),
          F("port", &ShadowSocksROption::Port),
          F("password", &ShadowSocksROption::Password),
          F("cipher", &ShadowSocksROption::Cipher),
          F("obfs", &ShadowSocksROption::Obfs),
          F("obfs-param,omitempty", &ShadowSocksROption::ObfsParam),
          F("protocol", &ShadowSocksROption::Protocol),
          F("protocol-param,omitempty", &ShadowSocksROption::ProtocolParam),
          F("udp,omitempty", &ShadowSocksROption::UDP),
      }};
  return t;
}

constant::ProxyInfo ShadowSocksR::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

// Obfs sits next to the wire, then the cipher, with the protocol outermost, so written data passes
// protocol, cipher, obfs in that order. Failures are kept in err instead of returned at once,
// because done must be awaited on every path.
awaitable<Result<ConnPtr>> ShadowSocksR::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  auto done = common::net::SetupContextForConn(ctx, c);
  Error err;
  ConnPtr out;
  // A plain lambda, so its early returns leave only the layering step and still reach the await of
  // done.
  [&] {
    c = obfs_->StreamConn(std::move(c));
    c = cipher_->StreamConn(std::move(c));
    std::vector<uint8_t> iv;
    // The protocol layer needs the IV this side will send, so it is fetched before anything is
    // written. With "dummy" neither branch is meant to apply, and the protocol gets an empty iv.
    if (auto* sc = dynamic_cast<transport::shadowsocks::shadowstream::Conn*>(c.get())) {
      auto w = sc->ObtainWriteIV();
      if (!w) {
        err = w.error();
        return;
      }
      iv.assign(w->begin(), w->end());
    } else if (dynamic_cast<const sscore::AeadCipher*>(cipher_.get())) {
      err = NewError("invalid connection type");
      return;
    }
    out = protocol_->StreamConn(std::move(c), iv);
  }();
  if (!err) {
    auto addr = SerializesSocksAddr(metadata);
    if (!addr) {
      err = addr.error();
    } else if (auto w = co_await out->Write(*addr); !w) {
      err = w.error();
    }
  }
  // Gets the address of err, so it can still change the outcome; err is therefore tested only
  // afterwards.
  co_await done(&err);
  if (err) co_return err;
  co_return out;
}

awaitable<Result<constant::ConnPtr>> ShadowSocksR::DialContext(Context ctx, MetadataPtr metadata) {
  co_return co_await DialStream(std::move(ctx), std::move(metadata),
                                std::bind_front(&ShadowSocksR::StreamConnContext, this));
}

// The layers mirror the stream case without obfs: the socket is wrapped by the cipher, then the
// protocol, then ssrPacketConn for addresses. shared_from_this needs the adapter to be owned by a
// shared_ptr, as the factory provides.
awaitable<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto server = co_await ResolveUDPAddr(ctx, base_.Addr(), base_.Prefer());
  if (!server) co_return server.error();
  auto pc = co_await base_.dialer->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return pc.error();
  PacketConnPtr wrapped = common::net::packet::NewEnhancePacketConn(*pc);
  wrapped = cipher_->PacketConn(std::move(wrapped));
  wrapped = protocol_->PacketConn(std::move(wrapped));
  auto conn = std::make_shared<ssrPacketConn>(std::move(wrapped), NetAddr("udp", *server));
  co_return NewPacketConn(std::move(conn), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// pc_ and enhanced_ share one connection, so ReadFrom and WaitReadFrom draw from the same queue of
// datagrams.
ssrPacketConn::ssrPacketConn(PacketConnPtr pc, NetAddr rAddr)
    : pc_(pc), enhanced_(common::net::packet::NewEnhancePacketConn(pc)), rAddr_(std::move(rAddr)) {}

namespace {

// The length of the SOCKS address at the front of a datagram from the server; 0 when there
// is none an IP sender can be made of.
size_t IPAddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t n = 0;
  switch (b[0]) {
    // One type byte, 4 address bytes and 2 port bytes; the IPv6 form has 16 address bytes, hence
    // 19.
    case 1: n = 7; break;
    case 4: n = 19; break;
    default: return 0;  // a domain form names no sender, another type is no address
  }
  return b.size() < n ? 0 : n;
}

NetAddr Sender(std::span<const uint8_t> a) {
  auto ap = transport::socks5::AddrUDPAddr(a);
  return NetAddr("udp", ap ? *ap : AddrPort());
}

}  // namespace

awaitable<Result<size_t>> ssrPacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  // 259 is the longest SOCKS address: type, length, 255 name bytes and 2 for the port. A 100-byte
  // payload to an IPv4 target takes a 359-byte buffer and sends 107.
  auto wire = common::pool::GetForOverwrite(int64_t(b.size() + 259));
  auto n = transport::socks5::PutAddr(wire.data(), addr);
  if (!n) {
    (void)common::pool::Put(std::move(wire));
    co_return n.error();
  }
  if (!b.empty()) std::memcpy(wire.data() + *n, b.data(), b.size());
  // Goes to the proxy server; addr travels only inside the datagram. The buffer returns to the
  // pool after the await, since the send reads from it.
  auto w = co_await pc_->WriteTo(std::span<const uint8_t>(wire.data(), *n + b.size()), rAddr_);
  (void)common::pool::Put(std::move(wire));
  if (!w) co_return w.error();
  // Counts the caller's payload only, without the address.
  co_return b.size();
}

// Reads straight into the caller's buffer, which must have room for address and payload: 2048
// bytes leave 2041 for payload from an IPv4 sender.
awaitable<Result<Datagram>> ssrPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto d = co_await pc_->ReadFrom(b);
  if (!d) co_return d.error();
  auto got = b.first(std::min(d->n, b.size()));
  const size_t a = IPAddrLen(got);
  if (!a) co_return ErrSSRParseAddr;
  // Decoded before the memmove below overwrites these bytes.
  NetAddr from = Sender(got.first(a));
  const size_t n = got.size() - a;
  // Source and destination overlap, so memcpy would not do.
  if (n) std::memmove(b.data(), b.data() + a, n);
  co_return Datagram{n, std::move(from)};
}

awaitable<Result<common::net::packet::Packet>> ssrPacketConn::WaitReadFrom() {
  auto p = co_await enhanced_->WaitReadFrom();
  if (!p) co_return p.error();
  auto got = p->data.Bytes();
  const size_t a = IPAddrLen(got);
  if (!a) {
    // The packet is not handed on, so its buffer has to be released here.
    p->data.Release();
    co_return ErrSSRParseAddr;
  }
  p->addr = Sender(got.first(a));
  // Drops the address by moving the start of the data, with no copying as in ReadFrom.
  p->data.Advance(a);
  co_return std::move(*p);
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption o) {
  // Only the exact "none" means no cipher here; the table knows "dummy".
  if (o.Cipher == "none") o.Cipher = "dummy";
  const std::string addr = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  auto cipher = sscore::PickCipher(o.Cipher, {}, o.Password);
  if (!cipher) return Errorf("ssr %s cipher: %s initialize error: %w", addr, o.Cipher, cipher.error());
  std::vector<uint8_t> key;
  int ivSize = 0;
  if (o.Cipher == "dummy") {
    // "dummy" has no cipher object to take a key from, but obfs and protocol still need one, so it
    // is derived from the password and ivSize stays 0.
    key = sscore::Kdf(o.Password, 16);
  } else if (auto* sc = dynamic_cast<const sscore::StreamCipher*>(cipher->get())) {
    key = sc->Key;
    ivSize = int(sc->cipher->IVSize());
  } else {
    return Errorf("%s is not none or a supported stream cipher in ssr", o.Cipher);
  }
  // Must come before the protocol, which is given the overhead this obfs reports.
  auto obfs = ssrobfs::PickObfs(o.Obfs, {o.Server, o.Port, key, ivSize, o.ObfsParam});
  if (!obfs) return Errorf("ssr %s initialize obfs error: %w", addr, obfs.error());
  ssrproto::Base pb{key, obfs->overhead, o.ProtocolParam};
  auto protocol = ssrproto::PickProtocol(o.Protocol, pb);
  if (!protocol) return Errorf("ssr %s initialize protocol error: %w", addr, protocol.error());
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::ShadowsocksR, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  // b refers into o, so everything that reads it has to come before o is moved here.
  return std::make_shared<ShadowSocksR>(std::move(base), std::move(o), std::move(*cipher), std::move(obfs->obfs),
                                        std::move(*protocol));
}

}  // namespace engine::adapter::outbound
