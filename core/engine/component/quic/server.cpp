// The server transport: one read loop per socket, routing by connection ID, new connections
// for first Initials, Version Negotiation, and the accept queue.

#include "core/engine/component/quic/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/frames.h"
#include "core/engine/component/quic/protection.h"
#include "core/engine/component/quic/versions.h"
#include "core/engine/component/tls/utls/server.h"

namespace engine::component::quic {

const Error ErrServerClosed = NewError("quic: server closed");

namespace {

using common::net::deadline::Event;
using common::net::deadline::PipeDeadline;
using common::net::deadline::WaitAny;
using namespace std::chrono_literals;

constexpr size_t kRouteQueue = 256;  // datagrams waiting for one connection's receive loop
constexpr size_t kMinClientDCID = 8;
constexpr size_t kReadBuffer = 65536;
// A stateless reset is shorter than what drew it, and at most this long.
constexpr size_t kMaxResetLen = 64;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Key(std::span<const uint8_t> id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

class Transport;

// The packet connection of one server connection: what the transport routed to it waits in
// a queue for its receive loop; writes go out on the shared socket. Closing it takes its IDs
// out of the routing table.
class RoutedConn final : public PacketConn, public SharedUDPSender {
 public:
  RoutedConn(std::weak_ptr<Transport> t, PacketConnPtr sock) : t_(std::move(t)), sock_(std::move(sock)) {}
  UDPConn* SendSocket() const override { return dynamic_cast<UDPConn*>(sock_.get()); }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override { return sock_->WriteTo(b, addr); }
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return sock_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    rd_.Set(t);
    ev_.Notify();
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override { return sock_->SetWriteDeadline(t); }

  // From the transport: a datagram for this connection (dropped when the queue is full).
  bool Push(std::span<const uint8_t> d, const NetAddr& from);
  // The socket ended: reads fail with err.
  void End(Error err) {
    if (!end_err_) end_err_ = std::move(err);
    ev_.Notify();
  }
  std::vector<std::string> ids;  // the routing keys that name this connection
  bool half_open = true;

 private:
  std::weak_ptr<Transport> t_;
  PacketConnPtr sock_;
  std::deque<std::pair<std::vector<uint8_t>, NetAddr>> q_;
  std::vector<std::vector<uint8_t>> pool_;
  Event ev_;
  PipeDeadline rd_;
  bool closed_ = false;
  Error end_err_;
};

class Transport final : public Listener, public std::enable_shared_from_this<Transport> {
 public:
  Transport(PacketConnPtr pc, std::shared_ptr<const tls::utls::ServerConfig> tls, ListenerConfig cfg)
      : pc_(std::move(pc)), tls_(std::move(tls)), cfg_(std::move(cfg)), tokens_(cfg_.max_used_tokens) {
    reset_key_ = cfg_.stateless_reset_key;
    if (reset_key_.empty()) {
      reset_key_.resize(32);
      RAND_bytes(reset_key_.data(), int(reset_key_.size()));
    }
    versions_ = OfferedVersions(cfg_.conn.versions);
    versions_.erase(std::remove_if(versions_.begin(), versions_.end(), [](uint32_t v) { return !VersionSupported(v); }),
                    versions_.end());
    if (versions_.empty()) versions_ = {kVersion1};
    cid_len_ = cfg_.conn.connection_id_length == 0 ? 8 : std::min<size_t>(cfg_.conn.connection_id_length, 20);
    if (cfg_.conn.handshake_idle_timeout.count() <= 0 || cfg_.conn.handshake_idle_timeout > 10s) {
      cfg_.conn.handshake_idle_timeout = 10s;
    }
    auto [ctx, cancel] = WithCancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    buf_.resize(kReadBuffer);
  }
  ~Transport() override {
    cancel_();
    OPENSSL_cleanse(reset_key_.data(), reset_key_.size());
  }

  void Start() {
    Spawn([](std::shared_ptr<Transport> t) -> awaitable<void> { co_await t->ReadLoop(); }(shared_from_this()));
  }
  awaitable<Result<ConnectionPtr>> Accept(Context ctx) override;
  Result<void> Close() override;
  NetAddr Addr() const override { return pc_->LocalAddr(); }
  Stats GetStats() const override {
    Stats s = stats_;
    s.connections = conns_;
    s.half_open = half_open_;
    return s;
  }
  void Remove(RoutedConn& rc);
  std::optional<IssuedID> IssueID(const std::shared_ptr<RoutedConn>& rc);
  void RetireID(RoutedConn& rc, const ConnectionID& id);

 private:
  awaitable<void> ReadLoop();
  void HandleDatagram(std::span<const uint8_t> d, const NetAddr& from);
  void NewConnection(std::span<const uint8_t> d, const NetAddr& from, const DatagramEntry& inv);
  void SendVersionNegotiation(const DatagramEntry& inv, const NetAddr& to);
  void SendRetry(const DatagramEntry& inv, const NetAddr& to);
  void SendInvalidToken(const DatagramEntry& inv, const NetAddr& to);
  void MaybeReset(size_t trigger, std::span<const uint8_t> dcid, const NetAddr& to);
  void Send(std::vector<uint8_t> b, const NetAddr& to);
  awaitable<void> Handshake(std::shared_ptr<RoutedConn> rc, NetAddr from, ServerSide side);

  PacketConnPtr pc_;
  std::shared_ptr<const tls::utls::ServerConfig> tls_;
  ListenerConfig cfg_;
  std::vector<uint32_t> versions_;
  size_t cid_len_ = 8;
  Context ctx_;
  CancelFunc cancel_;
  std::vector<uint8_t> buf_;
  std::unordered_map<std::string, std::shared_ptr<RoutedConn>> routes_;
  size_t conns_ = 0, half_open_ = 0;
  std::deque<ConnectionPtr> backlog_;
  Event accept_event_;
  bool closed_ = false;
  Error sock_err_;
  Stats stats_;
  ServerTokens tokens_;
  std::vector<uint8_t> reset_key_;
  MonoTime reset_window_ = 0;
  size_t resets_in_window_ = 0;
};

awaitable<Result<Datagram>> RoutedConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    if (closed_) co_return ErrNetClosing;
    if (!q_.empty()) {
      auto& [d, from] = q_.front();
      const size_t n = std::min(b.size(), d.size());
      std::copy_n(d.begin(), n, b.begin());
      Datagram out{n, std::move(from)};
      pool_.push_back(std::move(d));
      q_.pop_front();
      co_return out;
    }
    if (end_err_) co_return end_err_;
    auto sig = rd_.Wait();
    if (sig->Fired()) co_return ErrDeadlineExceeded;
    co_await WaitAny(&ev_, sig.get());
  }
}

bool RoutedConn::Push(std::span<const uint8_t> d, const NetAddr& from) {
  if (closed_ || q_.size() >= kRouteQueue) return false;
  std::vector<uint8_t> v;
  if (!pool_.empty()) {
    v = std::move(pool_.back());
    pool_.pop_back();
  }
  v.assign(d.begin(), d.end());
  q_.emplace_back(std::move(v), from);
  ev_.Notify();
  return true;
}

Result<void> RoutedConn::Close() {
  if (closed_) return Ok();
  closed_ = true;
  q_.clear();
  pool_.clear();
  ev_.Notify();
  if (auto t = t_.lock()) t->Remove(*this);
  return Ok();
}

std::optional<IssuedID> Transport::IssueID(const std::shared_ptr<RoutedConn>& rc) {
  std::array<uint8_t, 20> b{};
  do {
    RAND_bytes(b.data(), int(cid_len_));
  } while (routes_.count(Key(std::span<const uint8_t>(b.data(), cid_len_))));
  IssuedID out;
  out.id = ConnectionID(std::span<const uint8_t>(b.data(), cid_len_));
  out.reset_token = StatelessResetToken(reset_key_, out.id.Span());
  const std::string k = Key(out.id.Span());
  routes_[k] = rc;
  rc->ids.push_back(k);
  return out;
}

void Transport::RetireID(RoutedConn& rc, const ConnectionID& id) {
  const std::string k = Key(id.Span());
  auto it = routes_.find(k);
  if (it != routes_.end() && it->second.get() == &rc) routes_.erase(it);
  rc.ids.erase(std::remove(rc.ids.begin(), rc.ids.end(), k), rc.ids.end());
}

void Transport::Remove(RoutedConn& rc) {
  for (const auto& k : rc.ids) {
    auto it = routes_.find(k);
    if (it != routes_.end() && it->second.get() == &rc) routes_.erase(it);
  }
  rc.ids.clear();
  if (conns_) conns_--;
  if (rc.half_open && half_open_) half_open_--;
  rc.half_open = false;
}

awaitable<void> Transport::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto r = co_await pc_->ReadFrom(buf_);
    if (!r) {
      if (IsTimeout(r.error())) continue;
      sock_err_ = Wrap(r.error(), "quic: read");
      break;
    }
    stats_.datagrams++;
    HandleDatagram(std::span<const uint8_t>(buf_.data(), r->n), r->addr);
  }
  // The socket is gone: every connection ends at once.
  closed_ = true;
  cancel_();
  auto routes = std::move(routes_);
  routes_.clear();
  for (auto& [k, rc] : routes) rc->End(sock_err_);
  accept_event_.Notify();
}

void Transport::HandleDatagram(std::span<const uint8_t> d, const NetAddr& from) {
  const DatagramEntry e = ReadDatagramEntry(d, cid_len_, versions_);
  if (e.kind == DatagramEntry::kDrop) {
    stats_.dropped++;
    return;
  }
  if (auto it = routes_.find(Key(e.dcid)); it != routes_.end()) {
    if (!it->second->Push(d, from)) stats_.dropped++;
    return;
  }
  if (e.kind == DatagramEntry::kShort) {
    MaybeReset(d.size(), e.dcid, from);
    return;
  }
  switch (e.unrouted) {
    case DatagramEntry::kVersionNegotiation: SendVersionNegotiation(e, from); break;
    case DatagramEntry::kNewConnection: NewConnection(d, from, e); break;
    default: stats_.dropped++; break;
  }
}

void Transport::SendVersionNegotiation(const DatagramEntry& inv, const NetAddr& to) {
  std::vector<uint8_t> p;
  uint8_t first = 0;
  RAND_bytes(&first, 1);
  p.push_back(uint8_t(0x80 | (first & 0x7f)));
  p.insert(p.end(), {0, 0, 0, 0});
  p.push_back(uint8_t(inv.scid.size()));
  p.insert(p.end(), inv.scid.begin(), inv.scid.end());
  p.push_back(uint8_t(inv.dcid.size()));
  p.insert(p.end(), inv.dcid.begin(), inv.dcid.end());
  for (uint32_t v : versions_) p.insert(p.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  stats_.version_negotiations++;
  Send(std::move(p), to);
}

void Transport::Send(std::vector<uint8_t> b, const NetAddr& to) {
  Spawn([](PacketConnPtr pc, std::vector<uint8_t> b, NetAddr to) -> awaitable<void> {
    (void)co_await pc->WriteTo(b, to);
  }(pc_, std::move(b), to));
}

namespace {
void PutLongHeader(std::vector<uint8_t>& p, PacketType type, uint32_t version, std::span<const uint8_t> dcid,
                   std::span<const uint8_t> scid, uint8_t low_bits) {
  p.push_back(uint8_t(0xc0 | LongHeaderTypeBits(type, version) << 4 | (low_bits & 0x0f)));
  p.insert(p.end(), {uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)});
  p.push_back(uint8_t(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(uint8_t(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
}
}  // namespace

void Transport::SendRetry(const DatagramEntry& inv, const NetAddr& to) {
  std::array<uint8_t, 20> b{};
  RAND_bytes(b.data(), int(cid_len_));
  const ConnectionID rscid(std::span<const uint8_t>(b.data(), cid_len_));
  const auto token = tokens_.SealRetry(to.AddrPortValue(), ConnectionID(inv.dcid), rscid, WallMs());
  if (token.empty()) return;
  uint8_t low = 0;
  RAND_bytes(&low, 1);
  std::vector<uint8_t> p;
  PutLongHeader(p, PacketType::kRetry, inv.version, inv.scid, rscid.Span(), low);
  p.insert(p.end(), token.begin(), token.end());
  const auto tag = RetryIntegrityTag(inv.dcid, p, inv.version);
  p.insert(p.end(), tag.begin(), tag.end());
  stats_.retries++;
  Send(std::move(p), to);
}

void Transport::SendInvalidToken(const DatagramEntry& inv, const NetAddr& to) {
  // A close in an Initial of the client's keys, made without a connection.
  DirectionKeys tx;
  auto s0 = DeriveInitialSecrets(inv.dcid, inv.version);
  const bool keyed = tx.Set(tls::utls::TLS_AES_128_GCM_SHA256, s0.server, true, inv.version).has_value();
  OPENSSL_cleanse(s0.client.data(), s0.client.size());
  OPENSSL_cleanse(s0.server.data(), s0.server.size());
  if (!keyed) return;
  std::vector<uint8_t> p;
  PutLongHeader(p, PacketType::kInitial, inv.version, inv.scid, inv.dcid, 0);  // packet number of 1 byte
  p.push_back(0);                                                            // no token
  const size_t len_at = p.size();
  p.insert(p.end(), {0, 0, 0});  // the length, then packet number 0
  const size_t hdr = p.size();
  constexpr size_t kPayload = 20;  // room for the header-protection sample
  p.resize(hdr + kPayload + kAEADTagLen, 0);
  FrameWriter w(p.data() + hdr, kPayload);
  if (!w.ConnectionClose(false, code::kInvalidToken, 0, "")) return;
  PutVarintN(p.data() + len_at, 1 + kPayload + kAEADTagLen, 2);
  if (!tx.aead.Seal(0, std::span<const uint8_t>(p.data(), hdr), p.data() + hdr, kPayload) ||
      !ApplyHeaderProtection(tx.hp, p, hdr - 1, 1)) {
    return;
  }
  stats_.invalid_tokens++;
  Send(std::move(p), to);
}

void Transport::MaybeReset(size_t trigger, std::span<const uint8_t> dcid, const NetAddr& to) {
  // None for a datagram as short as a reset can be: two ends that both reset would ping-pong.
  if (trigger <= 21) {
    stats_.dropped++;
    return;
  }
  const MonoTime now = MonoNow();
  if (now - reset_window_ >= MonoTime(1'000'000'000)) {
    reset_window_ = now;
    resets_in_window_ = 0;
  }
  if (resets_in_window_ >= cfg_.max_resets_per_second) {
    stats_.dropped++;
    return;
  }
  resets_in_window_++;
  std::vector<uint8_t> p(std::min(trigger - 1, kMaxResetLen));
  RAND_bytes(p.data(), int(p.size() - 16));
  p[0] = uint8_t(0x40 | (p[0] & 0x3f));
  const auto token = StatelessResetToken(reset_key_, dcid);
  std::copy(token.begin(), token.end(), p.end() - 16);
  stats_.stateless_resets++;
  Send(std::move(p), to);
}

void Transport::NewConnection(std::span<const uint8_t> d, const NetAddr& from, const DatagramEntry& inv) {
  if (closed_ || conns_ >= cfg_.max_connections || half_open_ >= cfg_.max_half_open) {
    stats_.dropped++;
    return;
  }
  auto h = ParseHeader(d, cid_len_);
  if (!h) {
    stats_.dropped++;
    return;
  }
  const auto tok = tokens_.Open(h->token, from.AddrPortValue(), inv.dcid, WallMs());
  if (tok.kind == OpenedToken::kInvalidRetry) {
    SendInvalidToken(inv, from);
    return;
  }
  if (tok.kind == OpenedToken::kNone && (cfg_.retry || half_open_ >= std::max<size_t>(1, cfg_.max_half_open / 2))) {
    SendRetry(inv, from);
    return;
  }
  ServerSide side;
  side.original_dcid = ConnectionID(inv.dcid);
  if (tok.kind == OpenedToken::kRetry) {
    side.original_dcid = tok.original_dcid;
    side.retry_scid = tok.retry_scid;
    stats_.retry_tokens_used++;
  } else if (tok.kind == OpenedToken::kNewToken) {
    stats_.new_tokens_used++;
  }
  side.address_validated = tok.kind != OpenedToken::kNone;
  side.new_token = tokens_.SealNewToken(from.AddrPortValue().Addr(), WallMs());
  side.client_scid = ConnectionID(inv.scid);
  side.version = inv.version;
  side.versions = versions_;
  std::array<uint8_t, 20> b{};
  do {
    RAND_bytes(b.data(), int(cid_len_));
  } while (routes_.count(Key(std::span<const uint8_t>(b.data(), cid_len_))));
  side.scid = ConnectionID(std::span<const uint8_t>(b.data(), cid_len_));
  side.reset_token = StatelessResetToken(reset_key_, side.scid.Span());
  auto rc = std::make_shared<RoutedConn>(weak_from_this(), pc_);
  rc->ids = {Key(inv.dcid), Key(side.scid.Span())};
  // Further IDs for the client to move to, routed here until it retires them or the
  // connection ends.
  side.issue_id = [weak = weak_from_this(), wrc = std::weak_ptr<RoutedConn>(rc)]() -> std::optional<IssuedID> {
    auto t = weak.lock();
    auto rc = wrc.lock();
    if (!t || !rc || rc->ids.empty()) return std::nullopt;
    return t->IssueID(rc);
  };
  side.retire_id = [weak = weak_from_this(), wrc = std::weak_ptr<RoutedConn>(rc)](const ConnectionID& id) {
    auto t = weak.lock();
    auto rc = wrc.lock();
    if (!t || !rc) return;
    t->RetireID(*rc, id);
  };
  for (const auto& k : rc->ids) routes_[k] = rc;
  conns_++;
  half_open_++;
  stats_.handshakes_started++;
  rc->Push(d, from);
  Spawn([](std::shared_ptr<Transport> t, std::shared_ptr<RoutedConn> rc, NetAddr from, ServerSide side) -> awaitable<void> {
    co_await t->Handshake(std::move(rc), std::move(from), std::move(side));
  }(shared_from_this(), std::move(rc), from, std::move(side)));
}

awaitable<void> Transport::Handshake(std::shared_ptr<RoutedConn> rc, NetAddr from, ServerSide side) {
  auto self = shared_from_this();
  auto [ctx, cancel] = WithTimeout(ctx_, cfg_.conn.handshake_idle_timeout);
  auto c = co_await AcceptConnection(ctx, rc, from, tls_, cfg_.conn, std::move(side));
  cancel();
  if (rc->half_open) {
    rc->half_open = false;
    if (half_open_) half_open_--;
  }
  if (!c) {
    stats_.handshakes_failed++;
    co_return;
  }
  if (closed_ || backlog_.size() >= cfg_.accept_backlog) {
    stats_.refused++;
    (void)(*c)->CloseWithError(0, "");
    co_return;
  }
  backlog_.push_back(std::move(*c));
  accept_event_.Notify();
}

awaitable<Result<ConnectionPtr>> Transport::Accept(Context ctx) {
  auto self = shared_from_this();
  auto reg = ctx.AfterFunc([weak = weak_from_this()] {
    Dispatch([weak] {
      if (auto t = weak.lock()) t->accept_event_.Notify();
    });
  });
  for (;;) {
    if (closed_) co_return ErrServerClosed;
    if (!backlog_.empty()) {
      auto c = std::move(backlog_.front());
      backlog_.pop_front();
      stats_.accepted++;
      co_return c;
    }
    if (ctx.Err()) co_return ctx.Err();
    co_await WaitAny(&accept_event_);
  }
}

Result<void> Transport::Close() {
  if (closed_) return Ok();
  closed_ = true;
  cancel_();  // handshakes in progress end
  for (auto& c : backlog_) (void)c->CloseWithError(0, "");
  backlog_.clear();
  accept_event_.Notify();
  return Ok();
}

}  // namespace

DatagramEntry ReadDatagramEntry(std::span<const uint8_t> d, size_t id_len, std::span<const uint32_t> versions) {
  DatagramEntry e;
  if (d.empty()) return e;
  if ((d[0] & 0x80) == 0) {
    if (d.size() < 1 + id_len) return e;
    e.kind = DatagramEntry::kShort;
    e.dcid = d.subspan(1, id_len);
    return e;
  }
  // The fields every version's long header has (RFC 8999), read without knowing the version.
  if (d.size() < 7) return e;
  e.version = uint32_t(d[1]) << 24 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 8 | d[4];
  size_t at = 5;
  const size_t dl = d[at++];
  if (dl > kMaxConnectionIDLen || at + dl + 1 > d.size()) return e;
  e.dcid = d.subspan(at, dl);
  at += dl;
  const size_t sl = d[at++];
  if (sl > kMaxConnectionIDLen || at + sl > d.size()) return e;
  e.scid = d.subspan(at, sl);
  e.kind = DatagramEntry::kLong;
  if (e.version == 0) return e;  // a Version Negotiation is never sent to a server
  if (std::find(versions.begin(), versions.end(), e.version) == versions.end()) {
    // Only a datagram as large as a first Initial draws the list (no amplification).
    if (d.size() >= kMinInitialSize) e.unrouted = DatagramEntry::kVersionNegotiation;
    return e;
  }
  auto h = ParseHeader(d, id_len);
  if (h && h->type == PacketType::kInitial && d.size() >= kMinInitialSize && e.dcid.size() >= kMinClientDCID) {
    e.unrouted = DatagramEntry::kNewConnection;
  }
  return e;
}

Result<ListenerPtr> ListenEarly(PacketConnPtr pc, std::shared_ptr<const tls::utls::ServerConfig> tls, ListenerConfig cfg) {
  if (!pc) return NewError("quic: no packet connection to listen on");
  if (!tls || !tls->get_certificate) return NewError("quic: the server needs a certificate");
  if (!cfg.conn.versions.empty() && !std::any_of(cfg.conn.versions.begin(), cfg.conn.versions.end(), VersionSupported)) {
    return NewError("quic: no supported version configured");
  }
  auto t = std::make_shared<Transport>(std::move(pc), std::move(tls), std::move(cfg));
  t->Start();
  return ListenerPtr(t);
}

}  // namespace engine::component::quic
