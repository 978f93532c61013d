/*
 * Carries proxied TCP and UDP over one shared QUIC connection, made at the first request and
 * replaced when opening a stream fails for good. Both dial methods take their stream from
 * openStreamWithReconnect, whose mutex lets concurrent callers share one handshake, then send a
 * request on it. A reader task for each connection passes datagrams through the defragger to the
 * queue registered under their session ID; quicPktConn reads that queue and sends directly on the
 * connection. The session table is made anew with each connection, so IDs given out by different
 * connections do not mix.
 */
#include "core/engine/transport/hysteria/core/client.h"

#include "core/engine/transport/hysteria/utils/utils.h"

namespace engine::transport::hysteria::core {

using namespace std::chrono_literals;

// A timeout counts as temporary too. openStreamWithReconnect returns such errors to its caller and
// keeps the connection, so streams already running on it are not cut.
bool IsTemporary(const Error& err) { return Is(err, quic::ErrStreamLimit) || err.Kind() == ErrorKind::kTimeout; }

uint64_t CongestionRate(uint64_t sendBPS, uint64_t serverRecvBPS) {
  // With sendBPS 100, a server value of 50 gives 50, while 101 gives 100. Zero needs its own test
  // because it would pass the comparison and yield a rate of 0.
  if (serverRecvBPS > 0 && serverRecvBPS <= sendBPS) return serverRecvBPS;
  return sendBPS;
}

namespace {

// The server's answer to a request; a failed read or a refusal closes the stream.
awaitable<Result<ServerResponse>> ReadAcceptedResponse(quic::Stream& s) {
  auto resp = co_await ReadServerResponse(s);
  if (!resp) {
    (void)s.Close();
    co_return resp.error();
  }
  if (!resp->OK) {
    (void)s.Close();
    co_return Errorf("connection rejected: %s", resp->Message);
  }
  co_return resp;
}

// The proxied TCP connection: one stream, whose response may still be unread (fast open).
class quicConn final : public Conn {
 public:
  quicConn(quic::StreamPtr s, NetAddr local, NetAddr remote, bool established)
      : orig_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), established_(established) {}
  ~quicConn() override { (void)orig_->Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The answer precedes the payload on the same stream, so it is consumed before any byte
    // reaches the caller. The flag is set only after acceptance; a failed or refused answer leaves
    // it false and the stream closed.
    if (!established_) {
      auto resp = co_await ReadAcceptedResponse(*orig_);
      if (!resp) co_return resp.error();
      established_ = true;
    }
    co_return co_await orig_->Read(b);
  }
  // Does not wait for the answer: with fast open, payload may leave before the server has accepted
  // the request, and the first Read reports a refusal.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return orig_->Write(b); }
  Result<void> Close() override { return orig_->Close(); }
  Result<void> CloseWrite() override { return orig_->CloseWrite(); }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(SteadyTime t) override { return orig_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return orig_->SetWriteDeadline(t); }
  bool Established() const { return established_; }

 private:
  quic::StreamPtr orig_;
  NetAddr local_, remote_;
  bool established_;
};

std::string SourceText(const udpMessage& m) { return JoinHostPort(m.Host, m.Port); }

uint16_t RandomMsgID() {
  // One generator per thread needs no lock. The range starts at 1, so 0 is never drawn.
  static thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(std::uniform_int_distribution<uint32_t>(1, 65535)(rng));
}

}  // namespace

// A UDP session: its stream holds it open, its packets arrive through the session queue.
class quicPktConn final : public UDPConn, public std::enable_shared_from_this<quicPktConn> {
 public:
  quicPktConn(quic::ConnectionPtr session, quic::StreamPtr stream, uint32_t id,
              std::shared_ptr<Channel<heldMessage>> queue, std::function<void()> closeFunc)
      : session_(std::move(session)),
        stream_(std::move(stream)),
        id_(id),
        msgCh_(std::move(queue)),
        closeFunc_(std::move(closeFunc)),
        sendBuf_(65535) {}
  // The task in hold() has only a weak reference, so dropping the last user pointer gets here even
  // while that task is still reading.
  ~quicPktConn() override { (void)Close(); }

  // Call this only once a shared_ptr owns the object: weak_from_this() is empty before that, so
  // the constructor cannot do it.
  void StartHolding() { Spawn(hold(weak_from_this(), stream_)); }

  awaitable<Result<Message>> ReadFrom() override {
    // Keeps the session alive while the coroutine is suspended, even if the caller drops its
    // pointer.
    auto self = shared_from_this();
    std::optional<heldMessage> m;
    // A default SteadyTime means no deadline. One already past ends the call even if packets are
    // queued, and a deadline changed during the wait counts only from the next call.
    if (readDeadline_ != SteadyTime()) {
      if (SteadyClock::now() >= readDeadline_) co_return ErrDeadlineExceeded;
      auto [ctx, cancel] = WithDeadline(Context(), readDeadline_);
      m = co_await msgCh_->Receive(ctx);
      cancel();
      // An empty result means either that time ran out or that the queue was closed; the closed
      // case falls through to the "closed" error below.
      if (!m && !msgCh_->Closed()) co_return ErrDeadlineExceeded;
    } else {
      m = co_await msgCh_->Receive();
    }
    if (!m) co_return NewError("closed");
    Message out;
    out.addr = SourceText(m->msg);
    out.data = m->msg.Data;
    out.storage = std::move(m->storage);
    co_return out;
  }

  awaitable<Result<void>> WriteTo(std::span<const uint8_t> data, std::string addr) override {
    // Holds the session, and with it sendBuf_, until the send is finished.
    auto self = shared_from_this();
    auto hp = utils::SplitHostPort(addr);
    if (!hp) co_return hp.error();
    udpMessage m;
    m.SessionID = id_;
    m.Host = std::move(hp->first);
    m.Port = hp->second;
    m.Data = data;
    auto n = Pack(m, sendBuf_);
    if (!n) co_return n.error();
    auto s = session_->SendDatagram(std::span<const uint8_t>(sendBuf_.data(), *n));
    if (s) co_return Ok();
    // Only a size refusal leads to fragments; any other send error goes to the caller unchanged.
    const auto* tooLarge = As<quic::DatagramTooLargeError>(s.error());
    if (!tooLarge) co_return s.error();
    // The ID is set before the split, so the fragments are made from a message that already
    // carries it.
    m.MsgID = RandomMsgID();
    auto frags = fragUDPMessage(m, tooLarge->max_payload);
    if (!frags) co_return frags.error();
    for (const auto& f : *frags) {
      // m.Data points at the caller's bytes, not into sendBuf_, so the refused packet can be
      // overwritten here.
      auto fn = Pack(f, sendBuf_);
      if (!fn) co_return fn.error();
      // The first failure stops the loop; fragments sent before it are already on their way.
      if (auto fs = session_->SendDatagram(std::span<const uint8_t>(sendBuf_.data(), *fn)); !fs) co_return fs.error();
    }
    co_return Ok();
  }

  Result<void> Close() override {
    // The member is emptied before the call, so the callback runs at most once, however often
    // Close is called.
    if (closeFunc_) std::exchange(closeFunc_, nullptr)();
    return stream_->Close();
  }
  NetAddr LocalAddr() const override { return session_->LocalAddr(); }
  // The read deadline bounds ReadFrom, which waits on the queue; it is not given to the
  // stream, whose holding task would end the session at the first deadline.
  Result<void> SetDeadline(SteadyTime t) override {
    readDeadline_ = t;
    return stream_->SetWriteDeadline(t);
  }
  Result<void> SetReadDeadline(SteadyTime t) override {
    readDeadline_ = t;
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override { return stream_->SetWriteDeadline(t); }

 private:
  // Reads the session's stream and drops what comes until it fails (the server ended the
  // session, or the stream was closed), then closes the session.
  static awaitable<void> hold(std::weak_ptr<quicPktConn> weak, quic::StreamPtr stream) {
    uint8_t buf[1024];
    for (;;) {
      auto r = co_await stream->Read(buf);
      if (!r) break;
    }
    if (auto self = weak.lock()) (void)self->Close();
  }

  quic::ConnectionPtr session_;
  quic::StreamPtr stream_;
  uint32_t id_;
  std::shared_ptr<Channel<heldMessage>> msgCh_;
  std::function<void()> closeFunc_;
  std::vector<uint8_t> sendBuf_;
  SteadyTime readDeadline_{};
};

Client::Client(Options o) : o_(std::move(o)) {}

Client::~Client() {
  // Close() leaves quicSession_ null, so this acts only on a client dropped without it.
  if (quicSession_) (void)quicSession_->CloseWithError(kCloseOK, "");
}

awaitable<Result<void>> Client::connectToServer(utils::PacketDialerPtr packetDialer) {
  auto conn = co_await o_.transport->QUICDial(o_.protocol, o_.serverAddr, o_.serverPorts, o_.tlsConfig, o_.quicConfig,
                                              o_.obfuscator, o_.hopInterval, packetDialer);
  if (!conn) co_return conn.error();
  auto c = *conn;
  auto [ctx, cancel] = WithTimeout(Context(), 10s);
  auto st = co_await c->OpenStreamSync(ctx);
  cancel();
  if (!st) {
    (void)c->CloseWithError(kCloseProtocolError, "protocol error");
    co_return st.error();
  }
  auto stream = *st;
  if (auto w = co_await WriteClientHello(*stream, o_.sendBPS, o_.recvBPS, o_.auth); !w) {
    (void)c->CloseWithError(kCloseProtocolError, "protocol error");
    co_return w.error();
  }
  auto sh = co_await ReadServerHello(*stream);
  if (!sh) {
    (void)c->CloseWithError(kCloseProtocolError, "protocol error");
    co_return sh.error();
  }
  if (sh->OK && o_.congestionFactory) {
    // The server's receive rate caps ours. The controller is swapped before the connection is
    // published, so request streams start under it.
    if (auto cc = o_.congestionFactory(CongestionRate(o_.sendBPS, sh->RecvBPS))) c->ReplaceCongestionController(std::move(cc));
  }
  if (!sh->OK) {
    (void)c->CloseWithError(kCloseAuthError, "auth error");
    co_return Errorf("auth error: %s", sh->Message);
  }
  // Close() does not take the reconnect mutex and may run during any wait above. It cannot see
  // this connection, as quicSession_ is not yet set, so the connection is closed here instead of
  // outliving the client's closing.
  if (closed_) {
    (void)c->CloseWithError(kCloseOK, "");
    co_return NewError("closed");
  }
  auto table = std::make_shared<SessionTable>();
  udpSessionMap_ = table;
  Spawn(handleMessage(c, table));
  quicSession_ = c;
  controlStream_ = stream;
  co_return Ok();
}

awaitable<void> Client::handleMessage(quic::ConnectionPtr conn, std::shared_ptr<SessionTable> table) {
  // The reader must not keep the client alive: it takes a strong reference for each datagram and
  // drops it before waiting again.
  std::weak_ptr<Client> weak = weak_from_this();
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context());
    if (!d) break;
    auto self = weak.lock();
    if (!self) break;
    self->deliver(*table, std::move(*d));
  }
}

bool Client::deliver(SessionTable& table, std::vector<uint8_t> datagram) {
  heldMessage h;
  // The bytes move into h first, so the message and the buffer it was parsed from travel on
  // together.
  h.storage = std::move(datagram);
  auto m = Unpack(h.storage);
  if (!m) return false;
  h.msg = std::move(*m);
  auto whole = udpDefragger_.Feed(std::move(h));
  // Nothing to queue yet, as when other fragments are still to come.
  if (!whole) return false;
  auto it = table.find(whole->msg.SessionID);
  if (it == table.end()) return false;
  return it->second->TrySend(std::move(*whole));  // a full queue drops the message
}

bool Client::HandleDatagram(std::vector<uint8_t> datagram) {
  if (!udpSessionMap_) return false;
  return deliver(*udpSessionMap_, std::move(datagram));
}

awaitable<Result<Client::Opened>> Client::openStreamWithReconnect(utils::PacketDialerPtr packetDialer) {
  auto self = shared_from_this();
  // Held across connecting and opening: a caller that arrives during a handshake waits, then finds
  // quicSession_ set and uses it.
  auto guard = co_await reconnectMutex_.Lock();
  // Checked after the lock, since Close() may have run during the wait for it.
  if (closed_) co_return NewError("closed");
  if (!quicSession_) {
    if (auto r = co_await connectToServer(packetDialer); !r) co_return r.error();
  }
  auto st = quicSession_->OpenStream();
  if (st) co_return Opened{quicSession_, *st};
  if (IsTemporary(st.error())) co_return st.error();
  // The connection is gone: it is closed (its reader and sessions end with it) and replaced.
  auto old = std::exchange(quicSession_, nullptr);
  controlStream_ = nullptr;
  (void)old->CloseWithError(kCloseOK, "");
  // There is one retry. connectToServer sets quicSession_ only on success, so after a failure the
  // next request dials afresh.
  if (auto r = co_await connectToServer(packetDialer); !r) co_return r.error();
  auto st2 = quicSession_->OpenStream();
  if (!st2) co_return st2.error();
  co_return Opened{quicSession_, *st2};
}

awaitable<Result<ConnPtr>> Client::DialTCP(std::string host, uint16_t port, utils::PacketDialerPtr packetDialer) {
  auto o = co_await openStreamWithReconnect(std::move(packetDialer));
  if (!o) co_return o.error();
  auto& [conn, stream] = *o;
  if (auto w = co_await WriteClientRequest(*stream, false, host, port); !w) {
    (void)stream->Close();
    co_return w.error();
  }
  if (!o_.fastOpen) {
    auto resp = co_await ReadAcceptedResponse(*stream);
    if (!resp) co_return resp.error();
  }
  co_return ConnPtr(std::make_shared<quicConn>(stream, conn->LocalAddr(), conn->RemoteAddr(), !o_.fastOpen));
}

awaitable<Result<UDPConnPtr>> Client::DialUDP(utils::PacketDialerPtr packetDialer) {
  auto o = co_await openStreamWithReconnect(std::move(packetDialer));
  if (!o) co_return o.error();
  auto& [conn, stream] = *o;
  // The request names no target, since WriteTo puts the address into each packet.
  if (auto w = co_await WriteClientRequest(*stream, true, "", 0); !w) {
    (void)stream->Close();
    co_return w.error();
  }
  // Awaited even with fast open, because the answer brings the session ID that the queue is
  // registered under.
  auto resp = co_await ReadAcceptedResponse(*stream);
  if (!resp) co_return resp.error();
  auto queue = std::make_shared<SessionQueue>(kSessionQueueSize);
  auto table = udpSessionMap_;
  if (!table || conn != quicSession_) {
    // The connection was replaced while the request was answered: the session belongs to
    // the table of its own connection, which no reader fills any more.
    table = std::make_shared<SessionTable>();
  }
  const uint32_t id = resp->UDPSessionID;
  (*table)[id] = queue;
  std::weak_ptr<SessionTable> weakTable = table;
  std::weak_ptr<SessionQueue> weakQueue = queue;
  // Weak references keep the callback from prolonging the life of the table or queue. Comparing
  // the queue as well as the ID spares a newer session that was given the same ID.
  auto closeFunc = [weakTable, weakQueue, id] {
    auto t = weakTable.lock();
    if (!t) return;
    auto it = t->find(id);
    if (it == t->end() || it->second != weakQueue.lock()) return;
    it->second->Close();
    t->erase(it);
  };
  auto pc = std::make_shared<quicPktConn>(conn, stream, id, queue, closeFunc);
  pc->StartHolding();
  co_return UDPConnPtr(pc);
}

Result<void> Client::Close() {
  // Set before anything else, so a connect still in progress finds it and closes its own
  // connection. A second Close finds no session and returns Ok.
  closed_ = true;
  if (!quicSession_) return Ok();
  auto c = std::exchange(quicSession_, nullptr);
  controlStream_ = nullptr;
  return c->CloseWithError(kCloseOK, "");
}

}  // namespace engine::transport::hysteria::core
