/*
 * Serves Trojan clients. A connection is matched to a user by its key, then its command and target
 * are read, and it becomes a TCP stream for the handler, a UDP association for the tunnel, or a
 * multiplex session whose streams go through the same command reading again. Prepare checks the
 * configuration and fills the user table, cipher and handler before New opens the listener, so
 * connections find them complete.
 */
#include "core/engine/listener/trojan/trojan.h"

#include <openssl/crypto.h>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/transport/mux/smux.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::trojan {

namespace socks5 = transport::socks5;
namespace ttrojan = transport::trojan;

namespace {

// One UDP association: the packet connection and the lock that keeps answers from the
// tunnel's flows one frame at a time on the stream.
struct Association {
  ttrojan::PacketConnPtr pc;
  AsyncMutex writeMu;
};

// One datagram of an association, as the tunnel takes it.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // The payload is a view into a buffer that put gives back, so it may be read only until Drop.
  packet(std::shared_ptr<Association> a, NetAddr rAddr, std::span<const uint8_t> payload, std::function<void()> put)
      : a_(std::move(a)), rAddr_(std::move(rAddr)), payload_(payload), put_(std::move(put)) {}
  // Returns the buffer even when the tunnel never called Drop.
  ~packet() override { Drop(); }

  std::span<const uint8_t> Data() const override { return payload_; }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (!addr) co_return NewError("address is invalid");
    // A copy of its own keeps the association alive while the coroutine waits, and after the first
    // wait nothing here depends on the packet object.
    auto a = a_;
    auto lock = co_await a->writeMu.Lock();
    co_return co_await a->pc->WriteTo(b, std::move(addr));
  }
  NetAddr LocalAddr() const override { return rAddr_; }
  void Drop() override {
    // The callback is taken out before it runs, so Drop followed by the destructor returns the
    // buffer once.
    if (auto put = std::exchange(put_, nullptr)) put();
    payload_ = {};
  }
  NetAddr InAddr() const override { return a_->pc->LocalAddr(); }

 private:
  std::shared_ptr<Association> a_;
  NetAddr rAddr_;
  std::span<const uint8_t> payload_;
  std::function<void()> put_;
};

}  // namespace

// The handler, user table and cipher are not set here; Prepare fills them in, and HandleConn
// relies on the handler being there.
Listener::Listener(TunnelPtr tunnel, inbound::Additions additions, config::TrojanServer config)
    : frame::Server(std::move(tunnel), std::move(additions), std::string()), config_(std::move(config)) {}

// Gives the user name for a key, or null for an unknown key or a wrong length. The pointer leads
// into the table, so it is valid only as long as the table is unchanged.
const std::string* Listener::UserOf(std::span<const uint8_t> key) const {
  if (key.size() != ttrojan::kKeyLength) return nullptr;
  auto it = keys_.find(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  if (it == keys_.end()) return nullptr;
  // The table found it by hash; the bytes are confirmed without an early exit.
  if (CRYPTO_memcmp(it->first.data(), key.data(), key.size()) != 0) return nullptr;
  return &it->second;
}

// Handles the part that occurs once per connection: the key and the line end after it. A failed
// read or an unknown key closes the connection without an answer.
awaitable<void> Listener::HandleConn(ConnPtr conn, inbound::Additions additions) {
  // The cipher wraps the whole stream, so it must be in place before the first Trojan byte is
  // read.
  if (pickCipher_) conn = pickCipher_->StreamConn(conn);
  // Everything read before the hand-over is bounded like a request head.
  inbound::HeadGuard guard(conn);
  std::array<uint8_t, ttrojan::kKeyLength> key{};
  if (!co_await ReadFull(*conn, key)) {
    (void)conn->Close();
    co_return;
  }
  const std::string* user = UserOf(key);
  if (!user) {
    (void)conn->Close();
    co_return;
  }
  // From here the user name travels with the connection, and also with the streams and datagrams
  // that come out of it.
  additions.push_back(inbound::WithInUser(*user));
  std::array<uint8_t, 2> crlf{};
  if (!co_await ReadFull(*conn, crlf)) {
    (void)conn->Close();
    co_return;
  }
  // The next step sets up its own guard on the same connection, so this one ends first.
  guard.Stop();
  co_await handleConn(false, std::move(conn), std::move(additions));
}

// Reads command and target, then dispatches. A stream inside a session has no key and no line end
// after the address: for an IPv4 target that is 1 command byte and 7 address bytes, 8 in all,
// against 10 on a direct connection.
awaitable<void> Listener::handleConn(bool isMux, ConnPtr conn, inbound::Additions additions) {
  inbound::HeadGuard guard(conn);
  std::array<uint8_t, 1> command{};
  if (!co_await ReadFull(*conn, command) || (command[0] != ttrojan::kCommandTCP &&
                                             command[0] != ttrojan::kCommandUDP && command[0] != ttrojan::kCommandMux)) {
    (void)conn->Close();
    co_return;
  }
  // The address is read for UDP and multiplex too, although only TCP uses it, because its bytes
  // stand before the payload.
  auto target = co_await socks5::ReadAddr0(*conn);
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  if (!isMux) {
    std::array<uint8_t, 2> crlf{};
    if (!co_await ReadFull(*conn, crlf)) {
      (void)conn->Close();
      co_return;
    }
  }
  // The limit is meant for the request head; left running, it would also apply to the relayed
  // traffic.
  guard.Stop();
  switch (command[0]) {
    case ttrojan::kCommandTCP:
      // The tunnel owns the stream from here on.
      co_await handler_->HandleSocket(std::move(*target), std::move(conn), std::move(additions));
      // The pointer was moved away above, so this path must not reach the Close at the end.
      co_return;
    case ttrojan::kCommandUDP:
      co_await serveUDP(conn, std::move(additions));
      break;
    // Only the multiplex command gets here, as other values were turned away above.
    default:
      // No session inside a session.
      if (!isMux) co_await serveMux(conn, std::move(additions));
      break;
  }
  (void)conn->Close();
}

// Turns the frames on the stream into datagrams for the tunnel until a read fails. Answers come
// back through the packets' WriteBackTo and share the association's lock.
awaitable<void> Listener::serveUDP(ConnPtr conn, inbound::Additions additions) {
  auto a = std::make_shared<Association>();
  a->pc = ttrojan::NewPacketConn(conn);
  a->pc->SetHostTargets(true);
  // Each association is a source of its own, apart from the client's other streams; the
  // metadata's source is still the client's address.
  NetAddr rAddr =
      NetAddr::Host("Trojan", common::utils::NewUUIDV4().String(), 0).WithRaw(conn->RemoteAddr());
  auto tunnel = Tunnel();
  for (;;) {
    auto p = co_await a->pc->WaitReadFrom();
    if (!p) break;
    auto target = socks5::ParseAddrToSocksAddr(p->addr);
    // The packet takes over the release of the buffer. It has to be created before the next
    // statement, whose variable named packet hides the class.
    auto pk = std::make_shared<packet>(a, rAddr, p->data, std::move(p->release));
    auto [packet, metadata] = inbound::NewPacket(socks5::AddrView(target), std::move(pk), constant::Type::TROJAN,
                                                 handler_->Config().Additions);
    // The listener's additions were applied when the packet was made; those of this connection,
    // with the user name, follow.
    inbound::ApplyAdditions(*metadata, additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
}

// Accepts streams until the session ends and runs each in a coroutine of its own, so a slow stream
// doesn't hold up the next.
awaitable<void> Listener::serveMux(ConnPtr conn, inbound::Additions additions) {
  transport::mux::SessionOptions opts;
  opts.client = false;
  opts.keep_alive = false;
  opts.max_streams = kMaxMuxStreams;
  auto session = transport::mux::NewSmuxSession(conn, opts);
  // Streams can outlast this function, so each holds a reference to the listener.
  auto self = std::static_pointer_cast<Listener>(shared_from_this());
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    // The values are parameters and not captures, because the lambda object is gone while the
    // coroutine still runs. The additions are copied, as the next stream needs them again.
    Spawn([](std::shared_ptr<Listener> self, ConnPtr s, inbound::Additions additions) -> awaitable<void> {
      co_await self->handleConn(true, std::move(s), std::move(additions));
    }(self, std::move(*stream), additions));
  }
  session->Close();
}

// Builds a complete listener without opening a socket; any bad setting returns an error before the
// listener object exists.
Result<std::shared_ptr<Listener>> Prepare(TunnelPtr tunnel, inbound::Additions additions, config::TrojanServer config) {
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-TROJAN");
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::TROJAN;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(config.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();

  // Key of every password; a later user with the same password names it.
  std::unordered_map<std::string, std::string> keys;
  for (const auto& u : config.Users) {
    // Anyone can compute the key of the empty password: such a user would let every client in.
    if (u.Password.empty()) return Errorf("trojan user %q has an empty password", u.Username);
    // The table holds the key in the form the client sends it, so a connection needs a lookup and
    // no hashing of passwords.
    auto k = ttrojan::Key(u.Password);
    keys[std::string(reinterpret_cast<const char*>(k.data()), k.size())] = u.Username;
  }
  transport::shadowsocks::core::CipherPtr cipher;
  if (config.TrojanSSOption.Enabled) {
    if (config.TrojanSSOption.Password.empty()) return NewError("empty password");
    // The default is written into the configuration itself, so the listener's copy and the
    // recorded text show the method in use.
    if (config.TrojanSSOption.Method.empty()) config.TrojanSSOption.Method = "AES-128-GCM";
    auto c = transport::shadowsocks::core::PickCipher(config.TrojanSSOption.Method, {}, config.TrojanSSOption.Password);
    if (!c) return c.error();
    cipher = *c;
  }

  auto l = std::make_shared<Listener>(tunnel, additions, config);
  l->SetConfigText(config::RecordString(config));
  l->keys_ = std::move(keys);
  l->pickCipher_ = std::move(cipher);
  l->handler_ = std::move(*handler);
  return l;
}

// Prepares the listener and then opens it; if opening fails, the error is returned and the
// listener is dropped.
Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::TrojanServer config) {
  auto prepared = Prepare(std::move(tunnel), std::move(additions), std::move(config));
  if (!prepared) return prepared.error();
  auto l = *prepared;
  const bool ss = l->config_.TrojanSSOption.Enabled, insecure = l->config_.AllowInsecure;
  // Allows the start when the Shadowsocks layer or the insecure option is on. Open decides when to
  // ask: a server with a certificate starts with neither of them. The two flags are copied, so the
  // check holds no reference to the listener.
  auto check = [ss, insecure]() -> Result<void> {
    if (ss || insecure) return Ok();
    return NewError(std::string(kUnprotected));
  };
  if (auto r = l->Open(lc, frame::SettingsOf(l->config_), check); !r) return r.error();
  return std::shared_ptr<config::MultiAddrListener>(l);
}

// Registers the constructor for entries of the kind "trojan"; it has to run before such an entry
// is built. Decoding errors go back to the caller, and New is handed on as the function that
// starts the server.
void Install() {
  kinds::SetKindConstructor("trojan", [](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<kinds::TrojanOption>(entry);
    if (!option) return option.error();
    return kinds::NewTrojan(std::move(*option), New);
  });
}

}  // namespace engine::listener::trojan
