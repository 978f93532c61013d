// The six local kinds and the TUN kind: each Listen opens one listener of its protocol per
// address of the entry (some kinds a UDP side too) and hands each the entry's additions.

#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/listener/redir/redir.h"
#include "core/engine/listener/socks/socks.h"
#include "core/engine/listener/tproxy/tproxy.h"
#include "core/engine/listener/tunnel/tunnel.h"
#include "core/engine/log/log.h"

namespace engine::listener::kinds {

namespace {

std::string JoinAddresses(const std::vector<std::string>& parts) {
  std::string out;
  // The comma depends on what has been written so far, so an empty list gives an empty string and
  // a single address gets no separator.
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// Closes every listener of a list in start order, collecting failures as `format` says.
template <class L>
void CloseAll(const std::vector<std::shared_ptr<L>>& list, std::string_view format, std::vector<Error>& errs) {
  // Goes on after a failure, so one listener that cannot close does not keep the others open. The
  // format must take the address first and the error second. The list is not emptied, so a second
  // Close asks the same listeners again and reports their errors.
  for (const auto& l : list) {
    if (auto r = l->Close(); !r) errs.push_back(Errorf(format, l->Address(), r.error()));
  }
}

// Turns the collected failures into one result, with an empty collection counting as success.
Result<void> Joined(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  return Join(std::move(errs));
}

template <class L>
std::vector<std::string> AddressesOf(const std::vector<std::shared_ptr<L>>& list, std::string_view prefix = {}) {
  std::vector<std::string> out;
  for (const auto& l : list) out.push_back(std::string(prefix) + l->Address());
  return out;
}

// Serving without credentials is confined to the LAN lists by the accept loop; on an address
// other networks can reach that is worth a warning, as the lists are all that stands between
// the port and everyone.
void WarnWithoutCredentials(std::string_view kind, const std::string& name, const IP& listen,
                            const std::shared_ptr<component::auth::AuthStore>& store) {
  // A loopback address is out of reach for other networks, so it stays quiet.
  if (listen.IsLoopback()) return;
  // Compares pointers, not contents. GetAuthStore returns the shared nil store for an empty user
  // list, while an entry without the key gets the default store and therefore no warning here.
  if (store != auth::NilAuthStore()) return;
  log::Warnln("%s[%s] serves without credentials on %s; only the lan-allowed-ips keep other networks out",
              std::string(kind), name, listen.String());
}

// Called once per address, because the address is part of the settings. The key fields are copied
// from the entry, and the reality part is converted by its own Build.
config::AuthServer MakeAuthServer(const AuthKeys& keys, std::string address,
                                  std::shared_ptr<component::auth::AuthStore> store) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = std::move(address);
  s.AuthStore = std::move(store);
  s.Certificate = keys.Certificate;
  s.PrivateKey = keys.PrivateKey;
  s.ClientAuthType = keys.ClientAuthType;
  s.ClientAuthCert = keys.ClientAuthCert;
  s.EchKey = keys.EchKey;
  s.RealityConfig = keys.RealityConfig.Build();
  return s;
}

class HTTP final : public Listener {
 public:
  HTTP(BasePtr base, std::shared_ptr<const HTTPOption> config) : Listener(std::move(base)), config_(std::move(config)) {}
  // Made from the listeners started so far: empty before Listen, and partial after a Listen that
  // failed midway.
  std::string Address() const override { return JoinAddresses(AddressesOf(l_)); }
  Result<void> Listen(TunnelPtr tunnel) override {
    auto lc = base_->ListenConfig();
    for (const auto& addr : base_->RawAddresses()) {
      auto store = GetAuthStore(config_->Auth.Users);
      auto l = http::NewWithConfig(lc, MakeAuthServer(config_->Auth, addr, store), tunnel, base_->Additions());
      // Earlier listeners stay in the list when a later address fails, so the owner still has to
      // call Close after a failed Listen.
      if (!l) return l.error();
      l_.push_back(*l);
    }
    // Runs once per entry after the loop, not once per address. The store is looked up again
    // because the one above lives only inside the loop.
    WarnWithoutCredentials("HTTP", Name(), base_->ListenAddr(), GetAuthStore(config_->Auth.Users));
    log::Infoln("HTTP[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    CloseAll(l_, "close tcp listener %s err: %w", errs);
    return Joined(std::move(errs));
  }

 private:
  std::shared_ptr<const HTTPOption> config_;
  std::vector<http::ListenerPtr> l_;
};

// SOCKS and mixed differ only in the stream listener's constructor and the log line.
class SocksLike final : public Listener {
 public:
  using Make = Result<http::ListenerPtr> (*)(const inbound::ListenConfig&, const config::AuthServer&, TunnelPtr,
                                             inbound::Additions);
  // The keys pointer must point into the option that owner holds. The kind is kept as a view, so
  // it has to outlive the object, as the string literals passed by NewSocks and NewMixed do.
  SocksLike(BasePtr base, const AuthKeys* keys, bool udp, Make make, std::string_view kind,
            std::shared_ptr<const OptionConfig> owner)
      : Listener(std::move(base)), keys_(keys), udp_(udp), make_(make), kind_(kind), owner_(std::move(owner)) {}
  // Lists the streams alone; a relay shares the port of its stream, so naming it would repeat the
  // address.
  std::string Address() const override { return JoinAddresses(AddressesOf(stl_)); }
  Result<void> Listen(TunnelPtr tunnel) override {
    auto lc = base_->ListenConfig();
    for (const auto& addr : base_->RawAddresses()) {
      // The stream and its UDP relay get the same settings, and with them the same address and the
      // same user store.
      auto settings = MakeAuthServer(*keys_, addr, GetAuthStore(keys_->Users));
      auto l = make_(lc, settings, tunnel, base_->Additions());
      if (!l) return l.error();
      stl_.push_back(*l);
      if (!udp_) continue;
      auto u = socks::NewUDPWithConfig(lc, settings, tunnel, base_->Additions());
      // The stream of this address is already in its list at this point, so Close can still
      // release it.
      if (!u) return u.error();
      sul_.push_back(*u);
    }
    WarnWithoutCredentials(kind_, Name(), base_->ListenAddr(), GetAuthStore(keys_->Users));
    // The kind becomes part of the format string, so it must not contain a percent sign.
    log::Infoln(std::string(kind_) + "[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    // Streams are closed before relays, and the joined error names them in that order. A failed
    // stream does not stop the relays from being closed.
    CloseAll(stl_, "close tcp listener %s err: %w", errs);
    CloseAll(sul_, "close udp listener %s err: %w", errs);
    return Joined(std::move(errs));
  }

 private:
  // Not owned: valid exactly as long as the option that owner_ keeps alive.
  const AuthKeys* keys_;  // inside owner_
  bool udp_;
  Make make_;
  std::string_view kind_;
  std::shared_ptr<const OptionConfig> owner_;
  std::vector<http::ListenerPtr> stl_;
  std::vector<socks::UDPListenerPtr> sul_;
};

// Needs nothing from its option beyond the base. The listen configuration is not passed on; the
// listener gets the address, the tunnel and the additions.
class Redir final : public Listener {
 public:
  explicit Redir(BasePtr base) : Listener(std::move(base)) {}
  std::string Address() const override { return JoinAddresses(AddressesOf(l_)); }
  Result<void> Listen(TunnelPtr tunnel) override {
    for (const auto& addr : base_->RawAddresses()) {
      auto l = redir::New(addr, tunnel, base_->Additions());
      if (!l) return l.error();
      l_.push_back(*l);
    }
    log::Infoln("Redir[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    CloseAll(l_, "close redir listener %s err: %w", errs);
    return Joined(std::move(errs));
  }

 private:
  std::vector<std::shared_ptr<redir::Listener>> l_;
};

class TProxy final : public Listener {
 public:
  TProxy(BasePtr base, bool udp) : Listener(std::move(base)), udp_(udp) {}
  // As with SOCKS, the UDP side is left out of the address, although Close does release it.
  std::string Address() const override { return JoinAddresses(AddressesOf(lTCP_)); }
  Result<void> Listen(TunnelPtr tunnel) override {
    for (const auto& addr : base_->RawAddresses()) {
      auto l = tproxy::New(addr, tunnel, base_->Additions());
      if (!l) return l.error();
      lTCP_.push_back(*l);
      // With UDP off the loop moves on to the next address, so the UDP list stays empty.
      if (!udp_) continue;
      auto u = tproxy::NewUDP(addr, tunnel, base_->Additions());
      if (!u) return u.error();
      lUDP_.push_back(*u);
    }
    log::Infoln("TProxy[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    CloseAll(lTCP_, "close tcp listener %s err: %w", errs);
    CloseAll(lUDP_, "close udp listener %s err: %w", errs);
    return Joined(std::move(errs));
  }

 private:
  bool udp_;
  std::vector<std::shared_ptr<tproxy::UDPListener>> lUDP_;
  std::vector<std::shared_ptr<tproxy::Listener>> lTCP_;
};

class Tunnel final : public Listener {
 public:
  Tunnel(BasePtr base, std::shared_ptr<const TunnelOption> config)
      : Listener(std::move(base)), config_(std::move(config)) {}
  // Groups by network, not by port. Two ports with both networks read tcp on the first, tcp on the
  // second, then udp on the first, udp on the second.
  std::string Address() const override {
    auto parts = AddressesOf(ttl_, "tcp://");
    for (auto& u : AddressesOf(tul_, "udp://")) parts.push_back(std::move(u));
    return JoinAddresses(parts);
  }
  Result<void> Listen(TunnelPtr tunnel) override {
    auto lc = base_->ListenConfig();
    const auto& c = *config_;
    for (const auto& addr : base_->RawAddresses()) {
      // Networks are tried in the entry's order for each address, and a failure returns at once
      // with everything opened before it still listed.
      for (const auto& network : c.Network) {
        if (network == "tcp") {
          auto l = tunnel::New(addr, c.Target, c.BaseOpt.SpecialProxy, lc, tunnel, base_->Additions());
          if (!l) return l.error();
          ttl_.push_back(*l);
        } else if (network == "udp") {
          auto u = tunnel::NewUDP(addr, c.Target, c.BaseOpt.SpecialProxy, lc, tunnel, base_->Additions());
          if (!u) return u.error();
          tul_.push_back(*u);
        } else {
          // An unknown name is skipped, not an error. The warning sits inside the address loop, so
          // an entry with two ports and one unknown name warns twice.
          log::Warnln("unknown network type: %s, passed", network);
        }
      }
    }
    log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), c.Target, Address());
    return Ok();
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    CloseAll(ttl_, "close tcp listener %s err: %w", errs);
    CloseAll(tul_, "close udp listener %s err: %w", errs);
    return Joined(std::move(errs));
  }

 private:
  std::shared_ptr<const TunnelOption> config_;
  std::vector<std::shared_ptr<tunnel::Listener>> ttl_;
  std::vector<std::shared_ptr<tunnel::PacketConn>> tul_;
};

// Differs from the other kinds in holding a single device and not one listener per address. The
// entry's addresses play no part in Listen.
class Tun final : public Listener {
 public:
  // The settings are worked out once, from the member and not from the moved parameter. This
  // relies on config_ being declared before tun_, since members are initialised in declaration
  // order.
  Tun(BasePtr base, std::shared_ptr<const TunOption> config)
      : Listener(std::move(base)), config_(std::move(config)), tun_(TunSettings(*config_)) {}
  std::string Address() const override { return l_ ? l_->Address() : std::string(); }
  Result<void> Listen(TunnelPtr tunnel) override {
    auto l = NewTunListener(tun_, std::move(tunnel), base_->Additions());
    if (!l) return l.error();
    // Stored only on success, so a failed start leaves the pointer empty, the address blank and
    // nothing for Close to do.
    l_ = *l;
    log::Infoln("Tun[%s] proxy listening at: %s", Name(), l_->Address());
    return Ok();
  }
  Result<void> Close() override {
    if (!l_) return Ok();
    // The pointer is cleared before the device closes, so a second Close returns success, unlike
    // the other kinds, which report each listener again. The device is dropped even if its Close
    // fails.
    return std::exchange(l_, nullptr)->Close();
  }

 private:
  std::shared_ptr<const TunOption> config_;
  TunListenerPtr l_;
  config::Tun tun_;
};

// Has the exact signature that SocksLike stores as a function pointer, and turns the protocol's
// own result into the common listener pointer. MakeMixed does the same for the mixed protocol.
Result<http::ListenerPtr> MakeSocks(const inbound::ListenConfig& lc, const config::AuthServer& s, TunnelPtr t,
                                    inbound::Additions a) {
  return socks::NewWithConfig(lc, s, std::move(t), std::move(a));
}
Result<http::ListenerPtr> MakeMixed(const inbound::ListenConfig& lc, const config::AuthServer& s, TunnelPtr t,
                                    inbound::Additions a) {
  return mixed::NewWithConfig(lc, s, std::move(t), std::move(a));
}

}  // namespace

// The option is dereferenced at once, so it must not be null, and NewBase may fill in its default
// listen address. Building opens no socket: a bad address or port fails here, a port already in
// use fails in Listen.
Result<InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> option) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  return std::make_shared<HTTP>(std::move(*base), option);
}

Result<InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> option) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // The pointer to the credentials stays valid because the same option is handed over as the owner
  // in the last argument.
  return std::make_shared<SocksLike>(std::move(*base), &option->Auth, option->UDP, MakeSocks, "SOCKS", option);
}

Result<InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> option) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  return std::make_shared<SocksLike>(std::move(*base), &option->Auth, option->UDP, MakeMixed, "Mixed(http+socks)",
                                     option);
}

Result<InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> option) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // The option itself is not passed to the class; whatever Redir needs is in the base.
  return std::make_shared<Redir>(std::move(*base));
}

Result<InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> option) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // The UDP switch is copied at this point, so a later change to the option does not reach the
  // listener.
  return std::make_shared<TProxy>(std::move(*base), option->UDP);
}

Result<InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> option) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  return std::make_shared<Tunnel>(std::move(*base), option);
}

Result<InboundListenerPtr> NewTun(std::shared_ptr<TunOption> option) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // The TUN settings are derived inside this constructor call, before any Listen, so the option
  // has to be complete by now.
  return std::make_shared<Tun>(std::move(*base), option);
}

}  // namespace engine::listener::kinds
