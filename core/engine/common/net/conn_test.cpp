/*
 * Runs the small stream wrappers and the searches down a stack over in-memory pipe ends, and the
 * bound packet connection over two loopback UDP sockets. A pipe write completes only when the
 * other end has read it all, so data is sent from a spawned task while the test body reads. The
 * bodies are coroutines run under RunFor with a five second bound; they use EXPECT and explicit
 * checks, because the plain return inside ASSERT cannot be used in a coroutine. Helper objects
 * such as the handshake layer give the searches a known answer to find.
 */
#include "core/engine/common/net/conn.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/conn.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/net/testutil_test.h"

namespace engine::common::net {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::Str;

// Writing in the test's own task before reading would block it for ever on a pipe. The lambda
// captures nothing and takes its values as parameters, because parameters are moved into the
// coroutine frame while captures would die with the temporary closure. The write's result is
// dropped, so a failure shows only in what the reader gets.
void WriteLater(ConnPtr c, std::string data) {
  Spawn([](ConnPtr c, std::string d) -> awaitable<void> { (void)co_await c->Write(Bytes(d)); }(std::move(c), std::move(data)));
}

// Walks through one request line: the peek leaves G in place, the read takes GET, then single
// bytes are read, put back and discarded.
TEST(BufferedConn, PeekThenRead) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [client, server] = deadline::Pipe();
    auto bc = NewBufferedConn(server);
    EXPECT_EQ(NewBufferedConn(bc), bc) << "a BufferedConn is given back unchanged";
    EXPECT_FALSE(bc->Peeked());
    WriteLater(client, "GET / HTTP/1.1\r\n");
    auto p = co_await bc->Peek(1);
    EXPECT_TRUE(p && Str(*p) == "G");
    EXPECT_TRUE(bc->Peeked());
    EXPECT_EQ(NewBufferedConn(bc)->Peeked(), true) << "its peeked state unchanged";
    EXPECT_GE(bc->Buffered(), 1u);
    EXPECT_FALSE(bc->ReaderReplaceable()) << "bytes are buffered";
    uint8_t b[3];
    // The read has to return all three bytes of GET, although this check asks only for the G: the
    // next byte is expected to be the space after it.
    auto n = co_await bc->Read(b);
    EXPECT_TRUE(n && Str(std::span(b, *n)).starts_with("G"));
    bc->ResetPeeked();
    EXPECT_FALSE(bc->Peeked());
    auto c = co_await bc->ReadByte();
    EXPECT_TRUE(c && *c == ' ');
    EXPECT_TRUE(bc->UnreadByte());
    EXPECT_FALSE(bc->UnreadByte()) << "only one step back";
    // These two bytes are the space that was put back and the slash behind it.
    auto d = co_await bc->Discard(2);
    EXPECT_TRUE(d && *d == 2);
    // Only reads are buffered, so writes may bypass the wrapper whatever the read buffer still
    // holds.
    EXPECT_TRUE(bc->WriterReplaceable());
    EXPECT_EQ(bc->Upstream(), server);
  }));
}

// Tests the reader's position arithmetic directly. No connection is needed, since ResetForTest
// sets the storage size and both positions and nothing here reads from the source.
TEST(BufferedConn, PrependDataAndGrow) {
  // The unread bytes lie between r and w, so their count is w - r before the prepend and must be w
  // - r + prepend after it.
  struct Case {
    size_t size, r, w, prepend;
    size_t want_size, want_r, want_w;
  };
  // In the first row the read position steps back from 10 to 7. In the second, 4095 unread and 3
  // new bytes make 4098, which 4096 cannot hold. In the third, 10 unread and 5 new bytes fit, but
  // only 2 places are free in front, so the unread bytes move and the result spans 0 to 15.
  const Case cases[] = {
      {4096, 10, 20, 3, 4096, 7, 20},      // room in front of the unread bytes
      {4096, 0, 4095, 3, 8192, 0, 4098},   // grows to the next power of two
      {4096, 2, 12, 5, 4096, 0, 15},       // moves the unread bytes within the storage
      {4096, 5, 5, 0, 4096, 5, 5},         // nothing to prepend
  };
  for (const auto& c : cases) {
    BufReader r(nullptr, c.size);
    r.ResetForTest(c.size, c.r, c.w);
    std::string front(c.prepend, 'p');
    r.PrependData(Bytes(front));
    EXPECT_EQ(r.Size(), c.want_size) << c.r << "," << c.w;
    EXPECT_EQ(r.ReadPos(), c.want_r) << c.r << "," << c.w;
    EXPECT_EQ(r.WritePos(), c.want_w) << c.r << "," << c.w;
    EXPECT_TRUE(Str(r.BufferedBytes()).starts_with(front));
    EXPECT_FALSE(r.UnreadByte()) << "no undo after a prepend";
  }
  struct GrowCase {
    size_t size, unread, n, want;
  };
  // 5000 is above 4096 and leads to 8192, 70000 lies between 65536 and 131072 and leads to the
  // larger, and 100 already fits, so the storage stays.
  const GrowCase grows[] = {{4096, 100, 5000, 8192}, {4096, 100, 100, 4096}, {4096, 0, 70000, 131072}};
  for (const auto& g : grows) {
    BufReader r(nullptr, g.size);
    // Starting at position 50 makes a move to the front of new storage visible.
    r.ResetForTest(g.size, 50, 50 + g.unread);
    r.Grow(g.n);
    EXPECT_EQ(r.Size(), g.want) << g.n;
    EXPECT_EQ(r.Buffered(), g.unread) << g.n;
    if (g.want != g.size) {
      // New storage holds the unread bytes from its beginning; without new storage the position is
      // left unchecked.
      EXPECT_EQ(r.ReadPos(), 0u) << g.n;
    }
  }
}

// Prepended bytes must come before bytes that were already buffered, not only before later ones.
TEST(BufferedConn, PrependReadsFirst) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [client, server] = deadline::Pipe();
    auto bc = NewBufferedConn(server);
    WriteLater(client, "0123456789");
    // Peeking all ten digits brings them into the buffer first, so one read can return 3 + 10 = 13
    // bytes and fill b exactly.
    auto p = co_await bc->Peek(10);
    EXPECT_TRUE(p);
    bc->PrependData(Bytes("abc"));
    uint8_t b[13];
    auto n = co_await bc->Read(b);
    EXPECT_TRUE(n && Str(std::span(b, *n)) == "abc0123456789");
    // On another connection, a CachedConn carries the bytes.
    auto wrapped = PrependData(client, Bytes("xy"));
    EXPECT_NE(std::dynamic_pointer_cast<CachedConn>(wrapped), nullptr);
  }));
}

// Follows the handover of the buffer's storage and the state after it: no reader, nothing
// buffered, and reads that go straight to the pipe.
TEST(BufferedConn, ReadCachedHandsOverAndDropsTheReader) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [client, server] = deadline::Pipe();
    auto bc = NewBufferedConn(server);
    WriteLater(client, "hello");
    auto p = co_await bc->Peek(5);
    EXPECT_TRUE(p);
    // The address is kept only to be compared with the handed-over buffer's start, which tells a
    // handover from a copy.
    const uint8_t* storage = p ? p->data() : nullptr;
    auto cached = bc->ReadCached();
    EXPECT_TRUE(cached && Str(cached->Bytes()) == "hello");
    if (cached) {
      EXPECT_EQ(cached->Bytes().data(), storage) << "handed over without a copy";
    }
    EXPECT_EQ(bc->Reader(), nullptr);
    EXPECT_TRUE(bc->ReaderReplaceable());
    EXPECT_FALSE(bc->ReadCached()) << "once";
    WriteLater(client, "more");
    uint8_t b[8];
    auto n = co_await bc->Read(b);
    EXPECT_TRUE(n && Str(std::span(b, *n)) == "more") << "later reads come from the inner connection";

    // Nothing buffered: nothing handed over, and the reader is dropped.
    auto [c2, s2] = deadline::Pipe();
    auto empty = NewBufferedConn(s2);
    EXPECT_FALSE(empty->ReadCached());
    EXPECT_EQ(empty->Reader(), nullptr);
    EXPECT_TRUE(empty->ReaderReplaceable());
  }));
}

// The wrapper is needed only if the reader took more than the head, so both outcomes are tried.
TEST(BufferedConn, WarpWithBioReader) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [client, server] = deadline::Pipe();
    EXPECT_EQ(WarpConnWithBioReader(server, std::make_unique<BufReader>(server)), server)
        << "a reader without unread bytes gives the connection back";
    auto r = std::make_unique<BufReader>(server);
    WriteLater(client, "head+body");
    // Filling the reader for this peek takes in the whole nine-byte write. Discarding head+ then
    // leaves the 4 bytes of body unread; if none were left, the call below would give back the
    // plain connection.
    auto p = co_await r->Peek(5);
    EXPECT_TRUE(p);
    auto d = co_await r->Discard(5);
    EXPECT_TRUE(d);
    auto wrapped = WarpConnWithBioReader(server, std::move(r));
    auto bc = std::dynamic_pointer_cast<BufferedConn>(wrapped);
    // Bytes were already read ahead from the client, so the wrapper has to start out as peeked.
    EXPECT_TRUE(bc && bc->Peeked());
    uint8_t b[8];
    auto n = co_await wrapped->Read(b);
    EXPECT_TRUE(n && Str(std::span(b, *n)) == "body");
  }));
}

TEST(CachedConn, CachedBytesFirst) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [client, server] = deadline::Pipe();
    auto cc = NewCachedConn(server, std::vector<uint8_t>(10, 'c'));
    EXPECT_FALSE(cc->ReaderReplaceable());
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; i++) {
      uint8_t b[4];
      auto n = co_await cc->Read(b);
      sizes.push_back(n ? *n : 0);
    }
    // The third read returns the 2 bytes left of 10 and does not go on to the inner connection to
    // fill its buffer; nothing has been written there yet, so it would block.
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    EXPECT_TRUE(cc->ReaderReplaceable());
    WriteLater(client, "inner");
    uint8_t b[8];
    auto n = co_await cc->Read(b);
    EXPECT_TRUE(n && Str(std::span(b, *n)) == "inner");

    // Here the bytes are taken through ReadCached, and the second call finds them gone.
    auto more = NewCachedConn(server, std::vector<uint8_t>{'a', 'b'});
    auto cached = more->ReadCached();
    EXPECT_TRUE(cached && Str(cached->Bytes()) == "ab");
    EXPECT_FALSE(more->ReadCached());
  }));
}

// Runs the same sequence with a failing and a succeeding response. The failure must be kept and
// given to each later read, without running the response again.
TEST(EarlyConn, ResponseRunsOnceAndFailuresStick) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    const Error failure = NewError("bad response");
    struct Case {
      bool ok;
    };
    for (Case c : {Case{false}, Case{true}}) {
      auto [client, server] = deadline::Pipe();
      int runs = 0;
      // The yield suspends the response in the middle of its run, so the other caller can arrive
      // while it is unfinished. The captures refer to locals of this iteration, and the wait for
      // other_done below keeps those alive until the spawned caller has ended.
      auto ec = std::dynamic_pointer_cast<earlyConn>(NewEarlyConn(server, [&]() -> awaitable<Result<void>> {
        runs++;
        co_await Yield();
        if (!c.ok) co_return failure;
        co_return Ok();
      }));
      EXPECT_FALSE(ec->ReaderReplaceable());
      EXPECT_TRUE(ec->ReaderPossiblyReplaceable()) << "before the response has run";
      // With a failing response nothing is written, as the read must fail before it reaches the
      // pipe.
      if (c.ok) WriteLater(client, "answer");
      // Two readers at once share one run of the response.
      Result<size_t> other = size_t{0};
      bool other_done = false;
      Spawn([](std::shared_ptr<earlyConn> ec, Result<size_t>* out, bool* done) -> awaitable<void> {
        auto r = co_await ec->Response();
        *out = r ? Result<size_t>(size_t{0}) : Result<size_t>(r.error());
        *done = true;
      }(ec, &other, &other_done));
      uint8_t b[8];
      auto n = co_await ec->Read(b);
      while (!other_done) co_await Yield();
      EXPECT_EQ(runs, 1);
      if (!c.ok) {
        EXPECT_TRUE(!n && n.error() == failure);
        EXPECT_TRUE(!other && other.error() == failure);
        buf::Buffer bb = buf::NewSize(16);
        auto again = co_await ec->ReadBuffer(&bb);
        EXPECT_TRUE(!again && again.error() == failure) << "every read gives the failure";
        // The failure comes before any data is read, so the caller's buffer stays untouched.
        EXPECT_EQ(bb.Len(), 0u);
        EXPECT_FALSE(ec->ReaderReplaceable());
        EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
        EXPECT_FALSE(ec->Success());
      } else {
        EXPECT_TRUE(n && Str(std::span(b, *n)) == "answer");
        EXPECT_TRUE(ec->Success());
        EXPECT_TRUE(ec->ReaderReplaceable());
        EXPECT_FALSE(ec->ReaderPossiblyReplaceable());
      }
      // Counted again because the failing case has since made another read through ReadBuffer.
      EXPECT_EQ(runs, 1);
    }
  }));
}

TEST(RefConn, KeepsOwner) {
  auto [client, server] = deadline::Pipe();
  auto owner = std::make_shared<std::string>("client");
  std::weak_ptr<std::string> weak = owner;
  // The owner is moved in, so the wrapper holds the only strong reference and the weak pointer
  // tells when it lets go.
  auto rc = NewRefConn(server, std::move(owner));
  EXPECT_FALSE(weak.expired());
  // The wrapper changes no bytes, so copies may go past it in both directions.
  EXPECT_TRUE(rc->ReaderReplaceable() && rc->WriterReplaceable());
  EXPECT_EQ(rc->Upstream(), server);
  rc.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(BindPacketConn, OnePacketPerReadAndWrite) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // Port 0 lets the system pick a free port; the tests take the real one from LocalAddr.
    auto a = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto bound = NewBindPacketConn(*a, (*b)->LocalAddr());
    EXPECT_EQ(bound->RemoteAddr(), (*b)->LocalAddr());
    EXPECT_TRUE(co_await bound->Write(Bytes("ping")));
    uint8_t buf[16];
    auto got = co_await (*b)->ReadFrom(buf);
    EXPECT_TRUE(got && Str(std::span(buf, got->n)) == "ping");
    EXPECT_TRUE(co_await (*b)->WriteTo(Bytes("pong"), (*a)->LocalAddr()));
    auto n = co_await bound->Read(buf);
    EXPECT_TRUE(n && Str(std::span(buf, *n)) == "pong");

    // Without a local address of its own it reports 0.0.0.0:0.
    class NoAddr final : public PacketConn {
     public:
      awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrEOF; }
      awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }
      Result<void> Close() override { return Ok(); }
      // An empty address makes the stream wrapper fall back to the one checked below.
      NetAddr LocalAddr() const override { return {}; }
      Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
      Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
    };
    auto none = NewBindPacketConn(std::make_shared<NoAddr>(), NetAddr());
    EXPECT_EQ(none->LocalAddr().String(), "0.0.0.0:0");
    EXPECT_EQ(none->LocalAddr().Network(), "udp");
  }));
}

TEST(CustomAddr, CarriesTheRealAddress) {
  // The network name and text below have nothing in common with this address, which shows that
  // they are not derived from it.
  NetAddr raw("tcp", AddrPort(IP::V4(1, 2, 3, 4), 80));
  auto a = NewCustomAddr("inner", "tunnel-1", raw);
  EXPECT_EQ(a->Network(), "inner");
  EXPECT_EQ(a->String(), "tunnel-1");
  EXPECT_EQ(a->RawAddr(), raw);
}

// A protocol layer that sends its handshake with the first write.
class HandshakeLayer final : public ExtendedConn, public buf::EarlyConn {
 public:
  explicit HandshakeLayer(ConnPtr c, bool pending) : c_(std::move(c)), pending_(pending) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  ConnPtr Upstream() const override { return c_; }
  // The answer is fixed at construction and a write does not clear it, so each test sets the one
  // it needs.
  bool NeedHandshake() const override { return pending_; }
  ConnPtr c_;
  bool pending_;
};

TEST(Searches, NeedHandshakeAndFindUpstream) {
  auto [client, server] = deadline::Pipe();
  EXPECT_FALSE(NeedHandshake(NewBufferedConn(server))) << "no layer knows";
  auto hs = std::make_shared<HandshakeLayer>(server, true);
  // From the top the stack is owner wrapper, buffered stream, handshake layer and pipe end, so the
  // searches must pass two layers that do not match.
  auto stack = NewRefConn(NewBufferedConn(hs), nullptr);
  EXPECT_TRUE(NeedHandshake(stack));
  EXPECT_FALSE(NeedHandshake(NewRefConn(std::make_shared<HandshakeLayer>(server, false), nullptr)));

  EXPECT_EQ(FindUpstream<HandshakeLayer>(stack), hs);
  EXPECT_EQ(FindUpstream<HandshakeLayer>(stack, [](const HandshakeLayer& l) { return !l.pending_; }), nullptr)
      << "the predicate refuses the only one";
  EXPECT_EQ(FindUpstream<CachedConn>(stack), nullptr);
}

TEST(Searches, NewDeadlineConnAddsOneLayer) {
  auto [client, server] = deadline::Pipe();
  EXPECT_EQ(NewDeadlineConn(server), server) << "a pipe end keeps its own deadlines";
  auto over_pipe = NewDeadlineConn(NewRefConn(server, nullptr));
  EXPECT_FALSE(deadline::IsConn(over_pipe)) << "the unwrapped reader is a pipe end";
  // Unwrapping stops at this layer and does not reach the pipe end beneath it, so a deadline layer
  // has to be added.
  auto hs = std::make_shared<HandshakeLayer>(server, false);
  auto dc = NewDeadlineConn(hs);
  EXPECT_TRUE(deadline::IsConn(dc));
  EXPECT_EQ(NewDeadlineConn(dc), dc);
  // A new deadline layer without a deadline would itself be unwrapped, so this equality alone
  // could not reveal one. The next check therefore looks at the outermost object.
  EXPECT_EQ(UnwrapReader(NewDeadlineConn(NewRefConn(dc, nullptr))), UnwrapReader(dc));
  EXPECT_FALSE(deadline::IsConn(NewDeadlineConn(NewRefConn(dc, nullptr)))) << "no second deadline layer";
}

}  // namespace
}  // namespace engine::common::net
