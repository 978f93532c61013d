/*
 * Runs an overlay network node inside the engine and offers it as an outbound for TCP, UDP and DNS
 * lookups. Nothing starts at construction: the first dial, listen or DNS exchange calls
 * ensureStarted, which spawns one supervising loop and waits on ready_. The loop repeats init,
 * signalReady, serve and shutdown with pauses in between, and callers take the running node from
 * instance_. Host names are looked up among the overlay's nodes before the ordinary resolver is
 * asked. Close and the destructor cancel ctx_, which ends the loop's waits.
 */
#include "core/engine/adapter/outbound/easytier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

namespace et = component::easytier;
namespace msg = dns::msg;
using namespace std::chrono_literals;

namespace {

const Error& ErrClosed() {
  static const Error e = NewError("easytier outbound closed");
  return e;
}

std::string Seconds(Duration d) {
  return Sprintf("%ds", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The overlay's DNS transport, registered under the proxy name.
class easyTierDNSTransport final : public dns::dnsClient {
 public:
  // Holds the adapter weakly: the transport is handed to the DNS registry, and a strong pointer
  // there would keep the adapter alive, so the destructor that unregisters it could not run.
  easyTierDNSTransport(std::weak_ptr<EasyTier> easytier, std::string name)
      : easytier_(std::move(easytier)), name_(std::move(name)) {}
  std::string Address() const override { return "easytier://" + name_; }
  awaitable<Result<msg::Msg>> ExchangeContext(Context ctx, msg::Msg m) override {
    auto a = easytier_.lock();
    if (!a) co_return ErrClosed();
    co_return co_await a->Exchange(std::move(ctx), std::move(m));
  }
  void ResetConnection() override {}

 private:
  std::weak_ptr<EasyTier> easytier_;
  std::string name_;
};

}  // namespace

// A new option needs an entry here and, when the node itself must see it, a line in
// structuredConfig. state-dir, udp and the basic options have no line there because the adapter
// uses them itself.
const common::structure::Table<EasyTierOption>& StructureFields(const EasyTierOption*) {
  using common::structure::Embedded;
  using common::structure::F;
  using O = EasyTierOption;
  static const common::structure::Table<EasyTierOption> t{
      "outbound.EasyTierOption",
      "proxy",
      {
          Embedded(&O::basic, "BasicOption"),
          F("name", &O::Name),
          F("network-name,omitempty", &O::NetworkName),
          F("network-secret,omitempty", &O::NetworkSecret),
          F("hostname,omitempty", &O::Hostname),
          F("ipv4,omitempty", &O::IPv4),
          F("dhcp,omitempty", &O::DHCP),
          F("peers,omitempty", &O::Peers),
          F("listeners,omitempty", &O::Listeners),
          F("no-listener,omitempty", &O::NoListener),
          F("mapped-listeners,omitempty", &O::MappedListeners),
          F("exit-nodes,omitempty", &O::ExitNodes),
          F("proxy-networks,omitempty", &O::ProxyNetworks),
          F("instance-name,omitempty", &O::InstanceName),
          F("state-dir,omitempty", &O::StateDir),
          F("udp,omitempty", &O::UDP),
          F("accept-dns,omitempty", &O::AcceptDNS),
          F("enable-exit-node,omitempty", &O::EnableExitNode),
          F("enable-encryption,omitempty", &O::EnableEncryption),
          F("encryption-algorithm,omitempty", &O::EncryptionAlgorithm),
          F("private-mode,omitempty", &O::PrivateMode),
          F("latency-first,omitempty", &O::LatencyFirst),
          F("disable-p2p,omitempty", &O::DisableP2P),
          F("enable-kcp-proxy,omitempty", &O::EnableKCPProxy),
          F("disable-kcp-input,omitempty", &O::DisableKCPInput),
          F("enable-quic-proxy,omitempty", &O::EnableQUICProxy),
          F("disable-quic-input,omitempty", &O::DisableQUICInput),
          F("mtu,omitempty", &O::MTU),
          F("tld-dns-zone,omitempty", &O::TLDDNSZone),
          F("secure-mode,omitempty", &O::SecureMode),
          F("local-private-key,omitempty", &O::LocalPrivateKey),
          F("local-public-key,omitempty", &O::LocalPublicKey),
      }};
  return t;
}

et::Config structuredConfig(const EasyTierOption& o) {
  et::Config c;
  c.NetworkName = o.NetworkName;
  c.NetworkSecret = o.NetworkSecret;
  c.Hostname = o.Hostname;
  c.IPv4 = o.IPv4;
  c.DHCP = o.DHCP;
  c.Peers = o.Peers;
  c.Listeners = o.Listeners;
  c.NoListener = o.NoListener;
  c.MappedListeners = o.MappedListeners;
  c.ExitNodes = o.ExitNodes;
  c.ProxyNetworks = o.ProxyNetworks;
  // The proxy name stands in for an unset instance name. init chooses the name for CreateInstance
  // by the same rule, so the two must change together.
  c.InstanceName = o.InstanceName.empty() ? o.Name : o.InstanceName;
  c.AcceptDNS = o.AcceptDNS;
  c.EnableExitNode = o.EnableExitNode;
  c.EnableEncryption = o.EnableEncryption;
  c.EncryptionAlgorithm = o.EncryptionAlgorithm;
  c.PrivateMode = o.PrivateMode;
  c.LatencyFirst = o.LatencyFirst;
  c.DisableP2P = o.DisableP2P;
  c.EnableKCPProxy = o.EnableKCPProxy;
  c.DisableKCPInput = o.DisableKCPInput;
  c.EnableQUICProxy = o.EnableQUICProxy;
  c.DisableQUICInput = o.DisableQUICInput;
  c.MTU = o.MTU;
  c.TLDDNSZone = o.TLDDNSZone;
  c.SecureMode = o.SecureMode;
  c.LocalPrivateKey = o.LocalPrivateKey;
  c.LocalPublicKey = o.LocalPublicKey;
  return c;
}

// zone_ reads the member option_, since the parameter has been moved from by then; this needs
// option_ to be declared before zone_ in the class. ctx_ hangs on no caller's context, so the node
// outlives the dial that started it.
EasyTier::EasyTier(Base base, EasyTierOption option, std::string toml, std::string stateDir)
    : BaseAdapter(std::move(base)),
      option_(std::move(option)),
      configTOML_(std::move(toml)),
      stateDir_(std::move(stateDir)),
      zone_(et::NormalizeZone(option_.TLDDNSZone)),
      sleep_([](Context ctx, Duration d) { return Sleep(std::move(ctx), d); }) {
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Can run while the loop is serving or sleeping, because the loop holds no strong pointer then.
// unregister_ is empty if Close came first.
EasyTier::~EasyTier() {
  cancel_();
  if (unregister_) unregister_();
}

// Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
// object.
void EasyTier::RegisterDNS() {
  auto self = std::static_pointer_cast<EasyTier>(shared_from_this());
  unregister_ = dns::RegisterEasyTierDnsClient(option_.Name, std::make_shared<easyTierDNSTransport>(self, option_.Name));
}

constant::ProxyInfo EasyTier::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

// Returns once a running instance exists. A failed start does not end the wait: the loop tries
// again, and the caller stays until a start succeeds, its own context ends or the adapter closes.
awaitable<Result<void>> EasyTier::ensureStarted(Context ctx) {
  if (!loopStarted_) {
    // Set before the spawn and not cleared again, so later callers join the one loop instead of
    // starting another.
    loopStarted_ = true;
    Spawn(ctx_, loop(std::static_pointer_cast<EasyTier>(shared_from_this()), ctx_));
  }
  while (!ctx_.Done()) {
    if (closed_) co_return ErrClosed();
    // The pointer alone is not enough: init stores instance_ before Start has finished.
    if (instance_ && instance_->Running()) co_return Ok();
    // Woken by the next successful start; also by the adapter's end or the caller's.
    auto [wait, stop] = WithCancel(ctx);
    // Joins two contexts in one wait: wait derives from the caller's, and the end of ctx_ cancels
    // it as well.
    auto reg = ctx_.AfterFunc(stop);
    auto woken = co_await ready_.Wait(wait);
    stop();
    // A wake-up is a hint, not a result: the instance may have stopped again before this caller
    // ran, so the conditions are checked anew.
    if (woken) continue;
    if (ctx_.Done() || closed_) co_return ErrClosed();
    co_return ctx.Err() ? ctx.Err() : woken.error();
  }
  co_return ErrClosed();
}

// Supervises the node through a weak pointer, locked just for the short steps. The strong pointer
// is dropped before serving and before sleeping, the two long waits, so the loop does not keep an
// abandoned adapter alive.
awaitable<void> EasyTier::loop(std::weak_ptr<EasyTier> weak, Context ctx) {
  Duration delay = 1s;
  for (;;) {
    auto self = weak.lock();
    if (!self || ctx.Done() || self->closed_) co_return;
    const std::string name = self->option_.Name;
    // A failed init may leave host_ or instance_ set, so shutdown follows before the next try.
    if (auto started = co_await self->init(); !started) {
      log::Warnln("[EasyTier](%s) start failed: %v; retry in %s", name, started.error(), Seconds(delay));
      (void)co_await self->shutdown();
      // Copied out because the member may be gone once self is released.
      auto sleep = self->sleep_;
      self.reset();
      if (!co_await sleep(ctx, delay)) co_return;
      // Repeated failures wait 1, 2, 4, 8, 16 and then 30 s, where the delay stays: 32 is cut to
      // 30.
      if (delay < 30s) delay = std::min<Duration>(delay * 2, 30s);
      continue;
    }
    self->signalReady();
    auto instance = self->instance_;
    self.reset();
    std::string reason = co_await serve(instance, name, ctx);
    self = weak.lock();
    if (!self) co_return;
    (void)co_await self->shutdown();
    if (ctx.Done() || self->closed_) co_return;
    log::Warnln("[EasyTier](%s) %s; restarting in %s", name, reason.empty() ? "instance stopped" : reason,
                Seconds(1s));
    auto sleep = self->sleep_;
    self.reset();
    if (!co_await sleep(ctx, 1s)) co_return;
    // After a run that ended, the restart waits 1 s; if that start fails, the next pause is 2 s,
    // so the back-off goes on from the pause already made.
    delay = 2s;
  }
}

// Builds host and instance in order and stores each in its member as soon as it exists, so that
// shutdown can close a half-finished start.
awaitable<Result<void>> EasyTier::init() {
  std::error_code ec;
  const bool made = std::filesystem::create_directories(stateDir_, ec);
  if (ec) co_return Errorf("easytier: create state-dir: %w", SysError("mkdir " + stateDir_, ec));
  // create_directories returns true only when it made the directory, so the mode of an existing
  // one is left alone. chmod is not subject to the umask.
  if (made) ::chmod(stateDir_.c_str(), 0755);
  const std::string id = loadInstanceID();
  const std::string name = option_.InstanceName.empty() ? option_.Name : option_.InstanceName;
  auto host = co_await easytier::NewHost(ctx_, et::Services(base_.dialer));
  if (!host) co_return host.error();
  host_ = *host;
  auto instance = co_await host_->CreateInstance(ctx_, name, id, configTOML_);
  if (!instance) co_return instance.error();
  instance_ = *instance;
  instanceID_ = instance_->ID();
  // Saved before Start, so the next try finds the id even when this start fails. A failed write
  // fails the start.
  if (auto written = writeInstanceID(instanceID_); !written) co_return written.error();
  if (auto started = co_await instance_->Start(ctx_); !started) co_return started.error();
  log::Infoln("[EasyTier](%s) instance %s running", option_.Name, instanceID_);
  co_return Ok();
}

void EasyTier::signalReady() { ready_.NotifyAll(); }

// Returns the reason the node ended, or an empty text when the context ended while events were
// being read. With an event channel the channel's end marks the stop; without one, Wait does.
// Arguments are taken by value because no adapter pointer is held meanwhile.
awaitable<std::string> EasyTier::serve(easytier::InstancePtr instance, std::string name, Context ctx) {
  if (!instance) co_return "instance is not ready";
  if (auto* events = instance->Events()) {
    for (;;) {
      auto e = co_await events->Receive(ctx);
      if (ctx.Done()) co_return "";
      if (!e) co_return "instance stopped";
      if (e->kind == "peer_added" || e->kind == "peer_removed") {
        log::Infoln("[EasyTier](%s) %s: %s", name, e->kind, e->message);
      } else {
        log::Debugln("[EasyTier](%s) %s: %s", name, e->kind, e->message);
      }
    }
  }
  auto ended = co_await instance->Wait(ctx);
  if (!ended && !ctx.Done()) co_return ended.error().Message();
  co_return "instance stopped";
}

// Empties the members before the first await, so other tasks see "not ready" instead of a closing
// node, and no second caller closes the same pair.
awaitable<Result<void>> EasyTier::shutdown() {
  auto instance = std::move(instance_);
  auto host = std::move(host_);
  instance_.reset();
  host_.reset();
  // A fresh context, as ctx_ may be cancelled already. The 5 s cover both closes together; the
  // host is closed even if the instance failed to, and the instance's error is reported first.
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  Result<void> closedInstance = Ok(), closedHost = Ok();
  if (instance) closedInstance = co_await instance->Close(ctx);
  if (host) closedHost = co_await host->Close(ctx);
  cancel();
  co_return !closedInstance ? closedInstance : closedHost;
}

// Hands out a pointer of its own, which keeps the instance object alive across the caller's awaits
// even if the loop clears instance_.
Result<easytier::InstancePtr> EasyTier::currentInstance() const {
  if (!instance_) return NewError("easytier instance is not ready");
  return instance_;
}

// Lists this node first and then the routes that have an IPv4 address. A failed Info is passed
// over, as the routes may still serve the lookup.
awaitable<Result<std::vector<et::Node>>> EasyTier::overlayNodes(Context ctx) {
  auto instance = currentInstance();
  if (!instance) co_return instance.error();
  std::vector<et::Node> nodes;
  if (auto info = co_await (*instance)->Info(ctx)) {
    auto ip = et::ParseNodeIPv4(info->ipv4);
    et::Node local{info->hostname, ip ? *ip : IP()};
    if (!local.Hostname.empty() || local.IPv4.IsValid()) nodes.push_back(std::move(local));
  }
  auto routes = co_await (*instance)->Routes(ctx);
  if (!routes) {
    // The local node alone is still a usable list, so the routes' error is reported only when
    // there is nothing else.
    if (!nodes.empty()) co_return nodes;
    co_return routes.error();
  }
  for (const auto& r : *routes) {
    if (r.ipv4) nodes.push_back(et::Node{r.hostname, et::IPv4FromUint32(*r.ipv4)});
  }
  co_return nodes;
}

awaitable<Result<IP>> EasyTier::resolveIPv4(Context ctx, std::string host) {
  if (auto ip = IP::Parse(host)) {
    const IP u = ip->Unmap();
    if (u.Is4()) co_return u;
    co_return NewError("easytier: overlay dial supports IPv4 only");
  }
  auto nodes = co_await overlayNodes(ctx);
  if (!nodes) co_return nodes.error();
  if (auto hit = et::LookupOverlayHost(host, zone_, *nodes)) co_return *hit;
  // A name in the overlay's own zone ends here and is not passed to the ordinary resolver.
  if (et::IsMagicDNS(host, zone_)) co_return Errorf("easytier: overlay hostname %q was not found", host);
  auto ips = co_await component::resolver::LookupIPv4WithResolver(ctx, host,
                                                                  component::resolver::ProxyServerHostResolver());
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return Errorf("easytier: resolve %q: no IPv4 address", host);
  co_return ips->front();
}

// A missing file gives an empty id, as on a first run. Trimming removes the newline that
// writeInstanceID adds.
std::string EasyTier::loadInstanceID() const {
  std::ifstream in(std::filesystem::path(stateDir_) / "instance_id", std::ios::binary);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return std::string(common::utils::TrimSpace(s.str()));
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old id or
// the new one but no half-written file. An empty id leaves the file as it is.
Result<void> EasyTier::writeInstanceID(const std::string& id) const {
  if (id.empty()) return Ok();
  const std::string path = (std::filesystem::path(stateDir_) / "instance_id").string();
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open " + tmp, std::error_code(errno, std::generic_category()));
  const std::string text = id + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // Kept at once, since close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Picks the error of the step that failed, rename or write, before unlink can change errno.
    const int code = ok ? errno : saved;
    ::unlink(tmp.c_str());
    return SysError("write " + path, std::error_code(code, std::generic_category()));
  }
  return Ok();
}

awaitable<Result<constant::ConnPtr>> EasyTier::DialContext(Context ctx, MetadataPtr metadata) {
  if (auto started = co_await ensureStarted(ctx); !started) co_return started.error();
  std::string host = metadata->Host;
  if (host.empty() && metadata->DstIP.IsValid()) host = metadata->DstIP.String();
  auto ip = co_await resolveIPv4(ctx, host);
  if (!ip) co_return ip.error();
  // Fetched after the lookup, because the loop may have replaced or removed the instance during
  // those awaits.
  auto instance = currentInstance();
  if (!instance) co_return instance.error();
  auto conn = co_await (*instance)->Dial(ctx, "tcp4", ip->String() + ":" + std::to_string(metadata->DstPort));
  if (!conn) co_return conn.error();
  if (!*conn) co_return NewError("conn is nil");
  co_return NewConn(std::move(*conn), *this);
}

// A host name takes precedence over an IP found earlier and replaces it. Resolving a name needs
// the node running, which is why ListenPacketContext calls ensureStarted first.
awaitable<Result<void>> EasyTier::ResolveUDP(Context ctx, MetadataPtr metadata) {
  if (!metadata->Host.empty()) {
    auto ip = co_await resolveIPv4(ctx, metadata->Host);
    if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
    metadata->DstIP = *ip;
    co_return Ok();
  }
  if (metadata->DstIP.IsValid() && !metadata->DstIP.Unmap().Is4()) {
    co_return NewError("easytier: overlay dial supports IPv4 only");
  }
  co_return Ok();
}

awaitable<Result<constant::PacketConnPtr>> EasyTier::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto started = co_await ensureStarted(ctx); !started) co_return started.error();
  if (auto resolved = co_await ResolveUDP(ctx, metadata); !resolved) co_return resolved.error();
  auto instance = currentInstance();
  if (!instance) co_return instance.error();
  auto pc = co_await (*instance)->ListenPacket("udp4", ":0");
  if (!pc) co_return pc.error();
  if (!*pc) co_return NewError("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// Can be called again: unregister_ and the two pointers are emptied the first time. closed_ is set
// before the notify so that woken callers find it.
Result<void> EasyTier::Close() {
  cancel_();
  if (unregister_) {
    unregister_();
    unregister_ = nullptr;
  }
  closed_ = true;
  ready_.NotifyAll();
  // The engine's Close does not wait: the node closes on the loop, within 5 s.
  auto instance = std::move(instance_);
  auto host = std::move(host_);
  instance_.reset();
  host_.reset();
  if (instance || host) {
    // The pointers go in as parameters, not captures: parameters are kept in the coroutine's
    // frame, while captures would die with this temporary lambda at the first suspension.
    Spawn([](easytier::InstancePtr instance, easytier::HostPtr host) -> awaitable<void> {
      auto [ctx, cancel] = WithTimeout(Context(), 5s);
      if (instance) (void)co_await instance->Close(ctx);
      if (host) (void)co_await host->Close(ctx);
      cancel();
    }(std::move(instance), std::move(host)));
  }
  return Ok();
}

// Answers from the node list alone and forwards nothing; just the first question counts. An
// unknown name for A or PTR gives a name error, while other types, such as AAAA, give success
// without records, so a client does not take the name itself as missing.
awaitable<Result<msg::Msg>> EasyTier::Exchange(Context ctx, msg::Msg m) {
  if (m.question.empty()) co_return NewError("should have one question at least");
  if (auto started = co_await ensureStarted(ctx); !started) co_return started.error();
  const msg::Question q = m.question.front();
  auto nodes = co_await overlayNodes(ctx);
  if (!nodes) co_return nodes.error();
  msg::Msg r;
  r.id = m.id;
  r.response = true;
  r.opcode = m.opcode;
  if (m.opcode == msg::OpcodeQuery) {
    r.recursion_desired = m.recursion_desired;
    r.checking_disabled = m.checking_disabled;
  }
  r.rcode = msg::RcodeSuccess;
  r.question.push_back(q);
  r.authoritative = true;
  r.recursion_available = true;
  if (q.qtype == msg::TypeA) {
    if (auto ip = et::LookupOverlayHost(q.name, zone_, *nodes)) {
      r.answer.push_back(msg::NewA(q.name, 60, *ip));
    } else {
      r.rcode = msg::RcodeNameError;
    }
  } else if (q.qtype == msg::TypePTR) {
    std::optional<std::string> target;
    if (auto ip = et::ParsePTRIPv4(q.name)) target = et::LookupOverlayPTR(*ip, zone_, *nodes);
    if (target) {
      // PTR and CNAME data are both a single domain name, so the record is built as a CNAME and
      // its type changed.
      msg::RR ptr = msg::NewCNAME(q.name, 60, *target);
      ptr.type = msg::TypePTR;
      r.answer.push_back(std::move(ptr));
    } else {
      r.rcode = msg::RcodeNameError;
    }
  }
  co_return r;
}

// Renders the configuration and picks the directory before o is moved into the adapter. A
// configuration that does not render or a refused directory is reported here, while errors of the
// node itself surface at first use.
Result<std::shared_ptr<EasyTier>> NewEasyTier(EasyTierOption o) {
  auto toml = et::RenderTOML(structuredConfig(o));
  if (!toml) return toml.error();
  std::string text = et::ApplyRequiredFlags(*toml);
  auto& home = constant::Path();
  std::string dir = o.StateDir.empty() ? (std::filesystem::path("easytier") / o.Name).string() : o.StateDir;
  dir = home.Resolve(dir);
  // The check takes the resolved path, which is also the one init creates. Without state-dir, a
  // proxy named et1 starts from easytier/et1.
  if (!home.IsSafePath(dir)) return home.ErrNotSafePath(dir);
  const auto& b = o.basic;
  Base base(o.Name, o.NetworkName, AdapterType::EasyTier, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  auto adapter = std::make_shared<EasyTier>(std::move(base), std::move(o), std::move(text), std::move(dir));
  adapter->RegisterDNS();
  return adapter;
}

}  // namespace engine::adapter::outbound
