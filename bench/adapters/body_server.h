#pragma once
// The download of the adapter benchmarks: an in-process server that answers every connection
// with an HTTP head and a body of a fixed size, whatever was asked, and the client side that
// asks once and reads to the end.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/socket/tcp.h"

namespace zup::bench {

inline engine::awaitable<void> ServeHttpBody(std::shared_ptr<engine::TCPListener> l, size_t body) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    engine::Spawn([](engine::TCPConnPtr c, size_t body) -> engine::awaitable<void> {
      std::vector<uint8_t> in(4096);
      (void)co_await c->Read(in);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\nConnection: close\r\n\r\n";
      (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
      std::vector<uint8_t> chunk(256 * 1024, 'x');
      for (size_t sent = 0; sent < body; sent += chunk.size())
        if (!co_await c->Write(chunk)) break;
      (void)c->Close();
    }(*c, body));
  }
}

// Sends one request, reads the whole answer and closes; the byte count.
inline engine::awaitable<size_t> FetchHttpBody(engine::ConnPtr c) {
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  (void)c->Close();
  co_return got;
}

}  // namespace zup::bench
