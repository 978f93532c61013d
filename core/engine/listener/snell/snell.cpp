#include "core/engine/listener/snell/snell.h"

#include <cctype>
#include <cstring>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/snell/snell.h"
#include "core/engine/transport/snell/udp_pool.h"

namespace engine::listener::snell {

namespace sn = transport::snell;
namespace simpleobfs = transport::simpleobfs;
using common::net::BufReader;
using transport::shadowsocks::shadowaead::ErrZeroChunk;

namespace {

constexpr uint8_t kCommandPing = 0;
constexpr uint8_t kReplyTunnel = 0, kReplyPong = 1, kReplyError = 2;
constexpr uint8_t kRemoteEOFCode = 101;

awaitable<Result<void>> ReadExact(BufReader& r, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await r.Read(b.subspan(got));
    if (!n) co_return n.error();
    if (*n == 0) co_return ErrUnexpectedEOF;
    got += *n;
  }
  co_return Ok();
}

awaitable<Result<uint8_t>> ReadByte(BufReader& r) {
  uint8_t b = 0;
  if (auto e = co_await ReadExact(r, std::span(&b, 1)); !e) co_return e.error();
  co_return b;
}

// An error reply: 2, the code, the message cut to 255 bytes.
awaitable<Result<void>> writeCommandError(Conn& c, uint8_t code, std::string_view message) {
  if (message.size() > 255) message = message.substr(0, 255);
  std::vector<uint8_t> b;
  b.reserve(3 + message.size());
  b.push_back(kReplyError);
  b.push_back(code);
  b.push_back(uint8_t(message.size()));
  b.insert(b.end(), message.begin(), message.end());
  auto n = co_await c.Write(b);
  if (!n) co_return n.error();
  co_return Ok();
}

// A length byte (0: none) and that many bytes.
awaitable<Result<std::string>> readClientID(BufReader& r) {
  auto n = co_await ReadByte(r);
  if (!n) co_return n.error();
  std::string id(*n, '\0');
  if (*n) {
    if (auto e = co_await ReadExact(r, std::span(reinterpret_cast<uint8_t*>(id.data()), id.size())); !e) {
      co_return e.error();
    }
  }
  co_return id;
}

constant::MetadataPtr metadata(constant::NetWork network, const std::string& host, uint16_t port, const Conn& conn,
                     const std::string& clientID, const inbound::Additions& additions, bool layerUser) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Type = constant::Type::SNELL;
  m->DstPort = port;
  if (auto ip = IP::Parse(host)) {
    m->DstIP = ip->Unmap();
  } else {
    m->Host = host;
  }
  inbound::Additions all;
  all.reserve(additions.size() + 3);
  all.push_back(inbound::WithSrcAddr(conn.RemoteAddr()));
  all.push_back(inbound::WithInAddr(conn.LocalAddr()));
  all.insert(all.end(), additions.begin(), additions.end());
  // The client names itself; a user the security layer proved is not replaced by that name.
  if (!clientID.empty() && !layerUser) all.push_back(inbound::WithInUser(clientID));
  inbound::ApplyAdditions(*m, all);
  return m;
}

// What a TCP request and the request loop share: the loop waits for `done` before it reads
// the next request from the stream.
struct RequestState {
  ConnPtr conn;
  bool reuse = false;
  AsyncMutex writeMu;
  bool replyWritten = false;
  bool ended = false;  // the end of our direction is on its way (empty chunk, error or close)
  bool done = false;   // the tunnel let go of the request and the end went out
  Error endError;
  WaitQueue waiters;
};

// The end of our direction: with a reply, an empty chunk (reuse) or the stream closed; without
// one the error reply "Remote EOF", then closed unless reused.
awaitable<void> EndRequest(std::shared_ptr<RequestState> s, bool finish) {
  {
    auto lock = co_await s->writeMu.Lock();
    if (s->replyWritten) {
      if (s->reuse) {
        if (auto w = co_await s->conn->Write({}); !w) s->endError = w.error();
      } else if (auto r = s->conn->Close(); !r) {
        s->endError = r.error();
      }
    } else {
      std::vector<Error> errs;
      if (auto w = co_await writeCommandError(*s->conn, kRemoteEOFCode, "Remote EOF"); !w) errs.push_back(w.error());
      if (!s->reuse) {
        if (auto r = s->conn->Close(); !r) errs.push_back(r.error());
      }
      if (!errs.empty()) s->endError = Join(std::move(errs));
    }
  }
  if (finish) {
    s->done = true;
    s->waiters.NotifyAll();
  }
}

// One TCP request as the tunnel sees it: reads come through the reader that read the request
// (the client's empty chunk is the end of the stream); the first write carries the reply byte.
class tcpRequestConn final : public engine::Conn {
 public:
  tcpRequestConn(std::shared_ptr<RequestState> s, std::unique_ptr<BufReader> reader)
      : s_(std::move(s)), reader_(std::move(reader)) {}
  ~tcpRequestConn() override { (void)Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await reader_->Read(b);
    if (!n && Is(n.error(), ErrZeroChunk)) co_return ErrEOF;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto s = s_;
    auto lock = co_await s->writeMu.Lock();
    if (s->ended) co_return ErrNetClosing;
    if (s->replyWritten) {
      // An empty write would be the end of the direction.
      if (b.empty()) co_return size_t(0);
      co_return co_await s->conn->Write(b);
    }
    auto buf = common::pool::GetForOverwrite(int64_t(b.size() + 1));
    buf.data()[0] = kReplyTunnel;
    if (!b.empty()) std::memcpy(buf.data() + 1, b.data(), b.size());
    auto w = co_await s->conn->Write(std::span<const uint8_t>(buf.data(), b.size() + 1));
    (void)common::pool::Put(std::move(buf));
    if (!w) co_return w.error();
    s->replyWritten = true;
    co_return b.size();
  }
  // Runs once: the end of our direction, then the request loop may go on.
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    const bool end = !s_->ended;
    s_->ended = true;
    if (end) {
      Spawn(EndRequest(s_, true));
    } else {
      Spawn([](std::shared_ptr<RequestState> s) -> awaitable<void> {
        // The end a CloseWrite started finishes under the lock first.
        { auto lock = co_await s->writeMu.Lock(); }
        s->done = true;
        s->waiters.NotifyAll();
      }(s_));
    }
    return Ok();
  }
  // With reuse the client may still be sending; our direction ends as Close would end it.
  Result<void> CloseWrite() override {
    if (closed_ || s_->ended) return Ok();
    s_->ended = true;
    Spawn(EndRequest(s_, false));
    return Ok();
  }
  NetAddr LocalAddr() const override { return s_->conn->LocalAddr(); }
  NetAddr RemoteAddr() const override { return s_->conn->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return s_->conn->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return s_->conn->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return s_->conn->SetWriteDeadline(t); }

 private:
  std::shared_ptr<RequestState> s_;
  std::unique_ptr<BufReader> reader_;
  bool closed_ = false;
};

struct UDPSession {
  ConnPtr conn;
  AsyncMutex writeMu;
};

// One datagram of a session; its payload is a pooled copy given back at Drop.
class udpPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  udpPacket(common::pool::Bytes data, size_t n, std::shared_ptr<UDPSession> s, NetAddr localAddr, NetAddr dstAddr)
      : data_(std::move(data)), n_(n), s_(std::move(s)), localAddr_(std::move(localAddr)), dstAddr_(std::move(dstAddr)) {}
  ~udpPacket() override { Drop(); }

  std::span<const uint8_t> Data() const override { return {data_.data(), n_}; }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (!addr) addr = dstAddr_;
    // A response is one chunk of the stream; a longer one would reach the client as several
    // datagrams.
    const size_t header = addr.IsIP() && addr.IPValue().Unmap().Is4() ? 7 : 19;
    if (header + b.size() > sn::kMaxFrame) {
      co_return Errorf("snell UDP response of %d bytes is too large", int(b.size()));
    }
    auto s = s_;
    auto lock = co_await s->writeMu.Lock();
    co_return co_await sn::WritePacketResponse(*s->conn, addr, b);
  }
  void Drop() override {
    if (data_.data()) (void)common::pool::Put(std::move(data_));
    n_ = 0;
  }
  NetAddr LocalAddr() const override { return localAddr_; }
  NetAddr InAddr() const override { return s_->conn->LocalAddr(); }

 private:
  common::pool::Bytes data_;
  size_t n_;
  std::shared_ptr<UDPSession> s_;
  NetAddr localAddr_;
  NetAddr dstAddr_;
};

awaitable<Result<void>> handleUDP(const TunnelPtr& tunnel, ConnPtr conn, std::unique_ptr<BufReader> reader,
                                  const std::string& clientID, const inbound::Additions& additions, bool layerUser) {
  uint8_t ready = kReplyTunnel;
  if (auto w = co_await conn->Write(std::span(&ready, 1)); !w) co_return w.error();
  auto session = std::make_shared<UDPSession>();
  session->conn = conn;
  // One address per session, so the tunnel keeps one flow for it; the source stays the client's.
  const NetAddr local = NetAddr::Host("Snell", common::utils::NewUUIDV4().String(), 0).WithRaw(conn->RemoteAddr());
  for (;;) {
    auto buf = common::pool::GetForOverwrite(int64_t(kUDPBufferSize));
    auto n = co_await reader->Read(std::span(buf.data(), kUDPBufferSize));
    if (!n) {
      (void)common::pool::Put(std::move(buf));
      if (Is(n.error(), ErrEOF) || Is(n.error(), ErrZeroChunk)) co_return Ok();
      co_return n.error();
    }
    auto req = sn::ParseUDPRequest(std::span<const uint8_t>(buf.data(), *n));
    if (!req) {
      (void)common::pool::Put(std::move(buf));
      co_return req.error();
    }
    const std::string host = req->ip ? req->ip->String() : req->host;
    auto m = metadata(constant::NetWork::UDP, host, req->port, *conn, clientID, additions, layerUser);
    NetAddr dst = m->DstIP.IsValid() ? NetAddr("udp", AddrPort(m->DstIP, m->DstPort))
                                     : NetAddr::Host("udp", m->Host, m->DstPort);
    // The payload moves to the front of the pooled buffer: the packet owns it from here.
    const size_t off = size_t(req->payload.data() - buf.data()), len = req->payload.size();
    if (len) std::memmove(buf.data(), buf.data() + off, len);
    auto p = std::make_shared<udpPacket>(std::move(buf), len, session, local, std::move(dst));
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace

Listener::Listener(TunnelPtr tunnel, inbound::Additions additions, config::SnellServer config)
    : frame::Server(std::move(tunnel), std::move(additions), std::string()), config_(std::move(config)) {}

awaitable<void> Listener::HandleConn(ConnPtr conn, inbound::Additions additions) {
  auto self = std::static_pointer_cast<Listener>(shared_from_this());
  std::optional<std::string> user;
  if (const auto& layer = ActiveLayer()) user = layer->UserFromConn(conn);
  if (user) additions.push_back(inbound::WithInUser(*user));
  if (config_.ObfsMode == "tls") {
    conn = simpleobfs::NewTLSObfsServer(std::move(conn));
  } else if (config_.ObfsMode == "http") {
    conn = simpleobfs::NewHTTPObfsServer(std::move(conn));
  }
  const auto* psk = reinterpret_cast<const uint8_t*>(config_.Psk.data());
  ConnPtr snell = sn::ServerStreamConn(std::move(conn), std::span(psk, config_.Psk.size()), config_.Version);
  co_await ServeRequests(snell, std::move(additions), user.has_value());
}

awaitable<void> Listener::ServeRequests(ConnPtr conn, inbound::Additions additions, bool layerUser) {
  auto self = std::static_pointer_cast<Listener>(shared_from_this());
  for (;;) {
    auto r = co_await handleRequest(conn, additions, layerUser);
    if (!r) {
      log::Debugln("[Snell] %s: %s", conn->RemoteAddr().String(), r.error().Message());
      break;
    }
    if (!*r) break;
  }
  (void)conn->Close();
}

awaitable<Result<bool>> Listener::handleRequest(ConnPtr conn, const inbound::Additions& additions, bool layerUser) {
  // A fresh reader for each request: the previous one ended on the client's empty chunk.
  auto reader = std::make_unique<BufReader>(conn, BufReader::kDefaultSize);
  // The wait for a request (the first, or the next on a reused stream) is bounded like a head.
  inbound::HeadGuard guard(conn);
  uint8_t head[2];
  if (auto e = co_await ReadExact(*reader, head); !e) {
    // A reused stream the client leaves at a request boundary ends here without fault.
    if (Is(e.error(), ErrEOF)) co_return false;
    co_return e.error();
  }
  if (head[0] != 1) co_return Errorf("snell invalid protocol version: %d", int(head[0]));
  const uint8_t command = head[1];
  if (command == kCommandPing) {
    guard.Stop();
    uint8_t pong = kReplyPong;
    if (auto w = co_await conn->Write(std::span(&pong, 1)); !w) co_return w.error();
    co_return false;
  }
  auto clientID = co_await readClientID(*reader);
  if (!clientID) co_return clientID.error();
  if (command == sn::kCommandUDP) {
    if (!config_.UDP) co_return NewError("snell UDP is disabled");
    guard.Stop();
    if (auto r = co_await handleUDP(Tunnel(), conn, std::move(reader), *clientID, additions, layerUser); !r) {
      co_return r.error();
    }
    co_return false;
  }
  if (command != sn::kCommandConnect && command != sn::kCommandConnectReuse) {
    co_return Errorf("snell unknown command: %d", int(command));
  }
  // handleTCP
  auto hostLen = co_await ReadByte(*reader);
  if (!hostLen) co_return hostLen.error();
  if (*hostLen == 0) co_return NewError("snell connect host is empty");
  std::vector<uint8_t> hp(size_t(*hostLen) + 2);
  if (auto e = co_await ReadExact(*reader, hp); !e) co_return e.error();
  guard.Stop();
  const std::string host(hp.begin(), hp.end() - 2);
  const uint16_t port = uint16_t(hp[*hostLen] << 8 | hp[*hostLen + 1]);
  auto m = metadata(constant::NetWork::TCP, host, port, *conn, *clientID, additions, layerUser);
  auto state = std::make_shared<RequestState>();
  state->conn = conn;
  state->reuse = command == sn::kCommandConnectReuse;
  Tunnel()->HandleTCPConn(std::make_shared<tcpRequestConn>(state, std::move(reader)), std::move(m));
  while (!state->done) co_await state->waiters.Wait();
  if (state->endError) co_return state->endError;
  co_return state->reuse;
}

Result<std::shared_ptr<Listener>> Prepare(TunnelPtr tunnel, inbound::Additions additions, config::SnellServer config) {
  if (config.Version == 0) config.Version = 4;
  if (config.Version < 1 || config.Version > 5) {
    return Errorf("snell inbound version %d is not supported", config.Version);
  }
  if (config.Psk.empty()) return NewError("snell inbound requires psk");
  if (!config.ObfsMode.empty() && config.ObfsMode != "http" && config.ObfsMode != "tls") {
    return Errorf("snell inbound obfs mode error: %s", config.ObfsMode);
  }
  auto l = std::make_shared<Listener>(std::move(tunnel), std::move(additions), config);
  l->SetConfigText(config::RecordString(config));
  return l;
}

Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::SnellServer config) {
  auto prepared = Prepare(std::move(tunnel), std::move(additions), std::move(config));
  if (!prepared) return prepared.error();
  auto l = *prepared;
  const auto& rec = l->Settings();
  frame::Settings settings;
  // Blanks around the entries and empty entries are dropped.
  std::string_view rest = rec.Listen;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) {
      if (!settings.Listen.empty()) settings.Listen += ',';
      settings.Listen += item;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (settings.Listen.empty()) return Errorf("snell inbound listen address is empty: %q", rec.Listen);
  settings.ShadowTLS = rec.ShadowTLS;
  settings.ResTLS = rec.ResTLS;
  settings.JLS = rec.JLSConfig;
  if (auto r = l->Open(lc, settings, [] { return Result<void>(Ok()); }); !r) return r.error();
  return std::shared_ptr<config::MultiAddrListener>(l);
}

void Install() {
  kinds::SetSnellConstructor([](const inbound::ListenConfig& lc, TunnelPtr tunnel, inbound::Additions additions,
                                config::SnellServer record) -> Result<kinds::MultiAddrListenerPtr> {
    auto l = New(lc, std::move(tunnel), std::move(additions), std::move(record));
    if (!l) return l.error();
    return kinds::MultiAddrListenerPtr(*l);
  });
}

}  // namespace engine::listener::snell
