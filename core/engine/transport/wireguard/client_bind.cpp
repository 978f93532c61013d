/*
 * Carries a device's datagrams over one UDP socket that is opened late, by the first Send that
 * finds none. Receive never dials: it sleeps until changed_ reports that EnsureOpen has made a
 * socket, and on a read error it drops the broken one so that the next Send opens another. Waits
 * can outlast a Close or an address change, so closed_ is checked again after them, and
 * generation_ lets a connected read tell a replaced socket from a failed one.
 */
#include "core/engine/transport/wireguard/client_bind.h"

#include <sys/socket.h>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::transport::wireguard {
namespace {

// The socket buffers of the bind's own socket: a burst of the peer's data messages arrives
// faster than one loop turn reads them, and every datagram the default buffer drops is a
// lost segment of a tunnelled connection.
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

ClientBind::ClientBind(constant::DialerPtr dialer, bool connect_mode, AddrPort connect_addr, Reserved reserved,
                       std::function<void(Error)> on_error)
    : dialer_(std::move(dialer)),
      connect_mode_(connect_mode),
      connect_addr_(connect_addr),
      reserved_(reserved),
      on_error_(std::move(on_error)) {
  auto [c, cancel] = WithCancel(Context());
  ctx_ = c;
  cancel_ = cancel;
}

ClientBind::~ClientBind() { cancel_(); }

// The generation rises together with the close, so a Receive still reading the old socket takes
// its failure for a replacement and does not report it. An equal address returns early and keeps
// the working socket.
void ClientBind::SetConnectAddr(AddrPort a) {
  if (a == connect_addr_) return;
  connect_addr_ = a;
  if (connect_mode_ && conn_) {
    (void)conn_->Close();
    conn_.reset();
    ++generation_;
  }
}

awaitable<Result<void>> ClientBind::EnsureOpen() {
  if (closed_) co_return ErrNetClosing;
  if (connect_mode_) {
    if (conn_) co_return Ok();
    if (!connect_addr_.IsValid()) co_return NewError("no connect address");
    auto c = co_await dialer_->DialContext(ctx_, "udp", connect_addr_.String());
    if (!c) co_return c.error();
    // Close may have run while the dial was suspended. It found no socket to close then, so the
    // new one has to be closed here.
    if (closed_) {
      (void)(*c)->Close();
      co_return ErrNetClosing;
    }
    conn_ = *c;
    common::net::GrowSocketBuffers(common::net::SocketUnder(conn_.get()), kSocketBuffer);
  } else {
    if (pconn_) co_return Ok();
    auto c = co_await dialer_->ListenPacket(ctx_, "udp", "", AddrPort());
    if (!c) co_return c.error();
    if (closed_) {
      (void)(*c)->Close();
      co_return ErrNetClosing;
    }
    pconn_ = *c;
    common::net::GrowSocketBuffers(common::net::SocketUnder(pconn_.get()), kSocketBuffer);
  }
  ++opened_;
  // Wakes a Receive that is waiting for a socket to exist.
  changed_.Notify();
  co_return Ok();
}

awaitable<Result<void>> ClientBind::Send(std::span<uint8_t> d, AddrPort to) {
  auto self = shared_from_this();
  if (process_reserved_ && d.size() > 3) {
    auto it = reserved_map_.find(to);
    const Reserved& r = it != reserved_map_.end() ? it->second : reserved_;
    d[1] = r[0];
    d[2] = r[1];
    d[3] = r[2];
  }
  // One write at a time on the socket, and one dial when several senders find none.
  auto g = co_await send_mu_.Lock(ctx_);
  if (!g) co_return g.error();
  if (auto r = co_await EnsureOpen(); !r) {
    if (on_error_) on_error_(r.error());
    co_return r.error();
  }
  Result<size_t> w = size_t{0};
  if (connect_mode_) {
    // The local copy keeps the socket object alive through the write even if conn_ is reset
    // meanwhile.
    auto c = conn_;
    w = co_await c->Write(d);
  } else {
    auto c = pconn_;
    w = co_await c->WriteTo(d, NetAddr("udp", to));
  }
  if (!w) {
    if (on_error_) on_error_(w.error());
    co_return w.error();
  }
  co_return Ok();
}

// Returns with a datagram or with ErrNetClosing. Other socket errors go to on_error_ and the loop
// goes back to waiting, so the caller sees no passing failures.
awaitable<Result<Received>> ClientBind::Receive(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return ErrNetClosing;
    Received got;
    if (connect_mode_) {
      if (!conn_) {
        co_await common::net::deadline::WaitAny(&changed_, &closed_event_);
        continue;
      }
      auto c = conn_;
      const uint64_t gen = generation_;
      auto n = co_await c->Read(buf);
      if (!n) {
        if (closed_) co_return ErrNetClosing;
        if (gen != generation_) continue;  // replaced by a socket to the new address
        if (on_error_) on_error_(n.error());
        // The socket is broken: the next send opens another.
        if (conn_ == c) {
          (void)c->Close();
          conn_.reset();
          ++generation_;
        }
        continue;
      }
      got.n = *n;
      got.from = connect_addr_;
    } else {
      if (!pconn_) {
        co_await common::net::deadline::WaitAny(&changed_, &closed_event_);
        continue;
      }
      auto c = pconn_;
      auto n = co_await c->ReadFrom(buf);
      if (!n) {
        if (closed_) co_return ErrNetClosing;
        if (on_error_) on_error_(n.error());
        if (pconn_ == c) {
          (void)c->Close();
          pconn_.reset();
        }
        continue;
      }
      got.n = n->n;
      // An IPv4 source reported in IPv4-mapped IPv6 form becomes plain IPv4 here, the same form in
      // which the device's parser stores endpoints.
      got.from = AddrPort(n->addr.IPValue().Unmap(), n->addr.Port());
    }
    if (process_reserved_ && got.n > 3) buf[1] = buf[2] = buf[3] = 0;
    co_return got;
  }
}

// closed_ is set before anything is woken, so a dial, read or wait that resumes finds it and ends
// with ErrNetClosing. A second call does nothing.
Result<void> ClientBind::Close() {
  if (closed_) return Ok();
  closed_ = true;
  cancel_();
  if (conn_) (void)conn_->Close();
  if (pconn_) (void)pconn_->Close();
  closed_event_.Fire();
  return Ok();
}

}  // namespace engine::transport::wireguard
