#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/interop/peer.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

awaitable<void> EchoServer(std::shared_ptr<TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](TCPConnPtr c) -> awaitable<void> {
      std::vector<uint8_t> buf(16 * 1024);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n || !co_await c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      (void)c->Close();
    }(*c));
  }
}

TEST(HttpInterop, TinyproxyBasicAuth) {
  auto peer = interop::StartTinyproxy("alice", "s3cret");
  if (!peer.Ready()) GTEST_SKIP() << "tinyproxy did not start: " << peer.Log();
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l = std::move(*lr);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Spawn(EchoServer(l));
    struct Case {
      std::string user, pass, err;
    } cases[] = {{"alice", "s3cret", ""},
                 // tinyproxy answers wrong credentials with 401 and missing ones with 407.
                 {"alice", "wrong", "can not connect remote err code: 401"},
                 {"", "", "HTTP need auth"}};
    for (const auto& c : cases) {
      HttpOption o;
      o.Name = "tp";
      o.Server = "127.0.0.1";
      o.Port = peer.Port();
      o.UserName = c.user;
      o.Password = c.pass;
      auto a = NewHttp(o);
      EXPECT_TRUE(a.has_value());
      if (!a) co_return;
      auto m = std::make_shared<Metadata>();
      m->DstIP = IP::MustParse("127.0.0.1");
      m->DstPort = l->Addr().Port();
      auto r = co_await (*a)->DialContext({}, m);
      if (!c.err.empty()) {
        EXPECT_TRUE(!r && r.error().Message() == c.err) << c.pass << ": " << (r ? "ok" : r.error().Message());
        continue;
      }
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
      if (!r) co_return;
      std::vector<uint8_t> out(64 * 1024), in(out.size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13);
      EXPECT_TRUE(co_await (*r)->Write(out));
      EXPECT_TRUE(co_await ReadFull(**r, in));
      EXPECT_EQ(in, out);
      (void)(*r)->Close();
    }
    (void)l->Close();
  }));
}

TEST(HttpInterop, SquidStatusMapping) {
  interop::TempDir dir;
  auto peer = interop::StartSquid(dir, "bob", "pa55");
  if (!peer.Ready()) GTEST_SKIP() << "squid did not start: " << peer.Log() << interop::ReadText(dir.File("cache.log"));
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l = std::move(*lr);
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Spawn(EchoServer(l));
    struct Case {
      std::string user, pass, host, err;
    } cases[] = {
        {"bob", "pa55", "", ""},
        {"", "", "", "HTTP need auth"},
        {"bob", "wrong", "", "HTTP need auth"},
        {"bob", "pa55", "forbidden.test", "can not connect remote err code: 403"},
    };
    for (const auto& c : cases) {
      HttpOption o;
      o.Name = "squid";
      o.Server = "127.0.0.1";
      o.Port = peer.Port();
      o.UserName = c.user;
      o.Password = c.pass;
      auto a = NewHttp(o);
      EXPECT_TRUE(a.has_value());
      if (!a) co_return;
      auto m = std::make_shared<Metadata>();
      m->Host = c.host;
      if (c.host.empty()) m->DstIP = IP::MustParse("127.0.0.1");
      m->DstPort = l->Addr().Port();
      auto r = co_await (*a)->DialContext({}, m);
      if (!c.err.empty()) {
        EXPECT_TRUE(!r && r.error().Message() == c.err)
            << c.user << "/" << c.pass << " " << c.host << ": " << (r ? "ok" : r.error().Message());
        continue;
      }
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
      if (!r) co_return;
      std::vector<uint8_t> out(128 * 1024), in(out.size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31 + 1);
      EXPECT_TRUE(co_await (*r)->Write(out));
      EXPECT_TRUE(co_await ReadFull(**r, in));
      EXPECT_EQ(in, out);
      (void)(*r)->Close();
    }
    (void)l->Close();
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
