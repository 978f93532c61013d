// The notification-area icon: its menu is a pure function of the tray state, so tests read
// the same items the tray shows. The icon sits in the StatusNotifierItem host or the XEmbed
// tray, whichever the desktop offers; without either it is only logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QObject>

#include "client/enum/enums.h"
#include "client/models/app_state.h"

class QMenu;
class QSystemTrayIcon;

namespace zup::desktop {

enum class TrayItemType { normal, checkbox, separator };
enum class TrayAction { none, show, toggleStart, changeMode, tun, systemProxy, autoLaunch, copyEnvVar, exit };
// status_1 stopped, status_2 running, status_3 running with TUN.
enum class TrayIcon { status_1 = 1, status_2 = 2, status_3 = 3 };

struct TrayItem {
  TrayItemType type = TrayItemType::normal;
  std::string label;
  bool checked = false;
  bool disabled = false;
  TrayAction action = TrayAction::none;
  std::optional<enums::Mode> mode;  // for changeMode
  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

struct TrayMenu {
  TrayIcon icon = TrayIcon::status_1;
  std::string tooltip = "Zup";
  std::vector<TrayItem> items;
};

using TextLookup = std::function<std::string(const std::string& key)>;

TrayMenu buildTrayMenu(const models::TrayState& state, const TextLookup& text);
// What "Copying environment variables" puts on the clipboard: a line the POSIX shells take.
std::string copyEnvVarText(std::int64_t port);
// The client's own icons, drawn at the sizes trays ask for.
QIcon trayIconImage(TrayIcon icon);

// What the menu's items and the icon's clicks do.
struct TrayHandlers {
  std::function<void()> show;
  std::function<void()> updateStart;
  std::function<void(enums::Mode)> changeMode;
  std::function<void()> updateTun;
  std::function<void()> updateSystemProxy;
  std::function<void()> updateAutoLaunch;
  std::function<void(const std::string&)> copyText;  // the clipboard by default
  std::function<void()> handleExit;
  std::function<void()> renderActive;  // after every menu action
};

class Tray : public QObject {
  Q_OBJECT

 public:
  Tray(TrayHandlers handlers, TextLookup text, QObject* parent = nullptr);
  ~Tray() override;

  // Sets the icon, the tooltip and a menu built afresh.
  void update(const models::TrayState& state);
  const TrayMenu& menu() const { return menu_; }
  void run(const TrayItem& item);

 private:
  TrayHandlers handlers_;
  TextLookup text_;
  TrayMenu menu_;
  models::TrayState state_;
  std::unique_ptr<QMenu> qmenu_;
  QSystemTrayIcon* icon_ = nullptr;
  bool reportedMissing_ = false;
};

}  // namespace zup::desktop
