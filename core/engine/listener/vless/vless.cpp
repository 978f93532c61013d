/*
 * Serves VLESS requests: it reads the request head, looks up the user by id, and hands the stream
 * to the shared handler as TCP, UDP or mux. A connection enters at HandleConn, which first takes
 * off the optional encryption layer, and goes on to Service::NewConnection. serverConn wraps the
 * stream so that the two-byte response travels with the first data written back. New checks the
 * users, decryption and xhttp settings before it opens a socket, and sets the service and
 * decryption first, because accepted connections use them.
 */
#include "core/engine/listener/vless/vless.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/engine/common/utils/uuid.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vless/vision/vision.h"

namespace engine::listener::vless {

namespace tvless = transport::vless;
using common::buf::Buffer;
using inboundhandler::Socksaddr;
using inboundhandler::UpstreamMetadata;

std::string flowName(std::string_view flow) { return flow.empty() ? std::string("none") : std::string(flow); }

// The second half is multiplied before the XOR, so ids with two equal halves do not all fall to 0
// as they would with a plain XOR. memcpy avoids an unaligned read.
size_t Service::IdHash::operator()(const UUIDBytes& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
}

// The three lists run in parallel, and entries past the end of the shortest are dropped. Ids that
// map to the same bytes share one entry, and the later one wins. The new table is built aside and
// then replaces the old one whole, so users not in the lists disappear.
void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                          const std::vector<std::string>& flows) {
  std::unordered_map<UUIDBytes, User, IdHash> users;
  for (size_t i = 0; i < ids.size() && i < names.size() && i < flows.size(); ++i) {
    users[common::utils::UUIDMap(ids[i]).bytes] = User{names[i], flows[i]};
  }
  users_ = std::move(users);
}

// Null when the id is unknown. The pointer refers into users_ and lasts only until the next
// UpdateUsers.
const Service::User* Service::UserOf(const UUIDBytes& id) const {
  auto it = users_.find(id);
  if (it == users_.end()) return nullptr;
  // The table found it by hash; the bytes are confirmed without an early exit.
  if (CRYPTO_memcmp(it->first.data(), id.data(), id.size()) != 0) return nullptr;
  return &it->second;
}

namespace {

uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Port, address type and address as VLESS numbers them (1 IPv4, 2 name, 3 IPv6).
awaitable<Result<NetAddr>> ReadDestination(Conn& c, bool udp) {
  uint8_t head[3];
  if (auto r = co_await ReadFull(c, head); !r) co_return r.error();
  // The first two bytes are the port, high byte first: 01 BB is 443. The third is the address
  // type, which decides how much is read next.
  const uint16_t port = BE16(head);
  const std::string net = udp ? "udp" : "tcp";
  switch (head[2]) {
    case tvless::kAtypIPv4: {
      uint8_t a[4];
      if (auto r = co_await ReadFull(c, a); !r) co_return r.error();
      co_return NetAddr(net, AddrPort(IP::FromBytes(std::span<const uint8_t>(a, 4)), port));
    }
    case tvless::kAtypIPv6: {
      uint8_t a[16];
      if (auto r = co_await ReadFull(c, a); !r) co_return r.error();
      co_return NetAddr(net, AddrPort(IP::FromBytes(std::span<const uint8_t>(a, 16)), port));
    }
    case tvless::kAtypDomainName: {
      // One length byte, so a name has at most 255 bytes.
      uint8_t len = 0;
      if (auto r = co_await ReadFull(c, std::span<uint8_t>(&len, 1)); !r) co_return r.error();
      std::string name(len, '\0');
      if (auto r = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(name.data()), name.size())); !r)
        co_return r.error();
      co_return NetAddr::Host(net, std::move(name), port);
    }
    default:
      co_return Errorf("unknown address type: %d", int(head[2]));
  }
}

}  // namespace

// Reads exactly the bytes of the head, since whatever follows is payload for the stream passed to
// the handler. Closing conn after an error is left to HandleConn.
awaitable<Result<void>> Service::NewConnection(Context ctx, ConnPtr conn, UpstreamMetadata m) {
  // Everything read before the hand-over is bounded like a request head.
  inbound::HeadGuard guard(conn);
  uint8_t head[18];  // version, id, add-ons length
  // The version is read alone, so a client speaking another protocol is refused after one byte
  // instead of being waited on for 17 more.
  if (auto r = co_await ReadFull(*conn, std::span<uint8_t>(head, 1)); !r) co_return r.error();
  if (head[0] != tvless::kVersion) co_return Errorf("unknown version: %d", int(head[0]));
  if (auto r = co_await ReadFull(*conn, std::span<uint8_t>(head + 1, 17)); !r) co_return r.error();
  UUIDBytes id;
  std::memcpy(id.data(), head + 1, 16);
  tvless::Addons addons;
  if (head[17] > 0) {
    // The length is a single byte, so 255 covers its whole range.
    uint8_t raw[255];
    std::span<uint8_t> a(raw, head[17]);
    if (auto r = co_await ReadFull(*conn, a); !r) co_return r.error();
    auto decoded = tvless::DecodeAddons(a);
    if (!decoded) co_return decoded.error();
    addons = std::move(*decoded);
  }
  uint8_t command = 0;
  if (auto r = co_await ReadFull(*conn, std::span<uint8_t>(&command, 1)); !r) co_return r.error();
  NetAddr dest;
  // A mux request names no destination. An unknown command is still read as if it had one and is
  // refused in the switch.
  if (command != tvless::kCommandMux) {
    auto d = co_await ReadDestination(*conn, command == tvless::kCommandUDP);
    if (!d) co_return d.error();
    dest = std::move(*d);
  }
  // No co_await follows while user is in use, so the pointer is not held across a suspension in
  // which the table could be replaced.
  const User* user = UserOf(id);
  if (!user) co_return Errorf("unknown UUID: %s", common::utils::UUID{id}.String());
  ctx = inboundhandler::WithUser(std::move(ctx), user->name);

  // A request without a flow is served without Vision, for every user.
  const std::string& requested = addons.Flow;
  // A requested flow must equal the user's own. A user without a flow who asks for one gets
  // "expected none, but got" and the requested name.
  if (!requested.empty() && requested != user->flow) {
    co_return Errorf("flow mismatch: expected %s, but got %s", flowName(user->flow), requested);
  }
  auto sc = std::make_shared<serverConn>(common::buf::ToExtended(conn));
  ConnPtr stream = sc;
  const bool vision = !requested.empty();
  if (vision) {
    if (requested != tvless::XRV) co_return Errorf("unknown flow: %s", requested);
    // Vision gets both the wrapped stream, which adds the response, and the connection under it.
    auto v = tvless::vision::NewConn(sc, conn, id);
    if (!v) co_return Errorf("initialize vision: %s", v.error().Message());
    stream = std::move(*v);
  }
  // The limit covers the head only. The handler calls below may run as long as the connection does
  // and must not be cut off by it.
  guard.Stop();
  switch (command) {
    case tvless::kCommandTCP:
      m.Destination = Socksaddr::From(dest);
      co_return co_await handler_->NewConnection(std::move(ctx), std::move(stream), std::move(m));
    case tvless::kCommandUDP: {
      if (vision) co_return Errorf("%s flow does not support UDP", tvless::XRV);
      // Taken from dest before the move on the next line empties it.
      m.Destination = Socksaddr::From(dest);
      auto pc = std::make_shared<tvless::PacketConn>(std::move(stream), std::move(dest));
      co_return co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
    }
    case tvless::kCommandMux:
      // The reserved name stands in for the destination that a mux request lacks.
      m.Destination = Socksaddr{IP(), 0, std::string(inboundhandler::kVmessMuxDestination)};
      co_return co_await handler_->NewConnection(std::move(ctx), std::move(stream), std::move(m));
    default:
      co_return Errorf("unknown command: %d", int(command));
  }
}

// ---- serverConn ----

awaitable<Result<size_t>> serverConn::Write(std::span<const uint8_t> b) {
  // Once the response is out, data passes through as it is. The first write puts the version and a
  // zero add-ons length in front, in the same buffer: 100 bytes go out as 102, while the caller is
  // told 100.
  if (responseWritten_) co_return co_await c_->Write(b);
  Buffer out = Buffer::FromPool(2 + b.size());
  const uint8_t response[2] = {tvless::kVersion, 0};
  out.Write(response);
  out.Write(b);
  // Set before the await, so that a write started meanwhile does not send the response a second
  // time.
  responseWritten_ = true;
  if (auto w = co_await c_->WriteBuffer(std::move(out)); !w) co_return w.error();
  co_return b.size();
}

awaitable<Result<void>> serverConn::WriteBuffer(Buffer b) {
  if (responseWritten_) co_return co_await c_->WriteBuffer(std::move(b));
  responseWritten_ = true;
  // With two free bytes in front, the response is written there and the payload is not copied.
  if (b.Start() >= 2) {
    auto h = b.ExtendHeader(2);
    h[0] = tvless::kVersion;
    h[1] = 0;
    co_return co_await c_->WriteBuffer(std::move(b));
  }
  // A writer that kept no room: one combined buffer all the same.
  Buffer out = Buffer::FromPool(2 + b.Len());
  const uint8_t response[2] = {tvless::kVersion, 0};
  out.Write(response);
  out.Write(b.Bytes());
  // The content has been copied, so the buffer is given back before the write instead of after it.
  b.Release();
  co_return co_await c_->WriteBuffer(std::move(out));
}

// ---- the listener ----

Listener::Listener(TunnelPtr tunnel, inbound::Additions additions, config::VlessServer config)
    : frame::Server(std::move(tunnel), std::move(additions), std::string()), config_(std::move(config)) {}

// Covers a listener dropped without Close(). After a Close() this closes decryption_ a second
// time, which it must tolerate.
Listener::~Listener() {
  if (decryption_) (void)decryption_->Close();
}

// The result is that of the server; an error from closing decryption_ is dropped.
Result<void> Listener::Close() {
  auto r = frame::Server::Close();
  if (decryption_) (void)decryption_->Close();
  return r;
}

awaitable<void> Listener::HandleConn(ConnPtr conn, inbound::Additions additions) {
  if (decryption_) {
    // The encryption layer comes first; a refused hello closes the connection unanswered
    // (an expired ticket has had its noise). It is bounded like a request head.
    inbound::HeadGuard guard(conn);
    auto e = co_await decryption_->Handshake(Context(), conn);
    // The handshake is over either way, so its limit ends here; NewConnection puts a new one on
    // the decrypted connection.
    guard.Stop();
    if (!e) {
      (void)conn->Close();
      co_return;
    }
    // From here on conn is the decrypted stream: the VLESS head is read from it, and the source
    // address is asked of it.
    conn = std::move(*e);
  }
  Context ctx = inboundhandler::WithAdditions(Context(), std::move(additions));
  UpstreamMetadata m;
  m.Protocol = "vless";
  m.Source = Socksaddr::From(conn->RemoteAddr());
  // A refused request is closed without an answer and without a log line.
  if (auto r = co_await service_->NewConnection(std::move(ctx), conn, std::move(m)); !r) (void)conn->Close();
}

Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::VlessServer config) {
  // Completed before either use, so the handler and the listener carry the same additions.
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-VLESS");
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::VLESS;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(config.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();

  std::vector<std::string> names, ids, flows;
  for (const auto& u : config.Users) {
    // The name-based id of the empty text is public: such a user would let anyone in.
    if (u.UUID.empty()) return Errorf("vless user %q has an empty uuid", u.Username);
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  auto service = std::make_shared<Service>(*handler);
  service->UpdateUsers(names, ids, flows);

  auto decryption = transport::vless::encryption::NewServer(config.Decryption);
  if (!decryption) return decryption.error();
  const auto& x = config.XHTTPConfig;
  // An unknown mode gets its own message. The known ones pass here and are refused just below, as
  // a path or host is: "auto" yields "xhttp is not available in this build".
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "stream-one" && x.Mode != "packet-up" &&
      x.Mode != "stream-up") {
    return NewError("unsupported xhttp mode");
  }
  if (!x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) return NewError("xhttp is not available in this build");

  auto l = std::make_shared<Listener>(tunnel, additions, config);
  l->SetConfigText(config::RecordString(config));
  // HandleConn uses service_ without a null check, so it must be set before Open lets connections
  // in. A null decryption_ only means that there is no encryption layer.
  l->service_ = std::move(service);
  l->decryption_ = std::move(*decryption);
  // The encryption layer protects the connection as TLS would.
  const bool insecure = config.AllowInsecure || l->decryption_ != nullptr;
  // AllowInsecure or an encryption layer satisfies the check; otherwise it answers with
  // kUnprotected. The flag is captured by value, so the check does not depend on locals of New.
  auto check = [insecure]() -> Result<void> {
    if (insecure) return Ok();
    return NewError(std::string(kUnprotected));
  };
  if (auto r = l->Open(lc, frame::SettingsOf(l->config_), check); !r) return r.error();
  return std::shared_ptr<config::MultiAddrListener>(l);
}

// Ties the kind name "vless" to New: an entry is decoded into VlessOption first, and a decoding
// error is returned in place of a listener.
void Install() {
  kinds::SetKindConstructor("vless", [](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<kinds::VlessOption>(entry);
    if (!option) return option.error();
    return kinds::NewVless(std::move(*option), New);
  });
}

}  // namespace engine::listener::vless
