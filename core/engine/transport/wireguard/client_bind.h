#pragma once
// The client side's UDP transport of a WireGuard device, over the engine's dialer: with one
// peer a connected socket to the connect address (opened again when that address changes),
// with several one unconnected socket. Bytes 1-3 of every datagram (the reserved bytes after
// the type) carry the endpoint's reserved value out and are zeroed on the way in, unless
// that processing is off (AmneziaWG uses those bytes for its message types).

#include <array>
#include <functional>
#include <map>
#include <memory>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/transport/wireguard/bind.h"

namespace engine::transport::wireguard {

using Reserved = std::array<uint8_t, 3>;

class ClientBind final : public Bind, public std::enable_shared_from_this<ClientBind> {
 public:
  // `on_error` hears every failed dial, read and write.
  ClientBind(constant::DialerPtr dialer, bool connect_mode, AddrPort connect_addr, Reserved reserved,
             std::function<void(Error)> on_error);
  ~ClientBind() override;

  awaitable<Result<void>> Send(std::span<uint8_t> datagram, AddrPort to) override;
  awaitable<Result<Received>> Receive(std::span<uint8_t> buf) override;
  Result<void> Close() override;

  // The connect mode's destination; a change closes the current socket, the next send opens
  // one to the new address.
  void SetConnectAddr(AddrPort a);
  AddrPort ConnectAddr() const { return connect_addr_; }
  void SetReserved(AddrPort endpoint, Reserved r) { reserved_map_[endpoint] = r; }
  void ClearReserved() { reserved_map_.clear(); }
  void SetReservedProcessing(bool on) { process_reserved_ = on; }
  bool ConnectMode() const { return connect_mode_; }
  // Sockets opened so far (a changed connect address opens a new one).
  int Opened() const { return opened_; }

 private:
  awaitable<Result<void>> EnsureOpen();

  constant::DialerPtr dialer_;
  bool connect_mode_;
  AddrPort connect_addr_;
  Reserved reserved_;
  std::function<void(Error)> on_error_;
  std::map<AddrPort, Reserved> reserved_map_;
  bool process_reserved_ = true;
  Context ctx_;
  CancelFunc cancel_;
  AsyncMutex send_mu_;
  ConnPtr conn_;
  PacketConnPtr pconn_;
  uint64_t generation_ = 0;
  int opened_ = 0;
  bool closed_ = false;
  common::net::deadline::Event changed_;
  common::net::deadline::Event closed_event_;
};

}  // namespace engine::transport::wireguard
