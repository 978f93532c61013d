/*
 * Serves HTTP/3 over accepted QUIC connections. An accept loop per listener wraps each connection
 * in a ServerConn, which opens the server's control stream, checks the client's unidirectional
 * streams and starts a task per request stream. That task reads the request head into a
 * ServerStream, runs the handler on it and finishes the stream. The running tasks own a ServerConn
 * through shared pointers, while the server's list and the idle timer hold weak ones. Streams of
 * one connection share its QPACK encoder and decoder.
 */
#include "core/engine/transport/http3/server.h"

#include <algorithm>
#include <array>

#include "core/engine/component/quic/wire.h"

namespace engine::transport::http3 {

namespace {

// Size of the read buffer each request stream holds for its whole life, and so the upper bound on
// the body bytes one Read can return.
constexpr size_t kServerReadChunk = 32 * 1024;

// A frame header (type and length as QUIC varints) into out; its size.
size_t PutServerFrameHeader(std::array<uint8_t, 16>& out, uint64_t type, uint64_t length) {
  // Two varints of at most 8 bytes each fill the 16-byte array exactly, so n cannot run past its
  // end.
  size_t n = 0;
  auto varint = [&](uint64_t v) {
    if (v < (1u << 6)) {
      out[n++] = uint8_t(v);
    } else if (v < (1u << 14)) {
      // The top two bits give the size of the number. A length of 300 is 0x012c, sent as 41 2c.
      out[n++] = uint8_t(0x40 | (v >> 8));
      out[n++] = uint8_t(v);
    } else if (v < (1u << 30)) {
      out[n++] = uint8_t(0x80 | (v >> 24));
      out[n++] = uint8_t(v >> 16);
      out[n++] = uint8_t(v >> 8);
      out[n++] = uint8_t(v);
    } else {
      // This form has 62 bits for the value, so v must be below 2^62 or its top bits would merge
      // with the size mark.
      out[n++] = uint8_t(0xc0 | (v >> 56));
      for (int s = 48; s >= 0; s -= 8) out[n++] = uint8_t(v >> s);
    }
  };
  varint(type);
  varint(length);
  return n;
}

}  // namespace

// One client's connection: our control stream, the client's unidirectional streams, and a
// task per request stream.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(quic::ConnectionPtr conn, ServerHandler handler, Duration idle)
      : conn_(std::move(conn)), handler_(std::move(handler)), idle_(idle) {}

  // Needs an owning shared_ptr already in place, since the tasks take their references from it.
  // The idle loop gets a weak one, or the timer itself would keep the connection alive.
  void Start(Context ctx) {
    auto self = shared_from_this();
    ctx_ = ctx;
    Spawn(ctx, Control(self));
    Spawn(ctx, AcceptUni(self));
    Spawn(ctx, AcceptBidi(self));
    idle_since_ = SteadyClock::now();
    // An idle time of zero or less means no idle closing at all.
    if (idle_ > Duration::zero()) Spawn(ctx, IdleLoop(weak_from_this(), idle_, ctx));
  }
  void Close() { (void)conn_->CloseWithError(code::kNoError, ""); }
  bool Ended() const { return bool(conn_->CloseReason()); }
  quic::Connection& Conn() { return *conn_; }

  QpackEncoder encoder_;
  QpackDecoder decoder_;

 private:
  static awaitable<void> Control(std::shared_ptr<ServerConn> self) {
    auto st = co_await self->conn_->OpenUniStreamSync(self->ctx_);
    if (!st) co_return;
    std::vector<uint8_t> out;
    // The stream type has to be the first thing on the stream, with SETTINGS as the first frame
    // behind it. Both settings are 0, which tells the client not to use a dynamic table or block
    // on one.
    quic::WireWriter(out).Varint(stream_type::kControl);
    const Setting settings[] = {{setting::kQpackMaxTableCapacity, 0}, {setting::kQpackBlockedStreams, 0}};
    AppendSettingsFrame(out, settings);
    (void)co_await (*st)->Write(out);
    // HTTP/3 wants the control stream open as long as the connection, so the reference is kept
    // here and the stream is not closed.
    self->control_ = *st;
  }

  static awaitable<void> AcceptUni(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto st = co_await self->conn_->AcceptUniStream(self->ctx_);
      if (!st) co_return;
      // Each stream gets its own task, so one that sends nothing does not hold up the accepting of
      // others.
      Spawn(self->ctx_, ReadUni(self, *st));
    }
  }

  // The client's control stream is read and checked, its QPACK encoder stream checked, its
  // decoder stream drained; other types are refused.
  static awaitable<void> ReadUni(std::shared_ptr<ServerConn> self, quic::StreamPtr st) {
    std::vector<uint8_t> buf(4096), head;
    uint64_t type = 0;
    std::span<const uint8_t> rest;
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) co_return;
      // The type is a varint and may arrive split over several reads, so bytes are gathered until
      // it parses.
      head.insert(head.end(), buf.begin(), buf.begin() + long(*n));
      quic::WireReader r(head);
      if (r.Varint(&type)) {
        // What came after the type in the same read is already stream content and must be handled
        // before the next Read. It points into head, which therefore must not change from here on.
        rest = std::span<const uint8_t>(head).subspan(r.Offset());
        break;
      }
    }
    // Errors on these streams end the whole connection, not just the stream. The code comes from
    // the H3Error if there is one, otherwise from the fallback.
    auto fail = [&](const Error& e, uint64_t fallback) {
      const auto* h = As<H3Error>(e);
      (void)self->conn_->CloseWithError(h ? h->code : fallback, e.Message());
    };
    if (type == stream_type::kControl) {
      // The flag is set before any frame is read, so a second control stream is refused even while
      // the first is still silent.
      if (std::exchange(self->peer_control_, true)) {
        (void)self->conn_->CloseWithError(code::kStreamCreationError, "second control stream");
        co_return;
      }
      FrameReader reader(FrameReader::kControl);
      auto in = rest;
      for (;;) {
        while (!in.empty()) {
          // Events are dropped: the reader runs for its checks, and the client's settings change
          // nothing here.
          auto ev = reader.Next(in);
          if (!ev) co_return fail(ev.error(), code::kGeneralProtocolError);
        }
        auto n = co_await st->Read(buf);
        if (!n) {
          // Losing the control stream is fatal for the connection, but when the connection has
          // already ended the failed read is just a result of that.
          if (!self->conn_->CloseReason())
            (void)self->conn_->CloseWithError(code::kClosedCriticalStream, "control stream closed");
          co_return;
        }
        in = std::span<const uint8_t>(buf.data(), *n);
      }
    }
    if (type == stream_type::kQpackEncoder) {
      if (!rest.empty()) {
        if (auto r = self->decoder_.ReadEncoderStream(rest); !r) co_return fail(r.error(), code::kQpackEncoderStreamError);
      }
      for (;;) {
        auto n = co_await st->Read(buf);
        if (!n) co_return;
        auto r = self->decoder_.ReadEncoderStream(std::span<const uint8_t>(buf.data(), *n));
        if (!r) co_return fail(r.error(), code::kQpackEncoderStreamError);
      }
    }
    if (type == stream_type::kQpackDecoder) {
      // Reading on without looking keeps the client from being held up by flow control on this
      // stream.
      while (co_await st->Read(buf)) {
      }
      co_return;
    }
    // An unknown type costs the client only this stream; the connection goes on.
    st->CancelRead(code::kStreamCreationError);
  }

  static awaitable<void> AcceptBidi(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto st = co_await self->conn_->AcceptStream(self->ctx_);
      if (!st) co_return;
      Spawn(self->ctx_, HandleStream(self, *st));
    }
  }

  static awaitable<void> HandleStream(std::shared_ptr<ServerConn> self, quic::StreamPtr st) {
    // Counted before the head is read, so a slow request head already keeps the idle loop from
    // closing the connection.
    self->active_++;
    auto s = std::make_shared<ServerStream>(self, st, std::vector<uint8_t>(kServerReadChunk), std::span<const uint8_t>());
    const bool head = co_await s->ReadHead();
    if (head) {
      auto h = self->handler_;
      co_await h(s);
      // Does nothing if the handler has already cancelled the stream.
      s->Finish();
    }
    // Only the last request to end restarts the idle clock. While others run, idle_since_ is out
    // of date and IdleLoop does not look at it.
    if (--self->active_ == 0) self->idle_since_ = SteadyClock::now();
  }

  // Closes the connection once it has had no request for the idle time.
  static awaitable<void> IdleLoop(std::weak_ptr<ServerConn> weak, Duration idle, Context ctx) {
    Duration wait = idle;
    for (;;) {
      auto slept = co_await Sleep(ctx, wait);
      if (!slept) co_return;
      // The strong reference is taken after the sleep and dropped at the end of each round, so a
      // sleeping loop does not hold the connection.
      auto self = weak.lock();
      if (!self || self->Ended()) co_return;
      wait = idle;
      if (self->active_ > 0) continue;
      const Duration quiet = SteadyClock::now() - self->idle_since_;
      if (quiet >= idle) {
        self->Close();
        co_return;
      }
      // Sleeps only for what is left. With an idle time of 30 s and the last request ended 10 s
      // ago, the next wait is 20 s.
      wait = idle - quiet;
    }
  }

  quic::ConnectionPtr conn_;
  ServerHandler handler_;
  Duration idle_;
  Context ctx_;
  quic::StreamPtr control_;
  bool peer_control_ = false;
  size_t active_ = 0;
  // Start sets it and HandleStream renews it; it has meaning only while active_ is 0.
  SteadyTime idle_since_{};
};

// ---- request streams ----

ServerStream::ServerStream(std::shared_ptr<ServerConn> cc, quic::StreamPtr st, std::vector<uint8_t> raw,
                           std::span<const uint8_t> unread)
    : cc_(std::move(cc)), st_(std::move(st)), raw_(std::move(raw)), unread_(unread) {}

ServerStream::~ServerStream() = default;

// The first match wins. An absent header and one with an empty value both give an empty view, and
// the view points into headers, so it is valid only while that list is unchanged.
std::string_view ServerStream::Header(std::string_view name) const {
  for (const auto& f : headers) {
    if (f.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; i++) {
      char c = name[i];
      // Only the asked name is lowered, because HTTP/3 sends field names in lower case:
      // "Content-Type" finds "content-type".
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      same = f.name[i] == c;
    }
    if (same) return f.value;
  }
  return {};
}

NetAddr ServerStream::RemoteAddr() const { return cc_->Conn().RemoteAddr(); }
NetAddr ServerStream::LocalAddr() const { return cc_->Conn().LocalAddr(); }
uint64_t ServerStream::StreamID() const { return st_->StreamID(); }

// Gives the next real event; kNone comes back only at the end of the stream. A payload may point
// into raw_, which the next read overwrites, so callers must be done with it before they call
// again.
awaitable<Result<FrameReader::Event>> ServerStream::NextEvent() {
  for (;;) {
    if (!unread_.empty()) {
      auto ev = reader_.Next(unread_);
      if (!ev) co_return ev.error();
      if (ev->type != FrameReader::Event::kNone) co_return ev;
      continue;
    }
    // The end is remembered, so later calls give it again without another read.
    if (eof_) co_return FrameReader::Event{};
    auto n = co_await st_->Read(raw_);
    if (!n) {
      if (Is(n.error(), ErrEOF)) {
        eof_ = true;
        // An end in the middle of a frame is an error, not a normal end of the request.
        if (auto f = reader_.Finish(); !f) co_return f.error();
        co_return FrameReader::Event{};
      }
      co_return n.error();
    }
    unread_ = std::span<const uint8_t>(raw_.data(), *n);
  }
}

awaitable<bool> ServerStream::ReadHead() {
  // Holds the stream for as long as this coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  auto refuse = [this](uint64_t c) {
    // Marks the stream as settled, so a later Finish or Cancel does not act on it again.
    done_ = true;
    st_->CancelRead(c);
    st_->Reset(c);
  };
  for (;;) {
    auto ev = co_await NextEvent();
    if (!ev) {
      const auto* h = As<H3Error>(ev.error());
      // Only protocol errors are answered with a reset; a failed transport read carries no HTTP/3
      // code to send.
      if (h) refuse(h->code);
      co_return false;
    }
    if (ev->type == FrameReader::Event::kNone) {
      refuse(code::kRequestIncomplete);
      co_return false;
    }
    if (ev->type != FrameReader::Event::kHeaders) continue;
    auto fields = cc_->decoder_.Decode(int64_t(st_->StreamID()), ev->payload);
    if (!fields) {
      const auto* h = As<H3Error>(fields.error());
      refuse(h ? h->code : code::kMessageError);
      co_return false;
    }
    for (auto& f : *fields) {
      if (f.name == ":method") {
        method = std::move(f.value);
      } else if (f.name == ":scheme") {
        scheme = std::move(f.value);
      } else if (f.name == ":authority") {
        authority = std::move(f.value);
      } else if (f.name == ":path") {
        path = std::move(f.value);
      } else if (!f.name.empty() && f.name[0] != ':') {
        // Host stands in only when no authority has been seen yet. The value is copied, since the
        // field itself still moves into headers below.
        if (f.name == "host" && authority.empty()) authority = f.value;
        headers.push_back(std::move(f));
      }
    }
    // A CONNECT names only its authority; every other request its scheme and path too.
    const bool connect = method == "CONNECT";
    // GET with a scheme but no path is refused, while CONNECT passes with an authority alone.
    if (method.empty() || (connect && authority.empty()) || (!connect && (scheme.empty() || path.empty()))) {
      refuse(code::kMessageError);
      co_return false;
    }
    co_return true;
  }
}

awaitable<Result<size_t>> ServerStream::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  if (b.empty()) co_return size_t(0);
  // New events are fetched only once data_ is used up, because it may point into the buffer that
  // fetching refills. An empty DATA frame just goes round again. A 5-byte piece read with a 2-byte
  // buffer comes out as 2, 2 and 1.
  while (data_.empty()) {
    if (read_closed_) co_return ErrEOF;
    auto ev = co_await NextEvent();
    if (!ev) co_return ev.error();
    switch (ev->type) {
      case FrameReader::Event::kNone: co_return ErrEOF;
      case FrameReader::Event::kData: data_ = ev->payload; break;
      case FrameReader::Event::kHeaders: {  // trailers: checked, not kept
        // Decoding still matters for trailers that are thrown away, as a bad section must fail the
        // read. The loop then goes on to the end of the stream.
        auto t = cc_->decoder_.Decode(int64_t(st_->StreamID()), ev->payload);
        if (!t) co_return t.error();
        break;
      }
      default: break;
    }
  }
  const size_t n = std::min(b.size(), data_.size());
  std::copy_n(data_.begin(), n, b.begin());
  data_ = data_.subspan(n);
  co_return n;
}

awaitable<Result<void>> ServerStream::WriteHeader(int status, std::vector<Field> fields) {
  auto self = shared_from_this();
  if (wrote_header_) co_return Ok();
  // Set before the first suspension, so another call made while this one is writing does not send
  // a second head. Later calls return Ok and their status is ignored.
  wrote_header_ = true;
  status_ = status;
  // Pseudo-header fields must come before the regular ones, so the status goes in at the front.
  fields.insert(fields.begin(), Field{":status", std::to_string(status)});
  auto section = cc_->encoder_.Encode(int64_t(st_->StreamID()), fields);
  if (!section) co_return section.error();
  head_out_.clear();
  AppendFrameHeader(head_out_, frame::kHeaders, section->size());
  head_out_.insert(head_out_.end(), section->begin(), section->end());
  auto w = co_await st_->Write(head_out_);
  if (!w) co_return w.error();
  co_return Ok();
}

// The first write sends a 200 head if none was sent. Frame header and payload are two separate
// writes, so a caller must await one Write before starting the next, or their bytes could mix. 300
// bytes go out as 00 41 2c and then the data, and b must stay valid until the call completes.
awaitable<Result<void>> ServerStream::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (!wrote_header_) {
    if (auto h = co_await WriteHeader(200); !h) co_return h.error();
  }
  // An empty write still gets the head out but adds no DATA frame.
  if (b.empty()) co_return Ok();
  std::array<uint8_t, 16> h;
  const size_t n = PutServerFrameHeader(h, frame::kData, b.size());
  if (auto w = co_await st_->Write(std::span<const uint8_t>(h.data(), n)); !w) co_return w.error();
  if (auto w = co_await st_->Write(b); !w) co_return w.error();
  co_return Ok();
}

// Ends only the request side: buffered data is dropped, later reads give ErrEOF, and the response
// can still be written. After the client's own end there is nothing left to cancel.
void ServerStream::CloseRead() {
  if (read_closed_) return;
  read_closed_ = true;
  data_ = {};
  if (!eof_) st_->CancelRead(code::kNoError);
}

// Aborts both directions. Whichever of this, Finish and a refused head comes first decides how the
// stream ends.
void ServerStream::Cancel() {
  if (done_) return;
  done_ = true;
  st_->CancelRead(code::kRequestCancelled);
  st_->Reset(code::kRequestCancelled);
}

void ServerStream::Finish() {
  if (done_) return;
  done_ = true;
  if (!wrote_header_) {
    // A handler that answered nothing: an empty 200, sent in the background.
    Spawn([](std::shared_ptr<ServerStream> s) -> awaitable<void> {
      (void)co_await s->WriteHeader(200);
      (void)s->st_->CloseWrite();
      if (!s->eof_) s->st_->CancelRead(code::kNoError);
    }(shared_from_this()));
    // The task closes the stream itself after the head. Going on from here would close the write
    // side before the head is out. The task takes the stream as a parameter, which its coroutine
    // frame keeps, while a capture would die with the temporary lambda.
    return;
  }
  (void)st_->CloseWrite();
  if (!eof_) st_->CancelRead(code::kNoError);
}

// ---- the server ----

Server::Server(Private, ServerOptions o) : o_(std::move(o)) {
  // One context covers the accept loops and the connections' tasks, so a single cancel in Close
  // reaches them together.
  auto [c, cancel] = WithCancel(Context());
  ctx_ = c;
  cancel_ = cancel;
}

Server::~Server() { (void)Close(); }

ServerPtr NewServer(ServerOptions o) { return std::make_shared<Server>(Server::Private{}, std::move(o)); }

// The server must be owned by a shared_ptr, as one from NewServer is, for the weak reference to
// work. May be called once for each listener.
void Server::Serve(quic::ListenerPtr ln) {
  listeners_.push_back(ln);
  Spawn(ctx_, AcceptLoop(weak_from_this(), ln, ctx_));
}

awaitable<void> Server::AcceptLoop(std::weak_ptr<Server> weak, quic::ListenerPtr ln, Context ctx) {
  for (;;) {
    auto c = co_await ln->Accept(ctx);
    if (!c) co_return;
    // Locked only after a connection arrives, so a waiting loop does not keep the server alive. A
    // connection that lands after the server closed is turned away at once.
    auto self = weak.lock();
    if (!self || self->closed_) {
      (void)(*c)->CloseWithError(code::kNoError, "");
      co_return;
    }
    // Runs before any stream of the connection is accepted.
    if (self->o_.on_connection) self->o_.on_connection(**c);
    auto sc = std::make_shared<ServerConn>(*c, self->o_.handler, self->o_.idle_timeout);
    // Ended connections are swept out on each accept, which keeps the list from growing for the
    // life of the server.
    std::erase_if(self->conns_, [](const std::weak_ptr<ServerConn>& w) {
      auto s = w.lock();
      return !s || s->Ended();
    });
    self->conns_.push_back(sc);
    sc->Start(self->ctx_);
  }
}

Result<void> Server::Close() {
  if (closed_) return Ok();
  closed_ = true;
  Result<void> last = Ok();
  for (const auto& l : listeners_) {
    // A listener that fails to close does not stop the rest; the last failure is the one returned.
    if (auto r = l->Close(); !r) last = r;
  }
  for (const auto& w : conns_) {
    if (auto s = w.lock()) s->Close();
  }
  conns_.clear();
  // Comes after the connections were told to close, so their close goes out before the tasks are
  // cancelled.
  if (cancel_) cancel_();
  return last;
}

// Counts live entries rather than taking the list's size, since ended ones stay in it until the
// next accept.
size_t Server::Connections() const {
  size_t n = 0;
  for (const auto& w : conns_) {
    auto s = w.lock();
    if (s && !s->Ended()) n++;
  }
  return n;
}

}  // namespace engine::transport::http3
