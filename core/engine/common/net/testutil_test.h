#pragma once
// Helpers for this package's tests.

#include <string>
#include <utility>

#include "core/engine/common/socket/tcp.h"

namespace engine::common::net::testutil {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A connected loopback TCP pair (dialled end, accepted end); nulls on failure.
inline awaitable<std::pair<TCPConnPtr, TCPConnPtr>> TCPPair() {
  auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!ln) co_return std::pair<TCPConnPtr, TCPConnPtr>{};
  auto d = co_await DialTCP(Context(), (*ln)->Addr().AddrPortValue());
  auto a = co_await (*ln)->Accept();
  if (!d || !a) co_return std::pair<TCPConnPtr, TCPConnPtr>{};
  co_return std::pair{*d, *a};
}

// Reads until EOF (or an error, which ends the text with "!error").
inline awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  uint8_t b[8192];
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) out += "!error";
      co_return out;
    }
    out.append(reinterpret_cast<char*>(b), *n);
  }
}

}  // namespace engine::common::net::testutil
