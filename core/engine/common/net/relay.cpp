#include "core/engine/common/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::common::net {

using buf::Buffer;

namespace {

constexpr size_t kPipeSize = size_t{1} << 20;

// The counters of the layers a copy goes around.
struct Counters {
  std::vector<ByteCounter*> read, write;
  void Add(size_t n) const {
    for (auto* c : read) c->CountRead(n);
    for (auto* c : write) c->CountWrite(n);
  }
};

Error Errno(std::string_view op) { return SysError(op, std::error_code(errno, std::generic_category())); }

// Moves bytes socket -> pipe -> socket in the kernel. The descriptors are fetched afresh after
// every wait, since another task may have closed a socket meanwhile (its handle is then -1).
awaitable<Result<void>> SpliceCopy(TCPConnPtr src, TCPConnPtr dst, CopyStats* stats, const Counters& counters) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) co_return Errno("pipe2");
  struct Closer {
    int* p;
    ~Closer() {
      ::close(p[0]);
      ::close(p[1]);
    }
  } closer{p};
  int size = fcntl(p[1], F_SETPIPE_SZ, int(kPipeSize));
  size_t chunk = size > 0 ? size_t(size) : 65536;
  if (auto r = src->SetNativeNonBlocking(true); !r) co_return r.error();
  if (auto r = dst->SetNativeNonBlocking(true); !r) co_return r.error();
  if (stats) stats->spliced = true;
  for (;;) {
    int sfd = src->NativeHandle();
    if (sfd < 0) co_return Wrap(ErrNetClosing, "read tcp");
    ssize_t n = splice(sfd, nullptr, p[1], nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Wrap(Errno("splice"), "read tcp %s", src->RemoteAddr().String());
      auto r = co_await src->WaitReadable();
      if (!r) co_return r.error();
      continue;
    }
    size_t pending = size_t(n);
    while (pending > 0) {
      int dfd = dst->NativeHandle();
      if (dfd < 0) co_return Wrap(ErrNetClosing, "write tcp");
      ssize_t m = splice(p[0], nullptr, dfd, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pending -= size_t(m);
        if (stats) stats->bytes += uint64_t(m);
        counters.Add(size_t(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        auto r = co_await dst->WaitWritable();
        if (!r) co_return r.error();
        continue;
      }
      co_return Wrap(m < 0 ? Errno("splice") : ErrShortWrite, "write tcp %s", dst->RemoteAddr().String());
    }
  }
}

struct Room {
  size_t front = 0, rear = 0, mtu = 0;
  bool Any() const { return front || rear || mtu; }
};

// The head- and tail-room the destination's layers ask for, down to the writer a copy uses.
Room DestinationRoom(ConnPtr dst, const ConnPtr& writer) {
  Room room;
  for (int depth = 0; dst && depth < 64; depth++) {
    if (auto* h = dynamic_cast<buf::Headroom*>(dst.get())) {
      room.front += h->FrontHeadroom();
      room.rear += h->RearHeadroom();
      if (!room.mtu) room.mtu = h->WriterMTU();
    }
    if (dst == writer) break;
    dst = dst->Upstream();
  }
  return room;
}

awaitable<Result<void>> WriteAll(ConnPtr w, std::span<const uint8_t> b, CopyStats* stats, const Counters& counters) {
  auto r = co_await w->Write(b);
  if (!r) co_return r.error();
  if (stats) stats->bytes += b.size();
  counters.Add(b.size());
  co_return Ok();
}

// One chunk shaped for a destination that writes in place: read into the middle of a pooled
// buffer, leave its room free, hand the buffer to the destination.
awaitable<Result<bool>> CopyRoomChunk(ConnPtr reader, ConnPtr writer, Room room, CopyStats* stats,
                                      const Counters& counters) {
  Buffer b = buf::NewSize(room.mtu ? room.mtu + room.front + room.rear : buf::kBufferSize);
  b.Resize(room.front, room.front);
  b.Reserve(room.rear);
  auto n = co_await reader->Read(b.FreeBytes());
  if (!n) {
    if (Is(n.error(), ErrEOF)) co_return false;
    co_return n.error();
  }
  b.Extend(*n);
  b.OverCap(room.rear);
  size_t len = b.Len();
  if (auto* e = dynamic_cast<buf::ExtendedConn*>(writer.get())) {
    auto w = co_await e->WriteBuffer(std::move(b));
    if (!w) co_return w.error();
  } else {
    auto w = co_await writer->Write(b.Bytes());
    if (!w) co_return w.error();
  }
  if (stats) stats->bytes += len;
  counters.Add(len);
  co_return true;
}

}  // namespace

awaitable<Result<void>> Copy(ConnPtr source, ConnPtr destination, CopyStats* stats) {
  Buffer buffer;
  Counters counters;
  for (;;) {
    counters.read.clear();
    counters.write.clear();
    ConnPtr writer = destination;
    for (int depth = 0; writer && depth < 64 && writer->WriterReplaceable(); depth++) {
      auto up = writer->Upstream();
      if (!up) break;
      if (auto* c = dynamic_cast<ByteCounter*>(writer.get())) counters.write.push_back(c);
      writer = std::move(up);
    }
    // Walk down the source while its layers add nothing; take what each holds ahead first.
    ConnPtr reader = source;
    bool possibly = false;
    for (int depth = 0; depth < 64; depth++) {
      auto* e = dynamic_cast<buf::ExtendedConn*>(reader.get());
      if (e) {
        if (auto cached = e->ReadCached(); cached && !cached->IsEmpty()) {
          auto w = co_await WriteAll(writer, cached->Bytes(), stats, counters);
          if (!w) co_return w;
        }
      }
      if (!reader->ReaderReplaceable()) {
        possibly = e && e->ReaderPossiblyReplaceable();
        break;
      }
      auto up = reader->Upstream();
      if (!up) break;
      if (auto* c = dynamic_cast<ByteCounter*>(reader.get())) counters.read.push_back(c);
      reader = std::move(up);
    }

    auto tsrc = std::dynamic_pointer_cast<TCPConn>(reader);
    auto tdst = std::dynamic_pointer_cast<TCPConn>(writer);
    if (!possibly && tsrc && tdst) co_return co_await SpliceCopy(std::move(tsrc), std::move(tdst), stats, counters);

    Room room = DestinationRoom(destination, writer);
    if (room.Any()) {
      for (;;) {
        auto more = co_await CopyRoomChunk(reader, writer, room, stats, counters);
        if (!more) co_return more.error();
        if (!*more) co_return Ok();
        if (possibly) break;
      }
      continue;
    }

    if (!buffer) buffer = buf::NewSize(buf::kBufferSize);
    for (;;) {
      auto n = co_await reader->Read(buffer.FreeBytes());
      if (!n) {
        if (Is(n.error(), ErrEOF)) co_return Ok();
        co_return n.error();
      }
      if (*n > 0) {
        // Written here rather than through a helper: one coroutine frame less per chunk keeps
        // the loop's frame recycling enough for the steady state.
        auto w = co_await writer->Write(buffer.FreeBytes().first(*n));
        if (!w) co_return w.error();
        if (stats) stats->bytes += *n;
        counters.Add(*n);
      }
      // A layer that may become replaceable is asked again after each chunk.
      if (possibly) break;
    }
  }
}

void HalfClose(const ConnPtr& c) {
  ConnPtr layer = c;
  for (int depth = 0; layer && depth < 64; depth++) {
    auto r = layer->CloseWrite();
    if (r || !Is(r.error(), ErrUnsupported)) return;
    layer = NextLayer(layer);
  }
  (void)c->Close();
}

namespace {
struct Completion {
  bool done = false;
  WaitQueue waiters;
  void Signal() {
    done = true;
    waiters.NotifyAll();
  }
};

awaitable<void> WaitFor(std::shared_ptr<Completion> c, ConnPtr left, ConnPtr right) {
  while (!c->done) {
    auto r = co_await c->waiters.Wait();
    if (!r) {
      // Our own task was cancelled: end the other direction and wait for it all the same.
      (void)left->Close();
      (void)right->Close();
      while (!c->done) co_await Yield();
    }
  }
}
}  // namespace

awaitable<void> Relay(ConnPtr left, ConnPtr right) {
  auto reverse = std::make_shared<Completion>();
  Spawn([](ConnPtr left, ConnPtr right, std::shared_ptr<Completion> done) -> awaitable<void> {
    auto r = co_await Copy(right, left);
    if (!r) (void)left->Close();
    else HalfClose(left);
    done->Signal();
  }(left, right, reverse));
  auto r = co_await Copy(left, right);
  if (!r) (void)right->Close();
  else HalfClose(right);
  co_await WaitFor(reverse, left, right);
  (void)left->Close();
  (void)right->Close();
}

awaitable<Result<void>> RelayContext(Context ctx, ConnPtr left, ConnPtr right) {
  auto stop = std::make_shared<Completion>();
  auto reg = ctx.AfterFunc([stop, left, right] {
    Dispatch([stop, left, right] {
      (void)left->Close();
      (void)right->Close();
      stop->Signal();
    });
  });
  co_await Relay(left, right);
  if (reg.Stop()) co_return Ok();
  // Nothing was registered (a context that never ends) unless the context is done.
  if (!ctx.Done()) co_return Ok();
  while (!stop->done) co_await stop->waiters.Wait();
  co_return ctx.Err();
}

namespace {
struct ContextConn {
  Completion stop;
  Registration reg;
};

awaitable<void> ContextConnDone(std::shared_ptr<ContextConn> s, Context ctx, Error* err) {
  if (s->reg.Stop()) co_return;
  if (!ctx.Done()) co_return;
  while (!s->stop.done) co_await s->stop.waiters.Wait();
  if (auto e = ctx.Err(); e && err) *err = e;
}
}  // namespace

ContextDoneFunc SetupContextForConn(Context ctx, ConnPtr conn) {
  auto s = std::make_shared<ContextConn>();
  std::weak_ptr<ContextConn> weak = s;
  s->reg = ctx.AfterFunc([weak, conn] {
    Dispatch([weak, conn] {
      (void)conn->Close();
      if (auto s = weak.lock()) s->stop.Signal();
    });
  });
  return [s, ctx](Error* err) { return ContextConnDone(s, ctx, err); };
}

}  // namespace engine::common::net
