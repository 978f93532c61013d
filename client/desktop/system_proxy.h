// The operating system's proxy setting: GNOME through gsettings, KDE through kioslaverc
// and the KIO reparse signal. The settings found at the first start are kept in the home
// folder and put back by the stop, or by the next client start after a crash, instead of
// being cleared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QThreadPool>

#include "client/desktop/desktop_entry.h"
#include "client/models/app_state.h"

namespace zup::desktop {

inline constexpr std::string_view kSavedProxyFile = "system_proxy_saved.json";

// The "proxy" plug-in's calls; answers true when the setting was written.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual bool startProxy(int port, const std::vector<std::string>& bypassDomain) = 0;
  virtual bool stopProxy() = 0;
};

enum class ProxyDesktop { none, gnome, kde };

struct LinuxSystemProxyOptions {
  std::string home;  // where the found settings are kept
  XdgDirs dirs = XdgDirs::fromEnvironment();
  // Which settings to write; found from XDG_CURRENT_DESKTOP and gsettings when none.
  std::optional<ProxyDesktop> desktop;
  std::string gsettings = "gsettings";
};

class LinuxSystemProxy : public SystemProxy {
 public:
  explicit LinuxSystemProxy(LinuxSystemProxyOptions options);
  bool startProxy(int port, const std::vector<std::string>& bypassDomain) override;
  bool stopProxy() override;
  // Puts back settings a crashed run left changed; true when there were some.
  bool restoreSaved();
  // Found on first use (it asks gsettings), so a client that never sets the proxy never asks.
  ProxyDesktop desktop();

 private:
  std::string savedPath() const;
  std::optional<std::string> gsettings(const std::vector<std::string>& args) const;
  bool saveCurrent();
  bool writeGnome(int port, const std::vector<std::string>& bypass);
  bool writeKde(int port, const std::vector<std::string>& bypass);

  LinuxSystemProxyOptions options_;
  std::optional<ProxyDesktop> desktop_;
};

// GVariant text of a list of strings: ['a', 'b'] with quotes and backslashes escaped.
std::string gvariantStringList(const std::vector<std::string>& items);

// Keeps the system proxy in line with the proxy state: set while running with the switch
// on, cleared otherwise. Calls run one after another on a worker of their own and are not
// awaited.
class ProxyManager {
 public:
  explicit ProxyManager(std::shared_ptr<SystemProxy> proxy);
  ~ProxyManager();
  void onState(const models::ProxyState& state);
  // The exit sequence's stop; waits for the calls already queued.
  void stopAndWait();
  void waitForIdle();

 private:
  std::shared_ptr<SystemProxy> proxy_;
  std::optional<models::ProxyState> last_;
  QThreadPool worker_;
};

}  // namespace zup::desktop
