/*
 * Runs HTTP/3 requests over QUIC connections and keeps one reusable connection per server address.
 * RoundTrip finds or dials a connection, Open encodes the head and hands back a request stream,
 * and that stream turns raw QUIC bytes into frame events from which the head and then the body are
 * read. Beside the requests, an accept task starts a reader for each stream the server opens,
 * which takes in its settings, GOAWAY and QPACK instructions. Request streams share their
 * connection's QPACK decoder and its count of live requests, and a framing fault on one of them
 * ends the connection for all.
 */
#include "core/engine/transport/http3/client.h"

#include <algorithm>
#include <cctype>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::transport::http3 {

const Error ErrNoCachedConn = NewError("http3: no cached connection was available");
const Error ErrGoaway = NewError("http3: server sent GOAWAY");
const Error ErrBodyTooLarge = NewError("http3: response body too large");

namespace {

// Size of the buffer behind one QUIC read, not a limit on frames: a longer frame is worked through
// over several reads.
constexpr size_t kReadChunk = 16 * 1024;

// An error that is not an HTTP/3 one, such as a failed read, has no code of its own to send and
// becomes kInternalError.
uint64_t CloseCode(const Error& e) {
  if (auto* h = As<H3Error>(e)) return h->code;
  return code::kInternalError;
}

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 have where char is signed.
std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- request streams ----

RequestStream::RequestStream(std::shared_ptr<ClientConn> cc, quic::StreamPtr st)
    : cc_(std::move(cc)), st_(std::move(st)), raw_(kReadChunk) {
  // Counts RequestStream objects, not open QUIC streams: a finished response that a caller still
  // holds keeps its connection from counting as idle.
  cc_->active_++;
}

// Dropping the object before done_ is set abandons the request, so both directions are cancelled.
// Every path that ends the stream in another way has to set done_ first.
RequestStream::~RequestStream() {
  if (!done_) {
    st_->CancelRead(code::kRequestCancelled);
    st_->Reset(code::kRequestCancelled);
  }
  cc_->active_--;
}

uint64_t RequestStream::StreamID() const { return st_->StreamID(); }

// A framing fault on a response stream ends the connection; a head that is too large ends
// the request only.
Error RequestStream::Fail(const Error& e) {
  // These two codes concern this message alone, so other requests on the connection go on.
  if (auto* h = As<H3Error>(e); h && (h->code == code::kExcessiveLoad || h->code == code::kMessageError)) {
    st_->CancelRead(h->code);
    st_->Reset(h->code);
  } else {
    cc_->CloseWithError(e);
  }
  // Keeps Cancel and the destructor from resetting the stream a second time.
  done_ = true;
  return e;
}

// Gives the next complete event, reading from the stream only when unread_ is used up. A kNone
// event from here means the response has ended, while kNone from the reader just means it needs
// more bytes.
awaitable<Result<FrameReader::Event>> RequestStream::NextEvent() {
  for (;;) {
    if (!unread_.empty()) {
      // Next takes the bytes it uses off the front of unread_; the loop relies on that to move
      // forward.
      auto ev = reader_.Next(unread_);
      if (!ev) co_return Fail(ev.error());
      if (ev->type != FrameReader::Event::kNone) co_return ev;
      continue;
    }
    // Once set, eof_ makes later calls report the end again without touching the stream.
    if (eof_) co_return FrameReader::Event{};
    auto n = co_await st_->Read(raw_);
    if (!n) {
      if (Is(n.error(), ErrEOF)) {
        eof_ = true;
        // The end of the stream is clean only between frames; Finish reports one that was cut
        // short.
        if (auto f = reader_.Finish(); !f) co_return Fail(f.error());
        co_return FrameReader::Event{};
      }
      done_ = true;
      co_return n.error();
    }
    // unread_ points into raw_, so raw_ may be refilled only after unread_ is empty.
    unread_ = std::span<const uint8_t>(raw_.data(), *n);
  }
}

awaitable<Result<void>> RequestStream::WaitHeaders(Context ctx) {
  if (headers_done_) co_return Ok();
  auto st = st_;
  // When ctx ends, a read deadline of now makes the waiting Read fail. The callback holds the QUIC
  // stream and not this object, so it may run after the request is gone.
  auto reg = ctx.AfterFunc([st] { Dispatch([st] { (void)st->SetReadDeadline(SteadyClock::now()); }); });
  for (;;) {
    auto ev = co_await NextEvent();
    // The read that ctx interrupted fails with a deadline error; the caller gets the reason from
    // ctx instead.
    if (!ev) co_return ctx.Err() ? ctx.Err() : ev.error();
    if (ev->type == FrameReader::Event::kNone) {
      done_ = true;
      co_return NewH3Error(code::kRequestIncomplete, "response stream ended before its head");
    }
    if (ev->type == FrameReader::Event::kData) continue;  // the reader refuses these before HEADERS
    auto fields = cc_->decoder_.Decode(int64_t(st_->StreamID()), ev->payload);
    if (!fields) co_return Fail(fields.error());
    int status = 0;
    for (const auto& f : *fields) {
      if (f.name == ":status") {
        // Exactly three digits, so stoi can neither throw nor overflow: "200" passes, "20" and
        // "2x0" fail the request.
        if (f.value.size() != 3 || !std::all_of(f.value.begin(), f.value.end(), ::isdigit))
          co_return Fail(NewH3Error(code::kMessageError, "malformed :status"));
        status = std::stoi(f.value);
      }
    }
    // Zero stands for a missing field, and a literal "000" ends up here too.
    if (status == 0) co_return Fail(NewH3Error(code::kMessageError, "response head without :status"));
    // An interim head is dropped and the reader told to accept another one: a 103 followed by a
    // 200 leaves status_ at 200.
    if (status >= 100 && status < 200) {
      reader_.InterimHeaders();
      continue;
    }
    status_ = status;
    headers_.clear();
    // Pseudo-header fields, whose names start with a colon, are left out of the headers the caller
    // sees.
    for (auto& f : *fields)
      if (f.name.empty() || f.name[0] != ':') headers_.push_back(std::move(f));
    headers_done_ = true;
    // From here on the end of ctx must no longer cut off reads of the body.
    reg.Stop();
    co_return Ok();
  }
}

// Hands out body bytes, waiting for the head first if nobody has. Bytes of a DATA piece that do
// not fit in b stay in data_ for the next call.
awaitable<Result<size_t>> RequestStream::Read(std::span<uint8_t> b) {
  if (!headers_done_) {
    if (auto h = co_await WaitHeaders(); !h) co_return h.error();
  }
  if (b.empty()) co_return size_t(0);
  // A loop, because trailers and empty DATA frames bring no body bytes. NextEvent is called only
  // with data_ empty, since it may overwrite the buffer that data_ points into.
  while (data_.empty()) {
    auto ev = co_await NextEvent();
    if (!ev) co_return ev.error();
    switch (ev->type) {
      case FrameReader::Event::kNone: done_ = true; co_return ErrEOF;
      case FrameReader::Event::kData: data_ = ev->payload; break;
      case FrameReader::Event::kHeaders: {  // trailers: checked, not kept
        // Decoded even though the fields are dropped, so that a malformed section still fails the
        // response.
        auto t = cc_->decoder_.Decode(int64_t(st_->StreamID()), ev->payload);
        if (!t) co_return Fail(t.error());
        break;
      }
      default: break;
    }
  }
  // With room for 1000 bytes and 4096 at hand, 1000 are copied and 3096 wait in data_.
  const size_t n = std::min(b.size(), data_.size());
  std::copy_n(data_.begin(), n, b.begin());
  data_ = data_.subspan(n);
  co_return n;
}

// Collects the whole body, with ctx in force until its end. WaitHeaders drops its own hook on ctx
// once the head is in, hence the separate one here.
awaitable<Result<std::vector<uint8_t>>> RequestStream::ReadBody(Context ctx, size_t limit) {
  auto st = st_;
  auto reg = ctx.AfterFunc([st] { Dispatch([st] { (void)st->SetReadDeadline(SteadyClock::now()); }); });
  if (auto h = co_await WaitHeaders(ctx); !h) co_return h.error();
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      co_return ctx.Err() ? ctx.Err() : n.error();
    }
    // A body of exactly limit bytes is accepted. With a limit of 10000 and full 4096-byte reads,
    // the third would make 12288, so the request is cancelled and nothing is returned.
    if (out.size() + *n > limit) {
      Cancel();
      co_return ErrBodyTooLarge;
    }
    out.insert(out.end(), buf, buf + *n);
  }
  reg.Stop();
  co_return out;
}

// Sends b as one DATA frame, header and payload in two writes. A caller must wait for one Write to
// finish before starting another, or the frames would mix.
awaitable<Result<void>> RequestStream::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return Ok();
  std::vector<uint8_t> h;
  // Room for the largest header: type and length are varints of at most 8 bytes each.
  h.reserve(16);
  AppendFrameHeader(h, frame::kData, b.size());
  if (auto w = co_await st_->Write(h); !w) co_return w.error();
  if (auto w = co_await st_->Write(b); !w) co_return w.error();
  co_return Ok();
}

Result<void> RequestStream::CloseWrite() { return st_->CloseWrite(); }

void RequestStream::Cancel() {
  if (done_) return;
  done_ = true;
  st_->CancelRead(code::kRequestCancelled);
  st_->Reset(code::kRequestCancelled);
}

// Unlike Cancel, this finishes the sending side in order, so bytes already written are not thrown
// away by a reset; only the receiving side is stopped, with the caller's code.
void RequestStream::CloseTunnel(uint64_t stop_code) {
  if (done_) return;
  done_ = true;
  st_->CancelRead(stop_code);
  (void)st_->CloseWrite();
}

// ---- connections ----

ClientConn::ClientConn(Private, quic::ConnectionPtr c, ClientOptions o) : conn_(std::move(c)), opts_(std::move(o)) {}
ClientConn::~ClientConn() = default;

// Opens our control stream and sends the settings before any request can be made. The result does
// not wait for the server's settings; WaitSettings does that.
awaitable<Result<ClientConnPtr>> ClientConn::New(quic::ConnectionPtr c, ClientOptions o) {
  auto cc = std::make_shared<ClientConn>(Private{}, std::move(c), std::move(o));
  auto ctl = cc->conn_->OpenUniStream();
  if (!ctl) co_return ctl.error();
  // The stream type comes first, as a varint that fits in one byte, and SETTINGS must be the first
  // frame after it.
  std::vector<uint8_t> preface = {uint8_t(stream_type::kControl)};
  // Zero for both forbids the server a dynamic table, so no header section ever has to wait for
  // encoder instructions.
  std::vector<Setting> settings = {{setting::kQpackMaxTableCapacity, 0}, {setting::kQpackBlockedStreams, 0}};
  settings.insert(settings.end(), cc->opts_.extra_settings.begin(), cc->opts_.extra_settings.end());
  AppendSettingsFrame(preface, settings);
  if (auto w = co_await (*ctl)->Write(preface); !w) co_return w.error();
  cc->control_ = *ctl;
  // The task is given its own reference as a parameter, which lives in the coroutine frame. The
  // connection object therefore lasts at least until accepting fails.
  Spawn([](ClientConnPtr s) -> awaitable<void> { co_await s->AcceptLoop(); }(cc));
  co_return cc;
}

void ClientConn::Close() {
  broken_ = true;
  (void)conn_->CloseWithError(code::kNoError, "");
  settings_wq_.NotifyAll();
}

// The first error wins: once broken_ is set, later ones are ignored and the server sees only the
// first code and reason.
void ClientConn::CloseWithError(const Error& e) {
  if (broken_) return;
  broken_ = true;
  const auto* h = As<H3Error>(e);
  (void)conn_->CloseWithError(CloseCode(e), h ? h->reason : e.Message());
  settings_wq_.NotifyAll();
}

awaitable<Result<void>> ClientConn::WaitSettings(Context ctx) {
  // A wake-up only says that something changed, so both conditions are tested again. Settings that
  // arrived before a failure still count as success.
  while (!settings_received_) {
    if (Broken()) co_return conn_->CloseReason() ? conn_->CloseReason() : ErrNetClosing;
    auto w = co_await settings_wq_.Wait(ctx);
    if (!w) co_return w;
  }
  co_return Ok();
}

awaitable<void> ClientConn::AcceptLoop() {
  for (;;) {
    auto st = co_await conn_->AcceptUniStream(Context::Background());
    if (!st) break;
    // Each stream gets its own task, so one that stays silent does not hold up the others.
    Spawn([](ClientConnPtr s, quic::StreamPtr st) -> awaitable<void> { co_await s->ReadUniStream(std::move(st)); }(
        shared_from_this(), *st));
  }
  settings_wq_.NotifyAll();
}

// The type of a server's unidirectional stream, then its content.
awaitable<void> ClientConn::ReadUniStream(quic::StreamPtr st) {
  std::vector<uint8_t> buf(kReadChunk);
  std::vector<uint8_t> head;
  uint64_t type = 0;
  size_t used = 0;
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) co_return;  // a stream that ends before its type is ignored
    // The type varint may be split across reads, so bytes pile up in head until it parses: of a
    // two-byte type, the first read may bring just one.
    head.insert(head.end(), buf.begin(), buf.begin() + *n);
    component::quic::WireReader r(head);
    if (r.Varint(&type)) {
      used = r.Offset();
      break;
    }
  }
  // Content that came along with the type must be handed on, since the stream will not deliver it
  // again.
  std::vector<uint8_t> rest(head.begin() + used, head.end());
  switch (type) {
    case stream_type::kControl:
      if (peer_control_) {
        CloseWithError(NewH3Error(code::kStreamCreationError, "a second control stream"));
        co_return;
      }
      peer_control_ = true;
      co_await ReadControl(std::move(st), std::move(rest));
      co_return;
    case stream_type::kPush:  // we never allow a push
      CloseWithError(NewH3Error(code::kIDError, "push stream without MAX_PUSH_ID"));
      co_return;
    case stream_type::kQpackEncoder:
    case stream_type::kQpackDecoder: {
      // Each kind may be opened once per connection; the reference picks the flag that belongs to
      // this one.
      bool& seen = type == stream_type::kQpackEncoder ? peer_encoder_ : peer_decoder_;
      if (seen) {
        CloseWithError(NewH3Error(code::kStreamCreationError, "a second QPACK stream of one kind"));
        co_return;
      }
      seen = true;
      // Without a dynamic table the decoder stream has nothing for us; the encoder stream
      // may only set the capacity to 0.
      for (bool first = true;; first = false) {
        std::span<const uint8_t> in;
        if (first) {
          in = rest;
        } else {
          auto n = co_await st->Read(buf);
          if (!n) {
            if (Is(n.error(), ErrEOF))
              CloseWithError(NewH3Error(code::kClosedCriticalStream, "the server closed a QPACK stream"));
            co_return;
          }
          in = std::span<const uint8_t>(buf.data(), *n);
        }
        // Bytes on the decoder stream are read and dropped, which still lets its closing be
        // noticed.
        if (type == stream_type::kQpackEncoder && !in.empty()) {
          if (auto e = decoder_.ReadEncoderStream(in); !e) {
            CloseWithError(e.error());
            co_return;
          }
        }
      }
    }
    default:  // reserved and unknown types
      st->CancelRead(code::kStreamCreationError);
      co_return;
  }
}

awaitable<void> ClientConn::ReadControl(quic::StreamPtr st, std::vector<uint8_t> first) {
  FrameReader reader(FrameReader::kControl);
  std::vector<uint8_t> buf(kReadChunk);
  for (bool initial = true;; initial = false) {
    std::span<const uint8_t> in;
    if (initial) {
      in = first;
    } else {
      auto n = co_await st->Read(buf);
      if (!n) {
        if (Is(n.error(), ErrEOF))
          CloseWithError(NewH3Error(code::kClosedCriticalStream, "the server closed its control stream"));
        co_return;
      }
      in = std::span<const uint8_t>(buf.data(), *n);
    }
    while (!in.empty()) {
      auto ev = reader.Next(in);
      if (!ev) {
        CloseWithError(ev.error());
        co_return;
      }
      if (ev->type == FrameReader::Event::kSettings) {
        peer_settings_ = *ParseSettings(ev->payload);
        settings_received_ = true;
        settings_wq_.NotifyAll();
      } else if (ev->type == FrameReader::Event::kGoaway) {
        // A later GOAWAY may repeat or lower the ID but not raise it: 8 then 4 is accepted, 4 then
        // 8 ends the connection.
        if (goaway_ && ev->id > goaway_id_) {
          CloseWithError(NewH3Error(code::kIDError, "GOAWAY with a larger ID"));
          co_return;
        }
        goaway_ = true;
        goaway_id_ = ev->id;
      }
    }
  }
}

// Sends the request head on a new stream and returns without waiting for the response. With
// req.body set, the sending side stays open for Write and CloseWrite.
awaitable<Result<RequestStreamPtr>> ClientConn::Open(Context ctx, Request req) {
  if (goaway_) co_return ErrGoaway;
  if (Broken()) co_return conn_->CloseReason() ? conn_->CloseReason() : ErrNetClosing;
  std::vector<Field> fields;
  fields.reserve(4 + req.headers.size());
  fields.push_back({":method", req.method});
  // Scheme and path are left out when empty, as a plain CONNECT request needs.
  if (!req.scheme.empty()) fields.push_back({":scheme", req.scheme});
  fields.push_back({":authority", req.authority});
  if (!req.path.empty()) fields.push_back({":path", req.path});
  for (auto& h : req.headers) fields.push_back({Lower(std::move(h.name)), std::move(h.value)});
  auto st = co_await conn_->OpenStreamSync(ctx);
  if (!st) co_return st.error();
  // Encoding comes after opening because the encoder needs the stream's ID. No RequestStream
  // exists yet to clean up, so a failure resets the stream by hand.
  auto section = encoder_.Encode(int64_t((*st)->StreamID()), fields);
  if (!section) {
    (*st)->Reset(code::kInternalError);
    co_return section.error();
  }
  // From here the object owns the cleanup: if the write below fails, its destructor resets the
  // stream and lowers the count.
  auto rs = std::make_shared<RequestStream>(shared_from_this(), *st);
  std::vector<uint8_t> frame;
  frame.reserve(section->size() + 16);
  AppendFrameHeader(frame, frame::kHeaders, section->size());
  frame.insert(frame.end(), section->begin(), section->end());
  if (auto w = co_await (*st)->Write(frame); !w) co_return w.error();
  if (!req.body) (void)(*st)->CloseWrite();
  co_return rs;
}

// ---- transport ----

Transport::Transport(Options o) : opts_(std::move(o)) {
  if (opts_.tls) {
    // Works on a copy, so the caller's configuration keeps its own protocol list while ours offers
    // only "h3".
    auto t = std::make_shared<component::tls::utls::Config>(*opts_.tls);
    t->next_protos = {"h3"};
    opts_.tls = std::move(t);
  }
}

Transport::~Transport() {
  // Dropping the map entries would not be enough, as the accept tasks and open requests hold
  // references too.
  for (auto& [a, c] : conns_) c->Close();
}

awaitable<Result<RequestStreamPtr>> Transport::RoundTrip(Context ctx, Request req, bool only_open) {
  if (closed_) co_return ErrNetClosing;
  std::string addr = req.authority;
  // The map key always has a port: "example.com" becomes "example.com:443". The authority sent to
  // the server is left as given.
  if (!SplitHostPort(addr)) addr = JoinHostPort(addr, "443");
  // This pseudo-method asks for the request to go out before the handshake completes; the server
  // sees an ordinary GET.
  const bool early = req.method == "GET_0RTT";
  if (early) req.method = "GET";
  ClientConnPtr cc;
  if (auto it = conns_.find(addr); it != conns_.end()) {
    if (it->second->CanTakeNewRequest()) {
      cc = it->second;
    } else {
      // A connection with requests still running is only forgotten here. Those requests hold it,
      // and they can finish on it.
      if (it->second->ActiveStreams() == 0) it->second->Close();
      conns_.erase(it);
    }
  }
  if (!cc) {
    if (only_open) co_return ErrNoCachedConn;
    auto self = shared_from_this();
    // One dial at a time, whatever the address. The self reference keeps the transport alive
    // across the waits that follow.
    auto guard = co_await dial_mu_.Lock(ctx);
    if (!guard) co_return guard.error();
    if (closed_) co_return ErrNetClosing;
    // Another request may have dialled this address while we waited for the lock; its connection
    // is used then.
    if (auto it = conns_.find(addr); it != conns_.end() && it->second->CanTakeNewRequest()) {
      cc = it->second;
    } else {
      auto qc = co_await opts_.dial(ctx, addr, opts_.tls, opts_.quic);
      if (!qc) co_return qc.error();
      auto made = co_await ClientConn::New(*qc, opts_.client);
      if (!made) {
        (void)(*qc)->CloseWithError(code::kInternalError, "");
        co_return made.error();
      }
      // Close may have run during the dial and could not see this connection, so it has to be
      // closed here.
      if (closed_) {
        (*made)->Close();
        co_return ErrNetClosing;
      }
      cc = *made;
      conns_[addr] = cc;
    }
  }
  if (!early) {
    if (auto h = co_await cc->QuicConn()->HandshakeComplete(ctx); !h) co_return h.error();
  }
  co_return co_await cc->Open(ctx, std::move(req));
}

void Transport::CloseIdleConnections() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second->ActiveStreams() == 0) {
      it->second->Close();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void> Transport::Close() {
  // Set before the connections are closed, so that a RoundTrip still waiting or dialling finds it
  // when it resumes and adds nothing to the map.
  closed_ = true;
  for (auto& [a, c] : conns_) c->Close();
  conns_.clear();
  return Ok();
}

}  // namespace engine::transport::http3
