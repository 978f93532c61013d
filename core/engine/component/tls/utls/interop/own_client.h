#pragma once
// What the interop tests share: one connection of the own client to a local peer, and the
// output of a command.

#include <cstdio>
#include <optional>
#include <string>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/utls/utls.h"
#include "tests/interop/dialer/peer.h"

namespace engine::component::tls::utls::interop {

struct Outcome {
  Result<void> err;
  ConnectionState state;
  ServerHelloInfo sh;
  std::string reply;  // the answer to the line, up to its newline
};

// Handshakes with 127.0.0.1:port; with a line, sends it and reads the answer in reads smaller
// than a record (the rest is kept for the next read).
inline awaitable<Outcome> Exchange(uint16_t port, std::shared_ptr<Config> cfg, std::optional<HelloSpec> spec,
                                   std::string line, Duration handshake_timeout) {
  Outcome out;
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) {
    out.err = raw.error();
    co_return out;
  }
  auto c = NewConn(*raw, cfg, std::move(spec));
  auto [ctx, cancel] = WithTimeout({}, handshake_timeout);
  auto h = co_await c->Handshake(ctx);
  cancel();
  out.sh = c->ServerHello();
  out.state = c->State();
  if (!h) {
    out.err = h.error();
    (void)c->Close();
    co_return out;
  }
  if (!line.empty()) {
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    if (!w) out.err = w.error();
    std::vector<uint8_t> buf(7);
    while (out.err && out.reply.find('\n') == std::string::npos) {
      auto r = co_await c->Read(buf);
      if (!r) {
        out.err = r.error();
        break;
      }
      out.reply.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
  }
  (void)c->Close();
  co_return out;
}

// Standard output (and error, with_stderr) of a shell command.
inline std::string Output(const std::string& cmd, bool with_stderr = true) {
  return zup::interop::dialer::CommandOutput(cmd + (with_stderr ? " 2>&1" : " 2>/dev/null"));
}

}  // namespace engine::component::tls::utls::interop
