// The proxy browser: a browser started with the local SOCKS port as its proxy, in a
// profile folder of its own, after a probe has shown that the port speaks SOCKS 5 without
// authentication.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"

namespace zup::desktop {

enum class ProxyBrowserKind { chrome, edge };
enum class ProxyBrowserReadiness { ready, unavailable, authenticationRequired };
enum class ProxyBrowserLaunchResult { launched, needsRestart, unavailable, proxyUnavailable, proxyAuthenticationRequired };

struct ProxyBrowser {
  ProxyBrowserKind kind;
  std::string displayName;  // "Google Chrome", "Microsoft Edge"
  friend bool operator==(const ProxyBrowser&, const ProxyBrowser&) = default;
};

std::string kindName(ProxyBrowserKind kind);
ProxyBrowser proxyBrowserOf(ProxyBrowserKind kind);

inline constexpr std::chrono::milliseconds kProbeTimeout{2000};

// Connects to 127.0.0.1:<port>, offers SOCKS 5 without authentication and reads the first
// two answer bytes: 5,0 ready; 5,2 or 5,255 authenticationRequired; anything else, a close
// before two bytes, a refusal or a time-out unavailable.
QCoro::Task<ProxyBrowserReadiness> probeProxyBrowserSocks(int port, std::chrono::milliseconds timeout = kProbeTimeout,
                                                          common::Clock* clock = nullptr);

// The native side of the "zup/proxy_browser" channel. A PlatformError stands for the
// channel's platform error (and a missing plug-in).
class ProxyBrowserPlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ProxyBrowserPlatform {
 public:
  virtual ~ProxyBrowserPlatform() = default;
  // "discover": the kind's wire name, or none.
  virtual std::optional<std::string> discover() = 0;
  // "launch": "launched", "needsRestart" or another text.
  virtual std::string launch(const std::string& kind, int port) = 0;
  // "quit"
  virtual bool quit(const std::string& kind) = 0;
};

// Finds google-chrome, then microsoft-edge, then Debian's chromium (as kind chrome) on
// the PATH; launches it detached with --proxy-server=socks5://127.0.0.1:<port> and the
// profile folder <home>/proxy_browser/<kind>; quit ends the instance it started.
class LinuxProxyBrowser : public ProxyBrowserPlatform {
 public:
  struct Options {
    std::string home;
    std::vector<std::string> extraArguments;  // for tests: --headless and the like
    std::optional<std::string> searchPath;    // PATH when none
  };
  explicit LinuxProxyBrowser(Options options);

  std::optional<std::string> discover() override;
  std::string launch(const std::string& kind, int port) override;
  bool quit(const std::string& kind) override;

  // The executable discover found for the kind.
  std::optional<std::string> executableFor(const std::string& kind) const;
  std::string profileDir(const std::string& kind) const;

 private:
  Options options_;
};

class ProxyBrowserService {
 public:
  using Probe = std::function<QCoro::Task<ProxyBrowserReadiness>(int port, std::chrono::milliseconds timeout)>;
  explicit ProxyBrowserService(std::shared_ptr<ProxyBrowserPlatform> platform, Probe probe = {});

  std::optional<ProxyBrowser> discover();
  QCoro::Task<ProxyBrowserLaunchResult> launch(ProxyBrowser browser, int port);
  bool quit(const ProxyBrowser& browser);

 private:
  std::shared_ptr<ProxyBrowserPlatform> platform_;
  Probe probe_;
};

}  // namespace zup::desktop
