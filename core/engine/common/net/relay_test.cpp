#include "core/engine/common/net/relay.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/net/listener.h"
#include "core/engine/common/net/testutil_test.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::common::net {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::ReadAll;
using testutil::Str;

// A layer that must see every byte: copies may not bypass it.
class Opaque final : public ExtendedConn {
 public:
  explicit Opaque(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return c_; }
  ConnPtr c_;
};

// A layer that only counts: copies go around it and report what they moved.
class Counting final : public ExtendedConn, public ByteCounter {
 public:
  explicit Counting(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void CountRead(size_t n) override { read += n; }
  void CountWrite(size_t n) override { written += n; }
  ConnPtr c_;
  size_t read = 0, written = 0;
};

// splice(2) into a socket whose peer is gone raises SIGPIPE, which by default ends the process;
// the copy must end with the error instead. This runs before any other splice in the program.
TEST(Copy, SpliceIntoAGonePeerEndsTheCopyNotTheProcess) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto [in_peer, in] = co_await testutil::TCPPair();
    auto [out, out_peer] = co_await testutil::TCPPair();
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    bool done = false;
    Result<void> result = Ok();
    Spawn([](TCPConnPtr in, TCPConnPtr out, bool* done, Result<void>* result) -> awaitable<void> {
      CopyStats stats;
      *result = co_await Copy(in, out, &stats);
      EXPECT_TRUE(stats.spliced);
      *done = true;
    }(in, out, &done, &result));
    (void)out_peer->Close();
    const std::string chunk(65536, 'p');
    for (int i = 0; i < 200 && !done; ++i) {
      if (!co_await in_peer->Write(Bytes(chunk))) break;
      co_await SleepFor(2ms);
    }
    while (!done) co_await Yield();
    EXPECT_FALSE(result) << "the copy into a closed peer reported success";
  }));
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(Copy, SplicesBetweenPlainSocketsOnly) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    struct Case {
      const char* name;
      bool buffered_head;  // the source holds bytes read ahead
      bool opaque;
      bool want_splice;
      bool counting = false;  // counting layers on both sides
    };
    const Case cases[] = {
        {"plain", false, false, true},
        {"read-ahead bytes, then splice", true, false, true},
        {"opaque layer", false, true, false},
        {"counting layers, spliced", true, false, true, true},
        {"counting layers, copied", false, true, false, true},
    };
    for (const auto& c : cases) {
      auto [in_peer, in] = co_await testutil::TCPPair();
      auto [out, out_peer] = co_await testutil::TCPPair();
      EXPECT_TRUE(in && out) << c.name;
      if (!in || !out) co_return;
      std::string payload(300000, 'x');
      payload.replace(0, 5, "HEAD:");
      Spawn([](TCPConnPtr w, std::string p) -> awaitable<void> {
        EXPECT_TRUE(co_await w->Write(Bytes(p)));
        EXPECT_TRUE(w->CloseWrite());
      }(in_peer, payload));
      ConnPtr source = in;
      if (c.buffered_head) {
        auto bc = NewBufferedConn(in);
        auto p = co_await bc->Peek(5);
        EXPECT_TRUE(p && Str(*p) == "HEAD:");
        source = NewRefConn(bc, nullptr);
      }
      if (c.opaque) source = std::make_shared<Opaque>(source);
      std::shared_ptr<Counting> count_in, count_out;
      ConnPtr destination = NewRefConn(out, nullptr);
      if (c.counting) {
        source = count_in = std::make_shared<Counting>(source);
        destination = count_out = std::make_shared<Counting>(destination);
      }
      std::string got;
      bool read_done = false;
      Spawn([](TCPConnPtr r, std::string* got, bool* done) -> awaitable<void> {
        *got = co_await ReadAll(r);
        *done = true;
      }(out_peer, &got, &read_done));
      CopyStats stats;
      auto r = co_await Copy(source, destination, &stats);
      EXPECT_TRUE(r) << c.name;
      if (c.counting) {
        EXPECT_EQ(count_in->read, payload.size()) << c.name;
        EXPECT_EQ(count_out->written, payload.size()) << c.name;
        EXPECT_EQ(count_in->written + count_out->read, 0u) << c.name;
      }
      EXPECT_EQ(stats.spliced, c.want_splice) << c.name;
      EXPECT_EQ(stats.bytes, payload.size()) << c.name;
      EXPECT_TRUE(out->CloseWrite());
      while (!read_done) co_await Yield();
      EXPECT_EQ(got.size(), payload.size()) << c.name;
      EXPECT_TRUE(got == payload) << c.name;
    }
  }));
}

// The scheduler's state letter of a thread of this process ('S' asleep), 0 when unreadable.
char RelayTestThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A stream's chunks coming back to back keep the splicing copy trying between them; once the
// source is quiet the loop must sleep (an idle client burns no core), and bytes after that
// still go through.
// A destination that frames in place and leaves the rooms it was given as they are: what it
// sends of them is what the copy put there.
class Framing final : public ExtendedConn, public buf::Headroom {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    payload.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  awaitable<Result<void>> WriteBuffer(buf::Buffer b) override {
    auto front = b.ExtendHeader(kRoom);
    rooms.append(reinterpret_cast<const char*>(front.data()), front.size());
    payload.append(reinterpret_cast<const char*>(b.Bytes().data()) + kRoom, b.Len() - kRoom);
    auto rear = b.FreeBytes().first(kRoom);
    rooms.append(reinterpret_cast<const char*>(rear.data()), rear.size());
    co_return Ok();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  size_t FrontHeadroom() const override { return kRoom; }
  size_t RearHeadroom() const override { return kRoom; }
  static constexpr size_t kRoom = 16;
  std::string payload, rooms;
};

// The copy's chunk is read over without being cleared, but the rooms a framing layer may send
// are zero, whatever the pooled array held before.
TEST(Copy, ChunkRoomsCarryNoEarlierBytes) {
  std::vector<pool::Bytes> dirty;
  for (int i = 0; i < 4; i++) {
    dirty.push_back(pool::Get(buf::kBufferSize));
    std::fill(dirty.back().full().begin(), dirty.back().full().end(), 0xAB);
  }
  dirty.clear();  // back to the pool, holding 0xAB
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto [writer, reader] = deadline::Pipe();
    auto dst = std::make_shared<Framing>();
    Spawn([](ConnPtr w) -> awaitable<void> {
      (void)co_await w->Write(Bytes("short"));
      (void)co_await w->Write(Bytes("and a longer second chunk"));
      (void)w->Close();
    }(writer));
    auto r = co_await Copy(reader, dst);
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(dst->payload, "shortand a longer second chunk");
    EXPECT_FALSE(dst->rooms.empty());
    EXPECT_EQ(dst->rooms, std::string(dst->rooms.size(), '\0'));
  }));
}

TEST(Copy, SplicingLoopSleepsOnceTheSourceIsQuiet) {
  const pid_t loop_tid = ::gettid();  // RunFor runs the loop on this thread
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto [in_peer, in] = co_await testutil::TCPPair();
    auto [out, out_peer] = co_await testutil::TCPPair();
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    bool copied = false;
    Spawn([](TCPConnPtr in, TCPConnPtr out, bool* copied) -> awaitable<void> {
      CopyStats stats;
      EXPECT_TRUE(co_await Copy(in, out, &stats));
      EXPECT_TRUE(stats.spliced);
      EXPECT_TRUE(out->CloseWrite());
      *copied = true;
    }(in, out, &copied));
    std::string chunk(16384, 'c');
    std::vector<uint8_t> got(chunk.size());
    auto round_trip = [&](char mark) -> awaitable<bool> {
      chunk[0] = mark;
      auto bytes = Bytes(chunk);
      auto w = co_await in_peer->Write(bytes);
      if (!w) co_return false;
      for (size_t have = 0; have < got.size();) {
        auto n = co_await out_peer->Read(std::span<uint8_t>(got).subspan(have));
        if (!n) co_return false;
        have += *n;
      }
      co_return got[0] == uint8_t(mark) && got.back() == 'c';
    };
    for (int i = 0; i < 500; ++i) {
      bool ok = co_await round_trip(char('a' + i % 26));
      EXPECT_TRUE(ok) << "chunk " << i;
      if (!ok) co_return;
    }
    // Quiet now: a thread of its own watches this one while the loop waits for its word.
    bool watched = false;
    char state = 0;
    WaitQueue word;
    std::thread watcher([&] {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      char s = RelayTestThreadState(loop_tid);
      while (s != 'S' && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
        s = RelayTestThreadState(loop_tid);
      }
      Post([&, s] {
        state = s;
        watched = true;
        word.NotifyAll();
      });
    });
    while (!watched) (void)co_await word.Wait();
    watcher.join();
    EXPECT_EQ(state, 'S') << "the loop still runs with the source quiet";
    EXPECT_TRUE(co_await round_trip('z'));
    EXPECT_TRUE(in_peer->CloseWrite());
    EXPECT_EQ(co_await ReadAll(out_peer), "");
    while (!copied) co_await Yield();
  }));
}

// Two TCP pairs joined by Relay: client <-> left | Relay | right <-> server.
struct Joined {
  TCPConnPtr client, left, right, server;
};
awaitable<Joined> Join() {
  auto [client, left] = co_await testutil::TCPPair();
  auto [right, server] = co_await testutil::TCPPair();
  co_return Joined{client, left, right, server};
}

TEST(Relay, HalfCloseLetsTheOtherDirectionFinish) {
  for (bool opaque : {false, true}) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto j = co_await Join();
      EXPECT_TRUE(j.client && j.server);
      if (!j.client || !j.server) co_return;
      ConnPtr left = j.left, right = j.right;
      if (opaque) {
        left = std::make_shared<Opaque>(left);
        right = std::make_shared<Opaque>(right);
      }
      bool relayed = false;
      Spawn([](ConnPtr l, ConnPtr r, bool* done) -> awaitable<void> {
        co_await Relay(l, r);
        *done = true;
      }(left, right, &relayed));
      // The server answers and ends its stream first.
      EXPECT_TRUE(co_await j.server->Write(Bytes("reply")));
      EXPECT_TRUE(j.server->CloseWrite());
      EXPECT_EQ(co_await ReadAll(j.client), "reply") << "the client sees the reply, then the end";
      // The client's direction still flows.
      EXPECT_TRUE(co_await j.client->Write(Bytes("late request")));
      uint8_t b[32];
      auto n = co_await j.server->Read(b);
      EXPECT_TRUE(n && Str(std::span(b, *n)) == "late request") << opaque;
      EXPECT_FALSE(relayed);
      EXPECT_TRUE(j.client->CloseWrite());
      EXPECT_EQ(co_await ReadAll(j.server), "");
      while (!relayed) co_await Yield();
      auto w = co_await j.left->Write(Bytes("x"));
      EXPECT_FALSE(w) << "both ends are closed after the relay";
    }));
  }
}

// Bytes a spliced socket holds that it has not sent yet (SIOCOUTQNSD); -1 when unreadable.
int Unsent(const TCPConnPtr& c) {
  int n = -1;
  return ::ioctl(c->NativeHandle(), SIOCOUTQNSD, &n) == 0 ? n : -1;
}

int UnsentLimitOf(const TCPConnPtr& c) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(c->NativeHandle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, &len) == 0 ? v : -1;
}

// Both relays keep what a spliced destination has not sent yet short, the rest waiting in the
// pipe, whichever way the bytes go: toward a server that does not read, the socket holds no
// more than the limit and about a segment past it. Once the server reads, every byte
// arrives in order, through the many short writes and waits that this makes.
TEST(Relay, SplicedDestinationsHoldLittleUnsent) {
  for (bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "StartRelay" : "Relay");
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto j = co_await Join();
      EXPECT_TRUE(j.client && j.server);
      if (!j.client || !j.server) co_return;
      const int default_limit = UnsentLimitOf(j.right);
      bool relayed = false;
      if (parked) {
        StartRelay(j.left, j.right, RelayOptions{}, [&relayed] { relayed = true; });
      } else {
        Spawn([](ConnPtr l, ConnPtr r, bool* done) -> awaitable<void> {
          co_await Relay(l, r);
          *done = true;
        }(j.left, j.right, &relayed));
      }
      std::string body(8 << 20, 0);
      for (size_t i = 0; i < body.size(); i++) body[i] = char(i * 131 + i / 4099);
      Spawn([](TCPConnPtr c, std::string b) -> awaitable<void> {
        EXPECT_TRUE(co_await c->Write(Bytes(b)));
        EXPECT_TRUE(c->CloseWrite());
      }(j.client, body));
      // The server reads nothing yet: once its window is shut (bytes wait unsent) and the pair
      // holds bytes in a pipe, the socket toward it has refused more; it goes on refusing.
      const auto give_up = SteadyClock::now() + 10s;
      while ((Unsent(j.right) <= 0 || SplicePipesInUse() == 0) && SteadyClock::now() < give_up) co_await SleepFor(1ms);
      EXPECT_GT(SplicePipesInUse(), 0u) << "the stalled pair holds no pipe";
      int most = Unsent(j.right);
      for (int i = 0; i < 20; i++) {
        co_await SleepFor(2ms);
        most = std::max(most, Unsent(j.right));
      }
      EXPECT_GT(most, 0);
      // The limit, and what the last write may add past it: the segment it started, up to 64 KiB
      // on loopback (twice that here, for a kernel whose segments grow larger).
      EXPECT_LE(most, (32 << 10) + (128 << 10)) << "the socket toward the server holds too much unsent";
      EXPECT_EQ(UnsentLimitOf(j.right), 32 << 10);
      EXPECT_EQ(UnsentLimitOf(j.left), 32 << 10) << "the way back is spliced too";
      EXPECT_NE(default_limit, 32 << 10) << "a socket's own default, not the relay's";
      // A reader that takes small pieces keeps the relay writing a little at a time.
      std::string got;
      got.reserve(body.size());
      uint8_t b[4096];
      for (;;) {
        auto n = co_await j.server->Read(b);
        if (!n) {
          EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
          break;
        }
        got.append(reinterpret_cast<char*>(b), *n);
      }
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body) << "the body arrived changed";
      // The way back still flows, and ends the relay.
      EXPECT_TRUE(co_await j.server->Write(Bytes("done")));
      EXPECT_TRUE(j.server->CloseWrite());
      EXPECT_EQ(co_await ReadAll(j.client), "done");
      while (!relayed) co_await Yield();
      EXPECT_EQ(SplicePipesInUse(), 0u);
    }));
  }
}

// A destination whose writes fail and whose reads wait until it is closed.
class Broken final : public ::engine::Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    while (!closed) co_await waiters.Wait();
    co_return ErrNetClosing;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return NewError("write: broken pipe"); }
  Result<void> Close() override {
    closes++;
    closed = true;
    waiters.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  bool closed = false;
  int closes = 0;
  WaitQueue waiters;
};

TEST(Relay, WriteFailureClosesBothWays) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto [client, left] = co_await testutil::TCPPair();
    auto broken = std::make_shared<Broken>();
    bool relayed = false;
    Spawn([](ConnPtr l, ConnPtr r, bool* done) -> awaitable<void> {
      co_await Relay(l, r);
      *done = true;
    }(left, broken, &relayed));
    EXPECT_TRUE(co_await client->Write(Bytes("data")));
    auto rest = co_await ReadAll(client);
    EXPECT_EQ(rest, "") << "left was closed";
    while (!relayed) co_await Yield();
    EXPECT_TRUE(broken->closed);
  }));
}

TEST(RelayContext, EndsWithTheContext) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto j = co_await Join();
    auto [ctx, cancel] = WithCancel(Context());
    Spawn([](CancelFunc cancel) -> awaitable<void> {
      co_await SleepFor(20ms);
      cancel();
    }(cancel));
    auto r = co_await RelayContext(ctx, j.left, j.right);
    EXPECT_TRUE(!r && Is(r.error(), ErrCanceled));
    EXPECT_EQ(co_await ReadAll(j.client), "");
    EXPECT_EQ(co_await ReadAll(j.server), "");

    auto [tctx, tcancel] = WithTimeout(Context(), 20ms);
    auto j2 = co_await Join();
    r = co_await RelayContext(tctx, j2.left, j2.right);
    EXPECT_TRUE(!r && Is(r.error(), ErrContextDeadline));
    tcancel();

    // A context that never ends: a plain relay, no error.
    auto j3 = co_await Join();
    EXPECT_TRUE(j3.client->CloseWrite());
    EXPECT_TRUE(j3.server->CloseWrite());
    r = co_await RelayContext(Context(), j3.left, j3.right);
    EXPECT_TRUE(r);
  }));
}

TEST(SetupContextForConn, CancelledHandshakeReportsTheContext) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto [client, server] = co_await testutil::TCPPair();
    auto [ctx, cancel] = WithCancel(Context());
    auto done = SetupContextForConn(ctx, client);
    Spawn([](CancelFunc cancel) -> awaitable<void> {
      co_await SleepFor(20ms);
      cancel();
    }(cancel));
    uint8_t b[4];
    auto r = co_await client->Read(b);  // the server never answers
    Error err = r ? Error() : r.error();
    EXPECT_TRUE(IsClosed(err) || Is(err, ErrNetClosing)) << err.Message();
    co_await done(&err);
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();

    // A handshake that finishes first keeps its own result.
    auto [c2, s2] = co_await testutil::TCPPair();
    auto [ctx2, cancel2] = WithCancel(Context());
    auto done2 = SetupContextForConn(ctx2, c2);
    Error own = NewError("bad greeting");
    co_await done2(&own);
    cancel2();
    EXPECT_EQ(own.Message(), "bad greeting");
    EXPECT_TRUE(co_await c2->Write(Bytes("still open")));
  }));
}

// A listener that hands out scripted results.
class ScriptedListener final : public Listener {
 public:
  awaitable<Result<ConnPtr>> Accept() override {
    while (script.empty() && !closed) co_await waiters.Wait();
    if (closed) co_return Wrap(ErrNetClosing, "accept");
    auto next = std::move(script.front());
    script.erase(script.begin());
    co_return next;
  }
  Result<void> Close() override {
    closed = true;
    waiters.NotifyAll();
    return Ok();
  }
  NetAddr Addr() const override { return {}; }
  void Push(Result<ConnPtr> r) {
    script.push_back(std::move(r));
    waiters.NotifyAll();
  }
  std::vector<Result<ConnPtr>> script;
  bool closed = false;
  WaitQueue waiters;
};

TEST(HandleContextListener, DeliversOnlyHandshakenConnections) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto inner = std::make_shared<ScriptedListener>();
    int panics = 0;
    auto l = NewHandleContextListener(
        Context(), inner,
        [](Context, ConnPtr c) -> awaitable<Result<ConnPtr>> {
          uint8_t b[1];
          auto n = co_await c->Read(b);
          if (!n || b[0] != 'y') co_return NewError("refused");
          co_return NewRefConn(c, nullptr);
        },
        [&](std::exception_ptr) { panics++; });
    auto [bad_client, bad] = deadline::Pipe();
    auto [good_client, good] = deadline::Pipe();
    inner->Push(ConnPtr(bad));
    // A passing shortage of descriptors does not end the accept loop.
    inner->Push(Wrap(SysError("accept", std::make_error_code(std::errc::too_many_files_open)), "accept tcp"));
    inner->Push(ConnPtr(good));
    Spawn([](buf::ExtendedConnPtr b, buf::ExtendedConnPtr g) -> awaitable<void> {
      (void)co_await b->Write(Bytes("n"));
      (void)co_await g->Write(Bytes("y"));
    }(bad_client, good_client));
    auto c = co_await l->Accept();
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ((*c)->Upstream(), good);
    }
    uint8_t b[1];
    auto r = co_await bad_client->Read(b);
    EXPECT_TRUE(!r) << "the refused connection was closed";
    EXPECT_TRUE(l->Close());
    auto after = co_await l->Accept();
    EXPECT_TRUE(!after && Is(after.error(), ErrNetClosing));
    EXPECT_EQ(panics, 0);
  }));
}

TEST(HandleContextListener, CloseBeforeAccept) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto inner = std::make_shared<ScriptedListener>();
    auto l = NewHandleContextListener(
        Context(), inner, [](Context, ConnPtr c) -> awaitable<Result<ConnPtr>> { co_return c; }, nullptr);
    EXPECT_TRUE(l->Close());
    EXPECT_TRUE(inner->closed);
    auto r = co_await l->Accept();
    EXPECT_TRUE(!r && r.error().Message() == "use of closed network connection");
  }));
}

TEST(HandleContextListener, PermanentAcceptErrorEndsTheLoop) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto inner = std::make_shared<ScriptedListener>();
    auto l = NewHandleContextListener(
        Context(), inner, [](Context, ConnPtr c) -> awaitable<Result<ConnPtr>> { co_return c; }, nullptr);
    Error fatal = NewError("accept: invalid argument");
    inner->Push(fatal);
    auto r = co_await l->Accept();
    EXPECT_TRUE(!r && r.error() == fatal);
    r = co_await l->Accept();
    EXPECT_TRUE(!r && r.error() == fatal);
    EXPECT_FALSE(IsTemporaryAcceptError(fatal));
    EXPECT_TRUE(IsTemporaryAcceptError(SysError("accept", std::make_error_code(std::errc::connection_aborted))));
    EXPECT_FALSE(IsTemporaryAcceptError(Wrap(ErrNetClosing, "accept")));
    l->Close();
  }));
}

}  // namespace
}  // namespace engine::common::net
