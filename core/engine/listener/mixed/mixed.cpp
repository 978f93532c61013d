/*
 * Serves HTTP, SOCKS4 and SOCKS5 clients on one port. Both constructors end in
 * http::NewAuthListener, which gets handleConn as its connection handler; handleConn looks at the
 * first byte and passes the stream to the handler for that protocol.
 */
#include "core/engine/listener/mixed/mixed.h"

#include "core/engine/listener/auth/auth.h"

namespace engine::listener::mixed {

awaitable<void> handleConn(ConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions) {
  auto bc = common::net::NewBufferedConn(conn);
  Result<std::span<const uint8_t>> head = ErrEOF;
  {
    // The inner scope ends the guard once the first byte is there, before a protocol handler takes
    // over.
    inbound::HeadGuard guard(bc);
    head = co_await bc->Peek(1);
  }
  if (!head) {
    (void)bc->Close();
    co_return;
  }
  // Peek leaves the byte in the buffer, so the handlers must get bc and not conn. Anything but 4
  // or 5 counts as HTTP.
  switch ((*head)[0]) {
    case 4:
      co_await socks::HandleSocks4(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
    default:
      co_await http::HandleConn(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
  }
}

Result<ListenerPtr> NewWithConfig(const inbound::ListenConfig& lc, const config::AuthServer& settings, TunnelPtr tunnel,
                                  Additions additions) {
  Additions defaults{inbound::WithInName("DEFAULT-MIXED"), inbound::WithSpecialRules("")};
  return http::NewAuthListener(lc, settings, std::move(tunnel), std::move(additions), std::move(defaults), handleConn);
}

Result<ListenerPtr> New(std::string address, TunnelPtr tunnel, Additions additions) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = std::move(address);
  s.AuthStore = auth::DefaultAuthStore();
  return NewWithConfig(inbound::ListenConfig(0), s, std::move(tunnel), std::move(additions));
}

}  // namespace engine::listener::mixed
