/*
 * Checks where the buffer calls of a wrapper end up, using a scripted connection as the innermost
 * layer. Over a plain connection they must turn into its Read and Write; over an extended one they
 * must reach that layer's own versions. The second test stacks three layers, and the counters in
 * the middle one tell which route was taken.
 */
#include "core/engine/common/buf/wrapper.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/scripted_conn.h"

namespace engine::common::buf {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An extended layer that serves its buffer calls itself, so a wrapper over it shows whether
// it passed them on or fell back to plain reads and writes.
class OwnBufferConn final : public WrapperConn<Conn> {
 public:
  using WrapperConn::WrapperConn;
  awaitable<Result<void>> ReadBuffer(Buffer* b) override {
    // If the outer wrapper fell back to plain reads, the data would still arrive through Read, but
    // this count would stay 0.
    reads++;
    return WrapperConn::ReadBuffer(b);
  }
  awaitable<Result<void>> WriteBuffer(Buffer b) override {
    writes++;
    return WrapperConn::WriteBuffer(std::move(b));
  }
  int reads = 0, writes = 0;
};

TEST(WrapperConn, PlainInnerGetsBufferCallsAsReadsAndWrites) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto inner = std::make_shared<ScriptedConn>(Bytes("hello"));
    ExtendedConnPtr e = ToExtended(inner);
    // ScriptedConn is no ExtendedConn, so the cast in ToExtended fails and a new object must come
    // back.
    EXPECT_NE(e.get(), static_cast<Conn*>(inner.get()));
    EXPECT_EQ(e->Upstream(), inner);
    EXPECT_TRUE(e->ReaderReplaceable() && e->WriterReplaceable()) << "the adapter adds nothing";
    EXPECT_EQ(ToExtended(e), e) << "an extended connection is not wrapped again";

    Buffer b = NewSize(16);
    auto r = co_await e->ReadBuffer(&b);
    EXPECT_TRUE(r);
    EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "hello");
    Buffer out = NewSize(16);
    out.Write(std::span<const uint8_t>(Bytes("world")));
    auto w = co_await e->WriteBuffer(std::move(out));
    EXPECT_TRUE(w);
    EXPECT_EQ(inner->output, Bytes("world"));
    EXPECT_EQ(e->LocalAddr(), inner->LocalAddr());
    EXPECT_EQ(e->RemoteAddr(), inner->RemoteAddr());
    EXPECT_FALSE(e->CloseWrite()) << "the inner connection's half-close answer (none) comes through";
    b.Release();
  }));
}

TEST(WrapperConn, ExtendedInnerKeepsItsBufferCalls) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto plain = std::make_shared<ScriptedConn>(Bytes("abc"));
    auto inner = std::make_shared<OwnBufferConn>(plain);
    auto outer = std::make_shared<WrapperConn<>>(inner);
    EXPECT_EQ(outer->Upstream(), inner);

    Buffer b = NewSize(8);
    auto r = co_await outer->ReadBuffer(&b);
    EXPECT_TRUE(r);
    // The bytes alone do not prove the route, because the plain fallback would deliver the same
    // three; the counters below do.
    EXPECT_EQ(b.Len(), 3u);
    b.Release();
    Buffer out = NewSize(8);
    out.Write(std::span<const uint8_t>(Bytes("xy")));
    auto w = co_await outer->WriteBuffer(std::move(out));
    EXPECT_TRUE(w);
    EXPECT_EQ(inner->reads, 1);
    EXPECT_EQ(inner->writes, 1);
    EXPECT_EQ(plain->output, Bytes("xy"));
  }));
}

}  // namespace
}  // namespace engine::common::buf
