/*
 * Frames a byte stream as gRPC messages and takes it apart again. Writes put a header before the
 * payload and hand both to the body writer in one call; reads strip headers and keep the count of
 * payload bytes still due between calls. The reader comes from an opening that runs once, on the
 * first Init or Read, or when a write finds its pipe closed. Close and the opening share a mutex,
 * so a reader that arrives late is still closed. Deadlines work by closing the connection.
 */
#include "core/engine/transport/gun/gun.h"

#include <cstring>

namespace engine::transport::gun {

using common::buf::Buffer;

namespace {
// Each varint byte carries seven bits, so 127 takes one byte, 128 and 300 take two, and 0 still
// takes one.
size_t GunVarintLen(uint64_t n) {
  size_t v = 1;
  while (n >= 0x80) {
    n >>= 7;
    v++;
  }
  return v;
}
const Error& GunErrInvalidLength() {
  static const Error e = NewError("invalid length");
  return e;
}
}  // namespace

size_t MessageHeaderLen(size_t n) { return 6 + GunVarintLen(n); }

// The caller provides MessageHeaderLen(n) bytes at out. The four-byte length covers the key byte,
// the varint and the payload: for n = 300 it is 300 + 2 + 1 = 303, giving 00 00 00 01 2F 0A AC 02.
void PutMessageHeader(uint8_t* out, size_t n) {
  size_t v = GunVarintLen(n);
  uint64_t len = uint64_t(n) + v + 1;
  out[0] = 0;
  out[1] = uint8_t(len >> 24);
  out[2] = uint8_t(len >> 16);
  out[3] = uint8_t(len >> 8);
  out[4] = uint8_t(len);
  out[5] = 0x0A;
  uint64_t x = n;
  size_t i = 6;
  while (x >= 0x80) {
    // Low seven bits first, with the top bit saying more follow: 300 gives AC and leaves 2 for the
    // last byte.
    out[i++] = uint8_t(x | 0x80);
    x >>= 7;
  }
  out[i] = uint8_t(x);
}

awaitable<Result<uint64_t>> ReadUVariant(BodyReader& r) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10; i++) {
    uint8_t b;
    Result<size_t> n = size_t{0};
    // A reader may hand out nothing without an error; ask again until a byte or an error.
    do {
      n = co_await r.Read(std::span(&b, 1));
    } while (n && *n == 0);
    if (!n) co_return n.error();
    if (b < 0x80) {
      // The tenth byte lands at shift 63, where just one bit of the result is left.
      if (i == 9 && b > 1) co_return NewError("binary: varint overflows a 64-bit integer");
      co_return x | uint64_t(b) << shift;
    }
    x |= uint64_t(b & 0x7f) << shift;
    shift += 7;
  }
  co_return NewError("binary: varint overflows a 64-bit integer");
}

Conn::Conn(InitFunc init, std::shared_ptr<BodyWriter> writer, std::function<void()> on_close,
           std::shared_ptr<Closer> closer)
    : initFn_(std::move(init)), writer_(std::move(writer)), closer_(std::move(closer)), onClose_(std::move(on_close)) {}

Conn::~Conn() {
  // Wakes a pending timer early; it holds only a weak pointer and so does not delay destruction.
  if (deadline_) deadline_();
}

awaitable<void> Conn::initReader() {
  auto self = shared_from_this();
  auto r = co_await initFn_(&addr_);
  if (!r) {
    initErr_ = r.error();
    // Closing the writer makes later writes fail, and AfterWrite can then report the opening's
    // error.
    if (auto* c = dynamic_cast<Closer*>(writer_.get())) (void)c->Close();
    co_return;
  }
  bool closed;
  {
    // Whichever of this and Close takes the lock second sees the other's work: Close finds reader_
    // set, or this finds closed_ and closes the reader itself.
    std::lock_guard lk(closeMutex_);
    closed = closed_;
    if (!closed) reader_ = *r;
  }
  if (closed) {
    (void)(*r)->Close();
    initErr_ = ErrNetClosing;
  }
}

awaitable<Result<void>> Conn::Init() {
  auto self = shared_from_this();
  auto fn = [self]() -> awaitable<void> { co_await self->initReader(); };
  auto d = co_await initOnce_.Do(fn);
  if (!d) co_return d.error();
  if (initErr_) co_return initErr_;
  co_return Ok();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  if (auto i = co_await Init(); !i) co_return i.error();
  BodyReaderPtr reader = reader_;
  if (!reader) co_return ErrNetClosing;
  // A loop, because an empty message leaves remain_ at 0 and the next header must be read at once.
  // The varint alone sets how much payload follows.
  while (remain_ == 0) {
    uint8_t head[6];
    size_t got = 0;
    while (got < sizeof head) {
      auto n = co_await reader->Read(std::span(head + got, sizeof head - got));
      if (!n) {
        // A body ending anywhere in the six-byte prefix counts as the end of the stream.
        if (Is(n.error(), ErrEOF) || Is(n.error(), ErrUnexpectedEOF)) co_return ErrEOF;
        co_return n.error();
      }
      got += *n;
    }
    auto len = co_await ReadUVariant(*reader);
    if (!len) co_return GunErrInvalidLength();
    remain_ = *len;
  }
  if (b.empty()) co_return size_t{0};
  // Compared in 64 bits before narrowing. With 200 bytes due and a 5-byte buffer, 5 are read and
  // 195 stay for later calls.
  size_t want = size_t(std::min<uint64_t>(remain_, b.size()));
  auto n = co_await reader->Read(b.first(want));
  if (!n) co_return n.error();
  remain_ -= *n;
  co_return *n;
}

// A closed pipe often only reflects a failed opening, so this waits for the opening and prefers
// its error. The flush runs even after a failed write, but its error counts only if the write
// succeeded.
awaitable<Result<void>> Conn::AfterWrite(Result<void> w) {
  if (!w && Is(w.error(), ErrClosedPipe)) {
    (void)co_await Init();
    if (initErr_) w = initErr_;
  }
  if (auto* f = dynamic_cast<Flusher*>(writer_.get())) {
    auto fr = co_await f->Flush();
    if (w && !fr) w = fr.error();
  }
  co_return w;
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  size_t h = MessageHeaderLen(b.size());
  Buffer buf = common::buf::NewSize(h + b.size());
  PutMessageHeader(buf.FreeBytes().data(), b.size());
  if (!b.empty()) std::memcpy(buf.FreeBytes().data() + h, b.data(), b.size());
  buf.Extend(h + b.size());
  auto w = co_await writer_->Write(buf.Bytes());
  buf.Release();
  auto r = co_await AfterWrite(std::move(w));
  if (!r) co_return r.error();
  co_return b.size();
}

awaitable<Result<void>> Conn::WriteBuffer(Buffer b) {
  auto self = shared_from_this();
  // Taken before the header is added, since the header must describe the payload alone.
  size_t n = b.Len();
  size_t h = MessageHeaderLen(n);
  // Too little room in front means copying into a fresh buffer through Write. With kFrontHeadroom
  // bytes reserved, even the longest header fits in place.
  if (b.Start() < h) {
    auto w = co_await Write(b.Bytes());
    if (!w) co_return w.error();
    co_return Ok();
  }
  PutMessageHeader(b.ExtendHeader(h).data(), n);
  auto w = co_await writer_->Write(b.Bytes());
  b.Release();
  co_return co_await AfterWrite(std::move(w));
}

Result<void> Conn::Close() {
  BodyReaderPtr reader;
  {
    std::lock_guard lk(closeMutex_);
    if (closed_) return Ok();
    closed_ = true;
    // Still null while the opening runs; initReader then closes the reader when it arrives.
    reader = reader_;
  }
  std::vector<Error> errs;
  if (auto* c = dynamic_cast<Closer*>(writer_.get())) {
    if (auto r = c->Close(); !r) errs.push_back(r.error());
  }
  if (reader) {
    if (auto r = reader->Close(); !r) errs.push_back(r.error());
  }
  if (closer_) {
    if (auto r = closer_->Close(); !r) errs.push_back(r.error());
  }
  if (onClose_) std::exchange(onClose_, nullptr)();
  if (Error e = Join(std::move(errs))) return e;
  return Ok();
}

Result<void> Conn::SetDeadline(SteadyTime t) {
  if (deadline_) std::exchange(deadline_, nullptr)();
  if (t == kNoDeadline) return Ok();
  if (t <= SteadyClock::now()) {
    (void)Close();
    return Ok();
  }
  auto [ctx, cancel] = WithCancel(Context());
  deadline_ = cancel;
  std::weak_ptr<Conn> weak = weak_from_this();
  // The lambda captures nothing: its arguments are copied into the coroutine's frame, while
  // captures would vanish with the temporary lambda.
  Spawn(ctx, [](std::weak_ptr<Conn> w, Context c, SteadyTime at) -> awaitable<void> {
    auto s = co_await Sleep(c, at - SteadyClock::now());
    if (!s) co_return;
    if (auto self = w.lock()) (void)self->Close();
  }(weak, ctx, t));
  return Ok();
}

awaitable<Result<size_t>> h2RequestBodyWrapper::Read(std::span<uint8_t> b) {
  auto n = co_await body_->Read(b);
  // The end of the body passes unchanged because Conn::Read tests for it.
  if (!n && !Is(n.error(), ErrEOF)) co_return NewError("h2: " + n.error().Message());
  co_return n;
}

awaitable<Result<size_t>> h2ConnWrapper::Write(std::span<const uint8_t> b) {
  {
    // The lock covers just the check and is released before the coroutine can suspend.
    std::lock_guard lk(access_);
    if (closed_) co_return ErrNetClosing;
  }
  co_return co_await c_->Write(b);
}

awaitable<Result<void>> h2ConnWrapper::WriteBuffer(Buffer b) {
  {
    std::lock_guard lk(access_);
    if (closed_) co_return ErrNetClosing;
  }
  co_return co_await c_->WriteBuffer(std::move(b));
}

}  // namespace engine::transport::gun
