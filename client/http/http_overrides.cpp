#include "client/http/http_overrides.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslConfiguration>

#include "client/common/app_path.h"
#include "client/common/common_print.h"
#include "http_build_settings.h"

namespace zup::http {

namespace {

// What the decision reads, replaced whole on every change.
struct Snapshot {
  std::vector<std::string> authHosts;
  bool running = false;
  int mixedPort = 0;
};

// The host sets as the Part keeps them (insertion-ordered, without repeats); touched on the
// user-interface thread, published to readers as snapshots.
struct HostSets {
  std::vector<std::string> authHosts;
  std::vector<std::string> updateDownloadHosts;
  std::vector<std::string> updateAddedAuthHosts;
  bool running = false;
  int mixedPort = 0;
};

std::mutex& Lock() {
  static std::mutex m;
  return m;
}
HostSets& Sets() {
  static HostSets sets;
  return sets;
}
std::shared_ptr<const Snapshot>& Current() {
  static std::shared_ptr<const Snapshot> current = std::make_shared<Snapshot>();
  return current;
}

// Call with the lock held.
void Publish() {
  const HostSets& s = Sets();
  Current() = std::make_shared<Snapshot>(Snapshot{s.authHosts, s.running, s.mixedPort});
}

std::shared_ptr<const Snapshot> Read() {
  std::lock_guard lock(Lock());
  return Current();
}

bool Contains(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}
// True when the value was not there.
bool Add(std::vector<std::string>& set, const std::string& v) {
  if (Contains(set, v)) return false;
  set.push_back(v);
  return true;
}

}  // namespace

StartOverrides& ProcessStartOverrides() {
  static StartOverrides overrides;
  return overrides;
}

void setStartOverrides(StartOverrides overrides) { ProcessStartOverrides() = std::move(overrides); }
const StartOverrides& startOverrides() { return ProcessStartOverrides(); }

std::string checkPanelOrigin(const std::string& origin) {
  const QUrl url(QString::fromStdString(origin), QUrl::StrictMode);
  // Panel requests carry the account's tokens: https only, and nothing but scheme, host and port.
  if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) return "the panel origin must be an https URL";
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() || !(url.path().isEmpty())) {
    return "the panel origin must be scheme, host and port only";
  }
  if (url.toString(QUrl::FullyEncoded).toStdString() != origin) return "the panel origin must be written in its plain form";
  return "";
}

std::vector<std::string> builtInPanelOrigins() {
  if (!startOverrides().panelOrigin.empty()) return {startOverrides().panelOrigin};
  std::vector<std::string> out;
  const std::string all = ZUP_PANEL_ORIGINS;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> rootAssetPaths(const std::string& installationDir) {
  std::vector<std::string> out;
  const std::string certs = common::joinPath(common::joinPath(installationDir, "assets"), "certs");
  for (const char* name : kRootAssets) out.push_back(common::joinPath(certs, name));
  if (!startOverrides().trustedRoot.empty()) out.push_back(startOverrides().trustedRoot);
  return out;
}

HttpOverrides HttpOverrides::create(const std::vector<std::string>& paths) {
  QList<QSslCertificate> roots;
  for (const std::string& path : paths) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the trust root " + path);
    QList<QSslCertificate> certs = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certs.isEmpty() || std::any_of(certs.begin(), certs.end(), [](const QSslCertificate& c) { return c.isNull(); })) {
      throw std::runtime_error("no valid certificate in the trust root " + path);
    }
    roots.append(certs);
  }
  return HttpOverrides(std::move(roots));
}

void HttpOverrides::install() const {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // Setting the list also turns off Qt's loading of system roots on demand.
  config.setCaCertificates(roots_);
  QSslConfiguration::setDefaultConfiguration(config);
  QNetworkProxyFactory::setApplicationProxyFactory(new OverridesProxyFactory());
}

std::unique_ptr<QNetworkAccessManager> HttpOverrides::createHttpClient(QObject* parent) const {
  auto client = std::make_unique<QNetworkAccessManager>(parent);
  client->setProxyFactory(new OverridesProxyFactory());
  return client;
}

std::string HttpOverrides::handleFindProxy(const QUrl& url) {
  const std::string host = url.host().toStdString();
  if (host == "127.0.0.1") return "DIRECT";
  auto snapshot = Read();
  if (Contains(snapshot->authHosts, host)) return "DIRECT";
  // Subscription tokens ride in queries, passwords in user info: neither reaches the log.
  const QString shown = url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
  common::commonPrint().log("find " + shown.toStdString() + " proxy:" + (snapshot->running ? "true" : "false"));
  if (!snapshot->running) return "DIRECT";
  return "PROXY localhost:" + std::to_string(snapshot->mixedPort);
}

std::string HttpOverrides::extractHost(const std::string& text) {
  if (text.empty()) return "";
  if (text.find("://") == std::string::npos) return text;
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return "";
  return url.host().toStdString();
}

void HttpOverrides::setAuthHosts(const std::vector<std::string>& urls) {
  std::lock_guard lock(Lock());
  HostSets& s = Sets();
  s.authHosts.clear();
  for (const std::string& u : urls) {
    std::string host = extractHost(u);
    if (!host.empty()) Add(s.authHosts, host);
  }
  Publish();
}

void HttpOverrides::addAuthHost(const std::string& text) {
  if (text.empty()) return;
  std::string host = extractHost(text);
  if (host.empty()) return;
  std::lock_guard lock(Lock());
  Add(Sets().authHosts, host);
  Publish();
}

void HttpOverrides::registerUpdateDownloadHosts(const std::string& primary, const std::vector<std::string>& mirrors) {
  std::vector<std::string> all{primary};
  all.insert(all.end(), mirrors.begin(), mirrors.end());
  std::lock_guard lock(Lock());
  HostSets& s = Sets();
  for (const std::string& text : all) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid()) continue;
    const QString scheme = url.scheme();
    const std::string host = url.host().toStdString();
    if ((scheme != "https" && scheme != "http") || host.empty()) continue;
    if (Add(s.authHosts, host)) Add(s.updateAddedAuthHosts, host);
    Add(s.updateDownloadHosts, host);
  }
  Publish();
}

void HttpOverrides::clearUpdateDownloadHosts() {
  std::lock_guard lock(Lock());
  HostSets& s = Sets();
  for (const std::string& host : s.updateAddedAuthHosts) std::erase(s.authHosts, host);
  s.updateAddedAuthHosts.clear();
  s.updateDownloadHosts.clear();
  Publish();
}

std::vector<std::string> HttpOverrides::updateDownloadHosts() {
  std::lock_guard lock(Lock());
  return Sets().updateDownloadHosts;
}

std::vector<std::string> HttpOverrides::authHosts() { return Read()->authHosts; }

void HttpOverrides::setProxyState(bool running, int mixedPort) {
  std::lock_guard lock(Lock());
  Sets().running = running;
  Sets().mixedPort = mixedPort;
  Publish();
}

QList<QNetworkProxy> proxiesForDirective(const std::string& directive) {
  constexpr std::string_view kProxy = "PROXY ";
  if (directive.rfind(kProxy, 0) == 0) {
    const std::string target = directive.substr(kProxy.size());
    const std::size_t colon = target.rfind(':');
    if (colon != std::string::npos) {
      bool ok = false;
      const int port = QString::fromStdString(target.substr(colon + 1)).toInt(&ok);
      if (ok && port > 0 && port < 65536) {
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(target.substr(0, colon)),
                              static_cast<quint16>(port))};
      }
    }
  }
  return {QNetworkProxy(QNetworkProxy::NoProxy)};
}

QList<QNetworkProxy> OverridesProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
  return proxiesForDirective(HttpOverrides::handleFindProxy(query.url()));
}

}  // namespace zup::http
