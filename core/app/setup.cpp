/*
 * Loads the configuration file and applies it, and patches the running configuration from partial
 * updates. handleSetupConfig decodes its parameters, then setupConfig parses the file under
 * stateLock, stores the result in current(), applies it through the hub, restores the group
 * selections and updates the listeners. handleUpdateConfig edits that same shared Config in place
 * and passes changed settings to the modules that use them, so a setup has to come first. Both end
 * in updateListeners, which reads the shared Config, so values must be stored before it runs.
 * Failures go back as the text of a successful reply, and an empty text means success.
 */
#include "core/app/setup.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/app/dispatch.h"
#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/config/raw.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/dns/server.h"
#include "core/engine/hub/hub.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::app {

namespace setup_detail {

// Null until the first setup. setupConfig replaces the pointer, while readers copy it, so a Config
// in use survives the swap.
std::shared_ptr<config::Config>& current() {
  static auto* c = new std::shared_ptr<config::Config>();
  return *c;
}

// The error number is passed in, so no call in between can disturb it. ENOENT on a.yaml gives
// "stat a.yaml: no such file or directory", with the first letter lowered.
std::string errnoText(const char* op, const std::string& path, int err) {
  std::string e = std::strerror(err);
  if (!e.empty()) e[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(e[0])));
  return Sprintf("%s %s: %s", op, path, e);
}

// The defaults serve for missing or null members, and for the whole request when it cannot be
// decoded.
struct SetupParams {
  std::map<std::string, std::string> selected;
  std::string testURL = kDefaultTestURL;
};

// Decodes over the defaults; the failure's text otherwise.
std::optional<SetupParams> decodeSetup(const std::string& data, std::string* failure) {
  SetupParams p;
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) {
    *failure = data.empty() ? "unexpected end of JSON input" : "invalid character in JSON input";
    return std::nullopt;
  }
  if (j.is_null()) return p;
  if (!j.is_object()) {
    *failure = Sprintf("json: cannot unmarshal %s into Go value of type main.SetupParams", j.type_name());
    return std::nullopt;
  }
  if (auto it = j.find("selected-map"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      *failure = "json: cannot unmarshal selected-map: want an object of texts";
      return std::nullopt;
    }
    for (auto& [group, proxy] : it->items()) {
      if (!proxy.is_string()) {
        *failure = "json: cannot unmarshal selected-map: want an object of texts";
        return std::nullopt;
      }
      p.selected[group] = proxy.get<std::string>();
    }
  }
  if (auto it = j.find("test-url"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      *failure = "json: cannot unmarshal test-url: want a text";
      return std::nullopt;
    }
    p.testURL = it->get<std::string>();
  }
  return p;
}

// readConfig blocks on file I/O, so it goes through RunBlocking and is not called straight from
// this coroutine. The lambda holds its own copy of the path.
awaitable<Result<config::Config>> parseWithPath(std::string path) {
  auto read = [path] { return readConfig(path); };
  Result<std::string> bytes = co_await RunBlocking(read);
  if (!bytes) co_return bytes.error();
  Result<config::Config> cfg = co_await config::Parse(std::move(*bytes));
  co_return cfg;
}

// Caller holds stateLock.
awaitable<std::optional<Error>> setupConfig(SetupParams params) {
  setTestURL(params.testURL);
  std::optional<Error> failure;
  Result<config::Config> parsed = co_await parseWithPath(constant::Path().Config());
  // A file that fails to parse does not leave the engine without a configuration: the built-in one
  // is applied, and the first error is still returned for the reply.
  if (!parsed) {
    failure = parsed.error();
    Result<config::Config> defaults = co_await config::ParseRawConfig(config::DefaultRawConfig());
    if (!defaults) {
      log::Errorln("parse the built-in configuration: %s", defaults.error().Message());
      co_return failure;
    }
    parsed = std::move(defaults);
  }
  // Stored before the listeners are updated, because updateListeners reads current() and takes no
  // argument.
  current() = std::make_shared<config::Config>(std::move(*parsed));
  co_await hub::ApplyConfig(current());
  // The selection names groups among the live proxies, so it has to wait until ApplyConfig has
  // brought in the new ones.
  patchSelectGroup(params.selected);
  co_await updateListeners();
  // Asks glibc to hand freed heap pages back to the system after the parse and the swap.
  malloc_trim(0);
  co_return failure;
}

// Checked before get, which throws on a wrong type and would quietly turn 7890.5 into 7890.
template <class T>
bool typed(const nlohmann::json& v);
template <>
bool typed<bool>(const nlohmann::json& v) {
  return v.is_boolean();
}
template <>
bool typed<std::string>(const nlohmann::json& v) {
  return v.is_string();
}
template <>
bool typed<int64_t>(const nlohmann::json& v) {
  return v.is_number_integer();
}

// Reads a member when present; false (and the failure) when it has another type.
template <class T>
bool member(const nlohmann::json& j, const char* key, std::optional<T>* out, std::string* failure) {
  // Missing and null both leave the optional empty, which the handler reads as keeping the present
  // value.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!typed<T>(*it)) {
    *failure = Sprintf("json: cannot unmarshal %s into Go struct field UpdateParams.%s", it->type_name(), key);
    return false;
  }
  *out = it->get<T>();
  return true;
}

// stack stays a text: decodeUpdate checks that it parses, and handleUpdateConfig parses it again
// when applying it.
struct TunPatch {
  std::optional<bool> enable, autoRoute;
  std::optional<std::string> device, stack;
  std::optional<std::vector<std::string>> dnsHijack;
  std::optional<std::vector<config::PrefixText>> routeAddress;
};

struct UpdateParams {
  std::optional<TunPatch> tun;
  std::optional<bool> allowLan, ipv6, sniffing, tcpConcurrent, unifiedDelay;
  std::optional<int64_t> mixedPort;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<component::process::FindProcessMode> findProcess;
  std::optional<log::LogLevel> logLevel;
  std::optional<std::string> externalController, interfaceName;
};

// An empty array gives a present but empty list, which clears the configured one; a missing key
// leaves it alone. One element of another type refuses the whole list.
bool textList(const nlohmann::json& j, const char* key, std::optional<std::vector<std::string>>* out,
              std::string* failure) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) {
    *failure = Sprintf("json: cannot unmarshal %s into Go struct field tunSchema.%s", it->type_name(), key);
    return false;
  }
  std::vector<std::string> list;
  for (const auto& e : *it) {
    if (!e.is_string()) {
      *failure = Sprintf("json: cannot unmarshal %s into Go struct field tunSchema.%s", e.type_name(), key);
      return false;
    }
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return true;
}

// Checks the whole request before anything is applied, so one bad member refuses it all and the
// running configuration keeps its values. The checks stop at the first failure, whose text is the
// one reported.
std::optional<UpdateParams> decodeUpdate(const std::string& data, std::string* failure) {
  UpdateParams p;
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) {
    *failure = data.empty() ? "unexpected end of JSON input" : "invalid character in JSON input";
    return std::nullopt;
  }
  if (j.is_null()) return p;
  if (!j.is_object()) {
    *failure = Sprintf("json: cannot unmarshal %s into Go value of type main.UpdateParams", j.type_name());
    return std::nullopt;
  }
  std::optional<std::string> mode, findProcess, logLevel;
  if (!member(j, "allow-lan", &p.allowLan, failure) || !member(j, "mixed-port", &p.mixedPort, failure) ||
      !member(j, "find-process-mode", &findProcess, failure) || !member(j, "mode", &mode, failure) ||
      !member(j, "log-level", &logLevel, failure) || !member(j, "ipv6", &p.ipv6, failure) ||
      !member(j, "sniffing", &p.sniffing, failure) || !member(j, "tcp-concurrent", &p.tcpConcurrent, failure) ||
      !member(j, "external-controller", &p.externalController, failure) ||
      !member(j, "interface-name", &p.interfaceName, failure) ||
      !member(j, "unified-delay", &p.unifiedDelay, failure)) {
    return std::nullopt;
  }
  // The three texts turn into their typed values from here on, so an unknown name is refused
  // before the handler takes the lock.
  if (mode) {
    tunnel::TunnelMode m;
    if (auto r = m.UnmarshalText(*mode); !r) {
      *failure = r.error().Message();
      return std::nullopt;
    }
    p.mode = m;
  }
  if (findProcess) {
    component::process::FindProcessMode f;
    if (auto r = f.Set(*findProcess); !r) {
      *failure = r.error().Message();
      return std::nullopt;
    }
    p.findProcess = f;
  }
  if (logLevel) {
    auto l = log::UnmarshalText(*logLevel);
    if (!l) {
      *failure = l.error().Message();
      return std::nullopt;
    }
    p.logLevel = *l;
  }
  if (auto it = j.find("tun"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      *failure = Sprintf("json: cannot unmarshal %s into Go struct field UpdateParams.tun", it->type_name());
      return std::nullopt;
    }
    TunPatch t;
    std::optional<std::vector<std::string>> routes;
    if (!member(*it, "enable", &t.enable, failure) || !member(*it, "device", &t.device, failure) ||
        !member(*it, "stack", &t.stack, failure) || !member(*it, "auto-route", &t.autoRoute, failure) ||
        !textList(*it, "dns-hijack", &t.dnsHijack, failure) || !textList(*it, "route-address", &routes, failure)) {
      return std::nullopt;
    }
    if (t.stack) {
      if (auto s = constant::ParseTUNStack(*t.stack); !s) {
        *failure = s.error().Message();
        return std::nullopt;
      }
    }
    if (routes) {
      std::vector<config::PrefixText> prefixes;
      for (const auto& text : *routes) {
        config::PrefixText pt;
        if (auto r = pt.UnmarshalText(text); !r) {
          *failure = r.error().Message();
          return std::nullopt;
        }
        prefixes.push_back(pt);
      }
      t.routeAddress = std::move(prefixes);
    }
    p.tun = std::move(t);
  }
  return p;
}

std::vector<Prefix> prefixes(const std::optional<std::vector<config::PrefixText>>& list) {
  std::vector<Prefix> out;
  if (list) {
    for (const auto& p : *list) out.push_back(p.value);
  }
  return out;
}

}  // namespace setup_detail

// Hands out the live object, not a copy: handleUpdateConfig edits it in place, so a holder sees
// those changes. It is null before the first setup.
std::shared_ptr<config::Config> currentConfig() { return setup_detail::current(); }

Result<std::string> readConfig(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewError(setup_detail::errnoText("stat", path, errno));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return NewError(setup_detail::errnoText("open", path, errno));
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  // fread returns 0 at the end of the file as well as on failure, so ferror tells them apart. It
  // has to be asked before fclose, after which f is invalid.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return NewError(setup_detail::errnoText("read", path, EIO));
  if (bytes.empty()) return Errorf("configuration file %s is empty", path);
  return bytes;
}

void patchSelectGroup(const std::map<std::string, std::string>& selected) {
  if (selected.empty()) return;
  for (const auto& [name, proxy] : proxiesWithProviders()) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    auto selectable = std::dynamic_pointer_cast<adapter::outboundgroup::SelectAble>(proxy->Adapter());
    if (selectable) selectable->ForceSet(it->second);
  }
}

awaitable<void> updateListeners() {
  auto cfg = setup_detail::current();
  // Does nothing while the listeners are stopped; the settings wait in the Config until a later
  // call finds them running. The local pointer keeps that Config alive across the awaits below,
  // whatever current() holds by then.
  if (!listenersRunning().load() || !cfg) co_return;
  auto tunnel = tunnel::DefaultTunnel();
  co_await listener::manager::PatchInboundListeners(cfg->Listeners, tunnel, true);
  const auto& g = cfg->General;
  // Access rules and bind address come before the ReCreate calls, so that a listener built there
  // meets the new values.
  listener::manager::SetAllowLan(g.AllowLan);
  if (auto server = dns::CurrentServer()) server->SetAllowLan(g.AllowLan);
  listener::inbound::SetSkipAuthPrefixes(setup_detail::prefixes(g.SkipAuthPrefixes));
  listener::inbound::SetAllowedIPs(setup_detail::prefixes(g.LanAllowedIPs));
  listener::inbound::SetDisAllowedIPs(setup_detail::prefixes(g.LanDisAllowedIPs));
  listener::manager::SetBindAddress(g.BindAddress);
  co_await listener::manager::ReCreateHTTP(g.Port, tunnel);
  co_await listener::manager::ReCreateSocks(g.SocksPort, tunnel);
  co_await listener::manager::ReCreateRedir(g.RedirPort, tunnel);
  co_await listener::manager::ReCreateTProxy(g.TProxyPort, tunnel);
  co_await listener::manager::ReCreateMixed(g.MixedPort, tunnel);
  co_await listener::manager::ReCreateShadowSocks(g.ShadowSocksConfig, tunnel);
  co_await listener::manager::ReCreateVmess(g.VmessConfig, tunnel);
  co_await listener::manager::ReCreateTuic(g.TuicServer, tunnel);
  co_await listener::manager::ReCreateTun(g.Tun, tunnel);
}

awaitable<void> handleSetupConfig(std::string data, ActionResult r) {
  using namespace setup_detail;
  std::string decodeFailure;
  auto params = decodeSetup(data, &decodeFailure);
  // A request that does not decode is logged and setup carries on with default parameters, so the
  // file is still loaded.
  if (!params) log::Errorln("unmarshalRawConfig error %v", decodeFailure);
  auto lock = co_await stateLock().Lock();
  SetupParams used;
  if (params) used = std::move(*params);
  std::optional<Error> failure = co_await setupConfig(std::move(used));
  lock.Unlock();
  // When both the request and the file fail, the reply carries the request's failure.
  if (!params) {
    r.successText(decodeFailure);
  } else {
    r.successText(failure ? failure->Message() : std::string());
  }
}

awaitable<void> handleUpdateConfig(std::string data, ActionResult r) {
  using namespace setup_detail;
  std::string failure;
  auto p = decodeUpdate(data, &failure);
  if (!p) {
    r.successText(failure);
    co_return;
  }
  auto lock = co_await stateLock().Lock();
  auto cfg = current();
  if (!cfg) {
    r.successText("no configuration has been applied yet");
    co_return;
  }
  auto& g = cfg->General;
  // The port and the LAN flag have no setter call here: updateListeners reads both from the
  // Config. The settings from sniffing to ipv6 are not covered by it, so they are stored and also
  // pushed to their modules.
  if (p->mixedPort) g.MixedPort = static_cast<int>(*p->mixedPort);
  if (p->allowLan) g.AllowLan = *p->allowLan;
  if (p->sniffing) {
    g.Sniffing = *p->sniffing;
    tunnel::SetSniffing(*p->sniffing);
  }
  if (p->findProcess) {
    g.FindProcessMode = *p->findProcess;
    tunnel::SetFindProcessMode(*p->findProcess);
  }
  if (p->tcpConcurrent) {
    g.TCPConcurrent = *p->tcpConcurrent;
    component::dialer::SetTcpConcurrent(*p->tcpConcurrent);
  }
  if (p->interfaceName) {
    g.Interface = *p->interfaceName;
    component::dialer::SetGlobalInterfaceName(*p->interfaceName);
  }
  if (p->unifiedDelay) {
    g.UnifiedDelay = *p->unifiedDelay;
    adapter::SetUnifiedDelay(*p->unifiedDelay);
  }
  if (p->mode) {
    g.Mode = *p->mode;
    tunnel::SetMode(*p->mode);
  }
  if (p->logLevel) {
    g.LogLevel = *p->logLevel;
    log::SetLevel(*p->logLevel);
  }
  if (p->ipv6) {
    g.IPv6 = *p->ipv6;
    // The resolver's switch is the opposite of the setting: ipv6 true passes false.
    component::resolver::SetDisableIPv6(!*p->ipv6);
  }
  if (p->externalController) {
    // applyRoute takes the whole Config, so the new address has to be in it first.
    cfg->Controller.ExternalController = *p->externalController;
    hub::applyRoute(*cfg);
  }
  // The running tun is not changed here; ReCreateTun in updateListeners is given the stored
  // values.
  if (p->tun) {
    // Members the object leaves out keep their configured values.
    auto& t = g.Tun;
    if (p->tun->enable) t.Enable = *p->tun->enable;
    if (p->tun->device) t.Device = *p->tun->device;
    // Dereferenced without a check because decodeUpdate has already refused a text that does not
    // parse.
    if (p->tun->stack) t.Stack = *constant::ParseTUNStack(*p->tun->stack);
    if (p->tun->dnsHijack) t.DNSHijack = *p->tun->dnsHijack;
    if (p->tun->autoRoute) t.AutoRoute = *p->tun->autoRoute;
    if (p->tun->routeAddress) t.RouteAddress = *p->tun->routeAddress;
  }
  co_await updateListeners();
  r.successText("");
}

}  // namespace engine::app
