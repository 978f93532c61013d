// The desktop layer of the `zup` program: one object that owns the single-instance lock,
// the link socket, the URL schemes, the window rules, the tray, the hot keys, launch at
// login, the system proxy, the proxy browser and the connectivity events, and serves the
// application controller's desktop seam. The controller's operations reach it as actions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "client/controller/app_controller.h"
#include "client/desktop/connectivity.h"
#include "client/desktop/deep_links.h"
#include "client/desktop/desktop_entry.h"
#include "client/desktop/hotkeys.h"
#include "client/desktop/proxy_browser.h"
#include "client/desktop/single_instance.h"
#include "client/desktop/system_proxy.h"
#include "client/desktop/tray.h"
#include "client/desktop/window.h"

class QWindow;

namespace zup::desktop {

// What the desktop asks of the controller.
struct DesktopActions {
  std::function<void()> updateStart;
  std::function<void(enums::Mode)> changeMode;
  std::function<void()> updateMode;  // the next outbound mode
  std::function<void()> updateTun;
  std::function<void()> updateSystemProxy;
  std::function<void()> updateAutoLaunch;
  std::function<QCoro::Task<void>()> handleExit;
  std::function<QCoro::Task<void>()> handleBackOrExit;
  std::function<void()> savePreferencesDebounce;
  std::function<models::WindowProps()> windowProps;
  std::function<void(models::WindowProps)> storeWindowProps;
  std::function<void()> renderPause;
  std::function<void()> renderResume;
  std::function<void()> renderActive;
  std::function<void(const std::vector<ConnectionType>&)> connectivityChanged;
  InitLinkOptions links;
};

struct DesktopOptions {
  std::string home;
  std::string executable;
  XdgDirs dirs = XdgDirs::fromEnvironment();
  TextLookup text;
  DesktopActions actions;
};

class DesktopLayer : public controller::DesktopSeam, public WindowExtListener {
 public:
  explicit DesktopLayer(DesktopOptions options);
  ~DesktopLayer() override;

  // Takes the lock of the home folder and listens for the links of later instances. Without
  // the lock the links among the arguments go to the running instance and the answer is
  // false: the caller ends with exit code 0.
  bool claimInstance(const QStringList& arguments);
  // zup.desktop and the schemes' defaults.
  void registerSchemes();
  void prepareWindow(QWindow* window);
  void startServices();
  // Installs the install-config handler (the controller's initLink).
  void initLink();
  // Stops handing links to the install-config handler (the application root's end); links
  // that come later wait in the stream.
  void destroyLinks();
  void updateHotKeys(const std::vector<models::HotKeyAction>& list);
  void onProxyState(const models::ProxyState& state);

  void showWindow() override;
  void hideWindow() override;
  bool isWindowVisible() const override;
  bool hasTray() const override;
  void updateTray(const models::TrayState& state) override;
  void updateAutoLaunch(bool wanted) override;
  void stopSystemProxy() override;
  void onShouldTerminate() override;

  AutoLaunch& autoLaunch() { return autoLaunch_; }
  ProxyBrowserService& proxyBrowser() { return proxyBrowser_; }
  LinkStream& linkStream() { return linkStream_; }
  WindowExtManager& windowExt() { return windowExt_; }

 private:
  DesktopOptions options_;
  SingleInstanceLock lock_;
  LinkStream linkStream_;
  std::unique_ptr<LinkServer> linkServer_;
  LinkManager linkManager_{&linkStream_};
  AutoLaunch autoLaunch_;
  std::unique_ptr<DesktopWindow> window_;
  WindowExtManager windowExt_;
  std::unique_ptr<TerminationRequests> termination_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<HotKeyManager> hotKeys_;
  std::shared_ptr<LinuxSystemProxy> systemProxy_;
  ProxyManager proxyManager_;
  ProxyBrowserService proxyBrowser_;
  std::unique_ptr<ConnectivityMonitor> connectivity_;
  std::unique_ptr<ConnectivityManager> connectivityManager_;
};

// A message dialog of the desktop for a window without a dialog host: true confirmed,
// false cancelled, none dismissed.
QCoro::Task<std::optional<bool>> askInMessageBox(state::MessageRequest request);

}  // namespace zup::desktop
