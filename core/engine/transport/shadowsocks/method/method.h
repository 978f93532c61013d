#pragma once
// The Shadowsocks method library the outbound adapter uses: a method made from its name and
// password turns a server connection into a client connection for one destination, and a
// packet connection into a datagram client of the server.
//
// Streams carry the destination in the request header, written at once (DialConn) or with
// the first payload (DialEarlyConn). Datagrams carry the target address in each packet.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::shadowsocks::method {

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

// The pooled buffer one sealed datagram is written into.
inline constexpr size_t kPacketBuf = 65536;

class Method {
 public:
  virtual ~Method() = default;
  virtual const std::string& Name() const = 0;
  // The request header with the destination goes out before this returns.
  virtual awaitable<Result<ConnPtr>> DialConn(ConnPtr c, socks5::Addr destination) const = 0;
  // The request header goes out with the first write.
  virtual ConnPtr DialEarlyConn(ConnPtr c, socks5::Addr destination) const = 0;
  // Every datagram goes to server, sealed with its target address; answers are opened and
  // report the address they came from.
  virtual Result<PacketConnPtr> DialPacketConn(PacketConnPtr pc, NetAddr server) const = 0;
};
using MethodPtr = std::shared_ptr<const Method>;

// The 39 method names, exact and lower case.
std::span<const std::string_view> MethodNames();

// Fails with "unknown method: <name>" for a name outside the list, "missing password" for an
// AEAD or stream method without password, the key errors of the 2022 methods, and
// "unsupported method: <name>" for a listed method this build does not carry.
Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password, TimeFunc now);

}  // namespace engine::transport::shadowsocks::method
