// The server transport: one read loop per socket, routing by connection ID, new connections
// for first Initials, Version Negotiation, and the accept queue.

#include "core/engine/component/quic/server.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/socket/tcp.h"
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
// A UDP socket is read in batches of this many datagrams (recvmmsg) of up to kSlot bytes
// each; a few batches, then the loop's other tasks get their turn.
constexpr size_t kBatch = 64, kSlot = 2048;
constexpr int kBatchRounds = 8;
// A stateless reset is shorter than what drew it, and at most this long.
constexpr size_t kMaxResetLen = 64;
// 0-RTT ahead of its Initial: this many datagrams per client ID, this long, for this many IDs.
constexpr size_t kHeldPerID = 32;
constexpr MonoTime kHoldNs = 100'000'000;
constexpr size_t kMaxHeldIDs = 1024;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Key(std::span<const uint8_t> id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

// Every client's datagrams come to the one socket: a burst of first Initials (a thousand
// clients at once are 1.2 MB) would overflow the system's default receive buffer, and each
// one dropped costs its client a probe time-out. The buffer grows to kReceiveBuffer where
// the system allows (never shrinks).
constexpr int kReceiveBuffer = 4 << 20;
void GrowReceiveBuffer(int fd) {
  int have = 0;
  socklen_t len = sizeof have;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) != 0 || have >= kReceiveBuffer) return;
  const int want = kReceiveBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}

class Transport;

// Whether a socket is of the IPv6 family (its local address is not an IPv4 one).
bool IsV6Socket(const PacketConn& pc) {
  const IP ip = pc.LocalAddr().IPValue();
  return ip.IsValid() && !ip.Is4();
}

// The packet connection of one server connection: what the transport routed to it goes
// straight to the connection once it listens (InlineDelivery), before that it waits in a
// queue for the receive loop; writes go out on the shared socket, from the address the
// client's datagrams came to. Closing it takes its IDs out of the routing table.
class RoutedConn final : public PacketConn, public SharedUDPSender, public InlineDelivery {
 public:
  RoutedConn(std::weak_ptr<Transport> t, PacketConnPtr sock, std::optional<LocalAddress> source)
      : t_(std::move(t)),
        sock_(std::move(sock)),
        udp_(dynamic_cast<UDPConn*>(sock_.get())),
        carrier_(udp_ ? nullptr : dynamic_cast<BatchPacketConn*>(sock_.get())),
        v6_socket_(IsV6Socket(*sock_)),
        source_(std::move(source)) {}
  UDPConn* SendSocket() const override { return udp_; }
  // A carrier sends from wherever its own socket is bound: only without a source to keep.
  BatchPacketConn* SendBatcher() const override { return source_ ? nullptr : carrier_; }
  const std::optional<LocalAddress>& Source() const override { return source_; }
  void SetReceiver(Receiver r) override { receiver_ = std::move(r); }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override {
    if (!source_) return sock_->LocalAddr();
    return NetAddr("udp", AddrPort(source_->ip, sock_->LocalAddr().Port()));
  }
  Result<void> SetReadDeadline(SteadyTime t) override {
    rd_.Set(t);
    ev_.Notify();
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override { return sock_->SetWriteDeadline(t); }

  // From the transport: a datagram for this connection, handed over at once or queued
  // (dropped when the queue is full).
  bool Push(std::span<uint8_t> d, const NetAddr& from);
  // The socket ended: reads fail with err.
  void End(Error err) {
    if (!end_err_) end_err_ = std::move(err);
    ev_.Notify();
  }
  std::vector<std::string> ids;  // the routing keys that name this connection
  bool half_open = true;
  // Under a hello hook: copies of the datagrams until the hello is judged, so a diverted
  // flow's caller gets them too.
  void Keep(size_t limit) {
    keep_ = true;
    keep_limit_ = limit;
  }
  bool Keeping() const { return keep_; }
  void Settle() {
    keep_ = false;
    kept_.clear();
  }
  // From now on every datagram goes to sink; the kept ones first.
  void Divert(std::function<void(std::span<const uint8_t>, const NetAddr&)> sink) {
    if (sink) {
      divert_ = std::move(sink);
    } else {
      divert_ = [](std::span<const uint8_t>, const NetAddr&) {};
    }
    diverted_ = true;
    last_seen_ = MonoNow();
    receiver_ = nullptr;
    auto kept = std::move(kept_);
    Settle();
    for (auto& [d, from] : kept) divert_(d, from);
  }
  bool Diverted() const { return diverted_; }
  MonoTime LastSeen() const { return last_seen_; }
  std::string diverted_from;  // the client's address, a routing key of its own then

 private:
  std::weak_ptr<Transport> t_;
  PacketConnPtr sock_;
  UDPConn* udp_ = nullptr;
  BatchPacketConn* carrier_ = nullptr;
  bool v6_socket_ = false;
  std::optional<LocalAddress> source_;
  Receiver receiver_;
  std::deque<std::pair<std::vector<uint8_t>, NetAddr>> q_;
  std::vector<std::vector<uint8_t>> pool_;
  Event ev_;
  PipeDeadline rd_;
  bool closed_ = false;
  Error end_err_;
  bool keep_ = false, diverted_ = false;
  size_t keep_limit_ = kRouteQueue;
  std::vector<std::pair<std::vector<uint8_t>, NetAddr>> kept_;
  std::function<void(std::span<const uint8_t>, const NetAddr&)> divert_;
  MonoTime last_seen_ = 0;
};

class Transport final : public Listener, public std::enable_shared_from_this<Transport> {
 public:
  Transport(PacketConnPtr pc, std::shared_ptr<const tls::utls::ServerConfig> tls, ListenerConfig cfg)
      : pc_(std::move(pc)), cfg_(std::move(cfg)), tokens_(cfg_.max_used_tokens) {
    // Tickets sealed under a key of this listener (unless the configuration brings one that
    // listeners share); a ticket's early data is taken once.
    auto tc = std::make_shared<tls::utls::ServerConfig>(*tls);
    if (!tc->tickets) tc->tickets = std::make_shared<tls::utls::TicketSealer>();
    tc->accept_early_data = [reg = early_register_, next = tc->accept_early_data](const tls::utls::TicketState& t) {
      if (next && !next(t)) return false;
      if (reg->used.Use(t.id, t.issued_ms + tls::utls::kTicketLifetimeMs, WallMs())) return true;
      reg->refused++;
      return false;
    };
    tls_ = std::move(tc);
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
    udp_ = dynamic_cast<UDPConn*>(pc_.get());
    v6_socket_ = IsV6Socket(*pc_);
    // Under a carrier too: what it reads waits in the same socket.
    if (auto* udp = SocketUnder(pc_.get())) GrowReceiveBuffer(udp->NativeHandle());
    Spawn([](std::shared_ptr<Transport> t) -> awaitable<void> { co_await t->ReadLoop(); }(shared_from_this()));
  }
  awaitable<Result<ConnectionPtr>> Accept(Context ctx) override;
  Result<void> Close() override;
  NetAddr Addr() const override { return pc_->LocalAddr(); }
  Stats GetStats() const override {
    Stats s = stats_;
    s.connections = conns_;
    s.half_open = half_open_;
    s.early_refused = early_register_->refused;
    return s;
  }
  void Remove(RoutedConn& rc);
  void CountDiverted() { stats_.diverted_datagrams++; }
  // The hello hook's verdict on rc's client.
  bool Judge(const std::shared_ptr<RoutedConn>& rc, const NetAddr& from, const tls::utls::ParsedClientHello& hello,
             std::span<const uint8_t> message, ServerRandomFunc* random, std::string* user);
  std::optional<IssuedID> IssueID(const std::shared_ptr<RoutedConn>& rc);
  void RetireID(RoutedConn& rc, const ConnectionID& id);

 private:
  awaitable<void> ReadLoop();
  awaitable<void> ReadBatches(UDPConn& udp);
  // One datagram at a time from a carrier, and after each what else has come in batches.
  awaitable<void> ReadCarrier(BatchPacketConn& carrier);
  void HandleDatagram(std::span<uint8_t> d, const NetAddr& from);
  void NewConnection(std::span<uint8_t> d, const NetAddr& from, const DatagramEntry& inv);
  void SendVersionNegotiation(const DatagramEntry& inv, const NetAddr& to);
  void SendRetry(const DatagramEntry& inv, const NetAddr& to);
  // A CONNECTION_CLOSE with this transport error in an Initial of the client's keys, made
  // without a connection.
  void SendInitialClose(const DatagramEntry& inv, const NetAddr& to, uint64_t error);
  void MaybeReset(size_t trigger, std::span<const uint8_t> dcid, const NetAddr& to);
  void HoldEarly(std::span<uint8_t> d, const NetAddr& from, std::span<const uint8_t> dcid);
  void ExpireHeld(MonoTime now);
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
  // The local address of the datagram being handled, on a wildcard socket.
  std::optional<LocalAddress> local_;
  UDPConn* udp_ = nullptr;  // pc_ when it is a plain UDP socket
  bool v6_socket_ = false;
  std::unordered_map<std::string, std::shared_ptr<RoutedConn>> routes_;
  // Diverted flows by the client's address: what they send to IDs we never gave (the
  // caller's upstream gave them) goes to them too.
  std::unordered_map<std::string, std::shared_ptr<RoutedConn>> diverted_;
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
  // The IDs of tickets whose early data was taken, and the refusals of used ones.
  struct EarlyRegister {
    explicit EarlyRegister(size_t cap) : used(cap) {}
    UsedTokenRegister used;
    uint64_t refused = 0;
  };
  std::shared_ptr<EarlyRegister> early_register_ = std::make_shared<EarlyRegister>(cfg_.max_used_tickets);
  // 0-RTT datagrams by the client ID they went to, until its Initial comes; oldest first.
  struct Held {
    MonoTime since = 0;
    std::vector<std::pair<std::vector<uint8_t>, NetAddr>> datagrams;
  };
  std::unordered_map<std::string, Held> held_;
  std::deque<std::pair<MonoTime, std::string>> held_order_;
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

bool RoutedConn::Push(std::span<uint8_t> d, const NetAddr& from) {
  if (diverted_) {
    last_seen_ = MonoNow();
    divert_(d, from);
    if (auto t = t_.lock()) t->CountDiverted();
    return true;
  }
  if (closed_) return false;
  // A flood cannot make this grow: the hello is judged once its CRYPTO data is in, and what
  // comes beyond the limit before that is not kept for a diversion (the connection still
  // gets it).
  if (keep_ && kept_.size() < keep_limit_) kept_.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), from);
  if (receiver_ && q_.empty()) {
    receiver_(d, from);
    return true;
  }
  if (q_.size() >= kRouteQueue) return false;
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

awaitable<Result<size_t>> RoutedConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  // A diverted client hears nothing from our connection.
  if (diverted_) co_return b.size();
  // On a wildcard socket the answer leaves from the address the client used.
  if (!source_ || !udp_) co_return co_await sock_->WriteTo(b, addr);
  for (;;) {
    int err = 0;
    if (SendFrom(udp_->NativeHandle(), v6_socket_, b, addr.AddrPortValue(), source_, &err)) co_return b.size();
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) co_return Errorf("quic: send: %s", std::strerror(err));
    auto w = co_await udp_->WaitWritable();
    if (!w) co_return w.error();
  }
}

Result<void> RoutedConn::Close() {
  if (closed_) return Ok();
  closed_ = true;
  q_.clear();
  pool_.clear();
  ev_.Notify();
  // A diverted flow's routes stay until it is quiet (Transport::Divert).
  if (diverted_) return Ok();
  if (auto t = t_.lock()) t->Remove(*this);
  return Ok();
}

bool Transport::Judge(const std::shared_ptr<RoutedConn>& rc, const NetAddr& from,
                      const tls::utls::ParsedClientHello& hello, std::span<const uint8_t> message,
                      ServerRandomFunc* random, std::string* user) {
  HelloDecision d = cfg_.hello_hook(hello, message, from);
  if (d.kind != HelloDecision::kDivert) {
    rc->Settle();
    if (d.kind == HelloDecision::kAccept) {
      if (d.seal_random) {
        *random = std::move(d.seal_random);
      } else {
        *random = [chosen = d.server_random](const tls::utls::ParsedClientHello&, std::span<const uint8_t>)
            -> Result<std::array<uint8_t, 32>> { return chosen; };
      }
      *user = std::move(d.user);
    }
    return true;
  }
  stats_.diverted++;
  if (rc->half_open) {
    rc->half_open = false;
    if (half_open_) half_open_--;
  }
  rc->diverted_from = from.String();
  diverted_[rc->diverted_from] = rc;
  rc->Divert(std::move(d.divert));
  // The flow's routes leave once it has been quiet for divert_idle.
  const MonoDuration idle = std::max<MonoDuration>(cfg_.divert_idle.count(), 1'000'000);
  Spawn([](std::weak_ptr<Transport> weak, std::shared_ptr<RoutedConn> rc, MonoDuration idle) -> awaitable<void> {
    for (;;) {
      const MonoDuration quiet = MonoNow() - rc->LastSeen();
      if (quiet >= idle) break;
      co_await SleepFor(std::chrono::nanoseconds(idle - quiet));
    }
    if (auto t = weak.lock()) t->Remove(*rc);
  }(weak_from_this(), rc, idle));
  return false;
}

std::optional<IssuedID> Transport::IssueID(const std::shared_ptr<RoutedConn>& rc) {
  std::array<uint8_t, 20> b{};
  do {
    RandomIDBytes(std::span<uint8_t>(b.data(), cid_len_));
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
  if (!rc.diverted_from.empty()) {
    auto it = diverted_.find(rc.diverted_from);
    if (it != diverted_.end() && it->second.get() == &rc) diverted_.erase(it);
    rc.diverted_from.clear();
  }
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
  if (auto* udp = dynamic_cast<UDPConn*>(pc_.get())) {
    co_await ReadBatches(*udp);
  } else if (auto* carrier = dynamic_cast<BatchPacketConn*>(pc_.get())) {
    co_await ReadCarrier(*carrier);
  } else {
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf_);
      if (!r) {
        if (IsTimeout(r.error())) continue;
        sock_err_ = Wrap(r.error(), "quic: read");
        break;
      }
      stats_.datagrams++;
      HandleDatagram(std::span<uint8_t>(buf_.data(), r->n), r->addr);
    }
  }
  // The socket is gone: every connection ends at once.
  closed_ = true;
  cancel_();
  auto routes = std::move(routes_);
  routes_.clear();
  for (auto& [k, rc] : routes) rc->End(sock_err_);
  accept_event_.Notify();
}

awaitable<void> Transport::ReadBatches(UDPConn& udp) {
  const int fd = udp.NativeHandle();
  // A wildcard socket says where each datagram came to, and we answer from there.
  const IP bound = udp.LocalAddr().IPValue();
  const bool pktinfo = bound.IsUnspecified() && EnablePktInfo(fd);
  const size_t ctl_room = PktInfoSpace();
  buf_.assign(kBatch * kSlot, 0);
  std::vector<uint8_t> ctl(pktinfo ? kBatch * ctl_room : 0);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<sockaddr_storage> from(kBatch);
  for (size_t i = 0; i < kBatch; i++) {
    iov[i] = {buf_.data() + i * kSlot, kSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    auto w = co_await udp.WaitReadable();
    if (!w) {
      if (IsTimeout(w.error())) continue;
      sock_err_ = Wrap(w.error(), "quic: read");
      co_return;
    }
    for (int round = 0; round < kBatchRounds; round++) {
      for (size_t i = 0; i < kBatch; i++) {
        auto& h = msgs[i].msg_hdr;
        h.msg_name = &from[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_control = pktinfo ? ctl.data() + i * ctl_room : nullptr;
        h.msg_controllen = pktinfo ? ctl_room : 0;
        h.msg_flags = 0;
      }
      const int n = ::recvmmsg(fd, msgs.data(), unsigned(kBatch), MSG_DONTWAIT, nullptr);
      if (n <= 0) break;  // nothing more now (or an error the next wait reports)
      for (int i = 0; i < n; i++) {
        stats_.datagrams++;
        const auto& h = msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) {
          stats_.dropped++;
          continue;
        }
        const NetAddr src("udp", AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&from[i])));
        local_ = pktinfo ? LocalAddressOf(h) : std::nullopt;
        HandleDatagram(std::span<uint8_t>(buf_.data() + size_t(i) * kSlot, msgs[i].msg_len), src);
        local_.reset();
      }
      if (size_t(n) < kBatch) break;
    }
  }
}

awaitable<void> Transport::ReadCarrier(BatchPacketConn& carrier) {
  buf_.assign(std::max(kReadBuffer, kBatch * kSlot), 0);
  std::vector<BatchPacketConn::Received> slots(kBatch);
  for (;;) {
    auto r = co_await pc_->ReadFrom(buf_);
    if (!r) {
      if (IsTimeout(r.error())) continue;
      sock_err_ = Wrap(r.error(), "quic: read");
      co_return;
    }
    stats_.datagrams++;
    HandleDatagram(std::span<uint8_t>(buf_.data(), r->n), r->addr);
    for (int round = 0; round < kBatchRounds && !closed_; round++) {
      for (size_t i = 0; i < kBatch; i++) slots[i] = {std::span<uint8_t>(buf_.data() + i * kSlot, kSlot), {}, 0};
      const size_t n = carrier.ReadBatch(slots);
      for (size_t i = 0; i < n; i++) {
        stats_.datagrams++;
        HandleDatagram(slots[i].data, NetAddr("udp", slots[i].from));
      }
      if (n < kBatch) break;
    }
  }
}

void Transport::HandleDatagram(std::span<uint8_t> d, const NetAddr& from) {
  // A diverted client's address is its own route: all it sends goes to the caller.
  if (!diverted_.empty()) {
    if (auto it = diverted_.find(from.String()); it != diverted_.end()) {
      auto rc = it->second;
      rc->Push(d, from);
      return;
    }
  }
  const DatagramEntry e = ReadDatagramEntry(d, cid_len_, versions_);
  if (e.kind == DatagramEntry::kDrop) {
    stats_.dropped++;
    return;
  }
  if (auto it = routes_.find(Key(e.dcid)); it != routes_.end()) {
    // The connection may end during the call, and its routes with it.
    auto rc = it->second;
    if (!rc->Push(d, from)) stats_.dropped++;
    return;
  }
  if (e.kind == DatagramEntry::kShort) {
    MaybeReset(d.size(), e.dcid, from);
    return;
  }
  switch (e.unrouted) {
    case DatagramEntry::kVersionNegotiation: SendVersionNegotiation(e, from); break;
    case DatagramEntry::kNewConnection: NewConnection(d, from, e); break;
    case DatagramEntry::kHoldEarly: HoldEarly(d, from, e.dcid); break;
    default: stats_.dropped++; break;
  }
}

void Transport::SendVersionNegotiation(const DatagramEntry& inv, const NetAddr& to) {
  std::vector<uint8_t> p;
  uint8_t first = 0;
  RandomIDBytes(std::span<uint8_t>(&first, 1));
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
  // On a UDP socket at once, from the address the datagram that drew it came to (on a
  // wildcard socket); a full socket buffer drops it (these answers are all made again for a
  // client that tries again). A flood's Retries cost a system call each, not a task.
  if (udp_) {
    (void)SendFrom(udp_->NativeHandle(), v6_socket_, b, to.AddrPortValue(), local_);
    return;
  }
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
  RandomIDBytes(std::span<uint8_t>(b.data(), cid_len_));
  const ConnectionID rscid(std::span<const uint8_t>(b.data(), cid_len_));
  const auto token = tokens_.SealRetry(to.AddrPortValue(), ConnectionID(inv.dcid), rscid, WallMs());
  if (token.empty()) return;
  uint8_t low = 0;
  RandomIDBytes(std::span<uint8_t>(&low, 1));
  std::vector<uint8_t> p;
  PutLongHeader(p, PacketType::kRetry, inv.version, inv.scid, rscid.Span(), low);
  p.insert(p.end(), token.begin(), token.end());
  const auto tag = RetryIntegrityTag(inv.dcid, p, inv.version);
  p.insert(p.end(), tag.begin(), tag.end());
  stats_.retries++;
  Send(std::move(p), to);
}

void Transport::SendInitialClose(const DatagramEntry& inv, const NetAddr& to, uint64_t error) {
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
  if (!w.ConnectionClose(false, error, 0, "")) return;
  PutVarintN(p.data() + len_at, 1 + kPayload + kAEADTagLen, 2);
  if (!tx.aead.Seal(0, std::span<const uint8_t>(p.data(), hdr), p.data() + hdr, kPayload) ||
      !ApplyHeaderProtection(tx.hp, p, hdr - 1, 1)) {
    return;
  }
  if (error == code::kInvalidToken) stats_.invalid_tokens++;
  if (error == code::kConnectionRefused) stats_.refused++;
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
  RandomIDBytes(std::span<uint8_t>(p.data(), p.size() - 16));
  p[0] = uint8_t(0x40 | (p[0] & 0x3f));
  const auto token = StatelessResetToken(reset_key_, dcid);
  std::copy(token.begin(), token.end(), p.end() - 16);
  stats_.stateless_resets++;
  Send(std::move(p), to);
}

void Transport::ExpireHeld(MonoTime now) {
  while (!held_order_.empty() && now - held_order_.front().first >= kHoldNs) {
    auto it = held_.find(held_order_.front().second);
    if (it != held_.end() && it->second.since == held_order_.front().first) {
      stats_.dropped += it->second.datagrams.size();
      held_.erase(it);
    }
    held_order_.pop_front();
  }
}

void Transport::HoldEarly(std::span<uint8_t> d, const NetAddr& from, std::span<const uint8_t> dcid) {
  const MonoTime now = MonoNow();
  ExpireHeld(now);
  if (closed_ || !cfg_.conn.early_data) {
    stats_.dropped++;
    return;
  }
  const std::string k = Key(dcid);
  auto it = held_.find(k);
  if (it == held_.end()) {
    if (held_.size() >= kMaxHeldIDs) {
      stats_.dropped++;
      return;
    }
    it = held_.emplace(k, Held{now, {}}).first;
    held_order_.emplace_back(now, k);
  }
  if (it->second.datagrams.size() >= kHeldPerID) {
    stats_.dropped++;
    return;
  }
  it->second.datagrams.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), from);
  stats_.early_held++;
}

void Transport::NewConnection(std::span<uint8_t> d, const NetAddr& from, const DatagramEntry& inv) {
  // No room (or no longer accepting): the client learns it at once. At the half-open cap the
  // Initial is dropped instead; a flood of them gets nothing back.
  if (closed_ || conns_ >= cfg_.max_connections) {
    SendInitialClose(inv, from, code::kConnectionRefused);
    return;
  }
  if (half_open_ >= cfg_.max_half_open) {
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
    SendInitialClose(inv, from, code::kInvalidToken);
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
    RandomIDBytes(std::span<uint8_t>(b.data(), cid_len_));
  } while (routes_.count(Key(std::span<const uint8_t>(b.data(), cid_len_))));
  side.scid = ConnectionID(std::span<const uint8_t>(b.data(), cid_len_));
  side.reset_token = StatelessResetToken(reset_key_, side.scid.Span());
  auto rc = std::make_shared<RoutedConn>(weak_from_this(), pc_, local_);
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
  if (cfg_.hello_hook) {
    rc->Keep(cfg_.hello_max_datagrams ? cfg_.hello_max_datagrams : kRouteQueue);
    if (cfg_.hello_timeout.count() > 0) {
      // A hello still not whole by then ends its connection unanswered.
      Spawn([](std::weak_ptr<RoutedConn> wrc, std::chrono::nanoseconds d) -> awaitable<void> {
        co_await SleepFor(d);
        if (auto rc = wrc.lock(); rc && rc->Keeping()) rc->End(ErrDeadlineExceeded);
      }(rc, cfg_.hello_timeout));
    }
    side.judge_hello = [weak = weak_from_this(), wrc = std::weak_ptr<RoutedConn>(rc), from](
                           const tls::utls::ParsedClientHello& hello, std::span<const uint8_t> message,
                           ServerRandomFunc* random, std::string* user) {
      auto t = weak.lock();
      auto rc = wrc.lock();
      if (!t || !rc) return true;
      return t->Judge(rc, from, hello, message, random, user);
    };
  }
  for (const auto& k : rc->ids) routes_[k] = rc;
  conns_++;
  half_open_++;
  stats_.handshakes_started++;
  rc->Push(d, from);
  // 0-RTT that came ahead of this Initial follows it.
  ExpireHeld(MonoNow());
  if (auto it = held_.find(Key(inv.dcid)); it != held_.end()) {
    for (auto& [b, a] : it->second.datagrams) {
      if (!rc->Push(b, a)) stats_.dropped++;
    }
    held_.erase(it);
  }
  Spawn([](std::shared_ptr<Transport> t, std::shared_ptr<RoutedConn> rc, NetAddr from, ServerSide side) -> awaitable<void> {
    co_await t->Handshake(std::move(rc), std::move(from), std::move(side));
  }(shared_from_this(), std::move(rc), from, std::move(side)));
}

awaitable<void> Transport::Handshake(std::shared_ptr<RoutedConn> rc, NetAddr from, ServerSide side) {
  auto self = shared_from_this();
  auto [ctx, cancel] = WithTimeout(ctx_, cfg_.conn.handshake_idle_timeout);
  auto end_half_open = [&] {
    if (rc->half_open) {
      rc->half_open = false;
      if (half_open_) half_open_--;
    }
  };
  // Returns once the handshake completed, or once the client's early data was taken: then
  // the application has the connection while the handshake ends, within the same bound.
  auto c = co_await AcceptConnection(ctx, rc, from, tls_, cfg_.conn, std::move(side));
  if (!c) {
    cancel();
    end_half_open();
    if (!rc->Diverted()) stats_.handshakes_failed++;
    co_return;
  }
  const bool early = !(*c)->GetStats().handshake_complete;
  if ((*c)->GetStats().early_data_accepted) stats_.early_accepted++;
  if (closed_ || backlog_.size() >= cfg_.accept_backlog) {
    cancel();
    end_half_open();
    stats_.refused++;
    (void)(*c)->CloseWithTransportError(code::kConnectionRefused, "");
    co_return;
  }
  backlog_.push_back(*c);
  accept_event_.Notify();
  if (early) {
    auto hc = co_await (*c)->HandshakeComplete(ctx);
    if (!hc) {
      stats_.handshakes_failed++;
      (void)(*c)->CloseWithTransportError(code::kNoError, "");
    }
  }
  cancel();
  end_half_open();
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
  } else if (h && h->type == PacketType::kZeroRTT && e.dcid.size() >= kMinClientDCID) {
    e.unrouted = DatagramEntry::kHoldEarly;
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
