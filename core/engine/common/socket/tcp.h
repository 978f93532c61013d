#pragma once
// TCP and UDP sockets on the engine loop.

#include <functional>
#include <memory>
#include <optional>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"

namespace engine {

// How a socket is prepared before it connects or binds.
struct SocketOptions {
  // Called with the new descriptor and its family (AF_INET or AF_INET6) before bind/connect.
  std::function<Result<void>(int fd, int family)> control;
  // Source address for an outbound socket.
  std::optional<AddrPort> local;
  // Listening sockets: SO_REUSEADDR (on by default).
  bool reuse_address = true;
  // Listening TCP sockets: multipath TCP; a kernel without it listens with plain TCP.
  bool mptcp = false;
};

class TCPConn final : public Conn, public std::enable_shared_from_this<TCPConn> {
 public:
  struct Impl;
  explicit TCPConn(std::shared_ptr<Impl> impl);
  ~TCPConn() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;

  // As much of b as the socket's buffer takes now, without waiting and without a turn of the
  // loop: 0 when it takes nothing, while a Write is pending, or once the socket is closed or
  // its write deadline has passed (a Write of the rest then waits or reports why).
  Result<size_t> WriteNow(std::span<const uint8_t> b);

  int NativeHandle() const;
  Result<void> SetNoDelay(bool on);
  Result<void> SetNativeNonBlocking(bool on);
  // Once a connect on an adopted descriptor completed: the local address from the system,
  // the remote one as it was dialled.
  void SetConnected(const AddrPort& remote);
  // Waits until the socket is readable / writable, honouring the deadlines and Close.
  awaitable<Result<void>> WaitReadable();
  awaitable<Result<void>> WaitWritable();

  // The same wait without a coroutine frame, for machines that park many idle sockets: the
  // waiter is told on the loop, with `tag`, once the socket is ready or the wait has failed
  // (closed: ErrNetClosing). Deadlines do not apply. One wait per direction at a time.
  class ReadyWaiter {
   public:
    virtual ~ReadyWaiter() = default;
    virtual void Ready(int tag, Result<void> r) = 0;
  };
  void AsyncWait(bool read, std::shared_ptr<ReadyWaiter> waiter, int tag);

 private:
  std::shared_ptr<Impl> impl_;
};
using TCPConnPtr = std::shared_ptr<TCPConn>;

awaitable<Result<TCPConnPtr>> DialTCP(Context ctx, AddrPort remote, SocketOptions opts = {});
// Adopts a connected stream socket descriptor.
Result<TCPConnPtr> TCPConnFromFd(int fd);
// Adopts a stream socket descriptor whose connect has not completed, so that the wait for
// it uses the connection's own registration with the loop; `SetConnected` then records the
// addresses. The descriptor must have been opened non-blocking by the caller and never be
// duplicated: the connection neither switches it nor removes it from the loop by hand.
Result<TCPConnPtr> TCPConnFromConnectingFd(int fd, bool v6);

class TCPListener {
 public:
  struct Impl;
  explicit TCPListener(std::shared_ptr<Impl> impl);
  ~TCPListener();
  // ErrNetClosing (wrapped) once the listener is closed.
  awaitable<Result<TCPConnPtr>> Accept();
  Result<void> Close();
  NetAddr Addr() const;
  int NativeHandle() const;

 private:
  std::shared_ptr<Impl> impl_;
};

Result<std::unique_ptr<TCPListener>> ListenTCP(AddrPort local, SocketOptions opts = {});

class UDPConn final : public PacketConn {
 public:
  struct Impl;
  explicit UDPConn(std::shared_ptr<Impl> impl);
  ~UDPConn() override;

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  // addr must carry an IP; an IPv4 address is mapped for an IPv6 socket.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;
  int NativeHandle() const;
  // For callers that read or write the descriptor themselves (recvmmsg, sendmsg with control
  // messages): wait until a datagram can be read, or written, under the same deadlines and
  // closing as ReadFrom and WriteTo.
  awaitable<Result<void>> WaitReadable();
  awaitable<Result<void>> WaitWritable();

 private:
  awaitable<Result<void>> Wait(bool read);
  std::shared_ptr<Impl> impl_;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

// Binds a UDP socket; an unset local address binds the IPv6 wildcard (dual-stack).
Result<UDPConnPtr> ListenUDP(AddrPort local, SocketOptions opts = {});

}  // namespace engine
