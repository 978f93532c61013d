#pragma once
// The SOCKS listener: SOCKS4, SOCKS4a and SOCKS5 over TCP (plain, over TLS), and the SOCKS5
// UDP relay socket that UDP ASSOCIATE clients send their datagrams to.
//
// An association admits datagrams from one client endpoint only: the IP of the TCP stream that
// asked for it and the port the request named (else the port of its first datagram), for as
// long as that TCP stream stays open.

#include <memory>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/listener/http/http.h"

namespace engine::listener::socks {

using http::Additions;
using http::StorePtr;
using http::TunnelPtr;
using Listener = http::Listener;
using ListenerPtr = http::ListenerPtr;

Result<ListenerPtr> New(std::string address, TunnelPtr tunnel, Additions additions = {});
Result<ListenerPtr> NewWithConfig(const inbound::ListenConfig& lc, const config::AuthServer& settings, TunnelPtr tunnel,
                                  Additions additions = {});

awaitable<void> handleSocks(ConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions);
awaitable<void> HandleSocks4(common::net::BufferedConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions);
awaitable<void> HandleSocks5(common::net::BufferedConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions);

class UDPListener {
 public:
  struct State;
  explicit UDPListener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~UDPListener();
  std::string Address() const;
  Result<void> Close();

 private:
  std::shared_ptr<State> s_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<UDPListenerPtr> NewUDP(std::string address, TunnelPtr tunnel, Additions additions = {});
Result<UDPListenerPtr> NewUDPWithConfig(const inbound::ListenConfig& lc, const config::AuthServer& settings,
                                        TunnelPtr tunnel, Additions additions = {});

// The open associations of a client IP (mapped addresses unmapped), for tests and the status.
size_t AssociationCount(const IP& ip);

}  // namespace engine::listener::socks
