// The shadowsocks and snell kinds of the `listeners` section.
#include <mutex>

#include "core/engine/listener/kinds/servers.h"

namespace engine::listener::kinds {

namespace structure = common::structure;
using structure::Embedded;
using structure::F;
using structure::Table;

// The unnamed pointer is never read; its type alone selects the overload. The table is a
// function-local static, so it is built once, on the first call, and the returned reference stays
// valid for later calls. JSONText works from this list, so a new option member needs an entry here
// to show up in the text.
const Table<ShadowSocksOption>& StructureFields(const ShadowSocksOption*) {
  using T = ShadowSocksOption;
  static const Table<T> t{"inbound.ShadowSocksOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), F("password", &T::Password, "Password"),
                           F("cipher", &T::Cipher, "Cipher"), F("udp,omitempty", &T::Udp, "Udp"),
                           F("mux-option,omitempty", &T::MuxOption, "MuxOption"),
                           F("shadow-tls,omitempty", &T::ShadowTLS, "ShadowTLS"),
                           F("res-tls,omitempty", &T::ResTLS, "ResTLS"),
                           F("jls-config,omitempty", &T::JLSConfig, "JLSConfig"),
                           F("kcp-tun,omitempty", &T::KcpTun, "KcpTun"),
                           F("simple-obfs,omitempty", &T::SimpleObfs, "SimpleObfs")}};
  return t;
}

const Table<SnellObfsOption>& StructureFields(const SnellObfsOption*) {
  using T = SnellObfsOption;
  static const Table<T> t{"inbound.SnellObfsOption",
                          "inbound",
                          {F("mode,omitempty", &T::Mode, "Mode"), F("host,omitempty", &T::Host, "Host")}};
  return t;
}

// The obfs-opts block stays nested here, with its own table above, and is flattened only in
// BuildSnellServer.
const Table<SnellOption>& StructureFields(const SnellOption*) {
  using T = SnellOption;
  static const Table<T> t{"inbound.SnellOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), F("psk", &T::Psk, "Psk"),
                           F("version,omitempty", &T::Version, "Version"), F("udp,omitempty", &T::UDP, "UDP"),
                           F("obfs-opts,omitempty", &T::ObfsOpts, "ObfsOpts"),
                           F("shadow-tls,omitempty", &T::ShadowTLS, "ShadowTLS"),
                           F("res-tls,omitempty", &T::ResTLS, "ResTLS"),
                           F("jls-config,omitempty", &T::JLSConfig, "JLSConfig")}};
  return t;
}

namespace {

// The type of &r selects the StructureFields overload, so one body serves both option types. A
// writer failure yields an empty string and drops whatever was written so far.
template <class R>
std::string OptionText(const R& r) {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, r, StructureFields(&r));
  if (w.Failure()) return std::string();
  return w.Take();
}

}  // namespace

std::string ShadowSocksOption::JSONText() const { return OptionText(*this); }
std::string SnellOption::JSONText() const { return OptionText(*this); }

// ---- shadowsocks ----

config::ShadowsocksServer BuildShadowsocksServer(const ShadowSocksOption& o, const Base& base) {
  config::ShadowsocksServer s;
  // The option's own keys hold no enable switch, so a record built here is switched on
  // unconditionally.
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Password = o.Password;
  s.Cipher = o.Cipher;
  s.Udp = o.Udp;
  s.MuxOption = o.MuxOption;
  s.ShadowTLS = o.ShadowTLS.Build();
  s.ResTLS = o.ResTLS.Build();
  s.JLSConfig = o.JLSConfig.Build();
  s.KcpTun = o.KcpTun.Build();
  s.SimpleObfs = o.SimpleObfs.Build();
  return s;
}

namespace {

// The kind's listener over the record its constructor built.
template <class Record>
InboundListenerPtr ServerKindOver(BasePtr base, std::string started, Record record,
                                  ServerConstructor<Record> server) {
  // Record and constructor are held by value. The lambda is not mutable, so record is const inside
  // it and cannot be moved out; a second Listen starts from the same values.
  ServerStart start = [record = std::move(record), server = std::move(server)](
                          const inbound::ListenConfig& lc, TunnelPtr tunnel, inbound::Additions additions) {
    return server(lc, std::move(tunnel), std::move(additions), record);
  };
  return NewServerKind(std::move(base), std::move(started), std::move(start));
}

}  // namespace

Result<InboundListenerPtr> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option,
                                          ServerConstructor<config::ShadowsocksServer> server) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // Must run before *base is moved away below, because the record takes its listen address from
  // it.
  auto record = BuildShadowsocksServer(*option, **base);
  return ServerKindOver(std::move(*base), "ShadowSocks[%s] proxy listening at: %s", std::move(record),
                        std::move(server));
}

// ---- snell ----

namespace {

// mu guards make, which stays empty until SetSnellConstructor has run.
struct SnellSlot {
  std::mutex mu;
  ServerConstructor<config::SnellServer> make;
};

// Created on first use, so a setter that runs during static initialisation of another source file
// still finds a constructed slot.
SnellSlot& Snell() {
  static SnellSlot s;
  return s;
}

}  // namespace

// The last call wins, and only NewSnellServer calls that come after it see the new constructor.
void SetSnellConstructor(ServerConstructor<config::SnellServer> make) {
  auto& s = Snell();
  std::lock_guard lock(s.mu);
  s.make = std::move(make);
}

Result<MultiAddrListenerPtr> NewSnellServer(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                            inbound::Additions additions, config::SnellServer server) {
  // Copied out under the lock and called after its release, so a slow server start does not hold
  // the slot and a constructor that itself reaches SetSnellConstructor does not deadlock on mu.
  ServerConstructor<config::SnellServer> make;
  {
    auto& s = Snell();
    std::lock_guard lock(s.mu);
    make = s.make;
  }
  // Surfaces from Listen and not from NewSnell, which succeeds even while the slot is empty.
  if (!make) return NewError("snell server is not available in this build");
  return make(lc, std::move(tunnel), std::move(additions), std::move(server));
}

config::SnellServer BuildSnellServer(const SnellOption& o, const Base& base) {
  config::SnellServer s;
  s.Listen = base.RawAddress();
  s.Psk = o.Psk;
  s.Version = o.Version;
  s.UDP = o.UDP;
  s.ObfsMode = o.ObfsOpts.Mode;
  s.ObfsHost = o.ObfsOpts.Host;
  s.ShadowTLS = o.ShadowTLS.Build();
  s.ResTLS = o.ResTLS.Build();
  s.JLSConfig = o.JLSConfig.Build();
  return s;
}

Result<InboundListenerPtr> NewSnell(std::shared_ptr<SnellOption> option) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // Written back, so an entry without a version equals one with version 4.
  if (option->Version == 0) option->Version = 4;
  // Zero has already become 4, so an omitted version passes, while 6 ends in this error and no
  // listener is made.
  if (option->Version < 1 || option->Version > 5) {
    return Errorf("snell inbound version %d is not supported", option->Version);
  }
  auto record = BuildSnellServer(*option, **base);
  // NewSnellServer reads the slot at each Listen, so SetSnellConstructor may still be called after
  // this listener has been created.
  return ServerKindOver(std::move(*base), "Snell[%s] inbound listening at: %s", std::move(record),
                        ServerConstructor<config::SnellServer>(NewSnellServer));
}

}  // namespace engine::listener::kinds
