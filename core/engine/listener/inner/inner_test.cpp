/*
 * Exercises the process's own entry to the tunnel against a FakeTunnel that queues what it is
 * handed, so a test holds both ends: the connection returned to the caller and the entry the
 * tunnel received. Stream cases start a connection, take its entry with NextOf and compare the
 * metadata. The queue case writes a datagram, takes the queued packet and answers through its
 * WriteBackTo, which feeds the caller's ReadFrom. Several failures are matched by their exact text
 * or error identity, so rewording a message breaks these tests.
 */
#include "core/engine/listener/inner/inner.h"

#include <gtest/gtest.h>

#include "core/engine/listener/inbound/fake_tunnel_test.h"

namespace engine::listener::inner {
namespace {

using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;

TEST(InnerPath, TCPEntersAsInner) {
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto none = HandleTcp(nullptr, "example.com:443", "");
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().Message(), "tunnel uninitialized");
    }
    auto t = std::make_shared<FakeTunnel>();
    EXPECT_FALSE(HandleTcp(t, "no-port", ""));
    EXPECT_EQ(t->tcp.Size(), 0u);  // nothing started
    auto c = HandleTcp(t, "files.example:443", "via");
    EXPECT_TRUE(c);
    // The ASSERT macros expand to a plain return, which a coroutine may not contain, so a failed
    // EXPECT is followed by co_return before the result is dereferenced.
    if (!c) co_return;
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    EXPECT_EQ(seen->metadata->Host, "files.example");
    EXPECT_EQ(seen->metadata->DstPort, 443);
    EXPECT_EQ(seen->metadata->Type, constant::Type::INNER);
    EXPECT_EQ(seen->metadata->Process, "Dravik");
    EXPECT_EQ(seen->metadata->SpecialProxy, "via");
    // The write runs as its own coroutine so that it and the read below can make progress
    // together. The connection is a parameter, not a capture: parameters are copied into the
    // coroutine frame, while captures would go with the temporary lambda.
    Spawn([](ConnPtr c) -> awaitable<void> { (void)co_await c->Write(AsBytes("hi")); }(*c));
    EXPECT_EQ(co_await testing::ReadN(*seen->conn, 2), "hi");
    (void)(*c)->Close();
  }));
}

// A server relaying for a client gives the client's address, which the tunnel sees as the
// source (so a direct outbound knows a relay that leads back into this process).
TEST(InnerPath, TCPCarriesTheRelayedClientAsSource) {
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    auto c = HandleTcp(t, "127.0.0.1:7890", "", NetAddr("tcp", *AddrPort::Parse("127.0.0.1:40123")));
    EXPECT_TRUE(c);
    auto plain = HandleTcp(t, "127.0.0.1:7890", "");
    EXPECT_TRUE(plain);
    // Entries are expected in call order, so the first belongs to the connection with a source and
    // the second to the plain one.
    auto seen = co_await NextOf(t->tcp);
    auto unsourced = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen && unsourced);
    if (!seen || !unsourced) co_return;
    EXPECT_EQ(seen->metadata->SrcIP, IP::V4(127, 0, 0, 1));
    EXPECT_EQ(seen->metadata->SrcPort, 40123);
    // Without a source the metadata holds an invalid IP and port 0, not a loopback address made up
    // for the occasion.
    EXPECT_FALSE(unsourced->metadata->SrcIP.IsValid());
    EXPECT_EQ(unsourced->metadata->SrcPort, 0);
    (void)(*c)->Close();
    (void)(*plain)->Close();
  }));
}

TEST(InnerPath, UDPErrorsAndNames) {
  auto t = std::make_shared<FakeTunnel>();
  auto tcp = HandleUdp(t, "tcp", "1.1.1.1:53", "");
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Message(), "unsupported network tcp");
  auto bad = HandleUdp(t, "udp", "no-port", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid target address no-port");
  EXPECT_EQ(HandleUdp(nullptr, "udp", "1.1.1.1:53", "").error().Message(), "tunnel uninitialized");
  auto a = HandleUdp(t, "udp", "1.1.1.1:53", "");
  auto b = HandleUdp(t, "udp4", "1.1.1.1:53", "");
  ASSERT_TRUE(a && b);
  std::string na = a->conn->LocalAddr().HostName(), nb = b->conn->LocalAddr().HostName();
  ASSERT_TRUE(na.starts_with("inner-udp-")) << na;
  // Ten is the length of "inner-udp-", so only the number is parsed. Connections opened one after
  // the other take consecutive numbers: after inner-udp-7 comes inner-udp-8.
  EXPECT_EQ(std::stoull(nb.substr(10)), std::stoull(na.substr(10)) + 1);
  EXPECT_EQ(b->conn->LocalAddr().Network(), "udp4");
  EXPECT_EQ(a->remote.String(), "1.1.1.1:53");
}

TEST(InnerPath, QueueAndShortBuffer) {
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    auto u = HandleUdp(t, "udp", "8.8.8.8:53", "px");
    EXPECT_TRUE(u);
    if (!u) co_return;
    auto conn = u->conn;
    auto missing = co_await conn->WriteTo(AsBytes("q"), NetAddr());
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(missing.error().Message(), "missing target address");
    }
    auto w = co_await conn->WriteTo(AsBytes("query"), NetAddr("udp", *AddrPort::Parse("8.8.8.8:53")));
    EXPECT_TRUE(w);
    auto p = co_await NextOf(t->udp);
    EXPECT_TRUE(p);
    if (!p) co_return;
    EXPECT_EQ(p->metadata->Process, "Dravik");
    EXPECT_EQ(p->metadata->SpecialProxy, "px");
    EXPECT_EQ(p->metadata->Type, constant::Type::INNER);
    EXPECT_EQ(p->packet->LocalAddr().String(), conn->LocalAddr().String());
    // 129 replies while nobody reads: the last is dropped, the first 128 come in order.
    NetAddr from("udp", *AddrPort::Parse("8.8.8.8:53"));
    std::string twenty(20, 'x');
    (void)co_await p->packet->WriteBackTo(AsBytes(twenty), from);
    // The 20-byte reply already holds one of the 128 places, so r1 to r127 fill the rest and r128
    // is dropped. WriteBackTo reports success for r128 too: the sender isn't told of a drop.
    for (int i = 1; i <= 128; i++) {
      std::string body = "r" + std::to_string(i);
      auto r = co_await p->packet->WriteBackTo(AsBytes(body), from);
      EXPECT_TRUE(r);
    }
    std::vector<uint8_t> small(10);
    auto first = co_await conn->ReadFrom(small);
    EXPECT_FALSE(first);  // 20 bytes into 10: short buffer, the first 10 kept
    if (!first) {
      EXPECT_TRUE(Is(first.error(), ErrShortBuffer));
    }
    EXPECT_EQ(std::string(small.begin(), small.end()), std::string(10, 'x'));
    std::vector<uint8_t> buf(64);
    // Starting at r1 shows that the short read used up its whole datagram; the other ten bytes are
    // not kept for the next read.
    for (int i = 1; i <= 127; i++) {
      auto r = co_await conn->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (!r) break;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), "r" + std::to_string(i));
      EXPECT_EQ(r->addr.String(), "8.8.8.8:53");
    }
    // Empty now: the read waits until its deadline.
    (void)conn->SetReadDeadline(SteadyClock::now() + std::chrono::milliseconds(20));
    auto late = co_await conn->ReadFrom(buf);
    EXPECT_TRUE(!late && IsTimeout(late.error()));
    (void)conn->Close();
    // The 20 ms deadline has already passed, yet the read now reports the close and not a timeout.
    auto after = co_await conn->ReadFrom(buf);
    EXPECT_TRUE(!after && Is(after.error(), ErrNetClosing));
    // The packet's reply path ends with the connection: a reply after Close is an error, unlike
    // one that finds the queue full.
    auto wb = co_await p->packet->WriteBackTo(AsBytes("x"), from);
    EXPECT_TRUE(!wb && Is(wb.error(), ErrNetClosing));
    auto wafter = co_await conn->WriteTo(AsBytes("q"), from);
    EXPECT_TRUE(!wafter && Is(wafter.error(), ErrNetClosing));
  }));
}

}  // namespace
}  // namespace engine::listener::inner
