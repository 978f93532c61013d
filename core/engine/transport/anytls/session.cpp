#include "core/engine/transport/anytls/session.h"

#include <array>
#include <boost/stacktrace.hpp>
#include <charconv>
#include <cstring>
#include <sstream>

#include "core/engine/common/pool/pool.h"
#include "core/engine/log/log.h"

namespace engine::transport::anytls {

namespace pool = common::pool;

void PutHeader(uint8_t* out, const FrameHeader& h) {
  out[0] = h.cmd;
  out[1] = uint8_t(h.sid >> 24);
  out[2] = uint8_t(h.sid >> 16);
  out[3] = uint8_t(h.sid >> 8);
  out[4] = uint8_t(h.sid);
  out[5] = uint8_t(h.length >> 8);
  out[6] = uint8_t(h.length);
}

FrameHeader ParseHeader(std::span<const uint8_t, kHeaderSize> in) {
  FrameHeader h;
  h.cmd = in[0];
  h.sid = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
  h.length = uint16_t(in[5] << 8 | in[6]);
  return h;
}

namespace {

// A decimal integer, as the version of a settings map is written.
bool ParseDecimal(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The data of a frame, read in full into a pooled buffer of exactly its length.
awaitable<Result<void>> readData(ConnPtr conn, size_t n, pool::Bytes* out) {
  *out = pool::GetForOverwrite(int64_t(n));
  out->resize(n);
  co_return co_await ReadFull(*conn, out->span());
}

awaitable<Result<size_t>> Failed(Error err) { co_return err; }

std::string BugWhat(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown";
}

}  // namespace

// ---- Stream ----

Stream::Stream(SessionPtr sess, uint32_t id) : sess_(std::move(sess)), id_(id) {
  auto [r, w] = Pipe();
  pipeR_ = std::move(r);
  pipeW_ = std::move(w);
}

Stream::~Stream() = default;

awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> b) {
  // The pipe's read itself: a closed stream's pipe gives its reason.
  return pipeR_->Read(b);
}

awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> b) {
  // The session's write itself, not a task around it: it holds the session, and the frames
  // need nothing more of the stream than its id.
  if (writeDeadline_ != kNoDeadline && SteadyClock::now() >= writeDeadline_) return Failed(ErrDeadlineExceeded);
  if (closed_) return Failed(dieErr_);
  return sess_->writeDataFrame(id_, b);
}

Result<void> Stream::Close() { return closeWithError(ErrClosedPipe); }

Result<void> Stream::closeWithError(Error err) {
  if (closed_) {
    if (dieErr_) return dieErr_;
    return Ok();
  }
  closed_ = true;
  dieErr_ = err ? err : ErrClosedPipe;
  pipeR_->CloseForReads(dieErr_);
  auto r = sess_->streamClosed(id_);
  runDieHook();
  return r;
}

void Stream::closeLocally() {
  if (closed_) return;
  closed_ = true;
  dieErr_ = ErrNetClosing;
  pipeR_->CloseForReads(dieErr_);
  runDieHook();
}

void Stream::runDieHook() {
  if (auto hook = std::exchange(dieHook, nullptr)) hook();
}

NetAddr Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
NetAddr Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

Result<void> Stream::SetReadDeadline(SteadyTime t) { return pipeR_->SetReadDeadline(t); }

Result<void> Stream::SetWriteDeadline(SteadyTime t) {
  writeDeadline_ = t;
  return Ok();
}

Result<void> Stream::SetDeadline(SteadyTime t) {
  (void)SetWriteDeadline(t);
  return SetReadDeadline(t);
}

awaitable<Result<void>> Stream::HandshakeSuccess() {
  auto self = shared_from_this();
  if (std::exchange(reported_, true)) co_return Ok();
  if (sess_->peerVersion_ < 2) co_return Ok();
  auto sess = sess_;
  auto w = co_await sess->writeControlFrame(CmdSynAck, id_, {});
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<void>> Stream::HandshakeFailure(Error err) {
  auto self = shared_from_this();
  if (std::exchange(reported_, true)) co_return Ok();
  if (!err || sess_->peerVersion_ < 2) co_return Ok();
  auto sess = sess_;
  auto w = co_await sess->writeControlFrame(CmdSynAck, id_, AsBytes(err.Message()));
  if (!w) co_return w.error();
  co_return Ok();
}

// ---- Session ----

Session::Session(ConnPtr conn, PaddingSlotPtr padding, bool isClient)
    : conn_(std::move(conn)), padding_(std::move(padding)), isClient_(isClient), sendPadding_(isClient) {
  records_ = dynamic_cast<RecordConn*>(conn_.get());
  auto [ctx, cancel] = WithCancel(Context{});
  ctx_ = ctx;
  cancel_ = cancel;
}

Session::~Session() {
  if (cancel_) cancel_();
}

SessionPtr Session::NewClientSession(ConnPtr conn, PaddingSlotPtr padding, std::string clientMetadata) {
  SessionPtr s(new Session(std::move(conn), std::move(padding), true));
  s->clientMetadata_ = std::move(clientMetadata);
  return s;
}

SessionPtr Session::NewServerSession(ConnPtr conn, NewStreamFunc onNewStream, PaddingSlotPtr padding) {
  SessionPtr s(new Session(std::move(conn), std::move(padding), false));
  s->onNewStream_ = std::move(onNewStream);
  return s;
}

awaitable<void> Session::Run() {
  auto self = shared_from_this();
  if (!isClient_) {
    (void)co_await recvLoop();
    co_return;
  }
  StringMap settings{{"v", std::to_string(kProtocolVersion)},
                     {"client", clientMetadata_},
                     {"padding-md5", padding_->Load()->Md5()}};
  buffering_ = true;
  const std::string text = ToBytes(settings);
  (void)co_await writeControlFrame(CmdSettings, 0, AsBytes(text));
  Spawn(ctx_, [](SessionPtr self) -> awaitable<void> { (void)co_await self->recvLoop(); }(self));
}

awaitable<Result<StreamPtr>> Session::OpenStream() {
  auto self = shared_from_this();
  if (closed_) co_return ErrClosedPipe;
  const uint32_t id = ++streamId_;
  auto s = std::make_shared<Stream>(self, id);
  if (id >= 2 && peerVersion_ >= 2) {
    if (auto cancel = std::exchange(synDone_, nullptr)) cancel();
    std::weak_ptr<Session> weak = self;
    synDone_ = NewDeadlineWatcher(synAckTimeout, [weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
  }
  // Registered before its CmdSyn leaves, so an answer that overtakes the write finds it.
  streams_[id] = s;
  auto w = co_await writeControlFrame(CmdSyn, id, {});
  if (!w) {
    streams_.erase(id);
    co_return w.error();
  }
  buffering_ = false;
  if (closed_) co_return ErrClosedPipe;
  co_return s;
}

Result<void> Session::Close() {
  if (closed_) return ErrClosedPipe;
  closed_ = true;
  (void)conn_->SetDeadline(SteadyClock::now());
  if (auto cancel = std::exchange(synDone_, nullptr)) cancel();
  if (auto hook = std::exchange(dieHook, nullptr)) hook();
  auto streams = std::exchange(streams_, {});
  for (auto& [id, s] : streams) s->closeLocally();
  // A closed session opens no more streams; its callback (and what it holds, such as the
  // inbound's handler) is let go, so streams that outlive it keep nothing else alive.
  onNewStream_ = nullptr;
  auto r = conn_->Close();
  cancel_();
  return r;
}

Result<void> Session::streamClosed(uint32_t sid) {
  if (closed_) return ErrClosedPipe;
  streams_.erase(sid);
  // The lock hands the connection out in arrival order: the CmdFin follows every write the
  // stream had started.
  Spawn(ctx_, [](SessionPtr self, uint32_t sid) -> awaitable<void> {
    (void)co_await self->writeControlFrame(CmdFin, sid, {});
  }(shared_from_this(), sid));
  return Ok();
}

void Session::spawnNewStream(StreamPtr s) {
  Spawn(ctx_, [](NewStreamFunc f, StreamPtr s) -> awaitable<void> {
    if (f) {
      co_await f(s);
    } else {
      (void)s->Close();
    }
  }(onNewStream_, std::move(s)));
}

awaitable<Result<size_t>> Session::writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  auto self = shared_from_this();
  std::vector<uint8_t> frame(kHeaderSize + data.size());
  PutHeader(frame.data(), {cmd, sid, uint16_t(data.size())});
  if (!data.empty()) std::memcpy(frame.data() + kHeaderSize, data.data(), data.size());
  (void)conn_->SetWriteDeadline(SteadyClock::now() + kControlWriteTimeout);
  auto w = co_await writeConn(frame);
  if (!w) {
    (void)Close();
    co_return w.error();
  }
  (void)conn_->SetWriteDeadline(kNoDeadline);
  co_return data.size();
}

awaitable<Result<size_t>> Session::writeDataFrame(uint32_t sid, std::span<const uint8_t> data) {
  auto self = shared_from_this();
  if (data.empty()) co_return size_t(0);
  // The frames as headers and the caller's bytes, which the connection takes where they lie
  // (a 32 KiB write is one header and one part; kInline covers writes up to 512 KiB).
  constexpr size_t kInline = 8;
  const size_t frames = (data.size() + kMaxFrameData - 1) / kMaxFrameData;
  std::array<std::array<uint8_t, kHeaderSize>, kInline> heads;
  std::array<std::span<const uint8_t>, 2 * kInline> parts;
  std::vector<std::array<uint8_t, kHeaderSize>> moreHeads;
  std::vector<std::span<const uint8_t>> moreParts;
  std::array<uint8_t, kHeaderSize>* h = heads.data();
  std::span<const uint8_t>* out = parts.data();
  if (frames > kInline) {
    moreHeads.resize(frames);
    moreParts.resize(2 * frames);
    h = moreHeads.data();
    out = moreParts.data();
  }
  for (size_t i = 0, off = 0; i < frames; ++i, off += kMaxFrameData) {
    const size_t n = std::min(kMaxFrameData, data.size() - off);
    PutHeader(h[i].data(), {CmdPsh, sid, uint16_t(n)});
    out[2 * i] = h[i];
    out[2 * i + 1] = data.subspan(off, n);
  }
  const std::span<const std::span<const uint8_t>> all(out, 2 * frames);
  // Past the scheme, with nothing held back and no other write under way, every write is one
  // call of the connection, which keeps it whole among other writers by itself: the frames go
  // to it from here, without the session's lock and the two steps of writeConnParts.
  if (!buffering_ && !sendPadding_ && buffer_.empty() && !connLock_.Locked()) {
    if (auto direct = writeInPlace(all)) {
      auto w = co_await std::move(*direct);
      if (!w) co_return w.error();
      co_return data.size();
    }
  }
  auto w = co_await writeConnParts(all);
  if (!w) co_return w.error();
  co_return data.size();
}

awaitable<Result<size_t>> Session::writeConn(std::span<const uint8_t> b) {
  const std::span<const uint8_t> parts[1] = {b};
  co_return co_await writeConnParts(parts);
}

awaitable<Result<size_t>> Session::writeConnParts(std::span<const std::span<const uint8_t>> parts) {
  auto self = shared_from_this();
  size_t size = 0;
  for (auto p : parts) size += p.size();
  // A free lock taken at once, as TLSConn::Write takes its own.
  AsyncMutex::Guard lock = connLock_.TryGuard();
  if (!lock.Owns()) lock = co_await connLock_.Lock();
  if (buffering_) {
    for (auto p : parts) buffer_.insert(buffer_.end(), p.begin(), p.end());
    co_return size;
  }
  if (sendPadding_) {
    const uint32_t p = ++pktCounter_;
    auto scheme = padding_->Load();
    if (p < scheme->Stop()) {
      // The held-back bytes, then these, shaped as one packet.
      std::vector<uint8_t> joined = std::exchange(buffer_, {});
      for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
      auto r = co_await shape(p, joined, *scheme);
      if (!r) co_return r.error();
      co_return size;
    }
    // Once past the scheme's stop the session writes unshaped for good.
    sendPadding_ = false;
  }
  if (!buffer_.empty()) {
    // The held-back bytes lead, in the same records as if joined.
    std::vector<uint8_t> held = std::exchange(buffer_, {});
    std::vector<std::span<const uint8_t>> all{std::span<const uint8_t>(held)};
    all.insert(all.end(), parts.begin(), parts.end());
    auto w = co_await writeParts(all);
    if (!w) co_return w.error();
    co_return size;
  }
  if (auto direct = writeInPlace(parts)) {
    auto w = co_await std::move(*direct);
    if (!w) co_return w.error();
    co_return size;
  }
  if (records_ && parts.size() == 2 && parts[0].size() == kHeaderSize) {
    auto w = co_await writeFrameRecords(parts[0], parts[1]);
    if (!w) co_return w.error();
    co_return size;
  }
  auto w = co_await writeParts(parts);
  if (!w) co_return w.error();
  co_return size;
}

std::optional<awaitable<Result<size_t>>> Session::writeInPlace(std::span<const std::span<const uint8_t>> parts) {
  if (!records_ || parts.size() < 2) return std::nullopt;
  if (parts.size() > 2 || parts[0].size() != kHeaderSize) return records_->WriteParts(parts);
  // One data frame: in the records the joined bytes make, or its payload's whole records
  // sealed where they lie after a record of the header alone; a frame whose header has to
  // share a record with the payload's first bytes is writeFrameRecords' work.
  const size_t payload = parts[1].size(), lead = payload % kRecordSize;
  if (payload < kRecordSize || kHeaderSize + lead > kRecordSize) return records_->WriteParts(parts);
  if (lead == 0) return records_->WriteRecords(parts);
  return std::nullopt;
}

awaitable<Result<void>> Session::writeParts(std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() == 1) {
    auto w = co_await conn_->Write(parts[0]);
    if (!w) co_return w.error();
    co_return Ok();
  }
  if (!records_) {
    // A connection that takes one buffer: the parts joined in a pooled one.
    size_t size = 0;
    for (auto p : parts) size += p.size();
    auto buf = pool::GetForOverwrite(int64_t(size));
    size_t off = 0;
    for (auto p : parts) {
      if (!p.empty()) std::memcpy(buf.data() + off, p.data(), p.size());
      off += p.size();
    }
    auto w = co_await conn_->Write(std::span<const uint8_t>(buf.data(), size));
    (void)pool::Put(std::move(buf));
    if (!w) co_return w.error();
    co_return Ok();
  }
  auto w = co_await records_->WriteParts(parts);
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<void>> Session::writeFrameRecords(std::span<const uint8_t> head, std::span<const uint8_t> payload) {
  const size_t lead = payload.size() % kRecordSize;
  auto first = pool::GetForOverwrite(int64_t(head.size() + lead));
  std::memcpy(first.data(), head.data(), head.size());
  std::memcpy(first.data() + head.size(), payload.data(), lead);
  const std::span<const uint8_t> parts[2] = {std::span<const uint8_t>(first.data(), head.size() + lead),
                                             payload.subspan(lead)};
  auto w = co_await records_->WriteRecords(parts);
  (void)pool::Put(std::move(first));
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<size_t>> Session::shape(uint32_t p, std::span<const uint8_t> b, const PaddingFactory& scheme) {
  const size_t payload = b.size();
  for (int64_t size : scheme.GenerateRecordPayloadSizes(p)) {
    if (size == kCheckMark) {
      if (b.empty()) break;
      continue;
    }
    const size_t l = size_t(size);
    if (b.size() > l) {
      auto w = co_await conn_->Write(b.first(l));
      if (!w) co_return w.error();
      b = b.subspan(l);
    } else if (!b.empty()) {
      const int64_t pad = int64_t(l) - int64_t(b.size()) - int64_t(kHeaderSize);
      if (pad > 0) {
        // The rest of the packet and a waste frame filling the write up to exactly l bytes.
        auto buf = pool::Get(int64_t(l));
        std::memcpy(buf.data(), b.data(), b.size());
        PutHeader(buf.data() + b.size(), {CmdWaste, 0, uint16_t(pad)});
        std::memset(buf.data() + b.size() + kHeaderSize, 0, size_t(pad));
        auto w = co_await conn_->Write(buf.span().first(l));
        (void)pool::Put(std::move(buf));
        if (!w) co_return w.error();
      } else {
        auto w = co_await conn_->Write(b);
        if (!w) co_return w.error();
      }
      b = {};
    } else {
      auto buf = pool::Get(int64_t(kHeaderSize + l));
      PutHeader(buf.data(), {CmdWaste, 0, uint16_t(l)});
      std::memset(buf.data() + kHeaderSize, 0, l);
      auto w = co_await conn_->Write(buf.span().first(kHeaderSize + l));
      (void)pool::Put(std::move(buf));
      if (!w) co_return w.error();
    }
  }
  if (!b.empty()) {
    auto w = co_await conn_->Write(b);
    if (!w) co_return w.error();
  }
  co_return payload;
}

awaitable<Result<void>> Session::recvLoop() {
  auto self = shared_from_this();
  Result<void> result = Ok();
  std::exception_ptr bug;
  try {
    if (records_) {
      result = co_await recvRecords();
    } else {
      for (;;) {
        if (closed_) {
          result = ErrClosedPipe;
          break;
        }
        if (auto r = co_await ReadFull(*conn_, hdr_); !r) {
          result = r.error();
          break;
        }
        auto r = co_await recvOne(ParseHeader(hdr_));
        if (!r) {
          result = r.error();
          break;
        }
        if (!*r) break;
      }
    }
  } catch (...) {
    bug = std::current_exception();
  }
  if (bug) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    log::Errorln("[BUG] %v %s", BugWhat(bug), trace.str());
  }
  (void)Close();
  co_return result;
}

// A header from the records at hand, added to what came before; false while incomplete.
bool Session::takeHeader(FrameHeader* h) {
  hdrGot_ += records_->ReadBuffered(std::span(hdr_).subspan(hdrGot_));
  if (hdrGot_ < kHeaderSize) return false;
  hdrGot_ = 0;
  *h = ParseHeader(hdr_);
  return true;
}

// What a stream's reader takes itself while the receive loop waits for it: the data of the
// current frame at hand, and of the frames after it while they are data for the same stream.
// wake: the receive loop has to act (read more off the connection, or handle another frame);
// a buffer that is just full wakes nobody.
Session::Pulled Session::pull(std::span<uint8_t> b) {
  size_t got = 0;
  bool stuck = false;
  while (got < b.size()) {
    if (pshLeft_ == 0 && !nextData()) {
      stuck = true;
      break;
    }
    const size_t n = records_->ReadBuffered(b.subspan(got, std::min(pshLeft_, b.size() - got)));
    if (n == 0) {
      stuck = dry_ = true;
      break;
    }
    got += n;
    pshLeft_ -= n;
  }
  if (!stuck && pshLeft_ == 0 && !nextData()) stuck = true;
  return {got, stuck};
}

// Opens the next frame when its header is at hand and it is more data for the current
// stream; another frame's header is kept for the receive loop.
bool Session::nextData() {
  FrameHeader h;
  if (havePending_ || !takeHeader(&h)) return false;
  if (h.cmd == CmdPsh && h.sid == pshSid_ && h.length > 0) {
    pshLeft_ = h.length;
    return true;
  }
  pending_ = h;
  havePending_ = true;
  return false;
}

// The receive loop over a connection that keeps its records, every step of a data frame in
// this one coroutine: the header taken from the records at hand, and the data handed to the
// stream's reader from the records straight into its buffer, filled by the session while the
// reader waits and taken by the reader itself (pull) while the session waits for it; the data
// frames after it for the same stream that are at hand go the same way. The other frames, and
// data whose stream or reader went, take recvOne's step.
awaitable<Result<void>> Session::recvRecords() {
  for (;;) {
    if (closed_) co_return ErrClosedPipe;
    FrameHeader h;
    if (std::exchange(havePending_, false)) {
      h = pending_;
    } else {
      while (!takeHeader(&h)) {
        if (auto w = co_await records_->WaitBuffered(); !w) [[unlikely]] {
          if (hdrGot_ > 0 && Is(w.error(), ErrEOF)) co_return ErrUnexpectedEOF;
          co_return w.error();
        }
      }
    }
    StreamPtr s;
    if (h.cmd == CmdPsh && h.length > 0) {
      if (auto it = streams_.find(h.sid); it != streams_.end()) s = it->second;
    }
    if (!s) {
      auto r = co_await recvOne(h);
      if (!r) co_return r.error();
      if (!*r) co_return Ok();
      continue;
    }
    pshSid_ = h.sid;
    pshLeft_ = h.length;
    PipeWriter& w = *s->pipeW_;
    for (;;) {
      if (pshLeft_ == 0 && !nextData()) break;
      auto room = w.Room();
      if (!room.empty()) {
        if (const size_t n = records_->ReadBuffered(room.first(std::min(pshLeft_, room.size())))) {
          w.Commit(n);
          pshLeft_ -= n;
          continue;
        }
      } else if (!std::exchange(dry_, false)) {
        w.SetPuller([this](std::span<uint8_t> b) {
          auto p = pull(b);
          return std::pair<size_t, bool>(p.n, p.wake);
        });
        auto wr = co_await w.WaitRoom();
        w.SetPuller(nullptr);
        if (!wr) [[unlikely]]
          break;
        continue;
      }
      // Nothing at hand for a reader that waits, or the reader took all there was: more is
      // read off the connection.
      if (auto wb = co_await records_->WaitBuffered(); !wb) [[unlikely]] {
        pshLeft_ = 0;
        if (Is(wb.error(), ErrEOF)) co_return ErrUnexpectedEOF;
        co_return wb.error();
      }
    }
    // The reader went in the middle of a frame: the rest is read and offered as without
    // records.
    if (const size_t left = std::exchange(pshLeft_, 0)) [[unlikely]] {
      if (auto r = co_await readRest(std::move(s), left); !r) co_return r.error();
    }
  }
}

awaitable<Result<void>> Session::readRest(StreamPtr s, size_t n) {
  pool::Bytes data;
  auto r = co_await readData(conn_, n, &data);
  if (r) (void)co_await s->pipeW_->Write(data.span());
  (void)pool::Put(std::move(data));
  co_return r;
}

// One frame whose header h was read: false when the loop ends without an error.
awaitable<Result<bool>> Session::recvOne(FrameHeader h) {
  const bool withData = h.length > 0;
  // Data for a stream whose reader went, or over a connection that keeps no records.
  pool::Bytes data;
  Result<void> out = Ok();
  bool more = true;
  switch (h.cmd) {
    case CmdSyn: {
      if (!isClient_ && !settingsReceived_) {
        (void)co_await writeControlFrame(CmdAlert, 0, AsBytes(kNoSettingsAlert));
        more = false;
        break;
      }
      if (!streams_.contains(h.sid)) {
        auto s = std::make_shared<Stream>(shared_from_this(), h.sid);
        streams_[h.sid] = s;
        spawnNewStream(std::move(s));
      }
      break;
    }
    case CmdPsh: {
      if (!withData) break;
      // Data for no stream, or over a connection that keeps no records: read whole, then
      // offered.
      if (auto r = co_await readData(conn_, h.length, &data); !r) {
        out = r;
        break;
      }
      if (auto it = streams_.find(h.sid); it != streams_.end()) {
        StreamPtr s = it->second;
        (void)co_await s->pipeW_->Write(data.span());
      }
      break;
    }
    case CmdFin:
      if (auto it = streams_.find(h.sid); it != streams_.end()) {
        StreamPtr s = std::move(it->second);
        streams_.erase(it);
        s->closeLocally();
      }
      break;
    case CmdWaste:
    case CmdSettings:
    case CmdAlert:
    case CmdUpdatePaddingScheme:
    case CmdSynAck:
    case CmdHeartRequest:
    case CmdHeartResponse:
    case CmdServerSettings:
      co_return co_await recvControl(h);
    default:
      // Unknown commands carry no data: the next bytes are the next header.
      break;
  }
  if (data.capacity()) (void)pool::Put(std::move(data));
  if (!out) co_return out.error();
  co_return more;
}

awaitable<Result<bool>> Session::recvControl(FrameHeader h) {
  const bool withData = h.length > 0;
  // Data of the commands that carry some, read in full into a pooled buffer of its size.
  pool::Bytes data;
  auto text = [&]() { return std::string(reinterpret_cast<const char*>(data.data()), data.size()); };
  Result<void> out = Ok();
  bool more = true;
  switch (h.cmd) {
    case CmdWaste:
      if (withData) out = co_await readData(conn_, h.length, &data);
      break;
    case CmdSettings: {
      if (!withData) break;
      if (auto r = co_await readData(conn_, h.length, &data); !r) {
        out = r;
        break;
      }
      if (isClient_) break;
      auto m = StringMapFromBytes(text());
      auto scheme = padding_->Load();
      auto md5 = m.find("padding-md5");
      if (md5 == m.end() || md5->second != scheme->Md5()) {
        auto w = co_await writeControlFrame(CmdUpdatePaddingScheme, 0, AsBytes(scheme->RawScheme()));
        if (!w) {
          out = w.error();
          break;
        }
      }
      int64_t v = 0;
      if (auto it = m.find("v"); it != m.end() && ParseDecimal(it->second, &v) && v >= 2) {
        peerVersion_ = uint8_t(v);
        const StringMap ours{{"v", std::to_string(kProtocolVersion)}};
        const std::string text = ToBytes(ours);
        auto w = co_await writeControlFrame(CmdServerSettings, 0, AsBytes(text));
        if (!w) {
          out = w.error();
          break;
        }
      }
      settingsReceived_ = true;
      break;
    }
    case CmdAlert:
      if (!withData) break;
      if (auto r = co_await readData(conn_, h.length, &data); !r) {
        out = r;
        break;
      }
      if (isClient_) log::Errorln("[Alert from server] %s", text());
      more = false;
      break;
    case CmdUpdatePaddingScheme: {
      if (!withData) break;
      if (auto r = co_await readData(conn_, h.length, &data); !r) {
        out = r;
        break;
      }
      if (!isClient_) break;
      std::string scheme = text();
      const std::string md5 = Md5Hex(scheme);
      if (UpdatePaddingScheme(std::move(scheme), *padding_)) {
        log::Debugln("[Update padding succeed] %x\n", md5);
      } else {
        log::Warnln("[Update padding failed] %x\n", md5);
      }
      break;
    }
    case CmdSynAck:
      if (auto cancel = std::exchange(synDone_, nullptr)) cancel();
      if (!withData) break;
      if (auto r = co_await readData(conn_, h.length, &data); !r) {
        out = r;
        break;
      }
      if (auto it = streams_.find(h.sid); it != streams_.end()) {
        StreamPtr s = it->second;
        (void)s->closeWithError(Errorf("remote: %s", text()));
      }
      break;
    case CmdHeartRequest:
      if (auto w = co_await writeControlFrame(CmdHeartResponse, h.sid, {}); !w) out = w.error();
      break;
    case CmdHeartResponse:
      break;
    case CmdServerSettings: {
      if (!withData) break;
      if (auto r = co_await readData(conn_, h.length, &data); !r) {
        out = r;
        break;
      }
      if (!isClient_) break;
      auto m = StringMapFromBytes(text());
      int64_t v = 0;
      if (auto it = m.find("v"); it != m.end() && ParseDecimal(it->second, &v)) peerVersion_ = uint8_t(v);
      break;
    }
    default:
      break;
  }
  if (data.capacity()) (void)pool::Put(std::move(data));
  if (!out) co_return out.error();
  co_return more;
}

}  // namespace engine::transport::anytls
