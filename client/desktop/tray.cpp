/*
 * Builds the tray menu as plain data from a TrayState and shows it through a QSystemTrayIcon. Each
 * update stores the state, builds a TrayMenu and turns it into a new QMenu, whose actions carry a
 * copy of their item to run, which calls the matching handler. The stored state also serves the
 * rebuild after a language change and gives the port for the copied shell line. The icon is
 * created by the first update and kept, while the menu is replaced on every update.
 */
#include "client/desktop/tray.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "client/common/common_print.h"
#include "client/desktop/desktop_texts.h"
#include "client/l10n/l10n.h"
#include "client/l10n/text_keys.h"

namespace zup::desktop {

namespace {

TrayItem trayMenuItem(TrayItemType type, std::string label, bool checked, TrayAction action,
                      std::optional<enums::Mode> mode = std::nullopt) {
  TrayItem item;
  item.type = type;
  item.label = std::move(label);
  item.checked = checked;
  item.disabled = type == TrayItemType::separator;
  item.action = action;
  item.mode = mode;
  return item;
}

}  // namespace

TrayMenu buildTrayMenu(const models::TrayState& state, const TextLookup& text) {
  auto t = [&](const char* key) { return text ? text(key) : desktopText(key); };
  using enum TrayItemType;
  TrayMenu menu;
  // The running check comes first, so TUN enabled while stopped still gives status_1.
  menu.icon = !state.isStart() ? TrayIcon::status_1 : state.tunEnable() ? TrayIcon::status_3 : TrayIcon::status_2;
  const TrayItem line = trayMenuItem(separator, "", false, TrayAction::none);
  auto& items = menu.items;
  items.push_back(trayMenuItem(normal, t(l10n::key::show), false, TrayAction::show));
  // A checkbox that is never ticked by the state; the label alone tells start from stop.
  items.push_back(trayMenuItem(checkbox, t(state.isStart() ? l10n::key::stop : l10n::key::start), false, TrayAction::toggleStart));
  items.push_back(line);
  // In a mode other than these two, such as direct, neither item is ticked.
  for (enums::Mode mode : {enums::Mode::rule, enums::Mode::global}) {
    items.push_back(trayMenuItem(checkbox, t(mode == enums::Mode::rule ? l10n::key::rule : l10n::key::global), state.mode() == mode,
                                 TrayAction::changeMode, mode));
  }
  items.push_back(line);
  // These items exist only while running, so the menu has 10 entries when stopped and 13 when
  // running, and the later ones move down by three.
  if (state.isStart()) {
    items.push_back(trayMenuItem(checkbox, t(l10n::key::tun), state.tunEnable(), TrayAction::tun));
    items.push_back(trayMenuItem(checkbox, t(l10n::key::systemProxy), state.systemProxy(), TrayAction::systemProxy));
    items.push_back(line);
  }
  items.push_back(trayMenuItem(checkbox, t(l10n::key::autoLaunch), state.autoLaunch(), TrayAction::autoLaunch));
  items.push_back(trayMenuItem(normal, t(l10n::key::copyEnvVar), false, TrayAction::copyEnvVar));
  items.push_back(line);
  items.push_back(trayMenuItem(normal, t(l10n::key::exit), false, TrayAction::exit));
  return menu;
}

std::string copyEnvVarText(std::int64_t port) { return "export all_proxy=http://127.0.0.1:" + std::to_string(port); }

QIcon trayIconImage(TrayIcon kind) {
  // A rounded badge with a "Z" stroke: grey when stopped, blue running, green with TUN.
  const QColor fill = kind == TrayIcon::status_1 ? QColor(0x75, 0x75, 0x75)
                      : kind == TrayIcon::status_2 ? QColor(0x3F, 0x51, 0xB5)
                                                   : QColor(0x2E, 0x7D, 0x32);
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    const qreal r = size * 0.22;
    p.drawRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), r, r);
    // At 16 pixels the stroke is 1.76 wide; the floor of 1.5 would matter only at 13 pixels and
    // below.
    QPen pen(Qt::white, std::max(1.5, size * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The letter spans 28% to 72% of the side, for example 4.48 to 11.52 at 16 pixels.
    const qreal a = size * 0.28;
    const qreal b = size * 0.72;
    QPainterPath z;
    z.moveTo(a, a);
    z.lineTo(b, a);
    z.lineTo(a, b);
    z.lineTo(b, b);
    p.drawPath(z);
    if (kind == TrayIcon::status_3) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xFF, 0xD5, 0x4F));
      p.drawEllipse(QPointF(size * 0.8, size * 0.2), size * 0.14, size * 0.14);
    }
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

Tray::Tray(TrayHandlers handlers, TextLookup text, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)), text_(std::move(text)) {
  // The menu is built again in the new language once a locale is loaded.
  connect(&l10n::LocaleNotifier::instance(), &l10n::LocaleNotifier::changed, this, [this] {
    // Before the first update there is no icon and no state to show, and that update will read the
    // new language anyway.
    if (icon_ != nullptr) update(state_);
  });
}

Tray::~Tray() {
  // setContextMenu does not take ownership. The member qmenu_ is destroyed before the icon, which
  // as a child object goes later in the QObject destructor, so the icon has to let go of the menu
  // first.
  if (icon_ != nullptr) icon_->setContextMenu(nullptr);
}

void Tray::update(const models::TrayState& state) {
  state_ = state;
  menu_ = buildTrayMenu(state, text_);
  if (!QSystemTrayIcon::isSystemTrayAvailable() && !reportedMissing_) {
    // Qt still keeps the icon and shows it when a tray host appears.
    common::commonPrint().log("no system tray on this desktop", enums::LogLevel::warning);
    reportedMissing_ = true;
  }
  if (icon_ == nullptr) {
    icon_ = new QSystemTrayIcon(this);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // A left click shows the window; the context menu opens by itself.
      if (reason == QSystemTrayIcon::Trigger && handlers_.show) handlers_.show();
    });
  }
  auto next = std::make_unique<QMenu>();
  for (const TrayItem& item : menu_.items) {
    if (item.type == TrayItemType::separator) {
      next->addSeparator();
      continue;
    }
    QAction* action = next->addAction(QString::fromStdString(item.label));
    action->setCheckable(item.type == TrayItemType::checkbox);
    action->setChecked(item.checked);
    action->setEnabled(!item.disabled);
    // triggered fires for a user's click but not for setChecked above, so building the menu runs
    // no handler. The item is captured by value because the next update replaces menu_.
    connect(action, &QAction::triggered, this, [this, item] { run(item); });
  }
  icon_->setIcon(trayIconImage(menu_.icon));
  icon_->setToolTip(QString::fromStdString(menu_.tooltip));
  icon_->setContextMenu(next.get());
  // The old menu is freed here, after the icon has been given the new one, so the icon is not left
  // pointing at a deleted menu.
  qmenu_ = std::move(next);
  icon_->show();
}

void Tray::run(const TrayItem& item) {
  auto call = [](const std::function<void()>& fn) {
    if (fn) fn();
  };
  switch (item.action) {
    case TrayAction::none: break;
    case TrayAction::show: call(handlers_.show); break;
    case TrayAction::toggleStart: call(handlers_.updateStart); break;
    case TrayAction::changeMode:
      if (handlers_.changeMode && item.mode) handlers_.changeMode(*item.mode);
      break;
    case TrayAction::tun: call(handlers_.updateTun); break;
    case TrayAction::systemProxy: call(handlers_.updateSystemProxy); break;
    case TrayAction::autoLaunch: call(handlers_.updateAutoLaunch); break;
    case TrayAction::copyEnvVar: {
      // The port is the one from the last update, read at the time of the click.
      const std::string text = copyEnvVarText(state_.port());
      if (handlers_.copyText) {
        handlers_.copyText(text);
      } else if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(QString::fromStdString(text));
      }
      break;
    }
    case TrayAction::exit: call(handlers_.handleExit); break;
  }
  // Reached from each case, none included, once the handler has returned.
  call(handlers_.renderActive);
}

}  // namespace zup::desktop
