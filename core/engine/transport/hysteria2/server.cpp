/*
 * Runs the server side of Hysteria 2 over QUIC. Server listens, accepts connections and gives each
 * one a ServerConn, whose coroutines serve its control stream, unidirectional streams, request
 * streams and datagrams. A request with a known password marks the connection as authenticated;
 * other requests go to the masquerade handler. From then on proxy streams reach the handler as
 * proxyStream, and datagrams are sorted by session id into queues that serverSession reads. The
 * coroutines hold the ServerConn, which holds the Server, so both outlive the work in progress.
 */
#include "core/engine/transport/hysteria2/server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>
#include <unordered_map>

#include "core/engine/component/quic/wire.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/tuic/congestion_v2/brutal.h"

namespace engine::transport::hysteria2 {

using namespace std::chrono_literals;
namespace h3code = http3::code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;

// Gives a password of any length a digest of 32 bytes, so Authenticate compares values of one
// size.
std::array<uint8_t, 32> Digest(std::string_view s) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d.data());
  return d;
}

// The answer of one request stream: HEADERS, then DATA frames, then FIN.
class streamWriter final : public HTTPResponseWriter {
 public:
  // enc belongs to the ServerConn, so that connection has to outlive the writer; Request sees to
  // it by holding self.
  streamWriter(quic::StreamPtr st, http3::QpackEncoder* enc) : st_(std::move(st)), enc_(enc) {}
  awaitable<Result<void>> WriteHeader(int status, std::vector<http3::Field> headers) override {
    // The first header wins. A later call reports success and changes neither the status nor the
    // stream.
    if (wrote_header_) co_return Ok();
    wrote_header_ = true;
    status_ = status;
    std::vector<http3::Field> fields;
    // The status comes before the handler's fields, since HTTP/3 wants pseudo-header fields ahead
    // of the regular ones.
    fields.push_back({":status", std::to_string(status)});
    for (auto& f : headers) fields.push_back(std::move(f));
    auto section = enc_->Encode(int64_t(st_->StreamID()), fields);
    if (!section) co_return section.error();
    std::vector<uint8_t> out;
    http3::AppendFrameHeader(out, http3::frame::kHeaders, section->size());
    out.insert(out.end(), section->begin(), section->end());
    auto w = co_await st_->Write(out);
    if (!w) co_return w.error();
    co_return Ok();
  }
  awaitable<Result<void>> Write(std::span<const uint8_t> body) override {
    // A handler that writes a body without a header gets a 200 without further fields.
    if (!wrote_header_) {
      if (auto h = co_await WriteHeader(200, {}); !h) co_return h.error();
    }
    if (body.empty()) co_return Ok();
    std::vector<uint8_t> out;
    http3::AppendFrameHeader(out, http3::frame::kData, body.size());
    out.insert(out.end(), body.begin(), body.end());
    auto w = co_await st_->Write(out);
    if (!w) co_return w.error();
    co_return Ok();
  }
  // Called after the handler returns: one that wrote nothing still yields an empty 200, and
  // closing our side marks the end of the answer.
  awaitable<void> Finish() {
    if (!wrote_header_) (void)co_await WriteHeader(200, {});
    (void)st_->CloseWrite();
  }
  int Status() const { return status_; }

 private:
  quic::StreamPtr st_;
  http3::QpackEncoder* enc_;
  bool wrote_header_ = false;
  int status_ = 0;
};

// The answer when no masquerade handler is configured. It keeps no state, so one object serves all
// connections.
class notFound final : public MasqueradeHandler {
 public:
  awaitable<void> ServeHTTP(const HTTPRequest&, HTTPResponseWriter& w) override {
    static constexpr std::string_view kBody = "404 page not found\n";
    std::vector<http3::Field> h;
    h.push_back({"content-type", "text/plain; charset=utf-8"});
    // Taken from the body itself, 19 bytes here, so the two cannot drift apart.
    h.push_back({"content-length", std::to_string(kBody.size())});
    (void)co_await w.WriteHeader(404, std::move(h));
    (void)co_await w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size()));
  }
};

}  // namespace

// One client's connection: its HTTP/3 side until the authentication, then its proxy streams
// and UDP sessions.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  struct Message {
    std::vector<uint8_t> storage;
    // A view into storage: part of a datagram, or the whole of a reassembled packet. Moving a
    // Message keeps the vector's buffer and so the view; a copy's data would still point into the
    // original.
    std::span<const uint8_t> data;
    std::string addr;
  };
  using Queue = Channel<Message>;

  ServerConn(std::shared_ptr<Server> srv, quic::ConnectionPtr conn) : srv_(std::move(srv)), conn_(std::move(conn)) {}

  // Needs the object to be held by a shared_ptr already, so it cannot be called from the
  // constructor. Each coroutine keeps its own reference, and the ServerConn lives until the last
  // of them and the last session are done.
  void Start() {
    auto self = shared_from_this();
    Spawn(Control(self));
    Spawn(AcceptUni(self));
    Spawn(AcceptBidi(self));
    if (!srv_->o_.disableUDP) Spawn(Datagrams(self));
  }

  quic::Connection& Conn() { return *conn_; }
  bool Authenticated() const { return authenticated_; }
  const std::string& User() const { return user_; }

  // The sessions of a connection share the one sendBuf_.
  Result<void> SendUDP(const UDPMessage& m) { return SendUDPMessage(*conn_, m, srv_->o_.udpMTU, sendBuf_); }
  // The queue is compared as well as the id, so a session that ends late cannot remove a newer one
  // that uses the same id.
  void EndSession(uint32_t id, const std::shared_ptr<Queue>& q) {
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second == q) sessions_.erase(it);
  }

 private:
  // Our control stream: SETTINGS with no QPACK dynamic table.
  static awaitable<void> Control(std::shared_ptr<ServerConn> self) {
    auto st = co_await self->conn_->OpenUniStreamSync(Context());
    if (!st) co_return;
    std::vector<uint8_t> out;
    quic::WireWriter(out).Varint(http3::stream_type::kControl);
    // With a table capacity of 0 the client's encoder has nothing to insert, and no header section
    // has to wait for another stream. That is why ReadUni may throw the QPACK streams' bytes away.
    const http3::Setting settings[] = {{http3::setting::kQpackMaxTableCapacity, 0},
                                       {http3::setting::kQpackBlockedStreams, 0}};
    http3::AppendSettingsFrame(out, settings);
    (void)co_await (*st)->Write(out);
    // Kept in the connection because HTTP/3 requires the control stream to stay open as long as
    // the connection does.
    self->control_ = *st;
  }

  // The client's unidirectional streams: its control stream is read and checked, its QPACK
  // streams drained, anything else refused.
  static awaitable<void> AcceptUni(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto st = co_await self->conn_->AcceptUniStream(Context());
      if (!st) co_return;
      // Each stream gets its own coroutine, so one that sends slowly does not hold up the next.
      Spawn(ReadUni(self, *st));
    }
  }
  static awaitable<void> ReadUni(std::shared_ptr<ServerConn> self, quic::StreamPtr st) {
    std::vector<uint8_t> buf(4096), head;
    uint64_t type = 0;
    std::span<const uint8_t> rest;
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) co_return;
      // The stream type is a varint of 1 to 8 bytes and may arrive in pieces, so the bytes are
      // gathered until it decodes.
      head.insert(head.end(), buf.begin(), buf.begin() + *n);
      quic::WireReader r(head);
      if (r.Varint(&type)) {
        // What came along with the type is already content of the stream. rest points into head,
        // which must not change after this.
        rest = std::span<const uint8_t>(head).subspan(r.Offset());
        break;
      }
    }
    if (type == http3::stream_type::kControl) {
      http3::FrameReader reader(http3::FrameReader::kControl);
      auto in = rest;
      for (;;) {
        // Next shortens in by what it has taken. The frames themselves are not acted on here; what
        // matters is whether the reader reports an error.
        while (!in.empty()) {
          auto ev = reader.Next(in);
          if (!ev) {
            // An error that carries an HTTP/3 code closes the connection with that code, others
            // with the general protocol error.
            const auto* h = As<http3::H3Error>(ev.error());
            (void)self->conn_->CloseWithError(h ? h->code : h3code::kGeneralProtocolError, ev.error().Message());
            co_return;
          }
        }
        auto n = co_await st->Read(buf);
        if (!n) {
          // The critical stream ended while the connection goes on.
          if (!self->conn_->CloseReason())
            (void)self->conn_->CloseWithError(h3code::kClosedCriticalStream, "control stream closed");
          co_return;
        }
        in = std::span<const uint8_t>(buf.data(), *n);
      }
    }
    if (type == http3::stream_type::kQpackEncoder || type == http3::stream_type::kQpackDecoder) {
      // Read and discarded so that flow control does not stall the client.
      while (co_await st->Read(buf)) {
      }
      co_return;
    }
    // An unknown stream type costs the client this stream, not the connection.
    st->CancelRead(h3code::kStreamCreationError);
  }

  static awaitable<void> AcceptBidi(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto st = co_await self->conn_->AcceptStream(Context());
      if (!st) co_return;
      Spawn(HandleStream(self, *st));
    }
  }

  // Ends both directions: asks the client to stop sending and resets our side.
  static void Refuse(quic::Stream& st, uint64_t code) {
    st.CancelRead(code);
    st.Reset(code);
  }

  static awaitable<void> HandleStream(std::shared_ptr<ServerConn> self, quic::StreamPtr st) {
    std::vector<uint8_t> buf(kReadChunk), head;
    uint64_t type = 0;
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) co_return;
      head.insert(head.end(), buf.begin(), buf.begin() + *n);
      quic::WireReader r(head);
      if (r.Varint(&type)) break;
      // A varint is complete within 8 bytes, so this bounds what is gathered before the stream is
      // given up.
      if (head.size() >= 8) co_return Refuse(*st, h3code::kFrameError);
    }
    // The type decides between a proxy request and an HTTP/3 one. head is passed on with the type
    // still in it, because both readers parse from the first byte.
    if (type == kFrameTypeTCPRequest) co_return co_await ProxyStreamOf(self, st, std::move(head));
    co_await Request(self, st, std::move(head));
  }

  // A proxy stream: only after the authentication; its header read with its bounds, then
  // the handler's.
  static awaitable<void> ProxyStreamOf(std::shared_ptr<ServerConn> self, quic::StreamPtr st, std::vector<uint8_t> head);

  static awaitable<void> Request(std::shared_ptr<ServerConn> self, quic::StreamPtr st, std::vector<uint8_t> first) {
    http3::FrameReader reader(http3::FrameReader::kResponse);
    std::vector<uint8_t> buf(kReadChunk);
    std::span<const uint8_t> in = first;
    std::optional<std::vector<http3::Field>> fields;
    // Reads until one HEADERS frame is decoded. A DATA frame before it refuses the stream, and
    // frames of other kinds are passed over.
    while (!fields) {
      while (!in.empty() && !fields) {
        auto ev = reader.Next(in);
        if (!ev) co_return Refuse(*st, h3code::kFrameError);
        if (ev->type == http3::FrameReader::Event::kHeaders) {
          // The decoder is shared by the requests of the connection, hence the stream id.
          auto d = self->decoder_.Decode(int64_t(st->StreamID()), ev->payload);
          if (!d) {
            const auto* h = As<http3::H3Error>(d.error());
            co_return Refuse(*st, h ? h->code : h3code::kMessageError);
          }
          fields = std::move(*d);
        } else if (ev->type == http3::FrameReader::Event::kData) {
          co_return Refuse(*st, h3code::kFrameUnexpected);
        }
      }
      if (fields) break;
      auto n = co_await st->Read(buf);
      if (!n) co_return;
      // The old input is used up at this point, so its buffer can be refilled; in has to be set
      // anew, as it may point to memory the assign has replaced.
      first.assign(buf.begin(), buf.begin() + *n);
      in = first;
    }
    HTTPRequest req;
    req.remote = self->conn_->RemoteAddr();
    for (auto& f : *fields) {
      if (f.name == ":method") {
        req.method = f.value;
      } else if (f.name == ":scheme") {
        req.scheme = f.value;
      } else if (f.name == ":authority") {
        req.authority = f.value;
      } else if (f.name == ":path") {
        // Pseudo-header fields go to members of their own, and unknown ones are dropped. Regular
        // fields are kept in the order they came.
        req.path = f.value;
      } else if (!f.name.empty() && f.name[0] != ':') {
        // host stands in for a missing :authority and does not replace one that is there.
        if (f.name == "host" && req.authority.empty()) req.authority = f.value;
        req.headers.push_back(std::move(f));
      }
    }
    auto& srv = *self->srv_;
    streamWriter w(st, &self->encoder_);
    // Method, authority and path must all match. Anything else, and a wrong password too, goes on
    // to the masquerade handler below, so a failed login gets the same answer as an ordinary
    // request.
    if (req.method == "POST" && req.authority == kAuthAuthority && req.path == kAuthPath) {
      std::string password, rx;
      for (const auto& f : req.headers) {
        // If a field is repeated, its last value counts.
        if (f.name == kHeaderAuth) password = f.value;
        if (f.name == kHeaderCCRX) rx = f.value;
      }
      if (auto user = srv.Authenticate(password)) {
        // The first success fixes the user and the sending rate. A repeated login on the same
        // connection is answered the same way but changes neither, and it is not counted again.
        if (!self->authenticated_) {
          self->authenticated_ = true;
          self->user_ = *user;
          srv.stats_.authenticated++;
          // Our sending rate: ours lowered to what the client can take, never above ours.
          if (auto rate = NegotiatedRate(srv.o_.sendBPS, rx, srv.o_.ignoreClientBandwidth)) {
            self->conn_->ReplaceCongestionController(tuic::congestion_v2::NewBrutalSender(*rate));
          } else if (srv.o_.setBBR) {
            srv.o_.setBBR(*self->conn_);
          }
        }
        // Tells the client how fast we can receive; "auto" leaves the choice of a rate to it.
        const std::string ccrx = srv.o_.ignoreClientBandwidth ? "auto" : std::to_string(srv.o_.recvBPS);
        std::vector<http3::Field> h;
        h.push_back({kHeaderUDP, srv.o_.disableUDP ? "false" : "true"});
        h.push_back({kHeaderCCRX, ccrx});
        h.push_back({kHeaderPadding, RandomPaddingText(256, 2047)});
        (void)co_await w.WriteHeader(kStatusAuthOK, std::move(h));
        co_await w.Finish();
        // The request's body was not read, so the client is told without an error that no more is
        // needed.
        st->CancelRead(h3code::kNoError);
        co_return;
      }
      srv.stats_.refusedAuth++;
    }
    srv.stats_.masqueraded++;
    static const auto kNotFound = std::make_shared<notFound>();
    // The default handler is made once, on first use, and shared from then on.
    auto handler = srv.o_.masquerade ? srv.o_.masquerade : std::static_pointer_cast<MasqueradeHandler>(kNotFound);
    co_await handler->ServeHTTP(req, w);
    co_await w.Finish();
    st->CancelRead(h3code::kNoError);
  }

  static awaitable<void> Datagrams(std::shared_ptr<ServerConn> self);

  std::shared_ptr<Server> srv_;
  quic::ConnectionPtr conn_;
  quic::StreamPtr control_;
  http3::QpackEncoder encoder_;
  http3::QpackDecoder decoder_;
  // Set by Request and not reset while the connection lasts. ProxyStreamOf and Datagrams test it
  // before they relay anything.
  bool authenticated_ = false;
  std::string user_;
  // Keyed by the session id the client chose. An entry goes when its session closes, or with the
  // rest when the datagram loop ends.
  std::unordered_map<uint32_t, std::shared_ptr<Queue>> sessions_;
  Defragger defragger_;
  // Room for the largest UDP payload size, allocated once per connection.
  std::vector<uint8_t> sendBuf_ = std::vector<uint8_t>(65535);
};

namespace {

class proxyStream final : public ProxyStream {
 public:
  // rest holds the bytes that arrived together with the request header but belong to the proxied
  // data.
  proxyStream(quic::StreamPtr s, std::vector<uint8_t> rest) : s_(std::move(s)), rest_(std::move(rest)) {}
  // A handler that just drops the stream still closes it.
  ~proxyStream() override { (void)s_->Close(); }
  awaitable<Result<void>> Answer(bool ok, std::string message) override {
    // A second answer is ignored and reported as success.
    if (answered_) co_return Ok();
    // Set before the write suspends, so a Read or Write that runs meanwhile does not send another
    // answer.
    answered_ = true;
    std::vector<uint8_t> out;
    // A longer message is cut to the protocol's limit instead of failing the answer.
    if (message.size() > kMaxMessageLength) message.resize(kMaxMessageLength);
    if (auto r = AppendTCPResponse(out, ok, message, RandomPadding(128, 1023)); !r) co_return r.error();
    auto w = co_await s_->Write(out);
    if (!w) co_return w.error();
    if (!ok) (void)s_->Close();
    co_return Ok();
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Using the stream means accepting it: a handler that reads or writes without having answered
    // sends the positive answer first. The client thus sees the answer before any proxied bytes.
    if (!answered_) {
      if (auto a = co_await Answer(true, ""); !a) co_return a.error();
    }
    // The early bytes come before the stream's own. With 10 of them and a 4-byte buffer the reads
    // give 4, 4 and 2, and the next one goes to the stream.
    if (off_ < rest_.size()) {
      const size_t n = std::min(b.size(), rest_.size() - off_);
      std::memcpy(b.data(), rest_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    co_return co_await s_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!answered_) {
      if (auto a = co_await Answer(true, ""); !a) co_return a.error();
    }
    co_return co_await s_->Write(b);
  }
  Result<void> Close() override { return s_->Close(); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  NetAddr LocalAddr() const override { return s_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return s_->SetWriteDeadline(t); }

 private:
  quic::StreamPtr s_;
  std::vector<uint8_t> rest_;
  size_t off_ = 0;
  bool answered_ = false;
};

// A UDP session on the server: the client's packets through the queue, replies as messages
// of the session.
class serverSession final : public PacketConn {
 public:
  serverSession(std::shared_ptr<ServerConn> c, uint32_t id, std::shared_ptr<ServerConn::Queue> q,
                std::chrono::nanoseconds idle)
      : c_(std::move(c)), id_(id), q_(std::move(q)), idle_(idle) {}
  // Takes the session out of the connection's map even if the handler never closed it.
  ~serverSession() override { (void)Close(); }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto q = q_;
    // The idle time starts anew with each ReadFrom, and writes do not extend it. With 60 s of idle
    // time and a read deadline 10 s away the wait lasts 10 s.
    SteadyTime deadline = SteadyClock::now() + idle_;
    if (readDeadline_ != SteadyTime() && readDeadline_ < deadline) deadline = readDeadline_;
    auto [ctx, cancel] = WithDeadline(Context(), deadline);
    auto m = co_await q->Receive(ctx);
    cancel();
    // Three ways to end without a packet, tested in this order: the queue was closed; the caller's
    // deadline passed, which leaves the session open for another read; or the idle time ran out,
    // which closes the session.
    if (!m) {
      if (q->Closed()) co_return ErrNetClosing;
      if (readDeadline_ != SteadyTime() && SteadyClock::now() >= readDeadline_) co_return ErrDeadlineExceeded;
      (void)Close();  // idle: the session ends
      co_return ErrNetClosing;
    }
    // A packet longer than b is cut, as with a UDP socket.
    const size_t n = std::min(b.size(), m->data.size());
    std::memcpy(b.data(), m->data.data(), n);
    // If the address does not parse, the packet is still delivered, with an empty address.
    auto a = NetAddr::Parse("udp", m->addr);
    co_return Datagram{n, a ? *a : NetAddr()};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (closed_) co_return ErrNetClosing;
    UDPMessage m;
    m.SessionID = id_;
    // addr is the peer the reply came from; it travels inside the message, as the QUIC datagram
    // itself carries no such address.
    m.Addr = addr.String();
    m.Data = b;
    if (auto r = c_->SendUDP(m); !r) co_return r.error();
    co_return b.size();
  }
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    // Closing the queue ends a waiting ReadFrom. Leaving the map means that a later datagram with
    // this id starts a new session.
    q_->Close();
    c_->EndSession(id_, q_);
    return Ok();
  }
  NetAddr LocalAddr() const override { return c_->Conn().LocalAddr(); }
  NetAddr RemoteAddr() const { return c_->Conn().RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    // Takes effect with the next ReadFrom; one already waiting keeps the deadline it computed.
    readDeadline_ = t;
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::shared_ptr<ServerConn> c_;
  uint32_t id_;
  std::shared_ptr<ServerConn::Queue> q_;
  std::chrono::nanoseconds idle_;
  SteadyTime readDeadline_{};
  bool closed_ = false;
};

}  // namespace

// Gives the client's address for a session made here and an empty one for other kinds of
// PacketConn.
NetAddr SessionRemoteAddr(const PacketConn& session) {
  const auto* s = dynamic_cast<const serverSession*>(&session);
  return s ? s->RemoteAddr() : NetAddr();
}

awaitable<void> ServerConn::ProxyStreamOf(std::shared_ptr<ServerConn> self, quic::StreamPtr st,
                                          std::vector<uint8_t> head) {
  auto& srv = *self->srv_;
  if (!self->authenticated_) {
    srv.stats_.rejectedStreams++;
    co_return Refuse(*st, h3code::kRequestRejected);
  }
  TCPRequestReader reader;
  std::vector<uint8_t> buf(kReadChunk);
  std::span<const uint8_t> in = head;
  for (;;) {
    // Feed reports false while the header is incomplete, true at its end, and an error when the
    // header breaks the rules, which refuses the stream.
    auto done = reader.Feed(in);
    if (!done) {
      srv.stats_.rejectedStreams++;
      co_return Refuse(*st, h3code::kMessageError);
    }
    if (*done) break;
    auto n = co_await st->Read(buf);
    if (!n) co_return;
    head.assign(buf.begin(), buf.begin() + *n);
    in = head;
  }
  // in is the last piece fed, and Consumed tells where the header ended within it. What follows
  // was sent early by the client, and it is copied because head ends with this coroutine.
  std::vector<uint8_t> rest(in.begin() + reader.Consumed(), in.end());
  srv.stats_.tcpStreams++;
  auto ps = std::make_shared<proxyStream>(st, std::move(rest));
  if (!srv.o_.handler) {
    (void)co_await ps->Answer(false, "no handler");
    co_return;
  }
  co_await srv.o_.handler->NewConnection(ps, reader.Address(), self->user_);
}

awaitable<void> ServerConn::Datagrams(std::shared_ptr<ServerConn> self) {
  auto conn = self->conn_;
  // An idle timeout of zero or less means 60 seconds.
  const auto idle = self->srv_->o_.udpIdleTimeout > 0ns ? self->srv_->o_.udpIdleTimeout : 60s;
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context());
    if (!d) break;
    if (!self->authenticated_) continue;  // nothing is relayed before the authentication
    auto m = UnpackUDP(*d);
    // A datagram that does not parse is dropped, and the connection goes on.
    if (!m) continue;
    Message out;
    out.addr = m->Addr;
    if (m->FragCount <= 1) {
      // m->Data points into the datagram's buffer. Moving the vector hands over that same buffer,
      // so the view stays valid.
      out.data = m->Data;
      out.storage = std::move(*d);
    } else {
      auto whole = self->defragger_.Feed(*m);
      // Fragments are still missing, so there is nothing to deliver yet.
      if (!whole) continue;
      out.storage = std::move(whole->storage);
      // Taken after the move, so it views the Message's own storage.
      out.data = out.storage;
    }
    auto it = self->sessions_.find(m->SessionID);
    if (it == self->sessions_.end()) {
      auto& srv = *self->srv_;
      if (!srv.o_.handler) continue;
      // The queue is bounded, and the TrySend below does not wait: when a handler reads too slowly
      // its packets are dropped, and the other sessions carry on.
      auto q = std::make_shared<Queue>(kSessionQueueSize);
      it = self->sessions_.emplace(m->SessionID, q).first;
      srv.stats_.udpSessions++;
      auto session = std::make_shared<serverSession>(self, m->SessionID, q, idle);
      Spawn(srv.o_.handler->NewPacketConnection(session, self->user_));
    }
    (void)it->second->TrySend(std::move(out));
  }
  // The connection is gone. Closing the queues makes the sessions' readers return ErrNetClosing,
  // so their handlers can finish.
  for (auto& [id, q] : self->sessions_) q->Close();
  self->sessions_.clear();
}

Result<ServerPtr> NewServer(ServerOptions o) {
  if (sodium_init() < 0) return NewError("hysteria2: libsodium could not start");
  if (!o.tls) return NewError("hysteria2: no TLS configuration");
  auto obfs = MakeObfuscator(o.salamanderPassword, o.geckoPassword, o.geckoMinPacketSize, o.geckoMaxPacketSize);
  if (!obfs) return obfs.error();
  if (o.tls->next_protos.empty()) {
    // The configuration is shared with the caller, so the protocol name is added to a copy.
    auto tls = std::make_shared<component::tls::utls::ServerConfig>(*o.tls);
    tls->next_protos = {"h3"};
    o.tls = std::move(tls);
  }
  if (o.udpMTU == 0) o.udpMTU = kDefaultUDPMTU;
  o.quic = CompleteQuicConfig(o.quic, o.disableUDP, true);
  std::vector<std::array<uint8_t, 32>> digests;
  std::vector<std::string> names;
  // digests and names run in parallel: entry i of one belongs to entry i of the other, and
  // Authenticate relies on that.
  for (const auto& [password, user] : o.users) {
    digests.push_back(Digest(password));
    names.push_back(user);
  }
  return std::make_shared<Server>(Server::Private{}, std::move(o), std::move(*obfs), std::move(digests),
                                  std::move(names));
}

Server::Server(Private, ServerOptions o, hysteria::obfs::ObfuscatorPtr obfs, std::vector<std::array<uint8_t, 32>> digests,
               std::vector<std::string> names)
    : o_(std::move(o)), obfs_(std::move(obfs)), digests_(std::move(digests)), names_(std::move(names)) {}

Server::~Server() { (void)Close(); }

std::optional<std::string> Server::Authenticate(std::string_view password) const {
  const auto d = Digest(password);
  std::optional<size_t> found;
  for (size_t i = 0; i < digests_.size(); i++) {
    // Every entry is compared, so the time says nothing of which one matched.
    const bool eq = CRYPTO_memcmp(d.data(), digests_[i].data(), d.size()) == 0;
    // Does not stop at a match. If two entries were equal, the later one would name the user.
    if (eq) found = i;
  }
  if (!found) return std::nullopt;
  return names_[*found];
}

// May be called for several sockets; each gets a listener and an accept loop of its own. After
// Close it refuses.
Result<void> Server::Start(PacketConnPtr pc) {
  if (closed_) return NewError("hysteria2: server closed");
  if (obfs_) pc = std::make_shared<hysteria::conns::udp::ObfsUDPConn>(std::move(pc), obfs_);
  quic::ListenerConfig lc;
  lc.conn = o_.quic;
  auto ln = quic::ListenEarly(pc, o_.tls, lc);
  if (!ln) return ln.error();
  listeners_.push_back(*ln);
  Spawn(AcceptLoop(*ln));
  return Ok();
}

awaitable<void> Server::AcceptLoop(quic::ListenerPtr ln) {
  // The loop waits with a weak reference, since a strong one would keep the Server alive and its
  // destructor, which closes the listeners, would not run. self is released at the end of each
  // round.
  std::weak_ptr<Server> weak = weak_from_this();
  for (;;) {
    auto c = co_await ln->Accept(Context());
    if (!c) break;
    auto self = weak.lock();
    if (!self) {
      (void)(*c)->CloseWithError(h3code::kNoError, "");
      break;
    }
    self->stats_.accepted++;
    // conns_ holds weak references, kept just so that Close can reach the connections. The expired
    // ones are cleared out at each accept, so the list does not grow with the server's age.
    std::erase_if(self->conns_, [](const auto& w) { return w.expired(); });
    self->conns_.push_back(*c);
    auto sc = std::make_shared<ServerConn>(self, *c);
    sc->Start();
  }
  if (auto self = weak.lock()) std::erase(self->listeners_, ln);
}

Result<void> Server::Close() {
  if (closed_) return Ok();
  // Set before anything is closed, so a second call, such as the destructor's, returns at once.
  closed_ = true;
  // A listener that fails to close does not stop the others; the last such error is returned.
  Result<void> last = Ok();
  for (auto& ln : listeners_)
    if (auto r = ln->Close(); !r) last = r;
  for (auto& w : conns_)
    if (auto c = w.lock()) (void)c->CloseWithError(h3code::kNoError, "");
  conns_.clear();
  return last;
}

}  // namespace engine::transport::hysteria2
