/*
 * Accepts SOCKS4 and SOCKS5 clients over TCP, relays SOCKS5 datagrams over a separate UDP socket,
 * and hands both kinds of traffic to a tunnel. A TCP connection is sorted by its first byte and
 * put through a handshake; it then reaches the tunnel or, for UDP ASSOCIATE, is held open to keep
 * an entry in a process-wide table. The relay's read loop checks a datagram's source against that
 * table before decoding it, so the mutex-guarded table is what ties the UDP side to the TCP side.
 * Replies return through the packet object, which puts the SOCKS UDP header in front of them.
 */
#include "core/engine/listener/socks/socks.h"

#include <mutex>
#include <unordered_map>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/socks4/socks4.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::socks {

namespace socks5 = transport::socks5;
namespace buf = common::buf;

namespace detail_socks {

// udpAssociations: per client IP, its open associations and the port each is tied to.
struct Association {
  // Tells apart entries of one client that name the same port, so that a closing stream removes
  // its own entry and not a sibling's.
  uint64_t id;
  uint16_t port;  // 0 until the first datagram names it
};
struct Associations {
  std::mutex mu;
  std::unordered_map<IP, std::vector<Association>> table;
  uint64_t next = 1;
};
Associations& Table() {
  // Built on first use and shared by the whole process, so the TCP handlers and the UDP reader
  // need no reference to each other.
  static Associations a;
  return a;
}

// Port 0 leaves the entry untied until Admit fills it in. The caller must later pass the returned
// id and the same address to CloseAssociation, or the entry stays in the table.
uint64_t OpenAssociation(const IP& ip, uint16_t port) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  uint64_t id = t.next++;
  t.table[ip.Unmap()].push_back({id, port});
  return id;
}

void CloseAssociation(const IP& ip, uint64_t id) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.table.find(ip.Unmap());
  if (it == t.table.end()) return;
  std::erase_if(it->second, [id](const Association& a) { return a.id == id; });
  if (it->second.empty()) t.table.erase(it);
}

// A datagram is relayed only for an endpoint an open association names; an association not
// yet tied to a port takes the port of its first datagram.
bool Admit(const AddrPort& from) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  // RemoteIP removes the zone before an address is stored, so it has to go here too; fe80::1%eth0
  // would otherwise miss its own entry.
  auto it = t.table.find(from.Addr().Unmap().WithZone(""));
  if (it == t.table.end()) return false;
  // Tied ports are tried across the whole list before an untied entry is claimed. With ports {0,
  // 5000}, a datagram from 5000 matches the second entry and leaves the first free; one from 6000
  // then claims the first, and one from 7000 is refused.
  for (const auto& a : it->second) {
    if (a.port == from.Port()) return true;
  }
  for (auto& a : it->second) {
    if (a.port == 0) {
      a.port = from.Port();
      return true;
    }
  }
  return false;
}

// Yields the form of the address used as table key; a peer address that is not an IP gives an
// empty IP.
IP RemoteIP(const Conn& c) {
  auto r = c.RemoteAddr();
  return r.IsIP() ? r.IPValue().Unmap().WithZone("") : IP();
}

// One datagram of the relay: the payload stays in the pooled buffer it was read into.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(common::net::packet::EnhancePacketConnPtr pc, NetAddr rAddr, buf::Buffer data, std::span<const uint8_t> payload,
         NetAddr in)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), buf_(std::move(data)), payload_(payload), in_(std::move(in)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  // Clears the view before releasing the buffer it points into. WriteBackTo still works
  // afterwards, as it needs only pc_ and rAddr_.
  void Drop() override {
    payload_ = {};
    buf_ = buf::Buffer();
  }
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return in_; }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr from) override {
    if (!from) co_return NewError("address is invalid");
    NetAddr plain = from;
    if (from.IsIP()) plain = NetAddr("udp", AddrPort(from.IPValue().Unmap(), from.Port()));
    auto out = buf::NewSize(3 + socks5::kMaxAddrLen + b.size());
    auto free = out.FreeBytes();
    free[0] = free[1] = free[2] = 0;
    auto n = socks5::PutAddr(free.data() + 3, plain);
    if (!n) co_return NewError("address is invalid");
    std::memcpy(free.data() + 3 + *n, b.data(), b.size());
    out.Extend(3 + *n + b.size());
    co_return co_await pc_->WriteTo(out.Bytes(), rAddr_);
  }

 private:
  common::net::packet::EnhancePacketConnPtr pc_;
  NetAddr rAddr_;
  buf::Buffer buf_;
  std::span<const uint8_t> payload_;
  NetAddr in_;
};

// Without a store or an authenticator the result is an empty verifier. Otherwise the lambda holds
// its own copy of the pointer, so it does not depend on the store afterwards.
socks5::Verifier VerifierOf(const StorePtr& store) {
  auto a = store ? store->Authenticator() : nullptr;
  if (!a) return nullptr;
  return [a](std::string_view user, std::string_view pass) { return a->Verify(user, pass); };
}

}  // namespace detail_socks

using namespace detail_socks;

awaitable<void> handleSocks(ConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions) {
  auto bc = common::net::NewBufferedConn(conn);
  Result<std::span<const uint8_t>> head = ErrEOF;
  {
    inbound::HeadGuard guard(bc);
    // Peek leaves the version byte in the buffer, so the handshake chosen below still reads the
    // request from its start.
    head = co_await bc->Peek(1);
  }
  if (!head) {
    (void)bc->Close();
    co_return;
  }
  uint8_t first = (*head)[0];
  if (first == 4) {
    co_await HandleSocks4(bc, std::move(tunnel), std::move(store), std::move(additions));
  } else if (first == 5) {
    co_await HandleSocks5(bc, std::move(tunnel), std::move(store), std::move(additions));
  } else {
    (void)bc->Close();
  }
}

awaitable<void> HandleSocks4(common::net::BufferedConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions) {
  auto verify = VerifierOf(store);
  transport::socks4::ServerHandshakeResult res;
  {
    inbound::HeadGuard guard(conn);
    res = co_await transport::socks4::ServerHandshake(*conn, verify);
  }
  if (res.err) {
    (void)conn->Close();
    co_return;
  }
  auto target = socks5::ParseAddr(res.addr);
  if (target.empty()) {
    (void)conn->Close();
    co_return;
  }
  // additions is this connection's own copy, so the user name does not leak into other connections
  // of the listener.
  additions.push_back(inbound::WithInUser(res.user));
  auto [c, metadata] = inbound::NewSocket(target, conn, constant::Type::SOCKS4, additions);
  tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

awaitable<void> HandleSocks5(common::net::BufferedConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions) {
  auto verify = VerifierOf(store);
  socks5::ServerHandshakeResult res;
  {
    inbound::HeadGuard guard(conn);
    res = co_await socks5::ServerHandshake(*conn, verify);
  }
  if (res.err) {
    (void)conn->Close();
    co_return;
  }
  if (res.command == socks5::kCmdUDPAssociate) {
    IP ip = RemoteIP(*conn);
    auto named = socks5::AddrUDPAddr(res.addr);
    // Only the port of the named address is used; the IP comes from the TCP stream. A request that
    // names no IP address is treated like port 0, to be tied by the first datagram.
    uint16_t port = named ? named->Port() : 0;
    uint64_t id = OpenAssociation(ip, port);
    // The association lives as long as this stream; what arrives on it is discarded.
    std::vector<uint8_t> sink(512);
    for (;;) {
      auto n = co_await conn->Read(sink);
      if (!n) break;
    }
    (void)conn->Close();
    CloseAssociation(ip, id);
    co_return;
  }
  additions.push_back(inbound::WithInUser(res.user));
  auto [c, metadata] = inbound::NewSocket(res.addr, conn, constant::Type::SOCKS5, additions);
  tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

size_t AssociationCount(const IP& ip) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.table.find(ip.Unmap());
  return it == t.table.end() ? 0 : it->second.size();
}

Result<ListenerPtr> NewWithConfig(const inbound::ListenConfig& lc, const config::AuthServer& settings, TunnelPtr tunnel,
                                  Additions additions) {
  // Passed separately from the caller's additions, so that a name given by the caller can take
  // precedence over DEFAULT-SOCKS.
  Additions defaults{inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")};
  return http::NewAuthListener(lc, settings, std::move(tunnel), std::move(additions), std::move(defaults), handleSocks);
}

namespace {
config::AuthServer defaultConfig(std::string address) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = std::move(address);
  s.AuthStore = auth::DefaultAuthStore();
  return s;
}
}  // namespace

Result<ListenerPtr> New(std::string address, TunnelPtr tunnel, Additions additions) {
  return NewWithConfig(inbound::ListenConfig(0), defaultConfig(std::move(address)), std::move(tunnel),
                       std::move(additions));
}

// ---------------------------------------------------------------------------------------------
// UDP relay

struct UDPListener::State {
  UDPConnPtr socket;
  common::net::packet::EnhancePacketConnPtr pc;
  std::string addr;
  std::atomic<bool> closed{false};
  TunnelPtr tunnel;
  Additions additions;
};

// Dropping the last pointer to the listener stops the relay, so callers must keep it. The read
// loop shares ownership of the state, which therefore outlives this object until the loop returns.
UDPListener::~UDPListener() {
  if (!s_->closed.load()) (void)Close();
}
std::string UDPListener::Address() const { return s_->socket->LocalAddr().String(); }
Result<void> UDPListener::Close() {
  // Set before the socket is closed: the read that fails because of the close must find the flag
  // true, or the loop would carry on.
  s_->closed.store(true);
  return s_->pc->Close();
}

namespace {

awaitable<void> RelayReader(std::shared_ptr<UDPListener::State> s) {
  NetAddr in = s->socket->LocalAddr();
  for (;;) {
    auto p = co_await s->pc->WaitReadFrom();
    if (!p) {
      if (s->closed.load()) co_return;
      continue;
    }
    // Admission comes first, so datagrams from unknown sources are never decoded.
    if (!p->addr.IsIP() || !Admit(AddrPort(p->addr.IPValue(), p->addr.Port()))) continue;
    auto d = socks5::DecodeUDPPacket(p->data.Bytes());
    if (d.err) continue;
    auto target = d.addr;
    // The payload is a view into p->data. The packet takes over the buffer along with the view, so
    // the bytes last until it is dropped.
    auto payload = d.payload;
    auto pkt = std::make_shared<detail_socks::packet>(s->pc, p->addr, std::move(p->data), payload, in);
    auto [up, metadata] = inbound::NewPacket(target, std::move(pkt), constant::Type::SOCKS5, s->additions);
    s->tunnel->HandleUDPPacket(std::move(up), std::move(metadata));
  }
}

}  // namespace

Result<UDPListenerPtr> NewUDPWithConfig(const inbound::ListenConfig& lc, const config::AuthServer& settings,
                                        TunnelPtr tunnel, Additions additions) {
  // Unlike the TCP side, the defaults apply only when the caller passes no additions at all. Of
  // settings, only Listen is used here; authentication happened on the TCP stream that opened the
  // association.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")};
  auto sock = lc.ListenPacket(Context(), "udp", settings.Listen);
  if (!sock) return sock.error();
  if (auto r = common::sockopt::UDPReuseaddr(**sock); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
  auto s = std::make_shared<UDPListener::State>();
  s->socket = *sock;
  s->pc = common::net::packet::NewEnhancePacketConn(*sock);
  s->addr = settings.Listen;
  s->tunnel = std::move(tunnel);
  s->additions = std::move(additions);
  Spawn(RelayReader(s));
  return std::make_shared<UDPListener>(s);
}

Result<UDPListenerPtr> NewUDP(std::string address, TunnelPtr tunnel, Additions additions) {
  return NewUDPWithConfig(inbound::ListenConfig(0), defaultConfig(std::move(address)), std::move(tunnel),
                          std::move(additions));
}

}  // namespace engine::listener::socks
