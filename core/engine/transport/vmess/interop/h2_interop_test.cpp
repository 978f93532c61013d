// The HTTP/2 carrier against python3-h2: one long PUT whose body is echoed as it arrives.

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/vmess/http.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::vmess {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;

// Sends a body in pieces while a second coroutine reads the echo, then checks the request line
// reported by the peer and the echoed bytes.
TEST(H2Interop, StreamingPutEcho) {
  ZUP_NEED_PYTHON("h2", "python3-h2");
  uint16_t port = idl::FreePort();
  std::string why;
  auto peer = idl::Peer::Start({"/usr/bin/python3", idl::SourcePath("core/engine/transport/vmess/interop/h2_peer.py"),
                                std::to_string(port)},
                               "127.0.0.1", port, "/dev/null", &why);
  ASSERT_TRUE(peer) << why;
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    H2Config cfg{{"a.example", "b.example", "c.example"}, "/carrier"};
    auto c = co_await StreamH2Conn({}, *raw, cfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    // A read that races the first write: one request goes out.
    std::string got;
    bool read_done = false;
    WaitQueue wq;
    size_t want_body = 0;
    auto reader = [&]() -> awaitable<void> {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        if (!n) break;
        got.append(buf.begin(), buf.begin() + *n);
        auto nl = got.find('\n');
        // The answer is one text line followed by the echo. With the newline at index nl,
        // got.size() - nl - 1 is the number of echoed bytes so far, and reading stops at 300000.
        if (nl != std::string::npos && got.size() - nl - 1 >= want_body) break;
      }
      read_done = true;
      wq.NotifyAll();
    };
    std::string body;
    // The pattern repeats every 23 bytes, which does not divide the 10000-byte chunk, so
    // neighbouring chunks differ and a swap of them would show.
    for (int i = 0; i < 300000; i++) body.push_back(char('a' + i % 23));
    // Must be set before the reader is spawned: it sees want_body by reference, and with 0 it
    // would stop at the first newline.
    want_body = body.size();
    Spawn(reader());
    for (size_t off = 0; off < body.size(); off += 10000) {
      size_t n = std::min<size_t>(10000, body.size() - off);
      auto w = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(body.data() + off), n));
      EXPECT_TRUE(w);
      if (!w) break;
    }
    while (!read_done) (void)co_await wq.Wait();
    // The cast holds because StreamH2Conn returns an h2Conn behind its ConnPtr.
    auto host = std::static_pointer_cast<h2Conn>(*c)->PickedHost();
    EXPECT_EQ(got.substr(0, got.find('\n')), "PUT " + host + " /carrier");
    EXPECT_TRUE(host == "a.example" || host == "b.example" || host == "c.example") << host;
    EXPECT_EQ(got.substr(got.find('\n') + 1), body);
    (void)(*c)->Close();
  }));
}

}  // namespace
}  // namespace engine::transport::vmess
