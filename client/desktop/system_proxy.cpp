#include "client/desktop/system_proxy.h"

#include <cstdlib>
#include <filesystem>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>
#include <nlohmann/json.hpp>

#include "client/common/common_print.h"
#include "client/desktop/key_file.h"
#include "client/storage/atomic_file.h"

namespace zup::desktop {

namespace {

constexpr const char* kGnomeProxySchema = "org.gnome.system.proxy";
constexpr const char* kKdeProxyGroup = "Proxy Settings";
// The GNOME keys the start writes, and so the ones kept for the stop.
const std::vector<std::pair<std::string, std::string>>& gnomeProxyKeys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy", "ignore-hosts"},
      {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
      {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
      {"org.gnome.system.proxy.socks", "host"}, {"org.gnome.system.proxy.socks", "port"},
  };
  return keys;
}
constexpr const char* kKdeProxyKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor"};

std::string readSystemProxyFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  return storage::readWholeFile(path);
}

void tellKioToReparse() {
  QDBusMessage signal =
      QDBusMessage::createSignal("/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration");
  signal << QString();
  QDBusConnection::sessionBus().send(signal);
}

}  // namespace

std::string gvariantStringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out + "]";
}

LinuxSystemProxy::LinuxSystemProxy(LinuxSystemProxyOptions options)
    : options_(std::move(options)), desktop_(options_.desktop) {}

ProxyDesktop LinuxSystemProxy::desktop() {
  if (desktop_) return *desktop_;
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  if (current != nullptr && std::string_view(current).find("KDE") != std::string_view::npos) {
    desktop_ = ProxyDesktop::kde;
  } else if (gsettings({"list-keys", kGnomeProxySchema})) {
    desktop_ = ProxyDesktop::gnome;
  } else {
    desktop_ = ProxyDesktop::none;
  }
  return *desktop_;
}

std::string LinuxSystemProxy::savedPath() const { return options_.home + "/" + std::string(kSavedProxyFile); }

std::optional<std::string> LinuxSystemProxy::gsettings(const std::vector<std::string>& args) const {
  QProcess process;
  QStringList list;
  for (const std::string& a : args) list << QString::fromStdString(a);
  process.start(QString::fromStdString(options_.gsettings), list);
  if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    return std::nullopt;
  }
  return process.readAllStandardOutput().trimmed().toStdString();
}

bool LinuxSystemProxy::saveCurrent() {
  if (!readSystemProxyFile(savedPath()).empty()) return true;  // the first start's settings stay kept
  nlohmann::json saved{{"desktop", desktop() == ProxyDesktop::kde ? "kde" : "gnome"}};
  nlohmann::json values = nlohmann::json::array();
  if (desktop() == ProxyDesktop::gnome) {
    for (const auto& [schema, key] : gnomeProxyKeys()) {
      auto value = gsettings({"get", schema, key});
      if (!value) return false;
      values.push_back({schema, key, *value});
    }
  } else {
    const KeyFile file = KeyFile::parse(readSystemProxyFile(options_.dirs.configHome + "/kioslaverc"));
    for (const char* key : kKdeProxyKeys) {
      auto value = file.value(kKdeProxyGroup, key);
      values.push_back({key, value ? nlohmann::json(*value) : nlohmann::json()});
    }
  }
  saved["values"] = std::move(values);
  storage::writeFileAtomically(savedPath(), saved.dump());
  return true;
}

bool LinuxSystemProxy::writeGnome(int port, const std::vector<std::string>& bypass) {
  const std::string p = std::to_string(port);
  const std::vector<std::vector<std::string>> calls = {
      {"set", "org.gnome.system.proxy.http", "host", "127.0.0.1"},
      {"set", "org.gnome.system.proxy.http", "port", p},
      {"set", "org.gnome.system.proxy.https", "host", "127.0.0.1"},
      {"set", "org.gnome.system.proxy.https", "port", p},
      {"set", "org.gnome.system.proxy.socks", "host", "127.0.0.1"},
      {"set", "org.gnome.system.proxy.socks", "port", p},
      {"set", kGnomeProxySchema, "ignore-hosts", gvariantStringList(bypass)},
      {"set", kGnomeProxySchema, "mode", "manual"},
  };
  for (const auto& call : calls) {
    if (!gsettings(call)) return false;
  }
  return true;
}

bool LinuxSystemProxy::writeKde(int port, const std::vector<std::string>& bypass) {
  const std::string path = options_.dirs.configHome + "/kioslaverc";
  KeyFile file = KeyFile::parse(readSystemProxyFile(path));
  const std::string p = std::to_string(port);
  std::string noProxy;
  for (const std::string& b : bypass) noProxy += (noProxy.empty() ? "" : ",") + b;
  file.set(kKdeProxyGroup, "ProxyType", "1");
  file.set(kKdeProxyGroup, "httpProxy", "http://127.0.0.1 " + p);
  file.set(kKdeProxyGroup, "httpsProxy", "http://127.0.0.1 " + p);
  file.set(kKdeProxyGroup, "socksProxy", "socks://127.0.0.1 " + p);
  file.set(kKdeProxyGroup, "NoProxyFor", escapeKeyFileString(noProxy));
  storage::writeFileAtomically(path, file.text(), storage::AtomicWriteOptions{.mode = 0600, .beforeRename = {}});
  tellKioToReparse();
  return true;
}

bool LinuxSystemProxy::startProxy(int port, const std::vector<std::string>& bypassDomain) {
  if (desktop() == ProxyDesktop::none) return false;
  try {
    if (!saveCurrent()) return false;
    return desktop() == ProxyDesktop::gnome ? writeGnome(port, bypassDomain) : writeKde(port, bypassDomain);
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("system proxy not set: ") + e.what(), enums::LogLevel::warning);
    return false;
  }
}

bool LinuxSystemProxy::stopProxy() { return restoreSaved(); }

bool LinuxSystemProxy::restoreSaved() {
  try {
    const std::string text = readSystemProxyFile(savedPath());
    if (text.empty()) return false;
    const nlohmann::json saved = nlohmann::json::parse(text, nullptr, false);
    if (saved.is_discarded() || !saved.contains("values") || !saved["values"].is_array()) {
      std::filesystem::remove(savedPath());
      return false;
    }
    bool ok = true;
    if (saved.value("desktop", "") == "gnome") {
      for (const auto& v : saved["values"]) {
        if (!v.is_array() || v.size() != 3 || !v[0].is_string() || !v[1].is_string() || !v[2].is_string()) continue;
        // Only the keys the start writes are written back.
        const std::pair<std::string, std::string> key{v[0].get<std::string>(), v[1].get<std::string>()};
        if (std::find(gnomeProxyKeys().begin(), gnomeProxyKeys().end(), key) == gnomeProxyKeys().end()) continue;
        ok = gsettings({"set", key.first, key.second, v[2].get<std::string>()}).has_value() && ok;
      }
    } else {
      const std::string path = options_.dirs.configHome + "/kioslaverc";
      KeyFile file = KeyFile::parse(readSystemProxyFile(path));
      for (const auto& v : saved["values"]) {
        if (!v.is_array() || v.size() != 2 || !v[0].is_string()) continue;
        const std::string key = v[0].get<std::string>();
        if (std::find(std::begin(kKdeProxyKeys), std::end(kKdeProxyKeys), key) == std::end(kKdeProxyKeys)) continue;
        if (v[1].is_string()) {
          file.set(kKdeProxyGroup, key, v[1].get<std::string>());
        } else {
          file.remove(kKdeProxyGroup, key);
        }
      }
      storage::writeFileAtomically(path, file.text(), storage::AtomicWriteOptions{.mode = 0600, .beforeRename = {}});
      tellKioToReparse();
    }
    if (ok) std::filesystem::remove(savedPath());
    return ok;
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("system proxy not restored: ") + e.what(), enums::LogLevel::warning);
    return false;
  }
}

ProxyManager::ProxyManager(std::shared_ptr<SystemProxy> proxy) : proxy_(std::move(proxy)) {
  worker_.setMaxThreadCount(1);
}

ProxyManager::~ProxyManager() { worker_.waitForDone(); }

void ProxyManager::onState(const models::ProxyState& state) {
  if (last_ && *last_ == state) return;
  last_ = state;
  auto proxy = proxy_;
  if (state.isStart() && state.systemProxy()) {
    const int port = static_cast<int>(state.port());
    std::vector<std::string> bypass(state.bassDomain().begin(), state.bassDomain().end());
    (void)QtConcurrent::run(&worker_, [proxy, port, bypass] { proxy->startProxy(port, bypass); });
  } else {
    (void)QtConcurrent::run(&worker_, [proxy] { proxy->stopProxy(); });
  }
}

void ProxyManager::stopAndWait() {
  auto proxy = proxy_;
  (void)QtConcurrent::run(&worker_, [proxy] { proxy->stopProxy(); });
  worker_.waitForDone();
}

void ProxyManager::waitForIdle() { worker_.waitForDone(); }

}  // namespace zup::desktop
