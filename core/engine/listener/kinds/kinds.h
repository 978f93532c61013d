#pragma once
// The named listeners of the `listeners` section: what every kind shares (the common keys
// and the state built from them, the address list a kind listens on, the metadata additions,
// the listen configuration, the user list and its authenticator store, the REALITY and
// multiplex sub-records), the six local kinds, the TUN kind, and the constructor tables
// through which the protocol server kinds, the legacy servers and the TUN adapter enter.
//
//   auto l = NewHTTP(std::make_shared<HTTPOption>(opt));  // built, not listening
//   if (l) (*l)->Listen(tunnel);                          // one HTTP listener per address
//
// Option records are compared by their JSON text together with their kind, so an entry
// whose type changes is replaced even when its keys stay the same.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/auth_server.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/listener/inbound/inbound.h"

namespace engine::listener::kinds {

using constant::InboundConfig;
using constant::InboundListener;
using constant::TunnelPtr;
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// The keys every entry has, at the level of the kind's own keys.
struct BaseOption {
  std::string NameStr;
  std::string Listen;  // a literal IP; "0.0.0.0" when not given (written back by NewBase)
  std::string Port;    // "7890", "7890-7892,8000", "80/443"; empty: the system picks one
  std::string SpecialRules;
  std::string SpecialProxy;
  int RoutingMark = 0;
  // Never read from the configuration: code that builds an option record itself may give
  // the listen configuration every socket of the entry is opened through, in place of one
  // with `RoutingMark`.
  std::shared_ptr<const inbound::ListenConfig> ListenConfigForAPI;

  std::string Name() const { return NameStr; }
  // InName, SpecialRules and SpecialProxy, each set also when empty.
  inbound::Additions Additions() const;
  inbound::ListenConfig ListenConfig() const {
    return ListenConfigForAPI ? *ListenConfigForAPI : inbound::ListenConfig(RoutingMark);
  }
};

// An option record as the manager compares it.
class OptionConfig : public InboundConfig {
 public:
  // The entry's `type`.
  virtual std::string_view Kind() const = 0;
  // The record's JSON text.
  virtual std::string JSONText() const = 0;
  virtual const BaseOption& Base() const = 0;
  // Same kind, byte-equal JSON texts and the same preset listen configuration (none on
  // both sides, or presets with the same routing mark).
  bool Equal(const InboundConfig& other) const override;
  std::string Name() const override { return Base().NameStr; }
};

// The common state of a listener, made from its option record.
class Base {
 public:
  Base(std::shared_ptr<const OptionConfig> config, IP listen, common::utils::IntRanges<uint16_t> ports)
      : config_(std::move(config)), listenAddr_(listen), ports_(std::move(ports)) {}
  const OptionConfig& Config() const { return *config_; }
  std::shared_ptr<const OptionConfig> ConfigPtr() const { return config_; }
  std::string Name() const { return config_->Base().NameStr; }
  std::string SpecialRules() const { return config_->Base().SpecialRules; }
  const IP& ListenAddr() const { return listenAddr_; }
  // Every port of every range in configuration order, "addr:port" each ("[v6]:port"),
  // joined with ","; port 0 when no port is given.
  std::string RawAddress() const;
  std::vector<std::string> RawAddresses() const;
  inbound::Additions Additions() const { return config_->Base().Additions(); }
  inbound::ListenConfig ListenConfig() const { return config_->Base().ListenConfig(); }

 private:
  std::shared_ptr<const OptionConfig> config_;
  IP listenAddr_;
  common::utils::IntRanges<uint16_t> ports_;
};
using BasePtr = std::shared_ptr<const Base>;

// Writes "0.0.0.0" into an empty `listen` (so the record and its equality see the default),
// then parses it (literal IPs only) and `port` (at most 28 items).
Result<BasePtr> NewBase(BaseOption& option, std::shared_ptr<const OptionConfig> config);

struct AuthUser {
  std::string Username;
  std::string Password;
};
using AuthUsers = std::vector<AuthUser>;

// Absent: the process-wide default store (the global users, the LAN and skip-auth lists);
// present but empty: the store without authenticator; otherwise a store of these users.
std::shared_ptr<component::auth::AuthStore> GetAuthStore(const std::optional<AuthUsers>& users);

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  config::RealityLimitFallback LimitFallbackUpload;
  config::RealityLimitFallback LimitFallbackDownload;
  config::RealityServer Build() const;
};

using config::BrutalOptions;
using config::MuxOption;

// A listener of one of the kinds: Name and RawAddress come from its Base.
class Listener : public InboundListener {
 public:
  explicit Listener(BasePtr base) : base_(std::move(base)) {}
  std::string Name() const override { return base_->Name(); }
  std::string RawAddress() const override { return base_->RawAddress(); }
  std::shared_ptr<const InboundConfig> Config() const override { return base_->ConfigPtr(); }
  const Base& GetBase() const { return *base_; }

 protected:
  BasePtr base_;
};

// ---- the local kinds ----

// The keys of the HTTP, SOCKS and mixed kinds that say how clients are admitted.
struct AuthKeys {
  std::optional<AuthUsers> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  kinds::RealityConfig RealityConfig;
};

struct HTTPOption final : OptionConfig {
  BaseOption BaseOpt;
  AuthKeys Auth;
  std::string_view Kind() const override { return "http"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

struct SocksOption final : OptionConfig {
  BaseOption BaseOpt;
  AuthKeys Auth;
  bool UDP = true;
  std::string_view Kind() const override { return "socks"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

struct MixedOption final : OptionConfig {
  BaseOption BaseOpt;
  AuthKeys Auth;
  bool UDP = true;
  std::string_view Kind() const override { return "mixed"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

struct RedirOption final : OptionConfig {
  BaseOption BaseOpt;
  std::string_view Kind() const override { return "redir"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

struct TProxyOption final : OptionConfig {
  BaseOption BaseOpt;
  bool UDP = true;
  std::string_view Kind() const override { return "tproxy"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

struct TunnelOption final : OptionConfig {
  BaseOption BaseOpt;
  std::vector<std::string> Network;
  std::string Target;
  std::string_view Kind() const override { return "tunnel"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

// The record of a `tun` entry: the common keys and every TUN key but `enable`. A new record
// holds the entry's defaults (stack Mips, DNS hijacked at 0.0.0.0:53, no automatic routes).
struct TunOption final : OptionConfig {
  TunOption();
  BaseOption BaseOpt;
  config::Tun Settings;  // Enable is not read
  std::string_view Kind() const override { return "tun"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

const common::structure::Table<BaseOption>& StructureFields(const BaseOption*);
const common::structure::Table<AuthUser>& StructureFields(const AuthUser*);
const common::structure::Table<RealityConfig>& StructureFields(const RealityConfig*);
const common::structure::Table<AuthKeys>& StructureFields(const AuthKeys*);
const common::structure::Table<HTTPOption>& StructureFields(const HTTPOption*);
const common::structure::Table<SocksOption>& StructureFields(const SocksOption*);
const common::structure::Table<MixedOption>& StructureFields(const MixedOption*);
const common::structure::Table<RedirOption>& StructureFields(const RedirOption*);
const common::structure::Table<TProxyOption>& StructureFields(const TProxyOption*);
const common::structure::Table<TunnelOption>& StructureFields(const TunnelOption*);
const common::structure::Table<TunOption>& StructureFields(const TunOption*);

// The constructors take the decoded record and fail only as NewBase does; Listen finds a bad
// target, TLS file or REALITY key.
Result<InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> option);
Result<InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> option);
Result<InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> option);
Result<InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> option);
Result<InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> option);
Result<InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> option);
Result<InboundListenerPtr> NewTun(std::shared_ptr<TunOption> option);
// The TUN settings of a `tun` entry: Enable set, every other field from the record.
config::Tun TunSettings(const TunOption& option);

// ---- the constructor tables later packages fill ----

// The running TUN adapter.
class TunListener {
 public:
  virtual ~TunListener() = default;
  virtual std::string Address() const = 0;
  virtual Result<void> Close() = 0;
  // Applies what may change without a new adapter (same settings, new rules or DNS).
  virtual void OnReload() = 0;
  // The settings it runs with, its own defaults filled in.
  virtual config::Tun Config() const = 0;
};
using TunListenerPtr = std::shared_ptr<TunListener>;

using TunConstructor = std::function<Result<TunListenerPtr>(config::Tun settings, TunnelPtr tunnel,
                                                            inbound::Additions additions)>;
using ShadowsocksConstructor = std::function<Result<std::shared_ptr<config::MultiAddrListener>>(
    const inbound::ListenConfig& lc, config::ShadowsocksServer settings, TunnelPtr tunnel,
    inbound::Additions additions)>;
using VmessConstructor = std::function<Result<std::shared_ptr<config::MultiAddrListener>>(
    const inbound::ListenConfig& lc, config::VmessServer settings, TunnelPtr tunnel, inbound::Additions additions)>;
using TuicConstructor = std::function<Result<std::shared_ptr<config::MultiAddrListener>>(
    const inbound::ListenConfig& lc, config::TuicServer settings, TunnelPtr tunnel, inbound::Additions additions)>;
// A protocol server kind of the `listeners` section: decodes the whole entry into its option
// record and builds the listener. The entry it gets already holds the kind's defaults for
// every key it does not write (the factory adds them), so a zero record decoded from it is
// the record with the defaults applied.
using KindConstructor = std::function<Result<InboundListenerPtr>(const common::structure::Map& entry)>;

// Installed by the packages that build them (an init call at start; tests install fakes).
// An empty function removes the entry again.
void SetTunConstructor(TunConstructor make);
void SetShadowsocksConstructor(ShadowsocksConstructor make);
void SetVmessConstructor(VmessConstructor make);
void SetTuicConstructor(TuicConstructor make);
void SetKindConstructor(std::string type, KindConstructor make);

// The installed constructor, or "<what> is not available in this build".
Result<TunListenerPtr> NewTunListener(config::Tun settings, TunnelPtr tunnel, inbound::Additions additions);
Result<std::shared_ptr<config::MultiAddrListener>> NewShadowsocksServer(const inbound::ListenConfig& lc,
                                                                        config::ShadowsocksServer settings,
                                                                        TunnelPtr tunnel, inbound::Additions additions);
Result<std::shared_ptr<config::MultiAddrListener>> NewVmessServer(const inbound::ListenConfig& lc,
                                                                  config::VmessServer settings, TunnelPtr tunnel,
                                                                  inbound::Additions additions);
Result<std::shared_ptr<config::MultiAddrListener>> NewTuicServer(const inbound::ListenConfig& lc,
                                                                 config::TuicServer settings, TunnelPtr tunnel,
                                                                 inbound::Additions additions);
// None when the kind has no constructor installed.
KindConstructor FindKindConstructor(std::string_view type);

// A protocol server entry whose kind this build does not have: it keeps the entry's common
// state and its whole text (for the comparison), and its Listen fails with
// "<type> inbound is not available in this build".
Result<InboundListenerPtr> NewUnavailable(std::string type, const common::structure::Map& entry);

}  // namespace engine::listener::kinds
