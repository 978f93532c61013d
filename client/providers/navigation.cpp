/*
 * Builds the list of main pages afresh from two flags, in display order. A page can be held back
 * in two ways: by an empty set of modes, which keeps its place in the list, or by not being added
 * at all.
 */
#include "client/providers/navigation.h"

namespace zup::providers {

models::NavigationItems Navigation::getItems(bool hasProxies, bool signedIn) {
  using enums::NavigationItemMode;
  using enums::PageLabel;
  using models::NavigationItem;
  const models::NavigationItemModes both{NavigationItemMode::mobile, NavigationItemMode::desktop};
  models::NavigationItems items;
  items.push_back(NavigationItem(
      {.icon = "space_dashboard", .label = PageLabel::dashboard, .builder = "DashboardView", .keep = false, .modes = both}));
  // Stays in the list even without proxies, so the entries after it do not move when proxies come
  // or go.
  items.push_back(NavigationItem({.icon = "article",
                                  .label = PageLabel::proxies,
                                  .builder = "ProxiesView",
                                  .modes = hasProxies ? both : models::NavigationItemModes{}}));
  items.push_back(
      NavigationItem({.icon = "card_giftcard", .label = PageLabel::purchase, .builder = "PurchasePage", .modes = both}));
  // Left out entirely when signed out, so the list has five or six items and userInfo sits at
  // index 3 or 4. Code that remembers a page should go by its label, not its index.
  if (signedIn) {
    items.push_back(
        NavigationItem({.icon = "currency_yuan", .label = PageLabel::referer, .builder = "RefererPage", .modes = both}));
  }
  // The shell draws the support unread badge over this icon.
  items.push_back(NavigationItem({.icon = "people", .label = PageLabel::userInfo, .builder = "UserInfoPage", .modes = both}));
  items.push_back(NavigationItem({.icon = "settings",
                                  .label = PageLabel::tools,
                                  .builder = "ToolsView",
                                  .modes = {NavigationItemMode::desktop, NavigationItemMode::mobile}}));
  return items;
}

}  // namespace zup::providers
