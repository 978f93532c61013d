// What the proxies screens share: card and header heights from cached line heights, the
// scroll offset of a group's selected proxy, and the delay tests of a set of proxies or of
// one proxy. Heights are computed, never measured, so grids and lists know every extent
// before anything is laid out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/enum/enums.h"
#include "client/models/common.h"
#include "client/models/core.h"
#include "client/models/selection.h"

namespace zup::views::proxies {

// One text line of each style the cards and headers use, at the current text scale.
struct LineHeights {
  double titleMedium = 0;
  double bodyMedium = 0;
  double bodySmall = 0;
  double labelSmall = 0;
};

inline constexpr double kProxiesSpacing = 8;

double getItemHeight(enums::ProxyCardType type, const LineHeights& lines);
double listHeaderHeight(const LineHeights& lines);

// The row of the selected proxy times the row pitch, less one spacing: the first row
// gives -8; callers add their own top offsets.
double getScrollToSelectedOffset(const models::ProxyList& shown, const std::string& selectedName, std::int64_t columns,
                                 double itemHeight);

// What a delay test needs of the client: the groups and selections it resolves names
// through, the default URL, the delay store, the core's test and the sort counter.
struct DelayTestServices {
  std::function<models::GroupList()> groups;
  std::function<models::SelectedMap()> selectedMap;
  // The given URL when it is not empty, else the application's test URL.
  std::function<std::string(const std::optional<std::string>&)> realTestUrl;
  std::function<void(const models::Delay&)> setDelay;
  std::function<QCoro::Task<models::Delay>(std::string url, std::string name)> getDelay;
  std::function<void()> addSortNum;
};

// Tests every distinct name of the list (first appearance kept) at once, waits for them in
// batches of 100, then moves the sort counter once.
QCoro::Task<void> delayTest(DelayTestServices services, models::ProxyList proxies, std::optional<std::string> testUrl);
// Tests one proxy; the sort counter stays.
QCoro::Task<void> proxyDelayTest(DelayTestServices services, models::Proxy proxy, std::optional<std::string> testUrl);

}  // namespace zup::views::proxies
