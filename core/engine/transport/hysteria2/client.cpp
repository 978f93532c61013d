/*
 * Keeps one authenticated QUIC connection to a server and carries proxied TCP streams and UDP
 * sessions over it. DialConn and ListenPacket both ask session for the current ClientSession,
 * which is reused while alive and otherwise replaced through connect: build a dialer, dial QUIC,
 * authenticate with an HTTP/3 POST. A TCP connection is one stream; a UDP session is an id whose
 * datagrams ReceiveLoop and Deliver route to the queue its udpConn reads. NewClient must prepare
 * the options first, because connect relies on the defaults it fills in.
 */
#include "core/engine/transport/hysteria2/client.h"

#include <sodium.h>

#include <charconv>
#include <cstring>
#include <random>

#include "core/engine/transport/http3/client.h"
#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/hysteria2/gecko.h"
#include "core/engine/transport/hysteria2/realm/realm.h"
#include "core/engine/transport/hysteria2/salamander.h"
#include "core/engine/transport/tuic/congestion_v2/brutal.h"

namespace engine::transport::hysteria2 {

using namespace std::chrono_literals;
namespace hyudp = hysteria::conns::udp;

Result<hysteria::obfs::ObfuscatorPtr> MakeObfuscator(const std::string& salamanderPassword,
                                                     const std::string& geckoPassword, int geckoMin, int geckoMax) {
  if (!salamanderPassword.empty()) {
    auto s = SalamanderObfuscator::New(std::vector<uint8_t>(salamanderPassword.begin(), salamanderPassword.end()));
    if (!s) return s.error();
    return hysteria::obfs::ObfuscatorPtr(*s);
  }
  if (!geckoPassword.empty()) {
    auto g = GeckoObfuscator::New(std::vector<uint8_t>(geckoPassword.begin(), geckoPassword.end()), geckoMin, geckoMax);
    if (!g) return g.error();
    return hysteria::obfs::ObfuscatorPtr(*g);
  }
  return hysteria::obfs::ObfuscatorPtr();
}

// A uniform draw in whole milliseconds, both ends included: 10 s to 30 s gives 20000 steps, and a
// draw of 0 to 20000 is added to lo. A gap under one millisecond gives 0 steps and so lo itself;
// an empty or reversed range also gives lo.
std::chrono::nanoseconds DrawHopInterval(std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) {
  if (hi <= lo) return lo;
  // The cap keeps steps + 1 within the 32 bits randombytes_uniform takes, which limits the spread
  // to about 24.8 days.
  const int64_t steps = std::min<int64_t>((hi - lo).count() / 1'000'000, INT32_MAX - 1);
  return lo + std::chrono::milliseconds(randombytes_uniform(uint32_t(steps + 1)));
}

// A zero window or timeout counts as unset and gets a default, while other values are kept. The
// datagram size and, on a server, the stream limits are overwritten whatever the caller gave.
quic::Config CompleteQuicConfig(quic::Config c, bool disableUDP, bool server) {
  if (c.initial_stream_receive_window == 0) c.initial_stream_receive_window = kDefaultStreamWindow;
  if (c.max_stream_receive_window == 0) c.max_stream_receive_window = kDefaultStreamWindow;
  if (c.initial_connection_receive_window == 0) c.initial_connection_receive_window = kDefaultConnWindow;
  if (c.max_connection_receive_window == 0) c.max_connection_receive_window = kDefaultConnWindow;
  if (c.max_idle_timeout == 0ns) c.max_idle_timeout = 30s;
  if (c.keep_alive_period == 0ns) c.keep_alive_period = 10s;
  c.max_datagram_frame_size = disableUDP ? 0 : 65535;
  if (server) {
    // 2^60 is the highest stream count QUIC allows, so in practice the count does not hold a
    // client back.
    c.max_incoming_streams = uint64_t(1) << 60;
    c.max_open_incoming_streams = uint64_t(1) << 60;
  }
  return c;
}

namespace {

// The hopping connection's way to sockets and addresses: the caller's packet dialer, the
// server's address already resolved.
class hopDialer final : public hysteria::utils::PacketDialer {
 public:
  explicit hopDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  engine::Context Context() override { return engine::Context(); }
  awaitable<Result<PacketConnPtr>> ListenPacket(NetAddr remote) override {
    // The context is a fresh one, so a socket asked for after connect has cancelled its own
    // context can still be opened.
    auto pc = co_await d_->ListenPacket(engine::Context(), "udp", "", remote.AddrPortValue());
    if (!pc) co_return pc.error();
    co_return PacketConnPtr(*pc);
  }
  awaitable<Result<NetAddr>> RemoteAddr(std::string host) override {
    // No lookup happens here: only a literal address with a port passes.
    auto ap = AddrPort::Parse(host);
    if (!ap) co_return Errorf("hysteria2: %s is not an IP address and port", host);
    co_return NetAddr("udp", *ap);
  }

 private:
  constant::DialerPtr d_;
};

// The packet dialer handed to the dial hook: the caller's, with the obfuscation and, with a
// port list, the hopping connection over it.
class carrierDialer final : public constant::Dialer {
 public:
  carrierDialer(constant::DialerPtr inner, hysteria::obfs::ObfuscatorPtr obfs, std::vector<uint16_t> ports,
                hyudp::ObfsUDPHopClientPacketConn::IntervalFunc interval)
      : inner_(std::move(inner)), obfs_(std::move(obfs)), ports_(std::move(ports)), interval_(std::move(interval)) {}

  awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        AddrPort rAddrPort) override {
    // On this path ctx, network and address are not used: hopDialer opens the sockets with its own
    // arguments, and only the address in rAddrPort comes from the call.
    if (!ports_.empty()) {
      std::string list;
      // Ports 443 and 8443 become "443,8443"; the empty list before the first port is what
      // suppresses a leading comma.
      for (uint16_t p : ports_) list += (list.empty() ? "" : ",") + std::to_string(p);
      auto h = co_await hyudp::ObfsUDPHopClientPacketConn::New(rAddrPort.String(), list, 30s, obfs_,
                                                              std::make_shared<hopDialer>(inner_), interval_);
      if (!h) co_return h.error();
      co_return engine::PacketConnPtr(*h);
    }
    auto pc = co_await inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
    if (!pc) co_return pc.error();
    // obfs_ is copied, not moved, so that a further ListenPacket call still finds it.
    if (obfs_) co_return engine::PacketConnPtr(std::make_shared<hyudp::ObfsUDPConn>(std::move(*pc), obfs_));
    co_return *pc;
  }

 private:
  constant::DialerPtr inner_;
  hysteria::obfs::ObfuscatorPtr obfs_;
  std::vector<uint16_t> ports_;
  hyudp::ObfsUDPHopClientPacketConn::IntervalFunc interval_;
};

// The packet dialer of a dial through a realm: the punched socket, once, obfuscated when
// the options ask.
class punchedDialer final : public constant::Dialer {
 public:
  punchedDialer(constant::DialerPtr inner, PacketConnPtr punched, hysteria::obfs::ObfuscatorPtr obfs)
      : inner_(std::move(inner)), punched_(std::move(punched)), obfs_(std::move(obfs)) {}
  awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  // The arguments are ignored because the socket exists already and the realm has chosen the peer.
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    // The exchange leaves null behind, so a second call gets an error instead of a second
    // connection on the same socket.
    auto pc = std::exchange(punched_, nullptr);
    if (!pc) co_return NewError("hysteria2: the punched socket is taken");
    if (obfs_) co_return engine::PacketConnPtr(std::make_shared<hyudp::ObfsUDPConn>(std::move(pc), obfs_));
    co_return pc;
  }

 private:
  constant::DialerPtr inner_;
  PacketConnPtr punched_;
  hysteria::obfs::ObfuscatorPtr obfs_;
};

const Error errClosed = NewError("hysteria2: client closed");

// Returns the first field whose name matches exactly, case included. A missing field and an empty
// one both give "", so an absent UDP header reads as not enabled.
std::string FieldValue(const std::vector<http3::Field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return "";
}

// One random id, drawn from the full 16-bit range before the split, marks the message. All
// fragments are packed into the same buf, each sent before the next overwrites it. A failure
// returns at once, with the earlier fragments already sent.
Result<void> SendFragments(quic::Connection& c, UDPMessage m, size_t limit, std::span<uint8_t> buf) {
  m.PacketID = uint16_t(randombytes_uniform(65536));
  auto frags = FragUDP(m, limit);
  if (!frags) return frags.error();
  for (const auto& f : *frags) {
    auto n = PackUDP(f, buf);
    if (!n) return n.error();
    if (auto r = c.SendDatagram(buf.first(*n)); !r) return r.error();
  }
  return Ok();
}

}  // namespace

// Splits either up front, when the message exceeds mtu, or after the connection refuses it as too
// large, then using the limit carried in that error. With an mtu of 1197 and a connection limit of
// 1150, a message of 1180 is tried whole, refused, and split to fit 1150. The second attempt's
// error is final.
Result<void> SendUDPMessage(quic::Connection& c, UDPMessage m, size_t mtu, std::span<uint8_t> buf) {
  if (m.Size() > mtu) return SendFragments(c, m, mtu, buf);
  auto n = PackUDP(m, buf);
  if (!n) return n.error();
  auto r = c.SendDatagram(buf.first(*n));
  if (r) return Ok();
  const auto* tooLarge = As<quic::DatagramTooLargeError>(r.error());
  if (!tooLarge) return r.error();
  return SendFragments(c, m, tooLarge->max_payload, buf);
}

// One authenticated connection: its UDP sessions by id, the reassembly of their packets.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  // data points into storage, so the two must travel together. Moving a Message keeps the vector's
  // heap buffer and so the view; a copy's data would still point into the original's bytes.
  struct Message {
    std::vector<uint8_t> storage;
    std::span<const uint8_t> data;
    std::string addr;
  };
  using Queue = Channel<Message>;

  ClientSession(quic::ConnectionPtr conn, PacketConnPtr pc, std::shared_ptr<http3::ClientConn> h3, AuthInfo auth,
                size_t mtu)
      : conn(std::move(conn)), pc(std::move(pc)), h3(std::move(h3)), auth(auth), mtu(mtu) {}
  ~ClientSession() { Close(); }

  // closed_ is set before anything else so that a repeated call, such as ReceiveLoop's when its
  // receive fails, does nothing. Closing the queues makes waiting ReadFrom calls end with
  // ErrNetClosing.
  void Close() {
    if (closed_) return;
    closed_ = true;
    (void)conn->CloseWithError(http3::code::kNoError, "");
    for (auto& [id, q] : sessions) q->Close();
    sessions.clear();
  }
  // Covers both ends of a life: closed here, or the QUIC connection ended by itself.
  bool Alive() const { return !closed_ && !conn->CloseReason(); }

  // The loop holds the connection but only a weak pointer to the session, locked for one delivery
  // at a time. A strong one would keep the session from being destroyed for as long as the
  // connection lasted. When the last owner lets go, the destructor closes the connection, the
  // pending receive fails and the loop ends.
  awaitable<void> ReceiveLoop() {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    auto c = conn;
    for (;;) {
      auto d = co_await c->ReceiveDatagram(Context());
      if (!d) break;
      auto self = weak.lock();
      if (!self) break;
      self->Deliver(std::move(*d));
    }
    if (auto self = weak.lock()) self->Close();
  }

  // Datagrams that do not parse or name an unknown session are dropped silently, as a UDP network
  // would lose them.
  void Deliver(std::vector<uint8_t> datagram) {
    auto m = UnpackUDP(datagram);
    if (!m) return;
    auto it = sessions.find(m->SessionID);
    if (it == sessions.end()) return;
    Message out;
    out.addr = m->Addr;
    if (m->FragCount <= 1) {
      out.data = m->Data;  // a whole message stays in its datagram
      out.storage = std::move(datagram);
    } else {
      // One defragger serves all sessions of the connection; it gives nothing until a message is
      // complete.
      auto whole = defragger.Feed(*m);
      if (!whole) return;
      out.storage = std::move(whole->storage);
      out.data = out.storage;
    }
    (void)it->second->TrySend(std::move(out));  // a full queue drops the message
  }

  quic::ConnectionPtr conn;
  PacketConnPtr pc;
  std::shared_ptr<http3::ClientConn> h3;
  AuthInfo auth;
  size_t mtu;
  // Each queue is shared with its udpConn. An entry goes when that udpConn closes, and all go when
  // the session does.
  std::unordered_map<uint32_t, std::shared_ptr<Queue>> sessions;
  Defragger defragger;
  uint32_t nextSessionID = 1;

 private:
  bool closed_ = false;
};

namespace {

// A proxied TCP connection: the stream after the server's answer, with what the answer's
// read took beyond it.
class tcpConn final : public Conn {
 public:
  tcpConn(quic::StreamPtr s, std::vector<uint8_t> rest, NetAddr local, NetAddr remote)
      : s_(std::move(s)), rest_(std::move(rest)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~tcpConn() override { (void)s_->Close(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Bytes read together with the server's answer come first, or the start of the proxied data
    // would be lost. With 10 left over and a 4-byte b, reads return 4, 4 and 2 before the stream
    // is touched.
    if (off_ < rest_.size()) {
      const size_t n = std::min(b.size(), rest_.size() - off_);
      std::memcpy(b.data(), rest_.data() + off_, n);
      off_ += n;
      // Swapping with an empty vector frees the memory, which clear() would keep; with both sizes
      // zero, later reads go to the stream.
      if (off_ == rest_.size()) std::vector<uint8_t>().swap(rest_), off_ = 0;
      co_return n;
    }
    co_return co_await s_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return s_->Write(b); }
  Result<void> Close() override { return s_->Close(); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(SteadyTime t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return s_->SetWriteDeadline(t); }

 private:
  quic::StreamPtr s_;
  std::vector<uint8_t> rest_;
  size_t off_ = 0;
  NetAddr local_, remote_;
};

// A UDP session: its packets come through the session's queue; sends are datagrams of at
// most the MTU, fragmented beyond it or when the connection's limit is lower.
class udpConn final : public PacketConn {
 public:
  udpConn(std::shared_ptr<ClientSession> s, uint32_t id, std::shared_ptr<ClientSession::Queue> q)
      : s_(std::move(s)), id_(id), q_(std::move(q)), buf_(65535) {}
  ~udpConn() override { (void)Close(); }

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    // A local reference keeps the queue alive while this coroutine waits on it.
    auto q = q_;
    std::optional<ClientSession::Message> m;
    // A default SteadyTime means no deadline. The value is read when a read starts, so a change
    // does not affect one already waiting.
    if (readDeadline_ != SteadyTime()) {
      if (SteadyClock::now() >= readDeadline_) co_return ErrDeadlineExceeded;
      auto [ctx, cancel] = WithDeadline(Context(), readDeadline_);
      m = co_await q->Receive(ctx);
      cancel();
      // An empty result means either an expired deadline or a closed queue; Closed() tells them
      // apart, and the closed case falls through to ErrNetClosing.
      if (!m && !q->Closed()) co_return ErrDeadlineExceeded;
    } else {
      m = co_await q->Receive();
    }
    if (!m) co_return ErrNetClosing;
    // A packet longer than b is cut to fit and its remainder is lost, as with a UDP socket.
    const size_t n = std::min(b.size(), m->data.size());
    std::memcpy(b.data(), m->data.data(), n);
    auto a = NetAddr::Parse("udp", m->addr);
    // A sender address that does not parse yields an empty NetAddr, and the data is still
    // delivered.
    co_return Datagram{n, a ? *a : NetAddr()};
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (closed_) co_return ErrNetClosing;
    auto s = s_;
    UDPMessage m;
    m.SessionID = id_;
    m.Addr = addr.String();
    m.Data = b;
    // buf_ is this session's packing space, reused by every send. A fragmented message still
    // reports b.size(), the payload the caller gave.
    if (auto r = SendUDPMessage(*s->conn, m, s->mtu, buf_); !r) co_return r.error();
    co_return b.size();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    q_->Close();
    auto it = s_->sessions.find(id_);
    // The entry is erased only if it still holds this queue: once the 32-bit id counter wraps, the
    // same id may belong to a newer session.
    if (it != s_->sessions.end() && it->second == q_) s_->sessions.erase(it);
    return Ok();
  }
  NetAddr LocalAddr() const override { return s_->conn->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    readDeadline_ = t;
    return Ok();
  }
  // WriteTo has no point at which it waits, so there is nothing for a deadline to end.
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::shared_ptr<ClientSession> s_;
  uint32_t id_;
  std::shared_ptr<ClientSession::Queue> q_;
  std::vector<uint8_t> buf_;
  SteadyTime readDeadline_{};
  bool closed_ = false;
};

}  // namespace

Result<ClientPtr> NewClient(ClientOptions o) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return NewError("hysteria2: libsodium could not start");
  if (!o.quicDialer) return NewError("hysteria2: no QUIC dialer");
  if (!o.tls) return NewError("hysteria2: no TLS configuration");
  auto obfs = MakeObfuscator(o.salamanderPassword, o.geckoPassword, o.geckoMinPacketSize, o.geckoMaxPacketSize);
  if (!obfs) return obfs.error();
  // The caller's configuration is shared and const, so the changes are made to a copy.
  auto tls = std::make_shared<utls::Config>(*o.tls);
  if (tls->next_protos.empty()) tls->next_protos = {"h3"};
  // QUIC requires TLS 1.3, which is 0x0304, so a lower minimum is raised.
  if (tls->min_version < 0x0304) tls->min_version = 0x0304;
  o.tls = std::move(tls);
  if (o.udpMTU == 0) o.udpMTU = kDefaultUDPMTU;
  o.quic = CompleteQuicConfig(o.quic, o.disableUDP, false);
  // Replaces any handshake timeout already in o.quic; connect derives its overall limit from this
  // value.
  o.quic.handshake_idle_timeout = o.handshakeTimeout.count() > 0 ? std::chrono::nanoseconds(o.handshakeTimeout) : 10s;
  // Guarantees an upper bound no lower than the lower one, also for a caller's own drawInterval.
  if (o.hopIntervalMax < o.hopInterval) o.hopIntervalMax = o.hopInterval;
  return std::make_shared<Client>(Client::Private{}, std::move(o), std::move(*obfs));
}

Client::Client(Private, ClientOptions o, hysteria::obfs::ObfuscatorPtr obfs) : o_(std::move(o)), obfs_(std::move(obfs)) {}

Client::~Client() {
  if (current_) current_->Close();
}

quic::ConnectionPtr Client::Connection() const { return current_ ? current_->conn : nullptr; }

std::optional<AuthInfo> Client::Auth() const {
  if (!current_) return std::nullopt;
  return current_->auth;
}

// The limit is twice the handshake timeout and spans the dial and the authentication: the default
// 10 s gives 20 s. The caller's context is not used. Each way out of this function has to call
// cancel, which is why the early returns repeat it.
awaitable<Result<std::shared_ptr<ClientSession>>> Client::connect(Context) {
  // The connection outlives the request that opened it: the handshake alone is bounded.
  auto [dctx, cancel] = WithTimeout(Context(), o_.quic.handshake_idle_timeout * 2);
  std::string serverAddr = o_.serverAddr;
  constant::DialerPtr dialer;
  if (o_.realm) {
    // The server's address comes from the rendezvous, on a socket punched towards it.
    auto [rctx, rcancel] = WithTimeout(Context(), std::chrono::seconds(30));
    auto stun = co_await realm::ResolveSTUN(rctx, *o_.realm);
    if (!stun) {
      rcancel();
      cancel();
      co_return Wrap(stun.error(), "hysteria2: realm %s", o_.realm->realmID);
    }
    auto raw = co_await o_.packetDialer->ListenPacket(rctx, "udp", "", stun->front());
    if (!raw) {
      rcancel();
      cancel();
      co_return raw.error();
    }
    auto met = co_await realm::DialRealm(rctx, *o_.realm, *raw, *stun);
    // The rendezvous has its own context, released here for success and failure alike.
    rcancel();
    if (!met) {
      cancel();
      co_return Wrap(met.error(), "hysteria2: realm %s", o_.realm->realmID);
    }
    serverAddr = met->server.String();
    dialer = std::make_shared<punchedDialer>(o_.packetDialer, met->conn, obfs_);
  } else {
    const auto lo = o_.hopInterval, hi = o_.hopIntervalMax;
    // The function captures copies instead of the Client, so the carrier can go on calling it
    // whatever happens to the Client.
    hyudp::ObfsUDPHopClientPacketConn::IntervalFunc interval = [lo, hi, draw = o_.drawInterval] {
      return draw ? draw(lo, hi) : DrawHopInterval(lo, hi);
    };
    dialer = std::make_shared<carrierDialer>(o_.packetDialer, obfs_, o_.serverPorts, std::move(interval));
  }
  auto dialed = co_await o_.quicDialer(dctx, serverAddr, dialer, o_.tls, o_.quic, false);
  if (!dialed) {
    cancel();
    co_return dialed.error();
  }
  auto [pc, conn] = std::move(*dialed);
  // From here on the connection is open, so an error has to close it as well as release the
  // context; fail does both and hands the error back.
  auto fail = [&](Error e) -> Error {
    (void)conn->CloseWithError(http3::code::kNoError, "");
    cancel();
    return e;
  };
  auto h3 = co_await http3::ClientConn::New(conn);
  if (!h3) co_return fail(h3.error());
  http3::Request req;
  req.method = "POST";
  req.authority = kAuthAuthority;
  req.path = kAuthPath;
  req.headers.push_back({kHeaderAuth, o_.password});
  // Each side states the rate it can receive: ours goes out here, and the server's comes back
  // under the same header for NegotiatedRate.
  req.headers.push_back({kHeaderCCRX, std::to_string(o_.recvBPS)});
  req.headers.push_back({kHeaderPadding, RandomPaddingText(256, 2047)});
  auto rs = co_await (*h3)->Open(dctx, std::move(req));
  if (!rs) co_return fail(rs.error());
  if (auto w = co_await (*rs)->WaitHeaders(dctx); !w) co_return fail(w.error());
  const int status = (*rs)->Status();
  if (status != kStatusAuthOK) co_return fail(Errorf("hysteria2: authentication failed, status code: %d", status));
  AuthInfo auth;
  auth.udpEnabled = FieldValue((*rs)->Headers(), kHeaderUDP) == "true";
  auth.brutalBPS = NegotiatedRate(o_.sendBPS, FieldValue((*rs)->Headers(), kHeaderCCRX));
  (void)co_await (*rs)->ReadBody(dctx, 64 * 1024);
  cancel();
  // A negotiated rate takes precedence over the setBBR hook. With neither, the connection keeps
  // the controller it was dialled with.
  if (auth.brutalBPS) {
    conn->ReplaceCongestionController(tuic::congestion_v2::NewBrutalSender(*auth.brutalBPS));
  } else if (o_.setBBR) {
    o_.setBBR(*conn);
  }
  auto s = std::make_shared<ClientSession>(conn, pc, *h3, auth, o_.udpMTU);
  // With UDP disabled no loop is needed, because ListenPacket refuses before a queue could be
  // registered.
  if (!o_.disableUDP) Spawn(s->ReceiveLoop());
  co_return s;
}

// The lock is held through connect, so callers arriving together wait and then share one new
// connection instead of each dialling their own. self keeps the Client alive across the waits.
awaitable<Result<std::shared_ptr<ClientSession>>> Client::session(Context ctx) {
  auto self = shared_from_this();
  auto guard = co_await connectMu_.Lock();
  if (closed_) co_return *closed_;
  if (current_ && current_->Alive()) co_return current_;
  // Closing the dead session also closes its queues, so readers of old UDP sessions do not wait
  // for ever.
  if (current_) std::exchange(current_, nullptr)->Close();
  auto s = co_await connect(ctx);
  if (!s) co_return s.error();
  // CloseWithError does not take the lock, so it may have run while connect was waiting; without
  // this second check a closed Client would keep a live connection.
  if (closed_) {
    (*s)->Close();
    co_return *closed_;
  }
  current_ = *s;
  co_return *s;
}

awaitable<Result<ConnPtr>> Client::DialConn(Context ctx, std::string addr) {
  auto self = shared_from_this();
  auto s = co_await session(ctx);
  if (!s) co_return s.error();
  auto st = co_await (*s)->conn->OpenStreamSync(ctx);
  if (!st) {
    // A stream limit or a timeout does not show that the connection is dead, and replacing it
    // would cut off every other stream and session on it.
    if (Is(st.error(), quic::ErrStreamLimit) || st.error().Kind() == ErrorKind::kTimeout) co_return st.error();
    // The connection is gone: one new one.
    (*s)->Close();
    // After the Close above the old session is no longer Alive, so this call returns a different
    // one: freshly dialled, or already put in place by another caller. A second failure is
    // returned without another try.
    s = co_await session(ctx);
    if (!s) co_return s.error();
    st = co_await (*s)->conn->OpenStreamSync(ctx);
    if (!st) co_return st.error();
  }
  auto stream = *st;
  std::vector<uint8_t> head;
  const auto padding = RandomPadding(64, 511);
  // A failure here comes before anything is written, so the stream is simply reset.
  if (auto r = AppendTCPRequest(head, addr, padding); !r) {
    stream->Reset(0);
    co_return r.error();
  }
  if (auto w = co_await stream->Write(head); !w) {
    (void)stream->Close();
    co_return w.error();
  }
  TCPResponseReader reader;
  std::vector<uint8_t> buf(4096);
  // The answer may arrive in pieces, so reads are fed to the reader until it reports a complete
  // one.
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) {
      (void)stream->Close();
      co_return n.error();
    }
    auto done = reader.Feed(std::span<const uint8_t>(buf.data(), *n));
    if (!done) {
      stream->CancelRead(0);
      stream->Reset(0);
      co_return done.error();
    }
    if (*done) {
      if (!reader.Response().ok) {
        (void)stream->Close();
        co_return Errorf("hysteria2: connection rejected: %s", reader.Response().message);
      }
      // Consumed() is used as an offset into this last read: with 100 bytes read and 12 consumed,
      // the other 88 are already proxied data and go to tcpConn.
      std::vector<uint8_t> rest(buf.begin() + reader.Consumed(), buf.begin() + *n);
      co_return ConnPtr(std::make_shared<tcpConn>(stream, std::move(rest), (*s)->conn->LocalAddr(),
                                                  (*s)->conn->RemoteAddr()));
    }
  }
}

awaitable<Result<PacketConnPtr>> Client::ListenPacket(Context ctx) {
  auto self = shared_from_this();
  // Checked before session so that a refusal the options already decide does not open a
  // connection.
  if (o_.disableUDP) co_return NewError("hysteria2: UDP disabled");
  auto s = co_await session(ctx);
  if (!s) co_return s.error();
  if (!(*s)->auth.udpEnabled) co_return NewError("hysteria2: UDP not enabled");
  // Ids count up from 1 for each connection, so a new connection starts over with an empty map.
  const uint32_t id = (*s)->nextSessionID++;
  // The queue is bounded, and it is registered before the udpConn is returned, so a reply to the
  // very first packet finds its session.
  auto q = std::make_shared<ClientSession::Queue>(kSessionQueueSize);
  (*s)->sessions[id] = q;
  co_return PacketConnPtr(std::make_shared<udpConn>(*s, id, q));
}

// The first error is kept, and every later session call returns it, so a closed Client cannot
// reconnect. current_ is emptied before the session's Close runs.
Result<void> Client::CloseWithError(const Error& err) {
  if (!closed_) closed_ = err;
  if (current_) std::exchange(current_, nullptr)->Close();
  return Ok();
}

}  // namespace engine::transport::hysteria2
