/*
 * Builds the VLESS outbound from its options and opens streams and packet flows through it.
 * NewVless settles the options, then makes the dialer, the encryption client, the security layer
 * and the carrier chain that the adapter keeps. DialContext and ListenPacketContext both give the
 * carrier a step that runs streamConnContext, so the encryption handshake and the request are
 * added in one place. The packet path then wraps the stream in an encoding chosen by the same
 * option flags that shaped the request, so the two choices have to agree.
 */
#include "core/engine/adapter/outbound/vless.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/packetaddr/packetaddr.h"
#include "core/engine/transport/xudp/xudp.h"

namespace engine::adapter::outbound {

namespace vless = transport::vless;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

// The pointer argument is not read; its type selects this overload. The table is built on the
// first call and shared by later ones. A new option field needs an entry here to be reachable from
// the configuration.
const Table<VlessOption>& StructureFields(const VlessOption*) {
  static const Table<VlessOption> t{"outbound.VlessOption",
                                    "proxy",
                                    {
                                        Embedded(&VlessOption::basic, "BasicOption"),
                                        F("name", &VlessOption::Name),
                                        F("server", &VlessOption::Server),
                                        F("port", &VlessOption::Port),
                                        F("uuid", &VlessOption::UUID),
                                        F("flow,omitempty", &VlessOption::Flow),
                                        F("tls,omitempty", &VlessOption::TLS),
                                        F("alpn,omitempty", &VlessOption::ALPN),
                                        F("udp,omitempty", &VlessOption::UDP),
                                        F("packet-addr,omitempty", &VlessOption::PacketAddr),
                                        F("xudp,omitempty", &VlessOption::XUDP),
                                        F("packet-encoding,omitempty", &VlessOption::PacketEncoding),
                                        F("encryption,omitempty", &VlessOption::Encryption),
                                        F("network,omitempty", &VlessOption::Network),
                                        F("ech-opts,omitempty", &VlessOption::ECHOpts),
                                        F("shadow-tls-opts,omitempty", &VlessOption::ShadowTLSOpts),
                                        F("restls-opts,omitempty", &VlessOption::RestlsOpts),
                                        F("jls-opts,omitempty", &VlessOption::JLSOpts),
                                        F("reality-opts,omitempty", &VlessOption::RealityOpts),
                                        F("http-opts,omitempty", &VlessOption::HTTPOpts),
                                        F("h2-opts,omitempty", &VlessOption::HTTP2Opts),
                                        F("grpc-opts,omitempty", &VlessOption::GrpcOpts),
                                        F("ws-opts,omitempty", &VlessOption::WSOpts),
                                        F("xhttp-opts,omitempty", &VlessOption::XHTTPOpts),
                                        F("ws-headers,omitempty", &VlessOption::WSHeaders),
                                        F("skip-cert-verify,omitempty", &VlessOption::SkipCertVerify),
                                        F("name-cert-verify,omitempty", &VlessOption::NameCertVerify),
                                        F("fingerprint,omitempty", &VlessOption::Fingerprint),
                                        F("certificate,omitempty", &VlessOption::Certificate),
                                        F("private-key,omitempty", &VlessOption::PrivateKey),
                                        F("servername,omitempty", &VlessOption::ServerName),
                                        F("client-fingerprint,omitempty", &VlessOption::ClientFingerprint),
                                    }};
  return t;
}

namespace {

// Prefers the IP address of the flow and falls back to the host name when the metadata yields no
// UDP address.
NetAddr VlessUDPDestination(const Metadata& m) {
  if (auto a = m.UDPAddr()) return NetAddr("udp", *a);
  return NetAddr::Host("udp", m.Host, m.DstPort);
}

}  // namespace

// The UDP flag comes from the metadata's network, so the altered copies that streamConnContext
// passes in keep it. Its callers give the XUDP setting as mux for UDP and false otherwise.
Result<vless::DstAddr> parseVlessAddr(const Metadata& metadata, bool mux) {
  return vless::MakeDstAddr(metadata.NetWork == constant::NetWork::UDP, mux, metadata.Host, metadata.DstIP,
                            metadata.DstPort);
}

// The base class is initialised first, so DialerProxy is read from option before option is moved
// into option_.
Vless::Vless(Base base, VlessOption option, vless::Client client, CarrierChain carrier,
             vless::encryption::ClientInstancePtr encryption)
    : ChainAdapter(std::move(base), std::move(carrier), option.basic.DialerProxy),
      option_(std::move(option)),
      client_(std::move(client)),
      encryption_(std::move(encryption)) {}

// For a connection the caller already has: the carrier's layers go on first and the VLESS part on
// top of them. ctx is copied into the first call because the second still needs it.
awaitable<Result<ConnPtr>> Vless::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  auto s = co_await carrier_.Stream(ctx, std::move(c));
  if (!s) co_return s.error();
  co_return co_await streamConnContext(std::move(ctx), std::move(*s), metadata);
}

awaitable<Result<ConnPtr>> Vless::streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  // The request goes out with the first write; only the encryption handshake does I/O here.
  // The guard ties a context that ends meanwhile to the connection and its error.
  common::net::ContextDoneFunc done;
  // Without a done signal there is nothing to watch, so done stays empty and is tested before each
  // use.
  if (ctx.Done()) done = common::net::SetupContextForConn(ctx, c);
  // The handshake has to come before NewConn, because the request must travel inside the encrypted
  // stream that replaces c.
  if (encryption_) {
    auto e = co_await encryption_->Handshake(ctx, c);
    if (!e) {
      Error err = e.error();
      // done takes the error by pointer and may change it, so err is returned after the call and
      // not before.
      if (done) co_await done(&err);
      co_return err;
    }
    c = std::move(*e);
  }
  Result<vless::DstAddr> dst = vless::DstAddr{};
  if (metadata.NetWork == constant::NetWork::UDP) {
    // The request names a fixed marker host and port instead of the real target. Clearing the IP
    // leaves the marker name as the destination.
    if (option_.PacketAddr) {
      Metadata marker = metadata;
      marker.Host = std::string(transport::packetaddr::kSeqPacketMagicAddress);
      marker.DstIP = IP();
      marker.DstPort = transport::packetaddr::kMagicPort;
      dst = parseVlessAddr(marker, option_.XUDP);
    } else {
      // Dropping the host makes the request carry the IP, so the IP must be set by now.
      // ListenPacketContext calls ResolveUDP ahead of the dial for this.
      Metadata byIP = metadata;
      byIP.Host.clear();
      dst = parseVlessAddr(byIP, option_.XUDP);
    }
  } else {
    dst = parseVlessAddr(metadata, false);
  }
  // A bad destination is carried in out instead of returned at once, so that done still runs
  // below.
  Result<ConnPtr> out = dst ? vless::NewConn(c, client_, *dst) : Result<ConnPtr>(dst.error());
  if (done) {
    // done can set err even though out holds a connection, when the context ended in the meantime.
    // The error then wins and the connection is not handed out.
    Error err = out ? Error() : out.error();
    co_await done(&err);
    if (err) co_return err;
  }
  co_return out;
}

awaitable<Result<constant::ConnPtr>> Vless::DialContext(Context ctx, MetadataPtr metadata) {
  // The step refers to ctx and metadata in this coroutine's frame. That holds because Connect is
  // awaited here; the step must not be kept for later use.
  auto step = [&](ConnPtr c) { return streamConnContext(ctx, std::move(c), *metadata); };
  auto s = co_await carrier_.Connect<ConnPtr>(ctx, step);
  if (!s) co_return s.error();
  co_return NewConn(*s, *this);
}

awaitable<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Runs before the dial because the request and dest are both built from metadata.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto step = [&](ConnPtr c) { return streamConnContext(ctx, std::move(c), *metadata); };
  auto s = co_await carrier_.Connect<ConnPtr>(ctx, step);
  if (!s) co_return s.error();
  const NetAddr dest = VlessUDPDestination(*metadata);
  PacketConnPtr pc;
  // This chain tests XUDP first while streamConnContext tests PacketAddr first. They agree because
  // NewVless leaves just one of the two set; a change to that rule must keep both places in step.
  if (option_.XUDP) {
    transport::xudp::GlobalID gid{};
    // Without a valid source address the id stays zero-initialised.
    if (metadata->SourceValid()) gid = common::utils::GlobalID(metadata->SourceAddress());
    pc = transport::xudp::NewPacketConn(*s, dest, gid);
  } else if (option_.PacketAddr) {
    pc = transport::packetaddr::NewConn(std::make_shared<vless::PacketConn>(*s, dest));
  } else {
    pc = std::make_shared<vless::PacketConn>(*s, dest);
  }
  // shared_from_this needs an adapter owned by a shared_ptr, which is how NewVless creates it.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), self);
}

// Each check that can fail comes before the adapter is made, so an error leaves no half-built
// object. The options are edited in place and moved in at the end, so Option() shows the settled
// values and not the given ones.
Result<std::shared_ptr<Vless>> NewVless(VlessOption o) {
  // An empty id would silently become the name-based id of the empty text and fail only as
  // a refused login at the server.
  if (o.UUID.empty()) return NewError("vless: uuid is empty");
  vless::Client client;
  // Only the first 16 bytes of a long flow count; a shorter one is no flow at all.
  if (o.Flow.size() >= vless::XRV.size()) {
    std::string cut = o.Flow.substr(0, vless::XRV.size());
    if (cut != vless::XRV) return Errorf("unsupported xtls flow type: %s", cut);
    // The flow is kept without its tail, so the accepted name with a suffix acts like the bare
    // name from here on.
    o.Flow = cut;
    client.addons = vless::Addons{cut, {}};
  }

  // These two encoding names override both flags. Otherwise XUDP is the default: with neither flag
  // given, XUDP becomes true; with packet-addr alone, PacketAddr stays; with both, the later check
  // clears PacketAddr. Exactly one flag is true afterwards.
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  if (o.XUDP) o.PacketAddr = false;

  client.uuid = common::utils::UUIDMap(o.UUID).bytes;

  std::string addr = JoinHostPort(o.Server, o.Port);
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Vless, b.ProviderName, o.UDP, o.XUDP, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  // The dialer is made from the dial options that base has just collected, so it cannot be set any
  // earlier.
  base.dialer = b.NewDialer(base.GetDialOptions());

  auto encryption = vless::encryption::NewClient(o.Encryption);
  if (!encryption) return encryption.error();

  auto sec = ParseCarrierSecurity(o, o.ServerName, o.TLS);
  if (!sec) return sec.error();

  // The host list must be settled before V2rayCarrierSpec is given the options.
  if (o.Network == "h2") o.HTTP2Opts.Host = H2Hosts(o.HTTP2Opts);
  CarrierSpec spec = V2rayCarrierSpec(o, addr, std::move(*sec));
  std::shared_ptr<transport::xhttp::Client> xhttpClient;
  // This block needs spec.tls and base.dialer, so it sits after the spec is built and before base
  // is moved away.
  if (o.Network == "xhttp") {
    // The tunnels' transports dial and put the TLS layer under HTTP themselves.
    XHTTPSetup x{o.XHTTPOpts, o.Server, o.Port, addr, o.TLS, o.ALPN, o.ServerName, spec.tls,
                 o.ECHOpts, o.ShadowTLSOpts, o.RestlsOpts, o.JLSOpts, o.RealityOpts, o.SkipCertVerify,
                 o.NameCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey, o.ClientFingerprint,
                 ToDialerOptions(base.GetDialOptions())};
    auto client = NewXHTTPClient(x, base.dialer);
    if (!client) return client.error();
    xhttpClient = *client;
    // The chain now takes its connections from the XHTTP client's Dial. The lambda holds its own
    // shared reference to the client, and the adapter gets another so that Close can reach it.
    spec.network = CarrierNetwork::kOwn;
    spec.ownDial = [c = *client](Context ctx) -> awaitable<Result<ConnPtr>> {
      Result<ConnPtr> conn = co_await c->Dial(ctx);
      co_return conn;
    };
  }
  // A clear WebSocket without a Host header of its own looks like a browser on a CDN.
  spec.ws.browserLook = true;
  // base.dialer is read here, while base still holds it; the next statement moves base, the
  // options and the carrier into the adapter.
  CarrierChain carrier(std::move(spec), base.dialer);
  auto v = std::make_shared<Vless>(std::move(base), std::move(o), std::move(client), std::move(carrier),
                                   std::move(*encryption));
  v->SetXHTTPClient(std::move(xhttpClient));
  return v;
}

Result<void> Vless::Close() {
  // The XHTTP client reports no error of its own.
  if (xhttpClient_) xhttpClient_->Close();
  // The result is that of the base class alone. For networks other than "xhttp" the client pointer
  // is null and this is the whole of the work.
  return ChainAdapter::Close();
}

}  // namespace engine::adapter::outbound
