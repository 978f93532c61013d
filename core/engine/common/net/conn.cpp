/*
 * Wraps connections to change what a read sees first or what a call keeps alive: a look-ahead
 * reader, bytes obtained earlier, a response that must succeed before data, a held reference, or a
 * packet socket tied to one peer. The wrappers serve their own state and then pass the call to the
 * inner connection. The factories reuse an existing wrapper where a second would split the
 * buffered data, and the loops that search a stack of layers have a depth cap, so a very long or
 * cyclic chain still ends.
 */
#include "core/engine/common/net/conn.h"

#include <sys/socket.h>

#include <cstring>

#include "core/engine/common/net/deadline/conn.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::common::net {

using buf::Buffer;

BufferedConn::BufferedConn(ExtendedConnPtr c, std::unique_ptr<BufReader> r, bool peeked)
    : WrapperConn(std::move(c)), r_(std::move(r)), peeked_(peeked) {}

// Once ReadCached has dropped r_, reads go straight to the inner connection without buffering.
awaitable<Result<size_t>> BufferedConn::Read(std::span<uint8_t> b) {
  if (!r_) co_return co_await c_->Read(b);
  co_return co_await r_->Read(b);
}

// Look-ahead after ReadCached dropped the reader is not how the wrapper is used; should it
// happen, a fresh reader over the inner connection keeps it safe.
BufReader& BufferedConn::EnsureReader() {
  if (!r_) r_ = std::make_unique<BufReader>(c_);
  return *r_;
}

awaitable<Result<uint8_t>> BufferedConn::ReadByte() { return EnsureReader().ReadByte(); }
Result<void> BufferedConn::UnreadByte() { return EnsureReader().UnreadByte(); }

awaitable<Result<std::span<const uint8_t>>> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  return EnsureReader().Peek(n);
}

awaitable<Result<size_t>> BufferedConn::Discard(size_t n) { return EnsureReader().Discard(n); }
void BufferedConn::Grow(size_t n) { EnsureReader().Grow(n); }
void BufferedConn::PrependData(std::span<const uint8_t> d) { EnsureReader().PrependData(d); }

awaitable<Result<void>> BufferedConn::ReadBuffer(Buffer* b) {
  // Buffered bytes came off the stream earlier, so they must go out before anything new is read.
  if (r_ && r_->Buffered() > 0) {
    auto n = co_await r_->Read(b->FreeBytes());
    if (!n) co_return n.error();
    b->Extend(*n);
    co_return Ok();
  }
  co_return co_await c_->ReadBuffer(b);
}

// Hands over the reader's own storage, with the unread bytes at [start, end), instead of copying
// them. The reader is dropped even when it holds nothing.
std::optional<Buffer> BufferedConn::ReadCached() {
  if (!r_) return std::nullopt;
  std::unique_ptr<BufReader> r = std::move(r_);
  if (r->Buffered() == 0) return std::nullopt;
  size_t start, end;
  pool::Bytes storage = r->TakeStorage(&start, &end);
  return Buffer::Own(std::move(storage), start, end);
}

awaitable<Result<size_t>> CachedConn::Read(std::span<uint8_t> b) {
  if (off_ < data_.size()) {
    // Cached bytes are not topped up from the connection: with 10 cached and a 4-byte b, three
    // reads return 4, 4 and 2.
    size_t n = std::min(b.size(), data_.size() - off_);
    std::memcpy(b.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
    }
    co_return n;
  }
  co_return co_await c_->Read(b);
}

std::optional<Buffer> CachedConn::ReadCached() {
  if (off_ == data_.size()) return std::nullopt;
  Buffer b = buf::NewSize(data_.size() - off_);
  b.Write(std::span(data_).subspan(off_));
  data_.clear();
  off_ = 0;
  return b;
}

awaitable<Result<void>> earlyConn::Response() {
  // Held in a local for the whole await, because a lambda coroutine reaches its captures through
  // the closure object, which must outlive it.
  std::function<awaitable<void>()> read = [this]() -> awaitable<void> {
    auto r = co_await resFunc_();
    resErr_ = r ? Error() : r.error();
  };
  // A caller whose wait for another's response read was cancelled has no response.
  auto done = co_await resOnce_.Do(read);
  if (!done) co_return done.error();
  if (resErr_) co_return resErr_;
  co_return Ok();
}

awaitable<Result<size_t>> earlyConn::Read(std::span<uint8_t> b) {
  // No data is read before the response succeeds; its error becomes the result of the read.
  if (!Success()) {
    auto r = co_await Response();
    if (!r) co_return r.error();
  }
  co_return co_await c_->Read(b);
}

awaitable<Result<void>> earlyConn::ReadBuffer(Buffer* b) {
  if (!Success()) {
    auto r = co_await Response();
    if (!r) co_return r.error();
  }
  co_return co_await c_->ReadBuffer(b);
}

// The two local copies live in the coroutine frame, so the inner connection and the referenced
// object survive until the read ends, even if this wrapper is destroyed while it is suspended. The
// other three transfer methods do the same.
awaitable<Result<size_t>> refConn::Read(std::span<uint8_t> b) {
  auto c = c_;
  auto keep = ref_;
  co_return co_await c->Read(b);
}
awaitable<Result<size_t>> refConn::Write(std::span<const uint8_t> b) {
  auto c = c_;
  auto keep = ref_;
  co_return co_await c->Write(b);
}
awaitable<Result<void>> refConn::ReadBuffer(Buffer* b) {
  auto c = c_;
  auto keep = ref_;
  co_return co_await c->ReadBuffer(b);
}
awaitable<Result<void>> refConn::WriteBuffer(Buffer b) {
  auto c = c_;
  auto keep = ref_;
  co_return co_await c->WriteBuffer(std::move(b));
}

awaitable<Result<size_t>> bindPacketConn::Read(std::span<uint8_t> b) {
  auto pc = pc_;
  auto r = co_await pc->ReadFrom(b);
  // Only the byte count is passed on, since a stream-style read has no place for a sender address.
  if (!r) co_return r.error();
  co_return r->n;
}

awaitable<Result<size_t>> bindPacketConn::Write(std::span<const uint8_t> b) {
  auto pc = pc_;
  co_return co_await pc->WriteTo(b, rAddr_);
}

NetAddr bindPacketConn::LocalAddr() const {
  NetAddr a = pc_->LocalAddr();
  if (!a) return NetAddr("udp", AddrPort(IP::IPv4Unspecified(), 0));
  return a;
}

BufferedConnPtr NewBufferedConn(ConnPtr c) {
  // A second reader on top would pull bytes into a buffer of its own, so an existing one is
  // shared.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  auto r = std::make_unique<BufReader>(c);
  return std::make_shared<BufferedConn>(buf::ToExtended(std::move(c)), std::move(r), false);
}

ConnPtr WarpConnWithBioReader(ConnPtr c, std::unique_ptr<BufReader> r) {
  if (!r || r->Buffered() == 0) return c;
  // When r points at the reader b already holds, destroying it here would leave b with a dangling
  // pointer.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c); b && b->Reader() == r.get()) {
    r.release();  // already owned by b
    return c;
  }
  return std::make_shared<BufferedConn>(buf::ToExtended(std::move(c)), std::move(r), true);
}

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, std::vector<uint8_t> data) {
  return std::make_shared<CachedConn>(buf::ToExtended(std::move(c)), std::move(data));
}

ConnPtr NewEarlyConn(ConnPtr c, earlyConn::ResponseFunc f) {
  return std::make_shared<earlyConn>(buf::ToExtended(std::move(c)), std::move(f));
}

ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<const void> ref) {
  return std::make_shared<refConn>(buf::ToExtended(std::move(c)), std::move(ref));
}

ConnPtr NewBindPacketConn(PacketConnPtr pc, NetAddr rAddr) {
  return std::make_shared<bindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(rAddr));
}

std::shared_ptr<const CustomAddr> NewCustomAddr(std::string network, std::string addr, NetAddr raw) {
  return std::make_shared<customAddr>(std::move(network), std::move(addr), std::move(raw));
}

// A BufferedConn that still has its reader takes the bytes in place; otherwise they are copied
// into a new CachedConn. Callers must continue with the returned connection, as c itself may not
// deliver d.
ConnPtr PrependData(ConnPtr c, std::span<const uint8_t> d) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c); b && b->Reader()) {
    b->PrependData(d);
    return c;
  }
  return NewCachedConn(std::move(c), std::vector<uint8_t>(d.begin(), d.end()));
}

ConnPtr UnwrapReader(ConnPtr c) {
  for (int depth = 0; c && depth < 64; depth++) {
    if (!c->ReaderReplaceable()) return c;
    auto up = c->Upstream();
    if (!up) return c;
    c = std::move(up);
  }
  return c;
}

// Judged by WriterReplaceable alone, so the read and write walks can end at different layers of
// the same stack.
ConnPtr UnwrapWriter(ConnPtr c) {
  for (int depth = 0; c && depth < 64; depth++) {
    if (!c->WriterReplaceable()) return c;
    auto up = c->Upstream();
    if (!up) return c;
    c = std::move(up);
  }
  return c;
}

ExtendedConnPtr NewDeadlineConn(ConnPtr c) {
  // Every layer the reader unwrapping passes is looked at, not only the last one: a deadline
  // layer that is transparent while no deadline is set must not get a second one above it.
  ConnPtr layer = c;
  for (int depth = 0; layer && depth < 64; depth++) {
    // The whole stack is returned, not the layer found, so the wrappers above the deadline layer
    // stay in use.
    if (deadline::IsPipe(layer) || deadline::IsConn(layer)) return buf::ToExtended(std::move(c));
    // The search ends at a layer that cannot be bypassed for reading; a deadline layer beneath it
    // does not count.
    if (!layer->ReaderReplaceable()) break;
    layer = layer->Upstream();
  }
  return deadline::NewConn(std::move(c));
}

ConnPtr NextLayer(const ConnPtr& c) {
  if (!c) return nullptr;
  if (auto up = c->Upstream()) return up;
  if (auto* h = dynamic_cast<buf::NetConnHolder*>(c.get())) return h->NetConn();
  return nullptr;
}

bool NeedHandshake(const ConnPtr& start) {
  ConnPtr c = start;
  for (int depth = 0; c && depth < 64; depth++) {
    // The outermost layer that implements EarlyConn decides, and the ones below it are not asked.
    if (auto* e = dynamic_cast<buf::EarlyConn*>(c.get())) return e->NeedHandshake();
    c = NextLayer(c);
  }
  return false;
}

// The result is a plain pointer that owns nothing, so the caller must keep the stack alive while
// using it.
UDPConn* SocketUnder(const PacketConn* pc) {
  std::shared_ptr<PacketConn> keep;
  for (int depth = 0; pc && depth < 8; ++depth) {
    if (auto* u = dynamic_cast<const UDPConn*>(pc)) return const_cast<UDPConn*>(u);
    // Holding the layer in keep stops it from being released while pc still points at it.
    keep = pc->Upstream();
    pc = keep.get();
  }
  return nullptr;
}

UDPConn* SocketUnder(const Conn* c) {
  if (auto* b = dynamic_cast<const bindPacketConn*>(c)) return SocketUnder(b->PacketConn().get());
  return nullptr;
}

void GrowSocketBuffers(UDPConn* u, int bytes) {
  if (!u) return;
  const int fd = u->NativeHandle();
  // The FORCE options can exceed the system limits but need a privilege, so a refusal falls back
  // to the plain option, which the kernel caps. A failure there is ignored and the buffer keeps
  // its size.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

}  // namespace engine::common::net
