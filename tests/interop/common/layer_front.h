#pragma once
// The inbound stand-in of the server security layers' peer tests: every accepted connection
// goes through the layer's server routine; a proven stream is handed to `behind`, and each
// connection's outcome (the error's text, or `label` of the stream) is kept in order.
//
//   auto f = LayerFront::Start([cfg](ConnPtr c) { return Server({}, c, cfg); }, RelayTo(port));
//   ... dial 127.0.0.1:f->Port(); co_await f->WaitResults(1); EXPECT_EQ(f->results, ...);

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"

namespace zup::interop::carriers {

struct LayerFront : std::enable_shared_from_this<LayerFront> {
  using ServeFunc = std::function<engine::awaitable<engine::Result<engine::ConnPtr>>(engine::ConnPtr)>;
  using BehindFunc = std::function<engine::awaitable<void>(engine::ConnPtr)>;
  using LabelFunc = std::function<std::string(const engine::ConnPtr&)>;

  std::unique_ptr<engine::TCPListener> l;
  ServeFunc serve;
  BehindFunc behind;
  LabelFunc label;
  std::vector<std::string> results;

  uint16_t Port() const { return l->Addr().Port(); }
  // label: what a proven stream is recorded as; none: "ok".
  static std::shared_ptr<LayerFront> Start(ServeFunc serve, BehindFunc behind, LabelFunc label = nullptr) {
    using namespace engine;
    auto f = std::make_shared<LayerFront>();
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!l) return nullptr;
    f->l = std::move(*l);
    f->serve = std::move(serve);
    f->behind = std::move(behind);
    f->label = std::move(label);
    Spawn([](std::shared_ptr<LayerFront> f) -> awaitable<void> {
      for (;;) {
        auto c = co_await f->l->Accept();
        if (!c) co_return;
        Spawn([](std::shared_ptr<LayerFront> f, ConnPtr c) -> awaitable<void> {
          auto s = co_await f->serve(c);
          if (!s) {
            f->results.push_back(s.error().Message());
            (void)c->Close();
            co_return;
          }
          f->results.push_back(f->label ? f->label(*s) : "ok");
          co_await f->behind(*s);
        }(f, *c));
      }
    }(f));
    return f;
  }
  engine::awaitable<void> WaitResults(size_t n) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 4000 && results.size() < n; i++) co_await engine::SleepFor(5ms);
  }
};

// Relays a proven stream to a TCP service on this host.
inline LayerFront::BehindFunc RelayTo(uint16_t port) {
  return [port](engine::ConnPtr s) -> engine::awaitable<void> {
    using namespace engine;
    auto up = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!up) {
      (void)s->Close();
      co_return;
    }
    co_await common::net::Relay(s, *up);
  };
}

// Echoes a proven stream until it ends.
inline engine::awaitable<void> EchoStream(engine::ConnPtr s) {
  std::vector<uint8_t> b(32 * 1024);
  for (;;) {
    auto r = co_await s->Read(b);
    if (!r || !co_await s->Write(std::span(b).first(*r))) break;
  }
  (void)s->Close();
}

}  // namespace zup::interop::carriers
