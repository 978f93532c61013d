// The local DNS server's listeners: one task reads datagrams and starts one task per query;
// one task accepts streams, each stream reads length-prefixed queries and starts one task per
// query, whose replies are written one at a time.

#include "core/engine/dns/server.h"

#include <sys/socket.h>

#include <array>
#include <mutex>
#include <unordered_map>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/log/log.h"

namespace engine::dns {

namespace res = component::resolver;

namespace {
// The largest length a 16-bit field can hold, so Serve's buffer takes any datagram whole and the
// packing scratch is never the tighter limit.
constexpr size_t kMaxUDP = 65535;
// The time limit for reading one query, length and body together, and separately for writing one
// reply; it restarts with each of them.
constexpr auto kTCPIdle = std::chrono::seconds(8);

std::vector<component::dialer::Option> ListenOptions(int32_t mark) {
  std::vector<component::dialer::Option> opts;
  if (mark != 0) opts.push_back(component::dialer::WithRoutingMark(mark));
  return opts;
}

bool Wildcard(const std::string& host) {
  if (host.empty()) return true;
  auto ip = IP::Parse(host);
  return ip && ip->IsUnspecified();
}
}  // namespace

awaitable<Result<std::shared_ptr<TCPListener>>> InboundListenConfig::Listen(Context ctx, std::string network,
                                                                            std::string address) const {
  return component::dialer::Listen(std::move(ctx), std::move(network), std::move(address), ListenOptions(RoutingMark));
}

awaitable<Result<PacketConnPtr>> InboundListenConfig::ListenPacket(Context ctx, std::string network,
                                                                   std::string address) const {
  return component::dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), AddrPort(),
                                         ListenOptions(RoutingMark));
}

bool AcceptsSender(const std::string& bound_host, bool allow_lan, const IP& sender) {
  if (allow_lan || !Wildcard(bound_host)) return true;
  const IP ip = sender.Unmap();
  return ip.IsLoopback() || ip.IsPrivate() || ip.IsLinkLocalUnicast();
}

// The query is held by reference across the await, so the caller keeps it alive until the reply is
// there. A null service, a query without a question and an error from the chain end in the same
// reply: the query's id and question with a server failure. Both listeners pass false for isUDP;
// the UDP one cuts its replies in Packed instead.
awaitable<Msg> ServeDNS(std::shared_ptr<res::Service> service, const Msg& query, bool isUDP) {
  Result<Msg> r = NewError("no DNS service");
  if (service && !query.question.empty()) r = co_await service->ServeMsg(Context::Background(), query);
  if (!r || query.question.empty()) {
    Msg fail;
    fail.SetReply(query);
    fail.rcode = msg::RcodeServerFailure;
    co_return fail;
  }
  Msg reply = std::move(*r);
  if (isUDP) msg::Truncate(reply, res::RequestUDPSize(query));
  co_return reply;
}

// Under load the socket is drained in batches (recvmmsg) after each wake-up, and the replies
// that a round of queries produced leave together (sendmmsg), so a burst costs a few system
// calls instead of two per query.
class udpServer : public std::enable_shared_from_this<udpServer> {
 public:
  // Batching needs the raw descriptor, so fd_ stays -1 for a connection that is not a UDPConn, and
  // that one is served datagram by datagram. The socket's family decides later whether IPv4 peers
  // need a mapped address.
  udpServer(std::weak_ptr<Server> owner, PacketConnPtr pc, std::string host)
      : owner_(std::move(owner)), pc_(std::move(pc)), host_(std::move(host)) {
    if (auto u = std::dynamic_pointer_cast<UDPConn>(pc_)) {
      fd_ = u->NativeHandle();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) v6_ = ss.ss_family == AF_INET6;
    }
  }

  // Waits for one datagram through the runtime, then lets Drain collect what else has arrived
  // without waiting. The local self keeps the object alive while the loop runs, even after Server
  // has dropped its pointer.
  awaitable<void> Serve() {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(kMaxUDP);
    while (!closed_) {
      auto d = co_await pc_->ReadFrom(buf);
      if (!d) {
        if (closed_) break;
        co_await Yield();  // a transient error (an ICMP reply to an earlier write)
        continue;
      }
      Peer from;
      AddrPort ap = d->addr.AddrPortValue();
      // A dual-stack socket replies to an IPv4 sender at its mapped address.
      if (v6_ && ap.Addr().Is4()) ap = AddrPort(IP::From16(ap.Addr().As16()), ap.Port());
      from.len = ap.ToSockaddr(&from.ss);
      Take(self, std::span<const uint8_t>(buf.data(), d->n), from, d->addr.IPValue());
      if (fd_ >= 0) Drain(self);
    }
  }

  void Shutdown() {
    // Set before the close, so that the read which fails because of it finds the flag and ends the
    // loop instead of retrying.
    closed_ = true;
    (void)pc_->Close();
  }
  NetAddr Addr() const { return pc_->LocalAddr(); }

 private:
  static constexpr int kBatch = 32;
  // With full batches of 32 this is reached after 8 calls of recvmmsg. Drain then returns to
  // Serve, whose next await gives the posted Flush its turn.
  static constexpr int kRoundLimit = 256;  // then the round's answers go out
  static constexpr size_t kSlot = 4096;
  static constexpr size_t kSendBatch = 64;

  struct Peer {
    sockaddr_storage ss{};
    unsigned len = 0;
  };
  // A reply of the round: its bytes are in the round's arena, from off for len.
  struct Outgoing {
    // An offset and not a pointer, because the arena may move as later replies are appended.
    size_t off = 0, len = 0;
    Peer to;
  };

  // Runs without suspending, so the caller may reuse the receive slot as soon as it returns.
  // Datagrams from senders not accepted, unparsable ones and messages marked as responses are
  // dropped without a reply.
  void Take(const std::shared_ptr<udpServer>& self, std::span<const uint8_t> wire, const Peer& from, const IP& ip) {
    auto owner = owner_.lock();
    if (!owner || !AcceptsSender(host_, owner->AllowLan(), ip)) return;
    auto q = msg::Unpack(wire);
    if (!q || q->response) return;
    // Read once per query: a service swapped in later does not affect this one. When it is null
    // the query still goes to Answer, which replies with a server failure.
    auto service = owner->CurrentService();
    // Most queries are answered from the cache: those need no task of their own.
    if (service && fd_ >= 0) {
      if (auto reply = service->ServeCached(*q)) {
        Queue(self, *q, *reply, from);
        return;
      }
    }
    // The task outlives this call, so it gets its own copies of the query and the peer.
    Spawn(Answer(self, std::move(service), std::move(*q), from));
  }

  void Drain(const std::shared_ptr<udpServer>& self) {
    // The batch buffers are allocated on the first drain and then reused, 32 slots of 4096 bytes.
    if (slots_.empty()) {
      slots_.resize(kBatch * kSlot);
      peers_.resize(kBatch);
      iov_.resize(kBatch);
      hdrs_.resize(kBatch);
    }
    for (int taken = 0; taken < kRoundLimit && !closed_;) {
      for (int i = 0; i < kBatch; i++) {
        iov_[i] = {slots_.data() + i * kSlot, kSlot};
        // The kernel writes the address length and the flags back into the header, so each header
        // is set up anew before every call.
        hdrs_[i] = {};
        hdrs_[i].msg_hdr.msg_name = &peers_[i].ss;
        hdrs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        hdrs_[i].msg_hdr.msg_iov = &iov_[i];
        hdrs_[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd_, hdrs_.data(), kBatch, MSG_DONTWAIT, nullptr);
      // Covers both an empty socket and an error; in either case Serve goes back to waiting in
      // ReadFrom.
      if (n <= 0) return;
      for (int i = 0; i < n; i++) {
        // The datagram was longer than its slot and has lost its end, so it cannot be read as a
        // whole message.
        if (hdrs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        // The address is kept in the form the kernel gave it, which is already the right one for a
        // reply on this socket; Serve has to rebuild it from an AddrPort.
        peers_[i].len = hdrs_[i].msg_hdr.msg_namelen;
        const IP ip = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&peers_[i].ss)).Addr();
        Take(self, std::span<const uint8_t>(slots_.data() + i * kSlot, hdrs_[i].msg_len), peers_[i], ip);
      }
      taken += n;
      // A batch that is not full means the socket was empty a moment ago, which saves a further
      // call.
      if (n < kBatch) return;
    }
  }

  static awaitable<void> Answer(std::shared_ptr<udpServer> self, std::shared_ptr<res::Service> service, Msg query,
                                Peer to) {
    Msg reply = co_await ServeDNS(std::move(service), query, false);
    // The server may have been shut down while the answer was worked out.
    if (self->closed_) co_return;
    if (self->fd_ < 0) {
      auto wire = Packed(query, reply);
      if (!wire.empty()) {
        // The write suspends, and another task on this thread may pack into the same scratch
        // buffer meanwhile, so the bytes are copied first.
        std::vector<uint8_t> out(wire.begin(), wire.end());
        (void)co_await self->pc_->WriteTo(out, NetAddr("udp", AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&to.ss))));
      }
      co_return;
    }
    Queue(self, query, reply, to);
  }

  // The reply packed once into the loop's scratch buffer within the requester's size; only a
  // reply that does not fit is cut down and packed again. Empty when it cannot be packed.
  static std::span<const uint8_t> Packed(const Msg& query, Msg& reply) {
    // One buffer per thread, reused by each call: the returned span holds only until the next
    // call, and a caller must copy the bytes before it suspends.
    thread_local std::vector<uint8_t> scratch(kMaxUDP);
    // At least 12 bytes, the size of a DNS header, and at most the scratch buffer. A requester
    // that allows 4096 gets a limit of 4096.
    const size_t limit = std::min(scratch.size(), std::max<size_t>(res::RequestUDPSize(query), 12));
    auto n = msg::PackInto(reply, std::span(scratch.data(), limit));
    if (!n) {
      msg::Truncate(reply, limit);
      n = msg::PackInto(reply, std::span(scratch.data(), limit));
      if (!n) return {};
    }
    return std::span<const uint8_t>(scratch.data(), *n);
  }

  // Adds a reply to the round's arena; the round's replies leave together once the answers
  // ready in this round have queued theirs.
  static void Queue(const std::shared_ptr<udpServer>& self, const Msg& query, Msg& reply, const Peer& to) {
    if (self->closed_) return;
    auto wire = Packed(query, reply);
    if (wire.empty()) return;
    // The offset is taken before the bytes are appended. With an empty arena, replies of 40 and 60
    // bytes get offsets 0 and 40.
    self->out_.push_back(Outgoing{self->arena_.size(), wire.size(), to});
    self->arena_.insert(self->arena_.end(), wire.begin(), wire.end());
    // One Flush is posted per round, however many replies join it; the flag stays set until that
    // Flush starts.
    if (!self->flushQueued_) {
      self->flushQueued_ = true;
      Post([self] { self->Flush(); });
    }
  }

  void Flush() {
    // Cleared first, so a reply queued after this run posts a new Flush.
    flushQueued_ = false;
    // The round's replies go out from the arena, which stays allocated for the next round.
    size_t sent = 0;
    while (sent < out_.size() && !closed_) {
      // 150 replies leave in calls of 64, 64 and 22. The pointers into the arena hold because
      // nothing is appended during this loop, which does not suspend.
      const size_t n = std::min<size_t>(out_.size() - sent, kSendBatch);
      for (size_t i = 0; i < n; i++) {
        auto& o = out_[sent + i];
        sendIov_[i] = {arena_.data() + o.off, o.len};
        sendHdrs_[i] = {};
        sendHdrs_[i].msg_hdr.msg_name = &o.to.ss;
        sendHdrs_[i].msg_hdr.msg_namelen = o.to.len;
        sendHdrs_[i].msg_hdr.msg_iov = &sendIov_[i];
        sendHdrs_[i].msg_hdr.msg_iovlen = 1;
      }
      int r = ::sendmmsg(fd_, sendHdrs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (r <= 0) break;
      // The kernel may take fewer than n messages; the next pass starts at the first one it left.
      sent += static_cast<size_t>(r);
    }
    if (sent >= out_.size() || closed_) {
      out_.clear();
      arena_.clear();
      return;
    }
    // The socket's buffer is full: the rest waits for room.
    std::vector<std::pair<std::vector<uint8_t>, Peer>> rest;
    // The unsent replies are copied out, since the arena is emptied here and the next round writes
    // over it while they still wait.
    for (size_t i = sent; i < out_.size(); i++) {
      const auto& o = out_[i];
      rest.emplace_back(std::vector<uint8_t>(arena_.begin() + static_cast<std::ptrdiff_t>(o.off),
                                             arena_.begin() + static_cast<std::ptrdiff_t>(o.off + o.len)),
                        o.to);
    }
    out_.clear();
    arena_.clear();
    // The lambda captures nothing and gets its data as parameters, because those are moved into
    // the coroutine's frame while the lambda object itself is gone after this statement.
    Spawn([](std::shared_ptr<udpServer> self, std::vector<std::pair<std::vector<uint8_t>, Peer>> rest) -> awaitable<void> {
      for (auto& [wire, to] : rest) {
        if (self->closed_) break;
        (void)co_await self->pc_->WriteTo(
            wire, NetAddr("udp", AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&to.ss))));
      }
    }(shared_from_this(), std::move(rest)));
  }

  // Weak, because the Server owns this object; a strong pointer would keep both alive in a cycle.
  std::weak_ptr<Server> owner_;
  PacketConnPtr pc_;
  std::string host_;
  bool closed_ = false;
  // -1 means no batching: no Drain, no cached answers in Take, and replies written one by one in
  // Answer.
  int fd_ = -1;
  bool v6_ = false;
  std::vector<uint8_t> slots_;
  std::vector<Peer> peers_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> hdrs_;
  std::vector<Outgoing> out_;
  std::vector<uint8_t> arena_;
  std::array<mmsghdr, kSendBatch> sendHdrs_{};
  std::array<iovec, kSendBatch> sendIov_{};
  bool flushQueued_ = false;
};

class tcpServer : public std::enable_shared_from_this<tcpServer> {
 public:
  tcpServer(std::weak_ptr<Server> owner, std::shared_ptr<TCPListener> ln, std::string host)
      : owner_(std::move(owner)), ln_(std::move(ln)), host_(std::move(host)) {}

  awaitable<void> Serve() {
    auto self = shared_from_this();
    while (!closed_) {
      auto c = co_await ln_->Accept();
      if (!c) {
        if (closed_) break;
        co_await SleepFor(std::chrono::milliseconds(5));  // out of descriptors: let some close
        continue;
      }
      ConnPtr conn = *c;
      // Held strongly just for this pass; once the Server is gone, new connections are closed at
      // once.
      auto owner = owner_.lock();
      if (!owner || !AcceptsSender(host_, owner->AllowLan(), conn->RemoteAddr().IPValue())) {
        (void)conn->Close();
        continue;
      }
      // The key under which ServeConn removes its connection at the end; until then Shutdown can
      // find and close it.
      const uint64_t id = nextID_++;
      conns_[id] = conn;
      Spawn(ServeConn(self, id, conn));
    }
  }

  void Shutdown() {
    closed_ = true;
    (void)ln_->Close();
    // Moved out first: a stream task that ends because of the close erases its id from conns_, not
    // from the map being walked here.
    auto conns = std::move(conns_);
    for (auto& [_, c] : conns) (void)c->Close();
  }
  NetAddr Addr() const { return ln_->Addr(); }

 private:
  // Shared by the reading task and the reply tasks of one connection, so it lives until the last
  // of them is done.
  struct Stream {
    ConnPtr conn;
    AsyncMutex write_mu;
    WaitGroup pending;
  };

  static awaitable<void> ServeConn(std::shared_ptr<tcpServer> self, uint64_t id, ConnPtr conn) {
    auto stream = std::make_shared<Stream>();
    stream->conn = conn;
    std::vector<uint8_t> buf;
    for (;;) {
      (void)conn->SetReadDeadline(SteadyClock::now() + kTCPIdle);
      uint8_t len_bytes[2];
      if (!co_await ReadFull(*conn, len_bytes)) break;
      // The length prefix is big-endian: the bytes 0x01 0x2C give 300.
      const size_t len = size_t(len_bytes[0]) << 8 | len_bytes[1];
      buf.resize(len);
      if (!co_await ReadFull(*conn, buf)) break;
      auto q = msg::Unpack(buf);
      // A message that does not parse ends the stream, once the replies still pending are written.
      if (!q) break;
      auto owner = self->owner_.lock();
      if (!owner || self->closed_) break;
      // Counted before the task starts, so Wait cannot see zero while a reply is still to come.
      stream->pending.Add();
      Spawn(Answer(stream, owner->CurrentService(), std::move(*q)));
    }
    // Replies still being worked out are written before the stream closes.
    co_await stream->pending.Wait();
    (void)conn->Close();
    self->conns_.erase(id);
  }

  static awaitable<void> Answer(std::shared_ptr<Stream> stream, std::shared_ptr<res::Service> service, Msg query) {
    Msg reply = co_await ServeDNS(std::move(service), query, false);
    auto packed = msg::Pack(reply);
    // 65535 is the most the two-byte prefix can express; a longer reply is not sent.
    if (packed && packed->size() <= 65535) {
      std::vector<uint8_t> framed(packed->size() + 2);
      framed[0] = static_cast<uint8_t>(packed->size() >> 8);
      framed[1] = static_cast<uint8_t>(packed->size());
      std::copy(packed->begin(), packed->end(), framed.begin() + 2);
      // Held to the end of the block, so two frames never mix on the stream. Replies go out in the
      // order they are ready, which may differ from the order of the queries.
      auto guard = co_await stream->write_mu.Lock();
      (void)stream->conn->SetWriteDeadline(SteadyClock::now() + kTCPIdle);
      (void)co_await stream->conn->Write(framed);
    }
    // Reached with or without a reply written; otherwise ServeConn would wait for good.
    stream->pending.Done();
  }

  std::weak_ptr<Server> owner_;
  std::shared_ptr<TCPListener> ln_;
  std::string host_;
  bool closed_ = false;
  uint64_t nextID_ = 0;
  std::unordered_map<uint64_t, ConnPtr> conns_;
};

std::optional<NetAddr> Server::UDPAddr() const {
  if (!udpServer_) return std::nullopt;
  return udpServer_->Addr();
}

std::optional<NetAddr> Server::TCPAddr() const {
  if (!tcpServer_) return std::nullopt;
  return tcpServer_->Addr();
}

void Server::Attach(std::shared_ptr<udpServer> u) {
  // Shutdown may run while the listen call is still awaited; the late socket is then closed and
  // not kept.
  if (down_) return u->Shutdown();
  udpServer_ = std::move(u);
}

void Server::Attach(std::shared_ptr<tcpServer> t) {
  if (down_) return t->Shutdown();
  tcpServer_ = std::move(t);
}

void Server::Shutdown() {
  down_ = true;
  if (tcpServer_) tcpServer_->Shutdown();
  if (udpServer_) udpServer_->Shutdown();
  tcpServer_.reset();
  udpServer_.reset();
}

namespace {
std::mutex current_mu;
std::shared_ptr<Server> current;
// The address as it was asked for, compared as text; guarded by current_mu together with current.
std::string current_addr;

awaitable<void> StartUDP(std::shared_ptr<Server> s, std::shared_ptr<const InboundListenConfig> lc, std::string addr,
                         std::string host) {
  auto pc = co_await lc->ListenPacket(Context::Background(), "udp", addr);
  if (!pc) {
    // The two listeners start independently: a failure here is logged and leaves the TCP one
    // running.
    log::Errorln("Start DNS server(UDP) error: %s", pc.error().Message());
    co_return;
  }
  if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
  log::Infoln("DNS server(UDP) listening at: %s", (*pc)->LocalAddr().String());
  auto u = std::make_shared<udpServer>(s, *pc, host);
  s->Attach(u);
  s.reset();  // the server's life is its owner's, not this task's
  co_await u->Serve();
}

awaitable<void> StartTCP(std::shared_ptr<Server> s, std::shared_ptr<const InboundListenConfig> lc, std::string addr,
                         std::string host) {
  auto ln = co_await lc->Listen(Context::Background(), "tcp", addr);
  if (!ln) {
    log::Errorln("Start DNS server(TCP) error: %s", ln.error().Message());
    co_return;
  }
  log::Infoln("DNS server(TCP) listening at: %s", (*ln)->Addr().String());
  auto t = std::make_shared<tcpServer>(s, *ln, host);
  s->Attach(t);
  s.reset();
  co_await t->Serve();
}
}  // namespace

std::shared_ptr<Server> CurrentServer() {
  std::lock_guard lk(current_mu);
  return current;
}

// Same address with a service: the running server gets the new service and keeps its sockets.
// Anything else stops the old server first, and a new one starts if address, config and service
// are all usable.
void ReCreateServer(std::string address, std::shared_ptr<const InboundListenConfig> lc,
                    std::shared_ptr<res::Service> service) {
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(current_mu);
    if (current && address == current_addr && service) {
      current->SetService(std::move(service));
      // The sockets stay; a change of LAN access applies at once.
      if (lc) current->SetAllowLan(lc->AllowLan);
      return;
    }
    // Taken out under the lock but shut down after it is released, so CurrentServer does not wait
    // for the sockets to close.
    old = std::move(current);
    current_addr.clear();
  }
  if (old) {
    old->SetService(nullptr);
    old->Shutdown();
  }
  if (address.empty() || !lc || !service) return;

  auto hp = SplitHostPort(address);
  if (!hp) {
    log::Errorln("Start DNS server error: %s", hp.error().Message());
    return;
  }
  auto [host, port] = *hp;
  // Without a fixed port nothing is started, and the old server is already down by now.
  if (port.empty() || port == "0") return;

  auto s = std::make_shared<Server>(std::move(service));
  s->SetAllowLan(lc->AllowLan);
  {
    std::lock_guard lk(current_mu);
    current_addr = address;
    // Published before the sockets are bound, so a caller may get a server whose UDPAddr and
    // TCPAddr are still empty.
    current = s;
  }
  Spawn(StartUDP(s, lc, address, host));
  Spawn(StartTCP(s, lc, address, host));
}

}  // namespace engine::dns
