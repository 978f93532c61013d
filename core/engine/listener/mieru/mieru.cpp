#include "core/engine/listener/mieru/mieru.h"

#include "core/engine/common/net/packet/packet.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::mieru {

namespace socks5 = transport::socks5;
namespace structure = common::structure;

// ---- the server library ----

namespace {

std::mutex factoryMu;
std::function<ServerLibraryPtr()> factory;

// Keeps the configuration so that building and storing a listener still works, but never reports
// itself running, so Close on such a listener succeeds without calling Stop.
class StandInServer final : public ServerLibrary {
 public:
  Result<void> Store(ServerConfig config) override {
    config_ = std::move(config);
    return Ok();
  }
  Result<ServerConfig> Load() override {
    if (!config_) return NewError("mieru server config is not stored");
    return *config_;
  }
  bool IsRunning() const override { return false; }
  Result<void> Start() override { return lib::ErrNotAvailable; }
  Result<void> Stop() override { return Ok(); }
  awaitable<Result<Accepted>> Accept() override { co_return lib::ErrNotAvailable; }

 private:
  std::optional<ServerConfig> config_;
};

}  // namespace

void SetServerFactory(std::function<ServerLibraryPtr()> make) {
  std::lock_guard lock(factoryMu);
  factory = std::move(make);
}

// The factory is copied under the lock and called after it is released, so a factory that itself
// calls SetServerFactory or NewServer does not deadlock.
ServerLibraryPtr NewServer() {
  std::function<ServerLibraryPtr()> make;
  {
    std::lock_guard lock(factoryMu);
    make = factory;
  }
  return make ? make() : std::make_shared<StandInServer>();
}

// ---- the `mieru` entry ----

const structure::Table<MieruOption>& StructureFields(const MieruOption*) {
  using structure::Embedded;
  using structure::F;
  using T = MieruOption;
  static const structure::Table<T> t{"inbound.MieruOption",
                                     "inbound",
                                     {Embedded(&T::BaseOpt, "BaseOption"), F("transport", &T::Transport, "Transport"),
                                      F("users", &T::Users, "Users"),
                                      F("traffic-pattern,omitempty", &T::TrafficPattern, "TrafficPattern"),
                                      F("user-hint-is-mandatory,omitempty", &T::UserHintIsMandatory,
                                        "UserHintIsMandatory")}};
  return t;
}

// A writer failure gives an empty string, not partial JSON.
std::string MieruOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// The transport match is case-sensitive: "tcp" is refused. An empty traffic pattern is accepted
// without being decoded; a non-empty one must both decode and validate.
Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return NewError("transport must be TCP or UDP");
  if (o.Users.empty()) return NewError("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return NewError("username is empty");
    if (password.empty()) return NewError("password is empty");
  }
  if (!o.TrafficPattern.empty()) {
    auto p = lib::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error());
    if (auto v = lib::ValidateTrafficPattern(*p); !v)
      return Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, v.error());
  }
  return Ok();
}

// Validates again by itself, so callers need not do it first. Each range becomes one binding with
// either Port or PortRange set: 9000 to 9000 gives Port 9000, while 8000 to 8002 gives PortRange
// "8000-8002".
Result<ServerConfig> buildMieruServerConfig(const MieruOption& o, const common::utils::IntRanges<uint16_t>& ports) {
  if (auto v = validateMieruOption(o); !v) return Errorf("failed to validate mieru option: %w", v.error());
  if (ports.empty()) return NewError("port is not set");
  ServerConfig c;
  const auto protocol = o.Transport == "UDP" ? lib::TransportProtocol::UDP : lib::TransportProtocol::TCP;
  for (const auto& r : ports) {
    lib::PortBinding b;
    b.Protocol = protocol;
    if (r.Start() == r.End()) {
      b.Port = r.Start();
    } else {
      b.PortRange = Sprintf("%d-%d", int(r.Start()), int(r.End()));
    }
    c.PortBindings.push_back(std::move(b));
  }
  for (const auto& [name, password] : o.Users) c.Users.push_back({name, password});
  // An empty pattern gets its first decode here, since validation skips it, so the result still
  // has to be checked.
  auto pattern = lib::DecodeTrafficPattern(o.TrafficPattern);
  if (!pattern) return pattern.error();  // validation decoded the same text
  c.Pattern = std::move(*pattern);
  // Advanced stays unset unless the hint is mandatory, so the library sees no advanced settings at
  // all rather than a false value.
  if (o.UserHintIsMandatory) c.Advanced = AdvancedSettings{true};
  c.ListenAddress = o.BaseOpt.Listen;
  c.ListenConfig = o.BaseOpt.ListenConfig();
  return c;
}

Result<void> Mieru::Listen(TunnelPtr tunnel) {
  std::lock_guard lock(mu_);
  if (!server_->IsRunning()) {
    if (auto r = server_->Start(); !r) return Errorf("failed to start mieru server: %w", r.error());
  }
  // The loop gets its own reference to the server instead of this, so it does not depend on the
  // listener object staying alive.
  Spawn(acceptLoop(server_, std::move(tunnel), base_->Additions()));
  log::Infoln("Mieru[%s] proxy listening at: %s", Name(), Address());
  return Ok();
}

// A failed Accept ends the loop only when the server is no longer running; a failure while it runs
// costs just that one request. Stopping the server is therefore what ends this task.
awaitable<void> Mieru::acceptLoop(ServerLibraryPtr server, TunnelPtr tunnel, inbound::Additions additions) {
  for (;;) {
    auto a = co_await server->Accept();
    if (!a) {
      if (!server->IsRunning()) co_return;
      continue;
    }
    Spawn(Handle(std::move(a->Conn), tunnel, std::move(a->Request), std::move(a->User), additions));
  }
}

// Closing before Listen, or a second time after the server has stopped, does nothing and succeeds.
Result<void> Mieru::Close() {
  std::lock_guard lock(mu_);
  if (server_->IsRunning()) return server_->Stop();
  return Ok();
}

Result<kinds::InboundListenerPtr> NewMieru(std::shared_ptr<MieruOption> option) {
  auto base = kinds::NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // The base read the same text; its ranges are taken again here in configuration order.
  auto ports = common::utils::NewUnsignedRanges<uint16_t>(option->BaseOpt.Port);
  if (!ports) return ports.error();
  auto config = buildMieruServerConfig(*option, *ports);
  if (!config) return Errorf("failed to build mieru server config: %w", config.error());
  // Created only after the option has passed every check, so a bad entry never calls the factory.
  auto server = NewServer();
  if (auto r = server->Store(std::move(*config)); !r) return Errorf("failed to store mieru server config: %w", r.error());
  return kinds::InboundListenerPtr(std::make_shared<Mieru>(std::move(*base), std::move(option), std::move(server)));
}

// ---- one request ----

namespace {

// Ends the association: the stream ended or broke, so nothing after this can be read.
bool EndsAssociation(const Error& e) {
  return Is(e, ErrEOF) || Is(e, ErrUnexpectedEOF) || Is(e, ErrClosedPipe) || Is(e, lib::ErrFraming) || IsClosed(e);
}

}  // namespace

// The head array lives in the coroutine frame and so stays valid across the write. Its first 3
// bytes are the two reserved bytes and the fragment number of a SOCKS5 UDP header; for an IPv4
// address the header takes 3 + 1 + 4 + 2 = 10 bytes, and only those n bytes are sent ahead of the
// payload.
awaitable<Result<size_t>> packet::WriteBackTo(std::span<const uint8_t> b, NetAddr addr) {
  std::array<uint8_t, 3 + socks5::kMaxAddrLen> head;
  auto n = lib::PutUDPHeader(head, addr);
  if (!n) co_return n.error();
  co_return co_await pc_->WriteParts(std::span(head.data(), *n), b);
}

// Runs at most once in effect: the destructor calls it again after an explicit Drop. The payload
// view is cleared first because it points into the buffer being released.
void packet::Drop() {
  if (std::exchange(dropped_, true)) return;
  payload_ = {};
  buffer_.Release();
}

awaitable<void> Handle(ConnPtr conn, TunnelPtr tunnel, Request request, std::string user,
                       inbound::Additions additions) {
  const bool served = request.Command == socks5::kCmdConnect || request.Command == socks5::kCmdUDPAssociate;
  // BIND and unknown commands are refused rather than answered with a success nothing follows.
  auto reply = co_await conn->Write(served ? std::span(kReplySuccess) : std::span(kReplyNotSupported));
  // A failed write of the reply is treated like a refused command: the stream is closed and the
  // tunnel never sees the request.
  if (!reply || !served) {
    (void)conn->Close();
    co_return;
  }
  if (request.Command == socks5::kCmdConnect) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::MIERU;
    m->DstPort = request.DstAddr.Port;
    if (!request.DstAddr.FQDN.empty()) {
      m->Host = request.DstAddr.FQDN;
    } else if (request.DstAddr.IP.size() == 4 || request.DstAddr.IP.size() == 16) {
      m->DstIP = IP::FromBytes(request.DstAddr.IP).Unmap();
    }
    // Built while conn is still held, as both addresses are read from it before it moves into the
    // tunnel call. The listener's additions are applied after these.
    inbound::Additions own{inbound::WithInUser(user), inbound::WithSrcAddr(conn->RemoteAddr()),
                           inbound::WithInAddr(conn->LocalAddr())};
    inbound::ApplyAdditions(*m, own);
    inbound::ApplyAdditions(*m, additions);
    tunnel->HandleTCPConn(std::move(conn), std::move(m));
    co_return;
  }

  // The additions were passed by value, so the user name is added for this association alone.
  additions.push_back(inbound::WithInUser(user));
  // Shared by the reader and every packet, so a packet still held by the tunnel keeps the stream
  // object alive for its replies after this loop has ended.
  auto framed = std::make_shared<lib::PacketOverStream>(conn);
  auto pc = common::net::packet::NewEnhancePacketConn(framed);
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (EndsAssociation(r.error())) break;
      // Any other read error loses one datagram, not the association.
      continue;
    }
    auto d = socks5::DecodeUDPPacket(r->data.Bytes());
    if (d.err) break;  // the buffer goes back with r
    // The payload is a view into the received buffer, so the buffer moves into the packet with it
    // and is released by Drop.
    auto p = std::make_shared<packet>(framed, std::move(r->addr), std::move(r->data), d.payload);
    auto [up, m] = inbound::NewPacket(d.addr, std::move(p), constant::Type::MIERU, additions);
    tunnel->HandleUDPPacket(std::move(up), std::move(m));
  }
  (void)pc->Close();
}

// Must run before a "mieru" entry can be built through the kinds registry; decoding errors are
// returned unchanged.
void Install() {
  kinds::SetKindConstructor("mieru", [](const structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<MieruOption>(entry);
    if (!option) return option.error();
    return NewMieru(std::move(*option));
  });
}

}  // namespace engine::listener::mieru
