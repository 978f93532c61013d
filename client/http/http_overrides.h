// The process-wide HTTP overrides: every HTTP client of the process trusts only the root
// certificates shipped with the application, and each request is sent directly or through
// the local mixed port as `handleFindProxy` decides. The service's own hosts (panel and
// update hosts) and 127.0.0.1 always go directly, so a broken proxy cannot lock the client
// out of its own service.
//
// Qt's process-wide hooks carry this: the default SSL configuration (which new requests
// copy) and the application proxy factory. Qt may ask a proxy factory on a worker thread,
// so the decision reads immutable snapshots of the host sets and the proxy state; the
// sets are changed only on the user-interface thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QList>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QUrl>

class QNetworkAccessManager;
class QObject;

namespace zup::http {

// The trust roots shipped under assets/certs/ of the installation.
inline constexpr const char* kRootAssets[] = {"isrgrootx1.pem", "isrg-root-x2.pem"};

// What the person starting the program may name on its command line (--panel-origin,
// --trusted-root), never a link: a panel origin that replaces the built-in ones (and the
// remote origin list), and one PEM file of roots trusted beside the shipped ones. Set before
// the overrides are made; empty texts leave the build's choices.
struct StartOverrides {
  std::string panelOrigin;
  std::string trustedRoot;
};
void setStartOverrides(StartOverrides overrides);
const StartOverrides& startOverrides();
// Checks an origin given on the command line: "https://host" or "https://host:port", nothing
// else. The error text, or empty when it is one.
std::string checkPanelOrigin(const std::string& origin);

// The panel origins: the command line's, else the built-in ones (a build setting).
std::vector<std::string> builtInPanelOrigins();

// The paths of the shipped roots below the installation directory, and the command line's
// extra root when one was given.
std::vector<std::string> rootAssetPaths(const std::string& installationDir);

class HttpOverrides {
 public:
  // Loads every path as PEM certificates; raises std::runtime_error naming the path when
  // one cannot be read or holds no valid certificate.
  static HttpOverrides create(const std::vector<std::string>& paths);

  const QList<QSslCertificate>& roots() const { return roots_; }

  // Makes these roots the only trusted ones for every request made afterwards (no system
  // roots, none loaded on demand) and installs the proxy decision as Qt's application
  // proxy factory.
  void install() const;

  // A client with the shipped roots and the proxy decision of its own. Qt's application
  // factory is never asked for loopback names, so only clients made here send "localhost"
  // through the proxy as the decision says.
  std::unique_ptr<QNetworkAccessManager> createHttpClient(QObject* parent = nullptr) const;

  // "DIRECT", or "PROXY localhost:<mixed port>" while the proxy runs.
  static std::string handleFindProxy(const QUrl& url);

  static void setAuthHosts(const std::vector<std::string>& urls);
  static void addAuthHost(const std::string& text);
  static void registerUpdateDownloadHosts(const std::string& primary, const std::vector<std::string>& mirrors);
  static void clearUpdateDownloadHosts();
  static std::vector<std::string> updateDownloadHosts();
  static std::vector<std::string> authHosts();
  // The host of a URL; a text without "://" is a host already; empty when unparsable.
  static std::string extractHost(const std::string& text);

  // The proxy state the decision reads: whether the proxy runs (the application state's
  // run time is set) and the engine's mixed port. Kept by the global state.
  static void setProxyState(bool running, int mixedPort);

 private:
  explicit HttpOverrides(QList<QSslCertificate> roots) : roots_(std::move(roots)) {}
  QList<QSslCertificate> roots_;
};

// The proxy decision as a Qt proxy factory.
class OverridesProxyFactory : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
};

// The directive as Qt proxies: DIRECT is no proxy, "PROXY host:port" an HTTP proxy.
QList<QNetworkProxy> proxiesForDirective(const std::string& directive);

}  // namespace zup::http
