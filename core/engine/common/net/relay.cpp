#include "core/engine/common/net/relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay_inplace.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::common::net {

using buf::Buffer;

const Error ErrRelayIdle = NewError("relay idle time-out", ErrorKind::kTimeout);
const Error ErrRelayHalfClose = NewError("relay half-close time-out", ErrorKind::kTimeout);

namespace {

constexpr size_t kPipeSize = size_t{1} << 20;
// A source whose last wait for bytes ended sooner than this is streaming: when it runs dry,
// the copy lets the loop's other tasks run and tries again for up to this long after its last
// bytes before it waits. The next bytes then find the loop awake, and the kernel's side
// that queued them (the peer's stack, a TUN packet thread) skips the cross-CPU wake-up.
constexpr auto kSpliceSpin = std::chrono::microseconds(50);
// Empty pipes kept for the next burst; more are closed when they come back.
constexpr size_t kPipesKept = 8;
// The unsent bytes a spliced destination queues before it refuses more (TCP_NOTSENT_LOWAT):
// the rest waits in the pipe, and the socket counts as writable again once half of this has
// left. A deep unsent queue is sent from wherever the next ACK or pacing timer runs rather
// than from the splice, several CPUs at once on one stream; on loopback, where each sending
// CPU hands its segments to the receiver itself, these arrive out of order, and the receiver
// pays for the reordering and the sender for spurious resends (a quarter of the rate through
// a relay here). Bytes in flight are not limited, only those that wait behind them.
constexpr int kUnsentLimit = 32 << 10;

// The counters of the layers a copy goes around.
struct Counters {
  std::vector<ByteCounter*> read, write;
  void Add(size_t n) const {
    for (auto* c : read) c->CountRead(n);
    for (auto* c : write) c->CountWrite(n);
  }
};

Error Errno(std::string_view op) { return SysError(op, std::error_code(errno, std::generic_category())); }

void Moved(CopyStats* stats, const Counters& counters, size_t n) {
  if (stats) {
    stats->bytes += n;
    stats->last_active = SteadyClock::now();
  }
  counters.Add(n);
}

struct Pipe {
  int r = -1, w = -1;
  size_t size = 0;
};

// Splice pipes shared by all relays on the loop. A direction holds one only while bytes are
// in it, so a pair that waits for its peers holds none.
class PipePool {
 public:
  Result<Pipe> Get() {
    ZUP_ASSERT_ON_LOOP();
    if (!free_.empty()) {
      Pipe p = free_.back();
      free_.pop_back();
      leased_++;
      return p;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Errno("pipe2");
    int size = fcntl(fds[1], F_SETPIPE_SZ, int(kPipeSize));
    leased_++;
    return Pipe{fds[0], fds[1], size > 0 ? size_t(size) : 65536};
  }
  // A pipe that still holds bytes is closed: they belong to a stream that has ended.
  void Put(Pipe p, bool empty) {
    ZUP_ASSERT_ON_LOOP();
    leased_--;
    if (empty && free_.size() < kPipesKept) {
      free_.push_back(p);
      return;
    }
    ::close(p.r);
    ::close(p.w);
  }

  size_t Leased() const { return leased_; }

 private:
  std::vector<Pipe> free_;
  size_t leased_ = 0;
};

PipePool& Pipes() {
  static PipePool* pool = new PipePool;  // lives for the whole process, like the loop
  return *pool;
}

// A pipe taken from the pool for as long as bytes are in flight.
struct PipeLease {
  std::optional<Pipe> pipe;
  size_t pending = 0;
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() { Release(); }
  void Release() {
    if (pipe) Pipes().Put(*std::exchange(pipe, std::nullopt), pending == 0);
    pending = 0;
  }
};

// splice(2) into a socket whose peer has gone raises SIGPIPE (it takes no MSG_NOSIGNAL), which
// by default ends the process. Before the first splice the process ignores the signal, unless
// it already has a disposition of its own, and the write fails with EPIPE as a send would.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      (void)sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// Keeps a spliced destination's unsent queue short (kUnsentLimit). A socket that refuses the
// option is spliced all the same.
void LimitUnsent(const TCPConnPtr& dst) {
  const int fd = dst->NativeHandle();
  if (fd >= 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
}

// Moves bytes socket -> pipe -> socket in the kernel. The descriptors are fetched afresh after
// every wait, since another task may have closed a socket meanwhile (its handle is then -1).
awaitable<Result<void>> SpliceCopy(TCPConnPtr src, TCPConnPtr dst, CopyStats* stats, const Counters& counters) {
  IgnoreSigpipeOnce();
  if (auto r = src->SetNativeNonBlocking(true); !r) co_return r.error();
  if (auto r = dst->SetNativeNonBlocking(true); !r) co_return r.error();
  LimitUnsent(dst);
  if (stats) stats->spliced = true;
  PipeLease lease;
  bool streaming = false;
  SteadyTime last_read{};
  for (;;) {
    int sfd = src->NativeHandle();
    if (sfd < 0) co_return Wrap(ErrNetClosing, "read tcp");
    if (!lease.pipe) {
      auto p = Pipes().Get();
      if (!p) co_return p.error();
      lease.pipe = *p;
    }
    const Pipe& p = *lease.pipe;
    ssize_t n = splice(sfd, nullptr, p.w, nullptr, p.size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Wrap(Errno("splice"), "read tcp %s", src->RemoteAddr().String());
      if (streaming && SteadyClock::now() - last_read < kSpliceSpin) {
        co_await Yield();
        continue;
      }
      // Nothing in flight: the pipe goes back while this direction waits.
      lease.Release();
      const SteadyTime waited = SteadyClock::now();
      auto r = co_await src->WaitReadable();
      if (!r) co_return r.error();
      streaming = SteadyClock::now() - waited < kSpliceSpin;
      continue;
    }
    last_read = SteadyClock::now();
    lease.pending = size_t(n);
    while (lease.pending > 0) {
      int dfd = dst->NativeHandle();
      if (dfd < 0) co_return Wrap(ErrNetClosing, "write tcp");
      ssize_t m = splice(p.r, nullptr, dfd, nullptr, lease.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        lease.pending -= size_t(m);
        Moved(stats, counters, size_t(m));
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

// Sends what an in-place reader holds straight from its memory, as much as the socket takes
// per call, and while it waits lets the reader hand arriving bytes straight to the socket.
// `keep` holds the reader alive.
awaitable<Result<void>> InPlaceCopy([[maybe_unused]] ConnPtr keep, InPlaceReader* src, TCPConnPtr dst, CopyStats* stats,
                                    const Counters& counters) {
  if (auto r = dst->SetNativeNonBlocking(true); !r) co_return r.error();
  // While this copy waits, bytes that arrive go out at once, not through the reader's memory.
  InPlaceReader::Sink sink = [&](std::span<const uint8_t> b) -> size_t {
    int fd = dst->NativeHandle();
    if (fd < 0) return 0;
    ssize_t m = ::send(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m <= 0) return 0;
    Moved(stats, counters, size_t(m));
    return size_t(m);
  };
  struct Withdraw {
    InPlaceReader* src;
    ~Withdraw() { src->OfferSink(nullptr); }
  } withdraw{src};
  for (;;) {
    auto parts = src->Readable();
    if (parts[0].empty()) {
      src->OfferSink(&sink);
      auto r = co_await src->WaitReadable();
      src->OfferSink(nullptr);
      if (!r) co_return r.error();
      if (!*r) co_return Ok();
      continue;
    }
    int fd = dst->NativeHandle();
    if (fd < 0) co_return Wrap(ErrNetClosing, "write tcp");
    iovec iov[2];
    msghdr msg{};
    msg.msg_iov = iov;
    for (const auto& part : parts) {
      if (part.empty()) break;
      iov[msg.msg_iovlen++] = {const_cast<uint8_t*>(part.data()), part.size()};
    }
    ssize_t m = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m > 0) {
      src->Consume(size_t(m));
      Moved(stats, counters, size_t(m));
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto r = co_await dst->WaitWritable();
      if (!r) co_return r.error();
      continue;
    }
    co_return Wrap(m < 0 ? Errno("write") : ErrShortWrite, "write tcp %s", dst->RemoteAddr().String());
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
  Moved(stats, counters, b.size());
  co_return Ok();
}

// One chunk shaped for a destination that writes in place: read into the middle of a pooled
// buffer, leave its room free, hand the buffer to the destination.
awaitable<Result<bool>> CopyRoomChunk(ConnPtr reader, ConnPtr writer, Room room, CopyStats* stats,
                                      const Counters& counters) {
  // Read over, not cleared: only the rooms the layers write their framing into are zeroed.
  Buffer b = buf::NewSizeForOverwrite(room.mtu ? room.mtu + room.front + room.rear : buf::kBufferSize);
  std::memset(b.FreeBytes().data(), 0, room.front);
  b.Resize(room.front, room.front);
  b.Reserve(room.rear);
  auto n = co_await reader->Read(b.FreeBytes());
  if (!n) {
    if (Is(n.error(), ErrEOF)) co_return false;
    co_return n.error();
  }
  b.Extend(*n);
  b.OverCap(room.rear);
  std::memset(b.FreeBytes().data(), 0, room.rear);
  size_t len = b.Len();
  if (auto* e = dynamic_cast<buf::ExtendedConn*>(writer.get())) {
    auto w = co_await e->WriteBuffer(std::move(b));
    if (!w) co_return w.error();
  } else {
    auto w = co_await writer->Write(b.Bytes());
    if (!w) co_return w.error();
  }
  Moved(stats, counters, len);
  co_return true;
}

// Copies from a plain socket through one pooled buffer that is held only while bytes are in
// it: the socket is read without waiting, and a read that finds nothing gives the buffer back
// before the wait for more. An idle direction then holds no buffer. True when the source may
// have become replaceable (asked again after each chunk), false at the source's clean end.
awaitable<Result<bool>> SocketBufferCopy(TCPConnPtr src, ConnPtr writer, bool possibly, CopyStats* stats,
                                         const Counters& counters) {
  Buffer buffer;
  for (;;) {
    int fd = src->NativeHandle();
    if (fd < 0) co_return Wrap(ErrNetClosing, "read tcp");
    if (!buffer) buffer = buf::NewSizeForOverwrite(buf::kBufferSize);
    ssize_t n = ::recv(fd, buffer.FreeBytes().data(), buffer.FreeLen(), MSG_DONTWAIT);
    if (n == 0) co_return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Wrap(Errno("read"), "read tcp %s", src->RemoteAddr().String());
      buffer.Release();
      auto r = co_await src->WaitReadable();
      if (!r) co_return r.error();
      continue;
    }
    auto w = co_await writer->Write(buffer.FreeBytes().first(size_t(n)));
    if (!w) co_return w.error();
    Moved(stats, counters, size_t(n));
    if (possibly) co_return true;
  }
}

}  // namespace

size_t SplicePipesInUse() { return Pipes().Leased(); }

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
    auto* we = dynamic_cast<buf::ExtendedConn*>(writer.get());
    const bool writerPossibly = we && we->WriterPossiblyReplaceable();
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
    possibly = possibly || writerPossibly;
    if (!possibly && tsrc && tdst) co_return co_await SpliceCopy(std::move(tsrc), std::move(tdst), stats, counters);

    Room room = DestinationRoom(destination, writer);
    if (!possibly && tdst && !room.Any())
      if (auto* in = dynamic_cast<InPlaceReader*>(reader.get()))
        co_return co_await InPlaceCopy(reader, in, std::move(tdst), stats, counters);
    if (room.Any()) {
      for (;;) {
        auto more = co_await CopyRoomChunk(reader, writer, room, stats, counters);
        if (!more) co_return more.error();
        if (!*more) co_return Ok();
        if (possibly) break;
      }
      continue;
    }

    if (tsrc) {
      auto r = co_await SocketBufferCopy(std::move(tsrc), writer, possibly, stats, counters);
      if (!r) co_return r.error();
      if (!*r) co_return Ok();
      continue;
    }
    if (!buffer) buffer = buf::NewSizeForOverwrite(buf::kBufferSize);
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
        Moved(stats, counters, *n);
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
  // A wait, never a spin: a cancelled wait (the caller's own task) is answered by `cancelled`,
  // which must make the signal come, and the wait goes on.
  awaitable<void> Wait(std::function<void()> cancelled) {
    while (!done) {
      auto r = co_await waiters.Wait();
      if (!r && cancelled) cancelled();
    }
  }
  awaitable<void> Wait() {
    while (!done) co_await waiters.Wait();
  }
};

// When a pair closes for want of traffic: its idle window from the last byte either way, or
// once one direction ended cleanly the half-close window (when set). None: never.
std::optional<SteadyTime> QuietUntil(const RelayOptions& o, bool half, SteadyTime started, const CopyStats (&stats)[2]) {
  const Duration window = half && o.half_close.count() > 0 ? o.half_close : o.idle;
  if (window.count() <= 0) return std::nullopt;
  return std::max({started, stats[0].last_active, stats[1].last_active}) + window;
}

// One relayed pair: both directions, the reason it was ended from outside its copies (the
// context, a time-out or the caller's cancellation), and the lifecycle timer.
struct RelayState : std::enable_shared_from_this<RelayState> {
  RelayState(ConnPtr l, ConnPtr r, RelayOptions o) : left(std::move(l)), right(std::move(r)), opts(o), timer(Loop()) {}
  ConnPtr left, right;
  RelayOptions opts;
  CopyStats stats[2];  // left to right, right to left
  SteadyTime started = SteadyClock::now();
  bool half = false;      // one direction has ended cleanly
  bool finished = false;  // both have ended
  Completion reverse;     // the right-to-left task has ended
  Completion ctxStop;     // the context's end has closed both
  Error reason;
  boost::asio::steady_timer timer;

  void Stop(Error why) {
    if (!reason) reason = std::move(why);
    (void)left->Close();
    (void)right->Close();
  }

  void Ended(bool clean) {
    if (!clean || half) return;
    half = true;
    if (opts.half_close.count() > 0) Arm();
  }

  // Ends the pair once it has moved nothing for its window: idle, or the half-close time-out
  // after one direction ended. The timer fires once per window at most.
  void Arm() {
    if (finished) return;
    const bool halfWindow = half && opts.half_close.count() > 0;
    auto until = QuietUntil(opts, half, started, stats);
    if (!until) return;
    const SteadyTime at = *until;
    if (SteadyClock::now() >= at) {
      Stop(halfWindow ? ErrRelayHalfClose : ErrRelayIdle);
      return;
    }
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Arm();
    });
  }
};

awaitable<void> CopyDirection(std::shared_ptr<RelayState> st, int dir) {
  const ConnPtr& src = dir == 0 ? st->left : st->right;
  const ConnPtr& dst = dir == 0 ? st->right : st->left;
  auto r = co_await Copy(src, dst, &st->stats[dir]);
  if (!r) (void)dst->Close();
  else HalfClose(dst);
  st->Ended(bool(r));
}

awaitable<void> ReverseTask(std::shared_ptr<RelayState> st) {
  co_await CopyDirection(st, 1);
  st->reverse.Signal();
}

// Relays the pair until both directions ended; ctx (when it can end) and the options' time-outs
// end it early. Gives the reason it was ended early, none otherwise.
awaitable<Result<void>> RunRelay(Context ctx, ConnPtr left, ConnPtr right, RelayOptions opts) {
  auto st = std::make_shared<RelayState>(std::move(left), std::move(right), opts);
  // Weak from the cancelling thread: the pair is only ever released on the loop. This frame
  // keeps it alive until the closing has run, whenever the callback has started.
  std::weak_ptr<RelayState> weak = st;
  auto reg = ctx.AfterFunc([weak, ctx] {
    Dispatch([weak, ctx] {
      if (auto st = weak.lock()) {
        st->Stop(ctx.Err());
        st->ctxStop.Signal();
      }
    });
  });
  // Should this task be unwound (its own cancellation), the other direction is not left behind.
  struct StopOnUnwind {
    RelayState* s;
    ~StopOnUnwind() {
      if (!s->reverse.done) s->Stop(ErrCanceled);
      s->finished = true;
      s->timer.cancel();
    }
  } unwind{st.get()};
  st->Arm();
  Spawn(ReverseTask(st));
  co_await CopyDirection(st, 0);
  std::function<void()> onCancel = [&st] { st->Stop(ErrCanceled); };
  co_await st->reverse.Wait(onCancel);
  st->finished = true;
  st->timer.cancel();
  (void)st->left->Close();
  (void)st->right->Close();
  if (reg.Stop() || !ctx.Done()) co_return st->reason ? Result<void>(st->reason) : Ok();
  // The context ended before the withdrawal: its closing may still be on its way.
  co_await st->ctxStop.Wait();
  co_return ctx.Err();
}
}  // namespace

awaitable<void> Relay(ConnPtr left, ConnPtr right) {
  (void)co_await RunRelay(Context(), std::move(left), std::move(right), RelayOptions{});
}

awaitable<Result<void>> RelayContext(Context ctx, ConnPtr left, ConnPtr right) {
  auto r = co_await RunRelay(ctx, std::move(left), std::move(right), RelayOptions{});
  if (!r && Is(r.error(), ErrCanceled) && !ctx.Done()) co_return Ok();  // the caller's own cancellation
  co_return r;
}

awaitable<Result<void>> RelayContext(Context ctx, ConnPtr left, ConnPtr right, RelayOptions opts) {
  co_return co_await RunRelay(std::move(ctx), std::move(left), std::move(right), opts);
}

namespace {

// Two plain sockets relayed both ways by splice(2), without a task: each direction is a
// state kept here and a wait parked on its socket, so an idle pair holds no coroutine frame,
// no pipe and no buffer. Every syscall and the streaming retry are those of SpliceCopy.
class SplicePair final : public TCPConn::ReadyWaiter, public std::enable_shared_from_this<SplicePair> {
 public:
  struct Direction {
    TCPConnPtr src, dst;
    Counters counters;
    bool streaming = false;
    SteadyTime last_read{}, waited{};
    bool ended = false;
  };

  SplicePair(ConnPtr l, ConnPtr r, RelayOptions o, std::function<void()> done)
      : left_(std::move(l)), right_(std::move(r)), opts_(o), done_(std::move(done)), timer_(Loop()) {}

  void Start(Direction d0, Direction d1) {
    IgnoreSigpipeOnce();
    dir_[0] = std::move(d0);
    dir_[1] = std::move(d1);
    for (auto& d : dir_) {
      Result<void> r = d.src->SetNativeNonBlocking(true);
      if (r) r = d.dst->SetNativeNonBlocking(true);
      if (!r) {
        End(0, r.error());
        End(1, r.error());
        return;
      }
      LimitUnsent(d.dst);
    }
    Arm();
    Pump(0);
    Pump(1);
  }

  // Tags: direction * 2 + (0: its source became readable, 1: its destination writable).
  void Ready(int tag, Result<void> r) override {
    const int i = tag / 2;
    if (dir_[i].ended) return;
    if (!r) return End(i, r.error());
    if (tag % 2 == 0) dir_[i].streaming = SteadyClock::now() - dir_[i].waited < kSpliceSpin;
    Pump(i);
  }

 private:
  // Moves what the direction's source has until it would wait; parks that wait.
  void Pump(int i) {
    Direction& d = dir_[i];
    PipeLease& lease = lease_[i];
    if (d.ended) return;
    for (;;) {
      if (lease.pending > 0) {
        if (!Drain(i)) return;
        continue;
      }
      int sfd = d.src->NativeHandle();
      if (sfd < 0) return End(i, Wrap(ErrNetClosing, "read tcp"));
      if (!lease.pipe) {
        auto p = Pipes().Get();
        if (!p) return End(i, p.error());
        lease.pipe = *p;
      }
      const Pipe& p = *lease.pipe;
      ssize_t n = splice(sfd, nullptr, p.w, nullptr, p.size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) return End(i, Error());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return End(i, Wrap(Errno("splice"), "read tcp %s", d.src->RemoteAddr().String()));
        if (d.streaming && SteadyClock::now() - d.last_read < kSpliceSpin) {
          // Let the loop's other work run, then try again (as a yielding task would).
          boost::asio::post(Loop(), [self = shared_from_this(), i] { self->Pump(i); });
          return;
        }
        lease.Release();
        d.waited = SteadyClock::now();
        d.src->AsyncWait(true, shared_from_this(), i * 2);
        return;
      }
      d.last_read = SteadyClock::now();
      lease.pending = size_t(n);
    }
  }

  // Writes the pipe's bytes out; false when the direction now waits or has ended.
  bool Drain(int i) {
    Direction& d = dir_[i];
    PipeLease& lease = lease_[i];
    const Pipe& p = *lease.pipe;
    while (lease.pending > 0) {
      int dfd = d.dst->NativeHandle();
      if (dfd < 0) {
        End(i, Wrap(ErrNetClosing, "write tcp"));
        return false;
      }
      ssize_t m = splice(p.r, nullptr, dfd, nullptr, lease.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        lease.pending -= size_t(m);
        Moved(&stats_[i], d.counters, size_t(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        d.dst->AsyncWait(false, shared_from_this(), i * 2 + 1);
        return false;
      }
      End(i, Wrap(m < 0 ? Errno("splice") : ErrShortWrite, "write tcp %s", d.dst->RemoteAddr().String()));
      return false;
    }
    return true;
  }

  // A direction has ended: cleanly (no error) half-closes its destination, else closes it.
  void End(int i, Error err) {
    Direction& d = dir_[i];
    if (d.ended) return;
    d.ended = true;
    lease_[i].Release();
    const ConnPtr& dst = i == 0 ? right_ : left_;
    if (err) {
      (void)dst->Close();
    } else {
      HalfClose(dst);
      if (!half_) {
        half_ = true;
        if (opts_.half_close.count() > 0) Arm();
      }
    }
    if (!dir_[0].ended || !dir_[1].ended) return;
    timer_.cancel();
    (void)left_->Close();
    (void)right_->Close();
    // Both sockets are closed, so no wait of this pair is still to come back.
    if (auto done = std::exchange(done_, nullptr)) done();
  }

  void Stop() {
    (void)left_->Close();
    (void)right_->Close();
  }

  // The idle (or, after a clean end, half-close) window, as the coroutine relay keeps it.
  void Arm() {
    if (dir_[0].ended && dir_[1].ended) return;
    auto until = QuietUntil(opts_, half_, started_, stats_);
    if (!until) return;
    const SteadyTime at = *until;
    if (SteadyClock::now() >= at) return Stop();
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Arm();
    });
  }

  ConnPtr left_, right_;
  RelayOptions opts_;
  std::function<void()> done_;
  boost::asio::steady_timer timer_;
  Direction dir_[2];
  PipeLease lease_[2];
  CopyStats stats_[2];
  SteadyTime started_ = SteadyClock::now();
  bool half_ = false;
};

// Walks one direction as Copy does, writing what its layers hold ahead; the two sockets to
// splice between when nothing else is in the way.
awaitable<Result<std::optional<SplicePair::Direction>>> SpliceDirectionOf(ConnPtr source, ConnPtr destination) {
  SplicePair::Direction d;
  ConnPtr writer = destination;
  for (int depth = 0; writer && depth < 64 && writer->WriterReplaceable(); depth++) {
    auto up = writer->Upstream();
    if (!up) break;
    if (auto* c = dynamic_cast<ByteCounter*>(writer.get())) d.counters.write.push_back(c);
    writer = std::move(up);
  }
  auto* we = dynamic_cast<buf::ExtendedConn*>(writer.get());
  if (we && we->WriterPossiblyReplaceable()) co_return std::optional<SplicePair::Direction>();
  ConnPtr reader = source;
  for (int depth = 0; depth < 64; depth++) {
    auto* e = dynamic_cast<buf::ExtendedConn*>(reader.get());
    if (e) {
      if (auto cached = e->ReadCached(); cached && !cached->IsEmpty()) {
        auto w = co_await WriteAll(writer, cached->Bytes(), nullptr, d.counters);
        if (!w) co_return w.error();
      }
    }
    if (!reader->ReaderReplaceable()) {
      if (e && e->ReaderPossiblyReplaceable()) co_return std::optional<SplicePair::Direction>();
      break;
    }
    auto up = reader->Upstream();
    if (!up) break;
    if (auto* c = dynamic_cast<ByteCounter*>(reader.get())) d.counters.read.push_back(c);
    reader = std::move(up);
  }
  d.src = std::dynamic_pointer_cast<TCPConn>(reader);
  d.dst = std::dynamic_pointer_cast<TCPConn>(writer);
  if (!d.src || !d.dst) co_return std::optional<SplicePair::Direction>();
  co_return std::optional<SplicePair::Direction>(std::move(d));
}

awaitable<void> StartRelayTask(ConnPtr left, ConnPtr right, RelayOptions opts, std::function<void()> done) {
  auto d0 = co_await SpliceDirectionOf(left, right);
  Result<std::optional<SplicePair::Direction>> d1 = std::optional<SplicePair::Direction>();
  if (d0 && *d0) d1 = co_await SpliceDirectionOf(right, left);
  if (!d0 || !d1) {
    (void)left->Close();
    (void)right->Close();
    if (done) done();
    co_return;
  }
  if (*d0 && *d1) {
    auto pair = std::make_shared<SplicePair>(std::move(left), std::move(right), opts, std::move(done));
    pair->Start(std::move(**d0), std::move(**d1));
    co_return;
  }
  (void)co_await RunRelay(Context(), left, right, opts);
  if (done) done();
}

}  // namespace

void StartRelay(ConnPtr left, ConnPtr right, RelayOptions opts, std::function<void()> done) {
  Spawn(StartRelayTask(std::move(left), std::move(right), opts, std::move(done)));
}

namespace {
struct ContextConn {
  Completion stop;
  Registration reg;
};

awaitable<void> ContextConnDone(std::shared_ptr<ContextConn> s, Context ctx, Error* err) {
  if (s->reg.Stop()) co_return;
  if (!ctx.Done()) co_return;
  co_await s->stop.Wait();
  if (auto e = ctx.Err(); e && err) *err = e;
}
}  // namespace

ContextDoneFunc SetupContextForConn(Context ctx, ConnPtr conn) {
  ZUP_ASSERT_ON_LOOP();
  auto s = std::make_shared<ContextConn>();
  // Only weak references leave for the cancelling thread, so nothing is released there; the
  // caller holds the connection until its done function has seen the closing.
  std::weak_ptr<ContextConn> weak = s;
  std::weak_ptr<Conn> weakConn = conn;
  s->reg = ctx.AfterFunc([weak, weakConn] {
    Dispatch([weak, weakConn] {
      if (auto c = weakConn.lock()) (void)c->Close();
      if (auto s = weak.lock()) s->stop.Signal();
    });
  });
  return [s, ctx](Error* err) { return ContextConnDone(s, ctx, err); };
}

}  // namespace engine::common::net
