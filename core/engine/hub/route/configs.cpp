/*
 * Serves the /configs routes: reading the running settings, patching some of them, applying a
 * whole configuration and updating the geo databases. A PATCH or PUT body is decoded and checked
 * before its handler changes anything, and a decoding fault is answered with 400. PATCH then sets
 * values directly in the modules that own them and re-creates listeners one after another, merging
 * ports, TUN and TUIC with what the listener manager currently holds. PUT builds a complete Config
 * from an inline payload or a file and passes it to the executor. The geo update runs through a
 * function slot that can be replaced.
 */
#include <fstream>

#include "core/engine/common/structure/structure.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/updater/geo.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/hub/route/body.h"
#include "core/engine/hub/route/configs.h"
#include "core/engine/hub/route/routes.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::route {

namespace configs_detail {


// The keys of `tun` that PATCH may change.
constexpr std::string_view kTunKeys[] = {
    "device", "congestion-controller", "stack", "dns-hijack", "route-address-set", "route-exclude-address-set",
    "include-interface", "exclude-interface", "include-uid-range", "exclude-uid-range", "include-package",
    "exclude-package", "include-mac-address", "exclude-mac-address", "auto-route", "auto-detect-interface", "gso",
    "auto-redirect", "strict-route", "endpoint-independent-nat", "recvmsgx", "sendmsgx", "mtu", "gso-max-size",
    "auto-redirect-input-mark", "auto-redirect-output-mark", "iproute2-table-index", "iproute2-rule-index",
    "auto-redirect-iproute2-fallback-rule-index", "file-descriptor", "processors-per-channel", "udp-timeout",
    "icmp-timeout", "inet6-address", "route-address", "route-exclude-address", "inet4-route-address",
    "inet6-route-address", "inet4-route-exclude-address", "inet6-route-exclude-address", "loopback-address",
    "include-uid", "exclude-uid", "include-android-user"};

// The present keys of the patch among `keys`, with `enable` always taken (false when absent).
template <size_t N>
route_cs::Map PatchMap(const route_cs::Map& patch, const std::string_view (&keys)[N]) {
  route_cs::Map out;
  const route_cs::Value* enable = patch.Find("enable");
  // The flag is written even when the patch lacks it: {"stack":"gvisor"} becomes enable false plus
  // the stack, and decoding that over a running TUN switches it off.
  out.Set("enable", enable && !enable->IsNull() ? *enable : route_cs::Value(false));
  for (auto k : keys) {
    const route_cs::Value* v = patch.Find(k);
    // A null counts as absent; copying it would hand the decoder a value for a field that should
    // stay as it is.
    if (v && !v->IsNull()) out.Set(std::string(k), *v);
  }
  return out;
}

const route_cs::DecoderSettings& TunPatchSettings() {
  static const route_cs::DecoderSettings s{"yaml", false, {}, false};
  return s;
}

}  // namespace configs_detail

// Decodes the filtered patch over def, so a field without a key in the patch keeps what def
// brought. def is passed by value, which leaves the caller's record untouched when decoding fails.
Result<route_lc::Tun> pointerOrDefaultTun(const common::structure::Map* schema, route_lc::Tun def) {
  if (!schema) return def;
  route_cs::Map patch = configs_detail::PatchMap(*schema, configs_detail::kTunKeys);
  route_cs::Decoder d(configs_detail::TunPatchSettings());
  // Refers to the options inside def, so the decoder's writes land in the record that is returned.
  route_lc::TunOptions& options = def;
  if (auto r = d.Decode(route_cs::Value(std::move(patch)), &options); !r) return r.error();
  return def;
}

// Reads the members by hand instead of through the decoder. A field with no read here, such as
// ClientAuthType, keeps the value from def whatever the patch says.
Result<route_lc::TuicServer> pointerOrDefaultTuicServer(const common::structure::Map* schema,
                                                        route_lc::TuicServer def) {
  if (!schema) return def;
  ObjectReader r(schema);
  std::optional<bool> enable;
  r.Bool("enable", enable);
  // As with the TUN, a patch without enable turns the server off.
  def.Enable = enable.value_or(false);
  std::optional<std::string> text;
  auto take_text = [&](std::string_view key, std::string& field) {
    // The optional is shared by all the text reads, and Text leaves it alone for an absent key.
    // Without the reset, a patch holding just "listen" would put that address into Certificate and
    // the fields after it too.
    text.reset();
    r.Text(key, text);
    if (text) field = *text;
  };
  take_text("listen", def.Listen);
  take_text("certificate", def.Certificate);
  take_text("private-key", def.PrivateKey);
  take_text("congestion-controller", def.CongestionController);
  take_text("bbr-profile", def.BBRProfile);
  std::optional<std::vector<std::string>> list;
  r.TextList("token", list);
  if (list) def.Token = *list;
  // Cleared for the same reason: otherwise a token list would also become the ALPN list when
  // "alpn" is absent.
  list.reset();
  r.TextList("alpn", list);
  if (list) def.ALPN = *list;
  std::optional<int64_t> n;
  auto take_int = [&](std::string_view key, int& field) {
    n.reset();
    // The bounds make the cast to int exact; a larger number is a fault and is not cut down.
    r.Int(key, n, INT32_MIN, INT32_MAX);
    if (n) field = static_cast<int>(*n);
  };
  take_int("max-idle-time", def.MaxIdleTime);
  take_int("authentication-timeout", def.AuthenticationTimeout);
  take_int("max-udp-relay-packet-size", def.MaxUdpRelayPacketSize);
  take_int("cwnd", def.CWND);
  if (const auto* users = r.Raw("users")) {
    if (!users->IsMap()) return NewError("json: cannot unmarshal users");
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : users->AsMap()) {
      if (!v.IsText()) return NewError("json: cannot unmarshal users");
      m[k] = v.AsText();
    }
    // The given users replace the old map as a whole: {"users":{"a":"b"}} leaves just a, whoever
    // was there before. A missing or null member keeps the old users.
    def.Users = std::move(m);
  }
  // Tested once at the end, because a type fault in any of the reads above merely sets the
  // reader's flag.
  if (!r.ok()) return NewError("json: cannot unmarshal tuicServerSchema");
  return def;
}

Result<ConfigSchema> DecodeConfigSchema(std::string_view body) {
  auto value = FirstJSONValue(body);
  if (!value) return value.error();
  ConfigSchema s;
  // A null body is a valid patch with no field set.
  if (value->IsNull()) return s;
  if (!value->IsMap()) return NewError("json: cannot unmarshal into configSchema");
  const auto& m = value->AsMap();
  ObjectReader r(&m);
  // Bounding the ports to 32 bits here is what lets pointerOrDefault cast them to int without
  // loss; 99999999999 is refused.
  r.Int("port", s.Port, INT32_MIN, INT32_MAX);
  r.Int("socks-port", s.SocksPort, INT32_MIN, INT32_MAX);
  r.Int("redir-port", s.RedirPort, INT32_MIN, INT32_MAX);
  r.Int("tproxy-port", s.TProxyPort, INT32_MIN, INT32_MAX);
  r.Int("mixed-port", s.MixedPort, INT32_MIN, INT32_MAX);
  r.Text("ss-config", s.ShadowSocksConfig);
  r.Text("vmess-config", s.VmessConfig);
  // These two keys are still checked for their type, but their values go nowhere.
  std::optional<std::string> ignored;
  r.Text("tcptun-config", ignored);
  r.Text("udptun-config", ignored);
  r.Bool("allow-lan", s.AllowLan);
  r.PrefixList("skip-auth-prefixes", s.SkipAuthPrefixes);
  r.PrefixList("lan-allowed-ips", s.LanAllowedIPs);
  r.PrefixList("lan-disallowed-ips", s.LanDisAllowedIPs);
  r.Text("bind-address", s.BindAddress);
  r.Bool("ipv6", s.IPv6);
  r.Bool("sniffing", s.Sniffing);
  r.Bool("tcp-concurrent", s.TcpConcurrent);
  r.Text("interface-name", s.InterfaceName);
  // Read as plain text first and converted after the ok() test, since an unknown name is a fault
  // of its own that the reader cannot see.
  std::optional<std::string> mode, level, find;
  r.Text("mode", mode);
  r.Text("log-level", level);
  r.Text("find-process-mode", find);
  if (!r.ok()) return NewError("json: cannot unmarshal configSchema");
  if (mode) {
    tunnel::TunnelMode m;
    // Lower-cased first, so "Global" and "global" select the same mode.
    if (auto e = m.UnmarshalText(AsciiLower(*mode)); !e) return e.error();
    s.Mode = m;
  }
  if (level) {
    auto l = log::UnmarshalText(*level);
    if (!l) return l.error();
    s.LogLevel = *l;
  }
  if (find) {
    component::process::FindProcessMode f;
    if (auto e = f.Set(AsciiLower(*find)); !e) return e.error();
    s.FindProcessMode = f;
  }
  for (const char* key : {"tun", "tuic-server"}) {
    // Raw gives null for a missing or null record, which then stays unset and later counts as no
    // patch.
    const auto* v = r.Raw(key);
    if (!v) continue;
    if (!v->IsMap()) return Errorf("json: cannot unmarshal %s", key);
    // Checked here because PatchMap and the record patches treat a null enable like an absent one,
    // while any other type than a boolean must refuse the body.
    if (const auto* e = v->AsMap().Find("enable"); e && !e->IsNull() && !e->IsBool())
      return Errorf("json: cannot unmarshal %s.enable", key);
    (std::string_view(key) == "tun" ? s.Tun : s.TuicServer) = v->AsMap();
  }
  // The sub-records are decoded against the running settings when applied; a fault in them
  // must still refuse the whole body before anything changes.
  if (s.Tun) {
    if (auto t = pointerOrDefaultTun(&*s.Tun, route_lc::Tun{}); !t) return t.error();
  }
  if (s.TuicServer) {
    if (auto t = pointerOrDefaultTuicServer(&*s.TuicServer, route_lc::TuicServer{}); !t) return t.error();
  }
  return s;
}

namespace configs_detail {

awaitable<void> getConfigs(Request&, ResponseWriter& w) {
  config::General g = co_await executor::GetGeneral();
  RenderJSONText(w, 0, executor::GeneralJSON(g));
}

// Falls back to the current port when the patch names none. A given 0 is a value like any other:
// {"mixed-port":0} yields 0 even if the mixed port is 7890 now.
int pointerOrDefault(const std::optional<int64_t>& p, int def) { return p ? static_cast<int>(*p) : def; }

// The one 400 reply comes from decoding, ahead of the first setter, so a refused body changes
// nothing. What follows is applied step by step in the order written.
awaitable<void> patchConfigs(Request& req, ResponseWriter& w) {
  Result<ConfigSchema> parsed = DecodeConfigSchema(req.body);
  if (!parsed) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  ConfigSchema s = std::move(*parsed);
  // These values are set before the listeners are re-created further down, so they are already in
  // place when that happens.
  if (s.AllowLan) listener::manager::SetAllowLan(*s.AllowLan);
  if (s.SkipAuthPrefixes) listener::inbound::SetSkipAuthPrefixes(*s.SkipAuthPrefixes);
  if (s.LanAllowedIPs) listener::inbound::SetAllowedIPs(*s.LanAllowedIPs);
  if (s.LanDisAllowedIPs) listener::inbound::SetDisAllowedIPs(*s.LanDisAllowedIPs);
  if (s.BindAddress) listener::manager::SetBindAddress(*s.BindAddress);
  if (s.Sniffing) tunnel::SetSniffing(*s.Sniffing);
  if (s.TcpConcurrent) component::dialer::SetTcpConcurrent(*s.TcpConcurrent);
  if (s.InterfaceName) component::dialer::SetGlobalInterfaceName(*s.InterfaceName);

  auto tunnel = tunnel::DefaultTunnel();
  // The current ports are read once, before the first listener is touched, and serve as the
  // fallback for the keys the patch leaves out.
  listener::manager::Ports ports = co_await listener::manager::GetPorts();
  // The five calls run on each accepted PATCH, even when it names no port; they then receive the
  // port already in use.
  co_await listener::manager::ReCreateHTTP(pointerOrDefault(s.Port, ports.Port), tunnel);
  co_await listener::manager::ReCreateSocks(pointerOrDefault(s.SocksPort, ports.SocksPort), tunnel);
  co_await listener::manager::ReCreateRedir(pointerOrDefault(s.RedirPort, ports.RedirPort), tunnel);
  co_await listener::manager::ReCreateTProxy(pointerOrDefault(s.TProxyPort, ports.TProxyPort), tunnel);
  co_await listener::manager::ReCreateMixed(pointerOrDefault(s.MixedPort, ports.MixedPort), tunnel);

  // The patch is merged into the last TUN settings. With no patch these come back unchanged and
  // are still passed to ReCreateTun.
  route_lc::Tun last_tun = co_await listener::manager::LastTunConf();
  const route_cs::Map* tun_patch = s.Tun ? &*s.Tun : nullptr;
  Result<route_lc::Tun> tun = pointerOrDefaultTun(tun_patch, std::move(last_tun));
  if (tun) co_await listener::manager::ReCreateTun(std::move(*tun), tunnel);

  // Unlike the ports, TUN and TUIC, these two have no fallback and are left alone unless the patch
  // names them.
  if (s.ShadowSocksConfig) co_await listener::manager::ReCreateShadowSocks(*s.ShadowSocksConfig, tunnel);
  if (s.VmessConfig) co_await listener::manager::ReCreateVmess(*s.VmessConfig, tunnel);

  route_lc::TuicServer last_tuic = co_await listener::manager::LastTuicConf();
  const route_cs::Map* tuic_patch = s.TuicServer ? &*s.TuicServer : nullptr;
  Result<route_lc::TuicServer> tuic = pointerOrDefaultTuicServer(tuic_patch, std::move(last_tuic));
  if (tuic) co_await listener::manager::ReCreateTuic(std::move(*tuic), tunnel);

  if (s.Mode) tunnel::SetMode(*s.Mode);
  if (s.FindProcessMode) tunnel::SetFindProcessMode(*s.FindProcessMode);
  if (s.LogLevel) log::SetLevel(*s.LogLevel);
  // The API speaks of IPv6 being on, the resolver of it being off, hence the negation.
  if (s.IPv6) component::resolver::SetDisableIPv6(!*s.IPv6);
  NoContent(w);
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); i++) {
    if (i) out += ' ';
    out += paths[i];
  }
  return out + "]";
}

// A file that cannot be opened and one that does not parse both come back as the Result's error,
// so updateConfigs answers them in one place.
awaitable<Result<config::Config>> parseWithPath(std::string path) {
  // Captures its own copy of the path and is passed to RunBlocking, which keeps the file access
  // out of the coroutine's own body.
  auto read = [path]() -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return SysError("open " + path, std::error_code(errno, std::generic_category()));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  Result<std::string> bytes = co_await RunBlocking(read);
  if (!bytes) co_return bytes.error();
  Result<config::Config> cfg = co_await config::Parse(std::move(*bytes));
  co_return cfg;
}

awaitable<void> updateConfigs(Request& req, ResponseWriter& w) {
  Result<ConfigUpdateBody> body = DecodeConfigUpdateBody(req.body);
  if (!body) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  // The comparison is exact: force=true forces, while force=TRUE or force=1 does not.
  const bool force = QueryGet(req.Query(), "force") == "true";
  // A placeholder, as Result needs a value here; each branch that reaches the test of cfg has
  // overwritten it.
  Result<config::Config> cfg = NewError("");
  // A payload wins, and the path beside it is then neither checked nor opened.
  if (!body->Payload.empty()) {
    cfg = co_await config::Parse(body->Payload);
  } else {
    std::string path = body->Path;
    if (path.empty()) {
      // With neither payload nor path, the configured file is loaded again. The two checks below
      // concern a path sent by the client, so this one skips them.
      path = constant::Path().Config();
    } else {
      // Tested ahead of IsSafePath, so a relative path gets a message of its own.
      if (path.front() != '/') {
        RenderError(w, 400, newError("path is not a absolute path"));
        co_return;
      }
      if (!constant::Path().IsSafePath(path)) {
        RenderError(w, 400, newError(constant::Path().ErrNotSafePath(path).Message()));
        co_return;
      }
    }
    cfg = co_await parseWithPath(path);
  }
  if (!cfg) {
    RenderError(w, 400, newError(cfg.error().Message()));
    co_return;
  }
  auto shared = std::make_shared<const config::Config>(std::move(*cfg));
  // Goes directly to the executor and not through hub::ApplyConfig, so the RouteRecreate callback
  // is not run for this request.
  co_await executor::ApplyConfig(shared, force);
  NoContent(w);
}

// Holds the replacement for the geo update; it is empty until SetGeoUpdater fills it.
GeoUpdater& GeoUpdaterSlot() {
  static auto* fn = new GeoUpdater();
  return *fn;
}

awaitable<void> updateGeoDatabases(Request&, ResponseWriter& w) {
  // Works on a copy, so a SetGeoUpdater call during the await cannot destroy the function that is
  // running.
  GeoUpdater fn = GeoUpdaterSlot();
  Result<void> r = Ok();
  if (fn) {
    r = co_await fn();
  } else {
    r = co_await component::updater::UpdateGeoDatabases();
  }
  if (!r) {
    log::Errorln("[GEO] update GEO databases failed: %v", r.error().Message());
    RenderError(w, 500, newError(r.error().Message()));
    co_return;
  }
  NoContent(w);
}

}  // namespace configs_detail

// A null body, like {}, leaves both texts empty, which updateConfigs takes as a request to load
// the configured file again. An empty payload is likewise the same as none.
Result<ConfigUpdateBody> DecodeConfigUpdateBody(std::string_view body) {
  auto value = FirstJSONValue(body);
  if (!value) return value.error();
  ConfigUpdateBody out;
  if (value->IsNull()) return out;
  if (!value->IsMap()) return NewError("json: cannot unmarshal into configUpdateBody");
  ObjectReader r(&value->AsMap());
  std::optional<std::string> path, payload;
  r.Text("path", path);
  r.Text("payload", payload);
  if (!r.ok()) return NewError("json: cannot unmarshal configUpdateBody");
  if (path) out.Path = *path;
  if (payload) out.Payload = *payload;
  return out;
}

// Storing an empty function brings back the built-in component::updater::UpdateGeoDatabases.
void SetGeoUpdater(GeoUpdater fn) { configs_detail::GeoUpdaterSlot() = std::move(fn); }

void configRouter(RouteTable& t) {
  t.Add("GET", "/configs", configs_detail::getConfigs);
  t.Add("PUT", "/configs", configs_detail::updateConfigs);
  t.Add("PATCH", "/configs", configs_detail::patchConfigs);
  // The two geo paths share one handler and behave the same.
  t.Add("POST", "/configs/geo", configs_detail::updateGeoDatabases);
  t.Add("POST", "/upgrade/geo", configs_detail::updateGeoDatabases);
}

}  // namespace engine::hub::route
