// The tray menu as a function of the tray state.
#include <gtest/gtest.h>

#include "client/desktop/tray.h"

namespace {

using namespace zup::desktop;
using zup::enums::Mode;

// Flattens the menu into one line, with a bar between entries, a dash for a separator and a tick
// box after a checkbox label, so a failure shows the whole menu at once. The disabled flag and the
// action are not in the text and need checks of their own.
std::string describeTrayMenu(const TrayMenu& menu) {
  std::string out;
  for (const TrayItem& item : menu.items) {
    if (!out.empty()) out += "|";
    if (item.type == TrayItemType::separator) {
      out += "-";
      continue;
    }
    out += item.label;
    if (item.type == TrayItemType::checkbox) out += item.checked ? "[x]" : "[ ]";
  }
  return out;
}

TEST(TrayMenu, FollowsTheState) {
  struct Case {
    zup::models::TrayState state;
    TrayIcon icon;
    std::string items;
  };
  // The last case sets no mode and still expects Smart to be ticked, so rule has to be the default
  // mode of TrayState.
  const Case cases[] = {
      {zup::models::TrayState({.mode = Mode::rule}), TrayIcon::status_1,
       "Show|Start[ ]|-|Smart[x]|Global[ ]|-|Auto launch[ ]|Copying environment variables|-|Exit"},
      {zup::models::TrayState({.mode = Mode::global, .autoLaunch = true, .systemProxy = true, .isStart = true}),
       TrayIcon::status_2,
       "Show|Stop[ ]|-|Smart[ ]|Global[x]|-|TUN[ ]|System proxy[x]|-|Auto launch[x]|Copying environment "
       "variables|-|Exit"},
      {zup::models::TrayState({.mode = Mode::direct, .tunEnable = true, .isStart = true}), TrayIcon::status_3,
       "Show|Stop[ ]|-|Smart[ ]|Global[ ]|-|TUN[x]|System proxy[ ]|-|Auto launch[ ]|Copying environment "
       "variables|-|Exit"},
      // TUN switched on while stopped shows neither the item nor the TUN icon.
      {zup::models::TrayState({.tunEnable = true}), TrayIcon::status_1,
       "Show|Start[ ]|-|Smart[x]|Global[ ]|-|Auto launch[ ]|Copying environment variables|-|Exit"},
  };
  for (const Case& c : cases) {
    // The empty lookup makes buildTrayMenu fall back to desktopText.
    const TrayMenu menu = buildTrayMenu(c.state, {});
    EXPECT_EQ(menu.icon, c.icon) << c.items;
    EXPECT_EQ(menu.tooltip, "Zup");
    EXPECT_EQ(describeTrayMenu(menu), c.items);
    for (const TrayItem& item : menu.items) EXPECT_EQ(item.disabled, item.type == TrayItemType::separator);
  }
}

TEST(TrayMenu, LocalisedLabelsAndActions) {
  const TrayMenu menu =
      buildTrayMenu(zup::models::TrayState({.isStart = true}), [](const std::string& key) { return "<" + key + ">"; });
  // The lookup wraps the key it is given, so the label shows the key and not a translation. Entry
  // 0 is show, 1 is start or stop and 2 is a separator, which puts the two modes at 3 and 4.
  EXPECT_EQ(menu.items[1].label, "<stop>");
  EXPECT_EQ(menu.items[3].action, TrayAction::changeMode);
  EXPECT_EQ(menu.items[3].mode, Mode::rule);
  EXPECT_EQ(menu.items[4].mode, Mode::global);
  EXPECT_EQ(menu.items.back().action, TrayAction::exit);
}

TEST(TrayMenu, EnvironmentLineIsForPosixShells) {
  EXPECT_EQ(copyEnvVarText(7890), "export all_proxy=http://127.0.0.1:7890");
}

}  // namespace
