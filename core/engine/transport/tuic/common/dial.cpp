/*
 * Runs a QUIC dial through a dialer that deals in plain connections. DialQuic puts the work of one
 * attempt in a lambda, hands it to the engine dialer as its net dialer, and unwraps the connection
 * that comes back. An attempt opens a packet socket, dials QUIC over it and returns both as a
 * quicNetConn, which carries the pair and refuses stream calls with fixed errors.
 */
#include "core/engine/transport/tuic/common/dial.h"

namespace engine::transport::tuic::common {

namespace {
const Error errRead = NewError("should not call Read on quicNetConn");
const Error errWrite = NewError("should not call Write on quicNetConn");
const Error errDeadline = NewError("should not call SetDeadline on quicNetConn");
const Error errReadDeadline = NewError("should not call SetReadDeadline on quicNetConn");
const Error errWriteDeadline = NewError("should not call SetWriteDeadline on quicNetConn");
const Error errNotQuic = NewError("quic: the dial returned a connection of another kind");
}  // namespace

awaitable<Result<size_t>> quicNetConn::Read(std::span<uint8_t>) { co_return errRead; }
awaitable<Result<size_t>> quicNetConn::Write(std::span<const uint8_t>) { co_return errWrite; }
Result<void> quicNetConn::SetDeadline(SteadyTime) { return errDeadline; }
Result<void> quicNetConn::SetReadDeadline(SteadyTime) { return errReadDeadline; }
Result<void> quicNetConn::SetWriteDeadline(SteadyTime) { return errWriteDeadline; }

Result<void> quicNetConn::Close() {
  // The QUIC side closes first, while the socket under it is still open.
  auto r = conn_->CloseWithError(0, "");
  (void)pc_->Close();
  return r;
}

awaitable<Result<std::pair<PacketConnPtr, component::quic::ConnectionPtr>>> DialQuic(
    Context ctx, std::string address, std::vector<component::dialer::Option> dial_options,
    constant::DialerPtr packet_dialer, std::shared_ptr<const component::tls::utls::Config> tls_settings,
    component::quic::Config quic_settings, DialQuicOption option) {
  // A length of 0 or less keeps what quic_settings already holds. Both edits must come before the
  // lambda below, which captures its own copy of the settings.
  if (option.ConnectionIDLength > 0) quic_settings.connection_id_length = size_t(option.ConnectionIDLength);
  quic_settings.early_data = option.Early;
  // One attempt: its own socket, its own QUIC connection that owns it.
  auto attempt = [packet_dialer, tls_settings, quic_settings](Context c, std::string, std::string addr)
      -> awaitable<Result<ConnPtr>> {
    // The address must already be an ip:port here; a host name fails before a socket is opened.
    auto ap = AddrPort::Parse(addr);
    if (!ap) co_return Errorf("ParseAddrPort(%q): invalid ip:port", addr);
    auto pc = co_await packet_dialer->ListenPacket(c, "udp", "", *ap);
    if (!pc) co_return pc.error();
    auto q = co_await component::quic::Dial(c, *pc, NetAddr("udp", *ap), tls_settings, quic_settings, std::nullopt, true);
    if (!q) {
      (void)(*pc)->Close();
      co_return q.error();
    }
    co_return std::make_shared<quicNetConn>(*q, *pc);
  };
  dial_options.push_back(component::dialer::WithNetDialer(std::make_shared<component::dialer::NetDialerFunc>(attempt)));
  auto d = component::dialer::NewDialer(std::move(dial_options));
  auto conn = co_await d->DialContext(ctx, "udp", address);
  if (!conn) co_return conn.error();
  auto pair = std::dynamic_pointer_cast<quicNetConn>(*conn);
  if (!pair) {
    (void)(*conn)->Close();
    co_return errNotQuic;
  }
  // Both handles are copied out. The wrapper has no destructor of its own, so letting it go does
  // not call Close.
  co_return std::pair(pair->PacketConn(), pair->Connection());
}

}  // namespace engine::transport::tuic::common
