/*
 * Holds the working parts that the listener kinds share: address and user handling, the tables
 * that tie option records to configuration keys, the comparison of records, and the registry of
 * constructors. NewBase turns a decoded record's address and port text into the Base that a
 * listener keeps, and the same field tables later write the JSON text that Equal compares. The TUN
 * adapter and the protocol servers are reached through functions kept in one table behind a mutex.
 * These must be installed before the matching New call, which otherwise returns an error. An entry
 * of a kind that is not available still gets a listener, but one whose Listen fails.
 */
#include "core/engine/listener/kinds/kinds.h"

#include <map>
#include <mutex>

#include "core/engine/listener/auth/auth.h"

namespace engine::listener::kinds {

namespace structure = common::structure;
using structure::Embedded;
using structure::F;
using structure::Table;

inbound::Additions BaseOption::Additions() const {
  return {inbound::WithInName(NameStr), inbound::WithSpecialRules(SpecialRules),
          inbound::WithSpecialProxy(SpecialProxy)};
}

bool OptionConfig::Equal(const InboundConfig& other) const {
  const auto* o = dynamic_cast<const OptionConfig*>(&other);
  // The kind has to be checked apart from the text: the socks and mixed tables list the same
  // fields, so two such records with equal values give the same JSON.
  if (!o || o->Kind() != Kind()) return false;
  const auto& mine = Base().ListenConfigForAPI;
  const auto& theirs = o->Base().ListenConfigForAPI;
  // The preset is in no field table, so the JSON text cannot show a difference in it. Two distinct
  // presets with the same routing mark count as equal.
  if (bool(mine) != bool(theirs) || (mine && mine->RouteMark() != theirs->RouteMark())) return false;
  return o->JSONText() == JSONText();
}

std::vector<std::string> Base::RawAddresses() const {
  std::string host = listenAddr_.String();
  // A colon in the host means an IPv6 literal, which needs brackets to keep its own colons apart
  // from the port's: "::1" with port 80 becomes "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::vector<std::string> out;
  if (ports_.empty()) {
    out.push_back(host + ":0");
    return out;
  }
  ports_.Range([&](uint16_t p) {
    out.push_back(host + ":" + std::to_string(p));
    return true;
  });
  return out;
}

std::string Base::RawAddress() const {
  std::string out;
  for (const auto& a : RawAddresses()) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

// `option` should be the common part of the record that `config` points to, because Base later
// reads the name, rules and proxy through `config` and not from `option`. The default address
// stays written in the record even when a later step fails. A host name such as "localhost" is
// refused, since the address is parsed and never resolved.
Result<BasePtr> NewBase(BaseOption& option, std::shared_ptr<const OptionConfig> config) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = IP::Parse(option.Listen);
  if (!ip) return Errorf("ParseAddr(%q): unable to parse IP", option.Listen);
  auto ports = common::utils::NewUnsignedRanges<uint16_t>(option.Port);
  if (!ports) return ports.error();
  return std::make_shared<const Base>(std::move(config), *ip, std::move(*ports));
}

std::shared_ptr<component::auth::AuthStore> GetAuthStore(const std::optional<AuthUsers>& users) {
  if (!users) return auth::DefaultAuthStore();
  // An empty list is kept apart from an absent one so that an entry can opt out of the global
  // users instead of inheriting them.
  if (users->empty()) return auth::NilAuthStore();
  std::vector<component::auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(component::auth::NewAuthenticator(list));
}

// Copies field by field into the server's settings without checking a value; a bad key comes to
// light later, in Listen.
config::RealityServer RealityConfig::Build() const {
  config::RealityServer s;
  s.Dest = Dest;
  s.PrivateKey = PrivateKey;
  s.ShortID = ShortID;
  s.ServerNames = ServerNames;
  s.MaxTimeDiff = MaxTimeDifference;
  s.Proxy = Proxy;
  s.LimitFallbackUpload = LimitFallbackUpload;
  s.LimitFallbackDownload = LimitFallbackDownload;
  return s;
}

// ---- field tables ----

const Table<BaseOption>& StructureFields(const BaseOption*) {
  using T = BaseOption;
  // Built on the first call, which C++ makes safe between threads, and kept until the process
  // ends, so callers may hold the reference. The pointer parameter only selects the overload and
  // is not read. ListenConfigForAPI has no row here, which keeps it out of both decoding and the
  // JSON text.
  static const Table<T> t{"inbound.BaseOption",
                          "inbound",
                          {F("name", &T::NameStr, "NameStr"), F("listen,omitempty", &T::Listen, "Listen"),
                           F("port,omitempty", &T::Port, "Port"), F("rule,omitempty", &T::SpecialRules, "SpecialRules"),
                           F("proxy,omitempty", &T::SpecialProxy, "SpecialProxy"),
                           F("routing-mark,omitempty", &T::RoutingMark, "RoutingMark")}};
  return t;
}

const Table<AuthUser>& StructureFields(const AuthUser*) {
  using T = AuthUser;
  static const Table<T> t{"inbound.AuthUser",
                          "inbound",
                          {F("username", &T::Username, "Username"), F("password", &T::Password, "Password")}};
  return t;
}

}  // namespace engine::listener::kinds


namespace engine::listener::kinds {

const Table<RealityConfig>& StructureFields(const RealityConfig*) {
  using T = RealityConfig;
  static const Table<T> t{"inbound.RealityConfig",
                          "inbound",
                          {F("dest", &T::Dest, "Dest"), F("private-key", &T::PrivateKey, "PrivateKey"),
                           F("short-id", &T::ShortID, "ShortID"), F("server-names", &T::ServerNames, "ServerNames"),
                           F("max-time-difference,omitempty", &T::MaxTimeDifference, "MaxTimeDifference"),
                           F("proxy,omitempty", &T::Proxy, "Proxy"),
                           F("limit-fallback-upload,omitempty", &T::LimitFallbackUpload, "LimitFallbackUpload"),
                           F("limit-fallback-download,omitempty", &T::LimitFallbackDownload,
                             "LimitFallbackDownload")}};
  return t;
}

}  // namespace engine::listener::kinds

namespace engine::listener::kinds {

const Table<AuthKeys>& StructureFields(const AuthKeys*) {
  using T = AuthKeys;
  // The REALITY settings sit in a record of their own under "reality-config", unlike the other
  // keys, which the kinds take in at their own level.
  static const Table<T> t{"inbound.AuthKeys",
                          "inbound",
                          {F("users,omitempty", &T::Users, "Users"),
                           F("certificate,omitempty", &T::Certificate, "Certificate"),
                           F("private-key,omitempty", &T::PrivateKey, "PrivateKey"),
                           F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
                           F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
                           F("ech-key,omitempty", &T::EchKey, "EchKey"),
                           F("reality-config,omitempty", &T::RealityConfig, "RealityConfig")}};
  return t;
}

const Table<HTTPOption>& StructureFields(const HTTPOption*) {
  using T = HTTPOption;
  // Embedded places the fields of both parts beside each other at the entry's level; "BaseOption"
  // and "AuthKeys" are member names and not keys a user writes.
  static const Table<T> t{"inbound.HTTPOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), Embedded(&T::Auth, "AuthKeys")}};
  return t;
}

const Table<SocksOption>& StructureFields(const SocksOption*) {
  using T = SocksOption;
  static const Table<T> t{"inbound.SocksOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), Embedded(&T::Auth, "AuthKeys"),
                           F("udp,omitempty", &T::UDP, "UDP")}};
  return t;
}

const Table<MixedOption>& StructureFields(const MixedOption*) {
  using T = MixedOption;
  static const Table<T> t{"inbound.MixedOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), Embedded(&T::Auth, "AuthKeys"),
                           F("udp,omitempty", &T::UDP, "UDP")}};
  return t;
}

const Table<RedirOption>& StructureFields(const RedirOption*) {
  using T = RedirOption;
  static const Table<T> t{"inbound.RedirOption", "inbound", {Embedded(&T::BaseOpt, "BaseOption")}};
  return t;
}

const Table<TProxyOption>& StructureFields(const TProxyOption*) {
  using T = TProxyOption;
  static const Table<T> t{"inbound.TProxyOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), F("udp,omitempty", &T::UDP, "UDP")}};
  return t;
}

const Table<TunnelOption>& StructureFields(const TunnelOption*) {
  using T = TunnelOption;
  static const Table<T> t{"inbound.TunnelOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), F("network", &T::Network, "Network"),
                           F("target", &T::Target, "Target")}};
  return t;
}

// The TUN keys are the `tun` section's, without `enable`, at the level of the common keys.
const Table<TunOption>& StructureFields(const TunOption*) {
  // Built by a lambda because the rows are derived at run time from the `tun` section's table, so
  // a key added there appears here as well.
  static const Table<TunOption> t = [] {
    Table<TunOption> out{"inbound.TunOption", "inbound", {Embedded(&TunOption::BaseOpt, "BaseOption")}};
    const auto& tun = StructureFields(static_cast<const config::Tun*>(nullptr)).fields;
    // Each row works on a config::Tun, and the accessor leads it from a TunOption to the Settings
    // inside. It must return a reference, or decoded values would land in a temporary copy.
    auto lifted = structure::internal::Lift<TunOption, config::Tun>(
        tun, [](TunOption& r) -> config::Tun& { return r.Settings; });
    for (auto& f : lifted) {
      // `enable` is left out because the entry's presence already asks for the adapter;
      // TunSettings sets the flag instead.
      if (f.name != "enable") out.fields.push_back(std::move(f));
    }
    return out;
  }();
  return t;
}

namespace {
template <class R>
std::string OptionJSON(const R& r) {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, r, StructureFields(&r));
  // JSONText has no way to report an error, so a record that cannot be written yields an empty
  // text.
  if (w.Failure()) return std::string();
  return w.Take();
}
}  // namespace

// Each kind defines its own JSONText because the field table is picked by the static type of
// *this; a single version in OptionConfig would not know the concrete record.
std::string HTTPOption::JSONText() const { return OptionJSON(*this); }
std::string SocksOption::JSONText() const { return OptionJSON(*this); }
std::string MixedOption::JSONText() const { return OptionJSON(*this); }
std::string RedirOption::JSONText() const { return OptionJSON(*this); }
std::string TProxyOption::JSONText() const { return OptionJSON(*this); }
std::string TunnelOption::JSONText() const { return OptionJSON(*this); }
std::string TunOption::JSONText() const { return OptionJSON(*this); }

// A `listeners` entry asks for no automatic routes, no IPv6 address and none of the section's
// experimental switches unless it names them.
TunOption::TunOption() {
  // These assignments replace the member defaults of config::Tun; a field not named here keeps the
  // default it has there. They run at construction, so values decoded afterwards win.
  Settings.AutoRoute = false;
  Settings.AutoDetectInterface = false;
  Settings.RecvMsgX = false;
  Settings.ProcessorsPerChannel = 0;
  Settings.DNSHijack = {"0.0.0.0:53"};
  Settings.Stack = constant::TUNStack::Mips;
}

config::Tun TunSettings(const TunOption& option) {
  // Works on a copy, so the record and the JSON text it is compared by stay as they were.
  config::Tun t = option.Settings;
  t.Enable = true;
  return t;
}

// ---- constructor tables ----

namespace {

// `mu` guards every other member. The transparent comparator std::less<> lets `kinds` be searched
// with a string_view without building a string.
struct Constructors {
  std::mutex mu;
  TunConstructor tun;
  ShadowsocksConstructor shadowsocks;
  VmessConstructor vmess;
  TuicConstructor tuic;
  std::map<std::string, KindConstructor, std::less<>> kinds;
};

Constructors& Table_() {
  // A local static is constructed on first use, so a setter called during the start-up of another
  // source file finds the table ready whatever the initialization order.
  static Constructors c;
  return c;
}

// Returns a copy so that the lock is released before the constructor runs. A constructor may then
// use this table itself without a deadlock, and a Put made meanwhile cannot destroy the function
// being called.
template <class F>
F Get(F Constructors::*member) {
  auto& c = Table_();
  std::lock_guard lock(c.mu);
  return c.*member;
}

// Replaces whatever the slot held. Storing an empty function makes the matching New call report
// the server as not available again.
template <class F>
void Put(F Constructors::*member, F make) {
  auto& c = Table_();
  std::lock_guard lock(c.mu);
  c.*member = std::move(make);
}

}  // namespace

void SetTunConstructor(TunConstructor make) { Put(&Constructors::tun, std::move(make)); }
void SetShadowsocksConstructor(ShadowsocksConstructor make) { Put(&Constructors::shadowsocks, std::move(make)); }
void SetVmessConstructor(VmessConstructor make) { Put(&Constructors::vmess, std::move(make)); }
void SetTuicConstructor(TuicConstructor make) { Put(&Constructors::tuic, std::move(make)); }

void SetKindConstructor(std::string type, KindConstructor make) {
  auto& c = Table_();
  std::lock_guard lock(c.mu);
  // An empty function is erased and not stored, so a type found in the map has a function that can
  // be called.
  if (make) {
    c.kinds[std::move(type)] = std::move(make);
  } else {
    c.kinds.erase(type);
  }
}

KindConstructor FindKindConstructor(std::string_view type) {
  auto& c = Table_();
  std::lock_guard lock(c.mu);
  auto it = c.kinds.find(type);
  // The caller gets an empty function for an unknown type and has to test it before calling; a
  // found one is a copy, usable after the lock is gone.
  if (it == c.kinds.end()) return {};
  return it->second;
}

Result<TunListenerPtr> NewTunListener(config::Tun settings, TunnelPtr tunnel, inbound::Additions additions) {
  auto make = Get(&Constructors::tun);
  // Calling an empty std::function would throw std::bad_function_call; this check turns that case
  // into an ordinary error result.
  if (!make) return NewError("tun is not available in this build");
  return make(std::move(settings), std::move(tunnel), std::move(additions));
}

Result<std::shared_ptr<config::MultiAddrListener>> NewShadowsocksServer(const inbound::ListenConfig& lc,
                                                                        config::ShadowsocksServer settings,
                                                                        TunnelPtr tunnel, inbound::Additions additions) {
  auto make = Get(&Constructors::shadowsocks);
  if (!make) return NewError("shadowsocks server is not available in this build");
  return make(lc, std::move(settings), std::move(tunnel), std::move(additions));
}

Result<std::shared_ptr<config::MultiAddrListener>> NewVmessServer(const inbound::ListenConfig& lc,
                                                                  config::VmessServer settings, TunnelPtr tunnel,
                                                                  inbound::Additions additions) {
  // Looked up again at each call, so a newly installed constructor serves the next server, while
  // the table keeps no hold on those already built.
  auto make = Get(&Constructors::vmess);
  if (!make) return NewError("vmess server is not available in this build");
  return make(lc, std::move(settings), std::move(tunnel), std::move(additions));
}

Result<std::shared_ptr<config::MultiAddrListener>> NewTuicServer(const inbound::ListenConfig& lc,
                                                                 config::TuicServer settings, TunnelPtr tunnel,
                                                                 inbound::Additions additions) {
  auto make = Get(&Constructors::tuic);
  if (!make) return NewError("tuic server is not available in this build");
  return make(lc, std::move(settings), std::move(tunnel), std::move(additions));
}

// ---- kinds this build does not have ----

namespace {

// Has no field table, since the kind's own keys are unknown here. NewUnavailable therefore stores
// the text when it makes the record, where the other kinds write theirs on demand.
struct UnavailableOption final : OptionConfig {
  std::string type;
  BaseOption BaseOpt;
  std::string text;  // the whole entry, keys sorted
  std::string_view Kind() const override { return type; }
  std::string JSONText() const override { return text; }
  const BaseOption& Base() const override { return BaseOpt; }
};

// Never opens a socket, so its address is empty and Close succeeds with nothing to release. The
// error waits until Listen, which lets the entry be built, named and compared like the others.
class UnavailableListener final : public Listener {
 public:
  UnavailableListener(BasePtr base, std::string type) : Listener(std::move(base)), type_(std::move(type)) {}
  std::string Address() const override { return std::string(); }
  Result<void> Close() override { return Ok(); }
  Result<void> Listen(TunnelPtr) override { return Errorf("%s inbound is not available in this build", type_); }

 private:
  std::string type_;
};

}  // namespace

Result<InboundListenerPtr> NewUnavailable(std::string type, const structure::Map& entry) {
  auto option = std::make_shared<UnavailableOption>();
  // Copied and not moved, because the listener made at the end needs the type too.
  option->type = type;
  structure::Decoder d(structure::InboundSettings());
  // Reads only the common keys into the record; a value there that cannot be decoded fails the
  // entry at this point, before Listen is reached.
  if (auto r = d.Decode(entry, &option->BaseOpt); !r) return r.error();
  // Sorted keys make two entries that differ only in key order compare as equal. The text comes
  // from the entry and not from the record, so the default address that NewBase writes does not
  // show up in it.
  auto text = structure::ToJSON(structure::Value(entry), structure::JSONWriter::Options{true});
  if (text) option->text = std::move(*text);
  // The record goes in twice: by reference, so that the default address can be written, and as a
  // shared pointer to const, which keeps it alive for the listener.
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  return std::make_shared<UnavailableListener>(std::move(*base), std::move(type));
}

}  // namespace engine::listener::kinds
